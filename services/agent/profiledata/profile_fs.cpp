/*
 * Forwards each file-system step of a profile exchange to the platform layer through virtual
 * methods, and builds a durable move and a durable removal on top of them. One atomic pointer
 * selects the operations in force: null means the real ones, anything else is an object installed
 * by a test. Both helpers fetch that object once per call, so the rename or removal and its
 * flushes go through the same operations.
 */
#include "profiledata/profile_fs.h"

#include <atomic>

#include "core/durable_file.h"
#include "internal/platform/cache_security.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"

namespace halvestra {
namespace {

ProfileFileOps realOps;
std::atomic<ProfileFileOps*> current{nullptr};

}  // namespace

Result<void> ProfileFileOps::renameNoReplace(const std::string& from, const std::string& to) {
  return platform::renameNoReplace(from, to);
}

Result<void> ProfileFileOps::syncDirectory(const std::string& dir) { return halvestra::syncDirectory(dir); }

Result<void> ProfileFileOps::writeDurableFile(const std::string& path, std::string_view bytes) {
  return halvestra::writeDurableFile(path, bytes);
}

Result<void> ProfileFileOps::removeFile(const std::string& path) { return platform::removeFile(path); }

Result<void> ProfileFileOps::renameReplacing(const std::string& from, const std::string& to) {
  return platform::renameReplacing(from, to);
}

Result<void> ProfileFileOps::linkFile(const std::string& from, const std::string& to) {
  return platform::linkWithoutFollowing(from, to);
}

Result<void> ProfileFileOps::removeTree(const std::string& path) { return platform::removeTreeOnDevice(path); }

ProfileFileOps& profileFileOps() {
  // Pairs with the release store in the setter: a thread that sees the installed object also sees
  // it fully built.
  ProfileFileOps* ops = current.load(std::memory_order_acquire);
  return ops ? *ops : realOps;
}

void setProfileFileOpsForTesting(ProfileFileOps* ops) { current.store(ops, std::memory_order_release); }

std::string parentOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The new name is flushed before the old directory, so a crash between the two flushes cannot lose
// both names. An error from a flush comes after the rename: the entry is then already at its new
// name.
Result<void> moveEntryDurably(const std::string& from, const std::string& to) {
  ProfileFileOps& ops = profileFileOps();
  if (auto r = ops.renameNoReplace(from, to); !r) return r;
  const std::string fromDir = parentOf(from);
  const std::string toDir = parentOf(to);
  if (auto r = ops.syncDirectory(toDir); !r) return r;
  if (fromDir != toDir) return ops.syncDirectory(fromDir);
  return {};
}

Result<void> removeFileDurably(const std::string& path) {
  ProfileFileOps& ops = profileFileOps();
  if (auto r = ops.removeFile(path); !r) return r;
  return ops.syncDirectory(parentOf(path));
}

}  // namespace halvestra
