// Gate tasks run below the routes over pairs whose records carry what each target really holds:
// a cookie store shaped as Debian's Chromium writes it, that Chromium proved as the trusted
// browser, each user-data's tree and its encrypted pre-overwrite snapshot. The preparation
// reserves and proves every target, the resolution writes both parent rows in one transaction,
// and every refusal leaves both rows, the audit log and the targets' holds as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "profiledata/pending_work.h"
#include "tests/support/chromium_cookie_store.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace gatetest;
namespace fs = std::filesystem;

// One user-data whose cookie store the browser wrote, copied into every target.
std::string chromiumUserData() {
  // Both statics live until the process ends, so the user-data is written by the first caller and
  // later calls return the same path. The directory must outlive each profile made from it, as
  // addChromiumProfile is handed the path again for each target.
  static halvestra::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    testing::ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 1;
    shape.perHost = 2;
    testing::writeChromiumCookieStore(dir.path() + "/user-data", shape);
  });
  return dir.path() + "/user-data";
}

// The tests chain three helpers: storedPair puts both parent rows in the store, bindAsFront turns
// their request into a binding, and runGate stores and runs a gate task over that binding. What a
// test changes between two of these steps is what the later step has to notice.
class BatchGateResolutionBrowserTest : public cookietest::ChromiumBrowserTest {
 public:
  static void SetUpTestSuite() {
    installBatchCookiePublicationFamily();
    installBatchRecoveryFamily();
    installBatchGateTaskFamily();
    ChromiumBrowserTest::SetUpTestSuite();
  }

 protected:
  void SetUp() override {
    ChromiumBrowserTest::SetUp();
    // The service takes the manager in its constructor, so it is built after the base set-up has
    // made one and, in TearDown, destroyed before the base fixture goes.
    service = std::make_unique<BatchGateService>(*manager);
  }
  void TearDown() override {
    service.reset();
    ChromiumBrowserTest::TearDown();
  }

  // Stopped profiles whose user-data holds a Chromium cookie store and whose runtime record is
  // that Chromium's; their pair stored as its rows.
  GatePair storedPair(size_t targets, size_t padding = 0) {
    // Each target is a profile of its own, though all start from the same user-data. The order of
    // ids is the order the pair is made with.
    std::vector<std::string> ids;
    for (size_t i = 0; i < targets; ++i) {
      ids.push_back(addChromiumProfile(chromiumUserData()));
    }
    GatePair g = makePair(*store, root.path(), ids, padding, chromium);
    for (const auto& [table, row] : {std::pair{"cookie_batch_publication_jobs", parentRow(g.publication)},
                                     std::pair{"cookie_batch_recovery_jobs", parentRow(g.recoveryTask)}}) {
      // Only the table name is joined into the statement, and it comes from the two literals
      // above. The row's values are bound, and parentRow has to deliver them in the order of the
      // eight columns named here.
      exec(std::string("INSERT INTO ") + table +
               "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
           row);
    }
    return g;
  }
  std::string raw(const GatePair& g) { return json::write(json::toValue(g.request())); }

  // The preparation a creation front's capability makes: its binding, consumed in its hook.
  Result<batchRecoveryGateBindingWire> bindAsFront(const GatePair& g) {
    batchRecoveryGateBindingWire bound;
    // The creation carries the current time and a check that accepts any request, so a refusal
    // seen through this helper comes from the preparation itself.
    const batchGateCreation creation{batchUnixNow(), [](const Context&, const batchRecoveryGateRequestWire&) { return true; }};
    auto prepared = service->prepareBatchCookieRecoveryGatesChecked(
        Context::background(), raw(g), nullptr,
        [&](batchRecoveryGatePreparation& p) -> Result<void> {
          // The binding is copied out first, because the preparation is at the caller's disposal
          // only inside the hook. Consuming it with its own context object is required: a hook
          // that returns success without validateOnce makes the whole call fail.
          bound = p.binding.w;
          return p.validateOnce(p.ctx, *manager);
        },
        &creation);
    if (!prepared) return fail(prepared.error());
    EXPECT_TRUE(prepared->prepared && prepared->resourcesRetired);
    EXPECT_EQ(prepared->targets.size(), g.profiles.size());
    return bound;
  }

