/*
 * Counts the cookie rows of a closed profile and decides whether a batch can represent them. It
 * locates the database, opens it read-only and runs one aggregate query that yields the row total
 * and the number of unfit rows. Each failure along the way gives the same refusal.
 */
#include "cookiebatch/sources/batch_candidate_records.h"

#include <sqlite3.h>

#include <chrono>
#include <vector>

#include "cookies/store/cookie_database.h"
#include "core/sqlite.h"

namespace halvestra {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kWindowsEpochOffset = 11644473600;

// SQLite columns can hold values of other types, so typeof is checked beside each value, and a
// NULL partition key falls to ELSE 1 as unfit. SUM over no rows is NULL, which COALESCE turns into
// 0.
constexpr std::string_view kClosedRecordsQuery =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN typeof(is_persistent)='integer' AND is_persistent=1 AND "
    "typeof(has_expires)='integer' AND has_expires=1 AND typeof(expires_utc)='integer' AND expires_utc>? AND "
    "typeof(top_frame_site_key)='text' AND top_frame_site_key='' THEN 0 ELSE 1 END),0) FROM cookies";

}  // namespace

Error batchCandidateContractError() {
  return Error::fromApi(apiError{422, "cookie_batch_candidate_contract_invalid",
                                 "批量受管候选来源、策略或权限合同无效；未取得原环境写入资格"});
}

Result<int64_t> batchCandidateClosedRecords(const Context& ctx, const std::string& dataDirectory) {
  if (ctx.done()) return fail(batchCandidateContractError());
  auto found = inspectCookieClearFile(dataDirectory);
  if (!found) return fail(batchCandidateContractError());
  // With immutable=1 SQLite skips locking and change detection, so the file must not be written to
  // during the read.
  auto db = Database::open(databaseURI(found->path, "ro") + "&immutable=1", SQLITE_OPEN_READONLY);
  if (!db) return fail(batchCandidateContractError());
  // The cookie store's own unit: microseconds since 1601, from the current whole second.
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Unix second 0 becomes 11644473600000000. The query compares with `>`, so a cookie expiring
  // exactly at this second is unfit.
  const std::vector<SqlValue> args = {SqlValue((nowSeconds + kWindowsEpochOffset) * 1000000)};
  auto row = (*db)->queryRow(kClosedRecordsQuery, args);
  if (!row || !*row || (*row)->size() != 2 || ctx.done()) return fail(batchCandidateContractError());
  const SqlValue& rows = (**row)[0];
  const SqlValue& unfit = (**row)[1];
  // std::get throws on another type, so both are checked first.
  if (!std::holds_alternative<int64_t>(rows) || !std::holds_alternative<int64_t>(unfit)) {
    return fail(batchCandidateContractError());
  }
  const int64_t count = std::get<int64_t>(rows);
  if (count < 1 || count > 1000 || std::get<int64_t>(unfit) != 0) return fail(batchCandidateContractError());
  return count;
}

}  // namespace halvestra
