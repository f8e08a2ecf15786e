/*
 * Reads and writes tar archives one entry at a time as a stream of 512-byte blocks. A writer calls
 * writeHeader, then writeData until the stated size is used up, for each entry in turn, and finish
 * at the end; remaining_ counts the content still due and written_ the bytes that pad() rounds up
 * to a whole block. A reader calls next(), which passes over what is left of the entry before,
 * folds PAX records into the entry that follows them and sets remaining_ and padding_, and
 * readData then draws remaining_ down. TarMode::cache narrows what both sides produce or accept,
 * and failures come back as Result errors.
 */
#include "profiledata/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace halvestra {
namespace {

constexpr size_t kBlock = 512;
using Block = std::array<uint8_t, kBlock>;

// A numeric field: octal digits with a NUL terminator, or base-256 (the top bit of the first
// byte set) for a value that does not fit, as GNU tar and Python's tarfile both read.
void putNumber(uint8_t* field, size_t width, int64_t value) {
  const uint64_t octalLimit = width >= 12 ? (uint64_t(1) << (3 * (width - 1))) : (uint64_t(1) << (3 * (width - 1)));
  // The octal form leaves one byte for the NUL, so an 8-byte field holds values below 8^7 =
  // 2097152 and a 12-byte field values below 8^11 = 8589934592. A larger size or a negative mtime
  // takes the base-256 form below.
  if (value >= 0 && static_cast<uint64_t>(value) < octalLimit) {
    uint64_t v = static_cast<uint64_t>(value);
    field[width - 1] = 0;
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<uint8_t>('0' + (v & 7));
      v >>= 3;
    }
    return;
  }
  uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<uint8_t>(v & 0xFF);
    // Shifting in 0xFF keeps the sign of a negative value, so the bytes of a 12-byte field beyond
    // the eight of the value come out as 0xFF instead of zero.
    v = value < 0 ? (v >> 8) | (uint64_t(0xFF) << 56) : v >> 8;
  }
  field[0] = value < 0 ? 0xFF : 0x80;
}

Result<int64_t> getNumber(const uint8_t* field, size_t width) {
  if (field[0] & 0x80) {
    // Base-256: the rest of the first byte and every following byte, two's complement.
    const bool negative = field[0] & 0x40;
    uint64_t v = negative ? ~uint64_t(0) : 0;
    // Bit 0x80 marks the form and 0x40 is the sign, which leaves six value bits in the first byte.
    // Starting v from all ones for a negative number extends its sign.
    v = (v << 6) | (field[0] & 0x3F);
    for (size_t i = 1; i < width; ++i) {
      if ((v >> 56) != (negative ? 0xFF : 0) && i + 8 <= width) return fail("archive/tar: numeric field out of range");
      v = (v << 8) | field[i];
    }
    return static_cast<int64_t>(v);
  }
  // Leading spaces and NULs are skipped and only spaces or NULs may follow the digits, since
  // writers fill these fields differently. A field of nothing but blanks reads as 0.
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == 0)) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Below 2^60 another octal digit keeps the value under 2^63, so the cast to int64_t at the end
    // cannot turn it negative.
    if (v >> 60) return fail("archive/tar: numeric field out of range");
    v = (v << 3) | uint64_t(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != 0) return fail("archive/tar: invalid numeric field");
  }
  (void)any;
  return static_cast<int64_t>(v);
}

// A name that fills its field has no NUL, so the search is bounded by the width and the whole
// width is then taken.
std::string getText(const uint8_t* field, size_t width) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, width));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<size_t>(end - field) : width);
}

