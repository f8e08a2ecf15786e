/*
 * Checks that rehearsal inputs are accepted, sealed and opened again only under their exact rules,
 * for the persistent and the JSON v2 family. An input is sealed into a permit, the permit is taken
 * once for its ids and sealed bytes, and those go to the open function with a reference time.
 * Persistent inputs start from the shared valid samples and are then spoiled in one respect per
 * case, so a refusal points at a single rule. Hand-written envelopes, sealed directly, reach the
 * checks on the envelope text that the normal sealing path would not trigger.
 */
#include "cookies/rehearsal/rehearsal_permits.h"

#include <gtest/gtest.h>

#include <functional>

#include "cookies/rehearsal/persistent_cookie_document.h"
#include "cookies/rehearsal/rehearsal_records_test_support.h"
#include "core/ids.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

using rehearsaltest::input;
using rehearsaltest::record;
using rehearsaltest::unixNow;

// An error that is not an apiError yields its raw message, so a wrong kind of failure shows up as
// a readable mismatch in the comparison.
std::string codeOf(const Result<persistentRehearsalInput>& r) {
  if (r) return "ok";
  const apiError* a = findApiError(r.error());
  return a ? a->Code : r.error().message();
}

class RehearsalPermitTest : public ProfileDataTest {};

TEST_F(RehearsalPermitTest, PersistentPermitOpensOnlyForItsOperationProfileAndWindow) {
  const std::string profileId = newID();
  // Issued ten seconds back, the permit ends at now + 110, while the records expire at about now +
  // 86400. Cookie expiry therefore plays no part in the cases below.
  const int64_t issued = unixNow() - 10;
  auto permit = sealPersistentRehearsalInputAt(input(profileId, {record("a", "A.Example"), record("b")}), issued);
  ASSERT_TRUE(permit) << permit.error().message();
  auto taken = (*permit)->take();
  ASSERT_TRUE(taken);
  // Single use lies in take(), not in opening: the sealed copy in taken is opened again for each
  // case below.
  EXPECT_FALSE((*permit)->take()) << "a permit is taken once";
  std::string upper = taken->operationId;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string otherOp = taken->operationId;
  // Index 31 needs an id of at least 32 characters. A '0' becomes '1' and anything else becomes
  // '0', so the result differs from the real id in exactly one place.
  otherOp[31] = otherOp[31] == '0' ? '1' : '0';

  struct Case {
    const char* what;
    std::string op, profile;
    int64_t at;
    bool opens;
  };
  // The window includes the issue second and excludes the end: issued + 119 opens, issued + 120
  // does not. The last three cases use a time that is inside the window, leaving the id or profile
  // as the sole reason to refuse.
  const std::vector<Case> cases = {
      {"at issue", taken->operationId, profileId, issued, true},
      {"119 s later", taken->operationId, profileId, issued + 119, true},
      {"120 s later", taken->operationId, profileId, issued + 120, false},
      {"before issue", taken->operationId, profileId, issued - 1, false},
      {"negative time", taken->operationId, profileId, -1, false},
      {"another operation", otherOp, profileId, issued, false},
      {"upper-case operation", upper, profileId, issued, false},
      {"another profile", taken->operationId, newID(), issued, false},
  };
  for (const Case& c : cases) {
    auto opened = openPersistentRehearsalPermit(taken->sealed, c.op, c.profile, c.at);
    EXPECT_EQ(codeOf(opened), c.opens ? "ok" : "persistent_cookie_rehearsal_invalid") << c.what;
    // EXPECT_EQ does not stop the test, so the records are read only when opening succeeded. The
    // first was sealed with domain A.Example.
    if (opened && c.opens) {
      ASSERT_EQ(opened->records.size(), 2u);
      EXPECT_EQ(opened->records[0].base.domain, "a.example") << "domains are lowered in the permit";
    }
  }
  // Both ends of the size range are refused: no bytes at all, and one byte over the sealed limit.
  std::vector<uint8_t> empty;
  EXPECT_FALSE(openPersistentRehearsalPermit(empty, taken->operationId, profileId, issued));
  std::vector<uint8_t> huge(persistentRehearsalPermitSealedLimit + 1, 1);
  EXPECT_FALSE(openPersistentRehearsalPermit(huge, taken->operationId, profileId, issued));
}

