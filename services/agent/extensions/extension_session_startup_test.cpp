/*
 * Checks the origin rule for start URLs through extensionStartupOrigins, one URL per call, and
 * then the structure check that start bodies pass before they are parsed. Both tests are tables of
 * literal inputs and need no files or browser.
 */
#include "extensions/extension_session_startup.h"

#include <gtest/gtest.h>

#include "extensions/extension_session_proxy.h"

namespace halvestra {
namespace {

TEST(ExtensionSessionStartup, OriginRule) {
  struct Case {
    std::string url;
    std::string origin;  // empty: refused
  };
  // The host keeps its letter case while the scheme is lowered, and port 65535 passes where 0,
  // 65536 and an empty port fail.
  const std::vector<Case> cases = {
      {"http://HostA:8080/a", "http://HostA:8080"},
      {"https://[::1]/", "https://[::1]"},
      {"HTTPS://example.com", "https://example.com"},
      {"about:blank", "about:blank"},
      {"http://127.0.0.1:65535/x?y#z", "http://127.0.0.1:65535"},
      {"ftp://example.com/", ""},
      {"http://user@example.com/", ""},
      {"http://example.com/ ", ""},
      {" http://example.com/", ""},
      {"http://ex%41mple.com/", ""},
      {"http://example.com:0/", ""},
      {"http://example.com:65536/", ""},
      {"http://example.com:/", ""},
      {"http:///path", ""},
      {"http://a\\b/", ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html", ""},
      {"mailto:someone@example.com", ""},
  };
  for (const Case& c : cases) {
    auto r = extensionStartupOrigins({c.url});
    if (c.origin.empty()) {
      EXPECT_FALSE(r) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(r->origins, std::vector<std::string>{c.origin}) << c.url;
    }
  }
  // Ten equal entries pass, so the limit counts URLs and not distinct ones.
  EXPECT_TRUE(extensionStartupOrigins(std::vector<std::string>(10, "about:blank")));
  EXPECT_FALSE(extensionStartupOrigins(std::vector<std::string>(11, "about:blank")));
}

TEST(ExtensionSessionStartup, ContextStructureCheck) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Null is accepted here only as the value of a top-level "proxy"; under another name or deeper
  // down it is refused.
  const std::vector<Case> cases = {
      {R"({"a":1,"proxy":null})", true},
      {R"({"a":null,"proxy":{}})", false},
      {R"({"a":{"proxy":null}})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1} x)", false},
      {R"({"a":[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]})", true},   // the 1 sits 16 levels below the top
      {R"({"a":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})", false}, // 17
  };
  for (const Case& c : cases) EXPECT_EQ(extensionContextUniqueJSON(c.body), c.ok) << c.body;
}

}  // namespace
}  // namespace halvestra
