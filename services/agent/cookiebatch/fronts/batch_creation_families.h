// The creation fronts' hooks over the families behind them: the original-tree recovery family
// (its preparation, row, run and facts) and the recovery gate family (its preparation, row,
// lease and worker). Start-up fills the fronts' hooks from here before the first request.
#pragma once

#include "cookiebatch/fronts/batch_creation_hooks.h"

namespace halvestra {

class BatchRecoveryService;
class BatchGateService;

// The recovery hooks over the recovery family; recovery outlives the fronts.
BatchRecoveryCreateHooks batchRecoveryCreateHooks(BatchRecoveryService& recovery);
// The gate hooks over the gate family; gates outlives the fronts.
BatchGateCreateHooks batchGateCreateHooks(BatchGateService& gates);

}  // namespace halvestra
