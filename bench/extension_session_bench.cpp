// Controlled extension sessions of the started agent beside their anchors, medians of 5, each
// goal at most 1.5 times:
// - a preview of a folder of 1,024 files and 64 MiB beside `sha256sum` over those files and the
//   browser executable;
// - start to reply (launch, empty check, load, confirmation) on that folder beside
//   Chromium started by this program over the pipe with the same switches and
//   Extensions.loadUnpacked sent directly, and beside a floor that adds the re-proofs a start
//   must make (nine hashings of the folder and the executable);
// - a query beside one Extensions.getExtensions plus that `sha256sum`.
//
//   extension_session_bench <path of halvestra-agent> <path of halvestra-job>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "core/records.h"
#include "internal/platform/job.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 5;
const std::string kChromium = "/usr/lib/chromium/chromium";

// manifest.json and 1,023 more files beside it, 64 MiB in all: the root and 1,024 entries.
std::vector<std::string> writeFolder(const std::string& dir) {
  fs::create_directories(dir);
  const std::string manifest = R"({"manifest_version":3,"name":"Bench","version":"1.0"})";
  std::ofstream(dir + "/manifest.json") << manifest;
  std::vector<std::string> files{dir + "/manifest.json"};
  const int64_t rest = 67108864 - static_cast<int64_t>(manifest.size());
  const int64_t each = rest / 1023;
  std::string block(static_cast<size_t>(each + 1023), 'x');
  for (int i = 0; i < 1023; ++i) {
    const int64_t size = i == 1022 ? rest - each * 1022 : each;
    const std::string path = dir + "/f" + std::to_string(i) + ".bin";
    std::ofstream out(path, std::ios::binary);
    block[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    out.write(block.data(), size);
    files.push_back(path);
  }
  return files;
}

std::string quoted(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += " '" + f + "'";
  return out;
}

std::string member(const std::string& body, const std::string& name) { return textMember(body, name); }

std::string dataOf(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->find("data")) throw std::runtime_error("no data: " + body.substr(0, 300));
  return json::write(*v->find("data"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extension_session_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    auto display = XDisplay::start({});
    TempDir outside;
    const std::string folder = outside.path() + "/ext";
    const std::vector<std::string> files = writeFolder(folder);
    const std::string sums = "sha256sum" + quoted(files) + " '" + kChromium + "' > /dev/null";

    TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    HttpClient http(started.ready.port, started.ready.token);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      return apiCall(http, method, "/extension-sessions" + path, body);
    };
    const std::string profile = createProfile(http, "chrome");
    auto previewBody = [&](const std::string& dir) {
      return R"({"profileId":")" + profile + R"(","sourceDirectory":")" + dir + "\"}";
    };

    // Preview of the 64 MiB folder.
    std::vector<double> preview, previewAnchor;
    std::string last;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      HttpResponse r = call("POST", "/preview", previewBody(folder));
      preview.push_back(seconds(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("preview: " + r.body);
      const auto a0 = Clock::now();
      shell(sums);
      previewAnchor.push_back(seconds(Clock::now() - a0));
    }
    std::printf("extension session preview, 1,024 files of 64 MiB: %.3f s   anchor sha256sum files + executable: "
                "%.3f s   ratio %.2f   goal <= 1.5x\n",
                median(preview), median(previewAnchor), median(preview) / median(previewAnchor));

    // Start to reply, then a query: five sessions (of the eight a run allows) on the same folder.
    const std::string pv = dataOf(call("POST", "/preview", previewBody(folder)).body);
    const std::string startBody = R"({"profileId":")" + profile + R"(","sourceDirectory":")" + folder +
                                  R"(","sourceSha256":")" + member(pv, "sourceSha256") + R"(","profileSha256":")" +
                                  member(pv, "profileSha256") + R"(","profileUpdatedAt":")" +
                                  member(pv, "profileUpdatedAt") + R"(","browserVersion":")" +
                                  member(pv, "browserVersion") + R"(","executableSha256":")" +
                                  member(pv, "executableSha256") + R"(","confirmExecution":true})";
    std::vector<double> start, query;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      HttpResponse r = call("POST", "", startBody);
      start.push_back(seconds(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("start: " + r.body);
      const std::string sid = member(r.body, "sessionId");
      const auto q0 = Clock::now();
      HttpResponse q = call("GET", "/" + sid);
      query.push_back(seconds(Clock::now() - q0));
      if (q.status != 200) throw std::runtime_error("query: " + q.body);
      if (call("POST", "/" + sid + "/close").status != 200) throw std::runtime_error("close");
    }
    started.process->sendSignal(SIGTERM);
    started.process->waitExit(std::chrono::seconds(60));

    // The anchors: the same browser over the pipe, started by this program on the same display.
    ::setenv("DISPLAY", display->display().c_str(), 1);
    std::vector<double> startAnchor, startFloor, queryAnchor;
    Profile plain;
    plain.browser = "chrome";
    for (int i = 0; i < kRuns; ++i) {
      TempDir dir;
      auto held = holdBrowserExecutable(kChromium);
      if (!held) throw std::runtime_error(held.error().message());
      std::vector<std::string> args = configuredLiveBrowserArgs(dir.path(), plain);
      args.emplace_back("--enable-unsafe-extension-debugging");
      const auto t0 = Clock::now();
      auto pipe = startOwnedBrowserPipe(**held, args);
      if (!pipe) throw std::runtime_error(pipe.error().message());
      json::Value params = json::Value::object();
      params.set("path", json::Value(folder));
      json::Value loaded;
      if (!(*pipe)->exchange(Context(), "Extensions.loadUnpacked", &params, &loaded)) {
        throw std::runtime_error("loadUnpacked");
      }
      startAnchor.push_back(seconds(Clock::now() - t0));
      // The floor adds the proofs a start must repeat: the folder and the executable hashed once
      // at the open, the source's verification and the executable's digest before the launch,
      // and at each of the seven validity checks of the empty check and the load.
      for (int k = 0; k < 9; ++k) shell(sums);
      startFloor.push_back(seconds(Clock::now() - t0));
      const auto q0 = Clock::now();
      json::Value list;
      if (!(*pipe)->exchange(Context(), "Extensions.getExtensions", nullptr, &list)) {
        throw std::runtime_error("getExtensions");
      }
      shell(sums);
      queryAnchor.push_back(seconds(Clock::now() - q0));
      (*pipe)->close();
    }
    std::printf("extension session start to reply: %.3f s   anchor pipe start + loadUnpacked: %.3f s   ratio %.2f   "
                "floor with nine sha256sum re-proofs: %.3f s   ratio %.2f   goal <= 1.5x\n",
                median(start), median(startAnchor), median(start) / median(startAnchor), median(startFloor),
                median(start) / median(startFloor));
    std::printf("extension session query: %.3f s   anchor getExtensions + sha256sum: %.3f s   ratio %.2f   "
                "goal <= 1.5x\n",
                median(query), median(queryAnchor), median(query) / median(queryAnchor));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extension_session_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
