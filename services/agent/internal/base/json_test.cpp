/*
 * Tests the JSON reader, the number readings, the canonical writer, the record binding and the
 * token reader. Most tests run a table of inputs through one call and compare the outcome,
 * printing the input when it differs. The differential tests instead feed a seeded stream of
 * random documents and damaged copies of them to this reader and to Boost.JSON, and require the
 * same verdict. Accepted documents are then reduced to a common form, so that differences of
 * representation do not count as differences of value.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>

namespace halvestra::json {
namespace {

// ---- Reader -----------------------------------------------------------------------------------

struct ReadCase {
  std::string text;
  // Whether the reader should accept the text; where the table is read with unique names required,
  // the verdict under that option.
  bool ok;
};

TEST(JsonRead, AcceptsOnlyStrictJson) {
  const ReadCase cases[] = {
      {"{}", true},
      {" [1, -0, 0.5, 1e5, 1E-5, -1.25e+3, \"x\", true, false, null] ", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"\"\\u0000\"", true},
      // Syntax a lenient reader might take.
      {"", false},
      {"   ", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"/* c */ 1", false},
      {"1 // c", false},
      {"01", false},
      {"[01]", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"tru", false},
      {"nul", false},
      {"nulll", false},
      {"1 2", false},
      {"{} x", false},
      {"\xef\xbb\xbf{}", false},
      {"[", false},
      {"{\"a\":", false},
      // Strings.
      {"\"abc", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800\\ud800\"", false},
      {"\"\\ud800x\"", false},
      {"\"\xff\"", false},
      {"\"\xc0\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\"\x80\"", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << "text: " << c.text << (v ? "" : " error: " + v.error().message());
  }
}

// Offsets count bytes from zero: in "[1, x]" the bracket is 0, the digit 1, the comma 2, the space
// 3 and the x 4.
TEST(JsonRead, ErrorsNameTheOffset) {
  auto v = parse("[1, x]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid character 'x' where a value should be at offset 4");
}

// The raw string literal hands the backslashes to the reader untouched, so its own unescaping is
// what is tested.
TEST(JsonRead, DecodesEscapesAndKeepsNumberLiterals) {
  auto v = parse(R"({"s":"a\u00e9\ud83d\ude00\n\/","n":[1.50,1E+2,-0,12345678901234567890123]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->find("s")->asString(), "a\xc3\xa9\xf0\x9f\x98\x80\n/");
  std::vector<std::string> literals;
  for (const Value& n : v->find("n")->items()) literals.push_back(n.numberText());
  // Trailing zeros, the capital E, the plus sign, the minus of -0 and 23 digits survive because a
  // number is held as text. Converting to double would lose the last of these.
  EXPECT_EQ(literals, (std::vector<std::string>{"1.50", "1E+2", "-0", "12345678901234567890123"}));
  // The writer repeats number literals as they were read, yet normalises strings: é and the emoji
  // come out as plain UTF-8 and the slash loses its backslash.
  EXPECT_EQ(write(*v), R"({"s":"aé😀\n/","n":[1.50,1E+2,-0,12345678901234567890123]})");
}

TEST(JsonRead, KeepsRepeatedMembersAndFindsTheLast) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // Both "a" members are stored, so the count is 3 although there are only two names.
  EXPECT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->find("a")->numberText(), "3");
  EXPECT_EQ(v->find("c"), nullptr);
  // Replacing the last "a" in place agrees with what find() returns; the first one stays 1 and no
  // fourth member appears.
  v->set("a", Value(4));
  EXPECT_EQ(write(*v), R"({"a":1,"b":2,"a":4})");
}

// Names must be unique within one object only. Sibling objects in an array may share a name, and
// so may an object and the one nested in it. Names that differ in case are different here, unlike
// in the record binding.
TEST(JsonRead, UniqueNamesRefusesARepeatAtAnyDepthOnly) {
  const ReadCase cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"b":{},"a":2})", false},
      {R"({"a":{"b":[{"c":1},{"c":2,"d":3,"c":4}]}})", false},
      {R"([{"a":1},{"a":2}])", true},
      {R"({"a":{"a":{"a":1}}})", true},
      {R"({"a":1,"b":{"a":2}})", true},
      // Compared as decoded: an escape spells the same name.
      {R"({"a":1,"\u0061":2})", false},
      {R"({"a":1,"A":2})", true},
      {R"({"":1,"":2})", false},
  };
  const ParseOptions unique{.uniqueNames = true};
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, unique).has_value(), c.ok) << c.text;
    // Without the option every case reads.
    EXPECT_TRUE(parse(c.text)) << c.text;
  }
  size_t end = 0;
  // The trailing word is allowed for a prefix read, so the repeated "k" inside the array is the
  // only reason to refuse.
  EXPECT_FALSE(parsePrefix(R"({"x":[{"k":1,"k":2}]} trailing)", end, unique));
}

