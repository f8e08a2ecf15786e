// The replace-all plan of one target: the copy keeps exactly the cookies its container file
// names, each taking from the browser's own cookie of the same identity what the Netscape format
// cannot express; and the proofs that a reading of the copy holds the plan.
#pragma once

#include <cstdint>
#include <vector>

#include "cookiebatch/candidates/batch_candidate_contract.h"
#include "cookies/documents/cookie_devtools.h"
#include "cookies/documents/cookie_observation.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// One target's plan: the cookies the copy must hold after the replacement, in the order of the
// container file, and how many of the copy's cookies are not carried over. Its JSON form is "{}".
struct batchCandidatePlan : batchRedacting {
  std::vector<nativePersistentCookie> records;
  int64_t removed = 0;

  batchCandidatePlan() = default;
  batchCandidatePlan(batchCandidatePlan&&) noexcept = default;
  batchCandidatePlan& operator=(batchCandidatePlan&&) noexcept = default;
  ~batchCandidatePlan() { wipe(); }
  void wipe();
};

// Every source record must find a live cookie of the same identity (host scope, path, name);
// the planned record is that cookie with the record's fields and expiry. Every refusal is the
// candidate contract's error; nothing planned survives a refusal.
Result<batchCandidatePlan> planBatchCandidateReplacement(
    const Context& ctx, const std::vector<cookieInputRecord>& source,
    const std::vector<nativeLiveCookie>& live, int64_t nowUnix,
    const batchCandidateRequestWire& request);

// Two readings hold the same cookies: no session cookie in either, the same identities once each,
// every attribute equal.
bool batchCandidateObservedEqual(const std::vector<nativeLiveCookie>& a,
                                 const std::vector<nativeLiveCookie>& b);

// A reading after the replacement holds exactly the plan: no session cookie, each planned
// identity once and nothing else, every attribute equal except the expiry, which may be the
// planned one or the browser's cap of it during the write's window (within one second).
bool batchCandidateReadingHoldsPlan(const std::vector<nativeLiveCookie>& reading,
                                    const batchCandidatePlan& plan,
                                    const cookieNativeWriteWindow& window);

}  // namespace halvestra
