// The strict reading of an extension's manifest.json: the token helpers every pass shares, the
// main pass with its declaration parsers, and the one-key projections. Every pass reads the
// bytes as a token stream of its own, builds no tree, keeps within fixed bounds and answers
// either its whole record or extensionInventoryError(), never a part and never a detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// 422 "extensions_inventory_unverified": every refusal of the inventory, whatever the reason.
Error extensionInventoryError();

// ---- Token helpers and lists ------------------------------------------------------------------

constexpr int kExtensionSkipDepth = 64;
constexpr int64_t kExtensionSkipMembers = 10000;
constexpr size_t kExtensionListLimit = 128;
constexpr size_t kExtensionStringBytes = 2048;
constexpr int64_t kExtensionDeclarationBudget = 8192;
constexpr size_t kExtensionManifestBytes = 262144;

Result<void> consumeExtensionInventoryArrayEnd(json::TokenReader& r);
Result<void> consumeExtensionInventoryObjectEnd(json::TokenReader& r);
// Passes over one value whose first token is t (read already) at depth d: at most 64 levels,
// 10,000 elements or members per container, no repeated member name.
Result<void> skipExtensionInventoryComposite(json::TokenReader& r, const json::Token& t, int depth);
Result<void> skipExtensionInventoryValue(json::TokenReader& r, int depth);
// At most 32 bytes of one to four dot-separated groups of digits.
bool validExtensionInventoryVersion(std::string_view text);
// 1 to 2048 bytes of UTF-8 without control characters, whose length still fits the budget (the
// length is added either way).
bool validExtensionInventoryDeclaration(std::string_view text, int64_t& budget);
// Every escape inside every string of the raw text is well formed and pairs its surrogates.
bool validExtensionInventoryUnicodeEscapes(std::string_view raw);

// No code point U+0000..U+001F or U+007F..U+009F; the text is valid UTF-8.
bool extensionInventoryCleanText(std::string_view text);
// Unicode code points of valid UTF-8 text.
size_t extensionInventoryCharacters(std::string_view text);

struct extensionInventoryStringList {
  bool present = false;
  std::vector<std::string> values;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("values", values);
  }
};

struct extensionInventoryStringGroups {
  bool present = false;
  std::vector<std::vector<std::string>> values;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("values", values);
  }
};

struct extensionInventoryContentScriptRunAt {
  bool present = false;
  int64_t scriptCount = 0, undeclaredCount = 0, documentStartCount = 0, documentEndCount = 0, documentIdleCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("undeclaredCount", undeclaredCount);
    f("documentStartCount", documentStartCount);
    f("documentEndCount", documentEndCount);
    f("documentIdleCount", documentIdleCount);
  }
};

// The shape shared by the three boolean members of a content script.
struct extensionInventoryContentScriptFlagCounts {
  bool present = false;
  int64_t scriptCount = 0, undeclaredCount = 0, trueCount = 0, falseCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("undeclaredCount", undeclaredCount);
    f("trueCount", trueCount);
    f("falseCount", falseCount);
  }
};
struct extensionInventoryContentScriptAllFrames : extensionInventoryContentScriptFlagCounts {};
struct extensionInventoryContentScriptMatchOriginAsFallback : extensionInventoryContentScriptFlagCounts {};
struct extensionInventoryContentScriptMatchAboutBlank : extensionInventoryContentScriptFlagCounts {};

struct extensionInventoryContentScriptWorld {
  bool present = false;
  int64_t scriptCount = 0, undeclaredCount = 0, isolatedCount = 0, mainCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("undeclaredCount", undeclaredCount);
    f("isolatedCount", isolatedCount);
    f("mainCount", mainCount);
  }
};

struct extensionInventoryContentScriptExcludeMatches {
  bool present = false;
  int64_t scriptCount = 0, declaredCount = 0, undeclaredCount = 0, patternCount = 0, emptyCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("declaredCount", declaredCount);
    f("undeclaredCount", undeclaredCount);
    f("patternCount", patternCount);
    f("emptyCount", emptyCount);
  }
};

