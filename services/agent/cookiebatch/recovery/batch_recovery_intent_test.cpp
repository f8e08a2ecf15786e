/*
 * Tests the recovery intent and the tracking of a restore against a real store and a temporary
 * root. The base fixture stores a failed publication of two profiles and assembles by hand the
 * binding that a recovery of it should hold. Its tests derive, seal, take and open that binding,
 * changing one condition at a time. The tracking fixture adds a recovery row, registers, starts
 * and preflights it, and copies the stored result into the tracking object. Its tests then compare
 * the row and the audit table after the writes, so they depend on that order of setup.
 */
#include "cookiebatch/recovery/batch_recovery_intent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_tracking.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
#include "cookies/staging/cookie_staging.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"
#include "runtime/manager.h"
#include "tests/support/batch_recovery_rows.h"

namespace halvestra {
namespace {

using namespace testing::recoveryrows;
using platform::testing::ScopedEnv;

// The form of the text tells the error kinds apart: an API error reads "422 some_code", a startup
// error is the bare code, and anything else is its message. Expected strings in these tests with
// no number in front therefore rule out an API error.
std::string codeOf(const Error& e) {
  if (const apiError* a = findApiError(e)) return std::to_string(a->Status) + " " + a->Code;
  if (const StartupError* s = findStartupError(e)) return s->Code;
  return e.message();
}

const std::string intentRefusal = "422 cookie_batch_recovery_intent_invalid";

// A failed two-target publication row and the binding a recovery of it holds.
class BatchRecoveryIntentTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES"
         "('" + P1 + "','a',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL),"
         "('" + P2 + "','b',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    installBatchRecoveryFamily();
    manager = std::make_unique<Manager>(*store, root.path());
    for (int i = 0; i < 2; ++i) {
      auto snap = snapshotFor(root.path(), i == 0 ? P1 : P2);
      ASSERT_TRUE(snap) << snap.error().message();
      snaps[i] = *snap;
    }
    // The snapshots must exist first, because the parent record is built from them.
    parent = failedParent(root.path(), parentId, newID(), P1, P2, snaps);
    writeParent(parent);
    // This recovery envelope is only a source for the binding's fields; the base fixture does not
    // store it as a row.
    const batchRecoveryTaskEnvelope r = recoveryOf(root.path(), parent);
    binding.Root = root.path();
    binding.Request = r.Request;
    binding.Record = r.PublicationRecord;
    binding.Current = r.Current;
    // The real clock is used because deriving and sealing check the window against the current
    // second. A fixed time would fall outside it.
    binding.Created = batchUnixNow();
    binding.Expires = binding.Created + 120;
    // The request in JSON, the form in which recoveryIntentBinding parses it.
    raw = json::write(json::toValue(binding.Request));
  }

