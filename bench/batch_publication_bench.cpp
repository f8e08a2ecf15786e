// Figures of the public batch publication front, medians of 5, in one run:
//   - upload-to-201 (POST /local/v1/cookie-batch-publication-sources until its receipt) of a
//     container for 1, 10 and 35 profiles whose cookie stores visible runs of Debian's Chromium
//     made, beside an anchor of `sha256sum` over the targets' trees and the executable four times
//     plus one browser proof a target (goal at 10 targets <= 1.0x; 35 targets within 22 s, well
//     inside the server's 45-second write window), and beside a floor that does what the
//     registration must, the targets side by side: per target one browser proof and, for the
//     binding, the two checks of the registration, the retain and the reply's confirmation, one
//     SHA-256 of the whole executable and of every file of every tree;
//   - the latency of the profile list (GET /local/v1/profiles) while a preview of a 10-target
//     source is in flight (goal <= 100 ms).
//
// An agent process admits eight uploads, so each size runs on an agent of its own over the same
// data root.
//
//   batch_publication_bench <path of halvestra-agent> <path of halvestra-job>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_trust.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "browsers/held_executable.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/codec.h"
#include "internal/base/parallel.h"
#include "internal/platform/job.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::testing;
using namespace halvestra::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string hexId(int n, char kind) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%c%031x", kind, n);
  return buf;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Agent : RunningAgent {
  std::string id;
};

