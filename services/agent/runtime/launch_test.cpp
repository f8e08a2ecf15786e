// The guarded launch, the run end and the operations worker, with the browser start in the
// hands of a launch function that returns a stand-in process. The proxy paths use real loopback
// upstreams and the real adapter.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browsers/browser_trust.h"
#include "browsers/kernel_manifest.h"
#include "browsers/owned_process.h"
#include "browsers/owned_process_test_support.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/operation_stage.h"
#include "core/operations.h"
#include "core/profiles.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/runtime_resource.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "internal/platform/process.h"
#include "internal/proxytunnel/server.h"
#include "relayroute/account_client.h"
#include "relayroute/vip_route_service.h"
#include "runtime/manager.h"
#include "tests/support/build_paths.h"
#include "tests/support/kernel_fixtures.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

// A lease whose close fails: a process that retires with it keeps its retirement error.
struct FailingLease : processLease {
  Result<void> close() override { return fail("lease close failed"); }
};

// Copies the stream until it ends instead of asking for a size first, which matters for files
// under /proc, whose reported size is 0. Zero bytes are kept, and a file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares the whole refusal: status, code and text. The ASSERT inside leaves just this helper, so
// a calling test goes on after an error that carries no apiError; the where text tells which case
// of a table it was.
void expectRefusal(const Error& err, int status, const std::string& code, const std::string& message,
                   const std::string& where = "") {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << where << ": " << err.message();
  EXPECT_EQ(e->Status, status) << where;
  EXPECT_EQ(e->Code, code) << where;
  EXPECT_EQ(e->Message, message) << where;
}

// The fixture puts a fake browser in the place of the real one. A test calls launch, the guarded
// launch does its checks and proxy work, and then calls the launcher, which ends in launchNext;
// that records the process and the proxy the browser was handed. Tests judge a start by these
// records, by the rows in the store and by the manager's maps, which they read under the manager's
// own mutex.
class LaunchTest : public ManagerStoreTest {
 protected:
  // The base class sets up the manager and the store, so its SetUp has to run before the lines
  // that configure them.
  void SetUp() override {
    ca = &testing::processTestCA();
    ManagerStoreTest::SetUp();
    lookup = testing::LoopbackServer::startHttp({.tls = ca->issue("lookup", {}, {"127.0.0.1"})},
                                                [](testing::HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.9"})"); });
    manager->outside.addressLookupURL = "https://127.0.0.1:" + std::to_string(lookup->port());

    platform::setJobHelperPath(testing::jobHelperProgram());
    // The installed Chromium, proven by its package records; the browser process itself is the
    // fake browser that the tests' launch function starts.
    static const std::vector<Browser> installed = discoverBrowsers();
    // The list is found once per test program and copied into each test's manager, so a test that
    // changes its manager's list does not affect the next one.
    manager->browsers = installed;
    // The browser, profile and path arguments are dropped because the fake browser needs none of
    // them. The proxy is passed on so that tests can see what the browser would have been given.
    launcher = [this](const Browser&, const Profile&, const std::string&, const std::optional<Proxy>& proxy) {
      return launchNext(proxy);
    };
  }

  void TearDown() override {
    // Every run is stopped and every stand-in browser ends, so that no watcher outlives the
    // manager.
    std::vector<std::string> running;
    {
      // The ids are gathered first and stopped afterwards, since a stop takes the run out of the
      // map that is being walked here.
      std::lock_guard lock(manager->mu);
      for (const auto& [id, run] : ManagerTesting::runs(*manager)) {
        // A run with a terminal error is held on purpose, and stopping it would just repeat the
        // refusal. Its process is covered by the terminate loop below.
        if (!run.terminalErr) running.push_back(id);
      }
    }
    for (const auto& id : running) (void)manager->stop(id);
    std::vector<std::shared_ptr<ownedProcess>> all;
    {
      std::lock_guard lock(mu);
      all = processes;
    }
    // Reaches processes that no run in the map refers to any more, for example after a test has
    // cleared the manager's maps.
    for (auto& p : all) p->terminate();
    // Both waits are bounded, so a watcher or an operation that hangs shows up as a failed
    // expectation and not as a stuck test program.
    EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(20s));
    EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, 20s));
  }

  // The launch function of these tests: the fake browser in a job of its own, with the switches
  // the test set for the next start.
  Result<ownedRuntimeLaunch> launchNext(const std::optional<Proxy>& proxy) {
    // The switches are read at the moment of the start and are not cleared afterwards: a test that
    // sets them once gets them for its later starts too.
    auto started = startOwnedWithHandles(std::string(testing::fakeBrowserProgram()), nextArgs, {});
    // A start that fails records nothing, so launches() counts the processes that really came up.
    if (!started) return fail(started.error());
    std::lock_guard lock(mu);
    processes.push_back(*started);
    // Added in step with the process under one lock, so the same index in both vectors belongs to
    // the same start.
    browserProxies.push_back(proxy);
    return ownedRuntimeLaunch{.process = *started};
  }
  // Starts the profile through the guarded launch with the test's launch function.
  Result<Profile> launch(const std::string& id, const Context& ctx = Context::background()) {
    // Hands the launch function to the guarded launch. Tests that call manager->start instead take
    // the manager's own browser start, which matters for relay mode and for the paired kernel.
    return manager->startRuntime(ctx, id, launcher);
  }
  // Null before the first successful start, so tests call it after a launch they have checked.
  std::shared_ptr<ownedProcess> lastProcess() {
    std::lock_guard lock(mu);
    return processes.empty() ? nullptr : processes.back();
  }
  size_t launches() {
    std::lock_guard lock(mu);
    return processes.size();
  }

  // ASSERT cannot be used in a function that returns a value. A failed save is reported by EXPECT,
  // and the empty Profile then makes the following start fail on an empty id.
  Profile create(const std::string& proxyId = "", const std::string& browser = "chrome") {
    ProfileInput in;
    in.name = "p";
    in.browser = browser;
    in.proxyId = proxyId;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  // The proxy is saved but not contacted, so the port may be one where nothing listens; the
  // connection is tried when a profile using it starts.
  std::string createProxy(const std::string& scheme, uint16_t port, const std::string& user = "",
                          const std::string& password = "") {
    auto p = manager->saveProxy("", "px", scheme, "127.0.0.1", port, user, password, false);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : std::string();
  }

  // A failed query or an empty result gives -1, which cannot be mistaken for a real count. A test
  // that expects 0 rows therefore fails on a broken statement instead of passing by accident.
  int64_t count(const std::string& sql) {
    return store->withConnection([&](Database& db) {
      auto row = db.queryRow(sql);
      return row && *row ? intOf((**row)[0]) : int64_t{-1};
    });
  }
  // The marker plays the same part for text: an empty exit_reason, which an open run has, stays
  // distinct from a missing row.
  std::string text(const std::string& sql) {
    return store->withConnection([&](Database& db) {
      auto row = db.queryRow(sql);
      return row && *row ? textOf((**row)[0]) : std::string("<none>");
    });
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action='" + action + "'"); }

  // Waits for the operation to leave queued/running (bounded).
  Operation settled(const std::string& id) {
    // After 20 seconds the last row read is returned as it is, possibly still queued or running.
    // The caller's check of the state then fails and shows where the operation stood.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto op = getOperation(*store, id);
      EXPECT_TRUE(op);
      if (!op) return {};
      if ((op->state != "queued" && op->state != "running") || std::chrono::steady_clock::now() > deadline) return *op;
      std::this_thread::sleep_for(5ms);
    }
  }

  const testing::TestCA* ca = nullptr;
  std::unique_ptr<testing::LoopbackServer> lookup;
  // Guards the two vectors below, which the launch function fills. It is separate from the
  // manager's mutex, which guards the manager's own maps.
  std::mutex mu;
  std::vector<std::shared_ptr<ownedProcess>> processes;
  std::vector<std::optional<Proxy>> browserProxies;
  std::vector<std::string> nextArgs;
  runtimeLauncher launcher;
};

