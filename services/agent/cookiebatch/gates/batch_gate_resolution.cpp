// The gate resolution: the one step that ends a publication and its original-tree recovery
// together. A gate preparation proves the pair and holds its targets; its validateOnce consumes
// it and its retirement runs the commit below before anything it holds is released.
//
// The commit keeps the lock order (the manager's mu before the database connection) by doing
// every check that takes mu itself (check, the file re-check) and building, sealing and
// measuring every record before it takes mu; under one hold of mu it then begins the
// transaction, re-reads and compares both rows, writes them, re-checks the runtime tables,
// closes the held executables and commits, and releases mu after the commit or the rollback.

#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/base/secure_buffer.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

Error refusedError() { return batchRecoveryGateIntentError(); }
Result<void> refuse() { return fail(refusedError()); }

constexpr std::string_view intentDetail = "完整父与恢复记录及全部原资源已核验；仅申请本任务持久门禁处置";
constexpr std::string_view resolvedDetail =
    "原完整树、Cookie密文、全部归档与无残留已复核；父与恢复门禁同步处置；历史不授予执行资格";

std::vector<uint8_t> canonicalBytes(const json::Value& v) {
  std::string text;
  json::writeTo(text, v);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  secureWipe(text.data(), text.size());
  return bytes;
}

template <class T>
bool sameJSON(const T& a, const T& b) {
  json::Value x = json::toValue(a), y = json::toValue(b);
  const bool same = x == y;
  wipeBatchJson(x);
  wipeBatchJson(y);
  return same;
}

struct wipedBytes {
  std::vector<uint8_t> b;
  ~wipedBytes() { secureWipe(b.data(), b.size()); }
};

// What the commit writes, built and sealed before anything is written.
struct resolutionRecords : batchRedacting {
  batchPublicationTaskEnvelope publication;
  batchRecoveryTask recoveryTask;
  wipedBytes parent, finalRecovery;
  Blob sealedPublication, sealedRecovery;
  std::string t;
  ~resolutionRecords() {
    publication.clear();
    recoveryTask.clear();
    secureWipe(sealedPublication.data(), sealedPublication.size());
    secureWipe(sealedRecovery.data(), sealedRecovery.size());
  }
};

bool holdsAgreeLocked(const Manager& m, const batchRecoveryGatePreparation& p, const std::string& id) {
  const bool admitted = p.startupGates && p.startupGates->contains(id);
  if (!m.awaitingRecoveryLocked(id)) return !admitted;
  return admitted && m.dataWorkHoldLocked(id) && p.startupGates->at(id) == 0;
}

// Both records as the resolution writes them (the publication failed with its original restored,
// the recovery resolved with the gate's fact), sealed by their families, and the gate task's
// resolved record measured with the final recovery record.
Result<void> buildResolution(Manager& m, batchRecoveryGatePreparation& p, resolutionRecords& out) {
  const batchRecoveryGateBindingWire& n = p.binding.w;
  auto pub = batchGateRecordJSON(n.PublicationRecord);
  auto rec = batchGateRecordJSON(n.RecoveryRecord);
  const bool decoded = pub && rec && json::decodeInto(*pub, out.publication) &&
                       json::decodeInto(*rec, out.recoveryTask.envelope);
  if (pub) wipeBatchJson(*pub);
  if (rec) wipeBatchJson(*rec);
  if (!decoded) return refuse();
  out.t = now();
  batchPublicationTaskMetadata& pm = out.publication.Metadata;
  pm.State = "failed";
  pm.ErrorCode = "cookie_batch_publication_original_restored";
  pm.UpdatedAt = pm.FinishedAt = out.t;
  for (auto& f : pm.Targets) f.CleanupPending = false;
  {
    json::Value v = json::toValue(out.publication);
    out.parent.b = canonicalBytes(v);
    wipeBatchJson(v);
  }
  batchRecoveryTaskEnvelope& r = out.recoveryTask.envelope;
  r.Version = 2;
  r.Metadata.State = "resolved";
  r.Metadata.ErrorCode.clear();
  r.Metadata.UpdatedAt = out.t;
  batchRecoveryGateResolutionFact fact;
  fact.OperationID = n.Request.OperationID;
  fact.CreatedUnix = n.Created;
  fact.ExpiresUnix = n.Expires;
  fact.ResolvedAt = out.t;
  fact.ParentRecord = out.parent.b;
  fact.Current = n.Current;
  fact.IntentRecorded = fact.ResourcesRetired = true;
  r.Metadata.GateResolution = std::move(fact);
  auto sealedPublication = sealBatchPublicationTask(out.publication);
  if (!sealedPublication) return refuse();
  out.sealedPublication = std::move(*sealedPublication);
  auto sealedRecovery = sealBatchRecoveryTask(r);
  if (!sealedRecovery) return refuse();
  out.sealedRecovery = std::move(*sealedRecovery);
  {
    json::Value v = json::toValue(r);
    out.finalRecovery.b = canonicalBytes(v);
    wipeBatchJson(v);
  }
  // The finish seals the gate task's record with this final recovery record: one that could not
  // be sealed would leave a committed resolution that the task can never record.
  if (!p.observer.gateTaskID.empty()) {
    auto gate = getBatchGateTask(p.ctx, m.store, p.observer.gateTaskID);
    if (!gate) return refuse();
    batchGateTask held;
    held.env = std::move(*gate);
    if (!batchGateResolvedRecordSealable(held.env, out.finalRecovery.b)) return refuse();
  }
  return {};
}

