#include "startup/local_services.h"

namespace halvestra {

Result<void> buildCurrentCookieService(api::API&) { return {}; }

void buildExtensionSessionService(api::API&) {}

Result<void> buildBatchPublicationService(api::API&) { return {}; }

void buildBatchHistoryServices(api::API&) {}

Result<void> buildBatchRecoveryCreateService(api::API&) { return {}; }

Result<void> buildBatchGateCreateService(api::API&) { return {}; }

}  // namespace halvestra
