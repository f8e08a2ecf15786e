#include "internal/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvestra::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessLiveness, LiveZombieAbsentAndNewerProcesses) {
  auto self = liveProcess(::getpid());
  ASSERT_TRUE(self);
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(self->startedAt, now + 1s);
  EXPECT_TRUE(processAliveSince(::getpid(), now));
  // A run recorded long before this process started names some other program.
  EXPECT_FALSE(processAliveSince(::getpid(), self->startedAt - 1h));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped the child is a zombie, which counts as gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processAlive(child));

  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(0x7fffffff));
}

}  // namespace
}  // namespace halvestra::platform
