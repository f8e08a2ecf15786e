/*
 * Changes many profiles as one stored batch: a request is validated and previewed, saved with one
 * item per row, then worked row by row in the background. Progress lives in the database, so
 * cancelling, resuming and the worker meet only through the stored states. Each row commits by
 * itself, so a failed row leaves the earlier ones changed. The worker claims a row, applies it
 * under the manager mutex and books a failure separately, because the failed row's own transaction
 * has rolled back. Where both are needed, the manager mutex is taken before the store's
 * connection.
 */
#include "profiles/change_batches.h"

#include <openssl/sha.h>

#include <cassert>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profile_batch_recovery.h"
#include "core/profiles.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "core/tag_relations.h"
#include "internal/base/codec.h"
#include "internal/base/context.h"
#include "profiles/batch_worker.h"
#include "profiles/profile_batch_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// The LEFT JOIN keeps a batch without items, and COALESCE turns its NULL sums into 0. Cancelled
// items count in the total but in none of the three sums: 10 items with 4 succeeded, 1 failed and
// 5 cancelled show 0 pending. Users must append GROUP BY b.id, and scanChangeBatch reads the
// columns by position.
constexpr std::string_view kBatchSelect =
    "SELECT b.id,b.request_key,b.state,b.created_at,b.updated_at,b.finished_at,count(i.batch_id),"
    "COALESCE(sum(i.state='succeeded'),0),COALESCE(sum(i.state='failed'),0),"
    "COALESCE(sum(i.state IN ('queued','running','interrupted')),0) "
    "FROM profile_change_batches b LEFT JOIN profile_change_items i ON i.batch_id=b.id ";

constexpr std::string_view kStaleProfile = "环境已被修改，请刷新列表后重试";
constexpr std::string_view kInBin = "环境已移入回收站";

Result<void> checkBatchId(const std::string& id) {
  if (!isID(id)) return fail(bad("批量修改任务 ID 无效"));
  return {};
}

// The code and message a failed row keeps: an API error's own, anything else the generic
// local-task failure.
std::pair<std::string, std::string> rowFailure(const Error& err) {
  if (const apiError* e = findApiError(err)) return {e->Code, e->Message};
  // The error's own text is not stored with the row; only this general message is.
  return {"internal_error", "本地任务执行失败，请检查磁盘和任务记录"};
}

// What the request hash covers: the rows with their own patches, and the whole-batch patch,
// each in its canonical form, so that spelling or member order of the body does not matter.
struct HashedRow {
  int64_t sourceLine = 0;
  std::string profileId;
  std::string expectedUpdatedAt;
  std::optional<ProfileChangePatch> patch;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("profileId", profileId);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("patch", patch, json::omitEmpty);
  }
};

// Rows are hashed in the order sent, so the same rows in another sequence give another hash and
// conflict under the same request key.
struct HashedRequest {
  std::vector<HashedRow> rows;
  ProfileChangePatch patch;

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
    f("patch", patch);
  }
};

