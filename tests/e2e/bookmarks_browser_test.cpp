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
#include "tests/support/loopback_server.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A descriptor moved above the ones the browser gets (3 and 4), close-on-exec.
int highDescriptor(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (high < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC failed");
  return high;
}

// A headless Chromium on a user-data folder, driven over --remote-debugging-pipe: it reads
// NUL-terminated JSON requests on fd 3 and writes its messages on fd 4.
class HeadlessChromium {
 public:
  explicit HeadlessChromium(const std::string& userData) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) throw std::runtime_error("pipe failed");
    for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) *fd = highDescriptor(*fd);
    std::vector<std::string> args{kChromium,
                                  "--user-data-dir=" + userData,
                                  "--headless=new",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-networking",
                                  "--disable-sync",
                                  "--password-store=basic",
                                  "--remote-debugging-pipe"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, fromBrowser[1], 4);
    const int rc = ::posix_spawn(&pid_, kChromium, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    write_ = toBrowser[1];
    read_ = fromBrowser[0];
    if (rc != 0) {
      ::close(write_);
      ::close(read_);
      throw std::runtime_error("posix_spawn of chromium failed");
    }
  }
  ~HeadlessChromium() {
    try {
      if (pid_ > 0) send("Browser.close", json::Value::object());
    } catch (const std::exception&) {
    }
    ::close(write_);
    ::close(read_);
    if (pid_ <= 0) return;
    // Bounded wait for the orderly exit, then the browser's own pid is killed.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, 30000) != 1) ::kill(pid_, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Sends one request and returns its result; events and other answers are passed over.
  json::Value send(const std::string& method, json::Value params, const std::string& session = "") {
    json::Value request = json::Value::object();
    request.set("id", static_cast<long long>(++sequence_));
    request.set("method", method);
    request.set("params", std::move(params));
    if (!session.empty()) request.set("sessionId", session);
    std::string text = json::write(request);
    text.push_back('\0');
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(write_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("write to the browser failed");
      off += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string message = nextMessage(deadline);
      auto v = json::parse(message);
      if (!v) throw std::runtime_error("the browser wrote no JSON: " + message.substr(0, 200));
      const json::Value* id = v->find("id");
      if (!id || !id->isNumber() || id->asInt64().value_or(0) != sequence_) continue;
      if (const json::Value* error = v->find("error")) throw std::runtime_error(method + ": " + json::write(*error));
      const json::Value* result = v->find("result");
      return result ? *result : json::Value::object();
    }
  }

  // The value of a script run in a new page at url (a promise is awaited), as JSON text.
  std::string evaluate(const std::string& url, const std::string& expression) {
    json::Value create = json::Value::object();
    create.set("url", url);
    const std::string target = memberText(send("Target.createTarget", std::move(create)), "targetId");
    json::Value attach = json::Value::object();
    attach.set("targetId", target);
    attach.set("flatten", true);
    const std::string session = memberText(send("Target.attachToTarget", std::move(attach)), "sessionId");
    json::Value eval = json::Value::object();
    eval.set("expression", expression);
    eval.set("awaitPromise", true);
    eval.set("returnByValue", true);
    json::Value out = send("Runtime.evaluate", std::move(eval), session);
    const json::Value* result = out.find("result");
    if (!result || out.find("exceptionDetails")) throw std::runtime_error("script failed: " + json::write(out));
    return memberText(*result, "value");
  }

 private:
  std::string nextMessage(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const size_t end = pending_.find('\0'); end != std::string::npos) {
        std::string message = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        throw std::runtime_error("the browser did not answer in time");
      }
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the browser closed its pipe");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int write_ = -1;
  int read_ = -1;
  int64_t sequence_ = 0;
  std::string pending_;
};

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
  bool waitImages(std::chrono::seconds limit = 60s) {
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

class BookmarksBrowserTest : public RestartableAgentTest {
 public:
  static void SetUpTestSuite() {
    display = XDisplay::start({}).release();
    pages = new StartPages();
    StartPages* p = pages;
    pages->server = LoopbackServer::startHttp({}, [p](HttpExchange& ex) { p->serve(ex); });
  }
  static void TearDownTestSuite() {
    delete pages;
    pages = nullptr;
    delete display;
    display = nullptr;
  }

 protected:
  BookmarksBrowserTest() { agentEnv = {{"DISPLAY", display->display()}}; }

  // Every page of the history, pageSize at a time, newest first: the address of each visit.
  std::vector<std::string> pagedHistory(const std::string& id, int pageSize) {
    std::vector<std::string> urls;
    std::string cursor;
    for (int guard = 0; guard < 100; ++guard) {
      HttpResponse r = call("GET", "/profiles/" + id + "/history/page?pageSize=" + std::to_string(pageSize) +
                                       (cursor.empty() ? "" : "&cursor=" + cursor));
      EXPECT_EQ(r.status, 200) << r.body;
      json::Value page = replyData(r);
      const json::Value* items = page.find("items");
      if (!items) break;
      EXPECT_LE(items->items().size(), static_cast<size_t>(pageSize));
      for (const json::Value& item : items->items()) urls.push_back(memberText(item, "url"));
      cursor = memberText(page, "nextCursor");
      if (cursor.empty()) break;
    }
    return urls;
  }

  static XDisplay* display;
  static StartPages* pages;
};
XDisplay* BookmarksBrowserTest::display = nullptr;
StartPages* BookmarksBrowserTest::pages = nullptr;

TEST_F(BookmarksBrowserTest, ImportedBookmarksAndTheRunsHistoryAreWhatTheBrowserHas) {
  HttpResponse created = call("POST", "/profiles",
                              R"({"name":"p","browser":"chrome","proxyId":"","startUrls":[")" + pages->url("/one") +
                                  R"(",")" + pages->url("/two") + "\"]}");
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
  ASSERT_TRUE(pages->waitImages()) << "the start pages never arrived";
  // A stop asks the browser's windows to close, so that it writes what it holds; a browser
  // whose window the window manager does not list yet would only get SIGTERM.
  const auto shown = std::chrono::steady_clock::now() + 60s;
  while (call("GET", "/window-layout/owned/" + id).status != 200 && std::chrono::steady_clock::now() < shown) {
    std::this_thread::sleep_for(50ms);
  }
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
  EXPECT_EQ(visited, (std::set<std::string>{pages->url("/one"), pages->url("/two")}));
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
  EXPECT_EQ(memberText(result.find("items")->items()[0], "url"), pages->url("/two"));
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
  const std::string served = "127.0.0.1:" + std::to_string(pages->server->port());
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
