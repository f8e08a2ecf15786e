/*
 * Lists the backups beside a profile's Bookmarks file, compares one of them with the current file,
 * and puts one back. Each service method reserves the profile's data through the manager, works on
 * the files and releases the gate before it returns. A preview hands out counts and SHA-256
 * digests of both files; a restore takes the digests back and goes on only if a fresh look gives
 * the same ones. The restore then writes a temporary file, looks again, backs up the current file,
 * looks a third time and only then commits the replacement.
 */
#include "profiledata/bookmark_backups.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "browsers/runtime_versions.h"
#include "core/data_root.h"
#include "core/durable_file.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/directory_names.h"
#include "profiledata/bookmark_file.h"
#include "profiledata/bookmark_import.h"
#include "profiledata/bookmark_service.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_fs.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Shared by the three checks of a restore; the way on for the caller is a new preview.
const char* kChanged = "书签或最近备份已变化，请重新预览后恢复";

// One backup-named entry, by its bare name without the directory. What is not a regular file is
// kept with regular false, since the callers treat it differently: the listing skips it, the
// newest-backup search refuses.
struct DirEntry {
  std::string name;
  bool regular = false;
  struct timespec mtime {};
};

// The backup-named entries of the directory, each examined without following it: whether it is
// a regular file, and its modification time. A profile whose browser never ran has no Default
// directory, and so no backups either.
Result<std::vector<DirEntry>> backupEntries(const std::string& dir) {
  auto names = platform::sortedEntryNames(dir);
  if (!names) {
    if (platform::directoryMissing(names.error())) return std::vector<DirEntry>{};
    return fail(names.error());
  }
  std::vector<DirEntry> out;
  for (std::string& name : *names) {
    if (!isBookmarkBackupName(name)) continue;
    DirEntry entry;
    entry.name = std::move(name);
    auto st = platform::attributeStatus(dir + "/" + entry.name);
    // One entry that cannot be examined fails the whole call. Leaving it out could make an older
    // backup pass for the newest.
    if (!st) return fail(st.error());
    entry.regular = st->kind == platform::EntryKind::Regular;
    // Nanoseconds since the epoch as seconds and a fraction within 0 to 999,999,999.
    const int64_t ns = st->mtimeNs;
    // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
    // ns = -1 gives 0 - 1 = -1 seconds, and -1 + 1000000000 leaves 999999999 nanoseconds.
    const int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    entry.mtime = {static_cast<time_t>(sec), static_cast<long>(ns - sec * 1000000000)};
    out.push_back(std::move(entry));
  }
  return out;
}

apiError backupMissing() { return {404, "bookmarks_backup_missing", "当前环境没有可恢复的本地书签备份"}; }

// Orders newest first: by seconds, then nanoseconds, then the greater name. The name makes the
// order of equal times the same on each call, and an entry is never newer than itself, as
// std::sort requires.
bool newer(const DirEntry& a, const DirEntry& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return a.name > b.name;
}

// Formats a time in UTC with all nine digits of the fraction, zeros included: 1800000000 s and 5
// ns give "2027-01-15T08:00:00.000000005Z". That is 30 characters, well within the buffer.
std::string nineDigits(const struct timespec& t) {
  struct tm tm {};
  const time_t secs = t.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(t.tv_nsec));
  return buf;
}

// Upper-case digits are refused because the digests are compared as plain strings later on.
bool lowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Builds the path only; whether the file or its directory exists is found out by the reads.
Result<std::string> bookmarksPathOf(const std::string& root, const std::string& profileId) {
  auto userData = profileDataPath(root, profileId);
  if (!userData) return fail(userData.error());
  return *userData + "/Default/Bookmarks";
}

}  // namespace

// Finds the newest backup in one pass and returns its bare name. A backup-named directory or link
// anywhere among the entries refuses the search with a 409, even if it is older than the best one
// so far.
Result<std::string> latestBookmarkBackup(const std::string& bookmarksPath) {
  auto entries = backupEntries(parentOf(bookmarksPath));
  if (!entries) return fail(entries.error());
  const DirEntry* best = nullptr;
  for (const DirEntry& e : *entries) {
    if (!e.regular) return fail(apiError{409, "conflict", "最近的书签备份文件类型无效"});
    if (!best || newer(e, *best)) best = &e;
  }
  if (!best) return fail(backupMissing());
  return best->name;
}

