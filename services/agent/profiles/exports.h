// The two profile export documents: the full configuration document and the rows of the
// client's CSV/Excel update template. Both are built from the database in one audited read
// transaction under the manager's mutex (ProfileExportService::exportProfileConfigs
// and ProfileExportService::exportProfileEditRows) and returned in the reply; the agent writes no file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tags.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr std::string_view profileConfigFormat = "halvestra.profile-config";
inline constexpr std::string_view profileEditFormat = "halvestra.profile-edit";
inline constexpr int64_t profileEditVersion = 6;
// The most profiles one export may name.
inline constexpr size_t maxProfileExportRows = 1000;

// One profile's configuration in the configuration document: no id, number, time stamps,
// secrets or browser data.
struct ProfileExportConfig {
  std::string name;
  std::string platform;
  std::string platformUsername;
  std::string browser;
  std::string groupId;
  std::string proxyId;
  std::string notes;
  std::vector<std::string> tags;
  std::vector<std::string> startUrls;
  std::string locale;
  std::string preferredWebLanguage;
  bool disableWebNotifications = false;
  int64_t windowWidth = 0;
  int64_t windowHeight = 0;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("platform", platform);
    f("platformUsername", platformUsername);
    f("browser", browser);
    f("groupId", groupId);
    f("proxyId", proxyId);
    f("notes", notes);
    f("tags", tags);
    f("startUrls", startUrls);
    f("locale", locale);
    f("preferredWebLanguage", preferredWebLanguage, json::omitEmpty);
    f("disableWebNotifications", disableWebNotifications, json::omitEmpty);
    f("windowWidth", windowWidth);
    f("windowHeight", windowHeight);
  }
};

// The configuration document. Its version starts at 2 and is raised by what the profiles use:
// 3 for a preferred web language, 4 for disabled web notifications, 5 for the paired kernel.
struct ProfileConfigExport {
  std::string format = std::string(profileConfigFormat);
  int64_t version = 2;
  std::string exportedAt;
  std::string scope = "configuration-only";
  std::vector<ProfileExportConfig> profiles;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("exportedAt", exportedAt);
    f("scope", scope);
    f("profiles", profiles);
  }
};

// One row of the update template: the profile by id and the version it was read at.
struct ProfileEditExportRow {
  std::string id;
  std::string updatedAt;
  std::string name;
  std::string notes;
  std::string groupId;
  std::string proxyId;
  std::string platform;
  std::string platformUsername;
  std::vector<std::string> tags;
  std::vector<std::string> startUrls;
  std::string browser;
  std::string locale;
  int64_t windowWidth = 0;
  int64_t windowHeight = 0;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("updatedAt", updatedAt);
    f("name", name);
    f("notes", notes);
    f("groupId", groupId);
    f("proxyId", proxyId);
    f("platform", platform);
    f("platformUsername", platformUsername);
    f("tags", tags);
    f("startUrls", startUrls);
    f("browser", browser);
    f("locale", locale);
    f("windowWidth", windowWidth);
    f("windowHeight", windowHeight);
  }
};

// The update template document. It has no column for the preferred web language, the
// notification switch or the paired kernel, so profiles using them are refused.
struct ProfileEditExport {
  std::string format = std::string(profileEditFormat);
  int64_t version = profileEditVersion;
  std::vector<ProfileEditExportRow> rows;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("rows", rows);
  }
};

// The request body of both exports.
struct ProfileExportRequest {
  std::vector<ProfileChangeRow> rows;

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
  }
};

// The selection check of both exports, made before any lock is taken: 1 to limit rows, each a
// well-formed profile id not seen before, a version of 1 to 64 bytes and no patch.
Result<void> validateProfileExportRowsLimit(const std::vector<ProfileChangeRow>& rows, size_t limit);

}  // namespace halvestra
