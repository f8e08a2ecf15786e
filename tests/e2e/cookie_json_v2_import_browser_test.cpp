// Cookie JSON v2 imports through the agent's routes into a profile that a visible run of
// Debian's Chromium made (the shared home's): the refusals of the create route, the no-op and refused ends, an import
// published through the exchange that the profile's next visible start sends, the settlement of a
// job killed at each of its checkpoints, and a row edited from outside.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBase = "/cookie-json-v2-import-jobs";

class CookieJsonV2ImportE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }
  std::string snapshots(const std::string& id) const { return home.path() + "/Halvestra/backups/snapshots/" + id; }
  size_t snapshotCount(const std::string& id) {
    if (!fs::exists(snapshots(id))) return 0;
    size_t n = 0;
    for (auto& e : fs::directory_iterator(snapshots(id))) n += e.is_directory() ? 1 : 0;
    return n;
  }

  std::string newKey() {
    static int n = 0;
    char key[33];
    std::snprintf(key, sizeof key, "%032x", ++n + 4096);
    return key;
  }
  // One record for the page's host; "run" is the name the page set.
  static std::string record(const std::string& name) {
    const int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        30 * 86400;
    return R"({"domain":"127.0.0.1","includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,)"
           R"("expiresUnix":)" + std::to_string(expires) + R"(,"name":")" + name +
           R"(","value":"v2-secret-value","sameSite":"Lax"})";
  }
  // A create body for the profile as a client previews it now: its updatedAt, the runtime's
  // browser version and the SHA-256 of Default/Cookies.
  std::string body(const std::string& id, const std::string& policy, const std::vector<std::string>& names,
                   const std::string& key, const std::string& extra = "") {
    HttpResponse profile = call("GET", "/profiles/" + id);
    EXPECT_EQ(profile.status, 200) << profile.body;
    const json::Value p = replyData(profile);
    const json::Value* runtime = p.find("runtimeVersion");
    EXPECT_TRUE(runtime && runtime->isObject()) << profile.body;
    std::string sha = shellOutput("sha256sum '" + profileDir(id) + "/user-data/Default/Cookies' | cut -c1-64");
    while (!sha.empty() && (sha.back() == '\n' || sha.back() == ' ')) sha.pop_back();
    std::string cookies;
    for (const auto& n : names) cookies += (cookies.empty() ? "" : ",") + record(n);
    return R"({"version":1,"profileId":")" + id + R"(","requestKey":")" + key + R"(","expectedUpdatedAt":")" +
           memberText(p, "updatedAt") + R"(","expectedBrowserVersion":")" +
           (runtime ? memberText(*runtime, "browserVersion") : std::string()) + R"(","expectedCookieSHA256":")" + sha +
           R"(","confirm":true,"source":{"format":"halvestra.cookies","version":2,"scope":"selected-json-file",)"
           R"("sourceFormat":"halvestra-json","partitioned":false,"cookieCount":)" +
           std::to_string(names.size()) + R"(,"duplicateCount":0,"cookies":[)" + cookies +
           R"(]},"conflictPolicy":")" + policy + "\"" + extra + "}";
  }
  json::Value submitAndWait(const std::string& text) {
    HttpResponse r = call("POST", kBase, text);
    EXPECT_EQ(r.status, 202) << r.body;
    const json::Value queued = replyData(r);
    EXPECT_EQ(memberText(queued, "state"), "queued");
    EXPECT_NE(r.body.find("\"inputVersion\":2"), std::string::npos) << r.body;
    const std::string ended = waitEnded(kBase + "/" + textMember(r.body, "id"));
    auto v = json::parse(ended);
    return v && v->find("data") ? *v->find("data") : json::Value();
  }
  // Starts an agent armed to die at the fault point, submits the body and awaits the death.
  std::string submitKilledAt(const std::string& text, const std::string& point) {
    stop();
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", point);
    start();
    agentEnv.pop_back();
    HttpResponse r = call("POST", kBase, text);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(agent->waitExit(std::chrono::minutes(5)));
    start();
    return textMember(r.body, "id");
  }

};

