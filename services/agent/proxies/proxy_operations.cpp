#include "proxies/proxy_operations.h"

#include <mutex>
#include <string>

#include "core/ids.h"
#include "proxies/proxy_import.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Fires the idle latch when the operations are closing and the last one has ended. The caller
// holds mu.
void signalIdleLocked(Manager& m) {
  if (m.proxyImportClosing && m.proxyImportsIdle && m.proxyImportWG.count() == 0) m.proxyImportsIdle->trigger();
}

}  // namespace

Result<void> proxyImportOperation(Manager* manager, const Context& ctx,
                                  const std::function<Result<void>(const Context&)>& body) {
  if (manager == nullptr) return fail(proxyImportBatchInvalid());
  Manager& m = *manager;
  const std::string id = newID();
  auto [opCtx, cancel] = withCancel(ctx);
  {
    std::lock_guard lock(m.mu);
    if (m.closing || m.proxyImportClosing) {
      cancel();
      return fail(conflict(proxyDataClosingMessage));
    }
    m.proxyImportCancels[id] = cancel;
    m.opWG.add();
    m.proxyImportWG.add();
  }
  Result<void> result = body(opCtx);
  cancel();
  {
    std::lock_guard lock(m.mu);
    m.proxyImportCancels.erase(id);
    m.opWG.done();
    m.proxyImportWG.done();
    signalIdleLocked(m);
  }
  return result;
}

std::shared_ptr<Latch> cancelProxyImports(Manager* manager) {
  if (manager == nullptr) {
    auto fired = std::make_shared<Latch>();
    fired->trigger();
    return fired;
  }
  Manager& m = *manager;
  std::lock_guard lock(m.mu);
  m.proxyImportClosing = true;
  if (!m.proxyImportsIdle) m.proxyImportsIdle = std::make_shared<Latch>();
  for (const auto& [id, cancel] : m.proxyImportCancels) cancel();
  signalIdleLocked(m);
  return m.proxyImportsIdle;
}

}  // namespace halvestra
