/*
 * Writes an import's cookies to a staged copy of a profile and publishes that copy in place of the
 * original. One method builds a runner from the write and verify steps; the other checks the
 * policy and input, then hands the runner a recorder and a commit step. The recorder narrows the
 * shared working input to the records chosen, so it has to run before the write, verify and commit
 * steps, which read that input by reference. All steps leave their findings in one result, from
 * which the end derives the outcome and a single audit row.
 */
#include "cookies/staging/cookie_commit.h"

#include <chrono>
#include <filesystem>

#include "core/audit.h"
#include "core/ids.h"
#include "profiledata/profile_paths.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}
// Also returned when an import job is named but one of its hooks isn't installed, so that such a
// job stops instead of going on untracked.
Error cancelled() { return api(408, "request_cancelled", "启动请求已取消，环境未继续启动"); }

// An empty id means the commit belongs to no import job; plan recording, publication binding and
// the commit mark are then left out.
std::string importTask(const Context& ctx) {
  const std::string* v = ctx.valueAs<std::string>(&cookieImportTaskKey);
  return v ? *v : std::string();
}

bool hasCode(const Error& e, std::string_view code) {
  const apiError* a = findApiError(e);
  return a && a->Code == code;
}

}  // namespace

cookieCommitOutcome CookieCommitService::commitProfileCookiesPolicy(const Context& ctx, std::string_view policy,
                                                                    const cookieRehearsalInput& input) {
  // The runner keeps its own copies of the policy and profile id, so it doesn't depend on the
  // caller's string_view.
  const std::string pol(policy);
  auto runner = [this, pol, profileId = input.profileId](const Context& c, const cookieCommitStep& commit,
                                                         const cookiePlanRecorder& recorder,
                                                         const cookieRehearsalInput& working) {
    // Filled by the write step and read by the verify step. Both callbacks hold it by shared
    // pointer, so verification sees the window of the actual write.
    auto window = std::make_shared<cookieNativeWriteWindow>();
    return staging_.runProfileCookieWritePolicy(
        c, profileId,
        [this, &working, window, c](const Context& sc, cookieStageBrowser& b) -> Result<void> {
          // The stage is reported before the first cookie is written; if that fails, nothing is
          // written. It uses the runner's context, while the browser work uses the one passed to
          // the callback.
          if (auto staged = staging_.cookieRehearsalStage(c, "writing"); !staged) return fail(staged.error());
          auto w = writeCookieRehearsalRecords(sc, b, working.source.cookies);
          if (!w) return fail(w.error());
          *window = *w;
          return {};
        },
        [this, &working, window, c](const Context& sc, cookieStageBrowser& b) -> Result<void> {
          if (auto staged = staging_.cookieRehearsalStage(c, "verifying"); !staged) return fail(staged.error());
          return verifyCookieRehearsalRecords(sc, b, working.source.cookies, *window);
        },
        commit, recorder, pol);
  };
  return commitProfileCookiesRunPolicy(ctx, policy, runner, input);
}

