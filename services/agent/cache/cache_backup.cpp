// The pieces of a cache backup; see cache_backup.h.
#include "cache/cache_backup.h"

namespace halvestra {

Error cacheBackupError() {
  return Error::fromApi(
      apiError{422, "cache_backup_unverified", "选定缓存备份未完整核对；未删除原缓存，未完成归档保留且不授予清理权限"});
}

Result<cacheBackupRequest> parseCacheBackupRequest(std::span<const uint8_t>) { return fail(cacheBackupError()); }
std::string cacheBackupSHA(std::span<const uint8_t>) { return {}; }
std::string cacheBackupSHA(std::string_view) { return {}; }

cacheBackupKey::cacheBackupKey(std::span<const uint8_t>) {}
cacheBackupKey::cacheBackupKey(const cacheBackupKey&) {}
cacheBackupKey& cacheBackupKey::operator=(const cacheBackupKey&) { return *this; }
cacheBackupKey::cacheBackupKey(cacheBackupKey&&) noexcept {}
cacheBackupKey& cacheBackupKey::operator=(cacheBackupKey&&) noexcept { return *this; }
Result<cacheBackupKey> cacheBackupKey::random() { return fail(cacheBackupError()); }
std::span<const uint8_t> cacheBackupKey::bytes() const { return {}; }
void cacheBackupKey::wipe() {}
bool cacheBackupKey::operator==(const cacheBackupKey&) const { return false; }
json::Value cacheBackupKey::toJson() const { return json::Value(); }
Result<cacheBackupKey> cacheBackupKey::fromJson(const json::Value&) { return fail(cacheBackupError()); }

bool cacheBackupManifest::operator==(const cacheBackupManifest&) const { return false; }
void cacheBackupManifest::clear() {}
Result<SecureBuffer> encodeCacheBackupManifest(const cacheBackupManifest&) { return fail(cacheBackupError()); }
Result<cacheBackupManifest> decodeCacheBackupManifest(std::string_view) { return fail(cacheBackupError()); }
std::string cacheBackupIdentity(const platform::AttributeStatus&) { return {}; }

cacheBackupReadLease::~cacheBackupReadLease() {}
cacheBackupReadLease::cacheBackupReadLease(cacheBackupReadLease&&) noexcept {}
cacheBackupReadLease& cacheBackupReadLease::operator=(cacheBackupReadLease&&) noexcept { return *this; }
Result<platform::AttributeStatus> cacheBackupReadLease::reread() const { return fail(cacheBackupError()); }
Result<void> cacheBackupReadLease::unchanged() const { return fail(cacheBackupError()); }
Result<void> cacheBackupReadLease::close() { return fail(cacheBackupError()); }
Result<cacheBackupReadLease> openCacheBackupReadLease(const std::string&, bool) { return fail(cacheBackupError()); }

Result<void> cacheBackupCapture::write(const Context&, ByteSink&) { return fail(cacheBackupError()); }
Result<cacheBackupCapture> captureCacheBackup(const Context&, const std::string&, const cacheSelection&) {
  return fail(cacheBackupError());
}
Result<std::string> cacheBackupBase(const std::string&, const std::string&) { return fail(cacheBackupError()); }
bool sameCacheBackupMetadata(const std::vector<cacheCategoryInventory>&, const std::vector<cacheBackupEntry>&,
                             const std::vector<cacheCategoryInventory>&, const std::vector<cacheBackupEntry>&) {
  return false;
}
bool sameCacheBackupMetadata(const cacheBackupCapture&, const cacheBackupCapture&) { return false; }
bool sameCacheBackupMetadata(const cacheBackupCapture&, const cacheBackupManifest&) { return false; }

}  // namespace halvestra
