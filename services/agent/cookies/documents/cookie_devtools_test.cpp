#include "cookies/documents/cookie_devtools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/documents/cookie_reply_test_support.h"

namespace halvestra {
namespace {

using cookietest::edited;
using cookietest::recordedReply;

// The expiry the recorded reply carries. The edits below spell out the same digits, so both must
// change together. It must also lie ahead of the clock when the tests run, because preparation
// refuses expired candidates.
constexpr int64_t recordedExpiry = 1800122187;
// The window of a write long before the recorded expiry, so that the browser's cap does not
// come into play.
constexpr cookieNativeWriteWindow farWindow{1790000000, 1790000002};

// Defaults to a v2 candidate with the recorded expiry, so a test names only what differs.
cookieNativeCandidate candidate(std::string domain, bool sub, std::string path, bool secure, bool httpOnly,
                                std::string name, std::string value, std::string sameSite, bool v2 = true,
                                int64_t expires = recordedExpiry) {
  // The inner braces fill the record by position, where the expiry comes before name and value,
  // unlike in this function's parameters.
  return {{std::move(domain), sub, std::move(path), secure, httpOnly, expires, std::move(name), std::move(value)},
          std::move(sameSite), v2};
}

// The v2 candidates the recorded reply proves: four of its six cookies.
std::vector<cookieNativeCandidate> recordedCandidates() {
  // Domain cookies are given once without and once with a leading dot. Both must match, although
  // the reply reports the first one as ".b.example".
  return {candidate("b.example", true, "/p", false, false, "dom", "v 2=x", "Lax"),
          candidate("c.example", false, "/", true, false, "none", "n", "None"),
          candidate(".b.example", true, "/", true, false, "strict", "s", "Strict"),
          candidate("a.example", false, "/", true, true, "hostonly", "v1", "unspecified")};
}

// A browser session that answers "Storage.getCookies" with a reply taken from the real
// browser, and records what else it was sent.
class ReplyingBrowser final : public cookieStageBrowser {
 public:
  explicit ReplyingBrowser(std::string reply) : reply_(std::move(reply)) {}
  Result<void> call(const Context&, const std::string& method, const json::Value* params,
                    json::Value* result) override {
    // Logged before anything can return, so an empty list proves that no call reached the session.
    methods.push_back(method);
    if (params) sent.push_back(json::write(*params));
    if (method == "Storage.getCookies") {
      // Parsed anew on every call, because the value is moved out to the caller and reply_ must
      // stay usable.
      auto v = json::parse(reply_);
      if (!v) return fail("unreadable reply");
      if (result) *result = std::move(*v);
    }
    // Any other method, "Storage.setCookies" included, succeeds and leaves the result untouched.
    return {};
  }
  bool close() override { return false; }
  std::vector<std::string> methods;
  std::vector<std::string> sent;

