#include "core/strict_json.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace halvestra {

namespace {

constexpr int kMaxDepth = 16;
constexpr size_t kMaxValues = 20'000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of four hexadecimal digits at s[pos], or -1.
long hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hexDigit(s[pos + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}


constexpr uint32_t kReplacement = 0xFFFD;

// The content of a string token (without its quotes) as an ordinary lenient decoder reads it:
// each byte that does not start a well-formed UTF-8 sequence, and each surrogate escape without
// its partner, becomes U+FFFD. The tests compare member names in this form, which is how two
// differently written names can turn out to be the same name.
std::string unescapeLenient(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c != '\\') {
      size_t n = json::measureUtf8Sequence(raw, i);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(raw.data() + i, n);
        i += n;
      }
      continue;
    }
    char e = raw[i + 1];  // the lexer guarantees a complete escape
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cu = static_cast<uint32_t>(hex4(raw, i));
        i += 4;
        if (cu >= 0xD800 && cu <= 0xDBFF && raw.substr(i, 2) == "\\u") {
          long lo = hex4(raw, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((cu - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00));
            i += 6;
            break;
          }
        }
        appendUtf8(out, (cu >= 0xD800 && cu <= 0xDFFF) ? kReplacement : cu);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
  return out;
}

enum class Tok { BeginObject, EndObject, BeginArray, EndArray, Colon, Comma, String, Number, True, False, Null, End, Bad };

// A JSON token reader that checks the syntax of each token; the readers above it check how the
// tokens are arranged. Like an ordinary decoder it takes any bytes inside strings; the lossless
// test is what refuses text that is not UTF-8.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Tok next() {
    skipSpace();
    if (i_ >= s_.size()) return Tok::End;
    char c = s_[i_];
    switch (c) {
      case '{': ++i_; return Tok::BeginObject;
      case '}': ++i_; return Tok::EndObject;
      case '[': ++i_; return Tok::BeginArray;
      case ']': ++i_; return Tok::EndArray;
      case ':': ++i_; return Tok::Colon;
      case ',': ++i_; return Tok::Comma;
      case '"': return lexString();
      case 't': return word("true", Tok::True);
      case 'f': return word("false", Tok::False);
      case 'n': return word("null", Tok::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return lexNumber();
        return Tok::Bad;
    }
  }

  // The next token without consuming it.
  Tok peek() {
    size_t save = i_;
    std::string_view raw = raw_;
    Tok t = next();
    i_ = save;
    raw_ = raw;
    return t;
  }

  // The content of the last string token, between its quotes, still escaped.
  std::string_view raw() const { return raw_; }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Tok word(std::string_view w, Tok t) {
    if (s_.substr(i_, w.size()) != w) return Tok::Bad;
    i_ += w.size();
    return t;
  }

  Tok lexString() {
    size_t start = ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        raw_ = s_.substr(start, i_ - start);
        ++i_;
        return Tok::String;
      }
      if (c < 0x20) return Tok::Bad;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return Tok::Bad;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (hex4(s_, i_ + 2) < 0) return Tok::Bad;
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return Tok::Bad;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return Tok::Bad;
  }

  Tok lexNumber() {
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!digits()) return Tok::Bad;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return Tok::Bad;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return Tok::Bad;
    }
    return Tok::Number;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string_view raw_;
};

bool isScalar(Tok t) { return t == Tok::String || t == Tok::Number || t == Tok::True || t == Tok::False || t == Tok::Null; }

// Reads one well-formed value, counting it and every value inside it into `count`; gives up
// (false) on a syntax error or as soon as the count passes `limit`. Open containers are kept on
// a heap stack of one byte each, and the count bounds how many can be open, so no input can
// exhaust the machine stack or grow memory beyond the limit.
bool scanValue(Lexer& lx, size_t limit, size_t& count) {
  std::vector<char> open;
  for (;;) {
    // Here a value must begin.
    if (++count > limit) return false;
    Tok t = lx.next();
    if (t == Tok::BeginObject) {
      Tok k = lx.next();
      if (k == Tok::String) {
        if (lx.next() != Tok::Colon) return false;
        open.push_back('{');
        continue;
      }
      if (k != Tok::EndObject) return false;
    } else if (t == Tok::BeginArray) {
      if (lx.peek() != Tok::EndArray) {
        open.push_back('[');
        continue;
      }
      lx.next();
    } else if (!isScalar(t)) {
      return false;
    }
    // A value is complete: close the containers that end here, or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      Tok d = lx.next();
      if (d == Tok::Comma) {
        if (open.back() == '{' && (lx.next() != Tok::String || lx.next() != Tok::Colon)) return false;
        break;
      }
      if (d != (open.back() == '{' ? Tok::EndObject : Tok::EndArray)) return false;
      open.pop_back();
    }
  }
}

