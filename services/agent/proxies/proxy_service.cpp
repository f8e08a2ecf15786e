/*
 * Connects the proxy families to the manager's shutdown, with close steps for the check service
 * and the system-proxy reader and a task group for the proxy data operations.
 */
#include "proxies/proxy_service.h"

#include "proxies/proxy_checks.h"
#include "proxies/system_proxy.h"

namespace halvestra {

// Members are built in declaration order, so both services exist before the close steps that
// capture this are registered.
ProxyService::ProxyService(Manager& manager)
    : manager(manager),
      proxyChecks(newProxyCheckService(*this)),
      systemProxyReads(newSystemProxyReader(*this)),
      closeChecks(manager.onShutdown({.phase = ShutdownPhase::close,
                                      .name = "proxy checks",
                                      .close = [this] { return proxyChecksClosing(this); }})),
      closeReads(manager.onShutdown({.phase = ShutdownPhase::close,
                                     .name = "system proxy reads",
                                     .close = [this] { return systemProxyReadsClosing(this); }})),
      imports(manager, {.name = "proxy imports", .cancelAt = ShutdownPhase::cancelFirst, .waitAtShutdown = true}) {}

ProxyService::~ProxyService() = default;

}  // namespace halvestra
