/*
 * Shows what a recovery task did, but only after proving that the stored parent publication record
 * is one that the recovery could have led to. A read loads the task row and the parent row in one
 * transaction, compares the parent bytes bound at the start with those stored now, and projects
 * the result into facts. The document, HTTP and directory entry points all meet in the same
 * transaction-level reader. The service around them counts running reads under a mutex, so that
 * close can refuse new ones, cancel the rest and wait for them.
 */
#include "cookiebatch/recovery/batch_recovery_history.h"

#include <chrono>

#include "cookiebatch/recovery/batch_recovery_api.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {
namespace {

constexpr size_t replyCap = 65536;
constexpr std::string_view historyRequestFormat = "halvestra.cookie-batch-original-recovery-history-request";

// Returns 0 for an empty or unreadable stamp. For the created, updated and expiry times the range
// test in projectBatchRecoveryHistory then refuses that 0, while for the finish time it means not
// finished.
int64_t unixOrZero(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Gives a pointer that can be written through, which the parent comparison needs to edit its bound
// copy. It searches from the back, so the last of several equal keys is found.
json::Value* member(json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return nullptr;
  for (auto it = obj.members().rbegin(); it != obj.members().rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}
// A missing member yields a shared default value instead of a null pointer, so lookups can be
// chained, and a member absent on both sides compares equal.
const json::Value& at(const json::Value& obj, std::string_view key) {
  static const json::Value null;
  const json::Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v ? *v : null;
}
bool flag(const json::Value& obj, std::string_view key) {
  const json::Value& v = at(obj, key);
  return v.isBool() && v.asBool();
}
std::string text(const json::Value& obj, std::string_view key) {
  const json::Value& v = at(obj, key);
  return v.isString() ? v.asString() : std::string();
}

// Whether the later parent metadata keeps the identity, the targets' fixed members and every
// fact moved only forward.
bool parentMetadataMonotonic(const json::Value& a, const json::Value& b) {
  for (std::string_view k : {"ID", "RequestKey", "ProfileID", "CreatedAt", "ExpiresAt"})
    if (!(at(a, k) == at(b, k))) return false;
  const json::Value &ta = at(a, "Targets"), &tb = at(b, "Targets");
  if (!ta.isArray() || !tb.isArray() || ta.items().size() != tb.items().size()) return false;
  auto ua = stampTime(text(a, "UpdatedAt")), ub = stampTime(text(b, "UpdatedAt"));
  if (!ua || !ub || *ub < *ua) return false;
  for (size_t i = 0; i < ta.items().size(); ++i) {
    const json::Value &x = ta.items()[i], &y = tb.items()[i];
    for (std::string_view k : {"Sequence", "ProfileID", "PlannedSnapshotID", "CopyID", "ManifestSHA256",
                               "ArchiveSHA256", "PublicationTreeSHA256"})
      if (!(at(x, k) == at(y, k))) return false;
    // The snapshot id may go from empty to set, but once set it must not change.
    if (!text(x, "SnapshotID").empty() && text(x, "SnapshotID") != text(y, "SnapshotID")) return false;
    // These facts may turn from false to true, never back. A later record that has lost one is not
    // a successor of the bound record.
    for (std::string_view k : {"Verified", "ReplacementAttempted", "ReplacementStarted", "ReplacementVerified",
                               "RestartVerified", "CopyDiscarded", "PublicationAttempted", "PublicationCommitted",
                               "CompensationAttempted", "CompensationVerified"})
      if (flag(x, k) && !flag(y, k)) return false;
  }
  return true;
}

bool activeState(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

}  // namespace

Error batchRecoveryHistoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_history_invalid",
                                 "原树恢复历史完整认证失败；原数据、备份与持久门禁保持"});
}
Error batchRecoveryHistoryStoreError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_history_invalid",
                                 "原树恢复历史完整认证失败；持久门禁与真实部分事实保持"});
}

