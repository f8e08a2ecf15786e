// The task facts of the public batch front: everything the client learns about a publication
// task it created, projected from the protected task record and checked against the task's
// binding before it is sent. No cookie value, container byte, path, digest, snapshot or copy id
// appears in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "internal/base/context.h"

namespace halvestra {

// What the facts read of one target's fact in the publication task record.
struct batchPublicationTaskTargetFact {
  int64_t sequence = 0;
  std::string profileId, snapshotId, copyId, currentTreeSHA256;
  bool verified = false, replacementAttempted = false, replacementStarted = false, replacementVerified = false,
       restartVerified = false, cleanupPending = false, publicationAttempted = false, publicationCommitted = false,
       compensationAttempted = false, compensationVerified = false, originalPreserved = false;
};

// The input stored in a publication task record.
struct batchPublicationTaskInput : batchRedacting {
  std::string Strategy, MissingAttributes, OperationID, ContainerFormat, SourceName, SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmPublication = false, ConfirmBackup = false, ConfirmCompensation = false;
  std::string RecoveryModel;

  // Zeroes the container, every target and the record.
  void clear();
};

// Member for member, the container byte for byte.
bool batchPublicationTaskInputEqual(const batchPublicationTaskInput& a, const batchPublicationTaskInput& b);

// What the front reads of a publication task record: its root, scope, input and metadata, the
// number of input targets and of backup bindings, and one fact per target in input order.
struct batchPublicationTaskRecord : batchRedacting {
  std::string root, scope;
  batchPublicationTaskInput input;
  bool cancelRequested = false;
  std::string id, requestKey, state, createdAt, updatedAt, expiresAt, finishedAt, errorCode;
  size_t inputTargets = 0;
  size_t bindings = 0;
  std::vector<batchPublicationTaskTargetFact> targets;

  // Zeroes the input and every fact.
  void clear();
};

struct batchPublicationPublicTargetFacts {
  int64_t sequence = 0;
  std::string profileId;
  bool backupPlanned = false, backupCreated = false, backupAuthenticated = false, candidateCreated = false,
       replacementAttempted = false, replacementConfirmed = false, replacementVerified = false,
       restartVerified = false, publicationAttempted = false, publicationConfirmed = false,
       compensationAttempted = false, compensationVerified = false, originalPreserved = false,
       cleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("backupPlanned", backupPlanned);
    f("backupCreated", backupCreated);
    f("backupAuthenticated", backupAuthenticated);
    f("candidateCreated", candidateCreated);
    f("replacementAttempted", replacementAttempted);
    f("replacementConfirmed", replacementConfirmed);
    f("replacementVerified", replacementVerified);
    f("restartVerified", restartVerified);
    f("publicationAttempted", publicationAttempted);
    f("publicationConfirmed", publicationConfirmed);
    f("compensationAttempted", compensationAttempted);
    f("compensationVerified", compensationVerified);
    f("originalPreserved", originalPreserved);
    f("cleanupPending", cleanupPending);
  }
};

struct batchPublicationPublicFacts {
  std::string format, scope, agentInstanceId, sourceCapabilityId, taskId, requestKey, operationId, state;
  int64_t version = 0, createdUnix = 0, updatedUnix = 0, expiresUnix = 0, finishedUnix = 0;
  std::string errorCode;
  bool writeAuthority = false, cleanupPending = false;
  std::vector<batchPublicationPublicTargetFacts> targets;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("taskId", taskId);
    f("requestKey", requestKey);
    f("operationId", operationId);
    f("state", state);
    f("createdUnix", createdUnix);
    f("updatedUnix", updatedUnix);
    f("expiresUnix", expiresUnix);
    f("finishedUnix", finishedUnix);
    f("errorCode", errorCode);
    f("writeAuthority", writeAuthority);
    f("cleanupPending", cleanupPending);
    f("targets", targets);
  }
};

// Whole Unix seconds of an RFC 3339 time with optional fraction; 0 when empty or unparsable.
int64_t batchPublicationUnixSeconds(const std::string& text);

// Whether the target's facts leave its original tree to be walked: neither an attempted
// publication nor a current tree digest. Neither mark is ever taken back, and the attempt is
// recorded before the tree is touched.
bool batchPublicationNeedsLiveOriginal(const batchPublicationTaskTargetFact& fact);

// Whether each target's original tree still stands as bound, for the targets whose fact records
// neither an attempted publication nor a current tree digest (empty for the others). It walks
// and hashes whole trees, so callers run it without the manager's mu and re-read the record
// afterwards; an unreadable tree counts as changed.
std::vector<std::optional<bool>> batchPublicationLiveOriginals(const Context& ctx, const batchPublicationTaskRecord& record,
                                                               const batchPublicationPublicBinding& binding);

// The projection of a record: times converted, "request_cancelled" shown as
// "cookie_batch_publication_cancelled", the worker-gone flag applied, and originalPreserved
// taken from live (or false where live has no answer) for the targets that need it.
batchPublicationPublicFacts batchPublicationProjectFacts(const batchPublicationTaskRecord& record,
                                                        const batchPublicationPublicBinding& binding,
                                                        bool workerRetired,
                                                        const std::vector<std::optional<bool>>& live);

// The consistency rules of a projection against the task's binding.
bool batchPublicationPublicFactsValid(const batchPublicationPublicFacts& facts,
                                      const batchPublicationPublicBinding& binding);

}  // namespace halvestra
