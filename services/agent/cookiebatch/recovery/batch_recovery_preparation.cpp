/*
 * Prepares the recovery of a published batch and proves, at several points, that nothing it relies
 * on has changed. prepareBatchCookieRecoveryChecked files a preparation, binds the stored parent
 * record, reserves the targets under one lock, proves them in parallel, seals the intent and runs
 * the caller's step between full checks. During that step registerOriginalRecoveryDispatch can
 * record the preflight, seal again and give out a handoff. The preparation holds the shared state:
 * executable leases, reservations, tree maps and the bound record. retire ends it, and the
 * registration goes only after the filing and the reservations.
 */
#include "cookiebatch/recovery/batch_recovery_preparation.h"

#include <algorithm>
#include <chrono>

#include "browsers/browser_trust.h"
#include "browsers/check_digest_memo.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_intent.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/parallel.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/directory_names.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// The one error that refusals share, so a caller learns that the recovery was refused but not
// which proof failed.
Error refused() { return batchRecoveryIntentError(); }
Result<void> refuse() { return fail(refused()); }

// Oldest first, with the id breaking ties, so findSupersededLocked picks the same row each time
// several could match.
constexpr std::string_view activeRecoveryRows =
    "SELECT id FROM cookie_batch_recovery_jobs WHERE state IN ('queued','running','cancelling','cleanup_pending') "
    "ORDER BY created_at,id";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Compared with the profileSHA256 the publication bound, so a change to any field that the
// profile's JSON carries refuses the recovery.
std::string profileDigest(const Profile& p) {
  std::string config = json::write(json::toValue(p));
  std::string digest = batchCookieSourceSHA(std::string_view(config));
  secureWipe(config.data(), config.size());
  return digest;
}

// A value under any one of these four keys is enough: prepareBatchCookieRecoveryChecked then
// refuses before it even parses the request.
bool markedByCookieTask(const Context& ctx) {
  for (ContextKey key : {static_cast<ContextKey>(&cookieImportTaskKey),
                         static_cast<ContextKey>(&cookieImportTaskPolicyKey),
                         static_cast<ContextKey>(&cookieRehearsalTaskKey),
                         static_cast<ContextKey>(&cookieRehearsalExpectationKey)})
    if (ctx.value(key) != nullptr) return true;
  return false;
}

// A target's proof streams its backup archive through buffers of a few MiB; the proofs of one
// pass hold at most a bounded amount together. A binding also proves its browser from the
// package records, which may read the whole executable: a few bindings at a time.
constexpr uint64_t kProofBuffers = 4 << 20;
constexpr uint64_t kProofBuffersInFlight = 64 << 20;
// At 4 MiB an item the 64 MiB budget has room for 16 proofs at once. The binding pass also gives
// items as 4, while check leaves it at 0.
ParallelLimits proofLimits(size_t items = 0) {
  return {items, kProofBuffersInFlight, [](size_t) { return kProofBuffers; }};
}

Result<std::string> executableDigest(const HeldExecutable& lease, CheckDigestMemo& pass) {
  return pass.digest(lease.fd(), [&] { return currentCookieExecutableDigest(lease); });
}

// The tree map of a directory through the same walk every family uses.
Result<cookiePublicationDigest> treeOf(const Context& ctx, const std::string& dir) {
  auto tree = cookiePublicationTree(ctx, dir);
  if (!tree) return fail(refused());
  return tree;
}

// An empty string means the record could not be written canonically, so callers must test for it
// before they replace a bound record with the result.
std::string canonicalText(const batchPublicationTaskEnvelope& e) {
  json::Value v = json::toValue(e);
  auto text = batchCanonicalText(v);
  wipeBatchJson(v);
  return text ? std::move(*text) : std::string();
}


// Two values are equal here when their JSON is equal, so a field that toValue does not write plays
// no part in the comparison.
template <class T>
bool sameJson(const T& a, const T& b) {
  return json::toValue(a) == json::toValue(b);
}

}  // namespace

Result<batchRecoveryFileIdentity> batchRecoveryIdentityOf(const std::string& path) {
  auto st = platform::existingEntryStatus(path);
  if (!st) return fail(st.error());
  batchRecoveryFileIdentity id;
  id.dev = st->device;
  id.ino = st->inode;
  id.size = st->size;
  // Seconds and nanoseconds are folded into one count: 5 s and 250 ns become 5000000250.
  id.mtimeNs = st->mtime * 1000000000 + st->mtimeNsec;
  return id;
}

// After an explicit retire this call does nothing, because retire clears self and returns at once
// when self is not this object.
batchRecoveryPreparation::~batchRecoveryPreparation() { retire(); }

// ---- Registration -------------------------------------------------------------------------------

bool batchRecoveryPreparation::registeredLocked() const {
  // The caller holds m->mu. self equals this only between filing and retirement, so an object that
  // was never filed, or has been retired, fails here before its pointers are used.
  if (self != this || m == nullptr || svc == nullptr || ctx.done()) return false;
  // The window excludes its end: at exactly created + batchWindowSeconds the preparation has
  // already lapsed.
  if (batchUnixNow() >= created + batchWindowSeconds) return false;
  if (m->closing) return false;
  // It is not enough that some preparation is filed under the operation id; it must be this very
  // object, and its registration must still be active.
  return svc->filedPreparationLocked(request.OperationID) == this && registration.activeLocked();
}

bool batchRecoveryPreparation::registered() const {
  // These tests repeat those of registeredLocked because m has to be known to be set before its
  // mutex can be taken.
  if (self != this || m == nullptr || svc == nullptr || ctx.done()) return false;
  std::lock_guard lock(m->mu);
  return registeredLocked();
}

