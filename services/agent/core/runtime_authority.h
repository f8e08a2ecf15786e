// The part of the runtime manager that the services it builds and holds (the relay route, the
// installed-browser reader, the proxy services) check before they serve: the manager's one mutex,
// its closing flag, its store and data root. The services sit below the runtime or beside it;
// they hold this base of the Manager, never the Manager itself.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace halvestra {

class Store;

// The manager's one mutex. A plain non-recursive mutex that also remembers which thread holds
// it, so that functions ending in Locked can check their caller in debug builds.
class ManagerMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool heldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

class RuntimeAuthority {
 public:
  RuntimeAuthority(Store& store, std::string dataRoot) : store(store), root(std::move(dataRoot)) {}
  RuntimeAuthority(const RuntimeAuthority&) = delete;
  RuntimeAuthority& operator=(const RuntimeAuthority&) = delete;

  Store& store;
  const std::string root;
  mutable ManagerMutex mu;
  // Set once by shutdown, under mu; every starter of new work refuses while it is set.
  bool closing = false;

 protected:
  ~RuntimeAuthority() = default;
};

}  // namespace halvestra
