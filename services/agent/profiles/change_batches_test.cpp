/*
 * Exercises profile change batches from request checks to finished database rows. The fixture
 * builds a manager and a batch service over the test store, inserts profiles directly through SQL,
 * then follows the path of a real request: preview, store under a key, launch a worker, wait, and
 * read the batch back. Other tests step in between those stages, editing a profile, marking one as
 * running, damaging the stored patch or taking rows by hand, to reach the refusals and the
 * recovery paths. Outcomes are judged by item states, version stamps and the number of audit rows,
 * which shows whether a profile was changed once, twice or not at all. Code that touches the
 * manager's run table, its closing flag or the worker registry takes the manager's mutex first.
 */
#include "profiles/change_batches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/profile_batch_recovery.h"
#include "core/records.h"
#include "core/store_test_support.h"
#include "core/tag_relations.h"
#include "profiles/batch_worker.h"
#include "profiles/profile_batch_service.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

// Pads to 32 lower-case hex digits, so the result passes both as a request key and as a profile
// id: 7 gives 31 zeros and a 7, and 1001 ends in 3e9. The buffer holds 33 bytes for the digits and
// the terminating zero.
std::string keyOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// A parse failure is recorded as a non-fatal failure and an empty value is returned, because the
// fatal ASSERT macros cannot be used in a function that returns a value.
json::Value patchOf(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Goes through the same JSON decoding as a client's patch, so a null member ends up absent, just
// like one that was left out.
ProfileChangePatch wholePatch(std::string_view text) {
  ProfileChangePatch p;
  EXPECT_TRUE(json::decodeInto(patchOf(text), p)) << text;
  return p;
}

// Leaving out the patch gives the row a default JSON value, which counts as carrying no patch of
// its own; that is the form whole-batch requests need.
ProfileChangeRow changeRow(int64_t line, std::string id, std::string expected, json::Value patch = {}) {
  return ProfileChangeRow{line, std::move(id), std::move(expected), std::move(patch)};
}

// The ASSERT lines leave only this helper, so they protect the reads of the error below them while
// the calling test carries on. The message is compared in full, which lets a test tell apart
// refusals that share a status.
void expectApi(const Result<void>& r, int status, std::string_view message) {
  ASSERT_FALSE(r);
  const apiError* e = findApiError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}

// Drops the value and keeps the error, so that results of different types can go through expectApi
// and sit in one table of cases.
template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

class ChangeBatchTest : public StoreTest {
 protected:
  // The order follows the dependencies: the base class opens the store, the manager is built on
  // it, and the service on the manager.
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    batches = std::make_unique<ProfileBatchService>(*manager);
  }
  void TearDown() override {
    // Workers have to end first, since one still running could call the leave hook or use the
    // store, and both are taken away in the next two steps.
    ManagerTesting::waitForOperations(*manager);
    setBatchWorkerLeaveHookForTesting({});
    StoreTest::TearDown();
  }

  std::string addGroup() {
    const std::string id = newID();
    exec("INSERT INTO groups VALUES(?,?,'#4f6bff',?,?)", {id, "g" + id.substr(0, 6), now(), now()});
    return id;
  }

  // A stored profile as a profile writer leaves it, tag relations included.
  std::string addProfile(const std::string& name, const std::string& groupId = "",
                         const std::vector<std::string>& tags = {}, bool deleted = false) {
    // Normalizing before the insert gives the stored configuration and the tag relations the same
    // cleaned-up input. Default settings are enough here.
    ProfileInput in;
    in.name = name;
    in.groupId = groupId;
    in.tags = tags;
    EXPECT_TRUE(normalize(in, Settings{}));
    const std::string id = newID();
    const std::string stamp = now();
    // The profile row and its tag relations are committed together; an error on the way returns
    // before the commit.
    auto r = store->withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db, "BEGIN");
      if (!tx) return fail(tx.error());
      // The values are bound by column position, with a literal NULL after the group. An empty
      // group becomes NULL rather than an empty string. Creation and update share one stamp, and
      // the last column holds a stamp only for a profile in the recycle bin, NULL otherwise.
      const SqlValue args[] = {id,    name,  groupId.empty() ? SqlValue() : SqlValue(groupId),
                               json::write(json::toValue(in)), stamp, stamp,
                               deleted ? SqlValue(stamp) : SqlValue()};
      if (auto ins = db.execute("INSERT INTO profiles VALUES(?,?,?,NULL,?,?,?,?)", args); !ins) {
        return fail(ins.error());
      }
      if (auto s = syncProfileTagsTx(db, id, in.tags); !s) return s;
      return tx->commit();
    });
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  std::string stampOf(const std::string& id) { return text("SELECT updated_at FROM profiles WHERE id=?", {id}); }
  // A change is applied in the same transaction as its audit row, so this count equals the number
  // of times a batch really changed the profile.
  int64_t batchUpdates(const std::string& id) {
    return count("SELECT count(*) FROM audit WHERE action='batch_update' AND entity_id=?", {id});
  }

  // What the creation route does: preview, then store with that preview.
  Result<CreatedChangeBatch> create(const std::string& key, const std::vector<ProfileChangeRow>& rows,
                                    const ProfileChangePatch& patch) {
    auto preview = previewProfileChanges(*manager, rows, patch);
    // Only a preview that failed as a whole ends here. Rows it merely found invalid are passed on
    // and stored with their refusals.
    if (!preview) return fail(preview.error());
    return createProfileChangeBatch(*store, key, rows, patch, *preview);
  }

  // The launch only starts the worker in the background, so the batch is read after the manager's
  // operations have ended. If that read fails, an empty batch comes back and the caller's checks
  // on its state fail in turn.
  ProfileChangeBatch runToEnd(const std::string& id) {
    EXPECT_TRUE(batches->launchProfileChangeBatch(id));
    ManagerTesting::waitForOperations(*manager);
    auto b = getProfileChangeBatch(*store, id);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : ProfileChangeBatch{};
  }

  std::unique_ptr<Manager> manager;
  std::unique_ptr<ProfileBatchService> batches;
};

