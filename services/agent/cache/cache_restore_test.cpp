// The restore family on a synthetic cache: the records' rules and their compare-and-swap, the
// readiness check of the database, a restore and resolution through the service, the start-up
// checks of leftovers, and the automatic cleanup before a start.
#include "cache/cache_restore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_service.h"
#include "core/cache_cleanup_policy.h"
#include "core/ids.h"
#include "core/settings_store.h"
#include "internal/platform/cache_files.h"
#include "profiledata/pending_work.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string codeOf(const Result<T>& r) {
  if (r) return "ok";
  const apiError* a = findApiError(r.error());
  return a ? a->Code : "plain: " + r.error().message();
}

// The content without moving the file's access time, which the restored state includes.
std::string quietRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
  std::string out;
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
const std::string kD(32, 'd');

cacheRestoreRecord validRecord(const std::string& root, const std::string& identity) {
  cacheRestoreRecord r;
  r.Format = "halvestra.cache-original-restore";
  r.Version = 1;
  r.ProfileID = kA;
  r.ClearOperationID = kB;
  r.OperationID = kC;
  r.Root = root;
  r.DirectoryIdentity = identity;
  r.ClearSHA256 = std::string(64, 'e');
  r.CreatedUnix = 1000;
  r.ExpiresUnix = 1120;
  r.FileCount = 3;
  r.RestoredIdentitySHA256 = cacheRestoreIdentityDigest({});
  return r;
}

TEST(CacheRestoreRecordTest, CanonicalFormRefusesEveryBrokenRule) {
  const cacheRestoreRecord ok = validRecord("/data", "00000001:0000000000000002");
  ASSERT_TRUE(cacheRestoreCanonical(ok));
  {
    // The restore of a clear that removed nothing: no file, and the directories' times at once.
    cacheRestoreRecord none = ok;
    none.FileCount = 0;
    ASSERT_TRUE(cacheRestoreCanonical(none));
    none.DirectoryIntent = none.DirectoriesVerified = none.Completed = true;
    none.FinishedUnix = 1001;
    EXPECT_TRUE(cacheRestoreCanonical(none));
    none.Attempted = 1;
    EXPECT_FALSE(cacheRestoreCanonical(none));
  }
  EXPECT_NE(cacheRestoreCanonical(ok)->view().find(R"({"Format":"halvestra.cache-original-restore","Version":1,"ProfileID")"),
            std::string_view::npos);
  struct Case {
    const char* name;
    std::function<void(cacheRestoreRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"1025 files", [](auto& r) { r.FileCount = 1025; }},
      {"directory intent early", [](auto& r) { r.DirectoryIntent = true; }},
      {"verified without intent", [](auto& r) { r.DirectoriesVerified = true; }},
      {"completed unverified", [](auto& r) { r.Restored = r.Attempted = 3, r.DirectoryIntent = true, r.Completed = true, r.FinishedUnix = 1001; }},
      {"clear id is restore id", [](auto& r) { r.ClearOperationID = r.OperationID; }},
      {"attempted two ahead", [](auto& r) { r.Attempted = 2; }},
      {"121 seconds", [](auto& r) { r.ExpiresUnix = 1121; }},
      {"doubled slash", [](auto& r) { r.Root = "/data//x"; }},
      {"dot component", [](auto& r) { r.Root = "/data/./x"; }},
      {"trailing slash", [](auto& r) { r.Root = "/data/"; }},
      {"relative root", [](auto& r) { r.Root = "data"; }},
      {"finish without completion", [](auto& r) { r.FinishedUnix = 1001; }},
  };
  for (const Case& c : cases) {
    cacheRestoreRecord r = ok;
    c.change(r);
    EXPECT_EQ(codeOf(cacheRestoreCanonical(r)), "cache_restore_pending") << c.name;
  }
}

