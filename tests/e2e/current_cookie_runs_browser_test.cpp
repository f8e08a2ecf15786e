// Current-run cookie reading through the real agent: Debian's Chromium as "chrome", visible on a
// private X display, opens the profile's loopback start page, which sets one session and one
// persistent cookie and loads a probe image that proves both arrived. The client starts the
// controlled run, previews it, counts its cookies once and stops it; the transport, document and
// stale-run refusals, a client that hangs up, the agent's shutdown and the 1000-cookie limit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/controlled_browser_runs.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

using namespace std::chrono_literals;

// Both values are distinctive strings, so the plain substring searches at the end of the first
// test can only hit a real copy of a cookie value.
const std::string kSessionValue = "hv-session-secret-7q";
const std::string kPersistentValue = "hv-persist-secret-3z";

// The start page and the probe it loads; the probe counts the requests that carried both cookies.
struct StartSite {
  // The server handlers take mu to raise probesWithBoth or chainEnds and then signal cv, which
  // both wait functions share.
  std::mutex mu;
  std::condition_variable cv;
  int probesWithBoth = 0;
  // Members are destroyed in reverse order, so the servers declared from here on go before mu and
  // cv, which their handlers still use.
  std::unique_ptr<LoopbackServer> server;
  // The redirect chain over 127.0.0.2 … 127.0.0.7, each host setting 180 persistent cookies.
  std::vector<std::unique_ptr<LoopbackServer>> chain;
  // Nothing resets this between tests, so a test reads it before its run and waits for one more
  // than it saw.
  int chainEnds = 0;

  std::string startUrl() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/start"; }
  // The front of chain must be host 127.0.0.2. SetUpTestSuite keeps it so by inserting every new
  // server at the beginning.
  std::string chainUrl() const { return "http://127.0.0.2:" + std::to_string(chain.front()->port()) + "/chain"; }

  // Returns true at once when the count was reached before the call, and false when kEventBound
  // passes first, so a missed notification cannot hang a test.
  bool waitProbe(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventBound, [&] { return probesWithBoth >= count; });
  }
  bool waitChainEnd(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventBound, [&] { return chainEnds >= count; });
  }
};

// A member that is absent, not a number or not convertible gives -1, which none of the expected
// counts or times equals.
int64_t memberInt(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isNumber() ? m->asInt64().value_or(-1) : -1;
}

class CurrentCookieRuns : public ControlledBrowserRuns<RestartableAgentTest> {
 protected:
  // One site serves the whole suite. The handlers hold this raw pointer, so it may be deleted only
  // in TearDownTestSuite, together with the servers that call them.
  static inline StartSite* site = nullptr;