cookieCommitOutcome CookieCommitService::commitProfileCookiesRunPolicy(const Context& ctx, std::string_view policy,
                                                                       const cookieCommitRunner& runner,
                                                                       const cookieRehearsalInput& input) {
  cookieCommitOutcome out;
  cookieCommitResult& r = out.result;
  // A refused policy or input returns before the runner starts, and leaves no audit row.
  if (auto allowed = validateCookieConflictExecution(ctx, policy); !allowed) {
    out.error = allowed.error();
    return out;
  }
  cookieRehearsalInput validated = input;
  const int64_t nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
  if (auto valid = validateCookieRehearsal(nowUnix, validated); !valid) {
    out.error = valid.error();
    return out;
  }
  const Context withExpectation = withValue(ctx, &cookieRehearsalExpectationKey, validated);
  // Kept apart from validated: the recorder cuts this copy down to the chosen records, while
  // validated keeps the full source for the count check and the job's plan.
  cookieRehearsalInput working = validated;
  int64_t candidateCount = 0;
  bool nothingToWrite = false;
  const std::string jobId = importTask(ctx);

  const cookiePlanRecorder recorder = [&](int64_t sourceCount, int64_t candidates, int64_t skipped,
                                          const std::vector<cookieInputRecord>& records,
                                          const std::string& targetSHA256) -> Result<void> {
    // Every source record must be either chosen or skipped. With 5 source records, 3 candidates
    // and 2 skipped pass if the list holds 3 records; 3 and 1 are refused, as one record would be
    // unaccounted for.
    if (sourceCount != static_cast<int64_t>(validated.source.cookies.size()) ||
        candidates != static_cast<int64_t>(records.size()) || skipped < 0 || sourceCount != candidates + skipped) {
      return fail(bad("Cookie 内部选择结果无效"));
    }
    if (policy == cookiePolicyReject && skipped > 0) return fail(bad("Cookie 拒绝冲突策略不能跳过源记录"));
    // The job's plan is stored before working changes, so a failure here leaves the working input
    // as it was.
    if (!jobId.empty() && policy == cookiePolicySkipExisting) {
      if (!recordCookieImportPlan) return fail(cancelled());
      cookieConflictPlan plan{sourceCount, candidates, skipped, records, targetSHA256};
      auto recorded = recordCookieImportPlan(jobId, validated, plan);
      // The plan holds its own copy of the records, wiped whether or not recording succeeded.
      for (cookieInputRecord& rec : plan.records) rec.wipe();
      if (!recorded) return fail(recorded.error());
    }
    // The old values are wiped before the assignment drops them. The records passed in must
    // therefore not be working's own list, or they would be emptied before being copied.
    for (cookieInputRecord& rec : working.source.cookies) rec.wipe();
    working.source.cookies = records;
    working.source.cookieCount = static_cast<int64_t>(records.size());
    r.SourceCount = sourceCount;
    r.SkippedCount = skipped;
    candidateCount = candidates;
    nothingToWrite = candidates == 0 && policy == cookiePolicySkipExisting;
    return {};
  };

  Manager& manager = staging_.manager();
  const cookieCommitStep commit = [&](const Context& c, const std::optional<ProfileRuntimeVersion>& runtime,
                                      const std::string& dataPath, const std::string& stagedDir,
                                      const Profile& profile, const snapshotManifest& manifest) -> Result<void> {
    // Set before anything can fail, so a failed commit still names its backup. A set id also rules
    // out the no-op result below.
    r.BeforeSnapshotID = manifest.id;
    std::string candidate;
    auto prepared =
        staging_.prepareCookiePublication(c, runtime, dataPath, stagedDir, working, profile, manifest.id, candidate);
    if (!prepared) {
      if (findApiError(prepared.error()) && hasCode(prepared.error(), "cookie_import_cleanup_failed")) {
        r.CleanupPending = true;
      }
      return fail(prepared.error());
    }
    // A candidate that is already gone is fine. One that can't be removed only sets
    // CleanupPending; it doesn't change whether the commit counts as done.
    auto removeCandidate = [&] {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) return;
      if (!safeRemoveSnapshotTree(manager.root, candidate)) r.CleanupPending = true;
    };
    if (!jobId.empty()) {
      // Drops the first nine characters of the folder name: .restore-abc would give abc. A name
      // shorter than nine characters makes substr throw.
      const std::string publicationId = std::filesystem::path(candidate).filename().string().substr(9);
      // The job learns the publication and snapshot ids before the profile's data is touched. If
      // that fails, the candidate is removed and nothing is published.
      auto bound = prepareCookieImportPublication ? prepareCookieImportPublication(jobId, publicationId, manifest.id)
                                                  : Result<void>(fail(cancelled()));
      if (!bound) {
        removeCandidate();
        return fail(bound.error());
      }
    }
    auto published = publishPreparedProfileDataWithCompensationCheckpoint(
        c, manager.root, profile.id, candidate,
        [&](const std::string& stage) -> Result<void> {
          if (testCheckpoint) {
            if (auto t = testCheckpoint(stage); !t) return t;
          }
          // Only the stage after the commit marker concerns the job; at the other stages, and
          // without a job, publication simply goes on.
          if (stage != "after_commit_marker" || jobId.empty()) return {};
          if (!markCookieImportCommitted) return fail(cancelled());
          return markCookieImportCommitted(jobId);
        },
        manifest.id, nullptr);
    // The flags are copied before the error is looked at, because a publication can report an
    // error and still have committed or restored the original.
    r.Committed = published.committed;
    r.CleanupPending = r.CleanupPending || published.recoveryPending;
    r.RolledBack = published.originalRestored;
    removeCandidate();
    if (published.error) {
      return fail(join(api(500, "cookie_import_publication_failed",
                           "Cookie 提交未完成；请保留数据根并重新启动核对恢复状态"),
                       *published.error));
    }
    return {};
  };

  cookieStageOutcome engine = runner(withExpectation, commit, recorder, working);
  // Flags are only added, never cleared: a cleanup problem seen in the commit step survives a
  // clean report from the engine.
  r.CleanupPending = r.CleanupPending || engine.result.cleanupPending;
  if (r.BeforeSnapshotID.empty()) r.BeforeSnapshotID = engine.result.beforeSnapshotId;

  std::string action, detail;
  // Counts as a no-op only if the policy skipped every record, as with 4 source records and 4
  // skipped, and there was no error, cancellation, commit or snapshot.
  if (nothingToWrite && !engine.error && !ctx.done() && !r.Committed && r.BeforeSnapshotID.empty()) {
    r.NoOp = true;
    action = "cookies_import_skipped";
    detail = "Cookie 内部选择全部跳过已有键；未生成备份、副本或磁盘提交，不记录 Cookie 内容";
  } else if (r.Committed) {
    action = "cookies_import_committed";
    detail = "Cookie 内部提交完成；仅替换 Cookie 库并保留其他原文件，不记录 Cookie 内容";
    r.ImportedCount = candidateCount;
    // Once the data is committed, a later engine error doesn't turn the import into a failure; it
    // is reported as cleanup still pending.
    if (engine.error) r.CleanupPending = true;
  } else {
    action = "cookies_import_failed";
    detail = "Cookie 内部提交未完成；不记录源键、值或协议内容";
    if (engine.error) {
      // Only the API part of an error reaches the caller; joined detail is dropped, and an error
      // without an API part becomes a general 500.
      const apiError* a = findApiError(*engine.error);
      out.error = a ? Error::fromApi(*a) : api(500, "cookie_import_failed", "Cookie 内部提交未完成，请核对备份及恢复状态");
    } else if (ctx.done()) {
      out.error = cancelled();
    } else {
      out.error = api(500, "cookie_import_failed", "Cookie 内部流程未记录完成提交");
    }
  }
  // The callback changes nothing, so the call serves only to write the audit row. If that fails,
  // AuditPending is set and the outcome stands.
  if (!mutate(manager.store, action, "profile", input.profileId, detail,
              [](Database&) -> Result<void> { return {}; })) {
    r.AuditPending = true;
  }
  // Both local copies held cookie values; the caller's input is const and is left for the caller
  // to wipe.
  for (cookieInputRecord& rec : working.source.cookies) rec.wipe();
  for (cookieInputRecord& rec : validated.source.cookies) rec.wipe();
  return out;
}

}  // namespace halvestra
