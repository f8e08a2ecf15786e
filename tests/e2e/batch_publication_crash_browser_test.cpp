// A batch publication over three profiles whose cookie stores visible runs of Debian's Chromium
// made, killed (SIGKILL) at each named step of its hand-over, or at the moment a copy or a
// moved-aside original appears on disk, and started again: every target then holds its original
// or its published tree, never a mix, no exchange residue is left, and the task settles as the
// disk shows: "failed" with its profiles free, or "cleanup_pending" holding them. A damaged
// backup of a task that still holds its targets stops the next start; one of a settled task
// does not. No uploaded cookie value is written in the clear anywhere.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/entry_watch.h"
#include "tests/support/processes.h"
#include "tests/support/waits.h"
#include "tests/support/stored_zip.h"

namespace halvestra::testing {
namespace {

// 32 lowercase hexadecimal characters: the filler with the row number at its end.
std::string key(char filler, size_t row) {
  static const char digits[] = "0123456789abcdef";
  return std::string(30, filler) + digits[(row >> 4) & 15] + digits[row & 15];
}

// How the agent dies in a row.
enum class Kill {
  armed,         // at the fault point the row names
  armedPlanted,  // the same, once a residue planted beside the third target makes its exchange refuse
  onCopy,        // the test's SIGKILL while Chromium runs on the first candidate copy
  onRollback,    // the test's SIGKILL when the second target's original is moved aside
};
// What a row checks of a backup archive of its first target, damaged after the restart.
enum class Damage { none, stopsStart, refusesHistory };

struct Crash {
  const char* name;   // the row's name: its fault point, or what the test waits for
  Kill kill;
  const char* state;  // the task's state after the restart
  const char* holds;  // per target: 'o' its original tree, 'p' its published tree
  Damage damage = Damage::none;
  bool scanValues = false;  // look for the uploaded value in the clear everywhere
};

// The first backup half written; the hand-over's own steps on the first target that reaches
// each, and its last record; the compensation's, once a residue beside the third target has
// stopped its exchange after two committed.
const Crash kCrashes[] = {
    {"snapshot_archive_entry_written", Kill::armed, "failed", "ooo"},
    {"batch_publication_after_resources", Kill::armed, "failed", "ooo", Damage::refusesHistory},
    {"batch_publication_before_exchange", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_before_original_move", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_after_original_move", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_after_candidate_move", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_before_commit_marker", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_after_pending_marker", Kill::armed, "cleanup_pending", "ooo"},
    {"batch_publication_after_commit_marker", Kill::armed, "cleanup_pending", "poo", Damage::stopsStart},
    {"batch_publication_before_cleanup", Kill::armed, "cleanup_pending", "poo"},
    {"batch_publication_after_cleanup", Kill::armed, "cleanup_pending", "poo", Damage::none, true},
    {"batch_publication_after_commit", Kill::armed, "cleanup_pending", "poo"},
    {"batch_publication_after_copies_settled", Kill::armed, "cleanup_pending", "ppp"},
    {"batch_publication_before_compensation", Kill::armedPlanted, "cleanup_pending", "ppo"},
    {"batch_publication_after_compensation", Kill::armedPlanted, "cleanup_pending", "poo"},
    {"a_candidate_copy_in_use", Kill::onCopy, "failed", "ooo"},
    {"the_second_original_moved_aside", Kill::onRollback, "cleanup_pending", "poo"},
};

// Each row of the table is a test of its own, on three targets copied from the shared home.
class BatchPublicationCrashBrowserTest : public VisibleCookieRuns<RestartableAgentTest>,
                                         public ::testing::WithParamInterface<size_t> {
 protected:
  static void SetUpTestSuite() { startShared(true); }
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 3}; }

