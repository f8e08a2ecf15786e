/*
 * Runs the schema migration against real database files in temporary directories and checks what
 * it leaves behind. A fixture builder writes a database as a chosen version leaves it,
 * migrateDatabase runs with hooks that record backups and progress, and the result is read back as
 * text and compared with literal rows. The successful runs cover a new file and every older
 * version; the others check that a refusal or a failure leaves the version mark where it was. Some
 * tests replace functions in the shared migrationFamilies() object and must restore it before the
 * next test runs.
 */
#include "core/migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/database_check.h"
#include "core/migration_checks.h"
#include "core/schema.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Stamp of the fixture's rows. A preference row that still shows it after a run was carried over,
// while a seeded row shows the run's own stamp.
constexpr const char* kOld = "2024-01-01T00:00:00Z";
const std::string kBackupID = "0123456789abcdef0123456789abcdef";
const std::string kP1 = std::string(32, 'a');
const std::string kP2 = std::string(32, 'b');
const std::string kProxy = std::string(32, 'c');
// By id the groups run B, a, c, and byte order of the names gives the same. Only an order that
// ignores letter case gives a, B, c, so the group order check can tell these apart.
const std::string kGroupB = std::string(31, '1') + "1";
const std::string kGroupA = std::string(31, '1') + "2";
const std::string kGroupC = std::string(31, '1') + "3";

// Joins code and message so that one comparison checks both. An error with no StartupError in it
// gets the "plain: " prefix and so cannot match an expected startup failure.
std::string startupText(const Error& err) {
  const StartupError* e = findStartupError(err);
  if (e == nullptr) return "plain: " + err.message();
  return e->Code + " " + e->Message;
}

std::string outcome(const Result<void>& r) { return r ? "ok" : startupText(r.error()); }

// SQLite keeps foreign key enforcement per connection, so it is switched on for each one opened
// here. The "rwc" mode creates the file when it does not exist.
std::unique_ptr<Database> openFile(const std::string& path) {
  auto db = openDatabase(path, "rwc");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE((*db)->exec("PRAGMA foreign_keys=ON"));
  return std::move(*db);
}

// Reads the first column of the first row, which must be an integer because std::get throws on
// another type. A failed query or an empty result fails the test and gives -1.
std::int64_t scalar(Database& db, const std::string& sql) {
  auto row = db.queryRow(sql);
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  if (!row || !*row) return -1;
  return std::get<std::int64_t>((**row)[0]);
}

// Turns each row into one line with its columns joined by '|'. NULL is spelled out, so it differs
// from an empty string: 1, 'grid', '', 48 reads as "1|grid||48". Blobs and reals read as "?". A
// separator is added only once the line has text, so queries should start with a column that is
// not empty.
std::vector<std::string> textRows(Database& db, const std::string& sql) {
  auto rows = db.query(sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const Row& row : *rows) {
    std::string line;
    for (const SqlValue& v : row) {
      if (!line.empty()) line += '|';
      if (std::holds_alternative<std::monostate>(v)) line += "NULL";
      else if (auto* i = std::get_if<std::int64_t>(&v)) line += std::to_string(*i);
      else if (auto* s = std::get_if<std::string>(&v)) line += *s;
      else line += "?";
    }
    out.push_back(line);
  }
  return out;
}

// Inserts the values whose columns the table has at its version; the others are left out.
void insertKnown(Database& db, const std::string& table, const std::map<std::string, SqlValue>& values) {
  // The table's own column list drives the loop, so names, placeholders and arguments grow in step
  // and stay aligned. A key in `values` with no such column is dropped without an error, which
  // lets one map serve every version.
  auto columns = db.query("SELECT name FROM pragma_table_info('" + table + "')");
  ASSERT_TRUE(columns.has_value());
  std::string names, marks;
  std::vector<SqlValue> args;
  for (const Row& row : *columns) {
    const auto& name = std::get<std::string>(row[0]);
    auto it = values.find(name);
    // A column the map does not name is left to its default. One that is NOT NULL without a
    // default makes the insert below fail.
    if (it == values.end()) continue;
    names += (names.empty() ? "" : ",") + name;
    marks += marks.empty() ? "?" : ",?";
    args.push_back(it->second);
  }
  auto r = db.execute("INSERT INTO " + table + "(" + names + ") VALUES(" + marks + ")", args);
  ASSERT_TRUE(r.has_value()) << table << ": " << r.error().message();
}

