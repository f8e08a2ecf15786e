// Start-up recovery of the runs and operations a killed agent leaves open, and the journal and
// run history as the client reads them.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

// posix_spawnp takes the child's environment as an argument; passing this one gives the child the
// test's own.
extern char** environ;

namespace halvestra::testing {
namespace {

// A process of the test's own that the agent finds under a recorded pid.
class Sleeper {
 public:
  Sleeper() {
    // Ten minutes outlasts a test, yet lets the process end by itself if the test program dies
    // before it can kill it.
    const char* argv[] = {"sleep", "600", nullptr};
    // The call returns an error number instead of setting errno, and leaves the pid unspecified on
    // failure, so -1 is stored to mean that there is no process.
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  // Runs also when a failed assertion leaves the test early, so no process outlives its test.
  ~Sleeper() { end(); }
  // Two copies would signal and reap the same pid, the second perhaps after it had passed to
  // another process.
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }
  // Still running: not ended, so not even a zombie waiting to be reaped.
  bool alive() {
    if (pid_ <= 0) return false;
    // With WNOHANG the result is 0 while the child runs. Once it has ended the call reaps it and
    // returns its pid, and an error gives -1; both count as ended.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: the pid is no longer ours to signal
    return false;
  }
  void end() {
    // The guard matters because kill with -1 signals every process the caller may signal. The wait
    // after the kill is needed too: an unreaped child still holds its pid, and the agent could
    // still find it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, as when the destructor follows an explicit end.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// UTC with whole seconds only: the fraction of the time point is lost, which callers that compare
// with a process's start must allow for.
std::string stampAt(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Pads to 32 lower-case hex digits, so hexId(11) ends in 0b; the buffer's 33rd byte holds the
// terminator.
std::string hexId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// The tests share one cycle: create profiles through the running agent, kill it, write rows
// straight into its database, start it again and read what recovery made of them. The rows go in
// while no agent runs, so the next start is the first to see them.
class RuntimeRecoveryTest : public RestartableAgentTest {
 protected:
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }

  // Ends the agent the way a crash would: no shutdown pass of any kind.
  void kill() {
    // SIGKILL cannot be caught, and waiting for the exit makes sure the process is gone before a
    // test touches the database.
    agent->sendSignal(SIGKILL);
    ASSERT_TRUE(agent->waitExit());
  }

  // Writes to the database of a stopped agent, as the agent that was killed would have.
  std::string text(const std::string& sql) {
    // Reads through a read-only connection and returns the first column of the first row. A failed
    // open or prepare, no row at all and a NULL value all give an empty string.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0) != nullptr) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  void openRun(const std::string& profileId, int64_t pid, const std::string& startedAt) {
    // The run id is the first half of the profile id followed by sixteen zeros, so a profile can
    // be given only one run this way. Both tables get the same id and neither gets a stop time,
    // which is what leaves the run open.
    const std::string runId = profileId.substr(0, 16) + "0000000000000000";
    exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES('" + profileId + "'," + std::to_string(pid) +
         ",'" + runId + "','" + startedAt + "');" +
         "INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES('" + runId + "','" + profileId + "'," +
         std::to_string(pid) + ",'" + startedAt + "')");
  }

  void operation(const std::string& id, const std::string& profileId, const std::string& kind,
                 const std::string& state, const std::string& createdAt = "2024-05-01T10:00:00Z") {
    // The request key is the id with its halves swapped, so different ids give different keys. The
    // state doubles as the stage, and one stamp serves as creation and update time, so a later
    // update time shows that recovery touched the row.
    exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) VALUES('" + id +
         "','" + id.substr(16) + id.substr(0, 16) + "','" + kind + "','" + profileId + "','" + state + "','" + state +
         "','" + createdAt + "','" + createdAt + "')");
  }

  std::string status(const std::string& profileId) {
    return textMember(call("GET", "/profiles/" + profileId).body, "status");
  }
};

TEST_F(RuntimeRecoveryTest, ARestartClosesRunsOfEndedProcessesAndHoldsTheLiveOnesOnce) {
  Sleeper older, newer;
  // Without both processes the held and reused runs would be no different from the dead one.
  ASSERT_TRUE(older.alive() && newer.alive());
  const std::string dead = createProfile(), held = createProfile(), reused = createProfile();
  kill();
  // The held run began after its process started; the reused pid's process began an hour after
  // its run, so it is some other program.
  const auto t = std::chrono::system_clock::now();
  // Linux pids stay below 4194304, so no process can have this one.
  openRun(dead, 999999999, stampAt(t));
  // The added second makes up for the lost fraction: a process started at 12:00:00.4 with a run
  // stamped 12:00:00 would seem younger than its run, while 12:00:01 is plainly later.
  openRun(held, older.pid(), stampAt(t + std::chrono::seconds(1)));
  openRun(reused, newer.pid(), stampAt(t - std::chrono::hours(1)));
  // Counted after the rows are in and before the start, so that the growth is what recovery wrote.
  const int64_t audits = auditCount();

  start();
  for (const std::string& id : {dead, reused}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), "stopped");
    // The join finds a row only if both tables were closed with the same reason and the same stop
    // time.
    EXPECT_EQ(count("SELECT count(*) FROM runs r JOIN run_history h ON h.run_id=r.run_id WHERE r.profile_id='" + id +
                    "' AND r.exit_reason='agent_restart' AND h.exit_reason='agent_restart' "
                    "AND r.stopped_at=h.stopped_at"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='recover' AND entity_type='profile' AND entity_id='" +
                    id + "' AND detail='旧运行进程已退出，恢复检查已记录'"),
              1);
  }
  HttpResponse shown = call("GET", "/profiles/" + held);
  EXPECT_EQ(textMember(shown.body, "status"), "recovery_pending");
  // The client is shown pid 0 in place of the recorded one for as long as the run's process is
  // unresolved.
  EXPECT_NE(shown.body.find("\"pid\":0"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("\"pid\":" + std::to_string(older.pid())), std::string::npos) << shown.body;
  expectRefused("DELETE", "/profiles/" + held, "", 409, "conflict", "环境进程恢复检查尚未完成");
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id='" + held + "' AND stopped_at IS NULL"), 1);
  // One row each for the dead and the reused run; neither the held run nor the refused deletion
  // adds any.
  EXPECT_EQ(auditCount(), audits + 2);
  // Recovery leaves a process it cannot claim running.
  EXPECT_TRUE(older.alive());

  // Nothing new to decide: a second restart changes and audits nothing.
  stop();
  start();
  EXPECT_EQ(status(held), "recovery_pending");
  EXPECT_EQ(auditCount(), audits + 2);

  // Once the old process has ended, the next start closes its run.
  stop();
  older.end();
  start();
  EXPECT_EQ(status(held), "stopped");
  EXPECT_EQ(text("SELECT exit_reason FROM run_history WHERE profile_id='" + held + "'"), "agent_restart");
  // The third row is the held run's, written only at the start that closed it.
  EXPECT_EQ(auditCount(), audits + 3);
}

TEST_F(RuntimeRecoveryTest, TheJournalEndsEveryOpenOperationAtTheNextStart) {
  Sleeper browser;
  const std::string held = createProfile(), free = createProfile();
  kill();
  // Only this profile gets an open run with a live process; the other has no run at all.
  openRun(held, browser.pid(), stampAt(std::chrono::system_clock::now() + std::chrono::seconds(1)));
  struct Case {
    std::string id, profileId, kind, state, endState, code, message;
  };
  const std::string attention = "旧运行进程仍存在，无法确认归属；请先核对并关闭它";
  const std::string interrupted = "Agent 在任务完成前退出，请核对环境状态后重试";
  // What an operation becomes depends on its kind, its state and its profile's run. A running
  // start or stop on the held profile needs attention, while a queued start or a running clone
  // there is merely interrupted, as is a running start on the profile without a run. An operation
  // that already succeeded stays as it was.
  const std::vector<Case> cases = {
      {hexId(1), held, "start", "running", "needs_attention", "process_ownership_unknown", attention},
      {hexId(2), held, "stop", "running", "needs_attention", "process_ownership_unknown", attention},
      {hexId(3), held, "start", "queued", "interrupted", "agent_restarted", interrupted},
      {hexId(4), held, "clone", "running", "interrupted", "agent_restarted", interrupted},
      {hexId(5), free, "start", "running", "interrupted", "agent_restarted", interrupted},
      {hexId(6), free, "stop", "succeeded", "succeeded", "", ""},
  };
  for (const Case& c : cases) operation(c.id, c.profileId, c.kind, c.state);

  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.state);
    HttpResponse r = call("GET", "/operations/" + c.id);
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value op = replyData(r);
    EXPECT_EQ(memberText(op, "state"), c.endState);
    EXPECT_EQ(memberText(op, "stage"), c.endState);
    EXPECT_EQ(memberText(op, "errorCode"), c.code);
    EXPECT_EQ(memberText(op, "errorMessage"), c.message);
    // An empty code marks the row that recovery must not touch: it still has the stamp it was
    // inserted with and no finish time. The others are finished and updated at one and the same
    // moment.
    if (c.code.empty()) {
      EXPECT_TRUE(op.find("finishedAt")->isNull());
      EXPECT_EQ(memberText(op, "updatedAt"), "2024-05-01T10:00:00Z");
    } else {
      EXPECT_EQ(memberText(op, "finishedAt"), memberText(op, "updatedAt"));
    }
  }
}

