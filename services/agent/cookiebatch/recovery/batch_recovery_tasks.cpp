/*
 * Keeps each batch recovery task as a sealed JSON envelope in one table row, beside plain columns
 * that repeat some of its fields. Reading opens the receipt, demands canonical text, checks the
 * envelope's rules and compares the columns. Changes to a stored row share one path that restricts
 * what may move, seals the result, updates the row only if it is still the one read, and adds an
 * audit row. Preflight, superseding and start-up recovery use that path, while an insert seals a
 * new queued envelope after checking its parent and competing tasks. Start-up validation opens
 * every row; later start-up steps open only active ones.
 */
#include "cookiebatch/recovery/batch_recovery_tasks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/row_checks.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Version 2 gets the larger plain cap because its gate resolution carries a second parent record.
// The sealed cap lies 65536 bytes above the version 2 plain cap, which leaves room for what
// sealing adds.
constexpr size_t recoveryPlainCapV1 = 63438848;
constexpr size_t recoveryPlainCapV2 = 105644032;
constexpr size_t recoverySealedCap = 105709568;
// scanBatchRecoveryTask reads these columns by position, with the receipt at index 6 and the scope
// at index 7. A change of order here has to be made there too.
constexpr std::string_view recoverySelect =
    "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM cookie_batch_recovery_jobs";
// Must name the same states as recoveryActive. A state missing here would never be opened by the
// pending check or by start-up recovery, even though the code regards it as active.
constexpr std::string_view activeRows = " WHERE state IN ('queued','running','cancelling','cleanup_pending')";

bool recoveryActive(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

int64_t wholeSeconds(std::chrono::system_clock::time_point t) {
  // Rounds down to the whole second so that stamps with fractions compare with unix seconds:
  // 1119.9 becomes 1119 and still lies before a limit of 1120.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void wipeText(std::string& s) {
  // The bytes are overwritten first, because clear() only resets the length and leaves the old
  // content in the buffer.
  secureWipe(s.data(), s.size());
  s.clear();
}

void wipeCurrent(std::vector<batchRecoveryCurrent>& list) {
  for (auto& c : list) {
    for (std::string* s : {&c.ProfileID, &c.UpdatedAt, &c.ConfigSHA256, &c.Directory, &c.Executable,
                           &c.ExecutableSHA256, &c.TreeSHA256, &c.CookieSHA256})
      wipeText(*s);
  }
  list.clear();
}

// The prerequisites of each true fact.
bool factPrerequisites(const batchRecoveryTaskFact& f, bool preflight) {
  if (f.StageCreated && !f.StageCreationAttempted) return false;
  if (f.StageDiscarded && !f.StageCreated) return false;
  // The restore intent needs the task's preflight and a recorded stage tree digest, so a target
  // cannot claim an intent before the parent was marked and the stage was measured.
  if (f.RestoreIntentRecorded && (!preflight || f.StageTreeSHA256.empty())) return false;
  if (f.RestorationAttempted && !f.RestoreIntentRecorded) return false;
  if (f.OriginalMoved && !f.RestorationAttempted) return false;
  // Together with the lines around it this forms a chain from attempt through original moved,
  // candidate moved and marker confirmed to committed. CommitMarkerConfirmed with CandidateMoved
  // false, for instance, is refused.
  if (f.CandidateMoved && !f.OriginalMoved) return false;
  if (f.CommitMarkerConfirmed && !f.CandidateMoved) return false;
  if (f.RestorationCommitted && !f.CommitMarkerConfirmed) return false;
  // Depends on the attempt alone and not on the commit, so an original tree can be verified even
  // when the exchange did not commit.
  if (f.OriginalTreeVerified && !f.RestorationAttempted) return false;
  if (f.PublicationFactRecorded && !f.OriginalTreeVerified) return false;
  return true;
}

bool identityForm(std::string_view s) {
  // Eight hex digits, a colon and sixteen hex digits make 25 characters, the form
  // recoveryDirectoryIdentity writes.
  return s.size() == 25 && lowerHex(s.substr(0, 8), 8) && s[8] == ':' && lowerHex(s.substr(9), 16);
}

// A superseding insert alone moves an unfinished task that is not queued to "failed".
bool stateMoveAllowed(std::string_view from, std::string_view to, bool superseding) {
  // Decided before the equality test, so a superseding change can neither keep the state it found
  // nor touch a queued or final task.
  if (superseding) return to == "failed" && (from == "running" || from == "cancelling" || from == "cleanup_pending");
  // Keeping the state is allowed so that a change can record facts alone, as the preflight does
  // while the task stays running.
  if (from == to) return true;
  if (from == "queued") return to == "running" || to == "cancelled";
  if (from == "running") return to == "cancelling" || to == "cleanup_pending" || to == "failed" || to == "cancelled";
  if (from == "cancelling") return to == "cleanup_pending" || to == "failed" || to == "cancelled";
  // Reached from cleanup_pending and from the final states: an ordinary change may keep them but
  // not leave them. Within these rules only superseding ends a cleanup_pending task.
  return false;
}

std::string canonical(const batchRecoveryTaskEnvelope& env) { return json::write(json::toValue(env)); }

}  // namespace

// Wipes the buffers before the final assignment releases them. Afterwards the envelope is empty,
// so callers must copy any metadata they still need before calling this.
void batchRecoveryTask::clear() {
  auto& m = envelope.Metadata;
  if (m.GateResolution) {
    secureWipe(m.GateResolution->ParentRecord.data(), m.GateResolution->ParentRecord.size());
    for (auto& g : m.GateResolution->Current) {
      std::vector<batchRecoveryCurrent> one{g.current};
      wipeCurrent(one);
      g = {};
    }
  }
  secureWipe(envelope.PublicationRecord.data(), envelope.PublicationRecord.size());
  wipeCurrent(envelope.Current);
  for (auto& f : m.Targets) f = {};
  envelope = {};
}

Error batchRecoveryTaskError() {
  return Error::fromStartup(StartupError{"cookie_batch_recovery_task_invalid",
                                         "独立原树恢复任务或完整身份认证失败；真实部分事实及全部目标门禁保持"});
}

