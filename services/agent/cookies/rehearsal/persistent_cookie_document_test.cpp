/*
 * Checks the document decoder and the request parser by starting from valid JSON and changing one
 * piece of text at a time. Each table row names the change and, for documents, whether it must
 * still be accepted; refusals must carry the one shared error code. Separate checks follow the
 * expiry through rounding and both ends of its range.
 */
#include "cookies/rehearsal/persistent_cookie_document.h"

#include <gtest/gtest.h>

#include "cookies/rehearsal/rehearsal_records_test_support.h"
#include "core/ids.h"

namespace halvestra {
namespace {

using rehearsaltest::documentJson;
using rehearsaltest::recordJson;
using rehearsaltest::requestJson;

// Replaces only the first occurrence. A text that is not found fails the test, so a row cannot
// pass by quietly leaving its document unchanged.
std::string edited(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(PersistentCookieDocument, DocumentRulesAtReferenceTimeZero) {
  const std::string one = documentJson(recordJson("n"));
  const std::string partition =
      R"("partitionKey":{"partitioned":true,"topLevelSite":"https://top.example","hasCrossSiteAncestor":true})";
  // Has to match the partition text that recordJson writes character for character, because edited
  // searches for it.
  const std::string plainKey = R"("partitionKey":{"partitioned":false,"topLevelSite":"","hasCrossSiteAncestor":false})";
  struct Case {
    const char* what;
    std::string doc;
    bool ok;
  };
  // A few rows turn on fine points. The port 443.0 is refused although it equals 443, as the
  // member must be written as an integer. Two domains that differ only in case collide once
  // lower-cased, while a partitioned and an unpartitioned cookie of the same name stand side by
  // side, since the partition belongs to the identity.
  const std::vector<Case> cases = {
      {"one record", one, true},
      {"mixed-case domain", documentJson(recordJson("n", "A.Example")), true},
      {"an extra top member", edited(one, R"("duplicateCount":0)", R"("duplicateCount":0,"x":1)"), false},
      {"a null top member", edited(one, R"("duplicateCount":0)", R"("duplicateCount":null)"), false},
      {"an extra record member", documentJson(recordJson("n", "a.example", R"(,"size":1)")), false},
      {"a missing record member", edited(one, R"("httpOnly":false,)", ""), false},
      {"an extra partition member", edited(one, R"("hasCrossSiteAncestor":false})", R"("hasCrossSiteAncestor":false,"x":1})"), false},
      {"a fractional port", edited(one, R"("sourcePort":443)", R"("sourcePort":443.0)"), false},
      {"expires 0.5", edited(one, R"("expires":)", R"("expires":0.5,"x":)"), false},
      {"leading-dot domain", documentJson(recordJson("n", ".a.example")), false},
      {"SameSite None without Secure",
       edited(edited(one, R"("sameSite":"Lax")", R"("sameSite":"None")"), R"("secure":true)", R"("secure":false)"), false},
      {"lower-case lax", edited(one, R"("sameSite":"Lax")", R"("sameSite":"lax")"), false},
      {"unspecified", edited(one, R"("sameSite":"Lax")", R"("sameSite":"unspecified")"), true},
      {"port 0", edited(one, R"("sourcePort":443)", R"("sourcePort":0)"), false},
      {"port 65536", edited(one, R"("sourcePort":443)", R"("sourcePort":65536)"), false},
      {"priority medium", edited(one, R"("priority":"Medium")", R"("priority":"medium")"), false},
      {"unpartitioned with a site", edited(one, R"("topLevelSite":"")", R"("topLevelSite":"https://t.example")"), false},
      {"partitioned, document says so", documentJson(edited(recordJson("n"), plainKey, partition), 1, true), true},
      {"partitioned, document says not", documentJson(edited(recordJson("n"), plainKey, partition), 1, false), false},
      {"site with a trailing slash",
       documentJson(edited(recordJson("n"), plainKey, edited(partition, "top.example", "top.example/")), 1, true), false},
      {"site over http",
       documentJson(edited(recordJson("n"), plainKey, edited(partition, "https:", "http:")), 1, true), false},
      {"domains differing in case",
       documentJson(recordJson("n", "a.example") + "," + recordJson("n", "A.example"), 2), false},
      {"partitioned beside unpartitioned",
       documentJson(recordJson("n") + "," + edited(recordJson("n"), plainKey, partition), 2, true), true},
      {"count off", documentJson(recordJson("n"), 2), false},
      {"duplicateCount 1", edited(one, R"("duplicateCount":0)", R"("duplicateCount":1)"), false},
      {"no cookies", documentJson("", 0), false},
  };
  for (const Case& c : cases) {
    auto d = decodePersistentCookieJSON(c.doc, 0);
    EXPECT_EQ(d.has_value(), c.ok) << c.what;
    if (!d) {
      const apiError* a = findApiError(d.error());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Code, "persistent_cookie_json_invalid") << c.what;
    } else {
      // Holds for each accepted row, as they all use this domain in some letter case; the next
      // check shows that the canonical text was lower-cased too.
      EXPECT_EQ(d->records[0].base.domain, "a.example") << c.what;
      EXPECT_EQ(d->canonical.find("A.Example"), std::string::npos) << c.what;
    }
  }
  // Rounded down, 1.5 is second 1: accepted at 0 with ExpiresUnix 1.
  auto early = decodePersistentCookieJSON(edited(one, R"("expires":)", R"("expires":1.5,"x":)"), 0);
  EXPECT_FALSE(early) << "the edit leaves an unknown member";
  std::string r = recordJson("n");
  // Cuts out the old number by resuming at the name member, so it relies on recordJson writing
  // name straight after expires.
  r = r.substr(0, r.find(R"("expires":)")) + R"("expires":1.5)" + r.substr(r.find(R"(,"name")"));
  auto onePointFive = decodePersistentCookieJSON(documentJson(r), 0);
  ASSERT_TRUE(onePointFive);
  EXPECT_EQ(onePointFive->records[0].base.expiresUnix, 1);
  // The same record at a later reference time: 1.5 is not after 2, so it now counts as expired.
  EXPECT_FALSE(decodePersistentCookieJSON(documentJson(r), 2));
  std::string last = r.substr(0, r.find(R"("expires":)")) + R"("expires":253402300799.5)" + r.substr(r.find(R"(,"name")"));
  // The other end of the range: an expiry beyond the last one allowed is refused even at time
  // zero.
  EXPECT_FALSE(decodePersistentCookieJSON(documentJson(last), 0));
}

TEST(PersistentCookieDocument, RequestRules) {
  const std::string profileId = newID(), key = newID();
  const std::string good = requestJson(profileId, key, documentJson(recordJson("n")));
  auto parsed = parsePersistentCookieRehearsalRequest(good, 0);
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->scope, "local_api_persistent_cookie_rehearsal");
  EXPECT_EQ(parsed->key, key);
  EXPECT_EQ(parsed->input.records.size(), 1u);
  // Each row spoils one member of the good request. The last one only adds trailing spaces, which
  // JSON permits, up to one byte past the limit, so size alone is at fault.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"empty digest", edited(good, std::string(64, 'a'), "")},
      {"upper-case digest", edited(good, std::string(64, 'a'), std::string(64, 'A'))},
      {"not confirmed", edited(good, R"("confirm":true)", R"("confirm":false)")},
      {"three-part version", edited(good, "140.0.7339.185", "140.0.7339")},
      {"upper-case key", edited(good, key, std::string(32, 'A'))},
      {"an extra member", edited(good, R"("confirm":true)", R"("confirm":true,"x":1)")},
      {"1,048,577 bytes", good + std::string(persistentCookieRequestLimit + 1 - good.size(), ' ')},
  };
  for (const auto& [what, body] : refused) {
    auto r = parsePersistentCookieRehearsalRequest(body, 0);
    // Stops at an accepted body, since the next line reads the error that only a refusal has.
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(findApiError(r.error())->Code, "persistent_cookie_json_invalid") << what;
  }
}

}  // namespace
}  // namespace halvestra
