/*
 * Checks the restore's folder proofs, its single-use handoff and its ownership rule against real
 * directories under a temporary profile root. The fixture lays out a published tree and a stage,
 * then points a hand-filled preparation and execution at them. The layout tests change the folder
 * and ask the proofs directly or as callbacks of the real exchange, while the other two tests need
 * only the in-memory objects. Preparation and execution are shared by a test's table cases, so
 * each case must undo its change or set the fields up again.
 */
#include "cookiebatch/recovery/batch_recovery_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// The layout proofs of a restore on a real profile folder: the published tree in user-data, the
// snapshot's tree in the stage, and the real exchange moving them, its step callbacks asking the
// proofs. Only the fields the proofs read are filled.
class BatchRecoveryRestoreLayoutTest : public ProfileDataTest {
 public:
  void SetUp() override {
    ProfileDataTest::SetUp();
    arrange();
  }
  // A fresh profile with its published user-data and a complete stage beside it.
  void arrange() {
    // Each call makes a new profile, so a table loop can call this again after an exchange has
    // moved the previous trees.
    profile = createProfile();
    P = root.path() + "/profiles/" + profile.id;
    D = userData(profile.id);
    put(D + "/Default/Cookies", "published cookies");
    put(D + "/Local State", "{}");
    stageId = newID();
    // The stage's directory name carries stageId, and the commit marker and rollback tree of the
    // same exchange are named by that id too.
    S = P + "/.restore-" + stageId;
    put(S + "/Default/Cookies", "original cookies");
    put(S + "/Local State", "{}");

    prep.m = manager.get();
    prep.owned.resize(1);
    prep.owned[0].p = profile;
    prep.owned[0].dir = D;
    prep.info = {*batchRecoveryIdentityOf(D)};
    prep.copyPaths = {""};
    prep.copyInfo.resize(1);
    prep.copyTrees.resize(1);
    prep.facts.resize(1);
    prep.facts[0].SnapshotID = newID();
    // exec refers to itself and to prep by address, so both are filled in place as fixture members
    // and not built elsewhere and moved in.
    exec.self = &exec;
    exec.p = &prep;
    exec.stages = {S};
    exec.stageInfo = {*batchRecoveryIdentityOf(S)};
    // The digests are taken while both trees are untouched: original is what the stage must hold,
    // expected what user-data holds before the exchange. The cookie files differ, so the two
    // digests tell which tree lies where.
    exec.original = {*cookiePublicationTree(Context::background(), S)};
    exec.expected = {*cookiePublicationTree(Context::background(), D)};
    exec.leftovers.resize(1);
  }
  void TearDown() override {
    // The proofs' objects are the test's own; nothing of them is retired.
    prep.m = nullptr;
    // The pointers are cut before the base teardown, because prep.m refers to the base fixture's
    // manager and exec's destructor still runs wipe() later.
    exec.p = nullptr;
    ProfileDataTest::TearDown();
  }
  // An empty name gives the final marker, ".pending" the one written before it.
  std::string marker(const std::string& name) const { return P + "/.restore-committed-" + stageId + name; }

  Profile profile;
  std::string P, D, S, stageId;
  batchRecoveryPreparation prep;
  batchRecoveryRestore exec;
};

