// The original restore of a recovery task: every target is staged from its pre-overwrite
// snapshot beside its user-data and proven to hold exactly the snapshot's tree, then each
// published, uncompensated target gets its stage swapped in by the crash-safe profile-data
// exchange. Every step is announced on the recovery record before it happens and its outcome
// recorded after it; the parent publication record is held in "cleanup_pending" and gets the
// restore's intent and outcome for each target. Nothing is ever declared resolved here.
//
// Before and during every step the execution proves again that the task still owns its
// preparation and targets, that the parent record, the sealed intent and the snapshots have not
// moved, and that each profile folder holds exactly what that moment of the exchange expects.
// Nothing of one proof is carried into the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_contract.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_tracking.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

// One execution per recovery task run; made by the take, attached to its preparation by the
// worker and wiped by the preparation's retirement. It holds authority material, so it encodes
// as "{}" and is never copied.
class batchRecoveryRestore : public batchRedacting {
 public:
  batchRecoveryRestore() = default;
  batchRecoveryRestore(const batchRecoveryRestore&) = delete;
  batchRecoveryRestore& operator=(const batchRecoveryRestore&) = delete;
  ~batchRecoveryRestore() { wipe(); }

  const batchRecoveryRestore* self = nullptr;
  batchRecoveryPreparation* p = nullptr;
  // The preparation's binding at the take; the sealed intent always opens against it.
  batchRecoveryBinding authorization;
  std::string id;
  std::vector<uint8_t> cipher;
  // The parent record's canonical JSON as this execution last wrote or accepted it.
  std::vector<uint8_t> record;
  // Unix seconds of the take: when a relaxed check opens the intent.
  int64_t stamp = 0;
  // Per target: the snapshot's tree, the tree user-data must hold now, the cookie database's
  // place below user-data, the owned stage path (empty when none) and its identity at creation.
  std::vector<cookiePublicationDigest> original, expected;
  std::vector<std::string> locations, stages;
  std::vector<std::optional<batchRecoveryFileIdentity>> stageInfo;
  // Per target: the stage ids of the superseded recoveries of this publication, whose leftover
  // stage the profile folder may still hold until staging removes it.
  std::vector<std::vector<std::string>> leftovers;
  batchOriginalRecoveryResult* out = nullptr;
  batchRecoveryTaskTracking* tracking = nullptr;

  // The whole restore; whatever it answers, the task ends "cleanup_pending" once its preflight
  // was recorded. Runs on the worker only.
  Result<void> run();
  // Creates the target's stage (one mkdir 0700; an existing one fails and stays) and fills it
  // from the snapshot.
  Result<void> stage(size_t i);
  // One write to the parent record: the restore intent of the target, or its outcome.
  Result<void> persist(size_t i, bool intent, bool verified);
  // Removes every stage still owned that still proves to be the snapshot's tree.
  void cleanupStages();
  // Records a step on the recovery record (i < 0: nothing).
  Result<void> mark(std::string_view step, int64_t i, const std::string& path);

  // The execution still belongs to a registered preparation; strictly also inside its window,
  // with its context alive and the agent not closing. Takes the manager's mu.
  bool owned(bool strict) const;
  // The same with the manager's mu held by the caller.
  bool ownedLocked(bool strict) const;
  // The full re-check; the directory checks of target `skipped` (-1: none) are left out.
  Result<void> check(const Context& ctx, bool strict, int64_t skipped);
  // The stored parent row, still the bytes this execution last wrote.
  Result<batchRecoveryParent> recordMatches(const Context& ctx);
  // The target's pre-overwrite snapshot is still the one the record names and holds original[i].
  Result<void> archive(const Context& ctx, size_t i, const batchPublicationTaskEnvelope& record);
  // The profile folder at rest: no exchange residue beyond the known copy and the own stage.
  Result<void> layout(size_t i);
  // The known candidate copy, when there is one, is unchanged.
  Result<void> copyCurrent(size_t i);
  // Where both trees and the markers must be at a named step of the exchange of target i.
  Result<void> moveLayout(size_t i, std::string_view step);
  // The same at a named step of the exchange's compensation.
  Result<void> compensationLayout(size_t i, std::string_view step);

  // Wipes the authority material and the trees; the preparation's retirement calls it.
  void wipe();

 private:
  Result<void> restoreTarget(size_t k);
  Result<void> placedTree(const std::string& path, const std::optional<batchRecoveryFileIdentity>& info,
                          const cookiePublicationDigest& tree) const;
  Result<void> knownEntry(size_t i, const std::string& path) const;
  bool leftover(size_t i, std::string_view name) const;
};

// Consumes the dispatch's handoff once and builds the execution over its preparation. ctx must
// be the very context the preparation holds.
// The handoff is left consumed and wiped on every path past its identity checks.
Result<std::unique_ptr<batchRecoveryRestore>> takeForOriginalRestore(batchOriginalRecoveryDispatch* dispatch,
                                                                               const Context& ctx, Manager* manager);

}  // namespace halvestra
