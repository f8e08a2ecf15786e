/*
 * Checks the reading of a profile's browser history: cursor, clock and search-text helpers as
 * plain tables, then whole reads against real SQLite files. The fixture creates a profile, writes
 * a History database where the service looks for it, and reads it back through historyService. A
 * test that moves, replaces or damages that database closes its own connection first. Messages are
 * compared word for word, and audit rows are counted to show that a refused read leaves none.
 */
#include "profiledata/history_page.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "internal/base/codec.h"
#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/unicode_text.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// The two tables as Chromium creates them in its History database.
const char* kChromiumHistorySchema =
    "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count "
    "INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden "
    "INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX urls_url_index ON urls (url);"
    "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time INTEGER NOT "
    "NULL,from_visit INTEGER,external_referrer_url TEXT,transition INTEGER DEFAULT 0 NOT NULL,segment_id "
    "INTEGER,visit_duration INTEGER DEFAULT 0 NOT NULL,incremented_omnibox_typed_score BOOLEAN DEFAULT FALSE "
    "NOT NULL,opener_visit INTEGER,originator_cache_guid TEXT,originator_visit_id INTEGER,originator_from_visit "
    "INTEGER,originator_opener_visit INTEGER,is_known_to_sync BOOLEAN DEFAULT FALSE NOT NULL,"
    "consider_for_ntp_most_visited BOOLEAN DEFAULT FALSE NOT NULL,visited_link_id INTEGER DEFAULT 0 NOT NULL,"
    "app_id TEXT);"
    "CREATE INDEX visits_time_index ON visits (visit_time);";

// 2026-01-01T00:00:00Z in Chromium's clock.
constexpr int64_t kBase = (1767225600LL + 11644473600LL) * 1000000;

// A cursor is "time:id" in URL-safe base64 without padding, and enc builds that text separately so
// that broken ones can be made too. "5:6" becomes "NTo2", which needs no padding, so the added "="
// alone spoils that case. A plus sign is accepted, while a zero time, a negative id and a number
// past int64_t are refused.
TEST(HistoryCursor, Table) {
  auto enc = [](std::string plain) {
    std::string s = base64Encode(plain);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  EXPECT_EQ(encodeHistoryCursor(13441955621109614, 7), enc("13441955621109614:7"));
  struct Case {
    std::string text;
    bool ok;
    int64_t t = 0, i = 0;
  } cases[] = {
      {"", true, 0, 0},
      {enc("5:6"), true, 5, 6},
      {enc("+5:+6"), true, 5, 6},
      {enc("0:6"), false},
      {enc("5:-6"), false},
      {enc("56"), false},
      {enc("5:6:7"), false},
      {enc("5:x"), false},
      {enc("5:6") + "=", false},
      {std::string(65, 'A'), false},
      {"a+b/", false},
      {enc("99999999999999999999:1"), false},
  };
  for (const Case& c : cases) {
    auto r = decodeHistoryCursor(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->visitTime, c.t);
      EXPECT_EQ(r->visitId, c.i);
    } else if (!r) {
      EXPECT_EQ(messageOf(r.error()), "400 历史记录分页位置无效");
    }
  }
}

// The stored clock counts microseconds from 1601. One microsecond before 1970 is -1 on the Unix
// clock: division toward zero would give second 0 and print 1970-01-01T00:00:00Z, while flooring
// gives second -1 and the expected 23:59:59 of the day before.
TEST(HistoryTimes, FlooredToSecondsAcrossTheRange) {
  struct Case {
    int64_t t;
    std::string want;
  } cases[] = {
      {1, "1601-01-01T00:00:00Z"},
      {kBase + 999999, "2026-01-01T00:00:00Z"},
      {kBase - 1, "2025-12-31T23:59:59Z"},
      {11644473600LL * 1000000 - 1, "1969-12-31T23:59:59Z"},
      {2000000000LL * 1000000, "1664-05-18T03:33:20Z"},
      {kHistoryMaxVisitTime, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(historyVisitedAt(c.t), c.want) << c.t;
}

// Trimming comes before the other checks: U+0085 at the end goes as white space, but between
// letters it is refused as a control character. The literal "a\x01" "b" is split because the hex
// escape would otherwise take the b as one more digit.
TEST(HistoryQuery, TrimAndLimits) {
  struct Case {
    std::string q;
    std::string want;  // "!" refused
  } cases[] = {
      {"  AbC  ", "AbC"},
      {"\u3000\u00a0x\u2003", "x"},  // ideographic, no-break and em spaces are white space
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), "!"},
      {"   ", "!"},
      {"", "!"},
      {"a\x01" "b", "!"},
      {"a\u0085b", "!"},
      {"a\u0085", "a"},  // NEL is white space at the end
      {std::string(100, 'x') + "\u00e9", "!"},
  };
  for (const Case& c : cases) {
    auto r = normalizeHistoryQuery(c.q);
    if (c.want == "!") {
      ASSERT_FALSE(r) << c.q;
      EXPECT_EQ(messageOf(r.error()), "400 历史搜索词须为 1–100 个非控制字符");
    } else {
      ASSERT_TRUE(r) << c.q;
      EXPECT_EQ(*r, c.want);
    }
  }
  // Lowering cannot go one character at a time: İ becomes i plus a combining dot, and the Σ that
  // ends a word becomes ς while the first becomes σ.
  EXPECT_EQ(lowerUnicode("ÄÖÜ İSTANBUL ΣΑΣ"), "äöü i̇stanbul σας");
}

