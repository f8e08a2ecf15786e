#include "runtime/data_gate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ids.h"
#include "profiledata/data_inventory.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

class DataGateTest : public ProfileDataTest {
 protected:
  // Another data task's mark on the profile, arranged and let go under mu.
  std::optional<DataReservation> other;

  std::string refusal(const std::string& id, bool tolerate = false) {
    std::lock_guard lock(manager->mu);
    auto r = manager->reserveSnapshotDataResourcesForTaskGateLocked(id, tolerate);
    if (r) {
      // Let go outside the lock, as every task does.
      manager->mu.unlock();
      r->release();
      manager->mu.lock();
      return "";
    }
    return r.error().message();
  }
};

TEST_F(DataGateTest, RefusalsInOrder) {
  const std::string id = createProfile().id;
  EXPECT_EQ(refusal(id), "");
  // Each row adds one more reason; the first reason still answers, so every later one is seen
  // only after the earlier ones are taken away again, from the last to the first.
  struct Step {
    std::function<void()> add;
    std::function<void()> remove;
    std::string message;
  } steps[] = {
      {[&] { manager->closing = true; }, [&] { manager->closing = false; }, "Agent 正在关闭"},
      {[&] { other.emplace(std::move(*manager->markProfileLocked({.profileId = id}))); },
       [&] { other->releaseLocked(); }, "环境浏览数据任务正在执行"},
      {[&] { ManagerTesting::addRunLocked(*manager, id); }, [&] { ManagerTesting::removeRunLocked(*manager, id); },
       "请先关闭环境再备份或恢复浏览数据"},
      {[&] { ManagerTesting::addStartLocked(*manager, id); }, [&] { ManagerTesting::removeStartLocked(*manager, id); },
       "环境正在启动，请等待或取消"},
      {[&] { ManagerTesting::holdForRecoveryLocked(*manager, id, 77); },
       [&] { ManagerTesting::releaseRecoveryLocked(*manager, id); }, "环境运行状态待核对，不能操作浏览数据"},
      {[&] { fs::create_directories(root.path() + "/backups/cache-clear-v1/" + id); },
       [&] { fs::remove_all(root.path() + "/backups/cache-clear-v1"); }, "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除"},
      {[&] { exec("INSERT INTO cookie_export_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt) "
                  "VALUES('e','k','" + id + "','cleanup_pending','t','t',x'00')"); },
       [&] { exec("DELETE FROM cookie_export_jobs"); }, "Cookie 导出副本待清理，请保留数据根并重启核对"},
      {[&] { exec("UPDATE profiles SET deleted_at='2026-01-01T00:00:00Z' WHERE id='" + id + "'"); },
       [&] { exec("UPDATE profiles SET deleted_at=NULL"); }, "请先从回收站恢复环境"},
  };
  const size_t n = std::size(steps);
  {
    std::lock_guard lock(manager->mu);
    for (size_t i = n; i-- > 0;) steps[i].add();
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(refusal(id), steps[i].message) << i;
    std::lock_guard lock(manager->mu);
    steps[i].remove();
  }
  EXPECT_EQ(refusal(id), "");
  EXPECT_EQ(refusal(newID()), "记录不存在");
  EXPECT_EQ(refusal("bad"), "环境 ID 无效");
}

TEST_F(DataGateTest, DataWorkHoldsExceptForTheTolerantCaller) {
  const std::string id = createProfile().id;
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::holdForRecoveryLocked(*manager, id, 0);
  }
  EXPECT_EQ(refusal(id), "环境运行状态待核对，不能操作浏览数据");
  EXPECT_EQ(refusal(id, true), "");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::holdForRecoveryLocked(*manager, id, 1234);
  }
  EXPECT_EQ(refusal(id, true), "环境运行状态待核对，不能操作浏览数据");
}

TEST_F(DataGateTest, ReleaseFreesOnlyItsOwnReservation) {
  const std::string id = createProfile().id;
  auto first = manager->reserveSnapshotData(id);
  ASSERT_TRUE(first);
  auto busy = manager->reserveSnapshotData(id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "环境浏览数据任务正在执行");
  auto staleRelease = first->releaser();
  first->release();
  auto second = manager->reserveSnapshotData(id);
  ASSERT_TRUE(second);
  // A repeated release of the first task must not free the second task's gate.
  first->release();
  staleRelease();
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(manager->dataBusyLocked(id));
  }
  second->release();
  {
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->dataBusyLocked(id));
  }
  // A reservation dropped without a release frees the gate as well.
  { auto dropped = manager->reserveSnapshotData(id); }
  EXPECT_TRUE(manager->reserveSnapshotData(id));
}

// A family's own hold checks in the order it gives, each test with the family's refusal; a
// hold of unfinished data work passes the live-process test and refuses the one of any hold.
TEST_F(DataGateTest, AFamilysHoldChecksInItsOwnOrder) {
  const std::string id = createProfile().id;
  auto refuse = [](const char* text) { return Error::fromApi(conflict(text)); };
  auto hold = [&](std::vector<ProfileRefusal> tests) -> std::string {
    std::lock_guard lock(manager->mu);
    auto r = manager->markProfileLocked({.profileId = id, .tests = std::move(tests)});
    if (!r) return r.error().message();
    r->releaseLocked();
    return "";
  };
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, id);
    ManagerTesting::addStartLocked(*manager, id);
  }
  EXPECT_EQ(hold({{ProfileTest::running, refuse("runs")}, {ProfileTest::starting, refuse("starts")}}), "runs");
  EXPECT_EQ(hold({{ProfileTest::starting, refuse("starts")}, {ProfileTest::running, refuse("runs")}}), "starts");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::removeRunLocked(*manager, id);
    ManagerTesting::removeStartLocked(*manager, id);
    ManagerTesting::holdForRecoveryLocked(*manager, id, 0);
  }
  EXPECT_EQ(hold({{ProfileTest::liveProcessHold, refuse("live")}}), "");
  EXPECT_EQ(hold({{ProfileTest::awaitingRecovery, refuse("held")}}), "held");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::holdForRecoveryLocked(*manager, id, 4321);
  }
  EXPECT_EQ(hold({{ProfileTest::liveProcessHold, refuse("live")}}), "live");
}

