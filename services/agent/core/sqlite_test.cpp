#include "core/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using testing::TempDir;

TEST(DatabaseURI, EscapesPathAndAddsMode) {
  struct Case {
    std::string path, mode, want;
  };
  const Case cases[] = {
      {"/tmp/a b/metadata.sqlite", "ro", "file:///tmp/a%20b/metadata.sqlite?mode=ro"},
      {R"(C:\Users\a b\metadata.sqlite)", "ro", "file:///C:/Users/a%20b/metadata.sqlite?mode=ro"},
      {R"(C:\data\metadata.sqlite)", "rw", "file:///C:/data/metadata.sqlite?mode=rw"},
      {"relative/x.sqlite", "rwc", "file:///relative/x.sqlite?mode=rwc"},
      // URI syntax characters and non-ASCII bytes in a name never reach SQLite literally.
      {"/d/q?x#y%z.sqlite", "ro", "file:///d/q%3Fx%23y%25z.sqlite?mode=ro"},
      {"/d/\xC3\xA9t\xC3\xA9/\"<>|^`{}.db", "ro",
       "file:///d/%C3%A9t%C3%A9/%22%3C%3E%7C%5E%60%7B%7D.db?mode=ro"},
      {"/d/keep-._~!$&'()*+,;=:@.db", "ro", "file:///d/keep-._~!$&'()*+,;=:@.db?mode=ro"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(databaseURI(c.path, c.mode), c.want) << c.path;
  }
}

TEST(OpenDatabase, ModesOnAwkwardPath) {
  TempDir dir;
  // A name that is mangled unless every URI special character is escaped.
  const std::string path = dir.join("a b?c#d%41 \xC3\xA9.sqlite");

  auto missing = openDatabase(path, "rw");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(databaseErrorCode(missing.error()), SQLITE_CANTOPEN);
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "rw must not create the file";

  {
    auto db = openDatabase(path, "rwc");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('x');"));
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file must exist under its own name";

  auto ro = openDatabase(path, "ro");
  ASSERT_TRUE(ro.has_value()) << ro.error().message();
  auto rows = (*ro)->query("SELECT v FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], SqlValue{std::string("x")});
  auto write = (*ro)->exec("INSERT INTO t VALUES('y')");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(databaseErrorCode(write.error()), SQLITE_READONLY);

  auto immutable = Database::open(databaseURI(path, "ro") + "&immutable=1", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(immutable.has_value()) << immutable.error().message();
  auto count = (*immutable)->queryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value() && count->has_value());
  EXPECT_EQ((**count)[0], SqlValue{std::int64_t{1}});

  EXPECT_FALSE(openDatabase(path, "rwx").has_value());
}

TEST(Database, ErrorsCarryCodesAndMessage) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  const SqlValue row[] = {std::string("a"), std::int64_t{1}};
  ASSERT_TRUE((*db)->execute("INSERT INTO t VALUES(?,?)", row));

  auto dup = (*db)->execute("INSERT INTO t VALUES(?,?)", row);
  ASSERT_FALSE(dup.has_value());
  const DatabaseError* e = findPayload<DatabaseError>(dup.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(e->extendedCode, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: t.k"), std::string::npos)
      << dup.error().message();

  auto syntax = (*db)->prepare("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(databaseErrorCode(syntax.error()), SQLITE_ERROR);
  EXPECT_NE(syntax.error().message().find("syntax error"), std::string::npos);

  // Parameter counts must match, so a forgotten argument is not silently NULL.
  EXPECT_FALSE((*db)->execute("INSERT INTO t VALUES(?,?)", std::span(row, 1)).has_value());
}

TEST(Database, ValuesRoundTripWithTheirTypes) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(v)"));
  const std::vector<SqlValue> values = {
      std::monostate{},
      std::int64_t{-9007199254740993},
      2.5,
      std::string("a\0b\xE4\xB8\xAD", 5),
      Blob{},
      Blob{0, 1, 255},
  };
  for (const SqlValue& v : values) {
    ASSERT_TRUE((*db)->execute("INSERT INTO t VALUES(?)", std::span(&v, 1)));
  }
  auto rows = (*db)->query("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*rows)[i][0], values[i]) << "value " << i;
  }
  auto none = (*db)->queryRow("SELECT v FROM t WHERE 0");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Database, PrepareTakesOneStatementAndExecStopsAtFirstError) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_TRUE((*db)->prepare("SELECT 1; -- trailing comment\n").has_value());

  auto r = (*db)->exec("CREATE TABLE a(x); INSERT INTO missing VALUES(1); CREATE TABLE b(x);");
  ASSERT_FALSE(r.has_value());
  auto names = (*db)->query("SELECT name FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0][0], SqlValue{std::string("a")});
}

TEST(Database, KeptStatementsStartCleanOnEveryUse) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db);
  Database& d = **db;
  ASSERT_TRUE(d.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
  const std::string insert = "INSERT INTO t(a,b) VALUES(?,?)";
  const SqlValue both[] = {std::int64_t{1}, std::string("one")};
  const SqlValue first[] = {std::int64_t{2}};
  const SqlValue second[] = {std::int64_t{2}, std::monostate{}};
  ASSERT_TRUE(d.execute(insert, both));
  // A wrong number of values is refused and leaves the statement for the next use.
  EXPECT_FALSE(d.execute(insert, first));
  ASSERT_TRUE(d.execute(insert, second));
  // A failed run (duplicate key) leaves the statement ready for the next one.
  auto dup = d.execute(insert, both);
  ASSERT_FALSE(dup);
  EXPECT_EQ(databaseErrorCode(dup.error()), SQLITE_CONSTRAINT);
  const SqlValue third[] = {std::int64_t{3}, std::string("three")};
  auto n = d.execute(insert, third);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // A query stopped after its first row, then run again, starts from the beginning.
  const std::string ordered = "SELECT a,b FROM t ORDER BY a";
  for (int i = 0; i < 2; ++i) {
    auto row = d.queryRow(ordered);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, (Row{std::int64_t{1}, std::string("one")}));
  }
  // The schema changes under a kept statement: it still sees the table as it now is.
  ASSERT_TRUE(d.exec("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7"));
  auto all = d.query("SELECT * FROM t ORDER BY a");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1], (Row{std::int64_t{2}, std::monostate{}, std::int64_t{7}}));
  // Many different texts: the older ones are let go, every one still answers.
  for (int i = 0; i < 300; ++i) {
    auto v = d.queryRow("SELECT " + std::to_string(i));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(intOf((**v)[0]), i);
  }
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(d.query(ordered));
}

