// The clear preview, the clear by a rename to a backup beside the database, and the list,
// preview and restore of those backups.
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "cookies/store/cookie_backups.h"
#include "cookies/store/cookie_gate.h"
#include "cookies/store/cookie_store_service.h"
#include "internal/base/digest.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/cookie_files.h"
#include "internal/platform/handle_io.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/random.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
namespace {

// One text for the digest mismatch and for the failed second inspection, as the user's next step
// is the same.
constexpr const char* kClearChanged = "Cookie 文件已变化，请重新预览后确认";
constexpr const char* kRestoreChanged = "Cookie 当前文件或备份已变化，请重新预览后恢复";

Result<void> auditChange(Store& store, std::string_view action, const std::string& profileId,
                         std::string_view detail) {
  // The callback changes nothing, so mutate has just the audit entry to record. The file change is
  // already on disk by then, and the callers undo it when this fails.
  return mutate(store, action, "profile", profileId, detail, [](Database&) -> Result<void> { return {}; });
}

// The plain error of a change whose undo failed as well, carrying both causes.
Error undoFailed(std::string_view message, const Error& audit, const Error& undo) {
  return wrap(join(audit, undo), std::string(message));
}

// A move or link is on disk before anything that reports it: the directory is flushed after it.
Result<void> durably(Result<void> step, const std::string& dir) {
  // The step is an argument, so it has already run when this body starts; a failed one is returned
  // without a flush.
  if (!step) return step;
  return profileFileOps().syncDirectory(dir);
}

// Sixteen decimal digits, one for each random byte: 137 gives 137 % 10 = 7, so '7'. Digits alone
// are what isRestoreTemporaryName accepts, so a copy that outlives its process can be found by
// name. An empty result means the random source failed.
std::string randomDigits() {
  std::array<uint8_t, 16> bytes{};
  std::string out;
  if (!platform::fillRandom(bytes)) return out;
  for (uint8_t b : bytes) out += static_cast<char>('0' + b % 10);
  return out;
}

// The temporary copy, created exclusively beside the database: removed when the restore
// returns unless it became the database.
class RestoreTemporary {
 public:
  ~RestoreTemporary() {
    (void)file_.close();
    // A failed removal is ignored here; the file keeps its recognisable name, and the next restore
    // in this folder sweeps it up.
    if (!path_.empty()) (void)profileFileOps().removeFile(path_);
  }
  // Tries up to eight names. path_ is set after the file exists, so a failed create leaves the
  // destructor nothing to remove, above all not a file that belongs to someone else.
  Result<void> create(const std::string& dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string digits = randomDigits();
      if (digits.empty()) return fail("random source unavailable");
      const std::string path = dir + "/" + std::string(kCookieRestoreTemporaryPrefix) + digits;
      auto fd = platform::createExclusiveFile(path);
      if (!fd) {
        // Something already has this name, so another is tried. If nothing is there, the creation
        // failed for a reason a new name would not cure, and its error is returned at once.
        if (auto st = platform::attributeStatus(path); st && st->kind != platform::EntryKind::Absent) continue;
        return fail(fd.error());
      }
      file_ = std::move(*fd);
      path_ = path;
      return {};
    }
    return fail("no free name for the restore copy in " + dir);
  }
  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }
  // Lets copyBackup report a failed close, which the destructor would drop.
  Result<void> close() { return file_.close(); }
  // The copy is the database now: nothing to remove.
  void adopted() { path_.clear(); }

 private:
  platform::FileHandle file_;
  std::string path_;
};

