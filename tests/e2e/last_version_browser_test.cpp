// A profile's "Last Version" marker as the browser leaves it. Chromium rewrites the file in place
// at every start, so a browser killed in between leaves it empty: beside the profile's version
// record such a marker is no marker, the start goes on and the browser writes its version back.
// A marker holding anything else that is no version, and an empty one without a record, still
// refuse the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/kernel_fixtures.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

class LastVersionBrowserTest : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }

  std::string marker(const std::string& id) const { return profileDir(id) + "/user-data/Last Version"; }
};

TEST_F(LastVersionBrowserTest, ABlankMarkerBesideTheRecordIsNoMarkerAndTheBrowserWritesItBack) {
  ASSERT_EQ(made.size(), 1u);
  const std::string recorded = made[0].id;
  const json::Value profile = replyData(call("GET", "/profiles/" + recorded));
  const json::Value* runtime = profile.find("runtimeVersion");
  ASSERT_TRUE(runtime && runtime->isObject());
  const std::string version = memberText(*runtime, "browserVersion");
  ASSERT_FALSE(version.empty());
  // A profile without a record whose folder holds only the marker.
  const std::string unrecorded = createProfile(true);
  fs::create_directories(profileDir(unrecorded) + "/user-data");

  const std::string noVersion =
      errorBody("browser_version_marker_invalid", "环境 Last Version 无有效版本，需先核实旧环境；不会改写标记");
  struct Case {
    const char* name;
    bool withRecord;
    std::string text;
    std::string refusal;  // empty: the start goes on
  };
  const std::vector<Case> cases = {
      {"empty", true, "", ""},
      {"white space", true, " \n\t ", ""},
      {"a version", true, version + "\n", ""},
      {"no version", true, "not-a-version", noVersion},
      {"empty without a record", false, "", noVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.withRecord ? recorded : unrecorded;
    std::ofstream(marker(id), std::ios::binary | std::ios::trunc) << c.text;
    if (c.refusal.empty()) {
      run(id);
      if (HasFatalFailure()) return;
      const std::string written = readFile(marker(id));
      EXPECT_EQ(written.substr(0, written.find_last_not_of(" \n") + 1), version);
    } else {
      EXPECT_EQ(call("POST", "/profiles/" + id + "/start").body, c.refusal);
      EXPECT_EQ(readFile(marker(id)), c.text);
    }
  }
}

}  // namespace
}  // namespace halvestra::testing
