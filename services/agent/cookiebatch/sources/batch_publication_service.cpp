/*
 * Serves the batch publication actions of one local agent: taking in a source, previewing it,
 * creating, querying and cancelling a task, and retiring the source. perform admits an action,
 * counts it in ops and routes it to a method whose reply carries a value and a confirm callback
 * that checks the facts again when called. start must succeed before any action is admitted; close
 * ends the agent and then waits for the counted actions. The agent's maps are guarded by the
 * manager's mu, which is taken after the service's or a source's own mutex where they nest.
 */
#include "cookiebatch/sources/batch_publication_service.h"

#include <utility>

#include "cookiebatch/sources/batch_publication_retire.h"
#include "cookiebatch/sources/batch_publication_source.h"
#include "cookiebatch/sources/batch_publication_task.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_publication_upload.h"
#include "core/ids.h"
#include "core/store.h"

namespace halvestra {

namespace {

constexpr int kAdmittedUploads = 8;

// The manager each agent belongs to, and the agent it holds; read and written under that
// manager's mu.
std::map<const Manager*, const void*>& authorities() {
  static std::map<const Manager*, const void*> slots;
  return slots;
}

std::mutex& authoritiesMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Error batchPublicContractError() {
  return Error::fromApi(apiError{422, "cookie_batch_public_contract_invalid",
                                 "完整批量来源、请求或本次归属无效；未知回执不得自动重放"});
}

// Shares its status and code with batchPublicContractError; only the message differs, so a client
// cannot tell the two apart by code.
Error batchPublicationAgentError() {
  return Error::fromApi(apiError{422, "cookie_batch_public_contract_invalid",
                                 "批量发布来源、归属或事实合同无效；未取得执行资格"});
}

const void*& batchCookiePublicAuthority(const Manager& m) {
  // The slot map itself is shared by every manager of the process (tests build several); its
  // own lock guards only the map's shape, the slot is the manager's.
  std::lock_guard lock(authoritiesMu());
  // A manager seen for the first time gets a null slot. The reference outlives the lock because
  // std::map keeps its elements in place while other keys come and go; reading or writing through
  // it needs the manager's mu.
  return authorities()[&m];
}

// The caller must hold the manager's mu, under which closing, closed and the slot change. Both
// contexts must still be running: the agent's own and that of the request being served.
bool batchPublicationPublicAgent::validLocked(const Context& caller) const {
  if (self != this || m == nullptr) return false;
  if (batchCookiePublicAuthority(*m) != this) return false;
  if (m->closing || closed) return false;
  if (ctx.done() || caller.done()) return false;
  return true;
}

void batchPublicationPublicAgent::close() {
  if (self != this || m == nullptr) return;
  {
    std::unique_lock lock(m->mu);
    if (closed) {
      // A second caller returns only when the first has finished. It has to let go of the
      // manager's mu before waiting, because the first caller locks it again to clear the maps.
      lock.unlock();
      done.wait();
      return;
    }
    const void*& slot = batchCookiePublicAuthority(*m);
    // An agent that does not hold the slot has nothing to end here, and must not empty a slot that
    // belongs to another.
    if (slot != this) return;
    closed = true;
    // Ends every source context, so that each watchdog retires its source.
    if (cancel) cancel();
    slot = nullptr;
  }
  // The waits run without the manager's mu, so that counted work which needs that lock can finish.
  // The tasks are cleared only afterwards, when that work no longer uses them.
  starts.wait();
  wg.wait();
  {
    std::lock_guard lock(m->mu);
    for (auto& [sourceId, task] : tasks) {
      if (task) task->clear();
    }
    tasks.clear();
    keys.clear();
    operations.clear();
  }
  done.trigger();
}

Result<std::unique_ptr<batchPublicationPublicAgent>> newBatchPublicationPublicAgent(const Context& ctx, Manager& m,
                                                                                    BatchPublicationService* service) {
  if (ctx.done()) return fail(batchPublicationAgentError());
  auto agent = std::make_unique<batchPublicationPublicAgent>();
  {
    std::lock_guard lock(m.mu);
    if (m.closing) return fail(batchPublicationAgentError());
    const void*& slot = batchCookiePublicAuthority(m);
    // A manager has one agent at a time. A second one is refused here until close of the first has
    // emptied the slot.
    if (slot != nullptr) return fail(batchPublicationAgentError());
    agent->m = &m;
    agent->service = service;
    // The agent's context derives from ctx, so it ends with ctx or through close, whichever comes
    // first.
    std::tie(agent->ctx, agent->cancel) = withCancel(ctx);
    agent->id = newID();
    agent->self = agent.get();
    slot = agent.get();
  }
  return agent;
}

// The manager's shutdown waits for every registration and every live source.
BatchPublicationService::BatchPublicationService(Manager& manager)
    : m(manager), sourceTasks_(manager, {.name = "batch cookie tasks", .waitAtShutdown = true}) {}

BatchPublicationService::~BatchPublicationService() {
  close();
  // Only the service whose agent held the slot forgets it; a refused second one leaves it.
  if (!agent) return;
  std::lock_guard lock(authoritiesMu());
  auto slot = authorities().find(&m);
  // After close the slot is null unless another agent has claimed it since; in that case the entry
  // must stay.
  if (slot != authorities().end() && slot->second == nullptr) authorities().erase(slot);
}

Result<void> BatchPublicationService::start(const Context& ctx) {
  auto made = newBatchPublicationPublicAgent(ctx, m, this);
  if (!made) return fail(made.error());
  // agent is set only on success. While it is null, perform refuses every action and the
  // destructor leaves the slot map alone.
  agent = std::move(*made);
  return {};
}

const batchPublicationPublicAgent* BatchPublicationService::publicAgent() const { return agent.get(); }

std::string BatchPublicationService::agentInstanceId() const { return agent ? agent->id : std::string(); }

void BatchPublicationService::close() {
  {
    // perform tests closed and adds to ops under this same mutex. Once closed is set, the count
    // can only fall, so the wait below covers every admitted action.
    std::lock_guard lock(mu);
    closed = true;
  }
  // The agent is closed before the wait, so actions still running fail their next validity check
  // rather than begin new work.
  if (agent) agent->close();
  ops.wait();
  std::lock_guard lock(mu);
  retireSources.clear();
}

bool BatchPublicationService::owner(const Context& ctx) {
  if (!agent) return false;
  std::lock_guard lock(m.mu);
  return agent->validLocked(ctx);
}

// Reads agent without a null check, so it may only run once an agent exists; perform makes sure of
// that.
json::Value BatchPublicationService::agentDocument() const {
  json::Value doc = json::Value::object();
  doc.set("format", "halvestra.local-cookie-batch-publication-agent");
  doc.set("version", 1);
  doc.set("agentInstanceId", agent->id);
  doc.set("scope", "local_api_cookie_batch_publication");
  return doc;
}

Result<batchPublicationReply> BatchPublicationService::perform(const Context& ctx, std::string_view action,
                                                               const std::string& id, std::string_view body) {
  {
    std::lock_guard lock(mu);
    if (closed || ctx.done() || !agent) return fail(batchPublicContractError());
    ops.add(1);
  }
  // Gives the count back on whichever return is taken. Without it a single early return would
  // leave close waiting for ever.
  struct uncount {
    WaitGroup& wg;
    ~uncount() { wg.done(); }
  } counted{ops};

  if (action == "agent") {
    if (!owner(ctx)) return fail(batchPublicContractError());
    batchPublicationReply reply;
    reply.value = agentDocument();
    // The callback outlives this call and is not counted in ops. It holds a plain this, so the
    // service has to outlive the reply.
    reply.confirm = [this](const Context& c, json::Value&) { return owner(c); };
    return reply;
  }
  if (action == "source") return upload(ctx, body);
  if (action == "preview") return preview(ctx, id);
  if (action == "create") return create(ctx, body);
  if (action == "retire") return retireSource(ctx, id, body);
  if (action == "query") return query(ctx, id);
  if (action == "cancel") return cancelTask(ctx, id, body);
  return fail(batchPublicContractError());
}

// A null result means either that the agent is no longer valid or that the id is unknown. The
// shared pointer keeps the source alive after the manager's mu is released, but not registered, so
// later steps have to check again.
std::shared_ptr<batchPublicationPublicSource> BatchPublicationService::liveSource(const Context& ctx,
                                                                             const std::string& id) {
  std::lock_guard lock(m.mu);
  if (!agent->validLocked(ctx)) return nullptr;
  auto it = agent->sources.find(id);
  return it == agent->sources.end() ? nullptr : it->second;
}

Result<batchPublicationReply> BatchPublicationService::preview(const Context& ctx, const std::string& id) {
  std::shared_ptr<batchPublicationPublicSource> source = liveSource(ctx, id);
  if (!source) return fail(batchPublicContractError());
  auto first = batchPublicationPreviewSource(*agent, *source, ctx);
  if (!first) return fail(first.error());
  batchPublicationReply reply;
  reply.value = json::toValue(*first);
  // Runs the preview a second time and replaces the value with the fresh result. If the source can
  // no longer be previewed, the reply is not confirmed.
  reply.confirm = [this, source](const Context& c, json::Value& value) {
    auto again = batchPublicationPreviewSource(*agent, *source, c);
    if (!again) return false;
    value = json::toValue(*again);
    return true;
  };
  return reply;
}

Result<batchPublicationReply> BatchPublicationService::create(const Context& ctx, std::string_view body) {
  auto parsed = parseBatchPublicationPublicRequest(body);
  if (!parsed) return fail(parsed.error());
  batchPublicationPublicRequest& request = **parsed;
  // Copied now because take moves the members out of the request and wipes them.
  const std::string sourceId = request.wire.sourceCapabilityId;
  // The same create again is answered from the task it made, once it proves identical to the
  // request that task was bound to.
  if (std::shared_ptr<batchPublicationPublicTask> existing = task(ctx, request.wire.operationId)) {
    auto bound = taskRequest(ctx, existing);
    // On this refusal take is called for its side effect, which is to consume and wipe the
    // members; its result is ignored. The path without a live source does the same.
    if (!bound) {
      (void)request.take(ctx, {});
      return fail(bound.error());
    }
    if (auto taken = request.take(ctx, *bound); !taken) return fail(taken.error());
    // A repeat is answered with the task's present facts and dispatches nothing, so it does not
    // need a live source.
    return taskReply(ctx, existing);
  }
  std::shared_ptr<batchPublicationPublicSource> source = liveSource(ctx, sourceId);
  if (!source) {
    (void)request.take(ctx, {});
    return fail(batchPublicContractError());
  }
  // A refusal that ended the source answers once the source is retired and its targets free.
  auto settled = [&](const Error& e) -> std::unexpected<Error> {
    // The flag is read under the source's mutex, but the wait happens after it is released. A
    // source that has not ended is not waited for, since its done may be a long way off.
    bool ended = false;
    {
      std::lock_guard lock(source->mu);
      ended = source->retired || source->ctx.done();
    }
    if (ended) source->done.wait();
    return fail(e);
  };
  auto grant = batchPublicationAuthorizeSource(*agent, source, ctx, request);
  if (!grant) return settled(grant.error());
  auto dispatched = batchPublicationDispatchSourceGrant(*agent, ctx, *grant, hooks);
  if (!dispatched) return settled(dispatched.error());
  // Here the dispatch itself returned a result, but one that carries an error. That error is
  // passed on directly, without the wait in settled.
  if (dispatched->armingError) return fail(*dispatched->armingError);
  return taskReply(ctx, dispatched->task);
}

std::shared_ptr<batchPublicationPublicTask> BatchPublicationService::task(const Context& ctx,
                                                                          const std::string& operationId) {
  std::lock_guard lock(m.mu);
  if (!agent->validLocked(ctx)) return nullptr;
  // The map is keyed by source id while callers know the operation id, so the entries are searched
  // one by one.
  for (const auto& [sourceId, held] : agent->tasks) {
    if (held && held->binding.request.operationId == operationId) return held;
  }
  return nullptr;
}

Result<batchPublicationPublicRequestWire> BatchPublicationService::taskRequest(
    const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& held) {
  std::lock_guard lock(m.mu);
  // The manager's mu was free between the lookup in task and this call, so the task may have been
  // dropped meanwhile. The pointer must still be the one filed under its source id; only then is a
  // copy of its request handed out.
  if (!agent->validLocked(ctx) || !held || held->self != held.get() || held->agent != agent.get()) {
    return fail(batchPublicContractError());
  }
  auto it = agent->tasks.find(held->binding.request.sourceCapabilityId);
  if (it == agent->tasks.end() || it->second != held) return fail(batchPublicContractError());
  return held->binding.request;
}

Result<batchPublicationReply> BatchPublicationService::taskReply(const Context& ctx,
                                                                const std::shared_ptr<batchPublicationPublicTask>& held) {
  auto facts = batchPublicationQuerySourceTask(*agent, ctx, held);
  if (!facts) return fail(facts.error());
  batchPublicationReply reply;
  reply.value = json::toValue(*facts);
  // Asks for the task's facts again, so a state that changed since the first query replaces the
  // older value. The captured pointer keeps the task alive for that.
  reply.confirm = [this, held](const Context& c, json::Value& value) {
    auto again = batchPublicationQuerySourceTask(*agent, c, held);
    if (!again) return false;
    value = json::toValue(*again);
    return true;
  };
  return reply;
}

Result<batchPublicationReply> BatchPublicationService::query(const Context& ctx, const std::string& id) {
  std::shared_ptr<batchPublicationPublicTask> held = task(ctx, id);
  if (!held) return fail(batchPublicContractError());
  return taskReply(ctx, held);
}

Result<batchPublicationReply> BatchPublicationService::cancelTask(const Context& ctx, const std::string& id,
                                                                 std::string_view body) {
  std::shared_ptr<batchPublicationPublicTask> held = task(ctx, id);
  if (!held) return fail(batchPublicContractError());
  auto bound = taskRequest(ctx, held);
  if (!bound) return fail(bound.error());
  // The path id selects the task and the body must then match that task's request. A path naming
  // operation 4...4 with a body naming 6...6 is refused, so the two cannot point at different
  // tasks.
  auto parsed = parseBatchPublicationPublicCancel(body, *bound);
  if (!parsed) return fail(parsed.error());
  if (auto cancelled = batchPublicationCancelSourceTask(*agent, ctx, held, *parsed); !cancelled) {
    return fail(cancelled.error());
  }
  return taskReply(ctx, held);
}

Result<void> BatchPublicationService::rememberRetireSource(const Context& ctx,
                                                          const std::shared_ptr<batchPublicationPublicSource>& source) {
  auto entry = std::make_shared<batchPublicationRetireSource>();
  entry->source = source;
  {
    // The source's mutex is released before the service's mu is taken below, so these two are not
    // held together.
    std::lock_guard lock(source->mu);
    if (!source->registeredLocked(ctx)) return fail(batchPublicContractError());
    const batchPublicationPublicRequestWire& r = source->binding.request;
    entry->wire = {std::string(batchPublicationRetireFormat), 1, r.agentInstanceId, r.sourceCapabilityId,
                   r.requestKey, r.operationId};
  }
  std::lock_guard lock(mu);
  // An id can be remembered once. A second entry would replace the one that a later retire request
  // is compared with.
  if (closed || retireSources.contains(entry->wire.sourceCapabilityId)) return fail(batchPublicContractError());
  retireSources[entry->wire.sourceCapabilityId] = entry;
  return {};
}

// The caller holds the source's mutex; the manager's mu is taken in here. A source that has been
// transferred is refused, whether or not it is retired.
bool BatchPublicationService::retireOwnerLocked(const Context& ctx, const batchPublicationRetireSource& entry) {
  const batchPublicationPublicSource& source = *entry.source;
  if (source.self != &source || source.agent != agent.get() || source.transferred) return false;
  std::lock_guard lock(m.mu);
  if (!agent->validLocked(ctx)) return false;
  // A retired source need not be in the agent's map any more, so the map and registration checks
  // are skipped for it. That lets a repeated retire request, or a later confirm, still succeed.
  if (source.retired) return true;
  const batchPublicationPublicRequestWire& r = source.binding.request;
  auto it = agent->sources.find(entry.wire.sourceCapabilityId);
  return it != agent->sources.end() && it->second.get() == &source &&
         source.registration.activeLocked() && r.agentInstanceId == entry.wire.agentInstanceId &&
         r.sourceCapabilityId == entry.wire.sourceCapabilityId && r.requestKey == entry.wire.requestKey &&
         r.operationId == entry.wire.operationId;
}

bool BatchPublicationService::retiredProof(const Context& ctx, const batchPublicationRetireSource& entry) {
  batchPublicationPublicSource& source = *entry.source;
  std::lock_guard lock(source.mu);
  // The retired flag alone is not enough. Permit, grant, owned and held entries, callbacks and the
  // binding's contents must all be gone, and done must have fired, before a receipt may say so.
  return retireOwnerLocked(ctx, entry) && source.retired && !source.permit && !source.grant && source.owned.empty() &&
         source.held.empty() && !source.cancel && !source.stopParent && source.binding.source.empty() &&
         source.binding.targets.empty() && source.done.triggered();
}

Result<batchPublicationReply> BatchPublicationService::retireSource(const Context& ctx, const std::string& id,
                                                                   std::string_view body) {
  auto parsed = parseBatchPublicationRetire(body);
  if (!parsed) return fail(parsed.error());
  const batchPublicationRetireWire request = std::move(*parsed);
  // The id in the path and the id in the body must agree, and the request must be meant for this
  // agent instance.
  if (request.sourceCapabilityId != id || request.agentInstanceId != agent->id) return fail(batchPublicContractError());
  std::shared_ptr<batchPublicationRetireSource> entry;
  {
    std::lock_guard lock(mu);
    auto it = retireSources.find(id);
    if (it != retireSources.end()) entry = it->second;
  }
  // Compares all members with those remembered at upload, so knowing the source id alone does not
  // retire it.
  if (!entry || !(entry->wire == request)) return fail(batchPublicContractError());
  batchPublicationPublicSource& source = *entry->source;
  {
    // This lock ends before the wait on done: retirement changes fields that are guarded by the
    // same mutex. A source already retired is not cancelled again.
    std::unique_lock lock(source.mu);
    if (!retireOwnerLocked(ctx, *entry)) return fail(batchPublicContractError());
    if (!source.retired && source.cancel) source.cancel();
  }
  // The watchdog retires the source and gives its targets back through the gate.
  source.done.wait();
  if (!retiredProof(ctx, *entry)) return fail(batchPublicContractError());
  batchPublicationRetireReceipt receipt;
  {
    std::lock_guard lock(source.mu);
    // The time is fixed by the first proof. If that was at 1000 and the same request comes again
    // at 1060, the second receipt also says 1000.
    if (entry->checkedUnix == 0) entry->checkedUnix = batchUnixNow();
    // The receipt declares its five strings first, so the values after them are version 1, the
    // checked time, sourceRetired true and writeAuthority false.
    receipt = {"halvestra.local-cookie-batch-publication-source-retirement", request.agentInstanceId,
               request.sourceCapabilityId, request.requestKey, request.operationId, 1, entry->checkedUnix, true, false};
  }
  batchPublicationReply reply;
  reply.value = json::toValue(receipt);
  reply.confirm = [this, entry](const Context& c, json::Value&) { return retiredProof(c, *entry); };
  return reply;
}

Result<batchPublicationReply> BatchPublicationService::upload(const Context& ctx, std::string_view body) {
  auto decoded = parseBatchPublicationSource(body);
  if (!decoded) return fail(decoded.error());
  batchPublicationSourceUpload doc = std::move(*decoded);
  if (doc.agentInstanceId != agent->id) return fail(batchPublicContractError());

  {
    std::lock_guard lock(mu);
    size_t held = 0;
    {
      std::lock_guard managerLock(m.mu);
      held = agent->sources.size();
    }
    // preparing covers the time before a new source shows up in the agent's map, and held the time
    // after, so there is no more than one source at once. The third test counts attempts: with 8
    // admitted, the counter passes at 0 to 7 and refuses at 8.
    if (preparing || held != 0 || sourceAttempts >= kAdmittedUploads) return fail(batchPublicContractError());
    preparing = true;
    ++sourceAttempts;
  }
  // Lowers the flag on every return, including failures. sourceAttempts is not lowered with it, so
  // a failed upload still uses up one attempt.
  struct unprepare {
    BatchPublicationService& s;
    ~unprepare() {
      std::lock_guard lock(s.mu);
      s.preparing = false;
    }
  } prepared{*this};

  batchPublicationRegistration registration{doc.requestKey,
                                            doc.operationId,
                                            doc.containerFormat,
                                            doc.sourceName,
                                            doc.confirmOriginalPublication,
                                            doc.confirmEncryptedBackup,
                                            doc.confirmPerTargetCompensation};
  auto registered = batchPublicationRegisterSource(*agent, ctx, registration, doc.container);
  if (!registered) return fail(registered.error());
  std::shared_ptr<batchPublicationPublicSource> source = registered->first;

  // The source passes from its upload request to the service: the parent tie is detached
  // before it fired, while both contexts still run.
  bool retained = false;
  {
    std::lock_guard lock(source->mu);
    if (source->checkLocked(ctx) && source->stopParent) {
      retained = source->stopParent();
      // retiredProof requires stopParent to be empty, so it is cleared once it has been called.
      source->stopParent = nullptr;
      // Detaching is not enough by itself: either context may have ended around that moment, and
      // then the source is not kept.
      retained = retained && !ctx.done() && !source->ctx.done();
    }
  }
  if (!retained) {
    // The source is already registered at this point. Left in the agent's map, it would make the
    // next upload fail the held check above.
    source->discard();
    return fail(batchPublicContractError());
  }
  // Remembered only once it is retained, so that retireSource can find it. If that fails, the
  // source is discarded, because no retire request could ever reach it.
  if (auto remembered = rememberRetireSource(ctx, source); !remembered) {
    source->discard();
    return fail(remembered.error());
  }

  batchPublicationReply reply;
  reply.value = json::toValue(registered->second);
  // Captures the source rather than the service, and builds the receipt anew under the source's
  // mutex.
  reply.confirm = [source](const Context& c, json::Value& value) {
    std::lock_guard lock(source->mu);
    if (!source->checkLocked(c)) return false;
    value = json::toValue(source->receipt());
    return true;
  };
  // Of the actions here only upload sets discard, since its reply stands for a newly registered
  // source that the caller may have to give up.
  reply.discard = [source] { source->discard(); };
  return reply;
}

Result<std::shared_ptr<BatchPublicationService>> newBatchPublicationLocalService(const Context& ctx,
                                                                               Manager& manager) {
  auto service = std::make_shared<BatchPublicationService>(manager);
  // When start fails, the service is destroyed without an agent, and its destructor leaves the
  // slot of the present holder untouched.
  if (auto started = service->start(ctx); !started) return fail(started.error());
  return service;
}

}  // namespace halvestra
