// The answer a session's browser gives to Browser.getVersion, judged against the trusted browser
// and the first session of the same run.
#include <gtest/gtest.h>

#include "cookies/staging/cookie_v2_native.h"

namespace halvestra {
namespace {

// Feeds the check made-up answers together with the texts an earlier session would have left. The
// seen texts are both input and output, so the test looks at them after the call too.
TEST(CookieImportV2BrowserAnswer, AcceptsOnlyTheTrustedProductAndTheFirstAnswerAgain) {
  const Browser chrome{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, "156.0.8078.149"};
  const Browser edge{"edge", "Microsoft Edge", "/opt/edge", true, "156.0.8078.149"};
  struct Case {
    const char* name;
    Browser browser;
    std::string product, protocol, seenProduct, seenProtocol;
    bool ok;
  };
  // In the last row the answer fits the trusted browser exactly and fails only because the earlier
  // session saw 156.0.8078.150. The row before it has equal texts and passes.
  const Case cases[] = {
      {"chrome", chrome, "Chrome/156.0.8078.149", "1.3", "", "", true},
      {"edge", edge, "Edg/156.0.8078.149", "1.3", "", "", true},
      {"chrome product for edge", edge, "Chrome/156.0.8078.149", "1.3", "", "", false},
      {"old protocol", chrome, "Chrome/156.0.8078.149", "1.2", "", "", false},
      {"shorter version", chrome, "Chrome/156.0.8078", "1.3", "", "", false},
      {"no slash", chrome, "Chrome 156.0.8078.149", "1.3", "", "", false},
      {"headless name", chrome, "HeadlessChrome/156.0.8078.149", "1.3", "", "", false},
      {"same as the first session", chrome, "Chrome/156.0.8078.149", "1.3", "Chrome/156.0.8078.149", "1.3", true},
      {"updated between sessions", chrome, "Chrome/156.0.8078.149", "1.3", "Chrome/156.0.8078.150", "1.3", false},
  };
  for (const Case& c : cases) {
    // Working copies, because the check overwrites them when it accepts an answer and the row's
    // own values are still needed for comparison.
    std::string product = c.seenProduct, protocol = c.seenProtocol;
    auto r = checkCookieImportV2BrowserAnswer(c.product, c.protocol, c.browser, product, protocol);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(product, c.product) << c.name;
      EXPECT_EQ(protocol, c.protocol) << c.name;
    } else {
      const apiError* a = findApiError(r.error());
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->Status, 422) << c.name;
      EXPECT_EQ(a->Code, "cookie_task_v2_invalid") << c.name;
      // A refusal must not replace the product remembered from the earlier session.
      EXPECT_EQ(product, c.seenProduct) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvestra
