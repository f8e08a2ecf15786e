// The before-import backups an import or a restore leaves beside Bookmarks: the listing, the
// preview of one against the current file (counts and SHA-256 of both) and the two-step restore
// that goes ahead only when nothing changed since the preview, backing up the current file first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace halvestra {

struct bookmarkBackupEntry {
  std::string backupName;
  std::string modifiedAt;

  template <class F>
  void fields(F&& f) {
    f("backupName", backupName);
    f("modifiedAt", modifiedAt);
  }
};

struct bookmarkBackupList {
  std::vector<bookmarkBackupEntry> items;
  int64_t total = 0;
  bool truncated = false;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("total", total);
    f("truncated", truncated);
  }
};

struct bookmarkBackupPreview {
  std::string backupName;
  int64_t currentBookmarkCount = 0;
  int64_t currentFolderCount = 0;
  int64_t backupBookmarkCount = 0;
  int64_t backupFolderCount = 0;
  std::string currentSHA256;
  std::string backupSHA256;

  template <class F>
  void fields(F&& f) {
    f("backupName", backupName);
    f("currentBookmarkCount", currentBookmarkCount);
    f("currentFolderCount", currentFolderCount);
    f("backupBookmarkCount", backupBookmarkCount);
    f("backupFolderCount", backupFolderCount);
    f("currentSHA256", currentSHA256);
    f("backupSHA256", backupSHA256);
  }
  friend bool operator==(const bookmarkBackupPreview&, const bookmarkBackupPreview&) = default;
};

struct bookmarkRestoreRequest {
  std::string backupName;
  std::string currentSHA256;
  std::string backupSHA256;

  template <class F>
  void fields(F&& f) {
    f("backupName", backupName);
    f("currentSHA256", currentSHA256);
    f("backupSHA256", backupSHA256);
  }
};

struct BookmarkBackupState {
  bookmarkBackupPreview preview;
  std::string current;
  std::string backup;
};

// The newest backup beside the Bookmarks file at the path.
Result<std::string> latestBookmarkBackup(const std::string& bookmarksPath);
Result<BookmarkBackupState> bookmarkBackupStateForName(const std::string& bookmarksPath, const std::string& name);
Result<BookmarkBackupState> bookmarkBackupState(const std::string& bookmarksPath);

}  // namespace halvestra
