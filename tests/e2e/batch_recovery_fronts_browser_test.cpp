// A batch publication over two profiles whose cookie stores visible runs of Debian's Chromium
// made through the agent, cut by a kill once the first target holds its published tree, then
// given back through the recovery and gate creation fronts: after the restart the publication
// awaits cleanup and its targets refuse to start; a recovery restores the original trees, a gate
// resolves the publication as failed, and both targets start again.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "tests/e2e/visible_cookie_runs.h"

namespace halvestra::testing {
namespace {

const std::string kPublication(32, '2');  // the publication's task and operation id
const std::string kRecoveryCapability(32, '5'), kRecoveryKey(32, '6'), kRecoveryOperation(32, '7');
const std::string kGateCapability(32, '8'), kGateKey(32, '9'), kGateOperation(32, 'a');

class BatchRecoveryFrontsBrowserTest : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  // Every page answer sets the cookie, so each later run of a profile takes it again.
  static void SetUpTestSuite() { startShared(true); }
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 3}; }

  std::string cookiesPath(const std::string& id) { return profileDir(id) + "/user-data/Default/Cookies"; }
  std::string cookieDigest(const std::string& id) {
    return shellOutput("sha256sum '" + cookiesPath(id) + "' | cut -c1-64 | tr -d '\\n'");
  }
  // The page's cookie as Chromium stored it, as one Netscape line with the given value.
  std::string netscapeLine(const std::string& id, const std::string& value) {
    const std::string row = shellOutput("sqlite3 -separator '|' '" + cookiesPath(id) +
                                        "' \"SELECT host_key,path,is_secure,name FROM cookies WHERE name='run'\" | tr -d '\\n'");
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t bar; (bar = row.find('|', from)) != std::string::npos; from = bar + 1) f.push_back(row.substr(from, bar - from));
    f.push_back(row.substr(from));
    EXPECT_EQ(f.size(), 4u) << row;
    if (f.size() != 4) return "";
    return f[0] + "\t" + (f[0].starts_with(".") ? "TRUE" : "FALSE") + "\t" + f[1] + "\t" +
           (f[2] == "1" ? "TRUE" : "FALSE") + "\t4102444800\t" + f[3] + "\t" + value + "\n";
  }
  std::string uploadBody(const std::string& agent, const std::string& zip) {
    return R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,)"
           R"("agentInstanceId":")" + agent + R"(","requestKey":")" + std::string(32, '1') +
           R"(","operationId":")" + kPublication + R"(","containerFormat":"zip","sourceName":"cookies.zip",)"
           R"("sourceBase64":")" + base64Encode(zip) + R"(","sourceSHA256":")" + sha256Hex(zip) +
           R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  }
  std::string publicationBody(const std::string& agent, const std::string& source, const std::string& digest) {
    return R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
           std::string(32, '1') + R"(","agentInstanceId":")" + agent + R"(","sourceCapabilityId":")" + source +
           R"(","operationId":")" + kPublication + R"(","sourceSHA256":")" + digest +
           R"(","strategy":"replace_all_supported_records","missingAttributes":)"
           R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
           R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  }
  std::string recoveryRequest(const std::string& agent, const std::string& capability = kRecoveryCapability,
                              const std::string& key = kRecoveryKey, const std::string& operation = kRecoveryOperation) {
    return R"({"format":"halvestra.local-cookie-batch-original-recovery-create-request","version":1,)"
           R"("agentInstanceId":")" + agent + R"(","recoveryCapabilityId":")" + capability +
           R"(","publicationTaskId":")" + kPublication + R"(","requestKey":")" + key + R"(","operationId":")" +
           operation +
           R"(","action":"restore_original_per_target","confirmCleanup":true,"confirmPerTargetRestore":true})";
  }
  std::string recoveryRetire(const std::string& agent, const std::string& capability, const std::string& key,
                             const std::string& operation) {
    return R"({"format":"halvestra.local-cookie-batch-original-recovery-capability-retire-request","version":1,)"
           R"("agentInstanceId":")" + agent + R"(","recoveryCapabilityId":")" + capability + R"(","requestKey":")" +
           key + R"(","operationId":")" + operation + "\"}";
  }
  std::string gateRequest(const std::string& agent, const std::string& recoveryTask) {
    return R"({"format":"halvestra.local-cookie-batch-recovery-gate-create-request","version":1,)"
           R"("agentInstanceId":")" + agent + R"(","gateCapabilityId":")" + kGateCapability +
           R"(","publicationTaskId":")" + kPublication + R"(","recoveryTaskId":")" + recoveryTask +
           R"(","requestKey":")" + kGateKey + R"(","operationId":")" + kGateOperation +
           R"(","action":"verify_original_and_resolve_task_gates","confirmResourceCleanup":true,)"
           R"("confirmPersistentGateResolution":true})";
  }
  // A task's facts once it left "queued" and "running".
  json::Value followed(const std::string& path) {
    const std::string body = waitEnded(path);
    auto v = json::parse(body);
    if (!v || !v->find("data")) {
      ADD_FAILURE() << body;
      return json::Value::object();
    }
    return *v->find("data");
  }
  bool flag(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m && m->isBool() && m->asBool();
  }
  int64_t number(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m ? m->asInt64().value_or(-1) : -1;
  }
  // A registration through a front: the 201 receipt, checked against the request it registered.
  void expectReceipt(const HttpResponse& r, const std::string& prefix, const std::string& capabilityKey,
                     const std::string& capability) {
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    const json::Value receipt = replyData(r);
    EXPECT_EQ(memberText(receipt, capabilityKey), capability) << r.body;
    EXPECT_EQ(number(receipt, "expiresUnix"), number(receipt, "createdUnix") + 120) << r.body;
    EXPECT_EQ(number(receipt, "targetCount"), 2) << r.body;
    EXPECT_TRUE(flag(receipt, "resourcesAuthenticated")) << r.body;
    EXPECT_FALSE(flag(receipt, "writeAuthority") || flag(receipt, "executionAuthority")) << r.body;
    EXPECT_EQ(call("GET", prefix + "capabilities/" + capability).body, r.body);
  }

  // The first two profiles of the shared home, and a publication over both that a kill cut once
  // the first target held its published tree: the next start leaves it awaiting clean-up, with
  // both targets held.
  void cutPublication() {
#ifndef HALVESTRA_TEST_HOOKS
    GTEST_SKIP() << "the publication is cut at a fault point that only test builds carry";
#endif
    ASSERT_GE(made.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      ids.push_back(made[i].id);
      numbers.push_back(made[i].number);
    }
    original = cookieDigest(ids[0]);
    ASSERT_EQ(original.size(), 64u) << original;

    // The publication runs in an agent that kills itself once the first target's exchange has
    // committed and cleaned up after itself.
    stop();
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", "batch_publication_after_cleanup");
    start();
    agentEnv.pop_back();
    // Python's zipfile writes the plain deflated entries the container reader takes.
    const std::string container = home.path() + "/container";
    std::filesystem::create_directories(container);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::ofstream(container + "/" + std::to_string(numbers[i]) + ".txt")
          << "# Netscape HTTP Cookie File\n" << netscapeLine(ids[i], "second");
    }
    runShell("cd '" + container + "' && python3 -c 'import glob, zipfile\n"
             "with zipfile.ZipFile(\"all.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
             "    [z.write(n) for n in sorted(glob.glob(\"*.txt\"))]'");
    std::ifstream in(container + "/all.zip", std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(zip.empty());
    const std::string publicationAgent = textMember(call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
    HttpResponse up = call("POST", "/cookie-batch-publication-sources", uploadBody(publicationAgent, zip));
    ASSERT_EQ(up.status, 201) << up.body;
    const json::Value source = replyData(up);
    HttpResponse created =
        call("POST", "/cookie-batch-publication-tasks",
             publicationBody(publicationAgent, memberText(source, "sourceCapabilityId"), memberText(source, "sourceSHA256")));
    ASSERT_EQ(created.status, 202) << created.body;
    auto killed = agent->waitExit(std::chrono::minutes(4));
    ASSERT_TRUE(killed);
    ASSERT_EQ(*killed, (ExitStatus{-1, SIGKILL})) << describe(*killed) << agent->stderrText();
    // The first target holds its published tree and no marker of its exchange is left beside it.
    EXPECT_NE(cookieDigest(ids[0]), original);
    for (const std::string& entry : besideUserData(ids[0])) {
      EXPECT_FALSE(entry.starts_with(".rollback-") || entry.starts_with(".restore-committed-") ||
                   entry.starts_with(".restore-aborted-"))
          << entry;
    }

    start();
    HttpResponse pending = call("GET", history);
    ASSERT_EQ(pending.status, 200) << pending.body;
    EXPECT_EQ(textMember(pending.body, "state"), "cleanup_pending") << pending.body;
    for (const std::string& id : ids) EXPECT_EQ(call("POST", "/profiles/" + id + "/start").status, 409) << id;
  }

  const std::string history = "/cookie-batch-publication-history/" + kPublication;
  const std::string recoveryFront = "/cookie-batch-original-recovery-";
  std::vector<std::string> ids;
  std::vector<int64_t> numbers;
  std::string original;  // the first target's cookie store before the publication
};

