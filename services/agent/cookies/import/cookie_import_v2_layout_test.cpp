// The original, published and partly removed trees of an exchange, and the marker contents.
#include "cookies/import/cookie_import_v2_layout.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cookies/documents/cookie_task_v2_labels.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Exercises the layout judgements on small in-memory trees, each a map from path to a short
// stand-alone content string, and the marker reader on real files in a temporary directory. The
// tree cases take their inputs from treesFor, which binds both trees by digests computed here, so
// a tree altered afterwards no longer fits its binding. A digest that cannot be computed is a test
// failure and yields an empty string.
std::string digest(const cookiePublicationDigest& tree) {
  auto d = cookieImportBackupV2Digest(cookieTaskV2TreeKind, tree);
  EXPECT_TRUE(d);
  return d ? *d : std::string();
}

struct exchangeTrees {
  cookiePublicationDigest original, published;
  cookieTaskV2BackupBinding backup;
  cookieTaskV2PublicationBinding publication;
};

// With a cookie database before the import, or without one (the import made it and "Default/").
exchangeTrees treesFor(bool hadDatabase) {
  exchangeTrees t;
  t.original = {{"Local State", "11"}, {"Default/Preferences", "22"}};
  if (hadDatabase) {
    t.original["Default/"] = "directory";
    t.original["Default/Cookies"] = "33";
  }
  t.published = t.original;
  t.published["Default/"] = "directory";
  t.published["Default/Cookies"] = "44";
  // Without a database the import also creates "Default/", so no original file may lie below it:
  // the original is "Local State" alone, and the published tree adds "Default/" and
  // "Default/Cookies".
  if (!hadDatabase) t.original.erase("Default/Preferences");
  if (!hadDatabase) t.published.erase("Default/Preferences");
  t.publication.cookieLocation = "Default/Cookies";
  t.publication.cookieSHA256 = "44";
  // The digests come after the last edit of either tree; an erase below this point would leave
  // them bound to trees that no longer exist.
  t.publication.treeSHA256 = digest(t.published);
  t.backup.originalTreeSHA256 = digest(t.original);
  if (hadDatabase) {
    t.backup.targetCookieLocation = "Default/Cookies";
    t.backup.targetCookieSHA256 = "33";
  }
  return t;
}

TEST(CookieImportV2Layout, TellsTheOriginalThePublishedAndAPartlyRemovedTreeApart) {
  for (const bool had : {true, false}) {
    const exchangeTrees t = treesFor(had);
    SCOPED_TRACE(had ? "database before the import" : "database made by the import");
    EXPECT_TRUE(cookieImportV2Published(t.original, t.published, t.publication));
    // The original is no published tree even though it is sound, because nothing was exchanged in
    // it.
    EXPECT_FALSE(cookieImportV2Published(t.original, t.original, t.publication));
    auto extra = t.published;
    extra["Default/Other"] = "55";
    EXPECT_FALSE(cookieImportV2Published(t.original, extra, t.publication));

    auto partial = t.published;
    partial.erase("Local State");
    EXPECT_TRUE(cookieImportV2CleanupSubset(t.original, partial, t.publication));
    // An empty tree is the end point of a removal, so it still counts as a subset.
    EXPECT_TRUE(cookieImportV2CleanupSubset(t.original, {}, t.publication));
    auto changed = partial;
    // The path is a published one but its content is "66" instead of "44", so matching names alone
    // must not pass.
    changed["Default/Cookies"] = "66";
    EXPECT_FALSE(cookieImportV2CleanupSubset(t.original, changed, t.publication));
    EXPECT_FALSE(cookieImportV2CleanupSubset(t.original, extra, t.publication));

    auto rebuilt = cookieImportV2OriginalTree(t.published, t.backup, t.publication);
    ASSERT_TRUE(rebuilt);
    // With a database "33" has to return in place of "44"; without one both "Default/" and
    // "Default/Cookies" have to go.
    EXPECT_EQ(*rebuilt, t.original);
    EXPECT_FALSE(cookieImportV2OriginalTree(extra, t.backup, t.publication));
  }
  exchangeTrees moved = treesFor(true);
  // The backup now names another cookie path than the publication, so the published tree cannot be
  // turned back.
  moved.backup.targetCookieLocation = "Default/Network/Cookies";
  EXPECT_FALSE(cookieImportV2OriginalTree(moved.published, moved.backup, moved.publication));
}

TEST(CookieImportV2Layout, MarkerHoldsTheSnapshotIdOrACutShortWriteOfIt) {
  testing::TempDir dir;
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string content;
    bool prefix, ok;
  };
  // The full marker is 33 bytes, 32 of id and one line feed. Five bytes pass only with the prefix
  // flag, while a second line feed makes 34 bytes and fails even with it.
  const Case cases[] = {
      {id + "\n", false, true},        {id + "\n", true, true},   {id + "\r\n", false, false},
      {id, false, false},              {id.substr(0, 5), true, true}, {"", true, true},
      {"", false, false},              {"fedcba", true, false},   {id + "\n\n", true, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/marker";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(static_cast<bool>(cookieImportV2ReadMarker(path, id, c.prefix)), c.ok)
        << "[" << c.content << "] prefix " << c.prefix;
  }
  // A missing marker differs from an empty one and is refused even where a prefix is allowed.
  EXPECT_FALSE(cookieImportV2ReadMarker(dir.path() + "/absent", id, true));
}

// Only a plain file is a marker: a pipe, a directory or a link in its place is refused at once,
// even where a cut-short (empty) marker would pass.
TEST(CookieImportV2Layout, MarkerThatIsNoPlainFileIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const std::string id = "0123456789abcdef0123456789abcdef";
  { std::ofstream(dir.join("real"), std::ios::binary) << id << "\n"; }
  // Opening a pipe without a writer for plain reading blocks, so a reader that does not guard
  // against it would hang here.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.join("directory"));
  // The link points at a valid marker, so its refusal can only come from being a link.
  std::filesystem::create_symlink(dir.join("real"), dir.join("link"));
  ASSERT_TRUE(cookieImportV2ReadMarker(dir.join("real"), id, true));
  for (const char* name : {"fifo", "directory", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cookieImportV2ReadMarker(dir.join(name), id, true));
  }
}

}  // namespace
}  // namespace halvestra
