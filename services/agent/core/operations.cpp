/*
 * Keeps a journal of start, stop and clone tasks in the operations table and lists past runs from
 * run_history. createOperation inserts a row as queued; from there beginOperation makes it running
 * or cancelQueuedOperation ends it, and finishOperation ends a running one. Each of these updates
 * names the state it expects in its WHERE clause, so the row itself decides which caller wins and
 * an ended row stays as it is. recoverOperations closes whatever rows a previous process left
 * open. The readers share one column list, one row scanner and one limit rule.
 */
#include "core/operations.h"

#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/operation_stage.h"
#include "core/store.h"

namespace halvestra {

namespace {

constexpr int64_t defaultListLimit = 100;
constexpr int64_t maxListLimit = 200;

// A limit out of range is replaced, not clamped: 200 stays 200, but 201 gives 100, as do 0 and -5.
int64_t listLimit(int64_t limit) { return limit >= 1 && limit <= maxListLimit ? limit : defaultListLimit; }

// Keeps SQL NULL apart from an empty text, so that a run or task that has not ended shows an
// absent time rather than a blank one.
std::optional<std::string> optionalText(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return textOf(v);
}

// The tail is joined directly to the table name, so it must be empty or begin with a space. Values
// belong in it as placeholders, bound by the caller.
std::string selectOperations(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += operationColumns;
  sql += " FROM operations";
  sql += tail;
  return sql;
}

// Stamps are written without trailing zeros, so their texts misorder within one second
// ("...:00Z" after "...:00.5Z"); lists order by the time a stamp names.
const std::string& operationListOrder() {
  // Built once, on first use. The text ends in the LIMIT placeholder, so the limit must be the
  // last argument bound. The id breaks ties, which keeps rows with equal stamps in a fixed order.
  static const std::string order = " ORDER BY " + stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT ?";
  return order;
}

const std::string& runListOrder() {
  static const std::string order = " ORDER BY " + stampOrderTerms("started_at", "DESC") + ",run_id DESC LIMIT ?";
  return order;
}

// Gives the number of rows the statement changed. For the guarded updates below, zero means that
// no row had both the id and the expected state, which is not an error at this level.
Result<int64_t> changedRows(Database& db, std::string_view sql, std::span<const SqlValue> args) {
  auto changed = db.execute(sql, args);
  if (!changed) return fail(changed.error());
  return *changed;
}

}  // namespace

// Reads by position, so the indexes must stay in step with operationColumns; a column added there
// needs a new index here and a new minimum size. A shorter row gives a default Operation instead
// of a read past its end.
Operation scanOperation(const Row& row) {
  Operation op;
  if (row.size() < 12) return op;
  op.id = textOf(row[0]);
  op.requestKey = textOf(row[1]);
  op.kind = textOf(row[2]);
  op.profileId = textOf(row[3]);
  op.state = textOf(row[4]);
  op.stage = textOf(row[5]);
  op.createdAt = textOf(row[6]);
  op.updatedAt = textOf(row[7]);
  op.finishedAt = optionalText(row[8]);
  op.resultProfileId = optionalText(row[9]);
  op.errorCode = textOf(row[10]);
  op.errorMessage = textOf(row[11]);
  return op;
}

// Looks up the request key, checks the profile and inserts the row in one transaction, so the
// answer to "is this key new" still holds when the row is written. The early returns leave without
// a commit, having written nothing.
Result<CreatedOperation> createOperation(Store& store, const std::string& kind, const std::string& profileId,
                                         const std::string& requestKey) {
  if (kind != "start" && kind != "stop" && kind != "clone") return fail(bad("任务类型无效"));
  if (!isID(profileId) || !isID(requestKey)) return fail(bad("环境 ID 或请求键无效"));
  return store.withConnection([&](Database& db) -> Result<CreatedOperation> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue keyArg[] = {requestKey};
    // The key is looked up before the profile is checked. A repeated request therefore gets its
    // row back even if the profile has gone to the recycle bin since, and a misused key is
    // reported as such before any trouble with the profile.
    auto existing = db.queryRow(selectOperations(" WHERE request_key=?"), keyArg);
    if (!existing) return fail(dbErr(existing.error()));
    if (*existing) {
      Operation op = scanOperation(**existing);
      // A key stands for one kind and one profile. Returning the old row for a different request
      // would report the progress of a task the caller did not ask for.
      if (op.kind != kind || op.profileId != profileId) return fail(conflict("请求键已用于其他任务"));
      return CreatedOperation{std::move(op), false};
    }
    const SqlValue profileArg[] = {profileId};
    auto profile = requireRow(db.queryRow("SELECT deleted_at FROM profiles WHERE id=?", profileArg));
    if (!profile) return fail(dbErr(profile.error()));
    // A deleted_at that is not NULL marks a profile in the recycle bin. Start and clone are
    // refused for it, while stop is still accepted.
    if (!std::holds_alternative<std::monostate>((*profile)[0]) && kind != "stop") {
      return fail(conflict("请先从回收站恢复环境"));
    }
    Operation op;
    op.id = newID();
    op.requestKey = requestKey;
    op.kind = kind;
    op.profileId = profileId;
    op.state = "queued";
    op.stage = "queued";
    op.createdAt = now();
    // Copied rather than stamped again, so both times of a new row are equal.
    op.updatedAt = op.createdAt;
    const SqlValue args[] = {op.id, op.requestKey, op.kind, op.profileId, op.state, op.stage, op.createdAt,
                             op.updatedAt};
    // The four columns not named here, the finish time, the result profile and the two error
    // texts, take their table defaults.
    auto inserted = db.execute(
        "INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        args);
    if (!inserted) return fail(dbErr(inserted.error()));
    if (auto r = tx->commit(); !r) return fail(r.error());
    return CreatedOperation{std::move(op), true};
  });
}

Result<Operation> getOperation(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<Operation> {
    const SqlValue args[] = {id};
    auto row = requireRow(db.queryRow(selectOperations(" WHERE id=?"), args));
    if (!row) return fail(dbErr(row.error()));
    return scanOperation(*row);
  });
}