namespace {

// A publication record from its bytes, opened under the publication family's rules (strict
// form, validity, exactly its canonical text). The caller clears it.
bool gateParentRecord(std::span<const uint8_t> bytes, batchPublicationTaskEnvelope& out) {
  // The reader's own checks decide; out is assigned only on success and keeps its earlier content
  // otherwise.
  auto parent = readBatchRecoveryParent(bytes, batchRecoveryTaskError());
  if (!parent) return false;
  out = std::move(parent->record);
  return true;
}

bool sameJSON(const auto& a, const auto& b) {
  // Both values are compared through the JSON they encode to. The two trees hold copies of record
  // content, so they are wiped before the result is returned.
  json::Value x = json::toValue(a), y = json::toValue(b);
  const bool same = x == y;
  wipeBatchJson(x);
  wipeBatchJson(y);
  return same;
}

// Whether after can be a later state of before, two metadata records of one publication.
bool gateParentMonotonic(const batchPublicationTaskMetadata& before, const batchPublicationTaskMetadata& after) {
  // The identity, the time window and the number of targets are fixed for the life of a
  // publication. Equal target counts also make the shared index in the loop valid.
  if (before.ID != after.ID || before.RequestKey != after.RequestKey || before.ProfileID != after.ProfileID ||
      before.CreatedAt != after.CreatedAt || before.ExpiresAt != after.ExpiresAt ||
      before.Targets.size() != after.Targets.size())
    return false;
  auto b = stampTime(before.UpdatedAt), a = stampTime(after.UpdatedAt);
  // An equal UpdatedAt is accepted; only a step back in time is refused.
  if (!b || !a || *a < *b) return false;
  for (size_t i = 0; i < before.Targets.size(); ++i) {
    const batchPublicationTaskFact &f0 = before.Targets[i], &f1 = after.Targets[i];
    // The plan and digests of a target must be identical in both records, while its progress facts
    // may only advance as the publication family defines it.
    if (f0.Sequence != f1.Sequence || f0.ProfileID != f1.ProfileID || f0.PlannedSnapshotID != f1.PlannedSnapshotID ||
        f0.CopyID != f1.CopyID || f0.ManifestSHA256 != f1.ManifestSHA256 || f0.ArchiveSHA256 != f1.ArchiveSHA256 ||
        f0.PublicationTreeSHA256 != f1.PublicationTreeSHA256 || !batchPublicationFactsMonotonic(f0, f1))
      return false;
  }
  return true;
}

}  // namespace

// Compares two records of the same publication: p0 is the parent as it stood when the recovery was
// bound, and p is the parent as recorded by the resolution. It holds when p is a later state of p0
// that ended with the original restored, and when every observed target agrees with p and with the
// recovery's own facts.
bool batchRecoveryGateResolutionValid(const batchRecoveryTaskEnvelope& r, const batchPublicationTaskEnvelope& p0) {
  const batchRecoveryTaskMetadata& m = r.Metadata;
  if (!m.GateResolution) return false;
  const batchRecoveryGateResolutionFact& g = *m.GateResolution;
  // The resolution is an operation of its own and may borrow neither the recovery's id nor the
  // publication's.
  if (!isID(g.OperationID) || g.OperationID == m.ID || g.OperationID == m.PublicationTaskID) return false;
  if (g.CreatedUnix <= 0 || g.ExpiresUnix != g.CreatedUnix + 120 || !g.IntentRecorded || !g.ResourcesRetired ||
      g.Current.size() != m.Targets.size())
    return false;
  auto resolved = stampTime(g.ResolvedAt);
  if (!resolved) return false;
  const int64_t second = wholeSeconds(*resolved);
  // The window is half open: created at 1000 it expires at 1120, so second 1119 passes and 1120
  // does not. ResolvedAt must also equal the row's UpdatedAt, which makes the resolution the last
  // change the row records.
  if (second < g.CreatedUnix || second >= g.ExpiresUnix || g.ResolvedAt != m.UpdatedAt) return false;
  batchPublicationTaskEnvelope p;
  struct Clear {
    batchPublicationTaskEnvelope& e;
    ~Clear() { e.clear(); }
  } clear{p};
  if (!gateParentRecord(g.ParentRecord, p)) return false;
  const batchPublicationTaskMetadata& pm = p.Metadata;
  if (p.Root != r.Root || pm.ID != m.PublicationTaskID) return false;
  if (pm.State != "failed" || pm.ErrorCode != "cookie_batch_publication_original_restored") return false;
  // The parent carries the same stamp as the resolution, which ties its final state to this very
  // resolution and not to an earlier or later change.
  if (pm.UpdatedAt != g.ResolvedAt || pm.FinishedAt != g.ResolvedAt) return false;
  if (!(p.Input == p0.Input) || !sameJSON(p.Bindings, p0.Bindings) || !sameJSON(p.Resources, p0.Resources)) return false;
  if (!gateParentMonotonic(p0.Metadata, pm)) return false;
  // A cancel request may have been added since the recovery was bound, but one already made cannot
  // have disappeared.
  if (p0.CancelRequested && !p.CancelRequested) return false;
  const size_t n = g.Current.size();
  // All three lists are indexed with the same i below, so their lengths must agree first.
  if (p.Input.Targets.size() != n || pm.Targets.size() != n || p.Bindings.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const batchRecoveryGateCurrent& c = g.Current[i];
    const batchRecoveryCurrent& rc = c.current;
    const batchCookieTarget& t = p.Input.Targets[i];
    const batchPublicationTaskFact& f = pm.Targets[i];
    const batchCookieBackupBinding& b = p.Bindings[i];
    const batchRecoveryTaskFact& rf = m.Targets[i];
    // Each observation is held against the parent's input and backup binding, so it has to
    // describe the profile as it was before publication: same configuration, executable, tree and
    // cookie digests, with the layout named "original".
    if (rc.Sequence != t.sequence || rc.ProfileID != t.profileId || rc.UpdatedAt != t.updatedAt ||
        rc.ConfigSHA256 != b.profileSHA256 || rc.BrowserProduct != b.browser.ID ||
        rc.BrowserVersion != t.browserVersion || rc.DataFormat != 1 || rc.Directory != b.directory ||
        rc.Executable != b.browser.Path || rc.ExecutableSHA256 != b.executableSHA256 ||
        rc.TreeSHA256 != b.treeSHA256 || rc.CookieSHA256 != t.cookieSHA256 || rc.Layout != "original")
      return false;
    if (!identityForm(c.directoryIdentity)) return false;
    // The snapshot seen must be the one the publication recorded, and that in turn must be the one
    // it planned.
    if (c.snapshotId.empty() || c.snapshotId != f.SnapshotID || f.SnapshotID != f.PlannedSnapshotID) return false;
    if (!f.Verified) return false;
    if (c.manifestSHA256 != f.ManifestSHA256 || c.archiveSHA256 != f.ArchiveSHA256 || !lowerHex(c.manifestSHA256, 64) ||
        !lowerHex(c.archiveSHA256, 64))
      return false;
    if (c.stageId != rf.PlannedStageID) return false;
    // Leftovers of any kind, or a profile that is not stopped, keep the gate unresolved.
    if (!c.stageAbsent || !c.restoreCopiesAbsent || !c.rollbackAbsent || !c.pendingArchivesAbsent ||
        !c.recoveryResourcesRetired || c.runState != "stopped")
      return false;
    if (rf.CleanupPending || f.CleanupPending || !f.CopyDiscarded || !f.OriginalPreserved) return false;
    if (f.CurrentTreeSHA256 != b.treeSHA256 || f.CurrentCookieSHA256 != t.cookieSHA256) return false;
    // A target whose publication was never attempted needs no compensation; one that was attempted
    // needs it both tried and verified.
    if (f.PublicationAttempted && (!f.CompensationAttempted || !f.CompensationVerified)) return false;
    // Once the candidate has moved, the directory found in place has to be the stage itself, so
    // the identities must match. Without that move there is no such tie.
    if (rf.CandidateMoved && rf.StageIdentity != c.directoryIdentity) return false;
  }
  return true;
}

bool batchRecoveryGateResolutionValid(const batchRecoveryTaskEnvelope& env) {
  batchPublicationTaskEnvelope parent;
  // Takes the bound parent from the envelope's own PublicationRecord, so the check needs no
  // database. Whether the stored parent row still matches is tested separately by
  // validateBatchRecoveryTasks.
  const bool valid = gateParentRecord(env.PublicationRecord, parent) && batchRecoveryGateResolutionValid(env, parent);
  parent.clear();
  return valid;
}

