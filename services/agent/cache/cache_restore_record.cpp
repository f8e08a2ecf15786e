// The restore record and the terminal record: canonical forms, the compare-and-swap writer, the
// write-once acceptance, their readers, the resources digest and the per-clear answer whether a
// clear was restored and resolved, with the restore family's start-up checks.
#include <algorithm>
#include <chrono>

#include "cache/cache_clear_checks.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_record_io.h"
#include "cache/cache_restore.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
using namespace cacheio;

Error cacheRestorePendingError() {
  // The message asks the user to keep the original directory, the restore record and the backup,
  // because the restore was not fully checked or the environment is still protected.
  return Error::fromApi(
      apiError{409, "cache_restore_pending", "缓存恢复未完整核对或环境仍受保护；请保留原目录、恢复记录和备份"});
}

Error cacheTerminalPendingError() {
  // Used from the acceptance onwards and by the loaders of both records; the message asks the user
  // to keep the original directory and all protection records.
  return Error::fromApi(
      apiError{409, "cache_terminal_pending", "缓存恢复终态或门禁处置尚未完整核对；请保留原目录及全部保护记录"});
}

std::string cacheRestoreProfileDir(const std::string& root, const std::string& profileId) {
  return root + "/backups/cache-original-restore-v1/" + profileId;
}

std::string cacheRestoreOperationDir(const std::string& root, const std::string& profileId,
                                     const std::string& operationId) {
  return cacheRestoreProfileDir(root, profileId) + "/" + operationId;
}

namespace {

// The restore record has the same file names as the clear record. The two are told apart by their
// directories, so a path must be built from the right operation directory.
const std::string kRecord(kCacheClearRecordName);
const std::string kRecordNext(kCacheClearNextName);
const std::string kTerminal(kCacheTerminalName);
const std::string kTerminalNext(kCacheTerminalNextName);

// Decodes a sealed record and encodes it again with the given canonical function, which also
// checks the values. The result must equal the unsealed text byte for byte, so another field
// order, extra spacing or an unknown field is refused even where the decoder would let it pass.
template <class T>
Result<T> unsealCanonical(std::span<const uint8_t> sealed, Result<SecureBuffer> (*canonical)(const T&),
                          const Error& refusal) {
  auto plain = secretstore::Unprotect(sealed);
  if (!plain) return fail(refusal);
  auto value = json::parse(plain->view());
  if (!value) return fail(refusal);
  T record;
  if (!json::decodeInto(*value, record)) return fail(refusal);
  auto again = canonical(record);
  if (!again || again->view() != plain->view()) return fail(refusal);
  return record;
}

Result<SecureBuffer> seal(const SecureBuffer& canonical) {
  auto sealedBytes = secretstore::Protect(canonical.bytes());
  if (!sealedBytes) return fail(sealedBytes.error());
  SecureBuffer sealed{std::span<const uint8_t>(*sealedBytes)};
  // The buffer has its own copy by now, so the intermediate bytes are wiped before they are freed.
  secureWipe(sealedBytes->data(), sealedBytes->size());
  return sealed;
}

}  // namespace

// ---- Restore record --------------------------------------------------------------------------

Result<SecureBuffer> cacheRestoreCanonical(const cacheRestoreRecord& r) {
  // The counts and flags describe one path through the restore. Attempted is at most one ahead of
  // Restored: with FileCount 3, Restored 1 and Attempted 2 is valid, Attempted 3 is not.
  // DirectoryIntent needs all files restored, DirectoriesVerified needs the intent, Completed
  // needs both, and FinishedUnix stays 0 until then. Writers and readers share this check, so a
  // new state has to be allowed here first.
  const bool valid =
      r.Format == kCacheRestoreRecordFormat && r.Version == 1 && isID(r.ProfileID) && isID(r.ClearOperationID) &&
      isID(r.OperationID) && r.ProfileID != r.ClearOperationID && r.ProfileID != r.OperationID &&
      r.ClearOperationID != r.OperationID && cleanRoot(r.Root) && isIdentity(r.DirectoryIdentity) &&
      isDigest(r.ClearSHA256) && r.CreatedUnix > 0 && r.ExpiresUnix > r.CreatedUnix &&
      r.ExpiresUnix - r.CreatedUnix <= 120 && r.FileCount >= 0 && r.FileCount <= 1024 && r.Restored >= 0 &&
      r.Attempted >= r.Restored && r.Attempted <= r.Restored + 1 && r.Attempted <= r.FileCount &&
      isDigest(r.RestoredIdentitySHA256) && (!r.DirectoryIntent || r.Restored == r.FileCount) &&
      (!r.DirectoriesVerified || r.DirectoryIntent) && (!r.Completed || r.DirectoriesVerified) &&
      (r.Completed ? r.FinishedUnix >= r.CreatedUnix : r.FinishedUnix == 0);
  if (!valid) return fail(cacheRestorePendingError());
  SecureBuffer out = SecureBuffer::fromText(json::write(json::toValue(r)));
  if (out.size() > kCacheClearCanonicalLimit) return fail(cacheRestorePendingError());
  return out;
}

