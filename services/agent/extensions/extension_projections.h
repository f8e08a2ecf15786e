// The one-key passes over an accepted manifest: each reads the whole text again from its first
// byte, checks every member of it with the shared skip, reads its own key by strict rules and
// returns a small fixed record, never the manifest's text beyond a few short strings. The item
// of the inventory is laid out from these records in their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/extension_manifest.h"

namespace halvestra {

// The record of one key. fields hands each member to f under its output name, in the order of
// declaration, and the inventory item follows that order, so moving or renaming a line changes the
// output. The flag is needed because an empty manifestVersion alone cannot tell a missing key from
// an empty value.
struct extensionManifestVersionProjection {
  std::string manifestVersion;
  bool manifestVersionPresent = false;
  // The members are passed as non-const lvalues, so a visitor can fill a record as well as read
  // it, but a const record cannot be visited. f is called once for each member and is not
  // forwarded, so it must accept repeated calls with different value types.
  template <class F>
  void fields(F&& f) {
    f("manifestVersion", manifestVersion);
    f("manifestVersionPresent", manifestVersionPresent);
  }
};

struct extensionManifestShortNameProjection {
  std::string shortName;
  bool shortNamePresent = false;
  // Starts at "absent", so a record whose key never turns up already carries a usable status and
  // needs no write.
  std::string shortNameStatus = "absent";
  template <class F>
  void fields(F&& f) {
    f("shortName", shortName);
    f("shortNamePresent", shortNamePresent);
    f("shortNameStatus", shortNameStatus);
  }
};

// The address is held as a std::string of its own, so the record may outlive the manifest text it
// was read from.
struct extensionManifestHomepageURLProjection {
  std::string homepageUrl;
  bool homepageUrlPresent = false;
  template <class F>
  void fields(F&& f) {
    f("homepageUrl", homepageUrl);
    f("homepageUrlPresent", homepageUrlPresent);
  }
};

// The value is kept as text and not as a bool, because Chrome's incognito key names a mode such as
// split or spanning.
struct extensionManifestIncognitoProjection {
  std::string incognito;
  bool incognitoPresent = false;
  template <class F>
  void fields(F&& f) {
    f("incognito", incognito);
    f("incognitoPresent", incognitoPresent);
  }
};

// Before any key is read the text is empty and the flag false, so test the flag first and the text
// second.
struct extensionManifestDefaultLocaleProjection {
  std::string defaultLocale;
  bool defaultLocalePresent = false;
  template <class F>
  void fields(F&& f) {
    f("defaultLocale", defaultLocale);
    f("defaultLocalePresent", defaultLocalePresent);
  }
};

// Older manifests use browser_action where manifest version 3 uses action, so each has a title, a
// flag and a status of its own and the two are not merged. A trio that was never filled reads as
// empty, false and "absent".
struct extensionManifestActionTitlesProjection {
  std::string actionDefaultTitle;
  bool actionDefaultTitlePresent = false;
  std::string actionDefaultTitleStatus = "absent";
  std::string browserActionDefaultTitle;
  bool browserActionDefaultTitlePresent = false;
  std::string browserActionDefaultTitleStatus = "absent";
  template <class F>
  void fields(F&& f) {
    f("actionDefaultTitle", actionDefaultTitle);
    f("actionDefaultTitlePresent", actionDefaultTitlePresent);
    f("actionDefaultTitleStatus", actionDefaultTitleStatus);
    f("browserActionDefaultTitle", browserActionDefaultTitle);
    f("browserActionDefaultTitlePresent", browserActionDefaultTitlePresent);
    f("browserActionDefaultTitleStatus", browserActionDefaultTitleStatus);
  }
};

// Kind and keys are reported apart, because a default icon may be a single path, which has no
// keys, or an object keyed by size. An empty key list therefore does not prove that the icon is
// missing; the flag and the kind do that.
struct extensionManifestActionIconsProjection {
  std::string actionDefaultIconKind = "absent";
  bool actionDefaultIconPresent = false;
  // Holds the keys alone; the record has no field for the icon paths behind them.
  std::vector<std::string> actionDefaultIconKeys;
  std::string browserActionDefaultIconKind = "absent";
  bool browserActionDefaultIconPresent = false;
  std::vector<std::string> browserActionDefaultIconKeys;
  template <class F>
  void fields(F&& f) {
    f("actionDefaultIconKind", actionDefaultIconKind);
    f("actionDefaultIconPresent", actionDefaultIconPresent);
    f("actionDefaultIconKeys", actionDefaultIconKeys);
    f("browserActionDefaultIconKind", browserActionDefaultIconKind);
    f("browserActionDefaultIconPresent", browserActionDefaultIconPresent);
    f("browserActionDefaultIconKeys", browserActionDefaultIconKeys);
  }
};

// Popup paths are reduced to two flags each. Present false with Empty false means no popup, true
// with true an empty text, and true with false a non-empty one, so Empty says nothing until
// Present has been tested.
struct extensionManifestActionPopupsProjection {
  // Each name needs its own initialiser: one left without it would hold an indeterminate value in
  // a default-initialised record.
  bool actionDefaultPopupPresent = false, actionDefaultPopupEmpty = false, browserActionDefaultPopupPresent = false,
       browserActionDefaultPopupEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("actionDefaultPopupPresent", actionDefaultPopupPresent);
    f("actionDefaultPopupEmpty", actionDefaultPopupEmpty);
    f("browserActionDefaultPopupPresent", browserActionDefaultPopupPresent);
    f("browserActionDefaultPopupEmpty", browserActionDefaultPopupEmpty);
  }
};

