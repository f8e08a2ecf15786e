/*
 * Reads a media type header value with a small hand-written scanner. The helpers share one index,
 * which each moves past what it accepts, and both public functions walk the same grammar: type,
 * slash, subtype, then parameters that each follow a semicolon. One only compares the type with a
 * wanted one, while the other also returns the parameters. Both refuse the whole value at the
 * first malformed part.
 */
#include "api/media_type.h"

#include <string>

#include "internal/base/text.h"

namespace halvestra::api {

namespace {

bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool space(char c) { return c == ' ' || c == '\t'; }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && space(s[i])) ++i;
}

// Takes the longest run of token characters. An empty run returns false and leaves the index where
// it was.
bool token(std::string_view s, size_t& i, std::string_view& out) {
  const size_t start = i;
  while (i < s.size() && tokenChar(s[i])) ++i;
  out = s.substr(start, i - start);
  return i > start;
}

// Expects the index on the opening quote and, on success, leaves it one past the closing quote.
bool quotedString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    // The character after a backslash is skipped unexamined, so an escaped quote does not end the
    // string.
    if (c == '\\') {
      if (++i >= s.size()) return false;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

}  // namespace

bool mediaTypeIs(std::string_view contentType, std::string_view want) {
  size_t i = 0;
  skipSpace(contentType, i);
  std::string_view type, subtype;
  if (!token(contentType, i, type)) return false;
  if (i >= contentType.size() || contentType[i] != '/') return false;
  ++i;
  if (!token(contentType, i, subtype)) return false;
  skipSpace(contentType, i);
  // Parameters must be well formed but do not affect the match: "application/json; charset=utf-8"
  // matches "application/json", while a trailing ";" fails for lack of a name.
  while (i < contentType.size()) {
    if (contentType[i] != ';') return false;
    ++i;
    skipSpace(contentType, i);
    std::string_view name, value;
    if (!token(contentType, i, name)) return false;
    if (i >= contentType.size() || contentType[i] != '=') return false;
    ++i;
    if (i < contentType.size() && contentType[i] == '"') {
      if (!quotedString(contentType, i)) return false;
    } else if (!token(contentType, i, value)) {
      return false;
    }
    skipSpace(contentType, i);
  }
  std::string full(type);
  full += '/';
  full += subtype;
  return equalFoldAscii(full, want);
}

std::optional<parsedMediaType> parseMediaType(std::string_view contentType) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLowerAscii(c);
    return out;
  };
  size_t i = 0;
  skipSpace(contentType, i);
  std::string_view type, subtype;
  if (!token(contentType, i, type)) return std::nullopt;
  if (i >= contentType.size() || contentType[i] != '/') return std::nullopt;
  ++i;
  if (!token(contentType, i, subtype)) return std::nullopt;
  parsedMediaType out;
  out.type = lower(type) + "/" + lower(subtype);
  skipSpace(contentType, i);
  while (i < contentType.size()) {
    if (contentType[i] != ';') return std::nullopt;
    ++i;
    skipSpace(contentType, i);
    std::string_view name, value;
    if (!token(contentType, i, name)) return std::nullopt;
    if (i >= contentType.size() || contentType[i] != '=') return std::nullopt;
    ++i;
    std::string text;
    if (i < contentType.size() && contentType[i] == '"') {
      const size_t start = i;
      if (!quotedString(contentType, i)) return std::nullopt;
      // Copies what lies between the quotes and drops the escaping backslashes. For "a\"b" with
      // its quotes, start is 0 and i is 6, so k runs from 1 to 4 and the text becomes a"b.
      for (size_t k = start + 1; k + 1 < i; ++k) {
        if (contentType[k] == '\\') ++k;
        text += contentType[k];
      }
    } else if (token(contentType, i, value)) {
      text = std::string(value);
    } else {
      return std::nullopt;
    }
    // Names are lowercased but values keep their case, and repeated names stay as separate entries
    // in arrival order.
    out.parameters.emplace_back(lower(name), std::move(text));
    skipSpace(contentType, i);
  }
  return out;
}

}  // namespace halvestra::api
