/*
 * Runs Manager::changeTagRelations on a fixture store and reads the result back through the
 * profile's tags, its version stamp, the relation rows and the audit count. One test follows an
 * accepted add and remove, one checks that a refused request leaves nothing behind, and one shows
 * that an interrupted batch row is no obstacle. Requests carry the version read just before the
 * call, since each accepted change makes the earlier one stale.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tags.h"
#include "core/tags_test_support.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

class TagRelationsTest : public tagtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Built from the store and the root, so the base fixture has to be set up first.
    manager = std::make_unique<Manager>(*store, root.path());
  }
  void TearDown() override {
    // The manager goes before the store it was built on.
    manager.reset();
    StoreFixture::TearDown();
  }

  Tag create(const std::string& name) {
    auto t = saveTag(*store, "", name, "");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tag{};
  }
  // Reads the stamp at the moment of the call. A row built earlier is stale once its profile has
  // been changed.
  ProfileChangeRow row(const std::string& profileId) { return {0, profileId, profileStamp(profileId), {}}; }

  std::unique_ptr<Manager> manager;
};

TEST_F(TagRelationsTest, AddAndRemoveRewriteEveryListedProfile) {
  // With the clock standing still, the new stamps below can't come from passing time.
  freezeClock();
  Tag x = create("x");
  const std::string has = addProfile({"a", "x", "b"});
  const std::string lacks = addProfile({"a"});
  const std::string before[] = {profileStamp(has), profileStamp(lacks)};
  const int64_t audits0 = auditCount();

  auto added = manager->changeTagRelations(x.id, "add", {row(has), row(lacks)});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2);
  // Already carrying it: unchanged list, but still rewritten with a new version.
  EXPECT_EQ(profileTags(has), (std::vector<std::string>{"a", "x", "b"}));
  EXPECT_EQ(profileTags(lacks), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(relations(lacks), (std::vector<std::string>{"a@0", "x@1"}));
  EXPECT_NE(profileStamp(has), before[0]);
  EXPECT_NE(profileStamp(lacks), before[1]);
  // One audit entry for each listed profile, also for the one whose list did not change.
  EXPECT_EQ(auditCount(), audits0 + 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='tag_relation' AND entity_type='profile' AND "
                  "entity_id=? AND detail='环境标签关联已调整'",
                  {lacks}),
            1);

  // The rows are built again because the add gave both profiles new versions.
  auto removed = manager->changeTagRelations(x.id, "remove", {row(has), row(lacks)});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(profileTags(has), (std::vector<std::string>{"a", "b"}));
  // Positions close up after a removal: b moves from 2 to 1.
  EXPECT_EQ(relations(has), (std::vector<std::string>{"a@0", "b@1"}));
  EXPECT_EQ(profileTags(lacks), std::vector<std::string>{"a"});
  EXPECT_EQ(auditCount(), audits0 + 4);

  // The tag row itself is untouched, and a version read before the change is stale now.
  EXPECT_EQ(text("SELECT updated_at FROM tags WHERE id=?", {x.id}), x.updatedAt);
  // before[1] was read ahead of both the add and the remove.
  auto stale = manager->changeTagRelations(x.id, "add", {{0, lacks, before[1], {}}});
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, "环境已被修改，请刷新后重试");
}

TEST_F(TagRelationsTest, ARefusedRowChangesNoProfileOfTheRequest) {
  Tag x = create("x");
  Tag gone = create("gone");
  // Twenty tags is the most a profile may have, so adding x to this one would make 21.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  const std::string fine = addProfile({});
  const std::string full = addProfile(twenty);
  const std::string binned = addProfile({}, true);
  const std::string busy = addProfile({});
  ASSERT_TRUE(deleteTag(*store, gone.id, gone.updatedAt));
  const std::string fineVersion = profileStamp(fine);

  using Setup = std::function<void(Manager&)>;
  const Setup none = [](Manager&) {};
  // Most database cases list the good row first, so it has been rewritten by the time the second
  // row is refused and the rollback has something to undo. The 1001 equal rows get the size
  // message, not the duplicate one, because the size is checked first.
  const struct {
    std::string tagId, action;
    std::vector<ProfileChangeRow> rows;
    Setup setup;
    int status;
    std::string message;
  } cases[] = {
      {"X", "add", {row(fine)}, none, 400, "标签关联请求无效"},
      {x.id, "toggle", {row(fine)}, none, 400, "标签关联请求无效"},
      {x.id, "add", {}, none, 400, "标签关联请求无效"},
      {x.id, "add", std::vector<ProfileChangeRow>(1001, row(fine)), none, 400, "标签关联请求无效"},
      {x.id, "add", {row(fine), row(fine)}, none, 400, "环境 ID 或版本无效，或包含重复环境"},
      {x.id, "add", {row(fine), {0, "P", "v", {}}}, none, 400, "环境 ID 或版本无效，或包含重复环境"},
      {x.id, "add", {row(fine), {0, busy, "", {}}}, none, 400, "环境 ID 或版本无效，或包含重复环境"},
      {newID(), "add", {row(fine)}, none, 404, "记录不存在"},
      {gone.id, "add", {row(fine)}, none, 404, "记录不存在"},
      {x.id, "add", {row(fine), {0, newID(), "v", {}}}, none, 404, "记录不存在"},
      {x.id, "add", {row(fine), row(binned)}, none, 409, "所选环境已移入回收站"},
      {x.id, "add", {row(fine), row(full)}, none, 400, "最多 20 个标签"},
      {x.id, "add", {row(fine), row(busy)}, [&](Manager& m) { m.closing = true; }, 409, "Agent 正在关闭"},
      {x.id, "add", {row(fine), row(busy)}, [&](Manager& m) { ManagerTesting::dataBusy(m)[busy] = true; }, 409,
       "环境浏览数据正在备份或恢复"},
      {x.id, "add", {row(fine), row(busy)}, [&](Manager& m) { ManagerTesting::runs(m)[busy] = {}; }, 409,
       "请关闭运行中的环境后再修改"},
      {x.id, "add", {row(fine), row(busy)}, [&](Manager& m) { ManagerTesting::starting(m)[busy] = {}; }, 409,
       "环境正在启动，请稍后再修改"},
      {x.id, "add", {row(fine), row(busy)}, [&](Manager& m) { ManagerTesting::recovery(m)[busy] = 42; }, 409,
       "环境运行状态待恢复，请先确认或关闭旧进程"},
  };
  const int64_t audits0 = auditCount();
  for (const auto& c : cases) {
    // A new manager for each case keeps the closing flag and table entries of one from reaching
    // the next; the store is shared.
    Manager m(*store, root.path());
    c.setup(m);
    auto r = m.changeTagRelations(c.tagId, c.action, c.rows);
    ASSERT_FALSE(r) << c.message;
    expectApiError(r.error(), c.status, c.message);
  }
  // Checked once after the loop: a change left behind by any case would show here.
  EXPECT_EQ(auditCount(), audits0);
  EXPECT_EQ(profileStamp(fine), fineVersion);
  EXPECT_EQ(profileTags(fine), std::vector<std::string>{});
  EXPECT_EQ(relations(fine), std::vector<std::string>{});
}

TEST_F(TagRelationsTest, AnUnfinishedBatchDoesNotBlockRelationChanges) {
  Tag x = create("x");
  const std::string p = addProfile({});
  // Inserted directly, as a batch that stopped halfway, without running one.
  exec("INSERT INTO profile_batches(id,request_key,request_hash,state,created_at,updated_at) "
       "VALUES(?,?,'h','interrupted','t','t')",
       {newID(), newID()});
  auto r = manager->changeTagRelations(x.id, "add", {row(p)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(profileTags(p), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace halvestra
