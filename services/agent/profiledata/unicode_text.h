// The Unicode text rules the bookmark and history searches share: trimming by the White_Space
// property, full lower-case mapping in the root locale, lengths in code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvestra {

// The text without White_Space code points at either end. Ill-formed UTF-8 is kept as it is.
std::string_view trimUnicodeSpace(std::string_view text);
// The number of code points of well-formed UTF-8 text, or none when the text is not well formed
// or holds a control character (U+0000 to U+001F, U+007F to U+009F).
std::optional<size_t> countCodePointsWithoutControls(std::string_view text);
// Unicode lower case (root locale) of UTF-8 text.
std::string lowerUnicode(std::string_view text);

}  // namespace halvestra
