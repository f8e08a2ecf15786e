/*
 * Runs profile creation batches against a real store, from the request checks to the stored end
 * state. Some tests launch the worker through the batch service and wait for it; others call take,
 * finish, cancel, interrupt and recovery directly, so that a batch stops at an exact point such as
 * between a committed profile and its finished row. The fixture shares one store between those
 * direct calls, the manager and the service, which is why a test can change rows by SQL and then
 * see what the next read or worker makes of them. The last tests compare the direct JSON writer
 * with the general encoder and pin the row key.
 */
#include "profiles/creation_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/groups.h"
#include "core/profile_batch_recovery.h"
#include "core/profiles.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "profiles/batch_worker.h"
#include "profiles/profile_batch_service.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

// Base32 text that batch creation accepts. One test types it again in lower case with a dash,
// spaces and padding and expects the same batch.
constexpr std::string_view kSecret = "JBDUJ6KNLOQU7WGFHDTLU1RE";

// Pads to 32 lower-case hex digits, the shape of request keys and record ids: keyOf(42) is thirty
// zeros and "2a". The buffer's 33rd byte holds the terminating NUL. Tests also use these values as
// ids of groups, proxies and batches that do not exist.
std::string keyOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Platform and user stay empty unless given, so a plain row names no account and takes no part in
// the duplicate warnings.
BatchRowInput batchRow(int64_t line, std::string name, std::string platform = "", std::string user = "") {
  BatchRowInput r;
  r.sourceLine = line;
  r.profile.name = std::move(name);
  r.profile.platform = std::move(platform);
  r.profile.platformUsername = std::move(user);
  return r;
}

// Line i carries the name "p<i>", so in a batch made from these rows items[i - 1] is source line
// i.
std::vector<BatchRowInput> rowsOf(int n) {
  std::vector<BatchRowInput> out;
  for (int i = 1; i <= n; ++i) out.push_back(batchRow(i, "p" + std::to_string(i)));
  return out;
}

// The assertion leaves only this helper, not the calling test. It is needed before the status and
// message are read, because an error that carries no apiError gives a null pointer.
void expectApi(const Error& err, int status, std::string_view message) {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}

// Fixture with a manager and a batch service on the store of StoreTest. Creating a batch here
// never starts its worker; a test does that with runToEnd, or plays the worker itself.
class CreationBatchTest : public StoreTest {
 protected:
  // The base sets up the store first, since the manager is built on it and the service on the
  // manager.
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    batches = std::make_unique<ProfileBatchService>(*manager);
  }
  // Workers still running use the service, the manager and the store, so they are waited for
  // before anything is destroyed. The rest goes in reverse order of construction.
  void TearDown() override {
    ManagerTesting::waitForOperations(*manager);
    batches.reset();
    manager.reset();
    StoreTest::TearDown();
  }

  // A failed creation is recorded as a test failure and answered with an empty batch, because a
  // function that returns a value cannot use ASSERT. The launch flag is written only on success.
  ProfileBatch create(const std::vector<BatchRowInput>& rows, int key = 1,
                      std::optional<std::string> secret = std::nullopt, bool* launch = nullptr) {
    auto r = createProfileBatch(*store, keyOf(key), rows, secret);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    if (launch) *launch = r->second;
    return r->first;
  }
  ProfileBatch get(const std::string& id) {
    auto b = getProfileBatch(*store, id);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : ProfileBatch{};
  }
  // Launches the worker and waits until every worker has left.
  void runToEnd(const std::string& id) {
    // A refused launch ends this helper only; the calling test goes on and its later checks run
    // against a batch that never ran.
    ASSERT_TRUE(batches->launchProfileBatch(id));
    ManagerTesting::waitForOperations(*manager);
  }

  // Declared before homeVar, whose initializer reads this path. All three members exist before
  // SetUp runs, so the manager is built with HOME already pointing into the temporary directory.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<Manager> manager;
  std::unique_ptr<ProfileBatchService> batches;
};

