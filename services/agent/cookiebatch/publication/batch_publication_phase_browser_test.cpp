// A publication task run by its worker through the candidate phase on profiles whose cookie
// store Debian's Chromium wrote, the same Chromium proving every copy headless over the pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cookiebatch/candidates/batch_candidate_browser_test_support.h"
#include "cookiebatch/candidates/batch_candidate_test_support.h"
#include "cookiebatch/publication/batch_publication_contract.h"
#include "cookiebatch/publication/batch_publication_phase.h"
#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookies/store/cookie_database.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"
#include "tests/support/chromium_cookie_store.h"

namespace halvestra {
namespace {

using namespace candidatetest;
namespace fs = std::filesystem;

// Writes the Chromium store once per process, on the first call, and keeps it until the process
// ends because the directory is a static. The answer is the parent directory, so callers append
// "/user-data" themselves.
const std::string& chromiumUserData() {
  static halvestra::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    halvestra::testing::ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 1;
    shape.perHost = 3;
    halvestra::testing::writeChromiumCookieStore(dir.path() + "/user-data", shape);
  });
  return dir.path();
}

// Builds the candidate and publication services over the base fixture's manager and drives whole
// tasks through the hooks, without a public front. A test adds targets, records each user-data
// tree, calls runTask, and then compares the stored row, the audit rows and the trees on disk with
// what it recorded.
class BatchPublicationPhaseBrowserTest : public ChromiumTargetTest {
 public:
  void SetUp() override {
    // The base set-up comes first, since both services are built from the manager it provides.
    ChromiumTargetTest::SetUp();
    candidates = std::make_unique<BatchCandidateService>(*manager);
    tasks = std::make_unique<BatchPublicationTaskService>(*manager);
  }
  void TearDown() override {
    // The override points at an object on a test's stack, so it must not outlive the test even
    // when the body leaves early.
    setProfileFileOpsForTesting(nullptr);
    // The task service goes before the candidate service, because the phases installed in it were
    // built from a reference to that service. Both go before the base tears down the manager.
    tasks.reset();
    candidates.reset();
    ChromiumTargetTest::TearDown();
  }
  batchCookieTarget addTarget() { return addChromiumTarget(chromiumUserData() + "/user-data"); }
  // Builds an input with one archive entry per target and all three confirmations set. OperationID
  // gets a fresh id here, which runTask replaces with its own.
  batchPublicationTaskInput inputFor(const std::vector<batchCookieTarget>& targets) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Each entry is named after its target's sequence, so sequence 7 gives "7.txt". Its one cookie
    // expires a day ahead and carries the first six characters of the profile id, so a profile
    // starting "ab12cd" gets the value "fresh-ab12cd".
    for (const auto& t : targets)
      entries.push_back({std::to_string(t.sequence) + ".txt",
                         std::string(netscapeHeader) + netscapeLine("h0.test", "/", false, batchUnixNow() + 86400,
                                                                    "c0", "fresh-" + t.profileId.substr(0, 6))});
    batchPublicationTaskInput in;
    in.Strategy = std::string(batchPublicationStrategy);
    in.MissingAttributes = std::string(batchPublicationMissingAttributes);
    in.OperationID = newID();
    in.ContainerFormat = "zip";
    in.SourceName = "cookies.zip";
    in.Source = zipOf(entries);
    // The digest covers the finished zip bytes, so it has to follow the assignment of Source.
    in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
    in.Targets = targets;
    in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
    in.RecoveryModel = std::string(batchPublicationRecoveryModel);
    return in;
  }
  // Lists the dot-named entries lying directly in the profile's directory and in its snapshot
  // directory. Commit markers have such names (".restore-committed-..."), so an empty answer means
  // the exchange left nothing of that kind behind. Deeper levels are not searched.
  std::vector<std::string> residue(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& dir : {root.path() + "/profiles/" + id, root.path() + "/backups/snapshots/" + id}) {
      // A directory that does not exist counts as holding no residue; iterating it would throw.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".")) out.push_back(name);
      }
    }
    return out;
  }

  // Creates, arms and runs a task of the targets through the front's hooks; answers its id.
  std::string runTask(const std::vector<batchCookieTarget>& targets, const batchPublicationSourceCheck& check,
                      const std::string& operation = newID()) {
    tasks->setPhases(batchPublicationPhases(*tasks, *candidates));
    // Starts from the default hooks and lets the task service fill in its own; the check below
    // stops short of proving more than that the register and run hooks are set.
    BatchPublicationTaskHooks hooks = defaultBatchPublicationTaskHooks();
    tasks->fillTaskHooks(hooks);
    EXPECT_TRUE(hooks.registerBatchPublicationTaskLocked && hooks.runBatchPublicationTaskFromSource);
    batchPublicationTaskInput in = inputFor(targets);
    // The caller's id replaces the generated one, so a test can know the id before the run starts,
    // as the cancel test needs.
    in.OperationID = operation;
    auto created = hooks.createBatchPublicationTaskAt(*store, root.path(), newID(), 0, in);
    // Two things must hold: the call did not fail, and the value it answered is true.
    EXPECT_TRUE(created && *created) << (created ? "" : created.error().message());
    std::pair<Context, std::function<void()>> armed;
    {
      // The lock covers the registration only. The block ends before the run, so the worker does
      // not start with the manager's mutex held by this thread.
      std::lock_guard lock(manager->mu);
      auto r = hooks.registerBatchPublicationTaskLocked(*manager, Context::background(), in.OperationID);
      EXPECT_TRUE(r) << r.error().message();
      // A refused registration leaves nothing to run or release; the id is still answered so that
      // the caller's own checks report the row's state.
      if (!r) return in.OperationID;
      armed = *r;
    }
    hooks.runBatchPublicationTaskFromSource(*manager, armed.first, in.OperationID, check);
    // The second half of the armed pair is called only once the run has returned, as the context
    // in the first half is in use until then. The callers read the final row straight after this.
    armed.second();
    return in.OperationID;
  }

  // The publication's own end rows of the task: exactly one, answered by its action.
  std::string endedAs(const std::string& id) {
    // Collects every end row found instead of stopping at the first, so a wrong count shows in the
    // failed comparison. Two completed rows and one failed row would give
    // "cookies_batch_publication_completed*2+cookies_batch_publication_failed"; no row gives an
    // empty string.
    std::string action;
    for (const char* a :
         {"cookies_batch_publication_completed", "cookies_batch_publication_failed"}) {
      // The detail text is matched too, so a row with the same action but another detail is not
      // counted.
      const int64_t n = count(
          "SELECT count(*) FROM audit WHERE entity_type='operation' AND entity_id=? AND action=? "
          "AND detail=?",
          {id, std::string(a),
           std::string(
               "独立内部批量发布与逐目标补偿实际事实已核对；非跨环境事务，不产生历史执行资格")});
      if (n > 0)
        action +=
            (action.empty() ? "" : "+") + std::string(a) + (n > 1 ? "*" + std::to_string(n) : "");
    }
    return action;
  }

  void expectSecondStopsBeforeItsCommit(const std::function<void(const std::string& userData)>& step);

  // Declared before the task service so that implicit destruction, which runs in reverse order,
  // also removes the task service first.
  std::unique_ptr<BatchCandidateService> candidates;
  std::unique_ptr<BatchPublicationTaskService> tasks;
};

