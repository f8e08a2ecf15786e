// A scripted cookie store standing in for the browser in the rehearsal unit tests: what the
// real browser will not do on demand (lose a cookie across a restart, hold a session cookie,
// need a forced close) is played here. Storage.setCookies stores what the browser would, the
// 400-day expiry cap included.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "cookies/rehearsal/persistent_rehearsal_writer.h"

namespace halvestra::rehearsaltest {

// A cookie together with the one fact its persistent form does not carry here: `session` makes
// replyOf report it without an expiry, whatever `c.expires` holds.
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

// Builds the Storage.getCookies reply from the store. It mirrors storedFrom, so a cookie that is
// set and then read back shows the same fields unless a test has altered the store in between.
inline json::Value replyOf(const scriptedStore& s) {
  json::Value list = json::Value::array();
  for (const storedCookie& sc : s.cookies) {
    const nativePersistentCookie& c = sc.c;
    json::Value v = json::Value::object();
    v.set("name", c.base.name);
    v.set("value", c.base.value);
    // The leading dot is what tells a domain cookie from a host-only one: "a.example" with
    // subdomains is reported as ".a.example", and storedFrom takes the dot off again.
    v.set("domain", (c.base.includeSubdomains ? "." : "") + c.base.domain);
    v.set("path", c.base.path);
    v.set("expires", sc.session ? -1.0 : c.expires);
    v.set("size", static_cast<long long>(c.base.name.size() + c.base.value.size()));
    v.set("httpOnly", c.base.httpOnly);
    v.set("secure", c.base.secure);
    v.set("session", sc.session);
    // An unspecified sameSite is told by leaving the member out; storedFrom turns the missing
    // member back into "unspecified".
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
inline nativePersistentCookie storedFrom(const json::Value& p) {
  // The finds without a check are preconditions: a parameter object lacking name, value, path,
  // secure, httpOnly, expires, priority, sourceScheme or sourcePort would dereference null. Only
  // sameSite, domain and partitionKey may be absent.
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
  // A capped expiry is rounded down to whole microseconds. The whole-second value below is taken
  // after the cap, so both expiries describe the same moment.
  if (c.expires > cap) c.expires = std::floor(cap * 1e6) / 1e6;
  c.base.expiresUnix = static_cast<int64_t>(std::floor(c.expires));
  return c;
}

// One session on the shared store. The store outlives it by reference, so what one session sets
// the next one reads.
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
      // A failed EXPECT_LE marks the test as failed but does not stop it, so the cookies are still
      // stored.
      EXPECT_LE(json::write(*params).size(), 64512u);
      for (const json::Value& p : params->find("cookies")->items()) s_.cookies.push_back({storedFrom(p), false});
      return {};
    }
    return fail("unexpected method");
  }
  bool close() override {
    if (closed_) return false;
    closed_ = true;
    // The hook plays what happens to the store between two sessions. It runs only in a first close
    // made while the session count reads 1; this class reads that count but does not raise it.
    if (s_.betweenSessions && s_.sessions == 1) s_.betweenSessions(s_);
    return s_.forceClose;
  }

 private:
  scriptedStore& s_;
  bool closed_ = false;
};

}  // namespace halvestra::rehearsaltest
