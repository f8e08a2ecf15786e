// Start-up and request latency figures of the agent, each a median over repeated runs.
//
//   agent_bench <path of halvestra-agent> [pages|startup|upgrade|batch]
//
// With a part named only that part is measured: the page queries and the statistics, the start
// on an existing root, the upgrade from the first version, or the creation batch.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/ids.h"
#include "core/migration_steps.h"
#include "core/profiles.h"
#include "core/schema.h"
#include "core/sqlite.h"
#include "profiles/profile_page.h"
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

// The median always; the 99th percentile only from 1,000 samples or more (0 below that, so a
// maximum of a few runs is never shown as one).
Figures summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Figures f;
  f.median = samples[samples.size() / 2];
  if (samples.size() >= 1000) f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double medianOf(std::vector<double> samples) { return summarize(std::move(samples)).median; }

// Resident and peak resident memory of a process, in bytes.
struct Memory {
  double rss = 0;
  double peak = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Memory m;
  while (std::getline(in, line)) {
    auto field = [&](const char* name, double& out) {
      if (line.rfind(name, 0) == 0) out = std::stod(line.substr(std::string(name).size())) * 1024;
    };
    field("VmRSS:", m.rss);
    field("VmHWM:", m.peak);
  }
  return m;
}

// Starts the peak over again from the present resident size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string programBeside(const std::string& self, const std::string& name) {
  return std::filesystem::path(self).parent_path().append(name).string();
}

// The first line a program prints on its standard output and the time from its exec to that
// line; the process is then reaped.
std::pair<double, std::string> runToFirstLine(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("posix_spawn " + argv[0]);
  }
  char c = 0;
  std::string line;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  const double us = micros(Clock::now() - t0);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (c != '\n') throw std::runtime_error(argv[0] + " printed no line");
  return {us, line};
}

double execToFirstLine(const std::vector<std::string>& argv) { return runToFirstLine(argv).first; }

std::string firstLineOf(const std::vector<std::string>& argv) { return runToFirstLine(argv).second; }

// One figure beside its anchor from the same run, and their ratio.
void printPair(const char* name, double agent, double anchor, const char* anchorName, const char* unit,
               double scale) {
  std::printf("%-52s %10.2f %s   %-26s %10.2f %s   ratio %5.2f\n", name, agent / scale, unit, anchorName,
              anchor / scale, unit, anchor > 0 ? agent / anchor : 0.0);
}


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

// Time from exec to the ready line when the data root and its database already exist, runs
// taken in turn with the floor: a program that opens a copy of the same database with the
// agent's connection settings, binds a loopback port and prints one line. Also the time to the
// "browser_discovery" status line: everything before the discovery of the installed browsers,
// whose proof reads every byte of each browser executable it finds.
struct ReadyFigures {
  double ready = 0;
  double beforeDiscovery = 0;
  double floor = 0;
};

ReadyFigures readyOnExistingRoot(const std::string& program, const std::string& floor, int runs) {
  TempDir dir;
  {
    auto first = startAgent(program, dir.path());
    if (!first->waitReady()) throw std::runtime_error("agent did not start: " + first->stderrText());
    stopAgent(*first);
  }
  TempDir copy;
  std::filesystem::copy_file(dir.join("Halvestra/metadata.sqlite"), copy.join("metadata.sqlite"));
  std::vector<double> samples, before, floors;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto agent = startAgent(program, dir.path());
    for (;;) {
      auto line = agent->readLine();
      if (!line) throw std::runtime_error("agent did not start: " + agent->stderrText());
      if (line->find("\"stage\":\"browser_discovery\"") != std::string::npos) break;
    }
    before.push_back(micros(Clock::now() - t0));
    if (!agent->waitReady()) throw std::runtime_error("agent did not start: " + agent->stderrText());
    samples.push_back(micros(Clock::now() - t0));
    stopAgent(*agent);
    floors.push_back(execToFirstLine({floor, copy.join("metadata.sqlite")}));
  }
  return {medianOf(samples), medianOf(before), medianOf(floors)};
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

