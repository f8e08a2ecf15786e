/*
 * Exercises the batch publication path at three depths: the parser of an upload body, the
 * service's actions over a bare manager, and source registration against a store with profile
 * rows. Text helpers build one valid upload and change single parts of it, so a refusal can be
 * tied to the part that changed. The registration tests all end in a refusal, and what they
 * compare is the state left behind: request ids, target marks and task counts. That state sits
 * behind the manager's mutex, so the helpers lock it to read and leave it unlocked while a
 * registration or a source's watchdog runs.
 */
#include "cookiebatch/sources/batch_publication_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_publication_upload.h"
#include "cookiebatch/sources/batch_publication_source.h"
#include "core/store_test_support.h"
#include "core/tags_test_support.h"
#include "internal/base/codec.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

// Three different letters keep the ids apart in a body, so a replacement that searches for one of
// them lands in its own member and not in a neighbour's.
const std::string kKey(32, 'a');
const std::string kOperation(32, 'b');
const std::string kAgent(32, 'c');

// One cookie record of seven tab-separated fields under the format's header line. Nothing in it
// names a profile; the number that selects one comes from the upload's file name.
std::string netscapeText() {
  return "# Netscape HTTP Cookie File\n.example.test\tTRUE\t/\tTRUE\t4102444800\tsid\tvalue-1\n";
}

// An upload body with the given container, members edited by the caller's text replacements.
std::string uploadBody(const std::string& container, const std::string& base64Override = "",
                       const std::string& shaOverride = "") {
  // An empty override means "compute it from the container", so an empty base64 text or digest
  // cannot be requested this way and has to be put in with replaced().
  const std::string b64 = base64Override.empty() ? base64Encode(container) : base64Override;
  const std::string sha = shaOverride.empty() ? batchCookieSourceSHA(container) : shaOverride;
  // Twelve members in all, which is why the test below calls an added one the thirteenth.
  return R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,)"
         R"("agentInstanceId":")" + kAgent + R"(","requestKey":")" + kKey + R"(","operationId":")" + kOperation +
         R"(","containerFormat":"txt","sourceName":"cookies.txt","sourceBase64":")" + b64 +
         R"(","sourceSHA256":")" + sha +
         R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
}

// Changes the first occurrence only. Text that is not found records a failure and comes back
// unchanged, so a stale pattern shows up by name instead of as a puzzling result in the caller.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Parses one valid body first, as proof that the base document is accepted. Without that, the
// refusals that follow could all stem from a fault common to every row.
TEST(BatchPublicationUpload, readsTheCanonicalDocumentAndRefusesEveryOtherForm) {
  const std::string container = netscapeText();
  const std::string body = uploadBody(container);
  auto ok = parseBatchPublicationSource(body);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::string(ok->container.begin(), ok->container.end()), container);
  EXPECT_EQ(ok->agentInstanceId, kAgent);
  EXPECT_EQ(ok->requestKey, kKey);
  EXPECT_EQ(ok->operationId, kOperation);
  EXPECT_EQ(ok->containerFormat, "txt");
  EXPECT_EQ(ok->sourceName, "cookies.txt");
  // The parsed upload holds cookie bytes and request ids, and its JSON form must show none of
  // them: the result is an empty object.
  EXPECT_EQ(json::toValue(*ok), json::Value::object());

  const std::string b64 = base64Encode(container);
  // "ab" encodes as "YWI="; "YWJ=" decodes to the same bytes with a non-zero spare bit.
  const std::string twoBytes = "ab";
  struct refusal {
    const char* name;
    std::string body;
  };
  // Each row alters one aspect of the accepted body. In the two "ab" encoding rows the digest is
  // computed from the bytes of "ab", so a lenient decoder would find a matching digest; the
  // refusal has to come from the strict base64 form.
  const std::vector<refusal> refusals = {
      {"another format", replaced(body, "source-request", "source-requests")},
      {"version 2", replaced(body, R"("version":1)", R"("version":2)")},
      {"version 1.0", replaced(body, R"("version":1)", R"("version":1.0)")},
      {"a thirteenth member", replaced(body, R"("version":1,)", R"("version":1,"extra":1,)")},
      {"a member missing", replaced(body, R"("sourceName":"cookies.txt",)", "")},
      {"a repeated member", replaced(body, R"("version":1,)", R"("version":1,"version":1,)")},
      {"a null member", replaced(body, R"("sourceName":"cookies.txt")", R"("sourceName":null)")},
      {"an upper-case request key", replaced(body, kKey, std::string(31, 'a') + "A")},
      {"an operation id of 31 characters", replaced(body, kOperation, std::string(31, 'b'))},
      {"an agent id of 33 characters", replaced(body, kAgent, std::string(33, 'c'))},
      {"another container kind", replaced(body, R"("txt")", R"("tar")")},
      {"an empty name", replaced(body, R"("cookies.txt")", R"("")")},
      {"a name of 101 bytes", replaced(body, R"("cookies.txt")", "\"" + std::string(101, 'n') + "\"")},
      {"a false confirmation", replaced(body, R"("confirmEncryptedBackup":true)", R"("confirmEncryptedBackup":false)")},
      {"a text confirmation", replaced(body, R"("confirmEncryptedBackup":true)", R"("confirmEncryptedBackup":"true")")},
      {"another digest", uploadBody(container, "", std::string(64, '0'))},
      {"an upper-case digest", uploadBody(container, "", [&] {
         // Same digest value, different letter case: the row shows that the digest is compared in
         // its lower-case form and not as a number.
         std::string d = batchCookieSourceSHA(container);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }())},
      {"a line break in the base64", uploadBody(container, b64.substr(0, 8) + "\\n" + b64.substr(8))},
      {"base64 without its pad", uploadBody(twoBytes, "YWI")},
      {"base64 with spare bits set", uploadBody(twoBytes, "YWJ=")},
      {"an empty container", replaced(body, "\"" + b64 + "\"", "\"\"")},
      {"trailing text", body + "x"},
  };
  // Status, code and message are the same for every row, so a client cannot tell from the answer
  // which rule its body broke.
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = parseBatchPublicationSource(r.body);
    ASSERT_FALSE(refused);
    const apiError* e = findApiError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 422);
    EXPECT_EQ(e->Code, "cookie_batch_public_contract_invalid");
    EXPECT_EQ(e->Message, "完整批量来源、请求或本次归属无效；未知回执不得自动重放");
  }
}

