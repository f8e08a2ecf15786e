/*
 * Tests the profile list from query parameters to JSON text, plus the statistics shown beside it.
 * Parameter maps go through readProfileQuery and then normalize, and the first refusal's message
 * is compared. Store-backed tests write rows through the core functions or plain SQL, put runs
 * into the manager's tables, and read back through listProfilePage and profileStats. Two faster
 * paths are held against slower references: profilePageText against the general JSON writer, and
 * the kept statistics totals against a count from the tables. The last test reads SQLite's query
 * plans to keep the statements on covering indexes.
 */
#include "profiles/profile_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browsers/owned_process_test_support.h"
#include "core/groups.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "core/database_open.h"
#include "core/sqlite.h"
#include "internal/base/json.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// An error of another kind comes back with a prefix that no expected message has, so it shows up
// as a readable mismatch in the comparison instead of a null dereference.
std::string messageOf(const Error& err) {
  const apiError* e = findApiError(err);
  return e ? e->Message : "not an apiError: " + err.message();
}

Result<ProfileQuery> read(const std::map<std::string, std::string>& params) {
  return readProfileQuery([&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(std::string(name));
    // An absent parameter and one present with empty text are different inputs: no sortMin at all
    // is accepted, while sortMin="" is refused as a bad range.
    if (it == params.end()) return std::nullopt;
    return it->second;
  });
}

// What the route does before the store: read the parameters, then apply the rules.
std::string refusal(const std::map<std::string, std::string>& params) {
  // Reading stops the request before normalize runs, so a parse failure hides any broken rule that
  // normalize would have found. An empty result means that both steps accepted the parameters.
  auto q = read(params);
  if (!q) return messageOf(q.error());
  if (auto r = normalize(*q); !r) return messageOf(r.error());
  return "";
}

TEST(ProfileQueryTest, RefusalsNameTheFirstFailedRule) {
  // The search limit counts characters, not bytes: 128 of these take 384 bytes in UTF-8 and must
  // pass, while one more character must fail.
  std::string chinese128, chinese129;
  for (int i = 0; i < 128; ++i) chinese128 += "环";
  chinese129 = chinese128 + "境";
  struct Case {
    std::map<std::string, std::string> params;
    std::string message;
  };
  // The exact message matters, because near neighbours fail differently: page=0 gives the
  // "invalid" text but page=-1 the "out of range" text, and proxyPort=abc differs from
  // proxyPort=0. Spaces are also judged per parameter: " 8080 " is a valid port, " 2" is not a
  // valid page. Cases with two bad parameters pin which one is reported.
  const Case cases[] = {
      {{}, ""},
      {{{"page", "0"}}, "页码、每页数量或排序范围无效"},
      {{{"pageSize", "0"}}, "页码、每页数量或排序范围无效"},
      {{{"page", "x"}}, "页码、每页数量或排序范围无效"},
      {{{"page", " 2"}}, "页码、每页数量或排序范围无效"},
      {{{"page", "99999999999999999999"}}, "页码、每页数量或排序范围无效"},
      {{{"sortMin", ""}}, "页码、每页数量或排序范围无效"},
      {{{"sortMax", "1.5"}}, "页码、每页数量或排序范围无效"},
      // A failure marked before the port keeps the port from being read at all.
      {{{"page", "x"}, {"proxyPort", "abc"}}, "页码、每页数量或排序范围无效"},
      {{{"proxyPort", "abc"}, {"sortMax", "x"}}, "代理端口筛选条件须为 1–65535 的整数"},
      {{{"proxyPort", ""}}, "代理端口筛选条件须为 1–65535 的整数"},
      {{{"proxyPort", " 8080 "}}, ""},
      {{{"proxyPort", "0"}}, "代理名称或端口筛选条件无效"},
      {{{"proxyPort", "65536"}}, "代理名称或端口筛选条件无效"},
      {{{"numberMin", "x"}}, "环境序号范围无效"},
      {{{"numberMax", " 7 "}}, ""},
      {{{"numberMin", "0"}}, "环境序号范围无效"},
      {{{"numberMin", "5"}, {"numberMax", "4"}}, "环境序号范围无效"},
      {{{"favorite", "true"}, {"page", "x"}}, "收藏筛选条件无效"},
      {{{"favorite", "0"}}, ""},
      {{{"page", "-1"}}, "页码或每页数量超出范围"},
      {{{"page", "1000001"}}, "页码或每页数量超出范围"},
      {{{"page", "1000000"}, {"pageSize", "200"}}, ""},
      {{{"pageSize", "201"}}, "页码或每页数量超出范围"},
      {{{"platform", std::string(61, 'a')}}, "平台或平台用户名筛选条件无效"},
      {{{"platformUsername", "a\tb\nc"}}, "平台或平台用户名筛选条件无效"},
      {{{"groupName", std::string(101, 'g')}}, "分组名称筛选条件无效"},
      {{{"proxyHost", std::string(254, 'h')}}, "代理主机筛选条件无效"},
      {{{"proxyScheme", " HTTP "}}, ""},
      {{{"proxyScheme", "ftp"}}, "代理协议筛选条件无效"},
      {{{"q", chinese128}}, ""},
      {{{"q", chinese129}}, "搜索内容不能超过 128 个字符"},
      {{{"searchField", "title"}}, "搜索字段无效"},
      {{{"searchField", " name"}}, "搜索字段无效"},
      {{{"searchField", "id"}, {"q", "ABC"}}, ""},
      {{{"searchField", "id"}, {"q", "xyz"}}, "环境 ID 只能输入 1–32 位十六进制字符"},
      {{{"searchField", "id"}, {"q", std::string(33, 'a')}}, "环境 ID 只能输入 1–32 位十六进制字符"},
      {{{"nameMatch", "exact"}}, "名称匹配方式无效"},
      {{{"nameMatch", "exact"}, {"searchField", "all"}}, "名称匹配方式无效"},
      {{{"nameMatch", "prefix"}, {"searchField", "name"}}, "名称匹配方式无效"},
      {{{"nameMatch", " exact "}, {"searchField", "name"}}, ""},
      {{{"groupId", "ungrouped"}}, ""},
      {{{"groupId", std::string(32, 'A')}}, "分组 ID 无效"},
      {{{"proxyId", "nothing"}}, "代理 ID 无效"},
      {{{"tagId", "none"}}, "标签 ID 无效"},
      {{{"browser", "firefox"}}, "浏览器类型无效"},
      {{{"status", "starting"}}, "环境状态无效"},
      {{{"sort", "updated_asc"}}, "排序方式无效"},
      {{{"sort", "last_opened_desc"}}, ""},
      {{{"sortMin", "-1000000001"}}, "自定义排序范围无效"},
      {{{"sortMin", "-1000000000"}, {"sortMax", "1000000000"}}, ""},
      {{{"sortMin", "5"}, {"sortMax", "4"}}, "自定义排序范围无效"},
      {{{"createdFrom", "2024-02-30"}}, "创建日期须为 YYYY-MM-DD 格式"},
      {{{"createdTo", "2024-5-01"}}, "创建日期须为 YYYY-MM-DD 格式"},
      {{{"createdTo", " 2024-02-29 "}}, ""},
      {{{"createdFrom", "2023-02-29"}}, "创建日期须为 YYYY-MM-DD 格式"},
      {{{"createdFrom", "2024-05-02"}, {"createdTo", "2024-05-01"}}, "创建起始日期不能晚于结束日期"},
      {{{"lastOpenedFrom", "2024-13-01"}}, "上次打开日期须为 YYYY-MM-DD 格式"},
      {{{"lastOpenedFrom", "2024-05-02"}, {"lastOpenedTo", "2024-05-01"}}, "上次打开起始日期不能晚于结束日期"},
      // The created pair is checked first.
      {{{"lastOpenedFrom", "x"}, {"createdFrom", "y"}}, "创建日期须为 YYYY-MM-DD 格式"},
  };
  for (const Case& c : cases) {
    std::string label;
    // The label reads like a query string, for example "page=x&proxyPort=abc&", in the map's key
    // order. It is empty for the case without parameters.
    for (const auto& [k, v] : c.params) label += k + "=" + v + "&";
    EXPECT_EQ(refusal(c.params), c.message) << label;
  }
}

