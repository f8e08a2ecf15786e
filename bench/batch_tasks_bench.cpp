// Start-up on a data root holding 1,000 terminal batch task rows (500 backup, 500 candidate, each
// with 10 targets and a 100 KB container, sealed here for the agent's user) beside the same root
// with empty tables: the time from the agent's start to its ready line, medians of 5, interleaved.
// The empty root does less than a start must do with rows, so a floor is measured too: the empty
// start plus one unseal and full authentication of every row, the least the start owes them.
// Then the data-task gate (taken and released) on a profile of each root, in this process.
//
//   batch_tasks_bench <path of halvestra-agent>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "profiledata/profile_data_service.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

// Start pairs, one per root in each pair. The count is odd, so median() returns a true middle
// sample: index 2 of the 5 sorted times.
constexpr int kRuns = 5;
constexpr int kRowsPerTable = 500;

// Fills what the two task kinds have in common. The caller sets Format, Scope and the kind's own
// input fields before the call and ErrorCode after it; nothing here touches them. `profiles` needs
// at least 10 entries, because the target loop indexes 0 to 9 without a check.
template <class Envelope>
Envelope terminalRow(Envelope e, const std::string& root, const std::vector<uint8_t>& zip,
                     const std::vector<std::string>& profiles) {
  const std::string id = newID();
  auto& in = e.Input;
  // The same id goes into the input as OperationID and into the metadata as ID, while RequestKey
  // gets a separate new one.
  in.OperationID = id;
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  in.Source = zip;
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(zip));
  in.ConfirmBackup = true;
  // Sequences count from 1 and the profile list from 0, so target 1 takes profiles[0] and target
  // 10 takes profiles[9].
  for (int n = 0; n < 10; ++n)
    in.Targets.push_back({n + 1, profiles[n], "2024-01-01T00:00:00Z", "120.0.6099.109", std::string(64, 'c')});
  e.Version = 1;
  e.Root = root;
  auto& m = e.Metadata;
  m.ID = id;
  m.RequestKey = newID();
  m.ProfileID = profiles[0];
  m.State = "failed";
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.UpdatedAt = m.FinishedAt = "2026-01-01T00:00:30Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  // The metadata repeats the input's targets one for one, in the same order and with the same
  // sequence and profile. The element type is read from the vector itself, so this one template
  // serves both envelope types.
  for (const auto& t : in.Targets) {
    typename decltype(m.Targets)::value_type f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "not_attempted";
    f.PlannedSnapshotID = newID();
    m.Targets.push_back(f);
  }
  return e;
}

// One open of every row of both tables under the full rule set.
double openEveryRow(const std::string& database) {
  auto db = openDatabase(database, "ro");
  if (!db) std::exit(1);
  // The clock starts once the database is open, so the connection's cost stays out of the figure.
  // The two queries run inside the span, which therefore counts reading the rows from SQLite as
  // well as opening them.
  const auto t0 = Clock::now();
  size_t opened = 0;
  for (bool backup : {true, false}) {
    auto rows = (*db)->query(backup ? batchBackupRows().selectAll() : batchCandidateRows().selectAll());
    if (!rows) std::exit(1);
    for (const Row& row : *rows) {
      bool ok = false;
      if (backup) {
        auto t = scanBatchBackupTask(row);
        ok = t.has_value();
        if (ok) t->clear();
      } else {
        auto t = scanBatchCandidateTask(row);
        ok = t.has_value();
        if (ok) t->clear();
      }
      if (!ok) {
        std::fprintf(stderr, "a seeded row does not open\n");
        std::exit(1);
      }
      ++opened;
    }
  }
  const double ms = millis(Clock::now() - t0);
  // Both tables together must yield 1000 rows. With fewer, the floor would come out too low and
  // the printed ratio too high.
  if (opened != 2 * kRowsPerTable) std::exit(1);
  return ms;
}