  static void SetUpTestSuite() {
    x = XDisplay::start({});
    site = new StartSite();
    StartSite* s = site;
    s->server = LoopbackServer::startHttp({}, [s](HttpExchange& ex) {
      if (ex.target.starts_with("/start")) {
        // The first cookie has neither Max-Age nor Expires, so it lives for the browser session;
        // the second has Max-Age and is persistent. That gives the one session and one persistent
        // cookie the read must count.
        ex.respond(200, "<html><body><img src=\"/probe.png\"></body></html>",
                   {{"Content-Type", "text/html"},
                    {"Set-Cookie", "hvsession=" + kSessionValue + "; Path=/"},
                    {"Set-Cookie", "hvpersist=" + kPersistentValue + "; Path=/; Max-Age=3600"}});
        return;
      }
      // Every target that does not begin with /start is handled as a probe. A request without a
      // Cookie header becomes an empty string, so it finds neither cookie, gets 404 and is not
      // counted.
      const std::string cookies = ex.header("Cookie").value_or("");
      const bool both = cookies.find("hvsession=" + kSessionValue) != std::string::npos &&
                        cookies.find("hvpersist=" + kPersistentValue) != std::string::npos;
      ex.respond(both ? 200 : 404, "", {{"Content-Type", "image/png"}});
      if (both) {
        std::lock_guard lock(s->mu);
        ++s->probesWithBoth;
        s->cv.notify_all();
      }
    });
    // Built from the last host back, so that each knows where its redirect goes.
    uint16_t nextPort = 0;
    // A port is known only once its server runs, hence the countdown. Host 7 is built with port 0,
    // meaning no next host, and answers 200; host 6 then gets host 7's port, and so on down to
    // host 2. Six hosts with 180 cookies each make 1080, which is over the limit of 1000.
    for (int host = 7; host >= 2; --host) {
      // The handler needs the port as it was on this turn, because nextPort is overwritten below;
      // to is therefore a copy that the lambda captures by value.
      const uint16_t to = nextPort;
      auto server = LoopbackServer::startHttp(
          {.bindAddress = "127.0.0." + std::to_string(host)}, [s, host, to](HttpExchange& ex) {
            std::vector<std::pair<std::string, std::string>> headers;
            // The names c0 to c179 repeat on every host. Cookies without a Domain attribute belong
            // to one host, so equal names on different addresses do not replace each other.
            for (int n = 0; n < 180; ++n) {
              headers.push_back({"Set-Cookie", "c" + std::to_string(n) + "=v; Path=/; Max-Age=3600"});
            }
            if (to != 0) {
              // A browser stores the cookies of a 302 reply before it follows the Location, so
              // each hop adds its own 180.
              headers.push_back(
                  {"Location", "http://127.0.0." + std::to_string(host + 1) + ":" + std::to_string(to) + "/chain"});
              ex.respond(302, "", headers);
              return;
            }
            headers.push_back({"Content-Type", "text/html"});
            ex.respond(200, "<html>end</html>", headers);
            // Only host 7 gets here, since every other host has returned above. A raised chainEnds
            // therefore means that the browser asked for the last page of the chain.
            std::lock_guard lock(s->mu);
            ++s->chainEnds;
            s->cv.notify_all();
          });
      // The port must be read before the move below, which leaves server empty.
      nextPort = server->port();
      s->chain.insert(s->chain.begin(), std::move(server));
    }
  }
  static void TearDownTestSuite() {
    delete site;
    site = nullptr;
    x.reset();
  }

  // GoogleTest builds the fixture after SetUpTestSuite and before SetUp, so x already exists here
  // and the environment is in place before SetUp runs.
  CurrentCookieRuns() { agentEnv = {{"DISPLAY", x->display()}}; }

  // Each reply body is added to replies, which the first test searches for cookie values. A
  // request sent past this helper must add its own body there to be covered.
  HttpResponse send(const std::string& method, const std::string& path, const std::string& body,
                    const HttpHeaders& headers = jsonType) {
    HttpResponse r = http->request(method, "/local/v1" + path, headers, body);
    replies += r.body;
    return r;
  }