TEST_F(RuntimeRecoveryTest, ListsAndReadsOfTheJournalAndTheRuns) {
  EXPECT_EQ(call("GET", "/operations").body, "{\"data\":[]}\n");
  EXPECT_EQ(call("GET", "/runs").body, "{\"data\":[]}\n");
  const std::string p = createProfile(), q = createProfile();
  kill();
  // Within one second the whole second is older than its half: listed after it.
  operation(hexId(1), p, "start", "succeeded", "2024-05-01T10:00:00Z");
  // As plain text this stamp would sort before the whole second, since a point comes before Z; the
  // list has to order by time for this row to come first.
  operation(hexId(2), p, "stop", "failed", "2024-05-01T10:00:00.5Z");
  operation(hexId(3), q, "clone", "succeeded", "2024-05-01T10:00:00Z");
  // One run is finished and names its operation; the other has no operation and no stop time, and
  // starts a quarter of a second later.
  exec("INSERT INTO run_history(run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason) VALUES"
       "('" + hexId(11) + "','" + p + "','" + hexId(1) + "',41,'2024-05-01T10:00:00Z','2024-05-01T11:00:00Z',"
       "'process_exit'),('" + hexId(12) + "','" + q + "',NULL,42,'2024-05-01T10:00:00.25Z',NULL,'')");
  start();

  json::Value all = replyData(call("GET", "/operations"));
  ASSERT_EQ(all.items().size(), 3u);
  EXPECT_EQ(memberText(all.items()[0], "id"), hexId(2));
  // Operations 3 and 1 have equal stamps, so the higher id comes first.
  EXPECT_EQ(memberText(all.items()[1], "id"), hexId(3));
  EXPECT_EQ(memberText(all.items()[2], "id"), hexId(1));
  HttpResponse one = call("GET", "/operations/" + hexId(1));
  // Comparing the whole body fixes the order of the members and which absent values are null and
  // which are empty strings.
  EXPECT_EQ(one.body, "{\"data\":{\"id\":\"" + hexId(1) + "\",\"requestKey\":\"" + hexId(1).substr(16) +
                          hexId(1).substr(0, 16) + "\",\"kind\":\"start\",\"profileId\":\"" + p +
                          "\",\"state\":\"succeeded\",\"stage\":\"succeeded\",\"createdAt\":\"2024-05-01T10:00:00Z\","
                          "\"updatedAt\":\"2024-05-01T10:00:00Z\",\"finishedAt\":null,\"resultProfileId\":null,"
                          "\"errorCode\":\"\",\"errorMessage\":\"\"}}\n");
  json::Value ofQ = replyData(call("GET", "/operations?profileId=" + q));
  ASSERT_EQ(ofQ.items().size(), 1u);
  EXPECT_EQ(memberText(ofQ.items()[0], "id"), hexId(3));

  json::Value runs = replyData(call("GET", "/runs"));
  ASSERT_EQ(runs.items().size(), 2u);
  // The later start, by 0.25 seconds, puts this run first.
  EXPECT_EQ(memberText(runs.items()[0], "runId"), hexId(12));
  EXPECT_EQ(call("GET", "/runs?profileId=" + p).body,
            "{\"data\":[{\"runId\":\"" + hexId(11) + "\",\"profileId\":\"" + p + "\",\"operationId\":\"" + hexId(1) +
                "\",\"pid\":41,\"startedAt\":\"2024-05-01T10:00:00Z\",\"stoppedAt\":\"2024-05-01T11:00:00Z\","
                "\"exitReason\":\"process_exit\"}]}\n");

  // The second path carries a real profile id with one digit too many.
  for (const std::string& path : {std::string("/operations?profileId=ABC"), "/runs?profileId=" + p + "0"}) {
    expectRefused("GET", path, "", 400, "invalid_input", "环境 ID 无效");
  }
  expectRefused("GET", "/operations/not-an-id", "", 400, "invalid_input", "任务 ID 无效");
  // A well-formed id that names no row is a 404, unlike the malformed one above, which is a 400.
  expectRefused("GET", "/operations/" + hexId(99), "", 404, "not_found", "记录不存在");
}

