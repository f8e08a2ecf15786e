// The store operations on the rehearsal task rows: idempotent creation by request key, the one
// guarded read-modify-write every later change goes through, cancel, list, the pending guard
// and the start-up and shutdown recovery.
#include <chrono>

#include "cookies/documents/cookie_records.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "cookies/staging/cookie_export_residue.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/profiles.h"
#include "core/store.h"
#include "profiledata/pending_work.h"
#include "profiledata/snapshot.h"

namespace halvestra {

namespace {

// The column order is a contract: scanRehearsalTask reads these by position, with the receipt at
// index 6 and the scope at index 7, and the INSERT below binds its values in the same order.
constexpr const char* kColumns = "id,request_key,profile_id,state,created_at,updated_at,receipt,scope";
// The audit details are fixed texts, so nothing from a request or an error can reach the audit log
// through them.
constexpr std::string_view kQueuedDetail = "独立只排演任务已创建；不记录来源身份或内容";
constexpr std::string_view kChangeDetail = "独立只排演任务事实已记录；不记录 Cookie 身份、值或私有错误";

std::string select(const rehearsalTaskFamily& f, std::string_view where) {
  return std::string("SELECT ") + kColumns + " FROM " + std::string(f.table) + " " + std::string(where);
}

std::string action(const rehearsalTaskFamily& f, std::string_view suffix) {
  return std::string(f.actionPrefix) + std::string(suffix);
}

// Lets callers tell an expected API status, such as 404 for a missing row, from other failures. An
// error without an API part matches no status.
bool isStatus(const Error& e, int status) {
  const apiError* a = findApiError(e);
  return a && a->Status == status;
}

// Reads at most one row and authenticates it through scanRehearsalTask. A missing row is a 404,
// which creation relies on to tell a new request key from a row that exists but cannot be opened.
Result<rehearsalTask> openRow(const rehearsalTaskFamily& f, Database& db, const std::string& sql,
                              std::span<const SqlValue> args) {
  auto row = db.queryRow(sql, args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanRehearsalTask(f, **row);
}

// Runs a change callback on the opened task inside one transaction, then reseals the whole receipt
// and writes it with the matching columns and an audit entry. The callback edits only memory; its
// result is stored only if sealRehearsalTask finds the new state valid. Every exit after the task
// is opened clears the cookie input.
Result<rehearsalTaskMetadata> changeTx(const rehearsalTaskFamily& f, Database& db, const std::string& id,
                                       std::string_view scope, std::string_view auditAction,
                                       const rehearsalTaskChange& change) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  std::string sql = select(f, "WHERE id=?");
  std::vector<SqlValue> args{id};
  // An empty scope matches a task of either scope, which recovery uses. With a scope given, a task
  // of the other scope looks like a missing one.
  if (!scope.empty()) {
    sql += " AND scope=?";
    args.emplace_back(std::string(scope));
  }
  auto task = openRow(f, db, sql, args);
  if (!task) return fail(task.error());
  // Copied before the callback runs: these values decide whether anything changed and form the
  // guard of the UPDATE.
  const rehearsalTaskMetadata read = task->envelope.Metadata;
  const bool readCancel = task->envelope.CancelRequested;
  if (auto changed = change(*task); !changed) {
    task->clear();
    return fail(changed.error());
  }
  rehearsalTaskEnvelope& e = task->envelope;
  // A callback that changed nothing costs no write: the row keeps its update stamp and no audit
  // entry is added. Cancelling an already finished task ends here.
  if (e.Metadata == read && e.CancelRequested == readCancel) {
    task->clear();
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return read;
  }
  // The wall clock may stand still or step back; a change is still later than the one before.
  e.Metadata.UpdatedAt = nextRevisionStamp(read.UpdatedAt);
  // A callback marks the finish with any non-empty text, such as "set", and the real stamp
  // replaces it here. Finish and update time are then equal, which satisfies the rule that a
  // finish is not later than the update. This must come before sealing, as "set" is no valid
  // stamp.
  if (read.FinishedAt.empty() && !e.Metadata.FinishedAt.empty()) e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
  // Sealing validates the envelope, so a callback that leads to a forbidden combination of state
  // and fields fails here, before the UPDATE.
  auto sealed = sealRehearsalTask(f, e);
  // Metadata is copied out because it is needed for the UPDATE and the result after the task has
  // been cleared.
  const rehearsalTaskMetadata out = e.Metadata;
  task->clear();
  if (!sealed) return fail(sealed.error());
  // The last two values are the state and stamp as read, not the new ones. If the row no longer
  // carries both, the UPDATE matches nothing and the change fails instead of overwriting another
  // one.
  const SqlValue update[] = {out.State, out.UpdatedAt, Blob(sealed->begin(), sealed->end()), id, read.State,
                             read.UpdatedAt};
  auto rows = db.execute("UPDATE " + std::string(f.table) +
                             " SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND updated_at=?",
                         update);
  if (!rows) return fail(rows.error());
  if (*rows != 1) return fail(rehearsalTaskInvalid(f));
  // Written before the commit and on the same connection, so a change whose audit entry fails is
  // not committed.
  if (auto audited = auditTx(db, auditAction, "profile", out.ProfileID, kChangeDetail); !audited) {
    return fail(audited.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return out;
}

// The before-snapshot of a task still opens under its label (and, where the family asks, its
// whole archive verifies).
Result<void> checkBeforeSnapshot(const rehearsalTaskFamily& f, const std::string& root, const rehearsalTaskMetadata& m) {
  // A task that never got as far as a snapshot has nothing to check.
  if (m.BeforeSnapshotID.empty()) return {};
  auto read = readSnapshotManifest(root, m.ProfileID, m.BeforeSnapshotID);
  // The source label ties the snapshot to a rehearsal, so one made for another purpose is refused
  // even if its ID fits.
  if (!read || read->manifest.source != "before_cookie_rehearsal") return fail(rehearsalTaskInvalid(f));
  if (f.verifyArchive) {
    auto verified = verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr,
                                                  nullptr, read->manifest);
    if (!verified) return fail(rehearsalTaskInvalid(f));
  }
  return {};
}

}  // namespace

// Reads one task by ID regardless of its scope. The returned task still holds the opened cookie
// input, so the caller has to clear it.
Result<rehearsalTask> getRehearsalTask(const rehearsalTaskFamily& f, Store& store, const std::string& id) {
  if (!isID(id)) return fail(rehearsalTaskInvalid(f));
  auto row = store.withConnection([&](Database& db) {
    const SqlValue args[] = {id};
    return db.queryRow(select(f, "WHERE id=?"), args);
  });
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  // The row is unsealed and strictly checked once the connection is free again: the check of a
  // large task (a poll of its state, a worker's check) holds up no other statement meanwhile.
  return scanRehearsalTask(f, **row);
}

// Creates a queued task, or finds the one already bound to the request key. The flag in the result
// is true for a new row and false for an existing one. Repeating a request with the same key,
// scope and input therefore returns the first task, while the same key with anything different is
// a conflict.
Result<std::pair<bool, rehearsalTaskMetadata>> createRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store,
                                                                        const std::string& requestKey,
                                                                        std::string_view scope,
                                                                        const json::Value& input) {
  if (!isID(requestKey) || (scope != f.internalScope && scope != f.publicScope)) return fail(rehearsalTaskInvalid(f));
  // This first pass uses time 0 and yields the bytes that are compared with a stored input. The
  // pass with the real clock comes later and only for a new key.
  auto canonical = f.canonical(0, input);
  if (!canonical) return fail(canonical.error());
  auto result = store.withConnection([&](Database& db) -> Result<std::pair<bool, rehearsalTaskMetadata>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    {
      const SqlValue args[] = {requestKey};
      auto existing = openRow(f, db, select(f, "WHERE request_key=?"), args);
      if (existing) {
        // The stored input was kept in canonical form, so comparing bytes is enough to tell
        // whether both requests ask for the same thing.
        std::string stored = json::write(existing->envelope.Input);
        const bool same = existing->envelope.Scope == scope && stored == canonical->bytes;
        wipeText(stored);
        existing->clear();
        if (!same) return fail(conflict("排演请求键已绑定其他来源"));
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        // Still readable after the clear above, which wipes only the input.
        return std::make_pair(false, existing->envelope.Metadata);
      }
      // Only a 404 means the key is free. An existing row that fails its check must stop the
      // creation and not be taken for a missing one.
      if (!isStatus(existing.error(), 404)) return fail(existing.error());
    }
    const int64_t nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
    {
      // Only a new task is checked against the current time. A repeated request has returned
      // above, so it still gets its task when this check would no longer pass.
      auto current = f.canonical(nowUnix, canonical->value);
      if (!current) return fail(current.error());
      current->wipe();
    }
    auto profile = getProfileTx(db, canonical->profileId);
    if (!profile) {
      // A missing profile is reported as a changed source, the same conflict as a deleted or
      // modified one; other database errors pass through unchanged.
      if (!isStatus(dbErr(profile.error()), 404)) return fail(profile.error());
      return fail(conflict("排演环境来源已变化"));
    }
    // The update stamp has to equal the one the caller saw. This runs in the transaction that
    // inserts the row, so the check and the insert belong together.
    if (profile->deletedAt || profile->updatedAt != canonical->expectedUpdatedAt) {
      return fail(conflict("排演环境来源已变化"));
    }
    const auto t = currentTime();
    rehearsalTaskEnvelope e;
    e.Format = std::string(f.format);
    e.Scope = std::string(scope);
    e.Input = canonical->value;
    rehearsalTaskMetadata& m = e.Metadata;
    m.ID = newID();
    m.RequestKey = requestKey;
    m.ProfileID = profile->id;
    m.State = "queued";
    // Created, updated and expiry stamps all derive from the one reading t. A task created at
    // 10:00:00 expires at 10:02:00, and rehearsalTaskValid refuses any distance other than 120
    // seconds, so a second clock reading could make the receipt invalid.
    m.CreatedAt = formatStamp(t);
    m.UpdatedAt = m.CreatedAt;
    m.ExpiresAt = formatStamp(t + std::chrono::seconds(120));
    auto sealed = sealRehearsalTask(f, e);
    // The envelope holds its own copy of the cookie input; it is wiped before the sealing result
    // is looked at, so a failure leaves none behind either.
    wipeJson(e.Input);
    if (!sealed) return fail(sealed.error());
    const SqlValue row[] = {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt,
                            Blob(sealed->begin(), sealed->end()), e.Scope};
    auto inserted = db.execute("INSERT INTO " + std::string(f.table) + "(" + kColumns + ") VALUES(?,?,?,?,?,?,?,?)", row);
    if (!inserted) return fail(dbErr(inserted.error()));
    if (auto audited = auditTx(db, action(f, "_queued"), "profile", m.ProfileID, kQueuedDetail); !audited) {
      return fail(audited.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return std::make_pair(true, m);
  });
  // The result is held back so that the canonical input is wiped whether the creation succeeded or
  // failed.
  canonical->wipe();
  return result;
}

// Entry point for changes to a stored task; the callback runs while the connection is held, so a
// slow one delays other statements.
Result<rehearsalTaskMetadata> changeRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store, const std::string& id,
                                                       std::string_view scope, std::string_view auditAction,
                                                       const rehearsalTaskChange& change) {
  if (!isID(id)) return fail(rehearsalTaskInvalid(f));
  return store.withConnection([&](Database& db) { return changeTx(f, db, id, scope, auditAction, change); });
}

// Cancels according to how far the task has got. A queued task closes at once, a running one is
// only asked to stop, and one awaiting cleanup just records the wish. Other states stay untouched,
// so a repeated cancel succeeds without a write.
Result<rehearsalTaskMetadata> cancelRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store, const std::string& id,
                                                       std::string_view scope) {
  return changeRehearsalTaskScope(f, store, id, scope, action(f, "_cancel"), [](rehearsalTask& t) -> Result<void> {
    rehearsalTaskMetadata& m = t.envelope.Metadata;
    if (m.State == "queued") {
      m.State = "cancelled";
      t.envelope.CancelRequested = true;
      m.FinishedAt = "set";  // stamped by the change
      m.ErrorCode = "request_cancelled";
    } else if (m.State == "running") {
      // The task stays open, without a finish time or error code.
      m.State = "cancelling";
      t.envelope.CancelRequested = true;
    } else if (m.State == "cleanup_pending") {
      // The state must stay cleanup_pending because the copy is still there; recoverRehearsalTasks
      // reads the flag once the copy is gone.
      t.envelope.CancelRequested = true;
    }
    return {};
  });
}

