#include "profiledata/pending_work.h"

#include <dirent.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/platform/data_tree.h"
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

}  // namespace

namespace {

std::mutex cacheClearTestMu;
PendingCacheClearTest& installedCacheClearTest() {
  static PendingCacheClearTest test;
  return test;
}

}  // namespace

void installPendingCacheClearTest(PendingCacheClearTest test) {
  std::lock_guard lock(cacheClearTestMu);
  installedCacheClearTest() = std::move(test);
}

Result<void> pendingCacheClearGuard(const std::string& root, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  PendingCacheClearTest test;
  {
    std::lock_guard lock(cacheClearTestMu);
    test = installedCacheClearTest();
  }
  if (test) return test(root, profileId);
  // Without the cache family's reader nothing it left can be read, so any of it refuses.
  auto st = platform::entryStatus(root + "/backups/cache-clear-v1/" + profileId);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Absent) return {};
  return fail(apiError{409, "cache_clear_pending", "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除"});
}

Result<void> pendingBatchCookieArchive(const std::string& root, const std::string& profileId) {
  auto base = snapshotBase(root, profileId);
  if (!base) return fail(base.error());
  DIR* d = ::opendir(base->c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(systemError("list " + *base, errno));
  }
  bool pending = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".pending-")) pending = true;
  }
  ::closedir(d);
  if (pending) return fail(conflict("环境有未完成的加密快照临时目录，请保留数据根核对"));
  return {};
}

