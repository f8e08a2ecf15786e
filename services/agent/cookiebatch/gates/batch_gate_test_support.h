// A publication task in cleanup_pending and its completed recovery task, written as the rows the
// gate binds, with a real pre-overwrite snapshot of every target; and the gate task records
// built over them, sealed by the gate's own code.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "browsers/browser_trust.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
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
  batchRecoveryTaskEnvelope recoveryTask;
  std::vector<batchRecoveryGateCurrent> current;

  std::vector<uint8_t> publicationBytes() const { return bytesOf(json::toValue(publication)); }
  std::vector<uint8_t> recoveryBytes() const { return bytesOf(json::toValue(recoveryTask)); }

  batchRecoveryGateRequestWire request() const {
    return {std::string(batchRecoveryGateRequestFormat), 1, publicationId, recoveryId, operationId,
            std::string(batchRecoveryGateAction), true, true};
  }
  batchRecoveryGateBindingWire binding() const {
    return {root, request(), publicationBytes(), recoveryBytes(), current, created, created + 120};
  }
};

inline std::string hex64(char c) { return std::string(64, c); }

// What a pair binds of one target as it stands.
struct TargetFacts {
  int64_t sequence = 0;
  std::string updatedAt, profileSHA256, executableSHA256, treeSHA256, cookieSHA256, identity;
  Browser browser;
  ProfileRuntimeVersion runtime;
};

// Placeholder facts of a target whose directory only holds a cookie file of its own.
inline TargetFacts placeholderFacts(const std::string& dir, const std::string& profileId, int64_t sequence) {
  namespace rows = testing::recoveryrows;
  std::filesystem::create_directories(dir + "/Default");
  std::ofstream(dir + "/Default/Cookies") << "cookies of " << profileId;
  TargetFacts f;
  f.sequence = sequence;
  f.updatedAt = "2024-01-01T00:00:00Z";
  f.profileSHA256 = hex64('a');
  f.executableSHA256 = hex64('e');
  f.treeSHA256 = hex64('f');
  f.cookieSHA256 = hex64('c');
  f.identity = "0000fd01:00000000000a1b2c";
  f.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, rows::browserVersion};
  f.runtime = ProfileRuntimeVersion{"chrome", rows::browserVersion, 1, "2024-01-01T00:00:00Z"};
  return f;
}

// The facts a preparation proves of a target: its profile record and runtime version, the
// trusted browser and its executable's digest, the directory's tree, cookie database and identity.
inline TargetFacts provenFacts(Store& store, const std::string& dir, const std::string& profileId,
                               const Browser& trusted) {
  TargetFacts f;
  auto profile = getProfile(store, profileId);
  auto runtime = profileRuntimeVersion(store, profileId);
  require(profile.has_value() && runtime.has_value() && runtime->has_value(), "profile and runtime version");
  f.sequence = profile->number;
  f.updatedAt = profile->updatedAt;
  f.profileSHA256 = batchPublicationDigest(*profile);
  f.runtime = **runtime;
  f.browser = trusted;
  auto held = holdBrowserExecutable(trusted.Path);
  require(held.has_value(), "executable");
  auto digest = currentCookieExecutableDigest(**held);
  auto tree = cookiePublicationTree(Context::background(), dir);
  auto cookies = inspectCookieClearFile(dir);
  auto identity = recoveryDirectoryIdentity(dir);
  require(digest && tree && cookies && identity, "target facts");
  f.executableSHA256 = *digest;
  f.treeSHA256 = batchPublicationDigest(*tree);
  f.cookieSHA256 = cookies->preview.sha256;
  f.identity = *identity;
  return f;
}

