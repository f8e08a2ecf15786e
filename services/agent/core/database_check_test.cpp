/*
 * Checks the inspection of databases by building each one from the schema definitions, changing
 * one thing about it and comparing the outcome with an exact text. Most databases live in memory;
 * the tests about unreadable files and about the proof write real ones, since those depend on file
 * contents and file identity. buildDatabase supplies a sound starting point, and inspect flattens
 * success and failure into one string, so that the tables of cases can hold both in a single
 * field. The last tests call the schema comparison, the integrity check and the normalization
 * directly, where errors are plain ones.
 */
#include "core/database_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/database_open.h"
#include "core/schema.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Stands in the time column of the history row. It must not be empty: the case "history without
// time" shows that an empty time is refused.
constexpr const char* kTime = "2024-05-01T10:00:00Z";

// A database as a run of this agent leaves it at `version`: the schema of that version, the
// version marks and the history row of a database built new at it.
std::unique_ptr<Database> buildDatabase(int version) {
  // An in-memory database belongs to its one connection, so each call starts from an empty one and
  // the cases cannot influence each other.
  auto db = Database::open("file::memory:");
  EXPECT_TRUE(db.has_value());
  // The current version is built from the batch for new databases, older versions from their
  // expected schema. Inspecting version 63 therefore also tests that batch against the schema the
  // inspection expects.
  auto r = (*db)->exec(version == currentSchemaVersion ? newDatabaseSchemaBatch() : expectedSchema(version));
  EXPECT_TRUE(r.has_value()) << "version " << version << ": " << r.error().message();
  // Version 1 carries application id 0 and later versions carry applicationID. The inspection
  // holds both sides to this: version 1 with the id set and version 5 with id 0 are each refused.
  std::string marks = "PRAGMA application_id=" + std::to_string(version == 1 ? 0 : applicationID) +
                      "; PRAGMA user_version=" + std::to_string(version);
  EXPECT_TRUE((*db)->exec(marks));
  // The history table exists from version 2 on. The row says that the database reached `version`
  // from version 0, that is, was built new, which is why the empty backup in the last column is
  // accepted.
  if (version >= 2) {
    const SqlValue row[] = {std::int64_t{version}, std::int64_t{0}, std::string(kTime), std::string()};
    EXPECT_TRUE((*db)->execute("INSERT INTO migration_history VALUES(?,?,?,?)", row));
  }
  return std::move(*db);
}

// The StartupError message of a failed inspection, or "ok:<version>".
std::string inspect(Database& db) {
  auto r = inspectDatabase(db);
  if (r) return "ok:" + std::to_string(*r);
  const StartupError* e = findStartupError(r.error());
  // A plain error gets a text that equals none of the expected constants, so a failure that lost
  // its StartupError type cannot pass for the right one.
  if (e == nullptr) return "not a StartupError: " + r.error().message();
  return e->Code + " " + e->Message;
}

// These constants have the form that inspect returns: the code, one space, the message. They are
// compared whole, so a change to the wording of a message must be made here too.
const std::string kMismatch = "database_unrecognized 数据库结构与已知版本不匹配，已停止修改";
const std::string kIdentity = "database_unrecognized 数据库产品标识不匹配，已停止修改";
const std::string kIntegrity = "database_integrity_failed 数据库完整性检查失败，请保留原文件并使用有效备份";
const std::string kNumbers = "database_integrity_failed 环境序号映射不完整，请保留原文件并使用有效备份";
const std::string kHistory = "database_integrity_failed 数据库迁移记录不完整，已停止修改";
const std::string kNoVersion = "database_unrecognized 现有数据库没有受支持的版本标记，已停止修改";
const std::string kNewer = "database_newer_version 此数据由较新版本创建，请使用兼容的新版本打开";
const std::string kUnreadable = "database_integrity_failed 数据库无法读取或已损坏，请保留原文件";

