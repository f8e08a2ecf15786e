// Snapshots, restores, the data-task gate, the start-up repair and the data inventory, through
// the real agent: its routes, its files on disk, its system calls and its crashes.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::ostringstream o;
  for (unsigned char c : d) o << std::hex << (c >> 4) << (c & 15);
  return o.str();
}

// Every entry of a tree: "dir/" -> "directory", a file -> its digest.
std::map<std::string, std::string> treeDigest(const std::string& top) {
  std::map<std::string, std::string> m;
  if (!fs::exists(top)) return m;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    m[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "directory" : sha(slurp(it->path().string()));
  }
  return m;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string newKey() {
  static int n = 0;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", ++n, static_cast<unsigned>(::getpid()));
  return buf;
}

class ProfileDataE2E : public RestartableAgentTest {
 protected:
  void SetUp() override { RestartableAgentTest::SetUp(); }

  // Starts the agent with extra environment (a fault point, sanitizer options).
  void startWith(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = std::move(env);
    agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }

  std::string root() const { return home.path() + "/Halvestra"; }
  std::string profileDir(const std::string& id) const { return root() + "/profiles/" + id; }
  std::string userData(const std::string& id) const { return profileDir(id) + "/user-data"; }
  std::string snapshots(const std::string& id) const { return root() + "/backups/snapshots/" + id; }

  std::string createProfile(const std::string& browser = "chrome") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  std::string submit(const std::string& kind, const std::string& profileId, const std::string& target = "",
                     const std::string& key = newKey()) {
    HttpResponse r = call("POST", "/snapshot-jobs",
                          R"({"kind":")" + kind + R"(","profileId":")" + profileId + R"(","targetSnapshotId":")" + target +
                              R"(","requestKey":")" + key + "\"}");
    EXPECT_EQ(r.status, 202) << r.body;
    return memberText(replyData(r), "id");
  }
  json::Value ended(const std::string& jobId) {
    auto v = json::parse(waitEnded("/snapshot-jobs/" + jobId));
    return v && v->find("data") ? *v->find("data") : json::Value();
  }
  void makeTree(const std::string& id) {
    const std::string d = userData(id);
    put(d + "/Local State", R"({"browser":{}})");
    put(d + "/Default/Cookies", std::string(200000, 'c'));
    put(d + "/Default/Bookmarks", "bookmarks v1");
    put(d + "/Default/" + std::string(120, 'L') + "/长名字", "long");
    fs::create_directories(d + "/Default/IndexedDB");
    // What a killed browser leaves at the top of its folder.
    fs::create_symlink("host-1", d + "/SingletonLock");
  }
};

