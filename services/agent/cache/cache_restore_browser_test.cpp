// A clear of real Chromium caches put back: every file equal in bytes, owner, mode and
// nanosecond times, the directories' times back, the reconstruction untouched and both records
// canonical, read by readers of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "cache/cache_browser_test_fixture.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "tests/support/quiet_tree.h"

namespace halvestra::cachetest {
namespace {

using Facts = halvestra::testing::QuietFacts;

std::map<std::string, Facts> factsBelow(const std::string& base, const std::string& dir) {
  return halvestra::testing::quietTree(dir, base == dir ? "" : fs::relative(dir, base).string());
}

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

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class CacheRestoreBrowserTest : public ChromiumCacheTest {
 protected:
  void SetUp() override {
    ChromiumCacheTest::SetUp();
    installPendingCacheClearTest(pendingCacheClear);
  }
  void TearDown() override {
    installPendingCacheClearTest({});
    ChromiumCacheTest::TearDown();
  }
};

TEST_F(CacheRestoreBrowserTest, ClearRestoreResolveRoundTripOfRealCaches) {
  Profile p = chromeProfileAfterARun();
  CacheService service(*manager);
  const std::string ud = userData(p.id);
  std::map<std::string, Facts> before;
  for (const char* d : {"Default/Cache", "Default/Code Cache"}) before.merge(factsBelow(ud, ud + "/" + d));
  ASSERT_GT(findCounts(ud + "/Default/Cache").first, 0);

  const std::string clearOp = newID();
  const std::string clearBody = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + p.id +
                                R"(","operationId":")" + clearOp +
                                R"(","categories":["http_cache","code_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  cacheClearFacts cleared;
  auto c = service.clearSelectedCacheWithPolicy(Context::background(), bytesOf(clearBody), cacheDiskPolicyClearCheck,
                                                cleared);
  ASSERT_TRUE(c) << c.error().message();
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
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, f] : before) {
    // A directory's access time is the one the clear recorded, which the clear's own walks before
    // its capture may have moved past the one seen here; bytes, owner, mode and the modification
    // time are compared for everything, the access time for every file.
    Facts want = f, got = after[name];
    if (!S_ISREG(want.mode)) want.atimeNs = got.atimeNs = 0;
    EXPECT_EQ(got, want) << name;
  }
  EXPECT_EQ(factsBelow(rec, rec), reconstruction);
  const std::string restorePlain =
      canonicalPlain(cacheRestoreOperationDir(root.path(), p.id, restoreOp) + "/record.dpapi");
  const std::string n = std::to_string(cleared.filesAbsent);
  EXPECT_NE(restorePlain.find("\"FileCount\":" + n + ",\"Attempted\":" + n + ",\"Restored\":" + n), std::string::npos)
      << restorePlain;
  EXPECT_NE(restorePlain.find(R"("DirectoryIntent":true,"DirectoriesVerified":true,"Completed":true)"),
            std::string::npos);

  const std::string resolveBody = R"({"format":"halvestra.cache-restore-terminal-request","version":1,"profileId":")" +
                                  p.id + R"(","clearOperationId":")" + clearOp + R"(","restoreOperationId":")" +
                                  restoreOp + R"(","operationId":")" + newID() +
                                  R"(","confirmResolveRestoredGate":true})";
  auto resolved = service.resolveRestoredCacheGateChecked(Context::background(), bytesOf(resolveBody));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_FALSE(fs::exists(cacheClearOperationDir(root.path(), p.id, clearOp) + "/gate.pending"));
  const std::string terminal =
      canonicalPlain(cacheRestoreOperationDir(root.path(), p.id, restoreOp) + "/terminal.dpapi");
  auto value = json::parse(terminal);
  ASSERT_TRUE(value);
  const int64_t created = value->find("CreatedUnix")->asInt64().value_or(0);
  const int64_t accepted = value->find("AcceptedUnix")->asInt64().value_or(0);
  const int64_t expires = value->find("ExpiresUnix")->asInt64().value_or(0);
  EXPECT_LE(created, accepted);
  EXPECT_LE(accepted, expires);
  EXPECT_LE(expires, created + 120);
  auto held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());
  EXPECT_TRUE(pendingCacheClear(root.path(), p.id));
}

}  // namespace
}  // namespace halvestra::cachetest
