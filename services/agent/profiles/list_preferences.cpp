/*
 * Reads and replaces the single stored row of list defaults. A read maps the six selected columns
 * by position onto the record. A save first checks its values without touching the database, then
 * compares the caller's stamp, updates the row and writes an audit entry inside one transaction,
 * so two clients that started from the same stamp cannot both win.
 */
#include "profiles/list_preferences.h"

#include <variant>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "profiles/profile_page.h"

namespace halvestra {
namespace {

}  // namespace

Result<ProfileListPreferences> listPreferences(Store& store) {
  return store.withConnection([&](Database& db) -> Result<ProfileListPreferences> {
    auto row = requireRow(db.queryRow(
        "SELECT sort,page_size,search_field,display_mode,column_mask,updated_at FROM profile_list_preferences "
        "WHERE id=1"));
    if (!row) return fail(row.error());
    ProfileListPreferences p;
    p.sort = textOf((*row)[0]);
    p.pageSize = intOf((*row)[1]);
    p.searchField = textOf((*row)[2]);
    p.displayMode = textOf((*row)[3]);
    p.columnMask = intOf((*row)[4]);
    p.updatedAt = textOf((*row)[5]);
    return p;
  });
}

Result<ProfileListPreferences> putListPreferences(Store& store, const std::string& sort, int64_t pageSize,
                                                  const std::string& searchField, const std::string& displayMode,
                                                  int64_t columnMask, const std::string& expectedUpdatedAt) {
  // normalize below would turn an empty sort or a page size of 0 into its default and accept sizes
  // from 1 to 200, so the stricter rules for stored values come first. The mask has five bits: 31
  // is all of them set, 32 is refused.
  if (sort.empty() || searchField.empty() || expectedUpdatedAt.empty() ||
      (pageSize != 20 && pageSize != 50 && pageSize != 100) ||
      (displayMode != "standard" && displayMode != "compact") || columnMask < 0 || columnMask > 31) {
    return fail(bad("环境列表偏好无效"));
  }
  // The sort key and search field follow the page query's own rules and messages.
  ProfileQuery check;
  check.sort = sort;
  check.searchField = searchField;
  check.pageSize = pageSize;
  if (auto r = normalize(check); !r) return fail(r.error());

  return store.withConnection([&](Database& db) -> Result<ProfileListPreferences> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto row = requireRow(db.queryRow("SELECT updated_at FROM profile_list_preferences WHERE id=1"));
    if (!row) return fail(row.error());
    const std::string stored = textOf((*row)[0]);
    if (stored != expectedUpdatedAt) return fail(conflict("列表偏好已变化，请刷新后重试"));
    const std::string stamp = nextRevisionStamp(stored);
    // Seven values for seven placeholders, in the statement's order; the last is the old stamp,
    // which the WHERE clause tests again.
    const SqlValue args[] = {sort, pageSize, searchField, displayMode, columnMask, stamp, stored};
    auto changed = db.execute(
        "UPDATE profile_list_preferences SET sort=?,page_size=?,search_field=?,display_mode=?,column_mask=?,"
        "updated_at=? WHERE id=1 AND updated_at=?",
        args);
    if (auto r = affected(changed); !r) return fail(r.error());
    // Audited before the commit, so a failed audit returns with the new values uncommitted.
    if (auto r = auditTx(db, "update", "profile_list_preferences", "local",
                         "环境列表默认查询字段、排序、每页数量、显示密度与列配置已保存");
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return ProfileListPreferences{sort, pageSize, searchField, displayMode, columnMask, stamp};
  });
}

}  // namespace halvestra