struct extensionInventoryContentScriptGlobs {
  bool present = false;
  int64_t scriptCount = 0, includeDeclaredCount = 0, includeUndeclaredCount = 0, includeGlobCount = 0,
          includeEmptyCount = 0, excludeDeclaredCount = 0, excludeUndeclaredCount = 0, excludeGlobCount = 0,
          excludeEmptyCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("includeDeclaredCount", includeDeclaredCount);
    f("includeUndeclaredCount", includeUndeclaredCount);
    f("includeGlobCount", includeGlobCount);
    f("includeEmptyCount", includeEmptyCount);
    f("excludeDeclaredCount", excludeDeclaredCount);
    f("excludeUndeclaredCount", excludeUndeclaredCount);
    f("excludeGlobCount", excludeGlobCount);
    f("excludeEmptyCount", excludeEmptyCount);
  }
};

struct extensionInventoryContentScriptFiles {
  bool present = false;
  int64_t scriptCount = 0, cssDeclaredCount = 0, cssUndeclaredCount = 0, cssFileCount = 0, cssEmptyCount = 0,
          jsDeclaredCount = 0, jsUndeclaredCount = 0, jsFileCount = 0, jsEmptyCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("scriptCount", scriptCount);
    f("cssDeclaredCount", cssDeclaredCount);
    f("cssUndeclaredCount", cssUndeclaredCount);
    f("cssFileCount", cssFileCount);
    f("cssEmptyCount", cssEmptyCount);
    f("jsDeclaredCount", jsDeclaredCount);
    f("jsUndeclaredCount", jsUndeclaredCount);
    f("jsFileCount", jsFileCount);
    f("jsEmptyCount", jsEmptyCount);
  }
};

// One content script while it is read: a count of -1 is a list that was not declared.
struct extensionInventoryContentScript {
  std::vector<std::string> matches;
  std::string runAt;  // empty: undeclared
  int allFrames = -1, matchOriginAsFallback = -1, matchAboutBlank = -1;  // -1 undeclared, 0 false, 1 true
  std::string world;
  int64_t excludeMatches = -1, includeGlobs = -1, excludeGlobs = -1, css = -1, js = -1;
};

struct extensionInventoryContentScriptAggregates {
  extensionInventoryStringGroups* matches;
  extensionInventoryContentScriptRunAt* runAt;
  extensionInventoryContentScriptAllFrames* allFrames;
  extensionInventoryContentScriptMatchOriginAsFallback* matchOriginAsFallback;
  extensionInventoryContentScriptMatchAboutBlank* matchAboutBlank;
  extensionInventoryContentScriptWorld* world;
  extensionInventoryContentScriptExcludeMatches* excludeMatches;
  extensionInventoryContentScriptGlobs* globs;
  extensionInventoryContentScriptFiles* files;
};

Result<void> parseExtensionInventoryStringList(json::TokenReader& r, extensionInventoryStringList& target,
                                               int64_t& budget);
Result<int64_t> parseExtensionInventoryStringListCount(json::TokenReader& r, int64_t& budget);
Result<void> parseExtensionInventoryContentScripts(json::TokenReader& r,
                                                   const extensionInventoryContentScriptAggregates& out,
                                                   int64_t& budget);
Result<extensionInventoryContentScript> parseExtensionInventoryContentScript(json::TokenReader& r, int64_t& budget);

// ---- Declaration parsers ----------------------------------------------------------------------

struct extensionInventoryDeclarativeNetRequest {
  bool present = false, ruleResourcesPresent = false;
  int64_t ruleSetCount = 0;
  bool ruleResourcesEmpty = false;
  int64_t idDeclaredCount = 0, idUndeclaredCount = 0, idEmptyCount = 0, pathDeclaredCount = 0,
          pathUndeclaredCount = 0, pathEmptyCount = 0, enabledTrueCount = 0, enabledFalseCount = 0,
          enabledUndeclaredCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("ruleResourcesPresent", ruleResourcesPresent);
    f("ruleSetCount", ruleSetCount);
    f("ruleResourcesEmpty", ruleResourcesEmpty);
    f("idDeclaredCount", idDeclaredCount);
    f("idUndeclaredCount", idUndeclaredCount);
    f("idEmptyCount", idEmptyCount);
    f("pathDeclaredCount", pathDeclaredCount);
    f("pathUndeclaredCount", pathUndeclaredCount);
    f("pathEmptyCount", pathEmptyCount);
    f("enabledTrueCount", enabledTrueCount);
    f("enabledFalseCount", enabledFalseCount);
    f("enabledUndeclaredCount", enabledUndeclaredCount);
  }
};