bool batchRecoveryPreparation::recoveryHoldAdmittedLocked(const std::string& profileId) const {
  // A profile that awaits no recovery passes. One that does passes only when this recovery
  // supersedes a task, the manager has a data-work hold on the profile, and the profile is among
  // the publication's own targets.
  if (!m->awaitingRecoveryLocked(profileId)) return true;
  if (supersedesTaskID.empty() || !m->dataWorkHoldLocked(profileId)) return false;
  for (const batchPublicationTaskFact& f : facts)
    if (f.ProfileID == profileId) return true;
  return false;
}

// ---- Guards and proofs ----------------------------------------------------------------------------

Result<void> batchRecoveryPreparation::taskGatesTx(Database& db, const std::string& profileId) {
  // The gate opens only on a count that was really read as 0; a failed query or an empty row
  // refuses just as a non-zero count does.
  auto candidates = db.queryRow("SELECT COUNT(*) FROM cookie_batch_candidate_jobs WHERE id=?",
                                std::vector<SqlValue>{request.TaskID});
  if (!candidates || !*candidates || (*candidates)->empty() || intOf((**candidates)[0]) != 0) return refuse();
  // Before its own row exists, the recovery passes the rows of the task it supersedes.
  const std::string& exceptRecovery = recoveryTaskID.empty() ? supersedesTaskID : recoveryTaskID;
  // Both levels are asked with the same exemptions, and either one can refuse. The exemptions name
  // the gate task, the recovery and the publication itself, whose rows would otherwise stand in
  // the way of the recovery that belongs to them.
  if (!ensureNoPendingTargetTasksTx(
          db, profileId, TargetTaskLevel::publishedTargets,
          {.heldTargets = gateTaskID, .originalTrees = exceptRecovery, .task = request.TaskID}))
    return refuse();
  if (!ensureNoPendingTargetTasksTx(
          db, profileId, TargetTaskLevel::stagedTrees,
          {.heldTargets = gateTaskID, .originalTrees = exceptRecovery, .task = request.TaskID}))
    return refuse();
  return {};
}

Result<void> batchRecoveryPreparation::taskGates(const std::string& profileId) {
  // For callers without a connection of their own. The reservation step already has one and calls
  // taskGatesTx directly, so its gates and its ownership queries run on the same connection.
  if (m == nullptr || ctx.done()) return refuse();
  auto r = m->store.withConnection([&](Database& db) { return taskGatesTx(db, profileId); });
  if (!r) return refuse();
  return {};
}

Result<void> batchRecoveryPreparation::archive(const Context& actx, size_t i,
                                               const batchPublicationTaskEnvelope& parent) {
  // Proves that target i's backup still holds the original data. The manifest must match the
  // parent record, the archive must verify into a tree with the bound digest, and the cookie file
  // in that tree must have the recorded hash. The index is tested against each list because the
  // same i addresses one target in all of them.
  if (m == nullptr || i >= owned.size() || i >= parent.Metadata.Targets.size() || i >= parent.Input.Targets.size() ||
      i >= parent.Bindings.size())
    return refuse();
  // prepareBatchCookieRecoveryChecked and check size this vector before they start targets in
  // parallel, so nothing grows here during those passes. Growing it from one target would move the
  // slots that the others are writing.
  if (archiveInfo.size() < owned.size()) archiveInfo.resize(owned.size());
  const batchPublicationTaskFact& F = parent.Metadata.Targets[i];
  const batchCookieTarget& T = parent.Input.Targets[i];
  const batchCookieBackupBinding& B = parent.Bindings[i];
  // The snapshot must be the one that was planned, and both digests must be well-formed before
  // they are compared with anything read from disk.
  if (F.SnapshotID.empty() || F.SnapshotID != F.PlannedSnapshotID || !lowerHex(F.ManifestSHA256, 64) ||
      !lowerHex(F.ArchiveSHA256, 64))
    return refuse();
  auto read = readSnapshotManifest(m->root, F.ProfileID, F.SnapshotID);
  if (!read || !sameResolvedPath(read->archivePath)) return refuse();
  const snapshotManifest& man = read->manifest;
  if (batchCandidateManifestSHA256(man) != F.ManifestSHA256 || man.archiveSha256 != F.ArchiveSHA256 ||
      man.source != batchPublicationBackupSource || man.browser != B.browser.ID ||
      man.browserVersion != T.browserVersion || man.dataFormatVersion != 1)
    return refuse();
  auto before = batchRecoveryIdentityOf(read->archivePath);
  // On the first pass there is no earlier identity to compare with. Later passes must find the
  // same archive file that the first one proved.
  if (!before || (archiveInfo[i] && !archiveInfo[i]->sameFile(*before))) return refuse();
  SnapshotTreeMap tree;
  // Clears the tree map on every way out of the function, including the refusals below.
  struct ClearTree {
    SnapshotTreeMap& t;
    ~ClearTree() { t.clear(); }
  } clearTree{tree};
  if (!verifySnapshotArchiveWithTree(actx, read->archivePath, read->key.bytes(), nullptr, &tree, man)) return refuse();
  if (batchPublicationDigest(tree) != B.treeSHA256) return refuse();
  const std::string& dir = owned[i].dir;
  auto cookies = inspectCookieClearFile(dir);
  if (!cookies || !startsWith(cookies->path, dir + "/")) return refuse();
  // The tree map is searched by a path relative to the profile directory with forward slashes.
  // With dir "/r/p", a cookie path of "/r/p/Default/Cookies" becomes "Default/Cookies"; the extra
  // 1 drops the separator.
  std::string location = cookies->path.substr(dir.size() + 1);
  std::replace(location.begin(), location.end(), '\\', '/');
  auto entry = tree.find(location);
  if (entry == tree.end() || entry->second != T.cookieSHA256) return refuse();
  // The identity is taken again after the read. If the archive's state moved while it was being
  // verified, the result is refused and archiveInfo keeps its earlier value.
  auto after = batchRecoveryIdentityOf(read->archivePath);
  if (!after || !after->sameState(*before)) return refuse();
  archiveInfo[i] = *after;
  return {};
}

