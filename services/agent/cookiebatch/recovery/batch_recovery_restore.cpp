/*
 * Puts profile directories back to the snapshots taken before a batch cookie overwrite, one target
 * after another. takeForOriginalRestore turns a single-use dispatch into a restore object; run
 * then reads what the snapshots hold, stages a copy for every target, exchanges those that need it
 * and removes the stages left over. Between steps, check proves ownership, the stored record, the
 * snapshots and the directories afresh. persist moves the stored record and its copies in memory
 * forward together, because the next check compares them byte for byte. run needs
 * p->originalRestore, out and tracking set beforehand.
 */
#include "cookiebatch/recovery/batch_recovery_restore.h"

#include <algorithm>
#include <mutex>

#include "browsers/check_digest_memo.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_intent.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/base/parallel.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/directory_names.h"
#include "internal/platform/durable_files.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// Names such as .restore-committed-abc and .restore-aborted-abc begin with this prefix too, so
// exchangeEntry also picks up markers and aborted stages.
constexpr std::string_view stagePrefix = ".restore-";
constexpr std::string_view rollbackPrefix = ".rollback-";

Error refused() { return batchRecoveryIntentError(); }

void wipeRecord(std::vector<uint8_t>& b) {
  if (!b.empty()) secureWipe(b.data(), b.size());
  b.clear();
}

void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// Canonical JSON of a record, as bytes; the text copy is wiped.
std::vector<uint8_t> canonicalBytes(const batchPublicationTaskEnvelope& env) {
  json::Value v = json::toValue(env);
  std::string text;
  json::writeTo(text, v);
  wipeBatchJson(v);
  std::vector<uint8_t> out(text.begin(), text.end());
  wipeString(text);
  return out;
}

template <class T>
std::string jsonText(const T& value) {
  return json::write(json::toValue(value));
}

bool exchangeEntry(std::string_view name) { return name.starts_with(stagePrefix) || name.starts_with(rollbackPrefix); }

bool sameIdentity(const std::optional<batchRecoveryFileIdentity>& expected, const batchRecoveryFileIdentity& now) {
  return expected && now.sameFile(*expected);
}

// The path's identity when something is there; none when nothing is (or it cannot be examined).
std::optional<batchRecoveryFileIdentity> identityOf(const std::string& path) {
  auto id = batchRecoveryIdentityOf(path);
  if (!id) return std::nullopt;
  return *id;
}

bool isDirectory(const std::string& path) {
  auto st = platform::entryStatus(path);
  return st && st->kind == platform::EntryKind::Directory;
}

bool isAbsent(const std::string& path) {
  auto st = platform::entryStatus(path);
  return st && st->kind == platform::EntryKind::Absent;
}

// A marker file whose whole content is the credential and one line feed.
Result<void> markerHolds(const std::string& path, const std::string& credential) {
  if (!sameResolvedPath(path)) return fail(refused());
  auto f = platform::ReadOnlyFile::open(path);
  if (!f || f->status().kind != platform::EntryKind::Regular) return fail(refused());
  auto text = f->readAtMost(64);
  if (!text || *text != credential + "\n") return fail(refused());
  return {};
}

int64_t unixNow() { return batchUnixNow(); }

// A target's proof streams its backup archive through buffers of a few MiB (the decryption's and
// the reader's); the proofs of one pass hold at most a bounded amount together.
constexpr uint64_t kProofBuffers = 4 << 20;
// At 4 MiB a proof, 64 MiB leaves room for 16 proofs at once (64 / 4).
constexpr uint64_t kProofBuffersInFlight = 64 << 20;
ParallelLimits proofLimits() { return {0, kProofBuffersInFlight, [](size_t) { return kProofBuffers; }}; }

}  // namespace

// ---- Ownership and the full check -------------------------------------------------------------

bool batchRecoveryRestore::owned(bool strict) const {
  // The pointers are tested before mu is taken because mu is reached through them; wipe sets self
  // to null, so a wiped object answers false here. Code that already holds mu, such as the change
  // inside persist, calls ownedLocked instead.
  if (self != this || p == nullptr || p->m == nullptr) return false;
  std::lock_guard lock(p->m->mu);
  return ownedLocked(strict);
}

bool batchRecoveryRestore::ownedLocked(bool strict) const {
  if (self != this || p == nullptr || p->self != p || p->originalRestore != this || p->m == nullptr ||
      p->svc == nullptr)
    return false;
  Manager& m = *p->m;
  const std::string& op = p->request.OperationID;
  if (p->svc->filedPreparationLocked(op) != p || !p->registration.activeLocked()) return false;
  // Strict adds what may stop new work: a closing manager, a cancelled context or the end of the
  // window, which counts as over at exactly created + batchWindowSeconds. Compensation and cleanup
  // ask without strict, so they can still finish after one of these.
  if (strict && (m.closing || p->ctx.done() || unixNow() >= p->created + batchWindowSeconds)) return false;
  return true;
}