// Variations of the fixture; the defaults give a database that upgrades without refusal.
struct FixtureOptions {
  bool proxiesWithoutCredentials = false;
  std::string settings = defaultSettingsJSON();
  // The tag list mixes a repeated name, a name differing only in case, an empty string and a
  // number. Step 9 is expected to keep just "vip" at ordinal 0 and "VIP" at ordinal 1.
  std::string profileConfig1 = R"({"name":"one","browser":"edge","tags":["vip","VIP","",5,"vip"]})";
};

// A database as an agent of `version` leaves it: that version's schema, marks and history row,
// the settings row, three groups, a proxy, two profiles (the second deleted) with tag names in
// their configurations, a run, and the single-row preferences of that version.
void buildAt(Database& db, int version, const FixtureOptions& o = {}) {
  // One transaction for the whole fixture: statement by statement, each would be a commit of its
  // own, flushed to disk, and the fixtures are built for every version.
  auto tx = Transaction::begin(db, "BEGIN");
  ASSERT_TRUE(tx) << tx.error().message();
  // Each statement is copied because the proxies one may be edited before it runs.
  for (std::string sql : schemaStatements(version)) {
    if (o.proxiesWithoutCredentials && sql.starts_with("CREATE TABLE proxies(")) {
      // The column text must occur in the statement exactly as written here: with no match, find
      // returns npos and replace throws.
      sql.replace(sql.find(",credentials BLOB"), std::string(",credentials BLOB").size(), "");
    }
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  ASSERT_TRUE(db.exec("PRAGMA application_id=" + std::to_string(version == 1 ? 0 : applicationID) +
                      "; PRAGMA user_version=" + std::to_string(version)));
  // Version 1 gets no history row. From version 2 on, the row looks like that of a database
  // created directly at its version: from 0, with no backup id.
  if (version >= 2) {
    insertKnown(db, "migration_history", {{"version", std::int64_t{version}}, {"from_version", std::int64_t{0}},
                                          {"applied_at", std::string(kOld)}, {"backup_id", std::string()}});
  }
  insertKnown(db, "settings", {{"id", std::int64_t{1}}, {"config_json", o.settings}});
  // Groups and the proxy go in before the profiles that refer to them, as the connection enforces
  // foreign keys.
  for (auto [id, name] : {std::pair{kGroupB, "B"}, {kGroupA, "a"}, {kGroupC, "c"}}) {
    insertKnown(db, "groups", {{"id", id}, {"name", std::string(name)}, {"color", std::string("#4f6bff")},
                               {"created_at", std::string(kOld)}, {"updated_at", std::string(kOld)}});
  }
  insertKnown(db, "proxies", {{"id", kProxy}, {"name", std::string("p")}, {"scheme", std::string("http")},
                              {"host", std::string("127.0.0.1")}, {"port", std::int64_t{8080}},
                              {"created_at", std::string(kOld)}, {"updated_at", std::string(kOld)}});
  insertKnown(db, "profiles", {{"id", kP1}, {"name", std::string("one")}, {"group_id", kGroupB},
                               {"proxy_id", kProxy}, {"config_json", o.profileConfig1},
                               {"created_at", std::string("2024-01-01T00:00:00Z")},
                               {"updated_at", std::string("2024-01-01T00:00:00Z")}});
  // Created a month after the first, deleted, and without group or proxy. It shows that the steps
  // also carry deleted profiles, and it gives the orderings by creation time two distinct dates.
  insertKnown(db, "profiles", {{"id", kP2}, {"name", std::string("two")},
                               {"config_json", std::string(R"({"name":"two","browser":"chrome","tags":["vip","b"]})")},
                               {"created_at", std::string("2024-02-01T00:00:00Z")},
                               {"updated_at", std::string("2024-02-01T00:00:00Z")},
                               {"deleted_at", std::string("2024-03-01T00:00:00Z")}});
  insertKnown(db, "runs", {{"profile_id", kP1}, {"pid", std::int64_t{4242}}, {"run_id", std::string("r1")},
                           {"started_at", std::string("2024-01-02T00:00:00Z")},
                           {"stopped_at", std::string("2024-01-02T01:00:00Z")},
                           {"exit_reason", std::string("done")}});
  // 5 and 9 differ from the 1 and 2 that the upgrade hands out itself, so a renumbering of
  // existing profiles would show.
  if (version >= 28) {
    insertKnown(db, "profile_numbers", {{"number", std::int64_t{5}}, {"profile_id", kP1}});
    insertKnown(db, "profile_numbers", {{"number", std::int64_t{9}}, {"profile_id", kP2}});
  }
  // The values differ from the seeded defaults, so overwriting a stored row would show. Columns
  // that only later versions have are dropped by insertKnown.
  if (version >= 12) {
    insertKnown(db, "profile_list_preferences",
                {{"id", std::int64_t{1}}, {"sort", std::string("name_asc")}, {"page_size", std::int64_t{20}},
                 {"search_field", std::string("name")}, {"display_mode", std::string("compact")},
                 {"column_mask", std::int64_t{7}}, {"updated_at", std::string(kOld)}});
  }
  if (version >= 15) {
    insertKnown(db, "window_layout_preferences",
                {{"id", std::int64_t{1}}, {"mode", std::string("diagonal")}, {"display_id", std::string("d1")},
                 {"diagonal_step", std::int64_t{32}}, {"layout_order", std::string("reverse")},
                 {"shortcuts_enabled", std::int64_t{1}}, {"auto_shortcut", std::string("Alt+1")},
                 {"saved_shortcut", std::string("Alt+2")}, {"updated_at", std::string(kOld)}});
  }
  // Without this commit the fixture would not be stored, and the migration needs a transaction of
  // its own on the same connection.
  auto committed = tx->commit();
  ASSERT_TRUE(committed) << committed.error().message();
}

// What the hooks saw, in call order: progress lines as "stage message", backups as "path root
// from->to".
struct Recorded {
  std::vector<std::string> lines;
  std::vector<std::string> backups;
};

// The hooks hold a reference to `rec`, which must outlive every run that uses them.
MigrationHooks recordingHooks(Recorded& rec) {
  MigrationHooks hooks;
  hooks.createBackup = [&rec](const std::string& path, const std::string& root, int from, int to)
      -> Result<std::string> {
    rec.backups.push_back(path + " " + root + " " + std::to_string(from) + "->" + std::to_string(to));
    // The fixed id lets a test find this backup again in the history row the run writes.
    return kBackupID;
  };
  hooks.report = [&rec](std::string_view stage, std::string_view message) {
    rec.lines.push_back(std::string(stage) + " " + std::string(message));
  };
  return hooks;
}

// Puts the families' defaults back however a test ends.
struct FamiliesRestorer {
  // The object is shared by the whole process, so a replacement left in place would reach later
  // tests. A destructor also covers the early return of a failed ASSERT.
  ~FamiliesRestorer() { migrationFamilies() = defaultMigrationFamilies(); }
};

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.join("metadata.sqlite");
    db = openFile(path);
  }
  // `source` is the version the caller claims to have found. It is passed apart from the database,
  // so a test can make the two disagree.
  Result<void> migrate(int source) { return migrateDatabase(*db, path, dir.path(), source, recordingHooks(rec)); }

  // Members are destroyed in reverse order, so the connection closes before its directory object
  // goes away. Keep `dir` ahead of `db`.
  testing::TempDir dir;
  std::string path;
  std::unique_ptr<Database> db;
  Recorded rec;
};

