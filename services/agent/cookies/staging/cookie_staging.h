// The one road by which cookies reach a closed profile: under the profile's data-task gate the
// engine checks the profile against what the client previewed, snapshots it, extracts the
// snapshot into a staged copy beside user-data and lets the profile's trusted browser write the
// cookies there in one session and prove them after a restart in a second. The live user-data is
// never opened by a browser here; only an optional commit step, run last, may publish. The copy
// is removed on every path and the outcome audited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_devtools.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/native_cookie.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "profiledata/snapshot.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

// Context keys of the tasks that run on the engine. Their values: the validated
// cookieRehearsalInput, the rehearsal job id (std::string), the import job id (std::string)
// and the import's cookieImportTaskPolicyBinding.
extern const char cookieRehearsalExpectationKey;
extern const char cookieRehearsalTaskKey;
extern const char cookieImportTaskKey;
extern const char cookieImportTaskPolicyKey;

inline constexpr std::string_view cookiePolicyReject = "reject";
inline constexpr std::string_view cookiePolicySkipExisting = "skip_existing";

// One row of cookie_import_jobs in memory, of either input version. The sealed columns and
// the decision and commit columns are read apart by the steps that need them.
struct cookieImportJob {
  std::string id;
  std::string requestKey;
  std::string profileId;
  int64_t cookieCount = 0;
  std::string state;
  std::string stage;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;
  std::string beforeSnapshotId;
  bool committed = false;
  bool rolledBack = false;
  bool cleanupPending = false;
  bool auditPending = false;
  std::string errorCode;
  std::string errorMessage;
  std::string conflictPolicy;
  bool planReady = false;
  int64_t candidateCount = 0;
  int64_t skippedCount = 0;
  // Derived: the records a commit wrote (0 without one), and state "no_op".
  int64_t importedCount = 0;
  bool noOp = false;
  std::string publicScope;
  int64_t inputVersion = 0;
  std::string backupSnapshotId;
  std::string backupDigest;
};

// The import family's job store as the engine sees it. The defaults answer as a store with no
// jobs: nothing sets an import task id before the import family provides its own store.
class cookieImportJobStore {
 public:
  virtual ~cookieImportJobStore() = default;
  virtual Result<cookieImportJob> getCookieImportJob(const std::string& jobId);
  virtual Result<void> validateCookieImportPolicyRow(const cookieImportJob& job);
};

struct cookieImportTaskPolicyBinding {
  std::shared_ptr<cookieImportJobStore> store;
  std::string id;
  std::string policy;
};

// One export run, made by the export worker: bound to the live tree before the copy is written,
// verified after, audited at the end; its result buffer is wiped and dropped on failure.
class cookieExportRun {
 public:
  virtual ~cookieExportRun() = default;
  virtual Result<void> bind(const Context& ctx, Manager& manager, const std::optional<ProfileRuntimeVersion>& runtime,
                            const std::string& dataPath, const Profile& profile, const Browser& browser) = 0;
  virtual Result<void> verify(const Context& ctx, Manager& manager, const std::optional<ProfileRuntimeVersion>& runtime,
                              const std::string& dataPath, const Profile& profile, const Browser& browser) = 0;
  virtual Result<void> audit(const Context& ctx, Manager& manager, const std::optional<ProfileRuntimeVersion>& runtime,
                             bool ok, const Profile& profile) = 0;
  virtual void dropResult() = 0;
};

// 400 when ctx carries an import or rehearsal task or an expectation; an export runs alone.
std::optional<Error> cookieExportTaskContextError(const Context& ctx);

// Filled as far as the run got; in memory only.
struct cookieStageResult {
  std::string beforeSnapshotId;
  std::string browserVersion;
  bool discarded = false;
  bool cleanupPending = false;
};

