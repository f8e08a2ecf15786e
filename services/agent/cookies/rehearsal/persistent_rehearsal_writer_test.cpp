// The persistent writer against a scripted cookie store standing in for the browser: what the
// real browser does not do on demand (lose a cookie across a restart, hold a session cookie,
// need a forced close) is played here.
#include "cookies/rehearsal/persistent_rehearsal_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "cookies/rehearsal/rehearsal_scripted_browser_test_support.h"
#include "cookies/rehearsal/rehearsal_records_test_support.h"

namespace halvestra {
namespace {

using rehearsaltest::record;
using rehearsaltest::scriptedBrowser;
using rehearsaltest::scriptedStore;
using rehearsaltest::storedCookie;
using rehearsaltest::unixNow;

// Runs the writer over the scripted store and flattens the outcome to text: ok, the code and
// message of the API error, or the plain message when there is no API error. The check refuses
// only on a cancelled context, and each launch adds to store.sessions, which shows whether the
// restart took place.
std::string runOn(scriptedStore& store, std::vector<nativePersistentCookie> records) {
  persistentRehearsalNativeAuthority a{std::move(records), [](const Context& ctx) -> Result<void> {
                                         if (auto e = ctx.err()) return fail(*e);
                                         return {};
                                       }};
  cookieStartBrowser launcher = [&](const Context&, const std::string&,
                                    const Browser&) -> Result<std::unique_ptr<cookieStageBrowser>> {
    ++store.sessions;
    return std::unique_ptr<cookieStageBrowser>(std::make_unique<scriptedBrowser>(store));
  };
  auto r = a.run(Context::background(), "/copy", launcher, Browser{"chrome", "Chromium", "/usr/bin/chromium", true, "1.2.3.4"});
  if (r) return "ok";
  const apiError* e = findApiError(r.error());
  return e ? e->Code + " " + e->Message : r.error().message();
}

// Plays each case on its own store with the same five records. The failing cases share one code
// and text, so the message does not tell which rule stopped the run; the setCalls test narrows it
// down for the two that must stop before writing.
TEST(PersistentRehearsalWriter, BothReadBacksMustBeTheExpectedStore) {
  const std::string failed = "cookie_rehearsal_failed Cookie 排演写入、重启校验或正常关闭未通过，原环境未修改";
  nativePersistentCookie far = record("far");
  // 800 days lies past the 400-day cap, so this record takes the path in which settleCaps accepts
  // the expiry read back in place of the one asked for.
  far.base.expiresUnix = unixNow() + 800 * 86400;
  far.expires = static_cast<double>(far.base.expiresUnix) + 0.5;
  nativePersistentCookie partitioned = record("p");
  partitioned.partitioned = true;
  partitioned.topSite = "https://top.example";
  nativePersistentCookie domain = record("d");
  domain.base.includeSubdomains = true;
  domain.sameSite = "unspecified";
  nativePersistentCookie insecure = record("h");
  insecure.base.secure = false;
  insecure.scheme = "NonSecure";
  insecure.port = 8080;
  insecure.base.path = "/a b";
  const storedCookie earlier{record("earlier", "b.example"), false};
  // The value is not part of a cookie's identity, so this one collides with record n although its
  // value differs. otherPath differs in its path, which makes it another cookie that must survive
  // the write.
  storedCookie sameIdentity{record("n"), false};
  sameIdentity.c.base.value = "other";
  storedCookie otherPath{record("n"), false};
  otherPath.c.base.path = "/other";

  struct Case {
    const char* what;
    std::vector<storedCookie> before;
    std::function<void(scriptedStore&)> between;
    bool forceClose;
    std::string want;
  };
  // The between function changes the store after the first session has passed, so those cases can
  // fail only in the second read-back. Where the copy starts empty, cookies[0] is a written
  // record; where it starts with earlier, it is that cookie.
  const std::vector<Case> cases = {
      {"an empty copy", {}, nullptr, false, "ok"},
      {"earlier cookies kept", {earlier, otherPath}, nullptr, false, "ok"},
      {"a cookie with the identity of a record", {sameIdentity}, nullptr, false, failed},
      {"a session cookie in the copy", {{record("s", "c.example"), true}}, nullptr, false, failed},
      {"a record lost across the restart", {}, [](scriptedStore& s) { s.cookies.pop_back(); }, false, failed},
      {"an earlier cookie changed across the restart", {earlier},
       [](scriptedStore& s) { s.cookies[0].c.base.value = "changed"; }, false, failed},
      {"an expiry read back with less precision", {},
       [](scriptedStore& s) { s.cookies[0].c.expires = std::floor(s.cookies[0].c.expires); }, false, failed},
      {"a forced close", {}, nullptr, true, failed},
  };
  for (const Case& c : cases) {
    scriptedStore store;
    store.cookies = c.before;
    store.betweenSessions = c.between;
    store.forceClose = c.forceClose;
    EXPECT_EQ(runOn(store, {record("n"), far, partitioned, domain, insecure}), c.want) << c.what;
    // Matched by the text of the case, so renaming either case drops this test without a failure.
    if (std::string(c.what) == "a cookie with the identity of a record" || std::string(c.what) == "a session cookie in the copy") {
      EXPECT_EQ(store.setCalls, 0) << c.what << ": nothing is written";
    }
    if (c.want == "ok") EXPECT_EQ(store.sessions, 2) << c.what;
  }
}

TEST(PersistentRehearsalWriter, ManyRecordsGoInSeveralBatchesAndNeedBothPieces) {
  std::vector<nativePersistentCookie> records;
  for (int i = 0; i < 700; ++i) {
    nativePersistentCookie r = record("c" + std::to_string(i));
    // 700 values of 900 bytes come to 630000 bytes, which must not fit in one Storage.setCookies
    // call.
    r.base.value = std::string(900, 'x');
    records.push_back(r);
  }
  scriptedStore store;
  EXPECT_EQ(runOn(store, records), "ok");
  EXPECT_GT(store.setCalls, 1);

  persistentRehearsalNativeAuthority noCheck{{record("n")}, nullptr};
  // run refuses before it launches anything, so the writer's own code comes back and not the
  // cookie_rehearsal_failed that the cases above get through the stage runner.
  auto r = noCheck.run(Context::background(), "/copy", nullptr, Browser{});
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "persistent_cookie_rehearsal_invalid");
}

}  // namespace
}  // namespace halvestra
