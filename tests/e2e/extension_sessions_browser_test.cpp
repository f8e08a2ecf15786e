// Controlled extension sessions through the real agent: Debian's Chromium as "chrome", visible on
// a private X display, loads a tiny manifest-v3 folder that lies outside the data root. The
// envelope's refusals, the read-only preview, and one session from start to close with its
// audit pairs; the refusals of starts that no longer match what the preview saw.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/controlled_browser_runs.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kContract = "extension_session_contract_invalid";
const std::string kContractMessage = "扩展会话请求或本次归属未确认；未知结果不得重试加载";
const std::string kUnavailable = "extension_session_unavailable";
const std::string kUnavailableMessage = "扩展会话归属、来源或实际回执未完整确认；不会重放加载";

bool memberBool(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isBool() && m->asBool();
}

class ExtensionSessions : public ControlledBrowserRuns<RestartableAgentTest> {
 protected:
  // The address lookup that a proxied start's proxy test asks through the upstream proxy.
  static inline std::unique_ptr<LoopbackServer> lookup;

  static void SetUpTestSuite() {
    x = XDisplay::start({});
    lookup = LoopbackServer::startHttp({.tls = processTestCA().issue("lookup", {}, {"127.0.0.1"})},
                                       [](HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.7"})"); });
  }
  static void TearDownTestSuite() {
    lookup.reset();
    x.reset();
  }

  ExtensionSessions() {
    agentEnv = {{"DISPLAY", x->display()}, {"SSL_CERT_FILE", processTestCA().caFile()}};
    fs::create_directories(home.join("Halvestra"));
    std::ofstream(home.join("Halvestra/outside-services.json"))
        << R"({"addressLookupURL":"https://127.0.0.1:)" << lookup->port() << "\"}";
    fs::create_directories(folder.path() + "/ext/icons");
    std::ofstream(folder.path() + "/ext/manifest.json")
        << R"({"manifest_version":3,"name":"Tiny Session","version":"1.2","description":"x"})";
    std::ofstream(folder.path() + "/ext/icons/a&b.txt") << "icon";
  }

  std::string source() const { return folder.path() + "/ext"; }

  HttpResponse send(const std::string& method, const std::string& path, const std::string& body,
                    const HttpHeaders& headers = jsonType) {
    HttpResponse r = http->request(method, "/local/v1/extension-sessions" + path, headers, body);
    EXPECT_EQ(r.header("Pragma"), "no-cache") << method << " " << path;
    return r;
  }
  std::string createProfile(const std::string& extra = "") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"ext","browser":"chrome")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  std::string previewBody(const std::string& id, const std::string& dir) {
    return R"({"profileId":")" + id + R"(","sourceDirectory":)" + json::quote(dir) + "}";
  }
  std::string startBody(const json::Value& p, const std::string& dir) {
    return R"({"profileId":")" + memberText(p, "profileId") + R"(","sourceDirectory":)" + json::quote(dir) +
           R"(,"sourceSha256":")" + memberText(p, "sourceSha256") + R"(","profileSha256":")" +
           memberText(p, "profileSha256") + R"(","profileUpdatedAt":")" + memberText(p, "profileUpdatedAt") +
           R"(","browserVersion":")" + memberText(p, "browserVersion") + R"(","executableSha256":")" +
           memberText(p, "executableSha256") + R"(","confirmExecution":true})";
  }
  void expectError(const HttpResponse& r, int status, const std::string& code, const std::string& message,
                   const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.body, errorBody(code, message)) << what;
  }
  int64_t audits(const std::string& action) {
    return count("SELECT count(*) FROM audit WHERE action='" + action + "' AND entity_type='profile' AND detail='" +
                 "当前所属扩展会话；不恢复历史关联或重放加载'");
  }

  TempDir folder;
};

