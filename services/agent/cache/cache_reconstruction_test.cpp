/*
 * Runs the reconstruction against real directories under temporary roots and judges it by what is
 * left on disk. The plain tests call the path mapping and the folder check directly. The fixture
 * tests go through a fixed order: hold a profile, back up its cache, reconstruct, then compare
 * names, times, modes and contents with the live files or the manifest. To strike in the middle of
 * a run, tests replace the free-disk query, which the reconstruction calls just before it creates
 * its pending directory. That replacement is global state, so it is taken out again right after
 * the run.
 */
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
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <memory>
#include <cstdio>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "core/ids.h"
#include "internal/platform/data_tree.h"
#include "runtime/data_gate.h"
#include "cache/cache_reconstruction_test_support.h"
#include "cache/cache_test_support.h"
#include "profiledata/profiledata_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

using cachetest::treeDigest;

// An error that carries no apiError gives an empty string, so a comparison with an expected code
// fails with a readable mismatch instead of dereferencing null.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Code : std::string();
}

// The root is never created here, so the accepted cases also show that the mapping works for paths
// that do not exist yet.
TEST(CacheReconstructionPath, MapsEntryNamesBelowTheRootAndRefusesTheRest) {
  halvestra::testing::TempDir dir;
  const std::string root = dir.path() + "/r";
  struct Case {
    std::string name;
    std::string path;  // relative to the root; empty: refused
  };
  // The entry with a NUL passes its length, because a string built from the bare literal would end
  // at "a" and be a valid name. The count is 10 for "http_cache", then "/", "a", the NUL and "b",
  // which makes 14.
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
  // The same tree through its real path is accepted, so the refusal that follows can come only
  // from the link.
  EXPECT_TRUE(cacheReconstructionPath(dir.path() + "/real", "http_cache/x"));
  auto p = cacheReconstructionPath(dir.path() + "/link", "http_cache/x");
  ASSERT_FALSE(p);
  EXPECT_EQ(codeOf(p.error()), "cache_reconstruction_unverified");
  // A link inside the tree is found too.
  fs::create_directory_symlink(dir.path() + "/real/Default", dir.path() + "/real/ShaderCache");
  // The link's target lies inside the same tree, and it is refused all the same: what counts is
  // that a component is a link, not where it leads.
  EXPECT_FALSE(cacheReconstructionPath(dir.path() + "/real", "shader_cache/a"));
}

// Each case calls the function twice: the first call creates the chain and must succeed, then the
// case fills the folder, and the second call judges what it finds there.
TEST(CacheReconstructionBase, CreatesTheChainAndAcceptsOnlyFewFinishedReconstructions) {
  const std::string profile(32, 'a');
  const std::string id1(32, '1'), id2(32, '2'), id3(32, '3'), id4(32, '4');
  struct Case {
    std::string what;
    std::function<void(const std::string& folder)> prepare;
    bool accepted;
  };
  // The inner function copies the names, because it is run from the table long after this call's
  // parameter is gone.
  const auto dirs = [](std::vector<std::string> names) {
    return [names](const std::string& folder) {
      for (const auto& n : names) fs::create_directory(folder + "/" + n);
    };
  };
  // Each refused case breaks one rule. The file and the link carry a valid id as their name, so
  // their kind alone refuses them, and the upper-case name has the right 32 characters, so its
  // last letter alone does.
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
         // The target is made beside the folder and not in it; otherwise "elsewhere" would itself
         // be a bad name there and would hide whether the link was noticed.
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
    // All three levels are checked, since a parent with wider rights would expose what lies below.
    // lstat looks at the entry itself, and the mask 07777 takes in the set-id and sticky bits too.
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
  // The refusal has to come before the next folder is created, or that folder would appear in the
  // directory the link points to.
  EXPECT_FALSE(fs::exists(dir.path() + "/other/cache-reconstruction-v1"));
  EXPECT_FALSE(cacheReconstructionBase(dir.path() + "/fresh", "../escape"));
  // The profile id is judged before the first folder is created, so not even the data root
  // appears.
  EXPECT_FALSE(fs::exists(dir.path() + "/fresh"));
}

using cachetest::Preparation;

