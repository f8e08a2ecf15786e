// The gate preparation: the in-memory authority one gate operation holds over the targets of a
// publication task and its original-tree recovery task. It registers under the request's
// operation id, reserves every target through the data gate, proves that each one is stopped and
// holds exactly the original tree the publication backed up (no restore, rollback or stage
// leftovers, no pending snapshot folder), binds both stored records and the per-target facts,
// seals the gate intent over that binding and re-checks everything with check. It is consumed at
// most once (validateOnce) and always retired when the call that built it returns.
//
// Locks: the preparation's mu, then the manager's mu, then the database connection. registered,
// check, validateOnce and retire take the manager's mu themselves; the reservation loop holds it
// while it queries the database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/candidates/batch_candidate_capability.h"
#include "cookiebatch/gates/batch_gate_intent.h"
#include "cookiebatch/gates/batch_gate_service.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "browsers/held_executable.h"
#include "runtime/data_gate.h"

namespace halvestra {

struct batchRecoveryGatePreparationTarget {
  int64_t sequence = 0;
  std::string profileId;
  bool originalTreeAuthenticated = false, archiveAuthenticated = false, physicalLayoutClear = false,
       previousResourcesRetired = false, taskDataBlocked = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("originalTreeAuthenticated", originalTreeAuthenticated);
    f("archiveAuthenticated", archiveAuthenticated);
    f("physicalLayoutClear", physicalLayoutClear);
    f("previousResourcesRetired", previousResourcesRetired);
    f("taskDataBlocked", taskDataBlocked);
  }
};

// Empty after any failure.
struct batchRecoveryGatePreparationResult {
  std::string operationId;
  bool prepared = false, resourcesRetired = false, writeAuthority = false, executionAuthority = false;
  std::vector<batchRecoveryGatePreparationTarget> targets;

  template <class F>
  void fields(F&& f) {
    f("operationId", operationId);
    f("prepared", prepared);
    f("resourcesRetired", resourcesRetired);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("targets", targets);
  }
};

// What a creation front hands a preparation it runs from its capability: the capability's
// creation second, which opens the window, and its test of the preparing context and the parsed
// request (never called with the manager's mu held). A front's capability admits the targets the
// start-up holds with process id 0, as a gate task does.
struct batchGateCreation {
  int64_t created = 0;
  std::function<bool(const Context& ctx, const batchRecoveryGateRequestWire& request)> contextValid;
};

// In memory only; it encodes as "{}". Not copyable: a copy would not be its own self.
struct batchRecoveryGatePreparation : batchRedacting {
  batchRecoveryGatePreparation() = default;
  batchRecoveryGatePreparation(const batchRecoveryGatePreparation&) = delete;
  batchRecoveryGatePreparation& operator=(const batchRecoveryGatePreparation&) = delete;

  // Guards consumed; held for the whole of validateOnce, its check included.
  std::mutex mu;
  const batchRecoveryGatePreparation* self = nullptr;
  Manager* m = nullptr;
  BatchGateService* service = nullptr;
  // The caller's context with a deadline at the Unix second created + 120; its cancel is
  // registered under the operation id among the service's tasks (registration) until retirement.
  Context ctx;
  CancelFunc cancel;
  GroupTask registration;
  // The canonical JSON of the parsed request.
  std::string raw;
  batchRecoveryGateBinding binding;
  // A recovery preparation that is never registered: it carries the reserved targets (owned),
  // the file information of the data root, of each data directory (info) and of each backup
  // archive (archiveInfo), and lends its taskGates and archive checks. Its gateTaskID is the gate
  // task this preparation serves, its recoveryTaskID the pair's recovery task, both excepted from
  // the guards; its request carries only the publication task id.
  batchRecoveryPreparation observer;
  // One per reserved target, in the order of the publication's input targets.
  std::vector<DataReservation> reservations;
  std::string id;
  std::vector<uint8_t> cipher;
  bool ready = false;
  bool consumed = false;
  // Run first by retire, then cleared.
  std::function<Result<void>()> dispose;
  // Targets admitted although the manager holds them since start-up, each with process id 0;
  // present only for a gate task's or a creation front's preparation.
  std::optional<std::map<std::string, int64_t>> startupGates;

  // Alive, inside the window and, under the manager's mu, the registered one of its operation.
  bool registered() const;
  bool registeredLocked() const;
  // The full re-check of every proof against the database and the disk now.
  Result<void> check();
  // Consumes the preparation once and runs check; ctx must be this preparation's own ctx object.
  Result<void> validateOnce(const Context& given, Manager& manager);
  // The entries beside a target's data directory and its snapshot folder.
  Result<void> layout(size_t i);
  // The files of the resolution, re-checked with the publication record it writes.
  Result<void> resolutionPhysicalCheck(const batchPublicationTaskEnvelope& publication);
  // The manager's mu is held: reserves one target through the data gate.
  Result<DataReservation> reserveStoppedResourcesLocked(const std::string& profileId);
  // Runs dispose, closes the held executables, removes the registration and the reservations,
  // cancels the context and wipes everything; refused on a foreign or retired preparation.
  Result<void> retire();

  const batchRecoveryGateRequestWire& request() const { return binding.w.Request; }
};

// Whether any task of the pair runs or is armed in this process; the manager's mu is held.
bool pairArmedLocked(const Manager& m, const BatchGateService& s, const batchPublicationTaskEnvelope& p,
                     const batchRecoveryTaskEnvelope& r);

}  // namespace halvestra
