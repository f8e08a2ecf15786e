/*
 * Builds the detail of one group in three steps that fill the same GroupDetail: the group record,
 * the counts of its profiles, and its latest active profiles. The id placed in it at the start is
 * the key for all three queries. The group is read first, so an unknown one ends the call before
 * its profiles are looked at.
 */
#include "core/group_detail.h"

#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace halvestra {
namespace {

// The index is not checked, so it must lie within the columns the query selects. NULL counts as
// non-text and fails.
Result<std::string> text(const Row& row, size_t i) {
  if (const auto* s = std::get_if<std::string>(&row[i])) return *s;
  return fail("group detail row with a non-text column");
}

Result<int64_t> integer(const Row& row, size_t i) {
  if (const auto* n = std::get_if<int64_t>(&row[i])) return *n;
  return fail("group detail row with a non-integer column");
}

// The inner join yields no row when either the group or its order row is missing, and requireRow
// makes that an error.
Result<void> readGroup(Database& db, GroupDetail& d) {
  const SqlValue args[] = {d.id};
  auto row = requireRow(
      db.queryRow("SELECT g.id,g.name,g.color,o.sort_order,g.created_at,g.updated_at FROM groups g "
                  "JOIN group_order o ON o.group_id=g.id WHERE g.id=?",
                  args));
  if (!row) return fail(dbErr(row.error()));
  std::string* texts[] = {&d.id, &d.name, &d.color};
  for (size_t i = 0; i < 3; ++i) {
    auto t = text(*row, i);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto order = integer(*row, 3);
  auto createdAt = text(*row, 4);
  auto updatedAt = text(*row, 5);
  if (!order) return fail(order.error());
  if (!createdAt) return fail(createdAt.error());
  if (!updatedAt) return fail(updatedAt.error());
  d.sortOrder = *order;
  d.createdAt = std::move(*createdAt);
  d.updatedAt = std::move(*updatedAt);
  return {};
}

Result<void> countProfiles(Database& db, GroupDetail& d) {
  const SqlValue args[] = {d.id};
  auto row = requireRow(db.queryRow(
      "SELECT COALESCE(SUM(deleted_at IS NULL),0),COALESCE(SUM(deleted_at IS NOT NULL),0) "
      "FROM profiles WHERE group_id=?",
      args));
  if (!row) return fail(row.error());
  auto active = integer(*row, 0);
  auto deleted = integer(*row, 1);
  if (!active) return fail(active.error());
  if (!deleted) return fail(deleted.error());
  d.activeCount = *active;
  d.deletedCount = *deleted;
  return {};
}

// Profiles changed at the same moment are ordered by descending id, which keeps the choice of the
// ten stable between calls.
Result<void> readRecent(Database& db, GroupDetail& d) {
  const SqlValue args[] = {d.id};
  auto rows = db.query(
      "SELECT id,name,updated_at FROM profiles WHERE group_id=? AND deleted_at IS NULL "
      "ORDER BY updated_at DESC,id DESC LIMIT 10",
      args);
  if (!rows) return fail(rows.error());
  d.recent.reserve(rows->size());
  for (const Row& row : *rows) {
    GroupProfileSummary s;
    std::string* texts[] = {&s.id, &s.name, &s.updatedAt};
    for (size_t i = 0; i < 3; ++i) {
      auto t = text(row, i);
      if (!t) return fail(t.error());
      *texts[i] = std::move(*t);
    }
    d.recent.push_back(std::move(s));
  }
  return {};
}

}  // namespace

Result<GroupDetail> getGroupDetail(Store& store, const std::string& id) {
  // A malformed id is refused before the database is touched.
  if (!isID(id)) return fail(bad("分组 ID 无效"));
  GroupDetail d;
  d.id = id;
  // Three separate reads, not one transaction: the detail is a view, not a snapshot.
  if (auto r = store.withConnection([&](Database& db) { return readGroup(db, d); }); !r)
    return fail(r.error());
  if (auto r = store.withConnection([&](Database& db) { return countProfiles(db, d); }); !r)
    return fail(r.error());
  if (auto r = store.withConnection([&](Database& db) { return readRecent(db, d); }); !r)
    return fail(r.error());
  return d;
}

}  // namespace halvestra
