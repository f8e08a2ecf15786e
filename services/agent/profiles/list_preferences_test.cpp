/*
 * Tests the stored list defaults against a store: the values of a fresh database, a save followed
 * by a read, a save with an outdated stamp, and a table of refused inputs. Refusals are checked
 * twice, by the error they return and by the unchanged values or stamp and audit count afterwards.
 */
#include "profiles/list_preferences.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

class ListPreferencesTest : public StoreTest {
 protected:

  // Counts audit rows of this entity type only. A failed query gives -1, which no expected count
  // equals, so it cannot pass for zero.
  int64_t audits() {
    return store->withConnection([](Database& db) {
      auto row = db.queryRow("SELECT count(*) FROM audit WHERE entity_type='profile_list_preferences'");
      return row && *row ? std::get<int64_t>((**row)[0]) : int64_t{-1};
    });
  }

  // An error of another kind yields a marked text, so a comparison with an expected message fails
  // and shows what came instead.
  static std::string messageOf(const Error& err) {
    const apiError* e = findApiError(err);
    return e ? e->Message : "not an apiError: " + err.message();
  }

};

TEST_F(ListPreferencesTest, FreshDatabaseHoldsTheDefaults) {
  auto p = listPreferences(*store);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->sort, "created_desc");
  EXPECT_EQ(p->pageSize, 50);
  EXPECT_EQ(p->searchField, "all");
  EXPECT_EQ(p->displayMode, "standard");
  EXPECT_EQ(p->columnMask, 31);
  EXPECT_FALSE(p->updatedAt.empty());
}

TEST_F(ListPreferencesTest, SaveMovesTheStampAndAStaleStampIsRefused) {
  // A clock that stands still: the new stamp must still move past the stored one.
  const auto frozen = std::chrono::system_clock::now();
  setClockForTesting([frozen] { return frozen; });
  auto before = listPreferences(*store);
  ASSERT_TRUE(before);
  // Each value differs from the defaults, so the read below proves that it was stored; a mask of 0
  // is the lowest allowed.
  auto saved = putListPreferences(*store, "last_opened_desc", 100, "platformUsername", "compact", 0, before->updatedAt);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->updatedAt, before->updatedAt);
  EXPECT_EQ(saved->updatedAt, nextRevisionStamp(before->updatedAt));
  auto read = listPreferences(*store);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sort, "last_opened_desc");
  EXPECT_EQ(read->pageSize, 100);
  EXPECT_EQ(read->searchField, "platformUsername");
  EXPECT_EQ(read->displayMode, "compact");
  EXPECT_EQ(read->columnMask, 0);
  EXPECT_EQ(read->updatedAt, saved->updatedAt);
  EXPECT_EQ(audits(), 1);

  // These values are valid on their own; only the stamp, already replaced by the save above, can
  // cause the refusal.
  auto stale = putListPreferences(*store, "name_asc", 20, "all", "standard", 31, before->updatedAt);
  ASSERT_FALSE(stale);
  const apiError* e = findApiError(stale.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Message, "列表偏好已变化，请刷新后重试");
  EXPECT_EQ(listPreferences(*store)->sort, "last_opened_desc");
  EXPECT_EQ(audits(), 1);
}

TEST_F(ListPreferencesTest, RefusalsChangeNothing) {
  auto before = listPreferences(*store);
  ASSERT_TRUE(before);
  struct Case {
    std::string sort;
    int64_t pageSize;
    std::string searchField;
    std::string displayMode;
    int64_t columnMask;
    std::string updatedAt;
    std::string message;
  };
  const std::string at = before->updatedAt;
  // Each case departs from a valid save in one value. The first seven stop at the function's own
  // check and share its message; the last two pass it and get the messages of the page query's
  // normalize.
  const Case cases[] = {
      {"created_desc", 30, "all", "standard", 31, at, "环境列表偏好无效"},
      {"created_desc", 50, "", "standard", 31, at, "环境列表偏好无效"},
      {"", 50, "all", "standard", 31, at, "环境列表偏好无效"},
      {"created_desc", 50, "all", "standard", 32, at, "环境列表偏好无效"},
      {"created_desc", 50, "all", "standard", -1, at, "环境列表偏好无效"},
      {"created_desc", 50, "all", "dense", 31, at, "环境列表偏好无效"},
      {"created_desc", 50, "all", "standard", 31, "", "环境列表偏好无效"},
      {"updated_asc", 50, "all", "standard", 31, at, "排序方式无效"},
      {"created_desc", 50, "title", "standard", 31, at, "搜索字段无效"},
  };
  for (const Case& c : cases) {
    auto r = putListPreferences(*store, c.sort, c.pageSize, c.searchField, c.displayMode, c.columnMask, c.updatedAt);
    ASSERT_FALSE(r) << c.sort << " " << c.pageSize << " " << c.searchField;
    EXPECT_EQ(messageOf(r.error()), c.message) << c.sort << " " << c.pageSize << " " << c.searchField;
  }
  // An unchanged stamp shows that no case reached the update.
  EXPECT_EQ(listPreferences(*store)->updatedAt, at);
  EXPECT_EQ(audits(), 0);
}

}  // namespace
}  // namespace halvestra
