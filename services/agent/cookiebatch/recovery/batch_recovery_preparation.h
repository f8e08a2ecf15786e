// The recovery preparation: the in-memory authority one recovery operation holds over its target
// profiles, from the recovery intent request until its restore work has ended. It reserves every
// target through the data-task gate, proves each target's browser, executable, data directory,
// cookie database, known candidate copy and encrypted pre-overwrite backup, binds what it found
// to the parent publication record, seals the recovery intent over that binding and registers
// itself under the recovery operation's id. Every later step runs check, which repeats all of
// these proofs. The dispatch decides whether the preparation may restore, records the preflight on
// the parent, re-seals the intent and hands the preparation over once; the tracking writes every
// intermediate fact of a running recovery task into its row (batch_recovery_tracking.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/candidates/batch_candidate_capability.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_contract.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"
#include "runtime/data_gate.h"

namespace halvestra {

class Manager;
class BatchRecoveryService;
class batchRecoveryRestore;
struct batchOriginalRecoveryFact;

// What a stat of a path found: "the same file" is the device and inode; where a change must be
// seen, also the size and the modification time to the nanosecond.
struct batchRecoveryFileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;

  bool sameFile(const batchRecoveryFileIdentity& o) const { return dev == o.dev && ino == o.ino; }
  bool sameState(const batchRecoveryFileIdentity& o) const {
    return sameFile(o) && size == o.size && mtimeNs == o.mtimeNs;
  }
};

// The identity of the path itself (a link is not followed); the system error when it cannot be
// examined.
Result<batchRecoveryFileIdentity> batchRecoveryIdentityOf(const std::string& path);

// One target of the preparation summary.
struct batchRecoveryPreparationTarget {
  int64_t sequenceCandidate = 0;
  std::string profileId;
  std::string layout;
  bool archiveAuthenticated = false;
  bool knownCopyPresent = false;
  bool originalTreeMatches = false;

  template <class F>
  void fields(F&& f) {
    f("sequenceCandidate", sequenceCandidate);
    f("profileId", profileId);
    f("layout", layout);
    f("archiveAuthenticated", archiveAuthenticated);
    f("knownCopyPresent", knownCopyPresent);
    f("originalTreeMatches", originalTreeMatches);
  }
};

// The preparation's answer; empty after any failure.
struct batchRecoveryPreparationResult {
  std::string operationId;
  bool prepared = false;
  bool writeAuthority = false;
  bool executionAuthority = false;
  std::vector<batchRecoveryPreparationTarget> targets;

  template <class F>
  void fields(F&& f) {
    f("operationId", operationId);
    f("prepared", prepared);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("targets", targets);
  }
};

// What a creation front hands a preparation it runs from its capability: the capability's
// creation second, which opens the window, and its test of the preparing context and the parsed
// request. The test may take the manager's mu; it is never called with mu held.
struct batchRecoveryCreation {
  int64_t created = 0;
  std::function<bool(const Context& ctx, const batchRecoveryRequestWire& request)> contextValid;
};

class batchRecoveryPreparation;
class batchOriginalRecoveryDispatch;

// Receives the finished, registered preparation; the preparation is retired once it returns.
using batchRecoveryReadyStep = std::function<Result<void>(batchRecoveryPreparation& p)>;

// In memory only; it encodes as "{}". Not copyable: a copy would not be its own self.
class batchRecoveryPreparation : public batchRedacting {
 public:
  batchRecoveryPreparation() = default;
  batchRecoveryPreparation(const batchRecoveryPreparation&) = delete;
  batchRecoveryPreparation& operator=(const batchRecoveryPreparation&) = delete;
  ~batchRecoveryPreparation();

