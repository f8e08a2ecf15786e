// The strict JSON check: tests that refuse text a lenient decoder would accept with a silent
// loss or an arbitrary choice. Each answers true or false; callers map false to their own error.
//
// Limits: at most 16 levels of nesting below the top-level value, at most 20,000 values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace halvestra {

// Valid UTF-8 whose escapes all decode without a replacement character (no lone surrogate
// escape), with every string closed.
// Walks the escapes inside the strings of raw JSON text: every \u escape has four hexadecimal
// digits and pairs its surrogates; with onlyJsonEscapes every other escape is one of JSON's
// eight. A string left open at the end answers openStringSound.
bool jsonEscapesSound(std::string_view text, bool onlyJsonEscapes, bool openStringSound);
bool cookieImportLosslessJSON(std::string_view text);

// One JSON value with nothing but white space after it, no repeated member name in any object
// (compared after unescaping), no null anywhere and no value nested deeper than 16 levels.
bool cookieImportUniqueJSON(std::string_view text);

// The first JSON value of the text is well formed and holds at most 20,000 values, counting
// every container, scalar and null but no member name. What follows that value is not read.
bool cookieNativeV2NodeLimit(std::string_view text);

// One JSON object whose members are exactly the named ones (letter case counts), none null.
bool exactCookieJSON(std::string_view text, std::span<const std::string_view> names);
bool exactCookieJSON(std::string_view text, std::initializer_list<std::string_view> names);

// 1 to cap bytes, then the four tests above in order; the first failure ends it.
bool cookieTaskV2JSONValid(std::string_view text, size_t cap, std::span<const std::string_view> names);
bool cookieTaskV2JSONValid(std::string_view text, size_t cap, std::initializer_list<std::string_view> names);

}  // namespace halvestra
