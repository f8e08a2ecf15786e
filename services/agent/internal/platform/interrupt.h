// The console interrupt: what ends a serving agent in order when the user presses Ctrl+C or the
// session asks the process to stop.
//
// On Linux the interrupt is SIGINT or SIGTERM. Until subscribe() is called both keep their
// default action, so an agent that is still starting simply ends. A subscription catches them
// with a handler that only writes one byte into a non-blocking pipe; a waiter thread reads the
// pipe and calls the subscriber's callback. Nothing is blocked in any thread's signal mask, so
// threads that were started before the subscription cannot take the signal with its default
// action, and processes started later inherit neither a blocked mask nor the handler (exec
// resets caught signals to their default action).
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace halvestra::platform {

class InterruptSubscription {
 public:
  // Starts catching the interrupt. onInterrupt runs on the waiter thread once for each
  // interrupt taken; it must not block. Only one subscription may exist at a time.
  static Result<std::unique_ptr<InterruptSubscription>> subscribe(std::function<void()> onInterrupt);

  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  // Gives the signals back their earlier dispositions and joins the waiter thread. After it
  // returns the callback does not run again. A second call does nothing.
  void cancel();

  struct Impl;  // defined by the platform implementation

 private:
  explicit InterruptSubscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::platform
