/*
 * Checks the parameter objects, the cutting into batches and the list comparison, all on cookies
 * made by one helper and then altered. Parameter objects are compared as exact JSON text. Batch
 * sizes are measured by encoding the complete parameters again, apart from the running count in
 * the code under test. Equality is tried by changing one attribute at a time, then by leaving out
 * or repeating whole records.
 */
#include "cookies/rehearsal/persistent_rehearsal_batches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace halvestra {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A host-only cookie by default, valid for a day. sameSite is left at its initial value, which the
// first parameter case expects to see omitted.
nativePersistentCookie cookie(std::string name, std::string domain = "a.example", bool domainCookie = false) {
  nativePersistentCookie c;
  c.base.domain = std::move(domain);
  c.base.includeSubdomains = domainCookie;
  c.base.path = "/";
  c.base.secure = true;
  c.base.name = std::move(name);
  c.base.value = "v";
  // The quarter second shows whether the fraction survives, and a quarter is exact in binary.
  c.expires = static_cast<double>(now() + 86400) + 0.25;
  c.base.expiresUnix = now() + 86400;
  c.priority = "Medium";
  c.scheme = "Secure";
  c.port = 443;
  return c;
}

// Builds the full {"cookies":[...]} text, so the measured length includes the frame and the commas
// that the batching code only adds up.
std::string encoded(const std::vector<json::Value>& batch) {
  json::Value params = json::Value::object();
  json::Value list = json::Value::array();
  for (const json::Value& p : batch) list.push(p);
  params.set("cookies", std::move(list));
  return json::write(params);
}

