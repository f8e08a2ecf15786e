// Figures of proxy management, each beside its anchor in the same run:
// - a 50-row import in one request against the same 50 proxies, their 51 audit rows and one
//   receipt row inserted directly with SQLite in one transaction;
// - a 20-proxy check batch, from its creation to "completed", against 20 sequential curl probes
//   through the same loopback proxies to the same lookup server.
//
//   proxies_bench <path of halvestra-agent>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using namespace halvestra::testing;
using halvestra::fixtures::SqliteFile;
using namespace halvestra::bench;
namespace fs = std::filesystem;

// The import loop runs twice this many rounds, 14, because the limit concerns check batches alone.
constexpr int rounds = 7;  // a check service keeps at most 8 batches per agent process

// Joins two 64-bit draws, each zero-padded to 16 hex digits, into a 32-character key. The
// generator is seeded once per process and has no lock, so calls must stay on one thread, as they
// do in main. The batch loop later finds its batch again by this key.
std::string freshKey() {
  static std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// Builds the request by plain joining, so the key must need no JSON escaping; the hex digits of
// freshKey meet that. Row 1 becomes "bench 1" on port 2001 and row 50 "bench 50" on port 2050. The
// rows are the same in every round and only the key differs.
std::string importBody(const std::string& key) {
  std::string body = R"({"requestKey":")" + key + R"(","rows":[)";
  for (int i = 1; i <= 50; ++i) {
    if (i > 1) body += ",";
    body += R"({"sourceLine":)" + std::to_string(i) + R"(,"proxy":{"name":"bench )" + std::to_string(i) +
            R"(","scheme":"socks5","host":"127.0.0.1","port":)" + std::to_string(2000 + i) +
            R"(,"username":"u","password":"bench-password"}})";
  }
  return body + "]}";
}

// The same rows written directly: 50 proxies with a sealed-size credential blob, 51 audit rows
// and one receipt, in one transaction.
void directImport(SqliteFile& db) {
  // The recursive query yields 1 to 50, giving ports 2001 to 2050. The anchor keeps the rows of
  // earlier rounds, so the audit insert takes just the "direct" proxies that have no audit row
  // yet: in round two it finds 100 such proxies and adds 50 rows. The receipt's own audit row
  // makes 51. BEGIN IMMEDIATE takes the write lock at once instead of at the first insert.
  db.exec(
      "BEGIN IMMEDIATE;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
      "INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at,credentials) SELECT "
      "lower(hex(randomblob(16))),'direct '||i,'socks5','127.0.0.1',2000+i,strftime('%Y-%m-%dT%H:%M:%fZ'),"
      "strftime('%Y-%m-%dT%H:%M:%fZ'),randomblob(96) FROM n;"
      "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) SELECT 'create','proxy',id,created_at,'d' "
      "FROM proxies WHERE name LIKE 'direct %' AND id NOT IN (SELECT entity_id FROM audit);"
      "INSERT INTO proxy_imports(id,request_key,created_at,total,protected_record) VALUES(lower(hex(randomblob(16))),"
      "lower(hex(randomblob(16))),strftime('%Y-%m-%dT%H:%M:%fZ'),50,randomblob(12000));"
      "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES('create','proxy_import','x',"
      "strftime('%Y-%m-%dT%H:%M:%fZ'),'d');"
      "COMMIT");
}

// Members are destroyed in reverse order, so the client goes before the process it talks to.
struct Agent {
  std::unique_ptr<AgentProcess> process;
  std::unique_ptr<HttpClient> http;
};

// Port and token are known only from the ready message, so the client is built after the wait.
// SSL_CERT_FILE names the CA that issued the lookup server's certificate. Main calls this twice
// with the same home, so the second agent opens the database the first one made.
Agent startAgent(const std::string& program, const std::string& home, const std::string& caFile) {
  AgentOptions o;
  o.program = program;
  o.appDataDir = home;
  o.env = {{"SSL_CERT_FILE", caFile}};
  Agent a;
  a.process = AgentProcess::start(o);
  auto ready = a.process->waitReady(std::chrono::seconds(300));
  if (!ready) throw std::runtime_error("agent did not start: " + a.process->stderrText());
  a.http = std::make_unique<HttpClient>(ready->port, ready->token);
  return a;
}

// Requires an exit with code 0 within 60 seconds. The first call must return before main copies
// the database, so that the agent no longer has it open.
void stopAgent(Agent& a) {
  a.process->sendSignal(SIGTERM);
  auto status = a.process->waitExit(std::chrono::seconds(60));
  if (!status || status->code != 0) throw std::runtime_error("agent did not stop cleanly");
}

const HttpHeaders json = {{"Content-Type", "application/json"}};

