#include "cache/cache_reconstruction.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <openssl/crypto.h>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/durable_files.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot_crypto.h"
#include "profiledata/tar.h"
#include "cache/cache_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

struct categoryPlace {
  std::string_view category;
  std::string_view directory;
  bool belowDefault;
};

// Where each category of a backup lives in a tree laid out like a user-data directory. The
// service worker's script cache is never backed up, so it has no place here.
constexpr categoryPlace kPlaces[] = {
    {"http_cache", "Cache", true},
    {"code_cache", "Code Cache", true},
    {"media_cache", "Media Cache", true},
    {"shader_cache", "ShaderCache", false},
    {"gr_shader_cache", "GrShaderCache", false},
    {"graphite_dawn_cache", "GraphiteDawnCache", false},
    {"gpu_persistent_cache", "GPUPersistentCache", false},
};

// Everything at or below a reconstruction folder must stay on the file system of the folder
// above it and be no mount root: the stand-in for a junction that would lead the tree elsewhere.
bool onAnchor(const platform::AttributeStatus& st, uint64_t device) {
  return st.device == device && !st.mountRoot;
}

Result<void> examinedDirectory(const std::string& path, uint64_t device) {
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Directory || !onAnchor(*st, device)) return fail(cacheReconstructionError());
  if (!cacheInventoryPhysicalIdentity(path, *st)) return fail(cacheReconstructionError());
  return {};
}

// Bytes read from the inner source are digested on their way through.
class DigestSource : public ByteSource {
 public:
  explicit DigestSource(ByteSource& inner) : inner_(inner) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    auto n = inner_.read(buffer);
    if (!n) return n;
    if (auto r = writeAll(digest_, std::span<const uint8_t>(buffer.data(), *n)); !r) return fail(r.error());
    return n;
  }
  std::string hex() { return hexEncode(digest_.finish()); }

 private:
  ByteSource& inner_;
  Sha256Sink digest_;
};

// Takes bytes and keeps only their digest.
class DigestSink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override { return digest_.write(bytes); }
  std::string hex() { return hexEncode(digest_.finish()); }

 private:
  Sha256Sink digest_;
};

// The path relative to the root ("." for the root itself).
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  return path.substr(root.size() + 1);
}

// Every directory and file under the root, the root included, must be one the manifest expects,
// of the expected kind, examined link-free on the root's file system; and every expected one
// must be there.
Result<void> walkReconstruction(const Context& ctx, const std::string& root, const std::map<std::string, bool>& expected) {
  auto anchor = platform::attributeStatus(parentOf(root));
  if (!anchor) return fail(anchor.error());
  if (anchor->kind != platform::EntryKind::Directory) return fail(cacheReconstructionError());
  size_t visited = 0;
  std::function<Result<void>(const std::string&)> visit = [&](const std::string& path) -> Result<void> {
    if (auto e = ctx.err()) return fail(*e);
    auto st = platform::attributeStatus(path);
    if (!st) return fail(st.error());
    auto want = expected.find(relativeTo(root, path));
    if (want == expected.end()) return fail(cacheReconstructionError());
    const auto kind = want->second ? platform::EntryKind::Directory : platform::EntryKind::Regular;
    if (st->kind != kind || !onAnchor(*st, anchor->device) || !cacheInventoryPhysicalIdentity(path, *st)) {
      return fail(cacheReconstructionError());
    }
    if (++visited > expected.size()) return fail(cacheReconstructionError());
    if (kind != platform::EntryKind::Directory) return {};
    auto listing = platform::DirectoryListing::open(path);
    if (!listing) return fail(listing.error());
    if (!listing->status().sameFile(*st)) return fail(cacheReconstructionError());
    for (;;) {
      if (auto e = ctx.err()) return fail(*e);
      auto names = listing->next(128);
      if (!names) return fail(names.error());
      if (names->empty()) return {};
      for (const std::string& name : *names) {
        if (auto r = visit(path + "/" + name); !r) return r;
      }
    }
  };
  if (auto r = visit(root); !r) return r;
  if (visited != expected.size()) return fail(cacheReconstructionError());
  return {};
}

bool sameLines(const std::vector<cacheCategoryInventory>& a, const std::vector<cacheCategoryInventory>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].category != b[i].category || a[i].present != b[i].present || a[i].fileCount != b[i].fileCount ||
        a[i].logicalBytes != b[i].logicalBytes) {
      return false;
    }
  }
  return true;
}

