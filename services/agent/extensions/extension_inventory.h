// The read-only inventory of the extensions a closed Chrome profile has registered: the
// records of its Default/Preferences, the item built for each listed extension from its
// manifest, and the scan that reads every file once, stamps what it saw and proves at the end
// that nothing it used has changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/extension_manifest.h"
#include "extensions/extension_projections.h"
#include "internal/base/context.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

// ---- Preferences --------------------------------------------------------------------------------

constexpr size_t kExtensionPreferencesBytes = 8388608;
constexpr size_t kExtensionRecordLimit = 100;
constexpr size_t kExtensionPathBytes = 256;

struct extensionInventoryPreference {
  std::string id;
  std::string path;
  bool hasPath = false;
  std::string cachedVersion;
  bool hasCachedVersion = false;
  std::string preferenceState = "unresolved";
};

Result<std::vector<extensionInventoryPreference>> parseExtensionInventoryPreferences(std::string_view bytes);
Result<std::vector<extensionInventoryPreference>> parseExtensionInventoryExtensions(json::TokenReader& r);
Result<std::vector<extensionInventoryPreference>> parseExtensionInventorySettings(json::TokenReader& r);
Result<extensionInventoryPreference> parseExtensionInventoryRecord(json::TokenReader& r, const std::string& id);
struct extensionInventoryCachedVersion {
  std::string version;
  bool present = false;
};
Result<extensionInventoryCachedVersion> parseExtensionInventoryCachedManifest(json::TokenReader& r);

// Where a record's files lie below Default/Extensions: "<id>/<version directory>", the version
// the directory names, or excluded (a path of another volume).
struct extensionInventoryRelative {
  bool listed = false;
  std::string relativePath;
  std::string version;
};
Result<extensionInventoryRelative> extensionInventoryRelativePath(const extensionInventoryPreference& record);

// ---- The reply ------------------------------------------------------------------------------------

struct extensionInventoryItem {
  std::string id;
  extensionManifestIdentity manifest;  // members 2 to 9 and 127
  extensionManifestVersionProjection manifestVersion;
  extensionManifestShortNameProjection shortName;
  extensionManifestHomepageURLProjection homepageUrl;
  extensionManifestIncognitoProjection incognito;
  extensionManifestDefaultLocaleProjection defaultLocale;
  extensionManifestActionTitlesProjection actionTitles;
  extensionManifestActionIconsProjection actionIcons;
  extensionManifestActionPopupsProjection actionPopups;
  extensionManifestOptionsPagesProjection optionsPages;
  extensionManifestChromeURLOverridesProjection chromeUrlOverrides;
  extensionManifestSidePanelProjection sidePanel;
  extensionManifestDevtoolsPageProjection devtoolsPage;
  extensionManifestBackgroundProjection background;
  extensionManifestCommandsProjection commands;
  extensionInventoryThemeDeclaration themeDeclaration;
  extensionInventoryThemeSections themeSections;
  extensionManifestOmniboxProjection omnibox;
  extensionManifestOfflineEnabledProjection offlineEnabled;
  extensionManifestUpdateURLProjection updateUrl;
  extensionManifestWebAccessibleResourcesProjection webAccessibleResources;
  extensionManifestContentSecurityPolicyProjection contentSecurityPolicy;
  extensionManifestSandboxProjection sandbox;
  extensionManifestManagedStorageProjection storage;
  extensionManifestSettingsOverridesProjection settingsOverrides;
  extensionManifestExternallyConnectableProjection externallyConnectable;
  extensionManifestOAuth2Projection oauth2;
  extensionManifestKeyProjection key;
  extensionManifestCrossOriginOpenerPolicyProjection crossOriginOpenerPolicy;
  extensionInventoryCOEPProjection crossOriginEmbedderPolicy;
  extensionManifestIconKeysProjection iconKeys;
  std::string preferenceState;

