/*
 * Tests snapshot jobs against a real store and real profile directories, from creation to recovery
 * after a restart. Some tests call the row functions directly or insert rows by hand to set up
 * states that are hard to reach; others submit jobs and wait for the workers. Where the end of a
 * job must fail to be written, a trigger inside SQLite refuses it, so the code under test runs
 * unchanged. Audit entries are checked along the way, since only an ended job may add one.
 */
#include "profiledata/snapshot_jobs.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "core/ids.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

class SnapshotJobsTest : public ProfileDataTest {
 protected:
  // An empty string stands for success, so one comparison covers both outcomes.
  std::string error(const Result<std::pair<bool, SnapshotJob>>& r) { return r ? "" : r.error().message(); }
  // Submits under a fresh key and reads the row again once the workers are done, because the job
  // returned by submitSnapshotJob is still the queued copy. The outcome, success or failure, is
  // left for the caller to check.
  SnapshotJob runJob(const std::string& kind, const std::string& profileId, const std::string& target = "") {
    auto job = profileData->submitSnapshotJob(kind, profileId, target, newID());
    EXPECT_TRUE(job) << job.error().message();
    ManagerTesting::waitForOperations(*manager);
    auto done = getSnapshotJob(*store, job->id);
    EXPECT_TRUE(done);
    return *done;
  }
};

TEST_F(SnapshotJobsTest, CreationChecksInOrder) {
  const std::string p = createProfile().id;
  // Compared again at the end: creating or refusing a job writes no audit entry.
  const int64_t audits = auditCount();
  const std::string key = newID();
  struct Case {
    std::string kind, profile, target, key, want;
  } cases[] = {
      {"backup", "bad", "", "bad", "快照任务类型无效"},
      {"snapshot", p, newID(), key, "环境、快照 ID 或请求键无效"},
      {"restore", p, "", key, "环境、快照 ID 或请求键无效"},
      {"snapshot", p, "", "KEY", "环境、快照 ID 或请求键无效"},
      {"snapshot", newID(), "", key, "记录不存在"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(createSnapshotJob(*store, c.kind, c.profile, c.target, c.key)), c.want) << c.want;

  auto first = createSnapshotJob(*store, "snapshot", p, "", key);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
  EXPECT_EQ(first->second.state + first->second.stage, "queuedqueued");
  EXPECT_FALSE(first->second.finishedAt);
  // The same key and content answers the same job; other content is a conflict, also before the
  // profile checks.
  auto again = createSnapshotJob(*store, "snapshot", p, "", key);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first);
  EXPECT_EQ(again->second.id, first->second.id);
  // The profile also has an active job at this point, so the message shows that the key is
  // compared before active jobs are counted.
  EXPECT_EQ(error(createSnapshotJob(*store, "restore", p, newID(), key)), "请求键已用于其他快照任务");
  // The same request under a new key is a new job and meets the one-active-job rule.
  EXPECT_EQ(error(createSnapshotJob(*store, "snapshot", p, "", newID())), "该环境已有快照或恢复任务在执行");
  exec("UPDATE profiles SET deleted_at='2026-01-01T00:00:00Z' WHERE id=?", {p});
  // The profile is now in the recycle bin, yet the old key still gets its job.
  EXPECT_EQ(error(createSnapshotJob(*store, "snapshot", p, "", key)), "");
  // Ends the active job, so that the deleted profile is the only reason left to refuse a new one.
  exec("UPDATE snapshot_jobs SET state='failed'");
  EXPECT_EQ(error(createSnapshotJob(*store, "snapshot", p, "", newID())), "请先从回收站恢复环境");
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(SnapshotJobsTest, ListOrdersByTheTimeStampsName) {
  const std::string p = createProfile().id;
  // "…:00Z" names an earlier time than "…:00.5Z" though it sorts after it as text.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2026-01-01T00:00:00Z", "a"}, {"2026-01-01T00:00:00.5Z", "b"}, {"2026-01-01T00:00:01Z", "c"},
      {"2026-01-01T00:00:00.5Z", "d"}};
  for (const auto& [at, suffix] : rows) {
    // The ids differ only in their last character, which makes the order of b and d, created at
    // the same time, predictable.
    const std::string id = std::string(31, '0') + suffix;
    exec("INSERT INTO snapshot_jobs(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,'snapshot',?,'succeeded','succeeded',?,?)",
         {id, newID(), p, at, at});
  }
  auto list = listSnapshotJobs(*store, "", 0);
  ASSERT_TRUE(list);
  std::string order;
  for (const auto& j : *list) order += j.id.back();
  // c is newest at :01, d and b share :00.5 and go by id descending, and a at :00 is oldest.
  // Sorted as text, a would come before d and b.
  EXPECT_EQ(order, "cdba");
  EXPECT_EQ(listSnapshotJobs(*store, p, 2)->size(), 2u);
  EXPECT_EQ(listSnapshotJobs(*store, newID(), 0)->size(), 0u);
  EXPECT_EQ(listSnapshotJobs(*store, "nope", 0).error().message(), "环境 ID 无效");
  EXPECT_EQ(getSnapshotJob(*store, "nope").error().message(), "任务 ID 无效");
  EXPECT_EQ(getSnapshotJob(*store, newID()).error().message(), "记录不存在");
  // With the four above this makes 209 rows, more than the largest limit allowed, so each size
  // below comes from the limit and not from a lack of rows.
  for (int i = 0; i < 205; ++i) {
    exec("INSERT INTO snapshot_jobs(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,'snapshot',?,'failed','failed','t','t')",
         {newID(), newID(), p});
  }
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{500, 100}, {200, 200}, {-1, 100}, {7, 7}}) {
    EXPECT_EQ(listSnapshotJobs(*store, "", limit)->size(), want) << limit;
  }
}

