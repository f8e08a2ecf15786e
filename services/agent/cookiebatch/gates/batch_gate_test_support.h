// A publication task in cleanup_pending and its completed recovery task, written as the rows the
// gate binds, with a real pre-overwrite snapshot of every target; and the gate task records
// built over them, sealed by the gate's own code.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/snapshot.h"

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

inline json::Value& member(json::Value& v, std::string_view key) {
  for (auto& [k, value] : v.members())
    if (k == key) return value;
  throw std::runtime_error("gate fixture: no member " + std::string(key));
}

// One publication and its recovery, as stored; every member the gate reads, in record order.
struct GatePair {
  std::string root;
  std::vector<std::string> profiles;
  std::string publicationId = newID(), recoveryId = newID(), operationId = newID(), recoveryOperationId = newID();
  int64_t created = 0;  // the gate binding's start
  json::Value publication, recovery;
  std::vector<batchRecoveryGateCurrent> current;

  std::vector<uint8_t> publicationBytes() const { return bytesOf(publication); }
  std::vector<uint8_t> recoveryBytes() const { return bytesOf(recovery); }

  batchRecoveryGateRequestWire request() const {
    return {std::string(batchRecoveryGateRequestFormat), 1, publicationId, recoveryId, operationId,
            std::string(batchRecoveryGateAction), true, true};
  }
  batchRecoveryGateBindingWire binding() const {
    return {root, request(), publicationBytes(), recoveryBytes(), current, created, created + 120};
  }
};

inline json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, value] : members) v.set(k, value);
  return v;
}