// Gives each test a fresh profile, with no History file until makeHistory runs, so that other
// things can be put in its place. An ASSERT inside a helper leaves only that helper, not the test
// that called it.
class HistoryTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    id = createProfile().id;
    path = userData(id) + "/Default/History";
  }
  // The schema uses plain CREATE TABLE, so an earlier file must be removed before this is called
  // again.
  void makeHistory() {
    fs::create_directories(fs::path(path).parent_path());
    auto db = openDatabase(path, "rwc");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->exec(kChromiumHistorySchema));
    history = std::move(*db);
  }
  // Adds a URL with the given visits (times relative to kBase, in seconds).
  void visit(const std::string& url, const std::string& title, std::vector<int64_t> seconds, bool hidden = false) {
    // last_visit_time is 0 in each row, so the order and times that a page shows can only come
    // from the visits table.
    ASSERT_TRUE(history->execute("INSERT INTO urls(url,title,visit_count,last_visit_time,hidden) VALUES(?,?,?,0,?)",
                                 std::vector<SqlValue>{url, title, int64_t(seconds.size()), int64_t(hidden)}));
    // Taken before the visits go in, because each insert changes the connection's last row id.
    const int64_t urlId = history->lastInsertRowId();
    for (int64_t s : seconds) {
      ASSERT_TRUE(history->execute("INSERT INTO visits(url,visit_time) VALUES(?,?)",
                                   std::vector<SqlValue>{urlId, kBase + s * 1000000}));
    }
  }
  // In an empty database visit i gets the title "t" plus i, the id i + 1 and a time i seconds
  // after kBase. After many(50) the newest is therefore t49, and visit id 1 is t0.
  void many(int n) {
    ASSERT_TRUE(history->exec("BEGIN"));
    for (int i = 0; i < n; ++i) visit("https://e.example/" + std::to_string(i), "t" + std::to_string(i), {i});
    ASSERT_TRUE(history->exec("COMMIT"));
  }
  Result<historyPage> page(const std::string& cursor = "", int64_t size = 50) {
    return historyService->readProfileHistory(id, cursor, size, 100, "history_view_requested");
  }
  int64_t auditCount() { return intOf(row("SELECT count(*) FROM audit WHERE action LIKE 'history%'")[0]); }

  std::string id, path;
  // The test's own writer. Pages can be read while it is open, once its changes are committed;
  // reset() closes it.
  std::unique_ptr<Database> history;
};

TEST_F(HistoryTest, MissingFileAndTypeRefusals) {
  auto missing = page();
  ASSERT_FALSE(missing);
  EXPECT_EQ(messageOf(missing.error()), "404 此环境尚无浏览器历史记录文件");
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must answer at once, not block on the pipe
  auto fifo = page();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(messageOf(fifo.error()), "400 浏览器历史记录文件类型无效");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(messageOf(page().error()), "400 浏览器历史记录文件类型无效");
  fs::remove(path);
  // A link in the file's place is named as a wrong file type, whether it leads to a history
  // database or nowhere; what it points at is never opened.
  makeHistory();
  visit("https://e.example/", "t", {1});
  history.reset();
  // A good database kept outside the profile, so that refusing the link cannot be put down to bad
  // content.
  const std::string real = root.path() + "/elsewhere-History";
  fs::rename(path, real);
  for (const std::string& to : {real, root.path() + "/missing"}) {
    fs::create_symlink(to, path);
    EXPECT_EQ(messageOf(page().error()), "400 浏览器历史记录文件类型无效") << to;
    EXPECT_EQ(messageOf(historyService->searchProfileHistory(id, "e.example").error()), "400 浏览器历史记录文件类型无效") << to;
    fs::remove(path);
  }
  // A link further up is still the path check's refusal.
  const std::string defaultDir = fs::path(path).parent_path().string();
  fs::rename(defaultDir, root.path() + "/elsewhere-Default");
  // The linked directory holds a good History file, so only the link in the path can cause the
  // refusal.
  fs::rename(real, root.path() + "/elsewhere-Default/History");
  fs::create_directory_symlink(root.path() + "/elsewhere-Default", defaultDir);
  EXPECT_EQ(messageOf(page().error()), "plain: directory redirects through a link");
  fs::remove(defaultDir);
  fs::create_directory(defaultDir);
  put(path, "not a database at all, just some text long enough to be a header");
  EXPECT_EQ(messageOf(page().error()), "400 浏览器历史记录格式暂不支持或文件不可读取");
  EXPECT_EQ(auditCount(), 0);
  // The gate is free again after every refusal.
  EXPECT_TRUE(manager->reserveSnapshotData(id));
}

