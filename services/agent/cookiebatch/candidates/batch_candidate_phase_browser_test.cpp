// The candidate phase on profiles whose cookie store Debian's Chromium wrote, with the same
// Chromium run headless over the pipe on every copy.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/candidates/batch_candidate_browser_test_support.h"
#include "cookiebatch/candidates/batch_candidate_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/profiles.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"
#include "runtime/data_gate.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/processes.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace candidatetest;
using halvestra::testing::shellOutput;
using halvestra::testing::shellWord;
namespace fs = std::filesystem;

// Persistent host-only cookies c0..c4 on h0.test and h1.test, nothing else.
const std::string& chromiumUserData() {
  // Both statics live until the process ends, so Chromium writes this store once, on the first
  // call, and later tests reuse it. Treat it as a read-only template: a change made here would
  // reach every target added afterwards.
  static halvestra::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    halvestra::testing::ChromiumCookieShape shape;
    // Two hosts with five cookies each make ten per target. The tests count on that total, so a
    // new shape also changes the expected removals and the stored rows.
    shape.kinds = false;
    shape.hosts = 2;
    shape.perHost = 5;
    halvestra::testing::writeChromiumCookieStore(dir.path() + "/user-data", shape);
  });
  return dir.path();
}

// Runs one query through the sqlite3 tool. With immutable=1 SQLite takes no locks and does no
// change detection, so reading a copy leaves no side files in it. Trailing newlines are cut so
// that a result compares equal to a plain literal.
std::string sqliteOut(const std::string& db, const std::string& sql) {
  std::string out =
      shellOutput("sqlite3 " + shellWord("file:" + db + "?immutable=1") + " " + shellWord(sql));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using cookietest::KeepCopiesOps;

// Fixture that gives each target a profile made from the shared store, packs the uploads, runs the
// phase through the driver and then inspects the disk, the reservations and the process list. The
// driver records stages, copies and the final record, which the tests compare with what is really
// left behind.
class BatchCandidateBrowserTest : public ChromiumTargetTest {
 public:
  void SetUp() override {
    ChromiumTargetTest::SetUp();
    service = std::make_unique<BatchCandidateService>(*manager);
    driver = std::make_unique<Driver>(*manager);
  }
  void TearDown() override {
    // The file operations override is global and points at an object local to a test, so it is
    // cleared first, even when a test ended early. Driver and service go next, because both were
    // built on the manager that the base class takes down.
    setProfileFileOpsForTesting(nullptr);
    driver.reset();
    service.reset();
    ChromiumTargetTest::TearDown();
  }

  // A profile with Chromium's store; its target as the upload saw it.
  batchCookieTarget addTarget() { return addChromiumTarget(chromiumUserData() + "/user-data"); }
  // The file for a target: three of its ten cookies with new values, one of them with the
  // latest expiry a file may carry.
  std::string fileFor(const std::string& tag) {
    // Thirty days ahead keeps these cookies persistent and unexpired for the whole run.
    const int64_t soon = batchUnixNow() + 30 * 86400;
    // The tag makes values unique per target, such as new0-a and new0-b. The final true on the c3
    // line is the HttpOnly mark, which comes back as the last column of h0.test|c3|0|1.
    return std::string(netscapeHeader) +
           netscapeLine("h0.test", "/", false, cookieLastExpiry, "c0", "new0-" + tag) +
           netscapeLine("h0.test", "/", false, soon, "c3", "new3-" + tag, true) +
           netscapeLine("h1.test", "/", false, soon, "c1", "new1-" + tag);
  }
  // Packs files[i] under the sequence of targets[i], so a target with sequence 7 gets 7.txt. Both
  // vectors must run in the same order, and files must be at least as long as targets.
  void buildFor(const std::vector<batchCookieTarget>& targets,
                const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < targets.size(); ++i)
      entries.push_back({std::to_string(targets[i].sequence) + ".txt", files[i]});
    driver->build(targets, "zip", "cookies.zip", zipOf(entries));
  }
  // Digest of the profile's whole user-data tree, used to show that an original did not change. A
  // failed read marks the test as failed and yields an empty digest, since a function returning a
  // value cannot use ASSERT.
  cookiePublicationDigest tree(const std::string& id) {
    auto t = cookiePublicationTree(Context(), userData(id));
    EXPECT_TRUE(t);
    return t ? *t : cookiePublicationDigest{};
  }
  // Entries of the profile's folder and snapshot base other than user-data and whole snapshots.
  std::vector<std::string> residue(const std::string& id) {
    // Only names starting with .restore- or .pending- count, and a folder that does not exist
    // counts as having none.
    std::vector<std::string> out;
    for (const std::string& dir :
         {root.path() + "/profiles/" + id, root.path() + "/backups/snapshots/" + id}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".restore-") || name.starts_with(".pending-")) out.push_back(name);
      }
    }
    return out;
  }
  // Directory iteration has no defined order, so compare the whole result only where at most one
  // entry is expected; otherwise sort it first.
  std::vector<std::string> snapshots(const std::string& id) {
    std::vector<std::string> out;
    const std::string base = root.path() + "/backups/snapshots/" + id;
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::directory_iterator(base)) out.push_back(e.path().filename().string());
    return out;
  }
  // Finds out by trying to take the reservation itself, so it reports false while anyone, the test
  // included, still holds the profile.
  bool free(const std::string& id) {
    auto r = manager->reserveSnapshotData(id);
    return r.has_value();
  }
  // Looks through the numeric entries of /proc for a command line containing the path. This is a
  // substring match, so a directory whose path begins another's also matches processes started on
  // the longer one.
  static bool browserOn(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (processCommandLine(entry.path()).find(dir) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<BatchCandidateService> service;
  // Tests that loop over cases replace the driver each time, so that stages, copies and the final
  // record start empty.
  std::unique_ptr<Driver> driver;
};

// The full successful run: two targets are backed up, copied, planned, rewritten and checked again
// after a browser restart, then the copies are discarded. It fixes the stage order and shows that
// the originals stay as they were.
TEST_F(BatchCandidateBrowserTest, twoTargetsAreBackedUpAndProvenAcrossARestart) {
  const std::vector<batchCookieTarget> targets = {addTarget(), addTarget()};
  const auto before0 = tree(targets[0].profileId), before1 = tree(targets[1].profileId);
  buildFor(targets, {fileFor("a"), fileFor("b")});
  std::vector<std::string> copyRows;
  std::vector<int64_t> removed;
  // The hand-over hook is the last point where the test can read the copies: they are gone when
  // run returns. The rows are therefore collected here and compared later.
  driver->prepare = [&](batchCandidateCapability& cap,
                        std::vector<batchCandidatePlan>& plans) -> Result<void> {
    for (size_t i = 0; i < plans.size(); ++i) {
      // A target has ten cookies and its file names three of them, so each plan should remove 10 -
      // 3 = 7.
      removed.push_back(plans[i].removed);
      copyRows.push_back(sqliteOut(
          cap.copies[i] + "/Default/Cookies",
          "SELECT host_key,name,is_secure,is_httponly FROM cookies ORDER BY host_key,name"));
    }
    return {};
  };
  auto out = driver->run(*service);
  // Printing the stages reached shows where a failed run stopped.
  ASSERT_FALSE(out.error) << out.error->text() << ::testing::PrintToString(driver->stages);
  EXPECT_TRUE(out.result.completed);
  // Completing the phase proves the copies only; the result still grants no authority to write.
  EXPECT_FALSE(out.result.writeAuthority);
  ASSERT_EQ(out.result.targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const batchCandidateFact& f = out.result.targets[i];
    EXPECT_EQ(f.snapshotId, driver->tracking.snapshots[i]);
    EXPECT_TRUE(f.backupAuthenticated && f.candidateCreated && f.replacementStarted &&
                f.replacementVerified && f.restartVerified && f.candidateDiscarded);
    EXPECT_FALSE(f.cleanupPending);
    // Exactly one snapshot may exist, and its id must be the one planned in the tracking record
    // before the run.
    EXPECT_EQ(snapshots(targets[i].profileId), std::vector<std::string>{f.snapshotId});
    auto manifest = readSnapshotManifest(root.path(), targets[i].profileId, f.snapshotId);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->manifest.source, "before_cookie_batch_overwrite");
    EXPECT_TRUE(residue(targets[i].profileId).empty());
    EXPECT_TRUE(free(targets[i].profileId));
  }
  // Chromium stored exactly the file's cookies in each copy; the originals kept theirs.
  EXPECT_EQ(removed, (std::vector<int64_t>{7, 7}));
  ASSERT_EQ(copyRows.size(), 2u);
  // (The values are encrypted at rest; the phase read them back over the pipe.)
  for (const std::string& rows : copyRows)
    EXPECT_EQ(rows, "h0.test|c0|0|0\nh0.test|c3|0|1\nh1.test|c1|0|0");
  EXPECT_EQ(tree(targets[0].profileId), before0);
  EXPECT_EQ(tree(targets[1].profileId), before1);
  for (const std::string& copy : driver->copiesSeen) EXPECT_FALSE(browserOn(copy)) << copy;
  // Stages of a target in order, every target before the next stage begins.
  const std::vector<std::string> expected = {
      "before_snapshot:0",        "after_snapshot:0",         "after_copy_created:0",
      "after_backup_verified:0",  "before_snapshot:1",        "after_snapshot:1",
      "after_copy_created:1",     "after_backup_verified:1",  "before_target_read:0",
      "target_read_validated:0",  "target_planned:0",         "before_target_read:1",
      "target_read_validated:1",  "target_planned:1",         "all_planned:-1",
      "before_candidate_clear:0", "after_candidate_clear:0",  "after_candidate_set:0",
      "after_candidate_write:0",  "after_restart_verified:0", "before_candidate_clear:1",
      "after_candidate_clear:1",  "after_candidate_set:1",    "after_candidate_write:1",
      "after_restart_verified:1"};
  // Comparing the whole list also catches a repeated, missing or extra stage. Its order matters:
  // both plans exist before the first clear, so a target that cannot be planned stops the run
  // while every copy is still unmodified. all_planned belongs to no single target and so carries
  // -1.
  EXPECT_EQ(driver->stages, expected);
  ASSERT_TRUE(driver->finished.has_value());
  EXPECT_TRUE(driver->finished->completed);
  EXPECT_FALSE(driver->finishedError.has_value());
  // No new value outside Chromium's stores (gone with the copies) and the encrypted backups.
  EXPECT_EQ(
      shellOutput("grep -rl -e new0- -e new1- -e new3- " + shellWord(root.path()) + " | wc -l"),
      "0\n");
}