// Entry i belongs to rows[i], which the callers rely on when they index both together. The first
// undecodable patch fails the whole list.
Result<std::vector<std::optional<ProfileChangePatch>>> rowPatches(const std::vector<ProfileChangeRow>& rows) {
  std::vector<std::optional<ProfileChangePatch>> out;
  out.reserve(rows.size());
  for (const ProfileChangeRow& row : rows) {
    auto p = rowPatch(row);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Decodes over whatever into already holds, which lets takeProfileChangeRow lay a row's patch on
// top of the batch's by calling this twice with one target.
Result<void> decodePatchText(const std::string& text, ProfileChangePatch& into) {
  auto v = json::parse(text);
  if (!v) return fail(wrap(v.error(), "stored change patch"));
  if (!v->isObject()) return fail("stored change patch is not an object");
  if (auto r = json::decodeInto(*v, into); !r) return fail(wrap(r.error(), "stored change patch"));
  return {};
}

// The profile's configuration with the patch applied, normalized with the given defaults and
// with its group and proxy checked inside the transaction.
Result<ProfileInput> patchedInputTx(Database& tx, const Profile& profile, const ProfileChangePatch& patch,
                                    const Settings& defaults) {
  // Works on a copy, so the profile as read stays unchanged. The patch goes in before normalize so
  // that the patched values are the ones normalized, and the references are checked last, on the
  // values that would be stored.
  ProfileInput input = static_cast<const ProfileInput&>(profile);
  applyProfilePatch(input, patch);
  if (auto r = normalize(input, defaults); !r) return fail(r.error());
  if (auto r = checkReferences(tx, input); !r) return fail(r.error());
  return input;
}

// One preview row's checks; name is filled as soon as the profile is read.
Result<void> previewRowTx(const Manager& m, Database& tx, const ProfileChangeRow& row,
                          const ProfileChangePatch& patch, const Settings& defaults, std::string& name) {
  // The tests run from existence to bin, version, runtime state and finally the patched
  // configuration, and the first refusal is the one reported. Since name is set before the
  // refusals that follow the read, a stale or binned profile still shows its name in the preview.
  auto profile = getProfileTx(tx, row.profileId);
  if (!profile) return fail(profile.error());
  name = profile->name;
  if (profile->deletedAt) return fail(conflict(std::string(kInBin)));
  if (profile->updatedAt != row.expectedUpdatedAt) return fail(conflict(std::string(kStaleProfile)));
  if (auto r = m.changeRuntimeError(row.profileId); !r) return r;
  // Only success or failure matters here; the patched configuration is dropped and built afresh
  // when the row is applied, from the profile as it is then.
  if (auto r = patchedInputTx(tx, *profile, patch, defaults); !r) return fail(r.error());
  return {};
}

Result<std::vector<ProfileChangeItem>> readItemsTx(Database& tx, const std::string& id) {
  const SqlValue args[] = {id};
  auto rows = tx.query(
      "SELECT source_line,profile_id,name,state,result_updated_at,error_code,error_message "
      "FROM profile_change_items WHERE batch_id=? ORDER BY source_line",
      args);
  if (!rows) return fail(rows.error());
  std::vector<ProfileChangeItem> items;
  items.reserve(rows->size());
  // The seven columns fill ProfileChangeItem by position, so the SELECT list, these indexes and
  // the order of the struct's members must change together.
  for (const Row& r : *rows) {
    items.push_back(ProfileChangeItem{intOf(r[0]), textOf(r[1]), textOf(r[2]), textOf(r[3]),
                                      textOf(r[4]), textOf(r[5]), textOf(r[6])});
  }
  return items;
}

Result<ProfileChangeBatch> getBatchTx(Database& tx, const std::string& id) {
  const SqlValue args[] = {id};
  // GROUP BY matters even for a single id: without it the aggregates would yield one row for an
  // unknown id, and requireRow would have a row to accept.
  auto row = requireRow(tx.queryRow(std::string(kBatchSelect) + "WHERE b.id=? GROUP BY b.id", args));
  if (!row) return fail(dbErr(row.error()));
  auto batch = scanChangeBatch(*row);
  if (!batch) return fail(batch.error());
  auto items = readItemsTx(tx, id);
  if (!items) return fail(items.error());
  batch->items = std::move(*items);
  return batch;
}

// A cancelled batch whose last running row has ended is finished now.
Result<void> finishCancelledTx(Database& tx, const std::string& id) {
  const std::string stamp = now();
  // The state test makes this a no-op for a batch that is not cancelled, so it can follow each row
  // without the caller looking at the state first.
  const SqlValue args[] = {stamp, stamp, id, id};
  auto r = tx.execute(
      "UPDATE profile_change_batches SET finished_at=?,updated_at=? WHERE id=? AND state='cancelled' "
      "AND NOT EXISTS(SELECT 1 FROM profile_change_items WHERE batch_id=? AND state='running')",
      args);
  if (!r) return fail(r.error());
  return {};
}

// A failed read is an error, while an unknown batch is a success holding an empty optional.
// cancelProfileChangeBatch needs the difference to answer not found rather than a conflict.
Result<std::optional<std::string>> batchStateTx(Database& tx, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = tx.queryRow("SELECT state FROM profile_change_batches WHERE id=?", args);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(textOf((**row)[0]));
}

// Applies rows until the batch has none left, its bookkeeping fails, or the signal is set.
void runChangeRows(Manager& m, const std::string& id, const Context& ctx) {
  // The context is looked at only between rows, so a row already taken is applied and booked
  // before the worker stops.
  while (!ctx.done()) {
    auto taken = takeProfileChangeRow(m.store, id);
    if (!taken) {
      (void)interruptProfileChangeBatch(m.store, id);
      return;
    }
    // Nothing to take means the batch was finished by that call or is in a state that is not
    // worked, such as cancelled, so it must not be marked interrupted here.
    if (!*taken) return;
    const TakenChangeRow& row = **taken;
    Result<void> applied;
    {
      // mu before the connection, and held to the end of the row's transaction, so nothing of
      // the runtime can take hold of the profile between the check and the commit.
      std::lock_guard lock(m.mu);
      // A refusal by the runtime is treated like any other row error: the row fails and the loop
      // goes on with the next one.
      applied = m.changeRuntimeError(row.profileId);
      if (applied) {
        applied = applyProfileChangeRow(m.store, id, row.sourceLine, row.profileId, row.expectedUpdatedAt, row.patch);
      }
    }
    // A successful apply has already marked its item succeeded in its own transaction, so only a
    // cancellation that arrived meanwhile may need finishing. A failed apply has written nothing,
    // so its item is still running and must be marked failed.
    Result<void> booked = applied ? finishCancelledChangeRow(m.store, id)
                                  : failProfileChangeRow(m.store, id, row.sourceLine, applied.error());
    if (!booked) {
      (void)interruptProfileChangeBatch(m.store, id);
      return;
    }
  }
  (void)interruptProfileChangeBatch(m.store, id);
}

}  // namespace

// Looks at presence, not value: a patch that sets notes to an empty text is not empty, because it
// clears the notes. A new patch member has to be added here and in applyProfilePatch, or a request
// carrying only that member would be refused.
bool ProfileChangePatch::empty() const {
  return !groupId && !proxyId && !platform && !platformUsername && !notes && !browser && !locale && !tags &&
         !startUrls && !windowWidth && !windowHeight;
}

// JSON null means the row has no patch of its own and gives an empty optional. An object without
// members gives a patch that is present but empty, which validateChangeRequest then refuses.
Result<std::optional<ProfileChangePatch>> rowPatch(const ProfileChangeRow& row) {
  if (row.patch.isNull()) return std::optional<ProfileChangePatch>();
  if (!row.patch.isObject()) return fail(bad("JSON 格式或字段无效"));
  ProfileChangePatch p;
  if (auto r = json::decodeInto(row.patch, p); !r) return fail(bad("JSON 格式或字段无效"));
  return std::optional<ProfileChangePatch>(std::move(p));
}

Result<void> validateChangeRequest(const std::vector<ProfileChangeRow>& rows, const ProfileChangePatch& patch) {
  if (rows.empty() || rows.size() > 1000) return fail(bad("每批须选择 1–1000 个环境"));
  auto own = rowPatches(rows);
  if (!own) return fail(own.error());
  // The first row decides whether this is a per-row or a whole-batch request; the loop below holds
  // the other rows to the same choice.
  const bool perRow = (*own)[0].has_value();
  // Exactly one source of changes is accepted. With batch fields alone, false != false passes.
  // With both, false != true fails, and with neither, true != false fails.
  if (patch.empty() != perRow) return fail(bad("请只使用整批字段或逐行字段，且至少修改一项"));
  std::set<int64_t> lines;
  // The views point into the strings of rows, which outlive this set.
  std::set<std::string_view> profiles;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ProfileChangeRow& row = rows[i];
    // The inserts double as the duplicate test: second is false when the line or profile was seen
    // in an earlier row. Two items for one profile could not both succeed, since the first would
    // change the version that the second expects.
    if (row.sourceLine < 1 || row.sourceLine > 1000000 || !lines.insert(row.sourceLine).second ||
        !isID(row.profileId) || !profiles.insert(row.profileId).second || row.expectedUpdatedAt.empty() ||
        row.expectedUpdatedAt.size() > 64) {
      return fail(bad("环境 ID、源行号或版本无效，或选择了重复环境"));
    }
    const std::optional<ProfileChangePatch>& p = (*own)[i];
    // In a per-row request each row needs a patch with at least one member; in a whole-batch
    // request no row may carry one, not even an empty object.
    if (p.has_value() != perRow || (perRow && p->empty())) {
      return fail(bad("逐行修改字段缺失或与整批字段混用"));
    }
  }
  return {};
}

