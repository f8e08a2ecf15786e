// Start-up settlement of version 1 imports. The first pass runs before the exchange repair and
// only writes rows: a commit marker that names the row's backup proves the commit, a rollback
// directory without one marks the row for rollback. The second runs after the repair and ends
// every unfinished row. Anything that does not agree stops the start, and the data root is left
// as found for a person to look at.
#include <filesystem>
#include <fstream>
#include <set>

#include "cookies/import/cookie_import_store.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/platform/data_tree.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"

namespace halvestra {

namespace {

namespace fs = std::filesystem;

// One message serves for every disagreement between rows and disk. It tells the operator that the
// start was stopped and that the data root should be kept for checking.
constexpr std::string_view kMismatch = "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对";
// scanRecovery reads these columns by position, so a change of order or number here has to be made
// there as well.
constexpr const char* kRecoveryColumns =
    "id,profile_id,before_snapshot_id,publication_id,state,stage,committed,cleanup_pending";

Error mismatch() { return Error(std::string(kMismatch)); }

struct cookieImportRecovery {
  std::string id, profileID, snapshotID, publicationID, state, stage;
  bool committed = false, cleanupPending = false;
};

cookieImportRecovery scanRecovery(const Row& r) {
  return {textOf(r[0]), textOf(r[1]), textOf(r[2]), textOf(r[3]), textOf(r[4]), textOf(r[5]),
          intOf(r[6]) != 0, intOf(r[7]) != 0};
}

// Rows in these stages belong to the version 2 commit. The first pass steps over them in
// reconcileRow, and the second hands them to recoverCookieImportCommitV2.
bool isV2CommitStage(std::string_view stage) {
  for (std::string_view s : {"commit_exchanging", "commit_cancelling", "commit_cleanup", "commit_succeeded",
                             "commit_interrupted", "commit_cancelled"}) {
    if (stage == s) return true;
  }
  return false;
}

// The same four states are spelled out in the query of pendingCookieImportRecoveries; the two
// lists have to change together.
bool isOpenState(std::string_view state) {
  return state == "queued" || state == "running" || state == "cancelling" || state == "needs_attention";
}

// Besides open jobs this takes in finished ones with cleanup_pending=1, since a failed or
// cancelled import may still have entries on disk.
Result<std::vector<cookieImportRecovery>> pendingCookieImportRecoveries(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<cookieImportRecovery>> {
    auto rows = db.query(std::string("SELECT ") + kRecoveryColumns +
                         " FROM cookie_import_jobs WHERE state IN ('queued','running','cancelling','needs_attention') "
                         "OR cleanup_pending=1");
    if (!rows) return fail(rows.error());
    std::vector<cookieImportRecovery> out;
    for (const Row& r : *rows) out.push_back(scanRecovery(r));
    return out;
  });
}

// The publication id an entry beside user-data names, if any.
std::string artefactID(const std::string& name) {
  // ".restore-" is a prefix of the two longer names, so it must be tried last. An entry that
  // starts with a longer prefix but holds no valid id returns at once and is not tried again as a
  // plain copy.
  for (std::string_view prefix : {".rollback-", ".restore-committed-", ".restore-aborted-", ".restore-"}) {
    std::string_view n = name;
    // Removes the eight characters of ".pending", so a marker still being written yields the same
    // id as the finished one.
    if (prefix == ".restore-committed-" && n.ends_with(".pending")) n.remove_suffix(8);
    auto [id, ok] = profilePublicationID(n, prefix);
    if (ok) return id;
    if (n.starts_with(prefix)) return "";
  }
  return "";
}

// Entry names of a directory, in directory order.
Result<std::vector<std::string>> entryNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error("read " + dir + ": " + ec.message()));
  // The increment that takes an error code does not throw. On failure the iterator becomes the end
  // iterator and the loop stops, so without the check below a partly read directory would pass as
  // complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec) return fail(Error("read " + dir + ": " + ec.message()));
  return out;
}