// Marks stack: a profile is free again only when the last of them is released, each release
// clears only its own mark, and a kept mark stays after its reservation has gone.
TEST_F(DataGateTest, MarksStackAndEachLetsGoOnlyItsOwn) {
  const std::string id = createProfile().id;
  auto mark = [&] {
    std::lock_guard lock(manager->mu);
    auto r = manager->markProfileLocked({.profileId = id});
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  auto busy = [&] {
    std::lock_guard lock(manager->mu);
    return manager->dataBusyLocked(id);
  };
  DataReservation first = mark();
  DataReservation second = mark();
  first.release();
  EXPECT_TRUE(busy());
  auto gate = manager->reserveSnapshotData(id);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message(), "环境浏览数据任务正在执行");
  second.release();
  EXPECT_FALSE(busy());
  {
    DataReservation kept = mark();
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(kept.heldLocked());
    kept.keepLocked();
    EXPECT_FALSE(kept.heldLocked());
  }
  EXPECT_TRUE(busy());
}

// A reservation registers its task in one step with the mark: it holds while both stand, its
// release leaves the group, and a task its group refuses leaves no mark behind.
TEST_F(DataGateTest, AReservationsTaskIsTakenAndLetGoWithItsMark) {
  const std::string id = createProfile().id;
  TaskGroup group(*manager, {});
  int cancelled = 0;
  auto reserved = manager->reserveSnapshotData(id, DataTask{&group, [&] { ++cancelled; }});
  ASSERT_TRUE(reserved) << reserved.error().message();
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(reserved->heldLocked());
    EXPECT_FALSE(group.idleLocked());
  }
  reserved->release();
  EXPECT_TRUE(group.idle());
  EXPECT_EQ(cancelled, 0);
  (void)group.closing();
  auto refused = manager->reserveSnapshotData(id, DataTask{&group, [] {}, Error::fromApi(conflict("group closed"))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "group closed");
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->dataBusyLocked(id));
}

TEST_F(DataGateTest, CandidateTasksMustBeRegistered) {
  const std::string id = createProfile().id;
  const std::string task = newID();
  auto reserve = [&](const std::string& t) {
    std::lock_guard lock(manager->mu);
    return manager->reserveSnapshotDataForCandidateTaskLocked(id, t);
  };
  auto foreign = reserve(task);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "批量受管候选任务归属无效");
  {
    std::lock_guard lock(manager->mu);
    manager->steps.dataTaskRegisteredLocked.push_back([task](Manager&, const std::string& t) { return t == task; });
  }
  exec("INSERT INTO cookie_batch_candidate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
       "VALUES('" + task + "','k','" + id + "','running','t','t',x'00','internal_cookie_batch_candidate_task')");
  // Its own row passes; another task's row refuses.
  auto own = reserve(task);
  ASSERT_TRUE(own) << own.error().message();
  own->release();
  auto other = reserve("");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "批量受管候选任务或真实清理尚未退休");
}

TEST_F(DataGateTest, InventoryByPresence) {
  const Profile p = createProfile("edge");
  auto none = profileData->inspectProfileData(p.id);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->profileDataPresent);
  EXPECT_EQ(none->coverage, "known_chromium_paths_v1");
  EXPECT_FALSE(none->complete);
  EXPECT_EQ(none->browser, "edge");
  ASSERT_EQ(none->categories.size(), 8u);
  for (const auto& c : none->categories) EXPECT_FALSE(c.storageDetected) << c.category;

  const std::string d = userData(p.id) + "/Default";
  put(d + "/EdgeSessions/x", "");
  put(d + "/Network/Cookies", "");
  put(d + "/Cookies", "");
  fs::create_directories(d + "/History");  // a directory counts too
  auto some = profileData->inspectProfileData(p.id);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->profileDataPresent);
  std::map<std::string, int64_t> got;
  for (const auto& c : some->categories) got[c.category] = c.recognizedLocations;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"tabs", 1}, {"cookies", 2}, {"indexedDB", 0}, {"localStorage", 0},
                                                 {"bookmarks", 0}, {"savedCredentials", 0}, {"history", 1},
                                                 {"extensionData", 0}}));
  fs::create_symlink(home.path(), d + "/Bookmarks");
  EXPECT_EQ(profileData->inspectProfileData(p.id).error().message(), "directory redirects through a link");
  // Released on the failing path too.
  {
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->dataBusyLocked(p.id));
    ManagerTesting::addRunLocked(*manager, p.id);
  }
  EXPECT_EQ(profileData->inspectProfileData(p.id).error().message(), "请先关闭环境再备份或恢复浏览数据");
}

// A path through a file is "not there", as the system the client knows reports it: a file where
// the Default folder should be holds no category.
TEST_F(DataGateTest, APathThroughAFileIsAbsent) {
  const Profile p = createProfile();
  put(userData(p.id) + "/Default", "not a folder");
  auto inv = profileData->inspectProfileData(p.id);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_TRUE(inv->profileDataPresent);
  for (const auto& c : inv->categories) EXPECT_EQ(c.recognizedLocations, 0) << c.category;
}

}  // namespace
}  // namespace halvestra
