/*
 * Runs the operations journal against a real store and checks the rows it leaves behind. The
 * fixture creates profiles and tasks through the public functions, and writes rows directly where
 * a test needs a fixed stamp or the remains of an earlier process. The tests follow a row from
 * creation through begin, cancel, finish and recovery, then cover the order and limits of the two
 * lists. Many assertions read the row again after a call that should have had no effect, since
 * such a call can return success.
 */
#include "core/operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ids.h"
#include "core/operation_stage.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/store_test_support.h"

namespace halvestra {
namespace {

// Helpers that record a failure with EXPECT and then return an empty value, because ASSERT cannot
// be used in a function that returns something. A test goes on after such a failure, so the first
// message is the one to read.
class OperationsTest : public StoreTest {
 protected:
  // Saves a profile and, if asked, moves it to the recycle bin. Each call leaves one audit entry
  // for the save and one more for the deletion, which the audit count in the creation test relies
  // on.
  std::string profile(bool deleted = false) {
    ProfileInput in;
    in.name = "p";
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    if (deleted) {
      EXPECT_TRUE(deleteProfile(*store, p->id));
    }
    return p->id;
  }

  // The default key is evaluated anew on each call, so two calls for the same profile make two
  // rows instead of the second returning the first.
  Operation create(const std::string& kind, const std::string& profileId, const std::string& key = newID()) {
    auto r = createOperation(*store, kind, profileId, key);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->operation : Operation{};
  }

  Operation read(const std::string& id) {
    auto r = getOperation(*store, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Operation{};
  }

  // A row written as a previous agent process would have left it.
  void insertRow(const std::string& id, const std::string& profileId, const std::string& kind,
                 const std::string& state, const std::string& createdAt) {
    // The state is also written as the stage, and the creation time as the update time. The
    // recovery test uses this to recognise a row that was not touched.
    exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,?,?,?,?,?,?)",
         {id, newID(), kind, profileId, state, state, createdAt, createdAt});
  }
};

// Checks status, code and message together. A failed ASSERT leaves only this helper, so the
// calling test still runs its remaining checks.
template <class T>
void expectRefusal(const Result<T>& r, int status, const std::string& code, const std::string& message) {
  ASSERT_FALSE(r);
  const apiError* e = findApiError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

TEST_F(OperationsTest, CreationRefusesBadInputAndReusesTheRequestKeyOnlyForTheSameRequest) {
  const std::string p = profile();
  const std::string binned = profile(true);
  const std::string key = newID();

  expectRefusal(createOperation(*store, "launch", p, newID()), 400, "invalid_input", "任务类型无效");
  expectRefusal(createOperation(*store, "start", "ABC", newID()), 400, "invalid_input", "环境 ID 或请求键无效");
  expectRefusal(createOperation(*store, "start", p, "short"), 400, "invalid_input", "环境 ID 或请求键无效");
  // The profile id is well formed but unknown, so the request passes the format check and fails at
  // the profile lookup.
  expectRefusal(createOperation(*store, "start", newID(), newID()), 404, "not_found", "记录不存在");
  expectRefusal(createOperation(*store, "start", binned, newID()), 409, "conflict", "请先从回收站恢复环境");
  expectRefusal(createOperation(*store, "clone", binned, newID()), 409, "conflict", "请先从回收站恢复环境");
  // Stop is the one kind accepted for a profile in the recycle bin. This row is the first of the
  // two counted at the end.
  EXPECT_EQ(create("stop", binned).state, "queued");

  auto first = createOperation(*store, "start", p, key);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->operation.stage, "queued");
  EXPECT_EQ(first->operation.createdAt, first->operation.updatedAt);
  EXPECT_FALSE(first->operation.finishedAt);

  // The same request returns the same row, whatever became of it.
  ASSERT_TRUE(beginOperation(*store, first->operation.id).value());
  ASSERT_TRUE(finishOperation(*store, first->operation.id, p, std::nullopt));
  auto again = createOperation(*store, "start", p, key);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->operation.id, first->operation.id);
  EXPECT_EQ(again->operation.state, "succeeded");

