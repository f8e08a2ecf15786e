#include "proxies/proxy_service.h"

#include "proxies/proxy_checks.h"
#include "proxies/system_proxy.h"

namespace halvestra {

ProxyService::ProxyService(Manager& manager)
    : manager(manager),
      proxyChecks(newProxyCheckService(*this)),
      systemProxyReads(newSystemProxyReader(*this)),
      cancelStep(manager.onShutdown(ShutdownStep::cancelProxyImports,
                                    [this] {
                                      // Entries stay: each operation removes its own when it ends.
                                      proxyImportClosing = true;
                                      for (const auto& [id, cancel] : proxyImportCancels) {
                                        if (cancel) cancel();
                                      }
                                    })),
      waitStep(manager.onShutdown(ShutdownStep::waitProxyImports, [this] { proxyImportWG.wait(); })),
      closeChecks(manager.onShutdownClose([this] { return proxyChecksClosing(this); })),
      closeReads(manager.onShutdownClose([this] { return systemProxyReadsClosing(this); })) {}

ProxyService::~ProxyService() = default;

}  // namespace halvestra