// The two messages about patches show how the mode is chosen. The first row settles whether the
// request is whole-batch or per-row, and using both or neither there gives the first message. A
// later row that departs from the mode gives the second, and so does a row patch that is present
// but holds only nulls, because it changes nothing.
TEST(ChangeRequestTest, RefusesMalformedRequests) {
  const std::string a = keyOf(1), b = keyOf(2);
  const ProfileChangePatch none;
  const ProfileChangePatch notes = wholePatch(R"({"notes":"n"})");
  const json::Value own = patchOf(R"({"notes":"n"})");
  struct Case {
    const char* what;
    std::vector<ProfileChangeRow> rows;
    ProfileChangePatch patch;
    std::string message;  // empty: accepted
  };
  // Each refused case breaks a single rule, so its message can only come from that rule. The
  // upper-case id, for example, replaces the first six digits and keeps the length at 32, leaving
  // the letter case as the only fault. The line numbers 0 and 1000001 and the version of 65 bytes
  // probe the outer limits.
  const std::vector<Case> cases = {
      {"whole batch", {changeRow(1, a, "v"), changeRow(2, b, "v")}, notes, ""},
      {"per row", {changeRow(1, a, "v", own), changeRow(2, b, "v", own)}, none, ""},
      {"no rows", {}, notes, "每批须选择 1–1000 个环境"},
      {"both", {changeRow(1, a, "v", own)}, notes, "请只使用整批字段或逐行字段，且至少修改一项"},
      {"neither", {changeRow(1, a, "v")}, none, "请只使用整批字段或逐行字段，且至少修改一项"},
      {"all-null whole patch", {changeRow(1, a, "v")}, wholePatch(R"({"notes":null,"tags":null})"),
       "请只使用整批字段或逐行字段，且至少修改一项"},
      {"later row breaks the mode", {changeRow(1, a, "v"), changeRow(2, b, "v", own)}, notes,
       "逐行修改字段缺失或与整批字段混用"},
      {"later row lacks its patch", {changeRow(1, a, "v", own), changeRow(2, b, "v")}, none,
       "逐行修改字段缺失或与整批字段混用"},
      {"empty row patch", {changeRow(1, a, "v", patchOf(R"({"groupId":null})"))}, none,
       "逐行修改字段缺失或与整批字段混用"},
      {"same profile twice", {changeRow(1, a, "v"), changeRow(2, a, "v")}, notes,
       "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"same line twice", {changeRow(1, a, "v"), changeRow(1, b, "v")}, notes,
       "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"line 0", {changeRow(0, a, "v")}, notes, "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"line 1000001", {changeRow(1000001, a, "v")}, notes, "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"upper-case id", {changeRow(1, "ABCDEF" + a.substr(6), "v")}, notes,
       "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"empty version", {changeRow(1, a, "")}, notes, "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"version of 65 bytes", {changeRow(1, a, std::string(65, 'v'))}, notes,
       "环境 ID、源行号或版本无效，或选择了重复环境"},
      {"patch with a foreign member", {changeRow(1, a, "v", patchOf(R"({"name":"x"})"))}, none,
       "JSON 格式或字段无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = validateChangeRequest(c.rows, c.patch);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      expectApi(r, 400, c.message);
    }
  }

  // Ids and source lines all differ, so the size is the only thing under test: 1000 rows pass, and
  // adding one more turns the same list into a refusal.
  std::vector<ProfileChangeRow> most;
  for (int i = 1; i <= 1000; ++i) most.push_back(changeRow(i, keyOf(i), "v"));
  EXPECT_TRUE(validateChangeRequest(most, notes));
  most.push_back(changeRow(1001, keyOf(1001), "v"));
  expectApi(validateChangeRequest(most, notes), 400, "每批须选择 1–1000 个环境");
}

