// The cookie operations at rest against the store Chromium writes: paging and export, the schema
// preview, the clear and the restore of clear backups, with their gate, audit and file traces.
#include "cookies/store/cookie_store_service.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_backups.h"
#include "core/sqlite.h"
#include "internal/base/json.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace cookietest;

// Records the moves, links, removals and directory flushes, with the number of audit rows at
// the moment of each, and passes them on to the real operations.
class TracingOps : public ProfileFileOps {
 public:
  // The counter runs again for each recorded step and not once at construction, so a step carries
  // the audit row count of its own moment. A test that has no use for the count can pass a
  // function that returns a constant.
  explicit TracingOps(std::function<int64_t()> audits) : audits_(std::move(audits)) {}
  Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
    note("renameNoReplace " + name(from) + " " + name(to));
    // The step is noted before the refusal, so a failed rename still shows in the trace. With
    // failRenames = 2 the first call lowers it to 1 and goes through, the second lowers it to 0
    // and fails, and later calls pass because the counter is no longer above 0. Replacing renames
    // are not counted.
    if (failRenames > 0 && --failRenames == 0) return fail("rename refused by the test");
    return ProfileFileOps::renameNoReplace(from, to);
  }
  Result<void> renameReplacing(const std::string& from, const std::string& to) override {
    note("rename " + name(from) + " " + name(to));
    return ProfileFileOps::renameReplacing(from, to);
  }
  Result<void> linkFile(const std::string& from, const std::string& to) override {
    note("link " + name(from) + " " + name(to));
    return ProfileFileOps::linkFile(from, to);
  }
  Result<void> syncDirectory(const std::string& dir) override {
    note("sync " + fs::path(dir).filename().string());
    // The callback runs after the step is noted and before the real flush, thus in the middle of
    // the operation that asked for it. A test can use it to call the service again while the first
    // operation still holds the gate.
    if (onSync) onSync();
    return ProfileFileOps::syncDirectory(dir);
  }
  Result<void> removeFile(const std::string& path) override {
    note("remove " + name(path));
    return ProfileFileOps::removeFile(path);
  }
  std::vector<std::string> steps;
  // The rename of that number (1 is the next one) fails.
  int failRenames = 0;
  std::function<void()> onSync;

 private:
  // The file name with the random part of a backup, pre-restore or temporary name left out.
  static std::string name(const std::string& path) {
    // Dropping the random part lets a trace be compared with fixed text:
    // "Cookies.halvestra-before-clear-" followed by 32 hex digits becomes
    // "Cookies.halvestra-before-clear-*". A name with none of the infixes, such as "Cookies",
    // comes back unchanged.
    std::string n = fs::path(path).filename().string();
    for (const char* infix : {"halvestra-before-clear-", "halvestra-before-restore-", "halvestra-cookies-restore-"}) {
      if (auto at = n.find(infix); at != std::string::npos) n = n.substr(0, at + std::strlen(infix)) + "*";
    }
    return n;
  }
  // A step reads like "sync Default @7", where 7 audit rows existed when it began. Tests compare
  // that number with the count taken before the call, which proves that the file step came ahead
  // of the operation's own audit row.
  void note(std::string step) { steps.push_back(step + " @" + std::to_string(audits_())); }
  std::function<int64_t()> audits_;
};

// Gives a test its own service over the base fixture's manager, one new profile and the path of
// that profile's user data. The tests put a Chromium store there with placeStore, edit it through
// sqlite, and compare files, audit rows and replies.
class CookieStoreTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    // The base set-up has to run first, because the service is built on the manager that it
    // provides.
    service = std::make_unique<CookieStoreService>(*manager);
    id = createProfile().id;
    ud = userData(id);
  }
  void TearDown() override {
    // The tracing operations are locals of a test body. An assertion that fails while they are
    // installed returns from the test before its own reset, so the pointer is cleared here as
    // well; otherwise it would outlive the object.
    setProfileFileOpsForTesting(nullptr);
    ProfileDataTest::TearDown();
  }
  std::string at(const std::string& rel) const { return ud + "/" + rel; }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }
  // Holds the agent's database write-locked from another connection until released.
  std::unique_ptr<Database> lockDatabase() {
    // The path is taken from the store's own open connection, so the lock falls on the very file
    // that the audit rows go to. BEGIN IMMEDIATE takes the write lock at once instead of at the
    // first write, and a zero busy timeout makes this connection fail rather than wait if the lock
    // is already held.
    std::string file =
        store->withConnection([](Database& db) { return std::string(sqlite3_db_filename(db.raw(), "main")); });
    auto db = openDatabase(file, "rw");
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE"));
    return std::move(*db);
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared
    // with literal lists. In byte order a leading dot comes before "Cookies", and "Cookies" before
    // "Cookies.halvestra-...".
    std::sort(out.begin(), out.end());
    return out;
  }
  // The rows of the store as sqlite3 reads them: rowid, host, name and path.
  std::vector<std::string> sqliteRows(const std::string& path) {
    std::vector<std::string> out;
    std::string all = sqliteOut(path, "SELECT rowid||'|'||host_key||'|'||name||'|'||path FROM cookies ORDER BY rowid");
    // The last row may lack a newline, in which case the end of the text closes it. For "1|a\n2|b"
    // (7 characters) the first row ends at 3 and the next starts at 4; no newline follows, so it
    // ends at 7, and start = 8 stops the loop.
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // The limit passed is the page maximum of 100, so a size of 101 is refused here. The export test
  // calls the service directly, since it needs a higher limit and another audit action.
  Result<cookiePage> page(std::string_view cursor, int64_t size, std::string_view host = "", std::string_view name = "") {
    return service->readProfileCookies(Context::background(), id, cursor, size, kCookiePageMaxSize, host, name,
                                       kCookieViewAction);
  }

  std::unique_ptr<CookieStoreService> service;
  std::string id, ud;
};

