// The project's JSON value, reader and canonical writer, and the binding of records to JSON.
//
// Canonical output: compact, object members in the order they were set (records declare their
// order once in `fields`), map keys sorted, "<", ">" and "&" escaped as \u003c \u003e \u0026,
// integers exact, floating-point numbers as the shortest text that reads back the same value,
// never with an exponent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  // Not-a-number and the infinities have no JSON form; they make null.
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);

  static Value array();
  static Value object();
  // A number held as its literal text, exactly as read (the reader makes these).
  static Value numberLiteral(std::string text);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool asBool() const { return bool_; }
  const std::string& asString() const { return text_; }
  // The number's literal text (canonical text for numbers made from C++ values).
  const std::string& numberText() const { return text_; }
  // Exact integer readings: empty when the literal has a fraction or exponent or is out of range.
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;
  std::optional<double> asDouble() const;

  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  Value& push(Value v);

  // Object members in order; a document read with a repeated name keeps every occurrence.
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  // Replaces the last member of that name, or appends one.
  Value& set(std::string key, Value v);
  // The last member of that name, or nullptr.
  const Value* find(std::string_view key) const;

  // Structural equality; numbers compare by their text, objects by members in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string content, or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct ParseOptions {
  // Nesting levels allowed below the top-level value. The reader itself keeps its containers on
  // the heap, but writing, comparing, copying and destroying a Value recurse once per level, so
  // this limit is also what keeps those within the machine stack.
  size_t maxDepth = 512;
  // Refuse an object that repeats a member name (compared after unescaping), at any depth, so
  // that no reader of the text can take another of its values than the one that was read.
  bool uniqueNames = false;
};

// Reads exactly one JSON value; only white space may follow it. Strings must be valid UTF-8 and
// escapes must not leave a surrogate unpaired.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {});
// Reads the first JSON value and reports where it ended (white space after it not consumed).
Result<Value> parsePrefix(std::string_view text, size_t& end, const ParseOptions& opts = {});

// How a string escape of a surrogate that has no partner is read.
enum class LoneSurrogates {
  Refuse,    // a syntax error, as parse() reads it
  CodeUnit,  // the code unit itself in the three-byte form, so two different escapes stay different
  Replace,   // U+FFFD
};

enum class TokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  String,
  Number,
  Bool,
  Null,
  End
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // a string decoded, a number's literal text
  bool boolean = false;
  bool isDelimiter() const { return kind <= TokenKind::EndArray; }
  bool isClose() const { return kind == TokenKind::EndObject || kind == TokenKind::EndArray; }
};

// One JSON text read token by token, with the grammar of parse() checked as it goes: commas
// between members and elements, a colon after each member name (consumed with the name), an
// object closed only by "}" and an array only by "]", no trailing comma, one value and then
// only white space. A member name comes as a String token. End is the end of the input after
// the value; the input ending anywhere else, like every other fault, is an error, and the
// reader stays failed after its first error. It keeps no tree and no depth limit of its own:
// the caller decides how deep it follows.
class TokenReader {
 public:
  explicit TokenReader(std::string_view text, LoneSurrogates lone = LoneSurrogates::Refuse);

  Result<Token> next();
  // The next byte that is not white space, or none at the end of the input. Nothing is consumed.
  std::optional<char> peek();
  // Where the last token read ended; with rawSince, the exact text of a value passed over.
  size_t position() const { return last_; }
  // The text from a position up to the end of the last token, white space at its start removed.
  std::string_view rawSince(size_t pos) const;

 private:
  enum class Expect { Value, FirstKeyOrClose, Key, FirstValueOrClose, CommaOrClose, Done };
  Result<Token> fault(std::string what);
  Result<std::string> key();
  void afterValue();

  std::string_view s_;
  LoneSurrogates lone_;
  size_t i_ = 0;
  size_t last_ = 0;
  std::vector<char> open_;  // '{' or '[' of each open container
  Expect expect_ = Expect::Value;
  std::optional<Error> failed_;
};

// Canonical compact text. Bytes of a string that are not UTF-8 are written as \ufffd, so the
// output is always a document the reader accepts.
std::string write(const Value& v);
void writeTo(std::string& out, const Value& v);
// A string literal with canonical escaping, quotes included.
std::string quote(std::string_view s);
// The same literal appended to out.
void appendQuoted(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at s[pos] (1 to 4), or 0 when there is
// none: overlong forms, encoded surrogates and values above U+10FFFF are not well formed.
size_t measureUtf8Sequence(std::string_view s, size_t pos);
bool isValidUtf8(std::string_view s);

// Reads member `name` of an object into out when it is there with that kind (an integer member
// must fit in 64 bits); false otherwise, out left as it was.
bool readMember(const Value& v, std::string_view name, std::string& out);
bool readMember(const Value& v, std::string_view name, bool& out);
bool readMember(const Value& v, std::string_view name, int64_t& out);

// ---- Record binding -------------------------------------------------------------------------
//
// A record declares its members once, in wire order:
//
//   struct Group {
//     std::string id;
//     int64_t sortOrder = 0;
//     template <class F> void fields(F&& f) { f("id", id); f("sortOrder", sortOrder); }
//   };
//
// Member types: bool, integer types, double, std::string, json::Value (any value), std::optional
// of a member type (empty writes null), std::vector, std::vector<uint8_t> (a byte string, written
// as padded standard base64 text), std::map<std::string, T> (keys sorted on output) and nested
// records. A member declared as `f("name", member, json::omitEmpty)` is left out of the output
// when it is false, 0, empty or an empty optional.
//
// A type with `static Result<T> fromJson(const Value&)` and/or `Value toJson() const` encodes
// and decodes itself; its fromJson also receives null, so such a type may refuse it.

template <class T>
Value toValue(const T& v);

// Decodes into an existing target with the request-body rules: members the target does not
// declare are refused; names match exactly or, failing that, without regard to ASCII case; a
// repeated member keeps its last value; null leaves a member unchanged; an integer member refuses
// fractions, exponents and out-of-range numbers; a value of another kind is refused.
template <class T>
Result<void> decodeInto(const Value& v, T& target);

}  // namespace halvestra::json

#include "internal/base/json_bind.h"
