// Feeds arbitrary bytes to the manifest passes of the extension inventory: none may accept a
// text that is not one JSON object the document reader takes, and an accepted manifest makes an
// item whose encoding reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extensions/extension_inventory.h"
#include "internal/base/json.h"

using namespace halvestra;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, json::ParseOptions{.maxDepth = 100000});
  auto main = parseExtensionManifest(text);
  if (main && validExtensionInventoryUnicodeEscapes(text)) require(doc.has_value() && doc->isObject());
  auto theme = parseExtensionManifestThemeDeclaration(text);
  if (theme) require(doc.has_value() && doc->isObject());
  // Each pass reads its own member only: the commands may stand beside a theme that is refused.
  auto commands = parseExtensionManifestCommands(text);
  if (commands) require(doc.has_value() && doc->isObject());
  auto item = buildExtensionInventoryItem(extensionInventoryPreference{std::string(32, 'a'), "", false, "", false,
                                                                       "unresolved"},
                                          text);
  if (item) {
    require(main.has_value() && theme.has_value());
    require(json::parse(json::write(json::toValue(*item))).has_value());
  }
  auto prefs = parseExtensionInventoryPreferences(text);
  if (prefs) require(prefs->size() <= 100);
  return 0;
}
