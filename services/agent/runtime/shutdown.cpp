// The runtime's part of the agent's orderly stop.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/startup_events.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

constexpr auto completionLimit = std::chrono::seconds(12);

// Runs f on its own thread, counted in wg; when no thread can be made it runs on the caller.
template <class F>
void spawnCounted(WaitGroup& wg, F f) {
  wg.add();
  try {
    std::thread([&wg, f]() mutable {
      f();
      wg.done();
    }).detach();
  } catch (const std::exception&) {
    f();
    wg.done();
  }
}

}  // namespace

ShutdownRegistration Manager::onShutdown(ShutdownStep step, std::function<void()> run) {
  std::lock_guard lock(mu);
  const uint64_t id = nextCloseStep++;
  closeSteps[id] = familyCloseStep{step, std::move(run), nullptr};
  return ShutdownRegistration(*this, id);
}

ShutdownRegistration Manager::onShutdownClose(std::function<std::shared_ptr<Latch>()> close) {
  std::lock_guard lock(mu);
  const uint64_t id = nextCloseStep++;
  closeSteps[id] = familyCloseStep{ShutdownStep::cancelProxyImports, nullptr, std::move(close)};
  return ShutdownRegistration(*this, id);
}

void ShutdownRegistration::reset() {
  if (manager_ == nullptr) return;
  std::lock_guard lock(manager_->mu);
  manager_->closeSteps.erase(id_);
  manager_ = nullptr;
}

void Manager::shutdown() {
  std::vector<std::shared_ptr<Latch>> reservations;
  std::vector<std::string> running;
  std::vector<std::function<void()>> waits;
  std::vector<std::function<std::shared_ptr<Latch>()>> closes;
  {
    std::lock_guard lock(mu);
    closing = true;
    auto runAt = [&](ShutdownStep step) {
      for (const auto& [id, s] : closeSteps) {
        if (s.step == step && s.run) s.run();
      }
    };
    auto cancelAll = [](const std::map<std::string, CancelFunc>& table) {
      for (const auto& [id, cancel] : table) {
        if (cancel) cancel();
      }
    };
    // Entries stay: each owner removes its own when its task ends.
    runAt(ShutdownStep::cancelProxyImports);
    cancelAll(opCancels);
    for (ShutdownStep step : {ShutdownStep::cancelCookieImports, ShutdownStep::cancelCookieExports,
                              ShutdownStep::cancelPersistentRehearsals, ShutdownStep::cancelBatchCookieTasks,
                              ShutdownStep::cancelCookieRehearsals, ShutdownStep::cancelProfileBatches}) {
      runAt(step);
    }
    for (const auto& [id, reservation] : starting) {
      if (reservation.cancel) reservation.cancel();
      if (reservation.done) reservations.push_back(reservation.done);
    }
    for (const auto& [id, run] : runs) running.push_back(id);
    for (ShutdownStep step : {ShutdownStep::waitBatchCookieTasks, ShutdownStep::waitCookieExports,
                              ShutdownStep::waitCaches, ShutdownStep::waitExtensionSessions,
                              ShutdownStep::waitProxyImports}) {
      for (const auto& [id, s] : closeSteps) {
        if (s.step == step && s.run) waits.push_back(s.run);
      }
    }
    for (const auto& [id, s] : closeSteps) {
      if (s.close) closes.push_back(s.close);
    }
  }

  // The reader services and the relay route refuse new work and report when their work in
  // flight has ended.
  std::vector<std::shared_ptr<Latch>> services;
  for (const auto& close : hooks.closeServices) {
    if (close) services.push_back(close(*this));
  }
  for (const auto& close : closes) services.push_back(close());
  services.push_back(installedBrowserReadsClosing(*this));
  if (vipRoutes) services.push_back(vipRoutes->close());

  // Stops and reservations in parallel. A stop is counted with the run watchers: a stopped run's
  // watcher waits for its stop anyway, and nothing that refers to the manager may outlive the
  // waits below. A reservation's waiter holds only its own signals, so it is counted apart and
  // bounded with the operation workers.
  auto reserved = std::make_shared<WaitGroup>();
  for (const auto& done : reservations) spawnCounted(*reserved, [done, reserved] { done->wait(); });
  for (const std::string& id : running) spawnCounted(runtimeTerminalWG, [this, id] { (void)stop(id); });

  for (const auto& wait : waits) wait();
  for (const auto& done : services) {
    if (done) done->wait();
  }
  runtimeResourceWG.wait();
  bundledKernelPrepareWG.wait();
  runtimeTerminalWG.wait();
  // The reservations and the operation workers get 12 seconds more; past them the interrupted
  // tasks are left to the next start's recovery pass.
  const auto limit = std::chrono::steady_clock::now() + completionLimit;
  if (!reserved->waitFor(limit - std::chrono::steady_clock::now())) return;
  if (!opWG.waitFor(limit - std::chrono::steady_clock::now())) return;

  struct Pass {
    const RuntimeFamilyHooks::Step& step;
    std::string_view stage;
    std::string_view message;
  };
  const Pass passes[] = {
      {hooks.recoverBatchRecoveryGateTasks, "batch_recovery_gate_task_pending", "处置任务事实待认证；不重放处置或解除未知门禁"},
      {hooks.recoverBatchRecoveryTasks, "batch_cookie_original_recovery_pending", "受保护恢复事实保持全部目标门禁；不会重放恢复"},
      {hooks.recoverBatchCookiePublicationTasks, "batch_cookie_publication_recovery_pending",
       "实际发布事实待认证恢复；不会重放发布或补偿"},
      {hooks.recoverBatchCookieCandidateTasks, "batch_cookie_candidate_recovery_pending", "受管候选实际事实待恢复；原数据与备份保持"},
      {hooks.recoverBatchCookieBackupTasks, "batch_cookie_backup_shutdown_pending", "批量备份待启动认证清理；不会重放来源"},
      {hooks.recoverPersistentRehearsalTasks, "persistent_rehearsal_shutdown_pending", "持久扩展排演待启动事实核对；不会重放来源"},
      {hooks.recoverCookieRehearsalV2Tasks, "cookie_rehearsal_v2_shutdown_pending", "独立排演任务待启动清理核对；不会重放来源"},
      {hooks.recoverCookieExportTasks, "cookie_export_shutdown_pending", "Cookie导出任务待启动清理核对；不会重放或返回结果"},
  };
  for (const Pass& pass : passes) {
    if (!pass.step) continue;
    if (auto r = pass.step(*this); !r) reportStartup(pass.stage, pass.message);
  }
}

}  // namespace halvestra