TEST(JsonRead, DepthLimitCountsLevelsBelowTheTop) {
  // Builds n arrays, each inside the last, around the inner text: nested(2, "1") gives [[1]].
  auto nested = [](int n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  ParseOptions opts{.maxDepth = 16};
  // Seventeen arrays are the top-level value and 16 levels below it, exactly the limit; the
  // eighteenth would be level 17.
  EXPECT_TRUE(parse(nested(17, ""), opts));
  EXPECT_FALSE(parse(nested(18, ""), opts));
  // A scalar takes up a level as well: in 16 arrays the number sits at level 16 and passes, in 17
  // it sits at level 17 and fails.
  EXPECT_TRUE(parse(nested(16, "1"), opts));
  EXPECT_FALSE(parse(nested(17, "1"), opts));
  // Objects and arrays count alike: the outer object is level 0, the 16 arrays are levels 1 to 16,
  // and the inner empty object is level 17.
  EXPECT_FALSE(parse("{\"a\":" + nested(16, "{}") + "}", opts));
}

TEST(JsonRead, DeepInputFailsWithoutExhaustingTheStack) {
  // Far deeper than any machine stack would survive with a recursive reader.
  std::string deep(100'000, '[');
  EXPECT_FALSE(parse(deep));
  // With the limit out of the way the reader has to go through all 100,000 open brackets, and
  // fails only because the input ends with none of them closed.
  EXPECT_FALSE(parse(deep, ParseOptions{.maxDepth = SIZE_MAX}));
  std::string objects;
  for (int i = 0; i < 50'000; ++i) objects += "{\"a\":";
  // The same with objects, where each level also has a member name; the default limit of 512
  // applies here.
  EXPECT_FALSE(parse(objects));
}

// The end is an offset into the whole text, so leading white space counts: " 123abc" ends at 4,
// one space and three digits. White space after the value does not count, so the quoted a followed
// by two spaces ends at 3.
TEST(JsonRead, PrefixReportsWhereTheValueEnded) {
  struct Case {
    std::string text;
    bool ok;
    size_t end;
  } cases[] = {
      {"{} x", true, 2},
      {" 123abc", true, 4},
      {"[1,2] [3]", true, 5},
      {"truex", true, 4},
      {"\"a\"  ", true, 3},
      {"[1,2", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // A start value that no case expects, so a successful read that forgets to set the end is
    // noticed.
    size_t end = 999;
    auto v = parsePrefix(c.text, end);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(end, c.end) << c.text;
    }
  }
}

// The cases sit on the edges of both ranges. One past INT64_MAX still fits unsigned, and one past
// UINT64_MAX fits neither. "-0" reads as signed zero, but its minus sign rules out an unsigned
// reading, and "1.0" and "1e2" are refused for their form although their values are whole.
TEST(JsonNumber, IntegerReadings) {
  struct Case {
    std::string literal;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = Value::numberLiteral(c.literal);
    EXPECT_EQ(v.asInt64(), c.i64) << c.literal;
    EXPECT_EQ(v.asUint64(), c.u64) << c.literal;
  }
}

TEST(JsonNumber, DoubleReadings) {
  EXPECT_EQ(Value::numberLiteral("1.5e3").asDouble(), 1500.0);
  // Too large for a double gives no value at all instead of infinity.
  EXPECT_EQ(Value::numberLiteral("1e400").asDouble(), std::nullopt);
  // The exponent 301 alone would fit, but nine digits before it bring the value to about -1.2e309,
  // past the largest double of about 1.8e308.
  EXPECT_EQ(Value::numberLiteral("-123456789e301").asDouble(), std::nullopt);
  // Too small is not an error: the value underflows to zero and keeps its sign, which only signbit
  // can show since -0.0 == 0.0.
  auto tiny = Value::numberLiteral("-0.0001e-400").asDouble();
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  // A string that looks like a number is still a string, so it has no numeric reading.
  EXPECT_EQ(Value("1").asDouble(), std::nullopt);
}

// No exponent is ever written, so 1e21 is spelled out with its zeros, and 5e-324, the smallest
// positive double, needs 323 zeros after the point before its 5. A whole double such as 100.0 gets
// no fraction, and -0.0 keeps its sign.
TEST(JsonNumber, WritesExactIntegersAndShortestDecimals) {
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value(0), "0"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(100.0), "100"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1.5e-7), "0.00000015"},
      {Value(1.2345678901234567e30), "1234567890123456700000000000000"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(-0.0), "-0"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.v), c.text);
}

// Random bit patterns, unlike random values, spread over the whole range of exponents, tiny and
// huge ones included. The fixed seed makes a failure repeatable.
TEST(JsonNumber, ShortestDecimalsReadBack) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Patterns that spell an infinity or not-a-number are skipped, because those are written as
    // null and cannot read back.
    if (!std::isfinite(d)) continue;
    Value v(d);
    ASSERT_EQ(v.numberText().find_first_of("eE"), std::string::npos) << v.numberText();
    auto back = v.asDouble();
    ASSERT_TRUE(back) << v.numberText();
    // Comparing the bytes is stricter than ==, which would let -0.0 come back as 0.0.
    ASSERT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << v.numberText();
  }
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(JsonWrite, CanonicalEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff" "b\xed\xa0\x80", R"("a\ufffdb\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
    // What the writer produces must be acceptable to the reader, even where the input was not
    // valid UTF-8.
    auto back = parse(c.out);
    ASSERT_TRUE(back) << c.out;
    // Invalid bytes have been replaced on the way out, so only valid input can be expected back
    // unchanged.
    if (isValidUtf8(c.in)) {
      EXPECT_EQ(back->asString(), c.in);
    }
  }
}

