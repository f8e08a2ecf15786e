/*
 * Checks the container reader with archives built byte by byte, so that one field, length or data
 * byte can be wrong while the rest agrees. makeZip writes the local entries, the central directory
 * and the end record, and returns the offsets that the refusal cases patch. Container inputs go
 * through parse at the fixed time testNow, and refusals of names, texts, manifests and containers
 * alike go to expectRefused, which wants the same error from each. Limits such as 1000 lines or
 * 100 entries are tried in pairs, at the last accepted value and one past it. With the test hooks
 * built in, a further test cancels the context at each point where the reader consults it.
 */
#include "cookiebatch/sources/batch_cookie_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <any>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
#ifdef HALVESTRA_TEST_HOOKS
// The address of this object serves as the context key. It is declared outside the unnamed
// namespace because a declaration inside would name a different object and fail to link; extern is
// needed because a const at namespace scope is otherwise local to its file.
extern const char batchCookieConsultObserverKey;
#endif
namespace {

// The texts below use 2000000000 as an expiry well after this time, 1600000000 as one before it
// and 1700000000 itself as the boundary, which is refused.
constexpr int64_t testNow = 1700000000;
constexpr std::string_view header = "# Netscape HTTP Cookie File\n";

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the seven tab-separated fields of a host-only cookie that is not Secure, with the value
// "v". Lines that differ in name or domain don't collide as records with one key.
std::string cookieLine(std::string_view name, std::string_view domain = "example.com") {
  return std::string(domain) + "\tFALSE\t/\tFALSE\t2000000000\t" + std::string(name) + "\tv\n";
}

// A cookie file of exactly `size` bytes: the header, one cookie and a comment line to fill.
std::string paddedText(size_t size, std::string_view name = "a") {
  // The header takes 28 bytes and the cookie line for "a" 41, so a size of 1048576 leaves room for
  // 1048507: a "#", 1048505 fill characters and a line feed. The size must be larger than the text
  // built so far, or the unsigned subtractions wrap.
  std::string text = std::string(header) + cookieLine(name);
  const size_t room = size - text.size();
  // One byte can't hold both "#" and a line feed, and room - 2 would wrap to a huge length, so a
  // blank line fills it.
  if (room == 1) return text + "\n";
  text += "#" + std::string(room - 2, 'x') + "\n";
  return text;
}

// ZIP numbers are little-endian, so the low byte goes first: 0x0314 is written as 14 03.
void put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// The negative window size asks zlib for a bare deflate stream without its own header and
// checksum, which is the form ZIP stores. The buffer is at least deflateBound long, so one call
// with Z_FINISH completes the stream, and total_out then trims the unused end.
Bytes rawDeflate(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = text.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crcOf(std::string_view s) {
  return crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), s.size());
}

// Signed puts the descriptor's signature ahead of its CRC and sizes, Unsigned starts directly with
// the CRC. Readers have to cope with both, since the signature is optional in ZIP.
enum class Descriptor { None, Signed, Unsigned };

struct Entry {
  std::string name;
  std::string text;
  bool deflate = false;
  Descriptor descriptor = Descriptor::None;
  // What the headers declare, when it should differ from the truth.
  std::optional<uint32_t> plain;
  Bytes trailing;  // bytes appended to the packed data (and counted in its size)
};

// A small writer of the archives the reader is meant to accept, with the offsets of each part
// so that a test can change one field.
struct Zip {
  Bytes bytes;
  // Start offsets of the local headers and central records in entry order; end is the offset of
  // the end record. Tests add a field's fixed position to one of these.
  std::vector<size_t> locals, centrals;
  size_t end = 0;
};

