// A stand-in for a browser process in the runtime's own tests: it "runs" until it is told to
// exit or is stopped, and reports what the test set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/sync.h"
#include "runtime/manager.h"

namespace halvestra::testing {

class TestProcess final : public ownedProcess {
 public:
  explicit TestProcess(int64_t pid = 4321) : pid_(pid) {}

  int64_t pid() const override { return pid_; }
  void wait() override { exited_.wait(); }
  bool stop() override {
    stops.fetch_add(1);
    exited_.trigger();
    return forcedStop;
  }
  std::optional<Error> retirementError() const override {
    if (!exited_.triggered()) return Error("process still running");
    return retirement;
  }
  bool waitDone(const Context& ctx) override {
    while (!exited_.waitFor(std::chrono::milliseconds(20))) {
      if (ctx.done()) return false;
    }
    return true;
  }

  // The browser ends by itself.
  void exit() { exited_.trigger(); }
  bool exited() const { return exited_.triggered(); }

  bool forcedStop = false;
  std::optional<Error> retirement;
  std::atomic<int> stops{0};

 private:
  int64_t pid_;
  Latch exited_;
};

inline std::shared_ptr<TestProcess> testProcess(int64_t pid = 4321) { return std::make_shared<TestProcess>(pid); }

}  // namespace halvestra::testing
