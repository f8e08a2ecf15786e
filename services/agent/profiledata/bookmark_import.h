// Writing a document into a closed profile as its Chromium Bookmarks file, in four modes. Every
// replacing mode keeps the replaced file as a hard-linked before-import backup and puts it back
// when the commit (the browser-version record and the audit row, in one transaction) fails.
#pragma once

#include <cstdint>
#include <functional>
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
// A new name for an existing file that never replaces anything: an existing name fails with a
// platform::NameTaken payload.
Result<void> linkNoReplace(const std::string& from, const std::string& to);
// rename(2) over the target.
Result<void> replaceByMove(const std::string& from, const std::string& to);

// Links the current `target` of `dir` under `backup` (never replacing) and flushes the directory;
// a failed flush drops the link again.
Result<void> linkBookmarkBackup(const std::string& dir, const std::string& target, const std::string& backup);
// The way back from a failure before the move: the backup link removed, the directory flushed.
void dropBookmarkBackup(const std::string& dir, const std::string& backup);
// Moves `temp` over `target`, flushes `dir` and runs `reserve` (the commit). A failed move drops
// the backup; a failure after it moves the backup back under the target's name, and when that
// fails too the error says `restoreFailed`.
Result<void> commitBookmarkReplacement(const std::string& dir, const std::string& temp, const std::string& target,
                                       const std::string& backup, const std::function<Result<void>()>& reserve,
                                       std::string_view restoreFailed);

}  // namespace halvestra