TEST_F(ExtensionSessions, EnvelopeRefusalsAndPreview) {
  const std::string id = createProfile();
  const std::string body = previewBody(id, source());
  const std::string sid(32, 'a');
  struct Case {
    std::string what, method, path, body;
    HttpHeaders headers;
  };
  const std::vector<Case> contract = {
      {"HEAD on a session", "HEAD", "/" + sid, "", {}},
      {"GET with a body", "GET", "/" + sid, "x", jsonType},
      {"upper-case id", "GET", "/" + std::string(32, 'A'), "", {}},
      {"31-character id", "GET", "/" + std::string(31, 'a'), "", {}},
      {"33-character id", "GET", "/" + std::string(33, 'a'), "", {}},
      {"percent-escaped id", "GET", "/%61" + std::string(31, 'a'), "", {}},
      {"a query", "POST", "/preview?x=1", body, jsonType},
      {"a bare question mark", "POST", "/preview?", body, jsonType},
      {"4097 bytes", "POST", "/preview", body + std::string(4097 - body.size(), ' '), jsonType},
      {"text/plain", "POST", "/preview", body, {{"Content-Type", "text/plain"}}},
      {"no media type", "POST", "/preview", body, {}},
      {"an empty body", "POST", "/preview", "", jsonType},
      {"a third member", "POST", "/preview", R"({"profileId":")" + id + R"(","sourceDirectory":"/x","z":1})", jsonType},
      {"a missing member", "POST", "/preview", R"({"profileId":")" + id + R"("})", jsonType},
      {"a null member", "POST", "/preview", R"({"profileId":")" + id + R"(","sourceDirectory":null})", jsonType},
      {"a relative folder", "POST", "/preview", previewBody(id, "ext"), jsonType},
      {"an uncleaned folder", "POST", "/preview", previewBody(id, source() + "/../ext"), jsonType},
      {"a backslash", "POST", "/preview", previewBody(id, source() + "\\x"), jsonType},
      {"241 bytes", "POST", "/preview", previewBody(id, "/" + std::string(240, 'a')), jsonType},
      {"confirmExecution false", "POST", "",
       R"({"profileId":")" + id + R"(","sourceDirectory":"/x","sourceSha256":")" + std::string(64, 'a') +
           R"(","profileSha256":")" + std::string(64, 'a') + R"(","profileUpdatedAt":"2026-01-01T00:00:00Z",)" +
           R"("browserVersion":"1.2.3.4","executableSha256":")" + std::string(64, 'a') + R"(","confirmExecution":false})",
       jsonType},
      {"an upper-case digest", "POST", "",
       R"({"profileId":")" + id + R"(","sourceDirectory":"/x","sourceSha256":")" + std::string(64, 'A') +
           R"(","profileSha256":")" + std::string(64, 'a') + R"(","profileUpdatedAt":"2026-01-01T00:00:00Z",)" +
           R"("browserVersion":"1.2.3.4","executableSha256":")" + std::string(64, 'a') + R"(","confirmExecution":true})",
       jsonType},
  };
  for (const Case& c : contract) {
    HttpResponse r = send(c.method, c.path, c.body, c.headers);
    if (c.method == "HEAD") {
      EXPECT_EQ(r.status, 422) << c.what;
    } else {
      expectError(r, 422, kContract, kContractMessage, c.what);
    }
  }

  // A body of exactly 4096 bytes is read; a mixed-case media type passes.
  HttpResponse previewed = send("POST", "/preview", body + std::string(4096 - body.size(), ' '),
                                {{"Content-Type", "Application/JSON"}});
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  const json::Value p = replyData(previewed);
  EXPECT_EQ(memberNames(p), (std::vector<std::string>{"profileId", "sourceSha256", "profileSha256", "profileUpdatedAt",
                                                      "browser", "browserVersion", "executableSha256", "name",
                                                      "version", "checkedAtUnix", "scope", "executionAuthority"}));
  EXPECT_EQ(memberText(p, "scope"), "source-preview-only");
  EXPECT_FALSE(memberBool(p, "executionAuthority"));
  EXPECT_EQ(memberText(p, "name"), "Tiny Session");
  EXPECT_EQ(memberText(p, "version"), "1.2");
  EXPECT_EQ(memberText(p, "browser"), "chrome");
  EXPECT_EQ(memberText(p, "sourceSha256").size(), 64u);
  EXPECT_EQ(memberText(p, "executableSha256").size(), 64u);
  EXPECT_FALSE(fs::exists(userData(id)));
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);

  // Profiles and folders the plain preview does not admit.
  const std::string proxy = textMember(
      call("POST", "/proxies", R"({"name":"p","scheme":"http","host":"127.0.0.1","port":3128})").body, "id");
  struct Refusal {
    std::string what, body;
  };
  const std::vector<Refusal> refused = {
      {"proxied profile", previewBody(createProfile(R"(,"proxyId":")" + proxy + "\""), source())},
      {"start URLs", previewBody(createProfile(R"(,"startUrls":["http://127.0.0.1:9/"])"), source())},
      {"chromium profile", previewBody(textMember(call("POST", "/profiles", R"({"name":"k","browser":"chromium"})").body, "id"), source())},
      {"edge profile", previewBody(textMember(call("POST", "/profiles", R"({"name":"e","browser":"edge"})").body, "id"), source())},
      {"folder inside the data root", previewBody(id, home.path() + "/Halvestra/profiles")},
      {"folder containing the data root", previewBody(id, home.path())},
      {"folder without manifest", previewBody(id, folder.path() + "/ext/icons")},
      {"unknown profile", previewBody(std::string(32, 'f'), source())},
  };
  for (const Refusal& c : refused) expectError(send("POST", "/preview", c.body), 409, kUnavailable, kUnavailableMessage, c.what);
  expectError(send("GET", "/" + sid, ""), 409, kUnavailable, kUnavailableMessage, "unknown session");
}

TEST_F(ExtensionSessions, SessionFromStartToClose) {
  const std::string id = createProfile();
  HttpResponse previewed = send("POST", "/preview", previewBody(id, source()));
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  const json::Value p = replyData(previewed);
  const std::string start = startBody(p, source());

  // Starts that no longer match the preview start nothing and write nothing.
  const int64_t auditsBefore = auditCount();
  for (const std::string member : {"sourceSha256", "profileSha256", "executableSha256"}) {
    std::string changed = start;
    const std::string was = memberText(p, member);
    changed.replace(changed.find(was), was.size(), std::string(64, '0'));
    expectError(send("POST", "", changed), 409, kUnavailable, kUnavailableMessage, member);
  }
  {
    std::string changed = start;
    const std::string was = memberText(p, "browserVersion");
    changed.replace(changed.find("\"" + was + "\""), was.size() + 2, "\"1.2.3.4\"");
    expectError(send("POST", "", changed), 409, kUnavailable, kUnavailableMessage, "browserVersion");
  }
  EXPECT_EQ(auditCount(), auditsBefore);
  EXPECT_FALSE(browserOn(userData(id)));

  HttpResponse started = send("POST", "", start);
  ASSERT_EQ(started.status, 200) << started.body;
  const json::Value facts = replyData(started);
  EXPECT_EQ(memberNames(facts), (std::vector<std::string>{"sessionId", "profileId", "runId", "browser",
                                                          "browserVersion", "extensionId", "sourceSha256",
                                                          "checkedAtUnix", "loaded", "removed", "scope",
                                                          "restartPreserved"}));
  EXPECT_TRUE(memberBool(facts, "loaded"));
  EXPECT_FALSE(memberBool(facts, "removed"));
  EXPECT_EQ(memberText(facts, "scope"), "current-owned-session");
  EXPECT_FALSE(memberBool(facts, "restartPreserved"));
  EXPECT_EQ(memberText(facts, "sourceSha256"), memberText(p, "sourceSha256"));
  const std::string extensionId = memberText(facts, "extensionId");
  EXPECT_EQ(extensionId.size(), 32u);
  EXPECT_EQ(extensionId.find_first_not_of("abcdefghijklmnop"), std::string::npos);
  const std::string sid = memberText(facts, "sessionId");

  const json::Value running = replyData(call("GET", "/profiles/" + id));
  EXPECT_EQ(memberText(running, "status"), "running");
  const std::vector<std::string> args = commandLine(running.find("pid")->asInt64().value_or(0));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--enable-unsafe-extension-debugging"), 1);
  for (const std::string& a : args) {
    EXPECT_FALSE(a.starts_with("--load-extension")) << a;
    EXPECT_NE(a, "--headless");
  }
  EXPECT_EQ(audits("extension_session_load_intent"), 1);
  EXPECT_EQ(audits("extension_session_load_confirmed"), 1);

  HttpResponse queried = send("GET", "/" + sid, "", {});
  ASSERT_EQ(queried.status, 200) << queried.body;
  EXPECT_TRUE(memberBool(replyData(queried), "loaded"));

  HttpResponse state = send("GET", "/" + sid + "/state", "", {});
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(memberText(replyData(state), "state"), "enabled");

  HttpResponse page = send("POST", "/" + sid + "/management-page", "", {});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(memberNames(replyData(page)), (std::vector<std::string>{"sessionId", "profileId", "opened", "scope"}));
  EXPECT_EQ(memberText(replyData(page), "scope"), "current-owned-session-native-management");
  EXPECT_EQ(audits("extension_session_management_page_intent"), 1);
  EXPECT_EQ(audits("extension_session_management_page_confirmed"), 1);

  HttpResponse removed = send("POST", "/" + sid + "/remove", "", {});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(memberBool(replyData(removed), "loaded"));
  EXPECT_TRUE(memberBool(replyData(removed), "removed"));
  EXPECT_EQ(audits("extension_session_uninstall_intent"), 1);
  EXPECT_EQ(audits("extension_session_uninstall_confirmed"), 1);
  // A second removal is refused and the session stays.
  expectError(send("POST", "/" + sid + "/remove", "", {}), 409, kUnavailable, kUnavailableMessage, "second remove");
  HttpResponse absent = send("GET", "/" + sid + "/state", "", {});
  ASSERT_EQ(absent.status, 200) << absent.body;
  EXPECT_EQ(memberText(replyData(absent), "state"), "absent");
  EXPECT_TRUE(memberBool(replyData(absent), "uninstallConfirmed"));

  for (int round = 0; round < 2; ++round) {
    HttpResponse closed = send("POST", "/" + sid + "/close", "", {});
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.body, R"({"data":{"sessionId":")" + sid + R"(","profileId":")" + id +
                               R"(","closed":true,"runRetired":true}})" + "\n");
  }
  EXPECT_FALSE(browserOn(userData(id)));
  EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + id)), "status"), "stopped");
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id='" + id + "' AND stopped_at IS NULL"), 0);
  expectError(send("GET", "/" + sid, "", {}), 409, kUnavailable, kUnavailableMessage, "query after close");
}

