/*
 * Checks the selection rules on their own, then runs both exports against the fixture's store. The
 * selection cases call the validator directly and need no database. The fixture cases save
 * profiles, turn the answered id and updatedAt into rows and hand them to a ProfileExportService
 * over the fixture's Manager. Success is judged by the document and its audit row, refusal by the
 * status, the exact message and an export audit count of zero.
 */
#include "profiles/exports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "internal/base/json.h"
#include "profiles/profile_export_service.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// The fatal assertion leaves just this helper, before the null pointer would be read; the calling
// test carries on.
void expectApiError(const Error& err, int status, const std::string& message) {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}

// Leaves the patch at its default, because the selection check refuses a row that carries one.
ProfileChangeRow rowFor(const Profile& p) { return {0, p.id, p.updatedAt, {}}; }

TEST(ExportSelectionTest, RefusesMalformedSelections) {
  const std::string id = newID();
  const std::string stamp = "2024-05-01T10:00:00.5Z";
  // ASSERT macros need a function returning void, so a failed parse is recorded with EXPECT and a
  // null value is returned.
  auto parse = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  };
  const std::string countMessage = "每次须选择 1–1000 个环境";
  const std::string rowMessage = "环境 ID 或版本无效，或选择了重复环境";
  // A JSON null counts as no patch, while an empty object counts as one. The upper-case id swaps
  // six characters for six, so its length stays right and the case alone is wrong. The 1001 rows
  // also repeat one id, yet the count message is expected, so the count is judged before the rows.
  struct Case {
    std::string name;
    std::vector<ProfileChangeRow> rows;
    std::string message;  // empty: accepted
  } cases[] = {
      {"empty", {}, countMessage},
      {"too many", std::vector<ProfileChangeRow>(1001, {0, id, stamp, {}}), countMessage},
      {"null patch", {{0, id, stamp, json::Value()}}, ""},
      {"empty patch", {{0, id, stamp, parse("{}")}}, rowMessage},
      {"repeated id", {{0, id, stamp, {}}, {0, id, stamp, {}}}, rowMessage},
      {"upper-case id", {{0, "ABCDEF" + id.substr(6), stamp, {}}}, rowMessage},
      {"empty version", {{0, id, "", {}}}, rowMessage},
      {"64-byte version", {{0, id, std::string(64, 'x'), {}}}, ""},
      {"65-byte version", {{0, id, std::string(65, 'x'), {}}}, rowMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateProfileExportRowsLimit(c.rows, maxProfileExportRows);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      expectApiError(r.error(), 400, c.message);
    }
  }
  // The upper limit itself is accepted. Each row needs its own new id, since a repeated one would
  // be refused for another reason.
  std::vector<ProfileChangeRow> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({0, newID(), stamp, {}});
  EXPECT_TRUE(validateProfileExportRowsLimit(thousand, maxProfileExportRows));
}

class ExportTest : public StoreTest {
 protected:
  // The base set-up runs first because the Manager is built from *store.
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
  }

  // The empty id passed to saveProfile asks for a new profile. On failure the test is marked
  // failed and an empty profile comes back, so the caller does not read an error as a value.
  Profile add(const std::string& browser, const std::string& language = "", bool noNotifications = false) {
    ProfileInput in;
    in.name = "p";
    in.browser = browser;
    in.preferredWebLanguage = language;
    in.disableWebNotifications = noNotifications;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  // Answers -1 when the query fails, so a broken query cannot pass for "no exports audited".
  int64_t audits() {
    return store->withConnection([&](Database& db) -> int64_t {
      auto r = db.queryRow("SELECT count(*) FROM audit WHERE action='export'");
      return r && *r ? std::get<int64_t>((**r)[0]) : -1;
    });
  }

  std::unique_ptr<Manager> manager;
};

TEST_F(ExportTest, ConfigurationVersionFollowsTheProfiles) {
  Profile plain = add("edge");
  Profile language = add("chrome", "zh-CN");
  Profile quiet = add("edge", "", true);
  Profile paired = add("chromium");
  // The highest version needed by a selected profile wins, wherever it stands in the list. With
  // quiet (4) before language (3) the document stays at 4, and with paired (5) first the later 4
  // and 3 do not lower it.
  struct Case {
    std::string name;
    std::vector<Profile> profiles;
    int64_t version;
  } cases[] = {
      {"plain", {plain}, 2},
      {"language", {plain, language}, 3},
      {"notifications", {quiet}, 4},
      {"notifications then language", {quiet, language}, 4},
      {"paired kernel", {plain, paired}, 5},
      {"paired kernel then notifications", {paired, quiet, language}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProfileChangeRow> rows;
    for (const Profile& p : c.profiles) rows.push_back(rowFor(p));
    auto doc = ProfileExportService(*manager).exportProfileConfigs(rows);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->version, c.version);
    ASSERT_EQ(doc->profiles.size(), c.profiles.size());
    // The profiles must come out in the order of the request; mixed browsers in a case make a swap
    // visible.
    for (size_t i = 0; i < c.profiles.size(); ++i) EXPECT_EQ(doc->profiles[i].browser, c.profiles[i].browser);
  }
}