template <class T>
std::string outcome(const Result<T>& r) {
  // Folds a result into one string, so a table of cases can hold successes and refusals alike:
  // "ok", or the status and message of the error, as in "404 记录不存在".
  return r ? "ok" : messageOf(r.error());
}

// ---- Page and export -----------------------------------------------------------------------

TEST(CookieExpiry, ConvertsEvery64BitValue) {
  // The input counts microseconds from 1601-01-01 UTC, Chromium's clock. Zero and negative values
  // give no date, and a part of a second is cut off, not rounded: 13380000000999999 still ends in
  // 02:40:00Z. From 265046774400000000, the first instant of the year 10000, the answer stays at
  // the last second of 9999.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, ""},
      {-5, ""},
      {13380000000000000, "2024-12-30T02:40:00Z"},
      {13380000000999999, "2024-12-30T02:40:00Z"},
      {1, "1601-01-01T00:00:00Z"},
      // Past 2262 a nanosecond clock would overflow; past 9999 RFC 3339 has no form.
      {20000000000000000, "2234-10-11T11:33:20Z"},
      {30000000000000000, "2551-08-31T05:20:00Z"},
      {265046774399999999, "9999-12-31T23:59:59Z"},
      {265046774400000000, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(cookieExpiresAt(value), want) << value;
}

TEST_F(CookieStoreTest, PageRequestRefusalsComeInOrderBeforeTheGate) {
  placeStore(ud);
  auto held = manager->reserveSnapshotData(id);  // any gated step would answer 409
  ASSERT_TRUE(held);
  const std::string host253(253, 'h');
  struct Case {
    std::string cursor;
    int64_t size;
    std::string host, name, want;
  };
  // Several rows are wrong in more than one field to fix the order of the checks: size 101 with a
  // control character in the host and cursor "-3" reports the size, and a host of 254 characters
  // with "-3" reports the filter. The last row is valid at its limits (253 for the host, 100 for
  // the name once the outer spaces are trimmed, "+7" as a cursor), so it gets as far as the gate
  // and its 409.
  const std::vector<Case> cases = {
      {"", 0, "", "", "400 Cookie 每页数量无效"},
      {"", 101, "", "", "400 Cookie 每页数量无效"},
      {"-3", 101, "\x01", "", "400 Cookie 每页数量无效"},
      {"-3", 50, std::string(254, 'h'), "", "400 Cookie 筛选条件无效"},
      {"", 50, "", std::string(101, 'n'), "400 Cookie 筛选条件无效"},
      {"", 50, "a\x7f", "", "400 Cookie 筛选条件无效"},
      {"", 50, "", "\xc2\x80x", "400 Cookie 筛选条件无效"},
      {"0", 50, "", "", "400 Cookie 分页位置无效"},
      {"-3", 50, "", "", "400 Cookie 分页位置无效"},
      {"12345678901234567890", 50, "", "", "400 Cookie 分页位置无效"},
      {"7x", 50, "", "", "400 Cookie 分页位置无效"},
      {"+7", 50, host253, " " + std::string(100, 'n') + " ", "409 环境浏览数据任务正在执行"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(page(c.cursor, c.size, c.host, c.name)), c.want) << c.cursor;
}

TEST_F(CookieStoreTest, CursorWalkGivesTheTableInRowOrderAndAuditsEachPage) {
  placeStore(ud);
  const std::vector<std::string> want = sqliteRows(at("Default/Cookies"));
  std::vector<std::string> got;
  std::string cursor;
  int pages = 0;
  // An empty cursor asks for the first page, and an empty nextCursor marks the last one. Each turn
  // is one successful read, so pages must equal the number of view rows in the audit table.
  do {
    auto p = page(cursor, 100);
    ASSERT_TRUE(p) << outcome(p);
    EXPECT_EQ(p->pageSize, 100);
    for (auto& item : p->items) got.push_back(item.host + "|" + item.name + "|" + item.path);
    cursor = p->nextCursor;
    ++pages;
  } while (!cursor.empty());
  // The sizes are asserted before the loop because it indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  // The rows from sqlite start with the row id, which a page item is not compared on, so the text
  // up to the first bar is cut off: "12|a.test|sid|/" is compared as "a.test|sid|/".
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].substr(want[i].find('|') + 1), got[i]);
  EXPECT_EQ(audits("cookies_metadata_view_requested"), pages);
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='cookies_metadata_view_requested' LIMIT 1"),
            "用户分页查看本地 Cookie 元数据；不读取或记录 Cookie 值、站点、名称及筛选条件");
  // The hosts these tests filter on end in ".test" or are "localhost", so a host copied into an
  // audit detail would match one of the two patterns.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%test%' OR detail LIKE '%localhost%'"), 0);
}

TEST_F(CookieStoreTest, PageShowsChromiumsCookieKindsWithoutValues) {
  placeStore(ud);
  auto p = page("", 100, "a.test");
  ASSERT_TRUE(p) << outcome(p);
  // The host filter matches host_key exactly: the domain cookie (".a.test") is not among them.
  std::set<std::string> seen;
  for (auto& item : p->items) seen.insert(item.name);
  EXPECT_TRUE(seen.contains("persistent"));
  EXPECT_FALSE(seen.contains("domain"));
  // Spaces and tabs around a filter are trimmed before the exact match, so this request must find
  // the same rows as the plain "a.test".
  auto spaced = page("", 100, "  a.test\t");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->items.size(), p->items.size());
  auto domain = page("", 100, ".a.test");
  ASSERT_TRUE(domain);
  ASSERT_EQ(domain->items.size(), 1u);
  EXPECT_EQ(domain->items[0].name, "domain");
  EXPECT_FALSE(domain->items[0].expiresAt.empty());
  auto secure = page("", 100, "localhost", "secure");
  ASSERT_TRUE(secure);
  ASSERT_EQ(secure->items.size(), 1u);
  EXPECT_TRUE(secure->items[0].secure);
  EXPECT_TRUE(secure->items[0].httpOnly);
  // No value reaches the reply: Chromium's plaintext of these cookies is "p1", "d1", "x1".
  const std::string text = json::write(json::toValue(*p)) + json::write(json::toValue(*secure));
  // The key is searched with its quotes, so that the word inside some other text would not count
  // as a leaked field.
  EXPECT_EQ(text.find("\"value\""), std::string::npos);
  EXPECT_EQ(text.find("x1"), std::string::npos);
  // A name filter made of spaces is empty once trimmed and then narrows nothing, so the page fills
  // up to its 50 rows.
  auto blank = page("", 50, "", "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->items.size(), 50u);
}