TEST(ProfileQueryTest, ReadingAppliesDefaultsAndTrims) {
  auto q = read({{"proxyPort", " 8080 "}, {"deleted", "true"}, {"proxyScheme", " SOCKS5 "}, {"favorite", "1"}});
  ASSERT_TRUE(q) << q.error().message();
  // normalize changes the query in place, and the checks below look at the result of both steps,
  // so they don't tell which of the two trims or lowercases a value.
  ASSERT_TRUE(normalize(*q));
  EXPECT_EQ(q->page, 1);
  EXPECT_EQ(q->pageSize, 50);
  EXPECT_EQ(q->sort, "created_desc");
  EXPECT_EQ(q->proxyPort, 8080);
  EXPECT_EQ(q->proxyScheme, "socks5");
  // "true" does not switch on the recycle bin and raises no error either, whereas favorite=true is
  // refused in the table above. The accepted form for favorite is "1".
  EXPECT_FALSE(q->deleted);
  EXPECT_TRUE(q->favorite);
}

// Fixture with a real store and a Manager on top of it. The helpers write through the store and
// read through the manager, as a list request needs both the saved rows and the live run state.
class ProfilePageTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since the manager is built from its store and root
    // directory.
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
  }

  // Saves through the normal path and then overwrites created_at by SQL, which gives tests exact
  // times to sort and filter on. An empty createdAt keeps the time that saveProfile set. The name
  // in the input is replaced by the name argument. Failure is reported with EXPECT and an empty
  // id, because ASSERT can't be used in a function that returns a value.
  std::string create(const std::string& name, const std::string& createdAt = "", ProfileInput in = {}) {
    in.name = name;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    if (!createdAt.empty()) exec("UPDATE profiles SET created_at=? WHERE id=?", {createdAt, p->id});
    return p->id;
  }

  void exec(const std::string& sql, std::vector<SqlValue> args = {}) {
    auto r = store->withConnection([&](Database& db) { return db.execute(sql, args); });
    // ASSERT returns from this helper alone. The calling test is marked as failed but carries on
    // with its next statement.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Last-opened times are tested through the runs table, while launch counts are tested through
  // run_history. A row added here therefore stands for the opening time, not for a counted launch.
  void opened(const std::string& id, const std::string& startedAt) {
    exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES(?,1,?,?)", {id, newID(), startedAt});
  }

  // Keeps the order of the page, so comparing the result checks sorting as well as membership.
  std::vector<std::string> ids(const ProfilePage& page) {
    std::vector<std::string> out;
    for (const Profile& p : page.items) out.push_back(p.id);
    return out;
  }

  // The query is handed over without a call to normalize. Tests that pass " shop " or "SOCKS5"
  // through here thus also check that listProfilePage applies the rules itself. On failure the
  // test is marked failed and gets an empty page.
  ProfilePage page(ProfileQuery q) {
    auto r = listProfilePage(*manager, q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ProfilePage{};
  }

  std::unique_ptr<Manager> manager;
};

TEST_F(ProfilePageTest, DefaultPageIsNewestFirstWithTiesByIdAndPagesBeyondTheLastAreEmpty) {
  const std::string a = create("a", "2024-05-01T10:00:00Z");
  const std::string b = create("b", "2024-05-01T10:00:00Z");
  const std::string c = create("c", "2024-05-02T10:00:00Z");
  // The deleted profile is the newest of the four, so it would head the default page if deleted
  // rows were not left out.
  const std::string gone = create("d", "2024-05-03T10:00:00Z");
  exec("UPDATE profiles SET deleted_at='2024-06-01T00:00:00Z' WHERE id=?", {gone});

  ProfilePage all = page({});
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(all.page, 1);
  EXPECT_EQ(all.pageSize, 50);
  // Ids are generated, so which of a and b is greater is unknown until now. With equal creation
  // times the newest-first order puts the greater id first, giving c, hi, lo.
  const auto [lo, hi] = std::minmax(a, b);
  EXPECT_EQ(ids(all), (std::vector<std::string>{c, hi, lo}));

  // Three profiles at two per page: page 2 skips c and hi and holds lo. Page 3 would start after
  // four rows, so it is empty, yet it still reports the total of 3.
  ProfileQuery second;
  second.page = 2;
  second.pageSize = 2;
  EXPECT_EQ(ids(page(second)), std::vector<std::string>{lo});
  second.page = 3;
  ProfilePage beyond = page(second);
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_EQ(beyond.total, 3);

  ProfileQuery bin;
  bin.deleted = true;
  EXPECT_EQ(ids(page(bin)), std::vector<std::string>{gone});
}

TEST_F(ProfilePageTest, FiltersSelectTheirProfiles) {
  auto group = saveGroup(*store, "", GroupInput{"Team Alpha", "", std::nullopt});
  ASSERT_TRUE(group) << group.error().message();
  ProxyInput px;
  px.name = "Office";
  px.scheme = "socks5";
  px.host = "Proxy.Example";
  px.port = 1080;
  auto proxy = saveProxy(*store, "", px);
  ASSERT_TRUE(proxy) << proxy.error().message();

  ProfileInput withAll;
  withAll.groupId = group->id;
  withAll.proxyId = proxy->id;
  withAll.platform = "Shop";
  withAll.platformUsername = "Alice";
  withAll.notes = "Weekly ORDERS";
  withAll.startUrls = {"https://example.com/Landing"};
  // The two creation times lie a tenth of a second apart across midnight. createdTo=2024-05-01
  // must still take in 23:59:59.9 and createdFrom=2024-05-02 must begin with exactly 00:00:00, so
  // each date filter below picks one profile.
  const std::string full = create("Alpha One", "2024-05-01T23:59:59.9Z", withAll);
  const std::string plain = create("beta", "2024-05-02T00:00:00Z");
  // Leaves a record whose config has no notes key at all, so the notes search has to cope with a
  // missing value as well as with text that doesn't match.
  exec("UPDATE profiles SET config_json=json_remove(config_json,'$.notes') WHERE id=?", {plain});

  struct Case {
    std::map<std::string, std::string> params;
    std::vector<std::string> want;
  };
  // Numbers and sort values follow the order of creation. The second profile is the one with
  // numberMin=2, and the one whose custom sort value lies between 15 and 25. Search text differs
  // in case from the stored text in many entries, because matching ignores case.
  const std::vector<Case> cases = {
      {{{"searchField", "id"}, {"q", full.substr(0, 5)}}, {full}},
      {{{"searchField", "id"}, {"q", [&] {
          // Uppercases the start of the id, since ids are stored in lower case and a search may be
          // typed either way.
          std::string up = full.substr(0, 6);
          for (char& ch : up) ch = static_cast<char>(std::toupper(ch));
          return up;
        }()}}, {full}},
      {{{"q", "ALPHA"}}, {full}},
      {{{"q", plain}}, {plain}},
      {{{"searchField", "name"}, {"q", "alpha one"}, {"nameMatch", "exact"}}, {full}},
      {{{"searchField", "name"}, {"q", "alpha"}, {"nameMatch", "exact"}}, {}},
      {{{"searchField", "notes"}, {"q", "orders"}}, {full}},
      {{{"searchField", "startUrl"}, {"q", "landing"}}, {full}},
      {{{"searchField", "platformUsername"}, {"q", "ALICE"}}, {full}},
      {{{"platform", " shop "}}, {full}},
      {{{"groupId", "ungrouped"}}, {plain}},
      {{{"groupId", group->id}}, {full}},
      {{{"groupName", "alpha"}}, {full}},
      {{{"proxyId", "none"}}, {plain}},
      {{{"proxyHost", "proxy.example"}, {"proxyPort", "1080"}, {"proxyScheme", "SOCKS5"}}, {full}},
      {{{"proxyPort", "1081"}}, {}},
      {{{"createdTo", "2024-05-01"}}, {full}},
      {{{"createdFrom", "2024-05-02"}}, {plain}},
      {{{"numberMin", "2"}}, {plain}},
      {{{"sortMin", "15"}, {"sortMax", "25"}}, {plain}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.params) label += k + "=" + v + "&";
    auto q = read(c.params);
    ASSERT_TRUE(q) << label;
    EXPECT_EQ(ids(page(*q)), c.want) << label;
    // The total comes with the page but is a figure of its own. It can be compared with the number
    // of wanted ids because these few matches fit on one page.
    EXPECT_EQ(page(*q).total, static_cast<int64_t>(c.want.size())) << label;
  }
}

TEST_F(ProfilePageTest, LastOpenedOrdersStampsAsTimesAndNeverOpenedLast) {
  // This profile gets no runs row. It must come last in both directions, so the ascending and
  // descending results are not mirror images of each other.
  const std::string never = create("never");
  const std::string whole = create("whole");
  const std::string half = create("half");
  const std::string earlier = create("earlier");
  // The whole second's text ("…05Z") is greater than the half second's ("…05.5Z"), but its time
  // is earlier.
  opened(whole, "2024-05-01T10:00:05Z");
  opened(half, "2024-05-01T10:00:05.5Z");
  opened(earlier, "2024-05-01T10:00:04.25Z");

  ProfileQuery q;
  q.sort = "last_opened_asc";
  ProfilePage asc = page(q);
  EXPECT_EQ(ids(asc), (std::vector<std::string>{earlier, whole, half, never}));
  q.sort = "last_opened_desc";
  ProfilePage desc = page(q);
  EXPECT_EQ(ids(desc), (std::vector<std::string>{half, whole, earlier, never}));
  EXPECT_EQ(desc.items[0].lastOpenedAt, "2024-05-01T10:00:05.5Z");
  EXPECT_EQ(desc.items[3].lastOpenedAt, "");

  // The same day as both bounds covers that whole day, so the three opened profiles match. The one
  // without an opening time matches no date range.
  ProfileQuery day;
  day.lastOpenedFrom = "2024-05-01";
  day.lastOpenedTo = "2024-05-01";
  EXPECT_EQ(page(day).total, 3);
}

TEST_F(ProfilePageTest, OtherSortsFollowTheirKeys) {
  // The capital B matters: by byte value "Bravo" would come before "alpha", but the name sorts
  // expect alpha, Bravo, charlie. Creation order here is b, a, c, which differs from both the name
  // order and the created_at order, so the sort keys can't be mistaken for one another.
  const std::string b = create("Bravo", "2024-05-02T00:00:00Z");
  const std::string a = create("alpha", "2024-05-03T00:00:00Z");
  const std::string c = create("charlie", "2024-05-01T00:00:00Z");
  // Moves c ahead of the values given at creation, where b comes before a, so custom_asc yields c,
  // b, a.
  exec("UPDATE profile_sort SET sort_order=? WHERE profile_id=?", {int64_t{-5}, c});
  // Launches come to two for c, one for a and none for b. A profile without any history still has
  // to appear, counted as zero.
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,'2024-05-01T00:00:00Z')", {newID(), c});
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,'2024-05-01T00:00:00Z')", {newID(), c});
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,'2024-05-01T00:00:00Z')", {newID(), a});
  const std::map<std::string, std::vector<std::string>> want = {
      {"created_asc", {c, b, a}},       {"name_asc", {a, b, c}},          {"name_desc", {c, b, a}},
      {"custom_asc", {c, b, a}},        {"custom_desc", {a, b, c}},       {"number_asc", {b, a, c}},
      {"number_desc", {c, a, b}},       {"launch_count_desc", {c, a, b}}, {"launch_count_asc", {b, a, c}},
  };
  for (const auto& [sort, order] : want) {
    ProfileQuery q;
    q.sort = sort;
    ProfilePage p = page(q);
    EXPECT_EQ(ids(p), order) << sort;
    EXPECT_EQ(p.total, 3) << sort;
  }
}

