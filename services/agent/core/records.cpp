/*
 * Applies the input rules to profile, group, proxy and settings records, trimming and defaulting
 * the first three in place and answering with the first rule that fails. Character tests and
 * hand-written pattern matchers feed a small URL reader, and the normalize overloads build on
 * them. Settings are checked by making a probe profile from their defaults and running it through
 * the profile rules, so both follow the same limits. The notification check works on parsed JSON
 * instead, because spelling and repeats of a member can only be seen before decoding.
 */
#include "core/records.h"

#include "internal/base/text.h"

#include <arpa/inet.h>

#include <cstring>
#include <unordered_set>
#include <utility>

#include "core/cache_cleanup_policy.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/runtime_resource.h"

namespace halvestra {

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Single code points are case labels and the run U+2000 to U+200A is tested in the default branch.
// The zero-width space U+200B lies just outside that run, so it is not trimmed.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed sequence at s[pos] of length n.
char32_t decodeAt(std::string_view s, size_t pos, size_t n) {
  // Plain char may be signed, and a byte such as 0xE3 would then spread ones into the high bits of
  // the result.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // For E3 80 80 the lead byte gives 3 << 12 and both continuation bytes give 0, so the result
    // is 0x3000, the ideographic space.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Any length other than 1 to 3 is read as four bytes, so callers must rule out a zero length
    // first, as both loops in trimSpace do.
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The std::unexpected form converts to a Result of any value type, so functions returning
// Result<void> and Result<notificationFlag> can share it.
std::unexpected<Error> invalid(std::string_view message) { return fail(bad(std::string(message))); }

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 matters: the set begins with a NUL, and a view built from the bare
  // literal would stop there and match nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// ^[a-zA-Z0-9](?:[a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?$
bool matchesHostName(std::string_view h) {
  // The empty test must come first because front() and back() need a character. Consecutive dots
  // pass this matcher; the proxy rules test for them separately.
  if (h.empty() || h.size() > 253) return false;
  if (!isAsciiAlnum(h.front()) || !isAsciiAlnum(h.back())) return false;
  for (char c : h) {
    if (!isAsciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[a-p]{32}$
bool matchesExtensionID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// ^#[0-9a-fA-F]{6}$
bool matchesColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool isIPAddress(std::string_view host) {
  // The copy needs one byte for the terminator that inet_pton requires, so 63 characters is the
  // longest text that fits.
  if (host.empty() || host.size() >= 64) return false;
  char text[64];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  // Sixteen bytes hold either address family. Only the return value is used, and the parsed
  // address is dropped.
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// What a start URL's checks need of its parse.
struct ParsedURL {
  std::string scheme;     // lower-cased
  // Stays empty when user information is present, since parseURL returns before filling it.
  std::string authority;  // host with any port, as written
  // An IPv6 host keeps its square brackets here, and the port is cut off.
  std::string host;
  bool hasAuthority = false;
  bool hasUserInfo = false;
};

bool validPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so the two digit reads stay inside the text. For "%4" at the
    // end, i + 2 equals the size and the text is refused.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A small absolute-URL reader: scheme ":" ["//" authority] rest. It refuses what a general
// parser refuses (control characters, broken escapes, a bad port, broken brackets) and leaves
// the rest of the text alone; the caller keeps the text as it was written.
std::optional<ParsedURL> parseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so unescaped UTF-8 text is allowed. Without the unsigned cast they
    // could be negative and count as control characters.
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  if (!validPercentEscapes(text)) return std::nullopt;
  ParsedURL out;
  size_t colon = std::string_view::npos;
  if (!text.empty() && isAsciiAlpha(text[0])) {
    for (size_t i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == ':') {
        colon = i;
        break;
      }
      // Stopping at the first character a scheme cannot hold keeps a later colon from being taken
      // for its end: "example.com/a:b" stops at the slash and has no scheme.
      if (!isAsciiAlnum(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string_view::npos) {
    // No scheme: a relative reference, which has no host.
    return out;
  }
  for (char c : text.substr(0, colon)) out.scheme.push_back(toLowerAscii(c));
  std::string_view rest = text.substr(colon + 1);
  // "about:config" and "localhost:8080" both end here with a scheme but an empty host, which
  // checkStartUrl then refuses.
  if (rest.substr(0, 2) != "//") return out;  // opaque: no authority, no host
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  // When no delimiter follows, end is npos and substr takes the whole remainder.
  std::string_view authority = rest.substr(0, end);
  out.hasAuthority = true;
  // Only the authority is searched, so an @ in a path or query does not count. An @ with nothing
  // before it still does.
  if (authority.find('@') != std::string_view::npos) {
    out.hasUserInfo = true;
    return out;
  }
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:8080" the host becomes "[::1]" and the port "8080". Looking for the closing
    // bracket first keeps the colons of the address from being read as a port separator.
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else {
    const size_t c = host.rfind(':');
    if (c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    // A bracket is only accepted as the first character of the authority, so one found in this
    // branch is out of place.
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  for (char c : port) {
    if (!isAsciiDigit(c)) return std::nullopt;
  }
  for (char c : host) {
    if (std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos) return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

constexpr std::string_view startUrlFormatMessage = "启动网址格式无效，且不能包含账号密码";

// Writes the trimmed text back to entry only after all checks pass, so a refused address keeps its
// original text.
Result<void> checkStartUrl(std::string& entry) {
  std::string trimmed = trimSpace(entry);
  // Length is measured in bytes after trimming. Line breaks and NUL get this message, while other
  // control characters, such as an inner tab, are refused by parseURL with the format message.
  if (trimmed.size() > 2048 || hasLineBreakOrNul(trimmed)) {
    return invalid("启动网址最长 2048 字节，不能包含控制字符");
  }
  if (trimmed != "about:blank") {
    auto url = parseURL(trimmed);
    if (!url || url->hasUserInfo || url->host.empty()) return invalid(startUrlFormatMessage);
    if (url->scheme == "chrome-extension") {
      // The parsed scheme is lower-cased, so the prefix is tested on the text itself to refuse
      // capitals. Matching the authority instead of the host also refuses an extension ID followed
      // by a port.
      if (!trimmed.starts_with("chrome-extension://") || !matchesExtensionID(url->authority)) {
        return invalid("扩展启动网址须为 chrome-extension:// 加 32 位扩展 ID");
      }
    } else if (url->scheme != "https" && url->scheme != "http") {
      return invalid("启动网址仅支持 HTTP、HTTPS、chrome-extension 或 about:blank");
    }
  }
  entry = std::move(trimmed);
  return {};
}

constexpr std::string_view notificationFlagMessage = "网站通知设置必须为布尔值";
constexpr std::string_view configUnverifiedMessage = "环境或模板配置无法完整认证";
constexpr std::string_view notificationMemberMessage = "网站通知字段无法完整认证，未采用该配置";

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = json::measureUtf8Sequence(text, begin);
    // A zero length ends the trim before decodeAt reads anything, so a malformed byte stays in the
    // text.
    if (n == 0 || !isUnicodeSpace(decodeAt(text, begin, n))) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Find the start of the last sequence: step back over continuation bytes.
    size_t start = end - 1;
    // A UTF-8 sequence has at most four bytes, which bounds the walk, and begin keeps it out of
    // the part already trimmed.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = json::measureUtf8Sequence(text, start);
    // The sequence found must end exactly at end. A truncated one or stray continuation bytes give
    // another length and stop the trim.
    if (n != end - start || !isUnicodeSpace(decodeAt(text, start, n))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// ---- notificationFlag ----

Result<notificationFlag> notificationFlag::fromJson(const json::Value& v) {
  if (!v.isBool()) return invalid(notificationFlagMessage);
  return notificationFlag(v.asBool());
}

Result<void> notificationFlag::UnmarshalJSON(std::string_view raw) {
  std::string_view t = raw;
  // These are the four white space characters of JSON, a smaller set than trimSpace removes.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  if (t == "true") {
    value = true;
  } else if (t == "false") {
    value = false;
  } else {
    // The member value keeps its earlier content when decoding fails.
    return invalid(notificationFlagMessage);
  }
  return {};
}

// ---- Language tags ----

bool validLanguageTag(std::string_view text) {
  // ^[a-zA-Z]{2,3}(-[a-zA-Z0-9]{2,8}){0,2}$
  size_t i = 0;
  while (i < text.size() && isAsciiAlpha(text[i])) ++i;
  if (i < 2 || i > 3) return false;
  int subtags = 0;
  while (i < text.size()) {
    // The increment counts the subtag that is about to start: in "zh-Hans-CN-x1" the third hyphen
    // raises it to 3 and the tag is refused.
    if (text[i] != '-' || ++subtags > 2) return false;
    const size_t start = ++i;
    while (i < text.size() && isAsciiAlnum(text[i])) ++i;
    // A trailing or doubled hyphen shows up here as length 0: for "zh-" both start and i are 3.
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

bool validPreferredWebLanguage(std::string_view text) { return text.empty() || validLanguageTag(text); }

// ---- Profiles ----

Result<void> normalize(ProfileInput& in, const Settings& defaults) {
  in.name = trimSpace(in.name);
  // Emptiness needs its own test because validText also serves the platform fields, which may be
  // empty.
  if (in.name.empty() || !validText(in.name, 100)) {
    return invalid("环境名称须为 1–100 字符，不能包含换行");
  }
  in.platform = trimSpace(in.platform);
  in.platformUsername = trimSpace(in.platformUsername);
  if (!validText(in.platform, 60) || !validText(in.platformUsername, 100) ||
      (!in.platformUsername.empty() && in.platform.empty())) {
    return invalid("平台须为 0–60 字符；填写平台用户名时必须指定平台，用户名最多 100 字符");
  }
  // IDs are not trimmed, so one with a leading space is refused.
  if (!in.groupId.empty() && !isID(in.groupId)) return invalid("无效分组 ID");
  if (!in.proxyId.empty() && !isID(in.proxyId)) return invalid("无效代理 ID");

  // The default is filled in before the check, so a bad default is refused as well. Settings that
  // pass validate hold only edge or chrome, so chromium has to be named in the input.
  if (in.browser.empty()) in.browser = defaults.defaultBrowser;
  if (in.browser != "edge" && in.browser != "chrome" && in.browser != "chromium") {
    return invalid("仅支持 Edge、Chrome 或客户端配套 Chromium 内核");
  }
  if (in.locale.empty()) in.locale = defaults.defaultLocale;
  if (!validPreferredWebLanguage(in.preferredWebLanguage)) {
    return invalid("网站首选语言须为单个语言标记，如 zh-CN 或 en-GB；留空沿用原语言行为");
  }
  if (!validLanguageTag(in.locale)) return invalid("语言格式无效，例如 zh-CN 或 en-US");

  // Zero stands for "not given". A negative size is not replaced and fails the range test below.
  if (in.windowWidth == 0) in.windowWidth = defaults.defaultWindowWidth;
  if (in.windowHeight == 0) in.windowHeight = defaults.defaultWindowHeight;
  if (in.windowWidth < 640 || in.windowWidth > 7680 || in.windowHeight < 480 || in.windowHeight > 4320) {
    return invalid("窗口尺寸超出支持范围");
  }

  // Notes are the one free text left untrimmed here, and they may hold line breaks. The limit
  // counts bytes, not characters.
  if (in.notes.size() > 8000 || !json::isValidUtf8(in.notes) ||
      in.notes.find('\0') != std::string::npos) {
    return invalid("备注最多 8000 字节");
  }

  // The count is taken before duplicates are dropped, so 21 equal tags are refused.
  if (in.tags.size() > 20) return invalid("最多 20 个标签");
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : in.tags) {
    std::string tag = trimSpace(entry);
    if (tag.empty() || !validText(tag, 30)) return invalid("标签须为 1–30 字符");
    // The set takes a copy, so the tag can still be moved into the list. The first occurrence sets
    // the position: "a", " a ", "b" becomes "a", "b".
    if (seen.insert(tag).second) tags.push_back(std::move(tag));
  }
  in.tags = std::move(tags);

  if (in.startUrls.size() > 10) return invalid("最多 10 个启动网址");
  // Iterates by reference so the trimmed address lands in the record. Unlike tags, repeated
  // addresses are kept.
  for (std::string& entry : in.startUrls) {
    if (auto r = checkStartUrl(entry); !r) return r;
  }
  return {};
}

// ---- Groups ----

Result<void> normalize(GroupInput& in) {
  in.name = trimSpace(in.name);
  if (in.name.empty() || !validText(in.name, 60)) return invalid("分组名称须为 1–60 字符");
  // An absent order stays absent, and both limits are themselves allowed.
  if (in.sortOrder && (*in.sortOrder < -1000000 || *in.sortOrder > 1000000)) {
    return invalid("分组排序须为 -1000000 至 1000000 的整数");
  }
  if (in.color.empty()) in.color = std::string(defaultGroupColor);
  if (!matchesColor(in.color)) return invalid("颜色格式须为 #RRGGBB");
  return {};
}

// ---- Proxies ----

Result<void> normalize(ProxyInput& in) {
  in.name = trimSpace(in.name);
  in.host = trimSpace(in.host);
  in.scheme = trimSpace(in.scheme);
  // Proxy::URL copies the scheme as stored, so the lower-casing has to happen here.
  for (char& c : in.scheme) c = toLowerAscii(c);

  if (in.name.empty() || !validText(in.name, 100)) return invalid("代理名称须为 1–100 字符");
  if (in.scheme != "http" && in.scheme != "https" && in.scheme != "socks5") {
    return invalid("代理协议仅支持 http、https、socks5");
  }
  if (in.username.size() > 255 || in.password.size() > 255 || hasLineBreakOrNul(in.username) ||
      hasLineBreakOrNul(in.password)) {
    return invalid("代理凭据最多 255 字节，不能包含控制字符");
  }
  // Compares the two empty states, so both given or both missing passes.
  if (in.username.empty() != in.password.empty()) return invalid("代理用户名和密码须同时填写");
  // HTTP Basic credentials are joined as name:password and split at the first colon, so a colon in
  // the name would move the split. SOCKS5 sends the two as separate fields.
  if (in.scheme != "socks5" && in.username.find(':') != std::string::npos) {
    return invalid("HTTP 代理用户名不能包含冒号");
  }
  if (in.clearCredentials && (!in.username.empty() || !in.password.empty())) {
    return invalid("不能同时清除并设置代理凭据");
  }
  if (in.port < 1 || in.port > 65535) return invalid("代理端口须为 1–65535");
  // Host names cannot contain a colon, so a stored host with one is an IPv6 address; Proxy::URL
  // relies on this to decide on brackets. An address typed with brackets is refused.
  const bool hostOK = isIPAddress(in.host) ||
                      (matchesHostName(in.host) && in.host.find("..") == std::string::npos);
  if (!hostOK) return invalid("代理主机须为合法 IP 或域名，不含协议和路径");
  return {};
}

std::string Proxy::URL() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  return out;
}

// ---- Settings ----

Result<void> validate(const Settings& s) {
  if (s.defaultBrowser != "edge" && s.defaultBrowser != "chrome") {
    return invalid("默认浏览器须为 Chrome 或 Edge；本地原型内核须在环境或模板中明确选择");
  }
  runtimeResourcePolicy policy;
  policy.MemoryMiB = s.startupMinAvailableMemoryMiB;
  policy.DiskMiB = s.startupMinAvailableDiskMiB;
  policy.Nonce = s.startupResourceRevision;
  if (!policy.valid()) return fail(invalidRuntimeResourceSettings());
  // Must precede the probe: normalize would refill an empty default from this same record, and the
  // refusal would then carry the locale or size message.
  if (s.defaultLocale.empty() || s.defaultWindowWidth == 0 || s.defaultWindowHeight == 0) {
    return invalid("默认浏览器、语言和窗口尺寸不可为空");
  }
  // The defaults must make a profile the profile rules accept.
  ProfileInput probe;
  // The name has no default, so the probe needs one to get past the first profile rule.
  probe.name = "settings";
  probe.browser = s.defaultBrowser;
  probe.locale = s.defaultLocale;
  probe.windowWidth = s.defaultWindowWidth;
  probe.windowHeight = s.defaultWindowHeight;
  if (auto r = normalize(probe, s); !r) return r;

  CacheCleanupPreferences cache;
  cache.mode = s.cacheCleanupMode.empty() ? "disabled" : s.cacheCleanupMode;
  cache.httpCache = s.cacheCleanupHttpCache;
  cache.codeCache = s.cacheCleanupCodeCache;
  cache.mediaCache = s.cacheCleanupMediaCache;
  cache.mediaCacheGiven = true;
  // Resolves to the overload for cache preferences, so this is not a recursive call.
  return validate(cache);
}

// ---- The web notification member ----

Result<void> validateWebNotificationsConfig(std::string_view raw, bool migrationMode) {
  // The reader keeps every occurrence of a repeated member, in order, so the top-level members
  // are seen exactly as a token stream would show them.
  auto document = json::parse(raw);
  if (!document) return invalid(configUnverifiedMessage);
  return validateWebNotificationsDocument(*document, migrationMode);
}

Result<void> validateWebNotificationsDocument(const json::Value& document, bool migrationMode) {
  if (!document.isObject()) return invalid(configUnverifiedMessage);
  bool seen = false;
  // Only top-level members are walked; the same name inside a nested object is ignored.
  for (const auto& [name, value] : document.members()) {
    if (!memberNameEqualFold(name, "disableWebNotifications")) continue;
    // With the member given twice, the first pass sets seen and the second is refused here, even
    // when both values agree.
    if (migrationMode || seen || name != "disableWebNotifications") {
      return invalid(notificationMemberMessage);
    }
    if (auto flag = notificationFlag::fromJson(value); !flag) return fail(flag.error());
    seen = true;
  }
  return {};
}

}  // namespace halvestra
