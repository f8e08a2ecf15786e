// The runtime manager: the authority over everything the agent runs (browsers, operations,
// background jobs) and the tables that track it.
//
// The runtime family builds it out: browser discovery, the start-up recovery pass, launches,
// stops, and the shutdown that waits for the cancel tables and wait groups. Until then there is
// nothing to recover and nothing to stop, but the guards around profile and proxy writes and the
// status shown for each profile already read the real tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/outside_services.h"
#include "core/runtime_authority.h"
#include "runtime/family_hooks.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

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

// The browser process of a run and its job.
struct ownedProcess {
  int64_t pid = 0;
};

// One live run: a profile whose browser this agent launched and whose run end is not committed.
struct runningProfile {
  std::string profileID;
  std::string startedAt;
  std::string operationID;
  bool terminalAttempted = false;
  // Why the run end could not be confirmed; while set the profile shows "recovery_pending".
  std::optional<Error> terminalErr;
  ownedProcess process;
  std::string runID;
  // A stop of this run is in progress.
  bool stopping = false;
  std::shared_ptr<Latch> stopDone;
  std::function<void()> cancelRuntime;
  std::function<void()> closeRuntime;
};

// One launch in progress.
struct startReservation {
  std::function<void()> cancel;
  // Fired when the launch has released its reservation, whatever its outcome.
  std::shared_ptr<Latch> done;
};

class Manager : public RuntimeAuthority {
 public:
  Manager(Store& store, std::string dataRoot);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Marks the manager closing, calls the cancel function of every creation and change batch
  // worker, and waits at most 12 seconds for opWG. Called once, after the listener is closed and
  // before the database is closed. Entries stay in their tables: each worker removes its own.
  void shutdown();

  // Starts the worker of a stored creation batch unless one is registered for it already; 409
  // while the manager is closing. Defined beside the creation batches, in
  // profiles/creation_batches.cpp.
  Result<void> launchProfileBatch(const std::string& id);
  // The same for a change batch; defined beside the change batches.
  Result<void> launchProfileChangeBatch(const std::string& id);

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

  // ---- Fields. Every table and flag is read and written only while mu is held. -------------
  // store, root, mu and closing are the RuntimeAuthority's.
  // The addresses of outside-services.json, read once at start-up.
  OutsideServices outside;
  // The calls into the families above the runtime, set before the recovery pass.
  RuntimeFamilyHooks hooks;
  std::map<std::string, runningProfile> runs;          // profile id -> live run
  std::map<std::string, startReservation> starting;    // profile id -> launch in progress
  std::map<std::string, int64_t> recovery;             // profile id -> pid; 0: held by data work
  std::map<std::string, bool> dataBusy;                // profile id -> a data task holds it
  // profile id -> the token of the reservation that holds the gate; its release clears only
  // its own entry.
  std::map<std::string, std::shared_ptr<const int>> dataBusyOwners;
  // task id -> cancel function of a running batch cookie candidate or publication task.
  std::map<std::string, std::function<void()>> batchCookieCandidateCancels;
  std::map<std::string, std::function<void()>> batchCookiePublicationCancels;
  std::map<std::string, std::function<void()>> opCancels;
  std::map<std::string, std::function<void()>> batchCancels;   // profile creation batches
  std::map<std::string, std::function<void()>> changeCancels;  // profile change batches
  // Everything registered in opCancels, and the workers of creation and change batches.
  WaitGroup opWG;
};

// Builds the manager and runs the start-up recovery pass against the store; returns the manager
// or the first error.
Result<std::unique_ptr<Manager>> newManagerWithRecoveryCheckpoint(Store& store,
                                                                  const std::string& dataRoot,
                                                                  OutsideServices outside = {},
                                                                  RuntimeFamilyHooks hooks = {});

}  // namespace halvestra
