/*
 * Proves within one time window that the targets of a publication and recovery pair are stopped,
 * unchanged and still match their recorded facts, then seals that as a gate intent.
 * prepareBatchCookieRecoveryGatesChecked registers a preparation, binds the parent records,
 * reserves the targets, gathers their facts, seals the intent and runs check. A hook or the
 * function itself consumes the preparation through validateOnce, and retire then gives back what
 * it holds, whatever the outcome. Functions ending in Locked expect the manager's mu to be held.
 */
#include "cookiebatch/gates/batch_gate_preparation.h"

#include <filesystem>

#include "browsers/browser_trust.h"
#include "browsers/check_digest_memo.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/parallel.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/data_tree.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

Error refusedError() { return batchRecoveryGateIntentError(); }
Result<void> refuse() { return fail(refusedError()); }

// Carries a wall-clock second over to the steady clock by adding the time still left to the steady
// now. With unix 1000 and a wall clock at 970 the result is 30 seconds ahead; a second already
// past gives a point in the past. Later changes to the wall clock do not move the result.
std::chrono::steady_clock::time_point steadyAtUnix(int64_t unix) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - std::chrono::system_clock::now());
}

// Compares two values by their JSON form, so a difference counts when it shows up in toValue. Both
// trees are wiped after the comparison.
template <class T>
bool sameJSON(const T& a, const T& b) {
  json::Value x = json::toValue(a), y = json::toValue(b);
  const bool same = x == y;
  wipeBatchJson(x);
  wipeBatchJson(y);
  return same;
}

// The pair's records, decoded from the bound canonical bytes; wiped when it goes.
struct decodedPair : batchRedacting {
  batchPublicationTaskEnvelope publication;
  batchRecoveryTask recoveryTask;
  // Also covers a decode that failed halfway and left one envelope filled.
  ~decodedPair() {
    publication.clear();
    recoveryTask.clear();
  }
  // Both byte strings are parsed before either verdict is used, so whichever tree exists is wiped
  // even when the other did not parse.
  bool decode(const batchRecoveryGateBindingWire& b) {
    auto p = batchGateRecordJSON(b.PublicationRecord);
    auto r = batchGateRecordJSON(b.RecoveryRecord);
    const bool ok = p && r && json::decodeInto(*p, publication) && json::decodeInto(*r, recoveryTask.envelope);
    if (p) wipeBatchJson(*p);
    if (r) wipeBatchJson(*r);
    return ok;
  }
};

// False means that the number belongs to another profile or to none, or that a run without a stop
// time exists; an error means that the query itself failed. Callers have to test both the result
// and the value.
Result<bool> numberedAndStopped(Database& db, int64_t sequence, const std::string& profileId) {
  auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?", std::vector<SqlValue>{sequence});
  if (!owner) return fail(owner.error());
  if (!*owner || (*owner)->empty() || textOf((**owner)[0]) != profileId) return false;
  auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                          std::vector<SqlValue>{profileId});
  if (!runs) return fail(runs.error());
  return *runs && !(*runs)->empty() && intOf((**runs)[0]) == 0;
}

std::optional<batchRecoveryFileIdentity> fileInfo(const std::string& path) {
  auto id = batchRecoveryIdentityOf(path);
  if (!id) return std::nullopt;
  return *id;
}

// The executable's digest within one pass, read once while the held descriptor keeps its identity.
Result<std::string> executableDigest(const HeldExecutable& lease, CheckDigestMemo& pass) {
  auto digest = pass.digest(lease.fd(), [&] { return currentCookieExecutableDigest(lease); });
  if (!digest) return fail(refusedError());
  return digest;
}

// The held executables of a pass, for the pass to read ahead.
std::vector<HeldRead> executableReads(const std::vector<batchCookieBackupOwned>& owned) {
  std::vector<HeldRead> reads;
  for (const batchCookieBackupOwned& o : owned) {
    // A target whose executable is not held yet has nothing to read ahead and is passed over;
    // heldAsBound refuses it later.
    if (!o.lease) continue;
    const HeldExecutable* lease = o.lease.get();
    reads.push_back({lease->fd(), [lease] { return currentCookieExecutableDigest(*lease); }});
  }
  return reads;
}

// A target's proof streams its backup archive through buffers of a few MiB; the proofs of one
// pass hold at most a bounded amount together.
constexpr uint64_t kProofBuffers = 4 << 20;
// At 4 MiB for each proof, 64 MiB leaves room for 16 proofs at a time.
constexpr uint64_t kProofBuffersInFlight = 64 << 20;
ParallelLimits proofLimits() { return {0, kProofBuffersInFlight, [](size_t) { return kProofBuffers; }}; }

