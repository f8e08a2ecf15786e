// The restore of a cleared cache and the resolution of its gate through their routes: the
// replies, the files and directories back as they were, the records on disk, the refusals that
// write nothing, and an agent killed in the middle of each, whose repeated request then finishes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/cache_recovery_requests.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/quiet_tree.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The tests compare whole reply bodies with errorBody of these texts, so a changed character in a
// message fails them. Each text belongs to one kind of refusal: a restore, a resolution, a profile
// start held by its clear, and a request turned away before either operation runs.
const char* const kRestorePending = "缓存恢复未完整核对或环境仍受保护；请保留原目录、恢复记录和备份";
const char* const kTerminalPending = "缓存恢复终态或门禁处置尚未完整核对；请保留原目录及全部保护记录";
const char* const kClearPending = "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除";
const char* const kRequestError = "缓存维护请求无效或资源状态不允许此操作";

using Facts = QuietFacts;

// Two snapshots are compared with ==, so a missing entry, an extra one and one with changed facts
// all count as a difference.
std::map<std::string, Facts> tree(const std::string& dir) { return quietTree(dir); }

// Keeps the order in which members() yields the names, so comparing the result with a vector
// checks the order of a reply's members as well as their presence.
std::vector<std::string> memberNames(const json::Value& v) {
  std::vector<std::string> names;
  for (const auto& [name, value] : v.members()) names.push_back(name);
  return names;
}

// Each test creates a profile with four cache files, clears it under one operation id and passes
// that id to the restore. The resolution then needs both ids, the clear's and the restore's, so
// the tests keep them in variables throughout.
class CacheRestoreRouteTest : public RestartableAgentTest {
 protected:
  static void put(const std::string& path, const std::string& content, int64_t mtimeSec) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0640);
    // The times are set last because writing the file would move them again; the temporary stream
    // above is already closed here. The first entry is the access time and the second the
    // modification time: 1700000000 gives an access time of 1699999950 s, 50 s earlier, both with
    // a nanosecond part.
    struct timespec t[2] = {{mtimeSec - 50, 123456789}, {mtimeSec, 987654321}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  std::string dataRoot() const { return home.path() + "/Halvestra"; }
  std::string userData(const std::string& id) const { return dataRoot() + "/profiles/" + id + "/user-data"; }
  std::string cacheDir(const std::string& id) const { return userData(id) + "/Default/Cache"; }
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    put(cacheDir(id) + "/Cache_Data/index", "index", 1700000000);
    put(cacheDir(id) + "/Cache_Data/f_000001", std::string(5000, 'x'), 1700000100);
    put(cacheDir(id) + "/Cache_Data/f_000002", "two", 1700000200);
    put(cacheDir(id) + "/Cache_Data/sub/f_000003", "three", 1700000300);
    // The directories' own times, which the clear moves and the restore puts back.
    for (const std::string& d : {cacheDir(id) + "/Cache_Data/sub", cacheDir(id) + "/Cache_Data", cacheDir(id)}) {
      // This has to follow the last put, since creating an entry in a directory moves that
      // directory's modification time.
      struct timespec t[2] = {{1600000000, 1}, {1600000500, 2}};
      ::utimensat(AT_FDCWD, d.c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
    return id;
  }
  // Builds 32 lower-case hex digits, 8 from the process id and 24 from a counter that runs on
  // across the tests of this process. Process id 4660 (0x1234) on the first call gives 10001234,
  // then 23 zeros and a 1. The buffer's 33rd byte holds the terminator.
  static std::string freshId() {
    static int n = 0;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()) + 0x10000000u, ++n);
    return buf;
  }
  // Collects each reply body in replies, so that a test can search everything the routes answered
  // at its end. When the agent is killed during the request the call throws and nothing is added.
  HttpResponse post(const std::string& id, const std::string& op, const std::string& body,
                    const HttpHeaders& headers = jsonType) {
    HttpResponse r = http->request("POST", "/local/v1/profiles/" + id + "/cache-recovery/" + op, headers, body,
                                   std::chrono::seconds(150));
    replies += r.body;
    return r;
  }
  // Returns the operation id even when the status check fails, because EXPECT_EQ records the
  // failure and goes on.
  std::string clear(const std::string& id) {
    const std::string op = freshId();
    HttpResponse r = post(id, "clear", cacheClearBody(id, op, R"(["http_cache"])"));
    EXPECT_EQ(r.status, 200) << r.body;
    return op;
  }
  // This file is absent after a completed clear. A restore creates it and it stays until the
  // resolution removes it, so its presence tells a restored profile from a resolved one.
  std::string marker(const std::string& id, const std::string& clearOp) const {
    return dataRoot() + "/backups/cache-clear-v1/" + id + "/" + clearOp + "/gate.pending";
  }
  std::string restoreDir(const std::string& id, const std::string& op) const {
    return dataRoot() + "/backups/cache-original-restore-v1/" + id + "/" + op;
  }
  // The fault point is in the environment for this one start; clearing it afterwards lets the next
  // plain start() run through. It replaces whatever agentEnv held before.
  void startWith(const std::string& point) {
    agentEnv = {{"HALVESTRA_FAULT_POINT", point}};
    start();
    agentEnv.clear();
  }
  std::string status(const std::string& id) { return memberText(replyData(call("GET", "/profiles/" + id)), "status"); }
};

