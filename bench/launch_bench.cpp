// Figures of the guarded launch: POST start until the profile's start page arrives at the
// upstream's far side, beside Chromium started directly with the same command line and
// --proxy-server at an unauthenticated squid; and the agent's idle resident memory with 0 runs
// (before any launch, and after the timed ones) and with 5 running profiles, without a proxy and
// behind squid. Runs interleave; medians of 5.
//
//   launch_bench <path of halvestra-agent>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/x_display.h"

// Times browser launches through the agent against direct ones, then samples the agent's resident
// memory. The main function starts the display, two squid proxies, an address lookup server and a
// local start page, and writes the agent's settings before starting it. Each timed round launches
// a profile over the agent's HTTP interface, copies the browser's command line from /proc and
// spawns the browser again with that line. Both sides stop the clock at the same event, a request
// counted by the shared StartPage. The count has to be read before each launch, since the wait
// looks for anything above it.
extern char** environ;

namespace {

using namespace halvestra::testing;
using namespace halvestra::bench;
namespace fs = std::filesystem;

// Governs the timed rounds only. The memory part has its own literal 5, repeated in its division
// and in the printed labels.
constexpr int kRuns = 5;

// Streams to the end rather than asking for a size, because /proc files report a size of 0. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every argument in cmdline ends with a NUL, so the push happens on the NUL and empty arguments
// survive: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> commandLine(int64_t pid) {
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

// The kernel's kB here are units of 1024 bytes, so 20480 kB gives 20.0. The result is 0 when the
// VmRSS line is absent, as for a process that is gone.
double rssMiB(pid_t pid) {
  std::smatch m;
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return 0;
  return std::stod(m[1]) / 1024.0;
}

// Takes the first "pid" member written without a space after the colon, and gives 0 if there is
// none.
int64_t pidMember(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"("pid":(\d+))"))) return 0;
  return std::stoll(m[1]);
}

// The start page: every request is counted, a waiter learns when the next one arrived.
struct StartPage {
  // Guards arrived and last, which the server's handler writes and the main thread reads.
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  Clock::time_point last;
  // Declared last so that it is destroyed first, while the mutex and condition variable its
  // handler uses still exist.
  std::unique_ptr<LoopbackServer> server;

