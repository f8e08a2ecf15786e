/*
 * Turns the bytes of Preferences into extension records, maps each record's path to a version
 * directory inside the profile, and builds the reply item from a manifest. Parsing goes down from
 * the top-level object through "extensions" and "settings" to the single record and its cached
 * manifest, with one TokenReader shared by all levels, so each level must consume exactly its own
 * value. None of this code touches the file system. A malformed value that it uses refuses the
 * whole result, while members it does not use are skipped.
 */
#include "extensions/extension_inventory.h"

#include "extensions/manifest_reading.h"

namespace halvestra {

using namespace manifestreading;
using json::TokenKind;
using json::TokenReader;

// ---- Preferences ------------------------------------------------------------------------------

namespace {

// Chromium ids are 16 bytes with each half-byte written as a letter from "a" to "p", hence exactly
// 32 characters and nothing past "p".
bool extensionIdName(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

}  // namespace

// A manifest object without a version is accepted with present left false, so a caller can tell
// "nothing cached" from a version. A version that is there but not valid refuses.
Result<extensionInventoryCachedVersion> parseExtensionInventoryCachedManifest(TokenReader& r) {
  extensionInventoryCachedVersion out;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "version") return skipExtensionInventoryValue(r, 1);
    auto s = stringToken(r);
    if (!s || !validExtensionInventoryVersion(*s)) return refuse();
    out.version = std::move(*s);
    out.present = true;
    return {};
  }));
  return out;
}

Result<extensionInventoryPreference> parseExtensionInventoryRecord(TokenReader& r, const std::string& id) {
  extensionInventoryPreference rec;
  rec.id = id;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "path") {
      auto s = stringToken(r);
      // The limit is inclusive: 256 bytes pass, 257 refuse. hasPath is kept apart from the text
      // because an empty path is refused later, while a missing one only excludes the record.
      if (!s || s->size() > kExtensionPathBytes) return refuse();
      rec.path = std::move(*s);
      rec.hasPath = true;
      return {};
    }
    if (name == "state") {
      // Takes the first token whatever its kind, because an unexpected state is not an error. Only
      // the numbers 1 and 0 are mapped; 2, null or the string "1" leave the record "unresolved".
      auto t = token(r);
      if (!t) return refuse();
      if (t->kind == TokenKind::Number && t->text == "1") rec.preferenceState = "enabled_recorded";
      else if (t->kind == TokenKind::Number && t->text == "0") rec.preferenceState = "disabled_recorded";
      else rec.preferenceState = "unresolved";
      // The first token is already consumed, so a state that opens an object or array still has
      // its remainder in the reader. Without this step the record's next member would be read from
      // inside that value.
      return skipExtensionInventoryComposite(r, *t, 1);
    }
    if (name == "manifest") {
      auto v = parseExtensionInventoryCachedManifest(r);
      if (!v) return refuse();
      rec.cachedVersion = v->version;
      rec.hasCachedVersion = v->present;
      return {};
    }
    return skipExtensionInventoryValue(r, 1);
  }));
  return rec;
}

Result<std::vector<extensionInventoryPreference>> parseExtensionInventorySettings(TokenReader& r) {
  std::vector<extensionInventoryPreference> out;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (!extensionIdName(name)) return refuse();
    // Checked before the record is parsed: with 100 records held, the 101st refuses the whole list
    // instead of being cut off. Records that will later be excluded count as well.
    if (out.size() >= kExtensionRecordLimit) return refuse();
    auto rec = parseExtensionInventoryRecord(r, name);
    if (!rec) return refuse();
    out.push_back(std::move(*rec));
    return {};
  }));
  return out;
}

// Without a "settings" member the list stays empty, which is a valid answer and not a refusal; the
// level above treats a missing "extensions" the same way.
Result<std::vector<extensionInventoryPreference>> parseExtensionInventoryExtensions(TokenReader& r) {
  std::vector<extensionInventoryPreference> out;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "settings") return skipExtensionInventoryValue(r, 1);
    auto list = parseExtensionInventorySettings(r);
    if (!list) return refuse();
    out = std::move(*list);
    return {};
  }));
  return out;
}

