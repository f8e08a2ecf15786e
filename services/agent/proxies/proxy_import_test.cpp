/*
 * Exercises proxy import against a real store, from preview through commit, replay, lookup and
 * history to the checks at database open and around a migration. Batches come from shared row
 * builders, go in under request keys, and the outcome is judged by the returned value, exact error
 * codes and messages, and direct SQL counts. Damage and bulk filler are written by raw SQL,
 * bypassing the import code, so that the readers alone have to notice them. Tests that need an
 * intact receipt import it first and alter the table afterwards.
 */
#include "proxies/proxy_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/proxy_import_auth.h"
#include "proxies/proxy_test_support.h"

namespace halvestra::proxytest {
namespace {

proxyImportRow importRow(int64_t line, std::string name = "p", std::string user = "", std::string pass = "") {
  proxyImportRow r;
  r.sourceLine = line;
  r.proxy.name = std::move(name);
  r.proxy.scheme = "http";
  r.proxy.host = "127.0.0.1";
  r.proxy.port = 3128;
  r.proxy.username = std::move(user);
  r.proxy.password = std::move(pass);
  return r;
}

// Source lines run from 1 upwards without repeats, as a valid batch needs. Odd indices carry a
// username and a distinct password, so batch(50) has 25 rows with credentials, indices 1 to 49,
// and batch(1) has none.
std::vector<proxyImportRow> batch(size_t n) {
  std::vector<proxyImportRow> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(i % 2 == 0 ? importRow(static_cast<int64_t>(i + 1), "p" + std::to_string(i))
                             : importRow(static_cast<int64_t>(i + 1), "p" + std::to_string(i), "u", "secret-" + std::to_string(i)));
  }
  return out;
}

// A null result ends only this helper, because ASSERT_NE returns from the function it stands in;
// the calling test then goes on. Code and message are matched exactly, so changing either text
// breaks these tests.
void expectApi(const Error& err, int status, const std::string& code, const std::string& message) {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

class ProxyImport : public ProxyStoreTest {
 protected:
  Result<proxyImportFacts> import(const std::string& key, const std::vector<proxyImportRow>& in) {
    return importProxies(*store, Context::background(), key, in);
  }
  // Runs the check over all stored receipts. Callers look only at success or failure, not at the
  // returned string.
  Result<std::string> openTimeCheck() {
    return store->withConnection([](Database& db) { return authenticateProxyImports(Context::background(), db); });
  }
};

TEST_F(ProxyImport, WholeBatchRefusalsInPreviewAndImportAlike) {
  // Builds rows that differ only in their source line, so a refusal can come only from the line
  // numbers.
  auto withLines = [](std::vector<int64_t> lines) {
    std::vector<proxyImportRow> out;
    for (int64_t l : lines) out.push_back(importRow(l));
    return out;
  };
  // Each case breaks one batch rule while the rest stays valid. 51 and 1000001 lie just past the
  // upper limits, and the last key is 32 upper-case hex digits, which must be refused rather than
  // lowered.
  struct Case {
    const char* name;
    std::string key;
    std::vector<proxyImportRow> rows;
  } cases[] = {
      {"no rows", newID(), {}},
      {"51 rows", newID(), batch(51)},
      {"line 0", newID(), withLines({0})},
      {"repeated line", newID(), withLines({1, 1})},
      {"falling line", newID(), withLines({2, 1})},
      {"line above a million", newID(), withLines({1000001})},
      {"upper-case key", std::string(32, 'A'), batch(1)},
  };
  for (const Case& c : cases) {
    auto p = previewProxyImport(c.key, c.rows);
    ASSERT_FALSE(p) << c.name;
    expectApi(p.error(), 400, "invalid_input", std::string(proxyImportBatchMessage));
    auto i = import(c.key, c.rows);
    ASSERT_FALSE(i) << c.name;
    expectApi(i.error(), 400, "invalid_input", std::string(proxyImportBatchMessage));
  }
  // Checked once after the loop: a single proxy left behind by any refused import would show here.
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 0);
}

TEST_F(ProxyImport, PreviewMarksBadRowsThatMakeTheImportRefuseTheBatch) {
  // Row 3 needs only trimming and lower-casing, row 7 has a username without a password, and row 9
  // asks to clear credentials, which an import row may not do. The gaps between 3, 7 and 9 are
  // allowed, since lines must rise but need not be consecutive.
  std::vector<proxyImportRow> in = {importRow(3, "  a  "), importRow(7, "b", "user", ""), importRow(9, "c")};
  in[2].proxy.clearCredentials = true;
  in[0].proxy.scheme = " HTTP ";
  auto p = previewProxyImport(newID(), in);
  ASSERT_TRUE(p) << p.error().message();
  // Comparing the whole JSON also pins the field order and shows that an invalid row keeps only
  // its source line; its name, host and port are blanked, not echoed.
  EXPECT_EQ(json::write(json::toValue(*p)),
            R"({"total":3,"valid":1,"invalid":2,"rows":[)"
            R"({"sourceLine":3,"valid":true,"name":"a","scheme":"http","host":"127.0.0.1","port":3128,"hasCredentials":false,"error":""},)"
            R"({"sourceLine":7,"valid":false,"name":"","scheme":"","host":"","port":0,"hasCredentials":false,"error":"名称、协议、主机、端口或成对凭据无效"},)"
            R"({"sourceLine":9,"valid":false,"name":"","scheme":"","host":"","port":0,"hasCredentials":false,"error":"名称、协议、主机、端口或成对凭据无效"}]})");
  // The same rows that preview reports one by one are refused as a whole here, so the valid row 3
  // is not stored either.
  auto i = import(newID(), in);
  ASSERT_FALSE(i);
  expectApi(i.error(), 400, "invalid_input", std::string(proxyImportBatchMessage));
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 0);
}

