/*
 * Serves the list of recovery tasks in pages, newest first. A request arrives as a URL query or as
 * a strict JSON document; the HTTP path turns its query into that same document, so both go
 * through one parser and one reader. The reader selects keys by cursor, has the history code
 * verify each task inside one transaction, and builds the page only if every one passes. Encoding
 * caps the size, and the service borrows its lifetime handling from a history service it owns.
 */
#include "cookiebatch/recovery/batch_recovery_directory.h"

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

// The two cursor halves come together or not at all: both empty asks for the first page, while one
// without the other is refused.
bool cursorValid(int64_t pageSize, const std::string& after, const std::string& afterId) {
  if (pageSize < 1 || pageSize > 20 || after.empty() != afterId.empty()) return false;
  return after.empty() || (publicationDirectoryTime(after) && isID(afterId));
}

}  // namespace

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
  // Grammar and path matching are left to the shared directory parser; only the path and the error
  // are specific to recovery.
  return parseBatchDirectoryQuery(directoryPath, path, escapedPath, raw, queryPresent, batchRecoveryDirectoryHTTPError());
}

Result<batchRecoveryDirectoryQuery> parseBatchRecoveryDirectoryRequest(std::string_view document) {
  const Error refused = batchRecoveryDirectoryReaderError();
  if (document.empty() || document.size() > 4096 ||
      !cookieTaskV2JSONValid(document, 4096, {"format", "version", "pageSize", "afterCreatedAt", "afterTaskId"}))
    return fail(refused);
  auto parsed = json::parse(document);
  if (!parsed) return fail(refused);
  // These lookups rely on the strict check above having been given the same five names. A member
  // added here must be added to that list too.
  const json::Value *format = parsed->find("format"), *version = parsed->find("version"),
                    *size = parsed->find("pageSize"), *after = parsed->find("afterCreatedAt"),
                    *afterId = parsed->find("afterTaskId");
  // The page size is tested as an optional before it is dereferenced, so a number that yields no
  // integer is refused. Its range is checked later by cursorValid.
  if (!format->isString() || format->asString() != requestFormat || !version->isNumber() ||
      version->asInt64() != 1 || !size->isNumber() || !size->asInt64() || !after->isString() || !afterId->isString())
    return fail(refused);
  batchRecoveryDirectoryQuery q{*size->asInt64(), after->asString(), afterId->asString()};
  if (!cursorValid(q.pageSize, q.afterCreatedAt, q.afterTaskId)) return fail(refused);
  return q;
}

Result<std::string> encodeBatchRecoveryDirectory(const batchRecoveryDirectoryFacts& facts) {
  std::string out = "{\"data\":" + json::write(json::toValue(facts)) + "}";
  // The limit of 65535 leaves one byte for the newline the HTTP encoder appends, which makes 65536
  // at most.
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
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    // Ends the transaction on every return path, early refusals included. Nothing was written, so
    // rolling back loses nothing.
    struct Rollback {
      Transaction& tx;
      ~Rollback() { (void)tx.rollback(); }
    } rollback{*tx};
    // Asks for one row more than the page holds. With a page size of 20, a 21st key proves that
    // another page exists without a separate count.
    const int64_t limit = q->pageSize + 1;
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
      auto seconds = publicationDirectoryTime(created);
      if (!seconds || !isID(id)) return fail(refused);
      // The look-ahead row is verified like the others even though it is not listed, so a bad
      // record just past the page refuses the page.
      auto item = inspectBatchRecoveryHistoryTx(ctx, db, id);
      // The verified facts must agree with the key columns that decided the order; otherwise the
      // cursor would not describe the items.
      if (!item || ctx.done() || item->recoveryTaskId != id || item->createdUnix != *seconds) return fail(refused);
      if (int64_t(i) < q->pageSize) page.items.push_back(std::move(*item));
    }
    // Taken after the last item was read, so that it can stand for the whole page.
    page.recordReadUnix = std::chrono::floor<std::chrono::seconds>(currentTime().time_since_epoch()).count();
    if (int64_t(keys->size()) > q->pageSize) {
      page.hasMore = true;
      // The cursor is the last row shown, not the look-ahead one: with 21 keys and a page size of
      // 20 it is index 19, and the next page begins with row 21.
      page.nextCreatedAt = textOf((*keys)[q->pageSize - 1][1]);
      page.nextTaskId = textOf((*keys)[q->pageSize - 1][0]);
    }
    for (auto& item : page.items) {
      // An item read later than the page time means the clock went back in between. The page is
      // refused, since giving that item the earlier time would misstate when it was read.
      if (item.recordReadUnix > page.recordReadUnix) return fail(refused);
      item.recordReadUnix = page.recordReadUnix;
    }
    // A trial encoding: it lets a page that is too large fail here, and its bytes are wiped
    // because the caller receives the facts instead.
    auto encoded = encodeBatchRecoveryDirectory(page);
    if (!encoded || ctx.done()) return fail(refused);
    secureWipe(encoded->data(), encoded->size());
    return page;
  });
}

Result<std::string> encodeBatchRecoveryDirectoryHTTP(const Context& ctx, Store& store,
                                                     const batchRecoveryDirectoryQuery& q) {
  const Error refused = batchRecoveryDirectoryHTTPError();
  // The cursor strings are quoted as JSON, so a quote or backslash in them cannot alter the
  // document's structure.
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
  // readWith brings the closed check, cancellation on close and the reply size cap, none of which
  // are repeated here.
  auto reply = history_.readWith(requestCtx, [&](const Context& ctx, Store& store) {
    return encodeBatchRecoveryDirectoryHTTP(ctx, store, query);
  });
  if (!reply) return fail(batchRecoveryDirectoryHTTPError());
  return reply;
}

Result<void> batchRecoveryDirectoryService::publish(const Context& requestCtx, std::string_view reply,
                                                    const std::function<void(std::string_view)>& send) {
  // The history service's own error is replaced, so a client of this route sees only the
  // directory's code.
  if (auto r = history_.publish(requestCtx, reply, send); !r) return fail(batchRecoveryDirectoryHTTPError());
  return {};
}

}  // namespace halvestra
