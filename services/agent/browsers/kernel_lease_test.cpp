/*
 * Opens kernel leases over small trees written to disk and checks when they are granted, refused,
 * handed over and closed. The tests build a tree with its own manifest in a temporary folder, then
 * spoil one thing, such as a file, a mode, the spelling of the root or the token, before or after
 * opening. Where the error is examined it must be the shared 422, so a failure of another kind
 * does not pass for a refusal. The last test starts a real process, because a bound lease is
 * closed by that process's retirement and not by its caller.
 */
#include "browsers/kernel_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "browsers/held_executable.h"
#include "internal/platform/job.h"
#include "tests/support/build_paths.h"
#include "tests/support/kernel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The smallest tree that still has an entrypoint, a folder inside a folder and an empty file. Only
// the entrypoint has to be non-empty, so the zero-byte x.bin is a valid entry.
testing::TestKernel smallKernel() {
  return testing::makeTestKernel({{"chrome", "#!/bin/sh\nexit 0\n", true},
                                  {"resources.pak", "pak"},
                                  {"locales/en-US.pak", "en"},
                                  {"locales/deep/x.bin", ""}});
}

// Both fields are strings, so the order matters and the compiler would not notice a swap: the
// commit comes first, then the version.
kernelBuild buildOf(const testing::TestKernel& k) { return {k.sourceCommit, k.version}; }

// An error that carries no apiError gives a null pointer here and counts as a mismatch.
bool unverified(const Error& e) {
  const apiError* a = findApiError(e);
  return a && a->Status == 422 && a->Code == "bundled_kernel_unverified";
}

TEST(KernelLease, OpensAndHoldsAProvenTree) {
  TempDir dir;
  auto k = smallKernel();
  std::string root = dir.join("kernel");
  testing::writeTestKernelTree(root, k);
  auto lease = openBundledKernelFiles(Context::background(), root, k.manifestSHA256, buildOf(k));
  // Must stop the test on failure, because the lines below dereference the lease.
  ASSERT_TRUE(lease) << lease.error().message();
  // The manifest first, then the files in manifest order; folders from "/" down, then inside.
  ASSERT_EQ((*lease)->files.size(), 5u);
  // Five held files are the manifest and the four of smallKernel, so index 0 is the manifest and
  // the listed files start at index 1.
  EXPECT_EQ((*lease)->files[0].path, root + "/kernel-manifest.json");
  EXPECT_EQ((*lease)->directories.front().path, "/");
  EXPECT_EQ((*lease)->directories.back().path, root + "/locales/deep");
  EXPECT_TRUE((*lease)->prepareSandboxAccess(Context::background()));
  // A file added after opening is seen by the next proof.
  testing::writeFile(root + "/extra", "x");
  // The handles opened earlier are all still good; it is the tree's listing that no longer equals
  // the manifest's.
  EXPECT_FALSE((*lease)->verifyFileMap(Context::background()));
  EXPECT_TRUE((*lease)->Close());
  // The second call closes nothing and repeats the stored result of the first.
  EXPECT_TRUE((*lease)->Close());
  EXPECT_FALSE((*lease)->verifyFileMap(Context::background()));
}

