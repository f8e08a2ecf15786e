/*
 * Changes a profile's favourite mark or sort position, using updatedAt as an optimistic lock.
 * Arguments are checked before the store is touched; one transaction then compares the stored
 * version with the caller's, writes the change and moves the stamp together with an audit row.
 * Failures return before the commit, so a refused request keeps none of its writes. The
 * single-profile calls read the profile back inside the transaction, which gives the client the
 * updatedAt its next change must send.
 */
#include "profiles/favorites_sort.h"

#include <openssl/rand.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace halvestra {
namespace {

// Deleted and changed profiles share this text, so the client cannot tell the two apart by it.
constexpr std::string_view kChangedMessage = "环境已删除或已变化，请刷新后重试";

// The version columns of a profile, as the guard of every change here reads them.
struct StoredVersion {
  // Stays empty if the column holds no text. The public functions refuse an empty expected
  // version, so such a row cannot match.
  std::string updatedAt;
  bool deleted = false;
};

// Reads updated_at and deleted_at of a profile. A missing profile is the store's "no row".
Result<StoredVersion> readVersionTx(Database& tx, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = requireRow(tx.queryRow("SELECT updated_at,deleted_at FROM profiles WHERE id=?", args));
  if (!row) return fail(row.error());
  StoredVersion v;
  if (const auto* s = std::get_if<std::string>(&(*row)[0])) v.updatedAt = *s;
  // A NULL column arrives as monostate; whatever else deleted_at holds means the profile is in the
  // recycle bin.
  v.deleted = !std::holds_alternative<std::monostate>((*row)[1]);
  return v;
}

// The stored updated_at of a profile that is outside the recycle bin and still at the version
// the client saw; else 404 for an unknown profile and 409 for a moved or deleted one.
Result<std::string> checkedStampTx(Database& tx, const std::string& id, const std::string& expectedUpdatedAt) {
  auto v = readVersionTx(tx, id);
  if (!v) return fail(dbErr(v.error()));
  // The stamps are compared as text, not as times, so another spelling of the same instant counts
  // as a change.
  if (v->deleted || v->updatedAt != expectedUpdatedAt) return fail(conflict(std::string(kChangedMessage)));
  return v->updatedAt;
}

// Moves the profile's version past the stored one and writes the audit row. The conditions of
// the update repeat the guard inside the write itself.
Result<void> moveStampTx(Database& tx, const std::string& id, const std::string& stored, std::string_view action,
                         std::string_view detail) {
  // The new stamp is derived from the stored one, so it moves forward even when the clock has not.
  const SqlValue args[] = {nextRevisionStamp(stored), id, stored};
  if (auto r = affected(
          tx.execute("UPDATE profiles SET updated_at=? WHERE id=? AND updated_at=? AND deleted_at IS NULL", args));
      !r) {
    return r;
  }
  // The audit row belongs to the caller's transaction: if it cannot be written, the error stops
  // the commit and the change goes too.
  return auditTx(tx, action, "profile", id, detail);
}

// Updates an existing position row and never inserts one. It leaves updated_at alone, so the
// caller must follow it with moveStampTx.
Result<void> setSortOrderTx(Database& tx, const std::string& id, int64_t order) {
  const SqlValue args[] = {order, id};
  return affected(tx.execute("UPDATE profile_sort SET sort_order=? WHERE profile_id=?", args));
}

// A uniform integer from 1 to 1,000,000,000 from the cryptographic random source.
Result<int64_t> drawPosition() {
  constexpr uint32_t range = 1'000'000'000;
  // The largest multiple of the range that fits in 32 bits; values at or above it are drawn
  // again so that every position is equally likely.
  constexpr uint32_t limit = (UINT32_MAX / range) * range;
  // The division gives 4, so limit is 4,000,000,000 and about 7% of the draws are repeated. A draw
  // of 3,999,999,999 becomes position 1,000,000,000, and 2,000,000,000 becomes 1.
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("random source failed");
    // The bytes are widened before the shift; as a plain int, a first byte of 128 or more shifted
    // by 24 would not fit.
    const uint32_t n = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    if (n < limit) return int64_t(n % range) + 1;
  }
}

}  // namespace

