// Cache clears of caches that Chromium itself wrote during the agent's own runs, through the
// routes: a settled clear whose evidence a start-up finds damaged keeps its profile refused until
// a later start-up finds that evidence whole, and a clear cut in the middle of its deletions is
// restored, resolved and started again whatever only read the data root's folders in between.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/cache_recovery_requests.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/served_page_runs.h"
#include "tests/support/folder_reads.h"
#include "tests/support/loopback_server.h"
#include "tests/support/quiet_tree.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

const char* const kClearPending = "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除";

// The start page of every run: cacheable images and a script, and a beacon once all are loaded.
struct CachePage {
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  size_t loads = 0;

  void serve(HttpExchange& ex) {
    const std::vector<std::pair<std::string, std::string>> cacheable = {{"Cache-Control", "public, max-age=86400"}};
    auto as = [&](std::string type) {
      auto h = cacheable;
      h.emplace_back("Content-Type", std::move(type));
      return h;
    };
    if (ex.target == "/page") {
      std::string html = "<!doctype html><html><head><script src=\"/app.js\"></script></head><body>";
      for (int i = 0; i < 8; ++i) html += "<img src=\"/img/" + std::to_string(i) + ".svg\">";
      ex.respond(200, html + "</body></html>", as("text/html"));
    } else if (ex.target == "/app.js") {
      std::string js;
      for (int i = 0; i < 300; ++i) js += "function f" + std::to_string(i) + "(x){return x*" + std::to_string(i) + ";}\n";
      js += "window.addEventListener('load',()=>{f1(3);fetch('/done',{cache:'no-store'});});\n";
      ex.respond(200, js, as("text/javascript"));
    } else if (ex.target.starts_with("/img/")) {
      ex.respond(200, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"><!--" + ex.target + "--></svg>",
                 as("image/svg+xml"));
    } else if (ex.target == "/done") {
      ex.respond(204, "");
      std::lock_guard lock(mu);
      ++loads;
      cv.notify_all();
    } else {
      ex.respond(404, "");
    }
  }
  size_t loaded() {
    std::lock_guard lock(mu);
    return loads;
  }
  bool waitLoaded(size_t seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventBound, [&] { return loads > seen; });
  }
};

class CacheRecoveryBrowserTest : public ServedPageRuns<CachePage> {
 protected:
  CacheRecoveryBrowserTest() { nameCheckPage(); }

  std::string dataRoot() const { return home.path() + "/Halvestra"; }
  std::string userData(const std::string& id) const { return dataRoot() + "/profiles/" + id + "/user-data"; }

  // Starts the profile, waits until its browser has loaded the whole page, and stops it.
  void run(const std::string& id) {
    const size_t seen = page->loaded();
    HttpResponse started = call("POST", "/profiles/" + id + "/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(page->waitLoaded(seen)) << "the start page never finished loading";
    HttpResponse stopped = call("POST", "/profiles/" + id + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
  }
  // A chrome profile whose caches one run of its browser filled; its number of cache files.
  std::pair<std::string, int64_t> profileAfterARun() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    run(id);
    HttpResponse inventory = call("GET", "/profiles/" + id + "/cache-inventory");
    EXPECT_EQ(inventory.status, 200) << inventory.body;
    int64_t files = 0;
    const json::Value data = replyData(inventory);
    for (const json::Value& line : data.find("categories")->items()) {
      const std::string category = memberText(line, "category");
      if (category == "http_cache" || category == "code_cache") files += line.find("fileCount")->asInt64().value_or(0);
    }
    return {id, files};
  }
  static std::string freshId() {
    static int n = 0;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()) + 0x20000000u, ++n);
    return buf;
  }
  HttpResponse post(const std::string& id, const std::string& op, const std::string& body) {
    HttpResponse r = http->request("POST", "/local/v1/profiles/" + id + "/cache-recovery/" + op, jsonType, body,
                                   std::chrono::seconds(150));
    replies += r.body;
    return r;
  }
  static std::string clearBody(const std::string& id, const std::string& op) {
    return cacheClearBody(id, op, R"(["http_cache","code_cache"])");
  }
  std::string status(const std::string& id) { return memberText(replyData(call("GET", "/profiles/" + id)), "status"); }
  // The selected caches as a test sees them, their two top directories included.
  std::map<std::string, QuietFacts> caches(const std::string& id) {
    std::map<std::string, QuietFacts> out;
    for (auto& [name, facts] : quietTree(userData(id) + "/Default")) {
      for (const std::string top : {"Cache", "Code Cache"}) {
        if (name == top || name.starts_with(top + "/")) out[name] = facts;
      }
    }
    return out;
  }
  void startWith(const std::string& point) {
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", point);
    start();
    agentEnv.pop_back();
  }
};

