/*
 * Tests profile cache backups from request parsing to a crash at commit. A request names a
 * profile, an operation and cache categories; a build captures the file metadata, checks disk
 * space, writes an encrypted archive and a sealed manifest into a pending directory, verifies them
 * and commits under the operation id. The fixture makes a fresh profile for each test, while
 * table-driven tests rebuild the cache tree between cases, because a refused build can leave a
 * pending directory that blocks the next. The verification fixture builds one real backup and
 * damages copies of it, resealing where needed so that a chosen check must catch the damage.
 */
#include "cache/cache_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cache/cache_backup_verify.h"
#include "cache/cache_test_support.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/platform/data_tree.h"
#include "internal/secretstore/secretstore.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_paths.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot_crypto.h"
#include "profiledata/tar.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// Gives the API code of an error, or its message behind "plain: ". The prefix keeps the two kinds
// apart, so a case that expects a code can't be met by an error that merely has the same words as
// its message.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Code : "plain: " + e.message();
}

// Makes a view, not a copy: the string behind it must outlive the span and whatever reads from it.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

using cachetest::Built;
using cachetest::treeDigest;

// Gives every test a chrome profile with an empty Default directory; the cache itself is added by
// makeCache or by the test, so a test can also run with a category absent.
class CacheBackupTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    profile = createProfile("chrome");
    ud = userData(profile.id);
    fs::create_directories(ud + "/Default");
  }
  void TearDown() override {
    // The hook is set through a free function and outlives the fixture. BuildRefusals installs
    // lambdas that refer to its own locals, so the hook has to be emptied before anything reads
    // free space after that test.
    platform::setFreeDiskBytesForTesting({});
    ProfileDataTest::TearDown();
  }

  // A small cache of both default categories; one file crosses a record boundary.
  void makeCache() {
    // The tree has 6 directories and 5 files, 11 paths in all: Cache, Cache_Data, index-dir, Code
    // Cache, js and wasm, plus the files below. Several tests depend on these counts and sizes,
    // among them the disk budget in BuildRefusals, so change them together.
    put(ud + "/Default/Cache/Cache_Data/index", "index");
    put(ud + "/Default/Cache/Cache_Data/f_000001", std::string(1048577, 'x'));
    put(ud + "/Default/Cache/Cache_Data/index-dir/the-real-index", std::string(1048575, 'y'));
    // An empty file still counts as a file but adds no bytes.
    put(ud + "/Default/Code Cache/js/index", "");
    put(ud + "/Default/Code Cache/js/0123456789abcdef_0", std::string(300, 'j'));
    fs::create_directories(ud + "/Default/Code Cache/wasm");
  }

  // The default argument is evaluated at each call, so requests without an explicit id get
  // different operation ids and therefore different directories.
  cacheBackupRequest request(cacheSelection categories, std::string op = newID()) {
    return cachetest::backupRequest(profile.id, std::move(categories), std::move(op));
  }
  Built build(const cacheBackupRequest& req) { return cachetest::buildUnderGate(*manager, req); }

  std::string base() const { return root.path() + "/backups/cache-v1/" + profile.id; }
  // Lists the profile's backup and pending directories. Directory iteration has no fixed order, so
  // the names are sorted to make two listings comparable; a base that does not exist yet gives an
  // empty list.
  std::vector<std::string> baseNames() const {
    std::vector<std::string> names;
    if (!fs::exists(base())) return names;
    for (auto& e : fs::directory_iterator(base())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Profile profile;
  // Verification compares this path as text with the one in the manifest, so pass it on exactly as
  // it stands; even a trailing "/." makes a good backup fail.
  std::string ud;
};

TEST_F(CacheBackupTest, RequestParsing) {
  const std::string p(32, 'a');
  const std::string o(32, 'b');
  // Joins raw text instead of using a JSON writer, so that a case can put in a wrong type, a
  // reversed list or an extra member through the tail.
  auto doc = [&](std::string pid, std::string oid, std::string cats, std::string tail) {
    return "{\"format\":\"halvestra.cache-backup-request\",\"version\":1,\"profileId\":\"" + pid +
           "\",\"operationId\":\"" + oid + "\",\"categories\":" + cats +
           ",\"strategy\":\"backup_then_clear_fixed_cache\"," + tail + "}";
  };
  const std::string pair = "[\"http_cache\",\"code_cache\"]";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Each refused case departs from an accepted document in one respect. The size case, for
  // example, is the valid document with 4097 spaces behind it, so the padding alone is what gets
  // it refused.
  const std::vector<Case> cases = {
      {"valid pair", doc(p, o, pair, "\"confirmEncryptedBackup\":true"), true},
      {"valid single", doc(p, o, "[\"gpu_persistent_cache\"]", "\"confirmEncryptedBackup\":true"), true},
      {"empty", "", false},
      {"4097 bytes", doc(p, o, pair, "\"confirmEncryptedBackup\":true") + std::string(4097, ' '), false},
      {"extra member", doc(p, o, pair, "\"confirmEncryptedBackup\":true,\"x\":1"), false},
      {"missing member", doc(p, o, pair, "\"x\":true"), false},
      {"null member", doc(p, o, pair, "\"confirmEncryptedBackup\":null"), false},
      {"equal ids", doc(p, p, pair, "\"confirmEncryptedBackup\":true"), false},
      {"not confirmed", doc(p, o, pair, "\"confirmEncryptedBackup\":false"), false},
      {"reversed pair", doc(p, o, "[\"code_cache\",\"http_cache\"]", "\"confirmEncryptedBackup\":true"), false},
      {"upper-case id", doc(std::string(32, 'A'), o, pair, "\"confirmEncryptedBackup\":true"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseCacheBackupRequest(bytesOf(c.text));
    EXPECT_EQ(r.has_value(), c.ok);
    // EXPECT_EQ does not stop the test, so the result is tested again here: error() may be read
    // only when there is no value, and the value below only when there is one.
    if (!c.ok && !r) {
      EXPECT_EQ(codeOf(r.error()), "cache_backup_unverified");
    }
    if (c.ok && r) {
      EXPECT_EQ(r->profileId, p);
    }
  }
}

TEST_F(CacheBackupTest, ReadLeaseTakesOnlyDirectoriesAndSingleFiles) {
  const std::string d = root.path() + "/lease";
  // Two names for one inode give "twice" a link count of 2, which is what gets it refused, while
  // "file" keeps a count of 1. The fifo checks that opening something that is neither a file nor a
  // directory ends in a refusal and does not wait for a writer.
  put(d + "/file", "abc");
  put(d + "/twice", "x");
  fs::create_hard_link(d + "/twice", d + "/second");
  fs::create_symlink("file", d + "/link");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string code;  // empty: leased
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"file", ""},
                                         {"link", "cache_backup_unverified"},
                                         {"twice", "cache_backup_unverified"},
                                         {"fifo", "cache_backup_unverified"},
                                         {"missing", "plain: open " + d + "/missing: No such file or directory"}}) {
    SCOPED_TRACE(c.name);
    // An empty name leases the directory itself, which is the accepted directory case.
    auto lease = openCacheBackupReadLease(c.name.empty() ? d : d + "/" + c.name, false);
    if (!c.code.empty()) {
      ASSERT_FALSE(lease);
      EXPECT_EQ(codeOf(lease.error()), c.code);
      continue;
    }
    ASSERT_TRUE(lease) << lease.error().message();
    struct stat st {};
    ::lstat((c.name.empty() ? d : d + "/" + c.name).c_str(), &st);
    // The identity is the device as 8 hex digits, a colon and the inode as 16 hex digits: 25
    // characters and the terminator, which fits in 32. Manifests in the later tests use the same
    // form.
    char identity[32];
    std::snprintf(identity, sizeof identity, "%08x:%016llx", static_cast<unsigned>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    EXPECT_EQ(lease->identity(), identity);
    EXPECT_TRUE(lease->unchanged());
    if (!c.name.empty()) {
      // A change through another opener shows on the held lease, even with the time put back.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      // The stream rewrites the file in place with as many bytes as before, so inode and size stay
      // equal, and the next call restores the modification time. What still moves is the
      // status-change time, which utimensat can't set back.
      std::ofstream(d + "/file", std::ios::binary) << "abd";
      ::utimensat(AT_FDCWD, (d + "/file").c_str(), times, 0);
      EXPECT_FALSE(lease->unchanged());
    }
    // Closing succeeds even on a lease that has just reported a change.
    EXPECT_TRUE(lease->close());
  }
}

TEST_F(CacheBackupTest, CaptureRefusals) {
  struct Case {
    std::string name;
    std::function<void(const std::string& cache)> arrange;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1024 paths", [&](const std::string& c) {
         // The category directory counts as a path too: 1 + 1023 files = 1024 is still accepted,
         // and the next case with 1024 files makes 1025 and is refused.
         for (int i = 0; i < 1023; ++i) put(c + "/f" + std::to_string(i), "");
       }, ""},
      {"1025 paths", [&](const std::string& c) {
         for (int i = 0; i < 1024; ++i) put(c + "/f" + std::to_string(i), "");
       }, "cache_backup_unverified"},
      {"64 MiB", [&](const std::string& c) {
         put(c + "/big", "");
         // 67108864 is 64 * 1024 * 1024. Extending the empty file sets its length without writing
         // that much data, which keeps the case quick.
         fs::resize_file(c + "/big", 67108864);
       }, ""},
      {"64 MiB and a byte", [&](const std::string& c) {
         put(c + "/big", "");
         fs::resize_file(c + "/big", 67108864);
         // The first file alone is exactly at the limit, so one byte in a second file shows that
         // the limit is on the sum and not on a single file.
         put(c + "/one", "1");
       }, "cache_backup_unverified"},
      {"names equal but for case", [&](const std::string& c) {
         // Needs a file system that tells case apart; on one that doesn't, the second put would
         // overwrite the first and leave nothing to refuse.
         put(c + "/Index", "a");
         put(c + "/index", "b");
       }, "cache_backup_unverified"},
      {"name not UTF-8", [&](const std::string& c) { put(c + "/bad\xff", "a"); }, "cache_backup_unverified"},
      {"symbolic link", [&](const std::string& c) {
         fs::create_directories(c);
         fs::create_symlink("/etc/hostname", c + "/link");
       }, "plain: directory redirects through a link"},
      {"hard link", [&](const std::string& c) {
         // Links within the category and the file-for-directory case below are refused with the
         // inventory code, not the backup code, so the expected codes differ on purpose.
         put(c + "/a", "a");
         fs::create_hard_link(c + "/a", c + "/b");
       }, "cache_inventory_unverified"},
      {"category is a file", [&](const std::string& c) { put(c, "file"); }, "cache_inventory_unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole Default directory goes, not only Cache, because a case may have put a file or a
    // link where the next one needs a directory.
    fs::remove_all(ud + "/Default");
    fs::create_directories(ud + "/Default");
    c.arrange(ud + "/Default/Cache");
    auto capture = captureCacheBackup(Context::background(), ud, {"http_cache"});
    if (c.code.empty()) {
      ASSERT_TRUE(capture) << capture.error().message();
      // The category directory itself comes first, named by the category alone.
      ASSERT_FALSE(capture->entries.empty());
      EXPECT_EQ(capture->entries[0].name, "http_cache");
      EXPECT_TRUE(capture->entries[0].directory);
    } else {
      // This must be an ASSERT: the next line reads error(), which is valid only on a failed
      // capture.
      ASSERT_FALSE(capture);
      EXPECT_EQ(codeOf(capture.error()), c.code) << capture.error().message();
    }
  }
  // Refused names fail before any backup directory exists.
  fs::remove_all(ud + "/Default");
  // The same kind of clash as in the table, now through the full build, to show where in the
  // sequence the refusal falls.
  put(ud + "/Default/Cache/A", "a");
  put(ud + "/Default/Cache/a", "b");
  Built b = build(request({"http_cache"}));
  ASSERT_FALSE(b.result);
  EXPECT_FALSE(b.facts.DirectoryCreated);
  EXPECT_FALSE(fs::exists(root.path() + "/backups"));
}