// Gathers rows from two sides: those the table calls unfinished, and those whose publication id
// still appears on an entry beside user-data. The second side brings in jobs the table considers
// closed, which reconcileRow then rejects unless cleanup is pending or the stage is a version 2
// commit.
Result<std::vector<cookieImportRecovery>> cookieImportRecoveryEvidence(Store& store, const std::string& root) {
  auto pending = pendingCookieImportRecoveries(store);
  if (!pending) return fail(pending.error());
  std::vector<cookieImportRecovery> out = std::move(*pending);
  std::set<std::string> listed;
  for (const auto& r : out) listed.insert(r.id);
  const std::string profiles = root + "/profiles";
  auto top = platform::entryStatus(profiles);
  if (!top) return fail(top.error());
  if (top->kind == platform::EntryKind::Absent) return out;
  auto names = entryNames(profiles);
  if (!names) return fail(names.error());
  for (const std::string& profileId : *names) {
    auto kind = platform::entryStatus(profiles + "/" + profileId);
    if (!kind) return fail(kind.error());
    if (!isID(profileId) || kind->kind != platform::EntryKind::Directory) continue;
    auto parent = restoreParent(root, profileId);
    if (!parent) return fail(mismatch());
    auto entries = entryNames(*parent);
    if (!entries) return fail(entries.error());
    for (const std::string& entry : *entries) {
      const std::string pub = artefactID(entry);
      if (pub.empty()) continue;
      auto row = store.withConnection([&](Database& db) {
        const SqlValue args[] = {pub};
        return db.queryRow(std::string("SELECT ") + kRecoveryColumns + " FROM cookie_import_jobs WHERE publication_id=?",
                           args);
      });
      if (!row) return fail(row.error());
      // An id that no import job holds does not concern this pass, so the entry is passed over and
      // not treated as a mismatch.
      if (!*row) continue;
      cookieImportRecovery found = scanRecovery(**row);
      // An entry lying in another profile's folder than its row names cannot be assigned with
      // certainty, so the start stops.
      if (found.profileID != profileId) return fail(mismatch());
      // Several entries can carry the same publication id, for example a marker and a rollback
      // directory; the set keeps such a row from being listed twice.
      if (listed.insert(found.id).second) out.push_back(std::move(found));
    }
  }
  return out;
}

// The marker holds exactly the backup id and one line feed; at most 34 bytes are read.
bool markerNames(const std::string& path, const std::string& snapshotId) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The size also limits the id: with the line feed counted, a snapshot id of more than 33
  // characters could never match.
  char buf[34];
  in.read(buf, sizeof buf);
  const std::streamsize n = in.gcount();
  // A marker shorter than the buffer sets the end and fail flags in normal use, so only bad() is
  // taken as a read error.
  if (in.bad()) return false;
  in.close();
  return std::string_view(buf, static_cast<size_t>(n)) == snapshotId + "\n";
}

