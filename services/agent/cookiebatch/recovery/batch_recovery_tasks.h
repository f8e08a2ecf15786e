// The original-tree recovery task table: one sealed record per recovery, bound to the exact bytes
// of its parent publication record and to what each target looked like when it was prepared.
// A record changes only through changeBatchRecoveryTask, whose facts only move forward; its
// active rows hold their targets through ensureNoPendingRecoveryTx and, from start-up on, through
// the runtime's recovery table; start-up and orderly shutdown settle every active row from disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_contract.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/recovery_table.h"

namespace halvestra {

class Store;
class Manager;
struct batchPublicationTaskEnvelope;
struct batchPublicationTaskFact;
using batchPublicationTaskMetadata = batchTaskMetadata<batchPublicationTaskFact>;

inline constexpr std::string_view batchRecoveryTaskFormat = "halvestra.cookie-batch-original-recovery-task";
inline constexpr std::string_view batchRecoveryTaskScope = "internal_cookie_batch_original_recovery_task";
inline constexpr std::string_view batchRecoveryAuditDetail = "独立原树恢复受保护事实已记录；不授予历史执行权限";
inline constexpr std::string_view batchRecoveryConflictMessage = "独立原树恢复受保护任务或未知部分事实尚未退休";

struct batchRecoveryTaskFact {
  int64_t Sequence = 0;
  std::string ProfileID;
  std::string PlannedStageID;
  bool StageCreationAttempted = false;
  bool StageCreated = false;
  std::string StageIdentity;
  std::string StageTreeSHA256;
  bool RestoreIntentRecorded = false;
  bool RestorationAttempted = false;
  bool OriginalMoved = false;
  bool CandidateMoved = false;
  bool CommitMarkerConfirmed = false;
  bool RestorationCommitted = false;
  bool OriginalTreeVerified = false;
  bool PublicationFactRecorded = false;
  bool StageDiscarded = false;
  bool CleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("Sequence", Sequence);
    f("ProfileID", ProfileID);
    f("PlannedStageID", PlannedStageID);
    f("StageCreationAttempted", StageCreationAttempted);
    f("StageCreated", StageCreated);
    f("StageIdentity", StageIdentity);
    f("StageTreeSHA256", StageTreeSHA256);
    f("RestoreIntentRecorded", RestoreIntentRecorded);
    f("RestorationAttempted", RestorationAttempted);
    f("OriginalMoved", OriginalMoved);
    f("CandidateMoved", CandidateMoved);
    f("CommitMarkerConfirmed", CommitMarkerConfirmed);
    f("RestorationCommitted", RestorationCommitted);
    f("OriginalTreeVerified", OriginalTreeVerified);
    f("PublicationFactRecorded", PublicationFactRecorded);
    f("StageDiscarded", StageDiscarded);
    f("CleanupPending", CleanupPending);
  }
};

// What a gate verified of one target: the current facts inline, then its own members.
struct batchRecoveryGateCurrent {
  batchRecoveryCurrent current;
  std::string directoryIdentity, snapshotId, manifestSHA256, archiveSHA256, stageId;
  bool stageAbsent = false, restoreCopiesAbsent = false, rollbackAbsent = false, pendingArchivesAbsent = false;
  std::string runState;
  bool recoveryResourcesRetired = false;

  template <class F>
  void fields(F&& f) {
    current.fields(f);
    f("directoryIdentity", directoryIdentity);
    f("snapshotId", snapshotId);
    f("manifestSHA256", manifestSHA256);
    f("archiveSHA256", archiveSHA256);
    f("stageId", stageId);
    f("stageAbsent", stageAbsent);
    f("restoreCopiesAbsent", restoreCopiesAbsent);
    f("rollbackAbsent", rollbackAbsent);
    f("pendingArchivesAbsent", pendingArchivesAbsent);
    f("runState", runState);
    f("recoveryResourcesRetired", recoveryResourcesRetired);
  }
};

struct batchRecoveryGateResolutionFact {
  std::string OperationID;
  int64_t CreatedUnix = 0;
  int64_t ExpiresUnix = 0;
  std::string ResolvedAt;
  std::vector<uint8_t> ParentRecord;
  std::vector<batchRecoveryGateCurrent> Current;
  bool IntentRecorded = false;
  bool ResourcesRetired = false;

  template <class F>
  void fields(F&& f) {
    f("OperationID", OperationID);
    f("CreatedUnix", CreatedUnix);
    f("ExpiresUnix", ExpiresUnix);
    f("ResolvedAt", ResolvedAt);
    f("ParentRecord", ParentRecord);
    f("Current", Current);
    f("IntentRecorded", IntentRecorded);
    f("ResourcesRetired", ResourcesRetired);
  }
};

