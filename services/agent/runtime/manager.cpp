#include "runtime/manager.h"

#include <utility>

namespace halvestra {

Manager::Manager(Store& store, std::string dataRoot) : store_(store), dataRoot_(std::move(dataRoot)) {}

void Manager::shutdown() {
  std::lock_guard lock(mu);
  closing = true;
}

Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store,
                                                                  const std::string& dataRoot) {
  return std::make_unique<Manager>(store, dataRoot);
}

}  // namespace halvestra