// Writes all local entries first and remembers their values in done, because the central directory
// repeats them together with each local offset. An override in plain goes to every place that
// declares the size, so the headers still agree with one another and just the data contradicts
// them.
Zip makeZip(const std::vector<Entry>& entries) {
  Zip z;
  struct Done {
    uint32_t crc, packed, plain;
    size_t local;
    uint16_t flags, method, needed;
  };
  std::vector<Done> done;
  for (const Entry& e : entries) {
    Bytes data = e.deflate ? rawDeflate(e.text) : bytesOf(e.text);
    // The extra bytes count as packed data, while the CRC and the plain size still describe the
    // text alone.
    data.insert(data.end(), e.trailing.begin(), e.trailing.end());
    // Flag value 8 is bit 3, which announces a data descriptor. Method 8 is deflate and 0 is
    // stored; a deflated entry declares version 20 as needed and a stored one 10.
    Done d{crcOf(e.text), static_cast<uint32_t>(data.size()), e.plain.value_or(e.text.size()), z.bytes.size(),
           static_cast<uint16_t>(e.descriptor == Descriptor::None ? 0 : 8), static_cast<uint16_t>(e.deflate ? 8 : 0),
           static_cast<uint16_t>(e.deflate ? 20 : 10)};
    z.locals.push_back(d.local);
    put32(z.bytes, 0x04034b50);
    put16(z.bytes, d.needed);
    put16(z.bytes, d.flags);
    put16(z.bytes, d.method);
    put32(z.bytes, 0x5a8b6c21);
    // With a descriptor the local header holds zeros for the CRC and both sizes; the real numbers
    // follow the data and appear again in the central directory.
    const bool zero = e.descriptor != Descriptor::None;
    put32(z.bytes, zero ? 0 : d.crc);
    put32(z.bytes, zero ? 0 : d.packed);
    put32(z.bytes, zero ? 0 : d.plain);
    put16(z.bytes, e.name.size());
    put16(z.bytes, 0);
    z.bytes.insert(z.bytes.end(), e.name.begin(), e.name.end());
    z.bytes.insert(z.bytes.end(), data.begin(), data.end());
    if (e.descriptor == Descriptor::Signed) put32(z.bytes, 0x08074b50);
    if (e.descriptor != Descriptor::None) {
      put32(z.bytes, d.crc);
      put32(z.bytes, d.packed);
      put32(z.bytes, d.plain);
    }
    done.push_back(d);
  }
  const size_t cd = z.bytes.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Done& d = done[i];
    z.centrals.push_back(z.bytes.size());
    put32(z.bytes, 0x02014b50);
    // The low byte 0x14 is the version, 20, and the high byte 3 names Unix as the host system,
    // which gives the upper half of the external attributes its meaning as a file mode.
    put16(z.bytes, 0x0314);
    put16(z.bytes, d.needed);
    put16(z.bytes, d.flags);
    put16(z.bytes, d.method);
    put32(z.bytes, 0x5a8b6c21);
    put32(z.bytes, d.crc);
    put32(z.bytes, d.packed);
    put32(z.bytes, d.plain);
    put16(z.bytes, entries[i].name.size());
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    // The upper half, 0x8180, is the Unix mode of a regular file with permissions 0600; the low
    // byte, with the DOS attributes, stays 0. The attribute and mode cases further down patch
    // these at offsets 38 and 40 of the record.
    put32(z.bytes, 0x81800000);
    put32(z.bytes, d.local);
    z.bytes.insert(z.bytes.end(), entries[i].name.begin(), entries[i].name.end());
  }
  // Taken before the end record is written, so this is both that record's offset and the end of
  // the directory; end - cd is therefore the directory's size.
  z.end = z.bytes.size();
  put32(z.bytes, 0x06054b50);
  put16(z.bytes, 0);
  put16(z.bytes, 0);
  put16(z.bytes, entries.size());
  put16(z.bytes, entries.size());
  put32(z.bytes, z.end - cd);
  put32(z.bytes, cd);
  put16(z.bytes, 0);
  return z;
}

Result<std::vector<batchCookieFile>> parse(std::string_view kind, std::string_view name, const Bytes& bytes,
                                           const Context& ctx = Context::background()) {
  return parseBatchCookieContainer(ctx, kind, name, bytes, testNow);
}

// Compares status, code and the full message, so a refusal that hinted at its reason would fail
// here. A failed ASSERT leaves this helper alone; the calling test goes on with its next case.
void expectRefused(const auto& result, const std::string& label) {
  ASSERT_FALSE(result.has_value()) << label;
  const apiError* e = findApiError(result.error());
  ASSERT_NE(e, nullptr) << label;
  EXPECT_EQ(e->Status, 422) << label;
  EXPECT_EQ(e->Code, "cookie_batch_backup_invalid") << label;
  EXPECT_EQ(e->Message, "独立批量备份来源、确认或归属无效；未取得 Cookie 写入权限") << label;
}

// Each cookie is named after its file, "c1.txt" in 1.txt, so a test can tell which entry a parsed
// record came from.
std::vector<Entry> simpleEntries(std::vector<std::string> names, bool deflate = false) {
  std::vector<Entry> out;
  for (auto& n : names) out.push_back(Entry{.name = n, .text = std::string(header) + cookieLine("c" + n), .deflate = deflate});
  return out;
}