// Keeps options_page and options_ui side by side. The object flag is separate from the page flag,
// so an options_ui object without a page reads as true, then false.
struct extensionManifestOptionsPagesProjection {
  // optionsUIOpenInTab is ambiguous by itself: false after a false optionsUIOpenInTabPresent means
  // undeclared, while false after a true one means that the manifest says false.
  bool optionsPagePresent = false, optionsPageEmpty = false, optionsUIObjectPresent = false,
       optionsUIPagePresent = false, optionsUIPageEmpty = false, optionsUIOpenInTabPresent = false,
       optionsUIOpenInTab = false;
  template <class F>
  void fields(F&& f) {
    f("optionsPagePresent", optionsPagePresent);
    f("optionsPageEmpty", optionsPageEmpty);
    f("optionsUIObjectPresent", optionsUIObjectPresent);
    f("optionsUIPagePresent", optionsUIPagePresent);
    f("optionsUIPageEmpty", optionsUIPageEmpty);
    f("optionsUIOpenInTabPresent", optionsUIOpenInTabPresent);
    f("optionsUIOpenInTab", optionsUIOpenInTab);
  }
};

// The outer flag separates an overrides object that names none of the three pages from a missing
// object: the first gives one true flag and six false ones, the second seven false ones.
struct extensionManifestChromeURLOverridesProjection {
  bool chromeUrlOverridesPresent = false, chromeUrlOverrideBookmarksPresent = false,
       chromeUrlOverrideBookmarksEmpty = false, chromeUrlOverrideHistoryPresent = false,
       chromeUrlOverrideHistoryEmpty = false, chromeUrlOverrideNewTabPresent = false,
       chromeUrlOverrideNewTabEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("chromeUrlOverridesPresent", chromeUrlOverridesPresent);
    f("chromeUrlOverrideBookmarksPresent", chromeUrlOverrideBookmarksPresent);
    f("chromeUrlOverrideBookmarksEmpty", chromeUrlOverrideBookmarksEmpty);
    f("chromeUrlOverrideHistoryPresent", chromeUrlOverrideHistoryPresent);
    f("chromeUrlOverrideHistoryEmpty", chromeUrlOverrideHistoryEmpty);
    f("chromeUrlOverrideNewTabPresent", chromeUrlOverrideNewTabPresent);
    f("chromeUrlOverrideNewTabEmpty", chromeUrlOverrideNewTabEmpty);
  }
};

// The flags go from the outside in. A side panel whose default path is an empty text gives true,
// true, true; a panel object without that path gives true, false, false.
struct extensionManifestSidePanelProjection {
  bool sidePanelPresent = false, sidePanelDefaultPathPresent = false, sidePanelDefaultPathEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("sidePanelPresent", sidePanelPresent);
    f("sidePanelDefaultPathPresent", sidePanelDefaultPathPresent);
    f("sidePanelDefaultPathEmpty", sidePanelDefaultPathEmpty);
  }
};

// The page has no enclosing object, so two flags are enough and there is no separate flag for a
// container.
struct extensionManifestDevtoolsPageProjection {
  bool devtoolsPagePresent = false, devtoolsPageEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("devtoolsPagePresent", devtoolsPagePresent);
    f("devtoolsPageEmpty", devtoolsPageEmpty);
  }
};

