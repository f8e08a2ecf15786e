// The rehearsal task rows of both families: creation by request key, change, cancel, list,
// the pending guard and recovery, on a fresh data root.
#include "cookies/rehearsal/rehearsal_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cookies/rehearsal/rehearsal_records_test_support.h"
#include "core/ids.h"
#include "profiledata/pending_work.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;
using rehearsaltest::record;
using rehearsaltest::unixNow;

// Flattens an error to status, code and message, so that one comparison checks all three, as in
// "404 not_found 记录不存在". An error that carries no apiError gets the prefix "plain: " and so can't
// equal an expectation that starts with a status.
std::string outcome(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

// Each test runs once per family; the bool parameter picks the constants, the input shape and the
// table. A test names no family of its own and goes through family() and inputFor().
class RehearsalTasksTest : public ProfileDataTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    // Must come before the tests call ensureNoPendingWork, which finds the families' pending
    // guards only once they are installed.
    installRehearsalTaskFamilies();
    profile = createProfile();
    expires = unixNow() + 86400;
  }
  // Takes the test clock away even when a test ends early or, like PendingGuardAndRecovery, leaves
  // its stepped-back clock set.
  void TearDown() override {
    setClockForTesting({});
    ProfileDataTest::TearDown();
  }
  bool persistent() const { return GetParam(); }
  const rehearsalTaskFamily& family() const {
    return persistent() ? persistentRehearsalFamily() : cookieRehearsalV2Family();
  }
  // The family's input for a profile; name tells two inputs apart.
  json::Value inputFor(const Profile& p, const std::string& name = "n") const {
    if (persistent()) {
      auto in = rehearsaltest::input(p.id, {record(name)});
      // The profile's own updatedAt replaces the builder's value, because creation refuses an
      // input whose stamp differs from the stored profile.
      in.updatedAt = p.updatedAt;
      return persistentRehearsalTaskInputWireFromInput(in);
    }
    cookieRehearsalV2Input v2;
    v2.profileId = p.id;
    v2.expectedUpdatedAt = p.updatedAt;
    v2.expectedBrowserVersion = "140.0.7339.185";
    v2.confirm = true;
    v2.source.format = "halvestra.cookies";
    v2.source.version = 2;
    v2.source.scope = "selected-json-file";
    v2.source.sourceFormat = "halvestra-json";
    v2.source.cookieCount = 1;
    // The name argument becomes the cookie's name, and the expiry is the fixture's fixed one. Two
    // calls with the same name and profile thus give equal inputs, which the repeated request key
    // relies on.
    v2.source.cookies.push_back({{"a.example", false, "/", true, false, expires, name, "v"}, "Lax"});
    return json::toValue(v2);
  }
  Result<std::pair<bool, rehearsalTaskMetadata>> create(const std::string& key, const Profile& p,
                                                        const std::string& name = "n") {
    return createRehearsalTaskScope(family(), *store, key, family().publicScope, inputFor(p, name));
  }
  // Takes a new request key each time, so it makes a new task and needs a profile without an open
  // one. A failure is recorded but doesn't stop the test; the caller then gets metadata with an
  // empty ID.
  rehearsalTaskMetadata created(const Profile& p) {
    auto r = create(newID(), p);
    EXPECT_TRUE(r) << outcome(r.error());
    return r ? r->second : rehearsalTaskMetadata{};
  }
  // The edit can't fail and the empty scope matches either one, so a refusal comes from the store
  // operation's own checks on the edited task.
  Result<rehearsalTaskMetadata> change(const std::string& id, std::function<void(rehearsalTask&)> edit,
                                       std::string_view action = "test_change") {
    return changeRehearsalTaskScope(family(), *store, id, "", action, [&](rehearsalTask& t) -> Result<void> {
      edit(t);
      return {};
    });
  }
  // Counts over the whole audit table, not per profile: a test with two tasks sees the rows of
  // both.
  int64_t audits(const std::string& suffix) {
    return count("SELECT count(*) FROM audit WHERE action=?", {std::string(family().actionPrefix) + suffix});
  }
  // Takes a real snapshot, since recovery checks the one a task names. The Cookies file is written
  // first to give the archive some content. On failure the id is empty.
  std::string snapshotOf(const Profile& p) {
    put(userData(p.id) + "/Default/Cookies", "db");
    auto s = createSnapshot(Context::background(), root.path(), p, std::nullopt, "before_cookie_rehearsal");
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? s->id : "";
  }

  Profile profile;
  // One expiry for every input of a test, so that an input built again a second later is the same.
  int64_t expires = 0;
};

