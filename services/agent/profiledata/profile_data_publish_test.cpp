/*
 * Exercises publication, the pending-work guard and the start-up repair against real directories
 * in a temporary root, and judges each by the entries and file contents left on disk. The
 * publication tests share a fixture that lays out old data and a candidate and installs a
 * recording set of file operations, so the order of disk steps can be checked as well as the
 * outcome. Failures, a cancel and an exception are injected through the stage callback. The repair
 * tests need no fixture: they write the directory shape a crash would leave, run the pass and
 * compare what remains.
 */
#include "profiledata/profile_data_publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/ids.h"
#include "profiledata/profile_fs.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using halvestra::testing::TempDir;

// Missing parents are created too, so putting "<dir>/f" is also how the tests make a rollback,
// candidate or aborted directory.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as "", so a missing file and an empty one look the same. The
// repair table relies on this to express "no user-data".
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real operations, each step written down as it is made.
class RecordingOps : public ProfileFileOps {
 public:
  explicit RecordingOps(std::string base) : base_(std::move(base)) {}
  Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
    // Logged before the real call, as in the other overrides, so a step that fails still appears
    // in the log.
    log.push_back("move " + rel(from) + " " + rel(to));
    return ProfileFileOps::renameNoReplace(from, to);
  }
  Result<void> syncDirectory(const std::string& dir) override {
    log.push_back("sync " + rel(dir));
    return ProfileFileOps::syncDirectory(dir);
  }
  Result<void> writeDurableFile(const std::string& path, std::string_view bytes) override {
    log.push_back("write " + rel(path));
    return ProfileFileOps::writeDurableFile(path, bytes);
  }
  Result<void> removeFile(const std::string& path) override {
    log.push_back("unlink " + rel(path));
    return ProfileFileOps::removeFile(path);
  }
  Result<void> removeTree(const std::string& path) override {
    log.push_back("rmtree " + rel(path));
    return ProfileFileOps::removeTree(path);
  }
  std::vector<std::string> log;

 private:
  // Shortens the profile directory to "P", which keeps expected logs independent of the temporary
  // root and the random profile id.
  std::string rel(const std::string& p) const { return p.starts_with(base_) ? "P" + p.substr(base_.size()) : p; }
  std::string base_;
};

// Tests that need several runs call TearDown, remove P and call SetUp by hand. P has to be removed
// before SetUp, which points it at the directory of a fresh id.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = newID();
    P = root.join("profiles/" + id);
    D = P + "/user-data";
    x = newID();
    cand = P + "/.restore-" + x;
    credential = newID();
    put(D + "/old", "old");
    put(cand + "/new", "new");
    ops = std::make_unique<RecordingOps>(P);
    // The installed pointer does not own the recorder; ops does. TearDown resets it before the
    // fixture's members are destroyed, and a manual rerun must do the same before SetUp replaces
    // ops.
    setProfileFileOpsForTesting(ops.get());
  }
  void TearDown() override { setProfileFileOpsForTesting(nullptr); }

  PublicationResult publish(PublicationStageCallback stage = nullptr, PublicationStageCallback comp = nullptr,
                            const Context& ctx = Context::background()) {
    return publishPreparedProfileDataWithCompensationCheckpoint(ctx, root.path(), id, cand, stage, credential, comp);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(P)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, so the names are sorted; expected lists must be in
    // byte order, with the dot entries before "user-data".
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir root;
  std::string id, P, D, x, cand, credential;
  std::unique_ptr<RecordingOps> ops;
};

TEST_F(PublishTest, EveryMoveIsFlushedBeforeTheNextStep) {
  std::vector<std::string> stages;
  auto r = publish([&](const std::string& s) -> Result<void> {
    stages.push_back(s);
    return {};
  });
  // The message is evaluated only when the assertion fails, so the empty optional is not
  // dereferenced on success.
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.committed);
  EXPECT_FALSE(r.recoveryPending);
  EXPECT_EQ(get(D + "/new"), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"user-data"});
  EXPECT_EQ(stages, (std::vector<std::string>{"before_original_move", "after_original_move", "after_candidate_move",
                                              "before_commit_marker", "after_pending_marker", "after_commit_marker",
                                              "before_cleanup", "after_cleanup"}));
  const std::string R = "P/.rollback-" + x, C = "P/.restore-committed-" + x;
  // The order is the crash safety. The marker is written under its pending name and then moved, so
  // its final name never shows a half-written file. The rollback goes before the marker: were the
  // marker removed first, a crash in between would leave new data beside a rollback with no
  // marker, which the repair treats as uncommitted and undoes.
  EXPECT_EQ(ops->log, (std::vector<std::string>{
                          "move P/user-data " + R, "sync P",
                          "move P/.restore-" + x + " P/user-data", "sync P",
                          "write " + C + ".pending",
                          "move " + C + ".pending " + C, "sync P",
                          "rmtree " + R,
                          "unlink " + C, "sync P"}));
}

