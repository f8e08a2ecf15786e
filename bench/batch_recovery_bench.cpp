// Original-tree recovery rows at rest. Start-up on a data root holding 1,000 settled recovery
// rows (each binding its parent publication record, sealed here for the agent's user) beside the
// same root without them: the time from the agent's start to its ready line, medians of 5,
// interleaved; the empty root does less than a start owes the rows, so a floor is measured too:
// the empty start plus one unseal and full authentication of every row. Then one directory page
// of 20 on that root, read in this process through the agent's own reader, beside the sqlite3
// program reading the same 21 recovery rows and their parent rows.
//
//   batch_recovery_bench <path of halvestra-agent>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cookiebatch/recovery/batch_recovery_directory.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/secretstore/secretstore.h"
#include "tests/support/batch_recovery_rows.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
using namespace halvestra::testing::recoveryrows;

constexpr int kRuns = 5;
constexpr int kRows = 1000;

double timeStart(const std::string& agent, const std::string& home) {
  const auto t0 = Clock::now();
  StartedAgent a = startAgent(agent, home);
  const double ms = millis(Clock::now() - t0);
  a.process->sendSignal(SIGINT);
  a.process->waitExit();
  return ms;
}

double openEveryRow(const std::string& database) {
  auto db = openDatabase(database, "ro");
  if (!db) std::exit(1);
  const auto t0 = Clock::now();
  auto rows = (*db)->query(
      "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM cookie_batch_recovery_jobs");
  if (!rows || rows->size() != kRows) std::exit(1);
  for (const Row& row : *rows) {
    auto t = scanBatchRecoveryTask(row);
    if (!t) {
      std::fprintf(stderr, "a seeded row does not open\n");
      std::exit(1);
    }
    t->clear();
  }
  return millis(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  testing::TempDir full, empty;
  std::string p1, p2;
  for (const testing::TempDir* home : {&full, &empty}) {
    StartedAgent a = startAgent(argv[1], home->path());
    testing::HttpClient http(a.ready.port, a.ready.token);
    const std::string first = createProfile(http, "chrome"), second = createProfile(http, "chrome");
    if (home == &full) p1 = first, p2 = second;
    a.process->sendSignal(SIGINT);
    a.process->waitExit();
  }
  // Sealed for the agent's user: the same key file under the root's HOME.
  ::setenv("HOME", full.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string root = full.path() + "/Halvestra", database = root + "/metadata.sqlite";
  std::filesystem::create_directories(dataDir(root, p1) + "/Default");
  std::ofstream(dataDir(root, p1) + "/Default/Cookies") << std::string(1 << 20, 'c');
  ParentSnapshot snaps[2];
  for (int i = 0; i < 2; ++i) {
    auto snap = snapshotFor(root, i == 0 ? p1 : p2);
    if (!snap) return 1;
    snaps[i] = *snap;
  }
  const PubEnvelope parent = failedParent(root, newID(), newID(), p1, p2, snaps);
  auto db = openDatabase(database, "rw");
  if (!db) return 1;
  (*db)->exec("BEGIN");
  {
    const std::string text = json::write(json::toValue(parent));
    auto receipt = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const auto& m = parent.Metadata;
    if (!receipt || !(*db)->execute("INSERT INTO cookie_batch_publication_jobs(" + std::string(batchTaskColumns) +
                                        ") VALUES(?,?,?,?,?,?,?,?)",
                                    std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt,
                                                          m.UpdatedAt, std::move(*receipt), parent.Scope}))
      return 1;
  }
  for (int i = 0; i < kRows; ++i) {
    batchRecoveryTaskEnvelope r = recoveryOf(root, parent);
    settle(r, "failed");
    auto sealed = sealBatchRecoveryTask(r);
    const auto& m = r.Metadata;
    if (!sealed || !(*db)->execute("INSERT INTO cookie_batch_recovery_jobs(" + std::string(batchTaskColumns) +
                                       ") VALUES(?,?,?,?,?,?,?,?)",
                                   std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt,
                                                         m.UpdatedAt, std::move(*sealed), r.Scope})) {
      std::fprintf(stderr, "seed failed\n");
      return 1;
    }
  }
  (*db)->exec("COMMIT");
  db->reset();

  std::vector<double> withRows, without;
  for (int i = 0; i < kRuns; ++i) {
    withRows.push_back(timeStart(argv[1], full.path()));
    without.push_back(timeStart(argv[1], empty.path()));
  }
  std::vector<double> opens;
  for (int i = 0; i < 3; ++i) opens.push_back(openEveryRow(database));
  const double w = median(withRows), e = median(without), o = median(opens);
  std::printf("start-up with 1000 settled recovery rows: %.1f ms\n", w);
  std::printf("  anchor: the same root without them: %.1f ms, ratio %.2f (goal <= 1.5)\n", e, w / e);
  std::printf("  floor: the empty start plus one unseal and authentication of every row (%.1f ms): %.1f ms, ratio %.2f\n",
              o, e + o, w / (e + o));

  auto store = openStoreWithHooks(root);
  if (!store) return 1;
  std::vector<double> pages, reads;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    auto page = encodeBatchRecoveryDirectoryHTTP(Context::background(), **store, {20, "", ""});
    pages.push_back(millis(Clock::now() - t0));
    if (!page) {
      std::fprintf(stderr, "page: %s\n", page.error().message().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    shell("sqlite3 '" + database +
          "' \"SELECT r.id,length(r.receipt),length(p.receipt) FROM cookie_batch_recovery_jobs r JOIN "
          "cookie_batch_publication_jobs p ON p.id=(SELECT id FROM cookie_batch_publication_jobs LIMIT 1) ORDER BY "
          "r.created_at DESC,r.id DESC LIMIT 21\" > /dev/null");
    reads.push_back(millis(Clock::now() - t1));
  }
  const double pg = median(pages), rd = median(reads);
  std::printf("recovery directory page of 20 (21 tasks and their parents opened): %.1f ms (goal <= 50 ms)\n", pg);
  std::printf("  anchor: sqlite3 reading the same 21 row pairs: %.1f ms, ratio %.2f\n", rd, pg / rd);
  return 0;
}
