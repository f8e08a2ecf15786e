// Version 2 cookie imports: a Cookie JSON v2 document under "reject" or "skip_existing" for a
// closed profile, stored sealed, then worked by one durable worker: begin, plan against the live
// cookie database, and either the no-op end or the "before_cookie_import" backup proven by an
// extracted copy. The candidate and commit steps come through candidateStep; until they are
// installed it refuses, so a job with candidates ends "failed"/"worker_failed" after its backup.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cookies/import/cookie_import_v2_store.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Manager;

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
  // The failed or cancelled end of a job that published nothing.
  Result<void> finishCookieImportWorkerPreparationV2(const std::string& id, std::string_view end);

  // The profile as the client previewed it, in dir (the live user-data or a copy of it).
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

  // Candidate and commit, run after a recorded backup. The default refuses with 422
  // "cookie_task_v2_invalid": nothing is published by this build.
  std::function<Result<void>(const Context&, const std::string& id)> candidateStep;

 private:
  void runWorker(const Context& ctx, CancelFunc cancel, const std::string& id);

  Manager& manager_;
  // The worker's cancel function per job id, under the manager's mutex.
  std::map<std::string, CancelFunc> cookieV2Cancels;
  WaitGroup workers_;
};

// The guarded end record of a job that published nothing: "failed", "cancelled" or "no_op".
Result<void> finishCookieImportWorkerV2Expected(Store& store, const std::string& id, std::string_view end);
// No ".restore-" or ".rollback-" entry beside the profile's user-data.
Result<void> ensureNoCookieImportWorkerArtifacts(const std::string& root, const std::string& profileId);

}  // namespace halvestra
