// Rows of a batch publication and its original-tree recovery as earlier agents left them,
// sealed with the agent's own code: for the recovery family's tests, its seed program and its
// benchmarks. The publication record is written member for member as that family writes it.
#pragma once

#include <string>
#include <vector>

#include "cookiebatch/recovery/cookie_batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "profiledata/snapshot.h"

namespace halvestra::testing::recoveryrows {

inline const std::string browserVersion = "120.0.6099.109";
inline std::string hex(char c) { return std::string(64, c); }

// The parent publication record as the publication family writes it, member for member.
struct PubFact {
  bool ReplacementAttempted = false, ReplacementStarted = false, ReplacementVerified = false, RestartVerified = false;
  std::string ManifestSHA256;
  int64_t Sequence = 0;
  std::string ProfileID, State = "not_attempted", PlannedSnapshotID, SnapshotID, ArchiveSHA256, CopyID;
  bool Verified = false, CopyDiscarded = false, CleanupPending = false, PublicationAttempted = false,
       PublicationCommitted = false, CompensationAttempted = false, CompensationVerified = false,
       OriginalPreserved = false;
  std::string PublicationTreeSHA256, CurrentTreeSHA256, CurrentCookieSHA256;
  template <class F>
  void fields(F&& f) {
    f("ReplacementAttempted", ReplacementAttempted), f("ReplacementStarted", ReplacementStarted);
    f("ReplacementVerified", ReplacementVerified), f("RestartVerified", RestartVerified);
    f("ManifestSHA256", ManifestSHA256), f("Sequence", Sequence), f("ProfileID", ProfileID), f("State", State);
    f("PlannedSnapshotID", PlannedSnapshotID), f("SnapshotID", SnapshotID), f("ArchiveSHA256", ArchiveSHA256);
    f("CopyID", CopyID), f("Verified", Verified), f("CopyDiscarded", CopyDiscarded);
    f("CleanupPending", CleanupPending), f("PublicationAttempted", PublicationAttempted);
    f("PublicationCommitted", PublicationCommitted), f("CompensationAttempted", CompensationAttempted);
    f("CompensationVerified", CompensationVerified), f("OriginalPreserved", OriginalPreserved);
    f("PublicationTreeSHA256", PublicationTreeSHA256), f("CurrentTreeSHA256", CurrentTreeSHA256);
    f("CurrentCookieSHA256", CurrentCookieSHA256);
  }
};
struct PubMeta {
  std::string ID, RequestKey, ProfileID, State, CreatedAt, UpdatedAt, ExpiresAt, FinishedAt, ErrorCode;
  bool WriteAuthority = false;
  std::vector<PubFact> Targets;
  template <class F>
  void fields(F&& f) {
    f("ID", ID), f("RequestKey", RequestKey), f("ProfileID", ProfileID), f("State", State), f("CreatedAt", CreatedAt);
    f("UpdatedAt", UpdatedAt), f("ExpiresAt", ExpiresAt), f("FinishedAt", FinishedAt), f("ErrorCode", ErrorCode);
    f("WriteAuthority", WriteAuthority), f("Targets", Targets);
  }
};
struct PubInput {
  std::string Strategy = "replace_all_supported_records",
              MissingAttributes = "preserve_matching_target_unrepresented_attributes", OperationID,
              ContainerFormat = "txt", SourceName = "1.txt", SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmPublication = true, ConfirmBackup = true, ConfirmCompensation = true;
  std::string RecoveryModel = "per_target_compensation";
  template <class F>
  void fields(F&& f) {
    f("Strategy", Strategy), f("MissingAttributes", MissingAttributes), f("OperationID", OperationID);
    f("ContainerFormat", ContainerFormat), f("SourceName", SourceName), f("SourceSHA256", SourceSHA256);
    f("Source", Source), f("Targets", Targets), f("ConfirmPublication", ConfirmPublication);
    f("ConfirmBackup", ConfirmBackup), f("ConfirmCompensation", ConfirmCompensation);
    f("RecoveryModel", RecoveryModel);
  }
};
struct PubOriginal {
  std::string configSHA256, browserProduct = "chrome";
  int64_t dataFormatVersion = 1;
  std::string directory, executable, executableSHA256, treeSHA256, cookieSHA256;
  template <class F>
  void fields(F&& f) {
    f("configSHA256", configSHA256), f("browserProduct", browserProduct), f("dataFormatVersion", dataFormatVersion);
    f("directory", directory), f("executable", executable), f("executableSHA256", executableSHA256);
    f("treeSHA256", treeSHA256), f("cookieSHA256", cookieSHA256);
  }
};
struct PubBackup {
  std::string id, source = "before_cookie_batch_overwrite", manifestSHA256, archiveSHA256, treeSHA256, cookieSHA256;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("source", source), f("manifestSHA256", manifestSHA256), f("archiveSHA256", archiveSHA256);
    f("treeSHA256", treeSHA256), f("cookieSHA256", cookieSHA256);
  }
};
struct PubCandidate {
  std::string id, directory, treeSHA256, cookieSHA256, observationSHA256;
  json::Value records = json::Value::array();
  json::Value verification = json::Value::object();
  template <class F>
  void fields(F&& f) {
    f("id", id), f("directory", directory), f("treeSHA256", treeSHA256), f("cookieSHA256", cookieSHA256);
    f("observationSHA256", observationSHA256), f("records", records), f("verification", verification);
  }
};
struct PubResource {
  batchCookieTarget target;
  PubOriginal original;
  PubBackup backup;
  PubCandidate candidate;
  template <class F>
  void fields(F&& f) {
    f("target", target), f("original", original), f("backup", backup), f("candidate", candidate);
  }
};
struct PubEnvelope {
  std::string Format = "halvestra.cookie-batch-publication-task";
  int64_t Version = 1;
  std::string Scope = "internal_cookie_batch_publication_task", Root;
  PubInput Input;
  PubMeta Metadata;
  std::vector<batchCookieBackupBinding> Bindings;
  std::vector<PubResource> Resources;
  bool CancelRequested = false;
  template <class F>
  void fields(F&& f) {
    f("Format", Format), f("Version", Version), f("Scope", Scope), f("Root", Root), f("Input", Input);
    f("Metadata", Metadata), f("Bindings", Bindings), f("Resources", Resources);
    f("CancelRequested", CancelRequested);
  }
};