// An upstream that accepts and never answers, so that a launch stays in its proxy test until
// it is cancelled.
struct SilentUpstream {
  // Each connection's handler waits on the latch and sends nothing back, so the peer sees an open
  // connection without an answer.
  SilentUpstream()
      : server(testing::LoopbackServer::startRaw({}, [this](testing::Connection&) { release.wait(); })) {}
  // The latch is released before the server is stopped; otherwise a handler would still be waiting
  // on it while the server shuts down.
  ~SilentUpstream() {
    release.trigger();
    server->stop();
  }
  // Declared before the server because members are built in that order: the handler uses the latch
  // from the first connection on. It is destroyed after the server for the same reason.
  Latch release;
  std::unique_ptr<testing::LoopbackServer> server;
};

// A stage sink that fires a latch the first time the given stage is reported.
Context reaching(const std::string& stage, std::shared_ptr<Latch> reached) {
  // Both captures are copies. The sink may be called from the thread of a start that runs beside
  // the test, and the shared pointer keeps the latch alive until the last of them lets go.
  return withStageSink(Context::background(), [stage, reached](const std::string& s) {
    if (s == stage) reached->trigger();
  });
}

// A table of starts that have to be turned away. Each case arranges one obstacle and names the
// exact refusal; the loop then checks that no browser ran and no history row was written, and
// clears the manager's state for the next case.
TEST_F(LaunchTest, RefusalsBeforeAnythingIsReservedRunNothing) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // returns the profile id to start
    int status;
    std::string code;
    std::string message;
    // Left null in the cases that need no check. A check that is given takes part in the start:
    // one case refuses through it, and another passes one merely because the paired kernel does
    // not accept this kind of start.
    runtimeProfileCheck check = nullptr;
  };
  const std::string self = std::to_string(getpid());
  std::vector<Case> cases = {
      {"closing", [&] { auto id = create().id; std::lock_guard l(manager->mu); manager->closing = true; return id; },
       409, "conflict", "Agent 正在关闭"},
      {"data task", [&] { auto id = create().id; std::lock_guard l(manager->mu); ManagerTesting::dataBusy(*manager)[id] = true; return id; },
       409, "conflict", "环境浏览数据正在备份或恢复，请等待完成"},
      {"running", [&] { auto id = create().id; std::lock_guard l(manager->mu); ManagerTesting::runs(*manager)[id].process = ownedProcessAccess::retiredWithPid(4321); return id; },
       409, "conflict", "此环境已经启动或正在关闭"},
      {"starting", [&] { auto id = create().id; std::lock_guard l(manager->mu); ManagerTesting::starting(*manager)[id] = startReservation{}; return id; },
       409, "conflict", "此环境正在启动"},
      {"four starting", [&] {
         std::lock_guard l(manager->mu);
         // Four reservations under fresh ids, none of them for the profile being started. The
         // refusal therefore comes from the limit on simultaneous starts and not from the check
         // for this same profile.
         for (int i = 0; i < 4; ++i) ManagerTesting::starting(*manager)[newID()] = startReservation{};
         return create().id;
       },
       409, "conflict", "当前有 4 个环境正在启动，请稍后重试"},
      {"old process alive", [&] { auto id = create().id; std::lock_guard l(manager->mu); ManagerTesting::recovery(*manager)[id] = recoveryEntry(getpid()); return id; },
       409, "conflict", "旧运行 PID 仍存活，无法安全确认归属；为保护数据本次拒绝启动，不会终止未知进程"},
      {"unknown", [&] { return newID(); }, 404, "not_found", "记录不存在"},
      {"profile check", [&] { return create().id; }, 409, "conflict", "会话检查拒绝",
       [](const Profile&) -> Result<void> { return fail(conflict("会话检查拒绝")); }},
      {"recycle bin", [&] { auto id = create().id; EXPECT_TRUE(deleteProfile(*store, id)); return id; },
       409, "conflict", "请先从回收站恢复环境"},
      {"paired kernel with a launcher", [&] { return create("", "chromium").id; }, 400, "invalid_input",
       "配套 Chromium 当前仅支持普通环境启动，不扩大 Cookie 或扩展专用入口",
       [](const Profile&) -> Result<void> { return {}; }},
      {"edge absent", [&] { return create("", "edge").id; }, 422, "browser_unavailable",
       "浏览器文件不可用或正在更新，请稍后重试"},
      {"dead upstream", [&] { return create(createProxy("http", testing::freeLoopbackPort())).id; }, 422,
       "proxy_unavailable", "代理连接、认证或 TLS 检测失败；未回退直连"},
  };
  for (const Case& c : cases) {
    const std::string id = c.arrange();
    auto r = manager->startRuntimeCheckedProxy(Context::background(), id, launcher, c.check, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    expectRefusal(r.error(), c.status, c.code, c.message, c.name);
    // The count runs over the whole table and not per case, so 0 here also says that no earlier
    // case launched anything.
    EXPECT_EQ(launches(), 0u) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0) << c.name;
    // Takes back what the case arranged. Were closing left set, the next case would meet that
    // refusal instead of its own. The lock is released at the end of the pass, before the next
    // case takes it again.
    std::lock_guard l(manager->mu);
    manager->closing = false;
    ManagerTesting::dataBusy(*manager).clear();
    ManagerTesting::runs(*manager).clear();
    ManagerTesting::starting(*manager).clear();
    ManagerTesting::recovery(*manager).clear();
  }
}

