// The metadata page and export, and the schema preview: read-only, through an immutable open
// of a held descriptor, never selecting a value column.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "cookies/store/cookie_gate.h"
#include "cookies/store/cookie_store_service.h"
#include "internal/base/json.h"
#include "internal/platform/cache_files.h"
#include "profiledata/history_page.h"
#include "profiledata/unicode_text.h"

namespace halvestra {
namespace {

constexpr const char* kUnreadable = "浏览器 Cookie 格式暂不支持或文件不可读取";

// The limits of one database read: a point on the steady clock, which changes of the wall clock do
// not move, and an optional context. SQLite keeps only the pointer it is given, so the object must
// live as long as statements run under the handler.
struct ProgressDeadline {
  std::chrono::steady_clock::time_point until;
  const Context* ctx = nullptr;
};

// SQLite calls this between instructions of a running statement. A nonzero result interrupts the
// statement, so sqlite3_step returns an error in place of a row.
int progressCheck(void* p) {
  auto* d = static_cast<ProgressDeadline*>(p);
  return std::chrono::steady_clock::now() >= d->until || (d->ctx && d->ctx->done()) ? 1 : 0;
}

// Trims the filter and checks its length in code points and that it holds no control character.
Result<std::string> checkFilter(std::string_view raw, size_t maxPoints) {
  // UTF-8 is checked before trimming and counting, which work on code points. The limit applies to
  // the trimmed text and not to bytes: 100 three-byte characters pass a limit of 100 although they
  // take 300 bytes. An empty result is valid and means no filter.
  if (!json::isValidUtf8(raw)) return fail(bad("Cookie 筛选条件无效"));
  const std::string_view text = trimUnicodeSpace(raw);
  const auto points = countCodePointsWithoutControls(text);
  if (!points || *points > maxPoints) return fail(bad("Cookie 筛选条件无效"));
  return std::string(text);
}

// The first database file of the two locations; unlike the inspection it takes the first one
// it finds and looks at nothing else.
Result<std::string> locateCookieDatabase(const std::string& userData) {
  for (std::string_view location : {kCookieLocationNetwork, kCookieLocationLegacy}) {
    const std::string path = userData + "/" + std::string(location);
    // Links are refused before the entry is looked at, so the status below is that of the path as
    // written.
    if (auto r = sameResolvedPath(path); !r) return fail(r.error());
    auto st = platform::attributeStatus(path);
    if (!st) return fail(st.error());
    // Only absence moves the search on. A directory at the current location is an error even when
    // a legacy file exists.
    if (st->kind == platform::EntryKind::Absent) continue;
    if (st->kind != platform::EntryKind::Regular) return fail(bad("浏览器 Cookie 文件类型无效"));
    return path;
  }
  return fail(apiError{404, "cookies_missing", "此环境尚无浏览器 Cookie 文件"});
}

// The file held open for reading: the descriptor must denote the regular file the path names.
class HeldCookieFile {
 public:
  static Result<HeldCookieFile> open(const std::string& path) {
    auto fd = platform::openReadHandle(path);
    if (!fd) return fail(fd.error());
    HeldCookieFile out;
    out.file_ = std::move(*fd);
    // The kind is checked again on the open descriptor, because the path could have been given to
    // another file after it was located. From here on the reads depend on this descriptor and not
    // on the path.
    auto st = platform::handleAttributeStatus(out.fd());
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Regular) return fail(bad("浏览器 Cookie 文件类型无效"));
    return out;
  }
  HeldCookieFile() = default;
  HeldCookieFile(HeldCookieFile&& o) noexcept = default;
  HeldCookieFile& operator=(HeldCookieFile&&) = delete;
  int fd() const { return file_.fd(); }
  Result<void> close() { return file_.close(); }

