/*
 * Drives bookmark imports against a temporary profile and checks what is left on disk, in the
 * audit table and in the version record. The fixture registers one browser, creates a profile and
 * builds the paths that the tests inspect. The tests cover the import into an empty profile, its
 * refusals, a commit that fails on a locked database, and the three replacing modes. The replacing
 * test is one long sequence: each import leaves the file in the state that the next call depends
 * on, so its steps cannot be reordered.
 */
#include "profiledata/bookmark_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/profiles.h"
#include "core/sqlite.h"
#include "profiledata/bookmark_export.h"
#include "profiledata/bookmark_file.h"
#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

bookmarkNode F(std::string name, std::vector<bookmarkNode> children = {}) {
  return {"folder", std::move(name), "", std::move(children)};
}
bookmarkNode U(std::string name, std::string u) { return {"url", std::move(name), std::move(u), {}}; }

// Takes the counts from the caller instead of working them out, so a test can also build a
// document whose counts contradict its tree. Root folders count too: one root holding one address
// is 1 bookmark and 1 folder.
bookmarkExport doc(std::map<std::string, bookmarkNode> roots, int64_t bookmarks, int64_t folders) {
  bookmarkExport d = newBookmarkExport("chrome");
  d.roots = std::move(roots);
  d.bookmarkCount = bookmarks;
  d.folderCount = folders;
  return d;
}

class BookmarkImportTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    // Debian's Chromium is the installed "chrome" the trust check proves from its package.
    manager->browsers = {Browser{"chrome", "Google Chrome", "/usr/lib/chromium/chromium", true, ""}};
    // The browser list is set before this, and the two paths below are plain strings derived from
    // the new id.
    id = createProfile("chrome").id;
    dir = userData(id) + "/Default";
    target = dir + "/Bookmarks";
  }
  // Returns an empty set when the directory does not exist. Comparing the whole set exposes
  // leftover temporary files, whatever order the directory is listed in.
  std::set<std::string> names() {
    std::set<std::string> out;
    if (fs::exists(dir)) {
      for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    }
    return out;
  }
  int64_t audits(const std::string& action) {
    return intOf(row("SELECT count(*) FROM audit WHERE action=?", {action})[0]);
  }
  // Holds the agent's database write-locked from another connection until released.
  std::unique_ptr<Database> lockDatabase() {
    // The path comes from the store's own connection, so the second connection is sure to lock the
    // same file.
    std::string file = store->withConnection([](Database& db) { return std::string(sqlite3_db_filename(db.raw(), "main")); });
    auto db = openDatabase(file, "rw");
    EXPECT_TRUE(db);
    // Nothing commits this transaction. It ends when the returned connection is closed, which is
    // why the tests reset the pointer before they expect writes to work again.
    EXPECT_TRUE((*db)->exec("BEGIN EXCLUSIVE"));
    return std::move(*db);
  }
  std::string id, dir, target;
};

const bookmarkExport kOne = doc({{"other", F("O", {U("a", "https://a.example/")})}}, 1, 1);

TEST_F(BookmarkImportTest, EmptyProfileGetsTheFileAndTheVersionRecord) {
  auto r = bookmarks->importBookmarksToEmptyProfile(id, kOne);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::write(json::toValue(*r)), R"({"bookmarkCount":1,"folderCount":1})");
  EXPECT_EQ(names(), (std::set<std::string>{"Bookmarks"}));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(userData(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto counts = bookmarkFileCounts(get(target));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->bookmarks, 1);
  // The result above reports the document's own count of 1 folder, while the written file holds 3,
  // so the file has folders for roots that the document did not mention.
  EXPECT_EQ(counts->folders, 3);
  EXPECT_TRUE(readReplaceableBookmarkFile(target));
  auto record = profileRuntimeVersion(*store, id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->browserProduct, "chrome");
  EXPECT_FALSE((*record)->browserVersion.empty());
  EXPECT_EQ(audits("runtime_version_reserved"), 1);
  EXPECT_EQ(audits("bookmarks_import_empty"), 1);
  // The first import created the file, so the profile no longer counts as empty and the same call
  // is now refused.
  auto again = bookmarks->importBookmarksToEmptyProfile(id, kOne);
  EXPECT_EQ(messageOf(again.error()), "409 目标环境已有书签文件；当前阶段仅支持导入空环境");
}

TEST_F(BookmarkImportTest, EmptyImportRefusalsCreateNothing) {
  // Creates a directory named Bookmarks, not a file. The refusal is the same, so whatever occupies
  // that path blocks the import.
  fs::create_directories(target);
  EXPECT_EQ(messageOf(bookmarks->importBookmarksToEmptyProfile(id, kOne).error()),
            "409 目标环境已有书签文件；当前阶段仅支持导入空环境");
  // Clears the path again, so that the last check in this test reaches the document's own error
  // and not the 409.
  fs::remove_all(userData(id));
  // The fixture registered just "chrome", so neither of these profiles has a matching browser. The
  // refusal must come before the profile's directory is made.
  for (const char* browser : {"edge", "chromium"}) {
    const std::string other = createProfile(browser).id;
    EXPECT_EQ(messageOf(bookmarks->importBookmarksToEmptyProfile(other, kOne).error()),
              "422 导入前需要签名有效的官方 Chrome 或 Edge，请安装后重启客户端")
        << browser;
    EXPECT_FALSE(fs::exists(userData(other))) << browser;
  }
  // The root itself is a folder, so a folder count of 0 contradicts the tree. The same tree with a
  // count of 1 is accepted in the replacing test.
  EXPECT_EQ(messageOf(bookmarks->importBookmarksToEmptyProfile(id, doc({{"other", F("O")}}, 0, 0)).error()),
            "400 书签 JSON 格式无效");
}

