// Bookmarks and history against Debian's Chromium: a document imported into a never-run profile
// is what the browser shows, the browser started and stopped through the agent leaves a history
// that the agent pages and searches, and a replaced file is what the next run shows. What the
// browser shows is read from a headless Chromium on a copy of the profile's folder, over its
// DevTools pipe, through the bookmark manager page's chrome.bookmarks.getTree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/served_page_runs.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/loopback_server.h"
#include "tests/support/sqlite_on_disk.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The nodes in pre-order, one line each: depth, id, title and address.
void flatten(const json::Value& node, const char* titleKey, int depth, std::vector<std::string>& out) {
  const json::Value* url = node.find("url");
  out.push_back(std::to_string(depth) + " " + memberText(node, "id") + " " + memberText(node, titleKey) + " " +
                (url ? url->asString() : ""));
  if (const json::Value* children = node.find("children")) {
    for (const json::Value& c : children->items()) flatten(c, titleKey, depth + 1, out);
  }
}

// The three roots of a Bookmarks file; an empty mobile root is one the browser does not show.
std::vector<std::string> fileNodes(const std::string& path) {
  auto file = json::parse(slurp(path));
  EXPECT_TRUE(file) << path;
  std::vector<std::string> out;
  const json::Value* roots = file ? file->find("roots") : nullptr;
  if (!roots) return out;
  for (const char* name : {"bookmark_bar", "other", "synced"}) {
    const json::Value* root = roots->find(name);
    if (!root) continue;
    const json::Value* children = root->find("children");
    if (std::string_view(name) == "synced" && (!children || children->items().empty())) continue;
    flatten(*root, "name", 0, out);
  }
  return out;
}

// What a headless Chromium on a copy of the folder holds, in the same form.
std::vector<std::string> browserNodes(const std::string& userData, const std::string& scratch) {
  fs::remove_all(scratch);
  fs::copy(userData, scratch, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* lock : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) fs::remove(fs::path(scratch) / lock);
  HeadlessChromium browser(scratch);
  const std::string tree = browser.evaluate(
      "chrome://bookmarks", "new Promise(r => chrome.bookmarks.getTree(r)).then(t => JSON.stringify(t))");
  auto parsed = json::parse(tree);
  EXPECT_TRUE(parsed && parsed->isArray() && parsed->items().size() == 1) << tree;
  std::vector<std::string> out;
  if (!parsed || !parsed->isArray() || parsed->items().empty()) return out;
  if (const json::Value* roots = parsed->items()[0].find("children")) {
    for (const json::Value& root : roots->items()) flatten(root, "title", 0, out);
  }
  return out;
}

// The start pages: each asks for its image once the browser has the page, so the image's
// arrival shows the page was taken in.
struct StartPages {
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> images;

  void serve(HttpExchange& ex) {
    if (ex.target == "/one" || ex.target == "/two") {
      const std::string title = ex.target == "/one" ? "First Page" : "Second Page";
      ex.respond(200, "<html><head><title>" + title + "</title></head><body><img src=\"" + ex.target +
                          ".png\"></body></html>",
                 {{"Content-Type", "text/html"}});
      return;
    }
    ex.respond(404, "");
    std::lock_guard lock(mu);
    images.insert(ex.target);
    cv.notify_all();
  }
  bool waitImages(std::chrono::milliseconds limit = kEventBound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return images.contains("/one.png") && images.contains("/two.png"); });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
};

std::string document(const std::string& roots, int bookmarks, int folders) {
  return R"({"format":"halvestra.bookmarks","version":1,"scope":"local-default-profile","complete":false,)"
         R"("browser":"chrome","roots":{)" +
         roots + R"(},"bookmarkCount":)" + std::to_string(bookmarks) + R"(,"folderCount":)" + std::to_string(folders) +
         R"(,"excludedRootCount":0})";
}

class BookmarksBrowserTest : public ServedPageRuns<StartPages> {
 protected:

  // Every page of the history, pageSize at a time, newest first: the address of each visit.
  std::vector<std::string> pagedHistory(const std::string& id, int pageSize) {
    std::vector<std::string> urls;
    std::string cursor;
    for (int guard = 0; guard < 100; ++guard) {
      HttpResponse r = call("GET", "/profiles/" + id + "/history/page?pageSize=" + std::to_string(pageSize) +
                                       (cursor.empty() ? "" : "&cursor=" + cursor));
      EXPECT_EQ(r.status, 200) << r.body;
      json::Value listed = replyData(r);
      const json::Value* items = listed.find("items");
      if (!items) break;
      EXPECT_LE(items->items().size(), static_cast<size_t>(pageSize));
      for (const json::Value& item : items->items()) urls.push_back(memberText(item, "url"));
      cursor = memberText(listed, "nextCursor");
      if (cursor.empty()) break;
    }
    return urls;
  }
};

