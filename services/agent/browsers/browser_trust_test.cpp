/*
 * Tests the version rules, the proof of an executable against package records, and the order of
 * discovery. Some tests use the machine's installed Chromium and its real records; others build a
 * tiny executable and a package database in a private folder, so that one mode, digest or stanza
 * can be changed at a time. The tests of remembered proofs inspect the same file again and again
 * and look at whether its bytes were read. Their steps build on one another, and file times must
 * settle before each inspection, so the order of steps matters.
 */
#include "browsers/browser_trust.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/shell.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

const std::string kChromium = "/usr/lib/chromium/chromium";

// A command's output without its trailing line feeds and spaces.
std::string run(const std::string& command) {
  // The output is compared with versions and pasted into digest records, where a trailing line
  // feed would spoil the match.
  std::string out = testing::shellOutput(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The directory iterator has a descriptor of its own open while it counts. Both counts include it,
// so comparing two results is still exact.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode is set. The mode comes from chmod and not from creation, which keeps the umask out of it.
  // An existing file is rewritten in place and keeps its inode; tests that need a new inode rename
  // another file over it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Whether no folder from `dir` up to the root can be written by group or others.
bool closedToOthers(fs::path dir) {
  // Links are resolved first, so the folders climbed through are the real parents. The root is
  // checked too before the answer is yes, and a folder that cannot be examined counts as open to
  // others.
  for (dir = fs::weakly_canonical(dir);; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (dir == dir.root_path()) return true;
  }
}

// A folder the owner checks accept: made 0755 under the working directory (the build tree), or
// the home folder when the build tree lies below a folder everyone can write (the system's
// temporary folder); empty when neither will do.
class SafeDir {
 public:
  // When no fitting place is found, path_ stays empty; the tests look for that and skip
  // themselves.
  SafeDir() {
    fs::path under = fs::current_path();
    if (!closedToOthers(under)) {
      const char* home = std::getenv("HOME");
      // An unset or empty HOME gives an empty path, which the next line turns into giving up.
      under = home != nullptr && *home != '\0' ? fs::path(home) : fs::path();
      if (under.empty() || !closedToOthers(under)) return;
    }
    // mkdtemp writes the chosen name over the X's in this very string and creates the folder as
    // 0700, hence the mode set afterwards.
    std::string tmpl = (under / "trust-fixture-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = fs::canonical(p).string();
    ::chmod(path_.c_str(), 0755);
  }
  ~SafeDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A small executable of the test's own, in a folder of the base that only its owner can write.
std::string fixtureExecutable(const SafeDir& base) {
  fs::create_directory(base / "app");
  ::chmod((base / "app").c_str(), 0755);
  const std::string exe = base / "app/browser";
  // Tests write these same ten bytes again when they replace the file, so the recorded digest
  // still fits the replacement.
  writeFile(exe, "#!/bin/sh\n", 0755);
  return exe;
}

// A package records folder of the test's own making.
struct FixturePackage {
  std::string name;
  // dpkg's three words: what is wanted, whether there is an error, and the state the package is
  // in.
  std::string status = "install ok installed";
  std::string version = "1:156.0.8078.149-1~deb12u1";
  std::vector<std::string> files;  // absolute paths
  // Kept apart from files so that a test can list a file with a wrong digest or with none at all.
  std::vector<std::pair<std::string, std::string>> digests;  // digest, absolute path
};

class FixtureRecords {
 public:
  explicit FixtureRecords(const SafeDir& base) : folder_(base / "dpkg") {
    fs::create_directories(folder_ + "/info");
    ::chmod(folder_.c_str(), 0755);
    ::chmod((folder_ + "/info").c_str(), 0755);
  }
  // Rebuilds the whole database. The old lists and digests are removed first, or a package from an
  // earlier call would go on claiming its files.
  void write(const std::vector<FixturePackage>& packages) {
    for (const auto& e : fs::directory_iterator(folder_ + "/info")) fs::remove(e.path());
    std::string status;
    for (const FixturePackage& p : packages) {
      // The empty line at the end closes the stanza, as the dpkg status format requires between
      // packages.
      status += "Package: " + p.name + "\nStatus: " + p.status + "\nArchitecture: amd64\nVersion: " + p.version +
                "\nDescription: fixture\n\n";
      std::string list = "/.\n";
      for (const std::string& f : p.files) list += f + "\n";
      writeFile(folder_ + "/info/" + p.name + ".list", list);
      std::string sums;
      // Digest files name paths relative to the root, so the leading slash is dropped: "/usr/x" is
      // written as the digest, two spaces and "usr/x".
      for (const auto& [digest, f] : p.digests) sums += digest + "  " + f.substr(1) + "\n";
      writeFile(folder_ + "/info/" + p.name + ".md5sums", sums);
    }
    writeFile(folder_ + "/status", status);
  }
  // Proofs stay within the test process unless a test names a proof file.
  platform::PackageRecords records(std::string proofFile = "") const { return {folder_, ::getuid(), proofFile}; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

TEST(BrowserVersionTest, FourPartRule) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The "+1" row would pass a lenient number parser, and the bytes above 0x7f are refused whether
  // char is signed or not. The row with sixty ones has four parts but 66 bytes, so the length
  // check answers before the oversized component is seen. The empty text counts as one part.
  const std::vector<Case> cases = {
      {"120.0.6099.130", ""},
      {"120.0.0.0", ""},
      {"4294967295.1.2.3", ""},
      {"0.1.2.3", "browser major version is missing"},
      {"120.01.0.1", "invalid browser version component"},
      {"120.0.6099", "invalid four-part browser version"},
      {"120.0.6099.130.1", "invalid four-part browser version"},
      {"120.0.+1.1", "invalid browser version component"},
      {"120..1.1", "invalid browser version component"},
      {"4294967296.0.0.0", "invalid browser version component"},
      {"120.0.\xd9\xa1.1", "invalid browser version component"},
      {"1.1.1." + std::string(60, '1'), "invalid four-part browser version"},
      {"", "invalid four-part browser version"},
  };
  for (const Case& c : cases) {
    auto v = parseBrowserVersion(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
  }
  // The pairs differ in the last part, differ in a part where 10 must beat 9, and do not differ at
  // all.
  EXPECT_LT(compareBrowserVersions(*parseBrowserVersion("121.0.1.0"), *parseBrowserVersion("121.0.1.1")), 0);
  EXPECT_GT(compareBrowserVersions(*parseBrowserVersion("121.0.10.0"), *parseBrowserVersion("121.0.9.9")), 0);
  EXPECT_EQ(compareBrowserVersions(*parseBrowserVersion("121.0.1.1"), *parseBrowserVersion("121.0.1.1")), 0);
}

// Covers each mix of the two affixes but an epoch alone; a version with neither comes back
// unchanged.
TEST(BrowserVersionTest, PackageVersionLosesEpochAndRevision) {
  EXPECT_EQ(upstreamVersion("156.0.8078.149-1~deb12u1"), "156.0.8078.149");
  EXPECT_EQ(upstreamVersion("1:156.0.8078.149-1~deb12u1"), "156.0.8078.149");
  EXPECT_EQ(upstreamVersion("131.0.6778.85-1"), "131.0.6778.85");
  EXPECT_EQ(upstreamVersion("131.0.6778.85"), "131.0.6778.85");
}

TEST(BrowserTrustTest, DebianChromiumPassesAsChromeWithItsPackageVersion) {
  // The expected version is asked of dpkg itself, so the test follows whatever Chromium is
  // installed. The single quotes keep the shell from expanding ${Version} before dpkg-query sees
  // it.
  const std::string version = upstreamVersion(run("dpkg-query -W -f='${Version}' chromium"));
  ASSERT_FALSE(version.empty()) << "the chromium package must be installed";
  auto b = inspectTrustedBrowser(Context(), kChromium, "chrome");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, (Browser{"chrome", "Google Chrome", kChromium, true, version}));
}

TEST(BrowserTrustTest, RefusalsBeforeAndAfterTheRecords) {
  SafeDir base;
  if (base.path().empty()) GTEST_SKIP() << "no folder whose parents only their owners can write";
  fs::create_directory(base / "folder");
  struct Case {
    std::string path;
    std::string id;
    std::string error;
  };
  // The first two rows name a proven file under an id its table row does not have.
  // /usr/bin/chromium is expected to pass the records and fail as a path that is no candidate. The
  // others are stopped before the records are consulted; the last row needs a machine without
  // Edge.
  const std::vector<Case> cases = {
      {kChromium, "edge", "browser product does not match selection"},
      {kChromium, "chromium", "browser product does not match selection"},
      {"/usr/bin/chromium", "chrome", "browser product does not match selection"},
      {base / "missing", "chrome", "browser executable unavailable"},
      {base / "folder", "chrome", "browser executable unavailable"},
      {"/dev/null", "chrome", "browser executable unavailable"},
      {"/opt/microsoft/msedge/msedge", "edge", "browser executable unavailable"},
  };
  // Counted once the fixture folder exists, so only the checks below can change the number.
  const size_t fds = openDescriptors();
  for (const Case& c : cases) {
    auto b = inspectTrustedBrowser(Context(), c.path, c.id);
    ASSERT_FALSE(b) << c.path << " as " << c.id;
    EXPECT_EQ(b.error().message(), c.error) << c.path << " as " << c.id;
  }
  EXPECT_EQ(openDescriptors(), fds) << "a check leaves no descriptor behind";
}

TEST(BrowserTrustTest, ACopyOfChromiumIsNotProven) {
  SafeDir base;
  if (base.path().empty()) GTEST_SKIP() << "no folder whose parents only their owners can write";
  const std::string copy = base / "chromium";
  std::error_code ec;
  // The copy has the same bytes and so the same digest, but no package lists its path.
  ASSERT_TRUE(fs::copy_file(kChromium, copy, ec)) << ec.message();
  auto b = inspectTrustedBrowser(Context(), copy, "chrome");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser signature invalid");
  // A link to the real file is no better: the records vouch for names, not for what they reach.
  const std::string link = base / "link";
  fs::create_symlink(kChromium, link);
  b = inspectTrustedBrowser(Context(), link, "chrome");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser signature invalid");
}

// Here the real Chromium is judged by invented records, so the package name and the digest can
// each be made wrong while the file stays as it is.
TEST(BrowserTrustTest, OnlyTheExactCandidatePackageProvesTheChromiumPath) {
  SafeDir base;
  if (base.path().empty()) GTEST_SKIP() << "no folder whose parents only their owners can write";
  FixtureRecords records(base);
  // The file's true digest, so that in the first half nothing but the package name can cause the
  // refusal.
  const std::string digest = run("md5sum " + kChromium + " | cut -d' ' -f1");
  // Same file, same digest, a package whose name merely begins like the candidate's.
  records.write({FixturePackage{"chromium-extra", "install ok installed", "156.0.8078.149-1", {kChromium},
                                {{digest, kChromium}}}});
  // These records pass the inspection, so the refusal comes from the table match. With the wrong
  // digest further down, the inspection's verdict refuses first, hence the other text.
  auto b = inspectTrustedBrowser(Context(), kChromium, "chrome", records.records());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser product does not match selection");
  // The candidate package with a changed digest.
  records.write({FixturePackage{"chromium", "install ok installed", "156.0.8078.149-1", {kChromium},
                                {{std::string(32, '0'), kChromium}}}});
  b = inspectTrustedBrowser(Context(), kChromium, "chrome", records.records());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser signature invalid");
}

// A fixture executable in a folder only its owner can write, and package records of the test's
// own making beside it.
class BrowserPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests may use records without
    // checking that it is set.
    if (base.path().empty()) GTEST_SKIP() << "no folder whose parents only their owners can write";
    exe = fixtureExecutable(base);
    digest = run("md5sum " + exe + " | cut -d' ' -f1");
    // Built here and not as a plain member because its constructor creates folders, which needs a
    // usable base.
    records.emplace(base);
  }
  SafeDir base;
  std::string exe;
  std::string digest;
  std::optional<FixtureRecords> records;
};

TEST_F(BrowserPackageTest, PackageRecordVerdictsOnAFixtureFile) {
  auto fixture = [&](std::string name = "browser") {
    return FixturePackage{std::move(name), "install ok installed", "2:10.1.2.3-4", {exe}, {{digest, exe}}};
  };
  // Asks the platform's inspection directly, since inspectTrustedBrowser folds each status other
  // than "Valid" into one text. The file is opened anew on each call, so the verdict is about
  // whatever stands at the path then.
  auto verdict = [&]() -> std::string {
    const int fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "open failed";
    auto r = platform::inspectPackagedFile(Context(), fd, exe, records->records());
    ::close(fd);
    if (!r) return "error: " + r.error().message();
    return r->status;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string status;
  };
  // The order of the rows matters. Each mode change stays in force until the next row undoes it,
  // so that a row differs from the valid state in one point; the last change is undone after the
  // loop.
  const std::vector<Case> cases = {
      {"valid", [&] { records->write({fixture()}); }, "Valid"},
      {"changed digest",
       [&] {
         auto p = fixture();
         p.digests = {{std::string(32, 'a'), exe}};
         records->write({p});
       },
       "HashMismatch"},
      {"removed package",
       [&] {
         auto p = fixture();
         // The state dpkg leaves when a package is removed but its configuration files are kept.
         p.status = "deinstall ok config-files";
         records->write({p});
       },
       "NotInstalled"},
      {"no owner", [&] { records->write({}); }, "NotOwned"},
      {"two owners", [&] { records->write({fixture(), fixture("other")}); }, "NotOwned"},
      {"no digest",
       [&] {
         auto p = fixture();
         p.digests.clear();
         records->write({p});
       },
       "NoDigest"},
      {"group-writable folder",
       [&] {
         records->write({fixture()});
         ::chmod((base / "app").c_str(), 0775);
       },
       "Unsafe"},
      {"group-writable file",
       [&] {
         ::chmod((base / "app").c_str(), 0755);
         ::chmod(exe.c_str(), 0775);
       },
       "Unsafe"},
      {"others may write the records",
       [&] {
         ::chmod(exe.c_str(), 0755);
         ::chmod((records->folder() + "/info/browser.md5sums").c_str(), 0646);
       },
       "Unsafe"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(verdict(), c.status) << c.name;
  }
  // A file put in the held one's place is not what the records were checked against.
  ::chmod(exe.c_str(), 0755);
  ::chmod((records->folder() + "/info/browser.md5sums").c_str(), 0644);
  ASSERT_EQ(verdict(), "Valid");
  // This descriptor stays on the old file while the rename puts another one at the path. Both hold
  // the same bytes, so a digest could not tell them apart; only the file identity can.
  const int held = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  writeFile(base / "app/new", "#!/bin/sh\n", 0755);
  fs::rename(base / "app/new", exe);
  auto swapped = platform::inspectPackagedFile(Context(), held, exe, records->records());
  ::close(held);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->status, "Changed");

  // The verdict reaches the caller as the one refusal text.
  ::chmod((base / "app").c_str(), 0775);
  // The fixture path is no candidate either. Getting the signature text and not the one about the
  // selection shows that the verdict is weighed first.
  auto b = inspectTrustedBrowser(Context(), exe, "chrome", records->records());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser signature invalid");
}

// The status file is read a piece at a time (64 KiB); the package's first stanza is found
// wherever it lies, a blank line parted by a piece's end included.
TEST_F(BrowserPackageTest, TheStatusStanzaIsFoundWhereverItLiesInTheStatusFile) {
  // Writes the file list and the digests once; the loop below replaces nothing but the status
  // file.
  records->write({FixturePackage{"browser", "install ok installed", "2:10.1.2.3-4", {exe}, {{digest, exe}}}});
  // Ends without the blank line, so that each case decides where that line lies or whether there
  // is one.
  auto stanza = [](const std::string& name, const std::string& status) {
    return "Package: " + name + "\nStatus: " + status + "\nArchitecture: amd64\nVersion: 2:10.1.2.3-4\n";
  };
  const std::string ours = stanza("browser", "install ok installed");
  // Other packages' stanzas, blank line included, up to `size` bytes in all.
  auto others = [&](size_t size) {
    std::string text;
    for (int i = 0;; ++i) {
      const std::string s = stanza("filler-" + std::to_string(i), "install ok installed") + "Description: x\n\n";
      // Stops before a stanza would pass the size, so the rest is never negative and is filled
      // with line feeds to the exact byte.
      if (text.size() + s.size() > size) break;
      text += s;
    }
    return text.append(size - text.size(), '\n');
  };
  const size_t piece = 64 << 10;
  struct Case {
    std::string name;
    std::string status;
    std::string verdict;
  };
  // In the second row the stanza starts 20 bytes before the piece ends; its first line takes 17,
  // so the cut falls three letters into "Status". In the third row the stanza's last line feed is
  // the final byte of the first piece and the blank line's is the first byte of the next. Where
  // the package appears twice, the first stanza decides. Without a stanza the version is empty,
  // which leaves the trailing space.
  const std::vector<Case> cases = {
      {"first", ours + "\n" + others(300000), "Valid 2:10.1.2.3-4"},
      {"across a piece's end", others(piece - 20) + ours + "\n" + others(1000), "Valid 2:10.1.2.3-4"},
      {"its blank line parted by a piece's end", others(piece - ours.size()) + ours + "\n" + others(5000),
       "Valid 2:10.1.2.3-4"},
      {"last, with no blank line after it", others(3 * piece + 7) + ours, "Valid 2:10.1.2.3-4"},
      {"a removed one before an installed one", stanza("browser", "deinstall ok config-files") + "\n" +
                                                    others(2 * piece) + ours,
       "NotInstalled 2:10.1.2.3-4"},
      {"none", others(2 * piece), "NotInstalled "},
      {"an empty file", "", "NotInstalled "},
  };
  for (const Case& c : cases) {
    writeFile(records->folder() + "/status", c.status);
    const int fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = platform::inspectPackagedFile(Context(), fd, exe, records->records());
    ::close(fd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status + " " + r->version, c.verdict) << c.name;
  }
}

// Waits until the kernel's coarse clock, which file change times come from, has left the tick
// in which path last changed: a proof is remembered only for files settled before it began.
void settle(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st;
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    for (;;) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // Equal times are not enough, as a later change within the same tick would get the same
      // stamp and go unnoticed.
      if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
        break;
      }
      ::sched_yield();
    }
  }
}

