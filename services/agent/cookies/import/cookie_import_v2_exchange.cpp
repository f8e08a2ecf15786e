// The exchange of a version 2 import: the proven publication copy put in place of user-data
// through the compensable directory exchange, the row recording at each step what the disk
// proves, and the layouts that tell from the disk alone where an exchange stands.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_layout.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// Both stages count as committing in the layout check: only in them may a commit marker, finished
// or pending, lie on disk. A marker found in any other stage fails the layout.
constexpr std::string_view kCommitExchanging = "commit_exchanging";
constexpr std::string_view kCommitCancelling = "commit_cancelling";

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// What every layout judgement starts from: the row, its decision and backup, and the profile
// and runtime record still the ones the backup bound.
struct exchangeFacts {
  cookieImportJob job;
  cookieImportDecisionV2 decision;
  cookieTaskV2BackupBinding backup;
  Profile profile;
  // Empty when the store holds no runtime record for the profile; the digest and manifest checks
  // then expect the backup to have bound that absence.
  std::optional<ProfileRuntimeVersion> runtime;
  std::string parent;
  // Builds a sibling of user-data that belongs to this publication. With publication id p1,
  // path(".restore-committed-", ".pending") gives parent/.restore-committed-p1.pending.
  std::string path(std::string_view prefix, std::string_view suffix = "") const {
    return parent + "/" + std::string(prefix) + decision.publication.publicationId + std::string(suffix);
  }
};

// Loads the facts afresh from the store and refuses them unless they still hash to what the backup
// bound, so a profile or runtime record edited since the backup stops every later layout
// judgement.
Result<exchangeFacts> exchangeOf(Store& store, const Context& ctx, const std::string& root, const cookieImportJob& job) {
  exchangeFacts f;
  f.job = job;
  auto decision = cookieImportDecisionV2Context(store, ctx, job.id);
  auto backup = cookieImportBackupV2Context(store, ctx, job.id);
  // The decision must name the same backup digest as the job row; otherwise decision and backup
  // could come from different attempts.
  if (!decision || decision->empty() || !backup || !*backup || decision->publication.backupDigest != job.backupDigest)
    return fail(cookieImportV2LayoutError());
  f.decision = *decision;
  f.backup = **backup;
  auto profile = getProfile(store, job.profileId);
  auto runtime = profileRuntimeVersion(store, job.profileId);
  if (!profile || !runtime) return fail(cookieImportV2LayoutError());
  f.profile = *profile;
  f.runtime = *runtime;
  auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, f.profile);
  // A missing runtime record is digested as a default JSON value, so a record that appeared or
  // vanished since the backup changes the digest and is refused.
  auto runtimeDigest = f.runtime ? cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, *f.runtime)
                                 : cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, json::Value());
  if (!profileDigest || *profileDigest != f.backup.profileSHA256 || !runtimeDigest ||
      *runtimeDigest != f.backup.runtimeSHA256)
    return fail(cookieImportV2LayoutError());
  auto parent = restoreParent(root, job.profileId);
  if (!parent) return fail(cookieImportV2LayoutError());
  f.parent = *parent;
  return f;
}

// Keeps "not there" apart from "could not tell": absence is a false value, while a failed lookup
// is an error. Callers must test the result before its value, or an unreadable path would pass for
// a missing one.
Result<bool> present(const std::string& path, bool directory) {
  auto r = cookieImportArtifact(path, directory);
  if (!r) return fail(cookieImportV2LayoutError());
  return *r;
}

Result<cookiePublicationDigest> treeOf(const Context& ctx, const std::string& dir) {
  auto t = cookiePublicationTree(ctx, dir);
  if (!t) return fail(cookieImportV2LayoutError());
  return *t;
}

