// Cookies at rest through the agent's routes, on stores Debian's Chromium wrote: the routes'
// envelopes and refusals, a restore killed mid-way, and a profile run through the agent whose
// cookie is cleared and restored between its runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts the sum to its 64 hex digits and drops the newline, so the result can be compared with a
// digest in a reply or put into a request body.
std::string sha256File(const std::string& path) {
  return shellOutput("sha256sum '" + path + "' | cut -c1-64 | tr -d '\\n'");
}

// The user-data of one headless Chromium run, made once for the program.
const std::string& chromiumUserData() {
  // The browser run is slow, so its store is made at the first call and then shared. Tests copy
  // files out of it and must not write into it. The returned path is the directory above
  // user-data, so callers add that part themselves.
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] { writeChromiumCookieStore(dir.path() + "/user-data"); });
  return dir.path();
}

class CookiesE2E : public RestartableAgentTest {
 protected:
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome","proxyId":""})");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // A profile whose Default/Cookies is Chromium's store.
  std::string profileWithStore() {
    const std::string id = createProfile();
    // A profile that was never run may have no Default directory yet. The copy that follows throws
    // if a Cookies file is already there, so this suits fresh profiles.
    fs::create_directories(userData(id) + "/Default");
    fs::copy_file(chromiumUserData() + "/user-data/Default/Cookies", userData(id) + "/Default/Cookies");
    return id;
  }
  void startWith(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    // The variables apply to one start. They are cleared afterwards, so a plain start() later in
    // the test runs the agent without the fault again.
    agentEnv = std::move(env);
    start();
    agentEnv.clear();
  }
  std::string cookies(const std::string& id) { return "/profiles/" + id + "/cookies/"; }
};

