#include "tests/support/chromium_cookie_store.h"

#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/headless_chromium.h"
#include "tests/support/loopback_server.h"

namespace halvestra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kYear = "; Max-Age=31536000";

// Resolves once the page and its frames have loaded.
constexpr const char* kLoaded =
    "new Promise(r => document.readyState === 'complete' ? r('loaded') : "
    "addEventListener('load', () => r('loaded')))";

void serve(HttpExchange& ex, uint16_t port) {
  std::string host = ex.header("Host").value_or("");
  host = host.substr(0, host.find(':'));
  Headers headers{{"Content-Type", "text/html"}};
  auto cookie = [&](std::string text) { headers.emplace_back("Set-Cookie", std::move(text)); };
  std::string body = "<!doctype html><html><body>ok</body></html>";
  if (ex.target == "/kinds" && host == "a.test") {
    cookie("session=s1; Path=/");
    cookie("persistent=p1; Path=/" + std::string(kYear));
    cookie("domain=d1; Domain=a.test; Path=/" + std::string(kYear));
  } else if (ex.target == "/secure" && host == "localhost") {
    cookie("secure=x1; Secure; HttpOnly; Path=/" + std::string(kYear));
  } else if (ex.target == "/top" && host == "b.test") {
    body = "<!doctype html><html><body><iframe src=\"http://localhost:" + std::to_string(port) +
           "/partitioned\"></iframe></body></html>";
  } else if (ex.target == "/partitioned" && host == "localhost") {
    cookie("partitioned=q1; Secure; SameSite=None; Partitioned; Path=/" + std::string(kYear));
  } else if (ex.target == "/export" && host == "e.test") {
    char expires[64];
    const std::time_t in30Days = std::time(nullptr) + 30 * 86400;
    std::tm tm{};
    gmtime_r(&in30Days, &tm);
    std::strftime(expires, sizeof expires, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cookie("maxage=m1; Path=/; SameSite=Lax; Max-Age=86400");
    cookie("expires=e1; Path=/p; Expires=" + std::string(expires));
    cookie("httponly=h1; HttpOnly; Path=/" + std::string(kYear));
    cookie("sessiononly=s1; Path=/");
  } else if (ex.target == "/export-secure" && host == "localhost") {
    cookie("none=n1; Secure; SameSite=None; Path=/" + std::string(kYear));
  } else if (ex.target.starts_with("/many/")) {
    const int count = std::stoi(ex.target.substr(6));
    for (int i = 0; i < count; ++i) cookie("c" + std::to_string(i) + "=v" + std::to_string(i) + "; Path=/" + kYear);
  } else {
    ex.respond(404, "");
    return;
  }
  ex.respond(200, body, headers);
}

}  // namespace

void writeChromiumCookieStore(const std::string& userDataDir, const ChromiumCookieShape& shape) {
  uint16_t port = 0;
  auto server = LoopbackServer::startHttp({}, [&port](HttpExchange& ex) { serve(ex, port); });
  port = server->port();
  const std::string p = ":" + std::to_string(port);
  HeadlessChromium browser(userDataDir, {"--host-resolver-rules=MAP *.test 127.0.0.1, MAP localhost 127.0.0.1"});
  auto load = [&](const std::string& url) {
    if (browser.evaluate(url, kLoaded) != "loaded") throw std::runtime_error("page did not load: " + url);
  };
  if (shape.kinds) {
    load("http://a.test" + p + "/kinds");
    load("http://localhost" + p + "/secure");
    load("http://b.test" + p + "/top");
  }
  if (shape.exportKinds) {
    load("http://e.test" + p + "/export");
    load("http://localhost" + p + "/export-secure");
  }
  for (int h = 0; h < shape.hosts; ++h) {
    load("http://h" + std::to_string(h) + ".test" + p + "/many/" + std::to_string(shape.perHost));
  }
  browser.close();
}

}  // namespace halvestra::testing