TEST(JsonWrite, CompactInStoredOrder) {
  Value v = Value::object();
  v.set("z", Value(1));
  v.set("a", Value::array());
  // The last member at this point is "a", so both pushes go into its array.
  v.members().back().second.push(Value(true));
  v.members().back().second.push(Value());
  v.set("m", Value::object());
  // Members come out in the order they were set, not sorted: z, a, m.
  EXPECT_EQ(write(v), R"({"z":1,"a":[true,null],"m":{}})");
}

// ---- Record binding ---------------------------------------------------------------------------

struct Inner {
  std::string id;
  int64_t count = 0;
  // One declaration serves both directions: writing visits the fields to read them, decoding
  // visits them to fill them.
  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("count", count);
  }
};

// Holds a member of nearly each kind the binding knows. The order of the calls in fields() is the
// order of the output, so moving one changes the text that the tests expect.
struct Outer {
  std::string name;
  bool on = false;
  uint16_t port = 0;
  double ratio = 0;
  std::optional<int> sortOrder;
  std::vector<std::string> tags;
  std::map<std::string, int> scores;
  std::vector<uint8_t> blob;
  // Bytes inside an optional can tell absent, written as null, from present but empty, written as
  // "".
  std::optional<std::vector<uint8_t>> maybeBlob;
  Inner inner;
  std::vector<Inner> list;
  // Takes any JSON value as it is, and starts as null.
  Value extra;
  std::string note;
  bool flag = false;
  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("on", on);
    f("port", port);
    f("ratio", ratio);
    f("sortOrder", sortOrder);
    f("tags", tags);
    f("scores", scores);
    f("blob", blob);
    f("maybeBlob", maybeBlob);
    f("inner", inner);
    f("list", list);
    f("extra", extra);
    // Only this member and the next carry the option, so a false "on" is still written while a
    // false "flag" disappears.
    f("note", note, omitEmpty);
    f("flag", flag, omitEmpty);
  }
};

