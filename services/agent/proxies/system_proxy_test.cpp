/*
 * Tests the system proxy diagnostic in three layers. The first tests feed text to the parsers and
 * hand-made raw settings to the projection. The Linux tests point the platform reader at an
 * environment map and files in a temporary directory, so the machine's own settings play no part.
 * The last test puts a reader with a scripted read function into a real ProxyService and checks
 * that reads exclude each other, that a release failure blocks the reader and that closing still
 * completes.
 */
#include "proxies/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/json.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// Joins the parse flag and the JSON of the list, so a refused text must equal "no []" and a partly
// filled list would fail the case as well.
std::string endpoints(std::string_view manual) {
  auto [list, parsed] = systemProxyManual(manual);
  return std::string(parsed ? "ok " : "no ") + json::write(json::toValue(list));
}

TEST(SystemProxyManual, EntriesAndTheirRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "ok []"},
      {"Proxy.Example:8080", R"(ok [{"forProtocol":"all","transport":"unspecified","host":"proxy.example","port":8080}])"},
      {"http=a:1;https=b:2",
       R"(ok [{"forProtocol":"http","transport":"unspecified","host":"a","port":1},{"forProtocol":"https","transport":"unspecified","host":"b","port":2}])"},
      {"http=socks5://h:1080", R"(ok [{"forProtocol":"http","transport":"socks5","host":"h","port":1080}])"},
      {"http=[::1]:3128", R"(ok [{"forProtocol":"http","transport":"unspecified","host":"::1","port":3128}])"},
      {"http=a:1;;  https=b:2", R"(ok [{"forProtocol":"http","transport":"unspecified","host":"a","port":1},{"forProtocol":"https","transport":"unspecified","host":"b","port":2}])"},
      {"http=a:1;http=b:2", "no []"},
      {"a:1;b:2", "no []"},
      {"a:1;http=b:2", "no []"},
      {"socks=a:1", "no []"},
      {"a:01", "no []"},
      {"a:0", "no []"},
      {"a:65536", "no []"},
      {"http://user:pass@a:1", "no []"},
      {"a:1/path", "no []"},
      {"-a:1", "no []"},
      {"a.:1", "no []"},
      {"ftp://a:1", "no []"},
      {"a", "no []"},
      {"caf\xC3\xA9:1", "no []"},
  };
  // "http=a:1;http=b:2" and "a:1;b:2" fail on a repeated protocol, "a:1;http=b:2" on mixing "all"
  // with another; "a:65536" is one over the highest port, and the last case has bytes outside
  // ASCII.
  for (const Case& c : cases) EXPECT_EQ(endpoints(c.in), c.want) << c.in;
}

TEST(SystemProxyPAC, OnlyTheOriginOfAUsableAddress) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"HTTPS://WPAD.Example:8443/proxy.pac?x=1#f", "https://wpad.example:8443"},
      {"http://[::1]/wpad.dat", "http://[::1]"},
      {"http://user@wpad.example/x.pac", ""},
      {"file:///etc/x.pac", ""},
      {"http:wpad.example", ""},
      {"http://wpad.example:080/", ""},
      {"http://wp%61d.example/", ""},
      {"http://wpad example/", ""},
  };
  // "http:wpad.example" gives nothing for lack of "//", and port 080 fails for its leading zero.
  for (const Case& c : cases) EXPECT_EQ(systemProxyPACOrigin(c.in), c.want) << c.in;
}

TEST(SystemProxyProjection, UserWithoutSettingsAndTheDefaultsAccessRule) {
  platform::nativeSystemProxy raw;
  raw.defaultAccess = platform::systemProxyNoProxy;
  auto facts = projectSystemProxy(raw);
  ASSERT_TRUE(facts);
  // The projection stamps the current time, so it is zeroed before the whole JSON is compared.
  facts->checkedUnix = 0;
  EXPECT_EQ(json::write(json::toValue(*facts)),
            R"({"checkedUnix":0,"scope":"windows-configuration-only","currentUser":{"available":false,"autoDetect":false,)"
            R"("manualConfigured":false,"manualParsed":true,"endpoints":[],"pacConfigured":false,"pacOrigin":"",)"
            R"("bypassConfigured":false},"winHttpDefault":{"access":"no_proxy","manualConfigured":false,"manualParsed":true,)"
            R"("endpoints":[],"bypassConfigured":false},"networkTested":false,"configurationChanged":false,"resourcesRetired":true})");
  struct Case {
    const char* name;
    uint32_t access;
    std::string proxy;
    bool ok;
  } cases[] = {
      {"named", 3, "a:1", true},
      {"named without a proxy", 3, "", false},
      {"no proxy with one", 1, "a:1", false},
      {"automatic", 4, "", false},
      {"default", 0, "", false},
  };
  // The user side stays at its defaults, so the outcome depends on the access value and the proxy
  // string: 3 passes with "a:1" and fails with an empty string.
  for (const Case& c : cases) {
    platform::nativeSystemProxy d;
    d.defaultAccess = c.access;
    d.defaultProxy = c.proxy;
    EXPECT_EQ(static_cast<bool>(projectSystemProxy(d)), c.ok) << c.name;
  }
  platform::nativeSystemProxy inconsistent;
  inconsistent.defaultAccess = 1;
  // userAvailable is still false, and a proxy for an unavailable user is a contradiction that
  // refuses the projection.
  inconsistent.userProxy = "a:1";
  EXPECT_FALSE(projectSystemProxy(inconsistent));
}

