/*
 * Runs the gate history and directory reads against a test store, with gate rows and their two
 * parent rows written straight into the tables. Each store test builds a pair of parent records,
 * stores it, then inserts gate tasks made from that pair, because a gate's facts are projected
 * from all three records together. The first test takes one store through cancellation, a recorded
 * intent and a completed resolution, so its steps depend on their order. The others page through
 * the directory, damage a row in it, and check which query strings are accepted.
 */
#include "cookiebatch/gates/batch_gate_history.h"

#include <gtest/gtest.h>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "core/store_test_support.h"

namespace halvestra {
namespace {

using namespace gatetest;

const std::string P1(32, '1'), P2(32, '2');

class BatchGateHistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const std::string& p : {P1, P2}) {
      exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES('" + p +
           "','n',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    }
    installBatchGateTaskFamily();
  }
  // Serves both the publication and the recovery record. REPLACE lets a test write a changed
  // record over the row with the same id, which the first test needs after resolving the pair.
  template <class Envelope>
  void writeParent(const std::string& table, const Envelope& record) {
    exec("REPLACE INTO " + table +
             "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
         parentRow(record));
  }
  void writePair(const GatePair& g) {
    writeParent("cookie_batch_publication_jobs", g.publication);
    writeParent("cookie_batch_recovery_jobs", g.recoveryTask);
  }
  // The plain columns are filled from the same record that was sealed into the receipt, so row and
  // receipt agree. ASSERT_TRUE in a void helper leaves only the helper: after a failed seal the
  // test goes on without the row.
  void insertGate(const batchGateTaskEnvelope& e) {
    auto sealed = sealBatchGateTask(e);
    ASSERT_TRUE(sealed);
    const auto& m = e.Metadata;
    exec("INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope)"
         " VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, *sealed, e.Scope});
  }
  Result<batchGateHistoryFacts> history(const std::string& id) {
    return store->withConnection(
        [&](Database& db) { return inspectBatchRecoveryGateHistoryTx(Context::background(), db, id); });
  }
  Result<std::string> page(int64_t size, const std::string& created = "", const std::string& id = "") {
    return encodeBatchGateDirectoryHTTP(Context::background(), *store, {size, created, id});
  }
  std::string root() { return this->StoreTest::root.path(); }
};

TEST_F(BatchGateHistoryTest, theFactsFollowEachWayATaskEnds) {
  GatePair g = makePair(*store, root(), {P1, P2});
  writePair(g);
  auto queued = gateTask(g, "queued");
  insertGate(queued);
  auto q = history(queued.Metadata.ID);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->state, "queued");
  EXPECT_TRUE(q->cleanupPending);
  EXPECT_TRUE(q->taskDataBlocked);
  EXPECT_EQ(q->finishedUnix, 0);
  EXPECT_EQ(q->errorCode, "");
  ASSERT_EQ(q->targets.size(), 2u);
  EXPECT_EQ(q->targets[1].profileId, P2);
  // Nothing the client must not see is in the reply.
  auto reply = encodeBatchGateHistoryHTTP(Context::background(), *store, queued.Metadata.ID);
  ASSERT_TRUE(reply);
  for (const std::string& hidden : {g.operationId, queued.Metadata.RequestKey, g.current[0].snapshotId,
                                    g.current[0].stageId, g.current[0].current.Directory, g.current[0].manifestSHA256}) {
    EXPECT_EQ(reply->find(hidden), std::string::npos) << hidden;
  }