TEST(JsonBind, WritesRecordsInDeclaredOrder) {
  Outer o;
  o.name = "<x>";
  o.port = 8080;
  o.ratio = 0.25;
  o.tags = {"b", "a"};
  // Given out of order on purpose: the map sorts its keys, so "a" is written before "z".
  o.scores = {{"z", 1}, {"a", 2}};
  o.blob = {0xde, 0xad, 0xbe, 0xef};
  o.inner = {"i", -3};
  o.list = {{"l", 1}};
  EXPECT_EQ(write(toValue(o)),
            R"({"name":"\u003cx\u003e","on":false,"port":8080,"ratio":0.25,"sortOrder":null,"tags":["b","a"],)"
            R"("scores":{"a":2,"z":1},"blob":"3q2+7w==","maybeBlob":null,"inner":{"id":"i","count":-3},)"
            R"("list":[{"id":"l","count":1}],"extra":null})");
  // An optional that holds 0 is present and is written as 0, where the empty one above gave null.
  o.sortOrder = 0;
  o.maybeBlob.emplace();
  o.note = "n";
  o.flag = true;
  // An emptied vector without the option is written as [], not left out.
  o.tags.clear();
  std::string text = write(toValue(o));
  EXPECT_NE(text.find(R"("sortOrder":0,"tags":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maybeBlob":"",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("note":"n","flag":true})"), std::string::npos) << text;
  // A const record writes too.
  const Inner ci{"c", 1};
  EXPECT_EQ(write(toValue(ci)), R"({"id":"c","count":1})");
}

TEST(JsonBind, DecodeRules) {
  struct Case {
    std::string body;
    bool ok;
    // The form is name, a bar, then port. "keep" and 7 are the values set before decoding, so they
    // show that a member was left alone.
    std::string check;  // canonical text of the decoded record's chosen members, when ok
  } cases[] = {
      {R"({"name":"a","port":1})", true, R"(a|1)"},
      {R"({"NAME":"b","Port":2})", true, R"(b|2)"},
      {R"({"name":"a","Name":"b"})", true, R"(b|7)"},
      {R"({"name":"a","name":"c"})", true, R"(c|7)"},
      {R"({"name":null,"port":null,"inner":null,"tags":null})", true, R"(keep|7)"},
      {"null", true, R"(keep|7)"},
      {R"({})", true, R"(keep|7)"},
      {R"({"port":65535})", true, R"(keep|65535)"},
      {R"({"port":65536})", false, ""},
      {R"({"port":-1})", false, ""},
      {R"({"port":1.0})", false, ""},
      {R"({"port":1e2})", false, ""},
      {R"({"port":"1"})", false, ""},
      {R"({"name":1})", false, ""},
      {R"({"on":"true"})", false, ""},
      {R"({"on":1})", false, ""},
      {R"({"tags":"a"})", false, ""},
      {R"({"tags":[1]})", false, ""},
      {R"({"inner":[]})", false, ""},
      {R"({"inner":{"id":"x","extra":1}})", false, ""},
      {R"({"unknown":1})", false, ""},
      {R"({"nam":"a"})", false, ""},
      {R"({"blob":"not base64!"})", false, ""},
      {R"({"blob":"3q2+7w="})", false, ""},
      {R"([])", false, ""},
      {R"("x")", false, ""},
      {R"({"ratio":1e400})", false, ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, since a refused body may already have stored the members before
    // the faulty one.
    Outer o;
    o.name = "keep";
    o.port = 7;
    o.tags = {"t"};
    auto v = parse(c.body);
    // The body has to be well-formed JSON, so that a refusal below comes from the binding and not
    // from the reader. Even 1e400 passes here, as a number is kept as text, and fails only when a
    // double is asked for.
    ASSERT_TRUE(v) << c.body;
    auto r = decodeInto(*v, o);
    EXPECT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " error: " + r.error().message());
    if (r && c.ok) {
      EXPECT_EQ(o.name + "|" + std::to_string(o.port), c.check) << c.body;
    }
  }
}

TEST(JsonBind, DecodesNestedValuesAndRoundTrips) {
  auto v = parse(R"({"on":true,"ratio":-2.5e-1,"sortOrder":3,"tags":["x","y"],"scores":{"b":2,"a":1,"b":3},)"
                 R"("blob":"AQID","maybeBlob":"","inner":{"ID":"q","count":-9223372036854775808},)"
                 R"("list":[{"id":"1"},{"count":2}],"extra":{"any":[null]}})");
  ASSERT_TRUE(v);
  Outer o;
  // An entry that the document does not mention, to show that decoding a map adds to it instead of
  // replacing it.
  o.scores = {{"old", 0}};
  ASSERT_TRUE(decodeInto(*v, o));
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.ratio, -0.25);
  EXPECT_EQ(o.sortOrder, 3);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"x", "y"}));
  // "old" survives, and the repeated "b" ends with its last value, 3.
  EXPECT_EQ(o.scores, (std::map<std::string, int>{{"old", 0}, {"a", 1}, {"b", 3}}));
  EXPECT_EQ(o.blob, (std::vector<uint8_t>{1, 2, 3}));
  // An empty string decodes to zero bytes but still engages the optional, where null would have
  // left it empty.
  EXPECT_EQ(o.maybeBlob, std::vector<uint8_t>{});
  // The document spells the name "ID"; no field is called exactly that, so the match that ignores
  // case finds "id".
  EXPECT_EQ(o.inner.id, "q");
  EXPECT_EQ(o.inner.count, INT64_MIN);
  ASSERT_EQ(o.list.size(), 2u);
  // The second element names only its count, and its id keeps the default of a new Inner.
  EXPECT_EQ(o.list[1].count, 2);
  EXPECT_EQ(write(o.extra), R"({"any":[null]})");

  Outer again;
  // Goes back through the value tree without any text in between.
  ASSERT_TRUE(decodeInto(toValue(o), again));
  // Outer has no comparison of its own, so the two records are compared by their canonical text.
  EXPECT_EQ(write(toValue(again)), write(toValue(o)));
}

