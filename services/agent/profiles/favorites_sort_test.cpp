/*
 * Exercises the favourite, single sort and random sort calls against the fixture's store. Each
 * call needs the updatedAt of the latest answer or read, so the tests pass stamps along from one
 * result to the next and reuse an old one on purpose to provoke a 409. Refusals are checked twice:
 * by status and exact message, and by audit counts, positions and stamps that stay as they were.
 */
#include "profiles/favorites_sort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

class FavoriteSortTest : public StoreTest {
 protected:

  Profile add(const std::string& name = "p") {
    ProfileInput in;
    in.name = name;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  // Fetches the stored state, deleted profiles included, so a test can get the current version
  // after a deletion or a random sort.
  Profile read(const std::string& id) {
    auto p = getProfile(*store, id);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  // Expects a query whose first column is an integer. A failed query gives -1, which no real count
  // can equal.
  int64_t count(const std::string& sql) {
    return store->withConnection([&](Database& db) -> int64_t {
      auto r = db.queryRow(sql);
      return r && *r ? std::get<int64_t>((**r)[0]) : -1;
    });
  }
  int64_t audits(const std::string& action) {
    return count("SELECT count(*) FROM audit WHERE entity_type='profile' AND action='" + action + "'");
  }

};

// Without an apiError inside err the helper stops here and prints the raw error, before the
// pointer is used.
void expectApiError(const Error& err, int status, const std::string& message) {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}

TEST_F(FavoriteSortTest, FavouriteMovesTheVersionOnlyWhenTheStateChanges) {
  // With the clock standing still, a greater stamp can come only from stepping past the stored
  // one, which is what the comparisons below rely on.
  freezeClock();
  Profile p = add();

  auto marked = setProfileFavorite(*store, p.id, p.updatedAt, true);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_TRUE(marked->favorite);
  EXPECT_EQ(compareStamps(marked->updatedAt, p.updatedAt), std::strong_ordering::greater) << marked->updatedAt << " " << p.updatedAt;
  EXPECT_EQ(marked->status, "stopped");
  EXPECT_EQ(audits("favorite_add"), 1);

  // Marking again changes nothing and leaves no trace.
  auto again = setProfileFavorite(*store, p.id, marked->updatedAt, true);
  // This call sends the new stamp from marked; the old one would be refused before the states are
  // compared.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->updatedAt, marked->updatedAt);
  EXPECT_EQ(audits("favorite_add"), 1);

  // The version the first call was based on is stale now.
  auto stale = setProfileFavorite(*store, p.id, p.updatedAt, false);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, "环境已删除或已变化，请刷新后重试");
  // The refused request asked to clear the mark, so a mark that is still there shows nothing was
  // written.
  EXPECT_TRUE(read(p.id).favorite);

  auto cleared = setProfileFavorite(*store, p.id, marked->updatedAt, false);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_FALSE(cleared->favorite);
  EXPECT_EQ(compareStamps(cleared->updatedAt, marked->updatedAt), std::strong_ordering::greater) << cleared->updatedAt << " " << marked->updatedAt;
  EXPECT_EQ(audits("favorite_remove"), 1);
  // The answer must equal a later read, which would fail if the profile had been fetched before
  // its stamp moved.
  EXPECT_EQ(read(p.id).updatedAt, cleared->updatedAt);
}

TEST_F(FavoriteSortTest, RefusalsWriteNothing) {
  Profile p = add();
  Profile gone = add("gone");
  ASSERT_TRUE(deleteProfile(*store, gone.id));
  // Takes the version left by the deletion, so that the 409 for this profile is due to its being
  // deleted and not to an old stamp.
  gone = read(gone.id);
  // Counted after the set-up, so audit rows from saving and deleting do not disturb the comparison
  // at the end.
  const int64_t before = count("SELECT count(*) FROM audit");

  // Both calls get the same input and differ only in the text of their 400 answers. The first id
  // keeps its length and is wrong by its upper-case letters alone; the last version has one extra
  // character.
  struct Case {
    std::string id, expected;
    int status;
    std::string favoriteMessage, sortMessage;
  } cases[] = {
      {"ABCDEF" + p.id.substr(6), p.updatedAt, 400, "环境收藏请求无效", "环境排序请求无效"},
      {p.id, "", 400, "环境收藏请求无效", "环境排序请求无效"},
      {newID(), p.updatedAt, 404, "记录不存在", "记录不存在"},
      {gone.id, gone.updatedAt, 409, "环境已删除或已变化，请刷新后重试", "环境已删除或已变化，请刷新后重试"},
      {p.id, p.updatedAt + "x", 409, "环境已删除或已变化，请刷新后重试", "环境已删除或已变化，请刷新后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.expected);
    auto f = setProfileFavorite(*store, c.id, c.expected, true);
    ASSERT_FALSE(f);
    expectApiError(f.error(), c.status, c.favoriteMessage);
    // Position 5 is within the bounds, so the refusal must come from the id or the version.
    auto s = setProfileSort(*store, c.id, c.expected, 5);
    ASSERT_FALSE(s);
    expectApiError(s.error(), c.status, c.sortMessage);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit"), before);
  EXPECT_EQ(count("SELECT count(*) FROM profile_favorites"), 0);
  EXPECT_EQ(read(p.id).updatedAt, p.updatedAt);
}

TEST_F(FavoriteSortTest, SortPositionBoundsAndRepeats) {
  freezeClock();
  Profile p = add();
  // One step beyond each bound.
  for (int64_t order : {int64_t(1'000'000'001), int64_t(-1'000'000'001)}) {
    auto r = setProfileSort(*store, p.id, p.updatedAt, order);
    ASSERT_FALSE(r);
    expectApiError(r.error(), 400, "环境排序请求无效");
  }

  // The refused calls moved nothing, so the first stamp is still valid, and the lower bound itself
  // is accepted.
  auto first = setProfileSort(*store, p.id, p.updatedAt, -1'000'000'000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->customSort, -1'000'000'000);
  // The same position again still moves the version.
  auto second = setProfileSort(*store, p.id, first->updatedAt, -1'000'000'000);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(compareStamps(second->updatedAt, first->updatedAt), std::strong_ordering::greater) << second->updatedAt << " " << first->updatedAt;
  // Two successful calls make two audit rows; the out-of-range attempts add none.
  EXPECT_EQ(audits("sort"), 2);

  // Asks for the position that is already stored, so the stale version is the one reason left to
  // refuse it.
  auto repeat = setProfileSort(*store, p.id, p.updatedAt, -1'000'000'000);
  ASSERT_FALSE(repeat);
  expectApiError(repeat.error(), 409, "环境已删除或已变化，请刷新后重试");
}

std::vector<ProfileChangeRow> rowsOf(const std::vector<Profile>& profiles) {
  std::vector<ProfileChangeRow> rows;
  for (const Profile& p : profiles) rows.push_back({0, p.id, p.updatedAt, {}});
  return rows;
}

TEST_F(FavoriteSortTest, RandomSortDrawsDistinctPositionsAndNewProfilesGoAbove) {
  std::vector<Profile> ps = {add("a"), add("b"), add("c")};
  // Positions of new profiles go up in steps of 10, which leaves gaps between neighbours.
  EXPECT_EQ(ps[0].customSort, 10);
  EXPECT_EQ(ps[1].customSort, 20);

  auto n = randomizeProfileSort(*store, rowsOf(ps));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // One audit row per profile, not one for the whole request.
  EXPECT_EQ(audits("random_sort"), 3);
  std::set<int64_t> positions;
  int64_t highest = 0;
  for (const Profile& p : ps) {
    Profile now = read(p.id);
    EXPECT_GE(now.customSort, 1);
    EXPECT_LE(now.customSort, 1'000'000'000);
    // Every row's stamp moves on its own, so the rows held in ps are all stale from here on.
    EXPECT_EQ(compareStamps(now.updatedAt, p.updatedAt), std::strong_ordering::greater) << now.updatedAt << " " << p.updatedAt;
    positions.insert(now.customSort);
    highest = std::max(highest, now.customSort);
  }
  EXPECT_EQ(positions.size(), 3u);
  // A new profile goes 10 above the highest position in use: after draws of 5, 70 and 300 it would
  // get 310.
  EXPECT_EQ(add("d").customSort, highest + 10);
}

TEST_F(FavoriteSortTest, RandomSortIsAllOrNothing) {
  std::vector<Profile> ps = {add("a"), add("b"), add("c")};
  Profile gone = add("gone");
  ASSERT_TRUE(deleteProfile(*store, gone.id));
  gone = read(gone.id);
  const int64_t before = count("SELECT count(*) FROM audit");

  // Appends the bad row last, so when the database finds the fault the three good rows have
  // already been updated and must be undone.
  auto withRow = [&](ProfileChangeRow extra) {
    auto rows = rowsOf(ps);
    rows.push_back(std::move(extra));
    return rows;
  };
  // The 400 cases fail before a transaction opens. An unknown id with an empty version is
  // malformed (400), while the same kind of id with a usable version reaches the database and
  // gives 409.
  struct Case {
    std::vector<ProfileChangeRow> rows;
    int status;
    std::string message;
  } cases[] = {
      {{}, 400, "随机排序一次仅支持 1–1,000 个环境"},
      {std::vector<ProfileChangeRow>(1001, {0, ps[0].id, ps[0].updatedAt, {}}), 400, "随机排序一次仅支持 1–1,000 个环境"},
      {withRow({0, ps[1].id, ps[1].updatedAt, {}}), 400, "环境 ID 或版本无效，或包含重复环境"},
      {withRow({0, newID(), "", {}}), 400, "环境 ID 或版本无效，或包含重复环境"},
      {withRow({0, newID(), ps[0].updatedAt, {}}), 409, "所选环境不存在，请刷新后重试"},
      {withRow({0, gone.id, gone.updatedAt, {}}), 409, "所选环境已删除或已变化，请刷新后重试"},
  };
  auto stale = rowsOf(ps);
  // The stale row is the second of three, so the first has been changed by the time the request is
  // refused.
  stale[1].expectedUpdatedAt += "0";
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = randomizeProfileSort(*store, c.rows);
    ASSERT_FALSE(r);
    expectApiError(r.error(), c.status, c.message);
  }
  auto r = randomizeProfileSort(*store, stale);
  ASSERT_FALSE(r);
  expectApiError(r.error(), 409, "所选环境已删除或已变化，请刷新后重试");

  // Unchanged audit count, positions and stamps together show that no refused request left part of
  // its work behind.
  EXPECT_EQ(count("SELECT count(*) FROM audit"), before);
  for (const Profile& p : ps) {
    Profile now = read(p.id);
    EXPECT_EQ(now.customSort, p.customSort);
    EXPECT_EQ(now.updatedAt, p.updatedAt);
  }
}

}  // namespace
}  // namespace halvestra