// The backup snapshot still the one the binding recorded, its archive intact.
Result<void> proveBackup(const Context& ctx, const std::string& root, const exchangeFacts& f) {
  auto read = readSnapshotManifest(root, f.profile.id, f.backup.snapshotId);
  if (!read) return fail(cookieImportV2LayoutError());
  auto dir = snapshotDirectory(root, f.profile.id, f.backup.snapshotId);
  std::string bytes;
  if (dir) {
    // The digest is taken over the raw manifest bytes on disk, not over the parsed manifest, so
    // even a change that parses to the same fields is noticed.
    std::ifstream in(*dir + "/manifest.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  const snapshotManifest& m = read->manifest;
  // The cheap comparisons stand before the archive verification, which is reached only when they
  // all hold. Without a runtime record the manifest must carry an empty browser version and data
  // format 0.
  const bool sound =
      dir && cookieImportBackupV2RawDigest(cookieTaskV2ManifestKind, bytes) == f.backup.manifestSHA256 &&
      m.archiveSha256 == f.backup.archiveSHA256 && m.browser == f.profile.browser &&
      (f.runtime ? m.browserVersion == f.runtime->browserVersion && m.dataFormatVersion == f.runtime->dataFormatVersion
                 : m.browserVersion.empty() && m.dataFormatVersion == 0) &&
      verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr, nullptr, m);
  // The outcome is held in a flag so that the manifest bytes and the key are wiped on success and
  // failure alike; returning straight from the checks would skip this.
  std::fill(bytes.begin(), bytes.end(), '\0');
  read->key.wipe();
  if (!sound) return fail(cookieImportV2LayoutError());
  return {};
}

}  // namespace

// Proves that user-data is the published tree and that what remains of the rollback belongs to the
// original. Returns "committed" while the marker is still there, and "committed_clean" once marker
// and rollback are both gone.
Result<std::string> verifyCookieImportV2CommittedLayout(Store& store, const Context& ctx, const std::string& root,
                                                        const std::string& id) {
  auto job = getCookieImportJobV2(store, id);
  if (!job || !oneOf(job->stage, {kCommitExchanging, kCommitCancelling, "commit_cleanup"}))
    return fail(cookieImportV2LayoutError());
  auto f = exchangeOf(store, ctx, root, *job);
  if (!f) return fail(f.error());
  if (auto b = proveBackup(ctx, root, *f); !b) return fail(b.error());
  auto marker = present(f->path(".restore-committed-"), false);
  if (!marker) return fail(marker.error());
  // The commit needs a witness, either the marker on disk or the committed flag in the row. The
  // marker comes first, so a stop between the two leaves marker without flag, which is accepted
  // here.
  if (!*marker && !job->committed) return fail(cookieImportV2LayoutError());
  if (*marker) {
    if (auto r = cookieImportV2ReadMarker(f->path(".restore-committed-"), f->backup.snapshotId, false); !r)
      return fail(r.error());
  }
  // After a commit no pending marker, prepared copy or aborted copy may remain. Only the pending
  // marker has a suffix, so suffix.empty() also picks whether a directory or a file is looked up.
  for (auto [prefix, suffix] : {std::pair<std::string_view, std::string_view>{".restore-committed-", ".pending"},
                                {".restore-", ""},
                                {".restore-aborted-", ""}}) {
    auto p = present(f->path(prefix, suffix), suffix.empty());
    if (!p || *p) return fail(cookieImportV2LayoutError());
  }
  auto userData = treeOf(ctx, f->parent + "/user-data");
  if (!userData) return fail(userData.error());
  const auto& pub = f->decision.publication;
  auto at = userData->find(pub.cookieLocation);
  auto digest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *userData);
  if (!digest || *digest != pub.treeSHA256 || at == userData->end() || at->second != pub.cookieSHA256)
    return fail(cookieImportV2LayoutError());
  // The original tree is worked out from the published one, since the rollback directory may
  // already be partly or wholly removed and cannot serve as its own proof.
  auto original = cookieImportV2OriginalTree(*userData, f->backup, pub);
  if (!original) return fail(original.error());
  auto rollback = present(f->path(".rollback-"), true);
  if (!rollback) return fail(rollback.error());
  // The rollback has to go before the marker: a rollback without a marker is refused, while a
  // marker without a rollback is a valid point in the cleanup, provided the row is committed.
  if (*rollback && !*marker) return fail(cookieImportV2LayoutError());
  if (!*rollback) {
    if (!job->committed) return fail(cookieImportV2LayoutError());
    return std::string(*marker ? "committed" : "committed_clean");
  }
  auto kept = treeOf(ctx, f->path(".rollback-"));
  if (!kept) return fail(kept.error());
  // Until the row is committed the rollback must be the whole original. Afterwards cleanup may
  // have begun, so the loop below accepts any subset, as long as each remaining entry has its
  // original value.
  if (!job->committed && *kept != *original) return fail(cookieImportV2LayoutError());
  for (const auto& [path, value] : *kept) {
    auto o = original->find(path);
    if (o == original->end() || o->second != value) return fail(cookieImportV2LayoutError());
  }
  return std::string("committed");
}

