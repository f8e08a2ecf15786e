#include "cookiebatch/publication/cookie_batch_publication_phase.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "core/ids.h"
#include "cookiebatch/candidates/batch_candidate_contract.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/store/cookie_database.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "profiledata/snapshot_restore.h"

namespace halvestra {

namespace {

// The one file a publication changes in a target's user-data.
constexpr std::string_view batchPublicationCookieLocation = "Default/Cookies";

// 500 "cookie_batch_publication_failed": the phases ended without publishing every target.
Error batchPublicationIncomplete() {
  return Error::fromApi(apiError{500, "cookie_batch_publication_failed", "批量发布未完成；原数据与备份保持"});
}

// The whole second at or before the stamp.
int64_t unixOfStamp(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Puts the committed targets before upTo back from their backups, last first.
void compensate(BatchPublicationTaskService& tasks, Manager& m, const std::string& id, batchCandidateCapability& cap,
                std::vector<std::optional<cookiePublicationDigest>>& published, size_t upTo) {
  for (size_t k = upTo; k-- > 0;) {
    if (!published[k]) continue;
    const batchCookieBackupOwned& o = cap.owned[k];
    const std::string snapshot = (*cap.facts)[k].snapshotId;
    (void)tasks.recordPublicationFact(id, k, [](batchPublicationTaskFact& f) { f.CompensationAttempted = true; });
    faultPoint("batch_publication_before_compensation");
    auto restored = restoreSnapshotCore(Context::background(), m.root, o.version, snapshot, o.p);
    auto now = cookiePublicationTree(Context::background(), o.dir);
    const bool back = !restored.error && now && *now == o.tree;
    if (back) published[k].reset();
    (void)tasks.recordPublicationFact(id, k, [&](batchPublicationTaskFact& f) {
      f.CompensationVerified = back;
      f.OriginalPreserved = back;
      if (!back) f.CleanupPending = true;
      if (now) f.CurrentTreeSHA256 = batchPublicationDigest(*now);
    });
    faultPoint("batch_publication_after_compensation");
  }
}

// The hand-over: the resources recorded, then each proven copy exchanged into its user-data.
Result<void> publishProvenCopies(BatchPublicationTaskService& tasks, Manager& m, const Context& ctx,
                                 const std::string& id, batchCandidateCapability& cap,
                                 std::vector<batchCandidatePlan>& plans,
                                 std::vector<std::optional<cookiePublicationDigest>>& published) {
  const size_t n = cap.owned.size();
  if (cap.copies.size() != n || cap.binding.data.targets.size() != n || plans.size() != n || !cap.facts)
    return fail(batchPublicationTaskError());
  // Each publication tree is the target's backup restored afresh with the proven copy's cookie
  // store put in: its user-data stays its original file for file but the cookie store, whatever
  // else the copy's browser wrote. A tree not exchanged is removed on the way out.
  std::vector<std::string> trees(n);
  struct removeLeft {
    const std::string& root;
    std::vector<std::string>& trees;
    ~removeLeft() {
      for (const std::string& t : trees) {
        if (!t.empty()) (void)safeRemoveSnapshotTree(root, t);
      }
    }
  } left{m.root, trees};
  std::vector<batchPublicationTargetBinding> resources(n);
  std::vector<cookiePublicationDigest> copyTrees(n);
  for (size_t i = 0; i < n; ++i) {
    const batchCandidateTargetBinding& c = cap.binding.data.targets[i];
    const batchCookieBackupOwned& o = cap.owned[i];
    batchPublicationTargetBinding& r = resources[i];
    r.Target = c.target;
    r.Original = {c.configSHA256, c.browserProduct, c.dataFormatVersion, c.directory,
                  c.executable,   c.executableSHA256, c.treeSHA256,    c.target.cookieSHA256};
    r.Backup = {c.snapshotId, c.snapshotSource, c.manifestSHA256, c.archiveSHA256, c.backupTreeSHA256,
                c.backupCookieSHA256};
    auto proven = cookiePublicationTree(ctx, cap.copies[i]);
    if (!proven) return fail(proven.error());
    auto store = proven->find(std::string(batchPublicationCookieLocation));
    if (store == proven->end()) return fail(batchPublicationTaskError());
    auto parent = restoreParent(m.root, o.p.id);
    if (!parent) return fail(parent.error());
    const std::string tree = *parent + "/.restore-" + newID();
    if (::mkdir(tree.c_str(), 0700) != 0) return fail(systemError("create the publication tree", errno));
    trees[i] = tree;
    auto read = readSnapshotManifest(m.root, o.p.id, c.snapshotId);
    if (!read) return fail(read.error());
    if (auto x = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), &tree, nullptr,
                                               read->manifest);
        !x)
      return x;
    auto restored = cookiePublicationTree(ctx, tree);
    if (!restored || *restored != o.tree) return fail(batchPublicationTaskError());
    const std::string location = "/" + std::string(batchPublicationCookieLocation);
    if (auto x = copyCookiePublicationFile(ctx, cap.copies[i] + location, tree + location, store->second); !x)
      return x;
    auto built = cookiePublicationTree(ctx, tree);
    if (!built || !cookiePublicationTreeMatches(o.tree, *built, batchPublicationCookieLocation))
      return fail(batchPublicationTaskError());
    copyTrees[i] = *built;
    auto cookies = inspectCookieClearFile(tree);
    if (!cookies) return fail(cookies.error());
    r.Candidate.ID = batchPublicationTaskCopyID(tree);
    r.Candidate.Directory = tree;
    r.Candidate.TreeSHA256 = batchPublicationDigest(*built);
    r.Candidate.CookieSHA256 = cookies->preview.sha256;
    r.Candidate.Records = static_cast<int64_t>(plans[i].records.size());
    // What the copy's browser was proven to hold: its store's digest under its record count.
    r.Candidate.ObservationSHA256 =
        batchCookieSourceSHA(r.Candidate.CookieSHA256 + ":" + std::to_string(r.Candidate.Records));
    r.Candidate.Verification = std::string(batchPublicationVerification);
  }
  if (auto r = tasks.recordResources(id, std::move(resources)); !r) return r;
  faultPoint("batch_publication_after_resources");

