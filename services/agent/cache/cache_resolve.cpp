// The resolution of a restored clear's gate: every record and resource proved again, the
// acceptance written once, and then the one marker file removed through the clear's directory
// after its identity was checked against the acceptance.
#include <chrono>
#include <mutex>

#include "cache/cache_clear_checks.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_record_io.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/cache_security.h"
#include "profiledata/profile_data_publish.h"
#include "runtime/manager.h"

namespace halvestra {
using namespace cacheio;

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// The profile as JSON text, so that two reads can be compared as a whole and one text can be
// hashed.
std::string profileText(const Profile& p) { return json::write(json::toValue(p)); }

}  // namespace

// Accepts the body only if it passes the strict check of size and field names, decodes, and still
// fits 4096 bytes when encoded again. Each failure gives the same refusal, so a caller can't tell
// which rule was broken.
Result<cacheTerminalRequest> parseCacheTerminalRequest(std::span<const uint8_t> body) {
  const Error refusal = cacheTerminalPendingError();
  if (body.empty() || body.size() > 4096) return fail(refusal);
  SecureBuffer copy(body);
  if (!cookieTaskV2JSONValid(copy.view(), 4096,
                             {"format", "version", "profileId", "clearOperationId", "restoreOperationId",
                              "operationId", "confirmResolveRestoredGate"})) {
    return fail(refusal);
  }
  auto value = json::parse(copy.view());
  if (!value) return fail(refusal);
  cacheTerminalRequest r;
  if (!json::decodeInto(*value, r)) return fail(refusal);
  SecureBuffer encoded = SecureBuffer::fromText(json::write(json::toValue(r)));
  const bool small = encoded.size() <= 4096;
  encoded.wipe();
  // The set holds the four ids, and a size of 4 means that no two are equal: with operationId the
  // same as restoreOperationId it would be 3.
  if (!small || r.format != kCacheTerminalRequestFormat || r.version != 1 || !r.confirmResolveRestoredGate ||
      !isID(r.profileId) || !isID(r.clearOperationId) || !isID(r.restoreOperationId) || !isID(r.operationId) ||
      std::set<std::string>{r.profileId, r.clearOperationId, r.restoreOperationId, r.operationId}.size() != 4) {
    return fail(refusal);
  }
  return r;
}

// Parses the request, reserves the profile and runs resolveOwned under a 120 second limit. An
// error from there is replaced by the one refusal, and the facts gathered so far are not returned.
Result<cacheTerminalFacts> CacheService::resolveRestoredCacheGateChecked(const Context& ctx,
                                                                         std::span<const uint8_t> body) {
  cacheTerminalFacts facts;
  const Error refusal = cacheTerminalPendingError();
  auto parsed = parseCacheTerminalRequest(body);
  if (!parsed || ctx.done()) return fail(refusal);
  const cacheTerminalRequest request = *parsed;
  const std::string& profileId = request.profileId;
  const int64_t createdUnix = nowUnix();
  auto [rctx, cancel] = withTimeout(ctx, std::chrono::seconds(120));
  // On failure the reservation has already called cancel, so the return below needs no cleanup.
  auto reserved = reserveCacheRecovery(profileId, cancel, refusal);
  if (!reserved) return fail(refusal);
  // Declared after reserved, so it is destroyed first and still has a live reservation to release
  // on every later return.
  struct Release {
    DataReservation& held;
    CancelFunc cancel;
    ~Release() {
      held.release();
      cancel();
    }
  } release{*reserved, cancel};
  facts.profileId = profileId;
  facts.clearOperationId = request.clearOperationId;
  facts.restoreOperationId = request.restoreOperationId;
  facts.operationId = request.operationId;
  // The expiry uses the same 120 seconds as the timeout, counted from a clock reading taken just
  // before it.
  auto r = resolveOwned(rctx, request, createdUnix, createdUnix + 120, *reserved, facts);
  if (!r) return fail(refusal);
  return facts;
}

