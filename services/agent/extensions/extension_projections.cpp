/*
 * Reduces selected top-level members of a browser extension's manifest JSON to small projections:
 * presence and emptiness flags, counts, and a few short texts. A function given the whole manifest
 * hands project a callback, which returns true once it has read the value of a name it wants and
 * false for a name it leaves alone. The nested helpers advance one shared TokenReader, so a
 * callback that claims a name must consume exactly that name's value. Failure at any depth travels
 * up through refuse and EXT_TRY, so a caller gets a finished projection or none. Commands are the
 * exception in flow: their raw text is read several times.
 */
#include "extensions/extension_projections.h"

#include "extensions/manifest_reading.h"

namespace halvestra {

using namespace manifestreading;
using json::TokenKind;
using json::TokenReader;

namespace {

// Byte limit shared by pathFlags, icon paths, background scripts, the options pages and the
// homepage override. Changing it moves the refusal point of all of them at once.
constexpr size_t kPathBytes = 4096;

// Reads a string and keeps two facts about it, dropping the text itself. A declared "" gives
// present = true and empty = true, while an undeclared member never reaches this function and
// leaves both flags as the caller set them.
Result<void> pathFlags(TokenReader& r, bool& present, bool& empty) {
  auto s = cleanText(r, kPathBytes);
  if (!s) return refuse();
  present = true;
  empty = s->empty();
  return {};
}

// A title: clean text of at most 256 bytes and 128 characters, with its status.
Result<void> title(TokenReader& r, std::string& text, bool& present, std::string& status) {
  // Both limits apply. 200 ASCII letters fit in 256 bytes but exceed 128 characters, and 100
  // three-byte characters stay under 128 characters but take 300 bytes; either title is refused.
  auto s = cleanText(r, 256, 128);
  if (!s) return refuse();
  // Set for all three outcomes below, so present means the member was declared, not that text
  // holds something usable. Readers of the projection need status to tell an empty title from a
  // localized one, as both leave text empty.
  present = true;
  if (s->empty()) {
    status = "empty";
    text.clear();
  } else if (localizedMessage(*s)) {
    // The declared string is a message reference rather than a title, and nothing here looks the
    // message up, so the reference is dropped instead of being passed on as if it were display
    // text.
    status = "localized_unresolved";
    text.clear();
  } else {
    status = "available";
    text = std::move(*s);
  }
  return {};
}

// At most 16 members named by 1 to 16 bytes of clean text, each value clean text of at most
// 4,096 bytes; the names in file order.
Result<void> iconMap(TokenReader& r, std::vector<std::string>& keys) {
  // The opening brace must already have been consumed. Keys are cleared first so that the result
  // describes this object alone, whatever the vector held before.
  keys.clear();
  std::unordered_set<std::string> seen;
  while (!closingNext(r)) {
    // Tested before the next name is read, so 16 members pass and the start of a 17th is refused.
    if (keys.size() >= 16) return refuse();
    auto name = stringToken(r);
    if (!name || name->empty() || name->size() > 16 || !extensionInventoryCleanText(*name)) return refuse();
    // This loop reads names directly from the reader instead of going through members, so it has
    // to detect a repeated name itself. The set answers that question while the vector preserves
    // file order.
    if (!seen.insert(*name).second) return refuse();
    // The path is validated and then dropped. For {"16": "a.png", "48": "b.png"} the result is the
    // keys "16" and "48".
    EXT_TRY(cleanText(r, kPathBytes));
    keys.push_back(std::move(*name));
  }
  // closingNext ends loops over objects here and over arrays elsewhere, so this call is what
  // insists on an object's end and moves the reader past it.
  return consumeExtensionInventoryObjectEnd(r);
}

// A string member of a projection: clean text of at most maxBytes, kept with its flag.
Result<bool> keptText(TokenReader& r, std::string& text, bool& present, size_t maxBytes) {
  // Text and flag are written only after the read succeeds. The result is true on success so that
  // a project callback can return this call directly, meaning the member has been consumed.
  auto s = cleanText(r, maxBytes);
  if (!s) return refuse();
  text = std::move(*s);
  present = true;
  return true;
}

// A list of clean texts under one value's shared budget: at most 128 strings (counted across
// every list that shares it) and 8,192 bytes.
Result<int64_t> budgetedList(TokenReader& r, size_t eachBytes, int64_t& strings, int64_t& bytes) {
  int64_t n = 0;
  // SIZE_MAX switches off the per-list limit, because the shared string count below already stops
  // the list.
  EXT_TRY(array(r, SIZE_MAX, [&]() -> Result<void> {
    auto s = cleanText(r, eachBytes);
    if (!s) return refuse();
    // The caller owns both counters and decides how far they are shared. If one list used 100
    // strings, a second list on the same counters is refused at its 29th, although n for that list
    // has only reached 28.
    if (++strings > 128) return refuse();
    bytes += static_cast<int64_t>(s->size());
    if (bytes > kExtensionDeclarationBudget) return refuse();
    ++n;
    return {};
  }));
  // The length of this list alone, not the shared total, so callers can store it as the list's own
  // count.
  return n;
}

// A closed object with one member giving path flags.
Result<void> closedPathObject(TokenReader& r, std::string_view member, bool& present, bool& empty) {
  // Closed means that a name other than member refuses the whole manifest value instead of being
  // skipped. An empty object is not refused by this callback and leaves both flags untouched, so
  // callers record the object's own presence separately.
  return object(r, [&](const std::string& name) -> Result<void> {
    if (name != member) return refuse();
    return pathFlags(r, present, empty);
  });
}

}  // namespace

Result<extensionManifestVersionProjection> parseExtensionManifestVersion(std::string_view bytes) {
  extensionManifestVersionProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "manifest_version") return false;
    auto n = tokenOf(r, TokenKind::Number);
    // The number is handled as text of 1 to 10 characters and never converted, so it cannot
    // overflow. The digit loop then refuses a sign, a fraction or an exponent: "3" is kept, while
    // "-3", "3.0" and "3e0" are refused.
    if (!n || n->text.empty() || n->text.size() > 10) return refuse();
    for (char c : n->text) {
      if (c < '0' || c > '9') return refuse();
    }
    out.manifestVersion = n->text;
    out.manifestVersionPresent = true;
    return true;
  }));
  return out;
}

