// Rows of a batch publication and its original-tree recovery as earlier agents left them,
// sealed with the agent's own code: for the recovery family's tests, its seed program and its
// benchmarks. The publication record is the publication family's own, valid under its rules.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "profiledata/snapshot.h"
#include "tests/support/stored_zip.h"

namespace halvestra::testing::recoveryrows {

inline const std::string browserVersion = "120.0.6099.109";
inline std::string hex(char c) { return std::string(64, c); }

// The parent publication record, written by the publication family's own type.
using PubEnvelope = batchPublicationTaskEnvelope;

// A stored zip of <number>.txt for each of the given profile numbers, one cookie each, as an
// upload of those targets; `comment` (whole comment lines) is written into every file after its
// header.
inline std::vector<uint8_t> cookieZipFor(const std::vector<int64_t>& numbers, const std::string& comment = "") {
  const std::string text =
      "# Netscape HTTP Cookie File\n" + comment + ".example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n";
  std::vector<std::pair<std::string, std::string>> entries;
  for (int64_t k : numbers) entries.emplace_back(std::to_string(k) + ".txt", text);
  return storedZipBytes(entries);
}

// The same for the profile numbers 1 .. n.
inline std::vector<uint8_t> cookieZip(int n, const std::string& comment = "") {
  std::vector<int64_t> numbers;
  for (int k = 1; k <= n; ++k) numbers.push_back(k);
  return cookieZipFor(numbers, comment);
}

// The backup snapshot of a target's user-data as the candidate phase takes it (an empty tree
// where it has none yet): its id and the digests the publication records.
struct ParentSnapshot {
  std::string id, archiveSHA, manifestSHA;
};
inline Result<ParentSnapshot> snapshotFor(const std::string& root, const std::string& profileId) {
  Profile profile;
  profile.id = profileId;
  ParentSnapshot s{newID(), "", ""};
  std::error_code ec;
  std::filesystem::create_directories(root + "/profiles/" + profileId + "/user-data", ec);
  auto info = createSnapshotWithID(Context::background(), root, profile,
                                   ProfileRuntimeVersion{"chrome", browserVersion, 1, "2024-01-01T00:00:00Z"},
                                   "before_cookie_batch_overwrite", s.id);
  if (!info) return fail(info.error());
  auto read = readSnapshotManifest(root, profileId, s.id);
  if (!read) return fail(read.error());
  s.archiveSHA = read->manifest.archiveSha256;
  s.manifestSHA = batchCookieSourceSHA(std::string_view(manifestCompactJSON(read->manifest)));
  return s;
}

inline std::string dataDir(const std::string& root, const std::string& p) {
  return root + "/profiles/" + p + "/user-data";
}

// A failed two-target publication: both targets backed up (`snaps`) and copied, the first
// published and not compensated, the second never published.
inline PubEnvelope failedParent(const std::string& root, const std::string& id, const std::string& key,
                                const std::string& p1, const std::string& p2, const ParentSnapshot (&snaps)[2]) {
  PubEnvelope e;
  e.Format = std::string(batchPublicationTable.format);
  e.Version = 1;
  e.Scope = std::string(batchPublicationTable.scope);
  e.Root = root;
  auto& in = e.Input;
  in.Strategy = std::string(batchPublicationStrategy);
  in.MissingAttributes = std::string(batchPublicationMissingAttributes);
  in.OperationID = id;
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  in.Source = cookieZip(2);
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
  in.Targets = {{1, p1, "2024-01-01T00:00:00Z", browserVersion, hex('c')},
                {2, p2, "2024-01-01T00:00:00Z", browserVersion, hex('d')}};
  in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
  in.RecoveryModel = std::string(batchPublicationRecoveryModel);
  auto& m = e.Metadata;
  m.ID = id;
  m.RequestKey = key;
  m.ProfileID = p1;
  m.State = "failed";
  m.CreatedAt = "2025-12-31T23:50:00Z";
  m.UpdatedAt = m.FinishedAt = "2025-12-31T23:51:00Z";
  m.ExpiresAt = "2025-12-31T23:52:00Z";
  m.ErrorCode = "cookie_batch_publication_failed";
  for (size_t i = 0; i < 2; ++i) {
    const batchCookieTarget& t = in.Targets[i];
    const ParentSnapshot& snap = snaps[i];
    batchCookieBackupBinding b;
    b.profileSHA256 = hex('a');
    b.runtime = ProfileRuntimeVersion{"chrome", browserVersion, 1, "2024-01-01T00:00:00Z"};
    b.directory = dataDir(root, t.profileId);
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, browserVersion};
    b.executableSHA256 = hex('e');
    b.treeSHA256 = i == 0 ? hex('f') : hex('9');
    e.Bindings.push_back(b);
    batchPublicationTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "verified";
    f.PlannedSnapshotID = f.SnapshotID = snap.id;
    f.ManifestSHA256 = snap.manifestSHA;
    f.ArchiveSHA256 = snap.archiveSHA;
    f.CopyID = newID();
    f.Verified = f.CopyDiscarded = true;
    batchPublicationTargetBinding r;
    r.Target = t;
    r.Original = {hex('a'), "chrome", 1, b.directory, b.browser.Path, hex('e'), b.treeSHA256, t.cookieSHA256};
    r.Backup = {snap.id, std::string(batchPublicationBackupSource), snap.manifestSHA, snap.archiveSHA, b.treeSHA256,
                t.cookieSHA256};
    r.Candidate = {f.CopyID, root + "/profiles/" + t.profileId + "/.restore-" + f.CopyID, hex('7'), hex('8'), hex('6'),
                   1, std::string(batchPublicationVerification)};
    e.Resources.push_back(r);
    m.Targets.push_back(f);
  }
  batchPublicationTaskFact& f = m.Targets[0];
  f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
  f.PublicationAttempted = f.PublicationCommitted = true;
  f.PublicationTreeSHA256 = hex('7');
  return e;
}

