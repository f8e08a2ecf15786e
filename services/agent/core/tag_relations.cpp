/*
 * Turns tag names into tag ids, creating or reviving catalogue rows as needed, and rebuilds a
 * profile's relation rows from them. Nothing here opens or commits a transaction: after a failure,
 * earlier writes may still be pending in the caller's, which must then not be committed.
 */
#include "core/tag_relations.h"

#include <array>
#include <cstdint>

#include "core/audit.h"
#include "core/ids.h"
#include "core/records.h"

namespace halvestra {

Result<std::string> validateTagName(std::string_view name) {
  std::string trimmed = trimSpace(name);
  if (trimmed.empty() || !validText(trimmed, 30)) return fail(bad("标签须为 1–30 字符"));
  return trimmed;
}

namespace {

// Takes the name as given, so callers validate and trim first. The lookup does not filter on
// deleted_at, which is how a deleted tag is found and revived instead of inserted again.
Result<std::string> ensureTagTx(Database& tx, const std::string& name) {
  const SqlValue byName[] = {name};
  auto row = tx.queryRow("SELECT id,updated_at,deleted_at FROM tags WHERE name=?", byName);
  if (!row) return fail(row.error());
  if (!*row) {
    const std::string id = newID();
    const std::string stamp = now();
    const SqlValue args[] = {id, name, stamp, stamp};
    // MAX also covers deleted tags, so a new tag never shares a position with one that may come
    // back. An empty table gives 1.
    auto r = tx.execute(
        "INSERT INTO tags(id,name,sort_order,created_at,updated_at,deleted_at) "
        "VALUES(?,?,(SELECT COALESCE(MAX(sort_order),0)+1 FROM tags),?,?,NULL)",
        args);
    if (!r) return fail(r.error());
    return id;
  }
  const Row& found = **row;
  const auto* id = std::get_if<std::string>(&found[0]);
  const auto* updatedAt = std::get_if<std::string>(&found[1]);
  if (id == nullptr || updatedAt == nullptr) return fail("tag row with a non-text id or version");
  if (!std::holds_alternative<std::monostate>(found[2])) {
    // A deleted tag comes back where it stood in the order. Its version moves past the one it
    // had when it was deleted, so a version read before the deletion stays stale.
    const SqlValue args[] = {nextRevisionStamp(*updatedAt), *id};
    if (auto r = affected(tx.execute("UPDATE tags SET deleted_at=NULL,updated_at=? WHERE id=?", args)); !r) {
      return fail(r.error());
    }
  }
  return *id;
}

}  // namespace

Result<std::vector<std::string>> ensureTagsTx(Database& tx, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    auto id = ensureTagTx(tx, name);
    // Errors from ensureTagTx are still raw; they are mapped here once, and syncProfileTagsTx
    // passes them on unchanged.
    if (!id) return fail(dbErr(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<void> syncProfileTagsTx(Database& tx, std::string_view profileId,
                               const std::vector<std::string>& tags) {
  auto ids = ensureTagsTx(tx, tags);
  if (!ids) return fail(ids.error());
  const SqlValue profile[] = {std::string(profileId)};
  // Old rows go first, so a shortened or reordered list leaves no stale row behind. An empty list
  // ends here with no relations.
  if (auto r = tx.execute("DELETE FROM profile_tags WHERE profile_id=?", profile); !r) {
    return fail(dbErr(r.error()));
  }
  for (size_t i = 0; i < ids->size(); ++i) {
    // The ordinal is zero-based and equals the name's index in the stored list; renaming and
    // deleting a tag use it to find the entry.
    const SqlValue args[] = {std::string(profileId), (*ids)[i], static_cast<int64_t>(i)};
    if (auto r = tx.execute("INSERT INTO profile_tags(profile_id,tag_id,ordinal) VALUES(?,?,?)", args); !r) {
      return fail(dbErr(r.error()));
    }
  }
  return {};
}

}  // namespace halvestra