// Proves the whole situation again: ownership, data root, intent, stored record, then each target.
// skipped is the index of a target in the middle of its exchange, whose directory and entries are
// left to moveLayout or compensationLayout; -1 skips none. Call it with mu free, since owned and
// the target proofs lock it.
Result<void> batchRecoveryRestore::check(const Context& ctx, bool strict, int64_t skipped) {
  if (ctx.done() || !owned(strict)) return fail(refused());
  Manager& m = *p->m;
  auto root = batchRecoveryIdentityOf(m.root);
  if (!root || !sameIdentity(p->rootInfo, *root) || !sameResolvedPath(m.root)) return fail(refused());
  {
    // A strict check opens the intent as of now, the others as of the take, so time passing during
    // an undo does not change the moment they ask about. Only the success of opening matters, and
    // the opened content is cleared at once.
    auto opened = openBatchRecoveryIntent(ctx, cipher, id, strict ? unixNow() : stamp, authorization);
    if (!opened) return fail(refused());
    opened->clear();
  }
  auto parent = recordMatches(ctx);
  if (!parent) return fail(parent.error());
  const batchPublicationTaskEnvelope& rec = parent->record;
  const size_t n = p->owned.size();
  if (rec.Input.Targets.size() != n || rec.Metadata.Targets.size() != n) return fail(refused());
  // The targets are proved side by side, each from its own facts; the first one that fails
  // fails the check. Targets of one browser hold the same file: within this check it is hashed
  // once, read while the targets' archives are, for as long as it keeps the identity it had when
  // hashed (nothing is carried into the next check).
  CheckDigestMemo pass;
  std::vector<HeldRead> executables;
  for (const batchCookieBackupOwned& o : p->owned) {
    if (!o.lease) continue;
    const HeldExecutable* lease = o.lease.get();
    executables.push_back({lease->fd(), [lease] { return currentCookieExecutableDigest(*lease); }});
  }
  const auto proveTarget = [&](size_t i) -> Result<void> {
    const batchCookieBackupOwned& o = p->owned[i];
    const batchCookieTarget& t = rec.Input.Targets[i];
    const std::string& pid = o.p.id;
    if (ctx.done()) return fail(refused());
    if (!ensureNoPendingSnapshotBuild(m.root, pid)) return fail(refused());
    {
      std::lock_guard lock(m.mu);
      // The target's mark is still this recovery's own. A start-up hold passes only where it was
      // placed for the recovery this one supersedes.
      if (i >= p->reservations.size() || !p->reservations[i].heldLocked() || m.runningLocked(pid) ||
          m.startingLocked(pid) || !p->recoveryHoldAdmittedLocked(pid))
        return fail(refused());
    }
    auto profile = getProfile(m.store, pid);
    auto version = profileRuntimeVersion(m.store, pid);
    if (!profile || !version || jsonText(*profile) != jsonText(o.p) || jsonText(*version) != jsonText(o.version))
      return fail(refused());
    // The target's number must still lead to the same profile, and no run of it may be open. A
    // missing or empty row refuses just like a wrong value.
    auto counted = m.store.withConnection([&](Database& db) -> Result<void> {
      auto number = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?",
                                std::vector<SqlValue>{t.sequence});
      if (!number || !*number || (*number)->empty() || textOf((**number)[0]) != t.profileId) return fail(refused());
      auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                              std::vector<SqlValue>{pid});
      if (!runs || !*runs || (*runs)->empty() || !std::holds_alternative<int64_t>((**runs)[0]) ||
          intOf((**runs)[0]) != 0)
        return fail(refused());
      return {};
    });
    if (!counted) return fail(refused());
    if (!p->taskGates(pid)) return fail(refused());
    if (!ensureNoPendingWork(PendingWork::targetBackup, m.store, pid) ||
        !ensureNoPendingWork(PendingWork::exportCopy, m.store, pid) ||
        !ensureNoPendingWork(PendingWork::dataExchange, m.store, pid) ||
        !ensureNoPendingWork(PendingWork::trialCopy, m.store, pid) ||
        !ensureNoPendingWork(PendingWork::persistentTrialCopy, m.store, pid))
      return fail(refused());
    if (!o.lease) return fail(refused());
    // The lease holds an open file while the path is only a name: comparing device and inode
    // catches an executable replaced under the same path.
    auto held = o.lease->currentIdentity();
    auto named = platform::entryStatus(o.browser.Path);
    if (!held || !named || named->kind != platform::EntryKind::Regular || named->device != held->device ||
        named->inode != held->inode)
      return fail(refused());
    if (auto a = archive(ctx, i, rec); !a) return fail(refused());
    // While a target is being exchanged, o.dir may be missing or hold the other tree, so testing
    // it against expected would refuse a valid step.
    if (static_cast<int64_t>(i) != skipped) {
      auto dir = batchRecoveryIdentityOf(o.dir);
      if (!dir || i >= p->info.size() || !sameIdentity(p->info[i], *dir)) return fail(refused());
      auto tree = cookiePublicationTree(ctx, o.dir);
      if (!tree || *tree != expected[i] || !sameResolvedPath(o.dir)) return fail(refused());
      if (auto l = layout(i); !l) return fail(refused());
    }
    // The executable last: the check reads it once, side by side with the targets' archives.
    auto digest = pass.digest(o.lease->fd(), [&] { return currentCookieExecutableDigest(*o.lease); });
    if (!digest || *digest != o.executableSHA) return fail(refused());
    auto still = o.lease->currentIdentity();
    if (!still || !(*still == *held)) return fail(refused());
    return {};
  };
  if (!parallelForReadingAhead(ctx, pass, executables, n, proveTarget, proofLimits())) return fail(refused());
  if (!owned(strict) || ctx.done()) return fail(refused());
  return {};
}

