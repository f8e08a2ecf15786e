// The security copy of cache files and directories: one entry per captured object with its
// owner, group, mode, ACLs and inode flags as one canonical text, its attribute word and its
// three times; the sealed manifest that lists the entries of one clear beside its backup; and
// the routines that capture the entries of a live cache, write them onto a reconstruction and
// read them back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/cache_security.h"

namespace halvestra {

inline constexpr std::string_view kCacheSecurityFormat = "halvestra.cache-security-backup";
inline constexpr std::string_view kCacheSecurityMetadataName = "metadata.dpapi";
inline constexpr size_t kCacheSecurityMaxPlainBytes = 524288;
inline constexpr int64_t kCacheSecurityMaxSealedBytes = 540672;
inline constexpr uint16_t kCacheSecurityControl = 32768;

// 422 "cache_security_unverified": every refusal of the security copy and of the preparation.
Error cacheSecurityError();

struct cacheSecurityEntry {
  std::string name;
  std::string identity;
  uint32_t attributes = 0;
  uint64_t created = 0;   // Unix nanoseconds
  uint64_t accessed = 0;
  uint64_t written = 0;
  std::string security;   // owner=..;group=..;mode=..;acl=..;default=..;flags=..
  uint16_t control = 0;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("identity", identity);
    f("attributes", attributes);
    f("created", created);
    f("accessed", accessed);
    f("written", written);
    f("security", security);
    f("control", control);
  }
  bool operator==(const cacheSecurityEntry&) const = default;
};

struct cacheSecurityManifest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::string reconstructionId;
  std::string root;
  std::string rootIdentity;
  std::string configSha256;
  std::string archiveSha256;
  int64_t archiveBytes = 0;
  std::string manifestSha256;
  int64_t createdUnix = 0;
  std::vector<cacheSecurityEntry> entries;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("reconstructionId", reconstructionId);
    f("root", root);
    f("rootIdentity", rootIdentity);
    f("configSha256", configSha256);
    f("archiveSha256", archiveSha256);
    f("archiveBytes", archiveBytes);
    f("manifestSha256", manifestSha256);
    f("createdUnix", createdUnix);
    f("entries", entries);
  }
};

// What a security preparation did, in memory only; the clear step runs only when Completed.
struct cacheSecurityPreparationFacts {
  std::string ProfileID;
  std::string OperationID;
  std::string ReconstructionID;
  int64_t CheckedUnix = 0;
  bool DirectoryCreated = false;
  bool BackupCompleted = false;
  bool ReconstructionCreated = false;
  bool MetadataWritten = false;
  bool MetadataVerified = false;
  bool CandidateVerified = false;
  bool SourceRechecked = false;
  bool Completed = false;
  bool CleanupPending = false;
  bool WriteAuthority = false;
  bool DeletionAuthority = false;
};

// The canonical text of a security state, and its parse: the text must render back byte for
// byte, else the 422. The times of the state are not part of the text.
std::string cacheSecurityText(const platform::CacheSecurityState& state);
Result<platform::CacheSecurityState> cacheSecurityDescriptor(std::string_view text);

// Runs work on a thread of its own and waits for it; an ended context or no work is the 422.
Result<void> withCacheSecurityAccess(const Context& ctx, const std::function<Result<void>()>& work);

// An existing file or directory held for its security state: links, and non-directories that
// are not regular files with one name, are the 422; open errors pass unchanged.
class cacheSecurityFile {
 public:
  cacheSecurityFile() = default;
  ~cacheSecurityFile();
  cacheSecurityFile(cacheSecurityFile&& o) noexcept;
  cacheSecurityFile& operator=(cacheSecurityFile&& o) noexcept;
  cacheSecurityFile(const cacheSecurityFile&) = delete;
  cacheSecurityFile& operator=(const cacheSecurityFile&) = delete;

  int fd() const { return file_.fd(); }
  const platform::AttributeStatus& status() const { return status_; }
  const std::string& identity() const { return identity_; }
  Result<void> close();

 private:
  friend Result<cacheSecurityFile> openCacheSecurityFile(const std::string& path, bool write);
  platform::FileHandle file_;
  platform::AttributeStatus status_;
  std::string identity_;
};
Result<cacheSecurityFile> openCacheSecurityFile(const std::string& path, bool write);

// The entry of the open object with the given name and identity; a zero time is the 422.
Result<cacheSecurityEntry> readCacheSecurityEntry(int fd, const std::string& name, const std::string& identity);
// Writes the entry's security text and times onto the open object; name and identity unused.
Result<void> applyCacheSecurityEntry(int fd, const cacheSecurityEntry& entry);
// Equal in every member that can be restored: the creation time cannot be set here, so it is
// left out of a comparison with a re-created object.
bool sameRestoredCacheSecurity(const cacheSecurityEntry& recorded, const cacheSecurityEntry& read);
// Equal in every member but the access time, which any program that only lists a folder or reads
// a file moves: only a read-back right after this process set the times compares it.
bool sameCacheSecurityButAccess(const cacheSecurityEntry& recorded, const cacheSecurityEntry& read);

// One entry per captured path, in capture order: allowed name, the captured identity, kind, time
// and size, the handle check; then the capture's stamps again.
Result<std::vector<cacheSecurityEntry>> captureCacheSecurity(const Context& ctx, const cacheBackupCapture& capture);
// Writes (apply) and reads back each entry on the reconstruction below root; the access times
// are compared only where apply has just set them.
Result<void> restoreCacheCandidateSecurity(const Context& ctx, const std::string& root,
                                           const std::vector<cacheSecurityEntry>& entries, bool apply);

// <data root>/backups/cache-security-v1/<profileId>, created 0700 level by level and checked;
// at most three directories named by 32 lowercase hex, nothing else.
Result<std::string> cacheSecurityBase(const std::string& dataRoot, const std::string& profileId);
// The manifest's canonical JSON after every rule of its members holds; else the 422.
Result<SecureBuffer> cacheSecurityCanonical(const cacheSecurityManifest& manifest);
// The decoded manifest of plain text whose canonical form is exactly that text; else the 422.
Result<cacheSecurityManifest> decodeCacheSecurityManifest(std::string_view plain);
// The directory holds exactly metadata.dpapi, whose unsealed content equals the canonical bytes.
Result<void> verifyCacheSecurityCompanion(const Context& ctx, const std::string& dir, std::span<const uint8_t> canonical);

}  // namespace halvestra
