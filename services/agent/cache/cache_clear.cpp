// The cache clear: the request, the stage hook and continuation it hands the security
// preparation, and the deletion phase that removes the proven files one at a time under the
// write-ahead record and the gate marker.
#include "cache/cache_clear.h"

#include <chrono>
#include <mutex>

#include "cache/cache_backup_verify.h"
#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
#include "cache/cache_tree_stamps.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/strict_json.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_security.h"
#include "internal/platform/data_tree.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"
#include "runtime/manager.h"

namespace halvestra {

// Deletes the files of the selected cache categories one by one, once a backup, its security
// record and a reconstruction have been proved. clearSelectedCacheWithPolicy parses the request
// and hands the preparation a stage hook and a continuation. The continuation runs
// clearCacheReserved, which opens each file through openCacheClearDelete and unlinks it through
// the returned handle. The clearRun and its facts carry state between these steps. On disk the
// order is operation directory, marker, intent, then a record write before and after each
// deletion; the marker goes last, so an interrupted run leaves it behind.
Error cacheClearPolicyBlockedError() {
  return Error::fromApi(apiError{409, "cache_clear_policy_blocked",
                                 "Windows 缓存位置策略存在或无法核实；本次清理已停止。请读取本次步骤并保留门禁"});
}

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Turns a steady-clock time into Unix seconds by adding the time left to the wall clock: 30
// seconds left at 1000 gives 1030.
int64_t unixOf(std::chrono::steady_clock::time_point at) {
  const auto left = at - std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>((currentTime() + left).time_since_epoch()).count();
}

class DiscardSink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
};

Result<void> syncDir(const std::string& dir) { return profileFileOps().syncDirectory(dir); }

// "a/b/c" gives "a/b". A name without a slash would come back whole, but a valid manifest has
// files only below a category directory.
std::string parentName(const std::string& name) { return name.substr(0, name.find_last_of('/')); }

}  // namespace

// ---- Request ---------------------------------------------------------------------------------

Result<cacheClearParsed> parseCacheClearRequest(std::span<const uint8_t> body) {
  if (body.empty() || body.size() > kCacheBackupRequestLimit) return fail(cacheClearPendingError());
  SecureBuffer copy(body);
  if (!cookieTaskV2JSONValid(copy.view(), kCacheBackupRequestLimit,
                             {"format", "version", "profileId", "operationId", "categories", "strategy",
                              "confirmEncryptedBackup", "confirmClearSelectedCache"})) {
    return fail(cacheClearPendingError());
  }
  auto value = json::parse(copy.view());
  if (!value) return fail(cacheClearPendingError());
  cacheClearRequest request;
  if (!json::decodeInto(*value, request)) return fail(cacheClearPendingError());
  if (request.format != kCacheClearRequestFormat || !request.confirmClearSelectedCache) {
    return fail(cacheClearPendingError());
  }
  // The request is rewritten as a backup request, so version, ids, categories and strategy are
  // judged by parseCacheBackupRequest under the backup's own rules. The clear confirmation has no
  // place in that form and is therefore tested above. The encoded bytes are what the preparation
  // later receives.
  cacheBackupRequest backup{std::string(kCacheBackupRequestFormat), request.version,  request.profileId,
                            request.operationId,                   request.categories, request.strategy,
                            request.confirmEncryptedBackup};
  SecureBuffer encoded = SecureBuffer::fromText(json::write(json::toValue(backup)));
  if (auto r = parseCacheBackupRequest(encoded.bytes()); !r) return fail(r.error());
  return cacheClearParsed{std::move(encoded), std::move(request)};
}

// ---- Delete handle ---------------------------------------------------------------------------

cacheClearDeleteHandle::~cacheClearDeleteHandle() { (void)close(); }

cacheClearDeleteHandle::cacheClearDeleteHandle(cacheClearDeleteHandle&& o) noexcept = default;