TEST(CacheRestoreRecordTest, IdentityDigestIsTheDigestOfTheSortedObject) {
  EXPECT_EQ(cacheRestoreIdentityDigest({}), cacheBackupSHA(std::string_view("{}")));
  std::map<std::string, std::string> m;
  m["http_cache/b"] = "00000001:0000000000000002";
  m["http_cache/a"] = "00000001:0000000000000003";
  EXPECT_EQ(cacheRestoreIdentityDigest(m),
            cacheBackupSHA(std::string_view(
                R"({"http_cache/a":"00000001:0000000000000003","http_cache/b":"00000001:0000000000000002"})")));
}

TEST(CacheRestoreRecordTest, TerminalWindowAndIds) {
  cacheTerminalRecord t;
  t.Format = "halvestra.cache-restore-terminal";
  t.Version = 1;
  t.Root = "/data";
  t.ProfileID = kA;
  t.ClearOperationID = kB;
  t.RestoreOperationID = kC;
  t.OperationID = kD;
  t.DirectoryIdentity = t.MarkerIdentity = "00000001:0000000000000002";
  t.ClearSHA256 = t.RestoreSHA256 = t.ResourcesSHA256 = std::string(64, 'f');
  t.CreatedUnix = 1000;
  t.ExpiresUnix = 1120;
  t.AcceptedUnix = 1120;
  t.ResourcesRetired = true;
  EXPECT_TRUE(cacheTerminalCanonical(t));
  auto with = [&](auto change) {
    cacheTerminalRecord c = t;
    change(c);
    return codeOf(cacheTerminalCanonical(c));
  };
  EXPECT_EQ(with([](auto& c) { c.ExpiresUnix = 1121, c.AcceptedUnix = 1121; }), "cache_terminal_pending");
  EXPECT_EQ(with([](auto& c) { c.AcceptedUnix = 999; }), "cache_terminal_pending");
  EXPECT_EQ(with([](auto& c) { c.OperationID = kA; }), "cache_terminal_pending");
  EXPECT_EQ(with([](auto& c) { c.ResourcesRetired = false; }), "cache_terminal_pending");
}

class CacheRestoreServiceTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    installPendingClearTest(pendingCacheClear);
    service = std::make_unique<CacheService>(*manager);
    profile = createProfile("chrome");
    ud = userData(profile.id);
    fs::create_directories(ud + "/Default");
  }
  void TearDown() override {
    service.reset();
    installPendingClearTest({});
    ProfileDataTest::TearDown();
  }
  void makeCache() {
    put(ud + "/Default/Cache/Cache_Data/index", "index");
    put(ud + "/Default/Cache/Cache_Data/f_000001", std::string(70000, 'x'));
    put(ud + "/Default/Cache/Cache_Data/index-dir/the-real-index", "real");
  }
  int64_t clears() const {
    const std::string dir = root.path() + "/backups/cache-clear-v1/" + profile.id;
    return fs::exists(dir) ? std::distance(fs::directory_iterator(dir), fs::directory_iterator()) : 0;
  }
  // A clear of the http cache; with stopAfter, a policy that arises after that many removals
  // stops it there (its record then shows the next file attempted).
  std::string clear(std::optional<int> stopAfter = std::nullopt) {
    const std::string op = newID();
    const std::string body = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + profile.id +
                             R"(","operationId":")" + op +
                             R"(","categories":["http_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
    cacheClearFacts facts;
    int calls = 0;
    // The first call is the check at the start; each further one comes right before a deletion.
    auto policy = [&](const Context& ctx, const std::string& u, const Profile& p) -> Result<void> {
      if (stopAfter && calls++ - 1 == *stopAfter) return fail(cacheClearPendingError());
      return cacheDiskPolicyClearCheck(ctx, u, p);
    };
    auto r = service->clearSelectedCacheWithPolicy(Context::background(), bytesOf(body), policy, facts);
    EXPECT_EQ(r.has_value(), !stopAfter) << (r ? "" : r.error().message());
    return op;
  }
  // The http cache's files in the order the clear removes them.
  std::vector<std::string> clearedFiles(const std::string& clearOp) {
    std::vector<std::string> out;
    auto loaded = loadCacheClearRecord(root.path(), profile.id, clearOp);
    EXPECT_TRUE(loaded) << loaded.error().message();
    if (!loaded) return out;
    auto proof = cacheClearEvidence(Context::background(), loaded->record);
    EXPECT_TRUE(proof) << proof.error().message();
    if (!proof) return out;
    for (const cacheBackupEntry& e : proof->backup.entries) {
      if (!e.directory) out.push_back(ud + "/Default/Cache/" + e.name.substr(e.name.find('/') + 1));
    }
    proof->backup.clear();
    return out;
  }
  Result<cacheRestoreFacts> restore(const std::string& clearOp, const std::string& op) {
    const std::string body = R"({"format":"halvestra.cache-original-restore-request","version":1,"profileId":")" +
                             profile.id + R"(","clearOperationId":")" + clearOp + R"(","operationId":")" + op +
                             R"(","confirmRestoreOriginal":true})";
    return service->restoreSelectedCacheChecked(Context::background(), bytesOf(body));
  }
  Result<cacheTerminalFacts> resolve(const std::string& clearOp, const std::string& restoreOp) {
    const std::string body = R"({"format":"halvestra.cache-restore-terminal-request","version":1,"profileId":")" +
                             profile.id + R"(","clearOperationId":")" + clearOp + R"(","restoreOperationId":")" +
                             restoreOp + R"(","operationId":")" + newID() + R"(","confirmResolveRestoredGate":true})";
    return service->resolveRestoredCacheGateChecked(Context::background(), bytesOf(body));
  }
  void setCleanup(const std::string& mode, bool http) {
    CacheCleanupPreferences p{mode, http, false, false, true};
    auto r = putCacheCleanupPreferences(*store, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  Result<void> cleanup() {
    return service->beforeProfileStartCacheCleanupWithPolicy(Context::background(), profile.id,
                                                             cacheDiskPolicyClearCheck);
  }

  std::unique_ptr<CacheService> service;
  Profile profile;
  std::string ud;
};

TEST_F(CacheRestoreServiceTest, ReadinessRefusesAnUnsettledProfile) {
  auto ready = service->cacheRestoreSQL(Context::background(), profile.id);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_FALSE(ready->runtimeVersion);
  setRuntime(profile.id, "chrome", "156.0.0.0");
  auto again = service->cacheRestoreSQL(Context::background(), profile.id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->runtimeVersion);
  EXPECT_EQ(codeOf(service->cacheRestoreSQL(Context::background(), createProfile("chromium").id)),
            "cache_restore_pending");
  EXPECT_EQ(codeOf(service->cacheRestoreSQL(Context::background(), newID())), "cache_restore_pending");
  // A cookie task row names the profile: its meaning cannot be read yet, so it may be unfinished.
  exec("INSERT INTO cookie_export_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt) "
       "VALUES(?,?,?,'succeeded','t','t',x'00')",
       {newID(), newID(), profile.id});
  EXPECT_EQ(codeOf(service->cacheRestoreSQL(Context::background(), profile.id)), "cache_restore_pending");
}

TEST_F(CacheRestoreServiceTest, RestoresResolvesAndHoldsLeftoversAtStartUp) {
  makeCache();
  const std::string before = get(ud + "/Default/Cache/Cache_Data/f_000001");
  const std::string clearOp = clear();
  const std::string restoreOp = newID();
  auto restored = restore(clearOp, restoreOp);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->factsRecorded, 3);
  EXPECT_EQ(quietRead(ud + "/Default/Cache/Cache_Data/f_000001"), before);
  // The record as the restore left it.
  auto loaded = loadCacheRestoreRecord(root.path(), profile.id, restoreOp);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->record.Completed && loaded->record.DirectoriesVerified);
  EXPECT_EQ(loaded->record.Attempted, 3);
  auto clearRecord = loadCacheClearRecord(root.path(), profile.id, clearOp);
  ASSERT_TRUE(clearRecord);
  EXPECT_EQ(loaded->record.ClearSHA256, cacheBackupSHA(clearRecord->sealed.bytes()));
  std::map<std::string, std::string> identities;
  for (const char* name : {"index", "f_000001", "index-dir/the-real-index"}) {
    auto st = platform::attributeStatus(ud + "/Default/Cache/Cache_Data/" + name);
    ASSERT_TRUE(st);
    identities[std::string("http_cache/Cache_Data/") + name] = cacheBackupIdentity(*st);
  }
  EXPECT_EQ(loaded->record.RestoredIdentitySHA256, cacheRestoreIdentityDigest(identities));
  // The profile is still held by its clear; a start-up holds it too.
  EXPECT_EQ(codeOf(pendingCacheClear(root.path(), profile.id)), "cache_clear_pending");
  auto held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->contains(profile.id));

  auto resolved = resolve(clearOp, restoreOp);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->resolved);
  {
    auto free = cacheClearProfileRecords(Context::background(), root.path(), profile.id, false);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_FALSE(*free);
  }
  held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());

  // Beside an accepted restore, which writes nothing more, a temporary file is no write of the
  // agent's: it holds only the profile it belongs to, and the start-up itself goes on.
  const std::string restoreDir = cacheRestoreOperationDir(root.path(), profile.id, restoreOp);
  for (const std::string& leftover : {restoreDir + "/terminal.next", restoreDir + "/record.next"}) {
    put(leftover, "x");
    held = validateCacheClearStartup(root.path(), store.get());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(*held, std::set<std::string>{profile.id}) << leftover;
    fs::remove(leftover);
  }
  // A restore directory without its record (a restore cut before its intent) restored nothing
  // and holds nothing; the same request takes it up.
  const std::string unstarted = cacheRestoreOperationDir(root.path(), profile.id, newID());
  fs::create_directories(unstarted);
  put(unstarted + "/record.next", "x");
  held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());
}

