/*
 * Runs cookie writes for a closed profile on a throwaway copy of its data. The service finds and
 * holds the profile's browser, then the engine reserves the profile, compares it with the caller's
 * expectation if there is one, takes a snapshot, extracts it and drives one browser session to
 * write and a second to verify. A commit step may follow, and the copy is then removed. The task
 * keys in the context decide which policy is allowed and which job row receives the progress.
 * Publication is prepared separately, by building a second copy from the backup and comparing it
 * repeatedly with the live tree.
 */
#include "cookies/staging/cookie_staging.h"

#include <chrono>
#include <mutex>

#include <filesystem>

#include "browsers/runtime_versions.h"
#include "browsers/trusted_pipe.h"
#include "cookies/documents/cookie_conflicts.h"
#include "cookies/staging/cookie_publication_guard.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/platform/durable_files.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_paths.h"
#include "runtime/manager.h"

namespace halvestra {

// The address of each constant is the context key, so the shared value 0 carries no meaning. The
// extern declarations in the header give these const objects external linkage; without them each
// source file would look up a different address.
const char cookieRehearsalExpectationKey = 0;
const char cookieRehearsalTaskKey = 0;
const char cookieImportTaskKey = 0;
const char cookieImportTaskPolicyKey = 0;

namespace {

using namespace std::chrono_literals;

// One budget for everything the engine does under the gate: snapshot, extraction, both browser
// sessions and the commit step share it.
constexpr auto cookieStageLimit = 120s;

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}
Error cancelled() { return api(408, "request_cancelled", "启动请求已取消，环境未继续启动"); }

bool hasCode(const Error& e, std::string_view code) {
  const apiError* a = findApiError(e);
  return a && a->Code == code;
}

// An absent value and an empty string come back alike, so callers test for "no such task" with
// empty().
std::string textValue(const Context& ctx, ContextKey key) {
  const std::string* v = ctx.valueAs<std::string>(key);
  return v ? *v : std::string();
}

// The earlier error stays first, so a cleanup or audit failure adds to the cause of a failed run
// and does not replace it.
Error joinOptional(const std::optional<Error>& first, Error second) {
  return first ? join(*first, std::move(second)) : std::move(second);
}

// Two missing records are equal, one missing record is not. lastUsedAt counts too, so a profile
// that was used in between differs even when its versions are the same.
bool runtimeEqual(const std::optional<ProfileRuntimeVersion>& a, const std::optional<ProfileRuntimeVersion>& b) {
  if (!a || !b) return !a && !b;
  return a->browserProduct == b->browserProduct && a->browserVersion == b->browserVersion &&
         a->dataFormatVersion == b->dataFormatVersion && a->lastUsedAt == b->lastUsedAt;
}

}  // namespace

// A malformed id is a bad request and a well-formed one is not found, so an import bound to this
// default store stops at the job lookup.
Result<cookieImportJob> cookieImportJobStore::getCookieImportJob(const std::string& jobId) {
  if (!isID(jobId)) return fail(bad("任务 ID 无效"));
  return fail(notFound());
}

// The default refuses whatever row it is given; a store that holds real jobs has to override this
// to let an import run.
Result<void> cookieImportJobStore::validateCookieImportPolicyRow(const cookieImportJob&) {
  return fail(api(422, "cookie_task_key_unavailable", "Cookie 私有任务策略凭据不一致，请保留原数据"));
}

// The two id keys count when their string is non-empty, the other two as soon as a value is
// present.
std::optional<Error> cookieExportTaskContextError(const Context& ctx) {
  if (!textValue(ctx, &cookieImportTaskKey).empty() || ctx.value(&cookieImportTaskPolicyKey) ||
      !textValue(ctx, &cookieRehearsalTaskKey).empty() || ctx.value(&cookieRehearsalExpectationKey)) {
    return Error::fromApi(bad("Cookie 导出不能使用其他任务上下文"));
  }
  return std::nullopt;
}

