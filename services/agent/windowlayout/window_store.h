// The stored side of the window layout: the one record of arrangement preferences and the
// remembered placement of each profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "windowlayout/window_records.h"

namespace halvestra {

class Store;

Result<WindowLayoutPreferences> windowLayoutPreferences(Store& store);
// Optimistic: refused when the stored updatedAt is not expectedUpdatedAt.
Result<WindowLayoutPreferences> putWindowLayoutPreferences(Store& store, const std::string& mode,
                                                           const std::string& displayId, int64_t diagonalStep,
                                                           const std::string& order, bool shortcutsEnabled,
                                                           const std::string& autoShortcut,
                                                           const std::string& savedShortcut,
                                                           const std::string& expectedUpdatedAt);

// The remembered placement of a profile outside the recycle bin, or none.
Result<std::optional<WindowPlacement>> windowMemory(Store& store, const std::string& profileId);
Result<void> saveWindowMemory(Store& store, const WindowPlacement& placement);
Result<void> forgetWindowMemory(Store& store, const std::string& profileId);

}  // namespace halvestra
