// The stored side of version 2 cookie imports: a cookie_import_jobs row with input_version 2,
// its fixed table of states and stages, the row check every reader runs before it trusts the
// row, and the store steps that create, read, begin and plan a job. The sealed columns prove that
// the row was written by this agent for exactly this input, plan and backup; a row that fails
// its check is never advanced: the step fails with 422 "cookie_task_v2_invalid" and the row is
// left for the start-up passes to judge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cookies/documents/cookie_task_v2.h"
#include "cookies/staging/cookie_staging.h"
#include "core/migration_checks.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The fixed end texts of version 2 rows.
inline constexpr std::string_view cookieImportV2FailedCode = "cookie_import_v2_failed";
inline constexpr std::string_view cookieImportV2FailedMessage = "Cookie v2 未提交；原环境未修改，请核对任务和备份";
inline constexpr std::string_view cookieImportV2CancelledMessage = "Cookie v2 在提交前取消；原环境未修改且不会重放";
inline constexpr std::string_view cookieImportV2RestartedMessage = "Agent 在提交前退出；已核对恢复，不会自动重放导入";

// 1 to 64 bytes of RFC 3339 date and time.
bool cookieImportV2TimestampValid(std::string_view text);
// Both backup columns empty, or both well formed on a plan with candidates.
bool cookieImportV2BackupStateValid(const cookieImportJob& job);
// The rule of the six commit stages; called by the metadata rule.
bool cookieImportV2CommitMetadataValid(const cookieImportJob& job);
// The one table of every state and stage a version 2 row may hold.
bool cookieImportV2MetadataValid(const cookieImportJob& job);
// The identity of a row: "internal_v2" is the empty scope.
cookieTaskV2Identity cookieImportV2Identity(const cookieImportJob& job);

// A recorded candidate decision; empty when none is recorded.
struct cookieImportDecisionV2 {
  cookieTaskV2PublicationBinding publication;
  std::string digest;
  bool empty() const { return digest.empty() && publication.publicationId.empty(); }
};
// The decision of a read row, its receipt reopened with the stored credential.
Result<cookieImportDecisionV2> cookieImportDecisionV2Row(Database& reader, std::span<const uint8_t> storedCredential,
                                                         const cookieImportJob& job);
// The plain bytes sealed into commit_receipt before the exchange.
std::string cookieImportV2CommitAuthority(std::string_view jobId, std::span<const uint8_t> decisionReceipt,
                                          const cookieTaskV2PublicationBinding& publication, std::string_view digest);
Result<void> validateCookieImportV2CommitAuthority(Database& reader, const cookieImportJob& job,
                                                   const cookieImportDecisionV2& decision);

// The row check through the reader (the connection, an open transaction, or the migration's
// connection). During schema step 38 (withDecision false) the decision and commit columns do not
// exist yet and are not read. Yields the job credential.
Result<cookieTaskV2Credential> validateCookieImportV2Row(Database& reader, const cookieImportJob& job,
                                                         bool withDecision = true);

// Idempotent creation by request key, under the manager's mutex; the flag is false when the key
// already names the same job.
Result<std::pair<cookieImportJob, bool>> createCookieImportJobV2Scope(Store& store, std::string_view scope,
                                                                      const cookieTaskV2Input& input);
Result<cookieImportJob> getCookieImportJobV2(Store& store, const std::string& id);
// Newest first, of one scope; a limit outside 1 to 200 is 50; one row failing its check fails it.
Result<std::vector<cookieImportJob>> listCookieImportJobsV2(Store& store, const std::string& profileId, int64_t limit,
                                                            std::string_view scope);
// queued -> running/validating; false when the row was no longer queued.
Result<bool> beginCookieImportJobV2(Store& store, const std::string& id);
// The sealed input of a running row, judged at time (Unix seconds, 0 for the form only).
Result<cookieTaskV2Input> cookieImportPayloadV2Row(Database& reader, int64_t time, const cookieImportJob& job);
Result<cookieTaskV2Input> cookieImportPayloadV2(Store& store, const std::string& id, int64_t time);
// Seals and records the plan once; the same plan again writes nothing, another is 409.
Result<void> recordCookieImportPlanV2Context(Store& store, const Context& ctx, const std::string& id,
                                             const std::vector<int64_t>& indices, const cookieTaskV2Input& input);
