/*
 * Keeps snapshot and restore jobs as rows of snapshot_jobs and runs them. submitSnapshotJob
 * inserts a queued row and hands a copy to a worker, which claims the row, does the work and
 * writes the outcome together with an audit entry. Each state change is an UPDATE that names the
 * state it expects, so the row itself decides who may go on. recoverSnapshotJobs has to run at
 * start-up before any job is submitted, because it ends every queued or running row, whoever owns
 * it.
 */
#include "profiledata/snapshot_jobs.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/platform/data_tree.h"
#include "profiledata/profile_data_service.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "profiledata/snapshot_restore.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// scanSnapshotJob reads these by position, so a column added, removed or moved here needs the same
// change there, including its count of 14.
constexpr std::string_view kColumns =
    "id,request_key,kind,profile_id,target_snapshot_id,state,stage,created_at,updated_at,finished_at,"
    "result_snapshot_id,before_snapshot_id,error_code,error_message";
// The pauses between tries run 200, 400, 800, 1600 and 3200 ms, then stay at 5000.
constexpr std::chrono::milliseconds kEndRetryPauseLimit{5000};
constexpr std::string_view kInterruptedMessage = "Agent 在快照任务完成前退出；请核对快照列表及环境数据，不要直接重放恢复";

Result<SnapshotJob> scanSnapshotJob(const Row& r) {
  if (r.size() != 14) return fail("snapshot job row has the wrong shape");
  SnapshotJob j;
  j.id = textOf(r[0]);
  j.requestKey = textOf(r[1]);
  j.kind = textOf(r[2]);
  j.profileId = textOf(r[3]);
  j.targetSnapshotId = textOf(r[4]);
  j.state = textOf(r[5]);
  j.stage = textOf(r[6]);
  j.createdAt = textOf(r[7]);
  j.updatedAt = textOf(r[8]);
  // NULL means the job has not ended; finishedAt then stays unset, which a client can tell apart
  // from an empty string.
  if (!std::holds_alternative<std::monostate>(r[9])) j.finishedAt = textOf(r[9]);
  j.resultSnapshotId = textOf(r[10]);
  j.beforeSnapshotId = textOf(r[11]);
  j.errorCode = textOf(r[12]);
  j.errorMessage = textOf(r[13]);
  return j;
}

// The condition is pasted into the statement as it stands, so callers pass fixed text and bind
// their values through question marks.
std::string selectSQL(std::string_view where) {
  return "SELECT " + std::string(kColumns) + " FROM snapshot_jobs WHERE " + std::string(where);
}

// state, code and message of a failed job: a coded refusal keeps its code and message (a
// cancellation is recorded as a failure, the table having no such state); anything else is the
// generic failure.
struct Failure {
  std::string code;
  std::string message;
};
Failure failureOf(const Error& err) {
  if (const apiError* e = findApiError(err)) return {e->Code, e->Message};
  // The text of an uncoded error is dropped here: neither the job row nor the audit entry will
  // show it.
  return {"internal_error", "本地任务执行失败，请检查磁盘和任务记录"};
}

bool newerFirst(const SnapshotJob& a, const SnapshotJob& b) {
  // compareStamps compares the times, not the text: 00:00:00.5Z is newer than 00:00:00Z although
  // it sorts before it as a string. Equal times fall through to the id.
  if (auto order = compareStamps(a.createdAt, b.createdAt); order && *order != std::strong_ordering::equal) {
    return *order == std::strong_ordering::greater;
  } else if (!order && a.createdAt != b.createdAt) {
    // When the stamps cannot be compared as times, their text decides.
    return a.createdAt > b.createdAt;
  }
  return a.id > b.id;
}

}  // namespace

