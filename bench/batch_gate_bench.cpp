// Recovery gate tasks at rest and read back:
// - start-up on a data root holding 1,000 settled gate tasks (500 cancelled, 500 resolved), each
//   with its publication and recovery rows (every pair resolved), sealed here for the agent's user, beside the same
//   root with empty tables (medians of 5, interleaved). The empty root does less than a start
//   owes the rows, so a floor is measured too: the empty start plus one start-up check of every
//   gate task in this process, run serially;
// - a directory page of 20 beside the 20 history reads of its tasks, over the agent's API.
//
//   batch_gate_bench <path of halvestra-agent>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/parallel.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
using namespace halvestra::gatetest;

constexpr int kRuns = 5;
constexpr int kTasks = 1000;

double timeStart(const std::string& agent, const std::string& home) {
  const auto t0 = Clock::now();
  StartedAgent a = startAgent(agent, home);
  const double ms = millis(Clock::now() - t0);
  a.process->sendSignal(SIGINT);
  a.process->waitExit();
  return ms;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

template <class Envelope>
void writeRow(Database& db, const std::string& table, const Envelope& record) {
  auto done = db.execute("INSERT INTO " + table +
                             "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
                         parentRow(record));
  if (!done) std::fprintf(stderr, "%s: %s\n", table.c_str(), done.error().text().c_str());
  must(done.has_value(), "insert");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  testing::TempDir full, empty;
  std::string profile;
  for (const testing::TempDir* home : {&full, &empty}) {
    StartedAgent a = startAgent(argv[1], home->path());
    testing::HttpClient http(a.ready.port, a.ready.token);
    const std::string id = createProfile(http, "chrome");
    if (home == &full) profile = id;
    a.process->sendSignal(SIGINT);
    a.process->waitExit();
  }
  // Sealed for the agent's user: the same key file under the root's HOME.
  ::setenv("HOME", full.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string root = full.path() + "/Halvestra";
  installBatchGateTaskFamily();
  {
    auto opened = openStoreWithHooks(root);
    must(opened.has_value(), "store");
    std::unique_ptr<Store> store = std::move(*opened);
    // One snapshot serves every pair: the settled tasks never look at it.
    GatePair base = makePair(*store, root, {profile});
    store->withConnection([&](Database& db) {
      must(db.exec("BEGIN").has_value(), "begin");
      for (int i = 0; i < kTasks; ++i) {
        GatePair g = base;
        renewPair(g);
        auto e = gateTask(g, "cancelled");
        e.CancelRequested = e.Metadata.ResourcesRetired = true;
        e.Metadata.ErrorCode = std::string(batchGateTaskErrorCode);
        e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
        // Only one pair of a profile can stay unresolved, so every pair here is resolved: the
        // cancelled tasks' pairs by a later gate of another operation.
        if (i % 2 == 0) {
          g.operationId = newID();
          resolvePair(g, g.created);
        } else {
          resolvePair(g, g.created);
          e.Metadata.State = "resolved";
          e.CancelRequested = false;
          e.Metadata.ErrorCode.clear();
          e.Metadata.IntentRecorded = e.Metadata.GatesResolved = true;
          e.FinalRecoveryRecord = g.recoveryBytes();
        }
        writeRow(db, "cookie_batch_publication_jobs", g.publication);
        writeRow(db, "cookie_batch_recovery_jobs", g.recoveryTask);
        auto sealed = sealBatchGateTask(e);
        must(sealed.has_value(), "seal");
        const auto& m = e.Metadata;
        must(db.execute("INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,"
                        "updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
                        std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt,
                                              *sealed, e.Scope})
                 .has_value(),
             "insert gate");
      }
      must(db.exec("COMMIT").has_value(), "commit");
      return 0;
    });
  }

  std::vector<double> withRows, without, checks;
  for (int i = 0; i < kRuns; ++i) {
    withRows.push_back(timeStart(argv[1], full.path()));
    without.push_back(timeStart(argv[1], empty.path()));
  }
  {
    // The check of the start run serially: the same rows, opened and checked one at a time on
    // this thread alone.
    auto opened = openStoreWithHooks(root);
    must(opened.has_value(), "store");
    const size_t helpers = parallelHelperBudget();
    setParallelHelperBudgetForTesting(0);
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      must(validateBatchRecoveryGateTasks(**opened, root).has_value(), "start-up check");
      checks.push_back(millis(Clock::now() - t0));
    }
    setParallelHelperBudgetForTesting(helpers);
  }
  const double w = median(withRows), e = median(without), c = median(checks);
  std::printf("start-up with 1000 settled gate tasks and their pairs: %.1f ms\n", w);
  std::printf("  anchor: the same root with empty tables: %.1f ms, ratio %.2f (goal <= 1.5)\n", e, w / e);
  std::printf("  floor: the empty start plus one serial start-up check of every gate task (%.1f ms): %.1f ms, ratio %.2f\n", c,
              e + c, w / (e + c));

  StartedAgent a = startAgent(argv[1], full.path());
  testing::HttpClient http(a.ready.port, a.ready.token);
  std::vector<double> pages, reads;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto page = apiCall(http, "GET", "/cookie-batch-recovery-gate-directory?afterCreatedAt=&afterTaskId=&pageSize=20");
    pages.push_back(millis(Clock::now() - t0));
    must(page.status == 200, "directory page");
    std::vector<std::string> ids;
    for (size_t at = page.body.find("\"gateTaskId\":\""); at != std::string::npos;
         at = page.body.find("\"gateTaskId\":\"", at + 1))
      ids.push_back(page.body.substr(at + 14, 32));
    must(ids.size() == 20, "twenty items");
    t0 = Clock::now();
    for (const std::string& id : ids) must(apiCall(http, "GET", "/cookie-batch-recovery-gate-history/" + id).status == 200, "history");
    reads.push_back(millis(Clock::now() - t0));
  }
  a.process->sendSignal(SIGINT);
  a.process->waitExit();
  const double p = median(pages), r = median(reads);
  std::printf("gate directory page of 20: %.1f ms\n", p);
  std::printf("  anchor: the 20 history reads of its tasks: %.1f ms, ratio %.2f (goal <= 1.2)\n", r, p / r);
  return 0;
}
