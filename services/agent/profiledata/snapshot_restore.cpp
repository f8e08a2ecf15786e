/*
 * Serves the profile data service's snapshot calls: restore, create, preview and list. The first
 * three reserve the profile through the manager and take the profile record and runtime version
 * from that gate, while listing only checks that the profile exists. A restore checks manifest,
 * compatibility, archive and disk budget before it snapshots the current data, then extracts into
 * a staging directory and hands that to publication. Until publication commits, a guard removes
 * the staging directory on each way out. The outcome carries ids and error together, so a failed
 * restore can still name its before-restore snapshot.
 */
#include "profiledata/snapshot_restore.h"

#include "core/data_root.h"
#include "core/ids.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "internal/platform/paths.h"
#include "profiledata/profile_data_service.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Owns the staging directory until path is cleared. The removal result is dropped because a
// destructor has no caller to report it to.
struct StagingGuard {
  std::string root;
  std::string path;
  ~StagingGuard() {
    if (!path.empty()) (void)safeRemoveSnapshotTree(root, path);
  }
};

// The answer to a preview whose manifest is not there: no snapshot of that id, or a snapshot
// folder that lost its manifest (which the listing shows as invalid).
Error missingSnapshot(const std::string& root, const std::string& profileId, const std::string& snapshotId) {
  auto dir = snapshotDirectory(root, profileId, snapshotId);
  if (!dir) return dir.error();
  auto st = platform::entryStatus(*dir);
  if (!st) return st.error();
  // Any other kind, such as an ordinary file under that name, falls through to the 404.
  if (st->kind == platform::EntryKind::Directory) {
    return Error::fromApi(apiError{422, "snapshot_corrupt", "快照校验失败，原环境未修改"});
  }
  return Error::fromApi(apiError{404, "not_found", "记录不存在"});
}

}  // namespace

SnapshotRestoreOutcome restoreSnapshotCore(const Context& ctx, const std::string& root,
                                           const std::optional<ProfileRuntimeVersion>& runtime,
                                           const std::string& snapshotId, const Profile& profile,
                                           const std::string& beforeSnapshotId) {
  SnapshotRestoreOutcome out;
  out.profileId = profile.id;
  out.snapshotId = snapshotId;
  // Copies out as filled so far, so an error after the before-restore snapshot still returns that
  // snapshot's id.
  auto failWith = [&](Error e) {
    out.error = std::move(e);
    return out;
  };

  auto read = readSnapshotManifest(root, profile.id, snapshotId);
  if (!read) return failWith(read.error());
  if (auto r = checkSnapshotCompatible(read->manifest, profile, runtime); !r) return failWith(r.error());
  // With no destination and no tree to fill, this pass only checks the archive, so a damaged one
  // is refused before the current data is snapshotted.
  if (auto r = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr, nullptr,
                                             read->manifest);
      !r) {
    return failWith(Error::fromApi(apiError{422, "snapshot_corrupt", "快照校验失败，原环境未修改"}));
  }
  auto userData = profileDataPath(root, profile.id);
  if (!userData) return failWith(userData.error());
  auto current = scanProfileTree(ctx, *userData);
  if (!current) return failWith(current.error());
  auto parent = restoreParent(root, profile.id);
  if (!parent) return failWith(parent.error());
  if (auto r = platform::createPrivateDirectories(*parent); !r) return failWith(r.error());
  // Budgeted from both sizes, the current data and the snapshot's plain bytes, and asked ahead of
  // the before-restore snapshot, which itself takes space.
  if (auto r = checkDiskBudget(*parent, diskBudgetRequirement(current->bytes, read->manifest.plainBytes)); !r) {
    return failWith(r.error());
  }

  auto before = createSnapshotWithID(ctx, root, profile, runtime, "before_restore",
                                     beforeSnapshotId.empty() ? newID() : beforeSnapshotId);
  if (!before) return failWith(before.error());
  out.beforeSnapshotId = before->id;
  if (auto e = ctx.err()) return failWith(*e);

  const std::string staging = *parent + "/.restore-" + newID();
  if (auto r = platform::createPrivateDirectory(staging); !r) return failWith(r.error());
  // Declared only once the directory exists; each return below runs it, and it removes the
  // directory unless publication committed.
  StagingGuard guard{root, staging};
  // The archive is read from disk a second time here, so it is checked again rather than relying
  // on the first pass.
  if (auto r = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), &staging, nullptr,
                                             read->manifest);
      !r) {
    return failWith(snapshotExtractionError(
        r.error(), Error::fromApi(apiError{422, "snapshot_corrupt", "快照解密或展开失败，原环境未修改"})));
  }
  read->key.wipe();
  // Every directory of the staged copy reaches the disk before the copy is moved into place.
  if (auto r = syncTreeDirectories(staging); !r) return failWith(r.error());
  // The parent holds the staging directory's own name, which is an entry outside the staged tree.
  if (auto r = profileFileOps().syncDirectory(*parent); !r) return failWith(r.error());
  if (auto e = ctx.err()) return failWith(*e);

  PublicationResult published = publishPreparedProfileDataWithCompensationCheckpoint(
      ctx, root, profile.id, staging, nullptr, snapshotId, nullptr);
  // A commit can come with an error: the path is given up on the commit alone, and the error is
  // still returned below.
  if (published.committed) guard.path.clear();
  if (published.error) return failWith(*published.error);
  return out;
}

SnapshotRestoreOutcome ProfileDataService::restoreProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                       const std::string& snapshotId,
                                                       const std::string& beforeSnapshotId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) {
    SnapshotRestoreOutcome out;
    out.profileId = profileId;
    out.snapshotId = snapshotId;
    out.error = gate.error();
    return out;
  }
  SnapshotRestoreOutcome out =
      restoreSnapshotCore(ctx, root, gate->runtimeVersion, snapshotId, gate->profile, beforeSnapshotId);
  // The core has returned, so its staging guard has already run while the gate was held.
  gate->release();
  return out;
}

Result<SnapshotInfo> ProfileDataService::createProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                    const std::string& snapshotId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  auto info = createSnapshotWithID(ctx, root, gate->profile, gate->runtimeVersion, "manual",
                                   snapshotId.empty() ? newID() : snapshotId);
  gate->release();
  return info;
}

Result<SnapshotPreview> ProfileDataService::previewProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                        const std::string& snapshotId) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  // Run as a lambda so that its early returns all lead to the release below.
  auto preview = [&]() -> Result<SnapshotPreview> {
    auto read = readSnapshotManifest(root, profileId, snapshotId);
    if (!read) {
      if (platform::isFileNotFound(read.error())) return fail(missingSnapshot(root, profileId, snapshotId));
      return fail(read.error());
    }
    // previewSnapshot gets only ids, so the key from this read is not needed again.
    read->key.wipe();
    if (auto r = checkSnapshotCompatible(read->manifest, gate->profile, gate->runtimeVersion); !r) {
      return fail(r.error());
    }
    return previewSnapshot(ctx, root, profileId, snapshotId);
  }();
  gate->release();
  return preview;
}

Result<std::vector<SnapshotInfo>> ProfileDataService::listProfileSnapshots(const std::string& profileId) {
  auto profile = manager.getProfile(profileId);
  if (!profile) return fail(profile.error());
  return listSnapshots(root, profileId);
}

}  // namespace halvestra
