// The batch backup and candidate task tables. No operation creates or advances their tasks: the
// rows already stored are authenticated before every later migration step, verified and closed
// at start-up, closed again at orderly shutdown, and their active rows hold their targets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cookiebatch/sources/batch_task_rows.h"

namespace halvestra {

// The input of a backup task, in the form the receipt embeds.
struct batchBackupTaskInputWire {
  std::string OperationID;
  std::string ContainerFormat;
  std::string SourceName;
  std::string SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmOverwrite = false;
  bool ConfirmBackup = false;

  template <class F>
  void fields(F&& f) {
    f("OperationID", OperationID);
    f("ContainerFormat", ContainerFormat);
    f("SourceName", SourceName);
    f("SourceSHA256", SourceSHA256);
    f("Source", Source);
    f("Targets", Targets);
    f("ConfirmOverwrite", ConfirmOverwrite);
    f("ConfirmBackup", ConfirmBackup);
  }
  void clear();
};

struct batchCandidateTaskInputWire {
  std::string Strategy;
  std::string MissingAttributes;
  std::string OperationID;
  std::string ContainerFormat;
  std::string SourceName;
  std::string SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmCandidate = false;
  bool ConfirmBackup = false;

  template <class F>
  void fields(F&& f) {
    f("Strategy", Strategy);
    f("MissingAttributes", MissingAttributes);
    f("OperationID", OperationID);
    f("ContainerFormat", ContainerFormat);
    f("SourceName", SourceName);
    f("SourceSHA256", SourceSHA256);
    f("Source", Source);
    f("Targets", Targets);
    f("ConfirmCandidate", ConfirmCandidate);
    f("ConfirmBackup", ConfirmBackup);
  }
  void clear();
};

#define HALVESTRA_BATCH_BACKUP_FACT_FIELDS(f)  \
  f("Sequence", Sequence);                     \
  f("ProfileID", ProfileID);                   \
  f("State", State);                           \
  f("PlannedSnapshotID", PlannedSnapshotID);   \
  f("SnapshotID", SnapshotID);                 \
  f("ArchiveSHA256", ArchiveSHA256);           \
  f("CopyID", CopyID);                         \
  f("Verified", Verified);                     \
  f("CopyDiscarded", CopyDiscarded);           \
  f("CleanupPending", CleanupPending)

struct batchBackupTaskFact {
  int64_t Sequence = 0;
  std::string ProfileID;
  std::string State;
  std::string PlannedSnapshotID;
  std::string SnapshotID;
  std::string ArchiveSHA256;
  std::string CopyID;
  bool Verified = false;
  bool CopyDiscarded = false;
  bool CleanupPending = false;

  template <class F>
  void fields(F&& f) {
    HALVESTRA_BATCH_BACKUP_FACT_FIELDS(f);
  }
};

struct batchCandidateTaskFact {
  bool ReplacementAttempted = false;
  bool ReplacementStarted = false;
  bool ReplacementVerified = false;
  bool RestartVerified = false;
  std::string ManifestSHA256;
  int64_t Sequence = 0;
  std::string ProfileID;
  std::string State;
  std::string PlannedSnapshotID;
  std::string SnapshotID;
  std::string ArchiveSHA256;
  std::string CopyID;
  bool Verified = false;
  bool CopyDiscarded = false;
  bool CleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("ReplacementAttempted", ReplacementAttempted);
    f("ReplacementStarted", ReplacementStarted);
    f("ReplacementVerified", ReplacementVerified);
    f("RestartVerified", RestartVerified);
    f("ManifestSHA256", ManifestSHA256);
    HALVESTRA_BATCH_BACKUP_FACT_FIELDS(f);
  }
};

#undef HALVESTRA_BATCH_BACKUP_FACT_FIELDS

using batchBackupTaskEnvelope = batchTaskEnvelope<batchBackupTaskInputWire, batchBackupTaskFact>;
using batchCandidateTaskEnvelope = batchTaskEnvelope<batchCandidateTaskInputWire, batchCandidateTaskFact>;
using batchBackupTaskMetadata = batchTaskMetadata<batchBackupTaskFact>;
using batchCandidateTaskMetadata = batchTaskMetadata<batchCandidateTaskFact>;

// The in-memory task records: they hold the whole receipt, so they encode as "{}" wherever
// anything encodes them; clear() wipes the source, the targets and the bindings.
struct batchBackupTask : batchRedacting {
  batchBackupTaskEnvelope envelope;
  void clear() { envelope.clear(); }
};
struct batchCandidateTask : batchRedacting {
  batchCandidateTaskEnvelope envelope;
  void clear() { envelope.clear(); }
};