Result<SecureBuffer> persistCacheRestoreRecord(const std::string& dir, const SecureBuffer* previous,
                                               const cacheRestoreRecord& next) {
  // Replaces the record only if the one on disk is still the one the caller last saw; a null
  // previous means the first write. The sealed bytes returned are what the caller passes as
  // previous next time.
  const Error refusal = cacheRestorePendingError();
  auto identity = leaseIdentity(dir, refusal);
  if (!identity) return fail(identity.error());
  // The record carries the identity of its own directory, so a write into a directory that was
  // replaced meanwhile is refused.
  if (*identity != next.DirectoryIdentity) return fail(refusal);
  auto names = cacheClearNames(dir, 2);
  if (!names) return fail(names.error());
  const std::string recordPath = dir + "/" + kRecord;
  const std::string nextPath = dir + "/" + kRecordNext;
  // A record.next beside the record is a write of this restore that a crash or a stop cut before
  // its move: the record is the last one written, and this write takes the file's place.
  const bool leftover = std::find(names->begin(), names->end(), kRecordNext) != names->end();
  std::vector<std::string> others;
  for (const std::string& n : *names) {
    if (n != kRecordNext) others.push_back(n);
  }
  if (!previous) {
    // A first write must not find a record already there, nor any other file except a cut
    // record.next.
    if (!others.empty()) return fail(refusal);
  } else {
    if (others != std::vector<std::string>{kRecord}) return fail(refusal);
    // The sealed bytes are compared, not the decoded values, so a record that was sealed anew with
    // the same content counts as changed too.
    auto current = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
    if (!current || !sameBytes(current->bytes(), previous->bytes())) return fail(refusal);
    auto prior = unsealCanonical<cacheRestoreRecord>(previous->bytes(), cacheRestoreCanonical, refusal);
    // Completed is final: no later write may follow it.
    if (!prior || prior->Completed) return fail(refusal);
    // Puts the prior values into the fields that may move and then asks for equality. All other
    // fields, such as the ids, the root, the times and FileCount, are thereby proven unchanged. A
    // field added to the record is fixed by default unless it is listed here.
    cacheRestoreRecord fixed = next;
    fixed.Attempted = prior->Attempted;
    fixed.Restored = prior->Restored;
    fixed.RestoredIdentitySHA256 = prior->RestoredIdentitySHA256;
    fixed.DirectoryIntent = prior->DirectoryIntent;
    fixed.DirectoriesVerified = prior->DirectoriesVerified;
    fixed.Completed = prior->Completed;
    fixed.FinishedUnix = prior->FinishedUnix;
    // Each count may stay or grow by one in a write, and a flag once set cannot be taken back.
    // From Attempted 4 and Restored 4 the next write may say 5 and 4, and the one after it 5 and
    // 5.
    if (!(fixed == *prior) || next.Attempted < prior->Attempted || next.Attempted > prior->Attempted + 1 ||
        next.Restored < prior->Restored || next.Restored > prior->Restored + 1 ||
        (prior->DirectoryIntent && !next.DirectoryIntent) ||
        (prior->DirectoriesVerified && !next.DirectoriesVerified)) {
      return fail(refusal);
    }
  }
  // The new state is validated and sealed before anything on disk is touched, so a refused
  // transition leaves even the leftover in place.
  auto canonical = cacheRestoreCanonical(next);
  if (!canonical) return fail(canonical.error());
  auto sealed = seal(*canonical);
  // Wiped before the result of the sealing is looked at, so the plain text does not outlive a
  // failure either.
  canonical->wipe();
  if (!sealed) return fail(sealed.error());
  if (leftover) {
    if (auto r = removeLeftover(nextPath, refusal); !r) return fail(r.error());
  }
  // The new bytes are written beside the record and then moved over it. A stop in between leaves
  // the old record whole, with a record.next that the next write removes.
  if (auto r = writeNew(nextPath, sealed->bytes(), refusal); !r) return fail(r.error());
  faultPoint("cache_restore_record_next");
  if (previous) {
    // Read once more just before the move, since the record could have changed while the new one
    // was being written.
    auto again = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
    if (!again || !sameBytes(again->bytes(), previous->bytes())) return fail(refusal);
    if (auto r = platform::renameReplacing(nextPath, recordPath); !r) return fail(r.error());
  } else {
    // On the first write the move must not replace anything, so a record that has appeared since
    // the listing makes it fail.
    if (auto r = platform::renameNoReplace(nextPath, recordPath); !r) return fail(r.error());
  }
  // The move is a change to the directory, which needs its own sync to survive a crash.
  if (auto r = syncDir(dir); !r) return fail(r.error());
  // A failure from here on comes after the move, so the new record may already stand on disk
  // although the caller gets an error.
  auto back = cacheClearRead(recordPath, kCacheClearRecordReadLimit);
  if (!back || !sameBytes(back->bytes(), sealed->bytes())) return fail(refusal);
  return std::move(*sealed);
}