// An upgrade from schema version 1 with 10,000 profiles: the time from exec to the end of the
// database open (the "browser_discovery" status line that follows it: the verified backup and
// every upgrade step are done) and to the ready line, beside the anchor, a `VACUUM INTO` copy
// of the same file, and the floor, `sqlite3` running the upgrade's own statements on a copy of
// the file, taken in turn.
struct UpgradeFigures {
  double open = 0;
  double ready = 0;
  double vacuum = 0;
  double floor = 0;
};

// Each statement a connection begins to run, with its parameters written in; the statements
// that triggers run are part of the one that fired them and are left out.
int collectStatement(unsigned, void* out, void* stmt, void* text) {
  if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql) static_cast<std::string*>(out)->append(sql).append(";\n");
  sqlite3_free(sql);
  return 0;
}

// The floor's script: the statements the upgrade's version steps run on a copy of `original`
// (recorded as the agent's own step code runs them), in one immediate transaction on the
// connection settings of the agent, with the version marks, then the integrity and foreign-key
// passes the upgrade ends with.
std::string upgradeScript(const std::string& original) {
  namespace fs = std::filesystem;
  TempDir scratch;
  const std::string copy = scratch.join("copy.sqlite");
  fs::copy_file(original, copy);
  auto db = halvestra::Database::open(halvestra::databaseURI(copy, "rw"));
  if (!db) throw std::runtime_error("open the copy: " + db.error().message());
  if (!(*db)->exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL")) throw std::runtime_error("settings on the copy");
  if (!(*db)->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin on the copy");
  std::string steps;
  sqlite3_trace_v2((*db)->raw(), SQLITE_TRACE_STMT, collectStatement, &steps);
  const std::string stamp = halvestra::now();
  for (int version = 2; version <= halvestra::currentSchemaVersion; ++version) {
    auto r = halvestra::runVersionStep(halvestra::Context::background(), **db, version, stamp);
    if (!r) throw std::runtime_error("step " + std::to_string(version) + ": " + r.error().message());
  }
  sqlite3_trace_v2((*db)->raw(), 0, nullptr, nullptr);
  (void)(*db)->exec("ROLLBACK");
  return "PRAGMA foreign_keys=ON;\nPRAGMA synchronous=FULL;\nBEGIN IMMEDIATE;\n" + steps +
         "PRAGMA application_id=" + std::to_string(halvestra::applicationID) +
         ";\nPRAGMA user_version=" + std::to_string(halvestra::currentSchemaVersion) +
         ";\nPRAGMA integrity_check;\nPRAGMA foreign_key_check;\nCOMMIT;\n";
}

UpgradeFigures upgradeFromFirstVersion(const std::string& program, int runs) {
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
  const std::string script = source.join("upgrade.sql");
  std::ofstream(script) << upgradeScript(original);
  std::vector<double> opens, readies, vacuums, floors;
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    fs::create_directories(dir.join("Halvestra"));
    fs::copy_file(original, dir.join("Halvestra/metadata.sqlite"));
    const auto t0 = Clock::now();
    auto agent = startAgent(program, dir.path());
    for (;;) {
      auto line = agent->readLine(300s);
      if (!line) throw std::runtime_error("agent did not upgrade: " + agent->stderrText());
      if (line->find("\"stage\":\"browser_discovery\"") != std::string::npos) break;
    }
    opens.push_back(micros(Clock::now() - t0));
    if (!agent->waitReady(300s)) throw std::runtime_error("agent did not start: " + agent->stderrText());
    readies.push_back(micros(Clock::now() - t0));
    stopAgent(*agent);
    // The anchor: one plain copy of the same file into a new database.
    TempDir out;
    const auto v0 = Clock::now();
    {
      halvestra::fixtures::SqliteFile db(original, halvestra::fixtures::SqliteFile::Mode::ReadOnly);
      db.exec("VACUUM INTO '" + out.join("copy.sqlite") + "'");
    }
    vacuums.push_back(micros(Clock::now() - v0));
    // The floor: the same statements and passes by the sqlite3 program on a fresh copy.
    fs::copy_file(original, out.join("floor.sqlite"));
    const auto f0 = Clock::now();
    halvestra::bench::shell("sqlite3 -bail " + out.join("floor.sqlite") + " < " + script + " > /dev/null");
    floors.push_back(micros(Clock::now() - f0));
  }
  return {medianOf(opens), medianOf(readies), medianOf(vacuums), medianOf(floors)};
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

// Profile creation one request at a time on a kept-alive connection.
double profileCreation(const std::string& program, int profiles) {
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
  stopAgent(*agent);
  return perSecond;
}

// Fills a stopped agent's database up to `total` profiles as users have them: copies of the one
// profile it holds under distinct names, spread over 50 groups (a fifth ungrouped) and 200
// proxies (two fifths without), a few tags each, one in twenty in the recycle bin, launches
// for most of them; each with its number and custom position, as the agent itself stores them.
void fillProfiles(const std::string& databasePath, int total) {
  halvestra::fixtures::SqliteFile db(databasePath, halvestra::fixtures::SqliteFile::Mode::ReadWrite);
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<";
  db.exec("BEGIN");
  db.exec(n + "50) INSERT INTO groups(id,name,color,created_at,updated_at) SELECT printf('%032x',7000000+i),"
              "'group '||i,'#336699','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z' FROM n");
  db.exec(n + "200) INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at) SELECT "
              "printf('%032x',8000000+i),'proxy '||i,'http','10.0.'||(i/250)||'.'||(i%250),3128,"
              "'2025-01-01T00:00:00Z','2025-01-01T00:00:00Z' FROM n");
  db.exec(n + "20) INSERT INTO tags(id,name,sort_order,created_at,updated_at) SELECT printf('%032x',9000000+i),"
              "'tag '||i,i*10,'2025-01-01T00:00:00Z','2025-01-01T00:00:00Z' FROM n");
  db.exec(n + std::to_string(total - 1) +
          ") INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
          "SELECT printf('%032x',100000000+i),"
          "(CASE i%7 WHEN 0 THEN 'Shop ' WHEN 1 THEN 'ads-' WHEN 2 THEN 'Mail ' WHEN 3 THEN 'social_' "
          "WHEN 4 THEN 'Store ' WHEN 5 THEN 'test ' ELSE 'acct ' END)||((i*7919)%1000003),"
          "CASE WHEN i%5=0 THEN NULL ELSE printf('%032x',7000000+1+i%50) END,"
          "CASE WHEN i%5<2 THEN NULL ELSE printf('%032x',8000000+1+i%200) END,p.config_json,"
          "strftime('%Y-%m-%dT%H:%M:%SZ','2026-01-01','-'||i||' seconds'),p.updated_at,"
          "CASE WHEN i%20=0 THEN '2026-02-01T00:00:00Z' END "
          "FROM n,(SELECT name,config_json,updated_at FROM profiles LIMIT 1) p");
  db.exec("INSERT INTO profile_tags(profile_id,tag_id,ordinal) SELECT id,printf('%032x',9000000+1+rowid%20),0 "
          "FROM profiles WHERE rowid%3<>0");
  db.exec("INSERT INTO profile_tags(profile_id,tag_id,ordinal) SELECT id,printf('%032x',9000000+1+(rowid+7)%20),1 "
          "FROM profiles WHERE rowid%4=0");
  db.exec("WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM k WHERE j<3) "
          "INSERT INTO run_history(run_id,profile_id,pid,started_at,stopped_at) SELECT "
          "printf('%016x%016x',p.rowid,k.j),p.id,1000+k.j,"
          "strftime('%Y-%m-%dT%H:%M:%SZ','2026-01-01','-'||(p.rowid*3+k.j)||' minutes'),"
          "strftime('%Y-%m-%dT%H:%M:%SZ','2026-01-01','-'||(p.rowid*3+k.j-1)||' minutes') "
          "FROM profiles p,k WHERE k.j<=p.rowid%4");
  db.exec("INSERT INTO profile_numbers(profile_id) SELECT id FROM profiles WHERE id NOT IN "
          "(SELECT profile_id FROM profile_numbers) ORDER BY created_at,id");
  db.exec("INSERT INTO profile_sort(profile_id,sort_order) SELECT id,(SELECT coalesce(max(sort_order),0) FROM "
          "profile_sort)+10*row_number() OVER (ORDER BY id) FROM profiles WHERE id NOT IN "
          "(SELECT profile_id FROM profile_sort)");
  db.exec("COMMIT");
}

// A data root whose database holds `total` profiles; the agent that made it is stopped.
void makeFilledRoot(const std::string& program, const TempDir& dir, int total) {
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpClient http(ready->port, ready->token);
  HttpResponse r = http.request("POST", "/local/v1/profiles", {{"Content-Type", "application/json"}},
                                R"({"name":"bench","requestKey":"00000000000000000000000000000001"})");
  if (r.status != 201) throw std::runtime_error("profile creation answered " + std::to_string(r.status));
  stopAgent(*agent);
  fillProfiles(dir.join("Halvestra/metadata.sqlite"), total);
}

// GET /local/v1/profiles over 10,000 profiles: its time, and the agent's memory idle, before
// and after the list, the peak during one list and the peak while four run at once.
void profileListMemory(const std::string& program, int runs) {
  TempDir dir;
  makeFilledRoot(program, dir, 10000);
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady(300s);
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  if (conn.request("GET", "/local/v1/health").status != 200) throw std::runtime_error("health failed");
  const Memory idle = memoryOf(agent->pid());
  std::vector<double> times, before, after, peaks;
  for (int i = 0; i < runs; ++i) {
    before.push_back(memoryOf(agent->pid()).rss);
    resetPeak(agent->pid());
    const auto t0 = Clock::now();
    HttpResponse r = conn.request("GET", "/local/v1/profiles");
    times.push_back(micros(Clock::now() - t0));
    if (r.status != 200) throw std::runtime_error("profile list answered " + std::to_string(r.status));
    // The reply's memory goes back once its last byte is written, which the client can see
    // before the agent does; the next request on the connection is read only after that.
    if (conn.request("GET", "/local/v1/health").status != 200) throw std::runtime_error("health failed");
    const Memory m = memoryOf(agent->pid());
    peaks.push_back(m.peak);
    after.push_back(m.rss);
  }
  resetPeak(agent->pid());
  {
    std::vector<std::thread> four;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; ++c) {
      four.emplace_back([&] {
        HttpConnection own(ready->port, ready->token);
        if (own.request("GET", "/local/v1/profiles").status != 200) ++failures;
      });
    }
    for (auto& t : four) t.join();
    if (failures) throw std::runtime_error("profile lists at once failed");
  }
  const Memory together = memoryOf(agent->pid());
  stopAgent(*agent);
  const double mib = 1024 * 1024;
  std::printf("%-52s %10.1f ms\n", "GET /local/v1/profiles with 10,000 profiles", medianOf(times) / 1000);
  std::printf("%-52s idle %.1f MiB, before %.1f MiB, peak %.1f MiB, after %.1f MiB (after - before %+.1f MiB)\n",
              "agent memory around that list", idle.rss / mib, medianOf(before) / mib, medianOf(peaks) / mib,
              medianOf(after) / mib, (medianOf(after) - medianOf(before)) / mib);
  std::printf("%-52s peak %.1f MiB (%.2f x the single list's peak)\n", "four such lists at once",
              together.peak / mib, together.peak / medianOf(peaks));
}

// A copy of the agent's database opened through SQLite itself, read-only: the page of ids that
// a query lists, to write the agent's later statements of that page.
struct DirectDatabase {
  explicit DirectDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open copy");
    }
  }
  ~DirectDatabase() { sqlite3_close_v2(db); }
  // Runs one statement to its end; returns the first column of each row.
  std::vector<std::string> run(std::string_view sql, const std::vector<halvestra::SqlValue>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error("prepare: " + std::string(sqlite3_errmsg(db)));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (auto* t = std::get_if<std::string>(&args[i])) {
        sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else if (auto* n = std::get_if<std::int64_t>(&args[i])) {
        sqlite3_bind_int64(st, at, *n);
      } else {
        sqlite3_bind_null(st, at);
      }
    }
    std::vector<std::string> firsts;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* first = sqlite3_column_text(st, 0);
      firsts.emplace_back(first ? reinterpret_cast<const char*>(first) : "");
    }
    sqlite3_finalize(st);
    return firsts;
  }
  sqlite3* db = nullptr;
};