  // Replaces the whole table content, so a test can call it again to swap the parent under the
  // same id. The JSON is sealed before the DELETE, and a failed seal returns from this helper with
  // the old row still in place.
  void writeParent(const PubEnvelope& p) {
    const std::string text = json::write(json::toValue(p));
    auto sealed =
        secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    const auto& m = p.Metadata;
    exec("DELETE FROM cookie_batch_publication_jobs");
    exec("INSERT INTO cookie_batch_publication_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
         "scope) VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, *sealed, p.Scope});
  }

  // Sealing and taking can each refuse; both refusals come back through one Result. The permit
  // itself ends with this call, and only what was taken from it is returned.
  Result<batchTaken> sealAndTake(const batchRecoveryBinding& b) {
    auto sealed = sealBatchRecoveryIntent(Context(), *manager, batchUnixNow(), b);
    if (!sealed) return fail(sealed.error());
    return (*sealed)->take(Context(), *manager);
  }

  platform::testing::TempDir home;
  // Members are initialised in the order they are declared, so home must stay above homeVar, which
  // reads its path. Both variables are set before SetUp seals anything.
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  const std::string P1 = std::string(32, '1'), P2 = std::string(32, '2'), parentId = newID();
  std::unique_ptr<Manager> manager;
  ParentSnapshot snaps[2];
  PubEnvelope parent;
  batchRecoveryBinding binding;
  std::string raw;
};

// The binding derived from the row must equal the one assembled by hand, which ties the reading of
// the parent to the fixture's record byte for byte.
TEST_F(BatchRecoveryIntentTest, aBindingIsDerivedFromTheStoredParentAndValidOnlyInsideItsWindow) {
  const std::span<const uint8_t> rawBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  auto derived = recoveryIntentBinding(*store, Context(), *manager, rawBytes, binding.Created, binding.Current);
  ASSERT_TRUE(derived) << codeOf(derived.error());
  EXPECT_TRUE(sameBatchRecoveryBinding(*derived, binding));
  // The window includes its first second and excludes its last: created at 1000, a binding is
  // valid from 1000 to 1119, and refused at 999 and at 1120.
  EXPECT_TRUE(batchRecoveryBindingValid(Context(), binding.Created, binding));
  EXPECT_TRUE(batchRecoveryBindingValid(Context(), binding.Created + 119, binding));
  EXPECT_FALSE(batchRecoveryBindingValid(Context(), binding.Created + 120, binding));
  EXPECT_FALSE(batchRecoveryBindingValid(Context(), binding.Created - 1, binding));

  // A parent that no longer leaves anything to restore, and one whose row is gone.
  PubEnvelope compensated = parent;
  // A reference into the copy, so parent itself stays unchanged and can be written back further
  // down.
  auto& put = compensated.Metadata.Targets[0];
  put.CompensationAttempted = put.CompensationVerified = put.OriginalPreserved = true;
  writeParent(compensated);
  auto derive = [&] {
    return recoveryIntentBinding(*store, Context(), *manager, rawBytes, binding.Created, binding.Current);
  };
  auto none = derive();
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), intentRefusal);
  exec("DELETE FROM cookie_batch_publication_jobs");
  EXPECT_FALSE(derive());
  manager->closing = true;
  // With the good parent back in the table, the closing manager is the one reason left for a
  // refusal.
  writeParent(parent);
  EXPECT_FALSE(derive());
}

// A parent with nothing left to restore is normally refused. The cases start from the one accepted
// shape and depart from it in one respect each.
TEST_F(BatchRecoveryIntentTest, nothingLeftToRestorePassesOnlyWhereAnEarlierRecoveryPutTheTargetsBack) {
  // The parent as an earlier recovery's preflight and restore leave it.
  auto restored = [](PubEnvelope& p) {
    p.Metadata.State = "cleanup_pending";
    p.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
    p.Metadata.FinishedAt.clear();
    // Both targets get the cleanup mark, though only the first was put back. The second case
    // removes the mark from target 1 alone and must be refused.
    for (auto& f : p.Metadata.Targets) f.CleanupPending = true;
    auto& f = p.Metadata.Targets[0];
    f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = true;
  };
  struct Case {
    const char* label;
    std::function<void(PubEnvelope&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"put back by a recovery", restored, true},
      {"put back, one target without its cleanup mark",
       [&](PubEnvelope& p) { restored(p), p.Metadata.Targets[1].CleanupPending = false; }, false},
      {"compensated by the publication itself",
       [](PubEnvelope& p) {
         // The same three facts as in the accepted shape, but state, error code, finish time and
         // cleanup marks stay those of the failed publication. The facts alone must not be enough.
         auto& f = p.Metadata.Targets[0];
         f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = true;
       },
       false},
      {"nothing ever published",
       [&](PubEnvelope& p) {
         restored(p);
         // Without a committed publication there was nothing to put back, so the cleanup state and
         // marks do not make this parent acceptable.
         auto& f = p.Metadata.Targets[0];
         f.PublicationAttempted = f.PublicationCommitted = f.CompensationAttempted = f.CompensationVerified = false;
       },
       false},
  };
  for (const Case& c : cases) {
    PubEnvelope p = parent;
    c.edit(p);
    batchRecoveryBinding b = copyBatchRecoveryBinding(binding);
    const std::string text = json::write(json::toValue(p));
    // The record has to be the JSON of the edited parent; the fixture's record still describes the
    // failed one.
    b.Record.assign(text.begin(), text.end());
    // The current entry now describes target 0 as holding its original tree, with digests taken
    // from the parent's own binding and input. A refusal then stems from the parent's facts, not
    // from a current list that contradicts them.
    b.Current[0].Layout = "original";
    b.Current[0].TreeSHA256 = p.Bindings[0].treeSHA256;
    b.Current[0].CookieSHA256 = p.Input.Targets[0].cookieSHA256;
    EXPECT_EQ(batchRecoveryBindingValid(Context(), b.Created, b), c.valid) << c.label;
    // The binding check and the parent predicate are held to the same answer, so a change to one
    // that leaves the other behind shows up here.
    EXPECT_EQ(batchRecoveryParentRestoredByRecovery(p), c.valid) << c.label;
  }
}