// A full page alone is no sign of more: 50 visits in a page of 50 give no cursor, and the 51st
// brings one.
TEST_F(HistoryTest, PagesOf50And51WithTiesAcrossPages) {
  makeHistory();
  many(50);
  auto p = page();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->items.size(), 50u);
  EXPECT_EQ(p->nextCursor, "");
  EXPECT_EQ(p->items.front().title, "t49");
  EXPECT_EQ(p->items.front().visitedAt, "2026-01-01T00:00:49Z");
  visit("https://old.example/", "oldest", {-5});
  p = page();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->items.size(), 50u);
  ASSERT_NE(p->nextCursor, "");
  auto next = page(p->nextCursor);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->items.size(), 1u);
  EXPECT_EQ(next->items[0].title, "oldest");
  EXPECT_EQ(next->nextCursor, "");

  // Three visits at one instant, pages of two: ordered by id descending, none lost or repeated.
  visit("https://tie.example/", "tie", {-10, -10, -10});
  // Shares the instant of the three ties and has the highest id, so it would come first among them
  // if hidden URLs were not left out.
  visit("https://hidden.example/", "hidden", {-10}, true);
  std::vector<std::string> seen;
  std::string cursor;
  // The order is t49 to t0, then "oldest", then the ties at places 52 to 54. Page 26 thus ends
  // with the first tie and page 27 starts after it, which a cursor holding only the time could not
  // express.
  do {
    auto q = page(cursor, 2);
    ASSERT_TRUE(q) << q.error().message();
    for (auto& item : q->items) seen.push_back(item.title);
    cursor = q->nextCursor;
  } while (!cursor.empty());
  EXPECT_EQ(seen.size(), 54u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tie"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "hidden"), 0);
  EXPECT_EQ(seen.back(), "tie");
  // Three reads before the loop and 54 / 2 = 27 in it. The last page is full and still has no
  // cursor, so no extra empty page is read.
  EXPECT_EQ(auditCount(), 3 + 27);
  auto audit = row("SELECT entity_type, entity_id, detail FROM audit WHERE action='history_view_requested' LIMIT 1");
  EXPECT_EQ(textOf(audit[0]), "profile");
  EXPECT_EQ(textOf(audit[1]), id);
  EXPECT_EQ(textOf(audit[2]), "用户分页查看本地历史记录；不记录网址或标题");
}

TEST_F(HistoryTest, PageSizeBoundsAndRowBounds) {
  makeHistory();
  many(3);
  history.reset();
  for (int64_t size : {0, 101, -1}) EXPECT_EQ(messageOf(page("", size).error()), "400 历史记录每页数量无效") << size;
  EXPECT_TRUE(page("", 100));
  // Each statement spoils one stored value of row 1. SQLite's printf repeats a %c character as
  // often as the precision says, so '%.4097c' gives 4097 x's.
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"null title", "UPDATE urls SET title=NULL WHERE id=1", "400 浏览器历史记录内容无效"},
      {"zero time", "UPDATE visits SET visit_time=0 WHERE id=1", "400 浏览器历史记录条目无效或过大"},
      {"past year 9999", "UPDATE visits SET visit_time=265046774400000000 WHERE id=1", "400 浏览器历史记录条目无效或过大"},
      {"negative count", "UPDATE urls SET visit_count=-1 WHERE id=1", "400 浏览器历史记录条目无效或过大"},
      {"long title on the look-ahead row", "UPDATE urls SET title=printf('%.4097c','x') WHERE id=1",
       "400 浏览器历史记录条目无效或过大"},
      {"long url", "UPDATE urls SET url=printf('%.16385c','x') WHERE id=1", "400 浏览器历史记录条目无效或过大"},
  };
  for (const Case& c : cases) {
    // A new file for each case keeps one case's damage out of the next.
    fs::remove(path);
    makeHistory();
    many(3);
    ASSERT_TRUE(history->exec(c.sql));
    history.reset();
    // A bad value refuses the whole page even in a row that would not be shown. The case past year
    // 9999 differs: its new time makes visit 1 the newest, so there it stands first on the page.
    auto p = page("", 2);  // the oldest visit (id 1) is the look-ahead row
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(messageOf(p.error()), c.want) << c.name;
  }
  // Only the read with size 100 succeeded.
  EXPECT_EQ(auditCount(), 1);
}

