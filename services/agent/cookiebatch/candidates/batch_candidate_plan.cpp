/*
 * Matches each record of a cookie file to the live cookie with the same key, builds the list a
 * replacement must leave behind, and judges later readings against it. Planning looks records up
 * in an index of the live cookies, and each failed check ends it with the same contract error.
 * Both comparisons first reduce a reading to its persistent cookies, fail on a session cookie, and
 * leave the equality test to persistentRehearsalEqual. The reduced copies hold cookie values, so
 * they are wiped before the comparison returns.
 */
#include "cookiebatch/candidates/batch_candidate_plan.h"

#include <unordered_map>
#include <unordered_set>

#include "cookies/documents/cookie_records.h"
#include "cookies/documents/native_projection.h"
#include "cookies/rehearsal/persistent_rehearsal_batches.h"

namespace halvestra {

namespace {

using identity = nativePersistentCookie::identity;

// On false, out still holds the cookies copied before the session one, so callers wipe it on both
// paths.
bool persistentOnly(const std::vector<nativeLiveCookie>& reading,
                    std::vector<nativePersistentCookie>& out) {
  out.reserve(reading.size());
  for (const nativeLiveCookie& c : reading) {
    if (c.session) return false;
    out.push_back(c.attributes);
  }
  return true;
}

}  // namespace

void batchCandidatePlan::wipe() {
  wipeNativePersistentCookies(records);
  removed = 0;
}

Result<batchCandidatePlan> planBatchCandidateReplacement(
    const Context& ctx, const std::vector<cookieInputRecord>& source,
    const std::vector<nativeLiveCookie>& live, int64_t now,
    const batchCandidateRequestWire& request) {
  const Error refused = batchCandidateContractError();
  if (ctx.done() || !batchCandidateRequestValid(request)) return fail(refused);
  if (!validateCookieInputRecords(source, now) || !nativeLiveProjectionValid(live, now))
    return fail(refused);
  std::unordered_map<cookieConflictKey, const nativeLiveCookie*, cookieConflictKeyHash> index;
  index.reserve(live.size());
  for (const nativeLiveCookie& c : live) {
    if (ctx.done() || c.session || c.attributes.partitioned) return fail(refused);
    // The index points into live, which must stay unchanged while records are being planned.
    index.emplace(cookieRecordKey(c.attributes.base), &c);
  }
  batchCandidatePlan plan;
  plan.records.reserve(source.size());
  for (const cookieInputRecord& s : source) {
    if (ctx.done()) return fail(refused);
    auto it = index.find(cookieRecordKey(s));
    if (it == index.end()) return fail(refused);
    nativePersistentCookie planned = it->second->attributes;
    // The copied base still holds the live cookie's old value, so it is wiped before the file's
    // record replaces it. Attributes outside base, such as sameSite, priority, scheme and port,
    // stay the live cookie's.
    planned.base.wipe();
    planned.base = s;
    // ".a.test" becomes "a.test", the form used for live cookies; includeSubdomains still marks it
    // as a domain cookie.
    if (!planned.base.domain.empty() && planned.base.domain.front() == '.')
      planned.base.domain.erase(0, 1);
    planned.expires = static_cast<double>(s.expiresUnix);
    if (!nativePersistentCookieValid(now, planned)) {
      planned.wipe();
      return fail(refused);
    }
    plan.records.push_back(std::move(planned));
  }
  if (!nativePersistentProjectionValid(plan.records, now, true) || ctx.done()) return fail(refused);
  // Both sizes are made signed before subtracting: five live cookies and two planned ones give 3.
  plan.removed = static_cast<int64_t>(live.size()) - static_cast<int64_t>(plan.records.size());
  return plan;
}

bool batchCandidateObservedEqual(const std::vector<nativeLiveCookie>& a,
                                 const std::vector<nativeLiveCookie>& b) {
  std::vector<nativePersistentCookie> pa, pb;
  const bool equal =
      persistentOnly(a, pa) && persistentOnly(b, pb) && persistentRehearsalEqual(pa, pb);
  wipeNativePersistentCookies(pa);
  wipeNativePersistentCookies(pb);
  return equal;
}

bool batchCandidateReadingHoldsPlan(const std::vector<nativeLiveCookie>& reading,
                                    const batchCandidatePlan& plan,
                                    const cookieNativeWriteWindow& window) {
  std::vector<nativePersistentCookie> got;
  if (!persistentOnly(reading, got)) {
    wipeNativePersistentCookies(got);
    return false;
  }
  // The browser keeps an expiry at most 400 days after the write: an expiry the window rule
  // accepts is compared as the planned one, every other attribute exactly.
  std::unordered_map<identity, const nativePersistentCookie*, nativeCookieIdentityHash> planned;
  planned.reserve(plan.records.size());
  for (const nativePersistentCookie& p : plan.records) planned.emplace(p.key(), &p);
  // A cookie outside the plan is left as read, so the comparison below meets it unchanged. For an
  // accepted expiry both fields are overwritten, because base holds its own copy of it.
  for (nativePersistentCookie& g : got) {
    auto it = planned.find(g.key());
    if (it == planned.end()) continue;
    if (cookieNativeExpiryMatches(g.expires, it->second->base.expiresUnix, window)) {
      g.expires = it->second->expires;
      g.base.expiresUnix = it->second->base.expiresUnix;
    }
  }
  const bool holds = persistentRehearsalEqual(plan.records, got);
  wipeNativePersistentCookies(got);
  return holds;
}

}  // namespace halvestra
