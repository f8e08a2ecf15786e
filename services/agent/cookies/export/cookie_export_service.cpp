/*
 * Runs each cookie export as a background job recorded in one database row. A submission previews
 * the profile's cookie database, compares it with what the client confirmed, then inserts a queued
 * row and starts its worker in one hold of the manager's mutex. The worker marks the row running,
 * reads the cookies through the staging engine, records one outcome and, after success, arms a
 * timer that discards the document if it is still unfetched at expiry. That mutex guards the
 * closing flag and the task groups, and is dropped before the export itself and before shutdown
 * waits, since workers and timers take it too.
 */
#include "cookies/export/cookie_export_service.h"

#include <mutex>

#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/startup_events.h"
#include "internal/base/digest.h"
#include "profiledata/pending_work.h"
#include "runtime/data_gate.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

constexpr auto kWorkerLimit = 180s;
constexpr std::string_view kClosing = "Agent正在关闭";

bool hasApiCode(const Error& e, std::string_view code) {
  const apiError* a = findApiError(e);
  return a && a->Code == code;
}

}  // namespace

apiError cookieExportUnsupported() {
  return apiError{422, "cookie_export_unsupported", "Cookie含值导出需要Windows受管浏览器"};
}

void installCookieExportFamily() {
  migrationFamilies().tableAuthentications["cookie_export_jobs"] = authenticateCookieExportRows;
  installPendingWorkTest(PendingWork::exportCopy, ensureNoPendingCookieExportTasks);
}

// Under mu once shutdown began, the workers and the timers are cancelled and refuse new work at
// the place of cookie exports; shutdown then waits there for the timers, and for the workers
// with the manager's operations.
CookieExportService::CookieExportService(Manager& manager)
    : manager_(manager),
      staging_(manager),
      retirements_(manager, {}),
      workers_(manager, {.name = "cookie exports", .cancelAt = ShutdownPhase::cancel}),
      timers_(manager, {.name = "cookie exports",
                        .cancelAt = ShutdownPhase::cancel,
                        .waitAtShutdown = true,
                        .countInOperations = false}) {}

CookieExportService::~CookieExportService() { close(); }

// Sets the flag and closes both groups in one hold of mu, so no start can slip in between. The
// waits come after mu is dropped: a worker arming its timer and a timer about to retire a result
// both take mu, so waiting with it held would deadlock.
void CookieExportService::close() {
  std::shared_ptr<Latch> workers, timers;
  {
    std::lock_guard lock(manager_.mu);
    closing_ = true;
    workers = workers_.closeLocked();
    timers = timers_.closeLocked();
  }
  workers->wait();
  timers->wait();
}

Result<cookieExportSourcePreview> CookieExportService::previewCookieExportSource(const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境ID无效"));
  auto gate = manager_.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  // The checks sit in a lambda so that each of their early returns still reaches the release
  // below.
  auto preview = [&]() -> Result<cookieExportSourcePreview> {
    const auto& runtime = gate->runtimeVersion;
    if (!runtime || runtime->browserProduct != gate->profile.browser || runtime->dataFormatVersion != 1) {
      return fail(conflict("浏览器数据版本不可核对，请保留环境数据"));
    }
    auto data = profileDataPath(manager_.root, profileId);
    if (!data) return fail(data.error());
    auto cookies = inspectCookieClearFile(*data);
    if (!cookies) return fail(cookies.error());
    // A count of 0 or 1001 refuses the whole preview; nothing is trimmed to fit.
    if (cookies->preview.count < 1 || cookies->preview.count > 1000) {
      return fail(bad("导出需要1–1000条持久非分区记录；不筛除超限或不支持记录"));
    }
    cookieExportSourcePreview p;
    p.profileId = gate->profile.id;
    p.updatedAt = gate->profile.updatedAt;
    p.browserVersion = runtime->browserVersion;
    p.cookieSHA256 = cookies->preview.sha256;
    p.cookieCount = cookies->preview.count;
    return p;
  }();
  gate->release();
  return preview;
}

Result<std::pair<bool, cookieExportJobMetadata>> CookieExportService::validatePublicCookieExportSource(
    const cookieExportTaskInput& input) {
  if (!cookieExportInputValid(input) || !input.PlaintextConfirmed) return fail(cookieExportTaskInvalid());
  // The key is looked up before the profile is touched, so a repeat gets its job's metadata even
  // if the profile has changed since. The same key with another input or scope is a conflict.
  auto existing = findCookieExportTaskByRequestKey(manager_.store, input.RequestKey);
  if (!existing) return fail(existing.error());
  if (*existing) {
    cookieExportTask& task = **existing;
    task.clear();
    if (task.envelope.Scope == cookieExportScopeLocal && task.envelope.Input == input) {
      return std::make_pair(true, task.envelope.Metadata);
    }
    return fail(conflict("请求键已绑定其他导出来源或权限"));
  }
  auto preview = previewCookieExportSource(input.ProfileID);
  if (!preview) return fail(preview.error());
  // The preview is taken afresh, and all three values must equal the confirmed ones; a change to
  // the profile record, the browser version or the cookies since the confirmation needs a new one.
  if (preview->updatedAt != input.UpdatedAt || preview->browserVersion != input.BrowserVersion ||
      preview->cookieSHA256 != input.CookieSHA256) {
    return fail(conflict("导出来源已变化，请重新预览并确认"));
  }
  return std::make_pair(false, cookieExportJobMetadata{});
}