TEST_F(CreationBatchTest, RequestChecksComeInOrderForPreviewAndCreation) {
  std::vector<BatchRowInput> repeated = {batchRow(3, "a"), batchRow(3, "b")};
  struct Case {
    std::string what;
    std::vector<BatchRowInput> rows;
    std::string key;
    std::string secret;
    std::string message;
  } cases[] = {
      {"no rows", {}, keyOf(1), "", "每批须有 1–1000 行环境"},
      {"1001 rows", rowsOf(1001), keyOf(1), "", "每批须有 1–1000 行环境"},
      {"line 0", {batchRow(0, "a")}, keyOf(1), "", "源行号无效或重复"},
      {"line 1000001", {batchRow(1000001, "a")}, keyOf(1), "", "源行号无效或重复"},
      {"repeated line", repeated, keyOf(1), "", "源行号无效或重复"},
      {"bad secret before rows", {}, keyOf(1), "not base32!", "验证器密钥格式无效"},
  };
  // Each case goes through preview and creation with the same rows and secret, and both must
  // refuse it with status 400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = previewProfileBatchWithOptions(*store, c.rows, c.secret, true);
    ASSERT_FALSE(p);
    expectApi(p.error(), 400, c.message);
    // The creation decodes the secret after the rows.
    auto r = createProfileBatch(*store, c.key, c.rows, c.secret);
    ASSERT_FALSE(r);
    // The last case breaks two rules at once, having no rows and an undecodable secret. Preview
    // names the secret, creation the number of rows.
    expectApi(r.error(), 400, c.message == "验证器密钥格式无效" ? "每批须有 1–1000 行环境" : c.message);
  }
  // The row is valid and there is no secret, so only the request key can be the cause.
  auto badKey = createProfileBatch(*store, "ABC", {batchRow(1, "a")}, std::nullopt);
  ASSERT_FALSE(badKey);
  expectApi(badKey.error(), 400, "请求键无效");
  // None of the refused creations above left a batch behind.
  EXPECT_EQ(count("SELECT count(*) FROM profile_batches"), 0);

  // 1000 rows is the upper bound and still accepted, while 1001 was refused above.
  auto full = previewProfileBatchWithOptions(*store, rowsOf(1000), "", true);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->valid, 1000);
}

TEST_F(CreationBatchTest, PreviewWarnsOfAccountsUsedInTheBatchAndStored) {
  std::vector<BatchRowInput> rows = {batchRow(10, " a ", "Shop", "Ann"), batchRow(11, "b", "shop", " ann"),
                                     batchRow(12, "c", "shop", ""), batchRow(13, "d")};
  rows.back().profile.groupId = keyOf(99);

  auto p = previewProfileBatchWithOptions(*store, rows, "", true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(json::write(json::toValue(*p)),
            R"({"rows":[{"sourceLine":10,"name":" a ","valid":true,"warning":"本批另有 1 行相同账号"},)"
            R"({"sourceLine":11,"name":"b","valid":true,"warning":"本批另有 1 行相同账号"},)"
            R"({"sourceLine":12,"name":"c","valid":true},)"
            R"({"sourceLine":13,"name":"d","valid":false,"error":"分组或代理不存在"}],"valid":3,"invalid":1})");

  // Saved only after the first preview, so that the first answer shows matches within the batch
  // alone and the second shows both kinds, the stored match named first.
  ProfileInput stored;
  stored.name = "s";
  stored.platform = "SHOP";
  stored.platformUsername = "ann";
  ASSERT_TRUE(saveProfile(*store, "", stored));
  p = previewProfileBatchWithOptions(*store, rows, "", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows[0].warning, "本机已有 1 个相同平台账号；本批另有 1 行相同账号");

  p = previewProfileBatchWithOptions(*store, rows, "", false);
  ASSERT_TRUE(p);
  for (const BatchPreviewRow& r : p->rows) EXPECT_EQ(r.warning, "");
  // The preview stores nothing.
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 1);
}