// Reads the stored row and demands the very bytes held in record; parsing happens only on a match,
// and the row is wiped on both outcomes. A change to the row that record did not follow therefore
// makes check refuse.
Result<batchRecoveryParent> batchRecoveryRestore::recordMatches(const Context& ctx) {
  if (ctx.done() || p == nullptr || p->m == nullptr) return fail(refused());
  auto bytes = p->m->store.withConnection([&](Database& db) {
    return readBatchRecoveryParentRow(db, p->request.TaskID, refused());
  });
  if (!bytes) return fail(refused());
  const bool same = *bytes == record;
  auto parent = same ? readBatchRecoveryParent(*bytes, refused()) : Result<batchRecoveryParent>(fail(refused()));
  wipeRecord(*bytes);
  return parent;
}

// Proves that the snapshot named by the record is still the one to restore: its manifest and
// archive digests match the record, and the archive's tree equals the one read at the start of
// run. Nothing is extracted, as the destination is null.
Result<void> batchRecoveryRestore::archive(const Context& ctx, size_t i,
                                                     const batchPublicationTaskEnvelope& rec) {
  if (i >= p->owned.size() || i >= rec.Metadata.Targets.size() || i >= rec.Input.Targets.size() ||
      i >= p->archiveInfo.size() || i >= original.size())
    return fail(refused());
  const batchPublicationTaskFact& f = rec.Metadata.Targets[i];
  auto read = readSnapshotManifest(p->m->root, f.ProfileID, f.SnapshotID);
  if (!read || !sameResolvedPath(read->archivePath)) return fail(refused());
  const snapshotManifest& mf = read->manifest;
  if (mf.source != "before_cookie_batch_overwrite" || mf.browser != p->owned[i].browser.ID ||
      mf.browserVersion != rec.Input.Targets[i].browserVersion || mf.dataFormatVersion != 1)
    return fail(refused());
  std::string compact = manifestCompactJSON(mf);
  const std::string manifestSHA = batchCookieSourceSHA(std::string_view(compact));
  wipeString(compact);
  if (manifestSHA != f.ManifestSHA256 || mf.archiveSha256 != f.ArchiveSHA256) return fail(refused());
  // The identity is taken before and after the archive is read: the first must be the recorded
  // file, and the second is compared with the first to cover the time of the read.
  auto first = batchRecoveryIdentityOf(read->archivePath);
  if (!first || !sameIdentity(p->archiveInfo[i], *first)) return fail(refused());
  SnapshotTreeMap tree;
  auto verified = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr, &tree, mf);
  // The size test on locations comes before the lambda and guards its index. Besides the equal
  // trees, the cookie file at the location found in the profile must carry the cookieSHA256 from
  // the record's input.
  const bool holds = verified && tree == original[i] && i < locations.size() &&
                     [&] {
                       auto at = tree.find(locations[i]);
                       return at != tree.end() && at->second == rec.Input.Targets[i].cookieSHA256;
                     }();
  tree.clear();
  if (!holds) return fail(refused());
  auto again = batchRecoveryIdentityOf(read->archivePath);
  if (!again || !again->sameState(*first)) return fail(refused());
  return {};
}

// ---- Layouts ----------------------------------------------------------------------------------

Result<void> batchRecoveryRestore::placedTree(const std::string& path,
                                                        const std::optional<batchRecoveryFileIdentity>& info,
                                                        const cookiePublicationDigest& tree) const {
  // A rename keeps a directory's identity, so stageInfo proves the stage both at its own path and
  // after its move into user data. The background context lets compensation use this after a
  // cancellation.
  auto st = batchRecoveryIdentityOf(path);
  if (!st || !isDirectory(path) || !sameIdentity(info, *st)) return fail(refused());
  auto now = cookiePublicationTree(Context::background(), path);
  if (!now || *now != tree || !sameResolvedPath(path)) return fail(refused());
  return {};
}