// The engine calls this again after runProfileCookieWritePolicy has done so, because the engine
// can also be entered directly. Without an import id the job checks are skipped.
Result<void> validateCookieConflictExecution(const Context& ctx, std::string_view policy) {
  if (policy != cookiePolicyReject && policy != cookiePolicySkipExisting) return fail(bad("Cookie 冲突策略无效"));
  if (const std::string importId = textValue(ctx, &cookieImportTaskKey); !importId.empty()) {
    const auto* binding = ctx.valueAs<cookieImportTaskPolicyBinding>(&cookieImportTaskPolicyKey);
    // The id and policy in the binding must equal those of this call, so a binding made for one
    // job cannot authorise another job or a different policy.
    if (!binding || !binding->store || binding->id != importId || binding->policy != policy) {
      return fail(bad("Cookie 导入任务缺少匹配的受保护策略授权"));
    }
    auto job = binding->store->getCookieImportJob(importId);
    if (!job) return fail(job.error());
    if (job->inputVersion != 1) {
      return fail(api(422, "cookie_task_v2_invalid", "Cookie v2 任务输入或凭据无效，请保留原数据"));
    }
    // The policy row is validated before its conflictPolicy and state are relied on below.
    if (auto row = binding->store->validateCookieImportPolicyRow(*job); !row) return fail(row.error());
    // A job that has left "running", or whose stored policy differs, is reported as a cancelled
    // request (408), not as bad input.
    if (job->conflictPolicy != policy || job->state != "running") return fail(cancelled());
  }
  // A rehearsal may pass with "reject" alone. For "skip_existing" the engine additionally demands
  // an expectation, a commit step and a plan recorder.
  if (!textValue(ctx, &cookieRehearsalTaskKey).empty() && policy == cookiePolicySkipExisting) {
    return fail(bad("Cookie 排演不能使用跳过策略"));
  }
  return {};
}

// Each step gets a newly started browser on the same directory, so the second step can see what
// the first left on disk, not what it held in memory.
Result<void> runCookieStageBrowsers(const Context& ctx, const std::string& stagedDir, const cookieStartBrowser& start,
                                    const std::vector<cookieStageStep>& steps, const Browser& browser) {
  for (const cookieStageStep& step : steps) {
    if (auto e = ctx.err()) return fail(*e);
    auto session = start(ctx, stagedDir, browser);
    // A start that succeeds but hands back a null pointer is treated like a failed start, since
    // the session is dereferenced next.
    if (!session || !*session) {
      if (ctx.done()) return fail(cancelled());
      return fail(api(422, "cookie_rehearsal_failed", "Cookie 排演浏览器启动失败，原环境未修改"));
    }
    cookieStageBrowser& b = **session;
    bool failed = false;
    // The version call shows that the browser answers before the step is allowed to touch the
    // copy.
    if (auto version = b.call(ctx, "Browser.getVersion", nullptr, nullptr); !version) {
      failed = true;
    } else if (auto ran = step(ctx, b); !ran) {
      failed = true;
    }
    // The way the browser closed counts as much as the step: the next session, or a commit, works
    // on the files this shutdown leaves behind.
    if (b.close()) failed = true;
    // A context that ended during the session fails it even if the step itself succeeded, and the
    // 408 below then takes precedence over the 422.
    if (ctx.done()) failed = true;
    b.close();
    if (failed) {
      if (ctx.done()) return fail(cancelled());
      return fail(api(422, "cookie_rehearsal_failed", "Cookie 排演写入、重启校验或正常关闭未通过，原环境未修改"));
    }
  }
  return {};
}

namespace {

// Copies the records, so the candidates carry their own cookie contents and have to be wiped
// separately from the caller's.
std::vector<cookieNativeCandidate> rehearsalCandidates(const std::vector<cookieInputRecord>& records) {
  std::vector<cookieNativeCandidate> out;
  out.reserve(records.size());
  for (const cookieInputRecord& r : records) out.push_back(cookieNativeCandidate{r, "", false});
  return out;
}

void wipeCandidates(std::vector<cookieNativeCandidate>& candidates) {
  for (cookieNativeCandidate& c : candidates) c.Record.wipe();
}

}  // namespace

// The result is held in out so that the copied records are wiped before returning, on success and
// failure alike.
Result<cookieNativeWriteWindow> writeCookieRehearsalRecords(const Context& ctx, cookieStageBrowser& browser,
                                                            const std::vector<cookieInputRecord>& records) {
  auto candidates = rehearsalCandidates(records);
  auto out = writeCookieNativeCandidates(ctx, browser, candidates);
  wipeCandidates(candidates);
  return out;
}