TEST_F(CookieStoreTest, PageBoundaries) {
  placeStore(ud);
  // 150 rows on h0.test: a page of 100 continues, the 50 after it fill a page of 50 exactly.
  auto first = page("", 100, "h0.test");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 100u);
  ASSERT_FALSE(first->nextCursor.empty());
  // The 50 remaining rows fill this page completely, and still no cursor follows. A full page is
  // therefore not enough to promise another one: there must be a further row that matches the
  // filter.
  auto rest = page(first->nextCursor, 50, "h0.test");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->items.size(), 50u);
  EXPECT_EQ(rest->nextCursor, "");
  EXPECT_EQ(rest->items[0].name,
            sqliteOut(at("Default/Cookies"), "SELECT name FROM cookies WHERE host_key='h0.test' ORDER BY rowid LIMIT 1 OFFSET 100"));
  // A bad row beyond a full page fails the page too.
  const std::string last = sqliteOut(at("Default/Cookies"), "SELECT max(rowid) FROM cookies WHERE host_key='h0.test'");
  sqliteEdit(at("Default/Cookies"), "UPDATE cookies SET is_secure=2 WHERE rowid=" + last);
  // The bad row is the 50th after the cursor. A page of 49 does not contain it but looks one row
  // ahead to decide on nextCursor, and that extra row is validated too; a page of 50 meets it as
  // its own last item.
  EXPECT_EQ(outcome(page(first->nextCursor, 49, "h0.test")), "400 浏览器 Cookie 条目无效或过大");
  EXPECT_EQ(outcome(page(first->nextCursor, 50, "h0.test")), "400 浏览器 Cookie 条目无效或过大");
  // A null host: the table rebuilt without Chromium's NOT NULL constraints.
  sqliteEdit(at("Default/Cookies"), "CREATE TABLE loose AS SELECT * FROM cookies; DROP TABLE cookies; "
                                    "ALTER TABLE loose RENAME TO cookies; "
                                    "UPDATE cookies SET is_secure=0, host_key=NULL WHERE rowid=3;");
  // The same edit set is_secure back to 0, so the null host is the one defect left and gets its
  // own message. Row 3 lies within the first page of 50.
  EXPECT_EQ(outcome(page("", 50)), "400 浏览器 Cookie 内容无效");
  // The two rows belong to the two pages that succeeded; the three refused reads left none.
  EXPECT_EQ(audits("cookies_metadata_view_requested"), 2);
}

TEST_F(CookieStoreTest, ExportGivesTheFirstThousandAndReadsTheCurrentLayoutFirst) {
  placeStore(ud);
  // An export is the same paged read with 1000 as both the size and the limit. The action passed
  // decides the audit row's name and its detail text.
  auto exported = service->readProfileCookies(Context::background(), id, "", kCookieExportSize, kCookieExportSize, "",
                                              "", kCookieExportAction);
  ASSERT_TRUE(exported) << outcome(exported);
  EXPECT_EQ(exported->items.size(), 1000u);
  EXPECT_FALSE(exported->nextCursor.empty());
  EXPECT_EQ(exported->pageSize, 1000);
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='cookies_metadata_export_requested'"),
            "用户请求导出前 1000 条本地 Cookie 元数据；不读取或记录 Cookie 值、站点、名称及筛选条件");
  // Both layouts: the current one is read, its companions are not looked at.
  placeStore(ud, "Default/Network/Cookies");
  // Cutting the current layout down to three rows makes the two stores easy to tell apart: the
  // legacy store beside it would fill the page of 100.
  sqliteEdit(at("Default/Network/Cookies"), "DELETE FROM cookies WHERE rowid > 3;");
  putText(at("Default/Network/Cookies-wal"), "pending");
  auto both = page("", 100);
  ASSERT_TRUE(both) << outcome(both);
  EXPECT_EQ(both->items.size(), 3u);
  sqliteEdit(at("Default/Network/Cookies"), "DELETE FROM cookies;");
  // A table without rows is a successful read with no items and no cursor, not a refusal, and it
  // is audited like another page.
  auto empty = page("", 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->nextCursor, "");
  EXPECT_EQ(audits("cookies_metadata_view_requested"), 2);
}

