// The cookie record every cookie input and read-back shares, its identity, the record rules and
// the cookie JSON v1 document with its request envelope. Pure functions: no files, no database,
// no clock (the time is always passed in, 0 when only the form matters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr int64_t cookieLastExpiry = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr size_t cookieInputLimit = 786432;          // 768 KiB of canonical JSON
inline constexpr size_t cookieDocumentRecordLimit = 1000;

struct cookieInputRecord {
  std::string domain;
  bool includeSubdomains = false;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  int64_t expiresUnix = 0;
  std::string name;
  std::string value;

  template <class F>
  void fields(F&& f) {
    f("domain", domain);
    f("includeSubdomains", includeSubdomains);
    f("path", path);
    f("secure", secure);
    f("httpOnly", httpOnly);
    f("expiresUnix", expiresUnix);
    f("name", name);
    f("value", value);
  }
  // Overwrites every text with zeros and empties it.
  void wipe();
};

// A cookie's identity: equal keys are the same cookie everywhere in the agent.
struct cookieConflictKey {
  std::string host;
  std::string path;
  std::string name;

  template <class F>
  void fields(F&& f) {
    f("host", host);
    f("path", path);
    f("name", name);
  }
  friend bool operator==(const cookieConflictKey&, const cookieConflictKey&) = default;
};

struct cookieConflictKeyHash {
  size_t operator()(const cookieConflictKey& k) const noexcept;
};

// The header every cookie document carries, then its records.
template <class Record>
struct cookieDocumentOf {
  std::string format;
  int64_t version = 0;
  std::string scope;
  std::string sourceFormat;
  bool partitioned = false;
  int64_t cookieCount = 0;
  int64_t duplicateCount = 0;
  std::vector<Record> cookies;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("sourceFormat", sourceFormat);
    f("partitioned", partitioned);
    f("cookieCount", cookieCount);
    f("duplicateCount", duplicateCount);
    f("cookies", cookies);
  }
  // The header of "halvestra.cookies" at that version, scope and source format, unpartitioned,
  // with 1 to 1000 records counted right and no duplicates.
  bool headerIs(int64_t v, std::string_view s, std::string_view source) const {
    const size_t n = cookies.size();
    return format == "halvestra.cookies" && version == v && scope == s && sourceFormat == source && !partitioned &&
           n >= 1 && n <= cookieDocumentRecordLimit && cookieCount == static_cast<int64_t>(n) && duplicateCount == 0;
  }
};

// The cookie JSON v1 document: the cookies of a Netscape cookie text file.
using cookieInputDocument = cookieDocumentOf<cookieInputRecord>;

// The v1 request envelope of rehearsals, v1 imports and internal commits.
struct cookieRehearsalInput {
  std::string profileId;
  std::string requestKey;
  std::string expectedUpdatedAt;
  std::string expectedBrowserVersion;
  std::string expectedCookieSHA256;
  bool confirm = false;
  cookieInputDocument source;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("requestKey", requestKey);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("expectedBrowserVersion", expectedBrowserVersion);
    f("expectedCookieSHA256", expectedCookieSHA256);
    f("confirm", confirm);
    f("source", source);
  }
};

// A host lower-cased code point by code point with the Unicode simple mapping; bytes that are
// not UTF-8 stay as they are.
std::string lowerCookieHost(std::string_view host);
// The same into out, whose storage is reused.
void lowerCookieHostInto(std::string& out, std::string_view host);

// Host without one optional leading dot, lower-cased, with one dot in front for a domain
// cookie; path and name unchanged.
cookieConflictKey cookieRecordKey(const cookieInputRecord& record);

// The record rules and the uniqueness of keys, in record order; the first failure is a 400
// "invalid_input" apiError. An empty list passes.
Result<void> validateCookieInputRecords(const std::vector<cookieInputRecord>& records, int64_t now);

// Decoders of the record and the document from parsed JSON: exactly the declared members (none
// null), each of its type. They do not see repeated member names (the strict JSON check of the
// whole text does). Failures: 400 "Cookie 记录字段无效" / "Cookie 文件字段无效" (a failing record
// fails the document with the record's error).
Result<cookieInputRecord> decodeCookieInputRecord(const json::Value& v);
// The eight record members, each of its type, read in place from an object whose member set the
// caller has already checked (a larger record carrying them among its own members).
Result<cookieInputRecord> decodeCookieInputRecordMembers(const json::Value& v);
Result<cookieInputDocument> decodeCookieInputDocument(const json::Value& v);

// The envelope's fields, header, records (at now) and canonical size; the canonical copy made
// to measure it is wiped before returning.
Result<void> validateCookieRehearsal(int64_t now, const cookieRehearsalInput& input);

// Whether the object has exactly these member names (a repeated name counts once), none null.
bool exactCookieMembers(const json::Value& v, std::initializer_list<std::string_view> names);

// Overwrites every text and number literal of the tree with zeros.
void wipeJson(json::Value& v);
void wipeText(std::string& s);

// Dotted-decimal IPv4: four fields of 0 to 255 without leading zeros.
bool isDottedIPv4(std::string_view host);
// A label of ASCII letters and digits with inner hyphens, at most 63 bytes.
bool validCookieLabel(std::string_view label);

}  // namespace halvestra
