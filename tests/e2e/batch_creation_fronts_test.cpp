// The recovery and gate creation fronts over HTTP on an empty data root: the instance documents,
// the request frame's refusals with each front's own texts, and the protocol's refusals when
// nothing can be registered. Every refusal writes no audit row.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

// Everything in which the two fronts differ, so that each test can run the same steps for both.
// The request, method and media texts are whole reply bodies, ready to compare with what the agent
// sends.
struct frontTexts {
  const char* name;
  std::string prefix;
  std::string request;  // the front's request error, as written
  std::string method;
  std::string media;
  std::string instanceFormat, scope;
  // capabilityKey, confirmA and confirmB are JSON member names, while createFormat and action are
  // values. capabilityKey also decides in createBody whether the body carries a recovery task id.
  std::string createFormat, capabilityKey, action, confirmA, confirmB;
  std::string retireFormat, cancelFormat, cancelTaskKey;
};

// The initializers are positional, so they must follow the member order of frontTexts. Each prefix
// ends in a hyphen and the tests append the rest: "instance" after the gate prefix gives
// /cookie-batch-recovery-gate-instance.
const std::vector<frontTexts> kFronts = {
    {"recovery", "/cookie-batch-original-recovery-",
     errorBody("cookie_batch_recovery_create_invalid",
               "本次恢复能力、完整请求或所属事实无效；未知回执不得自动重放，全部目标门禁保持"),
     errorBody("method_not_allowed", "恢复接口不支持该方法"),
     errorBody("unsupported_media_type", "恢复请求需要UTF-8 application/json"),
     "halvestra.local-cookie-batch-original-recovery-instance", "local_api_cookie_batch_original_recovery",
     "halvestra.local-cookie-batch-original-recovery-create-request", "recoveryCapabilityId",
     "restore_original_per_target", "confirmCleanup", "confirmPerTargetRestore",
     "halvestra.local-cookie-batch-original-recovery-capability-retire-request",
     "halvestra.local-cookie-batch-original-recovery-cancel-request", "taskId"},
    {"gate", "/cookie-batch-recovery-gate-",
     errorBody("cookie_batch_recovery_gate_service_invalid",
               "本次门禁能力、完整请求或所属事实无效；未知回执不得自动重放，全部目标门禁保持"),
     errorBody("method_not_allowed", "门禁接口不支持该方法"),
     errorBody("unsupported_media_type", "门禁请求需要UTF-8 application/json"),
     "halvestra.local-cookie-batch-recovery-gate-instance", "local_api_cookie_batch_recovery_gate_resolution",
     "halvestra.local-cookie-batch-recovery-gate-create-request", "gateCapabilityId",
     "verify_original_and_resolve_task_gates", "confirmResourceCleanup", "confirmPersistentGateResolution",
     "halvestra.local-cookie-batch-recovery-gate-capability-retire-request",
     "halvestra.local-cookie-batch-recovery-gate-cancel-request", "gateTaskId"},
};

// Adds the helpers for building and sending front requests to the restartable agent, whose stop
// and start let a test compare two runs.
class BatchCreationFrontsTest : public RestartableAgentTest {
 protected:
  // Takes the headers from the caller, so that a test can leave out the content type or send a
  // wrong one, and puts /local/v1 before the target.
  HttpResponse send(const std::string& method, const std::string& target, const HttpHeaders& headers,
                    const std::string& body) {
    return http->request(method, "/local/v1" + target, headers, body);
  }
  // The check is non-fatal because gtest's ASSERT macros cannot be used in a function that returns
  // a value; after a wrong status the caller still gets whatever textMember finds.
  std::string instanceId(const frontTexts& f) {
    HttpResponse r = call("GET", f.prefix + "instance");
    EXPECT_EQ(r.status, 200) << r.body;
    return textMember(r.body, "agentInstanceId");
  }
  // Builds a complete request with both confirmations true, used for registering a capability as
  // well as for creating a task. Each id is one hex digit repeated 32 times, a different digit per
  // member, so it has a valid form but names nothing that exists. Only the agent instance id comes
  // from the caller, which lets a test pass the real one or a foreign one.
  std::string createBody(const frontTexts& f, const std::string& agent) {
    std::string body = R"({"format":")" + f.createFormat + R"(","version":1,"agentInstanceId":")" + agent +
                       R"(",")" + f.capabilityKey + R"(":")" + std::string(32, 'c') +
                       R"(","publicationTaskId":")" + std::string(32, '1') + "\",";
    // Only the gate front's request names a recovery task; the recovery front's body goes straight
    // from publicationTaskId to requestKey.
    if (f.capabilityKey == "gateCapabilityId") body += R"("recoveryTaskId":")" + std::string(32, '2') + "\",";
    body += R"("requestKey":")" + std::string(32, 'e') + R"(","operationId":")" + std::string(32, 'f') +
            R"(","action":")" + f.action + R"(",")" + f.confirmA + R"(":true,")" + f.confirmB + R"(":true})";
    return body;
  }
};

