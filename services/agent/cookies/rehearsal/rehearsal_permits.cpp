/*
 * Turns rehearsal inputs into sealed, single-use permits and back, for JSON v2 documents and for
 * persistent cookie records. Sealing validates the input, writes it with a header as one JSON
 * envelope and encrypts that through the secret store. Opening reverses this and then validates
 * again at the time of use, so a permit is tied to its family, operation, profile and time window.
 * The persistent family also has a separate wire form for tasks, which shares the record
 * conversion. Cookie text is wiped from intermediate values along the way, on failure paths too.
 */
#include "cookies/rehearsal/rehearsal_permits.h"

#include <chrono>
#include <cmath>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/native_projection.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {

// Format and scope are compared on opening, so a permit of one family does not open as the other.
// Changing one of these strings makes permits sealed before the change unreadable.
constexpr const char* kV2PermitFormat = "halvestra.cookie-rehearsal-permit";
constexpr const char* kV2PermitScope = "internal_cookie_rehearsal_v2";
constexpr const char* kPersistentPermitFormat = "halvestra.persistent-cookie-rehearsal-permit";
constexpr const char* kPersistentPermitScope = "internal_persistent_cookie_rehearsal";
constexpr const char* kZeroKey = "00000000000000000000000000000000";

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

Error persistentInvalid() {
  return api(422, "persistent_cookie_rehearsal_invalid",
             "独立持久扩展 Cookie 排演许可或来源无效；原环境未导入");
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// The length must match exactly, and capital digits are refused, so a digest has a single accepted
// spelling and can be compared as text.
bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts 1 to 64 bytes of valid UTF-8 without control characters. The limit counts bytes, so text
// outside ASCII reaches it with fewer characters.
bool plainField(std::string_view s) {
  if (s.empty() || s.size() > 64 || !json::isValidUtf8(s)) return false;
  // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and fail
  // the test against 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Changes A to Z only and does not depend on the locale; bytes outside ASCII pass through as they
// are.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The object's members are exactly these names in this order.
bool membersExactly(const json::Value& v, std::initializer_list<std::string_view> names) {
  // Comparing the counts first keeps the index below in range. Together with the test by position
  // it also refuses missing, additional, repeated and reordered names.
  if (!v.isObject() || v.members().size() != names.size()) return false;
  size_t i = 0;
  for (std::string_view n : names) {
    if (v.members()[i++].first != n) return false;
  }
  return true;
}

// Refuses infinities and NaN, and leaves out untouched on failure.
bool getDouble(const json::Value& v, std::string_view name, double& out) {
  const json::Value* m = v.find(name);
  if (!m || !m->isNumber()) return false;
  auto n = m->asDouble();
  if (!n || !std::isfinite(*n)) return false;
  out = *n;
  return true;
}

// A view without ownership: the string must stay alive and unchanged while the span is in use.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void wipeBytes(std::vector<uint8_t>& b) {
  // The bytes are overwritten first, since clear alone would leave them in the buffer.
  for (auto& x : b) x = 0;
  b.clear();
}

// Dresses the rehearsal input as a v2 task input, so that canonicalCookieTaskV2Input can apply the
// import's own rules to it. Version, request key and conflict policy are fixed here because the
// rehearsal input does not carry them.
cookieTaskV2Input taskInputOf(const cookieRehearsalV2Input& in) {
  cookieTaskV2Input t;
  t.version = 1;
  t.profileId = in.profileId;
  t.requestKey = kZeroKey;
  t.expectedUpdatedAt = in.expectedUpdatedAt;
  t.expectedBrowserVersion = in.expectedBrowserVersion;
  t.expectedCookieSHA256 = in.expectedCookieSHA256;
  t.confirm = in.confirm;
  t.source = in.source;
  t.conflictPolicy = "reject";
  return t;
}

}  // namespace

Error cookieRehearsalV2Invalid() {
  return api(422, "cookie_json_v2_rehearsal_invalid",
             "独立 Cookie v2 排演输入或凭据无效；原环境未导入");
}

Error persistentRehearsalTaskInvalid() {
  return api(422, "persistent_cookie_rehearsal_task_invalid",
             "独立持久扩展 Cookie 排演任务凭据无效；请保留原数据");
}

// ---- JSON v2 -------------------------------------------------------------------------------