TEST_F(CookiesE2E, RoutesAnswerWithTheirEnvelopesAndRefusals) {
  const std::string id = profileWithStore();
  const std::string base = cookies(id);
  HttpResponse page = call("GET", base + "page");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // 50 is the page size when none is given. Up to 100 may be asked for; 101 and an empty value are
  // refused and do not fall back to the default.
  EXPECT_EQ(replyData(page).find("items")->items().size(), 50u);
  EXPECT_EQ(call("GET", base + "page?pageSize=100").status, 200);
  expectRefused("GET", base + "page?pageSize=101", "", 400, "invalid_input", "Cookie 每页数量无效");
  expectRefused("GET", base + "page?pageSize=", "", 400, "invalid_input", "Cookie 每页数量无效");
  HttpResponse exported = call("GET", base + "metadata-export");
  ASSERT_EQ(exported.status, 200);
  json::Value e = replyData(exported);
  // One export reply stops at 1000 items. The cursor is set because the shared store holds more
  // than that.
  EXPECT_EQ(e.find("items")->items().size(), 1000u);
  EXPECT_NE(memberText(e, "nextCursor"), "");
  HttpResponse schema = call("GET", base + "schema-preview");
  ASSERT_EQ(schema.status, 200) << schema.body;
  // Matched as one run of text, so the order of these members counts too. The figures describe the
  // schema that the installed Chromium writes, and a browser with another cookie schema needs
  // other numbers here. No row holds a plaintext value.
  EXPECT_NE(schema.body.find(R"("columnCount":20,"metaVersion":24,"hasMetaVersion":true,"hasTopFrameSiteKey":true,"hasCrossSiteAncestor":true,"plaintextRows":0)"),
            std::string::npos)
      << schema.body;
  // The conflict preview refuses an empty key list before it looks at the store.
  expectRefused("POST", base + "conflict-preview", R"({"keys":[]})", 400, "invalid_input",
                "Cookie 对照记录数必须在 1–1000 条之间");

  // Bodies: the media type, members the request lacks, the 1024-byte limit, one value.
  HttpResponse wrongType = http->request("POST", "/local/v1" + base + "clear", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(wrongType.status, 415);
  EXPECT_EQ(wrongType.header("Cache-Control"), "no-store");
  expectRefused("POST", base + "clear", R"({"expectedSHA256":"","confirm":true,"force":true})", 400, "invalid_input",
                "JSON 格式或字段无效");
  // Cut off by the limit inside the value, and after a complete value.
  expectRefused("POST", base + "clear", R"({"expectedSHA256":")" + std::string(1100, 'a') + R"(","confirm":true})", 400,
                "invalid_input", "JSON 格式或字段无效");
  expectRefused("POST", base + "clear", R"({"confirm":true})" + std::string(1100, ' '), 400, "invalid_input",
                "请求体必须为单个 JSON 对象且不超过接口大小限制");
  // Well under the limit, so this refusal comes from the second value alone.
  expectRefused("POST", base + "clear", R"({"confirm":true} {})", 400, "invalid_input",
                "请求体必须为单个 JSON 对象且不超过接口大小限制");
  // Computed from the file and not taken from a reply, so it also serves as an independent check
  // on the digest in the preview below.
  const std::string sha = sha256File(userData(id) + "/Default/Cookies");
  // The digest is right, so the missing confirmation is what gets refused. The store must come
  // through untouched, since the preview and the clear below use the same digest.
  expectRefused("POST", base + "clear", R"({"expectedSHA256":")" + sha + R"(","confirm":false})", 400, "invalid_input",
                "Cookie 清空确认或预览凭据无效");

  HttpResponse preview = call("GET", base + "clear-preview");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(textMember(preview.body, "sha256"), sha);
  HttpResponse cleared = call("POST", base + "clear", R"({"expectedSHA256":")" + sha + R"(","confirm":true})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const std::string backup = textMember(cleared.body, "backupName");
  HttpResponse list = call("GET", base + "backups");
  EXPECT_NE(list.body.find(R"("backupName":")" + backup + "\""), std::string::npos) << list.body;
  HttpResponse rp = call("GET", base + "backup-preview?location=Default/Cookies&name=" + backup);
  ASSERT_EQ(rp.status, 200) << rp.body;
  // After the clear there is no store at all, not one with zero rows. The restore below therefore
  // sends an empty currentSHA256, repeating what this preview reports.
  EXPECT_NE(rp.body.find(R"("currentPresent":false,"currentCount":0,"currentSizeBytes":0,"currentSHA256":"")"),
            std::string::npos);
  HttpResponse restored = call("POST", base + "restore-backup",
                               R"({"location":"Default/Cookies","backupName":")" + backup + R"(","backupSHA256":")" +
                                   sha + R"(","currentSHA256":"","confirm":true})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The count is optional and is checked before it is used, so a reply without it fails the test
  // instead of reading an empty value.
  const auto previewCount = replyData(preview).find("count")->asInt64();
  ASSERT_TRUE(previewCount);
  // The whole data object is compared, so the reply holds the number of restored cookies and
  // nothing else. No store was replaced, and no backup of one is named.
  EXPECT_EQ(json::write(replyData(restored)), "{\"restored\":" + std::to_string(*previewCount) + "}");
  EXPECT_EQ(restored.body.find("preRestoreBackupName"), std::string::npos);
  EXPECT_EQ(sha256File(userData(id) + "/Default/Cookies"), sha);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_clear_local'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_restore_local'"), 1);
  // The clear, the restore and four rows from other requests above. A request added or removed
  // before this line can change the total, so adjust it together with them.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action LIKE 'cookies_%'"), 6);

  // A link on the path is answered as the local service's own failure.
  const std::string other = profileWithStore();
  // The store stays reachable through the link, so it is not a missing file that makes the preview
  // fail but the link itself.
  fs::rename(userData(other) + "/Default", userData(other) + "/Real");
  fs::create_directory_symlink(userData(other) + "/Real", userData(other) + "/Default");
  expectRefused("GET", cookies(other) + "clear-preview", "", 500, "internal_error",
                "本地服务处理失败，请检查可用磁盘和本地数据目录");
  // No reply holds a value column or a value.
  EXPECT_EQ(replies.find("\"value\""), std::string::npos);
  // Chromium on Linux puts this prefix in front of values it encrypts, so finding it in a reply
  // would mean that an encrypted value had got out.
  EXPECT_EQ(replies.find("v10"), std::string::npos);
  // Neither hosts nor names reach the audit rows or the agent's output.
  for (const std::string& secret : {std::string("a.test"), std::string("localhost"), std::string("partitioned")}) {
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE instr(detail,'" + secret + "')"), 0) << secret;
    EXPECT_EQ(agent->stdoutText().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent->stderrText().find(secret), std::string::npos) << secret;
  }
}