// Delegates to title, so a declared short name can be present with empty text; the status field
// says why.
Result<extensionManifestShortNameProjection> parseExtensionManifestShortName(std::string_view bytes) {
  extensionManifestShortNameProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "short_name") return false;
    EXT_TRY(title(r, out.shortName, out.shortNamePresent, out.shortNameStatus));
    return true;
  }));
  return out;
}

// Keeps the address as text, unlike the update address, of which only presence and emptiness
// survive. No URL syntax is checked here, just the clean-text rule and the 2,048-byte limit.
Result<extensionManifestHomepageURLProjection> parseExtensionManifestHomepageURL(std::string_view bytes) {
  extensionManifestHomepageURLProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "homepage_url") return false;
    return keptText(r, out.homepageUrl, out.homepageUrlPresent, 2048);
  }));
  return out;
}

// The word is kept as declared, up to 64 bytes, without comparison against a list of known modes.
// Code that uses the projection must therefore expect values it does not recognise.
Result<extensionManifestIncognitoProjection> parseExtensionManifestIncognito(std::string_view bytes) {
  extensionManifestIncognitoProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "incognito") return false;
    return keptText(r, out.incognito, out.incognitoPresent, 64);
  }));
  return out;
}

// The locale is kept as declared within 64 bytes; this function neither checks its form nor looks
// for matching message files.
Result<extensionManifestDefaultLocaleProjection> parseExtensionManifestDefaultLocale(std::string_view bytes) {
  extensionManifestDefaultLocaleProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "default_locale") return false;
    return keptText(r, out.defaultLocale, out.defaultLocalePresent, 64);
  }));
  return out;
}

// Shared by the two action members, with the caller choosing the output fields. An action object
// without default_title succeeds and leaves those fields unchanged, so absence of the title is not
// an error.
Result<void> parseExtensionManifestActionTitleObject(TokenReader& r, std::string& text, bool& present,
                                                     std::string& status) {
  return object(r, [&](const std::string& name) -> Result<void> {
    if (name == "default_title") return title(r, text, present, status);
    // Unwanted members are still walked, which keeps the reader aligned on the next name. The 2 is
    // the nesting depth given for a member of a top-level object; one level further down the code
    // passes 3.
    return skipExtensionInventoryValue(r, 2);
  });
}

// The action and browser_action members fill separate fields, so a manifest declaring both keeps
// both titles and neither takes precedence here.
Result<extensionManifestActionTitlesProjection> parseExtensionManifestActionTitles(std::string_view bytes) {
  extensionManifestActionTitlesProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name == "action") {
      EXT_TRY(parseExtensionManifestActionTitleObject(r, out.actionDefaultTitle, out.actionDefaultTitlePresent,
                                                      out.actionDefaultTitleStatus));
      return true;
    }
    if (name == "browser_action") {
      EXT_TRY(parseExtensionManifestActionTitleObject(r, out.browserActionDefaultTitle,
                                                      out.browserActionDefaultTitlePresent,
                                                      out.browserActionDefaultTitleStatus));
      return true;
    }
    return false;
  }));
  return out;
}

Result<extensionManifestIconKeysProjection> parseExtensionManifestIconKeys(std::string_view bytes) {
  extensionManifestIconKeysProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "icons") return false;
    // iconMap starts after the opening brace, so it is consumed here; this also refuses an icons
    // value that is not an object.
    EXT_TRY(tokenOf(r, TokenKind::BeginObject));
    EXT_TRY(iconMap(r, out.iconKeys));
    // Separate from the key list because "icons": {} is valid here and yields present = true with
    // no keys.
    out.iconKeysPresent = true;
    return true;
  }));
  return out;
}

// Accepts the two forms an icon may take, one path or a map of paths, and reports which was found
// in kind. After success kind is "string" with no keys or "object" with the map's names. An object
// with no members therefore differs from a single path by kind alone.
Result<void> parseExtensionInventoryIconDeclaration(TokenReader& r, std::string& kind, std::vector<std::string>& keys) {
  auto t = token(r);
  if (!t) return refuse();
  if (t->kind == TokenKind::String) {
    // The token has already been taken to learn its kind, so the length and clean-text checks are
    // applied to its text here instead of through cleanText, which would read from the reader
    // again.
    if (t->text.size() > kPathBytes || !extensionInventoryCleanText(t->text)) return refuse();
    kind = "string";
    keys.clear();
    return {};
  }
  if (t->kind != TokenKind::BeginObject) return refuse();
  // The opening brace was the token just examined, which is the position iconMap needs.
  EXT_TRY(iconMap(r, keys));
  kind = "object";
  return {};
}

