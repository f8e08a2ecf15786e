// The original restore of a publication that a kill cut off right after it put an uploaded
// cookie into a profile a visible run of Debian's Chromium made: recoveries are driven below the
// routes by the agent's own code (prepare, insert, arm, run) while the agent is stopped, and the
// agent is started between them to read and hold what they left.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/base/codec.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

class BatchRecoveryRestoreBrowserTest : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  // The first start runs until the publication has committed its one target.
  BatchRecoveryRestoreBrowserTest() { agentEnv.push_back({"HALVESTRA_FAULT_POINT", "batch_publication_after_commit"}); }
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }
  std::string root() const { return home.path() + "/Halvestra"; }
  std::string text(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          if (!out.empty()) out += ",";
          if (sqlite3_column_text(st, 0)) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::string actionsOf(const std::string& id) {
    return text("SELECT action FROM audit WHERE entity_id='" + id + "' ORDER BY id");
  }
  std::string beside(const std::string& id) {
    std::set<std::string> all;
    for (const std::string& n : besideUserData(id)) all.insert(n);
    std::string out;
    for (const auto& n : all) out += n + ";";
    return out;
  }

  // Runs a recovery of the publication below the routes; answers its one line of outcome
  // ("<state> <completed> <preflight> <recovery id>", or "refused ...") and its exit status.
  std::pair<int, std::string> drive(const std::string& task, const std::string& faultPoint = "") {
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() + "'" +
                                (faultPoint.empty() ? "" : " HALVESTRA_FAULT_POINT=" + faultPoint) + " '" +
                                batchRecoveryDriveProgram() + "' '" + root() + "' " + task + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    std::string all;
    char buf[512];
    while (out && std::fgets(buf, sizeof buf, out)) all += buf;
    const int status = out ? ::pclose(out) : -1;
    const size_t last = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
    std::string line = last == std::string::npos ? all : all.substr(last + 1);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return {status, line};
  }

  // The shared home's profile, whose cookie store a visible run made; a one-target publication
  // of an upload is killed right after its commit, and the next start leaves it awaiting clean-up.
  struct Interrupted {
    std::string profile, task, originalTree, publishedTree;
  };
  Interrupted interrupted() {
    Interrupted x;
    EXPECT_EQ(made.size(), 1u);
    if (made.empty()) return x;
    x.profile = made[0].id;
    const int64_t number = made[0].number;
    x.originalTree = treeDigest(x.profile);

    const std::string agentId = textMember(call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
    const std::string cookies = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tsecond\n";
    const std::string key(32, '1');
    x.task = std::string(32, '2');
    const std::string confirm =
        R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
    HttpResponse up = call(
        "POST", "/cookie-batch-publication-sources",
        R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
            agentId + R"(","requestKey":")" + key + R"(","operationId":")" + x.task +
            R"(","containerFormat":"txt","sourceName":")" + std::to_string(number) + R"(.txt","sourceBase64":")" +
            base64Encode(cookies) + R"(","sourceSHA256":")" + sha256Hex(cookies) + R"(",)" + confirm);
    EXPECT_EQ(up.status, 201) << up.body;
    const json::Value live = replyData(up);
    call("POST", "/cookie-batch-publication-tasks",
         R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" + key +
             R"(","agentInstanceId":")" + agentId + R"(","sourceCapabilityId":")" + live.find("sourceCapabilityId")->asString() + R"(","operationId":")" +
             x.task + R"(","sourceSHA256":")" + live.find("sourceSHA256")->asString() +
             R"(","strategy":"replace_all_supported_records","missingAttributes":)"
             R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)" +
             confirm);
    auto killed = agent->waitExit(std::chrono::minutes(3));
    EXPECT_TRUE(killed && killed->signal == SIGKILL) << agent->stderrText();
    agentEnv.pop_back();
    start();
    const std::string settled = call("GET", "/cookie-batch-publication-history/" + x.task).body;
    EXPECT_EQ(textMember(settled, "state"), "cleanup_pending") << settled;
    x.publishedTree = treeDigest(x.profile);
    EXPECT_NE(x.publishedTree, x.originalTree);
    stop();
    return x;
  }
};

