// Read-only views over a profile's current bookmarks, each built on one audited read: a flat
// filtered page, a comparison with an incoming document, and a merge draft that is returned to
// the client and never written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiledata/bookmark_export.h"

namespace halvestra {

struct bookmarkPageItem {
  std::string root;
  std::string type;
  std::string name;
  std::string url;
  std::vector<std::string> path;

  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("type", type);
    f("name", name);
    f("url", url, json::omitEmpty);
    f("path", path);
  }
};

struct bookmarkPage {
  std::vector<bookmarkPageItem> items;
  int64_t total = 0;
  int64_t page = 0;
  int64_t pageSize = 0;
  int64_t bookmarkCount = 0;
  int64_t folderCount = 0;
  int64_t excludedRootCount = 0;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("total", total);
    f("page", page);
    f("pageSize", pageSize);
    f("bookmarkCount", bookmarkCount);
    f("folderCount", folderCount);
    f("excludedRootCount", excludedRootCount);
  }
};

struct bookmarkComparison {
  int64_t existingBookmarkCount = 0;
  int64_t alreadyPresentCount = 0;
  int64_t sourceDuplicateCount = 0;
  int64_t candidateNewCount = 0;
  int64_t targetExcludedRootCount = 0;

  template <class F>
  void fields(F&& f) {
    f("existingBookmarkCount", existingBookmarkCount);
    f("alreadyPresentCount", alreadyPresentCount);
    f("sourceDuplicateCount", sourceDuplicateCount);
    f("candidateNewCount", candidateNewCount);
    f("targetExcludedRootCount", targetExcludedRootCount);
  }
};

struct bookmarkMergeDraft {
  bookmarkExport merged;
  int64_t addedBookmarkCount = 0;
  int64_t addedFolderCount = 0;
  int64_t matchedFolderCount = 0;
  int64_t skippedExistingCount = 0;
  int64_t skippedSourceCount = 0;

  template <class F>
  void fields(F&& f) {
    f("merged", merged);
    f("addedBookmarkCount", addedBookmarkCount);
    f("addedFolderCount", addedFolderCount);
    f("matchedFolderCount", matchedFolderCount);
    f("skippedExistingCount", skippedExistingCount);
    f("skippedSourceCount", skippedSourceCount);
  }
};

// The URL of every "url" node of the subtree, in pre-order.
void bookmarkURLs(const bookmarkNode& node, const std::function<void(const std::string&)>& visit);
bookmarkNode cloneBookmarkNode(const bookmarkNode& node);

// The page of an already read document; the conditions are checked by the caller first.
bookmarkPage pageBookmarkDocument(const bookmarkExport& doc, std::string_view root, std::string_view query,
                                  int64_t page, int64_t pageSize);
// Whether the page conditions are acceptable, else 400 "书签查看条件无效".
Result<void> checkBookmarkPageConditions(std::string_view root, std::string_view query, int64_t page,
                                         int64_t pageSize);
bookmarkComparison compareBookmarkTrees(const std::optional<bookmarkExport>& current, const bookmarkExport& incoming);
Result<bookmarkMergeDraft> mergeBookmarkTrees(const bookmarkExport& incoming, const bookmarkExport& current);

}  // namespace halvestra
