// Bookmarks and history of a closed profile through the real agent: the routes, the files they
// leave and the audit rows that never name what was read.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for a closed profile: the tests drive the agent over HTTP and look at the files under
// home directly. startWith swaps both agent and http, so no client built for an earlier agent is
// used afterwards.
class BookmarksHistoryE2E : public RestartableAgentTest {
 protected:
  // Builds the path only and creates nothing, which lets a test check that a refused request left
  // no such directory.
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  // Returns a value, so it can only use EXPECT: the ASSERT macros return void. A refused creation
  // is recorded and the caller carries on with whatever id the reply holds.
  std::string createProfile(const std::string& browser = "chrome") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // Starts an agent with extra environment on the same home, so it finds the profiles of the agent
  // before it. The port and token are known only once waitReady answers, hence the client is built
  // last. A failed ASSERT leaves this helper, not the calling test.
  void startWith(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = std::move(env);
    agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }
};

// Reads the exact bytes, with no newline translation. A file that can't be opened gives an empty
// string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One bookmark and two folders, Bar and Empty. The word "secret" in title and address is the
// marker the audit queries search for, and the closing brace must stay the last character because
// the oversized document is padded just before it.
const std::string kDocument =
    R"({"format":"halvestra.bookmarks","version":1,"scope":"local-default-profile","complete":false,)"
    R"("browser":"chrome","roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[)"
    R"({"type":"url","name":"secret-title","url":"https://secret.example/"},{"type":"folder","name":"Empty"}]}},)"
    R"("bookmarkCount":1,"folderCount":2,"excludedRootCount":0})";

