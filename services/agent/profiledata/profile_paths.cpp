/*
 * Builds and tests the paths of a profile's data, walks its tree, and guards the copying, naming
 * and removal of that data. The path builders test the id first, then the joined path, and hand
 * out a path only after both pass. The walk keeps its device and running counts in one object
 * shared by the whole recursion, and asks the context before each entry. Removal goes through the
 * replaceable file operations, while the other steps call the platform directly.
 */
#include "profiledata/profile_paths.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/data_root.h"
#include "core/database_open.h"
#include "core/ids.h"
#include "internal/platform/directory_names.h"
#include "internal/platform/paths.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
namespace {

constexpr uint64_t kBudgetReserve = 67108864;  // 64 MiB
constexpr std::string_view kUnsupported = "browser directory has an unsupported file or link";

bool isSingletonName(std::string_view name) {
  return name == "SingletonLock" || name == "SingletonSocket" || name == "SingletonCookie";
}

// One scan's state. The device is that of the top and is what each directory and file is compared
// with; the counts add up across all levels. Both references point at parameters of
// scanProfileTree, which outlive the walk.
struct Walk {
  const Context& ctx;
  const TreeVisitor& visit;
  uint64_t device = 0;
  TreeCounts counts;

  Result<void> directory(const std::string& dir, const std::string& relative, bool top) {
    auto names = platform::sortedEntryNames(dir);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name;
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      if (auto e = ctx.err()) return fail(*e);
      auto st = platform::entryStatus(path);
      if (!st) return fail(st.error());
      if (st->kind == platform::EntryKind::Absent) continue;  // removed since the listing
      // This must come before the link test, which would refuse the entry. A regular file of the
      // same name is not skipped but counted like any other.
      if (top && st->kind == platform::EntryKind::Link && isSingletonName(name)) continue;
      if (auto r = sameResolvedPath(path); !r) return r;
      if (st->kind == platform::EntryKind::Directory) {
        // Tested before the visitor and the descent, so nothing on a mounted file system is listed
        // or read.
        if (st->device != device) return fail(std::string(kUnsupported));
        ++counts.directories;
      } else if (st->kind == platform::EntryKind::Regular) {
        if (st->device != device) return fail(std::string(kUnsupported));
        ++counts.files;
        counts.bytes += st->size;
      } else {
        return fail(std::string(kUnsupported));
      }
      if (visit) {
        // The visitor sees a directory before its content, which lets a tar writer emit parents
        // ahead of their children.
        if (auto r = visit(path, rel, *st); !r) return r;
      }
      if (st->kind == platform::EntryKind::Directory) {
        if (auto r = directory(path, rel, false); !r) return r;
      }
    }
    return {};
  }
};

Result<std::string> builtUnderRoot(const std::string& root, const std::string& path) {
  if (auto r = ensureDatabasePath(root, path); !r) return fail(r.error());
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  return path;
}

}  // namespace

Result<std::string> absoluteClean(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    auto wd = platform::workingDirectory();
    if (!wd) return fail(wd.error());
    p = std::filesystem::path(*wd) / p;
  }
  // Works on the text alone and resolves no link: "/a/./b/../c/" becomes "/a/c/", and the loop
  // then drops the last slash. The size test keeps "/" itself.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> restoreParent(const std::string& root, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  return builtUnderRoot(root, root + "/profiles/" + profileId);
}

Result<std::string> snapshotBase(const std::string& root, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  return builtUnderRoot(root, root + "/backups/snapshots/" + profileId);
}

Result<std::string> snapshotDirectory(const std::string& root, const std::string& profileId,
                                      const std::string& snapshotId) {
  if (!isID(snapshotId)) return fail(bad("快照 ID 无效"));
  auto base = snapshotBase(root, profileId);
  if (!base) return fail(base.error());
  const std::string dir = *base + "/" + snapshotId;
  // The base was tested only up to the profile's directory, so the last component needs a link
  // test of its own.
  if (auto r = sameResolvedPath(dir); !r) return fail(r.error());
  return dir;
}

