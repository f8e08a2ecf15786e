// The batch publication front: the one public publication agent of the process and the HTTP
// service in front of it.
//
// The agent (batchPublicationPublicAgent) is the in-memory authority through which the desktop
// client hands over one cookie container for many profiles. The service
// (BatchPublicationService) owns it, its maps, the manager-side authority slot
// (batchCookiePublicAuthority) and the task group the manager's shutdown waits for (every
// registration, live source, source watchdog and dispatched worker). Every refusal is the same
// contract error and names no cause.
//
// Lock order: a source's own mutex, then the service's mu, then the manager's mu, then the
// database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "cookiebatch/sources/batch_publication_local_service.h"
#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

class BatchPublicationService;
struct batchPublicationPublicSource;
struct batchPublicationPublicTask;
struct batchPublicationRetireSource;

// 422 "cookie_batch_public_contract_invalid" with the agent's own message: every refusal of the
// agent and its sources.
Error batchPublicationAgentError();

// The one agent a manager holds, or nullptr. The caller holds the manager's mu.
const void*& batchCookiePublicAuthority(const Manager& m);

struct batchPublicationPublicAgent : batchRedacting {
  batchPublicationPublicAgent* self = nullptr;
  Manager* m = nullptr;
  BatchPublicationService* service = nullptr;
  // 32 lowercase hexadecimal characters, new at every start of the process.
  std::string id;
  Context ctx;
  CancelFunc cancel;
  // Guarded by the manager's mu.
  std::map<std::string, std::shared_ptr<batchPublicationPublicSource>> sources;
  std::map<std::string, std::shared_ptr<batchPublicationPublicTask>> tasks;
  std::set<std::string> keys;
  std::set<std::string> operations;
  bool closed = false;
  // Registrations in progress; registered sources until retired.
  WaitGroup starts;
  WaitGroup wg;
  Latch done;

  // The caller holds the manager's mu.
  bool validLocked(const Context& caller) const;
  // Returns when the agent is fully closed; a second call waits for the first.
  void close();
};

// Builds the agent for the manager: refused for an ended context, a manager without store, a
// closing manager or one that holds an agent already.
Result<std::unique_ptr<batchPublicationPublicAgent>> newBatchPublicationPublicAgent(const Context& ctx, Manager& m,
                                                                                    BatchPublicationService* service);

class BatchPublicationService final : public batchPublicationLocalService, public batchRedacting {
 public:
  explicit BatchPublicationService(Manager& manager);
  ~BatchPublicationService() override;
  BatchPublicationService(const BatchPublicationService&) = delete;
  BatchPublicationService& operator=(const BatchPublicationService&) = delete;

  Result<void> start(const Context& ctx);
  void close() override;
  Result<batchPublicationReply> perform(const Context& ctx, std::string_view action, const std::string& id,
                                        std::string_view body) override;

  // The agent instance id, or empty before start().
  std::string agentInstanceId() const;
  // The agent, for reading its state in tests; nullptr before start().
  const batchPublicationPublicAgent* publicAgent() const;

  const BatchPublicationTaskHooks& taskHooks() const { return hooks; }
  // Replaces the task hooks; before the first request only.
  void setTaskHooks(BatchPublicationTaskHooks replacement) { hooks = std::move(replacement); }

  Manager& m;
  // Every registration in progress, every live source (named by its capability id, its cancel
  // function with the runtime's own work), each source's watchdog and each dispatched worker;
  // the manager's shutdown waits for them at the batch cookie tasks' place.
  TaskGroup& sourceTasks() { return sourceTasks_; }

 private:
  bool owner(const Context& ctx);
  Result<batchPublicationReply> upload(const Context& ctx, std::string_view body);
  Result<batchPublicationReply> preview(const Context& ctx, const std::string& id);
  Result<batchPublicationReply> create(const Context& ctx, std::string_view body);
  Result<batchPublicationReply> retireSource(const Context& ctx, const std::string& id, std::string_view body);
  Result<void> rememberRetireSource(const Context& ctx, const std::shared_ptr<batchPublicationPublicSource>& source);
  // The entry's source mutex is held.
  bool retireOwnerLocked(const Context& ctx, const batchPublicationRetireSource& entry);
  bool retiredProof(const Context& ctx, const batchPublicationRetireSource& entry);
  // The task the agent holds whose bound request carries the operation id, or nullptr.
  std::shared_ptr<batchPublicationPublicTask> task(const Context& ctx, const std::string& operationId);
  // A copy of the request bound to a task the agent holds under its source capability id.
  Result<batchPublicationPublicRequestWire> taskRequest(const Context& ctx,
                                                        const std::shared_ptr<batchPublicationPublicTask>& task);
  // The task's facts, with a confirmation that reads them again.
  Result<batchPublicationReply> taskReply(const Context& ctx, const std::shared_ptr<batchPublicationPublicTask>& task);
  Result<batchPublicationReply> query(const Context& ctx, const std::string& id);
  Result<batchPublicationReply> cancelTask(const Context& ctx, const std::string& id, std::string_view body);
  // The live source the agent holds under the capability id, or nullptr.
  std::shared_ptr<batchPublicationPublicSource> liveSource(const Context& ctx, const std::string& id);
  json::Value agentDocument() const;

  BatchPublicationTaskHooks hooks = defaultBatchPublicationTaskHooks();
  std::unique_ptr<batchPublicationPublicAgent> agent;
  std::mutex mu;
  WaitGroup ops;
  bool closed = false;
  bool preparing = false;
  int sourceAttempts = 0;
  std::map<std::string, std::shared_ptr<batchPublicationRetireSource>> retireSources;
  // Declared last: its close waits for every task before the agent they use goes.
  TaskGroup sourceTasks_;
};

// The service around a new public agent, or the agent's error.
Result<std::shared_ptr<BatchPublicationService>> newBatchPublicationLocalService(const Context& ctx,
                                                                               Manager& manager);

}  // namespace halvestra