TEST_F(CreationBatchTest, BatchRunsToSucceededAndTheSameRequestAnswersTheSameBatch) {
  bool launch = false;
  ProfileBatch b = create({batchRow(7, "x"), batchRow(2, "y"), batchRow(5, "z")}, 1, std::nullopt, &launch);
  EXPECT_TRUE(launch);
  EXPECT_EQ(b.state, "queued");
  EXPECT_EQ(b.pending, 3);
  // Taken after the batch is stored, so the difference checked below comes from the run alone.
  const int64_t audits0 = auditCount();
  runToEnd(b.id);

  ProfileBatch done = get(b.id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_TRUE(done.finishedAt);
  EXPECT_EQ(done.succeeded, 3);
  EXPECT_EQ(done.pending, 0);
  ASSERT_EQ(done.items.size(), 3u);
  EXPECT_EQ(done.items[0].sourceLine, 2);
  EXPECT_EQ(done.items[0].name, "y");
  for (const BatchItem& item : done.items) {
    EXPECT_EQ(text("SELECT name FROM profiles WHERE id=?", {item.resultProfileId}), item.name);
  }
  // One audit row per created profile, none for the batch.
  EXPECT_EQ(auditCount(), audits0 + 3);
  // The worker has taken itself off the register, so nothing of the ended batch blocks a later
  // launch.
  EXPECT_TRUE(batches->creationWorkers.idle());

  // Repeating the request after the batch has ended gives the stored batch in its final state. The
  // false flag tells the caller to launch nothing.
  auto again = createProfileBatch(*store, keyOf(1), {batchRow(7, "x"), batchRow(2, "y"), batchRow(5, "z")}, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.id, b.id);
  EXPECT_EQ(again->first.state, "succeeded");
  EXPECT_FALSE(again->second);

  // The same key with fewer rows is a different request and conflicts instead of replacing the
  // stored batch.
  auto other = createProfileBatch(*store, keyOf(1), {batchRow(7, "x")}, std::nullopt);
  ASSERT_FALSE(other);
  expectApi(other.error(), 409, "请求键已用于不同批量内容");
  // Here the rows match and only the secret differs, as the first request had none. The message
  // therefore names the secret, not the rows.
  auto withSecret = createProfileBatch(*store, keyOf(1), {batchRow(7, "x"), batchRow(2, "y"), batchRow(5, "z")},
                                       std::string(kSecret));
  ASSERT_FALSE(withSecret);
  expectApi(withSecret.error(), 409, "请求键已用于不同验证器密钥");
  // Neither the repeated request nor the two refused ones created anything beyond the first three
  // profiles.
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 3);
}

// The batch keeps one sealed secret however many rows it has, and each created profile gets its
// own stored secret: one batch row, two profile rows.
TEST_F(CreationBatchTest, SecretIsSealedOnceAndGivenToEveryProfile) {
  ProfileBatch b = create({batchRow(1, "a", "shop", "ann"), batchRow(2, "b")}, 2, std::string(kSecret));
  EXPECT_EQ(count("SELECT count(*) FROM profile_batch_totp_keys WHERE batch_id=?", {b.id}), 1);
  runToEnd(b.id);
  EXPECT_EQ(get(b.id).state, "succeeded");
  EXPECT_EQ(count("SELECT count(*) FROM profile_totp_secrets"), 2);

  // The same secret as typed differently decodes to the same bytes.
  auto same = createProfileBatch(*store, keyOf(2), {batchRow(1, "a", "shop", "ann"), batchRow(2, "b")},
                                 std::string("jbsw-y3dp ehpk3pxp jbswy3dp=="));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->first.id, b.id);
  // Leaving the secret out counts as a change just as much as sending another one.
  for (std::optional<std::string> other : {std::optional<std::string>(), std::optional<std::string>("MFRGGZDFMZTWQ2LK")}) {
    auto r = createProfileBatch(*store, keyOf(2), {batchRow(1, "a", "shop", "ann"), batchRow(2, "b")}, other);
    ASSERT_FALSE(r);
    expectApi(r.error(), 409, "请求键已用于不同验证器密钥");
  }
}