TEST_F(SnapshotJobsTest, WorkersRecordOutcomesAndAudit) {
  const Profile p = createProfile();
  put(userData(p.id) + "/Default/Bookmarks", "one");
  SnapshotJob snap = runJob("snapshot", p.id);
  EXPECT_EQ(snap.state + "/" + snap.stage, "succeeded/succeeded");
  // The snapshot carries the job's own id.
  EXPECT_EQ(snap.resultSnapshotId, snap.id);
  EXPECT_TRUE(snap.finishedAt);
  // Both columns are written from one stamp when the job ends.
  EXPECT_EQ(snap.updatedAt, *snap.finishedAt);
  EXPECT_EQ(text("SELECT action||'|'||detail FROM audit ORDER BY id DESC LIMIT 1"), "snapshot|已创建本机加密浏览数据快照");

  put(userData(p.id) + "/Default/Bookmarks", "two, changed");
  SnapshotJob restore = runJob("restore", p.id, snap.id);
  EXPECT_EQ(restore.state, "succeeded") << restore.errorMessage;
  // A restore's result is the snapshot it restored, while the copy of the data it replaced carries
  // the restore job's own id.
  EXPECT_EQ(restore.resultSnapshotId, snap.id);
  EXPECT_EQ(restore.beforeSnapshotId, restore.id);
  EXPECT_EQ(get(userData(p.id) + "/Default/Bookmarks"), "one");
  auto snaps = listSnapshots(root.path(), p.id);
  // The first snapshot and the one the restore made of "two, changed".
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "restore");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root.path() + "/profiles/" + p.id)) left.push_back(e.path().filename().string());
  // The restore leaves no working directory beside the profile's data.
  EXPECT_EQ(left, std::vector<std::string>{"user-data"});

  // A refusal of the gate fails the job with its code and message, audited as "<kind>_failed".
  {
    // The lock ends with this block because submitSnapshotJob takes the manager's mutex itself.
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, p.id);
  }
  // The open run does not stop the submission: the job is created, and the refusal comes from the
  // work and is recorded as its failure.
  SnapshotJob refused = runJob("snapshot", p.id);
  EXPECT_EQ(refused.state + "/" + refused.errorCode + "/" + refused.errorMessage,
            "failed/conflict/请先关闭环境再备份或恢复浏览数据");
  EXPECT_EQ(refused.resultSnapshotId, "");
  EXPECT_EQ(text("SELECT action||'|'||detail FROM audit ORDER BY id DESC LIMIT 1"),
            "snapshot_failed|请先关闭环境再备份或恢复浏览数据");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::removeRunLocked(*manager, p.id);
  }
  // A restore that fails after its before-restore snapshot names that snapshot. A snapshot of
  // another browser fails before anything is made.
  exec("UPDATE profiles SET config_json=replace(config_json,'\"browser\":\"chrome\"','\"browser\":\"edge\"') WHERE id=?", {p.id});
  SnapshotJob mismatch = runJob("restore", p.id, snap.id);
  EXPECT_EQ(mismatch.errorCode, "snapshot_browser_mismatch");
  EXPECT_EQ(mismatch.beforeSnapshotId, "");
  {
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  // Refused before a row is inserted, unlike the failures above, which each leave a job behind.
  auto closing = profileData->submitSnapshotJob("snapshot", p.id, "", newID());
  EXPECT_EQ(closing.error().message(), "Agent 正在关闭");
}

