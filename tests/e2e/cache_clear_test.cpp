// The cache clear through its route: the reply on a closed profile's cache, the refusals that
// write nothing, and a clear killed at each of its steps, which keeps the profile held across the
// restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// Shared by the refusals of a malformed request, so the reply does not tell which check failed.
const char* const kRequestError = "缓存维护请求无效或资源状态不允许此操作";
const char* const kPending = "缓存清理未完整核对；请保留原目录及备份，环境门禁不解除";

// Counts regular files at any depth and leaves directories out. The check for a missing directory
// is needed because the iterator would throw on it.
int64_t filesBelow(const std::string& dir) {
  int64_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class CacheClearRouteTest : public RestartableAgentTest {
 protected:
  // Creates the missing parents and overwrites an existing file. The temporary stream closes at
  // the end of the statement, so the bytes are written before the next request is sent.
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  // Also plants five files, three under Cache and two under Code Cache, one of them empty. Tests
  // that compare with 5 rely on this number.
  std::string createProfile(const std::string& browser = "chrome") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    put(userData(id) + "/Default/Cache/Cache_Data/index", "index");
    put(userData(id) + "/Default/Cache/Cache_Data/f_000001", std::string(5000, 'x'));
    put(userData(id) + "/Default/Cache/Cache_Data/f_000002", "two");
    put(userData(id) + "/Default/Code Cache/js/index", "");
    put(userData(id) + "/Default/Code Cache/js/0123_0", "code");
    return id;
  }
  int64_t cacheFiles(const std::string& id) const {
    return filesBelow(userData(id) + "/Default/Cache") + filesBelow(userData(id) + "/Default/Code Cache");
  }
  // The complete accepted request. It repeats the profile id that the path carries, and the two
  // must agree, so a test can break the match by passing another id to clear.
  static std::string body(const std::string& profileId, const std::string& op) {
    return R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + profileId +
           R"(","operationId":")" + op +
           R"(","categories":["http_cache","code_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  }
  // Eight hex digits of the process id and 24 of a counter make 32, plus the terminator for the
  // buffer of 33. Process 4660 starts with 00001234, followed by 23 zeros and a 1. The static
  // counter keeps ids distinct across the tests of one process.
  static std::string freshId() {
    static int n = 0;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()), ++n);
    return buf;
  }
  // Sends the request directly so that a test can vary method, headers and the raw text after the
  // path. The body is added to replies, which a test can then search as a whole.
  HttpResponse clear(const std::string& id, const std::string& b, const HttpHeaders& headers = jsonType,
                     const std::string& method = "POST", const std::string& suffix = "") {
    HttpResponse r = http->request(method, "/local/v1/profiles/" + id + "/cache-recovery/clear" + suffix, headers, b,
                                   std::chrono::seconds(150));
    replies += r.body;
    return r;
  }
  // The fault point is set only while this agent starts; clearing agentEnv lets the next start run
  // without it.
  void startWith(const std::string& point) {
    agentEnv = {{"HALVESTRA_FAULT_POINT", point}};
    start();
    agentEnv.clear();
  }
  bool backupsWritten() const { return fs::exists(home.path() + "/Halvestra/backups/cache-v1"); }
};