// An absent member leaves the field alone, while a present one replaces it whole. Lists are not
// merged: a profile tagged a and b that gets a patch with tags c ends with c alone.
void applyProfilePatch(ProfileInput& input, const ProfileChangePatch& patch) {
  if (patch.groupId) input.groupId = *patch.groupId;
  if (patch.proxyId) input.proxyId = *patch.proxyId;
  if (patch.platform) input.platform = *patch.platform;
  if (patch.platformUsername) input.platformUsername = *patch.platformUsername;
  if (patch.notes) input.notes = *patch.notes;
  if (patch.browser) input.browser = *patch.browser;
  if (patch.locale) input.locale = *patch.locale;
  if (patch.tags) input.tags = *patch.tags;
  if (patch.startUrls) input.startUrls = *patch.startUrls;
  if (patch.windowWidth) input.windowWidth = *patch.windowWidth;
  if (patch.windowHeight) input.windowHeight = *patch.windowHeight;
}

Result<ProfileChangePreview> previewProfileChanges(Manager& m, const std::vector<ProfileChangeRow>& rows,
                                                   const ProfileChangePatch& patch) {
  if (auto r = validateChangeRequest(rows, patch); !r) return fail(r.error());
  auto own = rowPatches(rows);
  if (!own) return fail(own.error());

  // Held to the end, so the runtime state each row was checked against stays as reported.
  std::lock_guard lock(m.mu);
  // Read once, so that the rows of a preview are normalized with the same defaults.
  auto defaults = settings(m.store);
  if (!defaults) return fail(defaults.error());
  return m.store.withConnection([&](Database& db) -> Result<ProfileChangePreview> {
    // Read only: the transaction is never committed and rolls back when it goes out of scope.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    ProfileChangePreview preview;
    preview.rows.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ProfileChangePreviewRow out;
      out.sourceLine = rows[i].sourceLine;
      out.profileId = rows[i].profileId;
      // A row's patch stands in for the batch's here, whereas takeProfileChangeRow layers the two.
      // Both give the same result because validation lets only one of them hold members.
      const ProfileChangePatch& p = (*own)[i] ? *(*own)[i] : patch;
      if (auto r = previewRowTx(m, db, rows[i], p, *defaults, out.name); r) {
        out.valid = true;
        ++preview.valid;
      } else if (const apiError* e = findApiError(r.error())) {
        // An API error is a verdict on this row and the preview goes on. Any other error, such as
        // a failed read, says nothing about the row and ends the whole preview.
        out.error = e->Message;
        ++preview.invalid;
      } else {
        return fail(r.error());
      }
      preview.rows.push_back(std::move(out));
    }
    return preview;
  });
}

