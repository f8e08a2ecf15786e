/*
 * Exercises the HTTP layer in pieces and then as a whole: the JSON envelope for data and errors,
 * the decoding of a body into a record under a byte cap, the parsing of a request target, and the
 * handler an API builds. The larger tests are tables whose rows run through one loop, with a fresh
 * writer or target for each row so that no result leaks into the next.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include "api/admission.h"
#include "api/writer_test_support.h"

namespace halvestra::api {
namespace {

using testing::RecordingWriter;
using testing::makeRequest;

// Both refusals carry status 400 and code invalid_input, so the message is what tells a malformed
// body from an oversized or trailing one.
const std::string kInvalid = "JSON 格式或字段无效";
const std::string kOversized = "请求体必须为单个 JSON 对象且不超过接口大小限制";

// The defaults double as markers: after a decode, "unchanged" and 7 show that a member was left
// alone, so {"name":"a"} must yield a and 7.
struct Target {
  std::string name = "unchanged";
  int64_t count = 7;
  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("count", count);
  }
};

TEST(EnvelopeTest, WriteDataAndWriteError) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> write;
    int status;
    std::string body;
  };
  json::Value v = json::Value::object();
  v.set("z", json::Value("<a&b>"));
  v.set("a", json::Value(1));
  const std::vector<Case> cases = {
      {"data keeps member order and escapes", [&](ResponseWriter& w) { writeData(w, 201, v); }, 201,
       "{\"data\":{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}}\n"},
      {"absent value is null", [](ResponseWriter& w) { writeData(w, 202, json::Value()); }, 202,
       "{\"data\":null}\n"},
      {"wrapped apiError",
       [](ResponseWriter& w) {
         // Two layers of wrapping must not hide the apiError: its 409, code and message reach the
         // client, while the texts "saving" and "route" do not.
         Error e = wrap(wrap(Error::fromApi(apiError{409, "conflict", "已被修改"}), "saving"), "route");
         writeError(w, e);
       },
       409, "{\"error\":{\"code\":\"conflict\",\"message\":\"已被修改\"}}\n"},
      {"apiError inside a join",
       [](ResponseWriter& w) {
         // The apiError is the second branch of the join, so a search along the first branch alone
         // would miss it.
         writeError(w, join(Error("first"), Error::fromApi(apiError{404, "not_found", "记录不存在"})));
       },
       404, "{\"error\":{\"code\":\"not_found\",\"message\":\"记录不存在\"}}\n"},
      {"plain error hides its cause",
       [](ResponseWriter& w) { writeError(w, wrap(Error("disk /secret/path full"), "write")); }, 500,
       "{\"error\":{\"code\":\"internal_error\",\"message\":"
       "\"本地服务处理失败，请检查可用磁盘和本地数据目录\"}}\n"},
      {"respond with an error",
       [](ResponseWriter& w) {
         respond(w, Result<int>(std::unexpected(Error::fromApi(apiError{400, "invalid_input", "x"}))));
       },
       400, "{\"error\":{\"code\":\"invalid_input\",\"message\":\"x\"}}\n"},
      {"respond with a value", [](ResponseWriter& w) { respond(w, Result<std::string>("s")); }, 200,
       "{\"data\":\"s\"}\n"},
      {"respondCreated with a record",
       [](ResponseWriter& w) { respondCreated(w, Result<Target>(Target{"n", 2})); }, 201,
       "{\"data\":{\"name\":\"n\",\"count\":2}}\n"},
      {"respond with nothing", [](ResponseWriter& w) { respond(w, Result<void>()); }, 200,
       "{\"data\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    c.write(w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.getHeader("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(BodyLimitedTest, DecodesOneValueWithinTheCap) {
  constexpr size_t kCap = 32;
  // {"name":"…"} of exactly kCap bytes.
  const std::string exact = "{\"name\":\"" + std::string(kCap - 11, 'x') + "\"}";
  // The frame {"name":""} takes 11 bytes, so 21 letters fill the cap of 32; the check guards that
  // sum before the boundary rows rely on it.
  ASSERT_EQ(exact.size(), kCap);
  // 22 letters make 33 bytes, one past the cap, which must still give the oversized message.
  const std::string oneOver = "{\"name\":\"" + std::string(kCap - 10, 'x') + "\"}";
  // 64 letters make 75 bytes. The cap falls inside the string, and the row expects the
  // invalid-JSON message in place of the oversized one.
  const std::string wayOver = "{\"name\":\"" + std::string(kCap * 2, 'x') + "\"}";

  struct Case {
    std::string name;
    std::optional<std::string> contentType;
    std::string body;
    int status;  // 0: accepted
    std::string message;
    // Both wanted values are compared for accepted rows alone; the empty name and 0 in refused
    // rows carry no meaning.
    std::string wantName;
    int64_t wantCount;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"object", json, R"({"name":"a","count":3})", 0, "", "a", 3},
      {"capitals and charset", "Application/JSON; charset=UTF-8", R"({"name":"a"})", 0, "", "a", 7},
      {"text/json", "text/json", R"({"name":"a"})", 415, "请求体必须为 application/json", "", 0},
      {"no content type", std::nullopt, R"({"name":"a"})", 415, "请求体必须为 application/json", "", 0},
      {"object then white space", json, "{} \r\n\t ", 0, "", "unchanged", 7},
      {"two objects", json, "{}{}", 400, kOversized, "", 0},
      {"object then a letter", json, "{} x", 400, kOversized, "", 0},
      {"null leaves the target", json, "null", 0, "", "unchanged", 7},
      {"member null leaves the member", json, R"({"name":null,"count":1})", 0, "", "unchanged", 1},
      {"empty body", json, "", 400, kInvalid, "", 0},
      {"blank body", json, "   ", 400, kInvalid, "", 0},
      {"malformed", json, R"({"name":)", 400, kInvalid, "", 0},
      {"unknown member", json, R"({"other":1})", 400, kInvalid, "", 0},
      {"unknown member is named before trailing text", json, R"({"other":1} x)", 400, kInvalid, "",
       0},
      {"name without regard to case", json, R"({"NAME":"b"})", 0, "", "b", 7},
      {"repeated member", json, R"({"count":1,"count":2})", 400, kInvalid, "", 0},
      {"fraction into an integer", json, R"({"count":1.5})", 400, kInvalid, "", 0},
      {"integer out of range", json, R"({"count":9223372036854775808})", 400, kInvalid, "", 0},
      {"string into an integer", json, R"({"count":"1"})", 400, kInvalid, "", 0},
      {"array for a record", json, "[]", 400, kInvalid, "", 0},
      {"exactly the cap", json, exact, 0, "", std::string(kCap - 11, 'x'), 7},
      {"the cap and a trailing blank", json, exact + " ", 400, kOversized, "", 0},
      {"one byte over the cap", json, oneOver, 400, kOversized, "", 0},
      {"a value cut short by the cap", json, wayOver, 400, kInvalid, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers;
    // nullopt sends no Content-Type header at all, which must be refused with the same 415 as a
    // wrong type.
    if (c.contentType) headers.push_back({"Content-Type", *c.contentType});
    Request req = makeRequest("POST", "/x", headers, c.body);
    Target t;
    Result<void> r = bodyLimited(req, t, kCap);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(t.name, c.wantName);
      EXPECT_EQ(t.count, c.wantCount);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    // The code follows from the status: 415 is the media type refusal, and the table's other
    // refusals are 400.
    EXPECT_EQ(e->Code, c.status == 415 ? "content_type" : "invalid_input");
    EXPECT_EQ(e->Message, c.message);
  }
}

struct Outer {
  Target one;
  std::vector<Target> many;
  template <class F>
  void fields(F&& f) {
    f("one", one);
    f("many", many);
  }
};

TEST(BodyLimitedTest, AMemberNameRepeatedAtAnyDepthIsRefused) {
  struct Case {
    std::string name;
    std::string body;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"top level", R"({"one":{},"many":[],"one":{}})", false},
      {"in a member object", R"({"one":{"name":"a","count":1,"name":"b"}})", false},
      {"in an object inside a list", R"({"many":[{"name":"a"},{"count":1,"count":2}]})", false},
      {"the same name once escaped", R"({"one":{"name":"a","n\u0061me":"b"}})", false},
      {"the repeat after a null", R"({"one":null,"one":{"name":"b"}})", false},
      {"the same name in sibling objects", R"({"one":{"name":"a"},"many":[{"name":"b"},{"name":"c"}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("POST", "/x", {{"Content-Type", "application/json"}}, c.body);
    Outer o;
    Result<void> r = body(req, o);
    if (c.taken) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Code, "invalid_input");
    EXPECT_EQ(e->Message, kInvalid);
  }
}

TEST(BodyLimitedTest, BodyOverTheAdmissionLimitIsOversized) {
  Request req = makeRequest("POST", "/x", {{"Content-Type", "application/json"}}, "{}");
  // The two-byte body is well within bounds; the flag alone has to bring the oversized refusal.
  req.bodyOverLimit = true;
  Target t;
  Result<void> r = body(req, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(findApiError(r.error())->Message, kOversized);
  // The media type is checked first.
  req.headers = {{"Content-Type", "text/plain"}};
  // bodyOverLimit is still set here, so a 415 proves the order of the two checks.
  r = body(req, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(findApiError(r.error())->Status, 415);
}

TEST(BodyLimitedTest, BodyUsesTheDefaultCap) {
  // 11 bytes of frame and 65525 letters come to exactly 65536, which must pass without an explicit
  // cap.
  std::string big = "{\"name\":\"" + std::string(65536 - 11, 'y') + "\"}";
  Request req = makeRequest("POST", "/x", {{"Content-Type", "application/json"}}, big);
  Target t;
  EXPECT_TRUE(body(req, t).has_value());
  // White space counts towards the cap: this is byte 65537. The same request is decoded twice, so
  // the first decode has to leave bodyBytes intact.
  req.bodyBytes += "\n";
  Result<void> r = body(req, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(findApiError(r.error())->Message, kOversized);
}

TEST(RequestTest, QueryAndTarget) {
  // Repeated x yields its first value, + and %21 decode to a space and an exclamation mark, and a
  // pair with a semicolon or a broken escape reads as empty, just as a missing name does.
  Request req = makeRequest("GET", "/p%20a/b?x=1&y=a+b%21&x=2&z&bad;pair=3&e=%zz");
  EXPECT_EQ(req.path, "/p a/b");
  EXPECT_EQ(req.escapedPath(), "/p%20a/b");
  EXPECT_EQ(req.query("x"), "1");
  EXPECT_EQ(req.query("y"), "a b!");
  EXPECT_EQ(req.query("z"), "");
  EXPECT_EQ(req.query("pair"), "");
  EXPECT_EQ(req.query("e"), "");
  EXPECT_EQ(req.query("missing"), "");

  Request r;
  EXPECT_FALSE(r.setTarget("http://example/x").has_value());
  EXPECT_FALSE(r.setTarget("/a%2").has_value());
  EXPECT_FALSE(r.setTarget("/a%g0").has_value());
}

TEST(ApiTest, HandlerBuildsAnAdmittingTable) {
  API api;
  // The Host header and bearer token below match these two fields, so the request is admitted and
  // the 404 comes from the route lookup.
  api.token = "t";
  api.host = "127.0.0.1:1";
  std::shared_ptr<const AdmittingHandler> h = api.handler();
  ASSERT_NE(h, nullptr);
  Request req = makeRequest("GET", "/local/v1/none", {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer t"}});
  RecordingWriter w;
  h->serve(req, w);
  EXPECT_EQ(w.status, 404);
  api.closeLocalServices();
  // Closing a second time must be harmless, here with no local service set.
  api.closeLocalServices();
}

}  // namespace
}  // namespace halvestra::api
