/*
 * Decodes cookie records and documents from JSON, validates them for a rehearsal, and derives the
 * normalized key by which two records count as the same cookie. Decoding checks shape and types
 * only, so a decoded document still has to pass validateCookieRehearsal. That function checks the
 * request's own fields and the document header first, then has validateCookieInputRecords judge
 * the records, and measures the canonical text last. The host and label helpers serve both the
 * validation and the keys, and the wipe helpers zero cookie text before it is dropped.
 */
#include "cookies/documents/cookie_records.h"

#include <unicode/uchar.h>

#include <functional>
#include <unordered_set>

#include "browsers/browser_trust.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/text.h"

namespace halvestra {

namespace {

constexpr std::string_view fieldsInvalid =
    "Cookie 字段无效；排演仅支持未过期持久记录，不支持会话或分区 Cookie";

Error invalidInput(std::string_view message) {
  return Error::fromApi(apiError{400, "invalid_input", std::string(message)});
}

bool hasControl(std::string_view s) {
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // count as controls.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// UTF-16 code units of valid UTF-8 text: four-byte sequences count two.
size_t utf16Units(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    // Continuation bytes are skipped, so each character is counted at its lead byte: "é" takes two
    // bytes and counts 1, an emoji of four bytes counts 2.
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool validHost(std::string_view domain, bool includeSubdomains) {
  if (domain.size() > 253) return false;
  std::string_view host = domain;
  // One leading dot is tolerated whatever the flag says, but it does count towards the 253 bytes
  // above.
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.empty()) return false;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label is invalid, which also refuses "a..b", a trailing dot and a second leading
    // dot.
    if (!validCookieLabel(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An IPv4 address has no subdomains, so it is accepted for a host-only cookie only.
  return !(includeSubdomains && isDottedIPv4(host));
}

// Each text valid UTF-8 by itself. Valid pieces also make a valid whole, and a sequence split
// between two of them would turn into U+FFFD in every JSON text that carries the record.
bool validUtf8Texts(const cookieInputRecord& r) {
  return json::isValidUtf8(r.path) && json::isValidUtf8(r.name) && json::isValidUtf8(r.value);
}

bool startsWithFolded(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && equalFoldAscii(name.substr(0, prefix.size()), prefix);
}

Result<void> checkPrefixes(const cookieInputRecord& r) {
  const std::string_view n = r.name;
  bool ok = true;
  if (startsWithFolded(n, "__secure-")) ok = r.secure;
  if (startsWithFolded(n, "__host-")) ok = r.secure && !r.includeSubdomains && r.path == "/";
  if (startsWithFolded(n, "__http-")) ok = r.secure && r.httpOnly;
  // A name starting with "__Host-Http-" also matches "__host-" above, so this line adds to that
  // result instead of replacing it. Secure, host-only and path "/" but not httpOnly passes there
  // and fails here.
  if (startsWithFolded(n, "__host-http-")) ok = ok && r.httpOnly;
  if (!ok) return fail(invalidInput("Cookie 前缀与安全属性不一致"));
  return {};
}

bool recordFieldsValid(const cookieInputRecord& r, int64_t now) {
  if (!validHost(r.domain, r.includeSubdomains)) return false;
  // Must come before utf16Units, which assumes valid UTF-8. The domain needs no such check because
  // its labels are ASCII only.
  if (!validUtf8Texts(r)) return false;
  if (!r.path.starts_with('/') || r.path.size() > 1024 || hasControl(r.path)) return false;
  if (r.name.empty() || utf16Units(r.name) > 256 || hasControl(r.name)) return false;
  if (r.name.find_first_of(" ;=,") != std::string::npos) return false;
  // This limit counts bytes of name and value together, unlike the name's own limit in UTF-16
  // units.
  if (r.name.size() + r.value.size() > 4096 || hasControl(r.value)) return false;
  // A record expiring exactly now is already expired, while cookieLastExpiry itself is still
  // allowed.
  return now < r.expiresUnix && r.expiresUnix <= cookieLastExpiry;
}

}  // namespace

void wipeText(std::string& s) {
  // Must precede clear(), which sets the size to 0 and would leave nothing to overwrite.
  secureWipe(s.data(), s.size());
  s.clear();
}

void wipeJson(json::Value& v) {
  // The value's own text is reachable only through its reader; the object is never const, so
  // writing through the reference is sound.
  auto& text = const_cast<std::string&>(v.isNumber() ? v.numberText() : v.asString());
  secureWipe(text.data(), text.size());
  for (json::Value& item : v.items()) wipeJson(item);
  for (auto& [name, member] : v.members()) {
    // Names are zeroed in place as well, so members can no longer be looked up in a wiped value.
    secureWipe(name.data(), name.size());
    wipeJson(member);
  }
}

void cookieInputRecord::wipe() {
  wipeText(domain);
  wipeText(path);
  wipeText(name);
  wipeText(value);
}

// Each step mixes in the seed so far, so the position of a text matters and swapping path and name
// normally gives another hash.
size_t cookieConflictKeyHash::operator()(const cookieConflictKey& k) const noexcept {
  std::hash<std::string> h;
  size_t seed = h(k.host);
  seed ^= h(k.path) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// Accepts 1 to 63 ASCII letters, digits and hyphens with no hyphen at either end: "a-1" passes,
// "-a" and "a_b" do not. The empty test must come first, as front() and back() need a character.
bool validCookieLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool isDottedIPv4(std::string_view host) {
  int fields = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view f =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (f.empty() || f.size() > 3 || (f.size() > 1 && f[0] == '0')) return false;
    int n = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fields == 4;
}

std::string lowerCookieHost(std::string_view host) {
  std::string out;
  lowerCookieHostInto(out, host);
  return out;
}

// The host must not be a view into out, since out is cleared before the host is read.
void lowerCookieHostInto(std::string& out, std::string_view host) {
  out.clear();
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    const size_t n = json::measureUtf8Sequence(host, i);
    if (n == 0) {
      // A byte that starts no valid sequence is copied unchanged, so the loop still advances and
      // different malformed hosts stay different.
      out += host[i++];
      continue;
    }
    if (n == 1) {
      out += toLowerAscii(host[i++]);
      continue;
    }
    auto b = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(host[i + k]));
    };
    // Rebuilds the code point from its bytes: "É" is C3 89, giving (3 << 6) | 9 = 0xC9, which
    // lowers to 0xE9, "é".
    uint32_t cp = n == 2   ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                  : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                           : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                 (b(3) & 0x3F);
    appendUtf8(out, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
}

// The flag decides the leading dot, not the record's spelling: ".B.Example" gives ".b.example"
// with includeSubdomains and "b.example" without. Path and name keep their case.
cookieConflictKey cookieRecordKey(const cookieInputRecord& record) {
  std::string_view host = record.domain;
  if (host.starts_with('.')) host.remove_prefix(1);
  std::string lowered = lowerCookieHost(host);
  if (record.includeSubdomains) lowered.insert(lowered.begin(), '.');
  return {std::move(lowered), record.path, record.name};
}

Result<void> validateCookieInputRecords(const std::vector<cookieInputRecord>& records,
                                        int64_t now) {
  std::unordered_set<cookieConflictKey, cookieConflictKeyHash> seen;
  seen.reserve(records.size());
  for (const cookieInputRecord& r : records) {
    if (!recordFieldsValid(r, now)) return fail(invalidInput(fieldsInvalid));
    if (auto p = checkPrefixes(r); !p) return p;
    // The value is not part of the key, so two records for "A.example" and "a.example" with the
    // same path, name and flag collide even if their values differ.
    if (!seen.insert(cookieRecordKey(r)).second)
      return fail(invalidInput("Cookie 文件含规范化同键重复记录"));
  }
  return {};
}

bool exactCookieMembers(const json::Value& v, std::initializer_list<std::string_view> names) {
  if (!v.isObject()) return false;
  std::unordered_set<std::string_view> distinct;
  // Distinct names are counted, so a repeated member counts once. An equal count with every
  // expected name found leaves no room for an unknown one, provided the list passed in has no
  // repeats.
  for (const auto& [name, member] : v.members()) distinct.insert(name);
  if (distinct.size() != names.size()) return false;
  for (std::string_view n : names) {
    const json::Value* m = v.find(n);
    if (!m || m->isNull()) return false;
  }
  return true;
}

Result<cookieInputRecord> decodeCookieInputRecord(const json::Value& v) {
  const Error bad = invalidInput("Cookie 记录字段无效");
  if (!exactCookieMembers(v, {"domain", "includeSubdomains", "path", "secure", "httpOnly",
                              "expiresUnix", "name", "value"}))
    return fail(bad);
  return decodeCookieInputRecordMembers(v);
}

// Does not look for unknown members; decodeCookieInputRecord does that before calling it.
Result<cookieInputRecord> decodeCookieInputRecordMembers(const json::Value& v) {
  const Error bad = invalidInput("Cookie 记录字段无效");
  cookieInputRecord r;
  if (!json::readMember(v, "domain", r.domain) ||
      !json::readMember(v, "includeSubdomains", r.includeSubdomains) ||
      !json::readMember(v, "path", r.path) || !json::readMember(v, "secure", r.secure) ||
      !json::readMember(v, "httpOnly", r.httpOnly) ||
      !json::readMember(v, "expiresUnix", r.expiresUnix) || !json::readMember(v, "name", r.name) ||
      !json::readMember(v, "value", r.value)) {
    // Members read before the failing one may already hold cookie text.
    r.wipe();
    return fail(bad);
  }
  return r;
}

Result<cookieInputDocument> decodeCookieInputDocument(const json::Value& v) {
  const Error bad = invalidInput("Cookie 文件字段无效");
  if (!exactCookieMembers(v, {"format", "version", "scope", "sourceFormat", "partitioned",
                              "cookieCount", "duplicateCount", "cookies"}))
    return fail(bad);
  cookieInputDocument d;
  if (!json::readMember(v, "format", d.format) || !json::readMember(v, "version", d.version) ||
      !json::readMember(v, "scope", d.scope) ||
      !json::readMember(v, "sourceFormat", d.sourceFormat) ||
      !json::readMember(v, "partitioned", d.partitioned) ||
      !json::readMember(v, "cookieCount", d.cookieCount) ||
      !json::readMember(v, "duplicateCount", d.duplicateCount))
    return fail(bad);
  // The pointer is not null, because the exact-members check above found "cookies".
  const json::Value* cookies = v.find("cookies");
  if (!cookies->isArray()) return fail(bad);
  d.cookies.reserve(cookies->items().size());
  for (const json::Value& item : cookies->items()) {
    auto r = decodeCookieInputRecord(item);
    if (!r) {
      // One bad record refuses the whole document, so those already decoded are wiped. The stated
      // cookieCount is read as given and not compared with the list here.
      for (auto& c : d.cookies) c.wipe();
      return fail(r.error());
    }
    d.cookies.push_back(std::move(*r));
  }
  return d;
}

Result<void> validateCookieRehearsal(int64_t now, const cookieRehearsalInput& in) {
  // Lower-case hex only; upper-case digits are refused.
  auto hex32 = [](std::string_view s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  if (!hex32(in.profileId) || !hex32(in.requestKey) || !in.confirm ||
      in.expectedUpdatedAt.empty() || in.expectedUpdatedAt.size() > 64)
    return fail(invalidInput("环境、请求键、版本凭据或排演确认无效"));
  if (!parseBrowserVersion(in.expectedBrowserVersion))
    return fail(invalidInput("浏览器版本凭据无效"));
  const std::string& sha = in.expectedCookieSHA256;
  // The digest is optional: an empty one passes, and any other must be 64 lower-case hex digits.
  if (!sha.empty() &&
      (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos))
    return fail(invalidInput("Cookie 预览凭据无效"));
  const cookieInputDocument& d = in.source;
  if (!d.headerIs(1, "selected-txt-file", "netscape"))
    return fail(invalidInput("排演仅支持不含重复记录的自有 Cookie JSON v1，记录数为 1–1000"));
  if (auto r = validateCookieInputRecords(d.cookies, now); !r) return r;
  // The limit applies to the whole input as rewritten here, not to the text as received, so
  // spacing in the original does not count. Both copies are wiped before the verdict, and the size
  // is saved first because wiping empties the string.
  json::Value v = json::toValue(in);
  std::string canonical = json::write(v);
  wipeJson(v);
  const size_t size = canonical.size();
  wipeText(canonical);
  if (size > cookieInputLimit) return fail(invalidInput("规范化 Cookie 排演输入超过 768 KiB"));
  return {};
}

}  // namespace halvestra