TEST_F(CookieStoreTest, EveryOperationIsRefusedByTheGateWhileTheProfileRuns) {
  placeStore(ud);
  const std::string sha = sha256File(at("Default/Cookies"));
  {
    std::lock_guard lock(manager->mu);
    // The run is registered while the manager's mutex is held, as the Locked suffix asks. As long
    // as it is there the profile counts as running, and the gate refuses its data tasks.
    ManagerTesting::addRunLocked(*manager, id);
  }
  const std::string running = "409 请先关闭环境再备份或恢复浏览数据";
  const auto bg = Context::background();
  // The name has the valid form, but no such backup exists. If the gate let one of the calls
  // through, it would report the missing file instead, so the expected message also shows that the
  // gate is asked before the files.
  const std::string name = "Cookies.halvestra-before-clear-" + std::string(32, 'a');
  EXPECT_EQ(outcome(page("", 50)), running);
  EXPECT_EQ(outcome(service->previewCookieSchema(bg, id)), running);
  EXPECT_EQ(outcome(service->previewCookieClear(bg, id)), running);
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, sha, true)), running);
  EXPECT_EQ(outcome(service->listCookieClearBackups(bg, id)), running);
  EXPECT_EQ(outcome(service->previewCookieClearBackup(bg, id, "Default/Cookies", name)), running);
  EXPECT_EQ(outcome(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, sha, "", true)), running);
  // Refusals of the request itself come first.
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, sha, false)), "400 Cookie 清空确认或预览凭据无效");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The digest must be given in lower-case hex. The upper-case form of the correct digest is
  // refused for its form, and that happens although the running profile would be refused at the
  // gate as well.
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, upper, true)), "400 Cookie 清空确认或预览凭据无效");
  EXPECT_EQ(outcome(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, sha, "", false)),
            "400 Cookie 恢复确认或预览凭据无效");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::removeRunLocked(*manager, id);
  }
  // With the run removed, the state of the profile itself decides: an id of valid form that is
  // unknown gives 404, a malformed one 400, and a profile in the recycle bin 409 until it is
  // restored.
  EXPECT_EQ(outcome(service->previewCookieClear(bg, "0123456789abcdef0123456789abcdef")), "404 记录不存在");
  EXPECT_EQ(outcome(service->previewCookieClear(bg, "nope")), "400 环境 ID 无效");
  ASSERT_TRUE(manager->deleteProfile(id));
  EXPECT_EQ(outcome(service->listCookieClearBackups(bg, id)), "409 请先从回收站恢复环境");
  // None of the refusals above may leave a cookie audit row. Rows of other actions, such as those
  // about the profile itself, do not count here.
  EXPECT_EQ(auditCount() > 0 ? count("SELECT count(*) FROM audit WHERE action LIKE 'cookies_%'") : 0, 0);
}

// ---- Schema preview --------------------------------------------------------------------------

TEST_F(CookieStoreTest, SchemaOfChromiumsStore) {
  placeStore(ud);
  auto s = service->previewCookieSchema(Context::background(), id);
  ASSERT_TRUE(s) << outcome(s);
  EXPECT_EQ(s->location, "Default/Cookies");
  EXPECT_EQ(std::to_string(s->cookieCount), sqliteOut(at("Default/Cookies"), "SELECT count(*) FROM cookies"));
  EXPECT_EQ(s->columnCount, 20);
  EXPECT_EQ(s->metaVersion, 24);
  EXPECT_TRUE(s->hasMetaVersion);
  EXPECT_TRUE(s->hasTopFrameSiteKey);
  EXPECT_TRUE(s->hasCrossSiteAncestor);
  // Chromium stores these cookies encrypted and leaves the plain value column empty, so the
  // encrypted count equals the row count and the other three are 0.
  EXPECT_EQ(s->encryptedRows, s->cookieCount);
  EXPECT_EQ(s->plaintextRows, 0);
  EXPECT_EQ(s->bothValueRows, 0);
  EXPECT_EQ(s->emptyValueRows, 0);
  EXPECT_EQ(audits("cookies_schema_preview_requested"), 1);
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='cookies_schema_preview_requested'"),
            "用户只读检查本地 Cookie 结构和值存储类型；不记录 Cookie 内容");
}