// A flag that admits only the literals true and false: null is refused, not skipped.
struct StrictFlag {
  bool value = false;
  // The binding calls this before its own rule for null, which is the only way a member type gets
  // to see null and refuse it.
  static Result<StrictFlag> fromJson(const Value& v) {
    if (!v.isBool()) return fail("flag must be true or false");
    return StrictFlag{v.asBool()};
  }
  // Returning exactly Value is what makes the binding use this function instead of looking for
  // fields().
  Value toJson() const { return Value(value); }
};

// An ordinary record around the custom type: the record is bound by its fields, the member by its
// own functions.
struct WithFlag {
  StrictFlag confirm;
  template <class F>
  void fields(F&& f) {
    f("confirm", confirm);
  }
};

TEST(JsonBind, CustomMemberTypesDecideForThemselves) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{R"({"confirm":true})", true}, {R"({"confirm":null})", false}, {R"({"confirm":1})", false}};
  for (const auto& c : cases) {
    WithFlag w;
    EXPECT_EQ(decodeInto(*parse(c.body), w).has_value(), c.ok) << c.body;
  }
  WithFlag w{{true}};
  // The flag is written as a bare true, with no object around it, because its toJson() decides the
  // form.
  EXPECT_EQ(write(toValue(w)), R"({"confirm":true})");
}

// ---- Differential test against Boost.JSON ----------------------------------------------------
//
// Both readers must accept and refuse the same documents, and accepted documents must hold the
// same values. Where the two differ by design the comparison normalises first:
// - numbers: ours keeps the literal text, Boost converts; both sides are compared as exact
//   integers when they fit 64 bits, else as doubles (a literal beyond the double range is
//   "infinite" on both sides);
// - repeated member names: ours keeps every occurrence, Boost keeps the last value; both sides
//   are reduced to the last value per name and compared without regard to member order;
// - depth: our limit counts levels below the top-level value, Boost's counts containers, so
//   Boost gets ours + 1.

Value normaliseOurs(const Value& v) {
  switch (v.kind()) {
    case Kind::Number: {
      // The order fixes one form per value: signed first, then unsigned for 2^63 and above, then
      // double. 18446744073709551615 is taken by the second, and 1e2 by the third, which rewrites
      // it as 100.
      if (auto i = v.asInt64()) return Value(static_cast<long long>(*i));
      if (auto u = v.asUint64()) return Value(static_cast<unsigned long long>(*u));
      if (auto d = v.asDouble()) return Value(*d);
      // Not a JSON number, just a marker text shared with fromBoost(), so that two overflowing
      // literals of the same sign compare equal.
      return Value::numberLiteral(v.numberText()[0] == '-' ? "-inf" : "inf");
    }
    case Kind::Array: {
      Value out = Value::array();
      for (const Value& item : v.items()) out.push(normaliseOurs(item));
      return out;
    }
    case Kind::Object: {
      // The map does two jobs: a later value overwrites an earlier one, and names come out sorted.
      // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
      std::map<std::string, Value> last;
      for (const auto& [k, m] : v.members()) last.insert_or_assign(k, normaliseOurs(m));
      Value out = Value::object();
      for (auto& [k, m] : last) out.members().emplace_back(k, std::move(m));
      return out;
    }
    default: return v;
  }
}

Value fromBoost(const boost::json::value& b) {
  switch (b.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(b.get_bool());
    case boost::json::kind::int64: return Value(static_cast<long long>(b.get_int64()));
    case boost::json::kind::uint64: return Value(static_cast<unsigned long long>(b.get_uint64()));
    case boost::json::kind::double_: {
      double d = b.get_double();
      // An infinite double would become null in a Value, and so look like a real null; the marker
      // keeps it a number.
      if (std::isinf(d)) return Value::numberLiteral(d < 0 ? "-inf" : "inf");
      return Value(d);
    }
    case boost::json::kind::string: return Value(std::string_view(b.get_string()));
    case boost::json::kind::array: {
      Value out = Value::array();
      for (const auto& item : b.get_array()) out.push(fromBoost(item));
      return out;
    }
    case boost::json::kind::object: {
      // Sorted by name like the objects from normaliseOurs(), so the two can be compared position
      // by position.
      std::map<std::string, Value> sorted;
      for (const auto& m : b.get_object()) sorted.insert_or_assign(std::string(m.key()), fromBoost(m.value()));
      Value out = Value::object();
      for (auto& [k, m] : sorted) out.members().emplace_back(k, std::move(m));
      return out;
    }
  }
  return Value();
}

