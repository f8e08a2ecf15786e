/*
 * Tests reading a profile's bookmarks through the service, using real files on disk and the audit
 * table. Each test gets a fresh "edge" profile with no Bookmarks file and puts what it needs at
 * path. Together they check the refusal messages, the audit rows of successful reads and the
 * refusal while a profile is running.
 */
#include "profiledata/bookmark_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "profiledata/bookmark_file.h"
#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

class BookmarkReadTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    id = createProfile("edge").id;
    path = userData(id) + "/Default/Bookmarks";
  }
  // Counts just the bookmark actions, so audit rows of other actions do not disturb the result.
  int64_t auditCount() { return intOf(row("SELECT count(*) FROM audit WHERE action LIKE 'bookmarks%'")[0]); }
  std::string id, path;
};

// One bookmark and three root folders, hence the counts 1 and 3 expected below, with no excluded
// root.
const char* kFile =
    R"({"checksum":"00000000000000000000000000000000","roots":{"bookmark_bar":{"type":"folder","name":"Bar",)"
    R"("children":[{"type":"url","name":"Secret title","url":"https://secret.example/"}]},)"
    R"("other":{"type":"folder","name":"O","children":[]},"synced":{"type":"folder","name":"S","children":[]}},"version":1})";

TEST_F(BookmarkReadTest, RefusalsWriteNoAuditRow) {
  EXPECT_EQ(messageOf(bookmarks->readProfileBookmarks(id, "bookmarks_export_requested").error()),
            "404 此环境尚无浏览器书签文件");
  fs::create_directories(fs::path(path).parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, so getting an answer at all
  // shows that the open does not wait.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(messageOf(bookmarks->readProfileBookmarks(id, "bookmarks_export_requested").error()),
            "400 浏览器书签文件类型无效");
  fs::remove(path);
  // One byte over the limit, 8388609 spaces. This is not valid JSON either, so the message shows
  // that size is tested before parsing.
  put(path, std::string(kBookmarkFileMaxBytes + 1, ' '));
  EXPECT_EQ(messageOf(bookmarks->inspectProfileBookmarks(id).error()), "400 浏览器书签文件超过 8 MB 导出上限");
  put(path, "{}");
  EXPECT_EQ(messageOf(bookmarks->inspectProfileBookmarks(id).error()), "400 浏览器书签文件无效");
  fs::remove(path);
  // The link's target does not exist, yet the result must not be the 404 for a missing file: the
  // error carries no apiError at all.
  fs::create_symlink(userData(id) + "/elsewhere", path);
  auto link = bookmarks->inspectProfileBookmarks(id);
  ASSERT_FALSE(link);
  EXPECT_EQ(findApiError(link.error()), nullptr);
  EXPECT_EQ(messageOf(bookmarks->inspectProfileBookmarks("bad").error()), "400 环境 ID 无效");
  EXPECT_EQ(auditCount(), 0);
  // The profile can be reserved again, so none of the refusals above kept its reservation.
  EXPECT_TRUE(manager->reserveSnapshotData(id));
}

TEST_F(BookmarkReadTest, ReadsAuditTheActionWithoutNames) {
  put(path, kFile);
  auto doc = bookmarks->readProfileBookmarks(id, "bookmarks_export_requested");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->browser, "edge");
  EXPECT_EQ(doc->bookmarkCount, 1);
  EXPECT_EQ(doc->folderCount, 3);
  auto summary = bookmarks->inspectProfileBookmarks(id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(json::write(json::toValue(*summary)), R"({"bookmarkCount":1,"folderCount":3,"excludedRootCount":0})");
  // With the export and the inspection above, these make four successful reads and so four rows,
  // in the order of want.
  for (const char* action : {"bookmarks_view_requested", "bookmarks_merge_draft_requested"}) {
    ASSERT_TRUE(bookmarks->readProfileBookmarks(id, action));
  }
  auto audits = rows("SELECT action, entity_type, entity_id, detail FROM audit WHERE action LIKE 'bookmarks%' ORDER BY id");
  ASSERT_EQ(audits.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"bookmarks_export_requested", "用户请求本地书签结构化导出；不记录名称或网址"},
      {"bookmarks_inspection_requested", "用户只读检查本地书签数量；不记录名称或网址"},
      {"bookmarks_view_requested", "用户分页查看本地书签；不记录名称或网址"},
      {"bookmarks_merge_draft_requested", "用户生成本地书签合并草稿；不记录名称或网址"},
  };
  for (size_t i = 0; i < audits.size(); ++i) {
    EXPECT_EQ(textOf(audits[i][0]), want[i].first);
    EXPECT_EQ(textOf(audits[i][1]), "profile");
    EXPECT_EQ(textOf(audits[i][2]), id);
    EXPECT_EQ(textOf(audits[i][3]), want[i].second);
  }
  EXPECT_EQ(get(path), kFile);  // the read changed nothing
}

TEST_F(BookmarkReadTest, RunningProfileIsRefused) {
  put(path, kFile);
  {
    // The braces drop the lock before the service calls into the same manager.
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, id);
  }
  EXPECT_EQ(messageOf(bookmarks->inspectProfileBookmarks(id).error()), "409 请先关闭环境再备份或恢复浏览数据");
  std::lock_guard lock(manager->mu);
  // Takes out the run added above, so the manager does not reach teardown with it.
  ManagerTesting::removeRunLocked(*manager, id);
}

}  // namespace
}  // namespace halvestra
