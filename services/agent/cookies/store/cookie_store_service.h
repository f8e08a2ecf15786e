// The cookie family at rest: a closed profile's cookie database paged and exported without any
// value read, its schema previewed, cleared by a rename to a backup beside it, and those backups
// listed, previewed and restored. Every operation holds the profile's data-task gate from its
// first file access to its return (a refusal of the gate is returned unchanged) and runs on the
// caller's thread as a task of the service's group, so that shutdown cancels it and waits for
// it. Reads, the schema preview, the clear and the restore write one audit row each; the
// previews and the list write none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cookies/store/cookie_database.h"
#include "cookies/store/cookie_records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

inline constexpr int64_t kCookiePageDefaultSize = 50;
inline constexpr int64_t kCookiePageMaxSize = 100;
inline constexpr int64_t kCookieExportSize = 1000;
inline constexpr std::string_view kCookieViewAction = "cookies_metadata_view_requested";
inline constexpr std::string_view kCookieExportAction = "cookies_metadata_export_requested";

class CookieStoreService {
 public:
  explicit CookieStoreService(Manager& manager) : manager_(manager), tasks_(manager, {}) {}
  CookieStoreService(const CookieStoreService&) = delete;
  CookieStoreService& operator=(const CookieStoreService&) = delete;

  // One page of metadata (host, name, path, flags, expiry) by ascending row id after the
  // cursor, narrowed to one exact host and to names containing a text. The page size, the
  // filters and the cursor are refused in that order before the gate is taken.
  Result<cookiePage> readProfileCookies(const Context& ctx, const std::string& profileId,
                                        std::string_view cursor, int64_t pageSize, int64_t maxPageSize,
                                        std::string_view host, std::string_view name, std::string_view action);
  // Columns, meta version and value storage counts, between two inspections that must agree.
  Result<cookieSchemaPreview> previewCookieSchema(const Context& ctx, const std::string& profileId);
  // The inspection of the database (count, size, digest, location); no audit row.
  Result<cookieClearPreview> previewCookieClear(const Context& ctx, const std::string& profileId);
  // Renames the database, unchanged since the preview whose digest is given, to a clear backup
  // beside it; the confirmation and the digest's form are refused before the gate is taken.
  Result<cookieClearResult> clearProfileCookies(const Context& ctx, const std::string& profileId,
                                                std::string_view expectedSHA256, bool confirm);
  // The clear backups of both locations, by location then name, at most 100.
  Result<cookieBackupList> listCookieClearBackups(const Context& ctx, const std::string& profileId);
  Result<cookieRestorePreview> previewCookieClearBackup(const Context& ctx, const std::string& profileId,
                                                        std::string_view location, std::string_view backupName);
  // Copies the backup in beside the database, proves the copy, keeps a current database under a
  // pre-restore name and swaps the copy into place; the backup itself is only read.
  Result<cookieRestoreResult> restoreCookieClearBackup(const Context& ctx, const std::string& profileId,
                                                       std::string_view location, std::string_view backupName,
                                                       std::string_view backupSHA256, std::string_view currentSHA256,
                                                       bool confirm);

 private:
  Manager& manager_;
  // The operations under the gate, each cancelled with the runtime's own work and counted in its
  // operations.
  TaskGroup tasks_;
};

}  // namespace halvestra