// The mean time of one take and release of the data-task gate, over rounds of 200.
struct Gate {
  // Declared before the manager, which is built from *store: members are destroyed in reverse
  // order, so the store outlives it.
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> manager;
  std::string profileId;
  Gate(const std::string& root, std::string profile) : profileId(std::move(profile)) {
    auto opened = openStoreWithHooks(root);
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
      std::exit(1);
    }
    store = std::move(*opened);
    manager = std::make_unique<Manager>(*store, root);
    // Runs in the constructor, so the guards are in place before round() takes the gate for the
    // first time.
    addProfileDataGateGuards(manager->steps);
  }
  double round() {
    constexpr int kTakes = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < kTakes; ++i) {
      auto held = manager->reserveSnapshotData(profileId);
      if (!held) {
        std::fprintf(stderr, "gate: %s\n", held.error().text().c_str());
        std::exit(1);
      }
      // Released inside the loop and the timed span, so each pass pays for a whole take and
      // release and does not run into its own earlier hold.
      held->release();
    }
    // Milliseconds for the round become microseconds per take: 4 ms over 200 takes gives 4 * 1000
    // / 200 = 20 us.
    return millis(Clock::now() - t0) * 1000.0 / kTakes;
  }
};

// The span ends when startAgent returns, which is after the ready line. Signalling the agent and
// waiting for its exit come after the time is taken, and keep one start from running into the
// next.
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
  // Both roots get their database and one profile from the agent itself.
  std::string profile, emptyProfile;
  for (const testing::TempDir* home : {&full, &empty}) {
    StartedAgent a = startAgent(argv[1], home->path());
    testing::HttpClient http(a.ready.port, a.ready.token);
    const std::string id = createProfile(http, "chrome");
    (home == &full ? profile : emptyProfile) = id;
    // The agent is stopped before the seeding below writes to its database directly.
    a.process->sendSignal(SIGINT);
    a.process->waitExit();
  }
  const std::string make = work.join("make.py"), zipPath = work.join("c.zip");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before python3 reads it. The fixed seed gives the same cookie values on each run, and
  // ZIP_STORED keeps them uncompressed: 10 files of 50 lines at about 194 bytes make roughly 97 KB
  // plus the zip headers.
  std::ofstream(make) << R"(import random, string, sys, zipfile
