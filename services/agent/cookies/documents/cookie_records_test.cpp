/*
 * Checks the cookie record rules, key identity, host lower-casing, the rehearsal envelope and the
 * JSON decoders through their public functions. The two table tests start each case from a valid
 * base value, apply one edit to it and compare the resulting error text with the expected one,
 * where an empty text means the input passes. The reference time is always passed in as a
 * constant, so no result depends on the clock. The decoding test feeds literal JSON instead and
 * compares only the message of the error.
 */
#include "cookies/documents/cookie_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvestra {
namespace {

// The texts are compared in full, so a reworded message in the validator fails these tests. The
// two constants also tell apart which group of rules fired: a broken field or a name prefix that
// disagrees with the attributes.
constexpr std::string_view fieldsInvalid = "Cookie 字段无效；排演仅支持未过期持久记录，不支持会话或分区 Cookie";
constexpr std::string_view prefixInvalid = "Cookie 前缀与安全属性不一致";
constexpr int64_t T = 1700000000;

// Filled by position in the declaration order of cookieInputRecord; swapping two bool members
// there would still compile but change what is tested. The values let the prefix cases work by
// renaming alone: host-only, path "/" and secure satisfy "__Host-", while httpOnly being false
// breaks "__Http-".
cookieInputRecord good() {
  return {"a.example", false, "/", true, false, T + 3600, "sid", "value"};
}

// Gives status, code and message joined by single spaces, the same shape expect400 builds, so the
// two must change together. An error that carries no apiError gets the prefix "plain " and
// therefore cannot match any expected 400 text.
std::string messageOf(const Result<void>& r) {
  if (r) return "";
  const apiError* e = findApiError(r.error());
  return e ? std::to_string(e->Status) + " " + e->Code + " " + e->Message : "plain " + r.error().message();
}

std::string expect400(std::string_view m) { return "400 invalid_input " + std::string(m); }

std::string label(size_t n) { return std::string(n, 'a'); }

TEST(CookieRecordRules, OneRecordAgainstEachRule) {
  struct Case {
    const char* what;
    std::function<void(cookieInputRecord&)> edit;
    int64_t now;
    std::string want;  // empty: passes
  };
  const std::string f = expect400(fieldsInvalid);
  const std::string p = expect400(prefixInvalid);
  const std::vector<Case> cases = {
      {"a good record", [](auto&) {}, T, ""},
      {"a single dot is an empty host", [](auto& r) { r.domain = "."; }, T, f},
      {"a leading dot of a host-only record", [](auto& r) { r.domain = ".a.example"; }, T, ""},
      {"253 bytes", [](auto& r) { r.domain = label(63) + "." + label(63) + "." + label(63) + "." + label(61); }, T, ""},
      {"254 bytes with the dot", [](auto& r) { r.domain = "." + label(63) + "." + label(63) + "." + label(63) + "." + label(61); }, T, f},
      {"a label of 63 bytes", [](auto& r) { r.domain = label(63) + ".example"; }, T, ""},
      {"a label of 64 bytes", [](auto& r) { r.domain = label(64) + ".example"; }, T, f},
      {"two dots in a row", [](auto& r) { r.domain = "a..example"; }, T, f},
      {"a trailing dot", [](auto& r) { r.domain = "a.example."; }, T, f},
      {"inner hyphens", [](auto& r) { r.domain = "a-b-c.example"; }, T, ""},
      {"a leading hyphen", [](auto& r) { r.domain = "-a.example"; }, T, f},
      {"an underscore", [](auto& r) { r.domain = "a_b.example"; }, T, f},
      {"a non-ASCII label", [](auto& r) { r.domain = "ä.example"; }, T, f},
      {"IPv4 host-only", [](auto& r) { r.domain = "192.168.0.1"; }, T, ""},
      {"IPv4 as a domain cookie", [](auto& r) { r.domain = "192.168.0.1"; r.includeSubdomains = true; }, T, f},
      {"a leading zero is no address", [](auto& r) { r.domain = "192.168.00.1"; r.includeSubdomains = true; }, T, ""},
      {"a field above 255 is no address", [](auto& r) { r.domain = "1.2.3.256"; r.includeSubdomains = true; }, T, ""},
      {"an IPv6 literal", [](auto& r) { r.domain = "[::1]"; }, T, f},
      {"broken UTF-8 in the value", [](auto& r) { r.value = "\xC3"; }, T, f},
      // Each text on its own: a sequence split between two of them would be re-encoded as U+FFFD.
      {"a sequence split between path and name", [](auto& r) { r.path = "/\xC3"; r.name = "\xA4x"; }, T, f},
      {"an empty path", [](auto& r) { r.path = ""; }, T, f},
      {"a relative path", [](auto& r) { r.path = "a/"; }, T, f},
      {"a path of 1024 bytes", [](auto& r) { r.path = "/" + label(1023); }, T, ""},
      {"a path of 1025 bytes", [](auto& r) { r.path = "/" + label(1024); }, T, f},
      {"a tab in the path", [](auto& r) { r.path = "/a\tb"; }, T, f},
      {"DEL in the path", [](auto& r) { r.path = "/a\x7f"; }, T, f},
      {"an empty name", [](auto& r) { r.name = ""; }, T, f},
      {"256 BMP characters", [](auto& r) { r.name.clear(); for (int i = 0; i < 256; ++i) r.name += "é"; }, T, ""},
      {"129 astral characters", [](auto& r) { r.name.clear(); for (int i = 0; i < 129; ++i) r.name += "😀"; }, T, f},
      {"a space in the name", [](auto& r) { r.name = "a b"; }, T, f},
      {"a semicolon in the name", [](auto& r) { r.name = "a;b"; }, T, f},
      {"an equals sign in the name", [](auto& r) { r.name = "a=b"; }, T, f},
      {"a comma in the name", [](auto& r) { r.name = "a,b"; }, T, f},
      {"spaces and semicolons in the value", [](auto& r) { r.value = " a; b=c, d "; }, T, ""},
      {"a control character in the value", [](auto& r) { r.value = "a\x01"; }, T, f},
      // A name holds at most 256 UTF-16 units, so the shared 4096 bytes are mostly the value's.
      {"name and value of 4096 bytes", [](auto& r) { r.name = label(200); r.value = label(3896); }, T, ""},
      {"name and value of 4097 bytes", [](auto& r) { r.name = label(200); r.value = label(3897); }, T, f},
      {"expires at the time", [](auto& r) { r.expiresUnix = T; }, T, f},
      {"expires a second later", [](auto& r) { r.expiresUnix = T + 1; }, T, ""},
      {"the last second of 9999", [](auto& r) { r.expiresUnix = 253402300799; }, T, ""},
      {"a second after it", [](auto& r) { r.expiresUnix = 253402300800; }, T, f},
      {"time 0 takes any expiry from 1", [](auto& r) { r.expiresUnix = 1; }, 0, ""},
      {"time 0 and expiry 0", [](auto& r) { r.expiresUnix = 0; }, 0, f},
      {"__Host- in any case", [](auto& r) { r.name = "__HoSt-x"; }, T, ""},
      {"__host- with another path", [](auto& r) { r.name = "__host-x"; r.path = "/a"; }, T, p},
      {"__host- on a domain cookie", [](auto& r) { r.name = "__host-x"; r.includeSubdomains = true; }, T, p},
      {"__secure- without secure", [](auto& r) { r.name = "__Secure-x"; r.secure = false; }, T, p},
      {"__http- without httpOnly", [](auto& r) { r.name = "__Http-x"; }, T, p},
      {"__http- with both", [](auto& r) { r.name = "__Http-x"; r.httpOnly = true; }, T, ""},
      {"__host-http- without httpOnly", [](auto& r) { r.name = "__host-http-x"; }, T, p},
      {"__host-http- with a path", [](auto& r) { r.name = "__host-http-x"; r.httpOnly = true; r.path = "/a"; }, T, p},
      {"__host-http- complete", [](auto& r) { r.name = "__host-http-x"; r.httpOnly = true; }, T, ""},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps one edit from leaking into the next, and the list of one
    // record rules out a duplicate error.
    cookieInputRecord r = good();
    c.edit(r);
    EXPECT_EQ(messageOf(validateCookieInputRecords({r}, c.now)), c.want) << c.what;
  }
}

TEST(CookieRecordRules, KeysDecideDuplicates) {
  cookieInputRecord a = good();
  a.domain = "A.Example";
  cookieInputRecord b = good();
  b.domain = ".a.example";
  const std::string dup = expect400("Cookie 文件含规范化同键重复记录");
  // Both keys come out as host "a.example": a is lower-cased, and b loses its leading dot because
  // it is still host-only.
  EXPECT_EQ(messageOf(validateCookieInputRecords({a, b}, T)), dup);
  // The flag alone separates the two records, since a domain cookie's key keeps one dot in front:
  // ".a.example" against "a.example".
  b.includeSubdomains = true;
  EXPECT_EQ(messageOf(validateCookieInputRecords({a, b}, T)), "");
  // The parentheses around the braced key are needed: EXPECT_EQ is a macro and would otherwise
  // split its arguments at the commas inside the braces.
  EXPECT_EQ(cookieRecordKey(b), (cookieConflictKey{".a.example", "/", "sid"}));
  EXPECT_EQ(cookieRecordKey(a), (cookieConflictKey{"a.example", "/", "sid"}));
  cookieInputRecord c = good();
  // Names keep their case in the key, unlike hosts, so "SID" and "sid" are different cookies.
  c.name = "SID";
  EXPECT_EQ(messageOf(validateCookieInputRecords({good(), c}, T)), "");
  // The first failing record ends the check: the duplicate after a bad record is not reached.
  cookieInputRecord bad = good();
  bad.path = "";
  EXPECT_EQ(messageOf(validateCookieInputRecords({bad, good(), good()}, T)), expect400(fieldsInvalid));
  // An empty list passes here; the minimum of one record is a rule of the document header, in
  // headerIs.
  EXPECT_EQ(messageOf(validateCookieInputRecords({}, T)), "");
}

TEST(CookieRecordRules, HostsLowerCasePerCodePoint) {
  // The simple mapping turns U+0130 into a plain "i"; the full mapping would add a combining dot
  // and give a different key.
  EXPECT_EQ(lowerCookieHost("İA.Example"), "ia.example");
  EXPECT_EQ(lowerCookieHost("ÄÖ.X"), "äö.x");
  // The invalid byte stays, yet the letter before it is still lowered, so bad input does not stop
  // the conversion.
  EXPECT_EQ(lowerCookieHost(std::string("A\xFF")), std::string("a\xFF"));
}

// Builds an envelope of n records that passes for n from 1 to 1000. The digest stays empty, which
// the validator accepts as not given.
cookieRehearsalInput envelope(size_t n) {
  cookieRehearsalInput in;
  in.profileId = std::string(32, 'a');
  in.requestKey = std::string(32, 'b');
  in.expectedUpdatedAt = "2026-01-01T00:00:00Z";
  in.expectedBrowserVersion = "156.0.7000.1";
  in.confirm = true;
  in.source = {"halvestra.cookies", 1, "selected-txt-file", "netscape", false, static_cast<int64_t>(n), 0, {}};
  for (size_t i = 0; i < n; ++i) {
    cookieInputRecord r = good();
    // All other fields are equal, so without numbered names the records would share one key and
    // fail as duplicates.
    r.name = "c" + std::to_string(i);
    in.source.cookies.push_back(r);
  }
  return in;
}

TEST(CookieRehearsalEnvelope, StepsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cookieRehearsalInput&)> edit;
    std::string want;
  };
  // One message covers the ids, the update credential and the confirmation, so the error does not
  // tell which of them failed.
  const std::string ids = expect400("环境、请求键、版本凭据或排演确认无效");
  const std::string header = expect400("排演仅支持不含重复记录的自有 Cookie JSON v1，记录数为 1–1000");
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"upper-case profile id", [](auto& in) { in.profileId = std::string(32, 'A'); }, ids},
      {"no confirmation", [](auto& in) { in.confirm = false; }, ids},
      {"empty expectedUpdatedAt", [](auto& in) { in.expectedUpdatedAt = ""; }, ids},
      {"65-byte expectedUpdatedAt", [](auto& in) { in.expectedUpdatedAt = std::string(65, '1'); }, ids},
      {"three-part version", [](auto& in) { in.expectedBrowserVersion = "156.0.1"; }, expect400("浏览器版本凭据无效")},
      {"upper-case digest", [](auto& in) { in.expectedCookieSHA256 = std::string(64, 'A'); }, expect400("Cookie 预览凭据无效")},
      {"lower-case digest", [](auto& in) { in.expectedCookieSHA256 = std::string(64, 'a'); }, ""},
      {"count 3 for two records", [](auto& in) { in.source.cookieCount = 3; }, header},
      {"version 2", [](auto& in) { in.source.version = 2; }, header},
      {"partitioned", [](auto& in) { in.source.partitioned = true; }, header},
      {"1001 records before any record", [](auto& in) {
         // The count agrees with the 1001 records, so only the upper limit breaks the header. The
         // emptied path would give the record error if records were checked first.
         in.source = envelope(1001).source;
         in.source.cookies[0].path = "";
       }, header},
      {"a record rule", [](auto& in) { in.source.cookies[1].expiresUnix = T; }, expect400(fieldsInvalid)},
      {"canonical size past 768 KiB", [](auto& in) {
         // "<" takes six bytes once escaped: 300 records of 4000 of them exceed the cap.
         in.source = envelope(300).source;
         // Each record stays within its own limit, at most 4 bytes of name plus 4000 of value
         // against 4096, so only the total size can fail. The values alone come to 1,200,000 bytes
         // before escaping, against a cap of 786,432.
         for (auto& r : in.source.cookies) r.value = std::string(4000, '<');
       }, expect400("规范化 Cookie 排演输入超过 768 KiB")},
  };
  for (const Case& c : cases) {
    // Two records are the least that let a case edit cookies[1] and claim a wrong count of 3.
    cookieRehearsalInput in = envelope(2);
    c.edit(in);
    EXPECT_EQ(messageOf(validateCookieRehearsal(T, in)), c.want) << c.what;
  }
}