TEST(InspectDatabase, AcceptsTheSchemaOfEveryVersion) {
  for (int v = oldestSchemaVersion; v <= currentSchemaVersion; ++v) {
    auto db = buildDatabase(v);
    EXPECT_EQ(inspect(*db), "ok:" + std::to_string(v));
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no SQL text, and its
    // internal tables have names starting with sqlite_. Neither comes from our definitions, so
    // both are left out before the names are compared.
    auto stored = db->query("SELECT name FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(stored.has_value());
    std::set<std::string> names;
    for (const Row& row : *stored) names.insert(std::get<std::string>(row[0]));
    auto want = objectNamesAt(v);
    // Comparing whole sets catches a missing object as well as an extra one.
    EXPECT_EQ(names, std::set<std::string>(want.begin(), want.end())) << "version " << v;
  }
}

std::string proxiesWithoutCredentials() {
  std::string sql = *definitionAt("proxies", 1);
  // The version 1 definition must contain exactly this column text. If it is not found, replace
  // gets npos as its position and throws std::out_of_range instead of quietly returning the full
  // definition.
  return sql.replace(sql.find(",credentials BLOB"), std::string_view(",credentials BLOB").size(), "");
}

// The definitions of a table's indexes at a version, as one batch.
std::string expectedIndexes(const std::string& table, int version) {
  std::string sql;
  // DROP TABLE also drops the table's indexes. A case that swaps a table's definition creates them
  // again from here, so that the table is the only difference left.
  for (const std::string& name : indexNamesAt(table, version)) sql += *definitionAt(name, version) + ";";
  return sql;
}

// Each case builds a sound database at `built`, marks it as `version`, changes it with `change`
// and expects the inspection's outcome.
TEST(InspectDatabase, Outcomes) {
  struct Case {
    std::string name;
    // The version whose schema, marks and history row the database starts with.
    int built;
    // The version written to user_version. Where it differs from `built`, the database claims a
    // version that its schema was not made for.
    int version;
    std::string change;
    std::string want;
  };
  // Adds a profile without its row in profile_numbers. Version 27 accepts that and version 28 does
  // not, so cases from 28 on that should pass add the number themselves.
  const std::string profile =
      "INSERT INTO profiles(id,name,config_json,created_at,updated_at) VALUES('p1','P','{}','t','t');";
  // Clears the row written by buildDatabase; each case appends its own. The values are the version
  // reached, the version it came from, the time and the backup: (40,39,'t','b') is a sound
  // upgrade, while (40,35,'t','') came from an older version without a backup and is refused.
  const std::string history = "DELETE FROM migration_history; INSERT INTO migration_history VALUES";
  // Many cases come in pairs around one boundary. Proxies without credentials pass at version 1
  // and fail at 2, and pass again at 2 once ALTER TABLE has added the column. The import table
  // fails both when the definition of 42 stands at 41 and when that of 41 stands at 42. A schema
  // built at 58 passes at 63 because nothing changed between them. A new schema version needs its
  // own cases here, and the number 63 moves with it.
  const Case cases[] = {
      {"sound", 63, 63, "", "ok:63"},
      {"other spacing and case", 63, 63,
       "DROP INDEX audit_created; create   index audit_created\n  ON Audit ( CREATED_AT );"
       "DROP TABLE settings; create table IF NOT EXISTS settings (\n\tid integer primary key "
       "check (id = 1),\r\n config_json text not null\n)",
       "ok:63"},
      {"extra index", 63, 63, "CREATE INDEX groups_color ON groups(color)", kMismatch},
      {"extra view", 63, 63, "CREATE VIEW all_groups AS SELECT * FROM groups", kMismatch},
      {"extra trigger", 63, 63, "CREATE TRIGGER groups_touch AFTER INSERT ON groups BEGIN SELECT 1; END",
       kMismatch},
      {"extra table", 63, 63, "CREATE TABLE notes(x)", kMismatch},
      {"missing index", 63, 63, "DROP INDEX proxy_tags_tag_proxy", kMismatch},
      {"changed index", 63, 63,
       "DROP INDEX tags_active_order; CREATE INDEX tags_active_order ON tags(deleted_at,id)", kMismatch},
      {"object name in other case", 63, 63,
       "DROP INDEX audit_created; CREATE INDEX AUDIT_CREATED ON audit(created_at)", kMismatch},
      {"version 64", 63, 64, "", kNewer},
      {"version 0", 63, 0, "", kNoVersion},
      {"negative version", 63, -1, "", kNoVersion},
      {"foreign application id", 63, 63, "PRAGMA application_id=1", kIdentity},
      {"version 1 with HVST", 1, 1, "PRAGMA application_id=" + std::to_string(applicationID), kIdentity},
      {"version 5 with id 0", 5, 5, "PRAGMA application_id=0", kIdentity},
      {"version 1 proxies without credentials", 1, 1,
       "DROP TABLE proxies;" + proxiesWithoutCredentials(), "ok:1"},
      {"version 2 proxies without credentials", 2, 2,
       "DROP TABLE proxies;" + proxiesWithoutCredentials(), kMismatch},
      {"column added later by ALTER TABLE (2)", 1, 2,
       "DROP TABLE proxies;" + proxiesWithoutCredentials() + "; ALTER TABLE proxies ADD COLUMN credentials BLOB;" +
           *definitionAt("profile_runtime_versions", 2) + ";" + *definitionAt("migration_history", 2) +
           "; INSERT INTO migration_history VALUES(2,1,'t','b'); PRAGMA application_id=" + std::to_string(applicationID),
       "ok:2"},
      {"column added later by ALTER TABLE (31)", 30, 31,
       "ALTER TABLE profile_totp_secrets ADD COLUMN account_key TEXT;" + history + "(31,30,'t','b')",
       "ok:31"},
      {"column added later by ALTER TABLE (26)", 25, 26,
       "ALTER TABLE profile_list_preferences ADD COLUMN column_mask INTEGER NOT NULL DEFAULT 15 CHECK(column_mask BETWEEN 0 AND 15);" +
           history + "(26,25,'t','b')",
       "ok:26"},
      {"foreign key violation", 63, 63,
       profile + "INSERT INTO profile_numbers(profile_id) VALUES('p1');"
                 "INSERT INTO profile_tags VALUES('p1','gone',0)",
       kIntegrity},
      {"version 27 is not asked for numbers", 27, 27, profile, "ok:27"},
      {"version 28 profile without number", 28, 28, profile, kNumbers},
      {"version 63 deleted profile without number", 63, 63,
       "INSERT INTO profiles(id,name,config_json,created_at,updated_at,deleted_at) VALUES('p1','P','{}','t','t','t')",
       kNumbers},
      {"version 63 numbered profile", 63, 63, profile + "INSERT INTO profile_numbers(profile_id) VALUES('p1')",
       "ok:63"},
      {"history from 35 without backup", 40, 40, history + "(40,35,'t','')", kHistory},
      {"history built new", 40, 40, history + "(40,0,'t','')", "ok:40"},
      {"history upgraded with backup", 40, 40, history + "(40,39,'t','b')", "ok:40"},
      {"history from its own version", 40, 40, history + "(40,40,'t','b')", kHistory},
      {"history from a later version", 40, 40, history + "(40,41,'t','b')", kHistory},
      {"history from a negative version", 40, 40, history + "(40,-1,'t','b')", kHistory},
      {"history without time", 40, 40, history + "(40,0,'','')", kHistory},
      {"history of another version only", 40, 40, history + "(39,0,'t','')", kHistory},
      {"version 41 import with the public scope", 41, 41,
       "DROP TABLE cookie_import_jobs;" + *definitionAt("cookie_import_jobs", 42) + ";" +
           expectedIndexes("cookie_import_jobs", 41),
       kMismatch},
      {"version 41 import at 42", 41, 42, history + "(42,41,'t','b')", kMismatch},
      {"version 52 recovery at 52", 52, 52, "", "ok:52"},
      {"version 52 recovery at 53", 52, 53, history + "(53,52,'t','b')", kMismatch},
      {"version 24 list preferences at 25", 24, 25, history + "(25,24,'t','b')", kMismatch},
      {"version 30 secrets at 31", 30, 31, history + "(31,30,'t','b')", kMismatch},
      {"nothing changes from 58 to 63", 58, 63, history + "(63,58,'t','b')", "ok:63"},
  };
  for (const Case& c : cases) {
    auto db = buildDatabase(c.built);
    // Only user_version changes here. The application id and the history row stay those of
    // `built`, so a case that should get past the history check, such as 41 marked as 42, must
    // write its own row in `change`.
    if (c.version != c.built) {
      ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(c.version))) << c.name;
    }
    if (!c.change.empty()) {
      auto r = db->exec(c.change);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    }
    // A wrong outcome is recorded and the loop goes on, whereas the ASSERT lines above end the
    // whole test when a case cannot be set up.
    EXPECT_EQ(inspect(*db), c.want) << c.name;
  }
}

