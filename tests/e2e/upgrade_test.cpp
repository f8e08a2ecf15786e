// Upgrades of databases left by every older schema version. The databases come from the fixture
// generator (tests/fixtures), which knows the old schemas from texts of its own; the agent has to
// back each one up, bring it to the current version and carry or derive every row as the upgrade
// steps say.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_options.h"
#include "tests/fixtures/file_digest.h"
#include "tests/fixtures/fixture_database.h"
#include "tests/fixtures/fixture_schema.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = halvestra::fixtures;
using fx::Cell;
using fx::Row;
using fx::SqliteFile;
using Rows = std::vector<Row>;

// The tests compare these startup lines whole, so key order and message text both count. A start
// that upgrades prints check, backup, migration, discovery and then the ready line; a start with
// nothing to upgrade goes from check straight to discovery.
const std::string checkLine =
    R"({"event":"startup_status","message":"正在检查本地数据库版本与完整性","stage":"database_check"})";
const std::string backupLine =
    R"({"event":"startup_status","message":"正在校验并备份本地数据库","stage":"database_backup"})";
const std::string migrationLine =
    R"({"event":"startup_status","message":"正在升级本地数据结构","stage":"database_migration"})";
const std::string discoveryLine =
    R"({"event":"startup_status","message":"正在验证已安装浏览器","stage":"browser_discovery"})";
// Takes the place of the migration line when the backup cannot be made, and is then the last thing
// the agent prints before it exits.
const std::string backupFailedLine =
    R"({"event":"startup_error","code":"database_backup_failed","message":"升级前备份未完成，数据库未迁移；请检查空间与目录权限"})";

// The fraction is optional, has at most nine digits and may not end in zero: "…:05Z" and
// "…:05.12Z" match, "…:05.120Z" and "…:05.0Z" do not. Used with regex_match, so the whole text has
// to fit.
const std::regex stampForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
const std::regex idForm("[0-9a-f]{32}");

std::string str(std::string_view s) { return std::string(s); }

// A file that cannot be opened gives an empty string, so the comparison that follows fails with a
// readable difference instead of an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> schemaOf(SqliteFile& db) {
  std::map<std::string, std::string> out;
  // Indexes that SQLite makes by itself have a NULL sql text; leaving them out also keeps the
  // dereference of r[1] valid.
  for (auto& r : db.rows("SELECT name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL"))
    out[*r[0]] = fx::normalizedSchema(*r[1]);
  return out;
}

std::map<std::string, std::string> expectedSchema(int version, bool proxiesWithoutCredentials = false) {
  std::map<std::string, std::string> out;
  // The expected text goes through the same normalization as the text schemaOf reads, so that only
  // real differences in the schema show up in a comparison of the two maps.
  for (const auto& o : fx::schemaObjects(version)) out[o.name] = fx::normalizedSchema(o.sql);
  // The cut is made on the normalized text: ",credentialsblob" is 1 + 11 + 4 = 16 characters. If
  // that text ever changes, find returns npos and erase throws, so the mismatch cannot pass
  // unnoticed.
  if (proxiesWithoutCredentials) out["proxies"].erase(out["proxies"].find(",credentialsblob"), 16);
  return out;
}

// Every row of every table (SQLite's own sequence table included), in storage order.
std::map<std::string, Rows> everyRow(SqliteFile& db) {
  std::map<std::string, Rows> out;
  // Unlike schemaOf this does not filter names, which is how sqlite_sequence gets in. Ordering by
  // rowid needs tables that have one; a WITHOUT ROWID table would make the query fail.
  for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type='table'"))
    out[*r[0]] = db.rows("SELECT * FROM \"" + *r[0] + "\" ORDER BY rowid");
  return out;
}

