// The agent's own bookmark document ("halvestra.bookmarks" version 1) and the two ways into it:
// normalising a Chromium Bookmarks file read from a closed profile, and validating a document
// that comes back from the client (or that the agent built itself) before anything is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr std::string_view kBookmarkFormat = "halvestra.bookmarks";
inline constexpr std::string_view kBookmarkScope = "local-default-profile";
// Depth of the deepest accepted node (roots are depth 0) and the most nodes a document holds.
inline constexpr int kBookmarkMaxDepth = 32;
inline constexpr int64_t kBookmarkMaxNodes = 20000;
inline constexpr size_t kBookmarkNameMaxBytes = 4096;
inline constexpr size_t kBookmarkURLMaxBytes = 16384;
// The largest Bookmarks file read or written and the largest encoded document.
inline constexpr size_t kBookmarkFileMaxBytes = 8u * 1024 * 1024;
// The three local roots, in the order they are read and written (also their sorted order).
inline constexpr std::string_view kBookmarkRootNames[3] = {"bookmark_bar", "other", "synced"};

struct bookmarkNode {
  std::string type;
  std::string name;
  std::string url;
  std::vector<bookmarkNode> children;

  template <class F>
  void fields(F&& f) {
    f("type", type);
    f("name", name);
    f("url", url, json::omitEmpty);
    f("children", children, json::omitEmpty);
  }
};

struct bookmarkExport {
  std::string format;
  int64_t version = 0;
  std::string scope;
  bool complete = false;
  std::string browser;
  std::map<std::string, bookmarkNode> roots;
  int64_t bookmarkCount = 0;
  int64_t folderCount = 0;
  int64_t excludedRootCount = 0;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("complete", complete);
    f("browser", browser);
    f("roots", roots);
    f("bookmarkCount", bookmarkCount);
    f("folderCount", folderCount);
    f("excludedRootCount", excludedRootCount);
  }
};

struct bookmarkSummary {
  int64_t bookmarkCount = 0;
  int64_t folderCount = 0;
  int64_t excludedRootCount = 0;

  template <class F>
  void fields(F&& f) {
    f("bookmarkCount", bookmarkCount);
    f("folderCount", folderCount);
    f("excludedRootCount", excludedRootCount);
  }
};

// A document with the fixed header members filled and no roots.
bookmarkExport newBookmarkExport(std::string browser);

// Converts one Chromium node (already parsed) and its subtree, counting into the document's
// bookmarkCount and folderCount. Refusals are 400 "invalid_input".
Result<bookmarkNode> normalizeBookmark(const json::Value& raw, int depth, bookmarkExport& doc);

// Normalises the Chromium file text into a document: the roots object's three local roots, the
// others counted as excluded. Every refusal is 400 "invalid_input".
Result<bookmarkExport> normalizeBookmarkFile(std::string_view text, std::string browser);

// The rules every document must meet before it is compared, merged or written.
Result<void> validateBookmarkImport(const bookmarkExport& doc);

// Whether the text is a URL reference the document accepts for a bookmark.
bool validBookmarkURL(std::string_view url);

}  // namespace halvestra
