// The composition root of the families above the runtime.
//
// familySteps() registers every family's steps with the runtime, in the one order start-up and
// shutdown follow: the recovery pass phase by phase, the guards of a launch and of the data-task
// gate, the places of the services' close steps and the task passes of the shutdown. The
// services of the families, each holding the manager it was built on, are built after the
// manager and before the listener, handed to the API, and freed in reverse after the manager's
// shutdown (which runs their close steps).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "api/api.h"
#include "cache/cache_service.h"
#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/publication/batch_publication_task_service.h"
#include "cookiebatch/gates/batch_gate_service.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/documents/cookie_document_service.h"
#include "cookies/import/cookie_import_service.h"
#include "cookies/export/cookie_export_service.h"
#include "cookies/rehearsal/cookie_rehearsal_service.h"
#include "cookies/rehearsal/rehearsal_task_service.h"
#include "cookies/store/cookie_store_service.h"
#include "extensions/extension_service.h"
#include "profiledata/bookmark_service.h"
#include "profiledata/history_service.h"
#include "profiledata/profile_data_service.h"
#include "profiles/profile_batch_service.h"
#include "profiles/profile_export_service.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"
#include "windowlayout/window_layout_service.h"

namespace halvestra {

// What the start-up recovery pass found that the services built after it take over.
struct StartupFindings {
  // The profiles whose cache clear, restore or terminal evidence did not check out.
  std::set<std::string> damagedCacheClears;
};

// Every family's registered steps, for newManagerWithRecoveryCheckpoint; the steps fill findings
// when given. Installs the cache family's clear test at the pending-work floor as well.
RuntimeSteps familySteps(std::shared_ptr<StartupFindings> findings = nullptr);

struct FamilyServices {
  explicit FamilyServices(Manager& manager, const StartupFindings& findings = {});
  FamilyServices(const FamilyServices&) = delete;
  FamilyServices& operator=(const FamilyServices&) = delete;

  // Gives the API a pointer to every service.
  void attach(api::API& api) const;
  // Leaves every service to the process's end, for work that outlived the manager's shutdown
  // and may still refer to them.
  void release();

  std::unique_ptr<ProxyService> proxies;
  std::unique_ptr<ProfileBatchService> profileBatches;
  std::unique_ptr<ProfileExportService> profileExports;
  std::unique_ptr<ProfileDataService> profileData;
  std::unique_ptr<BookmarkService> bookmarks;
  std::unique_ptr<HistoryService> history;
  std::unique_ptr<CacheService> cache;
  std::unique_ptr<WindowLayoutService> windowLayout;
  std::unique_ptr<ExtensionService> extensions;
  std::unique_ptr<CookieStoreService> cookieStore;
  std::unique_ptr<CookieDocumentService> cookieDocuments;
  std::unique_ptr<CookieRehearsalService> cookieRehearsals;
  std::unique_ptr<CookieRehearsalTaskService> cookieRehearsalTasks;
  std::unique_ptr<CookieImportService> cookieImports;
  std::unique_ptr<CookieExportService> cookieExports;
  // Handed to the API only once initializeCurrentCookies has registered its agent.
  std::unique_ptr<CurrentCookieService> currentCookies;
  // The candidate phase of batch publications; its caller is the publication task's worker.
  std::unique_ptr<BatchCandidateService> batchCandidates;
  // The batch publication tasks; the public batch front reaches them through its task hooks.
  std::unique_ptr<BatchPublicationTaskService> batchPublicationTasks;
  // The recovery gate tasks' run leases and preparations; reached through the gate creation front.
  std::unique_ptr<BatchGateService> batchGates;
  // The recovery tasks and their preparations; reached through the recovery creation front and
  // the recovery task routes.
  std::unique_ptr<BatchRecoveryService> batchRecovery;
};

}  // namespace halvestra
