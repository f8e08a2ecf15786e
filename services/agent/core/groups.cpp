/*
 * Lists, saves and deletes groups. A group is spread over two tables, its record in groups and its
 * position in group_order, and the reads join them, so a group missing either row is not found.
 * Changes go through mutate, which receives the action, the id and an audit text along with the
 * callback that does the SQL. The save callbacks work on the caller's Group by reference and fill
 * in the order and stamps, so the saved group can be returned without reading it back.
 */
#include "core/groups.h"

#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace halvestra {
namespace {

constexpr std::string_view kGroupSavedDetail = "分组已保存";
constexpr std::string_view kGroupDeletedDetail = "分组删除，环境移至未分组";

// The index is used unchecked, so it has to match the column list of the query.
Result<std::string> textColumn(const Row& row, size_t i) {
  if (const auto* s = std::get_if<std::string>(&row[i])) return *s;
  return fail("group row with a non-text column");
}

Result<int64_t> integerColumn(const Row& row, size_t i) {
  if (const auto* n = std::get_if<int64_t>(&row[i])) return *n;
  return fail("group row with a non-integer column");
}

// The next order for a new group: ten past the highest stored one, 10 for the first.
Result<int64_t> nextSortOrderTx(Database& tx) {
  auto row = requireRow(tx.queryRow("SELECT COALESCE(MAX(sort_order),0)+10 FROM group_order"));
  if (!row) return fail(row.error());
  return integerColumn(*row, 0);
}

Result<void> insertGroupTx(Database& tx, Group& g) {
  // Just a missing order is filled in; an explicit 0 is a real position and stays. With 10 and 25
  // stored, the next one is 35.
  if (!g.sortOrder) {
    auto next = nextSortOrderTx(tx);
    if (!next) return fail(next.error());
    g.sortOrder = *next;
  }
  const SqlValue group[] = {g.id, g.name, g.color, g.createdAt, g.updatedAt};
  // No columns are named here, so the values depend on the table's own column order: id, name,
  // color, created and updated stamp.
  if (auto r = tx.execute("INSERT INTO groups VALUES(?,?,?,?,?)", group); !r)
    return fail(r.error());
  const SqlValue order[] = {g.id, *g.sortOrder};
  if (auto r = tx.execute("INSERT INTO group_order(group_id,sort_order) VALUES(?,?)", order); !r) {
    return fail(r.error());
  }
  return {};
}

Result<void> updateGroupTx(Database& tx, Group& g) {
  const SqlValue idArg[] = {g.id};
  // The stored updated_at is read too: the new stamp must come strictly after it even when the
  // clock has not moved on, so that every change of the record shows.
  auto row =
      requireRow(tx.queryRow("SELECT g.created_at,o.sort_order,g.updated_at FROM groups g JOIN "
                             "group_order o ON o.group_id=g.id "
                             "WHERE g.id=?",
                             idArg));
  // An unknown id ends here, before anything is written.
  if (!row) return fail(row.error());
  auto createdAt = textColumn(*row, 0);
  auto storedOrder = integerColumn(*row, 1);
  auto storedStamp = textColumn(*row, 2);
  if (!createdAt) return fail(createdAt.error());
  if (!storedOrder) return fail(storedOrder.error());
  if (!storedStamp) return fail(storedStamp.error());
  // The creation stamp comes from the database, replacing the provisional one that saveGroup put
  // in.
  g.createdAt = std::move(*createdAt);
  g.updatedAt = nextRevisionStamp(*storedStamp);
  if (g.sortOrder) {
    const SqlValue order[] = {*g.sortOrder, g.id};
    if (auto r = tx.execute("UPDATE group_order SET sort_order=? WHERE group_id=?", order); !r) {
      return fail(r.error());
    }
  } else {
    // Without a new order the stored one stays in place, and it is copied so that the returned
    // group shows it.
    g.sortOrder = *storedOrder;
  }
  const SqlValue group[] = {g.name, g.color, g.updatedAt, g.id};
  if (auto r = tx.execute("UPDATE groups SET name=?,color=?,updated_at=? WHERE id=?", group); !r) {
    return fail(r.error());
  }
  return {};
}

}  // namespace

Result<std::vector<Group>> listGroups(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<Group>> {
    // Groups with the same order are sorted by name without regard to ASCII case, and the id
    // settles what is left, so the list has one definite order.
    auto rows = db.query(
        "SELECT g.id,g.name,g.color,o.sort_order,g.created_at,g.updated_at FROM groups g "
        "JOIN group_order o ON o.group_id=g.id ORDER BY o.sort_order,g.name COLLATE NOCASE,g.id");
    if (!rows) return fail(rows.error());
    std::vector<Group> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      Group g;
      std::string* texts[] = {&g.id, &g.name, &g.color};
      for (size_t i = 0; i < 3; ++i) {
        auto t = textColumn(row, i);
        if (!t) return fail(t.error());
        *texts[i] = std::move(*t);
      }
      auto order = integerColumn(row, 3);
      auto createdAt = textColumn(row, 4);
      auto updatedAt = textColumn(row, 5);
      if (!order) return fail(order.error());
      if (!createdAt) return fail(createdAt.error());
      if (!updatedAt) return fail(updatedAt.error());
      g.sortOrder = *order;
      g.createdAt = std::move(*createdAt);
      g.updatedAt = std::move(*updatedAt);
      out.push_back(std::move(g));
    }
    return out;
  });
}

// An empty id means create and any other means update. The input is normalized first, so bad input
// fails before an id is made or the store is touched.
Result<Group> saveGroup(Store& store, const std::string& id, GroupInput input) {
  if (auto r = normalize(input); !r) return fail(r.error());
  const bool creating = id.empty();
  Group g;
  // Assigns just the GroupInput part of the group, leaving the id and stamps to the lines below.
  static_cast<GroupInput&>(g) = std::move(input);
  g.id = creating ? newID() : id;
  // Final for a new group, whose two stamps are equal. For an update both are replaced inside the
  // transaction.
  g.createdAt = now();
  g.updatedAt = g.createdAt;
  auto r =
      mutate(store, creating ? "create" : "update", "group", g.id, kGroupSavedDetail,
             [&](Database& tx) { return creating ? insertGroupTx(tx, g) : updateGroupTx(tx, g); });
  if (!r) return fail(r.error());
  return g;
}

Result<void> deleteGroup(Store& store, const std::string& id) {
  return mutate(store, "delete", "group", id, kGroupDeletedDetail, [&](Database& tx) {
    const SqlValue args[] = {id};
    // The statement names just the groups table; rows elsewhere that refer to the group are not
    // touched by code here.
    return affected(tx.execute("DELETE FROM groups WHERE id=?", args));
  });
}

}  // namespace halvestra
