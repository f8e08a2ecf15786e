#include "core/sqlite.h"

#include <sqlite3.h>

#include <mutex>

#include <utility>

#include "internal/platform/handle_io.h"

namespace halvestra {

namespace {

Error sqliteError(sqlite3* db, std::string_view what, int rc) {
  // With SQLITE_OPEN_EXRESCODE the result codes are already extended ones.
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text(what);
  text += ": ";
  text += msg != nullptr ? msg : sqlite3_errstr(rc);
  return Error::withPayload(DatabaseError{rc & 0xff, extended}, std::move(text));
}

bool isUnreservedPathByte(unsigned char c) {
  // RFC 3986 unreserved characters, the sub-delimiters and ":" "@" may stand in a path
  // segment literally; "/" separates segments. Everything else is escaped, "%", "?" and "#"
  // included, so that no part of a file name can be read as URI syntax.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

int databaseErrorCode(const Error& err) {
  const DatabaseError* e = findPayload<DatabaseError>(err);
  return e != nullptr ? e->code : 0;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::errorFor(std::string_view what, int rc) const { return sqliteError(db_, what, rc); }

Result<void> Statement::bindInt64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(errorFor("bind parameter", rc));
  return {};
}

Result<void> Statement::bindDouble(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(errorFor("bind parameter", rc));
  return {};
}

Result<void> Statement::bindText(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(errorFor("bind parameter", rc));
  return {};
}

Result<void> Statement::bindBlob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still bind as a blob, not as NULL, so never pass a null pointer.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(errorFor("bind parameter", rc));
  return {};
}

Result<void> Statement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(errorFor("bind parameter", rc));
  return {};
}

Result<void> Statement::bindValue(int index, const SqlValue& value) {
  struct Visitor {
    Statement& s;
    int i;
    Result<void> operator()(std::monostate) { return s.bindNull(i); }
    Result<void> operator()(std::int64_t v) { return s.bindInt64(i, v); }
    Result<void> operator()(double v) { return s.bindDouble(i, v); }
    Result<void> operator()(const std::string& v) { return s.bindText(i, v); }
    Result<void> operator()(const Blob& v) { return s.bindBlob(i, v); }
  };
  return std::visit(Visitor{*this, index}, value);
}

Result<void> Statement::bindAll(std::span<const SqlValue> values) {
  if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(stmt_)) {
    return fail("bind parameters: " + std::to_string(values.size()) + " values for " +
                std::to_string(sqlite3_bind_parameter_count(stmt_)) + " parameters");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bindValue(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(errorFor("step statement", rc));
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(errorFor("reset statement", rc));
  return {};
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Each sqlite3_column_* call takes the connection's mutex anew; the value of the column is
// read through one such call and then examined directly. Like every use of a statement, this
// relies on the caller keeping other threads off the connection meanwhile.
std::string_view Statement::storedText(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return {};
  const unsigned char* text = sqlite3_value_text(value);
  int size = sqlite3_value_bytes(value);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

bool Statement::storedAsText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::int64_t Statement::storedInt64(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return 0;
  return sqlite3_value_int64(value);
}

Blob Statement::columnBlob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return Blob(bytes, bytes + size);
}

SqlValue Statement::columnValue(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return columnInt64(column);
    case SQLITE_FLOAT: return columnDouble(column);
    case SQLITE_TEXT: return columnText(column);
    case SQLITE_BLOB: return columnBlob(column);
    default: return std::monostate{};
  }
}

Row Statement::currentRow() const {
  Row row;
  int n = columnCount();
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(columnValue(i));
  return row;
}

// ---- Database ----

namespace {

// SQLite hands every new page cache a first block of twenty pages (some 90 KB) at once. Each
// "IN (...)" list and sort builds a short-lived table with a page cache of its own, so a single
// query would take such a block from the allocator and give it back, which the allocator then
// returns to the system and faults in again on the next statement. Without the first block a
// page cache takes its pages one at a time, as it does past the first twenty anyway. Nothing
// reads SQLite's memory statistics, so its allocations need not pass through their global lock
// either. This is process-wide and only possible before SQLite is first used; a process that
// used it earlier (a test's own fixture) keeps the defaults.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::string& uri, int flags) {
  configureSqliteOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           flags | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db, "open database", rc);
    // sqlite3_open_v2 hands out a handle even when it fails; it must still be closed.
    sqlite3_close_v2(db);
    return fail(err);
  }
  return std::unique_ptr<Database>(new Database(db));
}