  // The 127 members, flat, in their wire order.
  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", manifest.name);
    f("version", manifest.version);
    f("description", manifest.description);
    f("descriptionStatus", manifest.descriptionStatus);
    f("versionName", manifest.versionName);
    f("versionNamePresent", manifest.versionNamePresent);
    f("minimumChromeVersion", manifest.minimumChromeVersion);
    f("minimumChromeVersionPresent", manifest.minimumChromeVersionPresent);
    manifestVersion.fields(f);
    shortName.fields(f);
    homepageUrl.fields(f);
    incognito.fields(f);
    defaultLocale.fields(f);
    actionTitles.fields(f);
    actionIcons.fields(f);
    actionPopups.fields(f);
    optionsPages.fields(f);
    chromeUrlOverrides.fields(f);
    sidePanel.fields(f);
    devtoolsPage.fields(f);
    background.fields(f);
    commands.fields(f);
    f("themeDeclaration", themeDeclaration);
    f("themeSections", themeSections);
    omnibox.fields(f);
    offlineEnabled.fields(f);
    updateUrl.fields(f);
    webAccessibleResources.fields(f);
    contentSecurityPolicy.fields(f);
    sandbox.fields(f);
    storage.fields(f);
    settingsOverrides.fields(f);
    externallyConnectable.fields(f);
    oauth2.fields(f);
    key.fields(f);
    crossOriginOpenerPolicy.fields(f);
    f("crossOriginEmbedderPolicy", crossOriginEmbedderPolicy);
    iconKeys.fields(f);
    f("preferenceState", preferenceState);
    f("permissionDeclarations", manifest.declarations);
  }
};

struct profileExtensionInventory {
  std::string profileId;
  std::string browser;
  std::string coverage;
  bool complete = false;
  int64_t checkedUnix = 0;
  bool profileDataPresent = false;
  int64_t registeredCount = 0;
  int64_t listedCount = 0;
  int64_t excludedCount = 0;
  std::vector<extensionInventoryItem> items;
  bool writeAuthority = false;
  bool managementAuthority = false;
  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("browser", browser);
    f("coverage", coverage);
    f("complete", complete);
    f("checkedUnix", checkedUnix);
    f("profileDataPresent", profileDataPresent);
    f("registeredCount", registeredCount);
    f("listedCount", listedCount);
    f("excludedCount", excludedCount);
    f("items", items);
    f("writeAuthority", writeAuthority);
    f("managementAuthority", managementAuthority);
  }
};

// Every pass over one manifest, in the scan's order, and the item they make with the record.
Result<extensionInventoryItem> buildExtensionInventoryItem(const extensionInventoryPreference& record,
                                                           std::string_view manifest);

// ---- The scan ---------------------------------------------------------------------------------------

struct extensionInventoryFileStamp {
  std::string path;
  std::optional<platform::AttributeStatus> info;  // empty: examined and found absent
};

// The state of one scan, owned by one request.
class extensionInventoryScan {
 public:
  explicit extensionInventoryScan(Context ctx) : ctx(std::move(ctx)) {}

  // The reply with profileDataPresent, the counts and the items; profileId, browser and
  // checkedUnix are the caller's.
  Result<profileExtensionInventory> scan(const std::string& userData);
  // A directory: present (its status) or, when allowed, absent (empty).
  Result<std::optional<platform::AttributeStatus>> directory(const std::string& path, bool absenceAllowed);
  // A regular file of at most limit bytes of UTF-8 without a byte-order mark, or absent.
  Result<std::optional<std::string>> readFile(const std::string& path, size_t limit, bool absenceAllowed);
  // Every stamp again, in recorded order.
  Result<void> verify();

  Context ctx;
  std::vector<extensionInventoryFileStamp> stamps;
  // Set to the device of the user-data's parent: everything stamped must lie on it and be no
  // mount root, the stand-in for a junction.
  std::optional<uint64_t> anchorDevice;

 private:
  // The first look at a path, link-free up to the root: its status, or an absent stamp (only
  // when absence is allowed).
  Result<std::optional<platform::AttributeStatus>> firstLook(const std::string& path, bool absenceAllowed);
  Result<void> physical(const std::string& path, const platform::AttributeStatus& status) const;
};

}  // namespace halvestra