// Takes the bound parent, allows it the changes this recovery can account for by copying each one
// from the stored parent, and finally demands that the two documents are equal. A difference that
// no rule copied therefore fails at the end, including in members not named here. A new kind of
// permitted change needs its own rule and its own copy.
bool batchRecoveryHistoryParentMatches(const batchRecoveryTaskEnvelope& recovery,
                                       std::span<const uint8_t> storedParent) {
  const std::string_view storedText(reinterpret_cast<const char*>(storedParent.data()), storedParent.size());
  const auto& rm = recovery.Metadata;
  if (recovery.Version == 2) {
    // A version 2 record holds the parent as it stood when the gates were resolved, so the stored
    // bytes must be identical, length included; no later change is tolerated.
    return rm.GateResolution && std::equal(storedParent.begin(), storedParent.end(),
                                           rm.GateResolution->ParentRecord.begin(),
                                           rm.GateResolution->ParentRecord.end());
  }
  const std::string_view boundText(reinterpret_cast<const char*>(recovery.PublicationRecord.data()),
                                   recovery.PublicationRecord.size());
  auto bound = json::parse(boundText);
  auto stored = json::parse(storedText);
  if (!bound || !stored) return false;
  // Both parsed copies are wiped on every return below, since they hold the contents of protected
  // records.
  struct Wipe {
    json::Value& a;
    json::Value& b;
    ~Wipe() {
      wipeBatchJson(a);
      wipeBatchJson(b);
    }
  } wipe{*bound, *stored};
  json::Value* bm = member(*bound, "Metadata");
  const json::Value& sm = at(*stored, "Metadata");
  if (!bm || !parentMetadataMonotonic(*bm, sm)) return false;
  // A cancel asked of the parent after the recovery bound it is the parent's own move: it may
  // turn true, never back.
  const bool boundCancel = flag(*bound, "CancelRequested"), storedCancel = flag(*stored, "CancelRequested");
  if (boundCancel && !storedCancel) return false;
  // A superseded recovery's later parent moves are its successor's.
  if (rm.State == "failed" && rm.ErrorCode == batchRecoverySupersededCode) return true;
  // Copied so that the closing comparison ignores a cancel request; the rule against it turning
  // back was enforced above.
  if (json::Value* c = member(*bound, "CancelRequested")) *c = at(*stored, "CancelRequested");
  const bool preflight = rm.PreflightRecorded;
  // The update time may differ freely here, because the monotonic check has already refused an
  // earlier one.
  bm->set("UpdatedAt", at(sm, "UpdatedAt"));
  json::Value* bt = member(*bm, "Targets");
  const json::Value& st = at(sm, "Targets");
  if (!bt || bt->items().size() != rm.Targets.size() || st.items().size() != rm.Targets.size()) return false;
  const json::Value& bindings = at(*bound, "Bindings");
  const json::Value& inputTargets = at(at(*bound, "Input"), "Targets");
  bool copied = false;
  for (size_t i = 0; i < rm.Targets.size(); ++i) {
    json::Value& bf = bt->items()[i];
    const json::Value& sf = st.items()[i];
    const batchRecoveryTaskFact& rf = rm.Targets[i];
    static constexpr std::string_view five[] = {"CompensationAttempted", "CompensationVerified", "CurrentTreeSHA256",
                                                "CurrentCookieSHA256", "OriginalPreserved"};
    bool differs = false, observedDiffers = false;
    // Two kinds of difference are kept apart: the compensation flags, and the observed hashes with
    // the preserved mark, which need stronger proof below.
    for (std::string_view k : five) {
      if (!(at(bf, k) == at(sf, k))) {
        differs = true;
        if (k != "CompensationAttempted" && k != "CompensationVerified") observedDiffers = true;
      }
    }
    if (differs) {
      // The compensation facts may move only if this recovery passed its preflight and created a
      // stage for a target that was published and not yet compensated when the parent was bound.
      if (!preflight || !rf.StageCreated || !flag(bf, "PublicationAttempted") || flag(bf, "CompensationVerified"))
        return false;
      // Verified compensation must be backed by the data: the current tree hash has to equal the
      // bound backup tree, and the current cookie hash the one given in the original input.
      if (flag(sf, "CompensationVerified")) {
        if (!rf.RestorationAttempted || !flag(sf, "OriginalPreserved") || i >= bindings.items().size() ||
            i >= inputTargets.items().size() ||
            text(sf, "CurrentTreeSHA256") != text(bindings.items()[i], "treeSHA256") ||
            text(sf, "CurrentCookieSHA256") != text(inputTargets.items()[i], "cookieSHA256"))
          return false;
      }
      // A changed observation needs an attempted restoration. A change of CompensationAttempted
      // alone may come earlier, once the stage exists.
      if (observedDiffers && !rf.RestorationAttempted) return false;
      for (std::string_view k : five) bf.set(std::string(k), at(sf, k));
      copied = true;
    }
    if (!(at(bf, "CleanupPending") == at(sf, "CleanupPending"))) {
      // Cleanup may only become pending. A target whose mark was removed does not match.
      if (!preflight || !flag(sf, "CleanupPending")) return false;
      bf.set("CleanupPending", true);
      copied = true;
    }
  }
  bool stateDiffers = false;
  for (std::string_view k : {"State", "ErrorCode", "FinishedAt"})
    stateDiffers = stateDiffers || !(at(*bm, k) == at(sm, k));
  // The parent's state may move only to cleanup_pending with its matching code and no finish time.
  // A parent bound as failed with a finish time can thus be reopened, but one that changed to
  // another state is refused.
  if (stateDiffers) {
    if (!preflight || text(sm, "State") != "cleanup_pending" ||
        text(sm, "ErrorCode") != "cookie_batch_publication_cleanup_pending" || !text(sm, "FinishedAt").empty())
      return false;
    for (std::string_view k : {"State", "ErrorCode", "FinishedAt"}) bm->set(std::string(k), at(sm, k));
    copied = true;
  }
  // Any copied change requires the parent to be in cleanup_pending now, even where the state
  // itself did not differ.
  if (copied && text(sm, "State") != "cleanup_pending") return false;
  return *bound == *stored;
}

