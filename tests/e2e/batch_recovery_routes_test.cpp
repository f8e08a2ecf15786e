// The recovery task routes over HTTP: every refusal of the query and cancel routes, and the task
// refusal for a well-formed request, since these routes hold no task of their own.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

// The table below shares this one body between a well-formed request, a misspelled id, a stray
// query and an unexpected body, so a caller can't tell from the reply which of them was at fault.
const std::string kTask =
    errorBody("cookie_batch_recovery_task_invalid", "本次原树恢复任务归属或完整受保护事实无效；全部目标门禁保持");
const std::string kMethod = errorBody("method_not_allowed", "原树恢复任务事实仅支持 GET");
// Expected only from cancels whose id and path are already in order; a bad id is answered with
// kTask first.
const std::string kMedia = errorBody("unsupported_media_type", "取消请求需要 UTF-8 application/json");

class BatchRecoveryRoutesTest : public RestartableAgentTest {};

TEST_F(BatchRecoveryRoutesTest, theTaskRoutesRefuseWithoutNamingTheCause) {
  // The well-formed shape is 32 lower-case hex digits. The rows depart from it one way at a time:
  // capitals, 31 digits, or "%61" plus 31 letters, which would decode to this same id.
  const std::string id(32, 'a');
  const std::string tasks = "/local/v1/cookie-batch-original-recovery-tasks/";
  const HttpHeaders none;
  struct row {
    const char* name;
    std::string method, target;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string reply;
  };
  // Together the rows fix the order of the checks. A cancel with a 31-digit id and no media type
  // gets 422, while a good id with no media type gets 415, so the id is judged first. The charset
  // is compared without regard to case, but another charset or a further parameter is refused. The
  // long body has its media type in order and gets the general 422, not a status of its own.
  const std::vector<row> rows = {
      {"a well-formed query", "GET", tasks + id, none, "", 422, kTask},
      {"a bare question mark", "GET", tasks + id + "?", none, "", 422, kTask},
      {"a query", "GET", tasks + id + "?x=1", none, "", 422, kTask},
      {"an upper-case id", "GET", tasks + std::string(32, 'A'), none, "", 422, kTask},
      {"a percent-encoded id", "GET", tasks + "%61" + std::string(31, 'a'), none, "", 422, kTask},
      {"a GET with a body", "GET", tasks + id, none, "x", 422, kTask},
      {"a well-formed cancel", "POST", tasks + id + "/cancel", jsonType, "{}", 422, kTask},
      {"charset in capitals passes the media check", "POST", tasks + id + "/cancel",
       {{"Content-Type", "application/json; CHARSET=UTF-8"}}, "{}", 422, kTask},
      {"the id before the media type", "POST", tasks + std::string(31, 'a') + "/cancel", none, "{}", 422, kTask},
      {"a cancel with a query", "POST", tasks + id + "/cancel?", jsonType, "{}", 422, kTask},
      {"no media type", "POST", tasks + id + "/cancel", none, "{}", 415, kMedia},
      {"another charset", "POST", tasks + id + "/cancel", {{"Content-Type", "application/json; charset=latin1"}},
       "{}", 415, kMedia},
      {"a second parameter", "POST", tasks + id + "/cancel",
       {{"Content-Type", "application/json; charset=utf-8; v=1"}}, "{}", 415, kMedia},
      {"another media type", "POST", tasks + id + "/cancel", {{"Content-Type", "text/json"}}, "{}", 415, kMedia},
      {"a cancel of 4,097 bytes", "POST", tasks + id + "/cancel", jsonType, std::string(4097, ' '), 422, kTask},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    HttpResponse got = http->request(r.method, r.target, r.headers, r.body);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, r.reply);
    EXPECT_EQ(got.header("Pragma"), "no-cache");
  }
  // HEAD is not served as a GET without a body: the target is well formed, so the 405 can only
  // come from the method.
  HttpResponse head = http->request("HEAD", tasks + id, none, "");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Pragma"), "no-cache");
}

// An unknown id in the right form must get the same status and body as a malformed one; a 404 for
// it would tell a caller which tasks exist.
TEST_F(BatchRecoveryRoutesTest, theHistoryRefusesEveryMalformedReadAndNeverSaysNotFound) {
  const std::string kHistory =
      errorBody("cookie_batch_recovery_history_invalid", "原树恢复历史完整认证失败；原数据、备份与持久门禁保持");
  const std::string base = "/local/v1/cookie-batch-original-recovery-history/";
  const std::string id(32, 'b');
  const struct {
    const char* name;
    std::string target, body;
  } rows[] = {
      {"an unknown id", base + id, ""},
      {"an upper-case id", base + std::string(32, 'B'), ""},
      {"a bare question mark", base + id + "?", ""},
      {"a query", base + id + "?a=b", ""},
      {"a percent escape", base + "%62" + std::string(31, 'b'), ""},
      {"a body", base + id, "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HttpResponse got = http->request("GET", r.target, {}, r.body);
    EXPECT_EQ(got.status, 422);
    EXPECT_EQ(got.body, kHistory);
    EXPECT_EQ(got.header("Pragma"), "no-cache");
  }
  EXPECT_EQ(http->request("HEAD", base + id, {}, "").status, 405);
}

TEST_F(BatchRecoveryRoutesTest, theDirectoryAnswersItsEmptyPageAndRefusesAnyOtherSpelling) {
  const std::string dir = "/local/v1/cookie-batch-original-recovery-directory";
  HttpResponse empty = http->request("GET", dir + "?afterCreatedAt=&afterTaskId=&pageSize=20", {}, "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("Pragma"), "no-cache");
  // The read time can't be known beforehand, so its digits become 0 and the rest is compared byte
  // for byte, member order and final newline included. Were the member missing or quoted, nothing
  // would be replaced and the comparison would fail.
  const std::string read = std::regex_replace(empty.body, std::regex("\"recordReadUnix\":[0-9]+"), "\"recordReadUnix\":0");
  EXPECT_EQ(read, R"({"data":{"format":"halvestra.cookie-batch-original-recovery-directory","version":1,)"
                  R"("recordReadUnix":0,"hasMore":false,"nextCreatedAt":"","nextTaskId":"","writeAuthority":false,)"
                  R"("executionAuthority":false,"factBasis":"protected-record-only","items":[]}})" "\n");
  const std::string refused =
      errorBody("cookie_batch_recovery_directory_invalid", "原树恢复历史目录完整认证失败；原数据、备份与持久门禁保持");
  // Only the exact query is accepted: the same three parameters in another order are refused, and
  // so is a page size of 21. "%79" is an escaped "y", so that path still reaches the directory's
  // own refusal. The explicit std::string keeps the braced list to one type, which the loop needs
  // to deduce it.
  for (const std::string& target :
       {dir, dir + "?", dir + "?pageSize=20&afterCreatedAt=&afterTaskId=", dir + "?afterCreatedAt=&afterTaskId=&pageSize=21",
        std::string("/local/v1/cookie-batch-original-recovery-director%79?afterCreatedAt=&afterTaskId=&pageSize=20")}) {
    HttpResponse got = http->request("GET", target, {}, "");
    EXPECT_EQ(got.status, 422) << target;
    EXPECT_EQ(got.body, refused) << target;
  }
  // This is the query that got 200 above, so the method alone causes the 405.
  HttpResponse head = http->request("HEAD", dir + "?afterCreatedAt=&afterTaskId=&pageSize=20", {}, "");
  EXPECT_EQ(head.status, 405);
}

}  // namespace
}  // namespace halvestra::testing
