/*
 * Checks the snapshot record stream in memory, from both ends. The seal helper writes a whole
 * stream into a MemorySink, and open reads one back through a MemorySource and reduces the outcome
 * to a single text, either "end" or the first error. The tests take the layout apart by its byte
 * offsets, then damage a small good stream in many ways and compare the error each one gives. The
 * last test moves the record counters by hand to reach limits that no test could reach by writing.
 */
#include "profiledata/snapshot_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvestra {
namespace {

// 32 bytes, the length of an AES-256 key.
const std::vector<uint8_t> kKey(32, 7);

// Each inner vector is one write() call, so the caller chooses where the records end. The returned
// bytes include the end record, because close() has run before the sink is copied out.
std::vector<uint8_t> seal(const std::vector<std::vector<uint8_t>>& writes, std::span<const uint8_t> key = kKey) {
  MemorySink sink;
  auto w = newSnapshotEncryptWriter(sink, key);
  EXPECT_TRUE(w);
  for (const auto& b : writes) EXPECT_TRUE((*w)->write(b));
  EXPECT_TRUE((*w)->close());
  return sink.data;
}

// Everything the reader hands out, or its error text.
std::string open(const std::vector<uint8_t>& stream, std::span<const uint8_t> key = kKey, std::vector<uint8_t>* out = nullptr) {
  MemorySource src(stream);
  auto r = newSnapshotDecryptReader(src, key);
  if (!r) return r.error().message();
  // Smaller than a full record, so a 1 MiB record takes many reads and the reader has to keep its
  // place inside the record between calls.
  std::vector<uint8_t> buf(1000);
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) return n.error().message();
    if (*n == 0) return "end";
    // Only the first *n bytes belong to this read; the rest of buf is left from an earlier one.
    if (out) out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Big-endian, as the stream stores it: 00 10 00 00 gives 1048576. The caller must leave four bytes
// at off.
uint32_t lengthAt(const std::vector<uint8_t>& s, size_t off) {
  return (uint32_t(s[off]) << 24) | (uint32_t(s[off + 1]) << 16) | (uint32_t(s[off + 2]) << 8) | s[off + 3];
}

TEST(SnapshotCrypto, LayoutFollowsTheWrites) {
  // Opened and closed at once: the header and one end record, and nothing to read.
  auto empty = seal({});
  // 16 bytes of header, then an end record of a 4-byte length, no ciphertext and a 16-byte tag: 16
  // + 4 + 0 + 16 = 36.
  EXPECT_EQ(empty.size(), 36u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 8), "HVSSNAP1");
  EXPECT_EQ(open(empty), "end");

  // Record boundaries follow the writes; a write above 1 MiB is cut at 1 MiB.
  std::vector<uint8_t> big(1048577, 0xAB);
  auto s = seal({big, std::vector<uint8_t>(512, 1), std::vector<uint8_t>(1048576, 2)});
  size_t off = 16;
  std::vector<uint32_t> lengths;
  while (off < s.size()) {
    lengths.push_back(lengthAt(s, off));
    // Steps over the length field, the ciphertext, which is as long as the plaintext in GCM, and
    // the tag.
    off += 4 + lengths.back() + 16;
  }
  // The first write of 1048577 bytes gives records of 1048576 and 1. That single byte is not
  // joined with the 512 that follow, since the writer holds nothing back between calls.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{1048576, 1, 512, 1048576, 0}));
  EXPECT_EQ(off, s.size());
  std::vector<uint8_t> plain;
  EXPECT_EQ(open(s, kKey, &plain), "end");
  EXPECT_EQ(plain.size(), 1048577u + 512 + 1048576);

  // Same key, same plaintext: same lengths, different prefix and ciphertext.
  auto a = seal({std::vector<uint8_t>(100, 5)});
  auto b = seal({std::vector<uint8_t>(100, 5)});
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.begin() + 16), std::vector<uint8_t>(b.begin() + 8, b.begin() + 16));
  // Compared from byte 20 because bytes 16 to 19 are the first record's length, which is the same
  // in both streams.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 20, a.end()), std::vector<uint8_t>(b.begin() + 20, b.end()));
}

