/*
 * Decides whether a verified browser may open an existing profile directory, and records its
 * version before the launch so that a later, older browser is refused. The directory is inspected
 * first for content and for its version marker, without being changed. That result is then judged
 * together with the profile's stored record inside one database transaction, which writes the new
 * record and its audit entries only when the check passes. A refusal is a 409 with its own code,
 * while an allowed start may carry a notice for the user.
 */
#include "browsers/runtime_versions.h"

#include <filesystem>
#include <system_error>

#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/paths.h"

namespace halvestra {
namespace {

// Applied twice, to the size of the opened file and to the bytes read from it; a marker of exactly
// 128 bytes still passes.
constexpr int64_t kMarkerCap = 128;
constexpr std::string_view kMarkerName = "Last Version";

apiError refusal(std::string code, std::string message) { return apiError{409, std::move(code), std::move(message)}; }

apiError markerInvalid(std::string message) { return refusal("browser_version_marker_invalid", std::move(message)); }

const std::string kMarkerUnusual = "环境 Last Version 标记异常；不会覆盖或清理原数据";
// Shared by a marker whose text is no version and by a blank marker in a profile that has no
// record.
const std::string kMarkerWithoutVersion = "环境 Last Version 无有效版本，需先核实旧环境；不会改写标记";

// A fixed ASCII set that does not depend on the locale and, unlike std::isspace, takes negative
// char values from non-ASCII bytes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Adds a slash only where one is lacking: "/a" and "/a/" both give "/a/name". An empty directory
// gives "/name".
std::string joined(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Works on the text alone and follows no links: "/a/b/../c/" becomes "/a/c". The root keeps its
// single slash.
std::string cleaned(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool knownProduct(std::string_view id) { return id == "edge" || id == "chrome" || id == "chromium"; }

}  // namespace

// Tells three states of the marker apart: a parsed version in marker, a file of nothing but
// whitespace in blankMarker, and neither when the file is absent. Anything else about the marker
// is an error, so a caller never mistakes a damaged marker for a missing one.
Result<profileDataVersion> inspectProfileDataVersion(const std::string& userDataDir) {
  profileDataVersion out;
  std::error_code ec;
  std::filesystem::directory_iterator it(userDataDir, ec);
  if (ec) {
    // A directory that does not exist yet is no error and returns the default result; any other
    // failure stops the start.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(refusal("browser_data_unreadable", "无法读取环境目录，已停止启动以保护数据"));
  }
  // One entry is enough to know the directory is not empty.
  out.empty = it == std::filesystem::directory_iterator();
  if (!out.empty) {
    // Stepping past the first entry brings out a read error that opening the directory did not
    // show.
    it.increment(ec);
    if (ec) return fail(refusal("browser_data_unreadable", "无法检查环境目录，已停止启动以保护数据"));
  }

  // The marker is judged by the file that was opened, never by a look at its name first: a link
  // swapped in between would be followed, and a pipe would hold the caller (and the manager's
  // mutex) until someone wrote to it.
  const std::string path = joined(userDataDir, kMarkerName);
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) {
    // The name is looked at only after the open has failed, to choose the answer: absent means
    // there is no marker, something other than a regular file is refused as unusual, and a regular
    // file counts as unreadable.
    auto entry = platform::entryStatus(path);
    if (entry && entry->kind == platform::EntryKind::Absent) return out;
    if (!entry || entry->kind != platform::EntryKind::Regular) return fail(markerInvalid(kMarkerUnusual));
    return fail(markerInvalid("无法读取环境版本标记"));
  }
  if (file->status().kind != platform::EntryKind::Regular || file->status().size > kMarkerCap) {
    return fail(markerInvalid(kMarkerUnusual));
  }
  // Both paths are resolved, so the profile directory may itself lie behind a link. The marker may
  // not: if it links elsewhere, its resolved path no longer equals the resolved directory plus the
  // marker's name.
  auto resolvedMarker = resolvedPath(path);
  auto resolvedDir = resolvedPath(userDataDir);
  if (!resolvedMarker || !resolvedDir ||
      !platform::samePathText(cleaned(*resolvedMarker), joined(cleaned(*resolvedDir), kMarkerName))) {
    return fail(markerInvalid("环境版本标记不能使用符号链接或重解析路径"));
  }
  auto read = file->readAtMost(static_cast<size_t>(kMarkerCap));
  // The length is tested again because the file may have grown after its status was taken.
  if (!read || read->size() > static_cast<size_t>(kMarkerCap)) return fail(markerInvalid("环境版本标记无法安全读取"));
  (void)file->close();
  const std::string_view text = trimmed(*read);
  // A blank marker is reported and not refused here, since only the caller knows whether a stored
  // record can supply the version instead.
  if (text.empty()) {
    out.blankMarker = true;
    return out;
  }
  if (!parseBrowserVersion(text)) return fail(markerInvalid(kMarkerWithoutVersion));
  out.marker = std::string(text);
  return out;
}

// With a record, the recorded version serves as the lower bound and the blank marker is tolerated;
// without one nothing tells how old the data is.
Result<void> blankMarkerAnswer(const profileDataVersion& data, bool recorded) {
  if (data.blankMarker && !recorded) return fail(markerInvalid(kMarkerWithoutVersion));
  return {};
}

// An empty string allows the start, a non-empty one allows it with a notice for the user, and an
// error refuses it. The record and the marker are both applied, so the browser must be at least as
// new as the higher of the two.
Result<std::string> checkBrowserCompatibility(std::string_view selected,
                                              const std::optional<ProfileRuntimeVersion>& record,
                                              const profileDataVersion& data, const Browser& verified) {
  auto version = parseBrowserVersion(verified.Version);
  if (!version || !knownProduct(verified.ID) || selected != verified.ID) {
    return fail(refusal("browser_version_unknown", "无法确认已验证浏览器的产品和构建版本，已拒绝启动"));
  }
  if (record) {
    // The format is checked before the other fields, so that a record in a different format is not
    // judged by this format's rules.
    if (record->dataFormatVersion != 1) {
      return fail(refusal("browser_data_format_unsupported",
                          "此环境的兼容记录格式不受当前 Agent 支持，请使用匹配的新版本"));
    }
    auto recorded = parseBrowserVersion(record->browserVersion);
    if (!recorded || !knownProduct(record->browserProduct)) {
      return fail(refusal("browser_runtime_record_invalid", "环境运行版本记录损坏，已拒绝启动"));
    }
    // Products are compared before versions, because a version number orders only builds of the
    // same product.
    if (record->browserProduct != verified.ID) {
      return fail(refusal("browser_product_mismatch", "已使用的环境不能换用另一浏览器产品，请新建环境"));
    }
    if (compareBrowserVersions(*version, *recorded) < 0) {
      return fail(refusal("browser_downgrade", "当前浏览器低于环境已记录版本 " + record->browserVersion +
                                                   "；请升级同一产品，原目录保持不变"));
    }
  }
  if (auto r = blankMarkerAnswer(data, record.has_value()); !r) return fail(r.error());
  if (data.marker) {
    // Parsed again because reserveBrowserVersionWithData accepts inspection data from its caller.
    auto marker = parseBrowserVersion(*data.marker);
    if (!marker) return fail(markerInvalid("环境版本标记无效"));
    if (compareBrowserVersions(*version, *marker) < 0) {
      return fail(refusal("browser_downgrade", "当前浏览器低于环境 Last Version " + *data.marker + "，已阻止降级打开"));
    }
  }
  // From here on the directory has content but no record. A marker gives a lower bound and the
  // start goes on with a notice; without one the start is refused.
  if (record || data.empty) return std::string();
  if (data.marker) {
    return std::string(
        "旧环境历史产品未经实测；本次按已保存的浏览器选择及 Last Version 下界续用，版本高水位保护从本版启动尝试起记录。"
        "升级不提供全目录回退。");
  }
  return fail(refusal("browser_history_unknown",
                      "旧环境非空且缺少有效 Last Version，无法判断版本下界；未伪造历史，请保留目录并先核实版本"));
}

// Reads the record, checks it, and writes the new one on one connection in one transaction, so the
// version that was judged is the one replaced. Each failure returns before the commit. The pair
// holds the new record and the notice, which is empty when there is nothing to tell.
Result<std::pair<ProfileRuntimeVersion, std::string>> reserveBrowserVersionWithData(
    Store& store, const profileDataVersion& data, std::string_view reason, const Profile& profile,
    const Browser& verified) {
  using Out = std::pair<ProfileRuntimeVersion, std::string>;
  return store.withConnection([&](Database& db) -> Result<Out> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue id[] = {profile.id};
    auto row = db.queryRow(
        "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
        "WHERE profile_id=?",
        id);
    if (!row) return fail(row.error());
    // Stays empty when the profile has no row, which the check treats differently from a damaged
    // record.
    std::optional<ProfileRuntimeVersion> record;
    if (*row) {
      const Row& r = **row;
      record = ProfileRuntimeVersion{textOf(r[0]), textOf(r[1]), intOf(r[2]), textOf(r[3])};
    }
    auto notice = checkBrowserCompatibility(profile.browser, record, data, verified);
    if (!notice) return fail(notice.error());
    // The format number must match the one checkBrowserCompatibility accepts, or the next start of
    // this profile would be refused.
    ProfileRuntimeVersion next{verified.ID, verified.Version, 1, now()};
    const SqlValue args[] = {profile.id, next.browserProduct, next.browserVersion, next.dataFormatVersion,
                             next.lastUsedAt};
    // Each profile keeps one row, inserted at the first start and overwritten later. As the check
    // has already refused a lower version, the overwrite cannot lower the recorded one.
    auto written = db.execute(
        "INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
        "last_used_at) VALUES(?,?,?,?,?) ON CONFLICT(profile_id) DO UPDATE SET "
        "browser_product=excluded.browser_product,browser_version=excluded.browser_version,"
        "data_format_version=excluded.data_format_version,last_used_at=excluded.last_used_at",
        args);
    if (!written) return fail(written.error());
    // Written in the same transaction, so the record and its audit entry are committed together.
    if (auto r = auditTx(db, "runtime_version_reserved", "profile", profile.id,
                         "浏览器启动前版本高水位已保留；并非成功运行或全目录备份证明");
        !r) {
      return fail(r.error());
    }
    if (!reason.empty()) {
      // A non-empty reason adds a second audit entry, with the reason as its action. This first
      // text stands for every reason not matched below, so a new kind of reason needs its own
      // branch to get its own wording.
      std::string_view detail = "用户将 Halvestra JSON 书签导入无书签文件的本地环境；不记录名称或网址";
      if (reason == "bookmarks_import_blank") {
        detail = "用户将 Halvestra JSON 书签导入已有空白书签文件的本地环境；原文件已备份，不记录名称或网址";
      } else if (reason == "bookmarks_replace_existing") {
        detail = "用户替换已有本地书签文件；原文件已备份，不记录名称或网址";
      } else if (reason == "bookmarks_clear_existing") {
        detail = "用户清空已有的三个本地书签根；原文件已备份，不记录名称或网址";
      } else if (reason == "bookmarks_restore_backup") {
        detail = "用户恢复最近一次本地书签备份；恢复前文件已备份，不记录名称或网址";
      } else if (reason == "bookmarks_restore_selected_backup") {
        detail = "用户恢复所选的本地书签备份；恢复前文件已备份，不记录名称或网址";
      }
      if (auto r = auditTx(db, reason, "profile", profile.id, detail); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return Out{std::move(next), std::move(*notice)};
  });
}

Result<std::pair<ProfileRuntimeVersion, std::string>> reserveBrowserVersion(Store& store,
                                                                            const std::string& userDataDir,
                                                                            const Profile& profile,
                                                                            const Browser& verified) {
  // The directory is inspected before the store is used, so an unreadable profile is refused
  // without opening a transaction. The empty reason leaves out the bookmark audit entry.
  auto data = inspectProfileDataVersion(userDataDir);
  if (!data) return fail(data.error());
  return reserveBrowserVersionWithData(store, *data, "", profile, verified);
}

}  // namespace halvestra
