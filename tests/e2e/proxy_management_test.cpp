/*
 * Runs the agent against real and scripted proxies on loopback and checks proxy checks, imports,
 * notes and tags, the system configuration route and the database upgrade. The fixture points the
 * agent's address lookup at an HTTPS server of its own that echoes the caller's address, so a
 * passed check proves which proxy carried the probe. A latch shared with that server can hold
 * lookups open, which lets a test cancel or stop the agent in the middle of a probe. Other tests
 * stop the agent, change its files or environment and start it again. File digests taken before a
 * refused start show that the database was not touched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/sync.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/file_digest.h"
#include "tests/fixtures/fixture_database.h"
#include "tests/fixtures/fixture_schema.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::SqliteFile;

// Goes unescaped into JSON bodies and a proxy URL, and replies are searched for it. It therefore
// has to stay free of characters either format would escape, and distinctive enough not to turn up
// by chance.
const std::string kPassword = "batch-pass-41c7";
const std::string kExchangeFailed = "代理连接、认证或 TLS 检测失败；未回退直连";
const std::string kCheckInvalid = "检测只接受本次请求键和最多20个不同代理ID；不会猜测或重放请求";
const std::string kBatchInvalid = "代理批次须为完整规范字段、1–50行和有效请求键；凭据不能为空半组";

// A request key of the agent's identifier form.
std::string newID() {
  // Seeded once per process; two 64-bit draws give the 32 hex digits. The generator is shared and
  // has no lock, so keys have to be made on one thread.
  static std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

std::string importBody(const std::string& key, int rows, const std::string& password = kPassword) {
  std::string body = R"({"requestKey":")" + key + R"(","rows":[)";
  for (int i = 1; i <= rows; ++i) {
    if (i > 1) body += ",";
    body += R"({"sourceLine":)" + std::to_string(i * 2) + R"(,"proxy":{"name":"imported )" + std::to_string(i) +
            R"(","scheme":"socks5","host":"127.0.0.1","port":)" + std::to_string(1000 + i);
    // Even rows carry credentials and odd rows none, so a different password changes the body only
    // from two rows up.
    if (i % 2 == 0) body += R"(,"username":"u)" + std::to_string(i) + R"(","password":")" + password + "\"";
    body += "}}";
  }
  return body + "]}";
}

// Waits until the server has seen every connection to it closed.
bool drained(const LoopbackServer& s) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait. After ten
  // seconds the result is false instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.connectionsOpen() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An agent whose address lookup is a loopback HTTPS server of the test that answers the address
// each probe came from.
class ProxyManagementE2E : public RestartableAgentTest {
 protected:
  // googletest constructs the fixture before SetUp, so the certificate variable and the lookup
  // address are in place for an agent started from there on.
  ProxyManagementE2E() {
    const TestCA& ca = processTestCA();
    agentEnv = {{"SSL_CERT_FILE", ca.caFile()}};
    lookup = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})}, [this](HttpExchange& ex) {
      // The handler keeps its own reference to the latch and waits without the mutex. Once
      // released it returns without an answer, so a held probe never gets an address.
      if (auto hold = currentHold()) {
        hold->wait();
        return;
      }
      const std::string peer = ex.connection->peer.substr(0, ex.connection->peer.rfind(':'));
      ex.respond(200, R"({"ip":")" + peer + "\"}");
    });
    fs::create_directories(home.join("Halvestra"));
    // Written after the server has started, because its port is known only then. The temporary
    // stream closes at the end of the statement, which leaves the file complete.
    std::ofstream(home.join("Halvestra/outside-services.json"))
        << R"({"addressLookupURL":"https://127.0.0.1:)" << lookup->port() << "\"}";
  }
  // Fires a latch that is still set, so no lookup handler stays blocked on it during teardown.
  ~ProxyManagementE2E() override { holdLookups(nullptr); }

  // Lookups wait on the given latch until it fires (none: they answer at once).
  void holdLookups(std::shared_ptr<Latch> latch) {
    std::lock_guard lock(holdMu);
    // The old latch fires before it is replaced. Passing a new latch thus frees the lookups
    // waiting now and holds the ones that come later; passing null frees them and stops holding.
    if (hold) hold->trigger();
    hold = std::move(latch);
  }
  // Hands out a copy so that the caller can wait without the mutex. Waiting under it would block
  // holdLookups, the very call that fires the latch.
  std::shared_ptr<Latch> currentHold() {
    std::lock_guard lock(holdMu);
    return hold;
  }

  // The name comes from the port, such as P1080. Without a user the credential members are left
  // out altogether instead of being sent empty.
  std::string createProxy(const std::string& scheme, uint16_t port, const std::string& user = "",
                          const std::string& password = "") {
    std::string body = R"({"name":"P)" + std::to_string(port) + R"(","scheme":")" + scheme +
                       R"(","host":"127.0.0.1","port":)" + std::to_string(port);
    if (!user.empty()) body += R"(,"username":")" + user + R"(","password":")" + password + "\"";
    HttpResponse r = call("POST", "/proxies", body + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // Keeps the order of the ids, which is part of what identifies a batch.
  HttpResponse createBatch(const std::string& key, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return call("POST", "/proxies/check-batches", R"({"requestKey":")" + key + R"(","ids":[)" + list + "]}");
  }
  // Wraps the final body in a response with status 200, since replyData takes a response and
  // waitEnded yields just the body.
  json::Value ended(const std::string& key) {
    HttpResponse r;
    r.status = 200;
    r.body = waitEnded("/proxies/check-batches?requestKey=" + key);
    return replyData(r);
  }

  std::unique_ptr<LoopbackServer> lookup;
  // Guards hold, which the test thread sets while the lookup server's handler reads it.
  std::mutex holdMu;
  std::shared_ptr<Latch> hold;
};

TEST_F(ProxyManagementE2E, CheckBatchReportsEachProxyByItsExitAddress) {
  auto squid = ProxyDaemon::squid({.user = "sq", .password = kPassword});
  auto dante = ProxyDaemon::dante();
  auto socks = startSocks5Server({.user = "so", .password = kPassword, .sourceAddress = "127.0.0.5"});
  auto other = startSocks5Server({.sourceAddress = "127.0.0.6"});
  auto redirect = LoopbackServer::startHttp({.tls = processTestCA().issue("r", {}, {"127.0.0.1"})},
                                            [](HttpExchange& ex) { ex.respond(302, "", {{"Location", "/x"}}); });
  const uint16_t closed = freeLoopbackPort();
  struct Case {
    std::string id;
    std::string state;
    std::string exitIp;
    std::string message;
  } cases[] = {
      {createProxy("http", squid->port(), "sq", kPassword), "passed", "127.0.0.1", ""},
      {createProxy("socks5", dante->port()), "passed", "127.0.0.1", ""},
      {createProxy("socks5", socks->port(), "so", kPassword), "passed", "127.0.0.5", ""},
      {createProxy("socks5", other->port()), "passed", "127.0.0.6", ""},
      {createProxy("socks5", closed), "failed", "", kExchangeFailed},
      {createProxy("http", squid->port(), "sq", "wrong-" + kPassword), "failed", "", kExchangeFailed},
      {createProxy("socks5", socks->port(), "so", "wrong-" + kPassword), "failed", "", kExchangeFailed},
  };
  std::vector<std::string> ids;
  // The batch follows the table's order, so the results below can be compared by index.
  for (const Case& c : cases) ids.push_back(c.id);
  // Taken after the proxies were created; from here on, checking them must add no audit row.
  const int64_t audits = auditCount();
  const std::string key = newID();
  HttpResponse created = createBatch(key, ids);
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value facts = replyData(created);
  EXPECT_EQ(memberText(facts, "state"), "queued");
  EXPECT_TRUE(facts.find("preflightComplete")->asBool());
  EXPECT_EQ(created.header("Cache-Control"), "no-store");
  const json::Value& first = facts.find("items")->items()[0];
  EXPECT_EQ(memberText(first, "scheme"), "http");
  EXPECT_TRUE(first.find("hasCredentials")->asBool());

  json::Value done = ended(key);
  EXPECT_EQ(memberText(done, "state"), "completed");
  EXPECT_TRUE(done.find("resourcesRetired")->asBool());
  const auto& items = done.find("items")->items();
  // Stops the test on a different size, since the loop indexes the table by the item number.
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(memberText(items[i], "state"), cases[i].state) << i;
    EXPECT_EQ(memberText(items[i], "exitIp"), cases[i].exitIp) << i;
    if (!cases[i].message.empty()) EXPECT_EQ(memberText(items[i], "message"), cases[i].message) << i;
  }
  EXPECT_TRUE(drained(*lookup));
  EXPECT_EQ(auditCount(), audits);
  // The wrong passwords contain the right one ("wrong-" plus the same text), so this one search
  // covers both.
  EXPECT_EQ(replies.find(kPassword), std::string::npos);

  // Repeats return the batch; another order, a second active batch and malformed requests do not.
  EXPECT_EQ(memberText(replyData(createBatch(key, ids)), "id"), memberText(facts, "id"));
  expectRefused("POST", "/proxies/check-batches",
                R"({"requestKey":")" + key + R"(","ids":[")" + ids[1] + R"(",")" + ids[0] + "\"]}", 409, "conflict",
                "请求键已用于不同代理序列");
  // A null list, an unknown member beside an empty list, and a member given twice. All are refused
  // for their form.
  for (const std::string& bad :
       {R"({"requestKey":")" + newID() + R"(","ids":null})", R"({"requestKey":")" + newID() + R"(","ids":[],"x":1})",
        std::string(R"({"requestKey":"a","requestKey":"b","ids":[]})")}) {
    expectRefused("POST", "/proxies/check-batches", bad, 422, "proxy_check_invalid", kCheckInvalid);
  }
  // An extra parameter, an upper-case key and a key whose first character is written as %61, the
  // encoding of "a". The query has to be in its plain form; an encoded key is refused even if it
  // would decode to a valid one.
  for (const std::string& target : {"/proxies/check-batches?requestKey=" + key + "&x=1",
                                    "/proxies/check-batches?requestKey=" + std::string(32, 'A'),
                                    "/proxies/check-batches?requestKey=%61" + key.substr(1)}) {
    expectRefused("GET", target, "", 422, "proxy_check_invalid", kCheckInvalid);
  }
  // A well-formed but unknown key is a missing record, unlike the malformed ones above.
  expectRefused("GET", "/proxies/check-batches?requestKey=" + newID(), "", 404, "not_found", "记录不存在");

  // A redirect is the answer itself.
  stop();
  // Rewritten while the agent is stopped, so that the next start reads the new lookup address.
  std::ofstream(home.join("Halvestra/outside-services.json"), std::ios::trunc)
      << R"({"addressLookupURL":"https://127.0.0.1:)" << redirect->port() << "\"}";
  start();
  const std::string redirectKey = newID();
  // This proxy passed in the first batch, so the failure now comes from the lookup's answer and
  // not from the proxy.
  ASSERT_EQ(createBatch(redirectKey, {ids[1]}).status, 200);
  json::Value redirected = ended(redirectKey);
  EXPECT_EQ(memberText(redirected.find("items")->items()[0], "message"), "代理出口检测失败（HTTP 302）");
}

TEST_F(ProxyManagementE2E, CancelAndShutdownEndTheProbeAndCloseItsConnections) {
  auto socks = startSocks5Server({});
  auto spare = startSocks5Server({});
  const std::string a = createProxy("socks5", socks->port());
  const std::string b = createProxy("socks5", spare->port());
  // Set before the batch is created, so the first probe cannot finish before the cancel arrives.
  holdLookups(std::make_shared<Latch>());
  const std::string key = newID();
  ASSERT_EQ(createBatch(key, {a, b}).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until a probe has reached the lookup, so the cancel meets a running probe and not a
  // queued batch.
  while (lookup->connectionsOpen() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpResponse cancel = call("POST", "/proxies/check-batch-cancel", R"({"requestKey":")" + key + "\"}");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(replyData(cancel).find("cancelRequested")->asBool());
  json::Value done = ended(key);
  EXPECT_EQ(memberText(done, "state"), "cancelled");
  EXPECT_TRUE(done.find("resourcesRetired")->asBool());
  const auto& items = done.find("items")->items();
  // The first proxy was being probed when the cancel came; the second had not been started, so it
  // is reported as not checked instead of cancelled.
  EXPECT_EQ(memberText(items[0], "state"), "cancelled");
  EXPECT_EQ(memberText(items[1], "state"), "not_checked");
  EXPECT_EQ(memberText(items[1], "message"), "本项未取得完整检测结果，不会自动重试");
  // Once the lookup lets go of its end, the proxy's relay ends only if the agent closed its own.
  holdLookups(std::make_shared<Latch>());
  EXPECT_TRUE(drained(*socks));

  // Shutdown during a probe ends the batch and waits for it: the agent still exits cleanly.
  const int lookups = lookup->connectionsAccepted();
  const std::string second = newID();
  ASSERT_EQ(createBatch(second, {a}).status, 200);
  while (lookup->connectionsAccepted() == lookups) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop();
  // Released only after the agent has stopped, so the shutdown cannot have been helped by the
  // lookup letting go.
  holdLookups(nullptr);
}

TEST_F(ProxyManagementE2E, ImportIsRepeatSafeAndItsReceiptsAreProved) {
  const std::string key = newID();
  HttpResponse preview = call("POST", "/proxies/import-preview",
                              R"({"requestKey":")" + key +
                                  R"(","rows":[{"sourceLine":1,"proxy":{"name":"a","scheme":"ftp","host":"h","port":1}}]})");
  // An invalid row does not fail the preview: the request succeeds and the reply carries the
  // complaint.
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("名称、协议、主机、端口或成对凭据无效"), std::string::npos);

  const int64_t audits = auditCount();
  HttpResponse first = call("POST", "/proxies/import", importBody(key, 50));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 50);
  // Fifty proxies and one more row for the import.
  EXPECT_EQ(auditCount(), audits + 51);
  EXPECT_EQ(count("SELECT count(*) FROM proxy_imports"), 1);
  EXPECT_EQ(call("POST", "/proxies/import", importBody(key, 50)).body, first.body);
  // Only the password differs, so the comparison with the stored batch has to cover credentials
  // too.
  expectRefused("POST", "/proxies/import", importBody(key, 50, "other"), 409, "conflict",
                "请求键已用于不同代理批次，不会重复创建");
  // A fresh key, so that the 51st row is the reason for the refusal and not a key conflict.
  expectRefused("POST", "/proxies/import", importBody(newID(), 51), 400, "invalid_input", kBatchInvalid);
  const std::string facts = first.body;
  EXPECT_EQ(call("GET", "/proxies/import?requestKey=" + key).body, facts);
  expectRefused("GET", "/proxies/import?requestKey=" + key + "&x=1", "", 400, "invalid_input", kBatchInvalid);
  expectRefused("GET", "/proxies/import?requestKey=" + newID(), "", 404, "not_found", "记录不存在");
  HttpResponse history = call("GET", "/proxies/import");
  EXPECT_NE(history.body.find("\"limit\":20,\"hasMore\":false"), std::string::npos) << history.body;

  // Killed before the commit: after the restart the batch is not there, and the repeat makes it once.
  stop();
  // Options are built by hand so that the fault point reaches this one process; put into agentEnv,
  // it would also reach later starts. The data directory stays the same, so the agent opens the
  // database with the first 50 proxies.
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  o.env = agentEnv;
  o.env.push_back({"HALVESTRA_FAULT_POINT", "proxy_import_before_commit"});
  agent = AgentProcess::start(o);
  auto ready = agent->waitReady();
  ASSERT_TRUE(ready);
  // The new process has its own port and token, so the old client cannot be used.
  http = std::make_unique<HttpClient>(ready->port, ready->token);
  const std::string killedKey = newID();
  try {
    (void)call("POST", "/proxies/import", importBody(killedKey, 3));
  } catch (const std::exception&) {
    // The agent is killed before it answers.
  }
  // Waits for the process to be gone before another one opens the same database.
  ASSERT_TRUE(agent->waitExit());
  start();
  // Still 50: none of the three rows survived the kill.
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 50);
  ASSERT_EQ(call("POST", "/proxies/import", importBody(killedKey, 3)).status, 200);
  ASSERT_EQ(call("POST", "/proxies/import", importBody(killedKey, 3)).status, 200);
  // The batch was sent twice after the restart, yet 50 + 3 = 53: the second request created
  // nothing.
  EXPECT_EQ(count("SELECT count(*) FROM proxies"), 53);

  // A receipt altered in the database stops the next start and the file stays as it was.
  stop();
  // The import had three rows, so a total of 2 contradicts the receipt. The temporary connection
  // closes with the statement, before the digest is taken.
  SqliteFile(databasePath(), SqliteFile::Mode::ReadWrite)
      .exec("UPDATE proxy_imports SET total=2 WHERE request_key='" + killedKey + "'");
  const std::string before = fixtures::sha256FileHex(databasePath());
  // Drops the fault point, so the altered receipt is the only thing left to stop this start.
  o.env = agentEnv;
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(agent->stdoutText().find("代理批次保护记录认证失败，请保留原文件"), std::string::npos) << agent->stdoutText();
  EXPECT_NE(agent->stdoutText().find("\"database_integrity_failed\""), std::string::npos);
  EXPECT_EQ(fixtures::sha256FileHex(databasePath()), before);
  agent.reset();
}

TEST_F(ProxyManagementE2E, NotesTagsSearchAndSystemConfigRoutes) {
  // Nothing has to listen on this port; the test never checks the proxy.
  const std::string id = createProxy("socks5", 1080);
  HttpResponse read = call("GET", "/proxies/" + id + "/metadata");
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string created = memberText(replyData(read), "proxyCreatedAt");
  HttpResponse tag = call("POST", "/tags", R"({"name":"work"})");
  ASSERT_EQ(tag.status / 100, 2) << tag.body;
  const std::string tagId = memberText(replyData(tag), "id");
  // In a raw string the \n stays a backslash and an n, so it is a JSON escape that the agent turns
  // into a line break. The empty expectedUpdatedAt stands for notes not saved yet.
  const std::string put = R"({"expectedProxyCreatedAt":")" + created +
                          R"(","expectedUpdatedAt":"","notes":"office\nline","tagIds":[")" + tagId + "\"]}";
  HttpResponse saved = call("PUT", "/proxies/" + id + "/metadata", put);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The same body again: the first save changed the update time, so the empty expected value is
  // out of date and the edit is refused.
  expectRefused("PUT", "/proxies/" + id + "/metadata", put, 409, "conflict", "代理备注或标签已变化，请重新读取后编辑");
  const std::string format = "代理备注或标签格式无效；未保存";
  // Even a bare question mark counts as a query and is refused; the same holds for the system
  // configuration route below.
  expectRefused("GET", "/proxies/" + id + "/metadata?", "", 400, "invalid_input", format);
  expectRefused("GET", "/proxies/" + std::string(32, 'A') + "/metadata", "", 400, "invalid_input", format);

  // The search text runs across the line break in "office\nline", so a match proves that notes are
  // searched as one text and not line by line.
  const std::string match = R"({"targets":[{"proxyId":")" + id + R"(","proxyCreatedAt":")" + created +
                            R"("}],"notesQuery":"ce\nli","tagId":")" + tagId + "\"}";
  HttpResponse found = call("POST", "/proxies/metadata-match", match);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("\"checkedCount\":1,\"matches\":[{\"proxyId\":\"" + id), std::string::npos) << found.body;
  // Other methods get the route's own format error instead of a general method error.
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    expectRefused(method, "/proxies/metadata-match", "", 400, "invalid_input", format);
  }

  // The system configuration: the agent's environment names a proxy with credentials, which are
  // never answered; the desktop and the machine give nothing else to report.
  stop();
  // Added to the environment while the agent is stopped, because a process receives its
  // environment when it starts.
  agentEnv.push_back({"https_proxy", "http://user:" + kPassword + "@10.0.0.1:3128/"});
  agentEnv.push_back({"http_proxy", "http://10.0.0.2:8080/"});
  start();
  HttpResponse config = call("GET", "/proxies/system-config");
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_NE(config.body.find("\"scope\":\"windows-configuration-only\""), std::string::npos);
  EXPECT_NE(config.body.find("\"available\":true,\"autoDetect\":false,\"manualConfigured\":true,\"manualParsed\":false"),
            std::string::npos)
      << config.body;
  EXPECT_EQ(config.body.find(kPassword), std::string::npos);
  expectRefused("GET", "/proxies/system-config?", "", 422, "system_proxy_invalid", "系统代理诊断仅接受无参数只读查询");
}

// Receipts, notes and tags written by this agent, carried into a database of the previous schema
// version: a sound set upgrades and keeps them; an altered receipt stops the upgrade and the
// database stays as it was.
TEST_F(ProxyManagementE2E, UpgradesKeepSoundReceiptsNotesAndTags) {
  const std::string key = newID();
  HttpResponse imported = call("POST", "/proxies/import", importBody(key, 4));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string proxyId = memberText(replyData(imported).find("items")->items()[0], "proxyId");
  const std::string tagId = memberText(replyData(call("POST", "/tags", R"({"name":"carried"})")), "id");
  const std::string created = memberText(replyData(call("GET", "/proxies/" + proxyId + "/metadata")), "proxyCreatedAt");
  HttpResponse noted = call("PUT", "/proxies/" + proxyId + "/metadata",
                            R"({"expectedProxyCreatedAt":")" + created + R"(","expectedUpdatedAt":"","notes":"kept","tagIds":[")" +
                                tagId + "\"]}");
  ASSERT_EQ(noted.status, 200) << noted.body;
  stop();
  const std::string current = home.join("current.sqlite");
  {
    // VACUUM INTO writes a complete copy into a single file, with nothing left in a write-ahead
    // log. It needs a target that does not exist yet or is empty.
    SqliteFile(databasePath(), SqliteFile::Mode::ReadWrite).exec("VACUUM INTO '" + current + "'");
  }
  // Makes a database of the previous schema version from the saved copy, then runs the damage
  // statement if there is one. The connection closes on return, before the agent starts or a
  // digest is taken.
  auto rebuild = [&](const std::string& damage) {
    // The side files go too: a leftover write-ahead log belongs to the old database and must not
    // meet the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databasePath() + suffix);
    fs::remove_all(home.join("Halvestra/backups"));
    fixtures::buildDatabase(databasePath(), fixtures::currentSchemaVersion - 1);
    SqliteFile db(databasePath(), SqliteFile::Mode::ReadWrite);
    db.exec("ATTACH '" + current + "' AS cur");
    // Leaves out ids that the built database already has, so the insert cannot clash on them.
    db.exec("INSERT INTO proxies SELECT * FROM cur.proxies WHERE id NOT IN (SELECT id FROM main.proxies)");
    db.exec("INSERT INTO tags SELECT * FROM cur.tags WHERE name='carried'");
    // SELECT * fills columns by position, so these tables need the same columns in the same order
    // in both schema versions. A change to one of them in the newest version means listing the
    // columns here.
    for (const char* table : {"proxy_imports", "proxy_metadata", "proxy_tags"}) {
      db.exec(std::string("INSERT INTO ") + table + " SELECT * FROM cur." + table);
    }
    // SQLite looks for an unqualified table in main before attached databases, so the damage hits
    // the rebuilt file and leaves the copy intact for the next rebuild.
    if (!damage.empty()) db.exec(damage);
    db.exec("DETACH cur");
  };
  rebuild("");
  start();
  EXPECT_EQ(call("GET", "/proxies/import?requestKey=" + key).body, imported.body);
  HttpResponse kept = call("GET", "/proxies/" + proxyId + "/metadata");
  // Compared with the reply to the original save, so times and tags must survive the upgrade as
  // well as the text.
  EXPECT_EQ(kept.body, noted.body);
  stop();

  // Only the creation time changes, and the rows stay well formed, so the refusal shows that the
  // receipt's protection covers that field too.
  rebuild("UPDATE proxy_imports SET created_at='2020-01-01T00:00:00Z'");
  const std::string before = fixtures::sha256FileHex(databasePath());
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  o.env = agentEnv;
  // Started directly, because this start is expected to fail before the agent is ready.
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(agent->stdoutText().find("\"database_migration_failed\""), std::string::npos) << agent->stdoutText();
  EXPECT_NE(agent->stdoutText().find("代理批次保护记录认证失败，原数据保持"), std::string::npos) << agent->stdoutText();
  // The digest was taken after the damage, so equality means the refused upgrade left the main
  // database file as it found it.
  EXPECT_EQ(fixtures::sha256FileHex(databasePath()), before);
  agent.reset();
}

}  // namespace
}  // namespace halvestra::testing
