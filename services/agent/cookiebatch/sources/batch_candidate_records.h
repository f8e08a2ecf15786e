// The batch family's reading of a closed profile's cookie store at rest: how many rows it holds,
// refusing any store the batch cannot represent. Cookie values are never read.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// 422 "cookie_batch_candidate_contract_invalid": the candidate's single refusal.
Error batchCandidateContractError();

// The number of cookie rows of the profile's database, when it holds 1 to 1000 rows and every
// one is persistent, carries an expiry after the current second and has no partition key;
// otherwise (or when the store cannot be found, opened or read) the single refusal. The store
// is opened immutable and read-only, so the browser's files are neither locked nor changed.
Result<int64_t> batchCandidateClosedRecords(const Context& ctx, const std::string& dataDirectory);

}  // namespace halvestra
