// The extension family's operations over the runtime they share. The service owns no table of
// its own: the inventory takes the profile's data-task gate with its task registered in the
// service's group for the length of one request, and reads the profile's files without writing
// any.
#pragma once

#include <functional>
#include <string>

#include "extensions/extension_inventory.h"
#include "internal/base/context.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

class ExtensionService {
 public:
  explicit ExtensionService(Manager& manager) : manager(manager), tasks(manager, {}) {}

  // Within 10 seconds: the gate (its own refusal passes through unchanged), a "chrome" profile
  // with no open run, the scan of its files and their re-examination, the profile and its
  // runtime record read again and unchanged, and still not closing, busy and registered. Every
  // other failure is extensionInventoryError(). Takes mu for the gate, the closing check and the
  // clean-up only; never while reading files or the database.
  Result<profileExtensionInventory> inspectChromeExtensionInventory(const Context& ctx, const std::string& profileId);

#ifdef HALVESTRA_TEST_HOOKS
  // Runs between the scan and its re-examination, with the operation's context and the profile's
  // user-data path: the place where a test changes what the scan has seen.
  std::function<void(const Context&, const std::string&)> afterScanForTest;
#endif

  Manager& manager;
  // The inventories in flight; shutdown cancels them with the runtime's own work.
  TaskGroup tasks;
};

}  // namespace halvestra