struct batchRecoveryTaskMetadata {
  std::string ID, RequestKey, ProfileID, PublicationTaskID, OperationID, State, CreatedAt, UpdatedAt, ExpiresAt,
      FinishedAt, ErrorCode;
  bool PreflightRecorded = false;
  bool Completed = false;
  bool WriteAuthority = false;
  bool ExecutionAuthority = false;
  std::vector<batchRecoveryTaskFact> Targets;
  std::optional<batchRecoveryGateResolutionFact> GateResolution;

  template <class F>
  void fields(F&& f) {
    f("ID", ID);
    f("RequestKey", RequestKey);
    f("ProfileID", ProfileID);
    f("PublicationTaskID", PublicationTaskID);
    f("OperationID", OperationID);
    f("State", State);
    f("CreatedAt", CreatedAt);
    f("UpdatedAt", UpdatedAt);
    f("ExpiresAt", ExpiresAt);
    f("FinishedAt", FinishedAt);
    f("ErrorCode", ErrorCode);
    f("PreflightRecorded", PreflightRecorded);
    f("Completed", Completed);
    f("WriteAuthority", WriteAuthority);
    f("ExecutionAuthority", ExecutionAuthority);
    f("Targets", Targets);
    f("GateResolution", GateResolution, json::omitEmpty);
  }
};

struct batchRecoveryTaskEnvelope {
  std::string Format;
  int64_t Version = 0;
  std::string Scope;
  std::string Root;
  batchRecoveryRequestWire Request;
  std::vector<uint8_t> PublicationRecord;
  std::vector<batchRecoveryCurrent> Current;
  batchRecoveryTaskMetadata Metadata;
  bool CancelRequested = false;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("Scope", Scope);
    f("Root", Root);
    f("Request", Request);
    f("PublicationRecord", PublicationRecord);
    f("Current", Current);
    f("Metadata", Metadata);
    f("CancelRequested", CancelRequested);
  }
};

// The in-memory task: it holds the whole record, so it encodes as "{}".
struct batchRecoveryTask : batchRedacting {
  batchRecoveryTaskEnvelope envelope;
  // Zeroes the gate resolution's parent bytes and entries, the parent record, the current
  // entries and the facts, then empties the record.
  void clear();
};

// The record error: a start-up error record, so that a start meeting it fails.
Error batchRecoveryTaskError();

bool batchRecoveryTaskValid(const batchRecoveryTaskEnvelope& env);
Result<Blob> sealBatchRecoveryTask(const batchRecoveryTaskEnvelope& env);
// Opens one row of the eight columns; every failure is the record error (a missing row is the
// reader's 404).
Result<batchRecoveryTask> scanBatchRecoveryTask(const Row& row);
bool batchRecoveryTaskMonotonic(const batchRecoveryTaskMetadata& before, const batchRecoveryTaskMetadata& after);
// The gate resolution fact of a resolved record against the publication record the resolved parent
// must continue: the fact's own members, the parent record exactly as the resolution wrote it
// (valid, failed with the original restored, its input, bindings and resources unchanged, its
// facts only moved forward) and every target's current entry against that written parent.
bool batchRecoveryGateResolutionValid(const batchRecoveryTaskEnvelope& record, const batchPublicationTaskEnvelope& parent);
// The same against the record's own PublicationRecord, decoded and exactly its canonical text.
bool batchRecoveryGateResolutionValid(const batchRecoveryTaskEnvelope& env);

Result<batchRecoveryTask> getBatchRecoveryTask(Store& store, const std::string& id);
// The same under a context; every failure, a missing row included, is the record error.
Result<batchRecoveryTask> getBatchRecoveryTaskContext(Store& store, const Context& ctx, const std::string& id);
// One read-write transaction on the store's connection; the function's error rolls it back. A
// caller that also reads the manager's tables holds its mu around the whole call.
Result<void> batchRecoveryTransaction(Store& store, const std::function<Result<void>(Database& tx)>& fn);
// The same under the manager's mu, taken before BEGIN and released after COMMIT.
Result<void> batchRecoveryTransaction(Manager& manager, const std::function<Result<void>(Database& tx)>& fn);
// The manager's mu is held: the queued record of a bound preparation (its binding b, whose
// checks are the preparation's), sealed and inserted in one transaction that first re-reads the
// parent row (still the bound bytes), then runs the guard for every target excepting only the
// superseded task, rewrites that task to its superseded end when one is named, inserts the row
// and audits "cookies_batch_original_recovery_created".
Result<batchRecoveryTaskMetadata> insertBatchRecoveryTaskLocked(Manager& manager, const batchRecoveryBinding& b,
                                                               const std::string& requestKey,
                                                               const std::string& taskId,
                                                               const std::string& supersededId = "");
