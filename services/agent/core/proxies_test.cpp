/*
 * Checks the proxy store from the credential record up to the audited transactions. The first two
 * tests exercise the encoder and the reader alone; the others run on a real store from StoreTest
 * and look at the raw credentials column, the audit log and the returned records side by side.
 * HOME points to a fresh directory for each of those tests, because the key used for sealing
 * depends on it. Changing HOME is also how the tests play another user or make sealing fail.
 */
#include "core/proxies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "internal/base/json.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

// Distinctive values, so that finding either one in sealed bytes or visible output cannot be a
// chance match.
const std::string kUser = "alice-user-7f3a";
const std::string kPass = "s3cret-pass-91bd";

// Only a view: the text has to outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A valid proxy that passes normalize; called without arguments it carries no credentials and does
// not clear any, which on an update means keep what is stored.
ProxyInput input(std::string user = "", std::string pass = "", bool clear = false) {
  ProxyInput in;
  in.name = "Office";
  in.scheme = "http";
  in.host = "10.0.0.1";
  in.port = 8080;
  in.username = std::move(user);
  in.password = std::move(pass);
  in.clearCredentials = clear;
  return in;
}

class ProxiesTest : public StoreTest {
 protected:
  // The stored credentials column: none for NULL.
  std::optional<Blob> storedCredentials(const std::string& id) {
    return store->withConnection([&](Database& db) -> std::optional<Blob> {
      const SqlValue args[] = {id};
      auto row = db.queryRow("SELECT credentials FROM proxies WHERE id=?", args);
      // A failed query, a missing row and a NULL column all come back as none, so a test that must
      // tell them apart has to check the row in another way.
      if (!row || !*row) return std::nullopt;
      if (const auto* b = std::get_if<Blob>(&(**row)[0])) return *b;
      return std::nullopt;
    });
  }
  // Everything a client or an operator could see: the list, each read and the audit log.
  std::string visibleText() {
    std::string out;
    auto list = listProxies(*store);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(list);
    if (list) out += json::write(json::toValue(*list));
    auto log = audits(*store, 500);
    EXPECT_TRUE(log);
    if (log) out += json::write(json::toValue(*log));
    return out;
  }

  // Declared before homeVar, which takes its path; members are built in this order.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  // Without this, a value inherited from the machine running the tests could lead away from the
  // temporary home.
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
};

void expectApiError(const Error& err, int status, const std::string& code,
                    const std::string& message) {
  // The ASSERT leaves only this helper, which is enough to keep the null pointer from being read;
  // the calling test goes on.
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

// Holds the hand-written encoder to the general JSON writer byte for byte, then decodes the result
// to show that nothing is lost.
TEST(ProxyCredentialsTest, EncodesCanonicallyAndReadsBack) {
  // Pairs of user name and password. They cover the empty pair, quotes and backslashes, a tab
  // beside a plain slash, the HTML characters, control bytes, sequences of two to four bytes, and
  // the two line separators that need escaping although they are valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u", "p"},
      {"", ""},
      {"a\"b\\c", "tab\there/slash"},
      {"<&>", "\x01\x1f"},
      {"用户", "пароль\xF0\x9F\x94\x91"},
      {"line\xE2\x80\xA8sep", "\xE2\x80\xA9"},
  };
  for (const auto& [user, pass] : cases) {
    SCOPED_TRACE(user);
    json::Value object = json::Value::object();
    object.set("password", pass);
    object.set("username", user);
    SecureBuffer encoded = encodeProxyCredentials(user, pass);
    // For the third pair the user name comes out as a\"b\\c and the password as tab\there/slash,
    // with the tab escaped and the slash left alone.
    EXPECT_EQ(encoded.view(), json::write(object));

    SecureBuffer gotUser, gotPass;
    ASSERT_TRUE(decodeProxyCredentials(encoded.bytes(), gotUser, gotPass));
    EXPECT_EQ(gotUser.view(), user);
    EXPECT_EQ(gotPass.view(), pass);
  }
}

TEST(ProxyCredentialsTest, ReadsOnlyTheTwoMemberObject) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"( { "username" : "u\u00e9\ud83d\udd11" , "password":"p\n" } )", true},
      {R"({"password":"p"})", false},
      {R"({"password":"p","username":"u","extra":"x"})", false},
      {R"({"password":"p","password":"q","username":"u"})", false},
      {R"({"password":"p","username":1})", false},
      {R"({"password":"p","username":"u"}x)", false},
      {R"({"password":"p","username":"\ud800"})", false},
      {R"({"password":"p","username":"u)", false},
      {"{\"password\":\"p\x01\",\"username\":\"u\"}", false},
      {R"(["p","u"])", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    SecureBuffer user, pass;
    EXPECT_EQ(decodeProxyCredentials(bytesOf(text), user, pass).has_value(), ok);
  }
  // The loop checks only whether reading succeeds, so the decoded values are checked here. This
  // relies on the accepted text staying first in the list.
  SecureBuffer user, pass;
  ASSERT_TRUE(decodeProxyCredentials(bytesOf(cases[0].first), user, pass));
  EXPECT_EQ(user.view(), "u\xC3\xA9\xF0\x9F\x94\x91");
  EXPECT_EQ(pass.view(), "p\n");
}