  StartPage() {
    server = LoopbackServer::startHttp({}, [this](HttpExchange& ex) {
      ex.respond(200, "<html><title>start</title></html>", {{"Content-Type", "text/html"}});
      {
        std::lock_guard lock(mu);
        ++arrived;
        // Set under the same lock as the count, so a waiter that sees the new count also sees its
        // time.
        last = Clock::now();
      }
      cv.notify_all();
    });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return arrived;
  }
  // Returns the time the handler noted, so the delay in waking this thread stays out of the
  // figure. With seen = 3 it returns at once if arrived is already 4, which covers a page that
  // came before the wait began. If several requests came, the time is that of the latest.
  Clock::time_point waitAfter(size_t seen) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived > seen; })) {
      throw std::runtime_error("the start page never arrived");
    }
    return last;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launch_bench <path of halvestra-agent>\n");
    return 2;
  }
  const std::string program = argv[1];
  try {
    const TestCA& ca = processTestCA();
    auto display = XDisplay::start({});
    auto squid = ProxyDaemon::squid({.user = "sq", .password = "bench-pw"});
    // Chromium takes no credentials from --proxy-server, so the direct launch needs a proxy that
    // asks for none.
    auto openSquid = ProxyDaemon::squid({});
    auto lookup = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
                                            [](HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.7"})"); });
    StartPage page;

    TempDir home;
    fs::create_directories(home.join("Halvestra"));
    {
      // The inner block closes the stream, so the settings are written out before the agent
      // starts.
      std::ofstream f(home.join("Halvestra/outside-services.json"));
      f << R"({"addressLookupURL":"https://127.0.0.1:)" << lookup->port() << R"(","checkPageURL":"http://127.0.0.1:)"
        << page.server->port() << "\"}";
    }
    // SSL_CERT_FILE names the test CA that issued the lookup server's certificate.
    StartedAgent started =
        startAgent(program, home.path(), {{"DISPLAY", display->display()}, {"SSL_CERT_FILE", ca.caFile()}});
    auto& agent = started.process;
    HttpClient http(started.ready.port, started.ready.token);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      return apiCall(http, method, path, body);
    };

    HttpResponse proxy = call("POST", "/proxies",
                              R"({"name":"squid","scheme":"http","host":"127.0.0.1","port":)" +
                                  std::to_string(squid->port()) + R"(,"username":"sq","password":"bench-pw"})");
    const std::string proxyId = textMember(proxy.body, "id");
    auto newProfile = [&](const std::string& withProxy) {
      HttpResponse r = call("POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":")" + withProxy + "\"}");
      if (r.status != 201) throw std::runtime_error("create profile: " + r.body);
      return textMember(r.body, "id");
    };

    // Idle memory before any run.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double fresh = rssMiB(agent->pid());

    std::vector<double> viaAgent, direct;
    for (int i = 0; i < kRuns; ++i) {
      // Through the agent: a fresh profile each time, so both sides open a new user-data folder.
      const std::string id = newProfile(proxyId);
      size_t seen = page.count();
      const auto t0 = Clock::now();
      // This response hides the outer StartedAgent of the same name inside the loop.
      HttpResponse started = call("POST", "/profiles/" + id + "/start");
      if (started.status != 200) throw std::runtime_error("start: " + started.body);
      // The clock runs to the page's arrival, not to the reply of the POST.
      viaAgent.push_back(millis(page.waitAfter(seen) - t0));
      // Read before the stop below, as the /proc entry goes away with the process.
      std::vector<std::string> args = commandLine(pidMember(started.body));
      if (call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");

      // Directly: the same command line, its own folder, the open squid as proxy.
      TempDir userData;
      for (auto& a : args) {
        if (a.rfind("--user-data-dir=", 0) == 0) a = "--user-data-dir=" + userData.path();
        if (a.rfind("--proxy-server=", 0) == 0) a = "--proxy-server=http://127.0.0.1:" + std::to_string(openSquid->port());
      }
      // Also the path given to posix_spawn, which does not search PATH.
      args[0] = "/usr/lib/chromium/chromium";
      std::vector<char*> cargs;
      // These pointers refer into args, which must stay unchanged until the spawn.
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      std::vector<std::string> envStrings;
      for (char** e = environ; *e != nullptr; ++e) {
        // Dropped so that the DISPLAY appended below is the only one.
        if (std::string_view(*e).starts_with("DISPLAY=")) continue;
        envStrings.emplace_back(*e);
      }
      envStrings.push_back("DISPLAY=" + display->display());
      std::vector<char*> envp;
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      // Read again, because the agent's launch has already raised the count.
      seen = page.count();
      const auto t1 = Clock::now();
      pid_t pid = 0;
      // Its diagnostics stay out of the figures, as the agent's job keeps them out of its own.
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
      // Returns an error number directly instead of setting errno.
      const int spawned = posix_spawn(&pid, cargs[0], &quiet, nullptr, cargs.data(), envp.data());
      posix_spawn_file_actions_destroy(&quiet);
      if (spawned != 0) throw std::runtime_error("spawn chromium");
      direct.push_back(millis(page.waitAfter(seen) - t1));
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }

    // Idle memory with 5 running profiles, measured against 0 runs after the launches above:
    // what the first launch pays once (the lookup's TLS code, the browser's proof) is then on
    // both sides, and the difference is what each run holds while it lasts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle0 = rssMiB(agent->pid());
    // Waits for each page before the next start, so all five browsers have loaded when memory is
    // read. It stops them before returning, so the next call begins with 0 runs.
    auto idleWithFive = [&](const std::string& withProxy) {
      std::vector<std::string> running;
      for (int i = 0; i < 5; ++i) {
        const std::string id = newProfile(withProxy);
        const size_t seen = page.count();
        if (call("POST", "/profiles/" + id + "/start").status != 200) throw std::runtime_error("start failed");
        page.waitAfter(seen);
        running.push_back(id);
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double rss = rssMiB(agent->pid());
      for (const auto& id : running) {
        if (call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");
      }
      return rss;
    };
    const double idle5 = idleWithFive("");
    const double idle5Proxied = idleWithFive(proxyId);

    std::printf("%-58s median %9.1f ms\n", "POST start -> start page through squid (Basic)", median(viaAgent));
    std::printf("%-58s median %9.1f ms\n", "chromium direct, same flags, open squid (anchor)", median(direct));
    // A difference of two medians, not the median of the paired differences.
    std::printf("%-58s %9.1f ms\n", "  difference agent - direct", median(viaAgent) - median(direct));
    std::printf("%-58s %9.1f MiB   goal <= 15 MB\n", "agent RSS, idle, 0 runs, before any launch", fresh);
    std::printf("%-58s %9.1f MiB\n", "agent RSS, idle, 0 runs, after 5 launches and stops", idle0);
    std::printf("%-58s %9.1f MiB\n", "agent RSS, idle, 5 runs without a proxy", idle5);
    // For example, 14.0 MiB with five runs against 11.5 with none gives 0.50 per run.
    std::printf("%-58s %9.2f MiB   goal <= 1 MB\n", "  per idle run (against 0 runs after launches)", (idle5 - idle0) / 5);
    std::printf("%-58s %9.1f MiB\n", "agent RSS, idle, 5 runs behind squid (adapter each)", idle5Proxied);
    std::printf("%-58s %9.2f MiB   goal <= 1 MB\n", "  per idle run (against 0 runs after launches)", (idle5Proxied - idle0) / 5);

    agent->sendSignal(SIGTERM);
    auto status = agent->waitExit();
    // Checked after the figures are printed, so a bad exit still fails the program but does not
    // lose them.
    if (!status || status->code != 0) throw std::runtime_error("agent did not stop cleanly: " + agent->stderrText());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "launch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