// Builds the candidates from the records in the same way as the write did, so both sessions work
// from equal input. The window must be the one that write returned.
Result<void> verifyCookieRehearsalRecords(const Context& ctx, cookieStageBrowser& browser,
                                          const std::vector<cookieInputRecord>& records,
                                          const cookieNativeWriteWindow& window) {
  auto candidates = rehearsalCandidates(records);
  auto out = verifyCookieNativeCandidates(ctx, browser, candidates, window);
  wipeCandidates(candidates);
  return out;
}

Result<std::unique_ptr<cookieStageBrowser>> startCookieStagePipe(const Context& ctx, const std::string& stagedDir,
                                                                 const Browser& browser) {
  auto pipe = startBrowserPipe(ctx, stagedDir, browser);
  if (!pipe) return fail(pipe.error());
  return cookieStageBrowserOf(std::move(*pipe));
}

// The two nullptr arguments become empty std::function objects, which the engine reads as "no
// commit" and "no recorder".
cookieStageOutcome CookieStagingService::rehearseProfileCookieWrite(const Context& ctx, const std::string& profileId,
                                                                    const cookieStageStep& writeStep,
                                                                    const cookieStageStep& verifyStep) {
  return runProfileCookieWritePolicy(ctx, profileId, writeStep, verifyStep, nullptr, nullptr, cookiePolicyReject);
}

// The order matters: the executable is held before its signature and version are inspected, and
// stays held until the engine has returned, so the file that was checked is the one that runs.
cookieStageOutcome CookieStagingService::runProfileCookieWritePolicy(const Context& ctx, const std::string& profileId,
                                                                     const cookieStageStep& writeStep,
                                                                     const cookieStageStep& verifyStep,
                                                                     const cookieCommitStep& commitStep,
                                                                     const cookiePlanRecorder& planRecorder,
                                                                     std::string_view policy) {
  cookieStageOutcome out;
  if (auto allowed = validateCookieConflictExecution(ctx, policy); !allowed) {
    out.error = allowed.error();
    return out;
  }
  auto profile = getProfile(manager_.store, profileId);
  if (!profile) {
    out.error = profile.error();
    return out;
  }
  std::string path;
  {
    // The lock covers the scan alone. The path is copied out, so the slow checks and the run
    // itself do not block other users of the browser list.
    std::lock_guard lock(manager_.mu);
    for (const Browser& b : manager_.browsers) {
      if (b.Available && b.ID == profile->browser) {
        path = b.Path;
        break;
      }
    }
  }
  auto held = holdBrowserExecutable(path);
  // No matching browser leaves path empty, which gives the same 422 as an executable that could
  // not be held.
  if (path.empty() || !held) {
    out.error = api(422, "browser_unavailable", "浏览器不可用或正在更新");
    return out;
  }
  auto proven = inspectTrustedBrowser(ctx, path, profile->browser);
  if (!proven) {
    out.error = api(422, "browser_unavailable", "浏览器签名或版本检查失败");
    return out;
  }
  // The engine receives the Browser returned by the inspection, not the list entry, so its later
  // version comparisons use the inspected values.
  out = processProfileCookieWritePolicyCoreWithExport(ctx, profileId, startCookieStagePipe, writeStep, verifyStep,
                                                      commitStep, *proven, policy, planRecorder, nullptr);
  held->reset();
  return out;
}

