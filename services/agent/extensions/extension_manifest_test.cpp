/*
 * Checks an extension manifest parser, and the narrower passes that each read a few keys of the
 * same text, against hand-built JSON. Small builders produce repeated, numbered or nested pieces,
 * and manifest() wraps them in a minimal valid object; adapters then turn each parse function into
 * a yes/no check or a JSON record, so that tables of rows can drive them in loops. One rich
 * manifest, which every listed pass must accept, is the base for the malformed texts. Other tables
 * pin limits at n and n + 1, accepted and refused shapes, and fragments of written records. The
 * tests share only constant data, so their order does not matter.
 */
#include "extensions/extension_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/extension_inventory.h"
#include "extensions/extension_projections.h"

namespace halvestra {
namespace {

// Here n counts copies, not bytes: 132 copies of a three-byte character make 396 bytes. The rows
// that limit characters rather than bytes depend on that difference.
std::string rep(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n copies of item joined by commas.
std::string list(const std::string& item, size_t n) {
  // The comma goes in front of every item but the first, so n = 0 gives an empty string and the
  // caller's brackets then enclose an empty array.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// n distinct quoted strings of the given length (the index fills the front).
std::string strings(size_t n, size_t length = 1) {
  // Callers supply the surrounding brackets, and may append a further string after a comma of
  // their own, as the scope row of the limits table does.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    // The larger of the two sizes is used so that resize never cuts the index off, which would
    // make strings repeat. With the default length of 1, index 128 stays "128"; with length 2048,
    // index 2 becomes a 2 followed by 2047 x's.
    s.resize(std::max(length, s.size()), 'x');
    out += (i ? ",\"" : "\"") + s + "\"";
  }
  return out;
}

// Numbered keys never repeat within one call. A repeated key would get the text refused for that
// reason instead of for the number of members under test. members(2, "1") gives "m0":1,"m1":1, and
// the caller adds the braces.
std::string members(size_t n, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + value;
  return out;
}

// nested(3) is [[[]]], so levels is the number of arrays open at the deepest point, not counting
// the object that holds them.
std::string nested(size_t levels) { return rep("[", levels) + rep("]", levels); }

// The argument is one or more complete members without a leading comma. It must not hold a
// top-level name or version unless a refusal is wanted, because both are already present and a
// repeated key is refused.
std::string manifest(const std::string& extra) {
  return R"({"name":"Ext","version":"1.2.3")" + (extra.empty() ? "" : "," + extra) + "}";
}

bool accepts(const std::function<bool(std::string_view)>& pass, const std::string& text) { return pass(text); }

using Pass = std::function<bool(std::string_view)>;
// The parse functions return different record types, so they cannot share one table as they are.
// Keeping only has_value() gives them all the signature of Pass. The lambda holds f by value,
// because it outlives this call.
template <class F>
Pass passOf(F f) {
  return [f](std::string_view b) { return f(b).has_value(); };
}

// A pass's record as JSON, or none when it refuses.
template <class F>
std::function<std::optional<json::Value>(std::string_view)> asValue(F f) {
  // The return type is spelled out because the two return statements have different types,
  // std::nullopt and a JSON value, from which a lambda cannot deduce one.
  return [f](std::string_view b) -> std::optional<json::Value> {
    auto r = f(b);
    if (!r) return std::nullopt;
    return json::toValue(*r);
  };
}

// The name labels failures, and it also selects behaviour: the lone surrogate check compares it
// with "manifest" to find the one pass that answers differently.
struct NamedPass {
  std::string name;
  Pass run;
};

// A pass added here is run against the rich manifest, each mutation and the edge text, so the rich
// manifest should gain a valid declaration for it as well. Renaming the "manifest" entry would
// break the lone surrogate check.
const std::vector<NamedPass>& everyPass() {
  static const std::vector<NamedPass> passes = {
      {"manifest", passOf(parseExtensionManifest)},
      {"themeDeclaration", passOf(parseExtensionManifestThemeDeclaration)},
      {"themeSections", passOf(parseExtensionManifestThemeSections)},
      {"version", passOf(parseExtensionManifestVersion)},
      {"shortName", passOf(parseExtensionManifestShortName)},
      {"homepage", passOf(parseExtensionManifestHomepageURL)},
      {"incognito", passOf(parseExtensionManifestIncognito)},
      {"defaultLocale", passOf(parseExtensionManifestDefaultLocale)},
      {"actionTitles", passOf(parseExtensionManifestActionTitles)},
      {"iconKeys", passOf(parseExtensionManifestIconKeys)},
      {"actionIcons", passOf(parseExtensionManifestActionIcons)},
      {"actionPopups", passOf(parseExtensionManifestActionPopups)},
      {"optionsPages", passOf(parseExtensionManifestOptionsPages)},
      {"overrides", passOf(parseExtensionManifestChromeURLOverrides)},
      {"sidePanel", passOf(parseExtensionManifestSidePanel)},
      {"devtools", passOf(parseExtensionManifestDevtoolsPage)},
      {"background", passOf(parseExtensionManifestBackground)},
      {"commands", passOf(parseExtensionManifestCommands)},
      {"omnibox", passOf(parseExtensionManifestOmnibox)},
      {"offline", passOf(parseExtensionManifestOfflineEnabled)},
      {"updateUrl", passOf(parseExtensionManifestUpdateURL)},
      {"war", passOf(parseExtensionManifestWebAccessibleResources)},
      {"csp", passOf(parseExtensionManifestContentSecurityPolicy)},
      {"sandbox", passOf(parseExtensionManifestSandbox)},
      {"storage", passOf(parseExtensionManifestManagedStorage)},
      {"settingsOverrides", passOf(parseExtensionManifestSettingsOverrides)},
      {"externallyConnectable", passOf(parseExtensionManifestExternallyConnectable)},
      {"oauth2", passOf(parseExtensionManifestOAuth2)},
      {"key", passOf(parseExtensionManifestKey)},
      {"coop", passOf(parseExtensionManifestCrossOriginOpenerPolicy)},
      {"coep", passOf(parseExtensionManifestCrossOriginEmbedderPolicy)},
  };
  // The table is a function-local static, built on the first call, so the returned reference stays
  // valid in the nested loops that call this function again for each mutation.
  return passes;
}

// A manifest that declares something for every pass.
const std::string kRich = manifest(
    R"("manifest_version":3,"short_name":"E","homepage_url":"https://e.test/","incognito":"split",)"
    R"("default_locale":"en","action":{"default_title":"T","default_icon":{"16":"a.png","32":"b.png"},)"
    R"("default_popup":"p.html"},"icons":{"48":"i.png"},"options_ui":{"page":"o.html","open_in_tab":true},)"
    R"("chrome_url_overrides":{"newtab":"n.html"},"side_panel":{"default_path":"s.html"},"devtools_page":"d.html",)"
    R"("background":{"service_worker":"sw.js","type":"module"},"commands":{"go":{"suggested_key":{"default":"Ctrl+G"},)"
    R"("description":"Go","global":false}},"omnibox":{"keyword":"e"},"offline_enabled":true,"update_url":"https://u/",)"
    R"("web_accessible_resources":[{"resources":["r.png"],"matches":["<all_urls>"]}],)"
    R"("content_security_policy":{"extension_pages":"script-src 'self'"},"sandbox":{"pages":["s.html"]},)"
    R"("storage":{"managed_schema":"m.json"},"chrome_settings_overrides":{"homepage":"https://h/"},)"
    R"("externally_connectable":{"ids":["x"]},"oauth2":{"client_id":"c","scopes":["s"]},"key":"K",)"
    R"("cross_origin_opener_policy":{"value":"same-origin"},"cross_origin_embedder_policy":{"value":"require-corp"},)"
    R"("theme":{"colors":{"frame":[1,2,3]}},"permissions":["storage"],"content_scripts":[{"matches":["<all_urls>"]}],)"
    R"("author":{"email":"a@b"},"file_handlers":[{"action":"/a","name":"n","accept":{"text/plain":".txt"}}])");

// The narrow passes must refuse the whole text for a defect anywhere in it, even in a key they do
// not read. For this reason most mutations hide the defect under "zz", a key outside those the
// rich manifest declares.
TEST(ExtensionManifestPasses, EveryPassRefusesAMutatedManifest) {
  // This has to hold before the refusals below mean anything: a pass that refused the unchanged
  // manifest would also refuse each mutation, whatever the mutation did.
  for (const auto& p : everyPass()) EXPECT_TRUE(p.run(kRich)) << p.name << " refuses the rich manifest";
  // Drops the outer braces, leaving the member list, so that a mutation can append a member and
  // close the object again. Starting at index 1 and taking size - 2 characters removes exactly the
  // first and the last.
  const std::string body = kRich.substr(1, kRich.size() - 2);
  struct Mutation {
    std::string name;
    std::string text;
  };
  const std::vector<Mutation> mutations = {
      {"repeated top-level name", "{" + body + R"(,"name":"Ext"})"},
      {"repeated name via an escape", "{" + body + R"(,"n\u0061me":"Ext"})"},
      {"repeated name deep in an unread value", "{" + body + R"(,"zz":[{"a":{"b":1,"b":2}}]})"},
      {"one level too deep", "{" + body + R"(,"zz":)" + nested(65) + "}"},
      {"10,001 elements", "{" + body + R"(,"zz":[)" + list("0", 10001) + "]}"},
      {"10,001 members", "{" + body + R"(,"zz":{)" + members(10001, "0") + "}}"},
      {"trailing value", kRich + " {}"},
      {"trailing comma", kRich + ","},
      {"byte-order mark", "\xEF\xBB\xBF" + kRich},
      {"bad UTF-8", "{" + body + ",\"zz\":\"\xC3\x28\"}"},
      {"top-level array", "[" + kRich + "]"},
      {"truncated", kRich.substr(0, kRich.size() - 1)},
  };
  // Every mutation meets every pass, so one pass that skipped a shared check would show up here by
  // its own name.
  for (const auto& m : mutations) {
    for (const auto& p : everyPass()) EXPECT_FALSE(p.run(m.text)) << p.name << " takes: " << m.name;
  }
  // A lone surrogate escape: every whole-text pass refuses it; the main pass only where one of
  // the keys whose declarations it counts is present.
  const std::string lone = manifest(R"("zz":"\ud800")");
  // The expected answer is itself a comparison: true for the main pass and false for the others.
  // This text has only a name, a version and "zz", so nothing in it triggers the main pass's
  // escape check.
  for (const auto& p : everyPass()) EXPECT_EQ(p.run(lone), p.name == "manifest") << p.name;
  // The same kind of defect on top of the rich member list, which does declare such keys, makes
  // the main pass refuse too. Here it is a low surrogate with no high one before it.
  EXPECT_FALSE(parseExtensionManifest("{" + body + R"(,"zz":"\udc00"})"));
  // The limits that every pass shares hold exactly at their edge.
  const std::string edge = "{" + body + R"(,"zz":)" + nested(64) + R"(,"zy":[)" + list("0", 10000) + "]}";
  // One text holds both extremes, 64 nested arrays and an array of 10,000 zeros, which shows that
  // reaching one limit does not use up the other.
  for (const auto& p : everyPass()) EXPECT_TRUE(p.run(edge)) << p.name;
}

TEST(ExtensionTokenHelpers, ChecksAnswerAtTheirEdges) {
  struct Case {
    std::string text;
    bool version;
  };
  // A version is one to four runs of digits joined by single dots, with no dot at either end. The
  // last two rows show that the length of the whole text is limited to 32 bytes, and that a single
  // part may fill all of it, so this check sets no small numeric bound on a part.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"1.2.3.4", true},
                                         {"1.2.3.4.5", false},
                                         {".1", false},
                                         {"1.", false},
                                         {"1..2", false},
                                         {"a1", false},
                                         {"", false},
                                         {rep("1", 32), true},
                                         {rep("1", 33), false}}) {
    EXPECT_EQ(validExtensionInventoryVersion(c.text), c.version) << c.text;
  }
  struct Escape {
    std::string raw;
    bool ok;
  };
  // The input is raw JSON text with its quotes, not a decoded string. A high surrogate must be
  // followed at once by an escaped low one: d83d with de00 passes, while d800 with 0041 does not,
  // since 0041 is an ordinary letter. The row made of a quote and a backslash ends in the middle
  // of an escape. The last row passes because escapes are judged only inside quotes.
  for (const Escape& e : std::vector<Escape>{{R"("\ud83d\ude00")", true},
                                             {R"("\/")", true},
                                             {R"("\ud800")", false},
                                             {R"("\udc00")", false},
                                             {R"("\ud800\u0041")", false},
                                             {R"("\q")", false},
                                             {R"("\u12")", false},
                                             {"\"\\", false},
                                             {R"(\ud800 outside a string)", true}}) {
    EXPECT_EQ(validExtensionInventoryUnicodeEscapes(e.raw), e.ok) << e.raw;
  }
  // The budget starts at 0 and a 2048-byte string still passes, so it stands for what has been
  // used, not for what is left.
  int64_t budget = 0;
  EXPECT_TRUE(validExtensionInventoryDeclaration(rep("a", 2048), budget));
  // One byte too long, empty, a tab, the DEL character, and C2 85, which is the UTF-8 form of the
  // control character U+0085. The last one shows that control characters above the ASCII range are
  // refused as well.
  for (std::string bad : {rep("a", 2049), std::string(), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\xC2\x85")}) {
    // Resetting the budget for each string lets it be judged alone. Otherwise, a refusal could
    // come from what earlier strings had used.
    budget = 0;
    EXPECT_FALSE(validExtensionInventoryDeclaration(bad, budget)) << bad.size();
  }
}

// A limit of a manifest: the text built at n must pass and at n + 1 must fail.
struct Limit {
  // Appears in the failure message together with the n that was tried, since the built text may
  // run to hundreds of kilobytes.
  std::string name;
  // Called with n and then with n + 1, so it must give a well-formed text for both. Several
  // builders subtract a fixed amount from n, and as size_t is unsigned, a smaller n would wrap
  // around to a huge length.
  std::function<std::string(size_t)> build;
  // The largest accepted amount. Its unit depends on the row: bytes, characters, entries or levels
  // of nesting.
  size_t n;
  // Rows that leave this out test the main parser. A row about a key that another pass reads has
  // to name that pass.
  Pass pass = passOf(parseExtensionManifest);
};

TEST(ExtensionManifestLimits, EachLimitHoldsAtNAndFailsAtNPlusOne) {
  // Sends the text through the inventory item builder with a fixed, minimal preference, so that
  // the manifest text is the only thing that varies between calls.
  const Pass items = passOf([](std::string_view b) {
    return buildExtensionInventoryItem(extensionInventoryPreference{"a", "", false, "", false, "unresolved"}, b);
  });
  // Character limits are tested with multi-byte characters to tell them from byte limits: 132
  // three-byte characters in a description are 396 bytes and still pass. Depth depends on the
  // place: an unknown top-level member may nest 64 arrays, but one inside a content script only
  // 63. Rows built from identical items show that repeats count towards a limit like any other
  // entry.
  const std::vector<Limit> limits = {
      {"skip depth", [](size_t n) { return manifest(R"("zz":)" + nested(n)); }, 64},
      {"skip elements", [](size_t n) { return manifest(R"("zz":[)" + list("1", n) + "]"); }, 10000},
      {"skip members", [](size_t n) { return manifest(R"("zz":{)" + members(n, "1") + "}"); }, 10000},
      {"permissions", [](size_t n) { return manifest(R"("permissions":[)" + strings(n) + "]"); }, 128},
      {"host permissions", [](size_t n) { return manifest(R"("host_permissions":[)" + strings(n) + "]"); }, 128},
      {"declared string bytes",
       [](size_t n) { return manifest(R"("permissions":[")" + rep("a", n) + "\"]"); }, 2048},
      {"declaration budget",
       [](size_t n) {
         // The budget is shared between lists. At 8192, three permissions of 2048 bytes use 6144,
         // and the optional permission fills the remaining 2048. The builder needs n to be at
         // least 6144.
         return manifest(R"("permissions":[)" + strings(3, 2048) + R"(],"optional_permissions":[")" +
                         rep("b", n - 3 * 2048) + "\"]");
       },
       8192},
      {"content scripts",
       [](size_t n) { return manifest(R"("content_scripts":[)" + list(R"({"matches":[]})", n) + "]"); }, 128},
      {"script match patterns",
       [](size_t n) { return manifest(R"("content_scripts":[{"matches":[)" + strings(n) + "]}]"); }, 128},
      {"script js files",
       [](size_t n) { return manifest(R"("content_scripts":[{"matches":[],"js":[)" + strings(n) + "]}]"); }, 128},
      {"script unknown member depth",
       [](size_t n) { return manifest(R"("content_scripts":[{"matches":[],"zz":)" + nested(n) + "}]"); }, 63},
      {"rule resources",
       [](size_t n) {
         return manifest(R"("declarative_net_request":{"rule_resources":[)" + list(R"({"enabled":true})", n) + "]}");
       },
       128},
      {"voices",
       [](size_t n) { return manifest(R"("tts_engine":{"voices":[)" + list(R"({"voice_name":"v"})", n) + "]}"); },
       128},
      {"event types",
       [](size_t n) {
         // There are six distinct kinds, so the seventh entry has to repeat one, and a repeat is
         // refused. The array has exactly the n + 1 = 7 entries the loop can ask for; a larger n
         // would read past its end.
         const std::vector<std::string> kinds = {"start", "word", "sentence", "marker", "end", "error", "start"};
         std::string e;
         for (size_t i = 0; i < n; ++i) e += (i ? ",\"" : "\"") + kinds[i] + "\"";
         return manifest(R"("tts_engine":{"voices":[{"voice_name":"v","event_types":[)" + e + "]}]}");
       },
       6},
      {"legacy MIME types", [](size_t n) { return manifest(R"("mime_types":[)" + strings(n) + "]"); }, 128},
      {"MIME handler members",
       [](size_t n) {
         std::string m;
         // The types are numbered because a repeated type is refused, and each has a handler_url
         // because a type without one is refused too.
         for (size_t i = 0; i < n; ++i) m += (i ? ",\"t" : "\"t") + std::to_string(i) + R"(":{"handler_url":"h"})";
         return manifest(R"("mime_types_handler":{)" + m + "}");
       },
       128},
      {"export allowlist",
       [](size_t n) { return manifest(R"("export":{"allowlist":[)" + list("\"" + rep("a", 32) + "\"", n) + "]}"); },
       128},
      {"imports", [](size_t n) { return manifest(R"("import":[)" + list(R"({"id":")" + rep("b", 32) + "\"}", n) + "]"); },
       128},
      {"requirement features",
       [](size_t n) { return manifest(R"("requirements":{"3D":{"features":[)" + list(R"("webgl")", n) + "]}}"); },
       128},
      {"file handlers",
       [](size_t n) {
         // This is the smallest accepted handler: the accept member may be empty but not left out.
         return manifest(R"("file_handlers":[)" + list(R"({"action":"a","name":"n","accept":{}})", n) + "]");
       },
       128},
      {"icons per handler",
       [](size_t n) {
         return manifest(R"("file_handlers":[{"action":"a","name":"n","accept":{},"icons":[)" +
                         list(R"({"src":"i"})", n) + "]}]");
       },
       16},
      {"icons per manifest",
       [](size_t n) {
         std::string handlers;
         // Spreads the icons over handlers of at most 16, the limit for a single handler. For 128
         // that makes eight full handlers; for 129 a ninth handler holds one icon, so no handler
         // is over its own limit and only the total for the manifest is exceeded.
         for (size_t left = n, i = 0; left > 0; ++i) {
           const size_t here = std::min<size_t>(16, left);
           left -= here;
           handlers += (i ? "," : "") + std::string(R"({"action":"a","name":"n","accept":{},"icons":[)") +
                       list(R"({"src":"i"})", here) + "]}";
         }
         return manifest(R"("file_handlers":[)" + handlers + "]");
       },
       128},
      {"accept members",
       [](size_t n) {
         std::string m;
         // Each accept member maps to an empty array, so the separate limit on extension values is
         // not touched while the members are counted.
         for (size_t i = 0; i < n; ++i) m += (i ? ",\"t" : "\"t") + std::to_string(i) + R"(":[])";
         return manifest(R"("file_handlers":[{"action":"a","name":"n","accept":{)" + m + "}}]");
       },
       128},
      {"extension values",
       [](size_t n) {
         // All values sit under one accept member and are the same ".x", so this row reaches the
         // value limit with a member count of one.
         return manifest(R"("file_handlers":[{"action":"a","name":"n","accept":{"t":[)" + list(R"(".x")", n) +
                         "]}}]");
       },
       128},
      {"input components",
       [](size_t n) { return manifest(R"("input_components":[)" + list(R"({"name":"c"})", n) + "]"); }, 128},
      {"component languages",
       [](size_t n) { return manifest(R"("input_components":[{"name":"c","language":[)" + strings(n) + "]}]"); },
       128},
      {"name bytes", [](size_t n) { return R"({"version":"1","name":")" + rep("a", n) + "\"}"; }, 256},
      {"name characters in the item",
       [](size_t n) { return R"({"version":"1","name":")" + rep("\xC3\xA9", n) + "\"}"; }, 128, items},
      {"description characters",
       [](size_t n) { return manifest(R"("description":")" + rep("\xE4\xB8\xAD", n) + "\""); }, 132},
      {"version name characters",
       [](size_t n) { return manifest(R"("version_name":")" + rep("\xC3\xA9", n) + "\""); }, 128},
      {"minimum browser version bytes",
       [](size_t n) { return manifest(R"("minimum_chrome_version":")" + rep("1", n) + "\""); }, 64},
      {"manifest bytes",
       [](size_t n) {
         // manifest() appends its closing brace right after the opening quote of "zz", so that
         // brace becomes the first character of the string value. The text is still open here and
         // is closed on the next line.
         std::string m = manifest(R"("zz":")");
         // The text so far is 39 bytes, and the closing quote and brace add 2. For n = 262144 the
         // padding is therefore 262103 bytes, and the result is exactly n bytes long.
         m += rep("a", n - m.size() - 2) + "\"}";
         return m;
       },
       262144, passOf(parseExtensionManifestThemeDeclaration)},
      {"theme section members",
       [](size_t n) { return manifest(R"("theme":{"colors":{)" + members(n, "[0,0,0]") + "}}"); }, 128,
       passOf(parseExtensionManifestThemeSections)},
      {"short name characters", [](size_t n) { return manifest(R"("short_name":")" + rep("a", n) + "\""); }, 128,
       passOf(parseExtensionManifestShortName)},
      {"incognito bytes", [](size_t n) { return manifest(R"("incognito":")" + rep("a", n) + "\""); }, 64,
       passOf(parseExtensionManifestIncognito)},
      {"icon keys", [](size_t n) { return manifest(R"("icons":{)" + members(n, "\"i\"") + "}"); }, 16,
       passOf(parseExtensionManifestIconKeys)},
      {"icon key bytes", [](size_t n) { return manifest(R"("icons":{")" + rep("1", n) + R"(":"i"})"); }, 16,
       passOf(parseExtensionManifestIconKeys)},
      {"action icon keys",
       [](size_t n) { return manifest(R"("action":{"default_icon":{)" + members(n, "\"i\"") + "}}"); }, 16,
       passOf(parseExtensionManifestActionIcons)},
      {"path bytes", [](size_t n) { return manifest(R"("devtools_page":")" + rep("a", n) + "\""); }, 4096,
       passOf(parseExtensionManifestDevtoolsPage)},
      {"background scripts",
       [](size_t n) { return manifest(R"("background":{"scripts":[)" + strings(n) + "]}"); }, 128,
       passOf(parseExtensionManifestBackground)},
      {"commands", [](size_t n) { return manifest(R"("commands":{)" + members(n, "{}") + "}"); }, 128,
       passOf(parseExtensionManifestCommands)},
      {"command members", [](size_t n) { return manifest(R"("commands":{"c":{)" + members(n, "1") + "}}"); },
       10000, passOf(parseExtensionManifestCommands)},
      {"suggested key members",
       [](size_t n) { return manifest(R"("commands":{"c":{"suggested_key":{)" + members(n, "\"k\"") + "}}}"); },
       10000, passOf(parseExtensionManifestCommands)},
      {"manifest key bytes", [](size_t n) { return manifest(R"("key":")" + rep("a", n) + "\""); }, 8192,
       passOf(parseExtensionManifestKey)},
      {"string policy bytes",
       [](size_t n) { return manifest(R"("content_security_policy":")" + rep("a", n) + "\""); }, 8192,
       passOf(parseExtensionManifestContentSecurityPolicy)},
      {"policy object bytes",
       [](size_t n) {
         // The limit covers both policies together: 4096 bytes in each pass, while 4096 and 4097
         // make 8193 and fail.
         return manifest(R"("content_security_policy":{"extension_pages":")" + rep("a", 4096) + R"(","sandbox":")" +
                         rep("b", n - 4096) + "\"}");
       },
       8192, passOf(parseExtensionManifestContentSecurityPolicy)},
      {"sandbox pages", [](size_t n) { return manifest(R"("sandbox":{"pages":[)" + strings(n) + "]}"); }, 128,
       passOf(parseExtensionManifestSandbox)},
      {"startup pages",
       [](size_t n) { return manifest(R"("chrome_settings_overrides":{"startup_pages":[)" + strings(n) + "]}"); },
       128, passOf(parseExtensionManifestSettingsOverrides)},
      {"connectable ids and matches",
       [](size_t n) {
         // Ids and matches draw on one shared limit: 100 ids leave room for 28 matches, and a 29th
         // fails although neither list is near 128 on its own account.
         return manifest(R"("externally_connectable":{"ids":[)" + strings(100) + R"(],"matches":[)" +
                         strings(n - 100) + "]}");
       },
       128, passOf(parseExtensionManifestExternallyConnectable)},
      {"oauth2 scope bytes",
       [](size_t n) {
         // The scopes add up to n: three of 2048 bytes and one of n - 6144. The client id is 2048
         // bytes as well, and the text still passes at 8192, so the id is not counted with the
         // scopes.
         return manifest(R"("oauth2":{"client_id":")" + rep("c", 2048) + R"(","scopes":[)" + strings(3, 2048) +
                         ",\"" + rep("s", n - 3 * 2048) + "\"]}");
       },
       8192, passOf(parseExtensionManifestOAuth2)},
      {"web accessible strings",
       [](size_t n) {
         // The single match counts along with the resources, so 127 resources and one match reach
         // the limit of 128.
         return manifest(R"("web_accessible_resources":[{"resources":[)" + strings(n - 1) +
                         R"(],"matches":["m"]}])");
       },
       128, passOf(parseExtensionManifestWebAccessibleResources)},
      {"web accessible rules",
       [](size_t n) {
         // Both lists are empty, so the rules add no strings and only their number is tested. An
         // empty extension_ids list is enough here in place of matches.
         return manifest(R"("web_accessible_resources":[)" + list(R"({"resources":[],"extension_ids":[]})", n) + "]");
       },
       128, passOf(parseExtensionManifestWebAccessibleResources)},
  };
  for (const Limit& l : limits) {
    // The built string is a temporary, while the pass takes a view of it. The string lives until
    // the whole expression ends, so the view stays valid during the call.
    EXPECT_TRUE(l.pass(l.build(l.n))) << l.name << " at " << l.n;
    EXPECT_FALSE(l.pass(l.build(l.n + 1))) << l.name << " at " << l.n + 1;
  }
}

