// The publication guard on trees Debian's Chromium made: the live profile, and a copy of it on
// which Chromium was started again and wrote the new cookies (as a staged copy is written).
#include "cookies/staging/cookie_publication_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/store/chromium_store_test_support.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace cookietest;

// Whole seconds since the Unix epoch, with the fraction cut off, which is the unit the records'
// expiresUnix takes.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Folds a result into one string, so that a single comparison covers both status and code. An
// error that is not an API error shows its message instead, which keeps it from passing for a 422
// or 408.
std::string outcome(const Result<cookiePublicationProof>& r) {
  if (r) return "ok";
  const apiError* a = findApiError(r.error());
  return a ? std::to_string(a->Status) + " " + a->Code : "plain: " + r.error().message();
}

// The suite makes one pair of trees, because starting Chromium is slow, and keeps it in static
// members. SetUp gives each test its own copies in its own temporary directory, so a test may edit
// or break either tree without touching the pair the next test starts from.
class CookieGuardTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    trees = new testing::TempDir();
    const std::string original = trees->join("original");
    // The shared live profile is copied before anything else, and Chromium is later started on a
    // second copy. The tree called original is therefore never opened by the browser started here.
    fs::copy(chromiumUserData() + "/user-data", original, fs::copy_options::recursive);
    const std::string written = trees->join("written");
    fs::copy(original, written, fs::copy_options::recursive);
    // What the guard is told to expect. These rows must agree field by field with the cookies sent
    // to Chromium below: a value changed in one place and not in the other makes the guard refuse
    // the untouched candidate, and the tests that expect a pass fail.
    records = new std::vector<cookieInputRecord>{
        {"guard.test", false, "/", true, true, unixNow() + 30 * 86400, "host", "v1"},
        {"guard.test", true, "/p", false, false, unixNow() + 60 * 86400, "domain", "v2"},
        {"guard.test", false, "/far", true, false, cookieLastExpiry, "far", "v3"},
    };
    testing::HeadlessChromium browser(written);
    json::Value cookies = json::Value::array();
    auto host = json::Value::object();
    host.set("name", "host");
    host.set("value", "v1");
    host.set("url", "https://guard.test/");
    host.set("path", "/");
    host.set("secure", true);
    host.set("httpOnly", true);
    // Read back from the record instead of calling unixNow again: a second call could fall in the
    // next second and give the browser another expiry than the guard is asked to find.
    host.set("expires", static_cast<double>((*records)[0].expiresUnix));
    auto domain = json::Value::object();
    domain.set("name", "domain");
    domain.set("value", "v2");
    // The domain with its leading dot makes this a domain cookie, matching the true in the second
    // record. The other two cookies give a url and no domain, so they are stored for the host
    // alone.
    domain.set("domain", ".guard.test");
    domain.set("path", "/p");
    domain.set("secure", false);
    domain.set("httpOnly", false);
    domain.set("expires", static_cast<double>((*records)[1].expiresUnix));
    auto far = json::Value::object();
    far.set("name", "far");
    far.set("value", "v3");
    far.set("url", "https://guard.test/far");
    far.set("path", "/far");
    far.set("secure", true);
    far.set("httpOnly", false);
    far.set("expires", static_cast<double>(cookieLastExpiry));
    cookies.push(std::move(host));
    cookies.push(std::move(domain));
    cookies.push(std::move(far));
    auto params = json::Value::object();
    params.set("cookies", std::move(cookies));
    browser.send("Storage.setCookies", std::move(params));
    // Chromium has to be gone before SetUp copies this tree, since the guard reads trees at rest
    // and a running browser could still be writing the database.
    browser.close();
  }
  static void TearDownTestSuite() {
    delete records;
    delete trees;
  }
  // Also called by hand from the case loop below. Without an overwrite option fs::copy fails on
  // files that already exist, so both targets must be removed before a second call.
  void SetUp() override {
    original = dir.join("original");
    candidate = dir.join("candidate");
    fs::copy(trees->join("original"), original, fs::copy_options::recursive);
    fs::copy(trees->join("written"), candidate, fs::copy_options::recursive);
  }
  // The default argument is evaluated at each call, not when the class is defined, so records is
  // already set by SetUpTestSuite when a test calls guard().
  Result<cookiePublicationProof> guard(const std::vector<cookieInputRecord>& r = *records) {
    return inspectCookiePublication(Context(), original, candidate, r);
  }
  std::string store(const std::string& tree) const { return tree + "/Default/Cookies"; }

  static inline testing::TempDir* trees = nullptr;
  static inline std::vector<cookieInputRecord>* records = nullptr;
  testing::TempDir dir;
  std::string original, candidate;
};

