/*
 * Drives the agent's batch routes for creating profiles over HTTP and checks the results in its
 * database. Small helpers build the request text and pick numbers out of the replies, and each
 * test starts from a submitted list of rows with a request key. The first tests cover refusals,
 * the preview, repeated keys and the end states. The last two stop the agent while a large batch
 * is running, once by SIGKILL and once by SIGINT, and compare rows, profiles and batch state
 * afterwards. Those two need a batch long enough to be caught between its first and its last row.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

// Pads the number to 32 hex digits; the extra byte is for the terminator. hexKey(99) ends in 63,
// so the tests can name keys and unknown IDs by small numbers.
std::string hexKey(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Finds the first "name":number in the text. A string member such as a state of "succeeded" does
// not match, because the name must be followed by a colon and digits. The first match is enough
// for a list reply while a test has one batch. A missing member gives -1.
int64_t intMember(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

// Rows named p<line>; `profile` is appended to every row's profile object.
std::string rowsJson(int n, const std::string& profile = "") {
  // Source lines run from 1 to n without gaps or repeats, as the routes require. The extra profile
  // text must begin with its own comma, since it follows the name directly.
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += R"({"sourceLine":)" + std::to_string(i) + R"(,"profile":{"name":"p)" + std::to_string(i) + "\"" + profile +
           "}}";
  }
  return out + "]";
}

std::string createBody(int key, const std::string& rows) {
  return R"({"requestKey":")" + hexKey(key) + R"(","rows":)" + rows + "}";
}

class CreationBatchRoutesTest : public RestartableAgentTest {
 protected:
  std::string waitEnded(const std::string& id) { return waitBatchEnded("/profile-batches", id); }
};

TEST_F(CreationBatchRoutesTest, RowRulesAreAnsweredWithTheirMessages) {
  // 1001 rows is one past the limit. The last case has a bad key and no rows, and the answer names
  // the key, so the key is checked before the rows.
  struct Case {
    std::string what;
    std::string path;
    std::string body;
    std::string message;
  } cases[] = {
      {"no rows", "/profile-batches/preview", R"({"rows":[]})", "每批须有 1–1000 行环境"},
      {"1001 rows", "/profile-batches", createBody(1, rowsJson(1001)), "每批须有 1–1000 行环境"},
      {"line 0", "/profile-batches/preview", R"({"rows":[{"sourceLine":0,"profile":{"name":"a"}}]})",
       "源行号无效或重复"},
      {"repeated line", "/profile-batches",
       createBody(1, R"([{"sourceLine":4,"profile":{"name":"a"}},{"sourceLine":4,"profile":{"name":"b"}}])"),
       "源行号无效或重复"},
      {"bad key", "/profile-batches", R"({"requestKey":"X","rows":[]})", "请求键无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_input", c.message));
  }

  // The two accounts differ only in letter case and still count as the same, so each row warns of
  // one other. A warning leaves the row valid. The lines come back as 8 and 3, in the order sent
  // and not sorted.
  HttpResponse preview = call("POST", "/profile-batches/preview",
                              R"({"rows":[{"sourceLine":8,"profile":{"name":"a","platform":"shop","platformUsername":"ann"}},)"
                              R"({"sourceLine":3,"profile":{"name":"b","platform":"Shop","platformUsername":"ANN"}}]})");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body,
            R"({"data":{"rows":[{"sourceLine":8,"name":"a","valid":true,"warning":"本批另有 1 行相同账号"},)"
            R"({"sourceLine":3,"name":"b","valid":true,"warning":"本批另有 1 行相同账号"}],"valid":2,"invalid":0}})"
            "\n");
  // Neither the refusals nor the preview stored a batch.
  EXPECT_EQ(call("GET", "/profile-batches").body, "{\"data\":[]}\n");
}

TEST_F(CreationBatchRoutesTest, BatchGoesQueuedThenSucceededAndRepeatsAnswerTheSameBatch) {
  const std::string body = createBody(1, rowsJson(3));
  HttpResponse created = call("POST", "/profile-batches", body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(textMember(created.body, "state"), "queued");
  const std::string id = textMember(created.body, "id");

  const std::string ended = waitEnded(id);
  EXPECT_EQ(textMember(ended, "state"), "succeeded") << ended;
  EXPECT_EQ(intMember(ended, "succeeded"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 3);

  // The same key with the same rows answers 201 again, but with the first batch and the state it
  // has by now. No further profiles come of it. The same key with two rows instead of three is a
  // conflict.
  HttpResponse again = call("POST", "/profile-batches", body);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(textMember(again.body, "id"), id);
  EXPECT_EQ(textMember(again.body, "state"), "succeeded");
  HttpResponse other = call("POST", "/profile-batches", createBody(1, rowsJson(2)));
  EXPECT_EQ(other.body, errorBody("conflict", "请求键已用于不同批量内容"));

  // The group does not exist, so both rows fail while the batch is being created. The reply
  // already shows the end state, which is partial even though no row succeeded.
  HttpResponse invalid = call("POST", "/profile-batches",
                              createBody(2, rowsJson(2, R"(,"groupId":")" + hexKey(99) + "\"")));
  ASSERT_EQ(invalid.status, 201) << invalid.body;
  EXPECT_EQ(textMember(invalid.body, "state"), "partial");
  EXPECT_EQ(intMember(invalid.body, "failed"), 2);
  EXPECT_EQ(textMember(invalid.body, "errorMessage"), "分组或代理不存在");

  // The batch has succeeded, so it can be neither cancelled nor resumed; resuming is for
  // interrupted batches.
  EXPECT_EQ(call("POST", "/profile-batches/" + id + "/cancel").body,
            errorBody("conflict", "批量任务已结束，无法取消"));
  EXPECT_EQ(call("POST", "/profile-batches/" + id + "/resume").body,
            errorBody("conflict", "只有中断的批量任务可以恢复"));
  EXPECT_EQ(call("GET", "/profile-batches/nope").body, errorBody("invalid_input", "批量任务 ID 无效"));
  EXPECT_EQ(call("GET", "/profile-batches/" + hexKey(5)).body, errorBody("not_found", "记录不存在"));
  // The batches write no audit rows of their own kind; what is audited belongs to profiles.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE entity_type<>'profile'"), 0);
}

// Killed in the middle of a 1000-row batch: the next start marks it interrupted, and the resume
// completes it with exactly one profile per row.
TEST_F(CreationBatchRoutesTest, KilledMidRunIsInterruptedAndResumeCreatesEachProfileOnce) {
  HttpResponse created = call("POST", "/profile-batches", createBody(1, rowsJson(1000)));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = textMember(created.body, "id");

  // Kill once some rows are done and some are not; the list carries only the counts.
  int64_t done = 0;
  for (;;) {
    HttpResponse list = call("GET", "/profile-batches");
    done = intMember(list.body, "succeeded");
    const int64_t pending = intMember(list.body, "pending");
    // The second condition ends the loop if the batch finishes too soon, and the assertion after
    // the kill then reports it. The signal goes out before the check so that no time is lost, and
    // the loop does not sleep for the same reason.
    if (done > 0 || pending == 0) {
      agent->sendSignal(SIGKILL);
      ASSERT_GT(pending, 0) << "the batch ended before the kill; " << list.body;
      break;
    }
  }
  ASSERT_TRUE(agent->waitExit());

  start();
  HttpResponse after = call("GET", "/profile-batches/" + id);
  EXPECT_EQ(textMember(after.body, "state"), "interrupted");
  // More rows may have finished between the last list reply and the kill, so the count can only be
  // equal or higher.
  EXPECT_GE(intMember(after.body, "succeeded"), done);
  EXPECT_LT(intMember(after.body, "succeeded"), 1000);
  // Nothing is failed or stuck: a row that was in hand when the agent died counts as pending again
  // and is taken up by the resume.
  EXPECT_EQ(intMember(after.body, "pending") + intMember(after.body, "succeeded"), 1000);

  HttpResponse resumed = call("POST", "/profile-batches/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(textMember(resumed.body, "state"), "queued");

  const std::string ended = waitEnded(id);
  EXPECT_EQ(textMember(ended, "state"), "succeeded");
  EXPECT_EQ(intMember(ended, "succeeded"), 1000);
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 1000);
  // Counts different profiles, so two rows pointing at one profile would show here. With the
  // totals around it, this rules out a row that was created twice, before and after the kill.
  EXPECT_EQ(count("SELECT count(DISTINCT result_profile_id) FROM profile_batch_items"), 1000);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='create' AND entity_type='profile'"), 1000);
}

// An orderly stop signals the worker: the row in hand completes, the batch is "interrupted" and
// no row is left "running".
TEST_F(CreationBatchRoutesTest, OrderlyStopInterruptsTheRunningBatch) {
  HttpResponse created = call("POST", "/profile-batches", createBody(1, rowsJson(1000)));
  ASSERT_EQ(created.status, 201) << created.body;
  for (;;) {
    HttpResponse list = call("GET", "/profile-batches");
    // Fails at once if the batch has ended before a row count could be seen, where the loop would
    // otherwise signal an idle agent.
    ASSERT_GT(intMember(list.body, "pending"), 0) << list.body;
    if (intMember(list.body, "succeeded") > 0) break;
  }
  agent->sendSignal(SIGINT);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << agent->stderrText();
  // Read from the database after the process has gone. An interrupted batch has no finish time,
  // since it can still be resumed.
  EXPECT_EQ(count("SELECT count(*) FROM profile_batches WHERE state='interrupted' AND finished_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM profile_batch_items WHERE state IN ('running','interrupted')"), 0);
  // Each finished row has its profile and no profile exists without one, so the stop did not fall
  // between creating a profile and recording its row.
  EXPECT_EQ(count("SELECT count(*) FROM profile_batch_items WHERE state='succeeded'"),
            count("SELECT count(*) FROM profiles"));
}

}  // namespace
}  // namespace halvestra::testing