TEST_F(BatchPublicationPhaseBrowserTest, aTaskProvesEveryTargetOnACopyAndPublishesOnlyItsCookieStore) {
  const std::vector<batchCookieTarget> targets = {addTarget(), addTarget()};
  // The trees are taken once both targets exist and before the run, as the baseline for the source
  // check and for the comparison afterwards.
  std::vector<cookiePublicationDigest> before;
  for (const auto& t : targets) before.push_back(cookiePublicationTree(Context(), userData(t.profileId)).value());
  int sourceChecks = 0;
  const std::string id = runTask(
      targets, [&](const Context&, const std::vector<batchPublicationHeldReservation>& held) -> Result<void> {
        ++sourceChecks;
        EXPECT_EQ(held.size(), targets.size());
        // Bounded by both sizes, because the EXPECT above does not stop the test when they differ.
        // Holds are expected in the order of the targets.
        for (size_t i = 0; i < held.size() && i < targets.size(); ++i) {
          EXPECT_EQ(held[i].profile.id, targets[i].profileId);
          EXPECT_EQ(held[i].directory, userData(targets[i].profileId));
          EXPECT_EQ(held[i].tree, before[i]);
        }
        return {};
      });
  EXPECT_EQ(sourceChecks, 1);

  auto row = getBatchPublicationTask(*store, id);
  ASSERT_TRUE(row);
  const auto& md = row->envelope.Metadata;
  // Every target proven on its copy and the copy exchanged into its user-data: each user-data is
  // its original file for file but the cookie store, with no exchange entry left beside it.
  EXPECT_EQ(md.State, "succeeded");
  EXPECT_EQ(md.ErrorCode, "");
  EXPECT_EQ(row->envelope.Bindings.size(), targets.size());
  EXPECT_EQ(row->envelope.Resources.size(), targets.size());
  // Fatal, since the loop below indexes the facts by target.
  ASSERT_EQ(md.Targets.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& f = md.Targets[i];
    const std::string label = "target " + std::to_string(i);
    EXPECT_EQ(f.SnapshotID, f.PlannedSnapshotID) << label;
    EXPECT_TRUE(f.Verified && f.ReplacementVerified && f.RestartVerified) << label;
    EXPECT_TRUE(f.CopyDiscarded && f.PublicationAttempted && f.PublicationCommitted) << label;
    EXPECT_FALSE(f.CleanupPending || f.CompensationAttempted) << label;
    const std::string ud = userData(targets[i].profileId);
    auto after = cookiePublicationTree(Context(), ud).value();
    // Collects differences in both directions: the first loop finds files removed or altered, the
    // second finds files added. Comparing with exactly one name therefore also proves that the
    // cookie store did change.
    std::set<std::string> changed;
    for (const auto& [name, digest] : before[i]) {
      auto it = after.find(name);
      if (it == after.end() || it->second != digest) changed.insert(name);
    }
    for (const auto& [name, digest] : after) {
      if (!before[i].contains(name)) changed.insert(name);
    }
    EXPECT_EQ(changed, (std::set<std::string>{"Default/Cookies"})) << label;
    auto cookies = inspectCookieClearFile(ud);
    ASSERT_TRUE(cookies) << label;
    // The published store must have the digest recorded for the proven candidate, and the next
    // check makes sure that this is not the digest the target started with.
    EXPECT_EQ(cookies->preview.sha256, row->envelope.Resources[i].Candidate.CookieSHA256) << label;
    EXPECT_NE(cookies->preview.sha256, targets[i].cookieSHA256) << label;
    EXPECT_TRUE(residue(targets[i].profileId).empty()) << label;
    auto backup = readSnapshotManifest(root.path(), targets[i].profileId, f.SnapshotID);
    ASSERT_TRUE(backup) << label;
    EXPECT_EQ(backup->manifest.source, "before_cookie_batch_overwrite") << label;
  }
  for (const char* action : {"cookies_batch_publication_task_resources", "cookies_batch_publication_task_finished"})
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE entity_id=? AND action=?", {id, action}), 1) << action;
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE entity_id=? AND action='cookies_batch_publication_task_bound'",
                  {id}),
            1);
  EXPECT_EQ(
      count("SELECT count(*) FROM audit WHERE entity_id=? AND action='cookies_batch_publication_task_finished'", {id}),
      1);
  EXPECT_EQ(endedAs(id), "cookies_batch_publication_completed");
  // The publication's end is recorded before the task's final write.
  EXPECT_EQ(count("SELECT count(*) FROM audit a, audit b WHERE a.entity_id=? AND "
                  "b.entity_id=a.entity_id AND "
                  "a.action='cookies_batch_publication_completed' AND "
                  "b.action='cookies_batch_publication_task_finished' AND a.id < b.id",
                  {id}),
            1);
}