TEST_F(ProfileDataE2E, SnapshotRestoreAndListing) {
  const std::string id = createProfile();
  EXPECT_EQ(call("GET", "/profiles/" + id + "/snapshots").body, "{\"data\":[]}\n");
  makeTree(id);
  const auto before = treeDigest(userData(id));

  const std::string key = newKey();
  const std::string job = submit("snapshot", id, "", key);
  // The same key and body answers the same job.
  EXPECT_EQ(submit("snapshot", id, "", key), job);
  json::Value done = ended(job);
  ASSERT_EQ(memberText(done, "state"), "succeeded") << json::write(done);
  EXPECT_EQ(memberText(done, "resultSnapshotId"), job);
  expectRefused("POST", "/snapshot-jobs",
                R"({"kind":"restore","profileId":")" + id + R"(","targetSnapshotId":")" + job + R"(","requestKey":")" + key + "\"}",
                409, "conflict", "请求键已用于其他快照任务");

  HttpResponse list = call("GET", "/profiles/" + id + "/snapshots");
  EXPECT_NE(list.body.find(R"("id":")" + job + R"(","profileId":")" + id), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("source":"manual","browser":"chrome","browserVersion":"","fileCount":4,)"), std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("integrity":"unchecked")"), std::string::npos);

  HttpResponse preview = call("GET", "/profiles/" + id + "/snapshots/" + job + "/preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  json::Value p = replyData(preview);
  EXPECT_EQ(memberText(p, "integrity"), "verified");
  EXPECT_EQ(*p.find("currentFileCount")->asInt64(), 4);
  EXPECT_TRUE(p.find("canRestore")->asBool());
  EXPECT_EQ(memberText(p, "notice"), "恢复将先生成当前环境快照；快照密钥由当前 Windows 用户的 DPAPI 保护，不能直接跨机器使用。");

  // Change the data, then restore: the tree is the snapshot's again, one before-restore snapshot
  // was made, and nothing of the exchange is left beside user-data.
  put(userData(id) + "/Default/Bookmarks", "bookmarks v2, changed");
  put(userData(id) + "/Default/New File", "new");
  fs::remove_all(userData(id) + "/Default/IndexedDB");
  const std::string restore = submit("restore", id, job);
  json::Value restored = ended(restore);
  ASSERT_EQ(memberText(restored, "state"), "succeeded") << json::write(restored);
  EXPECT_EQ(memberText(restored, "resultSnapshotId"), job);
  EXPECT_EQ(memberText(restored, "beforeSnapshotId"), restore);
  auto after = treeDigest(userData(id));
  after.erase("SingletonLock");
  auto expected = before;
  expected.erase("SingletonLock");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(entries(profileDir(id)), std::vector<std::string>{"user-data"});
  EXPECT_EQ(entries(snapshots(id)), (std::vector<std::string>{std::min(job, restore), std::max(job, restore)}));
  EXPECT_NE(call("GET", "/profiles/" + id + "/snapshots").body.find(R"("source":"before_restore")"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action IN ('snapshot','restore') AND entity_id='" + id + "'"), 2);

  // The job list: newest first, filtered, limited.
  HttpResponse jobs = call("GET", "/snapshot-jobs?profileId=" + id + "&limit=1");
  EXPECT_NE(jobs.body.find(restore), std::string::npos);
  EXPECT_EQ(jobs.body.find(job + "\",\"requestKey\""), std::string::npos);
  expectRefused("GET", "/snapshot-jobs?profileId=XYZ", "", 400, "invalid_input", "环境 ID 无效");
  expectRefused("GET", "/snapshot-jobs/nope", "", 400, "invalid_input", "任务 ID 无效");

  // No plain key anywhere the client or a reader of the data root could see.
  for (const std::string& s : {replies, slurp(databasePath()), agent->stdoutText(), agent->stderrText()}) {
    EXPECT_EQ(s.find("\"key\""), std::string::npos);
  }
}

TEST_F(ProfileDataE2E, RefusalsOfJobsPreviewsAndTheInventory) {
  const std::string id = createProfile();
  expectRefused("POST", "/snapshot-jobs", R"({"kind":"copy","profileId":"x","requestKey":"y"})", 400, "invalid_input",
                "快照任务类型无效");
  expectRefused("POST", "/snapshot-jobs",
                R"({"kind":"snapshot","profileId":")" + id + R"(","targetSnapshotId":")" + id + R"(","requestKey":")" +
                    newKey() + "\"}",
                400, "invalid_input", "环境、快照 ID 或请求键无效");
  expectRefused("POST", "/snapshot-jobs", R"({"kind":"snapshot","extra":1})", 400, "invalid_input", "JSON 格式或字段无效");

  makeTree(id);
  const std::string job = submit("snapshot", id);
  ASSERT_EQ(memberText(ended(job), "state"), "succeeded");

  // The inventory by presence.
  HttpResponse inv = call("GET", "/profiles/" + id + "/data-inventory");
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_NE(inv.body.find(R"("coverage":"known_chromium_paths_v1","complete":false,"profileDataPresent":true)"),
            std::string::npos)
      << inv.body;
  EXPECT_NE(inv.body.find(R"({"category":"cookies","storageDetected":true,"recognizedLocations":1})"), std::string::npos);
  EXPECT_NE(inv.body.find(R"({"category":"indexedDB","storageDetected":true,"recognizedLocations":1})"), std::string::npos);
  EXPECT_NE(inv.body.find(R"({"category":"tabs","storageDetected":false,"recognizedLocations":0})"), std::string::npos);

  // One changed byte of the archive: the preview refuses it before anything else happens.
  const std::string archive = snapshots(id) + "/" + job + "/archive.enc";
  std::string bytes = slurp(archive);
  bytes[100] ^= 1;
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  expectRefused("GET", "/profiles/" + id + "/snapshots/" + job + "/preview", "", 422, "snapshot_corrupt",
                "快照校验失败，原环境未修改");
  const auto tree = treeDigest(userData(id));
  const std::string restore = submit("restore", id, job);
  json::Value failed = ended(restore);
  EXPECT_EQ(memberText(failed, "errorCode"), "snapshot_corrupt");
  EXPECT_EQ(memberText(failed, "beforeSnapshotId"), "");
  EXPECT_EQ(treeDigest(userData(id)), tree);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='restore_failed'"), 1);

  // Another browser on the profile: the snapshot no longer fits it.
  const std::string edge = createProfile("edge");
  const std::string edgeJob = submit("snapshot", edge);
  ASSERT_EQ(memberText(ended(edgeJob), "state"), "succeeded");
  // Another profile's snapshot names no snapshot of this one.
  expectRefused("GET", "/profiles/" + id + "/snapshots/" + edgeJob + "/preview", "", 404, "not_found", "记录不存在");
  expectRefused("GET", "/profiles/nope/data-inventory", "", 400, "invalid_input", "环境 ID 无效");

  // A leftover snapshot build refuses every data task of the profile.
  fs::create_directories(snapshots(id) + "/.pending-" + newKey());
  expectRefused("GET", "/profiles/" + id + "/data-inventory", "", 409, "conflict",
                "环境有未完成的加密快照临时目录，请保留数据根核对");
}

// Every move of a restore is a no-replace rename followed by a flush of its directory before the
// next step, and the commit marker is flushed before it is moved.
TEST_F(ProfileDataE2E, SystemCallsOfARestore) {
  const std::string id = createProfile();
  makeTree(id);
  const std::string job = submit("snapshot", id);
  ASSERT_EQ(memberText(ended(job), "state"), "succeeded");
  stop();
  // The leak checker cannot run in a traced process; everything else of the build stays on.
  const char* asan = std::getenv("ASAN_OPTIONS");
  startWith({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
  // The tracer attaches to the agent (every thread, and the threads it starts later); the agent
  // stays the harness's own child, so it never outlives the test.
  const std::string trace = home.path() + "/trace";
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string pid = std::to_string(agent->pid());
    ::execl("/usr/bin/strace", "strace", "-f", "-y", "-qq", "-e",
            "trace=rename,renameat,renameat2,fsync,fdatasync,openat,unlink,unlinkat", "-o", trace.c_str(), "-p",
            pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(tracer, 0);
  auto traced = [&] {
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/task")) {
      std::ifstream status(t.path() / "status");
      for (std::string l; std::getline(status, l);) {
        if (l.starts_with("TracerPid:") && std::stol(l.substr(10)) == 0) return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 1000 && !traced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(traced());
  const std::string restore = submit("restore", id, job);
  ASSERT_EQ(memberText(ended(restore), "state"), "succeeded");
  stop();
  int tracerStatus = 0;
  ASSERT_EQ(::waitpid(tracer, &tracerStatus, 0), tracer);

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (l.find(root()) != std::string::npos) lines.push_back(l);
  }
  int moves = 0;
  bool markerFlushed = false;
  const std::regex rename2(R"re(renameat2\([^<]*<([^>]*)>, "([^"]*)", [^<]*<([^>]*)>, "([^"]*)", (\w+)\) = 0)re");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.find(" rename("), std::string::npos) << l;
    EXPECT_EQ(l.find(" renameat("), std::string::npos) << l;
    if (l.find(".restore-committed-") != std::string::npos && l.find(".pending") != std::string::npos &&
        l.find("fsync(") != std::string::npos) {
      markerFlushed = true;
    }
    std::smatch m;
    if (!std::regex_search(l, m, rename2)) continue;
    ++moves;
    EXPECT_EQ(m[5].str(), "RENAME_NOREPLACE") << l;
    if (std::string(m[4]).find(".restore-committed-") != std::string::npos) EXPECT_TRUE(markerFlushed);
    // The next step that changes the data root is the flush of the directory that holds the new
    // name (the paths are absolute, so the directory is the new name's parent).
    const std::string to = m[4];
    const std::string dir = to.substr(0, to.find_last_of('/'));
    bool flushed = false;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].find("fsync(") != std::string::npos && lines[j].find("<" + dir + ">") != std::string::npos) {
        flushed = true;
        break;
      }
      if (lines[j].find("renameat2(") != std::string::npos || lines[j].find("unlink") != std::string::npos) break;
    }
    EXPECT_TRUE(flushed) << "no flush of " << dir << " after " << l;
  }
  // The before-restore snapshot's publication, the exchange (D to R, candidate to D, marker).
  EXPECT_GE(moves, 4);
}

