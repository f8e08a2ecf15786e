// A publication task in cleanup_pending and its completed recovery task, written as the rows the
// gate binds, with a real pre-overwrite snapshot of every target; and the gate task records
// built over them, sealed by the gate's own code.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/cookie_batch_publication_tasks.h"
#include "cookiebatch/recovery/cookie_batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/snapshot.h"
#include "tests/support/batch_recovery_rows.h"

namespace halvestra::gatetest {

// A fixture that cannot be built is a broken setup, not a finding: it throws, which a test
// reports as its failure and a benchmark as its end.
inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("gate fixture: ") + what);
}

inline std::string stampAt(int64_t unix) { return formatStamp(std::chrono::system_clock::time_point(std::chrono::seconds(unix))); }

inline Blob sealText(const std::string& text) {
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  require(sealed.has_value(), "seal");
  return *sealed;
}

inline std::vector<uint8_t> bytesOf(const json::Value& v) {
  auto text = batchCanonicalText(v);
  require(text.has_value(), "canonical text");
  return std::vector<uint8_t>(text->begin(), text->end());
}
inline std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// One publication and its recovery, as stored: the publication family's and the recovery family's
// own records, valid under their rules. The publication had its first target published and not
// compensated when the recovery bound it (`recorded`); the recovery restored that target's
// original tree, recorded the compensation in the publication and completed, and every other
// target kept its original.
struct GatePair {
  std::string root;
  std::vector<std::string> profiles;
  std::string publicationId = newID(), recoveryId = newID(), operationId = newID();
  int64_t created = 0;  // the gate binding's start
  batchPublicationTaskEnvelope recorded, publication;
  batchRecoveryTaskEnvelope recovery;
  std::vector<batchRecoveryGateCurrent> current;

  std::vector<uint8_t> publicationBytes() const { return bytesOf(json::toValue(publication)); }
  std::vector<uint8_t> recoveryBytes() const { return bytesOf(json::toValue(recovery)); }

  batchRecoveryGateRequestWire request() const {
    return {std::string(batchRecoveryGateRequestFormat), 1, publicationId, recoveryId, operationId,
            std::string(batchRecoveryGateAction), true, true};
  }
  batchRecoveryGateBindingWire binding() const {
    return {root, request(), publicationBytes(), recoveryBytes(), current, created, created + 120};
  }
};

inline std::string hex64(char c) { return std::string(64, c); }

