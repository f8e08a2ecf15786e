/*
 * Replays one table of requests against one set of patterns, registered first in forward and then
 * in reverse order, so a choice that hung on registration order would fail a pass. The handlers
 * answer with the pattern they were registered under, so comparing the body shows which route was
 * taken and with which path values. The remaining tests look at match() on its own and at the
 * patterns that must end the process when they are registered.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/writer_test_support.h"

namespace halvestra::api {
namespace {

using testing::RecordingWriter;
using testing::makeRequest;

// Each handler answers with its pattern and the path values it was given.
Handler echo(std::string pattern) {
  // Captures the pattern by value, because the handler runs long after echo's parameter is gone.
  return [pattern](Request& req, ResponseWriter& w) {
    std::string out = pattern;
    for (const auto& [k, v] : req.pathValues) out += " " + k + "=" + v;
    w.write(200, out);
  };
}

// Some patterns overlap: GET /a/b fits both of the last two, and a POST to a profile's
// cache-recovery/clear fits the pattern with a method and the one without.
const std::vector<std::string> kPatterns = {
    "GET /local/v1/profiles/{id}",
    "GET /local/v1/profiles/export",
    "/local/v1/profiles/{id}/cache-recovery/clear",
    "POST /local/v1/profiles/{id}/cache-recovery/clear",
    "DELETE /local/v1/items/{id}",
    "PUT /local/v1/items/{id}",
    "GET /local/v1/health",
    "/a/{x}",
    "GET /{y}/b",
};

// Empty fields are compared as well, so a row with no allow or location also demands that those
// headers read back empty.
struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;      // for 200: pattern and path values
  std::string allow;     // for 405
  std::string location;  // for 301
};

// Both passes expect "DELETE, PUT", so the Allow list cannot follow registration order; GET brings
// HEAD with it, and "get" is refused because methods are case-sensitive. A wildcard does not take
// an empty segment, hence the 404 for /profiles/ with nothing after it. Redirects go to the
// cleaned path whatever the method and even where no route exists: /local/v1/a// becomes
// /local/v1/a/, keeping one trailing slash, and %2e%2e counts as a parent step.
const std::vector<Case> kCases = {
    {"GET", "/local/v1/profiles/abc", 200, "GET /local/v1/profiles/{id} id=abc", "", ""},
    {"GET", "/local/v1/profiles/export", 200, "GET /local/v1/profiles/export", "", ""},
    {"HEAD", "/local/v1/profiles/export", 200, "GET /local/v1/profiles/export", "", ""},
    {"POST", "/local/v1/profiles/p1/cache-recovery/clear", 200,
     "POST /local/v1/profiles/{id}/cache-recovery/clear id=p1", "", ""},
    {"GET", "/local/v1/profiles/p1/cache-recovery/clear", 200,
     "/local/v1/profiles/{id}/cache-recovery/clear id=p1", "", ""},
    // An escaped slash stays inside its segment.
    {"GET", "/local/v1/profiles/a%2Fb", 200, "GET /local/v1/profiles/{id} id=a/b", "", ""},
    // The literal first segment decides before the method does.
    {"GET", "/a/b", 200, "/a/{x} x=b", "", ""},
    {"GET", "/z/b", 200, "GET /{y}/b y=z", "", ""},
    {"GET", "/local/v1/items/1", 405, "Method Not Allowed\n", "DELETE, PUT", ""},
    {"POST", "/local/v1/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
    {"get", "/local/v1/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
    {"GET", "/local/v1/nothing", 404, "404 page not found\n", "", ""},
    {"GET", "/local/v1/profiles/", 404, "404 page not found\n", "", ""},
    {"GET", "/local/v1/health/", 404, "404 page not found\n", "", ""},
    {"GET", "/local/v1//health?x=1&y=2", 301, "", "", "/local/v1/health?x=1&y=2"},
    {"GET", "/local/v1/./health", 301, "", "", "/local/v1/health"},
    {"POST", "/local/v1/x/../health", 301, "", "", "/local/v1/health"},
    {"GET", "/local/x/%2e%2e/v1/health", 301, "", "", "/local/v1/health"},
    {"GET", "/local/v1/a//", 301, "", "", "/local/v1/a/"},
    {"GET", "/..", 301, "", "", "/"},
};

void runCases(const Router& router) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeRequest(c.method, c.target);
    // A fresh writer for each case, so that no header or status carries over from the case before.
    RecordingWriter w;
    router.serve(req, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.getHeader("Allow"), c.allow);
    EXPECT_EQ(w.getHeader("Location"), c.location);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.getHeader("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTest, MostSpecificPatternWinsWhateverTheRegistrationOrder) {
  std::vector<std::string> order = kPatterns;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "forward" : "reversed");
    Router router;
    for (const std::string& p : order) router.handle(p, echo(p));
    runCases(router);
    // Sets up the second pass; the reversal after that pass is not used.
    std::reverse(order.begin(), order.end());
  }
}

// The handler is only looked up, never called. The pattern comes back as registered, method
// included, and p%20q arrives decoded as "p q".
TEST(RouterTest, MatchReportsPatternAndValuesWithoutServing) {
  Router router;
  router.handle("POST /local/v1/profiles/{id}/bookmarks/{op}", echo("x"));
  Router::Match m = router.match("POST", "/local/v1/profiles/p%20q/bookmarks/compare");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(m.pattern, "POST /local/v1/profiles/{id}/bookmarks/{op}");
  EXPECT_EQ(m.pathValues.at("id"), "p q");
  EXPECT_EQ(m.pathValues.at("op"), "compare");
}

using RouterDeathTest = ::testing::Test;

TEST_F(RouterDeathTest, SamePrecedenceTwiceAborts) {
  // In this style the child process starts the test binary afresh instead of carrying on from a
  // bare fork, so threads already running in the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Pair {
    const char* first;
    const char* second;
  };
  // The first two pairs differ only in the wildcard's name, which does not make a pattern more
  // specific; the third is a plain duplicate.
  const Pair conflicting[] = {
      {"GET /p/{a}", "GET /p/{b}"},
      {"/p/{a}/x", "/p/{b}/x"},
      {"GET /p", "GET /p"},
  };
  for (const Pair& p : conflicting) {
    SCOPED_TRACE(p.second);
    // The statement runs in a child process, and "conflicts" must appear in what it writes to
    // stderr, so dying for another reason does not pass.
    EXPECT_DEATH(
        {
          Router r;
          r.handle(p.first, echo(p.first));
          r.handle(p.second, echo(p.second));
        },
        "conflicts");
  }
  // Different precedence is not a conflict.
  Router r;
  // These four live together in one router; the check is simply that the test process survives all
  // the calls.
  r.handle("GET /p/{a}", echo("1"));
  r.handle("/p/{a}", echo("2"));
  r.handle("POST /p/{a}", echo("3"));
  r.handle("GET /p/lit", echo("4"));
}

TEST_F(RouterDeathTest, MalformedPatternAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In order: no leading slash, an unclosed brace, a wildcard filling only part of its segment, a
  // wildcard without a name, and one name used twice.
  for (const char* bad : {"GET local/v1", "GET /a/{x", "GET /a/x{y}", "GET /a/{}", "GET /{a}/{a}"}) {
    SCOPED_TRACE(bad);
    EXPECT_DEATH(
        {
          Router r;
          r.handle(bad, echo(bad));
        },
        "router: pattern");
  }
}

}  // namespace
}  // namespace halvestra::api
