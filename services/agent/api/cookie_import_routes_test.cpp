/*
 * Drives the version 1 cookie import routes in process, with a store, manager and import service
 * over a temporary directory and a writer that records the answer. The fixture wires these into an
 * API and a router. Each test then sends a table of requests through serve, compares the status
 * and looks for the expected message in the body. The tables cover refusals, the order in which
 * the checks speak, and a few accepted forms, so no row needs an existing profile or job.
 */
#include "api/cookie_import_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/router.h"
#include "api/writer_test_support.h"
#include "cookies/import/cookie_import_service.h"
#include "core/ids.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"

namespace halvestra::api {
namespace {

// The value goes in as raw JSON, so a string has to bring its own quotes while true or an object
// is passed bare.
std::string member(const std::string& name, const std::string& value) { return "\"" + name + "\":" + value; }

// A well-formed request for a profile that does not exist: every check of the body passes and the
// store answers 404, so no task is started.
std::string requestBody(const std::string& extra = "", const std::string& confirm = "true") {
  // The expiry 4102444800 is the start of the year 2100 in UTC, which keeps the one cookie
  // unexpired when the test runs.
  const std::string source =
      R"({"format":"halvestra.cookies","version":1,"scope":"selected-txt-file","sourceFormat":"netscape",)"
      R"("partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[{"domain":"route.test",)"
      R"("includeSubdomains":false,"path":"/","secure":true,"httpOnly":true,"expiresUnix":4102444800,)"
      R"("name":"n","value":"v"}]})";
  // The extra text lands after the last member and before the closing brace, so it must start with
  // its own comma. A new name there makes an eighth member, and a second confirm makes a repeated
  // one.
  return "{" + member("profileId", "\"" + std::string(32, 'b') + "\"") + "," +
         member("requestKey", "\"" + std::string(32, 'c') + "\"") + "," +
         member("expectedUpdatedAt", "\"2026-01-01T00:00:00Z\"") + "," +
         member("expectedBrowserVersion", "\"155.0.7000.1\"") + "," +
         member("expectedCookieSHA256", "\"" + std::string(64, 'a') + "\"") + "," + member("confirm", confirm) + "," +
         member("source", source) + extra + "}";
}

class CookieImportRoutesTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, since the manager takes the store and the service takes the
  // manager. The API's pointers are set before the routes are registered with it.
  void SetUp() override {
    auto s = openStoreWithHooks(root.path());
    // ASSERT leaves SetUp here, so a store that failed to open is not dereferenced on the next
    // line.
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    manager = std::make_unique<Manager>(*store, root.path());
    imports = std::make_unique<CookieImportService>(*manager);
    api.store = store.get();
    api.manager = manager.get();
    api.cookieImports = imports.get();
    registerCookieImportRoutes(router, api);
  }
  // Drops the service while the manager it was built on still exists.
  void TearDown() override { imports.reset(); }

  // Each call gets a fresh writer, so one answer cannot show up in the next, while the router,
  // store and service are shared by the calls of one test.
  std::pair<int, std::string> serve(const std::string& method, const std::string& target,
                                    std::vector<Header> headers = {}, std::string body = {}) {
    Request req = testing::makeRequest(method, target, std::move(headers), std::move(body));
    testing::RecordingWriter w;
    router.serve(req, w);
    return {w.status, w.body};
  }

  // Members are destroyed in reverse order of declaration, so the directory outlives the store and
  // the store outlives the manager.
  halvestra::testing::TempDir root;
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<CookieImportService> imports;
  API api;
  Router router;
};

TEST_F(CookieImportRoutesTest, CreateRefusesInTheirOrder) {
  const std::vector<Header> json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name, target;
    std::vector<Header> headers;
    std::string body;
    int status;
    std::string message;
  };
  const std::string base = "/local/v1/cookie-import-jobs";
  // The expected message shows which check spoke. The 1048577 spaces are 1024 * 1024 + 1 bytes,
  // and being no JSON either, they show that size is judged before content. The null source row
  // has malformed ids too and still gets the field message, so shape comes before values. With
  // confirm false the shape is sound and the import's own rules refuse it. Capital UTF-8 passes
  // the media type check and reaches the store's 404.
  const Case cases[] = {
      {"a query", base + "?x=1", json, requestBody(), 400, "此 Cookie 导入接口不接受查询参数"},
      {"a bare question mark", base + "?", json, requestBody(), 400, "此 Cookie 导入接口不接受查询参数"},
      {"no content type", base, {}, requestBody(), 415, "Cookie 导入请求需要 UTF-8 application/json"},
      {"another charset", base, {{"Content-Type", "application/json; charset=latin1"}}, requestBody(), 415,
       "Cookie 导入请求需要 UTF-8 application/json"},
      {"charset in capitals", base, {{"Content-Type", "application/json; charset=UTF-8"}}, requestBody(), 404,
       "记录不存在"},
      {"one byte over 1 MiB", base, json, std::string(1048577, ' '), 400, "Cookie 导入请求体无效或超过 1 MiB"},
      {"an eighth member", base, json, requestBody(",\"extra\":1"), 400,
       "Cookie 导入 JSON 字段无效，不能重复、缺失或包含额外字段"},
      {"a repeated member", base, json, requestBody(",\"confirm\":true"), 400,
       "Cookie 导入 JSON 字段无效，不能重复、缺失或包含额外字段"},
      {"trailing text", base, json, requestBody() + "x", 400,
       "Cookie 导入 JSON 字段无效，不能重复、缺失或包含额外字段"},
      {"a null source", base, json,
       R"({"profileId":"a","requestKey":"b","expectedUpdatedAt":"c","expectedBrowserVersion":"d",)"
       R"("expectedCookieSHA256":"e","confirm":true,"source":null})",
       400, "Cookie 导入 JSON 字段无效，不能重复、缺失或包含额外字段"},
      {"a rule of the request, in the import's words", base, json, requestBody("", "false"), 400,
       "环境、请求键、版本凭据或导入确认无效"},
  };
  for (const Case& c : cases) {
    auto [status, body] = serve("POST", c.target, c.headers, c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
    EXPECT_NE(body.find(c.message), std::string::npos) << c.name << ": " << body;
  }
  // The table leaves no job behind, not even the row that got as far as the 404. A failed query
  // gives -1, so it cannot pass for an empty table.
  EXPECT_EQ(store->withConnection([](Database& db) {
    auto r = db.queryRow("SELECT count(*) FROM cookie_import_jobs");
    return r && *r ? intOf((**r)[0]) : -1;
  }),
            0);
}

TEST_F(CookieImportRoutesTest, ListReadAndCancelRefusals) {
  // A fresh id has the right form but matches no row, which separates the 404 for an unknown job
  // from the 400 for "nope".
  const std::string id = newID();
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // Here %2B5 decodes to +5 and the sign is refused, while 007 is read as 7 and lists the empty
  // table as []. The {} sent to cancel is refused for being there at all, although it holds
  // nothing.
  const Case cases[] = {
      {"GET", "/local/v1/cookie-import-jobs?limit=0", "", 400, "查询数量必须为 1–200 的整数"},
      {"GET", "/local/v1/cookie-import-jobs?limit=201", "", 400, "查询数量必须为 1–200 的整数"},
      {"GET", "/local/v1/cookie-import-jobs?limit=%2B5", "", 400, "查询数量必须为 1–200 的整数"},
      {"GET", "/local/v1/cookie-import-jobs?limit=", "", 400, "查询数量必须为 1–200 的整数"},
      {"GET", "/local/v1/cookie-import-jobs?limit=1&limit=2", "", 400, "Cookie 导入查询参数不能重复"},
      {"GET", "/local/v1/cookie-import-skip-jobs?state=x", "", 400, "Cookie 导入查询参数无效"},
      {"GET", "/local/v1/cookie-import-jobs?limit=007", "", 200, "[]"},
      {"GET", "/local/v1/cookie-import-jobs/" + id + "?x", "", 400, "此 Cookie 导入接口不接受查询参数"},
      {"GET", "/local/v1/cookie-import-jobs/nope", "", 400, "任务 ID 无效"},
      {"GET", "/local/v1/cookie-import-skip-jobs/" + id, "", 404, "记录不存在"},
      {"POST", "/local/v1/cookie-import-jobs/nope/cancel", "", 400, "任务 ID 无效"},
      {"POST", "/local/v1/cookie-import-jobs/" + id + "/cancel", "{}", 400, "取消请求不能包含请求体"},
      {"POST", "/local/v1/cookie-import-skip-jobs/" + id + "/cancel", "", 404, "记录不存在"},
  };
  // No headers are sent, so the cancel rows also show that a content type is not needed.
  for (const Case& c : cases) {
    auto [status, body] = serve(c.method, c.target, {}, c.body);
    EXPECT_EQ(status, c.status) << c.target << ": " << body;
    EXPECT_NE(body.find(c.message), std::string::npos) << c.target << ": " << body;
  }
}

}  // namespace
}  // namespace halvestra::api
