/*
 * Decides whether names, open handles and whole captures are plain enough for a cache clear, and
 * refuses with one of two errors. Names are judged by text alone, component by component. Handles
 * are judged by reading their status again and comparing it with the one the caller holds, then by
 * their file system, attributes and flags. The capture check joins these: it opens each captured
 * path, runs the handle checks on that descriptor, and ends by verifying the scan. Nothing is kept
 * between calls.
 */
#include "cache/cache_clear_checks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string>

#include "internal/platform/cache_security.h"
#include "profiledata/profile_paths.h"

namespace halvestra {

// The message tells the user that nothing was backed up or deleted. verifyCacheClearExtraCapture
// does not pass this error on; it answers with the pending one.
Error cacheClearLayoutError() {
  return Error::fromApi(
      apiError{422, "cache_clear_layout_unverified", "缓存Windows布局未完整核对；未备份或删除，不授予清理权限"});
}

Error cacheClearPendingError() {
  return Error::fromApi(
      apiError{409, "cache_clear_pending", "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除"});
}

namespace {

// The stem before the first dot, each character upper-cased by the simple case mapping, as
// UTF-8; an invalid sequence reads as U+FFFD.
std::string upperStem(std::string_view component) {
  // Without a dot the whole component is the stem. "nul.tar.gz" gives "NUL", and ".x" gives an
  // empty stem.
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(stem.size());
  while (i < n) {
    UChar32 c = 0;
    // The macro moves i past at least one byte even on a bad sequence, so the loop ends; it
    // reports such a sequence as a negative c.
    U8_NEXT(reinterpret_cast<const uint8_t*>(stem.data()), i, n, c);
    if (c < 0) c = 0xFFFD;
    c = u_toupper(c);
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// Compares the whole stem, so "com1.log" is refused as "COM1" while "COM10" passes, its rest "10"
// being no listed digit.
bool deviceStem(std::string_view component) {
  const std::string stem = upperStem(component);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == d) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = std::string_view(stem).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  // The rest is compared as a string, not as one character, because each superscript digit takes
  // two bytes in UTF-8.
  const std::string_view digit = std::string_view(stem).substr(3);
  static constexpr std::array<std::string_view, 12> kDigits = {"1", "2", "3", "4", "5", "6", "7",
                                                              "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  for (std::string_view d : kDigits) {
    if (digit == d) return true;
  }
  return false;
}

bool componentAllowed(std::string_view c) {
  if (c.empty()) return false;
  // Windows path handling drops a trailing dot or space, so "a." and "a" could end up as one name
  // there.
  if (c.back() == '.' || c.back() == ' ') return false;
  // Unsigned bytes keep the parts of multibyte UTF-8 characters, all 0x80 or above, from reading
  // as negative and so as control characters.
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
    if (std::string_view("<>:\"\\|?*").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return !deviceStem(c);
}

}  // namespace

bool cacheClearNameAllowed(std::string_view name) {
  if (!validateTarName(name)) return false;
  size_t start = 0;
  while (true) {
    // Each turn takes the text up to the next slash. "a/con.txt" passes "a" and fails on
    // "con.txt"; a doubled or trailing slash yields an empty component, which is refused.
    const size_t slash = name.find('/', start);
    const std::string_view c = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!componentAllowed(c)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<uint32_t> verifyCacheClearWindowsHandle(int fd, const platform::AttributeStatus& status) {
  uint32_t attributes = 0;
  if (status.kind == platform::EntryKind::Directory) {
    attributes = 0x10;
  } else if (status.kind == platform::EntryKind::Regular && status.links == 1) {
    attributes = 0x80;
  } else {
    return fail(cacheClearLayoutError());
  }
  // The handle is read afresh, so a status that belongs to another file or kind is refused. The
  // attribute word chosen from the caller's status therefore also fits the open object.
  auto now = platform::handleAttributeStatus(fd);
  if (!now || !now->sameFile(status) || now->kind != status.kind) return fail(cacheClearLayoutError());
  // The link count is read again, as a second name may have been added since the caller's status.
  // Directories are exempt because their count can vary with their subdirectories.
  if (now->kind != platform::EntryKind::Directory && now->links != 1) return fail(cacheClearLayoutError());
  auto facts = platform::cacheFileSystemFacts(fd);
  if (!facts) return fail(cacheClearLayoutError());
  if (facts->type != "ext4" && facts->type != "xfs" && facts->type != "btrfs" && facts->type != "tmpfs") {
    return fail(cacheClearLayoutError());
  }
  if (facts->userAttributes || (facts->flags & platform::kCacheRefusedFlags) != 0) return fail(cacheClearLayoutError());
  return attributes;
}

Result<void> verifyCacheClearObjectIDAbsent(int) { return {}; }

// "index.dat" with "INDEX.DAT" passes: stem 5, extension 3. "file.html" fails on its extension of
// 4, and "a.b.c" on its second dot.
bool cacheClearPrimaryShortNameStable(std::string_view shortName, std::string_view primary) {
  // Equal lengths let the loop below index both names with the same i.
  if (primary.empty() || primary.size() > 12 || shortName.size() != primary.size()) return false;
  const size_t dot = primary.find('.');
  if (dot != std::string_view::npos && primary.find('.', dot + 1) != std::string_view::npos) return false;
  const size_t stem = dot == std::string_view::npos ? primary.size() : dot;
  const size_t ext = dot == std::string_view::npos ? 0 : primary.size() - dot - 1;
  if (stem < 1 || stem > 8 || ext > 3) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < primary.size(); ++i) {
    const char c = primary[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
    if (!allowed || upper(c) != upper(shortName[i])) return false;
  }
  return true;
}

Result<void> verifyCacheClearExtraMetadata(int fd, const platform::AttributeStatus& status) {
  if (auto r = verifyCacheClearWindowsHandle(fd, status); !r) return fail(r.error());
  if (auto r = verifyCacheClearObjectIDAbsent(fd); !r) return fail(cacheClearPendingError());
  return {};
}

// Runs the same steps as verifyCacheClearExtraMetadata in a body of its own, so a rule added to
// one does not reach the other.
Result<void> verifyCacheClearEphemeralMarkerMetadata(int fd, const platform::AttributeStatus& status) {
  if (auto r = verifyCacheClearWindowsHandle(fd, status); !r) return fail(r.error());
  if (auto r = verifyCacheClearObjectIDAbsent(fd); !r) return fail(cacheClearPendingError());
  return {};
}

Result<void> verifyCacheClearExtraCapture(const Context& ctx, const cacheBackupCapture& capture) {
  // Paths and entries are paired by index, so unequal lengths would read past the shorter one.
  if (capture.paths.size() != capture.entries.size()) return fail(cacheClearPendingError());
  for (size_t i = 0; i < capture.paths.size(); ++i) {
    if (auto e = ctx.err()) return fail(*e);
    auto lease = openCacheBackupReadLease(capture.paths[i], false);
    if (!lease) return fail(lease.error());
    const bool same = lease->identity() == capture.entries[i].identity;
    const bool extra = same && verifyCacheClearExtraMetadata(lease->fd(), lease->info()).has_value();
    // The lease is closed before any result is judged, so a mismatch does not skip the close, and
    // a failed close counts as a refusal too.
    const bool closed = lease->close().has_value();
    if (!same || !extra || !closed) return fail(cacheClearPendingError());
  }
  // The scan's stamps are verified by a scan that is not const; a copy does the same reads.
  cacheInventoryScan scan = capture.scan;
  // Verified last, so that it also covers the time the loop above took.
  return scan.verify();
}

}  // namespace halvestra
