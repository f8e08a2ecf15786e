/*
 * Reads a profile's persistent cookies through two browser sessions on a staged copy and returns
 * them as one JSON document. The public entry finds, holds and inspects the browser, then the core
 * hands an exportRunState and two session steps to the staging engine. That object carries the
 * shared state: bind sets the row count and the folder digest, the first session keeps its
 * reading, the second must match it before the document is written, and verify checks document and
 * source again. So bind has to come first and verify after both sessions. Buffers with cookie
 * contents are wiped on success and failure alike.
 */
#include "cookies/export/cookie_export_read.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "cookies/documents/cookie_devtools.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/platform/cache_files.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// The reading gives this one text for every refusal of a reply, so the error does not tell which
// cookie or which rule was the cause.
constexpr std::string_view kOutOfRange = "Cookie 隔离读取来源不符合受支持的持久非分区范围";
// 8 MiB, measured on the reply after it has been written out again as JSON text.
constexpr size_t kReplyLimit = 8388608;
// Seconds between the Windows epoch (1601) that Chromium stores expiries from and Unix time.
constexpr int64_t kWindowsEpochOffset = 11644473600;

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

Error cancelledExport() { return api(408, "request_cancelled", "Cookie 导出已取消；没有返回内容，原环境未修改"); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// The contents are wiped before the list is emptied, because clear() alone would release the
// strings with their bytes still in memory.
void wipeCandidates(std::vector<cookieNativeCandidate>& list) {
  for (cookieNativeCandidate& c : list) {
    c.Record.wipe();
    wipeText(c.SameSite);
  }
  list.clear();
}

bool hasApiCode(const Error& e, std::string_view code) {
  const apiError* a = findApiError(e);
  return a && a->Code == code;
}

// Two missing versions count as equal, one missing version as a difference. lastUsedAt is compared
// too, so a use of the profile that moves only this time is still noticed.
bool sameRuntime(const std::optional<ProfileRuntimeVersion>& a, const std::optional<ProfileRuntimeVersion>& b) {
  if (!a || !b) return !a && !b;
  return a->browserProduct == b->browserProduct && a->browserVersion == b->browserVersion &&
         a->dataFormatVersion == b->dataFormatVersion && a->lastUsedAt == b->lastUsedAt;
}

// Compares every exported attribute and not just the identity, so a value or expiry that changed
// across the restart is found. Both lists must be sorted the same way before they are compared by
// position.
bool sameCandidate(const cookieNativeCandidate& a, const cookieNativeCandidate& b) {
  const cookieInputRecord &x = a.Record, &y = b.Record;
  return x.domain == y.domain && x.includeSubdomains == y.includeSubdomains && x.path == y.path &&
         x.secure == y.secure && x.httpOnly == y.httpOnly && x.expiresUnix == y.expiresUnix && x.name == y.name &&
         x.value == y.value && a.SameSite == b.SameSite && a.VerifySameSite == b.VerifySameSite;
}

// One cookie object of the reply into its optional members; false when a member has a type
// the browser never sends.
bool decodeReadback(const json::Value& v, cookieNativeReadback& r) {
  if (!v.isObject()) return false;
  // A null text, flag or expiry is treated like a missing member, and unknown members are passed
  // over. A repeated name would let the last one win, so the caller checks for unique keys first.
  for (const auto& [name, value] : v.members()) {
    auto text = [&](std::optional<std::string>& out) {
      if (value.isNull()) return true;
      if (!value.isString()) return false;
      out = value.asString();
      return true;
    };
    auto flag = [&](std::optional<bool>& out) {
      if (value.isNull()) return true;
      if (!value.isBool()) return false;
      out = value.asBool();
      return true;
    };
    // sameSite and the partition members are kept as JSON text, not decoded: the string Lax is
    // stored with its quotes, and a null becomes the text null, which candidateOf then refuses for
    // sameSite.
    bool ok = true;
    if (name == "name") ok = text(r.name);
    else if (name == "value") ok = text(r.value);
    else if (name == "domain") ok = text(r.domain);
    else if (name == "path") ok = text(r.path);
    else if (name == "secure") ok = flag(r.secure);
    else if (name == "httpOnly") ok = flag(r.httpOnly);
    else if (name == "session") ok = flag(r.session);
    else if (name == "expires") {
      if (!value.isNull()) {
        auto d = value.isNumber() ? value.asDouble() : std::nullopt;
        if (!d) return false;
        r.expires = *d;
      }
    } else if (name == "sameSite") r.sameSite = json::write(value);
    else if (name == "partitionKey") r.partitionKey = json::write(value);
    else if (name == "partitionKeyOpaque") r.partitionKeyOpaque = json::write(value);
    if (!ok) return false;
  }
  return true;
}

// The candidate of one persistent cookie, or none when it breaks a rule of the export.
std::optional<cookieNativeCandidate> candidateOf(const cookieNativeReadback& r, int64_t now) {
  // Every one of these members must be present; a gap refuses the cookie instead of being filled
  // with a default.
  if (!r.name || !r.value || !r.domain || !r.path || !r.secure || !r.httpOnly || !r.session || !r.expires) {
    return std::nullopt;
  }
  if (*r.session || !cookieNativeUnpartitioned(r)) return std::nullopt;
  // Chromium reports a server's expiry with microseconds: the document carries whole seconds.
  if (!std::isfinite(*r.expires)) return std::nullopt;
  // The range is checked after rounding down. With now at 1700000000, an expiry of 1700000000.9
  // becomes 1700000000 and is refused, while 1700000001.25 becomes 1700000001 and passes.
  const double floored = std::floor(*r.expires);
  if (floored <= static_cast<double>(now) || floored > static_cast<double>(cookieLastExpiry)) return std::nullopt;
  cookieNativeCandidate c;
  if (r.sameSite.empty()) {
    c.SameSite = "unspecified";
  } else if (r.sameSite == "\"Lax\"" || r.sameSite == "\"Strict\"" || r.sameSite == "\"None\"") {
    // Cuts off the JSON quotes: the five characters "Lax" with quotes become the three of Lax.
    c.SameSite = r.sameSite.substr(1, r.sameSite.size() - 2);
  } else {
    return std::nullopt;
  }
  // A leading dot means that subdomains are included: .e.test becomes e.test with the flag set.
  // Just one dot is taken off, so a lone dot ends up empty and ..e.test still starts with a dot;
  // both are refused below.
  std::string domain = *r.domain;
  if (domain.starts_with(".")) {
    domain.erase(0, 1);
    c.Record.includeSubdomains = true;
  }
  if (domain.empty() || domain.starts_with(".")) return std::nullopt;
  c.Record.domain = std::move(domain);
  c.Record.path = *r.path;
  c.Record.secure = *r.secure;
  c.Record.httpOnly = *r.httpOnly;
  c.Record.expiresUnix = static_cast<int64_t>(floored);
  c.Record.name = *r.name;
  c.Record.value = *r.value;
  c.VerifySameSite = true;
  return c;
}

// The state of one export read, handed to the staging engine.
class exportRunState final : public cookieExportRun {
 public:
  exportRunState(CookieStagingService& staging, cookieExportSelection selection)
      : staging_(staging), selection_(std::move(selection)) {}
  // Wipes what is left on any way out, including a run that stopped between the two sessions.
  ~exportRunState() override {
    dropResult();
    wipeCandidates(first);
  }

  Result<void> bind(const Context& ctx, Manager&, const std::optional<ProfileRuntimeVersion>& runtime,
                    const std::string& dataPath, const Profile& profile, const Browser& browser) override {
    // Ties the run to exactly what was previewed. An empty updatedAt is refused on its own, so
    // that a selection without one cannot match a profile without one.
    if (selection_.profileID != profile.id || selection_.updatedAt.empty() ||
        selection_.updatedAt != profile.updatedAt || !runtime || runtime->browserProduct != profile.browser ||
        runtime->dataFormatVersion != 1 || runtime->browserVersion != selection_.browserVersion ||
        browser.Version != selection_.browserVersion) {
      return fail(conflict("Cookie 导出来源版本已变化，请重新预览"));
    }
    // A SHA-256 digest has 32 bytes, so the text must be 64 hex digits; this is checked before any
    // file is read.
    auto digest = hexDecode(selection_.cookieSHA256);
    if (!digest || digest->size() != 32) return fail(bad("Cookie 导出来源摘要无效"));
    auto cookies = inspectCookieClearFile(dataPath);
    if (!cookies) return fail(cookies.error());
    const int64_t at = unixNow();
    auto rows = countCookieExportRows(cookies->path, at);
    if (!rows) return fail(rows.error());
    // The same limits of 1 and 1000 hold for the browser's reply later on. The count kept here is
    // what the first session and verify must reach.
    if (cookies->preview.sha256 != selection_.cookieSHA256 || *rows < 1 || *rows > 1000) {
      return fail(conflict("Cookie 导出来源摘要或记录数量不符合要求"));
    }
    recordCount = *rows;
    // Remembers the state of the whole folder, not just of the cookie file, for the comparison in
    // verify.
    auto tree = cookiePublicationTree(ctx, dataPath);
    if (!tree) return fail(tree.error());
    tree_ = std::move(*tree);
    return {};
  }

  Result<void> verify(const Context& ctx, Manager&, const std::optional<ProfileRuntimeVersion>& runtime,
                      const std::string& dataPath, const Profile& profile, const Browser& browser) override {
    cookieRehearsalInput expectation;
    expectation.profileId = selection_.profileID;
    expectation.expectedUpdatedAt = selection_.updatedAt;
    expectation.expectedBrowserVersion = selection_.browserVersion;
    expectation.expectedCookieSHA256 = selection_.cookieSHA256;
    if (auto current = staging_.verifyCookieSelectionCurrent(ctx, runtime, dataPath, expectation, profile, browser);
        !current) {
      return fail(current.error());
    }
    // The digest from bind is compared with a new one, so a change to the original folder while
    // the sessions ran on the copy makes the export fail.
    auto tree = cookiePublicationTree(ctx, dataPath);
    if (!tree) return fail(tree.error());
    if (*tree != tree_) return fail(conflict("Cookie 导出原浏览数据已变化，请重新预览"));
    if (content.empty()) return fail(bad("Cookie 导出没有完整结果"));
    // Parses the finished document once more, at the present time and not at the time of the
    // reading, and expects the full record count.
    auto parsed = parseCookieNativeV2Source(content, unixNow());
    // The size has to be taken before the wipe, which empties the list.
    const bool counted = parsed && static_cast<int64_t>(parsed->size()) == recordCount;
    if (parsed) wipeCandidates(*parsed);
    if (!counted) return fail(bad("Cookie 导出完整结果校验失败"));
    return {};
  }

  Result<void> audit(const Context& ctx, Manager& manager, const std::optional<ProfileRuntimeVersion>& runtime,
                     bool ok, const Profile& profile) override {
    if (!ok) {
      // The change itself is empty: mutate is called here just to record the failure.
      return mutate(manager.store, "cookies_export_failed", "profile", profile.id,
                    "Cookie 隔离读取未完成；不返回Cookie内容，原环境未修改",
                    [](Database&) -> Result<void> { return {}; });
    }
    return mutate(manager.store, "cookies_export_completed", "profile", profile.id,
                  "Cookie 隔离读取与副本清理完成；不记录Cookie内容或来源身份", [&](Database& db) -> Result<void> {
                    // These checks run inside the change and read through its db handle, so a
                    // cancel, a deleted or edited profile, or another runtime version turns the
                    // completion into an error.
                    if (ctx.done()) return fail(api(408, "request_cancelled", "启动请求已取消，环境未继续启动"));
                    auto fresh = getProfileTx(db, profile.id);
                    if (!fresh || fresh->deletedAt || fresh->updatedAt != selection_.updatedAt ||
                        fresh->browser != profile.browser) {
                      return fail(conflict("Cookie 导出来源配置已变化"));
                    }
                    // The runtime version is attached to profiles in a list, so the single profile
                    // is wrapped in one and the version is read from that element, not from fresh.
                    std::vector<Profile> one{*fresh};
                    if (auto attached = attachRuntimeVersionsTx(db, one); !attached) return fail(attached.error());
                    if (!sameRuntime(one.front().runtimeVersion, runtime)) {
                      return fail(conflict("Cookie 导出来源浏览器版本已变化"));
                    }
                    return {};
                  });
  }

  void dropResult() override {
    wipeText(content);
    content.clear();
  }

  // The first session's step: the reading must find exactly the rows bind counted.
  Result<void> firstSession(const Context& ctx, cookieStageBrowser& b) {
    faultPoint("cookie_export_staged_copy_read");
    // Drops a reading from an earlier call, so that a repeated step starts empty.
    wipeCandidates(first);
    auto reading = readCookieExportNative(ctx, b, unixNow());
    if (!reading) return fail(reading.error());
    first = std::move(*reading);
    // With four rows counted and three cookies read, the export stops here instead of returning a
    // shorter list.
    if (static_cast<int64_t>(first.size()) != recordCount) {
      return fail(bad("Cookie 浏览器读取集合与原库记录数量不一致"));
    }
    sortCookieExportRecords(first);
    return {};
  }

  // After a clean close and a new start: the same cookies again, then the document.
  Result<void> secondSession(const Context& ctx, cookieStageBrowser& b) {
    auto reading = readCookieExportNative(ctx, b, unixNow());
    if (!reading) return fail(reading.error());
    std::vector<cookieNativeCandidate> second = std::move(*reading);
    sortCookieExportRecords(second);
    // The sizes are compared first because the loop reads both lists at the same index; it stops
    // at the first difference.
    bool same = second.size() == first.size();
    for (size_t i = 0; same && i < second.size(); ++i) same = sameCandidate(second[i], first[i]);
    if (!same) {
      wipeCandidates(second);
      return fail(bad("Cookie 隔离读取的值或属性在重启后不一致"));
    }
    auto encoded = encodeCookieExportNative(second);
    // Wiped before the encoding result is looked at, so the failure path leaves no reading behind
    // either.
    wipeCandidates(second);
    if (!encoded) return fail(encoded.error());
    dropResult();
    content = std::move(*encoded);
    return {};
  }

  // Public because the core function reads the count and takes the content once the staging call
  // is over, and wipes the first reading.
  int64_t recordCount = 0;
  std::string content;
  std::vector<cookieNativeCandidate> first;

 private:
  CookieStagingService& staging_;
  cookieExportSelection selection_;
  cookiePublicationDigest tree_;
};

}  // namespace

