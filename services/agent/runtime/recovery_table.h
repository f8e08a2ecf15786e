// The table of profiles the runtime holds since start-up, built by the recovery pass: each is
// held either by the browser process of a run that a previous agent process left open and that
// still lives, or (pid 0) by unfinished data work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace halvestra {

struct recoveryEntry {
  recoveryEntry(int64_t pid = 0, std::string startedAt = {}) : pid(pid), startedAt(std::move(startedAt)) {}

  // The open run's process id; 0 for a profile held by unfinished data work.
  int64_t pid = 0;
  // The run's started_at, as stored: a recorded pid names the run's process only while a process
  // with that pid lives and started no later than shortly after this time, so a pid the system
  // has since given to another program does not hold the profile.
  std::string startedAt;

  // Whether the run's own process still lives. False for pid 0, a zombie or a process that
  // started later than the run. A start stamp that does not parse cannot rule out a reused pid,
  // so then any live process with the pid counts: holding a profile too long is recoverable,
  // letting a second browser open its data while the first still runs is not.
  bool processAlive() const;
};

using recoveryTable = std::map<std::string, recoveryEntry>;

}  // namespace halvestra