// Work after the gate happens inside the run lambda, so an early return there still reaches the
// cleanup, the audit and the release of the gate below it.
cookieStageOutcome CookieStagingService::processProfileCookieWritePolicyCoreWithExport(
    const Context& ctx, const std::string& profileId, const cookieStartBrowser& startBrowser,
    const cookieStageStep& writeStep, const cookieStageStep& verifyStep, const cookieCommitStep& commitStep,
    const Browser& browser, std::string_view policy, const cookiePlanRecorder& planRecorder,
    cookieExportRun* exportRun) {
  cookieStageOutcome out;
  // For use before the gate is held: it returns without calling finish, so a failure after that
  // point must go through run instead.
  auto stop = [&out](Error e) -> cookieStageOutcome& {
    out.error = std::move(e);
    return out;
  };
  // What the caller asked for, before anything is held.
  if (exportRun) {
    if (auto e = cookieExportTaskContextError(ctx)) return stop(*e);
    // An export keeps to the default policy and brings neither commit step nor recorder, so it
    // cannot take the publishing path.
    if (commitStep || planRecorder || policy != cookiePolicyReject) {
      return stop(Error::fromApi(bad("Cookie 导出不能借用写入或发布策略")));
    }
  }
  if (auto allowed = validateCookieConflictExecution(ctx, policy); !allowed) return stop(allowed.error());
  if (!startBrowser || !writeStep || !verifyStep) {
    return stop(Error::fromApi(bad("Cookie 排演必须包含写入与重启校验")));
  }
  if (ctx.done()) return stop(cancelled());

  // The gate, taken together with the limited context's task; on return the context ends
  // first, then the gate and its task are released.
  auto [limited, cancel] = withTimeout(ctx, cookieStageLimit);
  auto gate = manager_.reserveSnapshotData(profileId, DataTask{.group = &tasks_, .cancel = cancel});
  if (!gate) {
    // No gate means finish is not defined yet, so the limited context is ended here by hand.
    cancel();
    return stop(gate.error());
  }
  auto finish = [&]() {
    cancel();
    gate->release();
  };

  // Set once the directory exists. Whether it has a value decides below if there is a copy to
  // remove and an outcome to audit.
  std::optional<std::string> stagedDir;
  std::optional<SnapshotManifestRead> snapshot;
  const Profile profile = gate->profile;
  const std::optional<ProfileRuntimeVersion> runtime = gate->runtimeVersion;
  std::string dataPath;

  auto run = [&]() -> Result<void> {
    auto data = profileDataPath(manager_.root, profileId);
    if (!data) return fail(data.error());
    dataPath = *data;
    auto version = inspectProfileDataVersion(dataPath);
    if (!version) return fail(version.error());
    // This is the general compatibility check; the exact version match further down is stricter
    // and applies as well.
    if (auto compatible = checkBrowserCompatibility(profile.browser, runtime, *version, browser); !compatible) {
      return fail(compatible.error());
    }
    const auto* expectation = limited.valueAs<cookieRehearsalInput>(&cookieRehearsalExpectationKey);
    if (commitStep && !expectation) return fail(bad("Cookie 提交缺少预览凭据"));
    // Skipping is allowed where the preview, the commit and the recording of what was skipped are
    // all in place.
    if (policy == cookiePolicySkipExisting && (!expectation || !commitStep || !planRecorder)) {
      return fail(bad("Cookie 跳过已有键仅支持内部提交"));
    }
    if (expectation) {
      // The profile's update time and recorded browser version stand for what the client
      // previewed; a difference in either is a conflict that asks for a new preview.
      if (profile.updatedAt != expectation->expectedUpdatedAt || !runtime ||
          runtime->browserVersion != expectation->expectedBrowserVersion) {
        return fail(conflict("环境版本已变化，请重新预览后排演"));
      }
      // With no cookie file the digest stays empty and matches an expectation that is empty too.
      // Other inspection errors end the run.
      std::string digest;
      auto cookies = inspectCookieClearFile(dataPath);
      if (cookies) {
        digest = cookies->preview.sha256;
      } else if (!hasCode(cookies.error(), "cookies_missing")) {
        return fail(cookies.error());
      }
      if (digest != expectation->expectedCookieSHA256) return fail(conflict("原 Cookie 数据已变化，请重新预览后排演"));
    }
    // The runtime record, the marker in the data directory and the inspected browser must carry
    // the same version string. A record of 120.0.1 with a browser 120.0.2 gives 409 even if the
    // pair is compatible.
    if (!runtime || runtime->browserVersion != browser.Version || version->marker != browser.Version) {
      return fail(api(409, "cookie_rehearsal_version_mismatch",
                      "Cookie 排演需要已初始化且与当前浏览器版本完全一致的环境"));
    }
    out.result.browserVersion = browser.Version;
    if (exportRun) {
      // The export is bound to the live data before the snapshot is taken, so its later verify can
      // compare against the state from before the run.
      if (auto bound = exportRun->bind(limited, manager_, runtime, dataPath, profile, browser); !bound) {
        return fail(bound.error());
      }
    }
    if (expectation) {
      auto plan = planCookieConflictWrite(limited, dataPath, expectation->source.cookies, policy);
      if (!plan) return fail(plan.error());
      // The plan read the target again, so its digest is compared as well; this catches a change
      // made after the digest check above.
      if (plan->targetSHA256 != expectation->expectedCookieSHA256) {
        return fail(conflict("原 Cookie 数据已变化，请重新预览后排演"));
      }
      // Under "skip_existing" a plan with candidateCount 0 ends early, with no snapshot and no
      // browser. Under "reject" the same count still goes through the full run.
      const bool nothingToWrite = policy == cookiePolicySkipExisting && plan->candidateCount == 0;
      if (nothingToWrite) {
        // This path has no later proof step, so the live state is confirmed here, before the
        // recorder stores the plan.
        if (auto current = verifyCookieSelectionCurrent(limited, runtime, dataPath, *expectation, profile, browser);
            !current) {
          return fail(current.error());
        }
      }
      if (planRecorder) {
        if (auto recorded = planRecorder(plan->sourceCount, plan->candidateCount, plan->skippedCount, plan->records,
                                         plan->targetSHA256);
            !recorded) {
          return fail(recorded.error());
        }
      }
      // The recorder has read the records by now, and the browser steps do not take them from the
      // plan, so their contents are cleared before the long part of the run.
      for (cookieInputRecord& r : plan->records) r.wipe();
      if (nothingToWrite) {
        if (limited.done()) return fail(cancelled());
        return {};
      }
    }
    // The stage is recorded before the work starts; if the job row is no longer running, the run
    // stops here without taking a snapshot.
    if (auto staged = cookieRehearsalStage(ctx, "snapshot"); !staged) return fail(staged.error());
    const char* source = exportRun     ? "before_cookie_export"
                         : commitStep ? "before_cookie_import"
                                      : "before_cookie_rehearsal";
    auto info = createSnapshot(limited, manager_.root, profile, runtime, source);
    if (!info) return fail(info.error());
    // Stored before the later steps can fail, so the caller learns which snapshot exists even when
    // the run ends in an error.
    out.result.beforeSnapshotId = info->id;
    if (auto backed = cookieRehearsalBackup(ctx, info->id); !backed) return fail(backed.error());
    auto read = readSnapshotManifest(manager_.root, profileId, info->id);
    if (!read) return fail(read.error());
    snapshot.emplace(std::move(*read));
    auto made = makeCookieStagedCopy(manager_.root, profileId, snapshot->manifest);
    if (!made) return fail(made.error());
    const std::string dir = *made;
    // Recorded before extraction, so a partly extracted copy is removed too.
    stagedDir = dir;
    if (auto extracted = extractCookieStagedCopy(limited, *snapshot, dir); !extracted) return extracted;
    if (auto sessions = runCookieStageBrowsers(limited, dir, startBrowser, {writeStep, verifyStep}, browser);
        !sessions) {
      return fail(sessions.error());
    }
    // Reached when both sessions have passed. The commit gets the live path and the staged
    // directory together, still under the gate and the time limit.
    if (commitStep) {
      if (auto committed = commitStep(limited, runtime, dataPath, dir, profile, snapshot->manifest); !committed) {
        return fail(committed.error());
      }
    }
    return {};
  };
  auto ran = run();
  if (!ran) out.error = ran.error();
  const bool succeeded = ran.has_value();

  if (stagedDir) {
    // Takes no context, so a cancelled or timed-out run still removes its copy.
    if (auto removed = safeRemoveSnapshotTree(manager_.root, *stagedDir); removed) {
      out.result.discarded = true;
    } else {
      out.result.cleanupPending = true;
      // A failed removal turns an otherwise good run into an error. With a commit step the text
      // asks for a check of the commit state, since the commit may already have taken effect.
      out.error = joinOptional(out.error,
                               api(500, "cookie_rehearsal_cleanup_failed",
                                   commitStep ? "Cookie 写入副本清理失败；请保留数据根并重启核对提交状态"
                                              : "Cookie 排演副本清理失败；原环境未发布，请保留数据根并重启核对"));
    }
    if (commitStep) {
      // The commit audits its own outcome.
    } else if (exportRun) {
      // The live data is checked again after the copy is gone, and a failure here turns ok below
      // to false.
      if (!out.error && succeeded && out.result.discarded) {
        if (auto verified = exportRun->verify(limited, manager_, runtime, dataPath, profile, browser); !verified) {
          out.error = verified.error();
        }
      }
      const bool ok = !out.error && succeeded && out.result.discarded;
      // Audited for success and failure alike. The result is dropped after this, because a failed
      // audit also makes the export fail.
      if (auto audited = exportRun->audit(limited, manager_, runtime, ok, profile); !audited) {
        out.error = joinOptional(out.error, audited.error());
      }
      if (out.error) exportRun->dropResult();
    } else {
      const bool ok = !out.error && succeeded;
      // The mutation body is empty on purpose: the call is made for its audit entry and changes no
      // data of its own.
      auto audited = mutate(manager_.store, ok ? "cookies_rehearsal_completed" : "cookies_rehearsal_failed", "profile",
                            profileId,
                            ok ? "Cookie 副本排演通过且副本已清理；未导入原环境，不记录 Cookie 内容"
                               : "Cookie 副本排演未完成；未导入原环境，不记录 Cookie 内容或协议错误",
                            [](Database&) -> Result<void> { return {}; });
      if (!audited) out.error = joinOptional(out.error, audited.error());
    }
  } else if (exportRun && out.error) {
    // The export failed before a staged copy existed; there is nothing to remove or audit, but its
    // result must still go.
    exportRun->dropResult();
  }
  // Ends the manifest and the archive key it carries while the gate is still held.
  snapshot.reset();
  finish();
  return out;
}

