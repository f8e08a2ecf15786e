/*
 * Runs version 1 cookie imports as background tasks. A submission stores a queued row and starts a
 * task named after the job id; the task moves the row to running, opens the sealed input, passes
 * it to the commit pipeline and records the outcome. The constructor hands the staging and commit
 * services callbacks that write stage, backup, plan, publication and commit marks into that row,
 * and the stage and backup callbacks find the row through the job id carried in the context.
 * Submit and cancel hold the manager's mutex, but a run does not take it here, so the stored state
 * decides a race between the two.
 */
#include "cookies/import/cookie_import_service.h"

#include <chrono>
#include <mutex>

#include "core/audit.h"
#include "core/ids.h"
#include "core/startup_events.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

constexpr auto kTaskLimit = 120s;

Error cancelled() {
  return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"});
}

// An empty result means the context belongs to no import job; the stage and backup reports then
// pass without touching the table.
std::string taskJob(const Context& ctx) {
  const std::string* v = ctx.valueAs<std::string>(&cookieImportTaskKey);
  return v ? *v : std::string();
}

// The engine's view of the job store: the rows as this family reads and proves them.
class storedImportJobs final : public cookieImportJobStore {
 public:
  explicit storedImportJobs(Store& store) : store_(store) {}
  Result<cookieImportJob> getCookieImportJob(const std::string& jobId) override {
    return halvestra::getCookieImportJob(store_, jobId);
  }
  Result<void> validateCookieImportPolicyRow(const cookieImportJob& job) override {
    // The proven credential is dropped here: the caller learns just whether the row passed.
    auto checked = store_.withConnection([&](Database& db) { return halvestra::validateCookieImportPolicyRow(db, job); });
    if (!checked) return fail(checked.error());
    return {};
  }

 private:
  Store& store_;
};

}  // namespace

// commit_ is built on staging_, so staging_ has to stay declared before it in the class. The
// callbacks below capture this, which holds because the class can be neither copied nor assigned.
CookieImportService::CookieImportService(Manager& manager)
    : manager_(manager), staging_(manager), commit_(staging_), jobs_(std::make_shared<storedImportJobs>(manager.store)),
      v2_(manager), tasks_(manager, {}) {
  staging_.cookieImportStage = [this](const Context& ctx, std::string_view stage) {
    return cookieImportStage(ctx, stage);
  };
  staging_.cookieImportBackup = [this](const Context& ctx, const std::string& id) {
    return cookieImportBackup(ctx, id);
  };
  commit_.recordCookieImportPlan = [this](const std::string& jobId, const cookieRehearsalInput& input,
                                          const cookieConflictPlan& plan) {
    return halvestra::recordCookieImportPlan(manager_.store, jobId, input, plan);
  };
  // The publication has to be bound before the commit mark: markCookieImportCommitted refuses a
  // row that lacks a valid publication id or before-snapshot id.
  commit_.prepareCookieImportPublication = [this](const std::string& jobId, const std::string& publicationId,
                                                  const std::string& snapshotId) {
    return halvestra::prepareCookieImportPublication(manager_.store, jobId, publicationId, snapshotId);
  };
  commit_.markCookieImportCommitted = [this](const std::string& jobId) {
    return halvestra::markCookieImportCommitted(manager_.store, jobId);
  };
  // A test build dies at every stage of the exchange that a crash test names.
  commit_.testCheckpoint = [](const std::string& stage) -> Result<void> {
    faultPoint("cookie_import_" + stage);
    return {};
  };
}

// The task group, declared last, cancels the tasks still running and waits for them first.
CookieImportService::~CookieImportService() = default;

Result<cookieImportJob> CookieImportService::submitCookieImport(const cookieRehearsalInput& input) {
  return submitCookieImportPolicyScope(cookiePolicyReject, "", input);
}

Result<cookieImportJob> CookieImportService::submitPublicCookieSkipImport(const cookieRehearsalInput& input) {
  return submitCookieImportPolicyScope(cookiePolicySkipExisting, cookieSkipScope, input);
}