TEST_F(ChangeBatchTest, PreviewChecksEachRowAgainstDatabaseAndRuntime) {
  const std::string fine = addProfile("fine");
  const std::string stale = addProfile("stale");
  const std::string binned = addProfile("binned", "", {}, true);
  const std::string running = addProfile("running");
  const std::string missing = newID();
  const std::string badGroup = addProfile("bad group");
  {
    // The scope ends before the preview, which takes this mutex itself for its whole run.
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, running);
  }
  const json::Value notes = patchOf(R"({"notes":"n"})");
  // Row 1 is in order and each other row has one fault. The running and the binned profile carry
  // their current versions, so they cannot be refused as stale; the missing one has no version to
  // name, so any non-empty text will do. The last row asks for a group id that was just generated
  // and belongs to no group.
  const std::vector<ProfileChangeRow> rows = {
      changeRow(1, fine, stampOf(fine), notes),
      changeRow(2, stale, "2001-01-01T00:00:00Z", notes),
      changeRow(3, binned, stampOf(binned), notes),
      changeRow(4, running, stampOf(running), notes),
      changeRow(5, missing, "v", notes),
      changeRow(6, badGroup, stampOf(badGroup), patchOf(R"({"groupId":")" + newID() + R"("})")),
  };
  auto preview = previewProfileChanges(*manager, rows, ProfileChangePatch{});
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->valid, 1);
  EXPECT_EQ(preview->invalid, 5);
  // Pairs of expected name and error, where an empty error stands for a valid row. A refused row
  // still shows the profile's name unless there is no profile to read it from.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fine", ""},
      {"stale", "环境已被修改，请刷新列表后重试"},
      {"binned", "环境已移入回收站"},
      {"running", "请关闭运行中的环境后再修改"},
      {"", "记录不存在"},
      {"bad group", "分组或代理不存在"},
  };
  ASSERT_EQ(preview->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(preview->rows[i].sourceLine, rows[i].sourceLine);
    EXPECT_EQ(preview->rows[i].profileId, rows[i].profileId);
    EXPECT_EQ(preview->rows[i].name, want[i].first);
    EXPECT_EQ(preview->rows[i].valid, want[i].second.empty());
    EXPECT_EQ(preview->rows[i].error, want[i].second);
  }
}