// The budget is tested before the directory is made, so a full volume leaves nothing to clean up.
Result<std::string> makeCookieStagedCopy(const std::string& root, const std::string& profileId,
                                         const snapshotManifest& manifest) {
  auto parent = restoreParent(root, profileId);
  if (!parent) return fail(parent.error());
  if (auto budget = checkDiskBudget(*parent, diskBudgetRequirement(manifest.plainBytes)); !budget) {
    return fail(budget.error());
  }
  std::string dir = *parent + "/.restore-" + newID();
  if (auto made = platform::createPrivateDirectory(dir, "the staged cookie copy"); !made) return fail(made.error());
  return dir;
}

// Verification and extraction are one pass. Whatever a failed pass leaves in dir is not removed
// here; the engine does that, having recorded the path first.
Result<void> extractCookieStagedCopy(const Context& ctx, const SnapshotManifestRead& snapshot, const std::string& dir) {
  if (auto extracted =
          verifySnapshotArchiveWithTree(ctx, snapshot.archivePath, snapshot.key.bytes(), &dir, nullptr, snapshot.manifest);
      !extracted) {
    return fail(snapshotExtractionError(extracted.error(),
                                        api(422, "snapshot_corrupt", "Cookie 排演快照校验或展开失败，原环境未修改")));
  }
  return {};
}