// The steps build on each other: the import needs a profile without bookmarks, the replacement
// needs the imported file, and the restores need the backups left by the replacement and the
// clear.
TEST_F(BookmarksHistoryE2E, ImportExportAndRefusals) {
  const std::string id = createProfile();
  expectRefused("GET", "/profiles/" + id + "/bookmarks/export", "", 404, "bookmarks_missing", "此环境尚无浏览器书签文件");
  // The clear route reads no body: one past the default admission limit answers as none does.
  for (const std::string& body : {std::string(), R"({"pad":")" + std::string(70000, 'x') + "\"}"}) {
    expectRefused("POST", "/profiles/" + id + "/bookmarks/clear-existing", body, 409, "conflict",
                  "目标尚无书签文件，请使用空环境导入");
  }
  // The document checks come before the gate: a bad document is refused before anything else.
  std::string chromium = kDocument;
  // 18 is the length of "browser":"chrome" with its quotes and colon. The result is still
  // well-formed JSON and differs only in naming another browser than the profile's.
  chromium.replace(chromium.find(R"("browser":"chrome")"), 18, R"("browser":"chromium")");
  expectRefused("POST", "/profiles/" + id + "/bookmarks/import-empty", chromium, 400, "invalid_input",
                "书签 JSON 格式无效");
  std::string big = kDocument;
  // Pads with spaces before the closing brace to 8388609 bytes, one more than 8 MiB. Whitespace
  // there is legal JSON, so size is the only thing that sets this document apart from the good
  // one.
  big.insert(big.size() - 1, std::string(8 * 1024 * 1024 + 1 - big.size(), ' '));
  HttpResponse tooBig = call("POST", "/profiles/" + id + "/bookmarks/import-empty", big);
  EXPECT_EQ(tooBig.status, 400) << tooBig.body;
  // Neither refused import may have created the directory; the import below still has to find an
  // empty profile.
  EXPECT_FALSE(fs::exists(userData(id)));

  HttpResponse imported = call("POST", "/profiles/" + id + "/bookmarks/import-empty", kDocument);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The import counts what the document holds, Bar and Empty, not the roots that are added to the
  // written file. The newline is a separate literal because a raw string would keep the backslash.
  EXPECT_EQ(imported.body, R"({"data":{"bookmarkCount":1,"folderCount":2}})" "\n");
  struct stat st {};
  ASSERT_EQ(::stat((userData(id) + "/Default/Bookmarks").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The export of the written file: three roots now, the empty folder without children.
  HttpResponse exported = call("GET", "/profiles/" + id + "/bookmarks/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header("Cache-Control"), "no-store");
  // Empty has no children member at all, not an empty list. The last brace closes the roots, so
  // nothing may follow synced.
  EXPECT_NE(exported.body.find(R"("bookmark_bar":{"type":"folder","name":"Bar","children":[{"type":"url","name":"secret-title","url":"https://secret.example/"},{"type":"folder","name":"Empty"}]},"other":{"type":"folder","name":"Other bookmarks"},"synced":{"type":"folder","name":"Mobile bookmarks"}})"),
            std::string::npos)
      << exported.body;
  HttpResponse summary = call("GET", "/profiles/" + id + "/bookmarks/summary");
  // Four folders where the import reported two: Bar and Empty plus the added roots "Other
  // bookmarks" and "Mobile bookmarks".
  EXPECT_EQ(summary.body, R"({"data":{"bookmarkCount":1,"folderCount":4,"excludedRootCount":0}})" "\n");
  expectRefused("GET", "/profiles/" + id + "/bookmarks/page?pageSize=abc", "", 400, "invalid_input", "书签查看条件无效");
  // The upper-case query must find the lower-case title. The path is empty because the bookmark
  // lies directly in its root.
  HttpResponse page = call("GET", "/profiles/" + id + "/bookmarks/page?q=SECRET");
  EXPECT_NE(page.body.find(R"("items":[{"root":"bookmark_bar","type":"url","name":"secret-title","url":"https://secret.example/","path":[]}],"total":1)"),
            std::string::npos)
      << page.body;

  HttpResponse replaced = call("POST", "/profiles/" + id + "/bookmarks/replace-existing", kDocument);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string backupName = textMember(replaced.body, "backupName");
  HttpResponse list = call("GET", "/profiles/" + id + "/bookmarks/backups");
  EXPECT_NE(list.body.find(backupName), std::string::npos) << list.body;
  // The backup name is real, so the refusal rests on the two digests: neither "A" nor "b" has the
  // 64 digits of a SHA-256 in hex.
  expectRefused("POST", "/profiles/" + id + "/bookmarks/restore-latest",
                R"({"backupName":")" + backupName + R"(","currentSHA256":"A","backupSHA256":"b"})", 400,
                "invalid_input", "书签恢复预览凭据无效");
  // The same route answered 409 at the start of the test; it succeeds now because there is a file
  // to clear.
  HttpResponse cleared = call("POST", "/profiles/" + id + "/bookmarks/clear-existing");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  // The cleared profile gets its bookmarks back from the backup the clear left, and the blank
  // file that restore kept can be restored in turn.
  for (const std::string want : {R"("bookmarkCount":1,"folderCount":4)", R"("bookmarkCount":0,"folderCount":3)"}) {
    // Fetched anew in each round, since a restore changes both the current file and the latest
    // backup. Round one brings back one bookmark in four folders, round two the blank file with
    // its three roots.
    HttpResponse preview = call("GET", "/profiles/" + id + "/bookmarks/latest-backup");
    ASSERT_EQ(preview.status, 200) << preview.body;
    HttpResponse restored =
        call("POST", "/profiles/" + id + "/bookmarks/restore-latest",
             R"({"backupName":")" + textMember(preview.body, "backupName") + R"(","currentSHA256":")" +
                 textMember(preview.body, "currentSHA256") + R"(","backupSHA256":")" +
                 textMember(preview.body, "backupSHA256") + "\"}");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_NE(restored.body.find(want), std::string::npos) << restored.body;
  }

  // LIKE ignores ASCII case in SQLite, so this also covers the search for SECRET.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%secret%' OR entity_id LIKE '%secret%'"), 0);
  // Export was called twice, but the call refused for a missing file is not counted here.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='bookmarks_export_requested'"), 1);
}

TEST_F(BookmarksHistoryE2E, HistoryPagesAndSearch) {
  const std::string id = createProfile();
  expectRefused("GET", "/profiles/" + id + "/history/page", "", 404, "history_missing", "此环境尚无浏览器历史记录文件");
  const std::string dir = userData(id) + "/Default";
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/History").c_str(), &db), SQLITE_OK);
  // One address with 60 visits, ten more than the default page holds, so a second page is needed.
  // The recursive query yields i from 1 to 60, which gives each visit its own time and a definite
  // order. The literal 1 is the id the first inserted address gets.
  std::string sql =
      "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count INTEGER "
      "DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden INTEGER "
      "DEFAULT 0 NOT NULL);"
      "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time INTEGER NOT NULL,"
      "from_visit INTEGER,transition INTEGER DEFAULT 0 NOT NULL,segment_id INTEGER,visit_duration INTEGER DEFAULT 0 "
      "NOT NULL);"
      "INSERT INTO urls(url,title,visit_count,last_visit_time) VALUES('https://secret.example/','Secret Page',60,0);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) "
      "INSERT INTO visits(url,visit_time) SELECT 1, 13400000000000000+i*1000000 FROM n;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the next request, so the agent meets the finished file with no connection of the
  // test on it.
  sqlite3_close(db);

  expectRefused("GET", "/profiles/" + id + "/history/page?pageSize=101", "", 400, "invalid_input", "历史记录每页数量无效");
  HttpResponse first = call("GET", "/profiles/" + id + "/history/page");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("pageSize":50)"), std::string::npos);
  const std::string cursor = textMember(first.body, "nextCursor");
  ASSERT_FALSE(cursor.empty());
  // %2B is an escaped plus sign, so the size arrives as +100 and is read as 100. The cursor from a
  // page of 50 also works with another size, and the ten visits left fit, which empties
  // nextCursor.
  HttpResponse second = call("GET", "/profiles/" + id + "/history/page?pageSize=%2B100&cursor=" + cursor);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find(R"("nextCursor":"","pageSize":100)"), std::string::npos) << second.body;
  // The leading space is trimmed and case is ignored. All 60 visits share the matching title, so
  // searched and matching counts are equal.
  HttpResponse search = call("GET", "/profiles/" + id + "/history/search?q=%20secret%20PAGE");
  EXPECT_NE(search.body.find(R"("searchedCount":60,"matchingCount":60,"hasOlder":false)"), std::string::npos)
      << search.body;
  // Two spaces trim to nothing, which is below the minimum of one character.
  expectRefused("GET", "/profiles/" + id + "/history/search?q=%20%20", "", 400, "invalid_input",
                "历史搜索词须为 1–100 个非控制字符");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%ecret%'"), 0);
  // Six history calls were made, three answered and three refused, and just three rows remain.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action LIKE 'history_%'"), 3);
  // History must be the only entry: reading it may leave no journal or copy beside it.
  EXPECT_EQ(fs::directory_iterator(dir) == fs::directory_iterator() ? 0 : std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Killed while a replacement is on its way: Bookmarks is the old file or the complete new one,
// the old bytes stay in a backup once replaced, and the next import goes through.
TEST_F(BookmarksHistoryE2E, KilledDuringReplaceKeepsEitherFile) {
  const std::string id = createProfile();
  ASSERT_EQ(call("POST", "/profiles/" + id + "/bookmarks/import-empty", kDocument).status, 200);
  const std::string file = userData(id) + "/Default/Bookmarks";
  stop();
  for (const char* point : {"bookmarks-temp-written", "bookmarks-backup-linked"}) {
    SCOPED_TRACE(point);
    // Read again in each round, because the successful replacement at the end of the round before
    // has changed the file.
    const std::string before = slurp(file);
    startWith({{"HALVESTRA_FAULT_POINT", point}});
    // The agent dies before it can answer, so the client throws instead of returning a reply.
    EXPECT_ANY_THROW(call("POST", "/profiles/" + id + "/bookmarks/replace-existing", kDocument));
    ASSERT_TRUE(agent->waitExit());
    // Both points come before the new file takes the old one's place. The comparison means
    // something although the same document is sent, since a finished replacement would differ in
    // GUIDs and time.
    EXPECT_EQ(slurp(file), before);
    start();
    HttpResponse r = call("POST", "/profiles/" + id + "/bookmarks/replace-existing", kDocument);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(slurp(userData(id) + "/Default/" + textMember(r.body, "backupName")), before);
    EXPECT_NE(slurp(file), before);  // fresh GUIDs and time stamp
    stop();
  }
  start();
}

}  // namespace
}  // namespace halvestra::testing