TEST_F(ChangeBatchTest, WholeBatchChangeMovesEachProfileForwardOnceWithItsAuditRow) {
  freezeClock();  // the new versions must still lie after the old ones
  const std::string group = addGroup();
  std::vector<std::string> ids;
  std::vector<ProfileChangeRow> rows;
  for (int i = 0; i < 3; ++i) {
    // The profiles start with a group and two tags, so that clearing both leaves a visible
    // difference.
    ids.push_back(addProfile("p" + std::to_string(i), group, {"a", "b"}));
    rows.push_back(changeRow(i + 1, ids.back(), stampOf(ids.back())));
  }
  // Empty is not the same as absent: the empty group id and the empty tag list are present members
  // and clear their fields, whereas null would leave them alone.
  const auto patch = wholePatch(R"({"groupId":"","tags":[],"notes":"changed"})");
  auto created = create(keyOf(7), rows, patch);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->launch);
  EXPECT_EQ(created->batch.state, "queued");

  const ProfileChangeBatch done = runToEnd(created->batch.id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_TRUE(done.finishedAt);
  EXPECT_EQ(done.succeeded, 3);
  EXPECT_EQ(done.pending, 0);
  ASSERT_EQ(done.items.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string stamp = stampOf(ids[i]);
    EXPECT_EQ(done.items[i].state, "succeeded");
    EXPECT_EQ(done.items[i].resultUpdatedAt, stamp);
    // With the clock frozen, the current time alone could not give a later version. The stamp must
    // be exactly one revision step after the version the row named, which also rules out a second
    // write.
    EXPECT_EQ(stamp, nextRevisionStamp(rows[i].expectedUpdatedAt));
    EXPECT_EQ(batchUpdates(ids[i]), 1);
    // The group column and the tag relations are stored beside the configuration, so each is
    // checked separately: the group must be NULL and no relation may remain. The name was not in
    // the patch and has to survive.
    EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE id=? AND group_id IS NULL", {ids[i]}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM profile_tags WHERE profile_id=?", {ids[i]}), 0);
    auto config = json::parse(text("SELECT config_json FROM profiles WHERE id=?", {ids[i]}));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->find("notes")->asString(), "changed");
    EXPECT_EQ(config->find("name")->asString(), "p" + std::to_string(i));
  }
}

