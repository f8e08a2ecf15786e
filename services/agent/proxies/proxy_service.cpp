#include "proxies/proxy_service.h"

#include "proxies/proxy_checks.h"
#include "proxies/system_proxy.h"

namespace halvestra {

ProxyService::ProxyService(Manager& manager)
    : manager(manager),
      proxyChecks(newProxyCheckService(*this)),
      systemProxyReads(newSystemProxyReader(*this)),
      cancelStep(manager.onShutdown({ShutdownPhase::cancelFirst, "proxy imports",
                                     [this] {
                                       // Entries stay: each operation removes its own when it ends.
                                       proxyImportClosing = true;
                                       for (const auto& [id, cancel] : proxyImportCancels) {
                                         if (cancel) cancel();
                                       }
                                     }})),
      waitStep(manager.onShutdown({ShutdownPhase::wait, "proxy imports", [this] { proxyImportWG.wait(); }})),
      closeChecks(manager.onShutdown({.phase = ShutdownPhase::close,
                                      .name = "proxy checks",
                                      .close = [this] { return proxyChecksClosing(this); }})),
      closeReads(manager.onShutdown({.phase = ShutdownPhase::close,
                                     .name = "system proxy reads",
                                     .close = [this] { return systemProxyReadsClosing(this); }})) {}

ProxyService::~ProxyService() = default;

}  // namespace halvestra