  // The creator's steps over a bound gate: seal, lease, insert under mu, register, then the run.
  std::string runGate(const GatePair& g, const batchRecoveryGateBindingWire& bound,
                      const std::function<void()>& beforeRun = [] {}) {
    // The envelope from gateTask gets the real binding, and its times are then taken from that
    // binding, so CreatedAt and ExpiresAt name the same window as bound.Created and bound.Expires.
    // This has to precede sealing, since the sealed bytes are what the row stores.
    auto e = gateTask(g);
    e.Binding = bound;
    e.Metadata.CreatedAt = e.Metadata.UpdatedAt = stampAt(bound.Created);
    e.Metadata.ExpiresAt = stampAt(bound.Expires);
    auto sealed = sealBatchGateTask(e);
    EXPECT_TRUE(sealed);
    if (!sealed) return "";
    // The worker blocks on start, which gives beforeRun a moment when the task is stored and
    // registered but has not run. The lease triggers done when it is released.
    auto start = std::make_shared<Latch>(), done = std::make_shared<Latch>();
    auto lease = service->newBatchGateTaskLease(Context::background(), e, done);
    {
      // One hold of mu covers the insert and the registration, so nobody who takes mu finds the
      // stored task without its lease. registerBatchGateTaskLocked expects the caller to hold mu.
      std::lock_guard lock(manager->mu);
      auto inserted = store->withConnection([&](Database& db) -> Result<void> {
        auto tx = Transaction::begin(db);
        if (!tx) return fail(tx.error());
        // Returning here skips the commit, so a refused insert leaves neither the task row nor its
        // audit entry.
        if (auto r = service->insertBatchGateTaskTx(Context::background(), db, *sealed, e); !r) return r;
        return tx->commit();
      });
      EXPECT_TRUE(inserted) << inserted.error().message();
      EXPECT_TRUE(service->registerBatchGateTaskLocked(lease, start));
    }
    // This runs after mu is dropped, since a change may need the lock itself, as the live-process
    // case does.
    beforeRun();
    start->trigger();
    // The worker releases its lease after the finish has written the row, so once this returns the
    // tests can read the task's final state.
    done->wait();
    return e.Metadata.ID;
  }

  // Reads the plain state column, not the state inside the sealed receipt, so the tests also see
  // that the column follows the envelope.
  std::string rowState(const char* table, const std::string& id) {
    return text(std::string("SELECT state FROM ") + table + " WHERE id=?", {id});
  }
  // Counts the two actions that belong to a resolution. The creation and fact entries of the gate
  // task are left out, because those may grow even when the resolution is refused.
  int64_t resolutionAudits() {
    return count(
        "SELECT count(*) FROM audit WHERE action IN ('cookies_batch_recovery_gates_resolution_intent',"
        "'cookies_batch_recovery_gates_resolved')");
  }
  // Nothing of a preparation stays behind: no data mark, registration or cancel entry.
  void expectReleased(const GatePair& g) {
    // Takes mu itself, so a caller must have let go of it first.
    std::lock_guard lock(manager->mu);
    for (const std::string& p : g.profiles) EXPECT_FALSE(manager->dataBusyLocked(p)) << p;
    EXPECT_FALSE(manager->taskRegisteredLocked(g.operationId));
    EXPECT_TRUE(service->batchCookieRecoveryGatePreparations.empty());
  }

  std::unique_ptr<BatchGateService> service;
};