  std::string dataRoot() const { return home.path() + "/Halvestra"; }
  std::string snapshotsOf(const std::string& id) const { return dataRoot() + "/backups/snapshots/" + id; }
  std::string runExpiry(const std::string& id) {
    return shellOutput("sqlite3 '" + profileDir(id) +
                       "/user-data/Default/Cookies' \"SELECT expires_utc FROM cookies WHERE host_key='127.0.0.1' "
                       "AND name='run'\"");
  }
  // Every file of user-data but the cookie store with its digest, as one digest.
  std::string digestButStore(const std::string& id) {
    return shellOutput("cd '" + profileDir(id) +
                       "/user-data' && find . -type f ! -path ./Default/Cookies -print0 | sort -z | xargs -0 "
                       "sha256sum | sha256sum | cut -c1-64");
  }
  // 'o' when the target's user-data is its original file for file, 'p' when it is the original
  // with the uploaded store in place of its own, '?' for anything else (a mix).
  char holding(size_t i) {
    const std::string& id = ids[i];
    if (treeDigest(id) == originalTree[i]) return 'o';
    const std::string expiry = runExpiry(id);
    if (digestButStore(id) == originalButStore[i] && !expiry.empty() &&
        std::stoll(expiry) > std::stoll(originalExpiry[i]) + 30LL * 86400 * 1000000)
      return 'p';
    return '?';
  }
  std::set<std::string> snapshots(const std::string& id) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(snapshotsOf(id), ec)) out.insert(e.path().filename());
    return out;
  }

  // Upload and create through the routes: a zip of one file per target with the value given.
  void publish(const std::string& value, size_t row) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int64_t n : numbers) {
      files.emplace_back(std::to_string(n) + ".txt",
                         "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\t" + value + "\n");
    }
    const std::string zip = storedZip(files);
    const std::string agentId = textMember(call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
    const std::string confirm =
        R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
    HttpResponse up = call(
        "POST", "/cookie-batch-publication-sources",
        R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
            agentId + R"(","requestKey":")" + key('c', row) + R"(","operationId":")" + key('d', row) +
            R"(","containerFormat":"zip","sourceName":"cookies.zip","sourceBase64":")" + base64Encode(zip) +
            R"(","sourceSHA256":")" + sha256Hex(zip) + "\"," + confirm);
    ASSERT_EQ(up.status, 201) << up.body;
    const json::Value receipt = replyData(up);
    HttpResponse created = call(
        "POST", "/cookie-batch-publication-tasks",
        R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" + key('c', row) +
            R"(","agentInstanceId":")" + agentId + R"(","sourceCapabilityId":")" +
            memberText(receipt, "sourceCapabilityId") + R"(","operationId":")" + key('d', row) +
            R"(","sourceSHA256":")" + memberText(receipt, "sourceSHA256") +
            R"(","strategy":"replace_all_supported_records","missingAttributes":)"
            R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)" +
            confirm);
    ASSERT_EQ(created.status, 202) << created.body;
  }

  // Flips one byte in the middle of the archive, or flips it back.
  static void flipByte(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff middle = f.tellg() / 2;
    char c = 0;
    f.seekg(middle), f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(middle), f.write(&c, 1);
  }


  // The three targets as the shared home made them, each by one visible run on the cookie page.
  void takeTargets() {
    ASSERT_EQ(made.size(), 3u);
    for (const MadeProfile& p : made) {
      ids.push_back(p.id);
      numbers.push_back(p.number);
      originalTree.push_back(treeDigest(p.id));
      originalButStore.push_back(digestButStore(p.id));
      originalExpiry.push_back(runExpiry(p.id));
      ASSERT_FALSE(originalExpiry.back().empty());
    }
  }

  std::vector<std::string> ids;
  std::vector<int64_t> numbers;
  std::vector<std::string> originalTree, originalButStore, originalExpiry;
};

