/*
 * Builds a Chromium user-data folder whose cookie rows the browser itself stored, so that tests
 * read a genuine database. The shape is turned into a name for a shared tree, and the maker handed
 * over with it starts a loopback server, drives a headless browser through the pages the shape
 * asks for and waits for the rows on disk. The browser must have ended before the rows are counted
 * again and a session row is added with sqlite3.
 */
#include "tests/support/chromium_cookie_store.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/headless_chromium.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shared_trees.h"
#include "tests/support/shell.h"
#include "tests/support/sqlite_on_disk.h"

namespace halvestra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// 365 days of 86400 seconds. A cookie sent with it is persistent; one without Max-Age or Expires
// is a session cookie.
constexpr const char* kYear = "; Max-Age=31536000";

// Resolves once the page and its frames have loaded.
constexpr const char* kLoaded =
    "new Promise(r => document.readyState === 'complete' ? r('loaded') : "
    "addEventListener('load', () => r('loaded')))";

// Answers by path and by the Host header, because every test host reaches this one server. A path
// asked for under the wrong host gets 404. The port is needed for the absolute address of the
// frame.
void serve(HttpExchange& ex, uint16_t port) {
  std::string host = ex.header("Host").value_or("");
  // Drops the port: "a.test:4000" becomes "a.test". Without a colon, find returns npos and the
  // whole name stays.
  host = host.substr(0, host.find(':'));
  Headers headers{{"Content-Type", "text/html"}};
  auto cookie = [&](std::string text) { headers.emplace_back("Set-Cookie", std::move(text)); };
  std::string body = "<!doctype html><html><body>ok</body></html>";
  if (ex.target == "/kinds" && host == "a.test") {
    cookie("session=s1; Path=/");
    cookie("persistent=p1; Path=/" + std::string(kYear));
    cookie("domain=d1; Domain=a.test; Path=/" + std::string(kYear));
  } else if (ex.target == "/secure" && host == "localhost") {
    // Chromium accepts a Secure cookie over plain http from localhost, which is why the Secure
    // cookies are set there and not on a .test host.
    cookie("secure=x1; Secure; HttpOnly; Path=/" + std::string(kYear));
  } else if (ex.target == "/top" && host == "b.test") {
    // A localhost frame inside a b.test page is cross-site, so its Partitioned cookie is stored
    // under b.test as the top-level site.
    body = "<!doctype html><html><body><iframe src=\"http://localhost:" + std::to_string(port) +
           "/partitioned\"></iframe></body></html>";
  } else if (ex.target == "/partitioned" && host == "localhost") {
    cookie("partitioned=q1; Secure; SameSite=None; Partitioned; Path=/" + std::string(kYear));
  } else if (ex.target == "/export" && host == "e.test") {
    char expires[64];
    // Expires takes a date and not a span, so the time 2592000 seconds ahead is written out in
    // GMT.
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
    // "/many/" is six characters long, so "/many/150" gives 150 and the cookies c0=v0 to
    // c149=v149. The host is not checked here, as each numbered host asks for the same path.
    const int count = std::stoi(ex.target.substr(6));
    for (int i = 0; i < count; ++i) cookie("c" + std::to_string(i) + "=v" + std::to_string(i) + "; Path=/" + kYear);
  } else {
    ex.respond(404, "");
    return;
  }
  ex.respond(200, body, headers);
}

// Makes sure a session row called name exists, by copying the row called from. The copy keeps the
// encrypted value, so a "session" row made from "persistent" holds p1 and not s1.
void keepSessionRow(const std::string& userDataDir, const std::string& name, const std::string& from) {
  const std::string db = shellWord(userDataDir + "/Default/Cookies");
  const std::string present = shellOutput("sqlite3 " + db + " " +
                                          shellWord("SELECT count(*) FROM cookies WHERE is_persistent=0 AND name='" +
                                                    name + "'"));
  if (present.starts_with("1")) return;
  // The copy is renamed in a temporary table before it is inserted, so it does not collide with
  // its source. The three expiry columns are cleared together, which makes the row a session
  // cookie throughout.
  const std::string sql = "CREATE TEMP TABLE s AS SELECT * FROM cookies WHERE name='" + from +
                          "';UPDATE s SET name='" + name +
                          "', is_persistent=0, has_expires=0, expires_utc=0;INSERT INTO cookies SELECT * FROM s;";
  const auto r = runShell("sqlite3 " + db + " " + shellWord(sql) + " 2>&1");
  if (r.status != 0) throw std::runtime_error("could not write the session row: " + r.out);
}

}  // namespace

