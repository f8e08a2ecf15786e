// A clear of real Chromium caches put back: every file equal in bytes, owner, mode and
// nanosecond times, the directories' times back, the reconstruction untouched and both records
// canonical, read by readers of the test's own. And visible starts through the agent with the
// automatic cleanup on: the caches Chromium filled are cleared first, once a day in daily mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "cache/cache_browser_test_support.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_restore.h"
#include "browsers/browser_trust.h"
#include "cache/cache_service.h"
#include "core/cache_cleanup_policy.h"
#include "core/ids.h"
#include "core/settings_store.h"
#include "internal/platform/job.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "tests/support/build_paths.h"
#include "tests/support/quiet_tree.h"

namespace halvestra::cachetest {
namespace {

using Facts = halvestra::testing::QuietFacts;

// The second argument is dir's path relative to base: with base "/u" and dir "/u/Default/Cache" it
// is "Default/Cache". Equal paths are handled apart because fs::relative answers "." for them, not
// an empty string.
std::map<std::string, Facts> factsBelow(const std::string& base, const std::string& dir) {
  return halvestra::testing::quietTree(dir, base == dir ? "" : fs::relative(dir, base).string());
}

// Unseals a record without the service's own loaders, then writes the parsed value again and
// expects the same bytes, which is what canonical means here. A file that cannot be unsealed gives
// an empty string, and the caller's search for fields then finds nothing.
std::string canonicalPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), {});
  auto plain =
      secretstore::Unprotect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
  if (!plain) return "";
  auto value = json::parse(plain->view());
  EXPECT_TRUE(value);
  EXPECT_EQ(json::write(*value), std::string(plain->view()));
  return std::string(plain->view());
}

// A view, not a copy: the string has to outlive the span, so the request bodies are kept in named
// constants.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class CacheRestoreBrowserTest : public ChromiumCacheTest {
 protected:
  void SetUp() override {
    ChromiumCacheTest::SetUp();
    installPendingClearTest(pendingCacheClear);
  }
  void TearDown() override {
    // Takes the hook out before the base fixture is torn down, the reverse of the order in SetUp.
    installPendingClearTest({});
    ChromiumCacheTest::TearDown();
  }
};

TEST_F(CacheRestoreBrowserTest, ClearRestoreResolveRoundTripOfRealCaches) {
  Profile p = chromeProfileAfterARun();
  CacheService service(*manager);
  const std::string ud = userData(p.id);
  // Both trees go into one map. Their names start with different directories, so merge drops no
  // entry for a key already taken.
  std::map<std::string, Facts> before;
  for (const char* d : {"Default/Cache", "Default/Code Cache"}) before.merge(factsBelow(ud, ud + "/" + d));
  // With an empty cache the comparisons below would pass without proving anything.
  ASSERT_GT(findCounts(ud + "/Default/Cache").first, 0);

  const std::string clearOp = newID();
  const std::string clearBody = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + p.id +
                                R"(","operationId":")" + clearOp +
                                R"(","categories":["http_cache","code_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  cacheClearFacts cleared;
  auto c = service.clearSelectedCacheWithPolicy(Context::background(), bytesOf(clearBody), cacheDiskPolicyClearCheck,
                                                cleared);
  ASSERT_TRUE(c) << c.error().message();
  // The reconstruction's id is known only once the clear has filled its facts. The snapshot is
  // taken between the clear and the restore, so the comparison further down shows whether the
  // restore changed anything in it.
  const std::string rec = root.path() + "/backups/cache-reconstruction-v1/" + p.id + "/" + cleared.reconstructionId;
  const auto reconstruction = factsBelow(rec, rec);

  const std::string restoreOp = newID();
  const std::string restoreBody = R"({"format":"halvestra.cache-original-restore-request","version":1,"profileId":")" +
                                  p.id + R"(","clearOperationId":")" + clearOp + R"(","operationId":")" + restoreOp +
                                  R"(","confirmRestoreOriginal":true})";
  auto restored = service.restoreSelectedCacheChecked(Context::background(), bytesOf(restoreBody));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->factsRecorded, cleared.filesAbsent);
  std::map<std::string, Facts> after;
  for (const char* d : {"Default/Cache", "Default/Code Cache"}) after.merge(factsBelow(ud, ud + "/" + d));
  // The loop below walks only the names seen before, so a file that is new after the restore would
  // escape it. The sizes are compared first because after[name] inserts an entry for a name that
  // is missing.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, f] : before) {
    // A directory's access time is the one the clear recorded, which the clear's own walks before
    // its capture may have moved past the one seen here; bytes, owner, mode and the modification
    // time are compared for everything, the access time for every file.
    Facts want = f, got = after[name];
    // Setting both sides to zero takes the access time out of the comparison for whatever is not a
    // regular file.
    if (!S_ISREG(want.mode)) want.atimeNs = got.atimeNs = 0;
    EXPECT_EQ(got, want) << name;
  }
  EXPECT_EQ(factsBelow(rec, rec), reconstruction);
  const std::string restorePlain =
      canonicalPlain(cacheRestoreOperationDir(root.path(), p.id, restoreOp) + "/record.dpapi");
  // With three files the record must hold "FileCount":3,"Attempted":3,"Restored":3 as one run of
  // text, so the order of the fields is checked together with the counts.
  const std::string n = std::to_string(cleared.filesAbsent);
  EXPECT_NE(restorePlain.find("\"FileCount\":" + n + ",\"Attempted\":" + n + ",\"Restored\":" + n), std::string::npos)
      << restorePlain;
  EXPECT_NE(restorePlain.find(R"("DirectoryIntent":true,"DirectoriesVerified":true,"Completed":true)"),
            std::string::npos);

  // The resolution names the clear and the restore and brings an id of its own. The terminal
  // record accepts its four ids only if they all differ.
  const std::string resolveBody = R"({"format":"halvestra.cache-restore-terminal-request","version":1,"profileId":")" +
                                  p.id + R"(","clearOperationId":")" + clearOp + R"(","restoreOperationId":")" +
                                  restoreOp + R"(","operationId":")" + newID() +
                                  R"(","confirmResolveRestoredGate":true})";
  auto resolved = service.resolveRestoredCacheGateChecked(Context::background(), bytesOf(resolveBody));
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The gate lies in the clear's directory, while the terminal record read next lies in the
  // restore's.
  EXPECT_FALSE(fs::exists(cacheClearOperationDir(root.path(), p.id, clearOp) + "/gate.pending"));
  const std::string terminal =
      canonicalPlain(cacheRestoreOperationDir(root.path(), p.id, restoreOp) + "/terminal.dpapi");
  auto value = json::parse(terminal);
  ASSERT_TRUE(value);
  const int64_t created = value->find("CreatedUnix")->asInt64().value_or(0);
  const int64_t accepted = value->find("AcceptedUnix")->asInt64().value_or(0);
  const int64_t expires = value->find("ExpiresUnix")->asInt64().value_or(0);
  // The window is at most 120 seconds: created 1000, accepted 1030 and expiry 1120 pass, an expiry
  // of 1121 does not.
  EXPECT_LE(created, accepted);
  EXPECT_LE(accepted, expires);
  EXPECT_LE(expires, created + 120);
  // After the resolution the start-up check must hold no profile, and the pending test for this
  // profile must pass as well.
  auto held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());
  EXPECT_TRUE(pendingCacheClear(root.path(), p.id));
}