Result<std::optional<cacheRestoreLoaded>> loadStartedCacheRestoreRecord(const std::string& root,
                                                                        const std::string& profileId,
                                                                        const std::string& restoreOperationId) {
  // Has three outcomes: an error for a state that does not fit together, an empty optional for a
  // restore that has not written its record, and the loaded record.
  const Error refusal = cacheTerminalPendingError();
  if (!isID(profileId) || !isID(restoreOperationId)) return fail(refusal);
  const std::string dir = cacheRestoreOperationDir(root, profileId, restoreOperationId);
  auto names = cacheClearNames(dir, 3);
  if (!names) return fail(refusal);
  bool hasRecord = false;
  bool hasNext = false;
  bool hasTerminal = false;
  bool hasTerminalNext = false;
  // A name outside these four refuses the whole directory instead of being passed over.
  for (const std::string& n : *names) {
    if (n == kRecord) hasRecord = true;
    else if (n == kRecordNext) hasNext = true;
    else if (n == kTerminal) hasTerminal = true;
    else if (n == kTerminalNext) hasTerminalNext = true;
    else return fail(refusal);
  }
  // A record.next is a cut write of a restore still under way; an accepted restore writes none.
  // A terminal.next is a cut write of the acceptance, which only a completed restore without one
  // gets: the restore stands as restored and not yet accepted, and the next resolution takes the
  // file's place.
  if (hasNext && (hasTerminal || hasTerminalNext)) return fail(refusal);
  // A cut acceptance makes sense only beside a record and without a finished acceptance.
  if (hasTerminalNext && (hasTerminal || !hasRecord)) return fail(refusal);
  // The directory is empty or holds just a cut record.next here, since the checks above have dealt
  // with the other names.
  if (!hasRecord) {
    if (hasTerminal) return fail(refusal);
    return std::optional<cacheRestoreLoaded>();
  }
  auto sealed = cacheClearRead(dir + "/" + kRecord, kCacheClearRecordReadLimit);
  if (!sealed) return fail(sealed.error());
  auto record = unsealCanonical<cacheRestoreRecord>(sealed->bytes(), cacheRestoreCanonical, refusal);
  // An acceptance is written only for a completed restore, so a terminal.next beside an unfinished
  // record is refused.
  if (!record || (hasTerminalNext && !record->Completed)) return fail(refusal);
  auto identity = leaseIdentity(dir, refusal);
  if (!identity) return fail(identity.error());
  // Ties the content to its place: a record put under another root, profile or operation name, or
  // into a directory with another identity, does not load.
  if (record->Root != root || record->ProfileID != profileId || record->OperationID != restoreOperationId ||
      *identity != record->DirectoryIdentity) {
    return fail(refusal);
  }
  return std::optional<cacheRestoreLoaded>(cacheRestoreLoaded{std::move(*sealed), std::move(*record)});
}