TEST_F(PublishTest, FailuresBeforeTheCommitBringTheOldDataBack) {
  struct Case {
    std::string failAt;
    // Whether the candidate survives depends on where it was. Until it is moved it still sits
    // under its own name and is kept; once it has become user-data, the compensation takes it out
    // and deletes it.
    bool candidateStays;
  } cases[] = {{"before_original_move", true}, {"after_original_move", true}, {"after_candidate_move", false},
               {"after_pending_marker", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    TearDown();
    fs::remove_all(P);
    SetUp();
    auto r = publish([&](const std::string& s) -> Result<void> {
      if (s == c.failAt) return fail("stop at " + s);
      return {};
    });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "stop at " + c.failAt);
    EXPECT_FALSE(r.committed);
    EXPECT_FALSE(r.recoveryPending);
    // Stopping at the first stage leaves the old data where it was, so nothing is reported as
    // restored although user-data is intact.
    EXPECT_EQ(r.originalRestored, c.failAt != "before_original_move");
    EXPECT_EQ(get(D + "/old"), "old");
    EXPECT_EQ(entries(), c.candidateStays ? (std::vector<std::string>{".restore-" + x, "user-data"})
                                          : (std::vector<std::string>{"user-data"}));
  }
}

TEST_F(PublishTest, CancelBeforeTheCommitMoveAndFailuresAfterIt) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto r = publish(
      [&](const std::string& s) -> Result<void> {
        // The callback cancels yet returns success, so the publication itself has to notice the
        // cancelled context before it moves the marker to its final name.
        if (s == "after_pending_marker") cancel();
        return {};
      },
      nullptr, ctx);
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.originalRestored);
  EXPECT_EQ(entries(), std::vector<std::string>{"user-data"});  // the pending marker went too

  TearDown();
  fs::remove_all(P);
  SetUp();
  auto after = publish([](const std::string& s) -> Result<void> {
    if (s == "after_commit_marker") return fail("late");
    return {};
  });
  // Past the marker's move the exchange counts as done: a late failure is reported as
  // recoveryPending, not as an error, and the rollback and marker stay for the start-up repair to
  // finish.
  EXPECT_FALSE(after.error);
  EXPECT_TRUE(after.committed);
  EXPECT_TRUE(after.recoveryPending);
  EXPECT_EQ(entries(), (std::vector<std::string>{".restore-committed-" + x, ".rollback-" + x, "user-data"}));
  EXPECT_EQ(get(P + "/.restore-committed-" + x), credential + "\n");

  // An exception escaping a callback is an abort of the publication.
  TearDown();
  fs::remove_all(P);
  SetUp();
  auto thrown = publish([](const std::string& s) -> Result<void> {
    // An int is thrown, not a std::exception, so handling only the standard exception types would
    // not pass here.
    if (s == "after_candidate_move") throw 1;
    return {};
  });
  ASSERT_TRUE(thrown.error);
  const apiError* e = findApiError(*thrown.error);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "profile_publication_failed");
  EXPECT_TRUE(thrown.originalRestored);
}

TEST_F(PublishTest, PreconditionsAndGuard) {
  EXPECT_EQ(publishPreparedProfileDataWithCompensationCheckpoint(Context::background(), root.path(), id, cand, nullptr,
                                                                 "nope", nullptr)
                .error->message(),
            "浏览数据发布凭据或目录无效");
  // The directory has the right name form and the same x, so only its parent, another profile, can
  // cause the refusal.
  const std::string other = root.join("profiles/" + newID() + "/.restore-" + x);
  fs::create_directories(other);
  EXPECT_EQ(publishPreparedProfileDataWithCompensationCheckpoint(Context::background(), root.path(), id, other, nullptr,
                                                                 credential, nullptr)
                .error->message(),
            "浏览数据发布目录必须属于当前环境");
  // The leftover carries a different id from the candidate: remains of another exchange block a
  // publication too, and user-data must be untouched afterwards.
  put(P + "/.restore-aborted-" + newID() + "/x", "");
  auto refused = publish();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "环境有未完成的浏览数据交换，请保留数据根并重启核对");
  EXPECT_EQ(get(D + "/old"), "old");

  // The guard: a leftover snapshot build comes before the exchange entries; a lone candidate is
  // no pending work.
  fs::remove_all(P);
  put(cand + "/x", "");
  EXPECT_TRUE(ensureNoPendingProfilePublication(root.path(), id));
  fs::create_directories(root.join("backups/snapshots/" + id + "/.pending-" + newID()));
  put(P + "/.rollback-" + newID() + "/x", "");
  EXPECT_EQ(ensureNoPendingProfilePublication(root.path(), id).error().message(),
            "环境有未完成的加密快照临时目录，请保留数据根核对");
  // Work of all three kinds is now present and the cache clear is the one reported, which fixes
  // the guard's order: cache clear, snapshot build, exchange entries.
  fs::create_directories(root.join("backups/cache-clear-v1/" + id));
  auto cache = ensureNoPendingProfilePublication(root.path(), id);
  EXPECT_EQ(findApiError(cache.error())->Code, "cache_clear_pending");
  EXPECT_EQ(ensureNoPendingProfilePublication(root.path(), "x").error().message(), "环境 ID 无效");
}