Result<void> batchRecoveryRestore::copyCurrent(size_t i) {
  if (i >= p->copyPaths.size()) return fail(refused());
  if (p->copyPaths[i].empty()) return {};
  if (i >= p->copyInfo.size() || i >= p->copyTrees.size()) return fail(refused());
  return placedTree(p->copyPaths[i], p->copyInfo[i], p->copyTrees[i]);
}

// An exchange entry that is the known copy, or this target's own stage while it is owned.
Result<void> batchRecoveryRestore::knownEntry(size_t i, const std::string& path) const {
  if (!p->copyPaths[i].empty() && path == p->copyPaths[i])
    return placedTree(path, p->copyInfo[i], p->copyTrees[i]);
  if (!stages[i].empty() && path == stages[i]) return placedTree(path, stageInfo[i], original[i]);
  return fail(refused());
}

bool batchRecoveryRestore::leftover(size_t i, std::string_view name) const {
  // With the ID abc recorded, .restore-abc matches, while .rollback-abc and .restore-abc2 do not.
  if (i >= leftovers.size() || !name.starts_with(stagePrefix)) return false;
  const std::string_view x = name.substr(stagePrefix.size());
  return std::find(leftovers[i].begin(), leftovers[i].end(), x) != leftovers[i].end();
}

// Proves the surroundings of a target that is not being exchanged: an entry with an exchange
// prefix must be a recorded leftover, the known copy or the target's own stage. Other names are
// ignored, and an unexplained exchange entry refuses.
Result<void> batchRecoveryRestore::layout(size_t i) {
  if (i >= p->owned.size() || i >= stages.size()) return fail(refused());
  if (auto c = copyCurrent(i); !c) return c;
  auto P = restoreParent(p->m->root, p->owned[i].p.id);
  if (!P) return fail(P.error());
  auto names = platform::sortedEntryNames(*P);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    if (!exchangeEntry(n)) continue;
    const std::string path = *P + "/" + n;
    // The stage a superseded recovery of this publication left, which staging removes first.
    if (leftover(i, n)) {
      if (!isDirectory(path) || !sameResolvedPath(path)) return fail(refused());
      continue;
    }
    if (auto k = knownEntry(i, path); !k) return k;
  }
  return {};
}

// Proves that a forward step left the directories where that step should have them. The published
// tree goes from D to R and the staged tree from S to D: after_original_move expects R and S,
// after_candidate_move R and D. A step not named below keeps the starting places D and S.
Result<void> batchRecoveryRestore::moveLayout(size_t i, std::string_view step) {
  if (auto c = copyCurrent(i); !c) return c;
  enum class At { D, R, S, Nowhere };
  At published = At::D, staged = At::S;
  std::string marker;  // "", "C" or "C.pending"
  if (step == "after_original_move") {
    published = At::R;
  } else if (step == "after_candidate_move" || step == "before_commit_marker") {
    published = At::R, staged = At::D;
  } else if (step == "after_pending_marker") {
    published = At::R, staged = At::D, marker = ".pending";
  } else if (step == "after_commit_marker" || step == "before_cleanup") {
    published = At::R, staged = At::D, marker = "C";
  } else if (step == "after_cleanup") {
    published = At::Nowhere, staged = At::D;
  }
  auto P = restoreParent(p->m->root, p->owned[i].p.id);
  if (!P || stages[i].empty()) return fail(refused());
  const std::string& S = stages[i];
  // The suffix ties the names of one exchange together. For a stage /P/.restore-abc, the 9
  // characters of the prefix are cut and x is abc, giving .rollback-abc and
  // .restore-committed-abc.
  const std::string x = S.substr(S.find_last_of('/') + 1 + stagePrefix.size());
  const std::string D = p->owned[i].dir, R = *P + "/.rollback-" + x, C = *P + "/.restore-committed-" + x;
  const std::string allowed = marker.empty() ? "" : marker == "C" ? C : C + ".pending";
  auto names = platform::sortedEntryNames(*P);
  if (!names) return fail(refused());
  for (const std::string& n : *names) {
    if (!exchangeEntry(n)) continue;
    const std::string path = *P + "/" + n;
    if (!p->copyPaths[i].empty() && path == p->copyPaths[i]) {
      if (auto c = placedTree(path, p->copyInfo[i], p->copyTrees[i]); !c) return c;
      continue;
    }
    if ((path == R && published == At::R) || (path == S && staged == At::S)) continue;
    if (!allowed.empty() && path == allowed) {
      if (auto mk = markerHolds(path, p->facts[i].SnapshotID); !mk) return mk;
      continue;
    }
    return fail(refused());
  }
  const auto where = [&](At at) -> const std::string& { return at == At::D ? D : at == At::R ? R : S; };
  // After cleanup the published tree is gone, so only the staged tree in D is left to prove; a
  // remaining R was already refused in the loop.
  if (published != At::Nowhere) {
    if (auto t = placedTree(where(published), p->info[i], expected[i]); !t) return t;
  }
  return placedTree(where(staged), stageInfo[i], original[i]);
}