// Refuses every write of a job's end while armed, as a full disk would, and counts the tries:
// a trigger on the job table asks a function of the test on the store's own connection.
class EndRefusals {
 public:
  explicit EndRefusals(Store& store) : store_(store) {
    EXPECT_TRUE(store_.withConnection([this](Database& db) -> Result<void> {
      // SQLite keeps this pointer and passes it back on each call, so the object must stay where
      // it is until the destructor has removed the function.
      if (sqlite3_create_function(db.raw(), "end_refused", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, this, &call, nullptr,
                                  nullptr) != SQLITE_OK) {
        return fail("register end_refused");
      }
      // A temporary trigger belongs to this connection and does not enter the database file. It
      // refuses only 'succeeded' and 'failed', so claiming a job ('running') and the start-up pass
      // ('interrupted') go through even while armed. RAISE(ABORT) makes the UPDATE fail, which
      // finishSnapshotJob returns as an ordinary database error.
      return db.exec("CREATE TEMP TRIGGER end_refusal BEFORE UPDATE OF state ON main.snapshot_jobs "
                     "WHEN NEW.state IN ('succeeded','failed') AND end_refused() "
                     "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END");
    }));
  }
  ~EndRefusals() {
    (void)store_.withConnection([](Database& db) -> Result<void> {
      // The trigger goes first because it calls the function. Registering the same name, argument
      // count and encoding with null callbacks then deletes the function.
      if (auto r = db.exec("DROP TRIGGER temp.end_refusal"); !r) return r;
      sqlite3_create_function(db.raw(), "end_refused", 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
      return {};
    });
  }
  void arm(bool on) {
    std::lock_guard lock(mu_);
    armed_ = on;
    // The count restarts on every call, so waitRefused sees only refusals made since then.
    refused_ = 0;
  }
  // Waits until that many ends were refused since the last arm.
  bool waitRefused(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return refused_ >= n; });
  }

 private:
  // Runs on whichever thread executes the UPDATE, normally a worker, while the test waits in
  // waitRefused; the mutex guards both fields between them. It is static because SQLite takes a
  // plain function, and it finds its object through the user data.
  static void call(sqlite3_context* c, int, sqlite3_value**) {
    auto* self = static_cast<EndRefusals*>(sqlite3_user_data(c));
    std::lock_guard lock(self->mu_);
    if (self->armed_) ++self->refused_;
    self->cv_.notify_all();
    sqlite3_result_int(c, self->armed_ ? 1 : 0);
  }
  Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int refused_ = 0;
};

// An end the database refuses is written as soon as it can be, however long that takes, and
// only then is the profile free for its next job; shutdown ends the tries and leaves the job to
// the start-up pass, never a finished job without its record.
TEST_F(SnapshotJobsTest, AnEndTheDatabaseRefusesIsWrittenOnceItCan) {
  const Profile p = createProfile();
  put(userData(p.id) + "/Default/Bookmarks", "one");
  SnapshotJob snap = runJob("snapshot", p.id);
  ASSERT_EQ(snap.state, "succeeded");
  put(userData(p.id) + "/Default/Bookmarks", "two, changed");

  EndRefusals refusals(*store);
  refusals.arm(true);
  auto restore = profileData->submitSnapshotJob("restore", p.id, snap.id, newID());
  ASSERT_TRUE(restore) << restore.error().message();
  // Well past the few tries that once gave up.
  ASSERT_TRUE(refusals.waitRefused(4));
  auto pending = getSnapshotJob(*store, restore->id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, "running");
  // The restore itself is done; only its record is missing.
  EXPECT_EQ(get(userData(p.id) + "/Default/Bookmarks"), "one");
  // The row still says "running", so the profile stays blocked although no work is left.
  auto refused = profileData->submitSnapshotJob("snapshot", p.id, "", newID());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "该环境已有快照或恢复任务在执行");
  refusals.arm(false);
  // The worker may be in the middle of a pause, which lasts at most five seconds, so its next try
  // falls well within this limit.
  ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(30)));
  auto restored = getSnapshotJob(*store, restore->id);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, "succeeded") << restored->errorMessage;
  EXPECT_EQ(restored->resultSnapshotId, snap.id);
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "restore");

  // Still refused when the agent stops: the tries end with the shutdown's cancellation.
  refusals.arm(true);
  const int64_t audits = auditCount();
  auto stuck = profileData->submitSnapshotJob("snapshot", p.id, "", newID());
  ASSERT_TRUE(stuck) << stuck.error().message();
  ASSERT_TRUE(refusals.waitRefused(2));
  const auto began = std::chrono::steady_clock::now();
  manager->shutdown();
  // With the trigger still armed no try can succeed, so shutdown can only return because its
  // cancellation ends the pauses.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // A zero wait: the worker must already be gone when shutdown returns.
  EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(0)));
  auto left = getSnapshotJob(*store, stuck->id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, "running");
  EXPECT_FALSE(left->finishedAt);
  // The refused UPDATE comes before the audit entry in the same transaction, so no try left one
  // behind.
  EXPECT_EQ(auditCount(), audits);
  refusals.arm(false);
  ASSERT_TRUE(recoverSnapshotJobs(*store, root.path()));
  EXPECT_EQ(getSnapshotJob(*store, stuck->id)->state, "interrupted");
}