TEST_F(Migration, BuildsANewDatabase) {
  // The connection is the store's afterwards: the run hands back the setting it found.
  ASSERT_TRUE(db->exec("PRAGMA mmap_size=65536"));
  // Source 0 stands for a new, empty file. There is nothing to save, so no backup is made and only
  // the migration stage is reported.
  ASSERT_EQ(outcome(migrate(0)), "ok");
  EXPECT_EQ(scalar(*db, "PRAGMA mmap_size"), 65536);
  EXPECT_TRUE(rec.backups.empty());
  EXPECT_EQ(rec.lines, std::vector<std::string>{"database_migration 正在升级本地数据结构"});
  EXPECT_EQ(inspectDatabase(*db).value_or(-1), 63);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 63);
  // Written as a literal so that a change to the applicationID constant, which existing files
  // already carry, fails here.
  EXPECT_EQ(scalar(*db, "PRAGMA application_id"), 0x48565354);

  auto history = textRows(*db, "SELECT version,from_version,backup_id FROM migration_history");
  EXPECT_EQ(history, std::vector<std::string>{"63|0|"});
  // The run's time is not known beforehand, so it is read from the history row. The seeded
  // preference rows must carry the same stamp.
  auto stamp = textRows(*db, "SELECT applied_at FROM migration_history");
  ASSERT_EQ(stamp.size(), 1u);
  EXPECT_FALSE(stamp[0].empty());

  EXPECT_EQ(textRows(*db, "SELECT id,config_json FROM settings"),
            std::vector<std::string>{
                R"(1|{"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
                R"("defaultWindowHeight":900,"batchOpenIntervalMs":0,"cacheCleanupMode":"disabled",)"
                R"("cacheCleanupHttpCache":false,"cacheCleanupCodeCache":false,"cacheCleanupMediaCache":false})"});
  // SELECT * pins the column order too: the column mask comes after updated_at, as the last
  // column.
  EXPECT_EQ(textRows(*db, "SELECT * FROM profile_list_preferences"),
            std::vector<std::string>{"1|created_desc|50|all|standard|" + stamp[0] + "|31"});
  EXPECT_EQ(textRows(*db, "SELECT * FROM window_layout_preferences"),
            std::vector<std::string>{"1|grid||48|list|0|Control+Alt+J|Control+Alt+K|" + stamp[0]});
}

