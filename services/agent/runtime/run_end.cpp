// The end of a run: its watcher, the stop, and the one commit that records the end exactly once,
// only when the process and job are retired, the adapter closed cleanly and the rows still
// describe this very run.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/store.h"
#include "internal/proxytunnel/server.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// Limits how long a stop waits for work done by another caller, a cancelled launch or a stop
// already under way. The stop that does the closing itself is not bound by it.
constexpr auto stopJoinLimit = std::chrono::seconds(15);
constexpr std::string_view stoppedCleanly = "用户正常关闭环境";
// Used when the process had to be forced. Like the text above, it becomes both the stored exit
// reason and the audit detail.
constexpr std::string_view stoppedByForce = "窗口关闭等待超时，已终止本环境 Job Object；本次不保证干净退出";

bool runIdForm(const std::string& id) { return isID(id); }

// Needs two reads, and a failure of either fails the whole, so callers do not get a profile whose
// version was silently left out.
Result<Profile> storedProfileWithVersion(Store& store, const std::string& profileId) {
  auto profile = halvestra::getProfile(store, profileId);
  if (!profile) return fail(profile.error());
  auto version = profileRuntimeVersion(store, profileId);
  if (!version) return fail(version.error());
  profile->runtimeVersion = std::move(*version);
  return profile;
}

}  // namespace

// Closes the run by profile alone, with no check of pid or row counts, so it succeeds even when no
// run is open. The caller must first have established that the process is gone.
Result<void> closeRunAfterRestart(Store& store, const std::string& profileId) {
  return mutate(store, "recover", "profile", profileId, "旧运行进程已退出，恢复检查已记录", [&](Database& tx) -> Result<void> {
    // Taken once, so that both tables record the same end time.
    const std::string stamp = now();
    const SqlValue args[] = {stamp, profileId};
    // The history row goes first: its subquery finds the run id through the runs row while that is
    // still open. In the opposite order it would find nothing and the history would stay open.
    if (auto r = tx.execute("UPDATE run_history SET stopped_at=?,exit_reason='agent_restart' WHERE run_id="
                            "(SELECT run_id FROM runs WHERE profile_id=? AND stopped_at IS NULL)",
                            args);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx.execute("UPDATE runs SET stopped_at=?,exit_reason='agent_restart' WHERE profile_id=? AND "
                            "stopped_at IS NULL",
                            args);
        !r) {
      return fail(r.error());
    }
    return {};
  });
}

// Blocks until the process ends. The shared pointer keeps the process object alive even if a stop
// erases the run's entry meanwhile.
void Manager::watch(const std::string& profileId, const std::string& runId, std::shared_ptr<ownedProcess> process) {
  process->wait();
  recordRunExit(profileId, runId);
}

void Manager::recordRunExit(const std::string& profileId, const std::string& runId) {
  // The adapter's close waits for dials in flight; it runs before mu is taken, so that a slow
  // dial never stalls every other user of the tables. The commit then repeats its result.
  std::shared_ptr<proxytunnel::Server> bridge;
  {
    std::lock_guard lock(mu);
    auto it = runs.find(profileId);
    // The run id guards against a later run of the same profile. A run that is being stopped is
    // left alone too, since stop() closes its adapter itself.
    if (it == runs.end() || it->second.runID != runId || it->second.terminalAttempted || it->second.stopping) {
      bridge = nullptr;
    } else {
      bridge = it->second.bridge;
    }
  }
  if (bridge) (void)bridge->CloseAndWait();

  std::unique_lock lock(mu);
  // Looked up again because mu was free during the close, so the entry may be gone, replaced or
  // taken over by a stop.
  auto it = runs.find(profileId);
  if (it == runs.end() || it->second.runID != runId || it->second.terminalAttempted) return;
  if (it->second.stopping) {
    // The latch is copied because the stop may erase the entry. Waiting with mu held would
    // deadlock, as the stop needs mu to commit before it triggers the latch.
    std::shared_ptr<Latch> stopDone = it->second.stopDone;
    lock.unlock();
    if (stopDone) stopDone->wait();
    return;
  }
  (void)commitRuntimeTerminalLocked(profileId, &it->second, "exit", "process_exit", std::nullopt);
}