TEST_F(ProfilePageTest, RuntimeTablesGiveStatusAndDriveTheStatusFilter) {
  const std::string running = create("running");
  const std::string stopping = create("stopping");
  const std::string starting = create("starting");
  const std::string held = create("held");
  const std::string idle = create("idle");

  // With nothing in the runtime tables the filter must give an empty page and a total of 0, not
  // fall back to an unfiltered list.
  ProfileQuery onlyRunning;
  onlyRunning.status = "running";
  ProfilePage none = page(onlyRunning);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0);

  {
    // The Locked helpers change the manager's tables and expect mu to be held. The block ends
    // before page() is called, so the lock is released by the time the manager is read again.
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, running).process = ownedProcessAccess::retiredWithPid(4321);
    runningProfile& stops = ManagerTesting::addRunLocked(*manager, stopping);
    stops.process = ownedProcessAccess::retiredWithPid(99);
    stops.stopping = true;
    ManagerTesting::addStartLocked(*manager, starting);
    ManagerTesting::holdForRecoveryLocked(*manager, held, 0);
  }
  // Keyed by id, because this part checks status and pid and not the order of the page. Starting
  // and held profiles have no process to report, so their pid is 0.
  std::map<std::string, std::pair<std::string, int64_t>> shown;
  for (const Profile& p : page({}).items) shown[p.id] = {p.status, p.pid};
  EXPECT_EQ(shown[running], (std::pair<std::string, int64_t>{"running", 4321}));
  EXPECT_EQ(shown[stopping], (std::pair<std::string, int64_t>{"stopping", 99}));
  EXPECT_EQ(shown[starting], (std::pair<std::string, int64_t>{"starting", 0}));
  EXPECT_EQ(shown[held], (std::pair<std::string, int64_t>{"recovery_pending", 0}));
  EXPECT_EQ(shown[idle], (std::pair<std::string, int64_t>{"stopped", 0}));

  ProfileQuery sorted = onlyRunning;
  sorted.sort = "name_asc";
  // The running filter also takes in a profile that is stopping, as its process still exists.
  // Starting and recovery_pending ones match neither "running" nor "stopped", which leaves idle
  // alone in the second check.
  EXPECT_EQ(ids(page(sorted)), (std::vector<std::string>{running, stopping}));
  ProfileQuery stopped;
  stopped.status = "stopped";
  EXPECT_EQ(ids(page(stopped)), std::vector<std::string>{idle});
}