TEST_F(CookieJsonV2ImportE2E, RefusesEndsAndPublishesAnImportTheNextVisibleStartSends) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const std::string before = treeDigest(id);

  // Refusals of the create route; none stores a row.
  const std::string invalid = errorBody("cookie_task_v2_invalid", "Cookie v2 任务输入或凭据无效，请保留原数据");
  const struct {
    std::string what, text;
  } refusals[] = {
      {"tenth member", body(id, "reject", {"a"}, newKey(), ",\"extra\":1")},
      {"not confirmed", [&] {
         std::string t = body(id, "reject", {"a"}, newKey());
         t.replace(t.find("\"confirm\":true"), 14, "\"confirm\":false");
         return t;
       }()},
      {"merge", body(id, "merge", {"a"}, newKey())},
      {"version 2", [&] {
         std::string t = body(id, "reject", {"a"}, newKey());
         t.replace(t.find("{\"version\":1"), 12, "{\"version\":2");
         return t;
       }()},
      {"900,000 bytes", body(id, "reject", {"a"}, newKey(), ",\"pad\":\"" + std::string(900000, 'x') + "\"")},
  };
  for (const auto& c : refusals) {
    HttpResponse r = call("POST", kBase, c.text);
    EXPECT_EQ(r.status, 422) << c.what;
    EXPECT_EQ(r.body, invalid) << c.what;
  }
  HttpResponse big = call("POST", kBase, std::string(1048577, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, errorBody("invalid_input", "Cookie 导入请求体无效或超过 1 MiB"));
  HttpResponse plain =
      http->request("POST", "/local/v1" + kBase, {{"Content-Type", "text/plain"}}, body(id, "reject", {"a"}, newKey()));
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, errorBody("unsupported_media_type", "Cookie 导入请求需要 UTF-8 application/json"));
  expectRefused("POST", kBase + "?x=1", body(id, "reject", {"a"}, newKey()), 400, "invalid_input",
                "此 Cookie 导入接口不接受查询参数");
  expectRefused("GET", kBase + "/nothex", "", 400, "invalid_input", "任务 ID 无效");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs"), 0);

  // Every key already present under "skip_existing": nothing to write, no backup.
  const std::string skipKey = newKey();
  const std::string skipBody = body(id, "skip_existing", {"run"}, skipKey);
  const json::Value noOp = submitAndWait(skipBody);
  EXPECT_EQ(memberText(noOp, "state"), "no_op");
  EXPECT_EQ(memberText(noOp, "stage"), "no_op");
  EXPECT_EQ(json::write(*noOp.find("candidateCount")), "0");
  EXPECT_EQ(json::write(*noOp.find("skippedCount")), "1");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_worker_no_op'"), 1);
  EXPECT_EQ(snapshotCount(id), 0u);
  // The same request again is the same job; the key with another source is refused.
  HttpResponse again = call("POST", kBase, skipBody);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(textMember(again.body, "id"), memberText(noOp, "id"));
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs"), 1);
  expectRefused("POST", kBase, body(id, "skip_existing", {"run", "other"}, skipKey), 409, "conflict",
                "请求键已用于不同的导入输入或策略");
  // Cancel: a body is refused; an ended job comes back unchanged.
  expectRefused("POST", kBase + "/" + memberText(noOp, "id") + "/cancel", "{}", 400, "invalid_input",
                "取消请求不能包含请求体");
  HttpResponse cancelledLate = call("POST", kBase + "/" + memberText(noOp, "id") + "/cancel");
  EXPECT_EQ(cancelledLate.status, 200) << cancelledLate.body;
  EXPECT_EQ(textMember(cancelledLate.body, "state"), "no_op");
  // A version 2 id on the first generation's route is not found.
  expectRefused("GET", "/cookie-import-jobs/" + memberText(noOp, "id"), "", 404, "not_found", "记录不存在");

  // "reject" with a key present: failed, no backup.
  const json::Value rejected = submitAndWait(body(id, "reject", {"run", "fresh"}, newKey()));
  EXPECT_EQ(memberText(rejected, "state"), "failed");
  EXPECT_EQ(memberText(rejected, "stage"), "worker_failed");
  EXPECT_EQ(memberText(rejected, "errorCode"), "cookie_import_v2_failed");
  EXPECT_EQ(memberText(rejected, "errorMessage"), "Cookie v2 未提交；原环境未修改，请核对任务和备份");
  EXPECT_EQ(snapshotCount(id), 0u);

  // Something to write: backed up, written by the profile's own browser on a restored copy,
  // proven and exchanged with user-data; only the absent key is written.
  json::Value backedUp = submitAndWait(body(id, "skip_existing", {"run", "fresh"}, newKey()));
  // "succeeded" is visible from the commit point on; the exchange's clean-up follows.
  while (memberText(backedUp, "stage") == "commit_cleanup") {
    backedUp = replyData(call("GET", kBase + "/" + memberText(backedUp, "id")));
  }
  EXPECT_EQ(memberText(backedUp, "state"), "succeeded") << json::write(backedUp);
  EXPECT_EQ(memberText(backedUp, "stage"), "commit_succeeded");
  EXPECT_EQ(json::write(*backedUp.find("committed")), "true");
  EXPECT_EQ(json::write(*backedUp.find("cleanupPending")), "false");
  EXPECT_EQ(json::write(*backedUp.find("candidateCount")), "1");
  EXPECT_EQ(json::write(*backedUp.find("importedCount")), "1");
  const std::string snapshot = memberText(backedUp, "beforeSnapshotId");
  ASSERT_EQ(snapshot.size(), 32u) << json::write(backedUp);
  std::ifstream manifest(snapshots(id) + "/" + snapshot + "/manifest.json");
  const std::string manifestText((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
  EXPECT_NE(manifestText.find("\"source\": \"before_cookie_import\""), std::string::npos) << manifestText;
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_backup_prepared'"), 1);
  EXPECT_EQ(shellOutput("sqlite3 '" + profileDir(id) + "/user-data/Default/Cookies' \"SELECT name FROM cookies "
                        "WHERE host_key='127.0.0.1' ORDER BY name\""),
            "fresh\nrun\n");
  EXPECT_NE(treeDigest(id), before);
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
  // The profile then starts through the agent, visibly, and its browser sends the imported cookie.
  run(id);
  {
    std::lock_guard lock(pages->mu);
    ASSERT_FALSE(pages->sent.empty());
    EXPECT_NE(pages->sent.back().find("fresh=v2-secret-value"), std::string::npos) << pages->sent.back();
  }

  // No cookie value in any reply, audit detail or the database file in the clear.
  EXPECT_EQ(replies.find("v2-secret-value"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE instr(detail,'v2-secret-value')"), 0);
  stop();
  EXPECT_EQ(shellOutput("grep -c v2-secret-value '" + databasePath() + "' || true"), "0\n");

  // A finished row edited from outside: its reads answer 422 and the next start stops.
  start();
  ASSERT_EQ(runShell("sqlite3 '" + databasePath() + "' \"UPDATE cookie_import_jobs SET error_message='x' WHERE id='" +
                     memberText(rejected, "id") + "'\"")
                .status,
            0);
  HttpResponse read = call("GET", kBase + "/" + memberText(rejected, "id"));
  EXPECT_EQ(read.status, 422);
  EXPECT_EQ(read.body, invalid);
  // The same for a backup digest that no longer fits the sealed backup credential.
  EXPECT_EQ(call("GET", kBase + "/" + memberText(backedUp, "id")).status, 200);
  ASSERT_EQ(runShell("sqlite3 '" + databasePath() + "' \"UPDATE cookie_import_jobs SET backup_digest='" +
                     std::string(64, 'a') + "' WHERE id='" + memberText(backedUp, "id") + "'\"")
                .status,
            0);
  read = call("GET", kBase + "/" + memberText(backedUp, "id"));
  EXPECT_EQ(read.status, 422);
  EXPECT_EQ(read.body, invalid);
  EXPECT_EQ(call("GET", kBase).status, 422);
  stop();
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  o.env = agentEnv;
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(agent->stdoutText().find("\"code\":\"operation_recovery_failed\""), std::string::npos)
      << agent->stdoutText();
}

TEST_F(CookieJsonV2ImportE2E, AKilledBackupEndsInterruptedAndNeverReplays) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const std::string before = treeDigest(id);

  // Killed while its verification copy lies beside user-data: the copy goes, the snapshot stays
  // and the profile is free again.
  const std::string copied = submitKilledAt(body(id, "skip_existing", {"fresh"}, newKey()), "cookie_v2_verification_copy");
  HttpResponse job = call("GET", kBase + "/" + copied);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(memberText(replyData(job), "state"), "interrupted");
  EXPECT_EQ(memberText(replyData(job), "stage"), "interrupted");
  EXPECT_EQ(memberText(replyData(job), "errorCode"), "agent_restarted");
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
  EXPECT_EQ(snapshotCount(id), 1u);
  EXPECT_EQ(treeDigest(id), before);

  // Killed at the worker's other observable moments: every job ends interrupted at the next
  // start, nothing is replayed and user-data stays as it was.
  for (const char* point : {"cookie_v2_after_plan_record", "cookie_v2_after_snapshot", "cookie_v2_after_backup_record"}) {
    SCOPED_TRACE(point);
    const std::string killedAt = submitKilledAt(body(id, "skip_existing", {"fresh"}, newKey()), point);
    HttpResponse r = call("GET", kBase + "/" + killedAt);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(memberText(replyData(r), "state"), "interrupted");
    EXPECT_EQ(memberText(replyData(r), "errorCode"), "agent_restarted");
    EXPECT_TRUE(besideUserData(id).empty());
    EXPECT_EQ(treeDigest(id), before);
  }

  // Cancelled while its backup is being taken (a profile grown so that the backup lasts): the job
  // ends cancelled before anything is written, and no verification copy is left.
  ASSERT_EQ(runShell("mkdir -p '" + profileDir(id) + "/user-data/Default/grown' && cd '" + profileDir(id) +
        "/user-data/Default/grown' && for i in $(seq 1 96); do head -c 1048576 /dev/urandom > f$i.bin; done")
                .status,
            0);
  const std::string grown = treeDigest(id);
  HttpResponse submitted = call("POST", kBase, body(id, "skip_existing", {"fresh"}, newKey()));
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string cancelledId = textMember(submitted.body, "id");
  for (std::string stage; stage != "planned";) {
    HttpResponse r = call("GET", kBase + "/" + cancelledId);
    stage = textMember(r.body, "stage");
    ASSERT_TRUE(stage == "queued" || stage == "validating" || stage == "planned") << r.body;
  }
  HttpResponse cancel = call("POST", kBase + "/" + cancelledId + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  json::Value c;
  for (std::string state = "cancelling"; state == "cancelling" || state == "running";) {
    c = replyData(call("GET", kBase + "/" + cancelledId));
    state = memberText(c, "state");
  }
  EXPECT_EQ(memberText(c, "state"), "cancelled");
  EXPECT_EQ(memberText(c, "stage"), "worker_cancelled");
  EXPECT_EQ(memberText(c, "errorCode"), "request_cancelled");
  EXPECT_EQ(memberText(c, "errorMessage"), "Cookie v2 在提交前取消；原环境未修改且不会重放");
  EXPECT_TRUE(besideUserData(id).empty());
  EXPECT_EQ(treeDigest(id), grown);

  // Killed while the snapshot itself is written: the job ends interrupted and the unfinished
  // snapshot keeps the profile's data tasks away until a person looks.
  const std::string killed =
      submitKilledAt(body(id, "skip_existing", {"fresh"}, newKey()), "snapshot_archive_entry_written");
  job = call("GET", kBase + "/" + killed);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(memberText(replyData(job), "state"), "interrupted");
  EXPECT_EQ(memberText(replyData(job), "errorCode"), "agent_restarted");
  expectRefused("POST", "/profiles/" + id + "/start", "", 409, "conflict",
                "环境有未完成的加密快照临时目录，请保留数据根核对");
}

// committed: whether the commit marker was on disk when the agent died.
struct Checkpoint {
  const char* point;
  bool committed;
};
const Checkpoint kCheckpoints[] = {
    {"cookie_v2_after_work_copy", false},          {"cookie_v2_after_decision", false},
    {"cookie_v2_after_intent", false},             {"cookie_v2_before_original_move", false},
    {"cookie_v2_after_original_move", false},      {"cookie_v2_after_candidate_move", false},
    {"cookie_v2_before_commit_marker", false},     {"cookie_v2_after_pending_marker", false},
    {"cookie_v2_after_commit_mark", true},         {"cookie_v2_after_commit_marker", true},
    {"cookie_v2_before_cleanup", true},            {"cookie_v2_after_cleanup", true},
    {"cookie_v2_after_finish", true},
};

// A job killed at one checkpoint, each a test of its own.
class CookieJsonV2KilledE2E : public CookieJsonV2ImportE2E, public ::testing::WithParamInterface<size_t> {};

TEST_P(CookieJsonV2KilledE2E, AJobKilledAtTheCheckpointIsSettledFromTheDiskAndNeverReplayed) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const Checkpoint& k = kCheckpoints[GetParam()];
  const std::string before = treeDigest(id);
  const std::string name = "killed" + std::to_string(GetParam() + 1);
  const std::string killed = submitKilledAt(body(id, "skip_existing", {name}, newKey()), k.point);
  const std::string cookiesOf = "sqlite3 '" + profileDir(id) + "/user-data/Default/Cookies' ";
  // Never a second write: the killed job's cookie is there once when it committed, else not at
  // all, and a further start changes neither the job nor the store.
  const std::string written = k.committed ? name + "\n" : "\n";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start after the kill" : "the start after that");
    HttpResponse r = call("GET", kBase + "/" + killed);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value job = replyData(r);
    const std::string cookies =
        shellOutput(cookiesOf + "\"SELECT count(*) FROM cookies WHERE name='" + name + "'\"");
    const std::string point = k.point;
    if (k.committed) {
      EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "succeeded/commit_succeeded");
      EXPECT_EQ(cookies, "1\n");
    } else if (point == "cookie_v2_after_work_copy" || point == "cookie_v2_after_decision") {
      EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "interrupted/interrupted");
      EXPECT_EQ(memberText(job, "errorCode"), "agent_restarted");
      EXPECT_EQ(treeDigest(id), before);
    } else if (point == "cookie_v2_after_intent") {
      EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "interrupted/publication_interrupted");
      EXPECT_EQ(treeDigest(id), before);
    } else {
      EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "interrupted/commit_interrupted");
      EXPECT_EQ(memberText(job, "errorCode"), "cookie_v2_not_committed");
      EXPECT_EQ(treeDigest(id), before);
    }
    EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
    // The profile is free again: the next job of the same profile is not refused.
    EXPECT_EQ(call("GET", "/profiles/" + id).status, 200);
    EXPECT_EQ(shellOutput(cookiesOf + "\"SELECT group_concat(name) FROM cookies WHERE name LIKE 'killed%'\""), written);
    if (start == 0) {
      stop();
      this->start();
    }
  }
  // The profile takes the next job: one that ends at its plan, since the page's cookie is there.
  EXPECT_EQ(memberText(submitAndWait(body(id, "reject", {"run"}, newKey())), "state"), "failed");
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, CookieJsonV2KilledE2E, ::testing::Range(size_t{0}, std::size(kCheckpoints)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kCheckpoints[info.param].point); });