// The statement with each placeholder replaced by its argument written as an SQL literal (the
// command-line program binds nothing). Placeholders inside quoted text are left alone.
std::string withArguments(std::string_view sql, const std::vector<halvestra::SqlValue>& args) {
  std::string out;
  size_t next = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c != '?') {
      out += c;
      continue;
    }
    if (next >= args.size()) throw std::runtime_error("statement has more placeholders than arguments");
    const halvestra::SqlValue& v = args[next++];
    if (auto* t = std::get_if<std::string>(&v)) {
      out += '\'';
      for (char ch : *t) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      out += '\'';
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*n);
    } else {
      out += "NULL";
    }
  }
  if (next != args.size()) throw std::runtime_error("statement has fewer placeholders than arguments");
  return out;
}

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The statements that the agent runs for one page request, in its order and in its
// transaction: the count, the page of ids, the rows of those ids, their last runs and their
// runtime versions.
std::string pageScript(DirectDatabase& db, const std::map<std::string, std::string>& params) {
  auto q = halvestra::readProfileQuery([&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
  });
  if (!q || !halvestra::normalize(*q)) throw std::runtime_error("bench page query refused");
  const auto st = halvestra::profilePageStatements(*q, {});
  std::string script = "BEGIN;\n" + withArguments(st.countSql, st.countArgs) + ";\n" +
                       withArguments(st.pageSql, st.pageArgs) + ";\n";
  const std::vector<std::string> ids = db.run(st.pageSql, st.pageArgs);
  if (!ids.empty()) {
    const std::vector<halvestra::SqlValue> args(ids.begin(), ids.end());
    script += withArguments(std::string(halvestra::profileQuery) + "profiles.id IN (" + placeholders(ids.size()) + ")",
                            args) +
              ";\n";
    script += withArguments("SELECT profile_id,started_at FROM runs WHERE profile_id IN (" +
                                placeholders(ids.size()) + ")",
                            args) +
              ";\n";
    script += withArguments("SELECT profile_id,browser_product,browser_version,data_format_version,last_used_at "
                            "FROM profile_runtime_versions WHERE profile_id IN (" +
                                placeholders(ids.size()) + ")",
                            args) +
              ";\n";
  }
  return script + "COMMIT;\n";
}