TEST_F(ProfilePageTest, StatisticsCountProfilesLaunchesGroupsAndProxies) {
  auto empty = profileStats(*manager);
  ASSERT_TRUE(empty) << empty.error().message();
  // Goes through JSON because an empty map has to be written as an object, {}, which comparing the
  // C++ maps could not show.
  const json::Value shown = json::toValue(*empty);
  ASSERT_NE(shown.find("groups"), nullptr);
  EXPECT_TRUE(shown.find("groups")->isObject());
  EXPECT_TRUE(shown.find("groups")->members().empty());
  EXPECT_TRUE(shown.find("proxies")->isObject());
  EXPECT_EQ(empty->active + empty->deleted + empty->running + empty->todayLaunches + empty->totalLaunches, 0);
  EXPECT_EQ(empty->launchDayUtc, now().substr(0, 10));

  auto group = saveGroup(*store, "", GroupInput{"g", "", std::nullopt});
  ASSERT_TRUE(group);
  ProfileInput grouped;
  grouped.groupId = group->id;
  const std::string one = create("one", "", grouped);
  create("two", "", grouped);
  const std::string gone = create("gone", "", grouped);
  // Stays in the group after deletion, so the group's expected count of 2, not 3, shows that the
  // recycle bin is not counted there.
  exec("UPDATE profiles SET deleted_at='2024-06-01T00:00:00Z' WHERE id=?", {gone});
  // One launch today and one in 2001 separate the two launch figures: todayLaunches becomes 1 and
  // totalLaunches 2.
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,?)", {newID(), one, now()});
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,'2001-01-01T00:00:00Z')",
       {newID(), one});
  {
    std::lock_guard lock(manager->mu);
    // The running figure comes from the manager's tables and not from a database row, so it needs
    // an entry here.
    ManagerTesting::addRunLocked(*manager, one).process = ownedProcessAccess::retiredWithPid(7);
  }
  auto stats = profileStats(*manager);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->active, 2);
  EXPECT_EQ(stats->deleted, 1);
  EXPECT_EQ(stats->running, 1);
  EXPECT_EQ(stats->todayLaunches, 1);
  EXPECT_EQ(stats->totalLaunches, 2);
  EXPECT_EQ(stats->groups, (std::map<std::string, int64_t>{{group->id, 2}}));
  // No profile uses a proxy, and a proxy without profiles would have no entry either, so the map
  // stays empty.
  EXPECT_TRUE(stats->proxies.empty());
}

