/*
 * Runs whole kernel installations against a test download server and throwaway data folders, and
 * checks the returned code, the reported stages and what is left on disk. makeArchive builds a
 * small kernel and its zip; Installer takes its pins from that zip and plays the owner of the
 * slot, the blocked flag and their mutex. A typical test plants a cache, a leftover or a lock, or
 * picks a server fault, then calls ensure and looks at the kernels folder.
 */
#include "browsers/kernel_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/operation_stage.h"
#include "tests/support/kernel_download_server.h"
#include "tests/support/kernel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using testing::KernelDownloadServer;
using testing::TempDir;
namespace fs = std::filesystem;
using Fault = KernelDownloadServer::Fault;

struct Archive {
  testing::TestKernel kernel;
  std::string zip;
};

// The seed is fixed, so the same n gives the same bytes in each run. The last copy is cut to what
// is left: for n = 12 the second step copies 4 bytes.
std::string randomBytes(size_t n) {
  std::mt19937_64 gen(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// edit changes the zip entries before the archive is packed, while the kernel and its manifest
// digest stay as made. Pins taken from the finished zip therefore match it, and a refusal has to
// come from the entries and not from the archive digest.
Archive makeArchive(bool large, std::vector<testing::TestZipEntry> (*edit)(std::vector<testing::TestZipEntry>) = nullptr) {
  std::vector<testing::TestKernelFile> files = {{"chrome", "#!/bin/sh\nexit 0\n", true}, {"locales/en-US.pak", "en"}, {"empty", ""}};
  if (large) files.push_back({"blob.bin", randomBytes(9 << 20)});
  Archive a{testing::makeTestKernel(files), ""};
  auto entries = testing::testKernelZipEntries(a.kernel);
  // Method 0 stores the random blob uncompressed, so the large archive stays above 9 MiB.
  for (auto& e : entries)
    if (e.name == "blob.bin") e.method = 0;
  if (edit) entries = edit(entries);
  a.zip = testing::makeTestZip(entries);
  return a;
}

const Archive& largeArchive() {
  static const Archive a = makeArchive(true);
  return a;
}
const Archive& smallArchive() {
  static const Archive a = makeArchive(false);
  return a;
}

std::string downloadPath(const Archive& a) { return "/downloads/Chromium155-" + a.kernel.manifestSHA256.substr(0, 8) + "-Linux-x64.zip"; }

// One data root with the state that the runtime manager owns in the agent. Two calls of ensure on
// the same Installer share the slot and the mutex like two starts in one agent; a new Installer
// has an empty folder and no slot yet.
struct Installer {
  TempDir dir;
  kernelInstallPlan plan;
  std::shared_ptr<kernelInstallSlotQueue> slot;
  bool blocked = false;
  std::mutex mu;

  Installer(const Archive& a, const std::string& base) {
    plan.dataRoot = dir.join("data");
    // Just the data folder is made. The kernels folder is left to the installer or the test, so
    // its absence shows that an attempt touched nothing.
    fs::create_directory(plan.dataRoot);
    plan.besideAgentRoot = dir.join("agent/kernels/chromium155");
    plan.pins = {a.kernel.manifestSHA256, testing::upperSHA256(a.zip), static_cast<int64_t>(a.zip.size()), a.kernel.sourceCommit,
                 a.kernel.version};
    plan.build = {a.kernel.sourceCommit, a.kernel.version};
    plan.downloadBaseURL = base;
    // Reports 2^40 bytes free, far above kernelDiskFloor, so the outcome does not hang on the disk
    // of the test machine.
    plan.freeBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  }
  std::string kernels() const { return plan.dataRoot + "/kernels"; }
  // Named after the manifest digest, while the cache is named after the archive digest: the same
  // kernel packed differently keeps its root.
  std::string root() const { return kernels() + "/chromium155-" + plan.pins.manifestSHA256.substr(0, 16); }
  std::string cache() const { return kernels() + "/chromium155-" + plan.pins.archiveSHA256.substr(0, 16) + ".zip"; }

  // When stages is given, the context carries a sink that appends under stageMu, because a test
  // may read the list while another thread installs. mu is not recursive, so a function run
  // through the locked callback must not enter it again.
  Result<std::string> ensure(const Context& ctx, std::vector<std::string>* stages = nullptr) {
    Context c = stages ? withStageSink(ctx, [stages, this](const std::string& s) {
      std::lock_guard lock(stageMu);
      stages->push_back(s);
    })
                       : ctx;
    return ensurePairedKernelWith(c, plan, slot, blocked, [this](const std::function<void()>& f) {
      std::lock_guard lock(mu);
      f();
    });
  }
  // The names in the kernels folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    if (!fs::exists(kernels())) return out;
    for (const auto& e : fs::directory_iterator(kernels())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool hasTemporary() const {
    for (const auto& n : listing())
      if (n.starts_with(".kernel-download-")) return true;
    return false;
  }
  std::mutex stageMu;
};

// Gives ok, the code of the API error when one is found, or else the message, which then shows up
// in the failed expectation.
std::string codeOf(const Result<std::string>& r) {
  if (r) return "ok";
  const apiError* e = findApiError(r.error());
  return e ? e->Code : r.error().message();
}

TEST(KernelInstall, WithoutPinsNothingIsTouched) {
  KernelDownloadServer server({.path = downloadPath(smallArchive()), .content = smallArchive().zip});
  Installer in(smallArchive(), server.baseURL());
  in.plan.pins = {};
  EXPECT_EQ(codeOf(in.ensure(Context::background())), "bundled_kernel_unverified");
  EXPECT_FALSE(fs::exists(in.kernels()));
  EXPECT_EQ(server.requests(), 0);
}

TEST(KernelInstall, DownloadsInSixRangesOnceForTwoStarts) {
  const Archive& a = largeArchive();
  KernelDownloadServer server({.path = downloadPath(a), .content = a.zip});
  Installer in(a, server.baseURL());
  std::vector<std::string> stages[2];
  Result<std::string> results[2] = {fail("unset"), fail("unset")};
  {
    // Both threads are joined when the block ends, so the results and stage lists are read after
    // the starts have finished.
    std::jthread first([&] { results[0] = in.ensure(Context::background(), &stages[0]); });
    std::jthread second([&] { results[1] = in.ensure(Context::background(), &stages[1]); });
  }
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  EXPECT_EQ(*results[0], in.root());
  EXPECT_EQ(*results[1], in.root());
  // One download of six ranges that cover the archive exactly once.
  uint64_t size = a.zip.size();
  std::vector<std::string> want;
  // Bounds are size * i / 6 rounded down, and each range ends one byte before the next begins. A
  // size of 100 gives 0-15, 16-32, 33-49, 50-65, 66-82 and 83-99.
  for (uint64_t i = 0; i < 6; ++i)
    want.push_back("bytes=" + std::to_string(size * i / 6) + "-" + std::to_string(size * (i + 1) / 6 - 1));
  auto got = server.ranges();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The installing start reported every stage in order; the other only waited.
  auto& full = stages[0].size() > stages[1].size() ? stages[0] : stages[1];
  auto& waited = stages[0].size() > stages[1].size() ? stages[1] : stages[0];
  EXPECT_EQ(waited, std::vector<std::string>{"waiting_kernel"});
  ASSERT_GE(full.size(), 5u);
  EXPECT_EQ(full[0], "waiting_kernel");
  EXPECT_EQ(full[1], "downloading_kernel_0");
  EXPECT_EQ(full[full.size() - 3], "downloading_kernel_100");
  EXPECT_EQ(full[full.size() - 2], "extracting_kernel");
  EXPECT_EQ(full.back(), "verifying_kernel");
  int last = -1;
  // Walks the download stages between the first entry and the last two. Each percentage must be
  // higher than the one before, so none is reported twice.
  for (size_t i = 1; i + 2 < full.size(); ++i) {
    int pct = std::stoi(full[i].substr(std::string("downloading_kernel_").size()));
    EXPECT_GT(pct, last);
    last = pct;
  }
  EXPECT_EQ(in.listing(), (std::vector<std::string>{fs::path(in.root()).filename(), fs::path(in.cache()).filename(),
                                                    "chromium155.install.lock"}));
  // Extracted files are private, the executable one runnable.
  EXPECT_EQ(fs::status(in.root() + "/chrome").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(in.root() + "/blob.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto lease = openBundledKernelFiles(Context::background(), in.root(), in.plan.pins.manifestSHA256, in.plan.build);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE((*lease)->prepareSandboxAccess(Context::background()));
  // A present root: only the wait, no network.
  std::vector<std::string> again;
  EXPECT_TRUE(in.ensure(Context::background(), &again));
  EXPECT_EQ(again, std::vector<std::string>{"waiting_kernel"});
  EXPECT_EQ(server.requests(), 6);
}

// The root is an empty folder. ensure goes by its existence alone, and the proof is left to
// openBundledKernelFiles, which fails here for want of a manifest.
TEST(KernelInstall, PresentRootIsReturnedEvenWhenItWouldNotProve) {
  Installer in(smallArchive(), "");
  fs::create_directories(in.root());
  std::vector<std::string> stages;
  EXPECT_EQ(in.ensure(Context::background(), &stages).value_or(""), in.root());
  EXPECT_EQ(stages, std::vector<std::string>{"waiting_kernel"});
  EXPECT_FALSE(openBundledKernelFiles(Context::background(), in.root(), in.plan.pins.manifestSHA256, in.plan.build));
  // A kernel beside the agent wins whenever anything is there.
  fs::create_directories(in.plan.besideAgentRoot);
  EXPECT_EQ(in.ensure(Context::background()).value_or(""), in.plan.besideAgentRoot);
}

TEST(KernelInstall, ProvenCacheInstallsWithoutDownload) {
  Installer in(smallArchive(), "");
  fs::create_directories(in.kernels());
  testing::writeFile(in.cache(), smallArchive().zip, 0600);
  // What an interrupted attempt left, with a link that must not be followed.
  TempDir outside;
  testing::writeFile(outside.join("keep"), "keep");
  fs::create_directories(in.kernels() + "/.kernel-download-42/payload");
  fs::create_symlink(outside.join("keep"), in.kernels() + "/.kernel-download-42/payload/link");
  std::vector<std::string> stages;
  auto r = in.ensure(Context::background(), &stages);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stages, (std::vector<std::string>{"waiting_kernel", "extracting_kernel", "verifying_kernel"}));
  EXPECT_FALSE(in.hasTemporary());
  EXPECT_TRUE(fs::exists(outside.join("keep")));
}

// 831534210 is one byte under kernelDiskFloor and is refused; 831534211 equals it and passes. The
// planted cache keeps the network out of the result.
TEST(KernelInstall, DiskFloor) {
  for (uint64_t free : {uint64_t{831534210}, uint64_t{831534211}}) {
    Installer in(smallArchive(), "");
    fs::create_directories(in.kernels());
    testing::writeFile(in.cache(), smallArchive().zip, 0600);
    in.plan.freeBytes = [free](const std::string&) -> Result<uint64_t> { return free; };
    auto r = in.ensure(Context::background());
    EXPECT_EQ(codeOf(r), free < kernelDiskFloor ? "kernel_disk_low" : "ok");
    EXPECT_FALSE(in.hasTemporary());
  }
}

// Large archives are fetched in six ranges and small ones in a single request, so both paths meet
// faults. Whatever goes wrong, the code is the same and just the lock file is left: no temporary
// folder, no cache, no root.
TEST(KernelInstall, DownloadFaultsAddNothing) {
  struct Case {
    const char* name;
    bool large;
    Fault fault;
    bool misnamed = false;
    bool untrusted = false;
  } cases[] = {
      {"ignores ranges", true, Fault::IgnoreRanges},
      {"another total", true, Fault::WrongTotal},
      {"compressed", true, Fault::ContentEncoding},
      {"short range", true, Fault::ShortBody},
      {"redirect", true, Fault::Redirect},
      {"failing range", true, Fault::FailRange},
      {"wrong bytes", true, Fault::WrongBytes},
      {"misnamed certificate", true, Fault::None, true},
      {"untrusted certificate", true, Fault::None, false, true},
      {"single request compressed", false, Fault::ContentEncoding},
      {"single request short", false, Fault::ShortBody},
      {"single request redirect", false, Fault::Redirect},
      {"single request wrong bytes", false, Fault::WrongBytes},
  };
  TempDir otherCA;
  testing::TestCA untrusted(otherCA.path(), "untrusted");
  for (const auto& c : cases) {
    const Archive& a = c.large ? largeArchive() : smallArchive();
    // The certificate cases keep the fault at None, so the server has a good archive to send and
    // the refusal has to come from the connection.
    KernelDownloadServer::Options o{.path = downloadPath(a), .content = a.zip, .fault = c.fault};
    if (c.misnamed) {
      o.certificateIPs = {"127.0.0.2"};
      o.certificateNames = {"kernel.example"};
    }
    if (c.untrusted) o.issuer = &untrusted;
    KernelDownloadServer server(o);
    Installer in(a, server.baseURL());
    EXPECT_EQ(codeOf(in.ensure(Context::background())), "kernel_download_failed") << c.name;
    EXPECT_EQ(in.listing(), std::vector<std::string>{"chromium155.install.lock"}) << c.name;
  }
  // No download address at all.
  Installer in(smallArchive(), "");
  EXPECT_EQ(codeOf(in.ensure(Context::background())), "kernel_download_failed");
  EXPECT_FALSE(in.hasTemporary());
}

TEST(KernelInstall, CancelledWhileDownloadingOrWaiting) {
  const Archive& a = largeArchive();
  KernelDownloadServer server({.path = downloadPath(a), .content = a.zip, .fault = Fault::StallRange});
  Installer in(a, server.baseURL());
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<std::string> stages;
  Result<std::string> r = fail("unset");
  std::jthread start([&] { r = in.ensure(ctx, &stages); });
  // Cancelled once the stalled range has sent half of its bytes.
  for (int i = 0; i < 2000; ++i) {
    {
      // Locked just for the look at the list: holding stageMu through the sleep would block the
      // sink. The polling gives up after 2000 rounds of 10 ms, about 20 seconds, and the test
      // cancels anyway.
      std::lock_guard lock(in.stageMu);
      if (std::find(stages.begin(), stages.end(), "downloading_kernel_80") != stages.end()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  start.join();
  EXPECT_EQ(codeOf(r), "request_cancelled");
  EXPECT_EQ(in.listing(), std::vector<std::string>{"chromium155.install.lock"});

  // Waiting for the slot another start holds.
  ASSERT_TRUE(in.slot);
  // The first attempt made the slot and gave it back on failure, so the test can take it here.
  // ensure then waits until the 200 ms run out, and a deadline ends in the same code as a cancel.
  ASSERT_TRUE(in.slot->acquire(Context::background()));
  auto [waiting, stopWaiting] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  std::vector<std::string> waited;
  EXPECT_EQ(codeOf(in.ensure(waiting, &waited)), "request_cancelled");
  EXPECT_EQ(waited, std::vector<std::string>{"waiting_kernel"});
  in.slot->release();
  stopWaiting();
}

TEST(KernelInstall, LockHeldElsewhereOrUnfit) {
  Installer in(smallArchive(), "");
  fs::create_directories(in.kernels());
  testing::writeFile(in.cache(), smallArchive().zip, 0600);
  {
    auto kernels = platform::openHeld(in.kernels(), true);
    ASSERT_TRUE(kernels);
    auto other = platform::lockFileAt(*kernels, kernelInstallLockName);
    // The lock lasts as long as this handle, and it counts against another handle in the same
    // process too. A busy lock is a successful result with busy set, so both are checked.
    ASSERT_TRUE(other && !other->busy);
    auto before = in.listing();
    EXPECT_EQ(codeOf(in.ensure(Context::background())), "kernel_install_busy");
    EXPECT_EQ(in.listing(), before);
  }
  // A lock file with content is refused as unfit rather than reported as busy, and so is the link
  // planted below.
  testing::writeFile(in.kernels() + "/chromium155.install.lock", "x", 0600);
  EXPECT_EQ(codeOf(in.ensure(Context::background())), "bundled_kernel_unverified");
  fs::remove(in.kernels() + "/chromium155.install.lock");
  fs::create_symlink(in.cache(), in.kernels() + "/chromium155.install.lock");
  EXPECT_EQ(codeOf(in.ensure(Context::background())), "bundled_kernel_unverified");
  EXPECT_FALSE(fs::exists(in.root()));
}

using Entries = std::vector<testing::TestZipEntry>;

// Edits address entries by position, so they depend on the order testKernelZipEntries gives; e[2],
// for one, is locales/en-US.pak. A refused archive stays as the cache and no root appears.
TEST(KernelInstall, ArchivesTheStrictReaderRefuses) {
  struct Case {
    const char* name;
    Entries (*edit)(Entries);
    bool ok;
  } cases[] = {
      {"as made", [](Entries e) { return e; }, true},
      {"stored entries", [](Entries e) { for (auto& x : e) x.method = 0; return e; }, true},
      {"folder entry", [](Entries e) { e.push_back({"locales/", "", 0, 0, 040755}); return e; }, false},
      {"encrypted entry", [](Entries e) { e[1].flags |= 1; return e; }, false},
      {"other method", [](Entries e) { e[1].method = 12; return e; }, false},
      {"names differing in case", [](Entries e) { e.push_back({"Chrome", "x"}); return e; }, false},
      {"one entry more", [](Entries e) { e.push_back({"extra", "x"}); return e; }, false},
      {"one entry less", [](Entries e) { e.pop_back(); return e; }, false},
      {"name in another case", [](Entries e) { e[2].name = "Locales/en-US.pak"; return e; }, false},
      {"bad CRC-32", [](Entries e) { e[1].badCrc = true; return e; }, false},
      {"a link entry", [](Entries e) { e[3].unixMode = 0120777; return e; }, false},
  };
  for (const auto& c : cases) {
    Archive a = makeArchive(false, c.edit);
    Installer in(a, "");
    fs::create_directories(in.kernels());
    testing::writeFile(in.cache(), a.zip, 0600);
    auto r = in.ensure(Context::background());
    EXPECT_EQ(codeOf(r), c.ok ? "ok" : "bundled_kernel_unverified") << c.name;
    EXPECT_FALSE(in.hasTemporary()) << c.name;
    EXPECT_TRUE(fs::exists(in.cache())) << c.name;
    EXPECT_EQ(fs::exists(in.root()), c.ok) << c.name;
  }
  // The same kernel in a Zip64 archive.
  Archive a = makeArchive(false);
  // Replaced before the Installer is built, because the pins take their digest and size from a.zip
  // at that moment.
  a.zip = testing::makeTestZip(testing::testKernelZipEntries(a.kernel), true);
  Installer in(a, "");
  fs::create_directories(in.kernels());
  testing::writeFile(in.cache(), a.zip, 0600);
  EXPECT_EQ(codeOf(in.ensure(Context::background())), "ok");
}

TEST(KernelInstall, BadCacheStaysAndFailsEveryAttempt) {
  Installer in(smallArchive(), "https://127.0.0.1:1");
  fs::create_directories(in.kernels());
  std::string bad = smallArchive().zip;
  // One flipped bit keeps the size and breaks the digest. Falling back to a download would give
  // kernel_download_failed from the unusable address, so bundled_kernel_unverified twice shows
  // that the bad cache is neither replaced nor dropped.
  bad[bad.size() / 2] ^= 1;
  testing::writeFile(in.cache(), bad, 0600);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(codeOf(in.ensure(Context::background())), "bundled_kernel_unverified");
  EXPECT_EQ(testing::readFile(in.cache()), bad);
  EXPECT_FALSE(fs::exists(in.root()));
  EXPECT_FALSE(in.hasTemporary());
}

TEST(KernelInstall, StartUpRemovesTemporariesOnlyWhenTheLockIsFree) {
  TempDir dir;
  std::string kernels = dir.join("kernels");
  fs::create_directories(kernels + "/.kernel-download-7/payload");
  testing::writeFile(kernels + "/.kernel-download-7/package.zip", "partial");
  testing::writeFile(kernels + "/chromium155-0123456789ABCDEF.zip", "cache");
  {
    auto held = platform::openHeld(kernels, true);
    auto lock = platform::lockFileAt(*held, kernelInstallLockName);
    ASSERT_TRUE(lock && !lock->busy);
    // A lock held by another is no error: the call succeeds and leaves the folder, which may
    // belong to a running installation.
    EXPECT_TRUE(removeStaleKernelTemporaries(dir.path()));
    EXPECT_TRUE(fs::exists(kernels + "/.kernel-download-7"));
  }
  // With the lock free the folder goes, while the archive beside it lacks the prefix and stays.
  EXPECT_TRUE(removeStaleKernelTemporaries(dir.path()));
  EXPECT_FALSE(fs::exists(kernels + "/.kernel-download-7"));
  EXPECT_TRUE(fs::exists(kernels + "/chromium155-0123456789ABCDEF.zip"));
}

}  // namespace
}  // namespace halvestra
