#include "cookies/documents/native_projection.h"

#include <unordered_set>

#include "cookies/documents/cookie_observation.h"
#include "cookies/documents/cookie_records.h"

namespace halvestra {

namespace {

std::unexpected<Error> projectionFault() { return fail(std::string(nativePersistentProjectionFault)); }

}  // namespace

void wipeNativePersistentCookies(std::vector<nativePersistentCookie>& records) {
  for (nativePersistentCookie& r : records) {
    r.wipe();
    r = nativePersistentCookie{};
    r.sameSite.clear();
  }
  records.clear();
}

void nativePersistentCookieProjection::clear() { wipeNativePersistentCookies(records); }

bool nativePersistentProjectionValid(const std::vector<nativePersistentCookie>& records, int64_t t,
                                     bool recordRequired) {
  if (records.size() > cookieDocumentRecordLimit || (recordRequired && records.empty())) return false;
  std::unordered_set<nativePersistentCookie::identity, nativeCookieIdentityHash> seen;
  seen.reserve(records.size());
  for (const nativePersistentCookie& r : records) {
    if (!nativePersistentCookieValid(t, r)) return false;
    if (!seen.insert(r.key()).second) return false;
  }
  json::Value list = json::Value::array();
  for (const nativePersistentCookie& r : records) {
    auto m = r.canonical();
    list.push(json::toValue(m));
    for (auto& [k, v] : m) wipeJson(v);
  }
  std::string encoded = json::write(list);
  wipeJson(list);
  const size_t size = encoded.size();
  wipeText(encoded);
  return size <= cookieInputLimit;
}

Result<void> nativePersistentProjectionPreflight(const std::vector<nativePersistentCookie>& wanted,
                                                 const std::vector<nativePersistentCookie>& existing, int64_t t) {
  if (!nativePersistentProjectionValid(wanted, t, true) || !nativePersistentProjectionValid(existing, t, false))
    return projectionFault();
  std::unordered_set<nativePersistentCookie::identity, nativeCookieIdentityHash> present;
  present.reserve(existing.size());
  for (const nativePersistentCookie& r : existing) present.insert(r.key());
  for (const nativePersistentCookie& r : wanted) {
    if (present.contains(r.key())) return projectionFault();
  }
  return {};
}

Result<std::vector<nativePersistentCookie>> decodeNativePersistentCookieProjection(const json::Value& result, int64_t t) {
  auto observed = decodeParsedNativeCookieObservedFields(result);
  if (!observed) return projectionFault();
  std::vector<nativePersistentCookie> records;
  records.reserve(observed->size());
  bool ok = true;
  for (const nativeCookieObservedFields& f : *observed) {
    if (*f.session || !(*f.expires > static_cast<double>(t)) || *f.expires > static_cast<double>(cookieLastExpiry)) {
      ok = false;
      break;
    }
    records.push_back(nativeCookieObservedAttributes(f));
  }
  for (nativeCookieObservedFields& f : *observed) f.wipe();
  if (!ok || !nativePersistentProjectionValid(records, t, false)) {
    wipeNativePersistentCookies(records);
    return projectionFault();
  }
  return records;
}

Result<std::vector<nativePersistentCookie>> readNativePersistentCookieProjection(const Context& ctx,
                                                                                 cookieStageBrowser& browser, int64_t t) {
  if (auto e = ctx.err()) return fail(*e);
  json::Value params = json::Value::object();
  json::Value raw;
  auto called = browser.call(ctx, "Storage.getCookies", &params, &raw);
  if (!called) {
    wipeJson(raw);
    return projectionFault();
  }
  if (auto e = ctx.err()) {
    wipeJson(raw);
    return fail(*e);
  }
  auto records = decodeNativePersistentCookieProjection(raw, t);
  wipeJson(raw);
  if (!records) return records;
  if (auto e = ctx.err()) {
    wipeNativePersistentCookies(*records);
    return fail(*e);
  }
  return records;
}

}  // namespace halvestra