TEST_F(CacheRestoreRouteTest, PutsEveryClearedFileBackAndReleasesTheProfile) {
  const std::string id = createProfile();
  // Taken after createProfile has set its times and before the clear, so it is the state the
  // restore must reproduce.
  const auto before = tree(cacheDir(id));
  const std::string clearOp = clear(id);
  ASSERT_FALSE(fs::exists(cacheDir(id) + "/Cache_Data/index"));

  const std::string restoreOp = freshId();
  HttpResponse r = post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value data = replyData(r);
  EXPECT_EQ(memberNames(data),
            (std::vector<std::string>{"profileId", "clearOperationId", "operationId", "checkedUnix", "backupVerified",
                                      "intentRecorded", "createCalls", "filesCreated", "filesVerified",
                                      "factsRecorded", "directoriesVerified", "resourcesRetired", "completed",
                                      "cleanupPending", "writeAuthority", "deletionAuthority"}));
  // The four counts are the four files createProfile wrote. cleanupPending is still true because
  // the marker remains until the resolution, whose reply below has it false.
  EXPECT_NE(r.body.find(R"("backupVerified":true,"intentRecorded":true,"createCalls":4,"filesCreated":4,"filesVerified":4,"factsRecorded":4,"directoriesVerified":true,"resourcesRetired":true,"completed":true,"cleanupPending":true,"writeAuthority":false,"deletionAuthority":false)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(tree(cacheDir(id)), before);
  struct stat st {};
  // The restore leaves an empty marker that its owner alone can read and write.
  ASSERT_EQ(::stat(marker(id, clearOp).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Having the files back does not free the profile: starting it and listing its cache are refused
  // until the gate is resolved.
  HttpResponse started = call("POST", "/profiles/" + id + "/start");
  EXPECT_EQ(started.body, errorBody("cache_clear_pending", kClearPending));
  EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").status, 409);
  // Another restore of the same clear, and the same restore once more, are refused.
  EXPECT_EQ(post(id, "restore", cacheRestoreBody(id, clearOp, freshId())).body,
            errorBody("cache_restore_pending", kRestorePending));
  // A completed restore is not repeatable, even under its own operation id. An interrupted one is,
  // as the test of the killed agent shows.
  EXPECT_EQ(post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp)).body,
            errorBody("cache_restore_pending", kRestorePending));

  const std::string resolveOp = freshId();
  HttpResponse resolved = post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, resolveOp));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(memberNames(replyData(resolved)),
            (std::vector<std::string>{"profileId", "clearOperationId", "restoreOperationId", "operationId",
                                      "checkedUnix", "terminalVerified", "resourcesRetired", "acceptanceRecorded",
                                      "markerRemovalAttempted", "markerAbsent", "resolved", "cleanupPending",
                                      "writeAuthority", "deletionAuthority"}));
  EXPECT_NE(resolved.body.find(R"("terminalVerified":true,"resourcesRetired":true,"acceptanceRecorded":true,"markerRemovalAttempted":true,"markerAbsent":true,"resolved":true,"cleanupPending":false,"writeAuthority":false,"deletionAuthority":false)"),
            std::string::npos)
      << resolved.body;
  EXPECT_FALSE(fs::exists(marker(id, clearOp)));
  EXPECT_TRUE(fs::exists(restoreDir(id, restoreOp) + "/terminal.dpapi"));
  // The same holds for a resolution: once it has finished, its own request is refused too.
  EXPECT_EQ(post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, resolveOp)).body,
            errorBody("cache_terminal_pending", kTerminalPending));
  EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").status, 200);
  // The restart checks that the release lasts and does not depend on what the running agent
  // remembered.
  stop();
  start();
  EXPECT_EQ(status(id), "stopped");
  EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").status, 200);
  EXPECT_EQ(tree(cacheDir(id)), before);
  EXPECT_EQ(replies.find("\"key\""), std::string::npos);
}

