// Controlled extension sessions on the service itself, with Debian's Chromium as "chrome" visible
// on a private X display: an end that could not be counted clean holds the profile in the data
// gate only until its browser has ended and the run's end is committed; a client that leaves
// during its start leaves no browser, and the profile list answers while the start runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "browsers/browser_trust.h"
#include "extensions/extension_session_service.h"
#include "internal/platform/job.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/data_gate.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUnavailable = "扩展会话归属、来源或实际回执未完整确认；不会重放加载";

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string();
}

int statusOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Status : 0;
}

struct Answer {
  Result<void> result;
  json::Value data;
};

class ExtensionSessionEndTest : public ProfileDataTest {
 protected:
  static inline std::unique_ptr<testing::XDisplay> x;
  static void SetUpTestSuite() { x = testing::XDisplay::start({}); }
  static void TearDownTestSuite() { x.reset(); }

  void SetUp() override {
    ProfileDataTest::SetUp();
    platform::setJobHelperPath(testing::jobHelperProgram());
    display.emplace("DISPLAY", x->display());
    manager->browsers = discoverBrowsers();
    service = newExtensionSessionService(*manager);
    fs::create_directories(folder.path() + "/ext");
    std::ofstream(folder.path() + "/ext/manifest.json")
        << R"({"manifest_version":3,"name":"Tiny Session","version":"1.2"})";
  }
  void TearDown() override {
    service->close();
    service.reset();
    ProfileDataTest::TearDown();
  }

  Answer serve(const Context& ctx, std::string_view operation, const std::string& sessionId, const std::string& body) {
    Answer a;
    a.result = service->serve(ctx, operation, sessionId, [&](const json::Value& v) -> Result<void> {
      a.data = v;
      return {};
    }, body);
    return a;
  }
  Answer serve(std::string_view operation, const std::string& sessionId = "", const std::string& body = "") {
    return serve(Context::background(), operation, sessionId, body);
  }
  std::string previewBody(const std::string& id) {
    json::Value v = json::Value::object();
    v.set("profileId", json::Value(id));
    v.set("sourceDirectory", json::Value(folder.path() + "/ext"));
    return json::write(v);
  }
  // The start of what a fresh preview of the profile saw.
  std::string startBody(const std::string& id) {
    Answer p = serve("preview", "", previewBody(id));
    EXPECT_TRUE(p.result) << p.result.error().message();
    json::Value v = json::Value::object();
    v.set("profileId", json::Value(id));
    v.set("sourceDirectory", json::Value(folder.path() + "/ext"));
    for (const char* name : {"sourceSha256", "profileSha256", "profileUpdatedAt", "browserVersion", "executableSha256"}) {
      v.set(name, json::Value(member(p.data, name)));
    }
    v.set("confirmExecution", json::Value(true));
    return json::write(v);
  }
  std::shared_ptr<ownedProcess> browserOf(const std::string& id) {
    std::lock_guard lock(manager->mu);
    const runningProfile* run = manager->runLocked(id);
    return run == nullptr ? nullptr : run->process;
  }
  int64_t openRuns(const std::string& id) {
    return count("SELECT count(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", {id});
  }

  std::optional<platform::testing::ScopedEnv> display;
  testing::TempDir folder;
  std::shared_ptr<ExtensionSessionService> service;
};

TEST_F(ExtensionSessionEndTest, AnUncleanEndHoldsTheProfileUntilItsBrowserEndedAndTheRunCommitted) {
  const Profile profile = createProfile();
  // What settles the mark once the browser is gone: the next data task, or the session's close.
  for (const std::string settler : {"data task", "close"}) {
    SCOPED_TRACE(settler);
    Answer started = serve("start", "", startBody(profile.id));
    ASSERT_TRUE(started.result) << started.result.error().message();
    const std::string sid = member(started.data, "sessionId");
    const std::shared_ptr<ownedProcess> browser = browserOf(profile.id);
    ASSERT_TRUE(browser);
    const int64_t exitsBefore = count("SELECT count(*) FROM audit WHERE action='exit' AND entity_id=?", {profile.id});

    // Stopped, the browser neither takes its close nor ends until it is let go on: the close
    // retires the session before the browser has ended, and the end counts unclean.
    ASSERT_EQ(kill(static_cast<pid_t>(browser->pid()), SIGSTOP), 0);
    service->retireAtCloseForTesting = true;
    Answer unclean = serve("close", sid);
    service->retireAtCloseForTesting = false;
    ASSERT_FALSE(unclean.result);
    EXPECT_EQ(unclean.result.error().message(), kUnavailable);

    // While the browser lives the service is blocked and the gate refuses data tasks and starts.
    EXPECT_FALSE(serve("preview", "", previewBody(profile.id)).result);
    auto reserved = manager->reserveSnapshotData(profile.id);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(statusOf(reserved.error()), 409);
    auto restarted = manager->start(Context::background(), profile.id);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(statusOf(restarted.error()), 409);
    EXPECT_FALSE(browser->isDone());

    ASSERT_EQ(kill(static_cast<pid_t>(browser->pid()), SIGCONT), 0);
    ASSERT_TRUE(browser->waitDoneFor(60s));
    if (settler == "close") {
      Answer closed = serve("close", sid);
      ASSERT_TRUE(closed.result) << closed.result.error().message();
      EXPECT_EQ(json::write(closed.data), R"({"sessionId":")" + sid + R"(","profileId":")" + profile.id +
                                              R"(","closed":true,"runRetired":true})");
    }
    auto settled = manager->reserveSnapshotData(profile.id);
    ASSERT_TRUE(settled) << messageOf(settled.error());
    settled->release();
    // The run's end was committed once, audited.
    EXPECT_EQ(openRuns(profile.id), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='exit' AND entity_id=?", {profile.id}), exitsBefore + 1);
    // No unsettled end is left: the service answers again, and the session closes cleanly.
    EXPECT_TRUE(serve("close", sid).result);
    Answer previewed = serve("preview", "", previewBody(profile.id));
    EXPECT_TRUE(previewed.result) << previewed.result.error().message();
  }
}

TEST_F(ExtensionSessionEndTest, AClientLeavingDuringItsStartLeavesNoBrowserAndTheListAnswersMeanwhile) {
  const Profile profile = createProfile();
  const std::string body = startBody(profile.id);
  Latch runStarted, goOn;
  service->startedRunForTesting = [&] {
    runStarted.trigger();
    goOn.wait();
  };
  auto [ctx, leave] = withCancel(Context::background());
  Answer started;
  std::thread client([&, ctx = ctx] { started = serve(ctx, "start", "", body); });
  ASSERT_TRUE(runStarted.waitFor(60s));

  // The start holds nothing the list waits for.
  auto listed = manager->listProfiles(false, "", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "running");
  const std::shared_ptr<ownedProcess> browser = browserOf(profile.id);
  ASSERT_TRUE(browser);

  leave();
  goOn.trigger();
  client.join();
  service->startedRunForTesting = nullptr;
  ASSERT_FALSE(started.result);
  EXPECT_EQ(started.result.error().message(), kUnavailable);
  EXPECT_TRUE(browser->isDone());
  EXPECT_FALSE(browserOf(profile.id));
  EXPECT_EQ(openRuns(profile.id), 0);
  // The start's end was clean: nothing holds the profile.
  auto reserved = manager->reserveSnapshotData(profile.id);
  EXPECT_TRUE(reserved) << messageOf(reserved.error());
}

}  // namespace
}  // namespace halvestra