// A marker of the exchange, rewritten after the kill so that it names another backup.
struct Marker {
  const char* point;
  const char* suffix;
  std::string content;  // empty: the backup id with a trailing "\r"
};
const Marker kMarkers[] = {
    {"cookie_v2_after_pending_marker", ".pending", std::string(32, 'f') + "\n"},
    {"cookie_v2_after_commit_marker", "", ""},
};

class CookieJsonV2MarkerE2E : public CookieJsonV2ImportE2E, public ::testing::WithParamInterface<size_t> {};

TEST_P(CookieJsonV2MarkerE2E, AMarkerThatNamesAnotherBackupStopsTheStart) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const Marker& c = kMarkers[GetParam()];
  stop();
  agentEnv.emplace_back("HALVESTRA_FAULT_POINT", c.point);
  start();
  agentEnv.pop_back();
  HttpResponse r = call("POST", kBase, body(id, "skip_existing", {"marked" + std::to_string(GetParam() + 1)}, newKey()));
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(agent->waitExit(std::chrono::minutes(5)));
  std::string marker;
  for (const auto& e : besideUserData(id)) {
    if (e.starts_with(".restore-committed-") && e.ends_with(c.suffix)) marker = profileDir(id) + "/" + e;
  }
  ASSERT_FALSE(marker.empty());
  std::ifstream in(marker, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::string content = c.content;
  if (content.empty()) content = kept.substr(0, kept.size() - 1) + "\r";
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << content;
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  o.env = agentEnv;
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(agent->stdoutText().find("\"code\":\"operation_recovery_failed\""), std::string::npos)
      << agent->stdoutText();
  // The marker as the exchange wrote it: the next start settles the job.
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << kept;
  start();
  HttpResponse settled = call("GET", kBase + "/" + textMember(r.body, "id"));
  ASSERT_EQ(settled.status, 200) << settled.body;
  EXPECT_EQ(memberText(replyData(settled), "state"), *c.suffix ? "interrupted" : "succeeded");
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
}