// Works in two phases: prove the resources and write the acceptance, then prove them again and
// remove the marker. A repeat of a request cut between the phases finds its acceptance and skips
// the first. Checkpoints between the steps confirm that nothing read at the start has changed.
Result<void> CacheService::resolveOwned(const Context& ctx, const cacheTerminalRequest& request, int64_t createdUnix,
                                        int64_t expiresUnix, const DataReservation& hold, cacheTerminalFacts& facts) {
  const Error refusal = cacheTerminalPendingError();
  const std::string& profileId = request.profileId;
  const std::string C = cacheClearOperationDir(root, profileId, request.clearOperationId);
  const std::string Rdir = cacheRestoreOperationDir(root, profileId, request.restoreOperationId);
  const std::string markerPath = C + "/" + std::string(kCacheClearMarkerName);

  // The profile, both records, and no acceptance yet (or this request's own, interrupted
  // before its marker went).
  auto P = cacheRestoreSQL(ctx, profileId);
  if (!P) return fail(P.error());
  const std::string referenceText = profileText(*P);
  auto clear = loadCacheClearRecord(root, profileId, request.clearOperationId);
  if (!clear) return fail(clear.error());
  auto restore = loadCacheRestoreRecord(root, profileId, request.restoreOperationId);
  if (!restore) return fail(restore.error());
  const cacheRestoreRecord& RR = restore->record;
  // The restore must name this clear, carry the digest of its sealed record as it is now, and be
  // completed. A restore made against other record bytes doesn't count.
  if (RR.ClearOperationID != request.clearOperationId || RR.ClearSHA256 != cacheBackupSHA(clear->sealed.bytes()) ||
      !RR.Completed) {
    return fail(refusal);
  }
  // An error and an empty result differ here: empty means that no acceptance exists yet, and the
  // first phase runs.
  auto terminal = loadCacheTerminalRecord(Rdir, clear->sealed.bytes(), restore->sealed.bytes(), RR);
  if (!terminal) return fail(terminal.error());
  {
    cacheClearMarker marker = cacheClearActive(C);
    // The marker must still be there, even for a resumed request. A repeat sent after the marker
    // went is refused here.
    if (!marker.present || marker.error) return fail(refusal);
  }
  facts.cleanupPending = true;
  // The marker's identity.
  std::string markerIdentity;
  {
    auto lease = openCacheBackupReadLease(markerPath, false);
    if (!lease) return fail(lease.error());
    // This identity goes into the acceptance and is compared again just before the removal, so a
    // marker replaced in the meantime is not removed in its place.
    markerIdentity = lease->identity();
    const bool checked = verifyCacheClearEphemeralMarkerMetadata(lease->fd(), lease->info()).has_value();
    if (!lease->close() || !checked) return fail(refusal);
  }
  std::optional<SecureBuffer> written;
  std::string D;
  // An acceptance on disk is taken up only by the operation that wrote it and only for the same
  // marker. Its resource digest becomes D, which the later proof must match.
  if (*terminal) {
    const cacheTerminalRecord& t = (*terminal)->record;
    if (t.OperationID != request.operationId || t.MarkerIdentity != markerIdentity) return fail(refusal);
    D = t.ResourcesSHA256;
    written = std::move((*terminal)->sealed);
  }

  // Reads the profile, both records and the state of the other clears again and compares them with
  // the first readings. It captures written by reference: once the acceptance is set there, each
  // later call also compares the file on disk with it.
  auto checkpoint = [&]() -> Result<void> {
    if (auto e = ctx.err()) return fail(*e);
    auto again = cacheRestoreSQL(ctx, profileId);
    if (!again || profileText(*again) != referenceText) return fail(refusal);
    auto c = loadCacheClearRecord(root, profileId, request.clearOperationId);
    if (!c || c->recorded != clear->recorded || !sameBytes(c->sealed.bytes(), clear->sealed.bytes()) ||
        !(c->record == clear->record)) {
      return fail(refusal);
    }
    auto r = loadCacheRestoreRecord(root, profileId, request.restoreOperationId);
    if (!r || !sameBytes(r->sealed.bytes(), restore->sealed.bytes()) || !(r->record == RR)) return fail(refusal);
    if (written) {
      auto t = cacheClearRead(Rdir + "/" + std::string(kCacheTerminalName), kCacheClearRecordReadLimit);
      if (!t || !sameBytes(t->bytes(), written->bytes())) return fail(refusal);
    }
    auto settled = cacheOtherClearsSettled(ctx, root, profileId, request.clearOperationId);
    if (!settled) return fail(settled.error());
    if (!*settled) return fail(refusal);
    if (auto p = ensureNoPendingProfilePublicationAfterCache(root, profileId); !p) return p;
    // Looked at last, after the slow reads, so that the answer about running processes and the
    // reservation is as fresh as possible when the checkpoint passes.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked() || ctx.done() || !hold.heldLocked() || manager.runningLocked(profileId) ||
        manager.startingLocked(profileId) || manager.liveProcessHoldLocked(profileId)) {
      return fail(refusal);
    }
    return {};
  };
  if (auto c = checkpoint(); !c) return c;

  if (!written) {
    // The resources proved twice while every one of them is held.
    auto proved = withCacheSecurityAccess(ctx, [&]() -> Result<void> {
      auto proof = cacheClearEvidence(ctx, clear->record);
      if (!proof) return fail(proof.error());
      // Clears the backup manifest on every way out of this lambda, including the early refusals.
      struct WipeKey {
        cacheBackupManifest& m;
        ~WipeKey() { m.clear(); }
      } wipeKey{proof->backup};
      const cacheBackupManifest& M0 = proof->backup;
      cacheSelection categories;
      for (const cacheCategoryInventory& line : M0.categories) categories.push_back(line.category);
      if (!cacheSelectionSupportedForRuntime(P->runtimeVersion, categories, *P)) return fail(refusal);
      {
        // The backup's digest was taken without the runtime version, so it is dropped from a copy
        // before hashing. Hashing *P itself would give another digest whenever a version is
        // recorded.
        Profile copy = *P;
        copy.runtimeVersion.reset();
        SecureBuffer text = SecureBuffer::fromText(profileText(copy));
        if (cacheBackupSHA(text.bytes()) != M0.configSha256) return fail(refusal);
      }
      // A lease is taken on each directory, record and evidence file, and on both the live and the
      // reconstructed path of every backup entry. They stay open across both proofs below, and a
      // path that can't be opened ends the attempt.
      std::vector<cacheBackupReadLease> leases;
      const std::string backupDir = root + "/backups/cache-v1/" + profileId + "/" + request.clearOperationId;
      const std::string X = root + "/backups/cache-reconstruction-v1/" + profileId + "/" + clear->record.reconstructionId;
      std::vector<std::string> paths = {M0.root, C, Rdir};
      // A clear cut before its first record has none to hold.
      if (clear->recorded) paths.push_back(C + "/" + std::string(kCacheClearRecordName));
      for (const std::string& path :
           {markerPath, Rdir + "/" + std::string(kCacheClearRecordName),
            backupDir + "/" + std::string(kCacheBackupManifestName),
            backupDir + "/" + std::string(kCacheBackupArchiveName),
            root + "/backups/cache-security-v1/" + profileId + "/" + request.clearOperationId + "/" +
                std::string(kCacheSecurityMetadataName)}) {
        paths.push_back(path);
      }
      for (const cacheBackupEntry& e : M0.entries) {
        auto live = cacheReconstructionPath(M0.root, e.name);
        if (!live) return fail(live.error());
        auto copy = cacheReconstructionPath(X, e.name);
        if (!copy) return fail(copy.error());
        paths.push_back(*live);
        paths.push_back(*copy);
      }
      for (const std::string& path : paths) {
        auto lease = openCacheBackupReadLease(path, false);
        if (!lease) return fail(lease.error());
        leases.push_back(std::move(*lease));
      }
      auto first = verifyCacheTerminalResources(ctx, clear->record, RR);
      if (!first) return fail(first.error());
      facts.terminalVerified = true;
      if (auto c = checkpoint(); !c) return c;
      // The second proof must give the same digest as the first, with a checkpoint between them. A
      // resource that changed after its turn in the first pass shows up as a different digest.
      auto second = verifyCacheTerminalResources(ctx, clear->record, RR);
      if (!second || *second != *first) return fail(refusal);
      // A lease that fails to close ends the attempt, so D is set only after all of them closed
      // without error.
      for (cacheBackupReadLease& lease : leases) {
        if (auto c = lease.close(); !c) return c;
      }
      D = *first;
      return {};
    });
    if (!proved) return proved;
    facts.resourcesRetired = true;
    if (auto c = checkpoint(); !c) return c;
    // The acceptance.
    cacheTerminalRecord t;
    t.Format = std::string(kCacheTerminalRecordFormat);
    t.Version = 1;
    t.Root = root;
    t.ProfileID = profileId;
    t.ClearOperationID = request.clearOperationId;
    t.RestoreOperationID = request.restoreOperationId;
    t.OperationID = request.operationId;
    t.DirectoryIdentity = RR.DirectoryIdentity;
    t.ClearSHA256 = cacheBackupSHA(clear->sealed.bytes());
    t.RestoreSHA256 = cacheBackupSHA(restore->sealed.bytes());
    t.ResourcesSHA256 = D;
    t.MarkerIdentity = markerIdentity;
    t.CreatedUnix = createdUnix;
    t.ExpiresUnix = expiresUnix;
    // Keeps the time inside the record's own window if the clock moved or the work ran late. With
    // a window of 1000 to 1120, a reading of 1130 is stored as 1120 and one of 990 as 1000.
    t.AcceptedUnix = std::clamp(nowUnix(), createdUnix, expiresUnix);
    t.ResourcesRetired = true;
    // The acceptance is persisted before the marker is touched. If the run is cut after this, the
    // marker still stands and the same request can finish from the record.
    auto sealed = persistCacheTerminalRecord(Rdir, t);
    if (!sealed) return fail(sealed.error());
    written = std::move(*sealed);
    faultPoint("cache_resolve_after_terminal");
  } else {
    // These come from the acceptance found on disk. The resources are still proved once more below
    // before the marker goes.
    facts.terminalVerified = true;
    facts.resourcesRetired = true;
  }
  facts.acceptanceRecorded = true;
  if (auto c = checkpoint(); !c) return c;
  // The resources once more, as the acceptance names them.
  {
    // Starts as a refusal and is filled inside the lambda, which itself succeeds. So entered
    // reports trouble with the access, and again carries the outcome of the proof.
    Result<std::string> again = fail(refusal);
    auto entered = withCacheSecurityAccess(ctx, [&]() -> Result<void> {
      again = verifyCacheTerminalResources(ctx, clear->record, RR);
      return {};
    });
    if (!entered) return entered;
    if (!again || *again != D) return fail(refusal);
  }
  if (auto c = checkpoint(); !c) return c;
  // The marker, held through its directory and proven to be the accepted one.
  {
    cacheClearMarker marker = cacheClearActive(C);
    if (!marker.present || marker.error) return fail(refusal);
  }
  // The directory is opened before the marker is examined, and the removal and its sync both go
  // through this handle.
  auto parent = platform::openCacheParent(C);
  if (!parent) return fail(parent.error());
  auto held = platform::openCacheEntry(markerPath);
  if (!held) return fail(refusal);
  auto st = platform::handleAttributeStatus(held->fd());
  // The marker must be an empty regular file with a single link and the accepted identity. The
  // status read here is also what the removal is given to name the entry.
  const bool markerOk = st && st->kind == platform::EntryKind::Regular && st->size == 0 && st->links == 1 &&
                        cacheBackupIdentity(*st) == markerIdentity &&
                        verifyCacheClearEphemeralMarkerMetadata(held->fd(), *st).has_value();
  auto heldClosed = held->close();
  if (!markerOk || !heldClosed) return fail(refusal);
  faultPoint("cache_resolve_before_marker_removal");
  {
    // Ownership is checked and the marker removed under one hold of the mutex, so the reservation
    // can't be let go between the two by code that takes the same lock.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked() || ctx.done() || !hold.heldLocked()) {
      return fail(refusal);
    }
    facts.markerRemovalAttempted = true;
    if (auto u = platform::unlinkHeldEntry(parent->fd(), std::string(kCacheClearMarkerName), *st); !u) return u;
    // The removal reaches the disk before the gate is reported resolved.
    if (auto s = platform::syncHandle(parent->fd()); !s) return s;
  }
  {
    // The marker is looked for again rather than inferred from the removal's success. An error in
    // looking refuses too, because it doesn't show that the marker is absent.
    cacheClearMarker marker = cacheClearActive(C);
    if (marker.present || marker.error) return fail(refusal);
  }
  facts.markerAbsent = true;
  facts.resolved = true;
  // True since the marker was first seen, and cleared only now that its absence is confirmed.
  facts.cleanupPending = false;
  facts.checkedUnix = nowUnix();
  if (written) written->wipe();
  return {};
}

}  // namespace halvestra
