/*
 * Runs the trusted start against the Chromium installed on the machine, first through its refusals
 * and then through real sessions. The suite proves the browser once and shares the result; the
 * tests vary copies of it, one field at a time, so that each refusal has a single cause. The
 * successful runs cover both ways in, by path and by held file, and send a command over the pipe
 * to show that it works.
 */
#include "browsers/trusted_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browsers/command_line.h"
#include "internal/platform/job.h"
#include "internal/platform/env_test_support.h"
#include "tests/support/build_paths.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TrustedPipeTest : public ::testing::Test {
 protected:
  // The helper path is set before any test starts a browser. The proof runs once for the suite,
  // and its version is the one the later starts must match exactly.
  static void SetUpTestSuite() {
    platform::setJobHelperPath(testing::jobHelperProgram());
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    ASSERT_TRUE(proven) << proven.error().message();
    chromium = *proven;
  }
  static Browser chromium;
  platform::testing::TempDir root;
};
Browser TrustedPipeTest::chromium;

// The directory cases come before the browser cases in the same order as the checks in the code.
// Comparing the message shows which check refused.
TEST_F(TrustedPipeTest, RefusesBeforeAnythingStarts) {
  fs::create_directory(root / "data");
  fs::create_directory_symlink(root / "data", root / "link");
  Browser otherVersion = chromium;
  otherVersion.Version = "1.0.0.1";
  Browser asEdge = chromium;
  asEdge.ID = "edge";
  // This path does not name the proven binary, so it must fail even though id and version are
  // right.
  Browser wrapper = chromium;
  wrapper.Path = "/usr/bin/chromium";
  struct Case {
    std::string dir;
    Browser browser;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative/data", chromium, "浏览器控制必须使用独立绝对数据目录"},
      {root / "data/../data", chromium, "浏览器控制必须使用独立绝对数据目录"},
      {root / "link", chromium, "浏览器控制必须使用独立绝对数据目录"},
      {root / "missing", chromium, "浏览器控制数据目录不可用"},
      {root / "data", otherVersion, "浏览器签名或版本检查失败"},
      {root / "data", asEdge, "浏览器签名或版本检查失败"},
      {root / "data", wrapper, "浏览器签名或版本检查失败"},
  };
  for (const Case& c : cases) {
    auto pipe = startTrustedBrowserPipe(Context(), c.dir, {"--headless=new"}, c.browser);
    ASSERT_FALSE(pipe) << c.dir;
    EXPECT_EQ(pipe.error().message(), c.error) << c.dir;
  }
  auto [ended, cancel] = withCancel(Context());
  cancel();
  auto pipe = startBrowserPipe(ended, root / "data", chromium);
  ASSERT_FALSE(pipe);
  // This is the message of the failed proof, not the context's own error: an ended context is
  // already refused during inspection.
  EXPECT_EQ(pipe.error().message(), "浏览器签名或版本检查失败");

  // A file the caller holds starts only as the browser's own path, proven like any other.
  { std::ofstream(root / "data/chromium") << "#!/bin/sh\n"; }
  auto other = holdExecutable(root / "data/chromium");
  ASSERT_TRUE(other) << other.error().message();
  Browser renamed = chromium;
  renamed.Path = root / "data/chromium";
  // The two rounds fail at different points. With chromium the held path differs from
  // browser.Path; with renamed the paths agree, so the script gets as far as the proof and fails
  // there.
  for (const Browser& b : {chromium, renamed}) {
    auto held = startTrustedBrowserPipeHeld(Context(), root / "data", {"--headless=new"}, b, **other);
    ASSERT_FALSE(held) << b.Path;
    EXPECT_EQ(held.error().message(), "浏览器签名或版本检查失败") << b.Path;
  }
}

TEST_F(TrustedPipeTest, ProvenChromiumAnswersOverThePipe) {
  fs::create_directory(root / "data");
  // Started from the path, and from the file the caller holds already.
  auto held = holdExecutable(chromium.Path);
  ASSERT_TRUE(held) << held.error().message();
  // Both rounds use the same data directory, so each browser is closed at the end of its round
  // before the next one opens it.
  for (bool fromHeld : {false, true}) {
    SCOPED_TRACE(fromHeld ? "held" : "path");
    auto pipe = fromHeld ? startTrustedBrowserPipeHeld(Context(), root / "data",
                                                       headlessBrowserArgs(root / "data", "chrome"), chromium, **held)
                         : startBrowserPipe(Context(), root / "data", chromium);
    ASSERT_TRUE(pipe) << pipe.error().message();
    // The origin is filled from the proof, not from the arguments, so it must name the real binary
    // and its version.
    EXPECT_EQ((*pipe)->origin.browserID, "chrome");
    EXPECT_EQ((*pipe)->origin.browserVersion, chromium.Version);
    EXPECT_EQ((*pipe)->origin.executable, "/usr/lib/chromium/chromium");
    EXPECT_EQ((*pipe)->origin.directory, root / "data");
    // Bounds the call, so a browser that never answers fails the test instead of hanging it.
    auto [ctx, cancel] = withTimeout(Context(), 60s);
    json::Value result;
    auto r = (*pipe)->call(ctx, "Browser.getVersion", nullptr, &result);
    cancel();
    ASSERT_TRUE(r) << r.error().message();
    const json::Value* product = result.find("product");
    ASSERT_NE(product, nullptr);
    // The product text holds a name as well as the version, hence a search instead of an equality.
    EXPECT_NE(product->asString().find(chromium.Version), std::string::npos) << product->asString();
    (*pipe)->close();
  }
}

}  // namespace
}  // namespace halvestra
