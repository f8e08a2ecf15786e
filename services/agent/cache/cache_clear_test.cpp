// The cache clear on a synthetic cache: the whole run through the service, its refusals, the
// record's rules and compare-and-swap, the seams between deletions, and the start-up check.
#include "cache/cache_clear.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_policy.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "profiledata/profiledata_test_support.h"
#include "tests/support/folder_reads.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// Runs cache clears on a small synthetic profile cache and judges them by three things: the API
// error code, the facts the service fills in, and what is left on disk. The fixture builds the
// profile, and a policy callback handed to the clear doubles as a hook, since the clear calls it
// once at the start and again before each deletion. Tests use it to change files or report a
// policy mid-run. Afterwards they load the record, look for the gate marker and run the start-up
// check. The remaining tests exercise record writes, capacity, policy lookup and name rules
// directly.
std::string codeOf(const Result<void>& r) {
  if (r) return "ok";
  const apiError* a = findApiError(r.error());
  return a ? a->Code : "plain: " + r.error().message();
}

// The span only borrows the string's memory, so the string must outlive the call that reads it;
// callers with a built request keep it in a named variable or pass a temporary that lives to the
// end of the full expression.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Directories are walked but not counted, and a missing directory counts as 0, so a cache whose
// empty folders were kept gives the same answer as one without folders.
int64_t countFiles(const std::string& dir) {
  int64_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Each test gets a fresh service, one chrome profile and an empty Default folder. The cache itself
// is left to makeCache, because some tests build it several times.
class CacheClearTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    // This hook is installed outside the fixture object, so TearDown has to take it out again or
    // it would stay in place for later tests.
    installPendingClearTest(pendingCacheClear);
    service = std::make_unique<CacheService>(*manager);
    profile = createProfile("chrome");
    ud = userData(profile.id);
    fs::create_directories(ud + "/Default");
  }
  void TearDown() override {
    // The disk-space override may hold a lambda that refers to a test's local variable, which is
    // gone by now, so it is cleared before the base class tears down.
    platform::setFreeDiskBytesForTesting({});
    installPendingClearTest({});
    ProfileDataTest::TearDown();
  }
  // Makes five files of 5, 70000, 4, 0 and 4 bytes, 70013 in all, in six directories, so 11
  // entries. The disk-space test computes with these figures, so a change here must be carried
  // over there. The empty js/index and the empty wasm folder cover content and directories with
  // nothing in them.
  void makeCache() {
    put(ud + "/Default/Cache/Cache_Data/index", "index");
    put(ud + "/Default/Cache/Cache_Data/f_000001", std::string(70000, 'x'));
    put(ud + "/Default/Cache/Cache_Data/index-dir/the-real-index", "real");
    put(ud + "/Default/Code Cache/js/index", "");
    put(ud + "/Default/Code Cache/js/0123_0", "code");
    fs::create_directories(ud + "/Default/Code Cache/wasm");
  }
  // The categories go in as raw JSON, so a caller passes a whole array with its brackets and
  // quotes.
  std::string body(const std::string& op, const std::string& categories = R"(["http_cache","code_cache"])") const {
    return R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + profile.id +
           R"(","operationId":")" + op + R"(","categories":)" + categories +
           R"(,"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  }
  // The facts are the caller's own object and are filled while the clear runs, so a policy
  // callback that captured them can read values such as the reconstruction id before this returns.
  Result<void> clear(const std::string& op, cacheClearFacts& facts, const cachePolicyCheck& policy = cacheDiskPolicyClearCheck,
                     const std::string& categories = R"(["http_cache","code_cache"])") {
    const std::string b = body(op, categories);
    return service->clearSelectedCacheWithPolicy(Context::background(), bytesOf(b), policy, facts);
  }
  // Adds up the direct entries of this profile in the four evidence families. Tests compare the
  // sum before and after a refusal: an unchanged sum means the refused request left no new
  // operation directory.
  int64_t evidenceDirs() const {
    int64_t n = 0;
    for (const char* family : {"cache-clear-v1", "cache-v1", "cache-security-v1", "cache-reconstruction-v1"}) {
      const std::string dir = root.path() + "/backups/" + family + "/" + profile.id;
      if (fs::exists(dir)) n += std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }
    return n;
  }
  Result<std::set<std::string>> startup() { return validateCacheClearStartup(root.path(), store.get()); }

  std::unique_ptr<CacheService> service;
  Profile profile;
  std::string ud;
};