// A clear stopped with the next file attempted: the disk tells whether that file went, and
// only a cache whose every other file is as backed up is restored.
TEST_F(CacheRestoreServiceTest, AClearBehindTheDiskIsSettledFromItAndAChangedCacheStaysRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::string>& files)> meanwhile;
    int64_t restored;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"the attempted file there", [](auto&) {}, 1},
      {"the attempted file gone", [](auto& f) { fs::remove(f[1]); }, 2},
      {"the attempted file changed", [&](auto& f) { put(f[1], "changed"); }, -1},
      {"a file not attempted gone", [](auto& f) { fs::remove(f[2]); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud);
    fs::create_directories(ud + "/Default");
    makeCache();
    std::map<std::string, std::string> before;
    for (const char* name : {"index", "f_000001", "index-dir/the-real-index"}) {
      before[name] = get(ud + "/Default/Cache/Cache_Data/" + name);
    }
    const std::string clearOp = clear(1);
    auto record = loadCacheClearRecord(root.path(), profile.id, clearOp);
    ASSERT_TRUE(record);
    ASSERT_EQ(std::pair(record->record.attempted, record->record.removed), std::pair(int64_t{2}, int64_t{1}));
    const std::vector<std::string> files = clearedFiles(clearOp);
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(fs::exists(files[1]));
    c.meanwhile(files);
    const std::string restoreOp = newID();
    auto restored = restore(clearOp, restoreOp);
    if (c.restored < 0) {
      EXPECT_EQ(codeOf(restored), "cache_restore_pending");
      EXPECT_FALSE(fs::exists(cacheRestoreProfileDir(root.path(), profile.id)));
      EXPECT_EQ(codeOf(pendingCacheClear(root.path(), profile.id)), "cache_clear_pending");
      continue;
    }
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->factsRecorded, c.restored);
    for (const auto& [name, content] : before) EXPECT_EQ(quietRead(ud + "/Default/Cache/Cache_Data/" + name), content);
    auto resolved = resolve(clearOp, restoreOp);
    ASSERT_TRUE(resolved) << resolved.error().message();
    auto held = validateCacheClearStartup(root.path(), store.get());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(held->empty());
    // A later clear cut the same way is restored beside the settled one, which it never completed;
    // the settled one's restore cannot be taken up for it.
    const std::string next = clear(1);
    EXPECT_EQ(codeOf(restore(next, restoreOp)), "cache_restore_pending");
    const std::string nextRestore = newID();
    auto again = restore(next, nextRestore);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(resolve(next, nextRestore));
    EXPECT_TRUE(pendingCacheClear(root.path(), profile.id));
  }
  // A restore of a clear the profile does not have.
  EXPECT_EQ(codeOf(restore(newID(), newID())), "cache_restore_pending");
}

