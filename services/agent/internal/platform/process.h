// Questions about other processes by pid: whether one lives, and when it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace halvestra::platform {

// What the system reports of a live process.
struct ProcessInfo {
  // When the process started, on the wall clock (boot time plus the kernel's start tick; the
  // boot time is known to the second).
  std::chrono::system_clock::time_point startedAt;
};

// The process with this pid, when one exists and is not a zombie; empty otherwise (no such
// process, a zombie, or a pid that cannot be asked about). The answer is taken through a
// process descriptor, so a pid that is reused while it is read is never mistaken for the old one.
std::optional<ProcessInfo> liveProcess(int64_t pid);

// Whether a process with the pid lives (see liveProcess).
bool processAlive(int64_t pid);

// Whether the pid still names the process a run recorded: it lives and started no later than
// two seconds after startedAt. A process started later is another program that was given the
// same pid.
bool processAliveSince(int64_t pid, std::chrono::system_clock::time_point startedAt);

}  // namespace halvestra::platform