TEST_F(RehearsalPermitTest, AnEnvelopeThatIsNotCanonicalDoesNotOpen) {
  const std::string profileId = newID();
  const int64_t issued = unixNow();
  const std::string op = newID();
  auto wire = persistentRehearsalRecordWire(record("a"));
  const std::string records = "[" + json::write(wire) + "]";
  // head must end with a comma, since operationId follows it directly; tail is the bare number for
  // expiresUnix.
  auto envelope = [&](const std::string& head, const std::string& tail) {
    return head + R"("operationId":")" + op + R"(","issuedUnix":)" + std::to_string(issued) + R"(,"expiresUnix":)" +
           tail + R"(,"profileId":")" + profileId +
           R"(","expectedUpdatedAt":"2026-01-02T03:04:05Z","expectedBrowserVersion":"140.0.7339.185",)"
           R"("expectedCookieSHA256":")" +
           std::string(64, 'a') + R"(","confirm":true,"records":)" + records + "}";
  };
  const std::string head =
      R"({"format":"halvestra.persistent-cookie-rehearsal-permit","version":1,"scope":"internal_persistent_cookie_rehearsal",)";
  const std::string good = envelope(head, std::to_string(issued + 120));
  // Each refused text departs from the good one in a single way. The added space and the swapped
  // members leave every JSON value unchanged, so only a check of the exact text can refuse them.
  // The expiry must be issue + 120 exactly, as 121 is refused even when opened at the issue
  // second.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"canonical", good},
      {"expires 121 s after issue", envelope(head, std::to_string(issued + 121))},
      {"white space", envelope(head + " ", std::to_string(issued + 120))},
      {"members reordered",
       envelope(R"({"version":1,"format":"halvestra.persistent-cookie-rehearsal-permit","scope":"internal_persistent_cookie_rehearsal",)",
                std::to_string(issued + 120))},
      {"another scope",
       envelope(R"({"format":"halvestra.persistent-cookie-rehearsal-permit","version":1,"scope":"internal_cookie_rehearsal_v2",)",
                std::to_string(issued + 120))},
  };
  for (const auto& [what, text] : cases) {
    // Protect is called directly because the seal functions build their own envelope and could not
    // produce these variants.
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    auto opened = openPersistentRehearsalPermit(*sealed, op, profileId, issued);
    EXPECT_EQ(opened.has_value(), std::string(what) == "canonical") << what;
  }
}

TEST_F(RehearsalPermitTest, InputRulesOfBothFamilies) {
  const std::string profileId = newID();
  struct Case {
    const char* what;
    std::function<void(persistentRehearsalInput&)> edit;
  };
  const std::vector<Case> refused = {
      {"empty digest", [](auto& in) { in.cookieSHA256.clear(); }},
      {"upper-case digest", [](auto& in) { in.cookieSHA256 = std::string(64, 'A'); }},
      {"65-byte updatedAt", [](auto& in) { in.updatedAt = std::string(65, 'x'); }},
      {"a tab in updatedAt", [](auto& in) { in.updatedAt = "a\tb"; }},
      {"three-part version", [](auto& in) { in.browserVersion = "140.0.7339"; }},
      {"not confirmed", [](auto& in) { in.confirm = false; }},
      {"no record", [](auto& in) { in.records.clear(); }},
  };
  // The unedited sample has to pass first, otherwise the refusals below would prove nothing about
  // the edits.
  EXPECT_TRUE(persistentRehearsalInputValid(unixNow(), input(profileId, {record("a")})));
  for (const Case& c : refused) {
    // A fresh input per case keeps one edit from leaking into the next.
    auto in = input(profileId, {record("a")});
    c.edit(in);
    EXPECT_FALSE(persistentRehearsalInputValid(unixNow(), in)) << c.what;
    EXPECT_FALSE(sealPersistentRehearsalInput(in)) << c.what;
  }

  // The canonical task wire lowers domains once and is stable from then on.
  auto wire = persistentRehearsalTaskInputWireFromInput(input(profileId, {record("a", "A.EXAMPLE")}));
  auto once = canonicalPersistentRehearsalTaskWire(0, wire);
  ASSERT_TRUE(once);
  // Feeding the rebuilt wire back in must give identical bytes.
  auto twice = canonicalPersistentRehearsalTaskWire(0, once->wire);
  ASSERT_TRUE(twice);
  EXPECT_EQ(once->bytes, twice->bytes);
  EXPECT_NE(once->bytes.find("\"domain\":\"a.example\""), std::string::npos);
  EXPECT_FALSE(canonicalPersistentRehearsalTaskWire(-1, wire));

  // JSON v2: an empty digest is accepted; an expired cookie passes the structure check only.
  cookieRehearsalV2Input v2;
  // expectedCookieSHA256 stays empty here, which the persistent family refuses above.
  v2.profileId = profileId;
  v2.expectedUpdatedAt = "2026-01-02T03:04:05Z";
  v2.expectedBrowserVersion = "140.0.7339.185";
  v2.confirm = true;
  v2.source.format = "halvestra.cookies";
  v2.source.version = 2;
  v2.source.scope = "selected-json-file";
  v2.source.sourceFormat = "halvestra-json";
  v2.source.cookieCount = 1;
  v2.source.cookies.push_back({{"a.example", false, "/", true, false, unixNow() + 86400, "n", "v"}, "Lax"});
  auto canonical = canonicalCookieRehearsalV2Input(unixNow(), v2);
  ASSERT_TRUE(canonical) << canonical.error().message();
  auto permit = sealCookieRehearsalV2Input(v2);
  ASSERT_TRUE(permit);
  auto taken = (*permit)->take();
  ASSERT_TRUE(taken);
  auto opened = openCookieRehearsalV2Permit(taken->sealed, taken->operationId, profileId, unixNow());
  ASSERT_TRUE(opened) << opened.error().message();
  // Writing the opened input gives the canonical bytes again, so nothing was lost or altered
  // between sealing and opening.
  EXPECT_EQ(json::write(json::toValue(*opened)), canonical->bytes);
  // Five seconds past expiry, the cookie still passes at time 0 but fails at the present time.
  // Sealing fails too, because it checks at the present time.
  v2.source.cookies[0].record.expiresUnix = unixNow() - 5;
  EXPECT_TRUE(canonicalCookieRehearsalV2Input(0, v2));
  EXPECT_FALSE(canonicalCookieRehearsalV2Input(unixNow(), v2));
  EXPECT_FALSE(sealCookieRehearsalV2Input(v2));
}

}  // namespace
}  // namespace halvestra
