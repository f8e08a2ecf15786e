#include "internal/platform/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"

namespace halvestra::platform {
namespace {

using halvestra::testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WriteDurableFileTest, CreatesOwnerOnlyFileWithTheBytes) {
  TempDir dir;
  const std::string path = dir.join("manifest.json");
  const std::string bytes("{\n  \"a\": 1\n}\n\0tail", 18);
  ASSERT_TRUE(writeDurableFile(path, bytes));
  EXPECT_EQ(readAll(path), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Neither a file nor a link of that name is ever written through.
TEST(WriteDurableFileTest, RefusesAnExistingNameAndLeavesItUntouched) {
  TempDir dir;
  const std::string existing = dir.join("existing");
  { std::ofstream(existing) << "keep"; }
  const std::string target = dir.join("target");
  { std::ofstream(target) << "keep too"; }
  const std::string link = dir.join("link");
  std::filesystem::create_symlink(target, link);
  const std::string dangling = dir.join("dangling");
  std::filesystem::create_symlink(dir.join("nowhere"), dangling);

  for (const std::string& path : {existing, link, dangling}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(writeDurableFile(path, "new"));
  }
  EXPECT_EQ(readAll(existing), "keep");
  EXPECT_EQ(readAll(target), "keep too");
  EXPECT_FALSE(std::filesystem::exists(dir.join("nowhere")));
}

// Creations through a held directory land in it and never through a link: the directory itself
// is refused when its name is a link, and an existing name or a link at the new name is refused
// without touching what it names.
TEST(HeldDirectoryTest, CreatesOnlyNewNamesInTheDirectoryItHolds) {
  TempDir dir;
  const std::string held = dir.join("held");
  std::filesystem::create_directory(held);
  std::filesystem::create_directory(dir.join("elsewhere"));
  std::filesystem::create_directory_symlink(held, dir.join("link-to-held"));
  EXPECT_FALSE(openDirectoryHandle(dir.join("link-to-held")));

  auto handle = openDirectoryHandle(held);
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(makeDirectoryAt(*handle, "sub", held + "/sub"));
  auto file = createExclusiveFileAt(*handle, "file", held + "/file");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->close(held + "/file"));
  struct stat st {};
  ASSERT_EQ(::stat((held + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((held + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::filesystem::create_directory_symlink(dir.join("elsewhere"), held + "/to-elsewhere");
  { std::ofstream(dir.join("elsewhere/target")) << "keep"; }
  std::filesystem::create_symlink(dir.join("elsewhere/target"), held + "/to-target");
  for (const std::string name : {"sub", "file", "to-elsewhere", "to-target"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(makeDirectoryAt(*handle, name, held + "/" + name));
    auto again = createExclusiveFileAt(*handle, name, held + "/" + name);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("create " + held + "/" + name + ": "), std::string::npos);
  }
  EXPECT_EQ(readAll(dir.join("elsewhere/target")), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.join("elsewhere")),
                          std::filesystem::directory_iterator()),
            1);
}

// Times before 1970 keep their nanoseconds, and a link gets its own times, never its target's.
TEST(HeldDirectoryTest, SetsTimesToTheNanosecondWithoutFollowingALink) {
  TempDir dir;
  const std::string file = dir.join("file");
  { std::ofstream(file) << "x"; }
  const std::string link = dir.join("link");
  std::filesystem::create_symlink(file, link);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const struct {
    int64_t nanos;
    time_t sec;
    long nsec;
  } cases[] = {{1700000000123456789, 1700000000, 123456789}, {-1500000001, -2, 499999999}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    ASSERT_TRUE(setEntryTimes(link, c.nanos));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
    EXPECT_EQ(st.st_atim.tv_sec, c.sec);
    EXPECT_EQ(st.st_atim.tv_nsec, c.nsec);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// What the callers tell apart: a file that could not be opened for its flush, and a name that
// a second link would take.
TEST(DurableFilesTest, FailuresCarryWhatTheCallerTellsApart) {
  TempDir dir;
  const std::string file = dir.join("file");
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(flushFile(file));
  auto missing = flushFile(dir.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(findPayload<FileUnopened>(missing.error()), nullptr);
  std::filesystem::create_symlink(file, dir.join("link"));
  auto throughLink = flushFile(dir.join("link"));
  ASSERT_FALSE(throughLink);
  EXPECT_NE(findPayload<FileUnopened>(throughLink.error()), nullptr);

  EXPECT_TRUE(linkWithoutFollowing(file, dir.join("second")));
  auto taken = linkWithoutFollowing(file, dir.join("second"));
  ASSERT_FALSE(taken);
  EXPECT_NE(findPayload<NameTaken>(taken.error()), nullptr);
  auto absent = linkWithoutFollowing(dir.join("missing"), dir.join("third"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(findPayload<NameTaken>(absent.error()), nullptr);
}

// Each write gets a name of its own beside the others, owner-only, with every byte; a directory
// that is not there fails before anything is made.
TEST(WriteDurableFileTest, TemporaryFilesTakeFreshNamesInTheirDirectory) {
  TempDir dir;
  auto first = writeDurableTemporaryFile(dir.path(), ".halvestra-test-", "one");
  auto second = writeDurableTemporaryFile(dir.path(), ".halvestra-test-", "two");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  for (const auto& [path, bytes] : {std::pair{*first, "one"}, std::pair{*second, "two"}}) {
    EXPECT_EQ(path.rfind(dir.path() + "/.halvestra-test-", 0), 0u) << path;
    EXPECT_EQ(path.size(), dir.path().size() + 1 + std::string(".halvestra-test-").size() + 6);
    EXPECT_EQ(readAll(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  auto missing = writeDurableTemporaryFile(dir.join("missing"), ".halvestra-test-", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create temporary file in " + dir.join("missing") + ": No such file or directory");
}

// A removal takes the one name it is given: a link goes and what it leads to stays, a directory
// goes only while it is empty, and a failure names the path.
TEST(DurableFilesTest, RemovalsTakeOnlyTheNameTheyAreGiven) {
  TempDir dir;
  const std::string target = dir.join("target");
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, dir.join("link"));
  ASSERT_TRUE(removeFile(dir.join("link")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.join("link")));
  EXPECT_EQ(readAll(target), "keep");
  auto again = removeFile(dir.join("link"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "remove " + dir.join("link") + ": No such file or directory");

  const std::string full = dir.join("full");
  ASSERT_TRUE(createPrivateDirectory(full));
  { std::ofstream(full + "/inside") << "x"; }
  EXPECT_FALSE(removeEmptyDirectory(full));
  EXPECT_EQ(readAll(full + "/inside"), "x");
  ASSERT_TRUE(removeFile(full + "/inside"));
  EXPECT_TRUE(removeEmptyDirectory(full));
  EXPECT_FALSE(std::filesystem::exists(full));
  EXPECT_FALSE(removeFile(dir.path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

Result<void> opened(Result<FileHandle> handle) {
  if (!handle) return fail(handle.error());
  return {};
}

// Where a caller names what it makes, the failure reads in its words; where it does not, the
// path stands in the text.
TEST(DurableFilesTest, CreationFailuresReadInTheCallersWords) {
  TempDir dir;
  const std::string taken = dir.join("taken");
  ASSERT_TRUE(createPrivateDirectory(taken));
  struct Case {
    Result<void> got;
    std::string text;
  } cases[] = {
      {createPrivateDirectory(taken), "create " + taken + ": File exists"},
      {createPrivateDirectory(taken, "the restore stage"), "create the restore stage: File exists"},
      {ensurePrivateDirectory(dir.join("a/b"), "user-data folder"), "create user-data folder: No such file or directory"},
      {opened(createExclusiveFile(taken, "the publication file")), "create the publication file: File exists"},
      {opened(openFileForUpdate(dir.join("none"), "open the copy")), "open the copy: No such file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.text);
  }
  EXPECT_TRUE(ensurePrivateDirectory(taken, "user-data folder"));
}

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A handle is the one owner of its descriptor: a move hands it on and leaves the source empty,
// the destructor and a move onto a holding handle close what they drop, and a second close
// passes.
TEST(FileHandleTest, ClosesWhatItOwnsOnEveryPath) {
  TempDir dir;
  auto created = [&](const std::string& name) {
    auto h = createExclusiveFile(dir.join(name));
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : FileHandle();
  };
  int first = -1;
  {
    FileHandle a = created("a");
    first = a.fd();
    ASSERT_TRUE(descriptorOpen(first));
    FileHandle b(std::move(a));
    EXPECT_EQ(a.fd(), -1);
    EXPECT_EQ(b.fd(), first);
    EXPECT_TRUE(a.close());
    EXPECT_TRUE(descriptorOpen(first));
  }
  EXPECT_FALSE(descriptorOpen(first));

  FileHandle held = created("b");
  const int dropped = held.fd();
  FileHandle next = created("c");
  const int kept = next.fd();
  held = std::move(next);
  EXPECT_FALSE(descriptorOpen(dropped));
  EXPECT_EQ(next.fd(), -1);
  EXPECT_EQ(held.fd(), kept);
  ASSERT_TRUE(held.close());
  EXPECT_EQ(held.fd(), -1);
  EXPECT_FALSE(descriptorOpen(kept));
  EXPECT_TRUE(held.close());
  EXPECT_TRUE(held.close("the copy"));
}

// A close that fails says so in the caller's words, or as "close" where the caller names
// nothing, and leaves the handle empty.
TEST(FileHandleTest, ReportsAFailedCloseInTheCallersWords) {
  TempDir dir;
  struct Case {
    std::string shown;
    std::string text;
  } cases[] = {
      {"", "close: Bad file descriptor"},
      {"the archive", "close the archive: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = createExclusiveFile(dir.join("f" + std::to_string(c.shown.size())));
    ASSERT_TRUE(h);
    // The descriptor goes behind the handle's back, so that the handle's own close fails.
    ASSERT_EQ(::close(h->fd()), 0);
    auto closed = c.shown.empty() ? h->close() : h->close(c.shown);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), c.text);
    EXPECT_EQ(h->fd(), -1);
    EXPECT_TRUE(h->close());
  }
}

}  // namespace
}  // namespace halvestra::platform
