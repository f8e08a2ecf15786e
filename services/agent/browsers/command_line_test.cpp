/*
 * Checks the argument lists built for visible and headless browsers by comparing whole vectors, so
 * that a switch added, lost or moved fails the case. The expected lists are joined by concat from
 * a base, the case's own switches, the platform switches and the pages. The start-page tests
 * compare the generated document in its escaped form and read its time back as a number. The
 * functions are called directly and no browser is started.
 */
#include "browsers/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "internal/base/json.h"

namespace halvestra {
namespace {

// These values come back in the expected strings: zh-CN in "--lang", 1280 and 800 in
// "--window-size", the id and 12 in the check-page document. Start pages stay unset, so a case
// that needs them adds them itself.
Profile sampleProfile() {
  Profile p;
  p.id = "0123456789abcdef0123456789abcdef";
  p.number = 12;
  p.name = "Shop";
  p.locale = "zh-CN";
  p.windowWidth = 1280;
  p.windowHeight = 800;
  return p;
}

// Built at run time because the list depends on the user running the tests: two switches as root,
// one otherwise.
std::vector<std::string> platformSwitches() {
  std::vector<std::string> s{"--password-store=basic"};
  if (::geteuid() == 0) s.push_back("--no-sandbox");
  return s;
}

// The first list is taken by value, so the copy grows and a shared list such as base can serve the
// next case unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BrowserArgs, BuildsTheVisibleCommandLineInItsOrder) {
  const std::vector<std::string> base{
      "--user-data-dir=/data/profiles/x/user-data",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
      "--disable-sync",
      "--disable-features=msEdgeSidebarV2,msUndersideButton",
      "--lang=zh-CN",
      "--window-size=1280,800",
      "--new-window",
  };
  Proxy http;
  http.scheme = "http";
  http.host = "::1";
  http.port = 8080;
  Proxy socks;
  socks.scheme = "socks5";
  socks.host = "proxy.example";
  socks.port = 1080;
  // Expected for both proxy schemes, directly after "--proxy-server". The socks5 case has a
  // resolver rule following them.
  const std::vector<std::string> proxied{"--proxy-bypass-list=<-loopback>", "--disable-quic",
                                         "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
  struct Case {
    std::string name;
    // Applied to a fresh sample profile, so no change leaks from one case into the next.
    std::function<void(Profile&)> change;
    const Proxy* proxy;
    std::vector<std::string> middle;  // after the base switches, before the platform switches
    std::vector<std::string> pages;
  } cases[] = {
      {"plain", [](Profile&) {}, nullptr, {}, {"about:blank"}},
      {"notifications and language",
       [](Profile& p) {
         p.disableWebNotifications = true;
         p.preferredWebLanguage = "en-US,en";
       },
       nullptr, {"--disable-notifications", "--accept-lang=en-US,en"}, {"about:blank"}},
      {"IPv6 http proxy", [](Profile&) {}, &http, concat({"--proxy-server=http://[::1]:8080"}, proxied), {"about:blank"}},
      {"socks5 proxy", [](Profile&) {}, &socks,
       concat(concat({"--proxy-server=socks5://proxy.example:1080"}, proxied),
              {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE proxy.example"}),
       {"about:blank"}},
      {"start pages", [](Profile& p) { p.startUrls = {"https://a.example/", "https://b.example/"}; }, nullptr, {},
       {"https://a.example/", "https://b.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = sampleProfile();
    c.change(p);
    auto args = browserArgs("/data/profiles/x/user-data", c.proxy, p);
    // The socks5 case, for example, expects nine base switches, five of its own, the platform
    // switches and then "about:blank". Pages come last.
    EXPECT_EQ(args, concat(concat(concat(base, c.middle), platformSwitches()), c.pages));
  }
}

TEST(DefaultBrowserStartProfile, OpensTheCheckPageWithTheProfileDocument) {
  Profile p = sampleProfile();
  // The name mixes characters that matter in JSON and in URLs, so both layers of escaping show:
  // its quote becomes \" in the document and then %5C%22 in the URL.
  p.name = "A&B \"/,";
  p.groupId = "g1";
  struct Case {
    std::string label;
    // What the document must report for the label: a known scheme is kept, while an empty or
    // unlisted one such as "ftp" becomes "direct".
    std::string proxy;
  } cases[] = {{"socks5", "socks5"}, {"http", "http"}, {"https", "https"}, {"direct", "direct"}, {"", "direct"},
               {"ftp", "direct"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken in whole seconds before the call, so the document's time cannot be smaller while the
    // clock runs forward; the upper bound leaves five seconds for a slow run.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    Profile out = defaultBrowserStartProfile("https://check.example/check/", c.label, p);
    ASSERT_EQ(out.startUrls.size(), 1u);
    const std::string& url = out.startUrls[0];
    const std::string prefix = "https://check.example/check/#";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    std::string escaped = url.substr(prefix.size());
    // The name's quote, slash, comma and space are escaped; its "&" was written as \u0026 first.
    std::string expectedStart = "%7B%22v%22:1%2C%22id%22:%220123456789abcdef0123456789abcdef%22%2C%22number%22:12%2C"
                                "%22name%22:%22A%5Cu0026B%20%5C%22%2F%2C%22%2C%22group%22:%22g1%22%2C%22proxy%22:%22" +
                                c.proxy + "%22%2C%22started%22:";
    EXPECT_TRUE(escaped.starts_with(expectedStart)) << escaped;
    // stoll stops at the first character that is not a digit, so the escaped text after the number
    // does no harm.
    long long started = std::stoll(escaped.substr(expectedStart.size()));
    EXPECT_GE(started, before);
    EXPECT_LE(started, before + 5);
    EXPECT_TRUE(escaped.ends_with("%7D"));
  }
}

TEST(DefaultBrowserStartProfile, LeavesStartPagesAndAMissingCheckPageAlone) {
  Profile withPages = sampleProfile();
  withPages.startUrls = {"https://a.example/", "https://b.example/"};
  EXPECT_EQ(defaultBrowserStartProfile("https://check.example/check/", "http", withPages).startUrls, withPages.startUrls);
  Profile none = sampleProfile();
  // With no check page the list stays empty; the "about:blank" of the plain case above is added
  // later, by browserArgs.
  EXPECT_TRUE(defaultBrowserStartProfile("", "http", none).startUrls.empty());
}

TEST(HeadlessBrowserArgs, EndWithTheStartPageAndTheEdgeSwitches) {
  std::vector<std::string> base{
      "--user-data-dir=/tmp/u",  "--no-first-run",    "--no-default-browser-check", "--disable-background-mode",
      "--disable-background-networking", "--disable-sync", "--disable-extensions", "--headless=new",
      "--enable-automation",
  };
  EXPECT_EQ(headlessBrowserArgs("/tmp/u", "chrome"), concat(concat(base, platformSwitches()), {"about:blank"}));
  // Edge's extra switches are expected after the start page, unlike the platform switches, which
  // come before it.
  EXPECT_EQ(headlessBrowserArgs("/tmp/u", "edge"),
            concat(concat(base, platformSwitches()),
                   {"about:blank", "--edge-skip-compat-layer-relaunch", "--disable-features=AutoDeElevate"}));
}

}  // namespace
}  // namespace halvestra
