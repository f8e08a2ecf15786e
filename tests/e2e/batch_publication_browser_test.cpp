// The batch publication front on a profile whose cookie store a visible run of Debian's Chromium
// made through the agent: an upload goes live and holds its target, a matching create makes a
// publication task that puts the uploaded cookie into the target's store, and the target then
// takes data work again: a second upload goes live and its retirement proves the source gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/codec.h"
#include "tests/e2e/visible_cookie_runs.h"

namespace halvestra::testing {
namespace {

class BatchPublicationBrowserTest : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }
  // The expiry Chromium's store records for the page's cookie, in Chromium's own epoch.
  std::string runExpiry(const std::string& id) {
    return shellOutput("sqlite3 '" + profileDir(id) +
                       "/user-data/Default/Cookies' \"SELECT expires_utc FROM cookies WHERE "
                       "host_key='127.0.0.1' AND name='run'\"");
  }
  std::string uploadBody(const std::string& agent, int64_t number, char key, char operation) {
    const std::string text = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tsecond\n";
    return R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,)"
           R"("agentInstanceId":")" + agent + R"(","requestKey":")" + std::string(32, key) +
           R"(","operationId":")" + std::string(32, operation) + R"(","containerFormat":"txt","sourceName":")" +
           std::to_string(number) + R"(.txt","sourceBase64":")" + base64Encode(text) + R"(","sourceSHA256":")" +
           sha256Hex(text) +
           R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  }
};

TEST_F(BatchPublicationBrowserTest, aLiveSourceHoldsItsTargetUntilItsPublicationOrItsRetirementEndsIt) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const int64_t number = made[0].number;

  const std::string agent = textMember(call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
  HttpResponse up = call("POST", "/cookie-batch-publication-sources", uploadBody(agent, number, '1', '2'));
  ASSERT_EQ(up.status, 201) << up.body;
  const json::Value receipt = replyData(up);
  const std::string source = receipt.find("sourceCapabilityId")->asString();
  EXPECT_EQ(receipt.find("expiresUnix")->asInt64().value_or(0) - receipt.find("createdUnix")->asInt64().value_or(0),
            120);
  EXPECT_EQ(up.body.find("second"), std::string::npos);
  EXPECT_EQ(call("GET", "/cookie-batch-publication-sources/" + source).status, 200);
  EXPECT_EQ(call("POST", "/profiles/" + id + "/start").status, 409);

  // The bound request, presented back: authorized, made into a task and followed to its end.
  const std::string create =
      R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
      std::string(32, '1') + R"(","agentInstanceId":")" + agent + R"(","sourceCapabilityId":")" + source +
      R"(","operationId":")" + std::string(32, '2') + R"(","sourceSHA256":")" +
      receipt.find("sourceSHA256")->asString() +
      R"(","strategy":"replace_all_supported_records","missingAttributes":)"
      R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
      R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  const std::string original = runExpiry(id);
  ASSERT_FALSE(original.empty());
  HttpResponse created = call("POST", "/cookie-batch-publication-tasks", create);
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(textMember(created.body, "taskId"), std::string(32, '2')) << created.body;
  EXPECT_EQ(created.body.find("second"), std::string::npos);
  const std::string ended = waitEnded("/cookie-batch-publication-tasks/" + std::string(32, '2'));
  EXPECT_EQ(textMember(ended, "state"), "succeeded") << ended;
  EXPECT_EQ(textMember(ended, "errorCode"), "") << ended;
  EXPECT_EQ(ended.find("second"), std::string::npos);
  EXPECT_EQ(call("GET", "/cookie-batch-publication-sources/" + source).status, 422);
  // Chromium's store holds the uploaded cookie in place of the page's own: the page's lives a
  // year, the upload's far longer (cut to Chromium's 400 days).
  const std::string published = runExpiry(id);
  EXPECT_GT(std::stoll(published), std::stoll(original) + 30LL * 86400 * 1000000) << published << " " << original;
  for (const std::string& entry : besideUserData(id)) {
    EXPECT_FALSE(entry.starts_with(".restore-") || entry.starts_with(".pending-")) << entry;
  }
  const std::filesystem::path snapshots = home.path() + "/Halvestra/backups/snapshots/" + id;
  if (std::filesystem::exists(snapshots)) {
    for (const auto& e : std::filesystem::directory_iterator(snapshots)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".pending-")) << e.path();
    }
  }
  const std::string audit = call("GET", "/audit").body;
  EXPECT_NE(audit.find(R"("action":"cookies_batch_public_source_authorized","entityType":"operation","entityId":")" +
                       std::string(32, '2')),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find("second"), std::string::npos);

  // The target is free again: a second upload goes live, and its retirement is repeat-safe.
  up = call("POST", "/cookie-batch-publication-sources", uploadBody(agent, number, '3', '4'));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string second = textMember(up.body, "sourceCapabilityId");
  const std::string retire =
      R"({"format":"halvestra.local-cookie-batch-publication-source-retire-request","version":1,"agentInstanceId":")" +
      agent + R"(","sourceCapabilityId":")" + second + R"(","requestKey":")" + std::string(32, '3') +
      R"(","operationId":")" + std::string(32, '4') + R"("})";
  HttpResponse retired = call("POST", "/cookie-batch-publication-sources/" + second + "/retire", retire);
  ASSERT_EQ(retired.status, 200) << retired.body;
  EXPECT_NE(retired.body.find(R"("sourceRetired":true,"writeAuthority":false)"), std::string::npos) << retired.body;
  EXPECT_EQ(call("POST", "/cookie-batch-publication-sources/" + second + "/retire", retire).body, retired.body);
  EXPECT_EQ(call("GET", "/cookie-batch-publication-sources/" + second).status, 422);
}

}  // namespace
}  // namespace halvestra::testing
