/*
 * Keeps the members Settings declares and decodes them over a record that starts from the struct's
 * defaults.
 */
#include "core/settings_record.h"

#include <utility>

namespace halvestra {

Result<Settings> decodeSettings(const json::Value& object) {
  Settings settings;
  if (!object.isObject()) return fail("settings: not a JSON object");
  json::Value known = json::Value::object();
  for (const auto& [name, value] : object.members()) {
    bool declared = false;
    settings.fields([&](std::string_view field, auto&, auto...) {
      if (!declared && json::bind::equalsIgnoringAsciiCase(field, name)) declared = true;
    });
    // Repeated names are kept in order, so decoding still sees both: edge then chrome reads as
    // chrome.
    if (declared) known.members().emplace_back(name, value);
  }
  if (auto r = json::decodeInto(known, settings); !r) return fail(r.error());
  return settings;
}

}  // namespace halvestra