Result<std::vector<Operation>> listOperations(Store& store, const std::string& profileId, int64_t limit) {
  // An empty profile id means no filter, so only a non-empty one has to be well formed.
  if (!profileId.empty() && !isID(profileId)) return fail(bad("环境 ID 无效"));
  std::vector<SqlValue> args;
  std::string sql = selectOperations(profileId.empty() ? "" : " WHERE profile_id=?");
  if (!profileId.empty()) args.emplace_back(profileId);
  sql += operationListOrder();
  // Arguments are bound in the order of their placeholders: the profile id, if there is one, then
  // the limit.
  args.emplace_back(listLimit(limit));
  return store.withConnection([&](Database& db) -> Result<std::vector<Operation>> {
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<Operation> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(scanOperation(row));
    return out;
  });
}

// The test for queued and the change to running are one statement, so of a begin and a cancel for
// the same row only one can succeed. False covers a row that is missing, already begun or already
// ended; a worker must not carry out the task then.
Result<bool> beginOperation(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<bool> {
    const SqlValue args[] = {now(), id};
    auto changed = changedRows(
        db, "UPDATE operations SET state='running',stage='validating',updated_at=? WHERE id=? AND state='queued'",
        args);
    if (!changed) return fail(changed.error());
    return *changed == 1;
  });
}

// Success means only that the statement ran. For a row that is not running it changes nothing and
// still reports success, so a late stage report cannot disturb a final state.
Result<void> setOperationStage(Store& store, const std::string& id, const std::string& stage) {
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {stage, now(), id};
    auto changed = changedRows(db, "UPDATE operations SET stage=?,updated_at=? WHERE id=? AND state='running'", args);
    if (!changed) return fail(changed.error());
    return {};
  });
}

Result<void> finishOperation(Store& store, const std::string& id, const std::string& resultProfileId,
                             const std::optional<Error>& err) {
  std::string state = "succeeded";
  std::string code;
  std::string message;
  // Replaces all three values together. Without an error the state stays succeeded and both error
  // texts stay empty.
  if (err) std::tie(state, code, message) = operationFailure(*err);
  return store.withConnection([&](Database& db) -> Result<void> {
    const std::string stamp = now();
    // The state is bound twice, because an ended row shows its final state as its stage too, and
    // one stamp serves as both the update and the finish time. An empty result profile id is
    // stored as NULL.
    const SqlValue args[] = {state, state, stamp, stamp, nullableText(resultProfileId), code, message, id};
    // Only a running row can finish. A second finish matches no row and returns success without
    // replacing the first outcome.
    auto changed = changedRows(db,
                               "UPDATE operations SET state=?,stage=?,updated_at=?,finished_at=?,result_profile_id=?,"
                               "error_code=?,error_message=? WHERE id=? AND state='running'",
                               args);
    if (!changed) return fail(changed.error());
    return {};
  });
}