// Lists a profile's tasks, or those of all profiles for an empty ID, oldest first. Every row is
// opened and checked, and one bad receipt fails the whole list, so the guard and recovery built on
// it cannot pass over a damaged task.
Result<std::vector<rehearsalTaskMetadata>> listRehearsalTasks(const rehearsalTaskFamily& f, Store& store,
                                                              const std::string& profileId) {
  return store.withConnection([&](Database& db) -> Result<std::vector<rehearsalTaskMetadata>> {
    // The ID breaks ties between equal creation stamps and keeps the order stable.
    const std::string order = " ORDER BY " + stampOrderTerms("created_at", "ASC") + ",id ASC";
    std::vector<SqlValue> args;
    std::string sql = select(f, profileId.empty() ? "" : "WHERE profile_id=?") + order;
    if (!profileId.empty()) args.emplace_back(profileId);
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<rehearsalTaskMetadata> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      auto task = scanRehearsalTask(f, r);
      if (!task) return fail(task.error());
      task->clear();
      out.push_back(std::move(task->envelope.Metadata));
    }
    return out;
  });
}

// Fails with the family's conflict message while any task of the profile awaits cleanup. An error
// in the listing also counts as a refusal, so an unreadable row blocks the work instead of letting
// it through.
Result<void> ensureNoPendingRehearsal(const rehearsalTaskFamily& f, Store& store, const std::string& profileId) {
  auto tasks = listRehearsalTasks(f, store, profileId);
  if (!tasks) return fail(tasks.error());
  for (const rehearsalTaskMetadata& m : *tasks) {
    if (m.CleanupPending) return fail(conflict(std::string(f.guardMessage)));
  }
  return {};
}

