/*
 * Keeps the sealed record of a cache clear and decides from it whether a profile has an unsettled
 * one. persistCacheClearRecord advances a record step by step through record.next and a rename;
 * loadCacheClearRecord reads it back, or rebuilds its fixed members from the evidence when no
 * record exists yet. cacheClearProfileRecords joins this with the marker file and any restore to
 * answer settled, pending or error. The marker must exist before a record is written, and while it
 * is present the clear stays pending. At startup, a profile whose records fail is held while the
 * check goes on.
 */
#include "cache/cache_clear_record.h"

#include "cache/cache_record_io.h"
#include "cache/cache_restore.h"

#include <chrono>

#include "cache/cache_backup_verify.h"
#include "cache/cache_clear_checks.h"
#include "cache/cache_preparation_leftovers.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_security.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
using namespace cacheio;
namespace {

// The decoded record is written out again and must give the same bytes. This refuses unknown
// members, other spacing or order, and values outside the ranges in cacheClearCanonical, so a
// record has one accepted text.
Result<cacheClearRecord> decodeRecord(std::string_view plain) {
  auto value = json::parse(plain);
  if (!value) return fail(cacheClearPendingError());
  cacheClearRecord record;
  if (!json::decodeInto(*value, record)) return fail(cacheClearPendingError());
  auto canonical = cacheClearCanonical(record);
  if (!canonical || canonical->view() != plain) return fail(cacheClearPendingError());
  return record;
}

// The unsealed record of sealed bytes, canonical to the byte.
Result<cacheClearRecord> unsealRecord(std::span<const uint8_t> sealed) {
  auto plain = secretstore::Unprotect(sealed);
  if (!plain) return fail(cacheClearPendingError());
  return decodeRecord(plain->view());
}

}  // namespace

std::string cacheClearOperationDir(const std::string& root, const std::string& profileId, const std::string& operationId) {
  return root + "/backups/cache-clear-v1/" + profileId + "/" + operationId;
}

// Writing and reading both pass through here, so a rule changed in this check also decides which
// records already on disk still load.
Result<SecureBuffer> cacheClearCanonical(const cacheClearRecord& r) {
  // The three ids must differ from one another. attempted may lead removed by at most one: with
  // fileCount 3, attempted 2 and removed 1 is a second file begun but not yet recorded as removed,
  // while attempted 3 and removed 1 is refused. completed demands that removed equals fileCount
  // and that finishedUnix is not before createdUnix; an unfinished record must hold 0 there. With
  // createdUnix 1000, expiresUnix may be 1001 to 1120.
  const bool valid =
      r.format == kCacheClearRecordFormat && r.version == 1 && isID(r.profileId) && isID(r.operationId) &&
      isID(r.reconstructionId) && r.profileId != r.operationId && r.profileId != r.reconstructionId &&
      r.operationId != r.reconstructionId && cleanRoot(r.root) && isIdentity(r.directoryIdentity) &&
      isDigest(r.manifestSha256) && isDigest(r.securitySha256) && r.createdUnix > 0 && r.expiresUnix > r.createdUnix &&
      r.expiresUnix - r.createdUnix <= 120 && r.fileCount >= 0 && r.fileCount <= 1024 && r.removed >= 0 &&
      r.attempted >= r.removed && r.attempted <= r.removed + 1 && r.attempted <= r.fileCount &&
      r.completed == (r.completed && r.removed == r.fileCount) &&
      (r.completed ? r.finishedUnix >= r.createdUnix : r.finishedUnix == 0);
  if (!valid) return fail(cacheClearPendingError());
  SecureBuffer out = SecureBuffer::fromText(json::write(json::toValue(r)));
  if (out.size() > kCacheClearCanonicalLimit) return fail(cacheClearPendingError());
  return out;
}