// Copies the backup's whole content into the temporary copy and flushes it; the failures of the
// copy, the backup's close, the flush and the copy's close come back as one error.
Result<void> copyBackup(const Context& ctx, platform::FileHandle from, RestoreTemporary& to) {
  std::vector<uint8_t> buffer(1 << 20);
  Result<void> copied;
  // Reads by explicit offset until a read returns zero bytes. A backup of 2.5 MiB takes three
  // reads of 1, 1 and 0.5 MiB when each fills as far as it can, then a fourth that returns 0.
  for (int64_t offset = 0;;) {
    // Asked before each chunk, so a cancelled restore stops after at most 1 MiB more.
    if (ctx.done()) {
      copied = fail(*ctx.err());
      break;
    }
    auto n = platform::readHandleAt(from.fd(), buffer, offset);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = platform::writeHandleFully(to.fd(), std::span<const uint8_t>(buffer.data(), *n)); !w) {
      copied = w;
      break;
    }
    offset += static_cast<int64_t>(*n);
  }
  // The closes and the flush run even after a failed copy, so both handles are given up on each
  // path. The copy's own error comes first and the later ones are joined to it.
  std::vector<Error> errors;
  if (!copied) errors.push_back(copied.error());
  if (auto r = from.close(); !r) errors.push_back(r.error());
  // The content must reach the disk before the rename that makes this file the database; otherwise
  // a power loss could leave the database name on a file with missing data.
  if (auto r = platform::syncHandle(to.fd()); !r) errors.push_back(r.error());
  if (auto r = to.close(); !r) errors.push_back(r.error());
  if (errors.empty()) return {};
  Error all = errors.front();
  for (size_t i = 1; i < errors.size(); ++i) all = join(all, errors[i]);
  return fail(all);
}

}  // namespace

// Returns the preview without the full path. Its sha256 is the credential clearProfileCookies asks
// for, which ties the confirmation to the content that was shown.
Result<cookieClearPreview> CookieStoreService::previewCookieClear(const Context& ctx, const std::string& profileId) {
  return underCookieGate<cookieClearPreview>(
      manager_, tasks_, ctx, profileId, [](const Context&, const std::string& userData) -> Result<cookieClearPreview> {
        auto inspected = inspectCookieClearFile(userData);
        if (!inspected) return fail(inspected.error());
        return inspected->preview;
      });
}

Result<cookieClearResult> CookieStoreService::clearProfileCookies(const Context& ctx, const std::string& profileId,
                                                                  std::string_view expectedSHA256, bool confirm) {
  // Checked before the gate is entered, so a malformed request does not touch the profile.
  if (!confirm || !isCookieDigest(expectedSHA256)) return fail(bad("Cookie 清空确认或预览凭据无效"));
  const std::string expected(expectedSHA256);
  return underCookieGate<cookieClearResult>(
      manager_, tasks_, ctx, profileId, [&](const Context&, const std::string& userData) -> Result<cookieClearResult> {
        auto first = inspectCookieClearFile(userData);
        if (!first) return fail(first.error());
        // The digest stands for what the user confirmed; a single changed byte since the preview
        // requires a new one.
        if (first->preview.sha256 != expected) return fail(conflict(kClearChanged));
        if (first->preview.count <= 0) return fail(conflict("Cookie 数据库已为空，无需重复清空"));
        // The list and the restore find this backup by isCookieClearBackupName, so newID has to
        // give 32 lowercase hexadecimal characters and the database file has to be named
        // "Cookies".
        const std::string backupPath = first->path + std::string(kCookieClearBackupInfix) + newID();
        if (auto r = sameResolvedPath(backupPath); !r) return fail(r.error());
        // A second full inspection right before the move shortens the time in which a change could
        // go unseen. A failure of this inspection is also reported as a change.
        auto second = inspectCookieClearFile(userData);
        if (!second || second->path != first->path || !(second->preview == first->preview)) {
          return fail(conflict(kClearChanged));
        }
        const std::string dir = parentOf(first->path);
        // The backup stays in the same directory, so the move is a plain rename that copies no
        // data. A file already at the backup name makes it fail instead of being overwritten.
        if (auto moved = profileFileOps().renameNoReplace(first->path, backupPath); !moved) return fail(moved.error());
        // What fails after the move (its flush or the audit) moves the database back.
        auto undone = [&](const Error& cause) -> Error {
          // The way back does not replace either: if a new database has appeared at the old path
          // meanwhile, it is kept, the backup stays where it is, and both causes are reported.
          auto undo = durably(profileFileOps().renameNoReplace(backupPath, first->path), dir);
          return undo ? cause : undoFailed("Cookie 清空未完成且原文件恢复失败", cause, undo.error());
        };
        if (auto flushed = profileFileOps().syncDirectory(dir); !flushed) return fail(undone(flushed.error()));
        faultPoint("cookie_clear_after_rename");
        // Recorded once the move is on disk, so the audit log does not claim a clear that a crash
        // could still take back.
        auto audited = auditChange(manager_.store, "cookies_clear_local", profileId,
                                   "用户清空已关闭环境的本地 Cookie 数据库；原文件已保留备份，不记录 Cookie 内容");
        if (!audited) return fail(undone(audited.error()));
        // Cuts the directory and its slash off: with dir "/p/Default" (10 characters) the name
        // starts at index 11.
        return cookieClearResult{first->preview.count, backupPath.substr(dir.size() + 1)};
      });
}