// Closes every task left open. Each task is changed in its own transaction and the first failure
// ends the loop, so tasks closed before it stay closed and a later run skips them and resumes with
// the rest.
Result<void> recoverRehearsalTasks(const rehearsalTaskFamily& f, Store& store, const std::string& dataRoot) {
  auto tasks = listRehearsalTasks(f, store, "");
  if (!tasks) return fail(tasks.error());
  for (const rehearsalTaskMetadata& listed : *tasks) {
    if (!rehearsalTaskOpen(listed.State)) continue;
    auto changed = changeRehearsalTaskScope(f, store, listed.ID, "", action(f, "_restart"), [&](rehearsalTask& t) -> Result<void> {
      rehearsalTaskMetadata& m = t.envelope.Metadata;
      // Has to pass before any field is changed: while a copy is still found for the profile the
      // callback fails and the task keeps its state.
      if (auto clean = ensureNoCookieExportResidue(dataRoot, m.ProfileID); !clean) return fail(clean.error());
      if (auto snapshot = checkBeforeSnapshot(f, dataRoot, m); !snapshot) return fail(snapshot.error());
      // With no residue left, a copy that was recorded must be gone. A task without a copy ID gets
      // false, since the validity rules forbid a discarded copy that never existed.
      m.CopyDiscarded = !m.CopyID.empty();
      m.CleanupPending = false;
      m.FinishedAt = "set";  // stamped by the change
      // An earlier cancel request decides the outcome: a cleanup_pending task with the flag set
      // closes as cancelled, the same task without it as failed with rehearsal_interrupted.
      if (t.envelope.CancelRequested) {
        m.State = "cancelled";
        m.ErrorCode = "request_cancelled";
      } else {
        m.State = "failed";
        m.ErrorCode = "rehearsal_interrupted";
      }
      return {};
    });
    if (!changed) return fail(changed.error());
  }
  return {};
}

