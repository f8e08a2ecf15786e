// The runtime manager: the authority over everything the agent runs (browsers, operations,
// background jobs) and the tables that track it.
//
// It is built once, after the database is open and before the listener exists, by
// newManagerWithRecoveryCheckpoint, which runs the start-up recovery pass: every family checks
// its records and reconciles what a previous agent process left unfinished, in one fixed order.
// The guards around profile and proxy writes and the status shown for each profile read its
// tables under mu.
//
// The manager owns only the runtime: the runs, starts, recovery entries and the data-task gate,
// the operations, the paired kernel and the services below it. A family above the runtime is
// added without touching this directory: a service class in its own directory that holds the
// Manager by reference together with its own state, its routes in one file of api/, its start-up
// and guard steps registered by phase in RuntimeSteps (runtime/runtime_steps.h), its tasks in a
// TaskGroup (runtime/task_group.h) that fills the shutdown places the composition root declared
// for it, and its holds of a profile taken through the data-task gate (runtime/data_gate.h). It
// reads the tables through the Locked queries below and writes none of them. Start-up builds the
// services after the manager and frees them after its shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browsers/browser_trust.h"
#include "browsers/owned_process.h"
#include "core/operations.h"
#include "core/outside_services.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/runtime_resource.h"
#include "relayroute/vip_route_service.h"
#include "core/runtime_authority.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/data_gate.h"
#include "runtime/recovery_table.h"
#include "runtime/runtime_steps.h"

namespace halvestra {

class Store;
struct Profile;
struct ProfileInput;
struct Proxy;
struct ProfileChangeRow;
class TaskGroup;
// Services the manager builds and holds, below the runtime.
class installedBrowserReader;
class kernelInstallSlotQueue;

namespace proxytunnel {
class Server;
}  // namespace proxytunnel

class Manager;

// What the caller of a launch attaches to the run (sessions bound to it): each family derives its
// own capability from this base and casts back only to its own type.
class RuntimeCapability {
 public:
  virtual ~RuntimeCapability() = default;
};

// One live run: a profile whose browser this agent launched and whose run end is not committed.
struct runningProfile {
  Manager* owner = nullptr;
  std::string profileID;
  std::string startedAt;
  std::string operationID;
  bool terminalAttempted = false;
  // Why the run end could not be confirmed; while set the profile shows "recovery_pending".
  std::optional<Error> terminalErr;
  // The browser process of the run and its job; shared with the task that waits for it.
  std::shared_ptr<ownedProcess> process;
  std::string runID;
  // A stop of this run is in progress.
  bool stopping = false;
  std::shared_ptr<Latch> stopDone;
  // The run's local proxy adapter; none for a profile without proxy.
  std::shared_ptr<proxytunnel::Server> bridge;
  std::function<void()> cancelRuntime;
  std::function<void()> closeRuntime;
  // Attached by the caller of the launch (sessions bound to the run).
  std::shared_ptr<RuntimeCapability> runtimeCapability;

