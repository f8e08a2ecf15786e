// The build and commit of a cache backup directory under the caller's data-task gate, and the
// ownership check every cache build runs between its steps.
#include <algorithm>
#include <chrono>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "cache/cache_digest.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "internal/base/codec.h"
#include "internal/base/fault_point.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot_crypto.h"
#include "cache/cache_service.h"
#include "runtime/manager.h"

namespace halvestra {

// Builds an encrypted backup of selected cache categories in a pending directory and publishes it
// by a rename. The build captures the live tree, streams it through encryption and a digest into
// the archive, then seals a manifest that holds the archive's digest and key. It reads the result
// back, compares the source with the capture once more, and only then moves the directory to its
// final name. The ownership check runs between the long steps because the store and the manager
// can change while files are read and written. It takes the manager's mutex itself, so a caller
// must not hold it.
Result<void> cacheOwnershipCheck(CacheService& cache, const Context& ctx, const Profile& reserved,
                                 const std::optional<ProfileRuntimeVersion>& runtime, const cacheSelection& categories,
                                 const DataReservation& held, const Error& refusal) {
  Manager& manager = cache.manager;
  // A finished context keeps its own error here; the later failures, unreadable store records
  // included, collapse into the caller's refusal.
  if (auto e = ctx.err()) return fail(*e);
  auto again = getProfile(manager.store, reserved.id);
  if (!again || !sameCacheProfile(*again, reserved)) return fail(refusal);
  // An empty selection means the categories are not known yet (every real selection names one).
  if (!categories.empty()) {
    auto supported = cache.cacheSelectionSupportedForCurrentRuntime(ctx, categories, runtime, reserved);
    if (!supported || !*supported) return fail(refusal);
  }
  auto runs = openCacheRunCount(manager.store, reserved.id);
  if (!runs || *runs != 0) return fail(refusal);
  // The store reads above run without the mutex. The in-memory state is read under one lock so its
  // parts agree, and the context is asked again because those reads take time.
  std::lock_guard lock(manager.mu);
  if (manager.closingLocked() || manager.runningLocked(reserved.id) || manager.startingLocked(reserved.id) ||
      manager.awaitingRecoveryLocked(reserved.id) || !held.heldLocked() || ctx.done()) {
    return fail(refusal);
  }
  return {};
}

int64_t cacheBackupRoomBytes(int64_t entries, int64_t logicalBytes) {
  int64_t headers = 0;
  int64_t sum = 0;
  // The terms run left to right and stop at the first overflow, so headers and sum are set before
  // they are used. For 3 entries and 10000 bytes: 3072 + 10000 + 524288 = 537360.
  if (entries < 0 || logicalBytes < 0 || __builtin_mul_overflow(entries, int64_t{1024}, &headers) ||
      __builtin_add_overflow(headers, logicalBytes, &sum) ||
      __builtin_add_overflow(sum, static_cast<int64_t>(kCacheBackupMaxManifestBytes), &sum)) {
    return -1;
  }
  return sum;
}

int64_t cacheLogicalBytes(const std::vector<cacheCategoryInventory>& categories) {
  int64_t sum = 0;
  for (const cacheCategoryInventory& line : categories) {
    // An empty list gives 0, so -1 can only mean overflow as long as the lines hold no negative
    // sizes.
    if (__builtin_add_overflow(sum, line.logicalBytes, &sum)) return -1;
  }
  return sum;
}

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// A file of the pending tree: created exclusively 0600, written whole, flushed, closed; the
// first failure is returned.
Result<void> writePendingFile(const std::string& path, std::span<const uint8_t> bytes) {
  auto fd = platform::createExclusiveFile(path);
  if (!fd) return fail(fd.error());
  FileSink sink(fd->fd());
  Result<void> result = writeAll(sink, bytes);
  if (result) result = sink.flush();
  if (result) result = platform::syncHandle(fd->fd());
  // The close runs even after a failed write, but the earlier error is the one returned.
  auto closed = fd->close();
  if (!result) return result;
  return closed;
}

// The directory itself to disk, so that the names it holds survive a power loss.
Result<void> syncPendingDirectory(const std::string& path) {
  auto fd = platform::openReadHandle(path);
  if (!fd) return fail(fd.error());
  auto synced = platform::syncHandle(fd->fd());
  auto closed = fd->close();
  if (!synced) return synced;
  return closed;
}

}  // namespace

