// Start-up and request latency figures of the agent, each a median over repeated runs.
//
//   agent_bench <path of halvestra-agent>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/fixture_database.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra::testing;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0;
  double p99 = 0;
};

Figures summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Figures f;
  f.median = samples[samples.size() / 2];
  f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void stopAgent(AgentProcess& agent) {
  agent.sendSignal(SIGTERM);
  auto status = agent.waitExit(30s);
  if (!status || status->code != 0) throw std::runtime_error("agent did not stop cleanly");
}

std::unique_ptr<AgentProcess> startAgent(const std::string& program, const std::string& appData) {
  AgentOptions o;
  o.program = program;
  o.appDataDir = appData;
  return AgentProcess::start(o);
}

// Time from exec to the ready line when the data root and its database already exist.
Figures readyOnExistingRoot(const std::string& program, int runs) {
  TempDir dir;
  {
    auto first = startAgent(program, dir.path());
    if (!first->waitReady()) throw std::runtime_error("agent did not start: " + first->stderrText());
    stopAgent(*first);
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto agent = startAgent(program, dir.path());
    if (!agent->waitReady()) throw std::runtime_error("agent did not start: " + agent->stderrText());
    samples.push_back(micros(Clock::now() - t0));
    stopAgent(*agent);
  }
  return summarize(samples);
}

// Time from exec to the ready line on a fresh data root: the database is created on the way.
Figures readyOnFreshRoot(const std::string& program, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    const auto t0 = Clock::now();
    auto agent = startAgent(program, dir.path());
    if (!agent->waitReady()) throw std::runtime_error("agent did not start: " + agent->stderrText());
    samples.push_back(micros(Clock::now() - t0));
    stopAgent(*agent);
  }
  return summarize(samples);
}

// Time from exec to the ready line when the database is at schema version 1 and holds 10,000
// profiles: the verified backup and every upgrade step run on the way.
Figures upgradeFromFirstVersion(const std::string& program, int runs) {
  namespace fs = std::filesystem;
  TempDir source;
  const std::string original = source.join("metadata.sqlite");
  halvestra::fixtures::buildDatabase(original, 1);
  {
    halvestra::fixtures::SqliteFile db(original, halvestra::fixtures::SqliteFile::Mode::ReadWrite);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9997) "
        "INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
        "SELECT printf('%032x',1000+i),'bench '||i,p.group_id,p.proxy_id,p.config_json,p.created_at,"
        "p.updated_at,NULL FROM n,(SELECT * FROM profiles WHERE deleted_at IS NULL LIMIT 1) p");
    db.exec("PRAGMA journal_mode=DELETE");
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    fs::create_directories(dir.join("Halvestra"));
    fs::copy_file(original, dir.join("Halvestra/metadata.sqlite"));
    const auto t0 = Clock::now();
    auto agent = startAgent(program, dir.path());
    if (!agent->waitReady(300s)) throw std::runtime_error("agent did not upgrade: " + agent->stderrText());
    samples.push_back(micros(Clock::now() - t0));
    stopAgent(*agent);
  }
  return summarize(samples);
}