// Needs mu held. A run gets one attempt: success erases its entry, while failure leaves it in the
// table with terminalErr set, and later attempts are refused. On success the entry pointer is
// dangling, so callers must not touch it again.
Result<void> Manager::commitRuntimeTerminalLocked(const std::string& profileId, runningProfile* entry,
                                                  const std::string& action, const std::string& reason,
                                                  const std::optional<Error>& adapterCloseErr) {
  auto it = runs.find(profileId);
  // Comparing addresses proves that the entry is the one in the table now; a null entry means the
  // caller no longer found its run.
  if (entry == nullptr || it == runs.end() || &it->second != entry || entry->terminalAttempted) {
    return fail(runtimeTerminalUnconfirmed());
  }
  entry->terminalAttempted = true;

  if (entry->owner != this || entry->profileID != profileId || !runIdForm(entry->runID) || !entry->process ||
      entry->process->pid() <= 0 || entry->startedAt.empty()) {
    entry->terminalErr = Error::fromApi(runtimeTerminalUnconfirmed());
  } else if (adapterCloseErr) {
    // The caller's adapter error is kept as the cause. Without one, the retirement of the process
    // is checked and then the adapter's close.
    entry->terminalErr = *adapterCloseErr;
  } else if (auto retired = entry->process->retirementError()) {
    (void)retired;
    entry->terminalErr = Error::fromApi(runtimeTerminalUnconfirmed());
  } else if (entry->bridge) {
    if (auto closed = entry->bridge->CloseAndWait(); !closed) entry->terminalErr = closed.error();
  }
  // The precise cause stays in terminalErr, while the caller gets the general "unconfirmed" error.
  if (entry->terminalErr) return fail(runtimeTerminalUnconfirmed());

  // An exit is stored with the reason "process_exit" but audited with a readable sentence; a stop
  // uses its reason for both.
  const std::string detail = action == "exit" ? "浏览器进程已退出" : reason;
  const int64_t pid = entry->process->pid();
  auto committed = mutate(store, action, "profile", profileId, detail, [&](Database& tx) -> Result<void> {
    const SqlValue runKey[] = {profileId, pid, entry->runID, entry->startedAt};
    auto runCount = tx.queryRow(
        "SELECT count(*) FROM runs WHERE profile_id=? AND pid=? AND run_id=? AND started_at=? AND stopped_at IS NULL "
        "AND exit_reason=''",
        runKey);
    if (!runCount) return fail(runCount.error());
    // The operation id is compared with IS, because a run without one has NULL there and = would
    // never match it.
    const SqlValue historyKey[] = {entry->runID, profileId, pid, entry->startedAt, nullableText(entry->operationID)};
    auto historyCount = tx.queryRow(
        "SELECT count(*) FROM run_history WHERE run_id=? AND profile_id=? AND pid=? AND started_at=? AND "
        "operation_id IS ? AND stopped_at IS NULL AND exit_reason=''",
        historyKey);
    if (!historyCount) return fail(historyCount.error());
    // Both rows must be found exactly once before either is changed, so a mismatch in the history
    // also keeps the run row open.
    if (!*runCount || !*historyCount || intOf((**runCount)[0]) != 1 || intOf((**historyCount)[0]) != 1) {
      return fail(runtimeTerminalUnconfirmed());
    }
    const std::string stamp = now();
    const SqlValue runUpdate[] = {stamp, reason, profileId, pid, entry->runID, entry->startedAt};
    auto runChanged = tx.execute(
        "UPDATE runs SET stopped_at=?,exit_reason=? WHERE profile_id=? AND pid=? AND run_id=? AND started_at=? AND "
        "stopped_at IS NULL AND exit_reason=''",
        runUpdate);
    if (!runChanged) return fail(runChanged.error());
    if (*runChanged != 1) return fail(runtimeTerminalUnconfirmed());
    const SqlValue historyUpdate[] = {stamp, reason, entry->runID, profileId, pid, entry->startedAt,
                                      nullableText(entry->operationID)};
    auto historyChanged = tx.execute(
        "UPDATE run_history SET stopped_at=?,exit_reason=? WHERE run_id=? AND profile_id=? AND pid=? AND "
        "started_at=? AND operation_id IS ? AND stopped_at IS NULL AND exit_reason=''",
        historyUpdate);
    if (!historyChanged) return fail(historyChanged.error());
    if (*historyChanged != 1) return fail(runtimeTerminalUnconfirmed());
    return {};
  });
  // The entry stays in runs, so the profile is not reported as stopped when its end was not
  // recorded.
  if (!committed) {
    entry->terminalErr = committed.error();
    return fail(runtimeTerminalUnconfirmed());
  }
  runs.erase(it);
  return {};
}

