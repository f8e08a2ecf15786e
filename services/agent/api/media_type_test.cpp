// The Content-Type checks the JSON routes share.
#include "api/media_type.h"

#include <gtest/gtest.h>

namespace halvestra::api {
namespace {

TEST(MediaType, JsonWithAUtf8CharsetOnly) {
  struct Case {
    const char* value;
    bool any;   // other parameters allowed
    bool only;  // at most the one charset parameter
  };
  // The two flags differ in three rows: a repeated utf-8 charset and the two rows with q=1. There
  // the type and charset still fit, but the strict call refuses the extra parameter. Two charsets
  // that disagree fail both ways, and the quoted ut\f-8 passes because its backslash escape is
  // undone before the comparison.
  const Case cases[] = {
      {"application/json", true, true},
      {"Application/JSON", true, true},
      {"application/json; charset=utf-8", true, true},
      {"application/json;charset=UTF-8", true, true},
      {"application/json; charset=\"utf-8\"", true, true},
      {"application/json; charset=\"ut\\f-8\"", true, true},
      {"application/json ; charset = utf-8", false, false},  // no space before '='
      {"application/json; charset=latin1", false, false},
      {"application/json; charset=\"utf-8;x\"", false, false},
      {"application/json; charset=utf-8; charset=latin1", false, false},
      {"application/json; charset=utf-8; charset=utf-8", true, false},
      {"application/json; q=1", true, false},
      {"application/json; q=1; charset=utf-8", true, false},
      {"application/json; charset=", false, false},
      {"application/json;", false, false},
      {"text/plain; charset=utf-8", false, false},
      {"application/jsonx", false, false},
      {"", false, false},
  };
  // The value is streamed into both messages so that a failure names its row; EXPECT_EQ lets the
  // remaining rows run.
  for (const Case& c : cases) {
    EXPECT_EQ(jsonMediaTypeUtf8(c.value), c.any) << c.value;
    EXPECT_EQ(jsonMediaTypeUtf8(c.value, true), c.only) << c.value;
  }
}

}  // namespace
}  // namespace halvestra::api
