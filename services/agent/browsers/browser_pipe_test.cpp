// The DevTools pipe against the fake browser, which plays the faults a real browser rarely shows.
#include "browsers/browser_pipe.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/platform/job.h"
#include "tests/support/build_paths.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

// The comma operator makes the helper path part of a namespace-scope initializer, so it is set
// before the tests in this file start a browser; the bool exists only to carry the call.
const bool helperNamed = (platform::setJobHelperPath(testing::jobHelperProgram()), true);

// The mode goes to the fake as --fake-pipe=<mode>, with any further arguments after it. ASSERT
// macros cannot be used in a function that returns a value, so a failed start is recorded by
// EXPECT and answered with null; each caller asserts the pointer before using it.
std::unique_ptr<browserPipe> startFake(const std::string& mode, std::vector<std::string> extra = {}) {
  auto held = holdExecutable(testing::fakeBrowserProgram());
  EXPECT_TRUE(held);
  std::vector<std::string> args{"--fake-pipe=" + mode};
  args.insert(args.end(), extra.begin(), extra.end());
  auto pipe = startOwnedBrowserPipe(**held, args);
  EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error().message());
  return pipe ? std::move(*pipe) : nullptr;
}

// Expected texts are built from the pipe error's own message, so the tests fix only the suffix
// that tells the faults apart.
std::string pipeText(const std::string& suffix) { return browserPipeError().message() + suffix; }

// Each mode gets a fresh browser, because a pipe that has failed once answers no later call. The
// forced column is true exactly in the rows that expect an error.
TEST(BrowserPipe, AnswersAreMatchedAndFaultsFailThePipeForGood) {
  struct Case {
    std::string mode;
    std::string error;  // empty: the call succeeds
    bool forced;        // whether close had to force the browser
  } cases[] = {
      {"ok", "", false},
      {"events-first", "", false},
      {"old-id", pipeText(" (unexpected response)"), true},
      {"error-and-result", pipeText(" (protocol code 7)"), true},
      {"array-result", pipeText(" (unexpected response)"), true},
      {"no-result", pipeText(" (unexpected response)"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto pipe = startFake(c.mode);
    ASSERT_TRUE(pipe);
    json::Value result;
    auto r = pipe->call(Context::background(), "Browser.getVersion", nullptr, &result);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(result.find("product"));
      EXPECT_EQ(result.find("product")->asString(), "FakeBrowser/1.0");
      // A second request carries the next id and is matched too.
      EXPECT_TRUE(pipe->call(Context::background(), "Storage.getCookies", nullptr, nullptr));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(is<browserPipeBroken>(r.error()));
      // This wait stands before close, so it shows that the failed call itself ended the browser
      // rather than the closing below.
      EXPECT_TRUE(pipe->process()->waitDoneFor(5s)) << "the browser is terminated";
      auto again = pipe->call(Context::background(), "Browser.getVersion", nullptr, nullptr);
      ASSERT_FALSE(again);
      EXPECT_TRUE(isError(again.error(), browserPipeError()));
    }
    EXPECT_EQ(pipe->close(), c.forced);
    EXPECT_EQ(pipe->close(), c.forced) << "a second close answers the same";
    EXPECT_TRUE(pipe->process()->waitDoneFor(5s));
    EXPECT_EQ(pipe->process()->retirementError(), std::nullopt);
  }
}

// The size asked for counts the whole message, envelope included, so the limit is tested on what
// crosses the pipe and not on the payload alone.
TEST(BrowserPipe, MessagesUpToTheLimitPassAndOneByteMoreFails) {
  for (size_t bytes : {browserPipeMessageLimit, browserPipeMessageLimit + 1}) {
    SCOPED_TRACE(bytes);
    auto pipe = startFake("ok");
    ASSERT_TRUE(pipe);
    json::Value params = json::Value::object();
    params.set("bytes", static_cast<unsigned long long>(bytes));
    json::Value result;
    auto r = pipe->exchange(Context::background(), "Fake.big", &params, &result);
    if (bytes == browserPipeMessageLimit) {
      ASSERT_TRUE(r) << r.error().message();
      // The envelope is 26 bytes long with an id of one digit, which holds because this is the
      // first request on a new pipe. The payload must therefore be 26 bytes shorter than the size
      // asked for.
      EXPECT_EQ(result.find("p")->asString().size(), bytes - std::string(R"({"id":1,"result":{"p":""}})").size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), pipeText(" (read failed)"));
    }
    pipe->close();
  }
}

