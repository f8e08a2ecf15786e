// Batch publications through the public routes on profiles whose cookie stores visible runs of
// Debian's Chromium made through the agent: one zip names several targets, each is backed up and
// proven on a copy by headless Chromium, and only its cookie store changes; a plan the target
// cannot take fails without writing it; a cancel while a copy exists leaves every original.
// The profiles come from the shared home each test starts from a copy of.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/processes.h"
#include "tests/support/stored_zip.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The page's cookie as a Netscape line: host-only on 127.0.0.1, path "/", not secure.
std::string runCookieFile(const std::string& value, const std::string& expires = "4102444800",
                          const std::string& domain = "127.0.0.1\tFALSE",
                          const std::string& name = "run") {
  return "# Netscape HTTP Cookie File\n" + domain + "\t/\tFALSE\t" + expires + "\t" + name + "\t" +
         value + "\n";
}

std::string hexKey(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

class BatchPublicationTargetsBrowserTest : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  static constexpr int kProfiles = 3;

  static constexpr const char* kNone = "none=n1; Secure; SameSite=None; Path=/; Max-Age=31536000";
  // Every page answer sets the cookies, so that each profile's first run stores them: the page's
  // own and a Secure SameSite=None one.
  static void SetUpTestSuite() { startShared(true, {kNone}); }
  std::optional<VisibleHomeShape> sharedHome() const override {
    return VisibleHomeShape{.profiles = kProfiles, .extraCookies = {kNone}};
  }

  void SetUp() override {
    VisibleCookieRuns::SetUp();
    if (HasFatalFailure()) return;
    agentId = textMember(call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
    ASSERT_FALSE(agentId.empty());
  }

  // Every file of the profile's user-data with its digest.
  std::map<std::string, std::string> files(const std::string& id) {
    std::map<std::string, std::string> out;
    const fs::path ud = profileDir(id) + "/user-data";
    for (const auto& e : fs::recursive_directory_iterator(ud)) {
      if (!e.is_regular_file()) continue;
      out[fs::relative(e.path(), ud).string()] = sha256Hex(slurp(e.path().string()));
    }
    return out;
  }
  // The names whose digest differs between two readings, or that only one holds.
  static std::vector<std::string> changed(const std::map<std::string, std::string>& a,
                                          const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    for (const auto& [name, digest] : a) {
      auto it = b.find(name);
      if (it == b.end() || it->second != digest) out.push_back(name);
    }
    for (const auto& [name, digest] : b) {
      if (!a.contains(name)) out.push_back(name);
    }
    return out;
  }
  int overwriteBackups(const std::string& id) {
    const std::string body = call("GET", "/profiles/" + id + "/snapshots").body;
    int n = 0;
    for (size_t at = 0;
         (at = body.find(R"("source":"before_cookie_batch_overwrite")", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  }
  // No copy, pending backup or exchange entry is left of the profile, and no browser on a copy.
  void expectNoResidue(const std::string& id) {
    for (const std::string& entry : besideUserData(id)) {
      for (const char* prefix :
           {".restore-", ".pending-", ".rollback-", ".restore-committed-", ".restore-aborted-"}) {
        EXPECT_FALSE(entry.starts_with(prefix)) << id << " " << entry;
      }
    }
    const fs::path snapshots = home.path() + "/Halvestra/backups/snapshots/" + id;
    if (fs::exists(snapshots)) {
      for (const auto& e : fs::directory_iterator(snapshots)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".pending-")) << e.path();
      }
    }
    EXPECT_EQ(processesNaming(profileDir(id) + "/.restore-"), 0) << id;
  }
  // A data task of the profile is taken at once and ends.
  void expectDataTaskTaken(const std::string& id) {
    HttpResponse r = call("POST", "/snapshot-jobs",
                          R"({"kind":"snapshot","profileId":")" + id +
                              R"(","targetSnapshotId":"","requestKey":")" + hexKey(++keys) + "\"}");
    ASSERT_EQ(r.status, 202) << id << " " << r.body;
    const std::string ended = waitEnded("/snapshot-jobs/" + memberText(replyData(r), "id"));
    EXPECT_EQ(textMember(ended, "state"), "succeeded") << ended;
  }

  struct Created {
    std::string task, source, requestKey;
  };
  // Uploads the files (name N.txt) as one zip; answers the reply, with the ids it was sent with.
  std::pair<HttpResponse, Created> upload(
      const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string zip = storedZip(entries);
    Created c{hexKey(++keys), "", hexKey(++keys)};
    HttpResponse up = call(
        "POST", "/cookie-batch-publication-sources",
        R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
            agentId + R"(","requestKey":")" + c.requestKey + R"(","operationId":")" + c.task +
            R"(","containerFormat":"zip","sourceName":"cookies.zip","sourceBase64":")" +
            base64Encode(zip) + R"(","sourceSHA256":")" + sha256Hex(zip) +
            R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})");
    c.source = textMember(up.body, "sourceCapabilityId");
    return {up, c};
  }
  // Uploads the files and creates their publication task.
  Created create(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto [up, c] = upload(entries);
    EXPECT_EQ(up.status, 201) << up.body;
    HttpResponse created = call(
        "POST", "/cookie-batch-publication-tasks",
        R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
            c.requestKey + R"(","agentInstanceId":")" + agentId + R"(","sourceCapabilityId":")" +
            c.source + R"(","operationId":")" + c.task + R"(","sourceSHA256":")" +
            textMember(up.body, "sourceSHA256") +
            R"(","strategy":"replace_all_supported_records","missingAttributes":)"
            R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
            R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})");
    EXPECT_EQ(created.status, 202) << created.body;
    return c;
  }
  // The task's history once it has ended.
  json::Value ended(const std::string& task) {
    waitEnded("/cookie-batch-publication-tasks/" + task);
    HttpResponse r = call("GET", "/cookie-batch-publication-history/" + task);
    EXPECT_EQ(r.status, 200) << r.body;
    return replyData(r);
  }
  static bool flag(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m && m->isBool() && m->asBool();
  }
  // The actions of the task's audit rows (entity "operation"), oldest first.
  std::vector<std::string> auditOf(const std::string& task) {
    std::istringstream lines(
        shellOutput("sqlite3 '" + databasePath() +
                    "' \"SELECT action FROM audit WHERE entity_type='operation' AND entity_id='" +
                    task + "' ORDER BY id\""));
    std::vector<std::string> out;
    for (std::string a; std::getline(lines, a);) out.push_back(a);
    return out;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  const std::vector<MadeProfile>& profiles = made;
  std::string agentId;
  int keys = 0;
};