TEST_F(ProfilePageTest, PageTextIsTheCanonicalTextOfTheWholeRecord) {
  auto g = saveGroup(*store, "", GroupInput{"g", "", std::nullopt});
  ASSERT_TRUE(g);
  ProfileInput rich;
  rich.groupId = g->id;
  // Characters that JSON writers may escape in different ways, along with text outside ASCII.
  rich.notes = "<&> \"quoted\" 备注";
  rich.startUrls = {"https://example.test/a?b=1&c=2"};
  rich.tags = {"red", "blue"};
  const std::string a = create("a", "2024-05-01T10:00:00Z", rich);
  const std::string b = create("b", "2024-05-02T10:00:00Z");
  create("c", "2024-05-03T10:00:00Z");
  opened(a, "2024-06-01T00:00:00.5Z");
  exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,'2024-06-01T00:00:00Z')",
       {newID(), a});
  exec("INSERT INTO profile_favorites(profile_id,created_at) VALUES(?,'2024-06-01T00:00:00Z')", {b});
  exec("INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
       "last_used_at) VALUES(?,'chromium','120.0.1',1,'2024-06-01T00:00:00Z')",
       {a});
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, b).process = ownedProcessAccess::retiredWithPid(7);
  }
  struct Case {
    std::string name;
    ProfileQuery query;
  };
  // Newest first the order is c, b, a, so page 2 at two per page holds just a, the record with
  // tags, notes, an opening time, a launch and a runtime version. Page 9 covers an empty item list
  // with a nonzero total.
  ProfileQuery second;
  second.page = 2;
  second.pageSize = 2;
  ProfileQuery beyond;
  beyond.page = 9;
  const Case cases[] = {{"every item", {}}, {"a later page", second}, {"past the last page", beyond}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfilePage p = page(c.query);
    // The comparison is on the final text, so member order, spacing and escaping have to agree
    // byte for byte, not just the parsed values.
    EXPECT_EQ(profilePageText(p), json::write(json::toValue(p)));
  }
}