Result<std::pair<bool, SnapshotJob>> createSnapshotJob(Store& store, const std::string& kind,
                                                       const std::string& profileId,
                                                       const std::string& targetSnapshotId,
                                                       const std::string& requestKey) {
  if (kind != "snapshot" && kind != "restore") return fail(bad("快照任务类型无效"));
  // A restore must name a snapshot and a snapshot job must not; a target given with kind
  // "snapshot" is refused, not ignored.
  const bool targetOk = kind == "restore" ? isID(targetSnapshotId) : targetSnapshotId.empty();
  if (!isID(profileId) || !isID(requestKey) || !targetOk) return fail(bad("环境、快照 ID 或请求键无效"));
  return store.withConnection([&](Database& db) -> Result<std::pair<bool, SnapshotJob>> {
    // The count of active jobs and the insert share this transaction, so that no other job for the
    // profile can slip in between them. The insert is the only write, so the returns before it
    // have nothing to undo.
    auto tx = Transaction::begin(db);
    if (!tx) return fail(dbErr(tx.error()));
    // Looked up before the profile checks so that a client repeating its request gets its job back
    // even if the profile has since gone to the recycle bin. Checked later, a job still queued
    // would also be refused on account of itself.
    auto existing = db.queryRow(selectSQL("request_key=?"), std::vector<SqlValue>{requestKey});
    if (!existing) return fail(dbErr(existing.error()));
    if (*existing) {
      auto job = scanSnapshotJob(**existing);
      if (!job) return fail(job.error());
      // A key stands for one exact request; any difference in kind, profile or target is a
      // conflict.
      if (job->kind != kind || job->profileId != profileId || job->targetSnapshotId != targetSnapshotId) {
        return fail(conflict("请求键已用于其他快照任务"));
      }
      return std::pair<bool, SnapshotJob>(false, std::move(*job));
    }
    auto profile = db.queryRow("SELECT deleted_at FROM profiles WHERE id=?", std::vector<SqlValue>{profileId});
    if (!profile) return fail(dbErr(profile.error()));
    if (!*profile) return fail(notFound());
    // deleted_at is NULL for a live profile; a value means it is in the recycle bin.
    if (!std::holds_alternative<std::monostate>((**profile)[0])) return fail(conflict("请先从回收站恢复环境"));
    // Counts both kinds, so a restore also blocks a snapshot of the same profile and the other way
    // round.
    auto active = db.queryRow("SELECT count(*) FROM snapshot_jobs WHERE profile_id=? AND state IN ('queued','running')",
                              std::vector<SqlValue>{profileId});
    if (!active) return fail(dbErr(active.error()));
    if (*active && intOf((**active)[0]) > 0) return fail(conflict("该环境已有快照或恢复任务在执行"));
    SnapshotJob job;
    job.id = newID();
    job.requestKey = requestKey;
    job.kind = kind;
    job.profileId = profileId;
    job.targetSnapshotId = targetSnapshotId;
    job.state = "queued";
    job.stage = "queued";
    job.createdAt = now();
    job.updatedAt = job.createdAt;
    // The finish time, result and error columns are not named and take the table's defaults.
    auto inserted = db.execute(
        "INSERT INTO snapshot_jobs(id,request_key,kind,profile_id,target_snapshot_id,state,stage,created_at,updated_at) "
        "VALUES(?,?,?,?,?,'queued','queued',?,?)",
        std::vector<SqlValue>{job.id, requestKey, kind, profileId, targetSnapshotId, job.createdAt, job.updatedAt});
    if (!inserted) return fail(dbErr(inserted.error()));
    if (auto r = tx->commit(); !r) return fail(dbErr(r.error()));
    return std::pair<bool, SnapshotJob>(true, std::move(job));
  });
}

Result<bool> beginSnapshotJob(Store& store, const std::string& id) {
  auto changed = store.withConnection([&](Database& db) {
    // The state condition is the claim: of two callers with the same id only one finds the row
    // queued and changes it, and the other gets false.
    return db.execute("UPDATE snapshot_jobs SET state='running',stage='validating',updated_at=? WHERE id=? AND state='queued'",
                      std::vector<SqlValue>{now(), id});
  });
  if (!changed) return fail(changed.error());
  return *changed == 1;
}

// Success does not prove that a row changed. A job that is no longer running matches nothing,
// keeps its stage and still gives no error.
Result<void> stageSnapshotJob(Store& store, const std::string& id, const std::string& stage) {
  auto changed = store.withConnection([&](Database& db) {
    return db.execute("UPDATE snapshot_jobs SET stage=?,updated_at=? WHERE id=? AND state='running'",
                      std::vector<SqlValue>{stage, now(), id});
  });
  if (!changed) return fail(changed.error());
  return {};
}

