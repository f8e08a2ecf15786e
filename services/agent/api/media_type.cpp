#include "api/media_type.h"

#include <string>
#include <vector>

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

bool token(std::string_view s, size_t& i, std::string_view& out) {
  const size_t start = i;
  while (i < s.size() && tokenChar(s[i])) ++i;
  out = s.substr(start, i - start);
  return i > start;
}

bool quotedString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= s.size()) return false;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

struct parameter {
  std::string_view name;
  std::string value;  // a quoted string's content, its escapes undone
};

// Parses "type/subtype" and its parameters; false when the value does not parse.
bool parseMediaType(std::string_view s, std::string& full, std::vector<parameter>& params) {
  size_t i = 0;
  skipSpace(s, i);
  std::string_view type, subtype;
  if (!token(s, i, type)) return false;
  if (i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!token(s, i, subtype)) return false;
  skipSpace(s, i);
  while (i < s.size()) {
    if (s[i] != ';') return false;
    ++i;
    skipSpace(s, i);
    parameter p;
    if (!token(s, i, p.name)) return false;
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      const size_t start = i;
      if (!quotedString(s, i)) return false;
      for (size_t k = start + 1; k + 1 < i; ++k) {
        if (s[k] == '\\') ++k;
        p.value += s[k];
      }
    } else {
      std::string_view value;
      if (!token(s, i, value)) return false;
      p.value = std::string(value);
    }
    params.push_back(std::move(p));
    skipSpace(s, i);
  }
  full = std::string(type);
  full += '/';
  full += subtype;
  return true;
}

}  // namespace

bool mediaTypeIs(std::string_view contentType, std::string_view want) {
  std::string full;
  std::vector<parameter> params;
  return parseMediaType(contentType, full, params) && equalFoldAscii(full, want);
}

bool jsonMediaTypeUtf8(std::string_view contentType, bool onlyCharset) {
  std::string full;
  std::vector<parameter> params;
  if (!parseMediaType(contentType, full, params) || !equalFoldAscii(full, "application/json")) return false;
  if (onlyCharset && params.size() > 1) return false;
  for (const parameter& p : params) {
    if (!equalFoldAscii(p.name, "charset")) {
      if (onlyCharset) return false;
      continue;
    }
    if (!equalFoldAscii(p.value, "utf-8")) return false;
  }
  return true;
}

}  // namespace halvestra::api