// Finds the first "name":" at any depth and returns what stands before the next quote. In
// {"id":"ab12"} the match is at 1 and 6 characters long, so the value starts at 7 and ends before
// 11: ab12. It expects no space after the colon and does not undo escapes; a missing or non-string
// member gives an empty string.
std::string member(const std::string& body, const std::string& name) {
  const std::string at = "\"" + name + "\":\"";
  const size_t p = body.find(at);
  if (p == std::string::npos) return {};
  return body.substr(p + at.size(), body.find('"', p + at.size()) - p - at.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: proxies_bench <path of halvestra-agent>\n");
    return 2;
  }
  try {
    const std::string program = argv[1];
    TempDir home;
    const TestCA& ca = processTestCA();
    // Agent and curl both reach this server by address, so its certificate is issued for
    // 127.0.0.1.
    auto lookup = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
                                            [](HttpExchange& ex) { ex.respond(200, R"({"ip":"127.0.0.1"})"); });
    fs::create_directories(home.join("Halvestra"));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the first agent starts.
    std::ofstream(home.join("Halvestra/outside-services.json"))
        << R"({"addressLookupURL":"https://127.0.0.1:)" << lookup->port() << "\"}";

    // The anchor's database: the agent's own schema, in a copy of its own.
    Agent agent = startAgent(program, home.path(), ca.caFile());
    stopAgent(agent);
    const std::string anchorPath = home.join("anchor.sqlite");
    // VACUUM INTO needs a target that does not exist yet or is empty, and the path stands in SQL
    // quotes, so it must hold no single quote.
    SqliteFile(home.join("Halvestra/metadata.sqlite"), SqliteFile::Mode::ReadWrite)
        .exec("VACUUM INTO '" + anchorPath + "'");
    SqliteFile anchor(anchorPath, SqliteFile::Mode::ReadWrite);
    // WAL mode stays with the file, but synchronous belongs to the connection and has to be set on
    // this one.
    anchor.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    agent = startAgent(program, home.path(), ca.caFile());

    std::vector<double> imports, directs;
    for (int i = 0; i < rounds * 2; ++i) {
      auto t0 = Clock::now();
      // The body is built after the clock starts, so the import figure includes making the key and
      // the JSON.
      HttpResponse r = agent.http->request("POST", "/local/v1/proxies/import", json, importBody(freshKey()));
      if (r.status != 200) throw std::runtime_error("import: " + r.body);
      imports.push_back(millis(Clock::now() - t0));
      t0 = Clock::now();
      directImport(anchor);
      directs.push_back(millis(Clock::now() - t0));
    }
    std::printf("%-58s median %9.2f ms\n", "import of 50 rows, one request", median(imports));
    std::printf("%-58s median %9.2f ms\n", "  the same rows by SQLite, one transaction (anchor)", median(directs));
    std::printf("%-58s %9.2fx\n", "  ratio import / direct", median(imports) / median(directs));

    std::vector<std::unique_ptr<LoopbackServer>> proxies;
    std::string ids;
    for (int i = 0; i < 20; ++i) {
      proxies.push_back(startSocks5Server({}));
      HttpResponse r = agent.http->request("POST", "/local/v1/proxies", json,
                                           R"({"name":"check )" + std::to_string(i) +
                                               R"(","scheme":"socks5","host":"127.0.0.1","port":)" +
                                               std::to_string(proxies.back()->port()) + "}");
      if (r.status != 201) throw std::runtime_error("proxy: " + r.body);
      // Grows a quoted list such as "id1","id2" that goes between the brackets of the batch
      // request.
      ids += (ids.empty() ? "\"" : ",\"") + member(r.body, "id") + "\"";
    }
    std::vector<double> batches, curls;
    for (int i = 0; i < rounds; ++i) {
      const std::string key = freshKey();
      auto t0 = Clock::now();
      HttpResponse created = agent.http->request("POST", "/local/v1/proxies/check-batches", json,
                                                 R"({"requestKey":")" + key + R"(","ids":[)" + ids + "]}");
      if (created.status != 200) throw std::runtime_error("batch: " + created.body);
      for (;;) {
        HttpResponse r = agent.http->request("GET", "/local/v1/proxies/check-batches?requestKey=" + key);
        const std::string state = member(r.body, "state");
        if (state == "completed") break;
        // A reply without a state gives an empty string and ends the run here, so an error reply
        // cannot keep the loop polling.
        if (state != "queued" && state != "running") throw std::runtime_error("batch ended " + r.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      batches.push_back(millis(Clock::now() - t0));
      t0 = Clock::now();
      for (const auto& p : proxies) {
        // With -f an HTTP error also makes curl exit non-zero. Each probe starts a shell and a new
        // curl, and that cost is part of the anchor.
        const std::string cmd = "curl -s -f -o /dev/null --max-time 10 --cacert '" + ca.caFile() +
                                "' --socks5 127.0.0.1:" + std::to_string(p->port()) + " 'https://127.0.0.1:" +
                                std::to_string(lookup->port()) + "/?format=json'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed: " + cmd);
      }
      curls.push_back(millis(Clock::now() - t0));
    }
    std::printf("%-58s median %9.2f ms\n", "check batch of 20 proxies, creation to completed", median(batches));
    std::printf("%-58s median %9.2f ms\n", "  20 sequential curl probes, same proxies (anchor)", median(curls));
    std::printf("%-58s %9.2fx\n", "  ratio batch / curl", median(batches) / median(curls));
    // An unclean stop still turns the exit code to 1, even though the figures are already printed.
    stopAgent(agent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxies_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
