// Writing one restored cache file and proving the whole layout of the selected caches against
// the clear's manifests, with the files not yet back left out, the ones back under their new
// identities and the directories as last seen. Access times are read back only right after the
// restore set them: any later ordinary read of a cache file or directory moves its access time,
// so the proofs that come later (between files, on a resume, at the resolution and at start-up)
// compare everything else.
#include <set>

#include "cache/cache_clear_checks.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_restore.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/handle_io.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_paths.h"

namespace halvestra {
namespace {

// Claims every byte as written and keeps none, so that a capture can be streamed through where
// only its success and its entries matter.
class DiscardSink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
};

// SHA-256 of exactly n bytes of the descriptor from offset 0.
Result<std::string> digestFromStart(const Context& ctx, int fd, int64_t n, ByteSink* copy) {
  // Rewinds first because callers hand over descriptors at any offset. Afterwards the descriptor
  // stands at n, and the callers read one more byte from there to find out whether the file is
  // longer than expected.
  if (auto r = platform::rewindHandle(fd, "seek"); !r) return fail(r.error());
  FileSource source(fd);
  Sha256Sink digest(copy);
  if (auto r = copyWithContext(ctx, digest, source, n); !r) return fail(r.error());
  return hexEncode(digest.finish());
}

}  // namespace

Result<cacheSecurityEntry> readCacheRestoreDirectory(const std::string& root, const std::string& name) {
  auto path = cacheReconstructionPath(root, name);
  if (!path) return fail(path.error());
  auto file = openCacheSecurityFile(*path, false);
  if (!file) return fail(file.error());
  // Kind and extra metadata are judged on the open descriptor, so the entry read below belongs to
  // the same object that was checked.
  if (file->status().kind != platform::EntryKind::Directory ||
      !verifyCacheClearExtraMetadata(file->fd(), file->status())) {
    (void)file->close();
    return fail(cacheRestorePendingError());
  }
  auto entry = readCacheSecurityEntry(file->fd(), name, file->identity());
  auto closed = file->close();
  if (!entry || !closed) return fail(cacheRestorePendingError());
  return entry;
}

Result<std::map<std::string, cacheSecurityEntry>> cacheRestoreDirectoryBaseline(const Context& ctx,
                                                                                const cacheBackupManifest& backup,
                                                                                const cacheSecurityManifest& security) {
  // Holds the live entry of each directory, keyed by name. Creating or removing a file moves its
  // directory's times, so these two may differ from the manifest, and nothing else may.
  std::map<std::string, cacheSecurityEntry> baseline;
  // The two manifests are parallel lists joined by index, so unequal lengths would pair a name
  // with another entry's security.
  if (security.entries.size() != backup.entries.size()) return fail(cacheRestorePendingError());
  for (size_t i = 0; i < backup.entries.size(); ++i) {
    if (!backup.entries[i].directory) continue;
    if (auto e = ctx.err()) return fail(*e);
    auto live = readCacheRestoreDirectory(backup.root, backup.entries[i].name);
    if (!live) return fail(cacheRestorePendingError());
    // Taking over the two live times makes the comparison cover all the other fields: a directory
    // with a new write time passes, one with another owner does not.
    cacheSecurityEntry want = security.entries[i];
    want.accessed = live->accessed;
    want.written = live->written;
    if (!(want == *live)) return fail(cacheRestorePendingError());
    baseline[backup.entries[i].name] = std::move(*live);
  }
  return baseline;
}