TEST_F(BatchRecoveryRestoreBrowserTest, aCutPublicationGetsItsOriginalTreeBackAndAKilledRecoveryIsFollowedByANewOne) {
  const Interrupted x = interrupted();
  ASSERT_FALSE(HasFailure());
  // Every start settles the publication from disk again, so its row is rewritten; what must not
  // move is its state, the recovery's rows and the profile's folder.
  const std::string parentState = "SELECT state FROM cookie_batch_publication_jobs";
  const std::string recoveryAudits = "SELECT count(*) FROM audit WHERE action LIKE 'cookies_batch_original_%'";
  const std::string P = profileDir(x.profile);

  // What a recovery must refuse on disk and in the database: nothing is written and nothing
  // moves, and once the fault is undone the next case starts from the same place.
  std::string archive;
  for (const auto& e : fs::recursive_directory_iterator(root() + "/backups/snapshots/" + x.profile)) {
    if (e.path().filename() == "archive.enc") archive = e.path().string();
  }
  ASSERT_FALSE(archive.empty());
  const auto flipByte = [&] {
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char c = 0;
    f.get(c);
    f.seekp(40);
    f.put(static_cast<char>(c ^ 0x01));
  };
  // The parent row as the last start left it, put back byte for byte.
  std::string receipt, updated;
  struct Fault {
    std::string name;
    std::function<void()> make, undo;
    int exitStatus;
  };
  const std::string rollback = P + "/.rollback-x";
  const Fault faults[] = {
      {"a rollback tree beside user-data", [&] { fs::create_directory(rollback); }, [&] { fs::remove(rollback); }, 3},
      // The publication is still active, so its archives are verified at the start.
      {"one byte of the backup archive", flipByte, flipByte, 1},
      {"a changed parent row",
       [&] {
         receipt = text("SELECT hex(receipt) FROM cookie_batch_publication_jobs");
         updated = text("SELECT updated_at FROM cookie_batch_publication_jobs");
         exec("UPDATE cookie_batch_publication_jobs SET receipt=x'" + receipt.substr(0, receipt.size() - 2) + "00'");
       },
       [&] {
         exec("UPDATE cookie_batch_publication_jobs SET receipt=x'" + receipt + "',updated_at='" + updated + "'");
       },
       1},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.make();
    auto [status, line] = drive(x.task);
    f.undo();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == f.exitStatus) << status << " " << line;
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_jobs"), 0);
    EXPECT_EQ(count(recoveryAudits), 0);
    EXPECT_EQ(text(parentState), "cleanup_pending");
    EXPECT_EQ(treeDigest(x.profile), x.publishedTree);
    EXPECT_EQ(beside(x.profile), "");
  }

  // A recovery killed the moment its stage appears.
  auto [killed, none] = drive(x.task, "batch_recovery_after_stage_created");
  EXPECT_TRUE(WIFSIGNALED(killed) || (WIFEXITED(killed) && WEXITSTATUS(killed) == 128 + SIGKILL)) << killed << none;
  const std::string first = text("SELECT id FROM cookie_batch_recovery_jobs");
  ASSERT_EQ(first.size(), 32u) << first;
  EXPECT_NE(beside(x.profile).find(".restore-"), std::string::npos);
  start();
  EXPECT_EQ(text("SELECT action FROM audit WHERE entity_id='" + first + "' ORDER BY id DESC LIMIT 1"),
            "cookies_batch_original_recovery_retired");
  HttpResponse history = call("GET", "/cookie-batch-original-recovery-history/" + first);
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(textMember(history.body, "state"), "cleanup_pending") << history.body;
  EXPECT_NE(history.body.find("\"completed\":false"), std::string::npos) << history.body;
  // Published or original, never a mix; nothing of the exchange is left.
  const std::string now = treeDigest(x.profile);
  EXPECT_TRUE(now == x.publishedTree || now == x.originalTree);
  EXPECT_EQ(beside(x.profile), "");
  stop();

  // A new recovery takes the stopped one's place and restores the original tree.
  auto [status, line] = drive(x.task);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << line;
  const std::string second = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(line, "cleanup_pending 1 1 " + second);
  EXPECT_NE(second, first);
  EXPECT_EQ(treeDigest(x.profile), x.originalTree);
  EXPECT_EQ(beside(x.profile), "");
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id='" + first + "'"), "failed");
  EXPECT_EQ(text("SELECT action FROM audit WHERE entity_id='" + first + "' ORDER BY id DESC LIMIT 1"),
            "cookies_batch_original_recovery_superseded");
  // The preflight of both rows comes in one transaction, the parent's audit row first.
  EXPECT_EQ(text("SELECT b.id-a.id FROM audit a JOIN audit b ON b.action='cookies_batch_original_recovery_preflight'"
                 " AND b.entity_id='" + second + "' WHERE a.action='cookies_batch_original_restore_preflight'"
                 " ORDER BY a.id DESC LIMIT 1"),
            "1");
  std::string actions = actionsOf(second);
  for (const std::string step : {"created", "started", "preflight", "stage_intent", "stage", "fact", "finished"}) {
    const std::string action = "cookies_batch_original_recovery_" + step;
    const size_t at = (actions + ",").find(action + ",");
    ASSERT_NE(at, std::string::npos) << action << " in " << actions;
    actions = actions.substr(at + action.size());
  }

  // The target stays held, and the publication is not recovered twice.
  start();
  HttpResponse started = call("POST", "/profiles/" + x.profile + "/start");
  EXPECT_EQ(started.status, 409) << started.body;
  EXPECT_NE(started.body.find("独立原树恢复受保护任务或未知部分事实尚未退休"), std::string::npos) << started.body;
  history = call("GET", "/cookie-batch-original-recovery-history/" + second);
  EXPECT_EQ(textMember(history.body, "state"), "cleanup_pending") << history.body;
  stop();
  // Its start and shutdown settle the held task once more ("retired"); the refusal writes nothing.
  const std::string written = recoveryAudits + " AND action<>'cookies_batch_original_recovery_retired'";
  const int64_t audits = count(written);
  auto [again, refusedLine] = drive(x.task);
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 3) << again << " " << refusedLine;
  EXPECT_EQ(refusedLine, "refused cookie_batch_recovery_intent_invalid");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_jobs"), 2);
  EXPECT_EQ(count(written), audits);
}

}  // namespace
}  // namespace halvestra::testing
