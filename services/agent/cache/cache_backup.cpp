// The pieces of a cache backup; see cache_backup.h.
#include "cache/cache_backup.h"

#include <sys/sysmacros.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "cache/cache_digest.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/text.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/tar.h"

namespace halvestra {
namespace {

// Uppercase digits fail, so one value has only one accepted spelling.
bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// Overwrites the text of a JSON string value in place: the value is dropped right after, and
// its buffer must not go back to the allocator holding a key.
void wipeJsonString(const json::Value& v) {
  if (v.kind() != json::Kind::String) return;
  auto& text = const_cast<std::string&>(v.asString());
  secureWipe(text.data(), text.size());
}

// Overwrites the characters before clearing, since clear alone changes the length and leaves the
// old bytes in the buffer.
void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// The tar writer's content calls as a sink, for the exact-length copy.
class TarDataSink : public ByteSink {
 public:
  explicit TarDataSink(TarWriter& tar) : tar_(tar) {}
  // Reports the full length on success, because a failed writeData is passed on as an error and a
  // short write is not reported.
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    if (auto r = tar_.writeData(bytes); !r) return fail(r.error());
    return bytes.size();
  }

 private:
  TarWriter& tar_;
};

bool sameLine(const cacheCategoryInventory& a, const cacheCategoryInventory& b) {
  return a.category == b.category && a.present == b.present && a.fileCount == b.fileCount &&
         a.logicalBytes == b.logicalBytes;
}

// Compares line by line in order and also fails on different lengths, so the same categories in
// another order are not equal.
bool sameLines(const std::vector<cacheCategoryInventory>& a, const std::vector<cacheCategoryInventory>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameLine);
}

}  // namespace

Error cacheBackupError() {
  return Error::fromApi(
      apiError{422, "cache_backup_unverified", "选定缓存备份未完整核对；未删除原缓存，未完成归档保留且不授予清理权限"});
}

// ---- Request -------------------------------------------------------------------------------

Result<cacheBackupRequest> parseCacheBackupRequest(std::span<const uint8_t> document) {
  // Size comes first, so that nothing empty or oversized is copied or parsed. The strict key check
  // then precedes decoding, and all failures share one error.
  if (document.empty() || document.size() > kCacheBackupRequestLimit) return fail(cacheBackupError());
  SecureBuffer copy(document);
  if (!cookieTaskV2JSONValid(copy.view(), kCacheBackupRequestLimit,
                             {"format", "version", "profileId", "operationId", "categories", "strategy",
                              "confirmEncryptedBackup"})) {
    return fail(cacheBackupError());
  }
  auto value = json::parse(copy.view());
  if (!value) return fail(cacheBackupError());
  cacheBackupRequest request;
  if (!json::decodeInto(*value, request)) return fail(cacheBackupError());
  // The confirmation must be true, not merely present, and the profile and operation ids must
  // differ.
  if (request.format != kCacheBackupRequestFormat || request.version != 1 || !isID(request.profileId) ||
      !isID(request.operationId) || request.profileId == request.operationId ||
      request.strategy != kCacheBackupStrategy || !request.confirmEncryptedBackup ||
      !cacheSelectionValid(request.categories)) {
    return fail(cacheBackupError());
  }
  // The decoded request is encoded again to make sure its own written form also stays within the
  // limit.
  std::string again = json::write(json::toValue(request));
  const bool fits = again.size() <= kCacheBackupRequestLimit;
  wipeString(again);
  if (!fits) return fail(cacheBackupError());
  return request;
}

// ---- Digest --------------------------------------------------------------------------------