Result<cookieExportJobMetadata> CookieExportService::submitPublicCookieExport(const cookieExportTaskInput& input) {
  {
    // Only an early refusal: mu is dropped for the slow checks, so the creation tests the flags
    // again.
    std::lock_guard lock(manager_.mu);
    if (manager_.closing || closing_) return fail(conflict(std::string(kClosing)));
  }
  // A repeat sent while the first create of its key is still being checked waits here and then
  // finds that create's job, instead of missing it and meeting the gate that the first one's
  // preview or worker holds. Creates under other keys go on meanwhile.
  KeyTurns::Turn turn = createTurns_.take(input.RequestKey);
  auto checked = validatePublicCookieExportSource(input);
  if (!checked) return fail(checked.error());
  if (checked->first) return checked->second;
  return submitCookieExportTaskScope(cookieExportScopeLocal, input);
}

Result<cookieExportJobMetadata> CookieExportService::submitCookieExportTaskScope(std::string_view scope,
                                                                                const cookieExportTaskInput& input) {
  // mu stays held from the insert to the registration of the worker. A cancel request also takes
  // mu, so it cannot find the new row while there is still no worker to interrupt.
  std::unique_lock lock(manager_.mu);
  if (manager_.closing || closing_) return fail(conflict(std::string(kClosing)));
  auto created = createCookieExportTaskScope(manager_.store, scope, input);
  if (!created) return fail(created.error());
  // The key already has a job; it is returned as it stands and gets no second worker.
  if (!created->first) return created->second;
  const cookieExportJobMetadata meta = created->second;
  if (auto started = startCookieExportTaskLocked(meta.ID); !started) return fail(started.error());
  return meta;
}

Result<void> CookieExportService::startCookieExportTaskLocked(const std::string& id) {
  const Error closing = Error::fromApi(conflict(std::string(kClosing)));
  if (manager_.closingLocked() || closing_) return fail(closing);
  if (workers_.runningLocked(id)) return fail(conflict("Cookie导出任务已在执行"));
  // The 180 seconds count from registration, so a thread that starts late has less time left.
  const auto deadline = std::chrono::steady_clock::now() + kWorkerLimit;
  // No worker (no thread could be made): the job stays queued until the next recovery pass
  // closes it.
  (void)workers_.startLocked(
      TaskStart{.name = id,
                .run =
                    [this, id, deadline](const Context& task) {
                      auto [ctx, cancel] = withDeadline(task, deadline);
                      // An error here means that the job's state could not be recorded. An export
                      // that merely failed is recorded as an outcome and counts as a normal
                      // return.
                      if (auto ran = runCookieExportTask(ctx, id); !ran) {
                        reportStartup(
                            "cookie_export_task_record_failed",
                            "Cookie导出任务待启动核对；请保留数据根，不会重放或返回未确认结果");
                      }
                      cancel();
                    }},
      closing);
  return {};
}

