/*
 * Puts a bookmark document into a profile's Default/Bookmarks, either where no file exists yet or
 * over an existing one. Both imports hold the manager's data gate from before the first look at
 * the disk until cleanup is done. The bytes go to a temporary file in the same directory, get
 * their final name by link or rename, and the directory is flushed before the browser version is
 * reserved in the store. That reservation is the commit: if it fails, the new file is removed or
 * the backup is moved back.
 */
#include "profiledata/bookmark_import.h"

#include <vector>

#include "browsers/runtime_versions.h"
#include "core/data_root.h"
#include "core/durable_file.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "internal/base/fault_point.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "profiledata/bookmark_export.h"
#include "profiledata/bookmark_file.h"
#include "profiledata/bookmark_service.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_fs.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

std::unexpected<Error> conflictError(std::string message) { return fail(apiError{409, "conflict", std::move(message)}); }

const char* kExists = "目标环境已有书签文件；当前阶段仅支持导入空环境";
// Answers both re-reads in the replacing import, before and after the backup link is made.
const char* kChanged = "目标书签文件已变化，请重新检查后导入";

// The directories an import made, removed again (deepest first, each only while empty) when
// the import gives up, so that a never-run profile is not left with a user-data directory
// that holds nothing a browser wrote.
struct MadeDirectories {
  std::vector<std::string> made;
  // Set only once the store has committed; on other returns the destructor cleans up.
  bool keep = false;
  ~MadeDirectories() {
    if (keep) return;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      // The parent is flushed only after a removal that succeeded. A directory that has gained
      // content stays, and so do its parents, since they are then not empty either.
      if (platform::removeEmptyDirectory(*it)) (void)syncDirectory(parentOf(*it));
    }
  }
};

// Climbs from dir to the nearest entry that exists, then creates the missing ones from the top
// down. With /r present and /r/p/Default wanted, the list is /r/p/Default, /r/p and is walked
// backwards.
Result<void> makeDirectories(const std::string& dir, MadeDirectories& made) {
  std::vector<std::string> missing;
  std::string at = dir;
  for (;;) {
    auto st = platform::entryStatus(at);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Absent) break;
    missing.push_back(at);
    const std::string up = parentOf(at);
    // The filesystem root is its own parent, so the climb ends there.
    if (up == at) break;
    at = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = platform::createPrivateDirectory(*it); !r) return r;
    // Recorded before the flush, so a directory whose flush fails is still removed.
    made.made.push_back(*it);
    if (auto r = syncDirectory(parentOf(*it)); !r) return r;
  }
  return {};
}

std::string_view modeAction(std::string_view mode) {
  if (mode == "blank") return "bookmarks_import_blank";
  if (mode == "replace") return "bookmarks_replace_existing";
  // The fall-through stands for "clear"; the caller has already refused modes other than the
  // three.
  return "bookmarks_clear_existing";
}

// The document that clears a file: three empty roots with the current roots' titles.
Result<bookmarkExport> clearedDocument(std::string_view current, const std::string& browser) {
  auto parsed = json::parse(current);
  const json::Value* roots = parsed && parsed->isObject() ? parsed->find("roots") : nullptr;
  if (!roots || !roots->isObject()) return fail(apiError{400, "invalid_input", "浏览器书签文件无效"});
  bookmarkExport doc = newBookmarkExport(browser);
  for (std::string_view name : kBookmarkRootNames) {
    const json::Value* root = roots->find(name);
    const json::Value* title = root && root->isObject() ? root->find("name") : nullptr;
    // One missing root or title fails the whole call, so a title is never replaced by a default.
    if (!title || !title->isString()) return fail(apiError{400, "invalid_input", "浏览器书签文件无效"});
    doc.roots[std::string(name)] = bookmarkNode{"folder", title->asString(), "", {}};
  }
  // Roots count as folders, and the writer validates this number against the tree.
  doc.folderCount = 3;
  return doc;
}

}  // namespace