cacheClearDeleteHandle& cacheClearDeleteHandle::operator=(cacheClearDeleteHandle&& o) noexcept = default;

// Both descriptors are closed even if the first close fails, and the first error is the one
// returned.
Result<void> cacheClearDeleteHandle::close() {
  Result<void> r = file_.close();
  if (auto c = parent_.close(); !c && r) r = c;
  return r;
}

// Repeats the cheap part of the opening checks right before the unlink. The parent is looked up by
// path, to see that the path still leads to the held directory. The file is asked through its
// handle, where size and times reveal a write that leaves the identity unchanged.
Result<void> cacheClearDeleteHandle::remove() {
  if (file_.fd() < 0 || parent_.fd() < 0) return fail(cacheClearPendingError());
  auto parentNow = platform::attributeStatus(parentPath_);
  auto fileNow = platform::handleAttributeStatus(file_.fd());
  if (!parentNow || !parentNow->sameFile(parentStatus_) || !fileNow || !fileNow->sameFile(status_) ||
      fileNow->size != status_.size || fileNow->mtimeNs != status_.mtimeNs || fileNow->ctimeNs != status_.ctimeNs) {
    return fail(cacheClearPendingError());
  }
  if (auto r = platform::unlinkHeldEntry(parent_.fd(), name_, status_); !r) return r;
  // The parent is synced so that the removal is on disk before the caller records it as a fact.
  return platform::syncHandle(parent_.fd());
}

Result<cacheClearDeleteHandle> openCacheClearDelete(const std::string& path, const cacheBackupEntry& entry,
                                                    const cacheSecurityEntry& security) {
  const size_t slash = path.find_last_of('/');
  // A slash at position 0 would leave an empty parent path. "/a/b" splits into the parent "/a" and
  // the name "b".
  if (slash == std::string::npos || slash == 0 || entry.directory) return fail(cacheClearPendingError());
  cacheClearDeleteHandle h;
  h.parentPath_ = path.substr(0, slash);
  h.name_ = path.substr(slash + 1);
  if (!sameResolvedPath(h.parentPath_)) return fail(cacheClearPendingError());
  auto parent = platform::openCacheParent(h.parentPath_);
  if (!parent) return fail(parent.error());
  h.parent_ = std::move(*parent);
  auto parentStatus = platform::handleAttributeStatus(h.parent_.fd());
  if (!parentStatus || parentStatus->kind != platform::EntryKind::Directory) return fail(cacheClearPendingError());
  h.parentStatus_ = *parentStatus;
  auto fd = platform::openCacheEntry(path);
  if (!fd) {
    if (is<platform::LinkRefused>(fd.error())) return fail(cacheClearPendingError());
    return fail(fd.error());
  }
  h.file_ = std::move(*fd);
  auto st = platform::handleAttributeStatus(h.file_.fd());
  if (!st || st->kind != platform::EntryKind::Regular || cacheBackupIdentity(*st) != entry.identity ||
      st->size != entry.size || st->mtimeNs != entry.modifiedNano) {
    return fail(cacheClearPendingError());
  }
  // This status is the baseline for the check after reading and for the one in remove().
  h.status_ = *st;
  if (!verifyCacheClearExtraMetadata(h.file_.fd(), h.status_)) return fail(cacheClearPendingError());
  auto read = readCacheSecurityEntry(h.file_.fd(), entry.name, entry.identity);
  if (!read) return fail(cacheClearPendingError());
  // The attributes just read are replaced by a constant before the comparison, so the file's live
  // attributes have no say in it.
  read->attributes = 0x80;
  if (!sameCacheSecurityButAccess(security, *read)) return fail(cacheClearPendingError());
  {
    // The whole file is held in memory with one spare byte, so a file that has grown past
    // entry.size is caught by the count and not cut short unnoticed.
    SecureBuffer content(static_cast<size_t>(entry.size) + 1);
    FileSource source(h.file_.fd());
    size_t got = 0;
    while (got < content.size()) {
      auto n = source.read(content.bytes().subspan(got));
      if (!n) return fail(cacheClearPendingError());
      if (*n == 0) break;
      got += *n;
    }
    if (got != static_cast<size_t>(entry.size)) return fail(cacheClearPendingError());
    content.truncate(got);
    if (cacheBackupSHA(content.bytes()) != entry.sha256) return fail(cacheClearPendingError());
  }
  // A write while the content was being hashed would leave a digest of mixed bytes; it shows here
  // as a changed size or time.
  auto again = platform::handleAttributeStatus(h.file_.fd());
  if (!again || again->ctimeNs != h.status_.ctimeNs || again->mtimeNs != h.status_.mtimeNs ||
      again->size != h.status_.size) {
    return fail(cacheClearPendingError());
  }
  return h;
}