  int64_t pid() const { return process ? process->pid() : 0; }
};

// One launch in progress.
struct startReservation {
  std::function<void()> cancel;
  // Fired when the launch has released its reservation, whatever its outcome.
  std::shared_ptr<Latch> done;
};

// What a launch function gives back.
struct ownedRuntimeLaunch {
  std::shared_ptr<ownedProcess> process;
  // The launch function already runs a task that waits for the process.
  bool waitStarted = false;
  std::function<void()> cancel;
  // Ends the browser in place of the process's own stop.
  std::function<void()> close;
  // Called with the run once it is committed.
  std::function<void(runningProfile&)> registered;
  // Called after the run's end has been recorded.
  std::function<void()> retired;
};

// The launch hooks of the callers that bring their own browser start (current-run cookie
// reading, extension sessions). The launcher and the profile check run with mu held and must
// not take it.
using runtimeLauncher = std::function<Result<ownedRuntimeLaunch>(
    const Browser& browser, const Profile& profile, const std::string& userDataDir, const std::optional<Proxy>& proxy)>;
using runtimeProfileCheck = std::function<Result<void>(const Profile& profile)>;
struct runtimeProxyHooks {
  // Reads the proxy with its credentials in place of the store.
  std::function<Result<RuntimeProxy>(const Context& ctx, const std::string& proxyId)> loadProxy;
  // Called once the adapter runs (none and none for a profile without proxy).
  std::function<Result<void>(const Context& ctx, const std::shared_ptr<proxytunnel::Server>& adapter,
                             const std::optional<Proxy>& browserProxy)>
      adapterReady;
};

// 408 "request_cancelled": the launch was cancelled before its browser ran.
apiError requestCancelled();
// 409 "runtime_terminal_unconfirmed": a run's end could not be confirmed.
apiError runtimeTerminalUnconfirmed();

// Closes the open runs/run_history pair of a profile whose process is gone, as the start-up
// recovery does: one audited "recover" transaction writing "agent_restart".
Result<void> closeRunAfterRestart(Store& store, const std::string& profileId);

// A close step registered with the manager; destroying it (or reset()) drops the step.
class ShutdownRegistration {
 public:
  ShutdownRegistration() = default;
  ShutdownRegistration(Manager& manager, uint64_t id) : manager_(&manager), id_(id) {}
  ShutdownRegistration(ShutdownRegistration&& o) noexcept : manager_(std::exchange(o.manager_, nullptr)), id_(o.id_) {}
  ShutdownRegistration& operator=(ShutdownRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      manager_ = std::exchange(o.manager_, nullptr);
      id_ = o.id_;
    }
    return *this;
  }
  ShutdownRegistration(const ShutdownRegistration&) = delete;
  ShutdownRegistration& operator=(const ShutdownRegistration&) = delete;
  ~ShutdownRegistration() { reset(); }
  void reset();

 private:
  Manager* manager_ = nullptr;
  uint64_t id_ = 0;
};

class Manager : public RuntimeAuthority {
 public:
  Manager(Store& store, std::string dataRoot);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The runtime's part of the agent's orderly stop: refuses new work, cancels every task, stops
  // every run and waits for start reservations, waits for every family of background work and,
  // when all of that ended within 12 seconds, runs the task recovery passes once more. Called
  // once, after the listener is closed and before the database is closed.
  void shutdown();

  // ---- Launch, run end, operations -----------------------------------------------------------
  // The start route and the "start" operation: thresholds, cache cleanup, guarded launch.
  Result<Profile> start(const Context& ctx, const std::string& profileId);
  Result<Profile> startRuntime(const Context& ctx, const std::string& profileId, const runtimeLauncher& launcher);
  Result<Profile> startRuntimeCheckedProxy(const Context& ctx, const std::string& profileId,
                                           const runtimeLauncher& launcher, const runtimeProfileCheck& profileCheck,
                                           const std::optional<runtimeProxyHooks>& proxyHooks);
  // The launch itself; a paired-kernel lease that fails to close on the way out leaves its error
  // in leaseCloseErr, which then becomes the launch's result.
  Result<Profile> startRuntimeGuarded(const Context& ctx, const std::string& profileId,
                                      const runtimeLauncher& launcher, const runtimeProfileCheck& profileCheck,
                                      const std::optional<runtimeProxyHooks>& proxyHooks,
                                      std::optional<Error>& leaseCloseErr);
  // The watcher of a default launch: waits for the process, then records the exit.
  void watch(const std::string& profileId, const std::string& runId, std::shared_ptr<ownedProcess> process);
  void recordRunExit(const std::string& profileId, const std::string& runId);
  // Stops the profile's run (or cancels its reserved launch); takes no cancellation token.
  Result<Profile> stop(const std::string& profileId);
  Result<void> commitRuntimeTerminalLocked(const std::string& profileId, runningProfile* entry,
                                           const std::string& action, const std::string& reason,
                                           const std::optional<Error>& adapterCloseErr);
  Result<Profile> runtimeStopResultLocked(const std::string& profileId);
  Result<Profile> runtimeStopResult(const std::string& profileId);

  Result<Operation> submitOperation(const std::string& kind, const std::string& profileId,
                                    const std::string& requestKey);
  void executeOperation(const Context& ctx, const Operation& op);
  Result<Operation> cancelOperation(const std::string& operationId);

