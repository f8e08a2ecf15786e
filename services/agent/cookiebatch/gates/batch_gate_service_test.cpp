/*
 * Runs gate tasks end to end against a real store and checks what they leave in the task table,
 * the audit and the manager. The fixture inserts two profiles, writes a publication and recovery
 * pair, and creates a task in the steps the service expects: seal, lease, insert and commit,
 * register. Each created task carries two latches: its worker is held until the test triggers
 * start, and the test waits on done before reading the end state. That hold is what lets a test
 * cancel or contend with a task that is still queued.
 */
#include "cookiebatch/gates/batch_gate_service.h"

#include <gtest/gtest.h>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "core/store_test_support.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace gatetest;

const std::string P1(32, '1'), P2(32, '2');

// Store, manager and service are built in that order, each on a reference to the one before. One
// test thread drives them while the task workers run in the background.
class BatchGateServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const std::string& p : {P1, P2}) {
      exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES('" + p +
           "','n',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    }
    // Installs ensureNoPendingRecoveryGateTx as the held-targets test and the row authentication
    // for the gate table.
    installBatchGateTaskFamily();
    manager = std::make_unique<Manager>(*store, root());
    service = std::make_unique<BatchGateService>(*manager);
  }
  void TearDown() override {
    // Reverse order of construction: the service refers to the manager, and the manager to the
    // store that the base class tears down.
    service.reset();
    manager.reset();
    StoreTest::TearDown();
  }
  // REPLACE lets a test write the same parent id again, so a pair can go from re-stamped to as
  // bound, or from bound to resolved.
  template <class Envelope>
  void writeParent(const std::string& table, const Envelope& record) {
    exec("REPLACE INTO " + table +
             "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
         parentRow(record));
  }
  void writePair(const GatePair& g) {
    writeParent("cookie_batch_publication_jobs", g.publication);
    writeParent("cookie_batch_recovery_jobs", g.recoveryTask);
  }
  // The creator's steps: seal, build the lease, insert and commit under mu, register.
  struct Created {
    std::string id;
    std::shared_ptr<Latch> start = std::make_shared<Latch>(), done = std::make_shared<Latch>();
  };
  Result<Created> create(const GatePair& g) {
    Created c;
    auto e = gateTask(g);
    // Set before sealing, because the stamp is in the sealed receipt and a scan refuses a row
    // whose updated_at column differs from it.
    e.Metadata.UpdatedAt = now();
    c.id = e.Metadata.ID;
    auto sealed = sealBatchGateTask(e);
    if (!sealed) return fail(sealed.error());
    auto lease = service->newBatchGateTaskLease(Context::background(), e, c.done);
    // Held from before the insert until the lease is registered, as both service calls require, so
    // nobody taking mu can see a committed task without its lease.
    std::lock_guard lock(manager->mu);
    auto inserted = store->withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      if (auto r = service->insertBatchGateTaskTx(Context::background(), db, *sealed, e); !r) return r;
      return tx->commit();
    });
    if (!inserted) return fail(inserted.error());
    if (auto r = service->registerBatchGateTaskLocked(lease, c.start); !r) return fail(r.error());
    return c;
  }
  std::string state(const std::string& id) { return text("SELECT state FROM cookie_batch_recovery_gate_jobs WHERE id=?", {id}); }
  // Hides the base's member of the same name, hence the qualified access.
  std::string root() { return this->StoreTest::root.path(); }

  std::unique_ptr<Manager> manager;
  std::unique_ptr<BatchGateService> service;
};

bool isTaskError(const Error& e) {
  const StartupError* s = findStartupError(e);
  return s && s->Code == "cookie_batch_recovery_gate_task_invalid";
}

TEST_F(BatchGateServiceTest, theInsertNeedsBothParentsAsBoundAndNoOtherActiveGateOnAnyTarget) {
  GatePair g = makePair(*store, root(), {P1, P2});
  writePair(g);
  // A parent re-stamped after binding.
  GatePair moved = g;
  // Only the recovery row's UpdatedAt differs from the bound record. Settling a task later
  // tolerates that difference; the insert must not.
  moved.recoveryTask.Metadata.UpdatedAt = stampAt(g.created - 1);
  writePair(moved);
  auto refused = create(g);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isTaskError(refused.error()));
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_gate_jobs"), 0);

  writePair(g);
  // Taken after the refused attempt, so the difference of one below belongs to the successful
  // insert alone.
  const int64_t audits = auditCount();
  auto first = create(g);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(state(first->id), "queued");
  EXPECT_EQ(auditCount(), audits + 1);
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY rowid DESC LIMIT 1"), "cookies_batch_recovery_gate_task_created");
  // A second task over the same targets is the task's error, not the guard's 409.
  auto second = create(g);
  ASSERT_FALSE(second);
  EXPECT_TRUE(isTaskError(second.error()));
  // Lets the queued worker run out before TearDown; how the task ends is not checked here.
  first->start->trigger();
  first->done->wait();
}