TEST_F(BatchCreationFrontsTest, instanceDocumentsAreOnePerFrontAndRun) {
  std::vector<std::string> ids;
  for (const frontTexts& f : kFronts) {
    SCOPED_TRACE(f.name);
    HttpResponse r = call("GET", f.prefix + "instance");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    const std::string id = textMember(r.body, "agentInstanceId");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << r.body;
    // The id differs from run to run, so it is first checked for its form and then set into the
    // expected text. The rest of the document is thereby compared byte for byte.
    EXPECT_EQ(r.body, R"({"data":{"format":")" + f.instanceFormat + R"(","version":1,"agentInstanceId":")" + id +
                          R"(","scope":")" + f.scope + "\"}}\n");
    // A second read in the same run must give the same id.
    EXPECT_EQ(instanceId(f), id);
    ids.push_back(id);
  }
  // The fronts do not share an id, even within one agent process.
  EXPECT_NE(ids[0], ids[1]);
  stop();
  start();
  // ids was filled in the order of kFronts, so index i compares a front with itself before the
  // restart. A new run must give a new id.
  for (size_t i = 0; i < kFronts.size(); ++i) EXPECT_NE(instanceId(kFronts[i]), ids[i]);
}

// Sends every row to both fronts and expects that front's own text, so a reply borrowed from the
// other front fails. Rows come in near pairs around a limit, such as ids of 31 and 33 characters
// where 32 is right, or bodies of 4096 and 4097 bytes.
TEST_F(BatchCreationFrontsTest, frameRefusesEachMalformedRequestWithTheFrontsOwnTexts) {
  const std::string id(32, 'a');
  const HttpHeaders none;
  for (const frontTexts& f : kFronts) {
    SCOPED_TRACE(f.name);
    struct row {
      const char* name;
      std::string method, target;
      HttpHeaders headers;
      std::string body;
      int status;
      std::string reply;
    };
    // The percent-escape row would decode to exactly 32 letters, 30 plus %61 plus one more, so it
    // is refused for its written form and not for its length after decoding. The upper-case
    // charset row expects 422 where the wrong media types get 415, which shows that its content
    // type was accepted and the body "{}" was what failed.
    const std::vector<row> rows = {
        {"HEAD on a GET row", "HEAD", "instance", none, "", 405, ""},
        {"a query", "GET", "instance?x=1", none, "", 422, f.request},
        {"a bare question mark", "GET", "instance?", none, "", 422, f.request},
        {"a GET with a body", "GET", "instance", none, "x", 422, f.request},
        {"an upper-case id", "GET", "capabilities/" + std::string(31, 'a') + "A", none, "", 422, f.request},
        {"an id of 31", "GET", "creations/" + std::string(31, 'a'), none, "", 422, f.request},
        {"an id of 33", "POST", "capabilities/" + std::string(33, 'a') + "/retire", jsonType, "{}", 422, f.request},
        {"a percent escape in the id", "GET", "creations/" + std::string(30, 'a') + "%61a", none, "", 422,
         f.request},
        {"no content type", "POST", "capabilities", none, "{}", 415, f.media},
        {"another media type", "POST", "creations", {{"Content-Type", "text/plain"}}, "{}", 415, f.media},
        {"another charset", "POST", "creations", {{"Content-Type", "application/json; charset=latin1"}}, "{}", 415,
         f.media},
        {"a second parameter", "POST", "creations", {{"Content-Type", "application/json; charset=utf-8; x=y"}},
         "{}", 415, f.media},
        {"a body of 4097 bytes", "POST", "capabilities", jsonType, std::string(4097, ' '), 422, f.request},
        {"upper-case charset passes the frame", "POST", "creations",
         {{"Content-Type", "Application/JSON; Charset=\"UTF-8\""}}, "{}", 422, f.request},
        {"a body of 4096 bytes passes the frame", "POST", "creations", jsonType, std::string(4096, ' '), 422,
         f.request},
        {"an unknown capability", "GET", "capabilities/" + id, none, "", 422, f.request},
        {"an unknown task", "GET", "creations/" + id, none, "", 422, f.request},
        {"a cancel of an unknown task", "POST", "creations/" + id + "/cancel", jsonType, "{}", 422, f.request},
        {"a retire of a capability never remembered", "POST", "capabilities/" + id + "/retire", jsonType,
         R"({"format":")" + f.retireFormat + R"(","version":1,"agentInstanceId":")" + id + R"(",")" +
             f.capabilityKey + R"(":")" + id + R"(","requestKey":")" + std::string(32, 'b') +
             R"(","operationId":")" + std::string(32, 'd') + "\"}",
         422, f.request},
    };
    for (const row& c : rows) {
      SCOPED_TRACE(c.name);
      // Counted anew for each row, so an unexpected audit row is reported under the request that
      // wrote it.
      const int64_t before = auditCount();
      HttpResponse r = send(c.method, f.prefix + c.target, c.headers, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.header("Pragma"), "no-cache");
      // A reply to HEAD carries no body in HTTP, so only its status and headers are checked.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, c.reply);
      }
      EXPECT_EQ(auditCount(), before);
    }
  }
}

