// The original restore of 3 and of 10 targets, medians of 5: thirteen profiles whose cookie
// stores visible runs of Debian's Chromium made get a 3-target and a 10-target publication
// through the agent's routes, each left awaiting clean-up with every target published, as a cut
// publication is found after the next start. Each run puts the data root back as it was and
// times one recovery (preparation, insert, arming, worker) with the agent's own code, then puts
// it back again and times the profile data restore job of the same snapshots, target after
// target. Goals: 10 targets within 30 s, at most 8 times the restore job. The recovery must prove
// the whole recovery again before every step, and no proof is kept from one check to the next:
// a floor does that work as concurrently as it can be done, the restore job of the same
// snapshots plus, for each of the run's 11 checks a target and 2 more, the browser executable's
// SHA-256 side by side with every target's archive decrypted and verified and its tree hashed.
//
//   batch_recovery_restore_bench <path of halvestra-agent> <path of halvestra-job>
#include <stdlib.h>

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
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/profiles.h"
#include "internal/base/parallel.h"
#include "profiledata/snapshot.h"
#include "internal/base/codec.h"
#include "internal/platform/job.h"
#include "profiledata/snapshot_restore.h"
#include "tests/support/batch_recovery_drive.h"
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

using Agent = RunningAgent;

Agent startOn(const std::string& program, const std::string& home, const std::string& display) {
  return runAgent(program, home, {{"DISPLAY", display}});
}

struct CutTarget {
  Profile profile;
  std::optional<ProfileRuntimeVersion> runtime;
  std::string snapshot;
};

struct CutPublication {
  std::string task;
  std::vector<CutTarget> targets;
};