// Proves the places during an undo, which runs backwards: the staged tree leaves D first, then the
// published tree returns from R to D. before_compensation_candidate_move expects the published
// tree in R and the stage in D, or in A if that exists; after_compensation_original_move expects
// the published tree in D and the stage at S or A.
Result<void> batchRecoveryRestore::compensationLayout(size_t i, std::string_view step) {
  if (auto c = copyCurrent(i); !c) return c;
  auto P = restoreParent(p->m->root, p->owned[i].p.id);
  if (!P || stages[i].empty()) return fail(refused());
  const std::string& S = stages[i];
  const std::string x = S.substr(S.find_last_of('/') + 1 + stagePrefix.size());
  const std::string D = p->owned[i].dir, R = *P + "/.rollback-" + x, A = *P + "/.restore-aborted-" + x,
                    Cp = *P + "/.restore-committed-" + x + ".pending";
  auto a = platform::entryStatus(A);
  if (!a) return fail(refused());
  std::string staged;
  if (step == "after_compensation_cleanup") {
    staged.clear();
  } else if (a->kind != platform::EntryKind::Absent) {
    // Until cleanup is done, an entry at A wins over the step name: the stage must then be found
    // there, not at S or D.
    staged = A;
  } else {
    staged = step == "before_compensation_candidate_move" ? D : S;
  }
  const bool publishedInD = step == "after_compensation_original_move" || step == "before_compensation_cleanup" ||
                            step == "after_compensation_cleanup";
  const std::string published = publishedInD ? D : R;
  if (auto t = placedTree(published, p->info[i], expected[i]); !t) return t;
  if (!staged.empty()) {
    if (auto t = placedTree(staged, stageInfo[i], original[i]); !t) return t;
  }
  // Between the two moves neither tree is in D, so it must be absent; an entry there would stand
  // in the way of the published tree's return.
  if (published != D && staged != D && !isAbsent(D)) return fail(refused());
  auto names = platform::sortedEntryNames(*P);
  if (!names) return fail(refused());
  for (const std::string& n : *names) {
    if (!exchangeEntry(n)) continue;
    const std::string path = *P + "/" + n;
    if (path == published || (!staged.empty() && path == staged)) continue;
    if (!p->copyPaths[i].empty() && path == p->copyPaths[i]) {
      if (auto c = placedTree(path, p->copyInfo[i], p->copyTrees[i]); !c) return c;
      continue;
    }
    // Only the pending marker may remain during an undo. A commit marker without .pending falls
    // through and refuses.
    if (path == Cp && step != "after_compensation_cleanup") {
      if (auto mk = markerHolds(path, p->facts[i].SnapshotID); !mk) return mk;
      continue;
    }
    return fail(refused());
  }
  return {};
}

// ---- The take ---------------------------------------------------------------------------------

Result<std::unique_ptr<batchRecoveryRestore>> takeForOriginalRestore(batchOriginalRecoveryDispatch* d,
                                                                               const Context& ctx, Manager* manager) {
  // Turns the dispatch into a restore, at most once. The context must be the preparation's own
  // object, compared by address. The new object is not usable yet: ownership needs
  // p->originalRestore to point at it, and run needs out and tracking.
  if (d == nullptr || d->self != d || manager == nullptr) return fail(refused());
  std::lock_guard lock(d->mu);
  batchRecoveryPreparation* p = d->p;
  if (d->consumed || d->owner != manager || p == nullptr || &ctx != &p->ctx) return fail(refused());
  // Spent before the remaining tests, so a take that fails below cannot be tried again.
  d->consumed = true;
  // Wipes the dispatch on success and on failure alike. Declared after the lock, it is destroyed
  // first, so this happens while d->mu is still held.
  struct Spend {
    batchOriginalRecoveryDispatch& d;
    ~Spend() {
      wipeRecord(d.record);
      d.p = nullptr;
      d.owner = nullptr;
    }
  } spend{*d};
  if (d->record != p->binding.Record || !p->check() || !p->restoreDispatchScope() || p->originalRestore != nullptr)
    return fail(refused());
  auto e = std::make_unique<batchRecoveryRestore>();
  e->p = p;
  e->authorization = copyBatchRecoveryBinding(p->binding);
  e->id = p->id;
  e->cipher.assign(p->cipher.bytes().begin(), p->cipher.bytes().end());
  e->record = p->binding.Record;
  e->stamp = unixNow();
  // The ownership tests compare self with this, so a copy of the object at another address is
  // refused.
  e->self = e.get();
  return e;
}