TEST_F(ExtensionSessions, RuntimeStopAndShutdownEndTheSession) {
  const std::string id = createProfile();
  const json::Value p = replyData(send("POST", "/preview", previewBody(id, source())));
  HttpResponse started = send("POST", "", startBody(p, source()));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = memberText(replyData(started), "sessionId");

  // A stop through the runtime ends the session: the next query is refused, close still answers.
  ASSERT_EQ(call("POST", "/profiles/" + id + "/stop").status, 200);
  EXPECT_TRUE(eventually([&] { return !browserOn(userData(id)); }));
  expectError(send("GET", "/" + sid, "", {}), 409, kUnavailable, kUnavailableMessage, "query after stop");
  EXPECT_EQ(send("POST", "/" + sid + "/close", "", {}).status, 200);

  // A live session at shutdown: the browser goes, the agent exits 0, the run is stopped.
  const json::Value again = replyData(send("POST", "/preview", previewBody(id, source())));
  ASSERT_EQ(send("POST", "", startBody(again, source())).status, 200);
  ASSERT_TRUE(browserOn(userData(id)));
  stop();
  EXPECT_FALSE(browserOn(userData(id)));
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id='" + id + "' AND stopped_at IS NULL"), 0);
}

TEST_F(ExtensionSessions, ProxiedProfileThroughTheContextRoutes) {
  const std::string secret = "ctx-proxy-secret-9w";
  auto socks = startSocks5Server({.user = "so", .password = secret});
  const std::string proxyBody = R"({"name":"s","scheme":"socks5","host":"127.0.0.1","port":)" +
                                std::to_string(socks->port()) + R"(,"username":"so","password":")" + secret + "\"}";
  const std::string proxy = textMember(call("POST", "/proxies", proxyBody).body, "id");
  ASSERT_EQ(proxy.size(), 32u);
  const std::string id = createProfile(R"(,"proxyId":")" + proxy + "\"");
  std::string replies;

  HttpResponse previewed = send("POST", "/context-preview", previewBody(id, source()));
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  replies += previewed.body;
  const json::Value ctx = replyData(previewed);
  EXPECT_EQ(memberNames(ctx), (std::vector<std::string>{"preview", "proxy"}));
  const json::Value facts = *ctx.find("proxy");
  EXPECT_EQ(memberNames(facts),
            (std::vector<std::string>{"proxyId", "scheme", "hasCredentials", "updatedAt", "configurationTag"}));
  EXPECT_EQ(memberText(facts, "proxyId"), proxy);
  EXPECT_TRUE(memberBool(facts, "hasCredentials"));
  const std::string tag = memberText(facts, "configurationTag");
  EXPECT_EQ(tag.size(), 64u);
  auto contextStart = [&](const std::string& proxyJson) {
    std::string body = startBody(*ctx.find("preview"), source());
    body.pop_back();
    return body + R"(,"proxy":)" + proxyJson + "}";
  };
  const std::string echoed = json::write(facts);

  // The plain routes refuse a proxied profile; null facts, or a tag one character off, too.
  expectError(send("POST", "/preview", previewBody(id, source())), 409, kUnavailable, kUnavailableMessage, "plain");
  expectError(send("POST", "/context-start", contextStart("null")), 409, kUnavailable, kUnavailableMessage, "null");
  std::string offByOne = echoed;
  const size_t at = offByOne.find(tag) + 63;
  offByOne[at] = offByOne[at] == '0' ? '1' : '0';
  expectError(send("POST", "/context-start", contextStart(offByOne)), 409, kUnavailable, kUnavailableMessage, "tag");
  // Malformed facts are the contract error.
  std::string capital = echoed;
  capital.replace(capital.find("socks5"), 6, "SOCKS5");
  expectError(send("POST", "/context-start", contextStart(capital)), 422, kContract, kContractMessage, "scheme");
  expectError(send("POST", "/context-start", contextStart(echoed) + " x"), 422, kContract, kContractMessage, "trail");

  HttpResponse started = send("POST", "/context-start", contextStart(echoed));
  ASSERT_EQ(started.status, 200) << started.body;
  replies += started.body;
  const std::string sid = memberText(replyData(started), "sessionId");
  const json::Value running = replyData(call("GET", "/profiles/" + id));
  const std::vector<std::string> args = commandLine(running.find("pid")->asInt64().value_or(0));
  EXPECT_EQ(std::count_if(args.begin(), args.end(),
                          [](const std::string& a) { return a.starts_with("--proxy-server=http://127.0.0.1:"); }),
            1);
  for (const std::string& a : args) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  HttpResponse queried = send("GET", "/" + sid, "", {});
  EXPECT_EQ(queried.status, 200) << queried.body;
  replies += queried.body;
  ASSERT_EQ(send("POST", "/" + sid + "/close", "", {}).status, 200);

  // A re-saved proxy changes the tag: the earlier facts no longer start anything.
  ASSERT_EQ(call("PUT", "/proxies/" + proxy, proxyBody).status, 200);
  expectError(send("POST", "/context-start", contextStart(echoed)), 409, kUnavailable, kUnavailableMessage, "resaved");
  HttpResponse fresh = send("POST", "/context-preview", previewBody(id, source()));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(memberText(*replyData(fresh).find("proxy"), "configurationTag"), tag);

  // So does a restart of the agent, with nothing changed.
  const std::string beforeRestart = json::write(*replyData(fresh).find("proxy"));
  stop();
  start();
  std::string body = startBody(*replyData(fresh).find("preview"), source());
  body.pop_back();
  expectError(send("POST", "/context-start", body + R"(,"proxy":)" + beforeRestart + "}"), 409, kUnavailable,
              kUnavailableMessage, "restart");

  stop();
  EXPECT_EQ(replies.find(secret), std::string::npos);
  EXPECT_EQ(agent->stdoutText().find(secret), std::string::npos);
  EXPECT_EQ(agent->stderrText().find(secret), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%" + secret + "%'"), 0);
}

