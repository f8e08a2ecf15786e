// Runs one original-tree recovery of a stored publication with the agent's own code on the data
// root of a stopped agent, as the creation front would: the start-up pass, the preparation, the
// insert, the arming and the worker, then the orderly shutdown. Prints one line:
// "<state> <completed> <preflight recorded> <recovery id>" (exit 0), "refused <code>" when the
// preparation or the insert refused (exit 3), or the failure of the start (exit 1).
//
//   HOME=<the agent's home> batch_recovery_drive <data root> <publication task id>
#include <cstdio>
#include <memory>
#include <string>

#include "cache/cache_restore.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/cookie_batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/cookie_batch_recovery_preparation.h"
#include "cookiebatch/recovery/cookie_batch_recovery_worker.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/export/cookie_export_service.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/base/json.h"
#include "proxies/proxy_families.h"
#include "runtime/manager.h"
#include "startup/family_hooks.h"

using namespace halvestra;

namespace {

int refusedWith(const Error& e) {
  const apiError* api = findApiError(e);
  std::printf("refused %s\n", api ? api->Code.c_str() : e.text().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string root = argv[1], task = argv[2];
  auto lock = lockRoot(root + "/agent.lock");
  if (!lock) return 1;
  installProxyMigrationFamilies();
  installCacheMigrationFamilies();
  installCookieImportMigrationFamilies();
  installCookieExportFamily();
  installRehearsalTaskFamilies();
  installBatchCookieTaskFamily();
  installBatchCookiePublicationFamily();
  installBatchGateTaskFamily();
  installBatchRecoveryFamily();
  auto store = openStoreWithHooks(root);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  auto built = newManagerWithRecoveryCheckpoint(**store, root, {}, familyHooks());
  if (!built) {
    std::fprintf(stderr, "start: %s\n", built.error().text().c_str());
    return 1;
  }
  Manager& m = **built;
  int status = 0;
  {
    BatchRecoveryService service(&m);
    const std::string operation = newID(), taskId = newID();
    batchRecoveryRequestWire request{"halvestra.cookie-batch-recovery-intent-request", 1, task, operation,
                                     "restore_original_per_target", true, true};
    std::string line;
    auto prepared = service.prepareBatchCookieRecoveryChecked(
        Context::background(), json::write(json::toValue(request)),
        [&](batchRecoveryPreparation& p) -> Result<void> {
          batchRecoveryArmedTask armed;
          {
            std::lock_guard lock(m.mu);
            auto inserted = persistBatchRecoveryTaskLocked(service, p, newID(), taskId);
            if (!inserted) return fail(inserted.error());
            auto a = service.registerBatchRecoveryTaskLocked(Context::background(), taskId);
            if (!a) {
              (void)service.cancelBatchRecoveryTaskLocked(taskId);
              return fail(a.error());
            }
            armed = std::move(*a);
          }
          auto finished = runBatchRecoveryTaskPrepared(service, armed.ctx, taskId, &p);
          armed.finish();
          auto row = getBatchRecoveryTask(m.store, taskId);
          if (!row) return fail(row.error());
          const auto& md = row->envelope.Metadata;
          line = md.State + " " + (md.Completed ? "1" : "0") + " " + (md.PreflightRecorded ? "1" : "0") + " " + md.ID;
          row->clear();
          (void)finished;
          return {};
        });
    if (prepared) {
      std::printf("%s\n", line.c_str());
    } else if (!line.empty()) {
      // The task ran; its row is its outcome.
      std::printf("%s\n", line.c_str());
    } else {
      status = refusedWith(prepared.error());
    }
    service.close();
  }
  m.shutdown();
  return status;
}
