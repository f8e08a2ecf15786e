// Cookie export jobs on profiles whose cookie stores Debian's Chromium wrote: preview, the job
// through its worker (two headless sessions on a staged copy), the one-time result compared
// with the database row by row, refusals, a partitioned cookie and a cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "browsers/browser_trust.h"
#include "cookies/export/cookie_export_service.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "internal/platform/job.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"
#include "runtime/data_gate.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cookietest::quoted;
using cookietest::sha256File;
using cookietest::sqliteOut;

// Joins status, code and message into one string, so that a single comparison checks all three. An
// error that carries no apiError gets the prefix "plain: " and so cannot pass for an expected API
// answer.
std::string outcomeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

// A user-data folder per shape, written once per test program.
const std::string& storeOf(bool exportKinds) {
  static halvestra::testing::TempDir dir;
  // One flag for each shape: a store is written on the first request for it, so a run that uses
  // only one shape never writes the other.
  static std::once_flag exportOnce, partitionedOnce;
  if (exportKinds) {
    std::call_once(exportOnce, [] {
      halvestra::testing::writeChromiumCookieStore(dir.path() + "/export", {.kinds = false, .exportKinds = true, .hosts = 0});
    });
    static const std::string path = dir.path() + "/export";
    return path;
  }
  std::call_once(partitionedOnce, [] {
    halvestra::testing::writeChromiumCookieStore(dir.path() + "/partitioned", {.kinds = true, .exportKinds = false, .hosts = 1, .perHost = 2});
  });
  static const std::string path = dir.path() + "/partitioned";
  return path;
}

// The fixture's profile starts without a cookie store; each test places the one it needs.
class CookieExportBrowserTest : public cookietest::ChromiumProfileTest {
 protected:
  // This static function hides the base class's own, so the base setup has to be called by name.
  static void SetUpTestSuite() {
    ChromiumProfileTest::SetUpTestSuite();
    installCookieExportFamily();
  }
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    // Clears what the base setup left in the user-data folder, so the missing-store refusal can be
    // tested and place() copies into an empty spot.
    fs::remove_all(ud);
    service = std::make_unique<CookieExportService>(*manager);
  }
  void TearDown() override {
    // The service was built on *manager, so it is closed and destroyed before the base teardown
    // takes the fixture apart.
    service->close();
    service.reset();
    ProfileDataTest::TearDown();
  }
  // Copies the shared store, so a test works on its own files and the original stays as written.
  // The copy has no overwrite option and throws on a file that already exists: remove ud before
  // placing a second store in the same test.
  void place(const std::string& from) {
    fs::create_directories(fs::path(ud).parent_path());
    fs::copy(from, ud, fs::copy_options::recursive);
  }
  // The confirmation of what a preview shows now.
  cookieExportTaskInput confirmed() {
    // Takes a fresh preview and copies its three source facts into the input. Each call makes a
    // new request key, so two calls stand for two separate requests; reuse the returned input to
    // repeat one. A failed preview is recorded as a test failure and leaves those three fields
    // unset.
    auto preview = service->previewCookieExportSource(id);
    EXPECT_TRUE(preview) << outcomeOf(preview.error());
    cookieExportTaskInput in;
    in.ProfileID = id;
    in.RequestKey = newID();
    if (preview) {
      in.UpdatedAt = preview->updatedAt;
      in.BrowserVersion = preview->browserVersion;
      in.CookieSHA256 = preview->cookieSHA256;
    }
    in.Confirm = true;
    in.PlaintextConfirmed = true;
    return in;
  }
  cookieExportJobMetadata finished(const cookieExportJobMetadata& submitted) {
    // Waits up to 150 seconds for the workers, then reads the job back from the store, because the
    // submitted metadata still shows the queued state. EXPECT is used since ASSERT cannot return
    // from a function with a result.
    EXPECT_TRUE(service->waitWorkers(150s));
    auto task = getCookieExportTask(*store, submitted.ID);
    EXPECT_TRUE(task) << outcomeOf(task.error());
    if (!task) return {};
    // The metadata is read after clear(), so clear() has to leave it in place.
    task->clear();
    return task->envelope.Metadata;
  }
  // Looks beside the user-data folder, not in it, for names that start with ".restore-". The tests
  // expect none after a job that succeeded, failed or was cancelled.
  bool restoreLeft() {
    for (const auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) return true;
    }
    return false;
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }

  std::unique_ptr<CookieExportService> service;
};

