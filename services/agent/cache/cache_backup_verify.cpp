// Verification of a cache backup directory; see cache_backup_verify.h.
#include "cache/cache_backup_verify.h"

#include <algorithm>
#include <set>

#include "cache/cache_digest.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/text.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot_crypto.h"
#include "profiledata/tar.h"

namespace halvestra {
namespace {

// Decides whether a backup directory on disk still is the intact backup of one profile, operation
// and user-data directory. verifyCacheBackup wraps verifyInto, which leases the directory, opens
// and checks the sealed manifest, then reads the archive once through hashing, decryption and tar
// parsing. The manifest has to pass validCacheBackupManifest first, because its sizes, digests and
// entry order then drive the archive read. File digests are taken on a worker, so they are
// compared only after the archive has ended. The manifest reaches the caller only when every step
// has passed.
bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Eight hex digits, a colon at index 8 and sixteen more digits make 8 + 1 + 16 = 25 characters.
// The size test has to come first, since it keeps s[8] and both substr calls in range.
bool isIdentity(std::string_view s) {
  return s.size() == 25 && s[8] == ':' && isLowerHex(s.substr(0, 8), 8) && isLowerHex(s.substr(9), 16);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// Reads the whole file through the lease: exactly size bytes, nothing after them.
Result<SecureBuffer> readWhole(const cacheBackupReadLease& lease, int64_t size) {
  // The buffer has one spare byte so that growth shows: for size 100 it holds 101, and a longer
  // file gives got = 101, which fails the comparison below. A shorter file ends early at a zero
  // read and fails the same way.
  SecureBuffer bytes(static_cast<size_t>(size) + 1);
  FileSource source(lease.fd());
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = source.read(bytes.bytes().subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != static_cast<size_t>(size)) return fail(cacheBackupError());
  bytes.truncate(got);
  return bytes;
}

Result<void> verifyInto(const Context& ctx, const std::string& backupDir, const std::string& userData,
                        const std::string& profileId, const std::string& operationId, cacheBackupManifest& manifest) {
  if (ctx.done() || !isID(profileId) || !isID(operationId)) return fail(cacheBackupError());
  if (auto r = sameResolvedPath(backupDir); !r) return fail(r.error());

  auto dirLease = openCacheBackupReadLease(backupDir, false);
  if (!dirLease) return fail(dirLease.error());
  if (dirLease->info().kind != platform::EntryKind::Directory) return fail(cacheBackupError());
  // The stand-in for a junction: the directory and its files on the device of its parent, and
  // no mount root among them.
  auto parent = platform::attributeStatus(parentOf(backupDir));
  if (!parent) return fail(parent.error());
  const uint64_t device = parent->device;
  auto onDevice = [&](const cacheBackupReadLease& l) { return l.info().device == device && !l.info().mountRoot; };
  if (!onDevice(*dirLease)) return fail(cacheBackupError());
  {
    auto listing = platform::DirectoryListing::open(backupDir);
    if (!listing) return fail(listing.error());
    // The listing is opened by path, apart from the lease. This ties both to one directory, so the
    // names checked below are those of the leased one.
    if (!listing->status().sameFile(dirLease->info())) return fail(cacheBackupError());
    auto names = listing->next(3);
    if (!names) return fail(names.error());
    std::sort(names->begin(), names->end());
    // Two names are expected, so a third one read is enough to refuse. The names are sorted before
    // this comparison, which therefore relies on the archive's name sorting ahead of the
    // manifest's.
    if (*names != std::vector<std::string>{std::string(kCacheBackupArchiveName), std::string(kCacheBackupManifestName)}) {
      return fail(cacheBackupError());
    }
  }

  SecureBuffer sealed;
  {
    auto lease = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupManifestName), false);
    if (!lease) return fail(lease.error());
    const int64_t size = lease->info().size;
    if (!onDevice(*lease)) return fail(cacheBackupError());
    // The bounds come before readWhole, which allocates size + 1 bytes on the strength of this
    // number.
    if (lease->info().kind == platform::EntryKind::Directory || size < 1 || size > kCacheBackupMaxSealedManifestBytes) {
      return fail(cacheBackupError());
    }
    auto bytes = readWhole(*lease, size);
    if (!bytes) return fail(bytes.error());
    sealed = std::move(*bytes);
    if (auto r = lease->close(); !r) return r;
  }
  auto plain = secretstore::Unprotect(sealed.bytes());
  if (!plain) return fail(plain.error());
  if (plain->size() > kCacheBackupMaxManifestBytes) return fail(cacheBackupError());
  auto decoded = decodeCacheBackupManifest(plain->view());
  if (!decoded) return fail(decoded.error());
  // From here the caller's manifest holds the key, even if a later step fails; verifyCacheBackup
  // clears it then.
  manifest = std::move(*decoded);
  if (!validCacheBackupManifest(manifest)) return fail(cacheBackupError());
  {
    auto again = encodeCacheBackupManifest(manifest);
    if (!again) return fail(again.error());
    // Encoding the decoded manifest must give back the same bytes, so a different spelling of the
    // same content is refused.
    if (again->view() != plain->view()) return fail(cacheBackupError());
  }
  if (manifest.root != userData || manifest.profileId != profileId || manifest.operationId != operationId) {
    return fail(cacheBackupError());
  }
  {
    // An equal path is not enough: another directory may now stand at userData. Its identity must
    // be the one recorded when the backup was made.
    auto root = openCacheBackupReadLease(userData, false);
    if (!root) return fail(root.error());
    const std::string identity = root->identity();
    if (auto r = root->close(); !r) return r;
    if (identity != manifest.rootIdentity) return fail(cacheBackupError());
  }

