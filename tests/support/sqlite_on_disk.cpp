/*
 * Reads counts from a SQLite file as it lies on disk, and puts rollback journals beside such a
 * file. awaitCountOnDisk repeats countOnDisk, each time over a new connection, until enough rows
 * are there or the bound passes. Both journal functions take the bytes of a journal from a scratch
 * copy and write them next to the original, which is itself only read.
 */
#include "tests/support/sqlite_on_disk.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/waits.h"

namespace halvestra::testing {

int64_t countOnDisk(const std::string& path, const std::string& query) {
  // immutable: the file is read as it lies, without the locks of the browser that holds it.
  const std::string uri = "file:" + path + "?immutable=1";
  sqlite3* db = nullptr;
  int64_t n = -1;
  // A failed open can still leave a handle in db, so the close below stands outside this branch.
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

bool awaitCountOnDisk(const std::string& path, const std::string& query, int64_t n) {
  using namespace std::chrono_literals;
  // An unreadable file counts as -1, so for n of 0 or more it is waited for like missing rows:
  // with n = 2, counts of -1, 0 and 2 end the wait at the third look.
  for (const auto until = std::chrono::steady_clock::now() + kEventBound; countOnDisk(path, query) < n;) {
    if (std::chrono::steady_clock::now() > until) {
      reportBoundReached(std::to_string(n) + " of (" + query + ") in " + path);
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

namespace {

// The journal a persisted commit leaves on a copy of the file, as bytes.
std::string persistedJournalOf(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string copy = path + ".journal-source";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  std::string failure;
  // Setting user_version is the write whose commit leaves the journal; PERSIST zeroes the
  // journal's header instead of deleting the file.
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=PERSIST; PRAGMA user_version=4242;", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    failure = std::string("persisted write on ") + copy + ": " + sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  std::ifstream in(copy + "-journal", std::ios::binary);
  std::string journal{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(copy);
  fs::remove(copy + "-journal");
  if (failure.empty() && (journal.size() < 1024 || journal[0] != '\0')) failure = "no persisted journal from " + copy;
  if (!failure.empty()) throw std::runtime_error(failure);
  return journal;
}

void putJournal(const std::string& path, const std::string& journal) {
  std::ofstream out(path + "-journal", std::ios::binary | std::ios::trunc);
  out << journal;
  // The flush brings a write error out here; the stream's destructor would drop it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path + "-journal");
}

}  // namespace

void leaveInertJournal(const std::string& path) { putJournal(path, persistedJournalOf(path)); }

void leaveLiveJournal(const std::string& path) {
  std::string journal = persistedJournalOf(path);
  static constexpr unsigned char magic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  // Eight bytes replace eight, so everything after them keeps its offset.
  journal.replace(0, sizeof magic, reinterpret_cast<const char*>(magic), sizeof magic);
  putJournal(path, journal);
}

}  // namespace halvestra::testing
