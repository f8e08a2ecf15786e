// The security preparation of a cache clear: one reservation of the profile for the backup, the
// reconstruction, the sealed security copy and the clear step that follows them.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "cache/cache_backup_verify.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_preparation_leftovers.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_service.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/fault_point.h"
#include "internal/base/scope_exit.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Reports each span as fully written and keeps nothing. The last source check streams a fresh
// archive through it, so the write runs over the cache without using disk space.
class DiscardSink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
};

// Creation is exclusive, so an existing file is not overwritten, and its error passes unchanged.
// Later failures become the 422 and may leave a partial file, which goes with the pending folder.
Result<void> writeSealedFile(const std::string& path, std::span<const uint8_t> bytes) {
  auto fd = platform::createExclusiveFile(path);
  if (!fd) return fail(fd.error());
  FileSink sink(fd->fd());
  Result<void> r = writeAll(sink, bytes);
  // The order matters: the sink's buffered bytes must reach the descriptor before the sync can
  // make them durable. Close runs even after a failure, so the descriptor is not leaked.
  if (r) r = sink.flush();
  if (r) r = platform::syncHandle(fd->fd());
  auto closed = fd->close();
  if (!r || !closed) return fail(cacheSecurityError());
  return {};
}

// Compares with the status taken right after creation, so a folder swapped in under the same path
// is refused even though the name matches.
Result<void> samePendingDirectory(const std::string& pending, const platform::AttributeStatus& created) {
  auto st = platform::attributeStatus(pending);
  if (!st || st->kind != platform::EntryKind::Directory || !st->sameFile(created) ||
      !cacheInventoryPhysicalIdentity(pending, *st)) {
    return fail(cacheSecurityError());
  }
  return {};
}

}  // namespace