// Service worker, script list and persistent setting share one record, and no field names the form
// of background in use. A reader has to work that out from the flags.
struct extensionManifestBackgroundProjection {
  bool backgroundPresent = false, backgroundServiceWorkerPresent = false, backgroundServiceWorkerEmpty = false,
       backgroundScriptsPresent = false;
  // The list has no Empty flag. A declared list without entries shows as backgroundScriptsPresent
  // true with a count of 0; a missing list has the same count with the flag false.
  int64_t backgroundScriptsCount = 0;
  bool backgroundPersistentPresent = false, backgroundPersistent = false, backgroundTypePresent = false;
  // Unlike the worker path, the type is kept as text, and backgroundTypePresent tells an empty
  // type from a missing one.
  std::string backgroundType;
  template <class F>
  void fields(F&& f) {
    f("backgroundPresent", backgroundPresent);
    f("backgroundServiceWorkerPresent", backgroundServiceWorkerPresent);
    f("backgroundServiceWorkerEmpty", backgroundServiceWorkerEmpty);
    f("backgroundScriptsPresent", backgroundScriptsPresent);
    f("backgroundScriptsCount", backgroundScriptsCount);
    f("backgroundPersistentPresent", backgroundPersistentPresent);
    f("backgroundPersistent", backgroundPersistent);
    f("backgroundTypePresent", backgroundTypePresent);
    f("backgroundType", backgroundType);
  }
};

// A tally over the commands, with one counter for each result of
// parseExtensionManifestCommandGlobal: 1, 0 and -1. Undeclared stays apart from false so that an
// omitted setting is not reported as a stated one.
struct extensionInventoryCommandGlobal {
  int64_t globalTrueCount = 0, globalFalseCount = 0, globalUndeclaredCount = 0;
  template <class F>
  void fields(F&& f) {
    f("globalTrueCount", globalTrueCount);
    f("globalFalseCount", globalFalseCount);
    f("globalUndeclaredCount", globalUndeclaredCount);
  }
};

// The first three counters count commands, the last counts members inside the object forms, so it
// must not be added to the others. Three commands with the results -1, 0 and 2 stand for one
// undeclared, one string, one object and two entries.
struct extensionInventoryCommandSuggestedKey {
  int64_t suggestedKeyStringCount = 0, suggestedKeyObjectCount = 0, suggestedKeyUndeclaredCount = 0,
          suggestedKeyObjectEntryCount = 0;
  template <class F>
  void fields(F&& f) {
    f("suggestedKeyStringCount", suggestedKeyStringCount);
    f("suggestedKeyObjectCount", suggestedKeyObjectCount);
    f("suggestedKeyUndeclaredCount", suggestedKeyUndeclaredCount);
    f("suggestedKeyObjectEntryCount", suggestedKeyObjectEntryCount);
  }
};

// Mirrors the results 1, 0 and -1 of parseExtensionManifestCommandDescription. One filled
// description, one empty and two left out read as 1, 1 and 2; the wording itself is not kept.
struct extensionInventoryCommandDescription {
  int64_t descriptionNonEmptyStringCount = 0, descriptionEmptyStringCount = 0, descriptionUndeclaredCount = 0;
  template <class F>
  void fields(F&& f) {
    f("descriptionNonEmptyStringCount", descriptionNonEmptyStringCount);
    f("descriptionEmptyStringCount", descriptionEmptyStringCount);
    f("descriptionUndeclaredCount", descriptionUndeclaredCount);
  }
};

// Only totals leave this pass: neither command names nor key combinations have a field here.
struct extensionManifestCommandsProjection {
  bool commandsPresent = false;
  int64_t commandsCount = 0;
  extensionInventoryCommandGlobal commandsGlobal;
  extensionInventoryCommandSuggestedKey commandsSuggestedKey;
  extensionInventoryCommandDescription commandsDescription;
  template <class F>
  void fields(F&& f) {
    f("commandsPresent", commandsPresent);
    f("commandsCount", commandsCount);
    // This member and the next two are records and not plain values, so a visitor must also accept
    // types that have a fields method of their own. Their names form a level below the commands
    // names.
    f("commandsGlobal", commandsGlobal);
    f("commandsSuggestedKey", commandsSuggestedKey);
    f("commandsDescription", commandsDescription);
  }
};

