// Bodies that name a member twice, on the routes that decode their body into a record: a reader
// that keeps the last value would act on the second, one that keeps the first on the other, so
// each such body is refused as malformed, at the top level or nested, and nothing is written.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// Both top-level and nested repeats are expected to end in this one message, so the table below
// needs no message per case.
const std::string kInvalid = "JSON 格式或字段无效";

// A bookmarks document whose top level and a nested folder each may carry extra text.
std::string bookmarks(const std::string& top = "", const std::string& folder = "") {
  // Both arguments are raw JSON text and must start with a comma. The folder text lands right
  // after the bar's own name, so ,"name":"Other" gives that folder two names; the top text lands
  // before the last brace, so ,"complete":true follows the earlier "complete":false. With both
  // empty the document is well formed: one folder holding one link, as its counts say.
  return R"({"format":"halvestra.bookmarks","version":1,"scope":"local-default-profile","complete":false,)"
         R"("browser":"chrome","roots":{"bookmark_bar":{"type":"folder","name":"Bar")" +
         folder + R"(,"children":[{"type":"url","name":"t","url":"https://a.example/"}]}},)"
         R"("bookmarkCount":1,"folderCount":1,"excludedRootCount":0)" +
         top + "}";
}

// The first two helpers supply the ids and version stamps that the request bodies must name; the
// third turns the database into one string, taken before and after the refusals and compared
// whole.
class RepeatedMembersTest : public RestartableAgentTest {
 protected:
  // A status other than 201 is reported without ending the test, and the id is read from the reply
  // either way.
  std::string created(const std::string& path, const std::string& body) {
    HttpResponse r = call("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    return memberText(replyData(r), "id");
  }
  // The stamp a body sends back as expectedUpdatedAt, taken from a fresh read of the record.
  std::string updatedAt(const std::string& path) { return memberText(replyData(call("GET", path)), "updatedAt"); }

  // Every row of every table of the agent's database, read through a connection of the test's
  // own, so that a refusal can be shown to have written nothing.
  std::string databaseText() {
    sqlite3* db = nullptr;
    std::string out;
    // SQLite can hand back a handle even when opening fails, so it is closed on this path too;
    // closing a null handle does nothing.
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      ADD_FAILURE() << "cannot open " << databasePath();
      return out;
    }
    // If the statement does not prepare, st stays null: the failure is recorded, the loop is
    // skipped and finalizing null is harmless.
    auto each = [&](const std::string& sql, auto&& row) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
      while (st && sqlite3_step(st) == SQLITE_ROW) row(st);
      sqlite3_finalize(st);
    };
    std::vector<std::string> tables;
    // The names are sorted so that two calls list the tables in the same order and their texts can
    // be compared.
    each("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", [&](sqlite3_stmt* st) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    });
    for (const std::string& table : tables) {
      out += "[" + table + "]\n";
      // The double quotes make the name an identifier even where it is also an SQL keyword.
      each("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* st) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // Numbers come back as their text. A NULL, like a zero-length blob, gives a null pointer
          // and is written as the six characters of <null>. The pointer is fetched before the
          // size, so the size is that of the converted value, and the explicit length keeps zero
          // bytes inside a blob.
          const void* bytes = sqlite3_column_blob(st, i);
          out.append(bytes ? static_cast<const char*>(bytes) : "<null>",
                     bytes ? static_cast<size_t>(sqlite3_column_bytes(st, i)) : 6);
          out += '|';
        }
        out += '\n';
      });
    }
    sqlite3_close(db);
    return out;
  }
};