struct extensionInventoryAuthor {
  bool present = false, emailPresent = false, emailEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("emailPresent", emailPresent);
    f("emailEmpty", emailEmpty);
  }
};

struct extensionInventoryTTSEngine {
  bool present = false, voicesPresent = false;
  int64_t voiceCount = 0, voiceNameEmptyCount = 0, langUndeclaredCount = 0, langEmptyCount = 0, remoteTrueCount = 0,
          remoteFalseCount = 0, remoteUndeclaredCount = 0, genderDeclaredCount = 0, genderUndeclaredCount = 0,
          eventTypesDeclaredCount = 0, eventTypesUndeclaredCount = 0, eventTypesEmptyCount = 0, eventTypeCount = 0,
          eventStartCount = 0, eventWordCount = 0, eventSentenceCount = 0, eventMarkerCount = 0, eventEndCount = 0,
          eventErrorCount = 0;
  bool sampleRatePresent = false, bufferSizePresent = false;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("voicesPresent", voicesPresent);
    f("voiceCount", voiceCount);
    f("voiceNameEmptyCount", voiceNameEmptyCount);
    f("langUndeclaredCount", langUndeclaredCount);
    f("langEmptyCount", langEmptyCount);
    f("remoteTrueCount", remoteTrueCount);
    f("remoteFalseCount", remoteFalseCount);
    f("remoteUndeclaredCount", remoteUndeclaredCount);
    f("genderDeclaredCount", genderDeclaredCount);
    f("genderUndeclaredCount", genderUndeclaredCount);
    f("eventTypesDeclaredCount", eventTypesDeclaredCount);
    f("eventTypesUndeclaredCount", eventTypesUndeclaredCount);
    f("eventTypesEmptyCount", eventTypesEmptyCount);
    f("eventTypeCount", eventTypeCount);
    f("eventStartCount", eventStartCount);
    f("eventWordCount", eventWordCount);
    f("eventSentenceCount", eventSentenceCount);
    f("eventMarkerCount", eventMarkerCount);
    f("eventEndCount", eventEndCount);
    f("eventErrorCount", eventErrorCount);
    f("sampleRatePresent", sampleRatePresent);
    f("bufferSizePresent", bufferSizePresent);
  }
};

struct extensionInventoryMIMEHandler {
  bool present = false;
  std::string format = "absent";
  int64_t entryCount = 0, emptyEntryCount = 0, handlerUrlNonEmptyCount = 0, handlerUrlEmptyCount = 0,
          canEmbedDeclaredCount = 0, canEmbedTrueCount = 0, canEmbedFalseCount = 0, canEmbedUndeclaredCount = 0;
  bool legacyHandlerUrlPresent = false, legacyHandlerUrlEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("format", format);
    f("entryCount", entryCount);
    f("emptyEntryCount", emptyEntryCount);
    f("handlerUrlNonEmptyCount", handlerUrlNonEmptyCount);
    f("handlerUrlEmptyCount", handlerUrlEmptyCount);
    f("canEmbedDeclaredCount", canEmbedDeclaredCount);
    f("canEmbedTrueCount", canEmbedTrueCount);
    f("canEmbedFalseCount", canEmbedFalseCount);
    f("canEmbedUndeclaredCount", canEmbedUndeclaredCount);
    f("legacyHandlerUrlPresent", legacyHandlerUrlPresent);
    f("legacyHandlerUrlEmpty", legacyHandlerUrlEmpty);
  }
};