Result<cacheRestoreLoaded> loadCacheRestoreRecord(const std::string& root, const std::string& profileId,
                                                  const std::string& restoreOperationId) {
  auto loaded = loadStartedCacheRestoreRecord(root, profileId, restoreOperationId);
  if (!loaded) return fail(loaded.error());
  // For callers that need a record: a restore that never wrote one is an error here, not an empty
  // answer.
  if (!*loaded) return fail(cacheTerminalPendingError());
  return std::move(**loaded);
}

// ---- Terminal record -------------------------------------------------------------------------

Result<SecureBuffer> cacheTerminalCanonical(const cacheTerminalRecord& r) {
  // The set drops duplicates, so a size of four proves that the four ids all differ.
  const bool ids = isID(r.ProfileID) && isID(r.ClearOperationID) && isID(r.RestoreOperationID) && isID(r.OperationID) &&
                   std::set<std::string>{r.ProfileID, r.ClearOperationID, r.RestoreOperationID, r.OperationID}.size() == 4;
  // Unlike the restore record, this one has no intermediate states: ResourcesRetired must be true
  // and the acceptance must lie inside the window. With CreatedUnix 1000, ExpiresUnix may be 1001
  // to 1120, and AcceptedUnix anything from 1000 up to that expiry.
  const bool valid = isIdentity(r.MarkerIdentity) && ids && r.Format == kCacheTerminalRecordFormat && r.Version == 1 &&
                     cleanRoot(r.Root) && isIdentity(r.DirectoryIdentity) && isDigest(r.ClearSHA256) &&
                     isDigest(r.RestoreSHA256) && isDigest(r.ResourcesSHA256) && r.CreatedUnix > 0 &&
                     r.CreatedUnix < r.ExpiresUnix && r.ExpiresUnix - r.CreatedUnix <= 120 &&
                     r.CreatedUnix <= r.AcceptedUnix && r.AcceptedUnix <= r.ExpiresUnix && r.ResourcesRetired;
  if (!valid) return fail(cacheTerminalPendingError());
  SecureBuffer out = SecureBuffer::fromText(json::write(json::toValue(r)));
  if (out.size() > kCacheClearCanonicalLimit) return fail(cacheTerminalPendingError());
  return out;
}

Result<SecureBuffer> persistCacheTerminalRecord(const std::string& dir, const cacheTerminalRecord& record) {
  // There is no previous record to pass, because an acceptance is written once and never updated.
  const Error refusal = cacheTerminalPendingError();
  auto names = cacheClearNames(dir, 2);
  // A terminal.next beside the record is an acceptance a crash cut before its move: it was never
  // read as one, and this write takes its place.
  const bool leftover = exactNames(names, {kRecord, kTerminalNext});
  // A directory that already holds a terminal record matches neither list, so a second acceptance
  // stops before anything is written.
  if (!leftover && !exactNames(names, {kRecord})) return fail(refusal);
  auto identity = leaseIdentity(dir, refusal);
  if (!identity) return fail(identity.error());
  if (*identity != record.DirectoryIdentity) return fail(refusal);
  auto restore = cacheClearRead(dir + "/" + kRecord, kCacheClearRecordReadLimit);
  if (!restore) return fail(restore.error());
  // The acceptance names the digest of the sealed restore record, so it can only be written next
  // to exactly those bytes.
  if (cacheBackupSHA(restore->bytes()) != record.RestoreSHA256) return fail(refusal);
  auto canonical = cacheTerminalCanonical(record);
  if (!canonical) return fail(canonical.error());
  auto sealed = seal(*canonical);
  canonical->wipe();
  if (!sealed) return fail(sealed.error());
  if (leftover) {
    if (auto r = removeLeftover(dir + "/" + kTerminalNext, refusal); !r) return fail(r.error());
  }
  if (auto r = writeNew(dir + "/" + kTerminalNext, sealed->bytes(), refusal, "cache_resolve_terminal_created"); !r) {
    return fail(r.error());
  }
  faultPoint("cache_resolve_terminal_next");
  // The restore record must still be the one whose digest was checked above; otherwise the
  // acceptance would speak for another state.
  auto again = cacheClearRead(dir + "/" + kRecord, kCacheClearRecordReadLimit);
  if (!again || !sameBytes(again->bytes(), restore->bytes())) return fail(refusal);
  // Without replacing, only one of two acceptances running at the same time can take the final
  // name.
  if (auto r = platform::renameNoReplace(dir + "/" + kTerminalNext, dir + "/" + kTerminal); !r) return fail(r.error());
  if (auto r = syncDir(dir); !r) return fail(r.error());
  auto back = cacheClearRead(dir + "/" + kTerminal, kCacheClearRecordReadLimit);
  if (!back || !sameBytes(back->bytes(), sealed->bytes())) return fail(refusal);
  return std::move(*sealed);
}

