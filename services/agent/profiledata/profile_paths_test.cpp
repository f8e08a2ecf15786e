/*
 * Exercises the tree walk, the path builders, the budget arithmetic, the archive name test, the
 * exact copy and the guarded removal on real temporary directories. Links, a pipe and, where
 * permitted, a mounted tmpfs supply the entries that must be refused. Refusals are mostly matched
 * by their exact message, so a change to one of those texts fails here.
 */
#include "profiledata/profile_paths.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ids.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using halvestra::testing::TempDir;

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the next step looks at it.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An empty string stands for success, which lets the table below hold accepted and refused cases
// alike.
std::string errorOf(const Result<TreeCounts>& r) { return r ? "" : r.error().message(); }

// A small file system of its own mounted inside a test folder; skipped where mounting is not
// allowed.
class Mounted {
 public:
  explicit Mounted(const std::string& at) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~Mounted() {
    // The lazy detach succeeds even while something still uses the mount. Declared after the
    // TempDir, a Mounted is destroyed before it, so the folder is no longer a mount point when it
    // is cleaned up.
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string at_;
  bool ok_ = false;
};

TEST(ProfileTree, CountsAndRefusals) {
  TempDir dir;
  const std::string top = dir.join("user-data");
  EXPECT_EQ(errorOf(scanProfileTree(Context::background(), top)), "");  // absent is empty
  EXPECT_EQ(scanProfileTree(Context::background(), top)->files, 0);

  fs::create_directories(top + "/a/b");
  fs::create_directories(top + "/c");
  auto empty = scanProfileTree(Context::background(), top);
  ASSERT_TRUE(empty);
  // These are a, a/b and c; the top is not counted.
  EXPECT_EQ(empty->directories, 3);
  EXPECT_EQ(empty->files + empty->bytes, 0);

  put(top + "/a/b/f1", "12345");
  put(top + "/z", "xy");
  // A killed browser's singleton links at the top are passed over, unseen and uncounted.
  fs::create_symlink("host-1234", top + "/SingletonLock");
  fs::create_symlink("/tmp/nowhere", top + "/SingletonSocket");
  fs::create_symlink("123", top + "/SingletonCookie");
  std::vector<std::string> seen;
  auto counted = scanProfileTree(Context::background(), top,
                                 [&](const std::string&, const std::string& rel, const platform::EntryStatus&) -> Result<void> {
                                   seen.push_back(rel);
                                   return {};
                                 });
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->files, 2);
  // Five bytes of f1 and two of z; the link targets' lengths add nothing.
  EXPECT_EQ(counted->bytes, 7);
  // Parents come before their content, siblings in byte order, and the three links are missing.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/f1", "c", "z"}));

  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"singleton name below the top", [](const std::string& t) { fs::create_symlink("x", t + "/a/SingletonLock"); },
       "directory redirects through a link"},
      {"other link", [](const std::string& t) { fs::create_symlink("z", t + "/link"); }, "directory redirects through a link"},
      {"singleton name that is a file is counted", [](const std::string& t) { put(t + "/SingletonLock2", ""); }, ""},
      {"pipe", [](const std::string& t) { ::mkfifo((t + "/pipe").c_str(), 0600); },
       "browser directory has an unsupported file or link"},
  };
  for (const Case& c : cases) {
    TempDir one;
    const std::string t = one.join("t");
    // Each case gets its own copy, so one refused entry cannot hide another. Links are copied as
    // links, since the targets of the singleton links do not exist.
    fs::copy(top, t, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.make(t);
    EXPECT_EQ(errorOf(scanProfileTree(Context::background(), t)), c.want) << c.what;
  }

  // Another file system inside the tree stands for a junction and is refused.
  Mounted m(top + "/mnt");
  // Without the right to mount, only this check is left out; the ones after it still run.
  if (m.ok()) {
    EXPECT_EQ(errorOf(scanProfileTree(Context::background(), top)), "browser directory has an unsupported file or link");
  }

  // A link above the tree fails the walk before anything is read.
  fs::create_symlink(dir.path(), dir.join("alias"));
  EXPECT_EQ(errorOf(scanProfileTree(Context::background(), dir.join("alias/user-data"))),
            "directory redirects through a link");
}

TEST(ProfilePaths, BuildersTestIdsFirst) {
  TempDir dir;
  const std::string id = newID();
  auto p = restoreParent(dir.path(), id);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir.path() + "/profiles/" + id);
  EXPECT_EQ(*snapshotBase(dir.path(), id), dir.path() + "/backups/snapshots/" + id);
  // Both ids are bad here: the message shows that the snapshot id is tested first.
  EXPECT_EQ(snapshotDirectory(dir.path(), "BAD", "bad").error().message(), "快照 ID 无效");
  EXPECT_EQ(snapshotDirectory(dir.path(), "BAD", id).error().message(), "环境 ID 无效");
  EXPECT_EQ(restoreParent(dir.path(), "../x").error().message(), "环境 ID 无效");
  fs::create_directories(dir.join("real"));
  fs::create_symlink(dir.join("real"), dir.join("root"));
  // Nothing exists below the root yet, so the link at the root alone causes the refusal.
  EXPECT_EQ(snapshotBase(dir.join("root"), id).error().message(), "directory redirects through a link");
}