// A hold of unfinished data work names no process: the first start drops it and the pending-work
// guards decide, refusing while the work remains (the profile then shows "stopped") and letting
// the start run once it is settled. A hold placed over the open run of a process that lived at
// start-up decides as that run's own hold does.
TEST_F(LaunchTest, AHoldOfDataWorkIsDroppedAtTheFirstStartAndThePendingWorkDecides) {
  // The guard below holds this by reference and reads it at each start, so setting it to false
  // later settles the work without touching the manager's steps.
  bool workRemains = true;
  manager->steps.add(GuardStep{.place = GuardPlace::launch, .name = "unfinished work",
                                .check = [&](Manager&, const std::string&) -> Result<void> {
                                  if (workRemains) return fail(conflict("未完成的数据任务"));
                                  return {};
                                }});
  // Writes an open run as two rows that agree in run id, process id and start time, with no stop
  // time in either. Passing a live or a dead process id decides which of the two later cases it
  // becomes.
  auto openRun = [&](const std::string& id, int64_t pid) {
    ASSERT_TRUE(store->withConnection([&](Database& db) -> Result<void> {
      const std::string runId = newID(), at = now();
      if (auto r = db.execute("INSERT INTO runs(profile_id,pid,run_id,started_at,stopped_at,exit_reason) "
                              "VALUES(?,?,?,?,NULL,'')",
                              std::vector<SqlValue>{id, pid, runId, at});
          !r)
        return fail(r.error());
      if (auto r = db.execute("INSERT INTO run_history(run_id,profile_id,operation_id,pid,started_at) VALUES(?,?,NULL,?,?)",
                              std::vector<SqlValue>{runId, id, pid, at});
          !r)
        return fail(r.error());
      return {};
    }));
  };
  // A process id of 0 stands for a hold that names no process, here set as the start-up would have
  // left it.
  auto hold = [&](const std::string& id) {
    std::lock_guard l(manager->mu);
    ManagerTesting::recovery(*manager)[id] = recoveryEntry(0);
  };
  // Keeps a missing entry apart from an entry whose process id is 0: the first gives nullopt, the
  // second an optional holding 0, which still counts as held in a truth test.
  auto held = [&](const std::string& id) -> std::optional<int64_t> {
    std::lock_guard l(manager->mu);
    auto it = ManagerTesting::recovery(*manager).find(id);
    return it == ManagerTesting::recovery(*manager).end() ? std::nullopt : std::optional<int64_t>(it->second.pid);
  };

  // While the work remains: refused by its own guard at every start, the hold gone, "stopped".
  const std::string id = create().id;
  hold(id);
  EXPECT_EQ(manager->getProfile(id)->status, "recovery_pending");
  // The first attempt drops the hold. The second one starts without any hold and is refused all
  // the same, which shows that the guard decides and not a leftover entry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = launch(id);
    ASSERT_FALSE(r);
    expectRefusal(r.error(), 409, "conflict", "未完成的数据任务", "work remains");
    EXPECT_FALSE(held(id));
    EXPECT_EQ(manager->getProfile(id)->status, "stopped");
  }
  EXPECT_EQ(launches(), 0u);
  // Once it is settled the next start runs, and writes no recovery audit for a hold without a run.
  workRemains = false;
  // The number is taken before the start and compared after it, and serves again as the base for
  // the case of the dead process, which must add exactly one.
  const int64_t recovered = audits("recover");
  auto started = launch(id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(audits("recover"), recovered);
  ASSERT_TRUE(manager->stop(id));

  // Over the open run of a process that still lives: refused as that run, which now holds it.
  const std::string live = create().id;
  // The test's own process id is one that is certain to be alive during the launch.
  openRun(live, getpid());
  hold(live);
  auto refused = launch(live);
  ASSERT_FALSE(refused);
  expectRefusal(refused.error(), 409, "conflict",
                "旧运行 PID 仍存活，无法安全确认归属；为保护数据本次拒绝启动，不会终止未知进程", "live run");
  // The hold was placed with process id 0 and now carries the id from the open run: the entry has
  // been replaced by the run's own hold. The row stays open, as the next line checks.
  EXPECT_EQ(held(live), getpid());
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id='" + live + "' AND stopped_at IS NULL"), 1);

  // Over the open run of a process that is gone: that run is closed as a restart closes it, then
  // the start runs.
  const std::string gone = create().id;
  // This is 2147483632, far above the highest process id Linux hands out, so it cannot belong to a
  // living process.
  openRun(gone, 0x7ffffff0);
  hold(gone);
  auto after = launch(gone);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(audits("recover"), recovered + 1);
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE profile_id='" + gone + "' AND exit_reason='agent_restart'"), 1);
  ASSERT_TRUE(manager->stop(gone));
  std::lock_guard l(manager->mu);
  // The hold over the live run is still in place, since that run was refused and left open. It is
  // removed by hand because its process is the test program itself.
  ManagerTesting::recovery(*manager).clear();
}