// ---- The families' own names ------------------------------------------------------------------

Result<std::pair<bool, rehearsalTaskMetadata>> createCookieRehearsalV2TaskScope(Store& store,
                                                                                const std::string& requestKey,
                                                                                std::string_view scope,
                                                                                const cookieRehearsalV2Input& input) {
  // The JSON form is a second copy of the cookie values, so it is wiped after the call whatever
  // the outcome. The persistent variant below does the same.
  json::Value v = json::toValue(input);
  auto r = createRehearsalTaskScope(cookieRehearsalV2Family(), store, requestKey, scope, v);
  wipeJson(v);
  return r;
}

Result<std::pair<bool, rehearsalTaskMetadata>> createPersistentRehearsalTaskScope(Store& store,
                                                                                  const std::string& requestKey,
                                                                                  std::string_view scope,
                                                                                  const persistentRehearsalInput& input) {
  json::Value v = persistentRehearsalTaskInputWireFromInput(input);
  auto r = createRehearsalTaskScope(persistentRehearsalFamily(), store, requestKey, scope, v);
  wipeJson(v);
  return r;
}

Result<std::vector<rehearsalTaskMetadata>> cookieRehearsalV2Tasks(Store& store, const std::string& profileId) {
  return listRehearsalTasks(cookieRehearsalV2Family(), store, profileId);
}
Result<std::vector<rehearsalTaskMetadata>> persistentRehearsalTasks(Store& store, const std::string& profileId) {
  return listRehearsalTasks(persistentRehearsalFamily(), store, profileId);
}
// These two have the plain signature that installPendingWorkTest takes, with the family already
// bound.
Result<void> ensureNoPendingCookieRehearsalV2Tasks(Store& store, const std::string& profileId) {
  return ensureNoPendingRehearsal(cookieRehearsalV2Family(), store, profileId);
}
Result<void> ensureNoPendingPersistentRehearsalTasks(Store& store, const std::string& profileId) {
  return ensureNoPendingRehearsal(persistentRehearsalFamily(), store, profileId);
}
Result<void> recoverCookieRehearsalV2Tasks(Store& store, const std::string& dataRoot) {
  return recoverRehearsalTasks(cookieRehearsalV2Family(), store, dataRoot);
}
Result<void> recoverPersistentRehearsalTasks(Store& store, const std::string& dataRoot) {
  return recoverRehearsalTasks(persistentRehearsalFamily(), store, dataRoot);
}

// Hooks both families into the migration check and the pending-work guards. Until it has run,
// neither the row authentication nor the guards of these tables are registered here, so it belongs
// before any work that depends on them.
void installRehearsalTaskFamilies() {
  // The key has to be the same table name as in the family, since the callback reads the table
  // named by the family.
  migrationFamilies().tableAuthentications["cookie_json_rehearsal_jobs"] = [](const Context& ctx, schemaReader& db) {
    return authenticateRehearsalTaskRows(cookieRehearsalV2Family(), ctx, db);
  };
  migrationFamilies().tableAuthentications["cookie_persistent_rehearsal_jobs"] = [](const Context& ctx,
                                                                                    schemaReader& db) {
    return authenticateRehearsalTaskRows(persistentRehearsalFamily(), ctx, db);
  };
  installPendingWorkTest(PendingWork::trialCopy, ensureNoPendingCookieRehearsalV2Tasks);
  installPendingWorkTest(PendingWork::persistentTrialCopy, ensureNoPendingPersistentRehearsalTasks);
}

}  // namespace halvestra