  // Cancelled at start-up; then a second gate records its intent, commits, and its finish is lost.
  ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
  // The queued task had no recorded intent, so recovery at start-up ends it as cancelled and
  // unblocks the task data.
  auto cancelled = history(queued.Metadata.ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_EQ(cancelled->errorCode, "cookie_batch_recovery_gate_history_record_error");
  EXPECT_FALSE(cancelled->taskDataBlocked);
  EXPECT_GT(cancelled->finishedUnix, 0);

  g.created = batchUnixNow();
  auto resolving = gateTask(g, "running");
  resolving.Metadata.IntentRecorded = true;
  insertGate(resolving);
  auto pending = history(resolving.Metadata.ID);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->taskDataBlocked);
  EXPECT_FALSE(pending->coreResolutionRecorded);
  // Only the parent rows change here; the gate row stays running. That is why the next read
  // reports the core resolution as recorded while gatesResolved is still false: the first fact
  // follows the parents, the second the gate's own record.
  resolvePair(g, g.created);
  writePair(g);
  auto committed = history(resolving.Metadata.ID);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_TRUE(committed->coreResolutionRecorded);
  EXPECT_FALSE(committed->gatesResolved);
  // With the intent recorded and the parents resolved, recovery completes the lost finish as
  // resolved, where the first task was cancelled.
  ASSERT_TRUE(recoverBatchRecoveryGateTasks(*store, root()));
  auto resolved = history(resolving.Metadata.ID);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->state, "resolved");
  EXPECT_TRUE(resolved->intentRecorded && resolved->gatesResolved && resolved->resourcesRetired &&
              resolved->coreResolutionRecorded);
  EXPECT_FALSE(resolved->cleanupPending);
  EXPECT_FALSE(resolved->taskDataBlocked);
  EXPECT_EQ(resolved->errorCode, "");
  for (const auto& t : resolved->targets) EXPECT_TRUE(t.recordedOriginalTreeVerified);

  // The earlier task still reads, reporting only its own outcome.
  auto earlier = history(queued.Metadata.ID);
  ASSERT_TRUE(earlier) << earlier.error().message();
  // The parents now carry the second gate's resolution, which must not be credited to the
  // cancelled task that shares them.
  EXPECT_FALSE(earlier->coreResolutionRecorded);
  for (const auto& t : earlier->targets) EXPECT_FALSE(t.recordedOriginalTreeVerified);
  EXPECT_FALSE(history(newID()));
}

TEST_F(BatchGateHistoryTest, theDirectoryPagesNewestFirstAndFailsEveryPageReachingADamagedRow) {
  auto empty = page(20);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find(R"("hasMore":false,"nextCreatedAt":"","nextTaskId":"")"), std::string::npos);
  EXPECT_NE(empty->find(R"("items":[]}})"), std::string::npos);

  GatePair g = makePair(*store, root(), {P1});
  writePair(g);
  // Three final tasks: two created in the same second, ordered by id.
  std::vector<batchGateTaskEnvelope> tasks;
  for (int i = 0; i < 3; ++i) {
    auto e = gateTask(g, "cancelled");
    e.CancelRequested = e.Metadata.ResourcesRetired = true;
    e.Metadata.ErrorCode = "cookie_batch_recovery_gate_task_invalid";
    e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
    insertGate(e);
    tasks.push_back(e);
  }
  // Newest first breaks ties by id in descending order, so sorting this way gives the expected
  // sequence for tasks that share a creation time.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.Metadata.ID > b.Metadata.ID; });
  auto facts = [&](const std::string& created, const std::string& id, int64_t n) {
    json::Value d = json::Value::object();
    d.set("format", "halvestra.cookie-batch-recovery-gate-directory-request");
    d.set("version", 1);
    d.set("pageSize", n);
    d.set("afterCreatedAt", created);
    d.set("afterTaskId", id);
    return inspectBatchRecoveryGateDirectory(Context::background(), *store, json::write(d));
  };
  auto first = facts("", "", 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].gateTaskId, tasks[0].Metadata.ID);
  EXPECT_EQ(first->items[1].gateTaskId, tasks[1].Metadata.ID);
  EXPECT_TRUE(first->hasMore);
  // The cursor names the last row shown, not the look-ahead row: with three tasks and a page of
  // two it is tasks[1], and the next page starts at tasks[2].
  EXPECT_EQ(first->nextTaskId, tasks[1].Metadata.ID);
  EXPECT_EQ(first->nextCreatedAt, tasks[1].Metadata.CreatedAt);
  // One read time serves the whole page, so its items cannot disagree about when they were judged.
  for (const auto& item : first->items) EXPECT_EQ(item.recordReadUnix, first->recordReadUnix);
  auto second = facts(first->nextCreatedAt, first->nextTaskId, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].gateTaskId, tasks[2].Metadata.ID);
  EXPECT_FALSE(second->hasMore);
  EXPECT_EQ(second->nextTaskId, "");
  // A full page alone does not mean more rows: three tasks fill a page of three and hasMore stays
  // false.
  auto exact = facts("", "", 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_FALSE(exact->hasMore);

  // The look-ahead row damaged: the page before it fails as well, and comes back with its bytes.
  const SqlValue kept = row("SELECT receipt FROM cookie_batch_recovery_gate_jobs WHERE id=?", {tasks[2].Metadata.ID})[0];
  exec("UPDATE cookie_batch_recovery_gate_jobs SET receipt=x'0102' WHERE id=?", {tasks[2].Metadata.ID});
  // The damaged row is third. A page of 2 reads it as look-ahead and a page of 20 as an item, so
  // both fail; a page of 1 reads no further than the second row and still works.
  EXPECT_FALSE(page(2));
  EXPECT_FALSE(page(20));
  EXPECT_TRUE(page(1));
  exec("UPDATE cookie_batch_recovery_gate_jobs SET receipt=? WHERE id=?", {kept, tasks[2].Metadata.ID});
  EXPECT_TRUE(page(2));
}

