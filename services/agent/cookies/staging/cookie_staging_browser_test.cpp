// The staging engine on a profile whose user-data Debian's Chromium made: rehearsals write and
// prove cookies on a staged copy with the profile's own browser, never touching user-data, and
// every refusal comes before the copy or leaves none behind.
#include "cookies/staging/cookie_staging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/platform/job.h"
#include "runtime/data_gate.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cookietest::unixNow;

// Joins status, code and message into one string, so a single comparison covers all three: status
// 409 with code conflict gives "409 conflict " followed by the message. An error that holds no
// apiError gets the "plain: " prefix and so cannot pass for an API answer.
std::string outcomeOf(const std::optional<Error>& e) {
  if (!e) return "ok";
  const apiError* a = findApiError(*e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e->message();
}

class CookieStagingTest : public cookietest::ChromiumProfileTest {
 protected:
  // The base set-up has to come first, because the service is built on the manager it provides.
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    service = std::make_unique<CookieStagingService>(*manager);
    // One record expires 30 days from now (30 * 86400 = 2592000 seconds), the other at
    // cookieLastExpiry, so each rehearsal also covers that value. The host name and the value v1
    // are what the audit check later searches for.
    setRecords({
        {"rehearse.test", false, "/", true, true, unixNow() + 30 * 86400, "host", "v1"},
        {"rehearse.test", true, "/p", false, false, cookieLastExpiry, "far", "v2"},
    });
  }
  void TearDown() override {
    // The override can point at an object on a test's stack. Clearing it here as well keeps a test
    // that ends early from leaving a dangling pointer for the next one.
    setProfileFileOpsForTesting(nullptr);
    ProfileDataTest::TearDown();
  }

  // Puts the fixture's current input on the context as the expectation the engine compares with,
  // so a test must change input before it calls this. Passing a parent lets that parent's
  // cancellation reach the run.
  Context rehearsalContext(const Context& parent = Context()) {
    return withValue(withValue(parent, &cookieRehearsalExpectationKey, input), &cookieRehearsalTaskKey,
                     std::string());
  }
  // Writes the input's records in the first session and proves them in the second.
  cookieStageOutcome rehearse(const Context& ctx) {
    // The write and the read-back are separate closures. Both copy this pointer, so the window
    // filled in by the first is the one the second proves against.
    auto window = std::make_shared<cookieNativeWriteWindow>();
    // A local copy lets the write step capture the records by value without holding the fixture.
    auto records = input.source.cookies;
    return service->rehearseProfileCookieWrite(
        ctx, id,
        [=](const Context& c, cookieStageBrowser& b) -> Result<void> {
          // On failure the error is returned before the result is dereferenced, and the window
          // keeps its default.
          auto w = writeCookieRehearsalRecords(c, b, records);
          if (!w) return fail(w.error());
          *window = *w;
          return {};
        },
        [=, this](const Context& c, cookieStageBrowser& b) -> Result<void> {
          // Counts how often the read-back step was reached: 0 shows that a run was refused
          // earlier, 1 that it got through to the second session.
          ++verified;
          return verifyCookieRehearsalRecords(c, b, records, *window);
        });
  }
  // Staged copies are made next to user-data under names starting with ".restore-", so the parent
  // folder is listed and the rest of its entries are passed over.
  std::vector<std::string> stagedCopies() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path().string());
    }
    return out;
  }
  int64_t snapshots() {
    const fs::path base = root.path() + "/backups/snapshots/" + id;
    // A profile without snapshots may have no folder yet, and directory_iterator throws on a
    // missing path, so absence is counted as 0.
    if (!fs::exists(base)) return 0;
    return std::distance(fs::directory_iterator(base), fs::directory_iterator());
  }
  std::unique_ptr<CookieStagingService> service;
  int verified = 0;
};

