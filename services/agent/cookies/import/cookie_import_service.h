// Version 1 cookie imports: the client posts a cookie JSON v1 document for a closed profile under
// "reject" or "skip_existing"; the job is stored queued and a task of its own writes the cookies
// through the profile's browser on a staged copy and publishes it by the directory exchange. A
// job is never replayed: what a killed agent left is settled at the next start from the disk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/staging/cookie_commit.h"
#include "cookies/staging/cookie_staging.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

// Imports are served on every platform this agent runs on.
inline bool cookieImportAvailable() { return true; }

class CookieImportService {
 public:
  // What a task runs with its context and the opened request.
  using writeFunction = std::function<cookieCommitOutcome(const Context& ctx, const cookieRehearsalInput& input)>;

  explicit CookieImportService(Manager& manager);
  // Cancels the tasks still running and waits for them.
  ~CookieImportService();
  CookieImportService(const CookieImportService&) = delete;
  CookieImportService& operator=(const CookieImportService&) = delete;

  // Submission under the manager's mutex: a new queued job with its task started (its context
  // ends 120 seconds from now, whatever the request does), or the job the request key already
  // names. 409 "Agent 正在关闭" once shutdown began.
  Result<cookieImportJob> submitCookieImport(const cookieRehearsalInput& input);
  Result<cookieImportJob> submitPublicCookieSkipImport(const cookieRehearsalInput& input);
  Result<cookieImportJob> submitCookieImportPolicyScope(std::string_view policy, std::string_view scope,
                                                        const cookieRehearsalInput& input);
  // Cancel under the manager's mutex: the job as stored after the request; its task's context
  // ends when the job became cancelled or cancelling.
  Result<cookieImportJob> cancelCookieImport(const std::string& id);
  Result<cookieImportJob> cancelPublicCookieSkipImport(const std::string& id);
  Result<cookieImportJob> cancelCookieImportScope(const std::string& id, std::string_view policy,
                                                  std::string_view scope);
  Result<cookieImportJob> getPublicCookieImportJob(const std::string& id);
  Result<cookieImportJob> getPublicCookieSkipImportJob(const std::string& id);
  Result<std::vector<cookieImportJob>> listPublicCookieImportJobs(const std::string& profileId, int64_t limit);
  Result<std::vector<cookieImportJob>> listPublicCookieSkipImportJobs(const std::string& profileId, int64_t limit);

  // One run: begin, open the request, write, record the outcome. Fails only when beginning or
  // recording failed; a failed import is recorded in its row.
  Result<void> executeCookieImportRun(const Context& ctx, const writeFunction& write, const cookieImportJob& job);

  // The write pipeline's progress and before-snapshot reports for the job named in ctx; 408
  // once the job is no longer running and uncommitted. Without a job id they pass.
  Result<void> cookieImportStage(const Context& ctx, std::string_view stage);
  Result<void> cookieImportBackup(const Context& ctx, const std::string& snapshotId);

  CookieStagingService& staging() { return staging_; }
  // The version 2 imports, which share this family's routes.
  CookieImportV2Service& v2() { return v2_; }
  CookieCommitService& commit() { return commit_; }

  // For tests: the write of tasks started from now on, in place of the commit pipeline.
  std::function<cookieCommitOutcome(const Context&, std::string_view policy, const cookieRehearsalInput&)>
      writeForTesting;

 private:
  void runTask(const Context& ctx, const cookieImportJob& job);

  Manager& manager_;
  CookieStagingService staging_;
  CookieCommitService commit_;
  std::shared_ptr<cookieImportJobStore> jobs_;
  CookieImportV2Service v2_;
  // The tasks of this service by job id: cancelled with the runtime's own work and counted in
  // its operations. Declared last, so that closing them comes first.
  TaskGroup tasks_;
};

}  // namespace halvestra