TEST_F(CacheClearTest, ClearRemovesEveryFileKeepsDirectoriesAndSettles) {
  makeCache();
  const int64_t files = countFiles(ud + "/Default/Cache") + countFiles(ud + "/Default/Code Cache");
  ASSERT_EQ(files, 5);
  const std::string op = newID();
  cacheClearFacts facts;
  ASSERT_EQ(codeOf(clear(op, facts)), "ok");
  EXPECT_EQ(facts.deleteCalls, files);
  EXPECT_EQ(facts.filesAbsent, files);
  EXPECT_EQ(facts.factsRecorded, files);
  EXPECT_TRUE(facts.backupVerified && facts.candidateVerified && facts.intentRecorded && facts.directoriesRetained &&
              facts.completed);
  EXPECT_FALSE(facts.cleanupPending || facts.writeAuthority || facts.deletionAuthority);
  EXPECT_EQ(countFiles(ud + "/Default/Cache") + countFiles(ud + "/Default/Code Cache"), 0);
  // The wasm folder was empty from the start, so it also shows that a clear does not drop folders
  // that held no file.
  for (const char* d : {"/Default/Cache/Cache_Data/index-dir", "/Default/Code Cache/js", "/Default/Code Cache/wasm"}) {
    EXPECT_TRUE(fs::is_directory(ud + d)) << d;
  }
  // The reconstruction holds every removed file, byte for byte, with its mode and times.
  const std::string rec = root.path() + "/backups/cache-reconstruction-v1/" + profile.id + "/" + facts.reconstructionId;
  EXPECT_EQ(get(rec + "/Default/Cache/Cache_Data/f_000001"), std::string(70000, 'x'));
  auto loaded = loadCacheClearRecord(root.path(), profile.id, op);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->record.fileCount, files);
  EXPECT_EQ(loaded->record.attempted, files);
  EXPECT_EQ(loaded->record.removed, files);
  EXPECT_TRUE(loaded->record.completed);
  // Both conditions matter: a completed record with its marker still present would keep the
  // profile pending.
  EXPECT_FALSE(fs::exists(cacheClearOperationDir(root.path(), profile.id, op) + "/gate.pending"));
  EXPECT_EQ(codeOf(pendingCacheClear(root.path(), profile.id)), "ok");
  auto held = startup();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->empty());

  // A clear of an already empty cache is a normal run with zero deletions, not a refusal. It takes
  // a new operation id because a used one is refused.
  cacheClearFacts second;
  ASSERT_EQ(codeOf(clear(newID(), second)), "ok");
  EXPECT_EQ(second.deleteCalls, 0);
  EXPECT_TRUE(second.completed);
}

