// Stored batch publication task rows through the real agent: a row that does not open stops the
// start, a damaged active row refuses data work and leaves its line at an orderly stop, an
// unfinished task is settled once from disk even when the settlement is killed, and the settled
// task reads back through the history and directory routes.

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

constexpr std::string_view table = "cookie_batch_publication_jobs";
constexpr std::string_view scope = "internal_cookie_batch_publication_task";

// Gives 32 hex digits: the call counter in 8, then the process id padded to 24. The first call in
// process 4660 (0x1234) yields "00000001", twenty zeros and "1234". The counter keeps keys apart
// within a process, the process id between processes running side by side; the buffer's 33rd byte
// holds the terminator.
std::string newKey() {
  static int n = 0;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", ++n, static_cast<unsigned>(::getpid()));
  return buf;
}

class BatchPublicationTasksE2E : public RestartableAgentTest {
 protected:
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // One running publication row sealed for the agent's user by the agent's own code; its id.
  std::string sealedRow(const std::string& profileId) {
    // HOME is set to the test's home and XDG_CONFIG_HOME cleared, so the program does not pick up
    // the home or configuration directory of whoever runs the tests.
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() + "' '" + batchTaskSeedProgram() +
                                "' publication '" + databasePath() + "' '" + home.path() + "/Halvestra' " + profileId;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "";
    char line[64] = {};
    // The line has to be read before pclose, which closes the pipe, waits for the program and
    // returns its exit status.
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    const int status = ::pclose(out);
    EXPECT_TRUE(read && status == 0) << command;
    std::string id(line);
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // The row's state, update time and receipt as one string, so a single comparison notices a
  // change to any of them. It is empty when the database does not open or the row does not exist,
  // which is why callers check the content before relying on equality.
  std::string stored(const std::string& id) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT state||' '||updated_at||' '||hex(receipt) FROM " + std::string(table) +
                              " WHERE id='" + id + "'";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The statement goes first, because sqlite3_close refuses a connection that still has one.
      // Both calls accept a null pointer, so the failure paths end here too.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // An insert whose two-byte receipt x'0102' later marks the untouched row in the tests' counts.
  // The id and request key are the same on each call, so the tests empty the table before they
  // insert again.
  std::string damagedRow(const std::string& profileId, const std::string& state) {
    return "INSERT INTO " + std::string(table) +
           "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES('" + std::string(32, 'd') +
           "','" + std::string(32, 'e') + "','" + profileId + "','" + state +
           "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',x'0102','" + std::string(scope) + "')";
  }
};

TEST_F(BatchPublicationTasksE2E, aRowThatDoesNotOpenStopsTheStartUntilItIsRemoved) {
  const std::string id = createProfile();
  stop();
  for (const std::string state : {"running", "succeeded"}) {
    SCOPED_TRACE(state);
    exec(damagedRow(id, state));
    // Counted after the insert, so that the comparison below covers the refused start alone.
    const int64_t audits = auditCount();
    expectStartRefused();
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs WHERE receipt=x'0102'"), 1);
    EXPECT_EQ(auditCount(), audits);
    exec("DELETE FROM cookie_batch_publication_jobs");
    // Shows that deleting the row is enough for a start, and the stop leaves the database free for
    // the next state's insert.
    start();
    stop();
  }
}

TEST_F(BatchPublicationTasksE2E, aDamagedActiveRowRefusesDataWorkAndIsLeftAtShutdown) {
  const std::string id = createProfile();
  // Inserted while the agent runs, since a start would already be refused with this row in place.
  exec(damagedRow(id, "running"));
  HttpResponse r = call("POST", "/snapshot-jobs",
                        R"({"kind":"snapshot","profileId":")" + id + R"(","targetSnapshotId":"","requestKey":")" +
                            newKey() + "\"}");
  // The request itself is accepted; the refusal only shows in how the job ends.
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string ended = waitEnded("/snapshot-jobs/" + memberText(replyData(r), "id"));
  EXPECT_EQ(textMember(ended, "state"), "failed") << ended;
  EXPECT_EQ(textMember(ended, "errorCode"), "cookie_batch_publication_task_invalid") << ended;
  agent->sendSignal(SIGINT);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  EXPECT_NE(agent->stdoutText().find(
                R"({"event":"startup_status","message":"实际发布事实待认证恢复；不会重放发布或补偿","stage":"batch_cookie_publication_recovery_pending"})"),
            std::string::npos)
      << agent->stdoutText();
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs WHERE state='running' AND receipt=x'0102'"), 1);
  // The row has to go before the start below, which it would otherwise stop.
  exec("DELETE FROM cookie_batch_publication_jobs");
  start();
}

TEST_F(BatchPublicationTasksE2E, anUnfinishedTaskIsSettledOnceAndReadsBack) {
  const std::string id = createProfile();
  stop();
  // One kill before the row's update and one before the commit; each pass seals a row of its own.
  for (const std::string point : {"batch_publication_change_before_update", "batch_publication_change_before_commit"}) {
    SCOPED_TRACE(point);
    const std::string row = sealedRow(id);
    ASSERT_FALSE(row.empty());
    const std::string before = stored(row);
    ASSERT_EQ(before.rfind("running ", 0), 0u) << before;
    const int64_t audits = auditCount();
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = {{"HALVESTRA_FAULT_POINT", point}};
    // Started directly because this agent is expected to die before it is ready.
    agent = AgentProcess::start(o);
    EXPECT_FALSE(agent->waitReady());
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{-1, SIGKILL}));
    // Neither the row nor the audit may show a trace of the killed settlement, so the next start
    // finds the task exactly as sealed.
    EXPECT_EQ(stored(row), before);
    EXPECT_EQ(auditCount(), audits);

    start();
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs WHERE id='" + row + "' AND state='failed'"), 1);
    HttpResponse history = call("GET", "/cookie-batch-publication-history/" + row);
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(textMember(history.body, "errorCode"), "cookie_batch_publication_failed");
    EXPECT_EQ(history.body.find("taskDataBlocked\":true"), std::string::npos) << history.body;
    HttpResponse page = call("GET", "/cookie-batch-publication-directory?afterCreatedAt=&afterTaskId=&pageSize=20");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(row), std::string::npos);
    // Its targets are free again: a data task on the profile runs.
    HttpResponse snap = call("POST", "/snapshot-jobs",
                             R"({"kind":"snapshot","profileId":")" + id + R"(","targetSnapshotId":"","requestKey":")" +
                                 newKey() + "\"}");
    ASSERT_EQ(snap.status, 202) << snap.body;
    const std::string ended = waitEnded("/snapshot-jobs/" + memberText(replyData(snap), "id"));
    // Only a conflict would mean the profile is still held; how the job ends otherwise is not
    // checked here.
    EXPECT_NE(textMember(ended, "errorCode"), "conflict") << ended;
    stop();
    // Taken after the stop; a second settlement by the extra start would show as a different
    // update time or receipt, or as a second recovery row in the audit.
    const std::string settled = stored(row);
    start();
    stop();
    EXPECT_EQ(stored(row), settled);
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_batch_publication_task_recovered' AND entity_id='" +
                    row + "'"),
              1);
    exec("DELETE FROM cookie_batch_publication_jobs");
  }
}

}  // namespace
}  // namespace halvestra::testing
