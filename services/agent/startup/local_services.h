// The API's local services, built at start-up after the runtime manager exists and before the
// route table: the current-run cookie service, the extension session service, the batch
// publication service, the batch history and directory services, and the recovery and gate
// creation services (over the recovery task service, built with the other family services).
//
// Each builder is filled in by the family that owns the service; until then it builds nothing.
// Start-up maps a builder's failure to the StartupError of its step, whatever the builder's own
// error says.
#pragma once

#include "api/api.h"
#include "internal/base/error.h"

namespace halvestra {

class CurrentCookieService;
class BatchPublicationTaskService;
class BatchGateService;

// Registers the current-run service's agent and hands the service to the API.
Result<void> initializeCurrentCookies(api::API& api, CurrentCookieService& service);
// The extension session service (extension family). Cannot fail.
void buildExtensionSessionService(api::API& api);
// The batch publication service (batch cookie family).
Result<void> buildBatchPublicationService(api::API& api, BatchPublicationTaskService* tasks = nullptr);
// The publication, gate and recovery history services and the recovery, gate and publication
// directory services (batch cookie families). Cannot fail.
void buildBatchHistoryServices(api::API& api);
// The recovery creation service (batch recovery family), its hooks over the recovery task service.
Result<void> buildBatchRecoveryCreateService(api::API& api);
// The gate creation service (batch recovery family), its hooks over the gate family's service.
Result<void> buildBatchGateCreateService(api::API& api, BatchGateService* gates = nullptr);

}  // namespace halvestra
