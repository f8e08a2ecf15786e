#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace halvestra {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-01T12:00:00Z
constexpr auto kNoon = system_clock::time_point{} + 1709294400s;

// Holds the clock at a fixed moment for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(system_clock::time_point t) {
    setClockForTesting([t] { return t; });
  }
  ~FixedClock() { setClockForTesting({}); }
};

TEST(IdsTest, NewIDHasTheIdentifierForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newID();
    EXPECT_TRUE(isID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IdsTest, IsIDAcceptsOnlyTheExactForm) {
  const std::string good(32, 'a');
  EXPECT_TRUE(isID("0123456789abcdef0123456789abcdef"));
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), good + "\n",
                                 std::string("0123456789ABCDEF0123456789abcdef"), std::string(31, 'a') + "g",
                                 std::string("")}) {
    EXPECT_FALSE(isID(bad)) << bad;
  }
}

TEST(IdsTest, StampsDropTrailingZerosAndExactSeconds) {
  const std::pair<system_clock::duration, const char*> cases[] = {
      {0ns, "2024-03-01T12:00:00Z"},
      {500ms, "2024-03-01T12:00:00.5Z"},
      {120ms, "2024-03-01T12:00:00.12Z"},
      {1ns, "2024-03-01T12:00:00.000000001Z"},
      {999999999ns, "2024-03-01T12:00:00.999999999Z"},
      {-1ns, "2024-03-01T11:59:59.999999999Z"},
  };
  for (const auto& [delta, want] : cases) {
    EXPECT_EQ(formatStamp(kNoon + delta), want);
  }
  EXPECT_EQ(formatStamp(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999Z");
  FixedClock fixed(kNoon + 120ms);
  EXPECT_EQ(now(), "2024-03-01T12:00:00.12Z");
}

TEST(IdsTest, NextRevisionStampMovesStrictlyForward) {
  FixedClock fixed(kNoon);
  const std::pair<const char*, const char*> cases[] = {
      // clock went back an hour: the previous stamp plus one nanosecond
      {"2024-03-01T13:00:00Z", "2024-03-01T13:00:00.000000001Z"},
      // clock stands still
      {"2024-03-01T12:00:00Z", "2024-03-01T12:00:00.000000001Z"},
      {"2024-03-01T12:00:00.999999999Z", "2024-03-01T12:00:01Z"},
      {"2024-12-31T23:59:59.999999999Z", "2025-01-01T00:00:00Z"},
      // a numeric offset in the future is kept
      {"2024-03-01T21:00:00.5+08:00", "2024-03-01T21:00:00.500000001+08:00"},
      {"2024-03-01T08:00:00-05:30", "2024-03-01T08:00:00.000000001-05:30"},
      // the same wall time in an offset east of UTC lies in the past: the current time wins
      {"2024-03-01T12:30:00+08:00", "2024-03-01T12:00:00Z"},
      // clock is past the previous stamp
      {"2024-03-01T11:59:59.999999999Z", "2024-03-01T12:00:00Z"},
      // not a stamp: the current time
      {"", "2024-03-01T12:00:00Z"},
      {"yesterday", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00", "2024-03-01T12:00:00Z"},
      {"2099-03-01 12:00:00Z", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00.Z", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00.1234567891Z", "2024-03-01T12:00:00Z"},
      {"2099-02-30T12:00:00Z", "2024-03-01T12:00:00Z"},
      {"2099-03-01T24:00:00Z", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:60Z", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00+0800", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00Zjunk", "2024-03-01T12:00:00Z"},
      {"2099-03-01T12:00:00z", "2024-03-01T12:00:00Z"},
  };
  for (const auto& [previous, want] : cases) {
    EXPECT_EQ(nextRevisionStamp(previous), want) << previous;
  }
  // Far-future stamps (the database can hold anything) still parse and move forward.
  EXPECT_EQ(nextRevisionStamp("9000-01-01T00:00:00Z"), "9000-01-01T00:00:00.000000001Z");
}

TEST(IdsTest, StampTextOrderIsNotTimeOrderWithinOneSecond) {
  // The stamp on the exact second is the earlier time but sorts later as text, because "."
  // sorts before "Z": stamps are compared for equality, never ordered as text.
  const std::string onSecond = formatStamp(kNoon);
  const std::string later = formatStamp(kNoon + 500ms);
  EXPECT_GT(onSecond, later);
  FixedClock fixed(kNoon);
  EXPECT_EQ(nextRevisionStamp(later), "2024-03-01T12:00:00.500000001Z");
}

TEST(IdsTest, StampTimeReadsWhatFormatStampWrote) {
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  ASSERT_TRUE(stampTime(formatStamp(t)));
  EXPECT_EQ(*stampTime(formatStamp(t)), t);
  EXPECT_EQ(stampTime("2023-11-14T23:13:20+01:00"), stampTime("2023-11-14T22:13:20Z"));
  EXPECT_FALSE(stampTime("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(stampTime("9999-01-01T00:00:00Z"));
}

TEST(IdsTest, ValidTextCountsCodePointsAndRefusesControlsAndBadUTF8) {
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "环";
  ASSERT_EQ(chinese.size(), 60u);
  const std::tuple<std::string, size_t, bool> cases[] = {
      {"", 0, true},
      {chinese, 20, true},
      {chinese, 19, false},
      {"abc", 3, true},
      {"abcd", 3, false},
      {"😀", 1, true},
      {"a\nb", 10, false},
      {"a\rb", 10, false},
      {std::string("a\0b", 3), 10, false},
      {"tab\tis fine", 20, true},
      {"\xff", 10, false},
      {"\xe7\x8e", 10, false},          // truncated sequence
      {"\xc0\xaf", 10, false},          // overlong "/"
      {"\xe0\x80\xaf", 10, false},      // overlong "/"
      {"\xed\xa0\x80", 10, false},      // UTF-16 surrogate
      {"\xf4\x90\x80\x80", 10, false},  // past U+10FFFF
      {"\x80", 10, false},              // lone continuation byte
  };
  for (const auto& [text, max, want] : cases) {
    EXPECT_EQ(validText(text, max), want) << '"' << text << "\" max " << max;
  }
}

TEST(IdsTest, ApiErrorsCarryTheirStatusCodeAndMessage) {
  const std::tuple<apiError, int, const char*, const char*> cases[] = {
      {bad("名称无效"), 400, "invalid_input", "名称无效"},
      {conflict("已被修改"), 409, "conflict", "已被修改"},
      {notFound(), 404, "not_found", "记录不存在"},
  };
  for (const auto& [e, status, code, message] : cases) {
    EXPECT_EQ(e.Status, status);
    EXPECT_EQ(e.Code, code);
    EXPECT_EQ(e.Message, message);
  }
  Result<int> r = fail(bad("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "x");
  ASSERT_NE(findApiError(r.error()), nullptr);
  EXPECT_EQ(findApiError(r.error())->Status, 400);
}

}  // namespace
}  // namespace halvestra