Result<void> CookieExportService::runCookieExportTask(const Context& ctx, const std::string& id) {
  Store& store = manager_.store;
  if (auto begun = beginCookieExportTask(store, id); !begun) {
    // A job cancelled while still queued can no longer begin. That is a normal end if the row says
    // "cancelled"; any other refusal is reported.
    if (ctx.done()) {
      auto current = getCookieExportTask(store, id);
      if (current) {
        current->clear();
        if (current->envelope.Metadata.State == "cancelled") return {};
      }
    }
    return fail(begun.error());
  }
  auto task = getCookieExportTask(store, id);
  if (!task) return fail(task.error());
  task->clear();
  const std::string scope = task->envelope.Scope;
  const cookieExportTaskInput input = task->envelope.Input;

  cookieExportOutput output;
  std::optional<Error> exportError;
  if (auto e = ctx.err()) {
    exportError = *e;
  } else {
    auto exported = exportProfileCookiesNative(
        staging_, ctx, cookieExportSelection{input.ProfileID, input.UpdatedAt, input.BrowserVersion, input.CookieSHA256});
    if (exported) {
      output = std::move(*exported);
    } else {
      exportError = exported.error();
    }
  }
  // Declared after the output, so it is destroyed first and wipes the values on every return
  // below.
  struct Wipe {
    cookieExportOutput& o;
    ~Wipe() { o.clear(); }
  } wipeOutput{output};

  // The cancel is recorded before the outcome, also when the deadline ended the context. Thus a
  // timeout moves the row from running to cancelling here and to cancelled in the finish.
  if (ctx.done()) {
    if (auto noted = cancelCookieExportTaskScope(store, id, ""); !noted) return fail(noted.error());
  }
  // Cleanup failure is tested before cancellation: if a cancelled export also leaves its copy
  // behind, the job must stay open as cleanup_pending and not close as cancelled.
  std::string_view outcome = "failed";
  if (!exportError && !ctx.done()) {
    outcome = "succeeded";
  } else if (exportError && hasApiCode(*exportError, "cookie_export_cleanup_failed")) {
    outcome = "cleanup_pending";
  } else if (ctx.done() || (exportError && (isContextError(*exportError) ||
                                            hasApiCode(*exportError, "request_cancelled")))) {
    outcome = "cancelled";
  }
  // The recorded state can differ from the outcome: a cancel that lands after the test above turns
  // "succeeded" into "cancelled", and then no timer is armed.
  auto finished = finishCookieExportTask(store, id, output.content, output.cookieCount, output.beforeSnapshotId,
                                         outcome);
  if (!finished) return fail(finished.error());
  if (finished->State != "succeeded") return {};
  // The timer gets a digest of the document, so it can recognise its result without keeping the
  // cookie values in memory.
  Sha256 sha;
  sha.update(output.content);
  const auto digest = sha.final();
  return scheduleCookieExportExpiry(
      cookieExportExpiryBinding{scope, input, *finished, std::vector<uint8_t>(digest.begin(), digest.end())});
}

Result<cookieExportJobMetadata> CookieExportService::requestCookieExportTaskCancelScope(const std::string& id,
                                                                                       std::string_view scope) {
  std::lock_guard lock(manager_.mu);
  auto meta = cancelCookieExportTaskScope(manager_.store, id, scope);
  if (!meta) return fail(meta.error());
  // A discarded result needs no interrupt here; its timer later finds the row discarded and ends.
  if (meta->State == "cancelling" || meta->State == "cancelled" || meta->State == "cleanup_pending") {
    (void)workers_.cancelLocked(id);
  }
  return meta;
}

Result<void> CookieExportService::scheduleCookieExportExpiry(const cookieExportExpiryBinding& given) {
  const cookieExportExpiryBinding binding = given;
  auto expires = stampTime(binding.meta.ExpiresAt);
  if (!expires || binding.meta.State != "succeeded") return fail(cookieExportTaskInvalid());
  std::lock_guard lock(manager_.mu);
  if (cookieExportExpiryOwner != this) return fail(cookieExportTaskInvalid());
  if (manager_.closingLocked() || closing_) return {};
  if (timers_.runningLocked(binding.meta.ID)) return fail(cookieExportTaskInvalid());
  // The timer waits on the steady clock for the time left now: a wall clock that is set back
  // meanwhile must not keep the values beyond their promised lifetime.
  const auto left = std::max(std::chrono::system_clock::duration::zero(), *expires - currentTime());
  const auto wait = expiryWaitForTesting ? expiryWaitForTesting(left)
                                         : std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  // A result that expires at 12:05:00 and is armed at 12:00:02 waits 298 seconds from here; one
  // already past its expiry waits zero.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto timer = [this, binding, deadline](const Context& ctx) {
    for (;;) {
      if (ctx.waitFor(deadline - std::chrono::steady_clock::now())) break;
      GroupTask retiring;
      {
        // The retirement is registered under mu after a last look at the closing flags, and mu is
        // dropped before the database write.
        std::lock_guard l(manager_.mu);
        if (manager_.closingLocked() || closing_ || ctx.done()) break;
        auto entered = retirements_.enterLocked(CancelFunc{}, cookieExportTaskInvalid());
        if (!entered) break;
        retiring = std::move(*entered);
      }
      const bool deadlinePassed = std::chrono::steady_clock::now() >= deadline;
      auto retired = retireExpiredCookieExport(manager_.store, ctx, binding, deadlinePassed);
      retiring.release();
      if (!retired) {
        // Stays silent only when the context has ended and the error is a context error, as in an
        // ordinary shutdown.
        if (!ctx.done() || !isContextError(retired.error())) {
          reportStartup("cookie_export_expiry_record_failed",
                        "导出结果到期退休未获确认；原凭据保持，等待明确取消或启动认证");
        }
        break;
      }
      // Goes round again only if the result was not retired and the steady deadline has not passed
      // yet.
      if (*retired || deadlinePassed) break;
    }
  };
  if (auto started = timers_.startLocked(TaskStart{.name = binding.meta.ID, .run = std::move(timer)},
                                         cookieExportTaskInvalid());
      !started) {
    return fail(cookieExportTaskInvalid());
  }
  return {};
}

}  // namespace halvestra
