/*
 * Serves the history of batch recovery tasks in pages, newest first. A page is asked for by an
 * HTTP query or by a JSON document, and both end in the same cursor check. The HTTP side rewrites
 * its parsed query as that document, so inspectBatchRecoveryDirectory is the single reader of the
 * table. It reads the keys and each task's history in one transaction and refuses the whole page
 * if one entry does not hold up. The service's read builds the reply and publish hands it on for
 * sending.
 */
#include "cookiebatch/recovery/cookie_batch_recovery_directory.h"

#include <chrono>
#include <optional>

#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {
namespace {

constexpr std::string_view directoryPath = "/local/v1/cookie-batch-original-recovery-directory";
constexpr std::string_view requestFormat = "halvestra.cookie-batch-original-recovery-directory-request";

// Stand-in: the cursor-time rule and the query grammar below are the publication directory's,
// which this directory shares; they give way to that family's own once it provides them.

bool digitsAt(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // On failure out keeps what was read so far: "12x4" leaves 12, so callers use it only after a
    // true result.
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // The negative branch makes the division round down. It is reached for January and February of
  // year 0000, where y is -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The whole Unix seconds of a cursor time, or nothing when it is not one.
std::optional<int64_t> directoryTime(std::string_view t) {
  int64_t y, mo, d, h, mi, s;
  // The longest form has 19 characters up to the seconds, a point with nine digits and a
  // six-character offset, 35 in all. The shortest is the 19 characters and "Z".
  if (t.size() > 35 || !digitsAt(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digitsAt(t, 5, 2, mo) ||
      t[7] != '-' || !digitsAt(t, 8, 2, d) || t[10] != 'T' || !digitsAt(t, 11, 2, h) || t[13] != ':' ||
      !digitsAt(t, 14, 2, mi) || t[16] != ':' || !digitsAt(t, 17, 2, s))
    return std::nullopt;
  size_t i = 19;
  if (t[i] == '.') {
    size_t n = 0;
    while (i + 1 + n < t.size() && t[i + 1 + n] >= '0' && t[i + 1 + n] <= '9') ++n;
    // One to nine digits are required after the point. They are skipped, not rounded, so 05.9
    // counts as second 5.
    if (n < 1 || n > 9) return std::nullopt;
    i += 1 + n;
  }
  int64_t offset = 0;
  // "Z" must be the last character; otherwise exactly six characters such as "+08:00" must remain.
  // Trailing text fails both.
  if (i < t.size() && t[i] == 'Z' && i + 1 == t.size()) {
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-')) {
    int64_t oh, om;
    if (!digitsAt(t, i + 1, 2, oh) || t[i + 3] != ':' || !digitsAt(t, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below: 08:00:00+08:00 has the offset 28800 and becomes 00:00:00
    // UTC.
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes kDays. February has 29 in the table, so the 29th needs
  // its own leap test: 2000 passes, 1900 does not. A leap second of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  const int64_t unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  // The epoch itself is out of range, since 1970-01-01T00:00:00Z gives 0.
  if (unix < 1 || unix > 253402300679) return std::nullopt;
  return unix;
}

void escapeComponent(std::string& out, std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Read as unsigned, so a byte above 127 still gives a hex index from 0 to 15. A colon becomes
  // "%3A" and a plus sign "%2B".
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::optional<std::string> unescapeComponent(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both hex digits must be present: "%3A" at index 0 has size 3 and passes, "%3" has size 2
      // and is refused.
      if (i + 2 >= v.size()) return std::nullopt;
      const int a = nibble(v[i + 1]), b = nibble(v[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

bool cursorValid(int64_t pageSize, const std::string& after, const std::string& afterId) {
  // The time and the id come together or not at all; both empty asks for the first page.
  if (pageSize < 1 || pageSize > 20 || after.empty() != afterId.empty()) return false;
  return after.empty() || (directoryTime(after) && isID(afterId));
}

}  // namespace

// Answered on the HTTP side. The document parser and the page reader use the error below, which
// has the same status and code but another message, and the HTTP functions replace it with this
// one.
Error batchRecoveryDirectoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_directory_invalid",
                                 "原树恢复历史目录完整认证失败；原数据、备份与持久门禁保持"});
}
Error batchRecoveryDirectoryReaderError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_directory_invalid",
                                 "原树恢复历史分页完整认证失败；已发生事实与全部持久门禁保持"});
}

Result<batchRecoveryDirectoryQuery> parseBatchRecoveryDirectoryQuery(std::string_view path, std::string_view escapedPath,
                                                                    std::string_view raw, bool queryPresent) {
  const Error refused = batchRecoveryDirectoryHTTPError();
  // Comparing the escaped path too refuses a spelling that only decodes to the right path.
  if (path != directoryPath || escapedPath != directoryPath) return fail(refused);
  if (!queryPresent || raw.size() > 4096 || !json::isValidUtf8(raw) || raw.find(';') != std::string_view::npos)
    return fail(refused);
  static constexpr std::string_view names[] = {"afterCreatedAt", "afterTaskId", "pageSize"};
  std::string values[3];
  size_t from = 0;
  for (int k = 0; k < 3; ++k) {
    size_t amp = raw.find('&', from);
    // The first two rounds need an ampersand and the third must have none, which admits exactly
    // three pairs, in the order of names.
    if ((k < 2) != (amp != std::string_view::npos)) return fail(refused);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view pair = raw.substr(from, amp - from);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return fail(refused);
    auto name = unescapeComponent(pair.substr(0, eq));
    auto value = unescapeComponent(pair.substr(eq + 1));
    if (!name || !value || *name != names[k]) return fail(refused);
    values[k] = std::move(*value);
    from = amp + 1;
  }
  // Only the canonical spelling is accepted.
  std::string canonical;
  for (int k = 0; k < 3; ++k) {
    if (k) canonical += '&';
    escapeComponent(canonical, names[k]);
    canonical += '=';
    escapeComponent(canonical, values[k]);
  }
  // "afterCreatedAt=2024-01-02T03:04:05Z" decodes well, but its colons are written back as "%3A",
  // so the raw form is refused. The same holds for lowercase hex digits.
  if (canonical != raw) return fail(refused);
  const std::string& size = values[2];
  // "07" would survive the canonical comparison and is refused here. With only one or two digits
  // left, stoll cannot throw; "21" passes and is stopped by cursorValid.
  if (size.empty() || size.size() > 2 || size[0] < '1' || size[0] > '9' ||
      (size.size() == 2 && (size[1] < '0' || size[1] > '9')))
    return fail(refused);
  batchRecoveryDirectoryQuery q{std::stoll(size), values[0], values[1]};
  if (!cursorValid(q.pageSize, q.afterCreatedAt, q.afterTaskId)) return fail(refused);
  return q;
}

Result<batchRecoveryDirectoryQuery> parseBatchRecoveryDirectoryRequest(std::string_view document) {
  const Error refused = batchRecoveryDirectoryReaderError();
  // The key list has to name each field looked up below, because the pointers from find are used
  // without a null test.
  if (document.empty() || document.size() > 4096 ||
      !cookieTaskV2JSONValid(document, 4096, {"format", "version", "pageSize", "afterCreatedAt", "afterTaskId"}))
    return fail(refused);
  auto parsed = json::parse(document);
  if (!parsed) return fail(refused);
  const json::Value *format = parsed->find("format"), *version = parsed->find("version"),
                    *size = parsed->find("pageSize"), *after = parsed->find("afterCreatedAt"),
                    *afterId = parsed->find("afterTaskId");
  if (!format->isString() || format->asString() != requestFormat || !version->isNumber() ||
      version->asInt64() != 1 || !size->isNumber() || !size->asInt64() || !after->isString() || !afterId->isString())
    return fail(refused);
  batchRecoveryDirectoryQuery q{*size->asInt64(), after->asString(), afterId->asString()};
  if (!cursorValid(q.pageSize, q.afterCreatedAt, q.afterTaskId)) return fail(refused);
  return q;
}

Result<std::string> encodeBatchRecoveryDirectory(const batchRecoveryDirectoryFacts& facts) {
  std::string out = "{\"data\":" + json::write(json::toValue(facts)) + "}";
  // The limit covers the "data" wrapper as well. An oversized text is wiped before the error, and
  // the newline of the HTTP reply is added after this check.
  if (out.size() > 65535) {
    secureWipe(out.data(), out.size());
    return fail(batchRecoveryDirectoryReaderError());
  }
  return out;
}

Result<batchRecoveryDirectoryFacts> inspectBatchRecoveryDirectory(Store& store, const Context& ctx,
                                                                  std::string_view document) {
  const Error refused = batchRecoveryDirectoryReaderError();
  if (ctx.done()) return fail(refused);
  auto q = parseBatchRecoveryDirectoryRequest(document);
  if (!q) return fail(q.error());
  return store.withConnection([&](Database& db) -> Result<batchRecoveryDirectoryFacts> {
    // One transaction spans the key query and the item reads. It is rolled back on each exit, as
    // nothing here is written.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    struct Rollback {
      Transaction& tx;
      ~Rollback() { (void)tx.rollback(); }
    } rollback{*tx};
    // One row more than the page shows whether another page follows: a page size of 20 reads up to
    // 21 keys.
    const int64_t limit = q->pageSize + 1;
    // The cursor is strict and uses the id to separate equal times, so tasks created at the same
    // moment are neither repeated nor skipped between pages.
    Result<std::vector<Row>> keys =
        q->afterCreatedAt.empty()
            ? db.query("SELECT id,created_at FROM cookie_batch_recovery_jobs ORDER BY created_at DESC,id DESC LIMIT ?",
                       std::vector<SqlValue>{limit})
            : db.query("SELECT id,created_at FROM cookie_batch_recovery_jobs WHERE (created_at,id)<(?,?) "
                       "ORDER BY created_at DESC,id DESC LIMIT ?",
                       std::vector<SqlValue>{q->afterCreatedAt, q->afterTaskId, limit});
    if (!keys || int64_t(keys->size()) > limit || ctx.done()) return fail(refused);
    batchRecoveryDirectoryFacts page;
    for (size_t i = 0; i < keys->size(); ++i) {
      const std::string id = textOf((*keys)[i][0]), created = textOf((*keys)[i][1]);
      auto seconds = directoryTime(created);
      if (!seconds || !isID(id)) return fail(refused);
      // The extra row is inspected too, so a bad entry just past the page already refuses it. The
      // history must agree with the key row on id and creation second.
      auto item = inspectBatchRecoveryHistoryTx(ctx, db, id);
      if (!item || ctx.done() || item->recoveryTaskId != id || item->createdUnix != *seconds) return fail(refused);
      if (int64_t(i) < q->pageSize) page.items.push_back(std::move(*item));
    }
    page.recordReadUnix = std::chrono::floor<std::chrono::seconds>(currentTime().time_since_epoch()).count();
    if (int64_t(keys->size()) > q->pageSize) {
      page.hasMore = true;
      // The cursor is the last row shown, not the extra one. With a page size of 2 and keys A, B,
      // C it is B, and the next page starts at C.
      page.nextCreatedAt = textOf((*keys)[q->pageSize - 1][1]);
      page.nextTaskId = textOf((*keys)[q->pageSize - 1][0]);
    }
    for (auto& item : page.items) {
      // The page's time is taken after the items were read, so an item with a later time means the
      // clock went back. Accepted items all take the page's time.
      if (item.recordReadUnix > page.recordReadUnix) return fail(refused);
      item.recordReadUnix = page.recordReadUnix;
    }
    // A trial encoding: a page that would exceed the size limit is refused here. The text is
    // wiped, and the caller encodes the returned page itself.
    auto encoded = encodeBatchRecoveryDirectory(page);
    if (!encoded || ctx.done()) return fail(refused);
    secureWipe(encoded->data(), encoded->size());
    return page;
  });
}

Result<std::string> encodeBatchRecoveryDirectoryHTTP(const Context& ctx, Store& store,
                                                     const batchRecoveryDirectoryQuery& q) {
  const Error refused = batchRecoveryDirectoryHTTPError();
  // Passing through the document makes an HTTP query meet the reader's own checks again.
  const std::string document = "{\"format\":\"" + std::string(requestFormat) +
                               "\",\"version\":1,\"pageSize\":" + std::to_string(q.pageSize) +
                               ",\"afterCreatedAt\":" + json::quote(q.afterCreatedAt) +
                               ",\"afterTaskId\":" + json::quote(q.afterTaskId) + "}";
  auto page = inspectBatchRecoveryDirectory(store, ctx, document);
  if (!page) return fail(refused);
  auto encoded = encodeBatchRecoveryDirectory(*page);
  if (!encoded || ctx.done()) return fail(refused);
  *encoded += "\n";
  return encoded;
}

Result<std::string> batchRecoveryDirectoryService::read(const Context& requestCtx,
                                                         const batchRecoveryDirectoryQuery& query) {
  // The page is built with the context and store that readWith supplies, not with the request's
  // own context.
  auto reply = history_.readWith(requestCtx, [&](const Context& ctx, Store& store) {
    return encodeBatchRecoveryDirectoryHTTP(ctx, store, query);
  });
  if (!reply) return fail(batchRecoveryDirectoryHTTPError());
  return reply;
}

Result<void> batchRecoveryDirectoryService::publish(const Context& requestCtx, std::string_view reply,
                                                    const std::function<void(std::string_view)>& send) {
  // Takes the reply that read returned; a failure to publish is answered with the same directory
  // error as a failed read.
  if (auto r = history_.publish(requestCtx, reply, send); !r) return fail(batchRecoveryDirectoryHTTPError());
  return {};
}

}  // namespace halvestra
