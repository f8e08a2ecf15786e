/*
 * Builds the text of a Chromium Bookmarks file from a document and reads existing target files
 * under a strict shape test. chromiumBookmarkFile validates the document, then one FileWriter
 * walks the three roots in fixed order, numbering nodes and feeding a running MD5 that becomes the
 * checksum. On the reading side strictCounts accepts a narrow shape, and its counts decide whether
 * the file is blank or has content. Both reading paths reuse normalizeBookmark for node rules and
 * limits.
 */
#include "profiledata/bookmark_file.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>

#include "core/data_root.h"
#include "internal/base/codec.h"
#include "internal/platform/data_tree.h"

namespace halvestra {
namespace {

std::unexpected<Error> conflict(std::string message) { return fail(apiError{409, "conflict", std::move(message)}); }
std::unexpected<Error> invalid(std::string message) { return fail(apiError{400, "invalid_input", std::move(message)}); }

const char* kUnsupportedShape = "目标书签文件不是受支持的三个本地根结构";

std::string_view defaultRootTitle(std::string_view root) {
  if (root == "bookmark_bar") return "Bookmarks bar";
  if (root == "other") return "Other bookmarks";
  return "Mobile bookmarks";
}

// Microseconds since 1601-01-01T00:00:00Z, the epoch of Chromium's time stamps.
std::string chromiumTimeStamp() {
  // system_clock counts from 1970, so the seconds between the two epochs are added as
  // microseconds: Unix time 0 gives "11644473600000000".
  constexpr int64_t kEpochDeltaMicros = 11644473600LL * 1000000;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() + kEpochDeltaMicros);
}

// Feeds the title as UTF-16 code units, low byte first, as the file's checksum is defined.
void digestUtf16(EVP_MD_CTX* md, std::string_view utf8) {
  std::string units;
  units.reserve(utf8.size() * 2);
  auto unit = [&units](uint32_t u) {
    units.push_back(static_cast<char>(u & 0xff));
    units.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0;
    size_t len = json::measureUtf8Sequence(utf8, i);
    if (len == 0) {
      // A malformed byte counts as U+FFFD and is stepped over alone, so the loop keeps advancing
      // on bad UTF-8.
      cp = 0xfffd;
      len = 1;
    } else if (len == 1) {
      cp = b;
    } else {
      // Strips the length bits of the lead byte, then appends six bits per following byte. For E4
      // B9 A6 the mask is 0x0f, leaving 4, then 0x139, then 0x4E66.
      cp = b & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    i += len;
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  EVP_DigestUpdate(md, units.data(), units.size());
}

// Holds the state that runs through the whole file. The same writer must serve all three roots, or
// ids would repeat and the digest would not cover every node.
struct FileWriter {
  // Borrowed; chromiumBookmarkFile owns the context and finishes the digest.
  EVP_MD_CTX* md;
  std::string stamp;
  int64_t counter = 0;

  Result<json::Value> node(const bookmarkNode& n, bool isRoot) {
    json::Value out = json::Value::object();
    // Ids start at 1 and follow the walk, parent before children: a bar with one bookmark takes 1
    // and 2, the next root takes 3.
    const std::string id = std::to_string(++counter);
    out.set("id", id);
    if (!isRoot) {
      auto guid = chromiumBookmarkGUID();
      if (!guid) return fail(guid.error());
      out.set("guid", *guid);
    }
    // The checksum depends on this sequence: id, title as UTF-16, type, then the URL bytes for a
    // bookmark. It runs before the children are visited, so moving a call changes the result.
    EVP_DigestUpdate(md, id.data(), id.size());
    digestUtf16(md, n.name);
    EVP_DigestUpdate(md, n.type.data(), n.type.size());
    const bool folder = n.type == "folder";
    if (!folder) EVP_DigestUpdate(md, n.url.data(), n.url.size());
    out.set("type", n.type);
    out.set("name", n.name);
    if (!folder) out.set("url", n.url);
    out.set("date_added", stamp);
    out.set("date_last_used", "0");
    if (folder) {
      out.set("date_modified", stamp);
      json::Value children = json::Value::array();
      children.items().reserve(n.children.size());
      for (const bookmarkNode& c : n.children) {
        auto child = node(c, false);
        if (!child) return child;
        children.items().push_back(std::move(*child));
      }
      out.set("children", std::move(children));
    }
    return out;
  }
};

}  // namespace

Result<std::string> chromiumBookmarkGUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail("random source unavailable");
  // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::string> chromiumBookmarkFile(const bookmarkExport& doc) {
  // FileWriter treats every type other than "folder" as a bookmark, so it relies on this check
  // having refused other types.
  if (auto ok = validateBookmarkImport(doc); !ok) return fail(ok.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return fail("digest unavailable");
  FileWriter w{md.get(), chromiumTimeStamp()};
  json::Value roots = json::Value::object();
  // The fixed order decides both the ids and the digest.
  for (std::string_view name : kBookmarkRootNames) {
    auto found = doc.roots.find(std::string(name));
    // A root missing from the document is written as an empty folder with a default title, so the
    // file has the three roots that strictCounts asks for.
    bookmarkNode empty{"folder", std::string(defaultRootTitle(name)), "", {}};
    auto node = w.node(found != doc.roots.end() ? found->second : empty, true);
    if (!node) return fail(node.error());
    roots.set(std::string(name), std::move(*node));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return fail("digest unavailable");
  json::Value file = json::Value::object();
  // MD5 yields 16 bytes, so the checksum is 32 hex characters, the length strictCounts tests.
  file.set("checksum", hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)));
  file.set("roots", std::move(roots));
  file.set("version", 1);
  std::string bytes = json::write(file);
  // Measured on the finished text, since ids, GUIDs and dates make it larger than the document's
  // own content.
  if (bytes.size() > kBookmarkFileMaxBytes) return invalid("回导后的浏览器书签文件超过 8 MB 限制");
  return bytes;
}

namespace {

// The shape test and the counts of a file's text; the blank test is the caller's.
Result<BookmarkFileCounts> strictCounts(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject() || parsed->members().size() != 3) return conflict(kUnsupportedShape);
  // A file built by chromiumBookmarkFile has just these three members; one with any other is
  // refused as a conflict.
  for (const auto& [name, value] : parsed->members()) {
    if (name != "checksum" && name != "roots" && name != "version") return conflict("目标书签文件包含未覆盖的元数据");
  }
  const json::Value* version = parsed->find("version");
  const json::Value* roots = parsed->find("roots");
  const json::Value* checksum = parsed->find("checksum");
  // A repeated member passes the member-name test but leaves one of the three missing here.
  if (!version || !roots || !checksum || !version->isNumber() || version->asInt64() != 1 ||
      version->numberText() != "1" || !roots->isObject() || roots->members().size() != 3 ||
      !checksum->isString() || checksum->asString().size() != 32) {
    return conflict(kUnsupportedShape);
  }
  // Serves only as the counter that normalizeBookmark adds to; the converted nodes are dropped.
  bookmarkExport counts;
  for (std::string_view name : kBookmarkRootNames) {
    const json::Value* root = roots->find(name);
    if (!root) return conflict("目标书签文件缺少本地根目录");
    if (!root->isObject()) return conflict(kUnsupportedShape);
    // This list covers a root's own members. Nodes further down are left to normalizeBookmark,
    // which passes over members it does not read.
    for (const auto& [member, value] : root->members()) {
      if (member != "id" && member != "guid" && member != "name" && member != "type" && member != "children" &&
          member != "date_added" && member != "date_modified" && member != "date_last_used") {
        return conflict("目标书签根目录包含未覆盖的元数据");
      }
    }
    auto node = normalizeBookmark(*root, 0, counts);
    // The 400 from normalizeBookmark is replaced by a 409, since here the target file is at odds
    // with the request.
    if (!node || node->type != "folder") return conflict(kUnsupportedShape);
  }
  return BookmarkFileCounts{counts.bookmarkCount, counts.folderCount};
}

}  // namespace

