// The automatic cache cleanup preference: its record, the strict reading of a request body and
// the rules every stored or requested policy passes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr std::string_view cacheCleanupDisabled = "disabled";
inline constexpr std::string_view cacheCleanupBeforeEachLaunch = "before_each_launch";
inline constexpr std::string_view cacheCleanupDailyBeforeLaunch = "daily_before_launch";

struct CacheCleanupPreferences {
  std::string mode;  // an empty mode means "disabled"
  bool httpCache = false;
  bool codeCache = false;
  bool mediaCache = false;
  // Whether the request body carried mediaCache at all; never written.
  bool mediaCacheGiven = false;

  template <class F>
  void fields(F&& f) {
    f("mode", mode);
    f("httpCache", httpCache);
    f("codeCache", codeCache);
    f("mediaCache", mediaCache);
  }
};

// 400 "invalid_input" with the rule's message: the mode (empty read as "disabled") must be one of
// the three words; the media cache never with the HTTP or code cache; an enabled mode needs at
// least one kind. mediaCacheGiven plays no part.
Result<void> validate(const CacheCleanupPreferences& p);

// Reads a request body: the strict JSON check with at most 4096 bytes and exactly the members
// mode, httpCache, codeCache and optionally mediaCache, none null, each of its type. A body that
// fails there is 400 "自动缓存清理策略无效"; a well-formed body that breaks a policy rule is
// refused with that rule's message. An empty mode comes back as "disabled".
Result<CacheCleanupPreferences> parseCacheCleanupPreferences(std::string_view body);

}  // namespace halvestra
