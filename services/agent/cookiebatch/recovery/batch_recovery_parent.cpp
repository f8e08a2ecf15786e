/*
 * Opens a publication's stored record for a recovery, either from canonical bytes already in hand
 * or from its database row. The row path produces bytes that readBatchRecoveryParent can decode
 * later.
 */
#include "cookiebatch/recovery/batch_recovery_parent.h"

#include <string_view>

#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

Result<batchRecoveryParent> readBatchRecoveryParent(std::span<const uint8_t> record, const Error& refused) {
  batchRecoveryParent p;
  auto opened = batchPublicationRows().decode(
      std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  if (!opened) return fail(refused);
  p.record = std::move(*opened);
  return p;
}

Result<std::vector<uint8_t>> readBatchRecoveryParentRow(Database& db, const std::string& id, const Error& refused) {
  // A malformed id is turned away before any SQL runs. Below, a query that succeeds without
  // finding a row is refused as well.
  if (!isID(id)) return fail(refused);
  const auto& rows = batchPublicationRows();
  auto row = db.queryRow(rows.selectAll() + " WHERE id=?", std::vector<SqlValue>{id});
  if (!row) return fail(row.error());
  if (!*row) return fail(refused);
  return openBatchRecoveryParentRow(**row, refused);
}

Result<std::vector<uint8_t>> openBatchRecoveryParentRow(const Row& row, const Error& refused) {
  auto opened = batchPublicationRows().open(row);
  if (!opened) return fail(refused);
  batchRecoveryParent p;
  p.record = std::move(*opened);
  // The opened record is the canonical form of the stored plaintext, so it writes back to the
  // very bytes the row holds.
  json::Value v = json::toValue(p.record);
  std::string text;
  json::writeTo(text, v);
  // The JSON value and the text are further copies of the opened record, so each is wiped as soon
  // as the next form has been made from it.
  wipeBatchJson(v);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  secureWipe(text.data(), text.size());
  return bytes;
}

}  // namespace halvestra