// Fixture for runs on a profile with a prepared cache. It wraps the shared preparation, so that a
// test holds the profile, makes the backup and reconstructs with the same ids and context.
class CacheReconstructionTest : public ProfileDataTest {
 protected:
  using Held = Preparation;
  std::unique_ptr<Held> hold(const std::string& profileId) {
    auto h = Preparation::hold(*manager, profileId);
    EXPECT_TRUE(h);
    return h;
  }
  // The assertion ends this helper and not the test that called it. A test that must not go on
  // after a failed backup wraps the call in ASSERT_NO_FATAL_FAILURE, as the shutdown test does.
  void backup(Held& h, const cacheSelection& selection) {
    auto built = h.backup(selection);
    ASSERT_TRUE(built) << messageOf(built.error());
  }
  Result<void> reconstruct(Held& h) { return h.reconstruct(); }

  // Reads the manifest by verifying the stored backup again. It uses a background context of its
  // own, so it does not depend on the preparation's context.
  cacheBackupManifest manifestOf(Held& h) {
    cacheBackupManifest m;
    auto v = verifyCacheBackup(Context::background(), backupDir(h), userData(h.state.profile.id),
                               h.state.profile.id, h.backupId, m);
    EXPECT_TRUE(v) << messageOf(v.error());
    return m;
  }

  std::string folder(const std::string& profileId) {
    return root.path() + "/backups/cache-reconstruction-v1/" + profileId;
  }
  std::string backupDir(const Held& h) { return h.backupDir(); }
  // A missing directory gives an empty list, so a check for no names holds both when the folder
  // was never created and when nothing is in it. The names are sorted because directory iteration
  // has no fixed order.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A small http and code cache: two directory levels, an empty file and one of 1 MiB + 1.
  Profile cachedProfile() {
    Profile p = createProfile("chrome");
    const std::string ud = userData(p.id);
    put(ud + "/Default/Cache/Cache_Data/index", "idx");
    put(ud + "/Default/Cache/Cache_Data/f_000001", std::string(1048577, 'x'));
    put(ud + "/Default/Cache/Cache_Data/empty", "");
    put(ud + "/Default/Code Cache/js/index-dir/the-real-index", "ri");
    // An empty directory has no file whose absence would betray its loss, so it must come through
    // the backup as an entry of its own.
    fs::create_directories(ud + "/Default/Code Cache/wasm");
    return p;
  }
  // A chrome profile whose only cache is a GPU cache at the top of user-data, with the runtime
  // record that category needs and an empty Default.
  Profile gpuCachedProfile() {
    Profile p = createProfile("chrome");
    setRuntime(p.id, "chrome", "156.0.0.0");
    put(userData(p.id) + "/GPUPersistentCache/GPUCache/1/data_0", "gpu");
    fs::create_directories(userData(p.id) + "/Default");
    return p;
  }
};

TEST_F(CacheReconstructionTest, ExtractsCommitsAndProvesTheTree) {
  Profile p = cachedProfile();
  // A time before 1970 comes back to the nanosecond too.
  const struct timespec early[2] = {{-2, 500000000}, {-2, 500000000}};
  // The nanosecond part counts forward from the second, so -2 s and 500000000 ns is 1.5 s before
  // 1970, and the loop below expects -2000000000 + 500000000 = -1500000000. It is set before the
  // backup, which has to record it.
  ASSERT_EQ(::utimensat(AT_FDCWD, (userData(p.id) + "/Default/Cache/Cache_Data/index").c_str(), early, 0), 0);
  auto h = hold(p.id);
  backup(*h, {"http_cache", "code_cache"});
  auto done = reconstruct(*h);
  ASSERT_TRUE(done) << messageOf(done.error());
  EXPECT_TRUE(h->state.facts.DirectoryCreated);
  EXPECT_TRUE(h->state.facts.Completed);
  EXPECT_FALSE(h->state.facts.CleanupPending);
  // The single name shows that the pending directory was moved to its final name and not copied,
  // as a copy would have left the pending one beside it.
  EXPECT_EQ(names(folder(p.id)), std::vector<std::string>{h->id});

  const std::string rec = folder(p.id) + "/" + h->id;
  const cacheBackupManifest m = manifestOf(*h);
  for (const cacheBackupEntry& e : m.entries) {
    SCOPED_TRACE(e.name);
    auto path = cacheReconstructionPath(rec, e.name);
    ASSERT_TRUE(path);
    struct stat st {};
    // The times are taken before get opens the file further down, because reading a file may move
    // its access time.
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.directory ? 0700u : 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, e.modifiedNano);
    EXPECT_EQ(st.st_atim.tv_sec * 1000000000 + st.st_atim.tv_nsec, e.modifiedNano);
    // The user-data directory has the same layout as a reconstruction, so the same mapping finds
    // the live counterpart.
    auto live = cacheReconstructionPath(userData(p.id), e.name);
    if (!e.directory) {
      EXPECT_EQ(get(*path), get(*live));
    }
  }
  EXPECT_TRUE(verifyCacheReconstruction(Context::background(), rec, m));
}