// At the commit marker of one profile's exchange: runs the test's step there, then writes it
// or, without a step, refuses it, so that the publication stops short of its commit.
class CommitMarkerOps : public ProfileFileOps {
 public:
  CommitMarkerOps(std::string profile, std::function<void()> step = {})
      : profile_(std::move(profile)), step_(std::move(step)) {}
  // Only a write whose path contains the profile id and whose file name has the marker prefix is
  // intercepted. Other writes, including the first target's marker, go to the real operation.
  Result<void> writeDurableFile(const std::string& path, std::string_view bytes) override {
    if (path.find(profile_) != std::string::npos &&
        fs::path(path).filename().string().starts_with(".restore-committed-")) {
      if (!step_) return fail("commit refused by the test");
      step_();
    }
    return ProfileFileOps::writeDurableFile(path, bytes);
  }

 private:
  std::string profile_;
  std::function<void()> step_;
};

// Two targets whose second exchange stops short of its commit, the step run at its commit marker
// with the second user-data (none refuses the marker): the exchange undoes itself, the first
// target goes back from its backup, and every fact says so.
void BatchPublicationPhaseBrowserTest::expectSecondStopsBeforeItsCommit(
    const std::function<void(const std::string& userData)>& step) {
  BatchPublicationPhaseBrowserTest& t = *this;
  const std::vector<batchCookieTarget> targets = {t.addTarget(), t.addTarget()};
  std::vector<cookiePublicationDigest> before;
  for (const auto& x : targets) before.push_back(cookiePublicationTree(Context(), t.userData(x.profileId)).value());
  const std::string second = t.userData(targets[1].profileId);
  // An empty step must stay an empty function. Wrapping it in the lambda regardless would make
  // step_ look set, and the marker would reach a call of an empty std::function, which throws,
  // instead of being refused.
  CommitMarkerOps ops(targets[1].profileId,
                      step ? std::function<void()>([&] { step(second); }) : std::function<void()>());
  setProfileFileOpsForTesting(&ops);
  const std::string id = t.runTask(targets, {});
  // Removed before the checks, so that an ASSERT returning early cannot leave a pointer to the
  // local ops installed.
  setProfileFileOpsForTesting(nullptr);

  auto row = getBatchPublicationTask(*t.store, id);
  ASSERT_TRUE(row);
  const auto& md = row->envelope.Metadata;
  EXPECT_EQ(md.State, "failed");
  EXPECT_EQ(md.ErrorCode, "cookie_batch_publication_failed");
  EXPECT_EQ(t.endedAs(id), "cookies_batch_publication_failed");
  ASSERT_EQ(md.Targets.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& f = md.Targets[i];
    const std::string label = "target " + std::to_string(i);
    EXPECT_TRUE(f.PublicationAttempted && f.CompensationAttempted && f.CompensationVerified && f.OriginalPreserved)
        << label;
    // The committed fact records what happened during publication and stays true for the first
    // target after it is put back. The second never committed, yet its compensation facts are
    // expected to be set as well.
    EXPECT_EQ(f.PublicationCommitted, i == 0) << label;
    EXPECT_FALSE(f.CleanupPending) << label;
    // The whole tree is compared, so the cookie store must be back to its original digest and no
    // file may be added or lost.
    EXPECT_EQ(cookiePublicationTree(Context(), t.userData(targets[i].profileId)).value(), before[i]) << label;
    EXPECT_TRUE(t.residue(targets[i].profileId).empty()) << label;
  }
}

