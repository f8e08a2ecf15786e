// The journaled operations and the start and stop routes as the client meets them, on an agent
// that has no proven browser for the profile: submissions, repeats, refusals, the worker's
// outcome and cancellation of what has ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

// Drives the agent over HTTP: a test makes a profile, posts work for it, and checks both the reply
// and what the agent kept. Work sent to /operations is answered with 202 before its outcome is
// known, so the first test follows the returned id with waitEnded and reads the result from the
// ended record. The /start and /stop routes give their outcome in the reply itself. Row counts in
// the database then show that a failed or refused start recorded no run.
class OperationsTest : public RestartableAgentTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed
  // creation the test goes on with whatever id the reply held.
  std::string createProfile(const std::string& browser = "edge") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // Returns the whole reply so that callers can check the status as well as the id. The arguments
  // are spliced into the JSON unescaped, so they must hold no quotes or backslashes.
  HttpResponse submit(const std::string& kind, const std::string& profileId, const std::string& key) {
    return call("POST", "/operations",
                R"({"kind":")" + kind + R"(","profileId":")" + profileId + R"(","requestKey":")" + key + R"("})");
  }
};

TEST_F(OperationsTest, SubmissionsRepeatByKeyAndEndWithTheirOutcome) {
  const std::string id = createProfile();
  const std::string key(32, 'a');
  HttpResponse first = submit("start", id, key);
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string opId = textMember(first.body, "id");
  HttpResponse again = submit("start", id, key);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(textMember(again.body, "id"), opId);
  // The key is bound to the request it first came with: the same key with kind "stop" is a
  // conflict, not a repeat.
  expectRefused("POST", "/operations",
                R"({"kind":"stop","profileId":")" + id + R"(","requestKey":")" + key + R"("})", 409, "conflict",
                "请求键已用于其他任务");

  // Without a proven browser the start fails with the launch's own code.
  const std::string started = waitEnded("/operations/" + opId);
  EXPECT_EQ(textMember(started, "state"), "failed") << started;
  EXPECT_EQ(textMember(started, "errorCode"), "browser_unavailable");
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);
  // Depends on the wait above: only an operation known to have ended is sure to refuse the cancel.
  expectRefused("POST", "/operations/" + opId + "/cancel", "", 409, "conflict",
                "任务已提交或结束，无法取消；请查询结果后执行下一步");

  // Needs a key of its own, since the first is taken. Stopping a profile that never ran still
  // succeeds.
  HttpResponse stop = submit("stop", id, std::string(32, 'b'));
  ASSERT_EQ(stop.status, 202) << stop.body;
  const std::string stopped = waitEnded("/operations/" + textMember(stop.body, "id"));
  EXPECT_EQ(textMember(stopped, "state"), "succeeded") << stopped;
  EXPECT_EQ(textMember(stopped, "resultProfileId"), id);

  HttpResponse clone = submit("clone", id, std::string(32, 'c'));
  ASSERT_EQ(clone.status, 202) << clone.body;
  const std::string cloned = waitEnded("/operations/" + textMember(clone.body, "id"));
  EXPECT_EQ(textMember(cloned, "state"), "succeeded") << cloned;
  // An empty id would also differ from the source's, so the length check below is needed too.
  EXPECT_NE(textMember(cloned, "resultProfileId"), id);
  EXPECT_EQ(textMember(cloned, "resultProfileId").size(), 32u);
}

TEST_F(OperationsTest, CreationRefusals) {
  const std::string id = createProfile();
  // A deleted profile is still known to the agent, hence 409 for it below but 404 for an id that
  // never existed.
  const std::string binned = createProfile();
  ASSERT_EQ(call("DELETE", "/profiles/" + binned).status, 200);
  struct Case {
    std::string kind, profileId, key;
    int status;
    std::string code, message;
  };
  // Four rows share the 'd' key with different bodies, so a refused submission must not claim its
  // key, or a later row could meet the key conflict instead of its own message.
  const std::vector<Case> cases = {
      {"restart", id, std::string(32, 'd'), 400, "invalid_input", "任务类型无效"},
      {"start", "not-an-id", std::string(32, 'd'), 400, "invalid_input", "环境 ID 或请求键无效"},
      {"start", id, "short", 400, "invalid_input", "环境 ID 或请求键无效"},
      {"start", std::string(32, 'e'), std::string(32, 'd'), 404, "not_found", "记录不存在"},
      {"start", binned, std::string(32, 'd'), 409, "conflict", "请先从回收站恢复环境"},
      {"clone", binned, std::string(32, 'f'), 409, "conflict", "请先从回收站恢复环境"},
  };
  for (const Case& c : cases) {
    expectRefused("POST", "/operations",
                  R"({"kind":")" + c.kind + R"(","profileId":")" + c.profileId + R"(","requestKey":")" + c.key + R"("})",
                  c.status, c.code, c.message);
  }
  // A stop of a profile in the recycle bin is accepted.
  EXPECT_EQ(submit("stop", binned, std::string(32, '1')).status, 202);
  // Everything but the extra member is valid here, so the refusal can only come from that member.
  expectRefused("POST", "/operations", R"({"kind":"stop","profileId":")" + id + R"(","requestKey":")" +
                    std::string(32, '2') + R"(","extra":1})",
                400, "invalid_input", "JSON 格式或字段无效");
}

TEST_F(OperationsTest, StartAndStopRoutes) {
  const std::string id = createProfile();
  expectRefused("POST", "/profiles/" + id + "/start", "", 422, "browser_unavailable",
                "浏览器文件不可用或正在更新，请稍后重试");
  HttpResponse stopped = call("POST", "/profiles/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(textMember(stopped.body, "status"), "stopped");
  // The id is well formed but unknown, which gives 404; a malformed one would not reach that
  // answer.
  expectRefused("POST", "/profiles/" + std::string(32, '9') + "/stop", "", 404, "not_found", "记录不存在");
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 0);
}

TEST_F(OperationsTest, StartUpThresholdsRefuseAStartBeforeAnythingRuns) {
  const std::string id = createProfile("chrome");
  struct Case {
    // Both are in MiB: 1048576 MiB is 1024 * 1024 MiB, one TiB. A threshold of 0 is met by any
    // amount, which leaves the other one to decide.
    uint64_t memory, disk;
    std::string code, message;
  };
  // No machine has a terabyte free of either; memory is named when both are short.
  const std::vector<Case> cases = {
      {1048576, 0, "startup_memory_low", "当前可用物理内存低于已保存阈值，未启动环境"},
      {0, 1048576, "startup_disk_low", "当前环境所在卷对本用户可用空间低于已保存阈值，未启动环境"},
      {1048576, 1048576, "startup_memory_low", "当前可用物理内存低于已保存阈值，未启动环境"},
  };
  for (const Case& c : cases) {
    // Read afresh in each round because the PUT has to name the revision it replaces, and the
    // round before has already saved new preferences.
    const std::string revision = textMember(call("GET", "/runtime-resource-preferences").body, "revision");
    HttpResponse put = call("PUT", "/runtime-resource-preferences",
                            R"({"minAvailableMemoryMiB":)" + std::to_string(c.memory) + R"(,"minAvailableDiskMiB":)" +
                                std::to_string(c.disk) + R"(,"expectedRevision":")" + revision + "\"}");
    ASSERT_EQ(put.status, 200) << put.body;
    expectRefused("POST", "/profiles/" + id + "/start", "", 422, c.code, c.message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);
}

}  // namespace
}  // namespace halvestra::testing