// The held descriptor keeps pointing at the old file when the path is given a new one, so the
// device and inode now found at the path are compared with the held identity as well.
bool leaseCurrent(const HeldExecutable& lease) {
  if (!lease.verifyUnchanged()) return false;
  auto st = platform::followedEntryStatus(lease.path());
  if (!st) return false;
  const ExecutableIdentity& id = lease.identity();
  return st->device == id.device && st->inode == id.inode;
}

}  // namespace

// The target's held executable is still the file at its path with the bound digest, and its
// data directory still holds the bound tree.
static bool heldAsBound(const Context& ctx, const batchCookieBackupOwned& o, CheckDigestMemo& digests) {
  if (!o.lease || !leaseCurrent(*o.lease)) return false;
  auto tree = cookiePublicationTree(ctx, o.dir);
  const bool sameTree = tree && *tree == o.tree;
  // Cleared before the verdict is acted on, so the refusal below does not leave the tree's
  // contents behind.
  if (tree) tree->clear();
  if (!sameTree) return false;
  // The executable after the tree: the pass reads it once, side by side with the targets' trees.
  auto digest = executableDigest(*o.lease, digests);
  // The lease is tested again after the digest, so a file replaced while the tree and the
  // executable were being read is still caught.
  return digest && *digest == o.executableSHA && leaseCurrent(*o.lease);
}

// Tells whether a task of either parent is at work. The service's callback is optional and is
// asked about the two task ids; the manager's registry is asked about those and also about the two
// operation ids, since a task may be registered under either.
bool pairArmedLocked(const Manager& m, const BatchGateService& s, const batchPublicationTaskEnvelope& p,
                     const batchRecoveryTaskEnvelope& r) {
  for (const std::string* id : {&r.Metadata.ID, &p.Metadata.ID}) {
    if (s.parentTaskArmedLocked && s.parentTaskArmedLocked(*id)) return true;
  }
  for (const std::string* id : {&r.Metadata.ID, &p.Metadata.ID, &r.Request.OperationID, &p.Input.OperationID}) {
    if (m.taskRegisteredLocked(*id)) return true;
  }
  return false;
}

// ---- Registration ------------------------------------------------------------------------------

bool batchRecoveryGatePreparation::registeredLocked() const {
  // `self` holds the object's own address from creation until retire nulls it, so a retired
  // preparation fails before `m` is used. The expiry is exclusive: at the second Expires itself
  // the answer is already false. The map entry must point at this very object, not merely exist
  // under the same operation.
  if (self != this || !m || !service || ctx.done() || batchUnixNow() >= binding.w.Expires) return false;
  const std::string& op = request().OperationID;
  auto it = service->batchCookieRecoveryGatePreparations.find(op);
  return service->batchCookieRecoveryGateOwner == m && !m->closing &&
         it != service->batchCookieRecoveryGatePreparations.end() && it->second == this && registration.activeLocked();
}

bool batchRecoveryGatePreparation::registered() const {
  // Tested before locking because retire nulls `m`, and the mutex lives in the manager.
  if (self != this || !m) return false;
  std::lock_guard lock(m->mu);
  return registeredLocked();
}

Result<DataReservation> batchRecoveryGatePreparation::reserveStoppedResourcesLocked(const std::string& profileId) {
  // Without startupGates a profile that awaits recovery gets no special admission: the reservation
  // is asked for with `false`.
  if (!startupGates) return m->reserveSnapshotDataResourcesForTaskGateLocked(profileId, false);
  if (!registeredLocked()) return fail(refusedError());
  if (m->liveProcessHoldLocked(profileId)) return fail(refusedError());
  // A profile awaiting recovery may be reserved here, and that admission is noted in startupGates
  // with the value 0. The note is made after the reservation succeeded, and check later demands
  // that the note and the manager's state still agree.
  const bool held = m->awaitingRecoveryLocked(profileId);
  auto reserved = m->reserveSnapshotDataResourcesForTaskGateLocked(profileId, held);
  if (reserved && held) (*startupGates)[profileId] = 0;
  return reserved;
}

// ---- The checks of one target ------------------------------------------------------------------

