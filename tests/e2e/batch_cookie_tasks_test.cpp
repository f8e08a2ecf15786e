// Stored batch backup and candidate task rows through the real agent: a row that does not open
// stops the start, and while the agent runs a damaged active row refuses data work and leaves
// its table's line at an orderly stop.

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

// A fresh request key of the identifier form.
std::string newID() {
  static int n = 0;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", ++n, static_cast<unsigned>(::getpid()));
  return buf;
}

class BatchCookieTasksE2E : public RestartableAgentTest {
 protected:
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // Rows sealed for the agent's user by the agent's own code, one running row unless told; the
  // first one's id.
  std::string sealedRow(const std::string& kind, const std::string& profileId, const std::string& state = "running",
                        int rows = 1) {
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() + "' '" + batchTaskSeedProgram() + "' " + kind + " '" +
                                databasePath() + "' '" + home.path() + "/Halvestra' " + profileId + " " + state +
                                " " + std::to_string(rows);
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    for (char rest[64]; std::fgets(rest, sizeof rest, out);) {
    }
    const int status = ::pclose(out);
    EXPECT_TRUE(read && status == 0) << command;
    std::string id(line);
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // A row's stored form: its state, stamp and receipt.
  std::string stored(const std::string& table, const std::string& id) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT state||' '||updated_at||' '||hex(receipt) FROM " + table + " WHERE id='" + id + "'";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // A row whose receipt is no sealed receipt at all.
  std::string damagedRow(const std::string& table, const std::string& scope, const std::string& profileId,
                         const std::string& state) {
    return "INSERT INTO " + table + "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES('" +
           std::string(32, 'd') + "','" + std::string(32, 'e') + "','" + profileId + "','" + state +
           "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',x'0102','" + scope + "')";
  }
};

TEST_F(BatchCookieTasksE2E, aRowThatDoesNotOpenStopsTheStartUntilItIsRemoved) {
  const std::string id = createProfile();
  stop();
  struct Case {
    std::string table, scope, state;
  } cases[] = {
      {"cookie_batch_candidate_jobs", "internal_cookie_batch_candidate_task", "running"},
      {"cookie_batch_backup_jobs", "internal_cookie_batch_backup_task", "succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    exec(damagedRow(c.table, c.scope, id, c.state));
    const int64_t audits = auditCount();
    expectStartRefused();
    EXPECT_EQ(count("SELECT count(*) FROM " + c.table + " WHERE state='" + c.state + "' AND receipt=x'0102'"), 1);
    EXPECT_EQ(auditCount(), audits);
    exec("DELETE FROM " + c.table);
    start();
    stop();
  }
}

// Rows are checked many at a time, but the start still owes every row the whole check: a damaged
// row stops it wherever it lies among hundreds of good ones, first or last in creation order, and
// the good ones are settled only once no damaged row is left.
TEST_F(BatchCookieTasksE2E, aDamagedRowAmongManyStopsTheStartWhereverItLies) {
  const std::string id = createProfile();
  stop();
  constexpr int closed = 600;
  const std::string running = sealedRow("backup", id);
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(sealedRow("backup", id, "failed", closed).empty());
  auto damaged = [&](char idChar, const std::string& createdAt) {
    exec("INSERT INTO cookie_batch_backup_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
         "VALUES('" + std::string(32, idChar) + "','" + std::string(32, idChar) + "','" + id + "','failed','" +
         createdAt + "','" + createdAt + "',x'0102','internal_cookie_batch_backup_task')");
  };
  damaged('a', "2025-12-31T00:00:00Z");
  damaged('f', "2026-01-02T00:00:00Z");
  const int64_t audits = auditCount();
  auto refusedStart = [&](const std::string& left) {
    SCOPED_TRACE(left);
    expectStartRefused();
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_backup_jobs WHERE id='" + running + "' AND state='running'"), 1);
    EXPECT_EQ(auditCount(), audits);
  };
  refusedStart("both damaged rows");
  exec("DELETE FROM cookie_batch_backup_jobs WHERE id='" + std::string(32, 'a') + "'");
  refusedStart("the last row damaged");
  exec("DELETE FROM cookie_batch_backup_jobs WHERE id='" + std::string(32, 'f') + "'");
  start();
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_backup_jobs WHERE state='failed'"), closed + 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_batch_backup_task_recovered' AND entity_id='" +
                  running + "'"),
            1);
  EXPECT_EQ(auditCount(), audits + 1);
  exec("DELETE FROM cookie_batch_backup_jobs");
}

