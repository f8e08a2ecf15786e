// Stored recovery gate task rows through the real agent: a row that does not open, active or
// final, stops the start until it is removed, and an orderly stop that cannot settle the table
// says so and still ends normally.

#include <sqlite3.h>

#include <csignal>
#include <string>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

class BatchRecoveryGateTasksE2E : public RestartableAgentTest {
 protected:
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  static std::string damagedRow(const std::string& profileId, const std::string& state) {
    return "INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
           "scope) VALUES('" + std::string(32, 'd') + "','" + std::string(32, 'e') + "','" + profileId + "','" + state +
           "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',x'0102','internal_cookie_batch_recovery_gate_task')";
  }
};

TEST_F(BatchRecoveryGateTasksE2E, aRowThatDoesNotOpenIsReportedAtShutdownAndStopsEveryStartUntilRemoved) {
  const std::string id = createProfile();
  for (const std::string state : {"running", "resolved"}) {
    SCOPED_TRACE(state);
    exec(damagedRow(id, state));
    agent->sendSignal(SIGINT);
    auto stopped = agent->waitExit();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, (ExitStatus{0, 0}));
    EXPECT_NE(agent->stdoutText().find(
                  R"({"event":"startup_status","message":"处置任务事实待认证；不重放处置或解除未知门禁","stage":"batch_recovery_gate_task_pending"})"),
              std::string::npos)
        << agent->stdoutText();

    const int64_t audits = auditCount();
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    agent = AgentProcess::start(o);
    EXPECT_FALSE(agent->waitReady());
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(agent->stdoutText().find(
                  R"({"event":"startup_error","code":"operation_recovery_failed","message":"无法核对上次任务和运行记录，请保留数据后重试"})"),
              std::string::npos)
        << agent->stdoutText();
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_gate_jobs WHERE state='" + state +
                    "' AND receipt=x'0102'"),
              1);
    EXPECT_EQ(auditCount(), audits);
    exec("DELETE FROM cookie_batch_recovery_gate_jobs");
    start();
  }
}

}  // namespace
}  // namespace halvestra::testing