// A file opened as new must still have version 0. With a mark of 3 the run refuses and leaves the
// mark as it is.
TEST_F(Migration, RefusesANewFileThatAlreadyCarriesAVersion) {
  ASSERT_TRUE(db->exec("PRAGMA user_version=3"));
  EXPECT_EQ(outcome(migrate(0)), "database_unrecognized 新数据库版本状态不符");
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 3);
}

// Every older version reaches 63, passes the full inspection and carries its rows through the
// steps that move data.
TEST(MigrationFromEveryVersion, ReachesTheCurrentSchemaAndCarriesTheData) {
  for (int v = 1; v < currentSchemaVersion; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    testing::TempDir dir;
    std::string path = dir.join("metadata.sqlite");
    auto db = openFile(path);
    buildAt(*db, v);
    // A failed ASSERT inside buildAt returns only from buildAt, so the loop has to check for it
    // before using a half-built database.
    if (HasFatalFailure()) return;
    Recorded rec;
    ASSERT_EQ(outcome(migrateDatabase(*db, path, dir.path(), v, recordingHooks(rec))), "ok");

    // One backup for the whole run, labelled with the first and the last version and not once per
    // step.
    EXPECT_EQ(rec.backups, std::vector<std::string>{path + " " + dir.path() + " " + std::to_string(v) + "->63"});
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"database_backup 正在校验并备份本地数据库",
                                                   "database_migration 正在升级本地数据结构"}));
    EXPECT_EQ(inspectDatabase(*db).value_or(-1), 63);
    auto stamps = textRows(*db, "SELECT applied_at FROM migration_history WHERE version=63");
    ASSERT_EQ(stamps.size(), 1u);
    const std::string& stamp = stamps[0];
    EXPECT_EQ(textRows(*db, "SELECT from_version,backup_id FROM migration_history WHERE version=63"),
              std::vector<std::string>{std::to_string(v) + "|" + kBackupID});

    EXPECT_EQ(textRows(*db, "SELECT id,proxy_id,group_id FROM profiles ORDER BY id"),
              (std::vector<std::string>{kP1 + "|" + kProxy + "|" + kGroupB, kP2 + "|NULL|NULL"}));
    EXPECT_EQ(textRows(*db, "SELECT id,credentials FROM proxies"), std::vector<std::string>{kProxy + "|NULL"});

    std::vector<std::string> runHistory;
    // Step 3 copies the run into the history table. Databases already at version 3 or later do not
    // pass that step, and the fixture puts nothing into the table, so it stays empty.
    if (v < 3) runHistory = {"r1|" + kP1 + "|NULL|4242|2024-01-02T00:00:00Z|2024-01-02T01:00:00Z|done"};
    EXPECT_EQ(textRows(*db, "SELECT run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason "
                            "FROM run_history"),
              runHistory);

    std::vector<std::string> tags, links;
    // Step 9 numbers the distinct names in byte order, VIP 1, b 2, vip 3, while a link's ordinal
    // follows the profile's own list: ["vip","b"] gives vip 0 and b 1. From version 9 on the step
    // is not run and the fixture has no tag records.
    if (v < 9) {
      tags = {"VIP|1|" + stamp + "|" + stamp + "|NULL", "b|2|" + stamp + "|" + stamp + "|NULL",
              "vip|3|" + stamp + "|" + stamp + "|NULL"};
      links = {kP1 + "|VIP|1", kP1 + "|vip|0", kP2 + "|b|1", kP2 + "|vip|0"};
    }
    EXPECT_EQ(textRows(*db, "SELECT name,sort_order,created_at,updated_at,deleted_at FROM tags ORDER BY name"), tags);
    EXPECT_EQ(textRows(*db, "SELECT p.profile_id,t.name,p.ordinal FROM profile_tags p JOIN tags t ON t.id=p.tag_id "
                            "ORDER BY p.profile_id,t.name"),
              links);
    if (v < 9) {
      EXPECT_EQ(scalar(*db, "SELECT count(*) FROM tags WHERE length(id)=32 AND id NOT GLOB '*[^0-9a-f]*'"), 3);
    }

    std::vector<std::string> groupOrder;
    // Step 10 orders the groups by name without regard to case and numbers them in tens.
    if (v < 10) groupOrder = {kGroupA + "|10", kGroupB + "|20", kGroupC + "|30"};
    EXPECT_EQ(textRows(*db, "SELECT group_id,sort_order FROM group_order ORDER BY sort_order"), groupOrder);

    std::vector<std::string> profileSort;
    // Step 11 puts the newest profile first: the second, from February, gets 10 and the first,
    // from January, gets 20.
    if (v < 11) profileSort = {kP2 + "|10", kP1 + "|20"};
    EXPECT_EQ(textRows(*db, "SELECT profile_id,sort_order FROM profile_sort ORDER BY sort_order"), profileSort);

    // Numbers follow creation, oldest first, and the deleted profile gets one as well. Databases
    // from version 28 on keep their stored 5 and 9.
    std::vector<std::string> numbers = {kP1 + "|1", kP2 + "|2"};
    if (v >= 28) numbers = {kP1 + "|5", kP2 + "|9"};
    EXPECT_EQ(textRows(*db, "SELECT profile_id,number FROM profile_numbers ORDER BY number"), numbers);

    // Before version 12 the row is seeded. Afterwards the stored row is kept, and each column
    // added later takes its default: from version 20 the search field is still "name", but the
    // display mode is "standard" and the mask 31.
    std::string list = v < 12 ? "created_desc|50|all|standard|" + stamp + "|31"
                              : std::string("name_asc|20|") + (v >= 18 ? "name" : "all") + "|" +
                                    (v >= 25 ? "compact" : "standard") + "|" + kOld + "|" + (v >= 26 ? "7" : "31");
    EXPECT_EQ(textRows(*db, "SELECT sort,page_size,search_field,display_mode,updated_at,column_mask "
                            "FROM profile_list_preferences"),
              std::vector<std::string>{list});

    // The same pattern with the row appearing at version 15. From version 20 the result is
    // diagonal|d1|48|list|1|Alt+1|Alt+2 with the old stamp, as the step and order columns come
    // only with versions 23 and 24.
    std::string window =
        v < 15 ? "grid||48|list|0|Control+Alt+J|Control+Alt+K|" + stamp
               : std::string("diagonal|d1|") + (v >= 23 ? "32" : "48") + "|" + (v >= 24 ? "reverse" : "list") +
                     "|" + (v >= 17 ? "1|Alt+1|Alt+2" : "0|Control+Alt+J|Control+Alt+K") + "|" + kOld;
    EXPECT_EQ(textRows(*db, "SELECT mode,display_id,diagonal_step,layout_order,shortcuts_enabled,auto_shortcut,"
                            "saved_shortcut,updated_at FROM window_layout_preferences"),
              std::vector<std::string>{window});
  }
}

