// The SQLite access layer: one connection per Database, prepared statements, typed binding,
// and the addresses through which every SQLite file is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvestra {

// The payload of every error that SQLite itself reported. `code` is the primary result code
// (SQLITE_CONSTRAINT, SQLITE_NOTADB, ...), `extendedCode` the extended one
// (SQLITE_CONSTRAINT_UNIQUE, ...). The error's text is "<what>: <sqlite3_errmsg>".
struct DatabaseError {
  int code = 0;
  int extendedCode = 0;
};

// A BLOB value; text is std::string.
using Blob = std::vector<std::uint8_t>;

// One SQL value as bound or read: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<SqlValue>;

// A column read as text or integer: "" or 0 when the stored value has another type or is NULL.
inline std::string textOf(const SqlValue& v) {
  const std::string* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}
inline std::int64_t intOf(const SqlValue& v) {
  const std::int64_t* n = std::get_if<std::int64_t>(&v);
  return n ? *n : 0;
}
// NULL for an empty text, else the text.
inline SqlValue nullableText(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}

// The primary result code of a SQLite error (0 when err carries no DatabaseError).
int databaseErrorCode(const Error& err);

// A prepared statement. Non-copyable, movable; finalized on destruction.
// Parameter indexes are 1-based (as SQLite's), column indexes 0-based.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Result<void> bindInt64(int index, std::int64_t value);
  Result<void> bindDouble(int index, double value);
  Result<void> bindText(int index, std::string_view value);
  Result<void> bindBlob(int index, std::span<const std::uint8_t> value);
  Result<void> bindNull(int index);
  Result<void> bindValue(int index, const SqlValue& value);
  // Binds values to parameters 1..n in order.
  Result<void> bindAll(std::span<const SqlValue> values);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Makes the statement ready to run again; bindings are kept.
  Result<void> reset();

  int columnCount() const;
  std::string columnName(int column) const;
  bool isNull(int column) const;
  std::int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;
  // The column's text where it is stored as TEXT, read in place: valid until the statement
  // steps again or is reset. Empty for any other stored type.
  std::string_view storedText(int column) const;
  // The column's integer where it is stored as INTEGER, else 0 (as intOf reads a SqlValue).
  std::int64_t storedInt64(int column) const;
  // Whether the column is stored as TEXT (an empty text included).
  bool storedAsText(int column) const;
  Blob columnBlob(int column) const;
  // The column of the current row as its stored type.
  SqlValue columnValue(int column) const;
  // The whole current row.
  Row currentRow() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error errorFor(std::string_view what, int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open SQLite connection. Non-copyable; the connection is closed on destruction or by
// close(). Opened serialized (SQLITE_OPEN_FULLMUTEX), but a caller that runs a sequence of
// statements or a transaction must still keep others off the connection until it is done.
class Database {
 public:
  // Opens `uri` (a "file:" URI as databaseURI gives; its "mode" parameter narrows `flags`).
  // SQLITE_OPEN_URI, SQLITE_OPEN_FULLMUTEX and SQLITE_OPEN_EXRESCODE are always added.
  static Result<std::unique_ptr<Database>> open(const std::string& uri, int flags);
  static Result<std::unique_ptr<Database>> open(const std::string& uri);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements separated by ";" (no parameters, rows discarded).
  Result<void> exec(std::string_view batch);
  // Prepares exactly one statement; text after it other than whitespace and comments is refused.
  Result<Statement> prepare(std::string_view sql);
  // execute, query and queryRow keep the statements they prepare, keyed by their text, and reuse
  // them on this connection; each is reset and its bindings cleared after every use.
  // Runs one statement with parameters; returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, std::span<const SqlValue> args = {});
  // Runs one query and returns all its rows.
  Result<std::vector<Row>> query(std::string_view sql, std::span<const SqlValue> args = {});
  // Runs one query and returns its first row, or nullopt when it gives none.
  Result<std::optional<Row>> queryRow(std::string_view sql, std::span<const SqlValue> args = {});
  // Runs one query and calls onRow with the statement standing on each of its rows in turn, so
  // that the caller reads what it needs of a row without a copy of the whole row. An error
  // that onRow returns ends the query and is returned.
  Result<void> forEachRow(std::string_view sql, std::span<const SqlValue> args,
                          const std::function<Result<void>(const Statement&)>& onRow);

  std::int64_t lastInsertRowId() const;
  // Gives back what the connection keeps only to be quicker the next time: the kept statements
  // and the unused pages of its cache. For after a run of statements that will not come again,
  // such as the start-up checks.
  void releaseMemory();
  // Closes the connection; later calls fail. Statements still alive keep it until finalized.
  Result<void> close();
  bool isOpen() const { return db_ != nullptr; }

  // For the online backup API and other direct uses; null after close().
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error errorFor(std::string_view what, int rc) const;
  // A kept statement for the text, taken out of the cache while in use, or a new one.
  Result<Statement> borrow(std::string_view sql);
  // Resets the statement, clears its bindings and keeps it for the next use of the text.
  void giveBack(std::string_view sql, Statement& stmt);
  void dropCachedStatements();
  struct Borrowed;

  sqlite3* db_ = nullptr;
  // Most recently used first; the index points into the list.
  std::mutex cacheMu_;
  std::list<std::pair<std::string, sqlite3_stmt*>> cached_;
  std::map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator, std::less<>> cacheIndex_;
};

// What the start-up checks and the migration steps read the schema and records through.
// There is exactly one connection, and a transaction is BEGIN ... COMMIT on it, so the handle,
// the connection and a transaction are all the same Database.
using schemaReader = Database;

// A transaction on a Database: BEGIN on creation, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  // `beginStatement` is "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  static Result<Transaction> begin(Database& db, std::string_view beginStatement = "BEGIN IMMEDIATE");
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();
  Database& db() const { return *db_; }

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;
  bool active_ = false;
};

// The "file:" URI of an SQLite file: backslashes become "/", a leading "/" is added, the path
// is percent-escaped as a URI path, and the query is "?mode=" + mode ("ro", "rw" or "rwc").
std::string databaseURI(std::string_view path, std::string_view mode);

// Opens the database at `path` in `mode` ("ro", "rw", "rwc") on the address databaseURI gives.
Result<std::unique_ptr<Database>> openDatabase(std::string_view path, std::string_view mode);

// Whether the rollback journal open on fd holds a transaction, the one thing SQLite would roll
// back: a journal whose first byte is not 0. A commit in exclusive locking or persist mode zeroes
// the journal's header and keeps the file, so a zero first byte, like an empty journal, holds
// nothing and leaves the database beside it whole. Reads one byte at offset 0.
Result<bool> journalHoldsTransaction(int fd);

}  // namespace halvestra