  // The key belongs to a start of p. The first call changes the kind and the second the profile.
  // The second profile is also in the recycle bin, yet the answer is about the key, which shows
  // that the key is looked up first.
  expectRefusal(createOperation(*store, "stop", p, key), 409, "conflict", "请求键已用于其他任务");
  expectRefusal(createOperation(*store, "start", binned, key), 409, "conflict", "请求键已用于其他任务");
  // The stop of the binned profile and the first start. Neither the refusals nor the repeated
  // request added a row.
  EXPECT_EQ(count("SELECT count(*) FROM operations"), 2);
  EXPECT_EQ(auditCount(), 3);  // the two profile saves and the move to the bin; none from the journal
}

TEST_F(OperationsTest, ReadRefusesMalformedAndUnknownIds) {
  expectRefusal(getOperation(*store, "nope"), 400, "invalid_input", "任务 ID 无效");
  expectRefusal(getOperation(*store, newID()), 404, "not_found", "记录不存在");
}

// Takes one row through begin and another through cancel, then tries the opposite move on each.
// The loser gets false, not an error.
TEST_F(OperationsTest, BeginAndCancelOfAQueuedRowExcludeEachOther) {
  const std::string p = profile();
  Operation a = create("start", p);
  ASSERT_TRUE(beginOperation(*store, a.id).value());
  EXPECT_FALSE(cancelQueuedOperation(*store, a.id).value());
  EXPECT_FALSE(beginOperation(*store, a.id).value());
  // The refused cancel and the second begin left the stage that the first begin had set.
  EXPECT_EQ(read(a.id).stage, "validating");

  Operation b = create("start", p);
  ASSERT_TRUE(cancelQueuedOperation(*store, b.id).value());
  EXPECT_FALSE(beginOperation(*store, b.id).value());
  Operation cancelled = read(b.id);
  EXPECT_EQ(cancelled.state, "cancelled");
  EXPECT_EQ(cancelled.stage, "cancelled");
  EXPECT_EQ(cancelled.errorCode, "request_cancelled");
  EXPECT_EQ(cancelled.errorMessage, "任务在执行前已取消");
  // Both times come from a single stamp, so they match exactly however long the call takes.
  EXPECT_EQ(cancelled.finishedAt, cancelled.updatedAt);
}

TEST_F(OperationsTest, FinishMapsTheErrorAndNeverRewritesAnEndedRow) {
  const std::string p = profile();
  struct Case {
    std::optional<Error> err;
    std::string state, code, message;
  };
  // One case for each outcome: no error, a cancelled request, an API error wrapped in context, and
  // a plain error whose own text must not reach the row.
  const std::vector<Case> cases = {
      {std::nullopt, "succeeded", "", ""},
      {Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}), "cancelled",
       "request_cancelled", "启动请求已取消，环境未继续启动"},
      {wrap(Error::fromApi(apiError{422, "browser_unavailable", "浏览器不可用"}), "launch"), "failed",
       "browser_unavailable", "浏览器不可用"},
      {Error("disk full"), "failed", "internal_error", "本地任务执行失败，请检查磁盘和任务记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.code);
    // A fresh operation for each case, since an ended row cannot be begun again.
    Operation op = create("start", p);
    ASSERT_TRUE(beginOperation(*store, op.id).value());
    ASSERT_TRUE(finishOperation(*store, op.id, c.err ? "" : p, c.err));
    Operation done = read(op.id);
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(done.stage, c.state);
    EXPECT_EQ(done.errorCode, c.code);
    EXPECT_EQ(done.errorMessage, c.message);
    EXPECT_EQ(done.finishedAt, done.updatedAt);
    // A failed task passes an empty result id, which must read back as absent and not as an empty
    // text.
    EXPECT_EQ(done.resultProfileId, c.err ? std::nullopt : std::optional<std::string>(p));

    // A late finish or stage report leaves the ended row as it is.
    ASSERT_TRUE(finishOperation(*store, op.id, "", Error("late")));
    operationStage(withJournaledOperation(Context::background(), *store, op.id), "launching");
    Operation after = read(op.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.stage, c.state);
    // An unchanged update time shows that neither late call wrote to the row, beyond the state and
    // stage merely looking the same.
    EXPECT_EQ(after.updatedAt, done.updatedAt);
  }
}

