// Figures of the runtime authority: start-up with a crash's worth of open runs and operations
// against the same root once they are recovered, and the threshold and relay route reads
// against the health route on one kept-alive connection.
//
//   authority_bench <path of halvestra-agent>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra::testing;
using halvestra::fixtures::SqliteFile;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double median = 0;
  double p99 = 0;
};

// Sorts its own copy and picks by index, without interpolating: 7 samples give index 3 as the
// median and index 6, the slowest, as p99; 2,000 samples give 1,000 and 1,980. The samples must
// not be empty.
Figures summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::unique_ptr<AgentProcess> startAgent(const std::string& program, const std::string& appData) {
  AgentOptions o;
  o.program = program;
  o.appDataDir = appData;
  return AgentProcess::start(o);
}

// Throws unless the agent exits with code 0 within 60 seconds of SIGTERM. Callers count on the
// process being gone, because they then write to its database or replace the file.
void stopAgent(AgentProcess& agent) {
  agent.sendSignal(SIGTERM);
  auto status = agent.waitExit(60s);
  if (!status || status->code != 0) throw std::runtime_error("agent did not stop cleanly: " + agent.stderrText());
}

// The clock starts before the process is created and is read once the agent reports ready, so the
// shutdown that follows is not in the figure.
double readyMicros(const std::string& program, const std::string& appData) {
  const auto t0 = Clock::now();
  auto agent = startAgent(program, appData);
  if (!agent->waitReady(300s)) throw std::runtime_error("agent did not start: " + agent->stdoutText() + agent->stderrText());
  const double us = micros(Clock::now() - t0);
  stopAgent(*agent);
  return us;
}

// A data root whose database holds `n` profiles, each with a run left open under a pid that no
// process has (as a killed agent leaves them after a reboot), and `n` operations left running.
std::string crashedRoot(const std::string& program, const std::string& appData, int n) {
  readyMicros(program, appData);  // the agent makes its root and database
  const std::string path = appData + "/Halvestra/metadata.sqlite";
  SqliteFile db(path, SqliteFile::Mode::ReadWrite);
  const std::string count = std::to_string(n);
  // Counts i from 1 to n and prints it as 32 hex digits, so 1,000 becomes 29 zeros and 3e8. The
  // seed row appears whatever the bound, so n must be at least 1: with 0 there would still be one
  // profile.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + count +
          ") INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
          "SELECT printf('%032x',i),'bench '||i,NULL,NULL,'{\"name\":\"bench\"}','2026-01-01T00:00:00Z',"
          "'2026-01-01T00:00:00Z',NULL FROM n");
  // Every profile has its number and its custom position, as the agent stores them.
  db.exec("INSERT INTO profile_numbers(profile_id) SELECT id FROM profiles WHERE id NOT IN "
          "(SELECT profile_id FROM profile_numbers) ORDER BY created_at,id");
  db.exec("INSERT INTO profile_sort(profile_id,sort_order) SELECT id,10*row_number() OVER (ORDER BY id) FROM profiles "
          "WHERE id NOT IN (SELECT profile_id FROM profile_sort)");
  // The run id swaps the first digit of the profile id for an r, which keeps it unique because
  // that digit is 0 in these ids. The pid lies far above 4,194,304, the highest pid limit Linux
  // allows. The recovery check later counts the rows whose stopped_at is still null.
  db.exec("INSERT INTO runs(profile_id,pid,run_id,started_at) SELECT id,2000000000,'r'||substr(id,2),"
          "'2026-01-02T00:00:00Z' FROM profiles");
  db.exec("INSERT INTO run_history(run_id,profile_id,pid,started_at) SELECT run_id,profile_id,pid,started_at FROM runs");
  // The same swap with o and k gives each operation its own id and request key.
  db.exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) "
          "SELECT 'o'||substr(id,2),'k'||substr(id,2),'start',id,'running','launching','2026-01-02T00:00:00Z',"
          "'2026-01-02T00:00:00Z' FROM profiles");
  // Moves everything in the write-ahead log into the main file. The caller copies only that file,
  // so rows still in the log would be missing from the copy.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