// The first three bodies each spoil one thing in a good request, and the fourth spoils nothing.
// All four get the same text, so the reply does not tell a caller which part was refused.
TEST_F(BatchCreationFrontsTest, registrationWithoutAFamilyBehindItIsRefusedAndLeavesNothing) {
  for (const frontTexts& f : kFronts) {
    SCOPED_TRACE(f.name);
    // The real id is needed so that the version and confirmation rows fail for their own change
    // and not for a foreign instance.
    const std::string agent = instanceId(f);
    const int64_t before = auditCount();
    struct row {
      const char* name;
      std::string body;
    };
    // The patterns match the quoted member name together with its value, so only that member
    // changes: "version":1 becomes "version":2, and for the recovery front
    // "confirmPerTargetRestore":true becomes false.
    const std::vector<row> rows = {
        {"another instance id", createBody(f, std::string(32, '9'))},
        {"a version 2", std::regex_replace(createBody(f, agent), std::regex("\"version\":1"), "\"version\":2")},
        {"a false confirmation",
         std::regex_replace(createBody(f, agent), std::regex("\"" + f.confirmB + "\":true"),
                            "\"" + f.confirmB + "\":false")},
        {"a well-formed request", createBody(f, agent)},
    };
    for (const row& c : rows) {
      SCOPED_TRACE(c.name);
      HttpResponse r = call("POST", f.prefix + "capabilities", c.body);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.body, f.request);
      EXPECT_EQ(r.header("Pragma"), "no-cache");
    }
    // A create naming a capability that never registered is the same refusal.
    HttpResponse created = call("POST", f.prefix + "creations", createBody(f, agent));
    EXPECT_EQ(created.status, 422);
    EXPECT_EQ(created.body, f.request);
    // One count spans the four registrations and the create, so none of the five may have written
    // an audit row.
    EXPECT_EQ(auditCount(), before);
    // The front still answers: nothing of the refused attempts outlived them.
    EXPECT_EQ(instanceId(f), agent);
  }
}

}  // namespace
}  // namespace halvestra::testing
