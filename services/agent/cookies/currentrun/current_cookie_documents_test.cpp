/*
 * Checks the request parsers, the binding rules and the read permit at their edges, then the
 * command line and configuration digest of a controlled run. The request tests take one accepted
 * document and alter a single spot, so a refusal can be laid to that spot. The permit tests seal
 * at a fixed issue time and pass the opening time in, so nothing waits for the clock. They share a
 * fixture that sets a temporary home, because permits are sealed through the secret store.
 */
#include "cookies/currentrun/current_cookie_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cookies/currentrun/controlled_live_run.h"
#include "internal/base/codec.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Two different identifiers, both well formed. Each serves in several roles, so swapping one for
// the other gives a value that passes the format rule and can fail only on comparison.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Status, code and message are compared together, since every refusal must look the same to the
// client.
bool refusedWithContract(const Error& e) {
  const apiError* api = findApiError(e);
  return api && api->Status == 422 && api->Code == "current_cookie_public_contract_invalid" &&
         api->Message == "当前运行只读请求或权限无效，请重新明确确认";
}

// Replaces the first occurrence only, so a text that occurs more than once must be given with its
// member name. A text that is not found fails the test, as the unaltered document would otherwise
// be tested in place of the altered one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Accepted as it stands, which the test below shows first; the refused cases are all made from it.
const std::string kStart =
    R"({"format":"halvestra.local-current-run-cookie-start-request","version":1,"profileId":")" + kId +
    R"(","expectedUpdatedAt":"2026-12-17T20:00:00.5Z","expectedBrowserVersion":"156.0.7000.12","mode":"configured",)"
    R"("confirmControlledStart":true,"confirmReadOnly":true})";

TEST(CurrentCookieDocuments, StartRequestTakesOnlyTheExactDocumentOnce) {
  auto parsed = parseCurrentCookiePublicStartRequest(kStart);
  ASSERT_TRUE(parsed);
  auto [wire, valid] = (*parsed)->take();
  EXPECT_TRUE(valid);
  EXPECT_EQ(wire.profileId, kId);
  // The second take hands back an empty document as well as false, so a caller that ignores the
  // flag still gets no profile id.
  auto [again, validAgain] = (*parsed)->take();
  EXPECT_FALSE(validAgain);
  EXPECT_TRUE(again.profileId.empty());

  // Both hold the whole member, name included, so a replacement can change the value together with
  // its quotes.
  const std::string at = R"("expectedUpdatedAt":"2026-12-17T20:00:00.5Z")";
  const std::string version = R"("expectedBrowserVersion":"156.0.7000.12")";
  // Each body breaks one rule and stays readable JSON where the rule concerns a value. The 4100
  // spaces are legal white space, so only the length limit can refuse them; the line feed is
  // written as an escape, so it becomes a control character only once decoded.
  const struct {
    const char* name;
    std::string body;
  } refused[] = {
      {"extra member", replaced(kStart, "\"version\":1,", "\"version\":1,\"extra\":1,")},
      {"missing member", replaced(kStart, ",\"mode\":\"configured\"", "")},
      {"null member", replaced(kStart, "\"mode\":\"configured\"", "\"mode\":null")},
      {"repeated member", replaced(kStart, "\"version\":1,", "\"version\":1,\"version\":1,")},
      {"wrong type", replaced(kStart, "\"version\":1,", "\"version\":\"1\",")},
      {"over 4096 bytes", replaced(kStart, "{", "{" + std::string(4100, ' '))},
      {"other mode", replaced(kStart, "\"configured\"", "\"headless\"")},
      {"read-only not confirmed", replaced(kStart, "\"confirmReadOnly\":true", "\"confirmReadOnly\":false")},
      {"updated-at of 65 bytes", replaced(kStart, at, "\"expectedUpdatedAt\":\"" + std::string(65, 'a') + "\"")},
      {"empty updated-at", replaced(kStart, at, R"("expectedUpdatedAt":"")")},
      {"updated-at with a line feed", replaced(kStart, at, R"("expectedUpdatedAt":"a\nb")")},
      {"three-part version", replaced(kStart, version, R"("expectedBrowserVersion":"156.0.7000")")},
      {"leading zero", replaced(kStart, version, R"("expectedBrowserVersion":"156.0.07000.12")")},
      {"major 0", replaced(kStart, version, R"("expectedBrowserVersion":"0.1.2.3")")},
      {"upper-case profile id", replaced(kStart, kId, "0123456789ABCDEF0123456789ABCDEF")},
  };
  for (const auto& c : refused) {
    auto r = parseCurrentCookiePublicStartRequest(c.body);
    // Stops here on an accepted body, because error() may be read only from a refusal.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(refusedWithContract(r.error())) << c.name;
  }
  // 64 bytes of updated-at is still accepted.
  EXPECT_TRUE(parseCurrentCookiePublicStartRequest(
      replaced(kStart, at, "\"expectedUpdatedAt\":\"" + std::string(64, 'a') + "\"")));
}