TEST_F(BookmarksBrowserTest, ImportedBookmarksAndTheRunsHistoryAreWhatTheBrowserHas) {
  HttpResponse created = call("POST", "/profiles",
                              R"({"name":"p","browser":"chrome","proxyId":"","startUrls":[")" + page->url("/one") +
                                  R"(",")" + page->url("/two") + "\"]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = textMember(created.body, "id");
  const std::string userData = home.join("Halvestra/profiles/" + id + "/user-data");
  const std::string file = userData + "/Default/Bookmarks";

  // Import into the never-run profile.
  const std::string imported = document(
      R"("bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[)"
      R"({"type":"url","name":"Alpha mark","url":"https://alpha.example/a"},)"
      R"({"type":"folder","name":"Inner","children":[{"type":"url","name":"Beta mark","url":"https://beta.example/b?x=1"}]}]},)"
      R"("other":{"type":"folder","name":"Other bookmarks","children":[{"type":"url","name":"Gamma mark","url":"https://gamma.example/"}]},)"
      R"("synced":{"type":"folder","name":"Mobile bookmarks","children":[{"type":"url","name":"Delta mark","url":"https://delta.example/d"}]})",
      4, 4);
  HttpResponse r = call("POST", "/profiles/" + id + "/bookmarks/import-empty", imported);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string written = slurp(file);
  const std::string exported = call("GET", "/profiles/" + id + "/bookmarks/export").body;
  ASSERT_NE(exported.find("Delta mark"), std::string::npos) << exported;

  // A visible run through the agent, on the two start pages, then its orderly stop.
  r = call("POST", "/profiles/" + id + "/start");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(page->waitImages()) << "the start page never arrived";
  // A stop asks the browser's windows to close; a browser whose window the window manager does
  // not list yet would only get SIGTERM.
  for (const auto shown = std::chrono::steady_clock::now() + kEventBound;
       call("GET", "/window-layout/owned/" + id).status != 200;) {
    ASSERT_LT(std::chrono::steady_clock::now(), shown) << "the window never showed";
    std::this_thread::sleep_for(50ms);
  }
  // Both visits are in the history on disk before the stop: the browser writes its history out
  // seconds apart, and a stop cut short on a busy machine would lose what it still holds.
  ASSERT_TRUE(awaitCountOnDisk(userData + "/Default/History",
                               "SELECT count(*) FROM urls WHERE url IN ('" + page->url("/one") + "','" +
                                   page->url("/two") + "')",
                               2));
  expectRefused("GET", "/profiles/" + id + "/history/page", "", 409, "conflict", "请先关闭环境再备份或恢复浏览数据");
  r = call("POST", "/profiles/" + id + "/stop");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(textMember(r.body, "status"), "stopped") << r.body;

  // The browser kept the file as written: the export is the one before the run, and the
  // browser holds the same nodes under the same ids.
  EXPECT_EQ(slurp(file), written);
  EXPECT_EQ(call("GET", "/profiles/" + id + "/bookmarks/export").body, exported);
  const std::vector<std::string> nodes = fileNodes(file);
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(browserNodes(userData, home.join("copy")), nodes);

  // The run's history: both pages, paged one at a time and all at once, and searched.
  const std::vector<std::string> one = pagedHistory(id, 1);
  const std::set<std::string> visited(one.begin(), one.end());
  EXPECT_EQ(visited, (std::set<std::string>{page->url("/one"), page->url("/two")}));
  EXPECT_EQ(pagedHistory(id, 100), one);
  HttpResponse all = call("GET", "/profiles/" + id + "/history/export");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(R"("nextCursor":"","pageSize":1000)"), std::string::npos) << all.body;
  // The browser may write a page's title after its visit, and a stop can come first: the
  // search goes by address, trimmed and without regard to case.
  HttpResponse found = call("GET", "/profiles/" + id + "/history/search?q=%20/TWO%20");
  ASSERT_EQ(found.status, 200) << found.body;
  json::Value result = replyData(found);
  ASSERT_TRUE(result.find("items") && result.find("items")->items().size() == 1) << found.body;
  EXPECT_EQ(memberText(result.find("items")->items()[0], "url"), page->url("/two"));
  EXPECT_NE(found.body.find(R"("matchingCount":1,"hasOlder":false)"), std::string::npos) << found.body;

  // Replaced: the next run shows the new bookmarks, not an older copy the browser kept.
  const std::string replacement = document(
      R"("bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[{"type":"url","name":"Epsilon mark","url":"https://epsilon.example/e"}]},)"
      R"("other":{"type":"folder","name":"Other bookmarks"},"synced":{"type":"folder","name":"Mobile bookmarks"})",
      1, 3);
  r = call("POST", "/profiles/" + id + "/bookmarks/replace-existing", replacement);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(slurp(userData + "/Default/" + textMember(r.body, "backupName")), written);
  const std::vector<std::string> replaced = fileNodes(file);
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(browserNodes(userData, home.join("copy")), replaced);

  // Neither titles nor addresses reach the audit rows or the agent's output.
  const std::string served = "127.0.0.1:" + std::to_string(page->server->port());
  for (const std::string& secret : {std::string("Alpha mark"), std::string("epsilon.example"),
                                    std::string("Second Page"), served}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE instr(detail,'" + secret + "') OR instr(entity_id,'" + secret + "')"),
              0);
    EXPECT_EQ(agent->stdoutText().find(secret), std::string::npos);
    EXPECT_EQ(agent->stderrText().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace halvestra::testing