Result<void> batchRecoveryPreparation::layout(size_t i) {
  // Looks through the profile's restore directory for entries that the recovery cannot account
  // for, then proves the candidate copy again if one was bound. It needs facts, copyPaths and
  // supersededStages filled for this target, as an unfilled slot means that no entry is expected.
  if (m == nullptr || i >= owned.size()) return refuse();
  // Stands in when no fact exists for i. Its CopyID is empty, so no entry can then pass as the
  // known copy.
  const batchPublicationTaskFact empty;
  const batchPublicationTaskFact& F = i < facts.size() ? facts[i] : empty;
  const std::string& profileId = owned[i].p.id;
  auto parentDir = restoreParent(m->root, profileId);
  if (!parentDir) return refuse();
  const bool hasCopy = i < copyPaths.size() && !copyPaths[i].empty();
  const std::string leftover =
      i < supersededStages.size() && !supersededStages[i].empty() ? ".restore-" + supersededStages[i] : "";
  auto names = platform::sortedEntryNames(*parentDir);
  if (!names) return refuse();
  for (const std::string& name : *names) {
    if (!startsWith(name, ".restore-") && !startsWith(name, ".rollback-")) continue;
    auto st = platform::entryStatus(*parentDir + "/" + name);
    const bool directory = st && st->kind == platform::EntryKind::Directory;
    // The candidate copy the publication recorded, and the stage the superseded recovery planned.
    const bool knownCopy = !F.CopyID.empty() && name == ".restore-" + F.CopyID && !F.CopyDiscarded && hasCopy;
    const bool earlierStage = !leftover.empty() && name == leftover;
    // Both accepted names begin with ".restore-", so a ".rollback-" entry refuses whatever follows
    // the prefix. An accepted name that is not a directory refuses too.
    if (!directory || !(knownCopy || earlierStage)) return refuse();
  }
  if (!ensureNoPendingSnapshotBuild(m->root, profileId)) return refuse();
  if (hasCopy) {
    const std::string& path = copyPaths[i];
    if (!sameResolvedPath(path)) return refuse();
    auto now = batchRecoveryIdentityOf(path);
    // The copy must be the same file as when it was bound, and its whole tree must be unchanged;
    // identity alone would miss edits made inside the directory.
    if (!now || i >= copyInfo.size() || !copyInfo[i] || !copyInfo[i]->sameFile(*now)) return refuse();
    auto tree = treeOf(ctx, path);
    if (!tree || i >= copyTrees.size() || *tree != copyTrees[i]) return refuse();
  }
  return {};
}

std::string batchRecoveryPreparation::factsCookie(size_t i) const {
  // Reads the hash from the bound record on each call instead of keeping a second copy. An empty
  // result means that the record did not open or that i is out of range.
  auto parent = readBatchRecoveryParent(binding.Record, refused());
  if (!parent || i >= parent->record.Input.Targets.size()) return "";
  return parent->record.Input.Targets[i].cookieSHA256;
}

// ---- The full re-check ----------------------------------------------------------------------------