Result<std::unique_ptr<Database>> Database::open(const std::string& uri) {
  return open(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Database::~Database() {
  dropCachedStatements();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {
// Enough for every fixed statement of the request paths; texts built per call (lists of
// placeholders) push the least recently used out.
constexpr size_t kCachedStatements = 128;
}  // namespace

Result<Statement> Database::borrow(std::string_view sql) {
  if (db_ == nullptr) return fail("database is closed");
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = cacheIndex_.find(sql); it != cacheIndex_.end()) {
      sqlite3_stmt* raw = it->second->second;
      cached_.erase(it->second);
      cacheIndex_.erase(it);
      return Statement(db_, raw);
    }
  }
  return prepare(sql);
}

void Database::giveBack(std::string_view sql, Statement& stmt) {
  if (stmt.stmt_ == nullptr || db_ == nullptr || stmt.db_ != db_) return;
  sqlite3_reset(stmt.stmt_);
  sqlite3_clear_bindings(stmt.stmt_);
  sqlite3_stmt* evicted = nullptr;
  {
    std::lock_guard lock(cacheMu_);
    // The same text in use twice at once: one copy is kept, the other finalized.
    if (cacheIndex_.contains(sql)) return;
    cached_.emplace_front(std::string(sql), stmt.stmt_);
    cacheIndex_.emplace(cached_.front().first, cached_.begin());
    stmt.stmt_ = nullptr;
    if (cached_.size() > kCachedStatements) {
      evicted = cached_.back().second;
      cacheIndex_.erase(cached_.back().first);
      cached_.pop_back();
    }
  }
  if (evicted != nullptr) sqlite3_finalize(evicted);
}

void Database::dropCachedStatements() {
  std::lock_guard lock(cacheMu_);
  cacheIndex_.clear();
  for (auto& [text, raw] : cached_) sqlite3_finalize(raw);
  cached_.clear();
}

Error Database::errorFor(std::string_view what, int rc) const { return sqliteError(db_, what, rc); }

Result<void> Database::exec(std::string_view batch) {
  if (db_ == nullptr) return fail("database is closed");
  // Statement by statement rather than sqlite3_exec, so that a batch with an embedded NUL or
  // without a terminator behaves the same and every statement is finalized on every path.
  const char* tail = batch.data();
  const char* end = batch.data() + batch.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return fail(errorFor("prepare statement", rc));
    if (raw == nullptr) break;  // only whitespace or comments remain
    Statement stmt(db_, raw);
    while (true) {
      auto more = stmt.step();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    if (next == nullptr || next <= tail) break;
    tail = next;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("database is closed");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return fail(errorFor("prepare statement", rc));
  if (raw == nullptr) return fail("prepare statement: no statement");
  Statement stmt(db_, raw);
  // A second statement in the same text would be silently ignored; refuse it instead.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return fail("prepare statement: more than one statement");
    }
    if (rc2 != SQLITE_OK) return fail(errorFor("prepare statement", rc2));
  }
  return stmt;
}

// Hands a borrowed statement back on every way out.
struct Database::Borrowed {
  Database& db;
  Statement& stmt;
  std::string_view sql;
  ~Borrowed() { db.giveBack(sql, stmt); }
};

Result<std::int64_t> Database::execute(std::string_view sql, std::span<const SqlValue> args) {
  auto stmt = borrow(sql);
  if (!stmt) return fail(stmt.error());
  Borrowed held{*this, *stmt, sql};
  {
    if (auto r = stmt->bindAll(args); !r) return fail(r.error());
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }
}

