/*
 * Carries the publication task's input and record between the front and whatever implements the
 * hooks. A binding is turned into the input a task should hold, and the source task compares that
 * with the input read back from the row to prove that the row belongs to the binding. Inputs and
 * records hold copies, which their holder clears after use. Until real hooks are installed, the
 * defaults refuse.
 */
#include "cookiebatch/sources/batch_publication_task_hooks.h"

#include "cookiebatch/sources/batch_publication_service.h"
#include "cookies/documents/cookie_records.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

// The bytes are wiped before the vector is cleared, because clear() alone leaves them in memory.
// The same goes for each target's strings, wiped before the list is dropped.
void batchPublicationTaskInput::clear() {
  if (!Source.empty()) secureWipe(Source.data(), Source.size());
  Source.clear();
  for (batchCookieTarget& t : Targets) {
    for (std::string* s : {&t.profileId, &t.updatedAt, &t.browserVersion, &t.cookieSHA256}) wipeText(*s);
    t.sequence = 0;
  }
  Targets.clear();
  for (std::string* s : {&Strategy, &MissingAttributes, &OperationID, &ContainerFormat, &SourceName, &SourceSHA256,
                         &RecoveryModel}) {
    wipeText(*s);
  }
  ConfirmPublication = ConfirmBackup = ConfirmCompensation = false;
}

// Compares every field, the source bytes included. Targets must also match in order: the same two
// targets swapped are unequal.
bool batchPublicationTaskInputEqual(const batchPublicationTaskInput& a, const batchPublicationTaskInput& b) {
  return a.Strategy == b.Strategy && a.MissingAttributes == b.MissingAttributes && a.OperationID == b.OperationID &&
         a.ContainerFormat == b.ContainerFormat && a.SourceName == b.SourceName && a.SourceSHA256 == b.SourceSHA256 &&
         a.Source == b.Source && a.Targets == b.Targets && a.ConfirmPublication == b.ConfirmPublication &&
         a.ConfirmBackup == b.ConfirmBackup && a.ConfirmCompensation == b.ConfirmCompensation &&
         a.RecoveryModel == b.RecoveryModel;
}

// Leaves id, state and the stamps in place. A second call is harmless, which
// batchPublicationCancelSourceTask relies on: it clears by hand and again on leaving.
void batchPublicationTaskRecord::clear() {
  input.clear();
  for (batchPublicationTaskTargetFact& f : targets) {
    for (std::string* s : {&f.profileId, &f.snapshotId, &f.copyId, &f.currentTreeSHA256}) wipeText(*s);
  }
  targets.clear();
  wipeText(root);
}

// A field added to the input must be filled here and compared in batchPublicationTaskInputEqual,
// or a mismatch in it goes unnoticed or refuses every task.
batchPublicationTaskInput batchPublicationSourceInput(const batchPublicationPublicBinding& b) {
  batchPublicationTaskInput in;
  in.Strategy = b.request.strategy;
  in.MissingAttributes = b.request.missingAttributes;
  in.OperationID = b.request.operationId;
  in.ContainerFormat = b.containerFormat;
  in.SourceName = b.sourceName;
  in.SourceSHA256 = b.request.sourceSHA256;
  in.Source = b.source;
  for (const batchPublicationPublicTarget& t : b.targets) in.Targets.push_back(t.target);
  in.ConfirmPublication = b.request.confirmOriginalPublication;
  in.ConfirmBackup = b.request.confirmEncryptedBackup;
  in.ConfirmCompensation = b.request.confirmPerTargetCompensation;
  in.RecoveryModel = b.request.recoveryModel;
  return in;
}

// Every hook is set, so callers can invoke them without a null test. The run hook returns nothing
// and so does nothing; the others fail.
BatchPublicationTaskHooks defaultBatchPublicationTaskHooks() {
  BatchPublicationTaskHooks hooks;
  hooks.createBatchPublicationTaskAt = [](Store&, std::string_view, std::string_view, int64_t,
                                          const batchPublicationTaskInput&) -> Result<bool> {
    return fail(batchPublicationAgentError());
  };
  hooks.getBatchPublicationTask = [](Store&, std::string_view) -> Result<batchPublicationTaskRecord> {
    return fail(batchPublicationAgentError());
  };
  hooks.registerBatchPublicationTaskLocked =
      [](Manager&, const Context&, std::string_view) -> Result<std::pair<Context, std::function<void()>>> {
    return fail(batchPublicationAgentError());
  };
  hooks.runBatchPublicationTaskFromSource = [](Manager&, const Context&, std::string_view,
                                               const batchPublicationSourceCheck&) {};
  hooks.cancelBatchPublicationTaskLocked = [](Manager&, std::string_view) -> Result<void> {
    return fail(batchPublicationAgentError());
  };
  return hooks;
}

}  // namespace halvestra