TEST_F(ChangeBatchTest, RowsRefusedAtRunTimeFailAndTheBatchGoesOn) {
  const std::string edited = addProfile("edited");
  const std::string started = addProfile("started");
  const std::string fine = addProfile("fine");
  const std::vector<ProfileChangeRow> rows = {changeRow(1, edited, stampOf(edited)),
                                              changeRow(2, started, stampOf(started)),
                                              changeRow(3, fine, stampOf(fine))};
  auto created = create(keyOf(1), rows, wholePatch(R"({"notes":"n"})"));
  ASSERT_TRUE(created) << created.error().message();

  // After the batch was stored: another writer edits one profile, the other one starts.
  exec("UPDATE profiles SET updated_at='2999-01-01T00:00:00Z' WHERE id=?", {edited});
  // Read after the other writer's edit and before the worker starts, so the comparison below
  // proves that the refused row wrote nothing to the configuration.
  const std::string editedConfig = text("SELECT config_json FROM profiles WHERE id=?", {edited});
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, started);
  }

  // All three rows passed the preview, so the two refusals come from the worker's own checks when
  // it reaches each row. One success beside two failures makes the batch "partial", and the third
  // row shows that a failure does not stop those after it.
  const ProfileChangeBatch done = runToEnd(created->batch.id);
  EXPECT_EQ(done.state, "partial");
  ASSERT_EQ(done.items.size(), 3u);
  EXPECT_EQ(done.items[0].state, "failed");
  EXPECT_EQ(done.items[0].errorCode, "conflict");
  EXPECT_EQ(done.items[0].errorMessage, "环境已被修改，请刷新列表后重试");
  EXPECT_EQ(done.items[1].state, "failed");
  EXPECT_EQ(done.items[1].errorMessage, "请关闭运行中的环境后再修改");
  EXPECT_EQ(done.items[2].state, "succeeded");
  EXPECT_EQ(text("SELECT config_json FROM profiles WHERE id=?", {edited}), editedConfig);
  EXPECT_EQ(stampOf(edited), "2999-01-01T00:00:00Z");
  EXPECT_EQ(batchUpdates(edited), 0);
  EXPECT_EQ(batchUpdates(started), 0);
  EXPECT_EQ(batchUpdates(fine), 1);
}

TEST_F(ChangeBatchTest, StoringReusesTheKeyAndKeepsPreviewRefusals) {
  const std::string fine = addProfile("fine");
  const std::string binned = addProfile("binned", "", {}, true);
  const std::vector<ProfileChangeRow> rows = {changeRow(1, fine, stampOf(fine)),
                                              changeRow(2, binned, stampOf(binned))};
  const auto patch = wholePatch(R"({"notes":"n"})");
  auto first = create(keyOf(1), rows, patch);
  ASSERT_TRUE(first) << first.error().message();
  // A row the preview refused is still stored, already failed and with the preview's message, so
  // the batch accounts for every row submitted. The worker takes only queued rows and passes it
  // by.
  ASSERT_EQ(first->batch.items.size(), 2u);
  EXPECT_EQ(first->batch.items[1].state, "failed");
  EXPECT_EQ(first->batch.items[1].errorCode, "invalid_input");
  EXPECT_EQ(first->batch.items[1].errorMessage, "环境已移入回收站");
  EXPECT_EQ(first->batch.items[1].name, "binned");

  // Repeating a request is harmless: same key and same content return the stored batch, and launch
  // stays false so the caller starts no second worker. The same key with another patch is a
  // conflict.
  auto again = create(keyOf(1), rows, patch);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->batch.id, first->batch.id);
  EXPECT_FALSE(again->launch);
  expectApi(outcome(create(keyOf(1), rows, wholePatch(R"({"notes":"other"})"))), 409, "请求键已用于不同批量内容");
  expectApi(outcome(create("not-a-key", rows, patch)), 400, "请求键无效");

  // A preview belongs to its rows by position, so swapping two entries is refused even though the
  // same profiles are present. A fresh key is used because the first one already has a stored
  // batch.
  auto preview = previewProfileChanges(*manager, rows, patch);
  ASSERT_TRUE(preview);
  std::swap(preview->rows[0], preview->rows[1]);
  expectApi(outcome(createProfileChangeBatch(*store, keyOf(2), rows, patch, *preview)), 400,
            "预览结果与提交行不一致");

  // No valid row: stored finished, nothing to launch.
  auto none = create(keyOf(3), {changeRow(1, binned, stampOf(binned))}, patch);
  ASSERT_TRUE(none) << none.error().message();
  // With its only row refused, the batch is "partial" even though nothing succeeded; the state
  // does not promise at least one success.
  EXPECT_EQ(none->batch.state, "partial");
  EXPECT_TRUE(none->batch.finishedAt);
  EXPECT_FALSE(none->launch);
  // Only keys 1 and 3 left a batch. The repeated, conflicting, malformed and mismatched requests
  // stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM profile_change_batches"), 2);
}

