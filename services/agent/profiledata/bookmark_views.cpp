/*
 * Builds the page, comparison and merge draft from bookmark trees already in memory, and wraps
 * them in service methods that first read the profile's bookmarks. Each service method checks its
 * arguments before that read, so a bad request fails without touching the profile. The tree
 * functions go root by root in the order of kBookmarkRootNames and look for duplicate addresses
 * within one root, so the same address under two roots is not a duplicate. Merging works on a
 * copy, and neither input is changed.
 */
#include "profiledata/bookmark_views.h"

#include <unordered_set>

#include "profiledata/bookmark_service.h"
#include "runtime/data_gate.h"
#include "profiledata/unicode_text.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(apiError{400, "invalid_input", std::move(message)});
}

using URLSet = std::unordered_set<std::string>;

// Walks one root in pre-order and adds matches to a page shared by all roots. The needle must
// already be lower-cased, and it is held by reference, so it has to outlive the walk.
struct PageWalk {
  std::string_view root;
  const std::string& needle;
  int64_t offset;
  bookmarkPage& out;
  std::vector<std::string> path;

  void visit(const bookmarkNode& node) {
    const bool match = needle.empty() || lowerUnicode(node.name).find(needle) != std::string::npos ||
                       (!node.url.empty() && lowerUnicode(node.url).find(needle) != std::string::npos);
    if (match) {
      // Before the increment, total is the zero-based index of this match. For page 2 of size 100
      // the offset is 100, so the 101st match is the first one stored.
      if (out.total >= offset && static_cast<int64_t>(out.items.size()) < out.pageSize) {
        out.items.push_back({std::string(root), node.type, node.name, node.url, path});
      }
      // Counting goes on after the page is full, so total covers all matches. Stopping the walk
      // early would break it.
      ++out.total;
    }
    if (node.type == "folder") {
      // Pushed after the folder itself was stored, so an item's path names its parents but not
      // itself. Children are visited even when the folder does not match.
      path.push_back(node.name);
      for (const bookmarkNode& child : node.children) visit(child);
      path.pop_back();
    }
  }
};

// Merges one incoming root into its target. The current set is fixed before the merge, and seen
// collects the addresses added during it, so the two kinds of skip are counted apart.
struct Merger {
  bookmarkMergeDraft& draft;
  const URLSet& current;
  URLSet seen;

  void merge(const std::vector<bookmarkNode>& incoming, bookmarkNode& target) {
    for (const bookmarkNode& node : incoming) {
      if (node.type == "url") {
        if (current.contains(node.url)) {
          ++draft.skippedExistingCount;
        } else if (!seen.insert(node.url).second) {
          ++draft.skippedSourceCount;
        } else {
          target.children.push_back(cloneBookmarkNode(node));
          ++draft.addedBookmarkCount;
        }
        continue;
      }
      // An index equal to the size means that no folder was found, and it is also where a new
      // folder lands after push_back.
      size_t at = target.children.size();
      for (size_t i = 0; i < target.children.size(); ++i) {
        // The first folder of that name wins, including one added earlier in this merge, so two
        // incoming folders named "News" end up as one. A bookmark with the same name does not
        // match.
        if (target.children[i].type == "folder" && target.children[i].name == node.name) {
          at = i;
          break;
        }
      }
      if (at < target.children.size()) {
        ++draft.matchedFolderCount;
      } else {
        target.children.push_back(bookmarkNode{"folder", node.name, "", {}});
        ++draft.addedFolderCount;
      }
      // Index, not reference: the children list may grow while the folder is merged.
      merge(node.children, target.children[at]);
    }
  }
};

// Adds to the document's counters without resetting them and counts the node itself, so a root
// folder is included.
void countNodes(const bookmarkNode& node, bookmarkExport& doc) {
  if (node.type == "url") {
    ++doc.bookmarkCount;
    return;
  }
  ++doc.folderCount;
  for (const bookmarkNode& c : node.children) countNodes(c, doc);
}

// The pointer refers into the document and is valid only while that root stays in place; null
// means the root is absent.
const bookmarkNode* rootOf(const bookmarkExport& doc, std::string_view name) {
  auto it = doc.roots.find(std::string(name));
  return it == doc.roots.end() ? nullptr : &it->second;
}

}  // namespace

void bookmarkURLs(const bookmarkNode& node, const std::function<void(const std::string&)>& visit) {
  if (node.type == "url") {
    visit(node.url);
    return;
  }
  for (const bookmarkNode& c : node.children) bookmarkURLs(c, visit);
}

// Nodes hold their children by value, so this copies the whole subtree.
bookmarkNode cloneBookmarkNode(const bookmarkNode& node) { return node; }

Result<void> checkBookmarkPageConditions(std::string_view root, std::string_view query, int64_t page,
                                         int64_t pageSize) {
  const bool rootOK = root.empty() || root == "bookmark_bar" || root == "other" || root == "synced";
  // The query limit is in bytes, so non-ASCII text reaches it with fewer characters. The page
  // limits keep the offset at 1,999,900 or below.
  if (!rootOK || page < 1 || page > 20000 || pageSize < 1 || pageSize > 100 || query.size() > 200) {
    return invalid("书签查看条件无效");
  }
  return {};
}