// The complete rule set for an envelope, applied both when a row is opened and before one is
// sealed. A change that breaks any rule here therefore never reaches the table, and a row that
// breaks one is never handed out.
bool batchRecoveryTaskValid(const batchRecoveryTaskEnvelope& e) {
  const auto& m = e.Metadata;
  if (e.Format != batchRecoveryTaskFormat) return false;
  if (e.Version != 1 && e.Version != 2) return false;
  // Version 2, the state "resolved" and a present gate resolution go together: each one without
  // the others is refused. Every other state is a version 1 record.
  if ((e.Version == 2) != (m.State == "resolved") || (e.Version == 2) != m.GateResolution.has_value()) return false;
  if (e.Scope != batchRecoveryTaskScope) return false;
  if (!cleanAbsolutePath(e.Root)) return false;
  if (!isID(m.ID) || !isID(m.RequestKey) || !isID(m.OperationID)) return false;
  if (m.OperationID != e.Request.OperationID || m.PublicationTaskID != e.Request.TaskID) return false;
  // A stored task may not claim authority of either kind; both flags must be false in every
  // record.
  if (m.WriteAuthority || m.ExecutionAuthority) return false;
  // Between 1 and 100 targets. The lower bound also matters for the calls to front() below.
  if (m.Targets.empty() || m.Targets.size() > 100 || e.Current.size() != m.Targets.size()) return false;
  {
    // The request is written out and read back through the strict request parser, so a stored
    // request has to satisfy the same rules as one that arrives from outside, and must come back
    // equal.
    std::string request = json::write(json::toValue(e.Request));
    auto parsed = parseBatchRecoveryRequest(request);
    wipeText(request);
    if (!parsed || !(*parsed == e.Request) || e.Request.Action != "restore_original_per_target") return false;
  }
  auto parent = readBatchRecoveryParent(e.PublicationRecord, batchRecoveryTaskError());
  if (!parent || parent->record.Root != e.Root || parent->record.Metadata.ID != m.PublicationTaskID) return false;
  const batchPublicationTaskEnvelope& p = parent->record;
  if (p.Input.Targets.size() != m.Targets.size() || p.Bindings.size() != m.Targets.size() ||
      p.Resources.size() != m.Targets.size() || m.ProfileID != p.Input.Targets.front().profileId)
    return false;
  auto created = stampTime(m.CreatedAt), updated = stampTime(m.UpdatedAt), expires = stampTime(m.ExpiresAt);
  // The lifetime is exactly 120 seconds, not at most; insertBatchRecoveryTaskLocked derives both
  // stamps from the binding's Created to meet this.
  if (!created || !updated || !expires || *updated < *created || *expires - *created != std::chrono::seconds(120))
    return false;
  {
    // Rebuilds the binding the task was created from and checks it as of its own creation second,
    // not the present time. A task that expired long ago therefore still validates when its row is
    // opened.
    batchRecoveryBinding b;
    b.Root = e.Root;
    b.Request = e.Request;
    b.Record = e.PublicationRecord;
    b.Current = e.Current;
    b.Created = wholeSeconds(*created);
    b.Expires = wholeSeconds(*expires);
    const bool bound = batchRecoveryBindingValid(Context::background(), b.Created, b);
    b.clear();
    if (!bound) return false;
  }
  bool workStarted = false, allRestored = true;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    const batchRecoveryTaskFact& f = m.Targets[i];
    if (f.Sequence != p.Input.Targets[i].sequence || f.ProfileID != p.Input.Targets[i].profileId) return false;
    if (!isID(f.PlannedStageID)) return false;
    // Stage ids must be unique within the task, since each names one target's stage. With the
    // limit of 100 targets this takes at most 4950 comparisons.
    for (size_t j = 0; j < i; ++j)
      if (m.Targets[j].PlannedStageID == f.PlannedStageID) return false;
    // The identity is recorded together with the creation: a created stage without an identity is
    // refused, and so is an identity without a created stage.
    if (f.StageCreated != !f.StageIdentity.empty()) return false;
    if (!f.StageIdentity.empty() && !identityForm(f.StageIdentity)) return false;
    if (!f.StageTreeSHA256.empty() && (!f.StageCreated || !lowerHex(f.StageTreeSHA256, 64))) return false;
    if (!factPrerequisites(f, m.PreflightRecorded)) return false;
    workStarted = workStarted || f.StageCreationAttempted || f.RestoreIntentRecorded;
    // Only a target whose publication was attempted and not verifiably compensated needs a
    // restoration. If 2 of 5 targets are in that position, those 2 alone decide whether the task
    // may be Completed.
    const batchPublicationTaskFact& pf = p.Metadata.Targets[i];
    if (pf.PublicationAttempted && !pf.CompensationVerified &&
        (!f.RestorationCommitted || !f.OriginalTreeVerified || !f.PublicationFactRecorded || f.CleanupPending))
      allRestored = false;
  }
  if (m.Completed && !allRestored) return false;
  const std::string& s = m.State;
  if (s == "queued") {
    // A queued task must be untouched, because start-up and an expiry cancel it outright without
    // any cleanup.
    if (e.CancelRequested || !m.ErrorCode.empty() || !m.FinishedAt.empty() || workStarted || m.PreflightRecorded)
      return false;
  } else if (s == "running") {
    if (e.CancelRequested || !m.ErrorCode.empty() || !m.FinishedAt.empty()) return false;
  } else if (s == "cancelling") {
    if (!e.CancelRequested || !m.ErrorCode.empty() || !m.FinishedAt.empty()) return false;
  } else if (s == "cleanup_pending") {
    // The finish time and the cancel flag are left open here, since this state is reached from
    // running as well as from cancelling.
    if (m.ErrorCode != "cookie_batch_recovery_cleanup_pending") return false;
  } else if (s == "failed") {
    // Work started only on a task a later recovery of the same publication superseded.
    if (m.ErrorCode.empty() || m.FinishedAt.empty() || m.Completed ||
        (workStarted && m.ErrorCode != batchRecoverySupersededCode))
      return false;
  } else if (s == "cancelled") {
    // A cancelled task must not have begun a stage or recorded a restore intent. Once work has
    // started, a task has to end through another state.
    if (!e.CancelRequested || m.ErrorCode.empty() || m.FinishedAt.empty() || workStarted || m.Completed) return false;
  } else if (s == "resolved") {
    if (!m.ErrorCode.empty() || m.FinishedAt.empty() || !m.PreflightRecorded || !m.Completed ||
        !batchRecoveryGateResolutionValid(e))
      return false;
  } else {
    return false;
  }
  if (!m.FinishedAt.empty()) {
    auto finished = stampTime(m.FinishedAt);
    // The finish must lie between creation and the last update; changeRecoveryRowTx raises
    // UpdatedAt to FinishedAt where needed to keep this true.
    if (!finished || *finished < *created || *finished > *updated) return false;
  }
  return true;
}