void cookieRehearsalV2Input::wipe() {
  // Only the cookies are wiped and dropped. The profile id, version and digest stay readable,
  // which canonicalCookieRehearsalV2Input relies on.
  for (auto& r : source.cookies) r.record.wipe();
  source.cookies.clear();
}

// Validates the input at time t and returns it with the canonical source, together with its
// written bytes. Sealing and opening both pass through here, so an input has to be acceptable at
// issue and again at use. Whatever the cause, a refusal gives the same invalid error.
Result<cookieRehearsalV2Canonical> canonicalCookieRehearsalV2Input(
    int64_t t, const cookieRehearsalV2Input& input) {
  cookieTaskV2Input task = taskInputOf(input);
  auto canonical = canonicalCookieTaskV2Input(t, task);
  if (!canonical) return fail(cookieRehearsalV2Invalid());
  cookieRehearsalV2Canonical out;
  out.input = input;
  // Clears the cookies copied from the caller's input and keeps the other fields; the canonical
  // source then takes their place.
  out.input.wipe();
  out.input.source = canonical->input.source;
  json::Value v = json::toValue(out.input);
  out.bytes = json::write(v);
  wipeJson(v);
  if (out.bytes.size() > cookieRehearsalV2InputLimit) {
    wipeText(out.bytes);
    out.input.wipe();
    return fail(cookieRehearsalV2Invalid());
  }
  return out;
}

// Writes the document out as text and parses it again, because the parser that yields native
// candidates works on text. Both the JSON value and the text are wiped before the outcome is
// examined.
Result<std::vector<cookieNativeCandidate>> jsonCookieRehearsalV2Candidates(
    int64_t t, const cookieInputV2Document& source) {
  json::Value v = json::toValue(source);
  std::string text = json::write(v);
  wipeJson(v);
  auto parsed = parseCookieNativeV2Source(text, t);
  wipeText(text);
  if (!parsed) return fail(cookieRehearsalV2Invalid());
  return parsed;
}

// ---- Persistent ----------------------------------------------------------------------------

void persistentRehearsalInput::wipe() { wipeNativePersistentCookies(records); }

// The one gate for persistent inputs, used when sealing, when opening and for task wires. t is the
// moment at which the records are judged, so an input accepted at issue can be refused later. The
// digest must be 64 lower-case hex digits, and confirm must be true.
bool persistentRehearsalInputValid(int64_t t, const persistentRehearsalInput& in) {
  return isID(in.profileID) && in.confirm && plainField(in.updatedAt) &&
         lowerHex(in.cookieSHA256, 64) && nativePersistentProjectionValid(in.records, t, true) &&
         parseBrowserVersion(in.browserVersion).has_value();
}

// Builds the JSON form of one record for both permits and task wires. The order of the set calls
// is part of the format: persistentRehearsalRecordFromWire demands these names in this order, so
// the two must change together.
json::Value persistentRehearsalRecordWire(const nativePersistentCookie& c) {
  json::Value base = json::Value::object();
  // Domains are lowered here, so a record sealed with Top.Example comes back as top.example. The
  // writer's records are expected in that form.
  base.set("domain", lowerAscii(c.base.domain));
  base.set("includeSubdomains", c.base.includeSubdomains);
  base.set("path", c.base.path);
  base.set("secure", c.base.secure);
  base.set("httpOnly", c.base.httpOnly);
  base.set("expiresUnix", static_cast<long long>(c.base.expiresUnix));
  base.set("name", c.base.name);
  base.set("value", c.base.value);
  json::Value v = json::Value::object();
  v.set("base", std::move(base));
  v.set("sameSite", c.sameSite);
  v.set("expires", c.expires);
  v.set("priority", c.priority);
  v.set("sourceScheme", c.scheme);
  v.set("sourcePort", static_cast<long long>(c.port));
  v.set("partitioned", c.partitioned);
  v.set("topLevelSite", c.topSite);
  v.set("hasCrossSiteAncestor", c.crossSiteAncestor);
  return v;
}