// Health round trips on one kept-alive connection, then the throughput of four such
// connections working at once.
std::pair<Figures, double> healthRoundTrips(const std::string& program, int requests) {
  TempDir dir;
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  std::vector<double> samples;
  {
    HttpConnection conn(ready->port, ready->token);
    for (int i = 0; i < requests + 50; ++i) {
      const auto t0 = Clock::now();
      HttpResponse r = conn.request("GET", "/local/v1/health");
      const auto t1 = Clock::now();
      if (r.status != 200) throw std::runtime_error("health answered " + std::to_string(r.status));
      if (i >= 50) samples.push_back(micros(t1 - t0));
    }
  }
  constexpr int connections = 4;
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&] {
      try {
        HttpConnection conn(ready->port, ready->token);
        for (int i = 0; i < requests; ++i) {
          if (conn.request("GET", "/local/v1/health").status != 200) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures) throw std::runtime_error("health requests failed under load");
  stopAgent(*agent);
  return {summarize(samples), connections * requests / seconds};
}

// Profile creation one request at a time on a kept-alive connection, then the profile list
// once 10,000 profiles exist.
std::pair<double, Figures> profileCreationAndList(const std::string& program, int profiles, int listRuns) {
  TempDir dir;
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  const HttpHeaders json = {{"Content-Type", "application/json"}};
  const auto t0 = Clock::now();
  for (int i = 0; i < profiles; ++i) {
    char key[33];
    std::snprintf(key, sizeof key, "%032x", i + 1);
    const std::string body =
        "{\"name\":\"bench " + std::to_string(i) + "\",\"requestKey\":\"" + key + "\"}";
    HttpResponse r = conn.request("POST", "/local/v1/profiles", json, body);
    if (r.status != 201) throw std::runtime_error("profile creation answered " + std::to_string(r.status));
  }
  const double perSecond = profiles / std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> samples;
  for (int i = 0; i < listRuns; ++i) {
    const auto s0 = Clock::now();
    HttpResponse r = conn.request("GET", "/local/v1/profiles");
    samples.push_back(micros(Clock::now() - s0));
    if (r.status != 200) throw std::runtime_error("profile list answered " + std::to_string(r.status));
  }
  stopAgent(*agent);
  return {perSecond, summarize(samples)};
}

// Fills a stopped agent's database up to `total` profiles, copies of the one profile it holds,
// each with its number and custom position, as the agent itself would have stored them.
void fillProfiles(const std::string& databasePath, int total) {
  halvestra::fixtures::SqliteFile db(databasePath, halvestra::fixtures::SqliteFile::Mode::ReadWrite);
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(total - 1) +
          ") INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
          "SELECT printf('%032x',100000000+i),p.name,NULL,NULL,p.config_json,"
          "strftime('%Y-%m-%dT%H:%M:%SZ','2026-01-01','-'||i||' seconds'),p.updated_at,NULL "
          "FROM n,(SELECT name,config_json,updated_at FROM profiles LIMIT 1) p");
  db.exec("INSERT INTO profile_numbers(profile_id) SELECT id FROM profiles WHERE id NOT IN "
          "(SELECT profile_id FROM profile_numbers) ORDER BY created_at,id");
  db.exec("INSERT INTO profile_sort(profile_id,sort_order) SELECT id,(SELECT coalesce(max(sort_order),0) FROM "
          "profile_sort)+10*row_number() OVER (ORDER BY id) FROM profiles WHERE id NOT IN "
          "(SELECT profile_id FROM profile_sort)");
}