TEST_F(CookieStoreTest, SchemaShapes) {
  // A table of n columns with the value columns.
  auto wide = [](int n) {
    std::string sql = "DROP TABLE cookies; CREATE TABLE cookies(value TEXT, encrypted_value BLOB";
    // The two value columns are already in the statement, so the numbering starts at 2: for n =
    // 128 the loop adds c2 to c127, 126 columns, which makes 128 in total.
    for (int i = 2; i < n; ++i) sql += ", c" + std::to_string(i) + " INTEGER";
    return sql + ");";
  };
  struct Case {
    const char* name;
    std::string edit;
    std::string want;  // "columns meta flags plain enc both empty" or the refusal
  };
  // The legacy case copies the table first, because SQLite refuses to drop a column that an index
  // uses and the copy carries no index. In the results "meta=24/1" is the version and whether
  // there is one. A missing table, a missing key and a negative number all give 0/0, text "24" is
  // accepted, and a null version is refused. 128 columns pass and 129 do not.
  const std::vector<Case> cases = {
      {"legacy columns", "CREATE TABLE legacy AS SELECT * FROM cookies; DROP TABLE cookies; "
                         "ALTER TABLE legacy DROP COLUMN top_frame_site_key; "
                         "ALTER TABLE legacy DROP COLUMN has_cross_site_ancestor; "
                         "ALTER TABLE legacy RENAME TO cookies;",
       "cols=18 meta=24/1 top=0 anc=0"},
      {"no meta table", "DROP TABLE meta;", "cols=20 meta=0/0 top=1 anc=1"},
      {"no version key", "DELETE FROM meta WHERE key='version';", "cols=20 meta=0/0 top=1 anc=1"},
      {"version as text", "UPDATE meta SET value='24' WHERE key='version';", "cols=20 meta=24/1 top=1 anc=1"},
      {"negative version", "UPDATE meta SET value=-1 WHERE key='version';", "cols=20 meta=0/0 top=1 anc=1"},
      {"null version", "UPDATE meta SET value=NULL WHERE key='version';", "400 浏览器 Cookie 版本不可读取"},
      {"128 columns", wide(128), "cols=128 meta=24/1 top=0 anc=0"},
      {"129 columns", wide(129), "400 浏览器 Cookie 结构列数过多"},
      {"no encrypted_value", "ALTER TABLE cookies DROP COLUMN encrypted_value;",
       "400 浏览器 Cookie 结构缺少值存储列或不可读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits destroy parts of the store, so each case starts from a directory that is removed
    // and filled again.
    fs::remove_all(ud);
    placeStore(ud);
    sqliteEdit(at("Default/Cookies"), c.edit);
    auto s = service->previewCookieSchema(Context::background(), id);
    EXPECT_EQ(s ? "cols=" + std::to_string(s->columnCount) + " meta=" + std::to_string(s->metaVersion) + "/" +
                      std::to_string(s->hasMetaVersion) + " top=" + std::to_string(s->hasTopFrameSiteKey) +
                      " anc=" + std::to_string(s->hasCrossSiteAncestor)
                : outcome(s),
              c.want);
  }
}

TEST_F(CookieStoreTest, SchemaValueCounts) {
  placeStore(ud);
  // Four rows are kept. The first gets a plain value next to its encrypted one and counts as
  // plain, encrypted and both; the last has the two emptied. That gives 1 plain, 3 encrypted, 1
  // both and 1 empty, and 1 + 3 - 1 + 1 is again the 4 rows.
  sqliteEdit(at("Default/Cookies"),
             "DELETE FROM cookies WHERE rowid NOT IN (SELECT rowid FROM cookies ORDER BY rowid LIMIT 4);"
             "UPDATE cookies SET value='plain' WHERE rowid=(SELECT min(rowid) FROM cookies);"
             "UPDATE cookies SET value='', encrypted_value=x'' WHERE rowid=(SELECT max(rowid) FROM cookies);");
  auto s = service->previewCookieSchema(Context::background(), id);
  ASSERT_TRUE(s) << outcome(s);
  EXPECT_EQ(s->cookieCount, 4);
  EXPECT_EQ(s->plaintextRows, 1);
  EXPECT_EQ(s->encryptedRows, 3);
  EXPECT_EQ(s->bothValueRows, 1);
  EXPECT_EQ(s->emptyValueRows, 1);
  // An empty table is a case of its own, because an SQL sum over no rows is null and not 0. The
  // preview must still succeed, with each count at 0.
  sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies;");
  auto e = service->previewCookieSchema(Context::background(), id);
  ASSERT_TRUE(e) << outcome(e);
  EXPECT_EQ(e->cookieCount + e->plaintextRows + e->encryptedRows + e->bothValueRows + e->emptyValueRows, 0);
}

TEST_F(CookieStoreTest, SchemaOfAFileChangedBetweenTheInspectionsIsRefusedUnaudited) {
  placeStore(ud);
  int reads = 0;
  setCookieStateProbeForTesting([&](const std::string& p) {
    // The probe appends one byte at the second reading of the file's state. The rows stay the
    // same, yet the size and digest differ, and that alone must be enough for the refusal.
    if (++reads == 2) std::ofstream(p, std::ios::app | std::ios::binary) << "x";
  });
  auto s = service->previewCookieSchema(Context::background(), id);
  // The probe refers to a local counter, so it is removed as soon as the call returns and before
  // the expectations run.
  setCookieStateProbeForTesting({});
  EXPECT_EQ(outcome(s), "409 Cookie 文件已变化，请重新预检");
  EXPECT_EQ(audits("cookies_schema_preview_requested"), 0);
}

// ---- Clear ------------------------------------------------------------------------------------

TEST_F(CookieStoreTest, ClearMovesTheDatabaseAsideDurablyBeforeTheAudit) {
  placeStore(ud, "Default/Network/Cookies");
  const auto bg = Context::background();
  auto preview = service->previewCookieClear(bg, id);
  ASSERT_TRUE(preview) << outcome(preview);
  EXPECT_EQ(preview->location, "Default/Network/Cookies");
  // The tracing starts after the preview, so the steps compared below come from the clear alone.
  TracingOps ops([this] { return auditCount(); });
  setProfileFileOpsForTesting(&ops);
  const int64_t before = auditCount();
  auto cleared = service->clearProfileCookies(bg, id, preview->sha256, true);
  setProfileFileOpsForTesting(nullptr);
  ASSERT_TRUE(cleared) << outcome(cleared);
  EXPECT_EQ(cleared->cleared, preview->count);
  EXPECT_TRUE(isCookieClearBackupName(cleared->backupName)) << cleared->backupName;
  EXPECT_FALSE(fs::exists(at("Default/Network/Cookies")));
  EXPECT_EQ(sha256File(at("Default/Network/" + cleared->backupName)), preview->sha256);
  const std::string n = std::to_string(before);
  // Both steps carry the row count from before the call, so the rename and the flush of its
  // directory precede the audit row. In the other order a crash could leave an audit row for a
  // rename that never reached the disk.
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"renameNoReplace Cookies Cookies.halvestra-before-clear-* @" + n,
                                                  "sync Network @" + n}));
  EXPECT_EQ(audits("cookies_clear_local"), 1);
  EXPECT_EQ(outcome(service->previewCookieClear(bg, id)), "404 此环境尚无浏览器 Cookie 文件");
  // The same preview again finds no database: never a second backup of the same data.
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, preview->sha256, true)), "404 此环境尚无浏览器 Cookie 文件");
  auto list = service->listCookieClearBackups(bg, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].location, "Default/Network/Cookies");
  EXPECT_EQ(list->items[0].backupName, cleared->backupName);
  EXPECT_EQ(list->items[0].sizeBytes, preview->sizeBytes);
}

TEST_F(CookieStoreTest, ClearRefusalsLeaveTheFileAsItWas) {
  const auto bg = Context::background();
  placeStore(ud);
  auto preview = service->previewCookieClear(bg, id);
  ASSERT_TRUE(preview);
  // Deleting a row after the preview changes the file's digest, so the confirmation given for the
  // earlier content no longer applies.
  sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies WHERE rowid=(SELECT max(rowid) FROM cookies);");
  const std::string changed = sha256File(at("Default/Cookies"));
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, preview->sha256, true)), "409 Cookie 文件已变化，请重新预览后确认");
  EXPECT_EQ(sha256File(at("Default/Cookies")), changed);
  sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies;");
  auto empty = service->previewCookieClear(bg, id);
  ASSERT_TRUE(empty);
  // A stale digest of an empty database reports the change first.
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, changed, true)), "409 Cookie 文件已变化，请重新预览后确认");
  EXPECT_EQ(outcome(service->clearProfileCookies(bg, id, empty->sha256, true)), "409 Cookie 数据库已为空，无需重复清空");
  // The database is still the single file in the directory, so no refused clear had begun to move
  // it or left a backup behind.
  EXPECT_EQ(names(at("Default")), (std::vector<std::string>{"Cookies"}));
  EXPECT_EQ(audits("cookies_clear_local"), 0);
}

