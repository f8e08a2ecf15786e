// The digest of the cache family's clear evidence that a database upgrade takes before and
// after its schema steps: every sealed clear record in full, every gate state, and the path,
// identity, size and modification time of every directory and file of the evidence, each clear's
// evidence proved in full on the way.
#include <algorithm>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_restore.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"

namespace halvestra {
namespace {

// One line: [path, identity, size, modification ns].
Result<void> stamp(Sha256& h, const std::string& path) {
  auto lease = openCacheBackupReadLease(path, false);
  if (!lease) return fail(lease.error());
  json::Value line = json::Value::array();
  line.push(json::Value(path));
  line.push(json::Value(lease->identity()));
  line.push(json::Value(lease->info().size));
  line.push(json::Value(lease->info().mtimeNs));
  if (auto r = lease->close(); !r) return r;
  h.update(json::write(line) + "\n");
  return {};
}

}  // namespace

Result<std::string> cacheSchemaEvidence(const Context& ctx, const std::string& root) {
  const std::string base = root + "/backups/cache-clear-v1";
  auto profiles = cacheClearNamesIfPresent(base, 1024);
  if (!profiles) return fail(profiles.error());
  Sha256 h;
  if (!*profiles) {
    h.update(std::string_view("cache-family-absent"));
    return hexEncode(std::span<const uint8_t>(h.final()));
  }
  std::sort((*profiles)->begin(), (*profiles)->end());
  if (auto r = stamp(h, base); !r) return fail(r.error());
  for (const std::string& profileId : **profiles) {
    if (!isID(profileId)) return fail(cacheClearPendingError());
    if (auto e = ctx.err()) return fail(*e);
    auto ops = cacheClearNames(base + "/" + profileId, 4);
    if (!ops) return fail(ops.error());
    std::sort(ops->begin(), ops->end());
    if (auto r = stamp(h, base + "/" + profileId); !r) return fail(r.error());
    for (const std::string& op : *ops) {
      if (!isID(op)) return fail(cacheClearPendingError());
      auto loaded = loadCacheClearRecord(root, profileId, op);
      if (!loaded) return fail(loaded.error());
      h.update(loaded->sealed.bytes());
      loaded->sealed.wipe();
      auto proof = cacheClearEvidence(ctx, loaded->record);
      if (!proof) return fail(proof.error());
      proof->backup.clear();
      const std::string dir = cacheClearOperationDir(root, profileId, op);
      cacheClearMarker marker = cacheClearActive(dir);
      if (marker.error) return fail(*marker.error);
      h.update(std::string_view(marker.present ? "true\n" : "false\n"));
      const std::string backupDir = root + "/backups/cache-v1/" + profileId + "/" + op;
      // A clear cut before its first record has only its directory and evidence.
      std::vector<std::string> paths = {
          dir, dir + "/" + std::string(kCacheClearRecordName), backupDir + "/" + std::string(kCacheBackupManifestName),
          backupDir + "/" + std::string(kCacheBackupArchiveName),
          root + "/backups/cache-security-v1/" + profileId + "/" + op + "/" + std::string(kCacheSecurityMetadataName)};
      if (!loaded->recorded) paths.erase(paths.begin() + 1);
      for (const std::string& path : paths) {
        if (auto r = stamp(h, path); !r) return fail(r.error());
      }
      if (marker.present) {
        if (auto r = stamp(h, dir + "/" + std::string(kCacheClearMarkerName)); !r) return fail(r.error());
      }
    }
  }
  if (auto e = ctx.err()) return fail(*e);
  return hexEncode(std::span<const uint8_t>(h.final()));
}

void installCacheMigrationFamilies() { migrationFamilies().cacheSchemaEvidence = cacheSchemaEvidence; }

}  // namespace halvestra
