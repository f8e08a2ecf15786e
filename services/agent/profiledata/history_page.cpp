/*
 * Reads visits from a profile's Chromium history database a page at a time, and searches the
 * newest of them in memory. readProfileHistory checks page size and cursor, reserves the profile,
 * examines the file and its side files, and then hands the open descriptor to queryHistory. The
 * last row delivered becomes the cursor text that a later call decodes to continue from there. The
 * audit entry is made only after a successful read, and a page whose audit fails is not returned.
 * Searching goes through the same read, so it shares its gate, checks and audit.
 */
#include "profiledata/history_page.h"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/audit.h"
#include "core/data_root.h"
#include "core/sqlite.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "profiledata/history_service.h"
#include "runtime/data_gate.h"
#include "profiledata/unicode_text.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(apiError{400, "invalid_input", std::move(message)});
}

const char* kUnreadable = "浏览器历史记录格式暂不支持或文件不可读取";
const char* kOutOfBounds = "浏览器历史记录条目无效或过大";
constexpr int64_t kEpochDeltaSeconds = 11644473600LL;

// from_chars accepts a minus but no plus, so a leading plus is removed first. The whole text must
// be used up: "12a", an empty text and a number beyond 64 bits all give no value.
std::optional<int64_t> signedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, the start of a 400-year era of 146097 days; years counted from
  // March have the leap day at their end. For 1970-01-01, z becomes 719468, era 4, doe 135080, yoe
  // 369, doy 306 and mp 10, which gives day 1, month 1 and, after the final step, year 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 over 86400 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A side file that a killed browser can leave: an immutable open would read past a hot
// journal or the frames of a write-ahead log, so either one makes the history unreadable.
Result<void> checkSideFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal"}) {
    auto side = platform::ReadOnlyFile::open(path + suffix);
    if (!side) {
      if (platform::isFileNotFound(side.error())) continue;
      return fail(side.error());
    }
    if (side->status().kind != platform::EntryKind::Regular) return invalid(kUnreadable);
    // An empty side file holds no frames and no journal, so it does not block reading.
    if (side->status().size == 0) continue;
    if (std::string_view(suffix) == "-wal") return invalid(kUnreadable);
    // A persisted journal whose header was zeroed holds nothing to roll back.
    auto live = journalHoldsTransaction(side->fd());
    if (!live) return fail(live.error());
    if (*live) return invalid(kUnreadable);
  }
  return {};
}

struct ProgressDeadline {
  std::chrono::steady_clock::time_point until;
};

// A nonzero return makes SQLite interrupt the running statement; sqlite3_step then returns an
// error code, which queryHistory turns into a refusal.
int progressCheck(void* p) {
  return std::chrono::steady_clock::now() >= static_cast<ProgressDeadline*>(p)->until ? 1 : 0;
}

// Wording for the audit entry, which leaves out addresses, titles and search terms. An action
// other than the two named here gets the paging text.
std::string_view historyDetail(std::string_view action) {
  if (action == "history_export_requested") return "用户导出最近 1000 次本地访问记录；不记录网址或标题";
  if (action == "history_search_requested") return "用户搜索最近 1000 次本地访问记录；不记录查询词、网址或标题";
  return "用户分页查看本地历史记录；不记录网址或标题";
}