struct extensionInventorySharedModuleExport {
  bool present = false, allowlistPresent = false;
  int64_t allowlistEntryCount = 0;
  bool allowlistEmpty = false;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("allowlistPresent", allowlistPresent);
    f("allowlistEntryCount", allowlistEntryCount);
    f("allowlistEmpty", allowlistEmpty);
  }
};

struct extensionInventorySharedModuleImport {
  bool present = false;
  int64_t entryCount = 0, minimumVersionEntryCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("entryCount", entryCount);
    f("minimumVersionEntryCount", minimumVersionEntryCount);
  }
};

struct extensionInventoryRequirements {
  bool present = false, threeDPresent = false, featuresPresent = false;
  int64_t featuresCount = 0;
  bool featuresEmpty = false;
  int64_t webglFeatureCount = 0, css3dFeatureCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("threeDPresent", threeDPresent);
    f("featuresPresent", featuresPresent);
    f("featuresCount", featuresCount);
    f("featuresEmpty", featuresEmpty);
    f("webglFeatureCount", webglFeatureCount);
    f("css3dFeatureCount", css3dFeatureCount);
  }
};

struct extensionInventoryThemeDeclaration {
  bool themeObjectDeclared = false;
  template <class F>
  void fields(F&& f) {
    f("themeObjectDeclared", themeObjectDeclared);
  }
};

Result<extensionInventoryDeclarativeNetRequest> parseExtensionInventoryDeclarativeNetRequest(json::TokenReader& r,
                                                                                             int64_t& budget);
Result<void> parseExtensionInventoryRuleResource(json::TokenReader& r, extensionInventoryDeclarativeNetRequest& out,
                                                 int64_t& budget);
Result<extensionInventoryAuthor> parseExtensionInventoryAuthor(json::TokenReader& r, int64_t& budget);
Result<extensionInventoryTTSEngine> parseExtensionInventoryTTSEngine(json::TokenReader& r, int64_t& budget);
Result<void> parseExtensionInventoryTTSVoices(json::TokenReader& r, extensionInventoryTTSEngine& out, int64_t& budget);
Result<void> parseExtensionInventoryTTSVoice(json::TokenReader& r, extensionInventoryTTSEngine& out, int64_t& budget);
Result<void> parseExtensionInventoryTTSEventTypes(json::TokenReader& r, extensionInventoryTTSEngine& out,
                                                  int64_t& budget);
Result<void> parseExtensionInventoryLegacyMIMETypes(json::TokenReader& r, extensionInventoryMIMEHandler& out,
                                                    int64_t& budget);
// The members of an object-form "mime_types_handler" whose "{" has been read.
Result<void> parseExtensionInventoryMIMEHandlerDictionary(json::TokenReader& r, extensionInventoryMIMEHandler& out,
                                                          int64_t& budget);
Result<extensionInventorySharedModuleExport> parseExtensionInventorySharedModuleExport(json::TokenReader& r,
                                                                                       int64_t& budget);
Result<extensionInventorySharedModuleImport> parseExtensionInventorySharedModuleImport(json::TokenReader& r,
                                                                                       int64_t& budget);
bool validExtensionInventorySharedModuleMinimumVersion(std::string_view text);
Result<extensionInventoryRequirements> parseExtensionInventoryRequirements(json::TokenReader& r, int64_t& budget);
Result<void> parseExtensionInventory3DRequirement(json::TokenReader& r, extensionInventoryRequirements& out,
                                                  int64_t& budget);
Result<void> parseExtensionInventoryRequirementFeatures(json::TokenReader& r, extensionInventoryRequirements& out,
                                                        int64_t& budget);
// A pass of its own over the whole manifest.
Result<extensionInventoryThemeDeclaration> parseExtensionManifestThemeDeclaration(std::string_view bytes);

// ---- File handlers and input components -------------------------------------------------------