TEST_F(CacheClearTest, RefusalsBuildNoEvidence) {
  makeCache();
  const std::string op = newID();
  cacheClearFacts facts;
  ASSERT_EQ(codeOf(clear(op, facts)), "ok");
  // The count is taken after one good clear, so it already holds that clear's evidence, and every
  // refusal below must leave it as it is.
  const int64_t before = evidenceDirs();
  // A reused operation id.
  EXPECT_EQ(codeOf(clear(op, facts)), "cache_clear_pending");
  EXPECT_EQ(evidenceDirs(), before);
  // A cloud policy folder inside the profile.
  fs::create_directories(ud + "/Default/Policy");
  EXPECT_EQ(codeOf(clear(newID(), facts)), "cache_clear_policy_blocked");
  // Removed again so that the following refusals can only come from the lookup they pass in.
  fs::remove(ud + "/Default/Policy");
  // A policy lookup that finds DiskCacheDir.
  auto redirected = [](const Context& ctx, const std::string& u, const Profile& p) {
    return cacheDiskPolicyCheck(ctx, u, [](std::string_view, std::string_view) -> Result<bool> { return true; }, p);
  };
  EXPECT_EQ(codeOf(clear(newID(), facts, redirected)), "cache_clear_policy_blocked");
  // An unreadable policy counts as present.
  auto unreadable = [](const Context& ctx, const std::string& u, const Profile& p) {
    // The lookup fails instead of answering, and the clear must then refuse just as it does for a
    // policy that was found.
    return cacheDiskPolicyCheck(ctx, u, [](std::string_view, std::string_view) -> Result<bool> { return fail("denied"); },
                                p);
  };
  EXPECT_EQ(codeOf(clear(newID(), facts, unreadable)), "cache_clear_policy_blocked");
  EXPECT_EQ(evidenceDirs(), before);
}

TEST_F(CacheClearTest, ADiskWithoutRoomForAllTheEvidenceIsRefusedBeforeAnythingIsWritten) {
  makeCache();
  // 11 entries with 70,013 bytes of content: the backup (1 KiB of tar records an entry, the
  // content, the largest manifest), the reconstruction (the content, 4 KiB an entry) and the
  // largest sealed security copy, with a tenth more and the 64-MiB reserve. Each step's own check
  // asks less, so only the check of their sum can refuse.
  const uint64_t sum = (1024 * 11 + 70013 + 524288) + (70013 + 4096 * 11) + 540672;
  const uint64_t required = sum + sum / 10 + 67108864;
  uint64_t available = required - 1;
  // The lambda refers to the variable, so assigning to it later changes the free space the service
  // sees without installing the override again.
  platform::setFreeDiskBytesForTesting([&](const std::string&) -> Result<uint64_t> { return available; });
  const std::string op = newID();
  cacheClearFacts facts;
  EXPECT_EQ(codeOf(clear(op, facts)), "cache_clear_pending");
  EXPECT_FALSE(fs::exists(root.path() + "/backups"));
  EXPECT_EQ(countFiles(ud + "/Default/Cache") + countFiles(ud + "/Default/Code Cache"), 5);
  // One byte more is exactly enough, which fixes the boundary as inclusive. The same operation id
  // works here because the refused run wrote nothing under it.
  available = required;
  EXPECT_EQ(codeOf(clear(op, facts)), "ok");
  EXPECT_TRUE(facts.completed);
}

TEST_F(CacheClearTest, CapacityLimitsOfEachFamily) {
  struct Case {
    const char* family;
    // The number of operation directories that may already exist while one more still fits: with 3
    // present the check passes, with 4 it refuses.
    int allowed;
  };
  for (const Case& c : {Case{"cache-clear-v1", 3}, Case{"cache-v1", 15}, Case{"cache-security-v1", 3},
                        Case{"cache-reconstruction-v1", 3}}) {
    const std::string dir = root.path() + "/backups/" + c.family + "/" + profile.id;
    // The whole backups tree goes, not just this family, so that a refusal can only come from the
    // family under test.
    fs::remove_all(root.path() + "/backups");
    for (int i = 0; i < c.allowed; ++i) fs::create_directories(dir + "/" + newID());
    EXPECT_EQ(codeOf(cacheClearPreflightCapacity(Context::background(), root.path(), profile.id)), "ok") << c.family;
    fs::create_directories(dir + "/" + newID());
    EXPECT_EQ(codeOf(cacheClearPreflightCapacity(Context::background(), root.path(), profile.id)),
              "cache_clear_pending")
        << c.family;
    fs::remove_all(root.path() + "/backups");
    // A single entry whose name is not an id refuses too, although the count is far below the
    // limit.
    fs::create_directories(dir + "/not-an-id");
    EXPECT_EQ(codeOf(cacheClearPreflightCapacity(Context::background(), root.path(), profile.id)),
              "cache_clear_pending")
        << c.family;
  }
}

