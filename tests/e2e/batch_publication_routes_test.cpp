// The batch publication routes over HTTP, before any source exists: the agent document, the
// handler's refusals, the refusals of a create or retire naming no source, and the upload's body cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

// These are whole reply bodies, compared byte for byte. The first two share a code and differ only
// in their message, so the text alone tells which refusal answered.
const std::string kContract =
    errorBody("cookie_batch_public_contract_invalid", "完整批量来源、请求或本次归属无效；未知回执不得自动重放");
const std::string kPublication =
    errorBody("cookie_batch_public_contract_invalid", "批量发布来源、归属或事实合同无效；未取得执行资格");
const std::string kMedia = errorBody("unsupported_media_type", "批量请求需要UTF-8 application/json");

// The tests use two ways in: send passes headers and body exactly as a row gives them, while call
// serves the plain requests.
class BatchPublicationRoutesTest : public RestartableAgentTest {
 protected:
  HttpResponse send(const std::string& method, const std::string& target, const HttpHeaders& headers,
                    const std::string& body) {
    // Nothing is added but the path prefix, so a row can send a GET with a body or a POST without
    // a media type.
    return http->request(method, "/local/v1" + target, headers, body);
  }
  std::string agentId() {
    HttpResponse r = call("GET", "/cookie-batch-publication-agent");
    // An EXPECT, because googletest's ASSERT macros return without a value and so cannot be used
    // in a function returning a string.
    EXPECT_EQ(r.status, 200) << r.body;
    return textMember(r.body, "agentInstanceId");
  }
};

// The id must repeat within one process and change across a restart, so a client can tell that the
// agent it spoke to is gone.
TEST_F(BatchPublicationRoutesTest, agentDocumentIsOnePerProcess) {
  HttpResponse r = call("GET", "/cookie-batch-publication-agent");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  const std::string id = textMember(r.body, "agentInstanceId");
  // regex_match has to cover the whole text, so this means exactly 32 lowercase hexadecimal
  // characters. It is an ASSERT because the expected body below is built from the id.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << r.body;
  // The id is taken from this same reply, so the comparison checks the rest: the members, their
  // order and the closing newline.
  EXPECT_EQ(r.body, R"({"data":{"format":"halvestra.local-cookie-batch-publication-agent","version":1,)"
                    R"("agentInstanceId":")" + id + R"(","scope":"local_api_cookie_batch_publication"}})" "\n");
  EXPECT_EQ(agentId(), id);
  stop();
  start();
  // The id before the restart is still in the local, while agentId asks the new process.
  EXPECT_NE(agentId(), id);
}