  // ---- Start-up resource thresholds --------------------------------------------------------
  // Runs one threshold route request: refused with 409 "本地服务正在关闭" once the manager
  // closes; otherwise work gets a child of ctx that shutdown cancels (registered in opCancels)
  // and waits for (opWG, runtimeResourceWG).
  Result<void> withRuntimeResourceRequest(const Context& ctx, const std::function<Result<void>(const Context&)>& work);
  // One reading of the thresholds for a launch of the profile, with the check's outcome beside
  // it: a launch compares its readings, so it gets the reading even when the check refuses. A
  // reading that fails leaves the snapshot empty. 408 once the manager closes.
  std::pair<runtimeResourceSnapshot, Result<void>> startupResourceSnapshot(const Context& ctx,
                                                                           const std::string& profileId);

  // ---- Relay route ------------------------------------------------------------------------
  // The route a start works with, taken when it begins: "vip" with the current revision and line
  // when the manager has a relay route service in that mode and the start is an ordinary one
  // (specialStart: the caller brought its own launcher or proxy hooks); otherwise "ordinary"
  // with nothing else set. The caller holds mu.
  vipRouteSnapshot vipRouteSnapshotLocked(bool specialStart) const;

  // ---- Paired kernel ------------------------------------------------------------------------
  // Defined in runtime/manager_kernel.cpp over browsers/kernel_install.h.
  // The kernel beside the agent when anything exists there, else the installed one.
  Result<std::string> pairedKernelRoot() const;
  // The kernel's browser entry at start-up: verified when the tree proves, else the placeholder.
  Browser discoverPairedKernel() const;
  // The kernel root, installed first when nothing exists there. Takes mu only briefly.
  Result<std::string> ensurePairedKernel(const Context& ctx);
  // The browser list of GET /local/v1/browsers: the installed browsers, then the kernel's entry,
  // every path left empty. Takes mu.
  std::vector<Browser> clientBrowsers();

  // The data root the manager was built with, as the health report shows it.
  const std::string& dataRoot() const { return root; }

  // ---- Profile and proxy writes and reads that must see the runtime tables ----------------
  // Each takes mu for its whole run, database work included (mu first, then the connection).

  // The older profile list with each profile's runtime version, status and pid.
  Result<std::vector<Profile>> listProfiles(bool deleted, const std::string& q,
                                            const std::string& groupId);
  // One profile (recycle bin included) with runtime version, status and pid; any id form is
  // looked up, an unknown one is 404.
  Result<Profile> getProfile(const std::string& id);
  // Saves a profile's configuration unless the profile has data work, runs or starts, or the
  // change would switch the browser product of a used profile.
  Result<Profile> updateProfile(const std::string& id, const ProfileInput& input);
  // Moves a profile into the recycle bin unless it has data work, runs, starts or awaits
  // recovery.
  Result<void> deleteProfile(const std::string& id);
  // Creates (empty id) or changes a proxy; a change is refused while a running or starting
  // profile names the proxy.
  Result<Proxy> saveProxy(const std::string& id, const std::string& name, const std::string& scheme,
                          const std::string& host, int64_t port, const std::string& username,
                          const std::string& password, bool clearCredentials);

  // Adds or removes one tag on many profiles, under mu, refusing profiles the runtime holds.
  // Defined beside the tag relations, in runtime/manager_tags.cpp.
  Result<int64_t> changeTagRelations(const std::string& tagId, const std::string& action,
                                     const std::vector<ProfileChangeRow>& rows);

  // ---- The data-task gate: one data task at a time owns a profile's user-data ---------------
  // Defined in runtime/data_gate.cpp; the pending-work tests of the families are their guards in
  // steps. Each variant registers the task, when given, in one step with the mark.