// A crash in the middle of a job leaves nothing behind after the next start.
TEST_F(ProfileDataE2E, CrashesDuringJobs) {
  const std::string id = createProfile();
  makeTree(id);
  const std::string snap = submit("snapshot", id);
  ASSERT_EQ(memberText(ended(snap), "state"), "succeeded");
  const auto tree = treeDigest(userData(id));
  stop();

  struct Case {
    const char* point;
    const char* kind;
    const char* named;  // the member that names what the job completed
  } cases[] = {{"snapshot_archive_entry_written", "snapshot", ""},
               {"restore_extract_entry_written", "restore", "beforeSnapshotId"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    startWith({{"HALVESTRA_FAULT_POINT", c.point}});
    const std::string job = submit(c.kind, id, std::string(c.kind) == "restore" ? snap : "");
    ASSERT_TRUE(agent->waitExit());  // killed at the point
    EXPECT_FALSE(entries(snapshots(id)).empty());
    start();
    HttpResponse r = call("GET", "/snapshot-jobs/" + job);
    json::Value j = replyData(r);
    EXPECT_EQ(memberText(j, "state") + "/" + memberText(j, "stage") + "/" + memberText(j, "errorCode"),
              "interrupted/interrupted/agent_restarted");
    EXPECT_FALSE(j.find("finishedAt")->isNull());
    if (*c.named) EXPECT_EQ(memberText(j, c.named), job);
    // No pending build, no candidate, no marker; the data unchanged; the profile free for work.
    for (const std::string& e : entries(snapshots(id))) EXPECT_FALSE(e.starts_with(".pending-")) << e;
    EXPECT_EQ(entries(profileDir(id)), std::vector<std::string>{"user-data"});
    EXPECT_EQ(treeDigest(userData(id)), tree);
    EXPECT_EQ(call("GET", "/profiles/" + id + "/data-inventory").status, 200);
    stop();
  }
}

// Shapes of an interrupted exchange made by hand in a stopped agent's data root.
TEST_F(ProfileDataE2E, StartupRepairOfExchanges) {
  const std::string id = createProfile();
  const std::string held = createProfile();
  stop();
  const std::string x = newKey();
  const std::string cred = newKey();
  // Committed, rollback left: the new data stays.
  put(userData(id) + "/f", "new");
  put(profileDir(id) + "/.rollback-" + x + "/f", "old");
  put(profileDir(id) + "/.restore-committed-" + x, cred + "\n");
  // Held by an unfinished cache clear (pid 0; its marker written, no record yet): not examined
  // at all.
  put(profileDir(held) + "/.rollback-" + x + "/f", "old");
  put(root() + "/backups/cache-clear-v1/" + held + "/" + newKey() + "/gate.pending", "");
  start();
  EXPECT_EQ(entries(profileDir(id)), std::vector<std::string>{"user-data"});
  EXPECT_EQ(slurp(userData(id) + "/f"), "new");
  EXPECT_EQ(entries(profileDir(held)), std::vector<std::string>{".rollback-" + x});
  expectRefused("GET", "/profiles/" + held + "/data-inventory", "", 409, "conflict", "环境运行状态待核对，不能操作浏览数据");
  stop();

  // A commit whose new data is gone fails the start and moves nothing.
  fs::remove_all(userData(id));
  put(profileDir(id) + "/.rollback-" + x + "/f", "old");
  put(profileDir(id) + "/.restore-committed-" + x, cred + "\n");
  expectStartRefused();
  EXPECT_EQ(entries(profileDir(id)), (std::vector<std::string>{".restore-committed-" + x, ".rollback-" + x}));
  fs::remove_all(profileDir(id) + "/.rollback-" + x);
  fs::remove(profileDir(id) + "/.restore-committed-" + x);
  start();
}

}  // namespace
}  // namespace halvestra::testing
