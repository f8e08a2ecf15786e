// The durable worker of version 2 imports: submission, the chain of steps, the no-op end and the
// failed or cancelled end of a job that published nothing.
#include "cookies/documents/cookie_conflicts.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/startup_events.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/platform/directory_names.h"
#include "profiledata/profile_paths.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// Counted from submission, so time spent waiting for the worker to start uses it up too. It bounds
// the steps; recording a failed or cancelled end runs on a background context, so an expired
// worker can still close its row.
constexpr auto kWorkerLimit = 240s;

Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error recoveryFailed() {
  return Error::fromStartup(StartupError{"operation_recovery_failed",
                                         "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对"});
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Rows in these stages belong to the commit step, so the endings below must not overwrite them.
bool commitStage(std::string_view stage) { return stage.starts_with("commit_"); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

CookieImportV2Service::CookieImportV2Service(Manager& manager)
    : manager_(manager), steps_(manager, {}), workers_(manager, {}) {
  // Fails only when the build fails. A commit that goes wrong still returns success here, and
  // executeCookieImportWorkerV2 finds out by reloading the job.
  candidateStep = [this](const Context& ctx, const std::string& id) -> Result<void> {
    if (auto built = buildCookieImportV2Candidate(ctx, id); !built) return built;
    // The outcome is read back from the row.
    (void)commitCookieImportV2(ctx, id);
    return {};
  };
}

// The workers' group, declared last, cancels the workers still running and waits for them first;
// their steps have ended with them.
CookieImportV2Service::~CookieImportV2Service() = default;

Result<cookieImportJob> CookieImportV2Service::submitCookieImportV2Scope(std::string_view scope,
                                                                         const cookieTaskV2Input& input) {
  const cookieTaskV2Input own = input;
  // One hold of the manager's mutex covers the closing check, the creation of the row and
  // startLocked, so no other holder of that mutex can act between a new job and its worker.
  std::unique_lock lock(manager_.mu);
  if (manager_.closing) return fail(conflict("Agent 正在关闭"));
  auto created = createCookieImportJobV2Scope(manager_.store, scope, own);
  if (!created) return fail(created.error());
  // A false second value means no new row was made: the caller gets the job as it stands and no
  // second worker is started for it.
  if (!created->second) return created->first;
  const cookieImportJob job = created->first;
  const auto deadline = std::chrono::steady_clock::now() + kWorkerLimit;
  // The worker is cancelled with the runtime's own work, and shutdown waits for it. No worker
  // (no thread could be made): the job stays queued and the next start ends it "interrupted".
  (void)workers_.startLocked(TaskStart{.name = job.id,
                                       .run =
                                           [this, deadline, id = job.id](const Context& task) {
                                             auto [ctx, cancel] = withDeadline(task, deadline);
                                             runWorker(ctx, id);
                                             cancel();
                                           }},
                             Error::fromApi(conflict("Agent 正在关闭")));
  // This is the row as created, copied before the worker started, so the job may already have
  // moved on when the caller reads it.
  return job;
}

// Reports only a job whose end could not be settled. An import that failed but had its end
// recorded comes back as success and raises no event.
void CookieImportV2Service::runWorker(const Context& ctx, const std::string& id) {
  if (auto r = executeCookieImportWorkerV2(ctx, id); !r) {
    reportStartup("cookie_import_v2_task_record_failed", "Cookie v2 任务需要启动恢复核对；请保留数据根，不会自动重放");
  }
}

// The result says whether the row was left in a settled state, not whether the import succeeded.
// Each step writes its progress to the row, and the second half decides from the reloaded row
// alone.
Result<void> CookieImportV2Service::executeCookieImportWorkerV2(const Context& ctx, const std::string& id) {
  auto began = beginCookieImportJobV2(manager_.store, id);
  if (!began) return fail(began.error());
  if (!*began) return {};
  // A context that is already done skips the steps but not the ending, because the job has begun
  // and its row still needs an end.
  bool failed = ctx.done();
  if (!failed) {
    auto planned = planCookieImportV2Run(ctx, id);
    failed = !planned || ctx.done();
    // With nothing left to import, the job goes straight to the no-op end without a backup or a
    // candidate. If that end is refused, the row is still open and is closed as failed below.
    if (!failed && planned->candidateCount == 0) {
      failed = !finishCookieImportNoOpV2(ctx, id);
    } else if (!failed) {
      // The backup comes before the candidate because the clean-up of a recorded decision later
      // demands the backup binding and checks the profile against it.
      failed = !prepareCookieImportV2BackupRun(ctx, id) || ctx.done();
      if (!failed) failed = !candidateStep(ctx, id);
    }
  }
  (void)failed;
  // The row outranks the flag: a commit that went through counts even if the deadline passed
  // meanwhile, and a commit error swallowed by candidateStep shows up here as a job that is still
  // open.
  auto job = getCookieImportJobV2(manager_.store, id);
  if (!job) return fail(job.error());
  if (job->committed) return {};
  // An exchange still open on the row is the start-up passes' to settle; an undone one is ended.
  if (job->stage == "commit_exchanging" || job->stage == "commit_cancelling") return fail(recoveryFailed());
  if (commitStage(job->stage)) return {};
  // For example, a backup error with time left ends a running job as "failed". If the 240 seconds
  // ran out during the backup, the context is done, so a cancel request is recorded first and the
  // job ends as "cancelled". A row already in "cancelling" takes the second path as well.
  if (job->state == "running" || job->state == "cancelling") {
    faultPoint("cookie_v2_before_end_record");
    if (!ctx.done() && job->state == "running") return finishCookieImportWorkerPreparationV2(id, "failed");
    if (auto c = requestCookieImportCancelVersion(manager_.store, id, 2); !c) return fail(c.error());
    return finishCookieImportWorkerPreparationV2(id, "cancelled");
  }
  return {};
}

// Does not rely on the earlier plan. It reserves the profile's data, verifies the target again and
// repeats the conflict selection, so a profile that changed after planning cannot be closed as
// having nothing to import.
Result<void> CookieImportV2Service::finishCookieImportNoOpV2(const Context& ctx, const std::string& id) {
  auto planned = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
  if (!planned || !planned->candidates.empty() || planned->input.conflictPolicy != "skip_existing")
    return fail(cookieTaskV2Error());
  auto gate = manager_.reserveSnapshotData(planned->input.profileId);
  if (!gate) return fail(gate.error());
  auto dir = profileDataPath(manager_.root, planned->input.profileId);
  if (!dir) return fail(dir.error());
  if (auto t = verifyCookieImportV2Target(ctx, gate->runtimeVersion, *dir, planned->input, gate->profile); !t)
    return fail(t.error());
  std::vector<cookieConflictKey> keys;
  for (const auto& r : planned->input.source.cookies) keys.push_back(cookieRecordKey(r.record));
  // The selection must come out empty and the target's digest must equal the one the job was
  // submitted against; either difference refuses the no-op.
  auto selection = planCookieConflictSelection(ctx, *dir, keys, "skip_existing");
  if (!selection || !selection->positions.empty() || selection->targetSHA256 != planned->input.expectedCookieSHA256)
    return fail(cookieTaskV2Error());
  // Last point at which cancellation counts, since the database step that follows takes no
  // context.
  if (ctx.done()) return fail(cancelled());
  return finishCookieImportWorkerV2Expected(manager_.store, id, "no_op");
}

// Leftover files are dealt with before the row is ended. If the process stops in between, the row
// is still open and can be picked up again, whereas the reverse order could leave a finished job
// with a candidate directory on disk. The background context keeps an expired deadline from
// blocking this work.
Result<void> CookieImportV2Service::finishCookieImportWorkerPreparationV2(const std::string& id, std::string_view end) {
  const Context bg = Context::background();
  auto job = getCookieImportJobV2(manager_.store, id);
  if (!job) return fail(job.error());
  // On failure the row is marked as needing clean-up. The original error is returned even if that
  // marking fails too.
  auto marked = [&](Result<void> r) {
    if (!r) (void)markCookieImportWorkerCleanupV2(manager_.store, id);
    return r;
  };
  auto decision = cookieImportDecisionV2Context(manager_.store, bg, id);
  if (!decision) return marked(fail(decision.error()));
  // Short path without a reservation, for a job that recorded no decision and left nothing on
  // disk. If leftovers are found without a decision, nothing is deleted: the check is repeated
  // under the reservation below and its error is returned.
  if (decision->empty() && ensureNoCookieImportWorkerArtifacts(manager_.root, job->profileId)) {
    return marked(finishCookieImportWorkerV2Expected(manager_.store, id, end));
  }
  auto gate = manager_.reserveSnapshotData(job->profileId);
  if (!gate) return marked(fail(gate.error()));
  // Proves that the profile still matches the backup before anything is removed; each mismatch
  // returns early with the candidate left in place.
  Result<void> out = [&]() -> Result<void> {
    if (decision->empty()) return {};
    auto parent = restoreParent(manager_.root, job->profileId);
    if (!parent) return fail(parent.error());
    // The directory name comes from the recorded publication id: an id of "ab12" gives
    // ".restore-ab12" under the restore parent.
    const std::string candidate = *parent + "/.restore-" + decision->publication.publicationId;
    auto binding = cookieImportBackupV2Context(manager_.store, bg, id);
    if (!binding || !*binding) return fail(recoveryFailed());
    const cookieTaskV2BackupBinding& backup = **binding;
    auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, gate->profile);
    // A missing runtime version is hashed as a default JSON value, so it still takes part in the
    // comparison instead of skipping it.
    auto runtimeDigest = gate->runtimeVersion ? cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, *gate->runtimeVersion)
                                              : cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, json::Value());
    if (!profileDigest || *profileDigest != backup.profileSHA256 || !runtimeDigest ||
        *runtimeDigest != backup.runtimeSHA256)
      return fail(recoveryFailed());
    auto dir = profileDataPath(manager_.root, job->profileId);
    if (!dir) return fail(dir.error());
    auto tree = cookiePublicationTree(bg, *dir);
    if (!tree) return fail(tree.error());
    // Filled from the job and its backup binding rather than from the submitted input, so no
    // cookie records are loaded for this check.
    cookieTaskV2Input facts;
    facts.profileId = job->profileId;
    facts.expectedUpdatedAt = backup.expectedUpdatedAt;
    facts.expectedBrowserVersion = backup.browserVersion;
    facts.expectedCookieSHA256 = backup.targetCookieSHA256;
    if (auto v = verifyCookieImportV2BackupSnapshot(bg, gate->runtimeVersion, *tree, facts, gate->profile, backup); !v)
      return v;
    auto present = cookieImportArtifact(candidate, true);
    if (!present) return fail(present.error());
    // An absent candidate counts as done, which lets this ending be repeated after an earlier run
    // removed the directory but did not record the end.
    if (!*present) return {};
    if (auto v = verifyCookieImportV2RecoveryCandidate(manager_.store, bg, manager_.root, id, candidate); !v) return v;
    return safeRemoveSnapshotTree(*parent, candidate);
  }();
  // Looks again after the removal, because another leftover beside this job's candidate must also
  // keep the row from being closed.
  if (out) out = ensureNoCookieImportWorkerArtifacts(manager_.root, job->profileId);
  if (out) {
    // The decision has to be passed along when there is one: the recording step refuses a row that
    // holds a decision the caller did not name.
    out = decision->empty() ? finishCookieImportWorkerV2Expected(manager_.store, id, end)
                            : finishCookieImportWorkerPreparedV2(manager_.store, id, end, *decision);
  }
  // Held until the end is recorded, so the reservation covers the checks, the removal and the row
  // update together.
  gate->release();
  return marked(std::move(out));
}