Result<std::string> readSupportedBookmarkFile(const std::string& path, bool mustBeBlank) {
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(file.error());
  if (file->status().kind != platform::EntryKind::Regular) return invalid("目标书签文件类型无效");
  auto text = file->readAtMost(kBookmarkFileMaxBytes);
  if (!text) return fail(text.error());
  if (text->size() > kBookmarkFileMaxBytes) return invalid("目标书签文件超过 8 MB");
  if (auto closed = file->close(); !closed) return fail(closed.error());
  auto counts = strictCounts(*text);
  if (!counts) return fail(counts.error());
  // The three folders are the roots themselves; a single empty subfolder makes four, and the file
  // is no longer blank.
  const bool blank = counts->bookmarks == 0 && counts->folders == 3;
  if (mustBeBlank && !blank) return conflict("目标环境已有书签内容，拒绝覆盖");
  // The two modes exclude each other: a supported file passes in exactly one of them.
  if (!mustBeBlank && blank) return conflict("目标书签文件为空白，请使用空白环境导入");
  return std::move(*text);
}

Result<std::string> readBlankBookmarkFile(const std::string& path) { return readSupportedBookmarkFile(path, true); }

Result<std::string> readReplaceableBookmarkFile(const std::string& path) {
  return readSupportedBookmarkFile(path, false);
}

Result<std::string> readAnySupportedBookmarkFile(const std::string& path) {
  auto blank = readBlankBookmarkFile(path);
  // A missing file is returned as it is, so the caller can still recognise it. After any other
  // failure the file is opened and read again, and the error reported is that of the second
  // attempt.
  if (blank || platform::isFileNotFound(blank.error())) return blank;
  return readReplaceableBookmarkFile(path);
}

// Looser than strictCounts: version, checksum and extra members are not looked at, and there is no
// blank test.
Result<BookmarkFileCounts> bookmarkFileCounts(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  const json::Value* roots = parsed && parsed->isObject() ? parsed->find("roots") : nullptr;
  if (!roots || !roots->isObject()) return invalid("浏览器书签文件无效");
  bookmarkExport counts;
  for (std::string_view name : kBookmarkRootNames) {
    const json::Value* root = roots->find(name);
    // All three roots are required here, whereas normalizeBookmarkFile skips a missing one.
    if (!root) return invalid("浏览器书签文件无效");
    auto node = normalizeBookmark(*root, 0, counts);
    if (!node) return fail(node.error());
  }
  return BookmarkFileCounts{counts.bookmarkCount, counts.folderCount};
}

}  // namespace halvestra
