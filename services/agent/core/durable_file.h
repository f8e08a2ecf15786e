// Durable creation of small files and of directory entries, under the names the core and the
// families call: the platform layer's (internal/platform/durable_files.h says what each does).
#pragma once

#include "internal/platform/durable_files.h"

namespace halvestra {

using platform::syncDirectory;
using platform::writeDurableFile;

}  // namespace halvestra
