/*
 * Runs cookie rehearsals as background jobs, with a row of cookie_rehearsal_jobs as the record of
 * each one. A submission inserts the row as queued with its input sealed and starts a worker; the
 * worker moves it to running, reads the input back from the row, lets the staging service write
 * and verify the cookies, and records the end. A cancel or the next start can end the row instead,
 * so these updates check the state they find, and the database settles who came first. Submitting,
 * cancelling and setting the closing flag take the manager's mutex, while closing waits for the
 * workers without it.
 */
#include "cookies/rehearsal/cookie_rehearsal_service.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/audit.h"
#include "core/ids.h"
#include "core/operations.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/startup_events.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

constexpr auto kJobLimit = 120s;
// scanCookieJob reads these 13 columns by position, r[0] to r[12], so a change of order or number
// has to be made in both. The sealed payload and fingerprint are left out and never reach a job
// object.
constexpr const char* kColumns =
    "id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,finished_at,before_snapshot_id,"
    "discarded,error_code,error_message";

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

cookieRehearsalJob scanCookieJob(const Row& r) {
  cookieRehearsalJob j;
  j.id = textOf(r[0]);
  j.requestKey = textOf(r[1]);
  j.profileId = textOf(r[2]);
  j.cookieCount = intOf(r[3]);
  j.state = textOf(r[4]);
  j.stage = textOf(r[5]);
  j.createdAt = textOf(r[6]);
  j.updatedAt = textOf(r[7]);
  // A NULL stays an empty optional, which marks a job that has not ended.
  if (!std::holds_alternative<std::monostate>(r[8])) j.finishedAt = textOf(r[8]);
  j.beforeSnapshotId = textOf(r[9]);
  j.discarded = intOf(r[10]) != 0;
  j.errorCode = textOf(r[11]);
  j.errorMessage = textOf(r[12]);
  return j;
}

// Run inside a transaction, this sees that transaction's own changes, which submission and cancel
// use to return the row as they leave it. A failed query and a missing row are told apart, the
// latter giving notFound.
Result<cookieRehearsalJob> readJob(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow(std::string("SELECT ") + kColumns + " FROM cookie_rehearsal_jobs WHERE id=?", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanCookieJob(**row);
}

void wipeBytes(std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t{0}); }

}  // namespace

// The workers are cancelled with the runtime's own work, but not counted in its operations:
// start-up's close of the local services has ended them before the manager shuts down.
CookieRehearsalService::CookieRehearsalService(Manager& manager)
    : manager_(manager), staging_(manager), workers_(manager, {.countInOperations = false}) {}

// Workers hold a pointer to the service, so it must not go before they have ended. Closing again
// after an explicit close is expected.
CookieRehearsalService::~CookieRehearsalService() { close(); }

// The mutex is held from the closing check until the worker is started, so close cannot slip in
// between and miss a worker.
Result<cookieRehearsalJob> CookieRehearsalService::submitCookieRehearsal(const cookieRehearsalInput& input) {
  std::lock_guard lock(manager_.mu);
  if (manager_.closing || closing_) return fail(conflict("Agent 正在关闭"));
  // The time passed here is 0; the worker validates the same input again with the current time.
  if (auto valid = validateCookieRehearsal(0, input); !valid) return fail(valid.error());
  // The digest is taken over the input written out again as JSON, so the layout of the client's
  // text does not matter, but a change in a written field, such as the expected update time, does.
  std::string canonical = json::write(json::toValue(input));
  Sha256 sha;
  sha.update(canonical);
  const std::array<uint8_t, 32> digest = sha.final();
  auto created = createCookieRehearsalJob(input, canonical, digest);
  // Comes before the result is looked at, so the plain cookie text is cleared on failure as well.
  wipeText(canonical);
  if (!created) return fail(created.error());
  // False means the key already named a job, whatever its state now; a second worker must not be
  // started for it.
  if (!created->second) return created->first;
  const cookieRehearsalJob job = created->first;
  // Fixed at submission, so time the worker spends waiting to start counts against the 120
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + kJobLimit;
  // No worker (no thread could be made): the job stays queued and the next start marks it
  // interrupted.
  (void)workers_.startLocked(TaskStart{.name = job.id,
                                       .run =
                                           [this, job, deadline](const Context& task) {
                                             auto [ctx, cancel] = withDeadline(task, deadline);
                                             executeCookieRehearsal(ctx, job);
                                             cancel();
                                           }},
                             Error::fromApi(conflict("Agent 正在关闭")));
  return job;
}

