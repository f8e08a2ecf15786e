/*
 * Writes cookie candidates into a browser over its DevTools protocol and later checks that the
 * browser gives them back unchanged. Writing validates the candidates, splits them into
 * size-limited batches and returns the time window in which they were sent. Verification needs
 * that window, because the expiry read back may have been capped relative to the moment of
 * writing. Both steps run the same preparation, and all candidates of a list must share one
 * VerifySameSite setting. Cookie values pass through many temporary copies, which are wiped on
 * success and failure alike.
 */
#include "cookies/documents/cookie_devtools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/strict_json.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/text.h"

namespace halvestra {

namespace {

constexpr std::string_view readbackMismatch = "Cookie 重启后的值或属性与输入不一致";
constexpr std::string_view batchOpen = "{\"cookies\":[";
constexpr std::string_view batchClose = "]}";

Error invalidInput(std::string_view message) {
  return Error::fromApi(apiError{400, "invalid_input", std::string(message)});
}

int64_t unixFloor() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Rounds up to the next full second, so that together with unixFloor the window encloses the real
// time of writing.
int64_t unixCeil() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const int64_t s = duration_cast<seconds>(since).count();
  return since > seconds(s) ? s + 1 : s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The member of that name, else the last one whose name differs only in ASCII letter case.
const json::Value* memberOf(const json::Value& object, std::string_view name) {
  // An exact name wins wherever it stands; the folded search is used only when there is none.
  if (const json::Value* exact = object.find(name)) return exact;
  const json::Value* folded = nullptr;
  for (const auto& [n, v] : object.members()) {
    if (equalFoldAscii(n, name)) folded = &v;
  }
  return folded;
}

// An element of the reply as read back; false when a known member has the wrong type.
bool decodeReadback(const json::Value& e, cookieNativeReadback& out) {
  if (!e.isObject()) return false;
  // An absent or null member leaves the optional empty and still counts as decoded. The callers
  // decide which members they can't do without.
  auto str = [&](std::string_view n, std::optional<std::string>& to) {
    const json::Value* m = memberOf(e, n);
    if (!m || m->isNull()) return true;
    if (!m->isString()) return false;
    to = m->asString();
    return true;
  };
  auto boolean = [&](std::string_view n, std::optional<bool>& to) {
    const json::Value* m = memberOf(e, n);
    if (!m || m->isNull()) return true;
    if (!m->isBool()) return false;
    to = m->asBool();
    return true;
  };
  // Keeps the member as JSON text, so a string retains its quotes and null becomes the text
  // "null"; an absent member leaves the text as it was.
  auto raw = [&](std::string_view n, std::string& to) {
    if (const json::Value* m = memberOf(e, n)) to = json::write(*m);
  };
  if (!str("name", out.name) || !str("value", out.value) || !str("domain", out.domain) || !str("path", out.path) ||
      !boolean("secure", out.secure) || !boolean("httpOnly", out.httpOnly) || !boolean("session", out.session))
    return false;
  if (const json::Value* m = memberOf(e, "expires"); m && !m->isNull()) {
    auto d = m->isNumber() ? m->asDouble() : std::nullopt;
    if (!d) return false;
    out.expires = *d;
  }
  raw("sameSite", out.sameSite);
  raw("partitionKey", out.partitionKey);
  raw("partitionKeyOpaque", out.partitionKeyOpaque);
  return true;
}

std::string_view trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The checks of one read-back cookie against its candidate, after the key matched.
bool readbackMatches(const cookieNativeReadback& r, const cookieNativeCandidate& c,
                     const cookieNativeWriteWindow& window) {
  // All five members have to be there; a missing one is a mismatch, not a default.
  if (!r.value || !r.secure || !r.httpOnly || !r.session || !r.expires) return false;
  // The last test refuses a session cookie, since each candidate was written with an expiry.
  if (*r.value != c.Record.value || *r.secure != c.Record.secure || *r.httpOnly != c.Record.httpOnly || *r.session)
    return false;
  if (!cookieNativeExpiryMatches(*r.expires, c.Record.expiresUnix, window)) return false;
  return cookieNativeUnpartitioned(r) && cookieNativeSameSiteMatches(r.sameSite, c);
}

void wipeBatches(std::vector<std::vector<protocolCookieInput>>& batches) {
  for (auto& b : batches) {
    for (auto& p : b) p.wipe();
  }
  batches.clear();
}

}  // namespace

void cookieNativeReadback::wipe() {
  // The text is overwritten before reset(), which would release the memory without clearing it.
  for (auto* s : {&name, &value, &domain, &path}) {
    if (*s) wipeText(**s);
    s->reset();
  }
  wipeText(sameSite);
  wipeText(partitionKey);
  wipeText(partitionKeyOpaque);
}

// Turns candidates into protocol cookies, or refuses the whole list. The first candidate decides
// between the two contracts: with VerifySameSite, SameSite must be one of four words and the
// expiry must lie ahead; without it, SameSite must be empty.
Result<std::vector<protocolCookieInput>> prepareCookieNativeCandidates(const std::vector<cookieNativeCandidate>& candidates) {
  if (candidates.empty() || candidates.size() > cookieDocumentRecordLimit)
    return fail(invalidInput("Cookie 内部候选记录数无效"));
  const int64_t now = unixFloor();
  const bool v2 = candidates.front().VerifySameSite;
  std::vector<protocolCookieInput> out;
  out.reserve(candidates.size());
  // Wipes the cookies collected so far. The one being built isn't in the list yet, so each branch
  // wipes it before calling this.
  auto refuse = [&](std::string_view message) {
    for (auto& p : out) p.wipe();
    return fail(invalidInput(message));
  };
  for (const cookieNativeCandidate& c : candidates) {
    if (c.VerifySameSite != v2) return refuse("Cookie 内部候选校验契约不能混用");
    protocolCookieInput p = protocolCookie(c.Record);
    if (v2) {
      // An expiry equal to the current second already counts as expired.
      if (!(now < c.Record.expiresUnix)) {
        p.wipe();
        return refuse("Cookie 内部 v2 候选已过期");
      }
      if (c.SameSite == "Lax" || c.SameSite == "Strict") {
        p.sameSite = c.SameSite;
      } else if (c.SameSite == "None") {
        if (!c.Record.secure) {
          p.wipe();
          return refuse("Cookie SameSite None 必须包含 Secure");
        }
        // The fourth word, "unspecified", passes the next test without setting sameSite on the
        // protocol cookie.
        p.sameSite = "None";
      } else if (c.SameSite != "unspecified") {
        p.wipe();
        return refuse("Cookie 内部 SameSite 值无效");
      }
    } else if (!c.SameSite.empty()) {
      p.wipe();
      return refuse("Cookie 内部 SameSite 校验标记无效");
    }
    out.push_back(std::move(p));
  }
  // The shared record rules take plain records, so copies are made for them and wiped whatever the
  // outcome.
  std::vector<cookieInputRecord> records;
  records.reserve(candidates.size());
  for (const auto& c : candidates) records.push_back(c.Record);
  auto rules = validateCookieInputRecords(records, 0);
  for (auto& r : records) r.wipe();
  if (!rules) {
    for (auto& p : out) p.wipe();
    return fail(rules.error());
  }
  return out;
}

Result<std::vector<std::vector<protocolCookieInput>>> cookieNativeProtocolBatches(
    const std::vector<protocolCookieInput>& inputs) {
  std::vector<std::vector<protocolCookieInput>> batches;
  // The compact parameters of a batch are its wrapper and its cookies joined by commas, so the
  // open batch's size grows by exactly one comma and the cookie's own text.
  size_t open = 0;
  std::string text;
  for (const protocolCookieInput& p : inputs) {
    text.clear();
    json::Value v = json::toValue(p);
    json::writeTo(text, v);
    wipeJson(v);
    const size_t own = text.size();
    // Wiped before the next round, since clear() only sets the length and leaves the old bytes in
    // the buffer.
    secureWipe(text.data(), text.size());
    if (own == 0) {
      wipeBatches(batches);
      return fail("Cookie 控制请求无效");
    }
    // The wrapper takes 12 + 2 bytes, so a cookie of 100 bytes alone makes 114. Adding one of 50
    // bytes gives 114 + 1 + 50 = 165.
    const size_t alone = batchOpen.size() + own + batchClose.size();
    if (!batches.empty() && open + 1 + own <= cookieProtocolBatchLimit) {
      batches.back().push_back(p);
      open += 1 + own;
      continue;
    }
    // Reached only when a new batch is needed: a cookie that exceeds the limit by itself can't be
    // sent at all.
    if (alone > cookieProtocolBatchLimit) {
      wipeBatches(batches);
      return fail("单条 Cookie 控制请求超过大小限制");
    }
    batches.push_back({p});
    open = alone;
  }
  wipeText(text);
  return batches;
}

// Sends the batches in order and stops at the first failure. Batches accepted before it are not
// taken back, and the caller then gets the error without a window.
Result<cookieNativeWriteWindow> writeCookieNativeCandidates(const Context& ctx, cookieStageBrowser& browser,
                                                            const std::vector<cookieNativeCandidate>& candidates) {
  if (auto e = ctx.err()) return fail(*e);
  auto inputs = prepareCookieNativeCandidates(candidates);
  if (!inputs) return fail(inputs.error());
  auto batches = cookieNativeProtocolBatches(*inputs);
  for (auto& p : *inputs) p.wipe();
  if (!batches) return fail(batches.error());
  cookieNativeWriteWindow window;
  // Taken before the first batch, as tw1 is taken after the last, so each cookie's time of writing
  // falls between them.
  window.tw0 = unixFloor();
  Result<void> sent;
  for (auto& batch : *batches) {
    if (auto e = ctx.err()) {
      sent = fail(*e);
      break;
    }
    json::Value params = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& p : batch) list.push(json::toValue(p));
    params.set("cookies", std::move(list));
    sent = browser.call(ctx, "Storage.setCookies", &params, nullptr);
    wipeJson(params);
    // Leaves the loop instead of returning, so that the batches are wiped below.
    if (!sent) break;
  }
  window.tw1 = unixCeil();
  wipeBatches(*batches);
  if (!sent) return fail(sent.error());
  return window;
}

