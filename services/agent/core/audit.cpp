/*
 * Couples a change with its audit row, translates database errors into API errors and reads the
 * log back. In mutate the change runs first and auditTx second on the same connection, and only
 * then comes the commit, so an early return at any step leaves neither behind.
 */
#include "core/audit.h"

#include "core/ids.h"
#include "core/store.h"

namespace halvestra {

Error noRowError() { return Error::withPayload(NoRow{}, "no rows in result set"); }

Result<Row> requireRow(Result<std::optional<Row>> row) {
  // The outer failure is the query's own error; an empty optional means the query ran and found
  // nothing.
  if (!row) return fail(row.error());
  if (!*row) return fail(noRowError());
  return std::move(**row);
}

Error dbErr(const Error& err) {
  if (is<NoRow>(err)) return Error::fromApi(notFound());
  // Constraints are recognised by a substring, so a prefix such as "insert: " or a trailing column
  // name does not matter.
  const std::string text = err.message();
  if (text.find("UNIQUE constraint failed") != std::string::npos) {
    return Error::fromApi(conflict("名称已存在"));
  }
  if (text.find("FOREIGN KEY constraint failed") != std::string::npos) {
    return Error::fromApi(conflict("所引用的记录不存在或仍在使用"));
  }
  return err;
}

Result<void> affected(const Result<int64_t>& changed) {
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(notFound());
  return {};
}

Result<void> auditTx(Database& tx, std::string_view action, std::string_view entityType,
                     std::string_view entityId, std::string_view detail) {
  const SqlValue args[] = {std::string(action), std::string(entityType), std::string(entityId), now(),
                           std::string(detail)};
  auto r = tx.execute(
      "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES(?,?,?,?,?)", args);
  if (!r) return fail(r.error());
  return {};
}

Result<void> mutate(Store& store, std::string_view action, std::string_view entityType,
                    std::string_view entityId, std::string_view detail, const ChangeFunc& change) {
  return store.withConnection([&](Database& db) -> Result<void> {
    // Deferred, like the database's default; the rollback on every way out is the
    // transaction's own destructor.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // The change gets the connection on which the transaction is already open, so its statements
    // join it; it must not begin or commit one itself.
    if (auto r = change(db); !r) return fail(dbErr(r.error()));
    if (auto r = auditTx(db, action, entityType, entityId, detail); !r) return r;
    return tx->commit();
  });
}

Result<std::vector<Audit>> audits(Store& store, int64_t limit) {
  // Out of range falls back to 100 instead of being clamped: 501 gives 100, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  return store.withConnection([&](Database& db) -> Result<std::vector<Audit>> {
    const SqlValue args[] = {limit};
    auto rows = db.query(
        "SELECT id,action,entity_type,entity_id,created_at,detail FROM audit ORDER BY id DESC LIMIT ?",
        args);
    if (!rows) return fail(rows.error());
    std::vector<Audit> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      Audit a;
      const auto* id = std::get_if<int64_t>(&row[0]);
      if (!id) return fail("audit row with a non-integer id");
      a.id = *id;
      // Same order as the selected columns after id, so texts[i] takes row[i + 1]; change both
      // together. A single NULL or non-text value fails the whole read.
      std::string* texts[] = {&a.action, &a.entityType, &a.entityId, &a.createdAt, &a.detail};
      for (size_t i = 0; i < 5; ++i) {
        const auto* s = std::get_if<std::string>(&row[i + 1]);
        if (!s) return fail("audit row with a non-text column");
        *texts[i] = *s;
      }
      out.push_back(std::move(a));
    }
    return out;
  });
}

}  // namespace halvestra
