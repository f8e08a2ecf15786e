// Writes batch task rows into an agent's database, sealed for the current user with the agent's
// own sealing code, as an earlier agent would have left them: one running row unless told, or
// rows that an interruption closed ("failed", backup and candidate only). Prints each row's id.
//
//   HOME=<the agent's home> batch_task_seed <backup|candidate|publication> <database path> <data root> <profile id>
//                                          [running|failed [count]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "core/ids.h"
#include "core/sqlite.h"

namespace {

using namespace halvestra;

// One record of seven tab-separated fields. The fifth is the expiry in Unix seconds; 2000000000
// falls in 2033, after the fixed 2026 times of the rows.
constexpr std::string_view cookieText = "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n";

// Fills what the three envelope types have in common. The caller sets the format, scope and
// kind-specific input first, and those survive because the envelope is moved in and handed back.
// Despite the name, the state may also be "failed".
template <class Envelope>
Envelope runningRow(Envelope e, const std::string& root, const std::string& profileId, const std::string& state) {
  // The same id serves as operation id and row id, while the request key is a fresh one, so
  // several rows from one run share neither.
  const std::string id = newID();
  auto& in = e.Input;
  in.OperationID = id;
  in.ContainerFormat = "txt";
  in.SourceName = "1.txt";
  in.Source.assign(cookieText.begin(), cookieText.end());
  // Must follow the assignment of Source, since the digest is taken over the bytes stored there.
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
  in.Targets = {{1, profileId, "2024-01-01T00:00:00Z", "120.0.6099.109", std::string(64, 'c')}};
  in.ConfirmBackup = true;
  e.Version = 1;
  e.Root = root;
  auto& m = e.Metadata;
  m.ID = id;
  m.RequestKey = newID();
  m.ProfileID = profileId;
  m.State = state;
  // Fixed times: updated 30 seconds after creation, expiring after two minutes. Rows of one run
  // therefore tie on CreatedAt.
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.UpdatedAt = "2026-01-01T00:00:30Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  if (state == "failed") m.FinishedAt = m.UpdatedAt;
  // The element type is taken from the vector itself, as it may differ between envelopes. Its
  // sequence and profile repeat those of the single input target above.
  typename decltype(m.Targets)::value_type f;
  f.Sequence = 1;
  f.ProfileID = profileId;
  f.State = "not_attempted";
  f.PlannedSnapshotID = newID();
  m.Targets.push_back(f);
  return e;
}

// Takes the receipt as a Result so that a sealing failure is reported in one place for every kind.
// The plain columns are copied from the same envelope that was sealed, so the two agree.
template <class Envelope>
int insert(Database& db, const batchTaskTable& table, const Envelope& e, Result<Blob> receipt) {
  if (!receipt) {
    std::fprintf(stderr, "seal: %s\n", receipt.error().text().c_str());
    return 1;
  }
  const auto& m = e.Metadata;
  // The eight values must stay in the order of batchTaskColumns. The table name is concatenated
  // because SQL can't bind an identifier.
  auto r = db.execute("INSERT INTO " + std::string(table.table) + "(" + std::string(batchTaskColumns) +
                          ") VALUES(?,?,?,?,?,?,?,?)",
                      std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt,
                                            std::move(*receipt), e.Scope});
  if (!r) {
    std::fprintf(stderr, "insert: %s\n", r.error().text().c_str());
    return 1;
  }
  // Printed before main commits, so a reader may rely on the ids only when the program exits with
  // 0.
  std::printf("%s\n", m.ID.c_str());
  return 0;
}

// One row of the kind; 0 when it is written.
int seedRow(Database& db, const std::string& kind, const std::string& root, const std::string& profileId,
            const std::string& state) {
  if (kind == "backup") {
    batchBackupTaskEnvelope b;
    b.Format = batchBackupTable.format;
    b.Scope = batchBackupTable.scope;
    b.Input.ConfirmOverwrite = true;
    b = runningRow(std::move(b), root, profileId, state);
    // The error code has to be set before the envelope is sealed on the next line, or the receipt
    // would lack it.
    if (state == "failed") b.Metadata.ErrorCode = std::string(batchBackupTable.interruptionCode);
    return insert(db, batchBackupTable, b, sealBatchBackupTask(b));
  }
  if (kind == "candidate") {
    batchCandidateTaskEnvelope c;
    c.Format = batchCandidateTable.format;
    c.Scope = batchCandidateTable.scope;
    c.Input.Strategy = "replace_all_supported_records";
    c.Input.MissingAttributes = "preserve_matching_target_unrepresented_attributes";
    c.Input.ConfirmCandidate = true;
    c = runningRow(std::move(c), root, profileId, state);
    if (state == "failed") c.Metadata.ErrorCode = std::string(batchCandidateTable.interruptionCode);
    return insert(db, batchCandidateTable, c, sealBatchCandidateTask(c));
  }
  // A failed publication falls through to 2, the same answer as an unknown kind.
  if (kind == "publication" && state == "running") {
    batchPublicationTaskEnvelope p;
    p.Format = batchPublicationTable.format;
    p.Scope = batchPublicationTable.scope;
    p.Input.Strategy = "replace_all_supported_records";
    p.Input.MissingAttributes = "preserve_matching_target_unrepresented_attributes";
    p.Input.ConfirmPublication = p.Input.ConfirmCompensation = true;
    p.Input.RecoveryModel = "verified_per_target_compensation";
    p = runningRow(std::move(p), root, profileId, state);
    return insert(db, batchPublicationTable, p, sealBatchPublicationTask(p));
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) return 2;
  const std::string kind = argv[1], root = argv[3], profileId = argv[4];
  const std::string state = argc > 5 ? argv[5] : "running";
  // atoi gives 0 for text that is no number, which the check below turns into exit code 2.
  const int rows = argc > 6 ? std::atoi(argv[6]) : 1;
  if ((state != "running" && state != "failed") || rows < 1) return 2;
  auto db = openDatabase(argv[2], "rw");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  // All rows go in as one transaction: if the third of five fails, main returns without COMMIT and
  // SQLite drops the first two as well.
  if (!(*db)->exec("BEGIN")) return 1;
  for (int i = 0; i < rows; ++i) {
    if (int r = seedRow(**db, kind, root, profileId, state); r != 0) return r;
  }
  return (*db)->exec("COMMIT") ? 0 : 1;
}