// Stores the batch, its items and their patches in one transaction, so a failure leaves none of
// them behind. The request key makes the call repeatable: the same key with the same content
// returns the stored batch, and with other content it is a conflict. The preview must belong to
// the same rows in the same order, because it decides each item's first state.
Result<CreatedChangeBatch> createProfileChangeBatch(Store& store, const std::string& requestKey,
                                                    const std::vector<ProfileChangeRow>& rows,
                                                    const ProfileChangePatch& patch,
                                                    const ProfileChangePreview& preview) {
  if (!isID(requestKey)) return fail(bad("请求键无效"));
  if (auto r = validateChangeRequest(rows, patch); !r) return fail(r.error());
  bool matches = preview.rows.size() == rows.size();
  // Testing matches in the loop condition keeps preview.rows from being indexed when the sizes
  // differ, and stops at the first mismatch.
  for (size_t i = 0; matches && i < rows.size(); ++i) {
    matches = preview.rows[i].sourceLine == rows[i].sourceLine && preview.rows[i].profileId == rows[i].profileId;
  }
  if (!matches) return fail(bad("预览结果与提交行不一致"));
  auto own = rowPatches(rows);
  if (!own) return fail(own.error());

  HashedRequest hashed;
  hashed.patch = patch;
  for (size_t i = 0; i < rows.size(); ++i) {
    hashed.rows.push_back(HashedRow{rows[i].sourceLine, rows[i].profileId, rows[i].expectedUpdatedAt, (*own)[i]});
  }
  // The hash leaves the preview out, so a repeated request is still recognized when its profiles
  // have changed since and the new preview differs.
  const std::string requestHash = sha256Hex(json::write(json::toValue(hashed)));
  const std::string patchJson = json::write(json::toValue(patch));

  return store.withConnection([&](Database& db) -> Result<CreatedChangeBatch> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue keyArgs[] = {requestKey};
    auto found = db.queryRow("SELECT id,request_hash FROM profile_change_batches WHERE request_key=?", keyArgs);
    if (!found) return fail(found.error());
    if (*found) {
      if (textOf((**found)[1]) != requestHash) return fail(conflict("请求键已用于不同批量内容"));
      // A repeat writes nothing; the transaction rolls back when it goes out of scope.
      auto stored = getBatchTx(db, textOf((**found)[0]));
      if (!stored) return fail(stored.error());
      // The false means no launch: a repeat hands back the batch in whatever state it has reached
      // and does not ask for a worker.
      return CreatedChangeBatch{std::move(*stored), false};
    }

    const std::string stamp = now();
    const std::string id = newID();
    // With no valid row there is nothing to work, so the batch is stored as already finished. With
    // 0 of 3 rows valid it is partial with finished_at set; with 2 of 3 valid it is queued and one
    // item starts out failed.
    const bool queued = preview.valid > 0;
    const SqlValue batchArgs[] = {id,
                                  requestKey,
                                  requestHash,
                                  patchJson,
                                  std::string(queued ? "queued" : "partial"),
                                  stamp,
                                  stamp,
                                  queued ? SqlValue() : SqlValue(stamp)};
    if (auto r = db.execute(
            "INSERT INTO profile_change_batches(id,request_key,request_hash,patch_json,state,created_at,updated_at,"
            "finished_at) VALUES(?,?,?,?,?,?,?,?)",
            batchArgs);
        !r) {
      return fail(dbErr(r.error()));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      // A row refused in the preview is kept as a failed item with the preview's message, so the
      // batch accounts for each submitted row. Its code is invalid_input whatever the refusal was,
      // because the preview carries only the message.
      const ProfileChangePreviewRow& seen = preview.rows[i];
      const SqlValue itemArgs[] = {id,
                                   rows[i].sourceLine,
                                   rows[i].profileId,
                                   rows[i].expectedUpdatedAt,
                                   seen.name,
                                   std::string(seen.valid ? "queued" : "failed"),
                                   std::string(seen.valid ? "" : "invalid_input"),
                                   seen.valid ? std::string() : seen.error,
                                   stamp};
      if (auto r = db.execute(
              "INSERT INTO profile_change_items(batch_id,source_line,profile_id,expected_updated_at,name,state,"
              "error_code,error_message,updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
              itemArgs);
          !r) {
        return fail(dbErr(r.error()));
      }
      // Written for per-row requests only. The batch's own patch_json then holds a patch without
      // members, over which takeProfileChangeRow decodes this one.
      if ((*own)[i]) {
        const SqlValue patchArgs[] = {id, rows[i].sourceLine, json::write(json::toValue(*(*own)[i]))};
        if (auto r = db.execute(
                "INSERT INTO profile_change_row_patches(batch_id,source_line,patch_json) VALUES(?,?,?)", patchArgs);
            !r) {
          return fail(dbErr(r.error()));
        }
      }
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    auto stored = getBatchTx(db, id);
    if (!stored) return fail(stored.error());
    // Taken from the state read back, so a batch stored as partial asks for no worker.
    const bool launch = stored->state == "queued";
    return CreatedChangeBatch{std::move(*stored), launch};
  });
}