// Works in three phases: reserve the profile, gather and check the evidence on a worker thread
// inside a ".pending-" folder, then rename that folder to its final name and run the optional
// step. Failures leave through finish, which needs the facts kept current as folders appear.
Result<void> CacheService::prepareCacheSecurityBackupOwned(const Context& ctx, std::span<const uint8_t> backupRequest,
                                                           const stageHook& stage, const clearStep& step,
                                                           cacheSecurityPreparationFacts& facts) {
  facts = cacheSecurityPreparationFacts{};
  // The folders this preparation made, pending or complete: the backup's is known only here, the
  // others from the facts.
  cachePreparationMade made;
  // Success passes through untouched. A failure clears Completed, removes what was made and
  // returns the 422 wrapped around the original text. CleanupPending stays true if the pending
  // folder was made and the removal did not succeed.
  auto finish = [&](Result<void> r) -> Result<void> {
    if (r) return r;
    facts.Completed = false;
    facts.CleanupPending = facts.DirectoryCreated;
    // Nothing of the cache is deleted before the clear has written its operation directory, and
    // until then no clear names these folders: they go, complete or not, while the gate is still
    // held, so that the disk and the profile's evidence bases are as this clear found them and
    // its operation id can clear again.
    made.profileId = facts.ProfileID;
    made.operationId = facts.OperationID;
    made.reconstructionId = facts.ReconstructionID;
    made.security = facts.DirectoryCreated;
    made.reconstruction = facts.ReconstructionCreated;
    if ((made.backup || made.reconstruction || made.security) && removeFailedCachePreparation(manager.root, made)) {
      facts.CleanupPending = false;
    }
    return fail(wrap(cacheSecurityError(), r.error().text()));
  };
  auto request = parseCacheBackupRequest(backupRequest);
  if (!request) return finish(fail(request.error()));
  if (ctx.done()) return finish(fail(cacheSecurityError()));
  // The 120 seconds cover the whole run, including the clear step, which receives this same
  // context.
  auto [dctx, cancel] = withTimeout(ctx, std::chrono::seconds(120));

  // Declared outside the locked block because the reservation must outlive it; it is held until
  // the release guard runs.
  std::optional<DataReservation> gate;
  const std::string reconstructionId = newID();
  {
    std::lock_guard lock(manager.mu);
    auto reserved =
        manager.reserveSnapshotDataForCandidateTaskLocked(request->profileId, "", DataTask{&tasks, cancel});
    if (!reserved) {
      // The release guard does not exist yet, so this path has to cancel the timeout itself.
      cancel();
      return finish(fail(reserved.error()));
    }
    gate.emplace(std::move(*reserved));
  }
  // Runs after the return value has been computed, so the cleanup inside finish still happens
  // while the reservation is held.
  ScopeExit release([&, cancelFn = cancel] {
    gate->release();
    cancelFn();
  });
  // Both references point into the gate, so they must not be used after it is destroyed.
  const Profile& profile = gate->profile;
  const std::optional<ProfileRuntimeVersion>& runtime = gate->runtimeVersion;
  // Filled in only once the reservation succeeded. Earlier failures have made no folder, so finish
  // has nothing to remove for them.
  facts.ProfileID = request->profileId;
  facts.OperationID = request->operationId;
  facts.ReconstructionID = reconstructionId;

  auto recheck = [&]() {
    return cacheOwnershipCheck(*this, dctx, profile, runtime, request->categories, *gate,
                               cacheSecurityError());
  };
  // The hook runs before the ownership check, so a change made while the hook was running is still
  // noticed. Without a hook the check runs all the same.
  auto reach = [&](std::string_view name, const std::string& detail) -> Result<void> {
    if (stage) {
      if (auto r = stage(name, detail); !r) return r;
    }
    return recheck();
  };
  if (auto r = reach("registered", ""); !r) return finish(r);

  const std::string root = manager.root;
  std::string pending;
  std::string finalDir;
  std::string base;
  platform::AttributeStatus pendingStatus;
  // Runs on the worker thread but writes facts, made, pending and base of this call. That needs no
  // lock, because the calling thread waits in join meanwhile.
  auto evidence = [&]() -> Result<void> {
    auto userData = profileDataPath(root, request->profileId);
    if (!userData) return fail(userData.error());
    auto capture = captureCacheBackup(dctx, *userData, request->categories);
    if (!capture) return fail(capture.error());
    // Taken before the backup is built, so the recorded access times are not those left by reading
    // the files into the archive.
    auto entries = captureCacheSecurity(dctx, *capture);
    if (!entries) return fail(entries.error());
    {
      std::string sized = json::write(json::toValue(*entries));
      // Leaves 4096 bytes for the manifest's other members, so the entries may take up to 520192
      // of the 524288 bytes. Testing here refuses an oversized cache before any folder is made.
      const bool fits = sized.size() + 4096 <= kCacheSecurityMaxPlainBytes;
      secureWipe(sized.data(), sized.size());
      if (!fits) return fail(cacheSecurityError());
    }
    if (auto r = reach("before_backup", ""); !r) return r;
    if (auto r = requireRoomForCachePreparation(root, *capture); !r) return r;
    auto securityBase = cacheSecurityBase(root, request->profileId);
    if (!securityBase) return fail(securityBase.error());
    base = *securityBase;
    finalDir = base + "/" + request->operationId;
    pending = base + "/.pending-" + request->operationId;
    {
      // An operation ID that already has a finished folder is refused here, before the long work;
      // the rename at the end guards the same rule again.
      auto there = platform::attributeStatus(finalDir);
      if (!there || there->kind != platform::EntryKind::Absent) return fail(cacheSecurityError());
    }
    if (auto r = platform::createPrivateDirectory(pending); !r) return fail(r.error());
    // Set only after the creation succeeded, so that finish does not count a folder this run did
    // not make as its own.
    facts.DirectoryCreated = true;
    facts.CleanupPending = true;
    {
      auto st = platform::attributeStatus(pending);
      if (!st) return fail(st.error());
      pendingStatus = *st;
    }

    cacheBackupFacts backupFacts;
    auto built = createCacheBackupReserved(dctx, *request, profile, runtime, *gate, backupFacts);
    // Copied before the result is looked at, since a backup that failed halfway may have left a
    // folder that finish must remove.
    made.backup = backupFacts.DirectoryCreated;
    facts.BackupCompleted = built && backupFacts.Completed && !backupFacts.CleanupPending;
    if (!facts.BackupCompleted) return fail(built ? cacheSecurityError() : built.error());
    if (auto r = reach("after_backup", pending); !r) return r;

    const std::string backupDir = root + "/backups/cache-v1/" + request->profileId + "/" + request->operationId;
    // Both leases stay open through the reconstruction and the later checks, and are closed near
    // the end of this function.
    auto manifestLease = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupManifestName), false);
    if (!manifestLease) return fail(manifestLease.error());
    auto archiveLease = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupArchiveName), false);
    if (!archiveLease) return fail(archiveLease.error());
    cacheBackupManifest manifest;
    // Clears the decoded manifest on each way out of this function, including the early returns.
    ScopeExit wipeKey([&] { manifest.clear(); });
    if (auto r = verifyCacheBackup(dctx, backupDir, *userData, request->profileId, request->operationId, manifest); !r) {
      return r;
    }
    // The backup made its own pass over the cache. This confirms that it saw the same objects as
    // the capture from which the security entries were read.
    if (!sameCacheBackupMetadata(*capture, manifest)) return fail(cacheSecurityError());
    std::string manifestSha;
    {
      auto sealed = cacheClearRead(backupDir + "/" + std::string(kCacheBackupManifestName), kCacheClearSealedReadLimit);
      if (!sealed) return fail(cacheSecurityError());
      // Hashes the sealed bytes as they lie on disk, not the decoded manifest, so the security
      // copy is bound to that exact file.
      manifestSha = cacheBackupSHA(sealed->bytes());
    }

    cacheReconstructionState state{profile, reconstructionId, {}};
    auto rebuilt = reconstructCacheBackupReserved(dctx, request->profileId, request->operationId, runtime, *gate, state);
    // As with the backup, the folder is noted before the error check so that a failed
    // reconstruction is cleaned up too.
    facts.ReconstructionCreated = state.facts.DirectoryCreated;
    if (!rebuilt) return fail(rebuilt.error());
    if (!state.facts.Completed || state.facts.CleanupPending) return fail(cacheSecurityError());
    if (auto r = reach("after_reconstruction", pending); !r) return r;

    const std::string reconstruction =
        root + "/backups/cache-reconstruction-v1/" + request->profileId + "/" + reconstructionId;
    cacheSecurityManifest security;
    security.format = std::string(kCacheSecurityFormat);
    security.version = 1;
    security.profileId = request->profileId;
    security.operationId = request->operationId;
    security.reconstructionId = reconstructionId;
    security.root = *userData;
    security.rootIdentity = manifest.rootIdentity;
    security.configSha256 = manifest.configSha256;
    security.archiveSha256 = manifest.archiveSha256;
    security.archiveBytes = manifest.archiveBytes;
    security.manifestSha256 = manifestSha;
    security.createdUnix = nowUnix();
    security.entries = *entries;
    auto canonical = cacheSecurityCanonical(security);
    if (!canonical) return fail(canonical.error());
    auto sealed = secretstore::Protect(canonical->bytes());
    // This limit is also the read limit of the companion check, so a larger file could be written
    // but not verified.
    if (!sealed || sealed->size() > static_cast<size_t>(kCacheSecurityMaxSealedBytes)) {
      if (sealed) secureWipe(sealed->data(), sealed->size());
      return fail(cacheSecurityError());
    }
    SecureBuffer sealedCopy{std::span<const uint8_t>(*sealed)};
    // The bytes now live in the secure buffer, so the plain vector is wiped at once and not left
    // to its destructor.
    secureWipe(sealed->data(), sealed->size());
    if (auto r = reach("before_metadata", pending); !r) return r;
    if (auto r = writeSealedFile(pending + "/" + std::string(kCacheSecurityMetadataName), sealedCopy.bytes()); !r) {
      return r;
    }
    facts.MetadataWritten = true;
    if (auto r = reach("before_restore", pending); !r) return r;
    // The metadata is read back from disk and unsealed before the reconstruction is touched, so
    // attributes are applied only once their record is known to be readable.
    if (auto r = verifyCacheSecurityCompanion(dctx, pending, canonical->bytes()); !r) return r;
    facts.MetadataVerified = true;
    // Content is verified before the attributes are written, because reading the files afterwards
    // could move the access times just set.
    if (auto r = verifyCacheReconstruction(dctx, reconstruction, manifest); !r) return r;
    if (auto r = restoreCacheCandidateSecurity(dctx, reconstruction, *entries, true); !r) return r;
    if (auto r = reach("before_commit", pending); !r) return r;
    // Repeats both checks after the hook. This content check may move access times, which is why
    // the attribute pass after it runs without apply and leaves them out.
    if (auto r = verifyCacheReconstruction(dctx, reconstruction, manifest); !r) return r;
    if (auto r = restoreCacheCandidateSecurity(dctx, reconstruction, *entries, false); !r) return r;
    facts.CandidateVerified = true;

    {
      auto fresh = captureCacheBackup(dctx, *userData, request->categories);
      if (!fresh) return fail(fresh.error());
      DiscardSink discard;
      // The write must come before the entries are compared below, so that the fresh capture has
      // been through the same step as the one behind the backup.
      if (auto r = fresh->write(dctx, discard); !r) return r;
      bool sameLines = fresh->categories.size() == manifest.categories.size();
      // The size test above keeps the index valid for both lists, and the loop ends at the first
      // category whose JSON differs.
      for (size_t i = 0; sameLines && i < fresh->categories.size(); ++i) {
        sameLines = json::write(json::toValue(fresh->categories[i])) == json::write(json::toValue(manifest.categories[i]));
      }
      if (!sameLines || fresh->entries != manifest.entries) return fail(cacheSecurityError());
      auto again = captureCacheSecurity(dctx, *fresh);
      if (!again) return fail(again.error());
      // The form with four iterators also fails on unequal lengths. Access times are left out,
      // since building the backup read these files and may have moved them.
      if (!std::equal(again->begin(), again->end(), entries->begin(), entries->end(),
                      [](const cacheSecurityEntry& a, const cacheSecurityEntry& b) {
                        return sameCacheSecurityButAccess(b, a);
                      })) {
        return fail(cacheSecurityError());
      }
      if (auto r = recheck(); !r) return r;
    }
    facts.SourceRechecked = true;
    // Checked again because time has passed since the first check; these are the last looks at the
    // pending folder before control returns to the calling thread.
    if (auto r = verifyCacheSecurityCompanion(dctx, pending, canonical->bytes()); !r) return r;
    if (auto r = samePendingDirectory(pending, pendingStatus); !r) return r;
    // Closed by hand and not left to the destructors, so that a failing close refuses the
    // preparation.
    if (!manifestLease->close() || !archiveLease->close()) return fail(cacheSecurityError());
    return {};
  };
  if (auto r = withCacheSecurityAccess(dctx, evidence); !r) return finish(r);
  if (auto r = reach("resources_retired", pending); !r) return finish(r);
  if (auto r = samePendingDirectory(pending, pendingStatus); !r) return finish(r);
  // Makes the metadata file's directory entry durable before the rename, so a crash cannot leave
  // the final name on a folder without its file.
  if (auto r = profileFileOps().syncDirectory(pending); !r) return finish(r);
  faultPoint("cache_security_before_commit");
  {
    // The closing state, the deadline and the reservation are tested under the same lock as the
    // rename, so none that depends on this lock can change in between. The block ends before the
    // release guard runs.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked() || dctx.done() || !gate->heldLocked()) {
      return finish(fail(cacheSecurityError()));
    }
    // Fails if the final name has appeared since the earlier test, so a finished folder is not
    // replaced.
    if (auto r = platform::renameNoReplace(pending, finalDir); !r) return finish(r);
  }
  // The rename is an entry in base, so base is the folder to sync. If this fails, finish still
  // removes the folders, although the rename has already happened.
  if (auto r = profileFileOps().syncDirectory(base); !r) return finish(r);
  facts.Completed = true;
  facts.CleanupPending = false;
  facts.CheckedUnix = nowUnix();
  // Runs with the reservation still held and Completed already true. If the step fails, finish
  // turns Completed back to false and tries to remove the folders; without a step they stay.
  if (step) return finish(step(dctx, *gate, runtime, reconstructionId, profile, facts));
  return {};
}

}  // namespace halvestra
