// The JSON v2 and persistent rehearsal tasks at work: the public operations behind their routes,
// the runner that moves a task from "queued" to its outcome, and the two cores that prove a
// task's input on a throw-away copy through the profile's trusted browser. The service owns the
// task groups of the armed workers of both families; the task rows are its store operations'.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/rehearsal/rehearsal_permits.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "cookies/staging/cookie_owned_copy.h"
#include "cookies/staging/cookie_staging.h"
#include "internal/base/context.h"
#include "internal/base/key_turns.h"
#include "internal/base/sync.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

// The public view of a task: fourteen members, never the input or an error text.
struct rehearsalPublicJob {
  std::string id;
  std::string requestKey;
  std::string profileId;
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::string finishedAt;
  std::string expiresAt;
  std::string beforeSnapshotId;
  std::string copyId;
  bool copyDiscarded = false;
  bool cleanupPending = false;
  std::string errorCode;
  int64_t inputVersion = 0;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("profileId", profileId);
    f("state", state);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("expiresAt", expiresAt);
    f("beforeSnapshotId", beforeSnapshotId);
    f("copyId", copyId);
    f("copyDiscarded", copyDiscarded);
    f("cleanupPending", cleanupPending);
    f("errorCode", errorCode);
    f("inputVersion", inputVersion);
  }
};

// What a runner hands its core: whether the task may go on, and where the copy facts go.
struct rehearsalTracking {
  std::function<Result<void>()> check;
  std::function<Result<void>(const std::string& snapshotId, const std::string& copyId)> fact;
};

enum class rehearsalFamilyKind { cookieV2, persistent };

class CookieRehearsalTaskService {
 public:
  explicit CookieRehearsalTaskService(Manager& manager);
  // Cancels the armed workers and waits for them.
  ~CookieRehearsalTaskService();
  CookieRehearsalTaskService(const CookieRehearsalTaskService&) = delete;
  CookieRehearsalTaskService& operator=(const CookieRehearsalTaskService&) = delete;

  // ---- Public operations (the public scope only) ------------------------------------------
  Result<rehearsalPublicJob> getPublicTask(rehearsalFamilyKind kind, const std::string& id);
  // Newest first; a non-empty profile id of the id form, a limit of 1 to 200.
  Result<std::vector<rehearsalPublicJob>> listPublicTasks(rehearsalFamilyKind kind, const std::string& profileId,
                                                          int64_t limit);
  Result<rehearsalPublicJob> submitPublicCookieRehearsalV2(const std::string& requestKey,
                                                           const cookieRehearsalV2Input& input);
  Result<rehearsalPublicJob> submitPublicPersistentRehearsalBody(std::string_view body);
  Result<rehearsalPublicJob> submitPublicPersistentRehearsal(const std::string& requestKey,
                                                             const persistentRehearsalInput& input);
  Result<rehearsalPublicJob> cancelPublicTask(rehearsalFamilyKind kind, const std::string& id);

  // ---- The runner -------------------------------------------------------------------------
  // Under the manager's mutex: the task created (or the earlier one of the request key) and,
  // for a new one, its worker armed and started.
  Result<rehearsalTaskMetadata> submitTaskScopeRun(rehearsalFamilyKind kind, const std::string& requestKey,
                                                   std::string_view scope, const json::Value& input);
  // One task from "queued" to its recorded outcome; an error means the outcome was not written.
  Result<void> runTask(rehearsalFamilyKind kind, const Context& ctx, const std::string& id);

  // ---- The cores --------------------------------------------------------------------------
  cookieOwnedCopyOutcome rehearsePersistentCookiesTracked(const Context& ctx, rehearsalPermit& permit,
                                                          const rehearsalTracking* tracking);
  cookieOwnedCopyOutcome rehearseCookieJSONV2Tracked(const Context& ctx, rehearsalPermit& permit,
                                                     const rehearsalTracking* tracking);

  // Whether every armed worker ended within the duration.
  bool waitWorkers(std::chrono::steady_clock::duration d);
  // For tests: the launcher the cores hand the owned copy in place of the headless pipe.
  cookieStartBrowser launcherForTesting;

 private:
  Result<std::pair<bool, rehearsalTaskMetadata>> validatePublicSource(rehearsalFamilyKind kind,
                                                                      const std::string& requestKey,
                                                                      const json::Value& input);
  Result<rehearsalPublicJob> submitPublic(rehearsalFamilyKind kind, const std::string& requestKey,
                                          const json::Value& input);
  TaskGroup& workersOf(rehearsalFamilyKind kind) {
    return kind == rehearsalFamilyKind::cookieV2 ? cookieRehearsalV2Workers_ : persistentRehearsalWorkers_;
  }

  // A copy that could not be removed keeps its profile's gate until the agent restarts, so no
  // start or data task reaches the profile before the start-up passes have dealt with it.
  void keepGateForCleanup(DataReservation& gate);

  Manager& manager_;
  CookieStagingService staging_;
  // A public create holds its family's request key from the look-up to the insert.
  KeyTurns createTurns_;
  // A core's hold of its profile, by the permit's operation: cancelled with the runtime's own
  // work and counted in its operations.
  TaskGroup cores_;
  // The armed workers of each family by task id, counted in the operations; shutdown cancels
  // the persistent ones, then the JSON v2 ones, at their place. Declared last, so that closing
  // them comes first.
  TaskGroup persistentRehearsalWorkers_;
  TaskGroup cookieRehearsalV2Workers_;
};

const rehearsalTaskFamily& rehearsalFamilyOf(rehearsalFamilyKind kind);

}  // namespace halvestra
