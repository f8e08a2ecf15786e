// The installed-browser check against the machine's own package records: Debian's Chromium is
// the installed chrome, and Edge is absent.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/shell.h"

namespace halvestra::testing {
namespace {

// Relative to /local/v1, as call() takes it; the tests that use the client directly write the full
// path.
const std::string checkPath = "/browsers/installed-check";

// Turns the package version, [epoch:]upstream[-revision], into the upstream part the agent
// reports. The epoch ends at the first colon and the revision starts at the last dash, because the
// upstream part may hold dashes itself: "1:2.3-4-5" becomes "2.3-4-5" and then "2.3-4". A version
// without either part stays as it is.
std::string chromiumVersion() {
  std::string out = shellOutput("dpkg-query -W -f='${Version}' chromium");
  if (const size_t colon = out.find(':'); colon != std::string::npos) out.erase(0, colon + 1);
  if (const size_t dash = out.rfind('-'); dash != std::string::npos) out.erase(dash);
  return out;
}

class InstalledCheckTest : public RestartableAgentTest {
 protected:
  // Applied to successes and refusals alike, since neither kind of reply may be cached.
  static void expectOwnHeaders(const HttpResponse& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // The whole body is fixed except for the time of the check, which the caller takes from the
  // reply itself, and the version, which is asked of dpkg again at each call.
  std::string expectedBody(const std::string& checkedUnix) const {
    return R"({"data":{"checkedUnix":)" + checkedUnix +
           R"(,"scope":"current-installed-browsers","catalogUpdated":false,"browsers":[)"
           R"({"id":"edge","name":"Microsoft Edge","available":false,"version":"","matchesStartup":true},)"
           R"({"id":"chrome","name":"Google Chrome","available":true,"version":")" +
           chromiumVersion() + R"(","matchesStartup":true}]}})" + "\n";
  }
  // Gives "" when the reply has no numeric checkedUnix. The expected body then reads
  // "checkedUnix":, and the comparison fails, so a missing time can't slip through.
  static std::string checkedUnixOf(const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"checkedUnix\":([0-9]+)")) ? std::string(m[1]) : "";
  }
};

TEST_F(InstalledCheckTest, ChromiumIsTheInstalledChromeAndEdgeIsAbsent) {
  // Stops the test early, as an empty version would make every comparison below fail with a less
  // helpful message.
  ASSERT_FALSE(chromiumVersion().empty()) << "the chromium package must be installed";
  // Counted before the read and again after it: a check must not add to the audit log.
  const int64_t audits = auditCount();
  HttpResponse r = call("GET", checkPath);
  ASSERT_EQ(r.status, 200) << r.body;
  expectOwnHeaders(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, expectedBody(checkedUnixOf(r.body)));
  EXPECT_LE(r.body.size(), 4096u);
  // The first newline being the last byte rules out any other newline in the body.
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "one compact line";
  EXPECT_EQ(auditCount(), audits);

  // The browser list shows the installed browsers as discovered, paths included; only the
  // kernel's entry, last, has none.
  HttpResponse list = call("GET", "/browsers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body,
            R"({"data":[{"id":"edge","name":"Microsoft Edge","path":"","available":false},)"
            R"({"id":"chrome","name":"Google Chrome","path":"/usr/lib/chromium/chromium","available":true,"version":")" +
                chromiumVersion() +
                R"("},{"id":"chromium","name":"Halvestra Chromium 155（本地原型）","path":"","available":false}]})" "\n");
}

TEST_F(InstalledCheckTest, OnlyAPlainReadIsServed) {
  const std::string invalid = errorBody("browser_installed_invalid", "安装检查仅接受固定无参数读取");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each row departs from the plain read in one way: a parameter, a bare question mark with no
  // parameters, an escaped dash that decodes to the same path, a body on a GET, or another method.
  // All get the same 422 and not a 404 or 405.
  const std::vector<Case> cases = {
      {"GET", "/local/v1/browsers/installed-check?x=1", ""},
      {"GET", "/local/v1/browsers/installed-check?", ""},
      {"GET", "/local/v1/browsers/installed%2Dcheck", ""},
      {"GET", "/local/v1/browsers/installed-check", "x"},
      {"POST", "/local/v1/browsers/installed-check", ""},
      {"DELETE", "/local/v1/browsers/installed-check", ""},
  };
  for (const Case& c : cases) {
    // Sent through the client directly because the targets must reach the agent exactly as
    // written.
    HttpResponse r = http->request(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, 422) << c.method << " " << c.target;
    EXPECT_EQ(r.body, invalid) << c.method << " " << c.target;
    expectOwnHeaders(r);
  }
  // A reply to HEAD carries no body, so only the status and the headers can be compared.
  HttpResponse head = http->request("HEAD", "/local/v1/browsers/installed-check");
  EXPECT_EQ(head.status, 422);
  expectOwnHeaders(head);

  // Written by hand: a one-byte chunk "x" and the closing zero chunk. There is no Content-Length,
  // so the agent has to notice the body by its transfer coding.
  const std::string chunked = "GET /local/v1/browsers/installed-check HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(http->port()) + "\r\nAuthorization: Bearer " + http->token() +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n";
  const std::string raw = rawExchange(http->port(), chunked);
  // rfind with position 0 matches at the start only, so this tests that the reply begins with the
  // status.
  EXPECT_EQ(raw.rfind("HTTP/1.1 422", 0), 0u) << raw;
  EXPECT_NE(raw.find("Pragma: no-cache"), std::string::npos) << raw;
  EXPECT_NE(raw.find(invalid), std::string::npos) << raw;
}

TEST_F(InstalledCheckTest, AReadWhileAnotherRunsIsRefused) {
  // Every read proves Chromium again (its whole digest), so reads sent together overlap: one is
  // answered, the others are refused at once rather than queued.
  std::vector<HttpResponse> replies(3);
  std::vector<std::thread> clients;
  // Each thread writes its own element of a vector that already has its full size, so the
  // references stay valid and no lock is needed; the joins come before any element is read.
  for (HttpResponse& r : replies) clients.emplace_back([&] { r = http->request("GET", "/local/v1" + checkPath); });
  for (std::thread& t : clients) t.join();
  int answered = 0, refused = 0;
  for (const HttpResponse& r : replies) {
    expectOwnHeaders(r);
    if (r.status == 200) {
      ++answered;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body, errorBody("browser_installed_unconfirmed", "当前浏览器安装检查未完整确认；启动目录未更新"));
  }
  // Only lower bounds hold: a request arriving after the first check has ended may be answered as
  // well, which gives two answers and one refusal.
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
}

TEST_F(InstalledCheckTest, AnAgentKilledDuringACheckStartsAgain) {
  HttpConnection conn(http->port(), http->token());
  // Sent without reading a reply, so that the kill can fall while the check is still at work.
  conn.send("GET /local/v1/browsers/installed-check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
            "\r\nAuthorization: Bearer " + http->token() + "\r\n\r\n");
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  start();
  // The 200 shows that the killed check left nothing behind that would make the new agent refuse
  // this one as still running.
  HttpResponse r = call("GET", checkPath);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, expectedBody(checkedUnixOf(r.body)));
}

}  // namespace
}  // namespace halvestra::testing