// Both lists by name, with what cannot match across two trees blanked: identities always, and
// the digests the manifest carries but a capture does not.
bool sameEntriesByName(std::vector<cacheBackupEntry> captured, std::vector<cacheBackupEntry> listed) {
  if (captured.size() != listed.size()) return false;
  for (auto& e : captured) e.identity.clear();
  for (auto& e : listed) {
    e.identity.clear();
    e.sha256.clear();
  }
  const auto byName = [](const cacheBackupEntry& a, const cacheBackupEntry& b) { return a.name < b.name; };
  std::sort(captured.begin(), captured.end(), byName);
  std::sort(listed.begin(), listed.end(), byName);
  return captured == listed;
}

// One file of the tree read through a lease: exactly its size, nothing after it, its digest.
Result<void> provenFile(const Context& ctx, const std::string& path, const cacheBackupEntry& entry) {
  auto lease = openCacheBackupReadLease(path, false);
  if (!lease) return fail(lease.error());
  FileSource source(lease->fd());
  DigestSink digest;
  const bool copied = static_cast<bool>(copyWithContext(ctx, digest, source, entry.size));
  uint8_t probe = 0;
  auto more = copied ? source.read(std::span<uint8_t>(&probe, 1)) : Result<size_t>(size_t{1});
  const bool closed = static_cast<bool>(lease->close());
  if (!copied || !more || *more != 0 || !closed || lease->info().size != entry.size || digest.hex() != entry.sha256) {
    return fail(cacheReconstructionError());
  }
  return {};
}

// Whether the reconstruction still owns the profile: run at the start, after creating the
// pending directory, after every file, before each verification and right before the commit, so
// that a shutdown, a cancellation, a changed profile, a started run or a changed runtime version
// stops it before anything is committed. It is the cache family's one ownership check; until the
// backup's categories are known the selection is empty and the selection rules are not asked.
struct reconstructionOwnership {
  CacheService& cache;
  const Context& ctx;
  const std::optional<ProfileRuntimeVersion>& runtime;
  const DataReservation& held;
  const cacheReconstructionState& state;
  cacheSelection categories;

  Result<void> recheck() const {
    return cacheOwnershipCheck(cache, ctx, state.profile, runtime, categories, held, cacheReconstructionError());
  }
};

// The profile record as canonical JSON, held in a buffer that wipes itself.
Result<SecureBuffer> encodeCanonicalProfile(const Profile& profile) {
  std::string text = json::write(json::toValue(profile));
  SecureBuffer bytes = SecureBuffer::fromText(text);
  OPENSSL_cleanse(text.data(), text.size());
  return bytes;
}

// Creates one directory or file below its parent, through a handle on the parent that is proven
// to be the directory examined: a parent swapped for a link in between cannot redirect it.
Result<platform::FileHandle> heldParent(const std::string& path, uint64_t device) {
  const std::string parent = parentOf(path);
  auto st = platform::attributeStatus(parent);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Directory || !onAnchor(*st, device) ||
      !cacheInventoryPhysicalIdentity(parent, *st)) {
    return fail(cacheReconstructionError());
  }
  auto fd = platform::openDirectoryHandle(parent);
  if (!fd) return fail(fd.error());
  auto held = platform::handleAttributeStatus(fd->fd());
  if (!held) return fail(held.error());
  if (!held->sameFile(*st)) return fail(cacheReconstructionError());
  return fd;
}

std::string leafOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

Result<void> makeDirectoryBelow(const std::string& path, uint64_t device) {
  auto parent = heldParent(path, device);
  if (!parent) return fail(parent.error());
  return platform::makeDirectoryAt(*parent, leafOf(path), path);
}

}  // namespace

Error cacheReconstructionError() {
  return Error::fromApi(apiError{422, "cache_reconstruction_unverified",
                                 "缓存隔离重建未完整核对；原缓存未覆盖或删除，部分隔离材料保留且不授予恢复清理权限"});
}

Result<std::string> cacheReconstructionPath(const std::string& root, std::string_view name) {
  if (!validateTarName(name)) return fail(cacheReconstructionError());
  // A trailing "/" would give a second name for the directory's own path; no entry of a cache
  // backup carries one.
  if (name.back() == '/') return fail(cacheReconstructionError());
  const size_t slash = name.find('/');
  const std::string_view category = name.substr(0, slash);
  const categoryPlace* place = nullptr;
  for (const categoryPlace& p : kPlaces) {
    if (p.category == category) place = &p;
  }
  if (!place) return fail(cacheReconstructionError());
  std::string path = root;
  if (place->belowDefault) path += "/Default";
  path += "/";
  path += place->directory;
  // The rest keeps its "/" separators: they are this system's own.
  if (slash != std::string_view::npos) {
    path += "/";
    path += name.substr(slash + 1);
  }
  if (!within(path, root) || !sameResolvedPath(path)) return fail(cacheReconstructionError());
  return path;
}

