// Reads and writes on a descriptor the caller holds (a file it opened, or one a library handed
// it), at its current offset or at a given one, for the streams that copy and digest whole files.
// An interrupted call is repeated; nothing here opens or closes a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// Up to buffer.size() bytes from the current offset; 0 only at the end of the file. A failure
// reads "<what>: <reason>".
Result<size_t> readHandle(int fd, std::span<uint8_t> buffer, std::string_view what = "read");

// Up to buffer.size() bytes at offset, the descriptor's own offset left alone; 0 only at the end
// of the file. A failure reads "read: <reason>".
Result<size_t> readHandleAt(int fd, std::span<uint8_t> buffer, int64_t offset);

// Some or all of bytes at the current offset: the count the file took, 0 only where it took none.
// A failure reads "<what>: <reason>".
Result<size_t> writeHandle(int fd, std::span<const uint8_t> bytes, std::string_view what = "write");
// Every byte at the current offset; a failure reads "<what>: <reason>", or "<what>: no progress"
// where the file took none.
Result<void> writeHandleFully(int fd, std::span<const uint8_t> bytes, std::string_view what = "write");

// Moves the offset back to the start of the file; a failure reads "<what>: <reason>".
Result<void> rewindHandle(int fd, std::string_view what);

}  // namespace halvestra::platform
