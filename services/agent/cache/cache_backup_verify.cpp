// Verification of a cache backup directory; see cache_backup_verify.h.
#include "cache/cache_backup_verify.h"

namespace halvestra {

bool cacheBackupEntryAllowed(std::string_view) { return false; }
bool validCacheBackupManifest(const cacheBackupManifest&) { return false; }
Result<void> verifyCacheBackup(const Context&, const std::string&, const std::string&, const std::string&,
                               const std::string&, cacheBackupManifest& manifest) {
  manifest.clear();
  return fail(cacheBackupError());
}

}  // namespace halvestra