// The three refusals share one pipe. The plain call after them and the unforced close at the end
// prove that none of them broke it.
TEST(BrowserPipe, RefusalsBeforeTheRequestLeaveThePipeUsable) {
  auto pipe = startFake("ok");
  ASSERT_TRUE(pipe);
  auto closed = pipe->call(Context::background(), "Target.createTarget", nullptr, nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "浏览器控制方法未开放");

  // The value alone already fills the whole request limit, so the JSON around it pushes the
  // request over.
  json::Value big = json::Value::object();
  big.set("value", std::string(browserPipeRequestLimit, 'x'));
  auto tooBig = pipe->exchange(Context::background(), "Storage.setCookies", &big, nullptr);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "浏览器控制请求格式或大小无效");

  // The context has ended before the call begins, so the error carries no pipe suffix; a cancel
  // during the wait adds " (read failed)", as the next test expects.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  auto early = pipe->call(ended, "Browser.getVersion", nullptr, nullptr);
  ASSERT_FALSE(early);
  EXPECT_TRUE(isContextError(early.error()));
  EXPECT_EQ(early.error().message(), "context canceled");

  EXPECT_TRUE(pipe->call(Context::background(), "Browser.getVersion", nullptr, nullptr));
  EXPECT_FALSE(pipe->close());
}

TEST(BrowserPipe, CancellingDuringAnExchangeEndsTheBrowserAtOnce) {
  auto pipe = startFake("silent");
  ASSERT_TRUE(pipe);
  auto [ctx, cancel] = withCancel(Context::background());
  // The cancel comes while the call waits for the answer that never comes. The bound runs from
  // the cancel itself: under load the canceller may wake well after its 200 ms, and that delay
  // says nothing about how soon the call gives up.
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    // Taken before cancel(), so a call that is ended by the cancel cannot return earlier than this
    // time.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = pipe->call(ctx, "Browser.getVersion", nullptr, nullptr);
  auto returnedAt = std::chrono::steady_clock::now();
  // The join must come before cancelledAt is read, since the other thread writes it without a
  // lock. It must also precede the first ASSERT below: leaving the test with a joinable thread
  // would end the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isContextError(r.error()));
  EXPECT_EQ(r.error().message(), "context canceled (read failed)");
  EXPECT_GE(returnedAt, cancelledAt) << "the call ended before it was cancelled";
  EXPECT_LT(returnedAt - cancelledAt, 150ms);
  EXPECT_TRUE(pipe->process()->waitDoneFor(5s));
  EXPECT_TRUE(pipe->close()) << "terminated, so forced";
}

TEST(BrowserPipe, ABrowserThatEndsOrGoesSilentIsReportedAsForcedOrBroken) {
  // It exits in the middle of a request: the read fails.
  {
    auto pipe = startFake("exit-mid-request");
    ASSERT_TRUE(pipe);
    auto r = pipe->call(Context::background(), "Browser.getVersion", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), pipeText(" (read failed)"));
    pipe->close();
    EXPECT_EQ(pipe->process()->exitCode(), 3u);
  }
  // It has gone before the request: the write fails, and SIGPIPE does not end this process.
  {
    auto pipe = startFake("ok", {"--fake-exit=0"});
    ASSERT_TRUE(pipe);
    // Waiting for the exit makes the write the step that fails. Without it the request might still
    // be sent to a living process and the error would be that of a read.
    ASSERT_TRUE(pipe->process()->waitDoneFor(5s));
    auto r = pipe->call(Context::background(), "Browser.getVersion", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), pipeText(" (write failed)"));
    // The browser had left by itself, so there was nothing to force, even though the pipe is
    // broken.
    EXPECT_FALSE(pipe->close());
  }
  // It never answers Browser.close: after three seconds it is terminated and reported forced.
  {
    auto pipe = startFake("no-close-answer");
    ASSERT_TRUE(pipe);
    // An ordinary call succeeds first, so the answer to the close request is the one thing this
    // browser withholds.
    EXPECT_TRUE(pipe->call(Context::background(), "Browser.getVersion", nullptr, nullptr));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(pipe->close());
    auto took = std::chrono::steady_clock::now() - before;
    // The lower bound shows that close gave the browser its full three seconds; the upper one
    // leaves three more for the termination on a loaded machine.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
  }
}

}  // namespace
}  // namespace halvestra