extern const batchTaskTable batchBackupTable;
extern const batchTaskTable batchCandidateTable;

Result<void> validateBatchBackupInput(const batchBackupTaskInputWire& input);
Result<void> validateBatchCandidateInput(const batchCandidateTaskInputWire& input);
bool batchBackupTaskValid(const batchBackupTaskEnvelope& env);
bool batchCandidateTaskValid(const batchCandidateTaskEnvelope& env);

const batchTaskRows<batchBackupTaskEnvelope>& batchBackupRows();
const batchTaskRows<batchCandidateTaskEnvelope>& batchCandidateRows();

Result<Blob> sealBatchBackupTask(const batchBackupTaskEnvelope& env);
Result<Blob> sealBatchCandidateTask(const batchCandidateTaskEnvelope& env);
Result<batchBackupTask> scanBatchBackupTask(const Row& row);
Result<batchCandidateTask> scanBatchCandidateTask(const Row& row);
Result<batchBackupTask> getBatchBackupTask(Store& store, const std::string& id);
Result<batchCandidateTask> getBatchCandidateTask(Store& store, const std::string& id);
Result<std::vector<batchBackupTaskMetadata>> batchBackupTasks(Store& store);
Result<std::vector<batchCandidateTaskMetadata>> batchCandidateTasks(Store& store);

// The backup guard: 409 while any fact of any row owes a cleanup of the profile; only rows in an
// active state are opened, terminal rows having been proved at start and never changing.
Result<void> ensureNoPendingBatchCookieBackupRows(Store& store, const std::string& profileId);
// The candidate level of the guard chain: the publication levels first, then 409 while an
// active candidate row other than the excepted one has the profile among its input targets.
Result<void> ensureNoPendingCandidateRowsTx(Database& db, const std::string& profileId, const std::string& exceptTaskId);

// The snapshots a task's facts name, each authenticated and verified in full.
Result<void> verifyBatchBackupTaskArchives(const std::string& root, const batchBackupTaskEnvelope& env);
Result<void> verifyBatchCandidateTaskArchives(const std::string& root, const batchCandidateTaskEnvelope& env);
// What one start proved of a table: a digest of every terminal row it opened, over the row's
// columns and its sealed receipt as stored. A terminal row never changes, so the recovery of the
// same start and the orderly shutdown meet a row with the same bytes again without unsealing it;
// a row that differs in any byte, or was never proved, is opened under every rule.
class batchProvenRows {
 public:
  void clear() { digests_.clear(); }
  void add(const Row& row);
  // add in two steps, so that the digest can be taken on another thread than the entry.
  static std::array<uint8_t, 32> digestOf(const Row& row);
  void add(const std::string& id, const std::array<uint8_t, 32>& digest);
  // Safe to call from several threads at once while nothing is added.
  bool holds(const Row& row) const;

 private:
  std::unordered_map<std::string, std::array<uint8_t, 32>> digests_;
};

// Start-up passes: every row is opened; the archives of active rows are verified. Given a
// record, the pass starts it afresh and enters each terminal row it proved.
Result<void> validateBatchCookieBackupArchives(Store& store, const std::string& root,
                                               batchProvenRows* proven = nullptr);
Result<void> validateBatchCookieCandidateArchives(Store& store, const std::string& root,
                                                  batchProvenRows* proven = nullptr);
// Every row is validated again (a terminal row the record holds with the same bytes counts as
// proved), then every active row becomes failed (or cancelled). A target with residue on disk
// leaves its row unchanged and active and writes the table's startup_status line; the start
// goes on.
Result<void> recoverBatchCookieBackupTasks(Store& store, const std::string& root,
                                           const batchProvenRows* proven = nullptr);
Result<void> recoverBatchCookieCandidateTasks(Store& store, const std::string& root,
                                              const batchProvenRows* proven = nullptr);

// Migration authentications of steps 50 and 51: every row of the table opens.
Result<void> authenticateBatchBackupRows(const Context& ctx, Database& conn);
Result<void> authenticateBatchCandidateRows(const Context& ctx, Database& conn);

// Installs the migration authentications and the real guards behind the launch and the
// data-task gate (before the database opens).
void installBatchCookieTaskFamily();

}  // namespace halvestra