// Refuses NULL and numbers, which SQLite would otherwise convert silently. A zero-length blob
// comes back as a null pointer, hence the fallback to an empty string.
bool textColumn(sqlite3_stmt* st, int col, std::string& out) {
  const int type = sqlite3_column_type(st, col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return false;
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
  return true;
}

// Reads one page from an already opened, already checked history file.
Result<historyPage> queryHistory(int fd, const HistoryCursor& cursor, int64_t pageSize) {
  // Opening through the descriptor reaches the very file that was checked, even if its path has
  // since been given to another. With immutable=1 SQLite takes no locks and looks at no journal or
  // log, so checkSideFiles has to run before this.
  auto db = Database::open(databaseURI("/proc/self/fd/" + std::to_string(fd), "ro") + "&immutable=1",
                           SQLITE_OPEN_READONLY);
  if (!db) return invalid(kUnreadable);
  // The ten seconds cover the whole page, not each step. SQLite keeps the pointer to deadline, so
  // it must stay in scope for as long as statements run.
  ProgressDeadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  sqlite3_progress_handler((*db)->raw(), 1000, progressCheck, &deadline);
  std::string sql =
      "SELECT v.visit_time, v.id, u.url, u.title, u.visit_count FROM visits v JOIN urls u ON u.id = v.url "
      "WHERE u.hidden = 0";
  // A decoded cursor has both parts zero or both positive, so the visit id alone tells whether
  // there is one.
  const bool withCursor = cursor.visitId > 0;
  // The upper bound on its own lets the time index seek to the cursor; written only as the
  // "older, or as old with a smaller id" alternative, the planner walks the index from the
  // newest visit and filters, so a deep page costs the whole history before it.
  if (withCursor) sql += " AND v.visit_time <= ? AND (v.visit_time < ? OR v.id < ?)";
  sql += " ORDER BY v.visit_time DESC, v.id DESC LIMIT ?";
  auto st = (*db)->prepare(sql);
  if (!st) return invalid(kUnreadable);
  int index = 1;
  if (withCursor) {
    // The time is bound twice, for the seek bound and for the tie test. After cursor (500, 7),
    // visit 6 at time 500 still qualifies, while visit 9 at time 500 does not.
    if (!st->bindInt64(index++, cursor.visitTime) || !st->bindInt64(index++, cursor.visitTime) ||
        !st->bindInt64(index++, cursor.visitId)) {
      return invalid(kUnreadable);
    }
  }
  if (!st->bindInt64(index, pageSize + 1)) return invalid(kUnreadable);
  historyPage page;
  page.pageSize = pageSize;
  int64_t lastTime = 0, lastId = 0;
  bool first = true;
  for (;;) {
    const int rc = sqlite3_step(st->raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return invalid(first ? kUnreadable : "浏览器历史记录读取失败");
    first = false;
    sqlite3_stmt* s = st->raw();
    historyPageItem item;
    // SQLite types belong to values and not to columns, so every row is checked, and before the
    // integer reads below could convert anything.
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(s, 4) != SQLITE_INTEGER || !textColumn(s, 2, item.url) || !textColumn(s, 3, item.title)) {
      return invalid("浏览器历史记录内容无效");
    }
    const int64_t visitTime = sqlite3_column_int64(s, 0);
    const int64_t visitId = sqlite3_column_int64(s, 1);
    item.visitCount = sqlite3_column_int64(s, 4);
    // One row out of bounds fails the whole page; it is not skipped. The upper time limit keeps
    // historyVisitedAt within year 9999, and the length limits count bytes.
    if (visitTime <= 0 || visitTime > kHistoryMaxVisitTime || visitId <= 0 || item.url.size() > 16384 ||
        item.title.size() > 4096 || item.visitCount < 0) {
      return invalid(kOutOfBounds);
    }
    if (static_cast<int64_t>(page.items.size()) < pageSize) {
      item.visitedAt = historyVisitedAt(visitTime);
      page.items.push_back(std::move(item));
      lastTime = visitTime;
      lastId = visitId;
      continue;
    }
    // Reached only on the look-ahead row. With a page size of 50, row 51 proves that older visits
    // exist, but the cursor names row 50, so the next page begins with row 51. With 50 rows or
    // fewer the cursor stays empty.
    page.nextCursor = encodeHistoryCursor(lastTime, lastId);
    break;
  }
  // The statement has to go before the connection, because sqlite3_close reports busy while a
  // prepared statement is still open.
  st = Statement();
  if (auto closed = (*db)->close(); !closed) return invalid("浏览器历史记录读取失败");
  return page;
}

}  // namespace