  // Id of the gate task this value serves for the gate family; excepted from the gate guard.
  std::string gateTaskID;
  const batchRecoveryPreparation* self = nullptr;
  Manager* m = nullptr;
  // The family service that files the preparation; none for a gate family's own value.
  BatchRecoveryService* svc = nullptr;
  // The caller's context with a deadline at created + 120; the recovery worker replaces it by
  // its task's context when it takes the preparation over.
  Context ctx;
  CancelFunc cancel;
  batchRecoveryRequestWire request;
  // The canonical encoding of the request.
  SecureBuffer raw;
  batchRecoveryBinding binding;
  std::vector<batchCookieBackupOwned> owned;
  // One slot per owned target; empty where nothing was examined (yet).
  std::vector<std::optional<batchRecoveryFileIdentity>> info;
  std::vector<std::optional<batchRecoveryFileIdentity>> archiveInfo;
  std::vector<std::optional<batchRecoveryFileIdentity>> copyInfo;
  std::optional<batchRecoveryFileIdentity> rootInfo;
  std::vector<cookiePublicationDigest> copyTrees;
  std::vector<std::string> copyPaths;
  std::vector<batchPublicationTaskFact> facts;
  std::string id;
  SecureBuffer cipher;
  int64_t created = 0;
  bool ready = false;
  // The original restore execution the recovery worker attached, or none. While one is attached
  // check is originalRestoreCheck under the preparation's context, and retirement runs
  // originalRestoreRetire (which wipes the execution's authority material) before detaching it.
  batchRecoveryRestore* originalRestore = nullptr;
  std::function<Result<void>(const Context& ctx)> originalRestoreCheck;
  std::function<void()> originalRestoreRetire;
  // The recovery task that owns the preparation, set when its row is inserted; excepted from the
  // recovery guard.
  std::string recoveryTaskID;
  // An earlier recovery of the same publication that stopped without completing, is neither armed
  // nor prepared, and that this one takes the place of: its rows and holds are excepted until the
  // insert rewrites it as superseded. Its planned stage ids, by target, name the only stages its
  // work may have left beside a data directory.
  std::string supersedesTaskID;
  std::vector<std::string> supersededStages;
  // The data-task gate of every reserved target, in target order; released at retirement.
  std::vector<DataReservation> reservations;
  // The preparation's cancel function among the service's preparations, named by the operation
  // id, from its filing to its retirement.
  GroupTask registration;

  // Under the manager's mu: the runtime's recovery table lets the profile pass (no entry, or the
  // pid-0 hold that start-up placed for the superseded task's target).
  bool recoveryHoldAdmittedLocked(const std::string& profileId) const;
  // Registered and inside the window: its own self, an open manager, a live context, now before
  // created + 120, and (under mu) filed under the operation id with its registration held.
  bool registered() const;
  // The same for a caller that holds the manager's mu.
  bool registeredLocked() const;
  // The full re-check of every proof against the database and the disk now.
  Result<void> check();
  // The entries beside a target's data directory and its snapshot folder.
  Result<void> layout(size_t i);
  // The publication and candidate guards for the profile, with the parent publication, this
  // recovery task and this gate task excepted; run against the database outside a transaction.
  Result<void> taskGates(const std::string& profileId);
  // The same for a caller already inside a transaction or holding the connection.
  Result<void> taskGatesTx(Database& db, const std::string& profileId);
  // The target's backup archive against the parent record, verified whole; records its identity.
  Result<void> archive(const Context& ctx, size_t i, const batchPublicationTaskEnvelope& parent);
  // The target's original cookie database digest from the bound parent record; empty when the
  // record does not decode.
  std::string factsCookie(size_t i) const;
  // Re-seals the intent after the dispatch moved the parent to "cleanup_pending" and put the
  // record it wrote into binding.Record.
  Result<void> refreshCleanupBinding();
  // Whether the preparation may restore; no side effect.
  Result<void> restoreDispatchScope() const;

  // What registerOriginalRecoveryDispatch answers: the handoff (none on failure), whether the
  // preflight was written to the parent, and the error.
  struct dispatchOutcome {
    std::unique_ptr<batchOriginalRecoveryDispatch> handoff;
    bool preflightRecorded = false;
    std::optional<Error> error;
  };
  // check and scope, the preflight on the parent, the re-seal, check and scope again, the handoff.
  dispatchOutcome registerOriginalRecoveryDispatch();

  // Undoes every runtime mark, lease and buffer; nothing unless it is its own self with a manager.
  void retire();

 private:
  Result<void> dispatchScope(bool afterPreflight) const;
};

// The single-use handoff between the dispatch and the restore's take.
class batchOriginalRecoveryDispatch : public batchRedacting {
 public:
  batchOriginalRecoveryDispatch() = default;
  batchOriginalRecoveryDispatch(const batchOriginalRecoveryDispatch&) = delete;
  batchOriginalRecoveryDispatch& operator=(const batchOriginalRecoveryDispatch&) = delete;
  ~batchOriginalRecoveryDispatch();

  // Guards the other members during the take and discard.
  std::mutex mu;
  const batchOriginalRecoveryDispatch* self = nullptr;
  batchRecoveryPreparation* p = nullptr;
  Manager* owner = nullptr;
  // A private copy of the parent record's canonical JSON as the preflight left it.
  std::vector<uint8_t> record;
  bool consumed = false;

  // Consumes and wipes the handoff; an absent one or a copy is ignored.
  static void discard(batchOriginalRecoveryDispatch* d);
};

}  // namespace halvestra
