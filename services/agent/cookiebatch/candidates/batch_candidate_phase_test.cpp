/*
 * Exercises the ways the candidate phase can end before it takes a backup. Each test builds a
 * valid upload for two profiles in a driver, spoils one thing, runs the service and reads back
 * what the driver's hooks recorded. Input refused at admission reaches neither the reserve hook
 * nor the finish hook, whereas a failure after the reserve hook must still be reported through
 * finish. Whichever way a run ends, it must leave no busy mark, registered task or candidate entry
 * of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/candidates/batch_candidate_test_support.h"
#include "cookies/staging/cookie_staging.h"
#include "core/profiles.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/data_gate.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace candidatetest;
namespace fs = std::filesystem;

// Fixture with two profiles whose targets match the stored rows, so that a test has to alter just
// the field it is about.
class BatchCandidatePhaseTest : public ProfileDataTest {
 public:
  void SetUp() override {
    ProfileDataTest::SetUp();
    service = std::make_unique<BatchCandidateService>(*manager);
    for (int i = 0; i < 2; ++i) {
      Profile p = createProfile();
      setRuntime(p.id, "chrome", "120.0.6099.109");
      // Read again after setRuntime, so that the target carries number and updatedAt as the store
      // has them now; a stale updatedAt would count as a changed profile.
      auto fresh = getProfile(*store, p.id);
      ASSERT_TRUE(fresh);
      targets.push_back(
          {fresh->number, fresh->id, fresh->updatedAt, "120.0.6099.109", std::string(64, 'c')});
    }
    driver = std::make_unique<Driver>(*manager);
  }
  void TearDown() override {
    // Driver and service were built on the manager, so they go before the base class tears it
    // down.
    driver.reset();
    service.reset();
    ProfileDataTest::TearDown();
  }
  std::string file(const std::string& name) {
    return std::string(netscapeHeader) +
           netscapeLine("a.test", "/", false, batchUnixNow() + 86400, name, "v");
  }
  // Both targets in one zip, by profile number.
  std::vector<uint8_t> bothTargets() {
    return zipOf({{std::to_string(targets[0].sequence) + ".txt", file("one")},
                  {std::to_string(targets[1].sequence) + ".txt", file("two")}});
  }
  bool busy(const std::string& id) {
    std::lock_guard lock(manager->mu);
    return manager->dataBusyLocked(id);
  }
  // Checks the three places a run could leave something: busy marks, the manager's registered
  // tasks and the service's own candidate entries. busy() takes the manager's mutex itself, so its
  // loop must finish before the lock below is taken; with a plain mutex the other order would
  // deadlock.
  void expectNothingHeld(const std::string& label) {
    for (const auto& t : targets) EXPECT_FALSE(busy(t.profileId)) << label;
    std::lock_guard lock(manager->mu);
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u) << label;
    EXPECT_TRUE(service->batchCookieCandidates.empty()) << label;
  }
  // The snapshot folder of a profile is enough to count, even when it is empty.
  bool anySnapshot() {
    return fs::exists(root.path() + "/backups/snapshots/" + targets[0].profileId) ||
           fs::exists(root.path() + "/backups/snapshots/" + targets[1].profileId);
  }

  std::unique_ptr<BatchCandidateService> service;
  std::unique_ptr<Driver> driver;
  std::vector<batchCookieTarget> targets;
};

// Each case makes one edit to otherwise valid input and expects the same contract error. The
// checks after the run show that the refusal came before anything was reserved, recorded or
// written.
TEST_F(BatchCandidatePhaseTest, admissionRefusalsReserveNothing) {
  using Edit = std::function<void(BatchCandidatePhaseTest&, Driver&, Context&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"deadline half a second after the expiry",
       [](auto&, Driver& d, Context& ctx) {
         // The latest allowed deadline comes from the same function the phase's callers use, and
         // the case exceeds it by 500 ms. A comparison in whole seconds could miss that.
         auto exact = batchCandidateDeadline(Context(), d.expires).first.deadline();
         ctx = withDeadline(Context(), *exact + std::chrono::milliseconds(500)).first;
       }},
      {"one file for two targets",
       [](BatchCandidatePhaseTest& t, Driver& d, Context&) {
         // The upload is a single text file named after the first target, while the target list
         // still has two entries.
         const std::string text = t.file("one");
         d.build(t.targets, "txt", std::to_string(t.targets[0].sequence) + ".txt",
                 std::vector<uint8_t>(text.begin(), text.end()));
       }},
      {"one profile twice",
       [](auto&, Driver& d, Context&) {
         // The second target keeps its own sequence and takes the first one's profile id, so only
         // the ids collide.
         d.prepared.targets[1].profileId = d.prepared.targets[0].profileId;
       }},
      {"sequence not the file's",
       [](auto&, Driver& d, Context&) { std::swap(d.prepared.targets[0], d.prepared.targets[1]); }},
      {"empty updated at",
       [](auto&, Driver& d, Context&) { d.prepared.targets[0].updatedAt.clear(); }},
      {"fewer planned snapshots than targets",
       [](auto&, Driver& d, Context&) { d.tracking.snapshots.pop_back(); }},
      {"one planned snapshot twice",
       [](auto&, Driver& d, Context&) { d.tracking.snapshots[1] = d.tracking.snapshots[0]; }},
      {"planned snapshot not an id",
       [](auto&, Driver& d, Context&) { d.tracking.snapshots[0] = "../x"; }},
      {"source digest", [](auto&, Driver& d, Context&) { d.prepared.source.back() ^= 1; }},
      {"request unconfirmed",
       [](auto&, Driver& d, Context&) { d.prepared.request.confirmEncryptedBackup = false; }},
      {"another tracking record",
       [](auto&, Driver& d, Context&) {
         // Static because the hooks keep its address after this lambda has returned. Its content
         // is valid, but it is not the record passed to the run.
         static batchCandidateTaskTracking other;
         d.prepared.hooks.tracking = &other;
       }},
      {"no prepare", [](auto&, Driver& d, Context&) { d.prepared.hooks.prepare = nullptr; }},
      {"task check fails", [](auto&, Driver& d, Context&) { d.cancelled = true; }},
      {"cookie import marker",
       [](auto&, Driver&, Context& ctx) {
         ctx = withValue(ctx, &cookieImportTaskKey, std::string(32, 'a'));
       }},
  };
  for (const auto& [label, edit] : cases) {
    // A new driver for each case keeps one edit from leaking into the next.
    Driver d(*manager);
    d.build(targets, "zip", "cookies.zip", bothTargets());
    Context parent;
    edit(*this, d, parent);
    batchCandidateOutcome out;
    // Only the deadline case sets a deadline on the parent. It calls the service directly, so that
    // the edited deadline arrives there unchanged.
    if (parent.deadline()) {
      out = service->runBatchCookieCandidatePrepared(parent, d.containerFormat, d.sourceName,
                                                     d.tracking, d.prepared);
    } else {
      out = d.run(*service, parent);
    }
    expectError(out.error, 422, "cookie_batch_candidate_contract_invalid", label);
    EXPECT_EQ(d.reservedCalls, 0) << label;
    EXPECT_FALSE(d.finished.has_value()) << label;
    EXPECT_TRUE(d.stages.empty()) << label;
    expectNothingHeld(label);
  }
  EXPECT_FALSE(anySnapshot());
}

// One target is already reserved by someone else. The phase must give back whatever it took
// without waiting and leave the other holder's reservation alone.
TEST_F(BatchCandidatePhaseTest, aTargetHeldElsewhereReleasesTheOthersAtOnce) {
  auto other = manager->reserveSnapshotData(targets[1].profileId);
  ASSERT_TRUE(other) << other.error().text();
  driver->build(targets, "zip", "cookies.zip", bothTargets());
  auto out = driver->run(*service);
  expectError(out.error, 422, "cookie_batch_publication_failed", "held elsewhere");
  EXPECT_FALSE(out.result.completed);
  // The run never got all its targets, so there is no final record to write.
  EXPECT_FALSE(driver->finished.has_value());
  EXPECT_FALSE(busy(targets[0].profileId));
  // This mark belongs to the reservation made above; the phase must not clear it on its way out.
  EXPECT_TRUE(busy(targets[1].profileId));
  other->release();
  expectNothingHeld("after the other release");
  EXPECT_FALSE(anySnapshot());
}

TEST_F(BatchCandidatePhaseTest, aChangedProfileStopsBeforeAnyBackupAndFinishesFailed) {
  driver->build(targets, "zip", "cookies.zip", bothTargets());
  // Not empty, so it passes admission, but it differs from the stored row and is found only once
  // the targets are reserved.
  driver->prepared.targets[1].updatedAt = "2020-01-01T00:00:00Z";
  auto out = driver->run(*service);
  expectError(out.error, 422, "cookie_batch_publication_failed", "changed profile");
  // The reserve hook ran once, so from here on the phase owes the task a final record, even for a
  // failure.
  EXPECT_EQ(driver->reservedCalls, 1);
  ASSERT_TRUE(driver->finished.has_value());
  EXPECT_FALSE(driver->finished->completed);
  EXPECT_FALSE(driver->finished->writeAuthority);
  ASSERT_EQ(driver->finished->targets.size(), 2u);
  for (const batchCandidateFact& f : driver->finished->targets) {
    // Ids were planned in the tracking record, but a fact names a snapshot only once one exists.
    EXPECT_TRUE(f.snapshotId.empty());
    EXPECT_FALSE(f.cleanupPending);
  }
  expectError(driver->finishedError, 422, "cookie_batch_publication_failed", "finish");
  EXPECT_EQ(driver->prepareCalls, 0);
  expectNothingHeld("changed profile");
  EXPECT_FALSE(anySnapshot());
}

TEST_F(BatchCandidatePhaseTest, aFailedFinishLeavesNoMarkBehind) {
  driver->build(targets, "zip", "cookies.zip", bothTargets());
  driver->prepared.targets[0].updatedAt = "2020-01-01T00:00:00Z";
  // The changed profile already makes the run fail; this makes storing that failure fail as well.
  driver->finishResult = fail("the final record could not be stored");
  auto out = driver->run(*service);
  // The finish failure replaces the earlier error: the changed profile alone would give
  // cookie_batch_publication_failed.
  expectError(out.error, 422, "cookie_batch_candidate_contract_invalid", "finish failed");
  EXPECT_EQ(driver->reservedCalls, 1);
  ASSERT_TRUE(driver->finished.has_value());
  EXPECT_FALSE(out.result.completed);
  // Every target is pending although nothing was written, because without a stored final record
  // none may be reported as settled.
  for (const batchCandidateFact& f : out.result.targets) EXPECT_TRUE(f.cleanupPending);
  // The task's row, still running, is what holds the targets now.
  expectNothingHeld("finish failed");
}

}  // namespace
}  // namespace halvestra
