/*
 * Feeds hand-written JSON to the manifest parser and single strings to the path rule, with no file
 * on disk. The builders put a manifest together from text fragments, so a test can break one spot,
 * even with text that is not valid for its member. Most cases go through accepted, which pins the
 * digest of the very text it parses; that takes the digest rule out of play and leaves the result
 * to the other rules. The last test does the reverse and holds the pin fixed while the bytes
 * change.
 */
#include "browsers/kernel_manifest.h"

#include <gtest/gtest.h>

namespace halvestra {
namespace {

const kernelBuild build{"0123456789abcdef0123456789abcdef01234567", "155.0.8059.82"};
// Only its form matters, because the parser compares no file content with it.
const std::string hash64(64, 'A');

// The size is passed as text so that "-1" or "1.5" can be written. Nothing is escaped, so a path
// must not contain quotes or backslashes.
std::string entry(const std::string& path, const std::string& bytes = "1", const std::string& sha = hash64) {
  return "{\"path\":\"" + path + "\",\"bytes\":" + bytes + ",\"sha256\":\"" + sha + "\"}";
}

// What extra holds goes after the last member and must bring its own leading comma. The text has
// to begin with exactly {"format":1, because two tests cut that piece off by its length.
std::string manifest(const std::string& files, const std::string& extra = "", const std::string& componentBuild = "false",
                     const std::string& entrypoint = "chrome") {
  return "{\"format\":1,\"id\":\"halvestra-chromium155\",\"version\":\"155.0.8059.82\",\"sourceCommit\":\"" + build.sourceCommit +
         "\",\"platform\":\"linux-x64\",\"componentBuild\":" + componentBuild + ",\"entrypoint\":\"" + entrypoint +
         "\",\"files\":[" + files + "]" + extra + "}";
}

// A refusal must also carry the shared 422 error, so a case that fails in some other way is
// reported even when failure was expected.
bool accepted(const std::string& text) {
  auto r = parseBundledKernelManifest(text, kernelSHA256Hex(text), build);
  if (!r) {
    const apiError* e = findApiError(r.error());
    EXPECT_TRUE(e && e->Status == 422 && e->Code == "bundled_kernel_unverified") << r.error().message();
  }
  return r.has_value();
}

// Holds pairs that lie close to each other on either side of a rule, such as "COM10" and "x/COM3".
// The string with a NUL needs its explicit length, or it would end after "a" and be a valid path.
TEST(KernelPath, Rules) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"a/b", true},          {"COM10", true},     {"auxiliary", true},  {"console.dll", true},
      {"/a", false},          {"a/./b", false},    {"a//b", false},      {"a/b.", false},
      {"a/b ", false},        {"aux.dll", false},  {"x/COM3", false},    {"Lpt0", false},
      {"nul.txt", false},     {"a\\b", false},     {"c:d", false},       {"a/b/", false},
      {"..", false},          {"", false},         {"a\x7f", false},     {"a\tb", false},
      {std::string("a\0b", 3), false},             {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validKernelRelativePath(c.path), c.ok) << c.path;
  // Builds "d/d/.../d" with 32 components in 63 bytes, far below the length limit, so the next two
  // checks test the component count alone.
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string("d");
  EXPECT_TRUE(validKernelRelativePath(deep));
  EXPECT_FALSE(validKernelRelativePath(deep + "/d"));
  // A single component, so here only the byte length decides.
  EXPECT_TRUE(validKernelRelativePath(std::string(1024, 'a')));
  EXPECT_FALSE(validKernelRelativePath(std::string(1025, 'a')));
}