// Letting the kept statements and the cached pages go changes nothing a caller sees, inside an
// open transaction as well as between them.
TEST(Database, ReleasedMemoryIsNotMissed) {
  TempDir dir;
  auto db = Database::open(databaseURI(dir.join("r.sqlite"), "rwc"));
  ASSERT_TRUE(db);
  Database& d = **db;
  ASSERT_TRUE(d.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
  const std::string insert = "INSERT INTO t(a,b) VALUES(?,?)";
  const std::string count = "SELECT count(*), sum(length(b)) FROM t";
  // Enough rows for many pages, so that the cache has something to give back.
  ASSERT_TRUE(d.exec("BEGIN"));
  for (int i = 0; i < 2000; ++i) {
    const SqlValue row[] = {std::int64_t{i}, std::string(100, static_cast<char>('a' + i % 26))};
    ASSERT_TRUE(d.execute(insert, row));
  }
  ASSERT_TRUE(d.exec("COMMIT"));
  auto expectRows = [&](std::int64_t rows) {
    auto r = d.queryRow(count);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(intOf((**r)[0]), rows);
    EXPECT_EQ(intOf((**r)[1]), rows * 100);
  };
  expectRows(2000);
  d.releaseMemory();
  expectRows(2000);

  ASSERT_TRUE(d.exec("BEGIN"));
  const SqlValue extra[] = {std::int64_t{5000}, std::string(100, 'z')};
  ASSERT_TRUE(d.execute(insert, extra));
  d.releaseMemory();
  expectRows(2001);
  ASSERT_TRUE(d.exec("ROLLBACK"));
  d.releaseMemory();
  expectRows(2000);
  ASSERT_TRUE(d.execute(insert, extra));
  expectRows(2001);
  EXPECT_TRUE(d.close());
}

// forEachRow hands over each row in place: stored texts and integers read as textOf and intOf
// read a copied row, an error of the visitor ends the query with it, and the kept statement
// runs again from its first row.
TEST(Database, ForEachRowReadsRowsInPlace) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db);
  Database& d = **db;
  ASSERT_TRUE(d.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
  ASSERT_TRUE(d.exec(
      "INSERT INTO t VALUES(1,'one'),(2,NULL),(3,42),(4,x'6869'),(5,2.5),(6,''),(7,'two'||char(0)||'lines')"));
  const std::string sql = "SELECT v,v FROM t WHERE k>=? ORDER BY k";
  const SqlValue from[] = {std::int64_t{1}};
  auto copied = d.query(sql, from);
  ASSERT_TRUE(copied);
  std::vector<std::pair<std::string, std::int64_t>> inPlace;
  auto all = d.forEachRow(sql, from, [&](const Statement& s) -> Result<void> {
    inPlace.emplace_back(std::string(s.storedText(0)), s.storedInt64(1));
    return {};
  });
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(inPlace.size(), copied->size());
  for (size_t i = 0; i < inPlace.size(); ++i) {
    EXPECT_EQ(inPlace[i].first, textOf((*copied)[i][0])) << i;
    EXPECT_EQ(inPlace[i].second, intOf((*copied)[i][1])) << i;
  }
  int seen = 0;
  auto stopped = d.forEachRow(sql, from, [&](const Statement&) -> Result<void> {
    if (++seen == 2) return fail("stop");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_EQ(seen, 2);
  // Stopped at its second row, the statement starts from its first on the next run.
  auto first = d.forEachRow(sql, from, [&](const Statement& s) -> Result<void> {
    EXPECT_EQ(s.storedText(0), "one");
    return fail("first only");
  });
  EXPECT_FALSE(first);
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(d.forEachRow(sql, from, [](const Statement&) -> Result<void> { return {}; }));
}

TEST(Transaction, RollsBackUnlessCommitted) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(x)"));
  {
    auto tx = Transaction::begin(**db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Transaction::begin(**db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto rows = (*db)->query("SELECT x FROM t");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], SqlValue{std::int64_t{2}});
}

TEST(Database, CloseEndsUse) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  auto stmt = (*db)->prepare("SELECT 1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE((*db)->close());
  EXPECT_FALSE((*db)->isOpen());
  EXPECT_FALSE((*db)->exec("SELECT 1").has_value());
  // The statement still alive keeps the connection until it is finalized; stepping it is safe.
  auto row = stmt->step();
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(*row);
}

}  // namespace
}  // namespace halvestra