Result<std::optional<cacheTerminalLoaded>> loadCacheTerminalRecord(const std::string& dir,
                                                                   std::span<const uint8_t> clearSealed,
                                                                   std::span<const uint8_t> restoreSealed,
                                                                   const cacheRestoreRecord& restore) {
  const Error refusal = cacheTerminalPendingError();
  const std::string path = dir + "/" + kTerminal;
  // Only a file proven absent means that there is no acceptance; a status that cannot be read is
  // an error.
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Absent) return std::optional<cacheTerminalLoaded>();
  auto sealed = cacheClearRead(path, kCacheClearRecordReadLimit);
  if (!sealed) return fail(sealed.error());
  auto record = unsealCanonical<cacheTerminalRecord>(sealed->bytes(), cacheTerminalCanonical, refusal);
  if (!record) return fail(refusal);
  const std::string clearDigest = cacheBackupSHA(clearSealed);
  // The clear's digest has to match twice, against the clear given by the caller and against the
  // one the restore recorded, so that all three records speak of the same clear. MarkerIdentity
  // and ResourcesSHA256 are not compared here; cacheRestoreTerminalForClear does that while the
  // gate is still present.
  if (!restore.Completed || record->Root != restore.Root || record->ProfileID != restore.ProfileID ||
      record->ClearOperationID != restore.ClearOperationID || record->RestoreOperationID != restore.OperationID ||
      record->DirectoryIdentity != restore.DirectoryIdentity || record->ClearSHA256 != clearDigest ||
      record->ClearSHA256 != restore.ClearSHA256 || record->RestoreSHA256 != cacheBackupSHA(restoreSealed)) {
    return fail(refusal);
  }
  return std::optional<cacheTerminalLoaded>(cacheTerminalLoaded{std::move(*sealed), std::move(*record)});
}

// ---- Resources -------------------------------------------------------------------------------

std::string cacheRestoreIdentityDigest(const std::map<std::string, std::string>& identities) {
  // The map is sorted by name, so the same identities give the same text and digest in whatever
  // order they were added. An empty map has a digest too, which suits a record with nothing
  // restored yet.
  SecureBuffer text = SecureBuffer::fromText(json::write(json::toValue(identities)));
  std::string digest = cacheBackupSHA(text.bytes());
  text.wipe();
  return digest;
}