TEST_P(RehearsalTasksTest, CreationIsIdempotentByRequestKey) {
  const std::string key = newID();
  auto first = create(key, profile);
  ASSERT_TRUE(first) << outcome(first.error());
  EXPECT_TRUE(first->first);
  const rehearsalTaskMetadata& m = first->second;
  EXPECT_EQ(m.State, "queued");
  // A task created at 10:00:00 expires at 10:02:00.
  EXPECT_EQ(*stampTime(m.ExpiresAt) - *stampTime(m.CreatedAt), 120s);

  auto again = create(key, profile);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first);
  EXPECT_EQ(again->second.ID, m.ID);
  EXPECT_EQ(audits("_queued"), 1);

  Profile other = createProfile();
  // Only this copy carries the old stamp; the stored profile stays as it is, so the input built
  // from the copy disagrees with it.
  Profile stale = profile;
  stale.updatedAt = "2020-01-01T00:00:00Z";
  struct Case {
    const char* what;
    Result<std::pair<bool, rehearsalTaskMetadata>> got;
    std::string want;
  };
  // Every create call runs here, in the order listed, while the array is built; the loop below
  // only compares what they returned. The first task stays open throughout, which the case of the
  // second open task needs.
  Case cases[] = {
      {"same key, another input", create(key, profile, "x"), "409 conflict 排演请求键已绑定其他来源"},
      {"same key, another scope",
       createRehearsalTaskScope(family(), *store, key, family().internalScope, inputFor(profile)),
       "409 conflict 排演请求键已绑定其他来源"},
      {"same key, another profile", create(key, other), "409 conflict 排演请求键已绑定其他来源"},
      {"stale updatedAt", create(newID(), stale), "409 conflict 排演环境来源已变化"},
      {"second open task of the profile", create(newID(), profile), "409 conflict 名称已存在"},
      {"bad request key", create("XYZ", profile),
       "422 " + std::string(family().invalidCode) + " " + std::string(family().invalidMessage)},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(outcome(c.got.error()), c.want) << c.what;
  }
  // One row left shows that none of the six refused calls inserted anything.
  EXPECT_EQ(count("SELECT count(*) FROM " + std::string(family().table)), 1);

  // Once the first task is final, the profile takes another.
  ASSERT_TRUE(cancelRehearsalTaskScope(family(), *store, m.ID, family().publicScope));
  EXPECT_TRUE(create(newID(), profile));
}

