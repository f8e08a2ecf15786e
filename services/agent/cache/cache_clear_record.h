// The write-ahead record and gate marker of a cache clear, the bounded readers the cache family
// uses for its own directories, the re-proof of a clear's evidence, the test whether a profile
// has a pending clear and the start-up check that holds such profiles.
//
//   backups/cache-clear-v1/<profileId>/<operationId>/  gate.pending (empty; present = gated)
//                                                       record.dpapi (the sealed canonical record)
//                                                       record.next  (only while a write runs)
// A clear is pending while its marker is present, or while its record is not completed and no
// accepted restore of it exists. Nothing here deletes a record, a marker or any evidence.
//
// A clear cut by a crash or a stop leaves what it had got to, and every reader takes that as a
// state of the clear: a record.next beside the record is a write that never reached its move (the
// record is the last one written), and an operation directory without a record (empty, or with
// the marker and perhaps the first write's record.next) belongs to a clear that removed nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_backup.h"
#include "cache/cache_security.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

class Store;

inline constexpr std::string_view kCacheClearRecordFormat = "halvestra.cache-clear-record";
inline constexpr std::string_view kCacheClearMarkerName = "gate.pending";
inline constexpr std::string_view kCacheClearRecordName = "record.dpapi";
inline constexpr std::string_view kCacheClearNextName = "record.next";
inline constexpr size_t kCacheClearRecordReadLimit = 20480;
inline constexpr size_t kCacheClearCanonicalLimit = 4096;
inline constexpr size_t kCacheClearSealedReadLimit = 540672;

struct cacheClearRecord {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::string reconstructionId;
  std::string root;
  std::string directoryIdentity;
  std::string manifestSha256;
  std::string securitySha256;
  int64_t createdUnix = 0;
  int64_t expiresUnix = 0;
  int64_t fileCount = 0;
  int64_t attempted = 0;
  int64_t removed = 0;
  bool completed = false;
  int64_t finishedUnix = 0;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("reconstructionId", reconstructionId);
    f("root", root);
    f("directoryIdentity", directoryIdentity);
    f("manifestSha256", manifestSha256);
    f("securitySha256", securitySha256);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
    f("fileCount", fileCount);
    f("attempted", attempted);
    f("removed", removed);
    f("completed", completed);
    f("finishedUnix", finishedUnix);
  }
  bool operator==(const cacheClearRecord&) const = default;
};

// <root>/backups/cache-clear-v1/<profileId>/<operationId>.
std::string cacheClearOperationDir(const std::string& root, const std::string& profileId, const std::string& operationId);

// The record's canonical bytes after every rule of its members holds; else 409.
Result<SecureBuffer> cacheClearCanonical(const cacheClearRecord& record);
// The whole content of a regular file of 1 to limit bytes, read under a lease and unchanged
// meanwhile; else 409 (lease errors pass unchanged).
Result<SecureBuffer> cacheClearRead(const std::string& path, size_t limit);
// At most max names of the directory (none when empty); more is the 409. A missing directory
// is an error here; cacheClearNamesIfPresent answers none for it.
Result<std::vector<std::string>> cacheClearNames(const std::string& dir, size_t max);
Result<std::optional<std::vector<std::string>>> cacheClearNamesIfPresent(const std::string& dir, size_t max);

struct cacheClearLoaded {
  SecureBuffer sealed;  // empty for a clear that wrote no record
  cacheClearRecord record;
  // False for a clear cut before its first record: its record then holds the fixed members its
  // evidence names (the two digests, the reconstruction id and the file count; no times) with
  // nothing attempted or removed, so that its evidence proves as any other.
  bool recorded = true;
};
Result<cacheClearLoaded> loadCacheClearRecord(const std::string& root, const std::string& profileId,
                                              const std::string& operationId);

// Whether the marker is present; an error other than a missing file comes with present.
struct cacheClearMarker {
  bool present = true;
  std::optional<Error> error;
};
cacheClearMarker cacheClearActive(const std::string& operationDir);

// The backup and security manifests of a record, after its whole evidence proved again. The
// backup manifest carries the archive key: the caller wipes it.
struct cacheClearProof {
  cacheBackupManifest backup;
  cacheSecurityManifest security;
};
Result<cacheClearProof> cacheClearEvidence(const Context& ctx, const cacheClearRecord& record);

// The compare-and-swap that is the only way a record changes: the new sealed bytes, which the
// caller keeps as the previous bytes of its next write (none for the first write).
Result<SecureBuffer> persistCacheClearRecord(const std::string& operationDir, const SecureBuffer* previous,
                                             const cacheClearRecord& next);

// Whether every clear of the profile but the one named is settled: no marker, and completed or
// restored with its gate resolved. Listing and load failures are returned.
Result<bool> cacheOtherClearsSettled(const Context& ctx, const std::string& root, const std::string& profileId,
                                     const std::string& exceptOperationId);

// Whether any clear of the profile is pending. With startup set, a pending clear's evidence is
// proved again in full, and a settled clear's evidence is checked for presence and form.
Result<bool> cacheClearProfileRecords(const Context& ctx, const std::string& root, const std::string& profileId,
                                      bool startup);
// 409 while a clear of the profile is pending or any of its records fails to load.
Result<void> pendingCacheClear(const std::string& root, const std::string& profileId);
// The profiles start-up holds: those with a pending clear, and those whose clear records or
// evidence do not check out. Only a failure of backups/cache-clear-v1 itself is an error.
Result<std::set<std::string>> validateCacheClearStartup(const std::string& root, Store* store);
// The same check, which also tells the damaged among the held: profiles whose clear, restore or
// terminal records or evidence did not check out (a profile only waiting for the restore of an
// unfinished clear is not among them). It first removes what preparations cut before their clear
// left (removeUnrecordedCachePreparations).
struct cacheClearStartupHolds {
  std::set<std::string> held;
  std::set<std::string> damaged;
};
Result<cacheClearStartupHolds> checkCacheClearStartup(const std::string& root, Store* store);
// pendingCacheClear, and the same 409 for a profile that start-up found damaged: the damage may
// lie where no later test looks (a settled clear's evidence is proved only at start-up), and
// nothing the agent does while it runs repairs it, so the profile stays refused until a later
// start-up finds the evidence whole.
Result<void> pendingCacheClearOrDamaged(const std::set<std::string>& damaged, const std::string& root,
                                        const std::string& profileId);

// Whether the clear was restored and its gate resolved (none while the profile has no restore of
// it); with reprove, an accepted restore whose marker is still present has its resources proved
// again. The restore family's start-up checks answer the profiles they hold.
Result<bool> cacheRestoreTerminalForClear(const Context& ctx, const std::string& root, std::span<const uint8_t> sealed,
                                          bool reprove, const cacheClearRecord& record);
Result<std::set<std::string>> validateCacheRestoreFamilyStartup(const Context& ctx, const std::string& root);
Result<std::set<std::string>> validateCacheTerminalProfiles(const Context& ctx, const std::string& root, Store& store);

}  // namespace halvestra