TEST(BatchCookieSequence, acceptsOnlyCanonicalProfileNumbers) {
  struct Case {
    // Zero can mark a refusal because "0.txt" is itself refused, so no accepted name gives it.
    std::string name;
    int64_t want;  // 0: refused
  } cases[] = {
      {"1.txt", 1},
      {"9007199254740991.txt", 9007199254740991},
      {"9007199254740992.txt", 0},
      {"9999999999999999.txt", 0},  // 16 digits, above 2^53 - 1
      {"12345678901234567.txt", 0},
      {"0.txt", 0},
      {"01.txt", 0},
      {"1.TXT", 0},
      {"a1.txt", 0},
      {".txt", 0},
      {"1.txt ", 0},
      {"dir/1.txt", 0},
      {"-1.txt", 0},
  };
  for (const Case& c : cases) {
    auto n = batchCookieSequence(c.name);
    if (c.want) {
      ASSERT_TRUE(n.has_value()) << c.name;
      EXPECT_EQ(*n, c.want) << c.name;
    } else {
      expectRefused(n, c.name);
    }
  }
}

TEST(BatchCookieText, readsTheNetscapeFields) {
  // The second cookie line has an empty value, so its last tab is followed directly by the line
  // feed. The first ends in CR LF while the others end in LF: both endings may occur in one text,
  // and the CR must not end up in the value "x y". Its "#HttpOnly_" start must be told apart from
  // a comment, and its expiry is padded with zeros to 12 digits.
  const std::string text = std::string(header) + "# a comment\n\n" +
                           "#HttpOnly_.example.com\tTRUE\t/p\tTRUE\t002000000000\t__Secure-a\tx y\r\n" +
                           "host.example.com\tFALSE\t/\tFALSE\t2000000001\tb\t\n";
  auto records = parseBatchCookieTXT(text, testNow);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  const cookieInputRecord& a = (*records)[0];
  EXPECT_EQ(a.domain, ".example.com");
  EXPECT_TRUE(a.includeSubdomains);
  EXPECT_EQ(a.path, "/p");
  EXPECT_TRUE(a.secure);
  EXPECT_TRUE(a.httpOnly);
  EXPECT_EQ(a.expiresUnix, 2000000000);
  EXPECT_EQ(a.name, "__Secure-a");
  EXPECT_EQ(a.value, "x y");
  const cookieInputRecord& b = (*records)[1];
  EXPECT_EQ(b.domain, "host.example.com");
  EXPECT_FALSE(b.includeSubdomains || b.secure || b.httpOnly);
  EXPECT_EQ(b.value, "");
}

TEST(BatchCookieText, refusesWhatTheFormatDoesNotAllow) {
  std::string lines1000 = std::string(header), lines1001;
  for (int i = 0; i < 1000; ++i) lines1000 += cookieLine("c" + std::to_string(i));
  // The extra line is valid by itself and has a name of its own, so the count of 1001 is the one
  // thing that separates this text from the accepted one.
  lines1001 = lines1000 + cookieLine("c1000");
  // Several rows differ from an accepted one in a single point. The 12- and 13-digit expiries have
  // the same value, so the number of digits decides, and the expiry equal to testNow shows that a
  // record must end strictly after now.
  struct Case {
    std::string label;
    std::string text;
    bool ok;
  } cases[] = {
      {"text of 1048576 bytes", paddedText(1048576), true},
      {"text of 1048577 bytes", paddedText(1048577), false},
      {"1000 cookie lines", lines1000, true},
      {"1001 cookie lines", lines1001, false},
      {"CR LF line ends", "# Netscape HTTP Cookie File\r\n" + std::string("a.example\tFALSE\t/\tFALSE\t2000000000\tn\tv\r\n"), true},
      {"12-digit expiry", std::string(header) + "a.example\tFALSE\t/\tFALSE\t002000000000\tn\tv\n", true},
      {"13-digit expiry", std::string(header) + "a.example\tFALSE\t/\tFALSE\t0002000000000\tn\tv\n", false},
      {"empty", "", false},
      {"no final line feed", std::string(header) + "a.example\tFALSE\t/\tFALSE\t2000000000\tn\tv", false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(header) + cookieLine("n"), false},
      {"other header", "# Netscape HTTP Cookie File \n" + cookieLine("n"), false},
      {"only comments", std::string(header) + "# one\n\n#two\n", false},
      {"six fields", std::string(header) + "a.example\tFALSE\t/\tFALSE\t2000000000\tn\n", false},
      {"eight fields", std::string(header) + "a.example\tFALSE\t/\tFALSE\t2000000000\tn\tv\tx\n", false},
      {"lower-case true", std::string(header) + "a.example\ttrue\t/\tFALSE\t2000000000\tn\tv\n", false},
      {"secure not a flag", std::string(header) + "a.example\tFALSE\t/\tyes\t2000000000\tn\tv\n", false},
      {"empty expiry", std::string(header) + "a.example\tFALSE\t/\tFALSE\t\tn\tv\n", false},
      {"signed expiry", std::string(header) + "a.example\tFALSE\t/\tFALSE\t+2000000000\tn\tv\n", false},
      {"expiry in the past", std::string(header) + "a.example\tFALSE\t/\tFALSE\t1600000000\tn\tv\n", false},
      {"expiry at now", std::string(header) + "a.example\tFALSE\t/\tFALSE\t1700000000\tn\tv\n", false},
      {"invalid UTF-8", std::string(header) + "a.example\tFALSE\t/\tFALSE\t2000000000\tn\t\xff\n", false},
      {"two records with one key", std::string(header) + cookieLine("n") + cookieLine("n"), false},
      {"__Host- without secure", std::string(header) + "a.example\tFALSE\t/\tFALSE\t2000000000\t__Host-n\tv\n", false},
  };
  for (const Case& c : cases) {
    auto r = parseBatchCookieTXT(c.text, testNow);
    // The error text is streamed only when the expectation fails, so error() is not called on a
    // result that holds a value.
    if (c.ok) EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().text();
    else expectRefused(r, c.label);
  }
}

