/*
 * Keeps the tag catalogue and the copies of tag names held elsewhere in step. Profiles and the
 * desktop create template store names inside JSON, while relation tables link by id, so a rename
 * rewrites the JSON and a deletion also removes the links. The public functions validate input and
 * run the Tx helpers in one transaction, so the copies change together or not at all. Versions are
 * updated_at stamps: a caller's stale stamp is refused, and a changed row gets a later one.
 */
#include "core/tags.h"

#include <compare>
#include <optional>
#include <set>
#include <utility>

#include "core/audit.h"
#include "core/desktop_template.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/tag_relations.h"

namespace halvestra {
namespace {

constexpr std::string_view tagChangedMessage = "标签已被修改，请刷新后重试";
constexpr std::string_view badIdOrVersionMessage = "标签 ID 或版本无效";

// Reads one typed column and turns a missing column or another type into an error. NULL is held as
// std::monostate, so it fails too for the text and integer types used here.
template <class T>
Result<T> column(const Row& row, size_t i) {
  if (i >= row.size()) return fail("tag query: missing column");
  if (const auto* v = std::get_if<T>(&row[i])) return *v;
  return fail("tag query: unexpected column type");
}

// Expects id, name, sort_order, created_at and updated_at as the first five columns and ignores
// what follows, so queries may append a sixth of their own. It does not set profileCount; listTags
// fills that in.
Result<Tag> readTagRow(const Row& row) {
  Tag t;
  auto id = column<std::string>(row, 0);
  auto name = column<std::string>(row, 1);
  auto order = column<int64_t>(row, 2);
  auto created = column<std::string>(row, 3);
  auto updated = column<std::string>(row, 4);
  if (!id || !name || !order || !created || !updated) return fail("tag row with columns of the wrong type");
  t.id = std::move(*id);
  t.name = std::move(*name);
  t.sortOrder = *order;
  t.createdAt = std::move(*created);
  t.updatedAt = std::move(*updated);
  return t;
}

// A profile that carries the tag, with where the tag stands in its list.
struct Carrier {
  std::string profileId;
  std::string configJson;
  // The version as read, which writeProfileConfigTx requires the row still to have.
  std::string updatedAt;
  // Zero-based index into the configuration's tags array.
  int64_t ordinal = 0;
};

// Deleted profiles are not filtered out, so their stored lists are edited as well and stay in step
// with their relation rows. The rows are copied out before the callers start writing to the same
// tables.
Result<std::vector<Carrier>> carriersTx(Database& tx, const std::string& tagId) {
  const SqlValue args[] = {tagId};
  auto rows = tx.query(
      "SELECT p.id,p.config_json,p.updated_at,pt.ordinal FROM profile_tags pt JOIN profiles p ON "
      "p.id=pt.profile_id WHERE pt.tag_id=? ORDER BY p.id",
      args);
  if (!rows) return fail(rows.error());
  std::vector<Carrier> out;
  for (const Row& row : *rows) {
    auto id = column<std::string>(row, 0);
    auto config = column<std::string>(row, 1);
    auto updated = column<std::string>(row, 2);
    auto ordinal = column<int64_t>(row, 3);
    if (!id || !config || !updated || !ordinal) return fail("profile tag row with columns of the wrong type");
    out.push_back({std::move(*id), std::move(*config), std::move(*updated), *ordinal});
  }
  return out;
}

// The profile's stored configuration with the tag list entry at `ordinal` replaced by newName
// or, when newName is empty, removed. The relation row names that position; a list that does
// not hold the tag's name there is refused rather than edited blindly.
Result<std::string> editProfileTags(const Carrier& c, std::string_view oldName, std::string_view newName) {
  auto config = json::parse(c.configJson);
  if (!config || !config->isObject()) return fail("profile " + c.profileId + ": stored configuration unreadable");
  json::Value* tags = nullptr;
  for (auto& [name, value] : config->members()) {
    if (name == "tags") tags = &value;
  }
  // The order of these tests matters: the sign is checked before the cast, the bound before the
  // index, and the type before the text is read. An ordinal of 2 in a list of two names stops at
  // the bound.
  if (tags == nullptr || !tags->isArray() || c.ordinal < 0 ||
      static_cast<size_t>(c.ordinal) >= tags->items().size() ||
      !tags->items()[static_cast<size_t>(c.ordinal)].isString() ||
      tags->items()[static_cast<size_t>(c.ordinal)].asString() != oldName) {
    return fail("profile " + c.profileId + ": stored tag list does not match its tag relations");
  }
  auto& items = tags->items();
  // Empty can stand for removal because validateTagName never lets an empty name reach a rename.
  if (newName.empty()) {
    items.erase(items.begin() + c.ordinal);
  } else {
    items[static_cast<size_t>(c.ordinal)] = json::Value(newName);
  }
  return json::write(*config);
}

Result<void> writeProfileConfigTx(Database& tx, const Carrier& c, const std::string& config,
                                  const std::string& stamp) {
  // The old version is part of the WHERE clause, so the update matches no row if the profile has
  // changed since carriersTx read it.
  const SqlValue args[] = {config, stamp, c.profileId, c.updatedAt};
  return affected(tx.execute("UPDATE profiles SET config_json=?,updated_at=? WHERE id=? AND updated_at=?", args));
}

// Removes a deleted tag from every proxy that carries it. The notes of those proxies get one new
// version, past the latest of theirs, so an edit of the notes read before the deletion is stale.
Result<void> removeProxyTagTx(Database& tx, const std::string& tagId) {
  const SqlValue byTag[] = {tagId};
  auto rows = tx.query(
      "SELECT m.updated_at FROM proxy_metadata m WHERE m.proxy_id IN (SELECT proxy_id FROM proxy_tags WHERE tag_id=?)",
      byTag);
  if (!rows) return fail(rows.error());
  std::optional<std::string> latest;
  for (const Row& row : *rows) {
    auto stamp = column<std::string>(row, 0);
    // One unusable stamp refuses the whole deletion, before anything is written to the proxies.
    if (!stamp || !proxyMetadataStamp(*stamp, false)) {
      return fail(apiError{422, "proxy_metadata_invalid", "代理备注或标签记录不完整，请保留数据后核对"});
    }
    // The comparison is dereferenced without a check because both sides have already passed
    // proxyMetadataStamp.
    if (!latest || *compareStamps(*stamp, *latest) == std::strong_ordering::greater) latest = *stamp;
  }
  // Without metadata rows there is no version to move, but the links below are still removed.
  if (latest) {
    const std::string& latestText = *latest;
    // All affected notes share one stamp. With versions T1 and T3, both become the revision after
    // T3, which is later than either.
    const SqlValue args[] = {nextRevisionStamp(latestText), tagId};
    if (auto r = tx.execute(
            "UPDATE proxy_metadata SET updated_at=? WHERE proxy_id IN (SELECT proxy_id FROM proxy_tags WHERE tag_id=?)",
            args);
        !r) {
      return fail(r.error());
    }
  }
  // This must come last: the two statements above find their proxies through these very rows.
  if (auto r = tx.execute("DELETE FROM proxy_tags WHERE tag_id=?", byTag); !r) return fail(r.error());
  return {};
}

// Creates the tag or revives a deleted one of the same name; an active one is a conflict. The
// lookup includes deleted rows for that reason.
Result<Tag> createTagTx(Database& tx, const std::string& name, const std::string& stamp) {
  const SqlValue byName[] = {name};
  auto found = tx.queryRow("SELECT id,name,sort_order,created_at,updated_at,deleted_at FROM tags WHERE name=?",
                           byName);
  if (!found) return fail(found.error());
  // The next position counts deleted tags too, and is 1 when the table is empty.
  auto next = tx.queryRow("SELECT COALESCE(MAX(sort_order),0)+1 FROM tags");
  if (!next) return fail(next.error());
  auto order = next->has_value() ? column<int64_t>(**next, 0) : Result<int64_t>(fail("no sort order"));
  if (!order) return fail(order.error());
  if (!*found) {
    Tag t{newID(), name, *order, 0, stamp, stamp};
    const SqlValue args[] = {t.id, t.name, t.sortOrder, t.createdAt, t.updatedAt};
    if (auto r = tx.execute(
            "INSERT INTO tags(id,name,sort_order,created_at,updated_at,deleted_at) VALUES(?,?,?,?,?,NULL)", args);
        !r) {
      return fail(r.error());
    }
    return t;
  }
  // Column 5 is deleted_at, and NULL there means the tag is active.
  if (std::holds_alternative<std::monostate>((**found)[5])) return fail(conflict("标签名称已存在"));
  auto t = readTagRow(**found);
  if (!t) return fail(t.error());
  // A tag revived here moves to the end of the order, whereas ensureTagTx leaves it where it
  // stood. Id and creation time are kept in both cases.
  t->sortOrder = *order;
  // Derived from the stored version and not from `stamp`, so the new version follows the old one
  // even if the clock has gone back.
  t->updatedAt = nextRevisionStamp(t->updatedAt);
  const SqlValue args[] = {t->sortOrder, t->updatedAt, t->id};
  if (auto r = affected(tx.execute("UPDATE tags SET deleted_at=NULL,sort_order=?,updated_at=? WHERE id=?", args));
      !r) {
    return fail(r.error());
  }
  return t;
}

// The tag row is changed first, then the name copies in profiles and in the template. The
// profile_tags rows stay as they are, since they refer to the id.
Result<Tag> renameTagTx(Database& tx, const std::string& id, const std::string& name,
                        std::string_view expectedUpdatedAt) {
  const SqlValue byId[] = {id};
  auto found = tx.queryRow(
      "SELECT id,name,sort_order,created_at,updated_at FROM tags WHERE id=? AND deleted_at IS NULL", byId);
  if (!found) return fail(found.error());
  if (!*found) return fail(notFound());
  auto t = readTagRow(**found);
  if (!t) return fail(t.error());
  if (t->updatedAt != expectedUpdatedAt) return fail(conflict(std::string(tagChangedMessage)));
  // An unchanged name succeeds without a new version, and even while batch jobs are pending. The
  // version check comes first, so a stale caller is still refused.
  if (t->name == name) return t;
  if (auto r = rejectPendingTagJobs(tx); !r) return fail(r.error());

  // Keeps the old name, which is needed below to verify and find the entries being replaced.
  const std::string oldName = std::exchange(t->name, name);
  t->updatedAt = nextRevisionStamp(t->updatedAt);
  const SqlValue args[] = {t->name, t->updatedAt, t->id};
  if (auto r = tx.execute("UPDATE tags SET name=?,updated_at=? WHERE id=?", args); !r) return fail(r.error());

  auto carriers = carriersTx(tx, t->id);
  if (!carriers) return fail(carriers.error());
  for (const Carrier& c : *carriers) {
    auto config = editProfileTags(c, oldName, t->name);
    if (!config) return fail(config.error());
    // Each profile gets the tag's new stamp unless its own version is already as late or later;
    // advanceStamp then steps past that one.
    if (auto r = writeProfileConfigTx(tx, c, *config, advanceStamp(c.updatedAt, t->updatedAt)); !r) {
      return fail(r.error());
    }
  }
  if (auto r = replaceTemplateTagTx(tx, oldName, t->name, false, t->updatedAt); !r) return fail(r.error());
  return t;
}

// Marks the tag row deleted instead of removing it, so that its name can be revived later. The
// name is cleared from profiles, proxies and the template before that.
Result<void> deleteTagTx(Database& tx, const std::string& id, std::string_view expectedUpdatedAt) {
  const SqlValue byId[] = {id};
  auto found = tx.queryRow("SELECT name,updated_at FROM tags WHERE id=? AND deleted_at IS NULL", byId);
  if (!found) return fail(found.error());
  if (!*found) return fail(notFound());
  auto name = column<std::string>(**found, 0);
  auto stored = column<std::string>(**found, 1);
  if (!name || !stored) return fail("tag row with columns of the wrong type");
  if (*stored != expectedUpdatedAt) return fail(conflict(std::string(tagChangedMessage)));
  if (auto r = rejectPendingTagJobs(tx); !r) return r;
  const std::string stamp = now();

  // Must be read before the profile_tags rows are deleted, because the query starts from them. The
  // list is used again below to close the gaps in the ordinals.
  auto carriers = carriersTx(tx, id);
  if (!carriers) return fail(carriers.error());
  for (const Carrier& c : *carriers) {
    auto config = editProfileTags(c, *name, "");
    if (!config) return fail(config.error());
    if (auto r = writeProfileConfigTx(tx, c, *config, advanceStamp(c.updatedAt, stamp)); !r) return r;
  }
  if (auto r = removeProxyTagTx(tx, id); !r) return r;
  if (auto r = tx.execute("DELETE FROM profile_tags WHERE tag_id=?", byId); !r) return fail(r.error());
  // Closes the gap so that ordinals match the shortened JSON arrays. For a list a, b, c with b
  // deleted, c moves from 2 to 1, a position the delete above has freed.
  for (const Carrier& c : *carriers) {
    const SqlValue args[] = {c.profileId, c.ordinal};
    if (auto r = tx.execute("UPDATE profile_tags SET ordinal=ordinal-1 WHERE profile_id=? AND ordinal>?", args);
        !r) {
      return fail(r.error());
    }
  }
  if (auto r = replaceTemplateTagTx(tx, *name, "", true, stamp); !r) return r;
  // deleted_at is the plain time of deletion, while updated_at may have to be later to pass the
  // stored version.
  const SqlValue args[] = {stamp, advanceStamp(*stored, stamp), id};
  return affected(tx.execute("UPDATE tags SET deleted_at=?,updated_at=? WHERE id=?", args));
}

}  // namespace

// Answers a version later than the stored one, preferring the proposed stamp. If that is equal,
// earlier or cannot be compared, the next revision of the stored stamp is used: stored at second 5
// and proposed at second 3 gives the revision after second 5.
std::string advanceStamp(std::string_view stored, std::string_view proposed) {
  const auto order = compareStamps(proposed, stored);
  if (order && *order == std::strong_ordering::greater) return std::string(proposed);
  return nextRevisionStamp(stored);
}

// Looks at both batch tables as a whole and not at one tag, so an unfinished batch blocks a rename
// or deletion even if it does not involve the tag. Interrupted batches count as unfinished.
Result<void> rejectPendingTagJobs(Database& tx) {
  auto row = requireRow(tx.queryRow(
      "SELECT (SELECT count(*) FROM profile_batches WHERE state IN ('queued','running','interrupted'))+"
      "(SELECT count(*) FROM profile_change_batches WHERE state IN ('queued','running','interrupted'))"));
  if (!row) return fail(row.error());
  auto pending = column<int64_t>(*row, 0);
  if (!pending) return fail(pending.error());
  if (*pending > 0) return fail(conflict("请先完成或取消未结束的批量任务，再修改标签名称或删除标签"));
  return {};
}

Result<void> replaceTemplateTagTx(Database& tx, std::string_view oldName, std::string_view newName,
                                  bool remove, std::string_view stamp) {
  auto row = tx.queryRow("SELECT config_json,updated_at FROM desktop_create_template WHERE id=1");
  if (!row) return fail(row.error());
  // No template has been saved, so there is nothing to update.
  if (!*row) return {};
  auto config = column<std::string>(**row, 0);
  auto stored = column<std::string>(**row, 1);
  if (!config || !stored) return fail("template row with columns of the wrong type");
  DesktopCreateTemplate t;
  auto value = json::parse(*config);
  if (!value) return fail(wrap(value.error(), "stored desktop create template"));
  if (auto r = json::decodeInto(*value, t); !r) return fail(wrap(r.error(), "stored desktop create template"));

  std::vector<std::string> tags;
  bool matched = false;
  // Rebuilds the list in order: a renamed tag keeps its place and a removed one is skipped. The
  // other strings are moved out of t.tags, so t must not be written until the new list is put
  // back.
  for (std::string& tag : t.tags) {
    if (tag != oldName) {
      tags.push_back(std::move(tag));
      continue;
    }
    matched = true;
    if (!remove) tags.emplace_back(newName);
  }
  // A template without the tag keeps its version, so an edit of it that is under way does not turn
  // stale.
  if (!matched) return {};
  t.tags = std::move(tags);
  // The version inside the stored configuration stays that of the last save; the row's
  // updated_at is the version readers answer and saves check.
  const SqlValue args[] = {json::write(json::toValue(t)), advanceStamp(*stored, stamp)};
  return affected(tx.execute("UPDATE desktop_create_template SET config_json=?,updated_at=? WHERE id=1", args));
}

Result<std::vector<Tag>> listTags(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<Tag>> {
    // The test for deleted profiles sits in the join and not in WHERE, so a tag whose profiles are
    // all deleted is still listed. count(p.id) skips the NULLs of unmatched rows and gives 0
    // there.
    auto rows = db.query(
        "SELECT t.id,t.name,t.sort_order,t.created_at,t.updated_at,count(p.id) FROM tags t "
        "LEFT JOIN profile_tags pt ON pt.tag_id=t.id "
        "LEFT JOIN profiles p ON p.id=pt.profile_id AND p.deleted_at IS NULL "
        "WHERE t.deleted_at IS NULL GROUP BY t.id ORDER BY t.sort_order,t.id");
    if (!rows) return fail(rows.error());
    std::vector<Tag> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      auto t = readTagRow(row);
      if (!t) return fail(t.error());
      auto count = column<int64_t>(row, 5);
      if (!count) return fail(count.error());
      t->profileCount = *count;
      out.push_back(std::move(*t));
    }
    return out;
  });
}