// ---- The run ----------------------------------------------------------------------------------

Result<void> batchRecoveryRestore::mark(std::string_view step, int64_t i, const std::string& path) {
  if (i < 0) return {};
  if (tracking == nullptr) return fail(refused());
  return tracking->point(this, step, i, path);
}

// Makes the private copy that can later be moved into user data. The order lets an interrupted run
// be traced: the ID is planned before the directory exists, the directory is recorded before
// extraction, and it is recorded again with true only after its content was proved.
Result<void> batchRecoveryRestore::stage(size_t i) {
  const batchPublicationTaskFact& f = p->facts[i];
  const std::string& pid = p->owned[i].p.id;
  auto read = readSnapshotManifest(p->m->root, pid, f.SnapshotID);
  if (!read) return fail(read.error());
  auto P = restoreParent(p->m->root, pid);
  if (!P) return fail(P.error());
  if (auto b = checkDiskBudget(*P, diskBudgetRequirement(read->manifest.plainBytes)); !b) return fail(b.error());
  if (auto planned = tracking->planStage(i); !planned) return planned;
  const auto& tracked = tracking->envelope.Metadata.Targets;
  if (i >= tracked.size() || !isID(tracked[i].PlannedStageID)) return fail(refused());
  const std::string stageId = tracked[i].PlannedStageID;
  const std::string path = *P + "/" + std::string(stagePrefix) + stageId;
  if (auto made = platform::createPrivateDirectory(path, "the restore stage"); !made) return fail(made.error());
  // Set as soon as the directory exists, so that cleanupStages finds it if a later step here
  // fails.
  stages[i] = path;
  auto info = batchRecoveryIdentityOf(path);
  if (!info) return fail(info.error());
  stageInfo[i] = *info;
  // A test build can end here, the empty stage just made and not yet recorded.
  faultPoint("batch_recovery_after_stage_created");
  if (auto s = tracking->stage(original[i], i, path, false); !s) return s;
  if (auto x = verifySnapshotArchiveWithTree(p->ctx, read->archivePath, read->key.bytes(), &path, nullptr,
                                             read->manifest);
      !x)
    return fail(snapshotExtractionError(x.error()));
  auto tree = cookiePublicationTree(p->ctx, path);
  auto cookies = inspectCookieClearFile(path);
  if (!tree || *tree != original[i] || !cookies || cookies->preview.sha256 != p->factsCookie(i)) return fail(refused());
  return tracking->stage(original[i], i, path, true);
}

// Writes one step of the undo into the parent task, then brings the held record in line. With
// intent it records the decision before files move and needs strict ownership; without it, it
// records the outcome, even after a cancellation, and verified marks that outcome as proved.
Result<void> batchRecoveryRestore::persist(size_t i, bool intent, bool verified) {
  if (!owned(intent)) return fail(refused());
  const batchCookieBackupOwned& o = p->owned[i];
  // Hashing happens before mu is taken, so the runtime tables are not locked meanwhile.
  auto tree = cookiePublicationTree(Context::background(), o.dir);
  auto cookies = inspectCookieClearFile(o.dir);
  Manager& m = *p->m;
  batchPublicationTaskMetadata written;
  {
    // The change tests ownership against the runtime tables, so mu comes before the database.
    std::lock_guard lock(m.mu);
    auto changed = changeBatchPublicationTask(
        m.store, p->request.TaskID,
        intent ? "cookies_batch_original_restore_intent" : "cookies_batch_original_restore_recorded",
        [&](batchPublicationTask& parent) -> Result<void> {
          // The test and the change belong to one task change: the task must still be byte for
          // byte what this object last saw, or nothing is altered.
          std::vector<uint8_t> now = canonicalBytes(parent.envelope);
          const bool same = now == record;
          wipeRecord(now);
          if (!same || !ownedLocked(intent)) return fail(refused());
          auto& md = parent.envelope.Metadata;
          if (i >= md.Targets.size() || i >= parent.envelope.Input.Targets.size()) return fail(refused());
          for (auto& t : md.Targets) t.CleanupPending = true;
          batchPublicationTaskFact& f = md.Targets[i];
          if (intent) {
            if (!f.PublicationAttempted) return fail(refused());
            f.CompensationAttempted = true;
          } else {
            if (tree && cookies) {
              f.CurrentTreeSHA256 = batchPublicationDigest(*tree);
              f.CurrentCookieSHA256 = cookies->preview.sha256;
              f.OriginalPreserved = *tree == original[i] &&
                                    cookies->preview.sha256 == parent.envelope.Input.Targets[i].cookieSHA256;
            }
            if (verified) {
              // Verified needs the attempt recorded by the earlier intent call as well as a
              // preserved original.
              if (!f.CompensationAttempted || !f.OriginalPreserved) return fail(refused());
              f.CompensationVerified = true;
            }
          }
          md.State = "cleanup_pending";
          md.ErrorCode = std::string(batchPublicationTable.cleanupCode);
          md.FinishedAt.clear();
          return {};
        });
    if (!changed) return fail(changed.error());
    written = std::move(*changed);
  }
  auto decoded = readBatchRecoveryParent(record, refused());
  if (!decoded) return fail(refused());
  // The new bytes are the old record with the returned metadata put in, so the next recordMatches
  // finds them equal to the stored row. If building them fails, the old record stays and later
  // checks refuse.
  decoded->record.Metadata = std::move(written);
  std::vector<uint8_t> fresh = canonicalBytes(decoded->record);
  if (fresh.empty()) return fail(refused());
  // Wiped before the assignment, which may release the old buffer with its content. record and the
  // preparation's binding hold the same bytes and must move together.
  wipeRecord(record);
  record = fresh;
  wipeRecord(p->binding.Record);
  p->binding.Record = std::move(fresh);
  return {};
}