// ---- Remaining state -------------------------------------------------------------------------

Result<void> verifyCacheClearRemaining(const Context& ctx, int64_t removed,
                                       const std::map<std::string, cacheSecurityEntry>* directories,
                                       const cacheBackupManifest& backup, const cacheSecurityManifest& security) {
  // An empty map stands in for a null pointer. Being a named object, it lets the conditional below
  // choose between two existing maps without copying either.
  static const std::map<std::string, cacheSecurityEntry> none;
  return cacheLayoutMatches(ctx, removed, 0, {}, directories ? *directories : none, backup, security,
                            cacheClearPendingError());
}

// ---- The clear -------------------------------------------------------------------------------

struct CacheService::clearRun {
  cacheClearFacts& facts;
  const cacheClearRequest& request;
  const cachePolicyCheck& policy;
  std::chrono::steady_clock::time_point t0;
  int64_t t0Unix = 0;
  // Set when the policy itself refuses, and read at the very end to choose between the two errors
  // the clear returns.
  bool policyBlocked = false;
  // Digest of the last sealed record clearCacheReserved wrote; the continuation compares the file
  // on disk with it before it removes the marker.
  std::string finalDigest;
  // Lets the deletion loop repeat the policy check before each unlink. It refers to locals of
  // clearSelectedCacheWithPolicy and must not outlive that call.
  std::function<Result<void>(const Context&)> policyCheck;
};

Result<void> CacheService::clearSelectedCacheWithPolicy(const Context& ctx, std::span<const uint8_t> body,
                                                        const cachePolicyCheck& policy, cacheClearFacts& facts) {
  facts = cacheClearFacts{};
  // Both clocks are read before parsing, so the time spent on the request counts against the 120
  // seconds.
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t t0Unix = nowUnix();
  auto parsed = parseCacheClearRequest(body);
  if (!parsed || ctx.done() || !policy) return fail(cacheClearPendingError());
  // The destructor wipes the encoded request on each return path below.
  struct Wipe {
    SecureBuffer& b;
    ~Wipe() { b.wipe(); }
  } wipe{parsed->backupRequest};
  const cacheClearRequest& request = parsed->request;
  {
    std::lock_guard lock(manager.mu);
    auto inFlight = cacheAutoCleanupInFlight.find(request.profileId);
    // An automatic cleanup in flight for this profile blocks other operations, while a request
    // carrying that cleanup's own operation id goes on. The lock covers only this lookup.
    if (inFlight != cacheAutoCleanupInFlight.end() && inFlight->second != request.operationId) {
      return fail(cacheClearPendingError());
    }
  }
  auto [cctx, cancel] = withDeadline(ctx, t0 + std::chrono::seconds(120));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  facts.profileId = request.profileId;
  facts.operationId = request.operationId;
  clearRun run{facts, request, policy, t0, t0Unix, false, {}, {}};

  auto policyCheck = [&](const Context& c) -> Result<void> {
    if (c.done()) return fail(cacheClearPendingError());
    // Profile and path are looked up anew on each call, so the policy judges the state of the
    // moment and not that of the start.
    auto profile = getProfile(manager.store, request.profileId);
    if (!profile) return fail(cacheClearPendingError());
    auto userData = profileDataPath(manager.root, request.profileId);
    if (!userData) return fail(cacheClearPendingError());
    if (auto r = policy(c, *userData, *profile); !r) {
      // A policy call that fails because the time ran out or the caller cancelled is not reported
      // as a blocked policy.
      if (!c.done()) run.policyBlocked = true;
      return fail(cacheClearPendingError());
    }
    return {};
  };
  run.policyCheck = policyCheck;
  // Runs inside the preparation and acts on two stages only; an error returned here is the hook's
  // way to stop a clear before clearCacheReserved is reached.
  auto hook = [&](std::string_view stage, const std::string&) -> Result<void> {
    if (stage == "registered") {
      if (auto r = policyCheck(cctx); !r) return r;
      return cacheClearPreflightCapacity(cctx, manager.root, request.profileId);
    }
    if (stage == "before_backup") {
      auto userData = profileDataPath(manager.root, request.profileId);
      if (!userData) return fail(userData.error());
      // The selection is captured here just to examine its extra metadata; the capture is dropped
      // afterwards.
      auto capture = captureCacheBackup(cctx, *userData, request.categories);
      if (!capture) return fail(capture.error());
      return verifyCacheClearExtraCapture(cctx, *capture);
    }
    return {};
  };
  auto step = [&](const Context& pctx, const DataReservation& held, const std::optional<ProfileRuntimeVersion>& runtime,
                  const std::string& reconstructionId, const Profile& profile,
                  const cacheSecurityPreparationFacts& prepared) -> Result<void> {
    facts.reconstructionId = reconstructionId;
    if (auto r = withCacheSecurityAccess(pctx, [&] {
          return clearCacheReserved(run, pctx, held, runtime, reconstructionId, profile, prepared);
        });
        !r) {
      return r;
    }
    const std::string opDir = cacheClearOperationDir(manager.root, request.profileId, request.operationId);
    {
      // The record is read back from disk and must be the very one written last, marked completed.
      // Otherwise the marker stays.
      auto loaded = loadCacheClearRecord(manager.root, request.profileId, request.operationId);
      if (!loaded) return fail(loaded.error());
      if (cacheBackupSHA(loaded->sealed.bytes()) != run.finalDigest || !loaded->record.completed) {
        return fail(cacheClearPendingError());
      }
    }
    // The marker must still be there; one that has vanished on its own is a failure, not a
    // finished clear.
    if (auto m = cacheClearActive(opDir); !m.present || m.error) return fail(cacheClearPendingError());
    faultPoint("cache_clear_before_marker_removal");
    {
      // The lock is held from the ownership test through the unlink and its sync, so the manager
      // state it guards cannot change in between.
      std::lock_guard lock(manager.mu);
      if (manager.closingLocked() || pctx.done() || !held.heldLocked()) {
        return fail(cacheClearPendingError());
      }
      auto parent = platform::openCacheParent(opDir);
      if (!parent) return fail(parent.error());
      Result<void> removed;
      auto marker = platform::attributeStatus(opDir + "/" + std::string(kCacheClearMarkerName));
      if (!marker || marker->kind != platform::EntryKind::Regular) {
        removed = fail(cacheClearPendingError());
      } else {
        removed = platform::unlinkHeldEntry(parent->fd(), std::string(kCacheClearMarkerName), *marker);
      }
      // The removal reaches the disk before the clear reports itself complete.
      if (removed) removed = platform::syncHandle(parent->fd());
      // The parent is closed before either result is looked at, and a failed removal takes
      // precedence over a failed close.
      auto closed = parent->close();
      if (!removed) return removed;
      if (!closed) return closed;
    }
    if (auto m = cacheClearActive(opDir); m.present || m.error) return fail(cacheClearPendingError());
    facts.completed = true;
    facts.cleanupPending = false;
    return {};
  };
  cacheSecurityPreparationFacts prepared;
  auto r = prepareCacheSecurityBackupOwned(cctx, parsed->backupRequest.bytes(), hook, step, prepared);
  facts.checkedUnix = nowUnix();
  if (!r) {
    // The preparation can still fail after the continuation has set completed, so the flag is
    // taken back. cleanupPending keeps its value, because an operation directory may remain.
    facts.completed = false;
    return fail(run.policyBlocked ? cacheClearPolicyBlockedError() : cacheClearPendingError());
  }
  return {};
}