// Ends a running job and writes its audit entry in one transaction, so neither can exist without
// the other. A failed try commits nothing and may be repeated with the same arguments.
Result<void> finishSnapshotJob(Store& store, const std::string& id, const std::string& kind,
                               const std::string& profileId, const std::string& resultSnapshotId,
                               const std::string& beforeSnapshotId, const std::optional<Error>& failure) {
  std::string state = "succeeded";
  Failure f;
  if (failure) {
    state = "failed";
    f = failureOf(*failure);
  }
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // One stamp for both columns, so updated_at and finished_at are equal on an ended job.
    const std::string at = now();
    auto changed = db.execute(
        "UPDATE snapshot_jobs SET state=?,stage=?,updated_at=?,finished_at=?,result_snapshot_id=?,before_snapshot_id=?,"
        "error_code=?,error_message=? WHERE id=? AND state='running'",
        std::vector<SqlValue>{state, state, at, at, resultSnapshotId, beforeSnapshotId, f.code, f.message, id});
    if (!changed) return fail(changed.error());
    // executeSnapshotJob compares this exact text to tell a row that has moved on from a database
    // error worth another try; change both together.
    if (*changed != 1) return fail("snapshot job state changed");
    std::string action = kind;
    std::string detail;
    if (failure) {
      // Gives "snapshot_failed" or "restore_failed"; a success is audited under the plain kind.
      action += "_failed";
      detail = f.message;
    } else {
      detail = kind == "snapshot" ? "已创建本机加密浏览数据快照" : "已从本机加密快照恢复浏览数据，恢复前版本另存";
    }
    if (auto r = auditTx(db, action, "profile", profileId, detail); !r) return r;
    return tx->commit();
  });
}

Result<SnapshotJob> getSnapshotJob(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<SnapshotJob> {
    auto row = db.queryRow(selectSQL("id=?"), std::vector<SqlValue>{id});
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    return scanSnapshotJob(**row);
  });
}

Result<std::vector<SnapshotJob>> listSnapshotJobs(Store& store, const std::string& profileId, int64_t limit) {
  if (!profileId.empty() && !isID(profileId)) return fail(bad("环境 ID 无效"));
  // Out of range means the default, not the nearest bound: 500 gives 100, not 200.
  if (limit < 1 || limit > 200) limit = 100;
  auto rows = store.withConnection([&](Database& db) {
    // The condition "1" holds for every row. There is no LIMIT in the SQL, because the newest rows
    // are only known after the stamps have been compared below.
    return profileId.empty() ? db.query(selectSQL("1")) : db.query(selectSQL("profile_id=?"), std::vector<SqlValue>{profileId});
  });
  if (!rows) return fail(dbErr(rows.error()));
  std::vector<SnapshotJob> jobs;
  jobs.reserve(rows->size());
  for (const Row& r : *rows) {
    auto job = scanSnapshotJob(r);
    if (!job) return fail(job.error());
    jobs.push_back(std::move(*job));
  }
  // Stamps written without a fraction sort after those with one as text, so the order is taken
  // from the times they name.
  const size_t keep = std::min(jobs.size(), static_cast<size_t>(limit));
  // Orders only the first keep places; what lies behind them is in no particular order and is cut
  // off next.
  std::partial_sort(jobs.begin(), jobs.begin() + static_cast<ptrdiff_t>(keep), jobs.end(), newerFirst);
  jobs.resize(keep);
  return jobs;
}

// Looks at the disk first and writes the rows afterwards in one transaction. If that transaction
// fails, the jobs remain queued or running and a later call can take them up again.
Result<void> recoverSnapshotJobs(Store& store, const std::string& root) {
  auto rows = store.withConnection([&](Database& db) {
    return db.query("SELECT id,kind,profile_id FROM snapshot_jobs WHERE state IN ('queued','running')");
  });
  if (!rows) return fail(rows.error());
  struct Named {
    std::string id;
    std::string kind;
    bool completed = false;
  };
  std::vector<Named> jobs;
  for (const Row& r : *rows) {
    Named n{textOf(r[0]), textOf(r[1])};
    const std::string profileId = textOf(r[2]);
    auto base = snapshotBase(root, profileId);
    // The id becomes part of a path that is removed, so a row whose id is malformed gets no file
    // work. It is still marked interrupted.
    if (base && isID(n.id)) {
      // A removal that fails leaves the directory, which keeps the profile refused until a person
      // looks; it does not stop the start.
      (void)safeRemoveSnapshotTree(root, *base + "/.pending-" + n.id);
      // A directory under the bare job id is a finished snapshot; unfinished ones carry the
      // ".pending-" prefix.
      auto done = platform::entryStatus(*base + "/" + n.id);
      n.completed = done && done->kind == platform::EntryKind::Directory;
    }
    jobs.push_back(std::move(n));
  }
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::string at = now();
    auto changed = db.execute(
        "UPDATE snapshot_jobs SET state='interrupted',stage='interrupted',updated_at=?,finished_at=?,"
        "error_code='agent_restarted',error_message=? WHERE state IN ('queued','running')",
        std::vector<SqlValue>{at, at, std::string(kInterruptedMessage)});
    if (!changed) return fail(changed.error());
    for (const Named& n : jobs) {
      if (!n.completed) continue;
      // For a restore, the snapshot under the job's own id is the copy taken before restoring, not
      // the one being restored.
      const char* column = n.kind == "snapshot" ? "result_snapshot_id" : "before_snapshot_id";
      auto named = db.execute(std::string("UPDATE snapshot_jobs SET ") + column + "=? WHERE id=?",
                              std::vector<SqlValue>{n.id, n.id});
      if (!named) return fail(named.error());
    }
    return tx->commit();
  });
}

