// The gate task record and its table: the durable record of one attempt to resolve a batch
// publication and its original-tree recovery task together. Every row is opened under every
// rule wherever it is met; every change after the insert is one conditional, audited update; the
// guard over the table is the last link of the batch guard chain; and the start-up hooks prove
// every row, hold the targets of active ones and settle the interrupted ones from what the
// recovery row records, never replaying a resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/recovery_table.h"

namespace halvestra {

class Store;

inline constexpr std::string_view batchGateTaskFormat = "halvestra.cookie-batch-recovery-gate-task";
inline constexpr std::string_view batchGateTaskScope = "internal_cookie_batch_recovery_gate_task";
inline constexpr std::string_view batchGateTaskErrorCode = "cookie_batch_recovery_gate_task_invalid";
inline constexpr size_t batchGateTaskPlainCap = 268260693;
inline constexpr size_t batchGateTaskSealedCap = 268326230;  // exclusive

struct batchGateTaskMetadata {
  std::string ID;
  std::string RequestKey;
  std::string ProfileID;
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ExpiresAt;
  std::string FinishedAt;
  std::string ErrorCode;
  bool IntentRecorded = false;
  bool GatesResolved = false;
  bool ResourcesRetired = false;

  template <class F>
  void fields(F&& f) {
    f("ID", ID);
    f("RequestKey", RequestKey);
    f("ProfileID", ProfileID);
    f("State", State);
    f("CreatedAt", CreatedAt);
    f("UpdatedAt", UpdatedAt);
    f("ExpiresAt", ExpiresAt);
    f("FinishedAt", FinishedAt);
    f("ErrorCode", ErrorCode);
    f("IntentRecorded", IntentRecorded);
    f("GatesResolved", GatesResolved);
    f("ResourcesRetired", ResourcesRetired);
  }
  friend bool operator==(const batchGateTaskMetadata&, const batchGateTaskMetadata&) = default;
};

struct batchGateTaskEnvelope {
  std::string Format;
  int64_t Version = 0;
  std::string Scope;
  batchRecoveryGateBindingWire Binding;
  batchGateTaskMetadata Metadata;
  bool CancelRequested = false;
  // Empty until the task is resolved; then the recovery record as the resolution left it.
  std::vector<uint8_t> FinalRecoveryRecord;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("Scope", Scope);
    f("Binding", Binding);
    f("Metadata", Metadata);
    f("CancelRequested", CancelRequested);
    f("FinalRecoveryRecord", FinalRecoveryRecord);
  }
};

// The in-memory holder of one record; it is never serialised itself.
struct batchGateTask : batchRedacting {
  batchGateTaskEnvelope env;
  // Wipes the bound records, the current entries and the final record, then empties the holder.
  void clear();
  ~batchGateTask() { clear(); }
};

// The task's one error: the start-up error "cookie_batch_recovery_gate_task_invalid", no HTTP status.
Error batchGateTaskError();

bool batchGateTaskActive(std::string_view state);
bool batchGateTaskValid(const batchGateTaskEnvelope& env);
// Whether final recovery record bytes are the resolution of exactly this task's binding.
bool batchGateFinalRecordValid(std::span<const uint8_t> finalRecord, const batchGateTaskEnvelope& env);

// Whether the record the finish will seal once the resolution has committed (resolved, every
// flag set, the given final recovery record) fits the secret store; a resolution checks it
// before it writes anything, so that a committed resolution can always be recorded.
bool batchGateResolvedRecordSealable(const batchGateTaskEnvelope& env, std::span<const uint8_t> finalRecoveryRecord);

// Valid records only; measured first, so a record above the secret store's 1 MiB is the task's
// error before anything is sealed.
Result<std::vector<uint8_t>> sealBatchGateTask(const batchGateTaskEnvelope& env);
// The eight columns id, request_key, profile_id, state, created_at, updated_at, receipt, scope.
Result<batchGateTaskEnvelope> scanBatchGateTask(const Row& row);
// The row by id on the connection or an open transaction; a missing row is 404 "not_found".
Result<batchGateTaskEnvelope> getBatchGateTask(const Context& ctx, Database& db, const std::string& id);
Result<batchGateTaskEnvelope> getBatchGateTask(const Context& ctx, Store& store, const std::string& id);

// The conditional change: one transaction that reads and opens the row, lets the function edit
// the record, refuses any change of what a record never changes (format, binding, identities,
// times of creation, a flag set back, a final task), re-stamps, re-seals, updates on id, state
// and updated_at (exactly one row) and writes the audit row.
using batchGateTaskChange = std::function<Result<void>(batchGateTaskEnvelope&)>;
using batchGateTaskChangeTx = std::function<Result<void>(batchGateTaskEnvelope&, Database& tx)>;
Result<void> changeBatchGateTask(Store& store, const std::string& id, const batchGateTaskChange& change);
// The same step on a connection the caller holds with no transaction open; the function also
// receives the connection, on which the transaction is open.
Result<void> changeBatchGateTaskTx(Database& db, const std::string& id, const batchGateTaskChangeTx& change);

// 409 while an active gate task other than the excepted one binds the profile as any of its
// targets; a row that does not open is returned as its error.
Result<void> ensureNoPendingRecoveryGateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId);

Result<std::vector<std::string>> batchGateTaskIDs(Store& store);

// Start-up: every row opens and checks against its pair; active rows' targets are held with
// pid 0; active rows are settled. The recovery also runs at orderly shutdown.
Result<void> validateBatchRecoveryGateTasks(Store& store, const std::string& root);
Result<void> validateBatchGateTaskResources(Database& db, const std::string& root, const batchGateTaskEnvelope& env);
Result<void> blockBatchRecoveryGateProfiles(Store& store, recoveryTable& recovery);
Result<void> recoverBatchRecoveryGateTasks(Store& store, const std::string& root);

// How an active task whose intent is recorded ends, decided from the pair as it stands on the
// transaction: "resolved" with the final record when the recovery row carries this binding's
// committed resolution, "failed" when both rows are still as bound, else "cleanup_pending".
Result<void> settleBatchGateIntent(batchGateTaskEnvelope& env, Database& tx);

// The record rules in the migration guard and the pending-work chain; before the database opens.
void installBatchGateTaskFamily();

}  // namespace halvestra