// exec -> ready while the recovery pass closes every open run and operation, against the same
// root once nothing is left to recover.
std::pair<Figures, Figures> readyWithOpenRows(const std::string& program, int n, int runs) {
  TempDir dir;
  const std::string database = crashedRoot(program, dir.path(), n);
  TempDir keep;
  const std::string pristine = keep.join("crashed.sqlite");
  fs::copy_file(database, pristine);
  std::vector<double> open, recovered;
  for (int i = 0; i < runs; ++i) {
    // A log left from the round before belongs to the file about to be replaced, and SQLite could
    // apply it to the restored one. Removing a file that is not there is no error.
    fs::remove(database + "-wal");
    fs::remove(database + "-shm");
    fs::copy_file(pristine, database, fs::copy_options::overwrite_existing);
    // The order carries the meaning: the first start finds the open rows and closes them, the
    // second finds the same root with that work done. Taking them in pairs spreads slow drift of
    // the machine over both.
    open.push_back(readyMicros(program, dir.path()));
    recovered.push_back(readyMicros(program, dir.path()));
  }
  {
    // Looks at the root as the last round left it. Without this check, a start that skipped the
    // recovery would pass as a fast one.
    SqliteFile db(database, SqliteFile::Mode::ReadOnly);
    if (db.integer("SELECT count(*) FROM runs WHERE stopped_at IS NULL") != 0 ||
        db.integer("SELECT count(*) FROM operations WHERE state='interrupted'") != n) {
      throw std::runtime_error("the recovery pass left rows open");
    }
  }
  return {summarize(open), summarize(recovered)};
}

Figures roundTrips(HttpConnection& conn, const std::string& target, int requests) {
  std::vector<double> samples;
  // Sends 50 requests more than it keeps, so 2,000 asked means 2,050 sent, one after another. The
  // status is checked outside the timed span, and a warm-up answer other than 200 also throws.
  for (int i = 0; i < requests + 50; ++i) {
    const auto t0 = Clock::now();
    HttpResponse r = conn.request("GET", target);
    const auto t1 = Clock::now();
    if (r.status != 200) throw std::runtime_error(target + " answered " + std::to_string(r.status) + " " + r.body);
    if (i >= 50) samples.push_back(micros(t1 - t0));  // the first requests warm up
  }
  return summarize(samples);
}

// Figures are held in microseconds; scale converts them to the unit shown, so 4,500 with scale
// 1,000 prints 4.5 ms.
void print(const std::string& name, const Figures& f, const char* unit, double scale) {
  std::printf("%-58s median %9.1f %s   p99 %9.1f %s\n", name.c_str(), f.median / scale, unit, f.p99 / scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: authority_bench <path of halvestra-agent>\n");
    return 2;
  }
  const std::string program = argv[1];
  try {
    auto [open, recovered] = readyWithOpenRows(program, 1000, 7);
    print("exec to ready, 1,000 open runs + 1,000 open operations", open, "ms", 1000);
    print("exec to ready, same root once recovered (anchor)", recovered, "ms", 1000);
    std::printf("%-58s %9.2fx\n", "  ratio open / recovered", open.median / recovered.median);

    // A new root, so the route figures do not depend on the thousand profiles above.
    TempDir dir;
    auto agent = startAgent(program, dir.path());
    auto ready = agent->waitReady();
    if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
    HttpConnection conn(ready->port, ready->token);
    const int requests = 2000;
    const Figures h = roundTrips(conn, "/local/v1/health", requests);
    const Figures t = roundTrips(conn, "/local/v1/runtime-resource-preferences", requests);
    const Figures v = roundTrips(conn, "/local/v1/vip-route", requests);
    stopAgent(*agent);
    print("GET /local/v1/health, kept alive (anchor)", h, "us", 1);
    print("GET /local/v1/runtime-resource-preferences, kept alive", t, "us", 1);
    std::printf("%-58s %9.2fx\n", "  ratio thresholds / health", t.median / h.median);
    print("GET /local/v1/vip-route, kept alive", v, "us", 1);
    std::printf("%-58s %9.2fx\n", "  ratio relay route / health", v.median / h.median);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "authority_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