// Rows that every upgrade keeps exactly, once the table exists in the source version.
struct CarriedQuery {
  // The first schema version that has the table. The same query runs on the old and on the
  // upgraded database, so it may name only columns that exist in both; a column added by a later
  // step must stay out of it.
  int from;
  const char* sql;
};
const CarriedQuery carriedQueries[] = {
    {1, "SELECT id,name,color,created_at,updated_at FROM groups ORDER BY id"},
    {1, "SELECT id,name,scheme,host,port,created_at,updated_at FROM proxies ORDER BY id"},
    {1, "SELECT id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at FROM profiles ORDER BY id"},
    {1, "SELECT id,config_json FROM settings"},
    {1, "SELECT id,action,entity_type,entity_id,created_at,detail FROM audit ORDER BY id"},
    {1, "SELECT profile_id,pid,run_id,started_at,stopped_at,exit_reason FROM runs ORDER BY profile_id"},
    {2, "SELECT profile_id,browser_product,browser_version,data_format_version,last_used_at "
        "FROM profile_runtime_versions ORDER BY profile_id"},
    {3, "SELECT run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason FROM run_history ORDER BY run_id"},
    {8, "SELECT id,enabled,group_id,proxy_id,config_json,updated_at FROM desktop_create_template"},
    {9, "SELECT id,name,sort_order,created_at,updated_at,deleted_at FROM tags ORDER BY id"},
    {9, "SELECT profile_id,tag_id,ordinal FROM profile_tags ORDER BY profile_id,tag_id"},
    {10, "SELECT group_id,sort_order FROM group_order ORDER BY group_id"},
    {11, "SELECT profile_id,sort_order FROM profile_sort ORDER BY profile_id"},
    {13, "SELECT profile_id,created_at FROM profile_favorites ORDER BY profile_id"},
    {28, "SELECT number,profile_id FROM profile_numbers ORDER BY number"},
    {28, "SELECT seq FROM sqlite_sequence WHERE name='profile_numbers'"},
};

// The rows a database that never had a table holds after the upgrade steps made and filled it.
void expectDerivedRows(SqliteFile& after, SqliteFile& before, int v, const std::string& appliedAt) {
  const std::string shop = str(fx::profileShopId), mail = str(fx::profileMailId), old = str(fx::profileOldId);
  // The version limits here mirror the "from" values of carriedQueries: for each table a source
  // either has rows to carry or gets the rows checked below. A new table needs an entry in both
  // places.
  if (v < 2) {
    EXPECT_EQ(after.rows("SELECT * FROM profile_runtime_versions"), Rows{});
  }
  // Sources of versions 1 and 2 have no run_history, so the old side reads runs and puts a literal
  // NULL where operation_id stands, which lines the columns up.
  if (v < 3) {
    // Every run is copied into the history, without an operation.
    EXPECT_EQ(after.rows("SELECT run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason FROM run_history "
                         "ORDER BY run_id"),
              before.rows("SELECT run_id,profile_id,NULL,pid,started_at,stopped_at,exit_reason FROM runs "
                          "ORDER BY run_id"));
  }
  if (v < 8) {
    EXPECT_EQ(after.rows("SELECT * FROM desktop_create_template"), Rows{});
  }
  if (v < 9) {
    // The names from every profile, deleted ones included, and from the template become tags
    // ordered by their bytes.
    std::vector<std::string> names = {"VIP", "b-tag", "common", "only-deleted", "vip", "中文"};
    // Only a version 8 source has the template table but no tags yet, so only there does the
    // template add a name. Index 4 puts it between "only-deleted" and "vip", which keeps the byte
    // order. It gets no profile_tags row below, as the template is not a profile.
    if (v == 8) names.insert(names.begin() + 4, "template-only");
    Rows want;
    // Positions count from 1 in byte order. For version 8 "template-only" gets 5, "vip" 6 and "中文"
    // 7; for the other versions "vip" gets 5 and "中文" 6. Both timestamps are the moment of the
    // upgrade.
    for (size_t i = 0; i < names.size(); ++i)
      want.push_back({names[i], std::to_string(i + 1), appliedAt, appliedAt, std::nullopt});
    EXPECT_EQ(after.rows("SELECT name,sort_order,created_at,updated_at,deleted_at FROM tags ORDER BY sort_order"),
              want);
    // The identifiers are made during the upgrade and cannot be known here, so only their form is
    // checked, and the next query joins by id to compare names.
    for (auto& r : after.rows("SELECT id FROM tags")) {
      EXPECT_TRUE(std::regex_match(*r[0], idForm)) << *r[0];
    }
    // The ordinal is the place within the profile's own list, from 0, and not the tag's global
    // order: for one profile "vip" is 0 and "common" 1, although "common" sorts first among the
    // tags. "vip" and "VIP" stay two separate tags.
    EXPECT_EQ(after.rows("SELECT p.profile_id,t.name,p.ordinal FROM profile_tags p JOIN tags t ON t.id=p.tag_id "
                         "ORDER BY p.profile_id,p.ordinal"),
              (Rows{{mail, "vip", "0"},
                    {mail, "common", "1"},
                    {mail, "中文", "2"},
                    {old, "only-deleted", "0"},
                    {shop, "vip", "0"},
                    {shop, "VIP", "1"},
                    {shop, "b-tag", "2"}}));
  }
  // Byte order would put "Beta" first, because capital letters come before small ones, so these
  // two names tell the two orderings apart. Positions go up in steps of ten.
  if (v < 10) {
    // By name without regard to case: "alpha" before "Beta".
    EXPECT_EQ(after.rows("SELECT group_id,sort_order FROM group_order ORDER BY sort_order"),
              (Rows{{str(fx::groupAlphaId), "10"}, {str(fx::groupBetaId), "20"}}));
  }
  if (v < 11) {
    // Newest first, ties by identifier descending; the recycle bin included.
    EXPECT_EQ(after.rows("SELECT profile_id,sort_order FROM profile_sort ORDER BY sort_order"),
              (Rows{{old, "10"}, {mail, "20"}, {shop, "30"}}));
  }
  if (v < 13) {
    EXPECT_EQ(after.rows("SELECT * FROM profile_favorites"), Rows{});
  }
  // This is the reverse of the profile_sort order above: the shop profile is last there with 30
  // and gets number 1 here.
  if (v < 28) {
    // Oldest first, ties by identifier.
    EXPECT_EQ(after.rows("SELECT number,profile_id FROM profile_numbers ORDER BY number"),
              (Rows{{"1", shop}, {"2", mail}, {"3", old}}));
    // AUTOINCREMENT continues from this value, so after numbers 1 to 3 it has to be 3 for the next
    // profile to get 4.
    EXPECT_EQ(after.value("SELECT seq FROM sqlite_sequence WHERE name='profile_numbers'"), "3");
  }
}

