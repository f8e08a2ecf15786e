// The public batch front from the create on, on a profile whose cookie store Debian's Chromium
// wrote: the dispatch writes one queued row of the publication family (its other task operations
// played by a test double), hands the source's targets over to it and starts the worker; query
// and cancel answer the row's facts; the worker's source check compares the task's hold with the
// source's; an arming that finds the window closed still leaves a task that answers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "browsers/browser_trust.h"
#include "cookiebatch/publication/batch_publication_tasks_test_support.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "cookiebatch/sources/batch_publication_source.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/codec.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

const std::string kKey(32, '1');
const std::string kOperation(32, '2');

std::string codeOf(const Result<batchPublicationReply>& r) {
  if (r) return "ok";
  const apiError* e = findApiError(r.error());
  return e ? std::to_string(e->Status) + " " + e->Code + " " + e->Message : "plain: " + r.error().message();
}

class BatchPublicationTaskBrowserTest : public cookietest::ChromiumBrowserTest {
 protected:
  void SetUp() override {
    ChromiumBrowserTest::SetUp();
    id = addChromiumProfile(cookietest::persistentCookiesUserData());
    number = count("SELECT number FROM profile_numbers WHERE profile_id=?", {id});
    ASSERT_GT(number, 0);
    ud = userData(id);
    tasks = std::make_unique<batchtest::PublicationTasks>(*manager);
    auto made = newBatchPublicationLocalService(Context::background(), *manager);
    ASSERT_TRUE(made);
    service = std::move(*made);
    service->setTaskHooks(tasks->hooks());
  }
  void TearDown() override {
    service->close();
    service.reset();
    tasks.reset();
    ChromiumBrowserTest::TearDown();
  }

  std::string container() const {
    return "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tsecond\n";
  }
  // Uploads the container for the profile and answers the source capability id.
  std::string upload(const std::string& key = kKey, const std::string& operation = kOperation) {
    const std::string text = container();
    const std::string body =
        R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
        service->agentInstanceId() + R"(","requestKey":")" + key + R"(","operationId":")" + operation +
        R"(","containerFormat":"txt","sourceName":")" + std::to_string(number) + R"(.txt","sourceBase64":")" +
        base64Encode(text) + R"(","sourceSHA256":")" + batchCookieSourceSHA(text) +
        R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
    // A request of its own, as the server gives each: the source is tied to it until retained.
    auto [request, end] = withCancel(Context::background());
    auto r = service->perform(request, "source", "", body);
    EXPECT_TRUE(r) << codeOf(r);
    if (!r) return "";
    EXPECT_TRUE(r->confirm(request, r->value));
    end();
    return r->value.find("sourceCapabilityId")->asString();
  }
  std::string createBody(const std::string& source, const std::string& key = kKey,
                         const std::string& operation = kOperation) const {
    batchPublicationPublicRequestWire w{"halvestra.local-cookie-batch-publication-request",
                                        key,
                                        service->agentInstanceId(),
                                        source,
                                        operation,
                                        batchCookieSourceSHA(container()),
                                        "replace_all_supported_records",
                                        "preserve_matching_target_unrepresented_attributes",
                                        "verified_per_target_compensation",
                                        1,
                                        true,
                                        true,
                                        true};
    return json::write(json::toValue(w));
  }
  std::string cancelBody(const std::string& source, const std::string& key = kKey) const {
    batchPublicationPublicCancelWire w{"halvestra.local-cookie-batch-publication-cancel-request", 1,
                                       service->agentInstanceId(), source, kOperation, key};
    return json::write(json::toValue(w));
  }
  // Performs and confirms, as the route does before it writes.
  Result<batchPublicationReply> act(const std::string& action, const std::string& target, const std::string& body) {
    auto r = service->perform(Context::background(), action, target, body);
    if (r && !r->confirm(Context::background(), r->value)) return fail(batchPublicContractError());
    return r;
  }
  std::string member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m && m->isString() ? m->asString() : "";
  }
  int64_t integer(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m ? m->asInt64().value_or(-1) : -1;
  }
  std::shared_ptr<batchPublicationPublicTask> heldTask() {
    std::lock_guard lock(manager->mu);
    const auto& held = service->publicAgent()->tasks;
    return held.empty() ? nullptr : held.begin()->second;
  }
  // The task's hold of the target as the publication family would build it.
  std::vector<batchPublicationHeldReservation> reservationOfTarget() {
    batchPublicationHeldReservation r;
    auto p = getProfile(*store, id);
    auto v = profileRuntimeVersion(*store, id);
    EXPECT_TRUE(p && v);
    if (p) r.profile = *p;
    if (v) r.runtimeVersion = *v;
    r.browser = *chromium;
    r.directory = ud;
    auto lease = holdBrowserExecutable(chromium->Path);
    EXPECT_TRUE(lease);
    if (lease) {
      auto digest = currentCookieExecutableDigest(**lease);
      EXPECT_TRUE(digest);
      if (digest) r.executableSHA256 = *digest;
    }
    auto tree = cookiePublicationTree(Context(), ud);
    EXPECT_TRUE(tree);
    if (tree) r.tree = *tree;
    return {r};
  }
  int64_t auditsOf(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }

  std::string id, ud;
  int64_t number = 0;
  std::unique_ptr<batchtest::PublicationTasks> tasks;
  std::shared_ptr<BatchPublicationService> service;
};

