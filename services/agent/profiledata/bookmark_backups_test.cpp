/*
 * Tests the listing, the previews and the two-step restore on real files in a profile's directory.
 * Backups are written by hand with chosen names and times, so that order, limits and refusals can
 * be foretold. One table runs each operation against profiles with missing or linked files, and
 * the last test follows a restore from preview to undo, checking files, audit rows and leftovers.
 */
#include "profiledata/bookmark_backups.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>

#include "core/ids.h"
#include "internal/base/codec.h"
#include "profiledata/bookmark_export.h"
#include "profiledata/bookmark_file.h"
#include "profiledata/bookmark_import.h"
#include "runtime/manager.h"
#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// A bookmarks file with an empty folder and no bookmark; it stands for the backup in most tests.
std::string blankFile() {
  bookmarkExport d = newBookmarkExport("chrome");
  d.roots["other"] = bookmarkNode{"folder", "O", "", {}};
  d.folderCount = 1;
  return *chromiumBookmarkFile(d);
}
// One bookmark with the given address, so different addresses give files with different contents
// and digests.
std::string fileWith(const std::string& url) {
  bookmarkExport d = newBookmarkExport("chrome");
  d.roots["other"] = bookmarkNode{"folder", "O", "", {bookmarkNode{"url", "u", url, {}}}};
  d.folderCount = 1;
  d.bookmarkCount = 1;
  return *chromiumBookmarkFile(d);
}

// Sets access and modification time to the nanosecond. A link would have its own times set, not
// those of its target.
void setTime(const std::string& path, time_t secs, long nsec) {
  struct timespec t[2] = {{secs, nsec}, {secs, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives each test a profile that has been through an import, so its Default directory and
// Bookmarks file exist. Tests then overwrite target or add backups as they need.
class BookmarkBackupTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    // A restore looks for the profile's browser, so the manager is given one to find.
    manager->browsers = {Browser{"chrome", "Google Chrome", "/usr/lib/chromium/chromium", true, ""}};
    id = createProfile("chrome").id;
    dir = userData(id) + "/Default";
    target = dir + "/Bookmarks";
    // The import records the profile's browser version, as every profile with bookmarks has.
    bookmarkExport d = newBookmarkExport("chrome");
    d.roots["other"] = bookmarkNode{"folder", "O", "", {}};
    d.folderCount = 1;
    ASSERT_TRUE(bookmarks->importBookmarksToEmptyProfile(id, d));
  }
  // Writes a backup and returns its name, a fresh one unless the caller gives it. The time is set
  // after the content, because writing would change it.
  std::string backup(const std::string& content, time_t secs, long nsec = 0, std::string name = "") {
    if (name.empty()) name = std::string(kBookmarkBackupPrefix) + newID();
    put(dir + "/" + name, content);
    setTime(dir + "/" + name, secs, nsec);
    return name;
  }
  std::string id, dir, target;
};

TEST_F(BookmarkBackupTest, ListingOrderAndLimits) {
  put(target, fileWith("https://now/"));
  // 149 backups one second apart; the two below make 151, past the listing's limit of 100.
  for (int i = 0; i < 149; ++i) backup(blankFile(), 1700000000 + i);
  const std::string low = std::string(kBookmarkBackupPrefix) + std::string(32, '1');
  const std::string high = std::string(kBookmarkBackupPrefix) + std::string(32, 'f');
  // Both carry the same time to the nanosecond, so only the name can decide, and the greater one
  // must come first.
  backup(blankFile(), 1800000000, 5, low);
  backup(blankFile(), 1800000000, 5, high);
  // A directory under a valid backup name: the listing leaves it out of the 151, while the
  // newest-backup preview refuses because of it.
  fs::create_directory(dir + "/" + std::string(kBookmarkBackupPrefix) + std::string(32, 'a'));
  put(dir + "/Bookmarks.halvestra-before-import-XYZ", "x");  // not a backup name
  auto list = bookmarks->listBookmarkBackups(id);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->total, 151);
  EXPECT_TRUE(list->truncated);
  ASSERT_EQ(list->items.size(), 100u);
  EXPECT_EQ(list->items[0].backupName, high);
  EXPECT_EQ(list->items[1].backupName, low);
  EXPECT_EQ(list->items[0].modifiedAt, "2027-01-15T08:00:00.000000005Z");
  // The newest of the loop's backups, i = 148: 1700000148 is 148 seconds after 22:13:20.
  EXPECT_EQ(list->items[2].modifiedAt, "2023-11-14T22:15:48.000000000Z");
  // The directory named like a backup makes the newest-backup preview refuse.
  EXPECT_EQ(messageOf(bookmarks->previewLatestBookmarkBackup(id).error()), "409 最近的书签备份文件类型无效");
  // An empty name, the bookmarks file itself and a path out of the directory are all turned away
  // before any read.
  for (const char* bad : {"", "Bookmarks", "../Bookmarks"}) {
    EXPECT_EQ(messageOf(bookmarks->previewSelectedBookmarkBackup(id, bad).error()), "400 书签备份名称无效") << bad;
  }
  // Without a bookmarks file no backup can be restored over it: the listing is empty.
  fs::remove(target);
  auto none = bookmarks->listBookmarkBackups(id);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->truncated);
}