// Follows one profile through start, a refused second start, stop and a second stop, comparing the
// returned profile with the rows at each step. A second profile then covers the browser that
// ignores the request to close, which ends under a different exit reason.
TEST_F(LaunchTest, StartRecordsOneRunAndStopEndsItOnce) {
  const std::string id = create().id;
  auto started = launch(id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "running");
  ASSERT_TRUE(started->runtimeVersion.has_value());
  EXPECT_EQ(started->runtimeVersion->browserProduct, "chrome");
  EXPECT_EQ(audits("runtime_version_reserved"), 1);
  EXPECT_GT(started->pid, 0);
  EXPECT_TRUE(platform::processAlive(started->pid));
  EXPECT_EQ(count("SELECT pid FROM runs"), started->pid);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE stopped_at IS NULL AND exit_reason=''"), 1);
  // The operation id is null because this start was called directly and not through the operations
  // worker.
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL AND operation_id IS NULL"), 1);
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='start'"), "启动独立浏览器数据目录");
  auto listed = manager->getProfile(id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, "running");
  EXPECT_EQ(listed->launchCount, 1);

  // The refusal comes from the run in the manager's map and leaves the running browser alone; the
  // stop below still ends that first process.
  auto again = launch(id);
  ASSERT_FALSE(again);
  expectRefusal(again.error(), 409, "conflict", "此环境已经启动或正在关闭");

  auto stopped = manager->stop(id);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->pid, 0);
  EXPECT_FALSE(platform::processAlive(started->pid)) << "no process is left";
  EXPECT_EQ(text("SELECT exit_reason FROM runs"), "用户正常关闭环境");
  EXPECT_EQ(text("SELECT exit_reason FROM run_history"), "用户正常关闭环境");
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='stop'"), "用户正常关闭环境");

  // Stopping a stopped profile is a success that changes nothing, so a caller may repeat a stop
  // without knowing whether the first one arrived.
  auto second = manager->stop(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "stopped");
  EXPECT_EQ(audits("stop"), 1) << "a second stop writes nothing";

  // A browser that needs its job terminated is recorded with the forced text.
  const std::string other = create().id;
  const std::string report = root.path() + "/ignores-term";
  // The report file doubles as a signal between the processes. Without it the stop could come
  // before the browser has set its signal handling, and a clean exit would be recorded.
  nextArgs = {"--fake-ignore-term", "--fake-report=" + report};
  ASSERT_TRUE(launch(other));
  // The report is written once the browser has decided to ignore SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(manager->stop(other));
  EXPECT_EQ(text("SELECT exit_reason FROM runs WHERE profile_id='" + other + "'"),
            "窗口关闭等待超时，已终止本环境 Job Object；本次不保证干净退出");
}

TEST_F(LaunchTest, ABrowserThatExitsIsRecordedByItsWatcher) {
  const std::string id = create().id;
  auto started = launch(id);
  ASSERT_TRUE(started);
  // The signal goes to the process directly, past the manager, so the end can be noticed by the
  // run's watcher alone. The exit reason is then process_exit and the audit action is exit, not
  // stop.
  ASSERT_EQ(::kill(static_cast<pid_t>(started->pid), SIGTERM), 0);
  // The process ending and its rows being written are two moments. Waiting for the group makes
  // sure the watcher has finished recording before the rows are read.
  ASSERT_TRUE(manager->runtimeTerminalWG.waitFor(10s));
  EXPECT_EQ(text("SELECT exit_reason FROM run_history"), "process_exit");
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='exit'"), "浏览器进程已退出");
  auto p = manager->getProfile(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "stopped");
  // A relaunch gets a new run; the old watcher is long gone and the new one records its own.
  ASSERT_TRUE(launch(id));
  // Two rows in all and one of them open: the relaunch has added a run and left the closed one as
  // it was.
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"), 1);
}

// Two ways in which the end of a run cannot be confirmed, one in the resources and one in the
// record. In both the stop is refused, the profile shows recovery_pending, and neither a second
// stop nor a new start gets past the hold.
TEST_F(LaunchTest, UnconfirmedEndsHoldTheProfile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> spoil;
  };
  const std::vector<Case> cases = {
      {"retirement kept an error", [&](const std::string&) {
         // Attached after the launch, so the start itself is normal and the failing close comes up
         // when the stop retires the process.
         ASSERT_TRUE(lastProcess()->attachKernelFiles(std::make_shared<FailingLease>()));
       }},
      {"history row changed", [&](const std::string& id) {
         store->withConnection([&](Database& db) {
           // The row now names a process id one higher than the run in memory, so the two no
           // longer agree when the end is to be recorded.
           const SqlValue args[] = {id};
           return db.execute("UPDATE run_history SET pid=pid+1 WHERE profile_id=?", args);
         });
       }},
  };
  for (const Case& c : cases) {
    const std::string id = create().id;
    ASSERT_TRUE(launch(id)) << c.name;
    c.spoil(id);
    auto r = manager->stop(id);
    ASSERT_FALSE(r) << c.name;
    expectRefusal(r.error(), 409, "runtime_terminal_unconfirmed",
                  "运行资源或最终记录未确认，保留本环境门禁；不会自动重试，请保留数据核对", c.name);
    auto p = manager->getProfile(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, "recovery_pending") << c.name;
    // The same refusal again: the stop does not retry the end and does not let go of the run.
    auto later = manager->stop(id);
    ASSERT_FALSE(later) << c.name;
    expectRefusal(later.error(), 409, "runtime_terminal_unconfirmed",
                  "运行资源或最终记录未确认，保留本环境门禁；不会自动重试，请保留数据核对", c.name);
    // The run is still in the manager's map, so the start meets the ordinary refusal for a running
    // profile.
    auto relaunch = launch(id);
    ASSERT_FALSE(relaunch);
    expectRefusal(relaunch.error(), 409, "conflict", "此环境已经启动或正在关闭", c.name);
    // Counted over both cases, as the first profile is still held when the second one runs. An end
    // that is not confirmed writes no stop audit.
    EXPECT_EQ(audits("stop"), 0) << c.name;
  }
}

// Here no run is in memory, just a hold without a process. Stop then has nothing to end and
// answers with the profile as it is, in contrast to a run whose end failed, where stop gives an
// error.
TEST_F(LaunchTest, StopOfAProfileHeldSinceStartUpShowsTheHold) {
  const std::string id = create().id;
  {
    std::lock_guard l(manager->mu);
    ManagerTesting::recovery(*manager)[id] = recoveryEntry(0);
  }
  auto r = manager->stop(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "recovery_pending");
}

