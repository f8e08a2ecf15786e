#include "cookiebatch/candidates/batch_candidate_plan.h"

#include <unordered_map>
#include <unordered_set>

#include "cookies/documents/cookie_records.h"

namespace halvestra {

namespace {

using identity = nativePersistentCookie::identity;

void wipeCanonical(std::map<std::string, json::Value>& m) {
  for (auto& [k, v] : m) wipeJson(v);
  m.clear();
}

// The attributes of two records equal, the expiry compared by the caller's rule.
template <class ExpiryRule>
bool sameAttributes(const nativePersistentCookie& a, const nativePersistentCookie& b, ExpiryRule&& expiry) {
  auto ma = a.canonical();
  auto mb = b.canonical();
  ma.erase("expires");
  mb.erase("expires");
  const bool same = ma == mb && a.base.includeSubdomains == b.base.includeSubdomains && expiry(a, b);
  wipeCanonical(ma);
  wipeCanonical(mb);
  return same;
}

// Each record of want found once in got by identity, nothing else in got, attributes equal.
template <class ExpiryRule>
bool sameRecords(const std::vector<nativePersistentCookie>& got, const std::vector<nativePersistentCookie>& want,
                 ExpiryRule&& expiry) {
  if (got.size() != want.size()) return false;
  std::unordered_map<identity, const nativePersistentCookie*, nativeCookieIdentityHash> index;
  index.reserve(got.size());
  for (const nativePersistentCookie& c : got) {
    if (!index.emplace(c.key(), &c).second) return false;
  }
  std::unordered_set<identity, nativeCookieIdentityHash> seen;
  for (const nativePersistentCookie& w : want) {
    auto key = w.key();
    auto it = index.find(key);
    if (it == index.end() || !seen.insert(key).second) return false;
    if (!sameAttributes(*it->second, w, expiry)) return false;
  }
  return true;
}

bool persistentOnly(const std::vector<nativeLiveCookie>& reading, std::vector<nativePersistentCookie>& out) {
  out.reserve(reading.size());
  for (const nativeLiveCookie& c : reading) {
    if (c.session) return false;
    out.push_back(c.attributes);
  }
  return true;
}

void wipeAll(std::vector<nativePersistentCookie>& records) {
  for (auto& r : records) r.wipe();
  records.clear();
}

}  // namespace

void batchCandidatePlan::wipe() {
  wipeAll(records);
  removed = 0;
}

bool batchCandidateProjectionValid(const std::vector<nativePersistentCookie>& records, int64_t t) {
  if (records.empty() || records.size() > cookieDocumentRecordLimit) return false;
  std::unordered_set<identity, nativeCookieIdentityHash> seen;
  seen.reserve(records.size());
  for (const nativePersistentCookie& r : records) {
    if (!nativePersistentCookieValid(t, r) || !seen.insert(r.key()).second) return false;
  }
  json::Value list = json::Value::array();
  for (const nativePersistentCookie& r : records) {
    auto m = r.canonical();
    list.push(json::toValue(m));
    wipeCanonical(m);
  }
  std::string encoded = json::write(list);
  wipeJson(list);
  const size_t size = encoded.size();
  wipeText(encoded);
  return size <= cookieInputLimit;
}

Result<batchCandidatePlan> planBatchCandidateReplacement(const Context& ctx, const std::vector<cookieInputRecord>& source,
                                                         const std::vector<nativeLiveCookie>& live, int64_t now,
                                                         const batchCandidateRequestWire& request) {
  const Error refused = batchCandidateContractError();
  if (ctx.done() || !batchCandidateRequestValid(request)) return fail(refused);
  if (!validateCookieInputRecords(source, now) || !nativeLiveProjectionValid(live, now)) return fail(refused);
  std::unordered_map<cookieConflictKey, const nativeLiveCookie*, cookieConflictKeyHash> index;
  index.reserve(live.size());
  for (const nativeLiveCookie& c : live) {
    if (ctx.done() || c.session || c.attributes.partitioned) return fail(refused);
    index.emplace(cookieRecordKey(c.attributes.base), &c);
  }
  batchCandidatePlan plan;
  plan.records.reserve(source.size());
  for (const cookieInputRecord& s : source) {
    if (ctx.done()) return fail(refused);
    auto it = index.find(cookieRecordKey(s));
    if (it == index.end()) return fail(refused);
    nativePersistentCookie planned = it->second->attributes;
    planned.base.wipe();
    planned.base = s;
    if (!planned.base.domain.empty() && planned.base.domain.front() == '.') planned.base.domain.erase(0, 1);
    planned.expires = static_cast<double>(s.expiresUnix);
    if (!nativePersistentCookieValid(now, planned)) {
      planned.wipe();
      return fail(refused);
    }
    plan.records.push_back(std::move(planned));
  }
  if (!batchCandidateProjectionValid(plan.records, now) || ctx.done()) return fail(refused);
  plan.removed = static_cast<int64_t>(live.size()) - static_cast<int64_t>(plan.records.size());
  return plan;
}

bool batchCandidateObservedEqual(const std::vector<nativeLiveCookie>& a, const std::vector<nativeLiveCookie>& b) {
  std::vector<nativePersistentCookie> pa, pb;
  const bool equal = persistentOnly(a, pa) && persistentOnly(b, pb) &&
                     sameRecords(pa, pb, [](const nativePersistentCookie& x, const nativePersistentCookie& y) {
                       return x.expires == y.expires && x.base.expiresUnix == y.base.expiresUnix;
                     });
  wipeAll(pa);
  wipeAll(pb);
  return equal;
}

bool batchCandidateReadingHoldsPlan(const std::vector<nativeLiveCookie>& reading, const batchCandidatePlan& plan,
                                    const cookieNativeWriteWindow& window) {
  std::vector<nativePersistentCookie> got;
  const bool holds = persistentOnly(reading, got) &&
                     sameRecords(got, plan.records, [&](const nativePersistentCookie& read, const nativePersistentCookie& want) {
                       return cookieNativeExpiryMatches(read.expires, want.base.expiresUnix, window);
                     });
  wipeAll(got);
  return holds;
}

}  // namespace halvestra
