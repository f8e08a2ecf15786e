/*
 * Checks flag parsing, the usage text, address splitting and port parsing through their public
 * functions. All but the usage test walk a table of inputs, with a scoped trace so that a failure
 * names its row. Accepted and refused inputs share a table, and the expected result decides which
 * further checks a row gets.
 */
#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvestra {
namespace {

using Outcome = CommandLine::Outcome;

struct ParseCase {
  std::vector<std::string_view> args;
  Outcome outcome;
  // Repeats the default in Options, so a row spells out only what its arguments change. A new
  // default has to be entered here too.
  std::string listen = "127.0.0.1:0";
  std::string dataRoot;
};

TEST(CommandLineTest, ParsesFlags) {
  const ParseCase cases[] = {
      {{}, Outcome::Run},
      {{"-listen=127.0.0.1:5"}, Outcome::Run, "127.0.0.1:5"},
      {{"--listen", "127.0.0.1:5"}, Outcome::Run, "127.0.0.1:5"},
      {{"--data-root=/x", "-listen", "127.0.0.1:7"}, Outcome::Run, "127.0.0.1:7", "/x"},
      {{"-data-root="}, Outcome::Run},
      // The next argument is the value even when it looks like a flag.
      {{"-listen", "-data-root"}, Outcome::Run, "-data-root"},
      // The last occurrence wins.
      {{"-listen=a:1", "-listen=b:2"}, Outcome::Run, "b:2"},
      // Parsing stops at the first non-flag; the rest is ignored, however it looks.
      {{"word", "-nope"}, Outcome::Run},
      {{"-listen=a:1", "-", "-nope"}, Outcome::Run, "a:1"},
      {{"--", "-nope"}, Outcome::Run},
      {{"-nope"}, Outcome::Invalid},
      {{"--data-root"}, Outcome::Invalid},
      {{"-listen=a:1", "-listen"}, Outcome::Invalid},
      {{"---listen=a:1"}, Outcome::Invalid},
      {{"-=x"}, Outcome::Invalid},
      {{"-h"}, Outcome::Help},
      {{"--h"}, Outcome::Help},
      {{"-help"}, Outcome::Help},
      {{"--help=yes"}, Outcome::Help},
      {{"-listen=a:1", "-help", "-nope"}, Outcome::Help},
      {{"-nope", "-help"}, Outcome::Invalid},
  };
  for (const ParseCase& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    // Options are compared for Run alone, since flags read before a help request stay set:
    // "-listen=a:1" then "-help" returns Help with listen "a:1", which the row does not state.
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(got.options.listen, c.listen);
      EXPECT_EQ(got.options.dataRoot, c.dataRoot);
    }
    if (c.outcome == Outcome::Invalid) {
      EXPECT_FALSE(got.error.empty());
    }
  }
}

TEST(CommandLineTest, UsageNamesFlagsHelpAndDefault) {
  std::string usage = usageText("agent");
  // The inner quotes tie the address to the printed default, which usage puts in quotes.
  for (std::string_view part : {"-listen", "loopback listen address", "\"127.0.0.1:0\"", "-data-root",
                                "Halvestra data directory"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(CommandLineTest, SplitsHostAndPort) {
  struct Case {
    std::string_view address;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:0", std::pair{"127.0.0.1", "0"}},
      {"127.0.0.1:", std::pair{"127.0.0.1", ""}},
      {"localhost:80", std::pair{"localhost", "80"}},
      {"[::1]:0", std::pair{"::1", "0"}},
      {"[127.0.0.1]:9", std::pair{"127.0.0.1", "9"}},
      {"127.0.0.1", std::nullopt},
      {"::1:0", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:0", std::nullopt},
      {"::1]:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto got = splitHostPort(c.address);
    // Once both sides agree, a filled got means a filled want, so the reads below are valid. A
    // mismatch ends the whole test, leaving later rows unrun.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

TEST(CommandLineTest, ParsesPorts) {
  // A want of -1 marks text that must be refused; int holds it beside the full port range up to
  // 65535.
  const std::pair<std::string_view, int> cases[] = {
      {"0", 0}, {"8080", 8080}, {"65535", 65535}, {"65536", -1}, {"", -1},
      {"-1", -1}, {"+1", -1}, {"80a", -1}, {" 80", -1}, {"99999999999999999999", -1},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(std::string(text));
    auto got = parsePort(text);
    if (want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace halvestra