TEST_F(LaunchTest, AStartAfterAGoneOldProcessClosesTheOldRunFirst) {
  const std::string id = create().id;
  const std::string oldRun = newID();
  // The state an agent leaves behind when it goes away during a run: one open row in each table.
  // The parameters are swapped between the two statements because runs names the profile first and
  // run_history the run.
  store->withConnection([&](Database& db) -> Result<void> {
    const SqlValue runs[] = {id, oldRun};
    (void)db.execute("INSERT INTO runs(profile_id,pid,run_id,started_at,stopped_at,exit_reason) "
                     "VALUES(?,999999,?,'2026-01-01T00:00:00Z',NULL,'')", runs);
    const SqlValue history[] = {oldRun, id};
    (void)db.execute("INSERT INTO run_history(run_id,profile_id,operation_id,pid,started_at) "
                     "VALUES(?,?,NULL,999999,'2026-01-01T00:00:00Z')", history);
    return {};
  });
  {
    std::lock_guard l(manager->mu);
    // The entry repeats the process id and the start time of the rows above, so that the hold and
    // the stored run describe the same process.
    ManagerTesting::recovery(*manager)[id] = recoveryEntry(999999, "2026-01-01T00:00:00Z");
  }
  ASSERT_TRUE(launch(id));
  EXPECT_EQ(text("SELECT exit_reason FROM run_history WHERE run_id='" + oldRun + "'"), "agent_restart");
  EXPECT_EQ(audits("recover"), 1);
  // The old row is closed and the new one open. Two open rows would mean that the new run had been
  // written without closing the old one.
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"), 1);
  ASSERT_TRUE(manager->stop(id));
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"), 0);
}

// The thresholds are read again once the browser is proven and the proxy is up. A change of
// them in between refuses the start; so does any settings change while a threshold is set.
TEST_F(LaunchTest, ASettingsChangeBetweenTheThresholdReadingsRefusesTheStart) {
  // Read afresh for each write, because a write needs the revision that is current at that moment
  // and itself brings a new one.
  auto revision = [&] {
    auto r = store->withConnection([](Database& db) { return runtimeResourceFromQuery(Context::background(), db); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Revision : std::string();
  };
  auto thresholds = [&](uint64_t memoryMiB, uint64_t diskMiB) {
    auto r = putRuntimeResourcePreferences(*store, Context::background(), memoryMiB, diskMiB, revision());
    EXPECT_TRUE(r) << r.error().message();
  };
  int64_t interval = 0;
  // Adds 100 before each write, so the first call stores 100 and the second 200. Every call is
  // thereby a real change of the setting.
  auto otherSetting = [&] { EXPECT_TRUE(putBatchOpenInterval(*store, interval += 100)); };
  struct Case {
    std::string name;
    uint64_t memoryMiB, diskMiB;  // before the launch
    std::function<void()> between;
    // Whether the start has to be refused. The two cases with another setting differ in this
    // although they make the same kind of change: what counts is the threshold set before the
    // launch.
    bool refused;
  };
  // The third case writes the values 0 and 1 over the same 0 and 1. The numbers are equal at both
  // readings, yet the start is refused, so comparing the values alone would not be enough to keep
  // this rule.
  const std::vector<Case> cases = {
      {"thresholds set", 0, 0, [&] { thresholds(1, 0); }, true},
      {"thresholds cleared", 1, 1, [&] { thresholds(0, 0); }, true},
      {"the same thresholds written again", 0, 1, [&] { thresholds(0, 1); }, true},
      {"another setting without thresholds", 0, 0, otherSetting, false},
      {"another setting with a threshold", 1, 0, otherSetting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thresholds(c.memoryMiB, c.diskMiB);
    const std::string id = create().id;
    runtimeProxyHooks hooks;
    // This hook runs between the two readings, which makes the change fall at a known point
    // without any timing. It is reached for these profiles too, although they have no proxy.
    hooks.adapterReady = [&](const Context&, const std::shared_ptr<proxytunnel::Server>&,
                             const std::optional<Proxy>&) -> Result<void> {
      c.between();
      return {};
    };
    // One case really launches, so the count is compared with its value before this start and not
    // with 0.
    const size_t before = launches();
    auto r = manager->startRuntimeCheckedProxy(Context::background(), id, launcher, nullptr, hooks);
    if (c.refused) {
      ASSERT_FALSE(r);
      expectRefusal(r.error(), 409, "conflict", "启动资源策略或本机设置已变化，请明确读取后重新决定");
      EXPECT_EQ(launches(), before);
      EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE profile_id='" + id + "'"), 0);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, "running");
      ASSERT_TRUE(manager->stop(id));
    }
    // Holds for both outcomes: the reservation is gone after a refusal and after a start that went
    // through.
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(ManagerTesting::starting(*manager).empty());
  }
}

// The run's rows cannot be written: the browser that already runs is ended, nothing of the run
// stays, and the profile starts again once the database takes the rows.
TEST_F(LaunchTest, AFailedStartTransactionEndsTheBrowserAndLeavesTheProfileStopped) {
  const std::string id = create().id;
  // The trigger aborts the insert into run_history, a step that comes when the browser is already
  // running. It is TEMP and belongs to this connection.
  ASSERT_TRUE(store->withConnection([](Database& db) {
    return db.exec("CREATE TEMP TRIGGER no_run BEFORE INSERT ON run_history BEGIN SELECT RAISE(ABORT,'run refused'); END");
  }));
  auto r = launch(id);
  ASSERT_FALSE(r);
  // The database's own text is still in the error, which shows that this failure and no earlier
  // check ended the start.
  EXPECT_NE(r.error().message().find("run refused"), std::string::npos) << r.error().message();
  // Exactly one process was started, so the checks below look at a browser that did run and was
  // ended, and lastProcess is not null.
  ASSERT_EQ(launches(), 1u);
  EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(20s));
  EXPECT_TRUE(lastProcess()->isDone());
  EXPECT_FALSE(platform::processAlive(lastProcess()->pid()));
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 0) << "the row of runs went with the transaction";
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);
  EXPECT_EQ(audits("start"), 0);
  auto shown = manager->getProfile(id);
  ASSERT_TRUE(shown);
  // Unlike the paired kernel, an ordinary browser whose run was not recorded leaves no hold once
  // it has ended.
  EXPECT_EQ(shown->status, "stopped");

  ASSERT_TRUE(store->withConnection([](Database& db) { return db.exec("DROP TRIGGER no_run"); }));
  auto again = launch(id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE stopped_at IS NULL"), 1);
}

// The profile's proxy is SOCKS5 with a user and password, while the browser is handed an HTTP
// proxy on loopback without either. The credentials stay with the adapter, and the raw request
// further down shows that the adapter still gets through to the upstream.
TEST_F(LaunchTest, TheBrowserGetsOnlyTheAdapterWhichReachesTheUpstream) {
  auto socks = testing::startSocks5Server({.user = "u1", .password = "secret-pw"});
  const std::string id = create(createProxy("socks5", socks->port(), "u1", "secret-pw")).id;
  auto started = launch(id);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(browserProxies.back().has_value());
  // A reference into the vector, so no further launch may happen while it is in use. It stays
  // readable after the stop, because the record belongs to the fixture and not to the run.
  const Proxy& proxy = *browserProxies.back();
  EXPECT_EQ(proxy.scheme, "http");
  EXPECT_EQ(proxy.host, "127.0.0.1");
  EXPECT_NE(proxy.port, socks->port());
  EXPECT_TRUE(proxy.username.empty() && proxy.password.empty());

  // The adapter tunnels to the lookup through the upstream.
  const int fd = testing::connectLoopback(static_cast<uint16_t>(proxy.port));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(lookup->port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
  char reply[64] = {};
  // Reads at most 63 of the 64 bytes, which leaves the last one as the terminating zero for the
  // string below. The status line fits well within that.
  ASSERT_GT(::read(fd, reply, sizeof reply - 1), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 200", 0), 0u) << reply;
  ::close(fd);

  ASSERT_TRUE(manager->stop(id));
  // The helper throws when nothing accepts the connection, so the exception is the proof that the
  // port has been closed.
  EXPECT_THROW(testing::connectLoopback(static_cast<uint16_t>(proxy.port)), std::runtime_error)
      << "the adapter's port is closed with the run";
}

TEST_F(LaunchTest, ReservedLaunchesAreCountedAndAStopCancelsOne) {
  // Each launch stays in its proxy step until its token ends, however slow the machine is.
  runtimeProxyHooks waitForCancel;
  // Replaces the loading of the proxy, so the saved port where nothing listens is not tried and
  // cannot end the start early.
  waitForCancel.loadProxy = [](const Context& ctx, const std::string&) -> Result<RuntimeProxy> {
    ctx.wait();
    return fail(requestCancelled());
  };
  const std::string proxyId = createProxy("http", testing::freeLoopbackPort());
  std::vector<std::string> ids;
  std::vector<std::future<Result<Profile>>> starts;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(create(proxyId).id);
    auto reached = std::make_shared<Latch>();
    // The id is copied into the lambda because the vector of ids grows in later passes, which may
    // move its strings.
    starts.push_back(std::async(std::launch::async, [this, id = ids.back(), reached, waitForCancel] {
      return manager->startRuntimeCheckedProxy(reaching("checking_proxy", reached), id, launcher, nullptr,
                                               waitForCancel);
    }));
    // Each start has to reach its proxy step before the next begins. After the loop all four are
    // known to hold a reservation, and the fifth meets the limit with certainty.
    ASSERT_TRUE(reached->waitFor(30s));
  }
  auto fifth = launch(create().id);
  ASSERT_FALSE(fifth);
  expectRefusal(fifth.error(), 409, "conflict", "当前有 4 个环境正在启动，请稍后重试");
  // Four starts are under way here as well, but the answer names this profile: the check for the
  // same profile comes before the check of the limit.
  auto same = launch(ids[0]);
  ASSERT_FALSE(same);
  expectRefusal(same.error(), 409, "conflict", "此环境正在启动");
  auto shown = manager->getProfile(ids[0]);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, "starting");

  for (size_t i = 0; i < ids.size(); ++i) {
    auto stopped = manager->stop(ids[i]);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->status, "stopped");
    // The stop has already answered when the start's own result is collected. The start reports
    // the cancellation as 408, while the stop counts as a success.
    auto r = starts[i].get();
    ASSERT_FALSE(r);
    expectRefusal(r.error(), 408, "request_cancelled", "启动请求已取消，环境未继续启动");
  }
  EXPECT_EQ(launches(), 0u);
  std::lock_guard l(manager->mu);
  EXPECT_TRUE(ManagerTesting::starting(*manager).empty());
}

