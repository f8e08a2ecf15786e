#include "startup/local_services.h"

#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/cookie_batch_recovery_directory.h"
#include "cookiebatch/recovery/cookie_batch_recovery_history.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "extensions/extension_session_service.h"

namespace halvestra {

Result<void> initializeCurrentCookies(api::API& api, CurrentCookieService& service) {
  if (auto r = service.initialize(Context::background()); !r) return r;
  api.currentCookies = &service;
  return {};
}

void buildExtensionSessionService(api::API& api) {
  if (api.manager != nullptr) api.extensionSessions = newExtensionSessionService(*api.manager);
}

Result<void> buildBatchPublicationService(api::API& api) {
  if (api.manager == nullptr) return fail(batchPublicationAgentError());
  auto built = newBatchPublicationLocalService(Context::background(), *api.manager);
  if (!built) return fail(built.error());
  api.batchPublication = std::move(*built);
  return {};
}

void buildBatchHistoryServices(api::API& api) {
  if (api.store != nullptr) {
    api.recoveryHistory = std::make_shared<batchRecoveryHistoryService>(api.store);
    api.recoveryDirectory = std::make_shared<batchRecoveryDirectoryService>(api.store);
  }
  if (api.manager != nullptr) api.batchRecovery = std::make_shared<BatchRecoveryService>(api.manager);
}

Result<void> buildBatchRecoveryCreateService(api::API& api) {
  if (api.manager == nullptr) return fail(batchFrontRequestError(batchFrontKind::recovery));
  auto fronts = std::make_shared<BatchCreationFronts>(*api.manager);
  auto built = fronts->newBatchRecoveryCreateLocalService(Context::background());
  if (!built) return fail(built.error());
  api.batchCreationFronts = std::move(fronts);
  api.batchRecoveryCreate = std::move(*built);
  return {};
}

Result<void> buildBatchGateCreateService(api::API& api) {
  if (!api.batchCreationFronts) return fail(batchFrontRequestError(batchFrontKind::gate));
  auto built = api.batchCreationFronts->newBatchGateCreateLocalService(Context::background());
  if (!built) return fail(built.error());
  api.batchGateCreate = std::move(*built);
  return {};
}

}  // namespace halvestra
