/*
 * Reads ZIP archives from a held file at explicit offsets and accepts only a strict layout.
 * readZipDirectory finds the end record from the back, follows it to the central directory and
 * turns that into entries whose data must lie before the directory. Such an entry goes to
 * zipEntryReader::open, which matches it with its local header, and read then hands out stored or
 * inflated bytes in pieces. Total size and CRC-32 are settled only in the read that reaches the
 * end, so a caller must read until it gets 0 before relying on the content.
 */
#include "browsers/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace halvestra {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a top byte of 0x80 or more would not fit a signed
// int. Reading by bytes also works at odd addresses and on any host byte order.
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Returns exactly n bytes or fails. A read may deliver less than asked, so it repeats from where
// the last one stopped; zero bytes means the file ended too soon.
Result<std::vector<uint8_t>> readExactAt(const platform::HeldItem& file, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = platform::readHeldAt(file, std::span(out.data() + got, n - got), offset + got);
    if (!r) return fail(r.error());
    if (*r == 0) return fail("zip: unexpected end of archive");
    got += *r;
  }
  return out;
}

// As le32 sees them: 0x04034b50 lies in the file as the bytes 50 4b 03 04, "PK" followed by 3 and
// 4.
constexpr uint32_t sigLocal = 0x04034b50;
constexpr uint32_t sigCentral = 0x02014b50;
constexpr uint32_t sigEnd = 0x06054b50;
constexpr uint32_t sigEnd64 = 0x06064b50;
constexpr uint32_t sigLocator64 = 0x07064b50;

}  // namespace

// The upper byte of madeBy names the system that wrote the entry; 3 is Unix, whose mode then
// counts. A mode without type bits is accepted, while a symbolic link (0120000) is not.
bool zipEntry::regularFile() const {
  if ((madeBy >> 8) == 3) {
    uint32_t type = unixMode() & 0170000;
    if (type != 0 && type != 0100000) return false;
  }
  // The DOS attributes: directory (0x10), and on the other systems a reparse point (0x400).
  if (externalAttributes & 0x10) return false;
  if ((madeBy >> 8) != 3 && (externalAttributes & 0x400)) return false;
  return true;
}