Result<std::string> verifyCacheTerminalResources(const Context& ctx, const cacheClearRecord& clear,
                                                 const cacheRestoreRecord& restore) {
  const Error refusal = cacheTerminalPendingError();
  // The restored files: the clear's removed ones, and the one it had attempted where that was
  // found gone.
  const int64_t restored = restore.FileCount;
  // With 7 files removed and 8 attempted by the clear, a restore of 7 or 8 files is accepted, any
  // other number refused.
  if (!restore.Completed || !restore.DirectoriesVerified || restored != restore.Attempted ||
      restored != restore.Restored || restored < clear.removed || restored > clear.attempted) {
    return fail(refusal);
  }
  auto proof = cacheClearEvidence(ctx, clear);
  if (!proof) return fail(proof.error());
  // Clears the backup manifest on every way out of the function. It is declared after proof and so
  // destroyed before it, which keeps the reference valid.
  struct WipeKey {
    cacheBackupManifest& m;
    ~WipeKey() { m.clear(); }
  } wipeKey{proof->backup};
  const cacheBackupManifest& backup = proof->backup;
  const cacheSecurityManifest& security = proof->security;
  {
    auto identity = leaseIdentity(backup.root, refusal);
    if (!identity) return fail(identity.error());
    // The same path may by now lead to another directory, so the root's identity is compared
    // before anything below it is read.
    if (*identity != backup.rootIdentity) return fail(refusal);
  }
  const std::string reconstruction =
      clear.root + "/backups/cache-reconstruction-v1/" + clear.profileId + "/" + clear.reconstructionId;
  // The reconstruction must still pass for both its content and its security entries before the
  // restored files are looked at.
  if (!verifyCacheReconstruction(ctx, reconstruction, backup) ||
      !restoreCacheCandidateSecurity(ctx, reconstruction, security.entries, false)) {
    return fail(refusal);
  }
  std::map<std::string, std::string> identities;
  // Collects the live identities of the first restored files in manifest order, the same order
  // cacheLayoutMatches counts in. With restored 2, files 0 and 1 are taken and the third ends the
  // loop.
  int64_t taken = 0;
  for (const cacheBackupEntry& e : backup.entries) {
    if (e.directory) continue;
    if (taken++ >= restored) break;
    auto path = cacheReconstructionPath(backup.root, e.name);
    if (!path) return fail(path.error());
    auto lease = openCacheBackupReadLease(*path, false);
    if (!lease) return fail(lease.error());
    identities[e.name] = lease->identity();
    if (auto r = lease->close(); !r) return fail(r.error());
  }
  // Fewer files in the manifest than the record claims to have restored.
  if (taken < restored) return fail(refusal);
  // The files must still be the very ones the restore created: a copy with equal bytes has another
  // identity and changes this digest.
  if (cacheRestoreIdentityDigest(identities) != restore.RestoredIdentitySHA256) return fail(refusal);
  std::map<std::string, cacheSecurityEntry> baseline;
  for (size_t i = 0; i < backup.entries.size(); ++i) {
    // The directories are expected as the clear recorded them, not as they are now, because a
    // completed restore has put their times back.
    if (backup.entries[i].directory) baseline[backup.entries[i].name] = security.entries[i];
  }
  // Passing the same count for removed and restored leaves no gap, so every file of the manifest
  // has to be present.
  if (!verifyCacheRestoreLayout(ctx, restored, restored, identities, baseline, backup, security)) {
    return fail(refusal);
  }
  auto manifest = encodeCacheBackupManifest(backup);
  if (!manifest) return fail(refusal);
  // This text decides the digest kept as ResourcesSHA256. Another order of its parts or other key
  // names would make acceptances already on disk fail when they are proved again.
  SecureBuffer text = SecureBuffer::fromText("{\"Manifest\":" + std::string(manifest->view()) +
                                             ",\"Security\":" + json::write(json::toValue(security)) +
                                             ",\"Restored\":" + json::write(json::toValue(identities)) + "}");
  manifest->wipe();
  std::string digest = cacheBackupSHA(text.bytes());
  text.wipe();
  return digest;
}

// ---- Per clear and at start-up -----------------------------------------------------------------