// Two targets, or all three: each task backs every target up once and changes only its store.
class BatchPublicationTargetCountTest : public BatchPublicationTargetsBrowserTest,
                                        public ::testing::WithParamInterface<size_t> {};

TEST_P(BatchPublicationTargetCountTest, everyTargetOfAZipIsProvenOnACopyAndTakesOnlyItsNewCookieStore) {
  ASSERT_EQ(profiles.size(), static_cast<size_t>(kProfiles));
  const size_t n = GetParam();
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::map<std::string, std::string>> before;
  std::vector<int> backups;
  for (size_t i = 0; i < n; ++i) {
    const MadeProfile& p = profiles[i];
    entries.push_back({std::to_string(p.number) + ".txt",
                       runCookieFile("up" + std::to_string(n) + "x" + std::to_string(i))});
    before.push_back(files(p.id));
    backups.push_back(overwriteBackups(p.id));
  }
  const Created c = create(entries);
  const json::Value history = ended(c.task);
  EXPECT_EQ(memberText(history, "state"), "succeeded") << json::write(history);
  EXPECT_EQ(memberText(history, "errorCode"), "");
  EXPECT_FALSE(flag(history, "taskDataBlocked"));
  const json::Value* targets = history.find("targets");
  ASSERT_TRUE(targets && targets->items().size() == n) << json::write(history);
  for (size_t i = 0; i < n; ++i) {
    const std::string& id = profiles[i].id;
    SCOPED_TRACE(id);
    const json::Value& t = targets->items()[i];
    EXPECT_EQ(memberText(t, "profileId"), id);
    for (const char* set : {"backupCreated", "backupAuthenticated", "candidateCreated",
                            "replacementAttempted", "replacementConfirmed", "replacementVerified",
                            "restartVerified", "publicationConfirmed"})
      EXPECT_TRUE(flag(t, set)) << set;
    for (const char* clear : {"cleanupPending", "compensationAttempted", "taskDataBlocked"})
      EXPECT_FALSE(flag(t, clear)) << clear;
    EXPECT_EQ(changed(before[i], files(id)), std::vector<std::string>{"Default/Cookies"});
    EXPECT_EQ(overwriteBackups(id), backups[i] + 1);
    expectNoResidue(id);
  }
  // The targets are free the moment the task reads finished.
  for (size_t i = 0; i < n; ++i) expectDataTaskTaken(profiles[i].id);

  // The task's own rows, in order of first appearance, end with the publication's end and the
  // task's final write.
  const std::vector<std::string> audit = auditOf(c.task);
  std::vector<std::string> order;
  for (const std::string& a : audit) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  }
  EXPECT_EQ(
      order,
      (std::vector<std::string>{
          "cookies_batch_public_source_authorized", "cookies_batch_candidate_task_queued",
          "cookies_batch_publication_task_started", "cookies_batch_publication_task_bound",
          "cookies_batch_publication_task_fact", "cookies_batch_publication_task_resources",
          "cookies_batch_publication_completed", "cookies_batch_publication_task_finished"}));
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"cookies_batch_publication_completed",
                                      "cookies_batch_publication_task_finished"}));

  // The next visible start of the last target sends its uploaded cookie to the page.
  size_t sent = 0;
  {
    std::lock_guard lock(pages->mu);
    sent = pages->sent.size();
  }
  run(profiles[n - 1].id);
  const std::string uploaded = "up" + std::to_string(n) + "x";
  {
    std::lock_guard lock(pages->mu);
    ASSERT_GT(pages->sent.size(), sent);
    EXPECT_NE(pages->sent[sent].find("run=" + uploaded + std::to_string(n - 1)), std::string::npos) << pages->sent[sent];
  }
  for (const std::string& text : {replies, agent->stdoutText(), agent->stderrText(),
                                  slurp(databasePath()), slurp(databasePath() + "-wal")}) {
    EXPECT_EQ(text.find(uploaded), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, BatchPublicationTargetCountTest, ::testing::Values(size_t{2}, size_t{3}),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::to_string(info.param); });

