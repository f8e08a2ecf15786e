// The encrypted cache backup of selected categories of a closed profile: the internal request
// document, the link-free capture of the selected directories and files, the strict tar stream
// the capture writes while it digests every file, the sealed manifest that lists every entry and
// holds the archive key, and the read lease every cache operation holds a file or directory
// open with while it reads it. The build that writes a backup directory from these pieces and
// commits it is createCacheBackupReserved of CacheService (cache_backup_build.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_inventory.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/cache_files.h"
#include "profiledata/byte_stream.h"

namespace halvestra {

class CacheService;
class DataReservation;

inline constexpr std::string_view kCacheBackupRequestFormat = "halvestra.cache-backup-request";
inline constexpr std::string_view kCacheBackupStrategy = "backup_then_clear_fixed_cache";
inline constexpr std::string_view kCacheBackupManifestFormat = "halvestra.selected-cache-backup";
inline constexpr std::string_view kCacheBackupArchiveName = "archive.enc";
inline constexpr std::string_view kCacheBackupManifestName = "manifest.dpapi";
inline constexpr size_t kCacheBackupRequestLimit = 4096;
inline constexpr int64_t kCacheBackupMaxFileBytes = 67108864;          // 64 MiB of file data
inline constexpr size_t kCacheBackupMaxStamps = 1026;                  // 1024 beyond user-data and Default
inline constexpr size_t kCacheBackupMaxEntries = 1024;
inline constexpr int64_t kCacheBackupMaxArchiveBytes = 75497472;       // 72 MiB
inline constexpr int64_t kCacheBackupMinArchiveBytes = 16;
inline constexpr size_t kCacheBackupMaxManifestBytes = 524288;         // 512 KiB of plain text
inline constexpr int64_t kCacheBackupMaxSealedManifestBytes = 589824;  // 512 KiB + 64 KiB

// 422 "cache_backup_unverified": every failed proof of the backup, its capture and its lease.
Error cacheBackupError();

struct cacheBackupRequest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::vector<std::string> categories;
  std::string strategy;
  bool confirmEncryptedBackup = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("categories", categories);
    f("strategy", strategy);
    f("confirmEncryptedBackup", confirmEncryptedBackup);
  }
};

// The request document of 1 to 4096 bytes, strictly the seven members; else 422.
Result<cacheBackupRequest> parseCacheBackupRequest(std::span<const uint8_t> document);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters; nothing mixed in.
std::string cacheBackupSHA(std::span<const uint8_t> bytes);
std::string cacheBackupSHA(std::string_view bytes);

// The 32-byte archive key. Every copy wipes itself when it is destroyed or replaced, and a moved
// key leaves zeros behind. In JSON it is standard padded base64 (44 characters).
class cacheBackupKey {
 public:
  static constexpr size_t kSize = 32;

  cacheBackupKey() = default;
  explicit cacheBackupKey(std::span<const uint8_t> bytes);
  cacheBackupKey(const cacheBackupKey& o);
  cacheBackupKey& operator=(const cacheBackupKey& o);
  cacheBackupKey(cacheBackupKey&& o) noexcept;
  cacheBackupKey& operator=(cacheBackupKey&& o) noexcept;
  ~cacheBackupKey() { wipe(); }

  // 32 bytes from the cryptographic random source.
  static Result<cacheBackupKey> random();

  // Empty for a key that was never set (or was wiped); else exactly 32 bytes.
  std::span<const uint8_t> bytes() const;
  bool present() const { return present_; }
  // Zero bytes and not present.
  void wipe();
  // Constant-time comparison; two absent keys are equal.
  bool operator==(const cacheBackupKey& o) const;

  json::Value toJson() const;
  static Result<cacheBackupKey> fromJson(const json::Value& v);

 private:
  std::array<uint8_t, kSize> bytes_{};
  bool present_ = false;
};

// One captured directory or file.
struct cacheBackupEntry {
  std::string name;
  bool directory = false;
  int64_t size = 0;
  int64_t modifiedNano = 0;
  std::string identity;
  std::string sha256;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("directory", directory);
    f("size", size);
    f("modifiedNano", modifiedNano);
    f("identity", identity);
    f("sha256", sha256);
  }
  bool operator==(const cacheBackupEntry&) const = default;
};

// The sealed content of manifest.dpapi.
struct cacheBackupManifest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::string root;
  std::string rootIdentity;
  std::string configSha256;
  int64_t createdUnix = 0;
  std::vector<cacheCategoryInventory> categories;
  std::vector<cacheBackupEntry> entries;
  int64_t archiveBytes = 0;
  std::string archiveSha256;
  cacheBackupKey key;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("root", root);
    f("rootIdentity", rootIdentity);
    f("configSha256", configSha256);
    f("createdUnix", createdUnix);
    f("categories", categories);
    f("entries", entries);
    f("archiveBytes", archiveBytes);
    f("archiveSha256", archiveSha256);
    f("key", key);
  }
  // Every member, the key included.
  bool operator==(const cacheBackupManifest& o) const;
  // Back to the all-zero manifest, the key wiped first.
  void clear();
};

// The manifest's canonical JSON in a buffer that wipes itself; the key's text never lives in an
// unwiped string.
Result<SecureBuffer> encodeCacheBackupManifest(const cacheBackupManifest& manifest);
// Decodes plain text into a manifest (members matched exactly; canonical form is checked by the
// caller through a re-encoding).
Result<cacheBackupManifest> decodeCacheBackupManifest(std::string_view plain);