TEST(CookieDocumentDecoding, ExactMembersAndTypes) {
  auto record = [](std::string text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = decodeCookieInputRecord(*v);
    return r ? std::string() : findApiError(r.error())->Message;
  };
  const std::string ok =
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1800000000,"name":"n","value":"v"})";
  EXPECT_EQ(record(ok), "");
  // The number cases show that the literal's form matters: 1e9 is a whole number but is refused
  // for its exponent, and 9223372036854775808 is one past the largest int64_t. "Domain" fails
  // because member names are case-sensitive. The first entry, which lacks "value", is used again
  // below inside a document.
  const std::vector<std::string> bad = {
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1800000000,"name":"n"})",
      R"({"Domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1800000000,"name":"n","value":"v"})",
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1800000000,"name":"n","value":"v","x":1})",
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1800000000.5,"name":"n","value":"v"})",
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1e9,"name":"n","value":"v"})",
      R"({"domain":"a.example","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":9223372036854775808,"name":"n","value":"v"})",
      R"({"domain":"a.example","includeSubdomains":"false","path":"/","secure":true,"httpOnly":false,"expiresUnix":1,"name":"n","value":"v"})",
      R"({"domain":null,"includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":1,"name":"n","value":"v"})",
  };
  for (const auto& text : bad) EXPECT_EQ(record(text), "Cookie 记录字段无效") << text;

  auto doc = [](std::string text) {
    auto v = json::parse(text);
    auto d = decodeCookieInputDocument(*v);
    return d ? std::string() : findApiError(d.error())->Message;
  };
  // Left without braces and without "cookies", so that each case can append its own ending;
  // cookieCount is 1 to match the single record.
  const std::string head =
      R"("format":"halvestra.cookies","version":1,"scope":"selected-txt-file","sourceFormat":"netscape","partitioned":false,"cookieCount":1,"duplicateCount":0)";
  EXPECT_EQ(doc("{" + head + R"(,"cookies":[)" + ok + "]}"), "");
  // The record's own message comes through unchanged; the document's message is for faults in its
  // own members, such as "cookies" being absent or an object.
  EXPECT_EQ(doc("{" + head + R"(,"cookies":[)" + bad[0] + "]}"), "Cookie 记录字段无效");
  EXPECT_EQ(doc("{" + head + "}"), "Cookie 文件字段无效");
  EXPECT_EQ(doc("{" + head + R"(,"cookies":{}})"), "Cookie 文件字段无效");
}

}  // namespace
}  // namespace halvestra
