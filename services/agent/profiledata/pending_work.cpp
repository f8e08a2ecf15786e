/*
 * Tells whether unfinished work forbids touching a profile's data, by running tests installed from
 * elsewhere or, where a slot is empty, a simpler check of its own. The slots are shared by the
 * whole process under one mutex; a caller copies a slot, leaves the lock and then runs the copy.
 * Success means that nothing stands in the way, and a read that fails is returned as an error, so
 * doubt does not count as clear.
 */
#include "profiledata/pending_work.h"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/directory_names.h"
#include "profiledata/profile_paths.h"

namespace halvestra {
namespace {

// Whether the table holds a row other than the excepted task's.
Result<bool> holdsRows(Database& db, std::string_view table, const std::string& exceptTaskId) {
  auto row = db.queryRow("SELECT 1 FROM " + std::string(table) + " WHERE id<>? LIMIT 1",
                         std::vector<SqlValue>{exceptTaskId});
  if (!row) return fail(dbErr(row.error()));
  return row->has_value();
}

Result<void> refuseOnRows(Store& store, std::string_view table, std::string_view message) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto held = holdsRows(db, table, "");
    if (!held) return fail(held.error());
    if (*held) return fail(conflict(std::string(message)));
    return {};
  });
}

// The installed tests; each call copies the one it asks under the lock.
std::mutex installedMu;
PendingClearTest installedClearTest;
// Both arrays are indexed by the enum's number, so their sizes must match the enumerators. A fifth
// TargetTaskLevel without a larger array would be read past its end.
std::array<PendingWorkTest, 5> installedWorkTests;
std::array<TargetTaskTest, 4> installedTargetTests;

// Returns a copy, so the test runs after the lock is released. It may take long, or install a test
// itself, without blocking on installedMu.
template <class Test, class Table, class Key>
Test installedAt(const Table& tests, Key key) {
  std::lock_guard lock(installedMu);
  return tests[static_cast<size_t>(key)];
}

// What a place without its family's test refuses on: any row of its table.
struct StandIn {
  std::string_view table;
  std::string_view message;
};

// dataExchange has no table here. ensureNoPendingWork must answer it earlier, or an empty table
// name would reach the SQL.
StandIn workStandIn(PendingWork place) {
  switch (place) {
    case PendingWork::exportCopy:
      return {"cookie_export_jobs", "Cookie 导出副本待清理，请保留数据根并重启核对"};
    case PendingWork::trialCopy:
      return {"cookie_json_rehearsal_jobs", "独立 Cookie v2 排演副本待清理，请保留数据根并重启核对"};
    case PendingWork::persistentTrialCopy:
      return {"cookie_persistent_rehearsal_jobs", "独立持久扩展 Cookie 排演副本待清理，请保留数据根并重启核对"};
    case PendingWork::targetBackup:
      return {"cookie_batch_backup_jobs", "批量备份实际清理待恢复；请保留原目录"};
    case PendingWork::dataExchange:
      break;
  }
  return {};
}

StandIn targetStandIn(TargetTaskLevel level) {
  switch (level) {
    case TargetTaskLevel::heldTargets:
      return {"cookie_batch_recovery_gate_jobs", "独立门禁处置受保护任务或未知部分事实尚未退休"};
    case TargetTaskLevel::originalTrees:
      return {"cookie_batch_recovery_jobs", "独立原树恢复受保护任务或未知部分事实尚未退休"};
    case TargetTaskLevel::publishedTargets:
      return {"cookie_batch_publication_jobs", "批量原环境发布与逐目标补偿任务或真实清理尚未退休"};
    case TargetTaskLevel::stagedTrees:
      return {"cookie_batch_candidate_jobs", "批量受管候选任务或真实清理尚未退休"};
  }
  return {};
}

// Works on the database it is handed, so inside an open transaction it also sees that
// transaction's own changes. refuseOnRows goes through the store's connection instead.
Result<void> refuseOnHeldRows(Database& db, std::string_view table, const std::string& exceptTaskId,
                              std::string_view message) {
  auto held = holdsRows(db, table, exceptTaskId);
  if (!held) return fail(held.error());
  if (*held) return fail(conflict(std::string(message)));
  return {};
}

