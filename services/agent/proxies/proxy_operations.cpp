/*
 * Runs an import body as a cancellable task entered in the service's imports group, and hands out
 * the latch that the group's closing() returns.
 */
#include "proxies/proxy_operations.h"

#include <string>

#include "core/ids.h"
#include "proxies/proxy_import.h"
#include "proxies/proxy_service.h"
#include "runtime/task_group.h"

namespace halvestra {

Result<void> proxyImportOperation(ProxyService* proxies, const Context& ctx,
                                  const std::function<Result<void>(const Context&)>& body) {
  if (proxies == nullptr) return fail(proxyImportBatchInvalid());
  auto [opCtx, cancel] = withCancel(ctx);
  auto task = proxies->imports.enter(cancel, Error::fromApi(conflict(proxyDataClosingMessage)));
  if (!task) {
    // A refused entry still cancels the derived context, and the body never runs.
    cancel();
    return fail(task.error());
  }
  Result<void> result = body(opCtx);
  cancel();
  task->release();
  return result;
}

std::shared_ptr<Latch> cancelProxyImports(ProxyService* proxies) {
  // Without a service there is nothing to wait for, so the latch is already triggered.
  if (proxies == nullptr) {
    auto fired = std::make_shared<Latch>();
    fired->trigger();
    return fired;
  }
  return proxies->imports.closing();
}

}  // namespace halvestra