// Presence is set after the declaration has been read, and it refers to default_icon, not to the
// surrounding action object. An action object lacking an icon looks the same in this projection as
// no action at all.
Result<void> parseExtensionManifestActionIconObject(TokenReader& r, std::string& kind, bool& present,
                                                    std::vector<std::string>& keys) {
  return object(r, [&](const std::string& name) -> Result<void> {
    if (name != "default_icon") return skipExtensionInventoryValue(r, 2);
    EXT_TRY(parseExtensionInventoryIconDeclaration(r, kind, keys));
    present = true;
    return {};
  });
}

Result<extensionManifestActionIconsProjection> parseExtensionManifestActionIcons(std::string_view bytes) {
  extensionManifestActionIconsProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name == "action") {
      EXT_TRY(parseExtensionManifestActionIconObject(r, out.actionDefaultIconKind, out.actionDefaultIconPresent,
                                                     out.actionDefaultIconKeys));
      return true;
    }
    if (name == "browser_action") {
      EXT_TRY(parseExtensionManifestActionIconObject(r, out.browserActionDefaultIconKind,
                                                     out.browserActionDefaultIconPresent,
                                                     out.browserActionDefaultIconKeys));
      return true;
    }
    return false;
  }));
  return out;
}

// An empty popup path is recorded as present and empty rather than treated as absent, so the
// projection can tell "default_popup": "" from a missing member.
Result<void> parseExtensionManifestActionPopupObject(TokenReader& r, bool& present, bool& empty) {
  return object(r, [&](const std::string& name) -> Result<void> {
    if (name == "default_popup") return pathFlags(r, present, empty);
    return skipExtensionInventoryValue(r, 2);
  });
}

Result<extensionManifestActionPopupsProjection> parseExtensionManifestActionPopups(std::string_view bytes) {
  extensionManifestActionPopupsProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name == "action") {
      EXT_TRY(parseExtensionManifestActionPopupObject(r, out.actionDefaultPopupPresent, out.actionDefaultPopupEmpty));
      return true;
    }
    if (name == "browser_action") {
      EXT_TRY(parseExtensionManifestActionPopupObject(r, out.browserActionDefaultPopupPresent,
                                                      out.browserActionDefaultPopupEmpty));
      return true;
    }
    return false;
  }));
  return out;
}

// Returns the path text, but both callers keep only whether it is empty. The path must not be
// copied into the projection if that property is to hold.
Result<std::string> parseExtensionInventoryHiddenPath(TokenReader& r) { return cleanText(r, kPathBytes); }

// Takes the whole options projection because options_ui contributes several fields to it, while
// options_page is filled by the caller. The two members can appear in either order as they write
// different fields.
Result<void> parseExtensionManifestOptionsUI(TokenReader& r, extensionManifestOptionsPagesProjection& out) {
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "page") {
      auto s = parseExtensionInventoryHiddenPath(r);
      if (!s) return refuse();
      out.optionsUIPagePresent = true;
      out.optionsUIPageEmpty = s->empty();
      return {};
    }
    if (name == "open_in_tab") {
      auto b = boolToken(r);
      if (!b) return refuse();
      // The flag separates a declared false from no declaration; optionsUIOpenInTab alone cannot
      // express that difference.
      out.optionsUIOpenInTabPresent = true;
      out.optionsUIOpenInTab = *b;
      return {};
    }
    return skipExtensionInventoryValue(r, 2);
  }));
  // Recorded once the object has been read to its end, and independent of its members, so
  // "options_ui": {} sets this flag and leaves the page and tab flags alone.
  out.optionsUIObjectPresent = true;
  return {};
}

Result<extensionManifestOptionsPagesProjection> parseExtensionManifestOptionsPages(std::string_view bytes) {
  extensionManifestOptionsPagesProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name == "options_page") {
      auto s = parseExtensionInventoryHiddenPath(r);
      if (!s) return refuse();
      out.optionsPagePresent = true;
      out.optionsPageEmpty = s->empty();
      return true;
    }
    if (name == "options_ui") {
      EXT_TRY(parseExtensionManifestOptionsUI(r, out));
      return true;
    }
    return false;
  }));
  return out;
}

// Records three known override names and skips other non-empty ones, so an unfamiliar override
// does not refuse the manifest. The object flag is set even when none of the three was found.
Result<void> parseExtensionInventoryChromeURLOverridesObject(TokenReader& r,
                                                             extensionManifestChromeURLOverridesProjection& out) {
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    // An empty name is refused before the skip at the end of this callback could accept it as
    // merely unfamiliar.
    if (name.empty()) return refuse();
    if (name == "bookmarks") return pathFlags(r, out.chromeUrlOverrideBookmarksPresent, out.chromeUrlOverrideBookmarksEmpty);
    if (name == "history") return pathFlags(r, out.chromeUrlOverrideHistoryPresent, out.chromeUrlOverrideHistoryEmpty);
    if (name == "newtab") return pathFlags(r, out.chromeUrlOverrideNewTabPresent, out.chromeUrlOverrideNewTabEmpty);
    return skipExtensionInventoryValue(r, 2);
  }));
  out.chromeUrlOverridesPresent = true;
  return {};
}