Result<ProfileChangeBatch> scanChangeBatch(const Row& row) {
  // Guards the positional reads below against a SELECT list that has gained or lost a column; it
  // cannot notice two columns swapped.
  if (row.size() != 10) return fail("change batch row with " + std::to_string(row.size()) + " columns");
  ProfileChangeBatch b;
  b.id = textOf(row[0]);
  b.requestKey = textOf(row[1]);
  b.state = textOf(row[2]);
  b.createdAt = textOf(row[3]);
  b.updatedAt = textOf(row[4]);
  // finished_at is NULL while the batch is unfinished. get_if then finds no string and finishedAt
  // stays unset.
  if (const auto* f = std::get_if<std::string>(&row[5])) b.finishedAt = *f;
  b.total = intOf(row[6]);
  b.succeeded = intOf(row[7]);
  b.failed = intOf(row[8]);
  b.pending = intOf(row[9]);
  return b;
}

Result<ProfileChangeBatch> getProfileChangeBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  return store.withConnection([&](Database& db) { return getBatchTx(db, id); });
}

// Gives the 50 newest batches with their counts but with items left empty; getProfileChangeBatch
// reads those. The id breaks ties between equal created_at values, so the order is stable.
Result<std::vector<ProfileChangeBatch>> listProfileChangeBatches(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<ProfileChangeBatch>> {
    auto rows = db.query(std::string(kBatchSelect) + "GROUP BY b.id ORDER BY b.created_at DESC,b.id DESC LIMIT 50");
    if (!rows) return fail(rows.error());
    std::vector<ProfileChangeBatch> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      auto b = scanChangeBatch(r);
      if (!b) return fail(b.error());
      out.push_back(std::move(*b));
    }
    return out;
  });
}

