// The paired kernel end to end: the preparation program installs the fixture made from Debian's
// chromium from a loopback HTTPS server, survives being killed at every step, and the agent's
// browser list shows the proven kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/kernel_download_server.h"
#include "tests/support/kernel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

#ifdef HALVESTRA_TEST_KERNEL

struct Pins {
  std::string manifest, archive, version;
};

// Reads what the fixture's builder recorded about it. Text that doesn't parse throws; all three
// members have to be there, since the results of find are used directly.
Pins fixturePins() {
  auto v = json::parse(readFile(std::string(kernelFixtureDir()) + "/pins.json"));
  if (!v) throw std::runtime_error("pins.json");
  return {v->find("manifestSHA256")->asString(), v->find("archiveSHA256")->asString(), v->find("version")->asString()};
}

// One data root shared by the preparation program and the agent. The members initialise in the
// order written, before the constructor's body: dataRoot is built from home, so home has to stay
// first.
struct KernelHome {
  TempDir home;
  std::string dataRoot = home.join("Halvestra");
  Pins pins = fixturePins();
  // The settings file points the preparation program at the test's server; with an empty URL none
  // is written.
  explicit KernelHome(const std::string& downloadURL) {
    fs::create_directories(dataRoot);
    ::chmod(dataRoot.c_str(), 0700);
    if (!downloadURL.empty()) writeFile(dataRoot + "/outside-services.json", "{\"kernelDownloadURL\":\"" + downloadURL + "\"}", 0600);
  }
  std::string kernels() const { return dataRoot + "/kernels"; }
  // The installed folder is named after the first 16 characters of the manifest's digest and the
  // cached zip after those of the archive's digest. A manifest digest starting 0123456789abcdef01
  // gives chromium155-0123456789abcdef.
  std::string root() const { return kernels() + "/chromium155-" + pins.manifest.substr(0, 16); }
  std::string cache() const { return kernels() + "/chromium155-" + pins.archive.substr(0, 16) + ".zip"; }
  bool hasTemporary() const {
    // A kernels folder that was never made counts as holding no temporary; iterating over it would
    // throw.
    if (!fs::exists(kernels())) return false;
    for (const auto& e : fs::directory_iterator(kernels()))
      if (e.path().filename().string().starts_with(".kernel-download-")) return true;
    return false;
  }
  // Returns the program still running, so the caller chooses whether to wait, read its lines or
  // signal it. A fault point is put in the environment only when one is named.
  std::unique_ptr<AgentProcess> ensure(std::vector<std::string> args, const std::string& faultPoint = "") {
    AgentOptions o;
    o.program = kernelEnsureProgram();
    o.args = {"--data-root", dataRoot};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.appDataDir = home.path();
    o.env = {{"SSL_CERT_FILE", processTestCA().caFile()},
             {"HALVESTRA_FAULT_POINT", faultPoint.empty() ? std::nullopt : std::optional<std::string>(faultPoint)}};
    return AgentProcess::start(o);
  }
  // The browser list of an agent on this data root: its last entry.
  json::Value kernelEntry() {
    // Runs a whole agent just for this list and waits for its exit before returning, so a later
    // ensure() doesn't share the data root with it.
    auto o = agentOptions();
    o.appDataDir = home.path();
    auto agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
    HttpClient http(ready->port, ready->token);
    auto r = http.request("GET", "/local/v1/browsers");
    EXPECT_EQ(r.status, 200) << r.body;
    auto data = replyData(r);
    agent->sendSignal(SIGTERM);
    agent->waitExit();
    // Checked before back(), which needs at least one item.
    if (!data.isArray() || data.items().empty()) throw std::runtime_error("no browser list: " + r.body);
    // The installed browsers come first, with their paths; the kernel's entry never shows one.
    for (const auto& b : data.items()) {
      if (memberText(b, "id") == "chrome") EXPECT_EQ(memberText(b, "path"), "/usr/lib/chromium/chromium") << r.body;
    }
    EXPECT_EQ(memberText(data.items().back(), "id"), "chromium");
    EXPECT_EQ(memberText(data.items().back(), "path"), "") << r.body;
    return data.items().back();
  }
};

std::string fixtureZip() { return std::string(kernelFixtureDir()) + "/kernel.zip"; }
// The download's name takes 8 characters of the manifest digest, unlike the 16 in the installed
// folder's name.
std::string downloadPath(const Pins& p) { return "/downloads/Chromium155-" + p.manifest.substr(0, 8) + "-Linux-x64.zip"; }