// A binding that passes every check and agrees with kRead below on agent, capability, profile,
// run, operation, updated-at and version. Changing a value in one place means changing it in the
// other.
currentCookiePublicBinding goodBinding() {
  currentCookiePublicBinding b;
  b.agentInstanceID = kId;
  b.capabilityID = kOther;
  b.configSHA256 = std::string(64, 'a');
  b.executable = "/usr/lib/chromium/chromium";
  b.executableSHA256 = std::string(64, 'b');
  b.dataFormatVersion = 1;
  b.mode = "configured";
  // Filled by position in the order the struct declares: pid 4242, process 7, job 9, read 11,
  // write 12. Reordering the numeric members there would shift these values without a compile
  // error.
  b.run = liveCookieReadBinding{kId, "2026-12-17T20:00:00.5Z", "chrome", "156.0.7000.12", kOther, kId,
                                "/data/profiles/" + kId + "/user-data", 4242, 7, 9, 11, 12};
  return b;
}

TEST(CurrentCookieDocuments, BindingChecksRefuseEveryMalformedField) {
  EXPECT_TRUE(currentCookiePublicBindingValid(goodBinding()));
  using Change = void (*)(currentCookiePublicBinding&);
  // Each change damages one field of an otherwise good binding. The long directory is a slash and
  // 1024 letters, 1025 bytes and so one over the limit; in the first case write becomes 11, the
  // same as read.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"read equals write", [](currentCookiePublicBinding& b) { b.run.write = b.run.read; }},
      {"zero job", [](currentCookiePublicBinding& b) { b.run.job = 0; }},
      {"no pid", [](currentCookiePublicBinding& b) { b.run.pid = 0; }},
      {"relative directory", [](currentCookiePublicBinding& b) { b.run.directory = "profiles/x/user-data"; }},
      {"unclean directory", [](currentCookiePublicBinding& b) { b.run.directory = "/data/profiles/../x"; }},
      {"1025-byte directory", [](currentCookiePublicBinding& b) { b.run.directory = "/" + std::string(1024, 'd'); }},
      {"chromium", [](currentCookiePublicBinding& b) { b.run.browserID = "chromium"; }},
      {"empty updated-at", [](currentCookiePublicBinding& b) { b.run.updatedAt.clear(); }},
      {"65-byte updated-at", [](currentCookiePublicBinding& b) { b.run.updatedAt = std::string(65, 'u'); }},
      {"upper-case digest", [](currentCookiePublicBinding& b) { b.configSHA256 = std::string(64, 'A'); }},
      {"other mode", [](currentCookiePublicBinding& b) { b.mode = "headless"; }},
      {"unclean executable", [](currentCookiePublicBinding& b) { b.executable = "/usr/lib//chromium"; }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that damage from an earlier case cannot cause a later refusal.
    currentCookiePublicBinding b = goodBinding();
    c.change(b);
    EXPECT_FALSE(currentCookiePublicBindingValid(b)) << c.name;
  }
  // The in-memory authorities never show what they hold.
  EXPECT_EQ(json::write(json::toValue(goodBinding())), "{}");
}

// Carries the values of goodBinding, with kOther as the permit id, so that take(kOther,
// goodBinding()) matches.
const std::string kRead = R"({"format":"halvestra.local-current-run-cookie-read-request","version":1,"agentInstanceId":")" +
                          kId + R"(","capabilityId":")" + kOther + R"(","permitId":")" + kOther + R"(","profileId":")" +
                          kId + R"(","runId":")" + kOther + R"(","expectedUpdatedAt":"2026-12-17T20:00:00.5Z",)"
                          R"("expectedBrowserVersion":"156.0.7000.12","operationId":")" + kId +
                          R"(","confirmReadOnly":true})";

