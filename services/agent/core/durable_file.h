// Durable creation of small files and of directory entries.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

// Creates the file exclusively (write-only, refused when anything of that name exists, a link
// included, mode 0600), writes all bytes, flushes them to the disk and closes the file. The
// error is the write's when the write failed, else the flush's, else the close's; the file is
// closed in every case. A failed call leaves what it created in place.
Result<void> writeDurableFile(const std::string& path, std::string_view bytes);

// Flushes a directory's entries to the disk, so that a name created, linked, renamed or removed
// in it survives a crash.
Result<void> syncDirectory(const std::string& path);

}  // namespace halvestra
