#include "internal/platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace halvestra::platform {

namespace {

// Shared with the signal handler, so plain lock-free atomics only.
std::atomic<int> handlerFd{-1};
std::atomic<int> handlersRunning{0};
std::atomic<bool> subscribed{false};

constexpr int interruptSignals[] = {SIGINT, SIGTERM};

extern "C" void takeInterrupt(int) {
  int savedErrno = errno;
  // Counted before the descriptor is read: cancel() clears the descriptor and then waits for
  // the count to reach zero, so a handler either sees -1 or is waited for before the pipe closes.
  handlersRunning.fetch_add(1);
  int fd = handlerFd.load();
  if (fd >= 0) {
    char b = 1;
    // A full pipe already holds more interrupts than anyone will read; dropping is fine.
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

struct InterruptSubscription::Impl {
  int readFd = -1;
  int writeFd = -1;
  struct sigaction previous[2] = {};
  std::thread waiter;
  bool active = false;
};

namespace {

// Detaches the handler from the pipe, then ends the waiter by closing the write end.
void stopWaiter(InterruptSubscription::Impl& impl) {
  handlerFd.store(-1);
  // A handler that started before the store may still be writing into the pipe.
  while (handlersRunning.load() != 0) std::this_thread::yield();
  ::close(impl.writeFd);
  if (impl.waiter.joinable()) impl.waiter.join();
  ::close(impl.readFd);
}

}  // namespace

InterruptSubscription::InterruptSubscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InterruptSubscription::~InterruptSubscription() { cancel(); }

Result<std::unique_ptr<InterruptSubscription>> InterruptSubscription::subscribe(
    std::function<void()> onInterrupt) {
  if (subscribed.exchange(true)) return fail("interrupt subscription already active");

  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    subscribed.store(false);
    return fail(systemError("create interrupt pipe", e));
  }
  impl->readFd = fds[0];
  impl->writeFd = fds[1];
  // The handler must never block; the waiter may.
  int flags = ::fcntl(impl->writeFd, F_GETFL);
  if (flags < 0 || ::fcntl(impl->writeFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(impl->readFd);
    ::close(impl->writeFd);
    subscribed.store(false);
    return fail(systemError("configure interrupt pipe", e));
  }

  int readFd = impl->readFd;
  try {
    impl->waiter = std::thread([readFd, cb = std::move(onInterrupt)] {
      char buf[64];
      for (;;) {
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // end of file: the subscription was cancelled
        for (ssize_t i = 0; i < n; ++i) {
          if (cb) cb();
        }
      }
    });
  } catch (const std::system_error& e) {
    ::close(impl->readFd);
    ::close(impl->writeFd);
    subscribed.store(false);
    return fail(std::string("start interrupt waiter: ") + e.what());
  }

  handlerFd.store(impl->writeFd);
  struct sigaction sa = {};
  sa.sa_handler = takeInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 2; ++i) {
    if (::sigaction(interruptSignals[i], &sa, &impl->previous[i]) != 0) {
      int e = errno;
      for (size_t j = 0; j < i; ++j) ::sigaction(interruptSignals[j], &impl->previous[j], nullptr);
      stopWaiter(*impl);
      subscribed.store(false);
      return fail(systemError("install interrupt handler", e));
    }
  }
  impl->active = true;
  return std::unique_ptr<InterruptSubscription>(new InterruptSubscription(std::move(impl)));
}

void InterruptSubscription::cancel() {
  if (!impl_ || !impl_->active) return;
  impl_->active = false;
  for (size_t i = 0; i < 2; ++i) ::sigaction(interruptSignals[i], &impl_->previous[i], nullptr);
  stopWaiter(*impl_);
  subscribed.store(false);
}

}  // namespace halvestra::platform