  std::string createProfile(const std::string& startUrl) {
    HttpResponse r = call("POST", "/profiles", R"({"name":"live","browser":"chrome","startUrls":[")" + startUrl + "\"]}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  json::Value profile(const std::string& id) { return replyData(call("GET", "/profiles/" + id)); }
  // Takes the version the agent itself reports, so the tests do not depend on the installed build.
  // Without a chrome entry it returns an empty string, and a start body then carries an empty
  // expectedBrowserVersion.
  std::string chromeVersion() {
    const json::Value list = replyData(call("GET", "/browsers"));
    for (const json::Value& b : list.items()) {
      if (memberText(b, "id") == "chrome") return memberText(b, "version");
    }
    return "";
  }

  // Takes updatedAt and version from the caller, so that a test can put one outdated or wrong
  // value into an otherwise correct document.
  std::string startBody(const std::string& id, const std::string& updatedAt, const std::string& version) {
    return R"({"format":"halvestra.local-current-run-cookie-start-request","version":1,"profileId":")" + id +
           R"(","expectedUpdatedAt":")" + updatedAt + R"(","expectedBrowserVersion":")" + version +
           R"(","mode":"configured","confirmControlledStart":true,"confirmReadOnly":true})";
  }
  // Asks the agent for the present updatedAt and version on every call. Build the body after the
  // last change to the profile, because an older one no longer matches.
  std::string startBody(const std::string& id) {
    return startBody(id, memberText(profile(id), "updatedAt"), chromeVersion());
  }
  // Everything but the two confirmed constants and the format is echoed from the receipt. A
  // versionOverride makes just one member wrong while the permit id stays right.
  std::string readBody(const json::Value& receipt, const std::string& versionOverride = "") {
    const std::string version = versionOverride.empty() ? memberText(receipt, "browserVersion") : versionOverride;
    return R"({"format":"halvestra.local-current-run-cookie-read-request","version":1,"agentInstanceId":")" +
           memberText(receipt, "agentInstanceId") + R"(","capabilityId":")" + memberText(receipt, "capabilityId") +
           R"(","permitId":")" + memberText(receipt, "permitId") + R"(","profileId":")" +
           memberText(receipt, "profileId") + R"(","runId":")" + memberText(receipt, "runId") +
           R"(","expectedUpdatedAt":")" + memberText(receipt, "profileUpdatedAt") +
           R"(","expectedBrowserVersion":")" + version + R"(","operationId":")" + memberText(receipt, "operationId") +
           R"(","confirmReadOnly":true})";
  }
  // Unlike the read, a stop carries neither a permit nor updatedAt, so it can still be sent after
  // the permit is spent or has expired.
  std::string stopBody(const json::Value& receipt, const std::string& runId = "") {
    return R"({"format":"halvestra.local-current-run-cookie-stop-request","version":1,"agentInstanceId":")" +
           memberText(receipt, "agentInstanceId") + R"(","capabilityId":")" + memberText(receipt, "capabilityId") +
           R"(","runId":")" + (runId.empty() ? memberText(receipt, "runId") : runId) + "\"}";
  }
  std::string base(const json::Value& receipt) { return "/current-cookie-runs/" + memberText(receipt, "capabilityId"); }

  // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a failed
  // start is only recorded here and the caller goes on with whatever the reply held.
  json::Value startRun(const std::string& id) {
    HttpResponse r = send("POST", "/current-cookie-runs", startBody(id));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    return replyData(r);
  }
  void expectContractRefusal(const HttpResponse& r, int status = 422) {
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 422) {
      EXPECT_EQ(r.body, errorBody("current_cookie_public_contract_invalid", "当前运行只读请求或权限无效，请重新明确确认"));
    }
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
  // Counts open runs of all profiles, so waiting for zero requires that no other profile is
  // running.
  int64_t openRuns() { return count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"); }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action='" + action + "'"); }
};