// Uses one token through the life of a row: its reports are ignored while the row is queued and
// written once it runs.
TEST_F(OperationsTest, StageReportsGoToTheTokensRunningOperationOnly) {
  const std::string p = profile();
  Operation op = create("start", p);
  Context ctx = withJournaledOperation(Context::background(), *store, op.id);
  operationStage(ctx, "launching");
  EXPECT_EQ(read(op.id).stage, "queued");  // not running yet

  ASSERT_TRUE(beginOperation(*store, op.id).value());
  operationStage(ctx, "checking_proxy");
  EXPECT_EQ(read(op.id).stage, "checking_proxy");
  // This report is dropped before it reaches the journal, so the previous stage remains.
  operationStage(ctx, "bad\nstage");
  EXPECT_EQ(read(op.id).stage, "checking_proxy");
  // A token without an operation has no row to write to, even while one is running.
  operationStage(Context::background(), "launching");
  EXPECT_EQ(read(op.id).stage, "checking_proxy");
}

TEST_F(OperationsTest, RecoveryEndsEveryOpenRowOnceAndLeavesEndedRowsAlone) {
  const std::string held = profile();
  const std::string free = profile();
  struct Case {
    std::string kind, state, profileId, endState, code;
  };
  // The first four rows show that needs_attention takes a held profile, a running state and a
  // start or stop together: changing the kind to clone or the state to queued gives interrupted.
  // The next two belong to a profile that is not held, and the last two had already ended.
  const std::vector<Case> cases = {
      {"start", "running", held, "needs_attention", "process_ownership_unknown"},
      {"stop", "running", held, "needs_attention", "process_ownership_unknown"},
      {"clone", "running", held, "interrupted", "agent_restarted"},
      {"start", "queued", held, "interrupted", "agent_restarted"},
      {"start", "running", free, "interrupted", "agent_restarted"},
      {"stop", "queued", free, "interrupted", "agent_restarted"},
      {"start", "succeeded", held, "succeeded", ""},
      {"stop", "failed", held, "failed", ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(newID());
    insertRow(ids.back(), c.profileId, c.kind, c.state, "2024-05-01T10:00:00Z");
  }
  // Only the first profile is passed as held; the open rows of the other must come out as
  // interrupted.
  ASSERT_TRUE(recoverOperations(*store, {held}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " " + c.state);
    Operation op = read(ids[i]);
    EXPECT_EQ(op.state, c.endState);
    EXPECT_EQ(op.errorCode, c.code);
    if (c.code == "process_ownership_unknown") {
      EXPECT_EQ(op.errorMessage, "旧运行进程仍存在，无法确认归属；请先核对并关闭它");
    } else if (!c.code.empty()) {
      EXPECT_EQ(op.errorMessage, "Agent 在任务完成前退出，请核对环境状态后重试");
    }
    // An empty code marks a row that had already ended. It must keep the stage and the old stamp
    // it was inserted with, and gain no finish time.
    if (c.code.empty()) {
      EXPECT_EQ(op.stage, c.state);
      EXPECT_EQ(op.updatedAt, "2024-05-01T10:00:00Z");
      EXPECT_FALSE(op.finishedAt);
    } else {
      EXPECT_EQ(op.stage, c.endState);
      EXPECT_EQ(op.finishedAt, op.updatedAt);
    }
  }
  // SQLite's total_changes() counts the rows changed over the life of a connection. An equal count
  // before and after shows that the second recovery updated nothing, not even with the same
  // values.
  const int64_t changedBefore = count("SELECT total_changes()");
  ASSERT_TRUE(recoverOperations(*store, {held}));
  EXPECT_EQ(count("SELECT total_changes()"), changedBefore);
}

TEST_F(OperationsTest, ListsOrderByTheTimeAStampNamesAndBoundTheirLimit) {
  const std::string p = profile();
  const std::string q = profile();
  // Text order would put the whole second after the half second that follows it.
  insertRow("00000000000000000000000000000001", p, "start", "succeeded", "2024-05-01T10:00:00Z");
  // Rows 1 and 3 share a stamp, row 2 is half a second later and row 4 one nanosecond earlier, so
  // the list has to handle a tie and both kinds of fraction.
  insertRow("00000000000000000000000000000002", p, "start", "succeeded", "2024-05-01T10:00:00.5Z");
  insertRow("00000000000000000000000000000003", q, "stop", "succeeded", "2024-05-01T10:00:00Z");
  insertRow("00000000000000000000000000000004", p, "stop", "succeeded", "2024-05-01T09:59:59.999999999Z");

  auto all = listOperations(*store, "", 0);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  // The ids are 32 characters long, so this keeps just the last digit.
  for (const Operation& op : *all) order.push_back(op.id.substr(31));
  // Row 2 is newest. Rows 1 and 3 tie, and the higher id comes first. Row 4 falls just before the
  // full second and comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "1", "4"}));

  auto filtered = listOperations(*store, q, 0);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->front().profileId, q);
  // A well-formed id that no profile has gives an empty list, while a malformed one is refused.
  EXPECT_TRUE(listOperations(*store, newID(), 0).value().empty());
  expectRefusal(listOperations(*store, "X", 0), 400, "invalid_input", "环境 ID 无效");
  expectRefusal(listRunHistory(*store, "X", 0), 400, "invalid_input", "环境 ID 无效");

  // With the four rows above this makes 205, more than the largest limit, so each size below is
  // set by the limit and not by running out of rows.
  for (int i = 0; i < 201; ++i) {
    exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,'start',?,'succeeded','succeeded','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
         {newID(), newID(), p});
  }
  // A limit of 201 gives 100 rows and not 200, which tells replacing a bad limit from clamping it.
  for (auto [limit, expected] : std::vector<std::pair<int64_t, size_t>>{
           {0, 100}, {-5, 100}, {201, 100}, {1, 1}, {200, 200}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(listOperations(*store, "", limit).value().size(), expected);
  }
}

