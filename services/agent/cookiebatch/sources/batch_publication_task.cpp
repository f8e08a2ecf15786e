#include "cookiebatch/sources/batch_publication_task.h"

#include "cookiebatch/sources/batch_publication_permit.h"
#include "cookies/documents/cookie_records.h"
#include "core/store.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

std::unexpected<Error> refuse() { return fail(batchPublicationAgentError()); }

constexpr int64_t kWindow = 120;

bool finishedState(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

// The row read back for the task, with the binding as the task holds it; both are the caller's
// to clear.
struct taskReading {
  batchPublicationTaskRecord record;
  batchPublicationPublicBinding binding;
  bool workerRetired = false;
  void clear() {
    record.clear();
    binding.clear();
  }
};

Result<taskReading> readLocked(batchPublicationPublicAgent& agent, const Context& ctx,
                               const std::shared_ptr<batchPublicationPublicTask>& task) {
  auto record = batchPublicationSourceTaskLocked(agent, ctx, task);
  if (!record) return fail(record.error());
  taskReading r;
  r.record = std::move(*record);
  r.binding = batchPublicationPublicFromWire(batchPublicationPublicWire(task->binding));
  r.workerRetired = task->workerRetired;
  return r;
}

// The facts of the task. The trees of untouched targets are walked without the manager's mu
// (a walk hashes whole profiles), then the row and the worker's state are read again and the
// facts are those of the second reading: a live worker moves the row at every step, and that is
// no fault of the reading. A target is marked attempted in the row before its tree is touched
// and the mark never goes back, so a target still unattempted in the second reading was
// untouched while it was walked. Only a target the second reading wants walked and the walk
// skipped makes the reading start again; one retry, then the contract error.
Result<batchPublicationPublicFacts> settledFactsLocked(batchPublicationPublicAgent& agent, const Context& ctx,
                                                       const std::shared_ptr<batchPublicationPublicTask>& task,
                                                       std::unique_lock<ManagerMutex>& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto first = readLocked(agent, ctx, task);
    if (!first) return fail(first.error());
    lock.unlock();
    std::vector<std::optional<bool>> live = batchPublicationLiveOriginals(ctx, first->record, first->binding);
    first->clear();
    lock.lock();
    auto again = readLocked(agent, ctx, task);
    if (!again) return fail(again.error());
    const auto& targets = again->record.targets;
    bool covered = targets.size() == live.size();
    for (size_t i = 0; covered && i < targets.size(); ++i) {
      if (batchPublicationNeedsLiveOriginal(targets[i]) && !live[i].has_value()) covered = false;
    }
    if (!covered) {
      again->clear();
      continue;
    }
    batchPublicationPublicFacts facts =
        batchPublicationProjectFacts(again->record, again->binding, again->workerRetired, live);
    const bool valid = agent.validLocked(ctx) && batchPublicationPublicFactsValid(facts, again->binding);
    again->clear();
    if (!valid) return refuse();
    return facts;
  }
  return refuse();
}

}  // namespace

void batchPublicationPublicTask::clear() {
  binding.clear();
  cipher.wipe();
  cipher = SecureBuffer();
  wipeText(permitID);
}

Result<batchPublicationTaskRecord> batchPublicationSourceTaskLocked(batchPublicationPublicAgent& agent,
                                                                    const Context& ctx,
                                                                    const std::shared_ptr<batchPublicationPublicTask>& task) {
  if (!agent.validLocked(ctx) || !task || task->self != task.get() || task->agent != &agent) return refuse();
  auto held = agent.tasks.find(task->binding.request.sourceCapabilityId);
  if (held == agent.tasks.end() || held->second != task) return refuse();
  // Judged at the dispatch instant: a task stays readable after its source's window closed.
  auto opened = openBatchPublicationPublicPermit(task->cipher.bytes(), task->permitID, task->authenticatedAt,
                                                 task->binding);
  if (!opened) return refuse();
  struct clearOpened {
    batchPublicationPublicOpened& o;
    ~clearOpened() { o.binding.clear(); }
  } openedCleared{*opened};
  const batchPublicationPublicBinding& bound = opened->binding;
  const auto& get = agent.service->taskHooks().getBatchPublicationTask;
  if (!get) return refuse();
  auto record = get(agent.m->store, bound.request.operationId);
  if (!record) return refuse();
  batchPublicationTaskInput input = batchPublicationSourceInput(bound);
  struct clearInput {
    batchPublicationTaskInput& in;
    ~clearInput() { in.clear(); }
  } inputCleared{input};
  const int64_t created = batchPublicationUnixSeconds(record->createdAt);
  const int64_t expires = batchPublicationUnixSeconds(record->expiresAt);
  const bool accepted = created != 0 && created == bound.createdUnix && expires == bound.expiresUnix &&
                        expires == created + kWindow && record->root == bound.root &&
                        record->scope == "internal_cookie_batch_publication_task" &&
                        record->requestKey == bound.request.requestKey && record->id == bound.request.operationId &&
                        batchPublicationTaskInputEqual(record->input, input);
  if (!accepted) {
    record->clear();
    return refuse();
  }
  return std::move(*record);
}

Result<batchPublicationPublicFacts> batchPublicationQuerySourceTask(
    batchPublicationPublicAgent& agent, const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& task) {
  if (agent.self != &agent || agent.m == nullptr) return refuse();
  std::unique_lock lock(agent.m->mu);
  return settledFactsLocked(agent, ctx, task, lock);
}

Result<batchPublicationPublicFacts> batchPublicationCancelSourceTask(
    batchPublicationPublicAgent& agent, const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& task,
    const batchPublicationPublicCancelWire& cancel) {
  if (agent.self != &agent || agent.m == nullptr) return refuse();
  Manager& m = *agent.m;
  std::unique_lock lock(m.mu);
  auto first = batchPublicationSourceTaskLocked(agent, ctx, task);
  if (!first) return fail(first.error());
  struct clearRecord {
    batchPublicationTaskRecord& r;
    ~clearRecord() { r.clear(); }
  } recordCleared{*first};
  std::string encoded = json::write(json::toValue(cancel));
  auto parsed = parseBatchPublicationPublicCancel(encoded, task->binding.request);
  wipeText(encoded);
  if (!parsed) return fail(parsed.error());
  // A finished task has nothing left to cancel: its row, its update time and the audit stay.
  if (!finishedState(first->state)) {
    const auto& change = agent.service->taskHooks().cancelBatchPublicationTaskLocked;
    if (!change || !change(m, first->id)) return refuse();
  }
  first->clear();
  return settledFactsLocked(agent, ctx, task, lock);
}

}  // namespace halvestra