TEST_F(ExtensionSessions, StartPagesOpenAsTargetsTheServerSees) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto site = LoopbackServer::startHttp({}, [&](HttpExchange& ex) {
    ex.respond(200, "<html>page</html>", {{"Content-Type", "text/html"}});
    std::lock_guard lock(mu);
    seen.push_back(ex.target);
    cv.notify_all();
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(site->port());
  const std::string id = createProfile(R"(,"startUrls":[")" + origin + R"(/one",")" + origin + R"(/two"])");

  // Neither the plain nor the proxy-context routes take a profile with start pages.
  expectError(send("POST", "/preview", previewBody(id, source())), 409, kUnavailable, kUnavailableMessage, "plain");
  expectError(send("POST", "/context-preview", previewBody(id, source())), 409, kUnavailable, kUnavailableMessage,
              "context");
  HttpResponse previewed = send("POST", "/startup-preview", previewBody(id, source()));
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  const json::Value pv = replyData(previewed);
  EXPECT_EQ(memberNames(pv), (std::vector<std::string>{"preview", "proxy", "navigation"}));
  EXPECT_TRUE(pv.find("proxy")->isNull());
  const std::string navigation = json::write(*pv.find("navigation"));
  EXPECT_EQ(navigation, R"({"count":2,"origins":[")" + origin + R"(",")" + origin + R"("]})");
  std::string base = startBody(*pv.find("preview"), source());
  base.pop_back();
  base += R"(,"proxy":null,"navigation":)";

  // A summary whose origin carries a path, or whose count is off, is the contract error.
  std::string withPath = navigation;
  withPath.replace(withPath.rfind('"'), 1, "/\"");
  expectError(send("POST", "/startup-start", base + withPath + "}"), 422, kContract, kContractMessage, "path");
  expectError(send("POST", "/startup-start", base + R"({"count":1,"origins":[]})" + "}"), 422, kContract,
              kContractMessage, "count");

  HttpResponse started = send("POST", "/startup-start", base + navigation + "}");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::Value reply = replyData(started);
  EXPECT_EQ(memberNames(reply), (std::vector<std::string>{"session", "navigation"}));
  const json::Value facts = *reply.find("navigation");
  EXPECT_EQ(memberNames(facts), (std::vector<std::string>{"configuredCount", "intentsRecorded", "callsStarted",
                                                          "targetsObserved", "checkedAtUnix", "httpSuccessVerified",
                                                          "scope"}));
  for (const std::string member : {"configuredCount", "intentsRecorded", "callsStarted", "targetsObserved"}) {
    EXPECT_EQ(facts.find(member)->asInt64().value_or(-1), 2) << member;
  }
  EXPECT_FALSE(memberBool(facts, "httpSuccessVerified"));
  EXPECT_EQ(memberText(facts, "scope"), "configured-startup-targets-only");
  for (const std::string action : {"extension_session_startup_intent", "extension_session_startup_call",
                                   "extension_session_startup_target_observed"}) {
    EXPECT_EQ(audits(action), 2) << action;
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kEventBound, [&] {
      return std::count(seen.begin(), seen.end(), "/one") >= 1 && std::count(seen.begin(), seen.end(), "/two") >= 1;
    }));
  }
  // The start pages were not on the command line.
  const json::Value running = replyData(call("GET", "/profiles/" + id));
  for (const std::string& a : commandLine(running.find("pid")->asInt64().value_or(0))) {
    EXPECT_EQ(a.find(origin), std::string::npos) << a;
  }
  const std::string sid = memberText(*reply.find("session"), "sessionId");
  EXPECT_EQ(send("POST", "/" + sid + "/close", "", {}).status, 200);

  // A start page the session rule does not admit keeps the profile out of this flavour.
  const std::string other = createProfile(R"(,"startUrls":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html"])");
  expectError(send("POST", "/startup-preview", previewBody(other, source())), 409, kUnavailable, kUnavailableMessage,
              "extension page");
}