bool fitsUstarName(std::string_view name) {
  if (name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// Must run after every other field is set, because the sum covers the whole block, with its own
// field counted as eight spaces. The largest sum, 512 * 255 = 130560, is 377000 in octal and fits
// the six digits.
void checksum(Block& b) {
  std::memset(b.data() + 148, ' ', 8);
  uint64_t sum = 0;
  for (uint8_t c : b) sum += c;
  // Six octal digits, a NUL and a space, as POSIX tools write it.
  for (int i = 5; i >= 0; --i) {
    b[148 + i] = static_cast<uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  b[154] = 0;
  b[155] = ' ';
}

// An ASCII name of up to 255 bytes that splits at a "/" into a prefix of at most 155 bytes and
// a name of at most 100: the position of that "/", or npos.
size_t ustarSplit(std::string_view name) {
  // 256 is the most that can split: 155 bytes of prefix, the "/" itself, which is not stored, and
  // 100 bytes of name. The name must not be empty, as the loop below starts from its size minus
  // one; writeHeader refuses empty names first.
  if (name.size() > 256 || !std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != 0;
      })) {
    return std::string_view::npos;
  }
  // Goes from right to left, so the longest prefix that fits wins. "http_cache/", 120 letters and
  // "/f" make 133 bytes and split at 131, leaving "f" as the name. A "/" at either end is never
  // chosen, as it would leave one part empty.
  for (size_t i = std::min<size_t>(name.size() - 1, 155) + 1; i-- > 0;) {
    if (name[i] == '/' && i > 0 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) return i;
  }
  return std::string_view::npos;
}

Block header(std::string_view name, char type, int64_t size, uint32_t mode, int64_t mtime,
             std::string_view prefix = {}) {
  // Starts from zeros, so the fields not set here, the link name among them, stay empty; the cache
  // form of the reader insists on that.
  Block b{};
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  if (!prefix.empty()) std::memcpy(b.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  putNumber(b.data() + 100, 8, mode & 07777);
  putNumber(b.data() + 108, 8, 0);
  putNumber(b.data() + 116, 8, 0);
  putNumber(b.data() + 124, 12, size);
  putNumber(b.data() + 136, 12, mtime);
  b[156] = static_cast<uint8_t>(type);
  // The literal is in two pieces because "\000" in one piece would be read as a single octal
  // escape and lose the two version digits.
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  checksum(b);
  return b;
}

// "<length> path=<name>\n", the length counting itself.
std::string paxPathRecord(std::string_view name) {
  const std::string body = " path=" + std::string(name) + "\n";
  // The length includes its own digits, so it is raised until it agrees with itself. For a name of
  // 101 bytes the body is 108, and the search goes from 109 to 111, which is three digits plus
  // 108.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// The ustar name field of an entry whose real name is in its PAX header: an ASCII stand-in that
// readers without PAX support still see as a sensible path.
std::string ustarStandIn(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (out.size() == 100) break;
    out += static_cast<unsigned char>(c) < 0x80 && c != 0 ? c : '_';
  }
  // A long directory name loses its final "/" when cut, so the last byte kept is replaced by one:
  // 120 letters and "/" become 99 letters and "/".
  if (name.size() > out.size() && !name.empty() && name.back() == '/' && !out.empty()) out.back() = '/';
  return out;
}

}  // namespace

// Fills the current block with zeros: after 1500 bytes of content, 1500 % 512 = 476, so 36 zeros
// follow. Resetting written_ keeps the same padding from being written twice when a later call
// fails on its own checks.
Result<void> TarWriter::pad() {
  const int64_t rest = written_ % static_cast<int64_t>(kBlock);
  if (rest == 0) return {};
  static const Block zeros{};
  auto r = writeAll(sink_, std::span<const uint8_t>(zeros.data(), kBlock - static_cast<size_t>(rest)));
  written_ = 0;
  return r;
}

Result<void> TarWriter::writeHeader(const TarEntry& e) {
  if (finished_) return fail("archive/tar: write after close");
  // The previous entry must have received all the bytes its header promised; otherwise a reader
  // would take this header for the rest of that file's content.
  if (remaining_ != 0) return fail("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  if (auto r = pad(); !r) return r;
  if (e.type != '0' && e.type != '5') return fail("archive/tar: unsupported entry type");
  if (e.size < 0 || (e.type == '5' && e.size != 0)) return fail("archive/tar: invalid entry size");
  if (e.name.empty()) return fail("archive/tar: empty name");
  // The cache form tries the prefix split before a PAX header, while the general form goes
  // straight to PAX for any name that does not fit.
  if (mode_ == TarMode::cache && !fitsUstarName(e.name)) {
    if (const size_t cut = ustarSplit(e.name); cut != std::string_view::npos) {
      const std::string_view name(e.name);
      Block b = header(name.substr(cut + 1), e.type, e.size, e.mode, e.mtime, name.substr(0, cut));
      if (auto r = writeAll(sink_, b); !r) return r;
      remaining_ = e.size;
      written_ = 0;
      return {};
    }
  }
  if (!fitsUstarName(e.name)) {
    const std::string record = paxPathRecord(e.name);
    Block x = header("././@PaxHeader", 'x', static_cast<int64_t>(record.size()), 0644, e.mtime);
    if (auto r = writeAll(sink_, x); !r) return r;
    if (auto r = writeAll(sink_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.data()), record.size())); !r) {
      return r;
    }
    // The record counts as content of the "x" header, so it too is padded to a full block before
    // the real header is written.
    written_ = static_cast<int64_t>(record.size());
    if (auto r = pad(); !r) return r;
  }
  Block b = header(fitsUstarName(e.name) ? std::string(e.name) : ustarStandIn(e.name), e.type, e.size, e.mode, e.mtime);
  if (auto r = writeAll(sink_, b); !r) return r;
  // Opens the entry for writeData. The header is a whole block, so the count for padding starts
  // again at zero.
  remaining_ = e.size;
  written_ = 0;
  return {};
}