TEST_F(CacheBackupTest, WriteRefusesAFileChangedSinceTheCapture) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"shrinks", [](const std::string& f) { fs::resize_file(f, 1); }},
      {"rewritten, size and time restored", [](const std::string& f) {
         // The times have to be read before the write, since the write changes them.
         struct stat st {};
         ::stat(f.c_str(), &st);
         // Opening for both reading and writing does not truncate, so only the first byte turns
         // from 'x' to 'Z' and the length stays 1048577. Size and modification time then match the
         // capture, and write has to notice the change by other means.
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << "Z";
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, f.c_str(), times, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ud + "/Default");
    // The previous case has altered f_000001, so the tree is made anew before each capture.
    makeCache();
    auto capture = captureCacheBackup(Context::background(), ud, {"http_cache", "code_cache"});
    ASSERT_TRUE(capture) << capture.error().message();
    c.change(ud + "/Default/Cache/Cache_Data/f_000001");
    MemorySink sink;
    auto r = capture->write(Context::background(), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "cache_backup_unverified");
  }
}

TEST_F(CacheBackupTest, BuildCommitsAVerifiedDirectory) {
  makeCache();
  // The digest is taken before the build and compared after it: building a backup must leave the
  // user data as it was.
  const std::string before = treeDigest(ud);
  const cacheBackupRequest req = request({"http_cache", "code_cache"});
  Built b = build(req);
  ASSERT_TRUE(b.result) << b.result.error().message();
  EXPECT_TRUE(b.facts.DirectoryCreated && b.facts.ArchiveWritten && b.facts.ManifestWritten &&
              b.facts.BackupVerified && b.facts.SourceRechecked && b.facts.Completed);
  EXPECT_FALSE(b.facts.CleanupPending);
  EXPECT_GT(b.facts.CheckedUnix, 0);
  // All five files of makeCache count, the empty js/index included; the bytes add up to 5 +
  // 1048577 + 1048575 + 0 + 300 = 2097457.
  EXPECT_EQ(b.facts.FileCount, 5);
  EXPECT_EQ(b.facts.LogicalBytes, 5 + 1048577 + 1048575 + 300);
  // The bare operation id as the only name also proves that the pending directory was renamed and
  // not left beside the result.
  EXPECT_EQ(baseNames(), std::vector<std::string>{req.operationId});
  EXPECT_EQ(treeDigest(ud), before);

  cacheBackupManifest m;
  // Verification is run again from disk, apart from the build's own facts, and fills m from the
  // sealed manifest; the checks below use what was read back.
  ASSERT_TRUE(verifyCacheBackup(Context::background(), base() + "/" + req.operationId, ud, profile.id,
                                req.operationId, m));
  EXPECT_EQ(m.key.bytes().size(), 32u);
  // The manifest ties the backup to the profile record as it was at build time, by a digest of the
  // record's JSON.
  EXPECT_EQ(m.configSha256, cacheBackupSHA(json::write(json::toValue(profile))));
  ASSERT_EQ(m.categories.size(), 2u);
  // Code Cache holds js/index and the 300-byte file; the js and wasm directories are entries but
  // not files.
  EXPECT_EQ(m.categories[1].fileCount, 2);
  // The key is nowhere on disk but inside the sealed manifest: not in the data root, the
  // database or the user's folder, in neither its raw nor its written form.
  const std::string raw(reinterpret_cast<const char*>(m.key.bytes().data()), m.key.bytes().size());
  const std::string written = base64Encode(m.key.bytes());
  for (const std::string& top : {root.path(), home.path()}) {
    for (auto& e : fs::recursive_directory_iterator(top)) {
      // Directories have no content to search; every regular file below both roots is read,
      // including the archive and the sealed manifest.
      if (!e.is_regular_file()) continue;
      const std::string content = get(e.path().string());
      EXPECT_EQ(content.find(raw), std::string::npos) << e.path();
      EXPECT_EQ(content.find(written), std::string::npos) << e.path();
    }
  }
  // The same selection again gets its own directory beside the first.
  Built again = build(request({"http_cache", "code_cache"}));
  EXPECT_TRUE(again.result) << again.result.error().message();
  EXPECT_EQ(baseNames().size(), 2u);
}