Result<Blob> sealBatchRecoveryTask(const batchRecoveryTaskEnvelope& env) {
  // Checked here and not by each caller, so that no path can seal an envelope that
  // scanBatchRecoveryTask would later refuse.
  if (!batchRecoveryTaskValid(env)) return fail(batchRecoveryTaskError());
  json::Value v = json::toValue(env);
  auto length = batchCanonicalLength(v);
  const size_t cap = env.Version == 2 ? recoveryPlainCapV2 : recoveryPlainCapV1;
  // Measured first: the secret store takes at most 1 MiB, so a longer record is refused before
  // anything is sealed.
  if (!length || *length > cap || *length > batchSealLimit) {
    wipeBatchJson(v);
    return fail(batchRecoveryTaskError());
  }
  std::string text;
  // Reserved at the measured length so that writing does not grow the string and leave an earlier
  // buffer with plain text behind, out of reach of the wipe below.
  text.reserve(*length);
  json::writeTo(text, v);
  wipeBatchJson(v);
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  wipeText(text);
  if (!sealed) return fail(batchRecoveryTaskError());
  return *sealed;
}

// Turns a row into a task only when the sealed envelope and the plain columns tell the same story.
// Every failure gives the same error, and an envelope that was decoded but refused is cleared
// first.
Result<batchRecoveryTask> scanBatchRecoveryTask(const Row& row) {
  const Error refused = batchRecoveryTaskError();
  if (row.size() != 8) return fail(refused);
  const std::string* text[8] = {};
  for (int i = 0; i < 8; ++i) {
    // Index 6 is the receipt, the one blob; the other seven columns must be text, so a null in any
    // of them is refused.
    if (i == 6) continue;
    text[i] = std::get_if<std::string>(&row[i]);
    if (!text[i]) return fail(refused);
  }
  const Blob* receipt = std::get_if<Blob>(&row[6]);
  // The size is limited before opening, so an oversized blob is turned away without being
  // decrypted.
  if (!receipt || receipt->empty() || receipt->size() > recoverySealedCap) return fail(refused);
  auto plain = secretstore::Unprotect(*receipt);
  if (!plain) return fail(refused);
  // The version is not known before decoding, so the larger cap applies here; the smaller version
  // 1 cap is enforced as soon as the version has been read.
  if (!cookieTaskV2JSONValid(plain->view(), recoveryPlainCapV2,
                             {"Format", "Version", "Scope", "Root", "Request", "PublicationRecord", "Current",
                              "Metadata", "CancelRequested"}))
    return fail(refused);
  auto parsed = json::parse(plain->view());
  if (!parsed) return fail(refused);
  batchRecoveryTask task;
  auto decoded = json::decodeInto(*parsed, task.envelope);
  wipeBatchJson(*parsed);
  auto& env = task.envelope;
  if (!decoded || (env.Version == 1 && plain->size() > recoveryPlainCapV1)) {
    task.clear();
    return fail(refused);
  }
  // The decoded envelope must encode back to exactly the text that was opened. Different spacing,
  // field order or number spelling is refused even where the values are equal.
  std::string again = canonical(env);
  const bool same = again == plain->view();
  wipeText(again);
  const auto& m = env.Metadata;
  // The columns are readable and changeable without opening the receipt, so each is compared with
  // the sealed value. A row whose state column was set to "failed" while its envelope says
  // "running" does not open.
  if (!same || !batchRecoveryTaskValid(env) || *text[7] != env.Scope || *text[0] != m.ID ||
      *text[1] != m.RequestKey || *text[2] != m.ProfileID || *text[3] != m.State || *text[4] != m.CreatedAt ||
      *text[5] != m.UpdatedAt) {
    task.clear();
    return fail(refused);
  }
  return task;
}

// Here a is the earlier record and b the later one. Progress may only be added, so no change can
// make a task forget a step that was already taken on disk.
bool batchRecoveryTaskMonotonic(const batchRecoveryTaskMetadata& a, const batchRecoveryTaskMetadata& b) {
  if (a.ID != b.ID || a.RequestKey != b.RequestKey || a.PublicationTaskID != b.PublicationTaskID ||
      a.OperationID != b.OperationID || a.CreatedAt != b.CreatedAt || a.ExpiresAt != b.ExpiresAt)
    return false;
  if (a.Targets.size() != b.Targets.size()) return false;
  if ((a.PreflightRecorded && !b.PreflightRecorded) || (a.Completed && !b.Completed)) return false;
  for (size_t i = 0; i < a.Targets.size(); ++i) {
    const auto &x = a.Targets[i], &y = b.Targets[i];
    if (x.Sequence != y.Sequence || x.ProfileID != y.ProfileID || x.PlannedStageID != y.PlannedStageID) return false;
    // Identity and tree digest can be written once: an empty value may be filled in, but a
    // recorded one can neither change nor be removed.
    if (!x.StageIdentity.empty() && x.StageIdentity != y.StageIdentity) return false;
    if (!x.StageTreeSHA256.empty() && x.StageTreeSHA256 != y.StageTreeSHA256) return false;
    // Both arrays list the same facts in the same order, because they are compared index by index.
    // CleanupPending is left out on purpose of this check's scope: it may be lowered again once
    // the cleanup is done.
    const bool before[] = {x.StageCreationAttempted, x.StageCreated,          x.RestoreIntentRecorded,
                           x.RestorationAttempted,   x.OriginalMoved,         x.CandidateMoved,
                           x.CommitMarkerConfirmed,  x.RestorationCommitted,  x.OriginalTreeVerified,
                           x.PublicationFactRecorded, x.StageDiscarded};
    const bool after[] = {y.StageCreationAttempted, y.StageCreated,          y.RestoreIntentRecorded,
                          y.RestorationAttempted,   y.OriginalMoved,         y.CandidateMoved,
                          y.CommitMarkerConfirmed,  y.RestorationCommitted,  y.OriginalTreeVerified,
                          y.PublicationFactRecorded, y.StageDiscarded};
    for (size_t k = 0; k < std::size(before); ++k)
      if (before[k] && !after[k]) return false;
  }
  return true;
}

Result<batchRecoveryTask> getBatchRecoveryTask(Store& store, const std::string& id) {
  if (!isID(id)) return fail(batchRecoveryTaskError());
  return store.withConnection([&](Database& db) -> Result<batchRecoveryTask> {
    auto row = db.queryRow(std::string(recoverySelect) + " WHERE id=?", std::vector<SqlValue>{id});
    if (!row) return fail(dbErr(row.error()));
    // A missing row is reported as a database result, distinct from the task error used for a row
    // that fails its checks.
    if (!*row) return fail(dbErr(noRowError()));
    return scanBatchRecoveryTask(**row);
  });
}

// Unlike getBatchRecoveryTask, this reports every failure as the task error, a missing row
// included.
Result<batchRecoveryTask> getBatchRecoveryTaskContext(Store& store, const Context& ctx, const std::string& id) {
  if (ctx.done() || !isID(id)) return fail(batchRecoveryTaskError());
  auto task = getBatchRecoveryTask(store, id);
  if (!task) return fail(batchRecoveryTaskError());
  // The context may have ended during the read; the opened task is then wiped and not handed to a
  // caller that has gone.
  if (ctx.done()) {
    task->clear();
    return fail(batchRecoveryTaskError());
  }
  return task;
}