// The two single-row preference records: seeded when their table appears, widened by the later
// steps with the seeds' values, and otherwise kept.
void expectPreferences(SqliteFile& after, int v, const std::string& appliedAt) {
  Row list;
  // Below version 12 the row is the seed, stamped with the time of the upgrade. From 12 on it is
  // the fixture's row with its own updated_at, so widening the table must not touch that time. The
  // kept values differ from the seeds, so a step that wrote the seed over the row would fail here.
  if (v < 12) {
    list = {"1", "created_desc", "50", "all", "standard", appliedAt, "31"};
  } else {
    // 31 is all five bits set and is what sources below 26 end up with. A version 26 mask of 8
    // becomes 8 + 16 = 24. From 27 on the stored 23 is kept, so the step must not set bits a
    // second time.
    std::string mask = v < 26 ? "31" : v == 26 ? "24" : "23";  // 8 gains the fifth column bit at step 27
    list = {"1", "name_asc", "100", v < 18 ? "all" : v == 18 ? "name" : "platformUsername",
            v < 25 ? "standard" : "compact", str(fx::preferencesUpdatedAt), mask};
  }
  EXPECT_EQ(after.rows("SELECT id,sort,page_size,search_field,display_mode,updated_at,column_mask "
                       "FROM profile_list_preferences"),
            Rows{list});

  Row window;
  // Each limit below is the version from which the fixture has a value of its own for that column;
  // older sources get the seed's. A version 20 source, for example, ends with "auto", "48",
  // "list", "1" and the shortcuts Control+Alt+1 and Control+Alt+2.
  if (v < 15) {
    window = {"1", "grid", "", "48", "list", "0", "Control+Alt+J", "Control+Alt+K", appliedAt};
  } else {
    window = {"1",
              v == 15 ? "diagonal" : "auto",
              "display-2",
              v < 23 ? "48" : "32",
              v < 24 ? "list" : "reverse",
              v < 17 ? "0" : "1",
              v < 17 ? "Control+Alt+J" : "Control+Alt+1",
              v < 17 ? "Control+Alt+K" : "Control+Alt+2",
              str(fx::preferencesUpdatedAt)};
  }
  EXPECT_EQ(after.rows("SELECT id,mode,display_id,diagonal_step,layout_order,shortcuts_enabled,auto_shortcut,"
                       "saved_shortcut,updated_at FROM window_layout_preferences"),
            Rows{window});
}