class LinuxSystemProxy : public ::testing::Test {
 protected:
  Result<platform::nativeSystemProxy> read() {
    platform::systemProxySources s;
    // Looks up env at each call, so a test may change the map between reads. An absent name gives
    // nullopt, a name set to "" an empty string.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.dconfPath = dir.path() + "/dconf/user";
    s.machineEnvironmentPath = dir.path() + "/environment";
    return platform::readNativeSystemProxyFrom(Context::background(), s);
  }
  void writeFile(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir.path() + "/" + name).parent_path());
    std::ofstream(dir.path() + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  // A real dconf database compiled from a key file by dconf itself.
  void writeDconf(const std::string& keyfile) {
    // The one key file is rewritten each time, so the database holds the current case's keys and
    // no leftovers. The dconf command must be installed. A failed assertion below ends this
    // helper, not the calling test.
    writeFile("keyfiles/settings", keyfile);
    fs::create_directories(dir.path() + "/dconf");
    const std::string cmd = "dconf compile '" + dir.path() + "/dconf/user' '" + dir.path() + "/keyfiles'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::map<std::string, std::string> env;
  platform::testing::TempDir dir;
};

TEST_F(LinuxSystemProxy, EnvironmentVariablesLowerCaseFirst) {
  env = {{"http_proxy", "http://h:1/"}, {"HTTPS_PROXY", "http://s:2"}, {"https_proxy", ""}, {"NO_PROXY", "local"},
         {"ALL_PROXY", "socks5://ignored:3"}, {"all_proxy", ""}};
  auto r = read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->userAvailable);
  EXPECT_EQ(r->userProxy, "http=http://h:1;https=http://s:2;socks5://ignored:3");
  EXPECT_EQ(r->userBypass, "local");
  EXPECT_EQ(r->defaultAccess, platform::systemProxyNoProxy);

  env = {{"http_proxy", "http://user:secret@h:1"}};
  auto facts = projectSystemProxy(*read());
  ASSERT_TRUE(facts);
  // The "@" makes the manual text unparsable, so the facts say that a proxy is configured without
  // repeating it.
  EXPECT_FALSE(facts->currentUser.manualParsed);
  EXPECT_EQ(json::write(json::toValue(*facts)).find("secret"), std::string::npos);
}

TEST_F(LinuxSystemProxy, MachineEnvironmentFile) {
  writeFile("environment", "# proxies\nexport http_proxy=\"http://m:8080/\"\nno_proxy='x'\nPATH=/usr/bin\n");
  auto r = read();
  ASSERT_TRUE(r) << r.error().message();
  // env is empty and there is no desktop database, so the user side is unavailable and the file
  // feeds the machine default. "export", both kinds of quotes and the trailing slash are stripped.
  EXPECT_FALSE(r->userAvailable);
  EXPECT_EQ(r->defaultAccess, platform::systemProxyNamedProxy);
  EXPECT_EQ(r->defaultProxy, "http=http://m:8080");
  EXPECT_EQ(r->defaultBypass, "x");
  // Each bad file refuses the whole read: a line without "=", a value one character longer than
  // the 8192 that systemProxyManual takes, and a byte outside ASCII.
  for (const std::string& bad : {std::string("no equals sign\n"), std::string("http_proxy=") + std::string(8193, 'a'),
                                 std::string("http_proxy=\xFF\n")}) {
    writeFile("environment", bad);
    auto refused = read();
    ASSERT_FALSE(refused);
    EXPECT_EQ(findApiError(refused.error())->Code, "system_proxy_unverified");
  }
}