Result<void> batchRecoveryPreparation::check() {
  if (self != this || m == nullptr) return refuse();
  // With an original restore attached, its own callback decides alone and none of the proofs below
  // run. A missing callback refuses.
  if (originalRestore != nullptr) {
    if (!originalRestoreCheck) return refuse();
    if (!originalRestoreCheck(ctx)) return refuse();
    return {};
  }
  if (!registered() || !ready) return refuse();
  auto root = batchRecoveryIdentityOf(m->root);
  if (!root || !rootInfo || !rootInfo->sameFile(*root)) return refuse();
  // The binding is derived again and its record compared byte for byte with the bound one, so a
  // parent that has changed since then refuses. The derived copy is cleared before the comparison
  // is acted on, which covers both outcomes.
  auto derived = recoveryIntentBinding(m->store, ctx, *m, raw.bytes(), created, binding.Current);
  if (!derived) return refuse();
  const bool same = derived->Record == binding.Record;
  derived->clear();
  if (!same) return refuse();
  auto parent = readBatchRecoveryParent(binding.Record, refused());
  if (!parent) return refuse();
  const batchPublicationTaskEnvelope& rec = parent->record;
  // proveTarget uses one index for owned, binding.Current and the record's targets, so their
  // lengths must agree before it starts.
  if (owned.size() != rec.Input.Targets.size() || binding.Current.size() != owned.size()) return refuse();
  CookieStagingService staging(*m);
  // The targets are proved side by side, each from its own facts; the first that fails fails the
  // check. A held executable is hashed once within the check while it keeps its identity.
  if (archiveInfo.size() < owned.size()) archiveInfo.resize(owned.size());
  CheckDigestMemo pass;
  std::vector<HeldRead> executables;
  // The distinct leases are listed up front for reading ahead. A target without a lease is passed
  // over here and refused later, inside proveTarget.
  for (const batchCookieBackupOwned& o : owned) {
    if (!o.lease) continue;
    const HeldExecutable* lease = o.lease.get();
    executables.push_back({lease->fd(), [lease] { return currentCookieExecutableDigest(*lease); }});
  }
  const auto proveTarget = [&](size_t i) -> Result<void> {
    const batchCookieTarget& T = rec.Input.Targets[i];
    const batchCookieBackupOwned& o = owned[i];
    const std::string& id = T.profileId;
    {
      // The lock covers only this test and is released before the database and file work below.
      // The reservation must still be held, and the profile must be neither running nor starting.
      std::lock_guard lock(m->mu);
      if (!recoveryHoldAdmittedLocked(id) || m->closing || i >= reservations.size() ||
          !reservations[i].heldLocked() || m->runningLocked(id) || m->startingLocked(id))
        return refuse();
    }
    auto reads = m->store.withConnection([&](Database& db) -> Result<bool> {
      // The recorded number must still belong to this profile, and no run of it may be open. A
      // query that fails counts as a refusal, not as zero runs.
      auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?",
                               std::vector<SqlValue>{SqlValue(T.sequence)});
      if (!owner || !*owner || (*owner)->empty() || textOf((**owner)[0]) != id) return false;
      auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                              std::vector<SqlValue>{SqlValue(id)});
      return runs && *runs && !(*runs)->empty() && intOf((**runs)[0]) == 0;
    });
    if (!reads || !*reads) return refuse();
    auto current = getProfile(m->store, id);
    auto version = profileRuntimeVersion(m->store, id);
    // The profile and its runtime version must still equal what the reservation returned; an edit
    // made since then shows up here.
    if (!current || !version || !sameJson(*current, o.p) || !sameJson(*version, o.version)) return refuse();
    if (!taskGates(id)) return refuse();
    for (PendingWork place : {PendingWork::targetBackup, PendingWork::exportCopy, PendingWork::dataExchange,
                              PendingWork::trialCopy, PendingWork::persistentTrialCopy})
      if (!ensureNoPendingWork(place, m->store, id)) return refuse();
    if (!sameResolvedPath(m->root) || !sameResolvedPath(o.dir)) return refuse();
    cookieRehearsalInput selection;
    selection.profileId = id;
    selection.expectedUpdatedAt = T.updatedAt;
    selection.expectedBrowserVersion = T.browserVersion;
    // The expected hash comes from the current facts and not from T, because a target in the
    // published layout holds the candidate's cookies while T records the original ones.
    selection.expectedCookieSHA256 = binding.Current[i].CookieSHA256;
    if (!staging.verifyCookieSelectionCurrent(ctx, o.version, o.dir, selection, o.p, o.browser)) return refuse();
    auto dirNow = batchRecoveryIdentityOf(o.dir);
    if (!o.lease || !dirNow || i >= info.size() || !info[i] || !info[i]->sameFile(*dirNow)) return refuse();
    // The lease keeps one file open while the path can come to name another. Both must be the same
    // file, or the digest taken from the lease would say nothing about the browser that the path
    // now leads to.
    auto held = platform::handleStatus(o.lease->fd(), "examine the held executable");
    auto path = platform::followedEntryStatus(o.browser.Path);
    if (!held || !path || !held->sameFile(*path)) return refuse();
    auto tree = treeOf(ctx, o.dir);
    if (!tree || *tree != o.tree) return refuse();
    if (!layout(i)) return refuse();
    if (!archive(ctx, i, rec)) return refuse();
    // The executable last: the check reads it once, side by side with the targets' archives.
    auto digest = executableDigest(*o.lease, pass);
    if (!digest || *digest != o.executableSHA) return refuse();
    return {};
  };
  if (!parallelForReadingAhead(ctx, pass, executables, owned.size(), proveTarget, proofLimits())) return refuse();
  // The sealed intent must still open against the binding at the present time. Only success
  // matters here, so the opened copy is cleared at once.
  auto opened = openBatchRecoveryIntent(ctx, cipher.bytes(), id, batchUnixNow(), binding);
  if (!opened) return refuse();
  opened->clear();
  // Asked again because the proofs take time: the window may have run out, or the manager may have
  // begun to close, since the first test.
  if (!registered()) return refuse();
  return {};
}

// ---- Re-sealing after the cleanup mark -----------------------------------------------------------

Result<void> batchRecoveryPreparation::refreshCleanupBinding() {
  // Seals the intent anew after the preflight has changed the parent record. The caller must
  // already have put the new canonical bytes into binding.Record, since the derived record is
  // compared with it. On success facts, cipher and id all belong to the new record.
  if (!registered()) return refuse();
  auto derived = recoveryIntentBinding(m->store, ctx, *m, raw.bytes(), created, binding.Current);
  if (!derived) return refuse();
  // Clears the derived binding on each return, so its copy of the record does not outlast the
  // call.
  struct ClearDerived {
    batchRecoveryBinding& b;
    ~ClearDerived() { b.clear(); }
  } clearDerived{*derived};
  if (derived->Record != binding.Record) return refuse();
  auto parent = readBatchRecoveryParent(derived->Record, refused());
  if (!parent) return refuse();
  // The old bytes are wiped before the assignment, which may free their storage without clearing
  // it.
  secureWipe(binding.Record.data(), binding.Record.size());
  binding.Record = derived->Record;
  facts = parent->record.Metadata.Targets;
  auto sealed = sealBatchRecoveryIntent(ctx, *m, batchUnixNow(), binding);
  if (!sealed) return refuse();
  std::unique_ptr<batchPermit> permit = std::move(*sealed);
  auto taken = permit->take(ctx, *m);
  // Discarded before the result is tested, so a failed take does not leave the permit waiting to
  // be used.
  batchPermit::discard(permit.get());
  if (!taken) return refuse();
  cipher = std::move(taken->cipher);
  id = std::move(taken->id);
  return {};
}

// ---- Retirement -----------------------------------------------------------------------------------

