// Parsing of a Content-Type value as a media type with parameters.
#pragma once

#include <string_view>

namespace halvestra::api {

// Whether the value parses as "type/subtype" followed by any number of "; name=value"
// parameters (tokens or quoted strings, optional white space around the separators) and its
// type and subtype equal want's without regard to ASCII case. A value that does not parse is
// never a match.
bool mediaTypeIs(std::string_view contentType, std::string_view want);

// Whether the value is application/json (as mediaTypeIs) and every charset parameter it gives
// names UTF-8 without regard to ASCII case (a quoted value counts by its content). With
// onlyCharset, no other parameter and at most one charset may be given.
bool jsonMediaTypeUtf8(std::string_view contentType, bool onlyCharset = false);

}  // namespace halvestra::api
