// The file operations of the cookie family at rest: where this platform's Chromium keeps its
// cookie database and the mode of a held file. Reads and writes on a held descriptor are
// handle_io.h's; the links and moves that set a cookie database aside or put one back are the
// durable ones (durable_files.h, data_tree.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// The cookie database location, relative to a user-data directory with "/" separators, that
// this platform's Chromium writes: "Default/Cookies" on Linux. Families that create a cookie
// database use it; readers look at both locations.
std::string_view currentCookieLocation();

// Sets the permission bits of what the descriptor denotes.
Result<void> setHandleMode(int fd, uint32_t mode);

}  // namespace halvestra::platform
