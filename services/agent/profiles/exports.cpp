/*
 * Turns a selection of profiles into one of two documents: their full configuration, or rows for
 * the update template. Both exports check the request first, then take the manager's mutex and
 * read every profile inside a single mutate call, which also receives the export's detail text.
 * The first profile that is missing, deleted, changed or not expressible fails the whole export,
 * so a client never gets part of its selection.
 */
#include "profiles/exports.h"

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/store.h"
#include "profiles/profile_export_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// A selected profile at the version the client saw: 404 when missing, 409 when in the recycle
// bin or changed since.
Result<Profile> selectedProfileTx(Database& tx, const ProfileChangeRow& row) {
  auto profile = getProfileTx(tx, row.profileId);
  if (!profile) return fail(profile.error());
  // Tested before the version, so a deleted profile gets the recycle bin message even when its
  // version differs too.
  if (profile->deletedAt) return fail(conflict("所选环境已移入回收站，请刷新列表后重试"));
  if (profile->updatedAt != row.expectedUpdatedAt) return fail(conflict("所选环境已被修改，请刷新列表后重试"));
  return profile;
}

// Leaves out the id and version, so the result describes settings and not a stored record. Group
// and proxy remain ids.
ProfileExportConfig configOf(const Profile& p) {
  ProfileExportConfig c;
  c.name = p.name;
  c.platform = p.platform;
  c.platformUsername = p.platformUsername;
  c.browser = p.browser;
  c.groupId = p.groupId;
  c.proxyId = p.proxyId;
  c.notes = p.notes;
  c.tags = p.tags;
  c.startUrls = p.startUrls;
  c.locale = p.locale;
  c.preferredWebLanguage = p.preferredWebLanguage;
  c.disableWebNotifications = p.disableWebNotifications.value;
  c.windowWidth = p.windowWidth;
  c.windowHeight = p.windowHeight;
  return c;
}

// Keeps the id and version, unlike configOf. The web language and notification settings have no
// place here, so checkEditable must have passed first.
ProfileEditExportRow editRowOf(const Profile& p) {
  ProfileEditExportRow r;
  r.id = p.id;
  r.updatedAt = p.updatedAt;
  r.name = p.name;
  r.notes = p.notes;
  r.groupId = p.groupId;
  r.proxyId = p.proxyId;
  r.platform = p.platform;
  r.platformUsername = p.platformUsername;
  r.tags = p.tags;
  r.startUrls = p.startUrls;
  r.browser = p.browser;
  r.locale = p.locale;
  r.windowWidth = p.windowWidth;
  r.windowHeight = p.windowHeight;
  return r;
}

// Why the update template cannot hold the profile, in the order the client expects them named.
Result<void> checkEditable(const Profile& p) {
  // The first match decides: a Chromium profile with notifications disabled is refused for the
  // notifications.
  if (p.disableWebNotifications.value) {
    return fail(bad("所选环境禁用了网站通知与 Push API；请使用配置 JSON 导出，旧 CSV/Excel 更新模板不能完整表示该配置"));
  }
  if (p.browser == "chromium") {
    return fail(bad("所选环境使用配套 Chromium 内核；请使用配置 JSON，旧 CSV/Excel v6 不能表示该选择"));
  }
  if (!p.preferredWebLanguage.empty()) {
    return fail(bad("所选环境设置了网站首选语言；请使用配置 JSON 导出，旧 CSV/Excel 更新模板不能完整表示该配置"));
  }
  return {};
}

// Two profiles with the version give {"count":2,"format":"...","version":N}. The format is
// inserted unescaped, so it must contain no quotes or backslashes.
std::string exportDetail(size_t count, std::string_view format, bool withVersion) {
  std::string detail = "{\"count\":" + std::to_string(count) + ",\"format\":\"" + std::string(format) + "\"";
  if (withVersion) detail += ",\"version\":" + std::to_string(profileEditVersion);
  return detail + "}";
}

}  // namespace

Result<void> validateProfileExportRowsLimit(const std::vector<ProfileChangeRow>& rows, size_t limit) {
  if (rows.empty() || rows.size() > limit) {
    return fail(bad("每次须选择 1–" + std::to_string(limit) + " 个环境"));
  }
  // Holds views into the request rows, which outlive it.
  std::unordered_set<std::string_view> seen;
  for (const ProfileChangeRow& row : rows) {
    // The insert both records the id and detects a repeat. It runs only for well-formed ids. An
    // export changes nothing, so a row that carries a patch is refused.
    if (!isID(row.profileId) || !seen.insert(row.profileId).second || row.expectedUpdatedAt.empty() ||
        row.expectedUpdatedAt.size() > 64 || !row.patch.isNull()) {
      return fail(bad("环境 ID 或版本无效，或选择了重复环境"));
    }
  }
  return {};
}

Result<ProfileConfigExport> ProfileExportService::exportProfileConfigs(const std::vector<ProfileChangeRow>& rows) {
  if (auto r = validateProfileExportRowsLimit(rows, maxProfileExportRows); !r) return fail(r.error());
  std::lock_guard lock(manager.mu);
  ProfileConfigExport doc;
  doc.exportedAt = now();
  doc.profiles.reserve(rows.size());
  auto r = mutate(store, "export", "profile_config", "", exportDetail(rows.size(), profileConfigFormat, false),
                  [&](Database& tx) -> Result<void> {
                    for (const ProfileChangeRow& row : rows) {
                      auto p = selectedProfileTx(tx, row);
                      if (!p) return fail(p.error());
                      // The version only rises, whatever the order of the profiles: a web language
                      // needs at least 3, disabled notifications at least 4, Chromium 5. Once 5 is
                      // reached, the two lower tests no longer apply.
                      if (!p->preferredWebLanguage.empty() && doc.version < 3) doc.version = 3;
                      if (p->disableWebNotifications.value && doc.version < 4) doc.version = 4;
                      if (p->browser == "chromium") doc.version = 5;
                      doc.profiles.push_back(configOf(*p));
                    }
                    return {};
                  });
  if (!r) return fail(r.error());
  return doc;
}

Result<ProfileEditExport> ProfileExportService::exportProfileEditRows(const std::vector<ProfileChangeRow>& rows) {
  if (auto r = validateProfileExportRowsLimit(rows, maxProfileExportRows); !r) return fail(r.error());
  std::lock_guard lock(manager.mu);
  ProfileEditExport doc;
  doc.rows.reserve(rows.size());
  auto r = mutate(store, "export", "profile_edit", "", exportDetail(rows.size(), profileEditFormat, true),
                  [&](Database& tx) -> Result<void> {
                    for (const ProfileChangeRow& row : rows) {
                      auto p = selectedProfileTx(tx, row);
                      if (!p) return fail(p.error());
                      // Checked after the version, so a stale selection is reported as a conflict
                      // before any limit of the template.
                      if (auto e = checkEditable(*p); !e) return e;
                      doc.rows.push_back(editRowOf(*p));
                    }
                    return {};
                  });
  if (!r) return fail(r.error());
  return doc;
}

}  // namespace halvestra
