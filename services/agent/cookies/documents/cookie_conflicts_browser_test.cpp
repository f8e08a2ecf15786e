// Presence of conflict keys and the conflict plans on cookie stores Debian's Chromium wrote, and
// on copies of them edited with sqlite3.
#include "cookies/documents/cookie_conflicts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace cookietest;

// Joins status, code and message so that a test can compare a refusal as one string. An error
// without an apiError gets the prefix "plain", which keeps it from passing for one.
std::string failure(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain " + e.message();
}

// Gives each test its own temporary folder and builds the user-data directories inside it.
// Inspections go through one helper that can also hand back the presence flags.
class CookieConflictStore : public ::testing::Test {
 protected:
  // A user-data folder holding a copy of Chromium's store, edited by the statements given.
  std::string storeWith(const std::string& edits = "") {
    // The counter gives every store a new folder (u1, u2 and so on), so one test can hold several
    // stores side by side.
    const std::string userData = dir.join("u" + std::to_string(++made));
    placeStore(userData);
    if (!edits.empty()) sqliteEdit(database(userData), edits);
    return userData;
  }
  static std::string database(const std::string& userData) { return userData + "/Default/Cookies"; }
  // Counts with a query of its own, so the expected number doesn't come from the code under test.
  int64_t rows(const std::string& userData) {
    return std::stoll(sqliteOut(database(userData), "SELECT COUNT(*) FROM cookies"));
  }
  Result<cookieConflictPreview> inspect(const std::string& userData, const std::vector<cookieConflictKey>& keys,
                                        cookieConflictPresence* presence = nullptr) {
    return inspectCookieConflictsWithPresence(Context::background(), userData, keys,
                                              [&](cookieConflictPresence& set) {
                                                // Copied, since the set belongs to the inspection.
                                                // The receiver runs on success only, so after a
                                                // refusal the caller's map is unchanged.
                                                if (presence) *presence = set;
                                              });
  }
  testing::TempDir dir;
  int made = 0;
};

TEST_F(CookieConflictStore, CountsKeysTheStoreHolds) {
  const std::string userData = storeWith();
  const std::string before = sha256File(database(userData));
  const auto mtime = fs::last_write_time(database(userData));
  cookieConflictPresence presence;
  // "A.TEST" folds onto "a.test", which leaves 6 unique keys of 7. Three are in the store:
  // "persistent", "domain" and "c0". The other three miss by the case of the name, by the path, or
  // by the host. The leading dot of ".a.test" is part of the host and has to match.
  auto p = inspect(userData,
                   {{"a.test", "/", "persistent"},
                    {"A.TEST", "/", "persistent"},
                    {".a.test", "/", "domain"},
                    {"h0.test", "/", "c0"},
                    {"h0.test", "/", "C0"},
                    {"h0.test", "/x", "c0"},
                    {"x.test", "/", "y"}},
                   &presence);
  ASSERT_TRUE(p) << failure(p.error());
  EXPECT_EQ(p->sourceCount, 7);
  EXPECT_EQ(p->sourceUniqueCount, 6);
  EXPECT_EQ(p->sourceDuplicateCount, 1);
  EXPECT_EQ(p->existingKeyCount, 3);
  EXPECT_EQ(p->candidateNewCount, 3);
  EXPECT_TRUE(p->targetExists);
  // This counts every row of the store, not just those that match a key.
  EXPECT_EQ(p->targetCookieCount, rows(userData));
  EXPECT_EQ(p->targetSHA256, before);
  // The map holds normalized keys, so lookups here have to use the lower-case host.
  EXPECT_TRUE(presence.at({"a.test", "/", "persistent"}));
  EXPECT_FALSE(presence.at({"h0.test", "/", "C0"}));
  // Read only: the same bytes and the same modification time.
  EXPECT_EQ(sha256File(database(userData)), before);
  EXPECT_EQ(fs::last_write_time(database(userData)), mtime);
}

TEST_F(CookieConflictStore, UpperCaseHostsAndRepeatedRowsCountOnce) {
  // One stored host is put in upper case, and the "c2" row is added twice more, each time with
  // another source_port. Several rows then share one host, name and path.
  const std::string userData = storeWith(
      "UPDATE cookies SET host_key='H0.TEST' WHERE host_key='h0.test' AND name='c1';"
      "CREATE TEMP TABLE t AS SELECT * FROM cookies WHERE host_key='h0.test' AND name='c2';"
      "UPDATE t SET source_port=source_port+1; INSERT INTO cookies SELECT * FROM t;"
      "UPDATE t SET source_port=source_port+1; INSERT INTO cookies SELECT * FROM t;");
  auto p = inspect(userData, {{"h0.test", "/", "c1"}, {"h0.test", "/", "c2"}});
  ASSERT_TRUE(p) << failure(p.error());
  // The stored "H0.TEST" is lower-cased before the lookup. A repeated row finds its key already
  // flagged and adds nothing, so two keys give 2 however many rows hold them.
  EXPECT_EQ(p->existingKeyCount, 2);
  EXPECT_EQ(p->candidateNewCount, 0);
  EXPECT_EQ(p->targetCookieCount, rows(userData));
}