TEST_F(CurrentCookieRuns, StartPreviewReadOnceAndStop) {
  const std::string id = createProfile(site->startUrl());
  const std::string body = startBody(id);

  // Transport and documents are refused before anything starts.
  for (const HttpHeaders& headers : {HttpHeaders{{"Content-Type", "text/plain"}},
                                     HttpHeaders{{"Content-Type", "application/json; charset=latin1"}}, HttpHeaders{}}) {
    // Wrong type, wrong charset and no Content-Type at all give 415 with a body of its own,
    // distinct from the 422 used for a bad document.
    HttpResponse r = send("POST", "/current-cookie-runs", body, headers);
    EXPECT_EQ(r.status, 415) << r.body;
    EXPECT_EQ(r.body, errorBody("unsupported_media_type", "只读请求需要UTF-8 application/json"));
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
  // Even a bare question mark with nothing behind it counts as a query and is refused.
  expectContractRefusal(send("POST", "/current-cookie-runs?", body));
  expectContractRefusal(send("POST", "/current-cookie-runs?x=1", body));
  // These two bodies are well formed and each has one outdated value: first updatedAt, then the
  // browser version. The run_history check after them shows that none of the refusals above left a
  // row.
  expectContractRefusal(send("POST", "/current-cookie-runs", startBody(id, "2020-01-01T00:00:00Z", chromeVersion())));
  expectContractRefusal(send("POST", "/current-cookie-runs", startBody(id, memberText(profile(id), "updatedAt"), "1.2.3.4")));
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);

  // Clock readings before and after the request bracket the moment of issue. With 1000 before and
  // 1002 after, a permit of sixty seconds must end between 1060 and 1062.
  const int64_t issuedAround = std::time(nullptr);
  // This is the same body that was refused above, so those refusals came from the headers or the
  // query and not from the document. The charset is also accepted in upper case.
  HttpResponse started = send("POST", "/current-cookie-runs", body, {{"Content-Type", "application/json; charset=UTF-8"}});
  ASSERT_EQ(started.status, 201) << started.body;
  const json::Value receipt = replyData(started);
  // The whole list of names is compared, so an added member fails the test just as a missing one
  // does.
  EXPECT_EQ(memberNames(receipt),
            (std::vector<std::string>{"agentInstanceId", "capabilityId", "format", "version", "source", "profileId",
                                      "runId", "operationId", "profileUpdatedAt", "browserId", "browserVersion",
                                      "checkedAtUnixMilli", "readAvailable", "permitId", "permitExpiresUnix"}));
  EXPECT_EQ(memberText(receipt, "format"), "halvestra.local-current-run-cookie-start-receipt");
  EXPECT_EQ(memberText(receipt, "source"), "current-run-memory");
  EXPECT_EQ(memberText(receipt, "browserId"), "chrome");
  EXPECT_EQ(memberText(receipt, "browserVersion"), chromeVersion());
  const int64_t answeredBy = std::time(nullptr);
  EXPECT_GE(memberInt(receipt, "permitExpiresUnix"), issuedAround + 60);
  EXPECT_LE(memberInt(receipt, "permitExpiresUnix"), answeredBy + 60);

  // The run is the profile's ordinary run on its own user-data, under the controlled command line.
  const json::Value running = profile(id);
  EXPECT_EQ(memberText(running, "status"), "running");
  const int64_t pid = memberInt(running, "pid");
  const std::vector<std::string> args = commandLine(pid);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "--disable-background-networking");
  // Counting exactly one occurrence also catches a flag that is passed twice, which a simple
  // search would let through.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-pipe"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=" + userData(id)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='start' AND entity_id='" + id + "'"), 1);
  // The probe counts only when both cookies came back. Reading before that could find fewer than
  // two, and the permit allows no second try.
  ASSERT_TRUE(site->waitProbe(1));

  const std::string path = base(receipt);
  // A preview is a GET without a body; a single byte is enough to have it refused. The next line
  // shows that an unknown id gets the same 422 and not a 404.
  expectContractRefusal(send("GET", path + "/preview", "x", {}));
  expectContractRefusal(send("GET", "/current-cookie-runs/ABC/preview", "", {}));
  HttpResponse preview = send("GET", path + "/preview", "", {});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(memberText(replyData(preview), "format"), "halvestra.local-current-run-cookie-source-preview");
  EXPECT_EQ(memberText(replyData(preview), "runId"), memberText(receipt, "runId"));

  const std::string read = readBody(receipt);
  // Trailing spaces are JSON whitespace, so only the size changes. A body of 500 bytes is padded
  // with 3597 to reach 4097 and refused, then with 3596 to reach 4096 and accepted. The second
  // result also shows that the oversized request did not spend the permit. The document itself
  // must be shorter than 4096 bytes or the subtraction wraps.
  expectContractRefusal(send("POST", path + "/read", read + std::string(4097 - read.size(), ' ')));
  HttpResponse facts = send("POST", path + "/read", read + std::string(4096 - read.size(), ' '));
  ASSERT_EQ(facts.status, 200) << facts.body;
  const json::Value f = replyData(facts);
  EXPECT_EQ(memberNames(f),
            (std::vector<std::string>{"agentInstanceId", "capabilityId", "format", "version", "source", "profileId",
                                      "runId", "operationId", "profileUpdatedAt", "browserId", "browserVersion",
                                      "observedFromUnixMilli", "observedUntilUnixMilli", "cookieCount", "sessionCount",
                                      "persistentCount", "partitionCount"}));
  EXPECT_EQ(memberText(f, "format"), "halvestra.local-current-run-cookie-observation-facts");
  // Two cookies split into one session and one persistent. The partition count is zero because the
  // start page sets no Partitioned attribute.
  EXPECT_EQ(memberInt(f, "cookieCount"), 2);
  EXPECT_EQ(memberInt(f, "sessionCount"), 1);
  EXPECT_EQ(memberInt(f, "persistentCount"), 1);
  EXPECT_EQ(memberInt(f, "partitionCount"), 0);
  EXPECT_LE(memberInt(f, "observedFromUnixMilli"), memberInt(f, "observedUntilUnixMilli"));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_local_current_run_read_completed' AND "
                  "entity_type='profile' AND entity_id='" + id + "' AND detail='独立公开来源活运行只读已结束，无内容或文件返回'"),
            1);
  // The permit was spent by the read above. Sending the identical body again must be refused and
  // must not add an audit row of any kind.
  const int64_t before = auditCount();
  expectContractRefusal(send("POST", path + "/read", read));
  EXPECT_EQ(auditCount(), before);

  // A stop naming another run is refused and the run keeps running.
  expectContractRefusal(send("POST", path + "/stop", stopBody(receipt, std::string(32, 'a'))));
  EXPECT_EQ(send("GET", path + "/preview", "", {}).status, 200);

  HttpResponse stopped = send("POST", path + "/stop", stopBody(receipt));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json::Value s = replyData(stopped);
  EXPECT_EQ(memberNames(s), (std::vector<std::string>{"format", "version", "agentInstanceId", "capabilityId", "profileId",
                                                      "runId", "stopped"}));
  EXPECT_EQ(memberText(s, "format"), "halvestra.local-current-run-cookie-stop-facts");
  // Signal 0 delivers nothing and only asks whether the process exists. There is no polling here,
  // so the browser must be gone by the time the stop reply arrives.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE run_id='" + memberText(receipt, "runId") +
                  "' AND stopped_at IS NOT NULL AND stopped_at<>''"),
            1);
  // After the stop all three routes of this capability refuse, while the ordinary profile route
  // still answers and reports the profile as stopped.
  expectContractRefusal(send("POST", path + "/stop", stopBody(receipt)));
  expectContractRefusal(send("GET", path + "/preview", "", {}));
  expectContractRefusal(send("POST", path + "/read", read));
  EXPECT_EQ(memberText(profile(id), "status"), "stopped");

  // No cookie value reached a reply, the database or the agent's output.
  stop();
  // The agent is stopped first, so its output is complete and it no longer writes to the database.
  // Raw bytes are searched instead of tables, so a value left in any page or in the write-ahead
  // log is found too; a log that does not exist reads as empty.
  for (const std::string& value : {kSessionValue, kPersistentValue}) {
    EXPECT_EQ(replies.find(value), std::string::npos);
    EXPECT_EQ(agent->stdoutText().find(value), std::string::npos);
    EXPECT_EQ(agent->stderrText().find(value), std::string::npos);
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream db(databasePath() + suffix, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(value), std::string::npos) << suffix;
    }
  }
}