// A journal or write-ahead log may hold work that the main file still needs, so the main file
// cannot be read by itself. Empty side files and a journal with a zeroed header hold no such work.
TEST_F(HistoryTest, TornJournalOrWalRefusedPersistedJournalRead) {
  makeHistory();
  many(2);
  history.reset();
  struct Case {
    std::string name;
    std::string journal, wal;
    bool ok;
  } cases[] = {
      {"empty side files", "", "", true},
      {"persisted journal with a zeroed header", std::string(512, '\0'), "", true},
      {"hot journal", "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7" + std::string(504, '\0'), "", false},
      {"write-ahead frames", "", std::string(32, 'w'), false},
  };
  for (const Case& c : cases) {
    put(path + "-journal", c.journal);
    put(path + "-wal", c.wal);
    auto p = page();
    EXPECT_EQ(bool(p), c.ok) << c.name;
    if (!p) {
      EXPECT_EQ(messageOf(p.error()), "400 浏览器历史记录格式暂不支持或文件不可读取") << c.name;
    }
  }
}

// Of 1200 visits 1199 are visible, so export and search both reach their limit of 1000: the visits
// at 2001 and 2000 seconds, then t1196 down to t199.
TEST_F(HistoryTest, ExportAndSearch) {
  makeHistory();
  many(1197);
  visit("https://UPPER.example/Ä", "Straße", {2000});
  visit("https://x.example/", "MIXED Case Title", {2001});
  visit("https://y.example/", "nothing", {2002}, true);
  history.reset();
  auto exported = historyService->readProfileHistory(id, "", 1000, 1000, "history_export_requested");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->items.size(), 1000u);
  EXPECT_NE(exported->nextCursor, "");
  // The query is trimmed and case is ignored on both sides. This one matches a title, the next a
  // URL, where Ä against ä goes beyond ASCII.
  auto s = historyService->searchProfileHistory(id, "  mixed CASE ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->searchedCount, 1000);
  EXPECT_TRUE(s->hasOlder);
  EXPECT_EQ(s->matchingCount, 1);
  s = historyService->searchProfileHistory(id, "upper.example/ä");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->matchingCount, 1);
  s = historyService->searchProfileHistory(id, "T1");  // t1, t10.., t100.. among the newest 1000 (t199..t1196)
  ASSERT_TRUE(s);
  // By hand, t199 and t1000 to t1196 make 198 matches; the list stops at 100 while matchingCount
  // goes on.
  EXPECT_EQ(s->items.size(), 100u);
  EXPECT_GT(s->matchingCount, 100);
  EXPECT_EQ(s->items[0].title, "t1196");
  EXPECT_EQ(messageOf(historyService->searchProfileHistory(id, " ").error()), "400 历史搜索词须为 1–100 个非控制字符");
  auto details = rows("SELECT detail FROM audit WHERE action LIKE 'history%' ORDER BY id");
  // One export and three searches; the blank query wrote no row.
  ASSERT_EQ(details.size(), 4u);
  EXPECT_EQ(textOf(details[0][0]), "用户导出最近 1000 次本地访问记录；不记录网址或标题");
  EXPECT_EQ(textOf(details[1][0]), "用户搜索最近 1000 次本地访问记录；不记录查询词、网址或标题");
  // Nothing was written beside History.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"History"}));
}

TEST_F(HistoryTest, SmallProfileSearchHasNoOlder) {
  makeHistory();
  many(10);
  auto s = historyService->searchProfileHistory(id, "example");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->searchedCount, 10);
  EXPECT_EQ(s->matchingCount, 10);
  EXPECT_FALSE(s->hasOlder);
}

// A running browser and another data task each refuse the read with a 409 of their own. Both are
// let go in turn, and the last read shows that nothing stays blocked.
TEST_F(HistoryTest, GateRefusesWhileRunningAndWhileAnotherTaskHoldsIt) {
  makeHistory();
  many(1);
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, id);
  }
  EXPECT_EQ(messageOf(page().error()), "409 请先关闭环境再备份或恢复浏览数据");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::removeRunLocked(*manager, id);
  }
  auto held = manager->reserveSnapshotData(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(messageOf(page().error()), "409 环境浏览数据任务正在执行");
  held->release();
  EXPECT_TRUE(page());
}

}  // namespace
}  // namespace halvestra
