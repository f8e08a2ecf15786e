/*
 * Checks paging, comparison and merging on small trees built in memory, then the service methods
 * on a profile without a bookmark file. The tree tests call the free functions directly and
 * compare exact counters, so a change to a counting rule shows up as a changed number. The service
 * test relies on the missing file to show which check comes first.
 */
#include "profiledata/bookmark_views.h"

#include <gtest/gtest.h>

#include "runtime/data_gate.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

bookmarkNode F(std::string name, std::vector<bookmarkNode> children = {}) {
  return {"folder", std::move(name), "", std::move(children)};
}
bookmarkNode U(std::string name, std::string u) { return {"url", std::move(name), std::move(u), {}}; }

// Counts the nodes itself, roots included as folders, so the totals always agree with the tree.
bookmarkExport doc(std::map<std::string, bookmarkNode> roots) {
  bookmarkExport d = newBookmarkExport("chrome");
  d.roots = std::move(roots);
  for (auto& [n, r] : d.roots) {
    // A std::function, because the lambda has to call itself through the captured name.
    std::function<void(const bookmarkNode&)> count = [&](const bookmarkNode& x) {
      if (x.type == "url") {
        ++d.bookmarkCount;
      } else {
        ++d.folderCount;
        for (auto& c : x.children) count(c);
      }
    };
    count(r);
  }
  return d;
}

TEST(BookmarkPage, FiltersPathsAndPages) {
  std::vector<bookmarkNode> many;
  for (int i = 0; i < 150; ++i) many.push_back(U("n" + std::to_string(i), "https://m.example/" + std::to_string(i)));
  const bookmarkExport d = doc({
      {"bookmark_bar", F("Bar", {F("Work", {U("Straße Docs", "https://docs.example/"), F("Deep", {U("x", "https://STRASSE.example/")})})})},
      {"other", F("O", many)},
  });
  // The spaces are trimmed and both sides lower-cased, so the match comes from the host name in
  // the address of "x".
  auto page = pageBookmarkDocument(d, "bookmark_bar", "  STRASSE ", 1, 50);
  ASSERT_EQ(page.items.size(), 1u);  // "straße" lower-cases to itself, not to "strasse"
  EXPECT_EQ(page.items[0].name, "x");
  // The root's title "Bar" is not part of the path; the root is reported in its own field.
  EXPECT_EQ(page.items[0].path, (std::vector<std::string>{"Work", "Deep"}));
  // An empty root searches all roots.
  page = pageBookmarkDocument(d, "", "STRAßE", 1, 50);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].name, "Straße Docs");
  EXPECT_EQ(page.items[0].root, "bookmark_bar");
  page = pageBookmarkDocument(d, "bookmark_bar", "   ", 1, 50);
  // The four are Work, Straße Docs, Deep and x.
  EXPECT_EQ(page.total, 4);  // folders and bookmarks below the root, the root not listed
  // Offset 100 into 150 matches leaves 50 items, starting at n100.
  page = pageBookmarkDocument(d, "other", "", 2, 100);
  EXPECT_EQ(page.total, 150);
  ASSERT_EQ(page.items.size(), 50u);
  EXPECT_EQ(page.items.front().name, "n100");
  EXPECT_TRUE(page.items.front().path.empty());
  // A page past the end is not an error: the list is empty and the total stays the same.
  page = pageBookmarkDocument(d, "other", "", 3, 100);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total, 150);
  // The document total is 152 here, the 150 under "other" plus 2 in the bar, although the page is
  // limited to one root.
  EXPECT_EQ(page.bookmarkCount, d.bookmarkCount);
  // A folder has no address, so "url" is left out, while the empty path is still written.
  EXPECT_EQ(json::write(json::toValue(pageBookmarkDocument(d, "bookmark_bar", "work", 1, 1).items[0])),
            R"({"root":"bookmark_bar","type":"folder","name":"Work","path":[]})");

  // The second case sits exactly on the upper limits for query length, page and size. Refused
  // cases lie one step outside a limit, except the last, which shows that root names are
  // case-sensitive.
  struct Case {
    std::string root, q;
    int64_t page, size;
    bool ok;
  } cases[] = {
      {"", "", 1, 50, true},      {"synced", std::string(200, 'q'), 20000, 100, true},
      {"", "", 0, 50, false},     {"", "", 20001, 50, false},
      {"", "", 1, 0, false},      {"", "", 1, 101, false},
      {"", std::string(201, 'q'), 1, 50, false}, {"Other", "", 1, 50, false},
  };
  for (const Case& c : cases) {
    auto r = checkBookmarkPageConditions(c.root, c.q, c.page, c.size);
    EXPECT_EQ(bool(r), c.ok) << c.root << " " << c.page << " " << c.size;
    if (!r) {
      EXPECT_EQ(messageOf(r.error()), "400 书签查看条件无效");
    }
  }
}

