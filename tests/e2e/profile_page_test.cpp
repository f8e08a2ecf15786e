/*
 * Drives a running agent over HTTP and checks its answers for the paged profile list, the launch
 * statistics and the stored list preferences. Profiles are created through the API, while launch
 * records go straight into the agent's SQLite file, so the agent has to pick up rows it did not
 * write. Many answers are compared as whole strings, which makes member order, spacing and the
 * closing newline part of the check. The preferences test is a chain in which each save depends on
 * the stamp returned earlier, so its steps cannot be reordered.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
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

std::string todayUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Ten characters of date plus the terminating null, as in 2024-05-01.
  char buf[11];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class ProfilePageRoutesTest : public RestartableAgentTest {
 protected:
  // The name is pasted into the JSON unescaped, so it must hold no quote or backslash. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string createProfile(const std::string& name) {
    HttpResponse r = call("POST", "/profiles", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }

  // Writes to the agent's database through a connection of its own, as another program would.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string path = agent->defaultDataRoot() + "/metadata.sqlite";
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new empty database
    // behind. The ASSERT leaves exec alone; the calling test carries on.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The agent has the same file in use, so wait up to five seconds for a lock rather than fail
    // at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    // err stays null on success, and streaming a null char pointer is not allowed, hence the
    // conditional. sqlite3_free accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

TEST_F(ProfilePageRoutesTest, EmptyPageAndStatisticsOnAFreshDatabase) {
  HttpResponse page = call("GET", "/profiles/page");
  EXPECT_EQ(page.status, 200);
  // With no query the answer reports page 1 and a page size of 50.
  EXPECT_EQ(page.body, "{\"data\":{\"items\":[],\"total\":0,\"page\":1,\"pageSize\":50}}\n");

  HttpResponse stats = call("GET", "/profiles/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "{\"data\":{\"active\":0,\"deleted\":0,\"running\":0,\"launchDayUtc\":\"" + todayUtc() +
                            "\",\"todayLaunches\":0,\"totalLaunches\":0,\"groups\":{},\"proxies\":{}}}\n");
}

TEST_F(ProfilePageRoutesTest, MalformedQueriesAreRefusedWithTheirMessages) {
  struct Case {
    std::string query;
    std::string message;  // empty: 200
  };
  // Zero and unparsable numbers share one message, while -1, 201 and 1000001 get the out-of-range
  // one. Both + and %20 decode to spaces, which are tolerated around a port. In the last row
  // page=abc;x is dropped and %32%30%31 decodes to 201, so the complaint is about the page size
  // and not about the page.
  const Case cases[] = {
      {"page=0", "页码、每页数量或排序范围无效"},
      {"pageSize=0", "页码、每页数量或排序范围无效"},
      {"page=abc", "页码、每页数量或排序范围无效"},
      {"sortMin=", "页码、每页数量或排序范围无效"},
      {"pageSize=201", "页码或每页数量超出范围"},
      {"page=-1", "页码或每页数量超出范围"},
      {"page=1000001", "页码或每页数量超出范围"},
      {"proxyPort=+8080+", ""},
      {"proxyPort=%208080%20", ""},
      {"proxyPort=0", "代理名称或端口筛选条件无效"},
      {"proxyPort=abc", "代理端口筛选条件须为 1–65535 的整数"},
      {"proxyPort", "代理端口筛选条件须为 1–65535 的整数"},
      {"numberMin=x", "环境序号范围无效"},
      {"favorite=true", "收藏筛选条件无效"},
      {"favorite=0&deleted=true", ""},
      {"searchField=id&q=xyz", "环境 ID 只能输入 1–32 位十六进制字符"},
      {"nameMatch=exact&searchField=notes", "名称匹配方式无效"},
      {"createdFrom=2024-02-30", "创建日期须为 YYYY-MM-DD 格式"},
      {"createdFrom=2024-05-02&createdTo=2024-05-01", "创建起始日期不能晚于结束日期"},
      {"lastOpenedTo=20240501", "上次打开日期须为 YYYY-MM-DD 格式"},
      {"sort=updated_asc", "排序方式无效"},
      {"sortMin=10&sortMax=5", "自定义排序范围无效"},
      // The first value of a key counts; a pair whose value does not decode is passed over, a
      // pair with a semicolon is no pair at all.
      {"page=1&page=abc", ""},
      {"page=%zz&page=2", ""},
      {"sortMin=%zz", "页码、每页数量或排序范围无效"},
      {"page=abc;x&pageSize=%32%30%31", "页码或每页数量超出范围"},
  };
  for (const Case& c : cases) {
    // The query goes out exactly as written in the table, so escapes such as %zz reach the agent
    // undecoded.
    HttpResponse r = call("GET", "/profiles/page?" + c.query);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200) << c.query << " " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.query;
      EXPECT_EQ(r.body, errorBody("invalid_input", c.message)) << c.query;
    }
  }
}

TEST_F(ProfilePageRoutesTest, PagesSearchesAndSortsByLastOpened) {
  const std::string never = createProfile("never");
  const std::string whole = createProfile("whole");
  const std::string half = createProfile("half");
  // The two times differ by half a second and are chosen so that text order is wrong: '.' sorts
  // before 'Z', which would put 05.5Z ahead of 05Z. Only a comparison by time puts whole before
  // half.
  exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES('" + whole +
       "',1,'r1','2024-05-01T10:00:05Z'),('" + half + "',1,'r2','2024-05-01T10:00:05.5Z')");

  HttpResponse asc = call("GET", "/profiles/page?sort=last_opened_asc");
  ASSERT_EQ(asc.status, 200) << asc.body;
  // Offsets in the body stand for list order. A missing id gives npos, the largest value, so the
  // two less-than checks together with the npos check on n also prove that all three ids are
  // present. A profile that was never opened comes last in ascending order.
  const size_t w = asc.body.find(whole), h = asc.body.find(half), n = asc.body.find(never);
  EXPECT_LT(w, h);
  EXPECT_LT(h, n);
  EXPECT_NE(n, std::string::npos);
  EXPECT_NE(asc.body.find("\"lastOpenedAt\":\"2024-05-01T10:00:05.5Z\""), std::string::npos);

  HttpResponse second = call("GET", "/profiles/page?page=2&pageSize=2");
  ASSERT_EQ(second.status, 200);
  // Newest first: the first created is alone on the second page.
  EXPECT_NE(second.body.find(never), std::string::npos);
  // The total counts all three profiles, not the single one on this page.
  EXPECT_NE(second.body.find("\"total\":3,\"page\":2,\"pageSize\":2"), std::string::npos);

  // The first eight characters of an id are enough to find it.
  HttpResponse byId = call("GET", "/profiles/page?searchField=id&q=" + half.substr(0, 8));
  EXPECT_NE(byId.body.find(half), std::string::npos);
  EXPECT_NE(byId.body.find("\"total\":1"), std::string::npos) << byId.body;
}

TEST_F(ProfilePageRoutesTest, ListPreferencesSaveUnderTheirStamp) {
  HttpResponse fresh = call("GET", "/profile-list-preferences");
  ASSERT_EQ(fresh.status, 200);
  // The stamp cannot be known beforehand, so it is taken from the answer and spliced into the
  // expected text; the other members are checked against fixed defaults.
  const std::string stamp = textMember(fresh.body, "updatedAt");
  EXPECT_EQ(fresh.body, "{\"data\":{\"sort\":\"created_desc\",\"pageSize\":50,\"searchField\":\"all\","
                        "\"displayMode\":\"standard\",\"columnMask\":31,\"updatedAt\":\"" +
                            stamp + "\"}}\n");

  // Builds a complete preferences body in which sort, page size and stamp vary, so each refusal
  // below can be traced to one of them.
  auto body = [](const std::string& sort, int pageSize, const std::string& at) {
    return R"({"sort":")" + sort + R"(","pageSize":)" + std::to_string(pageSize) +
           R"(,"searchField":"name","displayMode":"compact","columnMask":5,"updatedAt":")" + at + "\"}";
  };
  HttpResponse saved = call("PUT", "/profile-list-preferences", body("last_opened_desc", 100, stamp));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string next = textMember(saved.body, "updatedAt");
  // A save must issue a new stamp, otherwise the stale one used next would still be accepted.
  EXPECT_NE(next, stamp);
  EXPECT_EQ(call("GET", "/profile-list-preferences").body, saved.body);

  EXPECT_EQ(call("PUT", "/profile-list-preferences", body("name_asc", 20, stamp)).body,
            errorBody("conflict", "列表偏好已变化，请刷新后重试"));
  // Uses the current stamp, so the refusal comes from the page size of 30 and not from a conflict;
  // 100 was accepted above.
  EXPECT_EQ(call("PUT", "/profile-list-preferences", body("name_asc", 30, next)).body,
            errorBody("invalid_input", "环境列表偏好无效"));
  EXPECT_EQ(call("PUT", "/profile-list-preferences", body("updated_asc", 20, next)).body,
            errorBody("invalid_input", "排序方式无效"));
  // Carries the current stamp and one unknown member, theme, which is enough to have the body
  // refused.
  HttpResponse extra = call("PUT", "/profile-list-preferences",
                            R"({"sort":"name_asc","pageSize":20,"searchField":"all","displayMode":"standard",)"
                            R"("columnMask":1,"updatedAt":")" + next + R"(","theme":"dark"})");
  EXPECT_EQ(extra.status, 400);
  // The body still equals the one accepted save, stamp included, so none of the four refused
  // requests changed anything.
  EXPECT_EQ(call("GET", "/profile-list-preferences").body, saved.body);
}

}  // namespace
}  // namespace halvestra::testing