Result<void> finishCookieImportWorkerPreparedV2(Store& store, const std::string& id, std::string_view end,
                                                const cookieImportDecisionV2& decision) {
  // A no-op never reaches the candidate stage, so it cannot be combined with a decision.
  if (end == "no_op" || decision.digest.empty() || decision.publication.publicationId.empty())
    return fail(cookieTaskV2Error());
  return finishCookieImportWorkerV2Expected(store, id, end, &decision);
}

// Matches by prefix, not by this job's publication id, so entries left by another job under the
// same parent fail the check too.
Result<void> ensureNoCookieImportWorkerArtifacts(const std::string& root, const std::string& profileId) {
  auto parent = restoreParent(root, profileId);
  if (!parent) return fail(parent.error());
  auto names = platform::sortedEntryNames(*parent);
  if (!names) {
    const platform::DirectoryMissing* missing = platform::directoryMissing(names.error());
    // A missing directory means there is nothing left over. A path that exists but is not a
    // directory, or one that cannot be listed, is an error and not an empty result.
    if (missing && !missing->notDirectory) return {};
    return fail(recoveryFailed());
  }
  bool found = false;
  for (const std::string& name : *names) {
    if (name.starts_with(".restore-") || name.starts_with(".rollback-")) found = true;
  }
  if (found) return fail(recoveryFailed());
  return {};
}