int64_t cacheReconstructionRoomBytes(int64_t entries, int64_t logicalBytes) {
  int64_t blocks = 0;
  int64_t sum = 0;
  if (entries < 0 || logicalBytes < 0 || __builtin_mul_overflow(entries, int64_t{4096}, &blocks) ||
      __builtin_add_overflow(logicalBytes, blocks, &sum)) {
    return -1;
  }
  return sum;
}

Result<std::string> cacheReconstructionBase(const std::string& dataRoot, const std::string& profileId) {
  if (!isID(profileId)) return fail(cacheReconstructionError());
  std::string folder;
  std::optional<platform::AttributeStatus> above;
  for (const std::string& part : {std::string(), std::string("backups"), std::string("cache-reconstruction-v1"),
                                  profileId}) {
    const std::string path = part.empty() ? dataRoot : folder + "/" + part;
    if (auto r = platform::ensurePrivateDirectory(path); !r) return fail(r.error());
    auto st = platform::attributeStatus(path);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Directory || !sameResolvedPath(path) ||
        !cacheInventoryPhysicalIdentity(path, *st)) {
      return fail(cacheReconstructionError());
    }
    if (part == profileId && !onAnchor(*st, above->device)) return fail(cacheReconstructionError());
    above = *st;
    folder = path;
  }

  auto listing = platform::DirectoryListing::open(folder);
  if (!listing) return fail(listing.error());
  if (!listing->status().sameFile(*above)) return fail(cacheReconstructionError());
  auto names = listing->next(5);
  if (!names) return fail(names.error());
  if (names->size() >= 4) return fail(cacheReconstructionError());
  for (const std::string& name : *names) {
    if (!isID(name)) return fail(cacheReconstructionError());
    if (auto r = examinedDirectory(folder + "/" + name, above->device); !r) return fail(r.error());
  }
  return folder;
}

Result<void> verifyCacheReconstruction(const Context& ctx, const std::string& rootPath,
                                       const cacheBackupManifest& manifest) {
  if (!validCacheBackupManifest(manifest)) return fail(cacheReconstructionError());
  // Relative paths are taken against the root's clean form.
  auto cleaned = absoluteClean(rootPath);
  if (!cleaned) return fail(cleaned.error());
  const std::string& root = *cleaned;
  std::map<std::string, bool> expected = {{".", true}, {"Default", true}};
  for (const cacheBackupEntry& e : manifest.entries) {
    auto path = cacheReconstructionPath(root, e.name);
    if (!path) return fail(path.error());
    if (!within(*path, root) || *path == root) return fail(cacheReconstructionError());
    if (!expected.emplace(relativeTo(root, *path), e.directory).second) return fail(cacheReconstructionError());
  }
  if (auto r = walkReconstruction(ctx, root, expected); !r) return r;

  cacheSelection categories;
  for (const cacheCategoryInventory& line : manifest.categories) categories.push_back(line.category);
  auto capture = captureCacheBackup(ctx, root, categories);
  if (!capture) return fail(capture.error());
  if (!sameLines(capture->categories, manifest.categories)) return fail(cacheReconstructionError());
  if (!sameEntriesByName(capture->entries, manifest.entries)) return fail(cacheReconstructionError());
  for (const cacheBackupEntry& e : manifest.entries) {
    if (e.directory) continue;
    auto path = cacheReconstructionPath(root, e.name);
    if (!path) return fail(path.error());
    if (auto r = provenFile(ctx, *path, e); !r) return r;
  }
  return capture->scan.verify();
}

