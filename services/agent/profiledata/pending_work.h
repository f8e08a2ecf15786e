// Tests for unfinished work on a profile's data, asked by the data-task gate, the publication
// guard, the launch and the families' own preparations, each reading only the records of its own
// place.
//
// The places are defined here by what they check; the family that owns a place's records builds
// on this library and installs its test there at start-up: the cookie export, rehearsal and batch
// families with their record rules, before the database opens, the cache family with its steps,
// before the manager is built. A program that links this library without a place's family (the
// tests of the floors below it) keeps that place's stand-in, which lets a profile pass while the
// place's table is empty and refuses with the family's exact answer while it holds any row, since
// a row nobody here can read may be unfinished work on the profile.
#pragma once

#include <functional>
#include <string>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// An unfinished clear of the profile's browser caches (the family's pendingCacheClear of
// cache/cache_clear_record.h). While none is installed, any entry under
// backups/cache-clear-v1/<profileId> refuses with 409 "cache_clear_pending"; a malformed id is
// 400 "环境 ID 无效".
using PendingClearTest = std::function<Result<void>(const std::string& root, const std::string& profileId)>;
// Returns the test it replaces, for a caller that puts it back.
PendingClearTest installPendingClearTest(PendingClearTest test);
Result<void> ensureNoPendingClear(const std::string& root, const std::string& profileId);

// 409 while the profile's snapshot base holds a ".pending-" entry (a snapshot build that did not
// finish); a malformed id is 400 "环境 ID 无效", a missing base no pending work.
Result<void> ensureNoPendingSnapshotBuild(const std::string& root, const std::string& profileId);

// Work on one profile's data, each read through the store.
enum class PendingWork {
  // An exchange of the profile's user-data that an import began, or the clean-up of its worker,
  // not yet settled: while it runs, and after a crash until the next start settles the row. Read
  // at this floor from the import rows.
  dataExchange,
  // A copy of the profile's data taken for an export, whose removal is not confirmed.
  exportCopy,
  // A copy the profile's data is tried on, whose removal is not confirmed.
  trialCopy,
  // The same for trials that keep a browser's persistent state.
  persistentTrialCopy,
  // A backup of the profile's data that a task over many targets took and has not retired.
  targetBackup,
};
using PendingWorkTest = std::function<Result<void>(Store& store, const std::string& profileId)>;
void installPendingWorkTest(PendingWork place, PendingWorkTest test);
Result<void> ensureNoPendingWork(PendingWork place, Store& store, const std::string& profileId);

// The chain of tasks over many targets, in the order every guard of it asks its levels: a guard
// through a level asks that level and every level before it.
enum class TargetTaskLevel {
  // Targets held behind a gate until its disposal is settled.
  heldTargets,
  // Targets whose original trees are being put back.
  originalTrees,
  // Targets that new data is published onto, with per-target compensation.
  publishedTargets,
  // Trees staged beside targets for a publication.
  stagedTrees,
};
// The tasks whose own rows pass: one at the held-targets level, one at the original-trees level,
// `task` at the last two.
struct TargetTaskExcepts {
  std::string heldTargets;
  std::string originalTrees;
  std::string task;
};
using TargetTaskTest =
    std::function<Result<void>(Database& db, const std::string& profileId, const std::string& exceptTaskId)>;
void installTargetTaskTest(TargetTaskLevel level, TargetTaskTest test);
// The chain through `through`, on the database or an open transaction.
Result<void> ensureNoPendingTargetTasksTx(Database& db, const std::string& profileId, TargetTaskLevel through,
                                          const TargetTaskExcepts& excepts = {});

}  // namespace halvestra
