// A profile's real browser through the agent: Debian's Chromium, visible on a private X display
// with a window manager, started behind its run's proxy adapter towards squid (Basic) or a SOCKS5
// server with user and password, stopped, killed, left behind by a killed agent and stopped by
// shutdown. One display, one set of upstreams and one check page serve every test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::SqliteFile;
using namespace std::chrono_literals;

// Both upstreams use this one password, so a single search of the browser's command line covers
// either.
constexpr const char* kPassword = "pw-6f1c0a";

// What every test shares: the display, the upstreams, the lookup and the check page.
struct World {
  std::unique_ptr<XDisplay> display;
  std::unique_ptr<ProxyDaemon> squid;
  std::unique_ptr<LoopbackServer> socks;
  std::unique_ptr<LoopbackServer> lookup;
  std::unique_ptr<LoopbackServer> checkPage;
  // Guards the two vectors below, which the check page's handler fills while a test waits on
  // another thread.
  std::mutex mu;
  std::vector<std::string> pagePeers;   // the client address of every check page request
  // Pushed under the same lock as pagePeers, so the same index in both belongs to the same
  // request.
  std::vector<std::string> pageOwners;  // the process holding that client socket when it asked
  std::condition_variable pageCv;

  // A test reads this before it starts a browser and hands it to waitPage, which then ignores the
  // pages of earlier tests.
  size_t pages() {
    std::lock_guard lock(mu);
    return pagePeers.size();
  }
  // Waits until more than `seen` check page requests arrived; returns the newest one's client
  // address.
  std::optional<std::string> waitPage(size_t seen, std::chrono::milliseconds limit = kEventBound) {
    // With seen at 3 this returns once a fourth request is recorded, or at once if it already is.
    // The condition is tested under the lock, so a page that arrives before the wait isn't missed;
    // running out of time gives nullopt.
    std::unique_lock lock(mu);
    if (!pageCv.wait_for(lock, limit, [&] { return pagePeers.size() > seen; })) return std::nullopt;
    return pagePeers.back();
  }
  // The owner of the newest check page request's client socket, as seen while it was served.
  std::string pageOwner() {
    std::lock_guard lock(mu);
    return pageOwners.empty() ? "" : pageOwners.back();
  }
};
// Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid in
// every test and in the fixture's constructor.
World* world = nullptr;

// Reads to the end of the stream rather than by size, because files under /proc report a size of
// 0. A file that can't be opened gives "", which is how a vanished process shows up in the
// callers.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command line of a live process, one argument per element.
std::vector<std::string> commandLine(int64_t pid) {
  // The kernel ends each argument with a NUL, so "a", NUL, "b", NUL gives two elements. A process
  // that is gone gives an empty list.
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

bool hasArg(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return true;
  }
  return false;
}
// Returns what follows the prefix in the first argument that starts with it. A missing argument
// and one with an empty value both give "".
std::string argValue(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

// The name of the process that holds the loopback TCP socket whose local address is peer
// ("127.0.0.1:port"), found through the kernel's socket table and every process's descriptors.
std::string socketOwner(const std::string& peer) {
  const unsigned port = static_cast<unsigned>(std::stoul(peer.substr(peer.rfind(':') + 1)));
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line, inode;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, st, queues, timer, retr, uid, timeout;
    // The two queue sizes are joined by a colon and so are the timer's two values, so each pair
    // reads as one field and the inode is the tenth.
    fields >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (loc == local) break;
    // Clears the inode of a row that didn't match, so that reaching the end of the table leaves it
    // empty and not set to the last row's.
    inode.clear();
  }
  if (inode.empty()) return "";
  const std::string target = "socket:[" + inode + "]";
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // With an error code, a process whose descriptors may not be listed, or that has just ended,
    // gives an empty range instead of an exception.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code lec;
      // A descriptor may close between listing and reading; its link then reads as empty and
      // doesn't match.
      if (fs::read_symlink(fd.path(), lec).string() == target) {
        std::string comm = readFile((proc.path() / "comm").string());
        // The kernel ends the name with a newline, which is cut: "squid" and a newline become
        // "squid".
        return comm.substr(0, comm.find('\n'));
      }
    }
  }
  return "";
}

