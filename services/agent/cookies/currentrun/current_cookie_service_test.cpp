// The controlled start's ways out when its browser misbehaves. The manager, the store and the
// proven Chromium record are real; the process behind the pipe is the fake browser, started by a
// stand-in that proves no executable (its pipe's origin names none), so that a run it makes
// never holds as bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "browsers/held_executable.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "runtime/manager.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

class ControlledStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setJobHelperPath(testing::jobHelperProgram());
    auto s = openStoreWithHooks(root.path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    manager = std::make_unique<Manager>(*store, root.path());
    static const std::vector<Browser> installed = discoverBrowsers();
    manager->browsers = installed;
    for (const Browser& b : installed) {
      if (b.ID == "chrome" && b.Available) chrome = b;
    }
    ASSERT_TRUE(chrome.Available) << "Debian's chromium is not proven as chrome";
    service = std::make_unique<CurrentCookieService>(*manager);
    ASSERT_TRUE(service->initialize(Context::background()));
    ProfileInput in;
    in.name = "p";
    in.browser = "chrome";
    auto p = saveProfile(*store, "", in);
    ASSERT_TRUE(p) << p.error().message();
    profile = *p;
  }

  void TearDown() override {
    service->close();
    EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(20s));
    EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, 20s));
    EXPECT_TRUE(browserPipeReapers().waitFor(20s));
  }

  // Controlled runs start the fake browser with these switches before the run's command line.
  void standIn(std::vector<std::string> fakeArgs) {
    service->startPipeForTesting = [this, fakeArgs](const Context&, const std::string& dir, const Browser& b,
                                                    const Profile& p) -> Result<std::unique_ptr<browserPipe>> {
      auto held = holdExecutable(testing::fakeBrowserProgram());
      if (!held) return fail(held.error());
      std::vector<std::string> args = fakeArgs;
      for (std::string& a : configuredLiveBrowserArgs(dir, p)) args.push_back(std::move(a));
      auto pipe = startOwnedBrowserPipe(**held, std::move(args));
      if (!pipe) return fail(pipe.error());
      (*pipe)->origin = browserPipeOrigin{dir, b.ID, b.Version, "", ""};
      std::lock_guard lock(mu);
      processes.push_back((*pipe)->process());
      return pipe;
    };
  }

  // The start through the service, on a task of its own; a start that does not answer within
  // the bound is a hung agent, and the test binary ends there rather than hang with it.
  Result<currentCookieAPIReply> startWithin(std::chrono::seconds bound) {
    std::string body = R"({"format":"halvestra.local-current-run-cookie-start-request","version":1,"profileId":")" +
                       profile.id + R"(","expectedUpdatedAt":")" + profile.updatedAt +
                       R"(","expectedBrowserVersion":")" + chrome.Version +
                       R"(","mode":"configured","confirmControlledStart":true,"confirmReadOnly":true})";
    auto answer = std::make_shared<std::promise<Result<currentCookieAPIReply>>>();
    auto answered = answer->get_future();
    std::thread starter([this, answer, body]() mutable {
      answer->set_value(service->perform(Context::background(), "start", "", body));
    });
    if (answered.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the controlled start did not answer within " << bound.count() << " s";
      std::fflush(stdout);
      std::_Exit(1);
    }
    starter.join();
    return answered.get();
  }

  void expectRefused(const Result<currentCookieAPIReply>& r) {
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, 422);
    EXPECT_EQ(e->Code, "current_cookie_public_contract_invalid");
  }

  // Nothing of the start is left: no run or reservation of the profile, no open run row, the
  // manager's mutex free, and every stand-in browser ended.
  void expectReleased() {
    {
      std::unique_lock lock(manager->mu, std::try_to_lock);
      ASSERT_TRUE(lock.owns_lock()) << "the manager's mutex is still held";
      EXPECT_FALSE(manager->runningLocked(profile.id));
      EXPECT_FALSE(manager->startingLocked(profile.id));
    }
    EXPECT_EQ(count("SELECT count(*) FROM runs WHERE stopped_at IS NULL"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"), 0);
    std::lock_guard lock(mu);
    ASSERT_FALSE(processes.empty());
    for (const auto& p : processes) EXPECT_TRUE(p->waitDoneFor(10s)) << "a stand-in browser still runs";
  }

  int64_t count(const std::string& sql) {
    return store->withConnection([&](Database& db) {
      auto row = db.queryRow(sql);
      return row && *row ? intOf((**row)[0]) : int64_t{-1};
    });
  }

  testing::TempDir root;
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<CurrentCookieService> service;
  Browser chrome;
  Profile profile;
  std::mutex mu;
  std::vector<std::shared_ptr<ownedProcess>> processes;
};

// A browser that never answers its version holds the manager's mutex only as long as the bound:
// the start is refused, the pipe closed and the profile free for the next start.
TEST_F(ControlledStartTest, ABrowserThatNeverAnswersItsVersionIsRefusedWithinTheBound) {
  standIn({"--fake-pipe=silent"});
  service->versionTimeoutForTesting = 300ms;
  const auto began = std::chrono::steady_clock::now();
  expectRefused(startWithin(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  expectReleased();
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);

  // The next start of the same profile gets as far as its own browser again.
  expectRefused(startWithin(8s));
  std::lock_guard lock(mu);
  EXPECT_EQ(processes.size(), 2u);
}

// A run that is registered and then found not to hold as bound is closed by the start with both
// locks released (its retirement takes them): the start answers 422 and the run's end is
// recorded.
TEST_F(ControlledStartTest, ARegisteredRunThatDoesNotHoldIsClosedAndItsEndRecorded) {
  standIn({"--fake-product=Chrome/" + chrome.Version});
  expectRefused(startWithin(30s));
  expectReleased();
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE profile_id='" + profile.id + "' AND stopped_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace halvestra