// Follows one proxy through its states: none stored, sealed, kept by a plain update, then cleared.
// The order matters, because each step checks what the one before left in the column.
TEST_F(ProxiesTest, CredentialsAreSealedKeptClearedAndNeverShown) {
  auto created = saveProxy(*store, "", input());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->hasCredentials);
  EXPECT_FALSE(storedCredentials(created->id));
  const std::string id = created->id;

  auto withCreds = saveProxy(*store, id, input(kUser, kPass));
  ASSERT_TRUE(withCreds) << withCreds.error().message();
  EXPECT_TRUE(withCreds->hasCredentials);
  EXPECT_TRUE(withCreds->username.empty());
  EXPECT_TRUE(withCreds->password.empty());
  EXPECT_EQ(withCreds->createdAt, created->createdAt);
  auto sealed = storedCredentials(id);
  ASSERT_TRUE(sealed);
  // Makes sure there are bytes beyond the header, so the view of 19 bytes below stays inside the
  // blob.
  ASSERT_GT(sealed->size(), secretstore::kSealedHeader.size());
  // Equality also compares lengths, so this pins the header to 19 bytes.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sealed->data()), 19),
            secretstore::kSealedHeader);
  const std::string sealedText(sealed->begin(), sealed->end());
  EXPECT_EQ(sealedText.find(kUser), std::string::npos);
  EXPECT_EQ(sealedText.find(kPass), std::string::npos);

  auto opened = proxyForRuntime(*store, id);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->username.view(), kUser);
  EXPECT_EQ(opened->password.view(), kPass);
  EXPECT_TRUE(opened->proxy.hasCredentials);
  EXPECT_TRUE(opened->proxy.username.empty());

  // A change without credentials and without clearing keeps the sealed value as it is.
  auto kept = saveProxy(*store, id, input());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->hasCredentials);
  // The same bytes as before show that the blob was carried over and not opened and sealed again.
  EXPECT_EQ(storedCredentials(id), sealed);

  auto read = getProxy(*store, id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->hasCredentials);
  // Adds the records returned by getProxy and by the save itself, since both can reach a client.
  const std::string shown =
      visibleText() + json::write(json::toValue(*read)) + json::write(json::toValue(*withCreds));
  EXPECT_EQ(shown.find(kUser), std::string::npos);
  EXPECT_EQ(shown.find(kPass), std::string::npos);
  // The quotes make this a search for JSON member names: the keys have to be absent, not merely
  // empty.
  EXPECT_EQ(shown.find("\"username\""), std::string::npos);
  EXPECT_EQ(shown.find("\"password\""), std::string::npos);

  auto cleared = saveProxy(*store, id, input("", "", true));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->hasCredentials);
  EXPECT_FALSE(storedCredentials(id));
  auto plain = proxyForRuntime(*store, id);
  // Opening a proxy without credentials succeeds with empty buffers.
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->username.empty());
  EXPECT_TRUE(plain->password.empty());

  // Creating with credentials seals them at once.
  auto second = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->hasCredentials);
  auto secondOpened = proxyForRuntime(*store, second->id);
  ASSERT_TRUE(secondOpened);
  EXPECT_EQ(secondOpened->password.view(), kPass);
}

