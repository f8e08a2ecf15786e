// The start-up resource thresholds as a launch applies them: available physical memory, and
// the free space of the volume that holds the profile's browser data.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime_resource.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// The physical memory available now, in bytes. A reading that makes no sense (no total, more
// available than there is, a load above 100 percent) fails with "native memory observation".
Result<std::uint64_t> availablePhysicalMemory(const Context& ctx);

// The folder whose volume a disk threshold is measured on: the deepest existing folder on the
// profile's data path, when it and every folder above it is a directory and no link, and it
// resolves to itself.
Result<std::string> runtimeResourceDiskTarget(const std::string& root, const std::string& profileId);

// Applies the policy for a start of the profile: nothing is measured while both thresholds are
// 0; a refusal is a 422 with the reason; a token that ends returns the token's error.
Result<void> checkRuntimeResources(const Context& ctx, const std::string& root, const std::string& profileId,
                                   const runtimeResourcePolicy& policy);

}  // namespace halvestra