TEST(BookmarkCompare, SetsPerRoot) {
  const bookmarkExport current = doc({{"bookmark_bar", F("Bar", {U("a", "https://a/"), U("b", "https://b/")})}});
  const bookmarkExport incoming = doc({
      {"bookmark_bar", F("Bar", {U("a", "https://a/"), F("f", {U("c", "https://c/"), U("c", "https://c/"), U("c", "https://c/")})})},
      {"other", F("O", {U("a", "https://a/")})},
  });
  // In the bar, "a" is present, the first "c" is new and its two repeats are source duplicates.
  // The "a" under "other" is new because the current document lacks that root, giving 2 new.
  // Against nothing, the bar's "a" becomes new as well, giving 3.
  struct Case {
    std::string name;
    std::optional<bookmarkExport> current;
    std::string want;
  } cases[] = {
      {"against the profile", current,
       R"({"existingBookmarkCount":2,"alreadyPresentCount":1,"sourceDuplicateCount":2,"candidateNewCount":2,"targetExcludedRootCount":0})"},
      {"against nothing", std::nullopt,
       R"({"existingBookmarkCount":0,"alreadyPresentCount":0,"sourceDuplicateCount":2,"candidateNewCount":3,"targetExcludedRootCount":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(json::toValue(compareBookmarkTrees(c.current, incoming))), c.want) << c.name;
  }
}

TEST(BookmarkMerge, FoldersMatchByNameAndUrlsAreSkipped) {
  // The existing "News" is a bookmark, so it must not be taken for the incoming folder of the same
  // name.
  const bookmarkExport current = doc({{"bookmark_bar", F("Bar", {U("News", "https://a/")})}});
  const bookmarkExport incoming = doc({
      {"bookmark_bar", F("Ignored title", {F("News", {U("b", "https://b/")}), F("News", {U("c", "https://c/"), U("b2", "https://b/")}), U("a", "https://a/")})},
      {"synced", F("Phone", {U("p", "https://p/")})},
  });
  auto draft = mergeBookmarkTrees(incoming, current);
  ASSERT_TRUE(draft) << draft.error().message();
  const bookmarkNode& bar = draft->merged.roots.at("bookmark_bar");
  EXPECT_EQ(bar.name, "Bar");
  // The old bookmark and one folder: the second incoming "News" was merged into the first.
  ASSERT_EQ(bar.children.size(), 2u);
  EXPECT_EQ(bar.children[1].type, "folder");
  EXPECT_EQ(bar.children[1].children.size(), 2u);
  EXPECT_EQ(draft->merged.roots.at("synced").name, "Phone");
  EXPECT_FALSE(draft->merged.roots.contains("other"));
  // Added are b, c and p. The address of "a" was in the bar already, and "b2" repeats the address
  // of "b", which gives one skip of each kind.
  EXPECT_EQ(draft->addedBookmarkCount, 3);
  EXPECT_EQ(draft->addedFolderCount, 1);
  EXPECT_EQ(draft->matchedFolderCount, 1);
  EXPECT_EQ(draft->skippedExistingCount, 1);
  EXPECT_EQ(draft->skippedSourceCount, 1);
  EXPECT_EQ(draft->merged.bookmarkCount, 4);
  // Bar, News and Phone. The new root "Phone" counts here but not in addedFolderCount, which is 1.
  EXPECT_EQ(draft->merged.folderCount, 3);
  EXPECT_TRUE(validateBookmarkImport(draft->merged));

  std::vector<bookmarkNode> many;
  for (int i = 0; i < 10000; ++i) many.push_back(U("u", "https://n.example/" + std::to_string(i)));
  std::vector<bookmarkNode> more;
  // A different host keeps all addresses distinct, so none is skipped and the merged root holds
  // 20,000 bookmarks.
  for (int i = 0; i < 10000; ++i) more.push_back(U("u", "https://m.example/" + std::to_string(i)));
  auto big = mergeBookmarkTrees(doc({{"other", F("O", more)}}), doc({{"other", F("O", many)}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(messageOf(big.error()), "400 书签数量、名称或层级超出限制");
}

class BookmarkViewsTest : public ProfileDataTest {};

TEST_F(BookmarkViewsTest, MissingFileComparesAgainstNothingButMergeIsRefused) {
  const std::string id = createProfile().id;
  const bookmarkExport incoming = doc({{"other", F("O", {U("a", "https://a/")})}});
  auto cmp = bookmarks->compareProfileBookmarks(id, incoming);
  ASSERT_TRUE(cmp) << cmp.error().message();
  EXPECT_EQ(cmp->candidateNewCount, 1);
  EXPECT_EQ(messageOf(bookmarks->draftProfileBookmarkMerge(id, incoming).error()), "404 此环境尚无浏览器书签文件");
  // Page 0 gives the 400 and not the 404 for the missing file, so the conditions are checked
  // before the read.
  EXPECT_EQ(messageOf(bookmarks->pageProfileBookmarks(id, "", "", 0, 50).error()), "400 书签查看条件无效");
  bookmarkExport chromium = incoming;
  // The browser is the only difference from the document accepted above, so it alone causes the
  // refusal.
  chromium.browser = "chromium";
  EXPECT_EQ(messageOf(bookmarks->compareProfileBookmarks(id, chromium).error()), "400 书签 JSON 格式无效");
}

}  // namespace
}  // namespace halvestra