// Compares the publication tree of user-data from before and after a full run, then checks what
// the run may leave: one snapshot marked as made before a rehearsal and one audit entry, but no
// staged copy.
TEST_F(CookieStagingTest, RehearsalProvesTheCookiesOnACopyAndLeavesUserDataAsItWas) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  auto out = rehearse(rehearsalContext());
  ASSERT_TRUE(out.ok()) << outcomeOf(out.error);
  EXPECT_EQ(verified, 1);
  EXPECT_TRUE(out.result.discarded);
  EXPECT_FALSE(out.result.cleanupPending);
  EXPECT_EQ(out.result.browserVersion, chromium->Version);
  auto manifest = readSnapshotManifest(root.path(), id, out.result.beforeSnapshotId);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->manifest.source, "before_cookie_rehearsal");
  EXPECT_TRUE(stagedCopies().empty());
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(audits("cookies_rehearsal_completed"), 1);
  // The audit detail must carry neither the test host name nor the first record's value, so this
  // searches the whole table and not just the entries of this run.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%rehearse%' OR detail LIKE '%v1%'"), 0);
  // The gate and the operation entry are gone.
  EXPECT_TRUE(manager->reserveSnapshotData(id));
  // The task count is read under the manager's mutex, which stays held until the test body ends.
  std::lock_guard lock(manager->mu);
  EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
}

// Each case spoils one precondition and then runs a whole rehearsal. The missing snapshot id, the
// empty snapshot folder, the absent audit entry and the zero read-back count together show that
// the refusal came before any of that work.
TEST_F(CookieStagingTest, RefusalsBeforeTheSnapshotLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> change;
    // When this is empty, only the error code is compared, and it must be
    // cookie_rehearsal_conflict.
    std::string want;
  };
  // The changes act on the fixture itself. Resetting input undoes the first three, but the deleted
  // Last Version file is not put back, so that case has to stay last. The false digest has 64
  // characters, the length of a SHA-256 in hex, so it fails by its value and not its length.
  const std::vector<Case> cases = {
      {"profile changed", [&] { input.expectedUpdatedAt = "2020-01-01T00:00:00Z"; },
       "409 conflict 环境版本已变化，请重新预览后排演"},
      {"cookies changed", [&] { input.expectedCookieSHA256 = std::string(64, 'a'); },
       "409 conflict 原 Cookie 数据已变化，请重新预览后排演"},
      {"key already there",
       [&] { input.source.cookies.push_back({"a.test", false, "/", false, false, unixNow() + 86400, "persistent", "x"}); },
       ""},
      {"no Last Version", [&] { fs::remove(ud + "/Last Version"); },
       "409 cookie_rehearsal_version_mismatch Cookie 排演需要已初始化且与当前浏览器版本完全一致的环境"},
  };
  const cookieRehearsalInput original = input;
  for (const Case& c : cases) {
    input = original;
    c.change();
    auto out = rehearse(rehearsalContext());
    if (c.want.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(findApiError(*out.error)->Code, "cookie_rehearsal_conflict") << c.what;
    } else {
      EXPECT_EQ(outcomeOf(out.error), c.want) << c.what;
    }
    EXPECT_TRUE(out.result.beforeSnapshotId.empty()) << c.what;
    EXPECT_EQ(snapshots(), 0) << c.what;
  }
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 0);
  EXPECT_EQ(verified, 0);
  // None of the refusals may keep the profile's data gate, so it can still be reserved after all
  // of them.
  EXPECT_TRUE(manager->reserveSnapshotData(id));
}

// Runs the engine twice, with a step that fails and with one that cancels. Both must remove the
// staged copy and write a failure audit, but they answer with different errors.
TEST_F(CookieStagingTest, AFailedSessionOrCancelFailsTheRunAndRemovesTheCopy) {
  // The first session's step fails: the run fails with the session error, not the step's.
  auto failing = service->rehearseProfileCookieWrite(
      rehearsalContext(), id, [](const Context&, cookieStageBrowser&) -> Result<void> { return fail("step failed"); },
      [](const Context&, cookieStageBrowser&) -> Result<void> { return {}; });
  // The step's own text, "step failed", does not reach the caller; the answer is the general
  // session error.
  EXPECT_EQ(outcomeOf(failing.error),
            "422 cookie_rehearsal_failed Cookie 排演写入、重启校验或正常关闭未通过，原环境未修改");
  EXPECT_TRUE(failing.result.discarded);
  // The snapshot id is set even though the run failed, so the caller can still find the snapshot
  // that was kept.
  EXPECT_FALSE(failing.result.beforeSnapshotId.empty());
  EXPECT_TRUE(stagedCopies().empty());
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 1);
  // The snapshot made for the run stays.
  EXPECT_EQ(snapshots(), 1);

  // A cancel during a session reads as the cancel.
  auto [parent, cancel] = withCancel(Context());
  // The parent is wrapped by the rehearsal context, so cancelling it inside the step ends the
  // context the engine is running on.
  auto cancelled = service->rehearseProfileCookieWrite(
      rehearsalContext(parent), id,
      [cancel](const Context&, cookieStageBrowser&) -> Result<void> {
        cancel();
        // The step reports success after cancelling, so the 408 can only come from the engine
        // looking at the context.
        return {};
      },
      [](const Context&, cookieStageBrowser&) -> Result<void> { return {}; });
  EXPECT_EQ(outcomeOf(cancelled.error), "408 request_cancelled 启动请求已取消，环境未继续启动");
  EXPECT_TRUE(stagedCopies().empty());
  // The count adds up over the test: one failure from the first run and one from the cancelled
  // run.
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 2);
}