INSTANTIATE_TEST_SUITE_P(Markers, CookieJsonV2MarkerE2E, ::testing::Range(size_t{0}, std::size(kMarkers)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kMarkers[info.param].point); });

TEST_F(CookieJsonV2ImportE2E, ARollbackThatCannotBeRemovedHoldsTheProfileUntilTheNextStart) {
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made[0].id;
  const std::string pinned = profileDir(id) + "/user-data/Default/pinned.txt";
  std::ofstream(pinned) << "kept";
  // Setting the immutable flag needs CAP_LINUX_IMMUTABLE and a file system that keeps it.
  if (runShell("chattr +i '" + pinned + "' 2>&1").status != 0) GTEST_SKIP() << "chattr +i is refused here";
  // The immutable file moves aside with the original user-data and keeps its rollback directory.
  struct Unpin {
    std::string dir;
    ~Unpin() { (void)runShell("chattr -R -i '" + dir + "' 2>/dev/null"); }
  } unpin{profileDir(id)};
  json::Value job = submitAndWait(body(id, "skip_existing", {"pinned"}, newKey()));
  const std::string jobId = memberText(job, "id");
  EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "succeeded/commit_cleanup");
  EXPECT_EQ(json::write(*job.find("cleanupPending")), "true");
  // The row is "succeeded" from the commit point on; the worker holds the profile's data gate
  // until its clean-up attempt ends.
  HttpResponse refused;
  const auto until = std::chrono::steady_clock::now() + kEventBound;
  do {
    refused = call("POST", "/profiles/" + id + "/start");
  } while (refused.body.find("正在备份或恢复") != std::string::npos && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, errorBody("conflict", "环境有未完成的 Cookie v2 交换记录，请保留数据根并重启核对"));
  stop();
  ASSERT_EQ(runShell("chattr -R -i '" + profileDir(id) + "'").status, 0);
  start();
  job = replyData(call("GET", kBase + "/" + jobId));
  EXPECT_EQ(memberText(job, "state") + "/" + memberText(job, "stage"), "succeeded/commit_succeeded");
  EXPECT_EQ(json::write(*job.find("cleanupPending")), "false");
  EXPECT_TRUE(besideUserData(id).empty()) << besideUserData(id).front();
  run(id);
}

}  // namespace
}  // namespace halvestra::testing
