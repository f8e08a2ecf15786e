/*
 * Checks the group detail against a store holding one group made in SetUp, with profiles inserted
 * directly by SQL so that their ids and stamps are known. The cases cover an empty group, the
 * counts and order of a full one, and the two refusals: 400 for a malformed id, 404 for a group
 * that is not found.
 */
#include "core/group_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "core/groups.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "tests/support/temp_dir.h"
#include "core/store_test_support.h"

namespace halvestra {
namespace {

class GroupDetailTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The sort order 0 is given explicitly. It is kept as it is, where a missing one would become
    // 10.
    auto g = saveGroup(*store, "", GroupInput{"Team", "#123456", 0});
    ASSERT_TRUE(g) << g.error().message();
    group = *g;
  }
  // A profile row of the group; only the columns the detail reads matter.
  void addProfile(const std::string& id, const std::string& updatedAt, bool deleted,
                  const std::string& groupId = "") {
    auto r = store->withConnection([&](Database& db) {
      // An active profile gets NULL in deleted_at and a deleted one its own update stamp, which is
      // the difference the counts look at.
      const SqlValue args[] = {id, "p-" + id.substr(0, 4), groupId.empty() ? group.id : groupId,
                               updatedAt, deleted ? SqlValue(updatedAt) : SqlValue()};
      return db.execute(
          "INSERT INTO "
          "profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
          "VALUES(?,?,?,NULL,'{}','2024-01-01T00:00:00Z',?,?)",
          args);
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  Group group;
};

TEST_F(GroupDetailTest, AnEmptyGroupHasZeroCountsAndAnEmptyList) {
  auto d = getGroupDetail(*store, group.id);
  ASSERT_TRUE(d) << d.error().message();
  // The exact JSON shows that the group's own fields come first and that an empty list is written
  // as [] and not left out.
  EXPECT_EQ(json::write(json::toValue(*d)),
            R"({"name":"Team","color":"#123456","sortOrder":0,"id":")" + group.id +
                R"(","createdAt":")" + group.createdAt + R"(","updatedAt":")" + group.updatedAt +
                R"(","activeCount":0,"deletedCount":0,"recent":[]})");
}

TEST_F(GroupDetailTest, CountsBothAndListsTheTenLatestActiveProfiles) {
  // Ids ascend with i; i = 10 and 11 share a stamp with i = 9, so ties show the id order.
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Room for 32 hex digits and the closing zero.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    ids.push_back(id);
    // The day is min(i, 9) + 1: i = 0 gives 2024-02-01, i = 8 gives 2024-02-09, and i = 9, 10 and
    // 11 all give 2024-02-10.
    std::string stamp = "2024-02-" + std::string(i < 9 ? "0" : "") +
                        std::to_string(std::min(i, 9) + 1) + "T00:00:00Z";
    addProfile(id, stamp, false);
  }
  // Newer than all of them, but in the recycle bin.
  for (int i = 0; i < 3; ++i) addProfile(newID(), "2025-01-01T00:00:00Z", true);
  // Another group's profile is not counted.
  auto other = saveGroup(*store, "", GroupInput{"Other", "", std::nullopt});
  ASSERT_TRUE(other);
  addProfile(newID(), "2026-01-01T00:00:00Z", false, other->id);

  auto d = getGroupDetail(*store, group.id);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->activeCount, 12);
  EXPECT_EQ(d->deletedCount, 3);
  std::vector<std::string> got;
  for (const auto& s : d->recent) got.push_back(s.id);
  // The three that share a stamp come first, highest id first. ids[1] and ids[0] are the oldest of
  // the twelve and fall past the limit of ten.
  const std::vector<std::string> want = {ids[11], ids[10], ids[9], ids[8], ids[7],
                                         ids[6],  ids[5],  ids[4], ids[3], ids[2]};
  EXPECT_EQ(got, want);
  EXPECT_EQ(d->recent.front().name, "p-" + ids[11].substr(0, 4));
  EXPECT_EQ(d->recent.front().updatedAt, "2024-02-10T00:00:00Z");
}

TEST_F(GroupDetailTest, RefusesMalformedIdsAndFindsNoUnknownGroup) {
  std::string upper = group.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id :
       {upper, std::string(""), group.id.substr(1), group.id + "0", std::string(32, 'g')}) {
    auto d = getGroupDetail(*store, id);
    ASSERT_FALSE(d) << id;
    const apiError* e = findApiError(d.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 400) << id;
    EXPECT_EQ(e->Message, "分组 ID 无效") << id;
  }
  // This id is well-formed, so it passes the format check and the query itself finds nothing.
  auto d = getGroupDetail(*store, newID());
  ASSERT_FALSE(d);
  ASSERT_NE(findApiError(d.error()), nullptr);
  EXPECT_EQ(findApiError(d.error())->Status, 404);

  // A group that lost its order row is not found either.
  ASSERT_TRUE(store->withConnection([&](Database& db) {
    return db.exec("DELETE FROM group_order WHERE group_id='" + group.id + "'");
  }));
  auto orphan = getGroupDetail(*store, group.id);
  ASSERT_FALSE(orphan);
  ASSERT_NE(findApiError(orphan.error()), nullptr);
  EXPECT_EQ(findApiError(orphan.error())->Status, 404);
}

}  // namespace
}  // namespace halvestra