TEST_F(BatchRecoveryIntentTest, anIntentIsTakenOnceByItsOwnManagerAndOpensOnlyAgainstItsBinding) {
  auto sealed = sealBatchRecoveryIntent(Context(), *manager, batchUnixNow(), binding);
  ASSERT_TRUE(sealed) << codeOf(sealed.error());
  // Same store and same root, but another object: the permit belongs to the manager instance. The
  // refused attempt must not use the permit up, since the next take has to succeed.
  Manager other(*store, root.path());
  EXPECT_FALSE((*sealed)->take(Context(), other));
  auto taken = (*sealed)->take(Context(), *manager);
  ASSERT_TRUE(taken) << codeOf(taken.error());
  EXPECT_FALSE((*sealed)->take(Context(), *manager));
  // A view into taken, which therefore has to live until the last open below.
  const std::span<const uint8_t> cipher = taken->cipher.bytes();

  struct Case {
    const char* label;
    std::function<void(batchRecoveryBinding&, std::string& id, int64_t& now)> edit;
    bool opens;
  };
  // The sealed bytes stay the same for all cases; only the expectation, the id or the time
  // changes. "another window" moves both ends by one second, for example from 1000 and 1120 to 999
  // and 1119. The length is still 120 and the present second still lies inside, so only the
  // comparison with the sealed binding can refuse it.
  const Case cases[] = {
      {"as sealed", [](auto&, auto&, auto&) {}, true},
      {"at the end of the window", [](auto& b, auto&, int64_t& now) { now = b.Created + 120; }, false},
      {"one current entry differs", [](auto& b, auto&, auto&) { b.Current[1].TreeSHA256 = hex('4'); }, false},
      {"another record byte", [](auto& b, auto&, auto&) { b.Record.back() = ' '; }, false},
      {"another window", [](auto& b, auto&, auto&) { b.Created -= 1, b.Expires -= 1; }, false},
      {"another intent id", [](auto&, std::string& id, auto&) { id = newID(); }, false},
      {"an id that is no id", [](auto&, std::string& id, auto&) { id = "x"; }, false},
  };
  for (const Case& c : cases) {
    batchRecoveryBinding expected = copyBatchRecoveryBinding(binding);
    std::string id = taken->id;
    int64_t now = batchUnixNow();
    c.edit(expected, id, now);
    auto opened = openBatchRecoveryIntent(Context(), cipher, id, now, expected);
    EXPECT_EQ(opened.has_value(), c.opens) << c.label;
    if (opened) {
      EXPECT_TRUE(sameBatchRecoveryBinding(*opened, binding)) << c.label;
    }
  }
  // A flipped sealed byte does not open.
  std::vector<uint8_t> damaged(cipher.begin(), cipher.end());
  // One bit in the middle of a copy is flipped, so the length is unchanged and only the content
  // differs.
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(openBatchRecoveryIntent(Context(), damaged, taken->id, batchUnixNow(), binding));
}