struct cookieStageOutcome {
  cookieStageResult result;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

using cookieStartBrowser = std::function<Result<std::unique_ptr<cookieStageBrowser>>(
    const Context& ctx, const std::string& stagedDir, const Browser& browser)>;
using cookieStageStep = std::function<Result<void>(const Context& ctx, cookieStageBrowser& browser)>;
using cookieCommitStep = std::function<Result<void>(
    const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime, const std::string& dataPath,
    const std::string& stagedDir, const Profile& profile, const snapshotManifest& manifest)>;
using cookiePlanRecorder =
    std::function<Result<void>(int64_t sourceCount, int64_t candidateCount, int64_t skippedCount,
                               const std::vector<cookieInputRecord>& records, const std::string& targetSHA256)>;

// Which policy the task in ctx may use: "reject" for everyone, "skip_existing" only for an import
// job whose protected policy row says so, never for a rehearsal.
Result<void> validateCookieConflictExecution(const Context& ctx, std::string_view policy);

// One browser session per step, in order, on the same copy: start, Browser.getVersion, the step,
// close. A session that fails, or whose browser had to be terminated, fails the run with 422
// (408 once ctx has ended); the step's own error is not passed on.
Result<void> runCookieStageBrowsers(const Context& ctx, const std::string& stagedDir, const cookieStartBrowser& start,
                                    const std::vector<cookieStageStep>& steps, const Browser& browser);

// The records as candidates without SameSite, written in one session; the window the write took
// is what the verification after the restart allows for.
Result<cookieNativeWriteWindow> writeCookieRehearsalRecords(const Context& ctx, cookieStageBrowser& browser,
                                                            const std::vector<cookieInputRecord>& records);
Result<void> verifyCookieRehearsalRecords(const Context& ctx, cookieStageBrowser& browser,
                                          const std::vector<cookieInputRecord>& records,
                                          const cookieNativeWriteWindow& window);

// The headless browser over the DevTools pipe, as every staged session starts it.
Result<std::unique_ptr<cookieStageBrowser>> startCookieStagePipe(const Context& ctx, const std::string& stagedDir,
                                                                 const Browser& browser);

// The staged copy of a snapshot: the disk budget for its plain size tested in the profile's
// folder, then a fresh ".restore-<id>" directory (mode 0700) made there; its path is returned.
Result<std::string> makeCookieStagedCopy(const std::string& root, const std::string& profileId,
                                         const snapshotManifest& manifest);
// The snapshot's archive checked against its manifest and extracted into the copy; a volume
// that runs out of room is 507 "insufficient_storage", any other failure 422 "snapshot_corrupt".
Result<void> extractCookieStagedCopy(const Context& ctx, const SnapshotManifestRead& snapshot, const std::string& dir);

class CookieStagingService {
 public:
  explicit CookieStagingService(Manager& manager) : manager_(manager), tasks_(manager, {}) {}

  // The engine without a commit step, plan recorder or export, under "reject".
  cookieStageOutcome rehearseProfileCookieWrite(const Context& ctx, const std::string& profileId,
                                                const cookieStageStep& writeStep, const cookieStageStep& verifyStep);
  // Chooses the profile's available browser, holds its executable for the whole run, proves it
  // and runs the engine with the pipe start.
  cookieStageOutcome runProfileCookieWritePolicy(const Context& ctx, const std::string& profileId,
                                                 const cookieStageStep& writeStep, const cookieStageStep& verifyStep,
                                                 const cookieCommitStep& commitStep,
                                                 const cookiePlanRecorder& planRecorder, std::string_view policy);
  // The engine itself.
  cookieStageOutcome processProfileCookieWritePolicyCoreWithExport(
      const Context& ctx, const std::string& profileId, const cookieStartBrowser& startBrowser,
      const cookieStageStep& writeStep, const cookieStageStep& verifyStep, const cookieCommitStep& commitStep,
      const Browser& browser, std::string_view policy, const cookiePlanRecorder& planRecorder,
      cookieExportRun* exportRun);

  // Nothing the client previewed has changed: profile, runtime record, Last Version, digest.
  Result<void> verifyCookieSelectionCurrent(const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
                                            const std::string& dataPath, const cookieRehearsalInput& expectation,
                                            const Profile& profile, const Browser& browser);

  // The publication candidate of an import: the backup snapshot extracted beside user-data,
  // proven equal to the live tree file for file, with only the browser-written cookie database
  // copied in and proven by a second guard run. Removed again on any failure (the path stays
  // non-empty only when that removal failed). The new name is on disk before it is returned.
  Result<std::string> prepareCookiePublication(const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
                                               const std::string& dataPath, const std::string& stagedDir,
                                               const cookieRehearsalInput& expectation, const Profile& profile,
                                               const std::string& backupSnapshotId, std::string& candidate);

  // The stage and backup of the job named in ctx: an import job through the import hooks, else
  // the running rehearsal row; nothing without either.
  Result<void> cookieRehearsalStage(const Context& ctx, std::string_view stage);
  Result<void> cookieRehearsalBackup(const Context& ctx, const std::string& snapshotId);

  // The import family's stage and backup updates; until it provides them, a context with an
  // import job id is cancelled here.
  std::function<Result<void>(const Context&, std::string_view)> cookieImportStage;
  std::function<Result<void>(const Context&, const std::string&)> cookieImportBackup;

  Manager& manager() { return manager_; }

 private:
  Manager& manager_;
  // The engine's runs, each under the gate on its caller's thread: cancelled with the runtime's
  // own work and counted in its operations.
  TaskGroup tasks_;
};

}  // namespace halvestra
