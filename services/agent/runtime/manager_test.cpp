/*
 * Checks how the runtime tables of a Manager shape what callers see: the status and pid of a
 * profile, and which updates, deletions and proxy changes are refused. A test creates profiles in
 * a real store, places entries in the tables under mu, calls the public method and compares the
 * error and the audit count, which must not move on a refusal. The last two tests cover shutdown:
 * it must cancel an installed-browser read that is blocked, and run its steps in the declared
 * order. No browser is started for any of this.
 */
#include "runtime/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browsers/installed_browsers.h"
#include "browsers/owned_process_test_support.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/store.h"
#include "tests/support/temp_dir.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

// The runtime tables are filled by hand here: launches, data tasks and the recovery pass are
// what fill them in the running agent.
class ManagerTest : public ManagerStoreTest {
 protected:
  void SetUp() override {
    ManagerStoreTest::SetUp();
  }

  // Gives -1 when the query fails or returns no row, which no real count can equal. The first
  // column must be an integer.
  int64_t count(const std::string& sql) {
    return store->withConnection([&](Database& db) {
      auto row = db.queryRow(sql);
      return row && *row ? std::get<int64_t>((**row)[0]) : int64_t{-1};
    });
  }
  int64_t audits() { return count("SELECT count(*) FROM audit"); }

  // A failed save is recorded without ending the test, and an empty Profile comes back. The
  // browser is left at its default, which the product switch test relies on.
  Profile create(const std::string& proxyId = "") {
    ProfileInput in;
    in.name = "p";
    in.proxyId = proxyId;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }

  // The tests later save this proxy again with the same host and port, so that only the name
  // differs.
  std::string createProxy() {
    auto p = manager->saveProxy("", "px", "http", "127.0.0.1", 8080, "", "", false);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : std::string();
  }

  // Runs edit with mu held and releases it before returning, so the manager's methods are called
  // afterwards without the lock. The caller must not hold mu already.
  void withTables(const std::function<void(Manager&)>& edit) {
    std::lock_guard lock(manager->mu);
    edit(*manager);
  }

  // The ASSERT ends only this helper; the calling test goes on after a missing API error.
  static void expectRefusal(const Error& err, int status, const std::string& code, const std::string& message) {
    const apiError* e = findApiError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Code, code);
    EXPECT_EQ(e->Message, message);
  }

};

enum class Hold { dataBusy, running, starting, recovery };

// Places an entry for the profile in the table that h selects. Calling it several times for one id
// stacks the states, which is how the tests find out which one is reported first.
void hold(Manager& m, const std::string& id, Hold h) {
  switch (h) {
    case Hold::dataBusy: ManagerTesting::dataBusy(m)[id] = true; break;
    // The process object only carries a pid, 4321, which the status test expects back.
    case Hold::running: ManagerTesting::runs(m)[id].process = ownedProcessAccess::retiredWithPid(4321); break;
    case Hold::starting: ManagerTesting::starting(m)[id] = startReservation{}; break;
    // The pid 0 still makes an entry: the profile is held by being in the table, not by the value.
    case Hold::recovery: ManagerTesting::recovery(m)[id] = 0; break;
  }
}

// Some cases combine states to fix which one wins. A run that is stopping and has a terminalErr
// reads as recovery_pending, and a start reads as starting even beside a recovery entry. The pid
// comes from a run only: the recovery entry's 77 is reported as 0.
TEST_F(ManagerTest, StatusComesFromTheRuntimeTables) {
  struct Case {
    std::function<void(Manager&, const std::string&)> fill;
    std::string status;
    int64_t pid;
  } cases[] = {
      {[](Manager&, const std::string&) {}, "stopped", 0},
      {[](Manager& m, const std::string& id) { hold(m, id, Hold::running); }, "running", 4321},
      {[](Manager& m, const std::string& id) {
         hold(m, id, Hold::running);
         ManagerTesting::runs(m)[id].stopping = true;
       },
       "stopping", 4321},
      {[](Manager& m, const std::string& id) {
         hold(m, id, Hold::running);
         ManagerTesting::runs(m)[id].stopping = true;
         ManagerTesting::runs(m)[id].terminalErr = Error("run end not confirmed");
       },
       "recovery_pending", 4321},
      {[](Manager& m, const std::string& id) {
         hold(m, id, Hold::starting);
         ManagerTesting::recovery(m)[id] = 77;
       },
       "starting", 0},
      {[](Manager& m, const std::string& id) { ManagerTesting::recovery(m)[id] = 77; }, "recovery_pending", 0},
  };
  for (const Case& c : cases) {
    const Profile p = create();
    withTables([&](Manager& m) { c.fill(m, p.id); });
    auto one = manager->getProfile(p.id);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->status, c.status);
    EXPECT_EQ(one->pid, c.pid);
    // The list has to give the same status and pid as the single read.
    auto list = manager->listProfiles(false, "", "");
    ASSERT_TRUE(list);
    // Profiles of earlier cases are still in the store, so only this case's own is compared.
    for (const Profile& listed : *list) {
      if (listed.id != p.id) continue;
      EXPECT_EQ(listed.status, c.status);
      EXPECT_EQ(listed.pid, c.pid);
    }
    // Emptied so that the next case starts without entries of this one.
    withTables([](Manager& m) {
      ManagerTesting::runs(m).clear();
      ManagerTesting::starting(m).clear();
      ManagerTesting::recovery(m).clear();
    });
  }
}