struct extensionInventoryFileHandlers {
  bool present = false;
  int64_t handlerCount = 0;
  bool empty = false;
  int64_t actionEmptyCount = 0, nameEmptyCount = 0, acceptEntryCount = 0, emptyMimeTypeCount = 0,
          emptyAcceptCount = 0, extensionValueCount = 0, emptyExtensionValueCount = 0,
          emptyExtensionListCount = 0, iconsDeclaredCount = 0, emptyIconsCount = 0, iconCount = 0,
          launchTypeDeclaredCount = 0, launchTypeEmptyCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("handlerCount", handlerCount);
    f("empty", empty);
    f("actionEmptyCount", actionEmptyCount);
    f("nameEmptyCount", nameEmptyCount);
    f("acceptEntryCount", acceptEntryCount);
    f("emptyMimeTypeCount", emptyMimeTypeCount);
    f("emptyAcceptCount", emptyAcceptCount);
    f("extensionValueCount", extensionValueCount);
    f("emptyExtensionValueCount", emptyExtensionValueCount);
    f("emptyExtensionListCount", emptyExtensionListCount);
    f("iconsDeclaredCount", iconsDeclaredCount);
    f("emptyIconsCount", emptyIconsCount);
    f("iconCount", iconCount);
    f("launchTypeDeclaredCount", launchTypeDeclaredCount);
    f("launchTypeEmptyCount", launchTypeEmptyCount);
  }
};

struct extensionInventoryInputComponents {
  bool present = false;
  int64_t componentCount = 0, nameEmptyCount = 0, idDeclaredCount = 0, idEmptyCount = 0, languageDeclaredCount = 0,
          languageStringCount = 0, languageArrayCount = 0, languageValueCount = 0, languageEmptyValueCount = 0,
          languageEmptyArrayCount = 0, layoutsDeclaredCount = 0, layoutsStringCount = 0, layoutsArrayCount = 0,
          layoutsValueCount = 0, layoutsEmptyValueCount = 0, layoutsEmptyArrayCount = 0,
          inputViewDeclaredCount = 0, inputViewEmptyCount = 0, optionsPageDeclaredCount = 0,
          optionsPageEmptyCount = 0;
  template <class F>
  void fields(F&& f) {
    f("present", present);
    f("componentCount", componentCount);
    f("nameEmptyCount", nameEmptyCount);
    f("idDeclaredCount", idDeclaredCount);
    f("idEmptyCount", idEmptyCount);
    f("languageDeclaredCount", languageDeclaredCount);
    f("languageStringCount", languageStringCount);
    f("languageArrayCount", languageArrayCount);
    f("languageValueCount", languageValueCount);
    f("languageEmptyValueCount", languageEmptyValueCount);
    f("languageEmptyArrayCount", languageEmptyArrayCount);
    f("layoutsDeclaredCount", layoutsDeclaredCount);
    f("layoutsStringCount", layoutsStringCount);
    f("layoutsArrayCount", layoutsArrayCount);
    f("layoutsValueCount", layoutsValueCount);
    f("layoutsEmptyValueCount", layoutsEmptyValueCount);
    f("layoutsEmptyArrayCount", layoutsEmptyArrayCount);
    f("inputViewDeclaredCount", inputViewDeclaredCount);
    f("inputViewEmptyCount", inputViewEmptyCount);
    f("optionsPageDeclaredCount", optionsPageDeclaredCount);
    f("optionsPageEmptyCount", optionsPageEmptyCount);
  }
};

// What one "language" or "layouts" value held.
struct extensionInventoryInputComponentTextListFacts {
  bool array = false;
  int64_t valueCount = 0, emptyValueCount = 0;
  bool emptyArray = false;
};

Result<extensionInventoryFileHandlers> parseExtensionInventoryFileHandlers(json::TokenReader& r, int64_t& budget);
Result<void> parseExtensionInventoryFileHandler(json::TokenReader& r, extensionInventoryFileHandlers& out,
                                                int64_t& budget);
Result<void> parseExtensionInventoryFileHandlerAccept(json::TokenReader& r, extensionInventoryFileHandlers& out,
                                                      int64_t& budget);
Result<void> parseExtensionInventoryFileHandlerIcons(json::TokenReader& r, extensionInventoryFileHandlers& out,
                                                     int64_t& budget);