// A favourite is the presence of a row in profile_favorites. The version is checked before the
// states are compared, so a stale request gets 409 even if it asks for the state already stored.
Result<Profile> setProfileFavorite(Store& store, const std::string& id, const std::string& expectedUpdatedAt,
                                   bool favorite) {
  if (!isID(id) || expectedUpdatedAt.empty()) return fail(bad("环境收藏请求无效"));
  return store.withConnection([&](Database& db) -> Result<Profile> {
    // A plain BEGIN takes SQLite's write lock at the first write, so a request that matches the
    // stored state stays a read.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto stored = checkedStampTx(db, id, expectedUpdatedAt);
    if (!stored) return fail(stored.error());
    const SqlValue args[] = {id};
    // EXISTS yields one row holding 0 or 1, so a profile that is not a favourite is not mistaken
    // for a missing row.
    auto exists = requireRow(db.queryRow("SELECT EXISTS(SELECT 1 FROM profile_favorites WHERE profile_id=?)", args));
    if (!exists) return fail(exists.error());
    const auto* flag = std::get_if<int64_t>(&(*exists)[0]);
    const bool isFavorite = flag != nullptr && *flag != 0;
    if (isFavorite != favorite) {
      if (favorite) {
        const SqlValue ins[] = {id, now()};
        if (auto r = db.execute("INSERT INTO profile_favorites(profile_id,created_at) VALUES(?,?)", ins); !r) {
          return fail(r.error());
        }
      } else if (auto r = affected(db.execute("DELETE FROM profile_favorites WHERE profile_id=?", args)); !r) {
        return fail(r.error());
      }
      if (auto r = moveStampTx(db, id, *stored, favorite ? "favorite_add" : "favorite_remove",
                               favorite ? "环境已加入收藏" : "环境已取消收藏");
          !r) {
        return fail(r.error());
      }
    }
    // Read after the stamp has moved, so the answer carries the new updatedAt, and before the
    // commit, so no other change can slip in between.
    auto profile = getProfileTx(db, id);
    if (!profile) return fail(profile.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return profile;
  });
}

Result<Profile> setProfileSort(Store& store, const std::string& id, const std::string& expectedUpdatedAt,
                               int64_t sortOrder) {
  // Both bounds are inclusive: 1,000,000,000 passes and 1,000,000,001 is refused.
  if (!isID(id) || expectedUpdatedAt.empty() || sortOrder < minProfileSortOrder || sortOrder > maxProfileSortOrder) {
    return fail(bad("环境排序请求无效"));
  }
  return store.withConnection([&](Database& db) -> Result<Profile> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto stored = checkedStampTx(db, id, expectedUpdatedAt);
    if (!stored) return fail(stored.error());
    if (auto r = setSortOrderTx(db, id, sortOrder); !r) return fail(r.error());
    if (auto r = moveStampTx(db, id, *stored, "sort", "环境自定义排序已设置"); !r) return fail(r.error());
    auto profile = getProfileTx(db, id);
    if (!profile) return fail(profile.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return profile;
  });
}

Result<int64_t> randomizeProfileSort(Store& store, const std::vector<ProfileChangeRow>& rows) {
  if (rows.empty() || rows.size() > maxRandomSortRows) return fail(bad("随机排序一次仅支持 1–1,000 个环境"));
  // The views point into the caller's rows, which outlive this set.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<int64_t> drawn;
  std::vector<int64_t> positions;
  positions.reserve(rows.size());
  for (const ProfileChangeRow& row : rows) {
    if (!isID(row.profileId) || row.expectedUpdatedAt.empty() || !seen.insert(row.profileId).second) {
      return fail(bad("环境 ID 或版本无效，或包含重复环境"));
    }
    // Draws again when the position is already taken in this request. With at most 1000 of
    // 1,000,000,000 positions in use, repeats are rare and the loop ends quickly.
    for (;;) {
      auto p = drawPosition();
      if (!p) return fail(p.error());
      if (drawn.insert(*p).second) {
        positions.push_back(*p);
        break;
      }
    }
  }
  return store.withConnection([&](Database& db) -> Result<int64_t> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    for (size_t i = 0; i < rows.size(); ++i) {
      const ProfileChangeRow& row = rows[i];
      auto v = readVersionTx(db, row.profileId);
      if (!v) {
        // A missing profile is a 409 here, not the 404 of the single-profile calls.
        if (is<NoRow>(v.error())) return fail(conflict("所选环境不存在，请刷新后重试"));
        return fail(v.error());
      }
      if (v->deleted || v->updatedAt != row.expectedUpdatedAt) {
        return fail(conflict("所选环境已删除或已变化，请刷新后重试"));
      }
      // positions[i] belongs to rows[i], since the loop above adds exactly one position per row in
      // the same order.
      if (auto r = setSortOrderTx(db, row.profileId, positions[i]); !r) return fail(r.error());
      if (auto r = moveStampTx(db, row.profileId, v->updatedAt, "random_sort", "环境随机自定义排序已设置"); !r) {
        return fail(r.error());
      }
    }
    // A refusal at a later row returns before this point, so the rows already updated are rolled
    // back with it.
    if (auto r = tx->commit(); !r) return fail(r.error());
    return static_cast<int64_t>(rows.size());
  });
}

}  // namespace halvestra
