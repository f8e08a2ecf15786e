// Identifiers, time stamps, the revision stamp, the plain-text check and the API errors of
// the core.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

// 32 lowercase hexadecimal characters from 16 bytes of the cryptographic random source.
// A failing random source ends the process: no identifier is made from anything else.
std::string newID();

// Whether the text has the identifier form: exactly 32 characters from 0-9 and a-f.
bool isID(std::string_view text);

// The wall clock (or the clock a test put in its place).
std::chrono::system_clock::time_point currentTime();

// UTC RFC 3339 text: seconds, then one to nine fraction digits without trailing zeros (none
// at all on an exact second), then "Z".
std::string formatStamp(std::chrono::system_clock::time_point t);

// The current time as a stamp.
std::string now();

// A stamp strictly later than `previous`: the current time, or, when the clock is not past
// `previous` (it stands still or went back), `previous` plus one nanosecond in the offset
// `previous` was written in. A previous stamp that does not parse gives the current time.
std::string nextRevisionStamp(std::string_view previous);

// Orders two time stamps as the times they name: their texts can order differently (a stamp
// without fraction sorts after one with a fraction of the same second). Empty when either does
// not parse.
std::optional<std::strong_ordering> compareStamps(std::string_view a, std::string_view b);

// The one rule for a stored version stamp of proxy notes and tags: a UTC stamp as now() writes
// it ("Z", a fraction without trailing zeros), at or after 1970-01-01T00:00:01Z, that formats
// back to the same text. The empty text passes only when allowEmpty.
bool proxyMetadataStamp(std::string_view text, bool allowEmpty);

// The moment a stamp names, as a wall-clock time point (nanoseconds; years 1678 to 2262), or
// empty when the text does not parse or lies outside that range.
std::optional<std::chrono::system_clock::time_point> stampTime(std::string_view stamp);

// SQL ORDER BY terms that order a column of UTC stamps (as now() writes them) by the times they
// name, in the direction given ("ASC" or "DESC"): the date and time of day to the second, then
// the fraction padded to nine digits. The column and direction are the caller's constants.
std::string stampOrderTerms(std::string_view column, std::string_view direction);

// True when the text is valid UTF-8 of at most maxChars code points and holds no NUL,
// carriage return or line feed. The empty text is valid.
bool validText(std::string_view text, size_t maxChars);

// API errors; use them as `return fail(bad("..."));`.
apiError bad(std::string message);       // 400 "invalid_input"
apiError conflict(std::string message);  // 409 "conflict"
apiError notFound();                     // 404 "not_found", "记录不存在"

// Replaces the clock behind currentTime, now and nextRevisionStamp; an empty function puts the
// system clock back. For tests that need a clock that stands still or goes back.
void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace halvestra
