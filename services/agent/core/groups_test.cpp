/*
 * Exercises creating, updating, deleting and listing groups against a store, and reads the outcome
 * back through listGroups, the audit rows and direct SQL counts. The fixture's create makes the
 * starting groups, and expectApiError checks a refusal by its status and message. Counts on
 * group_order stand beside those on groups because a group's order is a separate row that has to
 * come and go with it. Two tests also change the surroundings: one stops the clock, the other
 * makes audit inserts fail.
 */
#include "core/groups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

class GroupsTest : public StoreTest {
 protected:
  // A failed save is recorded without ending the test, and the caller then gets an empty Group.
  // The colour is passed empty, so groups made here carry the default one.
  Group create(const std::string& name, std::optional<int64_t> sortOrder = std::nullopt) {
    auto g = saveGroup(*store, "", GroupInput{name, "", sortOrder});
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : Group{};
  }
};

// A failed ASSERT leaves only this helper, not the calling test; here it also keeps a null error
// from being dereferenced.
void expectApiError(const Result<void>& r, int status, const std::string& message) {
  ASSERT_FALSE(r);
  const apiError* e = findApiError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}
template <class T>
void expectApiError(const Result<T>& r, int status, const std::string& message) {
  // Drops the value and keeps the error, so the checks live in one overload. This does not call
  // itself: for Result<void> the non-template overload is preferred.
  expectApiError(r ? Result<void>() : Result<void>(std::unexpected(r.error())), status, message);
}

TEST_F(GroupsTest, NewGroupsAreOrderedTenPastTheHighestAndListedByOrderNameAndId) {
  Group first = create("alpha");
  EXPECT_EQ(first.sortOrder, 10);
  EXPECT_EQ(first.color, "#4f6bff");
  EXPECT_EQ(first.createdAt, first.updatedAt);
  EXPECT_EQ(create("Zed", 30).sortOrder, 30);
  // The highest stored order is now Zed's 30, so the new one is 30 + 10 = 40.
  EXPECT_EQ(create("next").sortOrder, 40);
  // A given order is taken as it is, also when another group has it; ties go by name without
  // regard to case.
  EXPECT_EQ(create("Banana", 40).sortOrder, 40);
  EXPECT_EQ(create("apple", 40).sortOrder, 40);
  EXPECT_EQ(create("low", -5).sortOrder, -5);

  auto list = listGroups(*store);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const Group& g : *list) {
    names.push_back(g.name);
    EXPECT_TRUE(g.sortOrder.has_value());
  }
  // Orders -5, 10 and 30 come first, then the three groups at 40 by name. A bytewise comparison
  // would put Banana before apple, since ASCII capitals sort before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"low", "alpha", "Zed", "apple", "Banana", "next"}));
}

TEST_F(GroupsTest, EveryChangeWritesItsAuditRow) {
  Group g = create("one");
  GroupInput change{"ONE", "#ABCDEF", std::nullopt};
  auto updated = saveGroup(*store, g.id, change);
  ASSERT_TRUE(updated) << updated.error().message();
  ASSERT_TRUE(deleteGroup(*store, g.id));

  auto rows = audits(*store, 10);
  ASSERT_TRUE(rows);
  // One row per call; the size is asserted because the loop below indexes rows by the length of
  // want.
  ASSERT_EQ(rows->size(), 3u);
  // Newest first, so the reverse of the calls above. Create and update share one detail text and
  // differ only in the action.
  const std::vector<std::vector<std::string>> want = {
      {"delete", "group", g.id, "分组删除，环境移至未分组"},
      {"update", "group", g.id, "分组已保存"},
      {"create", "group", g.id, "分组已保存"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const Audit& a = (*rows)[i];
    EXPECT_EQ((std::vector<std::string>{a.action, a.entityType, a.entityId, a.detail}), want[i]);
  }
}

TEST_F(GroupsTest, UpdateKeepsCreationAndOrderAndMovesTheStampOnAStillClock) {
  const auto frozen = std::chrono::system_clock::now();
  // With the clock stopped, reading the time again gives the same moment, so an update's stamp can
  // move only by the nanosecond nextRevisionStamp adds.
  setClockForTesting([frozen] { return frozen; });
  Group g = create("Shop", 25);

  // Renaming to the same name in another case is not a clash with itself.
  auto updated = saveGroup(*store, g.id, GroupInput{"SHOP", "#00ff00", std::nullopt});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->sortOrder, 25);
  EXPECT_EQ(updated->createdAt, g.createdAt);
  EXPECT_NE(updated->updatedAt, g.updatedAt);
  EXPECT_EQ(updated->updatedAt, nextRevisionStamp(g.updatedAt));

  // An empty colour on an update sets the default again instead of keeping #00ff00, as the list
  // below shows, whereas the missing sortOrder above kept 25.
  auto again = saveGroup(*store, g.id, GroupInput{"SHOP", "", 7});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->sortOrder, 7);
  EXPECT_EQ(again->updatedAt, nextRevisionStamp(updated->updatedAt));

  auto list = listGroups(*store);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->front().name, "SHOP");
  EXPECT_EQ(list->front().color, "#4f6bff");
  EXPECT_EQ(list->front().sortOrder, 7);
  EXPECT_EQ(list->front().updatedAt, again->updatedAt);
}

