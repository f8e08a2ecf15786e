/*
 * Reads, replaces, hashes and searches the notes and ordered tags attached to stored proxies.
 * Input is checked before a connection is taken, and rows coming back are checked again, so a
 * damaged row ends the call with an error instead of reaching the client. A proxy without a notes
 * row is a valid record with empty notes and an empty updatedAt, but tag links are accepted only
 * beside a notes row. Saving reads the record, compares both stamps, writes, reads again and
 * commits, all in one transaction, which makes updatedAt the version that the next save must
 * present.
 */
#include "proxies/proxy_metadata.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/tag_relations.h"
#include "proxies/stored_digest.h"

namespace halvestra {
namespace {

constexpr size_t maxTags = 20;
constexpr size_t maxTargets = 100;

// Null for a missing column, an SQL NULL or another type, so one pointer test covers all three.
// The pointer refers into the row and is valid only while the row lives.
const std::string* textAt(const Row& row, size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}
// A column past the end of the row counts as not null, so a short row cannot pass for an absent
// record.
bool nullAt(const Row& row, size_t i) { return i < row.size() && std::holds_alternative<std::monostate>(row[i]); }
const int64_t* intAt(const Row& row, size_t i) { return i < row.size() ? std::get_if<int64_t>(&row[i]) : nullptr; }

// A stored tag name that is canonical already.
bool storedTagName(const std::string& name) {
  // Being valid is not enough: a name that validation would return in a changed form is refused as
  // well.
  auto checked = validateTagName(name);
  return checked && *checked == name;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The bytes C3 A9 give 1,
// because A9 & C0 is 80. The result is a character count only for valid UTF-8, so check the text
// first.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

apiError proxyMetadataFormatInvalid() { return bad(std::string(proxyMetadataFormatMessage)); }

// For stored rows that break the rules; bad input gets the format error instead.
apiError proxyMetadataInvalid() {
  return apiError{422, "proxy_metadata_invalid", "代理备注或标签记录不完整，请保留数据后核对"};
}

bool proxyMetadataNotes(std::string_view text) {
  // The byte limit comes first and bounds the loop. 2000 four-byte characters take 8000 bytes, so
  // it does not cut into the character limit.
  if (text.size() > 8192) return false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = json::measureUtf8Sequence(text, i);
    // A length of 0 means no valid sequence starts here; without this return, i would never
    // advance.
    if (n == 0) return false;
    const auto b = static_cast<unsigned char>(text[i]);
    // Keeps the payload bits of the lead byte, then appends six bits per continuation byte. C2 85
    // gives 02, then (02 << 6) | 05 = 85, a control character that the next check refuses.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp != '\n' && cp != '\t' && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) return false;
    if (++count > 2000) return false;
    i += n;
  }
  return true;
}

// Checks form only, without the database: whether the tags exist and the stamps are current is
// decided in putProxyMetadata. The creation stamp is required, while an empty expectedUpdatedAt
// stands for a proxy whose notes were never saved.
Result<void> validate(const proxyMetadataInput& in) {
  if (!proxyMetadataStamp(in.expectedProxyCreatedAt, false) || !proxyMetadataStamp(in.expectedUpdatedAt, true) ||
      !proxyMetadataNotes(in.notes) || in.tagIds.size() > maxTags) {
    return fail(proxyMetadataFormatInvalid());
  }
  std::set<std::string_view> seen;
  for (const std::string& id : in.tagIds) {
    // insert().second is false for an id already seen, so a repeated tag is refused, not merged.
    if (!isID(id) || !seen.insert(id).second) return fail(proxyMetadataFormatInvalid());
  }
  return {};
}

Result<void> validate(const proxyMetadataMatchInput& in) {
  // The notes rule runs before codePoints, which needs valid UTF-8. An empty tagId means no tag
  // condition.
  if (in.targets.empty() || in.targets.size() > maxTargets || !proxyMetadataNotes(in.notesQuery) ||
      codePoints(in.notesQuery) > 100 || (!in.tagId.empty() && !isID(in.tagId))) {
    return fail(proxyMetadataFormatInvalid());
  }
  std::set<std::string_view> seen;
  for (const proxyMetadataMatchTarget& t : in.targets) {
    if (!isID(t.proxyId) || !seen.insert(t.proxyId).second || !proxyMetadataStamp(t.proxyCreatedAt, false)) {
      return fail(proxyMetadataFormatInvalid());
    }
  }
  return {};
}

// Runs two queries, so the caller must hold a transaction for the record and its tags to belong to
// one state. Also serves putProxyMetadata, before and after its writes.
Result<proxyMetadata> readProxyMetadata(const Context& ctx, Database& tx, const std::string& proxyId) {
  if (!isID(proxyId)) return fail(proxyMetadataFormatInvalid());
  const SqlValue byId[] = {proxyId};
  // The LEFT JOIN still returns the proxy when it has no notes row; both metadata columns are then
  // NULL.
  auto head = requireRow(tx.queryRow(
      "SELECT p.created_at,m.notes,m.updated_at FROM proxies p LEFT JOIN proxy_metadata m ON m.proxy_id=p.id WHERE "
      "p.id=?",
      byId));
  if (!head) return fail(dbErr(head.error()));
  const std::string* created = textAt(*head, 0);
  if (!created || !proxyMetadataStamp(*created, false)) return fail(proxyMetadataInvalid());
  proxyMetadata record;
  record.proxyId = proxyId;
  record.proxyCreatedAt = *created;
  // Both columns must be NULL to count as absent. If only one is, the branch below finds a null
  // pointer and reports a damaged record.
  const bool noNotes = nullAt(*head, 1) && nullAt(*head, 2);
  if (!noNotes) {
    const std::string* notes = textAt(*head, 1);
    const std::string* updated = textAt(*head, 2);
    if (!notes || !updated || !proxyMetadataNotes(*notes) || !proxyMetadataStamp(*updated, false)) {
      return fail(proxyMetadataInvalid());
    }
    record.notes = *notes;
    record.updatedAt = *updated;
  }
  auto tags = tx.query(
      "SELECT r.ordinal,t.id,t.name,t.deleted_at FROM proxy_tags r JOIN tags t ON t.id=r.tag_id WHERE r.proxy_id=? "
      "ORDER BY r.ordinal",
      byId);
  if (!tags) return fail(tags.error());
  int64_t previous = -1;
  for (const Row& row : *tags) {
    const int64_t* ordinal = intAt(row, 0);
    const std::string* id = textAt(row, 1);
    const std::string* name = textAt(row, 2);
    // Ordinals must rise strictly within 0 to 19, but gaps are fine: 0, 2 is valid after the tag
    // at 1 was deleted. Links without a notes row, or to a deleted tag, make the whole record
    // invalid.
    if (noNotes || !ordinal || *ordinal <= previous || *ordinal >= 20 || !nullAt(row, 3) || !id || !isID(*id) ||
        !name || !storedTagName(*name) || record.tags.size() >= maxTags) {
      return fail(proxyMetadataInvalid());
    }
    previous = *ordinal;
    record.tags.push_back({*id, *name});
  }
  if (auto err = ctx.err()) return fail(*err);
  return record;
}

Result<proxyMetadata> getProxyMetadata(Store& store, const Context& ctx, const std::string& proxyId) {
  return store.withConnection([&](Database& db) -> Result<proxyMetadata> {
    // A save committed between the two reads must not mix old notes with new tags, hence a
    // transaction even for reading.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    return readProxyMetadata(ctx, db, proxyId);
  });
}

Result<proxyMetadata> putProxyMetadata(Store& store, const Context& ctx, const std::string& proxyId,
                                       const proxyMetadataInput& in) {
  if (!isID(proxyId) || !validate(in)) return fail(proxyMetadataFormatInvalid());
  return store.withConnection([&](Database& db) -> Result<proxyMetadata> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto current = readProxyMetadata(ctx, db, proxyId);
    if (!current) return fail(current.error());
    // The creation stamp catches a proxy recreated under the same id, updatedAt a save made since
    // the client's read. On a first save both updatedAt values are empty and match.
    if (in.expectedProxyCreatedAt != current->proxyCreatedAt || in.expectedUpdatedAt != current->updatedAt) {
      return fail(conflict("代理备注或标签已变化，请重新读取后编辑"));
    }
    // Every tag is checked before the first write. Only an empty name is refused here; the full
    // name rule is applied by the read before commit.
    for (const std::string& tagId : in.tagIds) {
      const SqlValue args[] = {tagId};
      auto row = tx->db().queryRow("SELECT name FROM tags WHERE id=? AND deleted_at IS NULL", args);
      if (!row || !*row) return fail(conflict("所选标签已变化，请刷新标签后编辑"));
      const std::string* name = textAt(**row, 0);
      if (!name || name->empty()) return fail(proxyMetadataInvalid());
    }
    // Derived from the previous stamp and not from the clock alone, because two saves with equal
    // stamps could not be told apart by the version check.
    const std::string stamp = nextRevisionStamp(current->updatedAt);
    // An empty updatedAt means that no row exists yet, since a stored empty stamp would have
    // failed the read.
    if (!current->updatedAt.empty()) {
      const SqlValue args[] = {in.notes, stamp, proxyId, current->updatedAt};
      auto changed = db.execute("UPDATE proxy_metadata SET notes=?,updated_at=? WHERE proxy_id=? AND updated_at=?", args);
      if (!changed) return fail(dbErr(changed.error()));
      // The WHERE clause repeats the version, so zero changed rows means that the version read
      // above is no longer stored.
      if (*changed != 1) return fail(conflict("代理备注版本已变化"));
    } else {
      const SqlValue args[] = {proxyId, in.notes, stamp};
      if (auto r = db.execute("INSERT INTO proxy_metadata(proxy_id,notes,updated_at) VALUES(?,?,?)", args); !r) {
        return fail(dbErr(r.error()));
      }
    }
    // The tag list is replaced as a whole: old links go first, then list positions become the
    // ordinals, so {b, a} stores b at 0 and a at 1.
    const SqlValue byProxy[] = {proxyId};
    if (auto r = db.execute("DELETE FROM proxy_tags WHERE proxy_id=?", byProxy); !r) return fail(dbErr(r.error()));
    for (size_t i = 0; i < in.tagIds.size(); ++i) {
      const SqlValue args[] = {proxyId, in.tagIds[i], static_cast<int64_t>(i)};
      if (auto r = db.execute("INSERT INTO proxy_tags(proxy_id,tag_id,ordinal) VALUES(?,?,?)", args); !r) {
        return fail(dbErr(r.error()));
      }
    }
    // The detail is a fixed sentence; the notes themselves must stay out of the audit table.
    const SqlValue audit[] = {proxyId, now(), std::string("代理本机备注和标签已保存")};
    if (auto r = db.execute(
            "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES('update','proxy_metadata',?,?,?)",
            audit);
        !r) {
      return fail(r.error());
    }
    // Reading back before the commit puts the written rows through the same checks, and a record
    // that fails them is never committed.
    auto saved = readProxyMetadata(ctx, db, proxyId);
    if (!saved) return fail(saved.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return saved;
  });
}

// Both queries are ordered, because the hash depends on row order and equal data must give equal
// digests. A row that breaks the rules fails the call, so a digest exists only for data that
// passed.
Result<std::array<uint8_t, 32>> proxyMetadataDigest(const Context& ctx, Database& db) {
  Sha256 digest;
  auto notes = db.query(
      "SELECT m.proxy_id,m.notes,m.updated_at,p.created_at FROM proxy_metadata m JOIN proxies p ON p.id=m.proxy_id "
      "ORDER BY m.proxy_id");
  if (!notes) return fail(notes.error());
  for (const Row& row : *notes) {
    const std::string *id = textAt(row, 0), *text = textAt(row, 1), *updated = textAt(row, 2),
                      *created = textAt(row, 3);
    if (!id || !isID(*id) || !text || !proxyMetadataNotes(*text) || !updated || !proxyMetadataStamp(*updated, false) ||
        !created || !proxyMetadataStamp(*created, false)) {
      return fail(proxyMetadataInvalid());
    }
    // Writing each row as a JSON array keeps field boundaries distinct: "ab","c" and "a","bc" hash
    // differently. Changing the fields or their order changes the digest.
    json::Value line = json::Value::array();
    line.push(*id);
    line.push(*text);
    line.push(*updated);
    line.push(*created);
    digest.update(json::write(line) + "\n");
  }
  auto links = db.query(
      "SELECT r.proxy_id,r.tag_id,r.ordinal,t.name,t.deleted_at FROM proxy_tags r JOIN tags t ON t.id=r.tag_id ORDER "
      "BY r.proxy_id,r.ordinal");
  if (!links) return fail(links.error());
  for (const Row& row : *links) {
    const std::string *proxy = textAt(row, 0), *tag = textAt(row, 1), *name = textAt(row, 3);
    const int64_t* ordinal = intAt(row, 2);
    // Unlike the per-proxy read, this checks the range of each ordinal but not that ordinals
    // differ within a proxy.
    if (!proxy || !isID(*proxy) || !tag || !isID(*tag) || !ordinal || *ordinal < 0 || *ordinal > 19 || !name ||
        !storedTagName(*name) || !nullAt(row, 4)) {
      return fail(proxyMetadataInvalid());
    }
    json::Value line = json::Value::array();
    line.push(*proxy);
    line.push(*tag);
    line.push(*ordinal);
    line.push(*name);
    digest.update(json::write(line) + "\n");
  }
  if (auto err = ctx.err()) return fail(*err);
  return digest.final();
}

Result<std::function<Result<void>()>> proxyMetadataMigrationGuard(const Context& parent, Database& db) {
  // The first message is worded for a check that could not be completed, the second for a digest
  // that changed.
  return storedDigestGuard(parent, db, proxyMetadataDigest,
                           "代理备注或标签完整核对失败，原数据保持",
                           "代理备注或标签在迁移中变化，原数据保持");
}

// Checks the whole list before matching anything: one missing, recreated or damaged proxy fails
// the search, so a client never gets a partial answer.
Result<proxyMetadataMatchResult> matchProxyMetadata(Store& store, const Context& ctx,
                                                    const std::vector<proxyMetadataMatchTarget>& targets,
                                                    const std::string& notesQuery, const std::string& tagId) {
  proxyMetadataMatchInput input{targets, notesQuery, tagId};
  if (auto r = validate(input); !r) return fail(r.error());
  const apiError listChanged = conflict("代理列表已变化，请刷新完整列表后重新检索");
  return store.withConnection([&](Database& db) -> Result<proxyMetadataMatchResult> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // One question mark per target, so three targets give "?,?,?". Both queries below reuse this
    // text with the same ids, which are bound and not pasted into the SQL.
    std::string placeholders;
    std::vector<SqlValue> ids;
    std::map<std::string, std::string, std::less<>> sent;
    for (const proxyMetadataMatchTarget& t : targets) {
      if (!placeholders.empty()) placeholders += ',';
      placeholders += '?';
      ids.emplace_back(t.proxyId);
      sent[t.proxyId] = t.proxyCreatedAt;
    }
    auto proxies = db.query(
        "SELECT p.id,p.created_at,m.notes,m.updated_at FROM proxies p LEFT JOIN proxy_metadata m ON m.proxy_id=p.id "
        "WHERE p.id IN (" + placeholders + ") LIMIT 101",
        ids);
    if (!proxies) return fail(proxies.error());
    std::map<std::string, proxyMetadata, std::less<>> records;
    // Proxies that have a notes row. A tag link to one outside this set is damage, as in
    // readProxyMetadata.
    std::set<std::string, std::less<>> withNotes;
    for (const Row& row : *proxies) {
      const std::string *id = textAt(row, 0), *created = textAt(row, 1);
      if (!id || !created) return fail(listChanged);
      auto target = sent.find(*id);
      if (records.size() >= targets.size() || target == sent.end() || *created != target->second ||
          !proxyMetadataStamp(*created, false)) {
        return fail(listChanged);
      }
      const bool noNotes = nullAt(row, 2) && nullAt(row, 3);
      const std::string *notes = textAt(row, 2), *updated = textAt(row, 3);
      if (!noNotes && (!notes || !updated)) return fail(listChanged);
      proxyMetadata record;
      record.proxyId = *id;
      record.proxyCreatedAt = *created;
      if (!noNotes) {
        if (!proxyMetadataNotes(*notes) || !proxyMetadataStamp(*updated, false)) return fail(proxyMetadataInvalid());
        record.notes = *notes;
        record.updatedAt = *updated;
        withNotes.insert(*id);
      }
      records[*id] = std::move(record);
    }
    // Proxies that no longer exist return no row, so fewer records than targets means an outdated
    // list.
    if (records.size() < targets.size()) return fail(listChanged);
    // A missing or deleted tag is reported as a conflict; otherwise the client would take it for a
    // search without matches.
    if (!tagId.empty()) {
      const SqlValue args[] = {tagId};
      auto tag = db.queryRow("SELECT name,deleted_at FROM tags WHERE id=?", args);
      const std::string* name = tag && *tag ? textAt(**tag, 0) : nullptr;
      if (!name || !storedTagName(*name) || !nullAt(**tag, 1)) {
        return fail(conflict("标签目录已变化，请刷新后重新检索"));
      }
    }
    // The LEFT JOIN keeps links whose tag row is gone, with a NULL name, so that they are refused
    // below and not silently dropped. 100 targets with 20 tags make 2000 rows at most; row 2001
    // proves an excess.
    auto links = db.query(
        "SELECT r.proxy_id,r.tag_id,r.ordinal,t.name,t.deleted_at FROM proxy_tags r LEFT JOIN tags t ON t.id=r.tag_id "
        "WHERE r.proxy_id IN (" + placeholders + ") ORDER BY r.proxy_id,r.ordinal LIMIT 2001",
        ids);
    if (!links) return fail(links.error());
    if (links->size() > 2000) return fail(proxyMetadataInvalid());
    // The last ordinal seen per proxy, used to require strictly rising ordinals within each proxy.
    std::map<std::string, int64_t, std::less<>> lastOrdinal;
    for (const Row& row : *links) {
      const std::string *proxy = textAt(row, 0), *tag = textAt(row, 1), *name = textAt(row, 3);
      const int64_t* ordinal = intAt(row, 2);
      if (!proxy || !withNotes.contains(*proxy)) return fail(proxyMetadataInvalid());
      proxyMetadata& record = records[*proxy];
      auto last = lastOrdinal.find(*proxy);
      if (record.tags.size() >= maxTags || !ordinal || *ordinal < 0 || *ordinal > 19 ||
          (last != lastOrdinal.end() && *ordinal <= last->second) || !tag || !isID(*tag) || !name ||
          !nullAt(row, 4) || !storedTagName(*name)) {
        return fail(proxyMetadataInvalid());
      }
      lastOrdinal[*proxy] = *ordinal;
      record.tags.push_back({*tag, *name});
    }
    proxyMetadataMatchResult result;
    result.checkedAt = now();
    result.checkedCount = static_cast<int64_t>(targets.size());
    // Walks the targets and not the map, which is sorted by id, to keep the client's order.
    for (const proxyMetadataMatchTarget& t : targets) {
      const proxyMetadata& record = records[t.proxyId];
      // A plain byte search: letter case counts, a line feed can be part of the query, and an
      // empty query is found in any notes.
      if (record.notes.find(notesQuery) == std::string::npos) continue;
      if (!tagId.empty()) {
        bool carries = false;
        for (const proxyMetadataTag& tag : record.tags) carries = carries || tag.id == tagId;
        if (!carries) continue;
      }
      result.matches.push_back({record.proxyId, record.proxyCreatedAt, record.updatedAt});
    }
    // A call cancelled meanwhile returns its error, not the result.
    if (auto err = ctx.err()) return fail(*err);
    return result;
  });
}

}  // namespace halvestra