// The cookies are written and proved here, yet the run must fail because its copy stays on disk.
// The result then says cleanupPending instead of discarded, and the audit records a failure, not a
// completion.
TEST_F(CookieStagingTest, ACopyThatCannotBeRemovedFailsASuccessfulRehearsal) {
  cookietest::KeepCopiesOps ops;
  setProfileFileOpsForTesting(&ops);
  auto out = rehearse(rehearsalContext());
  // Reset before the checks, so the override covers the rehearsal alone and is gone before ops
  // leaves scope.
  setProfileFileOpsForTesting(nullptr);
  EXPECT_EQ(outcomeOf(out.error),
            "500 cookie_rehearsal_cleanup_failed Cookie 排演副本清理失败；原环境未发布，请保留数据根并重启核对");
  EXPECT_FALSE(out.result.discarded);
  EXPECT_TRUE(out.result.cleanupPending);
  EXPECT_EQ(stagedCopies().size(), 1u);
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 1);
  EXPECT_EQ(audits("cookies_rehearsal_completed"), 0);
}

// A stand-in for the export family's run: records what the engine asked of it.
class RecordingExport : public cookieExportRun {
 public:
  Result<void> bind(const Context&, Manager&, const std::optional<ProfileRuntimeVersion>&, const std::string&,
                    const Profile&, const Browser&) override {
    calls.push_back("bind");
    return {};
  }
  Result<void> verify(const Context&, Manager&, const std::optional<ProfileRuntimeVersion>&, const std::string&,
                      const Profile&, const Browser&) override {
    calls.push_back("verify");
    return {};
  }
  Result<void> audit(const Context&, Manager&, const std::optional<ProfileRuntimeVersion>&, bool ok,
                     const Profile&) override {
    // The flag goes into the text, so one comparison of the list checks both the order of the
    // calls and the outcome reported.
    calls.push_back(ok ? "audit ok" : "audit failed");
    return {};
  }
  // Recorded as well, so a result dropped during a successful export would show up as an extra
  // entry.
  void dropResult() override { calls.push_back("drop"); }
  std::vector<std::string> calls;
};