TEST_F(ChangeBatchTest, RowPatchesOverrideNothingButTheirOwnRow) {
  const std::string a = addProfile("a");
  const std::string b = addProfile("b");
  const std::vector<ProfileChangeRow> rows = {
      changeRow(1, a, stampOf(a), patchOf(R"({"notes":"for a","windowWidth":1500})")),
      changeRow(2, b, stampOf(b), patchOf(R"({"platform":"shop"})"))};
  auto created = create(keyOf(1), rows, ProfileChangePatch{});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(runToEnd(created->batch.id).state, "succeeded");
  auto ca = json::parse(text("SELECT config_json FROM profiles WHERE id=?", {a}));
  auto cb = json::parse(text("SELECT config_json FROM profiles WHERE id=?", {b}));
  ASSERT_TRUE(ca && cb);
  // Each profile is checked for its own members and for the absence of the other's: the first must
  // not gain the platform, nor the second the notes.
  EXPECT_EQ(ca->find("notes")->asString(), "for a");
  EXPECT_EQ(ca->find("windowWidth")->asInt64(), 1500);
  EXPECT_EQ(ca->find("platform")->asString(), "");
  EXPECT_EQ(cb->find("notes")->asString(), "");
  EXPECT_EQ(cb->find("platform")->asString(), "shop");
}

// A worker that died with a row in hand left it "running"; recovery and resume run it once.
TEST_F(ChangeBatchTest, ResumeAfterACrashChangesEveryProfileOnce) {
  std::vector<std::string> ids;
  std::vector<ProfileChangeRow> rows;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(addProfile("p" + std::to_string(i)));
    rows.push_back(changeRow(i + 1, ids.back(), stampOf(ids.back())));
  }
  auto created = create(keyOf(1), rows, wholePatch(R"({"notes":"n"})"));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->batch.id;
  // The test plays the worker by hand to stop at a chosen point: row 1 is taken and applied, row 2
  // only taken, and row 3 stays queued.
  auto taken = takeProfileChangeRow(*store, id);
  ASSERT_TRUE(taken && *taken);
  {
    // Applying a row requires the caller to hold the manager's mutex; taking one does not.
    std::lock_guard lock(manager->mu);
    ASSERT_TRUE(applyProfileChangeRow(*store, id, (*taken)->sourceLine, (*taken)->profileId,
                                      (*taken)->expectedUpdatedAt, (*taken)->patch));
  }
  taken = takeProfileChangeRow(*store, id);  // the row the crash cuts off
  ASSERT_TRUE(taken && *taken);

  // The batch still counts as running, so resume refuses it. Recovery has to mark the batch and
  // its open row interrupted first.
  expectApi(outcome(resumeProfileChangeBatch(*store, id)), 409, "只有中断的任务可以恢复");
  ASSERT_TRUE(recoverProfileChangeBatches(*store));
  auto recovered = getProfileChangeBatch(*store, id);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->state, "interrupted");
  EXPECT_EQ(recovered->items[1].state, "interrupted");

  auto resumed = resumeProfileChangeBatch(*store, id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->state, "queued");
  EXPECT_EQ(resumed->items[1].state, "queued");
  const ProfileChangeBatch done = runToEnd(id);
  EXPECT_EQ(done.state, "succeeded");
  // One audit row each means that row 1, applied before the crash, was not applied again, and that
  // rows 2 and 3 were each applied once after the resume.
  for (const std::string& p : ids) EXPECT_EQ(batchUpdates(p), 1);
}