// Builds the pair over the given profiles (inserted already), snapshotting each user-data. A
// padding of n bytes lengthens the upload's first cookie file by a comment line of that size, so
// that every record nesting the publication grows with it.
inline GatePair makePair(Store& store, const std::string& root, const std::vector<std::string>& profiles,
                         size_t padding = 0) {
  namespace rows = testing::recoveryrows;
  GatePair g;
  g.root = root;
  g.profiles = profiles;
  g.created = batchUnixNow();
  const std::string version = rows::browserVersion;
  batchPublicationTaskEnvelope& e = g.recorded;
  e.Format = std::string(batchPublicationTable.format);
  e.Version = 1;
  e.Scope = std::string(batchPublicationTable.scope);
  e.Root = root;
  auto& in = e.Input;
  in.Strategy = std::string(batchPublicationStrategy);
  in.MissingAttributes = std::string(batchPublicationMissingAttributes);
  in.OperationID = g.publicationId;
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  in.Source = rows::cookieZip(static_cast<int>(profiles.size()), padding ? "#" + std::string(padding, 'p') + "\n" : "");
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
  in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
  in.RecoveryModel = std::string(batchPublicationRecoveryModel);
  auto& m = e.Metadata;
  m.ID = g.publicationId;
  m.RequestKey = newID();
  m.ProfileID = profiles.front();
  m.State = "failed";
  m.CreatedAt = "2025-12-31T23:50:00Z";
  m.UpdatedAt = m.FinishedAt = "2025-12-31T23:51:00Z";
  m.ExpiresAt = "2025-12-31T23:52:00Z";
  m.ErrorCode = "cookie_batch_publication_failed";
  int64_t sequence = 0;
  for (const std::string& p : profiles) {
    ++sequence;
    const bool published = sequence == 1;
    auto dir = profileDataPath(root, p);
    require(dir.has_value(), "data directory");
    std::filesystem::create_directories(*dir + "/Default");
    std::ofstream(*dir + "/Default/Cookies") << "cookies of " << p;
    auto profile = getProfile(store, p);
    require(profile.has_value(), "profile");
    const std::string snapshotId = newID();
    const ProfileRuntimeVersion runtime{"chrome", version, 1, "2024-01-01T00:00:00Z"};
    auto snap = createSnapshotWithID(Context::background(), root, *profile, runtime, "before_cookie_batch_overwrite",
                                     snapshotId);
    require(snap.has_value(), "snapshot");
    auto read = readSnapshotManifest(root, p, snapshotId);
    require(read.has_value(), "snapshot manifest");
    const std::string manifestSHA = batchCookieSourceSHA(std::string_view(manifestCompactJSON(read->manifest)));
    const batchCookieTarget t{sequence, p, "2024-01-01T00:00:00Z", version, hex64('c')};
    in.Targets.push_back(t);
    batchCookieBackupBinding b;
    b.profileSHA256 = hex64('a');
    b.runtime = runtime;
    b.directory = *dir;
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, version};
    b.executableSHA256 = hex64('e');
    b.treeSHA256 = hex64('f');
    e.Bindings.push_back(b);
    batchPublicationTaskFact f;
    f.Sequence = sequence;
    f.ProfileID = p;
    f.State = "verified";
    f.PlannedSnapshotID = f.SnapshotID = snapshotId;
    f.ManifestSHA256 = manifestSHA;
    f.ArchiveSHA256 = read->manifest.archiveSha256;
    f.CopyID = newID();
    f.Verified = f.CopyDiscarded = true;
    f.OriginalPreserved = !published;
    if (published) {
      f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
      f.PublicationAttempted = f.PublicationCommitted = true;
      f.PublicationTreeSHA256 = hex64('7');
    }
    m.Targets.push_back(f);
    batchPublicationTargetBinding r;
    r.Target = t;
    r.Original = {hex64('a'), "chrome", 1, b.directory, b.browser.Path, hex64('e'), b.treeSHA256, t.cookieSHA256};
    r.Backup = {snapshotId, std::string(batchPublicationBackupSource), manifestSHA, f.ArchiveSHA256, b.treeSHA256,
                t.cookieSHA256};
    r.Candidate = {f.CopyID, root + "/profiles/" + p + "/.restore-" + f.CopyID, hex64('7'), hex64('8'), hex64('6'), 1,
                   std::string(batchPublicationVerification)};
    e.Resources.push_back(r);
  }
  g.recovery = rows::recoveryOf(root, g.recorded);
  // The restore of the first target: the recovery's facts, then the compensation it recorded in
  // the publication, which waits for the clean-up of that target's copy.
  batchRecoveryTaskMetadata& rm = g.recovery.Metadata;
  rm.ID = g.recoveryId;
  rm.State = "cleanup_pending";
  rm.ErrorCode = "cookie_batch_recovery_cleanup_pending";
  rm.UpdatedAt = rm.FinishedAt = "2026-01-01T00:01:00Z";
  rm.PreflightRecorded = rm.Completed = true;
  const std::string identity = "0000fd01:00000000000a1b2c";
  batchRecoveryTaskFact& restored = rm.Targets.front();
  restored.StageCreationAttempted = restored.StageCreated = true;
  restored.StageIdentity = identity;
  restored.StageTreeSHA256 = hex64('f');
  restored.RestoreIntentRecorded = restored.RestorationAttempted = restored.OriginalMoved = true;
  restored.CandidateMoved = restored.CommitMarkerConfirmed = restored.RestorationCommitted = true;
  restored.OriginalTreeVerified = restored.PublicationFactRecorded = true;
  g.publication = g.recorded;
  batchPublicationTaskMetadata& pm = g.publication.Metadata;
  pm.State = "cleanup_pending";
  pm.ErrorCode = std::string(batchPublicationTable.cleanupCode);
  pm.UpdatedAt = "2026-01-01T00:00:50Z";
  pm.FinishedAt.clear();
  for (auto& f : pm.Targets) {
    f.OriginalPreserved = true;
    f.CurrentTreeSHA256 = hex64('f');
    f.CurrentCookieSHA256 = hex64('c');
  }
  pm.Targets.front().CompensationAttempted = pm.Targets.front().CompensationVerified = true;
  pm.Targets.front().CleanupPending = true;
  for (size_t i = 0; i < profiles.size(); ++i) {
    batchRecoveryGateCurrent gc;
    gc.current = g.recovery.Current[i];
    gc.current.TreeSHA256 = hex64('f');
    gc.current.CookieSHA256 = hex64('c');
    gc.current.Layout = "original";
    gc.directoryIdentity = identity;
    gc.snapshotId = pm.Targets[i].SnapshotID;
    gc.manifestSHA256 = pm.Targets[i].ManifestSHA256;
    gc.archiveSHA256 = pm.Targets[i].ArchiveSHA256;
    gc.stageId = rm.Targets[i].PlannedStageID;
    gc.stageAbsent = gc.restoreCopiesAbsent = gc.rollbackAbsent = gc.pendingArchivesAbsent = true;
    gc.runState = "stopped";
    gc.recoveryResourcesRetired = true;
    g.current.push_back(gc);
  }
  require(batchPublicationTaskValid(g.recorded) && batchPublicationTaskValid(g.publication), "publication record");
  require(batchRecoveryTaskValid(g.recovery), "recovery record");
  return g;
}

