/*
 * Turns persistent cookie JSON into checked records, and answers every failure with the same 422
 * error. A document passes a screen of its raw bytes, a parse, exact member checks and a check of
 * each record, then one of the whole list; after that it is written out again in canonical form.
 * The request parser checks its own members first, then writes its source member back to text and
 * sends it through the same decoder, so both entry points share one set of document rules. Parsed
 * trees and partial results are wiped on the way out, on success as on refusal.
 */
#include "cookies/rehearsal/persistent_cookie_document.h"

#include <cmath>
#include <set>
#include <span>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/native_projection.h"
#include "core/ids.h"
#include "core/strict_json.h"

namespace halvestra {

namespace {

constexpr std::string_view kDocumentMembers[] = {"format",         "version",     "scope",
                                                 "sourceFormat",   "partitioned", "cookieCount",
                                                 "duplicateCount", "cookies"};
// A record field is held in three places: this list, recordOf and canonicalRecord. A name added
// only here would be demanded of the input, yet neither read nor written to the canonical text.
constexpr std::string_view kRecordMembers[] = {
    "domain", "includeSubdomains", "path",     "secure",       "httpOnly",   "expires",     "name",
    "value",  "sameSite",          "priority", "sourceScheme", "sourcePort", "partitionKey"};
constexpr std::string_view kPartitionMembers[] = {"partitioned", "topLevelSite",
                                                  "hasCrossSiteAncestor"};
constexpr std::string_view kRequestMembers[] = {"profileId",
                                                "requestKey",
                                                "expectedUpdatedAt",
                                                "expectedBrowserVersion",
                                                "expectedCookieSHA256",
                                                "confirm",
                                                "source"};

// Exactly these member names (letter case counts), each once, none null.
bool exactMembers(const json::Value& v, std::span<const std::string_view> names) {
  // With the counts equal, a repeated name has to displace another. For the names a, b, c and the
  // members a, b, b, the second b finds nothing left to erase and the object is refused.
  if (!v.isObject() || v.members().size() != names.size()) return false;
  std::set<std::string_view> want(names.begin(), names.end());
  for (const auto& [k, m] : v.members()) {
    if (m.isNull() || want.erase(k) != 1) return false;
  }
  return want.empty();
}

bool number(const json::Value& v, std::string_view n, double& out) {
  const json::Value* m = v.find(n);
  if (!m || !m->isNumber()) return false;
  auto d = m->asDouble();
  if (!d) return false;
  out = *d;
  return true;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool plainField(std::string_view s) {
  if (s.empty() || s.size() > 64 || !json::isValidUtf8(s)) return false;
  // The bytes are read as unsigned: with a signed char, the bytes of a non-ASCII character would
  // be negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
void lowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Writes the thirteen members that recordOf demands, with partitionKey present for an
// unpartitioned cookie too. The expiry goes out as the original double, not as the rounded second,
// so its fraction is kept.
json::Value canonicalRecord(const nativePersistentCookie& c) {
  json::Value partition = json::Value::object();
  partition.set("partitioned", c.partitioned);
  partition.set("topLevelSite", c.topSite);
  partition.set("hasCrossSiteAncestor", c.crossSiteAncestor);
  json::Value r = json::Value::object();
  r.set("domain", c.base.domain);
  r.set("includeSubdomains", c.base.includeSubdomains);
  r.set("path", c.base.path);
  r.set("secure", c.base.secure);
  r.set("httpOnly", c.base.httpOnly);
  r.set("expires", c.expires);
  r.set("name", c.base.name);
  r.set("value", c.base.value);
  r.set("sameSite", c.sameSite);
  r.set("priority", c.priority);
  r.set("sourceScheme", c.scheme);
  r.set("sourcePort", static_cast<long long>(c.port));
  r.set("partitionKey", std::move(partition));
  return r;
}

// Reads one record, giving nothing unless every member is present, of the right type and valid at
// time t. A record that fails after reading has begun is wiped first, since its name and value may
// already be filled in.
std::optional<nativePersistentCookie> recordOf(const json::Value& r, int64_t t) {
  if (!exactMembers(r, kRecordMembers)) return std::nullopt;
  // exactMembers has just proved the member present, so find cannot return null here.
  const json::Value& p = *r.find("partitionKey");
  if (!exactMembers(p, kPartitionMembers)) return std::nullopt;
  nativePersistentCookie c;
  const bool ok =
      json::readMember(r, "domain", c.base.domain) &&
      json::readMember(r, "includeSubdomains", c.base.includeSubdomains) &&
      json::readMember(r, "path", c.base.path) && json::readMember(r, "secure", c.base.secure) &&
      json::readMember(r, "httpOnly", c.base.httpOnly) && number(r, "expires", c.expires) &&
      json::readMember(r, "name", c.base.name) && json::readMember(r, "value", c.base.value) &&
      json::readMember(r, "sameSite", c.sameSite) && json::readMember(r, "priority", c.priority) &&
      json::readMember(r, "sourceScheme", c.scheme) && json::readMember(r, "sourcePort", c.port) &&
      json::readMember(p, "partitioned", c.partitioned) &&
      json::readMember(p, "topLevelSite", c.topSite) &&
      json::readMember(p, "hasCrossSiteAncestor", c.crossSiteAncestor);
  // These bounds must come before the cast below, because converting a NaN or an out-of-range
  // double to int64_t is undefined. The comparison uses the unrounded expiry: 1.5 passes at t = 0
  // and fails at t = 2.
  if (!ok || !std::isfinite(c.expires) || !(c.expires > static_cast<double>(t)) ||
      c.expires > static_cast<double>(cookieLastExpiry)) {
    c.wipe();
    return std::nullopt;
  }
  // The whole second is the floor, so 1.5 becomes 1; nativePersistentCookieValid needs it set
  // before it runs.
  c.base.expiresUnix = static_cast<int64_t>(std::floor(c.expires));
  if (!nativePersistentCookieValid(t, c)) {
    c.wipe();
    return std::nullopt;
  }
  // Lower-casing here, ahead of the check over the whole list, makes A.example and a.example the
  // same domain when identities are compared.
  lowerInPlace(c.base.domain);
  return c;
}

}  // namespace

Error persistentCookieJSONInvalid() {
  return Error::fromApi(apiError{
      422, "persistent_cookie_json_invalid",
      "独立持久 Cookie JSON 来源或只排演确认无效；不支持会话、未知属性或身份冲突，原环境未导入"});
}

void persistentCookieJSONDecoded::wipe() {
  wipeNativePersistentCookies(records);
  wipeText(canonical);
}

Result<persistentCookieJSONDecoded> decodePersistentCookieJSON(std::string_view bytes, int64_t t) {
  if (t < 0 || !cookieTaskV2JSONValid(bytes, persistentCookieRequestLimit, kDocumentMembers))
    return fail(persistentCookieJSONInvalid());
  auto doc = json::parse(bytes);
  if (!doc) return fail(persistentCookieJSONInvalid());
  persistentCookieJSONDecoded out;
  // For each failure between the parse and the canonical text; it overwrites the parsed tree as
  // well as the records gathered so far.
  auto refuse = [&]() -> Result<persistentCookieJSONDecoded> {
    wipeJson(*doc);
    out.wipe();
    return fail(persistentCookieJSONInvalid());
  };
  std::string format, scope, sourceFormat;
  int64_t version = 0, cookieCount = 0, duplicateCount = 0;
  bool partitioned = false;
  const json::Value* cookies = doc->find("cookies");
  if (!exactMembers(*doc, kDocumentMembers) || !json::readMember(*doc, "format", format) ||
      !json::readMember(*doc, "version", version) || !json::readMember(*doc, "scope", scope) ||
      !json::readMember(*doc, "sourceFormat", sourceFormat) ||
      !json::readMember(*doc, "partitioned", partitioned) ||
      !json::readMember(*doc, "cookieCount", cookieCount) ||
      !json::readMember(*doc, "duplicateCount", duplicateCount) || !cookies || !cookies->isArray())
    return refuse();
  const size_t n = cookies->items().size();
  // cookieCount has to agree with the array itself: a document that says 2 and holds one record is
  // refused. An empty list is refused as well.
  if (format != "halvestra.persistent-cookies" || version != 1 || scope != "selected-json-file" ||
      sourceFormat != "halvestra-persistent-json" || n < 1 || n > cookieDocumentRecordLimit ||
      cookieCount != static_cast<int64_t>(n) || duplicateCount != 0)
    return refuse();
  bool anyPartitioned = false;
  // Reserving the full size keeps push_back from reallocating, which would release the earlier
  // storage without a wipe.
  out.records.reserve(n);
  for (const json::Value& r : cookies->items()) {
    auto c = recordOf(r, t);
    if (!c) return refuse();
    anyPartitioned = anyPartitioned || c->partitioned;
    out.records.push_back(std::move(*c));
  }
  // The document's flag must be true exactly when at least one record is partitioned, so one
  // partitioned cookie beside an ordinary one needs true.
  if (partitioned != anyPartitioned || !nativePersistentProjectionValid(out.records, t, true))
    return refuse();
  // Built from the checked values rather than from the input text, so the source's spacing, member
  // order and domain case do not carry over.
  json::Value canonical = json::Value::object();
  canonical.set("format", format);
  canonical.set("version", 1);
  canonical.set("scope", scope);
  canonical.set("sourceFormat", sourceFormat);
  canonical.set("partitioned", partitioned);
  canonical.set("cookieCount", static_cast<long long>(n));
  canonical.set("duplicateCount", 0);
  json::Value list = json::Value::array();
  for (const nativePersistentCookie& c : out.records) list.push(canonicalRecord(c));
  canonical.set("cookies", std::move(list));
  out.canonical = json::write(canonical);
  wipeJson(canonical);
  wipeJson(*doc);
  // The canonical text has a limit of its own, apart from the one put on the incoming bytes. Both
  // trees are already wiped, which leaves only out to empty.
  if (out.canonical.size() > cookieInputLimit) {
    out.wipe();
    return fail(persistentCookieJSONInvalid());
  }
  return out;
}

void persistentCookieRehearsalRequest::clear() {
  // The texts are overwritten before the assignment below, which may release their buffers with
  // the contents still in them.
  input.wipe();
  wipeText(input.updatedAt);
  input = persistentRehearsalInput{};
  scope.clear();
  key.clear();
}

Result<persistentCookieRehearsalRequest> parsePersistentCookieRehearsalRequest(
    std::string_view body, int64_t t) {
  if (t < 0 || !cookieTaskV2JSONValid(body, persistentCookieRequestLimit, kRequestMembers))
    return fail(persistentCookieJSONInvalid());
  auto req = json::parse(body);
  if (!req) return fail(persistentCookieJSONInvalid());
  persistentCookieRehearsalRequest out;
  std::string sourceText;
  persistentCookieJSONDecoded decoded;
  auto refuse = [&]() -> Result<persistentCookieRehearsalRequest> {
    wipeJson(*req);
    wipeText(sourceText);
    decoded.wipe();
    out.clear();
    return fail(persistentCookieJSONInvalid());
  };
  // An alias of out.input: fields read through it land in the result, and out.clear() in refuse
  // empties them.
  persistentRehearsalInput& in = out.input;
  const json::Value* source = req->find("source");
  if (!exactMembers(*req, kRequestMembers) || !json::readMember(*req, "profileId", in.profileID) ||
      !json::readMember(*req, "requestKey", out.key) ||
      !json::readMember(*req, "expectedUpdatedAt", in.updatedAt) ||
      !json::readMember(*req, "expectedBrowserVersion", in.browserVersion) ||
      !json::readMember(*req, "expectedCookieSHA256", in.cookieSHA256) ||
      !json::readMember(*req, "confirm", in.confirm) || !source || !source->isObject())
    return refuse();
  if (!isID(in.profileID) || !isID(out.key) || !in.confirm || !plainField(in.updatedAt) ||
      !lowerHex64(in.cookieSHA256) || !parseBrowserVersion(in.browserVersion))
    return refuse();
  // The decoder takes text, so the parsed source is written back; the result must pass the
  // decoder's own size limit too.
  sourceText = json::write(*source);
  auto d = decodePersistentCookieJSON(sourceText, t);
  if (!d) return refuse();
  decoded = std::move(*d);
  {
    // The request with the canonical document in place of the source, in member order.
    std::string encoded = "{\"profileId\":" + json::quote(in.profileID) +
                          ",\"requestKey\":" + json::quote(out.key) +
                          ",\"expectedUpdatedAt\":" + json::quote(in.updatedAt) +
                          ",\"expectedBrowserVersion\":" + json::quote(in.browserVersion) +
                          ",\"expectedCookieSHA256\":" + json::quote(in.cookieSHA256) +
                          ",\"confirm\":true,\"source\":";
    // The total is worked out without joining the texts; the 1 is the closing brace. A prefix of
    // 300 bytes and a document of 1,000 give 1,301.
    const size_t size = encoded.size() + decoded.canonical.size() + 1;
    wipeText(encoded);
    if (size > cookieInputLimit) return refuse();
  }
  out.scope = "local_api_persistent_cookie_rehearsal";
  // The records change owner here; the wipe that follows clears the canonical text, which was
  // needed only for the size.
  in.records = std::move(decoded.records);
  decoded.wipe();
  wipeText(sourceText);
  wipeJson(*req);
  // A last check of the assembled input as a whole. The other buffers are already wiped, so
  // clearing out is enough.
  if (!persistentRehearsalInputValid(t, in)) {
    out.clear();
    return fail(persistentCookieJSONInvalid());
  }
  return out;
}

}  // namespace halvestra
