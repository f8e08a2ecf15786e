// The restore of the files a cache clear removed: the readiness check of the database, the
// request, and the restore itself, which re-creates every removed file from the clear's
// reconstruction under the write-ahead restore record, proving the whole layout before the
// first file and after the last and by identity between files. A repeated request of a cut
// restore takes it up from its record and the disk.
#include <chrono>
#include <mutex>

#include "cache/cache_clear_checks.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_record_io.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
#include "cache/cache_tree_stamps.h"
#include "cookies/export/cookie_export_task.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/fault_point.h"
#include "internal/base/scope_exit.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/cache_security.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_paths.h"
#include "runtime/manager.h"

namespace halvestra {
using namespace cacheio;

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

int64_t unixOf(std::chrono::steady_clock::time_point at) {
  const auto left = at - std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>((currentTime() + left).time_since_epoch()).count();
}

std::string parentName(const std::string& name) { return name.substr(0, name.find_last_of('/')); }

std::string profileText(const Profile& p) { return json::write(json::toValue(p)); }

// The SHA-256 of the profile as the backup encoded it: without its runtime version record.
std::string profileConfigDigest(const Profile& p) {
  Profile copy = p;
  copy.runtimeVersion.reset();
  SecureBuffer text = SecureBuffer::fromText(profileText(copy));
  std::string digest = cacheBackupSHA(text.bytes());
  text.wipe();
  return digest;
}

// A count query of the profile's rows: 0 passes, anything else (or a failed read) refuses.
Result<void> noRows(Database& db, std::string_view sql, const std::string& profileId) {
  const SqlValue id[] = {profileId};
  auto row = sql.find('?') == std::string_view::npos ? db.queryRow(sql) : db.queryRow(sql, id);
  if (!row || !*row || intOf((**row)[0]) != 0) return fail(cacheRestorePendingError());
  return {};
}

}  // namespace

Result<cacheRestoreRequest> parseCacheRestoreRequest(std::span<const uint8_t> body) {
  const Error refusal = cacheRestorePendingError();
  if (body.empty() || body.size() > 4096) return fail(refusal);
  SecureBuffer copy(body);
  if (!cookieTaskV2JSONValid(copy.view(), 4096,
                             {"format", "version", "profileId", "clearOperationId", "operationId",
                              "confirmRestoreOriginal"})) {
    return fail(refusal);
  }
  auto value = json::parse(copy.view());
  if (!value) return fail(refusal);
  cacheRestoreRequest r;
  if (!json::decodeInto(*value, r)) return fail(refusal);
  if (json::write(json::toValue(r)).size() > 4096) return fail(refusal);
  if (r.format != kCacheRestoreRequestFormat || r.version != 1 || !isID(r.profileId) || !isID(r.clearOperationId) ||
      !isID(r.operationId) || r.profileId == r.clearOperationId || r.profileId == r.operationId ||
      r.clearOperationId == r.operationId || !r.confirmRestoreOriginal) {
    return fail(refusal);
  }
  return r;
}