TEST_F(ManagerTest, ReadsAttachTheRuntimeVersion) {
  const Profile with = create(), without = create();
  // The version row is written straight into the table, as no browser runs here to record one.
  store->withConnection([&](Database& db) {
    const SqlValue args[] = {with.id};
    return db.execute("INSERT INTO profile_runtime_versions VALUES(?,'edge','120.0.1.2',1,'2024-01-01T00:00:00Z')",
                      args);
  });
  auto one = manager->getProfile(with.id);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->runtimeVersion.has_value());
  EXPECT_EQ(one->runtimeVersion->browserVersion, "120.0.1.2");
  auto list = manager->listProfiles(false, "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Only the profile with a row gets a version; the other one stays without a value.
  for (const Profile& p : *list) EXPECT_EQ(p.runtimeVersion.has_value(), p.id == with.id);
  EXPECT_FALSE(manager->getProfile(without.id)->runtimeVersion.has_value());
  auto missing = manager->getProfile("no such id");
  ASSERT_FALSE(missing);
  expectRefusal(missing.error(), 404, "not_found", "记录不存在");
}

// Each case drops the first hold of the one before, so the messages show the order of the checks:
// data work, then a run, then a start.
TEST_F(ManagerTest, UpdateRefusesWhatTheRuntimeHolds) {
  struct Case {
    std::vector<Hold> holds;
    std::string message;
  } cases[] = {
      {{Hold::dataBusy, Hold::running, Hold::starting}, "环境浏览数据正在备份或恢复，请等待完成"},
      {{Hold::running, Hold::starting}, "请关闭环境后再修改运行配置"},
      {{Hold::starting}, "环境正在启动，请先关闭或等待启动完成"},
  };
  // Only the name is set, so the browser product stays the same and no switch is involved.
  ProfileInput rename;
  rename.name = "renamed";
  for (const Case& c : cases) {
    const Profile p = create();
    withTables([&](Manager& m) {
      for (Hold h : c.holds) hold(m, p.id, h);
    });
    const int64_t before = audits();
    auto r = manager->updateProfile(p.id, rename);
    ASSERT_FALSE(r);
    expectRefusal(r.error(), 409, "conflict", c.message);
    // A refusal writes no audit entry, and the stored name is still "p".
    EXPECT_EQ(audits(), before);
    EXPECT_EQ(getProfile(*store, p.id)->name, "p");
  }

  // A recovery entry alone does not stop a change of the configuration.
  const Profile held = create();
  // Deletion differs here: it does refuse a profile with a recovery entry.
  withTables([&](Manager& m) { hold(m, held.id, Hold::recovery); });
  auto r = manager->updateProfile(held.id, rename);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "renamed");
}