Result<extensionManifestChromeURLOverridesProjection> parseExtensionManifestChromeURLOverrides(std::string_view bytes) {
  extensionManifestChromeURLOverridesProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "chrome_url_overrides") return false;
    EXT_TRY(parseExtensionInventoryChromeURLOverridesObject(r, out));
    return true;
  }));
  return out;
}

// Follows the same pattern as the override object: an empty name is refused, an unfamiliar one is
// skipped, and the panel counts as present even without default_path.
Result<void> parseExtensionInventorySidePanelObject(TokenReader& r, extensionManifestSidePanelProjection& out) {
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name.empty()) return refuse();
    if (name == "default_path") return pathFlags(r, out.sidePanelDefaultPathPresent, out.sidePanelDefaultPathEmpty);
    return skipExtensionInventoryValue(r, 2);
  }));
  out.sidePanelPresent = true;
  return {};
}

Result<extensionManifestSidePanelProjection> parseExtensionManifestSidePanel(std::string_view bytes) {
  extensionManifestSidePanelProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "side_panel") return false;
    EXT_TRY(parseExtensionInventorySidePanelObject(r, out));
    return true;
  }));
  return out;
}

// The value is a plain string rather than an object, so pathFlags reads it straight from the
// top-level member and a value of another kind fails.
Result<extensionManifestDevtoolsPageProjection> parseExtensionManifestDevtoolsPage(std::string_view bytes) {
  extensionManifestDevtoolsPageProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "devtools_page") return false;
    EXT_TRY(pathFlags(r, out.devtoolsPagePresent, out.devtoolsPageEmpty));
    return true;
  }));
  return out;
}

Result<extensionManifestOmniboxProjection> parseExtensionManifestOmnibox(std::string_view bytes) {
  extensionManifestOmniboxProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "omnibox") return false;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      if (member != "keyword") return skipExtensionInventoryValue(r, 2);
      // The keyword has its own 256-byte limit and is reduced to presence and emptiness; its text
      // does not leave this callback.
      auto s = cleanText(r, 256);
      if (!s) return refuse();
      out.omniboxKeywordPresent = true;
      out.omniboxKeywordEmpty = s->empty();
      return {};
    }));
    // Describes the omnibox object itself, so an object without a keyword gives omniboxPresent =
    // true and omniboxKeywordPresent = false.
    out.omniboxPresent = true;
    return true;
  }));
  return out;
}

// Collects the worker, script list, persistence and type declarations side by side. It does not
// require or forbid combinations, so a background with both service_worker and scripts succeeds
// and reports both.
Result<void> parseExtensionInventoryBackgroundObject(TokenReader& r, extensionManifestBackgroundProjection& out) {
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "service_worker") {
      return pathFlags(r, out.backgroundServiceWorkerPresent, out.backgroundServiceWorkerEmpty);
    }
    if (name == "scripts") {
      int64_t n = 0;
      // Script paths are checked one by one and then dropped, leaving their count. An empty array
      // ends with present = true and count 0, which differs from no scripts member by the flag
      // alone.
      EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
        EXT_TRY(cleanText(r, kPathBytes));
        ++n;
        return {};
      }));
      out.backgroundScriptsPresent = true;
      out.backgroundScriptsCount = n;
      return {};
    }
    if (name == "persistent") {
      auto b = boolToken(r);
      if (!b) return refuse();
      out.backgroundPersistentPresent = true;
      out.backgroundPersistent = *b;
      return {};
    }
    if (name == "type") {
      // keptText returns Result<bool> but this callback returns Result<void>, so its success value
      // is discarded and an empty success returned.
      EXT_TRY(keptText(r, out.backgroundType, out.backgroundTypePresent, 64));
      return {};
    }
    return skipExtensionInventoryValue(r, 2);
  }));
  out.backgroundPresent = true;
  return {};
}

Result<extensionManifestBackgroundProjection> parseExtensionManifestBackground(std::string_view bytes) {
  extensionManifestBackgroundProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "background") return false;
    EXT_TRY(parseExtensionInventoryBackgroundObject(r, out));
    return true;
  }));
  return out;
}

namespace {

// One reading of a command's raw text as a complete object: at most 10,000 members, none
// repeated, onMember(name) reads the member it wants (true) or leaves it to be passed over at
// depth 3 (false), and nothing after the closing brace.
template <class OnMember>
Result<void> readCommandObject(std::string_view raw, OnMember&& onMember) {
  // Starts a fresh reader on the slice, so the position of the manifest's own reader is not
  // disturbed and several functions can read the same command.
  TokenReader r(raw);
  EXT_TRY(tokenOf(r, TokenKind::BeginObject));
  int64_t n = 0;
  EXT_TRY(members(
      r,
      [&](const std::string& name) -> Result<void> {
        auto owned = onMember(name, r);
        // Two different negatives are told apart here: a failed result means the member was
        // malformed and ends the read, while a successful false means the callback has not touched
        // the value, which must then be skipped.
        if (!owned) return refuse();
        if (!*owned) return skipExtensionInventoryValue(r, 3);
        return {};
      },
      [&]() -> Result<void> {
        // Called by members to count members, wanted or not, so the limit bounds the work spent on
        // names that are going to be skipped too.
        if (++n > kExtensionSkipMembers) return refuse();
        return {};
      }));
  // Ensures the slice held one object and nothing after it.
  EXT_TRY(tokenOf(r, TokenKind::End));
  return {};
}

}  // namespace