// The three blocks reuse one profile. Each must end its run before the next startRun, because a
// profile that is already running is refused.
TEST_F(CurrentCookieRuns, StaleRunsAndSpentPermitsAreRefused) {
  const std::string id = createProfile(site->startUrl());
  {
    // A read whose permit id is right but another member wrong spends the permit.
    const json::Value receipt = startRun(id);
    const std::string path = base(receipt);
    // The correct body on the next line is refused as well, because this attempt used up the
    // permit. The stop after it succeeds, since it does not need one.
    expectContractRefusal(send("POST", path + "/read", readBody(receipt, "1.2.3.4")));
    expectContractRefusal(send("POST", path + "/read", readBody(receipt)));
    EXPECT_EQ(send("POST", path + "/stop", stopBody(receipt)).status, 200);
  }
  {
    // The profile's updatedAt moves: every later step of the run is refused, yet the profile's
    // own stop still ends it.
    const json::Value receipt = startRun(id);
    const std::string path = base(receipt);
    // Marking a favorite has nothing to do with the browser, but it moves updatedAt past the value
    // in the receipt. Preview and stop send no updatedAt, so their refusals show that the agent
    // makes this comparison itself.
    HttpResponse fav = call("PUT", "/profiles/" + id + "/favorite",
                            R"({"favorite":true,"expectedUpdatedAt":")" + memberText(receipt, "profileUpdatedAt") + "\"}");
    ASSERT_EQ(fav.status, 200) << fav.body;
    expectContractRefusal(send("GET", path + "/preview", "", {}));
    expectContractRefusal(send("POST", path + "/read", readBody(receipt)));
    expectContractRefusal(send("POST", path + "/stop", stopBody(receipt)));
    HttpResponse stopped = call("POST", "/profiles/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(memberText(replyData(stopped), "status"), "stopped");
    EXPECT_TRUE(eventually([&] { return openRuns() == 0 && !browserOn(userData(id)); }));
  }
  {
    // The browser ends by itself.
    const json::Value receipt = startRun(id);
    const int64_t pid = memberInt(profile(id), "pid");
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // The agent has to notice the death on its own. Waiting for the closed row keeps the refusals
    // below from being tested before it has done so.
    EXPECT_TRUE(eventually([&] { return openRuns() == 0; }));
    const std::string path = base(receipt);
    expectContractRefusal(send("GET", path + "/preview", "", {}));
    expectContractRefusal(send("POST", path + "/read", readBody(receipt)));
    expectContractRefusal(send("POST", path + "/stop", stopBody(receipt)));
  }
  // A running profile cannot get a controlled run, and one with a proxy never starts.
  ASSERT_EQ(call("POST", "/profiles/" + id + "/start").status, 200);
  // The body is built while the profile runs and so holds its current updatedAt; the refusal comes
  // from the running state and not from an outdated value.
  expectContractRefusal(send("POST", "/current-cookie-runs", startBody(id)));
  ASSERT_EQ(call("POST", "/profiles/" + id + "/stop").status, 200);
  HttpResponse proxy = call("POST", "/proxies", R"({"name":"P","scheme":"http","host":"127.0.0.1","port":9,"username":"","password":""})");
  ASSERT_EQ(proxy.status, 201) << proxy.body;
  HttpResponse proxied = call("POST", "/profiles", R"({"name":"px","browser":"chrome","proxyId":")" +
                                                       memberText(replyData(proxy), "id") + "\"}");
  ASSERT_EQ(proxied.status, 201) << proxied.body;
  // Taken after the ordinary run above, which adds its own row, so the final comparison covers
  // only the two refused starts.
  const int64_t runsBefore = count("SELECT count(*) FROM run_history");
  expectContractRefusal(send("POST", "/current-cookie-runs", startBody(textMember(proxied.body, "id"))));
  // The body names chrome's version although this profile uses chromium, and the start is refused
  // without a row in run_history.
  HttpResponse kernel = call("POST", "/profiles", R"({"name":"k","browser":"chromium"})");
  ASSERT_EQ(kernel.status, 201) << kernel.body;
  expectContractRefusal(send("POST", "/current-cookie-runs", startBody(textMember(kernel.body, "id"))));
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), runsBefore);
}

