// The persistent writer against a scripted cookie store standing in for the browser: what the
// real browser does not do on demand (lose a cookie across a restart, hold a session cookie,
// need a forced close) is played here.
#include "cookies/rehearsal/persistent_rehearsal_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "cookies/rehearsal/rehearsal_test_records.h"

namespace halvestra {
namespace {

using rehearsaltest::record;
using rehearsaltest::unixNow;

struct storedCookie {
  nativePersistentCookie c;
  bool session = false;
};

// The cookie store of the copy, shared by the sessions started on it.
struct scriptedStore {
  std::vector<storedCookie> cookies;
  int sessions = 0;
  int setCalls = 0;
  bool forceClose = false;
  std::function<void(scriptedStore&)> betweenSessions;
};

json::Value replyOf(const scriptedStore& s) {
  json::Value list = json::Value::array();
  for (const storedCookie& sc : s.cookies) {
    const nativePersistentCookie& c = sc.c;
    json::Value v = json::Value::object();
    v.set("name", c.base.name);
    v.set("value", c.base.value);
    v.set("domain", (c.base.includeSubdomains ? "." : "") + c.base.domain);
    v.set("path", c.base.path);
    v.set("expires", sc.session ? -1.0 : c.expires);
    v.set("size", static_cast<long long>(c.base.name.size() + c.base.value.size()));
    v.set("httpOnly", c.base.httpOnly);
    v.set("secure", c.base.secure);
    v.set("session", sc.session);
    if (c.sameSite != "unspecified") v.set("sameSite", c.sameSite);
    v.set("priority", c.priority);
    v.set("sourceScheme", c.scheme);
    v.set("sourcePort", static_cast<long long>(c.port));
    if (c.partitioned) {
      json::Value k = json::Value::object();
      k.set("topLevelSite", c.topSite);
      k.set("hasCrossSiteAncestor", c.crossSiteAncestor);
      v.set("partitionKey", std::move(k));
    }
    list.push(std::move(v));
  }
  json::Value r = json::Value::object();
  r.set("cookies", std::move(list));
  return r;
}

// One parameter object as the browser would store it, the 400-day cap included.
nativePersistentCookie storedFrom(const json::Value& p) {
  nativePersistentCookie c;
  c.base.name = p.find("name")->asString();
  c.base.value = p.find("value")->asString();
  c.base.path = p.find("path")->asString();
  c.base.secure = p.find("secure")->asBool();
  c.base.httpOnly = p.find("httpOnly")->asBool();
  c.expires = *p.find("expires")->asDouble();
  c.sameSite = p.find("sameSite") ? p.find("sameSite")->asString() : "unspecified";
  c.priority = p.find("priority")->asString();
  c.scheme = p.find("sourceScheme")->asString();
  c.port = *p.find("sourcePort")->asInt64();
  if (const json::Value* d = p.find("domain")) {
    c.base.includeSubdomains = true;
    c.base.domain = d->asString().substr(1);
  } else {
    std::string url = p.find("url")->asString();
    url = url.substr(url.find("://") + 3);
    c.base.domain = url.substr(0, url.find(':'));
  }
  if (const json::Value* k = p.find("partitionKey")) {
    c.partitioned = true;
    c.topSite = k->find("topLevelSite")->asString();
    c.crossSiteAncestor = k->find("hasCrossSiteAncestor")->asBool();
  }
  const double cap = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                     static_cast<double>(browserCookieExpiryCapSeconds);
  if (c.expires > cap) c.expires = std::floor(cap * 1e6) / 1e6;
  c.base.expiresUnix = static_cast<int64_t>(std::floor(c.expires));
  return c;
}

class scriptedBrowser final : public cookieStageBrowser {
 public:
  explicit scriptedBrowser(scriptedStore& s) : s_(s) {}
  Result<void> call(const Context&, const std::string& method, const json::Value* params, json::Value* result) override {
    if (method == "Browser.getVersion") return {};
    if (method == "Storage.getCookies") {
      *result = replyOf(s_);
      return {};
    }
    if (method == "Storage.setCookies") {
      ++s_.setCalls;
      EXPECT_LE(json::write(*params).size(), 64512u);
      for (const json::Value& p : params->find("cookies")->items()) s_.cookies.push_back({storedFrom(p), false});
      return {};
    }
    return fail("unexpected method");
  }
  bool close() override {
    if (closed_) return false;
    closed_ = true;
    if (s_.betweenSessions && s_.sessions == 1) s_.betweenSessions(s_);
    return s_.forceClose;
  }

 private:
  scriptedStore& s_;
  bool closed_ = false;
};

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

TEST(PersistentRehearsalWriter, BothReadBacksMustBeTheExpectedStore) {
  const std::string failed = "cookie_rehearsal_failed Cookie 排演写入、重启校验或正常关闭未通过，原环境未修改";
  nativePersistentCookie far = record("far");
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
    r.base.value = std::string(900, 'x');
    records.push_back(r);
  }
  scriptedStore store;
  EXPECT_EQ(runOn(store, records), "ok");
  EXPECT_GT(store.setCalls, 1);

  persistentRehearsalNativeAuthority noCheck{{record("n")}, nullptr};
  auto r = noCheck.run(Context::background(), "/copy", nullptr, Browser{});
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "persistent_cookie_rehearsal_invalid");
}

}  // namespace
}  // namespace halvestra
