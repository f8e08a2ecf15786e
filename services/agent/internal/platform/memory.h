// The physical memory of the machine, as the system reports it at one moment.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

struct MemoryStatus {
  // Percent of physical memory in use.
  uint32_t load = 0;
  uint64_t totalPhysical = 0;      // bytes
  uint64_t availablePhysical = 0;  // bytes a new program can have without swapping
};

// One reading of the memory status. The figures are as reported; callers judge whether they
// make sense (a total of 0, more available than there is).
Result<MemoryStatus> readMemoryStatus();

// The parse of a meminfo text, for tests.
Result<MemoryStatus> parseMemoryInfo(std::string_view text);

// Hands memory the process has freed back to the system. The allocator keeps freed pages for
// reuse, so after one large reply the process would otherwise stay at its peak.
void releaseFreedMemory();

}  // namespace halvestra::platform
