// The checks that prove a cache file or directory is a plain object whose whole state the cache
// family's records hold, before anything removes, re-creates or records it: a name that every
// platform treats like any other, a file system whose metadata the security copy covers, no
// user extended attributes, one link, and none of the flags that would stop or change a restore.
// Every check only reads through a handle the caller opened and closes.
#pragma once

#include <cstdint>
#include <string_view>

#include "cache/cache_backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

// 422 "cache_clear_layout_unverified" and 409 "cache_clear_pending".
Error cacheClearLayoutError();
Error cacheClearPendingError();

// The archive-name rule, then per component: no trailing dot or space, none of < > : " \ | ? *,
// no control character, and no device stem (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and
// LPT1-9 with the superscript digits) before the first dot, whatever its letter case.
bool cacheClearNameAllowed(std::string_view name);

// The attribute word of the open object (16 for a directory, 128 for a file), after proving a
// directory or a regular file with one link on ext4, xfs, btrfs or tmpfs, with no user.*
// attribute and none of the immutable, append-only or casefold flags; else the 422.
Result<uint32_t> verifyCacheClearWindowsHandle(int fd, const platform::AttributeStatus& status);
// Object IDs have no form here: every handle passes.
Result<void> verifyCacheClearObjectIDAbsent(int fd);
// Whether the primary name is its own 8.3 short name (1 to 12 bytes, at most one dot, a stem of
// 1 to 8 and an extension of 0 to 3 bytes of the allowed characters, equal to the short name
// but for ASCII letter case).
bool cacheClearPrimaryShortNameStable(std::string_view shortName, std::string_view primary);
// The handle check, then the object ID check; short names have no form here.
Result<void> verifyCacheClearExtraMetadata(int fd, const platform::AttributeStatus& status);
// The same for the empty marker files the family creates and removes itself.
Result<void> verifyCacheClearEphemeralMarkerMetadata(int fd, const platform::AttributeStatus& status);
// Every captured path opened again: the same identity and the extra metadata check, each
// failure the 409; then the capture's stamps again. Context and open errors pass unchanged.
Result<void> verifyCacheClearExtraCapture(const Context& ctx, const cacheBackupCapture& capture);

}  // namespace halvestra