Result<bool> cacheRestoreTerminalForClear(const Context& ctx, const std::string& root, std::span<const uint8_t> sealed,
                                          bool reprove, const cacheClearRecord& record) {
  // Answers true only for a clear whose restore was accepted and whose gate is gone. False means
  // that there is no such restore yet, an error that the records contradict each other.
  const Error refusal = cacheTerminalPendingError();
  auto names = cacheClearNamesIfPresent(cacheRestoreProfileDir(record.root, record.profileId), 4);
  if (!names) return fail(names.error());
  if (!*names) return false;
  // Taken from the sealed bytes the caller gives, so they have to be the ones on disk and not a
  // newly sealed copy.
  const std::string clearDigest = cacheBackupSHA(sealed);
  bool seen = false;
  bool resolved = false;
  for (const std::string& name : **names) {
    if (!isID(name)) return fail(refusal);
    auto started = loadStartedCacheRestoreRecord(root, record.profileId, name);
    if (!started) return fail(started.error());
    // A restore cut before its intent names no clear and restored nothing.
    if (!*started) continue;
    const cacheRestoreLoaded* restore = &**started;
    const cacheRestoreRecord& r = restore->record;
    // Restores of the profile's other clears are skipped only after they have loaded, so a damaged
    // one still fails the answer for this clear.
    if (r.ClearOperationID != record.operationId) continue;
    // A clear may have one restore at most, and that one must name exactly this sealed clear
    // record.
    if (seen || r.ClearSHA256 != clearDigest) return fail(refusal);
    seen = true;
    // It restores what the clear removed: its record's count, or one more where the file the clear
    // had attempted was found gone.
    if (r.FileCount < record.removed || r.FileCount > record.attempted) return fail(refusal);
    const std::string dir = cacheRestoreOperationDir(root, record.profileId, name);
    auto terminal = loadCacheTerminalRecord(dir, sealed, restore->sealed.bytes(), r);
    if (!terminal) return fail(terminal.error());
    const std::string clearDir = cacheClearOperationDir(root, record.profileId, record.operationId);
    cacheClearMarker marker = cacheClearActive(clearDir);
    if (marker.error) return fail(*marker.error);
    // The gate may only go after an acceptance. Without a terminal record a missing gate is a
    // contradiction, while a gate still present means a restore waiting for its resolution.
    if (!*terminal && !marker.present) return fail(refusal);
    // Both present is a resolution cut after its acceptance and before the gate was removed. The
    // gate has to be the same file the acceptance named, or it belongs to something else.
    if (*terminal && marker.present) {
      auto lease = openCacheBackupReadLease(clearDir + "/" + std::string(kCacheClearMarkerName), false);
      if (!lease) return fail(lease.error());
      const std::string identity = lease->identity();
      if (!lease->close() || identity != (*terminal)->record.MarkerIdentity) return fail(refusal);
      if (reprove) {
        // The proof's result is carried out through this variable, because the callback itself
        // reports success. An error in entered therefore comes from the access around the proof,
        // and digest stays a refusal if the callback did not run.
        Result<std::string> digest = fail(refusal);
        auto entered = withCacheSecurityAccess(ctx, [&]() -> Result<void> {
          digest = verifyCacheTerminalResources(ctx, record, r);
          return {};
        });
        if (!entered) return fail(entered.error());
        if (!digest || *digest != (*terminal)->record.ResourcesSHA256) return fail(refusal);
      }
    }
    // An accepted restore with its gate still in place does not count as resolved yet.
    resolved = terminal->has_value() && !marker.present;
  }
  return resolved;
}