Result<void> batchRecoveryGatePreparation::layout(size_t i) {
  if (i >= observer.owned.size()) return refuse();
  const std::string& profileId = observer.owned[i].p.id;
  auto folder = restoreParent(m->root, profileId);
  // Refused when the folder is reached by another path than its resolved one, before its entries
  // are listed.
  if (!folder || !sameResolvedPath(*folder)) return refuse();
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec), end;
  if (ec) return refuse();
  for (; it != end; it.increment(ec)) {
    if (ec) return refuse();
    const std::string name = it->path().filename().string();
    // A leftover working entry beside the data refuses the target. An entry called ".stage-7" is
    // enough, whatever it holds.
    if (name.starts_with(".restore-") || name.starts_with(".rollback-") || name.starts_with(".stage-")) return refuse();
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop at once, so
  // the error has to be tested here too. Without this a listing that was cut short would pass as
  // complete.
  if (ec) return refuse();
  return ensureNoPendingSnapshotBuild(m->root, profileId);
}

// ---- The full re-check -------------------------------------------------------------------------

Result<void> batchRecoveryGatePreparation::check() {
  // `ready` is set once the id, the cipher and the whole binding exist; before that there is
  // nothing to compare with.
  if (!registered() || !ready) return refuse();
  {
    // Builds the binding afresh from the request text and compares it as a whole. The creation
    // time and the Current facts are handed in, so this step does not prove them; the targets'
    // proofs below do that for Current.
    auto again = recoveryGateIntentBinding(ctx, *m, raw, binding.w.Created, binding.w.Current);
    const bool same = again && *again == binding;
    if (again) again->clear();
    if (!same) return refuse();
  }
  decodedPair pair;
  if (!pair.decode(binding.w)) return refuse();
  auto root = fileInfo(m->root);
  if (!root || !observer.rootInfo || !root->sameFile(*observer.rootInfo) || !sameResolvedPath(m->root)) return refuse();
  // These equal lengths keep the indexes in proveTarget within range; the reservations are tested
  // there on their own.
  if (observer.owned.size() != binding.w.Current.size() || observer.info.size() != observer.owned.size() ||
      observer.archiveInfo.size() != observer.owned.size() || pair.publication.Metadata.Targets.size() != observer.owned.size())
    return refuse();
  CookieStagingService staging(*m);
  // The targets are proved side by side, each from its own facts; the first that fails fails the
  // check. Targets of one browser share a held file, which the check reads once while the held
  // descriptor keeps its identity.
  CheckDigestMemo digests;
  // Runs for several targets at once, so it works on its own index and on facts that do not change
  // during the pass. What it shares is the digest memo and the manager's mu, which it holds for
  // the tests of the runtime tables and drops before the database and disk work.
  const auto proveTarget = [&](size_t i) -> Result<void> {
    const batchCookieBackupOwned& o = observer.owned[i];
    const batchRecoveryGateCurrent& c = binding.w.Current[i];
    const std::string& id = o.p.id;
    {
      std::lock_guard lock(m->mu);
      const bool admitted = startupGates && startupGates->contains(id);
      // Two cases pass. A profile that is not awaiting recovery must have no entry in
      // startupGates; one that is must have an entry with the value 0 and a data hold in the
      // manager. An entry left over after the recovery hold has gone is therefore refused.
      const bool holdsAgree = !m->awaitingRecoveryLocked(id)
                                  ? !admitted
                                  : admitted && m->dataWorkHoldLocked(id) && startupGates->at(id) == 0;
      // The target's mark is still this preparation's own.
      if (m->closing || i >= reservations.size() || !reservations[i].heldLocked() || m->runningLocked(id) ||
          m->startingLocked(id) || !holdsAgree || pairArmedLocked(*m, *service, pair.publication, pair.recoveryTask.envelope))
        return refuse();
    }
    // Repeats the test made at reservation, so a run opened since then refuses the target.
    auto stopped = m->store.withConnection([&](Database& db) { return numberedAndStopped(db, o.p.number, id); });
    if (!stopped || !*stopped) return refuse();
    // The copies taken with the reservation are the reference; an edit to the profile or its
    // runtime version since then fails here even if the cookie data is untouched.
    auto profile = getProfile(m->store, id);
    auto version = profileRuntimeVersion(m->store, id);
    if (!profile || !version || !sameJSON(*profile, o.p) || !sameJSON(*version, o.version)) return refuse();
    if (!observer.taskGates(id) || !ensureNoPendingWork(PendingWork::dataExchange, m->store, id) ||
        !ensureNoPendingWork(PendingWork::exportCopy, m->store, id) ||
        !ensureNoPendingWork(PendingWork::trialCopy, m->store, id) ||
        !ensureNoPendingWork(PendingWork::persistentTrialCopy, m->store, id) ||
        !ensureNoPendingWork(PendingWork::targetBackup, m->store, id))
      return refuse();
    if (!sameResolvedPath(o.dir) || !o.version) return refuse();
    cookieRehearsalInput selection;
    selection.profileId = id;
    selection.expectedUpdatedAt = o.p.updatedAt;
    selection.expectedBrowserVersion = o.version->browserVersion;
    // The digest comes from the binding, so the selection is verified against what was bound and
    // not against what the file holds now.
    selection.expectedCookieSHA256 = c.current.CookieSHA256;
    if (!staging.verifyCookieSelectionCurrent(ctx, o.version, o.dir, selection, o.p, o.browser)) return refuse();
    auto dirInfo = fileInfo(o.dir);
    auto identity = recoveryDirectoryIdentity(o.dir);
    // Two comparisons: with the file identity seen when the facts were gathered, and with the
    // directory identity written into the binding. A directory swapped for an equal copy fails
    // although its contents match.
    if (!dirInfo || !observer.info[i] || !dirInfo->sameFile(*observer.info[i]) || !identity || *identity != c.directoryIdentity)
      return refuse();
    if (!heldAsBound(ctx, o, digests)) return refuse();
    if (auto r = layout(i); !r) return r;
    auto read = readSnapshotManifest(m->root, id, pair.publication.Metadata.Targets[i].SnapshotID);
    if (!read) return refuse();
    // The manifest is read for the archive path; the key that comes with it is not needed and is
    // wiped at once.
    read->key.wipe();
    auto archived = fileInfo(read->archivePath);
    // The archive has to be the same file as the one seen at the first proof, before its contents
    // are proved again.
    if (!archived || !observer.archiveInfo[i] || !archived->sameFile(*observer.archiveInfo[i])) return refuse();
    return observer.archive(ctx, i, pair.publication);
  };
  auto proved = parallelForReadingAhead(ctx, digests, executableReads(observer.owned), observer.owned.size(),
                                        proveTarget, proofLimits());
  if (!proved) return proved;
  {
    // The sealed intent must still open at the present time and give the same binding, which ties
    // the stored cipher to what has just been proved.
    auto opened = openBatchRecoveryGateIntent(ctx, cipher, id, batchUnixNow(), binding);
    if (!opened) return refuse();
    opened->clear();
  }
  // The proofs take time, so the window may have closed or the manager may have begun closing
  // meanwhile; the registration is asked for again at the end.
  if (!registered()) return refuse();
  return {};
}

