// The file operations of the cookie family at rest: where this platform's Chromium keeps its
// cookie database and reads and writes on a held descriptor. The links and moves that set a
// cookie database aside or put one back are the durable ones (durable_files.h, data_tree.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// The cookie database location, relative to a user-data directory with "/" separators, that
// this platform's Chromium writes: "Default/Cookies" on Linux. Families that create a cookie
// database use it; readers look at both locations.
std::string_view currentCookieLocation();

// Reads up to buffer.size() bytes at offset from the descriptor; 0 only at the end of the file.
// An interrupted read is repeated.
Result<size_t> readHandleAt(int fd, std::span<uint8_t> buffer, int64_t offset);
// Writes every byte at the descriptor's current offset.
Result<void> writeHandleFully(int fd, std::span<const uint8_t> bytes);
// Sets the permission bits of what the descriptor denotes.
Result<void> setHandleMode(int fd, uint32_t mode);

}  // namespace halvestra::platform
