// The plan step of version 2 imports, the target check it shares with the later steps (the one
// the staging library holds for every version 2 task), and the cancel and public reads of the
// local API's rows.
#include "cookies/documents/cookie_conflicts.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// Plans a queued import while holding the profile's data, and serves the cancel and the
// scope-limited reads around it. Planning reserves the data, moves the row to running, checks the
// target, chooses which source cookies to apply and records those positions. The reservation is
// registered in steps_ under the job id, which is the key the cancel uses to stop it. The public
// calls go through one scope check before they show or cancel a row.
Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error closingRefusal() { return Error::fromApi(conflict("Agent 正在关闭")); }
Error cookiesChanged() { return Error::fromApi(conflict("原 Cookie 数据已变化，请重新预览")); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

}  // namespace

Result<void> CookieImportV2Service::verifyCookieImportV2Target(const Context& ctx,
                                                               const std::optional<ProfileRuntimeVersion>& runtime,
                                                               const std::string& dir,
                                                               const cookieTaskV2Input& input,
                                                               const Profile& gateProfile) {
  return verifyCookieTaskV2Target(manager_.store, ctx, runtime, dir, input, gateProfile);
}

Result<cookieImportJob> CookieImportV2Service::planCookieImportV2Run(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(cancelled());
  auto job = getCookieImportJobV2(manager_.store, id);
  if (!job) return fail(job.error());
  // A row in another state, a finished one included, is answered as a cancelled request and
  // reserves nothing.
  if (job->state != "queued" && job->state != "running") return fail(cancelled());
  // The 15 seconds start before the reservation, so time spent obtaining it counts against the
  // step.
  auto [stepCtx, cancel] = withTimeout(ctx, 15s);
  auto gate = manager_.reserveSnapshotData(
      job->profileId,
      DataTask{.group = &steps_, .cancel = cancel, .refusal = closingRefusal(), .name = id});
  // The shared clean-up below is not reached from here, so the timeout has to be cancelled by
  // hand.
  if (!gate) {
    cancel();
    return fail(gate.error());
  }
  // The work sits in a lambda so that each early return still passes through the cancel and the
  // release after it.
  auto out = [&, &stepCtx = stepCtx]() -> Result<cookieImportJob> {
    if (stepCtx.done()) return fail(cancelled());
    // A row that is already running skips the start and is planned again from its payload.
    if (job->state == "queued") {
      auto began = beginCookieImportJobV2(manager_.store, id);
      if (!began) return fail(began.error());
      if (!*began) return fail(cancelled());
    }
    auto input = cookieImportPayloadV2(manager_.store, id, unixNow());
    if (!input) return fail(input.error());
    auto dir = profileDataPath(manager_.root, job->profileId);
    if (!dir) return fail(dir.error());
    if (auto t = verifyCookieImportV2Target(stepCtx, gate->runtimeVersion, *dir, *input, gate->profile); !t)
      return fail(t.error());
    std::vector<cookieConflictKey> keys;
    keys.reserve(input->source.cookies.size());
    // Keys keep the order of the source cookies.
    for (const auto& r : input->source.cookies) keys.push_back(cookieRecordKey(r.record));
    auto selection = planCookieConflictSelection(stepCtx, *dir, keys, input->conflictPolicy);
    // The context is asked before the selection's own error, so a stop or timeout in the middle is
    // reported as a cancellation and not as a read failure.
    if (stepCtx.done()) return fail(cancelled());
    if (!selection) return fail(selection.error());
    // The hash seen while selecting must be the one the request expected; otherwise the choices
    // would rest on a database the user never previewed.
    if (selection->targetSHA256 != input->expectedCookieSHA256) return fail(cookiesChanged());
    // The target is checked again because it may have changed while the selection was being worked
    // out.
    if (auto t = verifyCookieImportV2Target(stepCtx, gate->runtimeVersion, *dir, *input, gate->profile); !t)
      return fail(t.error());
    if (auto r = recordCookieImportPlanV2Context(manager_.store, stepCtx, id, selection->positions, *input); !r) {
      if (stepCtx.done()) return fail(cancelled());
      return fail(r.error());
    }
    // Read again because the job loaded at the top predates the start and the plan.
    return getCookieImportJobV2(manager_.store, id);
  }();
  cancel();
  gate->release();
  return out;
}

Result<cookieImportJob> CookieImportV2Service::cancelCookieImportV2(const std::string& id) {
  // The lock covers both the row change and the cancelLocked calls, which rely on the caller
  // holding it.
  std::lock_guard lock(manager_.mu);
  auto job = requestCookieImportCancelVersion(manager_.store, id, 2);
  // Running work is stopped only once the row itself says so; a refused or too late request leaves
  // it alone.
  if (job && (job->state == "cancelled" || job->state == "cancelling")) {
    (void)steps_.cancelLocked(id);
    (void)workers_.cancelLocked(id);
  }
  return job;
}

Result<cookieImportJob> CookieImportV2Service::getPublicCookieImportV2(const std::string& id) {
  auto job = getCookieImportJobV2(manager_.store, id);
  if (!job) return fail(job.error());
  // Rows of another scope are reported as not found, so the answer does not reveal that the id
  // exists.
  if (job->publicScope != cookieTaskV2LocalScope) return fail(notFound());
  return job;
}

Result<std::vector<cookieImportJob>> CookieImportV2Service::listPublicCookieImportV2(const std::string& profileId,
                                                                                     int64_t limit) {
  return listCookieImportJobsV2(manager_.store, profileId, limit, cookieTaskV2LocalScope);
}

Result<cookieImportJob> CookieImportV2Service::cancelPublicCookieImportV2(const std::string& id) {
  // Without this check a local caller could cancel an internal job by knowing its id.
  if (auto job = getPublicCookieImportV2(id); !job) return fail(job.error());
  return cancelCookieImportV2(id);
}

}  // namespace halvestra
