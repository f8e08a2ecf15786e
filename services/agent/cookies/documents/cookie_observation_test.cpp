/*
 * Exercises the strict decoder, the mapping and the live projection with a recorded reply and
 * edited variants of it. Decoder cases run on the text and, where it parses, on the parsed value
 * as well, so that the two entry points cannot drift apart. Live cases add a time and compare a
 * one-word outcome from liveOutcome. The last test leaves decoding aside and varies the partition
 * site of one mapped cookie.
 */
#include "cookies/documents/cookie_observation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/documents/cookie_reply_test_support.h"

namespace halvestra {
namespace {

using cookietest::edited;
using cookietest::recordedReply;

// A fixed clock keeps the results independent of the day of the run; it lies before hostOnly's
// expiry of 1800122187.
constexpr int64_t T = 1700000000;
// The last time the projection accepts: a session cookie judged here expires at exactly
// 253402300799, while one second later is refused.
constexpr int64_t largest = 253402300799 - 60;

// Carries exactly the twelve members the decoder requires and no optional ones, so removing any of
// them must cause a refusal. It is a bare cookie object, and withOne makes a reply of it.
const std::string hostOnly =
    R"({"name":"hostonly","value":"v1","domain":"a.example","path":"/","expires":1800122187,"size":10,"httpOnly":true,"secure":true,"session":false,"priority":"Medium","sourceScheme":"Secure","sourcePort":443})";

std::string withOne(const std::string& cookie) { return R"({"cookies":[)" + cookie + "]}"; }

TEST(CookieObservation, DecoderRefusesEveryShapeOutsideTheTable) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
  };
  // Each row names its input, and the name is printed on failure. The sameParty pair shows that an
  // optional flag may be present as false but not as true.
  const std::vector<Case> cases = {
      {"the recorded reply", recordedReply, true},
      {"an empty list", R"({"cookies":[]})", true},
      {"a second top-level member", edited(recordedReply, R"({"cookies")", R"({"x":1,"cookies")"), false},
      {"Cookies in another case", edited(recordedReply, R"({"cookies")", R"({"Cookies")"), false},
      {"a member outside the table", edited(hostOnly, R"("size":10)", R"("size":10,"sameParty2":false)"), false},
      {"a member in another case", edited(hostOnly, R"("value")", R"("Value")"), false},
      {"a null member", edited(hostOnly, R"("value":"v1")", R"("value":null)"), false},
      {"no size", edited(hostOnly, R"("size":10,)", ""), false},
      {"size -1", edited(hostOnly, R"("size":10)", R"("size":-1)"), false},
      {"a fractional size", edited(hostOnly, R"("size":10)", R"("size":1.5)"), false},
      {"a fractional port", edited(hostOnly, R"("sourcePort":443)", R"("sourcePort":443.5)"), false},
      {"a string where a boolean belongs", edited(hostOnly, R"("secure":true)", R"("secure":"true")"), false},
      {"no session", edited(hostOnly, R"("session":false,)", ""), false},
      {"no priority", edited(hostOnly, R"("priority":"Medium",)", ""), false},
      {"sameParty false", edited(hostOnly, R"("size":10)", R"("size":10,"sameParty":false)"), true},
      {"sameParty true", edited(hostOnly, R"("size":10)", R"("size":10,"sameParty":true)"), false},
      {"partitionKeyOpaque true", edited(hostOnly, R"("size":10)", R"("size":10,"partitionKeyOpaque":true)"), false},
      {"sameSite unspecified", edited(hostOnly, R"("size":10)", R"("size":10,"sameSite":"unspecified")"), false},
      {"a partitionKey string", edited(hostOnly, R"("size":10)", R"("size":10,"partitionKey":"https://x.example")"), false},
      {"a partitionKey with a third member",
       edited(hostOnly, R"("size":10)",
              R"("size":10,"partitionKey":{"topLevelSite":"https://x.example","hasCrossSiteAncestor":false,"x":1})"),
       false},
      {"a repeated member", edited(hostOnly, R"("size":10)", R"("size":10,"size":10)"), false},
      {"cookies twice", R"({"cookies":[],"cookies":[]})", false},
      {"a null element", R"({"cookies":[null]})", false},
      {"a lone surrogate", edited(hostOnly, R"("value":"v1")", R"("value":"\udc00")"), false},
  };
  for (const Case& c : cases) {
    const std::string reply = c.reply.starts_with(R"({"cookies")") || c.reply.starts_with("<") ? c.reply : withOne(c.reply);
    auto r = decodeNativeCookieObservedFields(reply);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      // The decoder reports a plain error without an API status; the 422 belongs to the live path
      // alone.
      EXPECT_EQ(findApiError(r.error()), nullptr) << c.what;
      EXPECT_EQ(r.error().message(), "Cookie 内部持久属性或身份来源不符合受支持范围") << c.what;
    }
    // The reply as the pipe hands it over, already parsed, meets the same rules.
    if (auto parsed = json::parse(reply)) {
      auto v = decodeParsedNativeCookieObservedFields(*parsed);
      EXPECT_EQ(v.has_value(), c.ok) << c.what << " (parsed)";
      if (v) EXPECT_EQ(v->size(), r->size()) << c.what;
    }
  }
  // One more than the 1000 cookies allowed. The decoder does not look for duplicates, and the text
  // is only about 200 KB, far below the 8 MiB limit, so the count is what gets it refused.
  std::string many = R"({"cookies":[)";
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + hostOnly;
  EXPECT_FALSE(decodeNativeCookieObservedFields(many + "]}"));
}

TEST(CookieObservation, MapsTheRecordedCookies) {
  auto observed = decodeNativeCookieObservedFields(recordedReply);
  ASSERT_TRUE(observed);
  // An assertion and not an expectation, because the lines below index into the list up to element
  // 5.
  ASSERT_EQ(observed->size(), 6u);
  // Serializing an observed cookie must not reveal its contents, so a filled one still writes as
  // an empty object.
  EXPECT_EQ(json::write(json::toValue((*observed)[0])), "{}");
  nativePersistentCookie dom = nativeCookieObservedAttributes((*observed)[0]);
  EXPECT_TRUE(dom.base.includeSubdomains);
  EXPECT_EQ(dom.base.domain, "b.example");
  // The reported 1800122187.7 is floored here, while the next line shows that the fraction
  // survives in expires.
  EXPECT_EQ(dom.base.expiresUnix, 1800122187);
  EXPECT_DOUBLE_EQ(dom.expires, 1800122187.7);
  EXPECT_EQ(dom.sameSite, "Lax");
  EXPECT_EQ(dom.scheme, "NonSecure");
  EXPECT_EQ(dom.port, 80);
  nativePersistentCookie part = nativeCookieObservedAttributes((*observed)[1]);
  EXPECT_TRUE(part.partitioned);
  EXPECT_EQ(part.topSite, "https://top.example");
  // The decoder refuses a spelled-out "unspecified", so this value can only come from the
  // mapping's default for an absent member.
  EXPECT_EQ(part.sameSite, "unspecified");
  nativePersistentCookie host = nativeCookieObservedAttributes((*observed)[5]);
  EXPECT_FALSE(host.base.includeSubdomains);
  EXPECT_EQ(host.base.domain, "a.example");
  // A session cookie's -1 passes through the floor unchanged and is not clamped to 0.
  EXPECT_EQ(nativeCookieObservedAttributes((*observed)[3]).base.expiresUnix, -1);
}

// Reduces a projection to "ok" or "refused" so a table row can state its result in one word. On
// the way it checks that clear() leaves no records and that each refusal carries the same status,
// code and message, whichever rule caused it.
std::string liveOutcome(const std::string& reply, int64_t t) {
  auto r = decodeNativeLiveCookieProjection(reply, t);
  if (r) {
    r->clear();
    EXPECT_TRUE(r->records.empty());
    return "ok";
  }
  const apiError* e = findApiError(r.error());
  EXPECT_TRUE(e && e->Status == 422 && e->Code == "live_cookie_read_invalid" &&
              e->Message == "当前运行Cookie只读许可或观察无效，不返回内容");
  return "refused";
}

TEST(CookieLiveProjection, AcceptsTheRecordedReplyAndRefusesEachFault) {
  // Shares name, domain and path with the recorded partitioned cookie. Added to that reply it must
  // be accepted, since the identity includes the partition, whereas hostOnly listed twice is
  // refused.
  const std::string unpartitioned =
      R"({"name":"part","value":"p","domain":"d.example","path":"/","expires":1800122187,"size":5,"httpOnly":false,"secure":true,"session":false,"priority":"Medium","sourceScheme":"Secure","sourcePort":443})";
  struct Case {
    const char* what;
    std::string reply;
    int64_t t;
    std::string want;
  };
  // Empty lists isolate the time bounds: 1 and largest pass, 0 and largest + 1 do not. The row at
  // 1800122187 shows that a cookie whose expiry equals the time already counts as expired. The
  // final row drops a required member, to show that decoder faults also come out as the 422.
  const std::vector<Case> cases = {
      {"the recorded reply", recordedReply, T, "ok"},
      {"an empty list at 1", R"({"cookies":[]})", 1, "ok"},
      {"an empty list at the largest time", R"({"cookies":[]})", largest, "ok"},
      {"an empty list past it", R"({"cookies":[]})", largest + 1, "refused"},
      {"time 0", R"({"cookies":[]})", 0, "refused"},
      {"a persistent cookie expiring at the time", withOne(hostOnly), 1800122187, "refused"},
      {"a session cookie with another expiry",
       edited(recordedReply, R"("expires":-1,)", R"("expires":1800122187,)"), T, "refused"},
      {"the same cookie partitioned and not",
       edited(recordedReply, R"(]})", "," + unpartitioned + "]}"), T, "ok"},
      {"the same cookie twice", withOne(hostOnly + "," + hostOnly), T, "refused"},
      {"SameSite None without Secure",
       edited(recordedReply, R"("secure":true,"session":false,"sameSite":"None")",
              R"("secure":false,"session":false,"sameSite":"None")"), T, "refused"},
      {"a partition site with a path",
       edited(recordedReply, R"("https://top.example")", R"("https://top.example/")"), T, "refused"},
      {"a partition site in upper case",
       edited(recordedReply, R"("https://top.example")", R"("https://Top.example")"), T, "refused"},
      {"a partition site with a port",
       edited(recordedReply, R"("https://top.example")", R"("https://top.example:8443")"), T, "refused"},
      {"an unknown priority", edited(hostOnly, "Medium", "Urgent"), T, "refused"},
      {"port 0", withOne(edited(hostOnly, R"("sourcePort":443)", R"("sourcePort":0)")), T, "refused"},
      {"a decoder fault", edited(recordedReply, R"("size":5,)", ""), T, "refused"},
  };
  for (const Case& c : cases) {
    // Bare cookies start with their name member and are wrapped here; complete replies are used as
    // they are.
    const std::string reply = c.reply.starts_with("{\"name\"") ? withOne(c.reply) : c.reply;
    EXPECT_EQ(liveOutcome(reply, c.t), c.want) << c.what;
  }
}

TEST(CookieLiveProjection, CanonicalSizeBoundsTheProjection) {
  // 200 cookies of 4000 "<" are about 4.8 MB once escaped.
  std::string reply = R"({"cookies":[)";
  // Names c0 to c199 keep the identities distinct, so the duplicate rule stays out of play. Name
  // and value total at most 4004 bytes, and the raw reply is well below the decoder's 8 MiB, which
  // leaves the canonical size as the limit that is exceeded.
  for (int i = 0; i < 200; ++i) {
    std::string c = edited(hostOnly, R"("name":"hostonly","value":"v1")",
                           "\"name\":\"c" + std::to_string(i) + "\",\"value\":\"" + std::string(4000, '<') + "\"");
    reply += (i ? "," : "") + c;
  }
  EXPECT_EQ(liveOutcome(reply + "]}", T), "refused");
}

TEST(NativePersistentCookie, TopSiteIsExactlyAnHttpsHost) {
  auto observed = decodeNativeCookieObservedFields(recordedReply);
  ASSERT_TRUE(observed);
  // The recorded partitioned cookie is valid apart from the site under test, so each result
  // depends on topSite alone.
  nativePersistentCookie c = nativeCookieObservedAttributes((*observed)[1]);
  for (auto [site, ok] : std::vector<std::pair<std::string, bool>>{{"https://a.example", true},
                                                                  {"https://a.example/", false},
                                                                  {"http://a.example", false},
                                                                  {"https://1.2.3.4", false},
                                                                  {"https://u@a.example", false},
                                                                  {"https://", false},
                                                                  {"https://a.example?q", false}}) {
    c.topSite = site;
    EXPECT_EQ(nativePersistentCookieValid(T, c), ok) << site;
  }
  // The site left by the last row is invalid, yet canonical() still writes partitionKey: it
  // formats and does not validate.
  auto m = c.canonical();
  EXPECT_TRUE(m.contains("partitionKey"));
  // The flag and the site are cleared together, giving a valid cookie without a partition whose
  // canonical form omits the member.
  c.partitioned = false;
  c.topSite.clear();
  EXPECT_TRUE(nativePersistentCookieValid(T, c));
  EXPECT_FALSE(c.canonical().contains("partitionKey"));
  // "d.example" has no leading dot in the key because the cookie is host-only.
  EXPECT_EQ(c.key().key, (cookieConflictKey{"d.example", "/", "part"}));
}

}  // namespace
}  // namespace halvestra