TEST_F(OperationsTest, RunHistoryListsNewestFirstWithOpenRunsAsNull) {
  const std::string p = profile();
  Operation op = create("start", p);
  // r1 and r3 start at the same second and r2 a quarter second later, so the expected order is r2,
  // then r3 before r1 by run id. Only r2 names an operation, and only r1 has stopped.
  exec("INSERT INTO run_history(run_id,profile_id,operation_id,pid,started_at,stopped_at,exit_reason) VALUES"
       "('r1',?,NULL,11,'2024-05-01T10:00:00Z','2024-05-01T10:05:00Z','process_exit'),"
       "('r2',?,?,12,'2024-05-01T10:00:00.25Z',NULL,''),"
       "('r3',?,NULL,13,'2024-05-01T10:00:00Z',NULL,'')",
       {p, p, op.id, p});
  auto runs = listRunHistory(*store, p, 0);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].runId, "r2");
  EXPECT_EQ((*runs)[0].operationId, op.id);
  EXPECT_FALSE((*runs)[0].stoppedAt);
  EXPECT_EQ((*runs)[1].runId, "r3");
  EXPECT_EQ((*runs)[2].runId, "r1");
  EXPECT_FALSE((*runs)[2].operationId);
  EXPECT_EQ((*runs)[2].exitReason, "process_exit");
  // In JSON an absent operation id or stop time is written as null, while the exit reason of an
  // open run stays an empty string.
  EXPECT_EQ(json::write(json::toValue((*runs)[1])),
            R"({"runId":"r3","profileId":")" + p +
                R"(","operationId":null,"pid":13,"startedAt":"2024-05-01T10:00:00Z","stoppedAt":null,"exitReason":""})");
}

}  // namespace
}  // namespace halvestra