TEST_F(BatchRecoveryIntentTest, noIntentIsSealedFromACookieTaskOrForAnotherRoot) {
  // Each case may be refused while sealing or while taking, and both ways have to end in the same
  // intent error.
  const std::pair<const char*, std::function<Result<batchTaken>()>> cases[] = {
      {"cookie import task",
       [&] {
         // The task id sits in the context, not in the binding, so an otherwise valid binding is
         // refused because of where the call comes from.
         auto sealed = sealBatchRecoveryIntent(withValue(Context(), &cookieImportTaskKey, newID()), *manager,
                                               batchUnixNow(), binding);
         return sealed ? (*sealed)->take(Context(), *manager) : Result<batchTaken>(fail(sealed.error()));
       }},
      {"cookie rehearsal task",
       [&] {
         auto sealed = sealBatchRecoveryIntent(withValue(Context(), &cookieRehearsalTaskKey, newID()), *manager,
                                               batchUnixNow(), binding);
         return sealed ? (*sealed)->take(Context(), *manager) : Result<batchTaken>(fail(sealed.error()));
       }},
      {"another root",
       [&] {
         batchRecoveryBinding b = copyBatchRecoveryBinding(binding);
         // Only the root differs, which sealing compares with the manager's before it does
         // anything else.
         b.Root += "/x";
         return sealAndTake(b);
       }},
      {"issued before the window",
       [&] {
         // One second before the window opens. The binding is valid now, so it is the issue time
         // that gets refused.
         auto sealed = sealBatchRecoveryIntent(Context(), *manager, binding.Created - 1, binding);
         return sealed ? (*sealed)->take(Context(), *manager) : Result<batchTaken>(fail(sealed.error()));
       }},
  };
  for (const auto& [label, run] : cases) {
    auto r = run();
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(codeOf(r.error()), intentRefusal) << label;
  }
  // Set last, because a closing manager would refuse all the cases above and hide their own
  // reasons.
  manager->closing = true;
  EXPECT_FALSE(sealAndTake(binding));
}