// A row that fails validation is stored as failed at creation. With both rows failed nothing is
// queued, so the batch is already finished as "partial" and there is no work to launch.
TEST_F(CreationBatchTest, AllRowsInvalidIsStoredPartialWithoutWorker) {
  std::vector<BatchRowInput> rows = {batchRow(1, "a"), batchRow(2, "b")};
  for (auto& r : rows) r.profile.proxyId = keyOf(42);
  // Starts as true so that the check below proves creation answered false.
  bool launch = true;
  ProfileBatch b = create(rows, 3, std::nullopt, &launch);
  EXPECT_FALSE(launch);
  EXPECT_EQ(b.state, "partial");
  EXPECT_TRUE(b.finishedAt);
  EXPECT_EQ(b.failed, 2);
  for (const BatchItem& item : b.items) {
    EXPECT_EQ(item.state, "failed");
    EXPECT_EQ(item.errorCode, "invalid_input");
    EXPECT_EQ(item.errorMessage, "分组或代理不存在");
  }
}

TEST_F(CreationBatchTest, RowFailureIsStoredAndTheBatchGoesOn) {
  GroupInput g;
  g.name = "g";
  auto group = saveGroup(*store, "", g);
  ASSERT_TRUE(group);
  std::vector<BatchRowInput> rows = {batchRow(1, "a"), batchRow(2, "b")};
  rows[0].profile.groupId = group->id;
  ProfileBatch b = create(rows, 4);
  exec("DELETE FROM groups WHERE id=?", {group->id});
  runToEnd(b.id);
  ProfileBatch done = get(b.id);
  EXPECT_EQ(done.state, "partial");
  EXPECT_EQ(done.items[0].state, "failed");
  EXPECT_EQ(done.items[0].errorCode, "invalid_input");
  EXPECT_EQ(done.items[0].errorMessage, "分组或代理不存在");
  EXPECT_EQ(done.items[1].state, "succeeded");
}

TEST_F(CreationBatchTest, CancelWithRowInProgressFinishesWhenTheRowEnds) {
  ProfileBatch b = create(rowsOf(3), 5);
  auto taken = takeProfileBatchRow(*store, b.id);
  ASSERT_TRUE(taken && *taken);
  auto cancelled = cancelProfileBatch(*store, b.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_FALSE(cancelled->finishedAt);
  EXPECT_EQ(cancelled->pending, 1);  // the running row; cancelled rows count only in total
  // A plain Error, not an apiError, is stored under "internal_error" with a general message; the
  // text "disk gone" does not reach the client. The failed row leaves the batch state at
  // "cancelled".
  ASSERT_TRUE(finishProfileBatchRow(*store, b.id, 1, "", Error("disk gone")));
  ProfileBatch after = get(b.id);
  EXPECT_EQ(after.state, "cancelled");
  EXPECT_TRUE(after.finishedAt);
  EXPECT_EQ(after.items[0].errorCode, "internal_error");
  EXPECT_EQ(after.items[0].errorMessage, "本地任务执行失败，请检查磁盘和任务记录");
  // The worker's next take finds the batch ended.
  auto next = takeProfileBatchRow(*store, b.id);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);

  auto finish = finishProfileBatchRow(*store, b.id, 2, "", std::nullopt);
  ASSERT_FALSE(finish);
  expectApi(finish.error(), 404, "记录不存在");
}

