// Reads at a fixed offset of a descriptor the caller holds, so that two readers of one held
// handle never move each other's file position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"

namespace halvestra::platform {

// Up to size bytes from the offset; fewer only at the end of the file (0 there). Interrupted
// reads are retried.
Result<size_t> readAtOffset(int fd, void* buffer, size_t size, int64_t offset);

}  // namespace halvestra::platform