TEST_F(CookieStoreTest, ClearWhoseAuditFailsIsUndone) {
  const auto bg = Context::background();
  placeStore(ud);
  auto preview = service->previewCookieClear(bg, id);
  ASSERT_TRUE(preview);
  // The count is fixed at 0, since no audit row is written in this test and the order against one
  // plays no part.
  TracingOps ops([] { return 0; });
  // While the clear is under way, the gate refuses the profile's other operations.
  std::vector<std::string> meanwhile;
  // The nested call comes from inside the clear, on the same profile. It has to be refused at
  // once; a gate that made it wait would hang the test, because the clear cannot go on until the
  // callback returns.
  ops.onSync = [&] { meanwhile.push_back(outcome(service->previewCookieClear(bg, id))); };
  setProfileFileOpsForTesting(&ops);
  {
    auto lock = lockDatabase();
    auto cleared = service->clearProfileCookies(bg, id, preview->sha256, true);
    EXPECT_FALSE(cleared);
    // The failure is the database's and carries no API status, unlike the refusals that a caller
    // can act on.
    EXPECT_EQ(findApiError(cleared.error()), nullptr);
  }
  setProfileFileOpsForTesting(nullptr);
  // There are two refusals because the directory is flushed twice, once after the move and once
  // after the move back. The gate is thus still held while the clear is being undone.
  EXPECT_EQ(meanwhile, std::vector<std::string>(2, "409 环境浏览数据任务正在执行"));
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"renameNoReplace Cookies Cookies.halvestra-before-clear-* @0",
                                                  "sync Default @0",
                                                  "renameNoReplace Cookies.halvestra-before-clear-* Cookies @0",
                                                  "sync Default @0"}));
  EXPECT_EQ(names(at("Default")), (std::vector<std::string>{"Cookies"}));
  auto again = service->previewCookieClear(bg, id);
  ASSERT_TRUE(again);
  // Comparing the whole preview covers location, count, size and digest in one step: the file is
  // back under its name with the same content.
  EXPECT_EQ(*again, *preview);
  EXPECT_EQ(audits("cookies_clear_local"), 0);

  // When the move back fails too, both failures are reported and the content stays in the backup.
  ops.steps.clear();
  ops.onSync = nullptr;
  // Counting from the next rename, the first one (database to backup) succeeds and the second
  // (backup back to database) fails, which cuts the undo short.
  ops.failRenames = 2;
  setProfileFileOpsForTesting(&ops);
  {
    auto lock = lockDatabase();
    auto cleared = service->clearProfileCookies(bg, id, preview->sha256, true);
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().message().starts_with("Cookie 清空未完成且原文件恢复失败")) << cleared.error().message();
    // The message keeps the cause of the failed move back, so the text of the refused rename must
    // appear in it.
    EXPECT_NE(cleared.error().message().find("rename refused by the test"), std::string::npos);
  }
  setProfileFileOpsForTesting(nullptr);
  auto left = names(at("Default"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(isCookieClearBackupName(left[0]));
  EXPECT_EQ(sha256File(at("Default/" + left[0])), preview->sha256);
}

// ---- Backups and restore ------------------------------------------------------------------------

TEST_F(CookieStoreTest, BackupListOrderTruncationAndWhatIsNotListed) {
  const auto bg = Context::background();
  // A profile that has no cookie files yet gives an empty list and not an error.
  auto none = service->listCookieClearBackups(bg, id);
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->total, 0);
  EXPECT_FALSE(none->truncated);
  auto backup = [](int i) {
    char hex[33];
    // 32 zero-padded hex digits give the lower-case form that a backup name needs, and padding
    // makes the order by name follow the order by number. The 33rd byte of the buffer holds the
    // terminator.
    std::snprintf(hex, sizeof hex, "%032x", i);
    return "Cookies.halvestra-before-clear-" + std::string(hex);
  };
  // 60 files here and 41 in the older location make 101, one more than the list returns.
  for (int i = 0; i < 60; ++i) putText(at("Default/Network/" + backup(i)), "n");
  for (int i = 0; i < 41; ++i) putText(at("Default/" + backup(i)), "l");
  // From here on come entries that must not be counted: a directory with a valid name, a
  // pre-restore copy, a temporary restore copy, a name in upper-case hex and a symbolic link to a
  // real backup.
  fs::create_directories(at("Default/" + backup(99)));
  putText(at("Default/Cookies.halvestra-before-restore-" + std::string(32, 'a')), "p");
  putText(at("Default/.halvestra-cookies-restore-123"), "t");
  putText(at("Default/Cookies.halvestra-before-clear-" + std::string(32, 'A')), "upper");
  fs::create_symlink(at("Default/" + backup(0)), at("Default/" + backup(98)));
  auto list = service->listCookieClearBackups(bg, id);
  ASSERT_TRUE(list) << outcome(list);
  // The total counts the backups found before the list is cut to 100, so it stays at 101 and
  // explains the truncated flag.
  EXPECT_EQ(list->total, 101);
  EXPECT_TRUE(list->truncated);
  ASSERT_EQ(list->items.size(), 100u);
  EXPECT_EQ(list->items[0].location, "Default/Cookies");
  EXPECT_EQ(list->items[0].backupName, backup(0));
  EXPECT_EQ(list->items[40].backupName, backup(40));
  EXPECT_EQ(list->items[41].location, "Default/Network/Cookies");
  // "Default/Cookies" sorts first and fills places 0 to 40. The other location starts at 41, so
  // place 99 holds its number 58, and number 59 is the one cut off.
  EXPECT_EQ(list->items[99].backupName, backup(58));
  EXPECT_EQ(list->items[0].sizeBytes, 1);
  EXPECT_TRUE(list->items[0].modifiedAt.ends_with("Z"));
  EXPECT_EQ(auditCount() > 0 ? count("SELECT count(*) FROM audit WHERE action LIKE 'cookies_%'") : 0, 0);
}