namespace {

// The restores of the data root as (profile, restore) names; an unlisted profile is returned
// in bad when its own listing or a name fails.
struct restoreListing {
  // A profile can be in both members: one bad operation name puts it into bad, while its
  // well-named restores are still listed.
  std::vector<std::pair<std::string, std::string>> restores;
  std::set<std::string> bad;
};

Result<std::optional<restoreListing>> listRestores(const std::string& root) {
  auto profiles = cacheClearNamesIfPresent(root + "/backups/cache-original-restore-v1", 1024);
  if (!profiles) return fail(profiles.error());
  if (!*profiles) return std::optional<restoreListing>();
  restoreListing out;
  for (const std::string& p : **profiles) {
    // A bad profile name has no profile that could be held for it, so it fails the whole listing.
    // A bad name one level down holds only its own profile.
    if (!isID(p)) return fail(cacheTerminalPendingError());
    auto ops = cacheClearNames(cacheRestoreProfileDir(root, p), 4);
    if (!ops) {
      out.bad.insert(p);
      continue;
    }
    for (const std::string& op : *ops) {
      if (!isID(op)) {
        out.bad.insert(p);
        continue;
      }
      out.restores.emplace_back(p, op);
    }
  }
  return std::optional<restoreListing>(std::move(out));
}

// One restore proven as at start-up: its record, the clear it names, and that clear's answer
// with the resources proved again.
Result<void> restoreStartupCheck(const Context& ctx, const std::string& root, const std::string& profileId,
                                 const std::string& restoreId) {
  auto restore = loadStartedCacheRestoreRecord(root, profileId, restoreId);
  if (!restore) return fail(restore.error());
  // A restore without a record has nothing to prove and holds nothing.
  if (!*restore) return {};
  auto clear = loadCacheClearRecord(root, profileId, (*restore)->record.ClearOperationID);
  if (!clear) return fail(clear.error());
  // The answer itself is dropped: a restore not yet resolved is a valid state at start-up, and
  // only an error counts.
  auto answer = cacheRestoreTerminalForClear(ctx, root, clear->sealed.bytes(), true, clear->record);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace

Result<std::set<std::string>> validateCacheRestoreFamilyStartup(const Context& ctx, const std::string& root) {
  std::set<std::string> held;
  auto listing = listRestores(root);
  if (!listing) return fail(listing.error());
  if (!*listing) return held;
  held = (*listing)->bad;
  // A restore that does not check out (a directory without its record, a leftover temporary
  // file, a proof that fails) holds its profile; the agent itself still starts.
  for (const auto& [profileId, restoreId] : (*listing)->restores) {
    // A cancellation returns an error and no set, so a partial result cannot be mistaken for the
    // full list of held profiles.
    if (auto e = ctx.err()) return fail(*e);
    if (!restoreStartupCheck(ctx, root, profileId, restoreId)) held.insert(profileId);
  }
  return held;
}

Result<std::set<std::string>> validateCacheTerminalProfiles(const Context& ctx, const std::string& root, Store& store) {
  std::set<std::string> held;
  auto listing = listRestores(root);
  if (!listing) return fail(listing.error());
  if (!*listing) return held;
  held = (*listing)->bad;
  for (const auto& [profileId, restoreId] : (*listing)->restores) {
    if (auto e = ctx.err()) return fail(*e);
    // The names are captured with initialisers because the pair comes from a structured binding,
    // which a lambda could not capture directly before C++20.
    auto check = [&, &profileId = profileId, &restoreId = restoreId]() -> Result<void> {
      const Error refusal = cacheTerminalPendingError();
      auto started = loadStartedCacheRestoreRecord(root, profileId, restoreId);
      if (!started) return fail(started.error());
      if (!*started) return {};
      const cacheRestoreLoaded* restore = &**started;
      auto clear = loadCacheClearRecord(root, profileId, restore->record.ClearOperationID);
      if (!clear) return fail(clear.error());
      auto terminal = loadCacheTerminalRecord(cacheRestoreOperationDir(root, profileId, restoreId),
                                              clear->sealed.bytes(), restore->sealed.bytes(), restore->record);
      if (!terminal) return fail(terminal.error());
      // Only an acceptance whose gate is still present goes on to the profile check. Without the
      // acceptance, or with the gate gone, no resolution is left half done.
      if (!*terminal) return {};
      cacheClearMarker marker = cacheClearActive(cacheClearOperationDir(root, profileId, clear->record.operationId));
      if (marker.error) return fail(*marker.error);
      if (!marker.present) return {};
      auto profile = getProfile(store, profileId);
      // The resolution belongs to a live profile; one that is missing or marked as deleted is
      // held.
      if (!profile || profile->deletedAt) return fail(refusal);
      // Removed before the profile is hashed, so a change of this field alone does not break the
      // match with the digest in the clear's backup.
      profile->runtimeVersion.reset();
      auto proof = cacheClearEvidence(ctx, clear->record);
      if (!proof) return fail(proof.error());
      // Copied out first, because the manifest is cleared before the comparison.
      const std::string config = proof->backup.configSha256;
      proof->backup.clear();
      SecureBuffer text = SecureBuffer::fromText(json::write(json::toValue(*profile)));
      if (cacheBackupSHA(text.bytes()) != config) return fail(refusal);
      return {};
    };
    if (!check()) held.insert(profileId);
  }
  // The loop looks at the context only before each check, so a cancellation during the last one is
  // caught here instead of being returned as a held profile.
  if (auto e = ctx.err()) return fail(*e);
  return held;
}

}  // namespace halvestra
