/*
 * Recognises clear backups by their exact name, compares one backup with the current database of
 * its location, and sweeps up restore copies left in a folder. cookieBackupState checks in a fixed
 * order and stops at the first failure; no state is kept between calls, so a caller can run it
 * again and compare the two previews to notice a change. regularFilesNamed is the shared directory
 * walk: the sweep gives it the temporary-name test, the backup list gives it
 * isCookieClearBackupName.
 */
#include "cookies/store/cookie_backups.h"

#include <algorithm>

#include "core/ids.h"
#include "cookies/store/cookie_database.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/data_tree.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
namespace {

// True for an empty text as well, so callers pair it with a length or non-empty test.
bool allOf(std::string_view text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

bool isRestoreTemporaryName(std::string_view name) {
  if (!name.starts_with(kCookieRestoreTemporaryPrefix)) return false;
  const std::string_view digits = name.substr(kCookieRestoreTemporaryPrefix.size());
  return !digits.empty() && allOf(digits, "0123456789");
}

}  // namespace

bool isCookieClearBackupName(std::string_view name) {
  constexpr std::string_view prefix = "Cookies.halvestra-before-clear-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view id = name.substr(prefix.size());
  // A passing name has 31 + 32 = 63 characters and no slash, so joining it to a directory cannot
  // lead out of that directory.
  return id.size() == 32 && allOf(id, "0123456789abcdef");
}

bool isCookieDigest(std::string_view text) { return text.size() == 64 && allOf(text, "0123456789abcdef"); }

Result<cookieBackupStateResult> cookieBackupState(const std::string& userDataDir, std::string_view location,
                                                  std::string_view backupName) {
  if (!isCookieClearBackupName(backupName)) return fail(bad("Cookie 备份名称无效"));
  auto databasePath = cookieLocationPath(userDataDir, location);
  if (!databasePath) return fail(databasePath.error());
  if (auto r = ensureCookieSidecarsEmpty(*databasePath); !r) return fail(r.error());
  cookieBackupStateResult out;
  out.databasePath = *databasePath;
  out.backupPath = parentOf(*databasePath) + "/" + std::string(backupName);
  auto backup = readCookieDatabaseState(out.backupPath);
  if (!backup) {
    // A missing backup gets its own 404; other read failures keep their own error.
    if (platform::isFileNotFound(backup.error())) {
      return fail(apiError{404, "cookies_backup_missing", "所选 Cookie 备份不存在"});
    }
    return fail(backup.error());
  }
  if (backup->count == 0) return fail(bad("Cookie 备份不含记录，无法恢复"));
  out.preview.location = std::string(location);
  out.preview.backupName = std::string(backupName);
  out.preview.backupCount = backup->count;
  out.preview.backupSizeBytes = backup->sizeBytes;
  out.preview.backupSHA256 = backup->sha256;
  // This looks at both locations, so it also finds a database that lies where the backup does not.
  auto current = inspectCookieClearFile(userDataDir);
  if (!current) {
    const apiError* a = findApiError(current.error());
    // No current database is a valid state to restore into: currentPresent and the other current
    // fields are left unset.
    if (a && a->Status == 404 && a->Code == "cookies_missing") return out;
    return fail(current.error());
  }
  // With the backup at the legacy location and the database at the network one, a restore would
  // leave two databases, a layout inspectCookieClearFile refuses.
  if (current->path != out.databasePath) {
    return fail(conflict("当前 Cookie 数据库布局与备份不同，不能直接恢复"));
  }
  out.preview.currentPresent = true;
  out.preview.currentCount = current->preview.count;
  out.preview.currentSizeBytes = current->preview.sizeBytes;
  out.preview.currentSHA256 = current->preview.sha256;
  return out;
}

Result<std::vector<cookieDirectoryFile>> regularFilesNamed(const std::string& dir,
                                                           const std::function<bool(std::string_view)>& wanted) {
  std::vector<cookieDirectoryFile> out;
  auto listing = platform::DirectoryListing::open(dir);
  if (!listing) {
    // The open failed; if the directory is simply absent the answer is an empty list, otherwise
    // the open's own error is returned.
    auto st = platform::attributeStatus(dir);
    if (st && st->kind == platform::EntryKind::Absent) return out;
    return fail(listing.error());
  }
  for (;;) {
    auto names = listing->next(256);
    if (!names) return fail(names.error());
    // An empty batch marks the end of the directory.
    if (names->empty()) return out;
    for (const std::string& name : *names) {
      if (!wanted(name)) continue;
      auto st = platform::attributeStatusAt(listing->fd(), name, dir + "/" + name);
      if (!st) return fail(st.error());
      if (st->kind == platform::EntryKind::Regular) out.push_back({name, st->size, st->mtimeNs});
    }
  }
}

Result<void> removeCookieRestoreTemporaries(const std::string& dir) {
  auto found = regularFilesNamed(dir, isRestoreTemporaryName);
  if (!found) return fail(found.error());
  for (const cookieDirectoryFile& f : *found) {
    // The walk has ended by now, so removals do not disturb the listing; the first failed removal
    // ends the sweep with its error.
    if (auto r = profileFileOps().removeFile(dir + "/" + f.name); !r) return r;
  }
  if (!found->empty()) return profileFileOps().syncDirectory(dir);
  return {};
}

}  // namespace halvestra