// T is the read time in Unix seconds. The stored parent must belong to the same root and
// publication task and have as many targets, which is what lets the last loop index both lists
// together.
Result<batchRecoveryHistoryFacts> projectBatchRecoveryHistory(int64_t T, const batchRecoveryTaskEnvelope& r,
                                                              std::span<const uint8_t> storedParent) {
  const Error refused = batchRecoveryHistoryStoreError();
  if (!batchRecoveryTaskValid(r)) return fail(refused);
  auto parent = readBatchRecoveryParent(storedParent, refused);
  const auto& m = r.Metadata;
  if (!parent || parent->record.Root != r.Root || parent->record.Metadata.ID != m.PublicationTaskID ||
      parent->record.Metadata.Targets.size() != m.Targets.size() || !batchRecoveryHistoryParentMatches(r, storedParent))
    return fail(refused);
  batchRecoveryHistoryFacts f;
  f.recoveryTaskId = m.ID;
  f.publicationTaskId = m.PublicationTaskID;
  f.state = m.State;
  const int64_t C = unixOrZero(m.CreatedAt), U = unixOrZero(m.UpdatedAt), E = unixOrZero(m.ExpiresAt);
  f.createdUnix = C;
  f.updatedUnix = U;
  f.expiresUnix = E;
  f.finishedUnix = unixOrZero(m.FinishedAt);
  f.recordReadUnix = T;
  f.preflightRecorded = m.PreflightRecorded;
  f.completed = m.Completed;
  f.gatesResolved = r.Version == 2;
  f.parentTaskDataBlocked = batchPublicationTaskDataBlocked(parent->record);
  f.cleanupPending = m.State == "cleanup_pending";
  f.taskDataBlocked = activeState(m.State);
  const bool superseded = m.State == "failed" && m.ErrorCode == batchRecoverySupersededCode;
  // A task created at 1000 must expire at 1120, and both its update and the read must come no
  // earlier than what precedes them.
  if (C < 1 || C > 253402300679 || E != C + 120 || U < C || T < U || T > 253402300799) return fail(refused);
  // The stored error code is replaced by one general code, so a reader learns that there was an
  // error but not which.
  if (!m.ErrorCode.empty()) f.errorCode = "cookie_batch_recovery_history_record_error";
  for (const auto& t : m.Targets) {
    f.cleanupPending = f.cleanupPending || t.CleanupPending;
    // A version 1 task that is failed but attempted a stage still blocks; with version 2 the same
    // facts do not, unless cleanup is pending. A superseded task blocks nothing through its
    // targets.
    f.taskDataBlocked = !superseded && (f.taskDataBlocked || t.CleanupPending ||
                                        (r.Version == 1 && (t.StageCreationAttempted || t.RestoreIntentRecorded ||
                                                            t.RestorationAttempted)));
  }
  // The parent facts the history shows, read from the stored record.
  auto stored = json::parse(std::string_view(reinterpret_cast<const char*>(storedParent.data()), storedParent.size()));
  if (!stored) return fail(refused);
  const json::Value& storedFacts = at(at(*stored, "Metadata"), "Targets");
  // A second pass is needed because every target carries the task-wide flag, which is final only
  // after the first loop.
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    const auto& t = m.Targets[i];
    const json::Value& pf = storedFacts.items()[i];
    f.targets.push_back({t.Sequence, t.ProfileID, t.StageCreationAttempted, t.StageCreated, t.RestoreIntentRecorded,
                         t.RestorationAttempted, t.OriginalMoved, t.CandidateMoved, t.CommitMarkerConfirmed,
                         t.RestorationCommitted, t.OriginalTreeVerified, t.PublicationFactRecorded, t.StageDiscarded,
                         t.CleanupPending, f.taskDataBlocked, flag(pf, "CompensationAttempted"),
                         flag(pf, "CompensationVerified"), flag(pf, "OriginalPreserved"), flag(pf, "CleanupPending")});
  }
  wipeBatchJson(*stored);
  std::string trial = "{\"data\":" + json::write(json::toValue(f)) + "}";
  // The extra byte is the newline added on the HTTP path, so facts accepted here also fit there.
  const bool fits = trial.size() + 1 <= replyCap;
  secureWipe(trial.data(), trial.size());
  if (!fits) return fail(refused);
  return f;
}

