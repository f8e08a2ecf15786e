// The candidate phase of a batch publication: every target reserved and bound, backed up,
// restored into a throw-away copy proven equal to the original, and its new cookies proven
// there by the profile's own browser, after writing and across a restart, before the
// publication's hand-over hook may publish anything. The phase never writes an original, always
// keeps its backups, removes its copies and frees its profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cookiebatch/candidates/batch_candidate_capability.h"
#include "cookiebatch/candidates/batch_candidate_plan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

// The phase's outcome; its targets are the capability's facts.
struct batchCandidateResult {
  std::string operationId;
  bool completed = false;
  bool writeAuthority = false;
  std::vector<batchCandidateFact> targets;

  template <class F>
  void fields(F&& f) {
    f("operationId", operationId);
    f("completed", completed);
    f("writeAuthority", writeAuthority);
    f("targets", targets);
  }
};

// The publication's hooks, given by the phase's one caller.
struct batchCandidatePublicationHooks {
  int64_t expires = 0;
  std::function<Result<void>(batchCandidateCapability& cap, std::vector<batchCandidatePlan>& plans)>
      prepare;
  std::function<Result<void>(const batchCandidateResult& result, const std::optional<Error>& error)>
      finish;
  std::function<Result<void>(size_t index, const std::string& directory,
                             const cookiePublicationDigest& tree)>
      finalOriginal;
  // Must be the tracking record the phase is given.
  const batchCandidateTaskTracking* tracking = nullptr;
};

struct batchCandidatePreparedRequest : batchRedacting {
  batchCandidateRequestWire request;
  std::vector<uint8_t> source;
  std::vector<batchCookieTarget> targets;
  batchCandidatePublicationHooks hooks;
};

struct batchCandidateOutcome {
  batchCandidateResult result;
  std::optional<Error> error;
};

// A child of parent that ends at the Unix second expiresUnix (by the wall clock now).
std::pair<Context, CancelFunc> batchCandidateDeadline(const Context& parent, int64_t expiresUnix);

// "cookie_batch_publication_failed", 500 with a cleanup-pending target, else 422.
Error batchCandidatePhaseError(bool cleanupPending);

class BatchCandidateService {
 public:
  explicit BatchCandidateService(Manager& manager);
  BatchCandidateService(const BatchCandidateService&) = delete;
  BatchCandidateService& operator=(const BatchCandidateService&) = delete;

  // The whole phase on the caller's thread; its finaliser has run when it returns.
  batchCandidateOutcome runBatchCookieCandidatePrepared(
      const Context& ctx, const std::string& containerFormat, const std::string& sourceName,
      const batchCandidateTaskTracking& tracking, const batchCandidatePreparedRequest& prepared);

  Manager& manager() { return manager_; }

  // Operation id -> the capability of the phase running under it; read and written under the
  // manager's mu.
  std::map<std::string, batchCandidateCapability*> batchCookieCandidates;

 private:
  Manager& manager_;
  // Every phase from its reservation to the end of its finaliser, named by its operation id while
  // its cancel function is registered; shutdown cancels them with the runtime's own work and
  // waits for them at the batch cookie tasks' place. Its close, last of all, waits for the phases
  // still running.
  TaskGroup phases_;
};

}  // namespace halvestra