TEST(KernelTest, InstallsOnceForFourStartsAndTheListShowsIt) {
  Pins pins = fixturePins();
  KernelDownloadServer server({.path = downloadPath(pins), .contentFile = fixtureZip()});
  KernelHome k(server.baseURL());
  // Taken before anything is installed, as the counterpart of the entry read after the run.
  json::Value placeholder = k.kernelEntry();
  EXPECT_EQ(json::write(placeholder),
            "{\"id\":\"chromium\",\"name\":\"Halvestra Chromium 155（本地原型）\",\"path\":\"\",\"available\":false}");

  auto run = k.ensure({"--starts", "4"});
  auto status = run->waitExit(std::chrono::minutes(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << run->stderrText();
  std::string out = run->stdoutText();
  // Every start reports its own ready line, and all four name the same folder.
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(out.find("{\"event\":\"kernel_ready\",\"start\":" + std::to_string(i) + ",\"root\":" + json::quote(k.root()) + "}\n"),
              std::string::npos)
        << out;
  EXPECT_NE(out.find("\"stage\":\"downloading_kernel_100\""), std::string::npos);
  // Four starts cost no more requests than one: the next test also counts 6 after a run with a
  // single start.
  EXPECT_EQ(server.requests(), 6);
  EXPECT_FALSE(k.hasTemporary());

  json::Value verified = k.kernelEntry();
  EXPECT_EQ(json::write(verified), "{\"id\":\"chromium\",\"name\":\"Halvestra Chromium 155（本地原型）\",\"path\":\"\",\"available\":true,"
                                   "\"version\":\"" + pins.version + "\"}");
  // Bad usage.
  auto bad = k.ensure({"--starts", "5"});
  auto badStatus = bad->waitExit();
  ASSERT_TRUE(badStatus);
  // Four starts were accepted above; five is a usage error with its own exit code, apart from the
  // 1 of a failed run.
  EXPECT_EQ(badStatus->code, 2);
}

TEST(KernelTest, KilledAtEveryStepLeavesNoHalfInstalledKernel) {
  Pins pins = fixturePins();
  KernelDownloadServer server({.path = downloadPath(pins), .contentFile = fixtureZip()});
  KernelHome k(server.baseURL());
  // The rows build on each other in one data root. The kill while downloading leaves no cache
  // after 6 requests, so the second run downloads again and reaches 12. From then on the zip is in
  // place and the count stays at 12.
  struct Step {
    const char* point;
    int requestsAfter;  // a proven cache is never fetched again
    bool cacheAfter;
  } steps[] = {
      {"kernel_downloading", 6, false},
      {"kernel_extracting", 12, true},
      {"kernel_verifying", 12, true},
  };
  for (const auto& s : steps) {
    auto run = k.ensure({}, s.point);
    auto status = run->waitExit(std::chrono::minutes(5));
    ASSERT_TRUE(status) << s.point;
    // The program has to die at the named point; a normal exit would mean that the point was never
    // reached.
    EXPECT_EQ(status->signal, SIGKILL) << s.point << " " << describe(*status) << run->stderrText();
    // The final folder must not appear before verification is over, so its presence can be taken
    // as a finished install.
    EXPECT_FALSE(fs::exists(k.root())) << s.point;
    EXPECT_EQ(fs::exists(k.cache()), s.cacheAfter) << s.point;
    EXPECT_EQ(server.requests(), s.requestsAfter) << s.point;
  }
  // With no fault point the install completes from the cached zip, without another request.
  auto run = k.ensure({});
  auto status = run->waitExit(std::chrono::minutes(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << run->stderrText();
  EXPECT_EQ(server.requests(), 12);
  // Whatever the three killed runs left under a temporary name has to be gone after the one that
  // succeeds.
  EXPECT_FALSE(k.hasTemporary());
  EXPECT_TRUE(fs::exists(k.root() + "/chrome"));
}

TEST(KernelTest, AnInterruptCancelsTheDownloadAndLeavesNothing) {
  Pins pins = fixturePins();
  KernelDownloadServer server({.path = downloadPath(pins), .contentFile = fixtureZip(), .fault = KernelDownloadServer::Fault::StallRange});
  KernelHome k(server.baseURL());
  auto run = k.ensure({"--starts", "2"});
  // Waits for the progress line at 50, so that the signal falls in the middle of the download. A
  // line that doesn't come in time ends the test through the ASSERT.
  for (;;) {
    auto line = run->readLine(std::chrono::minutes(2));
    ASSERT_TRUE(line) << run->stdoutText() << run->stderrText();
    if (line->find("\"stage\":\"downloading_kernel_50\"") != std::string::npos) break;
  }
  run->sendSignal(SIGTERM);
  auto status = run->waitExit();
  ASSERT_TRUE(status);
  // Code 1 and no signal: the program handles SIGTERM itself and exits, rather than being ended by
  // it.
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << run->stderrText();
  std::string cancelled = ",\"status\":408,\"code\":\"request_cancelled\",\"message\":\"启动请求已取消，环境未继续启动\"}";
  // Both starts wait for the same download, and each has to be told of the cancellation.
  for (int i = 1; i <= 2; ++i)
    EXPECT_NE(run->stdoutText().find("{\"event\":\"kernel_error\",\"start\":" + std::to_string(i) + cancelled), std::string::npos)
        << run->stdoutText();
  // Unlike a kill, an interrupt leaves time to tidy up, so not even a temporary may remain.
  EXPECT_FALSE(k.hasTemporary());
  EXPECT_FALSE(fs::exists(k.cache()));
  EXPECT_FALSE(fs::exists(k.root()));
}

#else

// Keeps the suite visible as skipped in a build that has no kernel fixture.
TEST(KernelTest, NeedsTheKernelFixture) { GTEST_SKIP() << "built without HALVESTRA_TEST_KERNEL"; }

#endif

}  // namespace
}  // namespace halvestra::testing