// The full path over two targets: hold, resolve, release. Two targets are needed to show that one
// transaction ends the parents for the whole batch and not for its first profile alone.
TEST_F(BatchGateResolutionBrowserTest, aResolvedGateEndsBothParentsTogetherAndReleasesEveryTarget) {
  GatePair g = storedPair(2);
  auto bound = bindAsFront(g);
  ASSERT_TRUE(bound) << bound.error().message();
  // The binding carries one current entry per target and the exact bytes of both parent records.
  // Those bytes are what the insert later compares with the stored rows.
  EXPECT_EQ(bound->Current.size(), 2u);
  EXPECT_EQ(bound->PublicationRecord, g.publicationBytes());
  EXPECT_EQ(bound->RecoveryRecord, g.recoveryBytes());
  expectReleased(g);
  // Held, every target refuses a start and every data task.
  for (const std::string& p : g.profiles) {
    // An error is the expected answer here: while the parents are unresolved, the check for
    // pending work must refuse each profile. The same call has to succeed at the end of this test.
    EXPECT_FALSE(store->withConnection([&](Database& db) {
      return ensureNoPendingTargetTasksTx(db, p, TargetTaskLevel::publishedTargets);
    })) << p;
  }

  const std::string id = runGate(g, *bound);
  EXPECT_EQ(rowState("cookie_batch_recovery_gate_jobs", id), "resolved");
  // The parents end in different states by design of the record: the publication did not take
  // effect and is failed with a code that says the original was restored, while the recovery is
  // resolved.
  EXPECT_EQ(rowState("cookie_batch_publication_jobs", g.publicationId), "failed");
  EXPECT_EQ(rowState("cookie_batch_recovery_jobs", g.recoveryId), "resolved");
  auto publication = getBatchPublicationTask(*store, g.publicationId);
  auto recovery = getBatchRecoveryTask(*store, g.recoveryId);
  auto gate = getBatchGateTask(Context::background(), *store, id);
  // All three results are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(publication && recovery && gate);
  const auto& pm = publication->envelope.Metadata;
  const auto& rm = recovery->envelope.Metadata;
  EXPECT_EQ(pm.ErrorCode, "cookie_batch_publication_original_restored");
  ASSERT_TRUE(rm.GateResolution);
  // A recovery record that carries a gate resolution is version 2.
  EXPECT_EQ(recovery->envelope.Version, 2);
  // One instant for both rows and the fact.
  EXPECT_EQ(pm.UpdatedAt, rm.UpdatedAt);
  EXPECT_EQ(pm.FinishedAt, rm.UpdatedAt);
  EXPECT_EQ(rm.GateResolution->ResolvedAt, rm.UpdatedAt);
  EXPECT_EQ(rm.GateResolution->OperationID, g.operationId);
  for (const auto& f : pm.Targets) EXPECT_FALSE(f.CleanupPending);
  const auto& gm = gate->Metadata;
  EXPECT_TRUE(gm.IntentRecorded && gm.GatesResolved && gm.ResourcesRetired);
  EXPECT_EQ(gm.ErrorCode, "");
  const std::string finalRecord = json::write(json::toValue(recovery->envelope));
  // The gate keeps the recovery record as it stood after the resolution, byte for byte, so the
  // comparison is with the text of the envelope just read back.
  EXPECT_EQ(gate->FinalRecoveryRecord, std::vector<uint8_t>(finalRecord.begin(), finalRecord.end()));
  for (const char* action : {"cookies_batch_recovery_gate_task_created", "cookies_batch_recovery_gate_task_fact",
                             "cookies_batch_recovery_gates_resolution_intent", "cookies_batch_recovery_gates_resolved"}) {
    EXPECT_GE(count("SELECT count(*) FROM audit WHERE action=?", {std::string(action)}), 1) << action;
  }
  expectReleased(g);
  // Released: the batch chain no longer holds any target.
  for (const std::string& p : g.profiles) {
    auto passes = store->withConnection(
        [&](Database& db) { return ensureNoPendingTargetTasksTx(db, p, TargetTaskLevel::publishedTargets); });
    EXPECT_TRUE(passes) << p << ": " << passes.error().message();
  }
}

