/*
 * Checks the path a bookmark file takes: browser JSON normalized into a document, the document
 * validated and written back as a browser file, and such files read under strict rules. String
 * builders make raw JSON for the normalizer and the reader, while node builders make documents
 * directly for the validator and the writer, so malformed input can enter on either side. In the
 * tables an empty expected message stands for acceptance, and other text must match status and
 * message exactly. The reader tests share a fixture with one path in a temporary directory,
 * rewritten from case to case.
 */
#include "profiledata/bookmark_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "core/store_test_support.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "profiledata/bookmark_export.h"

namespace halvestra {
namespace {

// Joins status and text so that one comparison covers both. An error that carries no apiError gets
// the prefix "plain: " and so cannot match an expected refusal by accident.
std::string messageOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

// The arguments are pasted in unescaped, and children is ready-made JSON text, so a case can
// insert broken nodes. An empty string gives an empty array, not a missing member.
std::string folder(const std::string& name, const std::string& children) {
  return R"({"type":"folder","name":")" + name + R"(","children":[)" + children + "]}";
}
std::string url(const std::string& name, const std::string& u) {
  return R"({"type":"url","name":")" + name + R"(","url":")" + u + R"("})";
}
// A chain of folders whose innermost one sits at the given depth below its root.
std::string nested(int depth) {
  // Wrapping the leaf depth times gives depth + 1 folders: nested(32) holds 33, with the outermost
  // one serving as the root at depth 0.
  std::string s = folder("leaf", "");
  for (int i = 0; i < depth; ++i) s = folder("f", s);
  return s;
}
std::string flat(int urls) {
  std::string s;
  // The comma goes in front of each item except the first, so flat(0) is an empty list and flat(2)
  // holds a single comma.
  for (int i = 0; i < urls; ++i) s += (i ? "," : "") + url("u", "https://a.example/");
  return s;
}
// The one-letter checksum is enough for the normalizer. The strict reader wants 32 characters, so
// its tests bring their own.
std::string file(const std::string& roots) { return R"({"checksum":"x","roots":{)" + roots + R"(},"version":1})"; }

TEST(BookmarkNormalize, FileTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: accepted
    // Compared only for accepted rows; a row that expects a refusal leaves them at 0 and the loop
    // moves on before reading them.
    int64_t bookmarks = 0, folders = 0, excluded = 0;
  };
  // The three known roots without children. Adding a fourth member must raise the excluded count
  // to 1 and leave the folder count at 3.
  const std::string three = R"("bookmark_bar":)" + folder("b", "") + R"(,"other":)" + folder("o", "") +
                            R"(,"synced":)" + folder("s", "");
  // Presence matters as well as value: a url node with a children member is refused even when that
  // is empty or null, and a null on a folder gets a different message from a missing member. The
  // root counts as a node, so 19999 urls below it reach the accepted 20000 and one more is
  // refused.
  const Case cases[] = {
      {"only the bar", file(R"("bookmark_bar":)" + folder("b", url("a", "https://a/"))), "", 1, 1, 0},
      {"three empty roots", file(three), "", 0, 3, 0},
      {"a fourth member is excluded", file(three + R"(,"sync_transaction_version":)" + folder("x", "")), "", 0, 3, 1},
      {"only foreign roots", file(R"("x":)" + folder("x", "")), "400 未找到可导出的本地书签根目录"},
      {"roots empty", file(""), "400 浏览器书签文件无效"},
      {"not json", "{", "400 浏览器书签文件无效"},
      {"url with empty children", file(R"("other":)" + folder("o", R"({"type":"url","name":"a","url":"https://a/","children":[]})")), "400 浏览器书签结构无效"},
      {"url with null children", file(R"("other":)" + folder("o", R"({"type":"url","name":"a","url":"https://a/","children":null})")), "400 浏览器书签结构无效"},
      {"url without address", file(R"("other":)" + folder("o", R"({"type":"url","name":"a"})")), "400 浏览器书签结构无效"},
      {"folder without children", file(R"("other":{"type":"folder","name":"o"})"), "400 浏览器书签结构无效"},
      {"folder with null children", file(R"("other":{"type":"folder","name":"o","children":null})"), "400 浏览器书签目录结构无效"},
      {"folder with address", file(R"("other":{"type":"folder","name":"o","url":"https://a/","children":[]})"), "400 浏览器书签结构无效"},
      {"name of wrong type", file(R"("other":{"type":"folder","name":5,"children":[]})"), "400 浏览器书签结构无效"},
      {"unknown type", file(R"("other":)" + folder("o", R"({"type":"separator","name":""})")), "400 浏览器书签类型暂不支持"},
      {"root is a bookmark", file(R"("other":)" + url("a", "https://a/")), "400 浏览器书签根目录无效"},
      {"name too long", file(R"("other":)" + folder(std::string(4097, 'n'), "")), "400 书签名称或网址超过当前导出上限"},
      {"depth 32", file(R"("other":)" + nested(32)), "", 0, 33, 0},
      {"depth 33", file(R"("other":)" + nested(33)), "400 书签数量或目录层级超过当前导出上限"},
      {"20000 nodes", file(R"("other":)" + folder("o", flat(19999))), "", 19999, 1, 0},
      {"20001 nodes", file(R"("other":)" + folder("o", flat(20000))), "400 书签数量或目录层级超过当前导出上限"},
  };
  for (const Case& c : cases) {
    auto doc = normalizeBookmarkFile(c.text, "chrome");
    if (!c.want.empty()) {
      // Leaves the test at once on a wrong acceptance, because error() may only be read from a
      // failed result.
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(messageOf(doc.error()), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->bookmarkCount, c.bookmarks) << c.name;
    EXPECT_EQ(doc->folderCount, c.folders) << c.name;
    EXPECT_EQ(doc->excludedRootCount, c.excluded) << c.name;
  }
}

TEST(BookmarkNormalize, ExportBytesOrderMembersAndLeaveOutEmptyOnes) {
  // The input puts synced before the bar and has no other root. The output must start with the bar
  // and carry no entry for the absent one.
  const std::string text = file(R"("synced":)" + folder("s", "") + R"(,"bookmark_bar":)" +
                                folder("b", url("a<&>", "https://a/") + "," + folder("e", "")));
  auto doc = normalizeBookmarkFile(text, "edge");
  ASSERT_TRUE(doc) << doc.error().message();
  // Comparing the whole text fixes member order and escaping together. Folders e and s lose their
  // empty children member but still count, so folderCount is 3 with b.
  EXPECT_EQ(json::write(json::toValue(*doc)),
            R"({"format":"halvestra.bookmarks","version":1,"scope":"local-default-profile","complete":false,)"
            R"("browser":"edge","roots":{"bookmark_bar":{"type":"folder","name":"b","children":[)"
            R"({"type":"url","name":"a\u003c\u0026\u003e","url":"https://a/"},{"type":"folder","name":"e"}]},)"
            R"("synced":{"type":"folder","name":"s"}},"bookmarkCount":1,"folderCount":3,"excludedRootCount":0})");
}

// The counts come from the caller and are not derived from the tree, so a case can state wrong
// ones. In a valid document the folder count includes the roots.
bookmarkExport document(std::map<std::string, bookmarkNode> roots, int64_t bookmarks, int64_t folders) {
  bookmarkExport d = newBookmarkExport("chrome");
  d.roots = std::move(roots);
  d.bookmarkCount = bookmarks;
  d.folderCount = folders;
  return d;
}
// The braces fill type, name, url and children in that order. The url stays empty because the
// validator refuses a folder with an address.
bookmarkNode F(std::string name, std::vector<bookmarkNode> children = {}) {
  return {"folder", std::move(name), "", std::move(children)};
}
bookmarkNode U(std::string name, std::string u) { return {"url", std::move(name), std::move(u), {}}; }

TEST(BookmarkValidate, DocumentTable) {
  struct Case {
    std::string name;
    bookmarkExport doc;
    std::string want;
  };
  // Takes the document by value, so the shared good document stays unchanged for the other rows.
  auto withBrowser = [](bookmarkExport d, std::string b) {
    d.browser = std::move(b);
    return d;
  };
  // One url and two folders, the root and "empty". The address has a port, a path, a query and a
  // fragment, so a stricter address check that rejects one of these fails here.
  const bookmarkExport good = document({{"other", F("o", {U("a", "https://a.example:8080/p?q#f"), F("empty")})}}, 1, 2);
  bookmarkExport complete = good;
  complete.complete = true;
  // The folder count of 4 agrees with the tree. A foreign root on its own gets the root message,
  // so the format message here shows that the number of roots is judged before their names.
  bookmarkExport tooManyRoots = document({{"bookmark_bar", F("b")}, {"other", F("o")}, {"synced", F("s")}, {"x", F("x")}}, 0, 4);
  // Which check answers first is part of the expectation. With one root, a folder count of 0 gets
  // the general format message, while claiming 2 bookmarks where the tree holds 1 gets the
  // mismatch message.
  const Case cases[] = {
      {"good", good, ""},
      {"edge", withBrowser(good, "edge"), ""},
      {"chromium", withBrowser(good, "chromium"), "400 书签 JSON 格式无效"},
      {"complete", complete, "400 书签 JSON 格式无效"},
      {"four roots", tooManyRoots, "400 书签 JSON 格式无效"},
      {"no roots", document({}, 0, 0), "400 书签 JSON 格式无效"},
      {"folders leave out roots", document({{"other", F("o", {F("e")})}}, 0, 0), "400 书签 JSON 格式无效"},
      {"foreign root", document({{"x", F("x")}}, 0, 1), "400 书签根目录无效"},
      {"root is a bookmark", document({{"other", U("a", "https://a/")}}, 1, 1), "400 书签根目录无效"},
      {"bare word", document({{"other", F("o", {U("a", "example")})}}, 1, 1), "400 书签网址无效"},
      {"tab", document({{"other", F("o", {U("a", "https://a/\tb")})}}, 1, 1), "400 书签网址无效"},
      {"space", document({{"other", F("o", {U("a", "https://a/ b")})}}, 1, 1), "400 书签网址无效"},
      {"bad escape", document({{"other", F("o", {U("a", "https://a/%zz")})}}, 1, 1), "400 书签网址无效"},
      {"bad port", document({{"other", F("o", {U("a", "https://a:x/")})}}, 1, 1), "400 书签网址无效"},
      {"bookmark with children", document({{"other", F("o", {{"url", "a", "https://a/", {F("c")}}})}}, 1, 2), "400 书签网址无效"},
      {"folder with address", document({{"other", F("o", {{"folder", "a", "https://a/", {}}})}}, 0, 2), "400 书签目录不能包含网址"},
      {"separator", document({{"other", F("o", {{"separator", "a", "", {}}})}}, 0, 1), "400 书签节点类型无效"},
      {"long name", document({{"other", F(std::string(4097, 'n'))}}, 0, 1), "400 书签数量、名称或层级超出限制"},
      {"counts differ", document({{"other", F("o", {U("a", "https://a/")})}}, 2, 1), "400 书签文件条目数与内容不一致"},
  };
  for (const Case& c : cases) {
    auto r = validateBookmarkImport(c.doc);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(messageOf(r.error()), c.want) << c.name;
    }
  }
}

TEST(BookmarkValidate, DepthAndNodeLimits) {
  // Builds depth + 1 folders, which is why depths 32 and 33 go with folder counts 33 and 34 below.
  auto chain = [](int depth) {
    bookmarkNode n = F("leaf");
    for (int i = 0; i < depth; ++i) n = F("f", {n});
    return n;
  };
  EXPECT_TRUE(validateBookmarkImport(document({{"other", chain(32)}}, 0, 33)));
  // The count of 34 is correct, so the refusal can only come from the depth.
  EXPECT_FALSE(validateBookmarkImport(document({{"other", chain(33)}}, 0, 34)));
  std::vector<bookmarkNode> many(19999, U("u", "https://a/"));
  EXPECT_TRUE(validateBookmarkImport(document({{"other", F("o", many)}}, 19999, 1)));
  // With the root this makes 20001 nodes. The bookmark count passed next rises to 20000 as well,
  // so a count mismatch cannot be what refuses it.
  many.push_back(U("u", "https://a/"));
  auto r = validateBookmarkImport(document({{"other", F("o", many)}}, 20000, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(messageOf(r.error()), "400 书签数量、名称或层级超出限制");
}

TEST(BookmarkFileWriter, ThreeRootsPreOrderIdsAndChecksum) {
  // Only one root is given, so the writer has to add the other two. Pre-order ids then run bar 1,
  // other 2, its url 3 and synced 4.
  auto bytes = chromiumBookmarkFile(document({{"other", F("o", {U("书😀", "https://a.example/")})}}, 1, 1));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_NE(bytes->back(), '\n');
  auto v = json::parse(*bytes);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "checksum");
  EXPECT_EQ(v->members()[1].first, "roots");
  EXPECT_EQ(v->members()[2].first, "version");
  // This and the references below point into v, which has to outlive them.
  const json::Value& roots = *v->find("roots");
  ASSERT_EQ(roots.members().size(), 3u);
  const json::Value& bar = roots.members()[0].second;
  const json::Value& other = roots.members()[1].second;
  const json::Value& synced = roots.members()[2].second;
  EXPECT_EQ(roots.members()[0].first, "bookmark_bar");
  EXPECT_EQ(bar.find("id")->asString(), "1");
  EXPECT_EQ(bar.find("name")->asString(), "Bookmarks bar");
  // A root the writer fills in carries no guid, unlike the roots in kChromiumStyle; the strict
  // reader takes both forms.
  EXPECT_EQ(bar.find("guid"), nullptr);
  EXPECT_TRUE(bar.find("children")->isArray());
  EXPECT_TRUE(bar.find("children")->items().empty());
  EXPECT_EQ(other.find("id")->asString(), "2");
  EXPECT_EQ(other.find("name")->asString(), "o");
  const json::Value& leaf = other.find("children")->items().at(0);
  EXPECT_EQ(leaf.find("id")->asString(), "3");
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits.
  EXPECT_TRUE(std::regex_match(leaf.find("guid")->asString(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(leaf.find("children"), nullptr);
  EXPECT_EQ(leaf.find("date_modified"), nullptr);
  EXPECT_EQ(leaf.find("date_last_used")->asString(), "0");
  // Equal stamps on a url and on its parent folder show that one time is taken for the file and
  // not one for each node.
  EXPECT_EQ(leaf.find("date_added")->asString(), other.find("date_modified")->asString());
  std::vector<std::string> order;
  for (const auto& m : leaf.members()) order.push_back(m.first);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "guid", "type", "name", "url", "date_added", "date_last_used"}));
  EXPECT_EQ(synced.find("id")->asString(), "4");
  EXPECT_EQ(synced.find("name")->asString(), "Mobile bookmarks");
  // Title digested as UTF-16 with the emoji as a surrogate pair.
  EXPECT_EQ(v->find("checksum")->asString(), "9af9ef6112cb895536507992aecd53d7");
  // A second fixed digest with a different title and no url. Changing what is hashed, or in which
  // order, breaks these expected values.
  auto defaults = chromiumBookmarkFile(document({{"other", F("Other bookmarks")}}, 0, 1));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(json::parse(*defaults)->find("checksum")->asString(), "1e54fbb25d92a354f7aeaf576726429e");

  auto again = chromiumBookmarkFile(document({{"other", F("o", {U("书😀", "https://a.example/")})}}, 1, 1));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *bytes);  // fresh GUIDs
  // The GUIDs differ while the checksum stays the same, so the digest must leave GUIDs out.
  EXPECT_EQ(json::parse(*again)->find("checksum")->asString(), v->find("checksum")->asString());
}

TEST(BookmarkFileWriter, RefusesAnInvalidDocumentUnchanged) {
  // The root itself is a folder, so a count of 0 is invalid. The writer must pass on the
  // validator's own error and not wrap it in another.
  auto r = chromiumBookmarkFile(document({{"other", F("o")}}, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(messageOf(r.error()), "400 书签 JSON 格式无效");
}

class StrictReader : public ::testing::Test {
 protected:
  std::string put(const std::string& content) {
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // path is returned. Truncating keeps the tail of a longer earlier case out of a shorter one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // Declared before path because members are initialized in declaration order and path is built
  // from it.
  halvestra::testing::TempDir dir;
  std::string path = dir.path() + "/Bookmarks";
};

// The layout Chromium itself writes: indented, GUIDs on the roots, meta_info below them.
const char* kChromiumStyle = R"({
   "checksum": "0123456789abcdef0123456789abcdef",
   "roots": {
      "bookmark_bar": {
         "children": [ {
            "date_added": "13400000000000000",
            "date_last_used": "0",
            "guid": "6d5b6a2e-5d1f-4b8e-9c53-0a1b2c3d4e5f",
            "id": "4",
            "meta_info": {"power_bookmark_meta": ""},
            "name": "Example",
            "type": "url",
            "url": "https://example.com/"
         } ],
         "date_added": "13400000000000000",
         "date_last_used": "0",
         "date_modified": "13400000000000000",
         "guid": "0bc5d13f-2cba-5d74-951f-3f233fe6c908",
         "id": "1",
         "name": "Bookmarks bar",
         "type": "folder"
      },
      "other": { "children": [  ], "date_added": "1", "date_last_used": "0", "date_modified": "0", "guid": "82b081ec-3dd3-529c-8475-ab6c344590dd", "id": "2", "name": "Other bookmarks", "type": "folder" },
      "synced": { "children": [  ], "date_added": "1", "date_last_used": "0", "date_modified": "0", "guid": "4cf2e351-0e85-532b-bb37-df045d8f8d0f", "id": "3", "name": "Mobile bookmarks", "type": "folder" }
   },
   "version": 1
}
)";

TEST_F(StrictReader, ShapeTable) {
  // Not hexadecimal on purpose of the rows below: with it the blank row passes, while 31
  // characters are refused, so length is what these rows test.
  const std::string sum(32, 'z');
  const std::string empty3 = R"("bookmark_bar":)" + folder("b", "") + R"(,"other":)" + folder("o", "") +
                             R"(,"synced":)" + folder("s", "");
  // The tail can be replaced as a whole, which lets a row drop the version or give it another
  // type.
  auto top = [&](const std::string& roots, const std::string& tail = R"(,"version":1)") {
    return R"({"checksum":")" + sum + R"(","roots":{)" + roots + "}" + tail + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string blank;    // readBlankBookmarkFile's answer ("" accepted)
    std::string content;  // readReplaceableBookmarkFile's answer
  };
  const std::string shape = "409 目标书签文件不是受支持的三个本地根结构";
  // Member counts are judged before names: a fourth top-level member gets the shape message, while
  // a foreign one among three gets the metadata message. Version 1.0 is refused although it equals
  // 1 as a number. An extra folder makes a file non-blank even when it holds no url.
  const Case cases[] = {
      {"blank", top(empty3), "", "409 目标书签文件为空白，请使用空白环境导入"},
      {"with content", kChromiumStyle, "409 目标环境已有书签内容，拒绝覆盖", ""},
      {"an empty extra folder is content",
       top(R"("bookmark_bar":)" + folder("b", folder("e", "")) + R"(,"other":)" + folder("o", "") + R"(,"synced":)" +
           folder("s", "")),
       "409 目标环境已有书签内容，拒绝覆盖", ""},
      {"fourth top-level member", top(empty3, R"(,"version":1,"sync_metadata":"x")"), shape, shape},
      {"sync metadata instead of version", top(empty3, R"(,"sync_metadata":"x")"),
       "409 目标书签文件包含未覆盖的元数据", "409 目标书签文件包含未覆盖的元数据"},
      {"four roots", top(empty3 + R"(,"x":)" + folder("x", "")), shape, shape},
      {"ninth root member",
       top(R"("bookmark_bar":)" + folder("b", "") +
           R"(,"other":{"type":"folder","name":"o","children":[],"meta_info":{}},"synced":)" + folder("s", "")),
       "409 目标书签根目录包含未覆盖的元数据", "409 目标书签根目录包含未覆盖的元数据"},
      {"another third root",
       top(R"("bookmark_bar":)" + folder("b", "") + R"(,"other":)" + folder("o", "") + R"(,"x":)" + folder("s", "")),
       "409 目标书签文件缺少本地根目录", "409 目标书签文件缺少本地根目录"},
      {"checksum of 31", R"({"checksum":")" + std::string(31, 'z') + R"(","roots":{)" + empty3 + R"(},"version":1})",
       shape, shape},
      {"version 1.0", top(empty3, R"(,"version":1.0)"), shape, shape},
      {"version text", top(empty3, R"(,"version":"1")"), shape, shape},
      {"broken node", top(R"("bookmark_bar":)" + folder("b", R"({"type":"url"})") + R"(,"other":)" + folder("o", "") +
                          R"(,"synced":)" + folder("s", "")),
       shape, shape},
      {"not json", "[", shape, shape},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto b = readBlankBookmarkFile(path);
    auto r = readReplaceableBookmarkFile(path);
    EXPECT_EQ(b ? "" : messageOf(b.error()), c.blank) << c.name;
    EXPECT_EQ(r ? "" : messageOf(r.error()), c.content) << c.name;
    // The reader answers the file's bytes unchanged. The importer depends on that when it compares
    // two reads for equality.
    if (b) EXPECT_EQ(*b, c.text) << c.name;
    auto any = readAnySupportedBookmarkFile(path);
    // The third reader must accept a file exactly when one of the other two does.
    EXPECT_EQ(bool(any), c.blank.empty() || c.content.empty()) << c.name;
  }
  put(kChromiumStyle);
  auto counts = bookmarkFileCounts(kChromiumStyle);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->bookmarks, 1);
  // The three roots are the only folders here, next to the single url.
  EXPECT_EQ(counts->folders, 3);
}

TEST_F(StrictReader, SizeTypeAndMissingFile) {
  auto missing = readAnySupportedBookmarkFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isFileNotFound(missing.error()));

  // Exactly 8 MiB passes the size test (and then is content); one byte more does not.
  std::string body = file(R"("bookmark_bar":)" + folder("b", url("a", "https://a/")) + R"(,"other":)" +
                          folder("o", "") + R"(,"synced":)" + folder("s", ""));
  // The first match is the checksum, since file() writes it before the roots. Three characters
  // become 34, so the padding has to be computed after this step.
  body.replace(body.find("\"x\""), 3, "\"" + std::string(32, 'c') + "\"");
  // Spaces after the closing brace leave the JSON valid while bringing the file to the exact
  // limit.
  body.append(kBookmarkFileMaxBytes - body.size(), ' ');
  put(body);
  EXPECT_TRUE(readReplaceableBookmarkFile(path));
  put(body + " ");
  auto big = readReplaceableBookmarkFile(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(messageOf(big.error()), "400 目标书签文件超过 8 MB");

  std::filesystem::remove(path);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that opens it plainly would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = readReplaceableBookmarkFile(path);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(messageOf(fifo.error()), "400 目标书签文件类型无效");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto dirRead = readReplaceableBookmarkFile(path);
  ASSERT_FALSE(dirRead);
  EXPECT_EQ(messageOf(dirRead.error()), "400 目标书签文件类型无效");
  std::filesystem::remove(path);
  // Restores the content that was accepted above, so the refusal that follows can only be due to
  // the link.
  put(body);
  std::filesystem::create_symlink(path, dir.path() + "/link");
  auto link = readReplaceableBookmarkFile(dir.path() + "/link");
  ASSERT_FALSE(link);
  // A link fails with an error that has no apiError inside, unlike the FIFO and the directory,
  // which get a 400.
  EXPECT_EQ(findApiError(link.error()), nullptr);
}

}  // namespace
}  // namespace halvestra
