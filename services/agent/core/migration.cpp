#include "core/migration.h"

#include <array>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "core/database_check.h"
#include "core/ids.h"
#include "core/migration_backup.h"
#include "core/migration_checks.h"
#include "core/migration_steps.h"
#include "core/runtime_resource.h"
#include "core/schema.h"
#include "core/settings_record.h"
#include "core/startup_events.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace halvestra {

namespace {

std::unexpected<Error> migrationFailed(std::string message) {
  return fail(StartupError{"database_migration_failed", std::move(message)});
}

// The whole current schema and its three single-row records.
Result<void> initializeNewDatabase(Database& conn, const std::string& stamp) {
  if (!conn.exec(newDatabaseSchemaBatch())) return migrationFailed("新数据库初始化失败");
  std::array<SqlValue, 1> settings{defaultSettingsJSON()};
  if (!conn.execute("INSERT INTO settings(id,config_json) VALUES(1,?)", settings)) {
    return migrationFailed("新数据库设置初始化失败");
  }
  std::array<SqlValue, 1> at{stamp};
  if (!conn.execute("INSERT INTO profile_list_preferences(id,sort,page_size,search_field,display_mode,updated_at) "
                    "VALUES(1,'created_desc',50,'all','standard',?)",
                    at)) {
    return migrationFailed("新数据库列表偏好初始化失败");
  }
  if (!conn.execute("INSERT INTO window_layout_preferences(id,mode,display_id,diagonal_step,layout_order,"
                    "shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at) "
                    "VALUES(1,'grid','',48,'list',0,'Control+Alt+J','Control+Alt+K',?)",
                    at)) {
    return migrationFailed("新数据库窗口排列偏好初始化失败");
  }
  return {};
}

// The run reads every page of the database several times over (each index build scans its
// table, the data checks read every configuration, the final inspection every page), far more
// than the connection's page cache holds. For as long as the run lasts the connection reads the
// file through a memory map, which costs no system call per page; writes go through the journal
// and are flushed exactly as before. The connection gets its own setting back on every way out;
// this is declared before the transaction, so that the transaction has ended by then.
class MappedReadsDuringRun {
 public:
  explicit MappedReadsDuringRun(Database& conn) : conn_(conn) {
    auto row = conn_.queryRow("PRAGMA mmap_size");
    if (!row || !*row || (*row)->empty()) return;
    const auto* limit = std::get_if<std::int64_t>(&(**row)[0]);
    if (limit == nullptr || !conn_.exec("PRAGMA mmap_size=268435456")) return;
    before_ = *limit;
  }
  ~MappedReadsDuringRun() {
    if (before_) (void)conn_.exec("PRAGMA mmap_size=" + std::to_string(*before_));
  }
  MappedReadsDuringRun(const MappedReadsDuringRun&) = delete;
  MappedReadsDuringRun& operator=(const MappedReadsDuringRun&) = delete;

 private:
  Database& conn_;
  std::optional<std::int64_t> before_;
};

std::string versionMarks() {
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "PRAGMA application_id=%d; PRAGMA user_version=%d",
                static_cast<int>(applicationID), currentSchemaVersion);
  return text.data();
}

}  // namespace

std::string defaultSettingsJSON() { return json::write(json::toValue(Settings{})); }

