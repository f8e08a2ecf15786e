// The record store: the agent's one database connection, opened (created, checked or migrated)
// once at start-up and closed once at shutdown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

// The last schema upgrade of the database, read once when the store is opened.
struct MigrationInfo {
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  // Always true for a stored upgrade: every upgrade of an existing database follows its backup.
  bool backupCreated = false;
  std::string completedAt;  // migration_history.applied_at

  template <class F>
  void fields(F&& f) {
    f("fromVersion", fromVersion);
    f("toVersion", toVersion);
    f("backupCreated", backupCreated);
    f("completedAt", completedAt);
  }
  friend bool operator==(const MigrationInfo&, const MigrationInfo&) = default;
};

// A lock that is handed to its waiters in the order they came. A plain mutex lets the thread
// that has just let it go take it straight back: a worker that runs transaction after
// transaction would keep a waiting request out for as long as it keeps going, waking it for
// nothing at every release. Here a release with someone waiting makes the first waiter the
// holder at once, so a waiter gets its turn at the next release at the latest.
class HandOffMutex {
 public:
  HandOffMutex() = default;
  HandOffMutex(const HandOffMutex&) = delete;
  HandOffMutex& operator=(const HandOffMutex&) = delete;

  void lock();
  void unlock();

  // How many threads are queued for the lock.
  std::size_t waiting();

 private:
  // A queued thread, on its own stack for as long as it waits.
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
    Waiter* next = nullptr;
  };
  std::mutex mu_;
  bool held_ = false;  // also while threads are queued
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
};

class Store {
 public:
  Store(std::unique_ptr<Database> db, std::optional<MigrationInfo> migrationInfo);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(Database&) with the connection to itself and returns what fn returns. Statements
  // and transactions of the whole agent never overlap: callers queue here and are let in one at
  // a time in the order they came, and a transaction is begun and ended inside one call. Not
  // re-entrant. In the lock order the
  // connection comes last, after the manager's mutex. After close() every statement fails.
  template <class F>
  std::invoke_result_t<F&, Database&> withConnection(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(*db_);
  }

  // The last upgrade, or none for a database that was created new and never upgraded. Fixed
  // when the store is opened, so it is read without a lock.
  const std::optional<MigrationInfo>& migrationInfo() const { return migrationInfo_; }

  // Closes the database. A second call does nothing.
  void close();

 private:
  HandOffMutex mu_;
  std::unique_ptr<Database> db_;
  const std::optional<MigrationInfo> migrationInfo_;
};

// Opens the database in the data root: checks its path and kind, creates it when missing,
// inspects it read-only, migrates an older one behind its backup, authenticates the records
// the open depends on and switches on the write-ahead log. A failure the desktop client must
// tell apart is, or wraps, a StartupError.
Result<std::unique_ptr<Store>> openStoreWithHooks(const std::string& dataRoot);

}  // namespace halvestra
