// Cache clears of caches that Chromium itself wrote during the agent's own runs, through the
// routes: a settled clear whose evidence a start-up finds damaged keeps its profile refused until
// a later start-up finds that evidence whole; a clear whose preparation failed or was killed
// leaves nothing behind, and its operation id clears later; and a clear, a restore or a gate
// resolution cut at any of its steps is restored, resolved and started again whatever only read
// the data root's folders in between.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/cache_recovery_requests.h"
#include "tests/e2e/cache_start_page.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/entry_watch.h"
#include "tests/support/folder_reads.h"
#include "tests/support/http_client.h"
#include "tests/support/quiet_tree.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

const char* const kClearPending = "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除";
const char* const kRestorePending = "缓存恢复未完整核对或环境仍受保护；请保留原目录、恢复记录和备份";

class CacheRecoveryBrowserTest : public CachePageRuns {
 protected:
  std::string dataRoot() const { return home.path() + "/Halvestra"; }
  std::string userData(const std::string& id) const { return dataRoot() + "/profiles/" + id + "/user-data"; }

  static std::string freshId() {
    static int n = 0;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()) + 0x20000000u, ++n);
    return buf;
  }
  HttpResponse post(const std::string& id, const std::string& op, const std::string& body) {
    HttpResponse r = http->request("POST", "/local/v1/profiles/" + id + "/cache-recovery/" + op, jsonType, body,
                                   std::chrono::seconds(150));
    replies += r.body;
    return r;
  }
  static std::string clearBody(const std::string& id, const std::string& op) {
    return cacheClearBody(id, op, R"(["http_cache","code_cache"])");
  }
  std::string status(const std::string& id) { return memberText(replyData(call("GET", "/profiles/" + id)), "status"); }
  // The selected caches as a test sees them, their two top directories included.
  std::map<std::string, QuietFacts> caches(const std::string& id) {
    std::map<std::string, QuietFacts> out;
    for (auto& [name, facts] : quietTree(userData(id) + "/Default")) {
      for (const std::string top : {"Cache", "Code Cache"}) {
        if (name == top || name.starts_with(top + "/")) out[name] = facts;
      }
    }
    return out;
  }
  void startWith(const std::string& point) {
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", point);
    start();
    agentEnv.pop_back();
  }
  std::string backups() const { return dataRoot() + "/backups"; }
};

TEST_F(CacheRecoveryBrowserTest, DamagedEvidenceOfASettledClearKeepsItsProfileRefusedUntilAStartUpFindsItWhole) {
  const auto [id, files] = profileAfterARun();
  ASSERT_GT(files, 0);
  const std::string other = profileAfterARun().first;
  const std::string clearOp = freshId();
  HttpResponse cleared = post(id, "clear", clearBody(id, clearOp));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_NE(cleared.body.find(R"("completed":true)"), std::string::npos) << cleared.body;

  const std::string backups = dataRoot() + "/backups";
  struct Damage {
    const char* name;
    std::string path;  // moved aside while the agent is stopped, then put back
  };
  const std::vector<Damage> damages = {
      {"security copy", backups + "/cache-security-v1/" + id + "/" + clearOp + "/metadata.dpapi"},
      {"backup archive", backups + "/cache-v1/" + id + "/" + clearOp + "/archive.enc"},
      {"reconstruction", backups + "/cache-reconstruction-v1/" + id + "/" +
                             memberText(replyData(cleared), "reconstructionId")},
  };
  const std::string aside = home.join("aside");
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(fs::exists(d.path)) << d.path;
    stop();
    fs::rename(d.path, aside);
    start();
    EXPECT_EQ(status(id), "recovery_pending");
    // The first start drops the hold, which names no process; the cache family's own test then
    // refuses every start and data task of the profile, as often as they are asked.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(call("POST", "/profiles/" + id + "/start").body, errorBody("cache_clear_pending", kClearPending));
      EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").body,
                errorBody("cache_clear_pending", kClearPending));
    }
    EXPECT_EQ(status(id), "stopped");
    // Another profile is not held.
    run(other);
    stop();
    fs::rename(aside, d.path);
    start();
    EXPECT_EQ(status(id), "stopped");
    run(id);
  }
  EXPECT_EQ(replies.find("\"key\""), std::string::npos);
}