  // Takes the profile's data-task gate (takes mu itself).
  Result<DataReservation> reserveSnapshotData(const std::string& profileId, const DataTask& task = {});
  // The gate for a caller that holds mu; a non-empty task id must be a registered batch
  // candidate or publication task, whose own rows the batch guards then pass.
  Result<DataReservation> reserveSnapshotDataForCandidateTaskLocked(const std::string& profileId,
                                                                    const std::string& taskId,
                                                                    const DataTask& task = {});
  // The gate's own tests; with tolerateDataWork a profile held by data work (pid 0) passes.
  Result<DataReservation> reserveSnapshotDataResourcesForTaskGateLocked(const std::string& profileId,
                                                                        bool tolerateDataWork,
                                                                        const DataTask& task = {});
  // A family's own hold of a profile: the request's tests in its order (the first that holds
  // answers with its refusal), then the mark and the task. The reservation carries only the
  // profile id; nothing is read from the store.
  Result<DataReservation> markProfileLocked(const ProfileMarkRequest& request);

  // ---- Close steps of the families above the runtime ------------------------------------------
  // Registers a family's close step; it runs at the place steps declares under the same phase
  // and name (after the declared ones of its phase when there is none), and is dropped when the
  // returned registration is destroyed, so a service registers in its constructor and keeps the
  // registration as a member. Steps at one place run in the order they were registered. Takes
  // mu; neither this nor the registration's destruction may be called with mu held, and a
  // registration must not be destroyed while shutdown runs.
  [[nodiscard]] ShutdownRegistration onShutdown(ShutdownStep step);
  // A phase's close steps in the order shutdown runs them: each declared place, then the
  // registrations that fill it; then those no place names. The caller holds mu.
  std::vector<const ShutdownStep*> shutdownStepsLocked(ShutdownPhase phase) const;

  // ---- Helpers for callers that hold mu ------------------------------------------------------

  // Overwrites status and pid of a profile from the runtime tables: a run gives "running" with
  // its pid ("stopping" during a stop, "recovery_pending" when its end is unconfirmed); else a
  // start reservation gives "starting"; else a recovery entry "recovery_pending"; else the
  // stored "stopped" stays.
  void applyRuntimeStatusLocked(Profile& profile) const;
  // Whether the runtime tables hold the profile: a data task, a run, a start, a recovery entry.
  bool dataBusyLocked(const std::string& profileId) const;
  bool runningLocked(const std::string& profileId) const;
  bool startingLocked(const std::string& profileId) const;
  bool awaitingRecoveryLocked(const std::string& profileId) const;
  // What start-up holds a profile for: unfinished data work (process id 0), or an earlier run's
  // process that may still live.
  bool dataWorkHoldLocked(const std::string& profileId) const;
  bool liveProcessHoldLocked(const std::string& profileId) const;
  bool closingLocked() const { return closing; }
  // The profile's live run, or none. The entry is the runtime's: a caller reads it, or hands it
  // to a runtime call that takes it, and never keeps it past mu.
  const runningProfile* runLocked(const std::string& profileId) const;
  runningProfile* runLocked(const std::string& profileId);
  size_t runCountLocked() const { return runs.size(); }
  // The profiles with a live run; with alsoHeld also those that start or that start-up holds.
  std::vector<std::string> runtimeProfileIdsLocked(bool alsoHeld) const;
  // A task registered under the name in any family's TaskGroup.
  bool taskRegisteredLocked(std::string_view name) const;
  // Lifts a start-up hold of unfinished data work (process id 0) once the task it waited for has
  // settled it; a hold of a process stays. True when there was one.
  bool liftDataWorkHoldLocked(const std::string& profileId);
  // The work still counted in the manager's operations; after shutdown, the work that outlived
  // its wait. Takes no lock.
  int64_t operationsInFlight() const { return opWG.count(); }
  // Why the runtime forbids changing the profile's configuration now, as a 409, first match
  // wins: closing, data work, a run, a start, a recovery entry. The caller holds mu.
  Result<void> changeRuntimeError(const std::string& profileId) const;