// What a refused resolution meets, each a test of its own.
class BatchGateRefusalBrowserTest : public BatchGateResolutionBrowserTest,
                                    public ::testing::WithParamInterface<size_t> {
 public:
  // One refusal: the change is applied while the worker waits, and the run must then end as
  // failed. A case needs nothing but an entry in this table, because the suite's range and test
  // names are both taken from it.
  struct Case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Handed to makePair when the pair is built. Only the last case uses it, with 150000, to get a
    // record too large for the final gate record.
    size_t padding;
    // Changes the world between the creation and the run.
    std::function<void(BatchGateRefusalBrowserTest&, const GatePair&)> change;
    // Whether the run gets as far as recording its intent. The cases that change the world are
    // refused before that point; the oversized record is refused after it, so its task ends with
    // the intent recorded and the gates unresolved.
    bool intent;
  };
  static const std::vector<Case>& cases() {
    // Built on first use, so the table exists whenever the suite's range or a test name asks for
    // it.
    static const std::vector<Case> all = {
        {"aMovedAsideOriginalBesideTheDataDirectory", 0,
         [](BatchGateRefusalBrowserTest& t, const GatePair& g) {
           fs::create_directories(t.root.path() + "/profiles/" + g.profiles[0] + "/.rollback-x");
         },
         false},
        {"aPendingSnapshotFolder", 0,
         [](BatchGateRefusalBrowserTest& t, const GatePair& g) {
           fs::create_directories(t.root.path() + "/backups/snapshots/" + g.profiles[0] + "/.pending-x");
         },
         false},
        {"aFileAddedToTheTree", 0,
         [](BatchGateRefusalBrowserTest& t, const GatePair& g) { t.put(t.userData(g.profiles[0]) + "/Default/x", "x"); },
         false},
        {"aLiveProcessHoldingATarget", 0,
         [](BatchGateRefusalBrowserTest& t, const GatePair& g) {
           std::lock_guard lock(t.manager->mu);
           // Nothing in the run takes this hold away again, so the test body drops it before it
           // checks that the targets are free.
           ManagerTesting::holdForRecoveryLocked(*t.manager, g.profiles[0], 4242);
         },
         false},
        {"theRecoveryRowRewritten", 0,
         [](BatchGateRefusalBrowserTest& t, const GatePair& g) {
           // A copy is rewritten and g stays as it was. Setting UpdatedAt to one second before now
           // gives the row other bytes than the RecoveryRecord in the binding, under the same id.
           GatePair moved = g;
           moved.recoveryTask.Metadata.UpdatedAt = stampAt(batchUnixNow() - 1);
           t.exec("REPLACE INTO cookie_batch_recovery_jobs(id,request_key,profile_id,state,created_at,updated_at,"
                  "receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
                  parentRow(moved.recoveryTask));
         },
         false},
        // The final gate record the finish would seal is measured before anything is written.
        {"aFinalGateRecordPastTheSecretStoresBound", 150000, [](BatchGateRefusalBrowserTest&, const GatePair&) {}, true},
    };
    return all;
  }
};

// The oracle is a comparison of stored bytes: both receipts are read as hex before the run and
// again after it, so even a rewrite with equal meaning would show.
TEST_P(BatchGateRefusalBrowserTest, aRefusedResolutionLeavesBothParentsTheAuditAndTheHoldsAsTheyWere) {
  const Case& c = cases()[GetParam()];
  GatePair g = storedPair(1, c.padding);
  auto bound = bindAsFront(g);
  ASSERT_TRUE(bound) << bound.error().message();
  // Read before the run, because no case touches the publication row.
  const std::string publicationRow = text("SELECT hex(receipt) FROM cookie_batch_publication_jobs WHERE id=?",
                                          {g.publicationId});
  // Taken after the preparation and before the run, so the later comparison covers the run alone.
  const int64_t audits = resolutionAudits();
  std::string recoveryRow;
  const std::string id = runGate(g, *bound, [&] {
    c.change(*this, g);
    // Read after the change, since one case rewrites this very row. The run must leave the
    // rewritten bytes alone, not bring back the earlier ones.
    recoveryRow = text("SELECT hex(receipt) FROM cookie_batch_recovery_jobs WHERE id=?", {g.recoveryId});
  });
  // The state is failed and not cancelled because the lease's run right has not ended: the finish
  // picks cancelled when the deadline or a cancel came first.
  EXPECT_EQ(rowState("cookie_batch_recovery_gate_jobs", id), "failed");
  auto gate = getBatchGateTask(Context::background(), *store, id);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->Metadata.IntentRecorded, c.intent);
  EXPECT_FALSE(gate->Metadata.GatesResolved);
  EXPECT_EQ(text("SELECT hex(receipt) FROM cookie_batch_publication_jobs WHERE id=?", {g.publicationId}),
            publicationRow);
  EXPECT_EQ(text("SELECT hex(receipt) FROM cookie_batch_recovery_jobs WHERE id=?", {g.recoveryId}), recoveryRow);
  EXPECT_EQ(resolutionAudits(), audits);
  {
    std::lock_guard lock(manager->mu);
    // The hold of the live-process case was placed by the test, so it has to go before
    // expectReleased asks whether the profiles are busy.
    for (const std::string& p : g.profiles) ManagerTesting::releaseRecoveryLocked(*manager, p);
  }
  expectReleased(g);
  // Still held by both parents.
  EXPECT_FALSE(store->withConnection([&](Database& db) { return ensureNoPendingTargetTasksTx(db, g.profiles[0], TargetTaskLevel::publishedTargets); }));
}