TEST_F(BookmarkImportTest, FailedCommitLeavesNoDirectoriesBehind) {
  auto lock = lockDatabase();
  auto r = bookmarks->importBookmarksToEmptyProfile(id, kOne);
  ASSERT_FALSE(r);
  lock.reset();
  EXPECT_FALSE(fs::exists(userData(id)));
  // The retry shows that the failed attempt left nothing that would make the profile look used.
  EXPECT_TRUE(bookmarks->importBookmarksToEmptyProfile(id, kOne));
}

TEST_F(BookmarkImportTest, ReplacingModesKeepLinkedBackups) {
  // One root folder without content: valid to import, yet the resulting file still counts as
  // blank.
  const bookmarkExport blankDoc = doc({{"other", F("O")}}, 0, 1);
  ASSERT_TRUE(bookmarks->importBookmarksToEmptyProfile(id, blankDoc));
  const std::string blankBytes = get(target);

  struct Case {
    std::string name, mode;
    bookmarkExport document;
    std::string want;
  } refusals[] = {
      {"replace over blank", "replace", kOne, "409 目标书签文件为空白，请使用空白环境导入"},
      {"clear over blank", "clear", {}, "409 目标书签文件为空白，请使用空白环境导入"},
      {"replace without addresses", "replace", doc({{"other", F("O", {F("x")})}}, 0, 2),
       "400 替换书签文件必须至少包含一条网址"},
  };
  // The third case meets the same blank file as the first but gets the 400, so the document is
  // checked before the state of the target.
  for (const Case& c : refusals) {
    EXPECT_EQ(messageOf(bookmarks->importBookmarksReplacingProfile(id, c.mode, c.document).error()), c.want) << c.name;
  }
  EXPECT_EQ(names(), (std::set<std::string>{"Bookmarks"}));

  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Mode "blank" accepts a document without addresses. The folder "x" is enough to make the file
  // non-blank, so the next "blank" import is refused and the later "replace" is allowed.
  auto blank = bookmarks->importBookmarksReplacingProfile(id, "blank", doc({{"other", F("O", {F("x")})}}, 0, 2));
  ASSERT_TRUE(blank) << blank.error().message();
  ASSERT_TRUE(isBookmarkBackupName(blank->backupName));
  struct stat backup{};
  ASSERT_EQ(::stat((dir + "/" + blank->backupName).c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);  // the backup is the replaced file itself
  EXPECT_EQ(get(dir + "/" + blank->backupName), blankBytes);
  EXPECT_EQ(messageOf(bookmarks->importBookmarksReplacingProfile(id, "blank", blankDoc).error()),
            "409 目标环境已有书签内容，拒绝覆盖");

  auto replaced = bookmarks->importBookmarksReplacingProfile(id, "replace", kOne);
  ASSERT_TRUE(replaced) << replaced.error().message();
  auto cleared = bookmarks->importBookmarksReplacingProfile(id, "clear", {});
  ASSERT_TRUE(cleared) << cleared.error().message();
  // An empty backup name is left out of the JSON.
  EXPECT_EQ(json::write(json::toValue(bookmarkImportResult{0, 3, ""})), R"({"bookmarkCount":0,"folderCount":3})");
  EXPECT_EQ(cleared->bookmarkCount, 0);
  EXPECT_EQ(cleared->folderCount, 3);
  EXPECT_TRUE(readBlankBookmarkFile(target));
  EXPECT_EQ(names().size(), 4u);  // Bookmarks and three backups, no temporary file
  // Refused attempts in these modes came earlier, so a count of exactly 1 also shows that a
  // refusal writes no row under these actions.
  for (const char* action : {"bookmarks_import_blank", "bookmarks_replace_existing", "bookmarks_clear_existing"}) {
    EXPECT_EQ(audits(action), 1) << action;
  }

  // A commit that cannot write leaves the file as it was and no new backup name.
  ASSERT_TRUE(bookmarks->importBookmarksReplacingProfile(id, "blank", kOne));
  // The clear left a blank file, so the "blank" import just above could fill it and give the
  // failing "replace" real content to preserve.
  const std::string kept = get(target);
  const auto namesBefore = names();
  auto lock = lockDatabase();
  EXPECT_FALSE(bookmarks->importBookmarksReplacingProfile(id, "replace", kOne));
  lock.reset();
  EXPECT_EQ(get(target), kept);
  EXPECT_EQ(names(), namesBefore);

  // The backups stay in the directory, but they do not stand in for the missing file.
  fs::remove(target);
  EXPECT_EQ(messageOf(bookmarks->importBookmarksReplacingProfile(id, "replace", kOne).error()),
            "409 目标尚无书签文件，请使用空环境导入");
}

}  // namespace
}  // namespace halvestra
