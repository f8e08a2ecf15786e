// A database upgrade beside the cache family's clear evidence: a settled clear is proved and the
// upgrade goes on; a stray name among the clear directories stops it with the database untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/fixture_database.h"
#include "tests/fixtures/sqlite_file.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = halvestra::fixtures;

class CacheMigrationTest : public RestartableAgentTest {
 protected:
  std::string dataRoot() const { return home.path() + "/Halvestra"; }
  // A profile with a cleared cache, then the agent stopped and its database replaced by one of
  // schema version 62.
  void settledClearBesideAnOldDatabase() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    const std::string file = dataRoot() + "/profiles/" + id + "/user-data/Default/Cache/Cache_Data/index";
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "index";
    const std::string body = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + id +
                             R"(","operationId":"0123456789abcdef0123456789abcdef","categories":["http_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
    HttpResponse cleared = http->request("POST", "/local/v1/profiles/" + id + "/cache-recovery/clear", jsonType, body,
                                         std::chrono::seconds(150));
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    stop();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dataRoot() + "/metadata.sqlite" + suffix);
    fx::buildDatabase(dataRoot() + "/metadata.sqlite", 62);
  }
  int64_t userVersion() {
    fx::SqliteFile db(dataRoot() + "/metadata.sqlite", fx::SqliteFile::Mode::ReadOnly);
    return db.integer("PRAGMA user_version");
  }
};

TEST_F(CacheMigrationTest, ASettledClearIsProvedAndTheUpgradeGoesOn) {
  settledClearBesideAnOldDatabase();
  start();
  EXPECT_GT(userVersion(), 62);
}

TEST_F(CacheMigrationTest, AStrayClearDirectoryStopsTheUpgrade) {
  settledClearBesideAnOldDatabase();
  fs::create_directories(dataRoot() + "/backups/cache-clear-v1/.pending-x");
  auto options = agentOptions();
  options.appDataDir = home.path();
  agent = AgentProcess::start(options);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << agent->stderrText();
  EXPECT_NE(agent->stdoutText().find(
                R"({"event":"startup_error","code":"database_migration_failed","message":"缓存兼容升级前完整凭据或备份认证失败；原数据和门禁保持"})"),
            std::string::npos)
      << agent->stdoutText();
  EXPECT_EQ(userVersion(), 62);
}

}  // namespace
}  // namespace halvestra::testing