// The iterator's order is unspecified, hence the sort. Names that begin with a dot are listed too,
// so a leftover working folder counts as an entry. A missing directory throws.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The whole text is fixed, down to key order, indentation and the final newline. Only what differs
// from run to run or case to case is passed in.
std::string expectedManifest(const std::string& backupId, int sourceVersion, const std::string& createdAt,
                             const std::string& sha256, uintmax_t bytes) {
  return "{\n"
         "  \"manifestVersion\": 1,\n"
         "  \"product\": \"Halvestra\",\n"
         "  \"backupId\": \"" + backupId + "\",\n"
         "  \"sourceVersion\": " + std::to_string(sourceVersion) + ",\n"
         "  \"targetVersion\": 63,\n"
         "  \"createdAt\": \"" + createdAt + "\",\n"
         "  \"file\": \"metadata.sqlite\",\n"
         "  \"sha256\": \"" + sha256 + "\",\n"
         "  \"bytes\": " + std::to_string(bytes) + ",\n"
         "  \"scope\": \"metadata-only\"\n"
         "}\n";
}

// The one complete backup under the data root; checks its files and manifest, returns its id.
std::string checkBackup(const std::string& root, int v, const std::map<std::string, Rows>& fixtureRows,
                        const std::map<std::string, std::string>& fixtureSchema) {
  const std::string dir = root + "/backups/migrations";
  auto entries = directoryEntries(dir);
  EXPECT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  // EXPECT does not stop the function, and entries[0] needs an entry. The caller then goes on with
  // an empty id, which fails its later comparisons as well.
  if (entries.size() != 1) return "";
  const std::string id = entries[0];
  EXPECT_TRUE(std::regex_match(id, idForm)) << id;
  const std::string backup = dir + "/" + id;
  // symlink_status does not follow links, so a link that leads to a directory fails here, and a
  // link to a file fails the two checks further down.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(backup)));
  EXPECT_EQ(directoryEntries(backup), (std::vector<std::string>{"manifest.json", "metadata.sqlite"}));
  const std::string copy = backup + "/metadata.sqlite";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup + "/manifest.json")));

  const std::string manifest = readFile(backup + "/manifest.json");
  std::smatch created;
  // Only the creation time has to be picked out, as the test cannot predict it. Everything else is
  // covered by the comparison of the whole manifest below.
  static const std::regex createdLine("\n  \"createdAt\": \"([^\"]*)\",\n");
  EXPECT_TRUE(std::regex_search(manifest, created, createdLine)) << manifest;
  // After a failed search the match is empty, so the guard avoids reading a group that is not
  // there, and the empty text then fails the form check.
  const std::string createdAt = created.size() > 1 ? created[1].str() : "";
  EXPECT_TRUE(std::regex_match(createdAt, stampForm)) << createdAt;
  // Digest and size are worked out again from the copy on disk, so the manifest has to describe
  // the file that really lies beside it.
  EXPECT_EQ(manifest, expectedManifest(id, v, createdAt, fx::sha256FileHex(copy), fs::file_size(copy)));

  // The copy is the database exactly as the fixture left it.
  SqliteFile c(copy, SqliteFile::Mode::Immutable);
  EXPECT_EQ(c.integer("PRAGMA user_version"), v);
  // A version 1 database still has SQLite's default application_id of 0, and the backup has to
  // show that value and not the one the upgrade sets.
  EXPECT_EQ(c.integer("PRAGMA application_id"), v == 1 ? 0 : fx::applicationId);
  EXPECT_EQ(schemaOf(c), fixtureSchema);
  EXPECT_EQ(everyRow(c), fixtureRows);
  return id;
}

// `"storage":{"lastMigration":{...}` as the health reply must hold it; empty when absent.
std::string lastMigration(const AgentProcess& agent, const ReadyLine& ready) {
  HttpClient http(ready.port, ready.token);
  HttpResponse r = http.request("GET", "/local/v1/health");
  EXPECT_EQ(r.status, 200) << r.body;
  // The group catches the flat object, which may hold no inner braces, or the word null. The
  // pattern also demands schemaVersion 63 right after it, so a reply with another version counts
  // as a failure.
  static const std::regex storage(R"re("storage":\{"lastMigration":(\{[^}]*\}|null),"schemaVersion":63\})re");
  std::smatch m;
  if (!std::regex_search(r.body, m, storage)) {
    ADD_FAILURE() << "health without the storage member: " << r.body;
    return "";
  }
  return m[1].str();
}