// Returns the whole file or an error. The file must be regular, hold 1 to limit bytes and stay
// unchanged during the read.
Result<SecureBuffer> cacheClearRead(const std::string& path, size_t limit) {
  if (!sameResolvedPath(path)) return fail(cacheClearPendingError());
  auto lease = openCacheBackupReadLease(path, false);
  if (!lease) return fail(lease.error());
  const int64_t size = lease->info().size;
  if (lease->info().kind != platform::EntryKind::Regular || size <= 0 || static_cast<uint64_t>(size) > limit) {
    return fail(cacheClearPendingError());
  }
  // The one byte beyond limit lets growth show: if a file of exactly limit bytes gains another
  // while being read, got becomes limit + 1 and no longer equals size.
  SecureBuffer buffer(limit + 1);
  FileSource source(lease->fd());
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = source.read(buffer.bytes().subspan(got));
    if (!n) return fail(cacheClearPendingError());
    if (*n == 0) break;
    got += *n;
  }
  // Both results are taken before either is tested, so the lease is closed even when the file has
  // changed.
  const bool same = lease->unchanged().has_value();
  const bool closed = lease->close().has_value();
  if (!same || !closed || got != static_cast<size_t>(size)) return fail(cacheClearPendingError());
  buffer.truncate(got);
  return buffer;
}

Result<std::vector<std::string>> cacheClearNames(const std::string& dir, size_t max) {
  if (!sameResolvedPath(dir)) return fail(cacheClearPendingError());
  auto listing = platform::DirectoryListing::open(dir);
  if (!listing) return fail(listing.error());
  if (listing->status().kind != platform::EntryKind::Directory) return fail(cacheClearPendingError());
  // One name more than allowed is requested, so that an overfull directory is noticed and not cut
  // short: with max 4, a fifth name makes the size 5 and the call fails.
  auto names = listing->next(max + 1);
  if (!names || names->size() > max) return fail(cacheClearPendingError());
  return names;
}

// Keeps a missing directory apart from an empty one: the first gives an empty optional, the second
// an optional with an empty list. A failed status read is an error and not absence.
Result<std::optional<std::vector<std::string>>> cacheClearNamesIfPresent(const std::string& dir, size_t max) {
  auto st = platform::attributeStatus(dir);
  if (!st) return fail(cacheClearPendingError());
  if (st->kind == platform::EntryKind::Absent) return std::optional<std::vector<std::string>>();
  auto names = cacheClearNames(dir, max);
  if (!names) return fail(names.error());
  return std::optional<std::vector<std::string>>(std::move(*names));
}

namespace {

// A clear cut in the steps between its operation directory and its first record: the fixed
// members of its record from the evidence it was about to write them from, proved in full only
// by cacheClearEvidence.
Result<cacheClearLoaded> recordlessClear(const std::string& root, const std::string& profileId,
                                         const std::string& operationId, const std::string& dir) {
  cacheClearLoaded out;
  // There are no sealed bytes to hand out in this case; recorded tells the caller that the members
  // below were derived and not read from a record.
  out.recorded = false;
  cacheClearRecord& r = out.record;
  r.format = std::string(kCacheClearRecordFormat);
  r.version = 1;
  r.profileId = profileId;
  r.operationId = operationId;
  r.root = root;
  auto identity = leaseIdentity(dir, cacheClearPendingError());
  if (!identity) return fail(identity.error());
  r.directoryIdentity = std::move(*identity);
  // The unsealed text of an evidence file, its sealed bytes' digest into digest.
  auto unsealed = [&](const std::string& family, std::string_view name, std::string& digest) -> Result<SecureBuffer> {
    auto sealed = cacheClearRead(root + "/backups/" + family + "/" + profileId + "/" + operationId + "/" +
                                     std::string(name),
                                 kCacheClearSealedReadLimit);
    if (!sealed) return fail(sealed.error());
    // The digest covers the sealed bytes, as in cacheClearEvidence, so both compare the same
    // thing.
    digest = cacheBackupSHA(sealed->bytes());
    auto plain = secretstore::Unprotect(sealed->bytes());
    if (!plain) return fail(cacheClearPendingError());
    return std::move(*plain);
  };
  {
    auto plain = unsealed("cache-v1", kCacheBackupManifestName, r.manifestSha256);
    if (!plain) return fail(plain.error());
    auto manifest = decodeCacheBackupManifest(plain->view());
    if (!manifest) return fail(cacheClearPendingError());
    // Only files count, because removed and attempted are measured against this number: five
    // entries with two directories among them add 3.
    for (const cacheBackupEntry& e : manifest->entries) r.fileCount += e.directory ? 0 : 1;
    manifest->clear();
  }
  {
    auto plain = unsealed("cache-security-v1", kCacheSecurityMetadataName, r.securitySha256);
    if (!plain) return fail(plain.error());
    auto manifest = decodeCacheSecurityManifest(plain->view());
    if (!manifest || !isID(manifest->reconstructionId)) return fail(cacheClearPendingError());
    r.reconstructionId = manifest->reconstructionId;
  }
  // cacheClearCanonical demands distinct ids, but this record does not pass through it, so the
  // reconstruction id is compared here.
  if (r.reconstructionId == profileId || r.reconstructionId == operationId) return fail(cacheClearPendingError());
  return out;
}

}  // namespace

