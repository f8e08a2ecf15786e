/*
 * Runs openStoreWithHooks against real files in temporary data roots, and HandOffMutex with real
 * threads. The open tests mostly follow one path: create a good database, let the store close,
 * change the file or what lies beside it, then open again and compare the outcome. Refusals are
 * checked by code and message, because several checks share a code and only the message tells them
 * apart. The mutex tests check the order of hand-over first, then exclusion under load.
 */
#include "core/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void expectStartupError(const Result<std::unique_ptr<Store>>& r, const std::string& code,
                        const std::string& message) {
  // ASSERT leaves only this helper, not the calling test, so a caller's later checks still run
  // after a failure here.
  ASSERT_FALSE(r);
  const StartupError* e = findStartupError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

std::string pragmaText(Store& store, const std::string& pragma) {
  return store.withConnection([&](Database& db) {
    auto row = db.queryRow(pragma);
    return row && *row ? std::get<std::string>((*row)->front()) : std::string("?");
  });
}

// Changes a closed database directly, as an outside program would.
void editDatabase(const std::string& path, const std::string& sql) {
  auto db = openDatabase(path, "rw");
  ASSERT_TRUE(db);
  auto r = (*db)->exec(sql);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(OpenStoreTest, CreatesANewDatabaseAndSwitchesOnTheWriteAheadLog) {
  TempDir root;
  auto store = openStoreWithHooks(root.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE((*store)->migrationInfo().has_value());
  EXPECT_EQ(pragmaText(**store, "PRAGMA journal_mode"), "wal");
  auto settings = (*store)->withConnection([](Database& db) {
    return db.queryRow("SELECT (SELECT foreign_keys FROM pragma_foreign_keys),"
                       "(SELECT timeout FROM pragma_busy_timeout),"
                       "(SELECT synchronous FROM pragma_synchronous)");
  });
  ASSERT_TRUE(settings && *settings);
  // Foreign keys are on, the timeout is 5000 ms, and 2 is SQLite's number for synchronous=FULL.
  // These settings belong to a connection, so they are read through the store's own one.
  EXPECT_EQ(**settings, (Row{std::int64_t{1}, std::int64_t{5000}, std::int64_t{2}}));
  (*store)->close();
  (*store)->close();

  // Opening it again finds the same database.
  auto again = openStoreWithHooks(root.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE((*again)->migrationInfo().has_value());
}

TEST(OpenStoreTest, ReadsTheLastUpgrade) {
  TempDir root;
  // The returned store is a temporary: it is destroyed, and so closed, before the next statement
  // edits the file.
  ASSERT_TRUE(openStoreWithHooks(root.path()));
  const std::string backupId = newID();
  // The store reports only rows with from_version above 0, so a new database shows no upgrade
  // until this sets 40. The schema version stays at 63, so the next open reads the row without
  // migrating.
  editDatabase(root.join("metadata.sqlite"),
               "UPDATE migration_history SET from_version=40,applied_at='2024-05-06T07:08:09.5Z',"
               "backup_id='" + backupId + "'");

  auto store = openStoreWithHooks(root.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->migrationInfo(), (MigrationInfo{40, 63, true, "2024-05-06T07:08:09.5Z"}));
}

TEST(OpenStoreTest, RefusesWhatIsNotADatabaseFileOfOurs) {
  TempDir outside;
  { std::ofstream(outside.join("metadata.sqlite")) << ""; }
  const std::string unrecognizedKind = "无法识别本地数据库，请保留原文件后检查";
  const std::string outsideRoot = "数据库路径超出数据目录，已停止访问";

  struct Case {
    std::string name;
    // Receives the database path; the companion files are reached by adding their suffix to it.
    std::function<void(const std::string& path)> plant;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "database_unrecognized",
       unrecognizedKind},
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "database_unrecognized", unrecognizedKind},
      {"text file", [](const std::string& p) { std::ofstream(p) << "not a database, just text\n"; },
       "database_integrity_failed", "数据库无法读取或已损坏，请保留原文件"},
      {"link out of the root",
       [&](const std::string& p) { fs::create_symlink(outside.join("metadata.sqlite"), p); },
       "database_unrecognized", outsideRoot},
      {"write-ahead log linked out of the root",
       [&](const std::string& p) { fs::create_symlink(outside.join("metadata.sqlite"), p + "-wal"); },
       "database_unrecognized", outsideRoot},
      {"write-ahead log that is a pipe",
       [](const std::string& p) {
         // Starts from a good database, so that the pipe is the one thing wrong. Closing the last
         // connection removes the log, which leaves its name free for mkfifo.
         ASSERT_TRUE(openStoreWithHooks(fs::path(p).parent_path().string()));
         ASSERT_EQ(::mkfifo((p + "-wal").c_str(), 0600), 0);
       },
       "database_unrecognized", unrecognizedKind},
      {"log index that is a directory", [](const std::string& p) { fs::create_directory(p + "-shm"); },
       "database_unrecognized", unrecognizedKind},
      {"log index linked to a file inside the root",
       [](const std::string& p) {
         std::ofstream(p + ".other") << "";
         // The target is inside the root, so the path check lets it through; the refusal comes
         // from the later check that a log file is a regular file and not a link.
         fs::create_symlink(p + ".other", p + "-shm");
       },
       "database_unrecognized", unrecognizedKind},
      {"journal link that leads nowhere",
       [&](const std::string& p) { fs::create_symlink(outside.join("gone"), p + "-journal"); },
       "database_unrecognized", outsideRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string path = root.join("metadata.sqlite");
    c.plant(path);
    // symlink_status does not follow links, so a planted link is recorded as a link, and a missing
    // log as not found.
    const auto before = fs::symlink_status(path + "-wal").type();
    expectStartupError(openStoreWithHooks(root.path()), c.code, c.message);
    // What was found is left as it was.
    EXPECT_EQ(fs::symlink_status(path + "-wal").type(), before);
  }
  // Neither link was written through: the outside file is still empty, and the target of the
  // dangling link was not created.
  EXPECT_EQ(fs::file_size(outside.join("metadata.sqlite")), 0u);
  EXPECT_FALSE(fs::exists(outside.join("gone")));
}

TEST(OpenStoreTest, AStoredProxyImportRecordThatCannotBeAuthenticatedStopsTheOpen) {
  TempDir root;
  ASSERT_TRUE(openStoreWithHooks(root.path()));
  editDatabase(root.join("metadata.sqlite"),
               "INSERT INTO proxy_imports(id,request_key,created_at,total,protected_record) "
               "VALUES('" + newID() + "','" + newID() + "','2024-01-01T00:00:00Z',1,x'00')");
  // The settings check comes before this one in the open, so this message also shows that it
  // passed.
  expectStartupError(openStoreWithHooks(root.path()), "database_integrity_failed",
                     "代理批次保护记录认证失败，请保留原文件");
}

TEST(OpenStoreTest, ADamagedSettingsRecordStopsTheOpen) {
  TempDir root;
  ASSERT_TRUE(openStoreWithHooks(root.path()));
  // The replacement is well-formed JSON, so it is the record's content that gets refused, not its
  // syntax.
  editDatabase(root.join("metadata.sqlite"), "UPDATE settings SET config_json='{\"defaultBrowser\":1}'");
  expectStartupError(openStoreWithHooks(root.path()), "database_integrity_failed",
                     "启动资源策略记录认证失败，请保留原文件");
}

// Blocks until `count` threads are queued for the lock.
void awaitWaiters(HandOffMutex& mu, std::size_t count) {
  while (mu.waiting() != count) std::this_thread::yield();
}

TEST(HandOffMutexTest, WaitersGetTheLockInTheOrderTheyCame) {
  HandOffMutex mu;
  std::mutex orderMu;
  std::vector<int> order;
  auto record = [&](int who) {
    std::lock_guard guard(orderMu);
    order.push_back(who);
  };

  mu.lock();
  std::vector<std::thread> threads;
  for (int who = 1; who <= 3; ++who) {
    threads.emplace_back([&, who] {
      std::lock_guard lock(mu);
      record(who);
    });
    // Each thread must be queued before the next one starts; otherwise the scheduler would decide
    // the order and the expected 1, 2, 3 would not be certain.
    awaitWaiters(mu, static_cast<std::size_t>(who));
  }
  // The holder lets go and asks again at once: it comes after everyone already waiting, where a
  // plain mutex would most likely let it straight back in.
  mu.unlock();
  // The unlock has already made thread 1 the holder, so this call queues behind those still
  // waiting, or finds the lock free once all three are done. Either way 0 is recorded last.
  mu.lock();
  record(0);
  mu.unlock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(mu.waiting(), 0u);

  // Free again: taken at once, also by the thread that had it last.
  mu.lock();
  mu.unlock();
}

TEST(HandOffMutexTest, NoWaiterIsLostAndNoTwoHoldTheLock) {
  HandOffMutex mu;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  int inside = 0;  // touched only under the lock; more than one at a time fails the test
  int overlaps = 0;
  long long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        // The counter is a plain int, so a second thread inside the lock would see 2 here and be
        // counted as an overlap.
        if (++inside != 1) ++overlaps;
        ++total;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  // All 8 * 2000 = 16000 rounds must be counted. A waiter that was never woken would show up
  // earlier, as a join that does not return.
  EXPECT_EQ(total, static_cast<long long>(kThreads) * kRounds);
  EXPECT_EQ(mu.waiting(), 0u);
}

}  // namespace
}  // namespace halvestra
