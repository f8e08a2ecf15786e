// The configuration records the agent exchanges with the desktop client and keeps in its
// database, and the rules every input passes before it is stored. Everything here is a pure
// function of its arguments: no database, no locks, no clock.
//
// Member order in each fields() is the wire order and the order of the canonical encoding used
// when a record is stored or digested; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_record.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// A boolean whose decoding admits only the JSON literals true and false: a string, a number or
// null is refused with 400 "网站通知设置必须为布尔值". It encodes as a plain boolean, and a
// record leaves it out while it is false.
struct notificationFlag {
  bool value = false;

  notificationFlag() = default;
  notificationFlag(bool v) : value(v) {}  // NOLINT: reads like the bool it stands for
  explicit operator bool() const { return value; }
  bool empty() const { return !value; }
  friend bool operator==(const notificationFlag&, const notificationFlag&) = default;

  // Strict decoding of one raw JSON value (white space around it allowed).
  Result<void> UnmarshalJSON(std::string_view raw);

  static Result<notificationFlag> fromJson(const json::Value& v);
  json::Value toJson() const { return json::Value(value); }
};

// A profile's configuration, as the client sends it and as the store keeps it: the canonical
// JSON of the normalised record is the profiles.config_json column.
struct ProfileInput {
  std::string name;
  std::string platform;
  std::string platformUsername;
  std::string groupId;   // empty: ungrouped
  std::string proxyId;   // empty: no proxy
  std::string browser;   // "edge", "chrome" or "chromium"
  std::vector<std::string> startUrls;
  std::string locale;
  std::string preferredWebLanguage;  // empty keeps the browser's own behaviour
  notificationFlag disableWebNotifications;
  int64_t windowWidth = 0;
  int64_t windowHeight = 0;
  std::string notes;
  std::vector<std::string> tags;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("platform", platform);
    f("platformUsername", platformUsername);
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
  }
};

// A profile's recorded browser: one profile_runtime_versions row. The record store never fills
// it itself.
struct ProfileRuntimeVersion {
  std::string browserProduct;
  std::string browserVersion;
  int64_t dataFormatVersion = 0;
  std::string lastUsedAt;

  template <class F>
  void fields(F&& f) {
    f("browserProduct", browserProduct);
    f("browserVersion", browserVersion);
    f("dataFormatVersion", dataFormatVersion);
    f("lastUsedAt", lastUsedAt);
  }
};

// The status vocabulary of a profile.
inline constexpr std::string_view profileStatusStopped = "stopped";
inline constexpr std::string_view profileStatusStarting = "starting";
inline constexpr std::string_view profileStatusRunning = "running";
inline constexpr std::string_view profileStatusStopping = "stopping";
inline constexpr std::string_view profileStatusRecoveryPending = "recovery_pending";

// A profile as the agent returns it: the configuration members first, flat in the same object.
struct Profile : ProfileInput {
  std::string id;
  int64_t number = 0;
  int64_t customSort = 0;
  bool favorite = false;
  int64_t launchCount = 0;
  std::string createdAt;
  std::string lastOpenedAt;              // set only by the profile page
  std::string updatedAt;
  std::optional<std::string> deletedAt;  // null unless in the recycle bin
  std::string status = std::string(profileStatusStopped);
  int64_t pid = 0;
  std::optional<ProfileRuntimeVersion> runtimeVersion;
  std::string compatibilityNotice;

  template <class F>
  void fields(F&& f) {
    ProfileInput::fields(f);
    f("id", id);
    f("number", number);
    f("customSort", customSort);
    f("favorite", favorite);
    f("launchCount", launchCount);
    f("createdAt", createdAt);
    f("lastOpenedAt", lastOpenedAt, json::omitEmpty);
    f("updatedAt", updatedAt);
    f("deletedAt", deletedAt);
    f("status", status);
    f("pid", pid);
    f("runtimeVersion", runtimeVersion, json::omitEmpty);
    f("compatibilityNotice", compatibilityNotice, json::omitEmpty);
  }
};

struct GroupInput {
  std::string name;
  std::string color;
  std::optional<int64_t> sortOrder;  // absent means "not given", which differs from 0

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("color", color);
    f("sortOrder", sortOrder, json::omitEmpty);
  }
};

// A group returned by the store always carries its effective sortOrder.
struct Group : GroupInput {
  std::string id;
  std::string createdAt;
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    GroupInput::fields(f);
    f("id", id);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
  }
};

struct ProxyInput {
  std::string name;
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;    // IP address or host name
  int64_t port = 0;
  std::string username;
  std::string password;
  bool clearCredentials = false;  // asks an update to drop the stored credentials

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("scheme", scheme);
    f("host", host);
    f("port", port);
    f("username", username, json::omitEmpty);
    f("password", password, json::omitEmpty);
    f("clearCredentials", clearCredentials, json::omitEmpty);
  }
};

// A stored proxy. The store answers it with username and password empty (so left out); only the
// credential opening for a start or a test fills them.
struct Proxy : ProxyInput {
  std::string id;
  std::string createdAt;
  std::string updatedAt;
  bool hasCredentials = false;

  // The address for the browser's proxy switch: scheme "://" host ":" port, an IPv6 host in
  // square brackets. Never carries credentials.
  std::string URL() const;

  template <class F>
  void fields(F&& f) {
    ProxyInput::fields(f);
    f("id", id);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("hasCredentials", hasCredentials);
  }
};

// The default group colour.
inline constexpr std::string_view defaultGroupColor = "#4f6bff";

// Trims, defaults (from the settings record) and checks a profile configuration in place. The
// first failing rule answers 400 "invalid_input" with its message; a refused record may be
// partly rewritten and must be discarded.
Result<void> normalize(ProfileInput& in, const Settings& defaults);
// Trims, defaults the colour and checks a group in place.
Result<void> normalize(GroupInput& in);
// Trims name and host, trims and lower-cases the scheme, and checks a proxy in place.
Result<void> normalize(ProxyInput& in);

// Checks the whole settings record, unchanged: the default browser, the start-up resource
// members (422 "startup_resource_settings_invalid"), the four defaults as a profile would take
// them, and the cache cleanup members as a cleanup policy.
Result<void> validate(const Settings& s);

// The text without the white space (ASCII and Unicode) at either end; the trim of every name,
// tag and host rule.
std::string trimSpace(std::string_view text);

// The empty text, or one language tag such as "zh-CN" or "zh-Hans-CN".
bool validPreferredWebLanguage(std::string_view text);

// Whether the text is a language tag (the rule of `locale`).
bool validLanguageTag(std::string_view text);

// Guards the disableWebNotifications member of a raw configuration against the case-insensitive
// member matching of ordinary decoding: among the top-level members, one spelled exactly so and
// seen once is decoded as a notificationFlag; any other spelling, a repeat, or (in migration
// mode) any occurrence at all is refused. The text must be one JSON object and nothing after it.
Result<void> validateWebNotificationsConfig(std::string_view raw, bool migrationMode);
// The same check of a configuration already parsed (the whole text, as json::parse reads it).
Result<void> validateWebNotificationsDocument(const json::Value& document, bool migrationMode);

}  // namespace halvestra