TEST(InspectDatabase, FilesThatAreNotDatabasesOfAnyVersion) {
  halvestra::testing::TempDir dir;
  struct Case {
    std::string name, content, want;
  };
  // SQLite treats an empty file as an empty database with user_version 0, so it fails for its
  // missing version. The 4096 bytes of 'x' have no SQLite header and fail as unreadable.
  const Case cases[] = {
      {"empty file", "", kNoVersion},
      {"not SQLite", std::string(4096, 'x'), kUnreadable},
  };
  for (const Case& c : cases) {
    const std::string path = dir.join(c.name);
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before SQLite opens it.
    std::ofstream(path, std::ios::binary) << c.content;
    auto db = openDatabase(path, "ro");
    // Opening succeeds even for the file that is not SQLite, because SQLite reads the header only
    // at the first access. The error is thus left for the inspection to report.
    ASSERT_TRUE(db.has_value()) << c.name << ": " << db.error().message();
    EXPECT_EQ(inspect(**db), c.want) << c.name;
  }
}

// The proof that lets an upgrade under the write lock skip the passes over every page: it must
// hold for a database nobody touched since its inspection, in either journal mode, once another
// connection has taken the write lock, and fail for anything that changed the file meanwhile.
TEST(InspectionProof, HoldsOnlyForTheInspectedState) {
  struct Case {
    std::string name;
    std::string journal;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*meanwhile)(const std::string& path);
    bool unchanged;
  };
  auto untouched = [](const std::string&) {};
  auto commit = [](const std::string& path) {
    auto other = openDatabase(path, "rw");
    // ASSERT returns from the lambda only, so after a failure here the test body still runs on.
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->exec("INSERT INTO group_order VALUES('g',10)"));
  };
  // The copy has the same bytes but another inode. The proof's handle keeps the old file open and
  // sees no new data version, so only the stamp can reveal the replacement.
  auto replace = [](const std::string& path) {
    std::filesystem::copy_file(path, path + ".copy");
    std::filesystem::rename(path + ".copy", path);
  };
  const Case cases[] = {
      {"untouched, rollback journal", "DELETE", untouched, true},
      {"untouched, write-ahead log", "WAL", untouched, true},
      {"another connection committed, rollback journal", "DELETE", commit, false},
      {"another connection committed, write-ahead log", "WAL", commit, false},
      {"file replaced by a copy", "DELETE", replace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvestra::testing::TempDir dir;
    const std::string path = dir.join("metadata.sqlite");
    {
      // The enclosing block closes this writing connection before the first stamp is taken, so
      // none of the setup counts as a later change.
      auto db = openDatabase(path, "rwc");
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->exec(newDatabaseSchemaBatch()));
      ASSERT_TRUE((*db)->exec("PRAGMA application_id=" + std::to_string(applicationID) + "; PRAGMA user_version=63"));
      const SqlValue row[] = {std::int64_t{63}, std::int64_t{0}, std::string(kTime), std::string()};
      ASSERT_TRUE((*db)->execute("INSERT INTO migration_history VALUES(?,?,?,?)", row));
      // The group that the row inserted by `commit` refers to.
      ASSERT_TRUE((*db)->exec("INSERT INTO groups(id,name,color,created_at,updated_at) VALUES('g','g','#000000','t','t')"));
      ASSERT_TRUE((*db)->queryRow("PRAGMA journal_mode=" + c.journal));
    }
    // Taken before the handle is opened: if the file were replaced between the two steps, the
    // stamp made during the inspection would differ and no proof would result.
    const auto before = InspectionProof::stamp(path);
    auto ro = openDatabase(path, "ro");
    ASSERT_TRUE(ro.has_value());
    std::optional<InspectionProof> proof;
    // The handle moves into the inspection and lives on inside the proof, which needs that same
    // connection to compare data versions later.
    auto version = InspectionProof::inspect(std::move(*ro), path, before, proof);
    ASSERT_TRUE(version.has_value()) << version.error().message();
    EXPECT_EQ(*version, 63);
    ASSERT_TRUE(proof.has_value());
    c.meanwhile(path);
    auto locker = openDatabase(path, "rw");
    ASSERT_TRUE(locker.has_value());
    // Set before the transaction begins, because SQLite ignores a change of foreign_keys inside
    // one.
    ASSERT_TRUE((*locker)->exec("PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL"));
    // BEGIN IMMEDIATE takes the write lock at once but still lets other connections read, which
    // the proof's handle must do in rollback mode as well. While `tx` lives no other connection
    // can commit, so the answer below stays valid.
    auto tx = Transaction::begin(**locker, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(proof->unchanged(), c.unchanged);
  }
}