TEST_F(CacheRestoreRouteTest, RefusesWhatItCannotProveAndWritesNothing) {
  const std::string id = createProfile();
  const std::string other = createProfile();
  const std::string clearOp = clear(id);
  const std::string restoreOp = freshId();
  // An A is a valid hex digit, so the case of that one letter is what makes this id unacceptable.
  const std::string upper = [&] {
    std::string u = restoreOp;
    u[0] = 'A';
    return u;
  }();
  const std::string good = cacheRestoreBody(id, clearOp, restoreOp);
  struct Case {
    std::string name;
    std::string op;
    std::string body;
  };
  // Inserting at size() - 1 puts the new member before the closing brace, so the body stays valid
  // JSON with one member too many.
  std::string extra = good;
  extra.insert(extra.size() - 1, R"(,"more":1)");
  // Each case spoils one thing in a request that is otherwise well formed. The replaced text
  // "version":1 is 11 characters long with its quotes, and the one true that the body builders
  // write is the confirmation.
  const std::vector<Case> refusedByRoute = {
      {"extra member", "restore", extra},
      {"version 2", "restore", std::string(good).replace(good.find("\"version\":1"), 11, "\"version\":2")},
      {"not confirmed", "restore", std::string(good).replace(good.find("true"), 4, "false")},
      {"equal ids", "restore", cacheRestoreBody(id, clearOp, clearOp)},
      {"upper-case id", "restore", cacheRestoreBody(id, clearOp, upper)},
      {"foreign profile", "restore", cacheRestoreBody(other, clearOp, restoreOp)},
      {"resolve version 2", "resolve-gates",
       [&] {
         std::string b = cacheResolveBody(id, clearOp, restoreOp, freshId());
         return b.replace(b.find("\"version\":1"), 11, "\"version\":2");
       }()},
      {"resolve not confirmed", "resolve-gates",
       [&] {
         std::string b = cacheResolveBody(id, clearOp, restoreOp, freshId());
         return b.replace(b.find("true"), 4, "false");
       }()},
      {"resolve equal ids", "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, restoreOp)},
      {"resolve upper-case id", "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, upper)},
      {"resolve foreign profile", "resolve-gates", cacheResolveBody(other, clearOp, restoreOp, freshId())},
      {"resolve extra member", "resolve-gates",
       [&] {
         std::string b = cacheResolveBody(id, clearOp, restoreOp, freshId());
         return b.insert(b.size() - 1, R"(,"more":1)");
       }()},
  };
  // Every case is posted to the route of id, so the foreign profile cases have a body that
  // disagrees with their path.
  for (const Case& c : refusedByRoute) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(id, c.op, c.body).body, errorBody("cache_recovery_request", kRequestError));
  }
  // Refused by the operations: an unknown clear, a resolution before any restore, and a removed
  // file that came back.
  EXPECT_EQ(post(id, "restore", cacheRestoreBody(id, freshId(), restoreOp)).body,
            errorBody("cache_restore_pending", kRestorePending));
  // restoreOp has not been carried out at this point, as each request that named it was refused.
  EXPECT_EQ(post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, freshId())).body,
            errorBody("cache_terminal_pending", kTerminalPending));
  // The file returns with its old content and times, yet the restore is refused: a path that was
  // cleared has to be free.
  put(cacheDir(id) + "/Cache_Data/index", "index", 1700000000);
  EXPECT_EQ(post(id, "restore", good).body, errorBody("cache_restore_pending", kRestorePending));
  // The refusals so far left no marker and not even the profile's folder among the restore
  // records.
  EXPECT_FALSE(fs::exists(marker(id, clearOp)));
  EXPECT_FALSE(fs::exists(dataRoot() + "/backups/cache-original-restore-v1/" + id));
  // Without this the next refusal could come from the returned file and would prove nothing about
  // the recycle bin.
  fs::remove(cacheDir(id) + "/Cache_Data/index");
  // A profile in the recycle bin.
  ASSERT_EQ(call("DELETE", "/profiles/" + id).status, 200);
  EXPECT_EQ(post(id, "restore", good).body, errorBody("cache_restore_pending", kRestorePending));
  EXPECT_FALSE(fs::exists(dataRoot() + "/backups/cache-original-restore-v1/" + id));
}

