// The client's handle on the one publication task a source became: the binding it was created
// from and the permit sealed for it at dispatch, kept by the agent until it closes. Every answer
// reads the task's row again, proves it still belongs to that binding and projects the facts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cookiebatch/sources/batch_publication_facts.h"
#include "cookiebatch/sources/batch_publication_request.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/sync.h"

namespace halvestra {

struct batchPublicationPublicTask : batchRedacting {
  batchPublicationPublicTask* self = nullptr;
  batchPublicationPublicAgent* agent = nullptr;
  batchPublicationPublicBinding binding;
  SecureBuffer cipher;
  std::string permitID;
  // The instant of dispatch: the permit's issue, at which every later opening is judged.
  int64_t authenticatedAt = 0;
  // Written and read under the manager's mu.
  bool workerRetired = false;
  Latch done;

  // Zeroes the container, the targets, the binding and the permit.
  void clear();
};

// What a dispatch gives: the task, and the arming error when its row was written but its worker
// could not be armed (the row is then cancelled and the task still answers queries).
struct batchPublicationDispatched {
  std::shared_ptr<batchPublicationPublicTask> task;
  std::optional<Error> armingError;
};

// The row of the task, proven to belong to its binding. The caller holds the manager's mu.
Result<batchPublicationTaskRecord> batchPublicationSourceTaskLocked(batchPublicationPublicAgent& agent,
                                                                    const Context& ctx,
                                                                    const std::shared_ptr<batchPublicationPublicTask>& task);

// The task's facts as they stand. The live tree walks run without the manager's mu; the answer
// stands only when the row and the worker's state did not move meanwhile.
Result<batchPublicationPublicFacts> batchPublicationQuerySourceTask(
    batchPublicationPublicAgent& agent, const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& task);

// Records the cancellation of the task (a finished one is left as it is) and answers the facts
// after it.
Result<batchPublicationPublicFacts> batchPublicationCancelSourceTask(
    batchPublicationPublicAgent& agent, const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& task,
    const batchPublicationPublicCancelWire& cancel);

}  // namespace halvestra