// Version 1 databases exist with and without the credentials column. SQLite refuses to add a
// column twice, so the upgrade must look before adding it; both forms end with NULL credentials.
TEST_F(Migration, VersionOneGainsProxyCredentialsOnlyWhenMissing) {
  for (bool without : {true, false}) {
    SCOPED_TRACE(without ? "without credentials" : "with credentials");
    testing::TempDir d;
    std::string p = d.join("metadata.sqlite");
    auto conn = openFile(p);
    FixtureOptions o;
    o.proxiesWithoutCredentials = without;
    buildAt(*conn, 1, o);
    ASSERT_EQ(outcome(migrateDatabase(*conn, p, d.path(), 1, recordingHooks(rec))), "ok");
    EXPECT_EQ(textRows(*conn, "SELECT id,credentials FROM proxies"), std::vector<std::string>{kProxy + "|NULL"});
  }
}

TEST_F(Migration, Step27CarriesTheFourthColumnBitIntoTheFifth) {
  // A set bit 8 also sets bit 16: 8 becomes 24 and 15 becomes 31. Masks without bit 8, here 0 and
  // 7, stay as they are.
  for (auto [stored, expected] : {std::pair{8, 24}, {15, 31}, {0, 0}, {7, 7}}) {
    SCOPED_TRACE("column_mask " + std::to_string(stored));
    testing::TempDir d;
    std::string p = d.join("metadata.sqlite");
    auto conn = openFile(p);
    buildAt(*conn, 26);
    // The fixture stores 7, so the mask under test is written over it before the run.
    ASSERT_TRUE(conn->exec("UPDATE profile_list_preferences SET column_mask=" + std::to_string(stored)));
    ASSERT_EQ(outcome(migrateDatabase(*conn, p, d.path(), 26, recordingHooks(rec))), "ok");
    EXPECT_EQ(scalar(*conn, "SELECT column_mask FROM profile_list_preferences"), expected);
  }
}