TEST(InspectionProof, NoneForAFailedInspection) {
  halvestra::testing::TempDir dir;
  const std::string path = dir.join("metadata.sqlite");
  std::ofstream(path, std::ios::binary) << "";
  auto ro = openDatabase(path, "ro");
  ASSERT_TRUE(ro.has_value());
  std::optional<InspectionProof> proof;
  // The file does not change, so both stamps agree; what keeps the proof empty is the failed
  // inspection itself.
  auto version = InspectionProof::inspect(std::move(*ro), path, InspectionProof::stamp(path), proof);
  ASSERT_FALSE(version.has_value());
  const StartupError* e = findStartupError(version.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code + " " + e->Message, kNoVersion);
  EXPECT_FALSE(proof.has_value());
}

TEST(ValidateSchema, PlainErrors) {
  struct Case {
    std::string name, change, want;
  };
  const Case cases[] = {
      {"extra", "CREATE INDEX groups_color ON groups(color)", "unrecognized schema object"},
      {"missing", "DROP INDEX audit_created", "missing schema object"},
  };
  for (const Case& c : cases) {
    auto db = buildDatabase(63);
    ASSERT_TRUE(db->exec(c.change));
    auto r = validateSchema(*db, 63);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto db = buildDatabase(63);
  // Asked for a version past the newest, the comparison reports the stored objects as
  // unrecognized, not as missing.
  EXPECT_EQ(validateSchema(*db, 64).error().message(), "unrecognized schema object");
}

TEST(CheckDatabaseIntegrity, ForeignKeyViolation) {
  auto db = buildDatabase(63);
  // The sound database passes first, so the failure below can come only from the added row.
  EXPECT_TRUE(checkDatabaseIntegrity(*db).has_value());
  // No group 'gone' exists. The insert still succeeds because this handle does not enforce foreign
  // keys; only the check finds the violation.
  ASSERT_TRUE(db->exec("INSERT INTO group_order VALUES('gone',10)"));
  auto r = checkDatabaseIntegrity(*db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database foreign key check failed");
}

TEST(NormalizedSchema, Forms) {
  struct Case {
    std::string in, want;
  };
  // In the nested case the text first becomes "ifnotifnotexistsexists"; removing the inner match
  // leaves "ifnotexists", which stays. In the last case a byte that is not valid UTF-8 is kept,
  // and the expected literal is split because "\xFFa" would be read as one longer hex escape.
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS T (a  INT,\n\tb TEXT)", "createtablet(aint,btext)"},
      // Unicode white space: NBSP, ideographic space, line separator, NEL, en quad.
      {"a\u00A0b\u3000c\u2028d\u0085e\u2000f", "abcdef"},
      // Characters outside ASCII keep their form; only ASCII letters are lowered.
      {"CHECK(x='\xC3\x89T\xC3\xA9 \xE6\x9C\xAA')", "check(x='\xC3\x89t\xC3\xA9\xE6\x9C\xAA')"},
      // One pass: what remains after a removal is not removed again.
      {"IF NOT IF NOT EXISTS EXISTS", "ifnotexists"},
      // The text ALTER TABLE ... ADD COLUMN leaves equals the column written last.
      {"CREATE TABLE p(a TEXT, b BLOB)", "createtablep(atext,bblob)"},
      {"\xFF A", "\xFF" "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedSchema(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvestra
