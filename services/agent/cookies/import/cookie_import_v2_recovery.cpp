// Start-up settlement of version 2 exchanges, from the disk alone: before the exchange repair
// every exchange row is matched with its layout and a proven commit recorded, and every exchange
// entry beside a profile is accounted for by a row; after the repair each row in a commit stage
// is closed as the disk decides. Nothing is replayed.
#include <set>

#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_layout.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/platform/directory_names.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"

namespace halvestra {

namespace {

// The publication id an exchange entry names, empty for any other entry.
std::string exchangeEntryId(std::string name) {
  // Only a committed marker may carry the suffix, whose eight characters are cut off so that the
  // finished and the pending marker name the same id.
  if (name.starts_with(".restore-committed-") && name.ends_with(".pending")) name.resize(name.size() - 8);
  // ".restore-" has to come last because it also begins the two longer names. Tried first, it
  // would turn ".restore-committed-" plus an id into "committed-" plus that id, which is no id,
  // and the marker would be overlooked.
  for (std::string_view prefix : {".rollback-", ".restore-committed-", ".restore-aborted-", ".restore-"}) {
    if (name.starts_with(prefix)) {
      const std::string id = name.substr(prefix.size());
      return isID(id) ? id : std::string();
    }
  }
  return {};
}

// Only an absent directory can count as empty, and only where the caller allows it. A path that is
// something other than a directory, or one that cannot be read, is an error in both cases.
Result<std::vector<std::string>> entriesOf(const std::string& dir, bool mustExist) {
  auto names = platform::sortedEntryNames(dir);
  if (!names) {
    const platform::DirectoryMissing* missing = platform::directoryMissing(names.error());
    if (missing && !missing->notDirectory && !mustExist) return std::vector<std::string>{};
    return fail(cookieImportV2LayoutError());
  }
  return names;
}

}  // namespace

// Accepts a copy left beside a profile whose exchange had not begun. The live tree must still hash
// to the original in the backup, and the copy must be the very tree the decision bound, so neither
// side has been altered or swapped.
Result<void> verifyCookieImportV2RecoveryCandidate(Store& store, const Context& ctx, const std::string& root,
                                                   const std::string& id, const std::string& copy) {
  auto decision = cookieImportDecisionV2Context(store, ctx, id);
  auto job = getCookieImportJobV2(store, id);
  auto backup = cookieImportBackupV2Context(store, ctx, id);
  // The decision, the row and the backup record have to name the same backup before any tree is
  // read.
  if (!decision || decision->empty() || !job || !backup || !*backup ||
      (*backup)->snapshotId != job->backupSnapshotId || decision->publication.backupDigest != job->backupDigest)
    return fail(cookieImportV2LayoutError());
  auto dir = profileDataPath(root, job->profileId);
  if (!dir) return fail(cookieImportV2LayoutError());
  auto live = cookiePublicationTree(ctx, *dir);
  // When the live tree cannot be read the digest is made a failure too, so the test below covers
  // both.
  auto liveDigest = live ? cookieImportBackupV2Digest(cookieTaskV2TreeKind, *live) : Result<std::string>(fail(std::string()));
  if (!live || live->empty() || !liveDigest || *liveDigest != (*backup)->originalTreeSHA256)
    return fail(cookieImportV2LayoutError());
  auto tree = cookiePublicationTree(ctx, copy);
  const auto& pub = decision->publication;
  if (!tree || !cookiePublicationTreeMatches(*live, *tree, pub.cookieLocation)) return fail(cookieImportV2LayoutError());
  auto at = tree->find(pub.cookieLocation);
  auto digest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *tree);
  // The cookie file is compared by itself and the tree as a whole, so a right database among wrong
  // neighbours fails, and so does the reverse.
  if (at == tree->end() || at->second != pub.cookieSHA256 || !digest || *digest != pub.treeSHA256)
    return fail(cookieImportV2LayoutError());
  return {};
}

// Proves that the snapshot behind a row in worker clean-up can still be used: its manifest must
// agree with the backup record and with the profile's present browser and runtime, and its archive
// must verify.
Result<void> verifyCookieImportWorkerV2CleanupBackup(Store& store, const std::string& root, const std::string& id) {
  const Context ctx = Context::background();
  auto job = getCookieImportJobV2(store, id);
  auto backup = cookieImportBackupV2Context(store, ctx, id);
  if (!job || !backup || !*backup) return fail(cookieImportV2LayoutError());
  auto profile = getProfile(store, job->profileId);
  auto runtime = profileRuntimeVersion(store, job->profileId);
  if (!profile || !runtime) return fail(cookieImportV2LayoutError());
  auto read = readSnapshotManifest(root, profile->id, (*backup)->snapshotId);
  if (!read) return fail(cookieImportV2LayoutError());
  const snapshotManifest& m = read->manifest;
  // The archive check stands last in the chain, so it runs only when the cheaper comparisons hold.
  // A profile without a runtime version needs a manifest with an empty version and format 0.
  const bool sound = m.archiveSha256 == (*backup)->archiveSHA256 && m.browser == profile->browser &&
                     (*runtime ? m.browserVersion == (*runtime)->browserVersion &&
                                     m.dataFormatVersion == (*runtime)->dataFormatVersion
                               : m.browserVersion.empty() && m.dataFormatVersion == 0) &&
                     verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr, nullptr, m);
  // The key is wiped before the verdict is acted on, so a refusal does not keep it.
  read->key.wipe();
  if (!sound) return fail(cookieImportV2LayoutError());
  return {};
}