// The identity is the low 32 bits of the device as 8 hex digits, a colon, and the inode as 16.
// Device 0x801 with inode 131074 gives "00000801:0000000000020002".
TEST_F(BatchRecoveryIntentTest, aDirectoryIdentityNamesOnlyADirectory) {
  auto dir = recoveryDirectoryIdentity(root.path());
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
  char want[32];
  std::snprintf(want, sizeof want, "%08x:%016llx", static_cast<unsigned>(st.st_dev & 0xffffffffu),
                static_cast<unsigned long long>(st.st_ino));
  EXPECT_EQ(*dir, want);
  // The temporary stream is closed at the end of this statement, so the file exists when its
  // identity is asked for.
  std::ofstream(root.path() + "/file") << "x";
  auto file = recoveryDirectoryIdentity(root.path() + "/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(codeOf(file.error()), "cookie_batch_recovery_task_invalid");
}

// ---- Tracking ----------------------------------------------------------------------------------

class BatchRecoveryTrackingTest : public BatchRecoveryIntentTest {
 protected:
  void SetUp() override {
    BatchRecoveryIntentTest::SetUp();
    service = std::make_unique<BatchRecoveryService>(*manager);
    batchRecoveryTaskEnvelope e = recoveryOf(root.path(), parent);
    // Created five seconds ago, which leaves about 115 of the 120 seconds for the test. The stamps
    // are set before sealing, because the receipt and the row's columns must carry the same ones.
    const auto created = currentTime() - std::chrono::seconds(5);
    e.Metadata.CreatedAt = e.Metadata.UpdatedAt = formatStamp(created);
    e.Metadata.ExpiresAt = formatStamp(created + std::chrono::seconds(120));
    auto sealed = sealBatchRecoveryTask(e);
    ASSERT_TRUE(sealed) << codeOf(sealed.error());
    const auto& m = e.Metadata;
    exec("INSERT INTO cookie_batch_recovery_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
         "VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, *sealed, e.Scope});
    taskId = m.ID;
    {
      // The lock covers only the registration and is released at the end of this block, before the
      // task is started.
      std::lock_guard lock(manager->mu);
      auto a = service->registerBatchRecoveryTaskLocked(Context(), taskId);
      ASSERT_TRUE(a) << codeOf(a.error());
      armed = std::move(*a);
    }
    ASSERT_TRUE(startBatchRecoveryTask(*store, taskId));
    auto preflight = recordBatchRecoveryPreflight(*manager, taskId);
    ASSERT_TRUE(preflight) << codeOf(preflight.error());
    // Read back after start and preflight, since both may change the row. A tracking copy that
    // differs from the row makes the next write fail, as the cancel test shows.
    auto stored = getBatchRecoveryTask(*store, taskId);
    ASSERT_TRUE(stored);
    // The object points to itself, so it must not be copied or moved from here on; as a fixture
    // member it keeps its address.
    tracking.self = &tracking;
    tracking.m = manager.get();
    tracking.svc = service.get();
    tracking.id = taskId;
    tracking.envelope = stored->envelope;
  }
  void TearDown() override {
    // A test that has finished the task itself sets this to null. Finishing comes before the
    // service is destroyed, and the service goes before the store it works on is torn down.
    if (armed.finish) armed.finish();
    service.reset();
    BatchRecoveryIntentTest::TearDown();
  }
  // Reads the row again instead of trusting tracking.envelope, so the checks see what was written.
  // If the read fails, the test is marked failed and a default fact is returned.
  batchRecoveryTaskFact stored(size_t i) {
    auto t = getBatchRecoveryTask(*store, taskId);
    EXPECT_TRUE(t);
    return t ? t->envelope.Metadata.Targets[i] : batchRecoveryTaskFact{};
  }
  std::string lastAction() { return text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"); }

  std::unique_ptr<BatchRecoveryService> service;
  std::string taskId;
  batchRecoveryArmedTask armed;
  batchRecoveryTaskTracking tracking;
};

TEST_F(BatchRecoveryTrackingTest, everyStepOfTheRestoreIsWrittenAndAuditedBeforeTheNext) {
  const int64_t before = auditCount();
  // Index -1 stands for no target: the call succeeds and leaves no audit row. The same kind of
  // call with target 0 adds exactly one.
  ASSERT_TRUE(tracking.point(nullptr, "before_original_move", -1, ""));
  EXPECT_EQ(auditCount(), before);
  ASSERT_TRUE(tracking.point(nullptr, "before_exchange", 0, ""));
  EXPECT_EQ(auditCount(), before + 1);
  EXPECT_EQ(lastAction(), "cookies_batch_original_recovery_action");

  struct Step {
    const char* label;
    std::function<Result<void>()> run;
    std::string action;
    std::function<bool(const batchRecoveryTaskFact&)> shows;
  };
  const std::string stageDir =
      root.path() + "/profiles/" + P1 + "/.restore-" + tracking.envelope.Metadata.Targets[0].PlannedStageID;
  // The directory has to exist before the stage is recorded, because its identity is taken from
  // the file system.
  std::filesystem::create_directories(stageDir);
  const cookiePublicationDigest original = {{"Default/", "directory"}, {"Default/Cookies", hex('c')}};
  // The same outcome is passed twice. With true as the last argument only the intent is recorded,
  // and with false the committed result.
  const batchOriginalRecoveryFact outcome{1, P1, false, true, true, true, true, false, false};
  // The order matters, as each step builds on the facts before it. The stage is recorded in two
  // passes: the first stores the directory's identity and leaves the digest empty, the second adds
  // the digest.
  const Step steps[] = {
      {"stage intent", [&] { return tracking.planStage(0); }, "cookies_batch_original_recovery_stage_intent",
       [](const auto& f) { return f.StageCreationAttempted; }},
      {"stage identity", [&] { return tracking.stage(original, 0, stageDir, false); },
       "cookies_batch_original_recovery_stage",
       [](const auto& f) { return f.StageCreated && !f.StageIdentity.empty() && f.StageTreeSHA256.empty(); }},
      {"stage digest", [&] { return tracking.stage(original, 0, stageDir, true); },
       "cookies_batch_original_recovery_stage",
       [&](const auto& f) { return f.StageTreeSHA256 == batchPublicationDigest(original); }},
      {"restore intent", [&] { return tracking.fact(outcome, 0, true); }, "cookies_batch_original_recovery_fact",
       [](const auto& f) { return f.RestoreIntentRecorded && !f.RestorationAttempted; }},
      {"before the original moves", [&] { return tracking.point(nullptr, "before_original_move", 0, ""); },
       "cookies_batch_original_recovery_action", [](const auto& f) { return f.RestorationAttempted; }},
      {"the original moved", [&] { return tracking.point(nullptr, "after_original_move", 0, ""); },
       "cookies_batch_original_recovery_action", [](const auto& f) { return f.OriginalMoved; }},
      {"the candidate moved", [&] { return tracking.point(nullptr, "after_candidate_move", 0, ""); },
       "cookies_batch_original_recovery_action", [](const auto& f) { return f.CandidateMoved; }},
      {"the commit marker", [&] { return tracking.point(nullptr, "after_commit_marker", 0, ""); },
       "cookies_batch_original_recovery_action", [](const auto& f) { return f.CommitMarkerConfirmed; }},
      {"the outcome", [&] { return tracking.fact(outcome, 0, false); }, "cookies_batch_original_recovery_fact",
       [](const auto& f) {
         return f.RestorationCommitted && f.OriginalTreeVerified && f.PublicationFactRecorded && !f.CleanupPending;
       }},
      {"stage discarded", [&] { return tracking.discarded(0); }, "cookies_batch_original_recovery_stage_discarded",
       [](const auto& f) { return f.StageDiscarded; }},
  };
  for (const Step& s : steps) {
    auto r = s.run();
    // A failed step ends the test, since later ones rest on it; a wrong audit action or fact is
    // reported and the loop goes on.
    ASSERT_TRUE(r) << s.label << ": " << codeOf(r.error());
    EXPECT_EQ(lastAction(), s.action) << s.label;
    EXPECT_TRUE(s.shows(stored(0))) << s.label;
  }
  EXPECT_EQ(text("SELECT detail FROM audit ORDER BY id DESC LIMIT 1"), std::string(batchRecoveryAuditDetail));

  // The same stage again is the same fact; another directory is refused and writes nothing.
  ASSERT_TRUE(tracking.stage(original, 0, stageDir, false));
  const std::string otherDir = stageDir + "-other";
  std::filesystem::create_directories(otherDir);
  // Counted after the repeated call, so the comparison below covers the refused directory alone.
  const int64_t audits = auditCount();
  auto moved = tracking.stage(original, 0, otherDir, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), "cookie_batch_recovery_task_invalid");
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(BatchRecoveryTrackingTest, aCancelIsAcceptedOnceButStopsNewStagesAndTheFinishEndsEveryWrite) {
  {
    std::lock_guard lock(manager->mu);
    // The cancel changes the stored row while tracking still holds the older envelope, which is
    // the difference the next write has to accept.
    ASSERT_TRUE(service->cancelBatchRecoveryTaskLocked(taskId));
  }
  // The next write after the cancel is accepted once the row reads "cancelling".
  const int64_t cancelled = auditCount();
  ASSERT_TRUE(tracking.point(nullptr, "before_exchange", 1, ""));
  EXPECT_EQ(auditCount(), cancelled + 1);
  EXPECT_EQ(tracking.envelope.Metadata.State, "cancelling");
  const int64_t audits = auditCount();
  // Recording a step is still allowed after the cancel, but a new stage is not: it ends with 408
  // and writes no audit row.
  auto planned = tracking.planStage(1);
  ASSERT_FALSE(planned);
  EXPECT_EQ(codeOf(planned.error()), "408 request_cancelled");
  EXPECT_EQ(auditCount(), audits);

  // A foreign change other than a cancel makes the next write fail.
  tracking.envelope.Metadata.Targets[1].OriginalMoved = true;
  EXPECT_FALSE(tracking.point(nullptr, "before_exchange", 1, ""));
  // Undoing the change makes the copy match the row again. The write that follows succeeds, so the
  // refused one did not spoil the tracking.
  tracking.envelope.Metadata.Targets[1].OriginalMoved = false;
  ASSERT_TRUE(tracking.point(nullptr, "before_exchange", 1, ""));

  armed.finish();
  // Keeps TearDown from finishing the task a second time.
  armed.finish = nullptr;
  auto late = tracking.point(nullptr, "before_exchange", 0, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(codeOf(late.error()), "cookie_batch_recovery_task_invalid");
  // The single extra row is the write that succeeded after the change was undone. The refused
  // stage, the mismatched write and this late one added none.
  EXPECT_EQ(auditCount(), audits + 1);
}

}  // namespace
}  // namespace halvestra
