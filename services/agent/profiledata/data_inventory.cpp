/*
 * Reports which kinds of browser data a profile holds by testing a fixed table of paths for
 * existence. inspectProfileData takes the profile's data reservation first and runs every probe
 * inside a lambda, so that an error return in there still reaches the release below it. One probe
 * that fails ends the whole inventory with its error instead of counting as an absent location.
 */
#include "profiledata/data_inventory.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "core/data_root.h"
#include "internal/platform/data_tree.h"
#include "profiledata/profile_data_service.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

struct Category {
  std::string_view name;
  std::initializer_list<std::string_view> locations;
};

const std::array<Category, 8> kCategories = {{
    {"tabs", {"Sessions", "EdgeSessions"}},
    {"cookies", {"Network/Cookies", "Cookies"}},
    {"indexedDB", {"IndexedDB"}},
    {"localStorage", {"Local Storage"}},
    {"bookmarks", {"Bookmarks"}},
    {"savedCredentials", {"Login Data", "Login Data For Account"}},
    {"history", {"History"}},
    {"extensionData",
     {"Extensions", "Extension State", "Local Extension Settings", "Sync Extension Settings", "Extension Rules",
      "Extension Scripts"}},
}};

// The link check comes first, so a path redirected through a link is an error and not a found
// location. Whatever else stands there counts, whether file or directory, even when empty.
Result<bool> present(const std::string& path) {
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  auto st = platform::entryStatus(path);
  if (!st) return fail(st.error());
  return st->kind != platform::EntryKind::Absent;
}

}  // namespace

Result<profileDataInventory> ProfileDataService::inspectProfileData(const std::string& profileId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto inventory = [&]() -> Result<profileDataInventory> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    auto top = present(*userData);
    if (!top) return fail(top.error());
    profileDataInventory inv;
    inv.profileId = profileId;
    inv.browser = gate->profile.browser;
    inv.coverage = "known_chromium_paths_v1";
    inv.complete = false;
    inv.profileDataPresent = *top;
    for (const Category& c : kCategories) {
      dataCategoryPresence p;
      p.category = std::string(c.name);
      for (std::string_view location : c.locations) {
        auto found = present(*userData + "/Default/" + std::string(location));
        if (!found) return fail(found.error());
        // Locations are counted separately: with both Network/Cookies and Cookies on disk, cookies
        // reports 2 and storageDetected becomes true.
        if (*found) ++p.recognizedLocations;
      }
      p.storageDetected = p.recognizedLocations > 0;
      inv.categories.push_back(std::move(p));
    }
    return inv;
  }();
  gate->release();
  return inventory;
}

}  // namespace halvestra
