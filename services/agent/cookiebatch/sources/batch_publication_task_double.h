// A test double of the publication tasks behind the public batch front: real rows in
// cookie_batch_publication_jobs, written through the batch task row engine with a receipt of
// the double's own shape, armed with a context that ends at the row's expiry, and a worker whose
// steps each test scripts. Only the tests of the front use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "cookies/documents/cookie_records.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra::batchtest {

// wireOf fills this struct by position, so the order of the members is part of its contract. Two
// strings swapped here would still compile and put, say, SourceName where ContainerFormat belongs.
struct PublicationInputWire {
  std::string Strategy, MissingAttributes, OperationID, ContainerFormat, SourceName, SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmPublication = false, ConfirmBackup = false, ConfirmCompensation = false;
  std::string RecoveryModel;

  // Hands the visitor each member together with its name. A member added to the struct but not
  // listed here is never seen by a visitor.
  template <class F>
  void fields(F&& f) {
    f("Strategy", Strategy);
    f("MissingAttributes", MissingAttributes);
    f("OperationID", OperationID);
    f("ContainerFormat", ContainerFormat);
    f("SourceName", SourceName);
    f("SourceSHA256", SourceSHA256);
    f("Source", Source);
    f("Targets", Targets);
    f("ConfirmPublication", ConfirmPublication);
    f("ConfirmBackup", ConfirmBackup);
    f("ConfirmCompensation", ConfirmCompensation);
    f("RecoveryModel", RecoveryModel);
  }
  // Empties only the source bytes and the targets; the strings and the confirmations keep their
  // values.
  void clear() {
    Source.clear();
    Targets.clear();
  }
};

// One target's progress as the receipt holds it. create sets the sequence, the profile, the state
// and the planned snapshot and leaves the rest at the defaults; a test moves the flags later
// through PublicationTasks::change.
struct PublicationFact {
  int64_t Sequence = 0;
  std::string ProfileID, State, PlannedSnapshotID, SnapshotID, CopyID, CurrentTreeSHA256;
  bool Verified = false, ReplacementAttempted = false, ReplacementStarted = false, ReplacementVerified = false,
       RestartVerified = false, CleanupPending = false, PublicationAttempted = false, PublicationCommitted = false,
       CompensationAttempted = false, CompensationVerified = false, OriginalPreserved = false;

  // The names follow the members one to one, and the visitor gets the members themselves rather
  // than copies.
  template <class F>
  void fields(F&& f) {
    f("Sequence", Sequence);
    f("ProfileID", ProfileID);
    f("State", State);
    f("PlannedSnapshotID", PlannedSnapshotID);
    f("SnapshotID", SnapshotID);
    f("CopyID", CopyID);
    f("CurrentTreeSHA256", CurrentTreeSHA256);
    f("Verified", Verified);
    f("ReplacementAttempted", ReplacementAttempted);
    f("ReplacementStarted", ReplacementStarted);
    f("ReplacementVerified", ReplacementVerified);
    f("RestartVerified", RestartVerified);
    f("CleanupPending", CleanupPending);
    f("PublicationAttempted", PublicationAttempted);
    f("PublicationCommitted", PublicationCommitted);
    f("CompensationAttempted", CompensationAttempted);
    f("CompensationVerified", CompensationVerified);
    f("OriginalPreserved", OriginalPreserved);
  }
};

using PublicationEnvelope = batchTaskEnvelope<PublicationInputWire, PublicationFact>;

// Built on the first call and kept for the whole run, so the returned reference stays valid. The
// table name must match the SQL spelled out in create, and the scope must match the literal that
// batchPublicationSourceTaskLocked compares, or every task read there is refused.
inline const batchTaskTable& publicationTable() {
  static const batchTaskTable t{"cookie_batch_publication_jobs",
                                "halvestra.cookie-batch-publication-task",
                                "internal_cookie_batch_publication_task",
                                "cookie_batch_publication_task_invalid",
                                "批量原环境发布与逐目标补偿受保护事实无效；请保留原数据与备份",
                                "批量原环境发布与逐目标补偿受保护事实已记录；真实动作事实保持，不记录来源内容",
                                "", "", "", "", "", ""};
  return t;
}