Result<void> CacheService::clearCacheReserved(clearRun& run, const Context& ctx, const DataReservation& held,
                                              const std::optional<ProfileRuntimeVersion>& runtime,
                                              const std::string& reconstructionId, const Profile& profile,
                                              const cacheSecurityPreparationFacts& prepared) {
  cacheClearFacts& facts = run.facts;
  const cacheClearRequest& request = run.request;
  const std::string& root = manager.root;
  const Error refusal = cacheClearPendingError();
  // The quick ownership test, for use with manager.mu held. fullCheck is the thorough one and is
  // called with the lock free.
  auto ownedLocked = [&]() { return !manager.closingLocked() && !ctx.done() && held.heldLocked(); };
  auto fullCheck = [&]() {
    return cacheOwnershipCheck(*this, ctx, profile, runtime, request.categories, held, refusal);
  };

  // A complete preparation, still owned.
  if (!prepared.Completed || prepared.CleanupPending) return fail(refusal);
  if (auto r = fullCheck(); !r) return r;

  // The evidence files held for the whole deletion phase.
  const std::string backupDir = root + "/backups/cache-v1/" + request.profileId + "/" + request.operationId;
  const std::string securityDir = root + "/backups/cache-security-v1/" + request.profileId + "/" + request.operationId;
  const std::string reconstruction =
      root + "/backups/cache-reconstruction-v1/" + request.profileId + "/" + reconstructionId;
  auto manifestLease = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupManifestName), false);
  if (!manifestLease) return fail(manifestLease.error());
  auto archiveLease = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupArchiveName), false);
  if (!archiveLease) return fail(archiveLease.error());
  auto metadataLease = openCacheBackupReadLease(securityDir + "/" + std::string(kCacheSecurityMetadataName), false);
  if (!metadataLease) return fail(metadataLease.error());

  // The record's fixed members.
  cacheClearRecord record;
  record.format = std::string(kCacheClearRecordFormat);
  record.version = 1;
  record.profileId = request.profileId;
  record.operationId = request.operationId;
  record.reconstructionId = reconstructionId;
  record.root = root;
  {
    // The digests are taken over the sealed bytes, which binds the record to these exact files and
    // not merely to their content.
    auto sealed = cacheClearRead(backupDir + "/" + std::string(kCacheBackupManifestName), kCacheClearSealedReadLimit);
    if (!sealed) return fail(sealed.error());
    record.manifestSha256 = cacheBackupSHA(sealed->bytes());
  }
  {
    auto sealed = cacheClearRead(securityDir + "/" + std::string(kCacheSecurityMetadataName), kCacheClearSealedReadLimit);
    if (!sealed) return fail(sealed.error());
    record.securitySha256 = cacheBackupSHA(sealed->bytes());
  }
  const auto deadline = ctx.deadline();
  // Without a deadline there is nothing to derive the record's expiry from.
  if (!deadline) return fail(refusal);
  record.createdUnix = run.t0Unix;
  // The earlier limit wins: with a start at 1000 and a context that ends at 1090, the record
  // expires at 1090 and not at 1120.
  record.expiresUnix = std::min(unixOf(*deadline), run.t0Unix + 120);

  // The backup and the whole evidence proved again.
  auto userData = profileDataPath(root, request.profileId);
  if (!userData) return fail(userData.error());
  {
    cacheBackupManifest verified;
    // The result is looked at only after the manifest has been cleared, so its key goes on both
    // paths. On failure the entries are already empty and the count stays 0.
    auto r = verifyCacheBackup(ctx, backupDir, *userData, request.profileId, request.operationId, verified);
    for (const cacheBackupEntry& e : verified.entries) record.fileCount += e.directory ? 0 : 1;
    verified.clear();
    if (!r) return r;
  }
  auto proof = cacheClearEvidence(ctx, record);
  if (!proof) return fail(proof.error());
  // The proof carries the backup manifest and its key for the whole deletion phase; this clears it
  // on each return.
  struct WipeKey {
    cacheBackupManifest& m;
    ~WipeKey() { m.clear(); }
  } wipeKey{proof->backup};
  const cacheBackupManifest& backup = proof->backup;
  const cacheSecurityManifest& security = proof->security;

  // The directory security map.
  std::map<std::string, cacheSecurityEntry> directories;
  // Entries are paired by index, which relies on both manifests listing the same names in the same
  // order. The map is updated as deletions alter the directories, so it is not a fixed copy of the
  // manifest.
  for (size_t i = 0; i < backup.entries.size(); ++i) {
    if (backup.entries[i].directory) directories[backup.entries[i].name] = security.entries[i];
  }
  // The profile reserved is the profile backed up.
  {
    // The backup recorded the digest of the profile's JSON. The profile is written out the same
    // way here, so any change to it since then stops the clear.
    SecureBuffer profileText = SecureBuffer::fromText(json::write(json::toValue(profile)));
    const bool same = cacheBackupSHA(profileText.bytes()) == backup.configSha256;
    if (!same) return fail(refusal);
  }
  // The reconstruction and the untouched cache as recorded.
  auto reconstructionHolds = [&]() -> Result<void> {
    if (auto r = verifyCacheReconstruction(ctx, reconstruction, backup); !r) return r;
    return restoreCacheCandidateSecurity(ctx, reconstruction, security.entries, false);
  };
  if (auto r = reconstructionHolds(); !r) return r;
  if (auto r = verifyCacheClearRemaining(ctx, 0, &directories, backup, security); !r) return r;
  facts.backupVerified = true;
  facts.candidateVerified = true;

  // Room for the clear's own directory.
  const std::string clearBase = root + "/backups/cache-clear-v1";
  const std::string profileDir = clearBase + "/" + request.profileId;
  for (const std::string& dir : {root + "/backups", clearBase, profileDir}) {
    // A failed creation is accepted if the directory already exists. The list runs from the
    // outermost directory inwards because each needs its parent.
    if (auto made = platform::createPrivateDirectory(dir); !made) {
      auto st = platform::attributeStatus(dir);
      if (!st || st->kind != platform::EntryKind::Directory) return fail(made.error());
    }
  }
  if (auto n = cacheClearNames(clearBase, 1024); !n) return fail(n.error());
  if (auto n = cacheClearNames(profileDir, 1024); !n) return fail(n.error());
  {
    auto n = cacheClearNames(profileDir, 4);
    if (!n) return fail(n.error());
    // Three earlier entries are allowed, so this operation's directory is at most the fourth.
    if (n->size() > 3) return fail(refusal);
  }
  // The operation directory and the marker, each on disk before the next step.
  if (auto r = fullCheck(); !r) return r;
  const std::string opDir = profileDir + "/" + request.operationId;
  // Here, unlike above, an existing directory is not accepted, so an operation id cannot be used
  // for a second clear.
  if (auto r = platform::createPrivateDirectory(opDir); !r) return fail(r.error());
  // From now on there is something on disk to clean up; only the removal of the marker, in the
  // continuation, resets this.
  facts.cleanupPending = true;
  // A new directory is durable once its parent is synced, so the sync goes outwards from
  // profileDir.
  for (const std::string& dir : {profileDir, clearBase, root + "/backups"}) {
    if (auto r = syncDir(dir); !r) return r;
  }
  faultPoint("cache_clear_after_directory");
  {
    auto fd = platform::createExclusiveFile(opDir + "/" + std::string(kCacheClearMarkerName));
    if (!fd) return fail(fd.error());
    auto synced = platform::syncHandle(fd->fd());
    auto closed = fd->close();
    if (!synced) return synced;
    if (!closed) return closed;
  }
  if (auto r = syncDir(opDir); !r) return r;
  faultPoint("cache_clear_after_marker");
  {
    auto lease = openCacheBackupReadLease(opDir, false);
    if (!lease) return fail(lease.error());
    // The identity ties the record to this very directory and has to be set before the intent is
    // written.
    record.directoryIdentity = lease->identity();
    if (auto r = lease->close(); !r) return r;
  }
  // The intent.
  auto sealed = persistCacheClearRecord(opDir, nullptr, record);
  if (!sealed) return fail(sealed.error());
  SecureBuffer last = std::move(*sealed);
  facts.intentRecorded = true;
  faultPoint("cache_clear_after_intent");
  auto write = [&]() -> Result<void> {
    auto next = persistCacheClearRecord(opDir, &last, record);
    if (!next) return fail(next.error());
    last = std::move(*next);
    return {};
  };

  // One file at a time. Before the first removal what remains and the reconstruction are
  // proven in full, between stamps taken before and examined after; before each later removal
  // the same stamps prove them unchanged, and after the last the full proofs run again.
  std::optional<cacheTreeStamps> remainingStamps;
  std::optional<cacheTreeStamps> reconstructionStamps;
  auto everythingHolds = [&]() -> Result<void> {
    if (!remainingStamps) {
      auto remainingNow = stampCacheLayout(backup, record.removed, 0, refusal);
      if (!remainingNow) return fail(remainingNow.error());
      auto reconstructionNow = stampCacheReconstruction(reconstruction, backup, refusal);
      if (!reconstructionNow) return fail(reconstructionNow.error());
      if (auto r = verifyCacheClearRemaining(ctx, record.removed, &directories, backup, security); !r) return r;
      if (auto r = reconstructionHolds(); !r) return r;
      remainingStamps = std::move(*remainingNow);
      reconstructionStamps = std::move(*reconstructionNow);
    }
    if (auto r = remainingStamps->holds(ctx, refusal); !r) return r;
    return reconstructionStamps->holds(ctx, refusal);
  };
  for (size_t i = 0; i < backup.entries.size(); ++i) {
    const cacheBackupEntry& entry = backup.entries[i];
    if (entry.directory) continue;
    if (auto r = fullCheck(); !r) return r;
    if (auto r = everythingHolds(); !r) return r;
    // The attempt is on disk before the file is touched. If the process dies during the third
    // deletion, the record says attempted 3 and removed 2, so exactly one file is in doubt.
    record.attempted += 1;
    if (auto r = write(); !r) return r;
    // Asked again because writing the record took time in which the ownership may have ended.
    if (auto r = fullCheck(); !r) return r;
    auto path = cacheReconstructionPath(backup.root, entry.name);
    if (!path) return fail(path.error());
    const cacheSecurityEntry* securityEntry = nullptr;
    for (const cacheSecurityEntry& s : security.entries) {
      if (s.name == entry.name) {
        securityEntry = &s;
        break;
      }
    }
    if (!securityEntry) return fail(refusal);
    auto handle = openCacheClearDelete(*path, entry, *securityEntry);
    if (!handle) return fail(handle.error());
    // The policy is asked once more with the file already open and proved, as close to the unlink
    // as possible.
    if (auto r = run.policyCheck(ctx); !r) return r;
    faultPoint("cache_clear_before_delete", ctx);
    Result<void> removed;
    {
      // The ownership test and the unlink share one hold of the lock. The outcome is kept in
      // removed so that the handle is closed on both paths, after the lock is released.
      std::lock_guard lock(manager.mu);
      if (!ownedLocked()) {
        removed = fail(refusal);
      } else {
        // Counted before the call, so a removal that fails is included.
        facts.deleteCalls += 1;
        removed = handle->remove();
      }
    }
    auto closed = handle->close();
    if (!removed) return removed;
    if (!closed) return closed;
    faultPoint("cache_clear_after_delete");
    {
      auto gone = platform::attributeStatus(*path);
      if (!gone || gone->kind != platform::EntryKind::Absent) return fail(refusal);
      // Raised before the record is, since the file is gone even if one of the next steps fails.
      facts.filesAbsent = record.removed + 1;
    }
    record.removed += 1;
    facts.filesAbsent = record.removed;
    // Without this the next holds() would still expect the deleted file.
    remainingStamps->drop(entry.name);
    {
      // The deletion altered the parent directory's times, so its entry is read again. Identity,
      // creation time, security and control must be as before; only then does the fresh entry
      // replace the old one, and settle brings the stamp in line with it.
      const std::string parent = parentName(entry.name);
      auto it = directories.find(parent);
      if (it == directories.end()) return fail(refusal);
      auto parentPath = cacheReconstructionPath(backup.root, parent);
      if (!parentPath) return fail(parentPath.error());
      auto file = openCacheSecurityFile(*parentPath, false);
      if (!file) return fail(file.error());
      auto fresh = readCacheSecurityEntry(file->fd(), parent, file->identity());
      if (!fresh) return fail(fresh.error());
      // The attributes are set to a constant here too, so the comparison below tests the recorded
      // value against it and not against the live one.
      fresh->attributes = 0x10;
      if (auto r = file->close(); !r) return r;
      const cacheSecurityEntry& old = it->second;
      if (fresh->name != old.name || fresh->identity != old.identity || fresh->attributes != old.attributes ||
          fresh->created != old.created || fresh->security != old.security || fresh->control != old.control) {
        return fail(refusal);
      }
      it->second = std::move(*fresh);
      if (auto r = remainingStamps->settle(parent, refusal); !r) return r;
    }
    if (auto r = write(); !r) return r;
    // Follows the write, so it counts only deletions whose record is on disk.
    facts.factsRecorded = record.removed;
    faultPoint("cache_clear_after_fact", ctx);
    // Cancellation is honoured only now, after the fact is written, so a stopped run does not
    // leave its last deletion unrecorded.
    if (auto e = ctx.err()) return fail(*e);
  }
  // Every directory kept, the leases released, the record completed.
  if (auto r = fullCheck(); !r) return r;
  if (auto r = verifyCacheClearRemaining(ctx, record.removed, &directories, backup, security); !r) return r;
  // The stamps exist only if at least one file was handled. Without any, the reconstruction was
  // already proved above and no deletion has happened since.
  if (remainingStamps) {
    if (auto r = reconstructionHolds(); !r) return r;
  }
  facts.directoriesRetained = true;
  if (auto r = manifestLease->close(); !r) return r;
  if (auto r = archiveLease->close(); !r) return r;
  if (auto r = metadataLease->close(); !r) return r;
  {
    // Ownership is tested under the lock that stays held while the completed record is written.
    std::lock_guard lock(manager.mu);
    if (!ownedLocked()) return fail(refusal);
    record.completed = true;
    // Keeps the finish from preceding the start if the wall clock was set back: created at 1000
    // and now 998 gives 1000.
    record.finishedUnix = std::max(nowUnix(), record.createdUnix);
    if (auto r = write(); !r) return r;
  }
  run.finalDigest = cacheBackupSHA(last.bytes());
  return {};
}

}  // namespace halvestra
