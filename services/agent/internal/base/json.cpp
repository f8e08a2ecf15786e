/*
 * Holds JSON values and reads and writes them as text. Two readers share scanString and
 * scanNumber: Reader builds a whole Value tree, while TokenReader hands out one token per call and
 * tracks what the grammar allows next. Numbers stay as their literal text from reading to writing
 * and are converted only when asInt64, asUint64 or asDouble is called. Object members keep their
 * order and may repeat; lookups search from the end, so the last one wins. The writer escapes
 * strings so that its output is always valid UTF-8.
 */
#include "internal/base/json.h"
#include "internal/base/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace halvestra::json {

// ---- Value ----------------------------------------------------------------------------------

namespace {

template <class I>
std::string integerText(I v) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// True when the text is an integer literal: an optional minus sign and digits, nothing else.
bool isIntegerLiteral(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  // Catches both the empty text and a lone "-".
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// The shortest digits that read back as the same double, written out without an exponent:
// 1e21 becomes 22 digits, 1.5e-7 becomes 0.00000015.
std::string formatShortest(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The longest shortest form of a double has 24 characters, as in -1.7976931348623157e+308.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a '+' is stepped over and a '-' is left
  // for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The digits are now one run and point says where the decimal point falls in it. 123.45 arrives
  // as 1.2345e+02: digits "12345", exponent 2, point 3, giving "123" + "." + "45". A point at or
  // below 0 needs zeros in front (1.5e-7 has point -6, so six zeros follow "0."), and a point past
  // the last digit needs zeros behind (1e21 has point 22 and one digit, so 21 zeros).
  long point = exponent + 1;  // digits before the decimal point
  long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
Value::Value(int v) : kind_(Kind::Number), text_(integerText(v)) {}
Value::Value(long v) : kind_(Kind::Number), text_(integerText(v)) {}
Value::Value(long long v) : kind_(Kind::Number), text_(integerText(v)) {}
Value::Value(unsigned v) : kind_(Kind::Number), text_(integerText(v)) {}
Value::Value(unsigned long v) : kind_(Kind::Number), text_(integerText(v)) {}
Value::Value(unsigned long long v) : kind_(Kind::Number), text_(integerText(v)) {}

Value::Value(double v) {
  if (!std::isfinite(v)) return;  // null
  kind_ = Kind::Number;
  text_ = formatShortest(v);
}

Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}
// Without this overload a string literal would pick the bool constructor, because pointer to bool
// is a built-in conversion and beats one to a class type. The pointer must not be null.
Value::Value(const char* s) : kind_(Kind::String), text_(s) {}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

// The text is not checked here and writeTo puts it out as it stands, so the caller must pass a
// valid JSON number.
Value Value::numberLiteral(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

// Goes by how the number is written, not by its value: "1.0" and "1e3" give nullopt although they
// are whole, as does 9223372036854775808, one past the int64_t maximum. "-0" reads as 0.
std::optional<int64_t> Value::asInt64() const {
  if (kind_ != Kind::Number || !isIntegerLiteral(text_)) return std::nullopt;
  int64_t out = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> Value::asUint64() const {
  // from_chars refuses a minus sign for unsigned targets, "-0" included.
  if (kind_ != Kind::Number || !isIntegerLiteral(text_)) return std::nullopt;
  uint64_t out = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::asDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  const char* b = text_.data();
  const char* e = b + text_.size();
  double out = 0;
  auto r = std::from_chars(b, e, out);
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc()) return out;
  // An empty text gets this far, since its end pointer equals e; it leaves here as invalid, so the
  // code below can read *b.
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large is refused, too small reads as zero (as every decimal reader does).
  // The decimal magnitude tells which; the literal's grammar was checked when it was read.
  size_t i = (*b == '-') ? 1 : 0;
  // Estimates the decimal exponent: the count of integer digits from the first nonzero one, or
  // minus the zeros right after the point if there are none, plus the written exponent. 1e400
  // gives 1 + 400 = 401 and is refused; 0.001e-400 gives -2 - 400 = -402 and reads as zero. Only
  // values far outside the range of a double get here, so the sign of the estimate is enough.
  long long magnitude = 0;
  bool seenDigit = false;
  long long leadingFractionZeros = 0;
  size_t n = text_.size();
  for (; i < n && text_[i] >= '0' && text_[i] <= '9'; ++i) {
    if (text_[i] != '0' || seenDigit) {
      seenDigit = true;
      ++magnitude;
    }
  }
  if (i < n && text_[i] == '.') {
    for (++i; i < n && text_[i] >= '0' && text_[i] <= '9'; ++i) {
      if (!seenDigit && text_[i] == '0')
        ++leadingFractionZeros;
      else
        seenDigit = true;
    }
  }
  if (magnitude == 0) magnitude = -leadingFractionZeros;
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    bool neg = i < n && text_[i] == '-';
    if (i < n && (text_[i] == '-' || text_[i] == '+')) ++i;
    long long ex = 0;
    for (; i < n && text_[i] >= '0' && text_[i] <= '9'; ++i) {
      // Stops taking digits once ex reaches a billion, so an exponent of any length cannot
      // overflow long long; the sign of the result is settled long before that.
      if (ex < 1'000'000'000) ex = ex * 10 + (text_[i] - '0');
    }
    magnitude += neg ? -ex : ex;
  }
  if (magnitude > 0) return std::nullopt;
  return *b == '-' ? -0.0 : 0.0;
}

// The kind is not checked, so start from Value::array(); writeTo and operator== look at the items
// of arrays alone.
Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::set(std::string key, Value v) {
  // Searches from the end as find does, so with repeated names it replaces the very member that
  // find returns. A replaced member keeps its place in the order; a new name goes last. Each call
  // scans the members, so building an object of n distinct names this way takes on the order of n
  // * n comparisons.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(v);
      return it->second;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

// The last of repeated names wins: after parsing {"a":1,"a":2}, find("a") gives 2. A missing name
// gives nullptr, and so does a value without members, so callers need not check the kind first.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Compares the stored form, not the meaning: the numbers 1 and 1.0 differ because their texts do,
// and objects with the same members in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Number:
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Array:
      return a.items_ == b.items_;
    case Kind::Object:
      return a.members_ == b.members_;
  }
  return false;
}

// ---- UTF-8 ------------------------------------------------------------------------------------

size_t measureUtf8Sequence(std::string_view s, size_t pos) {
  auto at = [&](size_t k) -> unsigned {
    // Past the end this yields 0x100, which lies outside every byte range tested below, so a
    // sequence cut off by the end of the text fails without a separate length check.
    return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0x100;
  };
  auto cont = [&](size_t k) {
    unsigned c = at(k);
    return c >= 0x80 && c <= 0xBF;
  };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  // Bytes 0x80 to 0xC1 fall through to the final 0: they are continuation bytes, or the leads C0
  // and C1, which could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = at(1);
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    bool ok = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)
              : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                          : cont(1);
    return ok && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = at(1);
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF, the last code point.
    bool ok = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)
              : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                          : cont(1);
    return ok && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Like its overloads, leaves out untouched when the member is missing or of another type, so a
// caller can put a default there first.
bool readMember(const Value& v, std::string_view name, std::string& out) {
  const Value* m = v.find(name);
  if (!m || !m->isString()) return false;
  out = m->asString();
  return true;
}

bool readMember(const Value& v, std::string_view name, bool& out) {
  const Value* m = v.find(name);
  if (!m || !m->isBool()) return false;
  out = m->asBool();
  return true;
}

bool readMember(const Value& v, std::string_view name, int64_t& out) {
  const Value* m = v.find(name);
  if (!m || !m->isNumber()) return false;
  // A number with a fraction or exponent, or one outside int64_t, counts as a failed read and not
  // as a rounded one.
  auto n = m->asInt64();
  if (!n) return false;
  out = *n;
  return true;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = measureUtf8Sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---- Reader -----------------------------------------------------------------------------------

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<Error> failAtOffset(std::string what, size_t at) {
  return fail(what + " at offset " + std::to_string(at));
}

std::string describeByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("invalid character '") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("invalid byte 0x") + hex[u >> 4] + hex[u & 15];
}

// A number literal at s[i], returned as its text; i ends after it.
Result<std::string> scanNumber(std::string_view s, size_t& i) {
  // The caller has already seen a '-' or a digit at s[i], so the first access needs no bounds
  // check. The number is not required to end at a separator: for "01" this returns "0" and leaves
  // the 1, which the caller then refuses as a stray character.
  size_t start = i;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto bad = [&] {
    return failAtOffset(
        i < s.size() ? describeByte(s[i]) + " in number" : "unexpected end of input", i);
  };
  if (s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;  // a leading zero stands alone; a digit after it is not part of this number
  } else if (!digits()) {
    return bad();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return bad();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return bad();
  }
  return std::string(s.substr(start, i - start));
}

Result<uint32_t> scanHex4(std::string_view s, size_t& i) {
  // i must not lie past the end, or this subtraction would wrap around. i moves on only after all
  // four digits are read, so an error names the offset of the first digit.
  if (s.size() - i < 4) return failAtOffset("unexpected end of input in escape", i);
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return failAtOffset("invalid \\u escape", i);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  i += 4;
  return v;
}

// A string literal at s[i] (the opening quote), unescaped; i ends after the closing quote.
Result<std::string> scanString(std::string_view s, size_t& i, LoneSurrogates lone) {
  ++i;
  std::string out;
  for (;;) {
    size_t run = i;
    // Copy the plain run up to the next quote, backslash, control or non-ASCII byte at once.
    while (i < s.size()) {
      unsigned char u = static_cast<unsigned char>(s[i]);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i >= s.size()) return failAtOffset("unexpected end of input in string", i);
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u == '"') {
      ++i;
      return out;
    }
    if (u < 0x20) return failAtOffset("control character in string", i);
    if (u >= 0x80) {
      // Raw bytes are checked before they are copied, so under LoneSurrogates::Refuse the returned
      // text is always valid UTF-8.
      size_t n = measureUtf8Sequence(s, i);
      if (n == 0) return failAtOffset("invalid UTF-8 in string", i);
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    // Escape.
    size_t escapeAt = i;
    ++i;
    if (i >= s.size()) return failAtOffset("unexpected end of input in string", i);
    char e = s[i++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cu = scanHex4(s, i);
        if (!cu) return std::unexpected(cu.error());
        uint32_t cp = *cu;
        // A surrogate escape that does not form a pair: refused, or written as its own code unit
        // in the three-byte form (so two different lone escapes stay two different texts), or
        // replaced by U+FFFD as a lenient decoder does.
        auto alone = [&]() -> Result<void> {
          if (lone == LoneSurrogates::Refuse) {
            i = escapeAt;
            return failAtOffset("unpaired surrogate escape", i);
          }
          if (lone == LoneSurrogates::CodeUnit) {
            // U+D800 becomes the bytes ED A0 80. measureUtf8Sequence refuses that form, so
            // isValidUtf8 is false for such a string and writeEscaped replaces each of the three
            // bytes.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            appendUtf8(out, 0xFFFD);
          }
          return {};
        };
        // A low surrogate can only follow a high one, and pairs are consumed whole below, so one
        // met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (auto r = alone(); !r) return std::unexpected(r.error());
          break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          size_t pairAt = i;
          uint32_t low = 0;
          if (s.substr(i, 2) == "\\u") {
            i += 2;
            auto lo = scanHex4(s, i);
            if (!lo) return std::unexpected(lo.error());
            low = *lo;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            // The escape after a lone high surrogate is read again on its own.
            i = pairAt;
            if (auto r = alone(); !r) return std::unexpected(r.error());
            break;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        // Goes back to the backslash so that the reported offset is the start of the escape.
        i = escapeAt;
        return failAtOffset("invalid escape in string", i);
    }
  }
}

// The reader keeps its open containers on an explicit stack, so nesting costs heap, never
// machine stack, and the depth limit is checked before each value is read.
class Reader {
 public:
  // Keeps a reference to opts, which must outlive the reader.
  Reader(std::string_view s, const ParseOptions& opts) : s_(s), opts_(opts) {}

  // The outer loop reads a scalar or opens a container; the inner loop hands the finished value to
  // its container and closes all containers that end at this point. For [[1]] two rounds open the
  // arrays, the third reads 1, and the inner loop then attaches 1, closes the inner array,
  // attaches that and closes the outer one. Reading stops right after the value, so checking the
  // rest of the text is left to the caller.
  Result<Value> readValue() {
    struct Frame {
      Value container;
      std::string key;  // the pending member name of an object
      std::unordered_set<std::string> names;  // an object's names so far, kept for uniqueNames only
    };
    std::vector<Frame> stack;
    Value done;  // the value just completed
    for (;;) {
      // Read one value, or open a container and go round for its first element.
      skipSpace();
      // Counts the containers open around the value about to be read. With maxDepth 2 the 1 in
      // [[1]] passes with two open, and the 1 in [[[1]]] fails with three.
      if (stack.size() > opts_.maxDepth)
        return failAt("nesting deeper than " + std::to_string(opts_.maxDepth) + " levels");
      if (i_ >= s_.size()) return failAt("unexpected end of input");
      char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        stack.push_back(Frame{c == '{' ? Value::object() : Value::array(), {}});
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          done = std::move(stack.back().container);
          stack.pop_back();
        } else if (c == '{') {
          auto key = readKey();
          if (!key) return std::unexpected(key.error());
          if (auto named = noteName(stack.back(), *key); !named) return std::unexpected(named.error());
          stack.back().key = std::move(*key);
          // Nothing is complete yet, so this skips the attaching below and goes on to read the
          // member's value.
          continue;
        } else {
          continue;
        }
      } else {
        auto v = readScalar();
        if (!v) return v;
        done = std::move(*v);
      }
      // Attach completed values to their containers, closing every container that ends here.
      for (;;) {
        // No container is open, so done is the top-level value itself.
        if (stack.empty()) return done;
        // The reference holds through this round because nothing is pushed onto the stack in the
        // inner loop. After a pop the next round takes a new one.
        Frame& top = stack.back();
        bool isObject = top.container.isObject();
        if (isObject)
          top.container.members().emplace_back(std::move(top.key), std::move(done));
        else
          top.container.items().push_back(std::move(done));
        skipSpace();
        if (i_ >= s_.size()) return failAt("unexpected end of input");
        char d = s_[i_];
        if (d == ',') {
          ++i_;
          if (isObject) {
            skipSpace();
            auto key = readKey();
            if (!key) return std::unexpected(key.error());
            if (auto named = noteName(top, *key); !named) return std::unexpected(named.error());
            top.key = std::move(*key);
          }
          // Leaves only the inner loop; the outer one then reads the value after the comma. A
          // closing bracket there is refused as not being a value, which rules out trailing
          // commas.
          break;
        }
        if (d == (isObject ? '}' : ']')) {
          ++i_;
          // The container must be moved out before pop_back destroys the frame that top refers to.
          done = std::move(top.container);
          stack.pop_back();
          continue;
        }
        return failAt(describe(d) + (isObject ? " after object member" : " after array element"));
      }
    }
  }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  size_t offset() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  std::unexpected<Error> failAt(std::string what) const {
    return fail(what + " at offset " + std::to_string(i_));
  }

