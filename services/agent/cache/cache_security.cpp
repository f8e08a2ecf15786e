/*
 * Turns the owner, group, mode, ACLs, flags and times of cache objects into comparable entries,
 * writes them onto a rebuilt copy and checks the sealed manifest that lists them. One canonical
 * text ties this together: reading and applying an entry both pass through a parser that accepts
 * only what renders back unchanged. Capture matches each opened object against an earlier backup
 * capture before reading its entry, while restore opens the counterpart, optionally applies the
 * entry and compares the read-back. No state is shared between calls, so the caller must keep the
 * order: apply first, then the check without apply.
 */
#include "cache/cache_security.h"

#include <cstdio>
#include <set>
#include <thread>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_reconstruction.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

Error cacheSecurityError() {
  return Error::fromApi(apiError{422, "cache_security_unverified",
                                 "缓存安全元数据或隔离恢复未完整核对；原缓存未删除，部分证据保留且不授予执行权限"});
}

// ---- Security text ---------------------------------------------------------------------------

std::string cacheSecurityText(const platform::CacheSecurityState& s) {
  // The longest head fits: three 32-bit numbers take at most 10, 10 and 11 digits beside 24
  // characters of labels. Mode is padded to four octal digits, so 420 becomes "0644".
  char head[96];
  std::snprintf(head, sizeof head, "owner=%u;group=%u;mode=%04o;acl=", s.owner, s.group, s.mode);
  char flags[16];
  std::snprintf(flags, sizeof flags, "%08x", s.flags);
  return std::string(head) + hexEncode(s.acl) + ";default=" + hexEncode(s.defaultAcl) + ";flags=" + flags;
}