Result<cacheClearLoaded> loadCacheClearRecord(const std::string& root, const std::string& profileId,
                                              const std::string& operationId) {
  if (!isID(profileId) || !isID(operationId)) return fail(cacheClearPendingError());
  const std::string dir = cacheClearOperationDir(root, profileId, operationId);
  // Three names are the most a clear's directory can hold: marker, record and record.next.
  auto names = cacheClearNames(dir, 3);
  if (!names) return fail(names.error());
  bool hasRecord = false;
  for (const std::string& n : *names) {
    if (n == kCacheClearRecordName) hasRecord = true;
    else if (n != kCacheClearMarkerName && n != kCacheClearNextName) return fail(cacheClearPendingError());
  }
  // A record.next found without a record is not read, since only the rename in
  // persistCacheClearRecord turns it into the record.
  if (!hasRecord) return recordlessClear(root, profileId, operationId, dir);
  auto sealed = cacheClearRead(dir + "/" + std::string(kCacheClearRecordName), kCacheClearRecordReadLimit);
  if (!sealed) return fail(sealed.error());
  auto record = unsealRecord(sealed->bytes());
  if (!record) return fail(record.error());
  // The record must name the place it was found in; one copied from another profile, operation or
  // data root is refused.
  if (record->root != root || record->profileId != profileId || record->operationId != operationId) {
    return fail(cacheClearPendingError());
  }
  auto identity = leaseIdentity(dir, cacheClearPendingError());
  if (!identity) return fail(identity.error());
  // The path can be right while the directory is a different one, so its present identity must
  // equal the one stored in the record.
  if (*identity != record->directoryIdentity) return fail(cacheClearPendingError());
  return cacheClearLoaded{std::move(*sealed), std::move(*record)};
}

// Reports absence only when the status read succeeds and says Absent. If the marker cannot be
// examined or has the wrong form, it is reported as present together with an error, so callers
// must look at both members.
cacheClearMarker cacheClearActive(const std::string& operationDir) {
  const std::string path = operationDir + "/" + std::string(kCacheClearMarkerName);
  auto st = platform::attributeStatus(path);
  if (st && st->kind == platform::EntryKind::Absent) return {false, std::nullopt};
  auto lease = openCacheBackupReadLease(path, false);
  if (!lease) return {true, lease.error()};
  // The marker carries no content, so anything but an empty regular file is an error. The three
  // checks are collected first so that the lease is closed whatever they find.
  const bool empty = lease->info().kind == platform::EntryKind::Regular && lease->info().size == 0;
  const bool checked = verifyCacheClearEphemeralMarkerMetadata(lease->fd(), lease->info()).has_value();
  const bool closed = lease->close().has_value();
  if (!empty || !checked || !closed) return {true, cacheClearPendingError()};
  return {true, std::nullopt};
}