// Cancel tells an ended batch (409) from a missing one (404). Resume gives the same 409 for both,
// since neither is an interrupted batch.
TEST_F(CreationBatchTest, EndedOrMissingBatchesRefuseCancelAndResume) {
  ProfileBatch ended = create(rowsOf(1), 6);
  runToEnd(ended.id);
  struct Case {
    std::string id;
    int cancelStatus;
    std::string cancelMessage;
  } cases[] = {{ended.id, 409, "批量任务已结束，无法取消"}, {keyOf(77), 404, "记录不存在"}};
  for (const Case& c : cases) {
    auto cancel = cancelProfileBatch(*store, c.id);
    ASSERT_FALSE(cancel);
    expectApi(cancel.error(), c.cancelStatus, c.cancelMessage);
    auto resume = resumeProfileBatch(*store, c.id);
    ASSERT_FALSE(resume);
    expectApi(resume.error(), 409, "只有中断的批量任务可以恢复");
  }
  // The three functions share one signature, which lets the braced list deduce a single pointer
  // type. A malformed id is a 400, unlike the well-formed but unknown id below, which is a 404.
  for (auto op : {cancelProfileBatch, resumeProfileBatch, getProfileBatch}) {
    auto r = op(*store, "nope");
    ASSERT_FALSE(r);
    expectApi(r.error(), 400, "批量任务 ID 无效");
  }
  auto malformed = getProfileBatchJson(*store, "nope");
  ASSERT_FALSE(malformed);
  expectApi(malformed.error(), 400, "批量任务 ID 无效");
  auto missing = getProfileBatch(*store, keyOf(77));
  ASSERT_FALSE(missing);
  expectApi(missing.error(), 404, "记录不存在");
  auto missingJson = getProfileBatchJson(*store, keyOf(77));
  ASSERT_FALSE(missingJson);
  expectApi(missingJson.error(), 404, "记录不存在");
}

// A crash after a row's profile committed but before the row was finished: recovery marks the
// batch interrupted, and the resumed row gets the first profile back.
TEST_F(CreationBatchTest, ResumeAfterCrashReusesTheCommittedProfile) {
  // The secret is part of the setup so that the take also hands out the sealed secret, as it does
  // to a worker.
  ProfileBatch b = create(rowsOf(2), 7, std::string(kSecret));
  auto taken = takeProfileBatchRow(*store, b.id);
  ASSERT_TRUE(taken && *taken);
  auto first = createProfileWithKey(*store, batchRowKey(b.id, 1), (*taken)->profile, (*taken)->WrappedTOTP);
  ASSERT_TRUE(first) << first.error().message();

  ASSERT_TRUE(recoverProfileBatches(*store));
  ProfileBatch recovered = get(b.id);
  EXPECT_EQ(recovered.state, "interrupted");
  EXPECT_EQ(recovered.items[0].state, "interrupted");
  EXPECT_EQ(recovered.items[1].state, "queued");

  auto resumed = resumeProfileBatch(*store, b.id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, "queued");
  runToEnd(b.id);
  ProfileBatch done = get(b.id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.items[0].resultProfileId, first->id);
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 2);
}

// One batch is cancelled while a row runs, the other with nothing running. Recovery must reopen
// the first, whose row never ended, and leave the second alone, which was finished by the cancel
// itself.
TEST_F(CreationBatchTest, CancelledBatchCutOffByCrashComesBackInterruptedThenPartial) {
  ProfileBatch b = create(rowsOf(3), 8);
  ASSERT_TRUE(takeProfileBatchRow(*store, b.id));
  ASSERT_TRUE(cancelProfileBatch(*store, b.id));
  ProfileBatch other = create(rowsOf(1), 9);
  ASSERT_TRUE(cancelProfileBatch(*store, other.id));  // nothing running: finished at once

  ASSERT_TRUE(recoverProfileBatches(*store));
  EXPECT_EQ(get(b.id).state, "interrupted");
  EXPECT_FALSE(get(b.id).finishedAt);
  EXPECT_EQ(get(other.id).state, "cancelled");

  auto resumed = resumeProfileBatch(*store, b.id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->pending, 1);
  runToEnd(b.id);
  ProfileBatch done = get(b.id);
  EXPECT_EQ(done.state, "partial");
  EXPECT_EQ(done.items[0].state, "succeeded");
  EXPECT_EQ(done.items[1].state, "cancelled");
}