Result<void> batchRecoveryTransaction(Store& store, const std::function<Result<void>(Database& tx)>& fn) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // fn receives the connection on which the transaction was opened, and only what it does
    // through that connection commits or rolls back with it.
    if (auto r = fn(db); !r) return r;  // the transaction rolls back as it goes
    return tx->commit();
  });
}

namespace {

// The shared change path, run inside the caller's transaction. It opens the row, lets change edit
// the envelope in memory, and then proves the edit permissible before anything is written. The
// callback therefore need not check the general rules itself, only what is particular to its own
// step.
Result<batchRecoveryTaskMetadata> changeRecoveryRowTx(Database& db, const std::string& id, std::string_view action,
                                                      const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& change,
                                                      bool superseding) {
  if (!isID(id)) return fail(batchRecoveryTaskError());
  auto row = db.queryRow(std::string(recoverySelect) + " WHERE id=?", std::vector<SqlValue>{id});
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(dbErr(noRowError()));
  auto task = scanBatchRecoveryTask(**row);
  if (!task) return fail(task.error());
  struct Clear {
    batchRecoveryTask& t;
    std::string& before;
    ~Clear() {
      t.clear();
      wipeText(before);
    }
  };
  auto& env = task->envelope;
  // Kept as it was before the callback runs: it serves the progress checks and supplies the state
  // and stamp that guard the update.
  const batchRecoveryTaskMetadata old = env.Metadata;
  const bool oldCancel = env.CancelRequested;
  std::string before = canonical(env);
  Clear clear{*task, before};
  if (auto r = change(env); !r) return fail(r.error());
  // Only Metadata and CancelRequested may change: the rest must encode as it was.
  {
    auto parsed = json::parse(before);
    if (!parsed) return fail(batchRecoveryTaskError());
    batchRecoveryTask kept;
    auto decoded = json::decodeInto(*parsed, kept.envelope);
    wipeBatchJson(*parsed);
    if (!decoded) return fail(batchRecoveryTaskError());
    // The new metadata and cancel flag are placed in a fresh decoding of the old text. If the
    // callback changed anything else, Root for instance, the two encodings differ and the change
    // is refused.
    kept.envelope.Metadata = env.Metadata;
    kept.envelope.CancelRequested = env.CancelRequested;
    std::string a = canonical(kept.envelope), b = canonical(env);
    const bool same = a == b;
    wipeText(a);
    wipeText(b);
    kept.clear();
    if (!same) return fail(batchRecoveryTaskError());
  }
  auto& m = env.Metadata;
  // A cancel request cannot be withdrawn, the state move must be listed, and recorded facts must
  // survive.
  if ((oldCancel && !env.CancelRequested) || !stateMoveAllowed(old.State, m.State, superseding) ||
      !batchRecoveryTaskMonotonic(old, m))
    return fail(batchRecoveryTaskError());
  // A wall clock set back must not put the change before what the row already records.
  std::string updated = laterStamp(now(), old.UpdatedAt);
  // Validity requires FinishedAt not to lie after UpdatedAt, so the update stamp is raised to a
  // later finish time.
  if (!m.FinishedAt.empty()) updated = laterStamp(updated, m.FinishedAt);
  m.UpdatedAt = updated;
  // Sealing applies the full rule set to the edited envelope, and this has to come after UpdatedAt
  // is set because that stamp is sealed with it.
  auto receipt = sealBatchRecoveryTask(env);
  if (!receipt) return fail(receipt.error());
  faultPoint("batch_recovery_change_before_update");
  // The old state and stamp in the condition make the update hit only the row that was read. If
  // another write came between, no row matches and the count below is not 1.
  auto changed = db.execute(
      "UPDATE cookie_batch_recovery_jobs SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND updated_at=?",
      std::vector<SqlValue>{m.State, m.UpdatedAt, std::move(*receipt), id, old.State, old.UpdatedAt});
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(batchRecoveryTaskError());
  // The audit row belongs to the same transaction, so a failure here also undoes the update.
  if (auto r = auditTx(db, action, "operation", id, batchRecoveryAuditDetail); !r) return fail(r.error());
  batchRecoveryTaskMetadata out = m;
  // The resolution holds a full copy of the parent record, which callers of a change do not
  // receive.
  out.GateResolution.reset();
  return out;
}

}  // namespace

Result<batchRecoveryTaskMetadata> changeBatchRecoveryTaskTx(
    Database& db, const std::string& id, std::string_view action,
    const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& change) {
  return changeRecoveryRowTx(db, id, action, change, false);
}

Result<void> batchRecoveryTransaction(Manager& manager, const std::function<Result<void>(Database& tx)>& fn) {
  // Takes the manager's mu for the whole transaction. Code that already holds mu uses the Store
  // overload, as insertBatchRecoveryTaskLocked does.
  std::lock_guard lock(manager.mu);
  return batchRecoveryTransaction(manager.store, fn);
}

Result<batchRecoveryTaskMetadata> insertBatchRecoveryTaskLocked(Manager& manager, const batchRecoveryBinding& b,
                                                               const std::string& requestKey,
                                                               const std::string& taskId,
                                                               const std::string& supersededId) {
  const Error refused = batchRecoveryTaskError();
  // Current must not be empty because the first entry supplies the row's ProfileID below.
  if (!isID(requestKey) || !isID(taskId) || (!supersededId.empty() && !isID(supersededId)) || b.Current.empty() ||
      b.Root != manager.root)
    return fail(refused);
  batchRecoveryTaskEnvelope env;
  // Moves the envelope into a task so that the same clear() wipes it on every way out, including a
  // refused seal or a failed transaction.
  struct Clear {
    batchRecoveryTaskEnvelope& e;
    ~Clear() {
      batchRecoveryTask t;
      t.envelope = std::move(e);
      t.clear();
    }
  } clear{env};
  env.Format = std::string(batchRecoveryTaskFormat);
  env.Version = 1;
  env.Scope = std::string(batchRecoveryTaskScope);
  env.Root = b.Root;
  env.Request = b.Request;
  env.PublicationRecord = b.Record;
  env.Current = b.Current;
  auto& m = env.Metadata;
  m.ID = taskId;
  m.RequestKey = requestKey;
  m.ProfileID = b.Current.front().ProfileID;
  m.PublicationTaskID = b.Request.TaskID;
  m.OperationID = b.Request.OperationID;
  m.State = "queued";
  // Creation and expiry come from the binding's Created and not from the present time: a binding
  // made at 1000 gives a task that expires at 1120, however long the preparation took. Validation
  // rebuilds the binding from these stamps.
  m.CreatedAt = formatStamp(std::chrono::system_clock::from_time_t(b.Created));
  m.ExpiresAt = formatStamp(std::chrono::system_clock::from_time_t(b.Created + 120));
  m.UpdatedAt = laterStamp(now(), m.CreatedAt);
  for (const batchRecoveryCurrent& c : b.Current) {
    batchRecoveryTaskFact f;
    f.Sequence = c.Sequence;
    f.ProfileID = c.ProfileID;
    // Chosen now and sealed with the task, before any stage exists. After an interruption,
    // start-up can thus tell this task's own exchanges from others by id.
    f.PlannedStageID = newID();
    m.Targets.push_back(std::move(f));
  }
  // Sealed before the transaction opens, so an invalid or oversized envelope is refused without
  // touching the database.
  auto receipt = sealBatchRecoveryTask(env);
  if (!receipt) return fail(receipt.error());
  struct WipeReceipt {
    Blob& r;
    ~WipeReceipt() { secureWipe(r.data(), r.size()); }
  } wipeReceipt{*receipt};
  auto r = batchRecoveryTransaction(manager.store, [&](Database& tx) -> Result<void> {
    // The parent must still be the record the preparation bound, byte for byte.
    auto stored = readBatchRecoveryParentRow(tx, m.PublicationTaskID, refused);
    if (!stored) return fail(stored.error());
    const bool same = *stored == env.PublicationRecord;
    secureWipe(stored->data(), stored->size());
    if (!same) return fail(refused);
    // Runs before the insert, since the new row would otherwise count as a pending task for its
    // own profiles. The task about to be superseded is excepted here and ended just below, in the
    // same transaction.
    for (const batchRecoveryTaskFact& f : m.Targets)
      if (auto g = ensureNoPendingRecoveryTx(tx, f.ProfileID, supersededId); !g) return g;
    if (!supersededId.empty()) {
      // If the insert after this fails, the rollback also restores the superseded task, so the
      // publication is not left without its earlier recovery.
      auto superseded = supersedeBatchRecoveryTaskTx(tx, supersededId, m.PublicationTaskID);
      if (!superseded) return fail(superseded.error());
    }
    auto inserted = tx.execute("INSERT INTO cookie_batch_recovery_jobs(" + std::string(batchTaskColumns) +
                                   ") VALUES(?,?,?,?,?,?,?,?)",
                               std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt,
                                                     m.UpdatedAt, *receipt, env.Scope});
    if (!inserted) return fail(inserted.error());
    return auditTx(tx, "cookies_batch_original_recovery_created", "operation", m.ID,
                   "独立原树恢复任务已排队；未执行恢复");
  });
  if (!r) return fail(r.error());
  batchRecoveryTaskMetadata out = m;
  return out;
}