Result<cookieBackupList> CookieStoreService::listCookieClearBackups(const Context& ctx, const std::string& profileId) {
  return underCookieGate<cookieBackupList>(
      manager_, tasks_, ctx, profileId, [](const Context&, const std::string& userData) -> Result<cookieBackupList> {
        std::vector<cookieBackupEntry> entries;
        // Both locations are searched whether or not a database is there now, since a clear leaves
        // just the backup behind.
        for (std::string_view location : {kCookieLocationNetwork, kCookieLocationLegacy}) {
          auto databasePath = cookieLocationPath(userData, location);
          if (!databasePath) return fail(databasePath.error());
          // Names and status are all that is read; whether a listed file is a readable database
          // shows when it is previewed.
          auto found = regularFilesNamed(parentOf(*databasePath), isCookieClearBackupName);
          if (!found) return fail(found.error());
          for (const cookieDirectoryFile& f : *found) {
            // A rename keeps the modification time, so this stamp tells when the database was last
            // written, not when it was cleared.
            const auto when = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(f.mtimeNs)));
            entries.push_back({std::string(location), f.name, formatStamp(when), f.size});
          }
        }
        // Directory order is arbitrary; sorting before the cut makes repeated calls return the
        // same hundred entries.
        std::sort(entries.begin(), entries.end(), [](const cookieBackupEntry& a, const cookieBackupEntry& b) {
          return a.location != b.location ? a.location < b.location : a.backupName < b.backupName;
        });
        cookieBackupList out;
        // Taken before the cut: with 130 backups total is 130, items holds 100 and truncated is
        // true.
        out.total = static_cast<int64_t>(entries.size());
        if (entries.size() > 100) {
          entries.resize(100);
          out.truncated = true;
        }
        out.items = std::move(entries);
        return out;
      });
}

// Changes nothing. The backup and current digests it returns are the two credentials
// restoreCookieClearBackup compares.
Result<cookieRestorePreview> CookieStoreService::previewCookieClearBackup(const Context& ctx,
                                                                         const std::string& profileId,
                                                                         std::string_view location,
                                                                         std::string_view backupName) {
  return underCookieGate<cookieRestorePreview>(
      manager_, tasks_, ctx, profileId, [&](const Context&, const std::string& userData) -> Result<cookieRestorePreview> {
        auto state = cookieBackupState(userData, location, backupName);
        if (!state) return fail(state.error());
        return state->preview;
      });
}