// The records are created first and their stamps read back, so that a refusal is not owed to an
// unknown id or a stale version.
TEST_F(RepeatedMembersTest, ARepeatedMemberIsRefusedAtAnyDepthAndNothingIsWritten) {
  const std::string id = created("/profiles", R"({"name":"p","browser":"chrome"})");
  const std::string profile = "/profiles/" + id;
  const std::string version = updatedAt(profile);
  const std::string tag = created("/tags", R"({"name":"first"})");
  const std::string otherTag = created("/tags", R"({"name":"second"})");
  // The tag's stamp is picked out of the list by id; it stays empty if the list lacks the tag.
  std::string tagVersion;
  const json::Value tags = replyData(call("GET", "/tags"));
  for (const json::Value& t : tags.items()) {
    if (memberText(t, "id") == tag) tagVersion = memberText(t, "updatedAt");
  }
  const std::string group = created("/groups", R"({"name":"g"})");
  const std::string proxy = created("/proxies", R"({"name":"P","scheme":"http","host":"proxy.example","port":3128})");
  const std::string key(32, 'a');

  struct Case {
    std::string method, path, body;
  };
  // Some repeats differ, so that either reading would act: the reorder body asks for first, second
  // and then second, first. Others repeat an equal value, such as bookmarkCount 1 twice, since a
  // repeat is refused even when both values agree.
  const Case cases[] = {
      {"POST", "/tags", R"({"name":"a","name":"b"})"},
      {"PUT", "/tags/" + tag, R"({"name":"a","expectedUpdatedAt":")" + tagVersion + R"(","name":"b"})"},
      {"POST", "/tags/reorder",
       R"({"ids":[")" + tag + R"(",")" + otherTag + R"("],"ids":[")" + otherTag + R"(",")" + tag + "\"]}"},
      {"POST", "/profiles", R"({"name":"a","browser":"chrome","name":"b"})"},
      {"PUT", profile, R"({"name":"a","browser":"chrome","name":"b"})"},
      {"POST", "/profiles/batch-group", R"({"ids":[")" + id + R"("],"groupId":")" + group + R"(","groupId":""})"},
      {"POST", "/groups", R"({"name":"a","name":"b"})"},
      {"PUT", "/groups/" + group, R"({"name":"a","color":"#ABCDEF","name":"b"})"},
      {"POST", "/proxies", R"({"name":"Q","scheme":"http","host":"a.example","port":1,"port":2})"},
      {"PUT", "/proxies/" + proxy, R"({"name":"P","scheme":"http","host":"a.example","host":"b.example","port":3128})"},
      {"PUT", "/settings",
       R"({"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,"defaultWindowHeight":900,)"
       R"("defaultBrowser":"chrome"})"},
      {"PUT", "/batch-open-preferences", R"({"intervalMs":500,"intervalMs":600})"},
      {"POST", "/operations",
       R"({"kind":"clone","profileId":")" + id + R"(","requestKey":")" + key + R"(","kind":"stop"})"},
      {"PUT", profile + "/favorite", R"({"favorite":true,"expectedUpdatedAt":")" + version + R"(","favorite":false})"},
      {"POST", "/profiles/random-sort",
       R"({"rows":[{"profileId":")" + id + R"(","expectedUpdatedAt":")" + version + R"(","profileId":")" + id +
           "\"}]}"},
      {"PUT", profile + "/account-password",
       R"({"password":"a","expectedUpdatedAt":")" + version + R"(","password":"b"})"},
      {"POST", profile + "/cookies/conflict-preview", R"({"keys":[],"keys":[{"host":"a.example","path":"/","name":"n"}]})"},
      {"POST", profile + "/cookies/conflict-preview",
       R"({"keys":[{"host":"a.example","path":"/","name":"n","name":"m"}]})"},
      {"POST", profile + "/bookmarks/compare", bookmarks(R"(,"complete":true)")},
      {"POST", profile + "/bookmarks/merge-draft", bookmarks("", R"(,"name":"Other")")},
      {"POST", profile + "/bookmarks/import-empty", bookmarks(R"(,"complete":true)")},
      {"POST", profile + "/bookmarks/import-empty", bookmarks("", R"(,"name":"Other")")},
      {"POST", profile + "/bookmarks/import-blank", bookmarks("", R"(,"name":"Other")")},
      {"POST", profile + "/bookmarks/replace-existing", bookmarks(R"(,"bookmarkCount":1)")},
  };
  // Taken after the setup, whose own rows would otherwise count as a difference.
  const std::string before = databaseText();
  for (const Case& c : cases) expectRefused(c.method, c.path, c.body, 400, "invalid_input", kInvalid);
  // One comparison covers the whole table, so a mismatch shows that some refused body wrote, but
  // not which.
  EXPECT_EQ(databaseText(), before);
  // Bookmarks are kept in a file of the profile, which the database text cannot show. This has to
  // come before the accepted import further down.
  EXPECT_FALSE(fs::exists(home.path() + "/Halvestra/profiles/" + id + "/user-data/Default/Bookmarks"));

  // The same bodies once each repeat is left out are taken, so it was the repeat that was refused.
  EXPECT_EQ(call("POST", "/tags", R"({"name":"b"})").status, 201);
  EXPECT_EQ(call("PUT", "/batch-open-preferences", R"({"intervalMs":600})").status, 200);
  HttpResponse imported = call("POST", profile + "/bookmarks/import-empty", bookmarks());
  EXPECT_EQ(imported.status, 200) << imported.body;
}

}  // namespace
}  // namespace halvestra::testing
