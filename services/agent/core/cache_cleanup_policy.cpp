/*
 * Checks an automatic cache cleanup policy and builds one from a JSON body, which must pass the
 * key check, decode and then satisfy the same rules as validate.
 */
#include "core/cache_cleanup_policy.h"

#include "core/ids.h"
#include "core/strict_json.h"

namespace halvestra {

Result<void> validate(const CacheCleanupPreferences& p) {
  const std::string_view mode = p.mode.empty() ? cacheCleanupDisabled : std::string_view(p.mode);
  if (mode != cacheCleanupDisabled && mode != cacheCleanupBeforeEachLaunch &&
      mode != cacheCleanupDailyBeforeLaunch) {
    return fail(bad("自动缓存清理模式无效"));
  }
  // Applies in every mode, so even a disabled policy cannot combine the media cache with another.
  if (p.mediaCache && (p.httpCache || p.codeCache)) {
    return fail(bad("Media Cache 必须单独选择，不能与 HTTP Cache 或 Code Cache 合并"));
  }
  if (mode != cacheCleanupDisabled && !p.httpCache && !p.codeCache && !p.mediaCache) {
    return fail(bad("启用自动清理时至少选择一种支持的缓存类别"));
  }
  return {};
}

Result<CacheCleanupPreferences> parseCacheCleanupPreferences(std::string_view body) {
  auto refused = [] { return fail(bad("自动缓存清理策略无效")); };
  constexpr size_t cap = 4096;
  // Tried without mediaCache first, so that mediaCacheGiven can tell an omitted key from an
  // explicit false.
  const bool withoutMedia = cookieTaskV2JSONValid(body, cap, {"mode", "httpCache", "codeCache"});
  if (!withoutMedia &&
      !cookieTaskV2JSONValid(body, cap, {"mode", "httpCache", "codeCache", "mediaCache"})) {
    return refused();
  }
  auto document = json::parse(body);
  if (!document) return refused();
  CacheCleanupPreferences p;
  if (!json::decodeInto(*document, p)) return refused();
  p.mediaCacheGiven = !withoutMedia;
  if (auto r = validate(p); !r) return fail(r.error());
  // validate accepts an empty mode as disabled; callers get it spelled out.
  if (p.mode.empty()) p.mode = std::string(cacheCleanupDisabled);
  return p;
}

}  // namespace halvestra