// Decides in one transaction between an existing job and a new one; the flag in the result is true
// for a new one. The request key comes first, so a repeat gets its job back even if the profile
// has since changed, been deleted or taken another job.
Result<std::pair<cookieRehearsalJob, bool>> CookieRehearsalService::createCookieRehearsalJob(
    const cookieRehearsalInput& input, const std::string& canonical, const std::array<uint8_t, 32>& digest) {
  return manager_.store.withConnection([&](Database& db) -> Result<std::pair<cookieRehearsalJob, bool>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    {
      const SqlValue args[] = {input.requestKey};
      auto existing = db.queryRow("SELECT id,request_fingerprint FROM cookie_rehearsal_jobs WHERE request_key=?", args);
      if (!existing) return fail(dbErr(existing.error()));
      if (*existing) {
        const Blob* sealed = std::get_if<Blob>(&(**existing)[1]);
        auto opened = sealed ? secretstore::Unprotect(*sealed) : Result<SecureBuffer>(fail("no fingerprint"));
        // If the stored fingerprint cannot be opened, nothing can tell whether this is the same
        // request, so it is refused and not taken as either a repeat or a new job.
        if (!opened) return fail(api(422, "cookie_task_key_unavailable", "排演任务凭据无法解密，请保留原数据"));
        // The length is compared first because std::equal reads digest.size() bytes from the
        // opened buffer.
        const bool same = opened->size() == digest.size() &&
                          std::equal(digest.begin(), digest.end(), opened->data());
        if (!same) return fail(conflict("请求键已用于不同的排演输入"));
        auto job = readJob(db, textOf((**existing)[0]));
        if (!job) return fail(job.error());
        return std::make_pair(*job, false);
      }
    }
    {
      const SqlValue args[] = {input.profileId};
      auto profile = db.queryRow("SELECT updated_at,deleted_at FROM profiles WHERE id=?", args);
      if (!profile) return fail(dbErr(profile.error()));
      if (!*profile) return fail(notFound());
      // A set deleted_at means the recycle bin. The update time is compared as exact text with
      // what the client's preview saw, so another spelling of the same instant is refused too.
      if (!std::holds_alternative<std::monostate>((**profile)[1]) ||
          textOf((**profile)[0]) != input.expectedUpdatedAt) {
        return fail(conflict("环境已变化或在回收站，请重新预览"));
      }
      // These three states are what counts as open, and recoverCookieRehearsalJobs closes the same
      // three. A new open state must go into both lists, or a restart would leave the profile
      // blocked or a second job would be let in.
      auto open = db.queryRow(
          "SELECT COUNT(*) FROM cookie_rehearsal_jobs WHERE profile_id=? AND state IN ('queued','running','cancelling')",
          args);
      if (!open) return fail(dbErr(open.error()));
      if (intOf((**open)[0]) > 0) return fail(conflict("此环境已有 Cookie 排演任务"));
      // Imports block for longer than rehearsals do: one that needs attention or still has a
      // cleanup pending holds the profile although it is no longer running.
      auto imports = db.queryRow(
          "SELECT COUNT(*) FROM cookie_import_jobs WHERE profile_id=? AND (state IN "
          "('queued','running','cancelling','needs_attention') OR cleanup_pending=1)",
          args);
      if (!imports) return fail(dbErr(imports.error()));
      if (intOf((**imports)[0]) > 0) return fail(conflict("此环境已有 Cookie 导入任务或待清理记录"));
    }
    auto payload = secretstore::Protect(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()));
    if (!payload) return fail(payload.error());
    // Stored apart from the payload because it outlives it: finishing drops the payload, while a
    // later repeat of the key is still checked against this.
    auto fingerprint = secretstore::Protect(digest);
    if (!fingerprint) return fail(fingerprint.error());
    const std::string id = newID();
    const std::string at = now();
    // Ten values in the order of the INSERT's columns. State and stage both begin as queued, and
    // one stamp serves as created_at and updated_at.
    const SqlValue row[] = {id,
                            input.requestKey,
                            input.profileId,
                            static_cast<int64_t>(input.source.cookies.size()),
                            std::string("queued"),
                            std::string("queued"),
                            at,
                            at,
                            Blob(payload->begin(), payload->end()),
                            Blob(fingerprint->begin(), fingerprint->end())};
    auto inserted = db.execute(
        "INSERT INTO cookie_rehearsal_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
        "payload,request_fingerprint) VALUES(?,?,?,?,?,?,?,?,?,?)",
        row);
    if (!inserted) return fail(dbErr(inserted.error()));
    if (auto audited = auditTx(db, "cookies_rehearsal_queued", "profile", input.profileId,
                               "已提交本地 Cookie 副本排演；输入加密保存，不发布到原环境");
        !audited) {
      return fail(audited.error());
    }
    // Read before the commit, so a failed read fails the submission and does not leave a committed
    // job without a worker.
    auto job = readJob(db, id);
    if (!job) return fail(job.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return std::make_pair(*job, true);
  });
}

