/*
 * Runs the host rule over a table of accepted and refused texts, among them the lengths 253 and
 * 254 on either side of the name limit.
 */
#include "internal/proxytunnel/host.h"

#include <gtest/gtest.h>

#include <string>

namespace halvestra::proxytunnel {
namespace {

TEST(HostRule, AcceptsLiteralsAndLooseNamesRefusesTheRest) {
  // The non-ASCII case splits its literal because the hex escape would otherwise run on into the c
  // of "cher".
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"::ffff:192.0.2.1", true},
      {"proxy.example", true},
      {"proxy.example.", true},
      {"-edge-.example", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {".example", false},
      {"a..b", false},
      {"under_score.example", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"b\xc3\xbc" "cher.example", false},
      {"host:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.host), c.ok) << c.host;
}

}  // namespace
}  // namespace halvestra::proxytunnel
