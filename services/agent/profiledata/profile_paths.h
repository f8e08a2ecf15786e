// The primitives every task on a profile's browser data goes through: the fixed paths under the
// data root, the walk of a profile tree, the disk budget, the exact-length copy, the test of
// archive entry names and the guarded removal of a work tree. Their error texts are shared by
// every family that handles profile data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/data_tree.h"
#include "profiledata/byte_stream.h"

namespace halvestra {

// <root>/profiles/<profileId>: the profile parent that holds user-data and the exchange entries.
Result<std::string> restoreParent(const std::string& root, const std::string& profileId);
// <root>/backups/snapshots/<profileId>.
Result<std::string> snapshotBase(const std::string& root, const std::string& profileId);
// <root>/backups/snapshots/<profileId>/<snapshotId>; the snapshot id is tested first.
Result<std::string> snapshotDirectory(const std::string& root, const std::string& profileId,
                                      const std::string& snapshotId);

struct TreeCounts {
  int64_t files = 0;
  int64_t directories = 0;
  int64_t bytes = 0;
};

// Called for every directory and regular file below the top: its full path, its path relative
// to the top ("/"-separated, no trailing "/"), and its status.
using TreeVisitor =
    std::function<Result<void>(const std::string& path, const std::string& relative, const platform::EntryStatus&)>;

// Walks the tree depth first, each directory's entries in byte order of their names, never
// following a link. A missing top is an empty tree. Every entry passes the link test; anything
// but a directory or a regular file, or an entry on another file system than the top, fails
// with "browser directory has an unsupported file or link". Chromium's three singleton links
// directly below the top (left by a browser that was killed) are passed over unseen.
Result<TreeCounts> scanProfileTree(const Context& ctx, const std::string& top, const TreeVisitor& visit = {});

// n + n/10 + 64 MiB in unsigned 64-bit arithmetic; a negative n needs more than any disk has.
uint64_t diskBudgetRequirement(int64_t n);
// The same for a sum of two byte counts; a sum that overflows needs more than any disk has.
uint64_t diskBudgetRequirement(int64_t a, int64_t b);
// 507 "insufficient_storage" "可用磁盘空间不足，原数据未修改": a volume without room for the copy.
Error insufficientStorage();
// The free bytes of the path's volume, or 507 "insufficient_storage" when they fall short.
Result<uint64_t> checkDiskBudget(const std::string& path, uint64_t required);

// Copies exactly n bytes in 1 MiB blocks, testing the context before each block; a source that
// ends early fails with the unexpected-end error; nothing past n is read.
Result<void> copyWithContext(const Context& ctx, ByteSink& sink, ByteSource& source, int64_t n);

// Accepts only a clean relative archive name ("a/b", "a/b/", "."), else "unsafe snapshot
// archive path".
Result<void> validateTarName(std::string_view name);

// Removes the target tree when it lies strictly inside the containing directory and no
// component of its path is a link; the removal never follows a link and fails with "unsafe
// snapshot cleanup path" where the tree reaches into another file system. A missing target is a
// success.
Result<void> safeRemoveSnapshotTree(const std::string& containing, const std::string& target);

// Lexically clean absolute form of a path (relative ones against the working directory).
Result<std::string> absoluteClean(std::string_view path);

}  // namespace halvestra