TEST(BatchPublicationUpload, takesTwentyMebibytesAndNoMore) {
  // The digest is recomputed for each size, so the one extra byte is what separates the accepted
  // body from the refused one. The filler is not a cookie file, which also shows that this parser
  // leaves the container's content unread.
  std::string largest(kBatchPublicationContainerCap, 'x');
  EXPECT_TRUE(parseBatchPublicationSource(uploadBody(largest)));
  largest.push_back('x');
  EXPECT_FALSE(parseBatchPublicationSource(uploadBody(largest)));
}

class BatchPublicationServiceTest : public StoreTest {
 protected:
  // The base set-up runs first because the manager is built from the store and root it provides.
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
  }
  std::unique_ptr<Manager> manager;
};

// Follows the manager's single agent slot through its cycle: taken, refused to a second service,
// then free again after the first service is destroyed.
TEST_F(BatchPublicationServiceTest, oneAgentPerManagerWithItsOwnIdAndDocument) {
  auto first = newBatchPublicationLocalService(Context::background(), *manager);
  ASSERT_TRUE(first);
  const std::string id = (*first)->agentInstanceId();
  ASSERT_TRUE(batchPublicationID(id)) << id;

  // A second agent for the same manager is refused and leaves the first one valid.
  EXPECT_FALSE(newBatchPublicationLocalService(Context::background(), *manager));

  auto agent = (*first)->perform(Context::background(), "agent", "", "");
  ASSERT_TRUE(agent) << agent.error().message();
  // Compared as exact text, so member order and the absence of further members are part of what
  // clients may rely on.
  EXPECT_EQ(json::write(agent->value),
            R"({"format":"halvestra.local-cookie-batch-publication-agent","version":1,"agentInstanceId":")" + id +
                R"(","scope":"local_api_cookie_batch_publication"})");
  // The reply carries a callback that judges the document again later. It must agree while nothing
  // has changed, and below it must answer no for a context that has ended.
  ASSERT_TRUE(agent->confirm);
  EXPECT_TRUE(agent->confirm(Context::background(), agent->value));
  // Serialising the service itself gives an empty object, so neither the agent id nor its maps can
  // leak through a generic JSON dump.
  EXPECT_EQ(json::write(json::toValue(**first)), "{}");

  // An ended request is refused, and a confirmation on it answers no.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE((*first)->perform(ended, "agent", "", ""));
  EXPECT_FALSE(agent->confirm(ended, agent->value));

  // Once the first is gone, a new agent takes the slot with an id of its own.
  first->reset();
  auto again = newBatchPublicationLocalService(Context::background(), *manager);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->agentInstanceId(), id);
}

