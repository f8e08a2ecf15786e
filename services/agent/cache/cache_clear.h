// The cache clear's request and facts, and the two checks its deletion phase runs on every file:
// the delete handle, proven on the very descriptor the removal goes through, and the state of
// everything not yet removed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "cache/cache_backup.h"
#include "cache/cache_security.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

inline constexpr std::string_view kCacheClearRequestFormat = "halvestra.cache-clear-request";

// 409 "cache_clear_policy_blocked".
Error cacheClearPolicyBlockedError();

struct cacheClearRequest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::vector<std::string> categories;
  std::string strategy;
  bool confirmEncryptedBackup = false;
  bool confirmClearSelectedCache = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("categories", categories);
    f("strategy", strategy);
    f("confirmEncryptedBackup", confirmEncryptedBackup);
    f("confirmClearSelectedCache", confirmClearSelectedCache);
  }
};

struct cacheClearFacts {
  std::string profileId;
  std::string operationId;
  std::string reconstructionId;
  int64_t checkedUnix = 0;
  bool backupVerified = false;
  bool candidateVerified = false;
  bool intentRecorded = false;
  int64_t deleteCalls = 0;
  int64_t filesAbsent = 0;
  int64_t factsRecorded = 0;
  bool directoriesRetained = false;
  bool completed = false;
  bool cleanupPending = false;
  bool writeAuthority = false;
  bool deletionAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("operationId", operationId);
    f("reconstructionId", reconstructionId);
    f("checkedUnix", checkedUnix);
    f("backupVerified", backupVerified);
    f("candidateVerified", candidateVerified);
    f("intentRecorded", intentRecorded);
    f("deleteCalls", deleteCalls);
    f("filesAbsent", filesAbsent);
    f("factsRecorded", factsRecorded);
    f("directoriesRetained", directoriesRetained);
    f("completed", completed);
    f("cleanupPending", cleanupPending);
    f("writeAuthority", writeAuthority);
    f("deletionAuthority", deletionAuthority);
  }
};

struct cacheClearParsed {
  SecureBuffer backupRequest;  // the encoded backup request; wiped by its owner
  cacheClearRequest request;
};
// The strict eight-member body of at most 4096 bytes (else 409 "cache_clear_pending"), and the
// backup request derived from it (its parser's 422 passes unchanged).
Result<cacheClearParsed> parseCacheClearRequest(std::span<const uint8_t> body);

// A file of the backup held for its removal: the descriptor the proof ran on, the directory that
// holds its name, and the status both were proven with.
class cacheClearDeleteHandle {
 public:
  cacheClearDeleteHandle() = default;
  ~cacheClearDeleteHandle();
  cacheClearDeleteHandle(cacheClearDeleteHandle&& o) noexcept;
  cacheClearDeleteHandle& operator=(cacheClearDeleteHandle&& o) noexcept;
  cacheClearDeleteHandle(const cacheClearDeleteHandle&) = delete;
  cacheClearDeleteHandle& operator=(const cacheClearDeleteHandle&) = delete;

  // Removes the name through the held parent, after the parent and the name were proven to
  // still denote what was proven; then the parent goes to disk.
  Result<void> remove();
  Result<void> close();
  const std::string& parentPath() const { return parentPath_; }

 private:
  friend Result<cacheClearDeleteHandle> openCacheClearDelete(const std::string& path, const cacheBackupEntry& entry,
                                                             const cacheSecurityEntry& security);
  platform::FileHandle file_;
  platform::FileHandle parent_;
  std::string name_;
  std::string parentPath_;
  platform::AttributeStatus status_;
  platform::AttributeStatus parentStatus_;
};

// Opens the live file and proves on that descriptor: a regular file with the entry's identity,
// size and modification time, the extra metadata check, the recorded security entry, and the
// recorded content digest. Any failure is 409.
Result<cacheClearDeleteHandle> openCacheClearDelete(const std::string& path, const cacheBackupEntry& entry,
                                                    const cacheSecurityEntry& security);

// Everything not yet removed is as recorded: after the first removed files of the manifest, a
// fresh capture of its categories equals the remaining entries (digests included; a directory in
// the map may have a new modification time) and their security entries. Else 409.
Result<void> verifyCacheClearRemaining(const Context& ctx, int64_t removed,
                                       const std::map<std::string, cacheSecurityEntry>* directories,
                                       const cacheBackupManifest& backup, const cacheSecurityManifest& security);

}  // namespace halvestra