// An omnibox object without a keyword reads as true, false, false, which keeps it apart from a
// missing object with three false flags.
struct extensionManifestOmniboxProjection {
  bool omniboxPresent = false, omniboxKeywordPresent = false, omniboxKeywordEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("omniboxPresent", omniboxPresent);
    f("omniboxKeywordPresent", omniboxKeywordPresent);
    f("omniboxKeywordEmpty", omniboxKeywordEmpty);
  }
};

// Concerns the extension's own icons, apart from the action icons above, and again keeps keys
// without paths.
struct extensionManifestIconKeysProjection {
  std::vector<std::string> iconKeys;
  bool iconKeysPresent = false;
  template <class F>
  void fields(F&& f) {
    // These two calls pass json::omitEmpty as a third argument, which no other record here does,
    // so a visitor must support both the two-argument and the three-argument form.
    f("iconKeys", iconKeys, json::omitEmpty);
    f("iconKeysPresent", iconKeysPresent, json::omitEmpty);
  }
};

// Two flags carry three states: false, false is undeclared, true, false is declared off, and true,
// true is declared on. Reading offlineEnabled alone would merge the first two.
struct extensionManifestOfflineEnabledProjection {
  bool offlineEnabledPresent = false, offlineEnabled = false;
  template <class F>
  void fields(F&& f) {
    f("offlineEnabledPresent", offlineEnabledPresent);
    f("offlineEnabled", offlineEnabled);
  }
};

// The address is not part of the record; a reader learns whether one is declared and whether it is
// empty, nothing more.
struct extensionManifestUpdateURLProjection {
  bool updateUrlPresent = false, updateUrlEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("updateUrlPresent", updateUrlPresent);
    f("updateUrlEmpty", updateUrlEmpty);
  }
};

// Chrome accepts a plain list of paths under manifest version 2 and a list of rule objects under
// version 3, so read the format before comparing the counts of two manifests.
struct extensionManifestWebAccessibleResourcesProjection {
  bool webAccessibleResourcesPresent = false;
  std::string webAccessibleResourcesFormat = "absent";
  // Rules and entries are different totals: two rule objects with three resources and one resource
  // mean 2 rules and 4 entries. The last counter counts rules, not resources.
  int64_t webAccessibleResourcesRuleCount = 0, webAccessibleResourceEntryCount = 0,
          webAccessibleResourcesDynamicUrlTrueRuleCount = 0;
  template <class F>
  void fields(F&& f) {
    f("webAccessibleResourcesPresent", webAccessibleResourcesPresent);
    f("webAccessibleResourcesFormat", webAccessibleResourcesFormat);
    f("webAccessibleResourcesRuleCount", webAccessibleResourcesRuleCount);
    f("webAccessibleResourceEntryCount", webAccessibleResourceEntryCount);
    f("webAccessibleResourcesDynamicUrlTrueRuleCount", webAccessibleResourcesDynamicUrlTrueRuleCount);
  }
};

// A policy can be one string or an object with separate parts for extension pages and sandbox, so
// the flag for the empty string and the flags for the two parts are kept apart.
// contentSecurityPolicyFormat tells which group applies.
struct extensionManifestContentSecurityPolicyProjection {
  bool contentSecurityPolicyPresent = false;
  std::string contentSecurityPolicyFormat = "absent";
  bool contentSecurityPolicyStringEmpty = false, contentSecurityPolicyExtensionPagesPresent = false,
       contentSecurityPolicyExtensionPagesEmpty = false, contentSecurityPolicySandboxPresent = false,
       contentSecurityPolicySandboxEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("contentSecurityPolicyPresent", contentSecurityPolicyPresent);
    f("contentSecurityPolicyFormat", contentSecurityPolicyFormat);
    f("contentSecurityPolicyStringEmpty", contentSecurityPolicyStringEmpty);
    f("contentSecurityPolicyExtensionPagesPresent", contentSecurityPolicyExtensionPagesPresent);
    f("contentSecurityPolicyExtensionPagesEmpty", contentSecurityPolicyExtensionPagesEmpty);
    f("contentSecurityPolicySandboxPresent", contentSecurityPolicySandboxPresent);
    f("contentSecurityPolicySandboxEmpty", contentSecurityPolicySandboxEmpty);
  }
};

