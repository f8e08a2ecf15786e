#include "core/store.h"

#include "core/database_check.h"
#include "core/database_open.h"
#include "core/migration.h"
#include "core/proxy_import_auth.h"
#include "core/runtime_resource.h"
#include "core/schema.h"
#include "internal/base/context.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/socket_peer.h"

namespace halvestra {
namespace {

StartupError unrecognized(std::string message) {
  return StartupError{"database_unrecognized", std::move(message)};
}
StartupError migrationFailed(std::string message) {
  return StartupError{"database_migration_failed", std::move(message)};
}
StartupError integrityFailed(std::string message) {
  return StartupError{"database_integrity_failed", std::move(message)};
}

constexpr std::string_view companionSuffixes[] = {"-wal", "-shm", "-journal"};

constexpr std::string_view connectionSettings =
    "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL";

constexpr std::string_view lastMigrationQuery =
    "SELECT from_version,version,applied_at FROM migration_history WHERE from_version>0 "
    "ORDER BY version DESC LIMIT 1";

// The database and each of its companions must stay inside the data root: SQLite opens the
// companions by name, so a link planted under one of them would lead writes out of the root.
Result<void> checkDatabasePaths(const std::string& dataRoot, const std::string& path) {
  const StartupError outside = unrecognized("数据库路径超出数据目录，已停止访问");
  if (!ensureDatabasePath(dataRoot, path)) return fail(outside);
  for (std::string_view suffix : companionSuffixes) {
    if (!ensureDatabasePath(dataRoot, path + std::string(suffix))) return fail(outside);
  }
  return {};
}

// SQLite opens the write-ahead log and its index by name and writes through whatever it finds
// there: a pipe, a directory or a link in their place would turn every later write into a
// failure or lead it elsewhere, so anything there must be a plain file of this user.
Result<void> checkLogFiles(const std::string& path) {
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    auto st = platform::existingEntryStatus(path + std::string(suffix));
    if (!st) {
      if (platform::isFileNotFound(st.error())) continue;
      return fail(unrecognized("无法识别本地数据库，请保留原文件后检查"));
    }
    if (st->kind != platform::EntryKind::Regular || st->owner != platform::currentUser()) {
      return fail(unrecognized("无法识别本地数据库，请保留原文件后检查"));
    }
  }
  return {};
}

// Whether a database file exists at the path (links followed). Anything there that is not a
// regular file, and any failure to look other than absence, is refused.
Result<bool> databaseFileExists(const std::string& path) {
  auto st = platform::followedEntryStatus(path);
  if (!st) {
    if (platform::isFileNotFound(st.error())) return false;
    return fail(unrecognized("无法识别本地数据库，请保留原文件后检查"));
  }
  if (st->kind != platform::EntryKind::Regular) return fail(unrecognized("无法识别本地数据库，请保留原文件后检查"));
  return true;
}

// The start-up checks, on a read-only handle. The handle is closed before the open goes on,
// unless it is kept in `proof` to show the migration that the database it locks is the one
// inspected here.
Result<int> inspectReadOnly(const std::string& path, std::optional<InspectionProof>& proof) {
  const auto before = InspectionProof::stamp(path);
  auto ro = openDatabase(path, "ro");
  if (!ro) return fail(unrecognized("无法读取本地数据库"));
  return InspectionProof::inspect(std::move(*ro), path, before, proof);
}

Result<std::optional<MigrationInfo>> readLastMigration(Database& db) {
  auto row = db.queryRow(lastMigrationQuery);
  if (!row) return fail(integrityFailed("无法读取数据库迁移记录"));
  if (!*row) return std::optional<MigrationInfo>();
  const Row& r = **row;
  if (r.size() != 3 || !std::holds_alternative<std::int64_t>(r[0]) ||
      !std::holds_alternative<std::int64_t>(r[1]) || !std::holds_alternative<std::string>(r[2])) {
    return fail(integrityFailed("无法读取数据库迁移记录"));
  }
  MigrationInfo info;
  info.fromVersion = std::get<std::int64_t>(r[0]);
  info.toVersion = std::get<std::int64_t>(r[1]);
  info.backupCreated = true;
  info.completedAt = std::get<std::string>(r[2]);
  return std::optional<MigrationInfo>(std::move(info));
}

Result<void> switchToWriteAheadLog(Database& db) {
  auto mode = db.queryRow("PRAGMA journal_mode=WAL");
  // The pragma answers with the mode now in force; one that stayed on another mode (a file
  // system without shared memory, say) has not been switched.
  if (!mode || !*mode || (*mode)->empty() || !std::holds_alternative<std::string>((*mode)->front()) ||
      std::get<std::string>((*mode)->front()) != "wal") {
    return fail(migrationFailed("无法启用数据库日志模式，请保留数据后重试"));
  }
  return {};
}

}  // namespace