// An empty id creates a tag and a non-empty one renames it. Only a rename needs a valid id and the
// version the caller last read.
Result<Tag> saveTag(Store& store, std::string_view id, std::string_view name, std::string_view expectedUpdatedAt) {
  auto trimmed = validateTagName(name);
  if (!trimmed) return fail(trimmed.error());
  const bool rename = !id.empty();
  if (rename && (!isID(id) || expectedUpdatedAt.empty())) return fail(bad(std::string(badIdOrVersionMessage)));
  const std::string stamp = now();
  return store.withConnection([&](Database& db) -> Result<Tag> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // The helpers are given the connection itself; their statements belong to the transaction
    // begun on it above.
    auto t = rename ? renameTagTx(db, std::string(id), *trimmed, expectedUpdatedAt) : createTagTx(db, *trimmed, stamp);
    if (!t) return fail(dbErr(t.error()));
    // Recorded before the commit, so the change and its audit entry are stored together. The id
    // comes from the result because a created tag has none until then.
    if (auto r = auditTx(db, rename ? "update" : "create", "tag", t->id, "标签目录已保存"); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return t;
  });
}

Result<void> deleteTag(Store& store, std::string_view id, std::string_view expectedUpdatedAt) {
  if (!isID(id) || expectedUpdatedAt.empty()) return fail(bad(std::string(badIdOrVersionMessage)));
  const std::string tagId(id);
  return mutate(store, "delete", "tag", tagId, "标签已停用并解除环境关联",
                [&](Database& tx) { return deleteTagTx(tx, tagId, expectedUpdatedAt); });
}