// The import table's rebuilds carry a stored row through every form, each later column taking
// its default; an empty table (every other test's) reaches the same forms in fewer rebuilds.
TEST_F(Migration, ACookieImportRowIsCarriedThroughEveryRebuild) {
  FamiliesRestorer restore;
  // The cookie import family would prove the row; here it is taken as proved.
  migrationFamilies().prepareCacheSchemaMigration = [](const Context&, schemaReader&,
                                                       const std::string&) -> Result<MigrationRecheck> {
    return MigrationRecheck([]() -> Result<void> { return {}; });
  };
  // Each start lies just before a step that changes the table's form (35, 37, 39 and 42), so the
  // row enters the chain of rebuilds at different points.
  for (int version : {34, 36, 38, 41}) {
    SCOPED_TRACE("from version " + std::to_string(version));
    testing::TempDir d;
    std::string p = d.join("metadata.sqlite");
    auto conn = openFile(p);
    buildAt(*conn, version);
    // Names only columns the table has at all four starting versions; the columns added later must
    // get their values from the rebuilds.
    ASSERT_TRUE(conn->exec("INSERT INTO cookie_import_jobs(id,request_key,profile_id,cookie_count,state,stage,"
                           "created_at,updated_at,request_fingerprint) VALUES('" +
                           std::string(32, 'e') + "','key','" + kP1 + "',3,'queued','queued','t1','t2',x'01')"));
    ASSERT_EQ(outcome(migrateDatabase(*conn, p, d.path(), version, recordingHooks(rec))), "ok");
    // The last five values are the defaults of the later columns: "reject", an empty scope, input
    // version 1, an empty snapshot id and a NULL receipt.
    EXPECT_EQ(textRows(*conn, "SELECT id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
                              "conflict_policy,public_scope,input_version,backup_snapshot_id,commit_receipt "
                              "FROM cookie_import_jobs"),
              std::vector<std::string>{std::string(32, 'e') + "|key|" + kP1 + "|3|queued|queued|t1|t2|reject||1||NULL"});
  }
}

// One upgrade attempt: the starting version, the two stored configurations and the expected
// outcome() text, which is "ok" where the upgrade must succeed.
struct RefusalCase {
  const char* name;
  int version;
  std::string settings;
  std::string profileConfig;
  std::string expected;
};

const std::string kRevision(32, 'e');
const std::string kKernel =
    "database_migration_failed 旧配置包含此前未定义的配套内核选择或无效记录；未采用该值或提交升级";

