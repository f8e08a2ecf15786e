// The proxy families' state on top of the runtime: the registry of proxy import, notes and tags
// operations (refused once closing, cancelled and waited for by shutdown at their places), the
// proxy check service and the system-proxy reader. Built on the manager at start-up; the check
// service and the reader are closed where shutdown closes the services.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/sync.h"
#include "runtime/manager.h"

namespace halvestra {

class proxyCheckService;
class systemProxyReader;

class ProxyService {
 public:
  // Builds the check service and the system-proxy reader and registers the close steps.
  explicit ProxyService(Manager& manager);
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;
  ~ProxyService();

  Manager& manager;
  // Each read and written under the manager's mu.
  std::map<std::string, CancelFunc> proxyImportCancels;
  // Proxy imports refused; set by shutdown together with the manager's closing.
  bool proxyImportClosing = false;
  WaitGroup proxyImportWG;
  // Fired once the proxy data operations are closing and none runs any more; made by the first
  // closing.
  std::shared_ptr<Latch> proxyImportsIdle;
  // Each takes the manager's mu only briefly and never holds its own lock together with it.
  std::shared_ptr<proxyCheckService> proxyChecks;
  std::shared_ptr<systemProxyReader> systemProxyReads;

 private:
  ShutdownRegistration cancelStep;
  ShutdownRegistration waitStep;
  ShutdownRegistration closeChecks;
  ShutdownRegistration closeReads;
};

}  // namespace halvestra