// The planned cookies in plan order and the input, opened at time.
struct cookieImportExecutionV2 {
  std::vector<cookieNativeCandidate> candidates;
  cookieTaskV2Input input;
};
Result<cookieImportExecutionV2> cookieImportExecutionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                               int64_t time);
// Whether two plans name the same cookies in the same order, member for member.
bool sameCookieImportV2Candidates(const std::vector<cookieNativeCandidate>& a,
                                  const std::vector<cookieNativeCandidate>& b);
// Whether two inputs encode to the same bytes.
bool sameCookieTaskV2Input(const cookieTaskV2Input& a, const cookieTaskV2Input& b);
// The recorded backup binding; none before the backup.
Result<std::optional<cookieTaskV2BackupBinding>> cookieImportBackupV2Context(Store& store, const Context& ctx,
                                                                             const std::string& id);

// Seals the binding into the credential slot and records the snapshot id and backup digest
// once; the same binding again writes nothing, another is 409.
Result<void> recordCookieImportBackupV2Context(Store& store, const Context& ctx, const std::string& id,
                                               const std::vector<cookieNativeCandidate>& candidates,
                                               const cookieTaskV2Input& input,
                                               const cookieTaskV2BackupBinding& binding);

// ---- Candidate decision and commit records ------------------------------------------------------
// The decision as the commit holds it: the binding and digest, the credential's profile id and
// the sealed receipt bytes as stored (wiped when this goes).
struct cookieImportCandidateDecisionV2 {
  cookieImportDecisionV2 decision;
  std::string profileId;
  Blob cipher;
  cookieImportCandidateDecisionV2() = default;
  cookieImportCandidateDecisionV2(const cookieImportCandidateDecisionV2&) = default;
  cookieImportCandidateDecisionV2(cookieImportCandidateDecisionV2&&) = default;
  cookieImportCandidateDecisionV2& operator=(const cookieImportCandidateDecisionV2&) = default;
  cookieImportCandidateDecisionV2& operator=(cookieImportCandidateDecisionV2&&) = default;
  ~cookieImportCandidateDecisionV2();
};
// A sealed commit receipt proven against the running row, through the open transaction.
Result<cookieTaskV2CommitReceipt> cookieImportCommitV2Row(const Context& ctx, Database& tx, const std::string& id,
                                                          std::span<const uint8_t> sealedReceipt);
Result<cookieTaskV2PublicationBinding> validateCookieImportCommitV2Context(Store& store, const Context& ctx,
                                                                           const std::string& id,
                                                                           std::span<const uint8_t> sealedReceipt);
// The profile record and its runtime record unchanged since the backup was bound.
Result<void> cookieImportDecisionV2TargetRow(const Context& ctx, Database& tx, const cookieTaskV2CommitReceipt& receipt);
// Records the decision once; the same decision again writes nothing.
Result<void> recordCookieImportDecisionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                 std::span<const uint8_t> sealedReceipt,
                                                 const cookieTaskV2PublicationBinding& publication);
Result<cookieImportDecisionV2> cookieImportDecisionV2Context(Store& store, const Context& ctx, const std::string& id);
Result<cookieImportCandidateDecisionV2> cookieImportCandidateDecisionV2Row(const Context& ctx, Database& tx,
                                                                           const std::string& id);
Result<cookieImportCandidateDecisionV2> cookieImportCandidateDecisionV2Context(Store& store, const Context& ctx,
                                                                               const std::string& id);
Result<void> recheckCookieImportCandidateDecisionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                           const cookieImportCandidateDecisionV2& held);
// "planned" -> "publication_intent"; again in "publication_intent" writes nothing.
Result<void> recordCookieImportIntentV2Context(Store& store, const Context& ctx, const std::string& id,
                                               const cookieImportCandidateDecisionV2& held);
// "publication_intent" -> "commit_exchanging" with the sealed publication authority.
Result<void> beginCookieImportCommitV2(Store& store, const Context& ctx, const std::string& id,
                                       const cookieImportCandidateDecisionV2& held);
// The disk commit proven: "succeeded"/"commit_cleanup"; again there writes nothing.
Result<void> markCookieImportCommitV2(Store& store, const std::string& id);
// "commit_cleanup" -> "commit_succeeded", or an undone exchange's end.
Result<void> finishCookieImportCommitV2(Store& store, const std::string& id, bool restored);

// Schema step 38: the backup state of a row from its sealed credential, before the rebuild.
Result<CookieImportBackupStateV2> cookieImportBackupV2LegacyState(const Context& ctx, Database& conn,
                                                                  const std::string& id);
// Every version 2 row through the row check, without the decision columns.
Result<void> validateCookieImportV2Rows(const Context& ctx, Database& conn);

}  // namespace halvestra