  static std::string describe(char c) { return describeByte(c); }

 private:
  // Records a member name of the open object; a repeat fails when names must be unique.
  template <class Frame>
  Result<void> noteName(Frame& frame, const std::string& name) {
    if (!opts_.uniqueNames || frame.names.insert(name).second) return {};
    return failAt("repeated member name");
  }

  // A member name and its colon.
  Result<std::string> readKey() {
    if (i_ >= s_.size()) return failAt("unexpected end of input");
    if (s_[i_] != '"') return failAt(describe(s_[i_]) + " where a member name should be");
    auto key = readString();
    if (!key) return key;
    skipSpace();
    if (i_ >= s_.size()) return failAt("unexpected end of input");
    if (s_[i_] != ':') return failAt(describe(s_[i_]) + " after member name");
    ++i_;
    return key;
  }

  Result<Value> readScalar() {
    char c = s_[i_];
    if (c == '"') {
      auto str = readString();
      if (!str) return std::unexpected(str.error());
      return Value(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
    // readWord matches only a prefix and moves on only on a match. "truex" therefore yields true
    // here and fails on the x in whatever reads next.
    if (readWord("true")) return Value(true);
    if (readWord("false")) return Value(false);
    if (readWord("null")) return Value();
    return failAt(describe(c) + " where a value should be");
  }

  bool readWord(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  Result<Value> readNumber() {
    auto text = scanNumber(s_, i_);
    if (!text) return std::unexpected(text.error());
    return Value::numberLiteral(std::move(*text));
  }

  Result<std::string> readString() { return scanString(s_, i_, LoneSurrogates::Refuse); }

  std::string_view s_;
  const ParseOptions& opts_;
  size_t i_ = 0;
};

}  // namespace

// Reads one value and lets other text follow. end is set on success only, to the offset just after
// the value with later space not skipped: for "1 2" it is 1.
Result<Value> parsePrefix(std::string_view text, size_t& end, const ParseOptions& opts) {
  Reader r(text, opts);
  auto v = r.readValue();
  if (v) end = r.offset();
  return v;
}

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
  Reader r(text, opts);
  auto v = r.readValue();
  if (!v) return v;
  r.skipSpace();
  if (!r.atEnd()) return r.failAt(Reader::describe(r.peek()) + " after top-level value");
  return v;
}

// ---- Token reader -----------------------------------------------------------------------------

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

TokenReader::TokenReader(std::string_view text, LoneSurrogates lone) : s_(text), lone_(lone) {}

// Stores the error as well as returning it; next() checks failed_ first, so after a failure it
// keeps giving the same error.
Result<Token> TokenReader::fault(std::string what) {
  failed_ = Error(what + " at offset " + std::to_string(i_));
  return std::unexpected(*failed_);
}

// Moves past white space but takes no token. It leaves last_ alone, so rawSince still ends at the
// last token read.
std::optional<char> TokenReader::peek() {
  while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  if (i_ >= s_.size()) return std::nullopt;
  return s_[i_];
}

// The source text from pos to the end of the last token, less any leading space. In {"a": [1, 2]}
// the key leaves last_ at 5, just past the colon; after the array's closing token last_ is 12, and
// rawSince(5) gives "[1, 2]". With no token read since pos the result is empty.
std::string_view TokenReader::rawSince(size_t pos) const {
  while (pos < last_ && isSpace(s_[pos])) ++pos;
  if (pos >= last_) return {};
  return s_.substr(pos, last_ - pos);
}

void TokenReader::afterValue() { expect_ = open_.empty() ? Expect::Done : Expect::CommaOrClose; }

// Consumes the colon along with the name, so the next token must be the member's value. A name and
// a string value both come out as TokenKind::String; the caller tells them apart by position.
Result<std::string> TokenReader::key() {
  auto k = scanString(s_, i_, lone_);
  if (!k) {
    failed_ = k.error();
    return k;
  }
  while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  if (i_ >= s_.size()) {
    failed_ = Error("unexpected end of input at offset " + std::to_string(i_));
    return std::unexpected(*failed_);
  }
  if (s_[i_] != ':') {
    failed_ = Error(describeByte(s_[i_]) + " after member name at offset " + std::to_string(i_));
    return std::unexpected(*failed_);
  }
  ++i_;
  last_ = i_;
  expect_ = Expect::Value;
  return k;
}

Result<Token> TokenReader::next() {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    if (i_ >= s_.size()) {
      // Text with nothing but white space gives End at once, not an error. Inside an open
      // container, or after a comma, the end of the text is a failure. Once End is returned,
      // further calls return it again.
      if (expect_ == Expect::Done || (expect_ == Expect::Value && open_.empty())) {
        return Token{TokenKind::End, {}, false};
      }
      return fault("unexpected end of input");
    }
    const char c = s_[i_];
    // expect_ is the whole state of the grammar apart from the stack of open brackets. {"a":1}
    // passes through Value, FirstKeyOrClose, Value, CommaOrClose and Done, giving BeginObject,
    // String, Number, EndObject and then End.
    switch (expect_) {
      case Expect::Done:
        return fault(describeByte(c) + " after top-level value");
      case Expect::CommaOrClose: {
        const bool object = open_.back() == '{';
        if (c == ',') {
          ++i_;
          // Moves to Key or Value, not to the states that also allow a close, so a comma just
          // before a closing bracket is refused.
          expect_ = object ? Expect::Key : Expect::Value;
          continue;
        }
        if (c == (object ? '}' : ']')) {
          ++i_;
          last_ = i_;
          // Must come before afterValue, which looks at open_ to decide whether the closed
          // container was the top-level value or an element of another one.
          open_.pop_back();
          afterValue();
          return Token{object ? TokenKind::EndObject : TokenKind::EndArray, {}, false};
        }
        return fault(describeByte(c) + (object ? " after object member" : " after array element"));
      }
      case Expect::FirstKeyOrClose:
        if (c == '}') {
          ++i_;
          last_ = i_;
          open_.pop_back();
          afterValue();
          return Token{TokenKind::EndObject, {}, false};
        }
        [[fallthrough]];
      case Expect::Key: {
        if (c != '"') return fault(describeByte(c) + " where a member name should be");
        auto k = key();
        if (!k) return std::unexpected(k.error());
        return Token{TokenKind::String, std::move(*k), false};
      }
      case Expect::FirstValueOrClose:
        if (c == ']') {
          ++i_;
          last_ = i_;
          open_.pop_back();
          afterValue();
          return Token{TokenKind::EndArray, {}, false};
        }
        [[fallthrough]];
      case Expect::Value: {
        if (c == '{' || c == '[') {
          ++i_;
          last_ = i_;
          open_.push_back(c);
          // Only a container just opened may close without an element, hence the two First states.
          expect_ = c == '{' ? Expect::FirstKeyOrClose : Expect::FirstValueOrClose;
          return Token{c == '{' ? TokenKind::BeginObject : TokenKind::BeginArray, {}, false};
        }
        Token t;
        if (c == '"') {
          auto str = scanString(s_, i_, lone_);
          if (!str) {
            failed_ = str.error();
            return std::unexpected(str.error());
          }
          t = Token{TokenKind::String, std::move(*str), false};
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          auto num = scanNumber(s_, i_);
          if (!num) {
            failed_ = num.error();
            return std::unexpected(num.error());
          }
          t = Token{TokenKind::Number, std::move(*num), false};
        } else if (s_.substr(i_, 4) == "true") {
          i_ += 4;
          t = Token{TokenKind::Bool, {}, true};
        } else if (s_.substr(i_, 5) == "false") {
          i_ += 5;
          t = Token{TokenKind::Bool, {}, false};
        } else if (s_.substr(i_, 4) == "null") {
          i_ += 4;
          t = Token{TokenKind::Null, {}, false};
        } else {
          return fault(describeByte(c) + " where a value should be");
        }
        // Set only once the scalar has been read in full, so rawSince never includes part of a
        // failed token.
        last_ = i_;
        afterValue();
        return t;
      }
    }
  }
}

// ---- Writer -----------------------------------------------------------------------------------

namespace {

void writeEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (i < s.size()) {
      unsigned char u = static_cast<unsigned char>(s[i]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\' || u == '<' || u == '>' || u == '&') break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      size_t n = measureUtf8Sequence(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 are legal in JSON but end a line in JavaScript source; escaping them
      // keeps the output safe to embed anywhere.
      if (n == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// Appends to out without clearing it. It calls itself once per nesting level, so its use of the
// machine stack grows with the depth of the value, unlike the reader's.
void writeTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Number:
      // The literal goes out as it was read, so 1.0 stays 1.0 and digits beyond the precision of a
      // double survive a round trip.
      out += v.numberText();
      return;
    case Kind::String:
      writeEscaped(out, v.asString());
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        writeTo(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Members are written in stored order, repeated names included.
      for (const auto& [key, member] : v.members()) {
        if (!first) out += ',';
        first = false;
        writeEscaped(out, key);
        out += ':';
        writeTo(out, member);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) { writeEscaped(out, s); }

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  writeEscaped(out, s);
  return out;
}

}  // namespace halvestra::json