TEST_F(CacheBackupTest, AbsentCategoryGivesAnEmptyEntryList) {
  const cacheBackupRequest req = request({"gpu_persistent_cache"});
  // A GPU category is supported only when a runtime record is given that matches the stored one,
  // as SelectionSupportReadsTheRuntimeRecordAgain shows, so the record is stored before the build.
  setRuntime(profile.id, "chrome", "156.0.0.0");
  Built b = build(req);
  ASSERT_TRUE(b.result) << b.result.error().message();
  cacheBackupManifest m;
  ASSERT_TRUE(verifyCacheBackup(Context::background(), base() + "/" + req.operationId, ud, profile.id,
                                req.operationId, m));
  // The cache directory was never made. The category still has its line in the manifest, marked as
  // not present, so "selected but absent" stays distinct from "not selected".
  EXPECT_TRUE(m.entries.empty());
  ASSERT_EQ(m.categories.size(), 1u);
  EXPECT_FALSE(m.categories[0].present);
  auto text = encodeCacheBackupManifest(m);
  ASSERT_TRUE(text);
  // The empty list must be written out as [], not left out or written as null.
  EXPECT_NE(text->view().find("\"entries\":[]"), std::string_view::npos);
}

TEST_F(CacheBackupTest, BuildRefusals) {
  struct Case {
    std::string name;
    // Runs before the build; the returned function, if any, runs where the disk budget is read.
    std::function<std::function<void()>(const std::string& op)> arrange;
    std::string code;      // empty: the build succeeds
    bool pendingLeft;      // the build created its pending directory and left it
  };
  auto dirs = [&](int n) {
    for (int i = 0; i < n; ++i) fs::create_directories(base() + "/" + newID());
  };
  // Mirrors the size the build estimates: 1024 bytes for each of the 11 paths, 2097457 bytes of
  // file content and 524288 more, 2633009 in all, passed through diskBudgetRequirement. If
  // makeCache changes, this sum has to follow, or the two exact-budget cases break.
  const uint64_t budget = diskBudgetRequirement(1024 * 11 + 5 + 1048577 + 1048575 + 300 + 524288);
  // Sets a fixed answer for free space. Cases that use it return no function, so the loop below
  // does not replace the hook.
  auto freeBytes = [](uint64_t n) {
    platform::setFreeDiskBytesForTesting([n](const std::string&) -> Result<uint64_t> { return n; });
  };
  // One case overwrites this column, so the first value is kept and written back before each case.
  const std::string updatedAt = text("SELECT updated_at FROM profiles WHERE id=?", {profile.id});
  // The limit is 16 backups for a profile: with 15 present the new one is the sixteenth and
  // succeeds, with 16 it is refused.
  const std::vector<Case> cases = {
      {"15 backups present", [&](const std::string&) { dirs(15); return std::function<void()>(); }, "", false},
      {"16 backups present", [&](const std::string&) { dirs(16); return std::function<void()>(); },
       "cache_backup_unverified", false},
      {"pending directory left", [&](const std::string&) {
         // A pending directory of any operation blocks the build, not just one that carries this
         // operation's id.
         fs::create_directories(base() + "/.pending-" + newID());
         return std::function<void()>();
       }, "cache_backup_unverified", false},
      {"final directory exists", [&](const std::string& op) {
         fs::create_directories(base() + "/" + op);
         return std::function<void()>();
       }, "cache_backup_unverified", false},
      {"free space one byte short", [&](const std::string&) {
         freeBytes(budget - 1);
         return std::function<void()>();
       }, "insufficient_storage", false},
      {"free space exactly the budget", [&](const std::string&) {
         freeBytes(budget);
         return std::function<void()>();
       }, "", false},
      {"shutdown begins", [&](const std::string&) {
         return std::function<void()>([&] {
           // Takes the manager's mutex from inside the free-space call, so the build must not hold
           // it at that point or this case would hang.
           std::lock_guard lock(manager->mu);
           manager->closing = true;
         });
       }, "cache_backup_unverified", true},
      {"profile record changes", [&](const std::string&) {
         // The record is part of what the backup is bound to, so a change to it after the build
         // has started must stop the commit.
         return std::function<void()>([&] { exec("UPDATE profiles SET updated_at='2030-01-02T03:04:05Z' WHERE id=?", {profile.id}); });
       }, "cache_backup_unverified", true},
      {"file rewritten before the archive", [&](const std::string&) {
         // "INDEX" has the same length as "index", so the size does not give the change away.
         return std::function<void()>([&] { put(ud + "/Default/Cache/Cache_Data/index", "INDEX"); });
       }, "cache_backup_unverified", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud + "/Default");
    makeCache();
    exec("UPDATE profiles SET updated_at=? WHERE id=?", {updatedAt, profile.id});
    {
      std::lock_guard lock(manager->mu);
      // The shutdown case leaves closing set, which would make the builds after it fail for the
      // wrong reason.
      manager->closing = false;
    }
    platform::setFreeDiskBytesForTesting({});
    fs::create_directories(base());
    const cacheBackupRequest req = request({"http_cache", "code_cache"});
    // Three cases act in the middle of the build. The short-of-space case leaves no directory, so
    // the budget is read before the pending directory is made, and what these functions change is
    // found only afterwards, with the directory already there.
    if (auto during = c.arrange(req.operationId)) {
      platform::setFreeDiskBytesForTesting([during](const std::string&) -> Result<uint64_t> {
        during();
        // 1 << 40 bytes is 1 TiB, ample for this cache, so a refusal must come from the change and
        // not from the budget.
        return uint64_t{1} << 40;
      });
    }
    // Taken after arrange, so directories the case itself created are part of the expected
    // listing.
    const auto namesBefore = baseNames();
    Built b = build(req);
    if (c.code.empty()) {
      EXPECT_TRUE(b.result) << b.result.error().message();
      continue;
    }
    ASSERT_FALSE(b.result);
    EXPECT_EQ(codeOf(b.result.error()), c.code) << b.result.error().message();
    EXPECT_FALSE(b.facts.Completed);
    // Both facts follow the same flag: a build that got as far as creating its directory and then
    // failed leaves it and reports cleanup as pending; one refused earlier reports neither.
    EXPECT_EQ(b.facts.DirectoryCreated, c.pendingLeft);
    EXPECT_EQ(b.facts.CleanupPending, c.pendingLeft);
    auto names = baseNames();
    if (c.pendingLeft) {
      EXPECT_EQ(std::count(names.begin(), names.end(), ".pending-" + req.operationId), 1);
      EXPECT_FALSE(fs::exists(base() + "/" + req.operationId));
    } else {
      // An early refusal adds and removes nothing, not even the directories that caused it.
      EXPECT_EQ(names, namesBefore);
    }
  }
}

