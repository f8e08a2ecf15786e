// The agent as a desktop session starts it, with a soft limit of 1,024 open files and a higher
// hard one: it runs at its hard limit, so the steps that hold every entry of their input at
// once fit at the largest input they admit, a cache of about a thousand entries that Chromium
// wrote during the agent's own run and an unpacked extension folder of 1,024 entries.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/e2e/cache_recovery_requests.h"
#include "tests/e2e/cache_start_page.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The soft and hard open-file limits of a process as it reports them.
std::optional<std::pair<std::string, std::string>> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    if (fields >> soft >> hard) return std::pair(soft, hard);
  }
  return std::nullopt;
}

class OpenFileLimitBrowserTest : public CachePageRuns {
 protected:
  OpenFileLimitBrowserTest() : CachePageRuns("/wide-page") {}

  // The agent is started the way a desktop session starts it: this process's soft limit is
  // lowered to 1,024 around the start, with the hard limit above it, and the agent inherits both.
  void SetUp() override {
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct rlimit desktop = own;
    desktop.rlim_cur = 1024;
    if (desktop.rlim_max != RLIM_INFINITY && desktop.rlim_max <= 4096) desktop.rlim_max = 4096;
    if (::setrlimit(RLIMIT_NOFILE, &desktop) != 0) GTEST_SKIP() << "no hard open-file limit above 1,024 here";
    start();
    struct rlimit back = own;
    back.rlim_max = desktop.rlim_max;  // a raised hard limit cannot be lowered back below what it was
    back.rlim_cur = std::min(own.rlim_cur, back.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &back), 0);
  }

  HttpResponse post(const std::string& path, const std::string& body) {
    HttpResponse r = http->request("POST", "/local/v1" + path, jsonType, body, std::chrono::seconds(150));
    replies += r.body;
    return r;
  }
};

TEST_F(OpenFileLimitBrowserTest, TheLargestCacheAndExtensionFolderFitWithTheSoftLimitRaisedToTheHardOne) {
  const auto limits = openFileLimits(agent->pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second) << "the agent kept a soft limit of " << limits->first;
  EXPECT_NE(limits->first, "1024");

  // A chrome profile whose one run filled its cache with about a thousand entries.
  const auto [id, files] = profileAfterARun();
  ASSERT_GE(files, CachePage::kWideImages);

  // Clear, restore and resolution, each holding every entry at once.
  const std::string clearOp(32, 'c');
  const std::string restoreOp(32, 'd');
  HttpResponse cleared =
      post("/profiles/" + id + "/cache-recovery/clear", cacheClearBody(id, clearOp, R"(["http_cache","code_cache"])"));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  HttpResponse restored = post("/profiles/" + id + "/cache-recovery/restore", cacheRestoreBody(id, clearOp, restoreOp));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find(R"("factsRecorded":)" + std::to_string(files) + ","), std::string::npos)
      << restored.body;
  HttpResponse resolved = post("/profiles/" + id + "/cache-recovery/resolve-gates",
                               cacheResolveBody(id, clearOp, restoreOp, std::string(32, 'e')));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_NE(resolved.body.find(R"("resolved":true)"), std::string::npos) << resolved.body;

  // The session preview of a folder at the 1,024 entries a session source admits.
  TempDir folder;
  const std::string source = folder.path() + "/ext";
  fs::create_directories(source);
  std::ofstream(source + "/manifest.json") << R"({"manifest_version":3,"name":"Wide","version":"1.0"})";
  for (int i = 1; i < 1024; ++i) std::ofstream(source + "/f" + std::to_string(i) + ".txt") << i;
  HttpResponse previewed =
      post("/extension-sessions/preview", R"({"profileId":")" + id + R"(","sourceDirectory":)" + json::quote(source) + "}");
  ASSERT_EQ(previewed.status, 200) << previewed.body;
}

}  // namespace
}  // namespace halvestra::testing
