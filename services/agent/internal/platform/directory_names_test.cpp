#include "internal/platform/directory_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace halvestra::platform {
namespace {

// The rooms that look for their leftovers tell a missing folder (nothing to look at) from one
// they cannot read, and some of them a name that is no folder from a missing one.
TEST(SortedEntryNamesTest, ListsInByteOrderAndTellsWhyNothingWasListed) {
  halvestra::testing::TempDir dir;
  const std::string folder = dir.join("folder");
  std::filesystem::create_directory(folder);
  for (const char* name : {"b", ".restore-x", "a", "B"}) std::ofstream(folder + "/" + name) << "";
  std::filesystem::create_directory(folder + "/sub");
  std::filesystem::create_directory_symlink(folder, dir.join("link"));
  { std::ofstream(dir.join("file")) << "x"; }

  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> names;
    std::optional<bool> missingNotDirectory;  // empty: listed
  } cases[] = {
      {"a folder", folder, {".restore-x", "B", "a", "b", "sub"}, std::nullopt},
      {"a link to it, followed", dir.join("link"), {".restore-x", "B", "a", "b", "sub"}, std::nullopt},
      {"an empty folder", folder + "/sub", {}, std::nullopt},
      {"nothing of that name", dir.join("missing"), {}, false},
      {"a file", dir.join("file"), {}, true},
      {"a path through a file", dir.join("file") + "/below", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = sortedEntryNames(c.path);
    if (!c.missingNotDirectory) {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.names);
      continue;
    }
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message().rfind("list " + c.path + ": ", 0), 0u) << names.error().message();
    const DirectoryMissing* missing = directoryMissing(names.error());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->notDirectory, *c.missingNotDirectory);
  }
}

}  // namespace
}  // namespace halvestra::platform
