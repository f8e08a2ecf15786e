// The one settings record of the agent, kept as JSON in row 1 of the settings table.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// Members in their stored order; the defaults are the record a new database is seeded with.
// The three start-up resource members are written only through the runtime resource route and
// are left out of the stored text while they are empty.
struct Settings {
  std::uint64_t startupMinAvailableMemoryMiB = 0;
  std::uint64_t startupMinAvailableDiskMiB = 0;
  std::string startupResourceRevision;
  std::string defaultBrowser = "edge";
  std::string defaultLocale = "zh-CN";
  std::int64_t defaultWindowWidth = 1280;
  std::int64_t defaultWindowHeight = 900;
  std::int64_t batchOpenIntervalMs = 0;
  std::string cacheCleanupMode = "disabled";
  bool cacheCleanupHttpCache = false;
  bool cacheCleanupCodeCache = false;
  bool cacheCleanupMediaCache = false;

  template <class F>
  void fields(F&& f) {
    f("startupMinAvailableMemoryMiB", startupMinAvailableMemoryMiB, json::omitEmpty);
    f("startupMinAvailableDiskMiB", startupMinAvailableDiskMiB, json::omitEmpty);
    f("startupResourceRevision", startupResourceRevision, json::omitEmpty);
    f("defaultBrowser", defaultBrowser);
    f("defaultLocale", defaultLocale);
    f("defaultWindowWidth", defaultWindowWidth);
    f("defaultWindowHeight", defaultWindowHeight);
    f("batchOpenIntervalMs", batchOpenIntervalMs);
    f("cacheCleanupMode", cacheCleanupMode);
    f("cacheCleanupHttpCache", cacheCleanupHttpCache);
    f("cacheCleanupCodeCache", cacheCleanupCodeCache);
    f("cacheCleanupMediaCache", cacheCleanupMediaCache);
  }
};

// Decodes a settings object the way every reader of the stored record does: members the record
// does not declare are passed over, declared ones match exactly or without regard to ASCII case.
// Strictness, where a caller needs it, is checked on the text before this.
Result<Settings> decodeSettings(const json::Value& object);

}  // namespace halvestra
