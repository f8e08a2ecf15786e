#include "extensions/extension_session_source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "cache/cache_clear_checks.h"
#include "core/data_root.h"
#include "extensions/manifest_reading.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/platform/cache_security.h"
#include "internal/platform/positional_read.h"

namespace halvestra {

Error extensionSessionError() {
  return Error::fromApi(
      {409, "extension_session_unavailable", "扩展会话归属、来源或实际回执未完整确认；不会重放加载"});
}

namespace {

std::unexpected<Error> refuse() { return fail(extensionSessionError()); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool reservedDeviceName(std::string_view component) {
  const std::string stem = lowerAscii(component.substr(0, component.find('.')));
  static const std::set<std::string> fixed = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  if (fixed.contains(stem)) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

// The content digest through the held handle, read by position from 0, exactly size bytes;
// the context is asked before every read of at most 32 KiB.
Result<std::string> hashHeld(const Context& ctx, int fd, int64_t size) {
  Sha256 h;
  std::array<uint8_t, 32768> buf{};
  int64_t offset = 0;
  while (offset < size) {
    if (ctx.done()) return refuse();
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset));
    auto n = platform::readAtOffset(fd, buf.data(), want, offset);
    if (!n || *n == 0) return refuse();
    h.update(std::span<const uint8_t>(buf.data(), *n));
    offset += static_cast<int64_t>(*n);
  }
  return hexEncode(h.final());
}

Result<std::string> readHeld(const Context& ctx, int fd, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t offset = 0;
  while (offset < size) {
    if (ctx.done()) return refuse();
    const size_t want = static_cast<size_t>(std::min<int64_t>(32768, size - offset));
    auto n = platform::readAtOffset(fd, out.data() + offset, want, offset);
    if (!n || *n == 0) {
      std::fill(out.begin(), out.end(), '\0');
      return refuse();
    }
    offset += static_cast<int64_t>(*n);
  }
  return out;
}

// The layout check of one held entry: the cache family's plain-object proof (file system type,
// no user attribute, one link, no immutable, append-only or casefold flag), then the inode
// flags as the entry's attribute word.
Result<uint32_t> layoutWord(int fd, const platform::AttributeStatus& status) {
  if (!verifyCacheClearWindowsHandle(fd, status)) return refuse();
  auto facts = platform::cacheFileSystemFacts(fd);
  if (!facts) return refuse();
  return facts->flags;
}

// The names of a directory, in ascending byte order.
Result<std::vector<std::string>> sortedNames(platform::DirectoryListing& listing) {
  std::vector<std::string> names;
  for (;;) {
    auto batch = listing.next(256);
    if (!batch) return refuse();
    if (batch->empty()) break;
    for (auto& n : *batch) names.push_back(std::move(n));
    if (names.size() > kExtensionSessionEntries) break;  // the caller refuses at the limit anyway
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first, the directory before its entries, entries in byte order, links never followed.
// visit(absolute, relative) handles one path and answers whether it is a directory to enter.
template <class Visit>
Result<void> walkTree(const std::string& abs, const std::string& rel, Visit& visit) {
  auto isDir = visit(abs, rel);
  if (!isDir) return fail(isDir.error());
  if (!*isDir) return {};
  auto listing = platform::DirectoryListing::open(abs);
  if (!listing) return refuse();
  auto names = sortedNames(*listing);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    const std::string childAbs = abs == "/" ? "/" + name : abs + "/" + name;
    const std::string childRel = rel == "." ? name : rel + "/" + name;
    if (auto r = walkTree(childAbs, childRel, visit); !r) return r;
  }
  return {};
}

bool sameFacts(const platform::AttributeStatus& a, const platform::AttributeStatus& b) {
  if (!a.sameFile(b) || a.kind != b.kind || a.mode != b.mode || a.mtimeNs != b.mtimeNs || a.ctimeNs != b.ctimeNs) {
    return false;
  }
  // A directory's size is no fact of the source (its digest records 0).
  return a.kind == platform::EntryKind::Directory || a.size == b.size;
}

}  // namespace

bool extensionSessionCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

bool extensionSessionPath(std::string_view relative) {
  if (relative.empty() || relative.size() > kExtensionSessionPathBytes) return false;
  size_t count = 0, i = 0;
  while (i <= relative.size()) {
    const size_t j = std::min(relative.find('/', i), relative.size());
    const std::string_view c = relative.substr(i, j - i);
    if (++count > 16) return false;
    if (c.empty() || c.size() > 100 || c.back() == '.' || c.back() == ' ') return false;
    for (char ch : c) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 32 || u > 126 || std::strchr("<>:\"\\|?*~", ch) != nullptr) return false;
    }
    if (reservedDeviceName(c)) return false;
    i = j + 1;
  }
  return true;
}