Result<void> migrateDatabase(Database& conn, const std::string& databasePath, const std::string& dataRoot,
                             int sourceVersion, const MigrationHooks& hooks) {
  if (sourceVersion < 0 || sourceVersion >= currentSchemaVersion) {
    return fail("migrate database: no migration from schema version " + std::to_string(sourceVersion));
  }
  auto report = [&hooks](std::string_view stage, std::string_view message) {
    if (hooks.report) hooks.report(stage, message);
    else reportStartup(stage, message);
  };
  const Context ctx = Context::background();

  MappedReadsDuringRun mapped(conn);
  // The write lock is taken before anything is read, so nothing can change between the version
  // re-check, the backup and the schema change. Every way out below rolls back unless committed.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return migrationFailed("数据库正在使用或无法锁定，迁移未开始");

  if (sourceVersion > 0) {
    // Everything is checked again under the lock; the passes over every page only when the
    // database may have changed since the caller's inspection.
    const bool unchanged = hooks.unchangedSinceInspection && hooks.unchangedSinceInspection();
    auto version = inspectDatabase(conn, unchanged ? IntegrityPasses::alreadyMade : IntegrityPasses::run);
    if (!version) return fail(version.error());
    if (*version != sourceVersion) return migrationFailed("数据库版本已变化，请关闭其他进程后重试");
  } else {
    auto row = conn.queryRow("PRAGMA user_version");
    const std::int64_t* value = nullptr;
    if (row && *row && !(*row)->empty()) value = std::get_if<std::int64_t>(&(**row)[0]);
    if (value == nullptr || *value != 0) {
      return fail(StartupError{"database_unrecognized", "新数据库版本状态不符"});
    }
  }

  std::string backupID;
  if (sourceVersion > 0) {
    report("database_backup", "正在校验并备份本地数据库");
    auto backup = hooks.createBackup
                      ? hooks.createBackup(databasePath, dataRoot, sourceVersion, currentSchemaVersion)
                      : createMigrationBackup(databasePath, dataRoot, sourceVersion, currentSchemaVersion);
    if (!backup) {
      return fail(StartupError{"database_backup_failed", "升级前备份未完成，数据库未迁移；请检查空间与目录权限"});
    }
    backupID = std::move(*backup);
  }

  report("database_migration", "正在升级本地数据结构");
  const std::string stamp = now();

  if (sourceVersion > 0) {
    for (int version = sourceVersion + 1; version <= currentSchemaVersion; ++version) {
      if (auto r = runVersionStep(ctx, conn, version, stamp); !r) return r;
    }
  } else {
    if (auto r = initializeNewDatabase(conn, stamp); !r) return r;
  }

  // The bundled-kernel, web-notification and web-language checks, in that order.
  if (auto r = runMigrationDataChecks(ctx, conn, sourceVersion); !r) return r;

  std::vector<MigrationRecheck> rechecks;
  auto runtime = prepareRuntimeResourceMigration(ctx, conn, sourceVersion);
  if (!runtime) return fail(runtime.error());
  rechecks.push_back(std::move(*runtime));
  auto cache = prepareCacheSchemaMigration(ctx, conn, dataRoot);
  if (!cache) return fail(cache.error());
  rechecks.push_back(std::move(*cache));
  auto proxyImports = prepareProxyImportSchemaMigration(ctx, conn);
  if (!proxyImports) return fail(proxyImports.error());
  rechecks.push_back(std::move(*proxyImports));
  auto proxyNotes = prepareProxyMetadataMigration(ctx, conn);
  if (!proxyNotes) return fail(proxyNotes.error());
  rechecks.push_back(std::move(*proxyNotes));

  std::array<SqlValue, 4> history{std::int64_t{currentSchemaVersion}, std::int64_t{sourceVersion}, stamp,
                                  backupID};
  if (!conn.execute("INSERT INTO migration_history(version,from_version,applied_at,backup_id) VALUES(?,?,?,?)",
                    history)) {
    return migrationFailed("无法记录数据升级历史");
  }
  if (!conn.exec(versionMarks())) return migrationFailed("无法提交数据库版本标记");

  // The changed database must pass exactly the inspection an existing one passes at open.
  if (auto version = inspectDatabase(conn); !version) return fail(version.error());

  for (const MigrationRecheck& recheck : rechecks) {
    if (!recheck) return migrationFailed("迁移提交失败，请保留原文件与备份后重试");
    if (auto r = recheck(); !r) return r;
  }

  if (!tx->commit()) return migrationFailed("迁移提交失败，请保留原文件与备份后重试");
  return {};
}

}  // namespace halvestra