TEST_F(BatchPublicationServiceTest, refusesEveryActionOnceClosedOrWhenTheManagerCloses) {
  auto service = newBatchPublicationLocalService(Context::background(), *manager);
  ASSERT_TRUE(service);
  auto agent = (*service)->perform(Context::background(), "agent", "", "");
  ASSERT_TRUE(agent);
  {
    // The flag is set by hand and not through a real shutdown, so that it can be taken back below.
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  // This reply was produced before the manager began closing; its confirmation reads the present
  // state and therefore withdraws.
  EXPECT_FALSE(agent->confirm(Context::background(), agent->value));
  EXPECT_FALSE((*service)->perform(Context::background(), "agent", "", ""));
  {
    std::lock_guard lock(manager->mu);
    manager->closing = false;
  }
  // Succeeds again once the flag is cleared: the refusals above left no lasting mark on the
  // service, in contrast to close(), which is final.
  EXPECT_TRUE((*service)->perform(Context::background(), "agent", "", ""));

  (*service)->close();
  (*service)->close();
  const std::string body = uploadBody(netscapeText());
  // After close() even "agent", which needs no id and no body, is refused with the contract code.
  for (const char* action : {"agent", "source", "preview", "retire", "create", "query", "cancel"}) {
    SCOPED_TRACE(action);
    auto refused = (*service)->perform(Context::background(), action, std::string(32, 'd'), body);
    ASSERT_FALSE(refused);
    const apiError* e = findApiError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "cookie_batch_public_contract_invalid");
  }
}

TEST_F(BatchPublicationServiceTest, createPreviewAndRetireOfASourceTheAgentDoesNotHoldAreRefused) {
  auto service = newBatchPublicationLocalService(Context::background(), *manager);
  ASSERT_TRUE(service);
  // Well formed and addressed to the running agent; the source capability id of 32 '3' characters
  // is what fails, since no upload has created that source. The retire body below repeats the same
  // key, source and operation ids.
  batchPublicationPublicRequestWire request{"halvestra.local-cookie-batch-publication-request",
                                            std::string(32, '1'),
                                            (*service)->agentInstanceId(),
                                            std::string(32, '3'),
                                            std::string(32, '4'),
                                            std::string(64, '5'),
                                            "replace_all_supported_records",
                                            "preserve_matching_target_unrepresented_attributes",
                                            "verified_per_target_compensation",
                                            1,
                                            true,
                                            true,
                                            true};
  const std::string body = json::write(json::toValue(request));
  struct Case {
    const char* action;
    std::string id, body, message;
  };
  // Two messages tell the layers apart although both carry status 422. A readable request for an
  // unknown source gets the front's text, while a request document with version 2 gets the agent's
  // text.
  const std::string front = "完整批量来源、请求或本次归属无效；未知回执不得自动重放";
  const std::string agentText = "批量发布来源、归属或事实合同无效；未取得执行资格";
  const Case cases[] = {
      {"create", "", body, front},
      {"create", "", replaced(body, R"("version":1)", R"("version":2)"), agentText},
      {"preview", std::string(32, '3'), "", front},
      {"retire", std::string(32, '3'),
       R"({"format":"halvestra.local-cookie-batch-publication-source-retire-request","version":1,"agentInstanceId":")" +
           (*service)->agentInstanceId() + R"(","sourceCapabilityId":")" + std::string(32, '3') +
           R"(","requestKey":")" + std::string(32, '1') + R"(","operationId":")" + std::string(32, '4') + R"("})",
       front},
  };
  for (const Case& c : cases) {
    auto refused = (*service)->perform(Context::background(), c.action, c.id, c.body);
    ASSERT_FALSE(refused) << c.action;
    const apiError* e = findApiError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 422);
    EXPECT_EQ(e->Message, c.message) << c.action;
  }
}