// The facts record progress and stay meaningful on failure: each flag is set only after its step
// succeeded, so the caller can tell how far a failed build came.
Result<void> CacheService::createCacheBackupReserved(const Context& ctx, const cacheBackupRequest& request,
                                                const Profile& reserved,
                                                const std::optional<ProfileRuntimeVersion>& runtime,
                                                const DataReservation& held, cacheBackupFacts& facts) {
  facts = cacheBackupFacts{};
  facts.ProfileID = request.profileId;
  facts.OperationID = request.operationId;
  const Error refusal = cacheBackupError();
  auto owned = [&]() { return cacheOwnershipCheck(*this, ctx, reserved, runtime, request.categories, held, refusal); };

  if (!owned()) return fail(refusal);
  auto userData = profileDataPath(root, request.profileId);
  if (!userData) return fail(userData.error());
  auto capture = captureCacheBackup(ctx, *userData, request.categories);
  if (!capture) return fail(capture.error());
  for (const cacheCategoryInventory& line : capture->categories) {
    facts.FileCount += line.fileCount;
    facts.LogicalBytes += line.logicalBytes;
  }
  // The lease stays open until the function returns, and the identity it read becomes the
  // manifest's rootIdentity.
  auto rootLease = openCacheBackupReadLease(*userData, false);
  if (!rootLease) return fail(rootLease.error());

  // The profile's JSON sits in a buffer that is wiped as soon as its digest is taken; only the
  // digest goes into the manifest.
  SecureBuffer profileText = SecureBuffer::fromText(json::write(json::toValue(reserved)));
  cacheBackupManifest manifest;
  manifest.format = std::string(kCacheBackupManifestFormat);
  manifest.version = 1;
  manifest.profileId = request.profileId;
  manifest.operationId = request.operationId;
  manifest.root = *userData;
  manifest.rootIdentity = rootLease->identity();
  manifest.configSha256 = cacheBackupSHA(profileText.bytes());
  profileText.wipe();
  manifest.createdUnix = nowUnix();
  manifest.categories = capture->categories;
  auto key = cacheBackupKey::random();
  if (!key) return fail(key.error());
  manifest.key = std::move(*key);

  // The manifest's size with every digest in place, before anything is written.
  manifest.entries = capture->entries;
  // Real digests are also 64 characters, so the zeros give the encoding its true length.
  // Directories keep an empty digest.
  for (cacheBackupEntry& e : manifest.entries) {
    if (!e.directory) e.sha256 = std::string(64, '0');
  }
  // The largest accepted archive size has as many digits as any accepted size can have, so the
  // real number cannot lengthen the manifest.
  manifest.archiveBytes = kCacheBackupMaxArchiveBytes;
  manifest.archiveSha256 = std::string(64, '0');
  {
    auto sized = encodeCacheBackupManifest(manifest);
    if (!sized) return fail(sized.error());
    // With 256 bytes kept spare, a trial encoding of up to 524032 bytes passes.
    if (sized->size() + 256 > kCacheBackupMaxManifestBytes) return fail(cacheBackupError());
  }

  auto base = cacheBackupBase(root, request.profileId);
  if (!base) return fail(base.error());
  const int64_t plain = cacheBackupRoomBytes(static_cast<int64_t>(capture->entries.size()), facts.LogicalBytes);
  if (auto r = checkDiskBudget(*base, diskBudgetRequirement(plain)); !r) return fail(r.error());
  const std::string finalDir = *base + "/" + request.operationId;
  // The pending directory is a sibling of the final one, so the commit is a single rename within
  // the same parent.
  const std::string pending = *base + "/.pending-" + request.operationId;
  {
    // A status that cannot be read refuses just like an existing directory. This is an early exit;
    // the rename at the end still guards against a name that appears later.
    auto there = platform::attributeStatus(finalDir);
    if (!there || there->kind != platform::EntryKind::Absent) return fail(cacheBackupError());
  }
  if (auto r = platform::createPrivateDirectory(pending); !r) return fail(r.error());
  facts.DirectoryCreated = true;
  // Set as soon as the directory exists and cleared only after the commit. Every return in between
  // leaves it set, and nothing here removes the directory.
  facts.CleanupPending = true;
  // Kept to prove before the commit that the path still names this same directory.
  auto pendingStatus = platform::attributeStatus(pending);
  if (!pendingStatus) return fail(pendingStatus.error());
  if (auto r = owned(); !r) return r;

  const std::string archivePath = pending + "/" + std::string(kCacheBackupArchiveName);
  const std::string manifestPath = pending + "/" + std::string(kCacheBackupManifestName);
  {
    auto fd = platform::createExclusiveFile(archivePath);
    if (!fd) return fail(fd.error());
    FileSink file(fd->fd());
    // The archive's digest is taken beside the encryption.
    BackgroundSha256Sink digest(file);
    Result<void> written;
    auto stream = newSnapshotEncryptWriter(digest, manifest.key.bytes());
    if (!stream) written = fail(stream.error());
    if (written) written = capture->write(ctx, **stream);
    if (const int err = written ? faultFailure("cache_backup_archive_write") : 0) {
      written = fail(systemError("write " + archivePath, err));
    }
    // Order matters: closing the encryptor ends its stream, the flush hands buffered bytes to the
    // descriptor, and only then can the sync cover them.
    if (written) written = (*stream)->close();
    if (written) written = file.flush();
    if (written) written = platform::syncHandle(fd->fd());
    // The size is read while the handle is still open and after the flush, so it counts the whole
    // archive.
    auto size = platform::handleAttributeStatus(fd->fd());
    auto closed = fd->close();
    if (!written) return written;
    if (!size) return fail(size.error());
    if (!closed) return closed;
    if (size->size > kCacheBackupMaxArchiveBytes) return fail(cacheBackupError());
    facts.ArchiveWritten = true;
    manifest.archiveBytes = size->size;
    manifest.archiveSha256 = hexEncode(digest.finish());
  }
  // Copied again because writing the archive filled in the file digests, replacing the zeros used
  // for sizing.
  manifest.entries = capture->entries;
  {
    auto encoded = encodeCacheBackupManifest(manifest);
    if (!encoded) return fail(encoded.error());
    if (encoded->size() > kCacheBackupMaxManifestBytes) return fail(cacheBackupError());
    auto sealed = secretstore::Protect(encoded->bytes());
    if (!sealed) return fail(sealed.error());
    auto r = writePendingFile(manifestPath, *sealed);
    // The sealed bytes are wiped whether or not the write succeeded.
    secureWipe(sealed->data(), sealed->size());
    if (!r) return r;
    facts.ManifestWritten = true;
  }
  if (auto r = owned(); !r) return r;

  auto verifiedEqual = [&]() -> Result<void> {
    cacheBackupManifest verified;
    auto r = verifyCacheBackup(ctx, pending, *userData, request.profileId, request.operationId, verified);
    // The comparison covers every member, the key included, and the decoded copy is cleared before
    // either outcome returns.
    const bool same = r && verified == manifest;
    verified.clear();
    if (!r) return r;
    if (!same) return fail(cacheBackupError());
    return {};
  };
  if (auto r = verifiedEqual(); !r) return r;
  facts.BackupVerified = true;
  if (auto r = owned(); !r) return r;

  auto archiveLease = openCacheBackupReadLease(archivePath, true);
  if (!archiveLease) return fail(archiveLease.error());
  auto manifestLease = openCacheBackupReadLease(manifestPath, true);
  if (!manifestLease) return fail(manifestLease.error());
  // The second verification runs with both files held open, so the later unchanged checks cover
  // the time since before this read.
  if (auto r = verifiedEqual(); !r) return r;
  if (auto r = capture->scan.verify(); !r) return r;
  {
    // A fresh capture also shows entries added since the first one. It carries no digests, which
    // the comparison ignores.
    auto again = captureCacheBackup(ctx, *userData, request.categories);
    if (!again) return fail(again.error());
    if (!sameCacheBackupMetadata(*capture, *again)) return fail(cacheBackupError());
  }
  facts.SourceRechecked = true;
  {
    auto st = platform::attributeStatus(pending);
    // Refuses when the pending path is gone, is no longer a directory, or names a different object
    // than the one created above.
    if (!st || st->kind != platform::EntryKind::Directory || !st->sameFile(*pendingStatus) ||
        !cacheInventoryPhysicalIdentity(pending, *st)) {
      return fail(cacheBackupError());
    }
  }
  if (auto r = owned(); !r) return r;
  // Both held files unchanged since they were leased, then released.
  if (auto r = archiveLease->unchanged(); !r) return r;
  if (auto r = manifestLease->unchanged(); !r) return r;
  if (auto r = archiveLease->close(); !r) return r;
  if (auto r = manifestLease->close(); !r) return r;

  // Every file of the pending tree was flushed when it was written; the directory's own names
  // go to disk before the move, and the move itself before Completed is set.
  if (auto r = syncPendingDirectory(pending); !r) return r;
  faultPoint("cache_backup_before_commit");
  {
    // The mutex is held across both the last check and the rename, so state guarded by it cannot
    // change between them. The full ownership check takes this mutex itself and therefore ran
    // earlier.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked() || ctx.done() || !held.heldLocked()) {
      return fail(cacheBackupError());
    }
    if (auto r = platform::renameNoReplace(pending, finalDir); !r) return r;
  }
  // If this sync fails, the backup already has its final name, yet Completed stays false and
  // CleanupPending stays true.
  if (auto r = profileFileOps().syncDirectory(*base); !r) return r;
  faultPoint("cache_backup_after_commit");
  facts.Completed = true;
  facts.CleanupPending = false;
  facts.CheckedUnix = nowUnix();
  return {};
}

}  // namespace halvestra
