#include "startup/family_services.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cache/cache_clear_record.h"
#include "core/profile_batch_recovery.h"
#include "core/store.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/batch_publication_phase.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/export/cookie_export_task.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/snapshot_jobs.h"

namespace halvestra {

RuntimeSteps familySteps(std::shared_ptr<StartupFindings> findings) {
  RuntimeSteps steps;
  if (!findings) findings = std::make_shared<StartupFindings>();
  using Phase = RecoveryPhase;
  // The unfinished clears the cache check finds, held with the other data work. What the batch
  // cookie validations proved, for their recovery and for the orderly shutdown. The passes run
  // one at a time: at start-up before the listener exists, at shutdown after every worker ended.
  auto clearing = std::make_shared<std::set<std::string>>();
  auto publications = std::make_shared<batchProvenRows>();
  auto candidates = std::make_shared<batchProvenRows>();
  auto backups = std::make_shared<batchProvenRows>();

  // Caches: the pending-clear test serves the profile data guards, which sit below the cache
  // family.
  installPendingClearTest(pendingCacheClear);

  // ---- The start-up recovery pass --------------------------------------------------------------
  // Validate: the cache clear, restore and terminal records (every profile whose clear is active or
  // unfinished, or whose evidence is damaged, is held below; the damaged stay refused by the cache
  // service while it runs), the batch cookie gate, recovery, publication, candidate and backup
  // records, then every persistent and version 2 rehearsal task, each unsealed and validated as
  // it is read (the lists are not kept).
  steps.add({.phase = Phase::validate,
             .name = "cache clear records",
             .run = [clearing, findings](Manager& m) -> Result<void> {
               auto holds = checkCacheClearStartup(m.root, &m.store);
               if (!holds) return fail(holds.error());
               *clearing = std::move(holds->held);
               findings->damagedCacheClears = std::move(holds->damaged);
               return {};
             }});
  steps.add({.phase = Phase::validate, .name = "batch recovery gate tasks", .run = [](Manager& m) {
               return validateBatchRecoveryGateTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::validate, .name = "batch recovery tasks", .run = [](Manager& m) {
               return validateBatchRecoveryTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::validate, .name = "batch cookie publication archives", .run = [publications](Manager& m) {
               return validateBatchCookiePublicationArchives(m.store, m.root, publications.get());
             }});
  steps.add({.phase = Phase::validate, .name = "batch cookie candidate archives", .run = [candidates](Manager& m) {
               return validateBatchCookieCandidateArchives(m.store, m.root, candidates.get());
             }});
  steps.add({.phase = Phase::validate, .name = "batch cookie backup archives", .run = [backups](Manager& m) {
               return validateBatchCookieBackupArchives(m.store, m.root, backups.get());
             }});
  steps.add({.phase = Phase::validate, .name = "persistent rehearsal tasks", .run = [](Manager& m) -> Result<void> {
               if (auto r = persistentRehearsalTasks(m.store, ""); !r) return fail(r.error());
               return {};
             }});
  steps.add({.phase = Phase::validate, .name = "cookie rehearsal v2 tasks", .run = [](Manager& m) -> Result<void> {
               if (auto r = cookieRehearsalV2Tasks(m.store, ""); !r) return fail(r.error());
               return {};
             }});

  // Hold: every bound target of an active batch recovery gate task, every profile of an
  // unfinished cache clear, every target of an active batch recovery task.
  steps.add({.phase = Phase::hold, .name = "batch recovery gate targets", .hold = [](Manager& m, recoveryTable& r) {
               return blockBatchRecoveryGateProfiles(m.store, r);
             }});
  steps.add(
      {.phase = Phase::hold, .name = "cache clears", .hold = [clearing](Manager&, recoveryTable& r) -> Result<void> {
         for (const std::string& profileId : *clearing) r[profileId] = recoveryEntry(0);
         return {};
       }});
  steps.add({.phase = Phase::hold, .name = "batch recovery targets", .hold = [](Manager& m, recoveryTable& r) {
               return blockBatchRecoveryProfiles(m.store, r);
             }});

  // Reconcile the held: cookie import rows are compared with the exchange entries before the
  // repair and ended after it, never replayed; interrupted exchanges of profiles' user-data are
  // repaired from what is on disk, knowing only which profiles are held and whether by data work
  // (pid 0).
  steps.add({.phase = Phase::reconcileHeld,
             .name = "cookie import publications",
             .readHeld = [](Manager& m, const recoveryTable& held) {
               return reconcileCookieImportPublications(m.store, m.root, held);
             }});
  steps.add({.phase = Phase::reconcileHeld,
             .name = "snapshot swaps",
             .readHeld = [](Manager& m, const recoveryTable& recovery) {
               std::map<std::string, int64_t> held;
               for (const auto& [id, entry] : recovery) held[id] = entry.pid;
               return recoverSnapshotSwapsWithCheckpoint(m.root, held);
             }});

  // Recover: committed cookie imports finish and the others end interrupted; queued and running
  // snapshot jobs and open version 1 rehearsals become "interrupted" (their copies went with the
  // exchange repair above); unfinished cookie exports end, and no result survives a start or an
  // orderly stop (a copy still beside user-data stops the pass); every open rehearsal task is
  // closed once its copy is gone; the batch cookie rows are settled from what their targets and
  // records show (a row whose target still has residue stays and holds its targets). Nothing is
  // replayed.
  steps.add({.phase = Phase::recover, .name = "cookie import jobs", .run = [](Manager& m) {
               return recoverCookieImportJobs(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "snapshot jobs", .run = [](Manager& m) {
               return recoverSnapshotJobs(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "cookie rehearsal jobs", .run = [](Manager& m) {
               return recoverCookieRehearsalJobs(m.store);
             }});
  steps.add({.phase = Phase::recover, .name = "cookie export tasks", .run = [](Manager& m) {
               return recoverCookieExportTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "persistent rehearsal tasks", .run = [](Manager& m) {
               return recoverPersistentRehearsalTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "cookie rehearsal v2 tasks", .run = [](Manager& m) {
               return recoverCookieRehearsalV2Tasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "batch cookie candidate tasks", .run = [candidates](Manager& m) {
               return recoverBatchCookieCandidateTasks(m.store, m.root, candidates.get());
             }});
  steps.add({.phase = Phase::recover, .name = "batch recovery gate tasks", .run = [](Manager& m) {
               return recoverBatchRecoveryGateTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "batch recovery tasks", .run = [](Manager& m) {
               return recoverBatchRecoveryTasks(m.store, m.root);
             }});
  steps.add({.phase = Phase::recover, .name = "batch cookie publication tasks", .run = [publications](Manager& m) {
               return recoverBatchCookiePublicationTasks(m.store, m.root, publications.get());
             }});
  steps.add({.phase = Phase::recover, .name = "batch cookie backup tasks", .run = [backups](Manager& m) {
               return recoverBatchCookieBackupTasks(m.store, m.root, backups.get());
             }});

  // After the operations journal: profile creation and change batches left queued or running
  // become "interrupted"; only a resume starts them again.
  steps.add({.phase = Phase::afterOperations, .name = "profile batches", .run = [](Manager& m) {
               return recoverProfileBatches(m.store);
             }});
  steps.add({.phase = Phase::afterOperations, .name = "profile change batches", .run = [](Manager& m) {
               return recoverProfileChangeBatches(m.store);
             }});

  // ---- Guards --------------------------------------------------------------------------------
  // A launch refuses a profile with unfinished data work of any family; a Cookie v2 exchange row
  // is named before the entries it leaves on disk.
  auto work = [](PendingWork place) {
    return [place](Manager& m, const std::string& id) { return ensureNoPendingWork(place, m.store, id); };
  };
  steps.add(GuardStep{.place = GuardPlace::launch, .name = "data exchanges", .check = work(PendingWork::dataExchange)});
  steps.add(GuardStep{
      .place = GuardPlace::launch, .name = "profile data publication", .check = [](Manager& m, const std::string& id) {
        return ensureNoPendingProfilePublication(m.root, id);
      }});
  steps.add(GuardStep{.place = GuardPlace::launch, .name = "export copies", .check = work(PendingWork::exportCopy)});
  steps.add(GuardStep{.place = GuardPlace::launch, .name = "trial copies", .check = work(PendingWork::trialCopy)});
  steps.add(GuardStep{
      .place = GuardPlace::launch, .name = "persistent trial copies", .check = work(PendingWork::persistentTrialCopy)});
  steps.add(GuardStep{
      .place = GuardPlace::launch, .name = "tasks over many targets", .check = [](Manager& m, const std::string& id) {
        return m.store.withConnection(
            [&](Database& db) { return ensureNoPendingTargetTasksTx(db, id, TargetTaskLevel::stagedTrees); });
      }});
  steps.add(
      GuardStep{.place = GuardPlace::launch, .name = "backups of targets", .check = work(PendingWork::targetBackup)});
  // The data-task gate refuses a profile with unfinished data work of any family.
  addProfileDataGateGuards(steps);

  // ---- Shutdown ------------------------------------------------------------------------------
  // Under mu: proxy imports refuse and cancel before the runtime's own operations; then cookie
  // exports, persistent rehearsals, the batch cookie tasks and profile batches.
  steps.add(ShutdownStep{.phase = ShutdownPhase::cancelFirst, .name = "proxy imports"});
  for (const char* name : {"cookie exports", "persistent rehearsals", "batch cookie tasks", "profile batches"}) {
    steps.add(ShutdownStep{.phase = ShutdownPhase::cancel, .name = name});
  }
  // The proxy check service and the system-proxy reader close themselves.
  steps.add(ShutdownStep{.phase = ShutdownPhase::close, .name = "proxy checks"});
  steps.add(ShutdownStep{.phase = ShutdownPhase::close, .name = "system proxy reads"});
  // The families' wait groups, awaited without mu in this order.
  for (const char* name : {"batch cookie tasks", "cookie exports", "caches", "extension sessions", "proxy imports"}) {
    steps.add(ShutdownStep{.phase = ShutdownPhase::wait, .name = name});
  }
  // Once everything ended in time, the task passes run once more; a failure is reported under its
  // stage and left for the next start.
  steps.add(ShutdownPass{"batch_recovery_gate_task_pending", "处置任务事实待认证；不重放处置或解除未知门禁",
                         [](Manager& m) { return recoverBatchRecoveryGateTasks(m.store, m.root); }});
  steps.add(ShutdownPass{"batch_cookie_original_recovery_pending", "受保护恢复事实保持全部目标门禁；不会重放恢复",
                         [](Manager& m) { return recoverBatchRecoveryTasks(m.store, m.root); }});
  steps.add(ShutdownPass{
      "batch_cookie_publication_recovery_pending", "实际发布事实待认证恢复；不会重放发布或补偿",
      [publications](Manager& m) { return recoverBatchCookiePublicationTasks(m.store, m.root, publications.get()); }});
  steps.add(ShutdownPass{
      "batch_cookie_candidate_recovery_pending", "受管候选实际事实待恢复；原数据与备份保持",
      [candidates](Manager& m) { return recoverBatchCookieCandidateTasks(m.store, m.root, candidates.get()); }});
  steps.add(
      ShutdownPass{"batch_cookie_backup_shutdown_pending", "批量备份待启动认证清理；不会重放来源",
                   [backups](Manager& m) { return recoverBatchCookieBackupTasks(m.store, m.root, backups.get()); }});
  steps.add(ShutdownPass{"persistent_rehearsal_shutdown_pending", "持久扩展排演待启动事实核对；不会重放来源",
                         [](Manager& m) { return recoverPersistentRehearsalTasks(m.store, m.root); }});
  steps.add(ShutdownPass{"cookie_rehearsal_v2_shutdown_pending", "独立排演任务待启动清理核对；不会重放来源",
                         [](Manager& m) { return recoverCookieRehearsalV2Tasks(m.store, m.root); }});
  steps.add(ShutdownPass{"cookie_export_shutdown_pending", "Cookie导出任务待启动清理核对；不会重放或返回结果",
                         [](Manager& m) { return recoverCookieExportTasks(m.store, m.root); }});
  return steps;
}

FamilyServices::FamilyServices(Manager& manager, const StartupFindings& findings)
    : proxies(std::make_unique<ProxyService>(manager)),
      profileBatches(std::make_unique<ProfileBatchService>(manager)),
      profileExports(std::make_unique<ProfileExportService>(manager)),
      profileData(std::make_unique<ProfileDataService>(manager)),
      bookmarks(std::make_unique<BookmarkService>(manager)),
      history(std::make_unique<HistoryService>(manager)),
      cache(std::make_unique<CacheService>(manager, findings.damagedCacheClears)),
      windowLayout(std::make_unique<WindowLayoutService>(manager)),
      extensions(std::make_unique<ExtensionService>(manager)),
      cookieStore(std::make_unique<CookieStoreService>(manager)),
      cookieDocuments(std::make_unique<CookieDocumentService>(manager)),
      cookieRehearsals(std::make_unique<CookieRehearsalService>(manager)),
      cookieRehearsalTasks(std::make_unique<CookieRehearsalTaskService>(manager)),
      cookieImports(std::make_unique<CookieImportService>(manager)),
      cookieExports(std::make_unique<CookieExportService>(manager)),
      currentCookies(std::make_unique<CurrentCookieService>(manager)),
      batchCandidates(std::make_unique<BatchCandidateService>(manager)),
      batchPublicationTasks(std::make_unique<BatchPublicationTaskService>(manager)),
      batchGates(std::make_unique<BatchGateService>(manager)),
      batchRecovery(std::make_unique<BatchRecoveryService>(manager)) {
  batchPublicationTasks->setPhases(batchPublicationPhases(*batchPublicationTasks, *batchCandidates));
  // A gate's pair counts as running while either parent's task is armed in this process.
  batchGates->parentTaskArmedLocked = [tasks = batchPublicationTasks.get(),
                                       recovery = batchRecovery.get()](const std::string& id) {
    return tasks->registeredLocked(id) || recovery->batchRecoveryTaskArmedLocked(id);
  };
}

void FamilyServices::attach(api::API& api) const {
  api.proxies = proxies.get();
  api.profileBatches = profileBatches.get();
  api.profileExports = profileExports.get();
  api.profileData = profileData.get();
  api.bookmarks = bookmarks.get();
  api.history = history.get();
  api.cache = cache.get();
  api.windowLayout = windowLayout.get();
  api.extensions = extensions.get();
  api.cookieStore = cookieStore.get();
  api.cookieDocuments = cookieDocuments.get();
  api.cookieRehearsals = cookieRehearsals.get();
  api.cookieRehearsalTasks = cookieRehearsalTasks.get();
  api.cookieImports = cookieImports.get();
  api.cookieExports = cookieExports.get();
  api.batchRecovery = batchRecovery.get();
}

void FamilyServices::release() {
  (void)batchRecovery.release();
  (void)batchCandidates.release();
  (void)batchPublicationTasks.release();
  (void)batchGates.release();
  (void)currentCookies.release();
  (void)cookieExports.release();
  (void)cookieImports.release();
  (void)cookieRehearsalTasks.release();
  (void)cookieRehearsals.release();
  (void)cookieDocuments.release();
  (void)cookieStore.release();
  (void)extensions.release();
  (void)windowLayout.release();
  (void)cache.release();
  (void)history.release();
  (void)bookmarks.release();
  (void)profileData.release();
  (void)profileExports.release();
  (void)profileBatches.release();
  (void)proxies.release();
}

}  // namespace halvestra
