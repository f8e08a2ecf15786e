/*
 * Checks in a temporary directory that a durable write creates a private file with the exact
 * bytes, and that it refuses a name already taken.
 */
#include "core/durable_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WriteDurableFileTest, CreatesOwnerOnlyFileWithTheBytes) {
  TempDir dir;
  const std::string path = dir.join("manifest.json");
  // The length is given because the text holds a zero byte, where a plain C string would end: 13
  // bytes before it, the zero, then 4.
  const std::string bytes("{\n  \"a\": 1\n}\n\0tail", 18);
  ASSERT_TRUE(writeDurableFile(path, bytes));
  EXPECT_EQ(readAll(path), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Neither a file nor a link of that name is ever written through.
TEST(WriteDurableFileTest, RefusesAnExistingNameAndLeavesItUntouched) {
  TempDir dir;
  const std::string existing = dir.join("existing");
  { std::ofstream(existing) << "keep"; }
  const std::string target = dir.join("target");
  { std::ofstream(target) << "keep too"; }
  const std::string link = dir.join("link");
  std::filesystem::create_symlink(target, link);
  const std::string dangling = dir.join("dangling");
  // An ordinary creating open would follow this link and create its target, hence the final check
  // that "nowhere" does not exist.
  std::filesystem::create_symlink(dir.join("nowhere"), dangling);

  for (const std::string& path : {existing, link, dangling}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(writeDurableFile(path, "new"));
  }
  EXPECT_EQ(readAll(existing), "keep");
  EXPECT_EQ(readAll(target), "keep too");
  EXPECT_FALSE(std::filesystem::exists(dir.join("nowhere")));
}

}  // namespace
}  // namespace halvestra
