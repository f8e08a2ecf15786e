/*
 * Measures a cookie database without changing it: row count, size and SHA-256, with the file's
 * status compared before and after. inspectCookieClearFile chooses between the two locations, has
 * ensureCookieSidecarsEmpty refuse companions that still matter, then calls
 * readCookieDatabaseState, which counts and digests over one open descriptor. The companions have
 * to be checked first, because the immutable open ignores them and would count the main file
 * alone. The results are plain values that callers compare to detect a change.
 */
#include "cookies/store/cookie_database.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <vector>

#include "core/data_root.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/handle_io.h"
#include "internal/platform/data_tree.h"

namespace halvestra {
namespace {

constexpr const char* kTypeInvalid = "浏览器 Cookie 文件类型无效";
constexpr const char* kUnreadable = "浏览器 Cookie 格式暂不支持或文件不可读取";
constexpr const char* kChanged = "Cookie 文件已变化，请重新预览";
constexpr const char* kCompanionBusy = "Cookie 数据库仍有事务附属文件，请关闭浏览器并等待写入完成";
constexpr const char* kWriteCut =
    "浏览器上次写入 Cookie 数据库时被中断；请启动并关闭一次此环境，由浏览器完成恢复后再试";

// Empty unless a test sets it. It runs between the count and the digest, where a test can alter
// the file and expect the change to be noticed.
std::function<void(const std::string&)> stateProbe;

// On the steady clock, so setting the system time neither shortens nor extends the limit.
struct ProgressDeadline {
  std::chrono::steady_clock::time_point until;
};

// A non-zero return makes SQLite interrupt the running statement, which then fails in step().
int progressCheck(void* p) {
  return std::chrono::steady_clock::now() >= static_cast<ProgressDeadline*>(p)->until ? 1 : 0;
}

// The entry itself, examined without following it, after the link check of its path.
Result<platform::AttributeStatus> examine(const std::string& path) {
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  return platform::attributeStatus(path);
}

// The change time is compared too, as it reveals a rewrite of equal size whose modification time
// was set back.
bool sameInstantAndIdentity(const platform::AttributeStatus& a, const platform::AttributeStatus& b) {
  return a.kind == b.kind && a.sameFile(b) && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

// The row count through the descriptor, bounded by ten seconds; any failure is the one refusal.
Result<int64_t> countRows(int fd) {
  auto db = openImmutableCookieDatabase(fd);
  if (!db) return fail(db.error());
  ProgressDeadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  // SQLite calls the check about every 1000 virtual machine instructions, so a huge or damaged
  // table cannot hold the count much beyond the limit.
  sqlite3_progress_handler((*db)->raw(), 1000, progressCheck, &deadline);
  int64_t count = -1;
  {
    // The inner block ends the statement's life before the close below, since SQLite does not
    // fully close a connection that has open statements.
    auto st = (*db)->prepare("SELECT COUNT(*) FROM cookies");
    if (!st) return fail(bad(kUnreadable));
    auto row = st->step();
    if (!row || !*row || st->isNull(0)) return fail(bad(kUnreadable));
    count = st->columnInt64(0);
  }
  // The handler holds a pointer to the local deadline, so it is taken off before the connection is
  // closed.
  sqlite3_progress_handler((*db)->raw(), 0, nullptr, nullptr);
  if (auto closed = (*db)->close(); !closed) return fail(bad(kUnreadable));
  if (count < 0) return fail(bad(kUnreadable));
  return count;
}

Result<std::string> digestHandle(int fd) {
  Sha256 digest;
  std::vector<uint8_t> buffer(1 << 20);
  int64_t offset = 0;
  for (;;) {
    // Reading at an explicit offset makes the digest independent of where the descriptor's own
    // position stands.
    auto n = platform::readHandleAt(fd, buffer, offset);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.update(std::span<const uint8_t>(buffer.data(), *n));
    offset += static_cast<int64_t>(*n);
  }
  const auto sum = digest.final();
  return hexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

}  // namespace

void setCookieStateProbeForTesting(std::function<void(const std::string&)> probe) { stateProbe = std::move(probe); }

// Names the file by its descriptor, such as "/proc/self/fd/7" for 7. With immutable=1 SQLite takes
// no locks and looks for no journal or write-ahead log, so the read creates nothing beside the
// database; the caller has to make sure the file is at rest.
Result<std::unique_ptr<Database>> openImmutableCookieDatabase(int fd) {
  return Database::open(databaseURI("/proc/self/fd/" + std::to_string(fd), "ro") + "&immutable=1",
                        SQLITE_OPEN_READONLY);
}

Result<std::string> cookieLocationPath(const std::string& userDataDir, std::string_view location) {
  // Two exact values are accepted, so a location from a request cannot steer the path elsewhere.
  // Whether the file exists is left to the caller.
  if (location != kCookieLocationNetwork && location != kCookieLocationLegacy) {
    return fail(bad("Cookie 备份位置无效"));
  }
  // The separators of the location are this platform's own already.
  std::string path = userDataDir + "/" + std::string(location);
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  return path;
}

Result<void> ensureCookieSidecarsEmpty(const std::string& databasePath) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = databasePath + suffix;
    auto st = examine(path);
    if (!st) return fail(st.error());
    if (st->kind == platform::EntryKind::Absent) continue;
    if (st->kind != platform::EntryKind::Regular) return fail(conflict(kCompanionBusy));
    // An empty companion holds no data and is accepted whichever suffix it has.
    if (st->size == 0) continue;
    // A write-ahead log with content may hold commits that are not in the main file yet, so moving
    // or measuring that file alone would lose them.
    if (std::string_view(suffix) != "-journal") return fail(conflict(kCompanionBusy));
    // Chromium keeps the store in exclusive locking mode, where a commit zeroes the journal's
    // header and keeps the file: a browser that ended without closing the store leaves such an
    // inert journal, which SQLite never rolls back. One that still holds a transaction is a
    // write that was cut; every caller holds the profile's data gate, so no browser of the
    // profile is left to finish it, and only the browser's next open of the store rolls it back.
    auto inert = [&]() -> Result<bool> {
      auto fd = platform::openReadHandle(path);
      if (!fd) return fail(fd.error());
      auto held = platform::handleAttributeStatus(fd->fd());
      if (!held) return fail(held.error());
      // The journal may have been replaced since it was examined; what was opened must be the same
      // file.
      if (held->kind != platform::EntryKind::Regular || !held->sameFile(*st)) return fail(conflict(kCompanionBusy));
      auto live = journalHoldsTransaction(fd->fd());
      if (!live) return fail(live.error());
      if (auto closed = fd->close(); !closed) return fail(closed.error());
      return !*live;
    }();
    if (!inert) {
      // The path became a link between the examination and the open: reported as a busy companion,
      // not as a read error.
      if (findPayload<platform::LinkRefused>(inert.error()) != nullptr) return fail(conflict(kCompanionBusy));
      return fail(inert.error());
    }
    if (!*inert) return fail(conflict(kWriteCut));
  }
  return {};
}

Result<cookieDatabaseState> readCookieDatabaseState(const std::string& path) {
  auto first = examine(path);
  if (!first) return fail(first.error());
  if (first->kind == platform::EntryKind::Absent) {
    // The payload lets cookieBackupState tell a missing backup from an unreadable one.
    return fail(Error::withPayload(platform::FileNotFound{}, "examine " + path + ": No such file or directory"));
  }
  if (first->kind != platform::EntryKind::Regular) return fail(bad(kTypeInvalid));
  auto fd = platform::openReadHandle(path);
  if (!fd) {
    // Gone or replaced by a link between the examination and the open.
    if (findPayload<platform::LinkRefused>(fd.error()) != nullptr) return fail(conflict(kChanged));
    return fail(fd.error());
  }
  // Wrapped in a lambda so that each outcome passes the close below.
  auto measured = [&]() -> Result<cookieDatabaseState> {
    // The descriptor must hold the file that was examined: everything below reads only it.
    auto held = platform::handleAttributeStatus(fd->fd());
    if (!held) return fail(held.error());
    if (!sameInstantAndIdentity(*held, *first)) return fail(conflict(kChanged));
    auto count = countRows(fd->fd());
    if (!count) return fail(count.error());
    if (stateProbe) stateProbe(path);
    auto sha = digestHandle(fd->fd());
    if (!sha) return fail(sha.error());
    // Checked both ways: the descriptor shows a write into the open file, the path shows another
    // file put in its place. Count and digest describe one content only if neither has changed.
    auto heldAfter = platform::handleAttributeStatus(fd->fd());
    if (!heldAfter) return fail(heldAfter.error());
    auto after = platform::attributeStatus(path);
    if (!after || !sameInstantAndIdentity(*heldAfter, *first) || !sameInstantAndIdentity(*after, *first)) {
      return fail(conflict(kChanged));
    }
    return cookieDatabaseState{*count, first->size, std::move(*sha)};
  }();
  auto closed = fd->close();
  // A failed measurement takes precedence over a failed close.
  if (!measured) return measured;
  if (!closed) return fail(closed.error());
  return measured;
}

Result<cookieClearInspection> inspectCookieClearFile(const std::string& userDataDir) {
  cookieClearInspection out;
  // The network location is tried first. A link or folder there is refused, not skipped in favour
  // of the legacy one.
  for (std::string_view location : {kCookieLocationNetwork, kCookieLocationLegacy}) {
    const std::string path = userDataDir + "/" + std::string(location);
    auto st = examine(path);
    if (!st) return fail(st.error());
    if (st->kind == platform::EntryKind::Absent) continue;
    if (st->kind != platform::EntryKind::Regular) return fail(bad(kTypeInvalid));
    out.path = path;
    out.preview.location = std::string(location);
    break;
  }
  if (out.path.empty()) return fail(apiError{404, "cookies_missing", "此环境尚无浏览器 Cookie 文件"});
  // The loop stopped at the network file without looking at the legacy one. If both exist, moving
  // one would leave the other's cookies in place, so the clear is refused. When the legacy file
  // was chosen, the network one was already found absent.
  if (out.preview.location == kCookieLocationNetwork) {
    auto legacy = examine(userDataDir + "/" + std::string(kCookieLocationLegacy));
    if (!legacy) return fail(legacy.error());
    if (legacy->kind != platform::EntryKind::Absent) {
      return fail(conflict("同时发现新旧 Cookie 数据库，无法安全清空全部记录"));
    }
  }
  if (auto r = ensureCookieSidecarsEmpty(out.path); !r) return fail(r.error());
  auto state = readCookieDatabaseState(out.path);
  if (!state) return fail(state.error());
  out.preview.count = state->count;
  out.preview.sizeBytes = state->sizeBytes;
  out.preview.sha256 = std::move(state->sha256);
  return out;
}

}  // namespace halvestra