TEST_F(CookieStoreTest, BackupPreviewRefusals) {
  const auto bg = Context::background();
  placeStore(ud, "Default/Network/Cookies");
  const std::string name = "Cookies.halvestra-before-clear-" + std::string(32, 'b');
  fs::copy_file(at("Default/Network/Cookies"), at("Default/Network/" + name));
  const std::string empty = "Cookies.halvestra-before-clear-" + std::string(32, 'c');
  fs::copy_file(at("Default/Network/Cookies"), at("Default/Network/" + empty));
  sqliteEdit(at("Default/Network/" + empty), "DELETE FROM cookies;");
  fs::create_directories(at("Default"));
  // The same backup is also put in the older location, while the current database is in the newer
  // one. This makes the layout the sole reason for the refusal expected below.
  fs::copy_file(at("Default/Network/" + name), at("Default/" + name));
  struct Case {
    std::string location, name, want;
  };
  // A location must match one of the two known spellings exactly, so backslashes are refused. A
  // backup without rows is refused as well, since restoring it would bring nothing back. The last
  // row shows that the backup itself is usable.
  const std::vector<Case> cases = {
      {"Default/Network/Cookies", "Cookies.halvestra-before-clear-xyz", "400 Cookie 备份名称无效"},
      {"Default\\Network\\Cookies", name, "400 Cookie 备份位置无效"},
      {"Default/Network/Cookies", "Cookies.halvestra-before-clear-" + std::string(32, 'd'), "404 所选 Cookie 备份不存在"},
      {"Default/Network/Cookies", empty, "400 Cookie 备份不含记录，无法恢复"},
      {"Default/Cookies", name, "409 当前 Cookie 数据库布局与备份不同，不能直接恢复"},
      {"Default/Network/Cookies", name, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(service->previewCookieClearBackup(bg, id, c.location, c.name)), c.want) << c.location << c.name;
  }
  // A journal that still holds a transaction: the browser's last write was cut.
  putText(at("Default/Network/Cookies-journal"), "hot");
  // This is the request that answered "ok" a moment ago. The check covers the current database
  // next to the backup, because a restore would replace a file whose last transaction the browser
  // has yet to settle.
  EXPECT_EQ(outcome(service->previewCookieClearBackup(bg, id, "Default/Network/Cookies", name)),
            "409 浏览器上次写入 Cookie 数据库时被中断；请启动并关闭一次此环境，由浏览器完成恢复后再试");
}

TEST_F(CookieStoreTest, RestoreAfterClearRecreatesTheDatabase) {
  const auto bg = Context::background();
  placeStore(ud);
  auto preview = service->previewCookieClear(bg, id);
  ASSERT_TRUE(preview);
  auto cleared = service->clearProfileCookies(bg, id, preview->sha256, true);
  ASSERT_TRUE(cleared) << outcome(cleared);
  auto rp = service->previewCookieClearBackup(bg, id, "Default/Cookies", cleared->backupName);
  ASSERT_TRUE(rp) << outcome(rp);
  // After a clear there is no current database. The preview reports that as a success with a count
  // of 0, and the restore below is told the same through the digest it is given.
  EXPECT_FALSE(rp->currentPresent);
  EXPECT_EQ(rp->currentCount, 0);
  EXPECT_EQ(rp->currentSHA256, "");
  EXPECT_EQ(rp->backupSHA256, preview->sha256);
  EXPECT_EQ(rp->backupCount, preview->count);
  // Copies of a killed restore are removed; nothing else of that form is.
  putText(at("Default/.halvestra-cookies-restore-8812"), "whole backup");
  // This name does not end in digits alone, and the entry made next is a directory. Both must
  // survive the tidying, as the listing at the end checks.
  putText(at("Default/.halvestra-cookies-restore-88x"), "other");
  fs::create_directories(at("Default/.halvestra-cookies-restore-77"));
  TracingOps ops([this] { return auditCount(); });
  setProfileFileOpsForTesting(&ops);
  const int64_t before = auditCount();
  auto restored = service->restoreCookieClearBackup(bg, id, "Default/Cookies", cleared->backupName, rp->backupSHA256,
                                                    "", true);
  setProfileFileOpsForTesting(nullptr);
  ASSERT_TRUE(restored) << outcome(restored);
  EXPECT_EQ(restored->restored, rp->backupCount);
  // The reply leaves out the name of the pre-restore copy when there was no database to keep.
  EXPECT_EQ(json::write(json::toValue(*restored)), "{\"restored\":" + std::to_string(rp->backupCount) + "}");
  const std::string n = std::to_string(before);
  // The one removal is the leftover of the killed restore. No link step appears, as there is
  // nothing to keep aside. The directory is flushed before the copy takes the database's name and
  // once more after it, and all four steps come before the audit row.
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"remove .halvestra-cookies-restore-* @" + n, "sync Default @" + n,
                                                  "rename .halvestra-cookies-restore-* Cookies @" + n,
                                                  "sync Default @" + n}));
  EXPECT_EQ(sha256File(at("Default/Cookies")), preview->sha256);
  struct stat st {};
  ASSERT_EQ(::stat(at("Default/Cookies").c_str(), &st), 0);
  // The restored file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sha256File(at("Default/" + cleared->backupName)), preview->sha256);
  EXPECT_EQ(names(at("Default")), (std::vector<std::string>{".halvestra-cookies-restore-77", ".halvestra-cookies-restore-88x",
                                                            "Cookies", cleared->backupName}));
  EXPECT_EQ(audits("cookies_restore_local"), 1);
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='cookies_restore_local'"),
            "用户恢复所选本地 Cookie 原库备份；恢复前文件如存在已另存，不记录 Cookie 内容");
}