TEST(MigrationRefusals, RefuseUndefinedMembersAndLeaveTheDatabaseAtItsVersion) {
  const std::string withMemory = R"({"startupMinAvailableMemoryMiB":100,"startupResourceRevision":")" + kRevision +
                                 R"(","defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
                                 R"("defaultWindowHeight":900})";
  const std::string plain = defaultSettingsJSON();
  const std::string profile = R"({"name":"one","browser":"edge","tags":[]})";
  // Cases come in pairs around the version that defines a member: the same memory settings are
  // refused from 57 and accepted from 58, "chromium" from 60 and 61, the web language from 58 and
  // 59. The value is matched by exact case, so "Chromium" passes, but the member name is not, so
  // "Browser" is refused like "browser".
  const RefusalCase cases[] = {
      {"v57 threshold member", 57, withMemory, profile,
       "database_integrity_failed 旧版本存在未定义的启动资源字段，未发布升级"},
      {"v58 threshold member", 58, withMemory, profile, "ok"},
      {"v60 chromium", 60, plain, R"({"name":"one","browser":"chromium"})", kKernel},
      {"v60 Chromium", 60, plain, R"({"name":"one","browser":"Chromium"})", "ok"},
      {"v60 member Browser", 60, plain, R"({"name":"one","Browser":"chromium"})", kKernel},
      {"v61 chromium", 61, plain, R"({"name":"one","browser":"chromium"})", "ok"},
      {"v59 notifications", 59, plain, R"({"name":"one","disableWebNotifications":false})",
       "database_migration_failed 旧环境、模板或批量配置含未定义的网站通知字段或无效配置，未提交升级或采用该字段"},
      {"v58 preferred language", 58, plain, R"({"name":"one","preferredWebLanguage":"en"})",
       "database_migration_failed 旧版配置包含未定义的网站语言字段，未提交升级或采用该字段"},
      {"v59 preferred language", 59, plain, R"({"name":"one","preferredWebLanguage":"en"})", "ok"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.join("metadata.sqlite");
    auto db = openFile(path);
    FixtureOptions o;
    o.settings = c.settings;
    o.profileConfig1 = c.profileConfig;
    buildAt(*db, c.version, o);
    Recorded rec;
    EXPECT_EQ(outcome(migrateDatabase(*db, path, dir.path(), c.version, recordingHooks(rec))), c.expected);
    // A refusal must leave both the version mark and the history untouched; a success moves both
    // to 63.
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), c.expected == "ok" ? 63 : c.version);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM migration_history WHERE version=63"), c.expected == "ok" ? 1 : 0);
  }
}

// Until their families authenticate them, stored protected records refuse the upgrade.
TEST(MigrationRefusals, ProtectedRecordsWithoutTheirFamilyRefuseTheUpgrade) {
  struct Case {
    const char* name;
    int version;
    std::string insert;
    std::string expected;
  };
  const std::string hex = std::string(32, 'd');
  // Each record sits in a database old enough that the step or check guarding it is still to come.
  // Inserts without a column list depend on the table's column order at that version.
  const Case cases[] = {
      {"export task before step 44", 43,
       "INSERT INTO cookie_export_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt) VALUES('" +
           hex + "','" + hex + "','" + kP1 + "','succeeded','t','t',x'01')",
       "database_migration_failed Cookie导出旧任务认证失败；升级已取消，请保留备份"},
      {"JSON rehearsal before step 46", 45,
       "INSERT INTO cookie_json_rehearsal_jobs VALUES('" + hex + "','" + hex + "','" + kP1 +
           "','succeeded','t','t',x'01','internal_cookie_rehearsal_v2')",
       "database_migration_failed 独立排演旧任务认证失败；升级已取消，请保留备份"},
      {"batch backup before step 50", 49,
       "INSERT INTO cookie_batch_backup_jobs VALUES('" + hex + "','" + hex + "','" + kP1 +
           "','succeeded','t','t',x'01','internal_cookie_batch_backup_task')",
       "database_migration_failed 迁移前全部批量备份凭据认证失败；原数据保持"},
      {"proxy import", 56,
       "INSERT INTO proxy_imports VALUES('" + hex + "','" + hex + "','t',1,x'01')",
       "database_migration_failed 代理批次保护记录认证失败，原数据保持"},
      {"proxy notes", 57, "INSERT INTO proxy_metadata VALUES('" + kProxy + "','note','t')",
       "database_migration_failed 代理备注或标签完整核对失败，原数据保持"},
      {"cache evidence", 62, "", "database_migration_failed 缓存兼容升级前完整凭据或备份认证失败；原数据和门禁保持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.join("metadata.sqlite");
    auto db = openFile(path);
    buildAt(*db, c.version);
    // The cache case has no row to insert. A directory at this place under the run's root, even an
    // empty one, is enough to refuse the upgrade; without it version 62 upgrades normally.
    if (c.insert.empty()) {
      std::filesystem::create_directories(dir.join("backups/cache-clear-v1"));
    } else {
      ASSERT_TRUE(db->exec(c.insert));
    }
    Recorded rec;
    EXPECT_EQ(outcome(migrateDatabase(*db, path, dir.path(), c.version, recordingHooks(rec))), c.expected);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), c.version);
  }
}