// A profile counts as used when its data directory has content or a runtime version is recorded.
// The three profiles separate these: an empty directory, a directory with one file, and a record
// alone.
TEST_F(ManagerTest, ABrowserSwitchNeedsAnUnusedProfile) {
  ProfileInput toChrome;
  toChrome.name = "p";
  toChrome.browser = "chrome";
  const std::string mismatch = "已使用或非空环境不能切换 Chrome/Edge 产品，请新建环境；不会覆盖原目录";

  const Profile fresh = create();
  auto dir = profileDataPath(root.path(), fresh.id);
  ASSERT_TRUE(dir);
  // The directory exists but is empty, which still allows the switch.
  std::filesystem::create_directories(*dir);
  auto accepted = manager->updateProfile(fresh.id, toChrome);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->browser, "chrome");

  const Profile used = create();
  dir = profileDataPath(root.path(), used.id);
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  // One file is enough to make the directory count as used.
  std::ofstream(*dir + "/Local State") << "{}";
  auto nonEmpty = manager->updateProfile(used.id, toChrome);
  ASSERT_FALSE(nonEmpty);
  expectRefusal(nonEmpty.error(), 409, "browser_product_mismatch", mismatch);

  const Profile recorded = create();
  // The test puts no files in place for this profile, so the refusal comes from the record.
  store->withConnection([&](Database& db) {
    const SqlValue args[] = {recorded.id};
    return db.execute("INSERT INTO profile_runtime_versions VALUES(?,'edge','120.0.1.2',1,'2024-01-01T00:00:00Z')",
                      args);
  });
  auto withRecord = manager->updateProfile(recorded.id, toChrome);
  ASSERT_FALSE(withRecord);
  expectRefusal(withRecord.error(), 409, "browser_product_mismatch", mismatch);

  // The same product is no switch; the saved profile carries its runtime version.
  ProfileInput rename;
  rename.name = "q";
  // Accepted although the profile has a record, because the record matters only when the product
  // changes.
  auto same = manager->updateProfile(recorded.id, rename);
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(same->runtimeVersion.has_value());
  EXPECT_EQ(same->runtimeVersion->browserProduct, "edge");
}

// Works like the update test with recovery added as the last check, so even a profile held by
// recovery alone can't go to the recycle bin.
TEST_F(ManagerTest, DeleteRefusesWhatTheRuntimeHolds) {
  struct Case {
    std::vector<Hold> holds;
    std::string message;
  } cases[] = {
      {{Hold::dataBusy, Hold::running, Hold::starting, Hold::recovery}, "环境浏览数据正在备份或恢复，请等待完成"},
      {{Hold::running, Hold::starting, Hold::recovery}, "请关闭环境后再移入回收站"},
      {{Hold::starting, Hold::recovery}, "环境正在启动，请先关闭或等待启动完成"},
      {{Hold::recovery}, "环境进程恢复检查尚未完成"},
  };
  for (const Case& c : cases) {
    const Profile p = create();
    withTables([&](Manager& m) {
      for (Hold h : c.holds) hold(m, p.id, h);
    });
    const int64_t before = audits();
    auto r = manager->deleteProfile(p.id);
    ASSERT_FALSE(r);
    expectRefusal(r.error(), 409, "conflict", c.message);
    EXPECT_EQ(audits(), before);
    // The row must still be outside the recycle bin after the refusal.
    EXPECT_FALSE(getProfile(*store, p.id)->deletedAt.has_value());
  }

  const Profile p = create();
  ASSERT_TRUE(manager->deleteProfile(p.id));
  const int64_t before = audits();
  // A second deletion finds no live profile and answers 404 instead of succeeding again, and it
  // adds no audit entry.
  auto again = manager->deleteProfile(p.id);
  ASSERT_FALSE(again);
  expectRefusal(again.error(), 404, "not_found", "记录不存在");
  EXPECT_EQ(audits(), before);
}

