// The publication task table: one sealed record per operation that holds the whole upload, one
// fact per target, the backup bindings and the prepared resources. Rows are read only under the
// row rules, change only forward and conditionally, hold their targets while active, and are
// settled from what is on disk at every start and orderly shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/publication/batch_publication_contract.h"
#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "cookiebatch/sources/batch_task_tables.h"

namespace halvestra {

struct batchPublicationTaskInputWire {
  std::string Strategy, MissingAttributes, OperationID, ContainerFormat, SourceName, SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmPublication = false, ConfirmBackup = false, ConfirmCompensation = false;
  std::string RecoveryModel;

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
    f("ConfirmPublication", ConfirmPublication);
    f("ConfirmBackup", ConfirmBackup);
    f("ConfirmCompensation", ConfirmCompensation);
    f("RecoveryModel", RecoveryModel);
  }
  friend bool operator==(const batchPublicationTaskInputWire&, const batchPublicationTaskInputWire&) = default;
  void clear();
};

batchPublicationTaskInputWire batchPublicationInputWire(const batchPublicationTaskInput& in);

struct batchPublicationTaskFact {
  bool ReplacementAttempted = false, ReplacementStarted = false, ReplacementVerified = false, RestartVerified = false;
  std::string ManifestSHA256;
  int64_t Sequence = 0;
  std::string ProfileID, State, PlannedSnapshotID, SnapshotID, ArchiveSHA256, CopyID;
  bool Verified = false, CopyDiscarded = false, CleanupPending = false, PublicationAttempted = false,
       PublicationCommitted = false, CompensationAttempted = false, CompensationVerified = false,
       OriginalPreserved = false;
  std::string PublicationTreeSHA256, CurrentTreeSHA256, CurrentCookieSHA256;

  template <class F>
  void fields(F&& f) {
    f("ReplacementAttempted", ReplacementAttempted);
    f("ReplacementStarted", ReplacementStarted);
    f("ReplacementVerified", ReplacementVerified);
    f("RestartVerified", RestartVerified);
    f("ManifestSHA256", ManifestSHA256);
    f("Sequence", Sequence);
    f("ProfileID", ProfileID);
    f("State", State);
    f("PlannedSnapshotID", PlannedSnapshotID);
    f("SnapshotID", SnapshotID);
    f("ArchiveSHA256", ArchiveSHA256);
    f("CopyID", CopyID);
    f("Verified", Verified);
    f("CopyDiscarded", CopyDiscarded);
    f("CleanupPending", CleanupPending);
    f("PublicationAttempted", PublicationAttempted);
    f("PublicationCommitted", PublicationCommitted);
    f("CompensationAttempted", CompensationAttempted);
    f("CompensationVerified", CompensationVerified);
    f("OriginalPreserved", OriginalPreserved);
    f("PublicationTreeSHA256", PublicationTreeSHA256);
    f("CurrentTreeSHA256", CurrentTreeSHA256);
    f("CurrentCookieSHA256", CurrentCookieSHA256);
  }
};

using batchPublicationTaskMetadata = batchTaskMetadata<batchPublicationTaskFact>;

struct batchPublicationTaskEnvelope {
  std::string Format;
  int64_t Version = 0;
  std::string Scope;
  std::string Root;
  batchPublicationTaskInputWire Input;
  batchPublicationTaskMetadata Metadata;
  std::vector<batchCookieBackupBinding> Bindings;
  std::vector<batchPublicationTargetBinding> Resources;
  bool CancelRequested = false;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("Scope", Scope);
    f("Root", Root);
    f("Input", Input);
    f("Metadata", Metadata);
    f("Bindings", Bindings);
    f("Resources", Resources);
    f("CancelRequested", CancelRequested);
  }
  void clear();
};

// The in-memory task: it holds the whole record, so it encodes as "{}".
struct batchPublicationTask : batchRedacting {
  batchPublicationTaskEnvelope envelope;
  void clear() { envelope.clear(); }
};

extern const batchTaskTable batchPublicationTable;
const batchTaskRows<batchPublicationTaskEnvelope>& batchPublicationRows();

// 422 "cookie_batch_publication_task_invalid".
Error batchPublicationTaskError();

// The input rule at a reference time (0 where no time applies).
Result<void> validateBatchPublicationInput(int64_t referenceUnix, const batchPublicationTaskInputWire& in);
bool batchPublicationTaskValid(const batchPublicationTaskEnvelope& env);
// Whether the task still holds its targets' data: while active, or once a target awaits cleanup,
// or was published and not compensated by a task that did not succeed.
bool batchPublicationTaskDataBlocked(const batchPublicationTaskEnvelope& env);
bool batchPublicationFactsMonotonic(const batchPublicationTaskFact& before, const batchPublicationTaskFact& after);
std::string batchPublicationTaskCopyID(std::string_view path);

