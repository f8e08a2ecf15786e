/*
 * Starts the real agent on temporary data roots and checks what it does with the database it finds
 * there. A fresh root must get a new database at the current version, and a second start must not
 * migrate it again. The refusal test copies such a database, damages each copy in one way and
 * expects a fixed error line, exit code 1 and an unchanged file hash. RawDatabase makes the edits
 * and reads the results, and its connection has to be closed before an agent or a hash touches the
 * file.
 */
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/agent_options.h"
#include "tests/support/agent_process.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// These lines are compared as whole text, so the order of the JSON members and the exact wording
// both matter.
const std::string databaseCheckLine =
    R"({"event":"startup_status","message":"正在检查本地数据库版本与完整性","stage":"database_check"})";
const std::string databaseMigrationLine =
    R"({"event":"startup_status","message":"正在升级本地数据结构","stage":"database_migration"})";
const std::string browserDiscoveryLine =
    R"({"event":"startup_status","message":"正在验证已安装浏览器","stage":"browser_discovery"})";

// A file that cannot be opened gives an empty string and no error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256Of(const std::string& path) {
  const std::string bytes = readAll(path);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char c : d) {
    // Two hex digits and the terminating zero need three chars. The zero padding keeps every byte
    // two digits wide, so 10 becomes 0a.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

// A direct SQLite connection to a database file, the way another program would touch it.
class RawDatabase {
 public:
  // The default flags leave out SQLITE_OPEN_CREATE, so a wrong path fails the test and does not
  // quietly produce an empty database.
  explicit RawDatabase(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDatabase() { sqlite3_close(db_); }
  // A copy would hold the same handle, and both destructors would close it.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // SQLite allocates the error text and the caller must free it; freeing null after a success does
  // nothing.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // The first column of the first row, as text.
  std::string value(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
      // first.
      out = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Starts an agent on its own fresh data root, waits for it to be ready and stops it in order.
// Returns the lines it printed before the ready line.
std::vector<std::string> startAndStop(const std::string& appDataDir) {
  auto options = agentOptions();
  options.appDataDir = appDataDir;
  auto agent = AgentProcess::start(options);
  auto ready = agent->waitReady();
  EXPECT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
  // An empty result means the agent never became ready; a normal start returns at least the
  // database check line.
  if (!ready) return {};
  std::vector<std::string> lines = agent->linesRead();
  // The last line read at this point is the ready line. The list was copied before the signal, so
  // nothing printed during shutdown is in it.
  lines.pop_back();
  agent->sendSignal(SIGINT);
  auto status = agent->waitExit();
  EXPECT_TRUE(status && *status == (ExitStatus{0, 0})) << agent->stderrText();
  return lines;
}

TEST(DatabaseOpenTest, AFreshDataRootGetsANewDatabaseAndASecondStartMigratesNothing) {
  TempDir home;
  EXPECT_EQ(startAndStop(home.path()),
            (std::vector<std::string>{databaseCheckLine, databaseMigrationLine, browserDiscoveryLine}));

  const std::string root = home.join("Halvestra");
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".metadata-initializing-")) << e.path();
  }
  EXPECT_FALSE(fs::exists(root + "/backups"));
  {
    // Opened read-only so that looking does not change the file, and in a block of its own so that
    // the connection is closed before the second start.
    RawDatabase db(root + "/metadata.sqlite", SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.value("PRAGMA user_version"), "63");
    EXPECT_EQ(db.value("PRAGMA application_id"), "1213616980");
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    // One row, to version 63 from version 0, with nothing after the last comma. In SQL a NULL
    // operand makes the whole concatenation NULL, so a NULL backup_id would show up as <null>.
    EXPECT_EQ(db.value("SELECT count(*)||','||min(version)||','||min(from_version)||','||min(backup_id) "
                       "FROM migration_history"),
              "1,63,0,");
  }

  EXPECT_EQ(startAndStop(home.path()), (std::vector<std::string>{databaseCheckLine, browserDiscoveryLine}));
}

// Every database the open refuses is left exactly as it was found.
TEST(DatabaseOpenTest, RefusedDatabasesStopTheStartAndStayUnchanged) {
  TempDir pristineHome;
  ASSERT_FALSE(startAndStop(pristineHome.path()).empty());
  const std::string pristine = pristineHome.join("Halvestra/metadata.sqlite");
  // With no write-ahead log left behind, the main file holds all the data, and copying that one
  // file is enough.
  ASSERT_FALSE(fs::exists(pristine + "-wal"));

  using Edit = std::function<void(const std::string& path)>;
  auto edited = [&](std::string sql) -> Edit {
    // sql is captured by value because the parameter ends when edited returns; pristine outlives
    // every case and can be held by reference.
    return [&pristine, sql](const std::string& path) {
      fs::copy_file(pristine, path);
      RawDatabase db(path);
      db.exec(sql);
    };
  };
  struct Case {
    std::string name;
    Edit make;
    std::string code;
    std::string message;
  };
  // Each edit changes one thing in a sound copy, so the expected code can only come from that
  // change. Version 64, for example, is one above the current 63. The orphan row needs
  // foreign_keys off, or SQLite could reject the insert itself.
  const std::vector<Case> cases = {
      {"newer version", edited("PRAGMA user_version=64"), "database_newer_version",
       "此数据由较新版本创建，请使用兼容的新版本打开"},
      {"no version", edited("PRAGMA user_version=0"), "database_unrecognized",
       "现有数据库没有受支持的版本标记，已停止修改"},
      {"another application's identifier", edited("PRAGMA application_id=1"), "database_unrecognized",
       "数据库产品标识不匹配，已停止修改"},
      {"an extra index", edited("CREATE INDEX extra_index ON migration_history(applied_at)"),
       "database_unrecognized", "数据库结构与已知版本不匹配，已停止修改"},
      {"an orphan row",
       edited("PRAGMA foreign_keys=OFF; INSERT INTO proxy_tags(proxy_id,tag_id,ordinal) "
              "VALUES('0123456789abcdef0123456789abcdef','0123456789abcdef0123456789abcdef',0)"),
       "database_integrity_failed", "数据库完整性检查失败，请保留原文件并使用有效备份"},
      {"a text file", [](const std::string& path) { std::ofstream(path) << "metadata, but as text\n"; },
       "database_integrity_failed", "数据库无法读取或已损坏，请保留原文件"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string root = home.join("Halvestra");
    fs::create_directory(root);
    const std::string path = root + "/metadata.sqlite";
    c.make(path);
    ASSERT_FALSE(fs::exists(path + "-wal"));
    // Hashed after the edit and after its connection has closed, so any later difference was made
    // by the agent.
    const std::string before = sha256Of(path);

    auto options = agentOptions();
    options.appDataDir = home.path();
    auto agent = AgentProcess::start(options);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status);
    // The whole output is compared: the check line followed directly by the error. A migration or
    // browser discovery line in between would fail the test.
    EXPECT_EQ(agent->stdoutText(), databaseCheckLine + "\n" + R"({"event":"startup_error","code":")" + c.code +
                                       R"(","message":")" + c.message + "\"}\n");
    EXPECT_THAT(agent->stderrText(), ::testing::EndsWith(" " + c.message + "\n"));
    EXPECT_EQ(sha256Of(path), before);
    EXPECT_FALSE(fs::exists(root + "/backups"));
  }
}

TEST(DatabaseOpenTest, ADirectoryInPlaceOfTheDatabaseIsLeftAlone) {
  TempDir home;
  const std::string path = home.join("Halvestra/metadata.sqlite");
  // The file placed inside makes the directory non-empty, so replacing or clearing it would be
  // noticed. Its stream is closed within its own block, so the text is on disk before the agent
  // starts.
  fs::create_directories(path);
  { std::ofstream(path + "/inside") << "kept"; }

  auto options = agentOptions();
  options.appDataDir = home.path();
  auto agent = AgentProcess::start(options);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status);
  EXPECT_EQ(agent->stdoutText(),
            databaseCheckLine + "\n" +
                R"({"event":"startup_error","code":"database_unrecognized","message":"无法识别本地数据库，请保留原文件后检查"})" +
                "\n");
  EXPECT_EQ(readAll(path + "/inside"), "kept");
  // Exactly one entry means that the agent also added nothing of its own beside the kept file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace halvestra::testing
