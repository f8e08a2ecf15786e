// The guarded launch's own browser start, with Debian's chromium: a "chromium" profile on the
// paired kernel made from it (the tree proven against the pins of the test build, the kernel
// process holding it, the browser list showing the verified kernel), and a start in relay mode
// whose proxy test and adapter go through the selected line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "browsers/kernel_manifest.h"
#include "core/operation_stage.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "internal/platform/process.h"
#include "internal/proxytunnel/tcp.h"
#include "relayroute/account_client.h"
#include "relayroute/vip_route_service.h"
#include "runtime/manager.h"
#include "tests/support/addressed_conn.h"
#include "tests/support/build_paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/x_display.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A TCP connection to the loopback relay node that reports the public address the test
// pretended to dial, as the relay hop checks it.
using testing::AddressedConn;

// The chain is built from the far end towards the start: the address lookup, the account service,
// the relay node, the route service that joins them, then the SOCKS5 proxy and the profile that
// uses it. Start goes through the manager's own browser start, so a real browser needs the X
// display set up on the way. What the node received is the proof of the path, because a start that
// dialled the proxy directly would leave it empty.
TEST(LaunchRelayTest, ARelayedStartTestsAndServesItsSocksProxyThroughTheLine) {
  const testing::TestCA& ca = testing::processTestCA();
  testing::TempDir root;
  platform::setJobHelperPath(testing::jobHelperProgram());
  auto s = openStoreWithHooks(root.path());
  ASSERT_TRUE(s) << s.error().message();
  std::unique_ptr<Store> store = std::move(*s);
  auto manager = std::make_unique<Manager>(*store, root.path());
  manager->browsers = discoverBrowsers();
  auto lookup = testing::LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
                                                   [](testing::HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.9"})"); });
  manager->outside.addressLookupURL = "https://127.0.0.1:" + std::to_string(lookup->port());

  // Counted in the server's handler while this thread is inside start, hence atomic.
  std::atomic<int> authorizations{0};
  auto account = testing::LoopbackServer::startHttp(
      {.tls = ca.issue("account", {"accounts.test"}, {"127.0.0.1"})}, [&](testing::HttpExchange& ex) {
        if (ex.method == "GET") {
          ex.respond(200, R"({"version":2,"scope":"ordinary-socks5-relay","lines":[)"
                          R"({"id":"vip-tokyo","name":"东京","host":"tokyo.relay.example","port":443,"revision":3}]})");
          return;
        }
        // The counter makes each credential distinct: the first request gets
        // tok-1-0123456789abcdef and the second tok-2-0123456789abcdef. The node below accepts
        // both by their common prefix.
        const int n = ++authorizations;
        ex.respond(200, R"({"token":"tok-)" + std::to_string(n) + R"(-0123456789abcdef","expiresInSeconds":60})");
      });
  auto node = testing::startRelayNode(ca.issue("relay-node", {"tokyo.relay.example"}, {}),
                                      {.accept = [](const std::string& t) { return t.starts_with("tok-"); }});
  accountClient::Options o;
  o.serviceURL = "https://accounts.test:" + std::to_string(account->port()) + "/api/";
  // A name under .test has no public address, so the client is given its own resolver. Any other
  // host fails here, which turns an unexpected lookup into a visible error.
  o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "accounts.test") return fail("unknown host " + host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.timeout = 5s;
  Manager* m = manager.get();
  // The last argument lets the service ask whether it is still the one installed in the manager.
  // It holds a plain pointer to the manager, so the service has to be closed while the manager
  // still exists, as the end of the test does.
  auto routes = std::make_shared<vipRouteService>(*manager, *store, std::make_shared<const accountClient>(o),
                                                  "dns.relay.example",
                                                  [m](const vipRouteService& r) { return m->vipRoutes.get() == &r; });
  // The node's name resolves to a public address whose dial reaches the loopback node.
  routes->relayResolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"11.0.0.1"};
  };
  const uint16_t nodePort = node.server->port();
  routes->relayDialTCP = [nodePort](const Context& ctx, const std::string& ip, uint16_t port,
                                    proxytunnel::Clock::duration limit) -> Result<proxytunnel::ConnPtr> {
    auto conn = proxytunnel::dialTCPAddress(ctx, "127.0.0.1", nodePort, limit);
    if (!conn) return fail(conn.error());
    return proxytunnel::ConnPtr(std::make_shared<AddressedConn>(*conn, proxytunnel::joinHostPort(ip, port)));
  };
  {
    // Until this assignment the service's callback answers false, since the manager holds no route
    // service. It therefore comes before the mode is selected.
    std::lock_guard lock(manager->mu);
    manager->vipRoutes = routes;
  }
  ASSERT_TRUE(routes->selectMode(Context::background(), "vip", "vip-tokyo", 0));

  auto x = testing::XDisplay::start({});
  ::setenv("DISPLAY", x->display().c_str(), 1);
  auto socks = testing::startSocks5Server({.user = "u1", .password = "secret-pw"});
  auto proxy = manager->saveProxy("", "px", "socks5", "127.0.0.1", socks->port(), "u1", "secret-pw", false);
  ASSERT_TRUE(proxy) << proxy.error().message();
  ProfileInput in;
  in.name = "r";
  in.browser = "chrome";
  in.proxyId = proxy->id;
  auto profile = saveProfile(*store, "", in);
  ASSERT_TRUE(profile) << profile.error().message();

  auto started = manager->start(Context::background(), profile->id);
  ASSERT_TRUE(started) << started.error().message();
  // One credential for the binding, then one for every relay connection of the proxy test.
  EXPECT_GE(authorizations.load(), 2);
  // The relay is asked for the address of the SOCKS5 proxy and not for the lookup host: the line
  // carries the connection to the proxy, and the proxy's own protocol runs inside it. The rfind
  // with position 0 is a prefix test.
  const std::string target = "127.0.0.1:" + std::to_string(socks->port());
  auto received = node.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << received[0];

  // The run ends before the route is taken away, because its adapter reaches the proxy through
  // that route.
  ASSERT_TRUE(manager->stop(profile->id));
  EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(60s));
  {
    // The manager lets go of the service first and the local pointer keeps it alive for the close
    // below, which is waited for so that no route work is left when the manager is destroyed.
    std::lock_guard lock(manager->mu);
    manager->vipRoutes.reset();
  }
  routes->close()->wait();
  ::unsetenv("DISPLAY");
}