TEST_F(CookieGuardTest, ACopyChromiumWroteOnPassesThoughItDroppedSessionRows) {
  // Chromium deleted the original's session cookie when it opened the copy.
  ASSERT_EQ(sqliteOut(store(original), "SELECT count(*) FROM cookies WHERE name='session'"), "1");
  ASSERT_EQ(sqliteOut(store(candidate), "SELECT count(*) FROM cookies WHERE name='session'"), "0");
  auto proof = guard();
  // The candidate lacks a row the original has, and the proof still succeeds: a session cookie is
  // one of the rows the browser may drop at a start.
  ASSERT_TRUE(proof) << outcome(proof);
  EXPECT_EQ(proof->location, "Default/Cookies");
  // Both digests are compared with hashes the test takes of the files itself, so mixing up the two
  // sides or hashing another file would show.
  EXPECT_EQ(proof->originalSHA256, sha256File(store(original)));
  EXPECT_EQ(proof->candidateSHA256, sha256File(store(candidate)));
}

TEST_F(CookieGuardTest, EveryOtherDifferenceIsRefused) {
  struct Case {
    const char* what;
    std::function<void(CookieGuardTest&)> change;
    std::string want;
  };
  const std::string refused = "422 cookie_publication_guard_failed";
  // Each case makes one kind of change to a pair that passes, so the result can be put down to
  // that change. In "one row too many" the inserted copy gets another source_port, so it is not an
  // exact duplicate of the row it came from. The journal case writes under Default/Network
  // although the database is in Default, which shows that both places are looked at.
  const std::vector<Case> cases = {
      {"only access and update times moved",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "UPDATE cookies SET last_access_utc=last_access_utc+5, last_update_utc=1"); },
       "ok"},
      {"an expiry moved",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "UPDATE cookies SET expires_utc=expires_utc+1 WHERE host_key LIKE 'h3%' AND rowid IN (SELECT rowid FROM cookies WHERE host_key LIKE 'h3%' LIMIT 1)"); },
       refused},
      {"a value re-encrypted",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "UPDATE cookies SET encrypted_value=X'00' WHERE rowid=(SELECT rowid FROM cookies WHERE host_key='h1.test' LIMIT 1)"); },
       refused},
      {"a persistent original row lost",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "DELETE FROM cookies WHERE rowid=(SELECT rowid FROM cookies WHERE host_key='h2.test' LIMIT 1)"); },
       refused},
      {"an original row that had expired lost",
       [](CookieGuardTest& t) {
         // The row is first made expired in the original, because the original decides whether a
         // lost row may be missing. Chromium counts expires_utc in microseconds from 1601:
         // 13,000,000,000 s less 11,644,473,600 s is Unix time 1,355,526,400, long past. Both
         // statements order by name, so they pick the same row in the two databases.
         sqliteEdit(t.store(t.original), "UPDATE cookies SET expires_utc=13000000000000000 WHERE rowid=(SELECT rowid FROM cookies WHERE host_key='h2.test' ORDER BY name LIMIT 1)");
         sqliteEdit(t.store(t.candidate), "DELETE FROM cookies WHERE rowid=(SELECT rowid FROM cookies WHERE host_key='h2.test' ORDER BY name LIMIT 1)");
       },
       "ok"},
      {"one row too many",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "CREATE TEMP TABLE t AS SELECT * FROM cookies WHERE name='host' AND host_key='guard.test'; UPDATE t SET source_port=444; INSERT INTO cookies SELECT * FROM t;"); },
       refused},
      {"a new row with a plain value",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "UPDATE cookies SET value='plain' WHERE host_key='guard.test' AND name='host'"); },
       refused},
      {"a new row with a partition",
       [](CookieGuardTest& t) { sqliteEdit(t.store(t.candidate), "UPDATE cookies SET top_frame_site_key='https://x.test' WHERE host_key='guard.test' AND name='host'"); },
       refused},
      {"the encryption settings differ",
       [](CookieGuardTest& t) { putText(t.candidate + "/Local State", R"({"os_crypt":{"key":"k"}})"); },
       refused},
      {"a journal with data beside the other location",
       [](CookieGuardTest& t) { putText(t.candidate + "/Default/Network/Cookies-wal", "x"); },
       refused},
  };
  // The cases share one fixture object, so the trees are removed and copied again before each
  // change. Otherwise the edits would add up, and a case expecting "ok" would fail after the first
  // refused one.
  for (const Case& c : cases) {
    TearDown();
    fs::remove_all(original);
    fs::remove_all(candidate);
    SetUp();
    c.change(*this);
    EXPECT_EQ(outcome(guard()), c.want) << c.what;
  }
}