// Inside the transaction the caller holds under the manager's mu: the pair and every target's
// profile, runtime record and runs as the preparation saw them, the intent's audit row, both rows
// rewritten, and the resolution's audit row.
Result<void> writeResolutionTx(Database& tx, batchRecoveryGatePreparation& p, const resolutionRecords& out) {
  const batchRecoveryGateBindingWire& n = p.binding.w;
  auto pair = readBatchRecoveryGatePair(tx, n.Request.PublicationTaskID, n.Request.RecoveryTaskID);
  if (!pair) return refuse();
  const bool unchanged = pair->publication == n.PublicationRecord && pair->recoveryRecord == n.RecoveryRecord;
  pair->clear();
  if (!unchanged) return refuse();
  for (const batchCookieBackupOwned& o : p.observer.owned) {
    auto profile = getProfileTx(tx, o.p.id);
    if (!profile || !sameJSON(*profile, o.p)) return refuse();
    auto version = tx.queryRow(
        "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
        "WHERE profile_id=?",
        std::vector<SqlValue>{o.p.id});
    if (!version || !*version || (*version)->size() != 4 || !o.version) return refuse();
    const Row& v = **version;
    if (textOf(v[0]) != o.version->browserProduct || textOf(v[1]) != o.version->browserVersion ||
        intOf(v[2]) != o.version->dataFormatVersion || textOf(v[3]) != o.version->lastUsedAt)
      return refuse();
    auto runs = tx.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                            std::vector<SqlValue>{o.p.id});
    if (!runs || !*runs || (*runs)->empty() || intOf((**runs)[0]) != 0) return refuse();
  }
  const std::string& op = n.Request.OperationID;
  if (!auditTx(tx, "cookies_batch_recovery_gates_resolution_intent", "operation", op, intentDetail)) return refuse();
  const batchRecoveryTaskEnvelope& r = out.recoveryTask.envelope;
  struct update {
    std::string_view table, state;
    const Blob& receipt;
    const std::string& id;
  } updates[] = {{"cookie_batch_publication_jobs", "failed", out.sealedPublication, out.publication.Metadata.ID},
                 {"cookie_batch_recovery_jobs", "resolved", out.sealedRecovery, r.Metadata.ID}};
  for (const update& u : updates) {
    auto changed = tx.execute("UPDATE " + std::string(u.table) + " SET state=?,updated_at=?,receipt=? WHERE id=?",
                              std::vector<SqlValue>{std::string(u.state), out.t, u.receipt, u.id});
    if (!changed || *changed != 1) return refuse();
  }
  if (!auditTx(tx, "cookies_batch_recovery_gates_resolved", "operation", op, resolvedDetail)) return refuse();
  return {};
}

