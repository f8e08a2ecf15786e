// The inventory on caches a real Chromium left: Debian's Chromium, visible under Xvfb and
// openbox, loads a cacheable page with a script and images from a loopback server, is closed
// with SIGTERM, and every line of the inventory must equal what find counts on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/cache_browser_test_support.h"
#include "cache/cache_inventory.h"
#include "cache/cache_service.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cachetest::ChromiumCacheTest;
using cachetest::findCounts;

TEST_F(ChromiumCacheTest, InventoryLinesEqualWhatFindCounts) {
  Profile p = chromeProfileAfterARun();
  const std::string ud = userData(p.id);
  ASSERT_TRUE(fs::is_directory(ud + "/Default/Cache/Cache_Data"));

  auto inv = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->categories.size(), 8u);
  EXPECT_EQ(inv->coverage, "chromium_user_data_gpu_persistent_cache_metadata_v5");
  EXPECT_TRUE(inv->profileDataPresent);
  int64_t files = 0;
  int64_t bytes = 0;
  for (const auto& line : inv->categories) {
    SCOPED_TRACE(line.category);
    auto dir = cacheInventoryPath(ud, line.category, true);
    ASSERT_TRUE(dir);
    EXPECT_EQ(line.present, fs::is_directory(*dir));
    const auto [f, b] = findCounts(*dir);
    EXPECT_EQ(line.fileCount, f);
    EXPECT_EQ(line.logicalBytes, b);
    files += f;
    bytes += b;
  }
  EXPECT_GT(inv->categories[0].fileCount, 0) << "Chromium left no HTTP cache";
  EXPECT_EQ(inv->fileCount, files);
  EXPECT_EQ(inv->logicalBytes, bytes);
}

}  // namespace
}  // namespace halvestra
