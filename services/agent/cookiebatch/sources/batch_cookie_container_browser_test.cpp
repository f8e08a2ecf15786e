// The container reader on cookies a real Chromium set: a loopback page sets host-only, domain,
// Secure, HttpOnly, __Host- and session cookies, the test writes the Netscape text from what the
// browser reads back, and the reader must give back exactly the browser's persistent cookies.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace halvestra::testing;

// The promise settles at once when the page has already finished loading and otherwise waits for
// the load event, so evaluate gives "loaded" in both cases.
constexpr const char* kLoaded =
    "new Promise(r => document.readyState === 'complete' ? r('loaded') : "
    "addEventListener('load', () => r('loaded')))";

// A field that is absent or not a string reads as "", so an unexpected reply shows up as a
// difference in the final comparison instead of a null dereference.
std::string member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : "";
}
bool flag(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isBool() && m->asBool();
}

TEST(BatchCookieContainerBrowser, readsBackWhatChromiumSet) {
  auto server = LoopbackServer::startHttp({}, [](HttpExchange& ex) {
    std::string host = ex.header("Host").value_or("");
    host = host.substr(0, host.find(':'));
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/html"}};
    auto cookie = [&](std::string text) { headers.emplace_back("Set-Cookie", std::move(text)); };
    if (host == "www.a.test") {
      cookie("hostonly=h1; Path=/; Max-Age=86400");
      cookie("domain=d1; Domain=a.test; Path=/; Max-Age=86400");
      cookie("httponly=x1; HttpOnly; Path=/p; Max-Age=86400");
      cookie("session=s1; Path=/");
    } else {
      cookie("secure=y1; Secure; Path=/; Max-Age=86400");
      cookie("__Host-pinned=z1; Secure; Path=/; Max-Age=86400");
    }
    ex.respond(200, "<!doctype html><html><body>ok</body></html>", headers);
  });
  const std::string p = ":" + std::to_string(server->port());
  TempDir dir;
  HeadlessChromium browser(dir.join("user-data"), {"--host-resolver-rules=MAP *.test 127.0.0.1, MAP localhost 127.0.0.1"});
  ASSERT_EQ(browser.evaluate("http://www.a.test" + p + "/", kLoaded), "loaded");
  ASSERT_EQ(browser.evaluate("http://localhost" + p + "/", kLoaded), "loaded");
  // Asked of the browser and not of a page, this covers both hosts and includes the HttpOnly
  // cookie, which document.cookie would hide.
  json::Value reply = browser.send("Storage.getCookies", json::Value::object());
  browser.close();
  const json::Value* cookies = reply.find("cookies");
  ASSERT_TRUE(cookies && cookies->isArray()) << json::write(reply);
  ASSERT_EQ(cookies->items().size(), 6u) << json::write(reply);

  // The Netscape text as a cookie exporter writes it: domain cookies with their leading dot and
  // TRUE, HttpOnly ones behind "#HttpOnly_", a session cookie with expiry 0.
  std::string persistent = "# Netscape HTTP Cookie File\n", sessionLine;
  std::vector<cookieInputRecord> want;
  for (const json::Value& c : cookies->items()) {
    cookieInputRecord r;
    r.domain = member(c, "domain");
    r.includeSubdomains = r.domain.starts_with('.');
    r.path = member(c, "path");
    r.secure = flag(c, "secure");
    r.httpOnly = flag(c, "httpOnly");
    // Chromium reports the expiry with a fraction of a second, but the text format holds whole
    // seconds. The floored number goes into both the line and the expected record, so the two
    // can't differ by rounding.
    r.expiresUnix = flag(c, "session") ? 0 : static_cast<int64_t>(std::floor(*c.find("expires")->asDouble()));
    r.name = member(c, "name");
    r.value = member(c, "value");
    const std::string line = (r.httpOnly ? "#HttpOnly_" : "") + r.domain + "\t" +
                             (r.includeSubdomains ? "TRUE" : "FALSE") + "\t" + r.path + "\t" +
                             (r.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(r.expiresUnix) + "\t" + r.name +
                             "\t" + r.value + "\n";
    // The session cookie is kept out of both the text and the expected list; its line is added
    // back at the end for the refusal.
    if (flag(c, "session")) {
      sessionLine = line;
    } else {
      persistent += line;
      want.push_back(r);
    }
  }
  ASSERT_EQ(want.size(), 5u);
  ASSERT_FALSE(sessionLine.empty());
  const int64_t now = std::time(nullptr);

  const std::string txt = dir.join("1.txt"), zip = dir.join("cookies.zip");
  std::ofstream(txt, std::ios::binary) << persistent;
  // The shell changes into the directory first so that the entry is stored under the bare name
  // "1.txt"; a name with a folder in it would be refused.
  ASSERT_EQ(runShell("cd " + dir.path() + " && python3 -c 'import zipfile; z = zipfile.ZipFile(\"cookies.zip\", \"w\", "
                     "zipfile.ZIP_DEFLATED); z.write(\"1.txt\"); z.close()'")
                .status,
            0);
  for (auto [kind, name, path] : {std::tuple{"txt", "1.txt", txt}, std::tuple{"zip", "cookies.zip", zip}}) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto files = parseBatchCookieContainer(Context::background(), kind, name, bytes, now);
    ASSERT_TRUE(files) << kind << ": " << files.error().text();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].sequence, 1);
    // Comparing the JSON of the whole lists checks every written field and also the order, which
    // must be that of the lines in the text.
    EXPECT_EQ(json::write(json::toValue((*files)[0].records)), json::write(json::toValue(want))) << kind;
  }
  // An expiry of 0 is not after now, and that one line must turn away the whole text, including
  // the five records accepted just before.
  const std::string withSession = persistent + sessionLine;
  auto refused = parseBatchCookieContainer(Context::background(), "txt", "1.txt",
                                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(withSession.data()),
                                                                    withSession.size()),
                                           now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(findApiError(refused.error())->Code, "cookie_batch_backup_invalid");
}

}  // namespace
}  // namespace halvestra
