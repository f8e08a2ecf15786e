// Writes a failed two-target publication row and one recovery row of it in the given state into
// an agent's database, sealed for the current user with the agent's own code, as an earlier agent
// would have left them; each target's backup snapshot is taken of its user-data as it is.
// Prints the recovery's id and its first target's stage id.
//
//   HOME=<the agent's home> batch_recovery_seed <database path> <data root> <profile 1> <profile 2> <state>
#include <cstdio>
#include <string>

#include "core/sqlite.h"
#include "tests/support/batch_recovery_rows.h"

using namespace halvestra;
using namespace halvestra::testing::recoveryrows;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string root = argv[2], p1 = argv[3], p2 = argv[4], state = argv[5];
  auto db = openDatabase(argv[1], "rw");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  ParentSnapshot snaps[2];
  for (int i = 0; i < 2; ++i) {
    auto snap = snapshotFor(root, i == 0 ? p1 : p2);
    if (!snap) {
      std::fprintf(stderr, "snapshot: %s\n", snap.error().text().c_str());
      return 1;
    }
    snaps[i] = *snap;
  }
  const PubEnvelope parent = failedParent(root, newID(), newID(), p1, p2, snaps);
  batchRecoveryTaskEnvelope r = recoveryOf(root, parent);
  if (state != "queued") settle(r, state);
  auto sealed = sealBatchRecoveryTask(r);
  auto parentReceipt = sealBatchPublicationTask(parent);
  if (!sealed || !parentReceipt) {
    std::fprintf(stderr, "seal failed\n");
    return 1;
  }
  const auto& pm = parent.Metadata;
  auto inserted = (*db)->execute(
      "INSERT INTO cookie_batch_publication_jobs(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
      std::vector<SqlValue>{pm.ID, pm.RequestKey, pm.ProfileID, pm.State, pm.CreatedAt, pm.UpdatedAt,
                            std::move(*parentReceipt), parent.Scope});
  const auto& m = r.Metadata;
  if (inserted)
    inserted = (*db)->execute(
        "INSERT INTO cookie_batch_recovery_jobs(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
        std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, std::move(*sealed),
                              r.Scope});
  if (!inserted) {
    std::fprintf(stderr, "insert: %s\n", inserted.error().text().c_str());
    return 1;
  }
  std::printf("%s %s\n", m.ID.c_str(), m.Targets.front().PlannedStageID.c_str());
  return 0;
}