TEST_F(GroupsTest, RefusedChangesWriteNothing) {
  Group g = create("Work");
  const int64_t auditsBefore = count("SELECT COUNT(*) FROM audit");
  const std::string unknown = newID();

  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    int status;
    std::string message;
  };
  // Builds a call to be run later. The id and input are copied into the closure because the
  // parameters are gone by the time the loop runs it; the saved group is dropped so that saves and
  // deletes fit one type.
  auto save = [&](std::string id, GroupInput in) {
    return [this, id, in] {
      auto r = saveGroup(*store, id, in);
      return r ? Result<void>() : Result<void>(std::unexpected(r.error()));
    };
  };
  const std::vector<Case> cases = {
      {"name of another group in another case", save("", {"WORK", "", std::nullopt}), 409,
       "名称已存在"},
      {"same with a given order", save("", {"work", "", 5}), 409, "名称已存在"},
      {"empty name", save("", {"  ", "", std::nullopt}), 400, "分组名称须为 1–60 字符"},
      {"order out of range", save("", {"x", "", 1000001}), 400,
       "分组排序须为 -1000000 至 1000000 的整数"},
      {"bad colour", save("", {"x", "red", std::nullopt}), 400, "颜色格式须为 #RRGGBB"},
      {"update of an unknown id", save(unknown, {"x", "", std::nullopt}), 404, "记录不存在"},
      {"update of a malformed id", save("NOT-AN-ID", {"x", "", 3}), 404, "记录不存在"},
      {"delete of an unknown id", [&] { return deleteGroup(*store, unknown); }, 404, "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectApiError(c.run(), c.status, c.message);
    // Counted after each case, so a stray row is reported under the case that wrote it. The single
    // group and order row are those of Work.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), auditsBefore);
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_order"), 1);
  }
  // The refused rename left the group as it was.
  auto list = listGroups(*store);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->front().name, "Work");
  EXPECT_EQ(list->front().updatedAt, g.updatedAt);
}

TEST_F(GroupsTest, AChangeWhoseAuditRowFailsLeavesNoTrace) {
  Group g = create("Keep", 20);
  // ABORT undoes only the failing insert and leaves the transaction open, so the group writes
  // disappear only if the whole change is rolled back.
  exec(
      "CREATE TEMP TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT,'audit "
      "refused'); END");
  EXPECT_FALSE(saveGroup(*store, "", GroupInput{"New", "", std::nullopt}));
  EXPECT_FALSE(saveGroup(*store, g.id, GroupInput{"Renamed", "", 99}));
  EXPECT_FALSE(deleteGroup(*store, g.id));
  exec("DROP TRIGGER no_audit");

  auto list = listGroups(*store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "Keep");
  EXPECT_EQ(list->front().sortOrder, 20);
  // Catches both halves: an order row left by the refused create would make 2, one lost to the
  // refused delete would make 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_order"), 1);
}

TEST_F(GroupsTest, DeletingAGroupUngroupsItsProfilesInAndOutOfTheRecycleBin) {
  Group g = create("Doomed");
  Group other = create("Other");
  // Profile a is live and b is in the recycle bin, both in the doomed group; c belongs to the
  // other group and must stay there.
  exec(
      "INSERT INTO "
      "profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES"
      "('" +
      newID() + "','a','" + g.id +
      "',NULL,'{}','t','t',NULL),"
      "('" +
      newID() + "','b','" + g.id +
      "',NULL,'{}','t','t','t'),"
      "('" +
      newID() + "','c','" + other.id + "',NULL,'{}','t','t',NULL)");
  ASSERT_TRUE(deleteGroup(*store, g.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE group_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE group_id='" + other.id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_order"), 1);
  expectApiError(deleteGroup(*store, g.id), 404, "记录不存在");
}

}  // namespace
}  // namespace halvestra