TEST_F(CacheClearRouteTest, ClearsTheCacheAndSettlesAcrossARestart) {
  const std::string id = createProfile();
  const int64_t files = cacheFiles(id);
  // The charset parameter is accepted here in upper case, while another charset is refused in the
  // request form test.
  HttpResponse r = clear(id, body(id, freshId()), {{"Content-Type", "application/json; charset=UTF-8"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  const json::Value data = replyData(r);
  std::vector<std::string> names;
  for (const auto& [name, value] : data.members()) names.push_back(name);
  // Compares names and order, so a field that is added, dropped or moved fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"profileId", "operationId", "reconstructionId", "checkedUnix",
                                             "backupVerified", "candidateVerified", "intentRecorded", "deleteCalls",
                                             "filesAbsent", "factsRecorded", "directoriesRetained", "completed",
                                             "cleanupPending", "writeAuthority", "deletionAuthority"}));
  const std::string n = std::to_string(files);
  // With the five planted files all three counts must be 5: each file is deleted by one call,
  // found absent and recorded.
  EXPECT_NE(r.body.find(R"("backupVerified":true,"candidateVerified":true,"intentRecorded":true,"deleteCalls":)" + n +
                        ",\"filesAbsent\":" + n + ",\"factsRecorded\":" + n +
                        R"(,"directoriesRetained":true,"completed":true,"cleanupPending":false,"writeAuthority":false,"deletionAuthority":false)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(cacheFiles(id), 0);
  // Only files go. Even js, now empty, has to stay.
  EXPECT_TRUE(fs::is_directory(userData(id) + "/Default/Code Cache/js"));

  stop();
  start();
  HttpResponse profile = call("GET", "/profiles/" + id);
  // A finished clear leaves no hold behind, in contrast to the killed ones below.
  EXPECT_EQ(memberText(replyData(profile), "status"), "stopped") << profile.body;
  HttpResponse inventory = call("GET", "/profiles/" + id + "/cache-inventory");
  EXPECT_NE(inventory.body.find(R"("fileCount":0,"logicalBytes":0)"), std::string::npos) << inventory.body;
  HttpResponse again = clear(id, body(id, freshId()));
  ASSERT_EQ(again.status, 200) << again.body;
  // A new operation on the emptied cache is no error: it completes with nothing to delete.
  EXPECT_NE(again.body.find(R"("deleteCalls":0,)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("completed":true)"), std::string::npos);
  EXPECT_EQ(replies.find("\"key\""), std::string::npos);
}

TEST_F(CacheClearRouteTest, RefusesEveryOtherRequestFormAndWritesNothing) {
  const std::string id = createProfile();
  const std::string other = createProfile();
  // Valid for the first profile only, and the starting point from which most cases below differ in
  // one respect.
  const std::string good = body(id, freshId());
  const std::string upper = [&] {
    std::string u = id;
    // The cast to unsigned char is required because toupper is undefined for negative values.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  struct Case {
    std::string name;
    std::string method;
    std::string pathId;
    std::string suffix;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string bad = "cache_recovery_request";
  const std::string media = "content_type";
  const std::string mediaMessage = "请求体必须为未压缩的 application/json";
  std::string padded = good;
  // Spaces before the closing brace bring the body to exactly 4097 bytes while it stays valid
  // JSON, so only its length can be refused.
  padded.insert(padded.size() - 1, std::string(4097 - good.size(), ' '));
  // The escaped id respells the first character: an id starting with 7 is sent as %37, which
  // decodes to the same id and is still refused. The foreign profile exists, but the body names
  // the other one. Content-Encoding is refused even as identity, which means no compression.
  const std::vector<Case> cases = {
      {"GET", "GET", id, "", jsonType, "", 405, "method_not_allowed", "缓存维护操作仅接受POST"},
      {"bare query", "POST", id, "?", jsonType, good, 400, bad, kRequestError},
      {"query", "POST", id, "?a=1", jsonType, good, 400, bad, kRequestError},
      {"upper-case id", "POST", upper, "", jsonType, good, 400, bad, kRequestError},
      {"escaped id", "POST", "%3" + id.substr(0, 1) + id.substr(1), "", jsonType, good, 400, bad, kRequestError},
      {"foreign profile", "POST", other, "", jsonType, good, 400, bad, kRequestError},
      {"4097 bytes", "POST", id, "", jsonType, padded, 400, bad, kRequestError},
      {"empty body", "POST", id, "", jsonType, "", 400, bad, kRequestError},
      {"refused body", "POST", id, "", jsonType, R"({"format":"x"})", 400, bad, kRequestError},
      {"identity encoding", "POST", id, "", {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}},
       good, 415, media, mediaMessage},
      {"latin1", "POST", id, "", {{"Content-Type", "application/json; charset=latin1"}}, good, 415, media, mediaMessage},
      {"text/json", "POST", id, "", {{"Content-Type", "text/json"}}, good, 415, media, mediaMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = clear(c.pathId, c.body, c.headers, c.method, c.suffix);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, errorBody(c.code, c.message));
  }
  EXPECT_FALSE(backupsWritten());
  // All five files of the profile the requests were aimed at are still there.
  EXPECT_EQ(cacheFiles(id), 5);
  // The policy refusals.
  fs::create_directories(userData(id) + "/Default/Policy");
  // The unchanged good request now gets past the form checks, so the 409 comes from the Policy
  // directory.
  HttpResponse policy = clear(id, good);
  EXPECT_EQ(policy.status, 409);
  EXPECT_EQ(policy.body, errorBody("cache_clear_policy_blocked",
                                   "Windows 缓存位置策略存在或无法核实；本次清理已停止。请读取本次步骤并保留门禁"));
  const std::string chromium = createProfile("chromium");
  // No Policy directory was made for this profile; being a chromium one is enough for the same
  // code.
  HttpResponse paired = clear(chromium, body(chromium, freshId()));
  EXPECT_EQ(paired.status, 409);
  EXPECT_NE(paired.body.find("cache_clear_policy_blocked"), std::string::npos);
  EXPECT_FALSE(backupsWritten());
}

TEST_F(CacheClearRouteTest, AClearKilledAtAnyStepKeepsItsProfileHeldAcrossTheRestart) {
  stop();
  for (const char* point : {"cache_clear_after_marker", "cache_clear_after_intent", "cache_clear_before_delete",
                            "cache_clear_after_delete", "cache_clear_before_marker_removal"}) {
    SCOPED_TRACE(point);
    start();
    // Each round needs its own profile, since the one before is left with an unfinished clear. It
    // is set up under an agent without a fault point, which is then stopped for the armed one.
    const std::string id = createProfile();
    const int64_t files = cacheFiles(id);
    stop();
    startWith(point);
    EXPECT_ANY_THROW(clear(id, body(id, freshId())));
    // The agent must be gone before the next one starts on the same home.
    ASSERT_TRUE(agent->waitExit());
    start();
    EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + id)), "status"), "recovery_pending");
    HttpResponse inventory = call("GET", "/profiles/" + id + "/cache-inventory");
    // While the hold lasts the inventory is refused for the run state; once it is dropped the same
    // route answers with the pending clear instead.
    EXPECT_EQ(inventory.status, 409);
    EXPECT_NE(inventory.body.find("环境运行状态待核对，不能操作浏览数据"), std::string::npos) << inventory.body;
    // The first start drops the hold, which names no process, and the unfinished clear itself
    // refuses it, then and at every later start while the clear remains.
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpResponse started = call("POST", "/profiles/" + id + "/start");
      EXPECT_EQ(started.status, 409);
      EXPECT_EQ(started.body, errorBody("cache_clear_pending", kPending));
      EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + id)), "status"), "stopped");
    }
    // A fresh operation id does not get round the unfinished clear.
    HttpResponse again = clear(id, body(id, freshId()));
    EXPECT_EQ(again.body, errorBody("cache_clear_pending", kPending));
    EXPECT_EQ(call("GET", "/profiles/" + id + "/cache-inventory").body, errorBody("cache_clear_pending", kPending));
    // One of five files is gone after the first delete, all five just before the marker is
    // removed, and none at the earlier points. The profile is refused even with every file gone,
    // so an empty cache alone does not end the clear.
    const int64_t missing = files - cacheFiles(id);
    const std::string p(point);
    if (p == "cache_clear_after_delete") EXPECT_EQ(missing, 1);
    else if (p == "cache_clear_before_marker_removal") EXPECT_EQ(missing, files);
    else EXPECT_EQ(missing, 0);
    stop();
  }
  // Killed before the security copy is committed: nothing was removed, the profile is free, and
  // the restart took the complete backup and reconstruction away with the pending copy, so the
  // same operation goes ahead.
  start();
  const std::string id = createProfile();
  stop();
  // Kept in a variable because the same id is sent again after the restart.
  const std::string op = freshId();
  startWith("cache_security_before_commit");
  EXPECT_ANY_THROW(clear(id, body(id, op)));
  ASSERT_TRUE(agent->waitExit());
  const std::string backups = home.path() + "/Halvestra/backups/";
  auto leftIn = [&](const char* family) { return filesBelow(backups + family + "/" + id) > 0; };
  // Checked while the agent is down. It proves that all three families held files at the kill, so
  // finding them empty later shows that the restart removed them.
  EXPECT_TRUE(leftIn("cache-v1") && leftIn("cache-reconstruction-v1") && leftIn("cache-security-v1"));
  start();
  for (const char* family : {"cache-v1", "cache-reconstruction-v1", "cache-security-v1"}) {
    // is_empty throws on a missing path, so the directory of the profile itself has to remain.
    EXPECT_TRUE(fs::is_empty(backups + family + "/" + id)) << family;
  }
  EXPECT_EQ(memberText(replyData(call("GET", "/profiles/" + id)), "status"), "stopped");
  EXPECT_EQ(cacheFiles(id), 5);
  // Reusing the id must work, since the killed attempt left nothing that counts as done.
  HttpResponse cleared = clear(id, body(id, op));
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cacheFiles(id), 0);
}

}  // namespace
}  // namespace halvestra::testing
