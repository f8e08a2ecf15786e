// The profile tree digest and its comparison on small trees, and the verified publication copy.
#include "cookies/staging/cookie_publication_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cookies/store/chromium_store_test_support.h"
#include "core/ids.h"
#include "profiledata/profile_fs.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cookietest::putText;
using cookietest::sha256File;

// Shows the message instead of the code, and is used to explain a failed assertion.
std::string outcome(const Result<cookiePublicationDigest>& r) {
  if (r) return "ok";
  const apiError* a = findApiError(r.error());
  return a ? std::to_string(a->Status) + " " + a->Message : "plain";
}

TEST(CookiePublicationTree, DescribesEveryEntryAndNothingElse) {
  testing::TempDir dir;
  const std::string root = dir.join("root");
  // A root that does not exist and one that exists but is empty give the same empty map; neither
  // is an error.
  auto missing = cookiePublicationTree(Context(), root);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  fs::create_directory(root);
  auto empty = cookiePublicationTree(Context(), root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  putText(root + "/Default/Preferences", "{}");
  fs::create_directories(root + "/Default/Empty");
  auto tree = cookiePublicationTree(Context(), root);
  ASSERT_TRUE(tree) << outcome(tree);
  // The root itself has no entry, and keys are relative to it. The empty directory is listed as
  // well, so losing one would show up in a comparison.
  const cookiePublicationDigest want = {{"Default/", "directory"},
                                        {"Default/Empty/", "directory"},
                                        {"Default/Preferences", sha256File(root + "/Default/Preferences")}};
  EXPECT_EQ(*tree, want);

  // The link points to a regular file in the same directory and is refused all the same; it is not
  // followed and hashed under a second name.
  fs::create_symlink("Preferences", root + "/Default/link");
  EXPECT_FALSE(cookiePublicationTree(Context(), root));
  // Removed first, so that the next refusal can come from the fifo alone.
  fs::remove(root + "/Default/link");
  ASSERT_EQ(::mkfifo((root + "/Default/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(cookiePublicationTree(Context(), root));
}

// The files of a tree are hashed side by side: each digest still lands at its own name, and a
// walk that fails, or is cancelled, after many files answers as a walk in turn would.
TEST(CookiePublicationTree, ManyFilesKeepTheirOwnDigestsAndTheWalksRefusals) {
  testing::TempDir dir;
  const std::string root = dir.join("root");
  cookiePublicationDigest want;
  // Makes 6 × 25 = 150 files and builds the expected map alongside, with digests the test computes
  // one at a time.
  for (int d = 0; d < 6; ++d) {
    const std::string sub = "Default/d" + std::to_string(d);
    want[sub + "/"] = "directory";
    for (int f = 0; f < 25; ++f) {
      const std::string name = sub + "/f" + std::to_string(f);
      // Sizes from empty to past one read block, so that short and long hashes interleave.
      const size_t size = static_cast<size_t>((f * 37 + d) % 7) * 300001;
      // For d = 0 the factor runs 0, 2, 4, 6, 1, 3, 5 as f grows, giving sizes from 0 to 1,800,006
      // bytes. The letter differs between the files of a directory, and the size differs between
      // directories for the same f. Two files are therefore equal only when both are empty, and a
      // digest stored under the wrong name would show.
      putText(root + "/" + name, std::string(size, static_cast<char>('a' + f % 26)));
      want[name] = sha256File(root + "/" + name);
    }
  }
  want["Default/"] = "directory";
  auto tree = cookiePublicationTree(Context(), root);
  ASSERT_TRUE(tree) << outcome(tree);
  EXPECT_EQ(*tree, want);

  // The name sorts after the f files, and d5 after the other directories. The files themselves are
  // intact, so hashing those already listed brings up no failure that would take precedence over
  // the link's.
  fs::create_symlink("f0", root + "/Default/d5/z-link");
  auto linked = cookiePublicationTree(Context(), root);
  ASSERT_FALSE(linked);
  // The walk's own message has to come through unchanged, although the files were hashed after the
  // walk had stopped.
  EXPECT_EQ(linked.error().message(), "directory redirects through a link");
  // With the link gone, the error below can come from the cancelled context alone.
  fs::remove(root + "/Default/d5/z-link");

  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto cancelled = cookiePublicationTree(ctx, root);
  ASSERT_FALSE(cancelled);
  // The error must still be recognisable as a cancellation and not appear as the conflict for
  // changed files.
  EXPECT_TRUE(isContextError(cancelled.error()));
}

TEST(CookiePublicationTree, MatchAllowsOnlyTheDatabaseAndTheDirectoriesToIt) {
  const std::string db = "Default/Network/Cookies";
  // Holds neither the database nor its directory, so both count as additions in the cases below.
  const cookiePublicationDigest original = {{"Default/", "directory"}, {"Default/Preferences", "p"}};
  // Copies the original and then sets the given keys, so a case spells out just what it adds or
  // replaces.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> extra) {
    cookiePublicationDigest c = original;
    for (const auto& e : extra) c[e.first] = e.second;
    return c;
  };
  struct Case {
    const char* what;
    cookiePublicationDigest candidate;
    bool match;
  };
  // Starts from the accepted addition of database and directory, so that the altered Preferences
  // is the one reason left for a refusal. The map named lost is built in the same way.
  cookiePublicationDigest changed = with({{db, "c"}, {"Default/Network/", "directory"}});
  changed["Default/Preferences"] = "q";
  cookiePublicationDigest lost = with({{db, "c"}, {"Default/Network/", "directory"}});
  lost.erase("Default/Preferences");
  // The journal is refused although it lies in the new directory: its key has no trailing slash,
  // so it cannot pass as a directory on the way to the database.
  const std::vector<Case> cases = {
      {"new database in a new directory", with({{db, "c"}, {"Default/Network/", "directory"}}), true},
      {"journal beside it", with({{db, "c"}, {"Default/Network/", "directory"}, {db + "-journal", "j"}}), false},
      {"no database", with({{"Default/Network/", "directory"}}), false},
      {"empty digest value", with({{db, ""}, {"Default/Network/", "directory"}}), false},
      {"another file changed", changed, false},
      {"another file gone", lost, false},
      {"a directory not on the way", with({{db, "c"}, {"Default/Network/", "directory"}, {"Default/Other/", "directory"}}),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(cookiePublicationTreeMatches(original, c.candidate, db), c.match) << c.what;
  // The original may hold the database already, with another digest.
  cookiePublicationDigest before = with({{db, "old"}, {"Default/Network/", "directory"}});
  // The comparison skips the value at the location, so "old" against "new" is accepted there while
  // the other entries must still agree.
  EXPECT_TRUE(cookiePublicationTreeMatches(before, with({{db, "new"}, {"Default/Network/", "directory"}}), db));
}

// Counts the directory flushes and renames the copy makes.
class CountingOps : public ProfileFileOps {
 public:
  // Notes the step and then calls the base class, so the rename really happens and the target can
  // be checked afterwards. Keeping just the last part of the path makes the entry independent of
  // the temporary directory.
  Result<void> renameReplacing(const std::string& from, const std::string& to) override {
    steps.push_back("rename " + fs::path(to).filename().string());
    return ProfileFileOps::renameReplacing(from, to);
  }
  Result<void> syncDirectory(const std::string& dir) override {
    steps.push_back("sync " + fs::path(dir).filename().string());
    return ProfileFileOps::syncDirectory(dir);
  }
  // Both operations append to this one list, so it shows their order as well as their number.
  std::vector<std::string> steps;
};

TEST(CookiePublicationCopy, CopiesOnlyWhatReproducesTheDigestAndMakesTheNameDurable) {
  testing::TempDir dir;
  // A store made by Chromium is needed because the copy must be readable as a cookie database,
  // which arbitrary bytes would not be.
  const std::string source = cookietest::chromiumStore();
  const std::string target = dir.join("Default/Cookies");
  fs::create_directories(dir.join("Default"));
  // Known content in the target, so that the refused copy can be shown to have left it alone.
  putText(target, "old");
  // A wrong digest leaves the target and no temporary file behind.
  auto wrong = copyCookiePublicationFile(Context(), source, target, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(findApiError(wrong.error())->Message, "Cookie 发布复制校验失败，原环境未修改");
  { std::ifstream in(target); std::string s; in >> s; EXPECT_EQ(s, "old"); }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.join("Default"))) names.push_back(e.path().filename().string());
  // Exactly one name may remain; a temporary file left behind would appear as a second.
  EXPECT_EQ(names, std::vector<std::string>{"Cookies"});

  // The expected digest is the right one here, so the refusal is due to the missing source.
  auto unreadable = copyCookiePublicationFile(Context(), dir.join("missing"), target, sha256File(source));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(findApiError(unreadable.error())->Message, "Cookie 发布文件不可读取");

  CountingOps ops;
  setProfileFileOpsForTesting(&ops);
  auto copied = copyCookiePublicationFile(Context(), source, target, sha256File(source));
  // Put back before the assertion, because a failing ASSERT_TRUE returns from the test at once and
  // would leave the global pointer aimed at a destroyed local object.
  setProfileFileOpsForTesting(nullptr);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(sha256File(target), sha256File(source));
  // The order is the point: syncing the directory before the rename would not make the new name
  // durable.
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"rename Cookies", "sync Default"}));
}

}  // namespace
}  // namespace halvestra