// Limits from 1 to 200 are kept. Anything else gives the default and is not clamped: 201 yields
// 100 rows, not 200.
TEST_F(RuntimeRecoveryTest, ListLimitsFallBackToOneHundred) {
  const std::string p = createProfile();
  kill();
  std::string rows;
  // 201 rows are one more than the largest limit, so each expected count comes from the limit and
  // not from running out of rows. The id ranges start far enough apart not to meet: 1000 to 1200,
  // 5000 to 5200 and 9000 to 9200.
  for (int i = 0; i < 201; ++i) {
    rows += "INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) VALUES('" +
            hexId(1000 + i) + "','" + hexId(5000 + i) + "','start','" + p +
            "','succeeded','succeeded','2024-05-01T10:00:00Z','2024-05-01T10:00:00Z');";
    rows += "INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES('" + hexId(9000 + i) + "','" + p +
            "',1,'2024-05-01T10:00:00Z');";
  }
  exec(rows);
  start();
  // Both lists are asked with the same queries, as they follow the same limit rule.
  for (const auto& [query, expected] : std::vector<std::pair<std::string, size_t>>{
           {"", 100}, {"?limit=0", 100}, {"?limit=-5", 100}, {"?limit=201", 100}, {"?limit=abc", 100},
           {"?limit=1", 1}, {"?limit=200", 200}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(replyData(call("GET", "/operations" + query)).items().size(), expected);
    EXPECT_EQ(replyData(call("GET", "/runs" + query)).items().size(), expected);
  }
}

}  // namespace
}  // namespace halvestra::testing
