// Owned browser processes: every browser the agent starts runs as the first process of a job of
// its own, and the whole tree of that job ends when the agent lets go of the job or dies.
//
// On this platform the job is the project's job helper (halvestra-job, beside the agent's
// executable): it holds the browser before exec until told to go, becomes the subreaper of the
// browser's tree, kills that tree when its control socket closes, and reports how the browser
// ended and when no process of the tree is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browsers/held_executable.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

namespace platform {
class Job;
}

// A held resource released when its process retires, such as the paired kernel's file lease.
class processLease {
 public:
  virtual ~processLease() = default;
  virtual Result<void> close() = 0;
};

// The 409 "runtime_terminal_unconfirmed" error: a process whose retirement could not be
// confirmed keeps its profile gated.
Error unconfirmedRetirementError();

// How long stop waits for an orderly end before it forces the job, and again after forcing.
inline constexpr auto ownedProcessStopGrace = std::chrono::seconds(5);

// One started process and its job. Not copyable: the record that started the process is the only
// one that can retire it. Exactly one task calls wait.
class ownedProcess {
 public:
  ~ownedProcess();
  ownedProcess(const ownedProcess&) = delete;
  ownedProcess& operator=(const ownedProcess&) = delete;

  int64_t pid() const { return pid_; }

  // Blocks until no process of the job is left, then retires the record: reads the exit code,
  // releases the job and the attached lease (only when nothing failed) and marks it done.
  void wait();

  // Asks the browser to end (SIGTERM), forces the whole job down after ownedProcessStopGrace
  // when it has not ended, and waits up to the same time again. Runs once; every caller gets the
  // same answer: whether the job had to be forced (also by an earlier terminate).
  bool stop();

  // Forces the whole job down at once, without waiting.
  void terminate();

  // None once the record retired cleanly; otherwise the unconfirmed-retirement error (also
  // before retirement ended).
  std::optional<Error> retirementError() const;

  // The exit code read at retirement: the browser's exit status, or 128 plus the signal that
  // ended it.
  uint32_t exitCode() const;

  // The values of the handles that own the process, read under its lock: the process
  // descriptor and the job's control channel; 0 for one that is released.
  struct handles {
    uint64_t process = 0;
    uint64_t job = 0;
  };
  handles heldHandles() const;
  // Whether the process still runs, asked of the record's own process descriptor; false once
  // it has retired.
  bool alive() const;

  // Whether retirement has ended.
  bool isDone() const;
  // Waits until retirement has ended or ctx is done; returns isDone().
  bool waitDone(const Context& ctx) const;
  // Waits until retirement has ended or the time has passed; returns isDone().
  bool waitDoneFor(std::chrono::steady_clock::duration d) const;

  // Hands a lease to the process, which closes it when it retires without failure. Refused when
  // the process has retired or is retiring, or a lease is attached already; the lease then stays
  // with the caller.
  Result<void> attachKernelFiles(std::shared_ptr<processLease> lease);

 private:
  // Tests of code that only reads a record (owned_process_test_support.h) build one directly.
  friend struct ownedProcessAccess;
  friend Result<std::shared_ptr<ownedProcess>> startOwnedWithHandles(const HeldExecutable&,
                                                                     const std::vector<std::string>&,
                                                                     const std::vector<int>&);
  ownedProcess();

  int64_t pid_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;
  bool retiring_ = false;
  std::optional<Error> retirementErr_;
  std::shared_ptr<processLease> kernelFiles_;
  std::unique_ptr<platform::Job> job_;
  bool force_ = false;
  uint32_t exitCode_ = 0;
  std::once_flag stopOnce_;
};

// Starts the held executable with argv [path, args...] as the first process of a new job and
// returns once it runs. The descriptors in handles reach it as 3, 4, ... in their order, and no
// other descriptor does; its standard streams are /dev/null. An argument with a NUL byte fails
// the start. Runs only the held descriptor, after checking it still has its identity.
Result<std::shared_ptr<ownedProcess>> startOwnedWithHandles(const HeldExecutable& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<int>& handles);
// The same for a path that the call holds for the start itself.
Result<std::shared_ptr<ownedProcess>> startOwnedWithHandles(const std::string& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<int>& handles);

}  // namespace halvestra
