/*
 * Runs the closed-store count against real SQLite files in temporary directories. A helper builds
 * a profile with a chosen number of fitting cookies and applies an SQL edit that can spoil one.
 * The table test compares the count or the refusal for each case, then tries a directory without a
 * store and a cancelled context.
 */
#include "cookiebatch/sources/batch_candidate_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Microseconds since 1601 of a whole Unix second.
int64_t chromiumTime(int64_t unixSeconds) { return (unixSeconds + 11644473600) * 1000000; }

// A profile directory whose cookie store holds `rows` fitting cookies, then runs `edit` on it.
std::string profileWith(const std::string& root, int rows, const std::string& edit) {
  // Default/Network/Cookies is Chromium's own layout, which the lookup under test has to find.
  const std::string dir = root + "/profile";
  std::filesystem::create_directories(dir + "/Default/Network");
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((dir + "/Default/Network/Cookies").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE cookies(host_key TEXT,name TEXT,value TEXT,encrypted_value BLOB,is_persistent INTEGER,"
      "has_expires INTEGER,expires_utc INTEGER,top_frame_site_key TEXT);";
  // 4102444800 is the start of 2100, so the cookies stay unexpired while the tests run.
  const std::string future = std::to_string(chromiumTime(4102444800));
  // The recursive query yields its first row even for a count of 0, so the final WHERE drops it to
  // leave an empty table. Names run c1, c2 and so on, which lets an edit pick one row.
  sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
         ") INSERT INTO cookies SELECT '.example.test','c'||i,'secret',x'',1,1," + future + ",'' FROM n WHERE " +
         std::to_string(rows) + ">0;";
  // Appended last, so it acts on the rows already inserted.
  sql += edit;
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  // Closed before the path is returned, because the code under test expects a store at rest.
  sqlite3_close(db);
  return dir;
}

TEST(BatchCandidateClosedRecords, countsOnlyAStoreTheBatchCanRepresent) {
  const int64_t past = chromiumTime(1000000000);
  struct row {
    const char* name;
    int rows;
    std::string edit;
    int64_t want;  // 0: refused
  };
  // Counts 0, 1, 1000 and 1001 sit on both sides of the two limits. The spoiled cases change one
  // cookie of three, which shows that a single unfit row refuses the whole store.
  const std::vector<row> rows = {
      {"one", 1, "", 1},
      {"a thousand", 1000, "", 1000},
      {"a thousand and one", 1001, "", 0},
      {"none", 0, "", 0},
      {"a session cookie", 3, "UPDATE cookies SET is_persistent=0,has_expires=0 WHERE name='c2';", 0},
      {"an expired cookie", 3, "UPDATE cookies SET expires_utc=" + std::to_string(past) + " WHERE name='c2';", 0},
      {"no expiry flag", 3, "UPDATE cookies SET has_expires=0 WHERE name='c2';", 0},
      {"a partitioned cookie", 3, "UPDATE cookies SET top_frame_site_key='https://top.test' WHERE name='c2';", 0},
      {"a null partition key", 3, "UPDATE cookies SET top_frame_site_key=NULL WHERE name='c2';", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    halvestra::testing::TempDir home;
    const std::string dir = profileWith(home.path(), r.rows, r.edit);
    auto counted = batchCandidateClosedRecords(Context::background(), dir);
    if (r.want > 0) {
      // ASSERT stops here on a refusal, so the next line does not dereference a missing count.
      ASSERT_TRUE(counted) << counted.error().message();
      EXPECT_EQ(*counted, r.want);
    } else {
      ASSERT_FALSE(counted);
      const apiError* e = findApiError(counted.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, "cookie_batch_candidate_contract_invalid");
    }
  }
  // A directory without a store, and an ended context, are refused as well.
  halvestra::testing::TempDir empty;
  EXPECT_FALSE(batchCandidateClosedRecords(Context::background(), empty.path()));
  halvestra::testing::TempDir home;
  // This store would be counted, so the refusal below can only come from the cancelled context.
  const std::string dir = profileWith(home.path(), 1, "");
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(batchCandidateClosedRecords(ended, dir));
}

}  // namespace
}  // namespace halvestra
