/*
 * Tests the error mapping alone, then audited transactions and the log against a store in a
 * temporary directory. The fixture adds a table t with a UNIQUE column, so a test can provoke a
 * constraint failure at will and compare row counts of t and audit to see what was committed or
 * rolled back.
 */
#include "core/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/ids.h"
#include "core/store.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openStoreWithHooks(root_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto r = store_->withConnection([](Database& db) { return db.exec("CREATE TABLE t(x TEXT UNIQUE)"); });
    ASSERT_TRUE(r) << r.error().message();
  }
  // The clock set by a test outlives the fixture object, so it is reset here to keep a frozen time
  // out of later tests.
  void TearDown() override { setClockForTesting({}); }

  // A table name cannot be a bound parameter, hence the concatenation. A failed read gives -1,
  // which no real count equals.
  int64_t count(std::string_view table) {
    return store_->withConnection([&](Database& db) -> int64_t {
      auto row = db.queryRow("SELECT count(*) FROM " + std::string(table));
      return row && *row ? std::get<int64_t>((**row)[0]) : -1;
    });
  }

  // Returns the database error as it is, leaving the mapping to mutate.
  Result<void> insertT(Database& tx, std::string value) {
    const SqlValue args[] = {std::move(value)};
    auto r = tx.execute("INSERT INTO t(x) VALUES(?)", args);
    if (!r) return fail(r.error());
    return {};
  }

  testing::TempDir root_;
  std::unique_ptr<Store> store_;
};

// Returns a copy, so the result can still be read when the error passed in was a temporary.
std::optional<apiError> apiOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::optional<apiError>(*a) : std::nullopt;
}

// The last row already carries an API error and must keep its own 400 and message.
TEST(DbErrTest, Mapping) {
  const struct {
    Error in;
    int status;  // 0: passes unchanged
    std::string message;
  } cases[] = {
      {noRowError(), 404, "记录不存在"},
      {Error("insert: UNIQUE constraint failed: groups.name"), 409, "名称已存在"},
      {Error("delete: FOREIGN KEY constraint failed"), 409, "所引用的记录不存在或仍在使用"},
      {Error("disk I/O error"), 0, ""},
      {Error::fromApi(bad("无效分组 ID")), 400, "无效分组 ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.message());
    Error out = dbErr(c.in);
    auto a = apiOf(out);
    if (c.status == 0) {
      EXPECT_FALSE(a);
      EXPECT_EQ(out.message(), c.in.message());
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Status, c.status);
      EXPECT_EQ(a->Message, c.message);
    }
  }
  EXPECT_EQ(apiOf(dbErr(Error("UNIQUE constraint failed: x")))->Code, "conflict");
}

TEST(AffectedTest, ZeroRowsIsNotFound) {
  EXPECT_TRUE(affected(Result<int64_t>(1)));
  EXPECT_EQ(apiOf(affected(Result<int64_t>(0)).error())->Status, 404);
  EXPECT_EQ(affected(Result<int64_t>(fail("boom"))).error().message(), "boom");
}

TEST_F(AuditTest, CommittedChangeWritesItsAuditRowWithIt) {
  auto r = mutate(*store_, "create", "thing", "id1", "已创建",
                  [&](Database& tx) { return insertT(tx, "a"); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("t"), 1);
  auto rows = audits(*store_, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, "create");
  EXPECT_EQ((*rows)[0].entityType, "thing");
  EXPECT_EQ((*rows)[0].entityId, "id1");
  EXPECT_EQ((*rows)[0].detail, "已创建");
  EXPECT_FALSE((*rows)[0].createdAt.empty());
}

TEST_F(AuditTest, FailedChangeLeavesNeitherChangeNorAuditRow) {
  // Stores "a", the value the next change collides with.
  ASSERT_TRUE(mutate(*store_, "create", "thing", "id1", "d", [&](Database& tx) { return insertT(tx, "a"); }));
  const int64_t before = count("audit");

  // A unique violation after a first statement that succeeded: both are rolled back.
  auto unique = mutate(*store_, "create", "thing", "id2", "d", [&](Database& tx) -> Result<void> {
    if (auto r = insertT(tx, "b"); !r) return r;
    return insertT(tx, "a");
  });
  ASSERT_FALSE(unique);
  auto a = apiOf(unique.error());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 409);
  EXPECT_EQ(a->Code, "conflict");
  EXPECT_EQ(a->Message, "名称已存在");

  // Here the change itself refuses after a successful insert: its API error must arrive unaltered,
  // and "c" must vanish with the rollback.
  auto refused = mutate(*store_, "create", "thing", "id3", "d", [&](Database& tx) -> Result<void> {
    if (auto r = insertT(tx, "c"); !r) return r;
    return fail(bad("分组名称须为 1–60 字符"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(apiOf(refused.error())->Message, "分组名称须为 1–60 字符");

  EXPECT_EQ(count("audit"), before);
  // Only the first "a" is left; "b" and "c" were both inserted and undone.
  EXPECT_EQ(count("t"), 1);
}

TEST_F(AuditTest, AuditInsertFailureIsNotMappedAndRollsTheChangeBack) {
  // The audit insert fails with a text that would map to 409 if it were (wrongly) mapped.
  ASSERT_TRUE(store_->withConnection([](Database& db) {
    // A TEMP trigger belongs to the connection that created it. It takes effect in mutate because
    // the store works on one connection, and its ABORT makes the audit insert fail after the
    // change has succeeded.
    return db.exec("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON audit "
                   "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: audit.fake'); END");
  }));
  const int64_t before = count("audit");
  auto r = mutate(*store_, "create", "thing", "id", "d", [&](Database& tx) { return insertT(tx, "a"); });
  ASSERT_FALSE(r);
  // No API error may be found, although the text contains the words dbErr looks for.
  EXPECT_FALSE(apiOf(r.error())) << r.error().message();
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(count("audit"), before);
}

TEST_F(AuditTest, LimitsAndNewestFirstWithEqualStamps) {
  // With time frozen all rows share one created_at, so only the id can put them in order.
  const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  setClockForTesting([frozen] { return frozen; });
  const int64_t before = count("audit");
  ASSERT_TRUE(store_->withConnection([](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // 501 rows are one more than the largest limit, so a limit of 500 is truly cut off and the
    // fallback of 100 cannot be mistaken for a short table.
    for (int i = 0; i < 501; ++i) {
      if (auto r = auditTx(db, "update", "thing", std::to_string(i), "d"); !r) return r;
    }
    return tx->commit();
  }));
  ASSERT_EQ(count("audit"), before + 501);

  const struct {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-5, 100}, {501, 100}, {500, 500}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    auto rows = audits(*store_, c.limit);
    ASSERT_TRUE(rows) << c.limit;
    EXPECT_EQ(rows->size(), c.want) << c.limit;
  }
  auto rows = audits(*store_, 500);
  ASSERT_TRUE(rows);
  // The loop ran from 0 to 500, so the newest row carries "500".
  EXPECT_EQ(rows->front().entityId, "500");
  EXPECT_EQ(rows->front().createdAt, (*rows)[1].createdAt);
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_LT((*rows)[i].id, (*rows)[i - 1].id);
}

}  // namespace
}  // namespace halvestra
