/*
 * Runs the agent as a separate process and compares its health, capabilities and shutdown replies
 * byte for byte with bodies built here. The first test starts two agents in turn on one home: the
 * first shows a fresh store, then the test edits the migration row in SQLite while no agent runs,
 * and the second agent must report that edit. The second test holds one shutdown request half sent
 * while another triggers the shutdown, then completes it and expects the same answer. In both
 * tests the agent must end with exit code 0 and no signal.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/agent_options.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

// Both arguments go into the JSON as they are. The migration is therefore passed as ready JSON,
// either null or a whole object, and the data root must be a path that needs no escaping.
std::string healthBody(const std::string& dataRoot, const std::string& lastMigration) {
  return R"({"data":{"dataRoot":")" + dataRoot +
         R"(","minDesktopVersion":"0.35.14","mode":"local","product":"Halvestra","protocolVersion":1,)"
         R"("schemaVersion":63,"status":"ok","storage":{"lastMigration":)" + lastMigration +
         R"(,"schemaVersion":63},"version":"0.35.314"}})" + "\n";
}

// Adjacent literals join into one compact line ending in a newline. The comparison is exact, so a
// capability added, dropped or moved in the agent has to be changed here at the same place.
const std::string capabilitiesBody =
    R"({"data":{"adaptiveLayout":true,"cloneMode":"configuration_only","cloudSync":false,)"
    R"("cookieImport":true,"cookieImportScope":"local_api_persistent_nonpartitioned_no_conflicts",)"
    R"("cookieJSONV2Export":true,"cookieJSONV2ExportScope":"local_api_persistent_nonpartitioned_samesite_v2",)"
    R"("cookieJSONV2Import":true,"cookieJSONV2ImportScope":"local_api_persistent_nonpartitioned_samesite_v2",)"
    R"("cookieJSONV2Rehearsal":true,"cookieJSONV2RehearsalScope":"local_api_cookie_rehearsal_v2",)"
    R"("cookieSkipImport":true,"cookieSkipImportScope":"local_api_persistent_nonpartitioned_skip_existing",)"
    R"("deepFingerprint":false,"diagonalLayout":true,"displaySelection":true,"extensionsManaged":false,)"
    R"("groups":true,"localCookieImportJobs":true,"localCookieJSONV2ExportJobs":true,)"
    R"("localCookieJSONV2ImportJobs":true,"localCookieJSONV2RehearsalJobs":true,"localCookieRehearsalJobs":true,)"
    R"("localCookieSkipImportJobs":true,"localDataInventory":true,"localEncryptedSnapshots":true,)"
    R"("localPersistentCookieRehearsalJobs":true,"localPlatformPassword":true,"localTOTP":true,)"
    R"("localeScope":"browser_language_argument","nativeBrowser":true,"operationJournal":true,"payments":false,)"
    R"("persistentCookieRehearsal":true,"persistentCookieRehearsalScope":"local_api_persistent_cookie_rehearsal",)"
    R"("primaryDisplayGrid":true,"profileIsolation":true,"proxyAuthentication":true,)"
    R"("proxyProtocols":["http","https","socks5"],"proxyTest":true,"recycleBin":true,"restorePreview":true,)"
    R"("runHistory":true,"systemNetworkIsolation":false,"timezoneOverride":false,"windowLayoutPreferences":true}})"
    "\n";

const std::string shutdownBody = "{\"data\":{\"ok\":true}}\n";

// Ends the agent as Ctrl-C would and demands a clean exit. The ASSERT leaves only this function,
// so a caller with steps still to run wraps the call in ASSERT_NO_FATAL_FAILURE.
void stop(AgentProcess& agent) {
  agent.sendSignal(SIGINT);
  auto status = agent.waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent.stderrText();
}

TEST(HealthTest, ReportsTheAgentAndItsStorage) {
  TempDir home;
  auto options = agentOptions();
  // Both agents below get this folder, which is how the second one finds the database the first
  // one made.
  options.appDataDir = home.path();
  {
    // The block ends with the agent stopped, so the database isn't in use by it when the next
    // block writes to it directly.
    auto agent = AgentProcess::start(options);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    HttpClient http(ready->port, ready->token);

    auto health = http.request("GET", "/local/v1/health");
    EXPECT_EQ(health.status, 200);
    // A newly created store has no upgrade behind it, hence null although the schema is already at
    // 63.
    EXPECT_EQ(health.body, healthBody(agent->defaultDataRoot(), "null"));

    auto capabilities = http.request("GET", "/local/v1/capabilities");
    EXPECT_EQ(capabilities.status, 200);
    EXPECT_EQ(capabilities.body, capabilitiesBody);

    // Both pass admission like every other route.
    for (const char* path : {"/local/v1/health", "/local/v1/capabilities"}) {
      // The override gives Authorization no value, so the request comes without the token and must
      // not get any data member back.
      auto refused = http.request("GET", path, {{"Authorization", std::nullopt}});
      EXPECT_EQ(refused.status, 401) << path;
      EXPECT_EQ(refused.body.find("\"data\""), std::string::npos) << path;
    }
    // The path exists but is served for POST, so a GET is answered 405 and not 404.
    EXPECT_EQ(http.request("GET", "/local/v1/shutdown").status, 405);
    ASSERT_NO_FATAL_FAILURE(stop(*agent));
  }

  // An earlier upgrade, as its history row records it, is what health reports.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home.join("Halvestra/metadata.sqlite").c_str(), &db), SQLITE_OK);
    // The statement has no WHERE and changes every history row. from_version 40 becomes
    // fromVersion, applied_at becomes completedAt and a filled backup_id turns backupCreated true,
    // while toVersion 63 comes from what the row already held. Had the first agent left no such
    // table, the UPDATE would fail here.
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE migration_history SET from_version=40,applied_at='2024-05-06T07:08:09.5Z',"
                           "backup_id='0123456789abcdef0123456789abcdef'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto agent = AgentProcess::start(options);
  auto ready = agent->waitReady();
  ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
  auto health = HttpClient(ready->port, ready->token).request("GET", "/local/v1/health");
  EXPECT_EQ(health.body,
            healthBody(agent->defaultDataRoot(),
                       R"({"fromVersion":40,"toVersion":63,"backupCreated":true,"completedAt":"2024-05-06T07:08:09.5Z"})"));
  stop(*agent);
}

// The second request is already in flight (its header half sent) when the first one triggers
// the shutdown: both are answered, and the agent shuts down once, in order.
TEST(HealthTest, TwoShutdownRequestsMakeOneOrderlyShutdown) {
  auto agent = AgentProcess::start(agentOptions());
  auto ready = agent->waitReady();
  ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();

  // Opened before the first request is made, since a new connection might find the agent no longer
  // accepting once the shutdown has begun.
  HttpConnection second(ready->port, ready->token);
  const std::string body = R"({"ignored":true})";
  const std::string secondRequest = formatRequest(ready->port, ready->token, "POST", "/local/v1/shutdown",
                                                  {{"Content-Type", "application/json"}}, body, true);
  const size_t headerEnd = secondRequest.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  // headerEnd is where the blank line's four bytes begin, so the agent has every header but not
  // the end of the head. The rest, sent later, starts with those four bytes and then the body.
  second.send(secondRequest.substr(0, headerEnd));

  HttpConnection first(ready->port, ready->token);
  // Waiting for the whole reply here makes sure that the shutdown has been requested before the
  // second request is completed.
  auto firstReply = first.request("POST", "/local/v1/shutdown");
  EXPECT_EQ(firstReply.status, 200);
  EXPECT_EQ(firstReply.body, shutdownBody);

  second.send(secondRequest.substr(headerEnd));
  auto r = second.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, shutdownBody);

  // No signal is sent in this test: the exit has to come from the requests alone.
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
  EXPECT_EQ(agent->stdoutText().find("startup_error"), std::string::npos) << agent->stdoutText();
  EXPECT_EQ(agent->stderrText(), "");
}

}  // namespace
}  // namespace halvestra::testing
