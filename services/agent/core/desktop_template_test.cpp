/*
 * Runs the desktop template's read and save against a real store and checks both the answers and
 * the rows left in the database. The cases start from a small valid template, change one thing and
 * look at the result. Refusals are checked by status and message, and for refused saves the audit
 * count shows that nothing was recorded. Some cases write rows directly with SQL to reach states a
 * save would not produce, such as a damaged configuration or a deleted tag.
 */
#include "core/desktop_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tags_test_support.h"

namespace halvestra {
namespace {

using tagtest::StoreFixture;

// The text is repeated here because the constant in the implementation sits in an unnamed
// namespace; a change of wording must be made in both places.
constexpr const char* kStale = "模板已被其他窗口修改，请重新加载";

class DesktopTemplateTest : public StoreFixture {
 protected:
  // Sets just the four values normalize insists on. The version stays empty, so the result is
  // ready for a first save.
  static DesktopCreateTemplate filled() {
    DesktopCreateTemplate t;
    t.browser = "chrome";
    t.locale = "en-US";
    t.windowWidth = 1024;
    t.windowHeight = 768;
    return t;
  }
  std::string addGroup() {
    const std::string id = newID();
    // The id doubles as the name, which gives each group a name of its own.
    exec("INSERT INTO groups(id,name,color,created_at,updated_at) VALUES(?,?,'#4f6bff','t','t')", {id, id});
    return id;
  }
};

TEST_F(DesktopTemplateTest, BeforeTheFirstSaveTheSettingsGiveTheDefaults) {
  auto t = getDesktopCreateTemplate(*store);
  ASSERT_TRUE(t) << t.error().message();
  // Comparing the whole JSON also pins the field order. The preferred language and the
  // notification switch are absent because they are left out while empty.
  EXPECT_EQ(json::write(json::toValue(*t)),
            R"({"enabled":false,"groupId":"","proxyId":"","browser":"edge","startUrls":[],"locale":"zh-CN",)"
            R"("windowWidth":1280,"windowHeight":900,"notes":"","tags":[],"updatedAt":""})");
}

TEST_F(DesktopTemplateTest, SavesAreOptimisticOnTheTemplatesOwnVersion) {
  freezeClock();
  const int64_t before = auditCount();
  DesktopCreateTemplate t = filled();
  t.enabled = true;
  t.startUrls = {" https://example.com/ "};
  auto first = putDesktopCreateTemplate(*store, t);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->updatedAt.empty());
  EXPECT_EQ(first->startUrls, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(auditCount(), before + 1);
  EXPECT_EQ(text("SELECT action||'/'||entity_type||'/'||entity_id||'/'||detail FROM audit ORDER BY id DESC"),
            "update/desktop_template/local/桌面新建环境模板已保存");

  auto read = getDesktopCreateTemplate(*store);
  ASSERT_TRUE(read);
  // The answer of the save and a later read must agree in full, which covers the values kept in
  // columns as well as those kept in JSON.
  EXPECT_EQ(json::write(json::toValue(*read)), json::write(json::toValue(*first)));

  // A second "first" save, and a save on a version that is not the stored one.
  for (const std::string& version : {std::string(), std::string("2000-01-01T00:00:00Z")}) {
    DesktopCreateTemplate again = filled();
    again.updatedAt = version;
    auto r = putDesktopCreateTemplate(*store, again);
    ASSERT_FALSE(r) << version;
    expectApiError(r.error(), 409, kStale);
  }
  EXPECT_EQ(auditCount(), before + 1);

  // The clock stands still, yet each save gets a new version and the old one is stale.
  auto second = putDesktopCreateTemplate(*store, *first);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->updatedAt, first->updatedAt);
  // The same template was accepted a moment ago. Its version is now one save behind, so sending it
  // again is a conflict.
  auto stale = putDesktopCreateTemplate(*store, *first);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kStale);
  EXPECT_EQ(auditCount(), before + 2);
}

// Covers the version check with no row stored, where a version that is not empty is refused.
TEST_F(DesktopTemplateTest, NoUpdatedAtBeforeTheFirstSave) {
  DesktopCreateTemplate t = filled();
  t.updatedAt = "2024-01-01T00:00:00Z";
  auto r = putDesktopCreateTemplate(*store, t);
  ASSERT_FALSE(r);
  expectApiError(r.error(), 409, kStale);
  EXPECT_EQ(count("SELECT count(*) FROM desktop_create_template"), 0);
  EXPECT_EQ(auditCount(), 0);
}

