/*
 * Keeps cancellation as a tree of shared states and request values as a linked list of immutable
 * nodes; a context points to one of each. A child registers a listener in its parent's state, so
 * finishing a state passes the same error down the tree. The child holds its parent strongly,
 * while the parent's listener and the deadline queue hold the child weakly. Cancel functions and
 * the timer thread both end a state through finish, and whichever comes first settles the error.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace halvestra {

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool finished = false;
  std::optional<Error> err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Starts at 1 because 0 means not registered, both as the result of listen and in parentId.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void(const Error&)>> listeners;
  // Where this state is registered in its parent, so cancelling detaches it.
  std::shared_ptr<CancelState> parent;
  uint64_t parentId = 0;

  // Registers a listener; when already finished it runs at once and 0 is returned.
  uint64_t listen(std::function<void(const Error&)> fn) {
    std::unique_lock lock(mu);
    if (finished) {
      // err is set in the same locked step as finished, so it holds a value here. The lock is
      // dropped because fn may call back into this state and mu is not recursive.
      Error e = *err;
      lock.unlock();
      fn(e);
      return 0;
    }
    uint64_t id = nextId++;
    listeners.emplace(id, std::move(fn));
    return id;
  }

  // Removes a listener; true when it was still pending.
  bool unlisten(uint64_t id) {
    std::lock_guard lock(mu);
    return listeners.erase(id) > 0;
  }

  // A second call returns at the finished check, so the first error stands. Listeners are swapped
  // out under the lock but run after it: a child's listener finishes the child, which calls
  // unlisten on this state and would deadlock if mu were still held.
  void finish(const Error& e) {
    std::map<uint64_t, std::function<void(const Error&)>> run;
    std::shared_ptr<CancelState> p;
    uint64_t pid = 0;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      err = e;
      run.swap(listeners);
      p = std::move(parent);
      pid = parentId;
      cv.notify_all();
    }
    if (p && pid) p->unlisten(pid);
    for (auto& [id, fn] : run) fn(e);
  }
};

struct ValueNode {
  ContextKey key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

}  // namespace detail

namespace {

Error canceledError() {
  return Error::withPayload(ContextErrorKind::Canceled, "context canceled");
}
Error deadlineError() {
  return Error::withPayload(ContextErrorKind::DeadlineExceeded, "context deadline exceeded");
}

// One process-wide thread fires deadlines; it sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void schedule(std::chrono::steady_clock::time_point at,
                const std::shared_ptr<detail::CancelState>& s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    queue_.emplace(at, s);
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // Both waits loop back instead of going on, because an earlier deadline may have been queued
      // meanwhile.
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      // The entry is erased before unlocking, and finish runs unlocked because a listener may set
      // a new deadline, which takes mu_ in schedule. For a state already cancelled or destroyed
      // this does nothing.
      std::weak_ptr<detail::CancelState> w = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) s->finish(deadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<detail::CancelState>> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

std::shared_ptr<detail::CancelState> newChildState(const std::shared_ptr<detail::CancelState>& parent) {
  auto s = std::make_shared<detail::CancelState>();
  if (!parent) return s;
  {
    std::lock_guard lock(parent->mu);
    s->deadline = parent->deadline;
  }
  std::weak_ptr<detail::CancelState> w = s;
  uint64_t id = parent->listen([w](const Error& e) {
    if (auto c = w.lock()) c->finish(e);
  });
  // Id 0 means the parent had already finished and the listener has finished s too. Otherwise the
  // parent may still finish between listen and this lock; s then had no parent recorded to detach
  // from, so the entry is removed here.
  if (id) {
    std::lock_guard lock(s->mu);
    if (!s->finished) {
      s->parent = parent;
      s->parentId = id;
    } else {
      parent->unlisten(id);
    }
  }
  return s;
}

}  // namespace

Context::Context() = default;

bool Context::done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->finished;
}

std::optional<Error> Context::err() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->deadline;
}

void Context::wait() const {
  if (!cancel_) {
    // The background context never ends; waiting on it is a programming error.
    std::abort();
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->finished; });
}

bool Context::waitFor(std::chrono::steady_clock::duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, d, [&] { return cancel_->finished; });
}

const std::any* Context::value(ContextKey key) const {
  // Goes from the newest node to the oldest, so a later value hides an earlier one under the same
  // key.
  for (const detail::ValueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  c.cancel_ = newChildState(parent.cancel_);
  std::weak_ptr<detail::CancelState> w = c.cancel_;
  return {c, [w] {
            if (auto s = w.lock()) s->finish(canceledError());
          }};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point at) {
  auto [c, cancel] = withCancel(parent);
  bool sooner = false;
  {
    std::lock_guard lock(c.cancel_->mu);
    // If the parent ends in 1 hour and at is 2 hours away, the inherited deadline stays and no
    // timer entry is made.
    if (!c.cancel_->deadline || at < *c.cancel_->deadline) {
      c.cancel_->deadline = at;
      sooner = true;
    }
  }
  // A parent deadline that comes first already ends the child through the parent.
  if (sooner) {
    // A time already past finishes the child on the calling thread, so it is returned done.
    if (at <= std::chrono::steady_clock::now()) {
      c.cancel_->finish(deadlineError());
    } else {
      DeadlineTimer::instance().schedule(at, c.cancel_);
    }
  }
  return {c, cancel};
}

Context withValue(const Context& parent, ContextKey key, std::any value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{key, std::move(value), parent.values_});
  return c;
}

// On a background context f never runs. The stop function returns true only when it removed the
// listener itself; once finish has swapped the listeners out it returns false, even if f has yet
// to start.
std::function<bool()> afterFunc(const Context& ctx, std::function<void()> f) {
  if (!ctx.cancel_) return [] { return false; };
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  uint64_t id = ctx.cancel_->listen([fn](const Error&) { (*fn)(); });
  if (!id) return [] { return false; };
  std::weak_ptr<detail::CancelState> w = ctx.cancel_;
  return [w, id] {
    auto s = w.lock();
    return s && s->unlisten(id);
  };
}

bool isContextError(const Error& err) { return is<ContextErrorKind>(err); }

}  // namespace halvestra