// Names the step an uncommitted exchange has reached from which of four directories exist, then
// proves their contents by digest. The recovery flag additionally admits the worker_cleanup stage
// and, in some modes, a partly removed published copy.
Result<std::string> verifyCookieImportV2ExchangeLayoutMode(Store& store, const Context& ctx, const std::string& root,
                                                           const std::string& id, bool recovery) {
  auto job = getCookieImportJobV2(store, id);
  if (!job) return fail(cookieImportV2LayoutError());
  if (job->stage == "commit_cleanup") return verifyCookieImportV2CommittedLayout(store, ctx, root, id);
  const bool open = oneOf(job->stage, {"publication_exchanging", "publication_compensated", "exchange_cancelling",
                                       "exchange_interrupted", "exchange_cancelled", kCommitExchanging,
                                       kCommitCancelling}) ||
                    (recovery && job->stage == "worker_cleanup");
  if (!oneOf(job->state, {"running", "cancelling"}) || !open) return fail(cookieImportV2LayoutError());
  auto f = exchangeOf(store, ctx, root, *job);
  if (!f) return fail(f.error());
  bool has[4];
  const std::string dirs[4] = {f->parent + "/user-data", f->path(".restore-"), f->path(".rollback-"),
                               f->path(".restore-aborted-")};
  for (int i = 0; i < 4; ++i) {
    auto p = present(dirs[i], true);
    if (!p) return fail(p.error());
    has[i] = *p;
  }
  auto marker = present(f->path(".restore-committed-"), false);
  if (!marker) return fail(marker.error());
  auto pending = present(f->path(".restore-committed-", ".pending"), false);
  if (!pending) return fail(pending.error());
  const bool committing = oneOf(job->stage, {kCommitExchanging, kCommitCancelling});
  if ((*marker || *pending) && !committing) return fail(cookieImportV2LayoutError());
  // A finished marker settles the matter: the exchange is judged by the committed rules and the
  // directory table below is not consulted.
  if (*marker) return verifyCookieImportV2CommittedLayout(store, ctx, root, id);
  if (*pending) {
    // The pending marker may have been cut short while being written, so a prefix of the expected
    // text is enough.
    if (auto r = cookieImportV2ReadMarker(f->path(".restore-committed-", ".pending"), f->backup.snapshotId, true); !r)
      return fail(r.error());
  }
  // D is user-data, X the prepared copy, R the rollback and A the aborted copy.
  const auto [D, X, R, A] = std::tuple{has[0], has[1], has[2], has[3]};
  std::string mode;
  int first = -1, second = -1;
  // Here first is the index of the directory that must hold the original and second the one that
  // must hold the published tree. In candidate_moved, user-data and rollback exist without the
  // other two, so the original is sought in dirs[2] and the published tree in dirs[0].
  // Combinations not listed are refused.
  if (D && X && !R && !A) mode = "prepared", first = 0, second = 1;
  else if (!D && X && R && !A) mode = "original_moved", first = 2, second = 1;
  else if (D && !X && R && !A) mode = "candidate_moved", first = 2, second = 0;
  else if (!D && !X && R && A) mode = "compensating", first = 2, second = 3;
  else if (D && !X && !R && A) mode = "cleanup_pending", first = 0, second = 3;
  else if (D && !X && !R && !A) mode = "restored", first = 0;
  else return fail(cookieImportV2LayoutError());
  // The stage can contradict the disk: a compensated publication must already have left user-data
  // alone with the original in it.
  if (job->stage == "publication_compensated" && mode != "restored") return fail(cookieImportV2LayoutError());
  if (job->stage == "worker_cleanup" && mode != "prepared" && mode != "restored")
    return fail(cookieImportV2LayoutError());
  auto original = treeOf(ctx, dirs[first]);
  if (!original) return fail(original.error());
  auto digest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *original);
  // The original must be complete in every mode; unlike the published copy it has no partial
  // allowance.
  if (!digest || *digest != f->backup.originalTreeSHA256) return fail(cookieImportV2LayoutError());
  // The restored mode has no second directory, so the original's digest is its whole proof.
  if (second >= 0) {
    auto published = treeOf(ctx, dirs[second]);
    if (!published) return fail(published.error());
    // A copy being deleted may be caught half gone. During recovery this is tolerated where the
    // copy is to be discarded, for example cleanup_pending, but not in candidate_moved at a commit
    // stage, where the published tree is user-data itself.
    const bool partialAllowed =
        recovery && (mode == "cleanup_pending" ||
                     (mode == "prepared" && oneOf(job->stage, {"worker_cleanup", kCommitExchanging, kCommitCancelling})) ||
                     (job->state == "cancelling" && job->stage == "exchange_cancelling"));
    const auto& pub = f->decision.publication;
    if (!(partialAllowed && cookieImportV2CleanupSubset(*original, *published, pub)) &&
        !cookieImportV2Published(*original, *published, pub))
      return fail(cookieImportV2LayoutError());
  }
  return mode;
}