Result<extensionSessionManifestFacts> extensionSessionManifest(std::string_view bytes) {
  using json::TokenKind;
  if (bytes.empty() || bytes.size() > kExtensionSessionManifestBytes || !json::isValidUtf8(bytes)) return refuse();
  if (!validExtensionInventoryUnicodeEscapes(bytes)) return refuse();
  // One pass reads the value under the inventory's bounds and, at the top level, the three
  // members the session needs; names match exactly or else without regard to ASCII case, and
  // the last matching member wins. Every other value is passed over by the inventory's check.
  json::TokenReader r(bytes);
  auto first = r.next();
  if (!first || first->kind != TokenKind::BeginObject) return refuse();
  bool haveVersionNumber = false;
  int64_t manifestVersion = 0;
  std::string name, version;
  auto member = [&](const std::string& key) -> Result<void> {
    const std::string folded = lowerAscii(key);
    if (folded != "manifest_version" && folded != "name" && folded != "version") {
      return skipExtensionInventoryValue(r, 1);
    }
    auto t = r.next();
    if (!t) return refuse();
    if (t->kind == TokenKind::Null) return {};  // a null leaves the field as it was
    if (folded == "manifest_version") {
      if (t->kind != TokenKind::Number) return refuse();
      const std::string& lit = t->text;
      const size_t digits = lit.starts_with('-') ? 1 : 0;
      if (lit.size() <= digits || lit.size() > 19 ||
          !std::all_of(lit.begin() + static_cast<std::ptrdiff_t>(digits), lit.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse();
      }
      manifestVersion = std::stoll(lit);
      haveVersionNumber = true;
      return {};
    }
    if (t->kind != TokenKind::String) return refuse();
    (folded == "name" ? name : version) = std::move(t->text);
    return {};
  };
  if (!manifestreading::members(r, member,
                                 [n = int64_t{0}]() mutable -> Result<void> {
                                   if (++n > kExtensionSkipMembers) return manifestreading::refuse();
                                   return {};
                                 })) {
    return refuse();
  }
  auto end = r.next();
  if (!end || end->kind != TokenKind::End) return refuse();
  auto trimmed = [](std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  if (!haveVersionNumber || manifestVersion != 3) return refuse();
  if (trimmed(name).empty() || name.size() > 1024) return refuse();
  if (!validExtensionInventoryVersion(version)) return refuse();
  return extensionSessionManifestFacts{std::move(name), std::move(version)};
}

std::string extensionSessionDigestText(const std::vector<extensionSessionFile>& entries) {
  std::string text;
  for (const extensionSessionFile& e : entries) {
    const bool dir = e.info.kind == platform::EntryKind::Directory;
    text += '[';
    json::appendQuoted(text, e.path);
    text += dir ? ",true," : ",false,";
    text += std::to_string(dir ? 0 : e.info.size);
    text += ',';
    json::appendQuoted(text, e.digest);
    text += ']';
  }
  return text;
}

Result<std::unique_ptr<extensionSessionSource>> openExtensionSessionSource(const Context& ctx,
                                                                           const std::string& root) {
  if (ctx.done() || !extensionSessionCleanAbsolute(root) || root.size() > kExtensionSessionPathBytes) return refuse();
  if (!sameResolvedPath(root)) return refuse();
  auto source = std::make_unique<extensionSessionSource>();
  source->root = root;
  std::set<std::string> seen;
  int64_t total = 0;
  bool manifestSeen = false;
  auto visit = [&](const std::string& abs, const std::string& rel) -> Result<bool> {
    if (ctx.done()) return refuse();
    if (source->entries.size() >= kExtensionSessionEntries) return refuse();
    if (abs.size() > kExtensionSessionPathBytes) return refuse();
    if (rel != "." && !extensionSessionPath(rel)) return refuse();
    const std::string folded = lowerAscii(rel);
    if (seen.contains(folded)) return refuse();
    if (!sameResolvedPath(abs)) return refuse();
    seen.insert(folded);
    auto lease = openCacheBackupReadLease(abs, false);
    if (!lease) return refuse();
    extensionSessionFile entry;
    entry.path = rel;
    entry.identity = lease->identity();
    entry.info = lease->info();
    entry.file = std::move(*lease);
    source->entries.push_back(std::move(entry));
    extensionSessionFile& held = source->entries.back();
    auto word = layoutWord(held.file.fd(), held.info);
    if (!word) return refuse();
    held.attributes = *word;
    const bool dir = held.info.kind == platform::EntryKind::Directory;
    if (rel == "." && !dir) return refuse();
    if (dir) return true;
    if (held.info.size > kExtensionSessionFileBytes) return refuse();
    total += held.info.size;
    if (total > kExtensionSessionTotalBytes) return refuse();
    auto digest = hashHeld(ctx, held.file.fd(), held.info.size);
    if (!digest) return refuse();
    held.digest = std::move(*digest);
    if (rel == "manifest.json") {
      if (held.info.size > static_cast<int64_t>(kExtensionSessionManifestBytes)) return refuse();
      auto bytes = readHeld(ctx, held.file.fd(), held.info.size);
      if (!bytes) return refuse();
      auto facts = extensionSessionManifest(*bytes);
      std::fill(bytes->begin(), bytes->end(), '\0');
      if (!facts) return refuse();
      source->name = std::move(facts->name);
      source->version = std::move(facts->version);
      manifestSeen = true;
    }
    return false;
  };
  auto walked = walkTree(root, ".", visit);
  if (!walked || !manifestSeen || source->name.empty() || source->entries.size() > kExtensionSessionEntries ||
      !source->verify(ctx)) {
    (void)source->close();
    return refuse();
  }
  source->digest = sha256Hex(extensionSessionDigestText(source->entries));
  return source;
}

Result<void> extensionSessionSource::verify(const Context& ctx) {
  if (ctx.done() || entries.empty()) return refuse();
  size_t next = 0;
  auto visit = [&](const std::string& abs, const std::string& rel) -> Result<bool> {
    if (ctx.done() || next >= entries.size()) return refuse();
    if (!sameResolvedPath(abs)) return refuse();
    extensionSessionFile& e = entries[next++];
    if (rel != e.path || !e.file.open()) return refuse();
    auto fresh = platform::attributeStatus(abs);
    auto held = e.file.reread();
    if (!fresh || !held || !sameFacts(*fresh, e.info) || !sameFacts(*held, e.info)) return refuse();
    auto word = layoutWord(e.file.fd(), *fresh);
    if (!word || *word != e.attributes) return refuse();
    if (e.info.kind == platform::EntryKind::Directory) return true;
    auto digest = hashHeld(ctx, e.file.fd(), e.info.size);
    if (!digest || *digest != e.digest) return refuse();
    return false;
  };
  if (auto r = walkTree(root, ".", visit); !r) return refuse();
  if (next != entries.size() || ctx.done()) return refuse();
  return {};
}

Result<void> extensionSessionSource::close() {
  std::optional<Error> earliest;
  for (size_t i = entries.size(); i-- > 0;) {
    extensionSessionFile& e = entries[i];
    const bool ok = e.file.open() && e.file.close().has_value();
    if (!ok) earliest = Error("invalid argument");
  }
  entries.clear();
  if (earliest) return fail(*earliest);
  return {};
}

Result<void> closeExtensionSessionSource(std::unique_ptr<extensionSessionSource>& source) {
  if (!source) return {};
  auto r = source->close();
  source.reset();
  return r;
}

}  // namespace halvestra