TEST_F(CookieExportBrowserTest, TheProfilesPersistentCookiesAreReadOnACopyAndReleasedOnce) {
  place(storeOf(true));
  const std::string db = ud + "/Default/Cookies";
  // The session cookie's row is on disk: the preview counts rows, the export reads the
  // persistent cookies.
  ASSERT_EQ(sqliteOut(db, "SELECT count(*) FROM cookies WHERE is_persistent=0"), "1");
  auto preview = service->previewCookieExportSource(id);
  ASSERT_TRUE(preview) << outcomeOf(preview.error());
  EXPECT_EQ(std::to_string(preview->cookieCount), sqliteOut(db, "SELECT count(*) FROM cookies"));
  EXPECT_EQ(preview->cookieSHA256, sha256File(db));
  // The first 14 characters are exactly {"profileId":" and so pin this key as the first one in the
  // preview's JSON.
  EXPECT_EQ(json::write(json::toValue(*preview)).substr(0, 14), "{\"profileId\":\"");
  EXPECT_EQ(preview->browserVersion, chromium->Version);

  // Taken before the submit and compared with a second digest after the job, to show that the
  // export left the profile's own folder as it was.
  const auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  cookieExportTaskInput in = confirmed();
  auto submitted = service->submitPublicCookieExport(in);
  ASSERT_TRUE(submitted) << outcomeOf(submitted.error());
  EXPECT_EQ(submitted->State, "queued");
  // The same input with the same request key gives back the first job instead of a second one; the
  // audit counts of 1 further down depend on that.
  auto repeated = service->submitPublicCookieExport(in);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->ID, submitted->ID);
  cookieExportTaskInput other = in;
  // Same request key, other digest: 64 hex digits have the right form, so the refusal comes from
  // the key being bound to another source and not from a malformed digest.
  other.CookieSHA256 = std::string(64, 'f');
  EXPECT_EQ(outcomeOf(service->submitPublicCookieExport(other).error()), "409 conflict 请求键已绑定其他导出来源或权限");

  const cookieExportJobMetadata done = finished(*submitted);
  ASSERT_EQ(done.State, "succeeded") << done.ErrorCode;
  // Four persistent rows: maxage, expires, httponly and none. The session row checked above is
  // part of the preview's count but not of this one.
  EXPECT_EQ(done.CookieCount, 4);
  // The result can be fetched for five minutes, counted from the end of the job and not from its
  // submission.
  EXPECT_EQ(*stampTime(done.ExpiresAt) - *stampTime(done.FinishedAt), 300s);
  auto manifest = readSnapshotManifest(root.path(), id, done.BeforeSnapshotID);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest.source, "before_cookie_export");
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  EXPECT_FALSE(restoreLeft());
  for (const char* action : {"cookies_export_task_queued", "cookies_export_task_running", "cookies_export_completed",
                             "cookies_export_task_finished"}) {
    EXPECT_EQ(audits(action), 1) << action;
  }

  // The result is handed out against the same input that was confirmed at submission. The second
  // call further down, with identical arguments, must fail, since the first one used the result
  // up.
  auto content = consumeCookieExportTaskScope(*store, done.ID, cookieExportScopeLocal, in);
  ASSERT_TRUE(content) << outcomeOf(content.error());
  auto doc = json::parse(*content);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(content->starts_with(
            "{\"format\":\"halvestra.cookies\",\"version\":2,\"scope\":\"selected-json-file\",\"sourceFormat\":"
            "\"halvestra-json\",\"partitioned\":false,\"cookieCount\":4,\"duplicateCount\":0,\"cookies\":[{"))
      << *content;
  // Each record as its row says, in the document's order, with the value the page set.
  std::string records;
  // Builds one line per cookie in the shape of the query below, for example
  // domain|path|name|value|expiry|Lax|10 for a secure cookie that is not httpOnly.
  for (const json::Value& r : doc->find("cookies")->items()) {
    records += r.find("domain")->asString() + "|" + r.find("path")->asString() + "|" + r.find("name")->asString() +
               "|" + r.find("value")->asString() + "|" + r.find("expiresUnix")->numberText() + "|" +
               r.find("sameSite")->asString() + "|" + (r.find("secure")->asBool() ? "1" : "0") +
               (r.find("httpOnly")->asBool() ? "1" : "0") + "\n";
  }
  // The expected value is chosen by cookie name and not read from the database. expires_utc is in
  // microseconds since 1601: 13344473600000000/1000000-11644473600 gives 1700000000, and the
  // integer division drops the fraction as the export does. The ORDER BY has to match the order of
  // sortCookieExportRecords.
  const std::string rows = sqliteOut(
      db,
      "SELECT host_key||'|'||path||'|'||name||'|'||CASE name WHEN 'maxage' THEN 'm1' WHEN 'expires' THEN 'e1' "
      "WHEN 'httponly' THEN 'h1' WHEN 'none' THEN 'n1' END||'|'||(expires_utc/1000000-11644473600)||'|'||"
      "CASE samesite WHEN 0 THEN 'None' WHEN 1 THEN 'Lax' WHEN 2 THEN 'Strict' ELSE 'unspecified' END||'|'||"
      "is_secure||is_httponly FROM cookies WHERE is_persistent=1 ORDER BY host_key,path,name");
  EXPECT_EQ(records, rows + "\n");
  EXPECT_EQ(outcomeOf(consumeCookieExportTaskScope(*store, done.ID, cookieExportScopeLocal, in).error()),
            "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据");
  // No value anywhere under the data root or in the audit log.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%m1%' OR detail LIKE '%e.test%'"), 0);
  // -a makes grep search binary files such as the database as text, and -l prints only file names,
  // so empty output means that no file matched.
  EXPECT_EQ(halvestra::testing::shellOutput("grep -r -l -a -e maxage=m1 -e '\"m1\"' " + quoted(root.path()) +
                                            " 2>/dev/null"),
            "");
}