// Calls registration with real profile rows behind it and inspects the manager and agent
// afterwards. Each test gets a new agent, so ids consumed in one test do not reach the next.
class BatchPublicationRegistrationTest : public tagtest::StoreFixture {
 protected:
  void SetUp() override {
    tagtest::StoreFixture::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    auto made = newBatchPublicationLocalService(Context::background(), *manager);
    ASSERT_TRUE(made);
    service = std::move(*made);
  }
  void TearDown() override {
    // The service refers to the manager and its tasks use it, so it has to go first; the store
    // that the manager reads goes last.
    service.reset();
    manager.reset();
    tagtest::StoreFixture::TearDown();
  }
  // A profile under the given number, with a runtime version record of that data format when
  // dataFormat is positive.
  std::string numberedProfile(int64_t number, int64_t dataFormat) {
    // The number row is what registration looks up to turn a sequence into a profile id. With
    // dataFormat 0 the profile has no runtime version row at all.
    const std::string id = addProfile({});
    exec("INSERT INTO profile_numbers(number,profile_id) VALUES(?,?)", {number, id});
    if (dataFormat > 0) {
      exec("INSERT INTO profile_runtime_versions VALUES(?,'chrome','120.0.6099.0',?,'t')", {id, dataFormat});
    }
    return id;
  }
  Result<std::pair<std::shared_ptr<batchPublicationPublicSource>, batchPublicationPublicSourceReceipt>> registerTxt(
      int64_t number) {
    const std::string text = netscapeText();
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    batchPublicationRegistration r{kKey, kOperation, "txt", std::to_string(number) + ".txt", true, true, true};
    // Registers on the agent directly, past perform() and its admission count. The accessor hands
    // out a const pointer, hence the cast.
    auto* agent = const_cast<batchPublicationPublicAgent*>(service->publicAgent());
    return batchPublicationRegisterSource(*agent, Context::background(), r, bytes);
  }
  // Nothing of a registration remains held: no source, no cancel entry, no mark, no count.
  void expectNothingHeld(const std::vector<std::string>& profiles) {
    // A source's watchdog leaves its count as its last step, after the retirement.
    EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, std::chrono::seconds(30)));
    // Taken after the wait, not before: a source's retirement needs this mutex, so waiting with it
    // held would keep the watchdog from finishing.
    std::lock_guard lock(manager->mu);
    const batchPublicationPublicAgent* agent = service->publicAgent();
    EXPECT_TRUE(agent->sources.empty());
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
    for (const std::string& id : profiles) EXPECT_FALSE(manager->dataBusyLocked(id)) << id;
    EXPECT_EQ(manager->operationsInFlight(), 0);
    EXPECT_TRUE(service->sourceTasks().idleLocked());
  }
  bool idsConsumed() {
    // The agent's id sets are guarded by the manager's mutex, not by one of their own.
    std::lock_guard lock(manager->mu);
    const batchPublicationPublicAgent* agent = service->publicAgent();
    return agent->keys.contains(kKey) && agent->operations.contains(kOperation);
  }
  // Returns void because ASSERT_TRUE needs that; a failed statement ends this helper but not the
  // calling test.
  void exec(const std::string& sql, std::vector<SqlValue> args) {
    auto r = store->withConnection([&](Database& db) { return db.execute(sql, args); });
    ASSERT_TRUE(r) << r.error().message();
  }

  std::unique_ptr<Manager> manager;
  std::shared_ptr<BatchPublicationService> service;
};

TEST_F(BatchPublicationRegistrationTest, aRefusalBeforeTheSourceIsRegisteredFreesItsIdsAndTargets) {
  const std::string withoutVersion = numberedProfile(5, 0);
  const std::string otherFormat = numberedProfile(6, 2);
  // Number 4 has no profile, 5 no runtime version and 6 data format 2 where 1 is required. The
  // rounds share one request key and operation id, so each round also depends on the previous
  // refusal having erased them.
  for (int64_t number : {4, 5, 6}) {
    SCOPED_TRACE(number);
    auto refused = registerTxt(number);
    ASSERT_FALSE(refused);
    const apiError* e = findApiError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "批量发布来源、归属或事实合同无效；未取得执行资格");
    expectNothingHeld({withoutVersion, otherFormat});
    EXPECT_FALSE(idsConsumed());
  }
}

