/*
 * Exercises planning and both reading comparisons on in-memory cookies, without a browser. A fixed
 * set of five live cookies is the target throughout, and its values and attributes differ from
 * those of the file records, so a planned field shows which side it came from. The refusal and
 * mismatch tests are tables: each row edits a fresh copy of a good starting state, and its label
 * names the row in a failure message. All times are offsets from one constant, so results do not
 * depend on the clock.
 */
#include "cookiebatch/candidates/batch_candidate_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace halvestra {
namespace {

constexpr int64_t now = 1700000000;

// Both trailing flags are true here; one refusal case below clears the confirmation.
batchCandidateRequestWire request() {
  return {std::string(batchCandidateRequestFormat),
          1,
          std::string(32, '4'),
          std::string(64, 'b'),
          "replace_all_supported_records",
          "preserve_matching_target_unrepresented_attributes",
          true,
          true};
}

// A live cookie as the browser reports it; domain without its leading dot.
nativeLiveCookie live(const std::string& host, bool domainCookie, const std::string& name,
                      const std::string& sameSite = "Lax", bool secure = false) {
  nativeLiveCookie c;
  c.attributes.base = {host, domainCookie, "/", secure, true, now + 86400, name, "old-" + name};
  // The quarter second makes the live expiry differ from a whole-second one, so a planned expiry
  // taken from the wrong side would be noticed.
  c.attributes.expires = static_cast<double>(now + 86400) + 0.25;
  c.attributes.sameSite = sameSite;
  c.attributes.priority = "High";
  c.attributes.scheme = "Secure";
  c.attributes.port = 8443;
  return c;
}

// A Netscape record: a domain cookie carries its leading dot.
cookieInputRecord file(const std::string& host, bool domainCookie, const std::string& name,
                       int64_t expires, bool secure = false) {
  // httpOnly is false here and true in live(), and the value starts with "new-" instead of "old-",
  // which lets a test tell the file's fields from the target's.
  return {(domainCookie ? "." : "") + host,
          domainCookie,
          "/",
          secure,
          false,
          expires,
          name,
          "new-" + name};
}

// a.test has one host-only and one domain cookie, so the refusal cases can ask for each in the
// other form. "three" is the only one with SameSite None, and is therefore Secure.
std::vector<nativeLiveCookie> fiveCookies() {
  return {live("a.test", false, "one"), live("a.test", true, "two"),
          live("b.test", false, "three", "None", true), live("b.test", false, "four", "Strict"),
          live("c.test", true, "five", "unspecified")};
}

TEST(BatchCandidatePlan, keepsExactlyTheNamedCookiesWithTheTargetsOwnAttributes) {
  // The file names its two cookies in the reverse of the target's order, so the index checks below
  // also prove that the plan follows the file.
  const auto target = fiveCookies();
  const std::vector<cookieInputRecord> source = {file("b.test", false, "three", now + 7200, true),
                                                 file("a.test", true, "two", cookieLastExpiry)};
  auto plan = planBatchCandidateReplacement(Context::background(), source, target, now, request());
  ASSERT_TRUE(plan) << plan.error().text();
  // Five live cookies less the two named ones.
  EXPECT_EQ(plan->removed, 3);
  ASSERT_EQ(plan->records.size(), 2u);
  const nativePersistentCookie& three = plan->records[0];
  EXPECT_EQ(three.base.domain, "b.test");
  EXPECT_EQ(three.base.value, "new-three");
  // The live cookie has httpOnly true; the file's false wins because the whole base comes from the
  // file.
  EXPECT_FALSE(three.base.httpOnly);
  EXPECT_EQ(three.expires, static_cast<double>(now + 7200));
  // From here to the port the values come from live(), since a Netscape line has no column for
  // them.
  EXPECT_EQ(three.sameSite, "None");
  EXPECT_EQ(three.priority, "High");
  EXPECT_EQ(three.scheme, "Secure");
  EXPECT_EQ(three.port, 8443);
  const nativePersistentCookie& two = plan->records[1];
  // The file's ".a.test" has lost its dot, and the flag below keeps the domain scope.
  EXPECT_EQ(two.base.domain, "a.test");
  EXPECT_TRUE(two.base.includeSubdomains);
  // The latest expiry a file may carry is planned as it is.
  EXPECT_EQ(two.base.expiresUnix, cookieLastExpiry);
  std::ostringstream log;
  log << *plan;
  EXPECT_EQ(log.str(), "{}");
}

TEST(BatchCandidatePlan, refusesWhatTheTargetCannotTakeAsPlanned) {
  using Edit = std::function<void(std::vector<cookieInputRecord>&, std::vector<nativeLiveCookie>&,
                                  batchCandidateRequestWire&)>;
  // Each row's edit gets an empty source, the five cookies and a valid request. In the SameSite
  // row the file's secure=false would join the live cookie's None, a pair browsers reject. The two
  // scope rows keep host and name and change only the leading dot and the flag, which shows that
  // scope is part of a cookie's identity.
  const std::pair<const char*, Edit> cases[] = {
      {"a cookie the target lacks",
       [](auto& s, auto&, auto&) { s.push_back(file("a.test", false, "absent", now + 60)); }},
      {"secure false for SameSite None",
       [](auto& s, auto&, auto&) { s.push_back(file("b.test", false, "three", now + 60, false)); }},
      {"domain record for a host-only cookie",
       [](auto& s, auto&, auto&) { s.push_back(file("a.test", true, "one", now + 60)); }},
      {"host-only record for a domain cookie",
       [](auto& s, auto&, auto&) { s.push_back(file("a.test", false, "two", now + 60)); }},
      {"other path",
       [](auto& s, auto&, auto&) {
         // Host, scope and name match a live cookie, so the path alone makes the lookup miss.
         auto r = file("a.test", false, "one", now + 60);
         r.path = "/x";
         s.push_back(r);
       }},
      {"session cookie in the target",
       [](auto&, auto& l, auto&) {
         nativeLiveCookie c = live("d.test", false, "session");
         c.session = true;
         c.attributes.expires = -1;
         c.attributes.base.expiresUnix = -1;
         l.push_back(c);
       }},
      {"partitioned cookie in the target",
       [](auto&, auto& l, auto&) {
         nativeLiveCookie c = live("d.test", false, "chips", "None", true);
         c.attributes.partitioned = true;
         c.attributes.topSite = "https://d.test";
         l.push_back(c);
       }},
      {"expired source record",
       [](auto& s, auto&, auto&) { s.push_back(file("a.test", false, "one", now - 1)); }},
      {"source names one cookie twice",
       [](auto& s, auto&, auto&) {
         // Only the expiry differs between the two records, and it is not part of the identity.
         s.push_back(file("a.test", false, "one", now + 60));
         s.push_back(file("a.test", false, "one", now + 90));
       }},
      {"request unconfirmed",
       [](auto& s, auto&, auto& r) {
         s.push_back(file("a.test", false, "one", now + 60));
         r.confirmManagedCandidateReplace = false;
       }},
      {"empty file", [](auto&, auto&, auto&) {}},
  };
  for (const auto& [label, edit] : cases) {
    // Source, target and request are rebuilt for each row, so no edit carries over to the next.
    std::vector<cookieInputRecord> source;
    auto target = fiveCookies();
    auto req = request();
    edit(source, target, req);
    auto plan = planBatchCandidateReplacement(Context::background(), source, target, now, req);
    ASSERT_FALSE(plan) << label;
    // The code is checked as well as the failure, because every refusal has to look the same to
    // the caller.
    const apiError* e = findApiError(plan.error());
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->Code, "cookie_batch_candidate_contract_invalid") << label;
  }
  // The inputs here would give a plan on a running context, so the ended context alone causes the
  // refusal.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(planBatchCandidateReplacement(ended, {file("a.test", false, "one", now + 60)},
                                             fiveCookies(), now, request()));
}