TEST_F(BatchCookieTasksE2E, aDamagedActiveRowRefusesDataWorkAndIsLeftAtShutdown) {
  const std::string id = createProfile();
  const std::string other = createProfile();
  struct Case {
    std::string table, scope, code, message, stage, stageMessage;
  } cases[] = {
      {"cookie_batch_candidate_jobs", "internal_cookie_batch_candidate_task", "cookie_batch_candidate_task_invalid",
       "批量受管候选受保护事实无效；请保留原数据与备份", "batch_cookie_candidate_recovery_pending",
       "受管候选实际事实待恢复；原数据与备份保持"},
      {"cookie_batch_backup_jobs", "internal_cookie_batch_backup_task", "cookie_batch_backup_task_invalid",
       "批量备份受保护事实无效；请保留原数据与备份", "batch_cookie_backup_shutdown_pending",
       "批量备份待启动认证清理；不会重放来源"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    exec(damagedRow(c.table, c.scope, id, "running"));
    // Data work on any profile, held by this table's row or not, ends with the row's error.
    for (const std::string& profile : {id, other}) {
      const std::string key = newID();
      HttpResponse r = call("POST", "/snapshot-jobs",
                            R"({"kind":"snapshot","profileId":")" + profile + R"(","targetSnapshotId":"","requestKey":")" +
                                key + "\"}");
      ASSERT_EQ(r.status, 202) << r.body;
      const std::string ended = waitEnded("/snapshot-jobs/" + memberText(replyData(r), "id"));
      EXPECT_EQ(textMember(ended, "state"), "failed") << ended;
      EXPECT_EQ(textMember(ended, "errorCode"), c.code) << ended;
      EXPECT_EQ(textMember(ended, "errorMessage"), c.message) << ended;
    }
    agent->sendSignal(SIGINT);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
    EXPECT_NE(agent->stdoutText().find(R"({"event":"startup_status","message":")" + c.stageMessage +
                                       R"(","stage":")" + c.stage + "\"}"),
              std::string::npos)
        << agent->stdoutText();
    EXPECT_EQ(count("SELECT count(*) FROM " + c.table + " WHERE state='running' AND receipt=x'0102'"), 1);
    exec("DELETE FROM " + c.table);
    start();
  }
}

TEST_F(BatchCookieTasksE2E, aRecoveryKilledBeforeItsCommitIsRecoveredOnceByTheNextStart) {
  const std::string id = createProfile();
  stop();
  struct Case {
    std::string kind, table, point, action;
  } cases[] = {
      {"backup", "cookie_batch_backup_jobs", "batch_task_change_before_update", "cookies_batch_backup_task_recovered"},
      {"candidate", "cookie_batch_candidate_jobs", "batch_task_change_before_commit",
       "cookies_batch_candidate_task_recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string row = sealedRow(c.kind, id);
    ASSERT_FALSE(row.empty());
    const std::string before = stored(c.table, row);
    ASSERT_EQ(before.rfind("running ", 0), 0u) << before;
    const int64_t audits = auditCount();

    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = {{"HALVESTRA_FAULT_POINT", c.point}};
    agent = AgentProcess::start(o);
    EXPECT_FALSE(agent->waitReady());
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{-1, SIGKILL}));
    EXPECT_EQ(stored(c.table, row), before);
    EXPECT_EQ(auditCount(), audits);

    // The next start closes the row once; neither its shutdown nor a later start changes it.
    start();
    EXPECT_EQ(count("SELECT count(*) FROM " + c.table + " WHERE id='" + row + "' AND state='failed'"), 1);
    stop();
    const std::string closed = stored(c.table, row);
    start();
    stop();
    EXPECT_EQ(stored(c.table, row), closed);
    EXPECT_EQ(auditCount(), audits + 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='" + c.action + "' AND entity_id='" + row + "'"), 1);
    exec("DELETE FROM " + c.table);
  }
  start();
}

}  // namespace
}  // namespace halvestra::testing
