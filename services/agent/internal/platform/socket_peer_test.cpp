/*
 * Checks that tcpPeerOwner, given the accepted end of a loopback TCP connection, reports the user
 * who owns the connecting socket. Both tests open a Listener and reach it through connectTo. The
 * first connects from the test's own process, the second from a forked child that has switched to
 * uid 65534, so the expected owner differs from the user running the test.
 */
#include "internal/platform/socket_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvestra::platform {
namespace {

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound to port 0, so the kernel picked a free port and only getsockname can
    // tell which one.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

int connectTo(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

TEST(SocketPeer, TheConnectingSocketsOwnerIsFound) {
  Listener l;
  int client = connectTo(l.port);
  ASSERT_GE(client, 0);
  int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(tcpPeerOwner(accepted), currentUser());
  ::close(client);
  ::close(accepted);
  EXPECT_EQ(tcpPeerOwner(-1), std::nullopt);
}

TEST(SocketPeer, AnotherUsersSocketIsToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the child of a threaded process.
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) ::_exit(2);
    int c = connectTo(l.port);
    if (c < 0) ::_exit(3);
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(c, &b, 1);  // until the parent closes
    ::_exit(0);
  }
  char b;
  // The child writes this byte only after its connect succeeded, so a connection is already queued
  // for accept4.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(tcpPeerOwner(accepted), 65534u);
  ::close(accepted);
  // Closing the accepted end lets the child's blocking read return, so the wait can finish.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace halvestra::platform