TEST_F(BatchRecoveryFrontsBrowserTest, aCutPublicationIsRecoveredAndResolvedThroughTheFrontsAndItsTargetsStart) {
  cutPublication();
  if (HasFatalFailure() || IsSkipped()) return;
  // The recovery front: one capability over both targets, made into a task that restores the
  // original trees and then awaits its gate.
  std::string recoveryAgent = textMember(call("GET", recoveryFront + "instance").body, "agentInstanceId");
  const std::string recovery = recoveryRequest(recoveryAgent);
  HttpResponse receipt = call("POST", recoveryFront + "capabilities", recovery);
  expectReceipt(receipt, recoveryFront, "recoveryCapabilityId", kRecoveryCapability);
  HttpResponse task = call("POST", recoveryFront + "creations", recovery);
  ASSERT_EQ(task.status, 202) << task.body;
  const std::string recoveryTask = memberText(replyData(task), "taskId");
  HttpResponse again = call("POST", recoveryFront + "creations", recovery);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(memberText(replyData(again), "taskId"), recoveryTask);
  const json::Value recovered = followed(recoveryFront + "creations/" + recoveryTask);
  EXPECT_EQ(memberText(recovered, "state"), "cleanup_pending");
  EXPECT_EQ(memberText(recovered, "errorCode"), "cookie_batch_recovery_cleanup_pending");
  EXPECT_TRUE(flag(recovered, "completed") && flag(recovered, "preflightRecorded") &&
              flag(recovered, "taskDataBlocked"));
  EXPECT_EQ(cookieDigest(ids[0]), original);
  for (const std::string& id : ids) EXPECT_EQ(call("POST", "/profiles/" + id + "/start").status, 409) << id;
  // A cancel of the recovery awaiting its gate answers its facts and writes nothing, so the gate
  // still finds the record it was bound to.
  const int64_t beforeCancel = auditCount();
  HttpResponse cancelled = call(
      "POST", recoveryFront + "creations/" + recoveryTask + "/cancel",
      R"({"format":"halvestra.local-cookie-batch-original-recovery-cancel-request","version":1,"agentInstanceId":")" +
          recoveryAgent + R"(","taskId":")" + recoveryTask + R"(","operationId":")" + kRecoveryOperation +
          R"(","requestKey":")" + kRecoveryKey + "\"}");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(memberText(replyData(cancelled), "state"), "cleanup_pending") << cancelled.body;
  EXPECT_EQ(auditCount(), beforeCancel);
  // A restart before the gate: the next start holds both targets for the awaiting recovery, and
  // the gate's resolution must let go of those holds too.
  stop();
  start();
  for (const std::string& id : ids) EXPECT_EQ(call("POST", "/profiles/" + id + "/start").status, 409) << id;

  // The gate front: the same targets verified and the publication resolved as failed.
  const std::string gateFront = "/cookie-batch-recovery-gate-";
  const std::string gateAgent = textMember(call("GET", gateFront + "instance").body, "agentInstanceId");
  EXPECT_NE(gateAgent, recoveryAgent);
  const std::string gate = gateRequest(gateAgent, recoveryTask);
  receipt = call("POST", gateFront + "capabilities", gate);
  expectReceipt(receipt, gateFront, "gateCapabilityId", kGateCapability);
  HttpResponse gated = call("POST", gateFront + "creations", gate);
  ASSERT_EQ(gated.status, 202) << gated.body;
  const std::string gateTask = memberText(replyData(gated), "gateTaskId");
  const json::Value resolved = followed(gateFront + "creations/" + gateTask);
  EXPECT_EQ(memberText(resolved, "state"), "resolved");
  EXPECT_TRUE(flag(resolved, "intentRecorded") && flag(resolved, "gatesResolved") && flag(resolved, "resourcesRetired"));
  EXPECT_FALSE(flag(resolved, "cleanupPending"));
  const json::Value* targets = resolved.find("targets");
  ASSERT_TRUE(targets && targets->items().size() == 2);
  for (const json::Value& t : targets->items()) {
    EXPECT_TRUE(flag(t, "gatesResolved") && flag(t, "recordedOriginalTreeVerified") && !flag(t, "cleanupPending"));
  }
  HttpResponse failed = call("GET", history);
  EXPECT_EQ(textMember(failed.body, "state"), "failed") << failed.body;
  EXPECT_NE(failed.body.find("\"taskDataBlocked\":false"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("\"taskDataBlocked\":true"), std::string::npos) << failed.body;
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_batch_recovery_gate_source_authorized' AND "
                  "entity_type='operation' AND entity_id='" + kGateOperation + "'"),
            1);
  for (const char* action : {"cookies_batch_recovery_gate_task_created", "cookies_batch_recovery_gates_resolution_intent",
                             "cookies_batch_recovery_gates_resolved"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM audit WHERE action='") + action + "'"), 1) << action;
  }
  for (const std::string& id : ids) run(id);

  // A cancel of the finished gate answers its facts and writes nothing; the next start accepts
  // every record, and the last run's tasks are no longer this run's.
  const int64_t audits = auditCount();
  EXPECT_EQ(call("POST", gateFront + "creations/" + gateTask + "/cancel",
                 R"({"format":"halvestra.local-cookie-batch-recovery-gate-cancel-request","version":1,"agentInstanceId":")" +
                     gateAgent + R"(","gateTaskId":")" + gateTask + R"(","requestKey":")" + kGateKey +
                     R"(","operationId":")" + kGateOperation + "\"}")
                .status,
            200);
  EXPECT_EQ(auditCount(), audits);
  stop();
  start();
  EXPECT_EQ(call("GET", recoveryFront + "creations/" + recoveryTask).status, 422);
  EXPECT_EQ(call("GET", gateFront + "creations/" + gateTask).status, 422);
  run(ids[0]);
}

