// The restore of what a cache clear removed, and the acceptance that releases the clear's gate:
//
//   backups/cache-original-restore-v1/<profileId>/<restoreOperationId>/
//       record.dpapi    the sealed canonical restore record (write-ahead, compare-and-swap)
//       record.next     only while a record write runs
//       terminal.dpapi  the sealed acceptance, written once by the gate resolution
//       terminal.next   only while that write runs
//
// A profile's directory holds at most one restore per clear and at most four restores. Nothing
// here removes a record, a restored file or any evidence; the resolution removes only the clear's
// marker, through a handle whose identity the acceptance names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_clear_record.h"
#include "cache/cache_security.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

class Store;

inline constexpr std::string_view kCacheRestoreRecordFormat = "halvestra.cache-original-restore";
inline constexpr std::string_view kCacheTerminalRecordFormat = "halvestra.cache-restore-terminal";
inline constexpr std::string_view kCacheRestoreRequestFormat = "halvestra.cache-original-restore-request";
inline constexpr std::string_view kCacheTerminalRequestFormat = "halvestra.cache-restore-terminal-request";
inline constexpr std::string_view kCacheTerminalName = "terminal.dpapi";
inline constexpr std::string_view kCacheTerminalNextName = "terminal.next";

// 409 "cache_restore_pending" and 409 "cache_terminal_pending".
Error cacheRestorePendingError();
Error cacheTerminalPendingError();

struct cacheRestoreRecord {
  std::string Format;
  int64_t Version = 0;
  std::string ProfileID;
  std::string ClearOperationID;
  std::string OperationID;
  std::string Root;
  std::string DirectoryIdentity;
  std::string ClearSHA256;
  int64_t CreatedUnix = 0;
  int64_t ExpiresUnix = 0;
  int64_t FileCount = 0;
  int64_t Attempted = 0;
  int64_t Restored = 0;
  std::string RestoredIdentitySHA256;
  bool DirectoryIntent = false;
  bool DirectoriesVerified = false;
  bool Completed = false;
  int64_t FinishedUnix = 0;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("ProfileID", ProfileID);
    f("ClearOperationID", ClearOperationID);
    f("OperationID", OperationID);
    f("Root", Root);
    f("DirectoryIdentity", DirectoryIdentity);
    f("ClearSHA256", ClearSHA256);
    f("CreatedUnix", CreatedUnix);
    f("ExpiresUnix", ExpiresUnix);
    f("FileCount", FileCount);
    f("Attempted", Attempted);
    f("Restored", Restored);
    f("RestoredIdentitySHA256", RestoredIdentitySHA256);
    f("DirectoryIntent", DirectoryIntent);
    f("DirectoriesVerified", DirectoriesVerified);
    f("Completed", Completed);
    f("FinishedUnix", FinishedUnix);
  }
  bool operator==(const cacheRestoreRecord&) const = default;
};

struct cacheTerminalRecord {
  std::string Format;
  int64_t Version = 0;
  std::string Root;
  std::string ProfileID;
  std::string ClearOperationID;
  std::string RestoreOperationID;
  std::string OperationID;
  std::string DirectoryIdentity;
  std::string ClearSHA256;
  std::string RestoreSHA256;
  std::string ResourcesSHA256;
  std::string MarkerIdentity;
  int64_t CreatedUnix = 0;
  int64_t ExpiresUnix = 0;
  int64_t AcceptedUnix = 0;
  bool ResourcesRetired = false;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("Root", Root);
    f("ProfileID", ProfileID);
    f("ClearOperationID", ClearOperationID);
    f("RestoreOperationID", RestoreOperationID);
    f("OperationID", OperationID);
    f("DirectoryIdentity", DirectoryIdentity);
    f("ClearSHA256", ClearSHA256);
    f("RestoreSHA256", RestoreSHA256);
    f("ResourcesSHA256", ResourcesSHA256);
    f("MarkerIdentity", MarkerIdentity);
    f("CreatedUnix", CreatedUnix);
    f("ExpiresUnix", ExpiresUnix);
    f("AcceptedUnix", AcceptedUnix);
    f("ResourcesRetired", ResourcesRetired);
  }
};