// Returns -1 if global is not declared, 0 for false and 1 for true. The reader must stand just
// after the command's opening brace, and the caller is responsible for checking what follows the
// closing one.
Result<int> parseExtensionManifestCommandGlobal(TokenReader& r) {
  int global = -1;
  int64_t n = 0;
  EXT_TRY(members(
      r,
      [&](const std::string& name) -> Result<void> {
        if (name != "global") return skipExtensionInventoryValue(r, 3);
        auto b = boolToken(r);
        if (!b) return refuse();
        global = *b ? 1 : 0;
        return {};
      },
      [&]() -> Result<void> {
        if (++n > kExtensionSkipMembers) return refuse();
        return {};
      }));
  return global;
}

// Uses the same three-way code as the global reading: -1 undeclared, 0 an empty string, 1 a
// non-empty string. A description that is not a string is refused rather than counted as
// undeclared.
Result<int> parseExtensionManifestCommandDescription(std::string_view raw) {
  int description = -1;
  EXT_TRY(readCommandObject(raw, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "description") return false;
    auto s = stringToken(r);
    if (!s) return refuse();
    description = s->empty() ? 0 : 1;
    return true;
  }));
  return description;
}

// Returns 0 for the single-string form and the number of entries for the object form. The caller
// depends on 0 never coming from an object, which is why an empty object is refused at the end.
Result<int64_t> parseExtensionManifestSuggestedKey(TokenReader& r) {
  auto t = token(r);
  if (!t) return refuse();
  if (t->kind == TokenKind::String) return int64_t{0};
  if (t->kind != TokenKind::BeginObject) return refuse();
  int64_t n = 0;
  EXT_TRY(members(
      r,
      [&](const std::string&) -> Result<void> {
        auto s = stringToken(r);
        if (!s || s->empty()) return refuse();
        return {};
      },
      [&]() -> Result<void> {
        if (++n > kExtensionSkipMembers) return refuse();
        return {};
      }));
  if (n == 0) return refuse();
  return n;
}

// Adds a third state to the shortcut reading: -1 stays in place when the command has no
// suggested_key. The result is thus negative for undeclared, 0 for a string and positive for an
// object's entry count.
Result<int64_t> parseExtensionManifestCommandSuggestedKey(std::string_view raw) {
  int64_t key = -1;
  EXT_TRY(readCommandObject(raw, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "suggested_key") return false;
    auto n = parseExtensionManifestSuggestedKey(r);
    if (!n) return refuse();
    key = *n;
    return true;
  }));
  return key;
}

// Tallies the commands without keeping their names or texts. An accepted command raises
// commandsCount by one and exactly one counter in each of the global, description and
// suggested-key groups, so the three counters of a group add up to commandsCount. A new state for
// any of these members needs its own counter to preserve that.
Result<extensionManifestCommandsProjection> parseExtensionManifestCommands(std::string_view bytes) {
  extensionManifestCommandsProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "commands") return false;
    EXT_TRY(tokenOf(r, TokenKind::BeginObject));
    out.commandsPresent = true;
    EXT_TRY(members(r, [&](const std::string&) -> Result<void> {
      // Checked before the value is read, so 128 commands are accepted and a 129th refuses the
      // manifest.
      if (out.commandsCount >= 128) return refuse();
      // The position must be taken before the skip, because the slice is everything the reader
      // passes over from here. Skipping first also moves the main reader beyond the command,
      // whatever the later readings do.
      const size_t start = r.position();
      EXT_TRY(skipExtensionInventoryValue(r, 2));
      const std::string_view raw = r.rawSince(start);
      // A command given as a string, number or array has been skipped without complaint above;
      // this is where it is refused.
      if (!raw.starts_with("{")) return refuse();
      TokenReader again(raw);
      EXT_TRY(tokenOf(again, TokenKind::BeginObject));
      auto global = parseExtensionManifestCommandGlobal(again);
      if (!global) return refuse();
      // parseExtensionManifestCommandGlobal stops after the closing brace, so the end of the slice
      // is checked here. The two readings that follow get the same check from readCommandObject.
      EXT_TRY(tokenOf(again, TokenKind::End));
      auto description = parseExtensionManifestCommandDescription(raw);
      auto key = parseExtensionManifestCommandSuggestedKey(raw);
      if (!description || !key) return refuse();
      // Nothing is counted until all three readings have succeeded, so a command's contributions
      // to the groups are added together.
      ++out.commandsCount;
      auto& g = out.commandsGlobal;
      // The conditional picks a counter, not a value, and the increment applies to the field
      // chosen. A reading of -1 goes to undeclared, 1 to true and 0 to false; the test for
      // negative has to come first because -1 would also count as true.
      ++(*global < 0 ? g.globalUndeclaredCount : *global ? g.globalTrueCount : g.globalFalseCount);
      auto& d = out.commandsDescription;
      ++(*description < 0 ? d.descriptionUndeclaredCount
                          : *description ? d.descriptionNonEmptyStringCount : d.descriptionEmptyStringCount);
      auto& k = out.commandsSuggestedKey;
      if (*key < 0) {
        ++k.suggestedKeyUndeclaredCount;
      } else if (*key == 0) {
        ++k.suggestedKeyStringCount;
      } else {
        ++k.suggestedKeyObjectCount;
        // Sums entries over all commands while the line above counts objects. Two commands whose
        // objects hold 2 and 4 entries give an object count of 2 and an entry count of 6.
        k.suggestedKeyObjectEntryCount += *key;
      }
      return {};
    }));
    return true;
  }));
  return out;
}