// Reads the profile and runtime record from the store again and does not rely on the copies taken
// with the gate.
Result<void> CookieStagingService::verifyCookieSelectionCurrent(const Context& ctx,
                                                                const std::optional<ProfileRuntimeVersion>& runtime,
                                                                const std::string& dataPath,
                                                                const cookieRehearsalInput& expectation,
                                                                const Profile& profile, const Browser& browser) {
  if (ctx.done()) return fail(cancelled());
  auto fresh = getProfile(manager_.store, profile.id);
  if (!fresh) return fail(fresh.error());
  auto freshRuntime = profileRuntimeVersion(manager_.store, profile.id);
  if (!freshRuntime || fresh->deletedAt || fresh->updatedAt != expectation.expectedUpdatedAt ||
      fresh->browser != profile.browser || !runtimeEqual(*freshRuntime, runtime)) {
    return fail(conflict("环境配置或浏览器版本已变化，请重新预览"));
  }
  auto version = inspectProfileDataVersion(dataPath);
  if (!version) return fail(version.error());
  if (version->marker != browser.Version) return fail(conflict("环境浏览数据版本已变化，请重新预览"));
  auto cookies = inspectCookieClearFile(dataPath);
  // A missing cookie file is an error here, unlike in the engine's digest check, which accepts it
  // when the expectation is empty.
  if (!cookies) return fail(cookies.error());
  if (cookies->preview.sha256 != expectation.expectedCookieSHA256) {
    return fail(conflict("原 Cookie 数据已变化，请重新预览"));
  }
  // Asked again because the reads above take time and the caller acts on the answer straight away.
  if (ctx.done()) return fail(cancelled());
  return {};
}