// Builds the pair over the given profiles (inserted already), snapshotting each user-data.
inline GatePair makePair(Store& store, const std::string& root, const std::vector<std::string>& profiles) {
  GatePair g;
  g.root = root;
  g.profiles = profiles;
  g.created = batchUnixNow();
  const int64_t earlier = g.created - 60;
  const std::string version = "120.0.6099.109";
  json::Value targets = json::Value::array(), bindings = json::Value::array(), resources = json::Value::array(),
              facts = json::Value::array(), stages = json::Value::array();
  int64_t sequence = 0;
  for (const std::string& p : profiles) {
    ++sequence;
    auto dir = profileDataPath(root, p);
    require(dir.has_value(), "data directory");
    std::filesystem::create_directories(*dir + "/Default");
    std::ofstream(*dir + "/Default/Cookies") << "cookies of " << p;
    auto profile = getProfile(store, p);
    require(profile.has_value(), "profile");
    const std::string snapshotId = newID();
    auto snap = createSnapshotWithID(Context::background(), root, *profile,
                                     ProfileRuntimeVersion{"chromium", version, 1, "2024-01-01T00:00:00Z"},
                                     "before_cookie_batch_overwrite", snapshotId);
    require(snap.has_value(), "snapshot");
    auto read = readSnapshotManifest(root, p, snapshotId);
    require(read.has_value(), "snapshot manifest");
    const std::string manifestSHA = batchCookieSourceSHA(std::string_view(manifestCompactJSON(read->manifest)));
    const std::string tree(64, 'f'), cookie(64, 'c'), stage = newID();
    targets.push(obj({{"sequence", sequence}, {"profileId", p}, {"updatedAt", "2024-01-01T00:00:00Z"},
                      {"browserVersion", version}, {"cookieSHA256", cookie}}));
    bindings.push(obj({{"profileSHA256", std::string(64, 'a')},
                       {"directory", *dir},
                       {"browser", obj({{"id", "chrome"}, {"name", "Chromium"}, {"path", "/usr/lib/chromium/chromium"},
                                        {"available", true}, {"version", version}})},
                       {"executableSHA256", std::string(64, 'e')},
                       {"treeSHA256", tree}}));
    resources.push(json::Value::object());
    // The first target was published and compensated; the others kept their originals.
    const bool published = sequence == 1;
    facts.push(obj({{"Sequence", sequence}, {"ProfileID", p}, {"PlannedSnapshotID", snapshotId},
                    {"SnapshotID", snapshotId}, {"CopyID", newID()}, {"ManifestSHA256", manifestSHA},
                    {"ArchiveSHA256", read->manifest.archiveSha256}, {"PublicationTreeSHA256", std::string(64, 'd')},
                    {"Verified", true}, {"ReplacementAttempted", true}, {"ReplacementStarted", true},
                    {"ReplacementVerified", true}, {"RestartVerified", true}, {"CopyDiscarded", true},
                    {"PublicationAttempted", published}, {"PublicationCommitted", published},
                    {"CompensationAttempted", published}, {"CompensationVerified", published},
                    {"OriginalPreserved", true}, {"CurrentTreeSHA256", tree}, {"CurrentCookieSHA256", cookie},
                    {"CleanupPending", false}}));
    stages.push(obj({{"PlannedStageID", stage}, {"StageCreated", false}, {"StageIdentity", ""},
                     {"StageTreeSHA256", ""}, {"CandidateMoved", false}, {"CleanupPending", false}}));
    batchRecoveryGateCurrent gc;
    batchRecoveryCurrent& c = gc.current;
    c.Sequence = sequence;
    c.ProfileID = p;
    c.UpdatedAt = "2024-01-01T00:00:00Z";
    c.ConfigSHA256 = std::string(64, 'a');
    c.BrowserProduct = "chrome";
    c.BrowserVersion = version;
    c.DataFormat = 1;
    c.Directory = *dir;
    c.Executable = "/usr/lib/chromium/chromium";
    c.ExecutableSHA256 = std::string(64, 'e');
    c.TreeSHA256 = tree;
    c.CookieSHA256 = cookie;
    c.Layout = "original";
    gc.directoryIdentity = "0000fd01:00000000000a1b2c";
    gc.snapshotId = snapshotId;
    gc.manifestSHA256 = manifestSHA;
    gc.archiveSHA256 = read->manifest.archiveSha256;
    gc.stageId = stage;
    gc.stageAbsent = gc.restoreCopiesAbsent = gc.rollbackAbsent = gc.pendingArchivesAbsent = true;
    gc.runState = "stopped";
    gc.recoveryResourcesRetired = true;
    g.current.push_back(gc);
  }
  g.publication = obj({{"Format", "halvestra.cookie-batch-publication-task"},
                       {"Version", 1},
                       {"Scope", "internal_cookie_batch_publication_task"},
                       {"Root", root},
                       {"Input", obj({{"OperationID", newID()}, {"Targets", targets}})},
                       {"Metadata", obj({{"ID", g.publicationId},
                                         {"RequestKey", newID()},
                                         {"ProfileID", profiles.front()},
                                         {"State", "cleanup_pending"},
                                         {"CreatedAt", stampAt(earlier - 100)},
                                         {"UpdatedAt", stampAt(earlier)},
                                         {"ExpiresAt", stampAt(earlier + 20)},
                                         {"FinishedAt", ""},
                                         {"ErrorCode", "cookie_batch_publication_cleanup_pending"},
                                         {"WriteAuthority", false},
                                         {"Targets", facts}})},
                       {"Bindings", bindings},
                       {"Resources", resources},
                       {"CancelRequested", false}});
  const std::vector<uint8_t> parent = g.publicationBytes();
  g.recovery = obj({{"Format", "halvestra.cookie-batch-original-recovery-task"},
                    {"Version", 1},
                    {"Scope", "internal_cookie_batch_original_recovery_task"},
                    {"Root", root},
                    {"Request", obj({{"taskId", g.publicationId}, {"operationId", g.recoveryOperationId}})},
                    {"PublicationRecord", base64Encode(std::span<const uint8_t>(parent))},
                    {"Current", json::Value::array()},
                    {"Metadata", obj({{"ID", g.recoveryId},
                                      {"RequestKey", newID()},
                                      {"ProfileID", profiles.front()},
                                      {"PublicationTaskID", g.publicationId},
                                      {"OperationID", g.recoveryOperationId},
                                      {"State", "cleanup_pending"},
                                      {"CreatedAt", stampAt(earlier - 10)},
                                      {"UpdatedAt", stampAt(earlier)},
                                      {"ExpiresAt", stampAt(earlier + 110)},
                                      {"FinishedAt", stampAt(earlier)},
                                      {"ErrorCode", "cookie_batch_recovery_cleanup_pending"},
                                      {"PreflightRecorded", true},
                                      {"Completed", true},
                                      {"WriteAuthority", false},
                                      {"ExecutionAuthority", false},
                                      {"Targets", stages}})},
                    {"CancelRequested", false}});
  return g;
}

// The two records as the resolution writes them at instant t.
inline void resolvePair(GatePair& g, int64_t t) {
  const std::string at = stampAt(t);
  json::Value& pm = member(g.publication, "Metadata");
  pm.set("State", "failed");
  pm.set("ErrorCode", "cookie_batch_publication_original_restored");
  pm.set("UpdatedAt", at);
  pm.set("FinishedAt", at);
  const std::vector<uint8_t> parent = g.publicationBytes();
  g.recovery.set("Version", 2);
  json::Value& rm = member(g.recovery, "Metadata");
  rm.set("State", "resolved");
  rm.set("ErrorCode", "");
  rm.set("UpdatedAt", at);
  json::Value current = json::Value::array();
  for (const auto& c : g.current) current.push(json::toValue(c));
  rm.set("GateResolution", obj({{"OperationID", g.operationId},
                                {"CreatedUnix", g.created},
                                {"ExpiresUnix", g.created + 120},
                                {"ResolvedAt", at},
                                {"ParentRecord", base64Encode(std::span<const uint8_t>(parent))},
                                {"Current", current},
                                {"IntentRecorded", true},
                                {"ResourcesRetired", true}}));
  // The recovery's own recorded parent must be continued by the resolution: it is the
  // publication as the recovery task recorded it, which the fixture keeps unchanged.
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
