/*
 * Runs the path check and the creation of a new database against real temporary directories.
 * Results are judged from outside: by the names left in the directory, the bytes and mode of the
 * files, and the StartupError returned. The successful creation is also opened again and put
 * through the full inspection, which ties the builder to the checks made at start-up.
 */
#include "core/database_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/database_check.h"
#include "core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened reads as empty, so comparing with a non-empty text also fails when
// the file is gone.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

void expectStartupError(const Result<void>& r, const std::string& code, const std::string& message) {
  // A failed ASSERT leaves this helper only, and the calling test continues with its next line.
  ASSERT_FALSE(r);
  const StartupError* e = findStartupError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

TEST(EnsureDatabasePathTest, AcceptsOnlyPathsThatResolveInsideTheRoot) {
  TempDir outside;
  TempDir base;
  // The root is one level below the temporary directory, so "/../elsewhere" leaves the root but
  // stays within what the test owns.
  const std::string root = base.join("root");
  fs::create_directories(root + "/sub");
  fs::create_symlink(outside.path(), root + "/out");
  fs::create_symlink(root + "/sub", root + "/in");
  { std::ofstream(outside.join("metadata.sqlite-wal")) << ""; }
  // The link itself lies inside the root and only its target does not, so a check of the path's
  // text alone would accept it.
  fs::create_symlink(outside.join("metadata.sqlite-wal"), root + "/metadata.sqlite-wal");

  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {root + "/metadata.sqlite", true},         // missing, inside
      {root + "/sub/missing/deeper", true},      // missing parents
      {root + "/in/metadata.sqlite", true},      // a link that stays inside
      {root + "/out/metadata.sqlite", false},    // a link that leaves
      {root + "/metadata.sqlite-wal", false},    // a companion linked out of the root
      {root + "/../elsewhere", false},           // lexically outside
      {root, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ensureDatabasePath(root, c.path);
    EXPECT_EQ(r.has_value(), c.inside) << (r ? "" : r.error().message());
  }
  auto outsideErr = ensureDatabasePath(root, root + "/out/x");
  ASSERT_FALSE(outsideErr);
  EXPECT_EQ(outsideErr.error().message(), "database path outside data root");
}

TEST(InitializeDatabaseTest, PublishesACompleteDatabaseAndNoTemporaryName) {
  TempDir root;
  // Uses the prefix of unfinished creations. It shows that a new creation neither reuses nor
  // clears the names that others left behind.
  const std::string leftover = root.join(".metadata-initializing-00000000000000000000000000000000.sqlite");
  { std::ofstream(leftover) << "an earlier interrupted creation"; }
  const std::string path = root.join("metadata.sqlite");

  ASSERT_TRUE(initializeDatabase(root.path(), path));

  // Only the leftover of the earlier creation keeps an initializing name.
  EXPECT_EQ(namesIn(root.path()),
            (std::vector<std::string>{fs::path(leftover).filename().string(), "metadata.sqlite"}));
  EXPECT_EQ(readAll(leftover), "an earlier interrupted creation");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 means that only the owner can
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Publishing makes a second hard link, so the count is 2 until the temporary name is removed. A
  // count of 1 shows that no other name still leads to the database.
  EXPECT_EQ(st.st_nlink, 1u);

  auto db = openDatabase(path, "ro");
  ASSERT_TRUE(db);
  auto version = inspectDatabase(**db);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, 63);
  // Built and published without the write-ahead log.
  auto mode = (*db)->queryRow("PRAGMA journal_mode");
  // The first test is for the query, the second for the row it may return.
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ(std::get<std::string>((*mode)->front()), "delete");
}

// A file that takes the final name while the new database is being built is never replaced.
TEST(InitializeDatabaseTest, NeverReplacesAFileThatHoldsTheFinalName) {
  TempDir root;
  const std::string path = root.join("metadata.sqlite");
  { std::ofstream(path) << "someone else's bytes"; }

  // The whole database is built before the final name is tried, so this failure comes from the
  // link step at the end.
  expectStartupError(initializeDatabase(root.path(), path), "database_migration_failed",
                     "无法发布新数据库，原有文件未覆盖");
  EXPECT_EQ(readAll(path), "someone else's bytes");
  // The temporary name is gone after a failure too.
  EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"metadata.sqlite"});
}

TEST(InitializeDatabaseTest, AnUnwritableRootFailsAtTheTemporaryFile) {
  // For root the file would be created despite the permissions set below, and the expected failure
  // would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir base;
  const std::string root = base.join("root");
  fs::create_directory(root);
  // Without write permission the directory can still be listed and entered, but no file can be
  // created in it.
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
  expectStartupError(initializeDatabase(root, root + "/metadata.sqlite"), "database_migration_failed",
                     "无法创建数据库初始化文件");
  // Runs even if the expectation above fails, since its ASSERTs return only from the helper.
  fs::permissions(root, fs::perms::owner_all);
}

}  // namespace
}  // namespace halvestra