  auto archive = openCacheBackupReadLease(backupDir + "/" + std::string(kCacheBackupArchiveName), false);
  if (!archive) return fail(archive.error());
  if (!onDevice(*archive) || archive->info().kind == platform::EntryKind::Directory ||
      archive->info().size != manifest.archiveBytes) {
    return fail(cacheBackupError());
  }
  // The layers are built in reading order: file, digest, buffer, decryption, tar. The digest sits
  // below the decryption, so it covers the encrypted bytes, which is what archiveSha256 is
  // compared with.
  FileSource file(archive->fd());
  // The archive's own digest is taken beside the decryption instead of after it.
  BackgroundSha256Source digested(file);
  // A quarter of the default keeps it on the heap, already faulted in; whole records bypass it.
  BufferedSource buffered(digested, size_t{256} << 10);
  auto plainStream = newSnapshotDecryptReader(buffered, manifest.key.bytes());
  if (!plainStream) return fail(plainStream.error());
  TarReader tar(**plainStream, TarMode::cache);
  // Each file's digest is taken on a worker beside the tar reader and compared once the
  // archive has been read to its end.
  BackgroundSha256 digests(true);
  // These point into manifest.entries, so the manifest must not change until the digests are
  // compared.
  std::vector<const std::string*> expected;
  for (const cacheBackupEntry& entry : manifest.entries) {
    if (auto e = ctx.err()) return fail(*e);
    // One member is taken per manifest entry, so the archive must keep the manifest's order. In
    // tar, type '5' is a directory and '0' a regular file.
    auto member = tar.next();
    if (!member) return fail(member.error());
    if (!*member) return fail(cacheBackupError());
    const TarEntry& m = **member;
    if (m.name != entry.name || m.type != (entry.directory ? '5' : '0') || m.size != entry.size) {
      return fail(cacheBackupError());
    }
    if (!entry.directory) {
      MarkedSha256Sink digest(digests, nullptr);
      TarEntrySource content(tar);
      if (auto r = copyWithContext(ctx, digest, content, entry.size); !r) return r;
      // The mark ends this file's digest. Directories add neither a mark nor an expected value,
      // which keeps marked[k] and expected[k] about the same file.
      digests.mark();
      expected.push_back(&entry.sha256);
    }
  }
  auto end = tar.next();
  if (!end) return fail(end.error());
  if (*end) return fail(cacheBackupError());
  // The tar end alone does not prove that the decrypted stream ends there; one more byte of
  // plaintext after it fails the backup.
  uint8_t probe = 0;
  auto after = (*plainStream)->read(std::span<uint8_t>(&probe, 1));
  if (!after) return fail(after.error());
  if (*after != 0) return fail(cacheBackupError());
  digests.finish();
  const auto& marked = digests.marked();
  if (marked.size() != expected.size()) return fail(cacheBackupError());
  for (size_t k = 0; k < expected.size(); ++k) {
    if (hexEncode(marked[k]) != *expected[k]) return fail(cacheBackupError());
  }
  // The archive digest covers only what has been read, so it is finished after the stream has
  // reached its end. Cancellation is asked last, so a cancelled run does not pass.
  if (hexEncode(digested.finish()) != manifest.archiveSha256 || ctx.done()) return fail(cacheBackupError());
  if (auto r = archive->unchanged(); !r) return r;
  if (auto r = archive->close(); !r) return r;
  if (auto r = dirLease->close(); !r) return r;
  return {};
}

}  // namespace