Result<void> batchRecoveryGatePreparation::validateOnce(const Context& given, Manager& manager) {
  // The context is compared by address: callers have to pass the preparation's own ctx, and a copy
  // of it is refused.
  if (self != this || m != &manager || &given != &ctx) return refuse();
  std::lock_guard lock(mu);
  if (consumed) return refuse();
  // Set before check runs, so a failed check uses up the single validation as well and cannot be
  // tried again.
  consumed = true;
  return check();
}

// ---- Retirement --------------------------------------------------------------------------------

Result<void> batchRecoveryGatePreparation::retire() {
  // A second call ends here, because the first one nulls `self`.
  if (self != this || !m) return refuse();
  Result<void> result;
  if (dispose) {
    // Moved out and nulled before it runs, so the disposal cannot run twice. Its failure is kept
    // in `result` and returned at the end; the rest of the retirement goes on regardless.
    auto run = std::move(dispose);
    dispose = nullptr;
    result = run();
  }
  for (batchCookieBackupOwned& o : observer.owned) {
    o.lease.reset();
    o.tree.clear();
  }
  {
    // The map holds a bare pointer to this object, so the entry has to go before the object does.
    // It is erased when it points here, which leaves an entry of another preparation under the
    // same operation alone.
    std::lock_guard lock(m->mu);
    const std::string& op = request().OperationID;
    auto it = service->batchCookieRecoveryGatePreparations.find(op);
    if (it != service->batchCookieRecoveryGatePreparations.end() && it->second == this)
      service->batchCookieRecoveryGatePreparations.erase(it);
  }
  // The data gate's own release removes each mark, outside the manager's mu.
  for (DataReservation& r : reservations) r.release();
  reservations.clear();
  if (cancel) cancel();
  secureWipe(raw.data(), raw.size());
  raw.clear();
  secureWipe(cipher.data(), cipher.size());
  cipher.clear();
  binding.clear();
  startupGates.reset();
  observer.owned.clear();
  observer.info.clear();
  observer.archiveInfo.clear();
  observer.rootInfo.reset();
  // From here on registered() answers false without touching the manager.
  self = nullptr;
  m = nullptr;
  ctx = Context();
  cancel = nullptr;
  id.clear();
  ready = false;
  // The registration goes last: until it has, the manager's shutdown waits for this preparation.
  registration.release();
  // Reports how the disposal went; the steps after it do not change the result.
  return result;
}

