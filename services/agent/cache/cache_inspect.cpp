// The manager's side of the cache inventory: the gate, the cancel registration shutdown
// awaits, the scan and the re-reads that prove nothing the scan depended on changed meanwhile.
#include <algorithm>
#include <chrono>

#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "runtime/data_gate.h"
#include "cache/cache_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Bounds the whole inspection; the clock starts before the reservation, so waiting for the
// manager's lock uses it up too.
constexpr auto kInventoryDeadline = std::chrono::seconds(10);

}  // namespace

Result<int64_t> openCacheRunCount(Store& store, const std::string& profileId) {
  return store.withConnection([&](Database& db) -> Result<int64_t> {
    const SqlValue args[] = {profileId};
    auto row = db.queryRow("SELECT count(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", args);
    if (!row) return fail(row.error());
    // count(*) yields a row even when nothing matches, so a missing row is an error and must not
    // pass for zero open runs.
    if (!*row) return fail("no count of open runs");
    return intOf((**row)[0]);
  });
}

// Compares the serialised forms, so a difference in whatever json::toValue writes makes the
// profiles differ.
bool sameCacheProfile(const Profile& a, const Profile& b) {
  return json::write(json::toValue(a)) == json::write(json::toValue(b));
}

bool sameCacheRuntime(const std::optional<ProfileRuntimeVersion>& a, const std::optional<ProfileRuntimeVersion>& b) {
  // Two missing records are equal; one missing record means a version appeared or went away.
  if (!a || !b) return a.has_value() == b.has_value();
  return a->browserProduct == b->browserProduct && a->browserVersion == b->browserVersion &&
         a->dataFormatVersion == b->dataFormatVersion && a->lastUsedAt == b->lastUsedAt;
}

// The browser rule comes first, then the recorded version, and that only for selections that
// depend on it: {"http_cache"} returns true without touching the store, while {"gr_shader_cache"}
// reads the record again and compares it with the one passed in.
Result<bool> CacheService::cacheSelectionSupportedForCurrentRuntime(const Context& ctx, const cacheSelection& selection,
                                                               const std::optional<ProfileRuntimeVersion>& runtime,
                                                               const Profile& profile) {
  if (!cacheCategoriesSupportedForBrowser(profile.browser, selection)) return false;
  const bool needsRuntime = std::find(selection.begin(), selection.end(), "gpu_persistent_cache") != selection.end() ||
                            (selection.size() == 1 && (selection.front() == "shader_cache" ||
                                                       selection.front() == "gr_shader_cache" ||
                                                       selection.front() == "graphite_dawn_cache"));
  if (!needsRuntime) return true;
  if (auto e = ctx.err()) return fail(*e);
  auto again = profileRuntimeVersion(store, profile.id);
  if (!again) return fail(again.error());
  // A version recorded since the reservation (or one that went away) refuses the operation.
  if (!runtime || !*again || !sameCacheRuntime(runtime, *again)) return false;
  return cacheSelectionSupportedForRuntime(*again, selection, profile);
}

// nullopt leaves the choice of categories to the profile's browser and recorded version.
Result<profileCacheInventory> CacheService::inspectProfileCache(const Context& ctx, const std::string& profileId) {
  return inspectProfileCacheRequest(ctx, profileId, std::nullopt);
}

Result<profileCacheInventory> CacheService::inspectSelectedProfileCache(const Context& ctx, const std::string& profileId,
                                                                   const cacheSelection& selection) {
  return inspectProfileCacheRequest(ctx, profileId, selection);
}

// Cheap checks come before the reservation. Once it is held, the failures in the lambda are all
// reported as cacheInventoryError, so a caller gets a whole inventory or none; a refused
// reservation passes on its own error.
Result<profileCacheInventory> CacheService::inspectProfileCacheRequest(const Context& ctx, const std::string& profileId,
                                                                  const std::optional<cacheSelection>& selection) {
  if (selection && !cacheSelectionValid(*selection)) return fail(cacheInventoryError());
  if (ctx.done()) return fail(cacheInventoryError());
  if (!isID(profileId)) return fail(cacheInventoryError());
  auto [opCtx, cancelDeadline] = withTimeout(ctx, kInventoryDeadline);

  std::optional<DataReservation> gate;
  {
    // The lock covers only the reservation; the scan runs without it, with the gate standing for
    // the claim on the profile.
    std::lock_guard lock(manager.mu);
    auto reserved = manager.reserveSnapshotDataForCandidateTaskLocked(profileId, "", DataTask{&tasks, cancelDeadline});
    if (!reserved) {
      cancelDeadline();
      return fail(reserved.error());
    }
    gate.emplace(std::move(*reserved));
  }

  // A lambda, so that each early return still reaches the release of the gate and the cancel
  // below.
  auto inventory = [&]() -> Result<profileCacheInventory> {
    const Profile reservedProfile = gate->profile;
    if (reservedProfile.browser != "chrome" && reservedProfile.browser != "edge") return fail(cacheInventoryError());
    auto runtime = profileRuntimeVersion(store, profileId);
    if (!runtime) return fail(cacheInventoryError());
    if (selection && !cacheSelectionSupportedForRuntime(*runtime, *selection, reservedProfile)) {
      return fail(cacheInventoryError());
    }
    cacheSelection list;
    bool chromeFixed = false;
    if (selection) {
      list = *selection;
    } else if (reservedProfile.browser == "edge") {
      list = cacheEdgeDefaultList();
    } else {
      // The extra GPU category joins only when the record allows it: an otherwise acceptable
      // record with major version 143 gets the longer list, 142 or no record the shorter one.
      list = cacheGPUPersistentCacheRuntimeSupported(*runtime) ? cacheChromeGPUList() : cacheChromeDefaultList();
      // The default Chrome lists fail cacheSelectionValid, so they must go through the fixed
      // scanner, which accepts them and uses the Chrome paths.
      chromeFixed = true;
    }
    auto runs = openCacheRunCount(store, profileId);
    // An open run means the browser may still be writing to these directories.
    if (!runs || *runs != 0) return fail(cacheInventoryError());
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(cacheInventoryError());
    auto scanned = chromeFixed ? scanChromeFixedCacheInventory(opCtx, *userData, list)
                               : scanSelectedCacheInventory(opCtx, *userData, list);
    if (!scanned) return fail(cacheInventoryError());

    // The scan ran without the manager's lock, so the profile and version are read again; the
    // counts stand only if both equal what the list was chosen from.
    auto profileAgain = halvestra::getProfile(store, profileId);
    auto runtimeAgain = profileRuntimeVersion(store, profileId);
    if (!profileAgain || !runtimeAgain) return fail(cacheInventoryError());
    if (!sameCacheProfile(*profileAgain, reservedProfile) || !sameCacheRuntime(*runtimeAgain, *runtime)) {
      return fail(cacheInventoryError());
    }
    if (selection) {
      if (!cacheSelectionSupportedForRuntime(*runtimeAgain, *selection, *profileAgain)) {
        return fail(cacheInventoryError());
      }
    } else if (std::find(list.begin(), list.end(), "gpu_persistent_cache") != list.end() &&
               !cacheGPUPersistentCacheRuntimeSupported(*runtimeAgain)) {
      return fail(cacheInventoryError());
    }
    if (opCtx.done()) return fail(cacheInventoryError());
    {
      // Last check under the manager's lock: the counts are dropped if shutdown began, the gate
      // was lost or the deadline passed during the scan.
      std::lock_guard lock(manager.mu);
      if (manager.closingLocked() || !gate->heldLocked() || opCtx.done()) {
        return fail(cacheInventoryError());
      }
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
