// The desktop create template: the presets the desktop client offers when the user creates a
// profile, kept in the single row of desktop_create_template. The agent validates it like a
// profile configuration and guards concurrent edits by the template's own version (its
// updatedAt); nothing in the agent applies it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/settings_record.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

struct DesktopCreateTemplate {
  bool enabled = false;
  std::string groupId;  // empty: none
  std::string proxyId;  // empty: none
  std::string browser;
  std::vector<std::string> startUrls;
  std::string locale;
  std::string preferredWebLanguage;
  notificationFlag disableWebNotifications;
  int64_t windowWidth = 0;
  int64_t windowHeight = 0;
  std::string notes;
  std::vector<std::string> tags;
  // The version of the last save ("" before the first); on a save, the version the client read.
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("enabled", enabled);
    f("groupId", groupId);
    f("proxyId", proxyId);
    f("browser", browser);
    f("startUrls", startUrls);
    f("locale", locale);
    f("preferredWebLanguage", preferredWebLanguage, json::omitEmpty);
    f("disableWebNotifications", disableWebNotifications, json::omitEmpty);
    f("windowWidth", windowWidth);
    f("windowHeight", windowHeight);
    f("notes", notes);
    f("tags", tags);
    f("updatedAt", updatedAt);
  }
};

// Checks the template with the rules of a profile configuration and writes back the trimmed
// start pages and the trimmed, de-duplicated tags. Browser, locale and window size are never
// taken from the settings: they must be given. enabled and updatedAt are left alone.
Result<void> normalize(DesktopCreateTemplate& t, const Settings& defaults);

// The stored template, or before the first save the default one built from the settings.
Result<DesktopCreateTemplate> getDesktopCreateTemplate(Store& store);

// Saves the whole template when its updatedAt is the stored version ("" before the first save),
// and answers it with its new version. Audited; a refused save leaves nothing behind.
Result<DesktopCreateTemplate> putDesktopCreateTemplate(Store& store, DesktopCreateTemplate t);

}  // namespace halvestra