// The same pair under fresh task and operation ids, its snapshots shared.
inline void renewPair(GatePair& g) {
  g.publicationId = newID();
  g.recoveryId = newID();
  g.operationId = newID();
  const std::string key = newID(), recoveryOperation = newID();
  for (batchPublicationTaskEnvelope* p : {&g.recorded, &g.publication}) {
    p->Metadata.ID = p->Input.OperationID = g.publicationId;
    p->Metadata.RequestKey = key;
  }
  batchRecoveryTaskEnvelope& r = g.recovery;
  r.Request.TaskID = r.Metadata.PublicationTaskID = g.publicationId;
  r.Request.OperationID = r.Metadata.OperationID = recoveryOperation;
  r.PublicationRecord = bytesOf(json::toValue(g.recorded));
  r.Metadata.ID = g.recoveryId;
  r.Metadata.RequestKey = newID();
}

// The two records as the resolution writes them at instant t.
inline void resolvePair(GatePair& g, int64_t t) {
  const std::string at = stampAt(t);
  batchPublicationTaskMetadata& pm = g.publication.Metadata;
  pm.State = "failed";
  pm.ErrorCode = "cookie_batch_publication_original_restored";
  pm.UpdatedAt = pm.FinishedAt = at;
  for (auto& f : pm.Targets) f.CleanupPending = false;
  g.recovery.Version = 2;
  batchRecoveryTaskMetadata& rm = g.recovery.Metadata;
  rm.State = "resolved";
  rm.ErrorCode.clear();
  rm.UpdatedAt = at;
  batchRecoveryGateResolutionFact fact;
  fact.OperationID = g.operationId;
  fact.CreatedUnix = g.created;
  fact.ExpiresUnix = g.created + 120;
  fact.ResolvedAt = at;
  fact.ParentRecord = g.publicationBytes();
  fact.Current = g.current;
  fact.IntentRecorded = fact.ResourcesRetired = true;
  rm.GateResolution = std::move(fact);
}

// The stored row of a record, its receipt the record's canonical text sealed as it stands (a
// record its family would refuse is stored all the same).
template <class Envelope>
std::vector<SqlValue> parentRow(const Envelope& e) {
  const auto& m = e.Metadata;
  return {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, sealText(textOf(bytesOf(json::toValue(e)))),
          e.Scope};
}

inline batchGateTaskEnvelope gateTask(const GatePair& g, const std::string& state = "queued") {
  batchGateTaskEnvelope e;
  e.Format = std::string(batchGateTaskFormat);
  e.Version = 1;
  e.Scope = std::string(batchGateTaskScope);
  e.Binding = g.binding();
  auto& m = e.Metadata;
  m.ID = newID();
  m.RequestKey = newID();
  m.ProfileID = g.profiles.front();
  m.State = state;
  m.CreatedAt = stampAt(g.created);
  m.UpdatedAt = stampAt(g.created);
  m.ExpiresAt = stampAt(g.created + 120);
  return e;
}

}  // namespace halvestra::gatetest