Result<cookieImportJob> CookieImportService::submitCookieImportPolicyScope(std::string_view policy,
                                                                           std::string_view scope,
                                                                           const cookieRehearsalInput& input) {
  // The lock covers the closing check, the insert and the task start. A cancel takes the same
  // mutex, so it cannot fall between the stored row and its registered task.
  std::unique_lock lock(manager_.mu);
  if (manager_.closing) return fail(conflict("Agent 正在关闭"));
  auto created = createCookieImportJobPolicyScope(manager_.store, input, policy, scope);
  if (!created) return fail(created.error());
  // False means the request key already named a job. Its stored row goes back as it is and no
  // second task starts, even if the first is still running.
  if (!created->second) return created->first;
  const cookieImportJob job = created->first;
  // The limit counts from submission, so time spent waiting for the thread to start comes out of
  // the 120 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kTaskLimit;
  // No task (no thread could be made): the job stays queued and the next start ends it
  // "interrupted".
  (void)tasks_.startLocked(TaskStart{.name = job.id,
                                     .run =
                                         [this, job, deadline](const Context& task) {
                                           auto [ctx, cancel] = withDeadline(task, deadline);
                                           runTask(ctx, job);
                                           cancel();
                                         }},
                           Error::fromApi(conflict("Agent 正在关闭")));
  return job;
}

// The test hook is copied once per run, so replacing it later does not affect a run under way. No
// caller waits for this result, so a failure to begin or record the job is reported as a startup
// event instead.
void CookieImportService::runTask(const Context& ctx, const cookieImportJob& job) {
  const std::string policy = job.conflictPolicy;
  writeFunction write = [this, policy, testing = writeForTesting](const Context& c, const cookieRehearsalInput& in) {
    if (testing) return testing(c, policy, in);
    return commit_.commitProfileCookiesPolicy(c, policy, in);
  };
  if (auto ran = executeCookieImportRun(ctx, write, job); !ran) {
    reportStartup("cookie_import_task_record_failed", "Cookie 导入任务状态未保存；请保留数据根并重启核对，不会自动重放");
  }
}

Result<void> CookieImportService::executeCookieImportRun(const Context& ctx, const writeFunction& write,
                                                         const cookieImportJob& job) {
  auto begun = beginCookieImportJob(manager_.store, job.id);
  if (!begun) return fail(begun.error());
  // The row was no longer queued, for example because a cancel ended it before the task got going.
  // Its state is already settled, so there is no outcome to record.
  if (!*begun) return {};

  std::optional<Error> runError;
  cookieCommitResult result;
  auto input = cookieImportPayload(manager_.store, job.id);
  if (!input) {
    runError = input.error();
  } else {
    const int64_t nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
    auto row = getCookieImportJob(manager_.store, job.id);
    // The checks run in order: input, row, then the row's proof. The first failure becomes the
    // recorded error, and the write starts after the three have passed. Creation validated with 0
    // as the time; this call passes the current time.
    if (auto valid = validateCookieRehearsal(nowUnix, *input); !valid) {
      runError = valid.error();
    } else if (!row) {
      runError = row.error();
    } else if (auto checked = jobs_->validateCookieImportPolicyRow(*row); !checked) {
      runError = checked.error();
    } else {
      // Two values travel with the write: the binding, through which the job's row can be read and
      // proven again under the policy it was stored with, and the job id that taskJob looks up.
      const Context bound =
          withValue(ctx, &cookieImportTaskPolicyKey, cookieImportTaskPolicyBinding{jobs_, job.id, row->conflictPolicy});
      const Context jobCtx = withValue(bound, &cookieImportTaskKey, job.id);
      cookieCommitOutcome outcome = write(jobCtx, *input);
      runError = outcome.error;
      result = outcome.result;
    }
    // The opened input holds plain cookie values, so they are wiped whether or not the write ran.
    for (cookieInputRecord& r : input->source.cookies) r.wipe();
  }
  // A commit outranks a cancel: once the result says committed, an ended context is ignored.
  // Otherwise the ended context replaces whatever error the write gave, and NoOp is cleared
  // because finishCookieImportJob refuses a no-op that comes with an error.
  if (!result.Committed && ctx.done()) {
    runError = cancelled();
    result.NoOp = false;
  }
  // finishCookieImportJob refuses a committed result while the row is uncommitted, so the mark is
  // made sure of first. Repeating it sets cleanup_pending back to 1; finishing with CleanupPending
  // false then turns it to 0 and the stage to "succeeded".
  if (result.Committed) {
    if (auto marked = markCookieImportCommitted(manager_.store, job.id); !marked) return fail(marked.error());
  }
  return finishCookieImportJob(manager_.store, job.id, runError, result);
}

