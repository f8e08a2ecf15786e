// Feeds arbitrary bytes to the JSON token reader and holds it to the document reader: both
// accept and refuse the same texts, and the raw text of the top-level value is the input
// without its surrounding white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

using namespace halvestra;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool walk(std::string_view text, json::LoneSurrogates lone) {
  json::TokenReader r(text, lone);
  bool first = true;
  for (;;) {
    auto t = r.next();
    if (!t) {
      require(!r.next().has_value());  // stays failed
      return false;
    }
    if (t->kind == json::TokenKind::End) {
      if (!first) {
        size_t b = text.find_first_not_of(" \t\n\r");
        size_t e = text.find_last_not_of(" \t\n\r");
        require(r.rawSince(0) == text.substr(b, e - b + 1));
      }
      return !first;
    }
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool tokens = walk(text, json::LoneSurrogates::Refuse);
  const bool document = json::parse(text, json::ParseOptions{.maxDepth = 100000}).has_value();
  require(tokens == document);
  // Lenient surrogates only ever add acceptance.
  if (tokens) {
    require(walk(text, json::LoneSurrogates::CodeUnit));
    require(walk(text, json::LoneSurrogates::Replace));
  }
  return 0;
}
