/*
 * Reads a profile's Bookmarks file into the agent's own document and checks such documents before
 * they are used. readProfileBookmarks keeps a reservation from the manager while it opens, bounds,
 * normalises and audits. normalizeBookmark recurses through the roots and adds to the counters
 * inside the document, so those counters serve both as the result and as the node limit.
 * validateBookmarkImport starts from a finished document, counts its nodes again and compares the
 * totals with the stated ones. URL syntax is tested on that second path; normalising asks just
 * that a bookmark's URL is not empty.
 */
#include "profiledata/bookmark_export.h"

#include <boost/url/parse.hpp>

#include "core/audit.h"
#include "core/data_root.h"
#include "internal/platform/data_tree.h"
#include "profiledata/bookmark_file.h"
#include "profiledata/bookmark_service.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(apiError{400, "invalid_input", std::move(message)});
}

// The reading form of one Chromium node: the three texts and the children left undecoded.
struct browserBookmarkNode {
  std::string type;
  std::string name;
  std::string url;
  // Borrowed from the parsed tree, which must outlive this struct. Null means the member is
  // absent; a JSON null still gives a pointer.
  const json::Value* children = nullptr;
};

// Takes a text member; null leaves it as it was, any other kind is a wrong type.
bool takeText(const json::Value& node, std::string_view key, std::string& out) {
  const json::Value* v = node.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

const char* kStructure = "浏览器书签结构无效";

// One instance runs across all roots of a document, so the node limit holds for the whole document
// and not for each root.
struct ValidationCounts {
  int64_t bookmarks = 0;
  int64_t folders = 0;
};

Result<void> validateNode(const bookmarkNode& node, int depth, ValidationCounts& counts) {
  // The limits are tested before the node is counted: with 20000 nodes already counted the next
  // one is refused. Depth 32 still passes and 33 does not, which also bounds the recursion.
  if (depth > kBookmarkMaxDepth || counts.bookmarks + counts.folders >= kBookmarkMaxNodes ||
      node.name.size() > kBookmarkNameMaxBytes || node.url.size() > kBookmarkURLMaxBytes) {
    return invalid("书签数量、名称或层级超出限制");
  }
  if (node.type == "url") {
    if (!validBookmarkURL(node.url) || !node.children.empty()) return invalid("书签网址无效");
    ++counts.bookmarks;
    return {};
  }
  if (node.type == "folder") {
    if (!node.url.empty()) return invalid("书签目录不能包含网址");
    ++counts.folders;
    for (const bookmarkNode& child : node.children) {
      if (auto r = validateNode(child, depth + 1, counts); !r) return r;
    }
    return {};
  }
  return invalid("书签节点类型无效");
}

// An action not listed here gets the export text, so a new action needs its own line to be
// described correctly in the audit.
std::string_view readDetail(std::string_view action) {
  if (action == "bookmarks_inspection_requested") return "用户只读检查本地书签数量；不记录名称或网址";
  if (action == "bookmarks_view_requested") return "用户分页查看本地书签；不记录名称或网址";
  if (action == "bookmarks_merge_draft_requested") return "用户生成本地书签合并草稿；不记录名称或网址";
  return "用户请求本地书签结构化导出；不记录名称或网址";
}

}  // namespace

bookmarkExport newBookmarkExport(std::string browser) {
  bookmarkExport doc;
  doc.format = std::string(kBookmarkFormat);
  doc.version = 1;
  doc.scope = std::string(kBookmarkScope);
  // validateBookmarkImport refuses a document whose complete is true, so this value has to stay
  // false.
  doc.complete = false;
  doc.browser = std::move(browser);
  return doc;
}