// Under the manager's mu, before the commit: the preparation is still registered, no task of the
// pair is armed, every target is still reserved, with no run or start and its start-up hold as
// the preparation admitted it, and the window is open; the held executables are closed on the way.
Result<void> runtimeRecheckLocked(Manager& m, BatchGateService& s, batchRecoveryGatePreparation& p,
                                  const resolutionRecords& out) {
  if (!p.registeredLocked()) return refuse();
  if (pairArmedLocked(m, s, out.publication, out.recoveryTask.envelope)) return refuse();
  for (size_t i = 0; i < p.observer.owned.size(); ++i) {
    batchCookieBackupOwned& o = p.observer.owned[i];
    const std::string& id = o.p.id;
    // The target's mark is still the preparation's own.
    if (i >= p.reservations.size() || !p.reservations[i].heldLocked() || m.runningLocked(id) || m.startingLocked(id) ||
        !holdsAgreeLocked(m, p, id))
      return refuse();
    if (!o.lease) return refuse();
    o.lease.reset();
  }
  if (p.ctx.done() || batchUnixNow() >= p.binding.w.Expires) return refuse();
  return {};
}

Result<void> commitGateResolution(Manager& m, BatchGateService& s, batchRecoveryGatePreparation& p,
                                  batchRecoveryGateResolutionResult& result, const batchGateStageObserver& observer) {
  // The caller's own consumed preparation, still proven before and after the observer.
  if (p.self != &p || !p.consumed) return refuse();
  if (auto r = p.check(); !r) return r;
  if (observer) {
    if (auto r = observer("before_resolution_transaction", -1); !r) return r;
  }
  if (auto r = p.check(); !r) return r;
  resolutionRecords out;
  if (auto r = buildResolution(m, p, out); !r) return r;
  if (auto r = p.resolutionPhysicalCheck(out.publication); !r) return r;
  // The writes and the runtime's recheck under one hold of the manager's mu, taken before the transaction begins.
  Result<void> committed = refuse();
  {
    std::lock_guard lock(m.mu);
    committed = m.store.withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return refuse();
      if (auto r = writeResolutionTx(db, p, out); !r) {
        (void)tx->rollback();
        return r;
      }
      if (observer) {
        if (auto r = observer("before_resolution_commit", -1); !r) {
          (void)tx->rollback();
          return r;
        }
      }
      if (auto r = runtimeRecheckLocked(m, s, p, out); !r) {
        (void)tx->rollback();
        return r;
      }
      if (!tx->commit()) return refuse();
      // The pair is resolved: the holds the start placed on its targets for the awaiting
      // recovery have nothing left to wait for, and would otherwise keep refusing the targets
      // until the next start.
      if (p.startupGates) {
        for (const auto& [id, pid] : *p.startupGates) (void)m.liftDataWorkHoldLocked(id);
      }
      return {};
    });
  }
  if (!committed) return committed;
  faultPoint("batch_gate_after_resolution_commit");
  result.OperationID = p.request().OperationID;
  result.IntentRecorded = result.GatesResolved = result.ResourcesRetired = true;
  result.WriteAuthority = result.ExecutionAuthority = false;
  for (const auto& c : p.binding.w.Current) result.Targets.push_back({c.current.Sequence, c.current.ProfileID, true, true, false});
  return {};
}

}  // namespace

Result<batchRecoveryGateResolutionResult> BatchGateService::resolveBatchCookieRecoveryGatesChecked(
    const Context& ctx, std::string_view request, const batchGateStageObserver& observer) {
  batchRecoveryGateResolutionResult result;
  const batchGatePreparedHook hook = [&](batchRecoveryGatePreparation& p) -> Result<void> {
    if (auto r = p.validateOnce(p.ctx, manager); !r) return r;
    p.dispose = [this, &p, &result, &observer] { return commitGateResolution(manager, *this, p, result, observer); };
    return {};
  };
  auto prepared = prepareBatchCookieRecoveryGatesChecked(ctx, request, observer, hook);
  if (!prepared || !result.GatesResolved) return fail(refusedError());
  return result;
}

}  // namespace halvestra