// Checks, row update and audit entry share one transaction, and repeating a call whose end is
// already recorded succeeds without a second audit entry. Pass the decision exactly when the row
// holds one.
Result<void> finishCookieImportWorkerV2Expected(Store& store, const std::string& id, std::string_view end,
                                               const cookieImportDecisionV2* expected) {
  if (!isID(id) || (end != "failed" && end != "cancelled" && end != "no_op")) {
    return fail(bad("Cookie v2 任务结束参数无效"));
  }
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue idArgs[] = {id};
    auto row = db.queryRow(
        std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=? AND input_version=2",
        idArgs);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    const cookieImportJob job = scanCookieImportJob(**row);
    if (auto checked = validateCookieImportV2Row(db, job); !checked) return fail(checked.error());
    // The last two columns are NULL tests: 1 means no receipt is stored, 0 means there is one.
    auto cols = db.queryRow(
        "SELECT decision_publication_id,decision_digest,decision_receipt IS NULL,commit_receipt IS NULL FROM "
        "cookie_import_jobs WHERE id=? AND input_version=2",
        idArgs);
    if (!cols) return fail(cols.error());
    if (!*cols) return fail(notFound());
    const std::string decisionId = textOf((**cols)[0]);
    const std::string decisionDigest = textOf((**cols)[1]);
    // From the publication intent onwards the disk may be involved, so these stages cannot be
    // closed as a job that published nothing.
    static constexpr std::string_view published[] = {
        "publication_intent",  "publication_cancelling", "publication_interrupted", "publication_exchanging",
        "publication_compensated", "exchange_cancelling", "exchange_interrupted",   "exchange_cancelled"};
    const bool afterIntent = std::find(std::begin(published), std::end(published), job.stage) != std::end(published);
    if (intOf((**cols)[3]) == 0 || commitStage(job.stage) || job.committed || afterIntent)
      return fail(cookieTaskV2Error());
    if (expected) {
      // The two worker_ stages are allowed so that a repeated call on an ended row gets as far as
      // the comparison of states below.
      if (!oneOf(job.stage, {"planned", "cancelling", "worker_failed", "worker_cancelled"}))
        return fail(cookieTaskV2Error());
      auto slot = db.queryRow("SELECT request_fingerprint FROM cookie_import_jobs WHERE id=? AND input_version=2",
                              idArgs);
      if (!slot || !*slot || !std::get_if<Blob>(&(**slot)[0])) return fail(cookieTaskV2Error());
      Blob fingerprint = std::move(std::get<Blob>((**slot)[0]));
      auto recorded = cookieImportDecisionV2Row(db, fingerprint, job);
      // Wiped before the result is examined, so the refusal paths do not leave the fingerprint in
      // memory either.
      cookietaskv2::wipeBlob(fingerprint);
      if (!recorded || recorded->publication != expected->publication || recorded->digest != expected->digest)
        return fail(cookieTaskV2Error());
    } else if (!decisionId.empty() || !decisionDigest.empty() || intOf((**cols)[2]) == 0) {
      return fail(cookieTaskV2Error());
    }
    std::string_view want = end;
    // A row already ended as cancelled satisfies a late request for "failed": the wanted state
    // becomes "cancelled", matches the row and nothing is rewritten.
    if (want == "failed" && job.state == "cancelled" && job.stage == "worker_cancelled") want = "cancelled";
    if (job.state == want) return tx->commit();
    if (job.state != "running" && job.state != "cancelling") return fail(cookieTaskV2Error());
    std::string state, stage, code, message, detail;
    if (want == "no_op") {
      // The counts must agree with the claim: 12 cookies need 12 skipped and 0 candidates, with no
      // backup recorded. A job in "cancelling" is refused here and not turned into a no-op.
      if (job.state != "running" || job.stage != "planned" || job.conflictPolicy != "skip_existing" ||
          !job.planReady || job.candidateCount != 0 || job.skippedCount != job.cookieCount ||
          !job.backupSnapshotId.empty() || !job.backupDigest.empty())
        return fail(cookieTaskV2Error());
      state = stage = "no_op";
      detail = "Cookie v2 选择全部跳过已有键；来源已清除，未生成备份、候选或磁盘提交，不记录 Cookie 内容";
    } else if (want == "cancelled" || job.state == "cancelling") {
      // A pending cancellation wins over the requested end, so "failed" asked for a row in
      // "cancelling" is stored as cancelled.
      state = "cancelled";
      stage = "worker_cancelled";
      code = "request_cancelled";
      message = std::string(cookieImportV2CancelledMessage);
      detail = "Cookie v2 私有任务在提交前结束；来源已清除，计划与备份证据保留，不记录 Cookie 内容";
    } else {
      state = "failed";
      stage = "worker_failed";
      code = std::string(cookieImportV2FailedCode);
      message = std::string(cookieImportV2FailedMessage);
      detail = "Cookie v2 私有任务在提交前结束；来源已清除，计划与备份证据保留，不记录 Cookie 内容";
    }
    const std::string at = now();
    const SqlValue args[] = {state, stage, at, at, code, message, id, job.state, job.stage, decisionId, decisionDigest};
    // The WHERE clause repeats the state, stage and decision read above, so the end applies only
    // to the row that was checked. Clearing the payload in the same statement means a job cannot
    // be ended here with its stored source still present.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state=?,stage=?,updated_at=?,finished_at=?,error_code=?,error_message=?,"
        "payload=NULL WHERE id=? AND input_version=2 AND state=? AND stage=? AND committed=0 AND "
        "decision_publication_id=? AND decision_digest=? AND commit_receipt IS NULL" +
            std::string(expected ? " AND decision_receipt IS NOT NULL" : " AND decision_receipt IS NULL"),
        args);
    if (!changed) return fail(changed.error());
    // Zero changed rows means the row no longer matches what was read; returning here skips both
    // the audit entry and the commit.
    if (*changed != 1) return fail(cookieTaskV2Error());
    if (auto audited = auditTx(db, "cookies_import_v2_worker_" + state, "profile", job.profileId, detail); !audited)
      return fail(audited.error());
    return tx->commit();
  });
}

}  // namespace halvestra