struct extensionManifestSandboxProjection {
  bool sandboxPresent = false;
  std::string sandboxFormat = "absent";
  bool sandboxPagesPresent = false;
  int64_t sandboxPageCount = 0;
  // Needed beside the count, which is 0 in two cases: a declared empty list reads as true, 0, true
  // and a missing one as false, 0, false.
  bool sandboxPagesEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("sandboxPresent", sandboxPresent);
    f("sandboxFormat", sandboxFormat);
    f("sandboxPagesPresent", sandboxPagesPresent);
    f("sandboxPageCount", sandboxPageCount);
    f("sandboxPagesEmpty", sandboxPagesEmpty);
  }
};

// A storage object can be there without a managed schema, so the outer flag does not imply the
// second one. The schema's path is not kept.
struct extensionManifestManagedStorageProjection {
  bool storagePresent = false, storageManagedSchemaPresent = false, storageManagedSchemaEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("storagePresent", storagePresent);
    f("storageManagedSchemaPresent", storageManagedSchemaPresent);
    f("storageManagedSchemaEmpty", storageManagedSchemaEmpty);
  }
};

// Homepage and search provider are reported by presence alone, while the startup pages also have a
// count and an empty flag. No address from the overrides is kept.
struct extensionManifestSettingsOverridesProjection {
  bool chromeSettingsOverridesPresent = false, chromeSettingsOverridesHomepagePresent = false,
       chromeSettingsOverridesSearchProviderPresent = false, chromeSettingsOverridesStartupPagesPresent = false;
  int64_t chromeSettingsOverridesStartupPagesCount = 0;
  bool chromeSettingsOverridesStartupPagesEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("chromeSettingsOverridesPresent", chromeSettingsOverridesPresent);
    f("chromeSettingsOverridesHomepagePresent", chromeSettingsOverridesHomepagePresent);
    f("chromeSettingsOverridesSearchProviderPresent", chromeSettingsOverridesSearchProviderPresent);
    f("chromeSettingsOverridesStartupPagesPresent", chromeSettingsOverridesStartupPagesPresent);
    f("chromeSettingsOverridesStartupPagesCount", chromeSettingsOverridesStartupPagesCount);
    f("chromeSettingsOverridesStartupPagesEmpty", chromeSettingsOverridesStartupPagesEmpty);
  }
};

// Ids and matches each pair a flag with a count and have no Empty flag, so true with 0 is how a
// declared empty list reads. The entries themselves have no field.
struct extensionManifestExternallyConnectableProjection {
  bool externallyConnectablePresent = false, externallyConnectableIdsPresent = false;
  int64_t externallyConnectableIdCount = 0;
  bool externallyConnectableMatchesPresent = false;
  int64_t externallyConnectableMatchCount = 0;
  // The second flag has meaning only when the first is true, as its default of false is also what
  // an undeclared setting shows.
  bool externallyConnectableAcceptsTlsChannelIdPresent = false, externallyConnectableAcceptsTlsChannelId = false;
  template <class F>
  void fields(F&& f) {
    f("externallyConnectablePresent", externallyConnectablePresent);
    f("externallyConnectableIdsPresent", externallyConnectableIdsPresent);
    f("externallyConnectableIdCount", externallyConnectableIdCount);
    f("externallyConnectableMatchesPresent", externallyConnectableMatchesPresent);
    f("externallyConnectableMatchCount", externallyConnectableMatchCount);
    f("externallyConnectableAcceptsTlsChannelIdPresent", externallyConnectableAcceptsTlsChannelIdPresent);
    f("externallyConnectableAcceptsTlsChannelId", externallyConnectableAcceptsTlsChannelId);
  }
};

// The client id and the scope names stay out of the record; what remains is whether they are
// there, whether they are empty and how many scopes there are.
struct extensionManifestOAuth2Projection {
  bool oauth2Present = false, oauth2ClientIdPresent = false, oauth2ClientIdEmpty = false, oauth2ScopesPresent = false;
  int64_t oauth2ScopeCount = 0;
  bool oauth2ScopesEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("oauth2Present", oauth2Present);
    f("oauth2ClientIdPresent", oauth2ClientIdPresent);
    f("oauth2ClientIdEmpty", oauth2ClientIdEmpty);
    f("oauth2ScopesPresent", oauth2ScopesPresent);
    f("oauth2ScopeCount", oauth2ScopeCount);
    f("oauth2ScopesEmpty", oauth2ScopesEmpty);
  }
};