// Works in two directions, from rows to the disk and then from disk entries back to rows, and
// records commits only after both agree. A single contradiction fails the whole pass before a row
// is changed.
Result<void> reconcileCookieImportV2Candidates(Store& store, const std::string& root, const recoveryTable& held) {
  const Context ctx = Context::background();
  struct exchangeRow {
    std::string id, profile, stage;
  };
  auto rows = store.withConnection([&](Database& db) -> Result<std::vector<exchangeRow>> {
    // Selects the rows whose exchange may have touched the disk. A worker_cleanup row counts only
    // with a recorded decision, and a succeeded one only while its clean-up is pending.
    auto r = db.query(
        "SELECT id,profile_id,stage FROM cookie_import_jobs WHERE input_version=2 AND ((state IN "
        "('running','cancelling') AND (stage IN ('publication_exchanging','exchange_cancelling','commit_exchanging',"
        "'commit_cancelling') OR (stage='worker_cleanup' AND decision_publication_id<>''))) OR (state='succeeded' AND "
        "stage='commit_cleanup' AND cleanup_pending=1))");
    if (!r) return fail(cookieImportV2LayoutError());
    std::vector<exchangeRow> out;
    for (const Row& row : *r) out.push_back({textOf(row[0]), textOf(row[1]), textOf(row[2])});
    return out;
  });
  if (!rows) return fail(rows.error());
  std::set<std::string> listed;
  std::vector<std::string> commits;
  for (const exchangeRow& row : *rows) {
    // A profile in the held table may not have an exchange row at the same time.
    if (held.contains(row.profile)) return fail(cookieImportV2LayoutError());
    auto mode = verifyCookieImportV2ExchangeLayoutMode(store, ctx, root, row.id, true);
    if (!mode) return fail(cookieImportV2LayoutError());
    if (row.stage == "worker_cleanup") {
      if (auto b = verifyCookieImportWorkerV2CleanupBackup(store, root, row.id); !b) return fail(b.error());
    }
    // Only collected here: a later row or entry may still stop the pass, and until then no commit
    // should be recorded.
    if (*mode == "committed") commits.push_back(row.id);
    listed.insert(row.id);
  }
  // The profiles directory may be missing, which means there are no entries to account for.
  auto profiles = entriesOf(root + "/profiles", false);
  if (!profiles) return fail(profiles.error());
  for (const std::string& profileId : *profiles) {
    if (!isID(profileId)) continue;
    auto parent = restoreParent(root, profileId);
    if (!parent) return fail(cookieImportV2LayoutError());
    auto entries = entriesOf(*parent, true);
    if (!entries) {
      // A plain file under profiles/ is no profile directory.
      auto isDir = cookieImportArtifact(*parent, true);
      if (isDir && !*isDir) continue;
      return fail(cookieImportV2LayoutError());
    }
    for (const std::string& name : *entries) {
      const std::string pub = exchangeEntryId(name);
      if (pub.empty()) continue;
      auto owner = store.withConnection([&](Database& db) -> Result<std::optional<std::array<std::string, 3>>> {
        const SqlValue args[] = {pub};
        auto r = db.queryRow(
            "SELECT id,profile_id,state FROM cookie_import_jobs WHERE input_version=2 AND decision_publication_id=?",
            args);
        if (!r) return fail(cookieImportV2LayoutError());
        if (!*r) return std::optional<std::array<std::string, 3>>();
        return std::optional(std::array{textOf((**r)[0]), textOf((**r)[1]), textOf((**r)[2])});
      });
      if (!owner) return fail(owner.error());
      // An entry whose id belongs to no version 2 row is passed over and left in place.
      if (!*owner) continue;
      const auto& [jobId, jobProfile, state] = **owner;
      // A succeeded row may own an entry only if the first pass proved its layout. A row that
      // ended as cancelled or interrupted may not own one at all, so such a leftover stops the
      // start-up.
      const bool wasListed = listed.contains(jobId);
      if (jobProfile != profileId || held.contains(profileId) ||
          !(state == "running" || state == "cancelling" || (state == "succeeded" && wasListed)))
        return fail(cookieImportV2LayoutError());
      // The owner is active but in no exchange stage, so the only entry it may have is the
      // prepared copy. A ".rollback-" directory or a marker would mean that an exchange ran which
      // the row does not know of.
      if (!wasListed) {
        const std::string copy = *parent + "/" + name;
        auto isCopy = cookieImportArtifact(copy, true);
        if (name != ".restore-" + pub || !isCopy || !*isCopy ||
            !verifyCookieImportV2RecoveryCandidate(store, ctx, root, jobId, copy))
          return fail(cookieImportV2LayoutError());
      }
    }
  }
  for (const std::string& id : commits) {
    // Each commit is recorded in its own transaction. If one fails, the earlier ones stand, and
    // the next start finds them in commit_cleanup, where marking again does nothing.
    if (!markCookieImportCommitV2(store, id)) return fail(cookieImportV2LayoutError());
  }
  return {};
}

// Runs after the repair, when only two layouts are settled: the original back in place, or a
// commit with nothing left to clean. Any other mode, such as "prepared" or "committed", leaves the
// row open and fails.
Result<void> recoverCookieImportCommitV2(Store& store, const std::string& root, const std::string& id) {
  auto mode = verifyCookieImportV2ExchangeLayoutMode(store, Context::background(), root, id, true);
  if (!mode || (*mode != "restored" && *mode != "committed_clean")) return fail(cookieImportV2LayoutError());
  // The row's stage decides how it is closed. The false leaves rolled_back at 0 for an exchange
  // that did not commit, and has no effect on a committed row.
  return finishCookieImportCommitV2(store, id, false);
}

}  // namespace halvestra
