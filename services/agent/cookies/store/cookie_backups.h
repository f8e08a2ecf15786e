// Clear backups beside a cookie location: their names, the one check that a backup preview and
// every stage of a restore repeat, and the removal of restore copies a killed agent left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/store/cookie_records.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr std::string_view kCookieClearBackupInfix = ".halvestra-before-clear-";
inline constexpr std::string_view kCookiePreRestoreInfix = ".halvestra-before-restore-";
inline constexpr std::string_view kCookieRestoreTemporaryPrefix = ".halvestra-cookies-restore-";

// "Cookies.halvestra-before-clear-" followed by 32 lowercase hexadecimal characters.
bool isCookieClearBackupName(std::string_view name);
// 64 characters of "0123456789abcdef".
bool isCookieDigest(std::string_view text);

struct cookieBackupStateResult {
  std::string databasePath;
  std::string backupPath;
  cookieRestorePreview preview;
};

// The backup's state beside the location's current database, in the order a restore relies on:
// the name, the location, the location's companions, the backup (missing: 404, no rows: 400),
// then the current database (absent is no error; at the other location: 409).
Result<cookieBackupStateResult> cookieBackupState(const std::string& userDataDir, std::string_view location,
                                                  std::string_view backupName);

// The regular files directly in dir whose names pass `wanted`, with their status as examined
// without following links; a missing directory has none.
struct cookieDirectoryFile {
  std::string name;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
Result<std::vector<cookieDirectoryFile>> regularFilesNamed(const std::string& dir,
                                                           const std::function<bool(std::string_view)>& wanted);

// Removes the regular files named ".halvestra-cookies-restore-" plus decimal digits directly in
// dir (a restore's temporary copies that outlived a killed agent) and nothing else; a missing
// directory has none. Flushes the directory when it removed one.
Result<void> removeCookieRestoreTemporaries(const std::string& dir);

}  // namespace halvestra