TEST_F(BatchPublicationTaskBrowserTest, aDispatchedTaskHoldsItsTargetsThroughItsRowAndAnswersItsFacts) {
  const std::string source = upload();
  ASSERT_FALSE(source.empty());

  // The worker waits for the test, then runs, compares holds and ends when it is cancelled.
  Latch go, checked;
  // However the test ends, the worker is let go, so that the close can wait for it.
  struct letGo {
    Latch& l;
    ~letGo() { l.trigger(); }
  } released{go};
  std::vector<std::pair<std::string, bool>> compared;
  tasks->run = [&](const Context& ctx, const std::string& task, const batchPublicationSourceCheck& check) {
    go.wait();
    ASSERT_TRUE(tasks->change(task, [](batchtest::PublicationEnvelope& e) { e.Metadata.State = "running"; }));
    const std::vector<batchPublicationHeldReservation> same = reservationOfTarget();
    struct variant {
      const char* name;
      std::function<void(std::vector<batchPublicationHeldReservation>&)> edit;
    };
    const variant variants[] = {
        {"the same hold", [](auto&) {}},
        {"no target", [](auto& r) { r.clear(); }},
        {"a second target", [](auto& r) { r.push_back(r.front()); }},
        {"another profile record", [](auto& r) { r[0].profile.name = "q"; }},
        {"another runtime record", [](auto& r) { r[0].runtimeVersion->lastUsedAt = "2030-01-01T00:00:00Z"; }},
        {"another browser", [](auto& r) { r[0].browser.Version = "1.2.3.4"; }},
        {"another directory", [](auto& r) { r[0].directory += "-copy"; }},
        {"another executable digest", [](auto& r) { r[0].executableSHA256 = std::string(64, '0'); }},
        {"another tree", [](auto& r) { r[0].tree["Default/extra"] = std::string(64, '0'); }},
    };
    for (const variant& v : variants) {
      std::vector<batchPublicationHeldReservation> held = same;
      v.edit(held);
      compared.emplace_back(v.name, static_cast<bool>(check(ctx, held)));
    }
    checked.trigger();
    ctx.wait();
    // Once ended with an unfinished check refused: the task records its end.
    compared.emplace_back("an ended task", static_cast<bool>(check(ctx, same)));
    ASSERT_TRUE(tasks->change(task, [](batchtest::PublicationEnvelope& e) {
      e.Metadata.State = "cancelled";
      e.Metadata.ErrorCode = "request_cancelled";
      e.Metadata.FinishedAt = now();
    }));
  };

  auto created = act("create", "", createBody(source));
  ASSERT_TRUE(created) << codeOf(created);
  const json::Value& facts = created->value;
  EXPECT_EQ(member(facts, "state"), "queued");
  EXPECT_EQ(member(facts, "taskId"), kOperation);
  EXPECT_EQ(member(facts, "operationId"), kOperation);
  EXPECT_EQ(member(facts, "sourceCapabilityId"), source);
  EXPECT_EQ(member(facts, "errorCode"), "");
  EXPECT_EQ(integer(facts, "finishedUnix"), 0);
  EXPECT_EQ(integer(facts, "expiresUnix") - integer(facts, "createdUnix"), 120);
  const std::string written = json::write(facts);
  EXPECT_NE(written.find(R"("profileId":")" + id + R"(","backupPlanned":false)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("originalPreserved":true,"cleanupPending":false}])"), std::string::npos) << written;
  EXPECT_EQ(written.find("second"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs WHERE id=? AND state='queued'", {kOperation}), 1);

  // The source went over to the task: only the row holds the target now.
  {
    std::lock_guard lock(manager->mu);
    const batchPublicationPublicAgent* agent = service->publicAgent();
    EXPECT_TRUE(agent->sources.empty());
    EXPECT_EQ(agent->tasks.size(), 1u);
    EXPECT_TRUE(agent->tasks.contains(source));
    EXPECT_FALSE(manager->taskRegisteredLocked(source));
    EXPECT_FALSE(manager->dataBusyLocked(id));
  }
  EXPECT_FALSE(manager->reserveSnapshotData(id));
  EXPECT_EQ(codeOf(act("preview", source, "")),
            "422 cookie_batch_public_contract_invalid 完整批量来源、请求或本次归属无效；未知回执不得自动重放");

  // The same create is answered from the task; another one under its operation id is refused.
  auto again = act("create", "", createBody(source));
  ASSERT_TRUE(again) << codeOf(again);
  EXPECT_EQ(json::write(again->value), written);
  EXPECT_EQ(codeOf(act("create", "", createBody(source, std::string(32, '3')))),
            "422 cookie_batch_public_contract_invalid 批量发布来源、归属或事实合同无效；未取得执行资格");
  auto queried = act("query", kOperation, "");
  ASSERT_TRUE(queried) << codeOf(queried);
  EXPECT_EQ(json::write(queried->value), written);
  EXPECT_FALSE(act("query", std::string(32, '9'), ""));
  // A cancel naming another request key changes nothing.
  EXPECT_FALSE(act("cancel", kOperation, cancelBody(source, std::string(32, '3'))));
  EXPECT_EQ(auditsOf("cookies_batch_publication_task_cancel"), 0);

  go.trigger();
  checked.wait();
  queried = act("query", kOperation, "");
  ASSERT_TRUE(queried) << codeOf(queried);
  EXPECT_EQ(member(queried->value, "state"), "running");

  auto cancelled = act("cancel", kOperation, cancelBody(source));
  ASSERT_TRUE(cancelled) << codeOf(cancelled);
  EXPECT_TRUE(member(cancelled->value, "state") == "cancelling" || member(cancelled->value, "state") == "cancelled");
  std::shared_ptr<batchPublicationPublicTask> task = heldTask();
  ASSERT_TRUE(task);
  task->done.wait();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"the same hold", true},          {"no target", false},
      {"a second target", false},       {"another profile record", false},
      {"another runtime record", false}, {"another browser", false},
      {"another directory", false},     {"another executable digest", false},
      {"another tree", false},          {"an ended task", false},
  };
  EXPECT_EQ(compared, expected);

  // The worker has retired the source: nothing of it is held any more once its last step, which
  // leaves its count, has run.
  EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(30)));
  {
    std::lock_guard lock(manager->mu);
    EXPECT_EQ(manager->operationsInFlight(), 0);
    EXPECT_TRUE(service->sourceTasks().idleLocked());
    EXPECT_FALSE(manager->taskRegisteredLocked(source));
    EXPECT_FALSE(manager->dataBusyLocked(id));
  }
  auto finished = act("query", kOperation, "");
  ASSERT_TRUE(finished) << codeOf(finished);
  EXPECT_EQ(member(finished->value, "state"), "cancelled");
  EXPECT_EQ(member(finished->value, "errorCode"), "cookie_batch_publication_cancelled");
  const int64_t finishedAt = integer(finished->value, "finishedUnix");
  EXPECT_GE(finishedAt, integer(finished->value, "createdUnix"));
  EXPECT_LE(finishedAt, integer(finished->value, "updatedUnix"));

  // Cancelling a finished task writes nothing: the same facts, no further audit row.
  const int64_t cancelAudits = auditsOf("cookies_batch_publication_task_cancel");
  auto repeat = act("cancel", kOperation, cancelBody(source));
  ASSERT_TRUE(repeat) << codeOf(repeat);
  EXPECT_EQ(json::write(repeat->value), json::write(finished->value));
  EXPECT_EQ(auditsOf("cookies_batch_publication_task_cancel"), cancelAudits);
}