 private:
  platform::FileHandle file_;
};

// Takes TEXT and BLOB and reports false for NULL and numbers, so SQLite never converts a value
// silently. The length comes from the byte count, which keeps embedded zero bytes, and a
// zero-length blob, for which SQLite returns a null pointer, becomes an empty string.
bool textColumn(sqlite3_stmt* st, int col, std::string& out) {
  const int type = sqlite3_column_type(st, col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return false;
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
  return true;
}

// Pages by row id and not by offset: each page starts after the cursor, so a later page does not
// step over the earlier ones by count. One bad row fails the whole page instead of being skipped.
Result<cookiePage> queryPage(const Context& ctx, int fd, const cookiePageQuery& q) {
  auto db = openImmutableCookieDatabase(fd);
  if (!db) return fail(db.error());
  ProgressDeadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(10), &ctx};
  // The check runs about every 1000 virtual machine instructions, so a filter that matches few
  // rows in a large table can still be stopped by the deadline or by cancellation.
  sqlite3_progress_handler((*db)->raw(), 1000, progressCheck, &deadline);
  std::string sql = "SELECT rowid, host_key, name, path, is_secure, is_httponly, expires_utc\n\t\tFROM cookies WHERE rowid > ?";
  if (!q.host.empty()) sql += " AND host_key = ?";
  // The host must match exactly, while the name matches as a substring. instr has no wildcards, so
  // "%" or "_" in the filter stands for itself, and the comparison is case-sensitive.
  if (!q.name.empty()) sql += " AND instr(name, ?) > 0";
  sql += " ORDER BY rowid LIMIT ?";
  cookiePage page;
  page.pageSize = q.pageSize;
  {
    auto st = (*db)->prepare(sql);
    if (!st) return fail(bad(kUnreadable));
    int index = 1;
    // The conditions repeat those that built the SQL text, in the same order, so each value meets
    // its own placeholder. A new filter has to be added in both places.
    bool bound = st->bindInt64(index++, q.cursor).has_value();
    if (!q.host.empty()) bound = bound && st->bindText(index++, q.host).has_value();
    if (!q.name.empty()) bound = bound && st->bindText(index++, q.name).has_value();
    // One row more than the page is asked for, to learn whether another page follows. With a page
    // size of 50, up to 51 rows are read.
    bound = bound && st->bindInt64(index, q.pageSize + 1).has_value();
    if (!bound) return fail(bad(kUnreadable));
    sqlite3_stmt* s = st->raw();
    int64_t lastRow = 0;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      // An interruption by the progress check also ends here, so a timeout or a cancelled request
      // is reported as a failed read and not as a short page.
      if (rc != SQLITE_ROW) return fail(bad("浏览器 Cookie 读取失败"));
      cookiePageItem item;
      if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || !textColumn(s, 1, item.host) ||
          !textColumn(s, 2, item.name) || !textColumn(s, 3, item.path) || sqlite3_column_type(s, 4) != SQLITE_INTEGER ||
          sqlite3_column_type(s, 5) != SQLITE_INTEGER || sqlite3_column_type(s, 6) != SQLITE_INTEGER) {
        return fail(bad("浏览器 Cookie 内容无效"));
      }
      const int64_t rowId = sqlite3_column_int64(s, 0);
      const int64_t secure = sqlite3_column_int64(s, 4);
      const int64_t httpOnly = sqlite3_column_int64(s, 5);
      // The text limits are in bytes, and the flags must be exactly 0 or 1. The extra row goes
      // through these checks too, so a malformed row just past the page fails the request.
      if (rowId <= 0 || item.host.size() > 4096 || item.name.size() > 1024 || item.path.size() > 4096 ||
          (secure != 0 && secure != 1) || (httpOnly != 0 && httpOnly != 1)) {
        return fail(bad("浏览器 Cookie 条目无效或过大"));
      }
      // The page is full and this is the extra row. The cursor becomes the id of the last row
      // kept, not of this one: if 50 rows end at id 80 and the extra row has id 93, the cursor is
      // "80" and the next page starts with 93.
      if (static_cast<int64_t>(page.items.size()) == q.pageSize) {
        page.nextCursor = std::to_string(lastRow);
        break;
      }
      item.secure = secure == 1;
      item.httpOnly = httpOnly == 1;
      item.expiresAt = cookieExpiresAt(sqlite3_column_int64(s, 6));
      page.items.push_back(std::move(item));
      lastRow = rowId;
    }
  }
  // The statement has ended with the block above, since SQLite does not fully close a connection
  // that still has open statements.
  if (auto closed = (*db)->close(); !closed) return fail(bad("浏览器 Cookie 读取失败"));
  return page;
}

Result<void> auditRead(Store& store, std::string_view action, const std::string& profileId, std::string_view detail) {
  // The change passed to mutate does nothing, so the call serves only for its action, profile and
  // detail.
  return mutate(store, action, "profile", profileId, detail, [](Database&) -> Result<void> { return {}; });
}

constexpr const char* kSchemaUnreadable = "浏览器 Cookie 结构不可读取";
constexpr const char* kVersionUnreadable = "浏览器 Cookie 版本不可读取";