// Changes one byte of the file in place and puts its old modification time back: only the
// change time tells.
bool rewriteKeepingModificationTime(const std::string& path) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return false;
  {
    // Opened for reading and writing so that the file is not truncated. Byte 7 of "#!/bin/sh\n" is
    // the "s", so the text becomes "#!/bin/Xh\n" with its length still ten. The stream must be
    // closed before the times are put back, or its late write would move the modification time
    // again.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(7);
    f << "X";
  }
  // The change time cannot be set by a program, and utimensat itself moves it forward.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

TEST_F(BrowserPackageTest, AProofIsReadAgainWheneverAnIdentityChanged) {
  const FixturePackage package{"browser", "install ok installed", "2:10.1.2.3-4", {exe}, {{digest, exe}}};
  records->write({package});
  // The executable and the three record files behind its proof. All of them must be settled before
  // an inspection, or its proof would not be remembered.
  const std::vector<std::string> all = {exe, records->folder() + "/status", records->folder() + "/info/browser.list",
                                        records->folder() + "/info/browser.md5sums"};
  // The verdict and whether the whole file was read for it.
  auto check = [&]() -> std::string {
    settle(all);
    const int fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "open failed";
    auto r = platform::inspectPackagedFile(Context(), fd, exe, records->records());
    ::close(fd);
    if (!r) return "error: " + r.error().message();
    return r->status + (r->digestRead ? " read" : " not read");
  };
  // The starting point for the rows below: the first check reads the file, and the second relies
  // on the remembered digest.
  ASSERT_EQ(check(), "Valid read");
  ASSERT_EQ(check(), "Valid not read");

  auto touchRecord = [&](const std::string& name) {
    // The name is captured by copy because the returned function outlives the call that made it.
    return [&, name] {
      const std::string path = records->folder() + "/" + name;
      std::ifstream in(path, std::ios::binary);
      // The whole text is taken in before writeFile truncates the same file. The content ends up
      // unchanged, so only the file's times show that it was written.
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      writeFile(path, text);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // None of these changes alters a byte of content. They change times or the inode, and that alone
  // must cost a new reading.
  const std::vector<Case> cases = {
      {"file touched", [&] { ::utimensat(AT_FDCWD, exe.c_str(), nullptr, 0); }},
      {"file mode set again", [&] { ::chmod(exe.c_str(), 0755); }},
      {"file replaced by a copy",
       [&] {
         writeFile(base / "app/new", "#!/bin/sh\n", 0755);
         fs::rename(base / "app/new", exe);
       }},
      {"status rewritten", touchRecord("status")},
      {"list rewritten", touchRecord("info/browser.list")},
      {"digests rewritten", touchRecord("info/browser.md5sums")},
  };
  for (const Case& c : cases) {
    c.change();
    // A change costs one full reading; the check after it shows that the new proof is remembered
    // in turn.
    EXPECT_EQ(check(), "Valid read") << c.name;
    EXPECT_EQ(check(), "Valid not read") << c.name;
  }

  // Rewritten in place with its old modification time put back.
  ASSERT_TRUE(rewriteKeepingModificationTime(exe));
  EXPECT_EQ(check(), "HashMismatch read");
  EXPECT_EQ(check(), "HashMismatch read") << "a failed proof is never remembered";

  // A remembered digest spares only the reading: the owner and mode checks are made again.
  writeFile(exe, "#!/bin/sh\n", 0755);
  ASSERT_EQ(check(), "Valid read");
  ::chmod((base / "app").c_str(), 0775);
  // The folder's mode is no part of the remembered identities, so nothing is read again, and yet
  // the verdict changes.
  EXPECT_EQ(check(), "Unsafe not read");
  ::chmod((base / "app").c_str(), 0755);
  EXPECT_EQ(check(), "Valid not read");
}

#ifdef HALVESTRA_TEST_HOOKS
TEST_F(BrowserPackageTest, AProofKeptBetweenRunsSparesTheDigestOnlyWhileEverythingHolds) {
  records->write({FixturePackage{"browser", "install ok installed", "2:10.1.2.3-4", {exe}, {{digest, exe}}}});
  const std::string folder = base / "cache/halvestra";
  const std::string proofFile = folder + "/package-proofs";
  const std::vector<std::string> all = {exe, records->folder() + "/status", records->folder() + "/info/browser.list",
                                        records->folder() + "/info/browser.md5sums"};
  // A check as a new run makes it: nothing proven in this process, only what the file kept.
  auto checkInNewRun = [&]() -> std::string {
    settle(all);
    // With the proofs in memory dropped, "not read" can only come from the proof file.
    platform::forgetProofsOfThisRun();
    const int fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "open failed";
    auto r = platform::inspectPackagedFile(Context(), fd, exe, records->records(proofFile));
    ::close(fd);
    if (!r) return "error: " + r.error().message();
    return r->status + (r->digestRead ? " read" : " not read");
  };
  // Gives back the empty text when the file cannot be opened, so a row that searches it fails at
  // its own check.
  auto fileText = [&] {
    std::ifstream in(proofFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  ASSERT_EQ(checkInNewRun(), "Valid read");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The test never creates this folder or the proof file, so both modes are those the inspection
  // gave them. The mask drops the file type bits and keeps the permissions with the special bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(proofFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(checkInNewRun(), "Valid not read");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;  // for a change that keeps any proof from being kept or read
  };
  // Each row spoils either what was proven or the proof file itself. In both kinds the verdict
  // must stay "Valid" by way of a new reading, never by trust in what was kept.
  const std::vector<Case> cases = {
      {"executable touched", [&] { ::utimensat(AT_FDCWD, exe.c_str(), nullptr, 0); }, nullptr},
      {"digests rewritten",
       [&] {
         const std::string path = records->folder() + "/info/browser.md5sums";
         std::ifstream in(path, std::ios::binary);
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         writeFile(path, text);
       },
       nullptr},
      {"kept digest altered",
       [&] {
         std::string text = fileText();
         // The kept proof holds the digest as text, so another of the same 32 characters leaves
         // the line's shape intact and only its value wrong.
         const size_t at = text.find(digest);
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 32, std::string(32, 'a'));
         writeFile(proofFile, text, 0600);
       },
       nullptr},
      {"line cut short", [&] { writeFile(proofFile, fileText().substr(0, fileText().size() - 1), 0600); }, nullptr},
      {"file readable by others", [&] { ::chmod(proofFile.c_str(), 0644); }, nullptr},
      {"file replaced by a link",
       [&] {
         // The link leads to a correct proof with the right mode, so the link itself is the one
         // reason left to ignore it.
         const std::string real = base / "elsewhere";
         writeFile(real, fileText(), 0600);
         fs::remove(proofFile);
         fs::create_symlink(real, proofFile);
       },
       nullptr},
      {"folder writable by group", [&] { ::chmod(folder.c_str(), 0770); }, [&] { ::chmod(folder.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(checkInNewRun(), "Valid read") << c.name;
    // Only the group-writable folder needs an undo. While it lasts no proof is kept, so a second
    // check has to read the file as well.
    if (c.undo) {
      EXPECT_EQ(checkInNewRun(), "Valid read") << c.name << ": nothing is kept or read there";
      c.undo();
    }
    EXPECT_EQ(checkInNewRun(), "Valid not read") << c.name << ": the proof is kept";
  }

  // The owner search is spared only while no file list changed: a second package that comes to
  // list the path, new or by a list rewritten in place, makes the path owned by none alone.
  const std::string other = records->folder() + "/info/other.list";
  // This list does not name the executable, but its mere appearance could mean a new owner, so it
  // costs one reading.
  writeFile(other, "/.\n/usr\n", 0644);
  settle({other});
  EXPECT_EQ(checkInNewRun(), "Valid read");
  EXPECT_EQ(checkInNewRun(), "Valid not read");
  {
    // Appending keeps the inode, so the list is changed in place. The inner block closes the
    // stream before settle looks at the change time.
    std::ofstream(other, std::ios::binary | std::ios::app) << exe << "\n";
  }
  settle({other});
  // Two lists now name the path. The owner search fails before the digest matters, so the file is
  // not read.
  EXPECT_EQ(checkInNewRun(), "NotOwned not read");
  fs::remove(other);
  // Removing a list counts as a change too, so the owner search and the reading are made once
  // more.
  EXPECT_EQ(checkInNewRun(), "Valid read");
  EXPECT_EQ(checkInNewRun(), "Valid not read");

  // A kept digest spares only the reading: a file that no longer matches its record fails.
  ASSERT_TRUE(rewriteKeepingModificationTime(exe));
  EXPECT_EQ(checkInNewRun(), "HashMismatch read");
  EXPECT_EQ(checkInNewRun(), "HashMismatch read") << "a failed proof is never kept";
}
#endif

TEST(BrowserTrustTest, AnEndedTokenStopsTheInspection) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // The context has ended before the call, so the installed Chromium is refused although its
  // records are in order. The message joins this module's text to the context's own.
  auto b = inspectTrustedBrowser(ctx, kChromium, "chrome");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "browser signature/version inspection failed: context canceled");
}

TEST(BrowserDiscoveryTest, FirstProvenCandidateOfEachBrowserInOrder) {
  std::vector<std::string> asked;
  // Makes an inspection that accepts a single path and notes each question before answering,
  // refused ones included. The accepted path is copied because the returned function outlives the
  // call, while asked is shared with the test. No file is touched, so the installed browsers do
  // not matter.
  auto only = [&](std::string accepted) {
    return [&asked, accepted](const std::string& path, const std::string& id) -> Result<Browser> {
      asked.push_back(id + " " + path);
      if (path != accepted) return fail("browser signature invalid");
      return Browser{id, "Google Chrome", path, true, "1.2.3.4"};
    };
  };
  auto found = discoverBrowsersFrom(only(kChromium));
  // Chromium is accepted here, so every candidate before it has to be asked first, in table order,
  // and the edge entry keeps its fixed values.
  EXPECT_EQ(asked, (std::vector<std::string>{"edge /opt/microsoft/msedge/msedge", "chrome /opt/google/chrome/chrome",
                                             "chrome " + kChromium}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Browser{"edge", "Microsoft Edge", "", false, ""}));
  EXPECT_EQ(found[1], (Browser{"chrome", "Google Chrome", kChromium, true, "1.2.3.4"}));

  // Cleared so that the size below counts this search alone: one path for edge and the first one
  // for chrome.
  asked.clear();
  found = discoverBrowsersFrom(only("/opt/google/chrome/chrome"));
  EXPECT_EQ(asked.size(), 2u) << "a found chrome ends its search";
  EXPECT_TRUE(found[1].Available);

  // No candidate has this path, so both entries must come back as they were set up, in the same
  // order and unavailable.
  found = discoverBrowsersFrom(only("nothing"));
  EXPECT_EQ(found, (std::vector<Browser>{{"edge", "Microsoft Edge", "", false, ""},
                                         {"chrome", "Google Chrome", "", false, ""}}));
}

}  // namespace
}  // namespace halvestra