// The browser may shorten a far expiry to its cap, counted from an unknown moment inside the
// window. One second is allowed on either side. With a cap of 1000, a window of 100 to 103 and an
// expiry of 5000, anything from 1099 to 1104 passes; an expiry of 500 passes from 499 to 501.
bool cookieNativeExpiryMatches(double e, int64_t expiresUnix, const cookieNativeWriteWindow& window) {
  if (!std::isfinite(e)) return false;
  const double asked = static_cast<double>(expiresUnix);
  const double low = std::min(asked, static_cast<double>(window.tw0 + cookieBrowserExpiryCap)) - 1;
  const double high = std::min(asked, static_cast<double>(window.tw1 + cookieBrowserExpiryCap)) + 1;
  return e >= low && e <= high;
}

bool cookieNativeSameSiteMatches(std::string_view raw, const cookieNativeCandidate& c) {
  if (!c.VerifySameSite) return true;
  // Here the member has to be absent altogether: a null would arrive as the text "null" and not
  // match.
  if (c.SameSite == "unspecified") return raw.empty();
  if (raw.empty()) return false;
  auto v = json::parse(raw);
  return v && v->isString() && v->asString() == c.SameSite;
}

bool cookieNativeUnpartitioned(const cookieNativeReadback& r) {
  const std::string_view key = trimmed(r.partitionKey);
  const std::string_view opaque = trimmed(r.partitionKeyOpaque);
  // Absent, null and, for the opaque flag, false all mean no partition; any other text is a
  // mismatch.
  return (key.empty() || key == "null") && (opaque.empty() || opaque == "false");
}

