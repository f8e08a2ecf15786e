// A process started suspended inside a kill-on-close job.
//
// Linux has no job objects, so the job is a small helper program of the project's own
// (halvestra-job) that the agent starts with posix_spawn: it becomes a child subreaper, forks the
// first process and holds it before exec until told to go, kills the whole tree when its control
// socket closes (the agent released the job or died), and reports the first process's exit
// status and when no process of the tree is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::platform {

// The helper program the agent runs: halvestra-job in the folder of the agent's own executable
// (empty when that folder cannot be told), unless a program that embeds the agent's code (a
// test, a benchmark) named another copy.
std::string jobHelperPath();
void setJobHelperPath(std::string path);

class Job {
 public:
  // Starts the executable that executableFd holds, with argv unchanged, suspended inside a new
  // job. The descriptors in inherit reach it as 3, 4, ... in their order; nothing else does, and
  // its standard streams are /dev/null. An argument holding a NUL byte fails the start.
  static Result<std::unique_ptr<Job>> startSuspended(int executableFd,
                                                     const std::vector<std::string>& argv,
                                                     const std::vector<int>& inherit);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The first process's pid, and a process descriptor of it taken while it was held (so the
  // pid cannot name another process while the descriptor is open).
  int64_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The agent's end of the job's control channel; -1 once the job was released.
  int controlChannel() const { return control_; }
  // Whether the first process still runs, asked of its process descriptor (never of a pid that
  // may have been reused): false once it has ended or the job was released.
  bool firstProcessRunning() const;

  // Lets the held process run its executable; fails with the reason exec failed.
  Result<void> resume();
  // Asks the first process to end (SIGTERM). No error: a job that does not end shows in wait.
  void closeWindows();
  // Kills every process of the job until none is left. No error, as closeWindows.
  void terminate();

  // Blocks until the job reported that no process is left. Gives the first process's exit code
  // (its exit status, or 128 plus the signal that ended it), or an error when the job could not
  // confirm its end: the channel ended early, broke, or said something malformed.
  Result<uint32_t> waitEmpty();

  // Releases the job: closes the control channel (whatever still runs is killed) and collects
  // the helper. An error when the helper did not end with status 0. Idempotent.
  Result<void> close();
  bool closed() const { return control_ < 0; }

 private:
  Job() = default;
  // The next line; timeoutMs < 0 waits without limit.
  Result<std::string> readLine(int timeoutMs);
  bool sendLine(const char* line);

  int64_t pid_ = 0;
  int pidfd_ = -1;
  int control_ = -1;
  int64_t helperPid_ = 0;
  std::string pending_;
  std::optional<uint32_t> exitCode_;
  // When the start (hold and exec report) must have finished.
  std::chrono::steady_clock::time_point startBy_{};
  // The job reported that the process runs its executable.
  bool running_ = false;
};

}  // namespace halvestra::platform