TEST_F(ProxyImport, FiftyRowsCommitTogetherAndRepeatsReplay) {
  const std::string key = newID();
  const int64_t audits = auditCount();
  auto first = import(key, batch(50));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->total, 50);
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 50);
  EXPECT_EQ(count("SELECT count(*) FROM proxies WHERE credentials IS NOT NULL"), 25);
  EXPECT_EQ(count("SELECT count(*) FROM proxy_imports"), 1);
  // 50 audit rows for the proxies plus one for the batch.
  EXPECT_EQ(auditCount(), audits + 51);
  // No password is stored in the clear.
  EXPECT_EQ(count("SELECT count(*) FROM proxies WHERE instr(CAST(credentials AS TEXT),'secret-')>0"), 0);

  // Surrounding blanks and the scheme's case normalize away: the same batch.
  std::vector<proxyImportRow> spaced = batch(50);
  spaced[0].proxy.name = " " + spaced[0].proxy.name + " ";
  spaced[1].proxy.scheme = "HTTP";
  for (const auto& again : {batch(50), spaced}) {
    auto replay = import(key, again);
    ASSERT_TRUE(replay) << replay.error().message();
    // Equal JSON means the replay returned the first import's id, time and proxy ids, not a fresh
    // result.
    EXPECT_EQ(json::write(json::toValue(*replay)), json::write(json::toValue(*first)));
  }
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 50);
  EXPECT_EQ(auditCount(), audits + 51);

  std::vector<proxyImportRow> otherPassword = batch(50);
  // Index 1 is a row with credentials. Only its password changes, so the conflict shows that the
  // input comparison covers passwords too.
  otherPassword[1].proxy.password = "changed";
  auto refused = import(key, otherPassword);
  ASSERT_FALSE(refused);
  expectApi(refused.error(), 409, "conflict", "请求键已用于不同代理批次，不会重复创建");

  // Rows are never compared with stored proxies: a new key creates a second set.
  ASSERT_TRUE(import(newID(), batch(50)));
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 100);

  auto found = store->withConnection([&](Database& db) { return proxyImportLookup(Context::background(), db, key); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->facts.id, first->id);
  auto missing = store->withConnection([&](Database& db) { return proxyImportLookup(Context::background(), db, newID()); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<NoRow>(missing.error()));
  EXPECT_TRUE(openTimeCheck());
}

TEST_F(ProxyImport, AnAlteredReceiptBlocksItsKeyTheHistoryAndTheOpen) {
  const std::string key = newID();
  ASSERT_TRUE(import(key, batch(2)));
  ASSERT_TRUE(import(newID(), batch(3)));
  // The subquery finds the row by its key when each change runs, so it depends on the original key
  // having been restored after the previous case.
  const std::string target = "(SELECT id FROM proxy_imports WHERE request_key='" + key + "')";
  struct Case {
    const char* name;
    std::string change;
  } cases[] = {
      {"a byte of the seal", "UPDATE proxy_imports SET protected_record=substr(protected_record,1,40)||"
                             "X'00'||substr(protected_record,42) WHERE id=" + target},
      {"the stamp", "UPDATE proxy_imports SET created_at='2020-01-01T00:00:00Z' WHERE id=" + target},
      {"the total", "UPDATE proxy_imports SET total=3 WHERE id=" + target},
      {"the key", "UPDATE proxy_imports SET request_key='" + newID() + "' WHERE id=" + target},
      {"swapped receipts", "UPDATE proxy_imports SET protected_record=(SELECT protected_record FROM proxy_imports "
                           "WHERE id<>" + target + ") WHERE id=" + target},
  };
  // Must be taken before the first change. SQLite keeps a temp table private to its connection, so
  // the restore below has to run on the same one.
  exec("CREATE TEMP TABLE saved AS SELECT * FROM proxy_imports");
  for (const Case& c : cases) {
    exec(c.change);
    auto lookup = store->withConnection([&](Database& db) {
      // One case replaces the request key, so the lookup reads the current key from the table. The
      // lowest rowid is the altered receipt, because its batch was imported first.
      auto k = db.queryRow("SELECT request_key FROM proxy_imports WHERE id=(SELECT id FROM proxy_imports WHERE "
                           "request_key<>'' ORDER BY rowid LIMIT 1)");
      return proxyImportLookup(Context::background(), db, k && *k ? textOf((**k)[0]) : key);
    });
    ASSERT_FALSE(lookup) << c.name;
    expectApi(lookup.error(), 422, "proxy_import_record_invalid", std::string(proxyImportRecordMessage));
    auto history = proxyImportHistory(*store, Context::background());
    // The second batch's receipt may be intact, yet one bad receipt fails the whole list instead
    // of being skipped.
    EXPECT_FALSE(history) << c.name;
    EXPECT_FALSE(openTimeCheck()) << c.name;
    exec("DELETE FROM proxy_imports; INSERT INTO proxy_imports SELECT * FROM saved");
  }
  // Passing on the restored rows shows that the failures came from the changes, and that the
  // failure below comes from the switched HOME alone.
  EXPECT_TRUE(openTimeCheck());

  // Another user's key cannot open the receipts.
  halvestra::testing::TempDir otherHome;
  ScopedEnv otherUser{"HOME", otherHome.path()};
  EXPECT_FALSE(openTimeCheck());
}

TEST_F(ProxyImport, HistoryOrdersByTheInstantThenId) {
  // Two stamps of one second: "…05.12Z" names a time before "…05.123Z" but sorts after it as text.
  const auto base = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::seconds(5);
  std::vector<std::string> keys;
  // Imported in neither rising nor falling order, so insertion order cannot pass for sorting. In a
  // descending text sort ".12Z" would come before ".123Z", because 'Z' ranks above '3'; by
  // instant, 123 ms comes first.
  for (int ms : {120, 123, 5}) {
    const auto at = base + std::chrono::milliseconds(ms);
    // The instant is captured by value, since the clock function outlives this pass of the loop.
    setClockForTesting([at] { return std::chrono::system_clock::time_point(at); });
    keys.push_back(newID());
    ASSERT_TRUE(import(keys.back(), batch(1)));
  }
  setClockForTesting({});
  auto history = proxyImportHistory(*store, Context::background());
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->items.size(), 3u);
  EXPECT_EQ(history->items[0].createdAt, "2030-01-02T00:00:05.123Z");
  EXPECT_EQ(history->items[1].createdAt, "2030-01-02T00:00:05.12Z");
  EXPECT_EQ(history->items[2].createdAt, "2030-01-02T00:00:05.005Z");
  EXPECT_FALSE(history->hasMore);
  EXPECT_EQ(history->limit, 20);
}

