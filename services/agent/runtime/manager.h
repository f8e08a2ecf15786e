// The runtime manager: the authority over everything the agent runs (browsers, operations,
// background jobs) and the tables that track it.
//
// It is built once, after the database is open and before the listener exists, by
// newManagerWithRecoveryCheckpoint, which runs the start-up recovery pass: every family checks
// its records and reconciles what a previous agent process left unfinished, in one fixed order.
// The guards around profile and proxy writes and the status shown for each profile read its
// tables under mu.
#pragma once

#include <any>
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
#include "runtime/family_hooks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/recovery_table.h"

namespace halvestra {

class Store;
struct Profile;
struct ProfileInput;
struct Proxy;
struct ProfileChangeRow;
struct ProfileConfigExport;
struct ProfileEditExport;
class DataReservation;
struct SnapshotInfo;
struct SnapshotPreview;
struct SnapshotJob;
struct SnapshotRestoreOutcome;
struct profileDataInventory;
struct bookmarkExport;
struct bookmarkSummary;
struct historyPage;
struct historySearchResult;
struct cacheReconstructionState;
struct bookmarkPage;
struct bookmarkComparison;
struct bookmarkMergeDraft;
struct bookmarkImportResult;
struct profileDataVersion;
struct bookmarkBackupList;
struct bookmarkBackupPreview;
struct profileCacheInventory;
struct cacheBackupRequest;
struct cacheBackupFacts;
struct WindowRect;
struct WindowPlacement;
struct WindowGridResult;
// Services the manager builds and holds; each is defined by its own family.
class proxyCheckService;
class systemProxyReader;
class installedBrowserReader;
class kernelInstallSlotQueue;

namespace proxytunnel {
class Server;
}  // namespace proxytunnel

class Manager;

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
  std::any runtimeCapability;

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

class Manager : public RuntimeAuthority {
 public:
  Manager(Store& store, std::string dataRoot);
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

  // Starts the worker of a stored creation batch unless one is registered for it already; 409
  // while the manager is closing. Defined beside the creation batches, in
  // profiles/creation_batches.cpp.
  Result<void> launchProfileBatch(const std::string& id);
  // The same for a change batch; defined beside the change batches.
  Result<void> launchProfileChangeBatch(const std::string& id);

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

  // The two profile export documents, built under mu in one audited read transaction; the
  // whole export is refused when any selected profile is missing, deleted or changed. Defined
  // with the documents, in profiles/exports.cpp.
  Result<ProfileConfigExport> exportProfileConfigs(const std::vector<ProfileChangeRow>& rows);
  Result<ProfileEditExport> exportProfileEditRows(const std::vector<ProfileChangeRow>& rows);

  // ---- Profile data: the data-task gate, snapshots, restores, snapshot jobs, the inventory ----
  // Defined in profiledata/.