// Scans the object's own member names as text and refuses repeats, as well as a given name in
// other letter case. With "name" given, "Name" is refused, because memberOf would accept it as a
// substitute. Names inside nested values aren't looked at.
bool cookieNativeReadbackUniqueKeys(std::string_view text, std::initializer_list<std::string_view> names) {
  if (!text.starts_with('{')) return false;
  std::unordered_set<std::string> seen;
  size_t i = skipSpace(text, 1);
  if (i < text.size() && text[i] == '}') return skipSpace(text, i + 1) == text.size();
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t end = 0;
    auto name = json::parsePrefix(text.substr(i), end);
    if (!name || !name->isString()) return false;
    const std::string& n = name->asString();
    for (std::string_view given : names) {
      if (equalFoldAscii(n, given) && n != given) return false;
    }
    if (!seen.insert(n).second) return false;
    i = skipSpace(text, i + end);
    if (i >= text.size() || text[i] != ':') return false;
    i = skipSpace(text, i + 1);
    auto value = json::parsePrefix(text.substr(i), end);
    if (!value) return false;
    wipeJson(*value);
    i = skipSpace(text, i + end);
    if (i >= text.size()) return false;
    // Nothing but white space may follow the closing brace.
    if (text[i] == '}') return skipSpace(text, i + 1) == text.size();
    if (text[i] != ',') return false;
    // A quote must come next, so a trailing comma as in {"a":1,} is refused at the top of the
    // loop.
    i = skipSpace(text, i + 1);
  }
}

