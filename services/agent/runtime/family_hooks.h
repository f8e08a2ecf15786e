// The calls the runtime makes into the families built on top of it (profile data, caches, proxy
// services, the cookie families): the steps of the start-up recovery pass that belong to them,
// the guards a launch and the data-task gate run before they touch a profile's data, the services
// built at the end of construction and closed at shutdown, and the task passes shutdown runs once
// more. A family's own state and operations live in its service class; its close step is
// registered with Manager::onShutdown.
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
#include "runtime/recovery_table.h"

namespace halvestra {

class Database;
class Manager;

struct RuntimeFamilyHooks {
  using Step = std::function<Result<void>(Manager&)>;
  // A step that holds profiles: it sets entries of the recovery table to pid 0.
  using HoldStep = std::function<Result<void>(Manager&, recoveryTable& recovery)>;
  // A step that must know which profiles are held, and by what.
  using ReadHeldStep = std::function<Result<void>(Manager&, const recoveryTable& recovery)>;

  // ---- Start-up recovery pass, in the order the pass calls them --------------------------------
  // Checks the cache clear, restore and terminal records; returns the profiles whose clear is
  // active or unfinished, which the pass holds with pid 0.
  std::function<Result<std::set<std::string>>(Manager&)> validateCacheClearStartup;
  // Authenticate the batch cookie gate and recovery tasks and the publication, candidate and
  // backup archives.
  Step validateBatchRecoveryGateTasks;
  Step validateBatchRecoveryTasks;
  Step validateBatchCookiePublicationArchives;
  Step validateBatchCookieCandidateArchives;
  Step validateBatchCookieBackupArchives;
  // Read every persistent and every version 2 rehearsal task, each unsealed and validated as it
  // is read; a bad record fails. The lists are not kept.
  Step readPersistentRehearsalTasks;
  Step readCookieRehearsalV2Tasks;
  // Hold every bound target of an active batch recovery gate task.
  HoldStep blockBatchRecoveryGateProfiles;
  // Hold every target of an active batch recovery task.
  HoldStep blockBatchRecoveryProfiles;
  // Compares cookie import jobs with the publication evidence on disk.
  ReadHeldStep reconcileCookieImportPublications;
  // Repairs interrupted exchanges of profiles' user-data.
  ReadHeldStep recoverSnapshotSwaps;
  // Finishes committed cookie imports and marks the others interrupted.
  Step recoverCookieImportJobs;
  // Queued and running snapshot jobs become "interrupted".
  Step recoverSnapshotJobs;
  // Open version 1 rehearsals become "interrupted".
  Step recoverCookieRehearsalJobs;
  // Close unfinished cookie export, rehearsal and batch cookie tasks (each audited).
  Step recoverCookieExportTasks;
  Step recoverPersistentRehearsalTasks;
  Step recoverCookieRehearsalV2Tasks;
  Step recoverBatchCookieCandidateTasks;
  Step recoverBatchRecoveryGateTasks;
  Step recoverBatchRecoveryTasks;
  Step recoverBatchCookiePublicationTasks;
  Step recoverBatchCookieBackupTasks;
  // The services of families above the runtime, built last, in order (proxy checks, the
  // system-proxy reader). None of them can fail.
  std::vector<std::function<void(Manager&)>> buildServices;

  // ---- Launch -----------------------------------------------------------------------------------
  // The automatic cache cleanup before a start; its refusal ends the start.
  std::function<Result<void>(Manager&, const Context& ctx, const std::string& profileId)> beforeProfileStartCacheCleanup;
  // Pending work on a profile's data; called under mu, each error returned as it comes.
  std::vector<std::function<Result<void>(Manager&, const std::string& profileId)>> pendingDataGuardsLocked;

  // ---- The data-task gate ---------------------------------------------------------------------
  // Whether a task id names a data task its family registered (a batch cookie candidate or
  // publication task); called under mu. A task no hook claims is refused.
  std::vector<std::function<bool(Manager&, const std::string& taskId)>> dataTaskRegisteredLocked;
  // The pending-work tests on one connection before the gate reads the runtime tables; rows of
  // the given task pass. Called under mu, each error returned as it comes.
  std::vector<std::function<Result<void>(Manager&, Database& db, const std::string& profileId, const std::string& taskId)>>
      dataGateTaskGuardsLocked;
  // The pending-work tests after the runtime tables let the profile pass; called under mu.
  std::vector<std::function<Result<void>(Manager&, const std::string& profileId)>> dataGateGuardsLocked;

  // ---- Marks an unclean end left in the data gate ------------------------------------------------
  // Settles the marks a family's unclean end left on the profile in dataBusy: the family lifts
  // its own once what it waited for has ended, and keeps (or sets again) the others. A start and
  // the data-task gate call it under mu before they read dataBusy. Filled by the family's service
  // while it lives; empty, the marks stay until a restart.
  std::function<void(Manager&, const std::string& profileId)> settleDataMarksLocked;

  // ---- Shutdown ---------------------------------------------------------------------------------
  // Closes a service; the latch fires once its work in flight has ended.
  std::vector<std::function<std::shared_ptr<Latch>(Manager&)>> closeServices;
};

}  // namespace halvestra