  // Takes the profile's data-task gate (takes mu itself).
  Result<DataReservation> reserveSnapshotData(const std::string& profileId);
  // The gate for a caller that holds mu; a non-empty task id must be a registered batch
  // candidate or publication task, whose own rows the batch guards then pass.
  Result<DataReservation> reserveSnapshotDataForCandidateTaskLocked(const std::string& profileId,
                                                                    const std::string& taskId);
  // The gate's own tests; with tolerateDataWork a profile held by data work (pid 0) passes.
  Result<DataReservation> reserveSnapshotDataResourcesForTaskGateLocked(const std::string& profileId,
                                                                        bool tolerateDataWork);
  // A "manual" snapshot under the gate; an empty id draws a fresh one.
  Result<SnapshotInfo> createProfileSnapshot(const Context& ctx, const std::string& profileId,
                                             const std::string& snapshotId = "");
  Result<SnapshotPreview> previewProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                 const std::string& snapshotId);
  Result<std::vector<SnapshotInfo>> listProfileSnapshots(const std::string& profileId);
  // Replaces the profile's user-data with the snapshot's content, after a "before_restore"
  // snapshot under beforeSnapshotId (empty: a fresh id).
  SnapshotRestoreOutcome restoreProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                const std::string& snapshotId,
                                                const std::string& beforeSnapshotId = "");
  // Records a snapshot or restore job and starts its worker.
  Result<SnapshotJob> submitSnapshotJob(const std::string& kind, const std::string& profileId,
                                        const std::string& targetSnapshotId, const std::string& requestKey);
  // The worker body of one job.
  void executeSnapshotJob(const SnapshotJob& job);
  // Which kinds of browser data the profile holds, by the presence of known locations.
  Result<profileDataInventory> inspectProfileData(const std::string& profileId);

  // ---- Bookmarks and history of a closed profile, read under the data-task gate ------------
  // Defined in profiledata/bookmark_export.cpp and profiledata/history_page.cpp. Each successful
  // read writes one audit row under the given action; none names what was read.
  Result<bookmarkExport> readProfileBookmarks(const std::string& profileId, std::string_view action);
  Result<bookmarkSummary> inspectProfileBookmarks(const std::string& profileId);
  Result<historyPage> readProfileHistory(const std::string& profileId, const std::string& cursor, int64_t pageSize,
                                         int64_t maxPageSize, std::string_view action);
  Result<historySearchResult> searchProfileHistory(const std::string& profileId, std::string_view query);
  // Defined in profiledata/bookmark_views.cpp.
  Result<bookmarkPage> pageProfileBookmarks(const std::string& profileId, std::string_view root,
                                            std::string_view query, int64_t page, int64_t pageSize);
  Result<bookmarkComparison> compareProfileBookmarks(const std::string& profileId, const bookmarkExport& incoming);
  Result<bookmarkMergeDraft> draftProfileBookmarkMerge(const std::string& profileId, const bookmarkExport& incoming);
  // Defined in profiledata/bookmark_import.cpp. The mode is "blank", "replace" or "clear" (the
  // document is ignored for "clear").
  Result<std::pair<Browser, profileDataVersion>> verifiedBookmarkImportBrowser(const std::string& userData,
                                                                               const Profile& profile);
  Result<bookmarkImportResult> importBookmarksToEmptyProfile(const std::string& profileId, const bookmarkExport& doc);
  Result<bookmarkImportResult> importBookmarksReplacingProfile(const std::string& profileId, std::string_view mode,
                                                               const bookmarkExport& doc);
  // Defined in profiledata/bookmark_backups.cpp.
  Result<bookmarkBackupList> listBookmarkBackups(const std::string& profileId);
  Result<bookmarkBackupPreview> previewLatestBookmarkBackup(const std::string& profileId);
  Result<bookmarkBackupPreview> previewSelectedBookmarkBackup(const std::string& profileId, const std::string& name);
  Result<bookmarkImportResult> restoreBookmarkBackup(const std::string& profileId, const std::string& name,
                                                     const std::string& currentSHA256, const std::string& backupSHA256,
                                                     bool latest);
  // ---- Browser caches: defined in cache/ ----
  // The full inventory of a closed profile's caches, all or nothing, within 10 seconds.
  Result<profileCacheInventory> inspectProfileCache(const Context& ctx, const std::string& profileId);
  // The inventory of the selected categories only; an invalid selection touches nothing.
  Result<profileCacheInventory> inspectSelectedProfileCache(const Context& ctx, const std::string& profileId,
                                                            const std::vector<std::string>& selection);
  Result<profileCacheInventory> inspectProfileCacheRequest(const Context& ctx, const std::string& profileId,
                                                           const std::optional<std::vector<std::string>>& selection);
  // Whether the selection is supported for the profile's browser and, where it needs the GPU
  // runtime rule, for the runtime version record read again now, which must equal the given
  // one (the record the data-task gate returned). A read error is returned.
  Result<bool> cacheSelectionSupportedForCurrentRuntime(const Context& ctx, const std::vector<std::string>& selection,
                                                        const std::optional<ProfileRuntimeVersion>& runtime,
                                                        const Profile& profile);
  // Builds, verifies twice and commits the encrypted backup of the request's categories, for a
  // caller that holds the profile's data-task gate and an opCancels entry under opKey. The facts
  // are filled on every path; a failure leaves whatever it built.
  Result<void> createCacheBackupReserved(const Context& ctx, const cacheBackupRequest& request,
                                         const Profile& reserved,
                                         const std::optional<ProfileRuntimeVersion>& runtime,
                                         const std::string& opKey, cacheBackupFacts& facts);
  // Extracts the committed backup of the operation into an isolated reconstruction, proves it
  // twice and commits it under the state's reconstruction id, for a caller that holds the
  // profile's data-task gate and an opCancels entry under that id. The state's facts are filled
  // on every path; a failure leaves the pending directory as it is.
  Result<void> reconstructCacheBackupReserved(const Context& ctx, const std::string& profileId,
                                              const std::string& backupOperationId,
                                              const std::optional<ProfileRuntimeVersion>& runtime,
                                              cacheReconstructionState& state);

  // ---- Window layout: the main window of a running profile, and arrangements -------------
  // Defined in windowlayout/. Each reads its running entries under mu and releases it before
  // any window call, so no poll of a window ever holds mu.
  Result<WindowPlacement> captureWindowPlacement(const std::string& profileId);
  Result<WindowRect> maximizeCurrentWindow(const std::string& profileId);
  Result<WindowRect> minimizeCurrentWindow(const std::string& profileId);
  Result<WindowRect> restoreMinimizedCurrentWindow(const std::string& profileId);
  Result<WindowRect> restoreMaximizedCurrentWindow(const std::string& profileId);
  Result<WindowRect> moveCurrentWindow(const std::string& profileId, const std::string& displayId,
                                       const WindowRect& bounds);
  Result<WindowRect> restoreWindowPlacement(const std::string& profileId, const WindowPlacement& placement);
  Result<WindowGridResult> arrangeWindows(const std::vector<std::string>& profileIds, const std::string& displayId,
                                          const std::string& mode, int64_t step, const std::string& order);
  Result<WindowPlacement> rememberCurrentWindow(const std::string& profileId);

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
  // Why the runtime forbids changing the profile's configuration now, as a 409, first match
  // wins: closing, data work, a run, a start, a recovery entry. The caller holds mu.
  Result<void> changeRuntimeError(const std::string& profileId) const;

  // ---- Fields, in the order the runtime's tables were laid out. Every table and flag is read
  // and written only while mu is held, unless its comment says otherwise. --------------------
  // store, root, mu and closing are the RuntimeAuthority's.
  // The addresses of outside-services.json, read once at start-up.
  OutsideServices outside;
  // The calls into the families above the runtime, set before the recovery pass.
  RuntimeFamilyHooks hooks;
  // Start-up thresholds: a launch holds the shared side from its third threshold reading to its
  // end; a threshold change holds the exclusive side. Taken before mu, never inside it.
  std::shared_mutex runtimeResourceMu;
  // Threshold readings and threshold route requests in flight.
  WaitGroup runtimeResourceWG;
  // Run watchers, and clean-up tasks of failed launches that wait for a paired-kernel process.
  WaitGroup runtimeTerminalWG;
  // Launches of the paired kernel, from reservation to release.
  WaitGroup bundledKernelPrepareWG;
  std::map<std::string, runningProfile> runs;          // profile id -> live run
  std::map<std::string, startReservation> starting;    // profile id -> launch in progress
  recoveryTable recovery;                              // profile id -> what holds it since start-up
  std::map<std::string, bool> dataBusy;                // profile id -> a data task holds it
  // profile id -> the token of the reservation that holds the gate; its release clears only
  // its own entry.
  std::map<std::string, std::shared_ptr<const int>> dataBusyOwners;
  // The installed browsers found at construction (edge, then chrome); never changed after.
  std::vector<Browser> browsers;
  // The paired kernel's entry of the browser list; moves to the verified entry, never back.
  Browser bundledBrowser{"chromium", "Halvestra Chromium 155（本地原型）", "", false, ""};
  // Made on first use; its holder may check and install the kernel.
  std::shared_ptr<kernelInstallSlotQueue> kernelInstallSlot;
  // Set for good when an install guard could not be released.
  bool kernelInstallBlocked = false;
  std::map<std::string, CancelFunc> opCancels;  // operations, threshold requests, short tasks
  std::map<std::string, CancelFunc> cookieV2Cancels;            // version 2 cookie imports
  std::map<std::string, CancelFunc> cookieExportCancels;        // cookie export jobs
  std::map<std::string, CancelFunc> cookieExportExpiryCancels;  // export result expiry timers
  // Identity checks of the families that keep a reference to the manager they were built with.
  Manager* cookieExportExpiryOwner = this;
  WaitGroup cookieExportExpiryWG;
  std::map<std::string, CancelFunc> cookieRehearsalV2Cancels;
  std::map<std::string, CancelFunc> persistentRehearsalCancels;
  std::map<std::string, CancelFunc> batchCookieBackupCancels;
  std::map<std::string, CancelFunc> batchCancels;   // profile creation batches
  std::map<std::string, CancelFunc> changeCancels;  // profile change batches
  Manager* extensionSessionOwner = this;
  WaitGroup extensionSessionWG;
  WaitGroup cacheInventoryWG;
  std::map<std::string, std::string> cacheAutoCleanupInFlight;  // profile id -> operation id
  std::map<std::string, CancelFunc> proxyImportCancels;
  // Proxy imports refused; set by shutdown together with closing.
  bool proxyImportClosing = false;
  WaitGroup proxyImportWG;
  // Fired once the proxy data operations are closing and none runs any more; made by the first
  // closing.
  std::shared_ptr<Latch> proxyImportsIdle;
  // The local services built at the end of construction. Each takes mu only briefly and never
  // holds its own lock together with it, except the relay route service, whose lock is taken
  // inside mu.
  std::shared_ptr<proxyCheckService> proxyChecks;
  std::shared_ptr<systemProxyReader> systemProxyReads;
  std::shared_ptr<installedBrowserReader> installedBrowserReads;
  std::shared_ptr<vipRouteService> vipRoutes;
  // Everything registered in opCancels, and the workers of creation and change batches.
  WaitGroup opWG;
  WaitGroup batchCookieBackupWG;
  WaitGroup batchCookieCandidateWG;
  std::map<std::string, CancelFunc> batchCookieCandidateCancels;
  // Entries whose types belong to the batch cookie families; each family casts its own.
  std::map<std::string, std::any> batchCookieCandidates;
  std::map<std::string, std::any> batchCookiePublicationProofs;
  std::map<std::string, std::any> batchCookiePublicationExecutions;
  std::map<std::string, CancelFunc> batchCookiePublicationCancels;
  WaitGroup batchCookiePublicationWG;
  std::any currentCookieAuthority;
  std::any batchCookiePublicAuthority;
  WaitGroup batchCookiePublicSourceWG;
  std::map<std::string, std::any> batchCookieRecoveryPreparations;
  std::map<std::string, std::any> batchCookieRecoveryGatePreparations;
  std::map<std::string, std::any> batchRecoveryGateTaskLeases;
  WaitGroup batchRecoveryGateTaskWG;
  Manager* batchCookieRecoveryGateOwner = this;
  WaitGroup batchCookieRecoveryWG;
  std::any batchCookieRecoveryCreateAuthority;
  std::any batchGateCreateAuthority;
  WaitGroup batchGateCreateWG;
  std::map<std::string, CancelFunc> batchRecoveryTaskCancels;
  // One per agent process, made at construction: the authority id of the batch recovery tasks
  // and their creation fronts.
  std::string batchRecoveryAgentID;
  std::map<std::string, std::any> batchRecoveryTaskOwners;  // task id -> owner record
};

// Closes the manager's installed-browser reader (none: a latch already fired).
std::shared_ptr<Latch> installedBrowserReadsClosing(Manager& manager);

// Builds the manager and runs the start-up recovery pass against the store, each step in its
// fixed order, the first failure ending construction (what earlier steps committed stays);
// returns the manager or that error. Runs before any request can arrive, so it takes no lock.
Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store,
                                                                  const std::string& dataRoot,
                                                                  OutsideServices outside = {},
                                                                  RuntimeFamilyHooks hooks = {});

}  // namespace halvestra
