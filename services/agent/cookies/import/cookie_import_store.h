// The stored side of version 1 cookie imports: one row of cookie_import_jobs per job, its sealed
// input and the sealed proof of what its request key was used for, the plan of a
// "skip_existing" job bound to that proof, and the start-up passes that settle unfinished rows
// from what lies on disk. Every step runs on the store's one connection; a step of several
// statements is one transaction. A row whose sealed proof does not fit its plain columns is never
// read, advanced or settled: it answers 422 "cookie_task_key_unavailable".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cookies/documents/cookie_conflicts.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/staging/cookie_commit.h"
#include "cookies/staging/cookie_staging.h"
#include "core/sqlite.h"
#include "internal/base/error.h"
#include "runtime/recovery_table.h"

namespace halvestra {

class Store;

inline constexpr std::string_view cookieSkipScope = "skip_existing_v1";

// What binds a "skip_existing" row to its input and, once planned, to its plan. Only ever
// stored sealed.
struct cookieImportCredential {
  int64_t version = 0;
  std::string policy;
  std::string inputDigest;
  std::string jobId;
  std::string profileId;
  std::string requestKey;
  int64_t sourceCount = 0;
  std::string planDigest;
  std::string publicScope;  // left out of the JSON when empty
};

// The canonical JSON of a credential, members in their fixed order.
std::string encodeCookieImportCredential(const cookieImportCredential& c);
cookieImportCredential cookieImportCredentialFor(std::span<const uint8_t> inputDigest, const cookieImportJob& job);
// The plain credential text of a fingerprint, checked against the row; 422 otherwise.
Result<cookieImportCredential> decodeCookieImportCredential(std::string_view text, const cookieImportJob& job);

// The one check every reader runs before it trusts a row, through the connection or
// transaction it holds: the sealed fingerprint (and plan) must fit the row's plain columns.
// Yields the credential of a "skip_existing" row, an empty one for "reject".
Result<cookieImportCredential> validateCookieImportPolicyRow(Database& reader, const cookieImportJob& job);
// Version 2 rows: their own row check, which yields nothing of the first generation's.
Result<cookieImportCredential> validateCookieImportV2PolicyRow(Database& reader, const cookieImportJob& job);

// The 24 columns every reader fills the record from, in order.
extern const char* const cookieImportJobColumns;
cookieImportJob scanCookieImportJob(const Row& r);

Result<cookieImportJob> getCookieImportJob(Store& store, const std::string& id);
// One version 1 job of a route family (policy and scope); another family's row is 404.
Result<cookieImportJob> getCookieImportJobScope(Store& store, const std::string& id, std::string_view policy,
                                                std::string_view scope);
// Newest first; a limit outside 1 to 200 is 50; one row failing its check fails the list.
// The rows WHERE `where` (with its arguments) holds, of one profile where given, newest first,
// each checked by `validate`; a limit outside 1..200 is 50.
Result<std::vector<cookieImportJob>> listCookieImportRows(
    Store& store, const std::string& profileId, int64_t limit, const std::string& where, std::vector<SqlValue> args,
    const std::function<Result<void>(Database&, const cookieImportJob&)>& validate);
Result<std::vector<cookieImportJob>> listCookieImportJobsScope(Store& store, const std::string& profileId,
                                                               int64_t limit, std::string_view policy,
                                                               std::string_view scope);

// Idempotent creation: the flag is false when the request key already names an equal job.
Result<std::pair<cookieImportJob, bool>> createCookieImportJobPolicyScope(Store& store,
                                                                          const cookieRehearsalInput& input,
                                                                          std::string_view policy,
                                                                          std::string_view scope);
// queued -> running; false when the job is no longer queued.
Result<bool> beginCookieImportJob(Store& store, const std::string& id);
// The sealed input of a running job, opened and proven against the row.
Result<cookieRehearsalInput> cookieImportPayload(Store& store, const std::string& id);
// Binds the publication copy and the before-snapshot just before the exchange.
Result<void> prepareCookieImportPublication(Store& store, const std::string& jobId, const std::string& publicationId,
                                            const std::string& beforeSnapshotId);
// Records the disk commit (the commit marker is durable).
Result<void> markCookieImportCommitted(Store& store, const std::string& id);
// Records the outcome of a run.
Result<void> finishCookieImportJob(Store& store, const std::string& id, const std::optional<Error>& runError,
                                   const cookieCommitResult& result);
// The cancel request; an ended, cancelling or committed job comes back unchanged.
Result<cookieImportJob> requestCookieImportCancelVersion(Store& store, const std::string& id, int64_t version);
// A run error as (end state, stored code, stored message); the error's own text is never kept.
std::tuple<std::string, std::string, std::string> cookieImportFailure(const Error& err);
// The selection of a running "skip_existing" job, sealed and bound to its fingerprint; the same
// plan again is a no-op, another plan 409.
Result<void> recordCookieImportPlan(Store& store, const std::string& jobId, const cookieRehearsalInput& input,
                                    const cookieConflictPlan& plan);

// ---- Start-up -----------------------------------------------------------------------------------
// Every row of the table passes its check, or the start stops.
Result<void> validateCookieImportPolicies(Store& store);
// Before the exchange repair: every unfinished row compared with the exchange entries beside
// its profile's user-data; a proven commit is recorded, an exchange under way marked for rollback.
Result<void> reconcileCookieImportPublications(Store& store, const std::string& root, const recoveryTable& held);
// After the repair: committed rows finish, the others end "interrupted"; nothing is replayed.
Result<void> recoverCookieImportJobs(Store& store, const std::string& root);
// Version 2: before the exchange repair, every exchange row matched with its layout (a proven
// commit recorded) and every exchange entry beside a profile accounted for by a row.
Result<void> reconcileCookieImportV2Candidates(Store& store, const std::string& root, const recoveryTable& held);
// Version 2, after the repair: a row in a commit stage closed as its layout decides.
Result<void> recoverCookieImportCommitV2(Store& store, const std::string& root, const std::string& id);
// The publication copy of a job that had not begun its exchange, beside an untouched user-data.
Result<void> verifyCookieImportV2RecoveryCandidate(Store& store, const Context& ctx, const std::string& root,
                                                   const std::string& id, const std::string& copy);
// The backup of a row left in "worker_cleanup" still intact.
Result<void> verifyCookieImportWorkerV2CleanupBackup(Store& store, const std::string& root, const std::string& id);
// Whether an exchange entry exists at path (lstat, no link followed), and is of the kind asked
// for; a link or wrong kind stops the start.
Result<bool> cookieImportArtifact(const std::string& path, bool directory);

// The migration's proof of every stored row, installed before the database opens.
void installCookieImportMigrationFamilies();

}  // namespace halvestra