TEST_F(BatchRecoveryRestoreLayoutTest, atRestOnlyTheKnownCopyTheOwnStageAndASupersededStageMayLieBesideUserData) {
  const std::string copy = P + "/.restore-" + newID(), superseded = newID();
  put(copy + "/Default/Cookies", "candidate cookies");
  prep.copyPaths = {copy};
  prep.copyInfo = {*batchRecoveryIdentityOf(copy)};
  prep.copyTrees = {*cookiePublicationTree(Context::background(), copy)};
  // Only this id is listed as a leftover, so the directory made for it is tolerated while a stage
  // with an unlisted id is refused below.
  exec.leftovers[0] = {superseded};
  fs::create_directory(P + "/.restore-" + superseded);
  ASSERT_TRUE(exec.layout(0));

  // Every undo must bring back what the proofs compare. The replaced stage is therefore renamed
  // back, not copied back: a new directory with equal files would not have the identity kept in
  // stageInfo.
  const struct {
    const char* name;
    std::function<void()> make, undo;
  } cases[] = {
      {"a commit marker", [&] { put(marker(""), prep.facts[0].SnapshotID + "\n"); },
       [&] { fs::remove(marker("")); }},
      {"a rollback tree", [&] { fs::create_directory(P + "/.rollback-" + stageId); },
       [&] { fs::remove(P + "/.rollback-" + stageId); }},
      {"another stage", [&] { fs::create_directory(P + "/.restore-" + std::string(32, 'e')); },
       [&] { fs::remove(P + "/.restore-" + std::string(32, 'e')); }},
      {"a file more in the stage", [&] { put(S + "/extra", "x"); }, [&] { fs::remove(S + "/extra"); }},
      {"a changed known copy", [&] { put(copy + "/Default/Cookies", "other"); },
       [&] { put(copy + "/Default/Cookies", "candidate cookies"); }},
      {"a replaced stage", [&] { fs::rename(S, S + "x"); fs::create_directory(S); fs::copy(S + "x", S, fs::copy_options::recursive); },
       [&] { fs::remove_all(S); fs::rename(S + "x", S); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_FALSE(exec.layout(0));
    c.undo();
    // Accepting the folder again shows that the refusal came from this case's change and that
    // nothing of it reaches the next case.
    EXPECT_TRUE(exec.layout(0));
  }
}

// The exchange runs with the proofs as its step callbacks; a tamper made at one step (and taken
// back right after its proof) must be refused there, and the compensation that follows must be
// accepted at every one of its steps.
TEST_F(BatchRecoveryRestoreLayoutTest, everyStepOfTheExchangeAndOfItsCompensationFindsBothTreesWhereTheyMustBe) {
  using Self = BatchRecoveryRestoreLayoutTest;
  // compensated tells whether user-data had already moved when the proof refused. At
  // "before_original_move" nothing has moved, so there is nothing to bring back; from
  // "after_original_move" on, the published tree must be returned.
  const struct {
    const char* name;
    std::string at;
    std::function<void(Self&)> tamper, undo;
    bool compensated;
  } cases[] = {
      {"untouched", "", nullptr, nullptr, false},
      {"a file written into the published tree", "before_original_move",
       [](Self& t) { put(t.D + "/Default/extra", "x"); }, [](Self& t) { fs::remove(t.D + "/Default/extra"); },
       false},
      {"a commit marker before its time", "after_original_move",
       [](Self& t) { put(t.marker(""), t.prep.facts[0].SnapshotID + "\n"); },
       [](Self& t) { fs::remove(t.marker("")); }, true},
      {"another rollback tree", "after_candidate_move",
       [](Self& t) { fs::create_directory(t.P + "/.rollback-" + std::string(32, 'f')); },
       [](Self& t) { fs::remove(t.P + "/.rollback-" + std::string(32, 'f')); }, true},
      {"a pending marker without its line feed", "after_pending_marker",
       [](Self& t) { std::ofstream(t.marker(".pending"), std::ios::trunc) << t.prep.facts[0].SnapshotID; },
       [](Self& t) { std::ofstream(t.marker(".pending"), std::ios::trunc) << t.prep.facts[0].SnapshotID << "\n"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrange();
    // Kept as a value before the exchange, to compare with user-data once a refused exchange has
    // ended.
    const cookiePublicationDigest published = exec.expected[0];
    std::vector<std::string> refused, compensations;
    auto forward = [&](const std::string& step) -> Result<void> {
      // The untouched case has an empty tamper function, so here stays false and neither empty
      // function is called.
      const bool here = c.tamper && step == c.at;
      if (here) c.tamper(*this);
      auto r = exec.moveLayout(0, step);
      // Undone before the answer is returned, so the exchange and its compensation work on an
      // unaltered folder and stop only because of the proof's refusal.
      if (here) c.undo(*this);
      if (!r) refused.push_back(step);
      return r;
    };
    auto back = [&](const std::string& step) -> Result<void> {
      auto r = exec.compensationLayout(0, step);
      // Refusals are recorded with the step's name instead of asserted here, so the checks after
      // the exchange can name the step that failed.
      compensations.push_back(step + (r ? "" : " refused"));
      return r;
    };
    PublicationResult out = publishPreparedProfileDataWithCompensationCheckpoint(
        Context::background(), root.path(), profile.id, S, forward, prep.facts[0].SnapshotID, back);
    EXPECT_EQ(out.committed, !c.tamper);
    EXPECT_FALSE(out.recoveryPending);
    if (!c.tamper) {
      // The message is evaluated only when the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(refused.empty()) << refused.front();
      EXPECT_EQ(*cookiePublicationTree(Context::background(), D), exec.original[0]);
      continue;
    }
    // Exactly one refusal, at the tampered step: earlier steps passed and no forward step was
    // asked afterwards. For "after_original_move" that means one entry in refused, a non-empty
    // compensations list and the published tree back in user-data.
    EXPECT_EQ(refused, std::vector<std::string>{c.at});
    EXPECT_EQ(out.originalRestored, c.compensated);
    EXPECT_EQ(compensations.empty(), !c.compensated);
    for (const std::string& s : compensations) EXPECT_EQ(s.find("refused"), std::string::npos) << s;
    EXPECT_EQ(*cookiePublicationTree(Context::background(), D), published);
  }
}

// The handoff is spent by the first take that names it rightly, whatever that take finds
// afterwards; a take that names it wrongly leaves it as it was.
TEST_F(BatchRecoveryRestoreLayoutTest, aHandoffIsTakenOnceOnlyByItsOwnerOnItsPreparationsContext) {
  // Shares the store and root with the fixture's manager, so only the manager object itself
  // differs.
  Manager other(*store, root.path());
  Context elsewhere;
  const auto handoff = [&] {
    auto d = std::make_unique<batchOriginalRecoveryDispatch>();
    // The handoff names its own address, which stays valid on return because the object lives on
    // the heap.
    d->self = d.get();
    d->p = &prep;
    d->owner = manager.get();
    // Two bytes, so an empty record after the take shows that it was wiped.
    d->record = {'{', '}'};
    return d;
  };
  const struct {
    const char* name;
    std::function<Result<std::unique_ptr<batchRecoveryRestore>>(batchOriginalRecoveryDispatch*)> take;
    bool spent;
  } cases[] = {
      {"no manager", [&](auto* d) { return takeForOriginalRestore(d, prep.ctx, nullptr); }, false},
      {"another manager", [&](auto* d) { return takeForOriginalRestore(d, prep.ctx, &other); }, false},
      {"another context", [&](auto* d) { return takeForOriginalRestore(d, elsewhere, manager.get()); }, false},
      // The preparation is not registered, so its check refuses once the handoff is spent.
      {"its owner and context", [&](auto* d) { return takeForOriginalRestore(d, prep.ctx, manager.get()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = handoff();
    // All four takes fail; what separates them is whether the handoff was spent, which the next
    // three checks read.
    EXPECT_FALSE(c.take(d.get()));
    EXPECT_EQ(d->consumed, c.spent);
    EXPECT_EQ(d->record.empty(), c.spent);
    EXPECT_EQ(d->p == nullptr, c.spent);
    EXPECT_EQ(prep.originalRestore, nullptr);
  }
  // A handoff discarded before any take is refused even with the right manager and context.
  auto d = handoff();
  batchOriginalRecoveryDispatch::discard(d.get());
  EXPECT_FALSE(takeForOriginalRestore(d.get(), prep.ctx, manager.get()));
  // A dispatch given none of the fields that handoff() sets is refused as well.
  batchOriginalRecoveryDispatch copy;
  EXPECT_FALSE(takeForOriginalRestore(&copy, prep.ctx, manager.get()));
}

// Ownership: the strict sense ends with the window, the task's context and the agent's close; the
// relaxed sense only with the registration itself.
TEST_F(BatchRecoveryRestoreLayoutTest, aRelaxedOwnerOutlivesTheWindowTheContextAndTheCloseButNotTheRegistration) {
  BatchRecoveryService service(*manager);
  const std::string op = newID();
  // The first four cases keep the registration, so the relaxed answer stays true. The last three
  // break one part of it each: the filed entry, the cancel function, or prep's pointer to exec.
  const struct {
    const char* name;
    std::function<void()> change;
    bool strict, relaxed;
  } cases[] = {
      {"registered", [] {}, true, true},
      {"past its window", [&] { prep.created -= 121; }, false, true},
      {"its context ended", [&] { prep.cancel(); }, false, true},
      {"the agent closing", [&] { manager->closing = true; }, false, true},
      {"its entry gone from the filed preparations",
       [&] {
         std::lock_guard lock(manager->mu);
         service.unfilePreparationLocked(prep);
       },
       false, false},
      {"no cancel function filed", [&] { prep.registration.release(); }, false, false},
      {"another execution attached", [&] { prep.originalRestore = nullptr; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, since earlier ones move created back, cancel the context or detach
    // exec.
    prep.self = &prep;
    prep.svc = &service;
    prep.request.OperationID = op;
    prep.created = batchUnixNow();
    std::tie(prep.ctx, prep.cancel) = withCancel(Context::background());
    prep.originalRestore = &exec;
    {
      // The lock covers only this block: owned() takes mu itself, as does one of the changes, so
      // holding it further would block them.
      std::lock_guard lock(manager->mu);
      manager->closing = false;
      // Whatever the previous case left filed is removed first, so that filing the same
      // preparation and operation again succeeds.
      service.unfilePreparationLocked(prep);
      prep.registration.releaseLocked();
      ASSERT_TRUE(service.filePreparationLocked(prep));
    }
    c.change();
    EXPECT_EQ(exec.owned(true), c.strict);
    EXPECT_EQ(exec.owned(false), c.relaxed);
  }
  // service ends with this test while prep lives on in the fixture, so the filing and prep's
  // pointers to the service and to exec are removed here.
  std::lock_guard lock(manager->mu);
  manager->closing = false;
  service.unfilePreparationLocked(prep);
  prep.registration.releaseLocked();
  prep.self = nullptr;
  prep.svc = nullptr;
  prep.originalRestore = nullptr;
}

}  // namespace
}  // namespace halvestra
