// Feeds arbitrary bytes to the JSON reader, the canonical writer and the strict checks, and
// checks the promises they make to each other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strict_json.h"
#include "internal/base/json.h"

using namespace halvestra;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = json::parse(text);
  if (v) {
    // Canonical text reads back to the same value and is a fixed point of writing.
    std::string once = json::write(*v);
    auto again = json::parse(once);
    require(again.has_value());
    require(*again == *v);
    require(json::write(*again) == once);
    require(json::isValidUtf8(once));
    size_t end = 0;
    require(json::parsePrefix(text, end).has_value() && end <= size);
  }

  // A strict reader never takes what the ordinary reader refuses.
  bool lossless = cookieImportLosslessJSON(text);
  bool unique = cookieImportUniqueJSON(text);
  bool counted = cookieNativeV2NodeLimit(text);
  if (lossless && unique) require(json::parse(text, json::ParseOptions{.maxDepth = 16}).has_value());
  if (unique) require(counted || size > 20'000);

  static const std::string_view none[] = {""};
  static const std::string_view one[] = {"a"};
  static const std::string_view two[] = {"a", "b"};
  for (auto names : {std::span<const std::string_view>(none, 0), std::span<const std::string_view>(one),
                     std::span<const std::string_view>(two)}) {
    bool exact = exactCookieJSON(text, names);
    if (exact) require(size > 0 && text.find('{') != std::string_view::npos);
    bool valid = cookieTaskV2JSONValid(text, 4096, names);
    require(valid == (size >= 1 && size <= 4096 && lossless && unique && counted && exact));
    if (valid) {
      auto doc = json::parse(text, json::ParseOptions{.maxDepth = 16});
      require(doc.has_value() && doc->isObject() && doc->members().size() == names.size());
      for (std::string_view name : names) {
        const json::Value* m = doc->find(name);
        require(m != nullptr && !m->isNull());
      }
    }
  }
  return 0;
}
