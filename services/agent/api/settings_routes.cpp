/*
 * Serves the settings record, its batch-open and cache-cleanup parts, and the audit log over local
 * HTTP. The handlers hold the API by reference and reach the store through it on each call, so the
 * API object must outlive the router. A write decodes its body, passes the values to a store
 * function that can refuse them, and answers that error or a result. The settings and batch-open
 * writes read the record back for the reply instead of echoing the input.
 */
#include "api/settings_routes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/audit.h"
#include "core/cache_cleanup_policy.h"
#include "core/ids.h"
#include "core/settings_store.h"
#include "core/store.h"

namespace halvestra::api {

namespace {

// The settings change body: the four defaults and nothing else. Members left out stay empty,
// which the settings rules refuse.
struct SettingsChange {
  std::string defaultBrowser;
  std::string defaultLocale;
  int64_t defaultWindowWidth = 0;
  int64_t defaultWindowHeight = 0;

  // Hands the visitor each JSON name with a reference to its member, so it can fill the struct in
  // place. A new member needs its own line here to be visited.
  template <class F>
  void fields(F&& f) {
    f("defaultBrowser", defaultBrowser);
    f("defaultLocale", defaultLocale);
    f("defaultWindowWidth", defaultWindowWidth);
    f("defaultWindowHeight", defaultWindowHeight);
  }
};

struct BatchOpenChange {
  // Empty means the member was absent, which the handler refuses; an explicit 0 is passed on to
  // putBatchOpenInterval.
  std::optional<int64_t> intervalMs;

  template <class F>
  void fields(F&& f) {
    f("intervalMs", intervalMs);
  }
};

constexpr size_t cacheCleanupBodyCap = 4096;

CacheCleanupPreferences cachePreferencesOf(const Settings& s) {
  CacheCleanupPreferences p;
  // A record with no stored mode reads as disabled, so the reply does not carry an empty mode.
  p.mode = s.cacheCleanupMode.empty() ? std::string(cacheCleanupDisabled) : s.cacheCleanupMode;
  p.httpCache = s.cacheCleanupHttpCache;
  p.codeCache = s.cacheCleanupCodeCache;
  p.mediaCache = s.cacheCleanupMediaCache;
  p.mediaCacheGiven = true;
  return p;
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized away.
// The string keeps its length.
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A query number that does not parse (or does not fit) counts as 0.
int64_t queryNumber(const std::string& text) {
  // The whole text must be consumed: "50" gives 50, "50x" stops early and gives 0, and "-5" passes
  // through as -5.
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return 0;
  return n;
}

Result<CacheCleanupPreferences> putCachePolicy(Request& req, Store& store) {
  std::string contentType = req.header("Content-Type");
  std::transform(contentType.begin(), contentType.end(), contentType.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // Matching the prefix lets a parameter follow, as in "application/json; charset=utf-8".
  if (!contentType.starts_with("application/json")) {
    return fail(apiError{415, "content_type", "请求体必须为 application/json"});
  }
  // The body is read here, not through the frame's decoder: the policy has a tighter cap and a
  // strict reading of its own, and its bytes are wiped once read.
  auto raw = req.body();
  std::string bytes;
  // One byte past the cap is enough to detect an oversized body: 4096 bytes pass, while a longer
  // body is cut to 4097 and refused below. The copy must come before the request's buffer is
  // wiped.
  if (raw) bytes.assign(raw->substr(0, cacheCleanupBodyCap + 1));
  wipe(req.bodyBytes);
  if (!raw || bytes.size() > cacheCleanupBodyCap) {
    wipe(bytes);
    return fail(bad("自动缓存清理策略请求超过大小限制"));
  }
  auto parsed = parseCacheCleanupPreferences(bytes);
  // Wiped before the result is checked, so a failed parse clears the copy too.
  wipe(bytes);
  if (!parsed) return fail(parsed.error());
  return putCacheCleanupPreferences(store, *parsed);
}

}  // namespace

void registerSettingsRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/settings",
                [&api](Request&, ResponseWriter& w) { respond(w, settings(*api.store)); });

  router.handle("PUT /local/v1/settings", [&api](Request& req, ResponseWriter& w) {
    SettingsChange change;
    if (auto r = bodyLimited(req, change, 65536); !r) return writeError(w, r.error());
    // Only the four members are set; the rest stay zero or empty and are not stored.
    Settings given;
    given.defaultBrowser = change.defaultBrowser;
    given.defaultLocale = change.defaultLocale;
    given.defaultWindowWidth = change.defaultWindowWidth;
    given.defaultWindowHeight = change.defaultWindowHeight;
    given.cacheCleanupMode.clear();
    if (auto r = putSettings(*api.store, given); !r) return writeError(w, r.error());
    respond(w, settings(*api.store));
  });

  router.handle("POST /local/v1/settings/reset-defaults", [&api](Request&, ResponseWriter& w) {
    if (auto r = resetDefaultSettings(*api.store); !r) return writeError(w, r.error());
    respond(w, settings(*api.store));
  });

  router.handle("PUT /local/v1/batch-open-preferences", [&api](Request& req, ResponseWriter& w) {
    BatchOpenChange change;
    if (auto r = bodyLimited(req, change, 65536); !r) return writeError(w, r.error());
    if (!change.intervalMs) return writeError(w, Error::fromApi(bad("请指定批量打开间隔")));
    if (auto r = putBatchOpenInterval(*api.store, *change.intervalMs); !r) return writeError(w, r.error());
    // Read again after the write, so the reply carries the stored interval.
    auto s = settings(*api.store);
    if (!s) return writeError(w, s.error());
    json::Value reply = json::Value::object();
    reply.set("intervalMs", s->batchOpenIntervalMs);
    writeData(w, 200, reply);
  });

  router.handle("GET /local/v1/cache-cleanup-preferences", [&api](Request&, ResponseWriter& w) {
    auto s = settings(*api.store);
    if (!s) return writeError(w, s.error());
    writeData(w, 200, json::toValue(cachePreferencesOf(*s)));
  });

  router.handle("PUT /local/v1/cache-cleanup-preferences", [&api](Request& req, ResponseWriter& w) {
    respond(w, putCachePolicy(req, *api.store));
  });

  router.handle("GET /local/v1/audit", [&api](Request& req, ResponseWriter& w) {
    // A malformed limit reaches audits as 0 instead of being answered with an error.
    respond(w, audits(*api.store, queryNumber(req.query("limit"))));
  });
}

}  // namespace halvestra::api