TEST_F(CacheRecoveryBrowserTest, APreparationThatFailedOrWasKilledLeavesNothingAndItsOperationIdClearsLater) {
  const auto [id, files] = profileAfterARun();
  ASSERT_GT(files, 0);
  const auto before = caches(id);
  // The profile's folders in the three families a preparation writes, pending or complete.
  auto evidence = [&] {
    std::vector<std::string> out;
    for (const std::string family : {"cache-v1", "cache-security-v1", "cache-reconstruction-v1"}) {
      for (const std::string& name : quietNames(backups() + "/" + family + "/" + id)) out.push_back(family + "/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  stop();

  // The backup's archive write finds the disk full, and then, with the backup complete, the
  // reconstruction's first file: each clear is refused and leaves nothing behind.
  const std::string reconstructionFull = freshId();
  agentEnv.emplace_back("HALVESTRA_FAULT_FAIL", "1");
  for (const auto& [point, op] : {std::pair<std::string, std::string>{"cache_backup_archive_write", freshId()},
                                  {"cache_reconstruction_file_write", reconstructionFull}}) {
    SCOPED_TRACE(point);
    startWith(point);
    EXPECT_EQ(post(id, "clear", clearBody(id, op)).body, errorBody("cache_clear_pending", kClearPending));
    EXPECT_EQ(caches(id), before);
    EXPECT_EQ(evidence(), std::vector<std::string>{});
    stop();
  }
  agentEnv.pop_back();

  // The next clear is killed while it writes its reconstruction: its backup is complete, the
  // reconstruction and the security copy pending. The start-up after it removes all three.
  const std::string cutOp = freshId();
  startWith("cache_reconstruction_file_write");
  EXPECT_ANY_THROW(post(id, "clear", clearBody(id, cutOp)));
  ASSERT_TRUE(agent->waitExit());
  const std::vector<std::string> left = evidence();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "cache-reconstruction-v1/.pending-" + left[0].substr(left[0].size() - 32));
  EXPECT_EQ(left[1], "cache-security-v1/.pending-" + cutOp);
  EXPECT_EQ(left[2], "cache-v1/" + cutOp);
  start();
  EXPECT_EQ(evidence(), std::vector<std::string>{});
  EXPECT_EQ(caches(id), before);
  EXPECT_EQ(status(id), "stopped");

  // A start with the automatic cleanup on clears the cache first. Then each refused operation id
  // clears: the first what that run cached again, the second an empty cache; and a new one too.
  HttpResponse preferences = call("PUT", "/cache-cleanup-preferences",
                                  R"({"mode":"before_each_launch","httpCache":true,"codeCache":true})");
  ASSERT_EQ(preferences.status, 200) << preferences.body;
  run(id);
  EXPECT_EQ(quietNames(backups() + "/cache-clear-v1/" + id).size(), 1u);
  for (const std::string& op : {reconstructionFull, cutOp, freshId()}) {
    HttpResponse cleared = post(id, "clear", clearBody(id, op));
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_NE(cleared.body.find(R"("completed":true)"), std::string::npos) << cleared.body;
  }
  EXPECT_EQ(quietNames(backups() + "/cache-clear-v1/" + id).size(), 4u);
}

// How a cut lands: the agent killed at the armed point, or paused there while it is stopped
// (SIGTERM), its client goes away, or a cache-directory policy appears.
enum class Stop { kill, term, gone, policy };

// A clear, a restore or a resolution cut at one point; the restore, the resolution and a start find
// a way out afterwards.
struct Cut {
  const char* name;
  // The point armed during the clear, "" to let it complete; one that ends in "#" is given the
  // number of the last file's pass. The record writes of a clear are numbered 1 (the intent),
  // then two per file: its attempt and its removal.
  std::string clearPoint;
  Stop stop = Stop::kill;
  // The point the agent is killed at during a first restore of the completed clear, or "".
  std::string restorePoint;
  // The point the agent is killed at during a first resolution of the completed restore, or "".
  std::string resolvePoint;
  // The cut resolution's terminal.next is then left torn, its first 300 bytes alone, as a power
  // cut can leave a file that was written and not yet flushed.
  bool torn = false;
};

void PrintTo(const Cut& cut, std::ostream* os) { *os << cut.name; }

class CacheCutBrowserTest : public CacheRecoveryBrowserTest, public ::testing::WithParamInterface<Cut> {
 protected:
  std::string pauseFile() const { return home.join("paused"); }
  // Runs the clear with the cut armed and leaves the agent stopped.
  void cutClear(const std::string& id, const std::string& clearOp, int64_t files) {
    const Cut& cut = GetParam();
    std::string point = cut.clearPoint;
    if (point.ends_with("#")) point += std::to_string(files);
    if (point.empty()) {
      start();
      HttpResponse cleared = post(id, "clear", clearBody(id, clearOp));
      ASSERT_EQ(cleared.status, 200) << cleared.body;
      stop();
      return;
    }
    if (cut.stop == Stop::kill) {
      startWith(point);
      EXPECT_ANY_THROW(post(id, "clear", clearBody(id, clearOp)));
      ASSERT_TRUE(agent->waitExit());
      return;
    }
    agentEnv.emplace_back("HALVESTRA_FAULT_PAUSE", pauseFile());
    startWith(point);
    agentEnv.pop_back();
    EntryWatch watch({home.path()});
    auto conn = std::make_unique<HttpConnection>(http->port(), http->token());
    conn->send(formatRequest(http->port(), http->token(), "POST", "/local/v1/profiles/" + id + "/cache-recovery/clear",
                             jsonType, clearBody(id, clearOp), false));
    ASSERT_EQ(watch.waitFor("paused"), pauseFile()) << "the clear never reached " << point;
    switch (cut.stop) {
      case Stop::term: {
        agent->sendSignal(SIGTERM);
        auto status = agent->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
        return;
      }
      case Stop::gone:
        conn.reset();
        break;
      case Stop::policy: {
        fs::create_directories(userData(id) + "/Default/Policy");
        fs::remove(pauseFile());
        HttpResponse refused = conn->readResponse(std::chrono::seconds(150));
        EXPECT_NE(refused.body.find("cache_clear_policy_blocked"), std::string::npos) << refused.body;
        // The user takes the policy away again before the restore.
        fs::remove(userData(id) + "/Default/Policy");
        break;
      }
      case Stop::kill:
        break;
    }
    stop();
  }
  // Files of the selected caches that were there before and are not now.
  int64_t filesMissing(const std::map<std::string, QuietFacts>& before, const std::string& id) {
    const auto now = caches(id);
    int64_t missing = 0;
    for (const auto& [name, facts] : before) missing += S_ISREG(facts.mode) && !now.contains(name) ? 1 : 0;
    return missing;
  }
};

TEST_P(CacheCutBrowserTest, IsRestoredResolvedAndStartedWhateverOnlyReadTheFoldersMeanwhile) {
  const Cut& cut = GetParam();
  const auto [id, files] = profileAfterARun();
  ASSERT_GE(files, 4);
  const auto before = caches(id);
  const std::string clearOp = freshId();
  stop();
  cutClear(id, clearOp, files);
  if (HasFatalFailure()) return;
  // The restore must put back what the cut took away, as the disk shows it.
  const int64_t missing = filesMissing(before, id);
  if (cut.clearPoint.empty()) {
    EXPECT_EQ(missing, files);
  }

  // Whatever lists the folders and reads the backups, before the restart and after it. Their
  // access times are aged first, while the agent rests, so that the reads surely move them.
  auto readEverything = [&] {
    for (const auto& [dir, withFiles] : {std::pair(backups(), true), std::pair(userData(id), false)}) {
      EXPECT_EQ(ageAccessTimes(dir, withFiles), std::vector<std::string>{});
      const TreeRead read = readTree(dir, withFiles);
      EXPECT_EQ(read.stale, std::vector<std::string>{});
      EXPECT_EQ(read.moved, treeEntries(dir, withFiles).size()) << dir;
    }
  };
  readEverything();
  const std::string restoreOp = freshId();
  const std::string restoreDir = backups() + "/cache-original-restore-v1/" + id + "/" + restoreOp;
  if (!cut.restorePoint.empty()) {
    startWith(cut.restorePoint);
    EXPECT_ANY_THROW(post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp)));
    ASSERT_TRUE(agent->waitExit());
    ASSERT_TRUE(fs::is_directory(restoreDir));
  }
  start();
  // A cut clear or restore holds its profile from the start-up on; a completed clear is refused by
  // the cache family's own test instead.
  if (!cut.clearPoint.empty() || !cut.restorePoint.empty()) EXPECT_EQ(status(id), "recovery_pending");
  if (cut.restorePoint.empty()) readEverything();
  if (fs::exists(restoreDir + "/record.dpapi")) {
    // While the cut restore is there, another one of the same clear stays refused.
    EXPECT_EQ(post(id, "restore", cacheRestoreBody(id, clearOp, freshId())).body,
              errorBody("cache_restore_pending", kRestorePending));
  }

  // The restore and the resolution write no audit row, cut or not.
  const int64_t audits = auditCount();
  HttpResponse restored = post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find(R"("factsRecorded":)" + std::to_string(missing) + ","), std::string::npos)
      << restored.body;
  EXPECT_NE(restored.body.find(R"("completed":true)"), std::string::npos) << restored.body;
  EXPECT_EQ(caches(id), before);
  readEverything();
  const std::string resolveBody = cacheResolveBody(id, clearOp, restoreOp, freshId());
  const std::string terminalNext = restoreDir + "/terminal.next";
  const auto restoredCaches = caches(id);
  if (!cut.resolvePoint.empty()) {
    stop();
    startWith(cut.resolvePoint);
    EXPECT_ANY_THROW(post(id, "resolve-gates", resolveBody));
    ASSERT_TRUE(agent->waitExit());
    if (cut.torn) {
      ASSERT_GT(fs::file_size(terminalNext), 300u);
      fs::resize_file(terminalNext, 300);
    }
    start();
    // Still held by its clear, until the same request takes the resolution up.
    EXPECT_EQ(call("POST", "/profiles/" + id + "/start").body, errorBody("cache_clear_pending", kClearPending));
  }
  HttpResponse resolved = post(id, "resolve-gates", resolveBody);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_NE(resolved.body.find(R"("resolved":true)"), std::string::npos) << resolved.body;
  EXPECT_FALSE(fs::exists(terminalNext));
  EXPECT_EQ(caches(id), restoredCaches);
  EXPECT_EQ(auditCount(), audits);
  // Every piece of evidence stays.
  for (const std::string& dir :
       {backups() + "/cache-v1/" + id + "/" + clearOp, backups() + "/cache-security-v1/" + id + "/" + clearOp,
        backups() + "/cache-clear-v1/" + id + "/" + clearOp, restoreDir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(quietNames(backups() + "/cache-reconstruction-v1/" + id).size(), 1u);
  run(id);
  stop();
  start();
  EXPECT_EQ(status(id), "stopped");
  run(id);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CacheCutBrowserTest,
    ::testing::Values(
        // The clear, cut in the steps before its first record, inside it, and at each step of a
        // file's removal: the record at k / k, k + 1 / k with the file there, k + 1 / k with it
        // gone, and a record.next beside the record.
        Cut{"clear_before_its_marker", "cache_clear_after_directory"},
        Cut{"clear_before_its_first_record", "cache_clear_after_marker"},
        Cut{"clear_inside_its_first_record", "cache_clear_record_next#1"},
        Cut{"clear_after_its_intent", "cache_clear_after_intent"},
        Cut{"clear_after_the_first_attempt", "cache_clear_before_delete"},
        Cut{"clear_after_the_third_removal", "cache_clear_after_delete#3"},
        Cut{"clear_after_the_first_fact", "cache_clear_after_fact"},
        Cut{"clear_after_the_third_fact", "cache_clear_after_fact#3"},
        Cut{"clear_inside_the_third_attempt_record", "cache_clear_record_next#6"},
        Cut{"clear_inside_the_third_fact_record", "cache_clear_record_next#7"},
        Cut{"clear_after_the_last_fact", "cache_clear_after_fact#"},
        Cut{"clear_before_its_marker_removal", "cache_clear_before_marker_removal"},
        // The clear stopped while it runs, by the agent's stop, its client and a policy.
        Cut{"clear_stopped_by_the_agent", "cache_clear_before_delete#3", Stop::term},
        Cut{"clear_left_by_its_client", "cache_clear_before_delete#3", Stop::gone},
        Cut{"clear_blocked_by_a_policy", "cache_clear_after_fact#2", Stop::policy},
        // The restore of a completed clear, cut before its intent, inside a record write and at
        // each step of a file's creation and of the directories.
        Cut{"restore_before_its_intent", "", Stop::kill, "cache_restore_after_directory"},
        Cut{"restore_inside_its_intent", "", Stop::kill, "cache_restore_record_next#1"},
        Cut{"restore_after_the_third_attempt", "", Stop::kill, "cache_restore_after_attempt#3"},
        Cut{"restore_inside_the_third_creation", "", Stop::kill, "cache_restore_during_create#3"},
        Cut{"restore_after_the_third_creation", "", Stop::kill, "cache_restore_after_create#3"},
        Cut{"restore_after_the_third_fact", "", Stop::kill, "cache_restore_after_fact#3"},
        Cut{"restore_inside_the_second_fact_record", "", Stop::kill, "cache_restore_record_next#5"},
        Cut{"restore_after_its_directory_intent", "", Stop::kill, "cache_restore_after_directory_intent"},
        Cut{"restore_after_its_directories", "", Stop::kill, "cache_restore_after_directories_verified"},
        // The resolution of a completed restore, cut inside its terminal write (the file empty,
        // written in full, torn), after its move and before the marker's removal.
        Cut{"resolve_inside_its_terminal_write_before_its_bytes", "", Stop::kill, "", "cache_resolve_terminal_created"},
        Cut{"resolve_inside_its_terminal_write_after_its_flush", "", Stop::kill, "", "cache_resolve_terminal_next"},
        Cut{"resolve_torn_inside_its_terminal_write", "", Stop::kill, "", "cache_resolve_terminal_next", true},
        Cut{"resolve_after_its_terminal_write", "", Stop::kill, "", "cache_resolve_after_terminal"},
        Cut{"resolve_before_its_marker_removal", "", Stop::kill, "", "cache_resolve_before_marker_removal"}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvestra::testing