Result<BookmarkBackupState> bookmarkBackupStateForName(const std::string& bookmarksPath, const std::string& name) {
  // The name is joined to a directory path below, so anything not shaped like a backup name,
  // "../Bookmarks" for one, has to stop here.
  if (!isBookmarkBackupName(name)) return fail(apiError{400, "invalid_input", "书签备份名称无效"});
  // A missing file is a state of the profile, answered by its own refusal; any other failure to
  // read either file stays what it was. The backup's absence is told first, as the newest-backup
  // preview tells it before it reads the current file.
  auto current = readAnySupportedBookmarkFile(bookmarksPath);
  if (!current && !platform::isFileNotFound(current.error())) return fail(current.error());
  auto backup = readAnySupportedBookmarkFile(parentOf(bookmarksPath) + "/" + name);
  if (!backup) {
    if (platform::isFileNotFound(backup.error())) return fail(backupMissing());
    return fail(backup.error());
  }
  if (!current) return fail(apiError{404, "bookmarks_missing", "此环境尚无浏览器书签文件"});
  auto c = bookmarkFileCounts(*current);
  if (!c) return fail(c.error());
  auto b = bookmarkFileCounts(*backup);
  if (!b) return fail(b.error());
  BookmarkBackupState s;
  // Counts, digests and the contents handed back all come from the same two reads. The digests
  // must be taken before the moves below empty the strings.
  s.preview = {name, c->bookmarks, c->folders, b->bookmarks, b->folders, sha256Hex(*current), sha256Hex(*backup)};
  s.current = std::move(*current);
  s.backup = std::move(*backup);
  return s;
}

// Searches for the newest backup on each call, which is how a restore of the latest notices one
// that appeared after the preview.
Result<BookmarkBackupState> bookmarkBackupState(const std::string& bookmarksPath) {
  auto name = latestBookmarkBackup(bookmarksPath);
  if (!name) return fail(name.error());
  return bookmarkBackupStateForName(bookmarksPath, *name);
}

Result<bookmarkBackupList> BookmarkService::listBookmarkBackups(const std::string& profileId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  // The work sits in a lambda called at once, so that each early return inside it still reaches
  // the release below.
  auto list = [&]() -> Result<bookmarkBackupList> {
    auto path = bookmarksPathOf(root, profileId);
    if (!path) return fail(path.error());
    if (auto cur = readAnySupportedBookmarkFile(*path); !cur) {
      // Without a bookmarks file there is nothing a backup could be restored over: an empty list.
      if (platform::isFileNotFound(cur.error())) return bookmarkBackupList{};
      return fail(cur.error());
    }
    auto entries = backupEntries(parentOf(*path));
    if (!entries) return fail(entries.error());
    std::vector<DirEntry> kept;
    for (DirEntry& e : *entries) {
      // Unlike the newest-backup search, the listing passes over entries that are not regular
      // files.
      if (e.regular) kept.push_back(std::move(e));
    }
    std::sort(kept.begin(), kept.end(), newer);
    bookmarkBackupList out;
    // The total is taken before the cut to 100: 151 backups give total 151, truncated true and 100
    // items, while exactly 100 give truncated false.
    out.total = static_cast<int64_t>(kept.size());
    out.truncated = kept.size() > 100;
    for (size_t i = 0; i < kept.size() && i < 100; ++i) out.items.push_back({kept[i].name, nineDigits(kept[i].mtime)});
    return out;
  }();
  gate->release();
  return list;
}

Result<bookmarkBackupPreview> BookmarkService::previewLatestBookmarkBackup(const std::string& profileId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto path = bookmarksPathOf(root, profileId);
  // A failed path becomes the state's error instead of returning here, so the gate is released on
  // both outcomes before the error is looked at.
  Result<BookmarkBackupState> state = path ? bookmarkBackupState(*path) : fail(path.error());
  gate->release();
  if (!state) return fail(state.error());
  return state->preview;
}

Result<bookmarkBackupPreview> BookmarkService::previewSelectedBookmarkBackup(const std::string& profileId,
                                                                     const std::string& name) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto path = bookmarksPathOf(root, profileId);
  Result<BookmarkBackupState> state = path ? bookmarkBackupStateForName(*path, name) : fail(path.error());
  gate->release();
  if (!state) return fail(state.error());
  return state->preview;
}

