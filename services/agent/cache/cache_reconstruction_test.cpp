#include "cache/cache_reconstruction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <cstdio>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Code : std::string();
}

TEST(CacheReconstructionPath, MapsEntryNamesBelowTheRootAndRefusesTheRest) {
  halvestra::testing::TempDir dir;
  const std::string root = dir.path() + "/r";
  struct Case {
    std::string name;
    std::string path;  // relative to the root; empty: refused
  };
  const std::vector<Case> cases = {
      {"http_cache/Cache_Data/index", "Default/Cache/Cache_Data/index"},
      {"http_cache", "Default/Cache"},
      {"code_cache/js/ab", "Default/Code Cache/js/ab"},
      {"media_cache/x", "Default/Media Cache/x"},
      {"shader_cache", "ShaderCache"},
      {"gr_shader_cache/a", "GrShaderCache/a"},
      {"graphite_dawn_cache/a", "GraphiteDawnCache/a"},
      {"gpu_persistent_cache/GPUCache/1/data", "GPUPersistentCache/GPUCache/1/data"},
      {"service_worker_script_cache/x", ""},
      {"service_worker_script_cache", ""},
      {"unknown/x", ""},
      {"/http_cache/x", ""},
      {"http_cache\\x", ""},
      {"http_cache/a:b", ""},
      {std::string("http_cache/a\0b", 14), ""},
      {"http_cache/a/../b", ""},
      {"http_cache/a//b", ""},
      {"http_cache/a/./b", ""},
      {"..", ""},
      {"../http_cache", ""},
      {".", ""},
      {"", ""},
      {"http_cache/", ""},
      {"http_cache/a/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = cacheReconstructionPath(root, c.name);
    if (c.path.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(codeOf(p.error()), "cache_reconstruction_unverified");
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(*p, root + "/" + c.path);
    }
  }
}

TEST(CacheReconstructionPath, RefusesARootReachedThroughALink) {
  halvestra::testing::TempDir dir;
  fs::create_directories(dir.path() + "/real/Default/Cache");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  EXPECT_TRUE(cacheReconstructionPath(dir.path() + "/real", "http_cache/x"));
  auto p = cacheReconstructionPath(dir.path() + "/link", "http_cache/x");
  ASSERT_FALSE(p);
  EXPECT_EQ(codeOf(p.error()), "cache_reconstruction_unverified");
  // A link inside the tree is found too.
  fs::create_directory_symlink(dir.path() + "/real/Default", dir.path() + "/real/ShaderCache");
  EXPECT_FALSE(cacheReconstructionPath(dir.path() + "/real", "shader_cache/a"));
}

TEST(CacheReconstructionBase, CreatesTheChainAndAcceptsOnlyFewFinishedReconstructions) {
  const std::string profile(32, 'a');
  const std::string id1(32, '1'), id2(32, '2'), id3(32, '3'), id4(32, '4');
  struct Case {
    std::string what;
    std::function<void(const std::string& folder)> prepare;
    bool accepted;
  };
  const auto dirs = [](std::vector<std::string> names) {
    return [names](const std::string& folder) {
      for (const auto& n : names) fs::create_directory(folder + "/" + n);
    };
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) {}, true},
      {"three reconstructions", dirs({id1, id2, id3}), true},
      {"four reconstructions", dirs({id1, id2, id3, id4}), false},
      {"a file", [&](const std::string& f) { std::ofstream(f + "/" + id1) << "x"; }, false},
      {"an upper-case name", dirs({std::string(31, 'a') + "A"}), false},
      {"a shorter name", dirs({std::string(31, 'a')}), false},
      {"a pending directory", dirs({".pending-" + id1}), false},
      {"a link to a directory",
       [&](const std::string& f) {
         fs::create_directory(f + "/../elsewhere");
         fs::create_directory_symlink(f + "/../elsewhere", f + "/" + id1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    halvestra::testing::TempDir dir;
    const std::string dataRoot = dir.path() + "/data";
    const std::string folder = dataRoot + "/backups/cache-reconstruction-v1/" + profile;
    auto made = cacheReconstructionBase(dataRoot, profile);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, folder);
    for (const std::string& p : {dataRoot + "/backups", dataRoot + "/backups/cache-reconstruction-v1", folder}) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    c.prepare(folder);
    auto again = cacheReconstructionBase(dataRoot, profile);
    EXPECT_EQ(again.has_value(), c.accepted) << (again ? "" : again.error().message());
    if (!again) {
      EXPECT_EQ(codeOf(again.error()), "cache_reconstruction_unverified");
    }
  }
}

TEST(CacheReconstructionBase, RefusesALinkInTheChainAndABadProfileId) {
  halvestra::testing::TempDir dir;
  const std::string dataRoot = dir.path() + "/data";
  fs::create_directories(dataRoot);
  fs::create_directories(dir.path() + "/other");
  fs::create_directory_symlink(dir.path() + "/other", dataRoot + "/backups");
  auto linked = cacheReconstructionBase(dataRoot, std::string(32, 'a'));
  ASSERT_FALSE(linked);
  EXPECT_EQ(codeOf(linked.error()), "cache_reconstruction_unverified");
  EXPECT_FALSE(fs::exists(dir.path() + "/other/cache-reconstruction-v1"));
  EXPECT_FALSE(cacheReconstructionBase(dir.path() + "/fresh", "../escape"));
  EXPECT_FALSE(fs::exists(dir.path() + "/fresh"));
}

}  // namespace
}  // namespace halvestra