// All three resolutions answer with an error, so the differing end states can only come from the
// recorded intent and the parent rows.
TEST_F(BatchGateServiceTest, theFinishDecidesFromTheRecoveryRow) {
  struct Case {
    const char* name;
    // What the resolution does before it answers.
    std::function<Result<batchRecoveryGateResolutionResult>(GatePair&, const batchGateStageObserver&)> resolution;
    std::string ended;
    bool intent;
  };
  auto refuse = [](GatePair&, const batchGateStageObserver&) -> Result<batchRecoveryGateResolutionResult> {
    return fail(batchRecoveryGateIntentError());
  };
  const Case cases[] = {
      {"refused before its intent", refuse, "failed", false},
      {"refused after its intent, pair as bound", [&](GatePair&, const batchGateStageObserver& observe)
           -> Result<batchRecoveryGateResolutionResult> {
         // Announcing this stage is what makes the run record its intent; if that fails, the
         // resolution must stop before touching the pair.
         if (auto r = observe("before_resolution_transaction", -1); !r) return fail(r.error());
         return fail(batchRecoveryGateIntentError());
       },
       "failed", true},
      {"committed, its answer lost", [&](GatePair& g, const batchGateStageObserver& observe)
           -> Result<batchRecoveryGateResolutionResult> {
         if (auto r = observe("before_resolution_transaction", -1); !r) return fail(r.error());
         // The pair is stored as resolved before the error is returned, like a commit whose reply
         // never arrived. The task must still end resolved.
         resolvePair(g, batchUnixNow());
         writePair(g);
         return fail(batchRecoveryGateIntentError());
       },
       "resolved", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cookie_batch_recovery_gate_jobs");
    GatePair g = makePair(*store, root(), {P1, P2});
    writePair(g);
    // The resolver refers to this iteration's case and pair, so the task has to end within the
    // iteration; the next one installs its own.
    service->setResolver([&](const Context& ctx, std::string_view request, const batchGateStageObserver& observe) {
      EXPECT_FALSE(ctx.done());
      EXPECT_NE(request.find(g.operationId), std::string_view::npos);
      return c.resolution(g, observe);
    });
    auto created = create(g);
    ASSERT_TRUE(created) << created.error().message();
    created->start->trigger();
    created->done->wait();
    EXPECT_EQ(state(created->id), c.ended);
    auto task = service->inspectBatchGateTask(Context::background(), created->id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->IntentRecorded, c.intent);
    // Holds for all three cases, since neither a resolved nor a failed record is valid without it.
    EXPECT_TRUE(task->ResourcesRetired);
    EXPECT_FALSE(task->Active);
    // The worker and the expiry watch leave their counts as their last steps.
    EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(30)));
    EXPECT_TRUE(service->idle());
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->taskRegisteredLocked(created->id));
  }
}

TEST_F(BatchGateServiceTest, aCancelBeforeTheWorkerStartsEndsTheTaskCancelled) {
  GatePair g = makePair(*store, root(), {P1});
  writePair(g);
  auto created = create(g);
  ASSERT_TRUE(created);
  auto cancelled = service->cancelBatchGateTask(created->id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // Not yet cancelled: that state also needs a finish time and retired resources, which come once
  // the worker runs.
  EXPECT_EQ(cancelled->State, "cancelling");
  // A second cancel only moves the stamp.
  ASSERT_TRUE(service->cancelBatchGateTask(created->id));
  created->start->trigger();
  created->done->wait();
  EXPECT_EQ(state(created->id), "cancelled");
  // Opens the sealed record itself, because the summary has no cancel flag.
  auto task = getBatchGateTask(Context::background(), *store, created->id);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->CancelRequested);
  EXPECT_FALSE(task->Metadata.IntentRecorded);
  // The lease is gone: a later cancel is the task's error.
  auto late = service->cancelBatchGateTask(created->id);
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTaskError(late.error()));
}

}  // namespace
}  // namespace halvestra
