// The conflict preview route on cookie stores Debian's Chromium wrote, and on copies of them
// edited with sqlite3: its counts, its one audit row, its refusals in order, and a store left as
// it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cookies/store/chromium_store_test_support.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/shell.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

using cookietest::chromiumUserData;
using cookietest::sha256File;

// Joins keys that are already JSON. An empty list gives {"keys":[]}, which the refusal test needs.
std::string keys(const std::vector<std::string>& triples) {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < triples.size(); ++i) out += (i ? "," : "") + triples[i];
  return out + "]}";
}
std::string key(const std::string& host, const std::string& path, const std::string& name) {
  return R"({"host":")" + host + R"(","path":")" + path + R"(","name":")" + name + "\"}";
}

constexpr const char* kAuditDetail = "用户对照自有 Cookie 文件与本地库的唯一键数量；不记录站点、名称、路径或 Cookie 值";

// The stores are planted as files in the profile's directory; no test here starts a browser
// through the agent.
class CookieConflictPreviewE2E : public RestartableAgentTest {
 protected:
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome","proxyId":""})");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // Works on a copy, so edits never reach the store that other tests copy from. The SQL stands
  // inside double quotes on a shell command line, so it must hold no double quote, dollar sign or
  // backtick.
  std::string profileWithStore(const std::string& edits = "") {
    const std::string id = createProfile();
    fs::create_directories(userData(id) + "/Default");
    const std::string db = userData(id) + "/Default/Cookies";
    fs::copy_file(chromiumUserData() + "/user-data/Default/Cookies", db);
    if (!edits.empty()) {
      auto r = runShell("sqlite3 '" + db + "' \"" + edits + "\" 2>&1");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    return id;
  }
  std::string route(const std::string& id) { return "/profiles/" + id + "/cookies/conflict-preview"; }
};