TEST_F(CacheRestoreRouteTest, AKilledRestoreOrResolutionFinishesWhenRepeated) {
  const std::string id = createProfile();
  const auto before = tree(cacheDir(id));
  const std::string clearOp = clear(id);
  const std::string restoreOp = freshId();
  const std::string resolveOp = freshId();
  stop();
  // Both rounds use the same restoreOp, so the second kill lands in a restore that took up the
  // first one's intent. The request after the loop then continues from what both left behind.
  for (const char* point : {"cache_restore_after_intent", "cache_restore_after_create"}) {
    SCOPED_TRACE(point);
    startWith(point);
    EXPECT_ANY_THROW(post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp)));
    // The next start must wait until the killed process is gone.
    ASSERT_TRUE(agent->waitExit());
    start();
    EXPECT_EQ(status(id), "recovery_pending");
    stop();
  }
  start();
  HttpResponse restored = post(id, "restore", cacheRestoreBody(id, clearOp, restoreOp));
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The count covers the whole restore, four files, however many of them the interrupted attempts
  // had already dealt with.
  EXPECT_NE(restored.body.find(R"("factsRecorded":4)"), std::string::npos) << restored.body;
  EXPECT_EQ(tree(cacheDir(id)), before);
  stop();

  // This cut falls between the terminal record and the marker's removal, so the marker is still
  // there after the restart and the profile stays held.
  startWith("cache_resolve_after_terminal");
  EXPECT_ANY_THROW(post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, resolveOp)));
  ASSERT_TRUE(agent->waitExit());
  start();
  EXPECT_EQ(status(id), "recovery_pending");
  EXPECT_TRUE(fs::exists(marker(id, clearOp)));
  // Another resolution of the accepted restore is refused; the interrupted one finishes.
  EXPECT_EQ(post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, freshId())).body,
            errorBody("cache_terminal_pending", kTerminalPending));
  // Taking the resolution up again needs the resolveOp of the interrupted request; the fresh id
  // just above was refused.
  HttpResponse resolved = post(id, "resolve-gates", cacheResolveBody(id, clearOp, restoreOp, resolveOp));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_FALSE(fs::exists(marker(id, clearOp)));
  stop();
  start();
  EXPECT_EQ(status(id), "stopped");
}

}  // namespace
}  // namespace halvestra::testing
