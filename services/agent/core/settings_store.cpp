/*
 * Reads and edits the settings kept as JSON text in row 1. Reading decodes leniently through
 * decodeSettings, while the edits pass a small lambda to editSettings, whose returned function
 * mutate takes along with the audit texts. A value is refused either before mutate or inside the
 * lambda, in both cases ahead of the UPDATE.
 */
#include "core/settings_store.h"

#include <utility>

#include "core/ids.h"
#include "core/records.h"
#include "core/runtime_resource.h"
#include "core/store.h"

namespace halvestra {

namespace {

constexpr std::string_view selectSettings = "SELECT config_json FROM settings WHERE id=1";

// Text and blob cells both yield their bytes; NULL and numbers yield nullopt, which each caller
// turns into its own error.
std::optional<std::string> storedText(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<Blob>(&value)) return std::string(blob->begin(), blob->end());
  return std::nullopt;
}

}  // namespace

Result<Settings> settings(Store& store) {
  auto row = store.withConnection([](Database& db) { return requireRow(db.queryRow(selectSettings)); });
  if (!row) return fail(row.error());
  auto text = storedText(row->at(0));
  if (!text) return fail("settings: config_json is not text");
  auto document = json::parse(*text);
  if (!document) return fail(wrap(document.error(), "settings"));
  auto s = decodeSettings(*document);
  if (!s) return fail(wrap(s.error(), "settings"));
  // Only the returned copy is changed; the row keeps its empty mode.
  if (s->cacheCleanupMode.empty()) s->cacheCleanupMode = std::string(cacheCleanupDisabled);
  return s;
}

ChangeFunc editSettings(std::function<Result<void>(Settings&)> edit) {
  // The closure owns edit because it runs after editSettings has returned. Anything edit captures
  // by reference must outlive that run.
  return [edit = std::move(edit)](Database& tx) -> Result<void> {
    auto row = requireRow(tx.queryRow(selectSettings));
    if (!row) return fail(row.error());
    auto text = storedText(row->at(0));
    if (!text) return fail(invalidRuntimeResourceSettings());
    auto parsed = parseRuntimeResourceSettings(*text);
    if (!parsed) return fail(parsed.error());
    Settings s = std::move(parsed->Config);
    if (auto r = edit(s); !r) return r;
    // The whole record is written again, so members that edit leaves alone go back with the values
    // just parsed.
    const SqlValue args[] = {json::write(json::toValue(s))};
    if (auto r = tx.execute("UPDATE settings SET config_json=? WHERE id=1", args); !r) {
      return fail(r.error());
    }
    return {};
  };
}

Result<void> putSettings(Store& store, const Settings& given) {
  if (auto r = validate(given); !r) return r;
  return mutate(store, "update", "settings", "local", "默认设置已更新",
                editSettings([&given](Settings& s) -> Result<void> {
                  // Member by member, because assigning given whole would overwrite the stored
                  // thresholds, interval and cache policy.
                  s.defaultBrowser = given.defaultBrowser;
                  s.defaultLocale = given.defaultLocale;
                  s.defaultWindowWidth = given.defaultWindowWidth;
                  s.defaultWindowHeight = given.defaultWindowHeight;
                  return {};
                }));
}

Result<void> resetDefaultSettings(Store& store) {
  return mutate(store, "reset", "settings", "local", "本机基础默认设置已恢复",
                editSettings([](Settings& s) -> Result<void> {
                  // Taking the values from a fresh record keeps reset in step with the defaults
                  // declared in Settings.
                  const Settings defaults;
                  s.defaultBrowser = defaults.defaultBrowser;
                  s.defaultLocale = defaults.defaultLocale;
                  s.defaultWindowWidth = defaults.defaultWindowWidth;
                  s.defaultWindowHeight = defaults.defaultWindowHeight;
                  if (s.cacheCleanupMode.empty()) s.cacheCleanupMode = std::string(cacheCleanupDisabled);
                  return {};
                }));
}

Result<void> putBatchOpenInterval(Store& store, int64_t intervalMs) {
  // 0 and 10000 pass; 150 fails on the remainder, 10100 on the upper bound and -100 on the lower.
  if (intervalMs < 0 || intervalMs > 10000 || intervalMs % 100 != 0) {
    return fail(bad("批量打开间隔须为 0–10000 毫秒且为 100 毫秒的整数倍"));
  }
  return mutate(store, "update", "batch_open_preferences", "local", "批量打开间隔已更新",
                editSettings([intervalMs](Settings& s) -> Result<void> {
                  s.batchOpenIntervalMs = intervalMs;
                  return {};
                }));
}

Result<CacheCleanupPreferences> putCacheCleanupPreferences(Store& store, const CacheCleanupPreferences& p) {
  CacheCleanupPreferences stored = p;
  if (stored.mode.empty()) stored.mode = std::string(cacheCleanupDisabled);
  auto r = mutate(store, "update", "cache_cleanup_preferences", "local", "自动缓存清理策略已更新",
                  editSettings([&stored](Settings& s) -> Result<void> {
                    // A false flag that was left out takes the stored value, known only inside the
                    // transaction. With media stored as true, a request for the HTTP cache alone
                    // becomes HTTP plus media.
                    if (!stored.mediaCacheGiven && !stored.mediaCache) {
                      stored.mediaCache = s.cacheCleanupMediaCache;
                    }
                    // Validation has to follow the merge, or that combination would be stored
                    // unnoticed.
                    if (auto v = validate(stored); !v) return v;
                    s.cacheCleanupMode = stored.mode;
                    s.cacheCleanupHttpCache = stored.httpCache;
                    s.cacheCleanupCodeCache = stored.codeCache;
                    s.cacheCleanupMediaCache = stored.mediaCache;
                    return {};
                  }));
  if (!r) return fail(r.error());
  // The lambda worked on stored by reference, so the answer already carries the merged media flag.
  stored.mediaCacheGiven = true;
  return stored;
}

}  // namespace halvestra