// For "shader_cache/PersistentCache/x" the slash is at 12 and the next segment matches, so it is
// refused, as is that directory itself. "shader_cache/PersistentCacheX" passes because whole
// segments are compared.
bool cacheBackupEntryAllowed(std::string_view name) {
  if (!validateTarName(name) || name.find('\\') != std::string_view::npos) return false;
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.substr(0, slash) != "shader_cache") return true;
  const std::string_view rest = name.substr(slash + 1);
  return !equalFoldAscii(rest.substr(0, rest.find('/')), "PersistentCache");
}

bool validCacheBackupManifest(const cacheBackupManifest& m) {
  if (m.format != kCacheBackupManifestFormat || m.version != 1) return false;
  if (!isID(m.profileId) || !isID(m.operationId) || m.profileId == m.operationId) return false;
  if (m.root.empty() || m.root.front() != '/') return false;
  if (auto clean = absoluteClean(m.root); !clean || *clean != m.root) return false;
  if (!isIdentity(m.rootIdentity) || !isLowerHex(m.configSha256, 64)) return false;
  if (m.createdUnix < 1 || m.key.bytes().size() != cacheBackupKey::kSize) return false;
  if (m.archiveBytes < kCacheBackupMinArchiveBytes || m.archiveBytes > kCacheBackupMaxArchiveBytes) return false;
  if (!isLowerHex(m.archiveSha256, 64)) return false;
  if (m.entries.size() > kCacheBackupMaxEntries) return false;

  // The recomputed lines start empty and in the order of m.categories, so the loop at the end can
  // compare them by index.
  cacheSelection names;
  std::vector<cacheCategoryInventory> recomputed;
  for (const cacheCategoryInventory& line : m.categories) {
    if (line.fileCount < 0 || line.logicalBytes < 0) return false;
    names.push_back(line.category);
    recomputed.push_back(cacheCategoryInventory{line.category});
  }
  if (!cacheSelectionValid(names)) return false;

  std::set<std::string> folded;
  std::set<std::string> directories;
  int64_t total = 0;
  for (const cacheBackupEntry& e : m.entries) {
    if (!cacheBackupEntryAllowed(e.name) || !isIdentity(e.identity)) return false;
    // The limit is tested by subtraction so that the sum cannot overflow: with a limit of 100 and
    // 90 used, a file of 11 exceeds the 10 left. total stays within the limit because it grows
    // only after this test.
    if (e.size < 0 || (!e.directory && e.size > kCacheBackupMaxFileBytes - total)) return false;
    // Names that differ only in ASCII letter case count as duplicates.
    if (!folded.insert(lowerAscii(e.name)).second) return false;
    const size_t slash = e.name.find('/');
    const std::string category = e.name.substr(0, slash);
    auto line = std::find_if(recomputed.begin(), recomputed.end(), [&](const auto& l) { return l.category == category; });
    if (line == recomputed.end()) return false;
    // A name without a slash is the category's own directory, and it alone marks the line present.
    // A deeper name needs its parent listed earlier: "a/b/c" is accepted only once "a/b" is in
    // directories, so parents come before children.
    if (slash == std::string::npos) {
      if (!e.directory) return false;
      line->present = true;
    } else if (!directories.contains(e.name.substr(0, e.name.rfind('/')))) {
      return false;
    }
    if (e.directory) {
      if (e.size != 0 || !e.sha256.empty()) return false;
      directories.insert(e.name);
    } else {
      if (!isLowerHex(e.sha256, 64)) return false;
      ++line->fileCount;
      line->logicalBytes += e.size;
      total += e.size;
    }
  }
  for (size_t i = 0; i < recomputed.size(); ++i) {
    const auto& a = m.categories[i];
    const auto& b = recomputed[i];
    if (a.present != b.present || a.fileCount != b.fileCount || a.logicalBytes != b.logicalBytes) return false;
  }
  return true;
}

Result<void> verifyCacheBackup(const Context& ctx, const std::string& backupDir, const std::string& userData,
                               const std::string& profileId, const std::string& operationId,
                               cacheBackupManifest& manifest) {
  manifest.clear();
  auto r = verifyInto(ctx, backupDir, userData, profileId, operationId, manifest);
  // Whatever verifyInto reported, such as a read error or a cancellation, is replaced by the one
  // verification error.
  if (!r) {
    manifest.clear();
    return fail(cacheBackupError());
  }
  return {};
}

}  // namespace halvestra