// Copies the backup to a temporary file, verifies it, links the current database to a second name
// and renames the copy over the database path. The backup itself is read and stays in place, so it
// can be restored again. cookieBackupState runs before the copy, after it and just before the
// swap, and each later result must equal the first.
Result<cookieRestoreResult> CookieStoreService::restoreCookieClearBackup(
    const Context& ctx, const std::string& profileId, std::string_view location, std::string_view backupName,
    std::string_view backupSHA256, std::string_view currentSHA256, bool confirm) {
  // An empty currentSHA256 is accepted: it states that the preview showed no current database.
  if (!confirm || !isCookieClearBackupName(backupName) || !isCookieDigest(backupSHA256) ||
      (!currentSHA256.empty() && !isCookieDigest(currentSHA256))) {
    return fail(bad("Cookie 恢复确认或预览凭据无效"));
  }
  return underCookieGate<cookieRestoreResult>(
      manager_, tasks_, ctx, profileId,
      [&](const Context& opCtx, const std::string& userData) -> Result<cookieRestoreResult> {
        auto first = cookieBackupState(userData, location, backupName);
        if (!first) return fail(first.error());
        const cookieRestorePreview& seen = first->preview;
        // Equal digests mean the current database already has the backup's content, so there is
        // nothing to restore.
        if (seen.backupSHA256 != backupSHA256 || seen.currentSHA256 != currentSHA256 ||
            seen.backupSHA256 == seen.currentSHA256) {
          return fail(conflict(kRestoreChanged));
        }
        const std::string dir = parentOf(first->databasePath);
        // Copies a killed restore left behind are whole backups; nothing else may carry them on.
        if (auto r = removeCookieRestoreTemporaries(dir); !r) return fail(r.error());
        auto backupFd = platform::openReadHandle(first->backupPath);
        if (!backupFd) return fail(backupFd.error());
        // Owns the copy from here on: each return before adopted() removes it.
        RestoreTemporary temporary;
        if (auto r = temporary.create(dir); !r) return fail(r.error());
        // Set before any cookie is written to it; the mode stays with the file when it becomes the
        // database.
        if (auto r = platform::setHandleMode(temporary.fd(), 0600); !r) return fail(r.error());
        if (auto r = copyBackup(opCtx, std::move(*backupFd), temporary); !r) return fail(r.error());
        faultPoint("cookie_restore_copy_written");
        // The copy is read back as a database and compared in rows, size and digest, so a backup
        // that changed during the copying, or a damaged copy, is caught before the swap.
        auto copy = readCookieDatabaseState(temporary.path());
        if (!copy || copy->count != seen.backupCount || copy->sizeBytes != seen.backupSizeBytes ||
            copy->sha256 != seen.backupSHA256) {
          return fail(conflict("Cookie 备份复制后校验失败，请重新预览后恢复"));
        }
        // The copying may have taken long, so the backup and the current database are measured
        // afresh.
        auto second = cookieBackupState(userData, location, backupName);
        if (!second || second->databasePath != first->databasePath || second->backupPath != first->backupPath ||
            !(second->preview == seen)) {
          return fail(conflict(kRestoreChanged));
        }
        std::string preRestorePath;
        // Does nothing until a link exists. Its result is dropped because the caller is already
        // returning the error that matters.
        auto dropPreRestore = [&] {
          if (!preRestorePath.empty()) (void)durably(profileFileOps().removeFile(preRestorePath), dir);
        };
        if (seen.currentPresent) {
          // This infix differs from that of a clear backup, so listCookieClearBackups does not
          // show the file.
          const std::string path = first->databasePath + std::string(kCookiePreRestoreInfix) + newID();
          if (auto r = sameResolvedPath(path); !r) return fail(r.error());
          // A link leaves the current database at its own path while giving it a second name, so
          // the path stays occupied until the swap replaces it.
          if (auto r = profileFileOps().linkFile(first->databasePath, path); !r) return fail(r.error());
          // Set after the link succeeded, so dropPreRestore cannot remove a file this restore did
          // not make.
          preRestorePath = path;
          if (auto r = profileFileOps().syncDirectory(dir); !r) {
            dropPreRestore();
            return fail(r.error());
          }
        }
        auto third = cookieBackupState(userData, location, backupName);
        if (!third || !(third->preview == seen)) {
          dropPreRestore();
          return fail(conflict(kRestoreChanged));
        }
        // The last point where a cancellation counts; after the rename the operation is either
        // completed or undone.
        if (opCtx.done()) {
          dropPreRestore();
          return fail(*opCtx.err());
        }
        // The rename swaps the file in one step: whoever opens the path gets the old database or
        // the whole new one.
        if (auto r = profileFileOps().renameReplacing(temporary.path(), first->databasePath); !r) {
          dropPreRestore();
          return fail(r.error());
        }
        // The temporary name is gone, so the destructor must not try to remove it.
        temporary.adopted();
        // What fails after the swap (its flush or the audit) puts the former state back: the
        // pre-restore copy onto the database path, or no database when there was none.
        auto undone = [&](const Error& cause) -> Error {
          auto undo = preRestorePath.empty()
                          ? durably(profileFileOps().removeFile(first->databasePath), dir)
                          : durably(profileFileOps().renameReplacing(preRestorePath, first->databasePath), dir);
          return undo ? cause : undoFailed("Cookie 恢复未完成且原文件恢复失败", cause, undo.error());
        };
        if (auto flushed = profileFileOps().syncDirectory(dir); !flushed) return fail(undone(flushed.error()));
        faultPoint("cookie_restore_after_swap");
        auto audited = auditChange(manager_.store, "cookies_restore_local", profileId,
                                   "用户恢复所选本地 Cookie 原库备份；恢复前文件如存在已另存，不记录 Cookie 内容");
        if (!audited) return fail(undone(audited.error()));
        cookieRestoreResult out;
        out.restored = seen.backupCount;
        if (!preRestorePath.empty()) out.preRestoreBackupName = preRestorePath.substr(dir.size() + 1);
        return out;
      });
}

}  // namespace halvestra
