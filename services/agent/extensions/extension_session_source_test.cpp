/*
 * Builds small real folders in a temporary directory and checks which of them the source walk
 * accepts, in what order it lists their entries and what text its digest hashes. The path,
 * clean-path and manifest rules are also called directly with tables of strings, without touching
 * the disk. Most tests run a table of cases through one loop, and the case's label, path or index
 * is printed on failure. The change tests follow the life of a source in order: open, verify,
 * alter the folder, verify again, close.
 */
#include "extensions/extension_session_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/codec.h"
#include "internal/base/context.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// The limit cases below count with this text's 52 bytes, so they take its size from the string
// instead of repeating the number.
const std::string kManifest = R"({"manifest_version":3,"name":"Tiny","version":"1.0"})";

// Missing parent folders are created and an existing file is truncated in place. The stream is a
// temporary, so it is flushed and closed before the function returns.
void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of the given size without writing its bytes (sparse: reads give zeros).
void sizedFile(const std::string& path, int64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  // resize_file needs an existing file, so an empty one is created and closed first.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

// Reduces an open to accepted or refused; which rule refused the folder is not visible to the
// caller.
bool opens(const std::string& root) { return openExtensionSessionSource(Context(), root).has_value(); }

TEST(ExtensionSessionSource, DigestOfTheSmallestFolderIsTheDocumentedText) {
  testing::TempDir t;
  const std::string root = t.join("ext");
  std::string manifest = kManifest;
  // Trailing spaces are valid JSON whitespace, so the manifest still parses while its size becomes
  // the fixed 100 that the expected text contains.
  manifest.resize(100, ' ');
  writeFile(root + "/manifest.json", manifest);
  auto source = openExtensionSessionSource(Context(), root);
  ASSERT_TRUE(source) << source.error().message();
  // The arrays follow each other with no separator: first the root, with size 0 and an empty
  // digest, then the manifest. Any change to this format changes the digest of the same folder.
  const std::string text = R"([".",true,0,""]["manifest.json",false,100,")" + sha256Hex(manifest) + "\"]";
  EXPECT_EQ(extensionSessionDigestText((*source)->entries), text);
  EXPECT_EQ((*source)->digest, sha256Hex(text));
  EXPECT_EQ((*source)->name, "Tiny");
  EXPECT_EQ((*source)->version, "1.0");
  // Comes last because closing empties the entry list that the checks above read.
  EXPECT_TRUE((*source)->close());
  EXPECT_TRUE((*source)->entries.empty());
}

