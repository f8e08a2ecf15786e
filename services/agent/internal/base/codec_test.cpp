#include "internal/base/codec.h"

#include <gtest/gtest.h>

#include <random>

namespace halvestra {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The RFC 4648 test vectors.
TEST(Codec, EncodesTheStandardVectors) {
  struct Case {
    std::string in, hex, b64, b32;
  } cases[] = {
      {"", "", "", ""},
      {"f", "66", "Zg==", "MY======"},
      {"fo", "666f", "Zm8=", "MZXQ===="},
      {"foo", "666f6f", "Zm9v", "MZXW6==="},
      {"foob", "666f6f62", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "666f6f6261", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "666f6f626172", "Zm9vYmFy", "MZXW6YTBOI======"},
      {std::string("\xff\xfe\x00\x10", 4), "fffe0010", "//4AEA==", "777AAEA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(c.in), c.hex);
    EXPECT_EQ(base64Encode(c.in), c.b64);
    EXPECT_EQ(base32Encode(c.in), c.b32);
    EXPECT_EQ(hexDecode(c.hex), bytesOf(c.in));
    EXPECT_EQ(base64Decode(c.b64), bytesOf(c.in));
    EXPECT_EQ(base32Decode(c.b32), bytesOf(c.in));
  }
}

TEST(Codec, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  for (int n = 0; n < 64; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(hexDecode(hexEncode(b)), b);
    EXPECT_EQ(base64Decode(base64Encode(b)), b);
    EXPECT_EQ(base32Decode(base32Encode(b)), b);
  }
}

TEST(Codec, HexDecodeIsStrict) {
  EXPECT_EQ(hexDecode("DEADbeef"), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  for (std::string_view bad : {"a", "abc", "0g", "0x00", " 00", "00\n", "+0"}) {
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
  }
}

TEST(Codec, Base64DecodeIsStrict) {
  for (std::string_view bad : {
           "Zg",        // padding missing
           "Zg=",       // short padding
           "Zg===",     // too much padding
           "====",      // padding alone
           "Z===",      // a single data digit cannot encode a byte
           "Zh==",      // unused bits not zero
           "Zm9=",      // unused bits not zero
           "Zm=v",      // padding inside
           "Zg==Zg==",  // padding before the end
           "Zm9v\n",    // line break
           "Zm 9v",     // space
           "Zm9v-_==",  // URL alphabet
           "Zm9*",
       }) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Codec, Base32DecodeIsStrict) {
  for (std::string_view bad : {
           "MY",        // padding missing
           "MY=====",   // short padding
           "mzxw6===",  // lower case
           "MZ======",  // unused bits not zero
           "M=======",  // one digit cannot encode a byte
           "MZX=====",  // three digits is not a block length
           "MZXW6Y==",  // six digits is not a block length
           "========",
           "MY======MY======",
           "MZXW6YT1",  // outside the alphabet
           "MZXW6YTB\n",
       }) {
    EXPECT_EQ(base32Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace halvestra