TEST_F(CacheRestoreServiceTest, OrdinaryReadsOfTheRestoredCacheDoNotHoldTheGate) {
  makeCache();
  const std::string clearOp = clear();
  const std::string restoreOp = newID();
  ASSERT_TRUE(restore(clearOp, restoreOp));
  // Any program may read the restored cache: a file's and a directory's access times move.
  const std::string data = ud + "/Default/Cache/Cache_Data";
  auto accessed = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  };
  const auto fileBefore = accessed(data + "/f_000001");
  const auto dirBefore = accessed(data + "/index-dir");
  EXPECT_EQ(get(data + "/f_000001"), std::string(70000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(data + "/index-dir"), fs::directory_iterator()), 1);
  ASSERT_NE(accessed(data + "/f_000001"), fileBefore);
  ASSERT_NE(accessed(data + "/index-dir"), dirBefore);

  auto resolved = resolve(clearOp, restoreOp);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->resolved);
  EXPECT_TRUE(pendingCacheClear(root.path(), profile.id));
  EXPECT_EQ(get(data + "/index"), "index");
  auto held = validateCacheClearStartup(root.path(), store.get());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());
}

TEST_F(CacheRestoreServiceTest, AutomaticCleanupClearsFirstOrSkips) {
  // Disabled: nothing happens.
  makeCache();
  EXPECT_TRUE(cleanup());
  EXPECT_EQ(clears(), 0);
  // Before each launch: the cache is cleared under a fresh operation.
  setCleanup("before_each_launch", true);
  ASSERT_TRUE(cleanup()) << cleanup().error().message();
  EXPECT_EQ(clears(), 1);
  EXPECT_FALSE(fs::exists(ud + "/Default/Cache/Cache_Data/index"));
  // Empty caches need nothing.
  EXPECT_TRUE(cleanup());
  EXPECT_EQ(clears(), 1);
  // Daily: a clear of the same selection an instant ago counts.
  setCleanup("daily_before_launch", true);
  makeCache();
  EXPECT_TRUE(cleanup());
  EXPECT_EQ(clears(), 1);
  // Another cleanup in flight for the profile.
  setCleanup("before_each_launch", true);
  service->cacheAutoCleanupInFlight[profile.id] = newID();
  EXPECT_EQ(codeOf(cleanup()), "cache_auto_cleanup_busy");
  service->cacheAutoCleanupInFlight.clear();
  // A profile with no room for another clear keeps its caches and starts.
  ASSERT_TRUE(cleanup());
  makeCache();
  ASSERT_TRUE(cleanup());
  makeCache();
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(clears(), 4);
  makeCache();
  EXPECT_TRUE(cleanup());
  EXPECT_EQ(clears(), 4);
  EXPECT_TRUE(fs::exists(ud + "/Default/Cache/Cache_Data/index"));
  // A foreign name in the family still refuses.
  fs::create_directories(root.path() + "/backups/cache-clear-v1/" + profile.id + "/.pending-x");
  EXPECT_EQ(codeOf(cleanup()), "cache_auto_cleanup_unverified");
  fs::remove(root.path() + "/backups/cache-clear-v1/" + profile.id + "/.pending-x");
  // A profile on the paired kernel is started without a cleanup.
  const Profile paired = createProfile("chromium");
  put(userData(paired.id) + "/Default/Cache/Cache_Data/index", "index");
  EXPECT_TRUE(service->beforeProfileStartCacheCleanupWithPolicy(Context::background(), paired.id,
                                                               cacheDiskPolicyClearCheck));
}

}  // namespace
}  // namespace halvestra