// Replaces the current bookmarks with the named backup, provided both files still have the digests
// from the preview. With latest set, the name must also still be that of the newest backup. The
// former file is kept as a new backup whose name is returned.
Result<bookmarkImportResult> BookmarkService::restoreBookmarkBackup(const std::string& profileId, const std::string& name,
                                                            const std::string& currentSHA256,
                                                            const std::string& backupSHA256, bool latest) {
  // Malformed input is refused before the profile is reserved or a file is read.
  if (!isBookmarkBackupName(name) || !lowerHex64(currentSHA256) || !lowerHex64(backupSHA256)) {
    return fail(apiError{400, "invalid_input", "书签恢复预览凭据无效"});
  }
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto result = [&]() -> Result<bookmarkImportResult> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string dir = *userData + "/Default";
    const std::string target = dir + "/Bookmarks";
    // Picks the same way of finding the backup for the first and second look, so their results can
    // be compared.
    auto stateNow = [&]() { return latest ? bookmarkBackupState(target) : bookmarkBackupStateForName(target, name); };
    auto state = stateNow();
    if (!state) return fail(state.error());
    // The name can differ only with latest set, when a newer backup has turned up. Equal contents
    // are refused as well, since the restore would change nothing and only add a backup.
    if (state->preview.backupName != name || state->preview.currentSHA256 != currentSHA256 ||
        state->preview.backupSHA256 != backupSHA256 || state->current == state->backup) {
      return fail(apiError{409, "conflict", kChanged});
    }
    auto browser = verifiedBookmarkImportBrowser(*userData, gate->profile);
    if (!browser) return fail(browser.error());
    auto temp = writeBookmarkTempFile(dir, state->backup);
    if (!temp) return fail(temp.error());
    // Removes the temporary file on every way out of the lambda, before the gate is released. A
    // failed removal is ignored, as the file may no longer be under that name.
    struct TempGuard {
      std::string path;
      ~TempGuard() { (void)std::remove(path.c_str()); }
    } tempGuard{*temp};
    // Checking the browser and writing the file took time, so both files are read again and
    // compared in full, not just by digest.
    auto again = stateNow();
    if (!again || !(again->preview == state->preview) || again->current != state->current ||
        again->backup != state->backup) {
      return fail(apiError{409, "conflict", kChanged});
    }
    const std::string newName = std::string(kBookmarkBackupPrefix) + newID();
    const std::string newBackup = dir + "/" + newName;
    // The current file gets its backup before anything replaces it, so the content being replaced
    // keeps a name of its own.
    if (auto r = linkBookmarkBackup(dir, target, newBackup); !r) return fail(r.error());
    // Reads by name and not through stateNow: the backup just made may now be the newest, and with
    // latest set that would look like a change.
    auto cur = readAnySupportedBookmarkFile(target);
    auto bak = readAnySupportedBookmarkFile(dir + "/" + name);
    if (!cur || !bak || *cur != state->current || *bak != state->backup) {
      // Nothing has been replaced yet, so the new backup is taken away again and the directory is
      // left as it was found.
      dropBookmarkBackup(dir, newBackup);
      return fail(apiError{409, "conflict", kChanged});
    }
    // Handed to the commit as a callback, so that recording the browser version and the action can
    // fail as part of the replacement. The action's name tells a restore of the latest backup from
    // one of a selected backup.
    auto reserve = [&]() -> Result<void> {
      auto reserved = reserveBrowserVersionWithData(
          store, browser->second, latest ? "bookmarks_restore_backup" : "bookmarks_restore_selected_backup",
          gate->profile, browser->first);
      if (!reserved) return fail(reserved.error());
      return {};
    };
    if (auto r = commitBookmarkReplacement(dir, *temp, target, newBackup, reserve, "书签恢复未完成且原文件恢复失败");
        !r) {
      return fail(r.error());
    }
    // The backup's counts are reported because its content is now the current file. Restoring
    // newName undoes this restore.
    return bookmarkImportResult{state->preview.backupBookmarkCount, state->preview.backupFolderCount, newName};
  }();
  gate->release();
  return result;
}

}  // namespace halvestra
