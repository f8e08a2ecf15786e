/*
 * Tests when a candidate capability counts as registered, and that it refuses to send calls
 * through a browser that is not its own. The fixture builds by hand what a running phase holds: a
 * registration under the operation id, an entry in the service's table that points at the
 * capability, and a capability bound to the manager's root. The registration test rebuilds that
 * state for every case, spoils one condition, and expects both registered() and check() to say no.
 * The call test hands the capability a foreign browser and counts what reaches it.
 */
#include "cookiebatch/candidates/batch_candidate_capability.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cookiebatch/candidates/batch_candidate_service.h"
#include "core/ids.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/task_group.h"

namespace halvestra {
namespace {

class BatchCandidateCapabilityTest : public ProfileDataTest {
 public:
  void SetUp() override {
    ProfileDataTest::SetUp();
    service = std::make_unique<BatchCandidateService>(*manager);
    phases = std::make_unique<TaskGroup>(*manager, TaskGroupPlaces{});
    cap = std::make_unique<batchCandidateCapability>();
    cap->m = manager.get();
    cap->service = service.get();
    cap->expires = batchUnixNow() + 60;
    cap->binding.data.root = root.path();
    cap->binding.data.request.operationId = op;
    // The table and the Locked calls are used under the manager's mutex here, just as the phase
    // uses them.
    std::lock_guard lock(manager->mu);
    service->batchCookieCandidates[op] = cap.get();
    auto entered = phases->enterLocked([] {}, batchCandidateContractError(), op);
    ASSERT_TRUE(entered);
    registration = std::move(*entered);
    // The capability is given a pointer to this member, so a case that releases the registration
    // changes what the capability sees.
    cap->registration = &registration;
  }
  void TearDown() override {
    {
      // The table is emptied before cap is destroyed, so that it holds no dangling pointer, and
      // the inner scope frees the mutex before the objects below are torn down.
      std::lock_guard lock(manager->mu);
      service->batchCookieCandidates.clear();
      registration.releaseLocked();
    }
    cap.reset();
    phases.reset();
    service.reset();
    ProfileDataTest::TearDown();
  }

  Manager& m() { return *manager; }

  const std::string op = newID();
  std::unique_ptr<BatchCandidateService> service;
  // The phase's registration, as the phase holds it.
  std::unique_ptr<TaskGroup> phases;
  GroupTask registration;
  std::unique_ptr<batchCandidateCapability> cap;
};

TEST_F(BatchCandidateCapabilityTest, registeredOnlyAsTheTablesHoldIt) {
  EXPECT_TRUE(cap->registered());
  std::ostringstream log;
  log << *cap;
  EXPECT_EQ(log.str(), "{}");
  using Edit = std::function<void(BatchCandidateCapabilityTest&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"another capability under the id",
       [](auto& t) {
         // Static, because the table keeps this pointer after the edit returns, until TearDown
         // clears it.
         static batchCandidateCapability other;
         std::lock_guard lock(t.m().mu);
         t.service->batchCookieCandidates[t.op] = &other;
       }},
      {"cancel missing",
       [](auto& t) {
         std::lock_guard lock(t.m().mu);
         t.registration.releaseLocked();
       }},
      {"at its expiry", [](auto& t) { t.cap->expires = batchUnixNow(); }},
      {"context ended",
       [](auto& t) {
         auto [ctx, cancel] = withCancel(Context());
         cancel();
         t.cap->ctx = ctx;
       }},
      {"manager closing",
       [](auto& t) {
         std::lock_guard lock(t.m().mu);
         t.m().closing = true;
       }},
      {"other root", [](auto& t) { t.cap->binding.data.root += "/x"; }},
      {"dead", [](auto& t) { t.cap->kill(); }},
  };
  for (const auto& [label, edit] : cases) {
    // TearDown comes first because the framework has already run SetUp once for this test; the
    // state left by the last case is torn down by the framework in turn.
    TearDown();
    SetUp();
    edit(*this);
    EXPECT_FALSE(cap->registered()) << label;
    EXPECT_FALSE(cap->check()) << label;
  }
}

TEST_F(BatchCandidateCapabilityTest, callSendsOnlyStorageMethodsToItsActiveBrowser) {
  // A staged browser that is not this capability's candidate browser.
  struct Foreign : cookieStageBrowser {
    int calls = 0;
    Result<void> call(const Context&, const std::string&, const json::Value*,
                      json::Value*) override {
      ++calls;
      return {};
    }
    bool close() override { return false; }
  } foreign;
  for (const char* method :
       {"Browser.getVersion", "Browser.close", "Storage.getCookies", "Storage.clearCookies",
        "Storage.setCookies", "Network.getAllCookies"}) {
    auto r = cap->call(foreign, method, nullptr, nullptr);
    ASSERT_FALSE(r) << method;
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << method;
    EXPECT_EQ(e->Code, "cookie_batch_candidate_contract_invalid") << method;
  }
  // A refusal must come before anything is sent, so the error code alone would not be enough.
  EXPECT_EQ(foreign.calls, 0);
}

}  // namespace
}  // namespace halvestra
