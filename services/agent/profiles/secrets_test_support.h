// A store on a fresh database, a private sealing key and a profile to keep secrets for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra::secretstest {

// The store inherited from StoreTest, with the environment pointed at a temporary home. The order
// of the members matters: homeVar reads home.path() while it is being constructed, and destruction
// runs in reverse, so both variables are released before the directory.
class SecretsFixture : public StoreTest {
 protected:
  platform::testing::TempDir home;
  platform::testing::ScopedEnv homeVar{"HOME", home.path()};
  platform::testing::ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};


  std::string createProfile(const std::string& platform = "", const std::string& username = "") {
    ProfileInput in;
    in.name = "p" + newID().substr(0, 8);
    in.platform = platform;
    in.platformUsername = username;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    // ASSERT needs a void function, so a failed save is recorded with EXPECT and the caller gets
    // an empty id.
    return p ? p->id : std::string();
  }

  void setAccount(const std::string& id, const std::string& platform, const std::string& username) {
    auto p = getProfile(*store, id);
    ASSERT_TRUE(p) << p.error().message();
    // The input starts from defaults and takes over only the name, so any other field set earlier
    // is passed to saveProfile at its default.
    ProfileInput in;
    in.name = p->name;
    in.platform = platform;
    in.platformUsername = username;
    ASSERT_TRUE(saveProfile(*store, id, in));
  }

  Row row(const std::string& sql, std::vector<SqlValue> args = {}) {
    return store->withConnection([&](Database& db) {
      auto r = db.queryRow(sql, args);
      // A failed query and a query without rows both come back as an empty Row.
      return r && *r ? **r : Row{};
    });
  }
  int64_t count(const std::string& sql, std::vector<SqlValue> args = {}) {
    Row r = row(sql, std::move(args));
    // -1 cannot be a real count, so a broken query does not pass for zero. A first column that is
    // not an integer makes std::get throw.
    return r.empty() ? -1 : std::get<int64_t>(r[0]);
  }
  std::string text(const std::string& sql, std::vector<SqlValue> args = {}) {
    Row r = row(sql, std::move(args));
    // NULL, a column of another type and a missing row all read as empty text.
    return r.empty() || !std::holds_alternative<std::string>(r[0]) ? std::string() : std::get<std::string>(r[0]);
  }
  void exec(const std::string& sql, std::vector<SqlValue> args = {}) {
    auto r = store->withConnection([&](Database& db) { return db.execute(sql, args); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t audits() { return count("SELECT count(*) FROM audit"); }
  std::string profileStamp(const std::string& id) { return text("SELECT updated_at FROM profiles WHERE id=?", {id}); }
  // Audit rows that carry the text anywhere.
  int64_t auditsMentioning(const std::string& needle) {
    // The columns are joined without a separator, so a match may also span two neighbours.
    return count("SELECT count(*) FROM audit WHERE instr(action||entity_type||entity_id||detail,?)>0", {needle});
  }

  static void expectApiError(const Error& err, int status, const std::string& message) {
    const apiError* e = findApiError(err);
    // Stops only this helper, before the pointer is used; the calling test goes on.
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Message, message);
  }
};

}  // namespace halvestra::secretstest