Result<void> readSchema(Database& db, cookieSchemaPreview& out) {
  std::set<std::string> names;
  {
    auto st = db.prepare("PRAGMA table_info(cookies)");
    if (!st) return fail(bad(kSchemaUnreadable));
    for (;;) {
      const int rc = sqlite3_step(st->raw());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(bad("浏览器 Cookie 结构缺少值存储列或不可读取"));
      std::string name;
      if (sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER || !textColumn(st->raw(), 1, name)) {
        return fail(bad(kSchemaUnreadable));
      }
      names.insert(std::move(name));
      // The count is raised before the comparison, so 128 columns pass and the 129th is refused.
      if (++out.columnCount > 128) return fail(bad("浏览器 Cookie 结构列数过多"));
    }
  }
  if (!names.contains("value") || !names.contains("encrypted_value")) {
    return fail(bad("浏览器 Cookie 结构缺少值存储列或不可读取"));
  }
  out.hasTopFrameSiteKey = names.contains("top_frame_site_key");
  out.hasCrossSiteAncestor = names.contains("has_cross_site_ancestor");

  // The table is looked up first because a query on a missing meta table would fail to prepare,
  // while a store without that table is accepted and just has no version.
  auto metaTables = db.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='meta'");
  if (!metaTables || !*metaTables || !std::holds_alternative<int64_t>((**metaTables)[0])) {
    return fail(bad(kVersionUnreadable));
  }
  if (std::get<int64_t>((**metaTables)[0]) == 1) {
    // The cast makes a version stored as the text "21" come back as the integer 21. A NULL value
    // stays NULL and is refused below.
    auto version = db.queryRow("SELECT CAST(value AS INTEGER) FROM meta WHERE key='version'");
    if (!version) return fail(bad(kVersionUnreadable));
    if (*version) {
      if (!std::holds_alternative<int64_t>((**version)[0])) return fail(bad(kVersionUnreadable));
      const int64_t v = std::get<int64_t>((**version)[0]);
      // A missing row or a negative number leaves hasMetaVersion false, which tells "no version"
      // apart from version 0.
      if (v >= 0) {
        out.metaVersion = v;
        out.hasMetaVersion = true;
      }
    }
  }

  // Only lengths are computed, so no value leaves SQLite. The first two sums include rows that
  // hold both forms: with 3 plaintext-only, 5 encrypted-only, 1 double and 2 empty rows the
  // results are 4, 6, 1 and 2. COALESCE turns the NULL that SUM gives for an empty table into 0.
  auto stats = db.queryRow(
      "SELECT\n\t\tCOALESCE(SUM(length(value)>0),0),\n\t\tCOALESCE(SUM(length(encrypted_value)>0),0),\n\t\t"
      "COALESCE(SUM(length(value)>0 AND length(encrypted_value)>0),0),\n\t\t"
      "COALESCE(SUM(length(value)=0 AND length(encrypted_value)=0),0)\n\t\tFROM cookies");
  if (!stats || !*stats || (**stats).size() != 4) return fail(bad("浏览器 Cookie 值存储统计不可读取"));
  // The targets stand in the order of the columns in the query above, and the two must be changed
  // together.
  int64_t* targets[] = {&out.plaintextRows, &out.encryptedRows, &out.bothValueRows, &out.emptyValueRows};
  for (size_t i = 0; i < 4; ++i) {
    if (!std::holds_alternative<int64_t>((**stats)[i])) return fail(bad("浏览器 Cookie 值存储统计不可读取"));
    *targets[i] = std::get<int64_t>((**stats)[i]);
  }
  return {};
}

}  // namespace

std::string cookieExpiresAt(int64_t expiresUtc) {
  if (expiresUtc <= 0) return "";
  // Whole seconds in 64 bits: the conversion never passes through a nanosecond clock, and the
  // instants past the last second of year 9999 are written as that second.
  return historyVisitedAt(std::min(expiresUtc, kHistoryMaxVisitTime));
}