// Walks both ways a cancel can go: a queued task ends at once, while a running one only moves to
// cancelling, because its worker still has to stop.
TEST_P(RehearsalTasksTest, CancelFollowsTheState) {
  auto queued = created(profile);
  auto cancelled = cancelRehearsalTaskScope(family(), *store, queued.ID, family().publicScope);
  ASSERT_TRUE(cancelled) << outcome(cancelled.error());
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_EQ(cancelled->ErrorCode, "request_cancelled");
  EXPECT_FALSE(cancelled->FinishedAt.empty());
  // Both stamps come from the same instant of the change that closed the task, so they are equal
  // to the nanosecond.
  EXPECT_EQ(cancelled->FinishedAt, cancelled->UpdatedAt);
  // A final task: the same view, nothing written.
  auto again = cancelRehearsalTaskScope(family(), *store, queued.ID, family().publicScope);
  ASSERT_TRUE(again);
  // Compares every metadata field, so a second cancel that moved even UpdatedAt would fail here.
  EXPECT_EQ(*again, *cancelled);
  EXPECT_EQ(audits("_cancel"), 1);

  // The same profile can be used again because its first task is final.
  auto running = created(profile);
  ASSERT_TRUE(change(running.ID, [](rehearsalTask& t) { t.envelope.Metadata.State = "running"; }));
  auto cancelling = cancelRehearsalTaskScope(family(), *store, running.ID, family().publicScope);
  ASSERT_TRUE(cancelling);
  EXPECT_EQ(cancelling->State, "cancelling");
  auto unchanged = cancelRehearsalTaskScope(family(), *store, running.ID, "");
  ASSERT_TRUE(unchanged);
  // An equal UpdatedAt is the sign that the second cancel wrote nothing: a written change always
  // moves the stamp forward.
  EXPECT_EQ(unchanged->UpdatedAt, cancelling->UpdatedAt);
  // The public scope does not reach a task of the internal scope.
  EXPECT_EQ(outcome(cancelRehearsalTaskScope(family(), *store, running.ID, family().internalScope).error()),
            "404 not_found 记录不存在");
  // A change the rules refuse writes nothing.
  auto refused = change(running.ID, [](rehearsalTask& t) { t.envelope.Metadata.State = "succeeded"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(findApiError(refused.error())->Code, family().invalidCode);
}

// Damages one part of the row at a time and expects every reader to refuse it: the single read,
// the list, the pending guard and the row authentication.
TEST_P(RehearsalTasksTest, ARowThatDoesNotMatchItsReceiptDoesNotOpen) {
  auto m = created(profile);
  const std::string table(family().table);
  const std::string otherTable(persistent() ? cookieRehearsalV2Family().table : persistentRehearsalFamily().table);
  struct Case {
    const char* what;
    std::string sql;
  };
  // The updates need no WHERE clause, as the table holds just the one task. The first three leave
  // the receipt whole and make a column disagree with it; the last replaces the receipt with a
  // single zero byte.
  const Case cases[] = {
      {"state column", "UPDATE " + table + " SET state='running'"},
      {"scope column", "UPDATE " + table + " SET scope='" + std::string(family().internalScope) + "'"},
      {"created_at column", "UPDATE " + table + " SET created_at='2026-01-01T00:00:00Z'"},
      {"receipt", "UPDATE " + table + " SET receipt=x'00'"},
  };
  for (const Case& c : cases) {
    // The savepoint gives each case an undamaged row to start from. ROLLBACK TO undoes the update
    // but keeps the savepoint open, so the RELEASE after it is needed as well.
    exec("SAVEPOINT s");
    exec(c.sql);
    auto got = getRehearsalTask(family(), *store, m.ID);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(findApiError(got.error())->Code, family().invalidCode) << c.what;
    auto listed = listRehearsalTasks(family(), *store, "");
    EXPECT_FALSE(listed) << c.what;
    EXPECT_FALSE(ensureNoPendingRehearsal(family(), *store, profile.id)) << c.what << ": such a row blocks";
    EXPECT_FALSE(store->withConnection([&](Database& db) {
      return authenticateRehearsalTaskRows(family(), Context::background(), db);
    })) << c.what << ": the upgrade refuses it too";
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
  // With the damage rolled back the same check passes, so the failures above came from the edits.
  EXPECT_TRUE(store->withConnection(
      [&](Database& db) { return authenticateRehearsalTaskRows(family(), Context::background(), db); }));
  // The receipt of one family in the other's table.
  const rehearsalTaskFamily& other = persistent() ? cookieRehearsalV2Family() : persistentRehearsalFamily();
  // Copies the row unchanged except for the scope column, which gets the other family's public
  // scope. The column therefore suits that family, and the refusal has to come from the receipt.
  exec("INSERT INTO " + otherTable + " SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,'" +
       std::string(other.publicScope) + "' FROM " + table);
  EXPECT_FALSE(getRehearsalTask(other, *store, m.ID));
  EXPECT_TRUE(getRehearsalTask(family(), *store, m.ID));
  // An unknown id is a 404, distinct from the invalid code that a damaged row gives.
  EXPECT_EQ(outcome(getRehearsalTask(family(), *store, newID()).error()), "404 not_found 记录不存在");
}

// Follows one task from running to cleanup_pending, adds a queued one on a second profile, and
// then lets recovery close both.
TEST_P(RehearsalTasksTest, PendingGuardAndRecovery) {
  EXPECT_TRUE(ensureNoPendingRehearsal(family(), *store, profile.id));
  // Running with a snapshot and a copy: closed as interrupted, the copy known gone.
  const std::string snapshot = snapshotOf(profile);
  auto running = created(profile);
  ASSERT_TRUE(change(running.ID, [&](rehearsalTask& t) {
    t.envelope.Metadata.State = "running";
    t.envelope.Metadata.BeforeSnapshotID = snapshot;
    t.envelope.Metadata.CopyID = newID();
  }));
  EXPECT_TRUE(ensureNoPendingRehearsal(family(), *store, profile.id)) << "running does not trip the guard";
  ASSERT_TRUE(change(running.ID, [&](rehearsalTask& t) {
    t.envelope.Metadata.State = "cleanup_pending";
    t.envelope.Metadata.CleanupPending = true;
    t.envelope.Metadata.ErrorCode = std::string(family().cleanupCode);
    // This flag decides how recovery closes the task: with it the end is cancelled and
    // request_cancelled, without it, as for the queued task below, failed and
    // rehearsal_interrupted.
    t.envelope.CancelRequested = true;
  }));
  EXPECT_EQ(outcome(ensureNoPendingRehearsal(family(), *store, profile.id).error()),
            "409 conflict " + std::string(family().guardMessage));
  // Also through the profile data guards the launch and the data gate call.
  const PendingWork place = persistent() ? PendingWork::persistentTrialCopy : PendingWork::trialCopy;
  // The guard is asked per profile: the profile with the pending task is blocked, while an id that
  // no task names passes.
  EXPECT_FALSE(ensureNoPendingWork(place, *store, profile.id));
  EXPECT_TRUE(ensureNoPendingWork(place, *store, newID()));

  Profile second = createProfile();
  auto queued = created(second);

  // A copy still beside user-data stops the pass, leaving the tasks as they were.
  const std::string residue = root.path() + "/profiles/" + profile.id + "/.restore-" + newID();
  std::filesystem::create_directories(residue);
  auto blocked = recoverRehearsalTasks(family(), *store, root.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(outcome(blocked.error()), "409 conflict Cookie导出副本仍待清理");
  std::filesystem::remove_all(residue);

  // The clock stepped back an hour: every change is still later than the one before.
  setClockForTesting([] { return std::chrono::system_clock::now() - 1h; });
  ASSERT_TRUE(recoverRehearsalTasks(family(), *store, root.path()));
  auto tasks = listRehearsalTasks(family(), *store, "");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  // Matches by ID rather than by position, so the check doesn't depend on the list order.
  for (const rehearsalTaskMetadata& m : *tasks) {
    if (m.ID == running.ID) {
      EXPECT_EQ(m.State, "cancelled");
      EXPECT_EQ(m.ErrorCode, "request_cancelled");
      // Only this task had a CopyID; the queued one never had a copy, so nothing of it counts as
      // discarded.
      EXPECT_TRUE(m.CopyDiscarded);
    } else {
      EXPECT_EQ(m.State, "failed");
      EXPECT_EQ(m.ErrorCode, "rehearsal_interrupted");
      EXPECT_FALSE(m.CopyDiscarded);
    }
    EXPECT_FALSE(m.CleanupPending);
    // With the clock an hour behind, a stamp taken straight from it would fall before CreatedAt.
    // Each change takes one nanosecond after the stored UpdatedAt instead.
    EXPECT_GT(*stampTime(m.UpdatedAt), *stampTime(m.CreatedAt));
  }
  // One row for each of the two closed tasks; the blocked pass before added none.
  EXPECT_EQ(audits("_restart"), 2);
  EXPECT_TRUE(ensureNoPendingRehearsal(family(), *store, profile.id));
  // Nothing open: a second pass changes nothing.
  ASSERT_TRUE(recoverRehearsalTasks(family(), *store, root.path()));
  EXPECT_EQ(audits("_restart"), 2);
}

TEST_P(RehearsalTasksTest, ListOrdersByTheInstantCreated) {
  // Stamps without trailing zeros order differently as text: ":05Z" after ":05.5Z", ".15Z"
  // before ".1Z".
  const auto base = *stampTime("2026-03-01T10:00:05Z");
  // By instant the order is 05, 05.1, 05.15, 05.5, 06. Compared as text it would be 05.15Z, 05.1Z,
  // 05.5Z, 05Z, 06Z, so a sort on the column's text fails here.
  const std::chrono::nanoseconds offsets[] = {500ms, 0ms, 150ms, 100ms, 1s};
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> made;
  for (auto offset : offsets) {
    setClockForTesting([=] { return base + offset; });
    // A profile holds one open task at a time, so each stamp needs a profile of its own.
    Profile p = createProfile();
    made.emplace_back(offset, created(p).ID);
  }
  setClockForTesting({});
  // Pairs sort by offset first, and the offsets all differ, so the ids never decide the order.
  std::sort(made.begin(), made.end());
  auto listed = listRehearsalTasks(family(), *store, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ((*listed)[i].ID, made[i].second) << i;
}

INSTANTIATE_TEST_SUITE_P(Families, RehearsalTasksTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Persistent" : "JsonV2"; });

}  // namespace
}  // namespace halvestra
