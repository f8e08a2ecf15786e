// Stored recovery tasks through the real agent: a start settles every active task in place and
// decides a cut exchange of its own stage from the markers on disk, an orderly stop settles it
// again without a pending line, the history reads it, and a row that does not open stops the start.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

class BatchRecoveryStartupE2E : public RestartableAgentTest {
 protected:
  std::string text(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  std::string root() const { return home.path() + "/Halvestra"; }
  // Seeds a publication and a recovery of it in that state; answers the recovery id and stage id.
  std::pair<std::string, std::string> seed(const std::string& p1, const std::string& p2, const std::string& state) {
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() +
                                "' '" + batchRecoverySeedProgram() + "' '" + databasePath() + "' '" + root() +
                                "' " + p1 + " " + p2 + " " + state;
    FILE* out = ::popen(command.c_str(), "r");
    char line[80] = {};
    const bool read = out && std::fgets(line, sizeof line, out) != nullptr;
    const int status = out ? ::pclose(out) : -1;
    EXPECT_TRUE(read && status == 0) << command;
    const std::string s(line);
    return {s.substr(0, 32), s.size() >= 65 ? s.substr(33, 32) : ""};
  }
  static std::string names(const std::string& dir) {
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(dir)) all.insert(e.path().filename().string());
    std::string out;
    for (const auto& n : all) out += n + ";";
    return out;
  }
};

TEST_F(BatchRecoveryStartupE2E, aStartSettlesARunningRecoveryAndDecidesItsCutExchange) {
  const std::string p1 = createProfile(), p2 = createProfile();
  stop();
  const std::string data = root() + "/profiles/" + p1 + "/user-data";
  fs::create_directories(data + "/Default");
  std::ofstream(data + "/Default/Cookies") << "published cookies";
  auto [id, stage] = seed(p1, p2, "running");
  ASSERT_FALSE(id.empty());
  // The restore was cut after it moved the published tree aside and the stage into place.
  const std::string parent = root() + "/profiles/" + p1;
  fs::rename(data, parent + "/.rollback-" + stage);
  fs::create_directories(data + "/Default");
  std::ofstream(data + "/Default/Cookies") << "original cookies";

  start();
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id='" + id + "'"), "cleanup_pending");
  EXPECT_EQ(text("SELECT action FROM audit WHERE entity_id='" + id + "' ORDER BY id DESC LIMIT 1"),
            "cookies_batch_original_recovery_retired");
  // Not committed: the published tree is back in place, whole, and nothing is left beside it.
  EXPECT_EQ(names(parent), "user-data;");
  std::ifstream cookies(data + "/Default/Cookies");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cookies), {}), "published cookies");
  // Both targets are held.
  for (const std::string& p : {p1, p2}) EXPECT_EQ(call("POST", "/profiles/" + p + "/start").status, 409) << p;
  HttpResponse history = call("GET", "/cookie-batch-original-recovery-history/" + id);
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(textMember(history.body, "state"), "cleanup_pending");
  EXPECT_NE(history.body.find("\"taskDataBlocked\":true"), std::string::npos);
  HttpResponse page = call("GET", "/cookie-batch-original-recovery-directory?afterCreatedAt=&afterTaskId=&pageSize=20");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"recoveryTaskId\":\"" + id + "\""), std::string::npos);

  // An orderly stop settles it once more, in place, and reports nothing pending.
  const std::string audits = text("SELECT count(*) FROM audit WHERE entity_id='" + id + "'");
  stop();
  EXPECT_EQ(agent->stdoutText().find("batch_cookie_original_recovery_pending"), std::string::npos)
      << agent->stdoutText();
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id='" + id + "'"), "cleanup_pending");
  EXPECT_EQ(std::stoi(text("SELECT count(*) FROM audit WHERE entity_id='" + id + "'")), std::stoi(audits) + 1);

  // A row that does not open stops the start, in any state, until it is removed.
  exec("UPDATE cookie_batch_recovery_jobs SET state='failed', receipt=x'0102'");
  expectStartRefused();
  exec("DELETE FROM cookie_batch_recovery_jobs");
  start();
}

}  // namespace
}  // namespace halvestra::testing