// Runs the candidate check with a recorder that performs the exchange. The recorder fills the
// outcome by reference, so the outcome tells what happened on disk even when the run itself
// returns an error.
cookieImportV2CommitOutcome CookieImportV2Service::commitCookieImportV2(const Context& ctx, const std::string& id) {
  cookieImportV2CommitOutcome out;
  auto invalid = [&] {
    out.error = cookieTaskV2Error();
    return out;
  };
  auto held = cookieImportCandidateDecisionV2Context(manager_.store, ctx, id);
  if (!held) return invalid();
  auto parent = restoreParent(manager_.root, held->profileId);
  if (!parent) return invalid();
  const std::string copy = *parent + "/.restore-" + held->decision.publication.publicationId;
  // Layout proofs use a context of their own, so a cancelled request cannot abort the reading that
  // decides how the disk stands.
  const Context settled = Context::background();
  const cookieImportV2Recorder exchange = [&](const Context& c,
                                              const cookieTaskV2PublicationBinding& proved) -> Result<void> {
    // The binding just proved must equal the one held from the decision; otherwise a different
    // copy than the decided one would be put in place.
    if (!(proved == held->decision.publication)) return fail(cookieTaskV2Error());
    // The intent is recorded before any directory is moved, so that a stop during the exchange
    // leaves a row to recover from.
    if (auto r = recordCookieImportIntentV2Context(manager_.store, c, id, *held); !r) return fail(cookieTaskV2Error());
    faultPoint("cookie_v2_after_intent");
    auto backup = cookieImportBackupV2Context(manager_.store, c, id);
    if (!backup || !*backup) return fail(cookieTaskV2Error());
    const auto layout = [&](bool recovery) {
      return verifyCookieImportV2ExchangeLayoutMode(manager_.store, settled, manager_.root, id, recovery);
    };
    const auto committedLayout = [&] {
      return verifyCookieImportV2CommittedLayout(manager_.store, settled, manager_.root, id);
    };
    // Called by the publisher at named stages, and each answer is an error or a go-ahead. Rows are
    // written only at before_original_move and after_commit_marker; the other named stages just
    // prove the layout again.
    const PublicationStageCallback checkpoint = [&](const std::string& stage) -> Result<void> {
      if (testCheckpoint) {
        if (auto t = testCheckpoint(stage); !t) return t;
      }
      Result<void> r;
      if (stage == "before_original_move") {
        r = beginCookieImportCommitV2(manager_.store, c, id, *held);
      } else if (stage == "before_commit_marker" || stage == "after_pending_marker") {
        auto mode = layout(false);
        // Around the pending marker the new tree must already be in user-data with the original in
        // the rollback, and the decision must still hold, since this is the last check before the
        // marker becomes final.
        if (!mode || *mode != "candidate_moved" ||
            !recheckCookieImportCandidateDecisionV2Context(manager_.store, c, id, *held))
          r = fail(cookieTaskV2Error());
      } else if (stage == "after_commit_marker") {
        auto mode = committedLayout();
        // The row is marked committed only after the disk shows a valid marker, so the flag never
        // runs ahead of the evidence.
        r = !mode || *mode != "committed" ? Result<void>(fail(cookieTaskV2Error()))
                                          : markCookieImportCommitV2(manager_.store, id);
        if (r) faultPoint("cookie_v2_after_commit_mark");
      } else if (stage == "before_cleanup") {
        auto mode = committedLayout();
        if (!mode || *mode != "committed") r = fail(cookieTaskV2Error());
      }
      if (r) faultPoint("cookie_v2_" + stage);
      return r;
    };
    const PublicationResult published = publishPreparedProfileDataWithCompensationCheckpoint(
        c, manager_.root, held->profileId, copy, checkpoint, (*backup)->snapshotId, nullptr);
    out.committed = published.committed;
    out.recoveryPending = published.recoveryPending;
    out.originalRestored = published.originalRestored;
    // Past this point the exchange is not undone; what remains is to bring the row into line with
    // the disk.
    if (published.committed) {
      auto mode = committedLayout();
      Result<void> recorded = fail(cookieTaskV2Error());
      // With the marker still present the row is only marked committed. It is finished just when
      // marker and rollback are gone and the publisher reports nothing pending.
      if (mode && *mode == "committed") recorded = markCookieImportCommitV2(manager_.store, id);
      if (mode && *mode == "committed_clean" && !published.recoveryPending) {
        recorded = finishCookieImportCommitV2(manager_.store, id, false);
      } else if (mode && *mode == "committed_clean") {
        // The layout is clean but the publisher still reports recovery, so the row is left
        // unfinished without treating this as an error.
        recorded = {};
      }
      // The data is committed although the row could not be brought up to date, so the caller is
      // told that recovery remains.
      if (!recorded) {
        out.recoveryPending = true;
        return fail(cookieTaskV2Error());
      }
      faultPoint("cookie_v2_after_finish");
      return {};
    }
    auto job = getCookieImportJobV2(manager_.store, id);
    if (!job || !job->stage.starts_with("commit_")) return fail(cookieTaskV2Error());
    // An ended context is written to the row as a cancel request, so that the row is no longer
    // running when it is closed below.
    if (c.done() && job->state == "running") {
      if (!requestCookieImportCancelVersion(manager_.store, id, 2)) return fail(cookieTaskV2Error());
    }
    // With recovery pending nothing on disk is touched here; the row stays open.
    if (published.recoveryPending) return fail(cookieTaskV2Error());
    auto mode = layout(true);
    if (!mode) return fail(cookieTaskV2Error());
    // The copy may be removed only after the layout has shown the original whole in user-data. A
    // second layout pass must then find restored, which proves the copy is gone.
    if (*mode == "prepared") {
      if (!safeRemoveSnapshotTree(*parent, copy)) return fail(cookieTaskV2Error());
      mode = layout(true);
      if (!mode) return fail(cookieTaskV2Error());
    }
    if (*mode != "restored" || !finishCookieImportCommitV2(manager_.store, id, published.originalRestored))
      return fail(cookieTaskV2Error());
    faultPoint("cookie_v2_after_finish");
    // The row is closed before the publisher's error is passed on, so a failed but fully restored
    // exchange does not stay open.
    if (published.error) return fail(*published.error);
    return {};
  };
  auto run = verifyCookieImportV2CandidateRun(ctx, id, copy, exchange, held->cipher);
  // After a commit the run's own error is kept beside committed = true; without a commit any
  // failure is replaced by the general task error.
  if (out.committed) {
    if (!run) out.error = run.error();
    return out;
  }
  if (!run) out.error = cookieTaskV2Error();
  return out;
}

}  // namespace halvestra
