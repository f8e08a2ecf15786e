// Debian's Chromium proved once per suite as the trusted browser, the manager's browser list set
// to it, and profiles whose user-data a headless run of it made, with its runtime record; and on
// top, a profile of the cookie store fixture's folder with the expectation a preview of it would
// give, for the tests of the families that write cookies on a staged copy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/platform/job.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_support.h"
#include "tests/support/build_paths.h"

namespace halvestra::cookietest {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fails the removal of staged copies, so that a copy stays on disk.
class KeepCopiesOps : public ProfileFileOps {
 public:
  Result<void> removeTree(const std::string& path) override {
    if (std::filesystem::path(path).filename().string().starts_with(".restore-")) {
      return fail("removal refused by the test");
    }
    return ProfileFileOps::removeTree(path);
  }
};

class ChromiumBrowserTest : public ProfileDataTest {
 public:
  static void SetUpTestSuite() {
    platform::setJobHelperPath(testing::jobHelperProgram());
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    ASSERT_TRUE(proven) << proven.error().message();
    chromium = new Browser(*proven);
  }
  static void TearDownTestSuite() {
    delete chromium;
    chromium = nullptr;
  }

 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    manager->browsers = {*chromium};
  }
  // A new profile whose user-data is a copy of the folder, with the runtime record a run of the
  // proved Chromium leaves; its id.
  std::string addChromiumProfile(const std::string& fromUserData, const std::string& browser = "chrome") {
    const std::string profile = createProfile(browser).id;
    const std::string dir = userData(profile);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    std::filesystem::copy(fromUserData, dir, std::filesystem::copy_options::recursive);
    setRuntime(profile, "chrome", chromium->Version);
    return profile;
  }

  static inline Browser* chromium = nullptr;
};

class ChromiumProfileTest : public ChromiumBrowserTest {
 protected:
  void SetUp() override {
    ChromiumBrowserTest::SetUp();
    id = addChromiumProfile(chromiumUserData() + "/user-data");
    ud = userData(id);
    auto profile = getProfile(*store, id);
    ASSERT_TRUE(profile);
    auto cookies = inspectCookieClearFile(ud);
    ASSERT_TRUE(cookies) << cookies.error().message();
    input.profileId = id;
    input.requestKey = newID();
    input.expectedUpdatedAt = profile->updatedAt;
    input.expectedBrowserVersion = chromium->Version;
    input.expectedCookieSHA256 = cookies->preview.sha256;
    input.confirm = true;
    input.source.format = "halvestra.cookies";
    input.source.version = 1;
    input.source.scope = "selected-txt-file";
    input.source.sourceFormat = "netscape";
  }
  void setRecords(std::vector<cookieInputRecord> records) {
    input.source.cookies = std::move(records);
    input.source.cookieCount = static_cast<int64_t>(input.source.cookies.size());
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }

  std::string id, ud;
  cookieRehearsalInput input;
};

}  // namespace halvestra::cookietest