// The statistics counted from the tables, one statement after the other.
std::string statsScript() {
  const std::string day = halvestra::formatStamp(halvestra::currentTime()).substr(0, 10);
  return withArguments(halvestra::profileStatsCountsSql, {}) + ";\n" +
         withArguments(halvestra::profileStatsLaunchesSql, {}) + ";\n" +
         withArguments(halvestra::profileStatsTodaySql, {day, day + "T24"}) + ";\n" +
         withArguments(halvestra::profileStatsGroupsSql, {}) + ";\n" +
         withArguments(halvestra::profileStatsProxiesSql, {}) + ";\n";
}

// Wall time of one run of the sqlite3 program on the database, reading the script from its
// standard input and printing every row to /dev/null.
double sqliteProgram(const std::string& database, const std::string& scriptPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, scriptPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"/usr/bin/sqlite3", "-batch", "-bail", database};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn /usr/bin/sqlite3");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double us = micros(Clock::now() - t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed on " + scriptPath);
  return us;
}

// The time of one pass of the script in the sqlite3 program, start-up and opening left out: one
// process runs it once, another once plus enough passes more to last about a third of a second
// (so that the noise of starting a process weighs little); a figure is the difference of their
// medians over the added passes. Runs are taken one pair at a time, in turn with the agent's.
class SqlitePasses {
 public:
  SqlitePasses(const std::string& database, const std::string& script)
      : database_(database), once_(dir_.join("once.sql")), many_(dir_.join("many.sql")) {
    std::ofstream(once_) << script;
    write(many_, script, 10);
    // A first estimate from ten passes sets how many the measured runs add.
    const double none = sqliteProgram(database_, once_);
    const double ten = sqliteProgram(database_, many_);
    const double pass = std::max(1.0, (ten - none) / 10);
    repeats_ = static_cast<int>(std::clamp(300000.0 / pass, 10.0, 2000.0));
    write(many_, script, repeats_);
  }
  void run() {
    ones_.push_back(sqliteProgram(database_, once_));
    manys_.push_back(sqliteProgram(database_, many_));
  }
  double perPass() const { return std::max(0.0, (medianOf(manys_) - medianOf(ones_)) / repeats_); }