Result<void> cacheLayoutMatches(const Context& ctx, int64_t removed, int64_t restored,
                                const std::map<std::string, std::string>& identities,
                                const std::map<std::string, cacheSecurityEntry>& baseline,
                                const cacheBackupManifest& backup, const cacheSecurityManifest& security,
                                const Error& refusal, const std::string& unsettled) {
  // Works in three steps: builds the expected entries from the manifests, captures the live tree,
  // and compares the two by name. A mismatch gives the caller's refusal, so different callers can
  // share the check under their own error.
  if (security.entries.size() != backup.entries.size()) return fail(refusal);
  int64_t files = 0;
  for (const cacheBackupEntry& e : backup.entries) files += e.directory ? 0 : 1;
  // Both counts refer to files in manifest order, directories not counted, so 0 <= restored <=
  // removed <= files has to hold.
  if (restored < 0 || restored > removed || removed > files) return fail(refusal);
  // name -> (expected backup entry, expected security entry), the missing files left out.
  std::map<std::string, std::pair<cacheBackupEntry, cacheSecurityEntry>> expected;
  std::set<std::string> restoredNames;
  int64_t seen = 0;
  for (size_t i = 0; i < backup.entries.size(); ++i) {
    cacheBackupEntry e = backup.entries[i];
    cacheSecurityEntry t = security.entries[i];
    if (!e.directory) {
      const int64_t k = seen++;
      // Files from restored up to, but not including, removed are expected to be missing. With
      // five files, removed 3 and restored 1, files 1 and 2 are left out while 0, 3 and 4 must be
      // there. The unsettled file is neither required nor refused.
      if ((k >= restored && k < removed) || e.name == unsettled) continue;
    }
    // A file that was created again has a new identity, which has to go into both expected entries
    // since both are compared. Its name is kept for the looser security comparison below.
    if (auto id = identities.find(e.name); id != identities.end()) {
      e.identity = id->second;
      t.identity = id->second;
      restoredNames.insert(e.name);
    }
    // A directory is expected as last seen. The backup entry's modification time has to follow the
    // baseline's write time, or the comparison of the backup entries would still ask for the
    // manifest's.
    if (auto b = baseline.find(e.name); b != baseline.end()) {
      t = b->second;
      e.modifiedNano = static_cast<int64_t>(b->second.written);
    }
    // Copied out first: e is moved from in the same call, and the order in which arguments are
    // evaluated is not fixed.
    std::string name = e.name;
    expected.emplace(std::move(name), std::make_pair(std::move(e), std::move(t)));
  }
  cacheSelection categories;
  for (const cacheCategoryInventory& line : backup.categories) categories.push_back(line.category);
  auto capture = captureCacheBackup(ctx, backup.root, categories);
  if (!capture) return fail(refusal);
  DiscardSink discard;
  if (auto r = capture->write(ctx, discard); !r) return fail(refusal);
  // Counting the unsettled file apart makes the size test work either way: with ten expected
  // entries the capture may hold ten, or eleven with the unsettled one among them.
  size_t leftOut = 0;
  for (const cacheBackupEntry& got : capture->entries) leftOut += got.name == unsettled ? 1 : 0;
  // Equal counts, together with the lookup of each captured name below, rule out missing files as
  // well as extra ones.
  if (capture->entries.size() - leftOut != expected.size()) return fail(refusal);
  auto captured = captureCacheSecurity(ctx, *capture);
  if (!captured || captured->size() != capture->entries.size()) return fail(refusal);
  if (auto r = verifyCacheClearExtraCapture(ctx, *capture); !r) return fail(refusal);
  for (size_t i = 0; i < capture->entries.size(); ++i) {
    const cacheBackupEntry& got = capture->entries[i];
    if (got.name == unsettled) {
      if (got.directory) return fail(refusal);
      continue;
    }
    auto it = expected.find(got.name);
    if (it == expected.end() || !(got == it->second.first)) return fail(refusal);
    const cacheSecurityEntry& want = it->second.second;
    cacheSecurityEntry have = (*captured)[i];
    // Capturing has read the files and directories, so the access time is taken from the expected
    // entry and drops out.
    have.accessed = want.accessed;
    // A re-created file has a birth time of its own, which no call can set back.
    const bool same = restoredNames.contains(got.name) ? have.identity == want.identity && sameRestoredCacheSecurity(want, have)
                                                       : have == want;
    if (!same) return fail(refusal);
  }
  // A cancellation that comes after the last comparison is reported as such and not as a proven
  // layout.
  if (auto e = ctx.err()) return fail(*e);
  return {};
}

Result<void> verifyCacheRestoreLayout(const Context& ctx, int64_t removed, int64_t restored,
                                      const std::map<std::string, std::string>& identities,
                                      const std::map<std::string, cacheSecurityEntry>& baseline,
                                      const cacheBackupManifest& backup, const cacheSecurityManifest& security,
                                      const std::string& unsettled) {
  return cacheLayoutMatches(ctx, removed, restored, identities, baseline, backup, security,
                            cacheRestorePendingError(), unsettled);
}

