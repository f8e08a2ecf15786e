// A recovery gate task killed with SIGKILL at each of its crash points, below the routes on the
// data root of the stopped agent, over two profiles the agent created: the next start settles the
// task from the recovery row (a committed resolution is recorded as resolved, an intent whose pair
// is still as bound as failed) and every later start succeeds. The targets of a resolved gate start
// and stop at once, with the cookie store and files the resolution left; those of a recovery that
// still awaits its gate are refused by the recovery's own guard and show "stopped".
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

class BatchRecoveryGateCrashE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  std::string root() const { return home.path() + "/Halvestra"; }
  std::string cookieRows(const std::string& id) {
    return shellOutput("sqlite3 'file:" + profileDir(id) + "/user-data/Default/Cookies?immutable=1' "
                       "'SELECT count(*) FROM cookies'");
  }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  std::string value(const std::string& sql) {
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
  // Runs the gate below the routes; answers its exit status and its output lines.
  std::pair<int, std::string> drive(const std::vector<std::string>& profiles, const std::string& faultPoint) {
    std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() + "' HALVESTRA_FAULT_POINT=" + faultPoint +
                          " '" + batchGateDriveProgram() + "' '" + jobHelperProgram() + "' '" + root() + "'";
    for (const std::string& p : profiles) command += " " + p;
    FILE* out = ::popen(command.c_str(), "r");
    std::string all;
    char buf[512];
    while (out && std::fgets(buf, sizeof buf, out)) all += buf;
    return {out ? ::pclose(out) : -1, all};
  }
};

struct GateCrash {
  const char* point;
  const char* gate;
  const char* publication;
  const char* recovery;
};
const GateCrash kGateCrashes[] = {
    // Its intent recorded, nothing committed: the pair is as bound, so the task failed and a
    // new gate may follow; both parents keep their targets.
    {"batch_gate_before_resolution_transaction", "failed", "cleanup_pending", "cleanup_pending"},
    // Committed, its finish lost: the recovery row carries this binding's resolution.
    {"batch_gate_after_resolution_commit", "resolved", "failed", "resolved"},
    {"batch_gate_before_finish", "resolved", "failed", "resolved"},
};

// Each crash point is a test of its own.
class BatchRecoveryGateCrashPointE2E : public BatchRecoveryGateCrashE2E, public ::testing::WithParamInterface<size_t> {};

TEST_P(BatchRecoveryGateCrashPointE2E, aGateKilledThereSettlesFromTheRecoveryRowAtTheNextStart) {
  const GateCrash& c = kGateCrashes[GetParam()];
  const std::vector<std::string> profiles = {createProfile(), createProfile()};
  stop();
  auto [status, out] = drive(profiles, c.point);
  ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << out;
  const std::string id = out.substr(0, out.find('\n'));
  ASSERT_EQ(id.size(), 32u) << out;
  const std::vector<std::string> trees = {treeDigest(profiles[0]), treeDigest(profiles[1])};
  EXPECT_EQ(value("SELECT state FROM cookie_batch_recovery_gate_jobs WHERE id='" + id + "'"), "running");
  start();
  EXPECT_EQ(value("SELECT state FROM cookie_batch_recovery_gate_jobs WHERE id='" + id + "'"), c.gate);
  EXPECT_EQ(value("SELECT state FROM cookie_batch_publication_jobs WHERE profile_id='" + profiles[0] + "'"),
            c.publication);
  EXPECT_EQ(value("SELECT state FROM cookie_batch_recovery_jobs WHERE profile_id='" + profiles[0] + "'"), c.recovery);
  for (size_t i = 0; i < profiles.size(); ++i) {
    const std::string& p = profiles[i];
    SCOPED_TRACE("target " + std::to_string(i + 1));
    // The restart settled the rows and touched no file of the targets.
    EXPECT_EQ(treeDigest(p), trees[i]);
    EXPECT_EQ(cookieRows(p), "2\n");
    const bool resolved = std::string(c.recovery) == "resolved";
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpResponse started = call("POST", "/profiles/" + p + "/start");
      if (resolved) {
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_EQ(call("POST", "/profiles/" + p + "/stop").status, 200);
      } else {
        EXPECT_EQ(started.body, errorBody("conflict", std::string(batchRecoveryConflictMessage)));
      }
      EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + p)), "status"), "stopped");
    }
  }
  // Every later start succeeds.
  stop();
  start();
}

INSTANTIATE_TEST_SUITE_P(Points, BatchRecoveryGateCrashPointE2E, ::testing::Range(size_t{0}, std::size(kGateCrashes)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kGateCrashes[info.param].point); });

}  // namespace
}  // namespace halvestra::testing
