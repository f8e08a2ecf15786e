// Launch and leaving of the background workers of profile creation batches and profile change
// batches. Each family's workers are the tasks of its own group of the ProfileBatchService
// (creationWorkers, changeWorkers), named by batch id; every worker counts in the manager's
// operations.
//
// A worker leaves its group only after checking, under the manager mutex, that its batch has
// not been put back in "queued" meanwhile. A resume that lands while a worker is on its way out
// (say its bookkeeping failed and it has just interrupted the batch) finds the worker still
// registered and starts nothing; the ending worker then sees "queued" and takes the batch up
// again, so a resumed batch is never left queued without a worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;
class TaskGroup;

struct BatchWorker {
  // Works the batch's rows until none is left, the batch stopped, or ctx is done (then the
  // batch is interrupted). Runs without the manager mutex.
  std::function<void(const Context& ctx)> run;
  // Called with the manager mutex held when run has returned: true when the batch's stored
  // state is "queued" again, so the worker must run once more instead of leaving. A failed
  // read counts as false.
  std::function<bool()> requeuedLocked;
};

// Under the manager mutex: refuses with 409 "conflict" closingMessage while the manager is
// closing; does nothing when a worker of the id is registered in workers (one worker per batch);
// otherwise starts one under the id. On its way out the worker leaves the group under the
// mutex, its context cancelled.
Result<void> launchBatchWorker(Manager& manager, TaskGroup& workers, const std::string& id,
                               std::string_view closingMessage, BatchWorker worker);

#ifdef HALVESTRA_TEST_HOOKS
// Runs on the worker's thread each time its rows have ended, just before it takes the manager
// mutex to leave its table. An empty function removes the hook.
void setBatchWorkerLeaveHookForTesting(std::function<void(const std::string& id)> hook);
#endif

}  // namespace halvestra
