/*
 * Marks unfinished profile batches and their running items as interrupted, with four UPDATE
 * statements for each batch family. interruptBatchesTx runs them in a fixed order inside a
 * transaction the caller owns, for one batch or for all. The two recovery functions go through
 * recoverAll, which opens and commits its own transaction and passes no batch id.
 */
#include "core/profile_batch_recovery.h"

#include <string>
#include <vector>

#include "core/ids.h"
#include "core/store.h"

namespace halvestra {
namespace {

struct Statements {
  std::string_view items;
  std::string_view batchActive;
  std::string_view batchCancelledCut;
  std::string_view batchCancelledFinish;
};

// The table names are fixed here; only the stamp and the batch id are bound.
#define HALVESTRA_BATCH_STATEMENTS(BATCHES, ITEMS)                                                      \
  Statements{                                                                                           \
      "UPDATE " ITEMS " SET state='interrupted',updated_at=?1 WHERE state='running' "                   \
      "AND (?2 IS NULL OR batch_id=?2)",                                                                \
      "UPDATE " BATCHES " SET state='interrupted',finished_at=NULL,updated_at=?1 "                      \
      "WHERE state IN ('queued','running') AND (?2 IS NULL OR id=?2)",                                  \
      "UPDATE " BATCHES " SET state='interrupted',finished_at=NULL,updated_at=?1 "                      \
      "WHERE state='cancelled' AND finished_at IS NULL AND (?2 IS NULL OR id=?2) AND EXISTS("           \
      "SELECT 1 FROM " ITEMS " WHERE " ITEMS ".batch_id=" BATCHES ".id AND " ITEMS ".state='interrupted')", \
      "UPDATE " BATCHES " SET finished_at=?1,updated_at=?1 "                                            \
      "WHERE state='cancelled' AND finished_at IS NULL AND (?2 IS NULL OR id=?2)"}

// Both sets consist of views of string literals, so the returned reference and its texts stay
// valid while the process runs.
const Statements& statementsOf(BatchFamily family) {
  static const Statements creation = HALVESTRA_BATCH_STATEMENTS("profile_batches", "profile_batch_items");
  static const Statements change = HALVESTRA_BATCH_STATEMENTS("profile_change_batches", "profile_change_items");
  return family == BatchFamily::Creation ? creation : change;
}

#undef HALVESTRA_BATCH_STATEMENTS

Result<void> recoverAll(Store& store, BatchFamily family) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // One stamp serves every row of the pass. An early return leaves the transaction uncommitted,
    // so a failed pass changes nothing.
    if (auto r = interruptBatchesTx(db, family, std::nullopt, now()); !r) return r;
    return tx->commit();
  });
}

}  // namespace

Result<void> interruptBatchesTx(Database& tx, BatchFamily family, std::optional<std::string_view> batchId,
                                std::string_view stamp) {
  const Statements& s = statementsOf(family);
  // Left unset, the id is bound as NULL, which turns off the batch condition in each statement.
  SqlValue id;
  if (batchId) id = std::string(*batchId);
  const SqlValue args[] = {std::string(stamp), id};
  // The items must go first, because the third statement looks for interrupted ones. A cancelled
  // batch with a running item thus becomes interrupted and no longer matches the fourth; one
  // without interrupted items is finished there.
  for (std::string_view sql : {s.items, s.batchActive, s.batchCancelledCut, s.batchCancelledFinish}) {
    if (auto r = tx.execute(sql, args); !r) return fail(r.error());
  }
  return {};
}

Result<void> recoverProfileBatches(Store& store) { return recoverAll(store, BatchFamily::Creation); }

Result<void> recoverProfileChangeBatches(Store& store) { return recoverAll(store, BatchFamily::Change); }

}  // namespace halvestra