// Only a version 2 row of this profile whose exchange or worker clean-up is unfinished holds it:
// while the exchange runs, and after a crash until the next start settles the row.
Result<void> pendingDataExchange(Store& store, const std::string& profileId) {
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {profileId};
    // EXISTS yields one row holding 0 or 1. A running import in a stage outside the list gives 0
    // and passes, while a succeeded one still counts as long as its stage is commit_cleanup.
    auto row = db.queryRow(
        "SELECT EXISTS(SELECT 1 FROM cookie_import_jobs WHERE profile_id=? AND input_version=2 AND "
        "((state IN ('running','cancelling') AND stage IN ('worker_cleanup','publication_exchanging',"
        "'exchange_cancelling','commit_exchanging','commit_cancelling')) OR "
        "(state='succeeded' AND stage='commit_cleanup')))",
        args);
    if (!row) return fail(dbErr(row.error()));
    if (*row && intOf((**row)[0]) != 0) {
      return fail(conflict("环境有未完成的 Cookie v2 交换记录，请保留数据根并重启核对"));
    }
    return {};
  });
}

}  // namespace

PendingClearTest installPendingClearTest(PendingClearTest test) {
  std::lock_guard lock(installedMu);
  return std::exchange(installedClearTest, std::move(test));
}

Result<void> ensureNoPendingClear(const std::string& root, const std::string& profileId) {
  // Comes first because the id becomes part of a path below.
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  PendingClearTest test;
  {
    std::lock_guard lock(installedMu);
    test = installedClearTest;
  }
  if (test) return test(root, profileId);
  // Without the cache family's reader nothing it left can be read, so any of it refuses.
  auto st = platform::entryStatus(root + "/backups/cache-clear-v1/" + profileId);
  if (!st) return fail(st.error());
  // Only a proven absence passes. A file or directory of that name refuses, and a status that
  // cannot be read has already been returned as an error.
  if (st->kind == platform::EntryKind::Absent) return {};
  return fail(apiError{409, "cache_clear_pending", "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除"});
}

Result<void> ensureNoPendingSnapshotBuild(const std::string& root, const std::string& profileId) {
  auto base = snapshotBase(root, profileId);
  if (!base) return fail(base.error());
  auto names = platform::sortedEntryNames(*base);
  if (!names) {
    if (platform::directoryMissing(names.error())) return {};
    return fail(names.error());
  }
  bool pending = false;
  for (const std::string& name : *names) {
    if (name.starts_with(".pending-")) pending = true;
  }
  // The answer is the same for one leftover or several, and nothing is removed here.
  if (pending) return fail(conflict("环境有未完成的加密快照临时目录，请保留数据根核对"));
  return {};
}

void installPendingWorkTest(PendingWork place, PendingWorkTest test) {
  std::lock_guard lock(installedMu);
  installedWorkTests[static_cast<size_t>(place)] = std::move(test);
}

Result<void> ensureNoPendingWork(PendingWork place, Store& store, const std::string& profileId) {
  if (auto test = installedAt<PendingWorkTest>(installedWorkTests, place)) return test(store, profileId);
  if (place == PendingWork::dataExchange) return pendingDataExchange(store, profileId);
  const StandIn standIn = workStandIn(place);
  return refuseOnRows(store, standIn.table, standIn.message);
}

void installTargetTaskTest(TargetTaskLevel level, TargetTaskTest test) {
  std::lock_guard lock(installedMu);
  installedTargetTests[static_cast<size_t>(level)] = std::move(test);
}

Result<void> ensureNoPendingTargetTasksTx(Database& db, const std::string& profileId, TargetTaskLevel through,
                                          const TargetTaskExcepts& excepts) {
  // The first refusal or error ends the chain, so its message names the earliest level that is
  // held. With through at originalTrees, heldTargets and originalTrees are asked and the other two
  // are not.
  for (TargetTaskLevel level : {TargetTaskLevel::heldTargets, TargetTaskLevel::originalTrees,
                                TargetTaskLevel::publishedTargets, TargetTaskLevel::stagedTrees}) {
    const std::string& except = level == TargetTaskLevel::heldTargets     ? excepts.heldTargets
                                : level == TargetTaskLevel::originalTrees ? excepts.originalTrees
                                                                          : excepts.task;
    Result<void> r;
    if (auto test = installedAt<TargetTaskTest>(installedTargetTests, level)) {
      r = test(db, profileId, except);
    } else {
      const StandIn standIn = targetStandIn(level);
      r = refuseOnHeldRows(db, standIn.table, except, standIn.message);
    }
    if (!r) return r;
    // Compared after the check, so the level named by through is itself asked.
    if (level == through) break;
  }
  return {};
}

}  // namespace halvestra
