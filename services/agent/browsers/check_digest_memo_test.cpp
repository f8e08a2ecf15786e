/*
 * Runs the memo against real files in temporary directories, with hash functions that count their
 * calls and return the file's content in place of a digest. The call count shows whether a file
 * was read again, and the returned text shows whether the answer was stale. The cases go from one
 * thread to many askers of one file, and then to the loop that reads ahead of its targets.
 */
#include "browsers/check_digest_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Owns one descriptor and closes it on destruction; a failed open leaves -1, which is not closed.
// It is copyable by default, and a copy would close the same descriptor twice, so it is built in
// place.
struct HeldFile {
  explicit HeldFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HeldFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A hash that counts its calls and gives the file's content, so that a stale digest shows.
struct CountingHash {
  std::string path;
  std::atomic<int> calls{0};
  CheckDigestMemo::Hash fn() {
    // The returned function keeps a pointer to this object, which must outlive each use of it. The
    // counter is atomic because several threads may run the function at once.
    return [this]() -> Result<std::string> {
      ++calls;
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
  }
};

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Moves the file's change time, and nothing else, by changing its mode until the clock ticks.
void touchChangeTime(const std::string& path) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  struct stat now = before;
  // One chmod may fall in the same clock tick as the earlier change and leave ctime as it was, so
  // the mode alternates between 0600 and 0640 until stat shows a new time.
  for (mode_t mode = 0600; now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
       mode = mode == 0600 ? 0640 : 0600) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
  }
  // Puts the permission bits back; the mask drops the file type bits that st_mode also carries.
  ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777), 0);
}

TEST(CheckDigestMemo, HashesOneIdentityOnceWithinAPassAndAgainInTheNext) {
  testing::TempDir dir;
  const std::string file = dir.join("browser");
  writeFile(file, "program");
  CountingHash hash{file};
  HeldFile a(file), b(file);  // two holds of one file: one identity
  CheckDigestMemo pass;
  // The second descriptor comes from a separate open, yet device, inode, size and times agree, so
  // the three asks cost one hash.
  for (int fd : {a.fd, b.fd, a.fd}) {
    auto d = pass.digest(fd, hash.fn());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, "program");
  }
  EXPECT_EQ(hash.calls, 1);

  // A new memo starts with no entries, so the unchanged file is hashed again and the count reaches
  // 2.
  CheckDigestMemo next;
  ASSERT_TRUE(next.digest(a.fd, hash.fn()));
  EXPECT_EQ(hash.calls, 2);
}

TEST(CheckDigestMemo, ReadsAgainOnceTheHeldFileMovesInAnyPartOfItsIdentity) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string after;
  } cases[] = {
      {"rewritten, longer", [](const std::string& p) { writeFile(p, "program v2"); }, "program v2"},
      {"rewritten at the same size, its modification time put back",
       [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // Both texts are 7 bytes long, so size cannot tell them apart. With the modification time
         // restored below, only the change time is left to reveal the rewrite.
         writeFile(p, "PROGRAM");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         // Makes sure ctime differs from the value the first digest was kept under, even on a
         // coarse clock.
         touchChangeTime(p);
       },
       "PROGRAM"},
      {"mode changed and back", [](const std::string& p) { touchChangeTime(p); }, "program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.join("browser");
    writeFile(file, "program");
    CountingHash hash{file};
    HeldFile held(file);
    CheckDigestMemo pass;
    ASSERT_TRUE(pass.digest(held.fd, hash.fn()));
    c.change(file);
    auto again = pass.digest(held.fd, hash.fn());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c.after);
    // One hash before the change and one after it. In the last case the content is the same, so
    // this count is the only sign of the second read.
    EXPECT_EQ(hash.calls, 2);
  }
}

TEST(CheckDigestMemo, KeepsNoFailureAndNoDigestOfAFileThatChangedWhileRead) {
  testing::TempDir dir;
  const std::string file = dir.join("browser");
  writeFile(file, "program");
  HeldFile held(file);
  CheckDigestMemo pass;
  int calls = 0;
  // The failed ask must remove its entry, or the next ask on this same thread would wait for a
  // result nobody is producing.
  auto failing = [&]() -> Result<std::string> {
    ++calls;
    return fail("read error");
  };
  EXPECT_FALSE(pass.digest(held.fd, failing));
  auto changing = [&]() -> Result<std::string> {
    ++calls;
    // Grows the file from 7 to 28 bytes during the hash, so the identity taken afterwards differs
    // whatever the clock resolution. The text returned below is the old content and must not be
    // handed out.
    writeFile(file, "program, rewritten meanwhile");
    return std::string("program");
  };
  auto changed = pass.digest(held.fd, changing);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "a held file changed while it was hashed");
  CountingHash hash{file};
  auto d = pass.digest(held.fd, hash.fn());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "program, rewritten meanwhile");
  // The failing and the changing hash ran once each; neither result was reused.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(hash.calls, 1);
}