TEST(ExtensionManifestParser, ShapesAndTheirRefusals) {
  struct Case {
    std::string extra;
    bool ok;
  };
  // Some rules need two keys. Export and import exclude each other in either order. A string
  // mime_types_handler needs a mime_types list beside it, while the object form is refused with
  // one. A sample rate needs a buffer size, must be written as a plain integer, and 2147483648 is
  // one more than a signed 32-bit integer holds. In an import's minimum version, a part may go up
  // to 4294967295, and a leading zero is refused in the first part but accepted in a later one.
  const std::vector<Case> cases = {
      {R"("name":"")", false},  // replaces nothing: repeated name
      {R"("export":{},"import":[])", false},
      {R"("import":[],"export":{})", false},
      {R"("mime_types_handler":"h")", false},
      {R"("mime_types":[],"mime_types_handler":"h")", true},
      {R"("mime_types":[],"mime_types_handler":{})", false},
      {R"("mime_types_handler":{},"mime_types":[])", false},
      {R"("mime_types_handler":{"t":{}})", false},
      {R"("mime_types_handler":{"t":{"handler_url":"h"},"t":{"handler_url":"h"}})", false},
      {R"("version_name":"a\tb")", false},
      {R"("version_name":"")", true},
      {R"("author":"a")", false},
      {R"("author":{"name":"x"})", false},
      {R"("declarative_net_request":{"rule_resources":[],"x":1})", false},
      {R"("declarative_net_request":{"rule_resources":[{"enabled":"yes"}]})", false},
      {R"("tts_engine":{"voices":[{"gender":"male"}]})", false},
      {R"("tts_engine":{"voices":[{"voice_name":"v","gender":"Male"}]})", false},
      {R"("tts_engine":{"voices":[{"voice_name":"v","event_types":["start","start"]}]})", false},
      {R"("tts_engine":{"sample_rate":1,"buffer_size":-1})", true},
      {R"("tts_engine":{"sample_rate":1})", false},
      {R"("tts_engine":{"sample_rate":1.5,"buffer_size":1})", false},
      {R"("tts_engine":{"sample_rate":1e2,"buffer_size":1})", false},
      {R"("tts_engine":{"sample_rate":2147483648,"buffer_size":1})", false},
      {R"("export":{"allowlist":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]})", false},
      {R"("import":[{"minimum_version":"1"}])", false},
      {R"("import":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","minimum_version":"1.05"}])", true},
      {R"("import":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","minimum_version":"01.5"}])", false},
      {R"("import":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","minimum_version":"1..2"}])", false},
      {R"("import":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","minimum_version":"4294967295"}])", true},
      {R"("import":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","minimum_version":"4294967296"}])", false},
      {R"("requirements":{"3D":{"features":["WEBGL"]}})", false},
      {R"("requirements":{"2D":{}})", false},
      {R"("file_handlers":[{"action":"a","name":"n"}])", false},
      {R"("file_handlers":[{"action":"a","name":"n","accept":{"t":1}}])", false},
      {R"("file_handlers":[{"action":"a","name":"n","accept":{},"icons":[{"sizes":"1"}]}])", false},
      {R"("file_handlers":[{"action":"a","name":"n","accept":{},"icons":[{"src":"s","x":"1"}]}])", false},
      {R"("input_components":[{"id":"x"}])", false},
      {R"("input_components":[{"name":"c","language":1}])", false},
      {R"("content_scripts":[{"js":["a.js"]}])", false},
      {R"("content_scripts":[{"matches":[],"run_at":"later"}])", false},
      {R"("version":"1.2.3.4.5")", false},
  };
  for (const Case& c : cases) {
    // The version row needs a base without a version, or it would be refused for the repeated key
    // and say nothing about its five parts. The closing quote in the prefix matters: it keeps the
    // version_name rows out of this branch, and they go through manifest() as usual.
    std::string text = c.extra.starts_with("\"version\"") || c.extra.starts_with("\"name\"")
                           ? R"({"name":"Ext",)" + c.extra + "}"
                           : manifest(c.extra);
    // The name row gets a version too, so that the repeated name is the only thing wrong with its
    // text.
    if (c.extra.starts_with("\"name\"")) text = R"({"name":"Ext","version":"1",)" + c.extra + "}";
    EXPECT_EQ(parseExtensionManifest(text).has_value(), c.ok) << text;
  }
}

