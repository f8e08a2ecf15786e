// The runtime manager: the authority over everything the agent runs (browsers, operations,
// background jobs) and the tables that track it.
//
// The runtime family builds it out: browser discovery, the start-up recovery pass, the cancel
// tables and wait groups, and the shutdown that waits for them. Until then there is nothing to
// recover and nothing to stop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"

namespace halvestra {

class Store;

class Manager {
 public:
  Manager(Store& store, std::string dataRoot);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Marks the manager closing and stops what it runs. Called once, after the listener is closed
  // and before the database is closed.
  void shutdown();

  // The data root the manager was built with, as the health report shows it.
  const std::string& dataRoot() const { return dataRoot_; }

 private:
  std::mutex mu;
  Store& store_;
  std::string dataRoot_;
  bool closing = false;
};

// Builds the manager and runs the start-up recovery pass against the store; returns the manager
// or the first error.
Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store,
                                                                  const std::string& dataRoot);

}  // namespace halvestra