// The preview and the submit both accept this store; the refusal comes from the worker. Nothing is
// filtered out to save the rest: the job fails with a count of 0.
TEST_F(CookieExportBrowserTest, APartitionedCookieFailsTheWholeExport) {
  place(storeOf(false));
  auto submitted = service->submitPublicCookieExport(confirmed());
  ASSERT_TRUE(submitted) << outcomeOf(submitted.error());
  const cookieExportJobMetadata done = finished(*submitted);
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.ErrorCode, "cookie_export_failed");
  EXPECT_EQ(done.CookieCount, 0);
  EXPECT_EQ(audits("cookies_export_failed"), 1);
  EXPECT_FALSE(restoreLeft());
}

TEST_F(CookieExportBrowserTest, RefusalsBeforeAnyBrowserStarts) {
  EXPECT_EQ(outcomeOf(service->previewCookieExportSource(id).error()),
            "404 cookies_missing 此环境尚无浏览器 Cookie 文件");
  EXPECT_EQ(outcomeOf(service->previewCookieExportSource("X").error()), "400 invalid_input 环境ID无效");
  // More rows than an export may carry (Chromium's store with 1,500 and more).
  place(cookietest::chromiumUserData() + "/user-data");
  EXPECT_EQ(outcomeOf(service->previewCookieExportSource(id).error()),
            "400 invalid_input 导出需要1–1000条持久非分区记录；不筛除超限或不支持记录");
  fs::remove_all(ud);
  place(storeOf(true));
  cookieExportTaskInput in = confirmed();
  {
    // The Locked helpers are called with mu held; the block ends the lock before the service is
    // used again.
    std::lock_guard lock(manager->mu);
    ManagerTesting::addRunLocked(*manager, id);
  }
  EXPECT_EQ(outcomeOf(service->previewCookieExportSource(id).error()),
            "409 conflict 请先关闭环境再备份或恢复浏览数据");
  {
    std::lock_guard lock(manager->mu);
    ManagerTesting::removeRunLocked(*manager, id);
  }
  // Only UpdatedAt is stale here, the rest of the confirmation is still good. The job count of 0
  // below shows that the refusal comes before a job row is written.
  in.UpdatedAt = "2020-01-01T00:00:00Z";
  EXPECT_EQ(outcomeOf(service->submitPublicCookieExport(in).error()), "409 conflict 导出来源已变化，请重新预览并确认");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_export_jobs"), 0);

  // A cancel while the job is queued or running ends it "cancelled", whatever the read did.
  auto submitted = service->submitPublicCookieExport(confirmed());
  ASSERT_TRUE(submitted) << outcomeOf(submitted.error());
  auto cancelling = service->requestCookieExportTaskCancelScope(submitted->ID, cookieExportScopeLocal);
  ASSERT_TRUE(cancelling) << outcomeOf(cancelling.error());
  // Both answers are right, depending on how far the worker has come when the cancel arrives; only
  // the final state below is fixed.
  EXPECT_TRUE(cancelling->State == "cancelled" || cancelling->State == "cancelling") << cancelling->State;
  const cookieExportJobMetadata done = finished(*submitted);
  EXPECT_EQ(done.State, "cancelled");
  EXPECT_EQ(done.ErrorCode, "request_cancelled");
  EXPECT_FALSE(restoreLeft());
}

}  // namespace
}  // namespace halvestra