Result<cookieRehearsalJob> CookieRehearsalService::getCookieRehearsalJob(const std::string& id) {
  // A malformed id gets a 400 here, while a well-formed one that names no row gets readJob's
  // notFound.
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return manager_.store.withConnection([&](Database& db) { return readJob(db, id); });
}

Result<std::vector<cookieRehearsalJob>> CookieRehearsalService::listCookieRehearsalJobs(const std::string& profileId,
                                                                                       int64_t limit) {
  if (!profileId.empty() && !isID(profileId)) return fail(bad("环境 ID 无效"));
  // Out of range means the default, not the nearest bound: 200 stays 200, but 201 becomes 50, as
  // do 0 and -1.
  if (limit < 1 || limit > 200) limit = 50;
  // Text order would put "…:05Z" after "…:05.1Z": order by the time each stamp names.
  const std::string order = " ORDER BY " + stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT ?";
  return manager_.store.withConnection([&](Database& db) -> Result<std::vector<cookieRehearsalJob>> {
    // Both queries end in the same order text, whose placeholder is the LIMIT, so the limit is
    // bound last in each.
    Result<std::vector<Row>> rows =
        profileId.empty()
            ? db.query(std::string("SELECT ") + kColumns + " FROM cookie_rehearsal_jobs" + order,
                       std::vector<SqlValue>{limit})
            : db.query(std::string("SELECT ") + kColumns + " FROM cookie_rehearsal_jobs WHERE profile_id=?" + order,
                       std::vector<SqlValue>{profileId, limit});
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<cookieRehearsalJob> out;
    for (const Row& r : *rows) out.push_back(scanCookieJob(r));
    return out;
  });
}

// Claims the job for its worker. The condition on queued makes this and a cancel exclusive: true
// means one row changed and the job may run, false that it was no longer queued.
Result<bool> CookieRehearsalService::beginCookieRehearsalJob(const std::string& id) {
  return manager_.store.withConnection([&](Database& db) -> Result<bool> {
    const SqlValue args[] = {now(), id};
    auto changed = db.execute(
        "UPDATE cookie_rehearsal_jobs SET state='running',stage='validating',updated_at=? WHERE id=? AND "
        "state='queued'",
        args);
    if (!changed) return fail(changed.error());
    return *changed == 1;
  });
}

// The input comes from the row, not from the submission's memory. The row must still be running:
// if a cancel has just made it cancelling, this gives notFound, and the finish then records the
// job as cancelled all the same.
Result<cookieRehearsalInput> CookieRehearsalService::cookieRehearsalPayload(const std::string& id) {
  auto sealed = manager_.store.withConnection([&](Database& db) -> Result<Blob> {
    const SqlValue args[] = {id};
    auto row = db.queryRow("SELECT payload FROM cookie_rehearsal_jobs WHERE id=? AND state='running'", args);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    const Blob* b = std::get_if<Blob>(&(**row)[0]);
    return b ? *b : Blob{};
  });
  if (!sealed) return fail(sealed.error());
  auto opened = secretstore::Unprotect(*sealed);
  wipeBytes(*sealed);
  if (!opened) return fail(api(422, "cookie_task_key_unavailable", "排演输入无法在当前 Windows 用户解密"));
  auto parsed = json::parse(opened->view());
  cookieRehearsalInput input;
  // Decoding and the check of member names must both succeed. A field added to the input has to be
  // considered in this list too.
  const bool decoded = parsed && json::decodeInto(*parsed, input).has_value() &&
                       exactCookieMembers(*parsed, {"profileId", "requestKey", "expectedUpdatedAt",
                                                    "expectedBrowserVersion", "expectedCookieSHA256", "confirm",
                                                    "source"});
  // The parsed tree holds the cookie values as well, so it is wiped whether or not decoding
  // worked.
  if (parsed) wipeJson(*parsed);
  if (!decoded) {
    // A decode that failed part-way may already have filled some records.
    for (cookieInputRecord& r : input.source.cookies) r.wipe();
    return fail(bad("加密排演输入无效"));
  }
  return input;
}