Result<bookmarkNode> normalizeBookmark(const json::Value& raw, int depth, bookmarkExport& doc) {
  if (depth > kBookmarkMaxDepth || doc.bookmarkCount + doc.folderCount >= kBookmarkMaxNodes) {
    return invalid("书签数量或目录层级超过当前导出上限");
  }
  if (!raw.isObject()) return invalid(kStructure);
  browserBookmarkNode in;
  // A missing or null type stays empty and ends at the unsupported-type refusal below; a type of
  // another kind, such as a number, is refused here.
  if (!takeText(raw, "type", in.type) || !takeText(raw, "name", in.name) || !takeText(raw, "url", in.url)) {
    return invalid(kStructure);
  }
  in.children = raw.find("children");
  // Sizes are bytes, not characters: 4096 bytes hold 1365 Chinese characters of three bytes each.
  if (in.name.size() > kBookmarkNameMaxBytes || in.url.size() > kBookmarkURLMaxBytes) {
    return invalid("书签名称或网址超过当前导出上限");
  }
  // Type, name, URL and children are carried over; ids, dates and other members of the Chromium
  // node are dropped.
  bookmarkNode out;
  out.name = std::move(in.name);
  if (in.type == "url") {
    // A bookmark carries no children member at all: an empty list or null is still one.
    if (in.url.empty() || in.children) return invalid(kStructure);
    ++doc.bookmarkCount;
    out.type = "url";
    out.url = std::move(in.url);
    return out;
  }
  if (in.type == "folder") {
    if (!in.url.empty() || !in.children) return invalid(kStructure);
    // The folder is counted before its children, so the limit test inside the recursion already
    // includes it.
    ++doc.folderCount;
    // A null children member passes the presence test above and is refused here, since it is not
    // an array.
    if (!in.children->isArray()) return invalid("浏览器书签目录结构无效");
    out.type = "folder";
    out.children.reserve(in.children->items().size());
    for (const json::Value& child : in.children->items()) {
      auto n = normalizeBookmark(child, depth + 1, doc);
      // One refused descendant refuses the whole tree; no partial folder is returned.
      if (!n) return fail(n.error());
      out.children.push_back(std::move(*n));
    }
    return out;
  }
  return invalid("浏览器书签类型暂不支持");
}

Result<bookmarkExport> normalizeBookmarkFile(std::string_view text, std::string browser) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return invalid("浏览器书签文件无效");
  const json::Value* roots = parsed->find("roots");
  if (!roots || !roots->isObject() || roots->members().empty()) return invalid("浏览器书签文件无效");
  bookmarkExport doc = newBookmarkExport(std::move(browser));
  for (std::string_view name : kBookmarkRootNames) {
    const json::Value* raw = roots->find(name);
    // A missing root is skipped, so a file with just one of the three is still accepted.
    if (!raw) continue;
    auto node = normalizeBookmark(*raw, 0, doc);
    if (!node) return fail(node.error());
    // normalizeBookmark also accepts a bookmark at depth 0, so the folder rule for roots has to be
    // tested here.
    if (node->type != "folder") return invalid("浏览器书签根目录无效");
    doc.roots[std::string(name)] = std::move(*node);
  }
  if (doc.roots.empty()) return invalid("未找到可导出的本地书签根目录");
  // Members of roots that were not taken: five members with three taken give 2.
  doc.excludedRootCount = static_cast<int64_t>(roots->members().size()) - static_cast<int64_t>(doc.roots.size());
  return doc;
}

bool validBookmarkURL(std::string_view url) {
  // The unsigned type matters: as a signed char, a byte such as 0xe4 would be negative and count
  // as below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  auto parsed = boost::urls::parse_uri_reference(url);
  // A URI reference may be relative, so "/a/b" parses and is refused here for want of a scheme,
  // while "about:blank" passes.
  if (!parsed || !parsed->has_scheme() || parsed->scheme().empty()) return false;
  // After an authority the path is empty or starts with "/": this parser otherwise reads
  // "host:x/" as an empty port followed by the path "x/" instead of refusing the port.
  if (parsed->has_authority()) {
    const auto path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return false;
  }
  return true;
}