TEST_F(CacheClearTest, SeamsBetweenDeletionsStopTheClearAndKeepTheGate) {
  struct Case {
    const char* name;
    int k;          // removals before the seam opens
    bool rewrite;   // a remaining file rewritten (else a policy appears)
    const char* code;
  };
  for (const Case& c : {Case{"policy after 0", 0, false, "cache_clear_policy_blocked"},
                        Case{"policy after 2", 2, false, "cache_clear_policy_blocked"},
                        Case{"rewrite after 1", 1, true, "cache_clear_pending"}}) {
    SCOPED_TRACE(c.name);
    // The case before left its gate marker behind. Were it kept, the profile would test as pending
    // below even if this clear had left no marker of its own.
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud);
    fs::create_directories(ud + "/Default");
    makeCache();
    int calls = 0;
    // The first call is the check at the start; each further one comes right before a deletion.
    auto policy = [&](const Context& ctx, const std::string& u, const Profile& p) -> Result<void> {
      // Gives the number of deletions already made when the callback runs: -1 at the opening
      // check, 0 before the first deletion, 1 before the second. With k = 2 the seam opens on the
      // fourth call.
      const int before = calls++ - 1;
      if (before == c.k) {
        // The callback fails with the pending error, yet the clear is expected to answer
        // cache_clear_policy_blocked: a failed policy check gets that code whatever error the
        // check itself returned.
        if (!c.rewrite) return fail(cacheClearPendingError());
        // The callback then goes on to the real policy check, which finds nothing, so only the
        // clear's own proof of the files can stop this case.
        put(ud + "/Default/Code Cache/js/0123_0", "changed");
      }
      return cacheDiskPolicyClearCheck(ctx, u, p);
    };
    const std::string op = newID();
    cacheClearFacts facts;
    EXPECT_EQ(codeOf(clear(op, facts, policy)), c.code);
    EXPECT_FALSE(facts.completed);
    auto loaded = loadCacheClearRecord(root.path(), profile.id, op);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // A rewrite is met by the next proof: of the file's own handle, or of what remains.
    if (c.rewrite) {
      EXPECT_TRUE(loaded->record.removed == c.k || loaded->record.removed == c.k + 1) << loaded->record.removed;
    } else {
      EXPECT_EQ(loaded->record.removed, c.k);
    }
    // An attempt is recorded ahead of its deletion, so a clear stopped between the two shows one
    // attempt more than removals, and never more than one.
    EXPECT_LE(loaded->record.attempted, loaded->record.removed + 1);
    EXPECT_TRUE(fs::exists(cacheClearOperationDir(root.path(), profile.id, op) + "/gate.pending"));
    EXPECT_EQ(codeOf(pendingCacheClear(root.path(), profile.id)), "cache_clear_pending");
    auto held = startup();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(held->contains(profile.id));
  }
}