// The proxy is in use when a profile naming it is running or only starting. The refusal covers
// even a new name with the same address.
TEST_F(ManagerTest, AProxyInUseCannotChange) {
  const std::string proxy = createProxy();
  const std::string inUse = "此代理正在运行的环境中使用，请先关闭相关环境";
  for (Hold h : {Hold::running, Hold::starting}) {
    const Profile p = create(proxy);
    withTables([&](Manager& m) { hold(m, p.id, h); });
    const int64_t before = audits();
    // A non-empty id changes that proxy; the empty id further down creates one.
    auto r = manager->saveProxy(proxy, "renamed", "http", "127.0.0.1", 8080, "", "", false);
    ASSERT_FALSE(r);
    expectRefusal(r.error(), 409, "conflict", inUse);
    EXPECT_EQ(audits(), before);
    // Creating a proxy is never refused for a running profile.
    EXPECT_TRUE(manager->saveProxy("", "other", "http", "127.0.0.1", 8081, "", "", false));
    // Without this the proxy would still be in use by the first profile during the next round and
    // in the final save.
    withTables([](Manager& m) {
      ManagerTesting::runs(m).clear();
      ManagerTesting::starting(m).clear();
    });
  }

  // A running profile with another proxy, or with none, does not hold this one.
  const Profile other = create();
  withTables([&](Manager& m) { hold(m, other.id, Hold::running); });
  auto r = manager->saveProxy(proxy, "renamed", "http", "127.0.0.1", 8080, "", "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "renamed");
}

// The read blocks on its context, so the thread can end only if shutdown cancels that context. The
// latch makes sure the read is already inside the reader when shutdown begins.
TEST_F(ManagerTest, ShutdownEndsTheInstalledBrowserReadInProgress) {
  Latch entered;
  auto reader = std::make_shared<installedBrowserReader>(
      *manager, *store, std::vector<Browser>{}, [&](const Context& ctx) -> Result<std::vector<Browser>> {
        entered.trigger();
        // Returns once the context is cancelled, which is why its error can be dereferenced on the
        // next line.
        ctx.wait();
        return fail(*ctx.err());
      },
      [this](const installedBrowserReader& r) { return manager->installedBrowserReads.get() == &r; });
  // The predicate above compares against this pointer, so it is set before the thread starts.
  manager->installedBrowserReads = reader;
  Result<void> read;
  std::thread t([&] {
    read = reader->withRead(Context(), [&](const Context& ctx) -> Result<void> {
      auto facts = reader->inspect(ctx);
      if (!facts) return fail(facts.error());
      return {};
    });
  });
  // Shutting down earlier could refuse the read at its start and would not test one in progress.
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(10)));
  manager->shutdown();
  // The thread writes read, so it is looked at only after the join.
  t.join();
  ASSERT_FALSE(read);
  // The caller gets a conflict about the unconfirmed check, not the bare cancellation that the
  // inspection returned.
  expectRefusal(read.error(), 409, "browser_installed_unconfirmed", "当前浏览器安装检查未完整确认；启动目录未更新");
  EXPECT_TRUE(installedBrowserReadsClosing(*manager)->triggered());
}

// Close steps run at the places the composition root declared, whatever order the services were
// built in, around the runtime's own cancels (a step of a phase without places runs in the order
// it came); a dropped registration runs nowhere; the task passes come last.
TEST_F(ManagerTest, ShutdownRunsCloseStepsAtTheirDeclaredPlaces) {
  std::vector<std::string> order;
  auto record = [&order](std::string what) { return [&order, what] { order.push_back(what); }; };
  // Declares first before second in both phases. The registrations below come in another order, so
  // the result must follow these places.
  for (ShutdownPhase phase : {ShutdownPhase::cancel, ShutdownPhase::wait}) {
    for (const char* name : {"first", "second"}) manager->steps.add(ShutdownStep{.phase = phase, .name = name});
  }
  manager->steps.add(ShutdownPass{.stage = "pass_pending", .message = "left", .run = [&](Manager&) -> Result<void> {
                                    order.push_back("pass");
                                    return {};
                                  }});
  {
    // The table of registered cancels belongs to the runtime and is edited under mu.
    std::lock_guard lock(manager->mu);
    ManagerTesting::registeredCancels(*manager)["op"] = record("operations");
  }
  // The returned registrations are kept in variables until shutdown has run, since one that goes
  // out of scope is taken out again.
  auto waitSecond = manager->onShutdown({ShutdownPhase::wait, "second", record("wait second")});
  auto cancelSecond = manager->onShutdown({ShutdownPhase::cancel, "second", record("cancel second")});
  auto cancelFirst = manager->onShutdown({ShutdownPhase::cancel, "first", record("cancel first")});
  // No place was declared for this step; its phase alone puts it ahead of the runtime's own
  // cancels.
  auto early = manager->onShutdown({ShutdownPhase::cancelFirst, "early", record("cancel early")});
  auto waitFirst = manager->onShutdown({ShutdownPhase::wait, "first", record("wait first")});
  // Hands back a latch that is already triggered, so there is nothing left to wait for.
  auto closed = manager->onShutdown({.phase = ShutdownPhase::close, .name = "self", .close = [&] {
                                       order.push_back("close");
                                       auto done = std::make_shared<Latch>();
                                       done->trigger();
                                       return done;
                                     }});
  { auto dropped = manager->onShutdown({ShutdownPhase::cancel, "first", record("dropped")}); }
  manager->shutdown();
  // "wait second" was registered first and still comes after "wait first", and "dropped" is
  // absent.
  EXPECT_EQ(order, (std::vector<std::string>{"cancel early", "operations", "cancel first", "cancel second", "close",
                                             "wait first", "wait second", "pass"}));
}

}  // namespace
}  // namespace halvestra
