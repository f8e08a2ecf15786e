#include "cache/cache_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_backup.h"
#include "internal/base/codec.h"

namespace halvestra {
namespace {

constexpr size_t kSlot = size_t{256} << 10;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7919 + i / 4099) & 0xFF);
  return out;
}

// The background digest must equal the one-shot digest of the same bytes however they arrive:
// slot boundaries, many small pieces, pieces straddling several slots.
TEST(CacheDigestTest, EqualsTheDigestOfTheWholeStream) {
  struct Case {
    std::string name;
    size_t total;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"a slot less one", kSlot - 1, kSlot - 1},
      {"exactly a slot", kSlot, kSlot},
      {"a slot and a byte", kSlot + 1, kSlot + 1},
      {"small pieces over four slots", 4 * kSlot + 5, 4096 + 3},
      {"pieces larger than two slots", 7 * kSlot + 11, 2 * kSlot + 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pattern(c.total);
    BackgroundSha256 digest;
    ASSERT_TRUE(digest.ready());
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      digest.update(std::span<const uint8_t>(bytes).subspan(at, std::min(c.piece, bytes.size() - at)));
    }
    EXPECT_EQ(hexEncode(digest.finish()), cacheBackupSHA(bytes));
  }
}

// Each mark ends one digest where it stands, however the segments fall against the slots: empty
// segments, segments ending at a slot's edge and segments over several slots.
TEST(CacheDigestTest, MarksEndOneDigestAndStartTheNext) {
  const std::vector<size_t> segments = {0, 1, kSlot - 1, 5, kSlot, 3 * kSlot + 7, 0, 65536, 65536};
  const std::vector<uint8_t> tail = pattern(777);
  for (const size_t piece : {size_t{4099}, 2 * kSlot}) {
    SCOPED_TRACE(piece);
    BackgroundSha256 digest(true);
    ASSERT_TRUE(digest.ready());
    std::vector<std::string> want;
    for (const size_t n : segments) {
      const std::vector<uint8_t> bytes = pattern(n + 3);
      const auto segment = std::span<const uint8_t>(bytes).subspan(3);
      for (size_t at = 0; at < segment.size(); at += piece) {
        digest.update(segment.subspan(at, std::min(piece, segment.size() - at)));
      }
      digest.mark();
      want.push_back(cacheBackupSHA(segment));
    }
    digest.update(tail);
    EXPECT_EQ(hexEncode(digest.finish()), cacheBackupSHA(tail));
    std::vector<std::string> got;
    for (const auto& d : digest.marked()) got.push_back(hexEncode(d));
    EXPECT_EQ(got, want);
  }
}

// A sink that takes at most a few bytes per write: only what it took may be digested.
class TrickleSink : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    const size_t n = std::min<size_t>(bytes.size(), 5);
    data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::vector<uint8_t> data;
};

TEST(CacheDigestTest, SinkAndSourceDigestWhatPassedThrough) {
  const std::vector<uint8_t> bytes = pattern(3 * kSlot + 123);
  TrickleSink trickle;
  BackgroundSha256Sink sink(trickle);
  ASSERT_TRUE(writeAll(sink, std::span<const uint8_t>(bytes).first(1000)));
  MemorySink whole;
  BackgroundSha256Sink big(whole);
  ASSERT_TRUE(writeAll(big, bytes));
  EXPECT_EQ(trickle.data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
  EXPECT_EQ(hexEncode(sink.finish()), cacheBackupSHA(trickle.data));
  EXPECT_EQ(hexEncode(big.finish()), cacheBackupSHA(bytes));

  MemorySource from(bytes);
  BackgroundSha256Source source(from);
  std::vector<uint8_t> read(bytes.size());
  ASSERT_TRUE(readFull(source, read));
  uint8_t probe = 0;
  auto end = source.read(std::span<uint8_t>(&probe, 1));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(hexEncode(source.finish()), cacheBackupSHA(bytes));
}

}  // namespace
}  // namespace halvestra
