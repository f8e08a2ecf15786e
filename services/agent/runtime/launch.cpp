// The guarded launch: every refusal before anything is reserved, the reservation, the browser
// proof, the proxy test and the run's adapter, the thresholds again, the browser start under mu,
// the run's rows and its watcher.
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "browsers/browser_trust.h"
#include "browsers/command_line.h"
#include "browsers/held_executable.h"
#include "browsers/kernel_install.h"
#include "browsers/kernel_lease.h"
#include "browsers/kernel_manifest.h"
#include "browsers/owned_process.h"
#include "browsers/runtime_versions.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/operation_stage.h"
#include "core/profiles.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/store.h"
#include "internal/platform/durable_files.h"
#include "internal/proxytunnel/dialer.h"
#include "internal/proxytunnel/server.h"
#include "proxyprobe/proxy_probe.h"
#include "relayroute/vip_lines.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

namespace {

constexpr size_t maxReservedLaunches = 4;

// Runs an action when the scope ends, on every way out.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

apiError browserFileUnavailable() {
  return apiError{422, "browser_unavailable", "浏览器文件不可用或正在更新，请稍后重试"};
}

// Creates the folder and every missing parent with mode 0700. Existing folders are left as
// they are; the data root's path checks already refused links on the way.
Result<void> createPrivateDirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path target(dir);
  std::filesystem::path walked;
  for (const auto& part : target) {
    walked /= part;
    if (auto made = platform::ensurePrivateDirectory(walked.string(), "user-data folder"); !made) {
      return fail(made.error());
    }
  }
  if (!std::filesystem::is_directory(target, ec)) return fail("create user-data folder: not a directory");
  return {};
}

// The browser's proxy: always the run's adapter, scheme "http" on the loopback address.
Proxy adapterProxy(const std::string& url) {
  Proxy p;
  p.scheme = "http";
  p.host = "127.0.0.1";
  const auto colon = url.rfind(':');
  p.port = colon == std::string::npos ? 0 : std::stoll(url.substr(colon + 1));
  return p;
}

// The profile's open run as the recovery table would hold it, or none.
Result<std::optional<recoveryEntry>> openRunEntry(Store& store, const std::string& profileId) {
  auto rows = store.withConnection([&](Database& db) {
    return db.query("SELECT pid,started_at FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                    std::vector<SqlValue>{profileId});
  });
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<recoveryEntry>();
  return std::optional<recoveryEntry>(recoveryEntry(intOf((*rows)[0][0]), textOf((*rows)[0][1])));
}

}  // namespace

apiError requestCancelled() { return apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}; }

apiError runtimeTerminalUnconfirmed() {
  return apiError{409, "runtime_terminal_unconfirmed",
                  "运行资源或最终记录未确认，保留本环境门禁；不会自动重试，请保留数据核对"};
}

Result<Profile> Manager::start(const Context& ctx, const std::string& profileId) {
  if (ctx.done()) return fail(requestCancelled());
  if (auto [reading, checked] = startupResourceSnapshot(ctx, profileId); !checked) return fail(checked.error());
  if (steps.beforeStart) {
    if (auto r = steps.beforeStart(*this, ctx, profileId); !r) return fail(r.error());
  }
  return startRuntime(ctx, profileId, nullptr);
}

Result<Profile> Manager::startRuntime(const Context& ctx, const std::string& profileId,
                                      const runtimeLauncher& launcher) {
  return startRuntimeCheckedProxy(ctx, profileId, launcher, nullptr, std::nullopt);
}

Result<Profile> Manager::startRuntimeCheckedProxy(const Context& ctx, const std::string& profileId,
                                                  const runtimeLauncher& launcher,
                                                  const runtimeProfileCheck& profileCheck,
                                                  const std::optional<runtimeProxyHooks>& proxyHooks) {
  std::optional<Error> leaseCloseErr;
  auto result = startRuntimeGuarded(ctx, profileId, launcher, profileCheck, proxyHooks, leaseCloseErr);
  if (leaseCloseErr) return fail(std::move(*leaseCloseErr));
  return result;
}