// One value at `depth` for the uniqueness test. The recursion is only as deep as the depth
// limit allows, because the depth is checked before anything is read.
bool readUniqueValue(Lexer& lx, int depth) {
  if (depth > kMaxDepth) return false;
  Tok t = lx.next();
  if (t == Tok::BeginObject) {
    std::set<std::string> seen;
    t = lx.next();
    if (t == Tok::EndObject) return true;
    for (;;) {
      if (t != Tok::String) return false;
      if (!seen.insert(unescapeLenient(lx.raw())).second) return false;
      if (lx.next() != Tok::Colon) return false;
      if (!readUniqueValue(lx, depth + 1)) return false;
      t = lx.next();
      if (t == Tok::EndObject) return true;
      if (t != Tok::Comma) return false;
      t = lx.next();
    }
  }
  if (t == Tok::BeginArray) {
    if (lx.peek() == Tok::EndArray) {
      lx.next();
      return true;
    }
    for (;;) {
      if (!readUniqueValue(lx, depth + 1)) return false;
      t = lx.next();
      if (t == Tok::EndArray) return true;
      if (t != Tok::Comma) return false;
    }
  }
  return isScalar(t) && t != Tok::Null;
}

}  // namespace

bool jsonEscapesSound(std::string_view text, bool onlyJsonEscapes, bool openStringSound) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) return false;
    const char e = text[i + 1];
    if (e != 'u') {
      if (onlyJsonEscapes && std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      ++i;  // skip the escaped byte, so that \" does not close the string
      continue;
    }
    long cu = hex4(text, i + 2);
    if (cu < 0) return false;
    if (cu >= 0xDC00 && cu <= 0xDFFF) return false;
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      size_t second = i + 6;
      if (text.substr(second, 2) != "\\u") return false;
      long lo = hex4(text, second + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      i = second + 5;
    } else {
      i += 5;
    }
  }
  return !inString || openStringSound;
}

bool cookieImportLosslessJSON(std::string_view text) {
  return json::isValidUtf8(text) && jsonEscapesSound(text, false, false);
}

bool cookieImportUniqueJSON(std::string_view text) {
  Lexer lx(text);
  if (!readUniqueValue(lx, 0)) return false;
  return lx.next() == Tok::End;
}

bool cookieNativeV2NodeLimit(std::string_view text) {
  Lexer lx(text);
  size_t count = 0;
  return scanValue(lx, kMaxValues, count);
}

bool exactCookieJSON(std::string_view text, std::span<const std::string_view> names) {
  Lexer lx(text);
  if (lx.next() != Tok::BeginObject) return false;
  // Member name -> whether its value is null. As in any map decoding, a repeated name keeps its
  // last value and counts once.
  std::map<std::string, bool, std::less<>> members;
  Tok t = lx.next();
  if (t != Tok::EndObject) {
    for (;;) {
      if (t != Tok::String) return false;
      std::string key = unescapeLenient(lx.raw());
      if (lx.next() != Tok::Colon) return false;
      bool isNull = lx.peek() == Tok::Null;
      size_t count = 0;
      if (!scanValue(lx, SIZE_MAX, count)) return false;
      members.insert_or_assign(std::move(key), isNull);
      t = lx.next();
      if (t == Tok::EndObject) break;
      if (t != Tok::Comma) return false;
      t = lx.next();
    }
  }
  if (lx.next() != Tok::End) return false;
  if (members.size() != names.size()) return false;
  for (std::string_view name : names) {
    auto it = members.find(name);
    if (it == members.end() || it->second) return false;
  }
  return true;
}

bool exactCookieJSON(std::string_view text, std::initializer_list<std::string_view> names) {
  return exactCookieJSON(text, std::span<const std::string_view>(names.begin(), names.size()));
}

bool cookieTaskV2JSONValid(std::string_view text, size_t cap, std::span<const std::string_view> names) {
  if (text.empty() || text.size() > cap) return false;
  return cookieImportLosslessJSON(text) && cookieImportUniqueJSON(text) && cookieNativeV2NodeLimit(text) &&
         exactCookieJSON(text, names);
}

bool cookieTaskV2JSONValid(std::string_view text, size_t cap, std::initializer_list<std::string_view> names) {
  return cookieTaskV2JSONValid(text, cap, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace halvestra
