#include "startup/family_hooks.h"

#include "cache/cache_clear_record.h"
#include "cookiebatch/publication/cookie_batch_publication_tasks.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/recovery/cookie_batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/export/cookie_export_task.h"
#include "cookies/rehearsal/cookie_rehearsal_service.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "core/store.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_service.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/snapshot_jobs.h"
#include "runtime/manager.h"

namespace halvestra {

RuntimeFamilyHooks familyHooks() {
  RuntimeFamilyHooks hooks;
  // Each family above the runtime adds its hooks here, in the order the runtime calls them.

  // Caches: the pending-clear test serves the profile data guards, which sit below the cache
  // family; the start-up check holds every profile whose clear is unfinished or does not check
  // out.
  installPendingCacheClearTest(pendingCacheClear);
  // Profile data: interrupted exchanges are repaired from what is on disk; interrupted snapshot
  // jobs are closed.
  hooks.validateCacheClearStartup = [](Manager& m) { return validateCacheClearStartup(m.root, &m.store); };
  hooks.recoverSnapshotSwaps = [](Manager& m, const recoveryTable& recovery) {
    // The repair only needs to know which profiles are held, and whether by data work (pid 0).
    std::map<std::string, int64_t> held;
    for (const auto& [id, entry] : recovery) held[id] = entry.pid;
    return recoverSnapshotSwapsWithCheckpoint(m.root, held);
  };
  // Cookie imports: rows are compared with the exchange entries before the repair and ended after
  // it, never replayed.
  hooks.reconcileCookieImportPublications = [](Manager& m, const recoveryTable& held) {
    return reconcileCookieImportPublications(m.store, m.root, held);
  };
  hooks.recoverCookieImportJobs = [](Manager& m) { return recoverCookieImportJobs(m.store, m.root); };
  hooks.recoverSnapshotJobs = [](Manager& m) { return recoverSnapshotJobs(m.store, m.root); };
  // Open cookie rehearsals end "interrupted"; their copies went with the exchange repair above.
  hooks.recoverCookieRehearsalJobs = [](Manager& m) { return recoverCookieRehearsalJobs(m.store); };
  // Unfinished cookie exports end, and no result survives a start or an orderly stop; a copy
  // still beside user-data stops the pass.
  hooks.recoverCookieExportTasks = [](Manager& m) { return recoverCookieExportTasks(m.store, m.root); };
  // JSON v2 and persistent rehearsal tasks: every row opens before anything is repaired, and
  // every open task is closed once its copy is gone; nothing is replayed.
  hooks.readPersistentRehearsalTasks = [](Manager& m) -> Result<void> {
    if (auto r = persistentRehearsalTasks(m.store, ""); !r) return fail(r.error());
    return {};
  };
  hooks.readCookieRehearsalV2Tasks = [](Manager& m) -> Result<void> {
    if (auto r = cookieRehearsalV2Tasks(m.store, ""); !r) return fail(r.error());
    return {};
  };
  hooks.recoverPersistentRehearsalTasks = [](Manager& m) { return recoverPersistentRehearsalTasks(m.store, m.root); };
  hooks.recoverCookieRehearsalV2Tasks = [](Manager& m) { return recoverCookieRehearsalV2Tasks(m.store, m.root); };
  // Batch backup and candidate rows: proved at start, their active rows closed; a row whose
  // target still has residue stays and holds its targets.
  addBatchCookieTaskHooks(hooks);
  // Publication tasks: every row proved at start, active archives verified, unfinished tasks
  // settled from what their targets show.
  addBatchCookiePublicationHooks(hooks);
  // Batch recovery gate rows: proved against their pair at start, their active rows' targets
  // held, interrupted ones settled from what the recovery row records.
  addBatchGateTaskHooks(hooks);
  // Original-tree recovery rows: proved at start, their targets held, their active rows settled
  // in place.
  addBatchRecoveryTaskHooks(hooks);

  // A launch refuses a profile with unfinished data work of any family; a Cookie v2 exchange row
  // is named before the entries it leaves on disk.
  hooks.pendingDataGuardsLocked.push_back(
      [](Manager& m, const std::string& id) { return ensureNoPendingCookieImportV2Exchange(m.store, id); });
  hooks.pendingDataGuardsLocked.push_back(
      [](Manager& m, const std::string& id) { return ensureNoPendingProfilePublication(m.root, id); });
  for (auto guard : {ensureNoPendingCookieExport,
                     ensureNoPendingCookieRehearsalV2, ensureNoPendingPersistentRehearsal}) {
    hooks.pendingDataGuardsLocked.push_back([guard](Manager& m, const std::string& id) { return guard(m.store, id); });
  }
  hooks.pendingDataGuardsLocked.push_back([](Manager& m, const std::string& id) {
    return m.store.withConnection([&](Database& db) { return ensureNoPendingCandidateTx(db, id, ""); });
  });
  hooks.pendingDataGuardsLocked.push_back(
      [](Manager& m, const std::string& id) { return ensureNoPendingBatchCookieBackup(m.store, id); });

  // The data-task gate refuses a profile with unfinished data work of any family.
  addProfileDataGateHooks(hooks);
  return hooks;
}

}  // namespace halvestra