  // ---- Fields, in the order the runtime's tables were laid out. Every table and flag is read
  // and written only while mu is held, unless its comment says otherwise. --------------------
  // store, root, mu and closing are the RuntimeAuthority's.
  // The addresses of outside-services.json, read once at start-up.
  OutsideServices outside;
  // The steps of the families above the runtime, registered before the recovery pass.
  RuntimeSteps steps;
  // Start-up thresholds: a launch holds the shared side from its third threshold reading to its
  // end; a threshold change holds the exclusive side. Taken before mu, never inside it.
  std::shared_mutex runtimeResourceMu;
  // Threshold readings and threshold route requests in flight.
  WaitGroup runtimeResourceWG;
  // Run watchers, and clean-up tasks of failed launches that wait for a paired-kernel process.
  WaitGroup runtimeTerminalWG;
  // Launches of the paired kernel, from reservation to release.
  WaitGroup bundledKernelPrepareWG;
  // The installed browsers found at construction (edge, then chrome); never changed after.
  std::vector<Browser> browsers;
  // The paired kernel's entry of the browser list; moves to the verified entry, never back.
  Browser bundledBrowser{"chromium", "Halvestra Chromium 155（本地原型）", "", false, ""};
  // Made on first use; its holder may check and install the kernel.
  std::shared_ptr<kernelInstallSlotQueue> kernelInstallSlot;
  // Set for good when an install guard could not be released.
  bool kernelInstallBlocked = false;
  // The local services built at the end of construction. Each takes mu only briefly and never
  // holds its own lock together with it, except the relay route service, whose lock is taken
  // inside mu.
  std::shared_ptr<installedBrowserReader> installedBrowserReads;
  std::shared_ptr<vipRouteService> vipRoutes;

 private:
  friend class DataReservation;
  friend class GroupTask;
  friend class TaskGroup;
  friend class ShutdownRegistration;
  friend struct ManagerTesting;
  // The start-up recovery pass fills the recovery table.
  friend Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store&, const std::string&,
                                                                           OutsideServices, RuntimeSteps);

  // The runtime's tables: only the runtime reads and writes them, the families through the gate,
  // the task groups and the Locked queries above.
  std::map<std::string, runningProfile> runs;          // profile id -> live run
  std::map<std::string, startReservation> starting;    // profile id -> launch in progress
  recoveryTable recovery;                              // profile id -> what holds it since start-up
  std::map<std::string, bool> dataBusy;                // profile id -> a data task holds it
  // profile id -> the marks of the reservations that hold it; a release clears only its own
  // mark, and the last one the profile's dataBusy entry.
  std::map<std::string, std::vector<uint64_t>> dataBusyOwners;
  uint64_t nextDataMark = 1;
  // key -> cancel function: the journaled operations, threshold requests and the tasks of every
  // TaskGroup that is cancelled with them, each under a key the runtime made.
  std::map<std::string, CancelFunc> opCancels;
  // Everything registered in opCancels, and the tasks of every TaskGroup that counts in the
  // operations (creation and change batch workers, snapshot jobs, proxy data operations, ...).
  WaitGroup opWG;
  // The families' close steps by registration id, each with its phase and name.
  std::map<uint64_t, ShutdownStep> closeSteps;
  uint64_t nextCloseStep = 1;
  // task name -> how many registered tasks carry it, over every TaskGroup.
  std::map<std::string, int, std::less<>> taskNames;

  void clearDataMarkLocked(const std::string& profileId, uint64_t mark);
  Result<DataReservation> setDataMarkLocked(const std::string& profileId, const DataTask& task);
  Result<void> testProfileLocked(const std::string& profileId, const std::vector<ProfileRefusal>& tests,
                                 bool settleMarks);

  // The journaled operations' workers, named by operation id; declared last so that it closes
  // before anything it reads goes.
  std::unique_ptr<TaskGroup> operationTasks;
};

// Closes the manager's installed-browser reader (none: a latch already fired).
std::shared_ptr<Latch> installedBrowserReadsClosing(Manager& manager);

// Builds the manager and runs the start-up recovery pass against the store, each step in its
// fixed order, the first failure ending construction (what earlier steps committed stays);
// returns the manager or that error. Runs before any request can arrive, so it takes no lock.
Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store,
                                                                  const std::string& dataRoot,
                                                                  OutsideServices outside = {},
                                                                  RuntimeSteps steps = {});

}  // namespace halvestra
