// Cancellation, deadlines and request-scoped values, passed to every blocking step.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace halvestra {

// Payload of the errors a finished context reports.
enum class ContextErrorKind { Canceled, DeadlineExceeded };

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// A key for context values: the address of a static object names the value uniquely.
using ContextKey = const void*;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // Empty while the context runs; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> err() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // Blocks until the context is done.
  void wait() const;
  // Blocks until the context is done or the duration passed; returns done().
  bool waitFor(std::chrono::steady_clock::duration d) const;

  // The nearest value stored under the key, or nullptr.
  const std::any* value(ContextKey key) const;
  template <class T>
  const T* valueAs(ContextKey key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> withDeadline(
      const Context& parent, std::chrono::steady_clock::time_point at);
  friend Context withValue(const Context& parent, ContextKey key, std::any value);
  friend std::function<bool()> afterFunc(const Context& ctx, std::function<void()> f);

  std::shared_ptr<detail::CancelState> cancel_;  // null for background
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by its cancel function or when its parent is done. The cancel
// function may be called any number of times from any thread.
std::pair<Context, CancelFunc> withCancel(const Context& parent);
// A child that is also done at the given steady-clock time (or the parent's earlier deadline).
std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point at);
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent,
                                                  std::chrono::steady_clock::duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}
// A child that shares the parent's cancellation and adds one value.
Context withValue(const Context& parent, ContextKey key, std::any value);
// Runs f once when ctx is done: on the thread that finishes the context, or at once when it
// already is. The returned stop function prevents a pending run and returns true when it did.
std::function<bool()> afterFunc(const Context& ctx, std::function<void()> f);

// True when the error is a context's cancellation or deadline.
bool isContextError(const Error& err);

}  // namespace halvestra
