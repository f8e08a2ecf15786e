// Parsing of a Content-Type value as a media type with parameters.
#pragma once

#include <string_view>

namespace halvestra::api {

// Whether the value parses as "type/subtype" followed by any number of "; name=value"
// parameters (tokens or quoted strings, optional white space around the separators) and its
// type and subtype equal want's without regard to ASCII case. A value that does not parse is
// never a match.
bool mediaTypeIs(std::string_view contentType, std::string_view want);

}  // namespace halvestra::api