TEST(CurrentCookieDocuments, ReadRequestMatchesItsPermitAndBindingOnce) {
  // The member name is part of the search, since kOther also stands in capabilityId, which comes
  // first. The closing quote stays in place, so the JSON is sound and the short id is what gets
  // refused.
  EXPECT_FALSE(parseCurrentCookiePublicReadRequest(replaced(kRead, "\"permitId\":\"" + kOther, "\"permitId\":\"xyz")));
  const currentCookiePublicBinding b = goodBinding();
  {
    auto r = parseCurrentCookiePublicReadRequest(kRead);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->take(kOther, b));
    // The same arguments matched a moment ago; what has changed is that the record is consumed.
    EXPECT_FALSE((*r)->take(kOther, b));
  }
  {
    // Well formed, but naming another run: it parses, and its take answers false.
    currentCookiePublicBinding other = b;
    other.run.runID = kId;
    auto r = parseCurrentCookiePublicReadRequest(kRead);
    ASSERT_TRUE(r);
    EXPECT_FALSE((*r)->take(kOther, other));
  }
  {
    auto r = parseCurrentCookiePublicReadRequest(kRead);
    ASSERT_TRUE(r);
    EXPECT_FALSE((*r)->take(kId, b));  // another permit
  }
  auto stop = parseCurrentCookieStop(R"({"format":"halvestra.local-current-run-cookie-stop-request","version":1,)"
                                     R"("agentInstanceId":")" + kId + R"(","capabilityId":")" + kOther +
                                     R"(","runId":")" + kOther + "\"}");
  EXPECT_TRUE(stop);
  // Differs from the accepted stop request only in its version, 2 in place of 1.
  EXPECT_FALSE(parseCurrentCookieStop(R"({"format":"halvestra.local-current-run-cookie-stop-request","version":2,)"
                                      R"("agentInstanceId":")" + kId + R"(","capabilityId":")" + kOther +
                                      R"(","runId":")" + kOther + "\"}"));
}

class CurrentCookiePermit : public ::testing::Test {
 protected:
  // Declared before homeVar, which is initialised from its path. Destruction runs the other way,
  // so the variable is handled before the directory object goes.
  TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  // The issue time in Unix seconds that the permit tests count from.
  const int64_t T = 1'800'000'000;

  // Seals any text as it is, without the checks that sealing a binding makes, so a test can
  // present an altered envelope inside a genuine seal.
  std::vector<uint8_t> sealedText(const std::string& text) {
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value; a failure goes on with empty bytes.
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : std::vector<uint8_t>{};
  }
};

TEST_F(CurrentCookiePermit, OpensOnlyWithinItsSixtySecondsForItsBinding) {
  const currentCookiePublicBinding b = goodBinding();
  auto permit = sealCurrentCookiePublicBindingAt(true, true, b, T);
  ASSERT_TRUE(permit);
  const std::string id = (*permit)->id();
  // inspect copies the sealed bytes without spending the permit, so one permit serves all the
  // times below.
  auto cipher = (*permit)->inspect(id, b);
  ASSERT_TRUE(cipher);
  // The window includes its first second and excludes its end: T and T + 59 open, T + 60 is too
  // late and T - 1 lies before the issue.
  const struct {
    int64_t at;
    bool opens;
  } times[] = {{T, true}, {T + 59, true}, {T + 60, false}, {T - 1, false}};
  for (const auto& t : times) {
    auto opened = openCurrentCookiePublicBinding(*cipher, id, t.at, b);
    EXPECT_EQ(opened.has_value(), t.opens) << t.at - T;
    if (opened) {
      EXPECT_EQ(opened->expiresUnix, T + 60);
      EXPECT_TRUE(opened->binding == b);
    }
  }
  // Picks whichever constant differs from the id that sealing gave, so the mismatch is certain.
  EXPECT_FALSE(openCurrentCookiePublicBinding(*cipher, kOther == id ? kId : kOther, T, b));
  currentCookiePublicBinding moved = b;
  // 4242 becomes 4243: still a valid binding, but no longer the sealed one.
  moved.run.pid += 1;
  EXPECT_FALSE(openCurrentCookiePublicBinding(*cipher, id, T, moved));
  EXPECT_FALSE(sealCurrentCookiePublicBindingAt(true, false, b, T));
}

TEST_F(CurrentCookiePermit, AcceptsOnlyTheExactFormSealingWrites) {
  const currentCookiePublicBinding b = goodBinding();
  const std::string exact = currentCookiePermitEnvelopeText(kOther, T, T + 60, b);
  // Shows that the unaltered text opens when sealed by the helper, so the refusals below come from
  // the alterations.
  ASSERT_TRUE(openCurrentCookiePublicBinding(sealedText(exact), kOther, T, b));

  // The reordered and the spaced text hold the same JSON values as the exact one. They are refused
  // because the form itself must match, not just the content.
  const std::string reordered = replaced(exact, R"("format":"halvestra.local-current-run-cookie-read-permit","version":1,)",
                                         R"("version":1,"format":"halvestra.local-current-run-cookie-read-permit",)");
  const std::string spaced = replaced(exact, "\"version\":1,", "\"version\": 1,");
  // A lifetime of 61 seconds, one more than a permit may have.
  const std::string longer = currentCookiePermitEnvelopeText(kOther, T, T + 61, b);
  const std::string otherScope = replaced(exact, "local_api_current_run_cookie_read", "local_api_other");
  for (const std::string& text : {reordered, spaced, longer, otherScope}) {
    // T + 1 lies inside the lifetime of all four texts, so time is not what refuses them.
    EXPECT_FALSE(openCurrentCookiePublicBinding(sealedText(text), kOther, T + 1, b)) << text;
  }
}