// Removes the stages that were not moved into user data. It works without strict and with the
// background context, so it runs after a cancellation too. A stage is removed only once check and
// layout have passed; otherwise it stays on disk and StageCleanupPending makes run fail.
void batchRecoveryRestore::cleanupStages() {
  for (size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].empty()) continue;
    auto st = platform::entryStatus(stages[i]);
    if (st && st->kind == platform::EntryKind::Absent) {
      stages[i].clear();
      continue;
    }
    const std::string path = stages[i];
    const bool removed = st && check(Context::background(), false, -1) && layout(i) &&
                         mark("before_stage_cleanup", static_cast<int64_t>(i), path) &&
                         safeRemoveSnapshotTree(p->m->root, path);
    if (!removed) {
      out->Targets[i].StageCleanupPending = true;
      continue;
    }
    stages[i].clear();
    stageInfo[i].reset();
    if (!tracking->discarded(i)) out->Targets[i].StageCleanupPending = true;
  }
}

// Exchanges one staged tree with the published one. The intent is stored in the parent and in
// tracking before a file moves, so a stop in between leaves a trace that an undo had begun.
Result<void> batchRecoveryRestore::restoreTarget(size_t k) {
  const batchCookieBackupOwned& o = p->owned[k];
  batchOriginalRecoveryFact& r = out->Targets[k];
  const std::string S = stages[k];
  if (!mark("before_restore_intent", k, S) || !check(p->ctx, true, -1) || !persist(k, true, false))
    return fail(refused());
  r.RestoreIntentRecorded = true;
  if (!tracking->fact(r, k, true)) return fail(batchRecoveryTaskError());
  if (!mark("before_restore", k, S) || !check(p->ctx, true, -1)) return fail(refused());
  r.RestorationAttempted = true;
  const int64_t skip = static_cast<int64_t>(k);
  // Used for the forward steps, strict and with the run's context: a cancellation or the end of
  // the window refuses the next step.
  auto forward = [&](const std::string& step) -> Result<void> {
    if (!mark(step, skip, S) || !check(p->ctx, true, skip) || !moveLayout(k, step)) return fail(refused());
    return {};
  };
  // The undo must not be stopped by the very cancellation that may have caused it, hence the
  // background context and no strict.
  auto compensation = [&](const std::string& step) -> Result<void> {
    if (!mark(step, skip, S) || !check(Context::background(), false, skip) || !compensationLayout(k, step))
      return fail(refused());
    return {};
  };
  // The SnapshotID passed here is also the content that moveLayout and compensationLayout expect
  // in the marker.
  PublicationResult ex = publishPreparedProfileDataWithCompensationCheckpoint(p->ctx, p->m->root, o.p.id, S, forward,
                                                                              p->facts[k].SnapshotID, compensation);
  r.RestorationCommitted = ex.committed;
  r.StageCleanupPending = ex.recoveryPending;
  auto tree = cookiePublicationTree(Context::background(), o.dir);
  auto cookies = tree ? inspectCookieClearFile(o.dir) : Result<cookieClearInspection>(fail(refused()));
  r.OriginalTreeVerified = tree && cookies && *tree == original[k] && cookies->preview.sha256 == p->factsCookie(k);
  // Whatever now lies in the directory becomes the expected state, whether committed or undone.
  // After a commit this is the former stage with its own identity, so the old values would make
  // the next full check refuse.
  if (tree) {
    expected[k] = *tree;
    p->owned[k].tree = *tree;
    p->info[k] = identityOf(o.dir);
  }
  // The stage has become user data, so there is none left for cleanupStages to remove.
  if (ex.committed) stages[k].clear();
  // A failure here is kept for the final test instead of returned, so the outcome is still
  // recorded first.
  const bool marked = static_cast<bool>(mark("after_restore", k, o.dir));
  r.FactRecorded = static_cast<bool>(persist(k, false, ex.committed && r.OriginalTreeVerified));
  // The record holds the parent's acceptance only of a verified original: a restore the parent
  // recorded unverified (the exchange undone, or the tree not the snapshot's) leaves it unset, so
  // that the record stays one its own rules accept and the task can still be finished.
  batchOriginalRecoveryFact recorded = r;
  recorded.FactRecorded = r.FactRecorded && r.OriginalTreeVerified;
  if (!tracking->fact(recorded, k, false)) return fail(batchRecoveryTaskError());
  if (ex.error || ex.recoveryPending || !ex.committed || !r.OriginalTreeVerified || !r.FactRecorded || !marked ||
      !owned(true))
    return fail(refused());
  return {};
}