// Runs inside the caller's transaction and neither begins nor ends it. The directory calls it once
// per listed task, and the task and its parent must be read from the same transaction to be
// comparable.
Result<batchRecoveryHistoryFacts> inspectBatchRecoveryHistoryTx(const Context& ctx, Database& tx,
                                                                const std::string& taskId) {
  const Error refused = batchRecoveryHistoryStoreError();
  if (ctx.done() || !isID(taskId)) return fail(refused);
  auto row = tx.queryRow(
      "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM cookie_batch_recovery_jobs "
      "WHERE id=?",
      std::vector<SqlValue>{taskId});
  if (!row || !*row || ctx.done()) return fail(refused);
  auto task = scanBatchRecoveryTask(**row);
  if (!task) return fail(refused);
  // Wipes the scanned task on every later return; the parent bytes are wiped separately once the
  // projection is done with them.
  struct Clear {
    batchRecoveryTask& t;
    ~Clear() { t.clear(); }
  } clear{*task};
  auto parent = readBatchRecoveryParentRow(tx, task->envelope.Metadata.PublicationTaskID, refused);
  if (!parent || ctx.done()) return fail(refused);
  const int64_t T = std::chrono::floor<std::chrono::seconds>(currentTime().time_since_epoch()).count();
  // The result is not tested until the parent bytes have been wiped, so a refusal erases them as
  // well.
  auto facts = projectBatchRecoveryHistory(T, task->envelope, *parent);
  secureWipe(parent->data(), parent->size());
  if (!facts || ctx.done()) return fail(refused);
  return facts;
}

Result<std::string> parseBatchRecoveryHistoryRequest(std::string_view document) {
  const Error refused = batchRecoveryHistoryStoreError();
  if (document.empty() || document.size() > 4096) return fail(refused);
  if (!cookieTaskV2JSONValid(document, 4096, {"format", "version", "taskId"})) return fail(refused);
  auto parsed = json::parse(document);
  if (!parsed) return fail(refused);
  batchRecoveryTaskQueryWire request;  // the same three members
  if (!json::decodeInto(*parsed, request) || json::write(json::toValue(request)).size() > 4096 ||
      request.format != historyRequestFormat || request.version != 1 || !isID(request.taskId))
    return fail(refused);
  return request.taskId;
}

