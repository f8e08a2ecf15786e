/*
 * Validates, reads and saves the one desktop create template. A save runs the template through the
 * profile rules, then does the rest in one transaction: it checks the group and proxy, compares
 * versions, writes the row, ensures the tags, adds the audit entry and commits. The row holds the
 * settings as JSON, with the enabled flag, group, proxy and version repeated in columns. A read
 * decodes the JSON and then overlays it with those columns; with no row it builds a template from
 * the settings, whose empty version is the one a first save expects.
 */
#include "core/desktop_template.h"

#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "core/tag_relations.h"

namespace halvestra {
namespace {

constexpr std::string_view staleTemplateMessage = "模板已被其他窗口修改，请重新加载";

// A short row and a column of another type both give nullptr, so callers cover the two cases with
// one check.
template <class T>
const T* cell(const Row& row, size_t i) {
  return i < row.size() ? std::get_if<T>(&row[i]) : nullptr;
}

// NULL reads as the empty text.
Result<std::string> optionalText(const Row& row, size_t i) {
  if (i < row.size() && std::holds_alternative<std::monostate>(row[i])) return std::string();
  if (const auto* s = cell<std::string>(row, i)) return *s;
  return fail("desktop create template row with a non-text identifier");
}

// The reverse of optionalText: a template without a group or proxy stores NULL in that column, not
// an empty string.
SqlValue textOrNull(const std::string& s) {
  if (s.empty()) return SqlValue();
  return s;
}

}  // namespace

Result<void> normalize(DesktopCreateTemplate& t, const Settings& defaults) {
  // This comes before the profile rules because those receive the settings as defaults, while a
  // template must state these four values itself. Just zero is caught here; a width of 639 goes on
  // to the profile rules, which refuse it.
  if (t.browser.empty() || t.locale.empty() || t.windowWidth == 0 || t.windowHeight == 0) {
    return fail(bad("模板浏览器、语言和窗口尺寸不可为空"));
  }
  ProfileInput in;
  // The template has no name, so the profile input gets a fixed one, which is not copied back.
  in.name = "desktop-template";
  in.groupId = t.groupId;
  in.proxyId = t.proxyId;
  in.browser = t.browser;
  in.startUrls = t.startUrls;
  in.locale = t.locale;
  in.preferredWebLanguage = t.preferredWebLanguage;
  in.disableWebNotifications = t.disableWebNotifications;
  in.windowWidth = t.windowWidth;
  in.windowHeight = t.windowHeight;
  in.notes = t.notes;
  in.tags = t.tags;
  if (auto r = normalize(in, defaults); !r) return r;
  // The copy back happens after the rules have passed, so a refused template keeps the values it
  // came with.
  t.groupId = std::move(in.groupId);
  t.proxyId = std::move(in.proxyId);
  t.browser = std::move(in.browser);
  t.startUrls = std::move(in.startUrls);
  t.locale = std::move(in.locale);
  t.preferredWebLanguage = std::move(in.preferredWebLanguage);
  t.disableWebNotifications = in.disableWebNotifications;
  t.windowWidth = in.windowWidth;
  t.windowHeight = in.windowHeight;
  t.notes = std::move(in.notes);
  t.tags = std::move(in.tags);
  return {};
}

Result<DesktopCreateTemplate> getDesktopCreateTemplate(Store& store) {
  auto row = store.withConnection([](Database& db) {
    return db.queryRow("SELECT enabled,group_id,proxy_id,config_json,updated_at FROM desktop_create_template WHERE id=1");
  });
  if (!row) return fail(row.error());
  if (!*row) {
    auto s = settings(store);
    if (!s) return fail(s.error());
    DesktopCreateTemplate t;
    t.browser = s->defaultBrowser;
    t.locale = s->defaultLocale;
    t.windowWidth = s->defaultWindowWidth;
    t.windowHeight = s->defaultWindowHeight;
    return t;
  }
  const Row& r = **row;
  const auto* enabled = cell<int64_t>(r, 0);
  const auto* config = cell<std::string>(r, 3);
  const auto* updatedAt = cell<std::string>(r, 4);
  auto groupId = optionalText(r, 1);
  auto proxyId = optionalText(r, 2);
  if (!enabled || !config || !updatedAt) return fail("desktop create template row with columns of the wrong type");
  if (!groupId) return fail(groupId.error());
  if (!proxyId) return fail(proxyId.error());

  // The check takes the raw text because the spelling of keys is lost once the struct is filled; a
  // stored DisableWebNotifications with a capital D is refused.
  if (auto check = validateWebNotificationsConfig(*config, false); !check) return fail(check.error());
  DesktopCreateTemplate t;
  auto value = json::parse(*config);
  if (!value) return fail(wrap(value.error(), "stored desktop create template"));
  if (auto d = json::decodeInto(*value, t); !d) return fail(wrap(d.error(), "stored desktop create template"));
  if (!validPreferredWebLanguage(t.preferredWebLanguage)) return fail(bad("模板的网站首选语言配置无效"));
  // The decoded JSON carries enabled and updatedAt too. Both are overwritten here, so the columns
  // win; an enabled value other than 1 reads as false.
  t.enabled = *enabled == 1;
  // The columns are authoritative: a deleted group or proxy clears them, not the stored copy.
  t.groupId = std::move(*groupId);
  t.proxyId = std::move(*proxyId);
  t.updatedAt = *updatedAt;
  return t;
}

Result<DesktopCreateTemplate> putDesktopCreateTemplate(Store& store, DesktopCreateTemplate t) {
  auto s = settings(store);
  if (!s) return fail(s.error());
  if (auto r = normalize(t, *s); !r) return fail(r.error());

  return store.withConnection([&](Database& db) -> Result<DesktopCreateTemplate> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // The profile reference check is reused with just the two ids filled in. It runs inside the
    // transaction that later writes them.
    ProfileInput refs;
    refs.groupId = t.groupId;
    refs.proxyId = t.proxyId;
    if (auto r = checkReferences(db, refs); !r) return fail(r.error());

    auto stored = db.queryRow("SELECT updated_at FROM desktop_create_template WHERE id=1");
    if (!stored) return fail(stored.error());
    std::optional<std::string> version;
    if (*stored) {
      const auto* v = cell<std::string>(**stored, 0);
      if (!v) return fail("desktop create template row with a non-text version");
      version = *v;
    }
    // With a row stored, the versions must be equal. Without one, the caller's version must be
    // empty: a client that sends "2024-01-01T00:00:00Z" before the first save gets the conflict.
    if (version ? *version != t.updatedAt : !t.updatedAt.empty()) {
      return fail(conflict(std::string(staleTemplateMessage)));
    }

    // The new version lies past the stored one even when the clock stands still or went back,
    // so a version read before this save can never match again.
    t.updatedAt = version ? nextRevisionStamp(*version) : now();
    // Serialized after updatedAt is set, so the JSON carries the same version as the column.
    const std::string config = json::write(json::toValue(t));
    const int64_t enabled = t.enabled ? 1 : 0;
    if (version) {
      // The old version comes last, for the WHERE clause, which repeats the version check in the
      // statement itself.
      const SqlValue args[] = {enabled, textOrNull(t.groupId), textOrNull(t.proxyId), config, t.updatedAt, *version};
      if (auto r = affected(db.execute(
              "UPDATE desktop_create_template SET enabled=?,group_id=?,proxy_id=?,config_json=?,updated_at=? "
              "WHERE id=1 AND updated_at=?",
              args));
          !r) {
        return fail(dbErr(r.error()));
      }
    } else {
      const SqlValue args[] = {enabled, textOrNull(t.groupId), textOrNull(t.proxyId), config, t.updatedAt};
      if (auto r = db.execute(
              "INSERT INTO desktop_create_template(id,enabled,group_id,proxy_id,config_json,updated_at) "
              "VALUES(1,?,?,?,?,?)",
              args);
          !r) {
        return fail(dbErr(r.error()));
      }
    }
    // The tags and the audit entry belong to the same transaction as the row, so a failure in
    // either returns before the commit and the save does not take effect.
    if (auto r = ensureTagsTx(db, t.tags); !r) return fail(r.error());
    if (auto r = auditTx(db, "update", "desktop_template", "local", "桌面新建环境模板已保存"); !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return t;
  });
}

}  // namespace halvestra