// Claims the queued row with the lowest source line, marks it running and returns it with its
// merged patch. When no queued row is left, it finishes the batch instead and returns none. The
// patches are decoded before the commit, so an unreadable one rolls the claim back and the row
// stays queued.
Result<std::optional<TakenChangeRow>> takeProfileChangeRow(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<std::optional<TakenChangeRow>> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue byId[] = {id};
    auto batch = requireRow(db.queryRow("SELECT state,patch_json FROM profile_change_batches WHERE id=?", byId));
    if (!batch) return fail(dbErr(batch.error()));
    const std::string state = textOf((*batch)[0]);
    // A cancel or interruption takes effect here, between rows: the state is read afresh for each
    // claim.
    if (state != "queued" && state != "running") return std::optional<TakenChangeRow>();

    auto next = db.queryRow(
        "SELECT source_line,profile_id,expected_updated_at FROM profile_change_items "
        "WHERE batch_id=? AND state='queued' ORDER BY source_line LIMIT 1",
        byId);
    if (!next) return fail(next.error());
    const std::string stamp = now();
    if (!*next) {
      // One failed or cancelled item is enough for partial: 8 succeeded and 2 failed give a count
      // of 2 and partial, while 10 succeeded give 0 and succeeded. Items refused in the preview
      // count as failed too.
      auto unfinished = requireRow(db.queryRow(
          "SELECT count(*) FROM profile_change_items WHERE batch_id=? AND state IN ('failed','cancelled')", byId));
      if (!unfinished) return fail(unfinished.error());
      const SqlValue endArgs[] = {std::string(intOf((*unfinished)[0]) == 0 ? "succeeded" : "partial"), stamp,
                                  stamp, id};
      if (auto r = db.execute("UPDATE profile_change_batches SET state=?,updated_at=?,finished_at=? WHERE id=?",
                              endArgs);
          !r) {
        return fail(r.error());
      }
      if (auto r = tx->commit(); !r) return fail(r.error());
      return std::optional<TakenChangeRow>();
    }

    TakenChangeRow row;
    row.sourceLine = intOf((**next)[0]);
    row.profileId = textOf((**next)[1]);
    row.expectedUpdatedAt = textOf((**next)[2]);
    const SqlValue batchArgs[] = {stamp, id};
    // Runs for each claimed row, not just the first, so the batch's updated_at moves on with its
    // progress.
    if (auto r = db.execute("UPDATE profile_change_batches SET state='running',updated_at=? WHERE id=?", batchArgs);
        !r) {
      return fail(r.error());
    }
    const SqlValue itemArgs[] = {stamp, id, row.sourceLine};
    if (auto r = db.execute(
            "UPDATE profile_change_items SET state='running',updated_at=? "
            "WHERE batch_id=? AND source_line=? AND state='queued'",
            itemArgs);
        !r) {
      return fail(r.error());
    }
    // The batch's patch first, then the row's own members over it.
    if (auto r = decodePatchText(textOf((*batch)[1]), row.patch); !r) return fail(r.error());
    const SqlValue lineArgs[] = {id, row.sourceLine};
    auto own = db.queryRow("SELECT patch_json FROM profile_change_row_patches WHERE batch_id=? AND source_line=?",
                           lineArgs);
    if (!own) return fail(own.error());
    if (*own) {
      if (auto r = decodePatchText(textOf((**own)[0]), row.patch); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return std::optional<TakenChangeRow>(std::move(row));
  });
}