// An import id takes precedence over a rehearsal id, and with neither there is no job to update,
// which counts as success.
Result<void> CookieStagingService::cookieRehearsalStage(const Context& ctx, std::string_view stage) {
  if (!textValue(ctx, &cookieImportTaskKey).empty()) {
    if (cookieImportStage) return cookieImportStage(ctx, stage);
    return fail(cancelled());
  }
  const std::string jobId = textValue(ctx, &cookieRehearsalTaskKey);
  if (jobId.empty()) return {};
  if (ctx.done()) return fail(cancelled());
  auto touched = manager_.store.withConnection([&](Database& db) {
    const SqlValue args[] = {std::string(stage), now(), jobId};
    return db.execute("UPDATE cookie_rehearsal_jobs SET stage=?,updated_at=? WHERE id=? AND state='running'", args);
  });
  // The UPDATE matches a running row only, so 0 rows means the job is gone or has ended; the run
  // is then treated as cancelled.
  if (!touched || *touched != 1) return fail(cancelled());
  return {};
}

// Follows the same rules as cookieRehearsalStage, and stores the snapshot id before the copy is
// made, so a running job names its backup from then on.
Result<void> CookieStagingService::cookieRehearsalBackup(const Context& ctx, const std::string& snapshotId) {
  if (!textValue(ctx, &cookieImportTaskKey).empty()) {
    if (cookieImportBackup) return cookieImportBackup(ctx, snapshotId);
    return fail(cancelled());
  }
  const std::string jobId = textValue(ctx, &cookieRehearsalTaskKey);
  if (jobId.empty()) return {};
  if (ctx.done()) return fail(cancelled());
  auto touched = manager_.store.withConnection([&](Database& db) {
    const SqlValue args[] = {snapshotId, now(), jobId};
    return db.execute("UPDATE cookie_rehearsal_jobs SET before_snapshot_id=?,updated_at=? WHERE id=? AND state='running'",
                      args);
  });
  if (!touched || *touched != 1) return fail(cancelled());
  return {};
}

}  // namespace halvestra