std::string cacheBackupSHA(std::span<const uint8_t> bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return hexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

std::string cacheBackupSHA(std::string_view bytes) {
  return cacheBackupSHA(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- Key -----------------------------------------------------------------------------------

cacheBackupKey::cacheBackupKey(std::span<const uint8_t> bytes) {
  // A wrong length does not raise an error here; the key simply stays absent. Callers that need to
  // tell the difference must check the size first, as fromJson does.
  if (bytes.size() != kSize) return;
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  present_ = true;
}

cacheBackupKey::cacheBackupKey(const cacheBackupKey& o) : bytes_(o.bytes_), present_(o.present_) {}

cacheBackupKey& cacheBackupKey::operator=(const cacheBackupKey& o) {
  if (this != &o) {
    bytes_ = o.bytes_;
    present_ = o.present_;
  }
  return *this;
}

// Moving copies the bytes and then wipes the source, so only one object holds the key afterwards
// and the source reads as absent.
cacheBackupKey::cacheBackupKey(cacheBackupKey&& o) noexcept : bytes_(o.bytes_), present_(o.present_) { o.wipe(); }

cacheBackupKey& cacheBackupKey::operator=(cacheBackupKey&& o) noexcept {
  if (this != &o) {
    bytes_ = o.bytes_;
    present_ = o.present_;
    o.wipe();
  }
  return *this;
}

// The key is marked present only after the random source reports success, so a failed draw can
// never hand out a usable key.
Result<cacheBackupKey> cacheBackupKey::random() {
  cacheBackupKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) != 1) return fail("random source failed");
  key.present_ = true;
  return key;
}

// An absent key yields an empty span, so callers can see from the size that there is nothing to
// encrypt with.
std::span<const uint8_t> cacheBackupKey::bytes() const {
  if (!present_) return {};
  return std::span<const uint8_t>(bytes_.data(), kSize);
}

void cacheBackupKey::wipe() {
  secureWipe(bytes_.data(), bytes_.size());
  present_ = false;
}

// The bytes are compared in constant time, so the duration does not tell how many leading bytes
// agree. Whether a key is present is compared first and is not hidden.
bool cacheBackupKey::operator==(const cacheBackupKey& o) const {
  if (present_ != o.present_) return false;
  return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0;
}

json::Value cacheBackupKey::toJson() const { return json::Value(base64Encode(bytes())); }

Result<cacheBackupKey> cacheBackupKey::fromJson(const json::Value& v) {
  if (v.kind() != json::Kind::String) return fail("archive key is not text");
  auto raw = base64Decode(v.asString());
  if (!raw) return fail("archive key is not base64");
  // The decoded bytes move into a wiping buffer and the plain vector is overwritten before the
  // length check, so that a refusal also leaves no key bytes in it.
  SecureBuffer held(*raw);
  secureWipe(raw->data(), raw->size());
  if (held.size() != kSize) return fail("archive key is not 32 bytes");
  return cacheBackupKey(held.bytes());
}

// ---- Manifest ------------------------------------------------------------------------------

bool cacheBackupManifest::operator==(const cacheBackupManifest& o) const {
  // Category lines go through sameLines, which compares them field by field and in order; the key
  // comparison comes last.
  return format == o.format && version == o.version && profileId == o.profileId && operationId == o.operationId &&
         root == o.root && rootIdentity == o.rootIdentity && configSha256 == o.configSha256 &&
         createdUnix == o.createdUnix && sameLines(categories, o.categories) && entries == o.entries &&
         archiveBytes == o.archiveBytes && archiveSha256 == o.archiveSha256 && key == o.key;
}

void cacheBackupManifest::clear() {
  // The key is wiped explicitly, so its erasure does not rest on what the assignment below does
  // with the old bytes.
  key.wipe();
  *this = cacheBackupManifest{};
}

// Relies on the key being the last member of the encoded object and fails if it is not; a field
// added after the key in the manifest's JSON mapping would therefore break every encoding.
Result<SecureBuffer> encodeCacheBackupManifest(const cacheBackupManifest& manifest) {
  json::Value v = json::toValue(manifest);
  if (v.kind() != json::Kind::Object || v.members().empty() || v.members().back().first != "key") {
    return fail("manifest encoding has no key");
  }
  // The exact length first, with a stand-in of the key's length, so that the real text is
  // written into one buffer that never moves (and leaves no copy of the key behind).
  json::Value& keyValue = v.members().back().second;
  // A 32-byte key is 44 base64 characters, so the measuring pass writes 44 letters A in its place
  // and gets the same total length.
  const size_t keyLength = keyValue.asString().size();
  json::Value real = std::move(keyValue);
  keyValue = json::Value(std::string(keyLength, 'A'));
  const size_t length = json::write(v).size();
  keyValue = std::move(real);
  std::string text;
  text.reserve(length + 1);
  json::writeTo(text, v);
  // Both remaining plain copies, the JSON value and the text, are wiped once they have served;
  // only the returned buffer still holds the key.
  wipeJsonString(keyValue);
  SecureBuffer out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  secureWipe(text.data(), text.size());
  return out;
}

Result<cacheBackupManifest> decodeCacheBackupManifest(std::string_view plain) {
  auto v = json::parse(plain);
  if (!v) return fail(v.error());
  cacheBackupManifest m;
  auto decoded = json::decodeInto(*v, m);
  // The parsed key text is wiped whether or not decoding succeeded. The name is matched without
  // regard to ASCII case and the loop does not stop at the first hit, so a duplicate or a
  // differently cased member is wiped too.
  if (v->kind() == json::Kind::Object) {
    for (const auto& [name, member] : v->members()) {
      if (equalFoldAscii(name, "key")) wipeJsonString(member);
    }
  }
  if (!decoded) {
    // A failed decoding may already have filled in the key, so the partial manifest is cleared
    // before the error is returned.
    m.clear();
    return fail(decoded.error());
  }
  return m;
}

// The status keeps the major number in the upper 32 bits and the minor in the lower; makedev joins
// them into the system's form. On Linux, device 8:1 with inode 255 becomes
// "00000801:00000000000000ff". The text is 25 characters long, so it fits the buffer with its
// terminator.
std::string cacheBackupIdentity(const platform::AttributeStatus& status) {
  const auto dev = static_cast<uint32_t>(makedev(static_cast<unsigned>(status.device >> 32),
                                                 static_cast<unsigned>(status.device & 0xFFFFFFFFu)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x:%016llx", dev, static_cast<unsigned long long>(status.inode));
  return buf;
}

// ---- Read lease ----------------------------------------------------------------------------

cacheBackupReadLease::~cacheBackupReadLease() = default;

cacheBackupReadLease::cacheBackupReadLease(cacheBackupReadLease&& o) noexcept = default;

cacheBackupReadLease& cacheBackupReadLease::operator=(cacheBackupReadLease&& o) noexcept = default;

// Reads the status through the held descriptor and not through the path, so a file renamed or
// replaced at that path cannot stand in for the opened one.
Result<platform::AttributeStatus> cacheBackupReadLease::reread() const {
  if (file_.fd() < 0) return fail(cacheBackupError());
  auto st = platform::handleAttributeStatus(file_.fd());
  if (!st) return fail(cacheBackupError());
  return st;
}

// Compares the held file's present status with the one taken at opening. The change time is
// included because a writer can set the modification time back, but an ordinary call cannot do so
// with the change time.
Result<void> cacheBackupReadLease::unchanged() const {
  auto st = reread();
  if (!st) return fail(st.error());
  if (!st->sameFile(info_) || st->kind != info_.kind || st->size != info_.size || st->mtimeNs != info_.mtimeNs ||
      st->ctimeNs != info_.ctimeNs) {
    return fail(cacheBackupError());
  }
  return {};
}

Result<void> cacheBackupReadLease::close() {
  if (auto r = file_.close(); !r) return fail(cacheBackupError());
  return {};
}

// Opens first and checks the opened handle, so the checked item is the one that will be read.
// Refused links become the backup error, while other opening errors pass through unchanged.
Result<cacheBackupReadLease> openCacheBackupReadLease(const std::string& path, bool /*allowDelete*/) {
  auto fd = platform::openReadHandle(path);
  if (!fd) {
    if (is<platform::LinkRefused>(fd.error())) return fail(cacheBackupError());
    return fail(fd.error());
  }
  cacheBackupReadLease lease;
  lease.file_ = std::move(*fd);
  auto st = platform::handleAttributeStatus(lease.file_.fd());
  if (!st) return fail(cacheBackupError());
  // A regular file must have exactly one link, since a second name would let it be changed from
  // elsewhere. Directories are exempt because their link count commonly grows with their
  // subdirectories.
  if (st->kind != platform::EntryKind::Directory && (st->kind != platform::EntryKind::Regular || st->links != 1)) {
    return fail(cacheBackupError());
  }
  lease.info_ = *st;
  lease.identity_ = cacheBackupIdentity(*st);
  return lease;
}

// ---- Capture -------------------------------------------------------------------------------

Result<cacheBackupCapture> captureCacheBackup(const Context& ctx, const std::string& userData,
                                              const cacheSelection& selection) {
  // A complete inventory pass runs first and only its failure matters here; the capture then makes
  // its own scan, whose stamps it keeps for later verification.
  if (auto r = scanSelectedCacheInventory(ctx, userData, selection); !r) return fail(r.error());

  cacheBackupCapture capture(ctx);
  cacheInventoryScan& scan = capture.scan;
  // As the inventory does: below the user-data's parent, everything stays on its device.
  auto parent = platform::attributeStatus(parentOf(userData));
  if (!parent) return fail(parent.error());
  if (parent->kind != platform::EntryKind::Directory) return fail(cacheBackupError());
  // Must be set before the first stat below, so that the scan measures every later item against
  // this device.
  scan.anchorDevice(parent->device);
  for (const std::string& base : {userData, userData + "/Default"}) {
    auto st = scan.stat(base, false);
    if (!st) return fail(st.error());
    if (!*st || (*st)->kind != platform::EntryKind::Directory) return fail(cacheBackupError());
  }

  // Names a verification would refuse later are refused now, before any backup directory exists.
  std::set<std::string> folded;
  for (const std::string& category : selection) {
    auto path = cacheInventoryPath(userData, category, true);
    if (!path) return fail(cacheBackupError());
    cacheCategoryInventory line{category};
    // Stamps accumulate over all categories, so this index marks where the current category's own
    // begin.
    const size_t first = scan.stamps.size();
    auto st = scan.stat(*path, true);
    if (!st) return fail(st.error());
    // An absent category is not an error: its line is still recorded, with present left false and
    // no entries.
    if (*st) {
      if ((*st)->kind != platform::EntryKind::Directory) return fail(cacheBackupError());
      line.present = true;
      if (auto r = scan.directory(*path, 0, line); !r) return fail(r.error());
    }
    // Both limits apply to the running totals across categories, not to each one separately.
    if (scan.bytes > kCacheBackupMaxFileBytes || scan.stamps.size() > kCacheBackupMaxStamps) {
      return fail(cacheBackupError());
    }
    for (size_t i = first; i < scan.stamps.size(); ++i) {
      const cacheInventoryStamp& stamp = scan.stamps[i];
      // A stamp without a status records that nothing was found at the path, so there is nothing
      // to archive.
      if (!stamp.info) continue;
      std::string name = category;
      // The archive name replaces the category's folder by the category: for a folder P of
      // http_cache, P itself becomes "http_cache" and P/a/b becomes "http_cache/a/b". Names that
      // differ only in ASCII case collide in the folded set and are refused.
      if (stamp.path != *path) name += "/" + stamp.path.substr(path->size() + 1);
      if (!validateTarName(name) || !json::isValidUtf8(name) || !folded.insert(lowerAscii(name)).second) {
        return fail(cacheBackupError());
      }
      auto lease = openCacheBackupReadLease(stamp.path, false);
      if (!lease) return fail(lease.error());
      const platform::AttributeStatus info = lease->info();
      const std::string identity = lease->identity();
      if (auto r = lease->close(); !r) return fail(r.error());
      const platform::AttributeStatus& seen = *stamp.info;
      // The item is opened again and must still match what the scan saw, which ties the identity
      // recorded in the entry to the scanned file.
      if (!info.sameFile(seen) || info.kind != seen.kind || info.size != seen.size || info.mtimeNs != seen.mtimeNs) {
        return fail(cacheBackupError());
      }
      const bool directory = info.kind == platform::EntryKind::Directory;
      // The digest stays empty at this stage; write fills it in. The entry, its path and its
      // change time are pushed together, so one index is valid in all three lists.
      capture.entries.push_back(
          cacheBackupEntry{name, directory, directory ? 0 : info.size, info.mtimeNs, identity, ""});
      capture.paths.push_back(stamp.path);
      capture.changeNano.push_back(info.ctimeNs);
    }
    capture.categories.push_back(line);
  }
  if (auto r = scan.verify(); !r) return fail(r.error());
  return capture;
}

// Streams the captured entries into the sink in their order and fills in the digests at the end.
// After an error the sink may hold a partial archive, which the caller must not take as complete.
Result<void> cacheBackupCapture::write(const Context& ctx, ByteSink& sink) {
  TarWriter tar(sink, TarMode::cache);
  // Each file's digest is taken on a worker beside the tar stream and stored once the last file
  // has been written.
  BackgroundSha256 digests(true);
  std::vector<size_t> digested;
  for (size_t i = 0; i < entries.size(); ++i) {
    cacheBackupEntry& entry = entries[i];
    if (auto e = ctx.err()) return fail(*e);
    auto lease = openCacheBackupReadLease(paths[i], false);
    if (!lease) return fail(lease.error());
    const platform::AttributeStatus& info = lease->info();
    const bool directory = info.kind == platform::EntryKind::Directory;
    // The item must still be the captured one, change time included, before its header goes out.
    // Size is compared for files only, since entries record zero for directories.
    if (lease->identity() != entry.identity || directory != entry.directory || info.mtimeNs != entry.modifiedNano ||
        info.ctimeNs != changeNano[i] || (!directory && info.size != entry.size)) {
      return fail(cacheBackupError());
    }
    // The header carries fixed modes and a zero time. The real modification time is kept only in
    // the entry.
    TarEntry member{entry.name, directory ? '5' : '0', directory ? 0 : entry.size, directory ? 0700u : 0600u, 0};
    if (auto r = tar.writeHeader(member); !r) return r;
    if (!directory) {
      TarDataSink data(tar);
      MarkedSha256Sink digest(digests, &data);
      FileSource source(lease->fd());
      if (auto r = copyWithContext(ctx, digest, source, entry.size); !r) return r;
      // The header has already promised entry.size bytes, and the copy takes exactly that many.
      // One further byte in the file means it has grown, and the archive would hold only its
      // beginning.
      uint8_t probe = 0;
      auto more = source.read(std::span<uint8_t>(&probe, 1));
      if (!more) return fail(more.error());
      if (*more != 0) return fail(cacheBackupError());
      // The mark closes this file's digest. For entries directory, file, directory, file the
      // digested list is 1, 3, so the first mark belongs to entry 1 and the second to entry 3.
      digests.mark();
      digested.push_back(i);
    }
    // Checked after the last read and before closing, so a change made during the copy is noticed
    // while the descriptor is still held.
    if (auto r = lease->unchanged(); !r) return r;
    if (auto r = lease->close(); !r) return r;
  }
  if (auto r = tar.finish(); !r) return r;
  // The worker must finish before its results are read. A count that differs from the files
  // written would shift digests onto wrong entries, so it fails.
  digests.finish();
  const auto& marked = digests.marked();
  if (marked.size() != digested.size()) return fail("digest unavailable");
  for (size_t k = 0; k < digested.size(); ++k) entries[digested[k]].sha256 = hexEncode(marked[k]);
  // A last look at the whole scan catches changes to items that had already been archived while
  // later ones were still being copied.
  return scan.verify();
}

// ---- Base and comparison -------------------------------------------------------------------

Result<std::string> cacheBackupBase(const std::string& dataRoot, const std::string& profileId) {
  // The id becomes a path component: nothing but an identifier may stand there.
  if (!isID(profileId)) return fail(cacheBackupError());
  const std::string levels[] = {dataRoot, dataRoot + "/backups", dataRoot + "/backups/cache-v1",
                                dataRoot + "/backups/cache-v1/" + profileId};
  std::optional<uint64_t> device;
  for (const std::string& dir : levels) {
    // Creation may fail simply because the directory exists already, so the error counts only when
    // nothing is there; whatever stands there is judged by the checks below.
    if (auto made = platform::createPrivateDirectory(dir); !made) {
      auto st = platform::attributeStatus(dir);
      if (!st) return fail(st.error());
      if (st->kind == platform::EntryKind::Absent) return fail(made.error());
    }
    auto st = platform::attributeStatus(dir);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Directory) return fail(cacheBackupError());
    if (!sameResolvedPath(dir) || !cacheInventoryPhysicalIdentity(dir, *st)) return fail(cacheBackupError());
    // The stand-in for a junction: from the profile's folder down everything stays on the
    // device of cache-v1 and is no mount root.
    if (device && (st->device != *device || st->mountRoot)) return fail(cacheBackupError());
    // The device is taken at the third level, so the check above first applies to the profile's
    // folder, the fourth. It is always set once the loop ends, which the dereference further down
    // relies on.
    if (&dir == &levels[2]) device = st->device;
  }
  const std::string& base = levels[3];
  auto listing = platform::DirectoryListing::open(base);
  if (!listing) return fail(listing.error());
  auto names = listing->next(17);
  if (!names) return fail(names.error());
  // A sixteenth existing name already refuses, so at most 15 are present on success and the new
  // backup becomes the sixteenth at most.
  if (names->size() >= 16) return fail(cacheBackupError());
  for (const std::string& name : *names) {
    // Each neighbour must itself be an operation directory on the same device; a single foreign
    // item refuses the whole base.
    if (!isID(name)) return fail(cacheBackupError());
    auto st = platform::attributeStatus(base + "/" + name);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Directory || st->device != *device || st->mountRoot ||
        !cacheInventoryPhysicalIdentity(base + "/" + name, *st)) {
      return fail(cacheBackupError());
    }
  }
  return base;
}

bool sameCacheBackupMetadata(const std::vector<cacheCategoryInventory>& categoriesA,
                             const std::vector<cacheBackupEntry>& entriesA,
                             const std::vector<cacheCategoryInventory>& categoriesB,
                             const std::vector<cacheBackupEntry>& entriesB) {
  // Category lines must agree in order, while entries are compared regardless of order.
  if (!sameLines(categoriesA, categoriesB) || entriesA.size() != entriesB.size()) return false;
  // Works on copies, sorted by name and with digests cleared, because a capture has no digests
  // until write has finished. Equality here therefore says nothing about file contents.
  auto sorted = [](std::vector<cacheBackupEntry> list) {
    for (auto& e : list) e.sha256.clear();
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
  };
  return sorted(entriesA) == sorted(entriesB);
}

bool sameCacheBackupMetadata(const cacheBackupCapture& a, const cacheBackupCapture& b) {
  return sameCacheBackupMetadata(a.categories, a.entries, b.categories, b.entries);
}

bool sameCacheBackupMetadata(const cacheBackupCapture& a, const cacheBackupManifest& b) {
  return sameCacheBackupMetadata(a.categories, a.entries, b.categories, b.entries);
}

}  // namespace halvestra
