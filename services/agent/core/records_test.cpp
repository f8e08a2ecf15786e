/*
 * Pins the record rules through tables of cases: each row edits or builds an input, runs the rule
 * and compares the resulting message, with an empty message standing for acceptance. The outcome
 * helper turns a result into that message and checks status and code on the way. Further tests
 * compare the rewritten fields and the exact JSON text, which fixes member order and the members
 * left out when empty. Cases share no mutable state, so a row can be added or moved freely.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvestra {
namespace {

// The unit is a string and not a char, so multi-byte characters can be repeated to test limits
// counted in characters.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The message of a refusal, "" for success; every refusal here must be 400 "invalid_input"
// unless the case says otherwise.
std::string outcome(const Result<void>& r, int status = 400, std::string code = "invalid_input") {
  if (r) return "";
  const apiError* e = findApiError(r.error());
  // An error without an apiError inside yields a text that matches no expected message, so the
  // comparison in the caller fails and prints the cause.
  if (!e) return "not an api error: " + r.error().message();
  // A mismatch is recorded against the running test but does not stop it, and the message is still
  // returned for comparison.
  EXPECT_EQ(e->Status, status) << e->Message;
  EXPECT_EQ(e->Code, code) << e->Message;
  return e->Message;
}

// The name is the only member without a default or a permitted empty value, so this is the
// smallest profile that passes.
ProfileInput validProfile() {
  ProfileInput in;
  in.name = "p";
  return in;
}

// The texts are written out again because those in records.cpp are local to it. A change of
// wording there has to be repeated here.
constexpr std::string_view nameMsg = "环境名称须为 1–100 字符，不能包含换行";
constexpr std::string_view platformMsg =
    "平台须为 0–60 字符；填写平台用户名时必须指定平台，用户名最多 100 字符";
constexpr std::string_view sizeMsg = "窗口尺寸超出支持范围";
constexpr std::string_view notesMsg = "备注最多 8000 字节";
constexpr std::string_view tagMsg = "标签须为 1–30 字符";
constexpr std::string_view urlFormatMsg = "启动网址格式无效，且不能包含账号密码";
constexpr std::string_view urlSchemeMsg = "启动网址仅支持 HTTP、HTTPS、chrome-extension 或 about:blank";
constexpr std::string_view urlExtMsg = "扩展启动网址须为 chrome-extension:// 加 32 位扩展 ID";
constexpr std::string_view urlControlMsg = "启动网址最长 2048 字节，不能包含控制字符";
constexpr std::string_view webLangMsg =
    "网站首选语言须为单个语言标记，如 zh-CN 或 en-GB；留空沿用原语言行为";
constexpr std::string_view localeMsg = "语言格式无效，例如 zh-CN 或 en-US";

struct ProfileCase {
  std::string label;
  // A std::function is needed because some rows capture the extension ID and others capture
  // nothing.
  std::function<void(ProfileInput&)> edit;
  std::string_view message;  // empty: accepted
};

TEST(NormalizeProfileTest, RulesAndMessages) {
  // Uses the first and last permitted letters, 16 of each, to reach the required 32.
  const std::string ext = repeat("a", 16) + repeat("p", 16);
  const std::vector<ProfileCase> cases = {
      {"100 Chinese characters", [](auto& p) { p.name = repeat("环", 100); }, ""},
      {"101 Chinese characters", [](auto& p) { p.name = repeat("环", 101); }, nameMsg},
      {"name with a line feed", [](auto& p) { p.name = "a\nb"; }, nameMsg},
      {"name of spaces only", [](auto& p) { p.name = " \t\u3000"; }, nameMsg},
      {"username without platform", [](auto& p) { p.platformUsername = "u"; }, platformMsg},
      {"platform of 61", [](auto& p) { p.platform = repeat("x", 61); }, platformMsg},
      {"username of 101", [](auto& p) { p.platform = "x"; p.platformUsername = repeat("u", 101); }, platformMsg},
      {"platform and username", [](auto& p) { p.platform = "x"; p.platformUsername = "u"; }, ""},
      {"malformed group id", [](auto& p) { p.groupId = repeat("A", 32); }, "无效分组 ID"},
      {"malformed proxy id", [](auto& p) { p.proxyId = " " + repeat("a", 32); }, "无效代理 ID"},
      {"well-formed ids", [](auto& p) { p.groupId = repeat("a", 32); p.proxyId = repeat("0", 32); }, ""},
      {"chromium", [](auto& p) { p.browser = "chromium"; }, ""},
      {"Chrome in capitals", [](auto& p) { p.browser = "Chrome"; }, "仅支持 Edge、Chrome 或客户端配套 Chromium 内核"},
      {"bad preferred language", [](auto& p) { p.preferredWebLanguage = "zh_CN"; }, webLangMsg},
      {"preferred language with a space", [](auto& p) { p.preferredWebLanguage = " en"; }, webLangMsg},
      {"bad locale", [](auto& p) { p.locale = "chinese-simplified-x"; }, localeMsg},
      {"width 639", [](auto& p) { p.windowWidth = 639; }, sizeMsg},
      {"negative height", [](auto& p) { p.windowHeight = -1; }, sizeMsg},
      {"largest window", [](auto& p) { p.windowWidth = 7680; p.windowHeight = 4320; }, ""},
      {"height 4321", [](auto& p) { p.windowHeight = 4321; }, sizeMsg},
      {"notes of 8000 bytes with line breaks", [](auto& p) { p.notes = repeat("a\r\n", 2666) + "ab"; }, ""},
      {"notes of 8001 bytes", [](auto& p) { p.notes = repeat("a", 8001); }, notesMsg},
      {"notes with a NUL", [](auto& p) { p.notes = std::string("a\0b", 3); }, notesMsg},
      {"notes not UTF-8", [](auto& p) { p.notes = "\xff"; }, notesMsg},
      {"21 tags, all equal", [](auto& p) { p.tags.assign(21, "a"); }, "最多 20 个标签"},
      {"tag of spaces", [](auto& p) { p.tags = {"  "}; }, tagMsg},
      {"tag of 31", [](auto& p) { p.tags = {repeat("标", 31)}; }, tagMsg},
      {"tag of 30", [](auto& p) { p.tags = {repeat("标", 30)}; }, ""},
      {"11 start URLs", [](auto& p) { p.startUrls.assign(11, "about:blank"); }, "最多 10 个启动网址"},
      {"about:blank", [](auto& p) { p.startUrls = {"about:blank"}; }, ""},
      {"about:config", [](auto& p) { p.startUrls = {"about:config"}; }, urlFormatMsg},
      {"ABOUT:BLANK", [](auto& p) { p.startUrls = {"ABOUT:BLANK"}; }, urlFormatMsg},
      {"bare host", [](auto& p) { p.startUrls = {"example.com"}; }, urlFormatMsg},
      {"user before at", [](auto& p) { p.startUrls = {"https://user@example.com/"}; }, urlFormatMsg},
      {"empty user info", [](auto& p) { p.startUrls = {"https://@example.com/"}; }, urlFormatMsg},
      {"no host", [](auto& p) { p.startUrls = {"https:///path"}; }, urlFormatMsg},
      {"bad port", [](auto& p) { p.startUrls = {"https://example.com:x/"}; }, urlFormatMsg},
      {"broken escape", [](auto& p) { p.startUrls = {"https://example.com/%zz"}; }, urlFormatMsg},
      {"tab inside", [](auto& p) { p.startUrls = {"https://exa\tmple.com/"}; }, urlFormatMsg},
      {"ftp", [](auto& p) { p.startUrls = {"ftp://example.com/"}; }, urlSchemeMsg},
      {"file", [](auto& p) { p.startUrls = {"file://host/etc/passwd"}; }, urlSchemeMsg},
      {"line feed inside", [](auto& p) { p.startUrls = {"https://a.com/\nx"}; }, urlControlMsg},
      {"2049 bytes", [](auto& p) { p.startUrls = {"https://a.com/" + repeat("x", 2035)}; }, urlControlMsg},
      {"2048 bytes", [](auto& p) { p.startUrls = {"https://a.com/" + repeat("x", 2034)}; }, ""},
      {"http with port and IPv6", [](auto& p) { p.startUrls = {"http://[::1]:8080/x?y#z"}; }, ""},
      {"extension with path", [ext](auto& p) { p.startUrls = {"chrome-extension://" + ext + "/popup.html"}; }, ""},
      {"extension in capitals", [ext](auto& p) { p.startUrls = {"CHROME-EXTENSION://" + ext + "/"}; }, urlExtMsg},
      {"extension id with q", [ext](auto& p) { p.startUrls = {"chrome-extension://" + ext.substr(1) + "q/"}; }, urlExtMsg},
      {"extension id with a port", [ext](auto& p) { p.startUrls = {"chrome-extension://" + ext + ":1/"}; }, urlExtMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a fresh profile per row, since normalize rewrites its argument even when it
    // refuses it.
    ProfileInput in = validProfile();
    c.edit(in);
    // Default settings fill whatever the row leaves blank, so a refusal comes from the edited
    // member alone.
    EXPECT_EQ(outcome(normalize(in, Settings{})), c.message);
  }
}

TEST(NormalizeProfileTest, FillsDefaultsAndRewritesTrimmedValues) {
  Settings defaults;
  // These four values differ from those of Settings{}, which proves that normalize reads the
  // record passed to it.
  defaults.defaultBrowser = "chrome";
  defaults.defaultLocale = "en-US";
  defaults.defaultWindowWidth = 1500;
  defaults.defaultWindowHeight = 1000;
  ProfileInput in;
  in.name = "  shop  ";
  in.platform = " x ";
  // Only the height is given, so the width must come from the defaults while 700 survives.
  in.windowHeight = 700;
  // The second entry equals the first only after trimming, so this row fails if duplicates are
  // compared before the trim.
  in.tags = {"a", " a ", "a", "b"};
  // The scheme is lower-cased for the check only; the stored address must keep its capitals.
  in.startUrls = {"  HTTPS://Example.COM/Path  ", "about:blank"};
  // Stops the test on a refusal, because a refused record may be half rewritten and the
  // comparisons below would mislead.
  ASSERT_TRUE(normalize(in, defaults));
  EXPECT_EQ(in.name, "shop");
  EXPECT_EQ(in.platform, "x");
  EXPECT_EQ(in.browser, "chrome");
  EXPECT_EQ(in.locale, "en-US");
  EXPECT_EQ(in.windowWidth, 1500);
  EXPECT_EQ(in.windowHeight, 700);
  EXPECT_EQ(in.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in.startUrls, (std::vector<std::string>{"HTTPS://Example.COM/Path", "about:blank"}));
}

TEST(ProfileRecordTest, EncodesListsAndLeavesOutEmptyOptionalMembers) {
  ProfileInput in = validProfile();
  ASSERT_TRUE(normalize(in, Settings{}));
  // Compares the full text, so a reordered or renamed member fails. Empty lists appear as [],
  // while the two optional members are missing altogether.
  EXPECT_EQ(json::write(json::toValue(in)),
            R"({"name":"p","platform":"","platformUsername":"","groupId":"","proxyId":"",)"
            R"("browser":"edge","startUrls":[],"locale":"zh-CN","windowWidth":1280,)"
            R"("windowHeight":900,"notes":"","tags":[]})");
  in.preferredWebLanguage = "en";
  in.disableWebNotifications = true;
  const std::string text = json::write(json::toValue(in));
  // Once set, the optional members must appear between locale and windowWidth, not at the end.
  EXPECT_NE(text.find(R"("locale":"zh-CN","preferredWebLanguage":"en","disableWebNotifications":true,)"
                      R"("windowWidth")"),
            std::string::npos)
      << text;

  Profile p;
  // Assigns only the configuration part and leaves the profile's own members at their initial
  // values.
  static_cast<ProfileInput&>(p) = in;
  p.id = std::string(32, 'a');
  const std::string profile = json::write(json::toValue(p));
  // Finding id directly after tags shows that the configuration is written first and flat, not as
  // a nested object.
  EXPECT_NE(profile.find(R"("tags":[],"id":")"), std::string::npos) << profile;
  // A missing deletedAt is written as null, while the empty runtime version and notice are left
  // out. The closing brace after pid proves that nothing follows it.
  EXPECT_NE(profile.find(R"("updatedAt":"","deletedAt":null,"status":"stopped","pid":0})"),
            std::string::npos)
      << profile;
}

TEST(NotificationFlagTest, DecodingAdmitsOnlyTheTwoLiterals) {
  const struct {
    std::string body;
    bool ok;
    bool value;
  } cases[] = {
      {R"({"disableWebNotifications":true})", true, true},
      {R"({"disableWebNotifications": false })", true, false},
      {R"({"disableWebNotifications":1})", false, false},
      {R"({"disableWebNotifications":"true"})", false, false},
      {R"({"disableWebNotifications":null})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = json::parse(c.body);
    // All bodies are valid JSON, so a refusal in this loop comes from decoding the member and not
    // from the parser.
    ASSERT_TRUE(v);
    ProfileInput in;
    auto r = json::decodeInto(*v, in);
    EXPECT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_EQ(bool(in.disableWebNotifications), c.value);
    } else {
      const apiError* e = findApiError(r.error());
      // The decoder has to pass on the flag's own error, so the pointer is checked before its
      // message is read.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Message, "网站通知设置必须为布尔值");
    }
  }
  // These go straight to UnmarshalJSON, which takes raw text: outer white space is allowed, but
  // capitals, quotes, digits and empty text are not.
  const struct {
    std::string raw;
    bool ok;
  } raws[] = {{" true\n", true}, {"false", true}, {"True", false}, {"\"false\"", false}, {"0", false}, {"", false}};
  for (const auto& c : raws) {
    notificationFlag flag;
    EXPECT_EQ(bool(flag.UnmarshalJSON(c.raw)), c.ok) << c.raw;
  }
}

TEST(WebNotificationsConfigTest, MemberCheck) {
  constexpr std::string_view memberMsg = "网站通知字段无法完整认证，未采用该配置";
  constexpr std::string_view configMsg = "环境或模板配置无法完整认证";
  // The long s, bytes C5 BF, is U+017F and folds onto s. Its literal is split in two because the a
  // and b that follow are hexadecimal digits and would be read as part of the escape. The nested
  // row shows that only top-level members count, and the last three that migration mode refuses
  // the member in any spelling but accepts a record without it.
  const struct {
    std::string raw;
    bool migration;
    std::string_view message;
  } cases[] = {
      {R"({"disableWebNotifications":true})", false, ""},
      {R"({"name":"x"})", false, ""},
      {R"({"nested":{"disableWebNotifications":1,"DisableWebNotifications":2}})", false, ""},
      {R"({"DisableWebNotifications":true})", false, memberMsg},
      {"{\"di\xc5\xbf" "ableWebNotifications\":true}", false, memberMsg},  // long s folds onto s
      {R"({"disableWebNotifications":true,"disableWebNotifications":true})", false, memberMsg},
      {R"({"disableWebNotifications":1})", false, "网站通知设置必须为布尔值"},
      {R"([{"disableWebNotifications":true}])", false, configMsg},
      {R"({"a":1} x)", false, configMsg},
      {R"({"a":)", false, configMsg},
      {R"({"disableWebNotifications":true})", true, memberMsg},
      {R"({"DISABLEWEBNOTIFICATIONS":false})", true, memberMsg},
      {R"({"name":"x"})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Goes through the text entry point, so trailing or cut-off JSON is covered together with the
    // member rules.
    EXPECT_EQ(outcome(validateWebNotificationsConfig(c.raw, c.migration)), c.message);
  }
}

TEST(PreferredWebLanguageTest, Tags) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{"", true},         {"en", true},        {"zh-CN", true},   {"zh-Hans-CN", true},
               {"fil", true},      {"zh_CN", false},    {"e", false},      {"zh-Hans-CN-x1", false},
               {"engl", false},    {"zh-", false},      {"zh-C", false},   {"zh-abcdefghi", false},
               {"-CN", false},     {"zh--CN", false}};
  for (const auto& c : cases) EXPECT_EQ(validPreferredWebLanguage(c.text), c.ok) << c.text;
}

TEST(NormalizeGroupTest, RulesAndMessages) {
  const struct {
    std::string name;
    std::string color;
    std::optional<int64_t> sortOrder;
    std::string_view message;
    // Read only for accepted rows, so refused rows leave it empty.
    std::string wantColor;
  } cases[] = {
      {" g ", "", std::nullopt, "", "#4f6bff"},
      {"g", "#ABCDEF", 1000000, "", "#ABCDEF"},
      {"g", "#abcdeg", std::nullopt, "颜色格式须为 #RRGGBB", ""},
      {"g", "abcdef", std::nullopt, "颜色格式须为 #RRGGBB", ""},
      {"g", "", 1000001, "分组排序须为 -1000000 至 1000000 的整数", ""},
      {"g", "", -1000001, "分组排序须为 -1000000 至 1000000 的整数", ""},
      {" ", "", std::nullopt, "分组名称须为 1–60 字符", ""},
      {repeat("组", 61), "", std::nullopt, "分组名称须为 1–60 字符", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.color);
    // Relies on the declared member order of GroupInput: name, color, sortOrder.
    GroupInput in{c.name, c.color, c.sortOrder};
    EXPECT_EQ(outcome(normalize(in)), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(in.color, c.wantColor);
      EXPECT_EQ(in.name, trimSpace(c.name));
      // An order that was not given must stay absent and must not turn into 0.
      EXPECT_EQ(in.sortOrder, c.sortOrder);
    }
  }
  GroupInput absent{"g", "", std::nullopt};
  ASSERT_TRUE(normalize(absent));
  // The absent order disappears from the JSON, so a reader can tell it from an explicit 0.
  EXPECT_EQ(json::write(json::toValue(absent)), R"({"name":"g","color":"#4f6bff"})");
}

TEST(NormalizeProxyTest, RulesAndMessages) {
  const std::string hostMsg = "代理主机须为合法 IP 或域名，不含协议和路径";
  // Refused rows break one rule each, so the message does not depend on the order of the checks.
  // The bracketed and zone-suffixed addresses fail both as an IP address and as a host name, and
  // the colon in a username passes for socks5 but not for http.
  const struct {
    std::string scheme;
    std::string host;
    int64_t port;
    std::string username;
    std::string password;
    bool clear;
    std::string message;
  } cases[] = {
      {" HTTP ", "example.com", 8080, "", "", false, ""},
      {"http", "::1", 1, "", "", false, ""},
      {"socks5", "10.0.0.1", 65535, "a:b", "p", false, ""},
      {"ftp", "example.com", 1, "", "", false, "代理协议仅支持 http、https、socks5"},
      {"http", "[::1]", 1, "", "", false, hostMsg},
      {"http", "fe80::1%eth0", 1, "", "", false, hostMsg},
      {"http", "a..b", 1, "", "", false, hostMsg},
      {"http", "http://example.com", 1, "", "", false, hostMsg},
      {"http", "example.com/x", 1, "", "", false, hostMsg},
      {"http", "-a.com", 1, "", "", false, hostMsg},
      {"http", "example.com", 0, "", "", false, "代理端口须为 1–65535"},
      {"http", "example.com", 65536, "", "", false, "代理端口须为 1–65535"},
      {"http", "example.com", 1, "a:b", "p", false, "HTTP 代理用户名不能包含冒号"},
      {"https", "example.com", 1, "u", "", false, "代理用户名和密码须同时填写"},
      {"http", "example.com", 1, "u", std::string(256, 'p'), false, "代理凭据最多 255 字节，不能包含控制字符"},
      {"http", "example.com", 1, "u", "p\r", false, "代理凭据最多 255 字节，不能包含控制字符"},
      {"http", "example.com", 1, "u", "p", true, "不能同时清除并设置代理凭据"},
      {"http", "example.com", 1, "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.host);
    // Spaces are put around the name and host of every row, so the accepted ones also prove the
    // trimming.
    ProxyInput in{" n ", c.scheme, " " + c.host + " ", c.port, c.username, c.password, c.clear};
    EXPECT_EQ(outcome(normalize(in)), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(in.name, "n");
      EXPECT_EQ(in.host, c.host);
      // Only the " HTTP " row changes its scheme; the other accepted rows must come back as given.
      EXPECT_EQ(in.scheme, trimSpace(c.scheme) == "HTTP" ? "http" : c.scheme);
    }
  }
  // Spaces can be a real part of a password, so removing them would change the credentials.
  ProxyInput spaced{"n", "socks5", "h.com", 1, " u ", " p ", false};
  ASSERT_TRUE(normalize(spaced));
  EXPECT_EQ(spaced.username, " u ");  // credentials are never trimmed
}

TEST(ProxyRecordTest, URLAndWireForm) {
  // Built by hand without normalize, because URL() only joins the stored fields and does no
  // checking.
  Proxy p;
  p.scheme = "socks5";
  p.host = "::1";
  p.port = 1080;
  EXPECT_EQ(p.URL(), "socks5://[::1]:1080");
  p.scheme = "http";
  p.host = "example.com";
  p.username = "u";
  p.password = "secret";
  // The credentials are set at this point, and the address must show no trace of them.
  EXPECT_EQ(p.URL(), "http://example.com:1080");
  // Cleared so that the encoding below leaves both out.
  p.username.clear();
  p.password.clear();
  p.id = "i";
  // A false clearCredentials is left out as well, while a false hasCredentials is still written.
  EXPECT_EQ(json::write(json::toValue(p)),
            R"({"name":"","scheme":"http","host":"example.com","port":1080,"id":"i","createdAt":"",)"
            R"("updatedAt":"","hasCredentials":false})");
}

TEST(ValidateSettingsTest, RulesAndMessages) {
  const std::string defaultsMsg = "默认浏览器、语言和窗口尺寸不可为空";
  const std::string resourceMsg = "启动资源策略记录无效，请保留原数据核对；未自动修复";
  // Serves as the resource revision that goes with a non-zero threshold; the row that sets a
  // threshold without one is refused.
  const std::string id(32, 'a');
  const struct {
    std::string label;
    std::function<void(Settings&)> edit;
    std::string message;
    // Zero marks accepted rows, where outcome returns before it looks at the status.
    int status;
  } cases[] = {
      {"the default record", [](Settings&) {}, "", 0},
      {"chrome", [](Settings& s) { s.defaultBrowser = "chrome"; }, "", 0},
      {"chromium", [](Settings& s) { s.defaultBrowser = "chromium"; },
       "默认浏览器须为 Chrome 或 Edge；本地原型内核须在环境或模板中明确选择", 400},
      {"width 0", [](Settings& s) { s.defaultWindowWidth = 0; }, defaultsMsg, 400},
      {"empty locale", [](Settings& s) { s.defaultLocale.clear(); }, defaultsMsg, 400},
      {"bad locale", [](Settings& s) { s.defaultLocale = "x"; }, std::string(localeMsg), 400},
      {"width 639", [](Settings& s) { s.defaultWindowWidth = 639; }, std::string(sizeMsg), 400},
      {"memory 1048577", [id](Settings& s) { s.startupMinAvailableMemoryMiB = 1048577; s.startupResourceRevision = id; }, resourceMsg, 422},
      {"threshold without revision", [](Settings& s) { s.startupMinAvailableDiskMiB = 1; }, resourceMsg, 422},
      {"thresholds with revision", [id](Settings& s) { s.startupMinAvailableDiskMiB = 1048576; s.startupResourceRevision = id; }, "", 0},
      {"empty cache mode", [](Settings& s) { s.cacheCleanupMode.clear(); }, "", 0},
      {"bad cache mode", [](Settings& s) { s.cacheCleanupMode = "weekly"; }, "自动缓存清理模式无效", 400},
      {"media with http", [](Settings& s) { s.cacheCleanupMediaCache = s.cacheCleanupHttpCache = true; },
       "Media Cache 必须单独选择，不能与 HTTP Cache 或 Code Cache 合并", 400},
      {"enabled without a kind", [](Settings& s) { s.cacheCleanupMode = "daily_before_launch"; },
       "启用自动清理时至少选择一种支持的缓存类别", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    c.edit(s);
    // The error code follows from the status: resource members answer 422 with their own code, the
    // rest 400 with the common one.
    EXPECT_EQ(outcome(validate(s), c.status, c.status == 422 ? "startup_resource_settings_invalid" : "invalid_input"),
              c.message);
  }
}

TEST(TrimSpaceTest, UnicodeAndAscii) {
  EXPECT_EQ(trimSpace(" \t\u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(trimSpace("\u3000"), "");
  // The last two bytes are continuation bytes, so this fails if the trim from the end judges
  // single bytes instead of whole characters.
  EXPECT_EQ(trimSpace("环"), "环");
  // The space is removed, and the trim then stops at the malformed byte without dropping or
  // replacing it.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace halvestra
