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

// Sets the allocator up for a long-lived service whose threads mostly wait: at most one pool a
// core, shared by every thread beyond that, and blocks of 128 KiB and more taken from the system
// and handed back when freed. Left to adapt, the allocator raises that limit to the largest
// block freed so far (the megabyte buffers of a browser check, a snapshot or a download) and
// then keeps as much again resident in each pool that ever held one, for good. Fewer pools than
// cores would make the threads of one bounded concurrent pass take turns at them.
// Called once at start-up, before any other thread exists.
void configureAllocator();

// While one lives, blocks of every size come from the pools and freed memory stays with them:
// for a burst of concurrent work, whose threads would otherwise take turns at the system for
// every large block and stall each other's page faults. When the last one ends, the settings of
// configureAllocator return and what the burst freed is handed back. Nested and concurrent ones
// share one burst; in a process that never called configureAllocator it does nothing.
class AllocatorBurst {
 public:
  AllocatorBurst();
  ~AllocatorBurst();
  AllocatorBurst(const AllocatorBurst&) = delete;
  AllocatorBurst& operator=(const AllocatorBurst&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace halvestra::platform