Result<void> validateBookmarkImport(const bookmarkExport& doc) {
  // Each root is itself a counted folder, hence folderCount cannot be below the number of roots.
  if (doc.format != kBookmarkFormat || doc.version != 1 || doc.scope != kBookmarkScope || doc.complete ||
      (doc.browser != "chrome" && doc.browser != "edge") || doc.roots.empty() || doc.roots.size() > 3 ||
      doc.bookmarkCount < 0 || doc.folderCount < static_cast<int64_t>(doc.roots.size()) ||
      doc.excludedRootCount < 0) {
    return invalid("书签 JSON 格式无效");
  }
  ValidationCounts counts;
  for (const auto& [name, root] : doc.roots) {
    if ((name != "bookmark_bar" && name != "other" && name != "synced") || root.type != "folder") {
      return invalid("书签根目录无效");
    }
    if (auto r = validateNode(root, 0, counts); !r) return r;
  }
  // The stated counts must match the recount: three roots with a single bookmark between them need
  // bookmarkCount 1 and folderCount 3.
  if (counts.bookmarks != doc.bookmarkCount || counts.folders != doc.folderCount) {
    return invalid("书签文件条目数与内容不一致");
  }
  return {};
}

Result<bookmarkExport> BookmarkService::readProfileBookmarks(const std::string& profileId, std::string_view action) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  // The work sits in a lambda so that each early return still comes out at the single release of
  // the gate below.
  auto doc = [&]() -> Result<bookmarkExport> {
    auto userData = profileDataPath(root, profileId);
    if (!userData) return fail(userData.error());
    const std::string path = *userData + "/Default/Bookmarks";
    if (auto r = sameResolvedPath(path); !r) return fail(r.error());
    // Opened once without waiting on a pipe or device; the type is told from what was opened.
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) {
      // Just a missing file becomes the 404; other open errors are passed on unchanged.
      if (platform::isFileNotFound(file.error())) {
        return fail(apiError{404, "bookmarks_missing", "此环境尚无浏览器书签文件"});
      }
      return fail(file.error());
    }
    if (file->status().kind != platform::EntryKind::Regular) return invalid("浏览器书签文件类型无效");
    auto text = file->readAtMost(kBookmarkFileMaxBytes);
    if (!text) return fail(text.error());
    // readAtMost can return more than the limit it is given, which is how an oversized file is
    // noticed.
    if (text->size() > kBookmarkFileMaxBytes) return invalid("浏览器书签文件超过 8 MB 导出上限");
    if (auto closed = file->close(); !closed) return fail(closed.error());
    auto out = normalizeBookmarkFile(*text, gate->profile.browser);
    if (!out) return fail(out.error());
    // The document is encoded anew with its own members, so the limit on the file does not stand
    // in for one on the result.
    if (json::write(json::toValue(*out)).size() > kBookmarkFileMaxBytes) {
      return invalid("书签导出结果超过 8 MB 上限");
    }
    // The callback changes nothing; mutate is called for the audit row. It comes after the checks,
    // so a refused read leaves no row, and if it fails the document is withheld.
    auto audited = mutate(store, action, "profile", profileId, readDetail(action),
                          [](Database&) -> Result<void> { return {}; });
    if (!audited) return fail(audited.error());
    return out;
  }();
  // Released after the lambda has finished, because the lambda reads gate->profile.
  gate->release();
  return doc;
}

// Does the full read, with the same refusals and its own audit row, then keeps the three counts
// and drops names and URLs.
Result<bookmarkSummary> BookmarkService::inspectProfileBookmarks(const std::string& profileId) {
  auto doc = readProfileBookmarks(profileId, "bookmarks_inspection_requested");
  if (!doc) return fail(doc.error());
  return bookmarkSummary{doc->bookmarkCount, doc->folderCount, doc->excludedRootCount};
}

}  // namespace halvestra
