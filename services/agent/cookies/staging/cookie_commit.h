// The writing half of a version 1 cookie import: the staging engine with a plan recorder and a
// commit step that publishes only the browser-written cookie database through the directory
// exchange, with one audit row for the attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cookies/documents/cookie_conflicts.h"
#include "cookies/staging/cookie_staging.h"
#include "profiledata/profile_data_publish.h"

namespace halvestra {

struct cookieCommitResult {
  std::string BeforeSnapshotID;
  bool Committed = false;
  bool RolledBack = false;
  bool CleanupPending = false;
  bool AuditPending = false;
  bool NoOp = false;
  int64_t SourceCount = 0;
  int64_t ImportedCount = 0;
  int64_t SkippedCount = 0;

  template <class F>
  void fields(F&& f) {
    f("beforeSnapshotId", BeforeSnapshotID);
    f("committed", Committed);
    f("rolledBack", RolledBack);
    f("cleanupPending", CleanupPending);
    f("auditPending", AuditPending);
  }
};

struct cookieCommitOutcome {
  cookieCommitResult result;
  std::optional<Error> error;
};

// What runs the engine for the commit: the write and verify steps come from the runner.
// The working copy holds the planned records by the time the sessions run.
using cookieCommitRunner =
    std::function<cookieStageOutcome(const Context& ctx, const cookieCommitStep& commit,
                                     const cookiePlanRecorder& recorder, const cookieRehearsalInput& working)>;

class CookieCommitService {
 public:
  explicit CookieCommitService(CookieStagingService& staging) : staging_(staging) {}

  // The engine through runProfileCookieWritePolicy, writing and verifying the planned records.
  cookieCommitOutcome commitProfileCookiesPolicy(const Context& ctx, std::string_view policy,
                                                 const cookieRehearsalInput& input);
  cookieCommitOutcome commitProfileCookiesRunPolicy(const Context& ctx, std::string_view policy,
                                                    const cookieCommitRunner& runner, const cookieRehearsalInput& input);

  // The import family's job-row steps; until it provides them a context with an import job id
  // is cancelled here.
  std::function<Result<void>(const std::string& jobId, const cookieRehearsalInput& input, const cookieConflictPlan& plan)>
      recordCookieImportPlan;
  std::function<Result<void>(const std::string& jobId, const std::string& publicationId,
                             const std::string& beforeSnapshotId)>
      prepareCookieImportPublication;
  std::function<Result<void>(const std::string& jobId)> markCookieImportCommitted;

  // For tests: called at every stage of the exchange before the import's own checkpoint.
  PublicationStageCallback testCheckpoint;

 private:
  CookieStagingService& staging_;
};

}  // namespace halvestra