TEST_F(LaunchTest, TheBrowserStartsWithTheAgentsEnvironmentWithoutChromeDesktop) {
  ::setenv("CHROME_DESKTOP", "chromium.desktop", 1);
  ::setenv("HALVESTRA_LAUNCH_MARK", "kept", 1);
  // The report's existence shows that the fake browser is running with its final program image.
  // Before that, /proc could still describe a process on its way there.
  const std::string report = root.path() + "/environment";
  nextArgs = {"--fake-report=" + report};
  const std::string id = create().id;
  ASSERT_TRUE(launch(id));
  ::unsetenv("CHROME_DESKTOP");
  ::unsetenv("HALVESTRA_LAUNCH_MARK");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The environ file shows what the process was given when its program started. Removing the
  // variables from the test's own environment just above has no effect on it.
  const std::string environment = readFile("/proc/" + std::to_string(lastProcess()->pid()) + "/environ");
  EXPECT_NE(environment.find("HALVESTRA_LAUNCH_MARK=kept"), std::string::npos);
  // The name is searched with its equals sign, so a value that happens to contain the word does
  // not count.
  EXPECT_EQ(environment.find("CHROME_DESKTOP="), std::string::npos);
}

TEST_F(LaunchTest, AProcessStartThatHangsIsBoundedAndLeavesNothing) {
  // A job helper that never answers: the start gives up after its limit and kills it.
  const std::string helper = root.path() + "/silent-helper";
  {
    std::ofstream f(helper);
    // With exec the shell is replaced by sleep and no child is left over: killing the one process
    // ends the helper completely.
    f << "#!/bin/sh\nexec sleep 600\n";
  }
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  platform::setJobHelperPath(helper);
  const std::string id = create().id;
  const auto began = std::chrono::steady_clock::now();
  auto r = manager->start(Context::background(), id);
  const auto took = std::chrono::steady_clock::now() - began;
  // The setting belongs to the whole program. It is put back before the first assertion, because a
  // failed ASSERT leaves the test and the later ones would then start with the silent helper.
  platform::setJobHelperPath(testing::jobHelperProgram());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("启动浏览器失败: ", 0), 0u) << r.error().message();
  // Wide enough for a slow machine, yet far below the helper's 600 seconds, so waiting for the
  // helper to end by itself would fail here.
  EXPECT_LT(took, 15s);
  EXPECT_EQ(count("SELECT count(*) FROM run_history"), 0);
  auto p = manager->getProfile(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "stopped");
}