// Cancels only a task that no worker has begun. The row gets the same state and error code that
// operationFailure gives a running task ended by a cancelled request, so a client reads both
// alike.
Result<bool> cancelQueuedOperation(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<bool> {
    const std::string stamp = now();
    const SqlValue args[] = {stamp, stamp, id};
    auto changed = changedRows(db,
                               "UPDATE operations SET state='cancelled',stage='cancelled',updated_at=?,finished_at=?,"
                               "error_code='request_cancelled',error_message='任务在执行前已取消' "
                               "WHERE id=? AND state='queued'",
                               args);
    if (!changed) return fail(changed.error());
    return *changed == 1;
  });
}

Result<void> recoverOperations(Store& store, const std::set<std::string>& heldProfiles) {
  return store.withConnection([&](Database& db) -> Result<void> {
    // Read completely before writing: the updates never run under an open cursor. One
    // transaction for them all, so that a crash leaves every row for the next start and a
    // thousand rows cost one flush to disk, not a thousand.
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto rows = db.query("SELECT id,profile_id,kind,state FROM operations WHERE state IN ('queued','running')");
    if (!rows) return fail(rows.error());
    for (const Row& row : *rows) {
      const std::string id = textOf(row[0]);
      const std::string kind = textOf(row[2]);
      const bool held = heldProfiles.contains(textOf(row[1]));
      // Takes a held profile, a running row and a start or stop together. For a held profile a
      // running stop becomes needs_attention, while a queued start, which was never begun, and a
      // running clone become interrupted.
      const bool ownershipUnknown = held && textOf(row[3]) == "running" && (kind == "start" || kind == "stop");
      const std::string state = ownershipUnknown ? "needs_attention" : "interrupted";
      const std::string code = ownershipUnknown ? "process_ownership_unknown" : "agent_restarted";
      const std::string message = ownershipUnknown ? "旧运行进程仍存在，无法确认归属；请先核对并关闭它"
                                                   : "Agent 在任务完成前退出，请核对环境状态后重试";
      const std::string stamp = now();
      const SqlValue args[] = {state, state, stamp, stamp, code, message, id};
      auto changed = changedRows(db,
                                 "UPDATE operations SET state=?,stage=?,updated_at=?,finished_at=?,error_code=?,"
                                 "error_message=? WHERE id=? AND state IN ('queued','running')",
                                 args);
      // Returning here skips the commit, so one failed update holds back the whole batch and not
      // just its own row.
      if (!changed) return fail(changed.error());
    }
    return tx->commit();
  });
}

std::tuple<std::string, std::string, std::string> operationFailure(const Error& err) {
  // The apiError is also found inside an error that was wrapped with context, so a wrapped
  // browser_unavailable keeps its own code and message.
  if (const apiError* e = findApiError(err)) {
    if (e->Code == "request_cancelled") return {"cancelled", e->Code, e->Message};
    return {"failed", e->Code, e->Message};
  }
  // The text of any other error is left out of the journal: "disk full" is recorded as
  // internal_error with this fixed message.
  return {"failed", "internal_error", "本地任务执行失败，请检查磁盘和任务记录"};
}

Context withJournaledOperation(const Context& parent, Store& store, std::string operationId) {
  // The callback holds the store by reference, so the store must outlive the returned token and
  // whatever still reports stages through it.
  return withOperation(parent, std::move(operationId), [&store](const std::string& id, const std::string& stage) {
    (void)setOperationStage(store, id, stage);
  });
}

// Works like listOperations, but over run_history. The indexes in the loop follow the SELECT list
// below, so the two must change together. The operation id and the stop time may be NULL and stay
// absent: a run without a stop time is one not recorded as ended.
Result<std::vector<RunHistory>> listRunHistory(Store& store, const std::string& profileId, int64_t limit) {
  if (!profileId.empty() && !isID(profileId)) return fail(bad("环境 ID 无效"));
  std::vector<SqlValue> args;
  std::string sql = "SELECT run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason FROM run_history";
  if (!profileId.empty()) {
    sql += " WHERE profile_id=?";
    args.emplace_back(profileId);
  }
  sql += runListOrder();
  args.emplace_back(listLimit(limit));
  return store.withConnection([&](Database& db) -> Result<std::vector<RunHistory>> {
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<RunHistory> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      RunHistory run;
      run.runId = textOf(row[0]);
      run.profileId = textOf(row[1]);
      run.operationId = optionalText(row[2]);
      run.pid = intOf(row[3]);
      run.startedAt = textOf(row[4]);
      run.stoppedAt = optionalText(row[5]);
      run.exitReason = textOf(row[6]);
      out.push_back(std::move(run));
    }
    return out;
  });
}

}  // namespace halvestra
