// Imports into a profile whose user-data Debian's Chromium made, run by the service's own tasks
// on the real staging engine: the browser writes on a staged copy and only its cookie database
// reaches the profile through the exchange.
#include "cookies/import/cookie_import_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cookietest::unixNow;

// Gives "409 message" for an API error. Other errors get the prefix "plain: ", so a comparison
// with a status fails with readable text.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

// A secure, HTTP-only cookie for the exact host and path "/", expiring 30 days (2,592,000 seconds)
// from now.
cookieInputRecord record(const std::string& host, const std::string& name, const std::string& value) {
  return {host, false, "/", true, true, unixNow() + 30 * 86400, name, value};
}

class CookieImportServiceTest : public cookietest::ChromiumProfileTest {
 protected:
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    imports = std::make_unique<CookieImportService>(*manager);
  }
  void TearDown() override {
    // The service refers to the manager and its destructor waits for its tasks, so it has to go
    // before the base fixture tears down.
    imports.reset();
    ChromiumProfileTest::TearDown();
  }
  // Every task of the manager has ended.
  void awaitTasks() { ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, 120s)); }
  // The expectation of a preview taken now.
  void repreview() {
    // An import changes the cookie file, so the next submission needs its new hash and the
    // profile's current stamp. The new request key matters too: the old one would just return the
    // earlier job.
    auto cookies = inspectCookieClearFile(ud);
    ASSERT_TRUE(cookies) << cookies.error().message();
    input.expectedCookieSHA256 = cookies->preview.sha256;
    auto profile = getProfile(*store, id);
    ASSERT_TRUE(profile);
    input.expectedUpdatedAt = profile->updatedAt;
    input.requestKey = newID();
  }
  // Waits for the tasks before reading, so the row holds its final state. If the read fails, an
  // empty job lets the later expectations fail instead of dereferencing an error.
  cookieImportJob finished(const std::string& jobId) {
    awaitTasks();
    auto job = getCookieImportJob(*store, jobId);
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : cookieImportJob{};
  }
  // Names whatever lies beside user-data in the profile's directory, which is how a staged copy
  // left behind would show.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename() != "user-data") out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Counts in the profile's own database file, independent of what the job row claims.
  int64_t hostCount(const std::string& host) {
    return std::stoll(cookietest::sqliteOut(ud + "/Default/Cookies",
                                            "SELECT count(*) FROM cookies WHERE host_key='" + host + "'"));
  }

  std::unique_ptr<CookieImportService> imports;
};

