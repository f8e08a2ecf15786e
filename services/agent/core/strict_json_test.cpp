/*
 * Tables of texts with the answer expected from each strict JSON test, including pairs of inputs
 * that sit just inside and just outside a limit. Two helpers build the deep and the long inputs,
 * so the depth and value counts follow from their arguments. A mismatch is reported without
 * stopping the loop, and prints the text or its first characters.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

// With an empty inner text the innermost array is the deepest value, so 17 arrays reach 16 levels
// below the top one. A scalar inside adds a level, so 16 arrays around a 1 reach the same depth.
std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The array itself counts as a value: n numbers make n + 1 values, so 19,999 of them hit 20,000
// exactly.
std::string arrayOfNumbers(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '1';
  }
  return s + "]";
}

// The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids, so they fail just as the lone
// escape does.
TEST(StrictJson, Lossless) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":"\ud83d\ude00"})", true},
      {R"({"a":"\uD83D\uDE00"})", true},
      {R"({"a":"\ud83d"})", false},
      {R"({"a":"\ude00"})", false},
      {R"({"a":"\ud83d\u0041"})", false},
      {R"({"a":"\ud83dx"})", false},
      {R"({"a":"\ud83d\n"})", false},
      {R"({"a":"\u00e9\"\\"})", true},
      {R"({"a":"\u00g9"})", false},
      {R"({"a":"\u00e"})", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xc3\xa9\"}", true},
      {"\"abc\\", false},
      {"\"abc", false},
      {R"("a\"")", true},
      // Outside strings nothing else is examined.
      {R"(\ud800 {)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieImportLosslessJSON(c.text), c.ok) << c.text;
}

// Names are compared within one object, so siblings and nested objects may reuse them. The last
// case shows that a number's size is not judged, just its grammar.
TEST(StrictJson, Unique) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"a":{"x":1,"x":1}})", false},
      {R"([{"a":1},{"a":1}])", true},
      {"null", false},
      {R"({"a":null})", false},
      {R"([1,null])", false},
      {nested(17, ""), true},
      {nested(18, ""), false},
      {nested(16, "1"), true},
      {nested(17, "1"), false},
      {"1 2", false},
      {"1 \n\r\t ", true},
      {"{} x", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"", false},
      {"12345678901234567890123456789e999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieImportUniqueJSON(c.text), c.ok) << c.text;
}

// Nulls count but are allowed here, and depth has no limit of its own: 19,999 nested arrays pass.
TEST(StrictJson, NodeLimit) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {arrayOfNumbers(19'999), true},
      {arrayOfNumbers(20'000), false},
      {"[null,{\"a\":null}]", true},
      {"[1,2] trailing is not read", true},
      {"[1,", false},
      {"", false},
      {std::string(30'000, '['), false},
      {nested(19'999, ""), true},
      {nested(20'001, ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieNativeV2NodeLimit(c.text), c.ok) << c.text.substr(0, 40);
  // Member names do not count: one object with 19,999 members is 20,000 values.
  std::string obj = "{";
  // 20,000 members and the object make 20,001 values, one too many.
  for (int i = 0; i < 20'000; ++i) obj += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_FALSE(cookieNativeV2NodeLimit(obj + "}"));
  // Cutting at the last separator drops the final member, which leaves 19,999 members and the
  // object.
  EXPECT_TRUE(cookieNativeV2NodeLimit(obj.substr(0, obj.rfind(",\"k")) + "}"));
}

// A null is refused as a member's own value but accepted deeper, as in [null]. Member order is
// free, and names are matched after unescaping.
TEST(StrictJson, ExactMembers) {
  struct Case {
    std::string text;
    std::vector<std::string_view> names;
    bool ok;
  } cases[] = {
      {"{}", {}, true},
      {R"({"a":1,"b":[null]})", {"a", "b"}, true},
      {R"({"b":1,"a":2})", {"a", "b"}, true},
      {R"({"a":1})", {"a", "b"}, false},
      {R"({"a":1,"b":2,"c":3})", {"a", "b"}, false},
      {R"({"A":1})", {"a"}, false},
      {R"({"a": null })", {"a"}, false},
      {R"({"a":1,"x":null})", {"a", "x"}, false},
      {R"({"\u0061":1})", {"a"}, true},
      {"[]", {}, false},
      {"1", {}, false},
      {"null", {}, false},
      {R"({"a":1} x)", {"a"}, false},
      {R"({"a":1,})", {"a"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exactCookieJSON(c.text, c.names), c.ok) << c.text;
}

// The two-member sample is 13 bytes, hence the caps of 13 and 12. In the long cases the object,
// the array and b add three values, so 19,997 numbers give 20,000; their text needs the larger
// cap.
TEST(StrictJson, Composite) {
  const std::vector<std::string_view> ab = {"a", "b"};
  struct Case {
    std::string text;
    size_t cap;
    std::vector<std::string_view> names;
    bool ok;
  } cases[] = {
      {"{}", 4096, {}, true},
      {"[]", 4096, {}, false},
      {"1", 4096, {}, false},
      {"", 4096, {}, false},
      {R"({"a":1,"b":2})", 13, ab, true},
      {R"({"a":1,"b":2})", 12, ab, false},
      {R"({"a":1,"b":2} )", 14, ab, true},
      {R"({"a":1,"B":2})", 4096, ab, false},
      {R"({"a":1,"b":2,"a":3})", 4096, ab, false},
      {R"({"a":1,"b":null})", 4096, ab, false},
      {R"({"a":[null],"b":2})", 4096, ab, false},
      {R"({"a":"\ud800","b":2})", 4096, ab, false},
      {"{\"a\":\"\xff\",\"b\":2}", 4096, ab, false},
      {R"({"a":)" + nested(16, "") + R"(,"b":2})", 4096, ab, true},
      {R"({"a":)" + nested(17, "") + R"(,"b":2})", 4096, ab, false},
      {R"({"a":)" + arrayOfNumbers(19'997) + R"(,"b":2})", 1 << 20, ab, true},
      {R"({"a":)" + arrayOfNumbers(19'998) + R"(,"b":2})", 1 << 20, ab, false},
      {R"({"a":1,"b":2} {})", 4096, ab, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieTaskV2JSONValid(c.text, c.cap, c.names), c.ok) << c.text.substr(0, 60);
  // A braced list selects the initializer_list overload, which the table's vectors do not reach.
  EXPECT_TRUE(cookieTaskV2JSONValid(R"({"x":true})", 4096, {"x"}));
}

}  // namespace
}  // namespace halvestra