TEST(BatchCookieText, boundsTheDocumentTheRecordsWouldForm) {
  // 300 long values stay under 1 MiB of text but pass 768 KiB of canonical JSON: each "<" is
  // written as six characters there.
  std::string text(header);
  // The values alone come to 300 * 500 * 6 = 900000 bytes of JSON, above the limit of 786432,
  // while the text itself is only about 162000 bytes.
  for (int i = 0; i < 300; ++i)
    text += "a.example\tFALSE\t/\tFALSE\t2000000000\tn" + std::to_string(i) + "\t" + std::string(500, '<') + "\n";
  // Rules out the text limit as the cause of the refusal; 300 lines are also well under the limit
  // of 1000.
  ASSERT_LE(text.size(), 1048576u);
  expectRefused(parseBatchCookieTXT(text, testNow), "canonical document above 768 KiB");
}

TEST(BatchCookieContainer, appliesKindNameAndLengthRules) {
  const Bytes txt = bytesOf(std::string(header) + cookieLine("n"));
  const Bytes zip = makeZip(simpleEntries({"1.txt"})).bytes;
  // The declared kind chooses the reader and the bytes don't change that choice, so a text sent as
  // zip and an archive sent as txt are both refused. The names of 100 and 101 bytes are 96 and 97
  // letters plus ".zip". The name with a NUL is built with an explicit length, as it would
  // otherwise stop after "a".
  struct Case {
    std::string label, kind, name;
    const Bytes* bytes;
    bool ok;
  } cases[] = {
      {"txt 1.txt", "txt", "1.txt", &txt, true},
      {"txt max sequence", "txt", "9007199254740991.txt", &txt, true},
      {"txt 0.txt", "txt", "0.txt", &txt, false},
      {"txt kind in capitals", "TXT", "1.txt", &txt, false},
      {"other kind", "json", "1.txt", &txt, false},
      {"zip cookies.zip", "zip", "cookies.zip", &zip, true},
      {"zip name of 100 bytes", "zip", std::string(96, 'a') + ".zip", &zip, true},
      {"zip name of 101 bytes", "zip", std::string(97, 'a') + ".zip", &zip, false},
      {"zip name N.txt rule does not apply", "zip", "0.zip", &zip, true},
      {"zip name in capitals", "zip", "cookies.ZIP", &zip, false},
      {"zip name leading space", "zip", " cookies.zip", &zip, false},
      {"zip name trailing tab", "zip", "cookies.zip\t", &zip, false},
      {"zip name slash", "zip", "a/cookies.zip", &zip, false},
      {"zip name backslash", "zip", "a\\cookies.zip", &zip, false},
      {"zip name colon", "zip", "c:cookies.zip", &zip, false},
      {"zip name NUL", "zip", std::string("a\0.zip", 6), &zip, false},
      {"zip kind for a text", "zip", "cookies.zip", &txt, false},
      {"txt kind for a zip", "txt", "1.txt", &zip, false},
  };
  for (const Case& c : cases) {
    auto r = parse(c.kind, c.name, *c.bytes);
    if (c.ok) EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().text();
    else expectRefused(r, c.label);
  }
  expectRefused(parse("txt", "1.txt", Bytes{}), "empty container");
}

