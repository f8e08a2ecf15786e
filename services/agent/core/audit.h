// Audited transactions, the database error mapping every store operation shares, and the audit
// log. A configuration change and its audit row are committed together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// Payload of the error a one-row read returns when it found nothing.
struct NoRow {};
Error noRowError();
// The row of a one-row query, or noRowError() when it gave none.
Result<Row> requireRow(Result<std::optional<Row>> row);

// The shared mapping of database errors: no row -> 404 "not_found"; a UNIQUE constraint ->
// 409 "名称已存在"; a FOREIGN KEY constraint -> 409 "所引用的记录不存在或仍在使用"; anything
// else unchanged.
Error dbErr(const Error& err);

// A statement that had to touch a row: its error passes through, zero rows is 404.
Result<void> affected(const Result<int64_t>& changed);

// Inserts one audit row inside the caller's open transaction on `tx`.
Result<void> auditTx(Database& tx, std::string_view action, std::string_view entityType,
                     std::string_view entityId, std::string_view detail);

using ChangeFunc = std::function<Result<void>(Database& tx)>;

// The audited transaction: begins (deferred), runs change, writes the audit row, commits. A
// failed change is mapped with dbErr; the audit insert's and the commit's errors pass unchanged.
// Nothing of a failed call remains. Holds the store's one connection from begin to the end.
Result<void> mutate(Store& store, std::string_view action, std::string_view entityType,
                    std::string_view entityId, std::string_view detail, const ChangeFunc& change);

// One audit row as the API returns it.
struct Audit {
  int64_t id = 0;
  std::string action;
  std::string entityType;
  std::string entityId;
  std::string createdAt;
  std::string detail;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("action", action);
    f("entityType", entityType);
    f("entityId", entityId);
    f("createdAt", createdAt);
    f("detail", detail);
  }
};

// The newest audit rows first; a limit outside 1..500 means 100.
Result<std::vector<Audit>> audits(Store& store, int64_t limit);

}  // namespace halvestra
