// Start-up on a data root holding 1,000 settled batch publication tasks (10 targets each, sealed
// here for the agent's user) beside the same root with an empty table: the time from the agent's
// start to its ready line, medians of 3, interleaved. The empty root does less than a start must
// do with rows, so a floor is measured too: the empty start plus one unseal and full
// authentication of every row, the least the start owes them.
//
//   batch_publication_startup_bench <path of halvestra-agent>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

constexpr int kRuns = 3;
constexpr int kTasks = 1000;

// Builds one finished task in memory; sealing and inserting are left to main. Calls differ only in
// the ids drawn from newID, so 1,000 rows share one container and one target list. The caller must
// pass at least ten profiles, since indexes 0 to 9 are read without a check.
batchPublicationTaskEnvelope settledTask(const std::string& root, const std::vector<uint8_t>& zip,
                                         const std::vector<std::string>& profiles) {
  batchPublicationTaskEnvelope e;
  e.Format = std::string(batchPublicationTable.format);
  e.Version = 1;
  e.Scope = std::string(batchPublicationTable.scope);
  e.Root = root;
  auto& in = e.Input;
  in.Strategy = std::string(batchPublicationStrategy);
  in.MissingAttributes = std::string(batchPublicationMissingAttributes);
  in.OperationID = newID();
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  in.Source = zip;
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(zip));
  // Sequences start at 1 to line up with the archive's entry names: n = 0 gives sequence 1, whose
  // cookies are in 1.txt, and n = 9 gives 10 and 10.txt.
  for (int n = 0; n < 10; ++n)
    in.Targets.push_back({n + 1, profiles[n], "2024-01-01T00:00:00Z", "120.0.6099.109", std::string(64, 'c')});
  in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
  in.RecoveryModel = std::string(batchPublicationRecoveryModel);
  auto& m = e.Metadata;
  m.ID = in.OperationID;
  m.RequestKey = newID();
  m.ProfileID = profiles[0];
  m.State = "failed";
  m.ErrorCode = "batch_publication_interrupted";
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.UpdatedAt = m.FinishedAt = "2026-01-01T00:00:30Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  // Each target gets one fact with the same sequence and profile, in the same order.
  for (const auto& t : in.Targets) {
    batchPublicationTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "not_attempted";
    f.PlannedSnapshotID = newID();
    m.Targets.push_back(f);
  }
  return e;
}

// Times the query, the opening of each row and its clearing; connecting to the database stays
// outside the clock. Any failure ends the process, so a partial pass cannot lower the floor.
double openEveryRow(const std::string& database) {
  auto db = openDatabase(database, "ro");
  if (!db) std::exit(1);
  const auto t0 = Clock::now();
  auto rows = (*db)->query(batchPublicationRows().selectAll());
  if (!rows) std::exit(1);
  for (const Row& row : *rows) {
    auto t = scanBatchPublicationTask(row);
    if (!t) {
      std::fprintf(stderr, "a seeded row does not open\n");
      std::exit(1);
    }
    t->clear();
  }
  const double ms = millis(Clock::now() - t0);
  // Checked after the clock has stopped, so it costs the figure nothing; a short table would make
  // the floor too small.
  if (rows->size() != kTasks) std::exit(1);
  return ms;
}

// The clock stops before the signal is sent, so shutdown is not counted. Waiting for the exit
// keeps two agents from running on one root when the next start follows.
double timeStart(const std::string& agent, const std::string& home) {
  const auto t0 = Clock::now();
  StartedAgent a = startAgent(agent, home);
  const double ms = millis(Clock::now() - t0);
  a.process->sendSignal(SIGINT);
  a.process->waitExit();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  testing::TempDir work, full, empty;
  std::string profile;
  // One untimed start for each home creates its data root and a profile, so the timed starts below
  // all meet an existing root. Only the full home's profile id is kept, because only that root
  // receives rows.
  for (const testing::TempDir* home : {&full, &empty}) {
    StartedAgent a = startAgent(argv[1], home->path());
    testing::HttpClient http(a.ready.port, a.ready.token);
    const std::string id = createProfile(http, "chrome");
    if (home == &full) profile = id;
    a.process->sendSignal(SIGINT);
    a.process->waitExit();
  }
  const std::string make = work.join("make.py"), zipPath = work.join("c.zip");
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // python3 reads it. The fixed seed repeats the same cookies in every run, and stored entries
  // keep their full size: 10 files x 20 cookies x 64 letters is 12,800 bytes of values alone.
  std::ofstream(make) << R"(import random, string, sys, zipfile
rnd = random.Random(3)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as zf:
    for n in range(1, 11):
        lines = ["# Netscape HTTP Cookie File"]
        for i in range(20):
            value = "".join(rnd.choice(string.ascii_letters) for _ in range(64))
            lines.append(f".site{n}.example\tTRUE\t/\tFALSE\t2000000000\tc{i}\t{value}")
        zf.writestr(f"{n}.txt", "\n".join(lines) + "\n")
)";
  shell("python3 " + make + " " + zipPath);
  std::ifstream in(zipPath, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  ::setenv("HOME", full.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string root = full.path() + "/Halvestra";
  std::vector<std::string> profiles{profile};
  // Only the first id belongs to a profile the agent created; nine fresh ids fill the list to ten.
  for (int i = 1; i < 10; ++i) profiles.push_back(newID());
  auto db = openDatabase(root + "/metadata.sqlite", "rw");
  if (!db) return 1;
  (*db)->exec("BEGIN");
  // All rows go into one transaction, which spares a commit per insert. An early return leaves it
  // uncommitted.
  for (int i = 0; i < kTasks; ++i) {
    auto e = settledTask(root, zip, profiles);
    auto receipt = sealBatchPublicationTask(e);
    if (!receipt) {
      std::fprintf(stderr, "seal failed: %s\n", receipt.error().text().c_str());
      return 1;
    }
    // The values must follow the column order of batchTaskColumns.
    auto r = (*db)->execute("INSERT INTO cookie_batch_publication_jobs(" + std::string(batchTaskColumns) +
                                ") VALUES(?,?,?,?,?,?,?,?)",
                            std::vector<SqlValue>{e.Metadata.ID, e.Metadata.RequestKey, e.Metadata.ProfileID,
                                                  e.Metadata.State, e.Metadata.CreatedAt, e.Metadata.UpdatedAt,
                                                  std::move(*receipt), e.Scope});
    if (!r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  (*db)->exec("COMMIT");
  // Closes this connection before the agent opens the same database.
  db->reset();

  std::vector<double> withRows, without, opens;
  // Alternating the two roots spreads any slow drift of the machine over both medians.
  for (int i = 0; i < kRuns; ++i) {
    withRows.push_back(timeStart(argv[1], full.path()));
    without.push_back(timeStart(argv[1], empty.path()));
  }
  for (int i = 0; i < kRuns; ++i) opens.push_back(openEveryRow(root + "/metadata.sqlite"));
  // With w = 300, e = 200 and o = 50 ms, the anchor ratio is 300 / 200 = 1.50 and the floor ratio
  // 300 / 250 = 1.20.
  const double w = median(withRows), e = median(without), o = median(opens);
  std::printf("start-up with 1000 settled publication tasks (10 targets, %.0f KB container each): %.1f ms\n",
              zip.size() / 1024.0, w);
  std::printf("  anchor: the same start with an empty table: %.1f ms, ratio %.2f (goal <= 1.5)\n", e, w / e);
  std::printf("  floor: the empty start plus one unseal and authentication of every row (%.1f ms): %.1f ms, ratio %.2f\n",
              o, e + o, w / (e + o));
  return 0;
}
