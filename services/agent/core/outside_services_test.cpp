/*
 * Holds parseOutsideServices and readOutsideServices to the rules of outside-services.json. The
 * first test gives whole texts to the parser and looks at acceptance, at the start of the error
 * text and at the values returned. The second works on disk in one temporary directory, where the
 * entry under the file name is replaced from step to step, so its steps must stay in order.
 */
#include "core/outside_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

TEST(OutsideServices, MembersFollowTheirRules) {
  struct Case {
    // The complete content of a file: "" is an empty file, which is refused, while "{}" is
    // accepted with no member set.
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"addressLookupURL":"https://127.0.0.1:8443"})", true},
      {R"({"addressLookupURL":"https://lookup.example/"})", true},
      {R"({"addressLookupURL":"https://lookup.example/ip"})", false},
      {R"({"addressLookupURL":"https://lookup.example/?format=json"})", false},
      {R"({"accountServiceURL":"https://account.example/base"})", true},
      {R"({"accountServiceURL":"https://[::1]:9443/base"})", true},
      {R"({"accountServiceURL":"http://account.example"})", false},
      {R"({"accountServiceURL":"https://user@account.example"})", false},
      {R"({"accountServiceURL":"https://account.example/#x"})", false},
      {R"({"accountServiceURL":"https://account.example:70000/"})", false},
      {R"({"accountServiceURL":"https:///path"})", false},
      {R"({"accountServiceURL":"account.example"})", false},
      {R"({"kernelDownloadURL":"https://kernel.example"})", true},
      {R"({"checkPageURL":"http://127.0.0.1:8080/check"})", true},
      {R"({"checkPageURL":"http://127.0.0.2/check"})", false},
      {R"({"checkPageURL":"http://localhost/check"})", false},
      {R"({"checkPageURL":"https://check.example/page"})", true},
      {R"({"vipDNSRelayHost":"relay.example"})", true},
      {R"({"vipDNSRelayHost":"192.0.2.1"})", false},
      {R"({"vipDNSRelayHost":"bad_host"})", false},
      {R"({"vipDNSRelayHost":1})", false},
      {R"({"vipDNSRelayHost":null})", false},
      {R"({"other":"x"})", false},
      {R"({"kernelDownloadURL":"https://a.example","kernelDownloadURL":"https://b.example"})", false},
      {R"({} {})", false},
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = parseOutsideServices(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // rfind from position 0 can match only at the very start, so 0 means that the message begins
    // with the file name.
    if (!r) EXPECT_EQ(r.error().message().rfind("outside-services.json: ", 0), 0u) << r.error().message();
  }
  // Accepted values come back as written, and a member left out is an empty string, not an error.
  auto all = parseOutsideServices(
      R"({"addressLookupURL":"https://l.example","checkPageURL":"http://127.0.0.1/c","vipDNSRelayHost":"r.example"})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->addressLookupURL, "https://l.example");
  EXPECT_EQ(all->checkPageURL, "http://127.0.0.1/c");
  EXPECT_EQ(all->vipDNSRelayHost, "r.example");
  EXPECT_EQ(all->accountServiceURL, "");
}

TEST(OutsideServices, FileMustBeARegularFileNotALink) {
  testing::TempDir dir;
  auto absent = readOutsideServices(dir.path());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kernelDownloadURL, "");

  // The stream is a temporary, so the file is written and closed before the next statement links
  // to it.
  std::ofstream(dir.join("real.json")) << R"({"kernelDownloadURL":"https://k.example"})";
  // The link leads to content that is accepted at the end of this test, so the refusal is due to
  // the link itself.
  ASSERT_EQ(::symlink(dir.join("real.json").c_str(), dir.join(outsideServicesFileName).c_str()), 0);
  EXPECT_FALSE(readOutsideServices(dir.path()));

  ::unlink(dir.join(outsideServicesFileName).c_str());
  // A FIFO without a writer makes an ordinary blocking open for reading wait, so a reader that
  // opened it that way would hang this test.
  ASSERT_EQ(::mkfifo(dir.join(outsideServicesFileName).c_str(), 0600), 0);
  EXPECT_FALSE(readOutsideServices(dir.path()));  // answers at once, never blocks on the FIFO

  ::unlink(dir.join(outsideServicesFileName).c_str());
  ::rename(dir.join("real.json").c_str(), dir.join(outsideServicesFileName).c_str());
  auto read = readOutsideServices(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kernelDownloadURL, "https://k.example");
}

}  // namespace
}  // namespace halvestra