namespace {

// The parent's cleanup mark: every target CleanupPending, "cleanup_pending" with the
// publication's cleanup code and no finish time, written by the publication family's own change
// while the stored record is still the one the recovery bound, byte for byte.
Result<void> preflightParentTx(Database& tx, const batchRecoveryTaskEnvelope& recovery,
                               batchPublicationTaskMetadata* written) {
  const Error refused = batchRecoveryIntentError();
  auto changed = changeBatchPublicationTaskTx(
      tx, recovery.Metadata.PublicationTaskID, "cookies_batch_original_restore_preflight",
      [&](batchPublicationTask& parent) -> Result<void> {
        // The parent is encoded again and compared with the bytes the recovery bound. Any change
        // made to the publication since then makes the two differ and stops the preflight.
        json::Value v = json::toValue(parent.envelope);
        std::string text;
        json::writeTo(text, v);
        wipeBatchJson(v);
        const auto& bound = recovery.PublicationRecord;
        const bool same = text.size() == bound.size() && std::equal(text.begin(), text.end(), bound.begin());
        secureWipe(text.data(), text.size());
        if (!same) return fail(refused);
        auto& m = parent.envelope.Metadata;
        for (auto& f : m.Targets) f.CleanupPending = true;
        m.State = "cleanup_pending";
        m.ErrorCode = std::string(batchPublicationTable.cleanupCode);
        // The publication counts as unfinished again until its recovery is settled, so an earlier
        // finish time must not stay.
        m.FinishedAt.clear();
        return {};
      });
  if (!changed) return fail(refused);
  if (written) *written = std::move(*changed);
  return {};
}

}  // namespace