TEST_F(ProxiesTest, ListsNewestFirstAndAuditsEveryChange) {
  const auto t0 = std::chrono::system_clock::now();
  auto clock = t0;
  // The lambda holds the variable by reference, so each later change to clock moves the store's
  // time.
  setClockForTesting([&clock] { return clock; });
  auto a = saveProxy(*store, "", input());
  clock += std::chrono::seconds(1);
  auto b = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_TRUE(a && b);

  // On a clock that does not move, an update still moves the stamp forward.
  auto updated = saveProxy(*store, a->id, input());
  ASSERT_TRUE(updated);
  // The expected stamp is worked out by the same function from the same old stamp while the clock
  // stands still, so the two have to agree.
  EXPECT_EQ(updated->updatedAt, nextRevisionStamp(a->updatedAt));
  ASSERT_TRUE(deleteProxy(*store, a->id));

  auto list = listProxies(*store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, b->id);
  clock += std::chrono::seconds(1);
  auto c = saveProxy(*store, "", input());
  // Steps the clock back before the last save: b is at t0+1, c at t0+2 and older at t0-3. The
  // proxy saved last therefore has to be listed last, which shows that the sort follows created_at
  // and not the order of insertion.
  clock -= std::chrono::seconds(5);
  auto older = saveProxy(*store, "", input());
  ASSERT_TRUE(c && older);
  list = listProxies(*store);
  ASSERT_TRUE(list && list->size() == 3);
  EXPECT_EQ((std::vector<std::string>{(*list)[0].id, (*list)[1].id, (*list)[2].id}),
            (std::vector<std::string>{c->id, b->id, older->id}));

  const std::string detail = "代理已保存；认证凭据使用 Windows DPAPI 保护";
  auto log = audits(*store, 10);
  ASSERT_TRUE(log);
  std::vector<std::vector<std::string>> got;
  for (const Audit& r : *log) got.push_back({r.action, r.entityType, r.entityId, r.detail});
  // Newest entry first, in the order of the writes: older heads the log even though the clock had
  // gone back before it was saved. The six entries stay below the limit of 10.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"create", "proxy", older->id, detail},
                     {"create", "proxy", c->id, detail},
                     {"delete", "proxy", a->id, "代理已删除"},
                     {"update", "proxy", a->id, detail},
                     {"create", "proxy", b->id, detail},
                     {"create", "proxy", a->id, detail},
                 }));
}

// Runs every refused change against one stored proxy with credentials and compares audit count,
// row count and sealed blob after each, so a partial write shows up at the case that made it.
TEST_F(ProxiesTest, RefusedChangesWriteNothing) {
  auto p = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_TRUE(p);
  const auto sealed = storedCredentials(p->id);
  const int64_t auditsBefore = count("SELECT COUNT(*) FROM audit");
  // Inserted by plain SQL, so it adds no audit entry and the count taken above still holds. A set
  // deleted_at puts the profile in the recycle bin, where it still names the proxy.
  ASSERT_TRUE(store->withConnection([&](Database& db) {
    return db.exec(
        "INSERT INTO "
        "profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
        "VALUES('" +
        newID() + "','p',NULL,'" + p->id + "','{}','t','t','t')");
  }));

  auto withHost = [](std::string host) {
    ProxyInput in = input();
    in.host = std::move(host);
    return in;
  };
  const std::string hostMessage = "代理主机须为合法 IP 或域名，不含协议和路径";
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    int status;
    std::string message;
  };
  // Returns a closure that runs later, so the id and input are captured by value. The proxy in the
  // result is dropped, which gives saves and deletes the same type.
  auto save = [&](std::string id, ProxyInput in) {
    return [this, id, in] {
      auto r = saveProxy(*store, id, in);
      return r ? Result<void>() : Result<void>(std::unexpected(r.error()));
    };
  };
  const std::vector<Case> cases = {
      {"user name without password", save("", input(kUser, "")), 400, "代理用户名和密码须同时填写"},
      {"password without user name", save(p->id, input("", kPass)), 400,
       "代理用户名和密码须同时填写"},
      {"clearing and setting at once", save(p->id, input(kUser, kPass, true)), 400,
       "不能同时清除并设置代理凭据"},
      {"host with a scheme", save("", withHost("http://example.com")), 400, hostMessage},
      {"host with a path", save("", withHost("example.com/x")), 400, hostMessage},
      {"bracketed IPv6 host", save("", withHost("[::1]")), 400, hostMessage},
      {"host with two dots in a row", save("", withHost("a..b")), 400, hostMessage},
      {"update of an unknown id", save(newID(), input(kUser, kPass)), 404, "记录不存在"},
      {"delete of an unknown id", [&] { return deleteProxy(*store, newID()); }, 404, "记录不存在"},
      {"delete of a proxy a profile in the recycle bin names",
       [&] { return deleteProxy(*store, p->id); }, 409, "所引用的记录不存在或仍在使用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Message, c.message);
    // Checked inside the loop, against the state from before the first case.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), auditsBefore);
    EXPECT_EQ(count("SELECT COUNT(*) FROM proxies"), 1);
    EXPECT_EQ(storedCredentials(p->id), sealed);
  }
}

