// The agent's command line: two flags and nothing else.
//
// A flag is "-name" or "--name", followed by its value after "=" or as the next argument.
// Parsing stops at the first argument that is not a flag ("-" alone or a word) or right after a
// bare "--"; later arguments are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

struct Options {
  std::string listen = "127.0.0.1:0";  // loopback listen address
  std::string dataRoot;                // Halvestra data directory; empty: the default root
};

struct CommandLine {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Invalid: what was wrong, without the usage text
};

// args excludes the program name.
CommandLine parseCommandLine(std::span<const std::string_view> args);
// The usage text printed for help and after a parser error, ending with a line feed.
std::string usageText(std::string_view program);

// Splits "host:port" or "[host]:port". Empty when there is no port separator, when an unbracketed
// host holds a colon, or when brackets are unbalanced. The port may be any text.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view address);
// A decimal port from 0 to 65535.
Result<uint16_t> parsePort(std::string_view port);

}  // namespace halvestra