// The key's text has no field, so two manifests cannot be compared by key through this record.
struct extensionManifestKeyProjection {
  bool manifestKeyPresent = false, manifestKeyEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("manifestKeyPresent", manifestKeyPresent);
    f("manifestKeyEmpty", manifestKeyEmpty);
  }
};

// The first flag speaks of the policy's object and the other two of the value inside it, so an
// object without a value reads as true, false, false.
struct extensionManifestCrossOriginOpenerPolicyProjection {
  bool crossOriginOpenerPolicyPresent = false, crossOriginOpenerPolicyValuePresent = false,
       crossOriginOpenerPolicyValueEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("crossOriginOpenerPolicyPresent", crossOriginOpenerPolicyPresent);
    f("crossOriginOpenerPolicyValuePresent", crossOriginOpenerPolicyValuePresent);
    f("crossOriginOpenerPolicyValueEmpty", crossOriginOpenerPolicyValueEmpty);
  }
};

// Has the same three states as the opener policy record, but its names carry no prefix. They need
// an enclosing name of their own in the output, since present alone would not say which key it
// belongs to.
struct extensionInventoryCOEPProjection {
  bool present = false, valuePresent = false, valueEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("valuePresent", valuePresent);
    f("valueEmpty", valueEmpty);
  }
};

// entryCount is 0 for a missing section and for an empty one; declared tells them apart.
struct extensionInventoryThemeSection {
  bool declared = false;
  int64_t entryCount = 0;
  template <class F>
  void fields(F&& f) {
    f("declared", declared);
    f("entryCount", entryCount);
  }
};

// There is no flag for the theme as a whole, so a missing theme and a theme without any of the
// four sections look the same here: four sections with declared false and a count of 0.
struct extensionInventoryThemeSections {
  extensionInventoryThemeSection images, colors, tints, properties;
  template <class F>
  void fields(F&& f) {
    f("images", images);
    f("colors", colors);
    f("tints", tints);
    f("properties", properties);
  }
};

// Each of these parsers takes the full manifest text, and none takes another's record. The records
// own their strings and lists, so the view has to stay valid only for the length of the call.
Result<extensionManifestVersionProjection> parseExtensionManifestVersion(std::string_view bytes);
Result<extensionManifestShortNameProjection> parseExtensionManifestShortName(std::string_view bytes);
Result<extensionManifestHomepageURLProjection> parseExtensionManifestHomepageURL(std::string_view bytes);
Result<extensionManifestIncognitoProjection> parseExtensionManifestIncognito(std::string_view bytes);
Result<extensionManifestDefaultLocaleProjection> parseExtensionManifestDefaultLocale(std::string_view bytes);
Result<extensionManifestActionTitlesProjection> parseExtensionManifestActionTitles(std::string_view bytes);
Result<extensionManifestIconKeysProjection> parseExtensionManifestIconKeys(std::string_view bytes);
Result<extensionManifestActionIconsProjection> parseExtensionManifestActionIcons(std::string_view bytes);
Result<extensionManifestActionPopupsProjection> parseExtensionManifestActionPopups(std::string_view bytes);
Result<extensionManifestOptionsPagesProjection> parseExtensionManifestOptionsPages(std::string_view bytes);
Result<extensionManifestChromeURLOverridesProjection> parseExtensionManifestChromeURLOverrides(std::string_view bytes);
Result<extensionManifestSidePanelProjection> parseExtensionManifestSidePanel(std::string_view bytes);
Result<extensionManifestDevtoolsPageProjection> parseExtensionManifestDevtoolsPage(std::string_view bytes);
Result<extensionManifestOmniboxProjection> parseExtensionManifestOmnibox(std::string_view bytes);
Result<extensionManifestBackgroundProjection> parseExtensionManifestBackground(std::string_view bytes);
Result<extensionManifestCommandsProjection> parseExtensionManifestCommands(std::string_view bytes);
Result<extensionManifestOfflineEnabledProjection> parseExtensionManifestOfflineEnabled(std::string_view bytes);
Result<extensionManifestUpdateURLProjection> parseExtensionManifestUpdateURL(std::string_view bytes);
Result<extensionManifestKeyProjection> parseExtensionManifestKey(std::string_view bytes);
Result<extensionManifestManagedStorageProjection> parseExtensionManifestManagedStorage(std::string_view bytes);
Result<extensionManifestCrossOriginOpenerPolicyProjection> parseExtensionManifestCrossOriginOpenerPolicy(
    std::string_view bytes);
