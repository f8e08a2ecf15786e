/*
 * Drives the agent's tag and desktop template routes over HTTP and then counts the audit rows in
 * its database. Both tests pass the updatedAt of one reply into the next change as its expected
 * version, so the order of the calls matters: a successful change makes the older version stale.
 * Refused requests are placed between the successful ones, and the final audit counts show that
 * they recorded nothing. The two areas meet where saving a template adds its tag names to the tag
 * catalogue.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

using fixtures::SqliteFile;

using TagsTemplateTest = RestartableAgentTest;

TEST_F(TagsTemplateTest, TagCatalogueRoutes) {
  // A catalogue without tags is an empty array, not null. The bodies compared whole in these tests
  // include the line end that closes each reply.
  EXPECT_EQ(call("GET", "/tags").body, "{\"data\":[]}\n");

  // The blanks around the name are sent on purpose; the stored name must come back trimmed.
  HttpResponse created = call("POST", "/tags", R"({"name":" work "})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value work = replyData(created);
  EXPECT_EQ(memberText(work, "name"), "work");
  const std::string id = memberText(work, "id");
  const std::string version = memberText(work, "updatedAt");
  // Comparing the whole body fixes the member order too. The one version text fills both createdAt
  // and updatedAt, as a new tag has not been changed since its creation.
  EXPECT_EQ(created.body, R"({"data":{"id":")" + id + R"(","name":"work","sortOrder":1,"profileCount":0,"createdAt":")" +
                              version + R"(","updatedAt":")" + version + "\"}}\n");
  // A creation has no earlier version to match, so expectedUpdatedAt is accepted here and has no
  // effect. An unknown member such as color is refused further down.
  HttpResponse other = call("POST", "/tags", R"({"name":"home","expectedUpdatedAt":"ignored"})");
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string otherId = memberText(replyData(other), "id");

  // None of these refusals may change the tag: the rename after them still succeeds with the
  // version from the creation.
  expectRefused("POST", "/tags", R"({"name":"work"})", 409, "conflict", "标签名称已存在");
  expectRefused("POST", "/tags", R"({"name":"work","color":"x"})", 400, "invalid_input", "JSON 格式或字段无效");
  // A well-formed but old version is a conflict, 409, while the empty version in the deletion
  // below is invalid input, 400.
  expectRefused("PUT", "/tags/" + id, R"({"name":"job","expectedUpdatedAt":"2000-01-01T00:00:00Z"})", 409,
                "conflict", "标签已被修改，请刷新后重试");
  expectRefused("DELETE", "/tags/" + id, R"({"expectedUpdatedAt":""})", 400, "invalid_input", "标签 ID 或版本无效");
  // Two tags exist and one id is sent. A reorder has to name the full list, so a partial one is
  // treated as a list that has changed meanwhile.
  expectRefused("POST", "/tags/reorder", R"({"ids":[")" + id + R"("]})", 409, "conflict",
                "标签列表已变化，请刷新后重试");

  HttpResponse renamed = call("PUT", "/tags/" + id, R"({"name":"job","expectedUpdatedAt":")" + version + "\"}");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const std::string renamedVersion = memberText(replyData(renamed), "updatedAt");
  EXPECT_NE(renamedVersion, version);

  // The order is turned round from the order of creation, so "home" must come first in the list
  // read next.
  HttpResponse reordered = call("POST", "/tags/reorder", R"({"ids":[")" + otherId + R"(",")" + id + "\"]}");
  EXPECT_EQ(reordered.status, 200);
  EXPECT_EQ(reordered.body, "{\"data\":{\"ok\":true}}\n");
  json::Value list = replyData(call("GET", "/tags"));
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(memberText(list.items()[0], "name"), "home");
  // Read again after the reorder instead of reusing the version from the rename, so the deletion
  // below sends the version that is current now.
  const std::string listedVersion = memberText(list.items()[1], "updatedAt");

  // The relation change needs profiles; its request checks come first.
  expectRefused("POST", "/tags/" + id + "/relations", R"({"action":"add","rows":[]})", 400, "invalid_input",
                "标签关联请求无效");
  // This row is well formed and gets past the request checks, but no profile has the id, so the
  // answer changes from 400 to 404.
  expectRefused("POST", "/tags/" + id + "/relations",
                R"({"action":"add","rows":[{"sourceLine":1,"profileId":"00000000000000000000000000000000","expectedUpdatedAt":"v","patch":{}}]})",
                404, "not_found", "记录不存在");

  HttpResponse deleted = call("DELETE", "/tags/" + id, R"({"expectedUpdatedAt":")" + listedVersion + "\"}");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  EXPECT_EQ(replyData(call("GET", "/tags")).items().size(), 1u);

  // An unfinished batch holds rename and delete back, not creation.
  SqliteFile(databasePath(), SqliteFile::Mode::ReadWrite)
      .exec("INSERT INTO profile_batches(id,request_key,request_hash,state,created_at,updated_at) VALUES("
            "'00000000000000000000000000000001','00000000000000000000000000000002','h','interrupted','t','t')");
  // The row inserted above is in state interrupted, which counts as unfinished. The tag's version
  // is read fresh, so the refusal comes from the batch and not from a stale version.
  json::Value home = replyData(call("GET", "/tags")).items()[0];
  expectRefused("PUT", "/tags/" + otherId, R"({"name":"house","expectedUpdatedAt":")" + memberText(home, "updatedAt") + "\"}",
                409, "conflict", "请先完成或取消未结束的批量任务，再修改标签名称或删除标签");
  EXPECT_EQ(call("POST", "/tags", R"({"name":"new"})").status, 201);

  SqliteFile db(databasePath(), SqliteFile::Mode::ReadOnly);
  // Six changes went through: two creations, the rename, the reorder, the deletion and the
  // creation of "new". A refusal that wrote an audit row would raise the count.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM audit WHERE entity_type='tag'"), 6);
}

TEST_F(TagsTemplateTest, DesktopTemplateRoutes) {
  // Before the first save the route answers with defaults, and the empty updatedAt means that no
  // version exists yet.
  HttpResponse fresh = call("GET", "/desktop-create-template");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            R"({"data":{"enabled":false,"groupId":"","proxyId":"","browser":"edge","startUrls":[],"locale":"zh-CN",)"
            R"("windowWidth":1280,"windowHeight":900,"notes":"","tags":[],"updatedAt":""}})"
            "\n");

  // The empty updatedAt matches the unsaved state, so this body is good for one save. Its tags
  // test trimming and duplicates together: " a ", "a" and "b" become "a" and "b".
  const std::string body =
      R"({"enabled":true,"groupId":"","proxyId":"","browser":"chrome","startUrls":[],"locale":"en-US",)"
      R"("preferredWebLanguage":"","disableWebNotifications":false,"windowWidth":1024,"windowHeight":768,)"
      R"("notes":"n","tags":[" a ","a","b"],"updatedAt":""})";
  HttpResponse saved = call("PUT", "/desktop-create-template", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  json::Value t = replyData(saved);
  const std::string version = memberText(t, "updatedAt");
  // preferredWebLanguage and disableWebNotifications are accepted in the request but do not appear
  // in the reply.
  EXPECT_EQ(saved.body,
            R"({"data":{"enabled":true,"groupId":"","proxyId":"","browser":"chrome","startUrls":[],"locale":"en-US",)"
            R"("windowWidth":1024,"windowHeight":768,"notes":"n","tags":["a","b"],"updatedAt":")" +
                version + "\"}}\n");
  EXPECT_EQ(call("GET", "/desktop-create-template").body, saved.body);
  // The catalogue now lists two tags: names used in a template become tags of their own.
  EXPECT_EQ(replyData(call("GET", "/tags")).items().size(), 2u);

  // The same body that was just accepted is now refused, because its empty version no longer
  // matches the saved template.
  expectRefused("PUT", "/desktop-create-template", body, 409, "conflict", "模板已被其他窗口修改，请重新加载");
  expectRefused("PUT", "/desktop-create-template", R"({"browser":"edge","locale":"zh-CN","windowWidth":0,"windowHeight":900})",
                400, "invalid_input", "模板浏览器、语言和窗口尺寸不可为空");
  // The version is current, so the refusal can only come from the text "true" standing where a
  // boolean is needed.
  expectRefused("PUT", "/desktop-create-template",
                R"({"browser":"edge","locale":"zh-CN","windowWidth":800,"windowHeight":600,"disableWebNotifications":"true","updatedAt":")" +
                    version + "\"}",
                400, "invalid_input", "JSON 格式或字段无效");

  std::string next = body;
  // The text searched for is 14 characters long: 11 for the quoted name, 1 for the colon and 2 for
  // the empty quotes. It is replaced as a whole by the member with the current version.
  next.replace(next.find(R"("updatedAt":"")"), 14, R"("updatedAt":")" + version + "\"");
  HttpResponse again = call("PUT", "/desktop-create-template", next);
  ASSERT_EQ(again.status, 200) << again.body;
  // The content is the same as before, yet the save still yields a new version.
  EXPECT_NE(memberText(replyData(again), "updatedAt"), version);

  SqliteFile db(databasePath(), SqliteFile::Mode::ReadOnly);
  // One row for each of the two accepted saves; the three refusals left none.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM audit WHERE entity_type='desktop_template'"), 2);
}

}  // namespace
}  // namespace halvestra::testing