TEST_F(CookieGuardTest, RecordsAndTreesOfTheRunAreChecked) {
  // The three real cookies plus one that Chromium was never given, so one record has no new row to
  // match.
  auto missingOne = std::vector<cookieInputRecord>(*records);
  missingOne.push_back({"absent.test", false, "/", false, false, unixNow() + 86400, "absent", "x"});
  // Leaves out the records for "domain" and "far", whose rows are in the candidate, and names a
  // cookie of a.test in their place.
  auto existing = std::vector<cookieInputRecord>{(*records)[0], {"a.test", false, "/", false, false, unixNow() + 86400, "persistent", "x"}};
  EXPECT_EQ(outcome(guard(missingOne)), "422 cookie_publication_guard_failed");
  EXPECT_EQ(outcome(guard(existing)), "422 cookie_publication_guard_failed");
  // The braces make an empty vector here; they do not select the default argument. A run with
  // nothing to write cannot be proven.
  EXPECT_EQ(outcome(guard({})), "422 cookie_publication_guard_failed");
  // The same directory on both sides, spelled differently by the trailing slash.
  EXPECT_EQ(outcome(inspectCookiePublication(Context(), original, original + "/", *records)),
            "422 cookie_publication_guard_failed");
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // Cancellation keeps its own error and is not turned into the guard's 422, so a caller can tell
  // an abandoned check from a failed one.
  EXPECT_EQ(outcome(inspectCookiePublication(ctx, original, candidate, *records)), "408 request_cancelled");
}

TEST_F(CookieGuardTest, VersionTwoComparesTheStoredAttributesWithTheBrowsersExpiryCap) {
  std::vector<cookieNativeCandidate> candidates;
  // "unspecified" fits because the cookies were sent to Chromium without a sameSite parameter.
  for (const cookieInputRecord& r : *records) candidates.push_back({r, "unspecified", true});
  // The far expiry is stored as the cookie's creation plus 400 days.
  auto proof = inspectCookiePublicationV2(Context(), original, candidate, candidates);
  EXPECT_TRUE(proof) << outcome(proof);
  auto wrongSameSite = candidates;
  wrongSameSite[0].SameSite = "Lax";
  EXPECT_EQ(outcome(inspectCookiePublicationV2(Context(), original, candidate, wrongSameSite)),
            "422 cookie_publication_guard_failed");
  auto unverified = candidates;
  // The SameSite value itself is still right here; clearing the flag alone is enough for a
  // refusal.
  unverified[1].VerifySameSite = false;
  EXPECT_EQ(outcome(inspectCookiePublicationV2(Context(), original, candidate, unverified)),
            "422 cookie_publication_guard_failed");
  // The clamp is taken when the write arrives and the creation stored when it reaches the
  // cookie store, later by as long as the write took (seconds on a loaded machine).
  sqliteEdit(store(candidate), "UPDATE cookies SET creation_utc=creation_utc+5000000 WHERE name='far'");
  EXPECT_TRUE(inspectCookiePublicationV2(Context(), original, candidate, candidates));
  // The edits add up: 5 s from before and 120 s now put the creation 125 s late, which is no
  // longer accepted as the delay of a slow write.
  sqliteEdit(store(candidate), "UPDATE cookies SET creation_utc=creation_utc+120000000 WHERE name='far'");
  EXPECT_EQ(outcome(inspectCookiePublicationV2(Context(), original, candidate, candidates)),
            "422 cookie_publication_guard_failed");
  // Takes back both shifts (5,000,000 + 120,000,000 microseconds), so that the expiry checks below
  // start from a candidate that passes.
  sqliteEdit(store(candidate), "UPDATE cookies SET creation_utc=creation_utc-125000000 WHERE name='far'");
  // One second off the stored expiry passes, further does not.
  sqliteEdit(store(candidate), "UPDATE cookies SET expires_utc=expires_utc+1000000 WHERE name='host' AND host_key='guard.test'");
  EXPECT_TRUE(inspectCookiePublicationV2(Context(), original, candidate, candidates));
  // One microsecond on top of the earlier 1,000,000 makes 1,000,001, just past the accepted
  // second.
  sqliteEdit(store(candidate), "UPDATE cookies SET expires_utc=expires_utc+1 WHERE name='host' AND host_key='guard.test'");
  EXPECT_EQ(outcome(inspectCookiePublicationV2(Context(), original, candidate, candidates)),
            "422 cookie_publication_guard_failed");
}