// Covers the request key first, then one operation of each kind: a start that fails, a stop and a
// clone that succeed. The worker runs beside the test, so results are read through settled.
TEST_F(LaunchTest, OperationsRunOnceAndRecordTheirOutcome) {
  // A start the launch refuses ends "failed" with the launch's code.
  const std::string edge = create("", "edge").id;
  const std::string key = newID();
  auto op = manager->submitOperation("start", edge, key);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->state, "queued");
  // The same key with the same kind and profile answers with the operation that exists already. A
  // client may thus repeat a request whose answer was lost without starting a second one.
  auto same = manager->submitOperation("start", edge, key);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, op->id);
  // The same key for a different kind is a conflict, whatever the state of the first operation.
  auto other = manager->submitOperation("stop", edge, key);
  ASSERT_FALSE(other);
  expectRefusal(other.error(), 409, "conflict", "请求键已用于其他任务");
  Operation failed = settled(op->id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.errorCode, "browser_unavailable");
  // An operation that has ended cannot be cancelled, and its recorded outcome stays.
  auto ended = manager->cancelOperation(op->id);
  ASSERT_FALSE(ended);
  expectRefusal(ended.error(), 409, "conflict", "任务已提交或结束，无法取消；请查询结果后执行下一步");

  const std::string id = create().id;
  ASSERT_TRUE(launch(id));
  auto stopOp = manager->submitOperation("stop", id, newID());
  ASSERT_TRUE(stopOp);
  Operation stopped = settled(stopOp->id);
  EXPECT_EQ(stopped.state, "succeeded");
  // For a stop the result names the profile itself; the clone below has to name a different one.
  EXPECT_EQ(stopped.resultProfileId, id);
  EXPECT_EQ(text("SELECT exit_reason FROM run_history"), "用户正常关闭环境");

  auto cloneOp = manager->submitOperation("clone", id, newID());
  ASSERT_TRUE(cloneOp);
  Operation cloned = settled(cloneOp->id);
  EXPECT_EQ(cloned.state, "succeeded");
  ASSERT_TRUE(cloned.resultProfileId.has_value());
  EXPECT_NE(*cloned.resultProfileId, id);
}

// Cancels while the start is waiting for an upstream that does not answer. The wait has no end of
// its own in the upstream, so a prompt cancelled state shows that the token reaches the proxy
// test.
TEST_F(LaunchTest, CancellingARunningStartEndsItCancelled) {
  SilentUpstream upstream;
  const std::string id = create(createProxy("http", upstream.server->port())).id;
  auto op = manager->submitOperation("start", id, newID());
  ASSERT_TRUE(op);
  // Wait for the worker to reach its proxy test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The stage is read from the stored row, the same place a client would see it. Cancelling sooner
  // could hit the operation while it is still queued, which is a different path.
  for (;;) {
    auto row = getOperation(*store, op->id);
    ASSERT_TRUE(row);
    if (row->stage == "checking_proxy") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  auto running = manager->cancelOperation(op->id);
  ASSERT_TRUE(running) << running.error().message();
  // The cancel gives the signal and returns. The final state is written when the start has really
  // ended, which is why the row still says running.
  EXPECT_EQ(running->state, "running");
  Operation done = settled(op->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.errorCode, "request_cancelled");
  EXPECT_EQ(done.errorMessage, "启动请求已取消，环境未继续启动");
  // The proxy test comes before the browser start, so a cancel at this stage leaves no process
  // behind.
  EXPECT_EQ(launches(), 0u);
}

// A start busy in a step that looks at its token only when the step ends: every cancel meanwhile
// reaches the same token and answers the row, still running.
TEST_F(LaunchTest, EveryCancelOfARunningStartBeforeItsCommitAnswersTheRow) {
  const std::string id = create().id;
  auto entered = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  std::atomic<bool> sawCancel{false};
  // Holds the start in a step that ignores its token until the latch is released. This makes room
  // for several cancels while the operation is certain to be running.
  manager->steps.beforeStart = [&, entered, release](Manager&, const Context& ctx,
                                                     const std::string&) -> Result<void> {
    entered->trigger();
    release->wait();
    // Read after the release, when all three cancels have been made, and checked once the
    // operation has settled.
    sawCancel = ctx.done();
    return {};
  };
  auto op = manager->submitOperation("start", id, newID());
  ASSERT_TRUE(op);
  ASSERT_TRUE(entered->waitFor(10s));
  for (int i = 0; i < 3; ++i) {
    auto running = manager->cancelOperation(op->id);
    ASSERT_TRUE(running) << "cancel " << i << ": " << running.error().message();
    EXPECT_EQ(running->state, "running") << i;
  }
  // The step itself returns success. The start must therefore look at its token after the step, or
  // the browser would be launched in spite of the cancels.
  release->trigger();
  Operation done = settled(op->id);
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.errorMessage, "启动请求已取消，环境未继续启动");
  auto ended = manager->cancelOperation(op->id);
  ASSERT_FALSE(ended);
  expectRefusal(ended.error(), 409, "conflict", "任务已提交或结束，无法取消；请查询结果后执行下一步");
  EXPECT_EQ(launches(), 0u);
}

// Shutdown meets both kinds of work at once, three running browsers and one start still in its
// proxy test. Afterwards each way of asking for new work is tried and has to be refused.
TEST_F(LaunchTest, ShutdownStopsEveryRunAndCancelsReservedLaunches) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(create().id);
    ASSERT_TRUE(launch(ids.back()));
  }
  SilentUpstream upstream;
  const std::string pending = create(createProxy("http", upstream.server->port())).id;
  auto reached = std::make_shared<Latch>();
  // Runs in a thread of its own because the call blocks on the silent upstream. The latch makes
  // sure that it holds its reservation before the shutdown begins.
  auto reserved = std::async(std::launch::async, [&] { return manager->start(reaching("checking_proxy", reached), pending); });
  ASSERT_TRUE(reached->waitFor(10s));

  std::atomic<int> passes{0};
  // The pass reports success at its first call, so it is expected to run exactly once.
  manager->steps.add(ShutdownPass{.stage = "task_pass_pending", .message = "pending",
                                  .run = [&](Manager&) -> Result<void> {
                                    ++passes;
                                    return {};
                                  }});
  manager->shutdown();
  EXPECT_EQ(passes.load(), 1);
  // The runs are closed like an ordinary stop, with the same exit reason. The reserved start has
  // no row, as it was cancelled before its browser.
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE exit_reason='用户正常关闭环境'"), 3);
  auto r = reserved.get();
  ASSERT_FALSE(r);
  expectRefusal(r.error(), 408, "request_cancelled", "启动请求已取消，环境未继续启动");
  // A start's first threshold reading answers 408 once the manager closes; the launch itself
  // refuses before its reservation.
  auto lateStart = manager->start(Context::background(), ids[0]);
  ASSERT_FALSE(lateStart);
  expectRefusal(lateStart.error(), 408, "request_cancelled", "启动请求已取消，环境未继续启动");
  // The launch function may be null here, because the refusal comes before it would be used.
  auto late = manager->startRuntime(Context::background(), ids[0], nullptr);
  ASSERT_FALSE(late);
  expectRefusal(late.error(), 409, "conflict", "Agent 正在关闭");
  auto lateOp = manager->submitOperation("start", ids[0], newID());
  ASSERT_FALSE(lateOp);
  expectRefusal(lateOp.error(), 409, "conflict", "Agent 正在关闭");
}