Agent startOn(const std::string& program, const std::string& home, const std::string& display) {
  Agent a{runAgent(program, home, {{"DISPLAY", display}}), ""};
  HttpResponse r = a.call("GET", "/cookie-batch-publication-agent");
  if (r.status != 200) throw std::runtime_error("agent: " + r.body);
  a.id = textMember(r.body, "agentInstanceId");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: batch_publication_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    auto display = XDisplay::start({});
    CookiePages pages(true);
    TempDir home;
    TempDir work;
    const std::string dataRoot = home.path() + "/Halvestra";

    // Thirty-five profiles (the most one publication takes), each run visibly once on the cookie
    // page and stopped.
    constexpr int kProfiles = 35;
    std::vector<std::pair<std::string, int64_t>> profiles;
    {
      Agent a = startOn(argv[1], home.path(), display->display());
      for (int i = 0; i < kProfiles; ++i) {
        HttpResponse made = a.call("POST", "/profiles",
                                   R"({"name":"bench","browser":"chrome","startUrls":[")" + pages.url() + "\"]}");
        if (made.status != 201) throw std::runtime_error("create profile: " + made.body);
        const std::string id = textMember(made.body, "id");
        const auto body = json::parse(made.body);
        const int64_t number = body ? body->find("data")->find("number")->asInt64().value_or(0) : 0;
        HttpResponse s = a.call("POST", "/profiles/" + id + "/start");
        if (s.status != 200) throw std::runtime_error("start: " + s.body);
        if (!pages.waitImages(i + 1)) throw std::runtime_error("the cookie page never arrived");
        const auto shown = std::chrono::steady_clock::now() + 60s;
        while (a.call("GET", "/window-layout/owned/" + id).status != 200 && std::chrono::steady_clock::now() < shown) {
          std::this_thread::sleep_for(50ms);
        }
        if (a.call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");
        profiles.emplace_back(id, number);
      }
      a.stop();
    }

    // The containers: one Netscape file for one target, a zip of files named by number beyond.
    const std::string cookieText = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tbench\n";
    auto containerOf = [&](size_t n, std::string& format, std::string& name) {
      if (n == 1) {
        format = "txt";
        name = std::to_string(profiles[0].second) + ".txt";
        return cookieText;
      }
      const std::string dir = work.join("zip-" + std::to_string(n));
      fs::create_directories(dir);
      std::string files;
      for (size_t i = 0; i < n; ++i) {
        const std::string file = std::to_string(profiles[i].second) + ".txt";
        std::ofstream(dir + "/" + file, std::ios::binary) << cookieText;
        files += " " + file;
      }
      // Python's zipfile writes the plain deflated entries the container reader takes.
      shell("cd '" + dir + "' && rm -f all.zip && python3 -c 'import sys, zipfile\n"
            "with zipfile.ZipFile(\"all.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
            "    [z.writestr(f, open(f).read()) for f in sys.argv[1:]]'" + files);
      format = "zip";
      name = "cookies.zip";
      return readFile(dir + "/all.zip");
    };
    int serial = 0;
    auto uploadBody = [&](const Agent& a, const std::string& format, const std::string& name,
                          const std::string& bytes, std::string& key, std::string& operation) {
      ++serial;
      key = hexId(serial, 'a');
      operation = hexId(serial, 'b');
      return R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
             a.id + R"(","requestKey":")" + key + R"(","operationId":")" + operation + R"(","containerFormat":")" +
             format + R"(","sourceName":")" + name + R"(","sourceBase64":")" + base64Encode(bytes) +
             R"(","sourceSHA256":")" + batchCookieSourceSHA(bytes) +
             R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
    };
    auto retire = [&](Agent& a, const std::string& receipt, const std::string& key, const std::string& operation) {
      const std::string source = textMember(receipt, "sourceCapabilityId");
      const std::string body =
          R"({"format":"halvestra.local-cookie-batch-publication-source-retire-request","version":1,"agentInstanceId":")" +
          a.id + R"(","sourceCapabilityId":")" + source + R"(","requestKey":")" + key + R"(","operationId":")" +
          operation + R"("})";
      HttpResponse r = a.call("POST", "/cookie-batch-publication-sources/" + source + "/retire", body);
      if (r.status != 200) throw std::runtime_error("retire: " + r.body);
    };

    // What the anchor and the floor hash: every file of the first n trees.
    auto treeFiles = [&](size_t n) {
      std::string list = work.join("files-" + std::to_string(n));
      std::ofstream out(list);
      for (size_t i = 0; i < n; ++i) {
        for (const auto& e : fs::recursive_directory_iterator(dataRoot + "/profiles/" + profiles[i].first + "/user-data")) {
          if (e.is_regular_file() && !e.is_symlink()) out << e.path().string() << '\0';
        }
      }
      return list;
    };
    auto proof = [&] {
      auto held = holdBrowserExecutable(kChromium);
      if (!held) throw std::runtime_error(held.error().message());
      auto proven = inspectTrustedBrowser(Context::background(), kChromium, "chrome");
      if (!proven) throw std::runtime_error(proven.error().message());
      return std::move(*held);
    };

    for (size_t n : {size_t(1), size_t(10), size_t(kProfiles)}) {
      std::string format, name;
      const std::string bytes = containerOf(n, format, name);
      const std::string list = treeFiles(n);
      Agent a = startOn(argv[1], home.path(), display->display());
      std::vector<double> uploads, anchors, floors;
      for (int run = 0; run < kRuns; ++run) {
        std::string key, operation;
        const std::string body = uploadBody(a, format, name, bytes, key, operation);
        auto t0 = Clock::now();
        // Many targets may take longer than the client's usual 30 seconds.
        HttpResponse r;
        try {
          r = a.http->request("POST", "/local/v1/cookie-batch-publication-sources",
                              {{"Content-Type", "application/json"}}, body, 120s);
        } catch (const std::exception& e) {
          // The server ends a reply it could not write within its window; the figure is the
          // time until then, and the size is not measured further.
          std::printf("upload to 201, %2zu targets   no reply: %s after %.1f ms\n", n, e.what(),
                      millis(Clock::now() - t0));
          break;
        }
        uploads.push_back(millis(Clock::now() - t0));
        if (r.status != 201) throw std::runtime_error("upload of " + std::to_string(n) + ": " + r.body);
        retire(a, r.body, key, operation);

        t0 = Clock::now();
        for (int pass = 0; pass < 4; ++pass) {
          shell("xargs -0 sha256sum < '" + list + "' > /dev/null && sha256sum " + kChromium + " > /dev/null");
        }
        for (size_t i = 0; i < n; ++i) (void)proof();
        anchors.push_back(millis(Clock::now() - t0));

        t0 = Clock::now();
        std::vector<std::shared_ptr<HeldExecutable>> held(n);
        auto proven = parallelFor(
            Context::background(), n,
            [&](size_t i) -> Result<void> {
              held[i] = proof();
              return {};
            },
            ParallelLimits{4, 0, {}});
        if (!proven) throw std::runtime_error("floor proof failed");
        for (int pass = 0; pass < 5; ++pass) {
          auto digest = currentCookieExecutableDigest(*held[0]);
          auto trees = parallelFor(Context::background(), n, [&](size_t i) -> Result<void> {
            auto tree = cookiePublicationTree(Context::background(),
                                              dataRoot + "/profiles/" + profiles[i].first + "/user-data");
            if (!tree) return fail(tree.error());
            return {};
          });
          if (!digest || !trees) throw std::runtime_error("floor digest failed");
        }
        floors.push_back(millis(Clock::now() - t0));
      }

      if (n == 10) {
        // The profile list while a preview of the 10-target source runs.
        std::string key, operation;
        HttpResponse r = a.call("POST", "/cookie-batch-publication-sources", uploadBody(a, format, name, bytes, key, operation));
        if (r.status != 201) throw std::runtime_error("upload for the preview: " + r.body);
        const std::string source = textMember(r.body, "sourceCapabilityId");
        HttpClient lister(a.started.ready.port, a.started.ready.token);
        std::vector<double> lists, previews;
        for (int run = 0; run < kRuns; ++run) {
          std::atomic<bool> previewing{true};
          std::thread preview([&] {
            HttpClient own(a.started.ready.port, a.started.ready.token);
            const auto t0 = Clock::now();
            HttpResponse p = apiCall(own, "GET", "/cookie-batch-publication-sources/" + source);
            previews.push_back(millis(Clock::now() - t0));
            previewing = false;
            if (p.status != 200) std::fprintf(stderr, "preview: %s\n", p.body.c_str());
          });
          std::vector<double> during;
          while (previewing) {
            const auto t0 = Clock::now();
            HttpResponse l = apiCall(lister, "GET", "/profiles");
            if (previewing) during.push_back(millis(Clock::now() - t0));
            if (l.status != 200) throw std::runtime_error("list: " + l.body);
          }
          preview.join();
          if (!during.empty()) lists.push_back(*std::max_element(during.begin(), during.end()));
        }
        retire(a, r.body, key, operation);
        std::printf("profile list during a 10-target preview   slowest %8.1f ms (median of %zu previews, each %8.1f ms)   "
                    "(goal <= 100 ms)\n",
                    lists.empty() ? 0.0 : median(lists), lists.size(), median(previews));
      }
      a.stop();

      if (uploads.empty()) continue;
      const double u = median(uploads), an = median(anchors), fl = median(floors);
      std::printf("upload to 201, %2zu targets   %8.1f ms   anchor (4x sha256sum of trees and executable + 1 proof a "
                  "target) %8.1f ms   %.2fx%s\n",
                  n, u, an, u / an, n == 10 ? " (goal <= 1.0x)" : "");
      std::printf("upload to 201, %2zu targets   %8.1f ms   floor (1 proof a target + 5x the executable's and every "
                  "tree's SHA-256, side by side) %8.1f ms   %.2fx%s%s",
                  n, u, fl, u / fl, n == size_t(kProfiles) ? "" : "\n",
                  n == size_t(kProfiles) ? (u <= 22000 ? "   (35 targets within 22 s: yes"
                                                       : "   (35 targets within 22 s: no")
                                         : "");
      if (n == size_t(kProfiles)) std::printf(", %u cores)\n", std::thread::hardware_concurrency());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_publication_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