// Compares one row with the entries its publication id leads to, and either stops the start or
// records what the disk proves. Writing nothing is also a valid outcome: the row then waits for
// recoverCookieImportJobs.
Result<void> reconcileRow(Store& store, const std::string& root, const recoveryTable& held,
                          const cookieImportRecovery& row) {
  if (isV2CommitStage(row.stage)) return {};
  if (!row.cleanupPending && !isOpenState(row.state)) return fail(mismatch());
  // Without a publication id there are no entries to compare. A row that claims a commit, or that
  // needs attention, contradicts that.
  if (row.publicationID.empty()) {
    if (row.committed || row.state == "needs_attention") return fail(mismatch());
    return {};
  }
  // Both ids are checked before they become part of a path or are compared with the marker's
  // content.
  if (!isID(row.publicationID) || !isID(row.snapshotID)) return fail(mismatch());
  if (held.contains(row.profileID)) return fail(mismatch());
  auto parent = restoreParent(root, row.profileID);
  if (!parent) return fail(mismatch());
  const std::string P = *parent + "/";
  const std::string pub = row.publicationID;
  // The lookups tell absent from present and fail on an entry of the wrong kind, so below this
  // block each flag can be relied on to mean a file or directory as expected.
  auto marker = cookieImportArtifact(P + ".restore-committed-" + pub, false);
  if (!marker) return fail(marker.error());
  auto rollback = cookieImportArtifact(P + ".rollback-" + pub, true);
  if (!rollback) return fail(rollback.error());
  auto userData = cookieImportArtifact(P + "user-data", true);
  if (!userData) return fail(userData.error());
  auto pendingMarker = cookieImportArtifact(P + ".restore-committed-" + pub + ".pending", false);
  if (!pendingMarker) return fail(pendingMarker.error());
  auto copy = cookieImportArtifact(P + ".restore-" + pub, true);
  if (!copy) return fail(copy.error());
  auto aborted = cookieImportArtifact(P + ".restore-aborted-" + pub, true);
  if (!aborted) return fail(aborted.error());
  // Once committed, the pending marker, the copy and the aborted directory must be gone. A
  // rollback directory may still lie beside the marker, as the branch below accepts it.
  if ((*marker || row.committed) && (*pendingMarker || *copy || *aborted)) return fail(mismatch());

  if (*marker) {
    if (!*userData || !markerNames(P + ".restore-committed-" + pub, row.snapshotID)) return fail(mismatch());
    return markCookieImportCommitted(store, row.id);
  }
  if (*rollback) {
    if (row.committed) return fail(mismatch());
    // Only the stage is written here. recoverCookieImportJobs later reads 'recovering_rollback'
    // and turns it into rolled_back=1, so the two passes have to agree on this word.
    return store.withConnection([&](Database& db) -> Result<void> {
      const SqlValue args[] = {row.id};
      auto changed = db.execute(
          "UPDATE cookie_import_jobs SET stage='recovering_rollback' WHERE id=? AND committed=0 AND state IN "
          "('running','cancelling','failed','cancelled','interrupted')",
          args);
      if (!changed) return fail(changed.error());
      return {};
    });
  }
  // With neither marker nor rollback directory the exchange left nothing to prove, but the profile
  // must still have its user-data.
  if (!*userData) return fail(mismatch());
  return {};
}

// Entries of an exchange of any publication beside user-data, which only a person may settle.
Result<bool> exchangeEntriesPresent(const std::string& root, const std::string& profileId) {
  auto parent = restoreParent(root, profileId);
  if (!parent) return fail(parent.error());
  auto top = platform::entryStatus(*parent);
  if (!top) return fail(top.error());
  if (top->kind == platform::EntryKind::Absent) return false;
  auto names = entryNames(*parent);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    std::string_view name = n;
    if (name.starts_with(".restore-committed-") && name.ends_with(".pending")) name.remove_suffix(8);
    // A plain ".restore-" copy is not counted, so it alone does not make the second pass stop.
    for (std::string_view prefix : {".rollback-", ".restore-aborted-", ".restore-committed-"}) {
      if (profilePublicationID(name, prefix).second) return true;
    }
  }
  return false;
}

}  // namespace

// Has three outcomes: true for an entry of the wanted kind, false for none, and a mismatch for
// everything else, including a path that fails sameResolvedPath or a status that cannot be read.
// Callers must not read an error as absence.
Result<bool> cookieImportArtifact(const std::string& path, bool directory) {
  if (!sameResolvedPath(path)) return fail(mismatch());
  auto st = platform::entryStatus(path);
  if (!st) return fail(mismatch());
  if (st->kind == platform::EntryKind::Absent) return false;
  const platform::EntryKind want = directory ? platform::EntryKind::Directory : platform::EntryKind::Regular;
  if (st->kind != want) return fail(mismatch());
  return true;
}

// Evidence is collected after the version 2 candidates are reconciled, so it reflects what that
// step changed. The first row that disagrees ends the pass; updates already made to earlier rows
// stay.
Result<void> reconcileCookieImportPublications(Store& store, const std::string& root, const recoveryTable& held) {
  if (auto valid = validateCookieImportPolicies(store); !valid) return fail(valid.error());
  if (auto v2 = reconcileCookieImportV2Candidates(store, root, held); !v2) return fail(v2.error());
  auto evidence = cookieImportRecoveryEvidence(store, root);
  if (!evidence) return fail(evidence.error());
  for (const cookieImportRecovery& row : *evidence) {
    if (auto r = reconcileRow(store, root, held, row); !r) return fail(r.error());
  }
  return {};
}

