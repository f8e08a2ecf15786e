#include "core/migration_backup.h"

#include <sqlite3.h>

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/database_check.h"
#include "core/database_open.h"
#include "core/durable_file.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "internal/platform/handle_io.h"
#include "internal/platform/paths.h"

namespace halvestra {
namespace {

constexpr int pagesPerStep = 256;

Error sqliteFailure(std::string_view what, sqlite3* db) {
  return Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection"));
}

// Copies the live database into `copyPath` with SQLite's online backup, reading through a
// read-only connection of its own so that the migration's connection, which holds the write
// lock, is not disturbed.
Result<void> copyDatabase(const std::string& databasePath, const std::string& copyPath) {
  auto source = openDatabase(databasePath, "ro");
  if (!source) return fail(wrap(source.error(), "open database for backup"));
  // This handle reads without a memory map: measured, mapping the live file here made the
  // migration's steps that follow slower by more than it made the copy faster.
  // The copy gets the owner-only mode of every file the agent creates; SQLite itself would
  // create it readable by all.
  auto created = platform::createExclusiveFile(copyPath);
  if (!created) return fail(created.error());
  if (auto closed = created->close(copyPath); !closed) return fail(closed.error());
  auto copy = openDatabase(copyPath, "rwc");
  if (!copy) return fail(wrap(copy.error(), "create backup copy"));
  // The copy is trusted only once it is complete, verified and flushed whole (flushAndDigest),
  // so the flushes SQLite would make after every step of the copy buy nothing.
  (void)(*copy)->exec("PRAGMA synchronous=OFF");

  sqlite3* dest = (*copy)->raw();
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", (*source)->raw(), "main");
  if (backup == nullptr) return fail(sqliteFailure("start backup", dest));
  for (;;) {
    const int rc = sqlite3_backup_step(backup, pagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK) {
      Error err(std::string("backup step: ") + sqlite3_errstr(rc));
      sqlite3_backup_finish(backup);
      return fail(err);
    }
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) return fail(sqliteFailure("finish backup", dest));

  // The copied header still names the live database's write-ahead log mode, so every later
  // open of the copy, the verification's included, would create -wal and -shm files beside it.
  // The copy is switched to the rollback journal before it is verified and hashed: the digest
  // covers its final bytes and the backup folder holds the copy and its manifest only.
  auto mode = (*copy)->queryRow("PRAGMA journal_mode=DELETE");
  if (!mode) return fail(wrap(mode.error(), "set backup copy journal mode"));
  if (!*mode || (*mode)->empty() || !std::holds_alternative<std::string>((*mode)->front()) ||
      std::get<std::string>((*mode)->front()) != "delete") {
    return fail("backup copy keeps its write-ahead log mode");
  }
  if (auto closed = (*copy)->close(); !closed) return fail(wrap(closed.error(), "close backup copy"));
  return {};
}

// The full start-up inspection, run on the copy: it must be a sound database at the version
// that is about to be upgraded.
Result<void> verifyCopy(const std::string& copyPath, int sourceVersion) {
  auto copy = openDatabase(copyPath, "ro");
  if (!copy) return fail(wrap(copy.error(), "open backup copy for verification"));
  mapReadsForInspection(**copy);
  auto version = inspectDatabase(**copy);
  if (!version) return fail(wrap(version.error(), "backup copy failed its inspection"));
  if (*version != sourceVersion) {
    return fail("backup copy is at schema version " + std::to_string(*version) + ", not " +
                std::to_string(sourceVersion));
  }
  if (auto closed = (*copy)->close(); !closed) return fail(wrap(closed.error(), "close backup copy"));
  return {};
}

struct FileDigest {
  std::string sha256;
  int64_t bytes = 0;
};

// Flushes the copy to the disk, then reads it once from start to end through SHA-256.
Result<FileDigest> flushAndDigest(int fd, const std::string& path) {
  if (auto r = platform::syncHandle(fd, "flush backup copy " + path); !r) return fail(r.error());

  Sha256 sha;
  FileDigest out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = platform::readHandle(fd, buf, "read backup copy " + path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(std::span<const uint8_t>(buf.data(), *n));
    out.bytes += static_cast<int64_t>(*n);
  }
  out.sha256 = hexEncode(std::span<const uint8_t>(sha.final()));
  return out;
}

// Verifies the complete copy, then flushes and hashes it. The verification only reads the copy
// through a read-only handle, and the flush and the digest change none of its bytes, so the
// verification runs on a worker of its own while this thread flushes and hashes. The outcome is
// that of doing them in turn: a failed verification first, then a failed flush or read.
Result<FileDigest> verifyFlushAndDigest(const std::string& copyPath, int sourceVersion) {
  // Closing a descriptor drops every POSIX lock this process holds on the file, the read lock of
  // the verification's handle included; this one is closed only after the verification ended.
  auto file = platform::openFileForUpdate(copyPath, "open backup copy " + copyPath);
  std::optional<Result<void>> verified;
  std::optional<Result<FileDigest>> digest;
  {
    std::jthread verifier;
    try {
      verifier = std::jthread([&verified, &copyPath, sourceVersion] {
        verified.emplace(verifyCopy(copyPath, sourceVersion));
      });
    } catch (const std::system_error&) {
      // No worker to be had: the verification runs here, before the flush.
      verified.emplace(verifyCopy(copyPath, sourceVersion));
    }
    if (!file) {
      digest.emplace(fail(file.error()));
    } else {
      digest.emplace(flushAndDigest(file->fd(), copyPath));
    }
  }
  if (!*verified) return fail(verified->error());
  if (!*digest) return fail(digest->error());

  if (auto closed = file->close("backup copy " + copyPath); !closed) return fail(closed.error());
  return std::move(**digest);
}

Result<void> requireInside(const std::string& dataRoot, const std::string& path) {
  if (auto inside = ensureDatabasePath(dataRoot, path); !inside) {
    return fail(wrap(inside.error(), "backup directory " + path));
  }
  return {};
}

}  // namespace

std::string encodeMigrationBackupManifest(const migrationBackupManifest& m) {
  std::string out = "{\n";
  auto member = [&out](std::string_view name, const json::Value& value, bool last = false) {
    out += "  ";
    out += json::quote(name);
    out += ": ";
    json::writeTo(out, value);
    out += last ? "\n" : ",\n";
  };
  member("manifestVersion", m.manifestVersion);
  member("product", m.product);
  member("backupId", m.backupId);
  member("sourceVersion", m.sourceVersion);
  member("targetVersion", m.targetVersion);
  member("createdAt", m.createdAt);
  member("file", m.file);
  member("sha256", m.sha256);
  member("bytes", m.bytes);
  member("scope", m.scope, true);
  out += "}\n";
  return out;
}

Result<std::string> createMigrationBackup(const std::string& databasePath, const std::string& dataRoot,
                                          int sourceVersion, int targetVersion) {
  migrationBackupManifest manifest;
  manifest.backupId = newID();
  manifest.sourceVersion = sourceVersion;
  manifest.targetVersion = targetVersion;
  manifest.createdAt = now();

  // Checked before and after creation: before, so that nothing is created through a link that
  // leads out of the root; after, so that a link anywhere on the way is caught once it exists.
  const std::string backupsDir = dataRoot + "/backups/migrations";
  if (auto inside = requireInside(dataRoot, backupsDir); !inside) return fail(inside.error());
  if (auto made = platform::createPrivateDirectories(backupsDir); !made) {
    return fail(wrap(made.error(), "create backup directory"));
  }
  if (auto inside = requireInside(dataRoot, backupsDir); !inside) return fail(inside.error());

  // A failed attempt leaves its pending directory as it stands: it holds a copy of the user's
  // database (or part of one) and nothing in the agent deletes data the user may want to keep.
  const std::string pending = backupsDir + "/.pending-" + manifest.backupId;
  if (auto made = platform::createPrivateDirectory(pending); !made) return fail(made.error());

  const std::string copyPath = pending + "/" + manifest.file;
  if (auto copied = copyDatabase(databasePath, copyPath); !copied) return fail(copied.error());
  auto digest = verifyFlushAndDigest(copyPath, sourceVersion);
  if (!digest) return fail(digest.error());
  manifest.sha256 = digest->sha256;
  manifest.bytes = digest->bytes;

  if (auto written = writeDurableFile(pending + "/manifest.json", encodeMigrationBackupManifest(manifest));
      !written) {
    return fail(wrap(written.error(), "write backup manifest"));
  }
  if (auto synced = syncDirectory(pending); !synced) return fail(synced.error());

  // rename would quietly replace an empty directory of the final name; such a name is refused.
  const std::string finalDir = backupsDir + "/" + manifest.backupId;
  if (auto st = platform::existingEntryStatus(finalDir); st) {
    return fail(finalDir + " already exists");
  } else if (!platform::isFileNotFound(st.error())) {
    return fail(st.error());
  }
  if (auto moved = platform::renameReplacing(pending, finalDir, "rename " + pending); !moved) {
    return fail(moved.error());
  }
  if (auto synced = syncDirectory(backupsDir); !synced) return fail(synced.error());
  return manifest.backupId;
}

}  // namespace halvestra