TEST_F(CurrentCookieRuns, ClientThatHangsUpLeavesNoRun) {
  const std::string id = createProfile(site->startUrl());
  {
    // A connection of its own lets the request go out without anyone reading the reply. Leaving
    // the block destroys it, and that is the hang-up.
    HttpConnection c(http->port(), http->token());
    const std::string body = startBody(id);
    c.send(formatRequest(http->port(), http->token(), "POST", "/local/v1/current-cookie-runs", jsonType, body, true));
  }
  // Whether the start was cut short or its receipt refused, nothing stays running.
  EXPECT_TRUE(eventually([&] {
    return openRuns() == 0 && !browserOn(userData(id)) && memberText(profile(id), "status") == "stopped";
  }));
  // The profile is free for the next run.
  const json::Value receipt = startRun(id);
  EXPECT_EQ(send("POST", base(receipt) + "/stop", stopBody(receipt)).status, 200);
}

TEST_F(CurrentCookieRuns, ShutdownEndsALiveRun) {
  const std::string id = createProfile(site->startUrl());
  const json::Value receipt = startRun(id);
  const int64_t pid = memberInt(profile(id), "pid");
  // memberInt gives -1 when there is no pid, and kill with -1 addresses every process the caller
  // may signal, so the check after the shutdown would say nothing about the browser.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(call("POST", "/shutdown").status, 200);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << agent->stderrText();
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_FALSE(browserOn(userData(id)));
  // The database is queried while no agent runs, so the row must have been closed during the
  // shutdown and not by the next start.
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE run_id='" + memberText(receipt, "runId") +
                  "' AND stopped_at IS NOT NULL"),
            1);
  start();
  EXPECT_EQ(memberText(profile(id), "status"), "stopped");
  EXPECT_EQ(openRuns(), 0);
}