// Files that parse but do not fit the target's store. They are refused while planning, so the
// backup already exists and stays, the copy is discarded and no clear begins.
TEST_F(BatchCandidateBrowserTest, planningRefusalsLeaveTheStoreAndKeepTheBackup) {
  const int64_t soon = batchUnixNow() + 86400;
  // In the second case name and path match the stored c0, but the leading dot makes the record a
  // domain cookie while the store holds a host-only one. Matching by name alone would wrongly
  // accept it.
  const std::pair<const char*, std::string> cases[] = {
      {"a cookie the target lacks", netscapeLine("h0.test", "/", false, soon, "absent", "x")},
      {"a domain record for a host-only cookie",
       netscapeLine(".h0.test", "/", false, soon, "c0", "x")},
  };
  for (const auto& [label, line] : cases) {
    driver = std::make_unique<Driver>(*manager);
    const batchCookieTarget target = addTarget();
    const std::string sha = target.cookieSHA256;
    // The c1 line fits the target, so the refusal can only come from the line of the case.
    buildFor({target}, {std::string(netscapeHeader) +
                        netscapeLine("h0.test", "/", false, soon, "c1", "y") + line});
    auto out = driver->run(*service);
    expectError(out.error, 422, "cookie_batch_publication_failed", label);
    ASSERT_EQ(out.result.targets.size(), 1u);
    const batchCandidateFact& f = out.result.targets[0];
    EXPECT_FALSE(f.replacementStarted) << label;
    EXPECT_TRUE(f.candidateDiscarded) << label;
    EXPECT_FALSE(f.cleanupPending) << label;
    EXPECT_EQ(snapshots(target.profileId).size(), 1u) << label;
    EXPECT_TRUE(residue(target.profileId).empty()) << label;
    auto now = inspectCookieClearFile(userData(target.profileId));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->preview.sha256, sha) << label;
    // Counting this one stage keeps the check independent of how far planning got before it
    // refused.
    EXPECT_EQ(std::count(driver->stages.begin(), driver->stages.end(), "before_candidate_clear:0"),
              0)
        << label;
    EXPECT_TRUE(free(target.profileId)) << label;
  }
}