// The preflight of a running recovery that has not recorded it, in one such transaction: the
// publication family's change rewrites the parent row for cleanup with its audit row
// "cookies_batch_original_restore_preflight" (the stored record must still be the bytes the
// recovery bound), then the recovery row records PreflightRecorded with
// "cookies_batch_original_recovery_preflight" right after it. Both rows change or neither.
// admit runs inside the change on the stored recovery record, with the manager's mu held; the
// parent's Metadata as written is handed to parentWritten.
Result<batchRecoveryTaskMetadata> recordBatchRecoveryPreflight(
    Manager& manager, const std::string& id,
    const std::function<Result<void>(const batchRecoveryTaskEnvelope&)>& admit = nullptr,
    batchPublicationTaskMetadata* parentWritten = nullptr);
// The one change of a stored record, inside an open transaction: re-read, change (only
// Metadata and CancelRequested), check the move and the facts, re-seal, update on id, state and
// updated_at, audit. Answers the new Metadata.
Result<batchRecoveryTaskMetadata> changeBatchRecoveryTaskTx(
    Database& tx, const std::string& id, std::string_view action,
    const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& change);
// The same in a transaction of its own.
Result<batchRecoveryTaskMetadata> changeBatchRecoveryTask(
    Store& store, const std::string& id, std::string_view action,
    const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& change);

// The recovery level of the batch guard chain: the gate level first, then 409 while an active
// recovery other than the excepted one has the profile among its targets. Only rows whose state
// column is active are opened; every row was authenticated at start and a final row never
// changes.
Result<void> ensureNoPendingRecoveryTx(Database& db, const std::string& profileId, const std::string& exceptRecoveryId,
                                       const std::vector<std::string>& exceptGateIds = {});

// The error code of a task a later recovery of the same publication superseded; "failed" admits
// started work only with it.
inline constexpr std::string_view batchRecoverySupersededCode = "cookie_batch_recovery_superseded";
// An unfinished task past "queued" that never completed: a new recovery of the same publication
// may take its place (whether it is armed or prepared is the caller's to know).
bool batchRecoveryTaskSupersedable(const batchRecoveryTaskMetadata& m);
// Inside a new recovery's insert transaction, before its row: the earlier row of the same
// publication becomes "failed" with the superseded code, its facts kept, audited
// "cookies_batch_original_recovery_superseded". Any other row is refused, nothing written.
Result<batchRecoveryTaskMetadata> supersedeBatchRecoveryTaskTx(Database& db, const std::string& id,
                                                               const std::string& publicationTaskId);

// Every task's Metadata (without a gate resolution), by created_at and id.
Result<std::vector<batchRecoveryTaskMetadata>> batchRecoveryTasks(Store& store);

// Start-up: every row opens; the parent archives of active rows are verified; a resolved row's
// parent row must still be the record the resolution wrote.
Result<void> validateBatchRecoveryTasks(Store& store, const std::string& root);
// Holds every target of an active task with pid 0.
Result<void> blockBatchRecoveryProfiles(Store& store, recoveryTable& recovery);
// Start-up (after the validation) and orderly shutdown: each active row opens again and its
// parent archives are verified; a cut exchange of a task's own stage on its targets is decided
// from the markers on disk, then every active task is settled in place:
// queued ones are cancelled, the others wait in cleanup_pending. Nothing is replayed.
Result<void> recoverBatchRecoveryTasks(Store& store, const std::string& root);

// The longest plain text a version 1 recovery record of a publication of these targets under this
// root can reach: every member a later change can fill at its longest, the parent record
// `publicationRecordLength` bytes long and its executables `executablePathLength` bytes long.
// A publication whose worst case does not seal here cannot be recovered, so its creation asks it.
size_t batchRecoveryTaskWorstCaseLength(const std::string& root, const std::vector<batchCookieTarget>& targets,
                                        size_t publicationRecordLength, size_t executablePathLength);

// The file identity of a directory, "%08x:%016x" of the low 32 bits of its device and its inode;
// a path that is a link or no directory is the record error.
Result<std::string> recoveryDirectoryIdentity(const std::string& path);

// Installs the migration authentication and the guard link of the batch guard chain.
void installBatchRecoveryFamily();

}  // namespace halvestra