TEST_F(DesktopTemplateTest, RefusedTemplatesLeaveNothingBehind) {
  // A well-formed id that no group or proxy has. It passes the format check that stops "G" and
  // fails later, at the reference check inside the transaction.
  const std::string unknown = newID();
  const struct {
    void (*edit)(DesktopCreateTemplate&, const std::string&);
    std::string message;
  } cases[] = {
      {[](DesktopCreateTemplate& t, const std::string&) { t.windowWidth = 0; }, "模板浏览器、语言和窗口尺寸不可为空"},
      {[](DesktopCreateTemplate& t, const std::string&) { t.browser.clear(); }, "模板浏览器、语言和窗口尺寸不可为空"},
      {[](DesktopCreateTemplate& t, const std::string&) { t.locale.clear(); }, "模板浏览器、语言和窗口尺寸不可为空"},
      {[](DesktopCreateTemplate& t, const std::string&) { t.windowWidth = 639; }, "窗口尺寸超出支持范围"},
      {[](DesktopCreateTemplate& t, const std::string&) { t.groupId = "G"; }, "无效分组 ID"},
      {[](DesktopCreateTemplate& t, const std::string& id) { t.groupId = id; }, "分组或代理不存在"},
      {[](DesktopCreateTemplate& t, const std::string& id) { t.proxyId = id; }, "分组或代理不存在"},
      {[](DesktopCreateTemplate& t, const std::string&) { t.tags = std::vector<std::string>(21, "a"); },
       "最多 20 个标签"},
  };
  for (const auto& c : cases) {
    DesktopCreateTemplate t = filled();
    // Gives every case but the last a tag that a save would create, so the empty tags table at the
    // end proves the refusal came without that side effect. It is set before the edit because the
    // last case replaces the tags.
    t.tags = {"never"};
    c.edit(t, unknown);
    auto r = putDesktopCreateTemplate(*store, t);
    ASSERT_FALSE(r) << c.message;
    expectApiError(r.error(), 400, c.message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM desktop_create_template"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(auditCount(), 0);
}

TEST_F(DesktopTemplateTest, TagsAreTrimmedDeduplicatedAndEnsuredWithoutRelations) {
  // The tag b exists but is deleted, with sort order 7, so the save has to bring it back instead
  // of adding a second one.
  exec("INSERT INTO tags(id,name,sort_order,created_at,updated_at,deleted_at) VALUES(?,'b',7,'t','t','t')",
       {newID()});
  DesktopCreateTemplate t = filled();
  t.tags = {" a ", "a", "b"};
  auto saved = putDesktopCreateTemplate(*store, t);
  ASSERT_TRUE(saved) << saved.error().message();
  // " a " and "a" become one tag after trimming, and the first occurrence decides the order.
  EXPECT_EQ(saved->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE deleted_at IS NULL"), 2);
  // The revived b keeps its 7, and the new a gets 8, one past it.
  EXPECT_EQ(count("SELECT sort_order FROM tags WHERE name='b'"), 7);
  EXPECT_EQ(count("SELECT sort_order FROM tags WHERE name='a'"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM profile_tags"), 0);
}

TEST_F(DesktopTemplateTest, ADeletedGroupReadsAsNone) {
  const std::string group = addGroup();
  DesktopCreateTemplate t = filled();
  t.groupId = group;
  ASSERT_TRUE(putDesktopCreateTemplate(*store, t));
  // The stored JSON still names the group after this. The read reports none because it takes the
  // group from the column.
  exec("DELETE FROM groups WHERE id=?", {group});
  auto read = getDesktopCreateTemplate(*store);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->groupId, "");
}

TEST_F(DesktopTemplateTest, ADamagedStoredTemplateIsRefusedOnRead) {
  // A proper save comes first so that the other columns are valid; the loop then replaces just the
  // JSON. Those texts lack a locale and a window size, which a read does not insist on, since it
  // does not call normalize.
  ASSERT_TRUE(putDesktopCreateTemplate(*store, filled()));
  const struct {
    std::string config, message;
  } cases[] = {
      {R"({"browser":"edge","DisableWebNotifications":true})", "网站通知字段无法完整认证，未采用该配置"},
      {R"({"browser":"edge","disableWebNotifications":1})", "网站通知设置必须为布尔值"},
      {R"({"browser":"edge","preferredWebLanguage":"en_GB"})", "模板的网站首选语言配置无效"},
  };
  for (const auto& c : cases) {
    exec("UPDATE desktop_create_template SET config_json=?", {c.config});
    auto r = getDesktopCreateTemplate(*store);
    ASSERT_FALSE(r) << c.config;
    expectApiError(r.error(), 400, c.message);
  }
}

}  // namespace
}  // namespace halvestra
