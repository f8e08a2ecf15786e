/*
 * Runs the start-up recovery pass on a test store and checks which profiles stay held, which run
 * rows are closed and what becomes of operations left unfinished. The fixture writes the rows a
 * killed agent would leave, and child processes supply pids in known states: alive, zombie or
 * already reaped. Seeding has to come before the manager is built, because the whole pass runs
 * inside its construction. The outcome is then read back from the recovery table, the profile
 * status and SQL counts.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/operations.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/store_test_support.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

// A child process of the test, killed and reaped at the end.
class Child {
 public:
  // A process that sleeps until it is killed.
  static Child sleeper() {
    pid_t pid = ::fork();
    // The child leaves through _exit, which skips the exit handlers and stream flushes it
    // inherited from the test process.
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return Child(pid);
  }
  // A process that has exited but was not reaped: a zombie.
  static Child zombie() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is surely a zombie on return
    // and stays one until the destructor reaps it.
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    return Child(pid);
  }
  // A pid whose process has ended and been reaped.
  static pid_t gone() {
    // The full waitpid removes the process entry, so by the time the pid is returned it names no
    // child of this test.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  // The source gets -1 so that its destructor does nothing; otherwise the process would be killed
  // as soon as the temporary went away. Declaring this move also rules out copies, so one object
  // owns each child.
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Child() {
    // Covers a moved-from object and a failed fork, both -1. The test matters because kill with 0
    // signals the caller's whole process group, and with -1 every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

class RecoveryPassTest : public StoreTest {
 protected:
  // Every profile gets the same name, so tests tell them apart by the returned id. EXPECT is used
  // because ASSERT cannot return from a function that has a value.
  std::string profile() {
    ProfileInput in;
    in.name = "p";
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }

  // The rows a run leaves when its agent is killed: open in both tables.
  void openRun(const std::string& profileId, int64_t pid, const std::string& startedAt) {
    // Both rows share one run id: closing a run after a restart finds the history row through
    // runs.run_id.
    const std::string runId = newID();
    exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES(?,?,?,?)", {profileId, pid, runId, startedAt});
    exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES(?,?,?,?)",
         {runId, profileId, pid, startedAt});
  }

  // A failed construction is recorded here and comes back as null, so callers assert on the
  // pointer before they use it.
  std::unique_ptr<Manager> build(RuntimeSteps steps = {}) {
    auto m = newManagerWithRecoveryCheckpoint(*store, root.path(), {}, std::move(steps));
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  std::string status(Manager& m, const std::string& id) {
    auto p = m.getProfile(id);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->status : "";
  }
};

TEST_F(RecoveryPassTest, OpenRunsCloseUnlessTheirOwnProcessStillLives) {
  // The children are started before justNow is taken, so a run stamped justNow does not predate
  // its process.
  Child older = Child::sleeper();
  Child newer = Child::sleeper();
  Child zombie = Child::zombie();
  const pid_t gone = Child::gone();
  // A run started after its process: that process is the run's browser. A run started well
  // before the process that now has its pid: that is another program.
  const std::string justNow = now();
  // An hour is a wide margin: a process counts as the run's own even when it started shortly after
  // the stamp, so a small gap would not prove the pid was reused.
  const std::string anHourAgo = formatStamp(std::chrono::system_clock::now() - std::chrono::hours(1));

  struct Case {
    std::string name;
    int64_t pid;
    std::string startedAt;
    bool held;
  };
  const std::vector<Case> cases = {
      {"live process older than the run", older.pid(), justNow, true},
      {"live process newer than the run", newer.pid(), anHourAgo, false},
      {"zombie", zombie.pid(), justNow, false},
      {"absent pid", gone, justNow, false},
      {"no pid", 0, justNow, false},
  };
  // Holds the profile id of each case at the same index. All five runs are seeded first, so a
  // single pass has to sort them.
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(profile());
    openRun(ids.back(), c.pid, c.startedAt);
  }
  // Counted after seeding, so that only audit rows written by the pass show up in the difference.
  const int64_t auditsBefore = auditCount();

  auto m = build();
  ASSERT_TRUE(m);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<SqlValue> id = {ids[i]};
    if (c.held) {
      // This must stop the test on failure, because operator[] below would insert a default entry
      // for a missing profile.
      ASSERT_TRUE(ManagerTesting::recovery(*m).contains(ids[i]));
      EXPECT_EQ(ManagerTesting::recovery(*m)[ids[i]].pid, c.pid);
      EXPECT_EQ(ManagerTesting::recovery(*m)[ids[i]].startedAt, c.startedAt);
      EXPECT_EQ(status(*m, ids[i]), "recovery_pending");
      EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", id), 1);
      EXPECT_EQ(count("SELECT count(*) FROM audit WHERE entity_id=? AND action='recover'", id), 0);
    } else {
      EXPECT_FALSE(ManagerTesting::recovery(*m).contains(ids[i]));
      EXPECT_EQ(status(*m, ids[i]), "stopped");
      // Both rows closed with one stamp, and one audit row.
      EXPECT_EQ(text("SELECT exit_reason FROM runs WHERE profile_id=?", id), "agent_restart");
      EXPECT_EQ(text("SELECT exit_reason FROM run_history WHERE profile_id=?", id), "agent_restart");
      // The join counts 1 only when the run and its history row carry the same stopped_at.
      EXPECT_EQ(count("SELECT count(*) FROM runs r JOIN run_history h ON h.run_id=r.run_id "
                      "WHERE r.profile_id=? AND r.stopped_at=h.stopped_at",
                      id),
                1);
      EXPECT_EQ(text("SELECT detail FROM audit WHERE entity_id=? AND action='recover' AND entity_type='profile'", id),
                "旧运行进程已退出，恢复检查已记录");
    }
  }
  // Four of the five cases are closed, and each closing is its own audited change, hence 4.
  EXPECT_EQ(auditCount(), auditsBefore + 4);

  // A second pass finds only the held run and changes nothing.
  m.reset();
  // The sleeper is still alive here, so its run is held again. The four closed runs now have a
  // stopped_at and are not even read.
  auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(ManagerTesting::recovery(*again).size(), 1u);
  EXPECT_EQ(auditCount(), auditsBefore + 4);
}

// Covers the four ways into this pass's result: a live run alone, a live run overridden by a hold,
// a hold without a run, and a profile with neither.
TEST_F(RecoveryPassTest, HoldsOfDataWorkOverrideALivePidAndTheJournalSeesEveryHold) {
  Child older = Child::sleeper();
  const std::string live = profile(), gated = profile(), clearing = profile(), recovering = profile(),
                    idle = profile();
  openRun(live, older.pid(), now());
  openRun(gated, older.pid(), now());
  // Leaves an operation as a killed agent would, still marked running, and returns its id so the
  // test can look up the state it ends in.
  auto running = [&](const std::string& profileId, const std::string& kind) {
    const std::string id = newID();
    exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
         "VALUES(?,?,?,?,'running','launching',?,?)",
         {id, newID(), kind, profileId, now(), now()});
    return id;
  };
  const std::string liveStart = running(live, "start"), clearingStop = running(clearing, "stop"),
                    idleStart = running(idle, "start");

  std::vector<std::string> calls;
  RuntimeSteps steps;
  // A check that finds an unfinished clear, held with the other data work.
  std::set<std::string> clearings;
  // The set is filled only when this step runs, so the hold step below finds the profile only if
  // validation came first.
  steps.add({.phase = RecoveryPhase::validate, .name = "clear records", .run = [&](Manager&) -> Result<void> {
               calls.push_back("validate");
               clearings = {clearing};
               return {};
             }});
  steps.add({.phase = RecoveryPhase::hold, .name = "gates", .hold = [&](Manager&, recoveryTable& r) -> Result<void> {
               calls.push_back("hold gated");
               // The 0 converts to a whole recoveryEntry, so the live run's start stamp is
               // replaced together with its pid.
               r[gated] = 0;
               return {};
             }});
  steps.add({.phase = RecoveryPhase::hold, .name = "clears", .hold = [&](Manager&, recoveryTable& r) -> Result<void> {
               calls.push_back("hold clearing");
               for (const std::string& id : clearings) r[id] = recoveryEntry(0);
               return {};
             }});
  steps.add({.phase = RecoveryPhase::hold, .name = "restores", .hold = [&](Manager&, recoveryTable& r) -> Result<void> {
               calls.push_back("hold recovering");
               EXPECT_TRUE(r.contains(clearing));  // the holds before this step are in place
               r[recovering] = 0;
               return {};
             }});
  steps.add({.phase = RecoveryPhase::reconcileHeld,
             .name = "exchanges",
             .readHeld = [&](Manager&, const recoveryTable& r) -> Result<void> {
               calls.push_back("reconcile");
               // Live, gated, clearing and recovering make 4. Gated counts once, since its hold
               // replaced the entry its run had made.
               EXPECT_EQ(r.size(), 4u);
               return {};
             }});
  steps.add({.phase = RecoveryPhase::buildServices, .name = "services", .run = [&](Manager&) -> Result<void> {
               calls.push_back("build");
               return {};
             }});

  auto m = build(std::move(steps));
  ASSERT_TRUE(m);
  // Steps of one phase run in the order they were added, and the phases follow the order of the
  // pass whatever the order of adding.
  EXPECT_EQ(calls, (std::vector<std::string>{"validate", "hold gated", "hold clearing", "hold recovering", "reconcile",
                                             "build"}));
  EXPECT_EQ(ManagerTesting::recovery(*m)[live].pid, older.pid());
  for (const std::string& id : {gated, clearing, recovering}) {
    EXPECT_EQ(ManagerTesting::recovery(*m)[id].pid, 0) << id;
    EXPECT_EQ(status(*m, id), "recovery_pending");
  }
  EXPECT_FALSE(ManagerTesting::recovery(*m).contains(idle));
  // Live and clearing are held, so their operations need attention. Idle is not held, so its
  // operation is merely interrupted.
  EXPECT_EQ(getOperation(*store, liveStart)->state, "needs_attention");
  EXPECT_EQ(getOperation(*store, clearingStop)->state, "needs_attention");
  EXPECT_EQ(getOperation(*store, idleStart)->state, "interrupted");
}

TEST_F(RecoveryPassTest, TheFirstFailingStepEndsConstruction) {
  const std::string p = profile();
  exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
       "VALUES(?,?,'start',?,'queued','queued',?,?)",
       {newID(), newID(), p, now(), now()});
  bool laterRan = false;
  RuntimeSteps steps;
  // The recover phase lies after the holds but before the journal and the services, so a failure
  // here shows that both later parts are skipped.
  steps.add({.phase = RecoveryPhase::recover, .name = "backups", .run = [](Manager&) -> Result<void> {
               return fail("backup residue remains");
             }});
  steps.add({.phase = RecoveryPhase::buildServices, .name = "services", .run = [&](Manager&) -> Result<void> {
               laterRan = true;
               return {};
             }});
  // Called directly, since build() would record the expected error as a test failure.
  auto m = newManagerWithRecoveryCheckpoint(*store, root.path(), {}, std::move(steps));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "backup residue remains");
  EXPECT_FALSE(laterRan);
  // The journal's recovery comes after the failed step, so the row is as it was.
  EXPECT_EQ(count("SELECT count(*) FROM operations WHERE state='queued'"), 1);
}

}  // namespace
}  // namespace halvestra