TEST_F(SnapshotJobsTest, StartupMarksInterruptedAndNamesWhatWasMade) {
  const Profile p = createProfile();
  const int64_t audits = auditCount();
  const std::string base = root.path() + "/backups/snapshots/" + p.id;
  // Writes rows directly, because createSnapshotJob would refuse a second active job for the
  // profile and several are needed here. The state also serves as the stage.
  auto insert = [&](const std::string& kind, const std::string& state, const std::string& target = "") {
    const std::string id = newID();
    exec("INSERT INTO snapshot_jobs(id,request_key,kind,profile_id,target_snapshot_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,?,?,?,?,?,'t','t')",
         {id, newID(), kind, p.id, target, state, state});
    return id;
  };
  const std::string writing = insert("snapshot", "running");  // crashed while writing .pending-
  fs::create_directories(base + "/.pending-" + writing);
  put(base + "/.pending-" + writing + "/archive.enc", "partial");
  const std::string made = insert("snapshot", "running");  // crashed after its snapshot was complete
  fs::create_directories(base + "/" + made);
  const std::string restoring = insert("restore", "running", newID());  // crashed while extracting
  // Under the restore's own id, where its before-restore snapshot would be.
  fs::create_directories(base + "/" + restoring);
  const std::string queued = insert("snapshot", "queued");
  const std::string other = ".pending-" + newID();  // not a job's: stays for a person
  fs::create_directories(base + "/" + other);
  // Already ended, so the pass must leave it alone.
  const std::string done = insert("snapshot", "succeeded");

  ASSERT_TRUE(recoverSnapshotJobs(*store, root.path()));
  for (const std::string& id : {writing, made, restoring, queued}) {
    auto j = getSnapshotJob(*store, id);
    EXPECT_EQ(j->state + "/" + j->stage + "/" + j->errorCode, "interrupted/interrupted/agent_restarted");
    EXPECT_EQ(j->errorMessage, "Agent 在快照任务完成前退出；请核对快照列表及环境数据，不要直接重放恢复");
    EXPECT_TRUE(j->finishedAt);
  }
  EXPECT_FALSE(fs::exists(base + "/.pending-" + writing));
  EXPECT_TRUE(fs::exists(base + "/" + other));
  // Its directory was still pending, so there is no finished snapshot to name.
  EXPECT_EQ(getSnapshotJob(*store, writing)->resultSnapshotId, "");
  EXPECT_EQ(getSnapshotJob(*store, made)->resultSnapshotId, made);
  // The same kind of directory as for the snapshot job above, but for a restore it is named as the
  // copy made beforehand, and the result stays empty.
  EXPECT_EQ(getSnapshotJob(*store, restoring)->beforeSnapshotId, restoring);
  EXPECT_EQ(getSnapshotJob(*store, restoring)->resultSnapshotId, "");
  EXPECT_EQ(getSnapshotJob(*store, done)->state, "succeeded");
  // Interrupted jobs get no audit entry, unlike those that succeed or fail.
  EXPECT_EQ(auditCount(), audits);
}

}  // namespace
}  // namespace halvestra
