// Stored recovery gate task rows through the real agent: a row that does not open, active or
// final, stops the start until it is removed, and an orderly stop that cannot settle the table
// says so and still ends normally.

#include <sqlite3.h>

#include <csignal>
#include <regex>
#include <string>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

// Both tests talk to a live agent process: one through SQL put into its database and signals, the
// other through HTTP. The damage test needs the agent running at the top of each pass, because the
// row has to meet an orderly stop first and a start afterwards. It therefore ends each pass with
// an emptied table and a fresh start. The route test stores no gate task, so its closing request
// sees an empty directory.
class BatchRecoveryGateTasksE2E : public RestartableAgentTest {
 protected:
  // A status other than 201 is recorded without ending the test, since a fatal assertion can't be
  // used in a function that returns a value.
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // The two receipt bytes 01 02 are the damage, and they also serve to find the row again later.
  // Both arguments are pasted into the SQL unescaped, so they must not contain a quote.
  static std::string damagedRow(const std::string& profileId, const std::string& state) {
    return "INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
           "scope) VALUES('" + std::string(32, 'd') + "','" + std::string(32, 'e') + "','" + profileId + "','" + state +
           "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',x'0102','internal_cookie_batch_recovery_gate_task')";
  }
};

TEST_F(BatchRecoveryGateTasksE2E, aRowThatDoesNotOpenIsReportedAtShutdownAndStopsEveryStartUntilRemoved) {
  const std::string id = createProfile();
  // One active and one final state, with the same outcome expected of both.
  for (const std::string state : {"running", "resolved"}) {
    SCOPED_TRACE(state);
    // Inserted while the agent runs, so the shutdown is the first to settle a table holding this
    // row.
    exec(damagedRow(id, state));
    agent->sendSignal(SIGINT);
    auto stopped = agent->waitExit();
    // Fatal, because the next line dereferences the result, which is empty if the agent did not
    // exit in time.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, (ExitStatus{0, 0}));
    EXPECT_NE(agent->stdoutText().find(
                  R"({"event":"startup_status","message":"处置任务事实待认证；不重放处置或解除未知门禁","stage":"batch_recovery_gate_task_pending"})"),
              std::string::npos)
        << agent->stdoutText();

    // Taken after the shutdown, so audit rows written by the stop are not charged to the refused
    // start.
    const int64_t audits = auditCount();
    expectStartRefused();
    // The refused start must neither settle nor rewrite the row: state and receipt are both as
    // inserted.
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_gate_jobs WHERE state='" + state +
                    "' AND receipt=x'0102'"),
              1);
    EXPECT_EQ(auditCount(), audits);
    // The next pass inserts the same id again, and the start below must succeed with the row gone.
    exec("DELETE FROM cookie_batch_recovery_gate_jobs");
    start();
  }
}

TEST_F(BatchRecoveryGateTasksE2E, theHistoryAndDirectoryRoutesRefuseEveryOtherShapeOfRequest) {
  const std::string id(32, 'a');
  const std::string history = "/local/v1/cookie-batch-recovery-gate-history/";
  const std::string directory = "/local/v1/cookie-batch-recovery-gate-directory";
  // Order and spelling count: the same three parameters with pageSize first are refused below.
  const std::string firstPage = "?afterCreatedAt=&afterTaskId=&pageSize=20";
  const std::string historyA = "门禁处置历史完整认证失败；原数据、备份与持久门禁保持";
  const std::string directoryA = "历史目录完整认证失败；原数据、备份与持久门禁保持";
  // The cases sit just outside the accepted form: 31 characters instead of 32, a capital letter,
  // %61 in place of the letter a, pageSize 21 where 20 passes, 07 with a leading zero, a time with
  // unescaped colons, and a time without its task id.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"HEAD", history + id, "", 405, "method_not_allowed", "历史只读接口仅接受GET"},
      {"GET", history + id + "?", "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"GET", history + id + "?x=1", "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"GET", history + std::string(31, 'a') + "A", "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"GET", history + std::string(31, 'a'), "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"GET", history + "%61" + std::string(31, 'a'), "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"GET", history + id, "x", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      // An unknown task is no different from a damaged one.
      {"GET", history + id, "", 422, "cookie_batch_recovery_gate_history_invalid", historyA},
      {"HEAD", directory + firstPage, "", 405, "method_not_allowed", "历史目录仅接受GET"},
      {"GET", directory, "", 422, "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + "?pageSize=20&afterCreatedAt=&afterTaskId=", "", 422,
       "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + firstPage + "&x=1", "", 422, "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + "?afterCreatedAt=&afterTaskId=&pageSize=07", "", 422,
       "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + "?afterCreatedAt=&afterTaskId=&pageSize=21", "", 422,
       "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + "?afterCreatedAt=2026-01-01T00:00:00Z&afterTaskId=" + id + "&pageSize=1", "", 422,
       "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + "?afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=&pageSize=1", "", 422,
       "cookie_batch_recovery_gate_directory_invalid", directoryA},
      {"GET", directory + firstPage, "x", 422, "cookie_batch_recovery_gate_directory_invalid", directoryA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpHeaders headers;
    // Just the cases that send a body declare a type; the rest go out with no extra header.
    if (!c.body.empty()) headers.push_back({"Content-Type", "application/json"});
    HttpResponse r = http->request(c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    if (c.method == "HEAD") continue;
    EXPECT_EQ(r.body, R"({"error":{"code":")" + c.code + R"(","message":")" + c.message + "\"}}\n");
  }
  // The route table's own answer for another method.
  EXPECT_EQ(http->request("POST", history + id).status, 405);

  // The unaltered first page succeeds, which ties the directory refusals above to what each case
  // changed.
  HttpResponse page = http->request("GET", directory + firstPage);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Pragma"), "no-cache");
  // The match covers the whole body, final newline included, so an added or reordered member
  // fails. The read time alone may vary, as a positive number without leading zeros.
  EXPECT_TRUE(std::regex_match(
      page.body,
      std::regex(R"(\{"data":\{"format":"halvestra\.cookie-batch-recovery-gate-directory","version":1,"recordReadUnix":[1-9][0-9]*,)"
                 R"("hasMore":false,"nextCreatedAt":"","nextTaskId":"","writeAuthority":false,"executionAuthority":false,)"
                 R"("factBasis":"protected-record-only","items":\[\]\}\}\n)")))
      << page.body;
}

}  // namespace
}  // namespace halvestra::testing