TEST_F(CookiesE2E, KilledRestoreLeavesTheDataAsItWasAndTheNextRestoreCleansUp) {
  const std::string id = profileWithStore();
  const std::string dir = userData(id) + "/Default";
  // A backup of 200 MiB: Chromium's store with its encrypted values widened by sqlite3.
  const std::string backup = "Cookies.halvestra-before-clear-" + std::string(32, '7');
  // A rename, so the profile has a backup but no current store. That is why the restore body
  // carries an empty currentSHA256.
  fs::rename(dir + "/Cookies", dir + "/" + backup);
  // 1498 values of 140000 bytes make 209720000 bytes, just over the 209715200 that 200 MiB come
  // to. One row fewer would fall short on the values alone, so change the two numbers together.
  ASSERT_EQ(runShell("sqlite3 '" + dir + "/" + backup +
                     "' 'UPDATE cookies SET encrypted_value=randomblob(140000) WHERE rowid IN "
                     "(SELECT rowid FROM cookies ORDER BY rowid LIMIT 1498)'")
                .status,
            0);
  ASSERT_GE(fs::file_size(dir + "/" + backup), 200u << 20);
  // Taken after the widening, since the update changed the file and the restore is checked against
  // this digest.
  const std::string backupSha = sha256File(dir + "/" + backup);
  const std::string body = R"({"location":"Default/Cookies","backupName":")" + backup + R"(","backupSHA256":")" +
                           backupSha + R"(","currentSHA256":"","confirm":true})";
  stop();
  startWith({{"HALVESTRA_FAULT_POINT", "cookie_restore_copy_written"}});
  // The agent ends at the fault point before it can reply, so the client throws. A normal answer
  // would mean that the fault point was not reached.
  EXPECT_ANY_THROW(call("POST", cookies(id) + "restore-backup", body));
  ASSERT_TRUE(agent->waitExit());
  start();
  // No database appeared and the backup is untouched; the copy the killed agent left is there.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_FALSE(fs::exists(dir + "/Cookies"));
  EXPECT_EQ(sha256File(dir + "/" + backup), backupSha);
  // The backup and the partial copy. Starting the agent does not remove the copy; the count would
  // be 1 if it did.
  ASSERT_EQ(left.size(), 2u);
  HttpResponse r = call("POST", cookies(id) + "restore-backup", body);
  ASSERT_EQ(r.status, 200) << r.body;
  left.clear();
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order. Cookies is the beginning of the backup's name and
  // so sorts before it. Two entries also prove that the copy from the killed restore is gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Cookies", backup}));
  EXPECT_EQ(sha256File(dir + "/Cookies"), backupSha);
}

class CookieRunsE2E : public VisibleCookieRuns<CookiesE2E> {
 protected:
  // The profile's first run, which stored the page's cookie, is the shared home's.
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }
  // One visible run through the agent; while it runs, the cookie store refuses.
  void run(const std::string& id) {
    // The qualified name is needed because this run hides the one of the base class. The function
    // passed in is called while the browser is up, and it checks that the store can't be previewed
    // then.
    VisibleCookieRuns::run(id, [&] {
      expectRefused("GET", cookies(id) + "clear-preview", "", 409, "conflict", "请先关闭环境再备份或恢复浏览数据");
    });
  }
};

TEST_F(CookieRunsE2E, ClearedCookieIsGoneForTheNextRunAndBackAfterTheRestore) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  {
    // Whatever the runs here send comes from the store: the page sets nothing of its own.
    std::lock_guard lock(pages->mu);
    // The mutex guards what the test shares with the page server. The block releases it before the
    // runs begin, so that the server can take it while the browser loads the page.
    pages->setsCookies = false;
  }
  HttpResponse preview = call("GET", cookies(id) + "clear-preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(textMember(preview.body, "location"), "Default/Cookies");
  // The clear must carry the digest the preview just gave, so it applies to the store as it was
  // seen and to no later one.
  HttpResponse cleared = call("POST", cookies(id) + "clear",
                              R"({"expectedSHA256":")" + textMember(preview.body, "sha256") + R"(","confirm":true})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const std::string backup = textMember(cleared.body, "backupName");

  run(id);
  // The run in between started from no store, and this preview reads both digests as they stand
  // now. The restore needs the two of them: one for the backup to put back, one for the store it
  // replaces.
  HttpResponse rp = call("GET", cookies(id) + "backup-preview?location=Default/Cookies&name=" + backup);
  ASSERT_EQ(rp.status, 200) << rp.body;
  const json::Value p = replyData(rp);
  HttpResponse restored = call("POST", cookies(id) + "restore-backup",
                               R"({"location":"Default/Cookies","backupName":")" + backup + R"(","backupSHA256":")" +
                                   memberText(p, "backupSHA256") + R"(","currentSHA256":")" +
                                   memberText(p, "currentSHA256") + R"(","confirm":true})");
  ASSERT_EQ(restored.status, 200) << restored.body;

  run(id);
  std::lock_guard lock(pages->mu);
  // One entry for each of the two runs, in order: nothing was sent after the clear, and the cookie
  // from the profile's first run came back after the restore. An extra load of the page would add
  // an entry and fail the comparison.
  EXPECT_EQ(pages->sent, (std::vector<std::string>{"", "run=first"}));
}

}  // namespace
}  // namespace halvestra::testing