// "%08x:%016x": the device as the volume serial, the inode as the file index.
std::string cacheBackupIdentity(const platform::AttributeStatus& status);

// A file or directory held open while it is read. Writers cannot be kept out on Linux, so every
// re-read compares the change time too (kept beside the capture, never in the manifest).
class cacheBackupReadLease {
 public:
  cacheBackupReadLease() = default;
  ~cacheBackupReadLease();
  cacheBackupReadLease(cacheBackupReadLease&& o) noexcept;
  cacheBackupReadLease& operator=(cacheBackupReadLease&& o) noexcept;
  cacheBackupReadLease(const cacheBackupReadLease&) = delete;
  cacheBackupReadLease& operator=(const cacheBackupReadLease&) = delete;

  int fd() const { return file_.fd(); }
  bool open() const { return file_.fd() >= 0; }
  // What the handle denoted when the lease was taken.
  const platform::AttributeStatus& info() const { return info_; }
  const std::string& identity() const { return identity_; }
  // The handle's status now.
  Result<platform::AttributeStatus> reread() const;
  // Whether the status now names the same object with the size, modification and change times
  // seen at the open; else 422.
  Result<void> unchanged() const;
  // Closes the handle; a failed close is the 422. Closing twice does nothing.
  Result<void> close();

 private:
  friend Result<cacheBackupReadLease> openCacheBackupReadLease(const std::string& path, bool allowDelete);
  platform::FileHandle file_;
  platform::AttributeStatus info_;
  std::string identity_;
};

// Opens without following a link: a link, or a non-directory that is not a regular file with
// one name, is 422; open failures are returned unchanged. Delete sharing has no Linux form; the
// flag only documents the caller's intent.
Result<cacheBackupReadLease> openCacheBackupReadLease(const std::string& path, bool allowDelete);

// The capture of the selected categories: every stamp taken, the entries in walk order with
// their absolute paths and the change time of each (the stand-in for a lease that keeps writers
// out), and one category line per selected category.
struct cacheBackupCapture {
  explicit cacheBackupCapture(Context ctx) : scan(std::move(ctx)) {}

  cacheInventoryScan scan;
  std::vector<cacheBackupEntry> entries;
  std::vector<std::string> paths;
  std::vector<cacheCategoryInventory> categories;
  std::vector<int64_t> changeNano;  // parallel to entries

  // Streams the capture as the strict cache tar into the sink, filling every file's sha256.
  Result<void> write(const Context& ctx, ByteSink& sink);
};

// Captures the selection of the profile's user-data directory; entries carry no digest yet.
Result<cacheBackupCapture> captureCacheBackup(const Context& ctx, const std::string& userData,
                                              const cacheSelection& selection);

// The bytes a backup of a capture may write: the archive (each entry's tar records within 1 KiB
// beside its content) and the largest manifest. -1 when the sum overflows.
int64_t cacheBackupRoomBytes(int64_t entries, int64_t logicalBytes);
// The content bytes of the category lines together; -1 when the sum overflows.
int64_t cacheLogicalBytes(const std::vector<cacheCategoryInventory>& categories);

// <dataRoot>/backups/cache-v1/<profileId>, each level created 0700 when missing and checked; a
// profile directory with 16 or more names, or a name other than 32 lowercase hex, is 422.
Result<std::string> cacheBackupBase(const std::string& dataRoot, const std::string& profileId);

// Whether two captures, or a capture and a manifest's lines and entries, describe the same
// tree: category lines in order, entries in any order, digests ignored.
bool sameCacheBackupMetadata(const std::vector<cacheCategoryInventory>& categoriesA,
                             const std::vector<cacheBackupEntry>& entriesA,
                             const std::vector<cacheCategoryInventory>& categoriesB,
                             const std::vector<cacheBackupEntry>& entriesB);
bool sameCacheBackupMetadata(const cacheBackupCapture& a, const cacheBackupCapture& b);
bool sameCacheBackupMetadata(const cacheBackupCapture& a, const cacheBackupManifest& b);

// The check a cache build runs while its caller holds the profile's data-task gate with its task
// registered (held): a done context gives its own error; a profile record that changed, a
// selection no longer supported for the runtime record read again, an open run, or under mu a
// closing manager, a run, start or recovery entry, or a reservation that no longer holds give the
// refusal.
Result<void> cacheOwnershipCheck(CacheService& cache, const Context& ctx, const Profile& reserved,
                                 const std::optional<ProfileRuntimeVersion>& runtime, const cacheSelection& categories,
                                 const DataReservation& held, const Error& refusal);

// What a build did, in memory only. A caller counts the backup only when Completed is set and
// CleanupPending is clear.
struct cacheBackupFacts {
  std::string ProfileID;
  std::string OperationID;
  int64_t CheckedUnix = 0;
  bool DirectoryCreated = false;
  bool ArchiveWritten = false;
  bool ManifestWritten = false;
  bool BackupVerified = false;
  bool SourceRechecked = false;
  bool Completed = false;
  bool CleanupPending = false;
  int64_t FileCount = 0;
  int64_t LogicalBytes = 0;
};

// The build itself is CacheService::createCacheBackupReserved (declared in cache/cache_service.h):
//   Result<void> createCacheBackupReserved(const Context& ctx, const cacheBackupRequest& request,
//       const Profile& reserved, const std::optional<ProfileRuntimeVersion>& runtime,
//       const DataReservation& held, cacheBackupFacts& facts);

}  // namespace halvestra