TEST_F(BatchPublicationPhaseBrowserTest, aLaterTargetThatCannotCommitPutsTheEarlierOneBackFromItsBackup) {
  expectSecondStopsBeforeItsCommit({});
}

// A file of the published user-data changed inside the exchange: its next step finds the tree
// it left there gone, and the exchange is undone rather than committed.
TEST_F(BatchPublicationPhaseBrowserTest, aUserDataChangedInsideTheExchangeStopsItBeforeItsCommit) {
  expectSecondStopsBeforeItsCommit([](const std::string& ud) { std::ofstream(ud + "/Default/Preferences", std::ios::app) << " "; });
}

TEST_F(BatchPublicationPhaseBrowserTest, aCancelDuringTheSecondExchangePutsBothTargetsBackAndEndsCancelled) {
  const std::vector<batchCookieTarget> targets = {addTarget(), addTarget()};
  std::vector<cookiePublicationDigest> before;
  for (const auto& t : targets) before.push_back(cookiePublicationTree(Context(), userData(t.profileId)).value());
  const std::string id = newID();
  // The cancel arrives when the second target's marker is about to be written, after the first
  // target has committed. The step then falls through to the real marker write, so it is the
  // cancel, not a refused write, that has to stop this exchange.
  CommitMarkerOps ops(targets[1].profileId, [&] { EXPECT_TRUE(tasks->cancelBatchPublicationTask(id)); });
  setProfileFileOpsForTesting(&ops);
  runTask(targets, {}, id);
  setProfileFileOpsForTesting(nullptr);

  auto row = getBatchPublicationTask(*store, id);
  ASSERT_TRUE(row);
  const auto& md = row->envelope.Metadata;
  EXPECT_EQ(md.State, "cancelled");
  EXPECT_TRUE(row->envelope.CancelRequested);
  // The task's state says cancelled, while the publication's own end row uses the failed action.
  EXPECT_EQ(endedAs(id), "cookies_batch_publication_failed");
  ASSERT_EQ(md.Targets.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& f = md.Targets[i];
    const std::string label = "target " + std::to_string(i);
    EXPECT_TRUE(f.CompensationVerified && f.OriginalPreserved) << label;
    EXPECT_EQ(f.PublicationCommitted, i == 0) << label;
    EXPECT_FALSE(f.CleanupPending) << label;
    EXPECT_EQ(cookiePublicationTree(Context(), userData(targets[i].profileId)).value(), before[i]) << label;
    EXPECT_TRUE(residue(targets[i].profileId).empty()) << label;
  }
}

}  // namespace
}  // namespace halvestra