// The shapes a crash can leave, repaired at start-up from the entries alone.
TEST(StartupRepair, Shapes) {
  const std::string x = newID();
  const std::string cred = newID() + "\n";
  const std::string R = ".rollback-" + x, C = ".restore-committed-" + x, A = ".restore-aborted-" + x;
  // The marker decides the direction. With user-data "new" and a rollback "old", a marker holding
  // a credential keeps "new" and drops the rollback; no marker, a pending one or the content "zz"
  // brings "old" back. A lone unreadable marker changes nothing and is left in place.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // relative to the profile parent; "" content for a dir marker "/"
    std::string error;                          // "" when the pass succeeds
    std::string userData;                       // content of user-data/f afterwards ("" for none)
    std::vector<std::string> left;              // entries of the profile parent afterwards
  } cases[] = {
      {"only user-data", {{"user-data/f", "D"}}, "", "D", {"user-data"}},
      {"committed, rollback left", {{"user-data/f", "new"}, {R + "/f", "old"}, {C, cred}}, "", "new", {"user-data"}},
      {"rollback and new data, no marker", {{"user-data/f", "new"}, {R + "/f", "old"}}, "", "old", {"user-data"}},
      {"rollback with a marker that is not a credential", {{"user-data/f", "new"}, {R + "/f", "old"}, {C, "zz"}},
       "", "old", {"user-data"}},
      {"rollback, data moved aside", {{R + "/f", "old"}, {".restore-" + x + "/f", "new"}}, "", "old", {"user-data"}},
      {"pending marker", {{"user-data/f", "new"}, {R + "/f", "old"}, {C + ".pending", cred}}, "", "old", {"user-data"}},
      {"committed, rollback removed", {{"user-data/f", "new"}, {C, cred}}, "", "new", {"user-data"}},
      {"compensation moved the candidate out", {{R + "/f", "old"}, {A + "/f", "new"}}, "", "old", {"user-data"}},
      {"lone marker that is not a credential", {{"user-data/f", "D"}, {C, "not hex"}}, "", "D", {C, "user-data"}},
      // A commit whose new data is gone must not be undone by moving the old data back.
      {"committed, user-data missing", {{R + "/f", "old"}, {C, cred}}, "committed restore destination is unavailable",
       "", {C, R}},
      {"two rollbacks", {{"user-data/f", "D"}, {R + "/f", "1"}, {".rollback-" + newID() + "/f", "2"}},
       "multiple restore rollbacks require inspection", "D", {}},
      {"rollback is a file", {{"user-data/f", "D"}, {R, "x"}}, "restore rollback is not a directory", "D", {}},
      {"aborted left without user-data", {{A + "/f", "x"}}, "compensated restore destination is unavailable", "", {}},
      {"candidate that is a file", {{"user-data/f", "D"}, {".restore-" + x, "x"}}, "restore cleanup target is not a directory",
       "D", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each shape gets its own root, because the first failure ends a repair pass and would hide
    // the shapes after it.
    TempDir root;
    const std::string id = newID();
    const std::string P = root.join("profiles/" + id);
    fs::create_directories(P);
    for (const auto& [rel, content] : c.files) put(P + "/" + rel, content);
    auto r = recoverSnapshotSwapsWithCheckpoint(root.path(), {});
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(get(P + "/user-data/f"), c.userData);
    // An empty list means the remaining entries are not checked, not that the directory should be
    // empty.
    if (!c.left.empty()) {
      std::vector<std::string> left;
      for (auto& e : fs::directory_iterator(P)) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, c.left);
    }
  }
}

TEST(StartupRepair, RecoveryTableHoldsProfiles) {
  TempDir root;
  const std::string id = newID(), x = newID();
  const std::string P = root.join("profiles/" + id);
  put(P + "/user-data/f", "new");
  put(P + "/.rollback-" + x + "/f", "old");
  // A live browser of the profile: nothing may move.
  auto live = recoverSnapshotSwapsWithCheckpoint(root.path(), {{id, 4242}});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "browser process is live during restore recovery");
  EXPECT_EQ(get(P + "/user-data/f"), "new");
  // Held by another family's data work: not examined at all.
  EXPECT_TRUE(recoverSnapshotSwapsWithCheckpoint(root.path(), {{id, 0}}));
  EXPECT_TRUE(fs::exists(P + "/.rollback-" + x));
  fs::remove_all(P + "/.rollback-" + x);
  put(P + "/.restore-" + x + "/f", "");
  // A lone candidate needs only deletion, yet that also counts as repair and is refused while the
  // table gives a nonzero pid.
  EXPECT_EQ(recoverSnapshotSwapsWithCheckpoint(root.path(), {{id, 4242}}).error().message(),
            "browser process is live during restore cleanup");
  EXPECT_TRUE(recoverSnapshotSwapsWithCheckpoint(root.path(), {}));
  EXPECT_FALSE(fs::exists(P + "/.restore-" + x));
  TempDir empty;
  // A root without a profiles directory has nothing to repair and succeeds.
  EXPECT_TRUE(recoverSnapshotSwapsWithCheckpoint(empty.path(), {}));
}

}  // namespace
}  // namespace halvestra