// A same-size rewrite whose access and modification times are put back leaves only the change
// time moved: between two deletions that is what shows the remaining tree or the reconstruction
// is no longer the one proven, and the clear stops with the rewritten file still in place.
TEST_F(CacheClearTest, RewriteWithTimesPutBackBetweenDeletionsStopsTheClear) {
  struct Case {
    const char* name;
    bool reconstruction;  // the reconstruction's copy rewritten (else the remaining file)
  };
  for (const Case& c : {Case{"remaining file", false}, Case{"reconstruction copy", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud);
    fs::create_directories(ud + "/Default");
    makeCache();
    // Declared ahead of the callback, which reads the reconstruction id from it; the clear has
    // filled that in by the time the first deletion is due.
    cacheClearFacts facts;
    int calls = 0;
    std::string changed;
    // The second call comes right before the first deletion; the file rewritten is not removed
    // next, so only the check before the second deletion can meet the change.
    auto policy = [&](const Context& ctx, const std::string& u, const Profile& p) -> Result<void> {
      if (++calls == 2) {
        const std::string base = c.reconstruction ? root.path() + "/backups/cache-reconstruction-v1/" + profile.id +
                                                        "/" + facts.reconstructionId
                                                  : ud;
        changed = base + "/Default/Code Cache/js/0123_0";
        struct stat before {};
        EXPECT_EQ(::lstat(changed.c_str(), &before), 0);
        // The new content has the same four bytes in another order, so the size cannot give the
        // rewrite away.
        put(changed, "edoc");
        // Access and modification times are put back to the nanosecond. The change time cannot be
        // set through this call, and the call itself moves it forward.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        struct stat after {};
        EXPECT_EQ(::lstat(changed.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      }
      return cacheDiskPolicyClearCheck(ctx, u, p);
    };
    const std::string op = newID();
    EXPECT_EQ(codeOf(clear(op, facts, policy)), "cache_clear_pending");
    EXPECT_FALSE(facts.completed);
    EXPECT_EQ(get(changed), "edoc");
    auto loaded = loadCacheClearRecord(root.path(), profile.id, op);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The first deletion went through and the second was stopped before its attempt was recorded,
    // so both counts stand at 1.
    EXPECT_EQ(loaded->record.removed, 1);
    EXPECT_EQ(loaded->record.attempted, 1);
    EXPECT_TRUE(fs::exists(cacheClearOperationDir(root.path(), profile.id, op) + "/gate.pending"));
    EXPECT_EQ(codeOf(pendingCacheClear(root.path(), profile.id)), "cache_clear_pending");
  }
}

// Only looking at the caches and the evidence moves access times and nothing else: a program
// that lists every folder and reads every file there, before each deletion or while the security
// copy is proven, stops neither the clear nor the preparation.
TEST_F(CacheClearTest, ReadsThatOnlyMoveAccessTimesStopNeitherTheClearNorThePreparation) {
  // The cache's access times lie days back, and so do those its reconstruction is given.
  auto makeAgedCache = [&] {
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud);
    fs::create_directories(ud + "/Default");
    makeCache();
    EXPECT_EQ(testing::ageAccessTimes(ud + "/Default", true), std::vector<std::string>{});
  };
  // Sums the moved access times for each tree over both halves of the test. The last line needs
  // each sum above zero, since reads that moved nothing would let the test pass without proving
  // anything.
  std::map<std::string, size_t> moved;
  auto readEverything = [&] {
    for (const std::string& dir : {ud + "/Default", root.path() + "/backups"}) {
      const testing::TreeRead read = testing::readTree(dir, true);
      EXPECT_EQ(read.stale, std::vector<std::string>{}) << dir;
      moved[dir] += read.moved;
    }
  };
  makeAgedCache();
  int calls = 0;
  // The first call is the check at the start; each further one comes right before a deletion.
  auto policy = [&](const Context& ctx, const std::string& u, const Profile& p) -> Result<void> {
    if (++calls > 1) readEverything();
    return cacheDiskPolicyClearCheck(ctx, u, p);
  };
  cacheClearFacts facts;
  EXPECT_EQ(codeOf(clear(newID(), facts, policy)), "ok");
  EXPECT_TRUE(facts.completed);
  // One check at the start and one before each of the five deletions.
  EXPECT_EQ(calls, 6);

  // Starts again with a new cache and without the first half's evidence, as the clear has emptied
  // the old one.
  makeAgedCache();
  const std::string request = R"({"format":"halvestra.cache-backup-request","version":1,"profileId":")" + profile.id +
                              R"(","operationId":")" + newID() +
                              R"(","categories":["http_cache","code_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true})";
  // Set inside the stage callback, so the test fails if the preparation never reaches that stage
  // and the reads never happen.
  bool read = false;
  // At this stage the copies are built and proven; the source is examined once more after it.
  auto stage = [&](std::string_view name, const std::string&) -> Result<void> {
    if (name == "before_commit") {
      readEverything();
      read = true;
    }
    return {};
  };
  // Does nothing and succeeds, so the preparation's result depends only on its own checks.
  auto step = [](const Context&, const DataReservation&, const std::optional<ProfileRuntimeVersion>&,
                 const std::string&, const Profile&, const cacheSecurityPreparationFacts&) -> Result<void> { return {}; };
  cacheSecurityPreparationFacts prepared;
  auto r = service->prepareCacheSecurityBackupOwned(Context::background(), bytesOf(request), stage, step, prepared);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(prepared.Completed);
  EXPECT_TRUE(read);
  for (const auto& [dir, n] : moved) EXPECT_GT(n, 0u) << dir;
}

TEST_F(CacheClearTest, StartupHoldsOnlyTheProfileWhoseClearDoesNotCheckOut) {
  makeCache();
  cacheClearFacts facts;
  const std::string op = newID();
  ASSERT_EQ(codeOf(clear(op, facts)), "ok");
  const std::string metadata = root.path() + "/backups/cache-security-v1/" + profile.id + "/" + op + "/metadata.dpapi";
  // The file is moved out of the backups tree and later moved back by rename, so it returns with
  // the same content and the evidence is whole again.
  const std::string kept = root.path() + "/kept-metadata";
  fs::rename(metadata, kept);
  // Another profile's unfinished clear: an operation directory holding the marker alone.
  const std::string other = newID();
  fs::create_directories(root.path() + "/backups/cache-clear-v1/" + other + "/" + newID());
  std::ofstream(root.path() + "/backups/cache-clear-v1/" + other + "/gate.pending");
  auto held = startup();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, (std::set<std::string>{profile.id, other}));
  fs::rename(kept, metadata);
  held = startup();
  ASSERT_TRUE(held) << held.error().message();
  // The first profile is released as soon as its file is back: the check judges what is on disk at
  // that moment and keeps no memory of the earlier finding.
  EXPECT_EQ(*held, (std::set<std::string>{other}));
  // Only the family directory itself ends start-up.
  fs::create_directories(root.path() + "/backups/cache-clear-v1/not-an-id");
  // A name that is not an id cannot be laid to any one profile, so the check returns an error
  // instead of holding someone.
  held = startup();
  ASSERT_FALSE(held);
  EXPECT_EQ(findApiError(held.error())->Code, "cache_clear_pending");
}

// A record that passes every rule: distinct ids, an absolute root, 120 seconds of validity and
// three files with none attempted yet. Tests change one thing at a time, so a refusal points to
// that change.
cacheClearRecord sampleRecord(const std::string& root) {
  cacheClearRecord r;
  r.format = "halvestra.cache-clear-record";
  r.version = 1;
  r.profileId = newID();
  r.operationId = newID();
  r.reconstructionId = newID();
  r.root = root;
  r.directoryIdentity = "0000fd01:0000000000001234";
  r.manifestSha256 = std::string(64, 'a');
  r.securitySha256 = std::string(64, 'b');
  r.createdUnix = 1000;
  r.expiresUnix = 1120;
  r.fileCount = 3;
  return r;
}

TEST_F(CacheClearTest, RecordRulesAndCompareAndSwap) {
  struct Rule {
    const char* name;
    std::function<void(cacheClearRecord&)> change;
    bool valid;
  };
  // Validity may last 120 seconds (1000 to 1120) but not 121. A completed record needs all three
  // files removed, so 2 fails. A finish time requires completion, and attempts may lead removals
  // by one at most, so 2 against 0 fails.
  const std::vector<Rule> rules = {
      {"120 seconds", [](cacheClearRecord& r) { r.expiresUnix = 1120; }, true},
      {"121 seconds", [](cacheClearRecord& r) { r.expiresUnix = 1121; }, false},
      {"completed one short", [](cacheClearRecord& r) { r.attempted = r.removed = 2; r.completed = true; r.finishedUnix = 1001; }, false},
      {"finished while open", [](cacheClearRecord& r) { r.finishedUnix = 1001; }, false},
      {"two attempts ahead", [](cacheClearRecord& r) { r.attempted = 2; }, false},
      {"relative root", [](cacheClearRecord& r) { r.root = "data"; }, false},
      {"equal ids", [](cacheClearRecord& r) { r.operationId = r.profileId; }, false},
  };
  for (const Rule& rule : rules) {
    cacheClearRecord r = sampleRecord(root.path());
    rule.change(r);
    EXPECT_EQ(cacheClearCanonical(r).has_value(), rule.valid) << rule.name;
  }

  // The compare-and-swap on a real operation directory.
  cacheClearRecord r = sampleRecord(root.path());
  const std::string dir = cacheClearOperationDir(root.path(), r.profileId, r.operationId);
  fs::create_directories(dir);
  std::ofstream(dir + "/gate.pending");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  char id[32];
  // The identity is the low 32 bits of the device as 8 hex digits, a colon and the inode as 16, so
  // device fd01 with inode 1234 gives 0000fd01:0000000000001234. That is 25 characters and the
  // terminator, which fits the 32 bytes.
  std::snprintf(id, sizeof id, "%08x:%016llx", static_cast<unsigned>(st.st_dev & 0xffffffffu),
                static_cast<unsigned long long>(st.st_ino));
  r.directoryIdentity = id;
  // A null previous means that no record may exist yet; the sealed bytes returned are what the
  // next write must present.
  auto first = persistCacheClearRecord(dir, nullptr, r);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(persistCacheClearRecord(dir, nullptr, r)) << "a first write over a record";
  struct Update {
    const char* name;
    std::function<void(cacheClearRecord&)> change;
  };
  // The second update also makes a valid step to one attempt, so its refusal can only come from
  // the changed digest: the fixed members must stay as first written.
  for (const Update& u : std::vector<Update>{{"removed by 2", [](cacheClearRecord& x) { x.attempted = 1; x.removed = 2; }},
                                             {"new digest", [](cacheClearRecord& x) { x.attempted = 1; x.securitySha256 = std::string(64, 'c'); }}}) {
    cacheClearRecord next = r;
    u.change(next);
    EXPECT_FALSE(persistCacheClearRecord(dir, &*first, next)) << u.name;
  }
  // A copy of the stored bytes with one bit of the last byte flipped. The step offered with it is
  // valid, so only the comparison with the previous bytes can refuse it.
  SecureBuffer stale(first->bytes());
  stale.data()[stale.size() - 1] ^= 1;
  cacheClearRecord step = r;
  step.attempted = 1;
  EXPECT_FALSE(persistCacheClearRecord(dir, &stale, step)) << "previous bytes differ by one byte";
  // The same step goes through with the true bytes, which also shows that the refused writes above
  // left the stored record untouched.
  auto second = persistCacheClearRecord(dir, &*first, step);
  ASSERT_TRUE(second) << second.error().message();
  auto loaded = loadCacheClearRecord(root.path(), r.profileId, r.operationId);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->record, step);
  // A record.next beside the record is a write cut before its move: the record is the last one
  // written. Any other name refuses every load.
  std::ofstream(dir + "/record.next") << "cut";
  loaded = loadCacheClearRecord(root.path(), r.profileId, r.operationId);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->record, step);
  EXPECT_TRUE(loaded->recorded);
  // Taken away so that record.old is the only unexpected name when the load is refused.
  fs::remove(dir + "/record.next");
  std::ofstream(dir + "/record.old");
  EXPECT_FALSE(loadCacheClearRecord(root.path(), r.profileId, r.operationId));
}

