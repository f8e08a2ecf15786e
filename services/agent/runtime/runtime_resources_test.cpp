/*
 * Exercises the reading of memory figures from text, the choice of the folder whose volume is
 * measured, and the check that holds both figures against a policy. A helper flattens each refusal
 * into one string, so code and message are compared together. The fixture supplies a temporary
 * root and a profile id, and a test creates folders below that root only where its case needs
 * them. Some expectations depend on what the machine running them has free.
 */
#include "runtime/runtime_resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/ids.h"
#include "internal/platform/memory.h"
#include "internal/platform/data_tree.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

const std::string nonce(32, 'a');

runtimeResourcePolicy policy(uint64_t memory, uint64_t disk) { return runtimeResourcePolicy{memory, disk, nonce}; }

// Gives "pass", or "code message" for an API error, or a "plain: " prefix for other errors, so an
// error of the wrong kind cannot match an expected refusal.
std::string refusal(const Result<void>& r) {
  if (r) return "pass";
  const apiError* e = findApiError(r.error());
  return e ? e->Code + " " + e->Message : "plain: " + r.error().message();
}

TEST(MemoryStatus, ReadsKibibytesAndTheLoad) {
  auto s = platform::parseMemoryInfo("MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->totalPhysical, 16000000ull * 1024);
  EXPECT_EQ(s->availablePhysical, 4000000ull * 1024);
  // Load is the used share in percent: (16000000 - 4000000) / 16000000 = 75.
  EXPECT_EQ(s->load, 75u);
  EXPECT_FALSE(platform::parseMemoryInfo("MemTotal: 10 kB\n"));
  // The unit is checked too: a figure in MB is refused, not scaled.
  EXPECT_FALSE(platform::parseMemoryInfo("MemTotal: 10 MB\nMemAvailable: 5 kB\n"));
  // The figures are passed on as read; judging them is the threshold check's business.
  EXPECT_EQ(platform::parseMemoryInfo("MemTotal: 0 kB\nMemAvailable: 5 kB\n")->availablePhysical, 5120u);
  auto live = platform::readMemoryStatus();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_GT(live->totalPhysical, 0u);
}

class RuntimeResourceCheckTest : public ::testing::Test {
 protected:
  std::string profileDir(const std::string& id) { return root.path() + "/profiles/" + id + "/user-data"; }
  testing::TempDir root;
  const std::string id = newID();
};

TEST_F(RuntimeResourceCheckTest, NothingIsMeasuredWithoutAThreshold) {
  // No data root at all: with both thresholds at 0 there is nothing to find.
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path() + "/missing/root", id, {})), "pass");
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, runtimeResourcePolicy{0, 0, ""})), "pass");
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, runtimeResourcePolicy{1, 0, ""})),
            "startup_resource_settings_invalid 启动资源策略记录无效，请保留原数据核对；未自动修复");
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // Cancellation is reported even under a policy that measures nothing, and as a context error
  // instead of a startup refusal.
  auto cancelled = checkRuntimeResources(ctx, root.path(), id, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isContextError(cancelled.error()));
  EXPECT_TRUE(isContextError(availablePhysicalMemory(ctx).error()));
}

TEST_F(RuntimeResourceCheckTest, ThresholdsRefuseWhatTheMachineLacks) {
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, policy(1, 1))), "pass");
  // The largest thresholds, a tebibyte each, are more than a test machine has free of either.
  const uint64_t tebibyte = 1ull << 40;
  // With a tebibyte free of either, one of the refusals below would not come.
  if (platform::readMemoryStatus()->availablePhysical >= tebibyte || platform::freeDiskBytes(root.path()).value() >= tebibyte) {
    GTEST_SKIP() << "this machine has a tebibyte free";
  }
  // Thresholds count mebibytes: 1048576 * 1048576 bytes is 2^40, the tebibyte tested above.
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, policy(1048576, 0))),
            "startup_memory_low 当前可用物理内存低于已保存阈值，未启动环境");
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, policy(0, 1048576))),
            "startup_disk_low 当前环境所在卷对本用户可用空间低于已保存阈值，未启动环境");
  // Both thresholds fail here, and the memory refusal is the one returned.
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), id, policy(1048576, 1048576))),
            "startup_memory_low 当前可用物理内存低于已保存阈值，未启动环境");
}

TEST_F(RuntimeResourceCheckTest, TheDiskTargetIsTheDeepestPlainFolderOnTheDataPath) {
  EXPECT_EQ(runtimeResourceDiskTarget(root.path(), id).value(), root.path());
  // Each level that exists moves the target one step deeper: the root, then the profile's folder,
  // then its user-data.
  std::filesystem::create_directories(root.path() + "/profiles/" + id);
  EXPECT_EQ(runtimeResourceDiskTarget(root.path(), id).value(), root.path() + "/profiles/" + id);
  std::filesystem::create_directories(profileDir(id));
  EXPECT_EQ(runtimeResourceDiskTarget(root.path(), id).value(), profileDir(id));
  EXPECT_FALSE(runtimeResourceDiskTarget(root.path(), "NOT-AN-ID"));

  // A link anywhere on the way refuses the measurement.
  const std::string other = newID();
  std::filesystem::create_directories(root.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(root.path() + "/elsewhere", root.path() + "/profiles/" + other);
  EXPECT_FALSE(runtimeResourceDiskTarget(root.path(), other));
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), other, policy(0, 1))),
            "startup_resources_unavailable 环境所在卷未确认，已启用阈值下拒绝启动");
  // The same link does not matter with the disk threshold at 0, because no disk target is needed.
  EXPECT_EQ(refusal(checkRuntimeResources(Context(), root.path(), other, policy(1, 0))), "pass");

  // A file where the profile's folder belongs is no folder to measure.
  const std::string file = newID();
  std::filesystem::create_directories(root.path() + "/profiles");
  { std::ofstream(root.path() + "/profiles/" + file) << "x"; }
  // Unlike a missing folder, which falls back to its parent, a file in that place is an error.
  EXPECT_FALSE(runtimeResourceDiskTarget(root.path(), file));
}

}  // namespace
}  // namespace halvestra
