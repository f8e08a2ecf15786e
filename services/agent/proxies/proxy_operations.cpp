#include "proxies/proxy_operations.h"

#include <mutex>
#include <string>

#include "core/ids.h"
#include "proxies/proxy_import.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Fires the idle latch when the operations are closing and the last one has ended. The caller
// holds mu.
void signalIdleLocked(ProxyService& m) {
  if (m.proxyImportClosing && m.proxyImportsIdle && m.proxyImportWG.count() == 0) m.proxyImportsIdle->trigger();
}

}  // namespace

Result<void> proxyImportOperation(ProxyService* proxies, const Context& ctx,
                                  const std::function<Result<void>(const Context&)>& body) {
  if (proxies == nullptr) return fail(proxyImportBatchInvalid());
  ProxyService& m = *proxies;
  const std::string id = newID();
  auto [opCtx, cancel] = withCancel(ctx);
  {
    std::lock_guard lock(m.manager.mu);
    if (m.manager.closing || m.proxyImportClosing) {
      cancel();
      return fail(conflict(proxyDataClosingMessage));
    }
    m.proxyImportCancels[id] = cancel;
    m.manager.opWG.add();
    m.proxyImportWG.add();
  }
  Result<void> result = body(opCtx);
  cancel();
  {
    std::lock_guard lock(m.manager.mu);
    m.proxyImportCancels.erase(id);
    m.manager.opWG.done();
    m.proxyImportWG.done();
    signalIdleLocked(m);
  }
  return result;
}

std::shared_ptr<Latch> cancelProxyImports(ProxyService* proxies) {
  if (proxies == nullptr) {
    auto fired = std::make_shared<Latch>();
    fired->trigger();
    return fired;
  }
  ProxyService& m = *proxies;
  std::lock_guard lock(m.manager.mu);
  m.proxyImportClosing = true;
  if (!m.proxyImportsIdle) m.proxyImportsIdle = std::make_shared<Latch>();
  for (const auto& [id, cancel] : m.proxyImportCancels) cancel();
  signalIdleLocked(m);
  return m.proxyImportsIdle;
}

}  // namespace halvestra