TEST_F(CacheRecoveryBrowserTest, DamagedEvidenceOfASettledClearKeepsItsProfileRefusedUntilAStartUpFindsItWhole) {
  const auto [id, files] = profileAfterARun();
  ASSERT_GT(files, 0);
  const std::string other = profileAfterARun().first;
  const std::string clearOp = freshId();
  HttpResponse cleared = post(id, "clear", clearBody(id, clearOp));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_NE(cleared.body.find(R"("completed":true)"), std::string::npos) << cleared.body;

  const std::string backups = dataRoot() + "/backups";
  struct Damage {
    const char* name;
    std::string path;  // moved aside while the agent is stopped, then put back
  };
  const std::vector<Damage> damages = {
      {"security copy", backups + "/cache-security-v1/" + id + "/" + clearOp + "/metadata.dpapi"},
      {"backup archive", backups + "/cache-v1/" + id + "/" + clearOp + "/archive.enc"},
      {"reconstruction", backups + "/cache-reconstruction-v1/" + id + "/" +
                             memberText(replyData(cleared), "reconstructionId")},
  };
  const std::string aside = home.join("aside");
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(fs::exists(d.path)) << d.path;
    stop();
    fs::rename(d.path, aside);
    start();
    EXPECT_EQ(status(id), "recovery_pending");
    // The first start drops the hold, which names no process; the cache family's own test then
    // refuses every start and data task of the profile, as often as they are asked.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(call("POST", "/profiles/" + id + "/start").body, errorBody("cache_clear_pending", kClearPending));
      EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").body,
                errorBody("cache_clear_pending", kClearPending));
    }
    EXPECT_EQ(status(id), "stopped");
    // Another profile is not held.
    run(other);
    stop();
    fs::rename(aside, d.path);
    start();
    EXPECT_EQ(status(id), "stopped");
    run(id);
  }
  EXPECT_EQ(replies.find("\"key\""), std::string::npos);
}

// A clear cut after the first, the third and the last of its deletions (its record: as many
// removed as attempted, not completed), and after it completed but before its marker went.
struct Cut {
  const char* name;
  // The fault point; one that ends in "#" is given the number of the last file's pass.
  std::string point;
  // The files the restore puts back; 0 for all of them.
  int64_t removed;
};

void PrintTo(const Cut& cut, std::ostream* os) { *os << cut.point; }

class CacheClearCutBrowserTest : public CacheRecoveryBrowserTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(CacheClearCutBrowserTest, IsRestoredResolvedAndStartedWhateverOnlyReadTheFoldersMeanwhile) {
  const auto [id, files] = profileAfterARun();
  ASSERT_GE(files, 3);
  const auto before = caches(id);
  const int64_t removed = GetParam().removed > 0 ? GetParam().removed : files;
  std::string point = GetParam().point;
  if (point.ends_with("#")) point += std::to_string(files);
  const std::string clearOp = freshId();
  stop();
  startWith(point);
  EXPECT_ANY_THROW(post(id, "clear", clearBody(id, clearOp)));
  ASSERT_TRUE(agent->waitExit());

  // Whatever lists the folders and reads the backups, before the restart and after it. Their
  // access times are aged first, while the agent rests, so that the reads surely move them.
  auto readEverything = [&] {
    for (const auto& [dir, withFiles] : {std::pair(dataRoot() + "/backups", true), std::pair(userData(id), false)}) {
      EXPECT_EQ(ageAccessTimes(dir, withFiles), std::vector<std::string>{});
      const TreeRead read = readTree(dir, withFiles);
      EXPECT_EQ(read.stale, std::vector<std::string>{});
      EXPECT_EQ(read.moved, treeEntries(dir, withFiles).size()) << dir;
    }
  };
  readEverything();
  start();
  EXPECT_EQ(status(id), "recovery_pending");
  readEverything();

  const std::string restoreOp = freshId();
  HttpResponse restored = post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find(R"("filesCreated":)" + std::to_string(removed) + ","), std::string::npos)
      << restored.body;
  EXPECT_NE(restored.body.find(R"("completed":true)"), std::string::npos) << restored.body;
  EXPECT_EQ(caches(id), before);
  readEverything();
  HttpResponse resolved = post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, freshId()));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_NE(resolved.body.find(R"("resolved":true)"), std::string::npos) << resolved.body;
  run(id);
  stop();
  start();
  EXPECT_EQ(status(id), "stopped");
  run(id);
}

INSTANTIATE_TEST_SUITE_P(Points, CacheClearCutBrowserTest,
                         ::testing::Values(Cut{"after_the_first_fact", "cache_clear_after_fact", 1},
                                           Cut{"after_the_third_fact", "cache_clear_after_fact#3", 3},
                                           Cut{"after_the_last_fact", "cache_clear_after_fact#", 0},
                                           Cut{"before_the_marker_removal", "cache_clear_before_marker_removal", 0}),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvestra::testing
