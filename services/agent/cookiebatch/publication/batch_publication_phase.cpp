#include "cookiebatch/publication/batch_publication_phase.h"

#include <chrono>

#include "core/ids.h"
#include "cookiebatch/candidates/batch_candidate_contract.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/store/cookie_database.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "cookiebatch/publication/batch_publication_contract.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"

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

// The hand-over of one task: what each target's user-data must hold at this moment, the one
// cleanup flag of each target (the candidate phase's), and every stage directory it created.
struct handOver {
  BatchPublicationTaskService& tasks;
  Manager& m;
  const std::string& id;
  batchCandidateCapability& cap;
  const BatchPublicationTaskService::taskCheck& check;
  // Per target, the tree published into its user-data; empty while it holds its original.
  std::vector<std::optional<cookiePublicationDigest>>& published;
  std::vector<std::string> stages;
  // Per target: "publication_failed", "compensation_failed", "cleanup_pending" or
  // "publication_unknown"; empty while nothing went wrong.
  std::vector<std::string> codes;

  const cookiePublicationDigest& original(size_t i) const { return cap.owned[i].tree; }
  const std::string& originalCookie(size_t i) const { return cap.binding.data.targets[i].target.cookieSHA256; }
  const cookiePublicationDigest& expected(size_t i) const { return published[i] ? *published[i] : original(i); }
  bool pending(size_t i) const { return (*cap.facts)[i].cleanupPending; }
  void markCleanup(size_t i, std::string_view code = {}) {
    (*cap.facts)[i].cleanupPending = true;
    if (!code.empty()) codes[i] = std::string(code);
  }

  // The user-data holds the original tree and the original cookie store.
  bool originalMatches(size_t i) const {
    const std::string& dir = cap.owned[i].dir;
    auto tree = cookiePublicationTree(Context::background(), dir);
    if (!tree || *tree != original(i)) return false;
    auto cookies = inspectCookieClearFile(dir);
    return cookies && cookies->preview.sha256 == originalCookie(i);
  }

  // Reads the user-data afresh and folds what it holds into the target's fact.
  std::function<void(batchPublicationTaskFact&)> observe(size_t i) {
    const std::string& dir = cap.owned[i].dir;
    auto tree = cookiePublicationTree(Context::background(), dir);
    auto cookies = tree ? inspectCookieClearFile(dir) : Result<cookieClearInspection>(fail(tree.error()));
    if (!tree || !cookies) {
      markCleanup(i, "publication_unknown");
      return [](batchPublicationTaskFact& f) {
        f.CurrentTreeSHA256.clear();
        f.CurrentCookieSHA256.clear();
        f.CleanupPending = true;
      };
    }
    const bool preserved = *tree == original(i) && cookies->preview.sha256 == originalCookie(i);
    if (*tree != expected(i) || !ensureNoPendingProfilePublication(m.root, cap.owned[i].p.id)) {
      (*cap.facts)[i].cleanupPending = true;
      if (codes[i].empty()) codes[i] = "cleanup_pending";
    }
    return [digest = batchPublicationDigest(*tree), cookie = cookies->preview.sha256, preserved,
            cleanup = pending(i)](batchPublicationTaskFact& f) {
      f.CurrentTreeSHA256 = digest;
      f.CurrentCookieSHA256 = cookie;
      f.OriginalPreserved = preserved;
      if (cleanup) f.CleanupPending = true;
    };
  }

  // A fresh observation of the target, then its fact with the edit into the row.
  Result<void> record(size_t i, const std::function<void(batchPublicationTaskFact&)>& edit) {
    auto seen = observe(i);
    return tasks.recordPublicationFact(id, i, [&](batchPublicationTaskFact& f) {
      if (edit) edit(f);
      seen(f);
    });
  }