Result<void> parseExtensionInventoryFileHandlerIcon(json::TokenReader& r, int64_t& budget);
Result<std::string> parseExtensionInventoryFileHandlerText(json::TokenReader& r, int64_t& budget);
bool extensionInventoryFileHandlerTextValid(std::string_view text);
Result<extensionInventoryInputComponents> parseExtensionInventoryInputComponents(json::TokenReader& r,
                                                                                 int64_t& budget);
Result<void> parseExtensionInventoryInputComponent(json::TokenReader& r, extensionInventoryInputComponents& out,
                                                   int64_t& budget);
Result<extensionInventoryInputComponentTextListFacts> parseExtensionInventoryInputComponentTextList(
    json::TokenReader& r, int64_t& budget);
Result<std::string> parseExtensionInventoryInputComponentText(json::TokenReader& r, int64_t& budget);
Result<void> validateExtensionInventoryInputComponentText(std::string_view text, int64_t& budget);

// ---- The main manifest pass -------------------------------------------------------------------

struct extensionInventoryPermissionDeclarations {
  extensionInventoryStringList permissions, optionalPermissions, hostPermissions, optionalHostPermissions;
  extensionInventoryStringGroups contentScriptMatches;
  extensionInventoryContentScriptRunAt contentScriptRunAt;
  extensionInventoryContentScriptAllFrames contentScriptAllFrames;
  extensionInventoryContentScriptMatchOriginAsFallback contentScriptMatchOriginAsFallback;
  extensionInventoryContentScriptMatchAboutBlank contentScriptMatchAboutBlank;
  extensionInventoryContentScriptWorld contentScriptWorld;
  extensionInventoryContentScriptExcludeMatches contentScriptExcludeMatches;
  extensionInventoryContentScriptGlobs contentScriptGlobs;
  extensionInventoryContentScriptFiles contentScriptFiles;
  extensionInventoryDeclarativeNetRequest declarativeNetRequest;
  extensionInventoryInputComponents inputComponents;
  extensionInventoryRequirements requirements;
  extensionInventoryAuthor author;
  extensionInventoryTTSEngine ttsEngine;
  extensionInventoryMIMEHandler mimeTypesHandler;
  extensionInventoryFileHandlers fileHandlers;
  extensionInventorySharedModuleExport sharedModuleExport;
  extensionInventorySharedModuleImport sharedModuleImport;
  template <class F>
  void fields(F&& f) {
    f("permissions", permissions);
    f("optionalPermissions", optionalPermissions);
    f("hostPermissions", hostPermissions);
    f("optionalHostPermissions", optionalHostPermissions);
    f("contentScriptMatches", contentScriptMatches);
    f("contentScriptRunAt", contentScriptRunAt);
    f("contentScriptAllFrames", contentScriptAllFrames);
    f("contentScriptMatchOriginAsFallback", contentScriptMatchOriginAsFallback);
    f("contentScriptMatchAboutBlank", contentScriptMatchAboutBlank);
    f("contentScriptWorld", contentScriptWorld);
    f("contentScriptExcludeMatches", contentScriptExcludeMatches);
    f("contentScriptGlobs", contentScriptGlobs);
    f("contentScriptFiles", contentScriptFiles);
    f("declarativeNetRequest", declarativeNetRequest);
    f("inputComponents", inputComponents);
    f("requirements", requirements);
    f("author", author);
    f("ttsEngine", ttsEngine);
    f("mimeTypesHandler", mimeTypesHandler);
    f("fileHandlers", fileHandlers);
    f("sharedModuleExport", sharedModuleExport);
    f("sharedModuleImport", sharedModuleImport);
  }
};

// What the main pass returns. The item carries these members under its own names.
struct extensionManifestIdentity {
  std::string name, version, versionName;
  bool versionNamePresent = false;
  std::string minimumChromeVersion;
  bool minimumChromeVersionPresent = false;
  std::string description;
  std::string descriptionStatus = "absent";
  extensionInventoryPermissionDeclarations declarations;
};

Result<extensionManifestIdentity> parseExtensionManifest(std::string_view bytes);

}  // namespace halvestra