// A queued recovery of the parent, created 2026-01-01T00:00:00Z.
inline batchRecoveryTaskEnvelope recoveryOf(const std::string& root, const PubEnvelope& p) {
  batchRecoveryTaskEnvelope e;
  e.Format = batchRecoveryTaskFormat;
  e.Version = 1;
  e.Scope = batchRecoveryTaskScope;
  e.Root = root;
  const std::string op = newID();
  e.Request = {"halvestra.cookie-batch-recovery-intent-request", 1, p.Metadata.ID, op, "restore_original_per_target",
               true, true};
  const std::string record = json::write(json::toValue(p));
  e.PublicationRecord.assign(record.begin(), record.end());
  for (size_t i = 0; i < p.Input.Targets.size(); ++i) {
    const auto& t = p.Input.Targets[i];
    const bool published = p.Metadata.Targets[i].PublicationAttempted;
    e.Current.push_back({t.sequence, t.profileId, t.updatedAt, hex('a'), "chrome", browserVersion, 1,
                         dataDir(root, t.profileId), "/usr/lib/chromium/chromium", hex('e'),
                         published ? hex('7') : p.Bindings[i].treeSHA256, published ? hex('8') : t.cookieSHA256,
                         published ? "published" : "original"});
    batchRecoveryTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.PlannedStageID = newID();
    e.Metadata.Targets.push_back(f);
  }
  auto& m = e.Metadata;
  m.ID = newID();
  m.RequestKey = newID();
  m.ProfileID = p.Input.Targets.front().profileId;
  m.PublicationTaskID = p.Metadata.ID;
  m.OperationID = op;
  m.State = "queued";
  m.CreatedAt = m.UpdatedAt = "2026-01-01T00:00:00Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  return e;
}

// Moves a record on to a state as its writers would.
inline void settle(batchRecoveryTaskEnvelope& e, const std::string& state) {
  auto& m = e.Metadata;
  m.State = state;
  m.UpdatedAt = "2026-01-01T00:01:00Z";
  if (state == "cancelling" || state == "cancelled") e.CancelRequested = true;
  if (state == "cleanup_pending") m.ErrorCode = "cookie_batch_recovery_cleanup_pending";
  if (state == "failed" || state == "cancelled") {
    m.ErrorCode = "request_cancelled";
    m.FinishedAt = m.UpdatedAt;
  }
}

}  // namespace halvestra::testing::recoveryrows