// Waiting for the exit matters because the test opens the database file afterwards. The ASSERT
// guards the dereference of status, but returns only from this function; the calling test goes on.
void stop(AgentProcess& agent) {
  agent.sendSignal(SIGTERM);
  auto status = agent.waitExit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << "\n" << agent.stderrText();
}

struct UpgradeCase {
  int version;
  fx::FixtureData data;
  std::string name;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UpgradeCase. Failures then show the name of the case and not its bytes.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

std::vector<UpgradeCase> upgradeCases() {
  std::vector<UpgradeCase> cases;
  // Ends one below the current version, where there would be nothing to upgrade. The two cases
  // added after the loop repeat versions 1 and 40 with other fixture data, so they need names of
  // their own: GoogleTest wants each name unique and made of letters, digits and underscores.
  for (int v = 1; v < fx::currentSchemaVersion; ++v) cases.push_back({v, {}, "V" + std::to_string(v)});
  cases.push_back({1, {.proxiesWithoutCredentials = true}, "V1WithoutProxyCredentials"});
  cases.push_back({40, {.upgradedFrom = 35}, "V40UpgradedEarlierFrom35"});
  return cases;
}

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeTest, ReachesTheCurrentVersionBehindAVerifiedBackup) {
  const int v = GetParam().version;
  const fx::FixtureData& data = GetParam().data;
  TempDir home;
  const std::string root = home.join("Halvestra");
  const std::string dbPath = root + "/metadata.sqlite";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  fx::buildDatabase(dbPath, v, data);
  // The database as the old agent left it, kept outside the data root for the comparisons.
  const std::string fixtureCopy = home.join("fixture.sqlite");
  // The agent changes the database in place, so the copy has to be made before the first start.
  // "before" stays open on it and is still queried after the upgrade.
  fs::copy_file(dbPath, fixtureCopy);
  SqliteFile before(fixtureCopy, SqliteFile::Mode::Immutable);
  const std::map<std::string, Rows> fixtureRows = everyRow(before);
  const std::map<std::string, std::string> fixtureSchema = schemaOf(before);
  // Checks the fixture itself before the agent runs; with a wrong starting schema the later
  // comparisons would say nothing about the upgrade.
  ASSERT_EQ(fixtureSchema, expectedSchema(v, data.proxiesWithoutCredentials));

  // First start: backed up and upgraded.
  std::string firstMigration;
  {
    auto options = agentOptions();
    options.appDataDir = home.path();
    auto agent = AgentProcess::start(options);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    // The ready line holds the port and token of this run, so it is compared with itself; what is
    // tested is its place at the end and that no other line comes in between.
    EXPECT_EQ(agent->linesRead(),
              (std::vector<std::string>{checkLine, backupLine, migrationLine, discoveryLine, ready->raw}));
    // Health can only be asked while the agent runs, but the expected text needs the time stored
    // in the database, so the reply is kept for a comparison further down.
    firstMigration = lastMigration(*agent, *ready);
    stop(*agent);
  }

  const std::string backupId = checkBackup(root, v, fixtureRows, fixtureSchema);
  EXPECT_FALSE(fs::exists(root + "/backups/migrations/.pending-" + backupId));

  std::string appliedAt;
  Rows historyAfter;
  {
    SqliteFile after(dbPath, SqliteFile::Mode::ReadOnly);
    EXPECT_EQ(after.integer("PRAGMA user_version"), 63);
    // Expected for every source version, also for version 1, whose backup has 0.
    EXPECT_EQ(after.integer("PRAGMA application_id"), 1213616980);
    EXPECT_EQ(schemaOf(after), expectedSchema(63));
    // integrity_check answers with the single value "ok" when it finds nothing, while
    // foreign_key_check returns a row for each violation, so there the result has to be empty.
    EXPECT_EQ(after.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(after.rows("PRAGMA foreign_key_check"), Rows{});

    historyAfter = after.rows("SELECT version,from_version,applied_at,backup_id FROM migration_history ORDER BY version");
    // back() on an empty vector is undefined, so this has to end the test.
    ASSERT_FALSE(historyAfter.empty());
    const Row& last = historyAfter.back();
    EXPECT_EQ(last[0], "63");
    // The upgrade adds a single row for the whole jump and not one for each step: from version 40
    // it is version 63 with from_version 40. The rows before it must equal the old history.
    EXPECT_EQ(last[1], std::to_string(v));
    appliedAt = last[2].value_or("");
    EXPECT_TRUE(std::regex_match(appliedAt, stampForm)) << appliedAt;
    EXPECT_EQ(last[3], backupId);
    Rows earlier(historyAfter.begin(), historyAfter.end() - 1);
    EXPECT_EQ(earlier, v >= 2 ? before.rows("SELECT version,from_version,applied_at,backup_id FROM migration_history "
                                            "ORDER BY version")
                              : Rows{});

    for (const auto& q : carriedQueries) {
      if (v < q.from) continue;
      SCOPED_TRACE(q.sql);
      EXPECT_EQ(after.rows(q.sql), before.rows(q.sql));
    }
    // The carried query on proxies leaves credentials out because one fixture has no such column,
    // so the column is checked on the upgraded side alone.
    EXPECT_EQ(after.integer("SELECT count(*) FROM proxies WHERE credentials IS NOT NULL"), 0);
    expectDerivedRows(after, before, v, appliedAt);
    expectPreferences(after, v, appliedAt);
  }

  // completedAt has to be the applied_at of the history row, to the last digit of the fraction.
  EXPECT_EQ(firstMigration, "{\"fromVersion\":" + std::to_string(v) +
                                ",\"toVersion\":63,\"backupCreated\":true,\"completedAt\":\"" + appliedAt + "\"}");

  // Second start: nothing left to do, and the record of the upgrade stays.
  {
    auto options = agentOptions();
    options.appDataDir = home.path();
    auto agent = AgentProcess::start(options);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    EXPECT_EQ(agent->linesRead(), (std::vector<std::string>{checkLine, discoveryLine, ready->raw}));
    // This process did not do the upgrade, so an equal reply shows that the record is read back
    // from what was stored.
    EXPECT_EQ(lastMigration(*agent, *ready), firstMigration);
    stop(*agent);
  }
  EXPECT_EQ(directoryEntries(root + "/backups/migrations"), std::vector<std::string>{backupId});
  SqliteFile again(dbPath, SqliteFile::Mode::ReadOnly);
  EXPECT_EQ(again.rows("SELECT version,from_version,applied_at,backup_id FROM migration_history ORDER BY version"),
            historyAfter);
}

INSTANTIATE_TEST_SUITE_P(FromEveryVersion, UpgradeTest, ::testing::ValuesIn(upgradeCases()),
                         [](const auto& info) { return info.param.name; });

// A backups folder that leads out of the data root is refused before anything is copied, and
// the database is not touched.
TEST(UpgradeBackupTest, BackupsLinkedOutOfTheDataRootStopTheUpgrade) {
  TempDir home;
  const std::string root = home.join("Halvestra");
  const std::string dbPath = root + "/metadata.sqlite";
  const std::string elsewhere = home.join("elsewhere");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The link makes the backups folder lead to a sibling of the data root, outside of it.
  ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/backups").c_str()), 0);
  fx::buildDatabase(dbPath, 5);
  std::map<std::string, Rows> fixtureRows;
  {
    // The inner scope closes this connection before the agent opens the same file.
    SqliteFile before(dbPath, SqliteFile::Mode::Immutable);
    fixtureRows = everyRow(before);
  }

  auto options = agentOptions();
  options.appDataDir = home.path();
  auto agent = AgentProcess::start(options);
  auto status = agent->waitExit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status) << "\n" << agent->stderrText();
  // The text has to match in full: no migration line, and nothing after the error.
  EXPECT_EQ(agent->stdoutText(), checkLine + "\n" + backupLine + "\n" + backupFailedLine + "\n");

  // No copy or working folder may have gone through the link, and the link itself must not have
  // been replaced by a real folder.
  EXPECT_TRUE(fs::is_empty(elsewhere)) << ::testing::PrintToString(directoryEntries(elsewhere));
  EXPECT_TRUE(fs::is_symlink(root + "/backups"));
  SqliteFile after(dbPath, SqliteFile::Mode::ReadOnly);
  EXPECT_EQ(after.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(schemaOf(after), expectedSchema(5));
  EXPECT_EQ(everyRow(after), fixtureRows);
}

}  // namespace
}  // namespace halvestra::testing
