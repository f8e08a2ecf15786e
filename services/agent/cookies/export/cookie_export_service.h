// Cookie export jobs: the preview of a closed profile's cookie database, the submission bound
// to it, one worker per job that reads the cookies through the profile's own browser on a
// staged copy, the cancel request, and one expiry timer per succeeded job that retires an
// unfetched result 300 seconds after it was recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cookies/export/cookie_export_read.h"
#include "cookies/export/cookie_export_task.h"
#include "cookies/staging/cookie_staging.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/key_turns.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

struct cookieExportSourcePreview {
  std::string profileId;
  std::string updatedAt;
  std::string browserVersion;
  std::string cookieSHA256;
  int64_t cookieCount = 0;
  int64_t inputVersion = 2;
  int64_t maxCookies = 1000;
  int64_t maxNormalizedBytes = 786432;
  int64_t resultTTLSeconds = cookieExportResultSeconds;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("updatedAt", updatedAt);
    f("browserVersion", browserVersion);
    f("cookieSHA256", cookieSHA256);
    f("cookieCount", cookieCount);
    f("inputVersion", inputVersion);
    f("maxCookies", maxCookies);
    f("maxNormalizedBytes", maxNormalizedBytes);
    f("resultTTLSeconds", resultTTLSeconds);
  }
};

// Whether this platform exports cookies with their values; it does.
inline bool cookieExportAvailable() { return true; }
apiError cookieExportUnsupported();

// Start-up, before the database opens: the export rows' authentication for the schema
// migration and the pending-export guard of launches and data tasks.
void installCookieExportFamily();

class CookieExportService {
 public:
  explicit CookieExportService(Manager& manager);
  ~CookieExportService();
  CookieExportService(const CookieExportService&) = delete;
  CookieExportService& operator=(const CookieExportService&) = delete;

  // Under the profile's data-task gate, released before it returns; no browser starts.
  Result<cookieExportSourcePreview> previewCookieExportSource(const std::string& profileId);
  // (repeated, metadata): a repeat of the request bound to its key, or a fresh preview that
  // still shows what the client confirmed.
  Result<std::pair<bool, cookieExportJobMetadata>> validatePublicCookieExportSource(const cookieExportTaskInput& input);
  // The job of the local API, new (its worker started) or the one the request key names.
  // Creates under one request key take turns from the look-up to the insert; mu is not held.
  Result<cookieExportJobMetadata> submitPublicCookieExport(const cookieExportTaskInput& input);
  // Takes mu for the whole creation, registration and start of the worker.
  Result<cookieExportJobMetadata> submitCookieExportTaskScope(std::string_view scope, const cookieExportTaskInput& input);
  // mu held: registers the job's worker and starts it; its context ends 180 seconds from now.
  Result<void> startCookieExportTaskLocked(const std::string& id);
  // The worker of one job, on its own thread.
  Result<void> runCookieExportTask(const Context& ctx, const std::string& id);
  // Takes mu: records the cancel and interrupts the job's worker.
  Result<cookieExportJobMetadata> requestCookieExportTaskCancelScope(const std::string& id, std::string_view scope);
  // One timer per succeeded job; while closing there is none (recovery discards the result).
  Result<void> scheduleCookieExportExpiry(const cookieExportExpiryBinding& binding);

  // Refuses new work, cancels the workers and timers and waits for them.
  void close();
  // Whether every worker ended within the duration.
  bool waitWorkers(std::chrono::steady_clock::duration d) { return workers_.waitIdleFor(d); }
  bool waitTimers(std::chrono::steady_clock::duration d) { return timers_.waitIdleFor(d); }

  CookieStagingService& staging() { return staging_; }

  // For tests: the steady-clock wait of a timer in place of the time left until ExpiresAt.
  std::function<std::chrono::steady_clock::duration(std::chrono::system_clock::duration left)> expiryWaitForTesting;

 private:
  Manager& manager_;
  CookieStagingService staging_;
  // Guarded by the manager's mutex.
  const CookieExportService* cookieExportExpiryOwner = this;
  bool closing_ = false;
  // A public create holds its request key from the look-up to the insert.
  KeyTurns createTurns_;
  // A timer's retirement of its result, counted in the manager's operations while it writes.
  TaskGroup retirements_;
  // The workers by job id, counted in the manager's operations, and the expiry timers by job id,
  // which shutdown waits for at the place of cookie exports; both cancelled there. Declared last,
  // so that none outlives the service.
  TaskGroup workers_;
  TaskGroup timers_;
};

}  // namespace halvestra