bool isBookmarkBackupName(std::string_view name) {
  // The prefix has 34 characters, so a matching name has exactly 66. Fixing the length first rules
  // out suffixes as well as short names.
  if (name.size() != kBookmarkBackupPrefix.size() + 32 || !name.starts_with(kBookmarkBackupPrefix)) return false;
  for (char c : name.substr(kBookmarkBackupPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file is made in the target's own directory because hard links and renames work only within
// one filesystem.
Result<std::string> writeBookmarkTempFile(const std::string& dir, std::string_view bytes) {
  return platform::writeDurableTemporaryFile(dir, ".halvestra-bookmarks-", bytes);
}

Result<void> linkNoReplace(const std::string& from, const std::string& to) {
  // A link at `from` is never followed, and an existing `to` fails with a NameTaken payload.
  return platform::linkWithoutFollowing(from, to);
}

Result<void> replaceByMove(const std::string& from, const std::string& to) {
  return platform::renameReplacing(from, to);
}

// The target keeps its name while the backup is added, so both refer to the same file and nothing
// is copied.
Result<void> linkBookmarkBackup(const std::string& dir, const std::string& target, const std::string& backup) {
  if (auto r = linkNoReplace(target, backup); !r) return fail(r.error());
  if (auto r = syncDirectory(dir); !r) {
    dropBookmarkBackup(dir, backup);
    return fail(r.error());
  }
  return {};
}

// Errors are ignored because the callers are already returning the failure that led here.
void dropBookmarkBackup(const std::string& dir, const std::string& backup) {
  (void)platform::removeFile(backup);
  (void)syncDirectory(dir);
}

Result<void> commitBookmarkReplacement(const std::string& dir, const std::string& temp, const std::string& target,
                                       const std::string& backup, const std::function<Result<void>()>& reserve,
                                       std::string_view restoreFailed) {
  if (auto r = replaceByMove(temp, target); !r) {
    // The target still has its old content, so the backup is not needed.
    dropBookmarkBackup(dir, backup);
    return fail(r.error());
  }
  auto commit = [&]() -> Result<void> {
    // The rename is flushed before the store commits, so a record cannot outlive a replacement
    // that was lost in a crash.
    if (auto r = syncDirectory(dir); !r) return r;
    return reserve();
  }();
  if (!commit) {
    // Back under its name: the replaced file, and its backup name is gone with the move.
    auto back = replaceByMove(backup, target);
    if (back) back = syncDirectory(dir);
    // Both causes are kept under the caller's message. If the move back itself failed, the old
    // content is still under the backup name.
    if (!back) return fail(wrap(join(commit.error(), back.error()), std::string(restoreFailed)));
    return fail(commit.error());
  }
  return {};
}

// Collects the data version on disk, the installed browser's identity and the version recorded for
// the profile, and fails unless the three are compatible. The pair holds the browser first and the
// data version second, the two values the commit needs.
Result<std::pair<Browser, profileDataVersion>> BookmarkService::verifiedBookmarkImportBrowser(const std::string& userData,
                                                                                     const Profile& profile) {
  auto data = inspectProfileDataVersion(userData);
  if (!data) return fail(data.error());
  std::string path;
  for (const Browser& b : manager.browsers) {
    if (b.ID == profile.browser && b.Available) {
      path = b.Path;
      break;
    }
  }
  // Not cancelled by the request: the inspection's own limit bounds it.
  auto verified = inspectTrustedBrowser(Context::background(), path, profile.browser);
  if (!verified) {
    // Whatever the inspection reports, the caller gets this one 422.
    return fail(apiError{422, "browser_unavailable", "导入前需要签名有效的官方 Chrome 或 Edge，请安装后重启客户端"});
  }
  auto record = profileRuntimeVersion(store, profile.id);
  if (!record) return fail(record.error());
  if (auto ok = checkBrowserCompatibility(profile.browser, *record, *data, *verified); !ok) return fail(ok.error());
  return std::pair{*verified, *data};
}

Result<bookmarkImportResult> BookmarkService::importBookmarksToEmptyProfile(const std::string& profileId,
                                                                    const bookmarkExport& doc) {
  // Built before the gate is taken, so an invalid document fails without reserving the profile.
  auto bytes = chromiumBookmarkFile(doc);
  if (!bytes) return fail(bytes.error());
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  // The lambda lets each return inside it pass through the release below. Its locals are destroyed
  // first, so directories are removed while the gate is still held.
  auto result = [&]() -> Result<bookmarkImportResult> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string dir = *userData + "/Default";
    const std::string target = dir + "/Bookmarks";
    if (auto r = sameResolvedPath(target); !r) return fail(r.error());
    auto st = platform::entryStatus(target);
    if (!st) return fail(st.error());
    // An early answer only; a file that appears later is caught by the link, which refuses an
    // existing name.
    if (st->kind != platform::EntryKind::Absent) return conflictError(kExists);
    // Done before directories are made, so an unsuitable browser leaves the disk untouched.
    auto browser = verifiedBookmarkImportBrowser(*userData, gate->profile);
    if (!browser) return fail(browser.error());
    MadeDirectories made;
    if (auto r = makeDirectories(dir, made); !r) return fail(r.error());
    // Repeated because the directories on this path may only just have been created.
    if (auto r = sameResolvedPath(target); !r) return fail(r.error());
    auto temp = writeBookmarkTempFile(dir, *bytes);
    if (!temp) return fail(temp.error());
    faultPoint("bookmarks-temp-written");
    // After a successful link the file has two names, so the temporary one can go in either case.
    auto linked = linkNoReplace(*temp, target);
    (void)platform::removeFile(*temp);
    if (!linked) {
      if (findPayload<platform::NameTaken>(linked.error())) return conflictError(kExists);
      return fail(linked.error());
    }
    auto commit = [&]() -> Result<void> {
      if (auto r = syncDirectory(dir); !r) return r;
      auto reserved = reserveBrowserVersionWithData(store, browser->second, "bookmarks_import_empty", gate->profile,
                                                    browser->first);
      if (!reserved) return fail(reserved.error());
      return {};
    }();
    // The link replaced nothing, so the target being removed is the file made here. That leaves
    // the new directories empty for MadeDirectories.
    if (!commit) {
      (void)platform::removeFile(target);
      (void)syncDirectory(dir);
      return fail(commit.error());
    }
    made.keep = true;
    return bookmarkImportResult{doc.bookmarkCount, doc.folderCount, ""};
  }();
  gate->release();
  return result;
}

Result<bookmarkImportResult> BookmarkService::importBookmarksReplacingProfile(const std::string& profileId,
                                                                      std::string_view mode,
                                                                      const bookmarkExport& doc) {
  if (mode != "blank" && mode != "replace" && mode != "clear") {
    return fail(apiError{400, "invalid_input", "书签导入方式无效"});
  }
  // Without this, "replace" could empty a file; emptying is left to "clear".
  if (mode == "replace" && doc.bookmarkCount == 0) {
    return fail(apiError{400, "invalid_input", "替换书签文件必须至少包含一条网址"});
  }
  // Stays empty for "clear", whose content depends on the titles in the current file and can be
  // built only under the gate.
  std::string bytes;
  if (mode != "clear") {
    auto built = chromiumBookmarkFile(doc);
    if (!built) return fail(built.error());
    bytes = std::move(*built);
  }
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto result = [&]() -> Result<bookmarkImportResult> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string dir = *userData + "/Default";
    const std::string target = dir + "/Bookmarks";
    const bool blank = mode == "blank";
    // The three reads share one rule, so a later read cannot accept a file the first would refuse.
    auto read = [&]() { return readSupportedBookmarkFile(target, blank); };
    auto current = read();
    if (!current) {
      if (platform::isFileNotFound(current.error())) return conflictError("目标尚无书签文件，请使用空环境导入");
      return fail(current.error());
    }
    bookmarkImportResult out{doc.bookmarkCount, doc.folderCount, ""};
    if (mode == "clear") {
      auto cleared = clearedDocument(*current, gate->profile.browser);
      if (!cleared) return fail(cleared.error());
      auto built = chromiumBookmarkFile(*cleared);
      if (!built) return fail(built.error());
      bytes = std::move(*built);
      // Replaces the counts taken from doc, which "clear" does not use: no urls and the three
      // roots.
      out = bookmarkImportResult{0, 3, ""};
    }
    auto browser = verifiedBookmarkImportBrowser(*userData, gate->profile);
    if (!browser) return fail(browser.error());
    auto temp = writeBookmarkTempFile(dir, bytes);
    if (!temp) return fail(temp.error());
    struct TempGuard {
      std::string path;
      // After a successful move the temporary name no longer exists, and the failed removal is
      // ignored.
      ~TempGuard() { (void)platform::removeFile(path); }
    } tempGuard{*temp};
    faultPoint("bookmarks-temp-written");
    // Inspecting the browser and writing the file take time, so the bytes are compared with those
    // read at the start.
    auto again = read();
    if (!again || *again != *current) return conflictError(kChanged);
    // isBookmarkBackupName recognizes the name only if newID gives 32 lowercase hexadecimal
    // digits.
    const std::string backupName = std::string(kBookmarkBackupPrefix) + newID();
    const std::string backup = dir + "/" + backupName;
    if (auto r = linkBookmarkBackup(dir, target, backup); !r) return fail(r.error());
    faultPoint("bookmarks-backup-linked");
    // A file swapped in between the last read and the link would now be the backup. Reading again
    // detects that before the target is replaced.
    again = read();
    if (!again || *again != *current) {
      dropBookmarkBackup(dir, backup);
      return conflictError(kChanged);
    }
    auto reserve = [&]() -> Result<void> {
      auto reserved =
          reserveBrowserVersionWithData(store, browser->second, modeAction(mode), gate->profile, browser->first);
      if (!reserved) return fail(reserved.error());
      return {};
    };
    if (auto r = commitBookmarkReplacement(dir, *temp, target, backup, reserve, "书签导入未完成且原文件恢复失败"); !r) {
      return fail(r.error());
    }
    // Reported only after the commit, because each failure path drops the backup or tries to move
    // it back.
    out.backupName = backupName;
    return out;
  }();
  gate->release();
  return result;
}

}  // namespace halvestra