// Each case changes one property of a good tree while the pinned digest stays that of the
// untouched manifest. Several leave the content as it was, so that hashing alone would accept
// them: the second hard link, the two symbolic links and the two mode changes. "pek" for "pak" is
// the opposite, three bytes either way, so only the digest can tell them apart.
TEST(KernelLease, RefusesTamperedTrees) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> tamper;
  } cases[] = {
      {"extra file", [](const std::string& r, const std::string&) { testing::writeFile(r + "/extra.dll", "x"); }},
      {"extra empty folder", [](const std::string& r, const std::string&) { fs::create_directory(r + "/empty"); }},
      {"missing file", [](const std::string& r, const std::string&) { fs::remove(r + "/resources.pak"); }},
      {"second hard link", [](const std::string& r, const std::string& o) { fs::create_hard_link(r + "/resources.pak", o + "/link"); }},
      {"file replaced by a link",
       [](const std::string& r, const std::string& o) {
         // The target holds the same three bytes as the file it replaces, so the refusal has to
         // come from the link itself.
         testing::writeFile(o + "/pak", "pak");
         fs::remove(r + "/resources.pak");
         fs::create_symlink(o + "/pak", r + "/resources.pak");
       }},
      {"folder replaced by a link",
       [](const std::string& r, const std::string& o) {
         // The whole folder moves out unchanged and stays reachable under its old name, but now
         // through a link.
         fs::rename(r + "/locales", o + "/locales");
         fs::create_directory_symlink(o + "/locales", r + "/locales");
       }},
      {"same size, other content", [](const std::string& r, const std::string&) { testing::writeFile(r + "/resources.pak", "pek"); }},
      {"manifest changed", [](const std::string& r, const std::string&) { testing::writeFile(r + "/kernel-manifest.json", "{}"); }},
      {"writable by others", [](const std::string& r, const std::string&) { ::chmod((r + "/resources.pak").c_str(), 0666); }},
      {"folder writable by group", [](const std::string& r, const std::string&) { ::chmod((r + "/locales").c_str(), 0775); }},
      {"a named pipe among the files", [](const std::string& r, const std::string&) { ::mkfifo((r + "/pipe").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    // A new folder and tree for every case, so that one alteration cannot cause the refusal of the
    // next.
    TempDir dir;
    auto k = smallKernel();
    std::string root = dir.join("kernel");
    // Beside the tree and in the same temporary folder, because hard links and renames do not work
    // across file systems. It must exist before tamper runs.
    fs::create_directory(dir.join("outside"));
    testing::writeTestKernelTree(root, k);
    c.tamper(root, dir.join("outside"));
    auto lease = openBundledKernelFiles(Context::background(), root, k.manifestSHA256, buildOf(k));
    ASSERT_FALSE(lease) << c.name;
    EXPECT_TRUE(unverified(lease.error())) << c.name;
  }
}

TEST(KernelLease, RootMustBeReachedByItsOwnPath) {
  TempDir dir;
  auto k = smallKernel();
  testing::writeTestKernelTree(dir.join("real"), k);
  fs::create_directory_symlink(dir.join("real"), dir.join("alias"));
  const Context bg;
  // The returned lease is a temporary, so its destructor closes the handles at the end of this
  // statement.
  EXPECT_TRUE(openBundledKernelFiles(bg, dir.join("real"), k.manifestSHA256, buildOf(k)));
  // The first three name the very tree accepted above, through a link, a trailing slash and a step
  // up and down again; only the spelling of the path is refused.
  for (const std::string& root : {dir.join("alias"), dir.join("real") + "/", dir.join("real/../real"), std::string("relative")})
    EXPECT_FALSE(openBundledKernelFiles(bg, root, k.manifestSHA256, buildOf(k))) << root;
  // Another pinned digest, and a cancelled token.
  EXPECT_FALSE(openBundledKernelFiles(bg, dir.join("real"), std::string(64, '0'), buildOf(k)));
  auto [cancelled, cancel] = withCancel(bg);
  cancel();
  auto r = openBundledKernelFiles(cancelled, dir.join("real"), k.manifestSHA256, buildOf(k));
  ASSERT_FALSE(r);
  // A cancelled opening is reported as the same 422, not as a separate cancellation error.
  EXPECT_TRUE(unverified(r.error()));
}

TEST(KernelLease, SandboxCheckNeedsAnExecutableEntrypoint) {
  TempDir dir;
  auto k = smallKernel();
  std::string root = dir.join("kernel");
  testing::writeTestKernelTree(root, k);
  ::chmod((root + "/chrome").c_str(), 0644);
  auto lease = openBundledKernelFiles(Context::background(), root, k.manifestSHA256, buildOf(k));
  // Opening succeeds because the manifest lists path, size and digest but no mode, and 0644 gives
  // no write access to group or others. The missing execute bit is left for prepareSandboxAccess
  // to find.
  ASSERT_TRUE(lease);
  auto r = (*lease)->prepareSandboxAccess(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(unverified(r.error()));
  // Nothing was changed on disk.
  EXPECT_EQ(fs::status(root + "/chrome").permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Follows two leases on one tree: the first goes to the process and ends with it, the second is
// refused every time and so stays with the test, which has to close it.
TEST(KernelLease, BindsToALiveProcessOnceAndClosesWithIt) {
  platform::setJobHelperPath(testing::jobHelperProgram());
  TempDir dir;
  auto k = smallKernel();
  std::string root = dir.join("kernel");
  testing::writeTestKernelTree(root, k);
  // A lambda that returns a value cannot use ASSERT, so a failed opening is recorded by EXPECT and
  // comes back as a null lease.
  auto open = [&] {
    auto lease = openBundledKernelFiles(Context::background(), root, k.manifestSHA256, buildOf(k));
    EXPECT_TRUE(lease);
    return lease.value_or(nullptr);
  };
  auto browser = holdExecutable(testing::fakeBrowserProgram());
  ASSERT_TRUE(browser) << browser.error().message();
  auto process = startOwnedWithHandles(**browser, {}, {});
  ASSERT_TRUE(process) << process.error().message();
  auto first = open();
  auto second = open();
  ASSERT_TRUE(bindBundledKernelProcess(*process, first));
  auto refused = bindBundledKernelProcess(*process, second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(unverified(refused.error()));
  // A refusal must leave the lease open, or the caller would be left holding closed handles.
  EXPECT_FALSE(second->isClosed());
  {
    // The waiter runs beside stop(), and the jthread joins at the closing brace, so wait() has
    // returned before isDone and the first lease are looked at.
    std::jthread waiter([&] { (*process)->wait(); });
    (*process)->stop();
  }
  ASSERT_TRUE((*process)->isDone());
  EXPECT_TRUE(first->isClosed());
  // A process that has retired takes no lease.
  EXPECT_FALSE(bindBundledKernelProcess(*process, second));
  EXPECT_FALSE(second->isClosed());
  EXPECT_FALSE(bindBundledKernelProcess(nullptr, second));
  second->Close();
  EXPECT_FALSE(bindBundledKernelProcess(*process, second));
}

}  // namespace
}  // namespace halvestra