TEST_F(ProxyImport, AtAThousandReceiptsNewKeysAreRefusedAndReplaysStillAnswer) {
  const std::string key = newID();
  auto first = import(key, batch(1));
  ASSERT_TRUE(first);
  // The recursion yields 1 to 999, which with the real receipt makes exactly 1000. The one-byte
  // seals are no valid receipts, so the 409 below shows the limit is reached by counting, before
  // any of them is authenticated.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<999) "
       "INSERT INTO proxy_imports(id,request_key,created_at,total,protected_record) "
       "SELECT lower(hex(randomblob(16))),lower(hex(randomblob(16))),'2020-01-01T00:00:00Z',1,X'01' FROM n");
  auto refused = import(newID(), batch(1));
  ASSERT_FALSE(refused);
  expectApi(refused.error(), 409, "conflict", "已保留1000份代理批次记录；不会忽略或自动删除旧幂等记录");
  // A known key is answered even at the limit, and only its own receipt has to authenticate.
  auto replay = import(key, batch(1));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->id, first->id);
}

TEST_F(ProxyImport, TheMigrationGuardSeesAReceiptChangeBetweenItsHalves) {
  ASSERT_TRUE(import(newID(), batch(2)));
  // The first half runs here and hands back the second as a function, to be called later.
  auto check = store->withConnection([](Database& db) { return proxyImportMigrationGuard(Context::background(), db); });
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE((*check)());
  // This receipt is itself valid, so the refusal comes from the changed digest and not from a
  // failed authentication.
  ASSERT_TRUE(import(newID(), batch(1)));
  auto changed = store->withConnection([&](Database&) { return (*check)(); });
  ASSERT_FALSE(changed);
  const StartupError* e = findStartupError(changed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "database_migration_failed");
  EXPECT_EQ(e->Message, "代理批次记录在迁移中变化，原数据保持");
}

}  // namespace
}  // namespace halvestra::proxytest
