/*
 * Turns a browser's cookie reply into checked records in three stages: strict decoding into
 * observed fields, mapping onto persistent cookies, and validation of the whole list at a given
 * time. Text and already parsed replies meet in decodeParsedObserved, and the two live entry
 * points meet in liveProjection, so both forms follow one set of rules. A decoding fault is a
 * plain error, which the live path replaces with its single 422. A reply is taken whole or not at
 * all, and the records gathered before a fault are wiped.
 */
#include "cookies/documents/cookie_observation.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/strict_json.h"

namespace halvestra {

namespace {

const char* const observedInvalid = "Cookie 内部持久属性或身份来源不符合受支持范围";
constexpr int64_t liveSessionHorizon = 60;

Error liveInvalid() {
  return Error::fromApi(apiError{422, "live_cookie_read_invalid", "当前运行Cookie只读许可或观察无效，不返回内容"});
}

// Zeroes the text before the reset, because reset alone would free the string with its contents
// still in memory.
void wipeOptional(std::optional<std::string>& s) {
  if (s) wipeText(*s);
  s.reset();
}

bool readString(const json::Value& v, std::optional<std::string>& out) {
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}
bool readBool(const json::Value& v, std::optional<bool>& out) {
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}
// Fractional numbers are refused, not rounded: a size of 1.5 or a port of 443.5 fails the cookie.
bool readInt(const json::Value& v, std::optional<int64_t>& out) {
  auto n = v.isNumber() ? v.asInt64() : std::nullopt;
  if (!n) return false;
  out = *n;
  return true;
}

// One element by the member table: known names only, each of its type.
bool decodeObserved(const json::Value& e, nativeCookieObservedFields& f) {
  if (!e.isObject()) return false;
  for (const auto& [n, m] : e.members()) {
    if (m.isNull()) return false;
    bool ok = false;
    if (n == "name") ok = readString(m, f.name);
    else if (n == "value") ok = readString(m, f.value);
    else if (n == "domain") ok = readString(m, f.domain);
    else if (n == "path") ok = readString(m, f.path);
    else if (n == "secure") ok = readBool(m, f.secure);
    else if (n == "httpOnly") ok = readBool(m, f.httpOnly);
    else if (n == "session") ok = readBool(m, f.session);
    else if (n == "expires") {
      // Read as a double because expiries may carry a fraction, such as 1800122187.7.
      auto d = m.isNumber() ? m.asDouble() : std::nullopt;
      ok = d.has_value();
      if (ok) f.expires = *d;
    } else if (n == "size") ok = readInt(m, f.size);
    else if (n == "sameSite") ok = readString(m, f.sameSite);
    else if (n == "priority") ok = readString(m, f.priority);
    else if (n == "sourceScheme") ok = readString(m, f.sourceScheme);
    else if (n == "sourcePort") ok = readInt(m, f.sourcePort);
    else if (n == "partitionKeyOpaque") ok = readBool(m, f.partitionKeyOpaque);
    else if (n == "sameParty") ok = readBool(m, f.sameParty);
    else if (n == "partitionKey") {
      // This check guarantees that both members exist, which is why the two pointers below are
      // used without a null test.
      if (!exactCookieMembers(m, {"topLevelSite", "hasCrossSiteAncestor"})) return false;
      const json::Value* site = m.find("topLevelSite");
      const json::Value* cross = m.find("hasCrossSiteAncestor");
      ok = site->isString() && cross->isBool();
      if (ok) f.partitionKey = nativeCookieObservedFields::partition{site->asString(), cross->asBool()};
    }
    if (!ok) return false;
  }
  // Required members are checked after the loop, since they may come in any order. Later code
  // relies on this, as liveProjection dereferences session directly.
  if (!f.name || !f.value || !f.domain || !f.path || !f.secure || !f.httpOnly || !f.session || !f.expires ||
      !std::isfinite(*f.expires))
    return false;
  // The size must be present and not negative, but it is neither compared with the text nor
  // carried into the mapped cookie.
  if (!f.size || *f.size < 0 || !f.priority || !f.sourceScheme || !f.sourcePort) return false;
  // Absent and false are both accepted. True is refused because the mapped cookie has no field for
  // either flag.
  if ((f.partitionKeyOpaque && *f.partitionKeyOpaque) || (f.sameParty && *f.sameParty)) return false;
  // The mapping uses this word for an absent sameSite, so a reply that spells it out is refused
  // and the two cases stay distinct.
  if (f.sameSite && *f.sameSite == "unspecified") return false;
  return true;
}

// The strict reading of a parsed reply: no object repeats a member name, nothing is null,
// containers nest at most 16 levels below the top, and the top is an object whose only member
// is "cookies".
bool strictObserved(const json::Value& v, int depth) {
  // The top is depth 0, the cookies array 1, a cookie 2, its partitionKey 3 and the site string 4.
  // The bound matters for other shapes, whose recursion it stops.
  if (depth > 16) return false;
  if (v.isNull()) return false;
  if (v.isArray()) {
    for (const json::Value& e : v.items())
      if (!strictObserved(e, depth + 1)) return false;
    return true;
  }
  if (!v.isObject()) return true;
  const auto& members = v.members();
  // Up to 8 members are compared pairwise, at most 28 comparisons and no allocation; larger
  // objects use a set to avoid quadratic work.
  if (members.size() <= 8) {
    for (size_t i = 0; i < members.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) return false;
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const auto& [n, m] : members)
      if (!seen.insert(n).second) return false;
  }
  for (const auto& [n, m] : members)
    if (!strictObserved(m, depth + 1)) return false;
  return true;
}

Result<std::vector<nativeCookieObservedFields>> decodeParsedObserved(const json::Value& parsed) {
  // The size test comes before members()[0] is read, so an empty object is refused without
  // touching a first member.
  if (!parsed.isObject() || parsed.members().size() != 1 || parsed.members()[0].first != "cookies" ||
      !strictObserved(parsed, 0))
    return fail(observedInvalid);
  std::vector<nativeCookieObservedFields> out;
  const json::Value& cookies = parsed.members()[0].second;
  // The count is checked before the reserve, so the list length cannot drive a large allocation.
  if (!cookies.isArray() || cookies.items().size() > cookieDocumentRecordLimit) return fail(observedInvalid);
  out.reserve(cookies.items().size());
  for (const json::Value& e : cookies.items()) {
    nativeCookieObservedFields f;
    if (!decodeObserved(e, f)) {
      // The failing cookie may already hold some fields, so it is wiped along with the ones
      // decoded before it.
      f.wipe();
      for (auto& g : out) g.wipe();
      return fail(observedInvalid);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The floor as a 64-bit integer, saturated: a reported expiry far outside any allowed range
// then still fails the checks instead of overflowing.
int64_t floorSeconds(double x) {
  // NaN compares false with 0 and so becomes the minimum, like negative infinity.
  if (!std::isfinite(x)) return x > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  const double f = std::floor(x);
  // Both thresholds lie just inside the 64-bit range, which ends near 9.22e18, so the final cast
  // gets a value it can represent. Floor moves down for negatives too: -0.5 gives -1, not 0.
  if (f >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace

// Only the text members are overwritten and emptied; flags and numbers keep their values.
void nativeCookieObservedFields::wipe() {
  wipeOptional(name);
  wipeOptional(value);
  wipeOptional(domain);
  wipeOptional(path);
  wipeOptional(sameSite);
  wipeOptional(priority);
  wipeOptional(sourceScheme);
  if (partitionKey) wipeText(partitionKey->topLevelSite);
  partitionKey.reset();
}

void nativeLiveCookieProjection::clear() {
  for (auto& r : records) r.attributes.wipe();
  records.clear();
}

Result<std::vector<nativeCookieObservedFields>> decodeNativeCookieObservedFields(std::string_view reply) {
  // These checks need the raw text, so they run before the parse.
  if (reply.empty() || reply.size() > cookieObservationReplyLimit || !cookieImportLosslessJSON(reply))
    return fail(observedInvalid);
  auto parsed = json::parse(reply);
  if (!parsed) return fail(observedInvalid);
  auto out = decodeParsedObserved(*parsed);
  // The decoded fields hold their own copies, so the parsed tree can be wiped whether decoding
  // succeeded or not.
  wipeJson(*parsed);
  return out;
}

Result<std::vector<nativeCookieObservedFields>> decodeParsedNativeCookieObservedFields(const json::Value& reply) {
  // The size and escape rules hold for the reply's canonical text, as when it comes as text.
  std::string text = json::write(reply);
  const bool sound = !text.empty() && text.size() <= cookieObservationReplyLimit && cookieImportLosslessJSON(text);
  // Wiped before the verdict is used, so both outcomes drop the copy. The reply itself is const
  // and stays with its owner.
  wipeText(text);
  if (!sound) return fail(observedInvalid);
  return decodeParsedObserved(reply);
}

nativePersistentCookie nativeCookieObservedAttributes(const nativeCookieObservedFields& f) {
  nativePersistentCookie c;
  const std::string& domain = f.domain.value_or("");
  c.base.includeSubdomains = domain.starts_with('.');
  // ".b.example" becomes "b.example" with includeSubdomains set, while "a.example" stays as it is
  // and is host-only.
  c.base.domain = c.base.includeSubdomains ? domain.substr(1) : domain;
  c.base.path = f.path.value_or("");
  c.base.name = f.name.value_or("");
  c.base.value = f.value.value_or("");
  c.base.secure = f.secure.value_or(false);
  c.base.httpOnly = f.httpOnly.value_or(false);
  c.expires = f.expires.value_or(0);
  // c.expires keeps the fraction. A session cookie's -1 stays -1 in both fields, which
  // nativeLiveCookieValid requires.
  c.base.expiresUnix = floorSeconds(c.expires);
  c.priority = f.priority.value_or("");
  c.scheme = f.sourceScheme.value_or("");
  c.port = f.sourcePort.value_or(0);
  if (f.sameSite) c.sameSite = *f.sameSite;
  if (f.partitionKey) {
    c.partitioned = true;
    c.topSite = f.partitionKey->topLevelSite;
    c.crossSiteAncestor = f.partitionKey->hasCrossSiteAncestor;
  }
  return c;
}

bool nativeLiveCookieValid(int64_t t, const nativeLiveCookie& c) {
  if (t <= 0) return false;
  if (!c.session) return nativePersistentCookieValid(t, c.attributes);
  if (c.attributes.expires != -1 || c.attributes.base.expiresUnix != -1) return false;
  nativePersistentCookie judged = c.attributes;
  judged.expires = static_cast<double>(t + liveSessionHorizon);
  judged.base.expiresUnix = t + liveSessionHorizon;
  const bool ok = nativePersistentCookieValid(t, judged);
  judged.wipe();
  return ok;
}

bool nativeLiveProjectionValid(const std::vector<nativeLiveCookie>& records, int64_t t) {
  // The upper bound leaves room for t + 60, so a session cookie's judged expiry cannot pass
  // cookieLastExpiry.
  if (t < 1 || t > cookieLastExpiry - liveSessionHorizon || records.size() > cookieDocumentRecordLimit) return false;
  std::unordered_set<nativePersistentCookie::identity, nativeCookieIdentityHash> seen;
  seen.reserve(records.size());
  for (const nativeLiveCookie& r : records) {
    if (!nativeLiveCookieValid(t, r)) return false;
    // The identity covers the partition too: the same host, path and name may occur once
    // partitioned and once not.
    if (!seen.insert(r.attributes.key()).second) return false;
  }
  json::Value list = json::Value::array();
  for (const nativeLiveCookie& r : records) {
    auto m = r.attributes.canonical();
    m["session"] = r.session;
    list.push(json::toValue(m));
    // The map carries cookie text as well, so its values are wiped once the list has been given
    // them.
    for (auto& [k, v] : m) wipeJson(v);
  }
  std::string encoded = json::write(list);
  wipeJson(list);
  // Read before the wipe, which empties the string and would make every list pass as size 0.
  const size_t size = encoded.size();
  wipeText(encoded);
  return size <= cookieInputLimit;
}

namespace {

Result<nativeLiveCookieProjection> liveProjection(Result<std::vector<nativeCookieObservedFields>> observed, int64_t t) {
  if (!observed) return fail(liveInvalid());
  nativeLiveCookieProjection projection;
  projection.records.reserve(observed->size());
  for (const auto& f : *observed) projection.records.push_back({nativeCookieObservedAttributes(f), *f.session});
  // The mapped records have their own copies, so the observed ones are wiped here, before
  // validation can end the call.
  for (auto& f : *observed) f.wipe();
  if (!nativeLiveProjectionValid(projection.records, t)) {
    projection.clear();
    return fail(liveInvalid());
  }
  return projection;
}

}  // namespace

Result<nativeLiveCookieProjection> decodeNativeLiveCookieProjection(std::string_view reply, int64_t t) {
  return liveProjection(decodeNativeCookieObservedFields(reply), t);
}

Result<nativeLiveCookieProjection> decodeParsedNativeLiveCookieProjection(const json::Value& reply, int64_t t) {
  return liveProjection(decodeParsedNativeCookieObservedFields(reply), t);
}

}  // namespace halvestra
