// Construction of the manager and the start-up recovery pass.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browsers/kernel_install.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/operations.h"
#include "core/store.h"
#include "internal/platform/process.h"
#include "runtime/manager.h"

#include "browsers/installed_browsers.h"

namespace halvestra {

namespace {

// Every run a previous agent process left open goes into the recovery table with its pid and
// start stamp. Runs whose process is gone (or whose pid now names a later program) are closed
// with "agent_restart", each in its own audited transaction, and leave the table; the others
// keep holding their profile.
Result<void> recoverOpenRuns(Store& store, recoveryTable& recovery) {
  auto rows = store.withConnection([](Database& db) {
    return db.query("SELECT profile_id,pid,started_at FROM runs WHERE stopped_at IS NULL");
  });
  if (!rows) return fail(rows.error());
  for (const Row& row : *rows) recovery[textOf(row[0])] = recoveryEntry(intOf(row[1]), textOf(row[2]));

  std::vector<std::string> ended;
  for (const auto& [profileId, entry] : recovery) {
    if (!entry.processAlive()) ended.push_back(profileId);
  }
  for (const std::string& profileId : ended) {
    auto closed = closeRunAfterRestart(store, profileId);
    if (!closed) return fail(closed.error());
    recovery.erase(profileId);
  }
  return {};
}

std::set<std::string> heldProfiles(const recoveryTable& recovery) {
  std::set<std::string> ids;
  for (const auto& [profileId, entry] : recovery) ids.insert(profileId);
  return ids;
}

}  // namespace

bool recoveryEntry::processAlive() const {
  if (pid == 0) return false;
  if (auto started = stampTime(startedAt)) return platform::processAliveSince(pid, *started);
  return platform::processAlive(pid);
}

Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store, const std::string& dataRoot,
                                                                  OutsideServices outside, RuntimeSteps steps) {
  // The installed browsers are discovered first; the discovery cannot fail.
  std::vector<Browser> browsers = discoverBrowsers();
  auto manager = std::make_unique<Manager>(store, dataRoot);
  Manager& m = *manager;
  m.browsers = std::move(browsers);
  m.outside = std::move(outside);
  m.steps = std::move(steps);
  // The paired kernel's entry is taken here (kernel family), after the temporary folders of
  // installations that a killed agent left behind are gone.
  (void)removeStaleKernelTemporaries(m.dataRoot());
  m.bundledBrowser = m.discoverPairedKernel();
  const RuntimeSteps& s = m.steps;

  if (auto r = s.runRecovery(RecoveryPhase::validate, m, m.recovery); !r) return fail(r.error());
  if (auto r = recoverOpenRuns(m.store, m.recovery); !r) return fail(r.error());
  // Unfinished data work holds its profiles with pid 0, over a live run's pid: until that work
  // is resolved no start may take the profile, whatever its old process does.
  if (auto r = s.runRecovery(RecoveryPhase::hold, m, m.recovery); !r) return fail(r.error());
  if (auto r = s.runRecovery(RecoveryPhase::reconcileHeld, m, m.recovery); !r) return fail(r.error());
  if (auto r = s.runRecovery(RecoveryPhase::recover, m, m.recovery); !r) return fail(r.error());
  if (auto r = recoverOperations(store, heldProfiles(m.recovery)); !r) return fail(r.error());
  if (auto r = s.runRecovery(RecoveryPhase::afterOperations, m, m.recovery); !r) return fail(r.error());

  // The services, none of which can fail: those of the families (the proxy check service and
  // the system-proxy reader), the installed-browser reader (browsers family), then the relay
  // route service.
  if (auto r = s.runRecovery(RecoveryPhase::buildServices, m, m.recovery); !r) return fail(r.error());
  m.installedBrowserReads = std::make_shared<installedBrowserReader>(
      m, store, m.browsers, readInstalledBrowsers,
      [&m](const installedBrowserReader& reader) { return m.installedBrowserReads.get() == &reader; });
  auto client = std::make_shared<const accountClient>(accountClient::Options{.serviceURL = m.outside.accountServiceURL});
  m.vipRoutes = std::make_shared<vipRouteService>(
      m, store, std::move(client), m.outside.vipDNSRelayHost,
      [&m](const vipRouteService& service) { return m.vipRoutes.get() == &service; });
  return manager;
}

}  // namespace halvestra