namespace {

// Accepts just one spelling per number: "0" passes, "00" and "007" do not. Ten digits cannot
// overflow the 64-bit sum, so the range test after the loop is exact: 4294967295 passes,
// 4294967296 fails.
bool parseDecimal(std::string_view t, uint32_t& out) {
  if (t.empty() || t.size() > 10 || (t.size() > 1 && t[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Eight digits of radix 16 or less fit 32 bits, so the final cast loses nothing. Uppercase hex is
// refused. With radix 8, "0644" runs through 0, 6, 52 and 420.
bool parseRadix(std::string_view t, int radix, uint32_t& out) {
  if (t.empty() || t.size() > 8) return false;
  uint64_t v = 0;
  for (char c : t) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0 || d >= radix) return false;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// The value after "key=" up to the next ";" (or the end for the last key).
bool field(std::string_view& rest, std::string_view key, bool last, std::string_view& value) {
  // The length test comes before the index, so a text that ends right after the key is refused
  // instead of read past its end.
  if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') return false;
  rest.remove_prefix(key.size() + 1);
  // The last key takes all that remains, including a stray ";", which the length and digit checks
  // on the flags then refuse. An earlier key without a closing ";" fails here.
  const size_t end = last ? rest.size() : rest.find(';');
  if (end == std::string_view::npos) return false;
  value = rest.substr(0, end);
  // Steps over the ";" as well, so the next call starts at its key: "owner=0;group=5" yields "0"
  // and leaves "group=5".
  rest.remove_prefix(last ? end : end + 1);
  return true;
}

}  // namespace

Result<platform::CacheSecurityState> cacheSecurityDescriptor(std::string_view text) {
  if (text.empty() || text.size() > 16384) return fail(cacheSecurityError());
  std::string_view rest = text;
  std::string_view owner, group, mode, acl, def, flags;
  platform::CacheSecurityState s;
  // Each call consumes its part of rest, and the || chain stops at the first failure, so the keys
  // must come in exactly this order, with none missing or repeated.
  if (!field(rest, "owner", false, owner) || !field(rest, "group", false, group) || !field(rest, "mode", false, mode) ||
      !field(rest, "acl", false, acl) || !field(rest, "default", false, def) || !field(rest, "flags", true, flags) ||
      !rest.empty()) {
    return fail(cacheSecurityError());
  }
  // Mode is capped at 07777, which is 4095, and the flags need exactly eight digits, the width the
  // renderer writes.
  if (!parseDecimal(owner, s.owner) || !parseDecimal(group, s.group) || !parseRadix(mode, 8, s.mode) ||
      s.mode > 07777 || flags.size() != 8 || !parseRadix(flags, 16, s.flags)) {
    return fail(cacheSecurityError());
  }
  auto a = hexDecode(acl);
  auto d = hexDecode(def);
  if (!a || !d) return fail(cacheSecurityError());
  s.acl.assign(a->begin(), a->end());
  s.defaultAcl.assign(d->begin(), d->end());
  // Catches spellings the field parsers let through: "mode=644" parses to 420 but renders as
  // "0644", so it is refused. The kind and times stay unset in the returned state, and a caller
  // that applies it must fill them in.
  if (cacheSecurityText(s) != text) return fail(cacheSecurityError());
  return s;
}

// ---- Privileged thread -----------------------------------------------------------------------

Result<void> withCacheSecurityAccess(const Context& ctx, const std::function<Result<void>()>& work) {
  // A context that has already ended gives the 422 here, while one that ends before the worker
  // starts gives the context's own error from inside the thread.
  if (!work || ctx.done()) return fail(cacheSecurityError());
  // Linux needs no privilege beyond the process's own for these calls; the work still runs on a
  // thread of its own, which ends with the call.
  Result<void> result;
  // Capturing by reference works because join comes before result leaves scope. The work must
  // report failure through its Result: an exception escaping a std::thread ends the process.
  std::thread worker([&] {
    if (auto e = ctx.err()) {
      result = fail(*e);
      return;
    }
    result = work();
  });
  worker.join();
  return result;
}

// ---- Held file -------------------------------------------------------------------------------

cacheSecurityFile::~cacheSecurityFile() = default;

cacheSecurityFile::cacheSecurityFile(cacheSecurityFile&& o) noexcept = default;

cacheSecurityFile& cacheSecurityFile::operator=(cacheSecurityFile&& o) noexcept = default;

Result<void> cacheSecurityFile::close() { return file_.close(); }

Result<cacheSecurityFile> openCacheSecurityFile(const std::string& path, bool /*write*/) {
  // Writing the owner, mode, ACLs and times needs no other access mode on the descriptor.
  auto fd = platform::openCacheEntry(path);
  if (!fd) {
    // Only a refused link turns into the 422. Other open errors keep their type, so callers can
    // still tell them apart.
    if (is<platform::LinkRefused>(fd.error())) return fail(cacheSecurityError());
    return fail(fd.error());
  }
  cacheSecurityFile file;
  file.file_ = std::move(*fd);
  // Status and identity come from the open descriptor and not from the path, so they describe the
  // held object even if the name is moved to another one later.
  auto st = platform::handleAttributeStatus(file.file_.fd());
  if (!st) return fail(cacheSecurityError());
  // A second hard link would let a change made through this name show under another one.
  // Directories are exempt, since their link count may grow with their subdirectories.
  if (st->kind != platform::EntryKind::Directory && (st->kind != platform::EntryKind::Regular || st->links != 1)) {
    return fail(cacheSecurityError());
  }
  file.status_ = *st;
  file.identity_ = cacheBackupIdentity(*st);
  return file;
}

// ---- Entries ---------------------------------------------------------------------------------

Result<cacheSecurityEntry> readCacheSecurityEntry(int fd, const std::string& name, const std::string& identity) {
  auto state = platform::readCacheSecurityState(fd);
  if (!state) return fail(state.error());
  cacheSecurityEntry e;
  e.name = name;
  e.identity = identity;
  // A provisional word that tells directories from files. Capture and restore replace it with the
  // word from the handle check before they store or compare the entry.
  e.attributes = state->directory ? 0x10 : 0x80;
  e.created = static_cast<uint64_t>(state->createdNs);
  e.accessed = static_cast<uint64_t>(state->accessedNs);
  e.written = static_cast<uint64_t>(state->writtenNs);
  e.security = cacheSecurityText(*state);
  e.control = kCacheSecurityControl;
  // The sign must be tested on the signed values: after the casts above, -1 would be
  // 18446744073709551615 and pass the manifest's test for zero.
  if (state->createdNs <= 0 || state->accessedNs <= 0 || state->writtenNs <= 0) return fail(cacheSecurityError());
  // Makes sure that what was just read can later be applied, since applying starts with this same
  // parse.
  if (!cacheSecurityDescriptor(e.security)) return fail(cacheSecurityError());
  return e;
}

// The entry is checked in full before anything is written, so a refusal for its text, control
// value or kind leaves the object as it was.
Result<void> applyCacheSecurityEntry(int fd, const cacheSecurityEntry& entry) {
  auto state = cacheSecurityDescriptor(entry.security);
  if (!state || entry.control != kCacheSecurityControl) return fail(cacheSecurityError());
  auto now = platform::handleAttributeStatus(fd);
  if (!now) return fail(now.error());
  // The kind is taken from the open object, because the text does not carry it. The next line then
  // refuses a directory's entry on a file and the reverse.
  state->directory = now->kind == platform::EntryKind::Directory;
  if ((entry.attributes == 0x10) != state->directory) return fail(cacheSecurityError());
  // Only these two times are filled in; the recorded creation time is not passed on.
  state->accessedNs = static_cast<int64_t>(entry.accessed);
  state->writtenNs = static_cast<int64_t>(entry.written);
  return platform::applyCacheSecurityState(fd, *state);
}

bool sameRestoredCacheSecurity(const cacheSecurityEntry& recorded, const cacheSecurityEntry& read) {
  // Overwriting one member of a copy keeps the defaulted comparison in charge of the rest, so a
  // member added to the entry later is compared without a change here.
  cacheSecurityEntry r = read;
  r.created = recorded.created;
  return r == recorded;
}

bool sameCacheSecurityButAccess(const cacheSecurityEntry& recorded, const cacheSecurityEntry& read) {
  cacheSecurityEntry r = read;
  r.accessed = recorded.accessed;
  return r == recorded;
}

Result<std::vector<cacheSecurityEntry>> captureCacheSecurity(const Context& ctx, const cacheBackupCapture& capture) {
  // Paths and entries are parallel lists joined by index, so unequal lengths would pair an entry
  // with the wrong file or run past the end.
  if (capture.paths.size() != capture.entries.size()) return fail(cacheSecurityError());
  if (auto e = ctx.err()) return fail(*e);
  std::vector<cacheSecurityEntry> out;
  out.reserve(capture.entries.size());
  for (size_t i = 0; i < capture.entries.size(); ++i) {
    if (auto e = ctx.err()) return fail(*e);
    const cacheBackupEntry& entry = capture.entries[i];
    if (!cacheClearNameAllowed(entry.name)) return fail(cacheSecurityError());
    auto file = openCacheSecurityFile(capture.paths[i], false);
    if (!file) return fail(file.error());
    const platform::AttributeStatus& st = file->status();
    const bool dir = st.kind == platform::EntryKind::Directory;
    // Ties the opened object to the one the backup capture saw. A file replaced or modified in
    // between fails on identity, time or size; for directories the size is left out.
    if (file->identity() != entry.identity || dir != entry.directory || st.mtimeNs != entry.modifiedNano ||
        (!dir && st.size != entry.size)) {
      return fail(cacheSecurityError());
    }
    auto attrs = verifyCacheClearWindowsHandle(file->fd(), st);
    if (!attrs) return fail(cacheSecurityError());
    auto read = readCacheSecurityEntry(file->fd(), entry.name, file->identity());
    if (!read) return fail(cacheSecurityError());
    read->attributes = *attrs;
    if (!file->close()) return fail(cacheSecurityError());
    out.push_back(std::move(*read));
  }
  // Works on a copy, as the capture is const here. Running it after the loop lets it notice a
  // change to an object whose entry was read early on.
  cacheInventoryScan scan = capture.scan;
  if (auto r = scan.verify(); !r) return fail(r.error());
  if (auto e = ctx.err()) return fail(*e);
  return out;
}

// Stops at the first entry that fails, leaving those before it applied, so after an error the
// reconstruction may carry a mix of old and new attributes.
Result<void> restoreCacheCandidateSecurity(const Context& ctx, const std::string& root,
                                           const std::vector<cacheSecurityEntry>& entries, bool apply) {
  for (const cacheSecurityEntry& recorded : entries) {
    if (auto e = ctx.err()) return fail(*e);
    auto path = cacheReconstructionPath(root, recorded.name);
    if (!path) return fail(path.error());
    auto file = openCacheSecurityFile(*path, apply);
    if (!file) return fail(file.error());
    auto attrs = verifyCacheClearWindowsHandle(file->fd(), file->status());
    if (!attrs) return fail(cacheSecurityError());
    if (apply) {
      if (auto r = applyCacheSecurityEntry(file->fd(), recorded); !r) return fail(cacheSecurityError());
    }
    // The recorded identity is passed through because a re-created object has an identity of its
    // own. The comparison below therefore says nothing about identity.
    auto read = readCacheSecurityEntry(file->fd(), recorded.name, recorded.identity);
    if (!read) return fail(cacheSecurityError());
    read->attributes = *attrs;
    // Without apply, reads since the last write may have moved the access time, so the recorded
    // value is put in and that member compares equal.
    if (!apply) read->accessed = recorded.accessed;
    if (!sameRestoredCacheSecurity(recorded, *read)) return fail(cacheSecurityError());
    if (!file->close()) return fail(cacheSecurityError());
  }
  return {};
}

// ---- Manifest --------------------------------------------------------------------------------

Result<std::string> cacheSecurityBase(const std::string& dataRoot, const std::string& profileId) {
  // Must come before the paths are built: an ID holds only hex digits, so it cannot add a
  // separator or "..".
  if (!isID(profileId)) return fail(cacheSecurityError());
  const std::string levels[] = {dataRoot, dataRoot + "/backups", dataRoot + "/backups/cache-security-v1",
                                dataRoot + "/backups/cache-security-v1/" + profileId};
  for (const std::string& dir : levels) {
    // A failed creation is not final, as the level may already exist. Only when nothing is there
    // does the creation error go back to the caller.
    if (auto made = platform::createPrivateDirectory(dir); !made) {
      auto st = platform::attributeStatus(dir);
      if (!st) return fail(st.error());
      if (st->kind == platform::EntryKind::Absent) return fail(made.error());
    }
    auto st = platform::attributeStatus(dir);
    if (!st || st->kind != platform::EntryKind::Directory || !sameResolvedPath(dir) ||
        !cacheInventoryPhysicalIdentity(dir, *st)) {
      return fail(cacheSecurityError());
    }
  }
  const std::string& base = levels[3];
  auto listing = platform::DirectoryListing::open(base);
  if (!listing) return fail(cacheSecurityError());
  auto names = listing->next(5);
  // A name that is not an ID is refused as well. A leftover ".pending-" folder therefore blocks
  // the base, and a caller must run this before making its own.
  if (!names || names->size() > 3) return fail(cacheSecurityError());
  for (const std::string& name : *names) {
    auto st = platform::attributeStatus(base + "/" + name);
    if (!isID(name) || !st || st->kind != platform::EntryKind::Directory ||
        !cacheInventoryPhysicalIdentity(base + "/" + name, *st)) {
      return fail(cacheSecurityError());
    }
  }
  return base;
}

Result<SecureBuffer> cacheSecurityCanonical(const cacheSecurityManifest& m) {
  // The three IDs must differ from one another, so a value copied into the wrong member is caught.
  if (m.format != kCacheSecurityFormat || m.version != 1 || !isID(m.profileId) || !isID(m.operationId) ||
      !isID(m.reconstructionId) || m.profileId == m.operationId || m.profileId == m.reconstructionId ||
      m.operationId == m.reconstructionId || m.createdUnix <= 0 || m.archiveBytes < 1 ||
      m.archiveBytes > kCacheBackupMaxArchiveBytes || m.entries.size() > kCacheBackupMaxEntries) {
    return fail(cacheSecurityError());
  }
  // Holds views into the names of m, which outlives the set. A failed insert means a duplicate
  // name, which would give one object two entries.
  std::set<std::string_view> names;
  for (const cacheSecurityEntry& e : m.entries) {
    if (!cacheClearNameAllowed(e.name) || !names.insert(e.name).second || e.identity.empty() || e.created == 0 ||
        e.accessed == 0 || e.written == 0 || e.control != kCacheSecurityControl || !cacheSecurityDescriptor(e.security)) {
      return fail(cacheSecurityError());
    }
  }
  SecureBuffer out = SecureBuffer::fromText(json::write(json::toValue(m)));
  if (out.size() > kCacheSecurityMaxPlainBytes) return fail(cacheSecurityError());
  return out;
}

Result<cacheSecurityManifest> decodeCacheSecurityManifest(std::string_view plain) {
  auto value = json::parse(plain);
  if (!value) return fail(cacheSecurityError());
  cacheSecurityManifest m;
  if (!json::decodeInto(*value, m)) return fail(cacheSecurityError());
  auto canonical = cacheSecurityCanonical(m);
  // Refuses what a parser may tolerate, such as extra spaces, reordered members or unknown ones,
  // so a manifest has one accepted byte form.
  if (!canonical || canonical->view() != plain) return fail(cacheSecurityError());
  return m;
}

Result<void> verifyCacheSecurityCompanion(const Context& ctx, const std::string& dir, std::span<const uint8_t> canonical) {
  if (ctx.done() || canonical.empty() || canonical.size() > kCacheSecurityMaxPlainBytes) return fail(cacheSecurityError());
  auto listing = platform::DirectoryListing::open(dir);
  if (!listing) return fail(listing.error());
  // Asking for two names is enough to tell a lone file from a folder with extra content.
  auto names = listing->next(2);
  if (!names || names->size() != 1 || (*names)[0] != kCacheSecurityMetadataName) return fail(cacheSecurityError());
  auto sealed = cacheClearRead(dir + "/" + std::string(kCacheSecurityMetadataName),
                               static_cast<size_t>(kCacheSecurityMaxSealedBytes));
  if (!sealed) {
    // This one code is folded into the 422; other read errors pass unchanged.
    if (is<apiError>(sealed.error()) && findApiError(sealed.error())->Code == "cache_clear_pending") {
      return fail(cacheSecurityError());
    }
    return fail(sealed.error());
  }
  if (auto e = ctx.err()) return fail(cacheSecurityError());
  auto plain = secretstore::Unprotect(sealed->bytes());
  // The sizes must be compared first, because this form of std::equal reads as many bytes from
  // plain as canonical has.
  if (!plain || plain->size() != canonical.size() ||
      !std::equal(canonical.begin(), canonical.end(), plain->bytes().begin())) {
    return fail(cacheSecurityError());
  }
  if (ctx.done()) return fail(cacheSecurityError());
  return {};
}

}  // namespace halvestra