void cookieExportOutput::clear() {
  wipeText(content);
  content.clear();
}

Result<std::vector<cookieNativeCandidate>> readCookieExportNative(const Context& ctx, cookieStageBrowser& browser,
                                                                  int64_t now) {
  if (auto e = ctx.err()) return fail(*e);
  json::Value result;
  // The result is wiped even when the call fails, since it may already hold part of a reply. The
  // browser's own error is replaced by the general text.
  if (auto r = browser.call(ctx, "Storage.getCookies", nullptr, &result); !r) {
    wipeJson(result);
    return fail(std::string(kOutOfRange));
  }
  // The strict checks below work on text, so the reply is written out again and its value tree is
  // wiped at once.
  std::string raw = json::write(result);
  wipeJson(result);
  if (auto e = ctx.err()) {
    wipeText(raw);
    return fail(*e);
  }
  std::vector<cookieNativeCandidate> candidates;
  std::string document;
  // The work sits in a lambda so that each early return inside it still passes through the wipes
  // that follow the call.
  auto read = [&]() -> Result<std::vector<cookieNativeCandidate>> {
    // The size limit comes before the scans of the text, and the top level may hold no member
    // other than cookies.
    if (raw.empty() || raw.size() > kReplyLimit || !cookieImportLosslessJSON(raw) || !cookieImportUniqueJSON(raw) ||
        !exactCookieJSON(raw, {"cookies"})) {
      return fail(std::string(kOutOfRange));
    }
    auto parsed = json::parse(raw);
    if (!parsed) return fail(std::string(kOutOfRange));
    // Wipes the parsed tree on every return from here on, those inside the loop included.
    struct Wipe {
      json::Value& v;
      ~Wipe() { wipeJson(v); }
    } wipeParsed{*parsed};
    const json::Value* cookies = parsed->find("cookies");
    // The limit applies to the whole reply, before session cookies are skipped: 998 persistent and
    // 3 session cookies make 1001 and are refused.
    if (!cookies || !cookies->isArray() || cookies->items().empty() || cookies->items().size() > 1000) {
      return fail(std::string(kOutOfRange));
    }
    for (const json::Value& element : cookies->items()) {
      std::string text = json::write(element);
      const bool unique = cookieNativeReadbackUniqueKeys(text, {"name", "value", "domain", "path", "secure",
                                                                "httpOnly", "session", "expires", "sameSite",
                                                                "partitionKey", "partitionKeyOpaque"});
      wipeText(text);
      if (!unique) return fail(std::string(kOutOfRange));
      cookieNativeReadback r;
      // Runs at the end of each pass, also when a session cookie is skipped with continue.
      struct WipeReadback {
        cookieNativeReadback& r;
        ~WipeReadback() { r.wipe(); }
      } wipeReadback{r};
      if (!decodeReadback(element, r)) return fail(std::string(kOutOfRange));
      // A session cookie the browser restored with the session is no cookie at rest: the
      // export carries the persistent ones only.
      if (r.session && *r.session) continue;
      // A cookie without a session member gets past the skip above and is refused here. One cookie
      // that breaks a rule fails the whole reading.
      auto c = candidateOf(r, now);
      if (!c) return fail(std::string(kOutOfRange));
      candidates.push_back(std::move(*c));
    }
    // The candidates are encoded and parsed back, so what is returned has passed the document
    // format's own parser and is not taken straight from the reply.
    auto encoded = encodeCookieExportNative(candidates);
    wipeCandidates(candidates);
    if (!encoded) return fail(std::string(kOutOfRange));
    document = std::move(*encoded);
    auto reading = parseCookieNativeV2Source(document, now);
    if (!reading) return fail(std::string(kOutOfRange));
    return reading;
  };
  auto reading = read();
  // Reached on success and failure. After a refusal in the middle of the loop, candidates still
  // holds the cookies accepted so far.
  wipeText(raw);
  wipeText(document);
  wipeCandidates(candidates);
  if (!reading) return fail(reading.error());
  // A context that ended during the parsing wins over a finished reading, which is wiped and not
  // returned.
  if (auto e = ctx.err()) {
    wipeCandidates(*reading);
    return fail(*e);
  }
  return reading;
}