// Needs mu held. A recorded terminal error outranks everything else, even a failed profile read.
Result<Profile> Manager::runtimeStopResultLocked(const std::string& profileId) {
  auto profile = storedProfileWithVersion(store, profileId);
  if (auto it = runs.find(profileId); it != runs.end() && it->second.terminalErr) {
    return fail(runtimeTerminalUnconfirmed());
  }
  if (!profile) return fail(profile.error());
  applyRuntimeStatusLocked(*profile);
  return profile;
}

// For callers that have released mu; code that still holds it uses the Locked form.
Result<Profile> Manager::runtimeStopResult(const std::string& profileId) {
  std::lock_guard lock(mu);
  return runtimeStopResultLocked(profileId);
}

// Handles three states in turn: a launch still in progress is cancelled and awaited, a profile
// without a run just reports its status, and a run is closed and committed.
Result<Profile> Manager::stop(const std::string& profileId) {
  std::unique_lock lock(mu);
  if (auto reserved = starting.find(profileId); reserved != starting.end()) {
    // Copied because the reservation may leave the table once mu is released.
    startReservation reservation = reserved->second;
    if (reservation.cancel) reservation.cancel();
    lock.unlock();
    if (reservation.done && !reservation.done->waitFor(stopJoinLimit)) {
      return fail(conflict("启动取消仍在处理中，请稍后重试"));
    }
    // The launch may still have committed its run, which is then stopped here.
    return stop(profileId);
  }

  auto it = runs.find(profileId);
  if (it == runs.end()) {
    auto profile = storedProfileWithVersion(store, profileId);
    if (!profile) return fail(profile.error());
    // A profile held since start-up reads "recovery_pending" in every list; its stop answer
    // must say the same.
    applyRuntimeStatusLocked(*profile);
    return profile;
  }
  runningProfile& entry = it->second;
  // A failed end is not tried again; each later stop gets the same unconfirmed answer.
  if (entry.terminalErr) return runtimeStopResultLocked(profileId);
  // A second caller joins the stop under way and then reads its outcome, rather than closing the
  // run twice.
  if (entry.stopping) {
    std::shared_ptr<Latch> stopDone = entry.stopDone;
    lock.unlock();
    if (stopDone && !stopDone->waitFor(stopJoinLimit)) return fail(conflict("关闭环境仍在处理中，请稍后查询结果"));
    return runtimeStopResult(profileId);
  }

  // The flag and the latch are set before mu is released, so the watcher and other stops find both
  // and wait.
  entry.stopping = true;
  entry.stopDone = std::make_shared<Latch>();
  if (entry.cancelRuntime) entry.cancelRuntime();
  // The closing below runs without mu, so it works on copies; the entry may not outlive the lock.
  const std::shared_ptr<Latch> stopDone = entry.stopDone;
  const std::shared_ptr<ownedProcess> process = entry.process;
  const std::shared_ptr<proxytunnel::Server> bridge = entry.bridge;
  const std::function<void()> closeRuntime = entry.closeRuntime;
  const std::string runID = entry.runID;
  lock.unlock();

  // The process is stopped before the adapter is closed, so the browser is not left running on a
  // closed adapter.
  if (closeRuntime) closeRuntime();
  const bool forced = process ? process->stop() : false;
  std::optional<Error> adapterErr;
  if (bridge) {
    if (auto closed = bridge->CloseAndWait(); !closed) adapterErr = closed.error();
  }

  lock.lock();
  runningProfile* current = nullptr;
  // Matched by run id, so if the entry was removed or replaced while mu was free, current stays
  // null and the commit refuses.
  if (auto again = runs.find(profileId); again != runs.end() && again->second.runID == runID) current = &again->second;
  Result<void> committed =
      commitRuntimeTerminalLocked(profileId, current, "stop", std::string(forced ? stoppedByForce : stoppedCleanly),
                                  adapterErr);
  // Triggered whether or not the commit succeeded, since the watcher waits without a limit. mu is
  // still held, so those who wake to read the result see it settled.
  stopDone->trigger();
  Result<Profile> result = runtimeStopResultLocked(profileId);
  // Checked separately because a run that vanished leaves no terminalErr, and the result alone
  // would look like a success.
  if (!committed) return fail(committed.error());
  return result;
}

}  // namespace halvestra