// The proofs every check of the recovery repeats, done side by side: the held executable read
// once, every target's archive decrypted and verified against its manifest, every tree hashed.
double checksFloor(const std::string& root, const std::vector<CutTarget>& targets) {
  auto held = holdBrowserExecutable(kChromium);
  if (!held) throw std::runtime_error(held.error().message());
  std::vector<SnapshotManifestRead> reads;
  for (const CutTarget& t : targets) {
    auto read = readSnapshotManifest(root, t.profile.id, t.snapshot);
    if (!read) throw std::runtime_error(read.error().message());
    reads.push_back(std::move(*read));
  }
  const size_t n = targets.size();
  const auto t0 = Clock::now();
  for (size_t check = 0; check < 11 * n + 2; ++check) {
    auto ran = parallelFor(Context::background(), n + 1, [&](size_t i) -> Result<void> {
      if (i == 0) {
        auto digest = currentCookieExecutableDigest(**held);
        if (!digest) return fail(digest.error());
        return {};
      }
      const SnapshotManifestRead& read = reads[i - 1];
      SnapshotTreeMap tree;
      if (auto v = verifySnapshotArchiveWithTree(Context::background(), read.archivePath, read.key.bytes(), nullptr,
                                                 &tree, read.manifest);
          !v)
        return v;
      const std::string dir = root + "/profiles/" + targets[i - 1].profile.id + "/user-data";
      auto live = cookiePublicationTree(Context::background(), dir);
      if (!live) return fail(live.error());
      return {};
    });
    if (!ran) throw std::runtime_error("floor: " + ran.error().message());
  }
  return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: batch_recovery_restore_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    auto display = XDisplay::start({});
    CookiePages pages(true);
    TempDir home, work;
    const std::string root = home.path() + "/Halvestra";
    // This process seals and opens as the agent's user.
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");

    const std::vector<size_t> sizes = {3, 10};
    std::vector<std::pair<std::string, int64_t>> profiles;
    std::vector<std::string> tasks;
    {
      Agent a = startOn(argv[1], home.path(), display->display());
      for (int i = 0; i < 13; ++i) {
        HttpResponse made = a.call("POST", "/profiles",
                                   R"({"name":"bench","browser":"chrome","startUrls":[")" + pages.url() + "\"]}");
        if (made.status != 201) throw std::runtime_error("create profile: " + made.body);
        const auto body = json::parse(made.body);
        const std::string id = textMember(made.body, "id");
        profiles.emplace_back(id, body ? body->find("data")->find("number")->asInt64().value_or(0) : 0);
        if (a.call("POST", "/profiles/" + id + "/start").status != 200) throw std::runtime_error("start failed");
        if (!pages.waitImages(i + 1)) throw std::runtime_error("the cookie page never arrived");
        const auto shown = std::chrono::steady_clock::now() + 60s;
        while (a.call("GET", "/window-layout/owned/" + id).status != 200 && std::chrono::steady_clock::now() < shown) {
          std::this_thread::sleep_for(50ms);
        }
        if (a.call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");
      }
      const std::string agentId = textMember(a.call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
      const std::string cookies = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tbench\n";
      size_t first = 0;
      int serial = 0;
      for (size_t n : sizes) {
        const std::string dir = work.join("zip-" + std::to_string(n));
        fs::create_directories(dir);
        std::string files;
        for (size_t i = first; i < first + n; ++i) {
          const std::string file = std::to_string(profiles[i].second) + ".txt";
          std::ofstream(dir + "/" + file, std::ios::binary) << cookies;
          files += " " + file;
        }
        first += n;
        shell("cd '" + dir + "' && python3 -c 'import sys, zipfile\n"
              "with zipfile.ZipFile(\"all.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
              "    [z.writestr(f, open(f).read()) for f in sys.argv[1:]]'" + files);
        std::ifstream in(dir + "/all.zip", std::ios::binary);
        const std::string zip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ++serial;
        const std::string key(32, static_cast<char>('0' + serial)), operation(32, static_cast<char>('a' + serial));
        const std::string confirm =
            R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
        HttpResponse up = a.call(
            "POST", "/cookie-batch-publication-sources",
            R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
                agentId + R"(","requestKey":")" + key + R"(","operationId":")" + operation +
                R"(","containerFormat":"zip","sourceName":"cookies.zip","sourceBase64":")" + base64Encode(zip) +
                R"(","sourceSHA256":")" + batchCookieSourceSHA(zip) + R"(",)" + confirm);
        if (up.status != 201) throw std::runtime_error("upload: " + up.body);
        HttpResponse created = a.call(
            "POST", "/cookie-batch-publication-tasks",
            R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" + key +
                R"(","agentInstanceId":")" + agentId + R"(","sourceCapabilityId":")" +
                textMember(up.body, "sourceCapabilityId") + R"(","operationId":")" + operation +
                R"(","sourceSHA256":")" + textMember(up.body, "sourceSHA256") +
                R"(","strategy":"replace_all_supported_records","missingAttributes":)"
                R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)" +
                confirm);
        if (created.status != 202) throw std::runtime_error("create: " + created.body);
        const auto until = std::chrono::steady_clock::now() + 10min;
        std::string state;
        for (;;) {
          state = textMember(a.call("GET", "/cookie-batch-publication-tasks/" + operation).body, "state");
          if ((state != "queued" && state != "running") || std::chrono::steady_clock::now() > until) break;
          std::this_thread::sleep_for(100ms);
        }
        if (state != "succeeded") throw std::runtime_error("publication ended " + state);
        tasks.push_back(operation);
      }
      a.stop();
    }

    // Each publication is left as the next start finds one cut after its last commit: awaiting
    // clean-up, every target published and not compensated.
    std::vector<CutPublication> groups;
    {
      installBatchCookiePublicationFamily();
      auto store = openStoreWithHooks(root);
      if (!store) throw std::runtime_error(store.error().text());
      for (const std::string& task : tasks) {
        auto cut = changeBatchPublicationTask(**store, task, "bench_publication_cut", [](batchPublicationTask& t) {
          auto& m = t.envelope.Metadata;
          for (auto& f : m.Targets) f.CleanupPending = true;
          m.State = "cleanup_pending";
          m.ErrorCode = std::string(batchPublicationTable.cleanupCode);
          m.FinishedAt.clear();
          return Result<void>{};
        });
        if (!cut) throw std::runtime_error("cut: " + cut.error().text());
        auto read = getBatchPublicationTask(**store, task);
        if (!read) throw std::runtime_error(read.error().text());
        CutPublication g{task, {}};
        for (const auto& f : read->envelope.Metadata.Targets) {
          auto p = getProfile(**store, f.ProfileID);
          auto v = profileRuntimeVersion(**store, f.ProfileID);
          if (!p || !v) throw std::runtime_error("profile");
          g.targets.push_back({*p, *v, f.SnapshotID});
        }
        read->clear();
        groups.push_back(std::move(g));
      }
      (*store)->close();
    }
    const std::string pristine = work.join("pristine");
    shell("cp -a '" + root + "' '" + pristine + "'");
    const auto putBack = [&] { shell("rm -rf '" + root + "' && cp -a '" + pristine + "' '" + root + "'"); };

    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<double> restores, jobs, floors;
      int completed = 0;
      for (int run = 0; run < kRuns; ++run) {
        putBack();
        const BatchRecoveryDrive out = driveBatchRecovery(root, groups[g].task);
        if (out.status != 0 || !out.line.starts_with("cleanup_pending ")) throw std::runtime_error("recovery: " + out.line);
        // A restore that outlived its 120-second window ends without Completed; it is timed all the same.
        if (out.line.starts_with("cleanup_pending 1 1 ")) ++completed;
        restores.push_back(seconds(out.took));
        putBack();
        const auto t0 = Clock::now();
        for (const CutTarget& t : groups[g].targets) {
          auto job = restoreSnapshotCore(Context::background(), root, t.runtime, t.snapshot, t.profile);
          if (job.error) throw std::runtime_error("restore job: " + job.error->text());
        }
        jobs.push_back(seconds(Clock::now() - t0));
        floors.push_back(jobs.back() + checksFloor(root, groups[g].targets));
      }
      const double r = median(restores), j = median(jobs), f = median(floors);
      std::printf("original restore of %zu targets: %.2f s, %d of %d completed in their window (goal for 10: < 30 s); "
                  "profile data restore job of the same snapshots: %.2f s; ratio %.2fx (goal <= 8x)\n",
                  sizes[g], r, completed, kRuns, j, r / j);
      std::printf("original restore of %zu targets: %.2f s; floor (the restore job + %zu checks, each the executable's "
                  "SHA-256 beside every archive verified and every tree hashed) %.2f s; ratio %.2fx\n",
                  sizes[g], r, 11 * sizes[g] + 2, f, r / f);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_recovery_restore_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
