#include "internal/platform/handle_inheritance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvestra::platform {
namespace {

// A socket made without the flag, as the network library makes its own, keeps nothing from a
// child until it is marked; the mark leaves its other flags as they were.
TEST(HandleInheritanceTest, MarksASocketCloseOnExecAndLeavesItsOtherFlags) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(keepFromChildProcesses(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  ::close(fd);
  auto closed = keepFromChildProcesses(fd);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "mark close-on-exec: Bad file descriptor");
}

}  // namespace
}  // namespace halvestra::platform