Result<Profile> Manager::startRuntimeGuarded(const Context& ctx, const std::string& profileId,
                                             const runtimeLauncher& launcher, const runtimeProfileCheck& profileCheck,
                                             const std::optional<runtimeProxyHooks>& proxyHooks,
                                             std::optional<Error>& leaseCloseErr) {
  if (ctx.done()) return fail(requestCancelled());
  std::unique_lock lock(mu);
  if (ctx.done()) return fail(requestCancelled());
  if (closing) return fail(conflict("Agent 正在关闭"));
  if (steps.settleDataMarksLocked) steps.settleDataMarksLocked(*this, profileId);
  if (dataBusyLocked(profileId)) return fail(conflict("环境浏览数据正在备份或恢复，请等待完成"));
  if (runs.contains(profileId)) return fail(conflict("此环境已经启动或正在关闭"));
  if (starting.contains(profileId)) return fail(conflict("此环境正在启动"));
  if (starting.size() >= maxReservedLaunches) return fail(conflict("当前有 4 个环境正在启动，请稍后重试"));

  // A profile held since start-up. A live old process refuses; any other hold is dropped here,
  // and stays dropped whatever the launch does next. A hold of unfinished data work (pid 0) names
  // no process: the pending-work guards below find the work itself while it remains, and refuse
  // with its own answer. Such a hold may have been placed over the open run of a process that was
  // still alive at start-up; that run then decides as its own hold would have.
  if (auto held = recovery.find(profileId); held != recovery.end()) {
    recoveryEntry entry = held->second;
    if (entry.pid == 0) {
      auto open = openRunEntry(store, profileId);
      if (!open) return fail(open.error());
      if (*open) entry = **open;
    }
    if (entry.processAlive()) {
      held->second = entry;
      return fail(conflict("旧运行 PID 仍存活，无法安全确认归属；为保护数据本次拒绝启动，不会终止未知进程"));
    }
    if (entry.pid != 0) {
      if (auto closed = closeRunAfterRestart(store, profileId); !closed) return fail(closed.error());
    }
    recovery.erase(held);
  }

  auto stored = halvestra::getProfile(store, profileId);
  if (!stored) return fail(stored.error());
  Profile profile = std::move(*stored);
  if (profileCheck) {
    if (auto r = profileCheck(profile); !r) return fail(r.error());
  }
  if (auto r = steps.checkLocked(GuardPlace::launch, *this, profileId); !r) return fail(r.error());
  if (profile.deletedAt) return fail(conflict("请先从回收站恢复环境"));
  const bool specialStart = static_cast<bool>(launcher) || proxyHooks.has_value();
  const bool pairedKernel = profile.browser == "chromium";
  if (pairedKernel && specialStart) {
    return fail(bad("配套 Chromium 当前仅支持普通环境启动，不扩大 Cookie 或扩展专用入口"));
  }

  const vipRouteSnapshot route = vipRouteSnapshotLocked(specialStart);
  if (route.mode == "vip") {
    if (profile.proxyId.empty()) return fail(vipRouteUnconfirmed());
    auto proxy = getProxy(store, profile.proxyId);
    if (!proxy || proxy->scheme != "socks5") return fail(vipRouteUnconfirmed());
  }

  // The installed browser's path: the last available entry of the profile's product.
  std::string browserPath;
  if (!pairedKernel) {
    for (const Browser& b : browsers) {
      if (b.ID == profile.browser && b.Available) browserPath = b.Path;
    }
  }

  // Reserved from here; every way out releases the reservation last.
  auto [launchCtx, launchCancel] = withCancel(ctx);
  auto done = std::make_shared<Latch>();
  starting[profileId] = startReservation{launchCancel, done};
  if (pairedKernel) bundledKernelPrepareWG.add();
  lock.unlock();

  std::shared_lock<std::shared_mutex> resourceLock(runtimeResourceMu, std::defer_lock);
  // The installed browser's executable, held open from its proof until the launch returns.
  std::shared_ptr<HeldExecutable> held;
  // The paired kernel's tree, held open from its proof until the browser process owns it.
  std::shared_ptr<bundledKernelLease> kernelLease;
  bool kernelLeaseBound = false;
  std::shared_ptr<proxytunnel::Server> adapter;
  bool committed = false;
  Finally release([&] {
    // A launch that fails while it holds mu (steps after the thresholds) lets go of it first.
    if (lock.owns_lock()) lock.unlock();
    if (resourceLock.owns_lock()) resourceLock.unlock();
    if (adapter && !committed) {
      if (proxyHooks) {
        (void)adapter->CloseAndWait();
      } else {
        adapter->Close();
      }
    }
    held.reset();
    if (kernelLease && !kernelLeaseBound) {
      if (auto closed = kernelLease->Close(); !closed) leaseCloseErr = closed.error();
    }
    launchCancel();
    {
      std::lock_guard relock(mu);
      if (auto it = starting.find(profileId); it != starting.end() && it->second.done == done) starting.erase(it);
      done->trigger();
    }
    if (pairedKernel) bundledKernelPrepareWG.done();
  });

  auto [secondReading, secondChecked] = startupResourceSnapshot(launchCtx, profileId);
  if (!secondChecked) return fail(secondChecked.error());

  std::shared_ptr<const Browser> browser;
  ExecutableIdentity proven{};
  if (pairedKernel) {
    // Installed when absent, then proven file by file against the pinned manifest and held open,
    // so that what was verified is what runs.
    operationStage(launchCtx, "verifying_browser");
    auto kernelRoot = ensurePairedKernel(launchCtx);
    if (!kernelRoot) return fail(kernelRoot.error());
    auto opened = openBundledKernelFiles(launchCtx, *kernelRoot, builtInKernelPins().manifestSHA256);
    if (!opened) return fail(opened.error());
    kernelLease = std::move(*opened);
    if (auto r = kernelLease->prepareSandboxAccess(launchCtx); !r) return fail(r.error());
    Browser entry = bundledKernelVerified(*kernelRoot, builtInKernelPins().version);
    {
      std::lock_guard relock(mu);
      bundledBrowser = entry;
    }
    browser = std::make_shared<const Browser>(std::move(entry));
  } else {
    auto opened = browserPath.empty() ? Result<std::shared_ptr<HeldExecutable>>(fail(browserFileUnavailable()))
                                      : holdBrowserExecutable(browserPath);
    operationStage(launchCtx, "verifying_browser");
    if (!opened) return fail(browserFileUnavailable());
    held = std::move(*opened);
    auto trusted = inspectTrustedBrowserHeld(launchCtx, *held, profile.browser, &proven);
    if (!trusted) {
      if (launchCtx.done()) return fail(requestCancelled());
      return fail(apiError{422, "browser_unavailable",
                           "未找到签名有效的已安装浏览器，请安装官方 Chrome 或 Edge 后重启客户端"});
    }
    browser = std::make_shared<const Browser>(std::move(*trusted));
  }

  auto folder = profileDataPath(root, profileId);
  if (!folder) return fail(folder.error());
  auto version = profileRuntimeVersion(store, profileId);
  if (!version) return fail(version.error());
  profile.runtimeVersion = std::move(*version);
  auto data = inspectProfileDataVersion(*folder);
  if (!data) return fail(data.error());
  if (auto r = checkBrowserCompatibility(profile.browser, profile.runtimeVersion, *data, *browser); !r) {
    return fail(r.error());
  }

  std::string schemeWord = "direct";
  std::optional<Proxy> browserProxy;
  if (!profile.proxyId.empty()) {
    operationStage(launchCtx, "checking_proxy");
    Result<RuntimeProxy> loaded = proxyHooks && proxyHooks->loadProxy ? proxyHooks->loadProxy(launchCtx, profile.proxyId)
                                                                       : proxyForRuntime(store, profile.proxyId);
    if (!loaded) return fail(loaded.error());
    if (auto r = normalize(static_cast<ProxyInput&>(loaded->proxy)); !r) return fail(r.error());
    schemeWord = loaded->proxy.scheme;
    proxytunnel::Config config = proxyTestConfig(*loaded);
    // The relay route binds a start to its line or fails it; it never falls back to the
    // ordinary route. The test and the adapter then both go through the line's relay hop.
    if (route.mode == "vip") {
      auto bound = route.bind(launchCtx, *loaded);
      if (!bound) return fail(bound.error());
      config = std::move(*bound);
    }

    auto tested = testProxyConfig(launchCtx, config, outside.addressLookupURL);
    if (launchCtx.done()) return fail(requestCancelled());
    if (!tested) return fail(tested.error());
    if (!tested->ok) return fail(apiError{422, "proxy_unavailable", tested->message});
    auto started = proxytunnel::Server::Start(Context::background(), config);
    if (!started) return fail(apiError{422, "proxy_adapter_failed", "本地代理适配器启动失败"});
    adapter = std::move(*started);
    browserProxy = adapterProxy(adapter->URL());
  }
  if (proxyHooks && proxyHooks->adapterReady) {
    if (auto r = proxyHooks->adapterReady(launchCtx, adapter, browserProxy); !r) return fail(r.error());
  }

  resourceLock.lock();
  auto [thirdReading, thirdChecked] = startupResourceSnapshot(launchCtx, profileId);
  if (!thirdChecked) return fail(thirdChecked.error());
  const runtimeResourcePolicy& before = secondReading.Policy;
  const runtimeResourcePolicy& after = thirdReading.Policy;
  const bool thresholdSet = before.MemoryMiB > 0 || before.DiskMiB > 0;
  if (before.MemoryMiB != after.MemoryMiB || before.DiskMiB != after.DiskMiB || before.Nonce != after.Nonce ||
      (thresholdSet && secondReading.Revision != thirdReading.Revision)) {
    return fail(conflict("启动资源策略或本机设置已变化，请明确读取后重新决定"));
  }
  if (auto r = createPrivateDirectories(*folder); !r) return fail(r.error());
  operationStage(launchCtx, "launching");

  lock.lock();
  if (launchCtx.done() || closing) return fail(requestCancelled());
  {
    auto reserved = reserveBrowserVersion(store, *folder, profile, *browser);
    if (!reserved) return fail(reserved.error());
    profile.runtimeVersion = std::move(reserved->first);
    profile.compatibilityNotice = std::move(reserved->second);
  }
  if (launchCtx.done()) return fail(requestCancelled());

  Result<ownedRuntimeLaunch> launched = fail("no browser start");
  if (launcher) {
    launched = launcher(*browser, profile, *folder, browserProxy);
  } else {
    // The stored profile keeps its own start pages; the browser gets the check page when it
    // has none.
    const Profile startProfile = defaultBrowserStartProfile(outside.checkPageURL, schemeWord, profile);
    const std::vector<std::string> args =
        browserArgs(*folder, browserProxy ? &*browserProxy : nullptr, startProfile);
    // Only the file that was proven runs; the kernel's files stay held by its lease.
    Result<std::shared_ptr<ownedProcess>> process = fail("no browser start");
    if (kernelLease) {
      process = startOwnedWithHandles(browser->Path, args, {});
    } else if (auto unchanged = held->verify(proven); unchanged) {
      process = startOwnedWithHandles(*held, args, {});
    } else {
      process = fail(unchanged.error());
    }
    if (process) {
      launched = ownedRuntimeLaunch{.process = std::move(*process)};
    } else {
      launched = fail(process.error());
    }
  }
  if (launched && !launched->process) launched = fail("the launch gave no process");
  if (!launched) return fail(wrap(launched.error(), "启动浏览器失败"));
  ownedRuntimeLaunch run = std::move(*launched);

  // A kernel-held launch counted its waiter in runtimeTerminalWG already (below).
  bool kernelHeld = false;
  // Ends the browser of a launch that fails after its process exists, with mu released.
  auto launchCleanup = [&] {
    bool waiter = run.waitStarted;
    if (!run.waitStarted) {
      if (!kernelHeld) runtimeTerminalWG.add();
      waiter = startThread([this, process = run.process] {
                 process->wait();
                 runtimeTerminalWG.done();
               }).has_value();
    }
    if (run.close) {
      run.close();
    } else {
      (void)run.process->stop();
    }
    if (!waiter) {
      // No task could be started: the process is waited for here, once it has been ended.
      run.process->wait();
      runtimeTerminalWG.done();
    }
    if (kernelHeld) {
      // A kernel process whose handles or lease were not released keeps its profile gated.
      run.process->waitDone(Context::background());
      if (run.process->retirementError()) {
        std::lock_guard relock(mu);
        if (!runs.contains(profileId)) {
          runningProfile hold;
          hold.owner = this;
          hold.profileID = profileId;
          hold.process = run.process;
          hold.runID = newID();
          hold.startedAt = now();
          hold.terminalAttempted = true;
          hold.terminalErr = Error::fromApi(runtimeTerminalUnconfirmed());
          runs[profileId] = std::move(hold);
        }
      }
    }
  };

  if (kernelLease) {
    runtimeTerminalWG.add();
    kernelHeld = true;
    if (auto bound = bindBundledKernelProcess(run.process, kernelLease); bound) {
      kernelLeaseBound = true;
    } else {
      lock.unlock();
      launchCleanup();
      return fail(bound.error());
    }
  }

  if (launchCtx.done()) {
    lock.unlock();
    launchCleanup();
    return fail(requestCancelled());
  }

  runningProfile entry;
  entry.owner = this;
  entry.profileID = profileId;
  entry.startedAt = now();
  entry.operationID = operationIDFrom(ctx);
  entry.process = run.process;
  entry.runID = newID();
  entry.bridge = adapter;
  entry.cancelRuntime = run.cancel;
  entry.closeRuntime = run.close;
  const int64_t pid = run.process->pid();
  const std::string runID = entry.runID;
  const std::string startedAt = entry.startedAt;
  const std::string operationID = entry.operationID;
  runs[profileId] = std::move(entry);
  auto recorded = mutate(store, "start", "profile", profileId, "启动独立浏览器数据目录", [&](Database& tx) -> Result<void> {
    const SqlValue runArgs[] = {profileId, pid, runID, startedAt};
    if (auto r = tx.execute("INSERT INTO runs(profile_id,pid,run_id,started_at,stopped_at,exit_reason) "
                            "VALUES(?,?,?,?,NULL,'') ON CONFLICT(profile_id) DO UPDATE SET pid=excluded.pid,"
                            "run_id=excluded.run_id,started_at=excluded.started_at,stopped_at=NULL,exit_reason=''",
                            runArgs);
        !r) {
      return fail(r.error());
    }
    const SqlValue historyArgs[] = {runID, profileId,
                                    nullableText(operationID), pid,
                                    startedAt};
    if (auto r = tx.execute("INSERT INTO run_history(run_id,profile_id,operation_id,pid,started_at) VALUES(?,?,?,?,?)",
                            historyArgs);
        !r) {
      return fail(r.error());
    }
    return {};
  });
  if (!recorded) {
    if (kernelHeld) {
      runningProfile& hold = runs[profileId];
      hold.terminalAttempted = true;
      hold.terminalErr = Error::fromApi(runtimeTerminalUnconfirmed());
      lock.unlock();
      launchCleanup();
      return fail(runtimeTerminalUnconfirmed());
    }
    runs.erase(profileId);
    lock.unlock();
    launchCleanup();
    return fail(recorded.error());
  }

  runningProfile& live = runs[profileId];
  if (run.registered) run.registered(live);
  if (!kernelHeld) runtimeTerminalWG.add();
  Result<void> watcher;
  if (run.waitStarted) {
    watcher = startThread([this, profileId, runID, run] {
      run.process->waitDone(Context::background());
      if (run.close) run.close();
      recordRunExit(profileId, runID);
      if (run.retired) run.retired();
      runtimeTerminalWG.done();
    });
  } else {
    watcher = startThread([this, profileId, runID, process = run.process] {
      watch(profileId, runID, process);
      runtimeTerminalWG.done();
    });
  }
  if (!watcher) {
    // Without a watcher the run's end would never be recorded: hold the profile instead.
    runtimeTerminalWG.done();
    live.terminalAttempted = true;
    live.terminalErr = Error::fromApi(runtimeTerminalUnconfirmed());
  }
  operationStage(launchCtx, "committed");
  committed = true;
  applyRuntimeStatusLocked(profile);
  lock.unlock();
  return profile;
}

}  // namespace halvestra