// ---- Policy and resource keys -----------------------------------------------------------------

Result<extensionManifestOfflineEnabledProjection> parseExtensionManifestOfflineEnabled(std::string_view bytes) {
  extensionManifestOfflineEnabledProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "offline_enabled") return false;
    auto b = boolToken(r);
    if (!b) return refuse();
    out.offlineEnabledPresent = true;
    out.offlineEnabled = *b;
    return true;
  }));
  return out;
}

// The address goes through pathFlags, so it shares the path byte limit and its text is not kept.
Result<extensionManifestUpdateURLProjection> parseExtensionManifestUpdateURL(std::string_view bytes) {
  extensionManifestUpdateURLProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "update_url") return false;
    EXT_TRY(pathFlags(r, out.updateUrlPresent, out.updateUrlEmpty));
    return true;
  }));
  return out;
}

Result<extensionManifestKeyProjection> parseExtensionManifestKey(std::string_view bytes) {
  extensionManifestKeyProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "key") return false;
    // The key has a larger limit than paths, 8,192 bytes, and its text is dropped once its
    // emptiness is known.
    auto s = cleanText(r, 8192);
    if (!s) return refuse();
    out.manifestKeyPresent = true;
    out.manifestKeyEmpty = s->empty();
    return true;
  }));
  return out;
}

Result<extensionManifestManagedStorageProjection> parseExtensionManifestManagedStorage(std::string_view bytes) {
  extensionManifestManagedStorageProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "storage") return false;
    // managed_schema is the one member accepted inside storage; any other name refuses the
    // manifest instead of being skipped as in the action objects.
    EXT_TRY(closedPathObject(r, "managed_schema", out.storageManagedSchemaPresent, out.storageManagedSchemaEmpty));
    out.storagePresent = true;
    return true;
  }));
  return out;
}

Result<extensionManifestCrossOriginOpenerPolicyProjection> parseExtensionManifestCrossOriginOpenerPolicy(
    std::string_view bytes) {
  extensionManifestCrossOriginOpenerPolicyProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "cross_origin_opener_policy") return false;
    // The policy text is reduced to flags, so the projection can say that a value was declared but
    // not which one.
    EXT_TRY(closedPathObject(r, "value", out.crossOriginOpenerPolicyValuePresent,
                             out.crossOriginOpenerPolicyValueEmpty));
    out.crossOriginOpenerPolicyPresent = true;
    return true;
  }));
  return out;
}

Result<extensionInventoryCOEPProjection> parseExtensionManifestCrossOriginEmbedderPolicy(std::string_view bytes) {
  extensionInventoryCOEPProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "cross_origin_embedder_policy") return false;
    EXT_TRY(closedPathObject(r, "value", out.valuePresent, out.valueEmpty));
    out.present = true;
    return true;
  }));
  return out;
}

// Accepts either a single policy string or an object with per-context policies, and records the
// form in the format field. Which emptiness flags are meaningful depends on that form: the string
// flag belongs to "string", the extension_pages and sandbox flags to "object".
Result<extensionManifestContentSecurityPolicyProjection> parseExtensionManifestContentSecurityPolicy(
    std::string_view bytes) {
  extensionManifestContentSecurityPolicyProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "content_security_policy") return false;
    auto t = token(r);
    if (!t) return refuse();
    if (t->kind == TokenKind::String) {
      if (t->text.size() > 8192) return refuse();
      out.contentSecurityPolicyFormat = "string";
      out.contentSecurityPolicyStringEmpty = t->text.empty();
    } else if (t->kind == TokenKind::BeginObject) {
      // One counter covers both members, so the object form gets the same total as the string
      // form. Policies of 5,000 and 4,000 bytes are refused at 9,000, though either alone would
      // fit.
      size_t bytesSoFar = 0;
      EXT_TRY(members(r, [&](const std::string& member) -> Result<void> {
        if (member != "extension_pages" && member != "sandbox") return refuse();
        auto s = stringToken(r);
        if (!s) return refuse();
        bytesSoFar += s->size();
        if (bytesSoFar > 8192) return refuse();
        if (member == "extension_pages") {
          out.contentSecurityPolicyExtensionPagesPresent = true;
          out.contentSecurityPolicyExtensionPagesEmpty = s->empty();
        } else {
          out.contentSecurityPolicySandboxPresent = true;
          out.contentSecurityPolicySandboxEmpty = s->empty();
        }
        return {};
      }));
      out.contentSecurityPolicyFormat = "object";
    } else {
      return refuse();
    }
    out.contentSecurityPolicyPresent = true;
    return true;
  }));
  return out;
}

// Counts the sandboxed pages without keeping their paths. Only a closed object holding pages is
// accepted, so the format is "object" whenever sandbox is present.
Result<extensionManifestSandboxProjection> parseExtensionManifestSandbox(std::string_view bytes) {
  extensionManifestSandboxProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "sandbox") return false;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      if (member != "pages") return refuse();
      int64_t strings = 0, bytesSoFar = 0;
      auto n = budgetedList(r, 2048, strings, bytesSoFar);
      if (!n) return refuse();
      out.sandboxPagesPresent = true;
      out.sandboxPageCount = *n;
      // Derived from the count, so it stays false when pages is missing as well as when it has
      // entries; sandboxPagesPresent has to be consulted first.
      out.sandboxPagesEmpty = *n == 0;
      return {};
    }));
    out.sandboxPresent = true;
    out.sandboxFormat = "object";
    return true;
  }));
  return out;
}