// The relay route: in "vip" mode a start reaches its SOCKS5 proxy only through the selected line,
// and one the route cannot bind fails instead of taking the ordinary route.
TEST_F(LaunchTest, InRelayModeAStartTheRouteCannotBindNeverTakesTheOrdinaryRoute) {
  // Counts the requests for a credential. It tells a start that was turned away before the account
  // service was asked from one that asked and was refused.
  std::atomic<int> authorizations{0};
  auto account = testing::LoopbackServer::startHttp(
      {.tls = ca->issue("account", {"accounts.test"}, {"127.0.0.1"})}, [&](testing::HttpExchange& ex) {
        if (ex.method == "GET") {
          ex.respond(200, R"({"version":2,"scope":"ordinary-socks5-relay","lines":[)"
                          R"({"id":"vip-tokyo","name":"东京","host":"tokyo.relay.example","port":443,"revision":3}]})");
          return;
        }
        // The account service will not serve this line: no credential, so no relay hop.
        ++authorizations;
        ex.respond(503, "");
      });
  accountClient::Options o;
  o.serviceURL = "https://accounts.test:" + std::to_string(account->port()) + "/api/";
  o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "accounts.test") return fail("unknown host " + host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.timeout = 5s;
  Manager* m = manager.get();
  // The last argument answers whether this service is the one the manager holds, and it is false
  // until the assignment below.
  auto routes = std::make_shared<vipRouteService>(*manager, *store, std::make_shared<const accountClient>(o),
                                                  "dns.relay.example",
                                                  [m](const vipRouteService& s) { return m->vipRoutes.get() == &s; });
  {
    std::lock_guard lock(manager->mu);
    manager->vipRoutes = routes;
  }
  auto selected = routes->selectMode(Context::background(), "vip", "vip-tokyo", 0);
  ASSERT_TRUE(selected) << selected.error().message();

  auto socks = testing::startSocks5Server({.user = "u1", .password = "secret-pw"});
  const std::string socksProfile = create(createProxy("socks5", socks->port(), "u1", "secret-pw")).id;
  struct Case {
    std::string name, id;
    // A running total and not a count per case: the first two cases are refused without asking the
    // account service, so it stays 0, and the third raises it to 1.
    int authorizationsAfter;
  } cases[] = {
      {"no proxy", create().id, 0},
      {"http proxy", create(createProxy("http", testing::freeLoopbackPort())).id, 0},
      {"authorization refused", socksProfile, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manager->start(Context::background(), c.id);
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, 409);
    EXPECT_EQ(e->Code, "vip_route_unconfirmed");
    EXPECT_EQ(authorizations.load(), c.authorizationsAfter);
    // Checked after each case: a start that the route refused keeps neither a reservation nor a
    // run, and the next case begins from an empty state.
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(ManagerTesting::starting(*manager).empty());
    EXPECT_TRUE(ManagerTesting::runs(*manager).empty());
  }
  // The upstream was not reached directly.
  EXPECT_EQ(socks->connectionsAccepted(), 0);
  // A launch function's start is not a relayed start and takes the ordinary route.
  auto special = launch(socksProfile);
  EXPECT_TRUE(special) << special.error().message();
  // Still 1 from the table above: this start has not asked the account service for a credential.
  EXPECT_EQ(authorizations.load(), 1);
  {
    std::lock_guard lock(manager->mu);
    // Cleared under the manager's mutex and closed outside it. The local pointer keeps the service
    // alive until the close has been waited for.
    manager->vipRoutes.reset();
  }
  routes->close()->wait();
}

// A "chromium" profile runs only the paired kernel that proves against the pinned manifest: a
// tree that does not prove is refused, the browser list keeps its placeholder and nothing stays
// reserved.
TEST_F(LaunchTest, APairedKernelThatDoesNotProveIsNotStarted) {
  const kernelPins& pins = builtInKernelPins();
  if (!pins.present()) GTEST_SKIP() << "built without kernel pins";
  // Built from the pins the same way as the real kernel's directory, so the tree is found where
  // the paired kernel is expected and the refusal comes from its contents.
  const std::string kernelRoot = root.join("kernels/chromium155-" + pins.manifestSHA256.substr(0, 16));
  std::filesystem::create_directories(root.join("kernels"));
  // A single small script stands in the place of the browser. The tree is complete in itself but
  // does not match the manifest that the pins name.
  testing::writeTestKernelTree(kernelRoot, testing::makeTestKernel({{"chrome", "#!/bin/sh\n", true}}));
  const std::string id = create("", "chromium").id;
  std::vector<std::string> stages;
  std::mutex stagesMu;
  const Context ctx = withStageSink(Context::background(), [&](const std::string& s) {
    std::lock_guard lock(stagesMu);
    stages.push_back(s);
  });
  auto r = manager->start(ctx, id);
  ASSERT_FALSE(r);
  const apiError* e = findApiError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, 422) << e->Message;
  EXPECT_EQ(e->Code, "bundled_kernel_unverified");
  {
    std::lock_guard lock(stagesMu);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "verifying_browser");
    // Verification is the first stage and launching is not reached, so none of the tree's files is
    // run.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "launching"), 0);
  }
  // With a zero wait this asks whether the preparation is over already: a refused start must not
  // leave it running in the background.
  EXPECT_TRUE(manager->bundledKernelPrepareWG.waitFor(0s));
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->bundledBrowser.Available);
  EXPECT_TRUE(ManagerTesting::starting(*manager).empty());
  EXPECT_TRUE(ManagerTesting::runs(*manager).empty());
}

}  // namespace
}  // namespace halvestra