// Cancels once both copies exist and before any target is read. Both copies must go, and both
// stores must still have the digest recorded at upload.
TEST_F(BatchCandidateBrowserTest, aCancelWhileTheCopyExistsRemovesIt) {
  const std::vector<batchCookieTarget> targets = {addTarget(), addTarget()};
  buildFor(targets, {fileFor("a"), fileFor("b")});
  driver->onStage = [&](std::string_view stage, int64_t index) -> Result<void> {
    // Index 1 is the second target, and this is its last backup stage. The hook still returns
    // success, so the run can stop only because the phase checks the task's state itself.
    if (stage == "after_backup_verified" && index == 1) driver->cancelled = true;
    return {};
  };
  auto out = driver->run(*service);
  expectError(out.error, 422, "cookie_batch_publication_failed", "cancelled");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(out.result.targets[i].candidateDiscarded);
    EXPECT_FALSE(out.result.targets[i].replacementStarted);
    EXPECT_TRUE(residue(targets[i].profileId).empty());
    auto now = inspectCookieClearFile(userData(targets[i].profileId));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->preview.sha256, targets[i].cookieSHA256);
    EXPECT_TRUE(free(targets[i].profileId));
  }
}

// Refuses the hand-over after the restart check has passed, once with normal removal and once with
// removal blocked. A refusal alone ends with 422; a copy that stays behind raises the status to
// 500 and is reported as pending in both the result and the final record.
TEST_F(BatchCandidateBrowserTest, aRefusedHandOverEndsFailedAndAnUnremovableCopyStaysPending) {
  struct Case {
    const char* label;
    bool keepCopies;
    int status;
  } cases[] = {{"hand-over refused", false, 422}, {"copy cannot be removed", true, 500}};
  // Declared outside the loop so that it outlives each run that uses its address.
  KeepCopiesOps keep;
  for (const Case& c : cases) {
    driver = std::make_unique<Driver>(*manager);
    const batchCookieTarget target = addTarget();
    buildFor({target}, {fileFor("c")});
    driver->prepare = [&](batchCandidateCapability&,
                          std::vector<batchCandidatePlan>&) -> Result<void> {
      // Installed only now, so that copying and every earlier step use the real file operations
      // and only the later removal is blocked.
      if (c.keepCopies) setProfileFileOpsForTesting(&keep);
      return fail(Error::fromApi(apiError{422, "cookie_batch_publication_contract_invalid",
                                          "批量发布与逐目标补偿合同无效；未取得原环境执行资格"}));
    };
    auto out = driver->run(*service);
    // Restored before the checks, so that the next case starts with working removal.
    setProfileFileOpsForTesting(nullptr);
    expectError(out.error, c.status, "cookie_batch_publication_failed", c.label);
    const batchCandidateFact& f = out.result.targets.at(0);
    EXPECT_TRUE(f.restartVerified) << c.label;
    EXPECT_EQ(f.cleanupPending, c.keepCopies) << c.label;
    EXPECT_EQ(f.candidateDiscarded, !c.keepCopies) << c.label;
    EXPECT_EQ(residue(target.profileId).size(), c.keepCopies ? 1u : 0u) << c.label;
    ASSERT_TRUE(driver->finished.has_value());
    EXPECT_EQ(driver->finished->targets.at(0).cleanupPending, c.keepCopies) << c.label;
    // No mark outlives the phase: what holds a pending target is the task's record.
    {
      // dataBusyLocked expects the manager's mutex to be held; the inner block releases it again
      // before the next case.
      std::lock_guard lock(manager->mu);
      EXPECT_FALSE(manager->dataBusyLocked(target.profileId)) << c.label;
    }
    for (const std::string& copy : driver->copiesSeen) EXPECT_FALSE(browserOn(copy)) << copy;
  }
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Between the full checks only file states are compared: a change that keeps size and
// modification time still moves the change time, and stops the phase at its next step.
TEST_F(BatchCandidateBrowserTest, aChangedOriginalStopsThePhaseAndStaysPending) {
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"file added",
       [](const std::string& ud) { std::ofstream(ud + "/added", std::ios::binary) << "x"; }},
      {"rewritten in place, times put back",
       [](const std::string& ud) {
         const std::string path = ud + "/Local State";
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         std::string text;
         {
           std::ifstream in(path, std::ios::binary);
           text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         }
         ASSERT_FALSE(text.empty());
         // Swapping the last byte for a space, or for a newline if it already was a space, changes
         // the content for certain while the size stays the same.
         text[text.size() - 1] = text[text.size() - 1] == ' ' ? '\n' : ' ';
         std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         // utimensat sets access and modification time only. The kernel moves the change time on
         // this very call, and that is the trace the phase must notice.
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& [label, change] : cases) {
    driver = std::make_unique<Driver>(*manager);
    const batchCookieTarget target = addTarget();
    buildFor({target}, {fileFor("d")});
    const std::string ud = userData(target.profileId);
    // The init-capture gives the hook its own copy of the function; before C++20 a structured
    // binding could not be captured directly.
    driver->onStage = [&, change = change](std::string_view stage, int64_t) -> Result<void> {
      if (stage == "after_snapshot") change(ud);
      return {};
    };
    auto out = driver->run(*service);
    expectError(out.error, 500, "cookie_batch_publication_failed", label);
    // The list ends at the stage where the change was made: after_copy_created never follows, so
    // the difference was found before a copy was reported.
    EXPECT_EQ(driver->stages, (std::vector<std::string>{"before_snapshot:0", "after_snapshot:0"}))
        << label;
    // Pending does not mean a leftover copy here. The target is held because its original changed
    // during the phase, while the residue check below finds nothing.
    EXPECT_TRUE(out.result.targets.at(0).cleanupPending) << label;
    EXPECT_TRUE(residue(target.profileId).empty()) << label;
  }
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// The browser is bound to the copy it was started on: the same path on another directory is
// refused before the first destructive request.
TEST_F(BatchCandidateBrowserTest, aSwappedCopyIsRefusedBeforeTheClear) {
  const batchCookieTarget target = addTarget();
  buildFor({target}, {fileFor("e")});
  // Kept under the same root so that the rename does not have to cross a filesystem.
  const std::string aside = root.path() + "/swapped-aside";
  driver->onStage = [&](std::string_view stage, int64_t) -> Result<void> {
    if (stage != "before_candidate_clear") return {};
    const std::string copy = driver->copiesSeen.back();
    // Files the browser has open follow the renamed directory. After the copy below, the old path
    // has the same contents but is a different directory.
    fs::rename(copy, aside);
    // The running browser's lock entries are links; cp -a keeps them as they are.
    halvestra::testing::runShell("cp -a " + shellWord(aside) + " " + shellWord(copy));
    return {};
  };
  auto out = driver->run(*service);
  expectError(out.error, 422, "cookie_batch_publication_failed", "swapped copy");
  const batchCandidateFact& f = out.result.targets.at(0);
  EXPECT_FALSE(f.replacementStarted);
  EXPECT_TRUE(f.candidateDiscarded);
  EXPECT_TRUE(residue(target.profileId).empty());
  // The stage before the clear was reached, since the swap happens there, and the stage after it
  // was not, so the refusal falls between the two.
  EXPECT_EQ(std::count(driver->stages.begin(), driver->stages.end(), "after_candidate_clear:0"), 0);
  for (const std::string& copy : driver->copiesSeen) EXPECT_FALSE(browserOn(copy)) << copy;
  EXPECT_FALSE(browserOn(aside));
  // This directory lies outside the places residue looks at, so the test removes it itself.
  fs::remove_all(aside);
}

}  // namespace
}  // namespace halvestra