// A missing file or folder is a state of the profile, answered with the read's own refusal or an
// empty list; a file that is there but cannot be read stays a failure of the agent's own.
TEST_F(BookmarkBackupTest, MissingFilesAreStatesOfTheProfile) {
  const std::string named = std::string(kBookmarkBackupPrefix) + std::string(32, 'b');
  const std::string noBackup = "404 当前环境没有可恢复的本地书签备份";
  const std::string noFile = "404 此环境尚无浏览器书签文件";
  // An answer in short: the listing's size, a refusal, or "plain" for a failure without one.
  auto shown = [](const auto& r, const std::string& ok) -> std::string {
    // The caller supplies the text for success; only refusals and failures are worked out here.
    if (r) return ok;
    const std::string m = messageOf(r.error());
    return m.rfind("plain: ", 0) == 0 ? "plain" : m;
  };
  // One state of a profile: how to make it, then the expected answers of the listing, the
  // newest-backup preview and the preview by name.
  struct Case {
    std::string state;
    std::function<void(const std::string& userData)> make;
    std::string list, latest, selected;
  } cases[] = {
      {"never ran", [](const std::string&) {}, "0 backups", noBackup, noBackup},
      {"empty user-data", [](const std::string& u) { fs::create_directories(u); }, "0 backups", noBackup, noBackup},
      {"empty Default", [](const std::string& u) { fs::create_directories(u + "/Default"); }, "0 backups", noBackup,
       noBackup},
      {"a backup without bookmarks", [&](const std::string& u) { put(u + "/Default/" + named, blankFile()); },
       "0 backups", noFile, noFile},
      {"bookmarks without backups", [&](const std::string& u) { put(u + "/Default/Bookmarks", fileWith("https://a/")); },
       "0 backups", noBackup, noBackup},
      {"bookmarks through a link",
       [&](const std::string& u) {
         // The read does not accept a link, so the listing and the preview by name fail plainly.
         // The newest-backup preview looks for backups before it reads the current file, and so
         // still reports that there is none.
         put(u + "/elsewhere", fileWith("https://a/"));
         fs::create_directories(u + "/Default");
         fs::create_symlink(u + "/elsewhere", u + "/Default/Bookmarks");
       },
       "plain", noBackup, "plain"},
      {"a backup through a link",
       [&](const std::string& u) {
         // The linked backup gets three answers: the listing skips it, the search for the newest
         // refuses its type, and the preview by name fails on reading it.
         put(u + "/Default/Bookmarks", fileWith("https://a/"));
         put(u + "/elsewhere", blankFile());
         fs::create_symlink(u + "/elsewhere", u + "/Default/" + named);
       },
       "0 backups", "409 最近的书签备份文件类型无效", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // A new profile for each case, without the import done in SetUp, so only what make creates is
    // there.
    const std::string profile = createProfile("chrome").id;
    c.make(userData(profile));
    auto list = bookmarks->listBookmarkBackups(profile);
    EXPECT_EQ(shown(list, list ? std::to_string(list->total) + " backups" : ""), c.list);
    EXPECT_EQ(shown(bookmarks->previewLatestBookmarkBackup(profile), "previewed"), c.latest);
    EXPECT_EQ(shown(bookmarks->previewSelectedBookmarkBackup(profile, named), "previewed"), c.selected);
    // The restore computes the same state before it writes anything.
    EXPECT_EQ(shown(bookmarks->restoreBookmarkBackup(profile, named, std::string(64, '0'), std::string(64, '0'), false),
                    "restored"),
              c.selected);
  }
}

TEST_F(BookmarkBackupTest, PreviewAndRestoreInTwoSteps) {
  const std::string now = fileWith("https://now/");
  put(target, now);
  // The import into the empty profile left no backup behind, so the search starts from nothing.
  EXPECT_EQ(messageOf(bookmarks->previewLatestBookmarkBackup(id).error()), "404 当前环境没有可恢复的本地书签备份");
  const std::string older = backup(blankFile(), 1700000000);
  auto preview = bookmarks->previewLatestBookmarkBackup(id);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->backupName, older);
  EXPECT_EQ(preview->currentBookmarkCount, 1);
  EXPECT_EQ(preview->currentFolderCount, 3);
  EXPECT_EQ(preview->backupBookmarkCount, 0);
  EXPECT_EQ(preview->backupFolderCount, 3);
  EXPECT_EQ(preview->currentSHA256, sha256Hex(now));
  auto selected = bookmarks->previewSelectedBookmarkBackup(id, older);
  ASSERT_TRUE(selected);
  // With a single backup, finding it as the newest and asking for it by name must give the same
  // preview.
  EXPECT_TRUE(*selected == *preview);

  std::string upper = preview->currentSHA256;
  // Upper-case digests fail the format check with a 400, although they stand for the right value.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(messageOf(bookmarks->restoreBookmarkBackup(id, older, upper, preview->backupSHA256, true).error()),
            "400 书签恢复预览凭据无效");
  // A well-formed digest of the wrong file passes the format check and is refused as a change,
  // with a 409.
  EXPECT_EQ(messageOf(bookmarks->restoreBookmarkBackup(id, older, preview->backupSHA256, preview->backupSHA256, true)
                          .error()),
            "409 书签或最近备份已变化，请重新预览后恢复");

  auto restored = bookmarks->restoreBookmarkBackup(id, older, preview->currentSHA256, preview->backupSHA256, true);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->bookmarkCount, 0);
  EXPECT_EQ(restored->folderCount, 3);
  ASSERT_TRUE(isBookmarkBackupName(restored->backupName));
  // The target now holds the old backup's content, and the backup named in the result holds what
  // was current before.
  EXPECT_EQ(get(target), get(dir + "/" + older));
  EXPECT_EQ(sha256Hex(get(dir + "/" + restored->backupName)), preview->currentSHA256);
  // Exactly one row: the two refused attempts above recorded nothing.
  EXPECT_EQ(intOf(row("SELECT count(*) FROM audit WHERE action='bookmarks_restore_backup'")[0]), 1);

  // The preview is stale now: the newest backup is the one this restore made.
  EXPECT_EQ(messageOf(bookmarks->restoreBookmarkBackup(id, older, preview->currentSHA256, preview->backupSHA256, true)
                          .error()),
            "409 书签或最近备份已变化，请重新预览后恢复");
  // The current file equals the older backup: nothing to restore.
  auto same = bookmarks->previewSelectedBookmarkBackup(id, older);
  ASSERT_TRUE(same);
  // Both digests are right here; the refusal comes from the equal contents alone.
  EXPECT_EQ(messageOf(bookmarks->restoreBookmarkBackup(id, older, same->currentSHA256, same->backupSHA256, false)
                          .error()),
            "409 书签或最近备份已变化，请重新预览后恢复");
  auto back = bookmarks->previewSelectedBookmarkBackup(id, restored->backupName);
  ASSERT_TRUE(back);
  // Undoes the first restore by restoring the backup it made, this time as a selected backup,
  // which is recorded under the other action.
  auto undone =
      bookmarks->restoreBookmarkBackup(id, restored->backupName, back->currentSHA256, back->backupSHA256, false);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(get(target), now);
  EXPECT_EQ(intOf(row("SELECT count(*) FROM audit WHERE action='bookmarks_restore_selected_backup'")[0]), 1);
  auto list = bookmarks->listBookmarkBackups(id);
  ASSERT_TRUE(list);
  // The handmade backup and one from each of the two successful restores; the refused ones left
  // none.
  EXPECT_EQ(list->total, 3);
  // No temporary file may remain, whether a restore succeeded or was refused.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string().rfind(".halvestra-bookmarks-", 0), 0u);
}

}  // namespace
}  // namespace halvestra
