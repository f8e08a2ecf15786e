/*
 * Trims, lower-cases and measures UTF-8 text, with ICU decoding and case mapping, and the JSON
 * helpers checking that text is well formed before it is counted.
 */
#include "profiledata/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "internal/base/json.h"

namespace halvestra {

std::string_view trimUnicodeSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative c for an ill-formed sequence, so trimming stops there and those
    // bytes stay in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string lowerUnicode(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<size_t> countCodePointsWithoutControls(std::string_view text) {
  if (!json::isValidUtf8(text)) return std::nullopt;
  size_t points = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = json::measureUtf8Sequence(text, i);
    uint32_t cp = static_cast<unsigned char>(text[i]);
    if (len > 1) {
      // Keeps the payload bits of the lead byte. For len 2 the mask is 0xff >> 3 = 0x1f, so C2 85
      // starts as 2 and becomes 2 << 6 | 5 = 0x85, a control character that ends the count with
      // none.
      cp &= 0xffu >> (len + 1);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
    ++points;
    i += len;
  }
  return points;
}

}  // namespace halvestra