TEST(BatchCookieContainer, boundsTheContainerAndTheEntries) {
  // 21 stored files fill exactly 20 MiB of archive; one more byte of text passes every rule but
  // the container's length.
  auto archiveOf = [](size_t total) {
    const size_t files = 21;
    std::vector<Entry> entries(files);
    // The end record takes 22 bytes. Each entry adds a local header of 30 and a central record of
    // 46, and its name is written in both. For the 21 names this makes 1852 bytes, leaving
    // 20969668 for the texts.
    size_t overhead = 22;
    for (size_t i = 0; i < files; ++i) {
      entries[i].name = std::to_string(i + 1) + ".txt";
      overhead += 76 + 2 * entries[i].name.size();
    }
    size_t text = total - overhead;
    for (size_t i = 0; i < files; ++i) {
      // Dividing what is left by the files still to fill spreads the remainder, so the shares add
      // up exactly. Each is 998555 or 998556 bytes for the full archive, below the limit of one
      // file.
      const size_t share = text / (files - i);
      entries[i].text = paddedText(share, "c" + std::to_string(i));
      text -= share;
    }
    return makeZip(entries).bytes;
  };
  Bytes full = archiveOf(20971520);
  ASSERT_EQ(full.size(), 20971520u);
  auto r = parse("zip", "cookies.zip", full);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->size(), 21u);
  // The texts now total 20969669 bytes, still under the 20 MiB allowed for plain data, so that
  // rule can't be what refuses this archive.
  Bytes over = archiveOf(20971521);
  ASSERT_EQ(over.size(), 20971521u);
  expectRefused(parse("zip", "cookies.zip", over), "container of 20971521 bytes");

  // Entry count, and the plain sizes one by one and together, each at its limit and one past.
  std::vector<std::string> names;
  for (int i = 1; i <= 101; ++i) names.push_back(std::to_string(i) + ".txt");
  auto entries100 = simpleEntries(std::vector<std::string>(names.begin(), names.begin() + 100));
  auto entries101 = simpleEntries(names);
  const std::string mib = paddedText(1048576), mibPlus = paddedText(1048577);
  std::vector<Entry> sum20, sum20Plus, oneMib{{.name = "1.txt", .text = mib, .deflate = true}},
      oneMibPlus{{.name = "1.txt", .text = mibPlus, .deflate = true}};
  // Twenty texts of 1 MiB reach exactly 20971520 plain bytes. The long run of one fill character
  // deflates to very little, so the archive stays far below the container limit.
  for (int i = 1; i <= 20; ++i) sum20.push_back({.name = std::to_string(i) + ".txt", .text = mib, .deflate = true});
  sum20Plus = sum20;
  // One byte brings the plain sum to 20971521. It is no cookie text, but the loop below asks for
  // the manifest, which describes entries and not cookies.
  sum20Plus.push_back({.name = "21.txt", .text = "\n", .deflate = true});
  struct Case {
    std::string label;
    const std::vector<Entry>* entries;
    bool ok;
  } cases[] = {
      {"100 entries", &entries100, true},         {"101 entries", &entries101, false},
      {"plain of 1048576", &oneMib, true},        {"plain of 1048577", &oneMibPlus, false},
      {"plain sum of 20 MiB", &sum20, true},      {"plain sum one past 20 MiB", &sum20Plus, false},
  };
  for (const Case& c : cases) {
    Bytes zip = makeZip(*c.entries).bytes;
    auto m = batchCookieZIPManifest(zip);
    if (c.ok) EXPECT_TRUE(m.has_value()) << c.label;
    else expectRefused(m, c.label);
  }
}

TEST(BatchCookieContainer, ordersFilesBySequenceAndReadsDescriptors) {
  // Stored as 3, 1, 2 so that the sorting shows: the parsed files come back by sequence, the
  // manifest by local offset. The three entries carry a signed descriptor, an unsigned one and
  // none.
  auto entries = simpleEntries({"3.txt", "1.txt", "2.txt"}, true);
  entries[0].descriptor = Descriptor::Signed;
  entries[1].descriptor = Descriptor::Unsigned;
  auto files = parse("zip", "cookies.zip", makeZip(entries).bytes);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    const batchCookieFile& f = (*files)[i];
    EXPECT_EQ(f.sequence, i + 1);
    EXPECT_EQ(f.bytes.view(), std::string(header) + cookieLine("c" + std::to_string(i + 1) + ".txt"));
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].name, "c" + std::to_string(i + 1) + ".txt");
  }
  // A parsed file prints as an empty object both as JSON and in a stream, which keeps cookie text
  // and records out of logs.
  EXPECT_EQ(json::write(json::toValue((*files)[0])), "{}");
  std::ostringstream log;
  log << (*files)[0];
  EXPECT_EQ(log.str(), "{}");
  auto manifest = batchCookieZIPManifest(makeZip(entries).bytes);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)[0].name, "3.txt");
  // The data of the first entry starts after its 30-byte local header and the 5 bytes of "3.txt".
  EXPECT_EQ((*manifest)[0].start, 30 + 5);
}

