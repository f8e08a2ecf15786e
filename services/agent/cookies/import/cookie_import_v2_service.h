// Version 2 cookie imports: a Cookie JSON v2 document under "reject" or "skip_existing" for a
// closed profile, stored sealed, then worked by one durable worker: begin, plan against the live
// cookie database, and either the no-op end or the "before_cookie_import" backup proven by an
// extracted copy, the candidate the trusted browser writes on a restored copy, the recorded
// decision and the directory exchange that publishes it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/staging/cookie_v2_native.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

// What the candidate step proved before it took the reserved path: the task input, the profile as
// the data gate saw it, the trusted browser and how its sessions start.
struct cookieImportV2CandidateRun {
  cookieTaskV2Input input;
  Profile profile;
  Browser browser;
  cookieStartBrowser launcher;
};
// Called once every proof of a publication copy has passed, under the held data gate.
using cookieImportV2Recorder =
    std::function<Result<void>(const Context&, const cookieTaskV2PublicationBinding& publication)>;

// A planned or cancelling row without a commit receipt waits in "worker_cleanup" for the start-up
// passes; the affected-row count is not examined.
Result<void> markCookieImportWorkerCleanupV2(Store& store, const std::string& id);

// What the exchange did; the worker reads the row back rather than rely on it.
struct cookieImportV2CommitOutcome {
  bool committed = false;
  bool recoveryPending = false;
  bool originalRestored = false;
  std::optional<Error> error;
};

class CookieImportV2Service {
 public:
  explicit CookieImportV2Service(Manager& manager);
  // Cancels the workers still running and waits for them.
  ~CookieImportV2Service();
  CookieImportV2Service(const CookieImportV2Service&) = delete;
  CookieImportV2Service& operator=(const CookieImportV2Service&) = delete;

  // Under the manager's mutex: the stored job for a repeated request, else a new queued job with
  // its worker started (its context ends 240 seconds from now). 409 "Agent 正在关闭" once
  // shutdown began.
  Result<cookieImportJob> submitCookieImportV2Scope(std::string_view scope, const cookieTaskV2Input& input);
  // Under the manager's mutex: the cancel request, then the running step's and the worker's
  // cancel functions when the job is cancelled or cancelling.
  Result<cookieImportJob> cancelCookieImportV2(const std::string& id);
  // The rows of the local API's scope only; another scope or generation is 404.
  Result<cookieImportJob> getPublicCookieImportV2(const std::string& id);
  Result<std::vector<cookieImportJob>> listPublicCookieImportV2(const std::string& profileId, int64_t limit);
  Result<cookieImportJob> cancelPublicCookieImportV2(const std::string& id);

  // The worker's steps; each holds the profile's data-task gate for its own run.
  Result<void> executeCookieImportWorkerV2(const Context& ctx, const std::string& id);
  Result<cookieImportJob> planCookieImportV2Run(const Context& ctx, const std::string& id);
  Result<void> prepareCookieImportV2BackupRun(const Context& ctx, const std::string& id);
  Result<void> finishCookieImportNoOpV2(const Context& ctx, const std::string& id);
  // The failed or cancelled end of a job that published nothing: a recorded decision's copy is
  // proven against the backup and removed first.
  Result<void> finishCookieImportWorkerPreparationV2(const std::string& id, std::string_view end);

  // The profile as the client previewed it, in dir (the live user-data or a copy of it):
  // verifyCookieTaskV2Target on the manager's store.
  Result<void> verifyCookieImportV2Target(const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
                                          const std::string& dir, const cookieTaskV2Input& input,
                                          const Profile& gateProfile);
  Result<cookieTaskV2BackupBinding> cookieImportV2BackupBinding(const Context& ctx, const std::string& id,
                                                                const std::string& snapshotId,
                                                                const std::map<std::string, std::string>& tree,
                                                                const cookieTaskV2Input& input,
                                                                const std::string& profileDigest,
                                                                const std::string& runtimeDigest);
  Result<void> verifyCookieImportV2BackupSnapshot(const Context& ctx,
                                                  const std::optional<ProfileRuntimeVersion>& runtime,
                                                  const std::map<std::string, std::string>& tree,
                                                  const cookieTaskV2Input& input, const Profile& profile,
                                                  const cookieTaskV2BackupBinding& binding);

  // The work copy written and read back by the trusted browser, the publication copy, the sealed
  // receipt and the recorded decision. Leaves the job's state and stage as they were.
  Result<void> buildCookieImportV2Candidate(const Context& ctx, const std::string& id);
  Result<void> buildCookieImportV2CandidateReserved(const Context& ctx, const std::string& id,
                                                    const std::vector<cookieNativeCandidate>& candidates,
                                                    const std::optional<ProfileRuntimeVersion>& runtime,
                                                    const cookieImportV2CandidateRun& run);
  // The proof of a publication copy against the live profile, then the recorder (when given).
  Result<cookieTaskV2PublicationBinding> verifyCookieImportV2CandidateReserved(
      const Context& ctx, const std::string& id, const std::string& publication,
      const std::optional<ProfileRuntimeVersion>& runtime, const cookieImportV2Recorder& recorder,
      std::span<const uint8_t> receipt, const Profile& profile);
  // The same proof under its own data gate, when the commit starts; 408 once ctx ended, any
  // other failure 422 "cookie_task_v2_invalid".
  Result<cookieTaskV2PublicationBinding> verifyCookieImportV2CandidateRun(const Context& ctx, const std::string& id,
                                                                          const std::string& publication,
                                                                          const cookieImportV2Recorder& recorder,
                                                                          std::span<const uint8_t> receipt);

  // The recorded decision's copy proven again and exchanged with user-data, the row following
  // what the disk proves at each checkpoint.
  cookieImportV2CommitOutcome commitCookieImportV2(const Context& ctx, const std::string& id);
  // For tests: called at every stage of the exchange before the import's own checkpoint.
  std::function<Result<void>(const std::string& stage)> testCheckpoint;

  // Candidate and commit, run after a recorded backup: the candidate build, then the commit.
  std::function<Result<void>(const Context&, const std::string& id)> candidateStep;

 private:
  void runWorker(const Context& ctx, const std::string& id);

  Manager& manager_;
  // The running step of a job, each under the profile's gate, and the job's worker, both by job
  // id: cancelled with the runtime's own work and counted in its operations. The workers are
  // declared last, so that closing them comes first.
  TaskGroup steps_;
  TaskGroup workers_;
};

// The guarded end record of a job that published nothing: "failed", "cancelled" or "no_op"; with
// an expected decision the recorded one must match it.
Result<void> finishCookieImportWorkerV2Expected(Store& store, const std::string& id, std::string_view end,
                                                const cookieImportDecisionV2* expected = nullptr);
// The "failed" or "cancelled" end of a job that recorded a decision but no publication intent.
Result<void> finishCookieImportWorkerPreparedV2(Store& store, const std::string& id, std::string_view end,
                                                const cookieImportDecisionV2& decision);
// No ".restore-" or ".rollback-" entry beside the profile's user-data.
Result<void> ensureNoCookieImportWorkerArtifacts(const std::string& root, const std::string& profileId);

}  // namespace halvestra