namespace {

// Each field of the shape goes into the name, so different shapes never share a tree. The default
// shape gives "chromium-cookie-store-k1-e0-h10x150".
std::string shapeName(const ChromiumCookieShape& shape) {
  return "chromium-cookie-store-k" + std::to_string(shape.kinds) + "-e" + std::to_string(shape.exportKinds) + "-h" +
         std::to_string(shape.hosts) + "x" + std::to_string(shape.perHost);
}

// Makes the store in userDataDir and throws when rows are missing. The default shape expects 4 + 0
// + 10 * 150 = 1504 persistent rows; session cookies are not counted.
void makeChromiumCookieStore(const std::string& userDataDir, const ChromiumCookieShape& shape) {
  uint16_t port = 0;
  // The handler holds port by reference because the number is known only once the server runs. It
  // is set before the browser starts, so no page is served with port 0.
  auto server = LoopbackServer::startHttp({}, [&port](HttpExchange& ex) { serve(ex, port); });
  port = server->port();
  const std::string p = ":" + std::to_string(port);
  // The persistent rows the pages set: four of the kinds, four of the export kinds, and the
  // hosts' own.
  const int expected = (shape.kinds ? 4 : 0) + (shape.exportKinds ? 4 : 0) + shape.hosts * shape.perHost;
  const std::string store = userDataDir + "/Default/Cookies";
  {
    // The rules change the address alone: cookies are still filed under the host names in the
    // URLs.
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
    // The close is not what puts the rows on disk: a close cut short would lose them.
    if (!awaitCountOnDisk(store, "SELECT count(*) FROM cookies WHERE is_persistent=1", expected)) {
      throw std::runtime_error("the browser never wrote its " + std::to_string(expected) + " persistent rows");
    }
    browser.close();
  }
  // What an orderly exit removes anyway; a copy must not carry another run's lock.
  for (const char* singleton : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    // The error_code overload keeps a file that is already gone from throwing.
    std::error_code ec;
    std::filesystem::remove(userDataDir + "/" + singleton, ec);
  }
  // Counted again after the close, on what a copy will contain. If sqlite3 fails its output is
  // empty, which atoi reads as 0.
  const std::string rows = shellOutput("sqlite3 " + shellWord(store) + " " +
                                       shellWord("SELECT count(*) FROM cookies WHERE is_persistent=1") + " 2>/dev/null");
  if (std::atoi(rows.c_str()) < expected) {
    throw std::runtime_error("the browser left " + rows + " persistent rows of " + std::to_string(expected));
  }
  // Whether the close leaves a session cookie's row on disk depends on the browser's commit
  // timing. Tests must meet such a row, so a missing one is written as a copy of a persistent
  // row of the same host (the encrypted value is bound to the host).
  if (shape.kinds) keepSessionRow(userDataDir, "session", "persistent");
  // Both cookies belong to e.test with Path=/. A copied row also carries the HttpOnly flag of its
  // source.
  if (shape.exportKinds) keepSessionRow(userDataDir, "sessiononly", "httponly");
}

}  // namespace

// The maker fills the folder that copySharedTree passes to it, which is why it takes dir and not
// userDataDir.
void writeChromiumCookieStore(const std::string& userDataDir, const ChromiumCookieShape& shape) {
  copySharedTree(shapeName(shape), {kChromiumExecutable},
                 [&](const std::string& dir) { makeChromiumCookieStore(dir, shape); }, userDataDir);
}

}  // namespace halvestra::testing