Result<Blob> sealBatchPublicationTask(const batchPublicationTaskEnvelope& env);
Result<batchPublicationTask> scanBatchPublicationTask(const Row& row);

// How far the records that nest a publication record grow it: a recovery record holds it about
// once and a third, the final gate record about six and two thirds times. Stand-ins for the
// encoders of those families until they exist; each is an upper bound of its own record.
inline constexpr size_t batchRecoveryNestingNumerator = 4, batchRecoveryNestingDenominator = 3;
inline constexpr size_t batchGateNestingNumerator = 20, batchGateNestingDenominator = 3;
// The longest executable path any system can name; the task service narrows it to the longest
// path of the browsers its manager trusts, the only executables a target can be bound to.
inline constexpr size_t batchPublicationExecutableBound = 4095;
// The length of the longest record a task of this input can reach under this root, every member
// at its longest and every executable path executableBound bytes long; empty when it cannot be
// written.
std::optional<size_t> batchPublicationWorstCaseLength(std::string_view root, const batchPublicationTaskInputWire& in,
                                                      size_t executableBound = batchPublicationExecutableBound);
// Whether that record, nested as the recovery and the gate records nest it, still seals.
bool batchPublicationInputSealable(std::string_view root, const batchPublicationTaskInputWire& in,
                                   size_t executableBound = batchPublicationExecutableBound);

Result<batchPublicationTask> getBatchPublicationTask(Store& store, std::string_view id);
// The record of a new task before it is sealed: the input, the window from created, and one
// not-attempted fact per target with its planned snapshot id.
batchPublicationTaskEnvelope queuedBatchPublicationTask(std::string_view root, std::string_view requestKey,
                                                        std::chrono::system_clock::time_point created,
                                                        std::chrono::system_clock::time_point updated,
                                                        const batchPublicationTaskInputWire& input);
// Inserts the sealed record as the task's row, with its audit row, inside the caller's
// transaction.
Result<void> insertBatchPublicationTaskTx(Database& db, const batchPublicationTaskEnvelope& env, Blob receipt);
struct batchPublicationCreated {
  bool created = false;
  batchPublicationTaskMetadata metadata;
};
// createdUnix 0: the creation time is now.
Result<batchPublicationCreated> createBatchPublicationTaskAt(Store& store, std::string_view root,
                                                              std::string_view requestKey, int64_t createdUnix,
                                                              const batchPublicationTaskInputWire& input,
                                                              size_t executableBound = batchPublicationExecutableBound);
using batchPublicationChange = std::function<Result<void>(batchPublicationTask&)>;
Result<batchPublicationTaskMetadata> changeBatchPublicationTask(Store& store, std::string_view id,
                                                                std::string_view action,
                                                                const batchPublicationChange& change);
Result<batchPublicationTaskMetadata> changeBatchPublicationTaskOn(Database& db, std::string_view id,
                                                                  std::string_view action,
                                                                  const batchPublicationChange& change);
// The same inside a transaction the caller holds open on db and commits.
Result<batchPublicationTaskMetadata> changeBatchPublicationTaskTx(Database& db, std::string_view id,
                                                                  std::string_view action,
                                                                  const batchPublicationChange& change);
Result<std::vector<batchPublicationTaskMetadata>> batchPublicationTasks(Store& store);

// The publication level of the guard chain: 409 while an active task other than the excepted
// one names the profile.
Result<void> ensureNoPendingPublicationRowsTx(Database& db, const std::string& profileId,
                                              const std::string& exceptTaskId);

Result<void> verifyBatchPublicationTaskArchives(const std::string& root, const batchPublicationTaskEnvelope& env);
// Every row is opened; the archives of active tasks are verified.
Result<void> validateBatchCookiePublicationArchives(Store& store, const std::string& root,
                                                    batchProvenRows* proven = nullptr);
Result<void> recoverBatchCookiePublicationTasks(Store& store, const std::string& root,
                                                const batchProvenRows* proven = nullptr);
Result<void> authenticateBatchPublicationRows(const Context& ctx, Database& conn);

// The record as the public front's facts read it.
batchPublicationTaskRecord batchPublicationTaskRecordOf(const batchPublicationTaskEnvelope& env);

// Installs the migration authentication and the guard level (before the database opens).
void installBatchCookiePublicationFamily();
// The task operations the public front calls that exist so far; the others keep their defaults.
// Both creation and the registration measure take executable paths up to the given bound.
void fillBatchPublicationTaskHooks(BatchPublicationTaskHooks& hooks,
                                   std::function<size_t()> executableBound = [] { return batchPublicationExecutableBound; });

}  // namespace halvestra
