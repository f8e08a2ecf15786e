// The phase's steps, in order: admission, capability and reservation, binding, registration,
// backups, contract, planning and replacement, hand-over, and the finaliser that runs on every
// way out once the capability exists.
#include <cmath>
#include <set>
#include <thread>

#include "browsers/browser_trust.h"
#include "cookiebatch/candidates/batch_candidate_browser.h"
#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/rehearsal/persistent_rehearsal_batches.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/platform/durable_files.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/data_gate.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// The refusal used by admission and by the body's own checks. Once the capability exists, the
// finaliser replaces it with the phase error.
Error refused() { return batchCandidateContractError(); }

bool lowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// True when the context carries any of the four markers of a cookie import or rehearsal task; the
// phase does not run inside one.
bool cookieTaskMarked(const Context& ctx) {
  for (ContextKey key : {static_cast<ContextKey>(&cookieImportTaskKey),
                         static_cast<ContextKey>(&cookieImportTaskPolicyKey),
                         static_cast<ContextKey>(&cookieRehearsalTaskKey),
                         static_cast<ContextKey>(&cookieRehearsalExpectationKey)}) {
    if (ctx.value(key)) return true;
  }
  return false;
}

// The context's deadline on the wall clock, in seconds.
std::optional<double> deadlineUnix(const Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return std::nullopt;
  // The deadline is on the steady clock, so the time left is carried over to the wall clock: 90 s
  // left at wall time 1700000000 gives 1700000090. The two clocks are read one after the other,
  // which is why the caller compares with a tolerance.
  const auto left = *d - std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now().time_since_epoch() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  return std::chrono::duration<double>(wall).count();
}

// A copy that will not go at once is tried again, 0.2 s and then 1 s later: a browser that was
// just closed may still be releasing its files.
Result<void> removeCopy(const std::string& copy) {
  const std::string parent = parentOf(copy);
  auto removed = safeRemoveSnapshotTree(parent, copy);
  // Three attempts at most: the one above and one after each pause. A success is returned before
  // the next sleep, and the last attempt's result is returned whatever it is.
  for (auto pause : {200ms, 1000ms}) {
    if (removed) return removed;
    std::this_thread::sleep_for(pause);
    removed = safeRemoveSnapshotTree(parent, copy);
  }
  return removed;
}

// Holds a reference, so the vector must be declared before the guard; the bytes are then zeroed on
// every return, before the vector frees them.
struct wipeSource {
  std::vector<uint8_t>& b;
  ~wipeSource() {
    if (!b.empty()) secureWipe(b.data(), b.size());
  }
};

}  // namespace

// The reverse of deadlineUnix: a wall-clock expiry becomes a steady-clock deadline. An expiry
// already past gives a deadline already past.
std::pair<Context, CancelFunc> batchCandidateDeadline(const Context& parent, int64_t expiresUnix) {
  const auto wallLeft = std::chrono::system_clock::time_point(std::chrono::seconds(expiresUnix)) -
                        std::chrono::system_clock::now();
  return withDeadline(
      parent, std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(wallLeft));
}

// Pending cleanup changes only the status, 500 in place of 422; the code and the message stay the
// same.
Error batchCandidatePhaseError(bool cleanupPending) {
  return Error::fromApi(apiError{cleanupPending ? 500 : 422, "cookie_batch_publication_failed",
                                 "批量发布未完整通过；已发生发布、补偿和清理事实保留，请核对门禁"});
}

BatchCandidateService::BatchCandidateService(Manager& manager)
    : manager_(manager), phases_(manager, {.name = "batch cookie tasks", .waitAtShutdown = true}) {}

