/*
 * Turns a single .txt or a .zip of numbered .txt files into cookie files ordered by sequence, each
 * with its bytes and parsed records. For a ZIP, the whole structure is checked first, then each
 * entry is extracted and its checksum compared, and only then are the texts parsed. The context is
 * consulted between steps and while compressed input is fed to zlib. A refusal wipes what was
 * gathered so far and answers one common error, so callers learn no finer cause.
 */
#include "cookiebatch/sources/batch_cookie_container.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"

namespace halvestra {

#ifdef HALVESTRA_TEST_HOOKS
// Test builds let a context carry an observer that runs at each consult point, so that a test can
// end the context at exactly the n-th one.
extern const char batchCookieConsultObserverKey;
const char batchCookieConsultObserverKey = 0;
#endif

namespace {

constexpr std::string_view netscapeHeader = "# Netscape HTTP Cookie File";
constexpr std::string_view httpOnlyPrefix = "#HttpOnly_";
constexpr size_t endRecordSize = 22;
constexpr size_t centralRecordSize = 46;
constexpr size_t localHeaderSize = 30;

// Whether the context lets the parse go on.
bool consult(const Context& ctx) {
#ifdef HALVESTRA_TEST_HOOKS
  // Runs before the test of done(), so a context that the observer ends is noticed by this same
  // consult.
  if (auto* observe = ctx.valueAs<std::function<void()>>(&batchCookieConsultObserverKey)) (*observe)();
#endif
  return !ctx.done();
}

// Little-endian, as ZIP stores its numbers: bytes 34 12 give 0x1234. Neither this nor u32 checks
// bounds; callers must prove that the bytes exist.
uint16_t u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool zipNameValid(std::string_view name) {
  if (name.empty() || name.size() > batchCookieZipNameLimit || !name.ends_with(".zip")) return false;
  // The explicit length 4 keeps the NUL in the set; without it the literal would end before that
  // character.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !space(name.front()) && !space(name.back());
}

uint32_t crcOf(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t at = 0;
  // zlib counts in uInt; a file is at most 1 MiB, but stay honest for any span.
  while (at < bytes.size()) {
    const uInt n = static_cast<uInt>(std::min<size_t>(bytes.size() - at, 1u << 30));
    crc = crc32(crc, bytes.data() + at, n);
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// The entry's plain text, exactly `plain` bytes with its checksum, or nothing.
Result<SecureBuffer> extractEntry(const Context& ctx, std::span<const uint8_t> archive, const batchZIPRecord& r) {
  // Relies on the record coming from batchCookieZIPManifest for this same archive, which proved
  // that start and packed lie inside it. subspan itself checks nothing.
  auto packed = archive.subspan(static_cast<size_t>(r.start), r.packed);
  if (r.method == 0) {
    // A stored entry is its own plain text, and the manifest already required equal sizes, so only
    // the checksum is left to test.
    SecureBuffer out(packed);
    if (crcOf(out.bytes()) != r.checksum) return fail(batchCookieBackupInvalid());
    return out;
  }
  // One byte past the declared size is room enough to see a stream that runs long.
  SecureBuffer out(static_cast<size_t>(r.plain) + 1);
  z_stream z{};
  // Negative window bits select a raw deflate stream, since ZIP entries carry no zlib header or
  // trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(batchCookieBackupInvalid());
  batchCookieContextReader reader(ctx, packed);
  uint8_t chunk[16384];
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  bool ended = false, failed = false;
  while (!ended && !failed) {
    // Refills when zlib has used up the chunk. Each refill consults the context, so cancellation
    // takes effect within 16 KiB of packed input.
    if (z.avail_in == 0) {
      auto n = reader.read(chunk);
      if (!n) {
        failed = true;
        break;
      }
      z.next_in = chunk;
      z.avail_in = static_cast<uInt>(*n);
    }
    const uInt inBefore = z.avail_in, outBefore = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with the current buffers, so it is not
    // fatal by itself. It becomes a failure in the last branch, when the output is full or the
    // input has run out. For a declared size of 10 the buffer holds 11 bytes: a stream of 10
    // leaves one free, a longer one fills it and is refused.
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed = true;
    } else if (z.avail_out == 0 || (z.avail_in == inBefore && z.avail_out == outBefore && reader.remaining() == 0)) {
      // Output past plain + 1, or a stream that stops short of its end.
      failed = true;
    }
  }
  const size_t produced = out.size() - z.avail_out;
  // Packed bytes after the end of the stream belong to no content, so an entry that has them is
  // refused.
  const bool leftover = z.avail_in != 0 || reader.remaining() != 0;
  // The loop leaves by flags and break, not return, so the chunk is wiped and zlib's state is
  // released on success and failure alike.
  secureWipe(chunk, sizeof chunk);
  if (inflateEnd(&z) != Z_OK) failed = true;
  if (failed || leftover || produced != r.plain) return fail(batchCookieBackupInvalid());
  // Drops the spare byte, so that the checksum covers exactly the declared plain bytes.
  out.truncate(produced);
  if (crcOf(out.bytes()) != r.checksum) return fail(batchCookieBackupInvalid());
  return out;
}

// One later line's record; false when the line is not a cookie line of the format.
bool parseCookieLine(std::string_view line, cookieInputRecord& rec) {
  // The fields are views into the line, in the order domain, subdomain flag, path, secure flag,
  // expiry, name, value. They are copied into the record only after the checks below have passed.
  std::string_view fields[7];
  size_t count = 0, from = 0;
  while (true) {
    const size_t tab = line.find('\t', from);
    // Tested before storing, so an eighth field cannot be written past the array. A tab inside a
    // value therefore makes the line invalid.
    if (count == 7) return false;
    fields[count++] = line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  if (count != 7) return false;
  auto flag = [](std::string_view f, bool& out) {
    if (f == "TRUE") out = true;
    else if (f == "FALSE") out = false;
    else return false;
    return true;
  };
  std::string_view domain = fields[0];
  // "#HttpOnly_.example.test" sets httpOnly and leaves ".example.test" as the domain.
  rec.httpOnly = domain.starts_with(httpOnlyPrefix);
  if (rec.httpOnly) domain.remove_prefix(httpOnlyPrefix.size());
  if (!flag(fields[1], rec.includeSubdomains) || !flag(fields[3], rec.secure)) return false;
  const std::string_view expiry = fields[4];
  // Twelve digits reach at most 999999999999, so the sum below cannot overflow an int64. Signs and
  // blanks are refused; whether the time is acceptable is left to the record validation.
  if (expiry.empty() || expiry.size() > 12 || expiry.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  int64_t at = 0;
  for (char c : expiry) at = at * 10 + (c - '0');
  rec.domain.assign(domain);
  rec.path.assign(fields[2]);
  rec.expiresUnix = at;
  rec.name.assign(fields[5]);
  rec.value.assign(fields[6]);
  return true;
}

void wipeRecords(std::vector<cookieInputRecord>& records) {
  // Wiped one by one first, because clear() frees the strings without erasing their memory.
  for (auto& r : records) r.wipe();
  records.clear();
}

}  // namespace

Result<size_t> batchCookieContextReader::read(std::span<uint8_t> out) {
  // Consulted on each call, even when nothing is left. An ended context is an error, while a count
  // of 0 means the end of input.
  if (!consult(ctx_)) return fail(ctx_.err().value_or(Error("context canceled")));
  const size_t n = std::min(out.size(), rest_.size());
  std::copy_n(rest_.begin(), n, out.begin());
  rest_ = rest_.subspan(n);
  return n;
}

void batchCookieFile::clear() {
  sequence = 0;
  bytes.wipe();
  wipeRecords(records);
}

void clearBatchCookieFiles(std::vector<batchCookieFile>& files) {
  for (auto& f : files) f.clear();
  files.clear();
}

Error batchCookieBackupInvalid() {
  return Error::fromApi(
      apiError{422, "cookie_batch_backup_invalid", "独立批量备份来源、确认或归属无效；未取得 Cookie 写入权限"});
}

Result<int64_t> batchCookieSequence(std::string_view name) {
  if (!name.ends_with(".txt")) return fail(batchCookieBackupInvalid());
  const std::string_view digits = name.substr(0, name.size() - 4);
  // Refusing a leading zero gives each number one spelling: "12.txt" is 12, while "012.txt",
  // "0.txt" and ".txt" fail. Sixteen digits fit an int64, so the limit can be compared after the
  // conversion.
  if (digits.empty() || digits.size() > 16 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(batchCookieBackupInvalid());
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n > batchCookieSequenceLimit) return fail(batchCookieBackupInvalid());
  return n;
}

Result<std::vector<cookieInputRecord>> parseBatchCookieTXT(std::string_view text, int64_t now) {
  // The required final newline is what lets the loop below find a line feed for each line without
  // testing for npos.
  if (text.empty() || text.size() > batchCookieFileLimit || text.back() != '\n' || !json::isValidUtf8(text))
    return fail(batchCookieBackupInvalid());
  std::vector<cookieInputRecord> records;
  // Used for refusals from here on, because cookies parsed from earlier lines must be wiped before
  // the error is returned.
  auto refuse = [&records]() -> Result<std::vector<cookieInputRecord>> {
    wipeRecords(records);
    return fail(batchCookieBackupInvalid());
  };
  size_t from = 0;
  bool first = true;
  while (from < text.size()) {
    const size_t lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf - from);
    from = lf + 1;
    // One trailing carriage return is dropped, so CRLF and LF files parse alike, the header line
    // included.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      if (line != netscapeHeader) return refuse();
      first = false;
      continue;
    }
    // Blank lines and comments are skipped, but "#HttpOnly_" also starts with '#' and marks a real
    // cookie line.
    if (line.empty() || (line.starts_with('#') && !line.starts_with(httpOnlyPrefix))) continue;
    // Tested before the next cookie is added, so exactly batchCookieLineLimit cookies pass.
    // Skipped lines do not count.
    if (records.size() == batchCookieLineLimit) return refuse();
    cookieInputRecord rec;
    if (!parseCookieLine(line, rec)) {
      rec.wipe();
      return refuse();
    }
    records.push_back(std::move(rec));
  }
  if (records.empty()) return refuse();
  // The size bound is that of the cookie JSON v1 document these records would form.
  cookieInputDocument doc{.format = "halvestra.cookies",
                          .version = 1,
                          .scope = "selected-txt-file",
                          .sourceFormat = "netscape",
                          .partitioned = false,
                          .cookieCount = static_cast<int64_t>(records.size()),
                          .duplicateCount = 0,
                          .cookies = std::move(records)};
  json::Value encoded = json::toValue(doc);
  // The records were lent to the document for encoding. They must be back before refuse() can run,
  // or it would wipe an empty list and miss them.
  records = std::move(doc.cookies);
  std::string canonical = json::write(encoded);
  wipeJson(encoded);
  // Only the length is needed; it is taken first so that the text, which holds the cookie values,
  // can be wiped before any decision.
  const size_t size = canonical.size();
  wipeText(canonical);
  if (size > cookieInputLimit) return refuse();
  if (!validateCookieInputRecords(records, now)) return refuse();
  return records;
}

// Works in two passes. The first walks the central directory and checks each record alone; the
// second sorts the records by local offset and checks that headers and data agree with them and
// leave no gaps.
Result<std::vector<batchZIPRecord>> batchCookieZIPManifest(std::span<const uint8_t> a) {
  auto refuse = [] { return fail(batchCookieBackupInvalid()); };
  // The lower bound keeps the subtraction below from wrapping. The end record is expected in the
  // last 22 bytes and is not searched for, so an archive comment or trailing data is refused.
  if (a.size() < endRecordSize || a.size() > batchCookieContainerLimit) return refuse();
  const size_t end = a.size() - endRecordSize;
  if (u32(a, end) != 0x06054b50 || u16(a, end + 4) != 0 || u16(a, end + 6) != 0) return refuse();
  const size_t total = u16(a, end + 10);
  if (u16(a, end + 8) != total || total < 1 || total > batchCookieEntryLimit || u16(a, end + 20) != 0)
    return refuse();
  // Held in 64 bits so that the sum of two 32-bit values cannot wrap. Requiring the sum to equal
  // `end` also proves that the directory lies inside the archive, which later reads depend on.
  const uint64_t cdSize = u32(a, end + 12), cdOffset = u32(a, end + 16);
  if (cdOffset + cdSize != end) return refuse();

  std::vector<batchZIPRecord> records;
  records.reserve(total);
  std::set<int64_t> seen;
  uint64_t plainSum = 0;
  size_t pos = static_cast<size_t>(cdOffset);
  for (size_t i = 0; i < total; ++i) {
    if (pos + centralRecordSize > end || u32(a, pos) != 0x02014b50) return refuse();
    const uint16_t madeBy = u16(a, pos + 4);
    const int64_t needed = u16(a, pos + 6), flags = u16(a, pos + 8), method = u16(a, pos + 10);
    const uint32_t packed = u32(a, pos + 20), plain = u32(a, pos + 24);
    const size_t nameLength = u16(a, pos + 28);
    const uint32_t external = u32(a, pos + 38);
    // The high byte names the system that wrote the entry; 0 (DOS) and 3 (Unix) are the ones whose
    // attributes the checks below can read.
    if ((madeBy >> 8) != 0 && (madeBy >> 8) != 3) return refuse();
    if ((madeBy & 0xff) > 20) return refuse();
    if (needed != 10 && needed != 20) return refuse();
    if (method != 0 && method != 8) return refuse();
    if (method == 8 && needed != 20) return refuse();
    // Both methods may set bit 3 (sizes follow the data) and bit 11 (UTF-8 name); deflate may also
    // set its two level bits. Other bits are refused, among them bit 0, which marks encryption.
    if ((flags & ~(method == 0 ? 0x0808 : 0x080E)) != 0) return refuse();
    if (packed < 1 || packed > batchCookieContainerLimit) return refuse();
    if (plain < 1 || plain > batchCookieFileLimit) return refuse();
    if (method == 0 && packed != plain) return refuse();
    // Extra field, comment and disk number must be zero, so a record is exactly 46 bytes plus its
    // name, which is how far `pos` advances.
    if (u16(a, pos + 30) != 0 || u16(a, pos + 32) != 0 || u16(a, pos + 34) != 0) return refuse();
    if (u16(a, pos + 36) > 1) return refuse();
    // The mask 0x27 permits read-only, hidden, system and archive; the directory and volume label
    // bits are refused.
    if ((external & 0xffff & ~0x27u) != 0) return refuse();
    // The upper half is the Unix mode. A regular file, 0100644 or 0x81A4, has none of the 0x7000
    // bits, whereas a directory (0x4000) or a symbolic link (0xA000) does.
    if (((external >> 16) & 0x7000) != 0) return refuse();
    if (pos + centralRecordSize + nameLength > end) return refuse();
    std::string name(reinterpret_cast<const char*>(a.data() + pos + centralRecordSize), nameLength);
    // The name must be plain digits plus ".txt", which leaves no room for a path separator.
    auto sequence = batchCookieSequence(name);
    if (!sequence) return refuse();
    plainSum += plain;
    // The declared sizes are added up before anything is inflated, which bounds the memory
    // extraction will take. Repeated sequence numbers are refused here too.
    if (plainSum > batchCookieContainerLimit || !seen.insert(*sequence).second) return refuse();
    records.push_back(batchZIPRecord{.name = std::move(name),
                                     .sequence = *sequence,
                                     .local = static_cast<int64_t>(u32(a, pos + 42)),
                                     .start = 0,
                                     .needed = needed,
                                     .flags = flags,
                                     .method = method,
                                     .checksum = u32(a, pos + 16),
                                     .packed = packed,
                                     .plain = plain,
                                     .time = u32(a, pos + 12)});
    pos += centralRecordSize + nameLength;
  }
  // The records must fill the directory exactly; spare bytes after the last one are refused.
  if (pos != end) return refuse();

  // The local entries must tile the archive from offset 0 up to the central directory.
  std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.local < y.local; });
  if (records.front().local != 0) return refuse();
  for (size_t i = 0; i < records.size(); ++i) {
    batchZIPRecord& r = records[i];
    // Each entry's space ends where the next one begins, and the last ends at the central
    // directory. This depends on the sort above.
    const uint64_t next = i + 1 < records.size() ? static_cast<uint64_t>(records[i + 1].local) : cdOffset;
    if (next > cdOffset) return refuse();
    const uint64_t at = static_cast<uint64_t>(r.local);
    if (at + localHeaderSize > cdOffset || u32(a, at) != 0x04034b50) return refuse();
    // The local header repeats the directory's description and must agree with it, so both
    // describe the same file.
    if (u16(a, at + 4) != r.needed || u16(a, at + 6) != r.flags || u16(a, at + 8) != r.method ||
        u32(a, at + 10) != r.time || u16(a, at + 26) != r.name.size() || u16(a, at + 28) != 0)
      return refuse();
    const uint64_t start = at + localHeaderSize + r.name.size();
    const uint64_t dataEnd = start + r.packed;
    // Also catches two records that share a local offset: `next` then equals `at`, and `start`
    // lies beyond it.
    if (start > next || dataEnd > next) return refuse();
    if (!std::equal(r.name.begin(), r.name.end(), a.begin() + static_cast<ptrdiff_t>(at + localHeaderSize)))
      return refuse();
    const uint32_t crc = u32(a, at + 14), packed = u32(a, at + 18), plain = u32(a, at + 22);
    const bool same = crc == r.checksum && packed == r.packed && plain == r.plain;
    // Without bit 3 the header itself must carry the checksum and sizes, and the data must run
    // right up to the next entry.
    if ((r.flags & 0x0008) == 0) {
      if (!same || dataEnd != next) return refuse();
    } else {
      // With bit 3 the header holds either the true values or all zeros, and a descriptor follows
      // the data. If the data ends at 100, a next entry at 112 means checksum and two sizes, and
      // one at 116 means a signature comes before them.
      if (!same && (crc != 0 || packed != 0 || plain != 0)) return refuse();
      const uint64_t gap = next - dataEnd;
      size_t d = static_cast<size_t>(dataEnd);
      if (gap == 16) {
        if (u32(a, d) != 0x08074b50) return refuse();
        d += 4;
      } else if (gap != 12) {
        return refuse();
      }
      if (u32(a, d) != r.checksum || u32(a, d + 4) != r.packed || u32(a, d + 8) != r.plain) return refuse();
    }
    r.start = static_cast<int64_t>(start);
  }
  // Still ordered by position in the archive, not by sequence.
  return records;
}