Result<TreeCounts> scanProfileTree(const Context& ctx, const std::string& top, const TreeVisitor& visit) {
  if (auto r = sameResolvedPath(top); !r) return fail(r.error());
  auto st = platform::entryStatus(top);
  if (!st) return fail(st.error());
  // The top's own device is known only from here on; the top itself is neither counted nor passed
  // to the visitor.
  if (st->kind != platform::EntryKind::Directory) return TreeCounts{};
  if (auto e = ctx.err()) return fail(*e);
  Walk walk{ctx, visit, st->device, {}};
  if (auto r = walk.directory(top, "", true); !r) return fail(r.error());
  return walk.counts;
}

uint64_t diskBudgetRequirement(int64_t n) {
  if (n < 0) return UINT64_MAX;
  const uint64_t u = static_cast<uint64_t>(n);
  // For n = 1000 this is 1000 + 100 + 67108864 = 67109964. It cannot wrap: even the largest
  // int64_t plus a tenth and the reserve stays below 2^64.
  return u + u / 10 + kBudgetReserve;
}

uint64_t diskBudgetRequirement(int64_t a, int64_t b) {
  int64_t sum = 0;
  // The builtin reports the overflow instead of running into undefined signed arithmetic.
  if (__builtin_add_overflow(a, b, &sum)) return UINT64_MAX;
  return diskBudgetRequirement(sum);
}

Error insufficientStorage() {
  return Error::fromApi(apiError{507, "insufficient_storage", "可用磁盘空间不足，原数据未修改"});
}

Result<uint64_t> checkDiskBudget(const std::string& path, uint64_t required) {
  auto free = platform::freeDiskBytes(path);
  if (!free) return fail(free.error());
  if (*free >= required) return *free;
  return fail(insufficientStorage());
}

// A copy of 3 MiB + 1 byte takes four blocks, the last of one byte. On an error the sink keeps
// what it already received; removing it is up to the caller.
Result<void> copyWithContext(const Context& ctx, ByteSink& sink, ByteSource& source, int64_t n) {
  if (n <= 0) return {};
  // Every byte of the buffer is read into before it is used: no need to clear it first.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min<int64_t>(n, 1048576)));
  int64_t remaining = n;
  while (remaining > 0) {
    if (auto e = ctx.err()) return fail(*e);
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, 1048576));
    std::span<uint8_t> chunk(buffer.get(), want);
    if (auto r = readFull(source, chunk); !r) {
      // Bytes are still owed at this point, so a plain end of input is reported as the unexpected
      // end; other errors pass unchanged.
      return fail(r.error().text() == "EOF" ? unexpectedEnd() : r.error());
    }
    auto taken = sink.write(chunk);
    if (!taken) return fail(taken.error());
    remaining -= static_cast<int64_t>(*taken);
    if (*taken < want) return fail(shortWrite());
  }
  return {};
}

Result<void> validateTarName(std::string_view name) {
  const auto unsafe = [] { return fail("unsafe snapshot archive path"); };
  if (name.empty() || name.front() == '/') return unsafe();
  // Backslash and colon are separators or drive marks on Windows, and a NUL would cut the name
  // short in system calls.
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  std::string_view body = name;
  // Only one trailing slash is forgiven: "a/b/" becomes "a/b", while "a//" becomes "a/" and fails
  // below on its empty last component.
  if (body.back() == '/') body.remove_suffix(1);
  if (body.empty()) return unsafe();
  if (body == ".") return {};
  // Every component must be a real name: no empty, "." or ".." component.
  size_t pos = 0;
  // The bound includes the size itself so that an empty part after a final slash is still seen:
  // for "a/" the second round starts at 2, the size, and refuses the empty part.
  while (pos <= body.size()) {
    const size_t slash = body.find('/', pos);
    const std::string_view part = body.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return unsafe();
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return {};
}

Result<void> safeRemoveSnapshotTree(const std::string& containing, const std::string& target) {
  auto t = absoluteClean(target);
  if (!t) return fail(t.error());
  auto c = absoluteClean(containing);
  if (!c) return fail(c.error());
  // Both paths are cleaned first, so "c/t/.." counts as "c" and is refused: the containing
  // directory itself must never be the target.
  if (platform::samePathText(*t, *c) || !within(*t, *c)) return fail("unsafe snapshot cleanup path");
  if (auto r = sameResolvedPath(*t); !r) return r;
  auto removed = profileFileOps().removeTree(*t);
  if (!removed && is<platform::CrossesDevice>(removed.error())) return fail("unsafe snapshot cleanup path");
  return removed;
}

}  // namespace halvestra