#ifdef HALVESTRA_TEST_KERNEL

// Two starts of the same profile: the first succeeds and is stopped, the second is made to fail
// after the kernel process exists. The second half then checks that the profile is held although
// the process is gone, which differs from an ordinary browser, whose profile goes back to stopped.
TEST(LaunchKernelTest, AChromiumProfileRunsTheProvenKernelWhichHoldsItsTree) {
  const kernelPins& pins = builtInKernelPins();
  ASSERT_TRUE(pins.present());
  testing::TempDir root;
  // The directory name ends in the first 16 characters of the manifest's digest, which ties the
  // directory to one manifest. The path check further down expects the manager to arrive at this
  // same name.
  const std::string kernelRoot = root.join("kernels/chromium155-" + pins.manifestSHA256.substr(0, 16));
  // Just the parent is made here. The recursive copy creates the kernel directory itself, but
  // would fail without its parent.
  fs::create_directories(root.join("kernels"));
  fs::copy(std::string(testing::kernelFixtureDir()) + "/tree", kernelRoot, fs::copy_options::recursive);

  auto x = testing::XDisplay::start({});
  ::setenv("DISPLAY", x->display().c_str(), 1);
  platform::setJobHelperPath(testing::jobHelperProgram());
  auto s = openStoreWithHooks(root.path());
  ASSERT_TRUE(s) << s.error().message();
  std::unique_ptr<Store> store = std::move(*s);
  auto manager = std::make_unique<Manager>(*store, root.path());

  ProfileInput in;
  in.name = "k";
  in.browser = "chromium";
  auto profile = saveProfile(*store, "", in);
  ASSERT_TRUE(profile) << profile.error().message();

  // The sink holds both by reference, so they are declared before the context that carries it.
  std::mutex stagesMu;
  std::vector<std::string> stages;
  const Context ctx = withStageSink(Context::background(), [&](const std::string& stage) {
    std::lock_guard lock(stagesMu);
    stages.push_back(stage);
  });
  auto started = manager->start(ctx, profile->id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "running");
  EXPECT_GT(started->pid, 0);
  {
    std::lock_guard lock(stagesMu);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "verifying_browser");
    // The first stage and the last two are fixed; what is reported between them is left open.
    EXPECT_EQ(std::vector<std::string>(stages.end() - 2, stages.end()),
              (std::vector<std::string>{"launching", "committed"}));
  }
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(manager->bundledBrowser.Available);
    EXPECT_EQ(manager->bundledBrowser.Version, pins.version);
    EXPECT_EQ(manager->bundledBrowser.Path, kernelRoot + "/chrome");
  }
  // A wait of zero asks whether the count is already at zero: the preparation of the kernel has to
  // be over by the time start returns.
  EXPECT_TRUE(manager->bundledKernelPrepareWG.waitFor(0s));

  ASSERT_TRUE(manager->stop(profile->id));
  EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(60s));
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(ManagerTesting::runs(*manager).empty());
  }

  // A kernel process whose run cannot be recorded is ended, and its profile stays held until the
  // agent restarts: the kernel's files were in that process's hands.
  ASSERT_TRUE(store->withConnection([](Database& db) {
    // The trigger refuses the history row, which is written after the process has started, so the
    // failure comes at a point where a browser must be ended again. Being TEMP, it lives in this
    // connection and leaves the stored schema alone.
    return db.exec("CREATE TEMP TRIGGER no_run BEFORE INSERT ON run_history BEGIN SELECT RAISE(ABORT,'run refused'); END");
  }));
  const std::string unconfirmed = "运行资源或最终记录未确认，保留本环境门禁；不会自动重试，请保留数据核对";
  auto refused = manager->start(Context::background(), profile->id);
  ASSERT_FALSE(refused);
  const apiError* e = findApiError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().message();
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Code, "runtime_terminal_unconfirmed");
  EXPECT_EQ(e->Message, unconfirmed);
  EXPECT_TRUE(manager->runtimeTerminalWG.waitFor(60s)) << "the browser was ended and waited for";
  int64_t heldPid = 0;
  {
    std::lock_guard lock(manager->mu);
    ASSERT_TRUE(ManagerTesting::runs(*manager).contains(profile->id));
    // The index operator would add an empty run for an unknown id, so the check that the entry
    // exists comes first.
    heldPid = ManagerTesting::runs(*manager)[profile->id].pid();
    EXPECT_TRUE(ManagerTesting::starting(*manager).empty());
  }
  // The held entry still carries the process id, but the process has ended: the hold outlasts the
  // process and a later stop does not lift it.
  EXPECT_FALSE(platform::processAlive(heldPid));
  auto shown = manager->getProfile(profile->id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, "recovery_pending");
  auto stopped = manager->stop(profile->id);
  ASSERT_FALSE(stopped);
  e = findApiError(stopped.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "runtime_terminal_unconfirmed");
  EXPECT_TRUE(manager->bundledKernelPrepareWG.waitFor(0s));
  ::unsetenv("DISPLAY");
}

#else

// Keeps the suite's name in the results as a skipped test when the fixture is not built in,
// instead of letting it vanish silently.
TEST(LaunchKernelTest, NeedsTheKernelFixture) { GTEST_SKIP() << "built without HALVESTRA_TEST_KERNEL"; }

#endif

}  // namespace
}  // namespace halvestra
