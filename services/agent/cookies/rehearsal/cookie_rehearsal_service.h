// Cookie rehearsal jobs: the client submits a cookie JSON v1 file with what its preview of a
// closed profile saw; a worker lets the profile's own browser write the cookies on a staged copy,
// restart and prove them, removes the copy and records the outcome. user-data is never written.
// The request is kept sealed while the job is open; its sealed digest makes a request key
// idempotent for ever.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "cookies/staging/cookie_staging.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;
class Database;

struct cookieRehearsalJob {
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
  bool discarded = false;
  std::string errorCode;
  std::string errorMessage;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("profileId", profileId);
    f("cookieCount", cookieCount);
    f("state", state);
    f("stage", stage);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("beforeSnapshotId", beforeSnapshotId);
    f("discarded", discarded);
    f("errorCode", errorCode);
    f("errorMessage", errorMessage);
  }
};

// The JSON v2 and persistent rehearsal routes ask whether rehearsals are served; they always are.
inline bool cookieRehearsalAvailable() { return true; }

class Store;
// Start-up, in the recovery pass (before any service exists): every open job ends
// "interrupted", its payload dropped; nothing is replayed and no audit row is written.
Result<void> recoverCookieRehearsalJobs(Store& store);

class CookieRehearsalService {
 public:
  explicit CookieRehearsalService(Manager& manager);
  ~CookieRehearsalService();
  CookieRehearsalService(const CookieRehearsalService&) = delete;
  CookieRehearsalService& operator=(const CookieRehearsalService&) = delete;

  // 202's job: a new one with its worker started, or the one the request key already names.
  Result<cookieRehearsalJob> submitCookieRehearsal(const cookieRehearsalInput& input);
  Result<cookieRehearsalJob> cancelCookieRehearsal(const std::string& id);
  Result<cookieRehearsalJob> getCookieRehearsalJob(const std::string& id);
  // Newest first by the time created_at names, then id descending; limit 1 to 200, else 50.
  Result<std::vector<cookieRehearsalJob>> listCookieRehearsalJobs(const std::string& profileId, int64_t limit);

  // Shutdown: refuses new jobs, cancels the running ones and waits for their workers.
  void close();

  // The worker of one job (runs on its own thread).
  void executeCookieRehearsal(const Context& ctx, const cookieRehearsalJob& job);
  // Records the end of a running job: its state from the error (a requested cancel wins), the
  // engine's snapshot and copy flag, the payload dropped, one audit row.
  Result<void> finishCookieRehearsalJob(const std::string& id, const std::optional<Error>& runError,
                                        const std::string& beforeSnapshotId, bool discarded);

  CookieStagingService& staging() { return staging_; }
  // Whether every worker ended within the duration.
  bool waitWorkers(std::chrono::steady_clock::duration d) { return workers_.waitIdleFor(d); }

  // For tests: records a job's end in place of finishCookieRehearsalJob.
  std::function<Result<void>(const std::string&, const std::optional<Error>&, const std::string&, bool)>
      finishForTesting;
  // For tests: the pauses between attempts to record a job's end.
  std::vector<std::chrono::milliseconds> finishRetryPauses{std::chrono::milliseconds(200), std::chrono::seconds(1)};

 private:
  Result<std::pair<cookieRehearsalJob, bool>> createCookieRehearsalJob(const cookieRehearsalInput& input,
                                                                       const std::string& canonical,
                                                                       const std::array<uint8_t, 32>& digest);
  Result<bool> beginCookieRehearsalJob(const std::string& id);
  Result<cookieRehearsalInput> cookieRehearsalPayload(const std::string& id);

  Manager& manager_;
  CookieStagingService staging_;
  // Guarded by the manager's mutex: set by close, after which no job is taken.
  bool closing_ = false;
  // The running jobs' workers by job id. Declared last, so that closing them comes first.
  TaskGroup workers_;
};

}  // namespace halvestra
