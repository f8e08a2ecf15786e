// The reconstruction proven on caches a real Chromium left, by the test's own means: the same
// bytes and times as the live files, exactly the backed-up entries and nothing else, and the
// live cache untouched by the backup and the reconstruction.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_browser_test_support.h"
#include "cache/cache_reconstruction_test_support.h"
#include "cache/cache_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cachetest::ChromiumCacheTest;
using cachetest::Preparation;
using testing::shellOutput;
using cachetest::treeDigest;

// Where a backup entry lives below a user-data-like root, written down here once more so that the
// checks do not lean on the mapping under test.
std::string placeOf(const std::string& name) {
  static const std::map<std::string, std::string> dirs = {
      {"http_cache", "Default/Cache"},          {"code_cache", "Default/Code Cache"},
      {"media_cache", "Default/Media Cache"},   {"shader_cache", "ShaderCache"},
      {"gr_shader_cache", "GrShaderCache"},     {"graphite_dawn_cache", "GraphiteDawnCache"},
      {"gpu_persistent_cache", "GPUPersistentCache"},
  };
  const size_t slash = name.find('/');
  const std::string dir = dirs.at(name.substr(0, slash));
  return slash == std::string::npos ? dir : dir + name.substr(slash);
}

int64_t nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

TEST_F(ChromiumCacheTest, ReconstructionEqualsTheLiveCache) {
  Profile p = chromeProfileAfterARun();
  const std::string ud = userData(p.id);
  ASSERT_TRUE(fs::is_directory(ud + "/Default/Cache/Cache_Data"));
  ASSERT_TRUE(fs::is_directory(ud + "/GPUPersistentCache")) << "Chromium left no GPU persistent cache";
  const std::string liveBefore = treeDigest(ud);

  for (const cacheSelection& selection :
       {cacheSelection{"http_cache", "code_cache"}, cacheSelection{"gpu_persistent_cache"}}) {
    SCOPED_TRACE(selection.front());
    auto prep = Preparation::hold(*manager, p.id);
    ASSERT_TRUE(prep);
    auto capture = captureCacheBackup(prep->ctx, ud, selection);
    ASSERT_TRUE(capture) << messageOf(capture.error());
    auto built = prep->backup(selection);
    ASSERT_TRUE(built) << messageOf(built.error());
    cacheBackupManifest manifest;
    auto verified = verifyCacheBackup(prep->ctx, prep->backupDir(), ud, p.id, prep->backupId, manifest);
    ASSERT_TRUE(verified) << messageOf(verified.error());
    EXPECT_TRUE(sameCacheBackupMetadata(*capture, manifest));
    ASSERT_FALSE(manifest.entries.empty());

    auto done = prep->reconstruct();
    ASSERT_TRUE(done) << messageOf(done.error());
    ASSERT_TRUE(prep->state.facts.Completed);
    ASSERT_FALSE(prep->state.facts.CleanupPending);
    const std::string rec = root.path() + "/backups/cache-reconstruction-v1/" + p.id + "/" + prep->id;

    std::set<std::string> expected = {"", "Default"};
    for (const cacheBackupEntry& e : manifest.entries) {
      SCOPED_TRACE(e.name);
      const std::string rel = placeOf(e.name);
      expected.insert(rel);
      struct stat made {};
      struct stat live {};
      ASSERT_EQ(::lstat((rec + "/" + rel).c_str(), &made), 0);
      ASSERT_EQ(::lstat((ud + "/" + rel).c_str(), &live), 0);
      EXPECT_EQ(S_ISDIR(made.st_mode), e.directory);
      EXPECT_EQ(nanos(made.st_mtim), nanos(live.st_mtim));
      EXPECT_EQ(nanos(made.st_mtim), e.modifiedNano);
      EXPECT_EQ(nanos(made.st_atim), nanos(made.st_mtim));
      if (!e.directory) {
        const std::string cmp = "cmp -s '" + rec + "/" + rel + "' '" + ud + "/" + rel + "' && echo same";
        EXPECT_EQ(shellOutput(cmp), "same\n");
      }
    }
    // ".", "Default" and the manifest's entries, nothing else.
    std::set<std::string> found;
    std::string listed = shellOutput("find '" + rec + "' -printf '%P\\n'");
    for (size_t pos = 0, nl; (nl = listed.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      found.insert(listed.substr(pos, nl - pos));
    }
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(treeDigest(ud), liveBefore);
}

}  // namespace
}  // namespace halvestra