Result<std::vector<extensionInventoryPreference>> parseExtensionInventoryPreferences(std::string_view bytes) {
  // A lone surrogate escape is no fault of Preferences: it reads as its own code unit, so two
  // names that differ only there stay two names.
  TokenReader r(bytes, json::LoneSurrogates::CodeUnit);
  std::vector<extensionInventoryPreference> out;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "extensions") return skipExtensionInventoryValue(r, 1);
    auto list = parseExtensionInventoryExtensions(r);
    if (!list) return refuse();
    out = std::move(*list);
    return {};
  }));
  // Requires the input to end after the top-level object. Trailing spaces pass, but a second
  // value, as in "{}{}", refuses.
  EXT_TRY(tokenOf(r, TokenKind::End));
  return out;
}

namespace {

// Chromium installs a version into "<version>_<n>" (n from 0 to 99, no leading zero); the
// version itself is the part before the "_".
std::optional<std::string> versionOfDirectory(std::string_view dir) {
  // Without an underscore the position is npos, so substr returns the whole name and the suffix
  // check is skipped. For "1.0_3" the version is "1.0" and the suffix "3".
  const size_t underscore = dir.find('_');
  const std::string_view version = dir.substr(0, underscore);
  if (!validExtensionInventoryVersion(version)) return std::nullopt;
  if (underscore != std::string_view::npos) {
    const std::string_view n = dir.substr(underscore + 1);
    // "0" and "99" pass; an empty suffix, "01" and "100" do not. The digit loop then catches what
    // fits in length, such as "a" or a second underscore in "1_".
    if (n.empty() || n.size() > 2 || (n.size() == 2 && n[0] == '0')) return std::nullopt;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(version);
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A path of another volume or namespace: the record's files are not the profile's to read.
bool excludedPath(std::string_view p) {
  if (p.starts_with("/")) return true;  // absolute here
  // Two leading backslashes cover share and device paths. A single one, as in "\x", is not
  // excluded here; it is refused later, because the part before its separator is empty and cannot
  // equal the id.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return true;
  if (p.starts_with("\\??\\")) return true;
  if (p.size() >= 2 && letter(p[0]) && p[1] == ':') return true;
  return false;
}

}  // namespace

// Has three outcomes: an excluded record returns with listed false, a path inside the profile
// returns its parts, and anything else refuses. Exclusion is decided first, so a drive path such
// as "C:\Users\x" never reaches the shape checks.
Result<extensionInventoryRelative> extensionInventoryRelativePath(const extensionInventoryPreference& record) {
  extensionInventoryRelative out;
  if (!record.hasPath || excludedPath(record.path)) return out;
  const bool slash = record.path.find('/') != std::string::npos;
  const bool backslash = record.path.find('\\') != std::string::npos;
  // Either separator is accepted, but not both in one path. This has to be tested before the loop
  // below makes them all "/" and the difference is lost.
  if (slash && backslash) return refuse();
  std::string p = record.path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t sep = p.find('/');
  // Exactly one separator is allowed, so the path is an id and one directory name with nothing
  // deeper.
  if (sep == std::string::npos || p.find('/', sep + 1) != std::string::npos) return refuse();
  const std::string first = p.substr(0, sep);
  const std::string second = p.substr(sep + 1);
  // A record may only point into the directory of its own id, so it cannot present another
  // extension's files as its own.
  if (first != record.id) return refuse();
  auto version = versionOfDirectory(second);
  if (!version) return refuse();
  out.listed = true;
  // The path keeps the install suffix and the version drops it: "2.0_1" stays in relativePath
  // while version is "2.0".
  out.relativePath = first + "/" + second;
  out.version = std::move(*version);
  return out;
}

// ---- Items ----------------------------------------------------------------------------------------

Result<extensionInventoryItem> buildExtensionInventoryItem(const extensionInventoryPreference& record,
                                                           std::string_view manifest) {
  // The manifest's version is compared here neither with the directory name nor with the record's
  // cached version; a caller that relies on their agreement has to check it separately.
  extensionInventoryItem item;
  item.id = record.id;
  item.preferenceState = record.preferenceState;
  auto identity = parseExtensionManifest(manifest);
  if (!identity) return refuse();
  item.manifest = std::move(*identity);
  // Each pass receives the same complete manifest text and knows nothing of the others' results.
  // The target is assigned only on success, and the first failing pass refuses the item, so a
  // partly filled one is never returned.
  auto run = [&](auto pass, auto& target) -> Result<void> {
    auto v = pass(manifest);
    if (!v) return refuse();
    target = std::move(*v);
    return {};
  };
  // The order here is not the order of the reply, which extensionInventoryItem::fields sets. A new
  // projection needs a pass here as well as an entry there, or its member would keep its default
  // value.
  EXT_TRY(run(parseExtensionManifestThemeDeclaration, item.themeDeclaration));
  EXT_TRY(run(parseExtensionManifestThemeSections, item.themeSections));
  EXT_TRY(run(parseExtensionManifestVersion, item.manifestVersion));
  EXT_TRY(run(parseExtensionManifestShortName, item.shortName));
  EXT_TRY(run(parseExtensionManifestHomepageURL, item.homepageUrl));
  EXT_TRY(run(parseExtensionManifestIncognito, item.incognito));
  EXT_TRY(run(parseExtensionManifestDefaultLocale, item.defaultLocale));
  EXT_TRY(run(parseExtensionManifestActionTitles, item.actionTitles));
  EXT_TRY(run(parseExtensionManifestIconKeys, item.iconKeys));
  EXT_TRY(run(parseExtensionManifestActionIcons, item.actionIcons));
  EXT_TRY(run(parseExtensionManifestActionPopups, item.actionPopups));
  EXT_TRY(run(parseExtensionManifestOptionsPages, item.optionsPages));
  EXT_TRY(run(parseExtensionManifestChromeURLOverrides, item.chromeUrlOverrides));
  EXT_TRY(run(parseExtensionManifestSidePanel, item.sidePanel));
  EXT_TRY(run(parseExtensionManifestDevtoolsPage, item.devtoolsPage));
  EXT_TRY(run(parseExtensionManifestBackground, item.background));
  EXT_TRY(run(parseExtensionManifestCommands, item.commands));
  EXT_TRY(run(parseExtensionManifestOmnibox, item.omnibox));
  EXT_TRY(run(parseExtensionManifestOfflineEnabled, item.offlineEnabled));
  EXT_TRY(run(parseExtensionManifestUpdateURL, item.updateUrl));
  EXT_TRY(run(parseExtensionManifestWebAccessibleResources, item.webAccessibleResources));
  EXT_TRY(run(parseExtensionManifestContentSecurityPolicy, item.contentSecurityPolicy));
  EXT_TRY(run(parseExtensionManifestSandbox, item.sandbox));
  EXT_TRY(run(parseExtensionManifestManagedStorage, item.storage));
  EXT_TRY(run(parseExtensionManifestSettingsOverrides, item.settingsOverrides));
  EXT_TRY(run(parseExtensionManifestExternallyConnectable, item.externallyConnectable));
  EXT_TRY(run(parseExtensionManifestOAuth2, item.oauth2));
  EXT_TRY(run(parseExtensionManifestKey, item.key));
  EXT_TRY(run(parseExtensionManifestCrossOriginOpenerPolicy, item.crossOriginOpenerPolicy));
  EXT_TRY(run(parseExtensionManifestCrossOriginEmbedderPolicy, item.crossOriginEmbedderPolicy));
  const std::string& name = item.manifest.name;
  // Both limits apply: 100 characters of three bytes each are 300 bytes and refuse, although their
  // number is allowed, while 129 ASCII letters fit the bytes but exceed the 128 characters.
  if (name.size() > 256 || extensionInventoryCharacters(name) > 128 || !json::isValidUtf8(name)) return refuse();
  return item;
}

}  // namespace halvestra
