// The start-up checks that prove a database is one of ours, at a known version, with exactly
// that version's schema and sound contents, before anything reads or changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

// Lets a read-only handle that is about to be inspected read its file through a memory map
// (up to 256 MiB of it). The integrity pass reads most pages several times over; through the
// map each read costs no system call. What the handle sees is the same. A build of SQLite that
// cannot map files reads as before.
void mapReadsForInspection(Database& db);

// Runs every start-up check and returns the stored schema version (1..63). Every failure is a
// StartupError.
Result<int> inspectDatabase(schemaReader& db);

// Whether the inspection makes SQLite's integrity and foreign-key passes, which read every page
// of the file, or takes them as made: only for a database that the caller holds under its write
// lock and has proven unchanged since a full inspection (InspectionProof).
enum class IntegrityPasses { run, alreadyMade };
Result<int> inspectDatabase(schemaReader& db, IntegrityPasses passes);

// What shows later that a database file is still as one full inspection saw it: the file's
// identity (device, inode, size, change time) taken before its handle was opened and again
// inside the inspection's read transaction, and SQLite's data version of that transaction.
// A commit by any other connection moves the data version of the handle; a file replaced or
// written behind SQLite's back changes the identity. The proof keeps the handle that made the
// inspection, read-only, until it is dropped.
class InspectionProof {
 public:
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static std::optional<FileStamp> stamp(const std::string& path);

  // The full inspection of `db`, a read-only handle the caller opened on `path` after taking
  // `before`, in one read transaction. Returns the inspection's own result unchanged; `proof`
  // receives the proof when the transaction, the data version and both stamps were read and
  // the stamps agree, else stays empty (the handle is then closed).
  static Result<int> inspect(std::unique_ptr<Database> db, const std::string& path,
                             std::optional<FileStamp> before, std::optional<InspectionProof>& proof);

  // Whether the file at the path is the inspected one, unchanged: the stamp is the same and a
  // new read transaction on the handle sees the same data version. A caller that then takes
  // the write lock through another connection and asks again knows the locked database is
  // the inspected one.
  bool unchanged() const;

 private:
  InspectionProof(std::unique_ptr<Database> db, std::string path, FileStamp stamp, std::int64_t dataVersion)
      : db_(std::move(db)), path_(std::move(path)), stamp_(stamp), dataVersion_(dataVersion) {}
  std::unique_ptr<Database> db_;
  std::string path_;
  FileStamp stamp_;
  std::int64_t dataVersion_ = 0;
};

// Compares the stored schema with the expected schema of `version`. Plain errors:
// "unrecognized schema object", "missing schema object", "invalid expected schema object", or
// the error of the query.
Result<void> validateSchema(schemaReader& db, int version);

// The form in which definitions are compared: Unicode white space removed, lower case, every
// "ifnotexists" removed.
std::string normalizedSchema(std::string_view text);

// SQLite's integrity and foreign key checks. Plain errors "database integrity check failed",
// "database foreign key check failed", or the error of the query.
Result<void> checkDatabaseIntegrity(schemaReader& db);

}  // namespace halvestra
