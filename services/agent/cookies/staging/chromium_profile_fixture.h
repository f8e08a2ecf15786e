// A profile whose user-data Debian's Chromium made (the cookie store fixture's folder), with the
// runtime record of that Chromium, the manager's browser list set to it, and the expectation a
// preview of it would give, for the tests of the families that write cookies on a staged copy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/store/chromium_store_fixture.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/platform/job.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_fixture.h"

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

class ChromiumProfileTest : public ProfileDataTest {
 protected:
  static void SetUpTestSuite() {
    platform::setJobHelperPath(HALVESTRA_JOB_HELPER);
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    ASSERT_TRUE(proven) << proven.error().message();
    chromium = new Browser(*proven);
  }
  static void TearDownTestSuite() {
    delete chromium;
    chromium = nullptr;
  }

  void SetUp() override {
    ProfileDataTest::SetUp();
    manager->browsers = {*chromium};
    id = createProfile().id;
    ud = userData(id);
    std::filesystem::create_directories(std::filesystem::path(ud).parent_path());
    std::filesystem::copy(chromiumUserData() + "/user-data", ud, std::filesystem::copy_options::recursive);
    setRuntime(id, "chrome", chromium->Version);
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

  static inline Browser* chromium = nullptr;
  std::string id, ud;
  cookieRehearsalInput input;
};

}  // namespace halvestra::cookietest
