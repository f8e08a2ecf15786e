/*
 * Records the progress of a running restore in the task's row, one fact at a time. The recording
 * methods each build a small edit and pass it to change, which asks valid first, then checks the
 * stored record against envelope and keeps the metadata it gets back. envelope is therefore shared
 * state: apart from a cancel, a write made past it gets the next change refused.
 */
#include "cookiebatch/recovery/batch_recovery_tracking.h"

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

bool sameMetadata(const batchRecoveryTaskMetadata& a, const batchRecoveryTaskMetadata& b) {
  // Compares the JSON forms, so a field that toValue leaves out would not count as a difference.
  return json::toValue(a) == json::toValue(b);
}

}  // namespace

bool batchRecoveryTaskTracking::valid(const Context& ctx) const {
  (void)ctx;
  if (self != this || m == nullptr || svc == nullptr) return false;
  // The mutex is taken here, so a caller of valid or change must not already hold it.
  std::lock_guard lock(m->mu);
  return svc->batchRecoveryTaskArmedLocked(id);
}

Result<void> batchRecoveryTaskTracking::change(std::string_view action,
                                               const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& f) {
  if (!valid(Context::background())) return fail(batchRecoveryTaskError());
  bool cancelled = false;
  auto changed = changeBatchRecoveryTask(m->store, id, action, [&](batchRecoveryTaskEnvelope& stored) -> Result<void> {
    const batchRecoveryTaskEnvelope& tracked = envelope;
    if (stored.Root != tracked.Root || !(stored.Request == tracked.Request) ||
        stored.PublicationRecord != tracked.PublicationRecord || !(stored.Current == tracked.Current))
      return fail(batchRecoveryTaskError());
    if (!sameMetadata(stored.Metadata, tracked.Metadata)) {
      // A cancel of the running task is the one foreign change the next write accepts.
      batchRecoveryTaskMetadata expected = tracked.Metadata;
      // With "running" tracked and "cancelling" stored, expected takes the new state and stamp and
      // matches. If a target flag had moved as well, the two would still differ and the change is
      // refused.
      expected.State = "cancelling";
      expected.UpdatedAt = stored.Metadata.UpdatedAt;
      if (!stored.CancelRequested || !sameMetadata(stored.Metadata, expected)) return fail(batchRecoveryTaskError());
      cancelled = true;
    }
    return f(stored);
  });
  if (!changed) return fail(changed.error());
  // Reached only when the change succeeded. If f refuses, envelope stays as it was, so a cancel
  // seen then is recognised again by the next change.
  envelope.Metadata = std::move(*changed);
  if (cancelled) envelope.CancelRequested = true;
  return {};
}

Result<void> batchRecoveryTaskTracking::point(const batchRecoveryRestore*, std::string_view name, int64_t i,
                                              std::string_view) {
  // Tested before the cast, because -1 as a size_t would be a huge index.
  if (i < 0) return {};
  const size_t k = static_cast<size_t>(i);
  const std::string point(name);
  return change("cookies_batch_original_recovery_action", [&](batchRecoveryTaskEnvelope& e) -> Result<void> {
    if (k >= e.Metadata.Targets.size()) return fail(batchRecoveryTaskError());
    batchRecoveryTaskFact& f = e.Metadata.Targets[k];
    // Flags are only raised here. A name other than these four raises none but still passes
    // through change and its checks.
    if (point == "before_original_move") f.RestorationAttempted = true;
    if (point == "after_original_move") f.OriginalMoved = true;
    if (point == "after_candidate_move") f.CandidateMoved = true;
    if (point == "after_commit_marker") f.CommitMarkerConfirmed = true;
    return {};
  });
}

Result<void> batchRecoveryTaskTracking::stage(const cookiePublicationDigest& original, size_t i,
                                              const std::string& path,
                                              bool digest) {
  auto identity = recoveryDirectoryIdentity(path);
  if (!identity) return fail(identity.error());
  const std::string treeSHA = digest ? batchPublicationDigest(original) : "";
  return change("cookies_batch_original_recovery_stage", [&](batchRecoveryTaskEnvelope& e) -> Result<void> {
    if (i >= e.Metadata.Targets.size()) return fail(batchRecoveryTaskError());
    batchRecoveryTaskFact& f = e.Metadata.Targets[i];
    // A repeat with the same identity is accepted, so one call can record the directory and a
    // later one add the digest. A different directory for the same target is refused.
    if (f.StageCreated && f.StageIdentity != *identity) return fail(batchRecoveryTaskError());
    f.StageCreated = true;
    f.StageIdentity = *identity;
    if (digest) f.StageTreeSHA256 = treeSHA;
    return {};
  });
}

Result<void> batchRecoveryTaskTracking::planStage(size_t i) {
  return change("cookies_batch_original_recovery_stage_intent", [&](batchRecoveryTaskEnvelope& e) -> Result<void> {
    if (i >= e.Metadata.Targets.size()) return fail(batchRecoveryTaskError());
    // change lets a cancelled record through to this edit, so a new stage after a cancel has to be
    // refused here.
    if (e.CancelRequested || e.Metadata.State != "running") return fail(requestCancelled());
    // finishChange counts this flag as blocking, so the task then ends in "cleanup_pending" even
    // if no directory came to exist.
    e.Metadata.Targets[i].StageCreationAttempted = true;
    return {};
  });
}

Result<void> batchRecoveryTaskTracking::discarded(size_t i) {
  return change("cookies_batch_original_recovery_stage_discarded", [&](batchRecoveryTaskEnvelope& e) -> Result<void> {
    if (i >= e.Metadata.Targets.size()) return fail(batchRecoveryTaskError());
    e.Metadata.Targets[i].StageDiscarded = true;
    return {};
  });
}

Result<void> batchRecoveryTaskTracking::fact(const batchOriginalRecoveryFact& out, size_t i, bool intent) {
  return change("cookies_batch_original_recovery_fact", [&](batchRecoveryTaskEnvelope& e) -> Result<void> {
    if (i >= e.Metadata.Targets.size()) return fail(batchRecoveryTaskError());
    batchRecoveryTaskFact& f = e.Metadata.Targets[i];
    if (intent) {
      f.RestoreIntentRecorded = true;
      return {};
    }
    f.RestorationAttempted = f.RestorationAttempted || out.RestorationAttempted;
    f.RestorationCommitted = f.RestorationCommitted || out.RestorationCommitted;
    f.OriginalTreeVerified = f.OriginalTreeVerified || out.OriginalTreeVerified;
    f.PublicationFactRecorded = f.PublicationFactRecorded || out.FactRecorded;
    // Assigned, not or-ed like the four above, so a later call can clear it again.
    f.CleanupPending = out.StageCleanupPending;
    return {};
  });
}

}  // namespace halvestra