bookmarkPage pageBookmarkDocument(const bookmarkExport& doc, std::string_view root, std::string_view query,
                                  int64_t page, int64_t pageSize) {
  bookmarkPage out;
  out.page = page;
  out.pageSize = pageSize;
  // These counts describe the whole document, whatever the root or query filter.
  out.bookmarkCount = doc.bookmarkCount;
  out.folderCount = doc.folderCount;
  out.excludedRootCount = doc.excludedRootCount;
  // A query of nothing but spaces becomes empty and then matches every node.
  const std::string needle = lowerUnicode(trimUnicodeSpace(query));
  for (std::string_view name : kBookmarkRootNames) {
    if (!root.empty() && root != name) continue;
    const bookmarkNode* r = rootOf(doc, name);
    if (!r) continue;
    // The path starts empty for each root, but the output is shared, so the offset runs on across
    // roots. Starting from the children keeps the root itself out of the list.
    PageWalk walk{name, needle, pageSize * (page - 1), out, {}};
    for (const bookmarkNode& child : r->children) walk.visit(child);
  }
  return out;
}

bookmarkComparison compareBookmarkTrees(const std::optional<bookmarkExport>& current, const bookmarkExport& incoming) {
  bookmarkComparison out;
  if (current) {
    out.existingBookmarkCount = current->bookmarkCount;
    out.targetExcludedRootCount = current->excludedRootCount;
  }
  for (std::string_view name : kBookmarkRootNames) {
    URLSet have, seen;
    // Without a current document or this root, the set stays empty and no address counts as
    // already present.
    if (const bookmarkNode* r = current ? rootOf(*current, name) : nullptr) {
      bookmarkURLs(*r, [&](const std::string& u) { have.insert(u); });
    }
    const bookmarkNode* in = rootOf(incoming, name);
    if (!in) continue;
    bookmarkURLs(*in, [&](const std::string& u) {
      // Each incoming address falls into exactly one of the three counters. An address already
      // present is counted there on every repeat, never as a source duplicate.
      if (have.contains(u)) {
        ++out.alreadyPresentCount;
      } else if (!seen.insert(u).second) {
        ++out.sourceDuplicateCount;
      } else {
        ++out.candidateNewCount;
      }
    });
  }
  return out;
}

Result<bookmarkMergeDraft> mergeBookmarkTrees(const bookmarkExport& incoming, const bookmarkExport& current) {
  bookmarkMergeDraft draft;
  draft.merged = newBookmarkExport(current.browser);
  draft.merged.excludedRootCount = current.excludedRootCount;
  for (std::string_view name : kBookmarkRootNames) {
    const bookmarkNode* have = rootOf(current, name);
    const bookmarkNode* in = rootOf(incoming, name);
    if (!have && !in) continue;
    // An existing root keeps its own title. A new root takes the incoming title but starts empty,
    // so that its children pass through the merger and are counted.
    bookmarkNode base = have ? cloneBookmarkNode(*have) : bookmarkNode{"folder", in->name, "", {}};
    URLSet currentURLs;
    bookmarkURLs(base, [&](const std::string& u) { currentURLs.insert(u); });
    if (in) {
      Merger m{draft, currentURLs, {}};
      m.merge(in->children, base);
    }
    draft.merged.roots[std::string(name)] = std::move(base);
  }
  // Recounted from the finished trees, because skipped and matched nodes make adding up the two
  // inputs wrong. New roots are included here but not in addedFolderCount.
  for (const auto& [name, root] : draft.merged.roots) countNodes(root, draft.merged);
  // Two documents that are each within the limits can exceed them together.
  if (auto ok = validateBookmarkImport(draft.merged); !ok) return fail(ok.error());
  if (json::write(json::toValue(draft.merged)).size() > kBookmarkFileMaxBytes) {
    return invalid("合并草稿超过 8 MB 限制");
  }
  return draft;
}

Result<bookmarkPage> BookmarkService::pageProfileBookmarks(const std::string& profileId, std::string_view root,
                                                   std::string_view query, int64_t page, int64_t pageSize) {
  if (auto ok = checkBookmarkPageConditions(root, query, page, pageSize); !ok) return fail(ok.error());
  auto doc = readProfileBookmarks(profileId, "bookmarks_view_requested");
  if (!doc) return fail(doc.error());
  return pageBookmarkDocument(*doc, root, query, page, pageSize);
}

Result<bookmarkComparison> BookmarkService::compareProfileBookmarks(const std::string& profileId,
                                                            const bookmarkExport& incoming) {
  if (auto ok = validateBookmarkImport(incoming); !ok) return fail(ok.error());
  auto doc = readProfileBookmarks(profileId, "bookmarks_inspection_requested");
  if (!doc) {
    const apiError* a = findApiError(doc.error());
    // Only a missing file means comparing against nothing. Other failures, including errors that
    // are not API errors, go back to the caller.
    if (!a || a->Code != "bookmarks_missing") return fail(doc.error());
    return compareBookmarkTrees(std::nullopt, incoming);
  }
  return compareBookmarkTrees(*doc, incoming);
}

Result<bookmarkMergeDraft> BookmarkService::draftProfileBookmarkMerge(const std::string& profileId,
                                                              const bookmarkExport& incoming) {
  if (auto ok = validateBookmarkImport(incoming); !ok) return fail(ok.error());
  auto doc = readProfileBookmarks(profileId, "bookmarks_merge_draft_requested");
  if (!doc) return fail(doc.error());
  // A missing file has already been returned as an error here, unlike in the comparison. Note the
  // argument order: incoming first, the reverse of compareBookmarkTrees.
  return mergeBookmarkTrees(incoming, *doc);
}

}  // namespace halvestra
