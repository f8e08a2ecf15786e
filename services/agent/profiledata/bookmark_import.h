// Writing a document into a closed profile as its Chromium Bookmarks file, in four modes. Every
// replacing mode keeps the replaced file as a hard-linked before-import backup and puts it back
// when the commit (the browser-version record and the audit row, in one transaction) fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

struct bookmarkImportResult {
  int64_t bookmarkCount = 0;
  int64_t folderCount = 0;
  std::string backupName;

  template <class F>
  void fields(F&& f) {
    f("bookmarkCount", bookmarkCount);
    f("folderCount", folderCount);
    f("backupName", backupName, json::omitEmpty);
  }
};

// "Bookmarks.halvestra-before-import-" and 32 lowercase hexadecimal digits.
inline constexpr std::string_view kBookmarkBackupPrefix = "Bookmarks.halvestra-before-import-";
bool isBookmarkBackupName(std::string_view name);

// Creates `.halvestra-bookmarks-XXXXXX` (0600) in dir, writes and flushes the bytes, closes it
// and answers its path. A failure removes what it created.
Result<std::string> writeBookmarkTempFile(const std::string& dir, std::string_view bytes);
// A new name for an existing file that never replaces anything (EEXIST is the caller's).
Result<void> linkNoReplace(const std::string& from, const std::string& to);
// rename(2) over the target.
Result<void> replaceByMove(const std::string& from, const std::string& to);

}  // namespace halvestra