// Each row is one request with its expected status and full body. The rows share one running
// agent, so a refusal must also leave it able to answer the next row.
TEST_F(BatchPublicationRoutesTest, handlerRefusesMalformedRequestsWithoutNamingTheCause) {
  const std::string id(32, 'a');
  const HttpHeaders none;
  // The live id goes into the bodies below, so a refusal of the create or the retire is not owed
  // to a wrong agent.
  const std::string agent = agentId();
  // Carries the full set of members, with a source id of 32 times 'a' that no upload in this test
  // handed out.
  const std::string createBody =
      R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
      std::string(32, '1') + R"(","agentInstanceId":")" + agent + R"(","sourceCapabilityId":")" + id +
      R"(","operationId":")" + std::string(32, '4') + R"(","sourceSHA256":")" + std::string(64, '5') +
      R"(","strategy":"replace_all_supported_records","missingAttributes":)"
      R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
      R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  // Names the same source as the path of its row, so path and body agree.
  const std::string retireBody =
      R"({"format":"halvestra.local-cookie-batch-publication-source-retire-request","version":1,"agentInstanceId":")" +
      agent + R"(","sourceCapabilityId":")" + id + R"(","requestKey":")" + std::string(32, '1') +
      R"(","operationId":")" + std::string(32, '4') + R"("})";
  // Its taskId equals the id in the path of the well-formed cancel. The upper-case row sends the
  // same body under a path of 32 times 'A'.
  const std::string cancelBody =
      R"({"format":"halvestra.local-cookie-batch-publication-cancel-request","version":1,"agentInstanceId":")" + agent +
      R"(","sourceCapabilityId":")" + std::string(32, '3') + R"(","taskId":")" + id + R"(","requestKey":")" +
      std::string(32, '1') + R"("})";
  // The name is only for the failure trace; status and reply are what is checked.
  struct row {
    const char* name;
    std::string method, target;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string reply;
  };
  // Ids of 31 and 33 characters sit on either side of the valid 32. The media rows send "{}" and
  // expect 415; the same "{}" under "Application/JSON; Charset=UTF-8" gets 422 with kPublication
  // instead, which shows that letter case is ignored and that the media check comes before the
  // body is judged. The bodies of spaces are there for their length.
  const std::vector<row> rows = {
      {"a query", "GET", "/cookie-batch-publication-agent?x", none, "", 422, kContract},
      {"a bare question mark", "GET", "/cookie-batch-publication-agent?", none, "", 422, kContract},
      {"a GET with a body", "GET", "/cookie-batch-publication-agent", none, "x", 422, kContract},
      {"an upper-case id", "GET", "/cookie-batch-publication-sources/" + std::string(32, 'A'), none, "", 422,
       kContract},
      {"an id of 31", "POST", "/cookie-batch-publication-sources/" + std::string(31, 'a') + "/retire", jsonType,
       "{}", 422, kContract},
      {"an id of 33", "GET", "/cookie-batch-publication-tasks/" + std::string(33, 'a'), none, "", 422, kContract},
      {"an unknown source", "GET", "/cookie-batch-publication-sources/" + id, none, "", 422, kContract},
      {"an unknown task", "GET", "/cookie-batch-publication-tasks/" + id, none, "", 422, kContract},
      {"a cancel of an unknown task", "POST", "/cookie-batch-publication-tasks/" + id + "/cancel", jsonType, "{}",
       422, kContract},
      {"a well-formed cancel of an unknown task", "POST", "/cookie-batch-publication-tasks/" + id + "/cancel",
       jsonType, cancelBody, 422, kContract},
      {"a cancel of an upper-case task id", "POST",
       "/cookie-batch-publication-tasks/" + std::string(32, 'A') + "/cancel", jsonType, cancelBody, 422, kContract},
      {"a cancel of 4,097 bytes", "POST", "/cookie-batch-publication-tasks/" + id + "/cancel", jsonType,
       std::string(4097, ' '), 422, kContract},
      {"no media type", "POST", "/cookie-batch-publication-tasks", none, "{}", 415, kMedia},
      {"text/plain", "POST", "/cookie-batch-publication-tasks", {{"Content-Type", "text/plain"}}, "{}", 415, kMedia},
      {"another charset", "POST", "/cookie-batch-publication-tasks",
       {{"Content-Type", "application/json; charset=latin1"}}, "{}", 415, kMedia},
      {"another parameter", "POST", "/cookie-batch-publication-tasks",
       {{"Content-Type", "application/json; v=1"}}, "{}", 415, kMedia},
      {"two parameters", "POST", "/cookie-batch-publication-tasks",
       {{"Content-Type", "application/json; charset=utf-8; charset=utf-8"}}, "{}", 415, kMedia},
      {"charset in capitals passes the media check", "POST", "/cookie-batch-publication-tasks",
       {{"Content-Type", "Application/JSON; Charset=UTF-8"}}, "{}", 422, kPublication},
      {"a create naming no source", "POST", "/cookie-batch-publication-tasks", jsonType, createBody, 422, kContract},
      {"a retire of a source never handed out", "POST", "/cookie-batch-publication-sources/" + id + "/retire",
       jsonType, retireBody, 422, kContract},
      {"a create of 4,097 bytes", "POST", "/cookie-batch-publication-tasks", jsonType, std::string(4097, ' '), 422,
       kContract},
      {"an upload of 27,966,125 bytes", "POST", "/cookie-batch-publication-sources", jsonType,
       std::string(27966125, ' '), 422, kContract},
  };
  // EXPECT rather than ASSERT in the loop, so one failing row does not hide the later ones.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    HttpResponse got = send(r.method, r.target, r.headers, r.body);
    EXPECT_EQ(got.status, r.status);
    // Equality of the whole body is what keeps the cause unnamed: an id of 33 characters and an
    // unknown task must read exactly alike.
    EXPECT_EQ(got.body, r.reply);
  }
  // The agent is untouched by all of it.
  EXPECT_EQ(call("GET", "/cookie-batch-publication-agent").status, 200);
}

}  // namespace
}  // namespace halvestra::testing