Result<std::string> encodeCookieExportNative(const std::vector<cookieNativeCandidate>& candidates) {
  cookieInputV2Document doc;
  doc.format = "halvestra.cookies";
  doc.version = 2;
  doc.scope = "selected-json-file";
  doc.sourceFormat = "halvestra-json";
  doc.partitioned = false;
  doc.cookieCount = static_cast<int64_t>(candidates.size());
  doc.duplicateCount = 0;
  doc.cookies.reserve(candidates.size());
  // These are copies, because the input is const; they need their own wipe below, and the caller
  // remains responsible for the originals.
  for (const cookieNativeCandidate& c : candidates) doc.cookies.push_back({c.Record, c.SameSite});
  json::Value v = json::toValue(doc);
  std::string out = json::write(v);
  wipeJson(v);
  for (cookieInputV2Record& r : doc.cookies) r.record.wipe();
  // Checked last, when the copies are already wiped, so only the text itself is left to wipe on
  // refusal.
  if (out.size() > cookieInputLimit) {
    wipeText(out);
    return fail(bad("Cookie 导出结果超过大小限制"));
  }
  return out;
}

void sortCookieExportRecords(std::vector<cookieNativeCandidate>& candidates) {
  auto keyOf = [](const cookieNativeCandidate& c) {
    // The zero byte between the parts keeps them apart: without it, path /a with name b and path /
    // with name ab would both end in /ab. As the lowest byte it also makes the order that of host,
    // then path, then name.
    const cookieConflictKey k = cookieRecordKey(c.Record);
    std::string key = k.host;
    key.push_back('\0');
    key += k.path;
    key.push_back('\0');
    key += k.name;
    return key;
  };
  // Sorts pairs of key and position, so each key is built once and equal keys keep their original
  // order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) keys.emplace_back(keyOf(candidates[i]), i);
  std::sort(keys.begin(), keys.end());
  std::vector<cookieNativeCandidate> sorted;
  sorted.reserve(candidates.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(candidates[i]));
  candidates = std::move(sorted);
}