TEST_F(LinuxSystemProxy, DesktopSettingsDatabase) {
  struct Case {
    const char* name;
    std::string keyfile;
    bool available;
    std::string proxy;
    std::string pac;
    bool autoDetect;
    std::string bypass;
  } cases[] = {
      {"no mode", "[system/proxy/http]\nhost='h'\n", false, "", "", false, ""},
      {"none", "[system/proxy]\nmode='none'\n", true, "", "", false, ""},
      {"manual", "[system/proxy]\nmode='manual'\nignore-hosts=['a', 'b']\n[system/proxy/http]\nhost='h'\n"
                 "[system/proxy/socks]\nhost='s'\nport=1080\n",
       true, "http=h:8080;socks5://s:1080", "", false, "a;b"},
      {"manual default bypass", "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='t'\nport=443\n", true,
       "https=t:443", "", false, "localhost;127.0.0.0/8;::1"},
      {"script", "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/x.pac'\n", true, "", "http://wpad/x.pac",
       false, ""},
      {"auto-detection", "[system/proxy]\nmode='auto'\n", true, "", "", true, ""},
  };
  // env stays empty through the loop, or it could hide the desktop settings. A host without a mode
  // leaves the user unavailable, http without a port gets 8080, and a missing ignore-hosts is
  // replaced by a list of local addresses.
  for (const Case& c : cases) {
    writeDconf(c.keyfile);
    auto r = read();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->userAvailable, c.available) << c.name;
    EXPECT_EQ(r->userProxy, c.proxy) << c.name;
    EXPECT_EQ(r->pac, c.pac) << c.name;
    EXPECT_EQ(r->autoDetect, c.autoDetect) << c.name;
    EXPECT_EQ(r->userBypass, c.bypass) << c.name;
  }
  // A value of the wrong type, and a file that is not a database.
  writeDconf("[system/proxy]\nmode=3\n");
  // Both cases refuse the read, unlike a database that merely lacks a mode, which reports an
  // unavailable user.
  EXPECT_FALSE(read());
  writeFile("dconf/user", "not a database");
  EXPECT_FALSE(read());
  // The environment wins over the desktop.
  env = {{"no_proxy", "n"}};
  // dconf/user still holds the text that is no database, so this read succeeds without needing it.
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->userBypass, "n");
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

class SystemProxyReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    proxies = std::make_unique<ProxyService>(*manager);
  }
  void use(systemProxyReader::readFunc read) {
    // withRead refuses a reader that the proxy service doesn't hold, so the scripted one has to
    // replace the native one there, over the manager's own store.
    proxies->systemProxyReads = std::make_shared<systemProxyReader>(*proxies, *store, std::move(read));
  }
  // Members are destroyed in reverse order, so proxies goes before the manager it refers to.
  std::unique_ptr<Manager> manager;
  std::unique_ptr<ProxyService> proxies;
};

TEST_F(SystemProxyReaderTest, OneReadAtATimeAndAReleaseFailureBlocksForGood) {
  int reads = 0;
  bool failRelease = false;
  use([&](const Context&) -> Result<platform::nativeSystemProxy> {
    ++reads;
    if (failRelease) return fail(systemProxyReleaseFailure());
    platform::nativeSystemProxy raw;
    raw.defaultAccess = platform::systemProxyNoProxy;
    return raw;
  });
  systemProxyReader& reader = *proxies->systemProxyReads;
  // withRead holds no lock while its op runs, so the nested call gets a refusal instead of a
  // deadlock.
  auto outer = reader.withRead(Context::background(), [&](const Context& ctx) -> Result<void> {
    // A second read while this one runs is refused, not queued.
    auto inner = reader.withRead(Context::background(), [](const Context&) -> Result<void> { return {}; });
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_EQ(findApiError(inner.error())->Code, "system_proxy_unverified");
    }
    auto facts = reader.inspect(ctx);
    EXPECT_TRUE(facts);
    return {};
  });
  EXPECT_TRUE(outer);
  // From here inspect receives the release failure, passes it on and marks the reader as blocked.
  failRelease = true;
  EXPECT_FALSE(reader.withRead(Context::background(), [&](const Context& ctx) -> Result<void> {
    auto facts = reader.inspect(ctx);
    if (!facts) return fail(facts.error());
    return {};
  }));
  auto blocked = reader.withRead(Context::background(), [](const Context&) -> Result<void> { return {}; });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(findApiError(blocked.error())->Code, "system_proxy_unverified");
  EXPECT_EQ(reads, 2);
  // A blocked reader with no read running still closes at once.
  EXPECT_TRUE(systemProxyReadsClosing(proxies.get())->triggered());
}

}  // namespace
}  // namespace halvestra