// Proves the backup, then the security manifest, then that both describe the same clear as the
// record. The order matters, because the later comparisons read proof.backup, which
// verifyCacheBackup fills.
Result<cacheClearProof> cacheClearEvidence(const Context& ctx, const cacheClearRecord& record) {
  cacheClearProof proof;
  // From the backup check onward, failures leave through here, so that manifest contents already
  // gathered are cleared before the error is returned.
  auto failed = [&](Error e) -> Result<cacheClearProof> {
    proof.backup.clear();
    proof.security = cacheSecurityManifest{};
    return fail(std::move(e));
  };
  auto userData = profileDataPath(record.root, record.profileId);
  if (!userData) return fail(userData.error());
  const std::string backupDir = record.root + "/backups/cache-v1/" + record.profileId + "/" + record.operationId;
  if (auto r = verifyCacheBackup(ctx, backupDir, *userData, record.profileId, record.operationId, proof.backup); !r) {
    return failed(r.error());
  }
  {
    auto sealed = cacheClearRead(backupDir + "/" + std::string(kCacheBackupManifestName), kCacheClearSealedReadLimit);
    if (!sealed) return failed(sealed.error());
    // verifyCacheBackup is not given the record's digest, so this comparison is what ties the
    // manifest file on disk to this record.
    if (cacheBackupSHA(sealed->bytes()) != record.manifestSha256) return failed(cacheClearPendingError());
  }
  const std::string securityDir =
      record.root + "/backups/cache-security-v1/" + record.profileId + "/" + record.operationId;
  {
    auto sealed =
        cacheClearRead(securityDir + "/" + std::string(kCacheSecurityMetadataName), kCacheClearSealedReadLimit);
    if (!sealed) return failed(sealed.error());
    // The digest is compared before unsealing, so a file other than the recorded one is refused
    // without being decrypted or decoded.
    if (cacheBackupSHA(sealed->bytes()) != record.securitySha256) return failed(cacheClearPendingError());
    auto plain = secretstore::Unprotect(sealed->bytes());
    if (!plain) return failed(cacheClearPendingError());
    auto manifest = decodeCacheSecurityManifest(plain->view());
    if (!manifest) return failed(manifest.error());
    if (auto r = verifyCacheSecurityCompanion(ctx, securityDir, plain->bytes()); !r) return failed(r.error());
    proof.security = std::move(*manifest);
  }
  const cacheSecurityManifest& s = proof.security;
  const cacheBackupManifest& b = proof.backup;
  // The security manifest repeats the backup's root, configuration and archive values and names
  // the digest of the sealed backup manifest, so evidence from two different clears does not
  // match. Equal entry counts also keep the index in the loop below within both lists.
  if (s.profileId != record.profileId || s.operationId != record.operationId ||
      s.reconstructionId != record.reconstructionId || s.root != b.root || s.rootIdentity != b.rootIdentity ||
      s.configSha256 != b.configSha256 || s.archiveSha256 != b.archiveSha256 || s.archiveBytes != b.archiveBytes ||
      s.manifestSha256 != record.manifestSha256 || s.entries.size() != b.entries.size()) {
    return failed(cacheClearPendingError());
  }
  int64_t files = 0;
  // Entries are paired by position, so the order counts too: the same names listed as a, b in one
  // manifest and b, a in the other are refused.
  for (size_t i = 0; i < b.entries.size(); ++i) {
    if (s.entries[i].name != b.entries[i].name || s.entries[i].identity != b.entries[i].identity) {
      return failed(cacheClearPendingError());
    }
    if (!b.entries[i].directory) ++files;
  }
  if (files != record.fileCount) return failed(cacheClearPendingError());
  // If the context ended during the last steps, the proof is dropped even though its comparisons
  // passed.
  if (auto e = ctx.err()) return failed(*e);
  return proof;
}