// The profile page (first page, default sort, and a name search) and the statistics with
// `total` profiles stored.
std::pair<Figures, Figures> pageAndStats(const std::string& program, int total, int runs) {
  TempDir dir;
  {
    auto agent = startAgent(program, dir.path());
    auto ready = agent->waitReady();
    if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
    HttpClient http(ready->port, ready->token);
    HttpResponse r = http.request("POST", "/local/v1/profiles", {{"Content-Type", "application/json"}},
                                  R"({"name":"bench","requestKey":"00000000000000000000000000000001"})");
    if (r.status != 201) throw std::runtime_error("profile creation answered " + std::to_string(r.status));
    stopAgent(*agent);
  }
  fillProfiles(dir.join("Halvestra/metadata.sqlite"), total);
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady(300s);
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  const char* pages[] = {"/local/v1/profiles/page?page=1&pageSize=50",
                         "/local/v1/profiles/page?page=100&pageSize=50&sort=name_asc",
                         "/local/v1/profiles/page?page=1&pageSize=50&q=bench"};
  std::vector<double> pageSamples, statSamples;
  for (int i = 0; i < runs; ++i) {
    for (const char* target : pages) {
      const auto t0 = Clock::now();
      HttpResponse r = conn.request("GET", target);
      pageSamples.push_back(micros(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error(std::string(target) + " answered " + std::to_string(r.status));
    }
    const auto t0 = Clock::now();
    HttpResponse r = conn.request("GET", "/local/v1/profiles/stats");
    statSamples.push_back(micros(Clock::now() - t0));
    if (r.status != 200) throw std::runtime_error("stats answered " + std::to_string(r.status));
  }
  stopAgent(*agent);
  return {summarize(pageSamples), summarize(statSamples)};
}

// A 1,000-row creation batch from its request to its end.
double creationBatch(const std::string& program) {
  TempDir dir;
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  std::string rows = "[";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) rows += ",";
    rows += R"({"sourceLine":)" + std::to_string(i) + R"(,"profile":{"name":"p)" + std::to_string(i) + "\"}}";
  }
  rows += "]";
  const std::string body = R"({"requestKey":"00000000000000000000000000000002","rows":)" + rows + "}";
  const auto t0 = Clock::now();
  HttpResponse created = conn.request("POST", "/local/v1/profile-batches", {{"Content-Type", "application/json"}}, body);
  if (created.status != 200 && created.status != 201) {
    throw std::runtime_error("batch creation answered " + std::to_string(created.status) + " " + created.body);
  }
  const size_t at = created.body.find("\"id\":\"");
  if (at == std::string::npos) throw std::runtime_error("batch reply without id: " + created.body);
  const std::string id = created.body.substr(at + 6, 32);
  for (;;) {
    HttpResponse r = conn.request("GET", "/local/v1/profile-batches/" + id);
    // The batch's own state is its first "state" member; its rows carry theirs after it.
    const size_t st = r.body.find("\"state\":\"");
    const std::string state =
        st == std::string::npos ? "" : r.body.substr(st + 9, r.body.find('"', st + 9) - (st + 9));
    if (state == "succeeded") break;
    if (state != "queued" && state != "running") throw std::runtime_error("batch ended " + r.body.substr(0, 200));
    if (Clock::now() - t0 > std::chrono::minutes(10)) throw std::runtime_error("batch did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stopAgent(*agent);
  return ms;
}

// Round trip of a request that admission refuses (no token), on one kept-alive connection.
Figures admissionRefusal(const std::string& program, int requests) {
  TempDir dir;
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port);
  std::vector<double> samples;
  for (int i = 0; i < requests + 50; ++i) {
    const auto t0 = Clock::now();
    HttpResponse r = conn.request("GET", "/local/v1/health", {{"Authorization", std::nullopt}});
    const auto t1 = Clock::now();
    if (r.status != 401) throw std::runtime_error("expected 401, got " + std::to_string(r.status));
    if (i >= 50) samples.push_back(micros(t1 - t0));  // the first requests warm up
  }
  stopAgent(*agent);
  return summarize(samples);
}

void print(const char* name, const Figures& f, const char* unit, double scale) {
  std::printf("%-48s median %10.1f %s   p99 %10.1f %s\n", name, f.median / scale, unit, f.p99 / scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent_bench <path of halvestra-agent>\n");
    return 2;
  }
  const std::string program = argv[1];
  try {
    print("exec to ready line, existing data root", readyOnExistingRoot(program, 21), "ms", 1000);
    print("admission refusal round trip, kept alive", admissionRefusal(program, 2000), "us", 1);
    print("exec to ready line, fresh data root", readyOnFreshRoot(program, 11), "ms", 1000);
    print("exec to ready line, upgrade from v1 with 10,000 profiles", upgradeFromFirstVersion(program, 5),
          "ms", 1000);
    auto [health, throughput] = healthRoundTrips(program, 2000);
    print("health round trip, kept alive", health, "us", 1);
    std::printf("%-48s %10.0f requests/s\n", "health throughput, 4 kept-alive connections", throughput);
    auto [created, list] = profileCreationAndList(program, 10000, 11);
    std::printf("%-48s %10.0f profiles/s\n", "profile creation, one request at a time", created);
    print("GET /local/v1/profiles with 10,000 profiles", list, "ms", 1000);
    for (int total : {10000, 100000}) {
      auto [page, stats] = pageAndStats(program, total, 15);
      const std::string n = std::to_string(total);
      print(("profile page with " + n + " profiles").c_str(), page, "ms", 1000);
      print(("profile statistics with " + n + " profiles").c_str(), stats, "ms", 1000);
    }
    std::printf("%-48s %10.0f ms\n", "1,000-row creation batch", creationBatch(program));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