TEST_F(CacheReconstructionTest, RootLevelCategoryStillGetsAnEmptyDefault) {
  Profile p = gpuCachedProfile();
  auto h = hold(p.id);
  backup(*h, {"gpu_persistent_cache"});
  auto done = reconstruct(*h);
  ASSERT_TRUE(done) << messageOf(done.error());
  const std::string rec = folder(p.id) + "/" + h->id;
  EXPECT_EQ(names(rec), (std::vector<std::string>{"Default", "GPUPersistentCache"}));
  EXPECT_TRUE(names(rec + "/Default").empty());
  const cacheBackupManifest m = manifestOf(*h);
  EXPECT_TRUE(verifyCacheReconstruction(Context::background(), rec, m));
  // Default belongs to no entry of this manifest, yet the tree is refused without it: the
  // verification expects it beside the entries.
  fs::remove(rec + "/Default");
  EXPECT_FALSE(verifyCacheReconstruction(Context::background(), rec, m));
}

TEST_F(CacheReconstructionTest, VerificationFindsEveryDifferenceOfTheTree) {
  Profile p = cachedProfile();
  auto h = hold(p.id);
  backup(*h, {"http_cache", "code_cache"});
  ASSERT_TRUE(reconstruct(*h));
  const cacheBackupManifest m = manifestOf(*h);
  const std::string good = folder(p.id) + "/" + h->id;
  struct Case {
    std::string what;
    std::function<void(const std::string& rec)> change;
  };
  // Runs a change and then puts the path's old times back, so that a changed time does not give
  // the case away before the intended difference is looked at. The flag makes it act on a link
  // itself and not on its target.
  const auto keepTimes = [](const std::string& path, const std::function<void()>& f) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    f();
    const struct timespec t[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  const std::vector<Case> cases = {
      {"an extra file", [](const std::string& r) { put(r + "/Default/Cache/extra", ""); }},
      {"an extra entry at the root", [](const std::string& r) { fs::create_directory(r + "/Other"); }},
      {"a missing file", [](const std::string& r) { fs::remove(r + "/Default/Cache/Cache_Data/empty"); }},
      {"a changed modification time",
       [](const std::string& r) {
         const struct timespec t[2] = {{5, 0}, {5, 0}};
         ::utimensat(AT_FDCWD, (r + "/Default/Cache/Cache_Data/index").c_str(), t, 0);
       }},
      {"changed content of the same size and time",
       [&](const std::string& r) {
         const std::string f = r + "/Default/Cache/Cache_Data/index";
         // "IDX" has the same three bytes of length as "idx" and the times are restored, so only a
         // comparison of contents can find this change.
         keepTimes(f, [&] { std::ofstream(f, std::ios::binary) << "IDX"; });
         keepTimes(r + "/Default/Cache/Cache_Data", [] {});
       }},
      {"a file where a directory belongs",
       [&](const std::string& r) {
         const std::string d = r + "/Default/Code Cache/wasm";
         // Removing and creating a child changes the parent's modification time. With that
         // restored, the difference lies at the wasm entry itself.
         keepTimes(r + "/Default/Code Cache", [&] {
           fs::remove(d);
           put(d, "");
         });
       }},
      {"a link in place of a file",
       [&](const std::string& r) {
         const std::string f = r + "/Default/Cache/Cache_Data/empty";
         keepTimes(r + "/Default/Cache/Cache_Data", [&] {
           fs::remove(f);
           // The link leads to a regular file of the same tree, so a check that followed links
           // would still find a file here.
           fs::create_symlink(r + "/Default/Cache/Cache_Data/index", f);
         });
       }},
      {"a second name of a file",
       [&](const std::string& r) {
         // The second name is placed outside the copy, so no entry is added to the tree; what
         // changes on the file is its link count.
         fs::create_hard_link(r + "/Default/Cache/Cache_Data/index", r + "/../index-link");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = folder(p.id) + "/" + newID();
    ASSERT_EQ(std::system(("cp -a '" + good + "' '" + copy + "'").c_str()), 0);
    // cp -a keeps times and modes, and the untouched copy has to pass first. This ties the failure
    // after the change to the change and not to the copying.
    ASSERT_TRUE(verifyCacheReconstruction(Context::background(), copy, m));
    c.change(copy);
    auto v = verifyCacheReconstruction(Context::background(), copy, m);
    EXPECT_FALSE(v);
    // The hard link lies beside the copy, so removing the copy does not reach it. For the other
    // cases there is nothing to remove, which is no error.
    fs::remove(folder(p.id) + "/index-link");
    fs::remove_all(copy);
  }
}

// Each change happens while the reconstruction runs (at its disk budget check, the last step
// before the pending directory): the re-check right after that directory was created refuses,
// and the directory stays as it is.
TEST_F(CacheReconstructionTest, LostOwnershipRefusesBeforeAnythingIsCommitted) {
  struct Case {
    std::string what;
    std::function<void(Held& h)> change;
    bool gpu = false;
  };
  // The case with the runtime version sets gpu, because it needs the profile that has a runtime
  // record and a cache of the category that depends on it.
  const std::vector<Case> cases = {
      {"the profile renamed",
       [this](Held& h) {
         exec("UPDATE profiles SET name='renamed',updated_at='2030-01-01T00:00:00Z' WHERE id=?", {h.state.profile.id});
       }},
      {"a run started",
       [this](Held& h) {
         exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES(?,1,'r','2026-01-01T00:00:00Z')",
                {h.state.profile.id});
       }},
      {"the runtime version changed",
       [this](Held& h) {
         exec("UPDATE profile_runtime_versions SET browser_version='157.0.0.0' WHERE profile_id=?",
              {h.state.profile.id});
       },
       true},
      {"the task's registration gone, its mark left",
       [this](Held& h) {
         std::lock_guard lock(manager->mu);
         h.gate->keepLocked();
       }},
      {"the agent closing",
       [this](Held&) {
         std::lock_guard lock(manager->mu);
         manager->closing = true;
       }},
      {"cancelled", [](Held& h) { h.cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = c.gpu ? gpuCachedProfile() : cachedProfile();
    auto h = hold(p.id);
    backup(*h, c.gpu ? cacheSelection{"gpu_persistent_cache"} : cacheSelection{"http_cache", "code_cache"});
    // Installed only after the backup, so the change cannot hit the backup. The answer of 2^50
    // bytes keeps lack of space from being the reason for the refusal.
    platform::setFreeDiskBytesForTesting([&](const std::string&) -> Result<uint64_t> {
      c.change(*h);
      return uint64_t{1} << 50;
    });
    auto done = reconstruct(*h);
    // Taken out before the first assertion, since a failed one leaves the test at once and would
    // leave behind a function that refers to this loop's variables.
    platform::setFreeDiskBytesForTesting({});
    ASSERT_FALSE(done);
    // For a cancel only the failure and the leftovers are checked, not the code.
    if (c.what != "cancelled") {
      EXPECT_EQ(codeOf(done.error()), "cache_reconstruction_unverified");
    }
    EXPECT_TRUE(h->state.facts.DirectoryCreated);
    EXPECT_TRUE(h->state.facts.CleanupPending);
    EXPECT_FALSE(h->state.facts.Completed);
    EXPECT_EQ(names(folder(p.id)), std::vector<std::string>{".pending-" + h->id});
    // Default alone means that the extraction had not begun: for the GPU profile,
    // GPUPersistentCache would otherwise stand beside it.
    EXPECT_EQ(names(folder(p.id) + "/.pending-" + h->id), std::vector<std::string>{"Default"});
    // All cases share the fixture's manager, so the closing mark set by one of them must be
    // cleared before the next case holds a profile.
    std::lock_guard lock(manager->mu);
    manager->closing = false;
  }
}

// A shutdown during the reconstruction cancels it before the commit and waits for it.
TEST_F(CacheReconstructionTest, ShutdownStopsAReconstructionAndWaitsForIt) {
  Profile p = cachedProfile();
  auto h = hold(p.id);
  ASSERT_NO_FATAL_FAILURE(backup(*h, {"http_cache", "code_cache"}));
  const std::string id = h->id;
  // The id and the context are copied because the worker thread resets h, while the disk query and
  // the last check still need them.
  const Context ctx = h->ctx;
  std::promise<void> reached;
  std::atomic<bool> signalled = false;
  // A promise can be fulfilled once and throws on a second attempt. The exchange lets only the
  // first caller through, whether that is the disk query or the end of the run.
  const auto signal = [&] {
    if (!signalled.exchange(true)) reached.set_value();
  };
  std::atomic<bool> returned = false;
  platform::setFreeDiskBytesForTesting([&](const std::string&) -> Result<uint64_t> {
    signal();
    // Goes on once the shutdown has called the reconstruction's cancel function.
    ctx.wait();
    return uint64_t{1} << 50;
  });
  Result<void> done;
  cacheReconstructionFacts facts;
  // The service's shutdown step must not be destroyed while the shutdown runs it.
  const std::shared_ptr<CacheService> keepService = h->cache;
  // The order at the end matters: the facts are copied while h still owns them, and returned is
  // set before h is released. Set after the release, it could still be false when a shutdown that
  // had waited correctly returns.
  std::thread worker([&] {
    done = reconstruct(*h);
    signal();  // also when it ended before the budget check
    facts = h->state.facts;
    returned = true;
    h.reset();
  });
  // The shutdown starts only once the reconstruction is inside its disk check or has ended, so it
  // cannot come before the run.
  reached.get_future().wait();
  manager->shutdown();
  // Read before the join, because after it the flag would be true even if the shutdown had not
  // waited.
  EXPECT_TRUE(returned);
  worker.join();
  platform::setFreeDiskBytesForTesting({});
  ASSERT_FALSE(done);
  EXPECT_TRUE(facts.DirectoryCreated && facts.CleanupPending && !facts.Completed);
  EXPECT_EQ(names(folder(p.id)), std::vector<std::string>{".pending-" + id});
}

TEST_F(CacheReconstructionTest, ARuntimeVersionChangeRefusesAGpuReconstruction) {
  Profile p = gpuCachedProfile();
  auto h = hold(p.id);
  backup(*h, {"gpu_persistent_cache"});
  // Here the version changes before the run starts, not at its disk check, so the refusal comes
  // before a pending directory exists.
  exec("UPDATE profile_runtime_versions SET browser_version='157.0.0.0' WHERE profile_id=?", {p.id});
  auto done = reconstruct(*h);
  ASSERT_FALSE(done);
  EXPECT_EQ(codeOf(done.error()), "cache_reconstruction_unverified");
  EXPECT_TRUE(names(folder(p.id)).empty());
}

TEST_F(CacheReconstructionTest, AChangedBackupRefusesAndALeftoverPendingBlocksTheNext) {
  Profile p = cachedProfile();
  auto h = hold(p.id);
  backup(*h, {"http_cache", "code_cache"});
  {
    // The temporary stream closes at the end of the statement, so the extra byte is in the archive
    // before the reconstruction reads it.
    std::ofstream(backupDir(*h) + "/archive.enc", std::ios::binary | std::ios::app) << "x";
  }
  auto done = reconstruct(*h);
  ASSERT_FALSE(done);
  // The backup's own code is passed on, which lets a caller tell a damaged backup from a
  // reconstruction that failed.
  EXPECT_EQ(codeOf(done.error()), "cache_backup_unverified");
  EXPECT_FALSE(h->state.facts.DirectoryCreated);
  EXPECT_TRUE(names(folder(p.id)).empty());

  fs::create_directories(folder(p.id) + "/.pending-" + newID());
  auto second = hold(cachedProfile().id);
  backup(*second, {"http_cache", "code_cache"});
  // The leftover has a fresh id and not that of this run, so it blocks as a foreign entry in the
  // folder and not through a clash of names.
  fs::create_directories(folder(second->state.profile.id) + "/.pending-" + newID());
  auto blocked = reconstruct(*second);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(codeOf(blocked.error()), "cache_reconstruction_unverified");
  EXPECT_FALSE(second->state.facts.DirectoryCreated);
}

TEST_F(CacheReconstructionTest, TheDiskBudgetIsCheckedBeforeThePendingDirectory) {
  // The two rounds test both sides of the limit: one byte less than required refuses, and exactly
  // the required amount is enough.
  for (const int64_t shortBy : {int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(shortBy);
    Profile p = cachedProfile();
    auto h = hold(p.id);
    backup(*h, {"http_cache", "code_cache"});
    const cacheBackupManifest m = manifestOf(*h);
    // Works out the expected limit by hand. For 10 entries with 1048582 bytes of content, n is
    // 40960 + 1048582 = 1089542; a tenth of it, 108954, and the fixed 67108864 bring the
    // requirement to 68307360.
    uint64_t n = 4096 * m.entries.size();
    for (const auto& line : m.categories) n += static_cast<uint64_t>(line.logicalBytes);
    const uint64_t required = n + n / 10 + 67108864;
    const std::string reconstructions = root.path() + "/backups/cache-reconstruction-v1";
    // Only paths in the reconstruction area get the tight figure. A query for another place sees
    // plenty of space, so it cannot cause the refusal.
    platform::setFreeDiskBytesForTesting([&](const std::string& path) -> Result<uint64_t> {
      return path.starts_with(reconstructions) ? required - shortBy : uint64_t{1} << 50;
    });
    auto done = reconstruct(*h);
    platform::setFreeDiskBytesForTesting({});
    if (shortBy > 0) {
      ASSERT_FALSE(done);
      const apiError* a = findApiError(done.error());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Status, 507);
      EXPECT_EQ(a->Code, "insufficient_storage");
      EXPECT_FALSE(h->state.facts.DirectoryCreated);
      EXPECT_TRUE(names(folder(p.id)).empty());
    } else {
      EXPECT_TRUE(done) << messageOf(done.error());
    }
  }
}

// The commit survives a power cut: every entry's times are set before the entry is flushed, every
// file and directory of the pending tree is flushed before the move, the move never replaces,
// and the folder that holds the new name is flushed after it. Watched by strace on a child that
// runs the reconstruction.
TEST_F(CacheReconstructionTest, EverythingIsFlushedBeforeTheCommit) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  Profile p = cachedProfile();
  auto h = hold(p.id);
  backup(*h, {"http_cache", "code_cache"});
  const std::string pending = folder(p.id) + "/.pending-" + h->id;
  const std::string trace = home.path() + "/trace";
  // The pipe holds the child back until strace is attached; without it the first calls could go by
  // unseen.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child is a copy of the whole test process and leaves through _exit, so the fixture's
  // cleanup and the test report do not run a second time. Exit code 2 means that the go never
  // came, 1 that the reconstruction failed.
  if (child == 0) {
    char byte = 0;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(reconstruct(*h) ? 0 : 1);
  }
  ::close(go[0]);
  const pid_t tracer = ::fork();
  // strace follows threads with -f. With -y it prints the path behind each descriptor, which the
  // search for fsync needs, and -s 4096 keeps long paths from being cut short.
  if (tracer == 0) {
    const std::string pid = std::to_string(child);
    ::execl("/usr/bin/strace", "strace", "-f", "-y", "-qq", "-s", "4096", "-e", "trace=fsync,renameat2,utimensat",
            "-o", trace.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(tracer, 0);
  // The kernel shows a nonzero TracerPid once a tracer is attached. The label is 10 characters
  // long, and stol skips the blank after it.
  const auto traced = [&] {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("TracerPid:")) return std::stol(l.substr(10)) != 0;
    }
    return false;
  };
  // Waits at most 1000 times 10 ms, about ten seconds. The assertion after it stops the test when
  // strace could not attach.
  for (int i = 0; i < 1000 && !traced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(traced());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The trace is complete only when strace has ended, so it is read after this wait.
  ASSERT_EQ(::waitpid(tracer, nullptr, 0), tracer);

  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Gives the first line from a position on that contains both texts, or the number of lines when
  // there is none. A call that never happened therefore fails each "less than" check below.
  const auto first = [&](const std::string& needle, const std::string& also, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos && lines[i].find(also) != std::string::npos) return i;
    }
    return lines.size();
  };
  // The closing quote is part of the search, so paths below the pending directory do not match.
  const size_t commit = first("renameat2(", "\"" + pending + "\"");
  ASSERT_LT(commit, lines.size());
  EXPECT_NE(lines[commit].find("RENAME_NOREPLACE"), std::string::npos) << lines[commit];
  EXPECT_NE(lines[commit].find("= 0"), std::string::npos) << lines[commit];
  std::vector<std::string> stamped;
  for (const std::string& l : lines) {
    const size_t at = l.find("utimensat(AT_FDCWD");
    if (at == std::string::npos) continue;
    // Skips the comma, the space and the opening quote, three characters, to land on the first
    // character of the path.
    const size_t start = l.find(", \"", at) + 3;
    stamped.push_back(l.substr(start, l.find('"', start) - start));
  }
  // One stamp for each entry: a missing or a repeated one changes the count.
  EXPECT_EQ(stamped.size(), manifestOf(*h).entries.size());
  for (const std::string& path : stamped) {
    SCOPED_TRACE(path);
    const size_t set = first("utimensat(", "\"" + path + "\"");
    // The search starts at the stamp, so a flush made before the times were set does not count.
    const size_t flushed = first("fsync(", "<" + path + ">", set);
    EXPECT_LT(flushed, commit);
  }
  // Default and the pending root are not entries and get no stamp, so the loop above does not
  // cover them.
  EXPECT_LT(first("fsync(", "<" + pending + "/Default>"), commit);
  EXPECT_LT(first("fsync(", "<" + pending + ">"), commit);
  // Searched from the commit on, because an earlier flush of this folder would not contain the new
  // name.
  EXPECT_LT(first("fsync(", "<" + folder(p.id) + ">", commit), lines.size());
}

// Killed right before the commit: the agent starts on that root, the live cache is untouched,
// and the pending directory stays and refuses the next reconstruction.
TEST_F(CacheReconstructionTest, CrashBeforeTheCommitLeavesThePendingTree) {
  Profile p = cachedProfile();
  auto h = hold(p.id);
  backup(*h, {"http_cache", "code_cache"});
  const std::string live = userData(p.id);
  const std::string before = treeDigest(live);

#ifndef HALVESTRA_TEST_HOOKS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#endif
  // Kept as text because h is released before the last checks need the name.
  const std::string pendingName = ".pending-" + h->id;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The fault point is set in the child's environment only, so the reconstruction the parent tries
  // later is not killed by it. Exit code 3 is reached when the fault point did not fire, and the
  // check for SIGKILL then fails.
  if (child == 0) {
    ::setenv("HALVESTRA_FAULT_POINT", "cache_reconstruction_before_commit", 1);
    (void)reconstruct(*h);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(names(folder(p.id)), std::vector<std::string>{pendingName});
  // The fork left the parent with its own copy of the hold, which the child's death does not
  // release. It is let go here, before a new manager starts on the same root and the profile is
  // held again.
  h.reset();
  RuntimeSteps steps;
  addProfileDataGateGuards(steps);
  auto restarted = newManagerWithRecoveryCheckpoint(*store, root.path(), {}, std::move(steps));
  ASSERT_TRUE(restarted) << messageOf(restarted.error());
  (*restarted)->shutdown();
  // Compared after the restart, so it covers both the killed run and what the agent does when it
  // starts.
  EXPECT_EQ(treeDigest(live), before);

  auto next = hold(p.id);
  backup(*next, {"http_cache", "code_cache"});
  auto refused = reconstruct(*next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "cache_reconstruction_unverified");
  // The name is still that of the killed run: neither the restart nor the refused attempt removed
  // it or added one of their own.
  EXPECT_EQ(names(folder(p.id)), std::vector<std::string>{pendingName});
}

}  // namespace
}  // namespace halvestra