// Storing a batch needs only the store, so it still works after the shutdown and reports that a
// worker is due. The launch is what gets refused, and the batch stays "queued".
TEST_F(CreationBatchTest, ShutdownRefusesLaunchesAndTheQueuedBatchIsRecoveredInterrupted) {
  manager->shutdown();
  bool launch = false;
  ProfileBatch b = create(rowsOf(2), 10, std::nullopt, &launch);
  ASSERT_TRUE(launch);
  auto r = batches->launchProfileBatch(b.id);
  ASSERT_FALSE(r);
  expectApi(r.error(), 409, "Agent 正在关闭，请稍后查询任务结果");
  // The next start, with the step the agent registers for these batches.
  RuntimeSteps steps;
  steps.add({.phase = RecoveryPhase::afterOperations, .name = "profile batches", .run = [](Manager& m) {
               return recoverProfileBatches(m.store);
             }});
  ASSERT_TRUE(newManagerWithRecoveryCheckpoint(*store, root.path(), {}, std::move(steps)));
  // A queued batch counts as cut off too, although none of its rows had started.
  EXPECT_EQ(get(b.id).state, "interrupted");
}

TEST_F(CreationBatchTest, InterruptKeepsTheRestQueuedAndNoRowRunning) {
  ProfileBatch b = create(rowsOf(3), 11);
  ASSERT_TRUE(takeProfileBatchRow(*store, b.id));
  ASSERT_TRUE(finishProfileBatchRow(*store, b.id, 1, "", Error("x")));
  ASSERT_TRUE(takeProfileBatchRow(*store, b.id));
  ASSERT_TRUE(interruptProfileBatch(*store, b.id));
  ProfileBatch after = get(b.id);
  EXPECT_EQ(after.state, "interrupted");
  EXPECT_EQ(after.items[1].state, "interrupted");
  EXPECT_EQ(after.items[2].state, "queued");
}