// Six keys are sent. H0.test c2 equals h0.test c2 because hosts compare without case, which leaves
// five unique and one duplicate. Three exist: c1, though its stored host is now upper case, c2,
// and a.test's persistent. C1 is new because names keep their case, and so is x.test, which makes
// two. The edits store c2 three times with different source ports, yet it counts as one existing
// key.
TEST_F(CookieConflictPreviewE2E, CountsKeysOfAChromiumStoreAndAuditsOnce) {
  const std::string id = profileWithStore(
      "UPDATE cookies SET host_key='H0.TEST' WHERE host_key='h0.test' AND name='c1';"
      "CREATE TEMP TABLE t AS SELECT * FROM cookies WHERE host_key='h0.test' AND name='c2';"
      "UPDATE t SET source_port=source_port+1; INSERT INTO cookies SELECT * FROM t;"
      "UPDATE t SET source_port=source_port+1; INSERT INTO cookies SELECT * FROM t;");
  const std::string db = userData(id) + "/Default/Cookies";
  // Taken after the edits and before the request, so a later difference can only come from what
  // follows.
  const std::string before = sha256File(db);
  const auto mtime = fs::last_write_time(db);
  // With immutable=1 sqlite3 takes no locks and creates no side files, so this count does not
  // disturb the store being watched. The newline is cut because the number is pasted into the
  // expected body. It counts rows, so c2's three copies are all in it.
  const std::string rows = shellOutput("sqlite3 'file:" + db + "?immutable=1' 'SELECT COUNT(*) FROM cookies' | tr -d '\\n'");
  HttpResponse r = call("POST", route(id),
                        keys({key("h0.test", "/", "c1"), key("h0.test", "/", "c2"), key("H0.test", "/", "c2"),
                              key("a.test", "/", "persistent"), key("h0.test", "/", "C1"), key("x.test", "/", "y")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"data":{"sourceCount":6,"sourceUniqueCount":5,"sourceDuplicateCount":1,"existingKeyCount":3,)"
                    R"("candidateNewCount":2,"targetCookieCount":)" +
                        rows + R"(,"targetExists":true}})" + "\n");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_conflict_preview_requested' AND entity_type='profile'"
                  " AND entity_id='" + id + "' AND detail='" + kAuditDetail + "'"),
            1);
  EXPECT_EQ(sha256File(db), before);
  // A rewrite with the same bytes would pass the hash check but move this time.
  EXPECT_EQ(fs::last_write_time(db), mtime);
  // The gate is free again: a second preview is answered.
  EXPECT_EQ(call("POST", route(id), keys({key("h0.test", "/", "c1")})).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_conflict_preview_requested'"), 2);
}

TEST_F(CookieConflictPreviewE2E, AProfileWithoutAStoreCountsEveryKeyNew) {
  const std::string id = createProfile();
  HttpResponse r = call("POST", route(id), keys({key("a.test", "/", "x"), key("a.test", "/", "y")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"sourceCount":2,"sourceUniqueCount":2,"sourceDuplicateCount":0,"existingKeyCount":0,)"
                    R"("candidateNewCount":2,"targetCookieCount":0,"targetExists":false}})"
                    "\n");
  // The preview must not create the directory while looking for a store in it.
  EXPECT_FALSE(fs::exists(userData(id)));
}

TEST_F(CookieConflictPreviewE2E, RefusalsInOrderWriteNoAuditRow) {
  const std::string one = keys({key("a.test", "/", "persistent")});
  // The same key 1,001 times is a single unique key, so the refusal shows that the limit applies
  // to the records sent, before duplicates are folded.
  std::vector<std::string> many(1001, key("a.test", "/", "persistent"));
  const std::string unknown(32, 'f');
  // The count comes before the profile is looked at.
  expectRefused("POST", route(unknown), keys({}), 400, "invalid_input", "Cookie 对照记录数必须在 1–1000 条之间");
  expectRefused("POST", route(unknown), keys(many), 400, "invalid_input", "Cookie 对照记录数必须在 1–1000 条之间");
  // This body and the next have an allowed count but a bad key: a control character in the name,
  // then a path without its leading slash. The profile does not exist, so an answer other than 404
  // shows that keys are checked before the lookup.
  expectRefused("POST", route(unknown), keys({key("a.test", "/", "n\\u0085")}), 400, "invalid_input", "Cookie 对照键无效");
  expectRefused("POST", route(unknown), keys({key("a.test", "p", "n")}), 400, "invalid_input", "Cookie 对照键无效");
  expectRefused("POST", route(unknown), one, 404, "not_found", "记录不存在");

  const std::string text = createProfile();
  fs::create_directories(userData(text) + "/Default");
  { std::ofstream(userData(text) + "/Default/Cookies") << "not a database"; }
  // A file that is there but is no database is refused, unlike a missing store, which counts as
  // empty.
  expectRefused("POST", route(text), one, 400, "invalid_input", "浏览器 Cookie 格式暂不支持或文件不可读取");
  // CREATE TABLE AS copies the rows but not the constraints, so the renamed copy accepts the NULL
  // name that the next update writes.
  const std::string loose = "CREATE TABLE c2 AS SELECT * FROM cookies; DROP TABLE cookies; ALTER TABLE c2 RENAME TO cookies;";
  // The NULL is in c7's row while the request asks about another cookie: one unreadable row
  // refuses the whole store.
  expectRefused("POST", route(profileWithStore(loose + "UPDATE cookies SET name=NULL WHERE name='c7';")), one, 400,
                "invalid_input", "浏览器 Cookie 条目无效或过大");
  // hex() turns 4,097 zero bytes into 8,194 zeros, and replacing each pair with one p leaves a
  // path of 4,097 characters.
  expectRefused("POST", route(profileWithStore("UPDATE cookies SET path=substr(replace(hex(zeroblob(4097)),'00','p'),1,4097) WHERE name='c8';")),
                one, 400, "invalid_input", "浏览器 Cookie 条目无效或过大");

  // This profile has a readable store and the key is valid, so the conflict can only come from the
  // deletion.
  const std::string binned = profileWithStore();
  ASSERT_LT(call("DELETE", "/profiles/" + binned).status, 300);
  expectRefused("POST", route(binned), one, 409, "conflict", "请先从回收站恢复环境");

  // The ordinary body rules.
  const std::string id = profileWithStore();
  // Sent through the client directly so the test can choose the content type; the /local/v1 prefix
  // then has to be written out.
  HttpResponse wrongType = http->request("POST", "/local/v1" + route(id), {{"Content-Type", "text/plain"}}, one);
  EXPECT_EQ(wrongType.status, 415);
  EXPECT_EQ(wrongType.body, errorBody("content_type", "请求体必须为 application/json"));
  // The list is empty too, but the answer is about the fields, so unknown members are refused
  // before the keys are counted.
  expectRefused("POST", route(id), R"({"keys":[],"extra":1})", 400, "invalid_input", "JSON 格式或字段无效");
  expectRefused("POST", route(id), one + one, 400, "invalid_input", "请求体必须为单个 JSON 对象且不超过接口大小限制");
  std::string big = one;
  // The spaces go in before the closing brace, so the body stays valid JSON and only its size,
  // just over 2 MiB, can be refused.
  big.insert(big.size() - 1, std::string(2 * 1024 * 1024, ' '));
  expectRefused("POST", route(id), big, 400, "invalid_input", "请求体必须为单个 JSON 对象且不超过接口大小限制");
  // Counts over the whole test, so it covers the refusals for missing, damaged and deleted
  // profiles alike.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_conflict_preview_requested'"), 0);
}

}  // namespace
}  // namespace halvestra::testing