 private:
  static void write(const std::string& path, const std::string& script, int added) {
    std::ofstream out(path, std::ios::trunc);
    for (int i = 0; i <= added; ++i) out << script;
  }
  TempDir dir_;
  std::string database_, once_, many_;
  int repeats_ = 0;
  std::vector<double> ones_, manys_;
};

// The integer value of the first "name": member of a reply, or -1.
long long integerMember(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(body.c_str() + at + key.size());
}

// Each page query and the statistics with `total` profiles stored, beside the sqlite3 program
// running the agent's own statements for the same request on a copy of the database; `runs` requests
// to the agent in each round.
void pageAndStats(const std::string& program, int total, int runs) {
  TempDir dir;
  makeFilledRoot(program, dir, total);
  TempDir copy;
  const std::string copied = copy.join("metadata.sqlite");
  std::filesystem::copy_file(dir.join("Halvestra/metadata.sqlite"), copied);
  DirectDatabase direct(copied);
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady(300s);
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  struct PageCase {
    std::string name;
    std::map<std::string, std::string> params;
  };
  // Group 5 and proxy 43 both hold profiles (every fifth profile is ungrouped, two in five have
  // no proxy); each case's reply is checked to list some.
  const std::string group = "000000000000000000000000006acfc5";
  const std::string proxy = "000000000000000000000000007a122b";
  const std::vector<PageCase> cases = {
      {"first page, newest first", {{"page", "1"}, {"pageSize", "50"}}},
      {"page 100 by name", {{"page", "100"}, {"pageSize", "50"}, {"sort", "name_asc"}}},
      {"search \"shop 1\"", {{"page", "1"}, {"pageSize", "50"}, {"q", "shop 1"}}},
      {"one group", {{"page", "1"}, {"pageSize", "50"}, {"groupId", group}}},
      {"one proxy", {{"page", "1"}, {"pageSize", "50"}, {"proxyId", proxy}}},
      {"recycle bin", {{"page", "1"}, {"pageSize", "50"}, {"deleted", "1"}}},
  };
  auto target = [](const PageCase& c) {
    std::string t = "/local/v1/profiles/page";
    char sep = '?';
    for (const auto& [k, v] : c.params) {
      std::string value;
      for (char ch : v) value += ch == ' ' ? std::string("%20") : std::string(1, ch);
      t += sep + k + "=" + value;
      sep = '&';
    }
    return t;
  };
  // The agent's requests and the program's runs alternate in rounds, so that the load of the
  // machine falls on both alike; each round's first two requests warm the agent again after the
  // program's run, as the program's own passes run warm one after the other.
  const int rounds = 7;
  const std::string n = std::to_string(total);
  auto measure = [&](const std::string& t, const std::string& script, bool page) {
    std::vector<double> agentTimes;
    SqlitePasses sqlite(copied, script);
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < runs + 2; ++i) {
        const auto t0 = Clock::now();
        HttpResponse r = conn.request("GET", t);
        if (i >= 2) agentTimes.push_back(micros(Clock::now() - t0));
        if (r.status != 200) throw std::runtime_error(t + " answered " + std::to_string(r.status) + " " + r.body);
        if (page && integerMember(r.body, "total") <= 0) throw std::runtime_error(t + " lists no profile");
      }
      sqlite.run();
    }
    return std::pair{medianOf(agentTimes), sqlite.perPass()};
  };
  for (const PageCase& c : cases) {
    const auto [agentTime, sqliteTime] = measure(target(c), pageScript(direct, c.params), true);
    printPair(("page, " + n + ": " + c.name).c_str(), agentTime, sqliteTime, "sqlite3, same statements", "ms", 1000);
  }
  const auto [agentTime, sqliteTime] = measure("/local/v1/profiles/stats", statsScript(), false);
  printPair(("statistics, " + n).c_str(), agentTime, sqliteTime, "sqlite3, counted anew", "ms", 1000);
  // The HTTP round trip alone, on the same kept-alive connection: the share of each page's
  // time that no reading of the database can take away.
  std::vector<double> health;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < runs + 2; ++i) {
      const auto t0 = Clock::now();
      HttpResponse r = conn.request("GET", "/local/v1/health");
      if (i >= 2) health.push_back(micros(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("health answered " + std::to_string(r.status));
    }
  }
  std::printf("%-52s %10.2f ms\n", ("health round trip, kept alive, " + n).c_str(), medianOf(health) / 1000);
  stopAgent(*agent);
}