Result<extensionManifestSettingsOverridesProjection> parseExtensionManifestSettingsOverrides(std::string_view bytes) {
  extensionManifestSettingsOverridesProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "chrome_settings_overrides") return false;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      if (member == "homepage") {
        // The homepage is validated and dropped, and unlike most paths here its emptiness is not
        // recorded: "homepage": "" only sets the presence flag.
        EXT_TRY(cleanText(r, kPathBytes));
        out.chromeSettingsOverridesHomepagePresent = true;
        return {};
      }
      if (member == "search_provider") {
        auto t = tokenOf(r, TokenKind::BeginObject);
        if (!t) return refuse();
        // The opening brace has already been consumed to prove the value is an object, so that
        // token is handed over and the rest of the object is passed over. None of its content
        // reaches the projection.
        EXT_TRY(skipExtensionInventoryComposite(r, *t, 1));
        out.chromeSettingsOverridesSearchProviderPresent = true;
        return {};
      }
      if (member == "startup_pages") {
        // The counters live inside this branch because startup_pages is the only list in the
        // object, so its budget is not shared with the other members.
        int64_t strings = 0, bytesSoFar = 0;
        auto n = budgetedList(r, 2048, strings, bytesSoFar);
        if (!n) return refuse();
        out.chromeSettingsOverridesStartupPagesPresent = true;
        out.chromeSettingsOverridesStartupPagesCount = *n;
        out.chromeSettingsOverridesStartupPagesEmpty = *n == 0;
        return {};
      }
      return refuse();
    }));
    out.chromeSettingsOverridesPresent = true;
    return true;
  }));
  return out;
}

Result<extensionManifestExternallyConnectableProjection> parseExtensionManifestExternallyConnectable(
    std::string_view bytes) {
  extensionManifestExternallyConnectableProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "externally_connectable") return false;
    // Declared outside the object callback so that ids and matches draw on one budget in whichever
    // order they appear: 100 ids leave room for 28 matches. Moving these into the callback would
    // give each list a full budget.
    int64_t strings = 0, bytesSoFar = 0;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      if (member == "ids" || member == "matches") {
        auto n = budgetedList(r, 2048, strings, bytesSoFar);
        if (!n) return refuse();
        if (member == "ids") {
          out.externallyConnectableIdsPresent = true;
          out.externallyConnectableIdCount = *n;
        } else {
          out.externallyConnectableMatchesPresent = true;
          out.externallyConnectableMatchCount = *n;
        }
        return {};
      }
      if (member == "accepts_tls_channel_id") {
        auto b = boolToken(r);
        if (!b) return refuse();
        out.externallyConnectableAcceptsTlsChannelIdPresent = true;
        out.externallyConnectableAcceptsTlsChannelId = *b;
        return {};
      }
      return refuse();
    }));
    out.externallyConnectablePresent = true;
    return true;
  }));
  return out;
}

// Reduces the client identifier to flags and the scopes to a count. The object is closed, so a
// member other than these two refuses the manifest.
Result<extensionManifestOAuth2Projection> parseExtensionManifestOAuth2(std::string_view bytes) {
  extensionManifestOAuth2Projection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "oauth2") return false;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      if (member == "client_id") {
        auto s = cleanText(r, 2048);
        if (!s) return refuse();
        out.oauth2ClientIdPresent = true;
        out.oauth2ClientIdEmpty = s->empty();
        return {};
      }
      if (member == "scopes") {
        int64_t strings = 0, bytesSoFar = 0;
        auto n = budgetedList(r, 2048, strings, bytesSoFar);
        if (!n) return refuse();
        out.oauth2ScopesPresent = true;
        out.oauth2ScopeCount = *n;
        out.oauth2ScopesEmpty = *n == 0;
        return {};
      }
      return refuse();
    }));
    out.oauth2Present = true;
    return true;
  }));
  return out;
}

// Charges one string to the budget for web_accessible_resources. It takes text, not a reader,
// because the plain-list form has already consumed the token while looking at its kind. The
// counters are raised before the test, which does not matter after a refusal since the parse ends
// there.
Result<void> webAccessibleResourceString(std::string_view text, int64_t& strings, int64_t& bytes) {
  if (text.size() > 2048 || !extensionInventoryCleanText(text)) return refuse();
  ++strings;
  bytes += static_cast<int64_t>(text.size());
  if (strings > 128 || bytes > kExtensionDeclarationBudget) return refuse();
  return {};
}

// Serves the three list members of a rule object. It returns the length of this list, while the
// caller's counters go on accumulating across lists and rules.
Result<int64_t> parseExtensionManifestWebAccessibleStringArray(TokenReader& r, int64_t& strings, int64_t& bytes) {
  int64_t n = 0;
  EXT_TRY(array(r, SIZE_MAX, [&]() -> Result<void> {
    auto s = stringToken(r);
    if (!s) return refuse();
    EXT_TRY(webAccessibleResourceString(*s, strings, bytes));
    ++n;
    return {};
  }));
  return n;
}