// The backup snapshot of a target's user-data as the candidate phase takes it: its id and the
// digests the publication records.
struct ParentSnapshot {
  std::string id, archiveSHA, manifestSHA;
};
inline Result<ParentSnapshot> snapshotFor(const std::string& root, const std::string& profileId) {
  Profile profile;
  profile.id = profileId;
  ParentSnapshot s{newID(), "", ""};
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

// A failed two-target publication: the first target published and not compensated (its backup
// is `snap`), the second never reached.
inline PubEnvelope failedParent(const std::string& root, const std::string& id, const std::string& key,
                                const std::string& p1, const std::string& p2, const ParentSnapshot& snap) {
  PubEnvelope e;
  e.Root = root;
  e.Input.OperationID = id;
  const std::string source = "# Netscape HTTP Cookie File\n";
  e.Input.Source.assign(source.begin(), source.end());
  e.Input.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(e.Input.Source));
  e.Input.Targets = {{1, p1, "2024-01-01T00:00:00Z", browserVersion, hex('c')},
                     {2, p2, "2024-01-01T00:00:00Z", browserVersion, hex('d')}};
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
    const batchCookieTarget& t = e.Input.Targets[i];
    batchCookieBackupBinding b;
    b.profileSHA256 = hex('a');
    b.runtime = ProfileRuntimeVersion{"chrome", browserVersion, 1, "2024-01-01T00:00:00Z"};
    b.directory = dataDir(root, t.profileId);
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, browserVersion};
    b.executableSHA256 = hex('e');
    b.treeSHA256 = i == 0 ? hex('f') : hex('9');
    e.Bindings.push_back(b);
    PubResource r;
    r.target = t;
    r.original = {hex('a'), "chrome", 1, b.directory, b.browser.Path, hex('e'), b.treeSHA256, t.cookieSHA256};
    r.backup.id = i == 0 ? snap.id : newID();
    r.candidate = {newID(), root + "/profiles/" + t.profileId + "/.restore-x", hex('7'), hex('8'), hex('6')};
    e.Resources.push_back(r);
    PubFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.PlannedSnapshotID = r.backup.id;
    m.Targets.push_back(f);
  }
  PubFact& f = m.Targets[0];
  f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
  f.State = "verified";
  f.SnapshotID = snap.id;
  f.ManifestSHA256 = e.Resources[0].backup.manifestSHA256 = snap.manifestSHA;
  f.ArchiveSHA256 = e.Resources[0].backup.archiveSHA256 = snap.archiveSHA;
  f.CopyID = newID();
  f.Verified = f.CopyDiscarded = f.PublicationAttempted = f.PublicationCommitted = true;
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