// Writes the profile, its tags, the audit entry and the item's succeeded state in one transaction,
// so the item cannot claim a change that was not stored, nor the reverse. On an error all of it
// rolls back and the item stays running until failProfileChangeRow marks it.
Result<void> applyProfileChangeRow(Store& store, const std::string& id, int64_t sourceLine,
                                   const std::string& profileId, const std::string& expectedUpdatedAt,
                                   const ProfileChangePatch& patch) {
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue lineArgs[] = {id, sourceLine};
    auto item = db.queryRow("SELECT state FROM profile_change_items WHERE batch_id=? AND source_line=?", lineArgs);
    if (!item) return fail(item.error());
    // Only a row claimed by takeProfileChangeRow is applied; one that has already ended cannot be
    // applied a second time.
    if (!*item || textOf((**item)[0]) != "running") return fail(conflict("任务行状态已变化"));

    auto profile = getProfileTx(db, profileId);
    if (!profile) return fail(profile.error());
    if (profile->deletedAt) return fail(conflict(std::string(kInBin)));
    // updated_at serves as the version the user saw. An edit made after the request was sent
    // changes it, and the row then fails instead of overwriting that edit.
    if (profile->updatedAt != expectedUpdatedAt) return fail(conflict(std::string(kStaleProfile)));
    auto input = patchedInputTx(db, *profile, patch, *defaults);
    if (!input) return fail(input.error());

    const std::string stamp = nextRevisionStamp(profile->updatedAt);
    // The group and proxy have columns of their own beside config_json, so they must be taken from
    // the same patched input.
    const SqlValue updateArgs[] = {nullableText(input->groupId), nullableText(input->proxyId),
                                   json::write(json::toValue(*input)), stamp, profileId, expectedUpdatedAt};
    auto changed = db.execute(
        "UPDATE profiles SET group_id=?,proxy_id=?,config_json=?,updated_at=? "
        "WHERE id=? AND updated_at=? AND deleted_at IS NULL",
        updateArgs);
    if (!changed) return fail(changed.error());
    // The UPDATE repeats the version and bin tests, so the write itself depends on them; a count
    // of 0 means the profile no longer matches.
    if (*changed != 1) return fail(conflict(std::string(kStaleProfile)));
    if (auto r = syncProfileTagsTx(db, profileId, input->tags); !r) return fail(r.error());
    if (auto r = auditTx(db, "batch_update", "profile", profileId, "批量修改环境配置"); !r) return fail(r.error());

    // The profile's new updated_at is also stored as result_updated_at, which tells a reader of
    // the batch which version this row produced.
    const SqlValue doneArgs[] = {stamp, stamp, id, sourceLine};
    if (auto r = affected(db.execute(
            "UPDATE profile_change_items SET state='succeeded',result_updated_at=?,updated_at=? "
            "WHERE batch_id=? AND source_line=? AND state='running'",
            doneArgs));
        !r) {
      return fail(r.error());
    }
    return tx->commit();
  });
}

// Books a row whose apply has rolled back, and touches its item only while that is still running.
// The row may have been the last one running in a batch cancelled meanwhile, so the batch's end is
// settled afterwards.
Result<void> failProfileChangeRow(Store& store, const std::string& id, int64_t sourceLine, const Error& rowError) {
  const auto [code, message] = rowFailure(rowError);
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {code, message, now(), id, sourceLine};
    if (auto r = affected(db.execute(
            "UPDATE profile_change_items SET state='failed',error_code=?,error_message=?,updated_at=? "
            "WHERE batch_id=? AND source_line=? AND state='running'",
            args));
        !r) {
      return fail(r.error());
    }
    return finishCancelledTx(db, id);
  });
}