TEST(PersistentRehearsalBatches, ParameterObjectsFollowTheCookieKind) {
  struct Case {
    const char* what;
    std::function<void(nativePersistentCookie&)> edit;
    std::string want;  // the parameter object with expires replaced by E
  };
  // The first capital E in each text is the placeholder for the expiry. A host-only cookie gets a
  // url and no domain, with the space encoded in the url but left plain in path. A domain cookie
  // gets the domain with a leading dot and no url. The partition key carries just its site and
  // ancestor flag.
  const std::vector<Case> cases = {
      {"host-only, insecure source on 8080, a path with a space",
       [](nativePersistentCookie& c) {
         c.base.secure = false;
         c.scheme = "NonSecure";
         c.port = 8080;
         c.base.path = "/a b";
       },
       R"({"expires":E,"httpOnly":false,"name":"n","path":"/a b","priority":"Medium","secure":false,"sourcePort":8080,"sourceScheme":"NonSecure","url":"http://a.example:8080/a%20b","value":"v"})"},
      {"domain cookie with SameSite",
       [](nativePersistentCookie& c) {
         c.base.includeSubdomains = true;
         c.sameSite = "Lax";
       },
       R"({"domain":".a.example","expires":E,"httpOnly":false,"name":"n","path":"/","priority":"Medium","sameSite":"Lax","secure":true,"sourcePort":443,"sourceScheme":"Secure","value":"v"})"},
      {"partitioned host-only",
       [](nativePersistentCookie& c) {
         c.partitioned = true;
         c.topSite = "https://top.example";
         c.crossSiteAncestor = true;
         c.sameSite = "None";
       },
       R"({"expires":E,"httpOnly":false,"name":"n","partitionKey":{"hasCrossSiteAncestor":true,"topLevelSite":"https://top.example"},"path":"/","priority":"Medium","sameSite":"None","secure":true,"sourcePort":443,"sourceScheme":"Secure","url":"https://a.example:443/","value":"v"})"},
  };
  for (const Case& c : cases) {
    nativePersistentCookie r = cookie("n");
    c.edit(r);
    auto batches = persistentRehearsalBatches({r});
    ASSERT_TRUE(batches) << c.what;
    ASSERT_EQ(batches->size(), 1u) << c.what;
    ASSERT_EQ((*batches)[0].size(), 1u) << c.what;
    std::string want = c.want;
    // The expiry depends on the clock, so it is filled in at run time, with the same JSON writer
    // that produces the actual text.
    want.replace(want.find('E'), 1, json::write(json::Value(r.expires)));
    EXPECT_EQ(json::write((*batches)[0][0]), want) << c.what;
  }
}

TEST(PersistentRehearsalBatches, ManyLargeRecordsAreCutGreedilyInOrder) {
  std::vector<nativePersistentCookie> records;
  // 700 values of 900 bytes are 630,000 bytes before any other member, more than nine batches of
  // 64,512 can hold, so at least ten are needed. The numbered names keep the identities distinct.
  for (int i = 0; i < 700; ++i) {
    nativePersistentCookie r = cookie("c" + std::to_string(i));
    r.base.value = std::string(900, static_cast<char>('a' + i % 26));
    records.push_back(r);
  }
  auto batches = persistentRehearsalBatches(records);
  ASSERT_TRUE(batches);
  ASSERT_GT(batches->size(), 1u);
  // Runs on across the batches, so joining them in order must give back the records in their
  // original order.
  size_t next = 0;
  for (size_t b = 0; b < batches->size(); ++b) {
    const auto& batch = (*batches)[b];
    EXPECT_LE(encoded(batch).size(), persistentRehearsalBatchLimit);
    if (b + 1 < batches->size()) {
      // Greedy cutting means a batch closes only when the next object would not fit: adding the
      // first object of the following batch has to pass the limit.
      std::vector<json::Value> grown = batch;
      grown.push_back((*batches)[b + 1][0]);
      EXPECT_GT(encoded(grown).size(), persistentRehearsalBatchLimit) << "batch " << b << " closed early";
    }
    for (const json::Value& p : batch) {
      EXPECT_EQ(json::write(p), json::write(persistentRehearsalParameter(records[next]))) << next;
      ++next;
    }
  }
  // Without this, records dropped from the end would go unnoticed.
  EXPECT_EQ(next, records.size());
}

TEST(PersistentRehearsalBatches, AnInvalidProjectionMakesNoBatch) {
  nativePersistentCookie expired = cookie("n");
  expired.expires = static_cast<double>(now() - 10);
  expired.base.expiresUnix = now() - 10;
  // Shares its identity with the plain cookie "n", because the domain's letter case does not tell
  // cookies apart.
  nativePersistentCookie upper = cookie("n", "A.example");
  const std::vector<std::pair<const char*, std::vector<nativePersistentCookie>>> cases = {
      {"no record", {}},
      {"an expired record", {expired}},
      {"one identity twice (domain case)", {cookie("n"), upper}},
      {"1001 records", std::vector<nativePersistentCookie>(1001, cookie("n"))},
  };
  for (const auto& [what, records] : cases) {
    auto batches = persistentRehearsalBatches(records);
    ASSERT_FALSE(batches) << what;
    // Given a pointer, any_cast returns null for another type instead of throwing, so a wrong
    // payload fails the assertion below.
    const auto* e = std::any_cast<apiError>(&batches.error().payload());
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->Status, 422) << what;
    EXPECT_EQ(e->Code, "persistent_cookie_rehearsal_invalid") << what;
  }
  // A domain cookie and a host-only cookie of the same name are two cookies.
  EXPECT_TRUE(persistentRehearsalBatches({cookie("n"), cookie("n", "a.example", true)}));
}

TEST(PersistentRehearsalEqual, EveryAttributeAndEveryRecordCounts) {
  const std::vector<nativePersistentCookie> expected = {cookie("a"), cookie("b", "b.example", true), cookie("c")};
  // The same cookies in another order, which must still compare equal.
  std::vector<nativePersistentCookie> reordered = {expected[2], expected[0], expected[1]};
  EXPECT_TRUE(persistentRehearsalEqual(expected, reordered));
  EXPECT_TRUE(persistentRehearsalEqual({}, {}));

  struct Case {
    const char* what;
    std::function<void(nativePersistentCookie&)> edit;
  };
  // Some edits alter the identity, so the lookup finds no entry; the others find their cookie and
  // must be caught by the attribute comparison. The one-ulp row moves the expiry to the very next
  // double, which shows that no tolerance is applied. expiresUnix is changed without expires, so
  // each is seen to count by itself.
  const std::vector<Case> cases = {
      {"domain", [](auto& c) { c.base.domain = "x.example"; }},
      {"includeSubdomains", [](auto& c) { c.base.includeSubdomains = true; }},
      {"path", [](auto& c) { c.base.path = "/x"; }},
      {"secure", [](auto& c) { c.base.secure = false; }},
      {"httpOnly", [](auto& c) { c.base.httpOnly = true; }},
      {"expiresUnix", [](auto& c) { c.base.expiresUnix += 1; }},
      {"name", [](auto& c) { c.base.name = "x"; }},
      {"value", [](auto& c) { c.base.value = "x"; }},
      {"sameSite", [](auto& c) { c.sameSite = "Lax"; }},
      {"expires by one ulp", [](auto& c) { c.expires = std::nextafter(c.expires, 1e300); }},
      {"priority", [](auto& c) { c.priority = "High"; }},
      {"scheme", [](auto& c) { c.scheme = "NonSecure"; }},
      {"port", [](auto& c) { c.port = 8443; }},
      {"partitioned", [](auto& c) { c.partitioned = true; }},
      {"topSite", [](auto& c) { c.topSite = "https://t.example"; }},
      {"crossSiteAncestor", [](auto& c) { c.crossSiteAncestor = true; }},
  };
  for (const Case& c : cases) {
    std::vector<nativePersistentCookie> observed = expected;
    // Only the first record changes; the other two still match, and one difference has to be
    // enough.
    c.edit(observed[0]);
    EXPECT_FALSE(persistentRehearsalEqual(expected, observed)) << c.what;
  }

  std::vector<nativePersistentCookie> missing = {expected[0], expected[1]};
  // Tried both ways round, so neither a lost cookie nor an additional one passes.
  EXPECT_FALSE(persistentRehearsalEqual(expected, missing));
  EXPECT_FALSE(persistentRehearsalEqual(missing, expected));
  // One identity twice in the expected list, or observed twice in place of another.
  EXPECT_FALSE(persistentRehearsalEqual({expected[0], expected[0]}, {expected[0], expected[0]}));
  // The lengths agree, so the refusal has to come from the second copy finding its entry already
  // used up.
  EXPECT_FALSE(persistentRehearsalEqual({expected[0], expected[1]}, {expected[0], expected[0]}));
}

}  // namespace
}  // namespace halvestra