Result<std::vector<Row>> Database::query(std::string_view sql, std::span<const SqlValue> args) {
  auto stmt = borrow(sql);
  if (!stmt) return fail(stmt.error());
  Borrowed held{*this, *stmt, sql};
  {
    if (auto r = stmt->bindAll(args); !r) return fail(r.error());
    std::vector<Row> rows;
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      rows.push_back(stmt->currentRow());
    }
    return rows;
  }
}

Result<std::optional<Row>> Database::queryRow(std::string_view sql, std::span<const SqlValue> args) {
  auto stmt = borrow(sql);
  if (!stmt) return fail(stmt.error());
  Borrowed held{*this, *stmt, sql};
  {
    if (auto r = stmt->bindAll(args); !r) return fail(r.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<Row>{};
    return std::optional<Row>{stmt->currentRow()};
  }
}

Result<void> Database::forEachRow(std::string_view sql, std::span<const SqlValue> args,
                                  const std::function<Result<void>(const Statement&)>& onRow) {
  auto stmt = borrow(sql);
  if (!stmt) return fail(stmt.error());
  Borrowed held{*this, *stmt, sql};
  if (auto r = stmt->bindAll(args); !r) return fail(r.error());
  // Every step and column read takes the connection's own mutex; holding it across the whole
  // query makes each of those a re-entry instead of a lock and an unlock per column.
  sqlite3_mutex* mu = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mu);
  struct Leave {
    sqlite3_mutex* mu;
    ~Leave() { sqlite3_mutex_leave(mu); }
  } leave{mu};
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto r = onRow(*stmt); !r) return r;
  }
}

std::int64_t Database::lastInsertRowId() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

void Database::releaseMemory() {
  if (db_ == nullptr) return;
  dropCachedStatements();
  sqlite3_db_release_memory(db_);
}

Result<void> Database::close() {
  if (db_ == nullptr) return {};
  dropCachedStatements();
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return fail(sqliteError(nullptr, "close database", rc));
  return {};
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db, std::string_view beginStatement) {
  if (beginStatement != "BEGIN" && beginStatement != "BEGIN IMMEDIATE" &&
      beginStatement != "BEGIN EXCLUSIVE" && beginStatement != "BEGIN DEFERRED") {
    return fail("begin transaction: unknown statement");
  }
  // The connection keeps these few statements prepared, as every request begins and ends one.
  if (auto r = db.execute(beginStatement); !r) return fail(r.error());
  Transaction tx(db);
  tx.active_ = true;
  return tx;
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_ && db_ != nullptr && db_->isOpen()) {
    // A failed rollback leaves nothing to do here: SQLite rolls back an unfinished
    // transaction when the connection closes.
    (void)db_->execute("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  if (!active_) return fail("commit: no active transaction");
  if (auto r = db_->execute("COMMIT"); !r) return fail(r.error());
  active_ = false;
  return {};
}

Result<void> Transaction::rollback() {
  if (!active_) return {};
  active_ = false;
  if (auto r = db_->execute("ROLLBACK"); !r) return fail(r.error());
  return {};
}

// ---- Addresses ----

std::string databaseURI(std::string_view path, std::string_view mode) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + p.size() * 3 + 10);
  for (unsigned char c : p) {
    if (isUnreservedPathByte(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 0x0f]);
    }
  }
  uri += "?mode=";
  uri += mode;
  return uri;
}

Result<bool> journalHoldsTransaction(int fd) {
  uint8_t first = 0;
  auto n = platform::readHandleAt(fd, std::span<uint8_t>(&first, 1), 0);
  if (!n) return fail(n.error());
  return *n == 1 && first != 0;
}

Result<std::unique_ptr<Database>> openDatabase(std::string_view path, std::string_view mode) {
  int flags = 0;
  if (mode == "ro") {
    flags = SQLITE_OPEN_READONLY;
  } else if (mode == "rw") {
    flags = SQLITE_OPEN_READWRITE;
  } else if (mode == "rwc") {
    flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    return fail("open database: unknown mode \"" + std::string(mode) + "\"");
  }
  return Database::open(databaseURI(path, mode), flags);
}

}  // namespace halvestra
