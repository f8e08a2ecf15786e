// A store on a fresh database in a temporary data root, with small helpers for reading and
// writing it directly, for the record families' unit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "tests/support/temp_dir.h"

namespace halvestra {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openStoreWithHooks(root.path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  void TearDown() override { setClockForTesting({}); }

  // Stops the clock: a version written without moving past the stored one would repeat.
  void freezeClock() {
    const auto frozen = std::chrono::system_clock::now();
    setClockForTesting([frozen] { return frozen; });
  }

  Row row(const std::string& sql, std::vector<SqlValue> args = {}) {
    return store->withConnection([&](Database& db) {
      auto r = db.queryRow(sql, args);
      return r && *r ? **r : Row{};
    });
  }
  std::vector<Row> rows(const std::string& sql, std::vector<SqlValue> args = {}) {
    return store->withConnection([&](Database& db) {
      auto r = db.query(sql, args);
      return r ? *r : std::vector<Row>{};
    });
  }
  // The first column of the first row as an integer; -1 when there is none.
  int64_t count(const std::string& sql, std::vector<SqlValue> args = {}) {
    Row r = row(sql, std::move(args));
    return r.empty() || !std::holds_alternative<int64_t>(r[0]) ? -1 : std::get<int64_t>(r[0]);
  }
  std::string text(const std::string& sql, std::vector<SqlValue> args = {}) {
    Row r = row(sql, std::move(args));
    return r.empty() || !std::holds_alternative<std::string>(r[0]) ? std::string() : std::get<std::string>(r[0]);
  }
  int64_t auditCount() { return count("SELECT count(*) FROM audit"); }

  // Without arguments the text may hold several statements; with arguments it is one.
  void exec(const std::string& sql, std::vector<SqlValue> args = {}) {
    auto r = store->withConnection([&](Database& db) -> Result<void> {
      if (args.empty()) return db.exec(sql);
      auto changed = db.execute(sql, args);
      if (!changed) return fail(changed.error());
      return {};
    });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  halvestra::testing::TempDir root;
  std::unique_ptr<Store> store;
};

}  // namespace halvestra