// Marks the parent and records the preflight in one transaction: either both rows change or
// neither does. The parentWritten output may already be filled when a later step fails, so callers
// should use it only after a successful return.
Result<batchRecoveryTaskMetadata> recordBatchRecoveryPreflight(
    Manager& manager, const std::string& id,
    const std::function<Result<void>(const batchRecoveryTaskEnvelope&)>& admit,
    batchPublicationTaskMetadata* parentWritten) {
  batchRecoveryTaskMetadata out;
  auto r = batchRecoveryTransaction(manager, [&](Database& tx) -> Result<void> {
    auto changed = changeBatchRecoveryTaskTx(tx, id, "cookies_batch_original_recovery_preflight",
                                             [&](batchRecoveryTaskEnvelope& env) -> Result<void> {
                                               auto& m = env.Metadata;
                                               // Passes once per task. A second call finds
                                               // PreflightRecorded set and is refused before the
                                               // parent is touched.
                                               if (m.State != "running" || m.PreflightRecorded)
                                                 return fail(batchRecoveryTaskError());
                                               if (admit) {
                                                 // The caller's own condition is tested inside the
                                                 // transaction and under mu, so what it finds in the
                                                 // envelope still holds when the rows are written.
                                                 if (auto a = admit(env); !a) return a;
                                               }
                                               // The parent row and its audit row first.
                                               if (auto p = preflightParentTx(tx, env, parentWritten); !p)
                                                 return p;
                                               // Set only after the parent's change succeeded;
                                               // factPrerequisites relies on this flag before it
                                               // accepts any restore intent.
                                               m.PreflightRecorded = true;
                                               return {};
                                             });
    if (!changed) return fail(changed.error());
    out = std::move(*changed);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

bool batchRecoveryTaskSupersedable(const batchRecoveryTaskMetadata& m) {
  // A queued task is left out: it has done no work and is ended by a cancel instead.
  return !m.Completed && (m.State == "running" || m.State == "cancelling" || m.State == "cleanup_pending");
}

Result<batchRecoveryTaskMetadata> supersedeBatchRecoveryTaskTx(Database& db, const std::string& id,
                                                               const std::string& publicationTaskId) {
  return changeRecoveryRowTx(
      db, id, "cookies_batch_original_recovery_superseded",
      [&](batchRecoveryTaskEnvelope& env) -> Result<void> {
        auto& m = env.Metadata;
        // The named task must belong to the same publication, so a recovery cannot end that of
        // another one.
        if (m.PublicationTaskID != publicationTaskId || !batchRecoveryTaskSupersedable(m))
          return fail(batchRecoveryTaskError());
        // Allowed although work may have started: the superseded code is the one error with which
        // batchRecoveryTaskValid accepts a failed task whose facts show begun work.
        m.State = "failed";
        m.ErrorCode = std::string(batchRecoverySupersededCode);
        m.FinishedAt = laterStamp(now(), m.UpdatedAt);
        return {};
      },
      true);
}

Result<batchRecoveryTaskMetadata> changeBatchRecoveryTask(
    Store& store, const std::string& id, std::string_view action,
    const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& change) {
  batchRecoveryTaskMetadata out;
  // Opens a transaction of its own and so takes the Store; code already inside a transaction calls
  // the Tx form with its connection.
  auto r = batchRecoveryTransaction(store, [&](Database& tx) -> Result<void> {
    auto m = changeBatchRecoveryTaskTx(tx, id, action, change);
    if (!m) return fail(m.error());
    out = std::move(*m);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

namespace {

// The recovery rows of the chain: only rows whose state column is active are opened.
Result<void> pendingRecoveryRowsTx(Database& db, const std::string& profileId, const std::string& exceptRecoveryId) {
  return db.forEachRow(std::string(recoverySelect) + std::string(activeRows), {},
                       [&](const Statement& st) -> Result<void> {
                         auto task = scanBatchRecoveryTask(st.currentRow());
                         // An active row that cannot be opened stops the check for every profile,
                         // as its targets cannot be known.
                         if (!task) return fail(task.error());
                         const auto& m = task->envelope.Metadata;
                         bool holds = false;
                         // The state is tested again on the authenticated envelope. An empty
                         // exception id excludes no task.
                         if (recoveryActive(m.State) && (exceptRecoveryId.empty() || m.ID != exceptRecoveryId)) {
                           for (const auto& f : m.Targets) holds = holds || f.ProfileID == profileId;
                         }
                         // The answer is already in holds, so the task can be wiped before either
                         // return.
                         task->clear();
                         if (holds) return fail(conflict(std::string(batchRecoveryConflictMessage)));
                         return {};
                       });
}

}  // namespace

Result<void> ensureNoPendingRecoveryTx(Database& db, const std::string& profileId, const std::string& exceptRecoveryId,
                                       const std::vector<std::string>& exceptGateIds) {
  // Target tasks of the other families are tested first and this family's rows last; the first
  // conflict found is the one returned.
  if (auto r = ensureNoPendingTargetTasksTx(db, profileId, TargetTaskLevel::heldTargets,
                                            {.heldTargets = exceptGateIds.size() == 1 ? exceptGateIds.front() : ""});
      !r)
    return r;
  return pendingRecoveryRowsTx(db, profileId, exceptRecoveryId);
}

namespace {

// The Metadata of the rows selected by where, by created_at and id; each row opens and is
// authenticated. With verifyRoot set, each listed task's parent archives are verified as well.
Result<std::vector<batchRecoveryTaskMetadata>> listRecoveryTasks(Store& store, std::string_view where,
                                                                 const std::string* verifyRoot) {
  const Error refused = batchRecoveryTaskError();
  std::vector<batchRecoveryTaskMetadata> out;
  auto r = store.withConnection([&](Database& db) {
    return db.forEachRow(std::string(recoverySelect) + std::string(where) + " ORDER BY created_at,id", {},
                         [&](const Statement& st) -> Result<void> {
                           auto task = scanBatchRecoveryTask(st.currentRow());
                           if (!task) return fail(task.error());
                           if (verifyRoot) {
                             auto parent = readBatchRecoveryParent(task->envelope.PublicationRecord, refused);
                             Result<void> verified =
                                 parent && verifyBatchPublicationTaskArchives(*verifyRoot, parent->record)
                                     ? Result<void>()
                                     : Result<void>(fail(refused));
                             // The clear on this path has to be explicit, because no guard object
                             // wipes the task in this loop.
                             if (!verified) {
                               task->clear();
                               return verified;
                             }
                           }
                           // The metadata is copied out before the clear, and its resolution is
                           // dropped from the copy so that the list does not carry parent records.
                           out.push_back(task->envelope.Metadata);
                           out.back().GateResolution.reset();
                           task->clear();
                           return {};
                         });
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace

Result<std::vector<batchRecoveryTaskMetadata>> batchRecoveryTasks(Store& store) {
  return listRecoveryTasks(store, "", nullptr);
}

namespace {

// What a version 2 row leaves for the comparison with its stored parent: the parent's id and the
// parent bytes its gate resolution recorded, wiped when it goes.
struct resolvedParent {
  // Declaring the destructor would suppress the implicit moves, so they are restored by hand.
  // Copying stays unavailable, which keeps the parent bytes from being duplicated as entries move
  // into the vector.
  std::string publicationTaskId;
  bool recorded = false;
  std::vector<uint8_t> parentRecord;

  resolvedParent() = default;
  resolvedParent(resolvedParent&&) = default;
  resolvedParent& operator=(resolvedParent&&) = default;
  ~resolvedParent() { secureWipe(parentRecord.data(), parentRecord.size()); }
};

}  // namespace

// Works in two passes. The first opens every recovery row and collects what the version 2 rows
// recorded about their parents; the second compares those bytes with the publication rows as
// stored now. A failure in the first pass ends the validation before the second begins.
Result<void> validateBatchRecoveryTasks(Store& store, const std::string& root) {
  const Error refused = batchRecoveryTaskError();
  const Context& ctx = Context::background();
  std::vector<resolvedParent> resolved;
  return store.withConnection([&](Database& db) -> Result<void> {
    // Every row, read in order on the connection a window at a time and opened concurrently;
    // what the rows leave is taken in order, so the first row that fails is the one reported.
    auto onWindow = [&](std::vector<Row>& window) -> Result<void> {
      auto checked = checkConcurrently<std::optional<resolvedParent>>(
          ctx, window.size(), [&](size_t i) -> Result<std::optional<resolvedParent>> {
            auto task = scanBatchRecoveryTask(window[i]);
            if (!task) return fail(task.error());
            struct Clear {
              batchRecoveryTask& t;
              ~Clear() { t.clear(); }
            } clear{*task};
            auto& env = task->envelope;
            // Only an active task's parent archives are verified: a snapshot lost after its
            // recovery settled must not stop every later start.
            if (recoveryActive(env.Metadata.State)) {
              auto parent = readBatchRecoveryParent(env.PublicationRecord, refused);
              if (!parent || !verifyBatchPublicationTaskArchives(root, parent->record)) return fail(refused);
            }
            // A version 1 row has no resolution to compare, so it passes with an empty result and
            // adds nothing to the second pass.
            if (env.Version != 2) return std::optional<resolvedParent>();
            resolvedParent kept;
            kept.publicationTaskId = env.Metadata.PublicationTaskID;
            if (env.Metadata.GateResolution) {
              kept.recorded = true;
              // Moved out before the guard clears the task at the end of this function; a
              // reference would be left with wiped bytes.
              kept.parentRecord = std::move(env.Metadata.GateResolution->ParentRecord);
            }
            return std::optional<resolvedParent>(std::move(kept));
          });
      for (auto& r : checked.passed) {
        if (r) resolved.push_back(std::move(*r));
      }
      if (checked.failure) return fail(*checked.failure);
      return {};
    };
    if (auto rows = forEachRowWindow(db, recoverySelect, {}, onWindow); !rows) return rows;

    // Each version 2 row's resolution names the parent bytes it resolved: the stored parent row,
    // read in order on the connection, must open to exactly those bytes. The rows are opened
    // concurrently, a window at a time; a parent that cannot be read fails like one that differs.
    size_t next = 0;
    RowWindow parents([&](std::vector<Row>& window) -> Result<void> {
      // Maps a window's rows back to entries of resolved. With windows of 3 and then 2 rows, the
      // second has base 3, and its row 1 belongs to entry 4.
      const size_t base = next;
      next += window.size();
      auto checked = checkConcurrently<bool>(ctx, window.size(), [&](size_t i) -> Result<bool> {
        const resolvedParent& want = resolved[base + i];
        auto stored = openBatchRecoveryParentRow(window[i], refused);
        if (!stored) return fail(refused);
        const bool same = want.recorded && *stored == want.parentRecord;
        secureWipe(stored->data(), stored->size());
        if (!same) return fail(refused);
        return true;
      });
      if (checked.failure) return fail(*checked.failure);
      return {};
    });
    const auto& publications = batchPublicationRows();
    for (const auto& want : resolved) {
      // One row is added for every entry, even when the parent is missing or its id is malformed.
      // The empty row keeps the positions aligned and is then refused when it is opened.
      Row row;
      if (isID(want.publicationTaskId)) {
        auto read = db.queryRow(publications.selectAll() + " WHERE id=?", std::vector<SqlValue>{want.publicationTaskId});
        if (read && *read) row = std::move(**read);
      }
      if (auto r = parents.add(std::move(row)); !r) return r;
    }
    return parents.finish();
  });
}

// Start-up's validation opened and authenticated every row before these run, and a final row
// never changes, so only rows whose state column is active are opened again.
Result<void> blockBatchRecoveryProfiles(Store& store, recoveryTable& recovery) {
  auto tasks = listRecoveryTasks(store, activeRows, nullptr);
  if (!tasks) return fail(tasks.error());
  for (const auto& m : *tasks) {
    if (!recoveryActive(m.State)) continue;
    // Every target of an active task is entered, not only the first profile named in the row's
    // column, so none of them can be used while the task is unsettled.
    for (const auto& f : m.Targets) recovery[f.ProfileID] = recoveryEntry(0);
  }
  return {};
}

Result<void> recoverBatchRecoveryTasks(Store& store, const std::string& root) {
  // Passing root has the parent archives of each active task verified before any of these tasks is
  // repaired or changed.
  auto tasks = listRecoveryTasks(store, activeRows, &root);
  if (!tasks) return fail(tasks.error());
  for (const auto& listed : *tasks) {
    if (!recoveryActive(listed.State)) continue;
    // The general repair passes over profiles held with pid 0, so the markers of an exchange of
    // this task's own stage that a stop cut off are decided here: user-data then holds exactly
    // the published or the original tree. Exchanges of other ids are left as they are.
    for (const auto& f : listed.Targets) {
      // Done before the row changes: if a repair fails, the row keeps its active state and the
      // same repair is attempted at the next start.
      if (auto r = repairProfileExchanges(root, f.ProfileID, {f.PlannedStageID}); !r) return r;
    }
    auto changed = changeBatchRecoveryTask(store, listed.ID, "cookies_batch_original_recovery_retired",
                                           [](batchRecoveryTaskEnvelope& env) -> Result<void> {
                                             auto& m = env.Metadata;
                                             // A queued task has done no work and can end as
                                             // cancelled. In any other active state the work may
                                             // be half done, so the task goes to cleanup_pending,
                                             // where its targets stay held.
                                             if (m.State == "queued") {
                                               env.CancelRequested = true;
                                               m.State = "cancelled";
                                               m.ErrorCode = "request_cancelled";
                                               m.FinishedAt = laterStamp(now(), m.UpdatedAt);
                                             } else {
                                               m.State = "cleanup_pending";
                                               m.ErrorCode = "cookie_batch_recovery_cleanup_pending";
                                             }
                                             return {};
                                           });
    if (!changed) return fail(changed.error());
  }
  return {};
}

// Measures a made-up envelope with its variable fields at full length, which bounds the record's
// size before the real one exists. The envelope only has to encode, not to pass
// batchRecoveryTaskValid.
size_t batchRecoveryTaskWorstCaseLength(const std::string& root, const std::vector<batchCookieTarget>& targets,
                                        size_t publicationRecordLength, size_t executablePathLength) {
  const std::string id(32, 'f'), digest(64, 'f'), stamp = "2006-01-02T15:04:05.999999999Z";
  batchRecoveryTaskEnvelope e;
  e.Format = batchRecoveryTaskFormat;
  e.Version = 1;
  e.Scope = batchRecoveryTaskScope;
  e.Root = root;
  e.Request = {"halvestra.cookie-batch-recovery-intent-request", 1, id, id, "restore_original_per_target", false,
               false};
  e.PublicationRecord.assign(publicationRecordLength, 0);
  auto& m = e.Metadata;
  m.ID = m.RequestKey = m.ProfileID = m.PublicationTaskID = m.OperationID = id;
  // At 15 characters this is the longest of the states, against 10 for "cancelling".
  m.State = "cleanup_pending";
  m.CreatedAt = m.UpdatedAt = m.ExpiresAt = m.FinishedAt = stamp;
  m.ErrorCode = "cookie_batch_recovery_cleanup_pending";
  for (const batchCookieTarget& t : targets) {
    // "false" is longer than "true": every flag is written at its longer value.
    e.Current.push_back({t.sequence, t.profileId, t.updatedAt, digest, "chrome", t.browserVersion, 1,
                         root + "/profiles/" + t.profileId + "/user-data", std::string(executablePathLength, 'x'),
                         digest, digest, digest, "published"});
    // The fact flags are left at their defaults and only the text fields are filled, with an
    // identity of 25 characters and a digest of 64.
    batchRecoveryTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.PlannedStageID = id;
    f.StageIdentity = "ffffffff:ffffffffffffffff";
    f.StageTreeSHA256 = digest;
    m.Targets.push_back(std::move(f));
  }
  json::Value v = json::toValue(e);
  // A length that cannot be computed becomes SIZE_MAX, so a caller's comparison with any limit
  // fails instead of passing.
  const size_t length = batchCanonicalLength(v).value_or(SIZE_MAX);
  wipeBatchJson(v);
  return length;
}

Result<std::string> recoveryDirectoryIdentity(const std::string& path) {
  // The status is taken from the opened handle, so kind, device and inode all describe one
  // directory even if the path is replaced meanwhile.
  auto dir = platform::openDirectoryHandle(path);
  if (!dir) return fail(batchRecoveryTaskError());
  auto st = platform::handleStatus(dir->fd(), "examine " + path);
  if (!st || st->kind != platform::EntryKind::Directory) return fail(batchRecoveryTaskError());
  // The text is 25 characters plus the terminator. Device 0x801 with inode 42 gives
  // "00000801:000000000000002a"; the zero padding is what identityForm expects, and the device is
  // cut to its low 32 bits.
  char text[32];
  std::snprintf(text, sizeof text, "%08x:%016llx", static_cast<unsigned>(st->device & 0xffffffffu),
                static_cast<unsigned long long>(st->inode));
  return std::string(text);
}

namespace {

Result<void> authenticateRecoveryRows(const Context& ctx, Database& conn) {
  // The context is consulted once, before the first row is read.
  if (auto err = ctx.err()) return fail(*err);
  return conn.forEachRow(recoverySelect, {}, [&](const Statement& st) -> Result<void> {
    auto task = scanBatchRecoveryTask(st.currentRow());
    // The row's own error is replaced by a migration failure, since one receipt that does not open
    // is enough to stop the migration.
    if (!task) return fail(StartupError{"database_migration_failed", "迁移前全部原树恢复凭据认证失败；原数据保持"});
    task->clear();
    return {};
  });
}

}  // namespace

void installBatchRecoveryFamily() {
  // Hooks this family into two shared mechanisms: its table is authenticated row by row before a
  // migration, and its active tasks are found by target checks made at the originalTrees level.
  migrationFamilies().tableAuthentications["cookie_batch_recovery_jobs"] = authenticateRecoveryRows;
  installTargetTaskTest(TargetTaskLevel::originalTrees, pendingRecoveryRowsTx);
}

}  // namespace halvestra