TEST_F(CacheRestoreBrowserTest, AVisibleStartWithCleanupOnClearsTheFilledCacheFirst) {
  Profile p = chromeProfileAfterARun();
  const std::string ud = userData(p.id);
  ASSERT_GT(findCounts(ud + "/Default/Cache").first, 0);
  // The agent's run opens the cacheable page again, so that the cache is full once more when the
  // daily start comes.
  auto page = CachePage::start();
  // Saved into the profile before the first start, so that both runs open the same page.
  ProfileInput in;
  in.name = p.name;
  in.browser = "chrome";
  in.startUrls = {page->url()};
  ASSERT_TRUE(saveProfile(*store, p.id, in));
  // The display has to be up and named in DISPLAY before the first start. Both objects live to the
  // end of the test and so cover the two runs.
  auto x = XDisplay::start({});
  platform::testing::ScopedEnv display{"DISPLAY", x->display()};
  platform::setJobHelperPath(testing::jobHelperProgram());
  manager->browsers = discoverBrowsers();
  CacheService service(*manager);
  const std::string clears = root.path() + "/backups/cache-clear-v1/" + p.id;
  // The directory may not exist before the first clear, and a directory_iterator on a missing path
  // throws; the list is then empty.
  auto clearNames = [&] {
    std::vector<std::string> names;
    if (fs::exists(clears)) {
      for (const auto& e : fs::directory_iterator(clears)) names.push_back(e.path().filename().string());
    }
    return names;
  };
  // One whole run under the given mode. The lambda returns nothing because the ASSERT macros need
  // a void function, and a failed one leaves the lambda only.
  auto startAndStop = [&](const char* mode) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(putCacheCleanupPreferences(*store, CacheCleanupPreferences{std::string(mode), true, false, false, true}));
    auto started = manager->start(Context::background(), p.id);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->status, "running");
    EXPECT_GT(started->pid, 0);
    // The page is loaded before the stop, as the daily part below needs a cache that this run has
    // filled again.
    EXPECT_TRUE(page->waitLoaded()) << "the page never finished loading";
    ASSERT_TRUE(manager->stop(p.id));
    // Waits for the run's closing work, so that the records and caches are looked at only after it
    // has ended.
    EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(std::chrono::seconds(60)));
  };

  startAndStop("before_each_launch");
  const std::vector<std::string> first = clearNames();
  ASSERT_EQ(first.size(), 1u);
  auto record = loadCacheClearRecord(root.path(), p.id, first[0]);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_TRUE(record->record.completed);
  EXPECT_GT(record->record.removed, 0);
  // Equal counts mean that no file was left attempted but not removed.
  EXPECT_EQ(record->record.removed, record->record.attempted);
  EXPECT_FALSE(fs::exists(cacheClearOperationDir(root.path(), p.id, first[0]) + "/gate.pending"));
  EXPECT_TRUE(pendingCacheClear(root.path(), p.id));

  // The run cached the page again; a daily start after a clear of today adds nothing.
  ASSERT_GT(findCounts(ud + "/Default/Cache").first, 0);
  startAndStop("daily_before_launch");
  // The same single name proves that the second start wrote no clear, although the earlier one was
  // made under the other mode.
  EXPECT_EQ(clearNames(), first);
  EXPECT_GT(findCounts(ud + "/Default/Cache").first, 0);
}

}  // namespace
}  // namespace halvestra::cachetest