struct cacheRestoreRequest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string clearOperationId;
  std::string operationId;
  bool confirmRestoreOriginal = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("clearOperationId", clearOperationId);
    f("operationId", operationId);
    f("confirmRestoreOriginal", confirmRestoreOriginal);
  }
};

struct cacheRestoreFacts {
  std::string profileId;
  std::string clearOperationId;
  std::string operationId;
  int64_t checkedUnix = 0;
  bool backupVerified = false;
  bool intentRecorded = false;
  int64_t createCalls = 0;
  int64_t filesCreated = 0;
  int64_t filesVerified = 0;
  int64_t factsRecorded = 0;
  bool directoriesVerified = false;
  bool resourcesRetired = false;
  bool completed = false;
  bool cleanupPending = false;
  bool writeAuthority = false;
  bool deletionAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("clearOperationId", clearOperationId);
    f("operationId", operationId);
    f("checkedUnix", checkedUnix);
    f("backupVerified", backupVerified);
    f("intentRecorded", intentRecorded);
    f("createCalls", createCalls);
    f("filesCreated", filesCreated);
    f("filesVerified", filesVerified);
    f("factsRecorded", factsRecorded);
    f("directoriesVerified", directoriesVerified);
    f("resourcesRetired", resourcesRetired);
    f("completed", completed);
    f("cleanupPending", cleanupPending);
    f("writeAuthority", writeAuthority);
    f("deletionAuthority", deletionAuthority);
  }
};

struct cacheTerminalRequest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string clearOperationId;
  std::string restoreOperationId;
  std::string operationId;
  bool confirmResolveRestoredGate = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("clearOperationId", clearOperationId);
    f("restoreOperationId", restoreOperationId);
    f("operationId", operationId);
    f("confirmResolveRestoredGate", confirmResolveRestoredGate);
  }
};

struct cacheTerminalFacts {
  std::string profileId;
  std::string clearOperationId;
  std::string restoreOperationId;
  std::string operationId;
  int64_t checkedUnix = 0;
  bool terminalVerified = false;
  bool resourcesRetired = false;
  bool acceptanceRecorded = false;
  bool markerRemovalAttempted = false;
  bool markerAbsent = false;
  bool resolved = false;
  bool cleanupPending = false;
  bool writeAuthority = false;
  bool deletionAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("clearOperationId", clearOperationId);
    f("restoreOperationId", restoreOperationId);
    f("operationId", operationId);
    f("checkedUnix", checkedUnix);
    f("terminalVerified", terminalVerified);
    f("resourcesRetired", resourcesRetired);
    f("acceptanceRecorded", acceptanceRecorded);
    f("markerRemovalAttempted", markerRemovalAttempted);
    f("markerAbsent", markerAbsent);
    f("resolved", resolved);
    f("cleanupPending", cleanupPending);
    f("writeAuthority", writeAuthority);
    f("deletionAuthority", deletionAuthority);
  }
};

// The strict bodies; every flaw is 409 "cache_restore_pending" / "cache_terminal_pending".
Result<cacheRestoreRequest> parseCacheRestoreRequest(std::span<const uint8_t> body);
Result<cacheTerminalRequest> parseCacheTerminalRequest(std::span<const uint8_t> body);

// <root>/backups/cache-original-restore-v1/<profileId>[/<operationId>].
std::string cacheRestoreProfileDir(const std::string& root, const std::string& profileId);
std::string cacheRestoreOperationDir(const std::string& root, const std::string& profileId,
                                     const std::string& operationId);

// ---- Records ---------------------------------------------------------------------------------

Result<SecureBuffer> cacheRestoreCanonical(const cacheRestoreRecord& record);
// The compare-and-swap that is the only way a restore record changes: the new sealed bytes.
Result<SecureBuffer> persistCacheRestoreRecord(const std::string& dir, const SecureBuffer* previous,
                                               const cacheRestoreRecord& next);
struct cacheRestoreLoaded {
  SecureBuffer sealed;
  cacheRestoreRecord record;
};
// A record.next left by a cut write is taken as the write it was: the record is the last one
// written. So is a terminal.next beside the record of a completed restore without
// terminal.dpapi: an acceptance that never reached its move, the restore still restored and not
// accepted. A restore directory that holds no record (a restore cut before its intent) is
// refused here and answered none by loadStartedCacheRestoreRecord: it restored nothing and names
// no clear.
Result<cacheRestoreLoaded> loadCacheRestoreRecord(const std::string& root, const std::string& profileId,
                                                  const std::string& restoreOperationId);
