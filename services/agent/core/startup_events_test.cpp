/*
 * Pins down the exact bytes of the event lines and how writing them behaves. The first three tests
 * compare whole strings, so a changed member order, escape or line feed fails them; the last two
 * write to a real pipe, one with a reader and one after the reader has gone.
 */
#include "core/startup_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvestra {
namespace {

TEST(StartupEventsTest, ReadyLineHoldsSevenMembersInOrder) {
  EXPECT_EQ(readyLine("http://127.0.0.1:5/local/v1", "ab"),
            "{\"baseUrl\":\"http://127.0.0.1:5/local/v1\",\"event\":\"ready\",\"minDesktopVersion\":\"0.35.14\","
            "\"protocolVersion\":1,\"schemaVersion\":63,\"token\":\"ab\",\"version\":\"0.35.314\"}\n");
}

TEST(StartupEventsTest, StatusLineEscapesMarkup) {
  EXPECT_EQ(startupStatusLine("database_check", "a<b>&\"c"),
            "{\"event\":\"startup_status\",\"message\":\"a\\u003cb\\u003e\\u0026\\\"c\",\"stage\":\"database_check\"}\n");
}

TEST(StartupEventsTest, ErrorLineKeepsOnlyStartupErrors) {
  const std::string failed =
      "{\"event\":\"startup_error\",\"code\":\"startup_failed\",\"message\":\"" + std::string(startupFailedMessage) + "\"}\n";
  const std::string locked = "{\"event\":\"startup_error\",\"code\":\"data_root_locked\",\"message\":\"m\"}\n";
  Error se = Error::fromStartup(StartupError{"data_root_locked", "m"});
  Error api = Error::fromApi(apiError{409, "conflict", "x"});

  EXPECT_EQ(startupErrorLine(Error("listen must use 127.0.0.1")), failed);
  EXPECT_EQ(startupErrorLine(api), failed);
  EXPECT_EQ(startupErrorLine(se), locked);
  EXPECT_EQ(startupErrorLine(wrap(se, "open database")), locked);
  // The StartupError sits in the second part of the join, one wrap down, and must still be found.
  EXPECT_EQ(startupErrorLine(join(Error("other"), wrap(se, "step"))), locked);
}

TEST(StartupEventsTest, WritesWholeLineToFd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Error se = Error::fromStartup(StartupError{"c", "m"});
  ASSERT_TRUE(writeStartupFailure(fds[1], se));
  // With the write end still open, the read loop would wait for more instead of seeing the end of
  // the file.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(got, startupErrorLine(se));
}

// The desktop client may stop reading after the ready line; later lines must fail quietly
// instead of ending the process with SIGPIPE.
TEST(StartupEventsTest, ClosedReaderIsAWriteErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto r = writeEventLine(fds[1], startupStatusLine("s", "m"));
  EXPECT_FALSE(r);
  // Nothing left pending for this thread to trip over later.
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was merely blocked during the write would still be pending here.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  close(fds[1]);
}

}  // namespace
}  // namespace halvestra