TEST_F(BatchPublicationTaskBrowserTest, anArmingThatFindsTheWindowClosedCancelsTheRowAndTheTaskStillAnswers) {
  const std::string source = upload();
  ASSERT_FALSE(source.empty());
  tasks->refuseArming = true;
  bool ran = false;
  tasks->run = [&](const Context&, const std::string&, const batchPublicationSourceCheck&) { ran = true; };
  EXPECT_EQ(codeOf(act("create", "", createBody(source))), "408 request_cancelled 启动请求已取消，环境未继续启动");
  std::shared_ptr<batchPublicationPublicTask> task = heldTask();
  ASSERT_TRUE(task);
  task->done.wait();
  EXPECT_FALSE(ran);
  auto queried = act("query", kOperation, "");
  ASSERT_TRUE(queried) << codeOf(queried);
  EXPECT_EQ(member(queried->value, "state"), "cancelled");
  EXPECT_EQ(member(queried->value, "errorCode"), "cookie_batch_publication_cancelled");
  EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(30)));
  {
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->dataBusyLocked(id));
    EXPECT_EQ(manager->operationsInFlight(), 0);
  }

  // A row whose input no longer is the one the task was bound to is never shown.
  ASSERT_TRUE(tasks->change(kOperation, [](batchtest::PublicationEnvelope& e) { e.Input.SourceName = "other.txt"; }));
  EXPECT_EQ(codeOf(act("query", kOperation, "")),
            "422 cookie_batch_public_contract_invalid 批量发布来源、归属或事实合同无效；未取得执行资格");
}