// The check passed to the row engine accepts an envelope only with this table's format and scope
// and with one fact per input target: three targets with two facts fail it.
inline const batchTaskRows<PublicationEnvelope>& publicationRows() {
  static const batchTaskRows<PublicationEnvelope> rows{publicationTable(), [](const PublicationEnvelope& e) {
                                                         return e.Format == publicationTable().format &&
                                                                e.Scope == publicationTable().scope &&
                                                                e.Metadata.Targets.size() == e.Input.Targets.size();
                                                       }};
  return rows;
}

inline Error publicationError() { return batchTaskError(publicationTable()); }

// Works in whole seconds, because the stamps written here are turned back into Unix seconds and
// compared for equality with the binding's created and expiry times.
inline std::string unixStamp(int64_t unix) {
  return formatStamp(std::chrono::system_clock::time_point(std::chrono::seconds(unix)));
}

// Positional: the values must stand in the order in which PublicationInputWire declares its
// members.
inline PublicationInputWire wireOf(const batchPublicationTaskInput& in) {
  return {in.Strategy,  in.MissingAttributes, in.OperationID,        in.ContainerFormat,     in.SourceName,
          in.SourceSHA256, in.Source,         in.Targets,            in.ConfirmPublication,  in.ConfirmBackup,
          in.ConfirmCompensation, in.RecoveryModel};
}

// Copies the envelope into the record that the front reads, so the envelope can be cleared
// afterwards. A target's State and PlannedSnapshotID are not carried over; the front sees a
// target's progress through the flags.
inline batchPublicationTaskRecord recordOf(const PublicationEnvelope& e) {
  batchPublicationTaskRecord r;
  r.root = e.Root;
  r.scope = e.Scope;
  const PublicationInputWire& w = e.Input;
  r.input.Strategy = w.Strategy;
  r.input.MissingAttributes = w.MissingAttributes;
  r.input.OperationID = w.OperationID;
  r.input.ContainerFormat = w.ContainerFormat;
  r.input.SourceName = w.SourceName;
  r.input.SourceSHA256 = w.SourceSHA256;
  r.input.Source = w.Source;
  r.input.Targets = w.Targets;
  r.input.ConfirmPublication = w.ConfirmPublication;
  r.input.ConfirmBackup = w.ConfirmBackup;
  r.input.ConfirmCompensation = w.ConfirmCompensation;
  r.input.RecoveryModel = w.RecoveryModel;
  r.cancelRequested = e.CancelRequested;
  const auto& m = e.Metadata;
  r.id = m.ID;
  r.requestKey = m.RequestKey;
  r.state = m.State;
  r.createdAt = m.CreatedAt;
  r.updatedAt = m.UpdatedAt;
  r.expiresAt = m.ExpiresAt;
  r.finishedAt = m.FinishedAt;
  r.errorCode = m.ErrorCode;
  // Both counts are taken from the envelope's own lists, apart from the target facts copied below.
  r.inputTargets = w.Targets.size();
  r.bindings = e.Bindings.size();
  for (const PublicationFact& f : m.Targets) {
    batchPublicationTaskTargetFact t;
    t.sequence = f.Sequence;
    t.profileId = f.ProfileID;
    t.snapshotId = f.SnapshotID;
    t.copyId = f.CopyID;
    t.currentTreeSHA256 = f.CurrentTreeSHA256;
    t.verified = f.Verified;
    t.replacementAttempted = f.ReplacementAttempted;
    t.replacementStarted = f.ReplacementStarted;
    t.replacementVerified = f.ReplacementVerified;
    t.restartVerified = f.RestartVerified;
    t.cleanupPending = f.CleanupPending;
    t.publicationAttempted = f.PublicationAttempted;
    t.publicationCommitted = f.PublicationCommitted;
    t.compensationAttempted = f.CompensationAttempted;
    t.compensationVerified = f.CompensationVerified;
    t.originalPreserved = f.OriginalPreserved;
    r.targets.push_back(std::move(t));
  }
  return r;
}

// The double. `run` is the worker's script; by default it does nothing and leaves the row as
// it is. `refuseArming` makes the arming find the row's window closed.
class PublicationTasks {
 public:
  // Keeps a reference, so the manager must outlive the double.
  explicit PublicationTasks(Manager& m) : m_(m) {}

  // Looked up through the double at each call, so a test may set or replace it after hooks() was
  // handed out.
  std::function<void(const Context& ctx, const std::string& id, const batchPublicationSourceCheck& check)> run;
  bool refuseArming = false;
  // Called before every read of a row, on the reader's thread.
  std::function<void()> beforeGet;