TEST_F(BatchPublicationRegistrationTest, aRegisteredSourceThatIsRefusedConsumesItsIdsAndReleasesItsTargets) {
  // Data format 1 passes the reservation checks, so the source enters the agent's map before the
  // refusal. From that point the ids are kept, while the source is cancelled and its retirement
  // gives the target back.
  const std::string id = numberedProfile(7, 1);
  ASSERT_FALSE(registerTxt(7));
  expectNothingHeld({id});
  EXPECT_TRUE(idsConsumed());
  // The target is free for other data work at once.
  {
    std::lock_guard lock(manager->mu);
    auto again = manager->reserveSnapshotDataForCandidateTaskLocked(id, "");
    ASSERT_TRUE(again) << again.error().message();
    // Releasing a reservation goes through the manager's gate and must happen without this mutex.
    // It is locked again afterwards because the guard's destructor unlocks it.
    manager->mu.unlock();
    again->release();
    manager->mu.lock();
  }
  // The same ids are refused for the life of the agent.
  ASSERT_FALSE(registerTxt(7));
  expectNothingHeld({id});
}

TEST_F(BatchPublicationRegistrationTest,
       anUploadWhoseRecordCouldNotBeSealedIsRefusedBeforeAnyTargetIsBound) {
  const std::string id = numberedProfile(7, 1);
  // Holds copies, because registration clears the binding it passes to the hook as soon as the
  // hook returns.
  std::vector<batchPublicationPublicBinding> asked;
  BatchPublicationTaskHooks hooks = service->taskHooks();
  // Answering false stops registration at the first of its two measurements, before binding
  // starts; that is why exactly one call is expected.
  hooks.worstCaseRecordFits = [&](const batchPublicationPublicBinding& b) {
    asked.push_back(b);
    return false;
  };
  service->setTaskHooks(hooks);
  ASSERT_FALSE(registerTxt(7));
  // Asked of the container and its target at their full length, with nothing of the target read.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].source.empty());
  ASSERT_EQ(asked[0].targets.size(), 1u);
  EXPECT_EQ(asked[0].targets[0].target.profileId, id);
  // No cookie store has been read yet. Registration fills in 64 zeros so that the measured record
  // is as long as the one with the real digest.
  EXPECT_EQ(asked[0].targets[0].target.cookieSHA256.size(), 64u);
  // These two members are filled when a target is bound, so their being empty shows that the step
  // was not reached.
  EXPECT_TRUE(asked[0].targets[0].original.directory.empty() &&
              asked[0].targets[0].original.executable.empty());
  for (auto& b : asked) b.clear();
  expectNothingHeld({id});
  // The hook is asked after the source is registered, so this refusal uses up the ids as well.
  EXPECT_TRUE(idsConsumed());
}

TEST_F(BatchPublicationRegistrationTest, eightUploadsAreAdmittedPerProcessWhateverTheirOutcome) {
  numberedProfile(7, 1);
  const std::string agentId = service->agentInstanceId();
  // Gives each upload its own ids by swapping the last character: for i = 3 the key is 31 times
  // 'a' followed by '3'. Otherwise the second upload would be refused for its repeated key and
  // never show the admission limit.
  auto body = [&](int i, const std::string& agent) {
    std::string b = replaced(uploadBody(netscapeText()), kAgent, agent);
    b = replaced(b, R"("sourceName":"cookies.txt")", R"("sourceName":"7.txt")");
    b = replaced(b, kKey, std::string(31, 'a') + static_cast<char>('0' + i));
    return replaced(b, kOperation, std::string(31, 'b') + static_cast<char>('0' + i));
  };
  // A key in the agent's set shows how far an upload came: it is entered at registration, which
  // lies behind admission.
  auto consumed = [&](int i) {
    std::lock_guard lock(manager->mu);
    return service->publicAgent()->keys.contains(std::string(31, 'a') + static_cast<char>('0' + i));
  };
  // Another agent's document is refused before admission and does not count.
  EXPECT_FALSE(service->perform(Context::background(), "source", "", body(9, kAgent)));
  EXPECT_FALSE(consumed(9));
  for (int i = 0; i < 8; ++i) {
    // Each of the eight is refused too, yet its key stays consumed, so failed uploads use up
    // admissions just as successful ones would.
    EXPECT_FALSE(service->perform(Context::background(), "source", "", body(i, agentId)));
    EXPECT_TRUE(consumed(i)) << i;
  }
  // The ninth is refused at admission: its ids never reach registration.
  EXPECT_FALSE(service->perform(Context::background(), "source", "", body(9, agentId)));
  // Number 9 was also used for the foreign agent's body, so its key being absent here covers both
  // refusals.
  EXPECT_FALSE(consumed(9));
  // The empty list skips the per-profile marks; the agent's sources and the task counts are still
  // checked.
  expectNothingHeld({});
}

}  // namespace
}  // namespace halvestra