Result<void> ensureNoPendingCookieImportV2Exchange(Store& store, const std::string& profileId) {
  // Only a version 2 row of this profile whose exchange or worker clean-up is unfinished holds
  // it: while the exchange runs, and after a crash until the next start settles the row.
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {profileId};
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

namespace {

std::mutex cookieExportTestMu;
PendingCookieExportTest& installedCookieExportTest() {
  static PendingCookieExportTest test;
  return test;
}

}  // namespace

void installPendingCookieExportTest(PendingCookieExportTest test) {
  std::lock_guard lock(cookieExportTestMu);
  installedCookieExportTest() = std::move(test);
}

Result<void> ensureNoPendingCookieExport(Store& store, const std::string& profileId) {
  PendingCookieExportTest test;
  {
    std::lock_guard lock(cookieExportTestMu);
    test = installedCookieExportTest();
  }
  if (test) return test(store, profileId);
  return refuseOnRows(store, "cookie_export_jobs", "Cookie 导出副本待清理，请保留数据根并重启核对");
}

namespace {

std::mutex rehearsalTestMu;
struct RehearsalTests {
  PendingRehearsalTest v2;
  PendingRehearsalTest persistent;
};
RehearsalTests& installedRehearsalTests() {
  static RehearsalTests tests;
  return tests;
}
RehearsalTests rehearsalTests() {
  std::lock_guard lock(rehearsalTestMu);
  return installedRehearsalTests();
}

}  // namespace

void installPendingRehearsalTests(PendingRehearsalTest v2, PendingRehearsalTest persistent) {
  std::lock_guard lock(rehearsalTestMu);
  installedRehearsalTests() = {std::move(v2), std::move(persistent)};
}

Result<void> ensureNoPendingCookieRehearsalV2(Store& store, const std::string& profileId) {
  if (auto test = rehearsalTests().v2) return test(store, profileId);
  return refuseOnRows(store, "cookie_json_rehearsal_jobs", "独立 Cookie v2 排演副本待清理，请保留数据根并重启核对");
}

Result<void> ensureNoPendingPersistentRehearsal(Store& store, const std::string& profileId) {
  if (auto test = rehearsalTests().persistent) return test(store, profileId);
  return refuseOnRows(store, "cookie_persistent_rehearsal_jobs",
                      "独立持久扩展 Cookie 排演副本待清理，请保留数据根并重启核对");
}

namespace {

std::mutex batchTestMu;
struct BatchTests {
  PendingBatchBackupTest backup;
  PendingBatchCandidateTest candidate;
  PendingBatchRecoveryTest recovery;
};
BatchTests& installedBatchTests() {
  static BatchTests tests;
  return tests;
}
BatchTests batchTests() {
  std::lock_guard lock(batchTestMu);
  return installedBatchTests();
}
PendingRecoveryGateTest& installedGateTest() {
  static PendingRecoveryGateTest test;
  return test;
}
PendingRecoveryGateTest gateTest() {
  std::lock_guard lock(batchTestMu);
  return installedGateTest();
}

}  // namespace

void installPendingBatchCookieTests(PendingBatchBackupTest backup, PendingBatchCandidateTest candidate) {
  std::lock_guard lock(batchTestMu);
  installedBatchTests().backup = std::move(backup);
  installedBatchTests().candidate = std::move(candidate);
}

void installPendingBatchRecoveryTest(PendingBatchRecoveryTest test) {
  std::lock_guard lock(batchTestMu);
  installedBatchTests().recovery = std::move(test);
}

void installPendingRecoveryGateTest(PendingRecoveryGateTest test) {
  std::lock_guard lock(batchTestMu);
  installedGateTest() = std::move(test);
}

Result<void> ensureNoPendingBatchCookieBackup(Store& store, const std::string& profileId) {
  if (auto test = batchTests().backup) return test(store, profileId);
  return refuseOnRows(store, "cookie_batch_backup_jobs", "批量备份实际清理待恢复；请保留原目录");
}

namespace {

std::mutex publicationTestMu;
PendingBatchPublicationTest& installedPublicationTest() {
  static PendingBatchPublicationTest test;
  return test;
}

Result<void> refuseOnHeldRows(Database& db, std::string_view table, const std::string& exceptTaskId,
                              std::string_view message) {
  auto held = holdsRows(db, table, exceptTaskId);
  if (!held) return fail(held.error());
  if (*held) return fail(conflict(std::string(message)));
  return {};
}

}  // namespace

void installPendingBatchPublicationTest(PendingBatchPublicationTest test) {
  std::lock_guard lock(publicationTestMu);
  installedPublicationTest() = std::move(test);
}

Result<void> ensureNoPendingRecoveryGateLinkTx(Database& db, const std::string& profileId,
                                               const std::string& exceptGateId) {
  if (auto test = gateTest()) return test(db, profileId, exceptGateId);
  return refuseOnHeldRows(db, "cookie_batch_recovery_gate_jobs", exceptGateId,
                          "独立门禁处置受保护任务或未知部分事实尚未退休");
}

Result<void> ensureNoPendingRecoveryLinkTx(Database& db, const std::string& profileId, const std::string& exceptRecoveryId,
                                           const std::string& exceptGateId) {
  if (auto r = ensureNoPendingRecoveryGateLinkTx(db, profileId, exceptGateId); !r) return r;
  if (auto test = batchTests().recovery) return test(db, profileId, exceptRecoveryId);
  return refuseOnHeldRows(db, "cookie_batch_recovery_jobs", exceptRecoveryId,
                          "独立原树恢复受保护任务或未知部分事实尚未退休");
}

Result<void> ensureNoPendingPublicationTx(Database& db, const std::string& profileId, const std::string& exceptTaskId) {
  return ensureNoPendingPublicationTx(db, profileId, exceptTaskId, "", "");
}

Result<void> ensureNoPendingPublicationTx(Database& db, const std::string& profileId, const std::string& exceptTaskId,
                                          const std::string& exceptRecoveryId, const std::string& exceptGateId) {
  if (auto r = ensureNoPendingRecoveryLinkTx(db, profileId, exceptRecoveryId, exceptGateId); !r) return r;
  PendingBatchPublicationTest test;
  {
    std::lock_guard lock(publicationTestMu);
    test = installedPublicationTest();
  }
  if (test) return test(db, profileId, exceptTaskId);
  return refuseOnHeldRows(db, "cookie_batch_publication_jobs", exceptTaskId,
                          "批量原环境发布与逐目标补偿任务或真实清理尚未退休");
}

Result<void> ensureNoPendingCandidateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId) {
  return ensureNoPendingCandidateTx(db, profileId, exceptTaskId, "", "");
}

Result<void> ensureNoPendingCandidateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId,
                                        const std::string& exceptRecoveryId, const std::string& exceptGateId) {
  if (auto r = ensureNoPendingPublicationTx(db, profileId, exceptTaskId, exceptRecoveryId, exceptGateId); !r) return r;
  if (auto test = batchTests().candidate) return test(db, profileId, exceptTaskId);
  return refuseOnHeldRows(db, "cookie_batch_candidate_jobs", exceptTaskId, "批量受管候选任务或真实清理尚未退休");
}

}  // namespace halvestra