 private:
  std::string reply_;
};

// Turns a verification into one comparable string. An API error gets the prefix "api ", so an
// expected text without it also proves that a mismatch is a plain error.
std::string verifyOutcome(const std::string& reply, const std::vector<cookieNativeCandidate>& candidates,
                          const cookieNativeWriteWindow& window = farWindow) {
  ReplyingBrowser browser(reply);
  auto r = verifyCookieNativeCandidates(Context::background(), browser, candidates, window);
  if (r) return "ok";
  if (findApiError(r.error())) return "api " + findApiError(r.error())->Message;
  return r.error().message();
}

// Each list has a fault whose message is known. Where a candidate has two faults, the expected
// message shows which check comes first.
TEST(CookieDevToolsCandidates, PreparationRefusesInOrder) {
  const auto good = candidate("a.example", false, "/", true, false, "n", "v", "Lax");
  auto message = [](const std::vector<cookieNativeCandidate>& list) {
    auto r = prepareCookieNativeCandidates(list);
    if (r) return std::string();
    const apiError* e = findApiError(r.error());
    // Any error that is not an API error with status 400 becomes "unexpected", so the comparisons
    // below check the status as well as the text.
    return e && e->Status == 400 ? e->Message : "unexpected";
  };
  auto v1 = good;
  v1.VerifySameSite = false;
  v1.SameSite.clear();
  auto v1WithSameSite = v1;
  v1WithSameSite.SameSite = "Lax";
  auto expired = good;
  expired.Record.expiresUnix = 1;
  // A second fault on purpose: the expected message is the one about expiry, so expiry is checked
  // before the SameSite value.
  expired.SameSite = "bogus";
  auto noneInsecure = good;
  noneInsecure.SameSite = "None";
  noneInsecure.Record.secure = false;
  auto bogus = good;
  // SameSite values are compared with their letter case, so "lax" is not "Lax".
  bogus.SameSite = "lax";
  auto badRecord = good;
  badRecord.Record.path = "x";
  EXPECT_EQ(message({}), "Cookie 内部候选记录数无效");
  // One more than the 1000 candidates allowed.
  EXPECT_EQ(message(std::vector<cookieNativeCandidate>(1001, good)), "Cookie 内部候选记录数无效");
  EXPECT_EQ(message({good, v1}), "Cookie 内部候选校验契约不能混用");
  // The same mix in the other order, so that the refusal does not depend on which kind comes
  // first.
  EXPECT_EQ(message({v1, good}), "Cookie 内部候选校验契约不能混用");
  EXPECT_EQ(message({expired}), "Cookie 内部 v2 候选已过期");
  EXPECT_EQ(message({noneInsecure}), "Cookie SameSite None 必须包含 Secure");
  EXPECT_EQ(message({bogus}), "Cookie 内部 SameSite 值无效");
  EXPECT_EQ(message({v1WithSameSite}), "Cookie 内部 SameSite 校验标记无效");
  EXPECT_EQ(message({badRecord}), "Cookie 字段无效；排演仅支持未过期持久记录，不支持会话或分区 Cookie");

  // A host-only cookie is sent with a url and no domain, a domain cookie with a dotted domain and
  // no url. Hosts become lower case. The path is percent-encoded in the url only, where "ä" turns
  // into its two UTF-8 bytes %C3%A4, and "unspecified" sends no sameSite at all.
  auto params = prepareCookieNativeCandidates(
      {candidate("A.Example", false, "/a b?#ä", true, false, "n", "v", "unspecified"),
       candidate(".Sub.Example", true, "/", false, true, "m", "w", "Strict")});
  ASSERT_TRUE(params);
  EXPECT_EQ(json::write(json::toValue((*params)[0])),
            R"({"name":"n","value":"v","url":"https://a.example/a%20b%3F%23%C3%A4","path":"/a b?#ä","secure":true,"httpOnly":false,"expires":1800122187})");
  EXPECT_EQ(json::write(json::toValue((*params)[1])),
            R"({"name":"m","value":"w","domain":".sub.example","path":"/","secure":false,"httpOnly":true,"expires":1800122187,"sameSite":"Strict"})");
  auto plain = prepareCookieNativeCandidates({candidate("a.example", false, "/", false, false, "n", "v", "", false)});
  ASSERT_TRUE(plain);
  // Without Secure, the url of a host-only cookie takes http instead of https.
  EXPECT_EQ((*plain)[0].url, "http://a.example/");
}

// The letter "v" needs no JSON escaping, so each value byte adds exactly one byte to the batch.
// The digits of i lengthen the name, so sizes compare exactly only between equally long names.
protocolCookieInput sized(size_t valueBytes, int i) {
  protocolCookieInput p = protocolCookie({"a.example", false, "/", true, false, recordedExpiry, "c" + std::to_string(i),
                                          std::string(valueBytes, 'v')});
  return p;
}

// Builds the whole {"cookies":[...]} object, so the brackets and the commas between cookies count
// towards the size.
size_t batchBytes(const std::vector<protocolCookieInput>& batch) {
  json::Value list = json::Value::array();
  for (const auto& p : batch) list.push(json::toValue(p));
  json::Value params = json::Value::object();
  params.set("cookies", std::move(list));
  return json::write(params).size();
}

TEST(CookieDevToolsBatches, GreedyWithinTheLimit) {
  std::vector<protocolCookieInput> inputs;
  // Values run from 1000 to 4663 bytes, 283,150 in all. At 64,512 bytes a batch that takes at
  // least five batches, so the greedy check below has several borders to test.
  for (int i = 0; i < 100; ++i) inputs.push_back(sized(1000 + 37 * i, i));
  auto batches = cookieNativeProtocolBatches(inputs);
  ASSERT_TRUE(batches);
  // Runs on across all batches. Together with the final count it proves that no cookie is lost,
  // repeated or moved.
  size_t next = 0;
  for (size_t b = 0; b < batches->size(); ++b) {
    const auto& batch = (*batches)[b];
    EXPECT_LE(batchBytes(batch), cookieProtocolBatchLimit);
    for (const auto& p : batch) EXPECT_EQ(p.name, inputs[next++].name);
    // Greedy: the first cookie of the next batch would not have fitted.
    if (b + 1 < batches->size()) {
      auto grown = batch;
      grown.push_back((*batches)[b + 1].front());
      EXPECT_GT(batchBytes(grown), cookieProtocolBatchLimit);
    }
  }
  EXPECT_EQ(next, inputs.size());

  // The largest single cookie that fits, and one byte more.
  protocolCookieInput one = sized(0, 0);
  // The bytes of a batch holding one cookie with an empty value. A value of limit minus fixed then
  // fills the batch to exactly 64,512 bytes.
  const size_t fixed = batchBytes({one});
  EXPECT_TRUE(cookieNativeProtocolBatches({sized(cookieProtocolBatchLimit - fixed, 0)}));
  // The small cookie in front would fit, yet the whole call fails: no partial list of batches
  // comes back.
  auto tooBig = cookieNativeProtocolBatches({sized(1, 1), sized(cookieProtocolBatchLimit - fixed + 1, 0)});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "单条 Cookie 控制请求超过大小限制");
  EXPECT_TRUE(cookieNativeProtocolBatches({})->empty());
}

TEST(CookieDevToolsWrite, OneCallPerBatchInOrderAndNoneOnceCancelled) {
  // Values of 4000 "<" are 24 KB each once escaped: two fit one batch, the third opens another.
  std::vector<cookieNativeCandidate> list;
  // Two values take 48,000 escaped bytes and three would take 72,000, over the 64,512 limit.
  // Measured unescaped, all three would fit one batch, so this also shows that the limit applies
  // to the escaped text.
  for (int i = 0; i < 3; ++i)
    list.push_back(candidate("a.example", false, "/", true, false, "n" + std::to_string(i), std::string(4000, '<'), "Lax"));
  ReplyingBrowser browser(R"({"cookies":[]})");
  auto w = writeCookieNativeCandidates(Context::background(), browser, list);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(browser.methods, (std::vector<std::string>{"Storage.setCookies", "Storage.setCookies"}));
  EXPECT_LT(browser.sent[0].find("\"n0\""), browser.sent[0].find("\"n1\""));
  EXPECT_NE(browser.sent[1].find("\"n2\""), std::string::npos);
  EXPECT_LE(w->tw0, w->tw1);

  ReplyingBrowser untouched(R"({"cookies":[]})");
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before either call starts, so both the write and the verification must stop without
  // sending anything.
  cancel();
  EXPECT_FALSE(writeCookieNativeCandidates(ctx, untouched, list));
  EXPECT_FALSE(verifyCookieNativeCandidates(ctx, untouched, list, *w));
  EXPECT_TRUE(untouched.methods.empty());
}

TEST(CookieDevToolsVerify, ReadBackCasesOnTheRecordedReply) {
  const auto all = recordedCandidates();
  const std::string mismatch = "Cookie 重启后的值或属性与输入不一致";
  struct Case {
    const char* what;
    std::string reply;
    std::string want;
  };
  // Neighbouring members such as "size":10 are part of the searched text to single out one cookie.
  // The tolerance is one second: 1800122188 passes against 1800122187, 1800122188.5 does not. The
  // repeated cookie is spelled "A.example", so it counts as a duplicate only because letter case
  // in domains is ignored.
  const std::vector<Case> cases = {
      {"the recorded reply with the profile's other cookies", recordedReply, "ok"},
      {"a second off", edited(recordedReply, R"("expires":1800122187,"size":10)", R"("expires":1800122188,"size":10)"), "ok"},
      {"a second and a half off",
       edited(recordedReply, R"("expires":1800122187,"size":10)", R"("expires":1800122188.5,"size":10)"), mismatch},
      {"a session cookie",
       edited(recordedReply, R"("httpOnly":true,"secure":true,"session":false)", R"("httpOnly":true,"secure":true,"session":true)"),
       mismatch},
      {"another value", edited(recordedReply, R"("value":"v1")", R"("value":"v2")"), mismatch},
      {"reported twice",
       edited(recordedReply, R"(]})",
              R"(,{"name":"hostonly","value":"v1","domain":"A.example","path":"/","expires":1800122187,"httpOnly":true,"secure":true,"session":false}]})"),
       mismatch},
      {"with a partitionKey",
       edited(recordedReply, R"("sourcePort":443}]})",
              R"("sourcePort":443,"partitionKey":{"topLevelSite":"https://x.example","hasCrossSiteAncestor":false}}]})"),
       mismatch},
      {"partitionKeyOpaque true",
       edited(recordedReply, R"("sourcePort":443}]})", R"("sourcePort":443,"partitionKeyOpaque":true}]})"), mismatch},
      {"partitionKeyOpaque false", edited(recordedReply, R"("sourcePort":443}]})", R"("sourcePort":443,"partitionKeyOpaque":false}]})"),
       "ok"},
      {"Cookies in another case", edited(recordedReply, R"({"cookies")", R"({"Cookies")"), mismatch},
      {"Value in another case", edited(recordedReply, R"("value":"v1")", R"("Value":"v1")"), mismatch},
      {"a sameSite on the unspecified candidate",
       edited(recordedReply, R"("sourcePort":443}]})", R"("sourcePort":443,"sameSite":"Lax"}]})"), mismatch},
      {"another SameSite", edited(recordedReply, R"("sameSite":"Strict")", R"("sameSite":"Lax")"), mismatch},
      {"SameSite in another letter case", edited(recordedReply, R"("sameSite":"Strict")", R"("sameSite":"strict")"), mismatch},
      {"a domain cookie without its dot", edited(recordedReply, R"("domain":".b.example","path":"/p")", R"("domain":"b.example","path":"/p")"),
       mismatch},
      {"a missing candidate", edited(recordedReply, R"("name":"none")", R"("name":"other")"), mismatch},
      {"other members such as size pass", edited(recordedReply, R"("size":7)", R"("size":7,"extra":[1,{"a":2}])"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyOutcome(c.reply, all), c.want) << c.what;

  // Cookie JSON v1 candidates compare no SameSite, and take the reply's members in any case.
  std::vector<cookieNativeCandidate> v1;
  for (auto c : all) {
    // Both fields change together, since a v1 candidate that still names a SameSite is refused in
    // preparation.
    c.VerifySameSite = false;
    c.SameSite.clear();
    v1.push_back(c);
  }
  // This edit and the next one are mismatches for the v2 candidates above.
  EXPECT_EQ(verifyOutcome(edited(recordedReply, R"("sameSite":"Strict")", R"("sameSite":"Lax")"), v1), "ok");
  EXPECT_EQ(verifyOutcome(edited(recordedReply, R"("value":"v1")", R"("Value":"v1")"), v1), "ok");
}

TEST(CookieDevToolsVerify, ExpiriesBeyondTheBrowsersCapPassWithinTheWindow) {
  // The recorded cookies written with the last possible expiry, as if the browser had capped
  // them 400 days after a write in [tw0, tw1].
  const int64_t tw0 = recordedExpiry - cookieBrowserExpiryCap - 1;
  const cookieNativeWriteWindow window{tw0, tw0 + 3};
  auto far = recordedCandidates();
  for (auto& c : far) c.Record.expiresUnix = 253402300799;
  EXPECT_EQ(verifyOutcome(recordedReply, far, window), "ok");
  // A window starting at tw0 + 3 puts the earliest capped expiry at 1800122189, two seconds past
  // the recorded one and so outside the one-second tolerance.
  EXPECT_EQ(verifyOutcome(recordedReply, far, {tw0 + 3, tw0 + 5}), "Cookie 重启后的值或属性与输入不一致");
  EXPECT_EQ(verifyOutcome(recordedReply, far, farWindow), "Cookie 重启后的值或属性与输入不一致");
}

TEST(CookieDevToolsVerify, Predicates) {
  EXPECT_TRUE(cookieNativeReadbackUniqueKeys(R"({"cookies":[],"other":{"a":1}})", {"cookies"}));
  // Leading white space is refused, while the trailing newline further down is accepted.
  EXPECT_TRUE(cookieNativeReadbackUniqueKeys(R"( {})", {"cookies"}) == false);
  EXPECT_FALSE(cookieNativeReadbackUniqueKeys(R"({"cookies":[],"cookies":[]})", {"cookies"}));
  EXPECT_FALSE(cookieNativeReadbackUniqueKeys(R"({"COOKIES":[]})", {"cookies"}));
  EXPECT_FALSE(cookieNativeReadbackUniqueKeys(R"({"a":1} x)", {"cookies"}));
  EXPECT_FALSE(cookieNativeReadbackUniqueKeys(R"({"a":})", {"cookies"}));
  EXPECT_TRUE(cookieNativeReadbackUniqueKeys("{\"a\":1}\n", {"cookies"}));

  auto unspecified = candidate("a.example", false, "/", true, false, "n", "v", "unspecified");
  auto lax = candidate("a.example", false, "/", true, false, "n", "v", "Lax");
  auto v1 = candidate("a.example", false, "/", true, false, "n", "v", "", false);
  EXPECT_TRUE(cookieNativeSameSiteMatches("", unspecified));
  // An absent member is empty text. A literal null is a member that is present, so it does not
  // count as unspecified.
  EXPECT_FALSE(cookieNativeSameSiteMatches("null", unspecified));
  EXPECT_TRUE(cookieNativeSameSiteMatches("\"Lax\"", lax));
  EXPECT_FALSE(cookieNativeSameSiteMatches("", lax));
  EXPECT_FALSE(cookieNativeSameSiteMatches("\"lax\"", lax));
  // A v1 candidate accepts whatever SameSite the browser reports.
  EXPECT_TRUE(cookieNativeSameSiteMatches("\"Strict\"", v1));

  cookieNativeReadback r;
  EXPECT_TRUE(cookieNativeUnpartitioned(r));
  // A null key, even with spaces around it, and an opaque flag of false both count as no
  // partition.
  r.partitionKey = " null ";
  r.partitionKeyOpaque = "false";
  EXPECT_TRUE(cookieNativeUnpartitioned(r));
  r.partitionKeyOpaque = "true";
  EXPECT_FALSE(cookieNativeUnpartitioned(r));
  // Cleared so that the partition key alone causes the next refusal.
  r.partitionKeyOpaque.clear();
  r.partitionKey = R"({"topLevelSite":"https://a.example","hasCrossSiteAncestor":false})";
  EXPECT_FALSE(cookieNativeUnpartitioned(r));
}

}  // namespace
}  // namespace halvestra