Result<cookieImportJob> CookieImportService::cancelCookieImport(const std::string& id) {
  return cancelCookieImportScope(id, cookiePolicyReject, "");
}

Result<cookieImportJob> CookieImportService::cancelPublicCookieSkipImport(const std::string& id) {
  return cancelCookieImportScope(id, cookiePolicySkipExisting, cookieSkipScope);
}

Result<cookieImportJob> CookieImportService::cancelCookieImportScope(const std::string& id, std::string_view policy,
                                                                     std::string_view scope) {
  std::lock_guard lock(manager_.mu);
  // Reading through the scope first answers 404 for a job of another family before anything is
  // changed.
  auto job = getCookieImportJobScope(manager_.store, id, policy, scope);
  if (!job) return fail(job.error());
  auto after = requestCookieImportCancelVersion(manager_.store, id, 1);
  if (!after) return fail(after.error());
  // A queued job is now "cancelled" and a running one "cancelling". A job that had already
  // succeeded or failed keeps its state, and its task is left alone.
  if (after->state == "cancelled" || after->state == "cancelling") {
    (void)tasks_.cancelLocked(id);
  }
  return after;
}

Result<cookieImportJob> CookieImportService::getPublicCookieImportJob(const std::string& id) {
  return getCookieImportJobScope(manager_.store, id, cookiePolicyReject, "");
}

Result<cookieImportJob> CookieImportService::getPublicCookieSkipImportJob(const std::string& id) {
  return getCookieImportJobScope(manager_.store, id, cookiePolicySkipExisting, cookieSkipScope);
}

Result<std::vector<cookieImportJob>> CookieImportService::listPublicCookieImportJobs(const std::string& profileId,
                                                                                    int64_t limit) {
  return listCookieImportJobsScope(manager_.store, profileId, limit, cookiePolicyReject, "");
}

Result<std::vector<cookieImportJob>> CookieImportService::listPublicCookieSkipImportJobs(const std::string& profileId,
                                                                                        int64_t limit) {
  return listCookieImportJobsScope(manager_.store, profileId, limit, cookiePolicySkipExisting, cookieSkipScope);
}

Result<void> CookieImportService::cookieImportStage(const Context& ctx, std::string_view stage) {
  const std::string id = taskJob(ctx);
  if (id.empty()) return {};
  if (ctx.done()) return fail(cancelled());
  // Check and write are one statement: if a cancel has moved the row to "cancelling", no row
  // matches and the pipeline gets 408 at its next stage, even before its context ends.
  auto changed = manager_.store.withConnection([&](Database& db) {
    const SqlValue args[] = {std::string(stage), now(), id};
    return db.execute(
        "UPDATE cookie_import_jobs SET stage=?,updated_at=? WHERE id=? AND input_version=1 AND state='running' AND "
        "committed=0",
        args);
  });
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(cancelled());
  return {};
}

Result<void> CookieImportService::cookieImportBackup(const Context& ctx, const std::string& snapshotId) {
  const std::string id = taskJob(ctx);
  if (id.empty()) return {};
  if (ctx.done()) return fail(cancelled());
  if (!isID(snapshotId)) return fail(bad("导入备份 ID 无效"));
  // The empty publication_id in the condition freezes the snapshot: once a publication is bound,
  // the backup it was bound with can no longer be replaced.
  auto changed = manager_.store.withConnection([&](Database& db) {
    const SqlValue args[] = {snapshotId, now(), id};
    return db.execute(
        "UPDATE cookie_import_jobs SET before_snapshot_id=?,updated_at=? WHERE id=? AND input_version=1 AND "
        "state='running' AND publication_id=''",
        args);
  });
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(cancelled());
  faultPoint("cookie_import_backup_recorded");
  return {};
}

}  // namespace halvestra