// A stamp of the agent ("2026-01-02T03:04:05.123456789Z") on the system clock.
std::chrono::system_clock::time_point parseStamp(const std::string& text) {
  std::tm tm{};
  if (text.size() < 20 || !strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
    throw std::runtime_error("bad stamp " + text);
  }
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (text[19] == '.') {
    long long ns = 0;
    int digits = 0;
    for (size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
      ns = ns * 10 + (text[i] - '0');
    }
    for (; digits < 9; ++digits) ns *= 10;
    at += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns));
  }
  return at;
}

// The value of the first "name":"..." member of a reply.
std::string member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

// A 1,000-row creation batch on a fresh data root, from its request to the end the batch itself
// records. Its state is read every `every` on a second connection, a full read of the batch
// and its rows as the desktop client makes it; once the batch has ended the figure is taken
// from its stored end, so the reading interval only decides how much reading happens meanwhile.
double creationBatch(const std::string& program, std::chrono::milliseconds every) {
  TempDir dir;
  auto agent = startAgent(program, dir.path());
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
  HttpConnection conn(ready->port, ready->token);
  HttpConnection reader(ready->port, ready->token);
  std::string rows = "[";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) rows += ",";
    rows += R"({"sourceLine":)" + std::to_string(i) + R"(,"profile":{"name":"p)" + std::to_string(i) + "\"}}";
  }
  rows += "]";
  const std::string body = R"({"requestKey":"00000000000000000000000000000002","rows":)" + rows + "}";
  const auto t0 = std::chrono::system_clock::now();
  HttpResponse created = conn.request("POST", "/local/v1/profile-batches", {{"Content-Type", "application/json"}}, body);
  if (created.status != 200 && created.status != 201) {
    throw std::runtime_error("batch creation answered " + std::to_string(created.status) + " " + created.body);
  }
  const std::string id = member(created.body, "id");
  if (id.size() != 32) throw std::runtime_error("batch reply without id: " + created.body.substr(0, 200));
  for (;;) {
    std::this_thread::sleep_for(every);
    HttpResponse r = reader.request("GET", "/local/v1/profile-batches/" + id);
    // The batch's own state and end are its first "state" and "finishedAt" members; its rows
    // carry their states after them.
    const std::string state = member(r.body, "state");
    if (state == "succeeded") {
      const double ms =
          std::chrono::duration<double, std::milli>(parseStamp(member(r.body, "finishedAt")) - t0).count();
      stopAgent(*agent);
      return ms;
    }
    if (state != "queued" && state != "running") throw std::runtime_error("batch ended " + r.body.substr(0, 200));
    if (std::chrono::system_clock::now() - t0 > std::chrono::minutes(10)) throw std::runtime_error("batch did not end");
  }
}