// Forces the audit insert to fail and checks that the change it belongs to is rolled back with it.
TEST_F(ProxiesTest, AChangeWhoseAuditRowFailsLeavesNoTrace) {
  auto p = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_TRUE(p);
  const auto sealed = storedCredentials(p->id);
  // A TEMP trigger belongs to the connection that created it, so this works because the store's
  // later calls run on that same connection.
  ASSERT_TRUE(store->withConnection([](Database& db) {
    return db.exec(
        "CREATE TEMP TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT,'audit "
        "refused'); END");
  }));
  // One create, one update that would clear the credentials and one delete, so each kind of change
  // is tried.
  EXPECT_FALSE(saveProxy(*store, "", input()));
  EXPECT_FALSE(saveProxy(*store, p->id, input("", "", true)));
  EXPECT_FALSE(deleteProxy(*store, p->id));
  ASSERT_TRUE(store->withConnection([](Database& db) { return db.exec("DROP TRIGGER no_audit"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxies"), 1);
  EXPECT_EQ(storedCredentials(p->id), sealed);
  auto read = getProxy(*store, p->id);
  ASSERT_TRUE(read);
  // An unchanged stamp shows that the refused update left the rest of the row alone as well, not
  // only the blob.
  EXPECT_EQ(read->updatedAt, p->updatedAt);
}

TEST_F(ProxiesTest, CredentialsOfAnotherUserCannotBeOpenedButTheProxyStaysUsable) {
  auto p = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_TRUE(p);
  const auto sealed = storedCredentials(p->id);

  platform::testing::TempDir otherHome;
  // Covers the fixture's HOME for the rest of the test; the key that sealed the value is not found
  // under the new one.
  ScopedEnv otherUser{"HOME", otherHome.path()};
  auto opened = proxyForRuntime(*store, p->id);
  ASSERT_FALSE(opened);
  expectApiError(opened.error(), 422, "credentials_unavailable",
                 "无法由当前 Windows 用户解密代理凭据，请重新保存");
  // A failed opening must not drop or rewrite the blob, since its owner can still open it.
  EXPECT_EQ(storedCredentials(p->id), sealed);

  auto list = listProxies(*store);
  ASSERT_TRUE(list && list->size() == 1);
  // The flag says that something is stored, not that the current user can open it.
  EXPECT_TRUE(list->front().hasCredentials);
  // It can still be cleared (or given new credentials) and then opened again.
  ASSERT_TRUE(saveProxy(*store, p->id, input("", "", true)));
  EXPECT_TRUE(proxyForRuntime(*store, p->id));

  // A damaged sealed value is refused the same way.
  ASSERT_TRUE(saveProxy(*store, p->id, input(kUser, kPass)));
  ASSERT_TRUE(store->withConnection([&](Database& db) {
    // Puts a zero byte in front of the stored value, so it no longer begins with the sealed
    // header.
    return db.exec("UPDATE proxies SET credentials=X'00' || credentials WHERE id='" + p->id + "'");
  }));
  auto damaged = proxyForRuntime(*store, p->id);
  ASSERT_FALSE(damaged);
  expectApiError(damaged.error(), 422, "credentials_unavailable",
                 "无法由当前 Windows 用户解密代理凭据，请重新保存");
}

TEST_F(ProxiesTest, ASealingFailureWritesNothing) {
  // No key can be made when HOME is a plain file.
  const std::string notADir = home / "file";
  // The temporary stream closes at the end of the statement, so the file exists before HOME is
  // pointed at it.
  std::ofstream(notADir) << "x";
  ScopedEnv brokenHome{"HOME", notADir};
  const int64_t auditsBefore = count("SELECT COUNT(*) FROM audit");
  auto r = saveProxy(*store, "", input(kUser, kPass));
  ASSERT_FALSE(r);
  expectApiError(r.error(), 422, "credentials_protection_failed",
                 "Windows 凭据保护失败，未保存代理");
  // Sealing comes before the transaction, so neither a proxy row nor an audit entry may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), auditsBefore);
  // Without credentials nothing needs sealing.
  EXPECT_TRUE(saveProxy(*store, "", input()));
}

TEST_F(ProxiesTest, DeletingAnUnusedProxyRemovesItsNotes) {
  auto p = saveProxy(*store, "", input());
  ASSERT_TRUE(p);
  ASSERT_TRUE(store->withConnection([&](Database& db) {
    // Written by plain SQL as the only row of the table, so the count below has to fall to 0.
    return db.exec("INSERT INTO proxy_metadata(proxy_id,notes,updated_at) VALUES('" + p->id +
                   "','n','t')");
  }));
  ASSERT_TRUE(deleteProxy(*store, p->id));
  // deleteProxy names only the proxies table; the notes row has to go through the schema's own
  // rule for dependent rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_metadata"), 0);
  auto gone = getProxy(*store, p->id);
  ASSERT_FALSE(gone);
  expectApiError(gone.error(), 404, "not_found", "记录不存在");
}

}  // namespace
}  // namespace halvestra