TEST(CheckDigestMemo, ConcurrentAsksOfOneFileShareOneRead) {
  testing::TempDir dir;
  const std::string file = dir.join("browser");
  writeFile(file, "program");
  CountingHash hash{file};
  CheckDigestMemo pass;
  constexpr int kAskers = 12;
  Latch go;
  std::vector<std::string> got(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      // Each thread opens the file itself, so sharing has to come from the file's identity and not
      // from the descriptor number.
      HeldFile held(file);
      // Holds the askers back until all threads exist, which makes their asks likely to overlap.
      go.wait();
      auto d = pass.digest(held.fd, hash.fn());
      // Each thread writes only its own element, and the vector is not resized meanwhile, so no
      // lock is needed; join makes the values visible to the checks.
      got[i] = d ? *d : "failed: " + d.error().message();
    });
  }
  go.trigger();
  for (std::thread& t : askers) t.join();
  for (const std::string& d : got) EXPECT_EQ(d, "program");
  EXPECT_EQ(hash.calls, 1);
}

TEST(CheckDigestMemo, ReadsEachDistinctFileAheadOnceAndAnswersTheTargetsFirstFailure) {
  testing::TempDir dir;
  writeFile(dir.join("chrome"), "chrome");
  writeFile(dir.join("edge"), "edge");
  CountingHash chrome{dir.join("chrome")}, edge{dir.join("edge")};
  HeldFile c1(dir.join("chrome")), c2(dir.join("chrome")), e1(dir.join("edge"));
  struct Target {
    int fd;
    CountingHash* hash;
    bool fails;
  };
  // Five targets name two files, and c2 is a second hold of chrome, so only two reads go ahead.
  // Targets 2 and 4 fail, and the lower index must be the one reported.
  const std::vector<Target> targets = {{c1.fd, &chrome, false}, {e1.fd, &edge, false}, {c2.fd, &chrome, true},
                                       {c1.fd, &chrome, false}, {e1.fd, &edge, true}};
  std::vector<HeldRead> ahead;
  for (const Target& t : targets) ahead.push_back({t.fd, t.hash->fn()});
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "running");
    // The counters outlive a round, so they start from zero each time, as the memo is made anew.
    chrome.calls = edge.calls = 0;
    auto [ctx, cancel] = withCancel(Context::background());
    if (cancelled) cancel();
    CheckDigestMemo pass;
    std::atomic<int> ran{0};
    auto r = parallelForReadingAhead(ctx, pass, ahead, targets.size(), [&](size_t i) -> Result<void> {
      ++ran;
      auto d = pass.digest(targets[i].fd, targets[i].hash->fn());
      if (!d) return fail(d.error());
      if (targets[i].fails) return fail("target " + std::to_string(i));
      return {};
    });
    ASSERT_FALSE(r);
    if (cancelled) {
      EXPECT_TRUE(isContextError(r.error()));
      // With the context cancelled before the loop starts, no target runs and the error is the
      // context's own.
      EXPECT_EQ(ran, 0);
      continue;
    }
    EXPECT_EQ(r.error().message(), "target 2");
    EXPECT_EQ(chrome.calls, 1);
    EXPECT_EQ(edge.calls, 1);
  }
}

TEST(CheckDigestMemo, AReadAheadThatFailsLeavesTheReadToTheTarget) {
  testing::TempDir dir;
  const std::string file = dir.join("browser");
  writeFile(file, "program");
  HeldFile held(file);
  CountingHash hash{file};
  int aheadCalls = 0;
  // Fails without reading, so the content the target gets can only come from its own hash. The
  // loop must still succeed.
  const std::vector<HeldRead> ahead = {{held.fd, [&]() -> Result<std::string> {
                                          ++aheadCalls;
                                          return fail("read error");
                                        }}};
  CheckDigestMemo pass;
  std::string got;
  auto r = parallelForReadingAhead(Context::background(), pass, ahead, 1, [&](size_t) -> Result<void> {
    auto d = pass.digest(held.fd, hash.fn());
    if (!d) return fail(d.error());
    got = *d;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, "program");
  EXPECT_EQ(aheadCalls, 1);
  EXPECT_EQ(hash.calls, 1);
}

}  // namespace
}  // namespace halvestra