TEST_F(CookieImportServiceTest, RejectImportPublishesOnlyTheCookieDatabaseAndRefusesAPresentKey) {
  setRecords({record("import.test", "imported", "value-one")});
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  auto queued = imports->submitCookieImport(input);
  ASSERT_TRUE(queued) << codeOf(queued.error());
  // The submission returns the row as it was created, so this holds even if the task has already
  // begun.
  EXPECT_EQ(queued->state, "queued");
  const cookieImportJob job = finished(queued->id);
  EXPECT_EQ(job.state, "succeeded") << job.errorCode;
  EXPECT_EQ(job.stage, "succeeded");
  EXPECT_TRUE(job.committed);
  EXPECT_FALSE(job.cleanupPending);
  EXPECT_EQ(job.importedCount, 1);
  ASSERT_TRUE(isID(job.beforeSnapshotId));
  EXPECT_TRUE(fs::is_directory(root.path() + "/backups/snapshots/" + id + "/" + job.beforeSnapshotId));
  auto manifest = readSnapshotManifest(root.path(), id, job.beforeSnapshotId);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->manifest.source, "before_cookie_import");
  for (const char* action : {"cookies_import_queued", "cookies_import_prepared", "cookies_import_committed"}) {
    EXPECT_GE(audits(action), 1) << action;
  }
  // An ended job has lost its sealed input: the payload column is cleared together with the
  // outcome.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs WHERE payload IS NOT NULL"), 0);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  // The trees are compared with the cookie database named as the path that may differ; the next
  // line requires that it did.
  EXPECT_TRUE(cookiePublicationTreeMatches(*before, *after, "Default/Cookies"));
  EXPECT_NE(before->at("Default/Cookies"), after->at("Default/Cookies"));
  EXPECT_EQ(hostCount("import.test"), 1);
  // The streamed front() is evaluated just when the expectation fails, which is when the list has
  // an element.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  // No value reaches an audit row.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%value-one%'"), 0);

  // The same key: the same job, nothing new; the key for another input or family is refused.
  const int64_t auditRows = count("SELECT count(*) FROM audit");
  auto again = imports->submitCookieImport(input);
  ASSERT_TRUE(again) << codeOf(again.error());
  EXPECT_EQ(again->id, job.id);
  EXPECT_EQ(again->state, "succeeded");
  EXPECT_EQ(count("SELECT count(*) FROM audit"), auditRows);
  // One changed value changes the digest of the canonical input, while the request key stays the
  // same.
  cookieRehearsalInput changed = input;
  changed.source.cookies[0].value = "other";
  auto otherInput = imports->submitCookieImport(changed);
  ASSERT_FALSE(otherInput);
  EXPECT_EQ(codeOf(otherInput.error()), "409 请求键已用于不同的导入输入");
  // Policy is compared before the input digest, so the same input under the other family gets the
  // policy message.
  auto otherFamily = imports->submitPublicCookieSkipImport(input);
  ASSERT_FALSE(otherFamily);
  EXPECT_EQ(codeOf(otherFamily.error()), "409 请求键已用于不同的导入策略");
  auto wrongFamily = imports->getPublicCookieSkipImportJob(job.id);
  ASSERT_FALSE(wrongFamily);
  EXPECT_EQ(codeOf(wrongFamily.error()), "404 记录不存在");

  // The key is in the profile now: "reject" fails and leaves the cookie database as it is.
  repreview();
  const std::string cookiesBefore = get(ud + "/Default/Cookies");
  // The submission is accepted; the conflict shows up later, inside the task. The row keeps the
  // specific code but carries the generic message.
  auto conflicting = imports->submitCookieImport(input);
  ASSERT_TRUE(conflicting) << codeOf(conflicting.error());
  const cookieImportJob failed = finished(conflicting->id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.errorCode, "cookie_rehearsal_conflict");
  EXPECT_EQ(failed.errorMessage, "Cookie 导入未提交，请核对任务及备份记录");
  EXPECT_FALSE(failed.committed);
  EXPECT_EQ(get(ud + "/Default/Cookies"), cookiesBefore);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CookieImportServiceTest, SkipImportWritesOnlyAbsentKeysAndEndsNoOpWhenNoneAre) {
  setRecords({record("skip.test", "first", "value-a")});
  auto first = imports->submitPublicCookieSkipImport(input);
  ASSERT_TRUE(first) << codeOf(first.error());
  const cookieImportJob one = finished(first->id);
  ASSERT_EQ(one.state, "succeeded") << one.errorCode;
  EXPECT_EQ(one.candidateCount, 1);
  EXPECT_EQ(one.importedCount, 1);

  repreview();
  // Two cookies go in, one of them already present: 1 candidate plus 1 skipped makes 2, and the
  // imported count equals the candidates.
  setRecords({record("skip.test", "first", "value-a"), record("skip.test", "second", "value-b")});
  auto second = imports->submitPublicCookieSkipImport(input);
  ASSERT_TRUE(second) << codeOf(second.error());
  const cookieImportJob two = finished(second->id);
  ASSERT_EQ(two.state, "succeeded") << two.errorCode;
  EXPECT_EQ(two.candidateCount, 1);
  EXPECT_EQ(two.skippedCount, 1);
  EXPECT_EQ(two.importedCount, 1);
  EXPECT_EQ(hostCount("skip.test"), 2);

  repreview();
  const std::string cookiesBefore = get(ud + "/Default/Cookies");
  // The distance between directory iterators counts the snapshots, so an equal count afterwards
  // shows that the no-op run took no backup.
  auto snapshotsBefore = std::distance(fs::directory_iterator(root.path() + "/backups/snapshots/" + id),
                                       fs::directory_iterator());
  // The same two cookies are now both present: 0 candidates and 2 skipped, which ends as "no_op"
  // instead of a commit of nothing.
  auto third = imports->submitPublicCookieSkipImport(input);
  ASSERT_TRUE(third) << codeOf(third.error());
  const cookieImportJob none = finished(third->id);
  EXPECT_EQ(none.state, "no_op") << none.errorCode;
  EXPECT_TRUE(none.noOp);
  EXPECT_EQ(none.importedCount, 0);
  EXPECT_EQ(none.skippedCount, 2);
  EXPECT_TRUE(none.beforeSnapshotId.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() + "/backups/snapshots/" + id), fs::directory_iterator()),
            snapshotsBefore);
  EXPECT_EQ(audits("cookies_import_task_no_op"), 1);
  EXPECT_EQ(get(ud + "/Default/Cookies"), cookiesBefore);

  auto listed = imports->listPublicCookieSkipImportJobs(id, 10);
  ASSERT_TRUE(listed) << codeOf(listed.error());
  // The three jobs come newest first. The "reject" list below stays empty because listing filters
  // by policy and scope.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().id, none.id);
  auto plain = imports->listPublicCookieImportJobs(id, 10);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

}  // namespace
}  // namespace halvestra
