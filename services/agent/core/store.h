// The record store: the agent's one database connection.
//
// Opening the database (creation, the exact start-up checks, the migration and its backup) is
// the database family's work and lands here with it. Until then opening the store touches no
// file and there is nothing to close.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace halvestra {

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database. A second call does nothing.
  void close();

 private:
  bool closed_ = false;
};

// Opens, checks, creates or migrates the database in the data root. A failure the desktop
// client must tell apart is, or wraps, a StartupError.
Result<std::unique_ptr<Store>> openStoreWithHooks(const std::string& dataRoot);

}  // namespace halvestra