// Reads one record strictly and returns nothing when a member is absent, out of order or of the
// wrong type. It tests the shape only; whether the values make an acceptable cookie is left to
// persistentRehearsalInputValid.
std::optional<nativePersistentCookie> persistentRehearsalRecordFromWire(const json::Value& v) {
  if (!membersExactly(v, {"base", "sameSite", "expires", "priority", "sourceScheme", "sourcePort",
                          "partitioned", "topLevelSite", "hasCrossSiteAncestor"}))
    return std::nullopt;
  // The dereference relies on the test above, which proved that base exists. If it is not an
  // object, the next membersExactly refuses it.
  const json::Value& b = *v.find("base");
  if (!membersExactly(b, {"domain", "includeSubdomains", "path", "secure", "httpOnly",
                          "expiresUnix", "name", "value"}))
    return std::nullopt;
  nativePersistentCookie c;
  const bool ok =
      json::readMember(b, "domain", c.base.domain) &&
      json::readMember(b, "includeSubdomains", c.base.includeSubdomains) &&
      json::readMember(b, "path", c.base.path) && json::readMember(b, "secure", c.base.secure) &&
      json::readMember(b, "httpOnly", c.base.httpOnly) &&
      json::readMember(b, "expiresUnix", c.base.expiresUnix) &&
      json::readMember(b, "name", c.base.name) && json::readMember(b, "value", c.base.value) &&
      json::readMember(v, "sameSite", c.sameSite) && getDouble(v, "expires", c.expires) &&
      json::readMember(v, "priority", c.priority) &&
      json::readMember(v, "sourceScheme", c.scheme) && json::readMember(v, "sourcePort", c.port) &&
      json::readMember(v, "partitioned", c.partitioned) &&
      json::readMember(v, "topLevelSite", c.topSite) &&
      json::readMember(v, "hasCrossSiteAncestor", c.crossSiteAncestor);
  if (!ok) {
    // Reading stops at the first failing member, so c may already hold the name and value and is
    // wiped before it is given up.
    c.wipe();
    return std::nullopt;
  }
  return c;
}

// The task form uses capitalised names and has no envelope header, unlike the permit.
// persistentRehearsalInputFromTaskWire expects exactly this order.
json::Value persistentRehearsalTaskInputWireFromInput(const persistentRehearsalInput& in) {
  json::Value v = json::Value::object();
  v.set("ProfileID", in.profileID);
  v.set("ExpectedUpdatedAt", in.updatedAt);
  v.set("ExpectedBrowserVersion", in.browserVersion);
  v.set("ExpectedCookieSHA256", in.cookieSHA256);
  v.set("Confirm", in.confirm);
  json::Value records = json::Value::array();
  for (const nativePersistentCookie& c : in.records) records.push(persistentRehearsalRecordWire(c));
  v.set("Records", std::move(records));
  return v;
}

