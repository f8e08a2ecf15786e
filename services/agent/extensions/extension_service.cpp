/*
 * Takes a profile's data gate under the manager's lock, scans the extension files in its user-data
 * folder and returns the inventory only if the later checks still agree. The gate supplies the
 * profile and runtime record the work starts from, and both are read from the store again once the
 * scan is verified. The work between reservation and release sits in one lambda, so each early
 * return in it still reaches the clean-up at the end.
 */
#include "extensions/extension_service.h"

#include <chrono>
#include <mutex>

#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "internal/base/fault_point.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

constexpr auto kInventoryDeadline = std::chrono::seconds(10);

}  // namespace

Result<profileExtensionInventory> ExtensionService::inspectChromeExtensionInventory(const Context& ctx,
                                                                                    const std::string& profileId) {
  if (ctx.done() || !isID(profileId)) return fail(extensionInventoryError());
  auto [opCtx, cancelDeadline] = withTimeout(ctx, kInventoryDeadline);

  std::optional<DataReservation> gate;
  {
    std::lock_guard lock(manager.mu);
    // cancelDeadline travels with the task, so this request's context can be ended from outside
    // before its deadline.
    auto reserved = manager.reserveSnapshotDataForCandidateTaskLocked(profileId, "", DataTask{&tasks, cancelDeadline});
    if (!reserved) {
      cancelDeadline();
      return fail(reserved.error());
    }
    gate.emplace(std::move(*reserved));
  }

  auto inventory = [&]() -> Result<profileExtensionInventory> {
    const Profile reservedProfile = gate->profile;
    const std::optional<ProfileRuntimeVersion> reservedRuntime = gate->runtimeVersion;
    if (reservedProfile.browser != "chrome") return fail(extensionInventoryError());
    if (opCtx.done()) return fail(extensionInventoryError());
    // A count that cannot be read refuses just as a non-zero one does, since open runs cannot then
    // be ruled out.
    auto runs = openCacheRunCount(manager.store, profileId);
    if (!runs || *runs != 0) return fail(extensionInventoryError());
    auto userData = profileDataPath(manager.root, profileId);
    if (!userData) return fail(extensionInventoryError());

    extensionInventoryScan scan(opCtx);
    auto scanned = scan.scan(*userData);
    if (!scanned) return fail(extensionInventoryError());
    faultPoint("extension-inventory-scanned");
#ifdef HALVESTRA_TEST_HOOKS
    if (afterScanForTest) afterScanForTest(opCtx, *userData);
#endif
    if (!scan.verify()) return fail(extensionInventoryError());

    if (opCtx.done()) return fail(extensionInventoryError());
    auto profileAgain = getProfile(manager.store, profileId);
    auto runtimeAgain = profileRuntimeVersion(manager.store, profileId);
    if (!profileAgain || !runtimeAgain) return fail(extensionInventoryError());
    if (!sameCacheProfile(*profileAgain, reservedProfile) || !sameCacheRuntime(*runtimeAgain, reservedRuntime)) {
      return fail(extensionInventoryError());
    }
    if (opCtx.done()) return fail(extensionInventoryError());
    {
      // Closing and gate state are read under one lock, so they belong to the same moment. The
      // block ends before the clean-up, which takes that mutex again.
      std::lock_guard lock(manager.mu);
      if (manager.closingLocked() || !gate->heldLocked() || opCtx.done()) return fail(extensionInventoryError());
    }
    scanned->profileId = profileId;
    scanned->browser = reservedProfile.browser;
    scanned->checkedUnix =
        std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
    return scanned;
  }();

  gate->release();
  cancelDeadline();
  return inventory;
}

}  // namespace halvestra