// Writes next as the operation's record and returns its sealed bytes, which the following call
// expects as previous. A null previous means that no record exists yet. A completed record is
// final and accepts no successor.
Result<SecureBuffer> persistCacheClearRecord(const std::string& dir, const SecureBuffer* previous,
                                             const cacheClearRecord& next) {
  auto identity = leaseIdentity(dir, cacheClearPendingError());
  if (!identity || *identity != next.directoryIdentity) return fail(cacheClearPendingError());
  // A record.next left by an earlier failed write makes one name too many, so further writes are
  // refused until it is gone.
  auto names = cacheClearNames(dir, 2);
  if (!names) return fail(names.error());
  cacheClearMarker marker = cacheClearActive(dir);
  // The marker has to be in place and well formed first, so that a clear whose progress is being
  // recorded also shows as pending.
  if (!marker.present || marker.error) return fail(cacheClearPendingError());
  const std::string recordPath = dir + "/" + std::string(kCacheClearRecordName);
  const std::string nextPath = dir + "/" + std::string(kCacheClearNextName);
  if (!previous) {
    if (!exactNames(names, {std::string(kCacheClearMarkerName)})) return fail(cacheClearPendingError());
  } else {
    if (!exactNames(names, {std::string(kCacheClearMarkerName), std::string(kCacheClearRecordName)})) {
      return fail(cacheClearPendingError());
    }
    auto current = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
    if (!current) return fail(current.error());
    // The caller must be working from the record now on disk; a stale previous would let progress
    // recorded since then be overwritten.
    if (!sameBytes(current->bytes(), previous->bytes())) return fail(cacheClearPendingError());
    auto prior = unsealRecord(previous->bytes());
    if (!prior || prior->completed) return fail(cacheClearPendingError());
    // The progress members of the copy are set back to their prior values, so one comparison shows
    // whether anything else in the record was altered.
    cacheClearRecord fixed = next;
    fixed.attempted = prior->attempted;
    fixed.removed = prior->removed;
    fixed.completed = prior->completed;
    fixed.finishedUnix = prior->finishedUnix;
    // attempted and removed may each stay or rise by one per write. Together with
    // cacheClearCanonical, a clear of two files can go through attempted/removed 0/0, 1/0, 1/1,
    // 2/1 and 2/2; a fall, or a jump from 0 to 2, is refused.
    if (!(fixed == *prior) || next.attempted < prior->attempted || next.attempted > prior->attempted + 1 ||
        next.removed < prior->removed || next.removed > prior->removed + 1) {
      return fail(cacheClearPendingError());
    }
  }
  auto canonical = cacheClearCanonical(next);
  if (!canonical) return fail(canonical.error());
  auto sealedBytes = secretstore::Protect(canonical->bytes());
  // Wiped before the outcome of sealing is looked at, so the plain text is cleared on the failure
  // path as well.
  canonical->wipe();
  if (!sealedBytes) return fail(sealedBytes.error());
  SecureBuffer sealed{std::span<const uint8_t>(*sealedBytes)};
  secureWipe(sealedBytes->data(), sealedBytes->size());
  // A failed creation comes back as it is; a failed write leaves record.next in place.
  if (auto r = writeNew(nextPath, sealed.bytes(), cacheClearPendingError()); !r) return fail(r.error());
  // A stop at this point leaves record.next beside the marker and any earlier record.
  // loadCacheClearRecord accepts that state and goes on using the earlier record, or the evidence
  // if there is none.
  faultPoint("cache_clear_record_next");
  if (previous) {
    // Writing record.next took time, and the rename would replace whatever is there, so the
    // current record is compared once more right before it.
    auto again = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
    if (!again || !sameBytes(again->bytes(), previous->bytes())) return fail(cacheClearPendingError());
    if (auto r = platform::renameReplacing(nextPath, recordPath); !r) return fail(r.error());
  } else {
    // For the first record, the move must fail if a record has appeared since the listing, not
    // replace it.
    if (auto r = platform::renameNoReplace(nextPath, recordPath); !r) return fail(r.error());
  }
  // The move reaches the disk before anything relies on it.
  if (auto r = syncDir(dir); !r) return fail(r.error());
  // By now the new record is already in place, so an error from here or from the directory sync
  // does not mean that the previous record still stands. The caller has to load it again to know.
  auto back = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
  if (!back || !sameBytes(back->bytes(), sealed.bytes())) return fail(cacheClearPendingError());
  return sealed;
}