TEST_P(BatchPublicationCrashBrowserTest, isSettledAsTheDiskShowsAtTheNextStart) {
  takeTargets();
  if (HasFatalFailure()) return;
  const size_t row = GetParam();
  const Crash& c = kCrashes[row];
  stop();
  if (c.kill == Kill::armed || c.kill == Kill::armedPlanted) agentEnv.emplace_back("HALVESTRA_FAULT_POINT", c.name);
  start();
  agentEnv.resize(1);
  const std::set<std::string> before = snapshots(ids[0]);
  EntryWatch watch({profileDir(ids[0]), profileDir(ids[1]), profileDir(ids[2])});
  const std::string value = "crashRow" + std::to_string(row) + "Q7zx";
  publish(value, row);

  std::string planted;
  if (c.kill == Kill::armedPlanted) {
    ASSERT_NE(watch.waitFor(".rollback-", 0), "");
    planted = profileDir(ids[2]) + "/.rollback-" + std::string(32, 'f');
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  } else if (c.kill == Kill::onCopy) {
    const std::string copy = watch.waitFor(".restore-");
    ASSERT_NE(copy, "");
    watch.add(copy);
    ASSERT_NE(watch.waitFor("SingletonLock", 3), "") << "no browser started on " << copy;
    ::kill(agent->pid(), SIGKILL);
  } else if (c.kill == Kill::onRollback) {
    ASSERT_NE(watch.waitFor(".rollback-", 1), "");
    ::kill(agent->pid(), SIGKILL);
  }
  auto status = agent->waitExit(std::chrono::minutes(5));
  ASSERT_TRUE(status) << "the agent never died";
  ASSERT_EQ(*status, (ExitStatus{-1, SIGKILL})) << describe(*status) << agent->stderrText();
  if (!planted.empty()) std::filesystem::remove(planted);
  // The job helper takes every browser of the dead agent with it.
  for (const std::string& id : ids) {
    EXPECT_TRUE(awaitNoProcessNaming(profileDir(id) + "/.restore-", kEventBound)) << "a browser on a copy of " << id;
  }

  start();
  // The task as the restarted agent settled it, through the read-only history.
  HttpResponse task = call("GET", "/cookie-batch-publication-history/" + key('d', row));
  ASSERT_EQ(task.status, 200) << task.body;
  EXPECT_EQ(textMember(task.body, "state"), c.state) << task.body;
  const json::Value facts = replyData(task);
  ASSERT_TRUE(facts.find("targets") && facts.find("targets")->items().size() == 3) << task.body;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("target " + std::to_string(i + 1));
    EXPECT_EQ(holding(i), c.holds[i]);
    // A target is shown preserved only against the backup it was bound to; without one it is
    // not observed, and claims nothing.
    const json::Value& fact = facts.find("targets")->items()[i];
    const json::Value* backup = fact.find("backupCreated");
    const json::Value* preserved = fact.find("originalPreserved");
    ASSERT_TRUE(backup && preserved) << task.body;
    EXPECT_EQ(preserved->asBool(), backup->asBool() && c.holds[i] == 'o') << task.body;
    for (const std::string& entry : besideUserData(ids[i])) {
      EXPECT_FALSE(entry.starts_with(".restore-") || entry.starts_with(".rollback-")) << entry;
    }
    for (const std::string& entry : snapshots(ids[i])) EXPECT_FALSE(entry.starts_with(".pending-")) << entry;
    HttpResponse started = call("POST", "/profiles/" + ids[i] + "/start");
    if (std::string(c.state) == "failed") {
      EXPECT_EQ(started.status, 200) << started.body;
      EXPECT_EQ(call("POST", "/profiles/" + ids[i] + "/stop").status, 200);
    } else {
      EXPECT_EQ(started.status, 409) << started.body;
      EXPECT_EQ(textMember(started.body, "code"), "conflict") << started.body;
    }
  }

  if (c.scanValues) {
    const std::string found = shellOutput("grep -rlF '" + value + "' '" + home.path() + "' 2>/dev/null; true");
    EXPECT_EQ(found, "") << "the value in the clear";
    EXPECT_EQ(replies.find(value), std::string::npos);
    EXPECT_EQ(agent->stdoutText().find(value), std::string::npos);
    EXPECT_EQ(agent->stderrText().find(value), std::string::npos);
  }

  if (c.damage != Damage::none) {
    std::string madeNow;
    for (const std::string& s : snapshots(ids[0])) {
      if (!before.contains(s)) madeNow = s;
    }
    ASSERT_NE(madeNow, "");
    const std::string archive = snapshotsOf(ids[0]) + "/" + madeNow + "/archive.enc";
    stop();
    flipByte(archive);
    if (c.damage == Damage::stopsStart) {
      expectStartRefused();
    } else {
      start();
      HttpResponse history = call("GET", "/cookie-batch-publication-history/" + key('d', row));
      EXPECT_EQ(history.status, 422) << history.body;
      EXPECT_EQ(textMember(history.body, "code"), "cookie_batch_publication_history_invalid") << history.body;
      stop();
    }
    flipByte(archive);
    start();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BatchPublicationCrashBrowserTest, ::testing::Range(size_t{0}, std::size(kCrashes)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kCrashes[info.param].name); });

}  // namespace
}  // namespace halvestra::testing