// Equality of normalised values. Boost 1.81 converts decimal text to double without correct
// rounding in every case (9E77 reads as 8.9999999999999990E77), so doubles one unit in the last
// place apart count as equal; integers must match exactly.
bool sameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.isNumber()) {
    // Settles the usual case, and also the infinity markers, which must match as text.
    if (a.numberText() == b.numberText()) return true;
    // The texts differ here, so if either side is a 64-bit integer the values differ: the
    // tolerance below must not excuse 100 against 101. A whole double such as 100.0 is written
    // "100" and so counts as an integer too.
    if (a.asInt64() || a.asUint64() || b.asInt64() || b.asUint64()) return false;
    auto x = a.asDouble(), y = b.asDouble();
    // One step from x towards y has to land on y, which holds for neighbouring doubles and for
    // equal ones.
    return x && y && (std::nextafter(*x, *y) == *y);
  }
  if (a.isArray()) {
    if (a.items().size() != b.items().size()) return false;
    for (size_t i = 0; i < a.items().size(); ++i) {
      if (!sameValue(a.items()[i], b.items()[i])) return false;
    }
    return true;
  }
  // Going by index relies on both sides having been sorted by name beforehand.
  if (a.isObject()) {
    if (a.members().size() != b.members().size()) return false;
    for (size_t i = 0; i < a.members().size(); ++i) {
      if (a.members()[i].first != b.members()[i].first) return false;
      if (!sameValue(a.members()[i].second, b.members()[i].second)) return false;
    }
    return true;
  }
  // Null, booleans and strings are left, and these need no tolerance.
  return a == b;
}

