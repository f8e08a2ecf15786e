/*
 * Runs an agent for each test and checks how it keeps two secrets of a profile, the account
 * password and the authenticator key. Both follow the same path: save with an expected version,
 * read the status, use the secret, change the account name, see the use refused, delete with the
 * version. The version returned by the save is needed for the delete, so the order of steps
 * matters. Codes are compared with a separate calculation made here, and each test ends by
 * searching the audit log and the agent's output for traces of the secret.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

// Builds the exact status answer, closing newline included. A profile without a saved secret is
// expected to give false, false and an empty updatedAt.
std::string statusBody(bool configured, bool matched, const std::string& updatedAt) {
  return std::string(R"({"data":{"configured":)") + (configured ? "true" : "false") +
         R"(,"accountMatched":)" + (matched ? "true" : "false") + R"(,"updatedAt":")" + updatedAt + "\"}}\n";
}

// RFC 6238 with HMAC-SHA-1, 30-second steps and six digits, written out here on its own.
std::string referenceCode(const std::string& key, int64_t step) {
  unsigned char msg[8];
  // The step goes in as eight bytes, highest first: step 1 becomes seven zero bytes followed by 1.
  // A different byte order would give a different code.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(static_cast<uint64_t>(step) >> (56 - 8 * i));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, md, &len);
  // The low four bits of the last byte pick an offset from 0 to 15. A SHA-1 digest has 20 bytes,
  // so the four bytes read from there end at index 18 at the latest.
  const int off = md[len - 1] & 0xF;
  // Masking the top bit leaves a 31-bit number, so signedness cannot affect the remainder taken
  // below.
  const uint32_t bin = ((md[off] & 0x7Fu) << 24) | (md[off + 1] << 16) | (md[off + 2] << 8) | md[off + 3];
  char out[7];
  // Leading zeros belong to the code: a remainder of 42 is written as 000042. The buffer holds six
  // digits and the null.
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

// Whole seconds with a Z suffix, so 60 gives 1970-01-01T00:01:00Z. The text must match the agent's
// validUntil character for character.
std::string utcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ProfileSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = AgentProcess::start(agentOptions());
    auto ready = agent->waitReady();
    // A fatal failure here stops SetUp before ready is dereferenced and skips the test body.
    // TearDown still runs, which works because agent is already set.
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }
  void TearDown() override {
    // The signal has to come before the wait, which would otherwise wait on an agent that nobody
    // told to stop.
    agent->sendSignal(SIGINT);
    agent->waitExit();
  }

  // Platform and username together form the account that a secret saved later is tied to.
  std::string createProfile(const std::string& platform, const std::string& username) {
    auto r = http->request("POST", "/local/v1/profiles", jsonType,
                           R"({"name":"p","platform":")" + platform + R"(","platformUsername":")" + username + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // Sends the platform as shop again, the value the tests create with, so the username is what
  // changes.
  void setUsername(const std::string& id, const std::string& username) {
    auto r = http->request("PUT", "/local/v1/profiles/" + id, jsonType,
                           R"({"name":"p","platform":"shop","platformUsername":")" + username + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Neither the audit log nor anything the agent printed carries the text.
  void expectNowhereOutside(const std::string& secret) {
    // Searches for an exact, case-sensitive substring, so callers pass each spelling that could
    // leak. The output checks cover what the agent has printed up to this moment.
    auto audit = http->request("GET", "/local/v1/audit?limit=500");
    ASSERT_EQ(audit.status, 200);
    EXPECT_EQ(audit.body.find(secret), std::string::npos) << audit.body;
    EXPECT_EQ(agent->stdoutText().find(secret), std::string::npos);
    EXPECT_EQ(agent->stderrText().find(secret), std::string::npos);
  }

  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<HttpClient> http;
};

TEST_F(ProfileSecretsTest, PasswordIsSavedOnceRevealedExactlyAndBoundToTheAccount) {
  const std::string id = createProfile("shop", "alice");
  const std::string path = "/local/v1/profiles/" + id + "/account-password";
  const std::string password = "  hunter 2  ";

  // Leaving the version out and sending null are refused alike. A first save has to state an empty
  // string, meaning that no password is expected to be there yet.
  for (const char* body : {R"({"password":"  hunter 2  "})", R"({"password":"  hunter 2  ","expectedUpdatedAt":null})"}) {
    auto r = http->request("PUT", path, jsonType, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_input", "缺少平台密码版本"));
  }
  const std::string saveBody = R"({"password":"  hunter 2  ","expectedUpdatedAt":""})";
  auto first = http->request("PUT", path, jsonType, saveBody);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string version = textMember(first.body, "updatedAt");
  EXPECT_EQ(first.body, statusBody(true, true, version));
  // The same body again fails although the password is identical, because its empty version no
  // longer fits the one just saved.
  auto second = http->request("PUT", path, jsonType, saveBody);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorBody("conflict", "平台密码已变化，请刷新后重试"));

  auto revealed = http->request("GET", path + "/reveal");
  ASSERT_EQ(revealed.status, 200);
  // The spaces before, inside and after the password must come back untouched.
  EXPECT_EQ(revealed.body, R"({"data":{"password":"  hunter 2  "}})" "\n");

  setUsername(id, "bob");
  // Renaming the account leaves the password and its version in place and only turns
  // accountMatched to false; revealing is what gets refused.
  EXPECT_EQ(http->request("GET", path).body, statusBody(true, false, version));
  auto refused = http->request("GET", path + "/reveal");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, errorBody("conflict", "平台账号已变化，请替换或删除原密码"));

  // The version from the first save still works after the rename, so a password tied to the former
  // account can be deleted.
  auto deleted = http->request("DELETE", path, jsonType, R"({"expectedUpdatedAt":")" + version + "\"}");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  EXPECT_EQ(http->request("GET", path).body, statusBody(false, false, ""));
  // An unknown profile gives 404, whereas a known one without a password has a status body, as the
  // line before shows.
  EXPECT_EQ(http->request("GET", "/local/v1/profiles/nope/account-password").status, 404);
  // A fragment without the outer spaces also catches a trimmed copy of the password.
  expectNowhereOutside("hunter");
}

TEST_F(ProfileSecretsTest, AuthenticatorCodeIsTheCurrentTOTP) {
  const std::string id = createProfile("shop", "alice");
  const std::string path = "/local/v1/profiles/" + id + "/totp";
  // Base32 of "12345678901234567890", typed in groups and lower case.
  const std::string typed = "gezd gnbv-gy3t qojq gezd gnbv gy3t qojq";

  auto missing = http->request("PUT", path, jsonType, R"({"secret":")" + typed + "\"}");
  EXPECT_EQ(missing.body, errorBody("invalid_input", "缺少验证器密钥版本"));
  // The Base32 alphabet has the digits 2 to 7, so the final 1 makes this key malformed.
  auto malformed = http->request("PUT", path, jsonType, R"({"secret":"GEZDGNBVGY3TQOJ1","expectedUpdatedAt":""})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, errorBody("invalid_input", "验证器密钥格式无效"));

  auto saved = http->request("PUT", path, jsonType, R"({"secret":")" + typed + R"(","expectedUpdatedAt":""})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string version = textMember(saved.body, "updatedAt");
  EXPECT_EQ(saved.body, statusBody(true, true, version));
  EXPECT_EQ(http->request("GET", path).body, statusBody(true, true, version));

  const int64_t before = unixSeconds();
  auto code = http->request("GET", path + "/code");
  const int64_t after = unixSeconds();
  ASSERT_EQ(code.status, 200) << code.body;
  // The request was handled somewhere between the two readings of the clock.
  bool found = false;
  // Usually a single step. If the clock moves from 59 to 60 during the request, steps 1 and 2 are
  // both tried, since either may be the one the agent used.
  for (int64_t step = before / 30; step <= after / 30; ++step) {
    // A code is valid until its step ends: step 1 covers seconds 30 to 59, so validUntil is second
    // 60.
    const std::string expected = R"({"data":{"code":")" + referenceCode("12345678901234567890", step) +
                                 R"(","validUntil":")" + utcText((step + 1) * 30) + "\"}}\n";
    found = found || code.body == expected;
  }
  EXPECT_TRUE(found) << code.body;

  setUsername(id, "bob");
  // After the rename no code is given out for the new account; the key has to be entered again.
  auto unbound = http->request("GET", path + "/code");
  EXPECT_EQ(unbound.status, 409);
  EXPECT_EQ(unbound.body, errorBody("conflict", "验证器所属账号已变化或旧密钥未绑定，请重新录入密钥"));

  auto deleted = http->request("DELETE", path, jsonType, R"({"expectedUpdatedAt":")" + version + "\"}");
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  EXPECT_EQ(http->request("GET", path + "/code").status, 404);
  // Three forms are searched for: the key in upper case, as typed, and decoded.
  expectNowhereOutside("GEZDGNBV");
  expectNowhereOutside("gezd");
  expectNowhereOutside("1234567890");
}

}  // namespace
}  // namespace halvestra::testing