TEST(ExtensionManifestParser, CountsWhatTheManifestDeclares) {
  auto bare = parseExtensionManifest(manifest(""));
  // The lines after this one dereference the result, so the test has to stop here when the parse
  // fails.
  ASSERT_TRUE(bare);
  // Searching the written record covers the present flags of all nested declarations at once, so a
  // declaration type added later is checked without a new line here.
  EXPECT_EQ(json::write(json::toValue(bare->declarations)).find("\"present\":true"), std::string::npos);
  EXPECT_EQ(bare->descriptionStatus, "absent");
  EXPECT_EQ(bare->declarations.mimeTypesHandler.format, "absent");

  // Two content scripts are declared. The first sets most members and the second only matches and
  // world, so the counters for declared and undeclared members can be told apart below.
  auto m = parseExtensionManifest(manifest(
      R"("description":"__MSG_desc__","content_scripts":[{"matches":["a"],"run_at":"document_end","all_frames":true,)"
      R"("exclude_matches":[],"js":["x","y"]},{"matches":["b"],"world":"MAIN"}],)"
      R"("requirements":{"3D":{"features":["webgl","webgl","css3d"]}},)"
      R"("tts_engine":{"voices":[{"voice_name":"","lang":"en","event_types":["end","error"]}]},)"
      R"("mime_types":["a","a",""],"mime_types_handler":"")"));
  ASSERT_TRUE(m);
  // A __MSG_ placeholder refers to a locale message, which the manifest alone cannot supply. The
  // status records this, and the description is left empty instead of carrying the placeholder.
  EXPECT_EQ(m->descriptionStatus, "localized_unresolved");
  EXPECT_EQ(m->description, "");
  const auto& d = m->declarations;
  // There is one inner list per content script, in declaration order, so the patterns of different
  // scripts are not merged.
  EXPECT_EQ(d.contentScriptMatches.values, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(d.contentScriptRunAt.documentEndCount, 1);
  // The second script has no run_at. It is counted as undeclared and not as one of the named
  // values.
  EXPECT_EQ(d.contentScriptRunAt.undeclaredCount, 1);
  EXPECT_EQ(d.contentScriptAllFrames.trueCount, 1);
  EXPECT_EQ(d.contentScriptWorld.mainCount, 1);
  // The first script's empty exclude_matches list is counted as empty, which is a different thing
  // from leaving the member out.
  EXPECT_EQ(d.contentScriptExcludeMatches.emptyCount, 1);
  EXPECT_EQ(d.contentScriptFiles.jsFileCount, 2);
  EXPECT_EQ(d.contentScriptFiles.jsUndeclaredCount, 1);
  // Features are counted with repeats: webgl, webgl and css3d give 3 in total, 2 of them webgl.
  EXPECT_EQ(d.requirements.featuresCount, 3);
  EXPECT_EQ(d.requirements.webglFeatureCount, 2);
  EXPECT_EQ(d.ttsEngine.voiceNameEmptyCount, 1);
  EXPECT_EQ(d.ttsEngine.eventTypeCount, 2);
  // The list "a", "a", "" gives 3 entries, as repeats count, and 1 of them is empty.
  EXPECT_EQ(d.mimeTypesHandler.entryCount, 3);
  EXPECT_EQ(d.mimeTypesHandler.emptyEntryCount, 1);
  EXPECT_TRUE(d.mimeTypesHandler.legacyHandlerUrlEmpty);
  EXPECT_EQ(d.mimeTypesHandler.format, "legacy");
}

TEST(ExtensionManifestProjections, ReadTheirKeysByTheirRules) {
  // Each row: a pass, a manifest, whether it passes and (when it does) a fragment of its record.
  struct Case {
    // A key of the run map below, not a name from everyPass(); the two sets of names differ in
    // places, such as "settings" here. An unknown key makes at() throw.
    std::string pass;
    std::string extra;
    bool ok;
    // Matched as plain text in the written JSON, so it depends on the order of the record's
    // members and on output without spaces. Rows that expect a refusal leave it empty, and it is
    // then not looked at.
    std::string fragment;
  };
  // These entries keep the parsed record as JSON instead of a bare yes or no, because the rows
  // also check what was read.
  const std::map<std::string, std::function<std::optional<json::Value>(std::string_view)>> run = {
      {"version", asValue(parseExtensionManifestVersion)},
      {"shortName", asValue(parseExtensionManifestShortName)},
      {"actionIcons", asValue(parseExtensionManifestActionIcons)},
      {"overrides", asValue(parseExtensionManifestChromeURLOverrides)},
      {"actionTitles", asValue(parseExtensionManifestActionTitles)},
      {"commands", asValue(parseExtensionManifestCommands)},
      {"war", asValue(parseExtensionManifestWebAccessibleResources)},
      {"storage", asValue(parseExtensionManifestManagedStorage)},
      {"csp", asValue(parseExtensionManifestContentSecurityPolicy)},
      {"sandbox", asValue(parseExtensionManifestSandbox)},
      {"settings", asValue(parseExtensionManifestSettingsOverrides)},
      {"iconKeys", asValue(parseExtensionManifestIconKeys)},
      {"themeSections", asValue(parseExtensionManifestThemeSections)},
      {"offline", asValue(parseExtensionManifestOfflineEnabled)},
  };
  // A manifest version must be written in plain digits and comes back as a string, so 3.0 and 1e1
  // are refused, while 1e999 passes in a member that is not read. A short name of 86 three-byte
  // characters is refused at 258 bytes although it is under 128 characters, so bytes are limited
  // too. In the row with two commands, only "a" declares a key and a description, so both
  // undeclared counts are 1. Two rules with 2 and 3 resources give 5 entries.
  const std::vector<Case> cases = {
      {"version", R"("manifest_version":3)", true, R"("manifestVersion":"3")"},
      {"version", R"("manifest_version":0)", true, R"("manifestVersion":"0")"},
      {"version", R"("manifest_version":12345678901)", false, ""},
      {"version", R"("manifest_version":3.0)", false, ""},
      {"version", R"("manifest_version":-3)", false, ""},
      {"version", R"("manifest_version":1e1)", false, ""},
      {"version", R"("manifest_version":"3")", false, ""},
      {"version", R"("zz":1e999)", true, R"("manifestVersionPresent":false)"},
      {"shortName", R"("short_name":"__MSG_n__")", true, R"("shortName":"","shortNamePresent":true,"shortNameStatus":"localized_unresolved")"},
      {"shortName", R"("short_name":"")", true, R"("shortNameStatus":"empty")"},
      {"shortName", R"("short_name":"a\u0085")", false, ""},
      {"shortName", "\"short_name\":\"" + rep("\xE4\xB8\xAD", 86) + "\"", false, ""},
      {"actionIcons", R"("action":{"default_icon":""})", true, R"("actionDefaultIconKind":"string","actionDefaultIconPresent":true,"actionDefaultIconKeys":[])"},
      {"actionIcons", R"("browser_action":{"default_icon":{"32":"a","16":"b"}})", true, R"("browserActionDefaultIconKeys":["32","16"])"},
      {"actionIcons", R"("action":{"default_icon":1})", false, ""},
      {"actionIcons", R"("action":null)", false, ""},
      {"actionTitles", R"("action":{"":1})", true, R"("actionDefaultTitleStatus":"absent")"},
      {"overrides", R"("chrome_url_overrides":{"":"x"})", false, ""},
      {"overrides", R"("chrome_url_overrides":{"newtab":""})", true, R"("chromeUrlOverrideNewTabEmpty":true)"},
      {"iconKeys", R"("icons":{})", true, R"({"iconKeysPresent":true})"},
      {"iconKeys", R"("icons":{"":"a"})", false, ""},
      {"iconKeys", R"("icons":{"1":)" "\"" + rep("a", 4097) + "\"}", false, ""},
      {"commands", R"("commands":{})", true, R"("commandsPresent":true,"commandsCount":0)"},
      {"commands", R"("commands":{"a":"x"})", false, ""},
      {"commands", R"("commands":{"a":null})", false, ""},
      {"commands", R"("commands":{"a":{"suggested_key":{}}})", false, ""},
      {"commands", R"("commands":{"a":{"suggested_key":{"mac":""}}})", false, ""},
      {"commands", R"("commands":{"a":{"global":1}})", false, ""},
      {"commands", R"("commands":{"a":{"suggested_key":"","description":""},"b":{}})", true,
       R"("commandsCount":2,"commandsGlobal":{"globalTrueCount":0,"globalFalseCount":0,"globalUndeclaredCount":2},"commandsSuggestedKey":{"suggestedKeyStringCount":1,"suggestedKeyObjectCount":0,"suggestedKeyUndeclaredCount":1,"suggestedKeyObjectEntryCount":0},"commandsDescription":{"descriptionNonEmptyStringCount":0,"descriptionEmptyStringCount":1,"descriptionUndeclaredCount":1})"},
      {"war", R"("web_accessible_resources":[])", true, R"("webAccessibleResourcesFormat":"empty_array")"},
      {"war", R"("web_accessible_resources":["a","b","c"])", true, R"("webAccessibleResourcesFormat":"string_list","webAccessibleResourcesRuleCount":0,"webAccessibleResourceEntryCount":3)"},
      {"war", R"("web_accessible_resources":[{"resources":["a","b"],"matches":[]},{"resources":["c","d","e"],"matches":[],"use_dynamic_url":true}])", true,
       R"("webAccessibleResourcesFormat":"rule_objects","webAccessibleResourcesRuleCount":2,"webAccessibleResourceEntryCount":5,"webAccessibleResourcesDynamicUrlTrueRuleCount":1)"},
      {"war", R"("web_accessible_resources":["a",{"resources":[],"matches":[]}])", false, ""},
      {"war", R"("web_accessible_resources":[{"resources":[],"matches":[]},"a"])", false, ""},
      {"war", R"("web_accessible_resources":[{"resources":[]}])", false, ""},
      {"war", R"("web_accessible_resources":{})", false, ""},
      {"storage", R"("storage":{})", true, R"("storagePresent":true,"storageManagedSchemaPresent":false)"},
      {"storage", R"("storage":{"x":"1"})", false, ""},
      {"csp", R"("content_security_policy":"a\nb")", true, R"("contentSecurityPolicyFormat":"string")"},
      {"csp", R"("content_security_policy":{"extension_pages":"","sandbox":"","x":""})", false, ""},
      {"csp", R"("content_security_policy":[])", false, ""},
      {"sandbox", R"("sandbox":{"pages":[]})", true, R"("sandboxPagesPresent":true,"sandboxPageCount":0,"sandboxPagesEmpty":true)"},
      {"sandbox", R"("sandbox":{"content_security_policy":""})", false, ""},
      {"settings", R"("chrome_settings_overrides":{"search_provider":{"a":[1]}})", true, R"("chromeSettingsOverridesSearchProviderPresent":true)"},
      {"settings", R"("chrome_settings_overrides":{"search_provider":[]})", false, ""},
      {"themeSections", R"("theme":{"colors":{},"x":1})", true, R"("colors":{"declared":true,"entryCount":0})"},
      {"themeSections", R"("theme":{"images":[]})", false, ""},
      {"themeSections", R"("theme":{"images":null})", false, ""},
      {"themeSections", R"("theme":[])", false, ""},
      {"offline", R"("offline_enabled":false)", true, R"({"offlineEnabledPresent":true,"offlineEnabled":false})"},
      {"offline", R"("offline_enabled":"true")", false, ""},
  };
  for (const Case& c : cases) {
    auto v = run.at(c.pass)(manifest(c.extra));
    // ASSERT is needed because the next line dereferences the value when the row expects success.
    // One wrong row therefore ends the test, and the rows after it are not run.
    ASSERT_EQ(v.has_value(), c.ok) << c.pass << ": " << c.extra;
    if (c.ok) EXPECT_NE(json::write(*v).find(c.fragment), std::string::npos) << json::write(*v);
  }
}

}  // namespace
}  // namespace halvestra