TEST(CacheClearNames, WindowsNameRule) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // Device names count up to the first dot and in any case, so aux.txt and lpt9.log are refused.
  // COM with a superscript one (the bytes C2 B9) counts as COM1, while com0, COM10 and CONX are
  // ordinary names. A trailing dot or space, control characters and reserved punctuation are
  // refused too.
  for (const Case& c : {Case{"http_cache/Cache_Data/f_000001", true}, Case{"http_cache/aux.txt", false},
                        Case{"code_cache/COM\xC2\xB9", false}, Case{"code_cache/lpt9.log", false},
                        Case{"http_cache/a.", false}, Case{"http_cache/a ", false}, Case{"http_cache/com0", true},
                        Case{"http_cache/CLOCK$", true}, Case{"http_cache/a\tb", false}, Case{"http_cache/a|b", false},
                        Case{"http_cache/a:b", false}, Case{"http_cache/CONX", true}, Case{"http_cache/COM10", true},
                        Case{"http_cache/../x", false}}) {
    EXPECT_EQ(cacheClearNameAllowed(c.name), c.allowed) << c.name;
  }
}

TEST_F(CacheClearTest, PolicyFoldersAndTheRedirectedUserData) {
  const std::string a = root.path() + "/policies-a";
  const std::string b = root.path() + "/policies-b";
  fs::create_directories(a);
  put(a + "/other.json", R"({"HomepageLocation":"x","Nested":{"DiskCacheDir":"y"}})");
  put(a + "/notes.txt", R"({"DiskCacheDir":"ignored"})");
  // Examines the folders anew on each call, so every expectation below sees the files as they are
  // at that point.
  auto holds = [&] { return cachePolicyFoldersHold({a, b}, "DiskCacheDir"); };
  ASSERT_TRUE(holds());
  EXPECT_FALSE(*holds()) << "a missing folder, a nested member and a non-json file count for nothing";
  put(b + "/cache.json", R"({"DiskCacheDir":""})");
  EXPECT_TRUE(*holds()) << "an empty value counts as present";
  // Removed so that the unreadable file alone has to produce the next answer.
  fs::remove(b + "/cache.json");
  put(b + "/broken.json", "{");
  EXPECT_TRUE(*holds()) << "a file the check cannot read counts as present";
  // A missing folder counted for nothing above, but a path that exists and cannot be listed as a
  // folder counts as present.
  fs::remove_all(b);
  put(b, "a file where the folder should be");
  EXPECT_TRUE(*holds());

  // Finds no policy at all, so a positive answer below can come only from where the user data
  // lies.
  auto none = [](std::string_view, std::string_view) -> Result<bool> { return false; };
  EXPECT_FALSE(*cacheDiskPolicyRedirected("chrome", ud, none));
  // The result is an error rather than a yes or no, so the test looks at the result itself and
  // does not read a value from it.
  EXPECT_FALSE(cacheDiskPolicyRedirected("chromium", ud, none)) << "the paired build cannot be examined";
  platform::testing::ScopedEnv config{"XDG_CONFIG_HOME", root.path()};
  EXPECT_TRUE(*cacheDiskPolicyRedirected("edge", ud, none)) << "user-data under the configuration folder";
}

TEST(CacheClearNames, ShortNameStability) {
  struct Case {
    const char* shortName;
    const char* primary;
    bool stable;
  };
  // A short name is stable when it is just the upper-case form of a primary name that already fits
  // the 8.3 pattern. F_000001 has exactly eight characters and passes, ABCDEFGHI has nine, A.B.C
  // has two dots, a plus sign is not allowed in short names, and THE-RE~1 is a generated alias.
  for (const Case& c : {Case{"F_000001", "f_000001", true}, Case{"THE-RE~1", "the-real-index", false},
                        Case{"INDEX", "index", true}, Case{"A.TXT", "a.txt", true}, Case{"AB+C", "ab+c", false},
                        Case{"A.B.C", "a.b.c", false}, Case{"ABCDEFGHI", "abcdefghi", false}}) {
    EXPECT_EQ(cacheClearPrimaryShortNameStable(c.shortName, c.primary), c.stable) << c.primary;
  }
}

}  // namespace
}  // namespace halvestra
