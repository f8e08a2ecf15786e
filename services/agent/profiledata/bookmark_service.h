// Bookmarks of a closed profile, each operation under the data-task gate: export, summary, the
// paged view, comparison and merge draft, imports and the browser's own bookmark backups. Each
// successful read writes one audit row under the given action; none names what was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "runtime/manager.h"

namespace halvestra {

struct bookmarkExport;
struct bookmarkSummary;
struct bookmarkPage;
struct bookmarkComparison;
struct bookmarkMergeDraft;
struct bookmarkImportResult;
struct profileDataVersion;
struct bookmarkBackupList;
struct bookmarkBackupPreview;

class BookmarkService {
 public:
  explicit BookmarkService(Manager& manager) : manager(manager), store(manager.store), root(manager.root) {}
  BookmarkService(const BookmarkService&) = delete;
  BookmarkService& operator=(const BookmarkService&) = delete;

  // Defined in profiledata/bookmark_export.cpp.
  Result<bookmarkExport> readProfileBookmarks(const std::string& profileId, std::string_view action);
  Result<bookmarkSummary> inspectProfileBookmarks(const std::string& profileId);
  // Defined in profiledata/bookmark_views.cpp.
  Result<bookmarkPage> pageProfileBookmarks(const std::string& profileId, std::string_view root,
                                            std::string_view query, int64_t page, int64_t pageSize);
  Result<bookmarkComparison> compareProfileBookmarks(const std::string& profileId, const bookmarkExport& incoming);
  Result<bookmarkMergeDraft> draftProfileBookmarkMerge(const std::string& profileId, const bookmarkExport& incoming);
  // Defined in profiledata/bookmark_import.cpp. The mode is "blank", "replace" or "clear" (the
  // document is ignored for "clear").
  Result<std::pair<Browser, profileDataVersion>> verifiedBookmarkImportBrowser(const std::string& userData,
                                                                               const Profile& profile);
  Result<bookmarkImportResult> importBookmarksToEmptyProfile(const std::string& profileId, const bookmarkExport& doc);
  Result<bookmarkImportResult> importBookmarksReplacingProfile(const std::string& profileId, std::string_view mode,
                                                               const bookmarkExport& doc);
  // Defined in profiledata/bookmark_backups.cpp.
  Result<bookmarkBackupList> listBookmarkBackups(const std::string& profileId);
  Result<bookmarkBackupPreview> previewLatestBookmarkBackup(const std::string& profileId);
  Result<bookmarkBackupPreview> previewSelectedBookmarkBackup(const std::string& profileId, const std::string& name);
  Result<bookmarkImportResult> restoreBookmarkBackup(const std::string& profileId, const std::string& name,
                                                     const std::string& currentSHA256, const std::string& backupSHA256,
                                                     bool latest);

  Manager& manager;
  Store& store;
  const std::string& root;
};

}  // namespace halvestra