void batchRecoveryPreparation::retire() {
  // Can be called more than once: self is cleared near the end, and later calls return here. An
  // object that was never filed has no self and returns here too.
  if (self != this || m == nullptr) return;
  // The callback runs before anything else is released, while the leases, reservations and
  // registration are still in place.
  if (originalRestore != nullptr && originalRestoreRetire) originalRestoreRetire();
  originalRestore = nullptr;
  originalRestoreCheck = nullptr;
  originalRestoreRetire = nullptr;
  for (batchCookieBackupOwned& o : owned) {
    o.lease.reset();
    o.tree.clear();
  }
  cipher = SecureBuffer();
  raw = SecureBuffer();
  binding.clear();
  for (auto& t : copyTrees) t.clear();
  copyTrees.clear();
  if (svc != nullptr) {
    // Unfiling happens under m->mu, the lock under which registeredLocked looks this object up, so
    // a lookup finds it either filed or gone.
    std::lock_guard lock(m->mu);
    (void)svc->unfilePreparationLocked(*this);
  }
  // Each reservation clears only its own data-busy mark, so one a later task took is left alone.
  reservations.clear();
  // Cancelling the context comes before the registration is released, so work still tied to that
  // context is told to stop while the manager is still waiting.
  if (cancel) cancel();
  // The registration goes last: until it has, the manager's shutdown waits for this preparation.
  registration.release();
  owned.clear();
  info.clear();
  archiveInfo.clear();
  copyInfo.clear();
  copyPaths.clear();
  facts.clear();
  supersededStages.clear();
  // From here on registered, check and a further retire all see an object that is no longer filed.
  self = nullptr;
  m = nullptr;
  svc = nullptr;
  ctx = Context();
  cancel = nullptr;
  id.clear();
  rootInfo.reset();
  ready = false;
}

// ---- Dispatch -------------------------------------------------------------------------------------

Result<void> batchRecoveryPreparation::restoreDispatchScope() const { return dispatchScope(false); }

// Every target's cleanup mark is the preflight's own write, so it is required only once the
// preflight has been recorded; before it a "failed" or "cancelled" parent has none.
Result<void> batchRecoveryPreparation::dispatchScope(bool afterPreflight) const {
  // Decides from the bound parent record whether an original restore may be dispatched. It reads
  // only what was bound, so callers run check beside it to prove that the record is still current.
  if (!registered() || !ready) return refuse();
  // Both confirmations are required in addition to the action; a request that confirms only the
  // cleanup is refused.
  if (request.Action != "restore_original_per_target" || !request.ConfirmCleanup || !request.ConfirmRestore)
    return refuse();
  auto parent = readBatchRecoveryParent(binding.Record, refused());
  if (!parent) return refuse();
  const batchPublicationTaskEnvelope& rec = parent->record;
  if (rec.Root != m->root) return refuse();
  const size_t n = rec.Input.Targets.size();
  if (rec.Resources.size() != n || binding.Current.size() != n || rec.Metadata.Targets.size() != n) return refuse();
  bool uncompensated = false;
  for (size_t i = 0; i < n; ++i) {
    const batchPublicationTaskFact& f = rec.Metadata.Targets[i];
    const std::string& layout = binding.Current[i].Layout;
    // One unfit target refuses the whole dispatch: each needs its planned snapshot, verified both
    // before and after a restart, and one of the two known layouts.
    if ((afterPreflight && !f.CleanupPending) || f.SnapshotID.empty() || f.SnapshotID != f.PlannedSnapshotID ||
        !f.Verified ||
        !f.RestartVerified || (layout != "original" && layout != "published"))
      return refuse();
    // True once any target was published without a verified compensation. With one target
    // compensated, one attempted but not compensated and one never attempted, the second alone
    // makes it true.
    uncompensated = uncompensated || (f.PublicationAttempted && !f.CompensationVerified);
  }
  // A recovery that takes the place of one which put every target back still completes.
  if (!uncompensated && !(!supersedesTaskID.empty() && batchRecoveryParentRestoredByRecovery(rec))) return refuse();
  return {};
}

batchRecoveryPreparation::dispatchOutcome batchRecoveryPreparation::registerOriginalRecoveryDispatch() {
  dispatchOutcome out;
  // recorded tells the caller on which side of the preflight a refusal fell. With false no handoff
  // was made and this call reports no preflight; with true the preflight has been written although
  // no handoff follows.
  auto refusedWith = [&](bool recorded) {
    out.handoff.reset();
    out.preflightRecorded = recorded;
    out.error = refused();
    return std::move(out);
  };
  if (self != this || m == nullptr || !isID(recoveryTaskID)) return refusedWith(false);
  // The whole state is proved before the preflight is written, since that write is not undone by a
  // later refusal in this function.
  if (!check() || !restoreDispatchScope()) return refusedWith(false);
  // The parent's cleanup mark and the task's PreflightRecorded in one transaction, under the
  // manager's mu, while this preparation is still the registered one and the stored parent is the
  // record it bound.
  batchPublicationTaskMetadata written;
  auto recorded = recordBatchRecoveryPreflight(
      *m, recoveryTaskID,
      [this](const batchRecoveryTaskEnvelope& env) -> Result<void> {
        // Runs inside the recording step with the manager's mutex held, hence registeredLocked and
        // not registered. The task must carry the same parent bytes and the same operation id as
        // this preparation.
        if (!registeredLocked() || env.PublicationRecord != binding.Record ||
            env.Metadata.OperationID != request.OperationID)
          return refuse();
        return {};
      },
      &written);
  if (!recorded) return refusedWith(false);
  {
    // The transaction changed the stored parent, so the bound record takes over the metadata it
    // wrote. Without this, refreshCleanupBinding would derive a record that differs from the bound
    // one and refuse.
    auto parent = readBatchRecoveryParent(binding.Record, refused());
    if (!parent) return refusedWith(true);
    parent->record.Metadata = std::move(written);
    std::string text = canonicalText(parent->record);
    if (text.empty()) return refusedWith(true);
    secureWipe(binding.Record.data(), binding.Record.size());
    binding.Record.assign(text.begin(), text.end());
    secureWipe(text.data(), text.size());
  }
  // The order matters: the intent is sealed for the new record first, then everything is proved
  // against it, and only then are the cleanup marks required of every target.
  if (!refreshCleanupBinding() || !check() || !dispatchScope(true)) return refusedWith(true);
  auto handoff = std::make_unique<batchOriginalRecoveryDispatch>();
  handoff->self = handoff.get();
  // The handoff points at this preparation without owning it, so it must not be used once the
  // preparation has been retired. The record below is the handoff's own copy, which discard wipes.
  handoff->p = this;
  handoff->owner = m;
  handoff->record = binding.Record;
  out.handoff = std::move(handoff);
  out.preflightRecorded = true;
  out.error.reset();
  return out;
}