// Has no result to return: what happens ends up on the job's row or, if the row cannot be written,
// in a start-up report. Once the job has begun, each path leads to the finish below, including an
// unreadable or invalid input.
void CookieRehearsalService::executeCookieRehearsal(const Context& ctx, const cookieRehearsalJob& job) {
  auto begun = beginCookieRehearsalJob(job.id);
  // The row was not moved on and stays open; the next start's recovery closes it.
  if (!begun) {
    reportStartup("cookie_task_begin_failed", "Cookie 排演未开始；请保留任务并重启核对，不会发布到原环境");
    return;
  }
  // A cancel came first and has already ended the row, so there is nothing to run or to finish.
  if (!*begun) return;

  std::optional<Error> runError;
  cookieStageResult engine;
  auto input = cookieRehearsalPayload(job.id);
  if (!input) {
    runError = input.error();
  } else if (auto valid = validateCookieRehearsal(
                 std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count(), *input);
             !valid) {
    runError = valid.error();
  } else {
    // Carries the expected profile details and the job id down to the staging service. The
    // callbacks use jobCtx to set the stage and the context handed to them for the browser work.
    const Context jobCtx =
        withValue(withValue(ctx, &cookieRehearsalExpectationKey, *input), &cookieRehearsalTaskKey, job.id);
    const std::vector<cookieInputRecord> records = input->source.cookies;
    // The write step fills this window and the verify step reads it, so the staging service must
    // call them in that order. Shared ownership keeps it alive for both callbacks.
    auto window = std::make_shared<cookieNativeWriteWindow>();
    auto outcome = staging_.rehearseProfileCookieWrite(
        jobCtx, job.profileId,
        [this, &jobCtx, &records, window](const Context& c, cookieStageBrowser& b) -> Result<void> {
          // The stage is recorded before the work it names; if that fails, no cookie is written.
          if (auto staged = staging_.cookieRehearsalStage(jobCtx, "writing"); !staged) return fail(staged.error());
          auto written = writeCookieRehearsalRecords(c, b, records);
          if (!written) return fail(written.error());
          *window = *written;
          return {};
        },
        [this, &jobCtx, &records, window](const Context& c, cookieStageBrowser& b) -> Result<void> {
          if (auto staged = staging_.cookieRehearsalStage(jobCtx, "verifying"); !staged) return fail(staged.error());
          return verifyCookieRehearsalRecords(c, b, records, *window);
        });
    // Taken even when the run failed, so the row still shows the snapshot made and whether the
    // copy was removed.
    engine = outcome.result;
    runError = outcome.error;
    for (cookieInputRecord& r : input->source.cookies) r.wipe();
  }
  // An ended context overrides the run's own outcome, even a success. It covers the 120-second
  // deadline and shutdown as well as a cancel, so a job that overruns is also recorded as
  // request_cancelled.
  if (ctx.done()) runError = api(408, "request_cancelled", "启动请求已取消，环境未继续启动");

  // A finish that fails would leave the job open, holding off the profile's rehearsals and
  // imports until a restart: try again twice before leaving that to the next start.
  auto finish = [&] {
    return finishForTesting ? finishForTesting(job.id, runError, engine.beforeSnapshotId, engine.discarded)
                            : finishCookieRehearsalJob(job.id, runError, engine.beforeSnapshotId, engine.discarded);
  };
  Result<void> finished = finish();
  // With the default pauses there are three attempts: at once, after 200 ms and after another
  // second.
  for (size_t i = 0; !finished && i < finishRetryPauses.size(); ++i) {
    const apiError* a = findApiError(finished.error());
    if (a && a->Status == 409) break;  // the row is no longer ours to end
    // This sleep does not watch the context, so a close that waits for the worker may wait out the
    // pauses too.
    std::this_thread::sleep_for(finishRetryPauses[i]);
    finished = finish();
  }
  if (!finished) {
    reportStartup("cookie_task_finish_failed",
                  "Cookie 排演任务结束状态未保存，请查询原任务并保留数据根；不会发布到原环境");
  }
}

