/*
 * Holds the checks and file steps shared by the cache family's records. The text checks and
 * comparisons touch no disk and answer with a plain bool, while the file steps return a Result.
 * There an open or status error mostly passes through as it is, and the caller's own refusal
 * stands for a wrong kind of entry or a failed write or close.
 */
#include "cache/cache_record_io.h"

#include <algorithm>

#include "cache/cache_backup.h"
#include "internal/base/fault_point.h"
#include "internal/platform/cache_files.h"
#include "internal/platform/durable_files.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"

namespace halvestra::cacheio {

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isIdentity(std::string_view s) {
  // 8 digits, the colon at index 8 and 16 more digits make 25 characters.
  if (s.size() != 25 || s[8] != ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8) continue;
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool cleanRoot(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    const size_t next = p.find('/', i);
    const std::string_view c = p.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    // "/a//b" yields "a" and then an empty component, so it fails. The size test lets "/" itself
    // pass, whose one component is empty.
    if (p.size() > 1 && (c.empty() || c == "." || c == "..")) return false;
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return true;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Result<std::string> leaseIdentity(const std::string& dir, const Error& refusal) {
  auto lease = openCacheBackupReadLease(dir, false);
  if (!lease) return fail(lease.error());
  std::string identity = lease->identity();
  const bool directory = lease->info().kind == platform::EntryKind::Directory;
  // The lease is closed whatever the kind, since close() is evaluated first.
  if (!lease->close() || !directory) return fail(refusal);
  return identity;
}

Result<void> syncDir(const std::string& dir) { return profileFileOps().syncDirectory(dir); }

Result<void> writeNew(const std::string& path, std::span<const uint8_t> bytes, const Error& refusal,
                      std::string_view createdPoint) {
  auto fd = platform::createExclusiveFile(path);
  if (!fd) return fail(fd.error());
  if (!createdPoint.empty()) faultPoint(createdPoint);
  FileSink sink(fd->fd());
  Result<void> r = writeAll(sink, bytes);
  // Flush comes before sync, so that bytes still buffered in the sink are synced too. The handle
  // is closed even after a failed step.
  if (r) r = sink.flush();
  if (r) r = platform::syncHandle(fd->fd());
  auto closed = fd->close();
  if (!r || !closed) return fail(refusal);
  return {};
}

Result<void> removeLeftover(const std::string& path, const Error& refusal) {
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Regular) return fail(refusal);
  return platform::removeFile(path);
}

bool exactNames(const Result<std::vector<std::string>>& names, std::set<std::string> want) {
  if (!names) return false;
  std::set<std::string> got(names->begin(), names->end());
  // A set drops repeats, so comparing sizes refuses a listing that names an entry twice.
  return got.size() == names->size() && got == want;
}

}  // namespace halvestra::cacheio
