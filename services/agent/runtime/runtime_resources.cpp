/*
 * Decides whether a profile may start, by comparing free physical memory and free disk space with
 * the saved thresholds. The check first takes the readings that are switched on, then compares
 * them, so a reading that cannot be confirmed refuses the start before a low one does. The disk is
 * measured on the deepest existing folder of the profile's data path, whose identity is checked
 * again after the measurement. An ended context is reported as such, not as a shortage.
 */
#include "runtime/runtime_resources.h"

#include <utility>

#include "core/data_root.h"
#include "internal/platform/memory.h"
#include "internal/platform/paths.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

namespace {

constexpr std::uint64_t mebibyte = 1048576;

// Marks a reading that could not be confirmed, as distinct from one that was taken and found too
// low.
apiError unavailable(std::string message) {
  return apiError{422, "startup_resources_unavailable", std::move(message)};
}

// "/a/b" gives "/a", and "/a" gives "/". Text without a slash also gives "/", so repeated calls
// always end there.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::uint64_t> availablePhysicalMemory(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  auto status = platform::readMemoryStatus();
  // Tested before the status, so a context that ended during the reading wins over any error of
  // the reading.
  if (auto err = ctx.err()) return fail(*err);
  if (!status) return fail(status.error());
  if (status->totalPhysical == 0 || status->availablePhysical > status->totalPhysical || status->load > 100) {
    return fail("native memory observation");
  }
  return status->availablePhysical;
}

Result<std::string> runtimeResourceDiskTarget(const std::string& root, const std::string& profileId) {
  auto start = profileDataPath(root, profileId);
  if (!start) return fail(start.error());
  // The deepest path that exists, looked at without following links.
  std::string found = *start;
  for (;;) {
    // A failed look-up ends the search; only a confirmed absence moves one folder up. If "/a/b"
    // exists and "/a/b/c" does not, the result is "/a/b".
    auto status = platform::entryStatus(found);
    if (!status) return fail(status.error());
    if (status->kind != platform::EntryKind::Absent) {
      if (status->kind != platform::EntryKind::Directory) return fail("disk target is not a plain folder: " + found);
      break;
    }
    if (found == "/") return fail("no folder of the profile's data path exists");
    found = parentOf(found);
  }
  // Every folder above it is a folder too, and none of them a link.
  for (std::string up = found; up != "/";) {
    up = parentOf(up);
    auto status = platform::entryStatus(up);
    if (!status) return fail(status.error());
    if (status->kind != platform::EntryKind::Directory) return fail("disk target lies below a link: " + up);
  }
  auto resolved = platform::resolveLinks(found);
  if (!resolved) return fail(resolved.error());
  // Compares the fully resolved path as well, so a difference that the folder-by-folder look
  // missed still refuses.
  if (!platform::samePathText(*resolved, found)) return fail("disk target does not resolve to itself: " + found);
  return found;
}

Result<void> checkRuntimeResources(const Context& ctx, const std::string& root, const std::string& profileId,
                                   const runtimeResourcePolicy& policy) {
  if (auto err = ctx.err()) return fail(*err);
  if (!policy.valid()) return fail(invalidRuntimeResourceSettings());
  if (policy.MemoryMiB == 0 && policy.DiskMiB == 0) return {};

  std::uint64_t memory = 0;
  if (policy.MemoryMiB > 0) {
    auto available = availablePhysicalMemory(ctx);
    if (!available) return fail(unavailable("可用物理内存未确认，已启用阈值下拒绝启动"));
    memory = *available;
  }
  std::uint64_t disk = 0;
  if (policy.DiskMiB > 0) {
    auto target = runtimeResourceDiskTarget(root, profileId);
    if (!target) return fail(unavailable("环境所在卷未确认，已启用阈值下拒绝启动"));
    // What the target names once every link is followed.
    auto resolved = platform::resolveLinks(*target);
    // A failed resolution is carried into named, so the test below covers both failures.
    auto named = resolved ? platform::entryStatus(*resolved) : Result<platform::EntryStatus>(fail(resolved.error()));
    if (!named || named->kind == platform::EntryKind::Absent) return fail(unavailable("环境卷目录未确认，拒绝启动"));
    // The space is measured on the folder found, and the folder must still be that one: not
    // replaced by a link or another folder between the look-ups.
    auto free = platform::freeDiskBytes(*target);
    // Read after the free space, so a swap made before or during the measurement shows as a
    // different file.
    auto itself = platform::entryStatus(*target);
    if (!free || !itself || itself->kind != platform::EntryKind::Directory ||
        named->kind != platform::EntryKind::Directory || !itself->sameFile(*named)) {
      return fail(unavailable("环境卷可用空间或目录身份未确认，拒绝启动"));
    }
    disk = *free;
  }
  // Measuring can take a while; a start cancelled meanwhile should not be answered with a
  // shortage.
  if (auto err = ctx.err()) return fail(*err);
  // Thresholds are at most 2^20 MiB, so the products stay far inside 64 bits.
  if (policy.MemoryMiB > 0 && memory < policy.MemoryMiB * mebibyte) {
    // Exactly the threshold is enough: with 512 MiB saved, 536870912 bytes pass and one byte less
    // is refused.
    return fail(apiError{422, "startup_memory_low", "当前可用物理内存低于已保存阈值，未启动环境"});
  }
  if (policy.DiskMiB > 0 && disk < policy.DiskMiB * mebibyte) {
    return fail(apiError{422, "startup_disk_low", "当前环境所在卷对本用户可用空间低于已保存阈值，未启动环境"});
  }
  return {};
}

}  // namespace halvestra