rnd = random.Random(3)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as zf:
    for n in range(1, 11):
        lines = ["# Netscape HTTP Cookie File"]
        for i in range(50):
            value = "".join(rnd.choice(string.ascii_letters) for _ in range(150))
            lines.append(f".site{n}.example\tTRUE\t/\tFALSE\t2000000000\tc{i}\t{value}")
        zf.writestr(f"{n}.txt", "\n".join(lines) + "\n")
)";
  shell("python3 " + make + " " + zipPath);
  std::ifstream in(zipPath, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Sealed for the agent's user: the same key file under the root's HOME.
  ::setenv("HOME", full.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string root = full.path() + "/Halvestra";
  // Only the first id belongs to a profile the agent created; the other nine are fresh ids. All
  // 1000 rows name that first profile, and the gate is later taken on it.
  std::vector<std::string> profiles{profile};
  for (int i = 1; i < 10; ++i) profiles.push_back(newID());
  auto db = openDatabase(root + "/metadata.sqlite", "rw");
  if (!db) return 1;
  (*db)->exec("BEGIN");
  // All 1000 inserts share the transaction opened above, so SQLite does not commit row by row. An
  // exit on a failed seal or insert leaves none of them committed.
  for (int i = 0; i < kRowsPerTable; ++i) {
    batchBackupTaskEnvelope b;
    b.Format = "halvestra.cookie-batch-backup-task";
    b.Scope = "internal_cookie_batch_backup_task";
    b.Input.ConfirmOverwrite = true;
    b = terminalRow(std::move(b), root, zip, profiles);
    b.Metadata.ErrorCode = "batch_backup_interrupted";
    batchCandidateTaskEnvelope c;
    c.Format = "halvestra.cookie-batch-candidate-task";
    c.Scope = "internal_cookie_batch_candidate_task";
    c.Input.Strategy = "replace_all_supported_records";
    c.Input.MissingAttributes = "preserve_matching_target_unrepresented_attributes";
    c.Input.ConfirmCandidate = true;
    c = terminalRow(std::move(c), root, zip, profiles);
    c.Metadata.ErrorCode = "batch_candidate_interrupted";
    // Takes the seal's Result unopened, so a failed seal of either kind is handled in one place.
    auto insert = [&](std::string_view table, const auto& e, Result<Blob> receipt) {
      if (!receipt) {
        std::fprintf(stderr, "seal failed: %s\n", receipt.error().text().c_str());
        std::exit(1);
      }
      // A table name cannot be a bound parameter, so it is joined into the text; the two calls
      // below pass literals. The eight values must stay in the order of batchTaskColumns. They
      // come from the envelope that was sealed, so the plain columns agree with the sealed
      // content.
      auto r = (*db)->execute("INSERT INTO " + std::string(table) + "(" + std::string(batchTaskColumns) +
                                  ") VALUES(?,?,?,?,?,?,?,?)",
                              std::vector<SqlValue>{e.Metadata.ID, e.Metadata.RequestKey, e.Metadata.ProfileID,
                                                    e.Metadata.State, e.Metadata.CreatedAt, e.Metadata.UpdatedAt,
                                                    std::move(*receipt), e.Scope});
      if (!r) {
        std::fprintf(stderr, "insert failed: %s\n", r.error().text().c_str());
        std::exit(1);
      }
    };
    insert("cookie_batch_backup_jobs", b, sealBatchBackupTask(b));
    insert("cookie_batch_candidate_jobs", c, sealBatchCandidateTask(c));
  }
  (*db)->exec("COMMIT");
  // Drops this process's connection before an agent is started on the same file.
  db->reset();

  std::vector<double> withRows, without;
  // Alternating the roots lets a slow change in machine load fall on both medians alike.
  for (int i = 0; i < kRuns; ++i) {
    withRows.push_back(timeStart(argv[1], full.path()));
    without.push_back(timeStart(argv[1], empty.path()));
  }
  std::vector<double> opens;
  for (int i = 0; i < 3; ++i) opens.push_back(openEveryRow(root + "/metadata.sqlite"));
  // With w = 100, e = 50 and o = 30 ms, the anchor ratio is 100 / 50 = 2.00 and the floor ratio is
  // 100 / (50 + 30) = 1.25.
  const double w = median(withRows), e = median(without), o = median(opens);
  std::printf("start-up with 1000 terminal batch rows (10 targets, %.0f KB container each): %.1f ms\n",
              zip.size() / 1024.0, w);
  std::printf("  anchor: the same root with empty tables: %.1f ms, ratio %.2f (goal <= 1.5)\n", e, w / e);
  std::printf("  floor: the empty start plus one unseal and authentication of every row (%.1f ms): %.1f ms, ratio %.2f\n",
              o, e + o, w / (e + o));

  // Called before either Gate exists, so both managers are built with the family installed.
  installBatchCookieTaskFamily();
  std::vector<double> gateFull, gateEmpty;
  {
    Gate withRowsGate(root, profile), emptyGate(empty.path() + "/Halvestra", emptyProfile);
    // Seven alternating rounds of 200 takes on each root; both stores stay open until the block
    // ends.
    for (int i = 0; i < 7; ++i) {
      gateFull.push_back(withRowsGate.round());
      gateEmpty.push_back(emptyGate.round());
    }
  }
  const double gf = median(gateFull), ge = median(gateEmpty);
  std::printf("data-task gate, taken and released, on the root with 1000 terminal rows: %.1f us\n", gf);
  std::printf("  anchor: the same gate on the root with empty tables: %.1f us, ratio %.2f (goal <= 1.2)\n", ge, gf / ge);
  return 0;
}