// Without an error the job has succeeded; otherwise operationFailure turns the error into state,
// code and message. The row is read and updated in one transaction, so a cancel either is seen
// here as cancelling or finds the job already ended.
Result<void> CookieRehearsalService::finishCookieRehearsalJob(const std::string& id,
                                                              const std::optional<Error>& runError,
                                                              const std::string& beforeSnapshotId, bool discarded) {
  std::string state = "succeeded", code, message;
  if (runError) std::tie(state, code, message) = operationFailure(*runError);
  return manager_.store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readJob(db, id);
    if (!job) return fail(job.error());
    // A row that is already ended, for example interrupted, must not be overwritten. The 409 also
    // tells the worker to stop retrying.
    if (job->state != "running" && job->state != "cancelling") return fail(conflict("排演任务状态已变化"));
    // A requested cancel replaces success and failure alike, but the snapshot id and the discarded
    // flag below are still stored as the run reported them.
    if (job->state == "cancelling") {
      state = "cancelled";
      code = "request_cancelled";
      message = "排演已取消，不发布到原环境";
    }
    const std::string at = now();
    // The final state is bound twice because the stage takes it too, and the stamp serves
    // updated_at and finished_at.
    const SqlValue args[] = {state, state, at, at, beforeSnapshotId, int64_t{discarded ? 1 : 0}, code, message, id};
    auto changed = db.execute(
        "UPDATE cookie_rehearsal_jobs SET state=?,stage=?,updated_at=?,finished_at=?,before_snapshot_id=?,"
        "discarded=?,error_code=?,error_message=?,payload=NULL WHERE id=?",
        args);
    if (!changed) return fail(dbErr(changed.error()));
    // The name is built from the final state, for example cookies_rehearsal_task_cancelled, so a
    // new state also brings a new audit name.
    if (auto audited = auditTx(db, "cookies_rehearsal_task_" + state, "profile", job->profileId,
                               "Cookie 副本排演任务已结束；输入密文已移除，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    return tx->commit();
  });
}

// Ends a queued job on the spot, but only marks a running one, whose worker then ends it through
// finishCookieRehearsalJob.
Result<cookieRehearsalJob> CookieRehearsalService::cancelCookieRehearsal(const std::string& id) {
  std::lock_guard lock(manager_.mu);
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  auto job = manager_.store.withConnection([&](Database& db) -> Result<cookieRehearsalJob> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::string at = now();
    // SQLite evaluates each CASE on the row as it was before the UPDATE, so the later ones still
    // see 'queued' although state is set first. A running job keeps its payload, which its finish
    // drops.
    auto changed = db.execute(
        "UPDATE cookie_rehearsal_jobs SET "
        "state=CASE state WHEN 'queued' THEN 'cancelled' ELSE 'cancelling' END,"
        "stage=CASE state WHEN 'queued' THEN 'cancelled' ELSE 'cancelling' END,"
        "updated_at=?,"
        "finished_at=CASE state WHEN 'queued' THEN ? ELSE finished_at END,"
        "error_code=CASE state WHEN 'queued' THEN 'request_cancelled' ELSE error_code END,"
        "error_message=CASE state WHEN 'queued' THEN '排演在执行前取消' ELSE error_message END,"
        "payload=CASE state WHEN 'queued' THEN NULL ELSE payload END "
        "WHERE id=? AND state IN ('queued','running')",
        std::vector<SqlValue>{at, at, id});
    if (!changed) return fail(dbErr(changed.error()));
    auto read = readJob(db, id);
    if (!read) return fail(read.error());
    // No change means the job was already cancelling or has ended. Repeating a cancel therefore
    // returns the current row and adds no audit entry.
    if (*changed > 0) {
      if (auto audited = auditTx(db, "cookies_rehearsal_cancel_requested", "profile", read->profileId,
                                 "已请求取消 Cookie 副本排演，不发布到原环境");
          !audited) {
        return fail(audited.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return read;
  });
  if (!job) return fail(job.error());
  // Signalled after the commit, so a worker stopped by it finds the row already cancelling. The
  // other order could let it finish a row still marked running.
  if (job->state == "cancelled" || job->state == "cancelling") {
    (void)workers_.cancelLocked(id);
  }
  return job;
}

// Assumes that no worker is alive, since it takes every open row for a leftover; run beside a
// working service it would end live jobs. Sealed inputs are dropped with the state change, so an
// interrupted job cannot be resumed from its row.
Result<void> recoverCookieRehearsalJobs(Store& store) {
  return store.withConnection([&](Database& db) -> Result<void> {
    const std::string at = now();
    const SqlValue args[] = {at, at};
    auto changed = db.execute(
        "UPDATE cookie_rehearsal_jobs SET state='interrupted',stage='interrupted',updated_at=?,finished_at=?,"
        "error_code='agent_restarted',error_message='Agent 在副本排演结束前退出；不会自动重放或导入原环境',"
        "payload=NULL WHERE state IN ('queued','running','cancelling')",
        args);
    if (!changed) return fail(changed.error());
    return {};
  });
}

// Once the flag is set under the mutex, a submission has either started its worker already, which
// is waited for below, or will be refused. The mutex is released before the wait, so a worker or
// another call that needs it is not held up.
void CookieRehearsalService::close() {
  {
    std::lock_guard lock(manager_.mu);
    closing_ = true;
  }
  workers_.close();
}

}  // namespace halvestra
