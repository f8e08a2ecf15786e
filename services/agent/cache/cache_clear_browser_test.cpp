// Clears of real Chromium caches: the files gone, the directories kept, and the evidence read
// back by readers of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cache/cache_browser_test_support.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"

namespace halvestra::cachetest {
namespace {

// The defaulted comparison takes in every field, so a field added here also joins the check of
// rebuilt files against the originals.
struct FileFacts {
  std::string content;
  uid_t owner = 0;
  mode_t mode = 0;
  int64_t mtimeNs = 0;
  bool directory = false;
  bool operator==(const FileFacts&) const = default;
};

// Every file and directory below dir, by its path relative to base.
std::map<std::string, FileFacts> factsBelow(const std::string& base, const std::string& dir) {
  std::map<std::string, FileFacts> out;
  // A missing directory gives an empty map instead of an iterator error, so the caller sees a lost
  // directory as missing names.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // The status is that of the entry itself: a symbolic link is not followed, and counts as
    // neither a directory nor a regular file.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    FileFacts f;
    f.owner = st.st_uid;
    f.mode = st.st_mode;
    // Whole nanoseconds in 64 bits keep the full precision: 2 s and 5 ns become 2000000005.
    f.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    f.directory = S_ISDIR(st.st_mode);
    // Only regular files are read; other kinds keep empty content and are compared by their status
    // alone.
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      f.content.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keys relative to base let the live tree and the rebuilt tree be compared by name, although
    // they lie under different roots.
    out[fs::relative(e.path(), base).string()] = f;
  }
  return out;
}

class CacheClearBrowserTest : public ChromiumCacheTest {
 protected:
  void SetUp() override {
    ChromiumCacheTest::SetUp();
    installPendingClearTest(pendingCacheClear);
  }
  // Undone in reverse order: the pending check is replaced while the base fixture still stands.
  void TearDown() override {
    installPendingClearTest({});
    ChromiumCacheTest::TearDown();
  }

  // Clears the categories and checks what the issue's readers see.
  void clearAndCheck(CacheService& service, const Profile& p, const std::string& categories,
                     const std::vector<std::string>& dirs) {
    // The categories are JSON text pasted into the request, while dirs names the same caches on
    // disk. The two must match, because the counts from dirs are compared with those the service
    // reports.
    const std::string ud = userData(p.id);
    int64_t files = 0;
    std::map<std::string, FileFacts> before;
    for (const std::string& d : dirs) {
      files += findCounts(ud + "/" + d).first;
      before.merge(factsBelow(ud, ud + "/" + d));
    }
    // With no files, the equalities below would hold at zero and prove nothing. A fatal failure
    // here leaves only this helper; the calling test goes on.
    ASSERT_GT(files, 0) << categories;
    const std::string op = newID();
    // The body carries all eight members the request parser expects. The fresh operation ID also
    // names the directories where the record and the security manifest are read below.
    const std::string body = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + p.id +
                             R"(","operationId":")" + op + R"(","categories":)" + categories +
                             R"(,"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
    cacheClearFacts facts;
    auto r = service.clearSelectedCacheWithPolicy(
        Context::background(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
        cacheDiskPolicyClearCheck, facts);
    ASSERT_TRUE(r) << r.error().message();
    // One delete call, one absence and one recorded fact for each file counted before the clear.
    EXPECT_EQ(facts.deleteCalls, files);
    EXPECT_EQ(facts.filesAbsent, files);
    EXPECT_EQ(facts.factsRecorded, files);
    EXPECT_TRUE(facts.completed && facts.backupVerified && facts.candidateVerified && facts.directoriesRetained);
    for (const std::string& d : dirs) EXPECT_EQ(findCounts(ud + "/" + d).first, 0) << d;
    for (const auto& [name, f] : before) {
      // Only the presence of directories is checked, since removing their files changes their
      // modification times.
      if (f.directory) {
        EXPECT_TRUE(fs::is_directory(ud + "/" + name)) << name;
      }
    }
    // The reconstruction: the same bytes, owner, mode and nanosecond modification time.
    const std::string rec = root.path() + "/backups/cache-reconstruction-v1/" + p.id + "/" + facts.reconstructionId;
    std::map<std::string, FileFacts> rebuilt;
    for (const std::string& d : dirs) rebuilt.merge(factsBelow(rec, rec + "/" + d));
    for (const auto& [name, f] : before) {
      if (f.directory) continue;
      // The name must be proven present first, because the index operator on the next line would
      // insert an empty entry for a missing one.
      ASSERT_TRUE(rebuilt.contains(name)) << name;
      EXPECT_EQ(rebuilt[name], f) << name;
    }
    // The record and the security manifest, unsealed and read back as canonical JSON.
    const std::string opDir = root.path() + "/backups/cache-clear-v1/" + p.id + "/" + op;
    std::ifstream in(opDir + "/record.dpapi", std::ios::binary);
    std::string sealed((std::istreambuf_iterator<char>(in)), {});
    auto plain = secretstore::Unprotect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
    ASSERT_TRUE(plain);
    auto value = json::parse(plain->view());
    ASSERT_TRUE(value);
    // Parsing and writing again must give the same bytes, which fails on stray whitespace or
    // another spelling of a value.
    EXPECT_EQ(json::write(*value), std::string(plain->view()));
    // The four members must stand side by side in this order. For 3 files the text sought is
    // "fileCount":3,"attempted":3,"removed":3,"completed":true.
    EXPECT_NE(plain->view().find("\"fileCount\":" + std::to_string(files) + ",\"attempted\":" + std::to_string(files) +
                                 ",\"removed\":" + std::to_string(files) + ",\"completed\":true"),
              std::string::npos)
        << plain->view();
    std::ifstream min(root.path() + "/backups/cache-security-v1/" + p.id + "/" + op + "/metadata.dpapi", std::ios::binary);
    std::string msealed((std::istreambuf_iterator<char>(min)), {});
    auto mplain = secretstore::Unprotect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msealed.data()), msealed.size()));
    ASSERT_TRUE(mplain);
    auto mvalue = json::parse(mplain->view());
    ASSERT_TRUE(mvalue);
    EXPECT_EQ(json::write(*mvalue), std::string(mplain->view()));
    // One entry for each category's own directory besides everything below it.
    EXPECT_EQ(mvalue->find("entries")->items().size(), before.size() + dirs.size());
    // A completed clear leaves no pending gate behind in its operation directory.
    EXPECT_FALSE(fs::exists(opDir + "/gate.pending"));
  }
};

TEST_F(CacheClearBrowserTest, ClearsRealCachesOfBothDefaultCategoriesAndTheGPUCache) {
  Profile p = chromeProfileAfterARun();
  CacheService service(*manager);
  clearAndCheck(service, p, R"(["http_cache","code_cache"])", {"Default/Cache", "Default/Code Cache"});
  // The GPU cache is cleared only if the browser run filled it, because the helper fails on a
  // category without files.
  if (fs::exists(userData(p.id) + "/GPUPersistentCache") &&
      findCounts(userData(p.id) + "/GPUPersistentCache").first > 0) {
    clearAndCheck(service, p, R"(["gpu_persistent_cache"])", {"GPUPersistentCache"});
  }
  // After completed clears the startup check must succeed and hold nothing back.
  auto held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());
}

}  // namespace
}  // namespace halvestra::cachetest