// Works from the table alone and expects the first pass and the repair to be done. Version 2
// commit stages are passed on, a row that needs attention stops the start, and the rest are closed
// by one of three updates.
Result<void> recoverCookieImportJobs(Store& store, const std::string& root) {
  if (auto valid = validateCookieImportPolicies(store); !valid) return fail(valid.error());
  auto pending = pendingCookieImportRecoveries(store);
  if (!pending) return fail(pending.error());
  for (const cookieImportRecovery& row : *pending) {
    if (isV2CommitStage(row.stage)) {
      if (auto settled = recoverCookieImportCommitV2(store, root, row.id); !settled) return fail(settled.error());
      continue;
    }
    if (row.state == "needs_attention") return fail(mismatch());
    if (auto clean = ensureNoPendingProfilePublication(root, row.profileID); !clean) {
      // A snapshot build or a cache clear cut short leaves the profile held by the gate and the
      // launch, which keep refusing it until a person looks; it does not stop the agent. Only an
      // exchange left on disk, or a commit, would need this pass to know more than it does.
      if (row.committed || !findApiError(clean.error())) return fail(mismatch());
      auto exchange = exchangeEntriesPresent(root, row.profileID);
      // Being unable to look counts the same as finding an exchange, since absence has not been
      // shown.
      if (!exchange || *exchange) return fail(mismatch());
    }
    const std::string at = now();
    auto written = store.withConnection([&](Database& db) -> Result<int64_t> {
      // A commit wins over the state: the row ends as succeeded even if the job was being
      // cancelled. The condition on committed in each WHERE repeats the value this branch was
      // chosen by.
      if (row.committed) {
        const SqlValue args[] = {at, row.id};
        return db.execute(
            "UPDATE cookie_import_jobs SET stage='succeeded',cleanup_pending=0,updated_at=? WHERE id=? AND committed=1",
            args);
      }
      // SQL evaluates every right-hand side against the old row, so rolled_back can still test the
      // stage although the same statement replaces it. A running job at 'recovering_rollback' thus
      // ends with stage 'interrupted' and rolled_back=1. The payload is cleared, so nothing
      // remains to be replayed.
      if (row.state == "queued" || row.state == "running" || row.state == "cancelling") {
        const SqlValue args[] = {at, at, row.id};
        return db.execute(
            "UPDATE cookie_import_jobs SET state='interrupted',"
            "stage=CASE WHEN input_version=2 AND stage IN ('publication_intent','publication_cancelling') THEN "
            "'publication_interrupted' WHEN input_version=2 AND stage IN ('publication_exchanging',"
            "'exchange_cancelling') THEN 'exchange_interrupted' ELSE 'interrupted' END,"
            "updated_at=?,finished_at=?,"
            "rolled_back=CASE WHEN stage='recovering_rollback' THEN 1 ELSE rolled_back END,cleanup_pending=0,"
            "error_code='agent_restarted',error_message='Agent 在提交前退出；已核对恢复，不会自动重放导入',payload=NULL "
            "WHERE id=? AND committed=0",
            args);
      }
      // What is left are finished jobs with cleanup pending. They keep their state and finishing
      // time; a failed job at 'recovering_rollback' gets stage 'failed' and rolled_back=1, while
      // any other stage stays as it was.
      const SqlValue args[] = {at, row.id};
      return db.execute(
          "UPDATE cookie_import_jobs SET "
          "rolled_back=CASE WHEN stage='recovering_rollback' THEN 1 ELSE rolled_back END,"
          "stage=CASE WHEN stage='recovering_rollback' THEN state ELSE stage END,"
          "cleanup_pending=0,updated_at=?,payload=NULL WHERE id=? AND committed=0",
          args);
    });
    if (!written) return fail(written.error());
  }
  return {};
}

}  // namespace halvestra
