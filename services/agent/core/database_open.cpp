#include "core/database_open.h"

#include <cstdio>
#include <memory>

#include "core/data_root.h"
#include "core/durable_file.h"
#include "core/ids.h"
#include "core/migration.h"
#include "core/sqlite.h"
#include "internal/platform/durable_files.h"

namespace halvestra {
namespace {

StartupError creationFailed(std::string message) {
  return StartupError{"database_migration_failed", std::move(message)};
}

// Removes the temporary name when the creation ends, on every path.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)std::remove(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

std::string parentDirectory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds the version-63 schema and its first rows in the temporary file; the connection is
// closed before it returns.
Result<void> buildNewDatabase(const std::string& root, const std::string& tempPath) {
  auto db = openDatabase(tempPath, "rw");
  if (!db) return fail(creationFailed("无法打开数据库初始化文件"));
  // The one connection is the handle itself, so taking it cannot fail separately.

  Result<void> built = (*db)->exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL");
  if (built) built = migrateDatabase(**db, tempPath, root, 0);
  Result<void> closed = (*db)->close();
  if (!built) {
    if (findStartupError(built.error()) != nullptr) return fail(built.error());
    return fail(creationFailed("新数据库初始化失败"));
  }
  if (!closed) return fail(creationFailed("新数据库初始化失败"));
  return {};
}

Result<void> flushFile(const std::string& path) {
  auto flushed = platform::flushFile(path);
  if (!flushed && findPayload<platform::FileUnopened>(flushed.error())) {
    return fail(creationFailed("无法校验数据库初始化文件"));
  }
  if (!flushed) return fail(creationFailed("数据库初始化写入未完成"));
  return {};
}

}  // namespace

Result<void> ensureDatabasePath(const std::string& root, const std::string& path) {
  auto resolvedRoot = resolvedPath(root);
  if (!resolvedRoot) return fail(resolvedRoot.error());
  auto resolved = resolvedPath(path);
  if (!resolved) return fail(resolved.error());
  if (!within(*resolved, *resolvedRoot)) return fail("database path outside data root");
  return {};
}

Result<void> initializeDatabase(const std::string& root, const std::string& finalPath) {
  const std::string tempPath =
      root + "/" + std::string(initializingPrefix) + newID() + ".sqlite";
  auto created = platform::createExclusiveFile(tempPath);
  if (!created) return fail(creationFailed("无法创建数据库初始化文件"));
  RemoveOnExit removeTemp(tempPath);
  if (!created->close(tempPath)) return fail(creationFailed("无法创建数据库初始化文件"));

  if (auto built = buildNewDatabase(root, tempPath); !built) return fail(built.error());
  if (auto flushed = flushFile(tempPath); !flushed) return fail(flushed.error());

  // link(2) refuses an existing name, a link or a file that appeared meanwhile included, so the
  // final name either gets the whole new database or is left exactly as it was.
  if (!platform::linkWithoutFollowing(tempPath, finalPath)) {
    return fail(creationFailed("无法发布新数据库，原有文件未覆盖"));
  }
  // The temporary name goes before the directory is flushed, so that one flush records both the
  // new name and the removal of the old one.
  (void)std::remove(tempPath.c_str());
  if (auto synced = syncDirectory(parentDirectory(finalPath)); !synced) {
    return fail(creationFailed("数据库初始化写入未完成"));
  }
  return {};
}

}  // namespace halvestra
