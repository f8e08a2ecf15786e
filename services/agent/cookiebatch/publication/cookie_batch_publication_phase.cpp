#include "cookiebatch/publication/cookie_batch_publication_phase.h"

#include <chrono>

#include "core/ids.h"
#include "cookiebatch/candidates/batch_candidate_contract.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/json.h"

namespace halvestra {

namespace {

// 500 "cookie_batch_publication_failed": the exchange of the proven copies is not part of this
// build, so no target is published and the task ends failed with every original kept.
Error batchPublicationExchangeAbsent() {
  return Error::fromApi(apiError{500, "cookie_batch_publication_failed", "批量发布未完成；原数据与备份保持"});
}

// The whole second at or before the stamp.
int64_t unixOfStamp(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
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
    prepared.hooks.prepare = [](batchCandidateCapability&, std::vector<batchCandidatePlan>&) -> Result<void> {
      return fail(batchPublicationExchangeAbsent());
    };
    prepared.hooks.finish = [&tasks, &id](const batchCandidateResult& result,
                                          const std::optional<Error>&) -> Result<void> {
      std::vector<BatchPublicationTaskService::copyReport> reports;
      for (const batchCandidateFact& f : result.targets) reports.push_back({f.candidateDiscarded, f.cleanupPending});
      return tasks.recordCopiesSettled(id, reports);
    };
    // Nothing is published: every original must still be the tree the phase bound.
    // The finaliser asks this however the task ended, so it reads without the task's context.
    prepared.hooks.finalOriginal = [](size_t, const std::string& dir,
                                      const cookiePublicationDigest& tree) -> Result<void> {
      auto now = cookiePublicationTree(Context::background(), dir);
      if (!now || *now != tree) return fail(batchPublicationTaskError());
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
    if (!outcome.runError && !outcome.completed) outcome.runError = batchPublicationExchangeAbsent();
    return outcome;
  };
}

}  // namespace halvestra