Result<void> batchRecoveryRestore::run() {
  if (self != this || p == nullptr || out == nullptr || tracking == nullptr) return fail(refused());
  const size_t n = p->owned.size();
  if (out->Targets.size() != n || p->facts.size() != n) return fail(refused());
  // Sized before the parallel part, so workers write to separate elements and no list is
  // reallocated under them.
  stages.assign(n, "");
  stageInfo.assign(n, std::nullopt);
  locations.assign(n, "");
  expected.assign(n, {});
  original.assign(n, {});
  leftovers.assign(n, {});
  // The stage a superseded recovery of this publication planned for each target: it stopped
  // before its end, so that stage may still be beside user-data.
  for (size_t i = 0; i < n && !p->supersedesTaskID.empty(); ++i) {
    if (i < p->supersededStages.size() && isID(p->supersededStages[i])) leftovers[i] = {p->supersededStages[i]};
  }
  // Phase A: what every target must hold; nothing is written. Each target fills only its own
  // slots, so the archives are read side by side.
  auto expectations = parallelFor(p->ctx, n, [&](size_t i) -> Result<void> {
    const batchCookieBackupOwned& o = p->owned[i];
    auto cookies = inspectCookieClearFile(o.dir);
    if (!cookies) return fail(cookies.error());
    locations[i] = cookies->preview.location;
    expected[i] = o.tree;
    auto read = readSnapshotManifest(p->m->root, o.p.id, p->facts[i].SnapshotID);
    if (!read) return fail(read.error());
    return verifySnapshotArchiveWithTree(p->ctx, read->archivePath, read->key.bytes(), nullptr, &original[i],
                                         read->manifest);
  }, proofLimits());
  // No stage exists yet, so nothing needs cleaning up.
  if (!expectations) return expectations;
  std::optional<Error> err;
  const auto phases = [&]() -> Result<void> {
    if (!check(p->ctx, true, -1)) return fail(refused());
    // Staging ends for all targets before the first exchange, so a full disk or a bad archive at
    // the last target stops the run with user data unmoved.
    for (size_t j = 0; j < n; ++j) {
      if (!check(p->ctx, true, -1)) return fail(refused());
      // What a superseded recovery of this publication left of its stage goes first.
      for (const std::string& left : leftovers[j]) {
        auto P = restoreParent(p->m->root, p->owned[j].p.id);
        if (!P || !safeRemoveSnapshotTree(p->m->root, *P + "/" + std::string(stagePrefix) + left))
          return fail(refused());
      }
      if (!stage(j)) return fail(refused());
    }
    for (size_t k = 0; k < n; ++k) {
      const batchPublicationTaskFact& f = p->facts[k];
      // Targets that were never published, or whose undo is already verified, are left alone.
      // Their stages were made all the same: with three targets of which the second was never
      // published, 0 and 2 are exchanged and cleanupStages removes stage 1.
      if (!f.PublicationAttempted || f.CompensationVerified) continue;
      if (auto r = restoreTarget(k); !r) return r;
    }
    return {};
  };
  if (auto r = phases(); !r) err = r.error();
  // Phase F, on every exit after the expectations.
  cleanupStages();
  // Runs after the cleanup, so it proves the final state. An earlier error is kept and makes this
  // check pointless.
  if (!err && !check(p->ctx, true, -1)) err = refused();
  for (const auto& t : out->Targets) {
    // A stage left behind fails the run even when the targets themselves were restored.
    if (t.StageCleanupPending) err = refused();
  }
  out->Completed = !err;
  if (err) return fail(*err);
  return {};
}

// Clears the held data and then the links. With self null, owned, check and run refuse from then
// on. The preparation, out and tracking are only let go, not changed.
void batchRecoveryRestore::wipe() {
  authorization.clear();
  wipeString(id);
  wipeRecord(cipher);
  wipeRecord(record);
  for (auto* list : {&original, &expected}) {
    for (auto& t : *list) t.clear();
    list->clear();
  }
  locations.clear();
  leftovers.clear();
  stages.clear();
  stageInfo.clear();
  self = nullptr;
  p = nullptr;
  out = nullptr;
  tracking = nullptr;
}

}  // namespace halvestra