namespace {

// The status, extra metadata, identity and security entry of a file at its restored state; the
// access time only where it was set just now.
Result<std::string> provenRestoredFile(int fd, const cacheBackupEntry& entry, const cacheSecurityEntry& security,
                                       bool accessTime) {
  // Reads the state from the descriptor and returns the identity found. The identity itself is not
  // judged, because a re-created file has one the manifest cannot know; it is returned for the
  // caller to use.
  const Error refusal = cacheRestorePendingError();
  auto st = platform::handleAttributeStatus(fd);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Regular || st->size != entry.size || !verifyCacheClearExtraMetadata(fd, *st)) {
    return fail(refusal);
  }
  const std::string identity = cacheBackupIdentity(*st);
  auto read = readCacheSecurityEntry(fd, entry.name, identity);
  if (!read) return fail(refusal);
  cacheSecurityEntry want = security;
  want.identity = identity;
  if (!accessTime) read->accessed = want.accessed;
  if (!sameRestoredCacheSecurity(want, *read)) return fail(refusal);
  return identity;
}

}  // namespace

Result<std::string> writeCacheRestoredFile(const Context& ctx, int fd, int sourceFd, const cacheBackupEntry& entry,
                                           const cacheSecurityEntry& security) {
  // The order matters: bytes first, then the read back, then owner, mode and times, then the
  // proof. Writing moves the modification time and reading the access time, so attributes set any
  // earlier would be lost again.
  const Error refusal = cacheRestorePendingError();
  FileSink sink(fd);
  auto copied = digestFromStart(ctx, sourceFd, entry.size, &sink);
  if (!copied) return fail(copied.error());
  {
    // The digest covers entry.size bytes only. A source of 11 bytes whose first 10 match an entry
    // of size 10 would pass it, so one more read must find the end.
    uint8_t extra = 0;
    FileSource source(sourceFd);
    auto n = source.read(std::span<uint8_t>(&extra, 1));
    if (!n || *n != 0) return fail(refusal);
  }
  if (*copied != entry.sha256) return fail(refusal);
  // The sink's bytes have to reach the descriptor before the sync and before the file is read
  // back.
  if (auto r = sink.flush(); !r) return fail(r.error());
  if (auto r = platform::syncHandle(fd); !r) return fail(r.error());
  faultPoint("cache_restore_during_create");
  if (auto e = ctx.err()) return fail(*e);
  // Hashes the target itself this time; the first digest only speaks for the bytes read from the
  // source.
  auto again = digestFromStart(ctx, fd, entry.size, nullptr);
  if (!again) return fail(refusal);
  if (*again != entry.sha256) return fail(refusal);
  if (auto e = ctx.err()) return fail(*e);
  if (auto r = applyCacheSecurityEntry(fd, security); !r) return fail(r.error());
  if (auto r = platform::syncHandle(fd); !r) return fail(r.error());
  // Nothing has read the file's content since the attributes were applied, so the access time can
  // be compared here.
  return provenRestoredFile(fd, entry, security, true);
}

Result<std::string> acceptCacheRestoredFile(const Context& ctx, const std::string& path, const cacheBackupEntry& entry,
                                            const cacheSecurityEntry& security) {
  // Judges a file that is already in place and writes nothing to it. The digest is taken by
  // reading the file, which may move its access time, so the proof leaves that time out.
  const Error refusal = cacheRestorePendingError();
  auto lease = openCacheBackupReadLease(path, false);
  if (!lease) return fail(refusal);
  auto digest = digestFromStart(ctx, lease->fd(), entry.size, nullptr);
  // Starts as the refusal, so a check that fails falls through to the close below and the lease is
  // closed on every path.
  Result<std::string> identity = fail(refusal);
  if (digest && *digest == entry.sha256) {
    uint8_t extra = 0;
    FileSource source(lease->fd());
    auto n = source.read(std::span<uint8_t>(&extra, 1));
    if (n && *n == 0) identity = provenRestoredFile(lease->fd(), entry, security, false);
  }
  const bool closed = lease->close().has_value();
  if (!identity || !closed) return fail(refusal);
  return identity;
}

}  // namespace halvestra