Result<std::vector<batchCookieFile>> parseBatchCookieContainer(const Context& ctx, std::string_view kind,
                                                               std::string_view name,
                                                               std::span<const uint8_t> bytes, int64_t now) {
  std::vector<batchCookieFile> files;
  // Later failures go through here so that texts and records gathered from earlier entries are
  // wiped.
  auto refuse = [&files]() -> Result<std::vector<batchCookieFile>> {
    clearBatchCookieFiles(files);
    return fail(batchCookieBackupInvalid());
  };
  if (!consult(ctx) || bytes.empty() || bytes.size() > batchCookieContainerLimit) return refuse();
  if (kind == "txt") {
    auto sequence = batchCookieSequence(name);
    if (!sequence) return refuse();
    batchCookieFile file;
    file.sequence = *sequence;
    file.bytes = SecureBuffer(bytes);
    files.push_back(std::move(file));
  } else if (kind == "zip") {
    if (!zipNameValid(name)) return refuse();
    // The whole archive is judged before the first entry is extracted, so a fault in the last
    // entry costs no inflation.
    auto manifest = batchCookieZIPManifest(bytes);
    if (!manifest) return refuse();
    files.reserve(manifest->size());
    for (const batchZIPRecord& r : *manifest) {
      if (!consult(ctx)) return refuse();
      auto text = extractEntry(ctx, bytes, r);
      if (!text) return refuse();
      batchCookieFile file;
      file.sequence = r.sequence;
      file.bytes = std::move(*text);
      files.push_back(std::move(file));
    }
  } else {
    return refuse();
  }
  // Parsing begins after all entries have been extracted. The TXT parser applies the per-file size
  // limit, which the wider container limit above does not enforce for a lone text file.
  for (batchCookieFile& file : files) {
    auto records = parseBatchCookieTXT(file.bytes.view(), now);
    if (!records) return refuse();
    file.records = std::move(*records);
    if (!consult(ctx)) return refuse();
  }
  // Callers get ascending sequences whatever the order in the archive. The manifest has ruled out
  // duplicates, so the order is unambiguous.
  std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
  return files;
}

// Hashes raw bytes into hex text; the text overload below gives the same digest for the same
// bytes.
std::string batchCookieSourceSHA(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  auto d = h.final();
  return hexEncode(std::span<const uint8_t>(d));
}

std::string batchCookieSourceSHA(std::string_view bytes) {
  auto d = sha256(bytes);
  return hexEncode(std::span<const uint8_t>(d));
}

}  // namespace halvestra