// Random documents from a fixed seed: well-formed ones written with random spacing and escapes,
// then mutants of them (a byte replaced, inserted or removed, or the text cut short).
class Generator {
 public:
  // The same seed gives the same documents on one standard library; another may turn the engine's
  // numbers into picks differently.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  // Works on its own copy, so several mutants can be made from one document. A mutant may still
  // happen to be valid JSON, so callers compare verdicts and do not expect a refusal.
  std::string mutate(std::string s) {
    static const char bytes[] = "{}[]:,\"\\ \t\n0123456789-+.eEtrufalsn/ub\x00\x01\x1f\x7f\x80\xbf\xc0\xc3\xe2\xed\xf0\xf4\xff";
    // The length is passed because the table holds a NUL byte, where a plain conversion would
    // stop; the 1 taken off is the literal's own terminator.
    static const std::string interesting(bytes, sizeof bytes - 1);
    int edits = 1 + pick(3);
    for (int e = 0; e < edits; ++e) {
      // An earlier edit may have emptied the text, and pick() needs at least one choice. Position
      // 0 still serves an insertion, while replacing and erasing check again.
      size_t at = s.empty() ? 0 : pick(static_cast<int>(s.size()));
      char c = interesting[pick(static_cast<int>(interesting.size()))];
      switch (pick(4)) {
        case 0: if (!s.empty()) s[at] = c; break;
        case 1: s.insert(s.begin() + at, c); break;
        case 2: if (!s.empty()) s.erase(s.begin() + at); break;
        // The position is below the length, so this only shortens, down to nothing when it is 0.
        case 3: s.resize(at); break;
      }
    }
    return s;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void space(std::string& out) {
    // The empty entry is repeated to make no space the most likely pick; the 7 below is the size
    // of this table.
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += spaces[pick(7)];
  }

  void value(std::string& out, int depth) {
    space(out);
    // From depth 6 on only kinds 0 to 4 can come up, which are scalars. This ends the recursion
    // and keeps unmutated documents well inside the depth limits that the tests set.
    int kind = pick(depth > 5 ? 5 : 7);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: number(out); break;
      // Strings hold two of the kinds, so they come up twice as often as numbers.
      case 3:
      case 4: string(out); break;
      case 5: {
        out += '[';
        // From none to three elements, so empty containers appear as well.
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        space(out);
        out += ']';
        break;
      }
      case 6: {
        out += '{';
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          // A small key alphabet makes repeated names common.
          std::string key(1, "abc"[pick(3)]);
          out += pick(4) ? "\"" + key + "\"" : "\"\\u006" + std::string(1, "123"[key[0] - 'a']) + "\"";
          space(out);
          out += ':';
          value(out, depth + 1);
        }
        space(out);
        out += '}';
        break;
      }
    }
    space(out);
  }

  // Numbers stay where Boost 1.81's conversion to double is exact (at most 15 significant
  // digits and a small exponent); beyond that it may differ from a correctly rounded reader by
  // one unit in the last place, which is Boost's imprecision, not a difference of grammar.
  void number(std::string& out) {
    if (pick(2)) out += '-';
    switch (pick(4)) {
      case 0: out += std::to_string(pick(1000)); break;
      // The modulus of 10^15 leaves at most 15 digits.
      case 1: out += std::to_string(rng_() % 1'000'000'000'000'000ull); break;
      case 2: out += std::to_string(pick(100000)) + "." + std::to_string(pick(1000)); break;
      // The leading digit is 1 to 9 and the exponent runs from -19 to 19, far from overflow and
      // underflow.
      case 3: out += std::to_string(1 + pick(9)) + (pick(2) ? "e" : "E") + (pick(2) ? "-" : "") + std::to_string(pick(20)); break;
    }
  }

  void string(std::string& out) {
    // Each fragment is complete in itself, an escape pair or a whole UTF-8 sequence, so any chain
    // of them is a valid string. The pick below counts 19 entries; one added here is not used
    // until that number changes.
    static const char* fragments[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u0041", "\\u00e9",
                                   "\\u20AC", "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "<", "&", "\\u0000", "\\u001F"};
    out += '"';
    int n = pick(6);
    for (int i = 0; i < n; ++i) out += fragments[pick(19)];
    out += '"';
  }

  // One engine feeds documents and mutants alike, so an extra pick anywhere changes all that
  // follow.
  std::mt19937_64 rng_;
};

TEST(JsonDifferential, AgreesWithBoostJson) {
  // Fixed cases come before the random ones: numbers at the edges of the 64-bit and double ranges,
  // surrogates in the wrong order, and nesting around the depth limit, which the generator would
  // hardly reach.
  std::vector<std::string> corpus = {
      "{}", "[]", "0", "-0", "-0.0", "1e400", "-1e400", "1e-400", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "[1,]", "{\"a\":1,}", "01", "1.", ".1", "\"\\ud800\"",
      "\"\\udc00\\ud800\"", "\"\\ud800\\udc00\"", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xf4\x8f\xbf\xbf\"",
      "{\"a\":1,\"a\":2}", "[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]", "[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]",
      "\"\\u0000\"", "\"\t\"", " \n\r\t1 \n\r\t", "1 2", "nul", "[true,false,null]", "{\"\":\"\"}",
  };
  Generator gen(20240517);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.document();
    corpus.push_back(doc);
    // Three mutants for each document give 12,000 random texts in total beside the fixed ones.
    for (int m = 0; m < 3; ++m) corpus.push_back(gen.mutate(doc));
  }

  const size_t depth = 16;
  boost::json::parse_options bopts;
  bopts.max_depth = depth + 1;
  int accepted = 0;
  for (const std::string& doc : corpus) {
    auto ours = parse(doc, ParseOptions{.maxDepth = depth});
    boost::system::error_code ec;
    // This overload reports a refusal through the error code instead of throwing.
    boost::json::value theirs = boost::json::parse(doc, ec, {}, bopts);
    // A differing verdict ends the test here, because the comparisons below need a value from both
    // readers.
    ASSERT_EQ(ours.has_value(), !ec) << "document: " << doc << "\nours: " << (ours ? "accepted" : ours.error().message())
                                     << "\nboost: " << (ec ? ec.message() : "accepted");
    if (!ours) continue;
    ++accepted;
    // Our canonical text reads back to the same value, and that value equals Boost's.
    auto again = parse(write(*ours), ParseOptions{.maxDepth = depth});
    ASSERT_TRUE(again) << doc;
    // This equality compares number text and member order, so it demands more than the comparison
    // with Boost: writing must not alter a literal or drop a repeated member.
    EXPECT_EQ(*again, *ours) << doc;
    Value a = normaliseOurs(*ours), b = fromBoost(theirs);
    EXPECT_TRUE(sameValue(a, b)) << "document: " << doc << "\nours:  " << write(a) << "\nboost: " << write(b);
  }
  // The corpus must exercise both sides of the comparison.
  EXPECT_GT(accepted, 1000);
  // More than a thousand refusals as well; a generator that made only valid or only broken texts
  // would prove little.
  EXPECT_LT(accepted, static_cast<int>(corpus.size()) - 1000);
}