// Items hold whatever their stored texts held; the page text escapes them exactly as the
// canonical writer does, whichever members are set or left out.
TEST(ProfilePageTextTest, WritesEveryMemberAsTheCanonicalWriterDoes) {
  // Sets nothing but the id, so it covers the members that are left at their defaults.
  Profile plain;
  plain.id = "00000000000000000000000000000001";
  Profile odd;
  // The NUL is appended as a char, because a string literal converted to std::string would end at
  // it. The text mixes control characters, quotes, a backslash and bytes that are not valid UTF-8,
  // and both writers must treat each of them alike. A space after the hex escapes keeps following
  // characters from being read as more hex digits.
  odd.name = std::string("tab\t nul") + '\0' + " \x01 \"q\" \\ <&> \xe2\x80\xa8 \xe2\x80\xa9 \xff\xfe \xf0\x9f\x98\x80 备注";
  odd.platform = "\r\n";
  odd.startUrls = {"https://example.test/?a=1&b=<2>", "", "\x80"};
  odd.tags = {"x"};
  odd.preferredWebLanguage = "zh-CN";
  odd.disableWebNotifications = true;
  odd.windowWidth = -1;
  // The largest int64, 9223372036854775807, has no exact double, so a writer that went through
  // floating point would print other digits. The smallest value is used for number below.
  odd.windowHeight = std::numeric_limits<int64_t>::max();
  odd.id = "ff";
  odd.number = std::numeric_limits<int64_t>::min();
  odd.customSort = -10;
  odd.favorite = true;
  odd.launchCount = 3;
  odd.createdAt = "2024-05-01T10:00:00Z";
  odd.lastOpenedAt = "2024-05-02T10:00:00.5Z";
  odd.deletedAt = "2024-05-03T10:00:00Z";
  odd.status = "recovery_pending";
  odd.pid = 4242;
  odd.runtimeVersion = ProfileRuntimeVersion{"chromium", "120.0.1", 2, "2024-05-04T10:00:00Z"};
  odd.compatibilityNotice = "旧版 \"notice\"";
  struct Case {
    std::string name;
    ProfilePage page;
  };
  // Putting the plain item between two full ones shows whether anything carries over from one item
  // to the next. The total need not agree with the number of items, since the writer just prints
  // what the page holds.
  const Case cases[] = {
      {"empty page", ProfilePage{{}, 0, 1, 50}},
      {"plain item", ProfilePage{{plain}, 1, 1, 50}},
      {"every member set", ProfilePage{{odd, plain, odd}, 1000001, 3, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profilePageText(c.page), json::write(json::toValue(c.page)));
  }
}

// The statistics come from totals that follow the writes; after every kind of write they must
// equal the figures counted from the tables.
TEST_F(ProfilePageTest, StatisticsTotalsFollowEveryWriteAndWritesOfOtherConnections) {
  // Reads the kept totals first and then counts from the tables, and compares both as JSON text,
  // so every figure and map entry takes part. An ASSERT in here ends this check alone, not the
  // test.
  auto expectAsCounted = [&](std::string_view step) {
    SCOPED_TRACE(std::string(step));
    auto kept = profileStats(*store);
    ASSERT_TRUE(kept) << kept.error().message();
    auto counted = profileStatsFromTables(*store);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(json::write(json::toValue(*kept)), json::write(json::toValue(*counted)));
  };
  auto group = [&](const std::string& name) {
    auto g = saveGroup(*store, "", GroupInput{name, "", std::nullopt});
    EXPECT_TRUE(g) << g.error().message();
    return g ? g->id : "";
  };
  auto proxy = [&](const std::string& name) {
    ProxyInput in;
    in.name = name;
    in.scheme = "http";
    in.host = "127.0.0.1";
    in.port = 3128;
    auto p = saveProxy(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  };
  auto launch = [&](const std::string& profile, const std::string& at) {
    exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,?)", {newID(), profile, at});
  };
  // Empty ids stand for ungrouped and no proxy. The name is left blank: create() fills it in, but
  // steps that call saveProfile directly must set it themselves.
  auto input = [](const std::string& groupId, const std::string& proxyId, std::vector<std::string> tags = {}) {
    ProfileInput in;
    in.groupId = groupId;
    in.proxyId = proxyId;
    in.tags = std::move(tags);
    return in;
  };

  // Asking before the first write brings the totals table into being, so the writes below have to
  // be followed by it instead of being picked up by a first count.
  expectAsCounted("empty");
  const std::string g1 = group("g1"), g2 = group("g2"), g3 = group("g3");
  const std::string x1 = proxy("x1"), x2 = proxy("x2"), unused = proxy("unused");
  expectAsCounted("groups and proxies only");

  const std::string a = create("a", "", input(g1, x1, {"red"}));
  const std::string b = create("b", "", input(g1, x2, {"red", "blue"}));
  const std::string c = create("c", "", input(g2, ""));
  const std::string d = create("d", "", input("", x1));
  const std::string e = create("e", "", input(g3, x2, {"blue"}));
  launch(a, now());
  launch(a, "2001-01-01T00:00:00Z");
  launch(b, "2001-01-02T00:00:00Z");
  expectAsCounted("created and launched");

  struct Step {
    std::string name;
    std::function<void()> run;
  };
  // The steps build on one another and can't be reordered freely. For instance, x1 is refused for
  // deletion because d still uses it after a has moved to x2, and deleting g3 has profiles to
  // ungroup because the batch step put a, b and d there.
  const std::vector<Step> steps = {
      {"update moves a profile to another group and proxy",
       [&] {
         ProfileInput in = input(g2, x2, {"blue"});
         in.name = "a2";
         ASSERT_TRUE(saveProfile(*store, a, in));
       }},
      {"update of the name only",
       [&] {
         ProfileInput in = input(g2, "");
         in.name = "c2";
         ASSERT_TRUE(saveProfile(*store, c, in));
       }},
      {"delete to the recycle bin", [&] { ASSERT_TRUE(deleteProfile(*store, b)); }},
      {"a deleted profile moved in the table", [&] { exec("UPDATE profiles SET group_id=? WHERE id=?", {g3, b}); }},
      {"restore", [&] { ASSERT_TRUE(restoreProfile(*store, b)); }},
      {"batch group change", [&] { ASSERT_TRUE(batchGroup(*store, {a, b, d}, g3)); }},
      {"batch ungrouping", [&] { ASSERT_TRUE(batchGroup(*store, {e}, "")); }},
      {"group deleted: its profiles become ungrouped", [&] { ASSERT_TRUE(deleteGroup(*store, g3)); }},
      {"proxy in use is refused, an unused one deleted",
       [&] {
         // The refused deletion is part of the step: it must leave the totals as they were.
         EXPECT_FALSE(deleteProxy(*store, x1));
         ASSERT_TRUE(deleteProxy(*store, unused));
       }},
      {"launch deleted", [&] { exec("DELETE FROM run_history WHERE started_at='2001-01-01T00:00:00Z'"); }},
      {"purge from the recycle bin",
       [&] {
         // Rows that refer to d go before the profile row itself, since an enforced foreign key
         // would otherwise stop the last DELETE.
         ASSERT_TRUE(deleteProfile(*store, d));
         exec("DELETE FROM run_history WHERE profile_id=?", {d});
         exec("DELETE FROM profile_tags WHERE profile_id=?", {d});
         exec("DELETE FROM profile_sort WHERE profile_id=?", {d});
         exec("DELETE FROM profile_numbers WHERE profile_id=?", {d});
         exec("DELETE FROM profiles WHERE id=?", {d});
       }},
      {"a rolled back transaction leaves the totals",
       [&] {
         // The update marks e as deleted inside the transaction and then takes it back. Totals
         // adjusted outside that transaction would keep one deleted profile too many.
         auto r = store->withConnection([&](Database& db) -> Result<void> {
           auto tx = Transaction::begin(db);
           if (!tx) return fail(tx.error());
           const SqlValue args[] = {e};
           if (auto u = db.execute("UPDATE profiles SET deleted_at='2024-01-01T00:00:00Z' WHERE id=?", args); !u) {
             return fail(u.error());
           }
           return tx->rollback();
         });
         ASSERT_TRUE(r) << r.error().message();
       }},
      {"another connection writes",
       [&] {
         // Opens the same database file a second time, so these writes do not pass through the
         // store's own connection. The next profileStats call still has to give the right figures.
         auto other = openDatabase(root.path() + "/" + std::string(databaseFileName), "rw");
         ASSERT_TRUE(other) << other.error().message();
         // Afterwards c is in the recycle bin, a has no proxy and no launches are left. The rows
         // are picked by the names that the earlier update steps gave them.
         ASSERT_TRUE((*other)->exec("PRAGMA foreign_keys=OFF;"
                                    "UPDATE profiles SET deleted_at='2024-01-01T00:00:00Z' WHERE name='c2';"
                                    "UPDATE profiles SET proxy_id=NULL WHERE name='a2';"
                                    "DELETE FROM run_history;"));
       }},
      {"own writes after the other connection's", [&] { create("f", "", input(g1, x1)); }},
      {"another connection adds a launch and a grouped profile",
       [&] {
         auto other = openDatabase(root.path() + "/" + std::string(databaseFileName), "rw");
         ASSERT_TRUE(other) << other.error().message();
         const std::string copy = newID();
         const SqlValue args[] = {copy, g2, a};
         // Copies a under a new id but binds g2 as the group, so the copy is active and grouped
         // while a itself remains ungrouped. The proxy is copied as NULL, because the earlier step
         // cleared it.
         ASSERT_TRUE((*other)->execute("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,"
                                       "updated_at,deleted_at) SELECT ?,'copy',?,proxy_id,config_json,created_at,"
                                       "updated_at,NULL FROM profiles WHERE id=?",
                                       args));
         const SqlValue run[] = {newID(), copy, now()};
         ASSERT_TRUE((*other)->execute("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,1,?)",
                                       run));
       }},
  };
  // Comparing after each step means the next one starts from checked totals, and a failure carries
  // the name of the step that caused it.
  for (const Step& step : steps) {
    step.run();
    expectAsCounted(step.name);
  }
  // Active are a, b, e, f and the copy, which makes 5. Deleted is c alone, as d was purged for
  // good. The one launch is the copy's, made today. Of the groups, g1 holds f and g2 the copy; c
  // also belongs to g2 but is in the recycle bin.
  auto last = profileStats(*store);
  ASSERT_TRUE(last);
  // The steps leave real figures, not a pass of empty ones.
  EXPECT_EQ(last->active, 5);
  EXPECT_EQ(last->deleted, 1);
  EXPECT_EQ(last->totalLaunches, 1);
  EXPECT_EQ(last->todayLaunches, 1);
  EXPECT_EQ(last->groups, (std::map<std::string, int64_t>{{g1, 1}, {g2, 1}}));
}

TEST_F(ProfilePageTest, PageAndStatisticsStatementsAreServedByCoveringIndexes) {
  // The plan of every statement, one detail line each.
  auto plan = [&](std::string_view sql, const std::vector<SqlValue>& args) {
    // EXPLAIN QUERY PLAN returns the plan without running the statement, and the readable detail
    // is the last column of each row.
    auto rows = store->withConnection(
        [&](Database& db) { return db.query("EXPLAIN QUERY PLAN " + std::string(sql), args); });
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::vector<std::string> lines;
    if (rows) {
      for (const Row& r : *rows) lines.push_back(textOf(r.back()));
    }
    return lines;
  };
  // Reading profiles or launches row by row, or through an index that lacks a column the
  // statement needs, is what makes these slow on large tables.
  auto expectCovered = [&](std::string_view name, std::string_view sql, const std::vector<SqlValue>& args) {
    SCOPED_TRACE(std::string(name) + ": " + std::string(sql));
    for (const std::string& line : plan(sql, args)) {
      // Plan lines about other tables or about sorting steps are let through. The rule applies to
      // reads of profiles and run_history, the two tables that grow with use.
      const bool readsTable = line.starts_with("SCAN profiles") || line.starts_with("SEARCH profiles") ||
                              line.starts_with("SCAN run_history") || line.starts_with("SEARCH run_history");
      if (readsTable) {
        EXPECT_NE(line.find("USING COVERING INDEX"), std::string::npos) << line;
      }
    }
  };
  const std::string day = now().substr(0, 10);
  expectCovered("counts", profileStatsCountsSql, {});
  expectCovered("launches", profileStatsLaunchesSql, {});
  // The two arguments bound today's stamps as text. For day 2024-05-01, a stamp such as
  // 2024-05-01T23:59:59.9Z sorts after "2024-05-01" and before "2024-05-01T24", while the next
  // day's stamps sort after both.
  expectCovered("launches today", profileStatsTodaySql, {day, day + "T24"});
  expectCovered("groups", profileStatsGroupsSql, {});
  expectCovered("proxies", profileStatsProxiesSql, {});
  // The totals table exists once the statistics have been asked for.
  ASSERT_TRUE(profileStats(*store));
  // These statements refer to the totals table, so their plans can be asked for only after the
  // call above.
  for (const std::string& sql : profileStatsRebuildStatements()) expectCovered("totals rebuilt", sql, {});

  // Matches no stored group or proxy, which does not matter here: the plan is examined, not the
  // rows.
  const std::string id = newID();
  struct Case {
    std::string name;
    std::function<void(ProfileQuery&)> set;
  };
  const std::vector<Case> cases = {
      {"default", [](ProfileQuery&) {}},
      {"oldest first", [](ProfileQuery& q) { q.sort = "created_asc"; }},
      {"by name", [](ProfileQuery& q) { q.sort = "name_asc"; }},
      {"by name, descending", [](ProfileQuery& q) { q.sort = "name_desc"; }},
      {"one group", [&](ProfileQuery& q) { q.groupId = id; }},
      {"ungrouped", [](ProfileQuery& q) { q.groupId = "ungrouped"; }},
      {"one proxy", [&](ProfileQuery& q) { q.proxyId = id; }},
      {"no proxy", [](ProfileQuery& q) { q.proxyId = "none"; }},
      {"recycle bin", [](ProfileQuery& q) { q.deleted = true; }},
  };
  for (const Case& c : cases) {
    ProfileQuery q;
    c.set(q);
    // The statements are built from a query that has passed the rules, the same order as in a real
    // request.
    ASSERT_TRUE(normalize(q));
    const ProfilePageStatements st = profilePageStatements(q, {});
    // Count and page are separate statements and may be given different indexes, so each is
    // checked with its own arguments.
    expectCovered(c.name + ", count", st.countSql, st.countArgs);
    expectCovered(c.name + ", page", st.pageSql, st.pageArgs);
  }
}

}  // namespace
}  // namespace halvestra