// Each row differs from the plain manifest in one respect. "member named Format" drops the first
// 12 characters, {"format":1, and puts the capitalised name in their place, which keeps eight
// members but leaves "format" missing.
TEST(KernelManifest, Checks) {
  // Five bytes, because an empty entrypoint is refused and would hide the rule that a row is meant
  // to test.
  std::string chrome = entry("chrome", "5");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", manifest(chrome), true},
      {"repeated member", manifest(chrome, ",\"id\":\"halvestra-chromium155\""), false},
      {"member named Format", "{\"Format\":1," + manifest(chrome).substr(12), false},
      {"quoted componentBuild", manifest(chrome, "", "\"false\""), false},
      {"componentBuild true", manifest(chrome, "", "true"), false},
      {"fourth member of an entry", manifest("{\"path\":\"chrome\",\"bytes\":5,\"sha256\":\"" + hash64 + "\",\"x\":1}"), false},
      {"null entry", manifest(chrome + ",null"), false},
      {"largest file", manifest(chrome + "," + entry("big", "536870912")), true},
      {"file too large", manifest(chrome + "," + entry("big", "536870913")), false},
      {"negative bytes", manifest(chrome + "," + entry("neg", "-1")), false},
      {"fraction bytes", manifest(chrome + "," + entry("f", "1.5")), false},
      {"duplicate by case", manifest(chrome + "," + entry("Chrome")), false},
      {"entrypoint only in another case", manifest(entry("Chrome", "5")), false},
      {"empty entrypoint", manifest(entry("chrome", "0")), false},
      {"empty other file", manifest(chrome + "," + entry("empty", "0")), true},
      {"lower-case digest", manifest(entry("chrome", "5", std::string(64, 'a'))), false},
      {"short digest", manifest(entry("chrome", "5", std::string(63, 'A'))), false},
      {"lists the manifest", manifest(chrome + "," + entry("Kernel-Manifest.json")), false},
      {"bad path", manifest(chrome + "," + entry("a//b")), false},
      {"no files", manifest(""), false},
      {"other platform", manifest(chrome).replace(manifest(chrome).find("linux-x64"), 9, "windows-x64"), false},
      {"other entrypoint", manifest(entry("chrome.exe", "5"), "", "false", "chrome.exe"), false},
      {"trailing value", manifest(chrome) + " {}", false},
      {"too deep", manifest(chrome, ",\"x\":[[[[[[[[[1]]]]]]]]]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.name;

  // A sum of exactly 4 GiB passes; one byte more fails.
  std::string seven;
  // Seven files of 536870912 bytes and a chrome of the same size make 8 x 512 MiB = 4294967296,
  // the exact limit.
  for (int i = 0; i < 7; ++i) seven += "," + entry("f" + std::to_string(i), "536870912");
  EXPECT_TRUE(accepted(manifest(entry("chrome", "536870912") + seven)));
  EXPECT_FALSE(accepted(manifest(entry("chrome", "536870912") + seven + "," + entry("one", "1"))));

  std::string many = chrome;
  // With chrome this makes 8193 entries, one too many. At about 103 bytes each the text stays well
  // below the 2 MiB limit, so it is the count that refuses it.
  for (int i = 0; i < 8192; ++i) many += "," + entry("f" + std::to_string(i));
  EXPECT_FALSE(accepted(manifest(many)));
}

TEST(KernelManifest, DigestIsOfTheExactBytes) {
  std::string text = manifest(entry("chrome", "5"));
  std::string pinned = kernelSHA256Hex(text);
  EXPECT_TRUE(parseBundledKernelManifest(text, pinned, build));
  // The same document with other white space or another member order is another manifest.
  EXPECT_FALSE(parseBundledKernelManifest(text + " ", pinned, build));
  std::string reordered = text;
  // Removes the 11 characters "format":1, after the opening brace; the next line puts the member
  // back before the closing one. The document keeps its meaning but not its bytes.
  reordered.replace(1, 11, "");
  reordered.insert(reordered.size() - 1, ",\"format\":1");
  EXPECT_FALSE(parseBundledKernelManifest(reordered, pinned, build));
  // Accepted under its own digest, which shows that the order of members is no rule in itself.
  EXPECT_TRUE(parseBundledKernelManifest(reordered, kernelSHA256Hex(reordered), build));
  // Another build: the revision or the version differs.
  EXPECT_FALSE(parseBundledKernelManifest(text, pinned, {build.sourceCommit, "155.0.8059.83"}));
  EXPECT_FALSE(parseBundledKernelManifest(text, pinned, {std::string(40, 'f'), build.version}));
  // The digest fits the input, so the refusal comes from the size rule.
  EXPECT_FALSE(parseBundledKernelManifest("", kernelSHA256Hex(""), build));
}

}  // namespace
}  // namespace halvestra