// A missing database is a normal result and not an error: the receiver still gets the set, with
// all flags false.
TEST_F(CookieConflictStore, NoDatabaseCountsEveryKeyNewAndCreatesNothing) {
  const std::string userData = dir.join("empty-profile");
  fs::create_directories(userData);
  cookieConflictPresence presence;
  auto p = inspect(userData, {{"a.test", "/", "x"}, {"A.test", "/", "x"}}, &presence);
  ASSERT_TRUE(p) << failure(p.error());
  EXPECT_FALSE(p->targetExists);
  EXPECT_EQ(p->targetCookieCount, 0);
  EXPECT_EQ(p->existingKeyCount, 0);
  // Both hosts fold to "a.test", so two source keys make one new key.
  EXPECT_EQ(p->candidateNewCount, 1);
  EXPECT_EQ(p->targetSHA256, "");
  EXPECT_EQ(presence.size(), 1u);
  // The inspection must not leave a database or any other file behind in the profile.
  EXPECT_TRUE(fs::is_empty(userData));
}

TEST_F(CookieConflictStore, RefusesUnreadableStoresAndRows) {
  // CREATE TABLE ... AS keeps the rows but not the NOT NULL constraints.
  const std::string loose = "CREATE TABLE c2 AS SELECT * FROM cookies; DROP TABLE cookies; ALTER TABLE c2 RENAME TO cookies;";
  // An empty want means that the inspection has to succeed; otherwise it is the whole text built
  // by failure().
  struct Case {
    const char* what;
    std::string edits;
    std::string want;
  };
  // The NULLs are put in the row with the lowest rowid and in the one with the highest, so rows
  // have to be checked through to the end. For the long texts, hex(zeroblob(1025)) gives 2050
  // zeros and replacing each pair gives 1025 letters. That is one byte over the name limit, while
  // 1024 passes; the host limit for stored rows is 4096 bytes.
  const std::vector<Case> cases = {
      {"a NULL name", loose + "UPDATE cookies SET name=NULL WHERE rowid=(SELECT min(rowid) FROM cookies);",
       "400 invalid_input 浏览器 Cookie 条目无效或过大"},
      {"a NULL path", loose + "UPDATE cookies SET path=NULL WHERE rowid=(SELECT max(rowid) FROM cookies);",
       "400 invalid_input 浏览器 Cookie 条目无效或过大"},
      {"a name of 1025 bytes",
       "UPDATE cookies SET name=substr(replace(hex(zeroblob(1025)),'00','n'),1,1025) WHERE name='c3';",
       "400 invalid_input 浏览器 Cookie 条目无效或过大"},
      {"a host of 4097 bytes",
       "UPDATE cookies SET host_key=substr(replace(hex(zeroblob(4097)),'00','h'),1,4097) WHERE name='c4' AND host_key='h0.test';",
       "400 invalid_input 浏览器 Cookie 条目无效或过大"},
      {"a name of 1024 bytes passes",
       "UPDATE cookies SET name=substr(replace(hex(zeroblob(1024)),'00','n'),1,1024) WHERE name='c5';", ""},
      {"no path column", "ALTER TABLE cookies RENAME COLUMN path TO p;",
       "400 invalid_input 浏览器 Cookie 格式暂不支持或文件不可读取"},
  };
  for (const Case& c : cases) {
    const std::string userData = storeWith(c.edits);
    // The key asked for has nothing to do with the edited row: one bad row refuses the inspection
    // whichever keys are wanted.
    auto p = inspect(userData, {{"a.test", "/", "persistent"}});
    EXPECT_EQ(p ? "" : failure(p.error()), c.want) << c.what;
  }
  // A file that exists but is no database is refused, unlike a missing one, which counts as an
  // absent target.
  const std::string text = dir.join("text");
  putText(text + "/Default/Cookies", "not a database");
  auto p = inspect(text, {{"a.test", "/", "persistent"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(failure(p.error()), "400 invalid_input 浏览器 Cookie 格式暂不支持或文件不可读取");
}

// Covers both ways the second look can differ: the file is gone, or another readable store lies at
// the same path and only its digest gives it away.
TEST_F(CookieConflictStore, AStoreChangedBeforeTheSecondLookIsRefused) {
  for (bool removed : {false, true}) {
    const std::string userData = storeWith();
    const std::string path = database(userData);
    // Deleting the "c0" rows gives a valid store with other bytes, so its digest differs from the
    // first one.
    const std::string other = storeWith("DELETE FROM cookies WHERE name='c0';");
    int reads = 0;
    // The first call passes without a change and the second alters the file, so the first
    // inspection still sees the original store.
    setCookieStateProbeForTesting([&](const std::string&) {
      if (++reads != 2) return;
      if (removed) {
        fs::remove(path);
      } else {
        fs::copy_file(database(other), path, fs::copy_options::overwrite_existing);
      }
    });
    auto p = inspect(userData, {{"a.test", "/", "persistent"}});
    // Cleared before the assertions, since ASSERT_FALSE leaves the test at once and the probe
    // holds references to local variables.
    setCookieStateProbeForTesting(nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(failure(p.error()), "409 conflict Cookie 文件已变化，请重新预检") << removed;
  }
}

TEST_F(CookieConflictStore, AnEndedContextEndsTheInspection) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so the inspection ends at its first look at the context, ahead of
  // any look at the file.
  cancel();
  auto p = inspectCookieConflictsWithPresence(ctx, storeWith(), {{"a.test", "/", "persistent"}});
  ASSERT_FALSE(p);
  // The context's error is passed on as it is, without an apiError, so callers can tell it from a
  // refusal.
  EXPECT_EQ(findApiError(p.error()), nullptr);
}

// Varies only what decides the key in these tests: domain, subdomain flag and name. The path is
// always "/".
cookieInputRecord record(std::string domain, bool sub, std::string name) {
  return {std::move(domain), sub, "/", false, false, 1900000000, std::move(name), "v"};
}

TEST_F(CookieConflictStore, PlansUnderBothPolicies) {
  const std::string userData = storeWith();
  const std::string sha = sha256File(database(userData));
  // These two differ in the subdomain flag alone. It puts a dot before the host, so they are two
  // keys and not a refused duplicate.
  const std::vector<cookieInputRecord> fresh = {record("new.test", false, "a"), record("new.test", true, "a")};
  // The first record is new; the other two are in the store as "a.test" and ".a.test".
  const std::vector<cookieInputRecord> mixed = {record("new.test", false, "a"), record("A.test", false, "persistent"),
                                                record("a.test", true, "domain")};

  auto all = planCookieConflictWrite(Context::background(), userData, fresh, "reject");
  ASSERT_TRUE(all) << failure(all.error());
  EXPECT_EQ(all->candidateCount, 2);
  EXPECT_EQ(all->skippedCount, 0);
  // The plan carries the digest of the store it was compared with, which ties it to that state of
  // the file.
  EXPECT_EQ(all->targetSHA256, sha);

  auto refused = planCookieConflictWrite(Context::background(), userData, mixed, "reject");
  ASSERT_FALSE(refused);
  // The message names the number of keys found, 2 of the 3 here.
  EXPECT_EQ(failure(refused.error()),
            "409 cookie_rehearsal_conflict 目标已有 2 个同键 Cookie；采用同键冲突即拒绝，未创建副本或修改原环境");
  auto one = planCookieConflictWrite(Context::background(), userData, {mixed[1]}, "reject");
  ASSERT_FALSE(one);
  EXPECT_EQ(failure(one.error()),
            "409 cookie_rehearsal_conflict 目标已有 1 个同键 Cookie；采用同键冲突即拒绝，未创建副本或修改原环境");

  // The same input under the other policy: 3 records less 1 candidate makes 2 skipped, and the one
  // left is the new host's.
  auto skipped = planCookieConflictWrite(Context::background(), userData, mixed, "skip_existing");
  ASSERT_TRUE(skipped) << failure(skipped.error());
  EXPECT_EQ(skipped->sourceCount, 3);
  EXPECT_EQ(skipped->candidateCount, 1);
  EXPECT_EQ(skipped->skippedCount, 2);
  ASSERT_EQ(skipped->records.size(), 1u);
  EXPECT_EQ(skipped->records[0].domain, "new.test");

  // Skipping every record is still a success, with an empty list; a caller has to expect a plan
  // that has nothing to write.
  auto none = planCookieConflictWrite(Context::background(), userData, {mixed[1], mixed[2]}, "skip_existing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->candidateCount, 0);
  EXPECT_EQ(none->skippedCount, 2);
  EXPECT_TRUE(none->records.empty());

  const std::string empty = dir.join("no-store");
  fs::create_directories(empty);
  // Without a database no key can be present, so even "reject" selects every position.
  auto selection = planCookieConflictSelection(Context::background(), empty,
                                               {{"a.test", "/", "persistent"}, {"b.test", "/", "x"}}, "reject");
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->positions, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(selection->targetSHA256, "");
}

}  // namespace
}  // namespace halvestra