TEST_F(BatchGateHistoryTest, theDirectoryQueryHasOneAcceptedShape) {
  const std::string path = "/local/v1/cookie-batch-recovery-gate-directory";
  const std::string id(32, 'a');
  // Zero fractions pass, as with .000, while .5 and a fraction of ten zeros do not. The latest
  // accepted time, 23:57:59 on the last day of 9999, plus 120 seconds is 23:59:59; one second
  // later would run into year 10000. Cursor time and id are both empty or both set, page size runs
  // from 1 to 20 without a leading zero or sign, and names, order and escaping are fixed, so a raw
  // colon is refused.
  const struct {
    std::string query;
    bool accepted;
  } cases[] = {
      {"afterCreatedAt=&afterTaskId=&pageSize=20", true},
      {"afterCreatedAt=&afterTaskId=&pageSize=1", true},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=" + id + "&pageSize=5", true},
      {"afterCreatedAt=9999-12-31T23%3A57%3A59Z&afterTaskId=" + id + "&pageSize=5", true},
      {"afterCreatedAt=9999-12-31T23%3A58%3A00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=1970-01-01T00%3A00%3A00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00.5Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00.000Z&afterTaskId=" + id + "&pageSize=5", true},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00.000000000%2B00%3A00&afterTaskId=" + id + "&pageSize=5", true},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00.0000000000Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00:00:00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=&pageSize=5", false},
      {"afterCreatedAt=&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=" + std::string(32, 'A') + "&pageSize=5", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=0", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=21", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=07", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=%2B7", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=20&x=1", false},
      {"afterCreatedAt=&afterCreatedAt=&afterTaskId=&pageSize=20", false},
      {"afterTaskId=&afterCreatedAt=&pageSize=20", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=20;", false},
      {"afterCreatedAt=%zz&afterTaskId=&pageSize=20", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBatchGateDirectoryQuery(path, path, c.query).has_value(), c.accepted) << c.query;
  }
  // The decoded path is right here and only the escaped one has a trailing slash, so both have to
  // match.
  EXPECT_FALSE(parseBatchGateDirectoryQuery(path, path + "/", "afterCreatedAt=&afterTaskId=&pageSize=20"));
}

}  // namespace
}  // namespace halvestra