// A read compares every stored input with the one its name was last decoded from, so an input
// changed behind the agent's back is decoded again: a new name shows, an input that fails its
// check fails the read, and a row added later is read with the rest.
TEST_F(CreationBatchTest, ReadsDecodeAgainTheInputsThatChangedSinceTheLastRead) {
  ProfileBatch b = create(rowsOf(3), 13);
  ASSERT_EQ(get(b.id).items.size(), 3u);
  // Writes past the store's own functions, so nothing tells a later read that the input changed.
  const auto setInput = [&](int64_t line, const std::string& input) {
    exec("UPDATE profile_batch_items SET input_json=? WHERE batch_id=? AND source_line=?", {input, b.id, line});
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> names;  // empty: the read fails
  };
  const std::vector<Step> steps = {
      {"unchanged", [] {}, {"p1", "p2", "p3"}},
      {"renamed", [&] { setInput(2, R"({"name":"renamed"})"); }, {"p1", "renamed", "p3"}},
      {"same name, unknown member", [&] { setInput(2, R"({"name":"renamed","colour":"red"})"); }, {}},
      {"same name, other notes", [&] { setInput(2, R"({"name":"renamed","notes":"n"})"); }, {"p1", "renamed", "p3"}},
      {"not a name", [&] { setInput(3, R"({"name":1})"); }, {}},
      {"repaired", [&] { setInput(3, R"({"name":"p3"})"); }, {"p1", "renamed", "p3"}},
      {"bad notification flag", [&] { setInput(1, R"({"name":"p1","disableWebNotifications":"yes"})"); }, {}},
      {"repaired again", [&] { setInput(1, R"({"name":"p1"})"); }, {"p1", "renamed", "p3"}},
      {"row added",
       [&] {
         // The name p4 has never been decoded before, and the total must grow from 3 to 4 with it.
         exec("INSERT INTO profile_batch_items(batch_id,source_line,input_json,state,updated_at) "
              "VALUES(?,4,'{\"name\":\"p4\"}','queued','t')",
              {b.id});
       },
       {"p1", "renamed", "p3", "p4"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the first read decodes what changed, the second answers from what it kept. The
    // reply text the route answers with is read the same way and must say the same.
    for (int read = 0; read < 2; ++read) {
      auto got = getProfileBatch(*store, b.id);
      auto json = getProfileBatchJson(*store, b.id);
      if (step.names.empty()) {
        ASSERT_FALSE(got);
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error().message(), got.error().message());
        // The second read must fail again as well: an input that failed its check may not be kept
        // as decoded.
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(json) << json.error().message();
      EXPECT_EQ(*json, writeProfileBatch(*got));
      std::vector<std::string> names;
      for (const BatchItem& item : got->items) names.push_back(item.name);
      EXPECT_EQ(names, step.names);
      EXPECT_EQ(got->total, static_cast<int64_t>(step.names.size()));
    }
  }
}

// A read counts its own items; the list counts with SQL. Both must give the same batch, and the
// reply text must be the canonical encoding of the read.
TEST_F(CreationBatchTest, ReadCountsAgreeWithTheListedBatch) {
  // Seven rows cover the six row states, with "succeeded" used twice so that its count differs
  // from that of "failed".
  ProfileBatch b = create(rowsOf(7), 14);
  const std::vector<std::string> states = {"succeeded", "failed",  "cancelled", "running",
                                           "interrupted", "queued", "succeeded"};
  for (size_t i = 0; i < states.size(); ++i) {
    exec("UPDATE profile_batch_items SET state=? WHERE batch_id=? AND source_line=?",
         {states[i], b.id, static_cast<int64_t>(i + 1)});
  }
  exec("UPDATE profile_batches SET state='running' WHERE id=?", {b.id});
  // Quotes, angle brackets, an ampersand, a backslash and a line break in the message make the two
  // JSON writers show any difference in escaping.
  exec("UPDATE profile_batch_items SET error_code='internal_error',error_message='a \"<b>\" & \\ \n' "
       "WHERE batch_id=? AND source_line=2",
       {b.id});
  ProfileInput made;
  made.name = "made";
  auto profile = createProfileWithKey(*store, keyOf(99), made, std::nullopt);
  ASSERT_TRUE(profile) << profile.error().message();
  // Gives one item a result id, so the comparison covers that member both written and left out.
  exec("UPDATE profile_batch_items SET result_profile_id=? WHERE batch_id=? AND source_line=1", {profile->id, b.id});
  ProfileBatch read = get(b.id);
  auto json = getProfileBatchJson(*store, b.id);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, json::write(json::toValue(read)));
  // Running, interrupted and queued make 3 pending. The cancelled row appears in no count but the
  // total: 2 + 1 + 3 = 6 of 7.
  EXPECT_EQ(read.total, 7);
  EXPECT_EQ(read.succeeded, 2);
  EXPECT_EQ(read.failed, 1);
  EXPECT_EQ(read.pending, 3);
  auto listed = listProfileBatches(*store);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // The list carries no items, so they are dropped from the read batch before the two are
  // compared.
  read.items.clear();
  EXPECT_EQ(writeProfileBatch(read), writeProfileBatch(listed->front()));
}

// The reply of a batch read is written without a value tree; it must be the canonical text.
TEST(WriteProfileBatch, IsTheCanonicalEncodingOfTheRecord) {
  ProfileBatch empty;
  ProfileBatch full;
  full.id = "0123456789abcdef0123456789abcdef";
  full.requestKey = "fedcba9876543210fedcba9876543210";
  full.state = "partial";
  full.createdAt = "2025-01-02T03:04:05.5Z";
  full.updatedAt = "2025-01-02T03:04:06Z";
  full.finishedAt = "2025-01-02T03:04:06.123456789Z";
  // The counts need not add up here. The extreme and negative values test only how numbers are
  // written.
  full.total = 1000;
  full.succeeded = INT64_MAX;
  full.failed = INT64_MIN;
  full.pending = -1;
  // The texts cover control characters, the line separators U+2028 and U+2029, bytes that are not
  // valid UTF-8, an encoded surrogate and a four-byte character. The empty members vary from item
  // to item to test which are left out.
  full.items = {
      BatchItem{1, "plain", "succeeded", "0123456789abcdef0123456789abcdef", "", ""},
      BatchItem{2, "quote \" back\\slash <b>&amp;", "failed", "", "invalid_input", "分组或代理不存在"},
      BatchItem{1000000, "ctl \n\t\r\b\f\x01 \x1f end", "queued", "", "", ""},
      BatchItem{0, "line\xe2\x80\xa8para\xe2\x80\xa9 bad\xff\xfe \xc3\x28", "cancelled", "", "", "only message"},
      BatchItem{-5, "", "", "", "code only", ""},
      BatchItem{7, "emoji \xf0\x9f\x98\x80 \xed\xa0\x80", "running", "x", "y", "z"},
  };
  ProfileBatch unfinished = full;
  unfinished.finishedAt.reset();
  unfinished.items.resize(1);
  // An empty finish time is still a value and must be written as an empty string, while an unset
  // one is written as null.
  ProfileBatch emptyFinish = empty;
  emptyFinish.finishedAt = "";
  for (const ProfileBatch* b : {&empty, &full, &unfinished, &emptyFinish}) {
    EXPECT_EQ(writeProfileBatch(*b), json::write(json::toValue(*b)));
  }
}

#ifdef HALVESTRA_TEST_HOOKS
// A worker whose take failed interrupts its batch and is on its way out when a resume arrives:
// the launch finds it still registered and starts nothing, so the ending worker must take the
// batch up again.
TEST_F(CreationBatchTest, ResumeWhileTheFailedWorkerLeavesStillRunsTheBatch) {
  ProfileBatch b = create(rowsOf(2), 12);
  // A stored row that no longer decodes fails the take.
  exec("UPDATE profile_batch_items SET input_json='{\"name\":1}' WHERE batch_id=? AND source_line=1", {b.id});
  bool fired = false;
  // Acts on the first leave of this batch only, so that a later leave does not resume it again.
  // The hook runs while the worker is still registered.
  setBatchWorkerLeaveHookForTesting([&](const std::string& id) {
    if (fired || id != b.id) return;
    fired = true;
    EXPECT_EQ(text("SELECT state FROM profile_batches WHERE id=?", {id}), "interrupted");
    // The input is repaired before the resume; otherwise the next take would fail on it again.
    exec("UPDATE profile_batch_items SET input_json='{\"name\":\"p1\"}' WHERE batch_id=? AND source_line=1", {id});
    auto resumed = resumeProfileBatch(*store, id);
    ASSERT_TRUE(resumed) << resumed.error().message();
    ASSERT_TRUE(batches->launchProfileBatch(id));
  });
  runToEnd(b.id);
  // The hook refers to local variables of this test, so it must be removed before they go out of
  // scope.
  setBatchWorkerLeaveHookForTesting({});
  EXPECT_TRUE(fired);
  EXPECT_EQ(get(b.id).state, "succeeded");
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 2);
  EXPECT_TRUE(batches->creationWorkers.idle());
}
#endif

// Pins the derivation to a fixed value. If it changed, a stored row that runs again would no
// longer find the profile its first run made and would create a second one. The 32 hex digits are
// 16 of the digest's 32 bytes.
TEST(BatchRowKey, IsTheTruncatedDigestOfBatchAndLine) {
  const std::string key = batchRowKey("0123456789abcdef0123456789abcdef", 42);
  // The first 16 bytes of SHA-256 over "profile-batch:0123456789abcdef0123456789abcdef:42".
  EXPECT_EQ(key, "c0972a2c4063477a35863b34086d0ef1");
}

}  // namespace
}  // namespace halvestra