// The token reader walks a whole document: true when it reaches End without an error, with the
// raw text of the top-level value being the document without its surrounding white space.
bool tokensAccept(const std::string& doc, LoneSurrogates lone = LoneSurrogates::Refuse) {
  TokenReader r(doc, lone);
  // Nothing has been read yet, so this is the start of the text.
  const size_t start = r.position();
  bool first = true;
  for (;;) {
    auto t = r.next();
    if (!t) return false;
    // An End with no token before it would mean a document without a value, which does not count
    // as accepted.
    if (t->kind == TokenKind::End) return !first;
    first = false;
    // After any token there must be some text between the start and the place where that token
    // ended.
    if (r.rawSince(start).empty()) return false;
  }
}

TEST(JsonDifferential, TokenReaderRefusesWhatEitherReaderRefuses) {
  std::vector<std::string> corpus = {"", " ", "{}", "[]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1]", "[1}",
                                     "{,}", "[,1]", "1 2", "\"\\ud800\"", "{\"a\":[{\"b\":[]}],\"c\":null}"};
  Generator gen(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.document();
    corpus.push_back(doc);
    for (int m = 0; m < 3; ++m) corpus.push_back(gen.mutate(doc));
  }
  int accepted = 0;
  for (const std::string& doc : corpus) {
    // The token reader has no depth limit, so this one is set far above the seven levels the
    // generator makes; otherwise depth could decide the verdict instead of grammar.
    const bool ours = parse(doc, ParseOptions{.maxDepth = 64}).has_value();
    boost::system::error_code ec;
    boost::json::parse_options bopts;
    bopts.max_depth = 65;
    boost::json::parse(doc, ec, {}, bopts);
    const bool tokens = tokensAccept(doc);
    // A number beyond Boost's exponent range is its conversion's limit, not the grammar's: the
    // reader keeps numbers as text, as the document reader does.
    const bool boostSyntax = !ec || ec == boost::json::error::exponent_overflow;
    EXPECT_EQ(tokens, ours) << "document: " << doc;
    // Checked in one direction only: what Boost calls a syntax error the token reader must refuse
    // too. Agreement on acceptance is already covered by the comparison with parse().
    if (!boostSyntax) EXPECT_FALSE(tokens) << "document: " << doc;
    if (tokens) ++accepted;
    // Reading lone surrogates leniently changes what strings decode to, never the grammar.
    if (tokensAccept(doc, LoneSurrogates::CodeUnit) && !tokens) {
      EXPECT_NE(doc.find("\\u"), std::string::npos) << doc;
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, static_cast<int>(corpus.size()) - 1000);
}

TEST(JsonTokenReader, DecodesTokensAndKeepsNumbersAsText) {
  TokenReader r(R"( {"a\u0062":[1.50e3,-0,true,null,"x"]} )");
  std::vector<std::string> seen;
  for (;;) {
    auto t = r.next();
    ASSERT_TRUE(t);
    if (t->kind == TokenKind::End) break;
    // The number is the position in TokenKind, so reordering that enum changes the expected list.
    seen.push_back(std::to_string(static_cast<int>(t->kind)) + ":" + t->text);
  }
  // The member name arrives decoded, as "ab". Colons and commas yield no token, and true and null
  // carry no text, only their kind.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:", "4:ab", "2:", "5:1.50e3", "5:-0", "6:", "7:", "4:x", "3:", "1:"}));
  TokenReader lone(R"(["\ud800","\udc00","\ud800\u0041"])", LoneSurrogates::CodeUnit);
  // Takes the opening bracket, so the next three calls return the three strings.
  ASSERT_TRUE(lone.next());
  // The code unit d800 in three-byte form is ED A0 80, and dc00 gives ED B0 80, so the two stay
  // distinct.
  EXPECT_EQ(lone.next()->text, "\xED\xA0\x80");
  EXPECT_EQ(lone.next()->text, "\xED\xB0\x80");
  // The escape after d800 is not a low surrogate, so it is kept as a character of its own instead
  // of being swallowed.
  EXPECT_EQ(lone.next()->text, "\xED\xA0\x80" "A");
  TokenReader raw(R"({"c": {"x":[1, 2]} , "d":0})");
  ASSERT_TRUE(raw.next());
  // Reads the name "c" together with its colon, so the position taken next lies just before the
  // member's value.
  ASSERT_TRUE(raw.next());
  const size_t at = raw.position();
  // The seven tokens of the value: the brace, the name x, the bracket, 1, 2 and the two closers.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(raw.next());
  // The space after the colon is removed, while the one inside the array stays, since this is the
  // text itself and not a rewritten form.
  EXPECT_EQ(raw.rawSince(at), R"({"x":[1, 2]})");
  // Looks past the space that follows the value and leaves the comma for the next read.
  EXPECT_EQ(raw.peek(), ',');
}

}  // namespace
}  // namespace halvestra::json
