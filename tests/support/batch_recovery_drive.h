// One original-tree recovery of a stored publication run with the agent's own code on the data
// root of a stopped agent, as the creation front runs it: the start-up pass, the preparation, the
// insert, the arming and the worker, then the orderly shutdown. For the recovery family's
// end-to-end tests (through their drive program) and its benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cache/cache_restore.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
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
#include "startup/family_services.h"

namespace halvestra::testing {

struct BatchRecoveryDrive {
  // 0: the task ran; 3: the preparation or the insert refused; 1: the start failed.
  int status = 1;
  // "<state> <completed> <preflight recorded> <recovery id>", "refused <code>" or the start's error.
  std::string line;
  // From the preparation's call to the worker's return.
  std::chrono::steady_clock::duration took{};
};

inline BatchRecoveryDrive driveBatchRecovery(const std::string& root, const std::string& task) {
  BatchRecoveryDrive out;
  auto lock = lockRoot(root + "/agent.lock");
  if (!lock) {
    out.line = "the data root is locked";
    return out;
  }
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
    out.line = "open: " + store.error().text();
    return out;
  }
  auto built = newManagerWithRecoveryCheckpoint(**store, root, {}, familySteps());
  if (!built) {
    out.line = "start: " + built.error().text();
    return out;
  }
  Manager& m = **built;
  {
    BatchRecoveryService service(m);
    const std::string operation = newID(), taskId = newID();
    const batchRecoveryRequestWire request{"halvestra.cookie-batch-recovery-intent-request", 1, task, operation,
                                           "restore_original_per_target", true, true};
    const auto t0 = std::chrono::steady_clock::now();
    auto prepared = service.prepareBatchCookieRecoveryChecked(
        Context::background(), json::write(json::toValue(request)), [&](batchRecoveryPreparation& p) -> Result<void> {
          batchRecoveryArmedTask armed;
          {
            std::lock_guard held(m.mu);
            auto inserted = persistBatchRecoveryTaskLocked(service, p, newID(), taskId);
            if (!inserted) return fail(inserted.error());
            auto a = service.registerBatchRecoveryTaskLocked(Context::background(), taskId);
            if (!a) {
              (void)service.cancelBatchRecoveryTaskLocked(taskId);
              return fail(a.error());
            }
            armed = std::move(*a);
          }
          // The row is the task's outcome; the worker's answer is not.
          (void)runBatchRecoveryTaskPrepared(service, armed.ctx, taskId, &p);
          armed.finish();
          auto row = getBatchRecoveryTask(m.store, taskId);
          if (!row) return fail(row.error());
          const auto& md = row->envelope.Metadata;
          out.line = md.State + " " + (md.Completed ? "1" : "0") + " " + (md.PreflightRecorded ? "1" : "0") + " " +
                     md.ID;
          row->clear();
          return {};
        });
    out.took = std::chrono::steady_clock::now() - t0;
    if (!out.line.empty()) {
      out.status = 0;
    } else if (prepared) {
      out.line = "no task ran";
    } else {
      const apiError* api = findApiError(prepared.error());
      out.line = "refused " + (api ? api->Code : prepared.error().text());
      out.status = 3;
    }
    service.close();
  }
  m.shutdown();
  return out;
}

}  // namespace halvestra::testing