TEST_F(CacheBackupTest, SelectionSupportReadsTheRuntimeRecordAgain) {
  const ProfileRuntimeVersion recorded{"chrome", "156.0.0.0", 1, "2026-01-02T03:04:05Z"};
  setRuntime(profile.id, "chrome", "156.0.0.0");
  // Differs from the stored record in the browser version alone.
  ProfileRuntimeVersion older = recorded;
  older.browserVersion = "155.0.0.0";
  Profile edge = profile;
  edge.browser = "edge";
  struct Case {
    std::string name;
    cacheSelection selection;
    std::optional<ProfileRuntimeVersion> given;
    const Profile* who;
    bool supported;
  };
  // The fourth case gets false although a record is stored: the caller has to hand over the record
  // it saw, and it must still be the current one. Categories without a GPU rule need no record at
  // all.
  const std::vector<Case> cases = {
      {"no GPU rule, no record needed", {"http_cache", "code_cache"}, std::nullopt, &profile, true},
      {"GPU rule on the same record", {"gpu_persistent_cache"}, recorded, &profile, true},
      {"record changed since the gate", {"gpu_persistent_cache"}, older, &profile, false},
      {"no record given", {"shader_cache"}, std::nullopt, &profile, false},
      {"edge and a chrome-only category", {"media_cache"}, recorded, &edge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CacheService(*manager).cacheSelectionSupportedForCurrentRuntime(Context::background(), c.selection, c.given, *c.who);
    // An unsupported selection is a normal answer of false, not an error, so the call must succeed
    // in each case.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.supported);
  }
}

TEST_F(CacheBackupTest, MetadataComparisonIgnoresEntryOrderAndDigestsOnly) {
  std::vector<cacheCategoryInventory> lines = {{"http_cache", true, 1, 3}, {"code_cache", false, 0, 0}};
  std::vector<cacheBackupEntry> entries = {{"http_cache", true, 0, 1, "00000001:0000000000000001", ""},
                                           {"http_cache/a", false, 3, 2, "00000001:0000000000000002", "d1"}};
  auto reversed = entries;
  std::reverse(reversed.begin(), reversed.end());
  // After the reversal the file http_cache/a stands at index 0, so this changes its digest from
  // "d1" to "other". Order and digest now both differ and the lists must still compare equal.
  reversed[0].sha256 = "other";
  EXPECT_TRUE(sameCacheBackupMetadata(lines, entries, lines, reversed));
  auto swapped = lines;
  // The order of entries is ignored, but the order of category lines is not.
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(sameCacheBackupMetadata(lines, entries, swapped, entries));
  auto moved = entries;
  // A change of one nanosecond, from 2 to 3, is enough to make the lists differ.
  moved[1].modifiedNano = 3;
  EXPECT_FALSE(sameCacheBackupMetadata(lines, entries, lines, moved));
}

// ---- Verification ------------------------------------------------------------------------

class CacheBackupVerifyTest : public CacheBackupTest {
 protected:
  void SetUp() override {
    CacheBackupTest::SetUp();
    makeCache();
    op = newID();
    Built b = build(request({"http_cache", "code_cache"}, op));
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty path or manifest.
    ASSERT_TRUE(b.result) << b.result.error().message();
    original = base() + "/" + op;
    ASSERT_TRUE(verifyCacheBackup(Context::background(), original, ud, profile.id, op, manifest));
  }

  // A copy of the real backup to damage.
  std::string copy() {
    // The copy lies outside the backup base under a name that is not the operation id;
    // verification accepts that, as the good copy in TamperedCopiesFail shows. fs::copy without
    // options takes only the files directly inside, which is all a backup has.
    const std::string dir = root.path() + "/copy-" + newID();
    fs::copy(original, dir);
    return dir;
  }
  // Seals any text as the copy's manifest. The text unseals without error, so a refusal has to
  // come from what it says and not from the sealing. The ASSERT leaves only this helper; the
  // calling test goes on with a recorded failure.
  void reseal(const std::string& dir, const std::string& plain) {
    auto sealed = secretstore::Protect(bytesOf(plain));
    ASSERT_TRUE(sealed);
    fs::remove(dir + "/manifest.dpapi");
    std::ofstream(dir + "/manifest.dpapi", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  }
  // Inverts the lowest bit of one byte, which always changes it and keeps the length. The file
  // must have more than "at" bytes.
  static void flip(const std::string& path, size_t at) {
    std::string content = get(path);
    content[at] ^= 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Gives the canonical text of a manifest, or an empty string if it can't be encoded.
  std::string plainOf(const cacheBackupManifest& m) {
    auto text = encodeCacheBackupManifest(m);
    return text ? std::string(text->view()) : std::string();
  }
  // The archive's tar stream as the backup holds it.
  std::vector<uint8_t> tarOf(const std::string& dir) {
    // The source only views this string, so it has to live until the reading loop is done.
    const std::string enc = get(dir + "/archive.enc");
    MemorySource src(bytesOf(enc));
    auto reader = newSnapshotDecryptReader(src, manifest.key.bytes());
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      auto n = (*reader)->read(buf);
      if (!n || *n == 0) break;
      out.insert(out.end(), buf, buf + *n);
    }
    return out;
  }
  // Replaces the archive by the given tar stream under the same key and records it in the
  // manifest, so that only what the tar holds is wrong.
  void rewriteArchive(const std::string& dir, const std::vector<uint8_t>& tar, std::string extraBytes = "") {
    MemorySink sink;
    auto w = newSnapshotEncryptWriter(sink, manifest.key.bytes());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(tar));
    ASSERT_TRUE((*w)->close());
    // Added after close, so these bytes follow the finished encrypted stream, yet they are counted
    // in the length and digest recorded below. Those two checks pass, and the stream's own end has
    // to give the extra bytes away.
    sink.data.insert(sink.data.end(), extraBytes.begin(), extraBytes.end());
    fs::remove(dir + "/archive.enc");
    std::ofstream(dir + "/archive.enc", std::ios::binary)
        .write(reinterpret_cast<const char*>(sink.data.data()), static_cast<std::streamsize>(sink.data.size()));
    // Only the archive's length and digest are brought up to date; the entry list still describes
    // the original files, so a changed or added member no longer fits it.
    cacheBackupManifest m = manifest;
    m.archiveBytes = static_cast<int64_t>(sink.data.size());
    m.archiveSha256 = cacheBackupSHA(sink.data);
    reseal(dir, plainOf(m));
  }

  std::string op;
  std::string original;
  cacheBackupManifest manifest;
};

TEST_F(CacheBackupVerifyTest, TamperedCopiesFail) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> tamper;
  };
  const std::string plain = plainOf(manifest);
  const std::vector<Case> cases = {
      {"a third file", [&](const std::string& d) { put(d + "/extra", "x"); }},
      {"no manifest", [&](const std::string& d) { fs::remove(d + "/manifest.dpapi"); }},
      {"no archive", [&](const std::string& d) { fs::remove(d + "/archive.enc"); }},
      {"manifest of 589825 bytes", [&](const std::string& d) { fs::resize_file(d + "/manifest.dpapi", 589825); }},
      {"manifest of 0 bytes", [&](const std::string& d) { fs::resize_file(d + "/manifest.dpapi", 0); }},
      {"sealed bytes changed", [&](const std::string& d) {
         flip(d + "/manifest.dpapi", 30);
       }},
      {"extra white space", [&](const std::string& d) { reseal(d, plain + " "); }},
      {"extra member", [&](const std::string& d) { reseal(d, plain.substr(0, plain.size() - 1) + ",\"x\":1}"); }},
      {"members reordered", [&](const std::string& d) {
         const size_t v = plain.find(",\"version\":1");
         // Moves the member to the end: the 12 characters of ,"version":1 are cut out and put back
         // before the closing brace. The JSON means the same, so its refusal shows that the text
         // must match the canonical form byte for byte.
         std::string text = plain;
         text.erase(v, 12);
         text.insert(text.size() - 1, ",\"version\":1");
         reseal(d, text);
       }},
      {"another root spelling", [&](const std::string& d) {
         cacheBackupManifest m = manifest;
         // Names the same directory with a trailing slash; the path is compared as text.
         m.root = ud + "/";
         reseal(d, plainOf(m));
       }},
      {"another root identity", [&](const std::string& d) {
         cacheBackupManifest m = manifest;
         m.rootIdentity = "00000000:0000000000000001";
         reseal(d, plainOf(m));
       }},
      {"archive byte flipped", [&](const std::string& d) {
         // The manifest is left alone, so its recorded digest no longer fits. The last case does
         // the reverse, with a whole archive and a wrong digest.
         flip(d + "/archive.enc", 100);
       }},
      {"bytes after the end record", [&](const std::string& d) { rewriteArchive(d, tarOf(d), "x"); }},
      {"zero blocks after the end", [&](const std::string& d) {
         auto tar = tarOf(d);
         // 10240 zero bytes are 20 empty tar blocks. Many tar readers skip such padding; here the
         // stream has to stop right after its end marker.
         tar.resize(tar.size() + 10240, 0);
         rewriteArchive(d, tar);
       }},
      {"one more member", [&](const std::string& d) {
         auto tar = tarOf(d);
         // Removes the two 512-byte zero blocks that end a tar, so the new member joins directly
         // to the last real one; finish writes a new end after it. The result is a proper tar with
         // a file the manifest does not list.
         tar.resize(tar.size() - 1024);
         MemorySink extra;
         TarWriter w(extra, TarMode::cache);
         ASSERT_TRUE(w.writeHeader(TarEntry{"code_cache/extra", '0', 1, 0600, 0}));
         const uint8_t one = '1';
         ASSERT_TRUE(w.writeData(std::span<const uint8_t>(&one, 1)));
         ASSERT_TRUE(w.finish());
         tar.insert(tar.end(), extra.data.begin(), extra.data.end());
         rewriteArchive(d, tar);
       }},
      {"a file's byte changed in the tar", [&](const std::string& d) {
         auto tar = tarOf(d);
         // Offset 512 * 3 + 1 = 1537 is the second byte of the fourth block. With one header block
         // each for the category directory, Cache_Data and a first file, it falls in that file's
         // content. The archive digest is recomputed, so only the file's own digest can show the
         // change.
         tar[512 * 3 + 1] ^= 1;
         rewriteArchive(d, tar);
       }},
      {"the archive digest", [&](const std::string& d) {
         cacheBackupManifest m = manifest;
         m.archiveSha256 = std::string(64, 'a');
         reseal(d, plainOf(m));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = copy();
    c.tamper(dir);
    // Starts filled with the good manifest, key included, so the checks below prove that a failed
    // verification clears its output and does not merely leave it untouched.
    cacheBackupManifest m = manifest;
    auto r = verifyCacheBackup(Context::background(), dir, ud, profile.id, op, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "cache_backup_unverified");
    EXPECT_TRUE(m == cacheBackupManifest{});
    EXPECT_FALSE(m.key.present());
  }
  // The copy itself, the ids and the user-data path as given.
  const std::string dir = copy();
  cacheBackupManifest m;
  // The undamaged copy passes with the same arguments, which shows that the refusals above come
  // from the damage and not from copying.
  EXPECT_TRUE(verifyCacheBackup(Context::background(), dir, ud, profile.id, op, m));
  EXPECT_FALSE(verifyCacheBackup(Context::background(), dir, ud + "/.", profile.id, op, m));
  EXPECT_FALSE(verifyCacheBackup(Context::background(), dir, ud, profile.id, newID(), m));
  // A cancelled context must fail the verification even though the backup is good.
  auto [done, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(verifyCacheBackup(done, dir, ud, profile.id, op, m));
}

TEST_F(CacheBackupVerifyTest, ManifestRule) {
  struct Case {
    std::string name;
    std::function<void(cacheBackupManifest&)> change;
  };
  auto add = [](cacheBackupManifest& m, cacheBackupEntry e) { m.entries.push_back(std::move(e)); };
  // Well-formed values, so that entries added below are not refused for their identity or digest.
  const std::string id = "00000001:0000000000000009";
  const std::string sha(64, 'c');
  // Each change is applied to a fresh copy of the verified manifest, which is checked to be valid
  // before the loop.
  const std::vector<Case> cases = {
      {"version 2", [](auto& m) { m.version = 2; }},
      {"relative root", [](auto& m) { m.root = "profiles/x"; }},
      {"root with a dot", [](auto& m) { m.root += "/./x"; }},
      {"key of 31 bytes", [](auto& m) { m.key = cacheBackupKey(std::vector<uint8_t>(31, 1)); }},
      {"archiveBytes 15", [](auto& m) { m.archiveBytes = 15; }},
      {"archive over 72 MiB", [](auto& m) { m.archiveBytes = kCacheBackupMaxArchiveBytes + 1; }},
      {"shader PersistentCache", [&](auto& m) {
         // Categories, counts and sizes agree with each other here, so only the name is left to
         // refuse. It is in lower case to show that the comparison ignores case.
         m.categories = {{"shader_cache", true, 1, 1}};
         m.entries = {{"shader_cache", true, 0, 1, id, ""}, {"shader_cache/persistentcache", true, 0, 1, id, ""},
                      {"shader_cache/persistentcache/f", false, 1, 1, id, sha}};
       }},
      {"names equal but for case", [&](auto& m) {
         // Clashes with code_cache/js from the real cache. It is added as a directory, so the file
         // counts stay right.
         add(m, {"code_cache/JS", true, 0, 1, id, ""});
       }},
      {"entry before its parent", [&](auto& m) { std::swap(m.entries[0], m.entries[1]); }},
      {"category directory is a file", [&](auto& m) {
         m.entries[0].directory = false;
         // Gives the entry the digest a file has, so that it is not refused merely as a file
         // without one.
         m.entries[0].sha256 = sha;
       }},
      {"counts differ", [](auto& m) { m.categories[0].fileCount += 1; }},
      {"present without its directory", [](auto& m) {
         // Zero counts agree with the entries removed below; what is missing is the directory
         // entry that a present category must have.
         m.categories[1] = {"code_cache", true, 0, 0};
         std::erase_if(m.entries, [](const auto& e) { return e.name.starts_with("code_cache"); });
       }},
      {"a directory with a digest", [&](auto& m) { m.entries[0].sha256 = sha; }},
      {"categories reversed", [](auto& m) { std::swap(m.categories[0], m.categories[1]); }},
  };
  EXPECT_TRUE(validCacheBackupManifest(manifest));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cacheBackupManifest m = manifest;
    c.change(m);
    EXPECT_FALSE(validCacheBackupManifest(m));
  }
  struct Name {
    std::string name;
    bool allowed;
  };
  // PersistentCache is refused only directly under shader_cache, in any case; deeper down or under
  // gr_shader_cache it is an ordinary name. Backslashes, ".." and a leading slash are refused.
  for (const Name& n : std::vector<Name>{{"http_cache/a", true},
                                         {"shader_cache/PERSISTENTCACHE", false},
                                         {"shader_cache/x/PersistentCache", true},
                                         {"gr_shader_cache/PersistentCache", true},
                                         {"http_cache/a\\b", false},
                                         {"http_cache/../a", false},
                                         {"/http_cache", false}}) {
    EXPECT_EQ(cacheBackupEntryAllowed(n.name), n.allowed) << n.name;
  }
}

// ---- Crashes at the commit ----------------------------------------------------------------

TEST_F(CacheBackupTest, CrashAtTheCommitLeavesEvidenceAndAStartableRoot) {
  struct Case {
    std::string point;
    bool committed;
  };
  for (const Case& c : std::vector<Case>{{"cache_backup_before_commit", false}, {"cache_backup_after_commit", true}}) {
    SCOPED_TRACE(c.point);
    // The first case leaves a pending directory that would block the second build, so both cases
    // start without backups.
    fs::remove_all(root.path() + "/backups");
    fs::remove_all(ud + "/Default");
    makeCache();
    const std::string live = treeDigest(ud);
    const cacheBackupRequest req = request({"http_cache", "code_cache"});
    // The build runs in a child process because the fault point kills the process that reaches it.
    // The variable is set only in the child, so later builds in the parent are not affected.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("HALVESTRA_FAULT_POINT", c.point.c_str(), 1);
      // Reached to its end only if the fault point did not fire. _exit then leaves at once, so the
      // child does not run the test framework's or the fixture's cleanup on files the parent still
      // uses.
      Built b = build(req);
      ::_exit(b.result ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit, with 0 or 3, means the build was never interrupted, and the checks below
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The agent starts on that root; the live cache is as it was.
    manager.reset();
    // Builds the manager through the recovery path, as after a real crash, with the data gate
    // guards that the fixture's builds rely on.
    RuntimeSteps steps;
    addProfileDataGateGuards(steps);
    auto started = newManagerWithRecoveryCheckpoint(*store, root.path(), {}, std::move(steps));
    ASSERT_TRUE(started) << started.error().message();
    manager = std::move(*started);
    EXPECT_EQ(treeDigest(ud), live);

    const std::string pending = base() + "/.pending-" + req.operationId;
    const std::string final = base() + "/" + req.operationId;
    // Exactly one of the two directories exists, depending on the side of the commit on which the
    // process died.
    EXPECT_EQ(fs::exists(pending), !c.committed);
    EXPECT_EQ(fs::exists(final), c.committed);
    cacheBackupManifest m;
    // The pending directory verifies as well: archive and manifest are complete before the commit,
    // so a crash there leaves a usable copy under the pending name.
    EXPECT_TRUE(verifyCacheBackup(Context::background(), c.committed ? final : pending, ud, profile.id,
                                  req.operationId, m));
    Built next = build(request({"http_cache", "code_cache"}));
    // The leftover pending directory blocks the next build before it creates anything, whereas a
    // committed backup just gains a neighbour.
    EXPECT_EQ(next.result.has_value(), c.committed);
    if (!c.committed) {
      EXPECT_EQ(codeOf(next.result.error()), "cache_backup_unverified");
      EXPECT_FALSE(next.facts.DirectoryCreated);
    }
    // The recovered manager is shut down and replaced by a plain one for the next round and for
    // TearDown. A new Manager is built here without the guards, so they are added again.
    manager->shutdown();
    manager = std::make_unique<Manager>(*store, root.path());
    addProfileDataGateGuards(manager->steps);
  }
}

}  // namespace
}  // namespace halvestra