TEST_F(Migration, RefusesWhileAnotherConnectionHoldsTheWriteLock) {
  buildAt(*db, 62);
  auto other = openFile(path);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // Keeps the wait for the lock short, so the test does not sit out a longer timeout.
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout=50"));
  EXPECT_EQ(outcome(migrate(62)), "database_migration_failed 数据库正在使用或无法锁定，迁移未开始");
  // The lock is taken before any hook is called, so a refusal here has made no backup and reported
  // no stage.
  EXPECT_TRUE(rec.backups.empty());
  EXPECT_TRUE(rec.lines.empty());
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 62);
}

TEST_F(Migration, RefusesWhenTheVersionChangedSinceTheOpen) {
  buildAt(*db, 41);
  // The database is at 41 while the caller says 40, as if another process had upgraded it in
  // between. The run compares the two before it makes a backup.
  EXPECT_EQ(outcome(migrate(40)), "database_migration_failed 数据库版本已变化，请关闭其他进程后重试");
  EXPECT_TRUE(rec.backups.empty());
}

TEST_F(Migration, AFailedBackupStopsBeforeAnyChange) {
  buildAt(*db, 30);
  MigrationHooks hooks = recordingHooks(rec);
  // Only the backup hook is replaced; progress is still recorded. The text "disk full" does not
  // appear in the outcome, which carries the run's own message.
  hooks.createBackup = [](const std::string&, const std::string&, int, int) -> Result<std::string> {
    return fail("disk full");
  };
  EXPECT_EQ(outcome(migrateDatabase(*db, path, dir.path(), 30, hooks)),
            "database_backup_failed 升级前备份未完成，数据库未迁移；请检查空间与目录权限");
  // The migration stage is missing from the list, so the run stopped before the steps began.
  EXPECT_EQ(rec.lines, std::vector<std::string>{"database_backup 正在校验并备份本地数据库"});
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 30);
}

// A re-check that fails just before the commit undoes the whole run: the steps, the history row
// and the version marks.
TEST_F(Migration, AFailingRecheckRollsBackEverything) {
  FamiliesRestorer restore;
  buildAt(*db, 20);
  // The first check passes and only the returned re-check fails, so the failure comes after the
  // steps have done their work.
  migrationFamilies().prepareProxyMetadataMigration = [](const Context&, schemaReader&) -> Result<MigrationRecheck> {
    return MigrationRecheck([]() -> Result<void> {
      return fail(StartupError{"database_migration_failed", "代理备注或标签在迁移中变化，原数据保持"});
    });
  };
  EXPECT_EQ(outcome(migrate(20)), "database_migration_failed 代理备注或标签在迁移中变化，原数据保持");
  // The connection setting is handed back after a failed run too.
  EXPECT_EQ(scalar(*db, "PRAGMA mmap_size"), 0);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 20);
  EXPECT_EQ(inspectDatabase(*db).value_or(-1), 20);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM migration_history"), 1);
  // This table first appears at version 28, so its absence shows that tables made by the steps
  // were undone as well.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name='profile_numbers'"), 0);
}

TEST_F(Migration, ASettingsChangeDuringTheRunIsCaughtByTheRecheck) {
  FamiliesRestorer restore;
  buildAt(*db, 62);
  // A guard that runs after the settings were first read and changes them.
  migrationFamilies().prepareCacheSchemaMigration = [](const Context&, schemaReader& conn,
                                                       const std::string&) -> Result<MigrationRecheck> {
    // The added space changes the stored text but not the meaning of the JSON, so the re-check has
    // to compare the text itself to notice it.
    if (auto r = conn.exec("UPDATE settings SET config_json=config_json||' ' WHERE id=1"); !r) return fail(r.error());
    return MigrationRecheck([]() -> Result<void> { return {}; });
  };
  EXPECT_EQ(outcome(migrate(62)), "database_migration_failed 启动资源设置在升级期间变化，未提交升级");
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 62);
  // The guard's own change was made inside the run's transaction and is rolled back with it.
  EXPECT_EQ(textRows(*db, "SELECT config_json FROM settings"), std::vector<std::string>{defaultSettingsJSON()});
}

}  // namespace
}  // namespace halvestra