TEST_F(CookieStoreTest, RestoreOverACurrentDatabaseKeepsItAside) {
  const auto bg = Context::background();
  placeStore(ud);
  const std::string name = "Cookies.halvestra-before-clear-" + std::string(32, 'e');
  fs::copy_file(at("Default/Cookies"), at("Default/" + name));
  // With the current database cut to 10 rows its digest differs from the backup's, so there is
  // something to restore, and the old and new content can be told apart.
  sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies WHERE rowid > 10;");
  const std::string former = sha256File(at("Default/Cookies"));
  auto rp = service->previewCookieClearBackup(bg, id, "Default/Cookies", name);
  ASSERT_TRUE(rp) << outcome(rp);
  EXPECT_TRUE(rp->currentPresent);
  EXPECT_EQ(rp->currentCount, 10);
  EXPECT_EQ(rp->currentSHA256, former);
  // Stale or equal digests change nothing.
  const std::string other(64, '0');
  // The digest has the right form but is not that of the current file, so the answer is 409 for a
  // change and not 400 for a bad request. The next call gives no digest although a database is
  // present, and is treated as the same kind of change.
  EXPECT_EQ(outcome(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, rp->backupSHA256, other, true)),
            "409 Cookie 当前文件或备份已变化，请重新预览后恢复");
  EXPECT_EQ(outcome(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, rp->backupSHA256, "", true)),
            "409 Cookie 当前文件或备份已变化，请重新预览后恢复");
  EXPECT_EQ(names(at("Default")), (std::vector<std::string>{"Cookies", name}));
  EXPECT_EQ(sha256File(at("Default/Cookies")), former);
  TracingOps ops([this] { return auditCount(); });
  setProfileFileOpsForTesting(&ops);
  const int64_t before = auditCount();
  auto restored = service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, rp->backupSHA256,
                                                    rp->currentSHA256, true);
  setProfileFileOpsForTesting(nullptr);
  ASSERT_TRUE(restored) << outcome(restored);
  const std::string n = std::to_string(before);
  // The old database gets a second name through a link instead of being moved, so "Cookies" exists
  // until the rename replaces it. The flush between the two puts the kept name on disk before the
  // old file loses its first one.
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"link Cookies Cookies.halvestra-before-restore-* @" + n,
                                                  "sync Default @" + n,
                                                  "rename .halvestra-cookies-restore-* Cookies @" + n,
                                                  "sync Default @" + n}));
  ASSERT_TRUE(restored->preRestoreBackupName.starts_with("Cookies.halvestra-before-restore-"));
  EXPECT_EQ(restored->preRestoreBackupName.size(), std::string("Cookies.halvestra-before-restore-").size() + 32);
  EXPECT_EQ(sha256File(at("Default/" + restored->preRestoreBackupName)), former);
  EXPECT_EQ(sha256File(at("Default/Cookies")), rp->backupSHA256);
  EXPECT_EQ(sha256File(at("Default/" + name)), rp->backupSHA256);
  // Now the database holds the backup's content: restoring it again is refused.
  auto again = service->previewCookieClearBackup(bg, id, "Default/Cookies", name);
  ASSERT_TRUE(again);
  // The two digests given are correct but equal, and that is refused as well: the swap would
  // change nothing and would add another pre-restore copy. The preview still succeeds, so this
  // rule belongs to the restore.
  EXPECT_EQ(outcome(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, again->backupSHA256,
                                                      again->currentSHA256, true)),
            "409 Cookie 当前文件或备份已变化，请重新预览后恢复");
}

TEST_F(CookieStoreTest, RestoreWhoseAuditFailsIsUndone) {
  const auto bg = Context::background();
  // The undo differs between the two cases: with a current database the old content must come back
  // under its name, and without one the restored file must be taken away again.
  for (bool withCurrent : {true, false}) {
    SCOPED_TRACE(withCurrent);
    fs::remove_all(ud);
    placeStore(ud);
    const std::string name = "Cookies.halvestra-before-clear-" + std::string(32, 'f');
    fs::copy_file(at("Default/Cookies"), at("Default/" + name));
    if (withCurrent) {
      sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies WHERE rowid > 10;");
    } else {
      fs::remove(at("Default/Cookies"));
    }
    const std::string former = withCurrent ? sha256File(at("Default/Cookies")) : "";
    auto rp = service->previewCookieClearBackup(bg, id, "Default/Cookies", name);
    ASSERT_TRUE(rp) << outcome(rp);
    {
      // Holding the write lock lets the file steps succeed and makes the audit row fail, which is
      // the point at which the restore has to undo a finished swap.
      auto lock = lockDatabase();
      EXPECT_FALSE(service->restoreCookieClearBackup(bg, id, "Default/Cookies", name, rp->backupSHA256,
                                                     rp->currentSHA256, true));
    }
    // The expected names are in sorted order, so "Cookies" goes in front of the backup. The full
    // listing also shows that neither a pre-restore copy nor a temporary copy is left over.
    std::vector<std::string> want{name};
    if (withCurrent) want.insert(want.begin(), "Cookies");
    EXPECT_EQ(names(at("Default")), want);
    if (withCurrent) {
      EXPECT_EQ(sha256File(at("Default/Cookies")), former);
    }
    // The backup is the source in both cases and must have the same content after the undo as
    // before the attempt.
    EXPECT_EQ(sha256File(at("Default/" + name)), rp->backupSHA256);
  }
  EXPECT_EQ(audits("cookies_restore_local"), 0);
}

}  // namespace
}  // namespace halvestra