TEST_F(CurrentCookieRuns, APermitDoesNotOutliveItsSixtySeconds) {
  const std::string id = createProfile(site->startUrl());
  const json::Value receipt = startRun(id);
  const int64_t expires = memberInt(receipt, "permitExpiresUnix");
  // A missing member would give -1, a time in the past. The sleep would then return at once and
  // the read would meet a permit that is still valid.
  ASSERT_GT(expires, 0);
  // The permit's end is a wall-clock second; nothing else announces it.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(expires)));
  const std::string path = base(receipt);
  // The read is sent as soon as the clock reaches permitExpiresUnix, so that second itself is
  // already too late. With an end of 1060, a read at 1060 is refused.
  expectContractRefusal(send("POST", path + "/read", readBody(receipt)));
  EXPECT_EQ(audits("cookies_local_current_run_read_completed"), 0);
  // The run itself is still whole and stops through its route.
  EXPECT_EQ(send("GET", path + "/preview", "", {}).status, 200);
  EXPECT_EQ(send("POST", path + "/stop", stopBody(receipt)).status, 200);
}

TEST_F(CurrentCookieRuns, MoreThanAThousandCookiesAreRefusedAndTheRunStillStops) {
  const std::string id = createProfile(site->chainUrl());
  // Read before the run starts. Taken afterwards, it could already include this run's chain, and
  // the wait for one more would time out.
  const int ends = site->chainEnds;
  const json::Value receipt = startRun(id);
  ASSERT_TRUE(site->waitChainEnd(ends + 1));
  const std::string path = base(receipt);
  expectContractRefusal(send("POST", path + "/read", readBody(receipt)));
  // This read had a valid permit and failed on the number of cookies, so it leaves one failure
  // record. Repeating a spent permit, by contrast, leaves none.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_local_current_run_read_failed' AND "
                  "entity_id='" + id + "' AND detail='独立公开来源活运行只读失败，无内容或文件返回'"),
            1);
  EXPECT_EQ(audits("cookies_local_current_run_read_completed"), 0);
  EXPECT_EQ(send("GET", path + "/preview", "", {}).status, 200);
  EXPECT_EQ(send("POST", path + "/stop", stopBody(receipt)).status, 200);
}

}  // namespace
}  // namespace halvestra::testing
