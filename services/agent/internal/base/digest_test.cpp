/*
 * Checks the SHA-256 and MD5 digests against published vectors. The helper template feeds one text
 * to a digest in pieces of a chosen size and returns the hex result, so the same vector table
 * serves both digest types and every split. A second test feeds several live digests in turn.
 */
#include "internal/base/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/codec.h"

namespace halvestra {
namespace {

// Feeds the text in pieces of `piece` bytes (0: all at once) and returns the hex digest.
template <class Digest>
std::string digestInPieces(std::string_view text, size_t piece) {
  // With empty text and a nonzero piece size the loop below never runs, so final() is tested with
  // no update before it.
  Digest d;
  if (piece == 0) {
    d.update(text);
  } else {
    for (size_t at = 0; at < text.size(); at += piece) {
      std::string_view part = text.substr(at, piece);
      // Both overloads feed the same state.
      if (at / piece % 2 == 0) {
        d.update(part);
      } else {
        d.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
      }
    }
  }
  return hexEncode(std::span<const uint8_t>(d.final()));
}

struct Vector {
  std::string text, sha256, md5;
};

// FIPS 180-2 and RFC 1321 vectors; the long ones cross block boundaries at every piece size.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e", "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Digest, MatchesTheStandardVectorsWhateverThePieces) {
  for (const Vector& v : kVectors) {
    // Sizes 63, 64 and 65 sit around the 64-byte block of both digests; 55 is the most data that
    // still fits in one block with the padding byte and the 8-byte length (55 + 1 + 8 = 64).
    for (size_t piece : {size_t{0}, size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(v.text.size()) + " bytes in pieces of " + std::to_string(piece));
      EXPECT_EQ(digestInPieces<Sha256>(v.text, piece), v.sha256);
      EXPECT_EQ(digestInPieces<Md5>(v.text, piece), v.md5);
    }
    EXPECT_EQ(hexEncode(std::span<const uint8_t>(sha256(v.text))), v.sha256);
    EXPECT_EQ(sha256Hex(v.text), v.sha256);
  }
}

// Digests alive at once keep their own state.
TEST(Digest, InterleavedDigestsDoNotShareState) {
  Sha256 a, b;
  Md5 c, d;
  a.update("ab");
  c.update("ab");
  b.update("x");
  d.update("x");
  a.update("c");
  c.update("c");
  // Relies on kVectors[1] being "abc", so a vector inserted before it breaks this test.
  EXPECT_EQ(hexEncode(std::span<const uint8_t>(a.final())), kVectors[1].sha256);
  EXPECT_EQ(hexEncode(std::span<const uint8_t>(c.final())), kVectors[1].md5);
  EXPECT_EQ(hexEncode(std::span<const uint8_t>(b.final())), sha256Hex("x"));
}

}  // namespace
}  // namespace halvestra
