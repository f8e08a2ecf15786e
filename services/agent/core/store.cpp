#include "core/store.h"

namespace halvestra {

Store::~Store() { close(); }

void Store::close() { closed_ = true; }

Result<std::unique_ptr<Store>> openStoreWithHooks(const std::string& dataRoot) {
  (void)dataRoot;
  return std::make_unique<Store>();
}

}  // namespace halvestra
