// Interruption of profile creation batches and profile change batches, for one batch (a worker
// that stops) and for all of them (the start-up recovery pass). Both families keep the same
// state columns, so the same four statements serve both.
#pragma once

#include <optional>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The two batch families and their tables.
enum class BatchFamily { Creation, Change };

// Inside the caller's transaction, in this order, each stamping updated_at with `stamp`: the
// "running" items become "interrupted"; a "queued" or "running" batch becomes "interrupted"; a
// "cancelled" batch that is not finished and has an "interrupted" item becomes "interrupted";
// a "cancelled" batch still unfinished is finished at `stamp`. With an id only that batch is
// touched, without one every batch (each against its own items).
Result<void> interruptBatchesTx(Database& tx, BatchFamily family, std::optional<std::string_view> batchId,
                                std::string_view stamp);

// Start-up: marks everything a previous agent process left running or queued "interrupted".
// Nothing is resumed; only the resume route starts a batch again.
Result<void> recoverProfileBatches(Store& store);
Result<void> recoverProfileChangeBatches(Store& store);

}  // namespace halvestra