  // Inserts the queued row as the publication family would, without its guards.
  Result<bool> create(Store& store, std::string_view root, std::string_view key, int64_t createdUnix,
                      const batchPublicationTaskInput& input) {
    // The lookup, the insert and the audit entry share one transaction, and every early return
    // leaves before the commit.
    return store.withConnection([&](Database& db) -> Result<bool> {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      auto existing = db.queryRow("SELECT id FROM cookie_batch_publication_jobs WHERE request_key=?",
                                  std::vector<SqlValue>{std::string(key)});
      if (!existing) return fail(existing.error());
      // A request key already in use is no error: the answer is false and the existing row stays
      // as it is. Its input is not compared with the new one.
      if (*existing) return false;
      PublicationEnvelope e;
      e.Format = publicationTable().format;
      e.Version = 1;
      e.Scope = publicationTable().scope;
      e.Root = root;
      e.Input = wireOf(input);
      auto& md = e.Metadata;
      md.ID = input.OperationID;
      md.RequestKey = key;
      // Needs at least one target, since front() on an empty vector is undefined.
      md.ProfileID = input.Targets.front().profileId;
      md.State = "queued";
      // The caller's instant rather than the current time, because a later read must find exactly
      // the binding's created second. Only the update time comes from the clock.
      md.CreatedAt = unixStamp(createdUnix);
      md.UpdatedAt = now();
      // The same 120 seconds as kWindow in the source task: created at 1000, the row expires at
      // 1120, and any other distance makes batchPublicationSourceTaskLocked refuse the row.
      md.ExpiresAt = unixStamp(createdUnix + 120);
      // One fact per target, in the input's order, which is what the check in publicationRows
      // counts.
      for (const batchCookieTarget& t : input.Targets) {
        PublicationFact f;
        f.Sequence = t.sequence;
        f.ProfileID = t.profileId;
        f.State = "not_attempted";
        f.PlannedSnapshotID = newID();
        md.Targets.push_back(std::move(f));
      }
      // Sealed only after the facts are filled in, since the receipt is made from the envelope as
      // it stands here. The plain columns below repeat the same metadata, so row and receipt agree
      // at the start.
      auto receipt = publicationRows().seal(e);
      if (!receipt) return fail(receipt.error());
      auto inserted = db.execute(
          "INSERT INTO cookie_batch_publication_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
          "scope) VALUES(?,?,?,?,?,?,?,?)",
          std::vector<SqlValue>{md.ID, md.RequestKey, md.ProfileID, md.State, md.CreatedAt, md.UpdatedAt,
                                std::move(*receipt), e.Scope});
      if (!inserted) return fail(inserted.error());
      // Written before the commit, so a failed audit entry returns an error without committing the
      // row.
      if (auto a = auditTx(db, "cookies_batch_candidate_task_queued", "operation", md.ID, "queued"); !a) {
        return fail(a.error());
      }
      if (auto c = tx->commit(); !c) return fail(c.error());
      return true;
    });
  }

  // beforeGet runs ahead of the read, so a row changed in it is what this read returns; that lets
  // a test move the row between two readings. arm and batchPublicationSourceTaskLocked get here
  // with the manager's mu held, and then beforeGet runs under it too.
  Result<batchPublicationTaskRecord> get(Store& store, std::string_view id) {
    if (beforeGet) beforeGet();
    return store.withConnection([&](Database& db) -> Result<batchPublicationTaskRecord> {
      auto e = publicationRows().get(db, std::string(id));
      if (!e) return fail(e.error());
      // The record holds its own copies, so clearing the envelope next does not touch it.
      batchPublicationTaskRecord r = recordOf(*e);
      e->clear();
      return r;
    });
  }

  // Lets a test script the worker's steps on the stored row. The edit itself cannot refuse; an
  // error comes from the row engine.
  Result<void> change(const std::string& id, const std::function<void(PublicationEnvelope&)>& edit) {
    return publicationRows().change(m_.store, id, "cookies_batch_publication_task_fact",
                                    [&](PublicationEnvelope& e) -> Result<void> {
                                      edit(e);
                                      return {};
                                    });
  }