// Waits (bounded) until the process is gone.
bool gone(int64_t pid, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
  // hasn't been reaped still exists, so true also means that its parent has collected it.
  while (::kill(static_cast<pid_t>(pid), 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The display and the servers are made once for the suite, while each test gets its own fixture
// object and so its own home and settings file.
class LaunchBrowserTest : public RestartableAgentTest {
 public:
  static void SetUpTestSuite() {
    world = new World();
    const TestCA& ca = processTestCA();
    world->display = XDisplay::start({});
    world->squid = ProxyDaemon::squid({.user = "sq", .password = kPassword});
    world->socks = startSocks5Server({.user = "so", .password = kPassword});
    // Issued for the address alone, since the settings file names the lookup by 127.0.0.1.
    world->lookup = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
                                              [](HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.7"})"); });
    // The handler keeps its own copy of the pointer and doesn't read the global from the server's
    // side.
    World* w = world;
    world->checkPage = LoopbackServer::startHttp({}, [w](HttpExchange& ex) {
      // The owner is looked up while the request's connection is surely open: once answered, the
      // proxy may close it and its socket leave the table.
      const std::string owner = socketOwner(ex.connection->peer);
      ex.respond(200, "<html><title>check</title></html>", {{"Content-Type", "text/html"}});
      {
        // Recorded after the answer is sent, and both entries in one locked step, so a waiting
        // test never sees a peer without its owner.
        std::lock_guard lock(w->mu);
        w->pagePeers.push_back(ex.connection->peer);
        w->pageOwners.push_back(owner);
      }
      w->pageCv.notify_all();
    });
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

 protected:
  // GoogleTest runs SetUpTestSuite before it constructs the first fixture, so the display and the
  // ports are known here. The lookup is served over TLS with a certificate from the test's
  // authority, hence SSL_CERT_FILE; the check page is plain HTTP.
  LaunchBrowserTest() {
    agentEnv = {{"SSL_CERT_FILE", processTestCA().caFile()}, {"DISPLAY", world->display->display()}};
    fs::create_directories(home.join("Halvestra"));
    std::ofstream f(home.join("Halvestra/outside-services.json"), std::ios::trunc);
    f << R"({"addressLookupURL":"https://127.0.0.1:)" << world->lookup->port() << R"(","checkPageURL":"http://127.0.0.1:)"
      << world->checkPage->port() << "\"}";
  }

  // Registers an upstream through the API and returns its id. The arguments go into the JSON
  // unescaped, so they have to be plain text.
  std::string createProxy(const std::string& scheme, uint16_t port, const std::string& user) {
    HttpResponse r = call("POST", "/proxies",
                          R"({"name":"P)" + std::to_string(port) + R"(","scheme":")" + scheme +
                              R"(","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":")" + user +
                              R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // An empty proxyId makes a profile without a proxy.
  std::string createProfile(const std::string& proxyId = "") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome","proxyId":")" + proxyId + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // Starts the profile and checks what every started profile shows.
  json::Value startProfile(const std::string& id) {
    HttpResponse r = call("POST", "/profiles/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value p = replyData(r);
    EXPECT_EQ(memberText(p, "status"), "running");
    const json::Value* version = p.find("runtimeVersion");
    EXPECT_TRUE(version && memberText(*version, "browserProduct") == "chrome") << r.body;
    if (version) {
      EXPECT_TRUE(std::regex_match(memberText(*version, "browserVersion"), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << r.body;
    }
    return p;
  }
  // Gives 0 when the reply has no usable pid. The tests that go on to use one assert that it is
  // above 0 first: kill() with pid 0 would signal the test's own process group.
  int64_t pidOf(const json::Value& p) {
    const json::Value* v = p.find("pid");
    return v && v->isNumber() ? v->asInt64().value_or(0) : 0;
  }
  std::string runValue(const std::string& column, const std::string& profileId) {
    return SqliteFile(databasePath(), SqliteFile::Mode::ReadOnly)
        .value("SELECT " + column + " FROM run_history WHERE profile_id='" + profileId + "' ORDER BY started_at DESC")
        .value_or("<none>");
  }
};

TEST_F(LaunchBrowserTest, ThroughSquidTheBrowserSeesOnlyItsAdapterAndStopsCleanly) {
  const std::string proxyId = createProxy("http", world->squid->port(), "sq");
  const std::string id = createProfile(proxyId);
  // Taken before the start, because the page may already have arrived by the time the start
  // request is answered.
  const size_t seen = world->pages();
  json::Value p = startProfile(id);
  const int64_t pid = pidOf(p);
  ASSERT_GT(pid, 0);

  const std::vector<std::string> args = commandLine(pid);
  const std::string proxyArg = argValue(args, "--proxy-server=");
  EXPECT_TRUE(std::regex_match(proxyArg, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << proxyArg;
  // The browser must be pointed at the run's own adapter and not at squid itself.
  EXPECT_NE(proxyArg, "http://127.0.0.1:" + std::to_string(world->squid->port()));
  EXPECT_TRUE(hasArg(args, "--proxy-bypass-list=<-loopback>"));
  EXPECT_TRUE(hasArg(args, "--user-data-dir=" + home.join("Halvestra/profiles/" + id + "/user-data")));
  for (const auto& a : args) {
    // Other users can read a command line through /proc, so neither the password nor the
    // upstream's port may show up in any argument.
    EXPECT_EQ(a.find(kPassword), std::string::npos) << a;
    EXPECT_EQ(a.find(":" + std::to_string(world->squid->port())), std::string::npos) << a;
  }
  // The start page came through squid's authenticated hop: squid holds the connection it came by.
  auto peer = world->waitPage(seen);
  ASSERT_TRUE(peer.has_value()) << "the check page never arrived";
  EXPECT_EQ(world->pageOwner(), "squid") << *peer;

  // One open run in the live table and one in the history, the latter without an operation because
  // the start came by the plain route.
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE stopped_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE operation_id IS NULL AND stopped_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='runtime_version_reserved'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='start' AND detail='启动独立浏览器数据目录'"), 1);
  HttpResponse listed = call("GET", "/profiles");
  EXPECT_NE(listed.body.find("\"status\":\"running\",\"pid\":" + std::to_string(pid)), std::string::npos) << listed.body;

  // While the browser runs, its profile can't be started, changed or deleted, and the proxy it
  // uses can't be changed either.
  expectRefused("POST", "/profiles/" + id + "/start", "", 409, "conflict", "此环境已经启动或正在关闭");
  expectRefused("PUT", "/profiles/" + id, R"({"name":"q","browser":"chrome"})", 409, "conflict", "请关闭环境后再修改运行配置");
  expectRefused("DELETE", "/profiles/" + id, "", 409, "conflict", "请关闭环境后再移入回收站");
  expectRefused("PUT", "/proxies/" + proxyId,
                R"({"name":"x","scheme":"http","host":"127.0.0.1","port":)" + std::to_string(world->squid->port()) + "}", 409,
                "conflict", "此代理正在运行的环境中使用，请先关闭相关环境");

  const uint16_t adapterPort = static_cast<uint16_t>(std::stoi(proxyArg.substr(proxyArg.rfind(':') + 1)));
  HttpResponse stopped = call("POST", "/profiles/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(textMember(stopped.body, "status"), "stopped");
  EXPECT_EQ(runValue("exit_reason", id), "用户正常关闭环境");
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE exit_reason='用户正常关闭环境'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='stop'"), 1);
  // One second is enough because the stop request is answered only when the browser has ended.
  EXPECT_TRUE(gone(pid, 1s));
  EXPECT_THROW(connectLoopback(adapterPort), std::runtime_error) << "the adapter's port is closed";
  // Stopping a stopped profile succeeds but changes nothing, so the audit still holds one stop.
  HttpResponse again = call("POST", "/profiles/" + id + "/stop");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='stop'"), 1);

  // The folder the browser used and left is a snapshot's source like any other.
  HttpResponse job = call("POST", "/snapshot-jobs",
                          R"({"kind":"snapshot","profileId":")" + id + R"(","targetSnapshotId":"","requestKey":")" +
                              std::string(32, 'e') + "\"}");
  // 202 only says that the job was accepted; its outcome has to be waited for.
  ASSERT_EQ(job.status, 202) << job.body;
  const std::string snapshot = waitEnded("/snapshot-jobs/" + textMember(job.body, "id"));
  EXPECT_EQ(textMember(snapshot, "state"), "succeeded") << snapshot;
}

TEST_F(LaunchBrowserTest, ThroughSocksTheBrowserStillGetsAnHttpProxyAndItsExitIsRecorded) {
  const std::string id = createProfile(createProxy("socks5", world->socks->port(), "so"));
  const size_t seen = world->pages();
  // The server is shared by the whole suite, so the test compares with the count before the start
  // and not with a fixed number.
  const int before = world->socks->connectionsAccepted();
  json::Value p = startProfile(id);
  const int64_t pid = pidOf(p);
  ASSERT_GT(pid, 0);
  const std::string proxyArg = argValue(commandLine(pid), "--proxy-server=");
  // The upstream speaks SOCKS5 with a password, yet the browser is given a plain HTTP proxy: the
  // adapter does the translation and the login.
  EXPECT_TRUE(std::regex_match(proxyArg, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << proxyArg;
  ASSERT_TRUE(world->waitPage(seen).has_value());
  EXPECT_GT(world->socks->connectionsAccepted(), before);

  // The browser is killed from outside: the run ends as an exit.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  // The agent notices the death on its own time, so the history is polled up to the bound. The
  // check after the loop then shows whatever value was found last.
  while (runValue("exit_reason", id) != "process_exit" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runValue("exit_reason", id), "process_exit");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='exit' AND detail='浏览器进程已退出'"), 1);
  EXPECT_EQ(textMember(call("GET", "/profiles/" + id).body, "status"), "stopped");
}

TEST_F(LaunchBrowserTest, AKilledAgentLeavesNoBrowserAndItsRunIsClosedAtTheNextStart) {
  const std::string id = createProfile();
  json::Value p = startProfile(id);
  const int64_t pid = pidOf(p);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(hasArg(commandLine(pid), "--proxy-server=")) << "a profile without proxy gets none";

  // SIGKILL can't be caught, so the agent has no chance to stop the browser or to close the run in
  // its database.
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  EXPECT_TRUE(gone(pid)) << "the job ends the whole tree with the agent";
  start();
  // The run was left open by the kill; the new agent closes it and writes the reason and one audit
  // entry.
  EXPECT_EQ(runValue("exit_reason", id), "agent_restart");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='recover'"), 1);
  // After this orderly stop no run is open, so the next start must find nothing to recover.
  stop();
  start();
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='recover'"), 1) << "a later start closes nothing more";
}

TEST_F(LaunchBrowserTest, ShutdownStopsEveryBrowserCleanly) {
  std::vector<int64_t> pids;
  // Two browsers go through the plain start route; the journaled one below makes three running at
  // once.
  for (int i = 0; i < 2; ++i) pids.push_back(pidOf(startProfile(createProfile())));
  // The third through the operations journal: the run records its operation.
  const std::string journaled = createProfile();
  HttpResponse submitted = call("POST", "/operations",
                                R"({"kind":"start","profileId":")" + journaled + R"(","requestKey":")" +
                                    std::string(32, 'a') + "\"}");
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string opId = textMember(submitted.body, "id");
  const std::string op = waitEnded("/operations/" + opId);
  EXPECT_EQ(textMember(op, "state"), "succeeded") << op;
  EXPECT_EQ(textMember(op, "resultProfileId"), journaled);
  // Ties the run to the journal entry, where a plain start leaves operation_id empty.
  EXPECT_EQ(runValue("operation_id", journaled), opId);
  // The operation's result names only the profile, so the pid is read from the profile.
  pids.push_back(pidOf(replyData(call("GET", "/profiles/" + journaled))));
  // Marks where the output stood before the signal, so the last check looks only at what the
  // shutdown printed.
  const size_t linesBefore = agent->stdoutText().size();
  agent->sendSignal(SIGTERM);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << agent->stderrText();
  // The agent has already exited here, so each browser must be gone almost at once and not linger
  // after it.
  for (int64_t pid : pids) EXPECT_TRUE(gone(pid, 1s)) << pid;
  // All three runs carry the reason of a normal stop by the user, not that of a crash or a
  // recovery.
  EXPECT_EQ(count("SELECT count(*) FROM run_history WHERE exit_reason='用户正常关闭环境'"), 3);
  EXPECT_EQ(agent->stdoutText().substr(linesBefore).find("startup_status"), std::string::npos) << agent->stdoutText();
}

}  // namespace
}  // namespace halvestra::testing