// ---- The preparation ---------------------------------------------------------------------------

Result<batchRecoveryGatePreparationResult> BatchGateService::prepareBatchCookieRecoveryGatesChecked(
    const Context& caller, std::string_view requestBytes, const batchGateStageObserver& observer,
    const batchGatePreparedHook& hook, const batchGateCreation* creation) {
  const Error refused = refusedError();
  // This manager's service, a caller that carries no other task's context, a well-formed request.
  if (batchCookieRecoveryGateOwner != &manager || caller.done()) return fail(refused);
  for (const char* key : {&cookieImportTaskKey, &cookieImportTaskPolicyKey, &cookieRehearsalTaskKey,
                          &cookieRehearsalExpectationKey, &batchRecoveryTaskContextKey}) {
    if (caller.value(key)) return fail(refused);
  }
  auto request = parseBatchRecoveryGateRequest(requestBytes);
  if (!request) return fail(refused);
  // The window a gate task's lease opened at creation, or the front's, or now.
  batchGateTaskLease* lease = nullptr;
  // A carried lease excludes a creation and must be valid for this caller and manager. Its request
  // must equal the parsed one, so a lease opened for one operation cannot serve another.
  if (const auto* carried = caller.valueAs<batchGateTaskLease*>(&batchGateTaskContextKey)) {
    lease = *carried;
    if (!lease || creation || !lease->valid(caller, manager) || !(lease->binding.Request == *request)) return fail(refused);
  }
  // A creation without a contextValid callback is refused rather than taken as approved.
  if (creation && (!creation->contextValid || !creation->contextValid(caller, *request))) return fail(refused);
  // The lease's time comes first, then the creation's, then the clock. The range is tested before
  // the window is added to the value, so 0 or a negative time is refused.
  const int64_t created = lease ? lease->binding.Created : creation ? creation->created : batchUnixNow();
  if (created < 1 || created > batchLastBindingUnix) return fail(refused);
  // The preparation, bounded by the window.
  batchRecoveryGatePreparation p;
  // The deadline counts from `created`, not from now: a lease opened 100 seconds ago leaves the
  // window less those 100 seconds.
  auto [ctx, cancel] = withDeadline(caller, steadyAtUnix(created + batchWindowSeconds));
  p.m = &manager;
  p.service = this;
  p.ctx = ctx;
  p.cancel = cancel;
  p.binding.w.Root = manager.root;
  p.binding.w.Request = *request;
  p.binding.w.Created = created;
  p.binding.w.Expires = created + batchWindowSeconds;
  p.observer.gateTaskID = lease ? lease->id : "";
  p.observer.m = &manager;
  p.observer.ctx = ctx;
  p.observer.request.TaskID = request->PublicationTaskID;
  p.observer.recoveryTaskID = request->RecoveryTaskID;
  // A gate task or a creation may admit profiles that await recovery; for other callers the map
  // stays unset, which selects the plain reservation path.
  if (lease || creation) p.startupGates.emplace();
  p.self = &p;
  {
    // The canonical text of the request, not the caller's bytes, is kept, since the binding is
    // built again from it in check.
    auto text = batchCanonicalText(json::toValue(*request));
    if (!text) return fail(refused);
    p.raw = std::move(*text);
  }
  // Registered under the manager's mu, once per operation.
  {
    // The tests and the entry into the map share one hold of mu, so two calls with the same
    // operation id cannot both get in.
    std::lock_guard lock(manager.mu);
    const std::string& op = request->OperationID;
    auto entered = manager.closing || p.ctx.done() || manager.taskRegisteredLocked(op) ||
                           batchCookieRecoveryGatePreparations.contains(op)
                       ? Result<GroupTask>(fail(refused))
                       : enterPreparationLocked(cancel, refused, op);
    // This return does not reach retire, so it cancels the context, wipes the request text and
    // drops `self` by itself.
    if (!entered) {
      cancel();
      secureWipe(p.raw.data(), p.raw.size());
      p.self = nullptr;
      return fail(refused);
    }
    // The map now points at a local object. From here the function has to pass through retire
    // before it returns, which is why the rest runs inside `body`.
    batchCookieRecoveryGatePreparations[op] = &p;
    p.registration = std::move(*entered);
  }
  batchRecoveryGatePreparationResult result;
  auto body = [&]() -> Result<void> {
    // Announces a step to the observer and then tests the registration again, since the observer
    // may have taken time or seen the manager close. Position -1 marks a step of the whole
    // preparation; otherwise it is the target's index.
    auto stage = [&](std::string_view name, int position) -> Result<void> {
      if (observer) {
        if (auto r = observer(name, position); !r) return r;
      }
      if (!p.registered()) return refuse();
      return {};
    };
    // The data root, a real directory reached without a link.
    if (auto r = stage("registered", -1); !r) return r;
    if (!sameResolvedPath(manager.root)) return refuse();
    auto rootStat = platform::existingEntryStatus(manager.root);
    if (!rootStat || rootStat->kind != platform::EntryKind::Directory) return refuse();
    p.observer.rootInfo = fileInfo(manager.root);
    if (!p.observer.rootInfo) return refuse();
    // The pair read in one transaction, decoded and agreeing with each other and the root.
    decodedPair pair;
    {
      auto read = manager.store.withConnection([&](Database& db) -> Result<gateParentPair> {
        // One transaction gives both reads the same view of the database, so a recovery row cannot
        // come from a later state than its publication. It has nothing to commit and is rolled
        // back.
        auto tx = Transaction::begin(db, "BEGIN");
        if (!tx) return fail(refusedError());
        auto got = readBatchRecoveryGatePair(db, request->PublicationTaskID, request->RecoveryTaskID);
        (void)tx->rollback();
        return got;
      });
      if (!read || p.ctx.done()) return refuse();
      p.binding.w.PublicationRecord = std::move(read->publication);
      p.binding.w.RecoveryRecord = std::move(read->recoveryRecord);
      read->clear();
    }
    if (!pair.decode(p.binding.w)) return refuse();
    const batchPublicationTaskEnvelope& pub = pair.publication;
    const batchRecoveryTaskEnvelope& rec = pair.recoveryTask.envelope;
    // The count comes from the publication's input, and the test below holds the other per-target
    // lists to it, because one index runs through all of them.
    const size_t n = pub.Input.Targets.size();
    if (pub.Root != manager.root || rec.Root != manager.root || rec.Metadata.PublicationTaskID != pub.Metadata.ID ||
        pub.Bindings.size() != n || pub.Metadata.Targets.size() != n || rec.Metadata.Targets.size() != n)
      return refuse();
    // The reservation loop. The task guards open whole tables, so they run for every target
    // before the manager's mu is taken; under it run only the tests of the runtime tables, the
    // two counts and the data gate, and check repeats the guards before anything acts.
    for (const batchCookieTarget& t : pub.Input.Targets) {
      if (!p.observer.taskGates(t.profileId)) return refuse();
    }
    {
      // One hold of mu covers all targets, so the set is reserved without another task getting in
      // between. If the third of three is refused, the first two marks are given back by retire.
      std::lock_guard lock(manager.mu);
      for (size_t i = 0; i < n; ++i) {
        const batchCookieTarget& t = pub.Input.Targets[i];
        if (manager.closing || p.ctx.done() || pairArmedLocked(manager, *this, pub, rec)) return refuse();
        auto stopped = manager.store.withConnection([&](Database& db) { return numberedAndStopped(db, t.sequence, t.profileId); });
        if (!stopped || !*stopped) return refuse();
        auto reserved = p.reserveStoppedResourcesLocked(t.profileId);
        if (!reserved) return fail(reserved.error());
        batchCookieBackupOwned o;
        // Copied before the reservation is moved into the list below.
        o.p = reserved->profile;
        o.version = reserved->runtimeVersion;
        // Stored before the comparisons, so a target refused by them still has its mark released
        // by retire.
        p.reservations.push_back(std::move(*reserved));
        p.observer.owned.push_back(std::move(o));
        const batchCookieBackupOwned& held = p.observer.owned.back();
        // The reserved profile must be the one the publication recorded: number, update time,
        // browser version and the digest of the whole profile. An edit since then changes the
        // digest and refuses the target.
        if (!held.version || held.p.number != t.sequence || held.p.updatedAt != t.updatedAt ||
            held.version->browserVersion != t.browserVersion || held.version->dataFormatVersion != 1 ||
            batchPublicationDigest(held.p) != pub.Bindings[i].profileSHA256)
          return refuse();
      }
    }
    // Each target's facts, without a lock, in target order: each target's step is recorded as it
    // is authenticated.
    CheckDigestMemo digests;
    // One empty slot for each target, so the results can be written by index.
    p.observer.info.assign(n, std::nullopt);
    p.observer.archiveInfo.assign(n, std::nullopt);
    for (size_t i = 0; i < n; ++i) {
      batchCookieBackupOwned& o = p.observer.owned[i];
      const batchCookieBackupBinding& b = pub.Bindings[i];
      const batchCookieTarget& t = pub.Input.Targets[i];
      const batchRecoveryTaskFact& rf = rec.Metadata.Targets[i];
      auto dir = profileDataPath(manager.root, o.p.id);
      // The directory is derived from the root and the profile id and must equal the recorded one,
      // so a path in the record does not decide alone where the data is read.
      if (!dir || *dir != b.directory || !sameResolvedPath(*dir)) return refuse();
      o.dir = *dir;
      p.observer.info[i] = fileInfo(o.dir);
      if (!p.observer.info[i]) return refuse();
      auto identity = recoveryDirectoryIdentity(o.dir);
      // When the recovery recorded its candidate as moved into place, the directory now there must
      // be that stage by identity. Without a move no identity is compared here.
      if (!identity || (rf.CandidateMoved && *identity != rf.StageIdentity)) return refuse();
      // The executable is held before it is inspected. The inspection goes by path, and the lease
      // test after it shows that the path still leads to the held file.
      auto held = holdBrowserExecutable(b.browser.Path);
      if (!held) return refuse();
      o.lease = std::move(*held);
      auto proven = inspectTrustedBrowser(p.ctx, b.browser.Path, o.p.browser);
      if (!proven || proven->Version != o.version->browserVersion || !sameJSON(*proven, b.browser)) return refuse();
      o.browser = std::move(*proven);
      if (!leaseCurrent(*o.lease)) return refuse();
      // Read through the held descriptor and kept in the memo, so targets that share a browser
      // need not hash it again.
      auto digest = executableDigest(*o.lease, digests);
      if (!digest || *digest != b.executableSHA256) return refuse();
      o.executableSHA = std::move(*digest);
      auto tree = cookiePublicationTree(p.ctx, o.dir);
      if (!tree) return refuse();
      o.tree = std::move(*tree);
      auto cookies = inspectCookieClearFile(o.dir);
      // The tree must match the recorded binding, and the cookie digest the one the publication's
      // input selected.
      if (!cookies || batchPublicationDigest(o.tree) != b.treeSHA256 || cookies->preview.sha256 != t.cookieSHA256)
        return refuse();
      if (auto r = p.layout(i); !r) return r;
      // The archive proof fills this target's archiveInfo slot, which check compares with later.
      if (auto r = p.observer.archive(p.ctx, i, pub); !r) return r;
      const batchPublicationTaskFact& f = pub.Metadata.Targets[i];
      batchRecoveryGateCurrent c;
      c.current = {t.sequence,      o.p.id,          o.p.updatedAt,  b.profileSHA256, o.p.browser,
                   o.browser.Version, 1,             o.dir,          o.browser.Path,  o.executableSHA,
                   b.treeSHA256,    t.cookieSHA256,  "original"};
      c.directoryIdentity = *identity;
      c.snapshotId = f.SnapshotID;
      c.manifestSHA256 = f.ManifestSHA256;
      c.archiveSHA256 = f.ArchiveSHA256;
      c.stageId = rf.PlannedStageID;
      // These are set after layout has refused leftover .stage-, .restore- and .rollback- entries
      // and a pending snapshot build; the stopped state below rests on the run count taken at
      // reservation.
      c.stageAbsent = c.restoreCopiesAbsent = c.rollbackAbsent = c.pendingArchivesAbsent = true;
      c.runState = "stopped";
      c.recoveryResourcesRetired = true;
      p.binding.w.Current.push_back(std::move(c));
      if (auto r = stage("target_authenticated", static_cast<int>(i)); !r) return r;
    }
    // The binding read again from the rows is the one built here.
    {
      auto proof = recoveryGateIntentBinding(p.ctx, manager, p.raw, created, p.binding.w.Current);
      const bool same = proof && *proof == p.binding;
      if (proof) proof->clear();
      if (!same) return refuse();
    }
    // The intent sealed and taken back once, as the resolution will take it.
    {
      // The intent goes through a full seal and take; the permit is discarded whether or not the
      // take succeeded, before its result is tested.
      auto sealed = sealBatchRecoveryGateIntent(p.ctx, manager, batchUnixNow(), p.binding);
      if (!sealed) return refuse();
      auto taken = (*sealed)->take(p.ctx, manager);
      batchPermit::discard(sealed->get());
      if (!taken) return refuse();
      p.id = taken->id;
      // The cipher is copied into the preparation, which wipes it in retire; the taken copy is
      // wiped right here.
      p.cipher.assign(taken->cipher.data(), taken->cipher.data() + taken->cipher.size());
      taken->cipher.wipe();
    }
    // A gate task's lease was opened for this very binding.
    if (lease && !(lease->binding == p.binding.w)) return refuse();
    // Has to be set before the next line, because check refuses a preparation that is not ready.
    p.ready = true;
    if (auto r = p.check(); !r) return r;
    if (auto r = stage("prepared", -1); !r) return r;
    // The caller's hook consumes the preparation, or it is validated here.
    if (hook) {
      // A hook that returns success without having called validateOnce is refused through
      // `consumed`. That flag is read under the preparation's own mutex, so the hook must have let
      // go of it.
      if (auto r = hook(p); !r) return r;
      std::lock_guard lock(p.mu);
      if (!p.consumed) return refuse();
    } else if (auto r = p.validateOnce(p.ctx, manager); !r) {
      return r;
    }
    if (auto r = stage("before_return", -1); !r) return r;
    // Checked once more after the last observer step, so the result speaks for the state at the
    // end and not for the moment of validation.
    if (auto r = p.check(); !r) return r;
    result.operationId = request->OperationID;
    result.prepared = true;
    for (const auto& c : p.binding.w.Current)
      result.targets.push_back({c.current.Sequence, c.current.ProfileID, true, true, true, true, true});
    return {};
  };
  // Starts as a refusal and turns into one again when `body` throws, so an exception cannot skip
  // the retirement below.
  Result<void> done = refuse();
  try {
    done = body();
  } catch (...) {
    done = refuse();
  }
  auto retired = p.retire();
  // The particular error from `body` or retire is dropped: the caller gets the same refusal for
  // each. A failed retirement refuses even a preparation that passed its checks.
  if (!done || !retired) return fail(refused);
  result.resourcesRetired = true;
  return result;
}