TEST_F(BatchRecoveryFrontsBrowserTest, eightRegistrationsSpendTheRecoveryFrontsRunAndTheNextStartGivesAFreshOne) {
  cutPublication();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string recoveryAgent = textMember(call("GET", recoveryFront + "instance").body, "agentInstanceId");
  // Eight registrations, each retired at once, spend the front's run: the ninth is refused, and
  // the next start gives the same publication a fresh front.
  for (char i = '0'; i <= '8'; ++i) {
    const std::string capability = std::string(31, 'b') + i, key = std::string(31, 'c') + i,
                      operation = std::string(31, 'd') + i;
    HttpResponse r = call("POST", recoveryFront + "capabilities", recoveryRequest(recoveryAgent, capability, key, operation));
    if (i == '8') {
      EXPECT_EQ(r.status, 422) << r.body;
      break;
    }
    expectReceipt(r, recoveryFront, "recoveryCapabilityId", capability);
    HttpResponse retired = call("POST", recoveryFront + "capabilities/" + capability + "/retire",
                                recoveryRetire(recoveryAgent, capability, key, operation));
    ASSERT_EQ(retired.status, 200) << retired.body;
    EXPECT_EQ(call("POST", recoveryFront + "capabilities/" + capability + "/retire",
                   recoveryRetire(recoveryAgent, capability, key, operation))
                  .body,
              retired.body);
  }
  stop();
  start();
  for (const std::string& id : ids) EXPECT_EQ(call("POST", "/profiles/" + id + "/start").status, 409) << id;
  const std::string spentAgent = recoveryAgent;
  recoveryAgent = textMember(call("GET", recoveryFront + "instance").body, "agentInstanceId");
  EXPECT_NE(recoveryAgent, spentAgent);
  // The fresh front registers.
  expectReceipt(call("POST", recoveryFront + "capabilities", recoveryRequest(recoveryAgent)), recoveryFront,
                "recoveryCapabilityId", kRecoveryCapability);
}

}  // namespace
}  // namespace halvestra::testing