// The parameter is an index into cases(), so a case added to the table runs without a change here.
INSTANTIATE_TEST_SUITE_P(Refusals, BatchGateRefusalBrowserTest,
                         ::testing::Range(size_t{0}, BatchGateRefusalBrowserTest::cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(BatchGateRefusalBrowserTest::cases()[info.param].name);
                         });

// The hook decides whether a preparation counts: it must call validateOnce exactly once, with the
// preparation's own context object. All cases reuse one pair, which works because each call,
// accepted or refused, must leave nothing registered.
TEST_F(BatchGateResolutionBrowserTest, aPreparationIsSpentOnceAndHoldsNothingAfterItsCall) {
  GatePair g = storedPair(1);
  const batchGateCreation creation{batchUnixNow(), [](const Context&, const batchRecoveryGateRequestWire&) { return true; }};
  struct Case {
    const char* name;
    batchGatePreparedHook hook;
    bool prepared;
  };
  const Case cases[] = {
      {"consumed once", [&](batchRecoveryGatePreparation& p) { return p.validateOnce(p.ctx, *manager); }, true},
      {"consumed twice",
       [&](batchRecoveryGatePreparation& p) -> Result<void> {
         // The first call succeeds, so the refusal comes from the second one.
         if (auto r = p.validateOnce(p.ctx, *manager); !r) return r;
         return p.validateOnce(p.ctx, *manager);
       },
       false},
      {"another context object",
       [&](batchRecoveryGatePreparation& p) {
         // The copy carries the same context but is another object. The preparation goes by the
         // object's identity, not by equal content.
         const Context copy = p.ctx;
         return p.validateOnce(copy, *manager);
       },
       false},
      {"a hook that does not consume it", [](batchRecoveryGatePreparation&) -> Result<void> { return {}; }, false},
      {"written as JSON",
       [&](batchRecoveryGatePreparation& p) -> Result<void> {
         // Both types write as an empty object, so a preparation or binding that ends up in a
         // response or a log shows none of its content.
         EXPECT_EQ(json::write(json::toValue(p)), "{}");
         EXPECT_EQ(json::write(json::toValue(p.binding)), "{}");
         // A second preparation of the same operation is refused while this one is registered.
         EXPECT_FALSE(service->prepareBatchCookieRecoveryGatesChecked(Context::background(), raw(g), nullptr, nullptr,
                                                                      &creation));
         return p.validateOnce(p.ctx, *manager);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared =
        service->prepareBatchCookieRecoveryGatesChecked(Context::background(), raw(g), nullptr, c.hook, &creation);
    EXPECT_EQ(prepared.has_value(), c.prepared);
    if (!prepared) {
      // Each misuse gives the same error code, so the caller is not told which rule the hook
      // broke.
      EXPECT_EQ(findApiError(prepared.error())->Code, "cookie_batch_recovery_gate_intent_invalid");
    }
    // Checked after refused calls as well as accepted ones; anything left over would also make the
    // next case fail on the same operation.
    expectReleased(g);
  }
}

}  // namespace
}  // namespace halvestra