TEST_F(BatchPublicationTaskBrowserTest, aMovingRowIsAnsweredUnlessItsLaterReadingWantsATreeTheWalkSkipped) {
  const std::string source = upload();
  ASSERT_FALSE(source.empty());
  // The worker may start only after the test has ended: the latch it waits on is its own too.
  auto go = std::make_shared<Latch>();
  struct letGo {
    std::shared_ptr<Latch> l;
    ~letGo() { l->trigger(); }
  } released{go};
  tasks->run = [go](const Context&, const std::string&, const batchPublicationSourceCheck&) { go->wait(); };
  ASSERT_TRUE(act("create", "", createBody(source)));

  // Each answer reads the row before and after the walk, and tries twice. Before the reads given
  // the row is touched, or its target marked attempted (its tree then goes unwalked), or the
  // mark taken back (which no worker does: the later reading then wants a tree never walked).
  enum Edit { touch, mark, unmark };
  struct Case {
    const char* name;
    std::map<int, Edit> at;
    bool answered;
  };
  const Case cases[] = {
      {"the row stands still", {}, true},
      {"the row moves once", {{2, touch}}, true},
      {"the row moves during both attempts", {{2, touch}, {4, touch}}, true},
      {"a skipped tree is wanted once", {{1, mark}, {2, unmark}}, true},
      {"a skipped tree is wanted in both attempts", {{1, mark}, {2, unmark}, {3, mark}, {4, unmark}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    tasks->beforeGet = [&] {
      auto edit = c.at.find(++reads);
      if (edit == c.at.end()) return;
      ASSERT_TRUE(tasks->change(kOperation, [e = edit->second](batchtest::PublicationEnvelope& env) {
        if (e != touch) env.Metadata.Targets.front().PublicationAttempted = e == mark;
      }));
    };
    auto r = service->perform(Context::background(), "query", kOperation, "");
    tasks->beforeGet = nullptr;
    EXPECT_EQ(static_cast<bool>(r), c.answered) << codeOf(r);
    if (r) {
      EXPECT_EQ(member(r->value, "state"), "queued");
      EXPECT_NE(json::write(r->value).find(R"("publicationAttempted":false,)"), std::string::npos);
    }
  }
}

TEST_F(BatchPublicationTaskBrowserTest, aRowAlreadyUsingTheRequestKeyRefusesTheDispatchAndEndsTheSource) {
  const std::string source = upload();
  ASSERT_FALSE(source.empty());
  // A row an earlier run of the agent left under the same request key.
  batchPublicationTaskInput left;
  left.OperationID = std::string(32, '7');
  left.Targets = {batchCookieTarget{number, id, "", "", ""}};
  ASSERT_TRUE(tasks->create(*store, root.path(), kKey, batchUnixNow(), left));
  EXPECT_EQ(codeOf(act("create", "", createBody(source))),
            "422 cookie_batch_public_contract_invalid 批量发布来源、归属或事实合同无效；未取得执行资格");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs", {}), 1);
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(service->publicAgent()->sources.empty());
    EXPECT_TRUE(service->publicAgent()->tasks.empty());
    EXPECT_FALSE(manager->dataBusyLocked(id));
  }
}

// A source's right to its targets is its own marks: a target whose mark went and that other data
// work took again is still marked, but no longer the source's, and the source is refused and ends
// without touching the other holder's mark.
TEST_F(BatchPublicationTaskBrowserTest, aTargetMarkThatIsNoLongerTheSourcesOwnEndsTheSource) {
  const std::string source = upload();
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(act("preview", source, "")) << "a live source passes its check";
  std::shared_ptr<batchPublicationPublicSource> live;
  {
    std::lock_guard lock(manager->mu);
    live = service->publicAgent()->sources.at(source);
  }
  {
    std::lock_guard lock(live->mu);
    live->owned.at(0).release();
  }
  auto other = manager->reserveSnapshotData(id);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(codeOf(act("preview", source, "")),
            "422 cookie_batch_public_contract_invalid 批量发布来源、归属或事实合同无效；未取得执行资格");
  live->done.wait();
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(service->publicAgent()->sources.empty());
    EXPECT_TRUE(manager->dataBusyLocked(id));
  }
  other->release();
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->dataBusyLocked(id));
}

}  // namespace
}  // namespace halvestra
