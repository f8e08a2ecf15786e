// Cookie imports through the agent's routes into a profile that a visible run of Debian's
// Chromium made: agents killed during the exchange, before and after its commit marker, settle
// at the next start from what lies on disk, and the imported cookie reaches the page of a later
// visible run.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/sqlite_on_disk.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CookieImportE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }
  // A create body for the profile as a preview sees it now, with one new cookie for the page.
  std::string importBody(const std::string& id, const std::string& name) {
    HttpResponse profile = call("GET", "/profiles/" + id);
    EXPECT_EQ(profile.status, 200) << profile.body;
    const json::Value p = replyData(profile);
    const json::Value* runtime = p.find("runtimeVersion");
    EXPECT_NE(runtime, nullptr) << profile.body;
    HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/clear-preview");
    EXPECT_EQ(preview.status, 200) << preview.body;
    const int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        30 * 86400;
    return R"({"profileId":")" + id + R"(","requestKey":")" + newKey() + R"(","expectedUpdatedAt":")" +
           memberText(p, "updatedAt") + R"(","expectedBrowserVersion":")" +
           (runtime ? memberText(*runtime, "browserVersion") : std::string()) + R"(","expectedCookieSHA256":")" +
           textMember(preview.body, "sha256") +
           R"(","confirm":true,"source":{"format":"halvestra.cookies","version":1,"scope":"selected-txt-file",)"
           R"("sourceFormat":"netscape","partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[)"
           R"({"domain":"127.0.0.1","includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,)"
           R"("expiresUnix":)" +
           std::to_string(expires) + R"(,"name":")" + name + R"(","value":"imported-value"}]}})";
  }
  std::string newKey() {
    static int n = 0;
    char key[33];
    std::snprintf(key, sizeof key, "%032x", ++n);
    return key;
  }
  // Starts an agent armed to die at the fault point, submits the import and awaits the death.
  std::string importKilledAt(const std::string& body, const std::string& point) {
    stop();
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", point);
    start();
    agentEnv.pop_back();
    HttpResponse r = call("POST", "/cookie-import-jobs", body);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(agent->waitExit(std::chrono::minutes(5)));
    start();
    return textMember(r.body, "id");
  }

};

TEST_F(CookieImportE2E, AKilledExchangeSettlesFromTheDiskAndTheCookieReachesTheNextRun) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;

  // Killed with user-data set aside and no commit marker: rolled back, never replayed.
  const std::string before = treeDigest(id);
  const std::string rolledBack = importKilledAt(importBody(id, "lost"), "cookie_import_after_original_move");
  HttpResponse job = call("GET", "/cookie-import-jobs/" + rolledBack);
  ASSERT_EQ(job.status, 200) << job.body;
  const json::Value j = replyData(job);
  EXPECT_EQ(memberText(j, "state"), "interrupted");
  EXPECT_EQ(memberText(j, "errorCode"), "agent_restarted");
  EXPECT_EQ(memberText(j, "errorMessage"), "Agent 在提交前退出；已核对恢复，不会自动重放导入");
  EXPECT_NE(job.body.find("\"rolledBack\":true"), std::string::npos) << job.body;
  EXPECT_EQ(treeDigest(id), before);
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();

  // A volume that fills while the staged copy is unpacked: a full disk, not a damaged backup, and
  // the profile as it was.
  restartWithFailingWrite("snapshot_extract_file_write");
  HttpResponse full = call("POST", "/cookie-import-jobs", importBody(id, "lost"));
  ASSERT_EQ(full.status, 202) << full.body;
  const auto noRoom = json::parse(waitEnded("/cookie-import-jobs/" + textMember(full.body, "id")));
  ASSERT_TRUE(noRoom && noRoom->find("data"));
  EXPECT_EQ(memberText(*noRoom->find("data"), "state"), "failed");
  EXPECT_EQ(memberText(*noRoom->find("data"), "errorCode"), "insufficient_storage");
  EXPECT_EQ(treeDigest(id), before);
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();

  // A browser that ended without closing its store left an inert journal beside it: the import
  // publishes beside it, and the next run keeps the imported cookie.
  leaveInertJournal(profileDir(id) + "/user-data/Default/Cookies");

  // Killed right after the commit marker became durable: the commit stands.
  const std::string committed = importKilledAt(importBody(id, "imported"), "cookie_import_after_commit_marker");
  job = call("GET", "/cookie-import-jobs/" + committed);
  ASSERT_EQ(job.status, 200) << job.body;
  const json::Value c = replyData(job);
  EXPECT_EQ(memberText(c, "state"), "succeeded");
  EXPECT_EQ(memberText(c, "stage"), "succeeded");
  EXPECT_NE(job.body.find("\"cleanupPending\":false"), std::string::npos) << job.body;
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
  EXPECT_EQ(replies.find("imported-value"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE instr(detail,'imported-value')"), 0);

  run(id);
  std::lock_guard lock(pages->mu);
  ASSERT_EQ(pages->sent.size(), 1u);
  EXPECT_NE(pages->sent[0].find("imported=imported-value"), std::string::npos) << pages->sent[0];
  EXPECT_EQ(pages->sent[0].find("lost="), std::string::npos) << pages->sent[0];
}

TEST_F(CookieImportE2E, AKilledBackupHoldsOnlyItsProfileAndADamagedRowStopsTheStart) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;

  // Killed while the backup snapshot is written: the agent starts, the job ends interrupted and
  // the unfinished snapshot keeps the profile closed until a person looks.
  const std::string killed = importKilledAt(importBody(id, "held"), "snapshot_archive_entry_written");
  HttpResponse job = call("GET", "/cookie-import-jobs/" + killed);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(memberText(replyData(job), "state"), "interrupted");
  EXPECT_EQ(memberText(replyData(job), "errorCode"), "agent_restarted");
  expectRefused("POST", "/profiles/" + id + "/start", "", 409, "conflict",
                "环境有未完成的加密快照临时目录，请保留数据根核对");
  stop();

  // A request fingerprint changed from outside: the start stops and the data root stays.
  ASSERT_EQ(runShell("sqlite3 '" + databasePath() +
                     "' \"UPDATE cookie_import_jobs SET request_fingerprint=x'00' WHERE id='" + killed + "'\"")
                .status,
            0);
  expectStartRefused();
}

}  // namespace
}  // namespace halvestra::testing