Result<std::vector<zipEntry>> readZipDirectory(const platform::HeldItem& file, uint64_t size, size_t maxEntries) {
  if (size < 22) return fail("zip: too short");
  // The end record lies within the last 22 + 65535 bytes; its comment must reach the end exactly.
  uint64_t tailLen = std::min<uint64_t>(size, 22 + 65535);
  auto tail = readExactAt(file, size - tailLen, static_cast<size_t>(tailLen));
  if (!tail) return fail(tail.error());
  std::optional<uint64_t> endAt;
  // Goes from the last possible position backwards. An archive of 22 bytes has one candidate, i =
  // 0, with an empty comment: 0 + 22 + 0 equals the tail length.
  for (size_t i = static_cast<size_t>(tailLen) - 22 + 1; i-- > 0;) {
    const uint8_t* p = tail->data() + i;
    if (le32(p) == sigEnd && i + 22 + le16(p + 20) == tailLen) {
      endAt = size - tailLen + i;
      break;
    }
  }
  if (!endAt) return fail("zip: no end of central directory");
  const uint8_t* e = tail->data() + (*endAt - (size - tailLen));
  if (le16(e + 4) != 0 || le16(e + 6) != 0) return fail("zip: spanned archives are not read");
  uint64_t count = le16(e + 10);
  if (le16(e + 8) != count) return fail("zip: entry counts differ");
  uint64_t cdSize = le32(e + 12);
  uint64_t cdOffset = le32(e + 16);
  uint64_t cdEnd = *endAt;
  // A field filled with ones means that the real value is in the Zip64 end record, found through
  // the locator in the 20 bytes right before the end record.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    if (*endAt < 20) return fail("zip: no Zip64 locator");
    auto loc = readExactAt(file, *endAt - 20, 20);
    if (!loc) return fail(loc.error());
    if (le32(loc->data()) != sigLocator64 || le32(loc->data() + 4) != 0 || le32(loc->data() + 16) != 1)
      return fail("zip: bad Zip64 locator");
    uint64_t at = le64(loc->data() + 8);
    if (at + 56 > *endAt - 20) return fail("zip: bad Zip64 end record offset");
    auto rec = readExactAt(file, at, 56);
    if (!rec) return fail(rec.error());
    const uint8_t* r = rec->data();
    if (le32(r) != sigEnd64 || le32(r + 16) != 0 || le32(r + 20) != 0) return fail("zip: bad Zip64 end record");
    count = le64(r + 32);
    if (le64(r + 24) != count) return fail("zip: entry counts differ");
    cdSize = le64(r + 40);
    cdOffset = le64(r + 48);
    // With Zip64 the directory has to end where this record starts, not at the ordinary end
    // record.
    cdEnd = at;
  }
  if (count > maxEntries) return fail("zip: too many entries");
  // The directory must fill the space up to the end records exactly, with no gap and no overlap.
  // The order matters: the first test keeps the subtraction from going below zero.
  if (cdOffset > cdEnd || cdSize != cdEnd - cdOffset) return fail("zip: central directory out of place");
  // Caps the buffer allocated next at 64 MiB, whatever the archive declares.
  if (cdSize > 64ull << 20) return fail("zip: central directory too large");
  auto cd = readExactAt(file, cdOffset, static_cast<size_t>(cdSize));
  if (!cd) return fail(cd.error());
  std::vector<zipEntry> out;
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd->size()) return fail("zip: truncated central directory");
    const uint8_t* c = cd->data() + pos;
    if (le32(c) != sigCentral) return fail("zip: bad central directory entry");
    zipEntry z;
    z.madeBy = le16(c + 4);
    z.flags = le16(c + 8);
    z.method = le16(c + 10);
    z.crc32 = le32(c + 16);
    z.compressedSize = le32(c + 20);
    z.size = le32(c + 24);
    size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    uint32_t disk = le16(c + 34);
    z.externalAttributes = le32(c + 38);
    z.localOffset = le32(c + 42);
    if (pos + 46 + nameLen + extraLen + commentLen > cd->size()) return fail("zip: truncated central directory");
    z.name.assign(reinterpret_cast<const char*>(c + 46), nameLen);
    const uint8_t* x = c + 46 + nameLen;
    // Tells whether a Zip64 extra field is still owed; finding one in the loop below settles it.
    bool need64 = z.size == 0xFFFFFFFF || z.compressedSize == 0xFFFFFFFF || z.localOffset == 0xFFFFFFFF || disk == 0xFFFF;
    for (size_t k = 0; k + 4 <= extraLen;) {
      uint16_t id = le16(x + k), len = le16(x + k + 2);
      if (k + 4 + len > extraLen) return fail("zip: bad extra field");
      if (id == 0x0001) {
        const uint8_t* v = x + k + 4;
        size_t left = len;
        // The extra field holds only the values that were full of ones, in this fixed order. If
        // just localOffset was, its first 8 bytes are that offset, so a field that needs nothing
        // must not consume any.
        auto take = [&](uint64_t& field) -> bool {
          if (field != 0xFFFFFFFF) return true;
          if (left < 8) return false;
          field = le64(v);
          v += 8;
          left -= 8;
          return true;
        };
        if (!take(z.size) || !take(z.compressedSize) || !take(z.localOffset)) return fail("zip: bad Zip64 field");
        need64 = false;
      }
      k += 4 + len;
    }
    if (need64 && !(z.size != 0xFFFFFFFF && z.compressedSize != 0xFFFFFFFF && z.localOffset != 0xFFFFFFFF))
      return fail("zip: Zip64 sizes missing");
    if (disk != 0) return fail("zip: spanned archives are not read");
    // Header and data must end before the directory: an entry at offset 0 with 10 compressed bytes
    // needs cdOffset to be at least 40. Comparing with the room left avoids a sum that a huge size
    // could wrap.
    if (z.localOffset + 30 > cdOffset || z.compressedSize > cdOffset - z.localOffset - 30)
      return fail("zip: entry data out of place");
    out.push_back(std::move(z));
    pos += 46 + nameLen + extraLen + commentLen;
  }
  // All entries counted were read, so leftover bytes mean that count and directory size disagree.
  if (pos != cd->size()) return fail("zip: central directory has trailing bytes");
  return out;
}

Result<std::unique_ptr<zipEntryReader>> zipEntryReader::open(const platform::HeldItem& file, uint64_t archiveSize,
                                                             const zipEntry& entry) {
  if (entry.encrypted()) return fail("zip: encrypted entry");
  if (entry.method != 0 && entry.method != 8) return fail("zip: unsupported method");
  if (entry.method == 0 && entry.compressedSize != entry.size) return fail("zip: stored sizes differ");
  auto local = readExactAt(file, entry.localOffset, 30);
  if (!local) return fail(local.error());
  const uint8_t* l = local->data();
  if (le32(l) != sigLocal) return fail("zip: bad local header");
  if (le16(l + 8) != entry.method) return fail("zip: local header differs from the directory");
  size_t nameLen = le16(l + 26), extraLen = le16(l + 28);
  auto name = readExactAt(file, entry.localOffset + 30, nameLen);
  if (!name) return fail(name.error());
  // Both headers must give the same name, or a check made on the directory's name would not hold
  // for the data read here.
  if (std::string(name->begin(), name->end()) != entry.name) return fail("zip: local name differs from the directory");
  std::unique_ptr<zipEntryReader> r(new zipEntryReader());
  // Only the address is kept, so the held file must outlive the reader.
  r->file_ = &file;
  r->entry_ = entry;
  // Uses the local header's own extra length, which may differ from the directory's. Hence the
  // bounds are checked again: at offset 0 with a 5-byte name and no extra field, the data starts
  // at 35.
  r->dataOffset_ = entry.localOffset + 30 + nameLen + extraLen;
  if (r->dataOffset_ > archiveSize || entry.compressedSize > archiveSize - r->dataOffset_)
    return fail("zip: entry data beyond the archive");
  r->crc_ = static_cast<uint32_t>(::crc32(0, nullptr, 0));
  if (entry.method == 8) {
    r->z_ = new z_stream{};
    // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
    if (inflateInit2(r->z_, -MAX_WBITS) != Z_OK) {
      delete r->z_;
      // Cleared because r is destroyed on this return, and its destructor would otherwise free the
      // stream again.
      r->z_ = nullptr;
      return fail("zip: inflate init failed");
    }
    r->in_.resize(1 << 16);
  }
  return r;
}