TEST_F(CurrentCookiePermit, ServesExactlyOneTake) {
  const currentCookiePublicBinding b = goodBinding();
  auto permit = sealCurrentCookiePublicBindingAt(true, true, b, T);
  ASSERT_TRUE(permit);
  const std::string id = (*permit)->id();
  auto taken = (*permit)->take(Context::background());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, id);
  EXPECT_FALSE(taken->cipher.empty());
  EXPECT_TRUE(taken->binding == b);
  EXPECT_FALSE((*permit)->take(Context::background()));
  // A spent permit is also closed to inspect, so its sealed bytes cannot be copied afterwards.
  EXPECT_FALSE((*permit)->inspect(id, b));

  auto cancelled = sealCurrentCookiePublicBindingAt(true, true, b, T);
  ASSERT_TRUE(cancelled);
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the take, so the permit is offered to a context that has already ended.
  cancel();
  EXPECT_FALSE((*cancelled)->take(ctx));
  EXPECT_FALSE((*cancelled)->take(Context::background()));  // retired by the refused take too
}

TEST(ControlledLiveRun, CommandLineEndsWithThePipeSwitchesAndEdgeGetsItsOwn) {
  Profile p;
  p.browser = "chrome";
  p.locale = "zh-CN";
  p.windowWidth = 1280;
  p.windowHeight = 800;
  const std::vector<std::string> chrome = configuredLiveBrowserArgs("/data/u", p);
  // Guards the end() - 3 below, which would otherwise reach before the start of a shorter list.
  ASSERT_GE(chrome.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(chrome.end() - 3, chrome.end()),
            (std::vector<std::string>{"--remote-debugging-pipe", "--enable-automation", "--disable-background-networking"}));
  EXPECT_EQ(std::count(chrome.begin(), chrome.end(), "--remote-debugging-pipe"), 1);
  EXPECT_EQ(std::count(chrome.begin(), chrome.end(), "--edge-skip-compat-layer-relaunch"), 0);

  p.browser = "edge";
  const std::vector<std::string> edge = configuredLiveBrowserArgs("/data/u", p);
  // For Edge the extra switch follows the common ending, so the last of the three common switches
  // moves to the second place from the end.
  EXPECT_EQ(edge.back(), "--edge-skip-compat-layer-relaunch");
  EXPECT_EQ(edge[edge.size() - 2], "--disable-background-networking");
  EXPECT_EQ(std::count(edge.begin(), edge.end(), "--disable-features=msEdgeSidebarV2,msUndersideButton,AutoDeElevate"), 1);
}

TEST(ControlledLiveRun, ConfigurationDigestFollowsTheConfigurationOnly) {
  Profile p;
  p.name = "p<&>";
  p.browser = "chrome";
  p.windowWidth = 1280;
  p.windowHeight = 800;
  const std::string digest = controlledLiveConfigDigest(p);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(controlledLiveConfigDigest(p), digest);
  // Changes only the id, the updated-at text, the number and the status, none of which may enter
  // the digest; the window width below must.
  Profile stamped = p;
  stamped.id = kId;
  stamped.updatedAt = "2026-12-17T21:00:00Z";
  stamped.number = 7;
  stamped.status = "running";
  EXPECT_EQ(controlledLiveConfigDigest(stamped), digest);
  Profile resized = p;
  resized.windowWidth = 1024;
  EXPECT_NE(controlledLiveConfigDigest(resized), digest);
  // The compact text with empty lists as null: a fixed value keeps the encoding from drifting.
  Profile plain;
  plain.name = "a";
  plain.browser = "chrome";
  EXPECT_EQ(controlledLiveConfigDigest(plain),
            sha256Hex(R"({"name":"a","platform":"","platformUsername":"","groupId":"","proxyId":"","browser":"chrome",)"
                      R"("startUrls":null,"locale":"","windowWidth":0,"windowHeight":0,"notes":"","tags":null})"));
}

}  // namespace
}  // namespace halvestra