Result<batchRecoveryHistoryFacts> inspectBatchRecoveryHistory(Store& store, const Context& ctx,
                                                              std::string_view document) {
  const Error refused = batchRecoveryHistoryStoreError();
  if (ctx.done()) return fail(refused);
  auto id = parseBatchRecoveryHistoryRequest(document);
  if (!id) return fail(id.error());
  return store.withConnection([&](Database& db) -> Result<batchRecoveryHistoryFacts> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    auto facts = inspectBatchRecoveryHistoryTx(ctx, db, *id);
    (void)tx->rollback();
    return facts;
  });
}

// Writes the task id into a request document and sends it through the document reader, so both
// entry points apply the same checks. Reader errors are replaced by the HTTP error.
Result<std::string> encodeBatchRecoveryHistoryHTTP(const Context& ctx, Store& store, const std::string& taskId) {
  const Error refused = batchRecoveryHistoryHTTPError();
  const std::string document = "{\"format\":\"" + std::string(historyRequestFormat) +
                               "\",\"version\":1,\"taskId\":" + json::quote(taskId) + "}";
  auto facts = inspectBatchRecoveryHistory(store, ctx, document);
  if (!facts) return fail(refused);
  std::string reply = "{\"data\":" + json::write(json::toValue(*facts)) + "}";
  if (reply.size() + 1 > replyCap || ctx.done()) {
    secureWipe(reply.data(), reply.size());
    return fail(refused);
  }
  reply += "\n";
  return reply;
}

// The service has a context of its own, independent of any request, so that close can cancel reads
// started by different callers.
batchRecoveryHistoryService::batchRecoveryHistoryService(Store* store) : store_(store) {
  std::tie(ctx_, cancel_) = withCancel(Context::background());
}

Result<std::string> batchRecoveryHistoryService::read(const Context& requestCtx, const std::string& taskId) {
  if (!isID(taskId)) return fail(batchRecoveryHistoryHTTPError());
  return readWith(requestCtx, [&](const Context& ctx, Store& store) {
    return encodeBatchRecoveryHistoryHTTP(ctx, store, taskId);
  });
}

Result<std::string> batchRecoveryHistoryService::readWith(
    const Context& requestCtx, const std::function<Result<std::string>(const Context& ctx, Store& store)>& encode) {
  const Error refused = batchRecoveryHistoryHTTPError();
  {
    std::lock_guard lock(mu_);
    // The closed test and the count share one lock. If they were separate, close could finish
    // waiting between them and a read would start on a closed service.
    if (closed_ || requestCtx.done() || store_ == nullptr) return fail(refused);
    ops_.add();
  }
  auto [ctx, cancel] = withCancel(requestCtx);
  // Links the read to the service as well as to its request, so either one ending cancels it.
  auto unlink = afterFunc(ctx_, cancel);
  // The order matters: the link to the service context is removed and the read cancelled before
  // the count drops, because close may return as soon as it does.
  struct Finish {
    std::function<bool()>& unlink;
    CancelFunc& cancel;
    WaitGroup& ops;
    ~Finish() {
      unlink();
      cancel();
      ops.done();
    }
  } finish{unlink, cancel, ops_};
  auto reply = encode(ctx, *store_);
  if (!reply) return fail(reply.error());
  // A reply completed after the request or the service ended is wiped, not returned. Empty and
  // oversized replies are treated the same way.
  if (ctx.done() || ctx_.done() || reply->empty() || reply->size() > replyCap) {
    secureWipe(reply->data(), reply->size());
    return fail(refused);
  }
  return reply;
}

Result<void> batchRecoveryHistoryService::publish(const Context& requestCtx, std::string_view reply,
                                                  const std::function<void(std::string_view)>& send) {
  // The lock is held while send runs, so close cannot mark the service closed halfway through a
  // reply, and no reply goes out afterwards. A slow send delays close and new reads, and send must
  // not call back into this service.
  std::lock_guard lock(mu_);
  if (closed_ || requestCtx.done() || reply.empty() || reply.size() > replyCap) {
    return fail(batchRecoveryHistoryHTTPError());
  }
  send(reply);
  return {};
}

void batchRecoveryHistoryService::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
  }
  // Waits outside the lock, so that a publish or a refused read can still take it while the
  // running reads end.
  ops_.wait();
}

}  // namespace halvestra
