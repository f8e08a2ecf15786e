// The targets the browser tests of the candidate and publication phases run on: profiles of a
// user-data Debian's Chromium wrote, each as an upload saw it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cookiebatch/sources/batch_task_rows.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "core/profiles.h"

namespace halvestra::candidatetest {

class ChromiumTargetTest : public cookietest::ChromiumBrowserTest {
 protected:
  // A profile with a copy of the folder; its target as the upload saw it.
  batchCookieTarget addChromiumTarget(const std::string& fromUserData) {
    const std::string id = addChromiumProfile(fromUserData);
    auto fresh = getProfile(*store, id);
    auto cookies = inspectCookieClearFile(userData(id));
    EXPECT_TRUE(fresh && cookies);
    return {fresh->number, fresh->id, fresh->updatedAt, chromium->Version, cookies->preview.sha256};
  }
};

}  // namespace halvestra::candidatetest