Result<void> TarWriter::writeData(std::span<const uint8_t> bytes) {
  // Checked before anything reaches the sink, so a call with too many bytes writes none of them
  // and leaves the counters as they were.
  if (static_cast<int64_t>(bytes.size()) > remaining_) return fail("archive/tar: write too long");
  if (auto r = writeAll(sink_, bytes); !r) return r;
  remaining_ -= static_cast<int64_t>(bytes.size());
  written_ += static_cast<int64_t>(bytes.size());
  return {};
}

Result<void> TarWriter::finish() {
  if (finished_) return {};
  // Set before the checks, so that later calls to finish write nothing more and writeHeader
  // refuses new entries, whatever the outcome here.
  finished_ = true;
  if (remaining_ != 0) return fail("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  if (auto r = pad(); !r) return r;
  static const std::array<uint8_t, 2 * kBlock> zeros{};
  return writeAll(sink_, zeros);
}

Result<void> TarReader::skipRest() {
  std::array<uint8_t, 64 * 1024> scratch;
  // Content and padding are passed over by reading them in pieces of up to 64 KiB, since the
  // source is only ever read forward here. An EOF on the way means the archive stops inside an
  // entry, so it is reported as an unexpected end.
  int64_t left = remaining_ + padding_;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, scratch.size()));
    if (auto r = readFull(source_, std::span<uint8_t>(scratch.data(), n)); !r) {
      return fail(r.error().text() == "EOF" ? unexpectedEnd() : r.error());
    }
    left -= static_cast<int64_t>(n);
  }
  remaining_ = 0;
  padding_ = 0;
  return {};
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::optional<TarEntry>();
  if (auto r = skipRest(); !r) return fail(r.error());
  // Both live only for this call, so PAX values reach the next entry handed out and none after it.
  std::optional<std::string> paxPath;
  std::optional<int64_t> paxSize;
  for (;;) {
    Block b;
    if (auto r = readFull(source_, b); !r) {
      return fail(r.error().text() == "EOF" ? unexpectedEnd() : r.error());
    }
    // Has to come before the checksum test, which a zero block would fail: its stored sum reads as
    // 0 while the computed one is 256, eight spaces of 32.
    if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) {
      if (mode_ == TarMode::cache) {
        // The second zero block belongs to the end; a header or file data announced by a PAX
        // header may not end there.
        if (paxPath) return fail("archive/tar: PAX header without an entry");
        if (auto r = readFull(source_, b); !r) return fail(r.error().text() == "EOF" ? unexpectedEnd() : r.error());
        if (!std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) {
          return fail("archive/tar: invalid end of archive");
        }
      }
      ended_ = true;
      return std::optional<TarEntry>();
    }
    // The checksum counts the field itself as spaces; both the unsigned and the historical
    // signed sum are accepted.
    auto stored = getNumber(b.data() + 148, 8);
    if (!stored) return fail("archive/tar: invalid header");
    int64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
      unsignedSum += c;
      signedSum += static_cast<int8_t>(c);
    }
    if (*stored != unsignedSum && *stored != signedSum) return fail("archive/tar: invalid header");
    const bool posix = std::memcmp(b.data() + 257, "ustar\0" "00", 8) == 0;
    const bool gnu = std::memcmp(b.data() + 257, "ustar  \0", 8) == 0;
    if (!posix && !gnu) return fail("archive/tar: invalid header");
    if (mode_ == TarMode::cache) {
      const char type = static_cast<char>(b[156]);
      if (!posix) return fail("archive/tar: invalid header");
      if (type != '0' && type != '5' && type != 'x') return fail("archive/tar: unsupported entry type");
      if (type == 'x' && paxPath) return fail("archive/tar: repeated PAX header");
      if (b[157] != 0) return fail("archive/tar: link name not allowed");
    }

    TarEntry e;
    e.type = static_cast<char>(b[156]);
    auto size = getNumber(b.data() + 124, 12);
    auto mode = getNumber(b.data() + 100, 8);
    auto mtime = getNumber(b.data() + 136, 12);
    if (!size || !mode || !mtime) return fail("archive/tar: invalid header");
    e.size = *size;
    e.mode = static_cast<uint32_t>(*mode & 07777);
    e.mtime = *mtime;
    e.name = getText(b.data(), 100);
    // The prefix is taken only from POSIX headers, because the GNU format uses that part of the
    // block for other data, such as times.
    if (posix) {
      const std::string prefix = getText(b.data() + 345, 155);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    // A base-256 size can be negative, which would upset the counting in skipRest and readData.
    if (e.size < 0) return fail("archive/tar: invalid header");

    if (e.type == 'x' || e.type == 'g') {
      // The limit of 1 MiB is applied before the body is allocated, so a header cannot ask for an
      // arbitrary amount of memory.
      if (e.size > 1 << 20) return fail("archive/tar: PAX header too large");
      std::string body(static_cast<size_t>(e.size), '\0');
      if (auto r = readFull(source_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())); !r) {
        return fail(r.error().text() == "EOF" ? unexpectedEnd() : r.error());
      }
      // The body has been read already, so only its padding is left to skip. The outer remainder
      // turns a full 512 into 0 when the size is a multiple of the block.
      remaining_ = 0;
      padding_ = (static_cast<int64_t>(kBlock) - e.size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
      if (auto r = skipRest(); !r) return fail(r.error());
      if (e.type == 'g') continue;
      size_t pos = 0;
      int records = 0;
      while (pos < body.size()) {
        const size_t space = body.find(' ', pos);
        if (space == std::string::npos) return fail("archive/tar: invalid PAX record");
        size_t len = 0;
        for (size_t i = pos; i < space; ++i) {
          // Stopping once len exceeds the body keeps the multiplication from overflowing, however
          // many digits there are.
          if (body[i] < '0' || body[i] > '9' || len > body.size()) return fail("archive/tar: invalid PAX record");
          len = len * 10 + size_t(body[i] - '0');
        }
        // The length must cover its digits, the space and a separate newline, which also keeps the
        // subtraction below from wrapping. In "11 path=ab\n" the space is at 2, the newline at 10,
        // and the record is the 7 bytes "path=ab".
        if (len <= space - pos + 1 || pos + len > body.size() || body[pos + len - 1] != '\n') {
          return fail("archive/tar: invalid PAX record");
        }
        const std::string_view record(body.data() + space + 1, pos + len - 1 - (space + 1));
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos) return fail("archive/tar: invalid PAX record");
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        ++records;
        if (mode_ == TarMode::cache && (key != "path" || records > 1)) {
          return fail("archive/tar: unsupported PAX record");
        }
        if (key == "path") {
          paxPath = std::string(value);
        } else if (key == "size") {
          int64_t v = 0;
          // Eighteen digits always fit int64_t, so the sum below needs no overflow check.
          if (value.empty() || value.size() > 18) return fail("archive/tar: invalid PAX record");
          for (char c : value) {
            if (c < '0' || c > '9') return fail("archive/tar: invalid PAX record");
            v = v * 10 + (c - '0');
          }
          paxSize = v;
        }
        pos += len;
      }
      // An "x" header with an empty body never enters the loop, so its missing path is caught
      // here.
      if (mode_ == TarMode::cache && !paxPath) return fail("archive/tar: unsupported PAX record");
      continue;
    }
    if (paxPath) e.name = *paxPath;
    if (paxSize) e.size = *paxSize;
    // Directories and other entries without content may still state a size; only what the
    // header says is skipped, as other readers do.
    remaining_ = e.size;
    padding_ = (static_cast<int64_t>(kBlock) - e.size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    return std::optional<TarEntry>(std::move(e));
  }
}

Result<size_t> TarReader::readData(std::span<uint8_t> buffer) {
  if (remaining_ <= 0 || buffer.empty()) return size_t{0};
  // Limited to the content that remains, so a large buffer never takes in the padding, which the
  // following next() skips.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
  auto n = source_.read(buffer.subspan(0, want));
  if (!n) return fail(n.error());
  // Zero bytes from the source while content is still due means a cut archive; returning 0 would
  // look like the normal end of the file.
  if (*n == 0) return fail(unexpectedEnd());
  remaining_ -= static_cast<int64_t>(*n);
  return *n;
}

}  // namespace halvestra