batchOriginalRecoveryDispatch::~batchOriginalRecoveryDispatch() { discard(this); }

void batchOriginalRecoveryDispatch::discard(batchOriginalRecoveryDispatch* d) {
  // Acts only on a handoff whose self was set to its own address. self stays set afterwards, so
  // when the destructor follows an explicit discard it goes through the same steps on an empty
  // record and changes nothing more.
  if (d == nullptr || d->self != d) return;
  std::lock_guard lock(d->mu);
  d->consumed = true;
  secureWipe(d->record.data(), d->record.size());
  d->record.clear();
  d->p = nullptr;
  d->owner = nullptr;
}

// ---- The superseded task ------------------------------------------------------------------------

// Under the manager's mu: the one active recovery of the same publication that stopped without
// completing and is neither armed nor prepared. Only rows whose state column is active are
// opened.
Result<void> BatchRecoveryService::findSupersededLocked(batchRecoveryPreparation& p) {
  Manager& m = manager_;
  // The ids are collected first and the tasks opened afterwards, so no task is loaded while the
  // listing query is still stepping through its rows.
  std::vector<std::string> ids;
  auto listed = m.store.withConnection([&](Database& db) {
    return db.forEachRow(std::string(activeRecoveryRows), {}, [&](const Statement& st) -> Result<void> {
      ids.push_back(textOf(st.currentRow()[0]));
      return {};
    });
  });
  if (!listed) return refuse();
  for (const std::string& id : ids) {
    auto task = getBatchRecoveryTask(m.store, id);
    if (!task) return refuse();
    // The metadata is copied out so that the opened task can be cleared before any decision is
    // taken on it.
    batchRecoveryTaskMetadata md = task->envelope.Metadata;
    task->clear();
    // Passed over, not refused: tasks of another publication, tasks that cannot be superseded, and
    // those still armed or with a preparation filed under their operation id.
    if (md.PublicationTaskID != p.request.TaskID || !batchRecoveryTaskSupersedable(md) ||
        armed_.runningLocked(id) || preparations_.contains(md.OperationID))
      continue;
    // The superseded task must list the same profiles in the same order, because its stage ids are
    // matched to targets by position. layout later accepts ".restore-" plus the stage id at index
    // i for target i alone.
    if (md.Targets.size() != p.facts.size()) return refuse();
    p.supersedesTaskID = id;
    p.supersededStages.clear();
    for (size_t i = 0; i < md.Targets.size(); ++i) {
      if (md.Targets[i].ProfileID != p.facts[i].ProfileID) return refuse();
      p.supersededStages.push_back(md.Targets[i].PlannedStageID);
    }
    // The first match ends the search, so at most one task is superseded. Finding none also
    // succeeds and leaves supersedesTaskID as it was.
    return {};
  }
  return {};
}

// ---- Preparing ------------------------------------------------------------------------------------

