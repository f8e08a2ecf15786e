// The inventory on what a real Chromium records: unpacked extensions written into the profile's
// Extensions folder (their ids derived from the manifests' keys) and one kept elsewhere are
// loaded by Debian's Chromium, headless, until its Preferences names them; Chromium is then
// ended with SIGTERM and the inventory must list the two inside the profile and count the rest
// as excluded. Refusals are shown on copies of what Chromium wrote.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/ids.h"
#include "extensions/extension_service.h"
#include "internal/base/codec.h"
#include "profiledata/profiledata_test_support.h"

extern char** environ;

namespace halvestra {
namespace {

namespace fs = std::filesystem;

struct KeyedExtension {
  std::string id;
  std::string key;  // base64 of the public key's DER form
};

// A fresh RSA key: the manifest's "key" and the id Chromium derives from it (the first 16 bytes
// of its SHA-256, each hexadecimal digit written as a letter from "a" to "p").
KeyedExtension keyedExtension() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  KeyedExtension out;
  for (int i = 0; i < 16; ++i) {
    out.id += static_cast<char>('a' + (digest[i] >> 4));
    out.id += static_cast<char>('a' + (digest[i] & 15));
  }
  out.key = base64Encode(bytes);
  return out;
}

class ChromiumExtensionInventoryTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    service = std::make_unique<ExtensionService>(*manager);
  }

  static std::string manifest(const KeyedExtension& k, const std::string& name) {
    return R"({"manifest_version":3,"name":")" + name + R"(","version":"1.0.0","key":")" + k.key +
           R"(","description":"__MSG_d__","permissions":["storage"],"host_permissions":["https://e.test/*"],)"
           R"("action":{"default_title":"T"},"default_locale":"en"})";
  }
  static void writeUnpacked(const std::string& dir, const std::string& manifestText) {
    put(dir + "/manifest.json", manifestText);
    put(dir + "/_locales/en/messages.json", R"({"d":{"message":"D"}})");
  }

  // Runs Chromium headless on the user-data with the unpacked extensions until Preferences names
  // every id, then ends it with SIGTERM and waits for the whole process group.
  void runChromium(const std::string& userDataDir, const std::vector<std::string>& dirs,
                   const std::vector<std::string>& ids) {
    fs::create_directories(userDataDir + "/Default");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (userDataDir + "/Default").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    std::string load;
    for (const auto& d : dirs) load += (load.empty() ? "" : ",") + d;
    std::vector<std::string> args = {"/usr/lib/chromium/chromium", "--headless=new", "--user-data-dir=" + userDataDir,
                                     "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--load-extension=" + load};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    auto named = [&] {
      const std::string prefs = get(userDataDir + "/Default/Preferences");
      for (const auto& id : ids) {
        if (prefs.find("\"" + id + "\"") == std::string::npos) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!named() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char buf[4096];
        (void)::read(watch, buf, sizeof buf);
      }
    }
    ::close(watch);
    EXPECT_TRUE(named()) << "Preferences never named the extensions";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);
  }

  std::unique_ptr<ExtensionService> service;
};

TEST_F(ChromiumExtensionInventoryTest, ListsWhatChromiumRegisteredInsideTheProfile) {
  Profile p = createProfile("chrome");
  const std::string ud = userData(p.id);
  const KeyedExtension one = keyedExtension(), two = keyedExtension(), outside = keyedExtension();
  const std::string dirOne = ud + "/Default/Extensions/" + one.id + "/1.0.0";
  const std::string dirTwo = ud + "/Default/Extensions/" + two.id + "/1.0.0";
  const std::string dirOutside = root.path() + "/elsewhere/ext";
  writeUnpacked(dirOne, manifest(one, "One"));
  writeUnpacked(dirTwo, manifest(two, "Two"));
  writeUnpacked(dirOutside, manifest(outside, "Outside"));
  runChromium(ud, {dirOne, dirTwo, dirOutside}, {one.id, two.id, outside.id});

  auto inv = service->inspectChromeExtensionInventory(Context::background(), p.id);
  ASSERT_TRUE(inv) << messageOf(inv.error()) << "\n" << get(ud + "/Default/Preferences");
  EXPECT_TRUE(inv->profileDataPresent);
  EXPECT_EQ(inv->listedCount, 2);
  EXPECT_GE(inv->excludedCount, 1);  // the one kept elsewhere, and Chromium's own components
  EXPECT_EQ(inv->registeredCount, inv->listedCount + inv->excludedCount);
  std::vector<std::string> ids;
  for (const auto& item : inv->items) {
    ids.push_back(item.id);
    EXPECT_EQ(item.preferenceState, "unresolved");  // Chromium writes no state for these
    EXPECT_EQ(item.manifest.descriptionStatus, "localized_unresolved");
    EXPECT_EQ(item.manifest.declarations.permissions.values, std::vector<std::string>{"storage"});
    EXPECT_TRUE(item.key.manifestKeyPresent);
    EXPECT_EQ(item.actionTitles.actionDefaultTitle, "T");
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {one.id, two.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  // Refusals, each on a copy of what Chromium left.
  struct Case {
    std::string name;
    std::function<void(const std::string& copy)> change;
  };
  const std::vector<Case> cases = {
      {"manifest version changed",
       [&](const std::string& copy) {
         const std::string m = copy + "/Default/Extensions/" + one.id + "/1.0.0/manifest.json";
         std::string text = get(m);
         text.replace(text.find("\"1.0.0\""), 7, "\"1.0.1\"");
         put(m, text);
       }},
      {"manifest with a second name",
       [&](const std::string& copy) {
         fs::create_hard_link(copy + "/Default/Extensions/" + two.id + "/1.0.0/manifest.json", copy + "/second");
       }},
      {"version directory gone", [&](const std::string& copy) { fs::remove_all(copy + "/Default/Extensions/" + one.id); }},
      {"Preferences with a byte-order mark",
       [&](const std::string& copy) {
         put(copy + "/Default/Preferences", "\xEF\xBB\xBF" + get(copy + "/Default/Preferences"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile q = createProfile("chrome");
    fs::create_directories(fs::path(userData(q.id)).parent_path());
    fs::copy(ud, userData(q.id), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.change(userData(q.id));
    auto refused = service->inspectChromeExtensionInventory(Context::background(), q.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(findApiError(refused.error())->Code, "extensions_inventory_unverified");
  }
}

}  // namespace
}  // namespace halvestra