Result<HistoryCursor> decodeHistoryCursor(std::string_view text) {
  if (text.empty()) return HistoryCursor{};
  auto refuse = [] { return invalid("历史记录分页位置无效"); };
  if (text.size() > 64) return refuse();
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    // Only the URL-safe alphabet without padding is accepted, as encodeHistoryCursor writes it;
    // the standard characters are refused before the translation could hide them.
    if (c == '+' || c == '/' || c == '=') return refuse();
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // A single leftover character carries six bits, less than one byte, so no base64 text has this
  // length.
  if (standard.size() % 4 == 1) return refuse();
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = base64Decode(standard);
  if (!bytes) return refuse();
  std::string_view plain(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const size_t colon = plain.find(':');
  if (colon == std::string_view::npos || plain.find(':', colon + 1) != std::string_view::npos) return refuse();
  auto t = signedDecimal(plain.substr(0, colon));
  auto i = signedDecimal(plain.substr(colon + 1));
  // Zero is refused here so that decoded text can never be taken for the empty cursor.
  if (!t || !i || *t <= 0 || *i <= 0) return refuse();
  return HistoryCursor{*t, *i};
}

std::string encodeHistoryCursor(int64_t visitTime, int64_t visitId) {
  // Times and ids 5 and 7 form "5:7" and give NTo3; 5 and 12 give NToxMg==, whose padding is
  // dropped.
  std::string s = base64Encode(std::to_string(visitTime) + ":" + std::to_string(visitId));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string historyVisitedAt(int64_t visitTime) {
  // 64-bit microseconds floored to whole seconds, so instants before 1970 round down too.
  const int64_t unixSeconds = floorDiv(visitTime, 1000000) - kEpochDeltaSeconds;
  const int64_t days = floorDiv(unixSeconds, 86400);
  // As days was floored, rest lies in 0 to 86399 even before 1970: second -1 is day -1 with rest
  // 86399, which prints as 23:59:59.
  const int64_t rest = unixSeconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  if (y < 1 || y > 9999) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

// The limit counts code points after trimming, not bytes, so 100 Chinese characters pass although
// they take 300 bytes. Validity is tested first because the later steps read the text as UTF-8.
Result<std::string> normalizeHistoryQuery(std::string_view query) {
  auto refuse = [] { return invalid("历史搜索词须为 1–100 个非控制字符"); };
  if (!json::isValidUtf8(query)) return refuse();
  const std::string_view trimmed = trimUnicodeSpace(query);
  const auto points = countCodePointsWithoutControls(trimmed);
  if (!points || *points < 1 || *points > 100) return refuse();
  return std::string(trimmed);
}

Result<historyPage> HistoryService::readProfileHistory(const std::string& profileId, const std::string& cursorText,
                                                int64_t pageSize, int64_t maxPageSize, std::string_view action) {
  // Page size and cursor are checked before the gate, so a bad request never occupies the profile.
  if (pageSize < 1 || pageSize > maxPageSize) return invalid("历史记录每页数量无效");
  auto cursor = decodeHistoryCursor(cursorText);
  if (!cursor) return fail(cursor.error());
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto page = [&]() -> Result<historyPage> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string path = *userData + "/Default/History";
    // No link on the way to the file; the file itself is examined without being followed, so
    // that a link in its place is named as a wrong file type and never opened.
    if (auto r = sameResolvedPath(*userData + "/Default"); !r) return fail(r.error());
    auto entry = platform::entryStatus(path);
    if (!entry) return fail(entry.error());
    if (entry->kind == platform::EntryKind::Absent) {
      return fail(apiError{404, "history_missing", "此环境尚无浏览器历史记录文件"});
    }
    if (entry->kind != platform::EntryKind::Regular) return invalid("浏览器历史记录文件类型无效");
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) {
      // The file can disappear between the status check and the open; that gives the same 404 as a
      // file that was absent from the start.
      if (platform::isFileNotFound(file.error())) {
        return fail(apiError{404, "history_missing", "此环境尚无浏览器历史记录文件"});
      }
      return fail(file.error());
    }
    // Asked again of the opened file, since the entry examined above may have been replaced in the
    // meantime.
    if (file->status().kind != platform::EntryKind::Regular) return invalid("浏览器历史记录文件类型无效");
    if (auto side = checkSideFiles(path); !side) return fail(side.error());
    auto out = queryHistory(file->fd(), *cursor, pageSize);
    if (!out) return out;
    if (auto closed = file->close(); !closed) return fail(closed.error());
    // The callback changes nothing; the call is made for its audit entry alone.
    auto audited = mutate(store, action, "profile", profileId, historyDetail(action),
                          [](Database&) -> Result<void> { return {}; });
    if (!audited) return fail(audited.error());
    return out;
  }();
  // Stands outside the lambda so that each of its returns, failing or not, passes through here.
  gate->release();
  return page;
}

Result<historySearchResult> HistoryService::searchProfileHistory(const std::string& profileId, std::string_view query) {
  auto trimmed = normalizeHistoryQuery(query);
  if (!trimmed) return fail(trimmed.error());
  // The query is checked before this read, so a refused one takes no reservation and leaves no
  // audit entry. The empty cursor starts at the newest visit.
  auto page = readProfileHistory(profileId, "", kHistoryExportSize, kHistoryExportSize, "history_search_requested");
  if (!page) return fail(page.error());
  const std::string needle = lowerUnicode(*trimmed);
  historySearchResult out;
  out.searchedCount = static_cast<int64_t>(page->items.size());
  // Tells the caller that visits older than the ones searched exist, so no match does not mean
  // none in the whole history.
  out.hasOlder = !page->nextCursor.empty();
  for (historyPageItem& item : page->items) {
    if (lowerUnicode(item.title).find(needle) == std::string::npos &&
        lowerUnicode(item.url).find(needle) == std::string::npos) {
      continue;
    }
    ++out.matchingCount;
    // Counting goes on past the cap: 250 matches give matchingCount 250 and the newest 100 items.
    if (out.items.size() < 100) out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace halvestra