Result<Profile> CacheService::cacheRestoreSQL(const Context& ctx, const std::string& profileId) {
  if (auto e = ctx.err()) return fail(*e);
  return store.withConnection([&](Database& db) -> Result<Profile> {
    const Error refusal = cacheRestorePendingError();
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    Result<Profile> profile = [&]() -> Result<Profile> {
      const SqlValue id[] = {profileId};
      auto row = db.queryRow(std::string(profileQuery) + "id=?", id);
      if (!row || !*row) return fail(refusal);
      auto p = scanProfile(std::move(**row));
      if (!p || p->deletedAt || (p->browser != "chrome" && p->browser != "edge")) return fail(refusal);
      auto runtime = db.queryRow(
          "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
          "WHERE profile_id=?",
          id);
      if (!runtime) return fail(refusal);
      if (*runtime) {
        const Row& r = **runtime;
        p->runtimeVersion = ProfileRuntimeVersion{textOf(r[0]), textOf(r[1]), intOf(r[2]), textOf(r[3])};
      }
      if (auto r = noRows(db, "SELECT count(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", profileId); !r) {
        return fail(r.error());
      }
      if (auto r = noRows(db,
                          "SELECT count(*) FROM cookie_import_jobs WHERE profile_id=? AND input_version=2 AND "
                          "((state IN ('running','cancelling') AND stage IN ('worker_cleanup','publication_exchanging',"
                          "'exchange_cancelling','commit_exchanging','commit_cancelling')) OR (state='succeeded' AND "
                          "stage='commit_cleanup'))",
                          profileId);
          !r) {
        return fail(r.error());
      }
      if (auto r = ensureNoPendingTargetTasksTx(db, profileId, TargetTaskLevel::publishedTargets); !r)
        return fail(r.error());
      if (auto r = ensureNoPendingTargetTasksTx(db, profileId, TargetTaskLevel::stagedTrees); !r)
        return fail(r.error());
      // Export jobs are opened and judged by their sealed receipts.
      {
        bool pending = false;
        auto rows = db.forEachRow(
            "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,public_scope FROM cookie_export_jobs "
            "WHERE profile_id=?",
            std::span<const SqlValue>(id), [&](const Statement& st) -> Result<void> {
              Row row = st.currentRow();
              auto task = scanCookieExportTask(row);
              for (SqlValue& v : row) {
                if (auto* b = std::get_if<Blob>(&v)) secureWipe(b->data(), b->size());
              }
              if (!task) return fail(refusal);
              pending = task->envelope.Metadata.State == "cleanup_pending";
              task->clear();
              return pending ? fail(refusal) : Result<void>{};
            });
        if (!rows) return fail(rows.error());
      }
      // Rehearsal tasks are opened and judged by their sealed receipts: a copy awaiting cleanup,
      // or a row that does not open, refuses.
      for (const rehearsalTaskFamily* family : {&cookieRehearsalV2Family(), &persistentRehearsalFamily()}) {
        bool pending = false;
        auto rows = db.forEachRow(
            "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
                std::string(family->table) + " WHERE profile_id=?",
            std::span<const SqlValue>(id), [&](const Statement& st) -> Result<void> {
              Row row = st.currentRow();
              auto task = scanRehearsalTask(*family, row);
              for (SqlValue& v : row) {
                if (auto* b = std::get_if<Blob>(&v)) secureWipe(b->data(), b->size());
              }
              if (!task) return fail(refusal);
              task->clear();
              pending = task->envelope.Metadata.CleanupPending;
              return pending ? fail(refusal) : Result<void>{};
            });
        if (!rows) return fail(rows.error());
      }
      // The batch backups name their profiles inside their sealed metadata: any row at all may be
      // unfinished work on this profile's data.
      if (auto r = noRows(db, "SELECT count(*) FROM cookie_batch_backup_jobs", profileId); !r) return fail(r.error());
      return p;
    }();
    if (!profile) {
      (void)tx->rollback();
      return profile;
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return profile;
  });
}

std::optional<DataReservation> CacheService::reserveCacheRecovery(const std::string& profileId, const CancelFunc& cancel,
                                                                  const Error& refusal) {
  std::lock_guard lock(manager.mu);
  // A hold of unfinished data work (process id 0) does not refuse: the restore exists to settle it.
  auto held = manager.markProfileLocked({.profileId = profileId,
                                         .tests = {{ProfileTest::closing, refusal},
                                                   {ProfileTest::dataWork, refusal},
                                                   {ProfileTest::running, refusal},
                                                   {ProfileTest::starting, refusal},
                                                   {ProfileTest::liveProcessHold, refusal}},
                                         .task = DataTask{&tasks, cancel, refusal}});
  if (!held) {
    cancel();
    return std::nullopt;
  }
  return std::move(*held);
}

Result<cacheRestoreFacts> CacheService::restoreSelectedCacheChecked(const Context& ctx, std::span<const uint8_t> body) {
  cacheRestoreFacts facts;
  const Error refusal = cacheRestorePendingError();
  auto parsed = parseCacheRestoreRequest(body);
  if (!parsed || ctx.done()) return fail(refusal);
  const cacheRestoreRequest request = *parsed;
  const std::string& profileId = request.profileId;
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t t0Unix = nowUnix();
  auto [rctx, cancel] = withDeadline(ctx, t0 + std::chrono::seconds(120));
  auto reserved = reserveCacheRecovery(profileId, cancel, refusal);
  if (!reserved) return fail(refusal);
  ScopeExit release([&, cancelFn = cancel] {
    reserved->release();
    cancelFn();
  });
  facts.profileId = profileId;
  facts.clearOperationId = request.clearOperationId;
  facts.operationId = request.operationId;
  auto r = restoreOwned(rctx, request, t0Unix, *reserved, facts);
  if (!r) return fail(refusal);
  return facts;
}

Result<void> CacheService::restoreOwned(const Context& ctx, const cacheRestoreRequest& request, int64_t t0Unix,
                                        const DataReservation& held, cacheRestoreFacts& facts) {
  const Error refusal = cacheRestorePendingError();
  const std::string& profileId = request.profileId;
  auto reference = cacheRestoreSQL(ctx, profileId);
  if (!reference) return fail(reference.error());
  const std::string referenceText = profileText(*reference);
  // The clear: its record, or none when it was cut before its first one (it removed nothing).
  auto clear = loadCacheClearRecord(root, profileId, request.clearOperationId);
  if (!clear) return fail(clear.error());
  const cacheClearRecord& R = clear->record;
  const SecureBuffer& B = clear->sealed;
  if (R.attempted != R.removed && R.attempted != R.removed + 1) return fail(refusal);
  const std::string clearDir = cacheClearOperationDir(root, profileId, request.clearOperationId);

  // No clear record of the profile changed, every other clear is settled, and no data exchange
  // of the profile is pending.
  auto clearRecordCheck = [&]() -> Result<void> {
    auto settled = cacheOtherClearsSettled(ctx, root, profileId, request.clearOperationId);
    if (!settled || !*settled) return fail(refusal);
    auto loaded = loadCacheClearRecord(root, profileId, request.clearOperationId);
    if (!loaded || cacheClearActive(clearDir).error || loaded->recorded != clear->recorded ||
        !sameBytes(loaded->sealed.bytes(), B.bytes()) || !(loaded->record == R)) {
      return fail(refusal);
    }
    return ensureNoPendingProfilePublicationAfterCache(root, profileId);
  };
  // Under mu: not closing, the context live and, with gate, the reservation still this restore's.
  auto ownedLocked = [&](bool gate) { return !manager.closingLocked() && !ctx.done() && (!gate || held.heldLocked()); };
  auto ownership = [&]() -> Result<void> {
    if (auto e = ctx.err()) return fail(*e);
    auto again = cacheRestoreSQL(ctx, profileId);
    if (!again || profileText(*again) != referenceText) return fail(refusal);
    if (auto c = clearRecordCheck(); !c) return fail(refusal);
    std::lock_guard lock(manager.mu);
    if (manager.liveProcessHoldLocked(profileId) || !ownedLocked(true) || manager.runningLocked(profileId) ||
        manager.startingLocked(profileId)) {
      return fail(refusal);
    }
    return {};
  };
  if (auto e = ctx.err()) return fail(*e);
  if (auto o = ownership(); !o) return o;

  return withCacheSecurityAccess(ctx, [&]() -> Result<void> {
    // The evidence held for the whole restore.
    std::vector<cacheBackupReadLease> leases;
    auto hold = [&](const std::string& path) -> Result<void> {
      auto lease = openCacheBackupReadLease(path, false);
      if (!lease) return fail(lease.error());
      leases.push_back(std::move(*lease));
      return {};
    };
    const std::string backupDir = root + "/backups/cache-v1/" + profileId + "/" + request.clearOperationId;
    const std::string securityDir = root + "/backups/cache-security-v1/" + profileId + "/" + request.clearOperationId;
    if (clear->recorded) {
      if (auto h = hold(clearDir + "/" + std::string(kCacheClearRecordName)); !h) return h;
    }
    for (const std::string& path :
         {backupDir + "/" + std::string(kCacheBackupManifestName), backupDir + "/" + std::string(kCacheBackupArchiveName),
          securityDir + "/" + std::string(kCacheSecurityMetadataName)}) {
      if (auto h = hold(path); !h) return h;
    }
    // The evidence, the selection and the profile as backed up.
    auto proof = cacheClearEvidence(ctx, R);
    if (!proof) return fail(proof.error());
    ScopeExit wipeKey([&] { proof->backup.clear(); });
    const cacheBackupManifest& M = proof->backup;
    const cacheSecurityManifest& S = proof->security;
    cacheSelection categories;
    for (const cacheCategoryInventory& line : M.categories) categories.push_back(line.category);
    if (!cacheSelectionSupportedForRuntime(reference->runtimeVersion, categories, *reference)) return fail(refusal);
    if (profileConfigDigest(*reference) != M.configSha256) return fail(refusal);
    // The profile's user-data, the reconstruction and each of its entries.
    {
      auto lease = openCacheBackupReadLease(M.root, false);
      if (!lease) return fail(lease.error());
      if (lease->identity() != M.rootIdentity) return fail(refusal);
      leases.push_back(std::move(*lease));
    }
    const std::string X = root + "/backups/cache-reconstruction-v1/" + profileId + "/" + R.reconstructionId;
    auto reconstructionHolds = [&]() -> Result<void> {
      if (auto v = verifyCacheReconstruction(ctx, X, M); !v) return v;
      return restoreCacheCandidateSecurity(ctx, X, S.entries, false);
    };
    if (auto v = reconstructionHolds(); !v) return v;
    std::map<std::string, size_t> sourceLease;
    for (const cacheBackupEntry& e : M.entries) {
      auto path = cacheReconstructionPath(X, e.name);
      if (!path) return fail(path.error());
      if (auto h = hold(*path); !h) return h;
      sourceLease[e.name] = leases.size() - 1;
    }
    // The directories as they are now.
    auto baselineRead = cacheRestoreDirectoryBaseline(ctx, M, S);
    if (!baselineRead) return fail(baselineRead.error());
    std::map<std::string, cacheSecurityEntry> baseline = std::move(*baselineRead);
    std::vector<size_t> F;
    for (size_t i = 0; i < M.entries.size(); ++i) {
      if (!M.entries[i].directory) F.push_back(i);
    }
    auto livePath = [&](int64_t k) { return cacheReconstructionPath(M.root, M.entries[F[k]].name); };

    // 13 (looked at first). A restore of this request already on disk is taken up where it
    // stopped (its directory without a record yet, too); another restore of the same clear, or
    // a fifth restore of the profile, is refused.
    const std::string restoreBase = root + "/backups/cache-original-restore-v1";
    const std::string profileDir = cacheRestoreProfileDir(root, profileId);
    const std::string opDir = cacheRestoreOperationDir(root, profileId, request.operationId);
    std::optional<cacheRestoreLoaded> resumed;
    bool dirExists = false;
    {
      auto names = cacheClearNamesIfPresent(profileDir, 4);
      if (!names) return fail(names.error());
      const size_t count = *names ? (*names)->size() : 0;
      for (size_t i = 0; i < count; ++i) {
        const std::string& name = (**names)[i];
        if (!isID(name)) return fail(refusal);
        auto other = loadStartedCacheRestoreRecord(root, profileId, name);
        if (!other) return fail(other.error());
        if (name == request.operationId) {
          dirExists = true;
          if (*other) resumed = std::move(**other);
        } else if (*other && (*other)->record.ClearOperationID == request.clearOperationId) {
          return fail(refusal);
        }
      }
      if (!dirExists && count >= 4) return fail(refusal);
    }

    // The files to put back (n): the clear's removed ones, and the one its record shows attempted
    // when that file is gone from its place: the record is behind the disk by at most that file.
    // A resumed restore keeps the count its intent recorded.
    int64_t n = R.removed;
    std::map<std::string, std::string> identities;
    int64_t start = 0;
    if (resumed) {
      const cacheRestoreRecord& old = resumed->record;
      if (old.Completed || old.ClearOperationID != request.clearOperationId ||
          old.ClearSHA256 != cacheBackupSHA(B.bytes()) || old.FileCount < R.removed || old.FileCount > R.attempted ||
          old.Root != root || static_cast<int64_t>(F.size()) < old.FileCount) {
        return fail(refusal);
      }
      n = old.FileCount;
      for (int64_t k = 0; k < old.Restored; ++k) {
        auto path = livePath(k);
        if (!path) return fail(path.error());
        auto lease = openCacheBackupReadLease(*path, false);
        if (!lease) return fail(refusal);
        identities[M.entries[F[k]].name] = lease->identity();
        if (auto c = lease->close(); !c) return c;
      }
      if (cacheRestoreIdentityDigest(identities) != old.RestoredIdentitySHA256) return fail(refusal);
      start = old.Restored;
    } else if (R.attempted == R.removed + 1) {
      if (static_cast<int64_t>(F.size()) <= R.removed) return fail(refusal);
      auto path = livePath(R.removed);
      if (!path) return fail(path.error());
      auto st = platform::attributeStatus(*path);
      if (!st) return fail(st.error());
      if (st->kind == platform::EntryKind::Absent) n = R.removed + 1;
    }
    if (static_cast<int64_t>(F.size()) < n) return fail(refusal);
    // The file a cut creation may have left, there or not, is settled after the proofs below.
    std::string unsettled;
    if (resumed && resumed->record.Attempted == start + 1) unsettled = M.entries[F[start]].name;

    // The starting layout: everything but what the clear removed (and what came back) as recorded.
    if (auto v = verifyCacheRestoreLayout(ctx, n, start, identities, baseline, M, S, unsettled); !v) return v;
    facts.backupVerified = true;
    if (auto o = ownership(); !o) return o;

    // The marker holds the profile from here on, on disk before the record.
    {
      cacheClearMarker marker = cacheClearActive(clearDir);
      if (marker.error) return fail(*marker.error);
      if (!marker.present) {
        std::lock_guard lock(manager.mu);
        if (!ownedLocked(false)) return fail(refusal);
        auto fd = platform::createExclusiveFile(clearDir + "/" + std::string(kCacheClearMarkerName));
        if (!fd) return fail(fd.error());
        auto synced = platform::syncHandle(fd->fd());
        auto closed = fd->close();
        if (!synced) return synced;
        if (!closed) return closed;
        if (auto s = syncDir(clearDir); !s) return s;
      }
    }
    facts.cleanupPending = true;
    if (auto h = hold(clearDir + "/" + std::string(kCacheClearMarkerName)); !h) return h;

    // The restore directory and the intent.
    cacheRestoreRecord record;
    SecureBuffer last;
    bool haveLast = false;
    auto write = [&]() -> Result<void> {
      if (auto c = clearRecordCheck(); !c) return fail(refusal);
      cacheClearMarker marker = cacheClearActive(clearDir);
      if (!marker.present || marker.error) return fail(refusal);
      auto next = persistCacheRestoreRecord(opDir, haveLast ? &last : nullptr, record);
      if (!next) return fail(next.error());
      last.wipe();
      last = std::move(*next);
      haveLast = true;
      return {};
    };
    if (resumed) {
      record = resumed->record;
      last = std::move(resumed->sealed);
      haveLast = true;
    } else {
      for (const std::string& dir : {root + "/backups", restoreBase, profileDir}) {
        if (auto made = platform::createPrivateDirectory(dir); !made) {
          auto st = platform::attributeStatus(dir);
          if (!st || st->kind != platform::EntryKind::Directory) return fail(made.error());
        }
        if (!sameResolvedPath(dir)) return fail(refusal);
      }
      if (auto s = syncDir(root + "/backups"); !s) return s;
      if (auto s = syncDir(restoreBase); !s) return s;
      // A directory this request made before it was cut is its own; a new one is made otherwise.
      if (!dirExists) {
        if (auto made = platform::createPrivateDirectory(opDir); !made) return fail(made.error());
        if (auto s = syncDir(profileDir); !s) return s;
        faultPoint("cache_restore_after_directory");
      } else if (!sameResolvedPath(opDir)) {
        return fail(refusal);
      }
      auto identity = leaseIdentity(opDir, refusal);
      if (!identity) return fail(identity.error());
      const auto deadline = ctx.deadline();
      if (!deadline) return fail(refusal);
      record.Format = std::string(kCacheRestoreRecordFormat);
      record.Version = 1;
      record.ProfileID = profileId;
      record.ClearOperationID = request.clearOperationId;
      record.OperationID = request.operationId;
      record.Root = root;
      record.DirectoryIdentity = *identity;
      record.ClearSHA256 = cacheBackupSHA(B.bytes());
      record.CreatedUnix = t0Unix;
      record.ExpiresUnix = std::min(unixOf(*deadline), t0Unix + 120);
      if (record.ExpiresUnix <= record.CreatedUnix) return fail(refusal);
      record.FileCount = n;
      record.RestoredIdentitySHA256 = cacheRestoreIdentityDigest({});
      if (auto w = write(); !w) return w;
      faultPoint("cache_restore_after_intent");
    }
    facts.intentRecorded = true;
    facts.createCalls = facts.filesCreated = facts.filesVerified = facts.factsRecorded = record.Restored;

    auto securityOf = [&](const std::string& name) -> const cacheSecurityEntry* {
      for (const cacheSecurityEntry& s : S.entries) {
        if (s.name == name) return &s;
      }
      return nullptr;
    };
    // After a file is back (or a cut creation went), its parent is as before but for the times
    // that moved.
    auto parentSettled = [&](const std::string& name) -> Result<void> {
      const std::string parent = parentName(name);
      auto it = baseline.find(parent);
      if (it == baseline.end()) return fail(refusal);
      auto live = readCacheRestoreDirectory(M.root, parent);
      if (!live) return fail(live.error());
      cacheSecurityEntry want = it->second;
      want.accessed = live->accessed;
      want.written = live->written;
      if (!(want == *live)) return fail(refusal);
      it->second = std::move(*live);
      return {};
    };
    auto recordRestored = [&](int64_t k, const std::string& name, const std::string& identity) -> Result<void> {
      identities[name] = identity;
      facts.filesVerified = k + 1;
      if (auto p = parentSettled(name); !p) return p;
      record.Restored = k + 1;
      record.RestoredIdentitySHA256 = cacheRestoreIdentityDigest(identities);
      if (auto w = write(); !w) return w;
      facts.factsRecorded = record.Restored;
      return {};
    };

    // A creation that was cut: a file that is its copy in bytes and security entry is counted;
    // anything else there is that creation unfinished, and goes for a new one.
    if (!unsettled.empty()) {
      const int64_t k = start;
      const cacheBackupEntry& e = M.entries[F[k]];
      const cacheSecurityEntry* t = securityOf(e.name);
      if (!t) return fail(refusal);
      auto path = livePath(k);
      if (!path) return fail(path.error());
      auto st = platform::attributeStatus(*path);
      if (!st) return fail(st.error());
      if (st->kind != platform::EntryKind::Absent) {
        if (auto identity = acceptCacheRestoredFile(ctx, *path, e, *t)) {
          facts.createCalls = facts.filesCreated = k + 1;
          if (auto d = recordRestored(k, e.name, *identity); !d) return d;
          start = k + 1;
        } else {
          if (st->kind != platform::EntryKind::Regular) return fail(refusal);
          if (auto o = ownership(); !o) return o;
          const size_t slash = path->find_last_of('/');
          auto parent = platform::openCacheParent(path->substr(0, slash));
          if (!parent) return fail(parent.error());
          Result<void> removed = fail(refusal);
          {
            std::lock_guard lock(manager.mu);
            if (ownedLocked(true)) removed = platform::unlinkHeldEntry(parent->fd(), path->substr(slash + 1), *st);
          }
          if (removed) removed = platform::syncHandle(parent->fd());
          auto parentClosed = parent->close();
          if (!removed) return removed;
          if (!parentClosed) return parentClosed;
          if (auto p = parentSettled(e.name); !p) return p;
        }
      }
      if (auto v = verifyCacheRestoreLayout(ctx, n, start, identities, baseline, M, S); !v) return v;
    }

    // One file at a time. Before the first creation the layout is proven in full, between
    // stamps taken before and examined after; the later checks examine the same stamps, each
    // file created and its parent stamped as this restore left them, and after the last file
    // the full proofs run again.
    std::optional<cacheTreeStamps> layoutStamps;
    auto layoutHolds = [&](int64_t restored) -> Result<void> {
      if (!layoutStamps) {
        auto now = stampCacheLayout(M, n, restored, refusal);
        if (!now) return fail(now.error());
        if (auto v = verifyCacheRestoreLayout(ctx, n, restored, identities, baseline, M, S); !v) return v;
        layoutStamps = std::move(*now);
      }
      return layoutStamps->holds(ctx, refusal);
    };
    for (int64_t k = start; k < n; ++k) {
      const cacheBackupEntry& e = M.entries[F[k]];
      const cacheSecurityEntry* t = securityOf(e.name);
      if (!t) return fail(refusal);
      if (auto o = ownership(); !o) return o;
      if (auto v = layoutHolds(k); !v) return v;
      record.Attempted = k + 1;
      if (auto w = write(); !w) return w;
      faultPoint("cache_restore_after_attempt");
      if (auto o = ownership(); !o) return o;
      if (auto v = layoutHolds(k); !v) return v;
      auto path = livePath(k);
      if (!path) return fail(path.error());
      const size_t slash = path->find_last_of('/');
      auto parent = platform::openCacheParent(path->substr(0, slash));
      if (!parent) return fail(parent.error());
      Result<platform::FileHandle> created = fail(refusal);
      {
        std::lock_guard lock(manager.mu);
        if (ownedLocked(true)) {
          facts.createCalls += 1;
          created = platform::createHeldEntry(parent->fd(), path->substr(slash + 1));
        }
      }
      if (!created) return fail(created.error());
      facts.filesCreated += 1;
      auto identity = writeCacheRestoredFile(ctx, created->fd(), leases[sourceLease.at(e.name)].fd(), e, *t);
      // The stamp of the new file is the status its proof left.
      Result<platform::AttributeStatus> createdStatus = fail(refusal);
      if (identity) createdStatus = platform::handleAttributeStatus(created->fd());
      auto closed = created->close();
      // The new name reaches the disk with its directory.
      auto synced = platform::syncHandle(parent->fd());
      auto parentClosed = parent->close();
      if (!identity) return fail(identity.error());
      if (!createdStatus) return fail(createdStatus.error());
      if (!closed) return closed;
      if (!synced) return synced;
      if (!parentClosed) return parentClosed;
      faultPoint("cache_restore_after_create");
      if (auto d = recordRestored(k, e.name, *identity); !d) return d;
      faultPoint("cache_restore_after_fact");
      if (auto st = layoutStamps->settle(parentName(e.name), refusal); !st) return st;
      if (auto st = layoutStamps->addHeld(e.name, *path, *createdStatus, refusal); !st) return st;
    }

    // The directories' times, the innermost first.
    if (!record.DirectoriesVerified) {
      if (auto o = ownership(); !o) return o;
      if (auto v = verifyCacheRestoreLayout(ctx, n, record.Restored, identities, baseline, M, S); !v) return v;
      record.DirectoryIntent = true;
      if (auto w = write(); !w) return w;
      faultPoint("cache_restore_after_directory_intent");
      for (size_t i = S.entries.size(); i-- > 0;) {
        const cacheSecurityEntry& s = S.entries[i];
        auto it = baseline.find(s.name);
        if (it == baseline.end()) continue;
        if (auto o = ownership(); !o) return o;
        auto path = cacheReconstructionPath(M.root, s.name);
        if (!path) return fail(path.error());
        auto dir = openCacheSecurityFile(*path, true);
        if (!dir) return fail(dir.error());
        auto live = readCacheSecurityEntry(dir->fd(), s.name, dir->identity());
        if (!live || !sameCacheSecurityButAccess(it->second, *live)) return fail(refusal);
        Result<void> set = fail(refusal);
        {
          std::lock_guard lock(manager.mu);
          if (ownedLocked(false)) {
            set = platform::setCacheEntryTimes(dir->fd(), static_cast<int64_t>(s.accessed),
                                               static_cast<int64_t>(s.written));
          }
        }
        if (set) set = platform::syncHandle(dir->fd());
        // Read back at once: the later proofs leave the access time out.
        if (set) {
          auto back = readCacheSecurityEntry(dir->fd(), s.name, dir->identity());
          if (!back || !(*back == s)) set = fail(refusal);
        }
        auto closed = dir->close();
        if (!set) return set;
        if (!closed) return closed;
        it->second = s;
      }
      // Everything once more, then the directories recorded as proven.
      if (auto o = ownership(); !o) return o;
      if (auto v = verifyCacheRestoreLayout(ctx, n, record.Restored, identities, baseline, M, S); !v) return v;
      if (auto v = reconstructionHolds(); !v) return v;
      record.DirectoriesVerified = true;
      if (auto w = write(); !w) return w;
      faultPoint("cache_restore_after_directories_verified");
    }
    facts.directoriesVerified = true;
    // The leases, in the order taken.
    for (cacheBackupReadLease& lease : leases) {
      if (auto c = lease.close(); !c) return c;
    }
    facts.resourcesRetired = true;
    if (auto o = ownership(); !o) return o;
    {
      std::lock_guard lock(manager.mu);
      if (!ownedLocked(true)) return fail(refusal);
      record.Completed = true;
      record.FinishedUnix = std::max(nowUnix(), record.CreatedUnix);
      if (auto w = write(); !w) return w;
    }
    last.wipe();
    facts.completed = true;
    facts.checkedUnix = nowUnix();
    return {};
  });
}

}  // namespace halvestra
