/*
 * Checks the entry examinations and ReadOnlyFile against real files, links and a pipe in a
 * temporary directory. One test runs a table of paths through the three examinations by name, one
 * compares a status taken in several ways with the system's own, and one covers what a read-only
 * open refuses, accepts and reads. Failures are judged by their payload and by how their text
 * begins.
 */
#include "internal/platform/data_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace halvestra::platform {
namespace {

using halvestra::testing::TempDir;

// The callers that must tell a missing entry from one they cannot reach (a path through a file)
// ask the examinations that keep the two apart; entryStatus answers Absent for both.
TEST(EntryStatusTest, ExistingExaminationsTellAMissingEntryFromAPathThroughAFile) {
  TempDir dir;
  const std::string file = dir.join("file");
  { std::ofstream(file) << "bytes"; }
  std::filesystem::create_symlink(file, dir.join("link"));
  // The target is not created, so the link is found when examined itself and missing when
  // followed.
  std::filesystem::create_symlink(dir.join("nowhere"), dir.join("dangling"));
  enum class Is { Found, NotFound, Failed };
  // The existing pair is expected of existingEntryStatus and the followed pair of
  // followedEntryStatus. A kind is compared only where the outcome is Found.
  struct Case {
    std::string path;
    Is existing;
    EntryKind existingKind;
    Is followed;
    EntryKind followedKind;
  } cases[] = {
      {file, Is::Found, EntryKind::Regular, Is::Found, EntryKind::Regular},
      {dir.join("link"), Is::Found, EntryKind::Link, Is::Found, EntryKind::Regular},
      {dir.join("dangling"), Is::Found, EntryKind::Link, Is::NotFound, EntryKind::Absent},
      {dir.path(), Is::Found, EntryKind::Directory, Is::Found, EntryKind::Directory},
      {dir.join("missing"), Is::NotFound, EntryKind::Absent, Is::NotFound, EntryKind::Absent},
      {file + "/below", Is::Failed, EntryKind::Absent, Is::Failed, EntryKind::Absent},
  };
  // A fatal assertion returns from the lambda only, so the other examinations and cases still run.
  auto check = [](const Result<EntryStatus>& st, Is is, EntryKind kind, const std::string& path) {
    if (is == Is::Found) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st->kind, kind);
      return;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(isFileNotFound(st.error()), is == Is::NotFound);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // system's reason open.
    EXPECT_EQ(st.error().message().rfind("examine " + path + ": ", 0), 0u) << st.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    check(existingEntryStatus(c.path), c.existing, c.existingKind, c.path);
    check(followedEntryStatus(c.path), c.followed, c.followedKind, c.path);
    auto plain = entryStatus(c.path);
    ASSERT_TRUE(plain);
    // entryStatus does not follow links, so it is held against the existing column: the dangling
    // link counts as present, while NotFound and Failed both come out as Absent.
    EXPECT_EQ(plain->kind == EntryKind::Absent, c.existing != Is::Found);
  }
  auto worded = existingEntryStatus(dir.join("missing"), "look at the marker");
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().message(), "look at the marker: No such file or directory");
}

// The identity a holder compares later: the same device, inode, owner, size and times, to the
// nanosecond, whether taken by name or through the held descriptor.
TEST(EntryStatusTest, ByNameAndThroughTheHandleAgreeWithTheSystemToTheNanosecond) {
  TempDir dir;
  const std::string file = dir.join("file");
  { std::ofstream(file) << "twelve bytes"; }
  // Access time first, then modification time. They differ in seconds and nanoseconds, so a status
  // that mixed them up would fail below.
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000001, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);

  auto opened = ReadOnlyFile::open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  auto byHandle = handleStatus(opened->fd(), "examine the held file");
  ASSERT_TRUE(byHandle) << byHandle.error().message();
  auto byName = existingEntryStatus(file);
  ASSERT_TRUE(byName) << byName.error().message();
  // Through the held descriptor, by name, and as recorded when the file was opened.
  const EntryStatus* seen[] = {&*byHandle, &*byName, &opened->status()};
  for (const EntryStatus* got : seen) {
    EXPECT_EQ(got->kind, EntryKind::Regular);
    EXPECT_EQ(got->device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(got->inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(got->owner, static_cast<uint32_t>(st.st_uid));
    // The text counts itself: six letters, a space and five letters make 12 bytes.
    EXPECT_EQ(got->size, 12);
    EXPECT_EQ(got->mtime, 1700000001);
    EXPECT_EQ(got->mtimeNsec, 987654321);
    // utimensat cannot choose the change time, so the expected value comes from lstat, called
    // after the times were set.
    EXPECT_EQ(got->ctime, st.st_ctim.tv_sec);
    EXPECT_EQ(got->ctimeNsec, st.st_ctim.tv_nsec);
  }
  // No open file has the descriptor -1, so fstat must fail, and the text must begin with the
  // caller's words.
  auto gone = handleStatus(-1, "examine the held file");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("examine the held file: ", 0), 0u);
}

// A read-only open never follows a link and never waits on a pipe; its failures read as the
// caller words them, with the payload that tells a missing file and a link apart.
TEST(ReadOnlyFileTest, RefusesALinkAndDoesNotWaitOnAPipe) {
  TempDir dir;
  const std::string file = dir.join("file");
  { std::ofstream(file) << "content"; }
  std::filesystem::create_symlink(file, dir.join("link"));
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  const ReadOnlyFile::FailureTexts texts{"open the settings", "stat the settings"};

  auto link = ReadOnlyFile::open(dir.join("link"), texts);
  ASSERT_FALSE(link);
  EXPECT_TRUE(is<LinkRefused>(link.error()));
  EXPECT_FALSE(isFileNotFound(link.error()));
  EXPECT_EQ(link.error().message().rfind("open the settings: ", 0), 0u) << link.error().message();

  // Unlike existingEntryStatus, open reports a path through a file as not found as well.
  for (const std::string& missing : {dir.join("missing"), file + "/below"}) {
    auto absent = ReadOnlyFile::open(missing, texts);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(isFileNotFound(absent.error())) << missing;
    EXPECT_FALSE(is<LinkRefused>(absent.error()));
  }

  // Nothing has the pipe open for writing, so a blocking open would hang the test here. The open
  // succeeds, and the kind is what tells the caller that this is no regular file.
  auto fifo = ReadOnlyFile::open(dir.join("fifo"), texts);
  ASSERT_TRUE(fifo) << fifo.error().message();
  EXPECT_EQ(fifo->status().kind, EntryKind::Other);

  auto opened = ReadOnlyFile::open(file, texts);
  ASSERT_TRUE(opened);
  // Takes four of the seven bytes of "content"; readAtMost goes on from that offset and returns
  // the other three.
  uint8_t buf[4];
  auto n = opened->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "cont");
  auto rest = opened->readAtMost(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "ent");
}

}  // namespace
}  // namespace halvestra::platform
