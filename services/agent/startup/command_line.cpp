/*
 * Turns the program's arguments into options, renders the usage text and takes listen addresses
 * apart. One table of flags drives both parsing and usage, so a new row reaches both. Parsing
 * walks the arguments once and returns at the first error or help request. Address splitting
 * leaves the port's text unjudged; the port parser is the step that checks it.
 */
#include "startup/command_line.h"

#include <charconv>

namespace halvestra {

namespace {

struct FlagDef {
  std::string_view name;
  std::string_view help;
  // Shown in the usage text only. Parsing starts from the initializers in Options, so the two must
  // change together.
  std::string_view defaultValue;
  std::string Options::*field;
};

constexpr FlagDef flagDefs[] = {
    {"data-root", "Halvestra data directory", "", &Options::dataRoot},
    {"listen", "loopback listen address", "127.0.0.1:0", &Options::listen},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : flagDefs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

CommandLine invalid(std::string text) {
  CommandLine c;
  c.outcome = CommandLine::Outcome::Invalid;
  c.error = std::move(text);
  return c;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or "-" alone: not a flag
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    // "---listen" loses two dashes above and still starts with one, so it is refused here.
    if (name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    // Cuts at the first "=": "-listen=a=b" gives "a=b", and "-data-root=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = CommandLine::Outcome::Help;
        return out;
      }
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    out.options.*(def->field) = std::string(*value);
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : flagDefs) {
    text += "  -" + std::string(f.name) + " string\n    \t" + std::string(f.help);
    if (!f.defaultValue.empty()) text += " (default \"" + std::string(f.defaultValue) + "\")";
    text += "\n";
  }
  return text;
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  std::string_view host = address.substr(0, colon);
  hp.port = std::string(address.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    // "[host]:port": the closing bracket must sit right before the port separator.
    if (host.back() != ']') return std::nullopt;
    // A lone "[" was refused above, so host has at least two characters and the subtraction cannot
    // wrap.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return std::nullopt;
  hp.host = std::string(host);
  return hp;
}

Result<uint16_t> parsePort(std::string_view port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, value);
  // from_chars stops at the first non-digit without an error, so only p != end catches "80a". A
  // sign or leading space matches nothing, and a number too large for unsigned sets ec.
  if (port.empty() || ec != std::errc() || p != end || value > 65535) {
    return fail("invalid port \"" + std::string(port) + "\"");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace halvestra
