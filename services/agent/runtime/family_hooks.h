// The calls the runtime makes into the families built on top of it (profile data, caches, proxy
// services, the cookie families): the steps of the start-up recovery pass that belong to them,
// the guards a launch runs before it touches a profile's data, the services built at the end of
// construction and closed at shutdown, and the task passes shutdown runs once more.
//
// The runtime cannot depend on those families (they depend on it), so start-up fills these hooks
// from each family before it builds the manager (startup/family_hooks.cpp). An empty hook is a
// family that is not built: it passes, adds nothing and closes at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Manager;

struct RuntimeFamilyHooks {
  // ---- Start-up recovery pass, in the order the pass calls them --------------------------------
  // Profiles whose cache clear is active or unfinished; the pass holds them with pid 0.
  std::function<Result<std::set<std::string>>(Manager&)> validateCacheClearStartup;
  // Repairs interrupted exchanges of profiles' user-data; recovery is the pass's table.
  std::function<Result<void>(Manager&, std::map<std::string, int64_t>& recovery)> recoverSnapshotSwaps;
  // Queued and running snapshot jobs become "interrupted".
  std::function<Result<void>(Manager&)> recoverSnapshotJobs;
  // The services of families above the runtime, built last, in order (proxy checks, the
  // system-proxy reader).
  std::vector<std::function<void(Manager&)>> buildServices;

  // ---- Launch -----------------------------------------------------------------------------------
  // Pending work on a profile's data; called under mu, each error returned as it comes.
  std::vector<std::function<Result<void>(Manager&, const std::string& profileId)>> pendingDataGuardsLocked;

  // ---- Shutdown ---------------------------------------------------------------------------------
  // Closes a service; the latch fires once its work in flight has ended.
  std::vector<std::function<std::shared_ptr<Latch>(Manager&)>> closeServices;
};

}  // namespace halvestra
