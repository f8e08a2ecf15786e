// The extension inventory beside jq reading the same files, medians of 5:
// - the inventory itself (the service's operation in this process) over 100 listed extensions
//   with manifests of 262,144 bytes and a Preferences of 8 MiB, beside one `jq empty` over the
//   same 101 files; goal under 5 s and at most 6 times the anchor;
// - the route of the started agent with seven such extensions, beside `jq empty` run 31 times
//   over those seven manifests (the passes the inventory makes over each); goal at most 0.5 times.
//
//   extension_bench <path of halvestra-agent>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/profiles.h"
#include "core/store.h"
#include "extensions/extension_service.h"
#include "runtime/manager.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 5;

std::string idOf(int i) {
  std::string id(32, 'a');
  id[30] = static_cast<char>('a' + i / 16);
  id[31] = static_cast<char>('a' + i % 16);
  return id;
}

// A manifest of exactly 262,144 bytes: name, version, a few declarations and one unread member
// of 9,000 short strings and a long one (within the skip's 10,000 elements), which every pass
// still reads and checks.
std::string bigManifest(int i) {
  std::string m = R"({"name":"Extension )" + std::to_string(i) +
                  R"(","version":"1.0.0","manifest_version":3,"permissions":["storage","tabs"],)"
                  R"("content_scripts":[{"matches":["https://*/*"],"js":["c.js"]}],"zz":[)";
  for (int k = 0; k < 9000; ++k) m += "\"" + std::string(22, 'z') + "\",";
  const std::string tail = "\"]}";
  m += "\"" + std::string(262144 - m.size() - 1 - tail.size(), 'y');
  return m + tail;
}

// Writes n listed extensions and a Preferences padded to prefsBytes (0: unpadded); returns the
// files for the anchor.
std::vector<std::string> writeProfile(const std::string& userData, int n, size_t prefsBytes) {
  std::vector<std::string> files;
  std::string settings;
  for (int i = 0; i < n; ++i) {
    const std::string id = idOf(i);
    settings += (i ? "," : "") + std::string("\"") + id + R"(":{"path":")" + id + R"(/1.0.0_0","state":1})";
    const std::string dir = userData + "/Default/Extensions/" + id + "/1.0.0_0";
    fs::create_directories(dir);
    std::ofstream(dir + "/manifest.json", std::ios::binary) << bigManifest(i);
    files.push_back(dir + "/manifest.json");
  }
  std::string prefs = R"({"extensions":{"settings":{)" + settings + R"(}},"pad":")";
  if (prefsBytes > prefs.size() + 2) prefs += std::string(prefsBytes - prefs.size() - 2, 'p');
  prefs += "\"}";
  std::ofstream(userData + "/Default/Preferences", std::ios::binary) << prefs;
  files.insert(files.begin(), userData + "/Default/Preferences");
  return files;
}

std::string jqEmpty(const std::vector<std::string>& files) {
  std::string cmd = "jq empty";
  for (const auto& f : files) cmd += " '" + f + "'";
  return cmd + " > /dev/null";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <halvestra-agent>\n", argv[0]);
    return 2;
  }
  try {
    {
      TempDir root;
      auto store = openStoreWithHooks(root.path());
      if (!store) throw std::runtime_error(store.error().message());
      Manager manager(**store, root.path());
      ExtensionService service(manager);
      ProfileInput in;
      in.name = "bench";
      in.browser = "chrome";
      auto profile = saveProfile(**store, "", in);
      if (!profile) throw std::runtime_error(profile.error().message());
      const std::string userData = root.path() + "/profiles/" + profile->id + "/user-data";
      const auto files = writeProfile(userData, 100, 8388608);
      std::vector<double> inventory, anchor;
      for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        auto inv = service.inspectChromeExtensionInventory(Context::background(), profile->id);
        inventory.push_back(seconds(Clock::now() - t0));
        if (!inv || inv->listedCount != 100) throw std::runtime_error("inventory refused the profile");
        const auto a0 = Clock::now();
        shell(jqEmpty(files));
        anchor.push_back(seconds(Clock::now() - a0));
      }
      const double r = median(inventory), a = median(anchor);
      std::printf("extension inventory, 100 manifests of 256 KiB + 8 MiB Preferences: %.3f s   anchor jq empty: "
                  "%.3f s   ratio %.2f   goal < 5 s and <= 6x\n",
                  r, a, r / a);
      (*store)->close();
    }
    {
      TempDir home;
      StartedAgent started = startAgent(argv[1], home.path());
      HttpClient http(started.ready.port, started.ready.token);
      const std::string profile = createProfile(http, "chrome");
      const std::string userData = home.path() + "/Halvestra/profiles/" + profile + "/user-data";
      auto files = writeProfile(userData, 7, 0);
      files.erase(files.begin());
      std::string jq31;
      for (int k = 0; k < 31; ++k) jq31 += (k ? " && " : "") + jqEmpty(files);
      const std::string target = "/local/v1/profiles/" + profile + "/extensions/inventory";
      std::vector<double> route, anchor;
      for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        HttpResponse r = http.request("GET", target);
        route.push_back(seconds(Clock::now() - t0));
        if (r.status != 200) throw std::runtime_error("inventory answered " + r.body.substr(0, 400));
        const auto a0 = Clock::now();
        shell(jq31);
        anchor.push_back(seconds(Clock::now() - a0));
      }
      started.process->sendSignal(SIGTERM);
      started.process->waitExit(std::chrono::seconds(60));
      const double r = median(route), a = median(anchor);
      std::printf("extension inventory route, 7 manifests of 256 KiB: %.3f s   anchor 31 x jq empty: %.3f s   "
                  "ratio %.2f   goal <= 0.5x\n",
                  r, a, r / a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extension_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
