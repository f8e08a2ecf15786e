/*
 * Exercises the life of a recovery gate task against a real store: the sealed row, the conditional
 * change, the guard on bound profiles and the passes run at start-up. A test builds a publication
 * and recovery pair in memory, stores the pair as parent rows, binds it into a gate record and
 * seals that record into its own row. It then edits the record, the row or a parent row and checks
 * which results open, settle or are refused. Order matters throughout, because a gate record
 * copies the bytes of its pair at the moment it is built, so later edits to the pair leave the
 * binding as it was.
 */
#include "cookiebatch/gates/batch_gate_task.h"

#include <gtest/gtest.h>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "core/store_test_support.h"
#include "profiledata/pending_work.h"

namespace halvestra {
namespace {

using namespace gatetest;

// Each id is 32 characters of one digit. P4 is never put in a pair, so it stands for a profile
// that no gate task binds.
const std::string P1(32, '1'), P2(32, '2'), P3(32, '3'), P4(32, '4');

// Fixture that holds the four profiles and the helpers which write pairs and gate rows past the
// production code, so that a test can store states the code itself would refuse.
class BatchGateTaskTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The profile rows must exist before any pair is built: makePair reads each one with
    // getProfile and throws when it is missing.
    for (const std::string& p : {P1, P2, P3, P4}) {
      exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES('" + p +
           "','n',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    }
    installBatchGateTaskFamily();
  }

  // Stores one record of a pair as it stands. parentRow seals the text without checking the
  // record's rules, so an invalid parent can be stored too. With replace set, an edited record
  // takes the place of the stored row with the same id.
  template <class Envelope>
  void writeParent(const std::string& table, const Envelope& record, bool replace = false) {
    // The values are bound by position, so this column list must keep the order in which parentRow
    // returns them.
    exec(std::string(replace ? "REPLACE" : "INSERT") + " INTO " + table +
             "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
         parentRow(record));
  }
  void writePair(const GatePair& g, bool replace = false) {
    writeParent("cookie_batch_publication_jobs", g.publication, replace);
    writeParent("cookie_batch_recovery_jobs", g.recoveryTask, replace);
  }
  // Seals through the production code, so the record must be valid. A failed assertion here
  // returns from this helper only, and the test body goes on without the row.
  void insertGate(const batchGateTaskEnvelope& e) {
    auto sealed = sealBatchGateTask(e);
    ASSERT_TRUE(sealed) << "gate task does not seal";
    insertGateRaw(e, *sealed);
  }
  // The plain columns come from the record and the receipt is passed apart, which lets a test put
  // a damaged receipt under correct columns.
  void insertGateRaw(const batchGateTaskEnvelope& e, Blob receipt) {
    const auto& m = e.Metadata;
    exec("INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope)"
         " VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, std::move(receipt), e.Scope});
  }
  Result<batchGateTaskEnvelope> get(const std::string& id) { return getBatchGateTask(Context::background(), *store, id); }
  // The guard alone, outside any change of a task. The except argument names a task that is left
  // out of the check, so that a task does not block itself.
  Result<void> guard(const std::string& profile, const std::string& except = "") {
    return store->withConnection([&](Database& db) { return ensureNoPendingRecoveryGateTx(db, profile, except); });
  }
  std::string gateState(const std::string& id) {
    return text("SELECT state FROM cookie_batch_recovery_gate_jobs WHERE id=?", {id});
  }
  // The sealed bytes as stored. Comparing them before and after a call shows whether the row was
  // rewritten.
  Blob gateReceipt(const std::string& id) {
    return std::get<Blob>(row("SELECT receipt FROM cookie_batch_recovery_gate_jobs WHERE id=?", {id})[0]);
  }
  // This method hides the base class member of the same name, so the member has to be reached
  // through its qualified name.
  std::string root() { return this->StoreTest::root.path(); }
};

// Separates a refused task record from the API errors, such as 404 for an unknown id or 409 for a
// blocked profile. An error that is no startup error gives a null pointer and so false.
bool isTaskError(const Error& e) {
  const StartupError* s = findStartupError(e);
  return s && s->Code == "cookie_batch_recovery_gate_task_invalid";
}

TEST_F(BatchGateTaskTest, aSealedRowOpensAndEveryColumnOrRuleBrokenAloneRefusesIt) {
  GatePair g = makePair(*store, root(), {P1, P2});
  writePair(g);
  auto e = gateTask(g);
  insertGate(e);
  auto opened = get(e.Metadata.ID);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Binding, e.Binding);
  EXPECT_EQ(opened->Metadata, e.Metadata);

  struct Case {
    const char* name;
    std::function<void(batchGateTaskEnvelope&)> edit;
  };
  // Each edit is applied to a fresh copy of the valid queued record, so one case cannot hide
  // behind another. For example, an expiry of created + 121 fails because the rule is exactly
  // created + 120.
  const Case cases[] = {
      {"created with a fraction", [](auto& e) { e.Metadata.CreatedAt.insert(19, ".5"); }},
      {"expiry not created + 120", [&](auto& e) { e.Metadata.ExpiresAt = stampAt(g.created + 121); }},
      {"updated before created", [&](auto& e) { e.Metadata.UpdatedAt = stampAt(g.created - 1); }},
      {"profile not the first target", [](auto& e) { e.Metadata.ProfileID = P2; }},
      {"id equal to the operation", [](auto& e) { e.Metadata.ID = e.Binding.Request.OperationID; }},
      {"queued with a flag", [](auto& e) { e.Metadata.ResourcesRetired = true; }},
      {"running with an error code", [](auto& e) {
         e.Metadata.State = "running";
         e.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
       }},
      {"cancelling without the cancel", [](auto& e) { e.Metadata.State = "cancelling"; }},
      {"cleanup pending without its code", [](auto& e) { e.Metadata.State = "cleanup_pending"; }},
      {"cancelled with the intent", [&](auto& e) {
         // The other facts are those a cancelled task needs: the cancel, the retired resources,
         // the error code and the finish. That leaves the recorded intent as the reason for
         // refusal.
         e.Metadata.State = "cancelled";
         e.CancelRequested = e.Metadata.IntentRecorded = e.Metadata.ResourcesRetired = true;
         e.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
         e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
       }},
      {"failed finished after its update", [&](auto& e) {
         // UpdatedAt still equals the creation time, so a finish at created + 1 lies one second
         // after the last update.
         e.Metadata.State = "failed";
         e.Metadata.ResourcesRetired = true;
         e.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
         e.Metadata.FinishedAt = stampAt(g.created + 1);
       }},
      {"resolved without a final record", [](auto& e) {
         e.Metadata.State = "resolved";
         e.Metadata.IntentRecorded = e.Metadata.GatesResolved = e.Metadata.ResourcesRetired = true;
         e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
       }},
      {"a final record without resolution", [&](auto& e) { e.FinalRecoveryRecord = g.recoveryBytes(); }},
      {"a binding without targets", [](auto& e) { e.Binding.Current.clear(); }},
      {"a binding of another root", [](auto& e) { e.Binding.Root += "/x"; }},
  };
  for (const Case& c : cases) {
    auto broken = e;
    c.edit(broken);
    EXPECT_FALSE(batchGateTaskValid(broken)) << c.name;
    auto sealed = sealBatchGateTask(broken);
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_TRUE(isTaskError(sealed.error())) << c.name;
  }

  // Rows that must not open: columns changed without the receipt, receipts refused before they
  // are unsealed, a receipt whose text is not the record's canonical form.
  const std::string id = e.Metadata.ID;
  std::string plain = json::write(json::toValue(e));
  auto withFinalNull = plain;
  withFinalNull.replace(withFinalNull.find("\"FinalRecoveryRecord\":\"\""), 25, "\"FinalRecoveryRecord\":null");
  // The statements need no WHERE clause because the table holds a single gate row here.
  const struct {
    const char* name;
    std::string sql;
    std::vector<SqlValue> args;
  } rows[] = {
      {"state column", "UPDATE cookie_batch_recovery_gate_jobs SET state='running'", {}},
      {"updated column", "UPDATE cookie_batch_recovery_gate_jobs SET updated_at=?", {stampAt(g.created + 1)}},
      {"empty receipt", "UPDATE cookie_batch_recovery_gate_jobs SET receipt=?", {Blob{}}},
      {"oversized receipt", "UPDATE cookie_batch_recovery_gate_jobs SET receipt=zeroblob(268326230)", {}},
      {"null final record", "UPDATE cookie_batch_recovery_gate_jobs SET receipt=?", {sealText(withFinalNull)}},
      {"spaced text", "UPDATE cookie_batch_recovery_gate_jobs SET receipt=?", {sealText(plain + " ")}},
  };
  for (const auto& r : rows) {
    const Blob kept = gateReceipt(id);
    exec(r.sql, r.args);
    auto refused = get(id);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_TRUE(isTaskError(refused.error())) << r.name;
    EXPECT_FALSE(guard(P2)) << r.name;
    // Puts back the three columns the cases touch. The read that follows proves the row is whole
    // again, so the next refusal belongs to its own case.
    exec("UPDATE cookie_batch_recovery_gate_jobs SET state='queued',updated_at=?,receipt=?", {e.Metadata.UpdatedAt, kept});
    ASSERT_TRUE(get(id)) << r.name;
  }
  // An id without a row is an ordinary API error, not a damaged task.
  EXPECT_EQ(findApiError(get(newID()).error())->Status, 404);
}

TEST_F(BatchGateTaskTest, aRecordPastTheSecretStoreBoundIsRefusedBeforeSealing) {
  GatePair g = makePair(*store, root(), {P1});
  auto e = gateTask(g);
  ASSERT_TRUE(sealBatchGateTask(e));
  // A longer upload, nested in both records the binding holds, keeps the record valid but too long.
  GatePair large = makePair(*store, root(), {P3}, 300000);
  // The padded upload sits in the publication record and again in the publication copy inside the
  // recovery record. The binding carries both, so 300000 bytes of padding count more than once.
  e = gateTask(large);
  // Validity is asserted first, so the refusal below can only come from the length.
  ASSERT_TRUE(batchGateTaskValid(e));
  auto sealed = sealBatchGateTask(e);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(isTaskError(sealed.error()));

  // A queued record that seals, whose resolved form with its final recovery record would not:
  // the resolution must refuse before it writes anything.
  GatePair small = makePair(*store, root(), {P2}, 200000);
  auto queued = gateTask(small);
  ASSERT_TRUE(sealBatchGateTask(queued));
  // The 1000 filler bytes are no recovery record and still pass, so the answer depends on the size
  // of the final record and not on its content.
  EXPECT_TRUE(batchGateResolvedRecordSealable(queued, std::vector<uint8_t>(1000, 'r')));
  EXPECT_FALSE(batchGateResolvedRecordSealable(queued, small.recoveryBytes()));
}

TEST_F(BatchGateTaskTest, theConditionalChangeRefusesWhatARecordNeverChanges) {
  GatePair g = makePair(*store, root(), {P1, P2});
  writePair(g);
  auto e = gateTask(g);
  insertGate(e);
  const std::string id = e.Metadata.ID;
  struct Case {
    const char* name;
    std::function<void(batchGateTaskEnvelope&)> edit;
  };
  // Most cases touch a field that is fixed when the task is written. Moving the creation back by
  // one second also leaves the expiry 121 seconds after it. The last case fails differently: a
  // resolved state without its flags, finish and final record is not a valid record.
  const Case refused[] = {
      {"binding", [](auto& e) { e.Binding.Current[1].current.TreeSHA256 = std::string(64, '0'); }},
      {"id", [](auto& e) { e.Metadata.ID = newID(); }},
      {"created", [&](auto& e) { e.Metadata.CreatedAt = stampAt(g.created - 1); }},
      {"expiry", [&](auto& e) { e.Metadata.ExpiresAt = stampAt(g.created + 119); }},
      {"invalid state", [](auto& e) { e.Metadata.State = "resolved"; }},
  };
  for (const Case& c : refused) {
    const Blob kept = gateReceipt(id);
    const int64_t audits = auditCount();
    // The callback itself succeeds, so the refusal comes from the checks made after it. The
    // receipt and the audit count must then both be as before.
    auto r = changeBatchGateTask(*store, id, [&](batchGateTaskEnvelope& env) -> Result<void> {
      c.edit(env);
      return {};
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(isTaskError(r.error())) << c.name;
    EXPECT_EQ(gateReceipt(id), kept) << c.name;
    EXPECT_EQ(auditCount(), audits) << c.name;
  }

  // A change that edits nothing still moves the stamp and writes its audit row.
  const int64_t audits = auditCount();
  ASSERT_TRUE(changeBatchGateTask(*store, id, [](batchGateTaskEnvelope&) -> Result<void> { return {}; }));
  EXPECT_EQ(auditCount(), audits + 1);
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY rowid DESC LIMIT 1"), "cookies_batch_recovery_gate_task_fact");
  EXPECT_NE(text("SELECT updated_at FROM cookie_batch_recovery_gate_jobs"), e.Metadata.UpdatedAt);

  // A flag set is never cleared.
  ASSERT_TRUE(changeBatchGateTask(*store, id, [](batchGateTaskEnvelope& env) -> Result<void> {
    // The state has to move together with the flag, since a queued task may not carry one.
    env.Metadata.State = "running";
    env.Metadata.IntentRecorded = true;
    return {};
  }));
  // A running task without the intent is valid by itself, so this refusal comes from comparing the
  // record with the stored one.
  EXPECT_FALSE(changeBatchGateTask(*store, id, [](batchGateTaskEnvelope& env) -> Result<void> {
    env.Metadata.IntentRecorded = false;
    return {};
  }));

  // A row moved on between the read and the update changes nothing.
  const std::string before = text("SELECT updated_at FROM cookie_batch_recovery_gate_jobs");
  auto lost = store->withConnection([&](Database& db) {
    return changeBatchGateTaskTx(db, id, [&](batchGateTaskEnvelope&, Database& tx) -> Result<void> {
      // Writes through the same transaction after the record was read, which plays the part of
      // another writer. The stamp no longer matches the one read, so the update finds no row to
      // change.
      auto moved = tx.execute("UPDATE cookie_batch_recovery_gate_jobs SET updated_at='2000-01-01T00:00:00Z'");
      if (!moved) return fail(moved.error());
      return {};
    });
  });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(isTaskError(lost.error()));
  // The 2000 stamp is gone as well: the refusal rolled back what the callback had written.
  EXPECT_EQ(text("SELECT updated_at FROM cookie_batch_recovery_gate_jobs"), before);

  // A final task never changes again.
  ASSERT_TRUE(changeBatchGateTask(*store, id, [](batchGateTaskEnvelope& env) -> Result<void> {
    env.Metadata.State = "failed";
    env.Metadata.ResourcesRetired = true;
    env.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
    env.Metadata.FinishedAt = now();
    return {};
  }));
  // The same empty change was accepted while the task was queued, so the final state alone causes
  // this refusal.
  EXPECT_FALSE(changeBatchGateTask(*store, id, [](batchGateTaskEnvelope&) -> Result<void> { return {}; }));
}

TEST_F(BatchGateTaskTest, theGuardRefusesEveryBoundTargetOfAnActiveTaskOnly) {
  GatePair g = makePair(*store, root(), {P1, P2, P3});
  writePair(g);
  auto e = gateTask(g);
  insertGate(e);
  // The column names the first target only. The guard has to learn of P2 and P3 from the binding
  // inside the sealed receipt.
  EXPECT_EQ(text("SELECT profile_id FROM cookie_batch_recovery_gate_jobs"), P1);
  for (const std::string& p : {P1, P2, P3}) {
    auto r = guard(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(findApiError(r.error())->Status, 409);
    EXPECT_EQ(findApiError(r.error())->Message, "独立门禁处置受保护任务或未知部分事实尚未退休");
    EXPECT_TRUE(guard(p, e.Metadata.ID));
  }
  EXPECT_TRUE(guard(P4));
  // The whole chain ends in the gate guard.
  EXPECT_FALSE(store->withConnection(
      [&](Database& db) { return ensureNoPendingTargetTasksTx(db, P3, TargetTaskLevel::stagedTrees); }));
  // A final task blocks nothing.
  ASSERT_TRUE(changeBatchGateTask(*store, e.Metadata.ID, [](batchGateTaskEnvelope& env) -> Result<void> {
    env.CancelRequested = true;
    env.Metadata.State = "cancelled";
    env.Metadata.ResourcesRetired = true;
    env.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
    env.Metadata.FinishedAt = now();
    return {};
  }));
  for (const std::string& p : {P1, P2, P3}) EXPECT_TRUE(guard(p));
  // One damaged active row refuses every profile.
  auto other = gateTask(g);
  other.Metadata.ProfileID = P1;
  auto sealed = sealBatchGateTask(other);
  ASSERT_TRUE(sealed);
  (*sealed)[sealed->size() - 1] ^= 1;
  // With its receipt damaged, the row's targets cannot be read, so P4 cannot be shown to be free
  // of it. P4 passed the guard earlier in this test.
  insertGateRaw(other, *sealed);
  auto r = guard(P4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTaskError(r.error()));
}

// Runs the two start-up steps on a task left active: first its profiles are held, then the task is
// settled from what the stored recovery row says.
TEST_F(BatchGateTaskTest, startUpHoldsSettlesAndDecidesFromTheRecoveryRow) {
  struct Case {
    const char* name;
    std::string state;
    bool intent;
    // What happened to the pair after the task was written.
    std::function<void(GatePair&)> pairAfter;
    std::string settled;
  };
  // Without the intent nothing was resolved, so the task ends cancelled. With it the recovery row
  // decides: equal to the bound one, apart from its stamp at most, means failed, and a row
  // carrying this task's resolution means resolved.
  const Case cases[] = {
      {"queued", "queued", false, nullptr, "cancelled"},
      {"running without intent", "running", false, nullptr, "cancelled"},
      // The intent was recorded and the pair is as bound: no resolution committed.
      {"intent, pair as bound", "running", true, nullptr, "failed"},
      {"intent, pair re-stamped only", "running", true,
       [](GatePair& g) { g.recoveryTask.Metadata.UpdatedAt = stampAt(g.created - 1); },
       "failed"},
      // The resolution committed and its finish was lost.
      {"intent, resolution committed", "running", true, [](GatePair& g) { resolvePair(g, g.created + 5); }, "resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, whose pair and task would otherwise be read by the passes as well.
    exec("DELETE FROM cookie_batch_recovery_gate_jobs; DELETE FROM cookie_batch_publication_jobs;"
         " DELETE FROM cookie_batch_recovery_jobs;");
    GatePair g = makePair(*store, root(), {P1, P2});
    // Must come before pairAfter, because the binding takes the pair's bytes here. Built
    // afterwards, the task would bind the changed pair and the case would test nothing.
    auto e = gateTask(g, c.state);
    e.Metadata.IntentRecorded = c.intent;
    if (c.pairAfter) c.pairAfter(g);
    writePair(g);
    insertGate(e);

    recoveryTable recovery;
    // P2 starts with an entry for process 4242, so the zero pid checked below shows that the hold
    // replaces an existing entry.
    recovery[P2] = recoveryEntry(4242, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(blockBatchRecoveryGateProfiles(*store, recovery));
    EXPECT_EQ(recovery[P1].pid, 0);
    EXPECT_EQ(recovery[P2].pid, 0);
    EXPECT_FALSE(recovery.contains(P3));

    auto r = recoverBatchRecoveryGateTasks(*store, root());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(gateState(e.Metadata.ID), c.settled);
    auto after = get(e.Metadata.ID);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->Metadata.ResourcesRetired);
    EXPECT_EQ(after->Metadata.GatesResolved, c.settled == "resolved");
    if (c.settled == "resolved") {
      // The interrupted finish is completed from the stored row: the task takes over the exact
      // bytes of the resolved recovery record.
      EXPECT_EQ(after->FinalRecoveryRecord, g.recoveryBytes());
    }
    EXPECT_TRUE(guard(P2));
    // Settled once: the next pass finds nothing to change.
    const Blob kept = gateReceipt(e.Metadata.ID);
    ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
    EXPECT_EQ(gateReceipt(e.Metadata.ID), kept);
    // A settled task holds no profile, so the table stays empty.
    recoveryTable none;
    ASSERT_TRUE(blockBatchRecoveryGateProfiles(*store, none));
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(BatchGateTaskTest, anActiveTaskWhosePairChangedBeyondItsStampStopsTheStart) {
  GatePair g = makePair(*store, root(), {P1});
  writePair(g);
  auto active = gateTask(g, "running");
  insertGate(active);
  // The binding still has Completed as true. This difference is more than a stamp, so the stored
  // pair is no longer the one bound.
  g.recoveryTask.Metadata.Completed = false;
  writePair(g, true);
  auto r = validateBatchRecoveryGateTasks(*store, root());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTaskError(r.error()));
  // A running task without the intent would normally settle as cancelled. Here the pass refuses
  // instead and leaves the row running.
  EXPECT_FALSE(recoverBatchRecoveryGateTasks(*store, root()));
  EXPECT_EQ(gateState(active.Metadata.ID), "running");
}

TEST_F(BatchGateTaskTest, onlyActiveTasksAndTheResolvingTaskAnswerForTheirPair) {
  GatePair g = makePair(*store, root(), {P1, P2});
  writePair(g);
  // An earlier task cancelled at start-up; a later one resolved the same pair.
  auto earlier = gateTask(g, "queued");
  insertGate(earlier);
  ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
  ASSERT_EQ(gateState(earlier.Metadata.ID), "cancelled");
  // gateTask puts this time in the binding and resolvePair copies it into the resolution fact, so
  // it must not change between those two calls.
  g.created = batchUnixNow();
  auto later = gateTask(g, "running");
  later.Metadata.IntentRecorded = true;
  insertGate(later);
  resolvePair(g, g.created);
  writePair(g, true);
  ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
  EXPECT_EQ(gateState(later.Metadata.ID), "resolved");
  // The cancelled task's pair moved on, and a settled task's snapshot may be gone.
  auto snapshot = root() + "/backups/snapshots/" + P1;
  // Both tasks bind this snapshot and both are final by now, so its absence must not stop the
  // validation.
  std::filesystem::remove_all(snapshot);
  EXPECT_TRUE(validateBatchRecoveryGateTasks(*store, root()));
  // The resolving task still answers for its pair.
  g.recoveryTask.Metadata.ExpiresAt = stampAt(0);
  writePair(g, true);
  EXPECT_FALSE(validateBatchRecoveryGateTasks(*store, root()));
}

TEST_F(BatchGateTaskTest, theRecoveryOfTheSameStartOpensAgainAFinalRowOrPairChangedAfterItsValidation) {
  struct Case {
    const char* name;
    bool resolved;
    bool changeParent;
  };
  for (const Case& c : {Case{"cancelled task's own row", false, false}, Case{"resolving task's own row", true, false},
                        Case{"resolving task's recovery row", true, true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cookie_batch_recovery_gate_jobs");
    exec("DELETE FROM cookie_batch_recovery_jobs");
    exec("DELETE FROM cookie_batch_publication_jobs");
    GatePair g = makePair(*store, root(), {P1});
    // The record starts as a cancelled task. For the resolved cases the block below takes the
    // cancel and the error code away again and adds what a resolution needs.
    auto e = gateTask(g, "cancelled");
    e.CancelRequested = e.Metadata.ResourcesRetired = true;
    e.Metadata.ErrorCode = std::string(batchGateTaskErrorCode);
    e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
    if (c.resolved) {
      resolvePair(g, g.created);
      e.Metadata.State = "resolved";
      e.CancelRequested = false;
      e.Metadata.ErrorCode.clear();
      e.Metadata.IntentRecorded = e.Metadata.GatesResolved = true;
      // Taken after resolvePair, so that it equals the recovery row written next. Bytes taken
      // earlier would fail the validation that has to pass first.
      e.FinalRecoveryRecord = g.recoveryBytes();
    }
    writePair(g);
    insertGate(e);
    ASSERT_TRUE(validateBatchRecoveryGateTasks(*store, root()));
    ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
    if (c.changeParent) {
      // Moves only the stamp. An active task tolerates that in its recovery row, but a resolved
      // task holds the row to its final record.
      g.recoveryTask.Metadata.UpdatedAt = stampAt(g.created + 1);
      writePair(g, true);
    } else {
      Blob receipt = gateReceipt(e.Metadata.ID);
      // Flips one bit of the last byte and leaves the plain columns alone, so the damage shows
      // only when the receipt is opened.
      receipt.back() ^= 1;
      exec("UPDATE cookie_batch_recovery_gate_jobs SET receipt=? WHERE id=?", {receipt, e.Metadata.ID});
    }
    // No validation runs in between, so the recovery pass must find the change itself, even though
    // the task is final and has nothing left to settle.
    auto r = recoverBatchRecoveryGateTasks(*store, root());
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTaskError(r.error()));
  }
}

}  // namespace
}  // namespace halvestra