namespace {

// The presence and form of a settled clear's evidence, without decrypting anything.
Result<void> settledEvidencePresent(const std::string& root, const cacheClearLoaded& loaded) {
  const cacheClearRecord& r = loaded.record;
  const std::string backupDir = root + "/backups/cache-v1/" + r.profileId + "/" + r.operationId;
  const std::string securityDir = root + "/backups/cache-security-v1/" + r.profileId + "/" + r.operationId;
  // In a settled clear, the marker and record.next are gone and the record stands alone in its
  // directory. A listing that failed must not match either, which is why the results are passed on
  // unopened.
  if (!exactNames(cacheClearNames(backupDir, 2),
                  {std::string(kCacheBackupArchiveName), std::string(kCacheBackupManifestName)}) ||
      !exactNames(cacheClearNames(securityDir, 1), {std::string(kCacheSecurityMetadataName)}) ||
      !exactNames(cacheClearNames(cacheClearOperationDir(root, r.profileId, r.operationId), 2),
                  {std::string(kCacheClearRecordName)})) {
    return fail(cacheClearPendingError());
  }
  auto manifest = cacheClearRead(backupDir + "/" + std::string(kCacheBackupManifestName), kCacheClearSealedReadLimit);
  if (!manifest || cacheBackupSHA(manifest->bytes()) != r.manifestSha256) return fail(cacheClearPendingError());
  auto security = cacheClearRead(securityDir + "/" + std::string(kCacheSecurityMetadataName), kCacheClearSealedReadLimit);
  if (!security || cacheBackupSHA(security->bytes()) != r.securitySha256) return fail(cacheClearPendingError());
  const std::string reconstruction =
      root + "/backups/cache-reconstruction-v1/" + r.profileId + "/" + r.reconstructionId;
  // Of the reconstruction only the directory itself is checked: present, no link on the way,
  // contents not looked at.
  auto st = platform::attributeStatus(reconstruction);
  if (!st || st->kind != platform::EntryKind::Directory || !sameResolvedPath(reconstruction)) {
    return fail(cacheClearPendingError());
  }
  return {};
}

}  // namespace

// True means that at least one clear is pending, false that none is, and an error that this could
// not be established. startup adds a check of the evidence behind each clear not settled by a
// restore.
Result<bool> cacheClearProfileRecords(const Context& ctx, const std::string& root, const std::string& profileId,
                                      bool startup) {
  if (!isID(profileId)) return fail(cacheClearPendingError());
  auto names = cacheClearNamesIfPresent(root + "/backups/cache-clear-v1/" + profileId, 4);
  if (!names) return fail(names.error());
  // Without a directory for the profile there is no clear to settle, so absence is a plain false.
  if (!*names) return false;
  bool pending = false;
  for (const std::string& op : **names) {
    if (auto e = ctx.err()) return fail(*e);
    if (!isID(op)) return fail(cacheClearPendingError());
    auto loaded = loadCacheClearRecord(root, profileId, op);
    if (!loaded) return fail(loaded.error());
    auto restored = cacheRestoreTerminalForClear(ctx, root, loaded->sealed.bytes(), startup, loaded->record);
    loaded->sealed.wipe();
    if (!restored) return fail(restored.error());
    cacheClearMarker marker = cacheClearActive(cacheClearOperationDir(root, profileId, op));
    if (marker.error) return fail(*marker.error);
    // A present marker makes the clear pending even if its record is completed or a restore was
    // accepted. Without a marker, either of those two settles it: completed false with restored
    // true is settled, both false is pending.
    const bool thisPending = marker.present || (!loaded->record.completed && !*restored);
    if (startup) {
      if (thisPending) {
        // Held either way; the proof still runs so that a broken piece of evidence is met now.
        auto proof = cacheClearEvidence(ctx, loaded->record);
        if (!proof) return fail(proof.error());
        proof->backup.clear();
      } else if (!*restored) {
        // Reached for a completed clear without marker or accepted restore. Presence and digests
        // suffice here; the full proof is kept for pending clears.
        if (auto r = settledEvidencePresent(root, *loaded); !r) return fail(r.error());
      }
    }
    // The loop does not stop at the first pending clear, so a damaged record after it still
    // surfaces as an error.
    pending = pending || thisPending;
  }
  return pending;
}