// The counterpart of failProfileChangeRow for a row that succeeded. Without it, a batch cancelled
// during its last running row would keep finished_at NULL.
Result<void> finishCancelledChangeRow(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) { return finishCancelledTx(db, id); });
}

Result<ProfileChangeBatch> cancelProfileChangeBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  return store.withConnection([&](Database& db) -> Result<ProfileChangeBatch> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto state = batchStateTx(db, id);
    if (!state) return fail(state.error());
    if (!*state) return fail(notFound());
    // An interrupted batch is refused as well; it has to be resumed before it can be cancelled.
    if (**state != "queued" && **state != "running") return fail(conflict("任务已结束，无法取消"));
    const std::string stamp = now();
    const SqlValue itemArgs[] = {stamp, id};
    if (auto r = db.execute(
            "UPDATE profile_change_items SET state='cancelled',updated_at=? WHERE batch_id=? AND state='queued'",
            itemArgs);
        !r) {
      return fail(r.error());
    }
    // A row in progress finishes normally; its end sets finished_at.
    const SqlValue batchArgs[] = {stamp, id, stamp, id};
    // The arguments fill, in order, updated_at, the subquery's batch_id, finished_at when nothing
    // is running, and the batch's id.
    if (auto r = db.execute(
            "UPDATE profile_change_batches SET state='cancelled',updated_at=?,finished_at=CASE WHEN EXISTS("
            "SELECT 1 FROM profile_change_items WHERE batch_id=? AND state='running') THEN NULL ELSE ? END "
            "WHERE id=?",
            batchArgs);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return getBatchTx(db, id);
  });
}

// Puts an interrupted batch and its interrupted items back in the queue. Succeeded and failed
// items keep their state, so a resume neither repeats nor retries them. It changes stored state
// only; a worker has to be launched separately.
Result<ProfileChangeBatch> resumeProfileChangeBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  return store.withConnection([&](Database& db) -> Result<ProfileChangeBatch> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const std::string stamp = now();
    const SqlValue batchArgs[] = {stamp, id};
    // The state test is part of the UPDATE, so a second resume matches no row. An unknown id also
    // matches none and gets the same conflict.
    auto resumed = db.execute(
        "UPDATE profile_change_batches SET state='queued',finished_at=NULL,updated_at=? "
        "WHERE id=? AND state='interrupted'",
        batchArgs);
    if (!resumed) return fail(resumed.error());
    if (*resumed == 0) return fail(conflict("只有中断的任务可以恢复"));
    const SqlValue itemArgs[] = {stamp, id};
    if (auto r = db.execute(
            "UPDATE profile_change_items SET state='queued',updated_at=? WHERE batch_id=? AND state='interrupted'",
            itemArgs);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return getBatchTx(db, id);
  });
}

// runChangeRows ends with this call except when there is no row to take. It matters for recovery,
// since resumeProfileChangeBatch accepts only batches in the interrupted state.
Result<void> interruptProfileChangeBatch(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    if (auto r = interruptBatchesTx(db, BatchFamily::Change, id, now()); !r) return r;
    return tx->commit();
  });
}

// Declared with the batch service; lives here beside the worker it starts.
Result<void> ProfileBatchService::launchProfileChangeBatch(const std::string& id) {
  BatchWorker worker;
  // Both callbacks copy id because they outlive this call. They hold a plain pointer to the
  // service, which therefore has to outlive its workers.
  worker.run = [this, id](const Context& ctx) { runChangeRows(manager, id, ctx); };
  worker.requeuedLocked = [this, id] {
    // Runs with the manager mutex held and then takes the connection, the same order as in
    // runChangeRows; the reverse order elsewhere could deadlock with it.
    auto state = store.withConnection([&](Database& db) { return batchStateTx(db, id); });
    return state && *state && **state == "queued";
  };
  return launchBatchWorker(manager, changeWorkers, id, "Agent 正在关闭", std::move(worker));
}

}  // namespace halvestra
