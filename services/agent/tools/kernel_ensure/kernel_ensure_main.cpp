// halvestra-kernel-ensure --data-root DIR [--starts N]: runs N starts' worth of the paired-kernel
// preparation at once on one install slot, exactly as the agent's starts do (ensure the kernel,
// then prove the tree and let it go), on an existing data root with its outside-services.json.
// One canonical JSON line per stage and per outcome on standard output; SIGINT and SIGTERM
// cancel every start. Exit 0 when all are ready, 1 otherwise, 2 on bad usage.
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browsers/kernel_install.h"
#include "core/operation_stage.h"
#include "core/outside_services.h"
#include "internal/base/json.h"
#include "internal/platform/console.h"
#include "internal/platform/interrupt.h"

using namespace halvestra;

namespace {

std::mutex outMu;

void emit(const json::Value& v) {
  std::string line = json::write(v) + "\n";
  std::lock_guard lock(outMu);
  // One write per line, as the agent's own event lines.
  (void)platform::writeConsole(platform::standardOutput, line);
}

int usage() {
  std::cerr << "usage: halvestra-kernel-ensure --data-root DIR [--starts N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataRoot;
  int starts = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-root" && i + 1 < argc) {
      dataRoot = argv[++i];
    } else if (a == "--starts" && i + 1 < argc) {
      std::string n = argv[++i];
      if (n.size() != 1 || n[0] < '1' || n[0] > '4') return usage();
      starts = n[0] - '0';
    } else {
      return usage();
    }
  }
  if (dataRoot.empty() || dataRoot[0] != '/') return usage();
  auto outside = readOutsideServices(dataRoot);
  if (!outside) {
    std::cerr << "halvestra-kernel-ensure: " << outside.error().message() << "\n";
    return 1;
  }
  (void)removeStaleKernelTemporaries(dataRoot);
  auto [ctx, cancel] = withCancel(Context::background());
  auto interrupt = platform::InterruptSubscription::subscribe([cancel = cancel] { cancel(); });
  if (!interrupt) {
    std::cerr << "halvestra-kernel-ensure: " << interrupt.error().message() << "\n";
    return 1;
  }

  kernelInstallPlan plan = builtInKernelPlan(dataRoot, outside->kernelDownloadURL);
  std::mutex mu;
  std::shared_ptr<kernelInstallSlotQueue> slot;
  bool blocked = false;
  std::vector<int> ready(static_cast<size_t>(starts), 0);
  {
    std::vector<std::jthread> tasks;
    for (int i = 1; i <= starts; ++i) {
      tasks.emplace_back([&, i, ctx = ctx] {
        Context start = withStageSink(ctx, [i](const std::string& stage) {
          json::Value v = json::Value::object();
          v.set("event", "kernel_stage");
          v.set("start", i);
          v.set("stage", stage);
          emit(v);
        });
        auto root = ensurePairedKernelWith(start, plan, slot, blocked, [&mu](const std::function<void()>& f) {
          std::lock_guard lock(mu);
          f();
        });
        Result<void> proven;
        if (root) {
          auto lease = openBundledKernelFiles(start, *root, plan.pins.manifestSHA256, plan.build);
          if (!lease) proven = fail(lease.error());
          else proven = (*lease)->Close();
        }
        json::Value v = json::Value::object();
        if (root && proven) {
          v.set("event", "kernel_ready");
          v.set("start", i);
          v.set("root", *root);
          ready[static_cast<size_t>(i - 1)] = 1;
        } else {
          Error e = root ? proven.error() : root.error();
          const apiError* a = findApiError(e);
          v.set("event", "kernel_error");
          v.set("start", i);
          v.set("status", a ? a->Status : 422);
          v.set("code", a ? a->Code : "bundled_kernel_unverified");
          v.set("message", a ? a->Message : e.message());
          std::cerr << "halvestra-kernel-ensure: start " << i << ": " << e.message() << "\n";
        }
        emit(v);
      });
    }
  }
  (*interrupt)->cancel();
  cancel();
  for (int r : ready)
    if (!r) return 1;
  return 0;
}