Result<SnapshotJob> ProfileDataService::submitSnapshotJob(const std::string& kind, const std::string& profileId,
                                               const std::string& targetSnapshotId, const std::string& requestKey) {
  // Held from the closing check until the worker has been started, as closingLocked and
  // startLocked both need it. Callers must not hold it already.
  std::lock_guard lock(manager.mu);
  if (manager.closingLocked()) return fail(conflict("Agent 正在关闭"));
  auto created = createSnapshotJob(store, kind, profileId, targetSnapshotId, requestKey);
  if (!created) return fail(created.error());
  // The key's earlier job is answered in whatever state it is now and gets no second worker.
  if (!created->first) return created->second;
  // The worker's lambda captures this by value, since it may run after this call has returned. It
  // also captures the service, which must outlive it.
  SnapshotJob job = created->second;
  // No worker (no thread could be made): the job stays queued and the next start marks it
  // interrupted.
  (void)jobs.startLocked(
      TaskStart{.run = [this, job](const Context& ctx) { executeSnapshotJob(job, ctx); }},
      Error::fromApi(conflict("Agent 正在关闭")));
  return created->second;
}

// pauses is the task's own context and is used only between tries to record the end, never for the
// work itself.
void ProfileDataService::executeSnapshotJob(const SnapshotJob& job, const Context& pauses) {
  // Without the claim nothing is run or recorded.
  auto claimed = beginSnapshotJob(store, job.id);
  if (!claimed || !*claimed) return;
  // The snapshot or restore gets a background context, so cancelling the task does not cut it off
  // halfway.
  const Context ctx = Context::background();
  std::string result;
  std::string before;
  std::optional<Error> failure;
  if (job.kind == "snapshot") {
    (void)stageSnapshotJob(store, job.id, "encrypting");
    // The snapshot carries the job's id, so that after a crash the job can name it.
    auto info = createProfileSnapshot(ctx, job.profileId, job.id);
    if (info) {
      result = info->id;
    } else {
      failure = info.error();
    }
  } else {
    (void)stageSnapshotJob(store, job.id, "restoring");
    SnapshotRestoreOutcome out = restoreProfileSnapshot(ctx, job.profileId, job.targetSnapshotId, job.id);
    // Taken before looking at the error: a restore can fail after saving the previous data, and
    // the job should then still name that copy.
    before = out.beforeSnapshotId;
    if (out.error) {
      failure = out.error;
    } else {
      result = out.snapshotId;
    }
  }
  // The outcome is fixed by now, so each try writes the same result with a fresh time. A row that
  // is no longer running counts as recorded, because trying again could not change it.
  auto recorded = [&] {
    auto r = finishSnapshotJob(store, job.id, job.kind, job.profileId, result, before, failure);
    return r || r.error().text() == "snapshot job state changed";
  };
  if (recorded()) return;
  // An end that cannot be written (a full disk, say) would leave the job "running" and refuse
  // the profile's next job until a restart. It is tried again, each pause twice the last up to a
  // few seconds, until it is written or the agent stops: shutdown cancels the task's context,
  // which ends the pauses, and waits for the task; the next start marks the job interrupted.
  auto pause = std::chrono::milliseconds(200);
  while (!pauses.waitFor(pause) && !recorded()) pause = std::min(pause * 2, kEndRetryPauseLimit);
}

}  // namespace halvestra