enum class PlanOutcome { refusedAtUpload, failed, passes };
struct PlanRow {
  const char* name;
  std::string text;
  PlanOutcome outcome;
};
const PlanRow kPlanRows[] = {
    {"secureFalseForASameSiteNoneCookie", runCookieFile("n2", "4102444800", "127.0.0.1\tFALSE", "none"),
     PlanOutcome::failed},
    {"aCookieTheTargetLacks", runCookieFile("v1", "4102444800", "127.0.0.1\tFALSE", "absent"), PlanOutcome::failed},
    // An address has no domain cookies: such a record never reaches a plan.
    {"aDomainRecordForAHostOnlyCookieOnAnAddress", runCookieFile("v2", "4102444800", ".127.0.0.1\tTRUE"),
     PlanOutcome::refusedAtUpload},
    {"theLastSecondOfYear9999AsExpiry", runCookieFile("v3", "253402300799"), PlanOutcome::passes},
};

// One row of the plans a target can or cannot take, each a test of its own.
class BatchPublicationPlanTest : public BatchPublicationTargetsBrowserTest,
                                 public ::testing::WithParamInterface<size_t> {};

TEST_P(BatchPublicationPlanTest, aPlanTheTargetCannotTakeFailsTheTaskAndLeavesItsStore) {
  ASSERT_FALSE(profiles.empty());
  const MadeProfile& p = profiles[0];
  const std::string file = std::to_string(p.number) + ".txt";
  const PlanRow& row = kPlanRows[GetParam()];
  // The target holds the cross-site cookie as Chromium stored it: Secure, SameSite=None.
  ASSERT_EQ(shellOutput("sqlite3 '" + profileDir(p.id) +
                        "/user-data/Default/Cookies' \"SELECT is_secure, samesite FROM cookies "
                        "WHERE name='none'\""),
            "1|0\n");
  const auto before = files(p.id);
  const int backups = overwriteBackups(p.id);
  if (row.outcome == PlanOutcome::refusedAtUpload) {
    const int64_t audits = auditCount();
    HttpResponse up = upload({{file, row.text}}).first;
    EXPECT_EQ(up.status, 422);
    EXPECT_EQ(up.body, errorBody("cookie_batch_public_contract_invalid",
                                 "批量发布来源、归属或事实合同无效；未取得执行资格"));
    EXPECT_EQ(auditCount(), audits);
    EXPECT_EQ(files(p.id), before);
  } else {
    const Created c = create({{file, row.text}});
    const json::Value history = ended(c.task);
    const json::Value* targets = history.find("targets");
    ASSERT_TRUE(targets && targets->items().size() == 1) << json::write(history);
    const json::Value& t = targets->items()[0];
    EXPECT_TRUE(flag(t, "backupCreated"));
    EXPECT_EQ(overwriteBackups(p.id), backups + 1);
    EXPECT_FALSE(flag(t, "cleanupPending"));
    expectNoResidue(p.id);
    if (row.outcome == PlanOutcome::passes) {
      EXPECT_EQ(memberText(history, "state"), "succeeded") << json::write(history);
      EXPECT_EQ(changed(before, files(p.id)), std::vector<std::string>{"Default/Cookies"});
    } else {
      EXPECT_EQ(memberText(history, "state"), "failed") << json::write(history);
      EXPECT_EQ(memberText(history, "errorCode"), "cookie_batch_publication_failed");
      EXPECT_FALSE(flag(t, "replacementAttempted"));
      EXPECT_EQ(files(p.id), before);
    }
  }
  expectDataTaskTaken(p.id);
}