TEST_F(ExtensionSessions, EightStartsPerAgentRunEvenWhenTheyFailed) {
  const std::string id = createProfile();
  HttpResponse previewed = send("POST", "/preview", previewBody(id, source()));
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  const json::Value p = replyData(previewed);
  const std::string body = startBody(p, source());
  std::string stale = body;
  const std::string digest = memberText(p, "sourceSha256");
  stale.replace(stale.find(digest), digest.size(), std::string(64, '0'));
  // A start refused by decoding uses up nothing.
  expectError(send("POST", "", stale.substr(0, stale.size() - 1)), 422, kContract, kContractMessage, "decoding");
  for (int i = 0; i < 8; ++i) expectError(send("POST", "", stale), 409, kUnavailable, kUnavailableMessage, "stale");
  expectError(send("POST", "", body), 409, kUnavailable, kUnavailableMessage, "ninth");
  EXPECT_FALSE(browserOn(userData(id)));
  // A new agent run has its eight again.
  stop();
  start();
  HttpResponse again = send("POST", "", startBody(replyData(send("POST", "/preview", previewBody(id, source()))), source()));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(send("POST", "/" + memberText(replyData(again), "sessionId") + "/close", "", {}).status, 200);
}

TEST_F(ExtensionSessions, KilledAgentLeavesNoBrowserAndNoSession) {
  const std::string id = createProfile();
  const json::Value p = replyData(send("POST", "/preview", previewBody(id, source())));
  HttpResponse started = send("POST", "", startBody(p, source()));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = memberText(replyData(started), "sessionId");
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  EXPECT_TRUE(eventually([&] { return !browserOn(userData(id)); }));
  start();
  EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + id)), "status"), "stopped");
  expectError(send("GET", "/" + sid, "", {}), 409, kUnavailable, kUnavailableMessage, "old session");
  HttpResponse fresh = send("POST", "", startBody(replyData(send("POST", "/preview", previewBody(id, source()))), source()));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(send("POST", "/" + memberText(replyData(fresh), "sessionId") + "/close", "", {}).status, 200);
}

}  // namespace
}  // namespace halvestra::testing
