// The runtime's part of the agent's orderly stop.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/startup_events.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

namespace {

constexpr auto completionLimit = std::chrono::seconds(12);

// Runs f on its own thread, counted in wg; when no thread can be made it runs on the caller.
template <class F>
void spawnCounted(WaitGroup& wg, F f) {
  wg.add();
  if (startThread([&wg, f]() mutable {
        f();
        wg.done();
      })) {
    return;
  }
  f();
  wg.done();
}

}  // namespace

ShutdownRegistration Manager::onShutdown(ShutdownStep step) {
  std::lock_guard lock(mu);
  // Under the composition root every close step fills a place it declared.
  assert(steps.shutdown(step.phase).empty() ||
         std::ranges::any_of(steps.shutdown(step.phase), [&](const ShutdownStep& s) { return s.name == step.name; }));
  const uint64_t id = nextCloseStep++;
  closeSteps[id] = std::move(step);
  return ShutdownRegistration(*this, id);
}

void ShutdownRegistration::reset() {
  if (manager_ == nullptr) return;
  std::lock_guard lock(manager_->mu);
  manager_->closeSteps.erase(id_);
  manager_ = nullptr;
}

std::vector<const ShutdownStep*> Manager::shutdownStepsLocked(ShutdownPhase phase) const {
  // The declared places in their order, each followed by the registrations that fill it; then
  // the registrations no place names, in the order they were made.
  std::vector<const ShutdownStep*> ordered;
  std::set<uint64_t> placed;
  for (const ShutdownStep& declared : steps.shutdown(phase)) {
    ordered.push_back(&declared);
    for (const auto& [id, s] : closeSteps) {
      if (s.phase == phase && s.name == declared.name && placed.insert(id).second) ordered.push_back(&s);
    }
  }
  for (const auto& [id, s] : closeSteps) {
    if (s.phase == phase && !placed.contains(id)) ordered.push_back(&s);
  }
  return ordered;
}

void Manager::shutdown() {
  std::vector<std::shared_ptr<Latch>> reservations;
  std::vector<std::string> running;
  std::vector<std::function<void()>> waits;
  std::vector<std::function<std::shared_ptr<Latch>()>> closes;
  {
    std::lock_guard lock(mu);
    closing = true;
    auto runAt = [&](ShutdownPhase phase) {
      for (const ShutdownStep* s : shutdownStepsLocked(phase)) {
        if (s->run) s->run();
      }
    };
    // Entries stay: each owner removes its own when its task ends.
    runAt(ShutdownPhase::cancelFirst);
    for (const auto& [id, cancel] : opCancels) {
      if (cancel) cancel();
    }
    runAt(ShutdownPhase::cancel);
    for (const auto& [id, reservation] : starting) {
      if (reservation.cancel) reservation.cancel();
      if (reservation.done) reservations.push_back(reservation.done);
    }
    for (const auto& [id, run] : runs) running.push_back(id);
    for (const ShutdownStep* s : shutdownStepsLocked(ShutdownPhase::close)) {
      if (s->close) closes.push_back(s->close);
    }
    for (const ShutdownStep* s : shutdownStepsLocked(ShutdownPhase::wait)) {
      if (s->run) waits.push_back(s->run);
    }
  }

  // The services that close themselves, the installed-browser reader and the relay route refuse
  // new work and report when their work in flight has ended.
  std::vector<std::shared_ptr<Latch>> services;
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

  for (const ShutdownPass& pass : steps.shutdownPasses()) {
    if (!pass.run) continue;
    if (auto r = pass.run(*this); !r) reportStartup(pass.stage, pass.message);
  }
}

}  // namespace halvestra