// Answers whether every clear of the profile but the named one is settled. It stops at the first
// unsettled one, so false says nothing about the condition of those after it.
Result<bool> cacheOtherClearsSettled(const Context& ctx, const std::string& root, const std::string& profileId,
                                     const std::string& exceptOperationId) {
  // Unlike in cacheClearProfileRecords, a missing directory is an error here and does not count as
  // having no clears.
  auto names = cacheClearNames(root + "/backups/cache-clear-v1/" + profileId, 4);
  if (!names) return fail(names.error());
  for (const std::string& op : *names) {
    if (op == exceptOperationId) continue;
    if (!isID(op)) return fail(cacheClearPendingError());
    auto loaded = loadCacheClearRecord(root, profileId, op);
    if (!loaded) return fail(loaded.error());
    cacheClearMarker marker = cacheClearActive(cacheClearOperationDir(root, profileId, op));
    if (marker.error) return fail(*marker.error);
    // The marker is tested before completed, so a finished record whose marker remains is still
    // unsettled.
    if (marker.present) return false;
    if (loaded->record.completed) continue;
    // Not completed: settled only by its accepted restore.
    auto restored = cacheRestoreTerminalForClear(ctx, root, loaded->sealed.bytes(), false, loaded->record);
    if (!restored) return fail(restored.error());
    if (!*restored) return false;
  }
  return true;
}

// Success means that nothing is pending. An error while looking, running out of the 120 seconds
// included, refuses in the same way as a pending clear.
Result<void> pendingCacheClear(const std::string& root, const std::string& profileId) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(120));
  auto pending = cacheClearProfileRecords(ctx, root, profileId, false);
  cancel();
  if (!pending || *pending) return fail(cacheClearPendingError());
  return {};
}

Result<void> pendingCacheClearOrDamaged(const std::set<std::string>& damaged, const std::string& root,
                                        const std::string& profileId) {
  // A profile already known as damaged is refused without reading its records again.
  if (damaged.contains(profileId)) return fail(cacheClearPendingError());
  return pendingCacheClear(root, profileId);
}

// Sorts profiles into held and damaged. Trouble with one profile's clear records lands in these
// sets; an error is returned when a family-wide step fails, the store is null or time runs out.
Result<cacheClearStartupHolds> checkCacheClearStartup(const std::string& root, Store* store) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(120));
  // The function has many early returns, so the destructor calls cancel on each of them.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  cacheClearStartupHolds out;
  if (auto r = removeUnrecordedCachePreparations(ctx, root); !r) return fail(r.error());
  auto restores = validateCacheRestoreFamilyStartup(ctx, root);
  if (!restores) return fail(restores.error());
  out.damaged = std::move(*restores);
  if (!store) return fail(cacheTerminalPendingError());
  auto terminals = validateCacheTerminalProfiles(ctx, root, *store);
  if (!terminals) return fail(terminals.error());
  out.damaged.merge(*terminals);
  auto names = cacheClearNamesIfPresent(root + "/backups/cache-clear-v1", 1024);
  if (!names) return fail(cacheClearPendingError());
  if (*names) {
    // The names are all checked before the first profile is examined, because an entry that is no
    // id cannot be held as a profile and fails the whole check.
    for (const std::string& profileId : **names) {
      if (!isID(profileId)) return fail(cacheClearPendingError());
    }
    for (const std::string& profileId : **names) {
      // A profile whose clear records or evidence do not check out is held, not the agent.
      auto pending = cacheClearProfileRecords(ctx, root, profileId, true);
      // An error and a pending clear are kept apart: the first marks the profile as damaged, the
      // second only holds it.
      if (!pending) out.damaged.insert(profileId);
      else if (*pending) out.held.insert(profileId);
    }
    // Once the context has ended, the profiles still to come fail as well and would be marked
    // damaged without having been examined. Returning the error here keeps such a result from
    // being used.
    if (auto e = ctx.err()) return fail(*e);
  }
  // Damaged profiles are added to held, so held alone is enough to know which profiles to keep
  // back.
  out.held.insert(out.damaged.begin(), out.damaged.end());
  return out;
}

// Returns only held, which includes the damaged profiles; a caller that must tell the two apart
// needs checkCacheClearStartup.
Result<std::set<std::string>> validateCacheClearStartup(const std::string& root, Store* store) {
  auto holds = checkCacheClearStartup(root, store);
  if (!holds) return fail(holds.error());
  return std::move(holds->held);
}

}  // namespace halvestra