namespace halvestra {

// Compares four tree readings: a is the extracted backup, b the live data, c the candidate with
// the new database, d the live data again. a must equal b and d, and c may differ from a at the
// cookie location alone.
Result<std::string> CookieStagingService::prepareCookiePublication(
    const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime, const std::string& dataPath,
    const std::string& stagedDir, const cookieRehearsalInput& expectation, const Profile& profile,
    const std::string& backupSnapshotId, std::string& candidate) {
  // Cleared first, so a failure before the directory exists leaves the caller with an empty path.
  candidate.clear();
  // The first proof compares the staged copy with the live data and fixes the location and hash
  // that the later steps are held to.
  auto proofOne = inspectCookiePublication(ctx, dataPath, stagedDir, expectation.source.cookies);
  if (!proofOne) return fail(proofOne.error());
  auto backup = readSnapshotManifest(manager_.root, profile.id, backupSnapshotId);
  if (!backup) return fail(backup.error());
  const snapshotManifest& m = backup->manifest;
  if (m.browser != profile.browser) {
    return fail(api(409, "snapshot_browser_mismatch", "快照浏览器产品与当前环境不一致，原数据未修改"));
  }
  // With a runtime record both version fields must match it. Without one the manifest must carry
  // an empty version and format 0, so a versioned backup is refused for an unversioned profile.
  if (runtime ? (m.browserVersion != runtime->browserVersion || m.dataFormatVersion != runtime->dataFormatVersion)
              : (!m.browserVersion.empty() || m.dataFormatVersion != 0)) {
    return fail(api(409, "snapshot_version_mismatch",
                    runtime ? "快照与当前浏览器数据版本不同，原数据未修改；请使用匹配的版本恢复"
                            : "当前环境缺少相同的浏览器版本记录，原数据未修改"));
  }
  auto parent = restoreParent(manager_.root, profile.id);
  if (!parent) return fail(parent.error());
  if (auto budget = checkDiskBudget(*parent, diskBudgetRequirement(m.plainBytes)); !budget) {
    return fail(budget.error());
  }
  const std::string dir = *parent + "/.restore-" + newID();
  if (auto made = platform::createPrivateDirectory(dir, "the cookie publication copy"); !made) return fail(made.error());
  // Published to the caller as soon as the directory exists, so the path is known if its removal
  // fails later.
  candidate = dir;
  auto build = [&]() -> Result<void> {
    if (auto extracted = verifySnapshotArchiveWithTree(ctx, backup->archivePath, backup->key.bytes(), &dir, nullptr, m);
        !extracted) {
      return fail(snapshotExtractionError(extracted.error(),
                                          api(422, "snapshot_corrupt", "Cookie 发布副本快照校验失败，原环境未发布")));
    }
    auto a = cookiePublicationTree(ctx, dir);
    if (!a) return fail(a.error());
    auto b = cookiePublicationTree(ctx, dataPath);
    // A live tree that cannot be read is reported as the same conflict as one that differs from
    // the backup.
    if (!b || *a != *b) return fail(conflict("原浏览数据与提交前备份不一致，请重新核对"));
    auto source = cookieLocationPath(stagedDir, proofOne->location);
    if (!source) return fail(source.error());
    auto target = cookieLocationPath(dir, proofOne->location);
    if (!target) return fail(target.error());
    std::error_code ec;
    // The backup may lack the folder of the cookie database, for instance if the profile had no
    // such file when it was taken.
    std::filesystem::create_directories(std::filesystem::path(*target).parent_path(), ec);
    if (ec) return fail(systemError("create the cookie publication directories", ec.value()));
    // Passes the hash from the first proof, tying the copied file to the staged database that was
    // inspected.
    if (auto copied = copyCookiePublicationFile(ctx, *source, *target, proofOne->candidateSHA256); !copied) {
      return fail(copied.error());
    }
    auto c = cookiePublicationTree(ctx, dir);
    if (!c || !cookiePublicationTreeMatches(*a, *c, proofOne->location)) {
      return fail(conflict("Cookie 发布副本含有其他数据变化，原环境未发布"));
    }
    // The second proof runs on the candidate itself, not the staged copy. Its original hash must
    // equal the previewed one, and its candidate hash and location those of the first proof.
    auto proofTwo = inspectCookiePublication(ctx, dataPath, dir, expectation.source.cookies);
    if (!proofTwo) return fail(proofTwo.error());
    if (proofTwo->originalSHA256 != expectation.expectedCookieSHA256 ||
        proofTwo->candidateSHA256 != proofOne->candidateSHA256 || proofTwo->location != proofOne->location) {
      return fail(conflict("原 Cookie 或发布副本已变化，请重新核对"));
    }
    // Copying and hashing take time, so the live tree is read once more to catch a change made
    // since b.
    auto d = cookiePublicationTree(ctx, dataPath);
    if (!d || *a != *d) return fail(conflict("原浏览数据已变化，未发布 Cookie"));
    // The store is asked last, so an edit to the profile or a new runtime record made during the
    // build still stops the publication.
    auto fresh = getProfile(manager_.store, profile.id);
    if (!fresh) return fail(fresh.error());
    auto freshRuntime = profileRuntimeVersion(manager_.store, profile.id);
    if (!freshRuntime || fresh->updatedAt != expectation.expectedUpdatedAt || fresh->browser != profile.browser ||
        !runtimeEqual(*freshRuntime, runtime)) {
      return fail(conflict("环境配置或浏览器版本已变化，未发布 Cookie"));
    }
    if (ctx.done()) return fail(cancelled());
    // Every directory of the candidate, the copied database's included, is on disk before the
    // exchange can name it.
    return syncTreeDirectories(dir);
  };
  auto built = build();
  if (built) return candidate;
  // After a clean removal the path is cleared and the build error is returned unchanged.
  if (auto removed = safeRemoveSnapshotTree(manager_.root, dir); removed) {
    candidate.clear();
    return fail(built.error());
  }
  // The candidate path stays set here so the caller can find the leftover directory. The cleanup
  // error comes first, with the build error joined behind it.
  return fail(join(api(500, "cookie_import_cleanup_failed",
                       "Cookie 发布副本清理未完成；原环境未发布，请保留数据根并重启核对"),
                   built.error()));
}

}  // namespace halvestra