Result<extensionInventoryCOEPProjection> parseExtensionManifestCrossOriginEmbedderPolicy(std::string_view bytes);
Result<extensionManifestContentSecurityPolicyProjection> parseExtensionManifestContentSecurityPolicy(
    std::string_view bytes);
Result<extensionManifestSandboxProjection> parseExtensionManifestSandbox(std::string_view bytes);
Result<extensionManifestSettingsOverridesProjection> parseExtensionManifestSettingsOverrides(std::string_view bytes);
Result<extensionManifestExternallyConnectableProjection> parseExtensionManifestExternallyConnectable(
    std::string_view bytes);
Result<extensionManifestOAuth2Projection> parseExtensionManifestOAuth2(std::string_view bytes);
Result<extensionManifestWebAccessibleResourcesProjection> parseExtensionManifestWebAccessibleResources(
    std::string_view bytes);
Result<extensionInventoryThemeSections> parseExtensionManifestThemeSections(std::string_view bytes);

// Value readers of the projections above; each takes the reader before its value.
Result<std::string> parseExtensionInventoryHiddenPath(json::TokenReader& r);  // the text, for the empty test
// The trio comes in by reference, so one routine can serve both action keys. Pass three members of
// the same key, or one key's title ends up beside the other's status.
Result<void> parseExtensionManifestActionTitleObject(json::TokenReader& r, std::string& title, bool& present,
                                                     std::string& status);
Result<void> parseExtensionManifestActionIconObject(json::TokenReader& r, std::string& kind, bool& present,
                                                    std::vector<std::string>& keys);
// Takes no presence flag, unlike the object reader above, so it cannot report by itself whether
// the icon was declared; that is left to its caller.
Result<void> parseExtensionInventoryIconDeclaration(json::TokenReader& r, std::string& kind,
                                                    std::vector<std::string>& keys);
// Both flags have to belong to the same action key, for the reason given at the title reader.
Result<void> parseExtensionManifestActionPopupObject(json::TokenReader& r, bool& present, bool& empty);
// Writes into the record that also holds the options_page flags, so pass the one already being
// filled; a fresh record would lose them.
Result<void> parseExtensionManifestOptionsUI(json::TokenReader& r, extensionManifestOptionsPagesProjection& out);
// Result<void> reports success or failure alone and the findings go to out. Nothing here promises
// what out holds after a failure, so do not use it then.
Result<void> parseExtensionInventoryChromeURLOverridesObject(json::TokenReader& r,
                                                             extensionManifestChromeURLOverridesProjection& out);
Result<void> parseExtensionInventorySidePanelObject(json::TokenReader& r, extensionManifestSidePanelProjection& out);
// The reader is shared by reference, so its position moves on for the caller as well, and the
// caller must not read the same value again.
Result<void> parseExtensionInventoryBackgroundObject(json::TokenReader& r, extensionManifestBackgroundProjection& out);
// The reader stands just after a command object's "{"; reads up to its "}".
Result<int> parseExtensionManifestCommandGlobal(json::TokenReader& r);  // -1 undeclared, 0, 1
// Raw text of one command's value, read whole: -1 undeclared, 0 empty, 1 non-empty.
Result<int> parseExtensionManifestCommandDescription(std::string_view raw);
// -1 undeclared, 0 a string, n > 0 an object of n members.
Result<int64_t> parseExtensionManifestCommandSuggestedKey(std::string_view raw);
// Works on a live reader, where the function above gets the value's text already cut out, so the
// two cannot replace each other at a call.
Result<int64_t> parseExtensionManifestSuggestedKey(json::TokenReader& r);
// strings, bytes and entries belong to the caller, which must set them before the first call. Of
// the three only an entry total has a place in the record; the other two are working figures of
// the pass.
Result<void> parseExtensionManifestWebAccessibleRule(json::TokenReader& r, int64_t& strings, int64_t& bytes,
                                                     int64_t& entries, bool& dynamicUrl);
// Passes on the same strings and bytes counters that the rule reader takes and the single-text
// function below takes, so one pair can run through the whole key.
Result<int64_t> parseExtensionManifestWebAccessibleStringArray(json::TokenReader& r, int64_t& strings, int64_t& bytes);
Result<void> webAccessibleResourceString(std::string_view text, int64_t& strings, int64_t& bytes);

}  // namespace halvestra