TEST(ExtensionSessionSource, WalkOrderAndAmpersandEscape) {
  testing::TempDir t;
  const std::string root = t.join("ext");
  writeFile(root + "/manifest.json", kManifest);
  writeFile(root + "/b/z.js", "z");
  writeFile(root + "/a&b.js", "ab");
  writeFile(root + "/B.css", "c");
  auto source = openExtensionSessionSource(Context(), root);
  ASSERT_TRUE(source) << source.error().message();
  std::vector<std::string> paths;
  for (const auto& e : (*source)->entries) paths.push_back(e.path);
  // Names sort by byte value, so "B.css" (0x42) precedes "a&b.js" (0x61), and a directory comes
  // directly before its contents. The files were created in another order, so creation order
  // cannot produce this result.
  EXPECT_EQ(paths, (std::vector<std::string>{".", "B.css", "a&b.js", "b", "b/z.js", "manifest.json"}));
  const std::string text = extensionSessionDigestText((*source)->entries);
  EXPECT_NE(text.find(R"(["a\u0026b.js",false,2,")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(["b",true,0,""])"), std::string::npos) << text;
}

TEST(ExtensionSessionSource, PathRule) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Device names are compared without regard to case and by the part before the first dot, so
  // "Com1.js" and "lpt9.txt.map" are refused while "com10" passes. The limits are tested on both
  // sides: 100 and 101 bytes in a component, and 16 components (a to p) against 17 (a to q).
  const std::vector<Case> cases = {
      {"a.js", true},        {"dir/a b.js", true},      {"a&b.js", true},          {"01.x", true},
      {"aux.js", false},     {"com1", false},           {"Com1.js", false},        {"lpt9.txt.map", false},
      {"CONIN$", false},     {"clock$.x", false},       {"com10", true},           {"a.", false},
      {"a ", false},         {"a~1.js", false},         {"a:b", false},            {"caf\xc3\xa9", false},
      {"a\\b", false},       {"", false},               {"a//b", false},           {std::string(101, 'a'), false},
      {std::string(100, 'a'), true}, {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", true},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionSessionPath(c.path), c.ok) << c.path;
}

TEST(ExtensionSessionSource, CleanAbsoluteRule) {
  // "/" is accepted although a trailing slash is refused elsewhere, because here it is the whole
  // path.
  for (const std::string p : {"/a", "/a/b", "/"}) EXPECT_TRUE(extensionSessionCleanAbsolute(p)) << p;
  for (const std::string p : {"a/b", "/a/", "/a//b", "/a/./b", "/a/../b", "/a\\b", ""}) {
    EXPECT_FALSE(extensionSessionCleanAbsolute(p)) << p;
  }
}

TEST(ExtensionSessionSource, ManifestRule) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const std::string big = R"({"manifest_version":3,"name":"N","version":"1","pad":")";
  // The 2 leaves room for the closing quote and brace, so the text is exactly 262144 bytes. One
  // added space is still valid JSON but passes the size limit.
  std::string exact = big + std::string(kExtensionSessionManifestBytes - big.size() - 2, 'x') + "\"}";
  // Member names match in any letter case. An exact repeat is refused at any depth tested, but
  // "NAME" and "name" may both occur. The version number must be the integer 3, so 3.0 and "3"
  // fail, and an unpaired surrogate escape is refused even in a member the rule does not use.
  const std::vector<Case> cases = {
      {kManifest, true},
      {R"({"Manifest_Version":3,"NAME":"n","Version":"01.002"})", true},
      {R"({"manifest_version":3,"name":"a","name":"b","version":"1"})", false},  // repeated member
      {R"({"manifest_version":3,"NAME":"a","name":"b","version":"1"})", true},   // last wins
      {R"({"manifest_version":2,"name":"n","version":"1"})", false},
      {R"({"manifest_version":3.0,"name":"n","version":"1"})", false},
      {R"({"manifest_version":"3","name":"n","version":"1"})", false},
      {R"({"manifest_version":3,"name":"   ","version":"1"})", false},
      {R"({"manifest_version":3,"name":")" + std::string(1025, 'n') + R"(","version":"1"})", false},
      {R"({"manifest_version":3,"name":")" + std::string(1024, 'n') + R"(","version":"1"})", true},
      {R"({"manifest_version":3,"name":"n","version":"1.2.3.4.5"})", false},
      {R"({"manifest_version":3,"name":"n","version":"1a"})", false},
      {R"({"manifest_version":3,"name":"n","version":")" + std::string(33, '1') + "\"}", false},
      {R"({"manifest_version":3,"name":"n"})", false},
      {R"({"manifest_version":3,"name":"n","version":"1"} x)", false},
      {R"({"manifest_version":3,"name":"n","version":"1","d":"\uDC00"})", false},
      {R"({"manifest_version":3,"name":"n","version":"1","o":{"k":1,"k":2}})", false},
      {R"(["manifest_version"])", false},
      {"", false},
      {exact, true},
      {exact + " ", false},
  };
  // Failures print the index, since one of the inputs is a quarter of a mebibyte long.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(extensionSessionManifest(cases[i].bytes).has_value(), cases[i].ok) << i;
  }
  // Confirms that the later spelling wins and that the name keeps its trailing space, although a
  // name of spaces alone is refused.
  auto last = extensionSessionManifest(R"({"manifest_version":3,"NAME":"a","name":"b ","version":"1"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "b ");
}

TEST(ExtensionSessionSource, TreeRefusalsAndLimits) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> build;
    bool ok;
  };
  // The manifest must be a non-empty regular file directly under the root, spelled in lower case.
  // Other files may be empty, as the entry-count cases show.
  const std::vector<Case> cases = {
      {"capital manifest only", [](const std::string& r) { writeFile(r + "/Manifest.json", kManifest); }, false},
      {"manifest is a directory", [](const std::string& r) { fs::create_directories(r + "/manifest.json"); }, false},
      {"manifest in a subfolder", [](const std::string& r) { writeFile(r + "/sub/manifest.json", kManifest); }, false},
      {"empty manifest", [](const std::string& r) { writeFile(r + "/manifest.json", ""); }, false},
      {"names differing in case",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         writeFile(r + "/a.js", "1");
         // Needs a case-sensitive file system; elsewhere this write would replace a.js and leave a
         // single entry.
         writeFile(r + "/A.js", "2");
       },
       false},
      {"symbolic link",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         // The target is a valid file inside the same tree, so the refusal is due to the link
         // itself.
         fs::create_symlink(r + "/manifest.json", r + "/link.json");
       },
       false},
      {"hard link",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         fs::create_hard_link(r + "/manifest.json", r + "/twin.json");
       },
       false},
      {"fifo",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         // The pipe has no writer, so a blocking open for reading would hang the test; the walk
         // has to refuse it without waiting.
         ASSERT_EQ(::mkfifo((r + "/pipe").c_str(), 0600), 0);
       },
       false},
      {"reserved name",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         writeFile(r + "/aux.js", "x");
       },
       false},
      {"file of 16 MiB",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         sizedFile(r + "/big.bin", kExtensionSessionFileBytes);
       },
       true},
      {"file of 16 MiB and one byte",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         sizedFile(r + "/big.bin", kExtensionSessionFileBytes + 1);
       },
       false},
      {"64 MiB in all",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         // The manifest counts toward the total: 67108864 - 52 leaves 67108812. Three files take
         // 16777216 each and the fourth takes 16777164, so the sum meets the total exactly with no
         // file above its own limit.
         const int64_t rest = kExtensionSessionTotalBytes - static_cast<int64_t>(kManifest.size());
         for (int i = 0; i < 4; ++i) sizedFile(r + "/f" + std::to_string(i), i < 3 ? kExtensionSessionFileBytes : rest - 3 * kExtensionSessionFileBytes);
       },
       true},
      {"64 MiB and one byte",
       [](const std::string& r) {
         // The extra space makes the manifest 53 bytes while the other files keep their sizes, so
         // the total is 67108865 and only the total limit is exceeded.
         writeFile(r + "/manifest.json", kManifest + " ");
         const int64_t rest = kExtensionSessionTotalBytes - static_cast<int64_t>(kManifest.size());
         for (int i = 0; i < 4; ++i) sizedFile(r + "/f" + std::to_string(i), i < 3 ? kExtensionSessionFileBytes : rest - 3 * kExtensionSessionFileBytes);
       },
       false},
      {"1024 entries besides the root",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         // With the manifest this makes 1024 entries, and 1025 with the root, which equals
         // kExtensionSessionEntries.
         for (int i = 0; i < 1023; ++i) writeFile(r + "/f" + std::to_string(i), "");
       },
       true},
      {"1025 entries besides the root",
       [](const std::string& r) {
         writeFile(r + "/manifest.json", kManifest);
         for (int i = 0; i < 1024; ++i) writeFile(r + "/f" + std::to_string(i), "");
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    const std::string root = t.join("ext");
    fs::create_directories(root);
    c.build(root);
    EXPECT_EQ(opens(root), c.ok) << c.what;
  }
}

