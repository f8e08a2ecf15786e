// A store on a fresh database with small helpers for the tag, relation and template tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/records.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "core/tag_relations.h"
#include "tests/support/temp_dir.h"

namespace halvestra::tagtest {

// Gives tests a way to plant profiles without the profile service, and readers for both places
// that hold a profile's tags: the list in config_json and the profile_tags rows. The two are read
// separately so that a test can show they agree.
class StoreFixture : public StoreTest {
 protected:
  // A stored profile with the given tags and their relation rows, as a profile writer leaves it.
  std::string addProfile(const std::vector<std::string>& tags, bool deleted = false) {
    ProfileInput in;
    in.name = "p";
    in.tags = tags;
    Settings defaults;
    EXPECT_TRUE(normalize(in, defaults));
    const std::string id = newID();
    const std::string stamp = now();
    // The profile row and its relation rows are written in one transaction, so a profile is not
    // committed with only one of the two.
    auto r = store->withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db, "BEGIN");
      if (!tx) return fail(tx.error());
      // One stamp serves as creation time, version and, for a binned profile, deletion time. A
      // live profile binds NULL as deleted_at.
      const SqlValue args[] = {id, json::write(json::toValue(in)), stamp, stamp,
                               deleted ? SqlValue(stamp) : SqlValue()};
      auto ins = db.execute(
          "INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
          "VALUES(?,'p',NULL,NULL,?,?,?,?)",
          args);
      if (!ins) return fail(ins.error());
      if (auto s = syncProfileTagsTx(db, id, in.tags); !s) return s;
      return tx->commit();
    });
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  std::vector<std::string> profileTags(const std::string& id) {
    // Reads only the stored JSON. A config that does not parse, or one with no "tags", gives an
    // empty list and no test failure.
    auto config = json::parse(text("SELECT config_json FROM profiles WHERE id=?", {id}));
    std::vector<std::string> out;
    if (!config) return out;
    if (const json::Value* tags = config->find("tags")) {
      for (const json::Value& t : tags->items()) out.push_back(t.asString());
    }
    return out;
  }
  // The profile's relation rows as "name@ordinal", in ordinal order.
  std::vector<std::string> relations(const std::string& id) {
    std::vector<std::string> out;
    // The name comes from the tags row by id, so a rename shows here even if the profile's JSON
    // were left behind.
    for (const Row& r : rows("SELECT t.name,pt.ordinal FROM profile_tags pt JOIN tags t ON t.id=pt.tag_id "
                             "WHERE pt.profile_id=? ORDER BY pt.ordinal",
                             {id})) {
      out.push_back(std::get<std::string>(r[0]) + "@" + std::to_string(std::get<int64_t>(r[1])));
    }
    return out;
  }
  std::string profileStamp(const std::string& id) { return text("SELECT updated_at FROM profiles WHERE id=?", {id}); }

  static void expectApiError(const Error& err, int status, const std::string& message) {
    // ASSERT_NE needs a function returning void and leaves only this helper, so the calling test
    // continues. It also keeps the null pointer from being read below.
    const apiError* e = findApiError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Message, message);
  }
};

}  // namespace halvestra::tagtest
