/*
 * Drives the agent's profile routes over HTTP and checks each answer together with what it left in
 * the database. Tests make their profiles through the API, send valid and refused requests, and
 * compare whole reply bodies, fixed Chinese messages included. Several take the audit count just
 * before a group of refusals and compare it afterwards, so a request that is refused but still
 * records something fails the test. Row counts are absolute, so they hold only while a test starts
 * with no profiles or audit rows of its own.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

// n counts units, not bytes: repeat("名", 100) is 100 characters but 300 bytes of UTF-8. Zero or a
// negative n gives an empty string.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Pads to 32 lower-case hex digits, so hexId(7) is 31 zeros and a 7. The 33rd byte of the buffer
// holds the terminator.
std::string hexId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Returns the unparsed text after the first "name": anywhere in the body, up to the next comma or
// closing brace. A string keeps its quotes, so a real null (null) differs from the text "null",
// and an absent member gives "". An array is cut at its first comma. The name goes into the
// pattern as it is, so it must hold no regex metacharacters.
std::string rawMember(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":([^,}]*)"))) return "";
  return m[1];
}

class ProfileRoutesTest : public RestartableAgentTest {
 protected:
  // Uses EXPECT because googletest's ASSERT macros cannot return from a function that yields a
  // value. A failed creation is recorded and the test runs on with whatever id was read.
  std::string createProfile(const std::string& body) {
    HttpResponse r = call("POST", "/profiles", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }

};

TEST_F(ProfileRoutesTest, ARequestKeyMakesCreationRepeatable) {
  const std::string key = hexId(7);
  const std::string body = R"({"name":"shop","requestKey":")" + key + "\"}";
  HttpResponse first = call("POST", "/profiles", body);
  HttpResponse again = call("POST", "/profiles", body);
  ASSERT_EQ(first.status, 201) << first.body;
  // The repeat answers 201 like the first request, so the status alone does not tell them apart;
  // the equal ids and the single rows below do.
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(textMember(again.body, "id"), textMember(first.body, "id"));
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='create'"), 1);

  const int64_t before = auditCount();
  // The first body changes the name. The second only spells out an empty tag list, which is also
  // the default, and still conflicts: the same resulting configuration is not enough to count as
  // the same request.
  for (const std::string& other : {R"({"name":"shop2","requestKey":")" + key + "\"}",
                                   R"({"name":"shop","tags":[],"requestKey":")" + key + "\"}"}) {
    HttpResponse r = call("POST", "/profiles", other);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, errorBody("conflict", "请求键已用于不同环境配置"));
  }
  HttpResponse badKey = call("POST", "/profiles", R"({"name":"x","requestKey":"ABC"})");
  EXPECT_EQ(badKey.body, errorBody("invalid_input", "请求键无效"));
  // The count was taken after the successful creation, so it covers both conflicts and the bad
  // key.
  EXPECT_EQ(auditCount(), before);

  // Without a key every request creates.
  const std::string a = createProfile(R"({"name":"free"})");
  // The same name twice is allowed; names are not unique.
  const std::string b = createProfile(R"({"name":"free"})");
  EXPECT_NE(a, b);
}

TEST_F(ProfileRoutesTest, ConfigurationRules) {
  const std::string invalidJson = errorBody("invalid_input", "JSON 格式或字段无效");
  struct Case {
    std::string body;
    std::string reply;  // empty: created
  } cases[] = {
      {R"({"name":")" + repeat("名", 100) + "\"}", ""},
      {R"({"name":")" + repeat("名", 101) + "\"}", errorBody("invalid_input", "环境名称须为 1–100 字符，不能包含换行")},
      {R"({"name":"   "})", errorBody("invalid_input", "环境名称须为 1–100 字符，不能包含换行")},
      {R"({"name":"a","startUrls":["about:blank"," HTTPS://Example.com/x "]})", ""},
      {R"({"name":"a","startUrls":["example.com"]})", errorBody("invalid_input", "启动网址格式无效，且不能包含账号密码")},
      {R"({"name":"a","startUrls":["https://u@example.com"]})",
       errorBody("invalid_input", "启动网址格式无效，且不能包含账号密码")},
      {R"({"name":"a","startUrls":["ftp://example.com"]})",
       errorBody("invalid_input", "启动网址仅支持 HTTP、HTTPS、chrome-extension 或 about:blank")},
      {R"({"name":"a","windowWidth":639})", errorBody("invalid_input", "窗口尺寸超出支持范围")},
      {R"({"name":"a","disableWebNotifications":true})", ""},
      {R"({"name":"a","disableWebNotifications":1})", invalidJson},
      {R"({"name":"a","disableWebNotifications":"true"})", invalidJson},
      {R"({"name":"a","colour":"red"})", invalidJson},
  };
  // The name cases sit on both sides of the limit: 100 characters of three bytes each pass and 101
  // fail, so characters are counted, not bytes. The flag cases show that 1 and "true" are not
  // converted to a boolean but refused like an unknown member.
  for (const Case& c : cases) {
    // Taken anew in each round, because accepted cases add an audit row and would shift a count
    // shared by the whole table.
    const int64_t before = auditCount();
    HttpResponse r = call("POST", "/profiles", c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 201) << c.body << r.body;
      EXPECT_EQ(auditCount(), before + 1);
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, c.reply) << c.body;
      EXPECT_EQ(auditCount(), before);
    }
  }

  // Defaults come from the settings; the start URL is stored trimmed, its case kept; the
  // notification flag is written only when set.
  HttpResponse r = call("POST", "/profiles", R"({"name":"d","startUrls":[" HTTPS://Example.com/x "]})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(textMember(r.body, "browser"), "edge");
  EXPECT_EQ(textMember(r.body, "locale"), "zh-CN");
  EXPECT_EQ(rawMember(r.body, "windowWidth"), "1280");
  EXPECT_EQ(rawMember(r.body, "windowHeight"), "900");
  // Matches the array with its brackets, so a second entry or leftover spaces would fail it too.
  EXPECT_NE(r.body.find(R"("startUrls":["HTTPS://Example.com/x"])"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("tags":[])"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("disableWebNotifications"), std::string::npos) << r.body;
  EXPECT_EQ(textMember(r.body, "status"), "stopped");
  EXPECT_EQ(rawMember(r.body, "deletedAt"), "null");
}

TEST_F(ProfileRoutesTest, CloneNamesAndNumbersTheCopy) {
  const std::string source = createProfile(R"({"name":"shop","tags":["t"]})");
  HttpResponse copy = call("POST", "/profiles/" + source + "/clone");
  ASSERT_EQ(copy.status, 201) << copy.body;
  EXPECT_EQ(textMember(copy.body, "name"), "shop 副本");
  // The copy is the second profile made in this test, so it gets the next number.
  EXPECT_EQ(rawMember(copy.body, "number"), "2");
  EXPECT_NE(copy.body.find(R"("tags":["t"])"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='clone'"), 1);

  const std::string longName = createProfile(R"({"name":")" + repeat("a", 100) + "\"}");
  HttpResponse longCopy = call("POST", "/profiles/" + longName + "/clone");
  ASSERT_EQ(longCopy.status, 201);
  // The suffix is three characters (a space and two ideographs). The 100-character name is cut to
  // 96, which makes the copy's name 99 characters and keeps it within the 100 allowed.
  EXPECT_EQ(textMember(longCopy.body, "name"), repeat("a", 96) + " 副本");

  ASSERT_EQ(call("DELETE", "/profiles/" + source).status, 200);
  const int64_t before = auditCount();
  // A deleted source is a conflict that asks for a restore first, not a missing record: clone
  // still sees profiles in the recycle bin.
  EXPECT_EQ(call("POST", "/profiles/" + source + "/clone").body, errorBody("conflict", "请先恢复环境"));
  EXPECT_EQ(auditCount(), before);
}

TEST_F(ProfileRoutesTest, RecycleBinAndRestore) {
  const std::string id = createProfile(R"({"name":"p"})");
  HttpResponse del = call("DELETE", "/profiles/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"data\":{\"ok\":true}}\n");
  // Deleting twice is not repeatable: the second call finds no live profile.
  EXPECT_EQ(call("DELETE", "/profiles/" + id).body, errorBody("not_found", "记录不存在"));

  // A direct read still finds the deleted profile; the plain list leaves it out.
  HttpResponse read = call("GET", "/profiles/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_NE(rawMember(read.body, "deletedAt"), "null");
  EXPECT_NE(call("GET", "/profiles?deleted=1").body.find(id), std::string::npos);
  // The bin is selected by the value 1; "true" does not list it.
  EXPECT_EQ(call("GET", "/profiles?deleted=true").body.find(id), std::string::npos);
  EXPECT_EQ(call("GET", "/profiles").body.find(id), std::string::npos);

  const int64_t before = auditCount();
  HttpResponse restored = call("POST", "/profiles/" + id + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(textMember(restored.body, "id"), id);
  EXPECT_EQ(rawMember(restored.body, "deletedAt"), "null");
  EXPECT_EQ(textMember(restored.body, "status"), "stopped");
  EXPECT_EQ(auditCount(), before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='restore'"), 1);

  // Restore works on deleted profiles, so a live one answers not found and adds no audit row.
  EXPECT_EQ(call("POST", "/profiles/" + id + "/restore").body, errorBody("not_found", "记录不存在"));
  EXPECT_EQ(auditCount(), before + 1);
}

TEST_F(ProfileRoutesTest, ChangeSavesTheConfiguration) {
  const std::string id = createProfile(R"({"name":"p"})");
  HttpResponse r = call("PUT", "/profiles/" + id, R"({"name":"renamed","tags":["x"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(textMember(r.body, "name"), "renamed");
  // Read again, so that the name comes from what was saved and not from an echo of the request.
  EXPECT_EQ(textMember(call("GET", "/profiles/" + id).body, "name"), "renamed");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update'"), 1);
  HttpResponse bad = call("PUT", "/profiles/" + id, R"({"name":"a","windowHeight":4321})");
  EXPECT_EQ(bad.body, errorBody("invalid_input", "窗口尺寸超出支持范围"));
}

TEST_F(ProfileRoutesTest, RecordRoutesAnswerNotFoundForAnyMalformedId) {
  const std::string notFound = errorBody("not_found", "记录不存在");
  // Two malformed ids and one well-formed id without a record. All three must give the same reply,
  // so a caller cannot tell a bad form from an unknown id.
  for (const std::string& id : {std::string("nope"), std::string("ABCDEF"), hexId(1)}) {
    EXPECT_EQ(call("GET", "/profiles/" + id).body, notFound) << id;
    // The body is valid here, so the refusal can only come from the id.
    EXPECT_EQ(call("PUT", "/profiles/" + id, R"({"name":"p"})").body, notFound) << id;
    EXPECT_EQ(call("DELETE", "/profiles/" + id).body, notFound) << id;
    EXPECT_EQ(call("POST", "/profiles/" + id + "/restore").body, notFound) << id;
    EXPECT_EQ(call("POST", "/profiles/" + id + "/clone").body, notFound) << id;
  }
  EXPECT_EQ(auditCount(), 0);
}

TEST_F(ProfileRoutesTest, RegroupingBounds) {
  const std::string a = createProfile(R"({"name":"a"})");
  const std::string b = createProfile(R"({"name":"b"})");
  const std::string gone = createProfile(R"({"name":"c"})");
  ASSERT_EQ(call("DELETE", "/profiles/" + gone).status, 200);

  std::string many;
  // Builds 501 distinct ids, hexId(100) to hexId(600), one more than allowed. None of them exists,
  // yet the expected answer is about the amount, so the size check has to come before the lookup.
  for (int i = 0; i < 501; ++i) many += (i ? ",\"" : "\"") + hexId(i + 100) + "\"";
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"ids":[],"groupId":""})", errorBody("invalid_input", "批量操作数量须为 1–500")},
      {R"({"ids":[)" + many + R"(],"groupId":""})", errorBody("invalid_input", "批量操作数量须为 1–500")},
      {R"({"ids":[")" + a + R"("],"groupId":"G"})", errorBody("invalid_input", "分组 ID 无效")},
      {R"({"ids":[")" + a + R"(",")" + a + R"("],"groupId":""})", errorBody("invalid_input", "环境 ID 无效或重复")},
      {R"({"ids":["nope"],"groupId":""})", errorBody("invalid_input", "环境 ID 无效或重复")},
      {R"({"ids":[")" + a + R"("],"groupId":")" + hexId(9) + "\"}", errorBody("invalid_input", "分组或代理不存在")},
      {R"({"ids":[")" + a + R"(",")" + gone + R"("],"groupId":""})", errorBody("not_found", "记录不存在")},
  };
  const int64_t before = auditCount();
  // The last case pairs a live profile with a deleted one: a single missing member refuses the
  // whole batch, and the unchanged audit count covers that case as well.
  for (const Case& c : cases) EXPECT_EQ(call("POST", "/profiles/batch-group", c.body).body, c.reply);
  EXPECT_EQ(auditCount(), before);

  HttpResponse ok = call("POST", "/profiles/batch-group", R"({"ids":[")" + a + R"(",")" + b + R"("],"groupId":""})");
  EXPECT_EQ(ok.body, "{\"data\":{\"ok\":true}}\n");
  // A batch leaves one audit row that carries the number of profiles, not one row per profile.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_group' AND detail='调整 2 个环境分组'"), 1);
  HttpResponse ungrouped = call("GET", "/profiles?groupId=ungrouped");
  EXPECT_NE(ungrouped.body.find(a), std::string::npos);
}

TEST_F(ProfileRoutesTest, DuplicateAccountCount) {
  const std::string a = createProfile(R"({"name":"a","platform":"Shop","platformUsername":"Ann"})");
  createProfile(R"({"name":"b","platform":"shop","platformUsername":"ANN"})");
  const std::string gone = createProfile(R"({"name":"c","platform":"shop","platformUsername":"ann"})");
  // The deleted profile has the same account, so the expected counts also show that the recycle
  // bin is left out.
  ASSERT_EQ(call("DELETE", "/profiles/" + gone).status, 200);
  const int64_t before = auditCount();

  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"platform":" shop ","platformUsername":"ann","excludeProfileId":""})", "{\"data\":{\"count\":2}}\n"},
      {R"({"platform":"shop","platformUsername":"ann","excludeProfileId":")" + a + "\"}", "{\"data\":{\"count\":1}}\n"},
      {R"({"platform":"shop","platformUsername":"  ","excludeProfileId":""})",
       errorBody("invalid_input", "请填写有效的账号平台与平台用户名")},
      {R"({"platform":"shop","platformUsername":"ann","excludeProfileId":" )" + a + "\"}",
       errorBody("invalid_input", "排除的环境 ID 无效")},
      {R"({"platform":"shop","platformUsername":"ann","other":1})", errorBody("invalid_input", "JSON 格式或字段无效")},
  };
  // Platform and user name are compared trimmed and without regard to case: " shop "/"ann" matches
  // Shop/Ann and shop/ANN, which gives 2, and excluding the first gives 1. The excluded id is not
  // trimmed; a leading space makes it invalid.
  for (const Case& c : cases) EXPECT_EQ(call("POST", "/profiles/account-duplicates", c.body).body, c.reply) << c.body;
  EXPECT_EQ(auditCount(), before);
}

}  // namespace
}  // namespace halvestra::testing