Result<std::optional<cacheRestoreLoaded>> loadStartedCacheRestoreRecord(const std::string& root,
                                                                        const std::string& profileId,
                                                                        const std::string& restoreOperationId);

Result<SecureBuffer> cacheTerminalCanonical(const cacheTerminalRecord& record);
// Writes terminal.dpapi once (through terminal.next, never replacing) and returns its bytes. A
// terminal.next that a cut write left is removed first.
Result<SecureBuffer> persistCacheTerminalRecord(const std::string& dir, const cacheTerminalRecord& record);
struct cacheTerminalLoaded {
  SecureBuffer sealed;
  cacheTerminalRecord record;
};
// None while terminal.dpapi is absent; otherwise the record, bound to both records' bytes.
Result<std::optional<cacheTerminalLoaded>> loadCacheTerminalRecord(const std::string& dir,
                                                                   std::span<const uint8_t> clearSealed,
                                                                   std::span<const uint8_t> restoreSealed,
                                                                   const cacheRestoreRecord& restore);

// ---- Restored files and the layout -----------------------------------------------------------

// SHA-256 of the canonical JSON object name -> identity (names sorted).
std::string cacheRestoreIdentityDigest(const std::map<std::string, std::string>& identities);
// The live security entry of a directory of the cache below root.
Result<cacheSecurityEntry> readCacheRestoreDirectory(const std::string& root, const std::string& name);
// name -> live entry of every directory of the manifest, each equal to its recorded entry but
// for the access and modification times.
Result<std::map<std::string, cacheSecurityEntry>> cacheRestoreDirectoryBaseline(const Context& ctx,
                                                                                const cacheBackupManifest& backup,
                                                                                const cacheSecurityManifest& security);
// The live cache equals the manifest with the files F[restored, removed) missing, the restored
// ones under their new identities and the directories as the baseline holds them; access times
// are left out (an ordinary read moves them). A file named unsettled (the one a cut restore may
// have begun to create) is left out of the proof, there or not.
Result<void> verifyCacheRestoreLayout(const Context& ctx, int64_t removed, int64_t restored,
                                      const std::map<std::string, std::string>& identities,
                                      const std::map<std::string, cacheSecurityEntry>& baseline,
                                      const cacheBackupManifest& backup, const cacheSecurityManifest& security,
                                      const std::string& unsettled = {});
// The same with the refusal the caller answers (the clear proves its remaining files with it).
Result<void> cacheLayoutMatches(const Context& ctx, int64_t removed, int64_t restored,
                                const std::map<std::string, std::string>& identities,
                                const std::map<std::string, cacheSecurityEntry>& baseline,
                                const cacheBackupManifest& backup, const cacheSecurityManifest& security,
                                const Error& refusal, const std::string& unsettled = {});
// Fills the new file from the reconstruction copy, proves its bytes twice, applies and reads
// back its security entry, and returns its identity.
Result<std::string> writeCacheRestoredFile(const Context& ctx, int fd, int sourceFd, const cacheBackupEntry& entry,
                                           const cacheSecurityEntry& security);
// A file already at its place that equals its reconstruction copy in bytes and security entry
// but for the access time (an interrupted creation that got that far): its identity.
Result<std::string> acceptCacheRestoredFile(const Context& ctx, const std::string& path, const cacheBackupEntry& entry,
                                            const cacheSecurityEntry& security);

// ---- Acceptance and start-up -----------------------------------------------------------------

// The resources digest of a completed restore (inside withCacheSecurityAccess).
Result<std::string> verifyCacheTerminalResources(const Context& ctx, const cacheClearRecord& clear,
                                                 const cacheRestoreRecord& restore);

// ---- Database upgrades ------------------------------------------------------------------------

// The digest of the clear evidence below the data root (the fixed digest of "cache-family-absent"
// without backups/cache-clear-v1): every clear record's sealed bytes and gate state, and the
// stamps of its directory and evidence files, each clear's evidence proved in full first.
Result<std::string> cacheSchemaEvidence(const Context& ctx, const std::string& root);
// Hands the migration's cache guard the evidence digest above.
void installCacheMigrationFamilies();

}  // namespace halvestra