TEST(BatchCandidatePlan, readingHoldsThePlanUnderTheWritesExpiryWindow) {
  const std::vector<cookieInputRecord> source = {file("a.test", false, "one", cookieLastExpiry),
                                                 file("b.test", false, "four", now + 3600)};
  auto plan =
      planBatchCandidateReplacement(Context::background(), source, fiveCookies(), now, request());
  ASSERT_TRUE(plan) << plan.error().text();
  // The write is taken to have happened between now + 10 and now + 12; the reading below uses now
  // + 11, inside that window.
  const cookieNativeWriteWindow window{now + 10, now + 12};
  // What the browser reports back: the far expiry capped 400 days after the write.
  auto readBack = [&] {
    std::vector<nativeLiveCookie> out;
    for (const nativePersistentCookie& p : plan->records) out.push_back({p, false});
    // Entry 0 is "one", as the plan keeps the file's order. It was planned with the last expiry a
    // file may carry, and the half second stands for a browser's fractional time.
    out[0].attributes.expires = static_cast<double>(now + 11 + cookieBrowserExpiryCap) + 0.5;
    out[0].attributes.base.expiresUnix = now + 11 + cookieBrowserExpiryCap;
    return out;
  };
  EXPECT_TRUE(batchCandidateReadingHoldsPlan(readBack(), *plan, window));

  using Edit = std::function<void(std::vector<nativeLiveCookie>&)>;
  // Entry 1 is "four", whose expiry of now + 3600 is far below the cap, so five seconds more match
  // neither the planned time nor a capped one. Ten seconds more on entry 0 give now + 21.5 plus
  // the cap, well past the window's end at now + 12. "one twice" repeats a planned cookie, so
  // finding every cookie in the plan is not enough.
  const std::pair<const char*, Edit> cases[] = {
      {"value", [](auto& r) { r[1].attributes.base.value = "other"; }},
      {"near expiry moved", [](auto& r) { r[1].attributes.expires += 5; }},
      {"far expiry beyond the cap", [](auto& r) { r[0].attributes.expires += 10; }},
      {"same site", [](auto& r) { r[1].attributes.sameSite = "Lax"; }},
      {"source port", [](auto& r) { r[1].attributes.port = 443; }},
      {"http only", [](auto& r) { r[0].attributes.base.httpOnly = true; }},
      {"one missing", [](auto& r) { r.pop_back(); }},
      {"one extra", [](auto& r) { r.push_back(live("z.test", false, "extra")); }},
      {"one twice", [](auto& r) { r.push_back(r[1]); }},
      {"session", [](auto& r) { r[1].session = true; }},
  };
  for (const auto& [label, edit] : cases) {
    auto r = readBack();
    edit(r);
    EXPECT_FALSE(batchCandidateReadingHoldsPlan(r, *plan, window)) << label;
  }
}

TEST(BatchCandidatePlan, observedReadingsCompareEveryAttribute) {
  EXPECT_TRUE(batchCandidateObservedEqual(fiveCookies(), fiveCookies()));
  auto reordered = fiveCookies();
  // Order carries no meaning in a reading, so swapping the first and last cookies must not matter.
  std::swap(reordered[0], reordered[4]);
  EXPECT_TRUE(batchCandidateObservedEqual(fiveCookies(), reordered));
  auto later = fiveCookies();
  // There is no write window in this comparison, so a single second is already a difference.
  later[2].attributes.expires += 1;
  EXPECT_FALSE(batchCandidateObservedEqual(fiveCookies(), later));
  auto fewer = fiveCookies();
  fewer.pop_back();
  EXPECT_FALSE(batchCandidateObservedEqual(fiveCookies(), fewer));
  auto withSession = fiveCookies();
  // The list is compared with itself, so only the session rule can make the result false.
  withSession[0].session = true;
  EXPECT_FALSE(batchCandidateObservedEqual(withSession, withSession));
}

}  // namespace
}  // namespace halvestra
