/*
 * Exercises the admission layer in process, passing built requests to serve, admit or bodyLimitFor
 * and reading the answer back from a RecordingWriter. Table-driven cases cover the refusals, their
 * order and the body limits, with a counting handler showing whether a request got through. The
 * later tests use small routers of their own for handlers that throw or stay silent. Requests with
 * valid credentials come from the with helper, whose defaults match the host and token given to
 * each AdmittingHandler.
 */
#include "api/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "api/api.h"
#include "api/writer_test_support.h"

namespace halvestra::api {
namespace {

using testing::RecordingWriter;
using testing::makeRequest;

const std::string kHost = "127.0.0.1:4567";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBearer = "Bearer " + kToken;

// The routes share one counting handler that captures this, so the Fixture must outlive each
// request served through it and must not be moved. Building a new one per case starts reached at
// 0.
struct Fixture {
  Fixture() {
    auto router = std::make_shared<Router>();
    auto count = [this](Request&, ResponseWriter& w) {
      ++reached;
      writeData(w, 200, json::Value("ok"));
    };
    router->handle("GET /local/v1/health", count);
    // Registered without a method, the form the cache-recovery limit entries use; the bookmark
    // route below includes its method for the same reason.
    router->handle("/local/v1/profiles/{id}/cache-recovery/clear", count);
    router->handle("POST /local/v1/profiles/{id}/bookmarks/compare", count);
    router->handle("POST /local/v1/profile-batches/preview", count);
    router->handle("PUT /local/v1/profiles/{id}", count);
    handler = std::make_shared<AdmittingHandler>(kHost, kToken, router);
  }
  std::atomic<int> reached{0};
  std::shared_ptr<AdmittingHandler> handler;
};

// message is read only when code is set, so the 200, 404 and 405 rows are judged by status,
// headers and the reached count alone.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<Header> headers;
  int status;
  std::string code;  // empty for a plain-text answer or a success
  std::string message;
};

// nullopt leaves a header out altogether, which is a different case from sending it empty. By
// default both credentials are right, so a row spells out only what it changes.
std::vector<Header> with(std::vector<Header> extra, std::optional<std::string> host = kHost,
                         std::optional<std::string> auth = kBearer) {
  std::vector<Header> h;
  if (host) h.push_back({"Host", *host});
  if (auth) h.push_back({"Authorization", *auth});
  for (Header& e : extra) h.push_back(std::move(e));
  return h;
}

// Rows with two faults pin the order of the checks: a wrong host with a wrong token must answer
// invalid_host, an origin with a wrong token origin_forbidden, and a missing token on an unknown
// path 401 rather than 404.
TEST(AdmissionTest, ChecksRunInOrderAndRefuseWithExactErrors) {
  const std::string host = "invalid_host", origin = "origin_forbidden", auth = "unauthorized";
  const std::string hostMsg = "禁止访问此 Host", originMsg = "此接口仅允许桌面主进程访问",
                    authMsg = "本地会话鉴权失败";
  std::string lastChanged = kToken;
  // The token ends in 'f', so this keeps its 64 characters and changes just the last one. The
  // comparison then has to get past the length check and look at the bytes.
  lastChanged.back() = 'e';
  // Several rows are near misses. Port 45670 begins with the expected 4567, so a prefix comparison
  // of the host would wrongly admit it; the token with an added "0" does the same for the
  // authorization value.
  const std::vector<Case> cases = {
      {"admitted", "GET", "/local/v1/health", with({}), 200, "", ""},
      {"localhost with the right port", "GET", "/local/v1/health", with({}, "localhost:4567"), 403,
       host, hostMsg},
      {"host with another port", "GET", "/local/v1/health", with({}, "127.0.0.1:45670"), 403, host,
       hostMsg},
      {"no host", "GET", "/local/v1/health", with({}, std::nullopt), 403, host, hostMsg},
      {"wrong host and wrong token", "GET", "/local/v1/health",
       with({}, "localhost:4567", "Bearer nope"), 403, host, hostMsg},
      {"origin null", "GET", "/local/v1/health", with({{"Origin", "null"}}), 403, origin, originMsg},
      {"origin and wrong token", "GET", "/local/v1/health", with({{"Origin", "x"}}, kHost, "x"), 403,
       origin, originMsg},
      {"empty origin is not counted", "GET", "/local/v1/health", with({{"Origin", ""}}), 200, "", ""},
      {"sec-fetch-site", "GET", "/local/v1/health", with({{"Sec-Fetch-Site", "same-origin"}}), 403,
       origin, originMsg},
      {"empty sec-fetch-site is not counted", "GET", "/local/v1/health",
       with({{"sec-fetch-site", ""}}), 200, "", ""},
      {"no authorization", "GET", "/local/v1/health", with({}, kHost, std::nullopt), 401, auth,
       authMsg},
      {"lower-case scheme", "GET", "/local/v1/health", with({}, kHost, "bearer " + kToken), 401, auth,
       authMsg},
      {"two blanks", "GET", "/local/v1/health", with({}, kHost, "Bearer  " + kToken), 401, auth,
       authMsg},
      {"bare token", "GET", "/local/v1/health", with({}, kHost, kToken), 401, auth, authMsg},
      {"token with one more byte", "GET", "/local/v1/health", with({}, kHost, kBearer + "0"), 401,
       auth, authMsg},
      {"token with its last byte changed", "GET", "/local/v1/health",
       with({}, kHost, "Bearer " + lastChanged), 401, auth, authMsg},
      {"other scheme", "GET", "/local/v1/health", with({}, kHost, "Basic " + kToken), 401, auth,
       authMsg},
      {"no token to an unknown path", "GET", "/local/v1/nowhere", with({}, kHost, std::nullopt), 401,
       auth, authMsg},
      {"unknown path", "GET", "/local/v1/nowhere", with({}), 404, "", ""},
      {"other method", "DELETE", "/local/v1/health", with({}), 405, "", ""},
      {"cache-recovery refusal", "POST", "/local/v1/profiles/p/cache-recovery/clear",
       with({}, kHost, std::nullopt), 401, auth, authMsg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Request req = makeRequest(c.method, c.target, c.headers);
    RecordingWriter w;
    f.handler->serve(req, w);
    EXPECT_EQ(w.status, c.status);
    // A refused or unmatched request must not touch the handler, and an admitted one must run it
    // exactly once.
    EXPECT_EQ(f.reached.load(), c.status == 200 ? 1 : 0);
    if (!c.code.empty()) {
      // Compared as a whole string, so member order, spacing and the closing line feed are part of
      // what is checked.
      EXPECT_EQ(w.body, "{\"error\":{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\"}}\n");
      EXPECT_EQ(w.getHeader("Content-Type"), "application/json; charset=utf-8");
    }
    // Every answer, refusals and the route table's own included.
    EXPECT_EQ(w.getHeader("Cache-Control"), "no-store");
    EXPECT_EQ(w.getHeader("X-Content-Type-Options"), "nosniff");
    bool cacheRecovery = c.target.find("/cache-recovery/") != std::string::npos;
    EXPECT_EQ(w.getHeader("Pragma"), cacheRecovery ? "no-cache" : "");
  }
}

// Calls the static function directly, without a router. Rows decided by path leave the pattern
// empty to show that they do not depend on it.
TEST(AdmissionTest, BodyLimitFollowsTheTable) {
  struct LimitCase {
    std::string method, path, pattern;
    size_t limit;
  };
  // Two rows mark the edges of the path rules: PUT on a batch path gets the default because the
  // table covers POST alone, and "/local/v1/profile-exports/x" gets it because job paths match
  // whole, not by prefix.
  const std::vector<LimitCase> cases = {
      {"POST", "/local/v1/profile-batches/preview", "", kProfileBatchBodyLimit},
      {"POST", "/local/v1/profile-batches", "", kProfileBatchBodyLimit},
      {"POST", "/local/v1/profile-changes/x", "", kProfileBatchBodyLimit},
      {"PUT", "/local/v1/profile-batches/preview", "", kDefaultBodyLimit},
      {"POST", "/local/v1/profile-exports", "", kJobBodyLimit},
      {"POST", "/local/v1/cookie-persistent-rehearsal-jobs", "", kJobBodyLimit},
      {"POST", "/local/v1/profile-exports/x", "", kDefaultBodyLimit},
      {"POST", "/local/v1/cookie-batch-publication-sources", "", kPublicationSourceBodyLimit},
      {"POST", "/local/v1/profiles/p/cache-recovery/restore",
       "/local/v1/profiles/{id}/cache-recovery/restore", kCacheRecoveryBodyLimit},
      {"POST", "/local/v1/profiles/p/cookies/conflict-preview",
       "POST /local/v1/profiles/{id}/cookies/conflict-preview", kConflictPreviewBodyLimit},
      {"POST", "/local/v1/profiles/p/bookmarks/replace-existing",
       "POST /local/v1/profiles/{id}/bookmarks/replace-existing", kBookmarkBodyLimit},
      {"PUT", "/local/v1/profiles/p", "PUT /local/v1/profiles/{id}", kDefaultBodyLimit},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(AdmittingHandler::bodyLimitFor(c.method, c.path, c.pattern), c.limit);
  }
  // The rows above compare against the constants themselves and would follow a changed value
  // unnoticed; the literal numbers here would not. 8 * 1024 * 1024 is 8388608.
  EXPECT_EQ(kPublicationSourceBodyLimit, 27966124u);
  EXPECT_EQ(kBookmarkBodyLimit, 8388608u);
}

// Here the pattern comes from the router instead of being typed in, so a limit is right only if
// the registered pattern and the table entry agree. For the clear route, a mismatch would show up
// as 65536 in place of 4096.
TEST(AdmissionTest, AdmitAsksTheRouteTableForPatternLimits) {
  Fixture f;
  struct AdmitCase {
    std::string method, target;
    size_t limit;
    std::string id;
  };
  // The batch route has no {id} segment, so its path value is expected to be empty.
  for (const AdmitCase& c : std::vector<AdmitCase>{
           {"POST", "/local/v1/profiles/p1/bookmarks/compare", kBookmarkBodyLimit, "p1"},
           {"POST", "/local/v1/profiles/p2/cache-recovery/clear", kCacheRecoveryBodyLimit, "p2"},
           {"POST", "/local/v1/profile-batches/preview", kProfileBatchBodyLimit, ""},
           {"PUT", "/local/v1/profiles/p3", kDefaultBodyLimit, "p3"},
       }) {
    SCOPED_TRACE(c.target);
    Request req = makeRequest(c.method, c.target, with({}));
    RecordingWriter w;
    AdmittingHandler::Admission a = f.handler->admit(req, w);
    EXPECT_FALSE(a.answered);
    ASSERT_NE(a.handler, nullptr);
    EXPECT_EQ(a.bodyLimit, c.limit);
    // The limit is checked in both places because admit reports it in its result and also stores
    // it in the request.
    EXPECT_EQ(req.bodyLimit, c.limit);
    EXPECT_EQ(req.pathValue("id"), c.id);
    // On success admit sets headers but sends nothing; the answer is left to run, which this test
    // does not call.
    EXPECT_FALSE(w.written());
  }
}

TEST(AdmissionTest, ThrowingHandlerIsAnswered500) {
  auto router = std::make_shared<Router>();
  // The exception text stands for a detail the client must not see, so the body is searched for it
  // below.
  router->handle("GET /boom", [](Request&, ResponseWriter&) { throw std::runtime_error("secret"); });
  AdmittingHandler h(kHost, kToken, router);
  Request req = makeRequest("GET", "/boom", with({}));
  RecordingWriter w;
  h.serve(req, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.find("secret"), std::string::npos);
}

// With no exception to catch, this reaches the check that run makes after the handler returns. The
// body is examined too, to confirm the JSON error code as well as the status.
TEST(AdmissionTest, AHandlerThatWritesNothingIsAnInternalErrorNeverAnEmpty200) {
  auto router = std::make_shared<Router>();
  router->handle("GET /silent", [](Request&, ResponseWriter&) {});
  AdmittingHandler h(kHost, kToken, router);
  Request req = makeRequest("GET", "/silent", with({}));
  RecordingWriter w;
  h.serve(req, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("\"internal_error\""), std::string::npos) << w.body;
}

// "abc" against "abd" is the pair that needs the byte comparison to find a difference. The pairs
// of unequal length are settled by size, and two empty strings count as equal.
TEST(AdmissionTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace halvestra::api