Result<void> CacheService::reconstructCacheBackupReserved(const Context& ctx, const std::string& profileId,
                                                     const std::string& backupOperationId,
                                                     const std::optional<ProfileRuntimeVersion>& runtime,
                                                     const DataReservation& held, cacheReconstructionState& state) {
  cacheReconstructionFacts& facts = state.facts;
  facts = cacheReconstructionFacts{};
  reconstructionOwnership owner{*this, ctx, runtime, held, state};
  std::optional<cacheBackupReadLease> manifestLease;
  std::optional<cacheBackupReadLease> archiveLease;
  cacheBackupManifest manifest;

  auto work = [&]() -> Result<void> {
    if (state.profile.id != profileId || !isID(state.reconstructionId)) return fail(cacheReconstructionError());
    if (state.profile.browser != "chrome" && state.profile.browser != "edge") return fail(cacheReconstructionError());
    if (auto r = owner.recheck(); !r) return r;

    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string backupDir = root + "/backups/cache-v1/" + profileId + "/" + backupOperationId;
    if (auto r = verifyCacheBackup(ctx, backupDir, *userData, profileId, backupOperationId, manifest); !r) return r;

    cacheSelection categories;
    for (const cacheCategoryInventory& line : manifest.categories) categories.push_back(line.category);
    if (!cacheCategoriesSupportedForBrowser(state.profile.browser, categories)) return fail(cacheReconstructionError());
    auto supported = cacheSelectionSupportedForCurrentRuntime(ctx, categories, runtime, state.profile);
    if (!supported || !*supported) return fail(cacheReconstructionError());
    owner.categories = categories;

    {
      auto encoded = encodeCanonicalProfile(state.profile);
      if (!encoded) return fail(encoded.error());
      if (cacheBackupSHA(encoded->bytes()) != manifest.configSha256) return fail(cacheReconstructionError());
    }

    auto ml = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupManifestName), false);
    if (!ml) return fail(ml.error());
    manifestLease.emplace(std::move(*ml));
    auto al = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupArchiveName), false);
    if (!al) return fail(al.error());
    archiveLease.emplace(std::move(*al));
    {
      cacheBackupManifest second;
      if (auto r = verifyCacheBackup(ctx, backupDir, *userData, profileId, backupOperationId, second); !r) return r;
      if (!(second == manifest)) return fail(cacheReconstructionError());
    }

    auto folder = cacheReconstructionBase(root, profileId);
    if (!folder) return fail(folder.error());
    auto folderStatus = platform::attributeStatus(*folder);
    if (!folderStatus) return fail(folderStatus.error());
    const uint64_t device = folderStatus->device;

    const int64_t room = cacheReconstructionRoomBytes(static_cast<int64_t>(manifest.entries.size()),
                                                      cacheLogicalBytes(manifest.categories));
    if (auto r = checkDiskBudget(*folder, diskBudgetRequirement(room)); !r) return fail(r.error());

    const std::string pending = *folder + "/.pending-" + state.reconstructionId;
    {
      auto made = makeDirectoryBelow(pending, device);
      if (!made) return made;
    }
    facts.DirectoryCreated = true;
    facts.CleanupPending = true;
    auto pendingStatus = platform::attributeStatus(pending);
    if (!pendingStatus) return fail(pendingStatus.error());
    if (pendingStatus->kind != platform::EntryKind::Directory) return fail(cacheReconstructionError());
    if (auto r = makeDirectoryBelow(pending + "/Default", device); !r) return r;

    if (auto r = owner.recheck(); !r) return r;

    // One pass over the archive: the record stream decrypted, the tar read, every file
    // written and digested, the archive's own bytes digested beside.
    FileSource archiveFile(archiveLease->fd());
    DigestSource archiveBytes(archiveFile);
    BufferedSource buffered(archiveBytes);
    auto plain = newSnapshotDecryptReader(buffered, manifest.key.bytes());
    if (!plain) return fail(plain.error());
    TarReader tar(**plain, TarMode::cache);
    for (const cacheBackupEntry& entry : manifest.entries) {
      if (auto e = ctx.err()) return fail(*e);
      auto member = tar.next();
      if (!member) return fail(member.error());
      if (!*member) return fail(endOfInput());
      const char wantType = entry.directory ? '5' : '0';
      // The cache form of the reader refuses link names and every extended record but the name.
      if ((*member)->name != entry.name || (*member)->type != wantType || (*member)->size != entry.size) {
        return fail(cacheReconstructionError());
      }
      auto path = cacheReconstructionPath(pending, entry.name);
      if (!path) return fail(path.error());
      auto parent = heldParent(*path, device);
      if (!parent) return fail(parent.error());
      if (entry.directory) {
        if (auto r = platform::makeDirectoryAt(*parent, leafOf(*path), *path); !r) return r;
        continue;
      }
      auto file = platform::createExclusiveFileAt(*parent, leafOf(*path), *path);
      if (!file) return fail(file.error());
      FileSink out(file->fd());
      Sha256Sink digested(&out);
      TarEntrySource content(tar);
      std::optional<Error> failure;
      if (auto r = copyWithContext(ctx, digested, content, entry.size); !r) failure = r.error();
      if (const int err = failure ? 0 : faultFailure("cache_reconstruction_file_write")) {
        failure = systemError("write " + *path, err);
      }
      if (!failure) {
        if (auto r = out.flush(); !r) failure = r.error();
      }
      if (!failure) {
        if (auto r = platform::syncHandle(file->fd(), "flush " + *path); !r) failure = r.error();
      }
      if (auto r = file->close(*path); !r && !failure) failure = r.error();
      if (failure) return fail(*failure);
      if (hexEncode(digested.finish()) != entry.sha256) return fail(cacheReconstructionError());
      if (auto r = owner.recheck(); !r) return r;
    }
    {
      auto end = tar.next();
      if (!end || *end) return fail(cacheReconstructionError());
      uint8_t probe = 0;
      auto more = (*plain)->read(std::span<uint8_t>(&probe, 1));
      if (!more || *more != 0) return fail(cacheReconstructionError());
      if (archiveBytes.hex() != manifest.archiveSha256) return fail(cacheReconstructionError());
      // Writers cannot be kept out of the two backup files here, so the leases prove afterwards
      // that nobody wrote them while they were read.
      if (!manifestLease->unchanged() || !archiveLease->unchanged()) return fail(cacheReconstructionError());
    }

    // Children before their directories, so that no later entry moves a directory's time.
    for (auto it = manifest.entries.rbegin(); it != manifest.entries.rend(); ++it) {
      auto path = cacheReconstructionPath(pending, it->name);
      if (!path) return fail(path.error());
      if (auto r = platform::setEntryTimes(*path, it->modifiedNano); !r) return r;
    }
    // The times are on the disk, with everything else of the tree, before it is proven and
    // given its final name: a power cut after the commit cannot leave a reconstruction whose
    // entries or times the verification never saw.
    for (auto it = manifest.entries.rbegin(); it != manifest.entries.rend(); ++it) {
      auto path = cacheReconstructionPath(pending, it->name);
      if (!path) return fail(path.error());
      if (auto r = platform::flushEntry(*path, it->directory); !r) return r;
    }
    if (auto r = platform::flushEntry(pending + "/Default", true); !r) return r;
    if (auto r = platform::flushEntry(pending, true); !r) return r;
    // Nothing may touch the tree's root from here on; its change time tells if anything did.
    auto flushedStatus = platform::attributeStatus(pending);
    if (!flushedStatus) return fail(flushedStatus.error());

    if (auto r = owner.recheck(); !r) return r;
    if (auto r = verifyCacheReconstruction(ctx, pending, manifest); !r) return r;
    if (auto r = owner.recheck(); !r) return r;
    {
      auto again = platform::attributeStatus(pending);
      if (!again) return fail(again.error());
      if (again->kind != platform::EntryKind::Directory || !again->sameFile(*pendingStatus) ||
          again->ctimeNs != flushedStatus->ctimeNs || again->mtimeNs != flushedStatus->mtimeNs ||
          !onAnchor(*again, device) || !cacheInventoryPhysicalIdentity(pending, *again)) {
        return fail(cacheReconstructionError());
      }
    }
    if (auto r = verifyCacheReconstruction(ctx, pending, manifest); !r) return r;
    if (auto r = owner.recheck(); !r) return r;

    faultPoint("cache_reconstruction_before_commit");
    const std::string final = *folder + "/" + state.reconstructionId;
    {
      std::lock_guard lock(manager.mu);
      if (manager.closingLocked() || ctx.done() || !held.heldLocked()) {
        return fail(cacheReconstructionError());
      }
      if (auto r = profileFileOps().renameNoReplace(pending, final); !r) return r;
    }
    if (auto r = profileFileOps().syncDirectory(*folder); !r) return r;
    facts.Completed = true;
    facts.CleanupPending = false;
    return {};
  };

  Result<void> result = work();
  manifest.clear();
  for (std::optional<cacheBackupReadLease>* lease : {&manifestLease, &archiveLease}) {
    if (!*lease) continue;
    auto closed = (*lease)->close();
    if (!closed && result) {
      result = fail(closed.error());
      facts.CleanupPending = true;
    }
  }
  return result;
}

}  // namespace halvestra