TEST(BatchCookieContainer, acceptsArchivesWrittenByPythonZipfile) {
  testing::TempDir dir;
  const std::string script = dir.join("make.py");
  std::ofstream(script) << R"(import sys, zipfile
text = b"# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n"
def write(zf):
    for n in (2, 1):
        zf.writestr(f"{n}.txt", text.replace(b"\tn\t", f"\tn{n}\t".encode()))
kind, out = sys.argv[1], sys.argv[2]
method = zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED
if kind == "streamed":
    with zipfile.ZipFile(sys.stdout.buffer, "w", method) as zf:
        for n in (2, 1):
            with zf.open(f"{n}.txt", "w") as f:
                f.write(text.replace(b"\tn\t", f"\tn{n}\t".encode()))
else:
    with open(out, "wb") as fp, zipfile.ZipFile(fp, "w", method) as zf:
        write(zf)
)";
  for (std::string kind : {"stored", "deflated", "streamed"}) {
    const std::string out = dir.join(kind + ".zip");
    // Standard output is a pipe here, so Python can't seek back to fill in the local header and
    // writes a data descriptor after the data instead.
    const std::string cmd = kind == "streamed" ? "python3 " + script + " streamed x | cat > " + out
                                               : "python3 " + script + " " + kind + " " + out;
    ASSERT_EQ(testing::runShell(cmd).status, 0) << kind;
    std::ifstream in(out, std::ios::binary);
    Bytes zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (kind == "streamed") {
      // Byte 6 is the low byte of the first local header's flags. Without this check the case
      // could pass on an archive that has no descriptor at all.
      ASSERT_NE(zip[6] & 0x08, 0) << "python wrote no data descriptor";
    }
    auto files = parse("zip", "cookies.zip", zip);
    ASSERT_TRUE(files.has_value()) << kind << ": " << files.error().text();
    ASSERT_EQ(files->size(), 2u) << kind;
    EXPECT_EQ((*files)[0].sequence, 1);
    EXPECT_EQ((*files)[0].records.at(0).name, "n1");
    EXPECT_EQ((*files)[1].records.at(0).name, "n2");
  }
}