// Takes the complete order: distinct ids, as many as there are active tags, each found active
// below. Together these prove that the list is exactly the active set. With A, B and C active, the
// list A, B, D passes the count but fails when D is looked up.
Result<void> reorderTags(Store& store, const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 10000) return fail(bad("标签顺序无效"));
  // The views point into `ids`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!isID(id) || !seen.insert(id).second) return fail(bad("标签顺序包含无效或重复 ID"));
  }
  return mutate(store, "reorder", "tag", "", "标签顺序已调整", [&](Database& tx) -> Result<void> {
    auto count = requireRow(tx.queryRow("SELECT count(*) FROM tags WHERE deleted_at IS NULL"));
    if (!count) return fail(count.error());
    auto active = column<int64_t>(*count, 0);
    if (!active) return fail(active.error());
    if (*active != static_cast<int64_t>(ids.size())) return fail(conflict("标签列表已变化，请刷新后重试"));
    for (size_t i = 0; i < ids.size(); ++i) {
      const SqlValue byId[] = {ids[i]};
      auto row = requireRow(tx.queryRow("SELECT updated_at FROM tags WHERE id=? AND deleted_at IS NULL", byId));
      if (!row) return fail(row.error());
      auto stored = column<std::string>(*row, 0);
      if (!stored) return fail(stored.error());
      // Positions run from 1 to n. Tags that keep their place get a new version too, so a rename
      // or deletion based on the earlier listing is refused.
      const SqlValue args[] = {static_cast<int64_t>(i + 1), nextRevisionStamp(*stored), ids[i]};
      if (auto r = affected(
              tx.execute("UPDATE tags SET sort_order=?,updated_at=? WHERE id=? AND deleted_at IS NULL", args));
          !r) {
        return r;
      }
    }
    return {};
  });
}

}  // namespace halvestra