// Builds the pair over the given profiles (inserted already), snapshotting each user-data. A
// padding of n bytes lengthens the upload's cookie files by a comment line of that size, so that
// every record nesting the publication grows with it. With a trusted browser, every target's
// facts are the ones its profile, runtime version and directory (a real user-data) carry, so that
// a gate preparation proves them; without one they are placeholders.
inline GatePair makePair(Store& store, const std::string& root, const std::vector<std::string>& profiles,
                         size_t padding = 0, const Browser* trusted = nullptr) {
  namespace rows = testing::recoveryrows;
  GatePair g;
  g.root = root;
  g.profiles = profiles;
  g.created = batchUnixNow();
  std::vector<TargetFacts> facts;
  std::vector<int64_t> numbers;
  for (size_t i = 0; i < profiles.size(); ++i) {
    auto dir = profileDataPath(root, profiles[i]);
    require(dir.has_value(), "data directory");
    facts.push_back(trusted ? provenFacts(store, *dir, profiles[i], *trusted)
                            : placeholderFacts(*dir, profiles[i], static_cast<int64_t>(i + 1)));
    numbers.push_back(facts.back().sequence);
  }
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
  in.Source = rows::cookieZipFor(numbers, padding ? "#" + std::string(padding, 'p') + "\n" : "");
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
  for (size_t i = 0; i < profiles.size(); ++i) {
    const std::string& p = profiles[i];
    const TargetFacts& x = facts[i];
    const bool published = i == 0;
    auto dir = profileDataPath(root, p);
    auto profile = getProfile(store, p);
    require(profile.has_value(), "profile");
    const std::string snapshotId = newID();
    auto snap =
        createSnapshotWithID(Context::background(), root, *profile, x.runtime, "before_cookie_batch_overwrite", snapshotId);
    require(snap.has_value(), "snapshot");
    auto read = readSnapshotManifest(root, p, snapshotId);
    require(read.has_value(), "snapshot manifest");
    const std::string manifestSHA = batchCookieSourceSHA(std::string_view(manifestCompactJSON(read->manifest)));
    const batchCookieTarget t{x.sequence, p, x.updatedAt, x.browser.Version, x.cookieSHA256};
    in.Targets.push_back(t);
    batchCookieBackupBinding b;
    b.profileSHA256 = x.profileSHA256;
    b.runtime = x.runtime;
    b.directory = *dir;
    b.browser = x.browser;
    b.executableSHA256 = x.executableSHA256;
    b.treeSHA256 = x.treeSHA256;
    e.Bindings.push_back(b);
    batchPublicationTaskFact f;
    f.Sequence = x.sequence;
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
    r.Original = {x.profileSHA256, "chrome", 1, b.directory, b.browser.Path, x.executableSHA256, x.treeSHA256,
                  x.cookieSHA256};
    r.Backup = {snapshotId, std::string(batchPublicationBackupSource), manifestSHA, f.ArchiveSHA256, x.treeSHA256,
                x.cookieSHA256};
    r.Candidate = {f.CopyID, root + "/profiles/" + p + "/.restore-" + f.CopyID, hex64('7'), hex64('8'), hex64('6'), 1,
                   std::string(batchPublicationVerification)};
    e.Resources.push_back(r);
  }
  g.recoveryTask = rows::recoveryOf(root, g.recorded);
  for (size_t i = 0; i < profiles.size(); ++i) {
    batchRecoveryCurrent& c = g.recoveryTask.Current[i];
    c.ConfigSHA256 = facts[i].profileSHA256;
    c.BrowserVersion = facts[i].browser.Version;
    c.Executable = facts[i].browser.Path;
    c.ExecutableSHA256 = facts[i].executableSHA256;
  }
  // The restore of the first target: the recovery's facts, then the compensation it recorded in
  // the publication, which waits for the clean-up of that target's copy.
  batchRecoveryTaskMetadata& rm = g.recoveryTask.Metadata;
  rm.ID = g.recoveryId;
  rm.State = "cleanup_pending";
  rm.ErrorCode = "cookie_batch_recovery_cleanup_pending";
  rm.UpdatedAt = rm.FinishedAt = "2026-01-01T00:01:00Z";
  rm.PreflightRecorded = rm.Completed = true;
  batchRecoveryTaskFact& restored = rm.Targets.front();
  restored.StageCreationAttempted = restored.StageCreated = true;
  restored.StageIdentity = facts.front().identity;
  restored.StageTreeSHA256 = facts.front().treeSHA256;
  restored.RestoreIntentRecorded = restored.RestorationAttempted = restored.OriginalMoved = true;
  restored.CandidateMoved = restored.CommitMarkerConfirmed = restored.RestorationCommitted = true;
  restored.OriginalTreeVerified = restored.PublicationFactRecorded = true;
  g.publication = g.recorded;
  batchPublicationTaskMetadata& pm = g.publication.Metadata;
  pm.State = "cleanup_pending";
  pm.ErrorCode = std::string(batchPublicationTable.cleanupCode);
  pm.UpdatedAt = "2026-01-01T00:00:50Z";
  pm.FinishedAt.clear();
  for (size_t i = 0; i < pm.Targets.size(); ++i) {
    pm.Targets[i].OriginalPreserved = true;
    pm.Targets[i].CurrentTreeSHA256 = facts[i].treeSHA256;
    pm.Targets[i].CurrentCookieSHA256 = facts[i].cookieSHA256;
  }
  pm.Targets.front().CompensationAttempted = pm.Targets.front().CompensationVerified = true;
  pm.Targets.front().CleanupPending = true;
  for (size_t i = 0; i < profiles.size(); ++i) {
    batchRecoveryGateCurrent gc;
    gc.current = g.recoveryTask.Current[i];
    gc.current.TreeSHA256 = facts[i].treeSHA256;
    gc.current.CookieSHA256 = facts[i].cookieSHA256;
    gc.current.Layout = "original";
    gc.directoryIdentity = facts[i].identity;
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
  require(batchRecoveryTaskValid(g.recoveryTask), "recovery record");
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
  batchRecoveryTaskEnvelope& r = g.recoveryTask;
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
  g.recoveryTask.Version = 2;
  batchRecoveryTaskMetadata& rm = g.recoveryTask.Metadata;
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