TEST(BatchCookieContainer, refusesAnArchiveChangedInOneField) {
  // Two stored entries; every change below alone must turn the archive away.
  const Zip base = makeZip(simpleEntries({"1.txt", "2.txt"}));
  // The unchanged archive must parse, or the refusals below would prove nothing about the changed
  // field.
  ASSERT_TRUE(parse("zip", "c.zip", base.bytes).has_value());
  const size_t l0 = base.locals[0], l1 = base.locals[1], c0 = base.centrals[0], e = base.end;
  // Offsets count from the start of a record. In the first local entry the name begins at 30 and
  // the data at 35, so l0 + 40 is the sixth byte of the text. Several rows hold a value that is
  // legal by itself, such as version 20 or another time, and are refused because the local and
  // central headers no longer agree. The central plain size 0x100001 is 1048577, one past the file
  // limit, and the "no entries" row clears both counts with one 4-byte write.
  struct Case {
    std::string label;
    size_t at;
    int width;  // 1, 2 or 4 bytes
    uint32_t value;
  } cases[] = {
      {"local signature", l0, 4, 0x04034b51},
      {"local version needed", l0 + 4, 2, 20},
      {"local flags", l0 + 6, 2, 0x0800},
      {"local method", l0 + 8, 2, 8},
      {"local time", l0 + 10, 4, 0x5a8b6c22},
      {"local crc", l0 + 14, 4, 0},
      {"local packed", l0 + 18, 4, 1},
      {"local plain", l0 + 22, 4, 1},
      {"local name length", l0 + 26, 2, 4},
      {"local extra length", l0 + 28, 2, 4},
      {"local name", l0 + 30, 1, '3'},
      {"file data", l0 + 40, 1, '*'},
      {"second local signature", l1, 4, 0},
      {"central signature", c0, 4, 0},
      {"made by high byte", c0 + 5, 1, 1},
      {"made by low byte", c0 + 4, 1, 21},
      {"central version needed", c0 + 6, 2, 45},
      {"encryption flag", c0 + 8, 2, 1},
      {"flag bit 1 on stored", c0 + 8, 2, 2},
      {"central method", c0 + 10, 2, 12},
      {"central time", c0 + 12, 4, 0},
      {"central crc", c0 + 16, 4, 1},
      {"central packed", c0 + 20, 4, 0},
      {"central plain", c0 + 24, 4, 0x100001},
      {"central name length", c0 + 28, 2, 6},
      {"central extra length", c0 + 30, 2, 1},
      {"central comment length", c0 + 32, 2, 1},
      {"disk number start", c0 + 34, 2, 1},
      {"internal attributes", c0 + 36, 2, 2},
      {"directory attribute", c0 + 38, 1, 0x10},
      {"volume label attribute", c0 + 38, 1, 0x08},
      {"attribute above 0x20", c0 + 38, 1, 0x40},
      {"directory mode", c0 + 40, 2, 0x41ed},
      {"symbolic link mode", c0 + 40, 2, 0xa1ff},
      {"local offset", c0 + 42, 4, 1},
      {"central name", c0 + 46, 1, '2'},
      {"central name in a folder", c0 + 46, 1, '/'},
      {"end signature", e, 4, 0x06054b51},
      {"disk number", e + 4, 2, 1},
      {"directory disk", e + 6, 2, 1},
      {"entries on disk", e + 8, 2, 1},
      {"total entries", e + 10, 2, 1},
      {"no entries", e + 8, 4, 0},
      {"directory size", e + 12, 4, 1},
      {"directory offset", e + 16, 4, 0},
      {"ZIP64 marker offset", e + 16, 4, 0xffffffff},
      {"comment length", e + 20, 2, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes never add up.
    Bytes z = base.bytes;
    if (c.width == 1) z[c.at] = static_cast<uint8_t>(c.value);
    else if (c.width == 2) set16(z, c.at, static_cast<uint16_t>(c.value));
    else set32(z, c.at, c.value);
    expectRefused(parse("zip", "c.zip", z), c.label);
  }

  // Changes to the archive's shape rather than one field.
  Bytes comment = base.bytes;
  // The declared length matches the three bytes added, so the archive is consistent and it is the
  // comment itself that gets refused.
  set16(comment, e + 20, 3);
  comment.insert(comment.end(), {'a', 'b', 'c'});
  Bytes prefix = base.bytes;
  // Every stored offset is now one too small, since the contents moved and the numbers did not.
  prefix.insert(prefix.begin(), 'P');
  Bytes trailing = base.bytes;
  trailing.push_back(0);
  // An end record without a comment takes 22 bytes, so the last 21 can't hold one.
  Bytes tooShort(base.bytes.end() - 21, base.bytes.end());
  // Two central records on the first local entry.
  Bytes shared = base.bytes;
  // Offset 42 of a central record is the field with its local header's position. Both records now
  // claim the first entry, and the second entry's bytes belong to no record.
  set32(shared, base.centrals[1] + 42, static_cast<uint32_t>(l0));
  const std::vector<Entry> duplicate = simpleEntries({"1.txt", "1.txt"});
  const std::vector<Entry> folder = simpleEntries({"a/1.txt"});
  const std::vector<Entry> directory{{.name = "1/", .text = ""}};
  std::vector<Entry> longer = simpleEntries({"1.txt"}, true);
  // Both headers declare one byte less than the stream yields, so they agree with each other and
  // the data has to be inflated to notice. The next archive does the same in the other direction.
  longer[0].plain = longer[0].text.size() - 1;
  std::vector<Entry> shorter = simpleEntries({"1.txt"}, true);
  shorter[0].plain = shorter[0].text.size() + 1;
  std::vector<Entry> afterStream = simpleEntries({"1.txt"}, true);
  // The packed size includes this byte while the CRC and plain size are right, so the fault shows
  // only in the deflate stream ending before its packed data does.
  afterStream[0].trailing = {0x00};
  std::vector<Entry> badDescriptor = simpleEntries({"1.txt"}, true);
  badDescriptor[0].descriptor = Descriptor::Signed;
  Bytes descriptorMismatch = makeZip(badDescriptor).bytes;
  // Steps back over the end record of 22 bytes and the one central record of 46 plus a 5-byte
  // name, to the start of the directory. The descriptor ends there, so its last field occupies the
  // four bytes before.
  const size_t cd = descriptorMismatch.size() - 22 - 46 - 5;
  descriptorMismatch[cd - 4] ^= 1;  // the descriptor's plain size
  Bytes extra;  // an extra field that the lengths account for
  {
    std::vector<Entry> one = simpleEntries({"1.txt"});
    Zip z = makeZip(one);
    extra = z.bytes;
    // The local header declares 4 extra bytes, which go in at 35, right behind the name. That
    // moves the directory by 4, so the offset at position 16 of the end record is raised to match.
    // With one entry at offset 0, no other offset changes.
    set16(extra, z.locals[0] + 28, 4);
    extra.insert(extra.begin() + 35, {0x01, 0x00, 0x00, 0x00});
    set32(extra, extra.size() - 22 + 16, static_cast<uint32_t>(z.centrals[0] + 4));
  }
  struct Shape {
    std::string label;
    Bytes bytes;
  } shapes[] = {
      {"archive comment", comment},
      {"bytes before the first entry", prefix},
      {"bytes after the end record", trailing},
      {"shorter than an end record", tooShort},
      {"two central records on one local entry", shared},
      {"two entries for one N", makeZip(duplicate).bytes},
      {"entry in a folder", makeZip(folder).bytes},
      {"directory entry", makeZip(directory).bytes},
      {"deflate output past plain", makeZip(longer).bytes},
      {"deflate output short of plain", makeZip(shorter).bytes},
      {"bytes after the deflate stream", makeZip(afterStream).bytes},
      {"descriptor differing from the directory", descriptorMismatch},
      {"extra field", extra},
  };
  for (const Shape& s : shapes) expectRefused(parse("zip", "c.zip", s.bytes), s.label);
}

#ifdef HALVESTRA_TEST_HOOKS
TEST(BatchCookieContainer, aCancelAtAnyConsultPointRefusesTheWholeParse) {
  // Large deflated files take several reads each, so every kind of consult point is met.
  std::vector<Entry> entries{{.name = "2.txt", .text = paddedText(200000, "b"), .deflate = true},
                             {.name = "1.txt", .text = paddedText(300000, "a"), .deflate = true}};
  for (auto& e : entries) {
    // Text that deflate cannot shrink much, so the packed data spans many reads.
    std::string noise;
    // A fixed seed gives the same letters on each run, so the packed size, and with it the number
    // of reads, is repeatable.
    uint32_t x = 12345;
    for (size_t i = 0; i < 150000; ++i) {
      x = x * 1103515245 + 12345;
      noise += static_cast<char>('a' + (x >> 16) % 26);
    }
    e.text = std::string(header) + cookieLine(e.name) + "#" + noise + "\n";
  }
  const Bytes zip = makeZip(entries).bytes;
  int consults = 0;
  {
    // This first run cancels nothing and counts how often the reader consults its context; the
    // count sets the range of the loop below.
    std::function<void()> count = [&] { ++consults; };
    auto files = parse("zip", "c.zip", zip, withValue(Context::background(), &batchCookieConsultObserverKey, count));
    ASSERT_TRUE(files.has_value()) << files.error().text();
  }
  // Fails if the parse consults too rarely, for example without asking again between reads, since
  // the loop would then cover hardly anything.
  ASSERT_GT(consults, 8);
  for (int at = 1; at <= consults; ++at) {
    auto [ctx, cancel] = withCancel(Context::background());
    int seen = 0;
    std::function<void()> observe = [&, cancel = cancel] {
      // Cancels exactly once, at consult number at. The input is the same as in the counting run,
      // so each value up to consults is reached, and even a cancel at the last one must refuse the
      // whole parse and not return the files read so far.
      if (++seen == at) cancel();
    };
    expectRefused(parse("zip", "c.zip", zip, withValue(ctx, &batchCookieConsultObserverKey, observe)),
                  "cancel at consult " + std::to_string(at));
  }
  // A context that ended before the call is refused for a plain text too, although the same text
  // would otherwise be accepted.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  expectRefused(parse("txt", "1.txt", bytesOf(std::string(header) + cookieLine("n")), ended), "ended before");
}
#endif

TEST(BatchCookieSourceSHA, isLowercaseHexOfSha256) {
  // This is the published SHA-256 test value for "abc"; as a fixed string it also pins the
  // lowercase form and the length of 64 characters.
  EXPECT_EQ(batchCookieSourceSHA(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes abc = bytesOf("abc");
  // Both overloads must agree, so that a digest taken over bytes can be compared with one taken
  // over text.
  EXPECT_EQ(batchCookieSourceSHA(std::span<const uint8_t>(abc)), batchCookieSourceSHA(std::string_view("abc")));
}

}  // namespace
}  // namespace halvestra