// Calls the policy core directly, which allows combinations of context, policy, export run and
// commit that must be turned down. Afterwards neither an export call nor a snapshot may exist. The
// second part checks the refusal while the manager is closing.
TEST_F(CookieStagingTest, ShutdownPolicyAndExportRefusalsComeFirst) {
  const cookieStageStep none = [](const Context&, cookieStageBrowser&) -> Result<void> { return {}; };
  auto engine = [&](const Context& ctx, std::string_view policy, cookieExportRun* run,
                    const cookieCommitStep& commit = nullptr) {
    return service->processProfileCookieWritePolicyCoreWithExport(ctx, id, startCookieStagePipe, none, none, commit,
                                                                  *chromium, policy, nullptr, run);
  };
  // This commit would succeed if it ran, so an error in its cases comes from the engine's own
  // checks.
  const cookieCommitStep commit = [](const Context&, const std::optional<ProfileRuntimeVersion>&, const std::string&,
                                     const std::string&, const Profile&,
                                     const snapshotManifest&) -> Result<void> { return {}; };
  // The store is empty on purpose. A binding whose id and policy both match passes the
  // authorisation check and then fails at the job lookup with 404.
  auto binding = cookieImportTaskPolicyBinding{std::make_shared<cookieImportJobStore>(), "0123456789abcdef0123456789abcdef",
                                               "reject"};
  // Carries the import task id alone; the cases add a policy binding where they need one.
  const Context importCtx = withValue(Context(), &cookieImportTaskKey, binding.id);
  RecordingExport run;
  struct Case {
    const char* what;
    Context ctx;
    std::string policy;
    cookieExportRun* run;
    cookieCommitStep commit;
    std::string want;
  };
  // The three import rows go one step further each time: no binding, a binding for skip_existing
  // while the run asks for reject, and a matching binding whose job is not in the store. The first
  // two give 400, the last 404.
  const std::vector<Case> cases = {
      {"unknown policy", Context(), "replace", nullptr, nullptr, "400 invalid_input Cookie 冲突策略无效"},
      {"rehearsal skipping", withValue(Context(), &cookieRehearsalTaskKey, newID()), "skip_existing", nullptr, nullptr,
       "400 invalid_input Cookie 排演不能使用跳过策略"},
      {"import without binding", importCtx, "reject", nullptr, nullptr,
       "400 invalid_input Cookie 导入任务缺少匹配的受保护策略授权"},
      {"import binding of another policy", withValue(importCtx, &cookieImportTaskPolicyKey,
                                                     cookieImportTaskPolicyBinding{binding.store, binding.id, "skip_existing"}),
       "reject", nullptr, nullptr, "400 invalid_input Cookie 导入任务缺少匹配的受保护策略授权"},
      {"import job unknown", withValue(importCtx, &cookieImportTaskPolicyKey, binding), "reject", nullptr, nullptr,
       "404 not_found 记录不存在"},
      {"export inside a rehearsal", withValue(Context(), &cookieRehearsalTaskKey, newID()), "reject", &run, nullptr,
       "400 invalid_input Cookie 导出不能使用其他任务上下文"},
      {"export with a commit", Context(), "reject", &run, commit,
       "400 invalid_input Cookie 导出不能借用写入或发布策略"},
      {"skip outside a commit", Context(), "skip_existing", nullptr, nullptr,
       "400 invalid_input Cookie 跳过已有键仅支持内部提交"},
      {"commit without expectation", Context(), "reject", nullptr, commit, "400 invalid_input Cookie 提交缺少预览凭据"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf(engine(c.ctx, c.policy, c.run, c.commit).error), c.want) << c.what;
  }
  EXPECT_TRUE(run.calls.empty());
  EXPECT_EQ(snapshots(), 0);

  {
    // The inner scope releases the mutex before the rehearsal starts, so the run is not made while
    // this thread holds it.
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  EXPECT_EQ(outcomeOf(rehearse(rehearsalContext()).error), "409 conflict Agent 正在关闭");
  // The refused run must not stay counted as an operation in flight.
  EXPECT_EQ(manager->operationsInFlight(), 0);
  {
    std::lock_guard lock(manager->mu);
    manager->closing = false;
  }
  // The gate was released on the way out.
  EXPECT_TRUE(manager->reserveSnapshotData(id));
}

// An export run goes through the same sessions without rehearsal keys on the context and without a
// commit.
TEST_F(CookieStagingTest, ExportRunIsBoundVerifiedAndAudited) {
  RecordingExport run;
  const cookieStageStep none = [](const Context&, cookieStageBrowser&) -> Result<void> { return {}; };
  auto out = service->processProfileCookieWritePolicyCoreWithExport(Context(), id, startCookieStagePipe, none, none,
                                                                    nullptr, *chromium, "reject", nullptr, &run);
  ASSERT_TRUE(out.ok()) << outcomeOf(out.error);
  // The exact list fixes the order, bind, then verify, then a successful audit, and shows that the
  // result was not dropped.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"bind", "verify", "audit ok"}));
  auto manifest = readSnapshotManifest(root.path(), id, out.result.beforeSnapshotId);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest.source, "before_cookie_export");
  // The export reports through its own audit call, so neither rehearsal event may be written for
  // it.
  EXPECT_EQ(audits("cookies_rehearsal_completed") + audits("cookies_rehearsal_failed"), 0);
}

}  // namespace
}  // namespace halvestra