Result<int64_t> countCookieExportRows(const std::string& databasePath, int64_t now) {
  auto fd = platform::openReadHandle(databasePath);
  if (!fd) return fail(fd.error());
  // The database lives inside the lambda and is therefore closed before the file handle it was
  // opened on.
  auto counted = [&]() -> Result<int64_t> {
    auto db = openImmutableCookieDatabase(fd->fd());
    if (!db) return fail(db.error());
    // Unix seconds become the column's unit, microseconds since 1601: 1700000000 gives
    // 13344473600000000. The comparison is strict, so a row that expires exactly now is not
    // counted.
    const SqlValue args[] = {int64_t{(now + kWindowsEpochOffset) * 1000000}};
    auto row = (*db)->queryRow("SELECT COUNT(*) FROM cookies WHERE is_persistent=1 AND expires_utc>?", args);
    if (!row) return fail(row.error());
    if (!*row) return int64_t{0};
    return intOf((**row)[0]);
  }();
  return counted;
}

Result<cookieExportOutput> exportProfileCookiesNative(CookieStagingService& staging, const Context& ctx,
                                                      const cookieExportSelection& selection) {
  Manager& manager = staging.manager();
  auto profile = getProfile(manager.store, selection.profileID);
  if (!profile) return fail(profile.error());
  std::string path;
  {
    // The lock covers just the search and the copy of the path; holding and inspecting the
    // executable happen after it is released.
    std::lock_guard lock(manager.mu);
    for (const Browser& b : manager.browsers) {
      if (b.Available && b.ID == profile->browser) {
        path = b.Path;
        break;
      }
    }
  }
  // No available browser and a failed hold both become a failed result here, so they share one
  // answer.
  auto held = path.empty() ? Result<std::shared_ptr<HeldExecutable>>(fail("no browser")) : holdBrowserExecutable(path);
  if (!held) return fail(api(422, "browser_unavailable", "浏览器不可用或正在更新"));
  // The inspection comes after the hold, and the hold lasts until the core has returned, so it
  // spans the inspection and both sessions.
  auto proven = inspectTrustedBrowser(ctx, path, profile->browser);
  if (!proven) return fail(api(422, "browser_unavailable", "浏览器签名或版本检查失败"));
  auto out = exportProfileCookiesNativeCore(staging, ctx, startCookieStagePipe, selection, *proven);
  held->reset();
  return out;
}