namespace {

// The records of a wire or envelope array, each converted back; none when one does not convert.
std::optional<std::vector<nativePersistentCookie>> recordsFromWires(const json::Value* list) {
  if (!list || !list->isArray()) return std::nullopt;
  std::vector<nativePersistentCookie> out;
  // With the full size reserved, push_back never reallocates, so no earlier buffer with cookie
  // text is left beyond the reach of the wipe. An empty array gives an empty vector, not a
  // failure.
  out.reserve(list->items().size());
  for (const json::Value& w : list->items()) {
    auto c = persistentRehearsalRecordFromWire(w);
    if (!c) {
      // One bad record voids the whole list, so the records converted before it are wiped.
      wipeNativePersistentCookies(out);
      return std::nullopt;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

// Converts the shape and nothing more. Callers must still run persistentRehearsalInputValid, as
// canonicalPersistentRehearsalTaskWire does.
std::optional<persistentRehearsalInput> persistentRehearsalInputFromTaskWire(
    const json::Value& wire) {
  if (!membersExactly(wire, {"ProfileID", "ExpectedUpdatedAt", "ExpectedBrowserVersion",
                             "ExpectedCookieSHA256", "Confirm", "Records"}))
    return std::nullopt;
  persistentRehearsalInput in;
  if (!json::readMember(wire, "ProfileID", in.profileID) ||
      !json::readMember(wire, "ExpectedUpdatedAt", in.updatedAt) ||
      !json::readMember(wire, "ExpectedBrowserVersion", in.browserVersion) ||
      !json::readMember(wire, "ExpectedCookieSHA256", in.cookieSHA256) ||
      !json::readMember(wire, "Confirm", in.confirm))
    return std::nullopt;
  auto records = recordsFromWires(wire.find("Records"));
  if (!records) return std::nullopt;
  in.records = std::move(*records);
  return in;
}

// Reads the wire into an input, validates it at time t and writes it anew, so that the result
// depends on the accepted values and not on how the caller spelled them; domains, for instance,
// come out in lower case. On success the caller owns both wire and bytes, which hold cookie values
// and need wiping after use.
Result<persistentRehearsalCanonical> canonicalPersistentRehearsalTaskWire(int64_t t,
                                                                          const json::Value& wire) {
  auto in = persistentRehearsalInputFromTaskWire(wire);
  if (!in) return fail(persistentRehearsalTaskInvalid());
  if (t < 0 || !persistentRehearsalInputValid(t, *in)) {
    in->wipe();
    return fail(persistentRehearsalTaskInvalid());
  }
  persistentRehearsalCanonical out;
  out.wire = persistentRehearsalTaskInputWireFromInput(*in);
  in->wipe();
  out.bytes = json::write(out.wire);
  // A size equal to the limit is accepted. Beyond it, both forms are wiped before the refusal.
  if (out.bytes.size() > persistentRehearsalInputLimit) {
    wipeText(out.bytes);
    wipeJson(out.wire);
    return fail(persistentRehearsalTaskInvalid());
  }
  return out;
}

// ---- Permits -------------------------------------------------------------------------------

rehearsalPermit::~rehearsalPermit() { wipeBytes(cipher_); }

// Hands out the sealed bytes once. The mutex makes the test and the marking one step, so of two
// concurrent callers one gets the bytes and the other the invalid error of the permit's family.
// The bytes are copied out and the permit's own copy is then zeroed.
Result<rehearsalPermitTaken> rehearsalPermit::take() {
  std::lock_guard lock(mu_);
  if (consumed_ || cipher_.empty())
    return fail(persistent_ ? persistentInvalid() : cookieRehearsalV2Invalid());
  consumed_ = true;
  rehearsalPermitTaken out{operationID_, profileID_, cipher_};
  wipeBytes(cipher_);
  return out;
}

namespace {

// Encrypts the text and wipes it in the caller's string on every path, success included, so
// callers must not read it afterwards. Separate limits apply to the plain and the sealed size,
// because sealing can change the length.
Result<std::vector<uint8_t>> sealText(std::string& text, size_t plainLimit, size_t sealedLimit,
                                      const Error& invalid) {
  if (text.size() > plainLimit) {
    wipeText(text);
    return fail(invalid);
  }
  auto sealed = secretstore::Protect(bytesOf(text));
  wipeText(text);
  if (!sealed) return fail(invalid);
  if (sealed->size() > sealedLimit) {
    wipeBytes(*sealed);
    return fail(invalid);
  }
  return std::move(*sealed);
}

// The sealed bytes opened and checked as one canonical envelope of exactly these members.
Result<json::Value> openEnvelope(std::span<const uint8_t> sealed, const std::string& operationId,
                                 const std::string& profileId, int64_t r, size_t plainLimit,
                                 size_t sealedLimit,
                                 std::initializer_list<std::string_view> members,
                                 const Error& invalid) {
  // Ids, time and size are tested before Unprotect, so malformed arguments are refused without
  // decrypting anything.
  if (!isID(operationId) || !isID(profileId) || r < 0 || sealed.empty() ||
      sealed.size() > sealedLimit)
    return fail(invalid);
  auto opened = secretstore::Unprotect(sealed);
  if (!opened) return fail(invalid);
  if (!cookieTaskV2JSONValid(opened->view(), plainLimit, members)) return fail(invalid);
  auto parsed = json::parse(opened->view());
  if (!parsed) return fail(invalid);
  // Writing the parsed value again must reproduce the opened text byte for byte. Of several
  // spellings of the same value, at most one can pass.
  std::string again = json::write(*parsed);
  const bool same = again == opened->view();
  wipeText(again);
  if (!same || !membersExactly(*parsed, members)) {
    wipeJson(*parsed);
    return fail(invalid);
  }
  return std::move(*parsed);
}

// Format, version, scope, operation id and the time window of an opened envelope.
bool envelopeHeaderValid(const json::Value& e, std::string_view format, std::string_view scope,
                         const std::string& operationId, int64_t r) {
  // Each header member must be present and of the right type before it is compared, so an absent
  // one is a refusal and not a zero.
  std::string f, s, op;
  int64_t version = 0, issued = 0, expires = 0;
  if (!json::readMember(e, "format", f) || !json::readMember(e, "version", version) ||
      !json::readMember(e, "scope", s) || !json::readMember(e, "operationId", op) ||
      !json::readMember(e, "issuedUnix", issued) || !json::readMember(e, "expiresUnix", expires))
    return false;
  if (f != format || version != 1 || s != scope || op != operationId) return false;
  // The window includes its start and excludes its end. With issued at 1000, a reading at 999
  // fails and one at 1000 passes, while one at 1000 plus rehearsalPermitSeconds fails. The length
  // must be exact, so an envelope cannot carry a longer life.
  return issued > 0 && issued <= r && expires - issued == rehearsalPermitSeconds && r < expires;
}

// Writes the members common to both families. They come first in the member lists that the open
// functions demand, so the family's own members have to be appended after this call.
json::Value envelopeHeader(std::string_view format, std::string_view scope,
                           const std::string& operationId, int64_t issued) {
  json::Value e = json::Value::object();
  e.set("format", std::string(format));
  e.set("version", 1);
  e.set("scope", std::string(scope));
  e.set("operationId", operationId);
  e.set("issuedUnix", static_cast<long long>(issued));
  e.set("expiresUnix", static_cast<long long>(issued + rehearsalPermitSeconds));
  return e;
}

}  // namespace

// Seals the canonical form, not the input as given, under a new operation id. The issue time
// serves both as the moment of validation and as the start of the permit's window.
Result<std::unique_ptr<rehearsalPermit>> sealCookieRehearsalV2InputAt(
    const cookieRehearsalV2Input& input, int64_t issued) {
  auto canonical = canonicalCookieRehearsalV2Input(issued, input);
  if (!canonical) return fail(canonical.error());
  const std::string operationId = newID();
  json::Value e = envelopeHeader(kV2PermitFormat, kV2PermitScope, operationId, issued);
  e.set("input", json::toValue(canonical->input));
  std::string text = json::write(e);
  wipeJson(e);
  wipeText(canonical->bytes);
  // The profile id is copied out because the permit carries it in the clear beside the sealed
  // bytes, where take returns it for the later opening.
  const std::string profileId = canonical->input.profileId;
  canonical->input.wipe();
  auto sealed = sealText(text, cookieRehearsalV2PermitPlainLimit,
                         cookieRehearsalV2PermitSealedLimit, cookieRehearsalV2Invalid());
  if (!sealed) return fail(sealed.error());
  return std::make_unique<rehearsalPermit>(operationId, profileId, std::move(*sealed), false);
}

Result<std::unique_ptr<rehearsalPermit>> sealCookieRehearsalV2Input(
    const cookieRehearsalV2Input& input) {
  return sealCookieRehearsalV2InputAt(input, unixNow());
}

// Opens a v2 permit for one operation and profile at time r. After the envelope and header are
// accepted, the input goes through canonicalCookieRehearsalV2Input again with r in place of the
// issue time, and that canonical form is what the caller receives and must wipe.
Result<cookieRehearsalV2Input> openCookieRehearsalV2Permit(std::span<const uint8_t> sealed,
                                                           const std::string& operationId,
                                                           const std::string& profileId,
                                                           int64_t r) {
  auto e = openEnvelope(
      sealed, operationId, profileId, r, cookieRehearsalV2PermitPlainLimit,
      cookieRehearsalV2PermitSealedLimit,
      {"format", "version", "scope", "operationId", "issuedUnix", "expiresUnix", "input"},
      cookieRehearsalV2Invalid());
  if (!e) return fail(e.error());
  const json::Value* in = e->find("input");
  cookieRehearsalV2Input input;
  // The tests stop at the first failure, so the source is decoded only once the header is valid
  // and the member names match. The sealed profile id must equal the one the caller names.
  const bool ok = envelopeHeaderValid(*e, kV2PermitFormat, kV2PermitScope, operationId, r) && in &&
                  membersExactly(*in, {"profileId", "expectedUpdatedAt", "expectedBrowserVersion",
                                       "expectedCookieSHA256", "confirm", "source"}) &&
                  json::decodeInto(*in, input).has_value() && input.profileId == profileId;
  wipeJson(*e);
  if (!ok) {
    // Decoding may have filled part of the input before a later test failed, so it is wiped here
    // too.
    input.wipe();
    return fail(cookieRehearsalV2Invalid());
  }
  auto canonical = canonicalCookieRehearsalV2Input(r, input);
  input.wipe();
  if (!canonical) return fail(canonical.error());
  wipeText(canonical->bytes);
  return std::move(canonical->input);
}

// Validates at the issue time, then writes the members in the order that
// openPersistentRehearsalPermit lists. The caller's input is only read, so wiping its records
// remains the caller's task.
Result<std::unique_ptr<rehearsalPermit>> sealPersistentRehearsalInputAt(
    const persistentRehearsalInput& input, int64_t issued) {
  if (!persistentRehearsalInputValid(issued, input)) return fail(persistentInvalid());
  const std::string operationId = newID();
  json::Value e =
      envelopeHeader(kPersistentPermitFormat, kPersistentPermitScope, operationId, issued);
  e.set("profileId", input.profileID);
  e.set("expectedUpdatedAt", input.updatedAt);
  e.set("expectedBrowserVersion", input.browserVersion);
  e.set("expectedCookieSHA256", input.cookieSHA256);
  e.set("confirm", input.confirm);
  json::Value records = json::Value::array();
  for (const nativePersistentCookie& c : input.records)
    records.push(persistentRehearsalRecordWire(c));
  e.set("records", std::move(records));
  std::string text = json::write(e);
  wipeJson(e);
  // The plain limit is the one the opening side applies, so an envelope accepted here is not
  // refused there for its plain size.
  auto sealed = sealText(text, persistentRehearsalInputLimit, persistentRehearsalPermitSealedLimit,
                         persistentInvalid());
  if (!sealed) return fail(sealed.error());
  return std::make_unique<rehearsalPermit>(operationId, input.profileID, std::move(*sealed), true);
}

Result<std::unique_ptr<rehearsalPermit>> sealPersistentRehearsalInput(
    const persistentRehearsalInput& input) {
  return sealPersistentRehearsalInputAt(input, unixNow());
}

// Opens a persistent permit for one operation and profile at time r. The rehearsal core calls it
// at the start and again in each check, with the current time as r. Records come back with
// lower-case domains, because they were lowered when sealed.
Result<persistentRehearsalInput> openPersistentRehearsalPermit(std::span<const uint8_t> sealed,
                                                               const std::string& operationId,
                                                               const std::string& profileId,
                                                               int64_t r) {
  auto e = openEnvelope(
      sealed, operationId, profileId, r, persistentRehearsalInputLimit,
      persistentRehearsalPermitSealedLimit,
      {"format", "version", "scope", "operationId", "issuedUnix", "expiresUnix", "profileId",
       "expectedUpdatedAt", "expectedBrowserVersion", "expectedCookieSHA256", "confirm", "records"},
      persistentInvalid());
  if (!e) return fail(e.error());
  persistentRehearsalInput in;
  bool ok =
      envelopeHeaderValid(*e, kPersistentPermitFormat, kPersistentPermitScope, operationId, r) &&
      json::readMember(*e, "profileId", in.profileID) && in.profileID == profileId &&
      json::readMember(*e, "expectedUpdatedAt", in.updatedAt) &&
      json::readMember(*e, "expectedBrowserVersion", in.browserVersion) &&
      json::readMember(*e, "expectedCookieSHA256", in.cookieSHA256) &&
      json::readMember(*e, "confirm", in.confirm);
  // Records are converted only after the header and the plain members have passed, so a mismatched
  // permit does not spread its cookie values into further copies.
  if (ok) {
    auto records = recordsFromWires(e->find("records"));
    ok = records.has_value();
    if (ok) in.records = std::move(*records);
  }
  wipeJson(*e);
  // The input is judged again at r, not at the issue time. On refusal the records already moved
  // into in are wiped.
  if (!ok || !persistentRehearsalInputValid(r, in)) {
    in.wipe();
    return fail(persistentInvalid());
  }
  return in;
}

}  // namespace halvestra