  for (size_t i = 0; i < n; ++i) {
    // Every committed target up to this one goes back, this one too once it committed.
    auto failed = [&](Error e) -> Result<void> {
      compensate(tasks, m, id, cap, published, i + 1);
      return fail(std::move(e));
    };
    if (auto e = ctx.err()) return failed(*e);
    if (auto r = tasks.recordPublicationFact(id, i, [&](batchPublicationTaskFact& f) {
          f.PublicationAttempted = true;
          f.PublicationTreeSHA256 = batchPublicationDigest(copyTrees[i]);
        });
        !r)
      return failed(r.error());
    faultPoint("batch_publication_before_exchange");
    auto stage = [](const std::string& name) -> Result<void> {
      faultPoint("batch_publication_" + name);
      return {};
    };
    auto out = publishPreparedProfileDataWithCompensationCheckpoint(ctx, m.root, cap.owned[i].p.id, trees[i], stage,
                                                                    newID(), stage);
    // The exchange took the tree in, or moved it aside and removed it itself.
    if (out.committed || out.originalRestored) trees[i].clear();
    if (out.committed) {
      published[i] = copyTrees[i];
      if (out.recoveryPending) (*cap.facts)[i].cleanupPending = true;
      auto r = tasks.recordPublicationFact(id, i, [&](batchPublicationTaskFact& f) {
        f.PublicationCommitted = true;
        f.CurrentTreeSHA256 = batchPublicationDigest(copyTrees[i]);
        if (out.recoveryPending) f.CleanupPending = true;
      });
      faultPoint("batch_publication_after_commit");
      if (!r) return failed(r.error());
      if (out.recoveryPending) return failed(out.error.value_or(batchPublicationTaskError()));
      continue;
    }
    // Not committed: the exchange put the original back itself, or could not.
    const bool preserved = out.originalRestored || !out.recoveryPending;
    (void)tasks.recordPublicationFact(id, i, [&](batchPublicationTaskFact& f) {
      f.CompensationAttempted = true;
      f.CompensationVerified = preserved;
      f.OriginalPreserved = preserved;
      if (!preserved) f.CleanupPending = true;
    });
    if (!preserved) (*cap.facts)[i].cleanupPending = true;
    return failed(out.error.value_or(batchPublicationTaskError()));
  }
  return {};
}

}  // namespace