TEST(ProfilePaths, BudgetAndNames) {
  EXPECT_EQ(diskBudgetRequirement(0), 67108864u);
  EXPECT_EQ(diskBudgetRequirement(1000), 67109964u);
  EXPECT_EQ(diskBudgetRequirement(-1), UINT64_MAX);
  // The sum overflows int64_t by one and must saturate instead of turning negative.
  EXPECT_EQ(diskBudgetRequirement(INT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(diskBudgetRequirement(0, 100), 110u + 67108864u);
  TempDir dir;
  // No volume has this many free bytes, so the refusal is reached without filling a disk.
  auto refused = checkDiskBudget(dir.path(), UINT64_MAX);
  ASSERT_FALSE(refused);
  const apiError* e = findApiError(refused.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 507);
  EXPECT_EQ(e->Message, "可用磁盘空间不足，原数据未修改");
  EXPECT_TRUE(checkDiskBudget(dir.path(), 1));

  for (const char* ok : {"a", "a/b", "a/b/", ".", "./", "Default/Local Storage/x"}) {
    EXPECT_TRUE(validateTarName(ok)) << ok;
  }
  // "a/." fails although "." alone passes, and "a//" fails although "a/b/" passes: one trailing
  // slash is allowed, an empty or dot component inside a path is not.
  for (const char* bad : {"", "/a", "a\\b", "C:a", "./a", "a//b", "a/../b", "a/.", "..", "../a", "a/..", "a//"}) {
    auto r = validateTarName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unsafe snapshot archive path");
  }
}

TEST(ProfilePaths, CopyIsExact) {
  // Five bytes beyond 3 MiB, while the copies ask for one: the rest shows that the copy stops at
  // n.
  std::vector<uint8_t> data(3 * 1048576 + 5, 9);
  MemorySource src(data);
  MemorySink sink;
  // The context is asked before each of the four blocks: cancelled after the third it stops.
  auto [ctx, cancel] = withCancel(Context::background());
  class Counting : public ByteSink {
   public:
    Counting(MemorySink& s, CancelFunc& c) : s_(s), c_(c) {}
    Result<size_t> write(std::span<const uint8_t> b) override {
      // Cancels from inside the third write, which still completes. The context test ahead of the
      // fourth block then ends the copy, so the count stays at 3.
      if (++writes == 3) c_();
      return s_.write(b);
    }
    int writes = 0;
    MemorySink& s_;
    CancelFunc& c_;
  } counting(sink, cancel);
  auto r = copyWithContext(ctx, counting, src, 3 * 1048576 + 1);
  EXPECT_FALSE(r);
  EXPECT_EQ(counting.writes, 3);

  MemorySource again(data);
  MemorySink all;
  ASSERT_TRUE(copyWithContext(Context::background(), all, again, 3 * 1048576 + 1));
  EXPECT_EQ(all.data.size(), 3u * 1048576 + 1);
  // Ten bytes against a request for eleven: the source ends in the middle of the block.
  MemorySource shortSrc(std::span<const uint8_t>(data.data(), 10));
  MemorySink s2;
  auto early = copyWithContext(Context::background(), s2, shortSrc, 11);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "unexpected EOF");
}

TEST(ProfilePaths, GuardedRemoval) {
  TempDir dir;
  const std::string c = dir.join("c");
  fs::create_directories(c + "/t/sub");
  put(c + "/t/sub/f", "x");
  put(dir.join("outside/keep"), "keep");
  fs::create_symlink(dir.join("outside"), c + "/t/link");  // removed as a link, never followed

  // The containing directory in three spellings, and one directory outside it. Each must be
  // refused by the test on the path text.
  for (const std::string& bad : {c, c + "/", c + "/t/..", dir.join("outside")}) {
    auto r = safeRemoveSnapshotTree(c, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unsafe snapshot cleanup path") << bad;
  }
  EXPECT_TRUE(fs::exists(c + "/t/sub/f"));
  // A link as the target is refused, whereas the same link inside a removed tree goes away as an
  // entry and its target stays.
  EXPECT_EQ(safeRemoveSnapshotTree(c, c + "/t/link").error().message(), "directory redirects through a link");

  ASSERT_TRUE(safeRemoveSnapshotTree(c, c + "/t"));
  EXPECT_FALSE(fs::exists(c + "/t"));
  EXPECT_TRUE(fs::exists(dir.join("outside/keep")));
  EXPECT_TRUE(safeRemoveSnapshotTree(c, c + "/t"));  // missing is a success

  // A mount point inside the tree ends the removal before anything on the other file system.
  fs::create_directories(c + "/m");
  Mounted m(c + "/m/mnt");
  // Placed last because the skip leaves the test at once; everything above has run by then.
  if (!m.ok()) GTEST_SKIP() << "mounting a file system is not allowed here";
  put(c + "/m/mnt/other", "other");
  auto crossed = safeRemoveSnapshotTree(c, c + "/m");
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), "unsafe snapshot cleanup path");
  EXPECT_TRUE(fs::exists(c + "/m/mnt/other"));
}

}  // namespace
}  // namespace halvestra
