// A profile's browser data through a real browser: Debian's Chromium, started and stopped through
// the agent on a private X display, keeps a cookie from a loopback page; a snapshot taken while
// the profile is closed brings that cookie back after the browser changed it, and the data tasks
// are refused while the browser runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/served_page_runs.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start page: it records the Cookie header of every visit and sets the cookie to the value
// the test chose for the next visit. Its image is asked for once the browser took the page's
// headers in, so the image's Cookie header shows the browser holds the new value.
struct CookiePage {
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  std::string nextValue;
  std::vector<std::string> cookies;  // the Cookie header of every page visit ("" when none)
  std::vector<std::string> images;   // the Cookie header of every image request

  void serve(HttpExchange& ex) {
    if (ex.target == "/image") {
      ex.respond(404, "");
      {
        std::lock_guard lock(mu);
        images.push_back(ex.header("Cookie").value_or(""));
      }
      cv.notify_all();
      return;
    }
    if (ex.target != "/page") {
      ex.respond(404, "");
      return;
    }
    std::string value;
    {
      std::lock_guard lock(mu);
      value = nextValue;
    }
    ex.respond(200, "<html><title>cookie</title><img src=\"/image\"></html>",
               {{"Content-Type", "text/html"}, {"Set-Cookie", "session=" + value + "; Max-Age=31536000; Path=/"}});
    {
      std::lock_guard lock(mu);
      cookies.push_back(ex.header("Cookie").value_or(""));
    }
    cv.notify_all();
  }
  void setNext(const std::string& value) {
    std::lock_guard lock(mu);
    nextValue = value;
  }
  size_t visits() {
    std::lock_guard lock(mu);
    return cookies.size();
  }
  // The Cookie header of the first visit after `seen` visits, once it arrived.
  std::optional<std::string> waitVisit(size_t seen, std::chrono::milliseconds limit = kEventBound) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return cookies.size() > seen; })) return std::nullopt;
    return cookies[seen];
  }
  // Whether an image request carrying `cookie` arrived.
  bool waitImage(const std::string& cookie, std::chrono::milliseconds limit = kEventBound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(images.begin(), images.end(), cookie) != images.end(); });
  }
};

class ProfileDataBrowserTest : public ServedPageRuns<CookiePage> {
 protected:
  ProfileDataBrowserTest() { nameCheckPage(); }

  // Starts the profile with the page setting `value`; returns the Cookie header of its visit.
  std::string visit(const std::string& id, const std::string& value) {
    page->setNext(value);
    const size_t seen = page->visits();
    HttpResponse r = call("POST", "/profiles/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(textMember(r.body, "status"), "running") << r.body;
    auto cookie = page->waitVisit(seen);
    EXPECT_TRUE(cookie.has_value()) << "the start page never arrived";
    EXPECT_TRUE(page->waitImage("session=" + value)) << "the browser never took the cookie " << value;
    return cookie.value_or("<no visit>");
  }
  // The creation time of the cookie in the browser's cookie store on disk, read from a copy
  // (the browser holds the store itself locked); empty while none is written.
  std::string storedCookie(const std::string& id) {
    const std::string copy = home.join("cookies-copy");
    std::error_code ec;
    fs::copy_file(home.join("Halvestra/profiles/" + id + "/user-data/Default/Cookies"), copy,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return "";
    try {
      return fixtures::SqliteFile(copy, fixtures::SqliteFile::Mode::ReadOnly)
          .value("SELECT max(creation_utc) FROM cookies WHERE name='session'")
          .value_or("");
    } catch (const std::exception&) {
      return "";  // copied in the middle of a write
    }
  }
  void stopProfile(const std::string& id) {
    HttpResponse r = call("POST", "/profiles/" + id + "/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(textMember(r.body, "status"), "stopped") << r.body;
  }
  json::Value job(const std::string& kind, const std::string& id, const std::string& target = "") {
    static int n = 0;
    char key[33];
    std::snprintf(key, sizeof key, "%032x", ++n);
    HttpResponse r = call("POST", "/snapshot-jobs",
                          R"({"kind":")" + kind + R"(","profileId":")" + id + R"(","targetSnapshotId":")" + target +
                              R"(","requestKey":")" + key + "\"}");
    EXPECT_EQ(r.status, 202) << r.body;
    auto v = json::parse(waitEnded("/snapshot-jobs/" + textMember(r.body, "id")));
    return v && v->find("data") ? *v->find("data") : json::Value();
  }
};

TEST_F(ProfileDataBrowserTest, ARestoredSnapshotGivesTheBrowserItsCookieBack) {
  HttpResponse created = call("POST", "/profiles", R"({"name":"p","browser":"chrome","proxyId":""})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = textMember(created.body, "id");

  EXPECT_EQ(visit(id, "first"), "");
  // While the browser runs, every data task of the profile is refused by the gate, and the
  // refused job changes nothing.
  const std::string running = "请先关闭环境再备份或恢复浏览数据";
  expectRefused("GET", "/profiles/" + id + "/data-inventory", "", 409, "conflict", running);
  json::Value refused = job("snapshot", id);
  EXPECT_EQ(memberText(refused, "state") + "/" + memberText(refused, "errorCode") + "/" + memberText(refused, "errorMessage"),
            "failed/conflict/" + running)
      << json::write(refused);
  EXPECT_EQ(memberText(refused, "resultSnapshotId"), "");
  EXPECT_EQ(call("GET", "/profiles/" + id + "/snapshots").body, "{\"data\":[]}\n");
  // The stop closes the browser in order, so it writes its cookie store before it ends.
  stopProfile(id);
  const std::string first = storedCookie(id);
  EXPECT_FALSE(first.empty()) << "the stopped browser left no cookie on disk";

  // The closed profile's data shows the cookie store the browser left.
  HttpResponse inv = call("GET", "/profiles/" + id + "/data-inventory");
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_NE(inv.body.find(R"({"category":"cookies","storageDetected":true,)"), std::string::npos) << inv.body;

  json::Value snapshot = job("snapshot", id);
  ASSERT_EQ(memberText(snapshot, "state"), "succeeded") << json::write(snapshot);
  const std::string snapshotId = memberText(snapshot, "resultSnapshotId");

  EXPECT_EQ(visit(id, "second"), "session=first");
  stopProfile(id);
  const std::string second = storedCookie(id);
  EXPECT_FALSE(second.empty() || second == first) << "the stopped browser did not write the changed cookie";

  json::Value restored = job("restore", id, snapshotId);
  ASSERT_EQ(memberText(restored, "state"), "succeeded") << json::write(restored);
  EXPECT_EQ(memberText(restored, "resultSnapshotId"), snapshotId);

  EXPECT_EQ(visit(id, "third"), "session=first") << "the browser sends the cookie of the restored snapshot";
  stopProfile(id);
}

}  // namespace
}  // namespace halvestra::testing