// A worker whose bookkeeping failed has interrupted its batch but is still registered when the
// batch is resumed: the resume's launch starts nothing, so the ending worker must take it up.
TEST_F(ChangeBatchTest, ResumeWhileTheWorkerLeavesIsNotLost) {
  const std::string p = addProfile("p");
  auto created = create(keyOf(1), {changeRow(1, p, stampOf(p))}, wholePatch(R"({"notes":"n"})"));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->batch.id;
  exec("UPDATE profile_change_batches SET patch_json='[' WHERE id=?", {id});  // the take now fails

  // Counts how often a worker for this batch reaches the point of leaving. The hook captures it
  // and the other locals by reference, which holds because runToEnd waits for the worker before
  // the test ends.
  int leaves = 0;
  setBatchWorkerLeaveHookForTesting([&](const std::string& leaving) {
    // Only the first departure does the work: the counter is 0 then, so the patch is repaired and
    // the batch resumed and launched while the old worker is still registered. On the second
    // departure it is 1, the hook returns at once, and the final count is 2. Without that stop,
    // the hook would try to resume a batch that has already finished.
    if (leaving != id || leaves++ > 0) return;
    exec("UPDATE profile_change_batches SET patch_json='{\"notes\":\"n\"}' WHERE id=?", {id});
    auto resumed = resumeProfileChangeBatch(*store, id);
    EXPECT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(batches->launchProfileChangeBatch(id));
  });
  const ProfileChangeBatch done = runToEnd(id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(batchUpdates(p), 1);
  EXPECT_EQ(leaves, 2);
  // The registry may be read only under the manager's mutex. Finding it idle shows that the
  // worker, having taken the batch up again, also signed off.
  std::lock_guard lock(manager->mu);
  EXPECT_TRUE(batches->changeWorkers.idleLocked());
}

TEST_F(ChangeBatchTest, CancelGetAndResumeRefusals) {
  const std::string p = addProfile("p");
  auto created = create(keyOf(1), {changeRow(1, p, stampOf(p))}, wholePatch(R"({"notes":"n"})"));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->batch.id;

  // No worker was started, so no row is running and the cancellation finishes the batch at once,
  // with its end time set and nothing pending.
  auto cancelled = cancelProfileChangeBatch(*store, id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_TRUE(cancelled->finishedAt);
  EXPECT_EQ(cancelled->items[0].state, "cancelled");
  EXPECT_EQ(cancelled->pending, 0);
  EXPECT_EQ(runToEnd(id).state, "cancelled");  // a worker finds nothing to do
  EXPECT_EQ(batchUpdates(p), 0);

  const std::string unknown = newID();
  struct Case {
    const char* what;
    Result<void> got;
    int status;
    std::string message;
  };
  // The calls run while the table is built, before the loop checks them. An unknown id gives 404
  // on get and cancel but 409 on resume, which answers it like any batch that is not interrupted.
  // A malformed id is refused with 400 by all three.
  const Case cases[] = {
      {"cancel ended", outcome(cancelProfileChangeBatch(*store, id)), 409, "任务已结束，无法取消"},
      {"resume not interrupted", outcome(resumeProfileChangeBatch(*store, id)), 409, "只有中断的任务可以恢复"},
      {"resume unknown", outcome(resumeProfileChangeBatch(*store, unknown)), 409, "只有中断的任务可以恢复"},
      {"get unknown", outcome(getProfileChangeBatch(*store, unknown)), 404, "记录不存在"},
      {"cancel unknown", outcome(cancelProfileChangeBatch(*store, unknown)), 404, "记录不存在"},
      {"get malformed", outcome(getProfileChangeBatch(*store, "x")), 400, "批量修改任务 ID 无效"},
      {"cancel malformed", outcome(cancelProfileChangeBatch(*store, "x")), 400, "批量修改任务 ID 无效"},
      {"resume malformed", outcome(resumeProfileChangeBatch(*store, "x")), 400, "批量修改任务 ID 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectApi(c.got, c.status, c.message);
  }

  {
    // This step comes last because the flag is not reset, and later launches on this manager would
    // be refused too.
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  expectApi(batches->launchProfileChangeBatch(id), 409, "Agent 正在关闭");
}

}  // namespace
}  // namespace halvestra