// Runs the whole phase on the caller's thread. A refusal at admission returns at once, while later
// failures pass through the finaliser. The capability lives on this stack frame and the service's
// table points at it, so the entry has to be gone before this function returns.
batchCandidateOutcome BatchCandidateService::runBatchCookieCandidatePrepared(
    const Context& ctx, const std::string& containerFormat, const std::string& sourceName,
    const batchCandidateTaskTracking& tracking, const batchCandidatePreparedRequest& prepared) {
  Manager& m = manager_;
  batchCandidateOutcome out;
  out.result.operationId = prepared.request.operationId;
  auto refuse = [&]() -> batchCandidateOutcome& {
    out.error = refused();
    return out;
  };

  // Admission: nothing is reserved or created yet.
  if (ctx.done() || !batchCandidateRequestValid(prepared.request) || cookieTaskMarked(ctx))
    return refuse();
  // A private copy: it can be wiped here without touching the caller's request, and the bytes
  // hashed below are the same ones that are parsed and bound.
  std::vector<uint8_t> source = prepared.source;
  wipeSource sourceWiped{source};
  std::vector<batchCookieTarget> targets = prepared.targets;
  struct wipeTargets {
    std::vector<batchCookieTarget>& t;
    ~wipeTargets() {
      for (auto& x : t) {
        for (std::string* s : {&x.profileId, &x.updatedAt, &x.browserVersion, &x.cookieSHA256})
          wipeText(*s);
      }
    }
  } targetsWiped{targets};
  if (batchCookieSourceSHA(std::span<const uint8_t>(source)) != prepared.request.sourceSHA256)
    return refuse();
  const batchCandidatePublicationHooks& hooks = prepared.hooks;
  // The hooks must belong to this very tracking object, compared by address. The three functions
  // are tested here because they are called later without another test.
  if (hooks.tracking != &tracking || !hooks.prepare || !hooks.finish || !hooks.finalOriginal)
    return refuse();
  auto deadline = deadlineUnix(ctx);
  // The context and the hooks must agree on when the publication ends, within 0.05 s. With expires
  // at 1700000120, a deadline of 1700000120.03 passes and one of 1700000119.90 is refused.
  if (!deadline || std::fabs(*deadline - static_cast<double>(hooks.expires)) > 0.05 ||
      batchUnixNow() >= hooks.expires)
    return refuse();
  // The functions are tested for presence before check() is called. The reserved callback is not
  // required here and is tested where it is used.
  if (!tracking.check || !tracking.bound || !tracking.fact || !tracking.check() ||
      batchUnixNow() >= tracking.expires)
    return refuse();
  // One planned snapshot id per target, each a fresh identifier: a shorter list would be read
  // out of range when the backups are taken.
  {
    std::set<std::string> planned;
    if (tracking.snapshots.size() != targets.size()) return refuse();
    for (const std::string& id : tracking.snapshots) {
      if (!lowerHex(id, 32) || !planned.insert(id).second) return refuse();
    }
  }
  // From here on work runs under the phase's own deadline, tracking.expires, and the guard below
  // cancels the context on every return.
  auto [phaseCtx, cancelPhase] = batchCandidateDeadline(ctx, tracking.expires);
  struct cancelAtEnd {
    CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } cancelled{cancelPhase};
  auto parsed = parseBatchCookieContainer(phaseCtx, containerFormat, sourceName,
                                          std::span<const uint8_t>(source), batchUnixNow());
  if (!parsed || parsed->empty() || parsed->size() != targets.size()) {
    // A container that parsed but has the wrong number of files is still cleared before the
    // refusal.
    if (parsed) clearBatchCookieFiles(*parsed);
    return refuse();
  }
  std::vector<batchCookieFile> files = std::move(*parsed);
  {
    std::set<std::string> seen;
    // The counts are equal, so files[i] exists; file i is meant for target i and their sequences
    // must match.
    for (size_t i = 0; i < targets.size(); ++i) {
      const batchCookieTarget& t = targets[i];
      if (t.sequence != files[i].sequence || !lowerHex(t.profileId, 32) ||
          !seen.insert(t.profileId).second || t.updatedAt.empty() ||
          !lowerHex(t.cookieSHA256, 64)) {
        // No guard owns the parsed files yet, so a refusal has to clear them itself.
        clearBatchCookieFiles(files);
        return refuse();
      }
    }
  }

  // The capability; from here the finaliser runs on every way out.
  const size_t n = targets.size();
  const std::string op = prepared.request.operationId;
  batchCandidateCapability cap;
  cap.m = &m;
  cap.service = this;
  cap.ctx = phaseCtx;
  cap.expires = tracking.expires;
  cap.binding.data.root = m.root;
  cap.binding.data.request = prepared.request;
  cap.binding.data.containerFormat = containerFormat;
  cap.binding.data.sourceName = sourceName;
  cap.binding.data.source = source;
  // Sized before anything can fail, because the finaliser walks all n slots. This vector,
  // cap.facts and facts below are one and the same, so facts recorded by a phase that fails still
  // reach the caller.
  out.result.targets.resize(n);
  cap.binding.data.targets.resize(n);
  for (size_t i = 0; i < n; ++i) {
    cap.binding.data.targets[i].target = targets[i];
    out.result.targets[i].sequence = targets[i].sequence;
    out.result.targets[i].profileId = targets[i].profileId;
  }
  cap.facts = &out.result.targets;
  cap.owned.resize(n);
  cap.copies.assign(n, "");
  cap.counts.assign(n, 0);
  cap.sources = std::move(files);
  cap.tracking = &tracking;
  std::vector<batchCandidateFact>& facts = out.result.targets;

  std::vector<DataReservation> reservations;
  // The phase's cancel function, named by the operation id, until its gates are released; and its
  // count, which shutdown waits for, until the final record is written.
  GroupTask registration, counted;
  cap.reservations = &reservations;
  cap.registration = &registration;
  // Tells the finaliser how far the body came: reserved means all gates and both registrations are
  // held, and resolved[i] means that target i's directory is known.
  bool reserved = false;
  std::vector<bool> resolved(n, false);
  std::unique_ptr<batchCandidatePermit> permit;
  std::vector<batchCandidatePlan> plans;
  std::vector<std::vector<nativeLiveCookie>> readings;
  std::vector<std::vector<std::vector<json::Value>>> batches;

  // The body may return at any step. It undoes only a reservation that was not completed and
  // leaves everything else to the finaliser.
  auto body = [&]() -> Result<void> {
    // Reservation: every target's data-task gate in one hold of the manager's mutex.
    {
      // A unique_lock, because the failure paths below must let go of the mutex before they give
      // the reservations back.
      std::unique_lock lock(m.mu);
      // One phase at a time under an operation id (the publication's task, armed under the same
      // id, is the phase's caller).
      if (m.closing || phases_.runningLocked(op)) return fail(refused());
      for (size_t i = 0; i < n; ++i) {
        auto r = m.reserveSnapshotDataForCandidateTaskLocked(targets[i].profileId, tracking.id);
        if (!r) {
          // Reservations are cleared with the mutex not held, here as on the other failure path
          // and at the end of the phase. The gates taken for earlier targets go too, so a failed
          // reservation holds none.
          lock.unlock();
          reservations.clear();
          return fail(r.error());
        }
        reservations.push_back(std::move(*r));
      }
      // Two entries: the first carries the cancel function under the operation id, the second is
      // only counted. If the second is refused, the first is released while the mutex is still
      // held.
      auto entered = phases_.enterLocked(cancelPhase, refused(), op);
      auto count = entered ? phases_.enterLocked(nullptr, refused()) : Result<GroupTask>(fail(refused()));
      if (!entered || !count) {
        if (entered) entered->releaseLocked();
        lock.unlock();
        reservations.clear();
        return fail(refused());
      }
      registration = std::move(*entered);
      counted = std::move(*count);
      reserved = true;
      // Called with the manager's mutex held, so the callback must not wait for that mutex.
      if (tracking.reserved) tracking.reserved();
    }

    // Binding.
    CheckDigestMemo executables;
    cap.seen.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const DataReservation& r = reservations[i];
      batchCookieBackupOwned& o = cap.owned[i];
      batchCandidateTargetBinding& t = cap.binding.data.targets[i];
      o.p = r.profile;
      o.version = r.runtimeVersion;
      // The reserved profile is compared with what the request was prepared from. A profile
      // updated since then has another updatedAt and is refused before its data is read.
      if (o.p.number != targets[i].sequence || o.p.updatedAt != targets[i].updatedAt ||
          !o.version || o.version->browserVersion != targets[i].browserVersion ||
          o.version->dataFormatVersion != 1)
        return fail(refused());
      auto dir = profileDataPath(m.root, o.p.id);
      if (!dir) return fail(dir.error());
      o.dir = *dir;
      // Set before the steps that may still fail, so that the finaliser checks the original of
      // every target whose directory was found.
      resolved[i] = true;
      Browser entry;
      {
        // The entry is copied under the mutex and used after it, since the manager's list may
        // change once the mutex is free.
        std::lock_guard lock(m.mu);
        for (const Browser& b : m.browsers) {
          if (b.Available && b.ID == o.p.browser) {
            entry = b;
            break;
          }
        }
      }
      // The lease is taken before the executable is inspected and digested, and it is kept until
      // the finaliser, so it spans every use of the browser in between.
      auto lease = holdBrowserExecutable(entry.Path);
      if (!lease) return fail(lease.error());
      o.lease = std::move(*lease);
      auto proven = inspectTrustedBrowser(phaseCtx, entry.Path, o.p.browser);
      if (!proven || proven->Version != targets[i].browserVersion) return fail(refused());
      o.browser = std::move(*proven);
      // The binding's digests, with the file states the lighter checks compare until the
      // contract is taken.
      if (auto d = batchCandidateDigestTarget(phaseCtx, *o.lease, o.dir, executables,
                                              o.executableSHA, o.tree, cap.seen[i]);
          !d)
        return d;
      auto count = batchCandidateClosedRecords(phaseCtx, o.dir);
      if (!count) return fail(count.error());
      cap.counts[i] = *count;
      // Only the digest of the profile's configuration goes into the binding; the serialized text
      // is wiped once it is hashed.
      std::string config = json::write(json::toValue(o.p));
      t.configSHA256 = batchCookieSourceSHA(config);
      wipeText(config);
      t.browserProduct = o.browser.ID;
      t.dataFormatVersion = 1;
      t.directory = o.dir;
      t.executable = o.browser.Path;
      t.executableSHA256 = o.executableSHA;
      t.treeSHA256 = batchPublicationDigest(o.tree);
    }

    // Registration.
    {
      // The entry goes in before the first check(), which fails for a capability that the table
      // does not hold under its operation id.
      std::lock_guard lock(m.mu);
      batchCookieCandidates[op] = &cap;
    }
    if (auto b = tracking.bound(cap.owned); !b) return b;
    if (auto c = cap.check(); !c) return c;

    auto stage = [&](std::string_view name, int64_t index, const std::string& path,
                     bool thenCheck) -> Result<void> {
      // The fact is reported before the check, so the record shows the stage even when the check
      // then stops the phase.
      if (auto r = tracking.fact(name, index, path, facts); !r) return r;
      if (thenCheck) return cap.check();
      return {};
    };

    // Backups, each restored into its copy and proven equal to the original.
    for (size_t i = 0; i < n; ++i) {
      batchCookieBackupOwned& o = cap.owned[i];
      batchCandidateTargetBinding& t = cap.binding.data.targets[i];
      if (auto r = stage("before_snapshot", static_cast<int64_t>(i), "", true); !r) return r;
      auto snapshot =
          createSnapshotWithID(phaseCtx, m.root, o.p, o.version,
                               std::string(batchCandidateSnapshotSource), tracking.snapshots[i]);
      if (!snapshot) return fail(snapshot.error());
      // Recorded at once, so that a later failure still tells the caller which snapshot exists.
      facts[i].snapshotId = snapshot->id;
      if (auto r = stage("after_snapshot", static_cast<int64_t>(i), "", true); !r) return r;
      // The manifest is read back from the store, and the copy is built from that stored archive,
      // so the comparison covers what a later restore would use.
      auto read = readSnapshotManifest(m.root, o.p.id, snapshot->id);
      if (!read) return fail(read.error());
      const snapshotManifest& manifest = read->manifest;
      if (manifest.source != batchCandidateSnapshotSource || manifest.browser != o.p.browser ||
          manifest.browserVersion != o.version->browserVersion ||
          manifest.dataFormatVersion != o.version->dataFormatVersion)
        return fail(refused());
      auto parent = restoreParent(m.root, o.p.id);
      if (!parent) return fail(parent.error());
      // Space is checked against the unpacked size before the copy's directory is made, so a full
      // disk leaves nothing to clean up for this target.
      if (auto budget = checkDiskBudget(*parent, diskBudgetRequirement(manifest.plainBytes));
          !budget)
        return fail(budget.error());
      const std::string copy = *parent + "/.restore-" + newID();
      if (auto made = platform::createPrivateDirectory(copy, "the candidate copy"); !made)
        return fail(made.error());
      // Noted as soon as the directory exists and before the next step that can fail: the
      // finaliser removes only the copies listed here.
      cap.copies[i] = copy;
      facts[i].candidateCreated = true;
      if (auto r = stage("after_copy_created", static_cast<int64_t>(i), copy, false); !r) return r;
      if (auto x = verifySnapshotArchiveWithTree(phaseCtx, read->archivePath, read->key.bytes(),
                                                 &copy, nullptr, manifest);
          !x)
        return fail(snapshotExtractionError(x.error()));
      auto copied = cookiePublicationTree(phaseCtx, copy);
      // The tree read from the copy must equal the one taken from the original at binding. This
      // proves both that the backup unpacks to the same data and that the copy is a true starting
      // point.
      if (!copied || *copied != o.tree) return fail(refused());
      auto cookies = inspectCookieClearFile(copy);
      if (!cookies || cookies->preview.sha256 != t.target.cookieSHA256) return fail(refused());
      t.snapshotId = snapshot->id;
      t.snapshotSource = manifest.source;
      t.manifestSHA256 = batchCandidateManifestSHA256(manifest);
      t.archiveSHA256 = manifest.archiveSha256;
      // Plain assignment is enough because both equalities were just proven against the copy; the
      // contract's rules demand them again.
      t.backupTreeSHA256 = t.treeSHA256;
      t.backupCookieSHA256 = t.target.cookieSHA256;
      facts[i].backupAuthenticated = true;
      if (auto r = stage("after_backup_verified", static_cast<int64_t>(i), copy, true); !r)
        return r;
    }

    // The contract, expiring with the phase.
    auto sealed = sealBatchCandidateContract(&phaseCtx, &m, cap.expires - batchWindowSeconds,
                                             cap.binding.data);
    // The issue time passed above is set back by the window so that the contract ends with the
    // phase: with the 120 s window and cap.expires at 1700000500 it is issued at 1700000380.
    if (!sealed) return fail(sealed.error());
    permit = std::move(*sealed);
    // The permit can be taken once. Its id and sealed bytes move into the capability, which is why
    // the full check comes only after them.
    auto taken = permit->take(phaseCtx, m);
    if (!taken) return fail(taken.error());
    cap.permitID = std::move(taken->id);
    cap.cipher = std::move(taken->cipher);
    if (auto c = cap.checkFull(); !c) return c;

    // Planning, then replacement and the restart, through the real browser on each copy.
    plans.resize(n);
    // All three vectors are sized before the sessions are given their slots and must not be
    // resized afterwards, or slot i would move under session i.
    readings.resize(n);
    batches.resize(n);
    const cookieStartBrowser start = [&cap](const Context& c, const std::string& dir,
                                            const Browser& b) {
      return startBatchCandidateBrowser(cap, c, dir, b);
    };
    std::vector<batchCandidateSessions> sessions;
    sessions.reserve(n);
    for (size_t i = 0; i < n; ++i)
      sessions.push_back({cap, i, plans[i], readings[i], batches[i], {}});
    // Every target is planned before any copy is changed. If planning fails on the last target, no
    // replacement has run on the first.
    for (size_t i = 0; i < n; ++i) {
      auto& s = sessions[i];
      const std::vector<cookieStageStep> steps = {
          [&s](const Context& c, cookieStageBrowser& b) { return s.planning(c, b); }};
      if (auto r =
              runCookieStageBrowsers(phaseCtx, cap.copies[i], start, steps, cap.owned[i].browser);
          !r)
        return r;
    }
    if (auto r = stage("all_planned", -1, "", true); !r) return r;
    for (size_t i = 0; i < n; ++i) {
      auto& s = sessions[i];
      // The order matters: the restart step comes after the replacement on the same copy, and a
      // failure in either one stops the remaining targets.
      const std::vector<cookieStageStep> steps = {
          [&s](const Context& c, cookieStageBrowser& b) { return s.replacement(c, b); },
          [&s](const Context& c, cookieStageBrowser& b) { return s.restart(c, b); }};
      if (auto r =
              runCookieStageBrowsers(phaseCtx, cap.copies[i], start, steps, cap.owned[i].browser);
          !r)
        return r;
    }

    // Hand-over.
    if (auto c = cap.checkFull(); !c) return c;
    // The hand-over gets the capability and the plans while the contract is still held and before
    // this function removes the copies.
    if (auto p = hooks.prepare(cap, plans); !p) return p;
    for (size_t i = 0; i < n; ++i) {
      // An empty slot means there is no copy left to remove, so the target counts as discarded.
      if (cap.copies[i].empty()) {
        facts[i].candidateDiscarded = true;
        continue;
      }
      if (auto r = removeCopy(cap.copies[i]); !r) {
        // The path stays in cap.copies, so the finaliser tries this copy again, along with those
        // of the targets after it.
        facts[i].cleanupPending = true;
        return r;
      }
      cap.copies[i].clear();
      facts[i].candidateDiscarded = true;
    }
    // Completion is set last: a phase that was cancelled or ran out of time during the hand-over
    // or the removal does not count as complete.
    if (auto e = phaseCtx.err()) return fail(*e);
    out.result.completed = true;
    return {};
  };

  auto ran = body();
  std::optional<Error> err;
  if (!ran) err = ran.error();

  // The finaliser.
  for (size_t i = 0; i < n; ++i) {
    if (!cap.copies[i].empty()) {
      // Only copies that the body left behind reach this point; after a full success every slot is
      // already empty.
      if (removeCopy(cap.copies[i])) {
        cap.copies[i].clear();
        facts[i].candidateDiscarded = true;
      } else {
        facts[i].cleanupPending = true;
        // Any failure in the finaliser turns a successful run into a failed one.
        err = refused();
      }
    }
    // An unfinished snapshot build is this phase's only while it holds the profile.
    if (reserved && !ensureNoPendingSnapshotBuild(m.root, targets[i].profileId)) {
      facts[i].cleanupPending = true;
      err = refused();
    }
  }
  if (reserved) {
    for (size_t i = 0; i < n; ++i) {
      if (!resolved[i]) continue;
      // Runs after success as well as failure, with the gates and leases still held. It is given
      // the directory and the tree recorded at binding, and targets without a known directory are
      // skipped.
      if (!hooks.finalOriginal(i, cap.owned[i].dir, cap.owned[i].tree)) {
        facts[i].cleanupPending = true;
        err = refused();
      }
    }
  }
  // Let go only after the originals have been checked above.
  for (batchCookieBackupOwned& o : cap.owned) o.lease.reset();
  cap.cipher.wipe();
  cap.cipher = SecureBuffer();
  wipeText(cap.permitID);
  cap.self = nullptr;
  batchCandidatePermit::discard(permit.get());
  if (reserved) {
    std::lock_guard lock(m.mu);
    auto it = batchCookieCandidates.find(op);
    // Erased only if the entry is this capability; another one found under the same id is left
    // alone.
    if (it != batchCookieCandidates.end() && it->second == &cap) batchCookieCandidates.erase(it);
  }
  // Plans, cookie attributes and batches are wiped on every way out, also when the body stopped
  // halfway through filling them.
  for (auto& p : plans) p.wipe();
  for (auto& r : readings) {
    for (auto& c : r) c.attributes.wipe();
  }
  for (auto& b : batches) wipePersistentRehearsalBatches(b);
  // From here the capability answers no to every check, so a reference kept by a hook is of no
  // further use.
  cap.kill();
  bool pending = false;
  // Gathered after every step that can raise the flag. One target out of three with cleanup
  // pending is enough for status 500.
  for (const batchCandidateFact& f : facts) pending = pending || f.cleanupPending;
  if (err) {
    // The specific cause is dropped here; the caller gets the general phase error, and the facts
    // say what happened to each target.
    err = batchCandidatePhaseError(pending);
    out.result.completed = false;
  }
  // Without a complete reservation there are no gates to release, and the finish hook is not
  // called.
  if (!reserved) {
    out.error = err;
    return out;
  }
  // The gates are released before the final record, so that a client that sees the task
  // finished finds its profiles free; meanwhile the task's running row holds them through the
  // guard chain, and a cleanup-pending target stays held by that row, never by a mark.
  registration.release();
  reservations.clear();
  // If the final record cannot be written, the run is not complete even if every step passed, and
  // every target is marked as pending cleanup.
  if (!hooks.finish(out.result, err)) {
    out.result.completed = false;
    for (batchCandidateFact& f : facts) f.cleanupPending = true;
    err = refused();
  }
  out.error = err;
  // Last, so that a shutdown waiting on the count does not go ahead before the finish hook has
  // returned.
  counted.release();
  return out;
}

}  // namespace halvestra
