// Parsing of a Content-Type value as a media type with parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvestra::api {

// Whether the value parses as "type/subtype" followed by any number of "; name=value"
// parameters (tokens or quoted strings, optional white space around the separators) and its
// type and subtype equal want's without regard to ASCII case. A value that does not parse is
// never a match.
bool mediaTypeIs(std::string_view contentType, std::string_view want);

// A Content-Type value parsed by the same grammar: "type/subtype" and the parameter names in
// small letters, the parameter values as written (a quoted string without its quotes and
// escapes), in order. Empty when the value does not parse.
struct parsedMediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> parameters;
};
std::optional<parsedMediaType> parseMediaType(std::string_view contentType);

}  // namespace halvestra::api