zipEntryReader::~zipEntryReader() {
  if (z_) {
    inflateEnd(z_);
    delete z_;
  }
}

// Never reads past the entry's compressed bytes. It returns 0 only when none are left or buf is
// empty; a file that ends earlier is an error.
Result<size_t> zipEntryReader::readRaw(std::span<uint8_t> buf) {
  uint64_t left = entry_.compressedSize - rawRead_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
  if (want == 0) return size_t{0};
  auto n = platform::readHeldAt(*file_, buf.first(want), dataOffset_ + rawRead_);
  if (!n) return fail(n.error());
  if (*n == 0) return fail("zip: entry data ends early");
  rawRead_ += *n;
  return *n;
}

Result<size_t> zipEntryReader::read(std::span<uint8_t> buf) {
  if (ended_ || buf.empty()) return size_t{0};
  size_t n = 0;
  bool atEnd = false;
  if (!z_) {
    auto r = readRaw(buf);
    if (!r) return fail(r.error());
    n = *r;
    atEnd = rawRead_ == entry_.compressedSize;
  } else {
    // Keeps the output length within zlib's uInt; a larger buffer is simply filled only in part.
    size_t room = std::min<size_t>(buf.size(), 1u << 30);
    z_->next_out = buf.data();
    z_->avail_out = static_cast<uInt>(room);
    for (;;) {
      // Refills only once all earlier input is used, since inflate may stop with input left when
      // the output is full. The next call then resumes at inPos_.
      if (inPos_ == inLen_ && rawRead_ < entry_.compressedSize) {
        auto r = readRaw(in_);
        if (!r) return fail(r.error());
        inPos_ = 0;
        inLen_ = *r;
      }
      z_->next_in = in_.data() + inPos_;
      z_->avail_in = static_cast<uInt>(inLen_ - inPos_);
      uInt offered = z_->avail_in;
      int rc = inflate(z_, Z_NO_FLUSH);
      inPos_ += offered - z_->avail_in;
      n = room - z_->avail_out;
      if (rc == Z_STREAM_END) {
        // The deflate stream must use exactly the entry's compressed bytes.
        if (inPos_ != inLen_ || rawRead_ != entry_.compressedSize) return fail("zip: bytes after the deflate stream");
        atEnd = true;
        break;
      }
      if (rc == Z_OK) {
        // Hands over whatever was produced, even if buf is not full. With nothing produced yet,
        // the loop feeds more input, because a return of 0 would mean the end.
        if (n > 0) break;
        continue;
      }
      if (rc == Z_BUF_ERROR && inPos_ == inLen_ && rawRead_ == entry_.compressedSize)
        return fail("zip: deflate stream ends early");
      return fail("zip: corrupt deflate stream");
    }
  }
  produced_ += n;
  // Checked on every call, so an entry that inflates beyond its declared size is stopped early and
  // not just at its end.
  if (produced_ > entry_.size) return fail("zip: entry longer than its size");
  crc_ = static_cast<uint32_t>(::crc32(crc_, buf.data(), static_cast<uInt>(n)));
  // When the output fills up just before the stream's end is seen, the checks fall into the
  // following call, which then returns 0.
  if (atEnd) {
    if (produced_ != entry_.size) return fail("zip: entry size differs");
    if (crc_ != entry_.crc32) return fail("zip: CRC-32 mismatch");
    ended_ = true;
  } else if (n == 0) {
    return fail("zip: entry ends early");
  }
  return n;
}

// Frees the inflate state early. Clearing z_ makes a second close and the destructor do nothing.
Result<void> zipEntryReader::close() {
  if (z_) {
    inflateEnd(z_);
    delete z_;
    z_ = nullptr;
  }
  return {};
}

}  // namespace halvestra