TEST(SnapshotCrypto, ReaderRefusesEveryChange) {
  const std::vector<uint8_t> r1(10, 1), r2(10, 2);
  const auto good = seal({r1, r2});
  // 30 bytes, so the data records start at 16 and 46 and the end record at 76.
  const size_t rec = 4 + 10 + 16;  // each data record
  // Flips the lowest bit of one byte. At 16 + 3 this turns the length 10 into 11; enough bytes
  // still follow for a record of that size, so the failure comes from authentication and not from
  // a short read.
  auto withByte = [&](size_t at) {
    auto s = good;
    s[at] ^= 1;
    return s;
  };
  auto swapped = good;
  std::swap_ranges(swapped.begin() + 16, swapped.begin() + 16 + rec, swapped.begin() + 16 + rec);
  auto repeated = good;
  // The copy lands in second place, where the reader expects record number 1, though it was sealed
  // as number 0.
  repeated.insert(repeated.begin() + 16 + rec, good.begin() + 16, good.begin() + 16 + rec);
  auto other = seal({r1, r2});
  auto foreign = good;
  // Same key, plaintext and position, so only the other stream's nonce prefix sets this record
  // apart.
  std::copy(other.begin() + 16, other.begin() + 16 + rec, foreign.begin() + 16);
  // Keeps 76 bytes: both data records are whole and only the end record is gone.
  auto cut = std::vector<uint8_t>(good.begin(), good.begin() + 16 + 2 * rec);
  auto inLength = std::vector<uint8_t>(good.begin(), good.begin() + 18);
  auto appended = good;
  appended.push_back(0);
  auto badMagic = good;
  badMagic[0] = 'X';
  auto tooLarge = good;
  // 0x00100001 is 1048577, one more than a record may hold.
  tooLarge[16] = 0x00, tooLarge[17] = 0x10, tooLarge[18] = 0x00, tooLarge[19] = 0x01;
  tooLarge.resize(20);  // nothing after the length field may be needed to refuse it
  const std::vector<uint8_t> wrongKey(32, 8);
  const std::vector<uint8_t> shortKey(16, 8);

  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    // A span does not own its bytes, so the key vectors have to outlive the table.
    std::span<const uint8_t> key;
    std::string want;
  } cases[] = {
      {"changed ciphertext byte", withByte(16 + 6), kKey, "snapshot authentication failed"},
      {"changed length field", withByte(16 + 3), kKey, "snapshot authentication failed"},
      {"changed nonce prefix", withByte(9), kKey, "snapshot authentication failed"},
      {"swapped records", swapped, kKey, "snapshot authentication failed"},
      {"repeated record", repeated, kKey, "snapshot authentication failed"},
      {"record of another stream", foreign, kKey, "snapshot authentication failed"},
      {"wrong key", good, wrongKey, "snapshot authentication failed"},
      {"cut at a record boundary", cut, kKey, "unexpected EOF"},
      {"cut inside a length field", inLength, kKey, "unexpected EOF"},
      {"byte after the end record", appended, kKey, "snapshot trailing data"},
      {"magic before the key", badMagic, wrongKey, "invalid snapshot format"},
      {"length above 1 MiB", tooLarge, kKey, "snapshot record too large"},
      {"empty input", {}, kKey, "EOF"},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 9), kKey, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.stream, c.key), c.want) << c.what;
  }
  MemorySource src(good);
  // A key of the wrong length is refused when the reader is made, before any record is read.
  auto bad = newSnapshotDecryptReader(src, shortKey);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("key size"), std::string::npos);
}

TEST(SnapshotCrypto, WriterAndReaderLimits) {
  MemorySink sink;
  auto w = newSnapshotEncryptWriter(sink, kKey);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->close());
  const size_t closedSize = sink.data.size();
  EXPECT_TRUE((*w)->close());  // a second close writes nothing
  EXPECT_EQ(sink.data.size(), closedSize);
  auto after = (*w)->write(std::vector<uint8_t>(3, 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "snapshot encryption already closed");

  MemorySink limited;
  auto lw = newSnapshotEncryptWriter(limited, kKey);
  ASSERT_TRUE(lw);
  (*lw)->setNextRecordForTesting(0xFFFFFFFFu);
  // The number is part of the nonce, and GCM must not use a nonce twice under one key, so the
  // writer stops here instead of letting the 32-bit counter wrap to 0.
  auto refused = (*lw)->write(std::vector<uint8_t>(1, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot exceeds record limit");

  auto s = seal({std::vector<uint8_t>(4, 1)});
  MemorySource src(s);
  auto r = newSnapshotDecryptReader(src, kKey);
  ASSERT_TRUE(r);
  (*r)->setNextRecordForTesting(0xFFFFFFFFu);
  std::vector<uint8_t> buf(8);
  // The record itself is intact but was sealed as number 0. The limit error, not an authentication
  // failure, shows that the counter is checked first.
  auto n = (*r)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "snapshot record limit exceeded");

  // After the end, reads keep answering end of input; an empty buffer reads nothing.
  MemorySource again(s);
  auto r2 = newSnapshotDecryptReader(again, kKey);
  ASSERT_TRUE(r2);
  // This 0 does not mean the end of the input: the next read still returns the four bytes.
  EXPECT_EQ(*(*r2)->read(std::span<uint8_t>()), 0u);
  std::vector<uint8_t> all(16);
  EXPECT_EQ(*(*r2)->read(all), 4u);
  EXPECT_EQ(*(*r2)->read(all), 0u);
  EXPECT_EQ(*(*r2)->read(all), 0u);
}

}  // namespace
}  // namespace halvestra