  // The manager's mu is held.
  Result<std::pair<Context, std::function<void()>>> arm(const Context& parent, std::string_view id) {
    // Three outcomes: an error that leaves the row alone, a closed window that cancels the row, or
    // a live context with the function that ends it.
    auto row = get(m_.store, id);
    if (!row) return fail(row.error());
    // An entry in cancels_ means the task is already armed, so a second arming is refused until
    // the first one's end function has run.
    if (row->state != "queued" || cancels_.contains(std::string(id))) return fail(publicationError());
    const auto expiry = stampTime(row->expiresAt);
    // An expiry that cannot be parsed counts as a closed window.
    if (refuseArming || !expiry || std::chrono::system_clock::now() >= *expiry) {
      // The row is cancelled before the 408 is returned, so the task still answers queries with a
      // finished state. If that write fails, its error is returned instead.
      auto cancelled = publicationRows().change(
          m_.store, std::string(id), "cookies_batch_publication_task_cancel", [](PublicationEnvelope& e) -> Result<void> {
            e.Metadata.State = "cancelled";
            e.Metadata.ErrorCode = "request_cancelled";
            e.Metadata.FinishedAt = now();
            e.CancelRequested = true;
            return {};
          });
      if (!cancelled) return fail(cancelled.error());
      return fail(Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}));
    }
    // The expiry is wall-clock time but the deadline is steady time, so only the remaining span is
    // carried over: 45 seconds left gives a deadline 45 seconds from now.
    auto [ctx, cancel] = withDeadline(parent, std::chrono::steady_clock::now() + (*expiry - std::chrono::system_clock::now()));
    const std::string key(id);
    cancels_[key] = cancel;
    // Takes the manager's mu itself, unlike arm and cancelLocked, whose callers already hold it.
    // It captures the double, which must still exist when it runs, and a copied key, because id is
    // only a view.
    std::function<void()> end = [this, key, cancel] {
      cancel();
      std::lock_guard lock(m_.mu);
      cancels_.erase(key);
    };
    return std::pair{ctx, end};
  }

  // The manager's mu is held.
  Result<void> cancelLocked(std::string_view id) {
    // A queued task has no work to undo and ends at once as cancelled. A running one becomes
    // cancelling, without a finish time, and one in cleanup_pending keeps its state and is only
    // flagged. Any other state is left unchanged, still with success.
    const std::string key(id);
    auto changed = publicationRows().change(m_.store, key, "cookies_batch_publication_task_cancel",
                                              [](PublicationEnvelope& e) -> Result<void> {
                                                std::string& state = e.Metadata.State;
                                                if (state == "queued") {
                                                  state = "cancelled";
                                                  e.Metadata.ErrorCode = "request_cancelled";
                                                  e.Metadata.FinishedAt = now();
                                                  e.CancelRequested = true;
                                                } else if (state == "running") {
                                                  state = "cancelling";
                                                  e.CancelRequested = true;
                                                } else if (state == "cleanup_pending") {
                                                  e.CancelRequested = true;
                                                }
                                                return {};
                                              });
    if (!changed) return changed;
    // Signalled only after the row was changed, so a worker that wakes up finds the request
    // already recorded. Without an entry nothing is armed and the row alone carries the
    // cancellation. The entry stays until the end function erases it.
    if (auto it = cancels_.find(key); it != cancels_.end()) it->second();
    return {};
  }

  // The hooks capture this double, so it must outlive them. The manager they are passed is ignored
  // in favour of m_, while create and get use the store they are given.
  BatchPublicationTaskHooks hooks() {
    BatchPublicationTaskHooks h;
    h.createBatchPublicationTaskAt = [this](Store& s, std::string_view root, std::string_view key, int64_t created,
                                            const batchPublicationTaskInput& in) { return create(s, root, key, created, in); };
    h.getBatchPublicationTask = [this](Store& s, std::string_view id) { return get(s, id); };
    h.registerBatchPublicationTaskLocked = [this](Manager&, const Context& parent, std::string_view id) {
      return arm(parent, id);
    };
    h.runBatchPublicationTaskFromSource = [this](Manager&, const Context& ctx, std::string_view id,
                                                 const batchPublicationSourceCheck& check) {
      if (run) run(ctx, std::string(id), check);
    };
    h.cancelBatchPublicationTaskLocked = [this](Manager&, std::string_view id) { return cancelLocked(id); };
    return h;
  }

 private:
  Manager& m_;
  // Holds an entry from arming until the end function runs, under the manager's mu.
  std::map<std::string, CancelFunc> cancels_;
};

}  // namespace halvestra::batchtest
