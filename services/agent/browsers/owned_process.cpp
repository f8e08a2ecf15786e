#include "browsers/owned_process.h"

#include "internal/platform/job.h"

namespace halvestra {

Error unconfirmedRetirementError() {
  return Error::fromApi(apiError{409, "runtime_terminal_unconfirmed",
                                 "运行资源或最终记录未确认，保留本环境门禁；不会自动重试，请保留数据核对"});
}

namespace {

// The 409 that callers act on, with what went wrong beside it for the log.
Error retirementFailure(const Error& cause) { return wrapBoth(unconfirmedRetirementError(), cause); }

}  // namespace

ownedProcess::ownedProcess() = default;

ownedProcess::~ownedProcess() {
  // A record dropped without retirement still releases its job, which ends whatever runs in it.
  if (job_) (void)job_->close();
}

Result<std::shared_ptr<ownedProcess>> startOwnedWithHandles(const HeldExecutable& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<int>& handles) {
  if (auto same = executable.verifyUnchanged(); !same) return fail(same.error());
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable.path());
  argv.insert(argv.end(), args.begin(), args.end());
  auto job = platform::Job::startSuspended(executable.fd(), argv, handles);
  if (!job) return fail(job.error());
  if (auto run = (*job)->resume(); !run) {
    (*job)->terminate();
    (void)(*job)->close();
    return fail(run.error());
  }
  std::shared_ptr<ownedProcess> p(new ownedProcess());
  p->pid_ = (*job)->pid();
  p->job_ = std::move(*job);
  return p;
}

Result<std::shared_ptr<ownedProcess>> startOwnedWithHandles(const std::string& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<int>& handles) {
  auto held = holdExecutable(executable);
  if (!held) return fail(held.error());
  return startOwnedWithHandles(**held, args, handles);
}

void ownedProcess::wait() {
  {
    std::lock_guard lock(mu_);
    // One waiter retires the record; a second call has nothing left to do.
    if (retiring_ || done_ || !job_) return;
    retiring_ = true;
  }
  // The job is only read here, and only this task closes it, so the read needs no lock.
  auto code = job_->waitEmpty();
  std::lock_guard lock(mu_);
  if (code) {
    exitCode_ = *code;
  } else {
    retirementErr_ = retirementFailure(code.error());
  }
  if (auto closed = job_->close(); !closed) retirementErr_ = retirementFailure(closed.error());
  // A lease is released only by a clean retirement: after any failure the kernel's files stay
  // pinned, since it is not known that nothing uses them any more.
  if (!retirementErr_ && kernelFiles_) {
    if (auto c = kernelFiles_->close(); !c) {
      retirementErr_ = retirementFailure(c.error());
    } else {
      kernelFiles_.reset();
    }
  }
  done_ = true;
  doneCv_.notify_all();
}

bool ownedProcess::stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      if (done_ || !job_ || job_->closed()) return;
      job_->closeWindows();
    }
    if (waitDoneFor(ownedProcessStopGrace)) return;
    {
      std::lock_guard lock(mu_);
      if (!done_ && job_ && !job_->closed()) {
        force_ = true;
        job_->terminate();
      }
    }
    waitDoneFor(ownedProcessStopGrace);
  });
  std::lock_guard lock(mu_);
  return force_;
}

void ownedProcess::terminate() {
  std::lock_guard lock(mu_);
  if (done_ || !job_ || job_->closed()) return;
  force_ = true;
  job_->terminate();
}

std::optional<Error> ownedProcess::retirementError() const {
  std::lock_guard lock(mu_);
  if (!done_) return unconfirmedRetirementError();
  if (retirementErr_) return retirementErr_;
  if (job_ && !job_->closed()) return unconfirmedRetirementError();
  return std::nullopt;
}

uint32_t ownedProcess::exitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

ownedProcess::handles ownedProcess::heldHandles() const {
  std::lock_guard lock(mu_);
  handles h;
  if (!job_) return h;
  if (job_->pidfd() >= 0) h.process = static_cast<uint64_t>(job_->pidfd());
  if (job_->controlChannel() >= 0) h.job = static_cast<uint64_t>(job_->controlChannel());
  return h;
}

bool ownedProcess::alive() const {
  std::lock_guard lock(mu_);
  return !done_ && job_ && job_->firstProcessRunning();
}

bool ownedProcess::isDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool ownedProcess::waitDoneFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(mu_);
  return doneCv_.wait_for(lock, d, [this] { return done_; });
}

bool ownedProcess::waitDone(const Context& ctx) const {
  // The context has no condition of its own to wait on; a short step notices its end soon
  // enough for every caller (a stop, a shutdown).
  std::unique_lock lock(mu_);
  while (!done_ && !ctx.done()) doneCv_.wait_for(lock, std::chrono::milliseconds(10));
  return done_;
}

Result<void> ownedProcess::attachKernelFiles(std::shared_ptr<processLease> lease) {
  if (!lease) return fail("no lease to attach");
  std::lock_guard lock(mu_);
  if (done_ || !job_ || job_->closed()) return fail("process has retired");
  if (kernelFiles_) return fail("process holds a lease already");
  kernelFiles_ = std::move(lease);
  return {};
}

}  // namespace halvestra
