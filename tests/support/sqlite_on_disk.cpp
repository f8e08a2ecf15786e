#include "tests/support/sqlite_on_disk.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "tests/support/waits.h"

namespace halvestra::testing {

int64_t countOnDisk(const std::string& path, const std::string& query) {
  // immutable: the file is read as it lies, without the locks of the browser that holds it.
  const std::string uri = "file:" + path + "?immutable=1";
  sqlite3* db = nullptr;
  int64_t n = -1;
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
  for (const auto until = std::chrono::steady_clock::now() + kEventBound; countOnDisk(path, query) < n;) {
    if (std::chrono::steady_clock::now() > until) {
      reportBoundReached(std::to_string(n) + " of (" + query + ") in " + path);
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace halvestra::testing