Result<batchRecoveryPreparationResult> BatchRecoveryService::prepareBatchCookieRecoveryChecked(
    const Context& callerCtx, std::string_view requestBytes, const batchRecoveryReadyStep& ready,
    const batchRecoveryCreation* creation) {
  if (callerCtx.done() || markedByCookieTask(callerCtx)) return fail(refused());
  Manager& m = manager_;
  auto request = parseBatchRecoveryRequest(requestBytes);
  if (!request) return fail(refused());
  int64_t createdUnix = batchUnixNow();
  // A supplied creation brings its own start time, which must be positive, and its own test of the
  // context. The validity window then runs from that time and not from now.
  if (creation != nullptr) {
    if (!creation->contextValid || !creation->contextValid(callerCtx, *request) || creation->created <= 0)
      return fail(refused());
    createdUnix = creation->created;
  }
  // A creation made 40 seconds ago leaves batchWindowSeconds minus 40. If the window has already
  // passed, the value is negative and is raised to 0, so the deadline falls due at once.
  const int64_t left = createdUnix + batchWindowSeconds - batchUnixNow();
  auto [pctx, pcancel] =
      withDeadline(callerCtx, std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(left, 0)));
  // Lives on this stack frame while the service files it by address, so it has to be retired
  // before the function returns.
  batchRecoveryPreparation p;
  p.m = &m;
  p.svc = this;
  p.ctx = pctx;
  p.cancel = pcancel;
  p.request = *request;
  p.created = createdUnix;
  {
    // The request is kept in canonical form, written from the parsed value and not from the
    // caller's bytes; check derives the binding from this form. The plain text is wiped once the
    // buffer has its copy.
    std::string canonical = json::write(json::toValue(p.request));
    p.raw = SecureBuffer::fromText(canonical);
    secureWipe(canonical.data(), canonical.size());
  }
  const std::string op = p.request.OperationID;
  {
    std::lock_guard lock(m.mu);
    // When filing fails self is still unset, so retire would do nothing. The deadline is therefore
    // cancelled and the request bytes dropped by hand.
    if (!filePreparationLocked(p)) {
      pcancel();
      p.raw = SecureBuffer();
      p.cancel = nullptr;
      p.m = nullptr;
      return fail(refused());
    }
    p.self = &p;
  }
  batchRecoveryPreparationResult summary;
  // The work sits in a lambda so that each of its many refusals returns to one place, where the
  // preparation is retired.
  auto body = [&]() -> Result<void> {
    if (!p.registered()) return refuse();
    if (!sameResolvedPath(m.root)) return refuse();
    auto root = batchRecoveryIdentityOf(m.root);
    if (!root) return refuse();
    auto rootStat = platform::existingEntryStatus(m.root);
    if (!rootStat || rootStat->kind != platform::EntryKind::Directory) return refuse();
    p.rootInfo = *root;
    // The parent as stored, written canonically.
    auto record = m.store.withConnection([&](Database& db) -> Result<std::vector<uint8_t>> {
      if (pctx.done()) return fail(refused());
      return readBatchRecoveryParentRow(db, p.request.TaskID, refused());
    });
    if (!record) return refuse();
    p.binding.Root = m.root;
    p.binding.Request = p.request;
    p.binding.Created = createdUnix;
    p.binding.Expires = createdUnix + batchWindowSeconds;
    p.binding.Record = std::move(*record);
    auto parent = readBatchRecoveryParent(p.binding.Record, refused());
    if (!parent) return refuse();
    const batchPublicationTaskEnvelope& rec = parent->record;
    if (rec.Root != m.root) return refuse();
    p.facts = rec.Metadata.Targets;
    const std::string& state = rec.Metadata.State;
    const size_t n = rec.Input.Targets.size();
    // A parent in any other state is refused, as is one without targets. The lists must be equally
    // long because one index addresses the same target in each.
    if (n == 0 || rec.Bindings.size() != n || rec.Metadata.Targets.size() != n ||
        (state != "cleanup_pending" && state != "failed" && state != "cancelled"))
      return refuse();

    // Reservation: every target in one hold of the manager's mutex.
    {
      // One hold covers all the targets, so no other holder of this lock can take one of them
      // halfway through. The superseded task is looked up first because the gates and the hold
      // test below depend on it. If a later target refuses, retire gives back the reservations
      // already made.
      std::lock_guard lock(m.mu);
      if (auto found = findSupersededLocked(p); !found) return found;
      for (size_t i = 0; i < n; ++i) {
        const batchCookieTarget& T = rec.Input.Targets[i];
        if (m.closing || pctx.done()) return refuse();
        auto reads = m.store.withConnection([&](Database& db) -> Result<void> {
          if (auto g = p.taskGatesTx(db, T.profileId); !g) return g;
          auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?",
                                   std::vector<SqlValue>{SqlValue(T.sequence)});
          if (!owner || !*owner || (*owner)->empty() || textOf((**owner)[0]) != T.profileId) return refuse();
          auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                                  std::vector<SqlValue>{SqlValue(T.profileId)});
          if (!runs || !*runs || (*runs)->empty() || intOf((**runs)[0]) != 0) return refuse();
          return {};
        });
        if (!reads) return refuse();
        // Start-up holds refuse, but for the one start-up placed for the superseded task.
        const bool tolerate = !p.supersedesTaskID.empty() && m.awaitingRecoveryLocked(T.profileId) &&
                              p.recoveryHoldAdmittedLocked(T.profileId);
        if (!p.recoveryHoldAdmittedLocked(T.profileId)) return refuse();
        auto r = m.reserveSnapshotDataResourcesForTaskGateLocked(T.profileId, tolerate);
        if (!r) return refuse();
        batchCookieBackupOwned o;
        // The profile and version are copied before the reservation is moved from. The reservation
        // is stored before the tests below, so a refusal there still releases it through retire.
        o.p = r->profile;
        o.version = r->runtimeVersion;
        p.reservations.push_back(std::move(*r));
        p.owned.push_back(std::move(o));
        const batchCookieBackupOwned& held = p.owned.back();
        // The profile must be exactly as the publication recorded it: same number, update time,
        // browser version and configuration digest.
        if (!held.version || held.p.number != T.sequence || held.p.updatedAt != T.updatedAt ||
            held.version->browserVersion != T.browserVersion || held.version->dataFormatVersion != 1 ||
            profileDigest(held.p) != rec.Bindings[i].profileSHA256)
          return refuse();
      }
    }

    p.info.assign(n, std::nullopt);
    p.archiveInfo.assign(n, std::nullopt);
    p.copyInfo.assign(n, std::nullopt);
    p.copyPaths.assign(n, "");
    p.copyTrees.assign(n, {});
    // A parent may have no resources. Then only the original layout can be recognised, and a copy
    // whose replacement was attempted has no digest to match and refuses.
    const bool resourced = rec.Resources.size() == n;
    // Each target fills only its own slots, so the targets are bound side by side; their current
    // facts join the binding in target order once all are bound.
    std::vector<std::optional<batchRecoveryCurrent>> current(n);
    CheckDigestMemo pass;
    auto bound = parallelFor(pctx, n, [&](size_t j) -> Result<void> {
      const batchCookieTarget& T = rec.Input.Targets[j];
      const batchPublicationTaskFact& F = rec.Metadata.Targets[j];
      const batchCookieBackupBinding& B = rec.Bindings[j];
      batchCookieBackupOwned& o = p.owned[j];
      auto dir = profileDataPath(m.root, o.p.id);
      if (!dir || !sameResolvedPath(m.root) || !sameResolvedPath(*dir) || *dir != B.directory) return refuse();
      o.dir = *dir;
      auto dirInfo = batchRecoveryIdentityOf(o.dir);
      if (!dirInfo) return refuse();
      p.info[j] = *dirInfo;
      auto lease = holdBrowserExecutable(B.browser.Path);
      if (!lease) return refuse();
      // The executable is held before it is inspected and hashed, so the digest below is read from
      // the held file even if the path comes to name another.
      o.lease = std::move(*lease);
      auto proven = inspectTrustedBrowser(pctx, B.browser.Path, o.p.browser);
      if (!proven || proven->Version != o.version->browserVersion) return refuse();
      o.browser = std::move(*proven);
      auto digest = executableDigest(*o.lease, pass);
      if (!digest || *digest != B.executableSHA256) return refuse();
      o.executableSHA = *digest;
      auto tree = treeOf(pctx, o.dir);
      if (!tree) return refuse();
      o.tree = std::move(*tree);
      const std::string D = batchPublicationDigest(o.tree);
      auto cookies = inspectCookieClearFile(o.dir);
      if (!cookies) return refuse();
      const std::string K = cookies->preview.sha256;
      std::string layout;
      // Both digests must point to the same layout. A tree that matches the original paired with a
      // cookie hash that does not is no original, and a tree that matches neither record is
      // refused, not guessed at.
      if (D == B.treeSHA256 && K == T.cookieSHA256) {
        layout = "original";
      } else if (resourced && D == F.PublicationTreeSHA256 && K == rec.Resources[j].Candidate.CookieSHA256) {
        layout = "published";
      } else {
        return refuse();
      }
      current[j] = batchRecoveryCurrent{T.sequence, o.p.id,          o.p.updatedAt,   B.profileSHA256, o.p.browser,
                                        o.browser.Version, 1,     o.dir,           o.browser.Path,  o.executableSHA,
                                        D,          K,             layout};
      if (!F.CopyID.empty() && !F.CopyDiscarded) {
        const std::string copy = m.root + "/profiles/" + o.p.id + "/.restore-" + F.CopyID;
        // A recorded copy that no longer exists is accepted, and its path stays empty. layout then
        // knows of no copy, so one that appears later under that name refuses. Any error other
        // than not found refuses here.
        if (auto st = platform::existingEntryStatus(copy); !st) {
          if (!platform::isFileNotFound(st.error())) return refuse();
        } else {
          if (!sameResolvedPath(copy)) return refuse();
          auto copyTree = treeOf(pctx, copy);
          if (!copyTree) return refuse();
          // What the copy should hold depends on how far the publication got: the candidate's tree
          // once a replacement was attempted, the original tree before that.
          const std::string want = F.ReplacementAttempted ? (resourced ? rec.Resources[j].Candidate.TreeSHA256 : "")
                                                          : B.treeSHA256;
          if (want.empty() || batchPublicationDigest(*copyTree) != want) return refuse();
          auto copyInfo = batchRecoveryIdentityOf(copy);
          if (!copyInfo) return refuse();
          p.copyPaths[j] = copy;
          p.copyInfo[j] = *copyInfo;
          p.copyTrees[j] = std::move(*copyTree);
        }
      }
      // Called only after the copy slots for j are filled, since layout judges the directory
      // entries by them.
      if (!p.layout(j)) return refuse();
      if (!p.archive(pctx, j, rec)) return refuse();
      if (!p.registered()) return refuse();
      return {};
    }, proofLimits(4));
    if (!bound) return refuse();
    // Each slot is known to be filled here, because a target that refused would have made bound
    // fail.
    for (auto& c : current) p.binding.Current.push_back(std::move(*c));
    // Nothing left to restore passes only where the superseded task put every target back.
    bool uncompensated = false;
    for (const batchPublicationTaskFact& f : rec.Metadata.Targets)
      uncompensated = uncompensated || (f.PublicationAttempted && !f.CompensationVerified);
    if (p.request.Action == "restore_original_per_target" && !uncompensated && p.supersedesTaskID.empty())
      return refuse();

    auto sealed = sealBatchRecoveryIntent(pctx, m, batchUnixNow(), p.binding);
    if (!sealed) return refuse();
    std::unique_ptr<batchPermit> permit = std::move(*sealed);
    auto taken = permit->take(pctx, m);
    batchPermit::discard(permit.get());
    if (!taken) return refuse();
    p.id = std::move(taken->id);
    p.cipher = std::move(taken->cipher);
    // Set before the first check, which refuses any preparation that is not ready.
    p.ready = true;
    if (!p.check() || !p.registered()) return refuse();
    // The caller's step gets the live preparation by reference, between two rounds of proof. It
    // must not keep that reference, as the preparation is retired before this function returns.
    if (ready) {
      if (auto r = ready(p); !r) return refuse();
    }
    // Proved again after the step, which may have taken long or changed what was bound. The
    // summary is filled only once this has passed.
    if (!p.check() || !p.registered() || !p.check()) return refuse();
    summary.operationId = op;
    summary.prepared = true;
    for (size_t j = 0; j < n; ++j) {
      const batchRecoveryCurrent& c = p.binding.Current[j];
      // The last two values say whether a candidate copy was bound for the target and whether the
      // target is already in its original layout.
      summary.targets.push_back(
          {c.Sequence, c.ProfileID, c.Layout, true, !p.copyPaths[j].empty(), c.Layout == "original"});
    }
    return {};
  };
  Result<void> outcome = [&]() -> Result<void> {
    // An exception becomes the same refusal, so it goes through retire and reaches the caller as
    // an ordinary error.
    try {
      return body();
    } catch (...) {
      return refuse();
    }
  }();
  // Retired on success as well: the summary carries only copied facts, and the reservations and
  // leases do not outlast the call.
  p.retire();
  if (!outcome) return fail(refused());
  return summary;
}

}  // namespace halvestra