Result<cookiePageQuery> checkCookiePageQuery(std::string_view cursor, int64_t pageSize, int64_t maxPageSize,
                                             std::string_view host, std::string_view name) {
  if (pageSize < 1 || pageSize > maxPageSize) return fail(bad("Cookie 每页数量无效"));
  cookiePageQuery q;
  q.pageSize = pageSize;
  auto h = checkFilter(host, 253);
  if (!h) return fail(h.error());
  auto n = checkFilter(name, 100);
  if (!n) return fail(n.error());
  q.host = std::move(*h);
  q.name = std::move(*n);
  // An empty cursor leaves the value at 0, which the query reads as "from the first row", as
  // accepted cursors start at 1.
  if (!cursor.empty()) {
    std::string_view digits = cursor;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    int64_t value = 0;
    // from_chars takes a minus but no plus, so one leading plus is skipped: "+42" gives 42, while
    // "-5" parses and falls to the lower bound. Comparing the end pointer refuses "12a", and ec
    // refuses a 19-digit number beyond 64 bits. The 19-character limit counts the sign as well.
    auto [end, ec] = std::from_chars(cursor.data() + (cursor.front() == '+'), cursor.data() + cursor.size(), value);
    if (cursor.size() > 19 || digits.empty() || ec != std::errc() || end != cursor.data() + cursor.size() ||
        value < 1) {
      return fail(bad("Cookie 分页位置无效"));
    }
    q.cursor = value;
  }
  return q;
}

Result<cookiePage> CookieStoreService::readProfileCookies(const Context& ctx, const std::string& profileId,
                                                          std::string_view cursor, int64_t pageSize,
                                                          int64_t maxPageSize, std::string_view host,
                                                          std::string_view name, std::string_view action) {
  // The request is checked before the gate is taken, so a malformed one fails without reserving
  // the profile.
  auto q = checkCookiePageQuery(cursor, pageSize, maxPageSize, host, name);
  if (!q) return fail(q.error());
  const std::string actionText(action);
  return underCookieGate<cookiePage>(
      manager_, tasks_, ctx, profileId, [&](const Context& opCtx, const std::string& userData) -> Result<cookiePage> {
        auto path = locateCookieDatabase(userData);
        if (!path) return fail(path.error());
        auto file = HeldCookieFile::open(*path);
        if (!file) return fail(file.error());
        auto page = queryPage(opCtx, file->fd(), *q);
        if (!page) return page;
        if (auto closed = file->close(); !closed) return fail(closed.error());
        const std::string_view detail =
            actionText == kCookieExportAction
                ? "用户请求导出前 1000 条本地 Cookie 元数据；不读取或记录 Cookie 值、站点、名称及筛选条件"
                : "用户分页查看本地 Cookie 元数据；不读取或记录 Cookie 值、站点、名称及筛选条件";
        // The audit entry is written after a successful read but before the page is handed out: if
        // it cannot be written, the caller gets the error and no data.
        if (auto audited = auditRead(manager_.store, actionText, profileId, detail); !audited) {
          return fail(audited.error());
        }
        return page;
      });
}

// Reads the schema between two full inspections. An equal digest on both sides ties the row count
// from the first inspection and the statistics read afterwards to the same file content.
Result<cookieSchemaPreview> CookieStoreService::previewCookieSchema(const Context& ctx, const std::string& profileId) {
  return underCookieGate<cookieSchemaPreview>(
      manager_, tasks_, ctx, profileId,
      [&](const Context& opCtx, const std::string& userData) -> Result<cookieSchemaPreview> {
        auto first = inspectCookieClearFile(userData);
        if (!first) return fail(first.error());
        cookieSchemaPreview out;
        {
          // The inner block ends the connection and the descriptor before the second inspection
          // starts.
          auto file = HeldCookieFile::open(first->path);
          if (!file) return fail(file.error());
          auto db = openImmutableCookieDatabase(file->fd());
          if (!db) return fail(db.error());
          out.location = first->preview.location;
          out.cookieCount = first->preview.count;
          ProgressDeadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(15), &opCtx};
          sqlite3_progress_handler((*db)->raw(), 1000, progressCheck, &deadline);
          if (auto r = readSchema(**db, out); !r) return fail(r.error());
          // The handler is removed before the close because it points to the local deadline, which
          // ends with this block.
          sqlite3_progress_handler((*db)->raw(), 0, nullptr, nullptr);
          (void)(*db)->close();
        }
        auto second = inspectCookieClearFile(userData);
        // A second inspection that fails for whatever reason, such as a companion file that has
        // appeared meanwhile, is also reported as a changed file, and the schema already read is
        // dropped.
        if (!second || second->path != first->path || second->preview.sha256 != first->preview.sha256) {
          return fail(conflict("Cookie 文件已变化，请重新预检"));
        }
        if (auto audited = auditRead(manager_.store, "cookies_schema_preview_requested", profileId,
                                     "用户只读检查本地 Cookie 结构和值存储类型；不记录 Cookie 内容");
            !audited) {
          return fail(audited.error());
        }
        return out;
      });
}

}  // namespace halvestra
