/*
 * Runs the cache inventory over small directory trees built by hand, mostly through CacheService
 * and in places through cacheInventoryScan or the selection rules directly. The usual path is a
 * new profile, files placed under its user-data, sometimes a runtime record, then an inspection
 * whose lines, totals, coverage or error code are compared. A layout the scan cannot vouch for has
 * to refuse the whole inventory with one code instead of returning partial counts. The last two
 * tests turn to the manager's side: the profile's data gate and the task registration must be free
 * again once an inspection has ended, even when shutdown cut it short.
 */
#include "cache/cache_inventory.h"
#include "cache/cache_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// An error that carries no apiError gives an empty string, so comparing with an expected code
// fails cleanly instead of dereferencing null.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Code : std::string();
}

class CacheInventoryTest : public ProfileDataTest {
 protected:
  // Keeps the inventory's own order, so comparing the result with a default list checks the
  // sequence of the lines as well as their names.
  std::vector<std::string> categories(const profileCacheInventory& inv) {
    std::vector<std::string> out;
    for (const auto& c : inv.categories) out.push_back(c.category);
    return out;
  }
};

// The browser alone decides the list for Edge. For Chrome the runtime record can widen it to the
// GPU list, and the coverage string has to change together with the list.
TEST_F(CacheInventoryTest, ListsAndCoverageFollowBrowserAndRuntimeRecord) {
  struct Case {
    std::string browser;
    std::string product;  // empty: no runtime record
    std::string version;
    cacheSelection lines;
    std::string coverage;
  };
  const std::vector<Case> cases = {
      {"edge", "", "", cacheEdgeDefaultList(), "chromium_default_cache_metadata_v1"},
      {"chrome", "", "", cacheChromeDefaultList(),
       "chromium_default_partition_service_worker_script_cache_metadata_v4"},
      {"chrome", "chrome", "143.0.0.0", cacheChromeGPUList(), "chromium_user_data_gpu_persistent_cache_metadata_v5"},
      {"chrome", "chrome", "142.9.9.9", cacheChromeDefaultList(),
       "chromium_default_partition_service_worker_script_cache_metadata_v4"},
      {"chrome", "edge", "150.0.0.0", cacheChromeDefaultList(),
       "chromium_default_partition_service_worker_script_cache_metadata_v4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser + " " + c.product + " " + c.version);
    Profile p = createProfile(c.browser);
    if (!c.product.empty()) setRuntime(p.id, c.product, c.version);
    auto inv = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
    ASSERT_TRUE(inv) << inv.error().message();
    EXPECT_EQ(categories(*inv), c.lines);
    EXPECT_EQ(inv->coverage, c.coverage);
    EXPECT_EQ(inv->profileId, p.id);
    EXPECT_EQ(inv->browser, c.browser);
    // No user-data was created for these profiles. That is a successful inventory with every line
    // absent and zero files, not a refusal.
    EXPECT_FALSE(inv->profileDataPresent);
    EXPECT_FALSE(inv->complete);
    EXPECT_EQ(inv->fileCount, 0);
    EXPECT_GT(inv->checkedUnix, 0);
    for (const auto& line : inv->categories) EXPECT_FALSE(line.present);
  }
}

// Five files lie in cache directories and hold 5 + 0 + 3 + 1 + 2 = 11 bytes. The empty file still
// counts as a file, and Preferences, which lies outside the category directories, adds nothing.
TEST_F(CacheInventoryTest, CountsFilesAndBytesOfEachCategory) {
  Profile p = createProfile("chrome");
  const std::string ud = userData(p.id);
  put(ud + "/Default/Cache/Cache_Data/index", "12345");
  put(ud + "/Default/Cache/Cache_Data/f_000001", "");
  put(ud + "/Default/Code Cache/js/a/b", "xyz");
  put(ud + "/Default/Service Worker/ScriptCache/s", "1");
  put(ud + "/ShaderCache/PersistentCache", "22");  // measured normally in the full list
  put(ud + "/Default/Preferences", "not a cache");
  // Taken before the inspection, together with the audit count, to show afterwards that measuring
  // neither modified the file nor wrote an audit entry.
  const auto before = fs::last_write_time(ud + "/Default/Cache/Cache_Data/index");
  const int64_t audits = auditCount();

  auto inv = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_TRUE(inv->profileDataPresent);
  EXPECT_EQ(inv->fileCount, 5);
  EXPECT_EQ(inv->logicalBytes, 11);
  std::map<std::string, std::pair<int64_t, int64_t>> lines;
  for (const auto& l : inv->categories) {
    // Absent categories are left out, so the comparison with the wanted map also proves that no
    // other category was reported as present.
    if (l.present) lines[l.category] = {l.fileCount, l.logicalBytes};
  }
  const std::map<std::string, std::pair<int64_t, int64_t>> want = {
      {"http_cache", {2, 5}}, {"code_cache", {1, 3}}, {"service_worker_script_cache", {1, 1}}, {"shader_cache", {1, 2}}};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(fs::last_write_time(ud + "/Default/Cache/Cache_Data/index"), before);
  EXPECT_EQ(auditCount(), audits);
  // The gate is free again: a second inventory passes.
  EXPECT_TRUE(CacheService(*manager).inspectProfileCache(Context::background(), p.id));
}

// Each case spoils one aspect of the layout on a fresh profile. A single fault must fail the whole
// inventory with status 422, even where the remaining files could have been counted.
TEST_F(CacheInventoryTest, LayoutFaultsRefuseTheWholeInventory) {
  struct Case {
    std::string name;
    std::function<void(const std::string& ud)> make;
  };
  const std::vector<Case> cases = {
      {"category directory is a file", [](const std::string& ud) { put(ud + "/Default/Cache", "x"); }},
      {"category directory is a link",
       [](const std::string& ud) {
         // The link's target is a real directory with a file in it, so the refusal comes from the
         // link itself and not from a dangling name.
         put(ud + "/elsewhere/f", "x");
         fs::create_directories(ud + "/Default");
         fs::create_directory_symlink(ud + "/elsewhere", ud + "/Default/Code Cache");
       }},
      {"link inside a cache",
       [](const std::string& ud) {
         put(ud + "/Default/Cache/f", "x");
         fs::create_symlink(ud + "/Default/Cache/f", ud + "/Default/Cache/g");
       }},
      {"hard-linked file",
       [](const std::string& ud) {
         // Both names now share one file with a link count of two. The scan refuses a
         // non-directory with more than one name, so neither of them is counted.
         put(ud + "/Default/Cache/f", "x");
         fs::create_hard_link(ud + "/Default/Cache/f", ud + "/Default/Cache/g");
       }},
      {"fifo", [](const std::string& ud) {
         fs::create_directories(ud + "/Default/Cache");
         ASSERT_EQ(::mkfifo((ud + "/Default/Cache/p").c_str(), 0600), 0);
       }},
      {"socket",
       [](const std::string& ud) {
         fs::create_directories(ud + "/Default/Cache");
         // Bound at a short name first: a socket's path must fit sun_path; a rename moves it.
         const char* base = std::getenv("TMPDIR");
         const std::string shortName = std::string(base && *base ? base : "/tmp") + "/hv-cache-" +
                                       std::to_string(::getpid()) + ".sock";
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // The address was zero-initialised, so the bytes after the copied name stay zero and
         // terminate the path.
         std::copy(shortName.begin(), shortName.end(), a.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
         ::close(s);
         // Closing the descriptor leaves the socket's name on disk, so it can still be moved. A
         // rename cannot cross file systems, so the temporary base has to share one with the
         // profile directory.
         fs::rename(shortName, ud + "/Default/Cache/s");
       }},
      {"file where Default belongs", [](const std::string& ud) { put(ud + "/Default", "x"); }},
      {"user-data is a file",
       [](const std::string& ud) { put(ud, "x"); }},
      {"user-data is a link",
       [](const std::string& ud) {
         // The target is an ordinary directory with a Default folder, which leaves the link at the
         // user-data path as the only fault.
         fs::create_directories(ud + ".real/Default");
         fs::create_symlink(ud + ".real", ud);
       }},
      {"nine levels below a category root",
       [](const std::string& ud) { fs::create_directories(ud + "/Default/Cache/1/2/3/4/5/6/7/8/9"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = createProfile("chrome");
    // Only the parent is made here. The user-data path itself stays free, so a case can put a file
    // or a link in its place.
    fs::create_directories(fs::path(userData(p.id)).parent_path());
    c.make(userData(p.id));
    auto inv = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
    ASSERT_FALSE(inv);
    EXPECT_EQ(codeOf(inv.error()), "cache_inventory_unverified");
    EXPECT_EQ(findApiError(inv.error())->Status, 422);
  }
}

// Checks both limits at their exact edge. The category root is depth 0, so the folder named 8 lies
// at depth 8 and still passes; the ninth level is refused in the layout test above.
TEST_F(CacheInventoryTest, EightLevelsAndTenThousandPathsPassOneMoreFails) {
  Profile p = createProfile("edge");
  const std::string ud = userData(p.id);
  fs::create_directories(ud + "/Default/Cache/1/2/3/4/5/6/7/8");
  auto deep = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
  ASSERT_TRUE(deep) << deep.error().message();
  // Directories count towards the path limit too, so the deep tree has to go before the arithmetic
  // below holds.
  fs::remove_all(ud + "/Default/Cache/1");

  // user-data, Default and the Cache root are three paths; Code Cache is absent.
  for (int i = 0; i < 9997; ++i) put(ud + "/Default/Cache/f" + std::to_string(i), "");
  // 3 directories and 9997 files make exactly 10000 paths, the most a scan accepts. The file count
  // reports only the 9997 files.
  auto full = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->fileCount, 9997);
  // This is path 10001. The scan must fail here rather than stop early and report the first 10000.
  put(ud + "/Default/Cache/one-more", "");
  auto over = CacheService(*manager).inspectProfileCache(Context::background(), p.id);
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "cache_inventory_unverified");
}

// Drives the scan object directly, because the change has to fall between the walk and verify, a
// moment that a call through the service does not expose.
TEST_F(CacheInventoryTest, ChangesBetweenScanAndVerifyAreCaught) {
  struct Case {
    std::string name;
    std::function<void(const std::string& top)> change;
    std::string message;  // empty: the inventory error
  };
  const std::vector<Case> cases = {
      {"file added", [](const std::string& top) { put(top + "/sub/new", "n"); }},
      {"file removed", [](const std::string& top) { fs::remove(top + "/sub/f"); }},
      {"file moved", [](const std::string& top) { fs::rename(top + "/sub/f", top + "/f"); }},
      {"modification time alone",
       [](const std::string& top) {
         // Name, size and content stay the same, so only the stamped modification time can reveal
         // this change.
         fs::last_write_time(top + "/sub/f", fs::last_write_time(top + "/sub/f") - std::chrono::seconds(5));
       }},
      {"absent path appears", [](const std::string& top) { fs::create_directories(top + "/absent"); }},
      // The same directory, reached through a link, and the modification time of the folder
      // holding the link put back: everything stamped still looks unchanged.
      {"directory moved and linked back",
       [](const std::string& top) {
         // Read before the rename, since moving sub and creating the link both update the
         // modification time of top. It is put back as the last step, after which only the link
         // check can notice the swap.
         const auto before = fs::last_write_time(top);
         fs::rename(top + "/sub", top + "/sub.moved");
         fs::create_directory_symlink("sub.moved", top + "/sub");
         fs::last_write_time(top, before);
       },
       "directory redirects through a link"},
      {"tree moved and linked back",
       [](const std::string& top) {
         fs::rename(top, top + ".moved");
         fs::create_directory_symlink(top + ".moved", top);
       },
       "directory redirects through a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvestra::testing::TempDir dir;
    const std::string top = dir.path() + "/c";
    put(top + "/sub/f", "abc");
    cacheInventoryScan scan(Context::background());
    cacheCategoryInventory line{"http_cache"};
    // Stamps the absence as a result of its own. Without this stamp, verify would have nothing to
    // compare when the directory appears later.
    ASSERT_TRUE(scan.stat(top + "/absent", true));
    ASSERT_TRUE(scan.stat(top, true));
    ASSERT_TRUE(scan.directory(top, 0, line));
    EXPECT_EQ(line.fileCount, 1);
    // An untouched tree must verify first. This shows that the failure after the change is caused
    // by the change and not by the scan.
    ASSERT_TRUE(scan.verify());
    c.change(top);
    auto r = scan.verify();
    ASSERT_FALSE(r);
    // The link cases return an error that is recognised by its message, the others the inventory
    // error that is recognised by its code.
    if (c.message.empty()) {
      EXPECT_EQ(codeOf(r.error()), "cache_inventory_unverified");
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A folder of this name below ShaderCache makes a selection of shader_cache alone fail, whatever
// its letter case. An ordinary file such as data_0 is measured as usual.
TEST_F(CacheInventoryTest, ShaderSelectionRefusesAPersistentCacheFolderInAnyCase) {
  const std::vector<std::string> names = {"PersistentCache", "persistentcache", "PERSISTENTcache"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    Profile p = createProfile("chrome");
    setRuntime(p.id, "chrome", "143.0.0.0");
    put(userData(p.id) + "/ShaderCache/" + n + "/x", "1");
    auto inv = CacheService(*manager).inspectSelectedProfileCache(Context::background(), p.id, {"shader_cache"});
    ASSERT_FALSE(inv);
    EXPECT_EQ(codeOf(inv.error()), "cache_inventory_unverified");
  }
  Profile p = createProfile("chrome");
  setRuntime(p.id, "chrome", "143.0.0.0");
  put(userData(p.id) + "/ShaderCache/data_0", "1");
  auto inv = CacheService(*manager).inspectSelectedProfileCache(Context::background(), p.id, {"shader_cache"});
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->coverage, "chromium_user_data_shader_cache_metadata_v2");
  EXPECT_EQ(inv->fileCount, 1);
}

// A valid selection here is one selectable category, or http_cache followed by code_cache.
// Reversed order, duplicates, an empty list, a third entry and other letter case are refused, and
// service_worker_script_cache cannot be selected by itself.
TEST_F(CacheInventoryTest, SelectionRules) {
  struct Case {
    cacheSelection selection;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"http_cache"}, true},
      {{"code_cache"}, true},
      {{"http_cache", "code_cache"}, true},
      {{"code_cache", "http_cache"}, false},
      {{"http_cache", "http_cache"}, false},
      {{"service_worker_script_cache"}, false},
      {{"media_cache"}, true},
      {{"gpu_persistent_cache"}, true},
      {{}, false},
      {{"http_cache", "code_cache", "media_cache"}, false},
      {{"HTTP_CACHE"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cacheSelectionValid(c.selection), c.valid) << ::testing::PrintToString(c.selection);
  }
  // Validity and browser support are separate questions: media_cache is a valid selection, yet
  // Edge does not support it.
  EXPECT_FALSE(cacheCategoriesSupportedForBrowser("edge", {"media_cache"}));
  EXPECT_TRUE(cacheCategoriesSupportedForBrowser("edge", {"http_cache", "code_cache"}));
  EXPECT_FALSE(cacheCategoriesSupportedForBrowser("chromium", {"http_cache"}));

  Profile chrome;
  chrome.browser = "chrome";
  const std::optional<ProfileRuntimeVersion> v142 = ProfileRuntimeVersion{"chrome", "142.0.0.0", 1, "2026-01-01T00:00:00Z"};
  const std::optional<ProfileRuntimeVersion> v143 = ProfileRuntimeVersion{"chrome", "143.0.0.0", 1, "2026-01-01T00:00:00.5Z"};
  // gr_shader_cache depends on the 143 runtime, whereas media_cache is already accepted with the
  // 142 record.
  EXPECT_FALSE(cacheSelectionSupportedForRuntime(v142, {"gr_shader_cache"}, chrome));
  EXPECT_TRUE(cacheSelectionSupportedForRuntime(v142, {"media_cache"}, chrome));
  EXPECT_TRUE(cacheSelectionSupportedForRuntime(v143, {"gr_shader_cache"}, chrome));

  struct Rule {
    std::optional<ProfileRuntimeVersion> record;
    bool holds;
  };
  // A record has to satisfy every condition at once: product chrome, a four-part version, 1 in the
  // third field and a parseable timestamp, where fractional seconds are allowed. The last row has
  // the largest unsigned 32-bit number as its major version and must still be accepted.
  const std::vector<Rule> rules = {
      {std::nullopt, false},
      {v143, true},
      {ProfileRuntimeVersion{"chrome", "143.0.0.0", 2, "2026-01-01T00:00:00Z"}, false},
      {ProfileRuntimeVersion{"chrome", "143.0.0.0", 1, ""}, false},
      {ProfileRuntimeVersion{"chrome", "143.0.0.0", 1, "yesterday"}, false},
      {ProfileRuntimeVersion{"chrome", "143.0", 1, "2026-01-01T00:00:00Z"}, false},
      {ProfileRuntimeVersion{"edge", "150.0.0.0", 1, "2026-01-01T00:00:00Z"}, false},
      {ProfileRuntimeVersion{"chrome", "4294967295.0.0.0", 1, "2026-01-01T00:00:00Z"}, true},
  };
  for (const Rule& r : rules) {
    EXPECT_EQ(cacheGPUPersistentCacheRuntimeSupported(r.record), r.holds)
        << (r.record ? r.record->browserVersion + " " + r.record->lastUsedAt : "none");
  }
}

// Refusals share the inventory error, with two exceptions: a well-formed id without a profile
// gives 404, and a profile held by another data task gives the gate's conflict.
TEST_F(CacheInventoryTest, RefusalsBeforeAndAtTheGate) {
  Profile chromium = createProfile("chromium");
  Profile edge = createProfile("edge");
  Profile chrome = createProfile("chrome");
  auto [ended, cancel] = withCancel(Context::background());
  // Cancelled before the cases run, so the inspection meets a context that has already ended.
  cancel();
  struct Case {
    std::string name;
    std::function<Result<profileCacheInventory>()> run;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"chromium profile", [&] { return CacheService(*manager).inspectProfileCache(Context::background(), chromium.id); }, 422,
       "cache_inventory_unverified"},
      {"media cache for edge",
       [&] { return CacheService(*manager).inspectSelectedProfileCache(Context::background(), edge.id, {"media_cache"}); }, 422,
       "cache_inventory_unverified"},
      {"invalid selection", [&] {
         return CacheService(*manager).inspectSelectedProfileCache(Context::background(), edge.id, {"code_cache", "http_cache"});
       }, 422, "cache_inventory_unverified"},
      {"ended context", [&] { return CacheService(*manager).inspectProfileCache(ended, edge.id); }, 422,
       "cache_inventory_unverified"},
      {"malformed id", [&] { return CacheService(*manager).inspectProfileCache(Context::background(), "ABC"); }, 422,
       "cache_inventory_unverified"},
      {"missing profile", [&] { return CacheService(*manager).inspectProfileCache(Context::background(), std::string(32, 'a')); },
       404, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    // A fatal check, because the lines after it dereference the pointer.
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
  }

  // A profile whose gate another data task holds is refused by the gate itself.
  auto held = manager->reserveSnapshotData(chrome.id);
  ASSERT_TRUE(held);
  auto busy = CacheService(*manager).inspectProfileCache(Context::background(), chrome.id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(codeOf(busy.error()), "conflict");
  // Releasing the reservation must be enough for the same inspection to pass, which ties the
  // conflict to the gate and not to the profile.
  held->release();
  EXPECT_TRUE(CacheService(*manager).inspectProfileCache(Context::background(), chrome.id));
  std::lock_guard lock(manager->mu);
  // Read under the manager's mutex. Zero shows that neither the refused nor the successful
  // inspections left a registration behind.
  EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
}

TEST_F(CacheInventoryTest, ShutdownEndsAnInventoryInFlightAndWaitsForIt) {
  Profile p = createProfile("edge");
  // The files give the walk enough work for shutdown to interrupt it.
  for (int i = 0; i < 3000; ++i) put(userData(p.id) + "/Default/Cache/f" + std::to_string(i), "x");
  // Starts as a failure, so a result that was never assigned cannot pass for an inventory.
  Result<profileCacheInventory> result = fail("not run");
  // The service outlives the shutdown that waits for its inventories, as at start-up.
  CacheService cache(*manager);
  std::thread inventory([&] { result = cache.inspectProfileCache(Context::background(), p.id); });
  // Shutdown begins once the inventory has registered its cancel function.
  for (;;) {
    {
      // The lock lives only in the inner block and is released before the yield, so the inventory
      // thread can take the mutex to register.
      std::lock_guard lock(manager->mu);
      if (ManagerTesting::registeredTasksLocked(*manager) != 0) break;
    }
    std::this_thread::yield();
  }
  manager->shutdown();
  // By the time shutdown returns the inventory has released its gate and its registration.
  {
    std::lock_guard lock(manager->mu);
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
    EXPECT_FALSE(manager->dataBusyLocked(p.id));
  }
  // The thread writes result through a reference, so it may be read only after the join.
  inventory.join();
  ASSERT_FALSE(result);
  // An inventory ended by shutdown reports the usual refusal, not the counts gathered so far.
  EXPECT_EQ(codeOf(result.error()), "cache_inventory_unverified");
}

}  // namespace
}  // namespace halvestra