TEST(CookieGuardCrypt, KeyMaterialIsHashedCanonicallyAndWithoutThePortal) {
  auto digest = [](const std::string& text) {
    auto d = hashCookiePublicationJSONText(text);
    return d ? hexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size())) : "refused";
  };
  // Member order, spacing and the spelling of a number (1 or 1.0) must not alter the digest, while
  // the string "1" and the number 1 must differ.
  EXPECT_EQ(digest(R"({"a":1,"b":[true,null,"x"]})"), digest(R"({ "b":[true,null,"x"], "a":1.0 })"));
  EXPECT_EQ(digest("[1, 10e-1, 1E+0, 1.00]"), digest("[1,1,1,1]"));
  EXPECT_EQ(digest("[0.5, -0]"), digest("[5e-1, 0]"));
  EXPECT_NE(digest(R"(["1"])"), digest("[1]"));
  // In turn: a name repeated at the top and in a nested object, two values in one text, a number
  // larger than a double can hold, a leading zero, a lone surrogate and a trailing comma.
  for (const char* bad : {R"({"a":1,"a":2})", R"({"a":{"b":1,"b":1}})", "{} {}", "[1e2000]", "[01]", R"(["\ud800"])",
                          "[1,]"}) {
    EXPECT_EQ(digest(bad), "refused") << bad;
  }

  testing::TempDir dir;
  auto crypt = [&](const std::string& localState) {
    putText(dir.join("Local State"), localState);
    auto d = cookiePublicationCrypt(Context(), dir.path());
    return d ? hexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size())) : "refused";
  };
  const std::string empty = crypt(R"({"browser":{}})");
  // Checked before empty is used as a yardstick: crypt returns "refused" for an error, and two
  // refusals would compare equal.
  EXPECT_NE(empty, "refused");
  EXPECT_EQ(crypt(R"({"os_crypt":{"portal":{"prev_init_success":true}}})"), empty);
  EXPECT_EQ(crypt(R"({"os_crypt":{}})"), empty);
  EXPECT_NE(crypt(R"({"os_crypt":{"key":"k"}})"), empty);
  EXPECT_EQ(crypt(R"({"os_crypt":{"key":"k","portal":1}})"), crypt(R"({"os_crypt":{"key":"k"}})"));
  // An os_crypt that is not an object is an error, unlike an absent one, which counts as the empty
  // object.
  EXPECT_EQ(crypt(R"({"os_crypt":"text"})"), "refused");
  EXPECT_EQ(crypt("{"), "refused");
  EXPECT_EQ(crypt("x"), "refused");
  // A missing Local State file is an error too, and is not read as settings without os_crypt.
  fs::remove(dir.join("Local State"));
  EXPECT_FALSE(cookiePublicationCrypt(Context(), dir.path()));
}

}  // namespace
}  // namespace halvestra