TEST_F(ExportTest, DocumentsCarryTheConfigurationOnly) {
  Profile p = add("edge");
  auto doc = ProfileExportService(*manager).exportProfileConfigs({rowFor(p)});
  ASSERT_TRUE(doc) << doc.error().message();
  // The checks work on the written JSON, because a left-out key cannot be seen in the struct.
  const std::string text = json::write(json::toValue(*doc));
  EXPECT_EQ(text.find(p.id), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tags":[],"startUrls":[)"), std::string::npos) << text;
  // Both fields are marked omitEmpty, so the false and the empty string of this profile drop their
  // keys, while the empty tags list above is still written as [].
  EXPECT_EQ(text.find("disableWebNotifications"), std::string::npos) << text;
  EXPECT_EQ(text.find("preferredWebLanguage"), std::string::npos) << text;

  auto edit = ProfileExportService(*manager).exportProfileEditRows({rowFor(p)});
  ASSERT_TRUE(edit) << edit.error().message();
  const std::string editText = json::write(json::toValue(*edit));
  // Searching backwards from position 0 can match at the very start only, so this pins the key
  // order and an updatedAt copied unchanged.
  EXPECT_EQ(editText.rfind(R"({"format":"halvestra.profile-edit","version":6,"rows":[{"id":")" + p.id +
                               R"(","updatedAt":")" + p.updatedAt + "\"",
                           0),
            0u)
      << editText;
  EXPECT_NE(editText.find(R"("tags":[])"), std::string::npos) << editText;

  const auto detail = store->withConnection([&](Database& db) {
    auto r = db.query("SELECT entity_type,entity_id,detail FROM audit WHERE action='export' ORDER BY id");
    return r ? *r : std::vector<Row>{};
  });
  ASSERT_EQ(detail.size(), 2u);
  // The entity id is empty because an export covers a selection, not one profile. The
  // configuration detail names no version, unlike the edit detail below.
  EXPECT_EQ(detail[0], (Row{std::string("profile_config"), std::string(""),
                            std::string(R"({"count":1,"format":"halvestra.profile-config"})")}));
  EXPECT_EQ(detail[1], (Row{std::string("profile_edit"), std::string(""),
                            std::string(R"({"count":1,"format":"halvestra.profile-edit","version":6})")}));
}

TEST_F(ExportTest, EditExportRefusesWhatTheTemplateCannotHold) {
  Profile plain = add("edge");
  const std::string notifications =
      "所选环境禁用了网站通知与 Push API；请使用配置 JSON 导出，旧 CSV/Excel 更新模板不能完整表示该配置";
  const std::string paired = "所选环境使用配套 Chromium 内核；请使用配置 JSON，旧 CSV/Excel v6 不能表示该选择";
  const std::string language = "所选环境设置了网站首选语言；请使用配置 JSON 导出，旧 CSV/Excel 更新模板不能完整表示该配置";
  // The first profile has all three unsupported settings and the second has two, so the cases also
  // fix which message wins: notifications, then the paired kernel, then the language.
  struct Case {
    Profile profile;
    std::string message;
  } cases[] = {
      {add("chromium", "en-US", true), notifications},
      {add("chromium", "en-US"), paired},
      {add("chrome", "en-US"), language},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The plain profile comes first and could be exported alone; one unsuitable profile refuses
    // the whole selection.
    auto r = ProfileExportService(*manager).exportProfileEditRows({rowFor(plain), rowFor(c.profile)});
    ASSERT_FALSE(r);
    expectApiError(r.error(), 400, c.message);
  }
  EXPECT_EQ(audits(), 0);
}

TEST_F(ExportTest, StaleOrDeletedSelectionRefusesTheWholeExport) {
  Profile a = add("edge");
  Profile b = add("edge");
  Profile gone = add("edge");
  ASSERT_TRUE(deleteProfile(*store, gone.id));
  // Read again after the deletion so that the row carries the current version; the refusal then
  // comes from the recycle bin and not from a stale stamp.
  auto goneNow = getProfile(*store, gone.id);
  ASSERT_TRUE(goneNow);

  // Versions are compared as text: a stamp ending in 00.5Z would become 00.50Z, the same instant,
  // and is still refused.
  ProfileChangeRow stale = rowFor(b);
  // One byte off: a fraction digit more.
  stale.expectedUpdatedAt.insert(stale.expectedUpdatedAt.size() - 1, "0");
  struct Case {
    ProfileChangeRow row;
    int status;
    std::string message;
  } cases[] = {
      {stale, 409, "所选环境已被修改，请刷新列表后重试"},
      {rowFor(*goneNow), 409, "所选环境已移入回收站，请刷新列表后重试"},
      {{0, newID(), a.updatedAt, {}}, 404, "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The valid row a goes first, so the failure is met with one good profile already in the
    // selection.
    auto config = ProfileExportService(*manager).exportProfileConfigs({rowFor(a), c.row});
    ASSERT_FALSE(config);
    expectApiError(config.error(), c.status, c.message);
    auto edit = ProfileExportService(*manager).exportProfileEditRows({rowFor(a), c.row});
    ASSERT_FALSE(edit);
    expectApiError(edit.error(), c.status, c.message);
  }
  EXPECT_EQ(audits(), 0);
}

}  // namespace
}  // namespace halvestra