// Reads one rule after its opening brace. Strings from all three lists are charged to the budget,
// but entries receives the number of resources alone: a rule with 3 resources and 2 matches adds 5
// strings and reports 3 entries.
Result<void> parseExtensionManifestWebAccessibleRule(TokenReader& r, int64_t& strings, int64_t& bytes,
                                                     int64_t& entries, bool& dynamicUrl) {
  bool resources = false, matches = false, ids = false;
  dynamicUrl = false;
  EXT_TRY(members(r, [&](const std::string& name) -> Result<void> {
    if (name == "resources" || name == "matches" || name == "extension_ids") {
      auto n = parseExtensionManifestWebAccessibleStringArray(r, strings, bytes);
      if (!n) return refuse();
      if (name == "resources") {
        resources = true;
        entries = *n;
      } else {
        (name == "matches" ? matches : ids) = true;
      }
      return {};
    }
    if (name == "use_dynamic_url") {
      auto b = boolToken(r);
      if (!b) return refuse();
      dynamicUrl = *b;
      return {};
    }
    return refuse();
  }));
  // The test concerns declared members, not their length. A rule with resources and either matches
  // or extension_ids passes even if those lists are empty, while one lacking resources is refused.
  if (!resources || (!matches && !ids)) return refuse();
  return {};
}

// Handles the plain list of strings and the list of rule objects, which must not be mixed. The
// format field doubles as the loop's memory of which form has been seen. Entry counts mean the
// same in both forms, the number of resources: two rules with 3 and 2 resources give a rule count
// of 2 and an entry count of 5.
Result<extensionManifestWebAccessibleResourcesProjection> parseExtensionManifestWebAccessibleResources(
    std::string_view bytes) {
  extensionManifestWebAccessibleResourcesProjection out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "web_accessible_resources") return false;
    out.webAccessibleResourcesPresent = true;
    // The starting state lets the first element be of either form, as neither mixing check matches
    // it. It remains as the final value when the array holds nothing.
    out.webAccessibleResourcesFormat = "empty_array";
    // One budget for the whole array, so splitting resources over many rules does not raise the
    // total of 128 strings.
    int64_t strings = 0, bytesSoFar = 0;
    EXT_TRY(tokenOf(r, TokenKind::BeginArray));
    while (!closingNext(r)) {
      auto t = token(r);
      if (!t) return refuse();
      if (t->kind == TokenKind::String) {
        if (out.webAccessibleResourcesFormat == "rule_objects") return refuse();
        EXT_TRY(webAccessibleResourceString(t->text, strings, bytesSoFar));
        ++out.webAccessibleResourceEntryCount;
        out.webAccessibleResourcesFormat = "string_list";
      } else if (t->kind == TokenKind::BeginObject) {
        if (out.webAccessibleResourcesFormat == "string_list") return refuse();
        if (out.webAccessibleResourcesRuleCount >= 128) return refuse();
        int64_t entries = 0;
        bool dynamicUrl = false;
        EXT_TRY(parseExtensionManifestWebAccessibleRule(r, strings, bytesSoFar, entries, dynamicUrl));
        ++out.webAccessibleResourcesRuleCount;
        out.webAccessibleResourceEntryCount += entries;
        if (dynamicUrl) ++out.webAccessibleResourcesDynamicUrlTrueRuleCount;
        out.webAccessibleResourcesFormat = "rule_objects";
      } else {
        return refuse();
      }
    }
    // closingNext stops the loop at a closing token; this requires it to be an array's end and
    // consumes it.
    EXT_TRY(consumeExtensionInventoryArrayEnd(r));
    return true;
  }));
  return out;
}

// Counts entries in four theme sections by reading the manifest twice. The first pass settles
// whether the theme was declared as an object; if it was not, the untouched sections are returned
// as a success, because the second pass calls object on the value and needs one.
Result<extensionInventoryThemeSections> parseExtensionManifestThemeSections(std::string_view bytes) {
  auto declaration = parseExtensionManifestThemeDeclaration(bytes);
  if (!declaration) return refuse();
  extensionInventoryThemeSections out;
  if (!declaration->themeObjectDeclared) return out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "theme") return false;
    EXT_TRY(object(r, [&](const std::string& member) -> Result<void> {
      // Maps the member name to the section it fills, so the counting below is written once. A
      // null result marks a name outside the four, which is skipped rather than refused.
      extensionInventoryThemeSection* section = member == "images"       ? &out.images
                                                : member == "colors"     ? &out.colors
                                                : member == "tints"      ? &out.tints
                                                : member == "properties" ? &out.properties
                                                                         : nullptr;
      if (section == nullptr) return skipExtensionInventoryValue(r, 2);
      EXT_TRY(tokenOf(r, TokenKind::BeginObject));
      int64_t n = 0;
      // Entry names and values are skipped without being kept, one level deeper than the sections
      // themselves, hence depth 3. The second callback does the counting and refuses a 129th
      // entry.
      EXT_TRY(members(
          r, [&](const std::string&) { return skipExtensionInventoryValue(r, 3); },
          [&]() -> Result<void> {
            if (++n > 128) return refuse();
            return {};
          }));
      // Written after the section has been read to its end, so "colors": {} gives declared = true
      // with an entry count of 0, distinct from a section that was never declared.
      section->declared = true;
      section->entryCount = n;
      return {};
    }));
    return true;
  }));
  return out;
}

}  // namespace halvestra