  // The target's backup restored into a new stage beside its user-data: the original tree with
  // the original cookie store.
  Result<std::string> restore(const Context& ctx, size_t i) {
    const batchCookieBackupOwned& o = cap.owned[i];
    auto read = readSnapshotManifest(m.root, o.p.id, cap.binding.data.targets[i].snapshotId);
    if (!read) return fail(read.error());
    auto parent = restoreParent(m.root, o.p.id);
    if (!parent) return fail(parent.error());
    const std::string stage = *parent + "/.restore-" + newID();
    if (auto made = platform::createPrivateDirectory(stage, "the publication tree"); !made) return fail(made.error());
    stages.push_back(stage);
    if (auto x = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), &stage, nullptr,
                                               read->manifest);
        !x)
      return fail(snapshotExtractionError(x.error()));
    auto restored = cookiePublicationTree(ctx, stage);
    if (!restored || *restored != original(i)) return fail(batchPublicationContractError());
    auto cookies = inspectCookieClearFile(stage);
    if (!cookies || cookies->preview.sha256 != originalCookie(i)) return fail(batchPublicationContractError());
    return stage;
  }

  // At a named step of an exchange of target i into its user-data: each directory holds the
  // tree it must, the tree that is leaving first.
  Result<void> layout(const Context& ctx, size_t i, const std::string& stage, const cookiePublicationDigest& oldTree,
                      const cookiePublicationDigest& newTree, const std::string& step) const {
    const std::string& dir = cap.owned[i].dir;
    const size_t slash = stage.rfind('/');
    const std::string name = stage.substr(slash + 1);
    constexpr std::string_view restorePrefix = ".restore-";
    if (!name.starts_with(restorePrefix)) return fail(batchPublicationContractError());
    const std::string rollback = stage.substr(0, slash) + "/.rollback-" + name.substr(restorePrefix.size());
    const std::string* oldAt = &dir;
    const std::string* newAt = &stage;
    if (step == "after_original_move") {
      oldAt = &rollback;
    } else if (step == "after_candidate_move" || step == "before_commit_marker" || step == "after_pending_marker" ||
               step == "after_commit_marker" || step == "before_cleanup") {
      oldAt = &rollback;
      newAt = &dir;
    } else if (step == "after_cleanup") {
      oldAt = nullptr;
      newAt = &dir;
    }
    for (auto [at, want] : {std::pair{oldAt, &oldTree}, std::pair{newAt, &newTree}}) {
      if (!at) continue;
      auto held = cookiePublicationTree(ctx, *at);
      if (!held || *held != *want) return fail(batchPublicationContractError());
    }
    return {};
  }

  // Puts every committed target back from its backup, last first, through a fresh stage and the
  // same exchange. Nothing cancels it; its outcome goes into the facts.
  void compensate() {
    for (size_t k = published.size(); k-- > 0;) {
      if (!published[k] || pending(k)) continue;
      const Context bg = Context::background();
      auto before = record(k, [](batchPublicationTaskFact& f) { f.CompensationAttempted = true; });
      faultPoint("batch_publication_before_compensation");
      if (!before || !check(false)) {
        markCleanup(k, "compensation_failed");
        continue;
      }
      bool verified = false;
      auto stage = restore(bg, k);
      PublicationResult out;
      if (stage) {
        const cookiePublicationDigest leaving = *published[k];
        auto checkpoint = [&, k](const std::string& step) -> Result<void> {
          if (auto c = check(false); !c) return c;
          return layout(bg, k, *stage, leaving, original(k), step);
        };
        out = publishPreparedProfileDataWithCompensationCheckpoint(bg, m.root, cap.owned[k].p.id, *stage, checkpoint,
                                                                   newID(), {});
        if (out.committed) {
          published[k].reset();
          verified = originalMatches(k);
        }
      }
      if (!stage || out.error || out.recoveryPending || !verified) markCleanup(k, "compensation_failed");
      else codes[k] = "publication_failed";
      if (auto after = record(k, [verified](batchPublicationTaskFact& f) {
            if (verified) f.CompensationVerified = true;
          });
          !after)
        markCleanup(k, "compensation_failed");
      faultPoint("batch_publication_after_compensation");
    }
  }

  Result<void> publish(const Context& ctx, std::vector<batchCandidatePlan>& plans);
};