void HandOffMutex::lock() {
  std::unique_lock lock(mu_);
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter self;
  (last_ ? last_->next : first_) = &self;
  last_ = &self;
  ++waiting_;
  // The releasing thread takes the entry out of the queue when it makes this thread the holder.
  self.turn.wait(lock, [&self] { return self.granted; });
}

void HandOffMutex::unlock() {
  std::lock_guard lock(mu_);
  Waiter* next = first_;
  if (!next) {
    held_ = false;
    return;
  }
  // The lock stays held and passes to the first waiter. It is woken while mu_ is held: once it
  // sees its turn it may return, and its entry goes with it.
  first_ = next->next;
  if (!first_) last_ = nullptr;
  --waiting_;
  next->granted = true;
  next->turn.notify_one();
}

std::size_t HandOffMutex::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

Store::Store(std::unique_ptr<Database> db, std::optional<MigrationInfo> migrationInfo)
    : db_(std::move(db)), migrationInfo_(std::move(migrationInfo)) {}

Store::~Store() { close(); }

void Store::close() {
  std::lock_guard lock(mu_);
  // Closing is final; SQLite lets go of the file once the last statement is finalized.
  if (db_) (void)db_->close();
}

Result<std::unique_ptr<Store>> openStoreWithHooks(const std::string& dataRoot) {
  const std::string path = dataRoot + "/" + std::string(databaseFileName);

  if (auto inside = checkDatabasePaths(dataRoot, path); !inside) return fail(inside.error());
  if (auto logs = checkLogFiles(path); !logs) return fail(logs.error());
  auto exists = databaseFileExists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    if (auto created = initializeDatabase(dataRoot, path); !created) return fail(created.error());
  }

  // An upgrade repeats the whole inspection once it holds the write lock; the proof lets it
  // skip the integrity passes when nothing has changed since this one.
  std::optional<InspectionProof> proof;
  auto version = inspectReadOnly(path, proof);
  if (!version) return fail(version.error());
  if (*version >= currentSchemaVersion) proof.reset();

  // From here on the read-write handle is closed on every failure by its owner going away.
  auto rw = openDatabase(path, "rw");
  if (!rw) return fail(unrecognized("无法打开本地数据库"));
  // The handle is its one connection; the store keeps that same connection for its later work.
  Database& conn = **rw;

  if (!conn.exec(connectionSettings)) return fail(migrationFailed("无法准备本地数据库连接"));

  if (*version < currentSchemaVersion) {
    MigrationHooks hooks;
    hooks.unchangedSinceInspection = [&proof] {
      const bool unchanged = proof && proof->unchanged();
      proof.reset();
      return unchanged;
    };
    if (auto migrated = migrateDatabase(conn, path, dataRoot, *version, hooks); !migrated) {
      return fail(migrated.error());
    }
  }

  const Context ctx = Context::background();
  if (!runtimeResourceFromQuery(ctx, conn)) {
    return fail(integrityFailed("启动资源策略记录认证失败，请保留原文件"));
  }
  if (!authenticateProxyImports(ctx, conn)) {
    return fail(integrityFailed("代理批次保护记录认证失败，请保留原文件"));
  }

  if (auto wal = switchToWriteAheadLog(conn); !wal) return fail(wal.error());

  auto lastMigration = readLastMigration(conn);
  if (!lastMigration) return fail(lastMigration.error());

  return std::make_unique<Store>(std::move(*rw), std::move(*lastMigration));
}

}  // namespace halvestra
