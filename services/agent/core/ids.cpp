/*
 * Makes identifiers and time stamps, checks plain text and builds the API errors. A time goes from
 * currentTime through toInstant to formatLocal to become text; parseStamp goes the other way and
 * keeps the written offset beside the wall time. Comparisons are made on the Instant with the
 * offset taken out, never on the text. The only state that changes is the test clock, which is
 * guarded by clockMutex.
 */
#include "core/ids.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/platform/random.h"

namespace halvestra {
namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A function-local static is built on first use, so the clock also works when called while other
// static objects are being initialized.
std::mutex& clockMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold clockMutex while they use the reference. An empty function means the system clock.
Clock& testClock() {
  static Clock clock;
  return clock;
}

// A moment as seconds and nanoseconds since the epoch, wide enough for every four-digit year
// (a time_point in nanoseconds ends in 2262).
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
  // Compares members in the order declared, seconds before nanoseconds. That is time order only
  // while nsec stays within 0 to 999999999, also before 1970.
  auto operator<=>(const Instant&) const = default;
};

Instant toInstant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives sec 0 and rem
  // -1, which become sec -1 and nsec 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

// Writes the wall time `local` (seconds counted as if the zone were UTC) and then the zone:
// "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
std::string formatLocal(Instant local, int offsetSeconds) {
  using namespace std::chrono;
  int64_t days = local.sec / 86400;
  int64_t secOfDay = local.sec % 86400;
  // The same borrow for days: second -1 becomes day -1 and second 86399, which is
  // 1969-12-31T23:59:59.
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  // 120000000 ns becomes ".120000000" and then ".12". A zero fraction is left out as a whole,
  // since trimming it would leave a bare "." that parseStamp refuses.
  if (local.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", local.nsec);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written once and the fields come from the magnitude: -19800 gives 5 and 30, so
    // "-05:30".
    const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ParsedStamp {
  Instant local;  // the wall time as written
  int offsetSeconds = 0;
  // The offset is subtracted to reach UTC: 21:00 at +08:00 is 13:00Z.
  Instant instant() const { return {local.sec - offsetSeconds, local.nsec}; }
};

// Reads exactly count ASCII digits, with no sign or space accepted. On failure out is left
// untouched.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// RFC 3339 "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|±hh:mm)", nothing before or after.
std::optional<ParsedStamp> parseStamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the direct indexing. 20 is the shortest stamp, 19 characters up
  // to the seconds and a "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates the calendar lacks, such as February 30. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Stopping at a tenth digit also keeps nsec within 32 bits.
      if (++count > 9) return std::nullopt;
      nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" is read as 5 and multiplied by ten eight times, giving
    // 500000000.
    for (size_t i = count; i < 9; ++i) nsec *= 10;
  }

  int offset = 0;
  // Both forms must end exactly at the end of the text. That refuses trailing characters and,
  // being tested first, keeps the indexing in range.
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -19800. "+00:00" gives 0, which formatLocal writes as "Z".
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  ParsedStamp p;
  p.local = {days * 86400 + hour * 3600 + minute * 60 + second, nsec};
  p.offsetSeconds = offset;
  return p;
}

}  // namespace

std::string newID() {
  uint8_t bytes[16];
  if (!platform::fillRandom(bytes)) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool isID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::chrono::system_clock::time_point currentTime() {
  {
    // The test clock runs with the lock held, so it must not call currentTime or
    // setClockForTesting itself: the mutex is not recursive.
    std::lock_guard lock(clockMutex());
    if (testClock()) return testClock()();
  }
  return std::chrono::system_clock::now();
}

std::string formatStamp(std::chrono::system_clock::time_point t) { return formatLocal(toInstant(t), 0); }

std::string now() { return formatStamp(currentTime()); }

std::string nextRevisionStamp(std::string_view previous) {
  const Instant current = toInstant(currentTime());
  const auto prev = parseStamp(previous);
  // Strictly greater, so an equal time also takes the path that adds a nanosecond.
  if (!prev || current > prev->instant()) return formatLocal(current, 0);
  Instant next = prev->local;
  // Carries into the second, as in 23:59:59.999999999; formatLocal then works out the new date
  // from the seconds.
  if (++next.nsec == 1'000'000'000) {
    next.nsec = 0;
    ++next.sec;
  }
  return formatLocal(next, prev->offsetSeconds);
}

std::optional<std::strong_ordering> compareStamps(std::string_view a, std::string_view b) {
  auto pa = parseStamp(a);
  auto pb = parseStamp(b);
  if (!pa || !pb) return std::nullopt;
  return pa->instant() <=> pb->instant();
}

bool proxyMetadataStamp(std::string_view text, bool allowEmpty) {
  if (text.empty()) return allowEmpty;
  auto p = parseStamp(text);
  // "+00:00" also parses to offset 0, so the final "Z" is checked separately.
  if (!p || p->offsetSeconds != 0 || text.back() != 'Z') return false;
  if (p->instant().sec < 1) return false;
  // Refuses other spellings of the same time: ".50Z" parses but formats back as ".5Z".
  return formatLocal(p->local, 0) == text;
}

std::optional<std::chrono::system_clock::time_point> stampTime(std::string_view stamp) {
  auto p = parseStamp(stamp);
  if (!p) return std::nullopt;
  const Instant i = p->instant();
  // Nanoseconds in 64 bits reach about 292 years either side of 1970.
  constexpr int64_t limit = 9'223'372'035LL;
  // At the limit, 9223372035 s plus 999999999 ns still fits in 64 bits; one second more could
  // overflow the product and sum below.
  if (i.sec > limit || i.sec < -limit) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(i.sec * 1'000'000'000LL + i.nsec)));
}

std::string stampOrderTerms(std::string_view column, std::string_view direction) {
  const std::string c(column);
  const std::string d(direction);
  // Position 21 is just past the "." or, on an exact second, past the "Z". So ".5Z" gives
  // "500000000" and a bare "Z" gives "000000000", which sorts first as it should; as plain text it
  // would sort last.
  return "substr(" + c + ",1,19) " + d + ",substr(replace(substr(" + c + ",21),'Z','')||'000000000',1,9) " + d;
}

bool validText(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = s[i];
    if (c == 0 || c == '\r' || c == '\n') return false;
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (c0, c1) or beyond U+10FFFF
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e7 8e af builds 7, then 0x1ce, then 0x73af.
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
    // Counts code points, not bytes: twenty characters of three bytes each count as 20, not 60.
    if (++chars > maxChars) return false;
  }
  return true;
}

apiError bad(std::string message) { return apiError{400, "invalid_input", std::move(message)}; }

apiError conflict(std::string message) { return apiError{409, "conflict", std::move(message)}; }

apiError notFound() { return apiError{404, "not_found", "记录不存在"}; }

void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  // The same lock currentTime holds while it runs the clock, so a function is not replaced in the
  // middle of its own call.
  std::lock_guard lock(clockMutex());
  testClock() = std::move(clock);
}

}  // namespace halvestra