// The hand-over: the resources recorded, then each proven copy exchanged into its user-data.
Result<void> handOver::publish(const Context& ctx, std::vector<batchCandidatePlan>& plans) {
  const size_t n = cap.owned.size();
  // Each publication tree is the target's backup restored afresh with the proven copy's cookie
  // store put in: its user-data stays its original file for file but the cookie store, whatever
  // else the copy's browser wrote.
  std::vector<std::string> trees(n);
  std::vector<batchPublicationTargetBinding> resources(n);
  std::vector<cookiePublicationDigest> copyTrees(n);
  for (size_t i = 0; i < n; ++i) {
    const batchCandidateTargetBinding& c = cap.binding.data.targets[i];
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
    auto tree = restore(ctx, i);
    if (!tree) return fail(tree.error());
    trees[i] = *tree;
    const std::string location = "/" + std::string(batchPublicationCookieLocation);
    if (auto x = copyCookiePublicationFile(ctx, cap.copies[i] + location, trees[i] + location, store->second); !x)
      return x;
    auto built = cookiePublicationTree(ctx, trees[i]);
    if (!built || !cookiePublicationTreeMatches(original(i), *built, batchPublicationCookieLocation))
      return fail(batchPublicationTaskError());
    copyTrees[i] = *built;
    auto cookies = inspectCookieClearFile(trees[i]);
    if (!cookies) return fail(cookies.error());
    r.Candidate.ID = batchPublicationTaskCopyID(trees[i]);
    r.Candidate.Directory = trees[i];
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
    if (auto e = ctx.err()) return fail(*e);
    if (auto r = record(i, [&](batchPublicationTaskFact& f) {
          f.PublicationAttempted = true;
          f.PublicationTreeSHA256 = batchPublicationDigest(copyTrees[i]);
        });
        !r)
      return r;
    faultPoint("batch_publication_before_exchange");
    // At each named step: the task still stands, and the target's directories hold what that
    // step leaves in them; a refusal makes the exchange undo itself.
    auto stage = [&, i](const std::string& name) -> Result<void> {
      faultPoint("batch_publication_" + name);
      if (auto c = check(true); !c) return c;
      return layout(ctx, i, trees[i], original(i), copyTrees[i], name);
    };
    auto accept = [](const std::string&) -> Result<void> { return {}; };
    auto out = publishPreparedProfileDataWithCompensationCheckpoint(ctx, m.root, cap.owned[i].p.id, trees[i], stage,
                                                                    newID(), accept);
    if (out.committed) {
      published[i] = copyTrees[i];
      if (out.recoveryPending) markCleanup(i);
      auto r = record(i, [&](batchPublicationTaskFact& f) { f.PublicationCommitted = true; });
      faultPoint("batch_publication_after_commit");
      if (!r) return r;
      if (out.recoveryPending) return fail(out.error.value_or(batchPublicationTaskError()));
      if (auto c = check(true); !c) return c;
      continue;
    }
    // Not committed: the exchange put the original back itself, or never moved it, or could
    // not finish its undo; only the disk says which.
    bool verified = false;
    if (out.originalRestored) {
      verified = originalMatches(i);
      if (!verified) markCleanup(i);
    }
    if (out.recoveryPending) markCleanup(i);
    if (auto r = record(i, [&](batchPublicationTaskFact& f) {
          if (!out.originalRestored) return;
          f.CompensationAttempted = true;
          if (verified) f.CompensationVerified = true;
        });
        !r)
      markCleanup(i);
    return fail(out.error.value_or(batchPublicationTaskError()));
  }
  return {};
}

// The hand-over and its clean-up on every way out: a failing one puts every committed target
// back, then every stage left goes and every target is observed and recorded once more.
Result<void> publishProvenCopies(BatchPublicationTaskService& tasks, Manager& m, const Context& ctx,
                                 const std::string& id, const BatchPublicationTaskService::taskCheck& check,
                                 batchCandidateCapability& cap, std::vector<batchCandidatePlan>& plans,
                                 std::vector<std::optional<cookiePublicationDigest>>& published) {
  const size_t n = cap.owned.size();
  if (cap.copies.size() != n || cap.binding.data.targets.size() != n || plans.size() != n || !cap.facts ||
      cap.facts->size() != n || published.size() != n)
    return fail(batchPublicationTaskError());
  handOver h{tasks, m, id, cap, check, published, {}, std::vector<std::string>(n)};
  Result<void> run = [&]() -> Result<void> {
    try {
      return h.publish(ctx, plans);
    } catch (...) {
      return fail(batchPublicationContractError());
    }
  }();
  if (!run) h.compensate();
  for (const std::string& stage : h.stages) {
    if (auto st = platform::existingEntryStatus(stage); !st && platform::isFileNotFound(st.error())) continue;
    if (safeRemoveSnapshotTree(m.root, stage)) continue;
    const std::string parent = stage.substr(0, stage.rfind('/'));
    for (size_t i = 0; i < n; ++i) {
      auto p = restoreParent(m.root, cap.owned[i].p.id);
      if (p && *p == parent) h.markCleanup(i);
    }
    run = fail(batchPublicationContractError());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!h.record(i, {})) h.markCleanup(i);
    if (h.pending(i)) run = fail(batchPublicationContractError());
  }
  return run;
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
      return publishProvenCopies(tasks, candidates.manager(), ctx, id, check, cap, plans, published);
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
