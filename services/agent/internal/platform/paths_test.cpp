/*
 * Exercises the path functions against real entries in a temporary directory, and the choice of
 * application data folder against controlled environment variables. The path tests build links,
 * files and directories with std::filesystem and then compare results or permissions. The folder
 * test is driven by a table whose rows each set all four variables, so values from the machine
 * running it do not decide the outcome.
 */
#include "internal/platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/app_folders.h"
#include "internal/platform/env_test_support.h"

namespace halvestra::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PathsTest, ExistenceDoesNotFollowLinks) {
  TempDir dir;
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_directory(dir / "d");
  EXPECT_EQ(pathExists(dir / "dangling"), true);
  EXPECT_EQ(pathExists(dir / "d"), true);
  EXPECT_EQ(pathExists(dir / "missing"), false);
}

TEST(PathsTest, ExistenceFailsForReasonsOtherThanAbsence) {
  TempDir dir;
  { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(pathExists(dir / "file/child"));  // ENOTDIR is not "does not exist"
  // The explicit length of 7 keeps the bytes after the NUL; built from the literal alone, the
  // string would end at "/tmp" and name an ordinary path.
  EXPECT_FALSE(pathExists(std::string("/tmp\0/x", 7)));
}

TEST(PathsTest, ResolvesLinksOfExistingPaths) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Traced: link becomes real, "." drops out, and sub followed by ".." returns to real.
  auto resolved = resolveLinks(dir / "link/./sub/..");
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The expected prefix is made canonical too, since the temporary directory may itself lie
  // beneath a link.
  EXPECT_EQ(*resolved, fs::canonical(dir.path()).string() + "/real");
  EXPECT_FALSE(resolveLinks(dir / "missing"));
}

TEST(PathsTest, CreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(createPrivateDirectories(dir / "a/b/c"));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(dir / p).permissions(), fs::perms::owner_all) << p;
  }
  fs::permissions(dir / "a", fs::perms(0755));
  // The trailing slash makes the last component appear twice, as "c" and "c/"; the second must
  // pass as an existing directory.
  EXPECT_TRUE(createPrivateDirectories(dir / "a/b/c/"));
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0755));  // existing ones untouched

  { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(createPrivateDirectories(dir / "file"));
  // Fails at the parent: "file" already exists but is no directory, so "x" is never attempted.
  EXPECT_FALSE(createPrivateDirectories(dir / "file/x"));
}

TEST(PathsTest, ComparesExactly) {
  EXPECT_TRUE(samePathText("/a/B", "/a/B"));
  EXPECT_FALSE(samePathText("/a/B", "/a/b"));
}

TEST(AppFoldersTest, ChoosesTheFolderInOrder) {
  // An unset variable (nullopt) and one set to empty text are separate inputs, and the table has
  // rows for both.
  struct Case {
    const char* name;
    std::optional<std::string> local, roaming, xdg, home;
    std::optional<std::string> want;  // nullopt: no folder
  };
  // Rows also pin the form of the result: "/r/" loses its trailing slash, and "rel/./x" comes back
  // absolute without the dot.
  const Case cases[] = {
      {"local wins", "/l", "/r", "/x", "/h", "/l"},
      {"empty local falls back to roaming", "", "/r", "/x", "/h", "/r"},
      {"unset local falls back to roaming", std::nullopt, "/r/", "/x", "/h", "/r"},
      {"xdg data home when neither is set", std::nullopt, "", "/x", "/h", "/x"},
      {"relative xdg data home is ignored", std::nullopt, std::nullopt, "rel", "/h", "/h/.local/share"},
      {"home when nothing else", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share"},
      {"relative variable made absolute", "rel/./x", std::nullopt, std::nullopt, "/h",
       fs::current_path().string() + "/rel/x"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The guards live for one loop pass, so each row starts with its own values for all four
    // variables.
    ScopedEnv l("LOCALAPPDATA", c.local), r("APPDATA", c.roaming), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    auto got = userAppDataFolder();
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvestra::platform