// The same batch through SQLite alone: the plain program on a copy of a fresh agent database.
double plainBatch(const std::string& program, const std::string& floor) {
  TempDir dir;
  {
    auto agent = startAgent(program, dir.path());
    if (!agent->waitReady()) throw std::runtime_error("agent did not start: " + agent->stderrText());
    stopAgent(*agent);
  }
  return std::stod(firstLineOf({floor, dir.join("Halvestra/metadata.sqlite"), "1000"})) / 1000;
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
  if (f.p99 == 0) {
    std::printf("%-48s median %10.1f %s\n", name, f.median / scale, unit);
  } else {
    std::printf("%-48s median %10.1f %s   p99 %10.1f %s\n", name, f.median / scale, unit, f.p99 / scale, unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc == 3 ? argv[2] : "";
  if (argc != 2 && !(argc == 3 && (part == "pages" || part == "startup" || part == "upgrade" || part == "batch"))) {
    std::fprintf(stderr, "usage: agent_bench <path of halvestra-agent> [pages|startup|upgrade|batch]\n");
    return 2;
  }
  auto wanted = [&part](const char* name) { return part.empty() || part == name; };
  // Each figure appears as it is measured, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = argv[1];
  const std::string floor = programBeside(argv[0], "startup_floor");
  const std::string batchFloor = programBeside(argv[0], "batch_floor");
  try {
    if (wanted("startup")) {
      const ReadyFigures ready = readyOnExistingRoot(program, floor, 21);
      printPair("exec to ready line, existing data root", ready.ready, ready.floor, "start-up floor", "ms", 1000);
      printPair("the same, exec to browser discovery", ready.beforeDiscovery, ready.floor, "start-up floor", "ms",
                1000);
    }
    if (part.empty()) {
      print("admission refusal round trip, kept alive", admissionRefusal(program, 2000), "us", 1);
      print("exec to ready line, fresh data root", readyOnFreshRoot(program, 11), "ms", 1000);
    }
    if (wanted("upgrade")) {
      const UpgradeFigures upgrade = upgradeFromFirstVersion(program, 5);
      printPair("upgrade from v1 with 10,000 profiles, exec to open", upgrade.open, upgrade.vacuum, "VACUUM INTO",
                "ms", 1000);
      printPair("the same, beside its statements in sqlite3", upgrade.open, upgrade.floor, "sqlite3, same statements",
                "ms", 1000);
      printPair("the same, exec to ready line", upgrade.ready, upgrade.vacuum, "VACUUM INTO", "ms", 1000);
    }
    if (part.empty()) {
      auto [health, throughput] = healthRoundTrips(program, 2000);
      print("health round trip, kept alive", health, "us", 1);
      std::printf("%-48s %10.0f requests/s\n", "health throughput, 4 kept-alive connections", throughput);
      std::printf("%-48s %10.0f profiles/s\n", "profile creation, one request at a time",
                  profileCreation(program, 2000));
      profileListMemory(program, 5);
    }
    if (wanted("pages")) {
      for (int total : {10000, 100000}) pageAndStats(program, total, 10);
    }
    if (wanted("batch")) {
      // In turn: the batch read every second, the batch read every 10 ms, the plain program.
      std::vector<double> quiet, read, plain;
      for (int i = 0; i < 5; ++i) {
        quiet.push_back(creationBatch(program, std::chrono::milliseconds(1000)));
        read.push_back(creationBatch(program, std::chrono::milliseconds(10)));
        plain.push_back(plainBatch(program, batchFloor));
      }
      printPair("1,000-row creation batch", medianOf(quiet), medianOf(plain), "same statements in SQLite", "ms", 1);
      printPair("the same, its state read every 10 ms", medianOf(read), medianOf(quiet), "read every second", "ms", 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