TEST(ExtensionSessionSource, RootMustBeAPlainDirectory) {
  testing::TempDir t;
  writeFile(t.join("ext/manifest.json"), kManifest);
  fs::create_directory_symlink(t.join("ext"), t.join("alias"));
  // The control case: the same folder opens by its real path, so the refusals through the alias
  // are due to how the root is given.
  EXPECT_TRUE(opens(t.join("ext")));
  EXPECT_FALSE(opens(t.join("alias")));                // the root itself a link
  EXPECT_FALSE(opens(t.join("alias") + "/../ext"));    // not clean
  EXPECT_FALSE(opens(t.join("ext/manifest.json")));    // a file
  // 241 bytes with the slash, one more than kExtensionSessionPathBytes.
  EXPECT_FALSE(opens("/" + std::string(240, 'a')));    // too long
}

TEST(ExtensionSessionSource, VerifySeesEveryChange) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"modification time", [](const std::string& r) {
         // A whole hour is far above any file system's time resolution, so the difference cannot
         // be rounded away.
         fs::last_write_time(r + "/a.js", fs::last_write_time(r + "/a.js") - std::chrono::hours(1));
       }},
      {"mode", [](const std::string& r) { fs::permissions(r + "/a.js", fs::perms::owner_read); }},
      {"added entry", [](const std::string& r) { writeFile(r + "/sub/new.js", "n"); }},
      {"removed entry", [](const std::string& r) { fs::remove(r + "/sub/b.js"); }},
      {"same-size rewrite with the old time", [](const std::string& r) {
         // Truncating in place keeps the inode, "B" is as long as "A", and the old modification
         // time is put back. Identity, size, mode and that time therefore all match, and the
         // change has to show elsewhere, such as in the content hash.
         const auto when = fs::last_write_time(r + "/a.js");
         writeFile(r + "/a.js", "B");
         fs::last_write_time(r + "/a.js", when);
       }},
      {"replaced by a new file", [](const std::string& r) {
         writeFile(r + "/a.tmp", "A");
         // The path, content and size end up the same and the temporary name is gone, but the path
         // now leads to another inode, which the identity comparison must notice.
         fs::rename(r + "/a.tmp", r + "/a.js");
       }},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    const std::string root = t.join("ext");
    writeFile(root + "/manifest.json", kManifest);
    writeFile(root + "/a.js", "A");
    writeFile(root + "/sub/b.js", "b");
    auto source = openExtensionSessionSource(Context(), root);
    ASSERT_TRUE(source) << c.what;
    // Must succeed before the change, or the refusal after it would prove nothing.
    EXPECT_TRUE((*source)->verify(Context())) << c.what;
    c.change(root);
    EXPECT_FALSE((*source)->verify(Context())) << c.what;
    // A failed verify leaves the handles held, so closing is still required and must succeed even
    // when an entry was removed or replaced.
    EXPECT_TRUE((*source)->close()) << c.what;
  }
}

TEST(ExtensionSessionSource, EndedContextRefusesAndHoldsNothing) {
  testing::TempDir t;
  writeFile(t.join("ext/manifest.json"), kManifest);
  auto [ctx, cancel] = withCancel(Context());
  // Cancelled before the open, so the context has already ended when the walk begins.
  cancel();
  auto source = openExtensionSessionSource(ctx, t.join("ext"));
  ASSERT_FALSE(source);
  // A cancelled context surfaces as the same 409 as any other refusal, not as a cancellation error
  // of its own.
  const apiError* e = findApiError(source.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Code, "extension_session_unavailable");
}

}  // namespace
}  // namespace halvestra