// Proves the disk side alone once more: root, directories, leftovers, executables, trees and
// archives. Apart from the registration it does not look at the manager's tables or the database
// rows, and it neither needs nor sets `consumed`. The publication is handed in by the caller
// instead of being decoded from the binding.
Result<void> batchRecoveryGatePreparation::resolutionPhysicalCheck(const batchPublicationTaskEnvelope& publication) {
  if (!registered()) return refuse();
  auto root = fileInfo(m->root);
  if (!root || !observer.rootInfo || !root->sameFile(*observer.rootInfo) || !sameResolvedPath(m->root)) return refuse();
  if (observer.owned.size() != binding.w.Current.size() || observer.info.size() != observer.owned.size()) return refuse();
  // The archive proofs record each archive's state in its own slot, made here before they run.
  if (observer.archiveInfo.size() < observer.owned.size()) observer.archiveInfo.resize(observer.owned.size());
  CheckDigestMemo digests;
  const auto proveTarget = [&](size_t i) -> Result<void> {
    const batchCookieBackupOwned& o = observer.owned[i];
    auto dir = fileInfo(o.dir);
    auto identity = recoveryDirectoryIdentity(o.dir);
    if (!dir || !observer.info[i] || !dir->sameFile(*observer.info[i]) || !identity ||
        *identity != binding.w.Current[i].directoryIdentity || !sameResolvedPath(o.dir))
      return refuse();
    // Unlike in check, the error of layout is replaced by the common refusal.
    if (auto r = layout(i); !r) return refuse();
    if (!heldAsBound(ctx, o, digests)) return refuse();
    return observer.archive(ctx, i, publication);
  };
  // The proofs run under the same memory limit as in check, and the digest memo lives for this
  // pass alone, so the executables are read afresh.
  return parallelForReadingAhead(ctx, digests, executableReads(observer.owned), observer.owned.size(), proveTarget,
                                 proofLimits());
}

}  // namespace halvestra