INSTANTIATE_TEST_SUITE_P(Plans, BatchPublicationPlanTest, ::testing::Range(size_t{0}, std::size(kPlanRows)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kPlanRows[info.param].name); });

TEST_F(BatchPublicationTargetsBrowserTest,
       aCancelWhileACopyExistsEndsCancelledWithEveryOriginalIntact) {
  ASSERT_GE(profiles.size(), 2u);
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::map<std::string, std::string>> before;
  for (size_t i = 0; i < 2; ++i) {
    entries.push_back({std::to_string(profiles[i].number) + ".txt",
                       runCookieFile("cancelled" + std::to_string(i))});
    before.push_back(files(profiles[i].id));
  }
  const Created c = create(entries);
  // The first copy appears beside the first target's user-data.
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  auto copying = [&] {
    for (const std::string& e : besideUserData(profiles[0].id))
      if (e.starts_with(".restore-")) return true;
    return false;
  };
  while (!copying() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(copying()) << "no copy beside " << profiles[0].id;
  HttpResponse cancel = call(
      "POST", "/cookie-batch-publication-tasks/" + c.task + "/cancel",
      R"({"format":"halvestra.local-cookie-batch-publication-cancel-request","version":1,"agentInstanceId":")" +
          agentId + R"(","sourceCapabilityId":")" + c.source + R"(","taskId":")" + c.task +
          R"(","requestKey":")" + c.requestKey + "\"}");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  const json::Value history = ended(c.task);
  EXPECT_EQ(memberText(history, "state"), "cancelled") << json::write(history);
  EXPECT_EQ(memberText(history, "errorCode"), "cookie_batch_publication_cancelled");
  const json::Value* targets = history.find("targets");
  ASSERT_TRUE(targets && targets->items().size() == 2) << json::write(history);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(profiles[i].id);
    EXPECT_FALSE(flag(targets->items()[i], "cleanupPending"));
    EXPECT_FALSE(flag(targets->items()[i], "publicationConfirmed"));
    EXPECT_EQ(files(profiles[i].id), before[i]);
    expectNoResidue(profiles[i].id);
    expectDataTaskTaken(profiles[i].id);
  }
}

}  // namespace
}  // namespace halvestra::testing
