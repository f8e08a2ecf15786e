/*
 * Exercises the exclusive lock against real files in a temporary directory: contention within one
 * process and from a forked child, release by call, by destructor and after a move, and paths that
 * cannot be opened. Contention is probed by calling lockFile again on the same path, since each
 * call opens the file anew and so competes with the lock already held.
 */
#include "internal/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/env_test_support.h"

namespace halvestra::platform {
namespace {

using testing::TempDir;

TEST(FileLockTest, SecondHolderFailsUntilReleased) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  auto first = lockFile(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_FALSE(lockFile(path));  // same process, its own open

  // Another process cannot take it either.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit status 0 means the lock was refused. _exit skips destructors, so the child's copy of dir
  // does not delete the directory the parent still uses.
  if (child == 0) ::_exit(lockFile(path) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->release();
  first->release();
  EXPECT_FALSE(first->held());
  auto again = lockFile(path);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(FileLockTest, DestructionReleasesAndMovesKeepTheLock) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  {
    auto lock = lockFile(path);
    ASSERT_TRUE(lock);
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    lock->release();  // the moved-from object holds nothing and must not drop the lock
    EXPECT_FALSE(lockFile(path));
  }
  EXPECT_TRUE(lockFile(path));
}

TEST(FileLockTest, FailsWhereTheFileCannotBeOpened) {
  TempDir dir;
  EXPECT_FALSE(lockFile(dir / "missing/agent.lock"));
  // The link dangles, so an open that followed it would create the target; the last check shows
  // that none appeared.
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  EXPECT_FALSE(lockFile(dir / "link.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace halvestra::platform