BatchPublicationTaskService::phases batchPublicationPhases(BatchPublicationTaskService& tasks,
                                                           BatchCandidateService& candidates) {
  return [&tasks, &candidates](const Context& ctx, const batchPublicationTask& row,
                               const BatchPublicationTaskService::taskCheck& check,
                               const BatchPublicationTaskService::sourceCheck& source) {
    BatchPublicationTaskService::phaseOutcome outcome;
    const auto& e = row.envelope;
    const auto& in = e.Input;
    const std::string id = e.Metadata.ID;

    batchCandidateTaskTracking tracking;
    tracking.id = id;
    tracking.expires = unixOfStamp(e.Metadata.ExpiresAt);
    for (const auto& f : e.Metadata.Targets) tracking.snapshots.push_back(f.PlannedSnapshotID);
    tracking.check = [&check]() { return check(true); };
    tracking.bound = [&](const std::vector<batchCookieBackupOwned>& owned) -> Result<void> {
      // The front's own check of what the phase holds, then the bindings into the row.
      std::vector<batchPublicationHeldReservation> held;
      std::vector<batchCookieBackupBinding> bindings;
      for (const batchCookieBackupOwned& o : owned) {
        held.push_back({o.p, o.version, o.browser, o.dir, o.executableSHA, o.tree});
        batchCookieBackupBinding b;
        std::string config = json::write(json::toValue(o.p));
        b.profileSHA256 = batchCookieSourceSHA(config);
        wipeText(config);
        b.runtime = o.version;
        b.directory = o.dir;
        b.browser = o.browser;
        b.executableSHA256 = o.executableSHA;
        b.treeSHA256 = batchPublicationDigest(o.tree);
        bindings.push_back(std::move(b));
      }
      if (source) {
        if (auto s = source(ctx, held); !s) return s;
      }
      auto r = tasks.recordBound(id, std::move(bindings));
      if (!r) return fail(r.error());
      return {};
    };
    tracking.fact = [&](std::string_view stage, int64_t index, const std::string& path,
                        const std::vector<batchCandidateFact>& facts) -> Result<void> {
      BatchPublicationTaskService::candidateReport report;
      if (index >= 0 && static_cast<size_t>(index) < facts.size()) {
        const batchCandidateFact& f = facts[static_cast<size_t>(index)];
        report.snapshotId = f.snapshotId;
        report.replacementStarted = f.replacementStarted;
        report.replacementVerified = f.replacementVerified;
        report.restartVerified = f.restartVerified;
      }
      return tasks.recordCandidateFact(id, stage, index, path, report);
    };

    batchCandidatePreparedRequest prepared;
    prepared.request = {std::string(batchCandidateRequestFormat),
                        1,
                        in.OperationID,
                        in.SourceSHA256,
                        in.Strategy,
                        in.MissingAttributes,
                        in.ConfirmPublication,
                        in.ConfirmBackup};
    prepared.source = in.Source;
    prepared.targets = in.Targets;
    prepared.hooks.expires = tracking.expires;
    prepared.hooks.tracking = &tracking;
    // What the hand-over published, in target order: the tree each user-data now holds.
    std::vector<std::optional<cookiePublicationDigest>> published(in.Targets.size());
    prepared.hooks.prepare = [&](batchCandidateCapability& cap, std::vector<batchCandidatePlan>& plans) -> Result<void> {
      return publishProvenCopies(tasks, candidates.manager(), ctx, id, cap, plans, published);
    };
    prepared.hooks.finish = [&tasks, &id](const batchCandidateResult& result,
                                          const std::optional<Error>& phaseError) -> Result<void> {
      std::vector<BatchPublicationTaskService::copyReport> reports;
      for (const batchCandidateFact& f : result.targets)
        reports.push_back({f.candidateDiscarded, f.cleanupPending});
      if (auto r = tasks.recordCopiesSettled(id, reports); !r) return r;
      // The last record before the task's own end: every target is as the row says, the row
      // still running.
      faultPoint("batch_publication_after_copies_settled");
      // Completed only when the phase completed with no error reaching it; a publication whose
      // own end cannot be recorded holds every target for the next start to settle.
      auto ended = tasks.recordPublicationEnded(id, result.completed && !phaseError);
      if (!ended) {
        for (auto& r : reports) r.cleanupPending = true;
        (void)tasks.recordCopiesSettled(id, reports);
      }
      return ended;
    };
    // Every user-data holds what the row says: its published tree, else its original. The
    // finaliser asks this however the task ended, so it reads without the task's context.
    prepared.hooks.finalOriginal = [&published](size_t i, const std::string& dir,
                                                const cookiePublicationDigest& tree) -> Result<void> {
      auto now = cookiePublicationTree(Context::background(), dir);
      const cookiePublicationDigest& expected = i < published.size() && published[i] ? *published[i] : tree;
      if (!now || *now != expected) return fail(batchPublicationTaskError());
      return {};
    };

    // The phase runs to the whole second its window ends at, a moment inside the task's own.
    auto [phaseCtx, endPhase] = batchCandidateDeadline(ctx, tracking.expires);
    auto out =
        candidates.runBatchCookieCandidatePrepared(phaseCtx, in.ContainerFormat, in.SourceName, tracking, prepared);
    endPhase();
    for (auto& b : prepared.source) b = 0;
    outcome.completed = out.result.completed;
    outcome.runError = out.error;
    if (!outcome.runError && !outcome.completed) outcome.runError = batchPublicationIncomplete();
    return outcome;
  };
}

}  // namespace halvestra
