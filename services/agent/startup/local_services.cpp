/*
 * Connects start-up's services to the API object, building what it needs from the store and
 * manager that object already points to. A step that can fail sets its service's field only after
 * success, so an error leaves that field as it was. The gate creation step must follow the
 * recovery creation step, because it works on the fronts object that step leaves in the API.
 */
#include "startup/local_services.h"

#include "cookiebatch/publication/batch_publication_task_service.h"
#include "cookiebatch/publication/batch_publication_history.h"
#include "cookiebatch/gates/batch_gate_history.h"
#include "cookiebatch/gates/batch_gate_service.h"
#include "cookiebatch/fronts/batch_creation_families.h"
#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/recovery/batch_recovery_directory.h"
#include "cookiebatch/recovery/batch_recovery_history.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "extensions/extension_session_service.h"

namespace halvestra {

Result<void> initializeCurrentCookies(api::API& api, CurrentCookieService& service) {
  // The API gets just the address, after initialize succeeded, so the service must outlive the
  // API's use of it.
  if (auto r = service.initialize(Context::background()); !r) return r;
  api.currentCookies = &service;
  return {};
}

void buildExtensionSessionService(api::API& api) {
  if (api.manager != nullptr) api.extensionSessions = newExtensionSessionService(*api.manager);
}

Result<void> buildBatchPublicationService(api::API& api, BatchPublicationTaskService* tasks) {
  if (api.manager == nullptr) return fail(batchPublicationAgentError());
  auto built = newBatchPublicationLocalService(Context::background(), *api.manager);
  if (!built) return fail(built.error());
  // The task operations that exist; registration measures a binding's largest task record as
  // the task creation does.
  if (tasks != nullptr) {
    // Starts from the hooks the service already has, so an entry that fillTaskHooks leaves alone
    // keeps its value when the set is put back.
    BatchPublicationTaskHooks hooks = (*built)->taskHooks();
    tasks->fillTaskHooks(hooks);
    (*built)->setTaskHooks(std::move(hooks));
  }
  api.batchPublication = std::move(*built);
  return {};
}

void buildBatchHistoryServices(api::API& api) {
  // These two need just the store: with a store but no manager they are built and the four below
  // are not.
  if (api.store != nullptr) {
    api.recoveryHistory = std::make_shared<batchRecoveryHistoryService>(api.store);
    api.recoveryDirectory = std::make_shared<batchRecoveryDirectoryService>(api.store);
  }
  if (api.store == nullptr || api.manager == nullptr) return;
  api.batchHistory = std::make_shared<BatchPublicationHistoryService>(*api.store, api.manager->root);
  api.publicationDirectory = std::make_shared<BatchPublicationDirectoryService>(*api.store, api.manager->root);
  api.gateHistory = std::make_shared<BatchGateHistoryService>(*api.store);
  api.gateDirectory = std::make_shared<BatchGateDirectoryService>(*api.store);
}

Result<void> buildBatchRecoveryCreateService(api::API& api) {
  if (api.manager == nullptr) return fail(batchFrontRequestError(batchFrontKind::recovery));
  auto fronts = std::make_shared<BatchCreationFronts>(*api.manager);
  // api.batchRecovery must be set before this call, otherwise the recovery service is built
  // without these hooks.
  if (api.batchRecovery != nullptr) fronts->recoveryHooks = batchRecoveryCreateHooks(*api.batchRecovery);
  auto built = fronts->newBatchRecoveryCreateLocalService(Context::background());
  if (!built) return fail(built.error());
  // Shared with the gate builder, which refuses to run while this pointer is empty.
  api.batchCreationFronts = std::move(fronts);
  api.batchRecoveryCreate = std::move(*built);
  return {};
}

Result<void> buildBatchGateCreateService(api::API& api, BatchGateService* gates) {
  if (!api.batchCreationFronts) return fail(batchFrontRequestError(batchFrontKind::gate));
  if (gates != nullptr) api.batchCreationFronts->gateHooks = batchGateCreateHooks(*gates);
  auto built = api.batchCreationFronts->newBatchGateCreateLocalService(Context::background());
  if (!built) return fail(built.error());
  api.batchGateCreate = std::move(*built);
  return {};
}

}  // namespace halvestra