Result<void> verifyCookieNativeCandidates(const Context& ctx, cookieStageBrowser& browser,
                                          const std::vector<cookieNativeCandidate>& candidates,
                                          const cookieNativeWriteWindow& window) {
  if (auto e = ctx.err()) return fail(*e);
  // Run for its checks alone, so the cookies are wiped at once. It compares with the clock again:
  // a v2 candidate that has expired since the writing is refused here.
  auto inputs = prepareCookieNativeCandidates(candidates);
  if (!inputs) return fail(inputs.error());
  for (auto& p : *inputs) p.wipe();
  const bool v2 = candidates.front().VerifySameSite;

  json::Value result;
  if (auto r = browser.call(ctx, "Storage.getCookies", nullptr, &result); !r) {
    wipeJson(result);
    return fail(r.error());
  }
  // The result as text, which the checks read as the browser sent it: the reader kept every
  // member, repeated names included, and each number's literal.
  std::string raw = json::write(result);
  wipeJson(result);

  std::unordered_map<cookieConflictKey, size_t, cookieConflictKeyHash> index;
  index.reserve(candidates.size());
  // A repeated key would keep its first position only, and the final count could then never reach
  // the number of candidates.
  for (size_t i = 0; i < candidates.size(); ++i) index.emplace(cookieRecordKey(candidates[i].Record), i);
  std::vector<bool> matched(candidates.size(), false);
  size_t matchedCount = 0;

  // A lambda, so that each early return still leads to the wiping of the raw text below.
  auto check = [&]() -> bool {
    if (v2 && (!cookieImportLosslessJSON(raw) || !cookieNativeReadbackUniqueKeys(raw, {"cookies"}))) return false;
    auto parsed = json::parse(raw);
    if (!parsed) return false;
    struct Wipe {
      json::Value& v;
      ~Wipe() { wipeJson(v); }
    } wipeParsed{*parsed};
    const json::Value* cookies = parsed->isObject() ? memberOf(*parsed, "cookies") : nullptr;
    if (!cookies || !cookies->isArray()) return false;
    for (const json::Value& element : cookies->items()) {
      std::string text = json::write(element);
      const bool unique = !v2 || cookieNativeReadbackUniqueKeys(text, {"name", "value", "domain", "path", "secure",
                                                                      "httpOnly", "session", "expires", "sameSite",
                                                                      "partitionKey", "partitionKeyOpaque"});
      wipeText(text);
      if (!unique) return false;
      cookieNativeReadback r;
      // Declared before decoding, so a readback filled only in part is wiped as well.
      struct WipeReadback {
        cookieNativeReadback& r;
        ~WipeReadback() { r.wipe(); }
      } wipeReadback{r};
      if (!decodeReadback(element, r)) return false;
      if (!r.name || !r.domain || !r.path) return false;
      auto at = index.find(cookieConflictKey{lowerCookieHost(*r.domain), *r.path, *r.name});
      // Cookies that belong to no candidate are passed over; the browser may hold others.
      if (at == index.end()) continue;
      // A second cookie under the same key fails the check, even if its value agrees.
      if (matched[at->second]) return false;
      matched[at->second] = true;
      ++matchedCount;
      if (!readbackMatches(r, candidates[at->second], window)) return false;
    }
    // Catches candidates that the browser didn't return at all.
    return matchedCount == candidates.size();
  };
  const bool ok = check();
  wipeText(raw);
  // All mismatches share one message, which doesn't tell which cookie or attribute differed.
  if (!ok) return fail(std::string(readbackMismatch));
  return {};
}

}  // namespace halvestra