Result<cookieExportOutput> exportProfileCookiesNativeCore(CookieStagingService& staging, const Context& ctx,
                                                          const cookieStartBrowser& start,
                                                          const cookieExportSelection& selection,
                                                          const Browser& browser) {
  if (auto e = cookieExportTaskContextError(ctx)) return fail(*e);
  exportRunState run(staging, selection);
  // The two steps and &run refer to a local object, so the staging engine must be finished with
  // them when this call returns.
  auto outcome = staging.processProfileCookieWritePolicyCoreWithExport(
      ctx, selection.profileID, start,
      [&run](const Context& c, cookieStageBrowser& b) { return run.firstSession(c, b); },
      [&run](const Context& c, cookieStageBrowser& b) { return run.secondSession(c, b); }, nullptr, browser,
      cookiePolicyReject, nullptr, &run);
  wipeCandidates(run.first);
  // Checked before success: even a complete document is withheld while the staged copy is not
  // cleaned up, and the destructor of run wipes it.
  if (outcome.result.cleanupPending) {
    return fail(api(500, "cookie_export_cleanup_failed",
                    "Cookie 导出副本清理未完成；没有返回内容，请保留数据根并重启核对"));
  }
  // Three conditions together: no error, the copy discarded, and a document present. Anything less
  // falls through to the errors below.
  if (outcome.ok() && outcome.result.discarded && !run.content.empty()) {
    cookieExportOutput out;
    out.content = std::move(run.content);
    run.content.clear();
    out.beforeSnapshotId = outcome.result.beforeSnapshotId;
    out.cookieCount = run.recordCount;
    return out;
  }
  run.dropResult();
  // A cancel can show in the context, as a context error or as an API code from a lower layer; all
  // three give the same answer. Other causes are not passed on but folded into the general failure
  // below.
  if (ctx.done() || (outcome.error && (isContextError(*outcome.error) || hasApiCode(*outcome.error, "request_cancelled")))) {
    return fail(cancelledExport());
  }
  return fail(api(422, "cookie_export_failed",
                  "Cookie 导出未完成；没有返回内容，请核对来源版本、完整范围及清理/审计状态"));
}

}  // namespace halvestra
