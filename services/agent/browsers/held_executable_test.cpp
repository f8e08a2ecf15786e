/*
 * Tries holding and re-checking on real files in a temporary directory: which paths can be held,
 * and which later changes are noticed. The changes go through the path while the check goes
 * through the descriptor, which is why a write is noticed and a rename over the path is not.
 */
#include "browsers/held_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

TEST(HeldExecutable, HoldsOnlyARegularFileByAnAbsolutePath) {
  testing::TempDir dir;
  std::string file = dir.join("browser");
  { std::ofstream(file) << "program"; }
  std::filesystem::create_symlink(file, dir.join("link"));
  // Nothing opens this FIFO for writing, so a blocking open would hang the test rather than fail
  // it.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool holds;
  } cases[] = {
      {file, true},
      {dir.join("link"), false},     // a final link is not followed
      {dir.join("fifo"), false},     // refused at once, not waited on
      {dir.path(), false},           // a directory
      {dir.join("missing"), false},
      {"browser", false},            // relative
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = holdExecutable(c.path);
    EXPECT_EQ(held.has_value(), c.holds) << (held ? "" : held.error().message());
    if (held) {
      EXPECT_EQ((*held)->path(), c.path);
      EXPECT_TRUE((*held)->verifyUnchanged());
      // Without this flag the descriptor would stay open in programs the process executes.
      EXPECT_EQ(::fcntl((*held)->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
}

TEST(HeldExecutable, NoticesEveryChangeOfTheHeldFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    bool noticed;
  } cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }, true},
      {"touched",
       [](const std::string& p) {
         // The access time is left alone and the size stays at seven bytes, so the modification
         // time must give the change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       true},
      // Replacing the path leaves the held inode as it was: what was checked is what runs.
      {"replaced by rename",
       [](const std::string& p) {
         { std::ofstream(p + ".new") << "other"; }
         // The old file loses its name but lives on while its descriptor is open, with the same
         // inode, size and modification time.
         std::filesystem::rename(p + ".new", p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string file = dir.join("browser");
    { std::ofstream(file) << "program"; }
    auto held = holdExecutable(file);
    ASSERT_TRUE(held);
    // A copy taken before the change, used as a caller would use an identity it had checked
    // earlier.
    ExecutableIdentity checked = (*held)->identity();
    c.change(file);
    auto same = (*held)->verify(checked);
    EXPECT_EQ(!same.has_value(), c.noticed);
    if (!same) EXPECT_EQ(same.error().message(), executableChangedText);
  }
  // An identity verified on another file never matches.
  testing::TempDir dir;
  { std::ofstream(dir.join("a")) << "a"; }
  { std::ofstream(dir.join("b")) << "a"; }
  // Both files hold one byte, so their sizes cannot tell them apart; on one file system their
  // inodes do.
  auto a = holdExecutable(dir.join("a"));
  auto b = holdExecutable(dir.join("b"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->verify((*b)->identity()));
}

}  // namespace
}  // namespace halvestra
