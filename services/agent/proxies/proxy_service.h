// The proxy families' state on top of the runtime: the task group of proxy import, notes and tags
// operations (refused once closing, cancelled and waited for by shutdown at their places), the
// proxy check service and the system-proxy reader. Built on the manager at start-up; the check
// service and the reader are closed where shutdown closes the services.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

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
  // Each takes the manager's mu only briefly and never holds its own lock together with it.
  std::shared_ptr<proxyCheckService> proxyChecks;
  std::shared_ptr<systemProxyReader> systemProxyReads;

 private:
  ShutdownRegistration closeChecks;
  ShutdownRegistration closeReads;

 public:
  // The proxy data operations (proxyImportOperation): refused and cancelled by the API's closing
  // of the local services (cancelProxyImports) or by shutdown before the runtime's own work, and
  // waited for at their place.
  TaskGroup imports;
};

}  // namespace halvestra
