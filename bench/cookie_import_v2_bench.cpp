// The Cookie JSON v2 import family's figures, each beside its anchor in the same run, medians of
// five.
//   I0: a job of one new cookie on a profile of about 64 MiB made by a visible run (submit until
//       "commit_succeeded": plan, backup, the candidate through the browser and the exchange),
//       beside tar -cf - user-data | openssl enc -aes-256-ctr of that tree (the plan-and-backup
//       goal is <= 5x; the job now also publishes). The anchor neither proves nor compares
//       anything, so a floor that does the work the backup must do is measured too: the
//       encrypted archive written, then twice decrypted, extracted and hashed, and the live tree
//       hashed four times.
//   I1: GET of a list of 200 ended v2 jobs, beside sqlite3 selecting the same 200 rows with their
//       sealed columns (goal <= 50x).
//
//   cookie_import_v2_bench <halvestra-agent> [profile MiB]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/http_client.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 5;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

template <class Figure, class Anchor>
std::pair<double, double> interleaved(Figure figure, Anchor anchor) {
  figure();
  anchor();
  std::vector<double> agent, plain;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      agent.push_back(figure());
      plain.push_back(anchor());
    } else {
      plain.push_back(anchor());
      agent.push_back(figure());
    }
  }
  return {median(agent), median(plain)};
}

template <class F>
double timed(F f) {
  const auto t0 = Clock::now();
  f();
  return millis(Clock::now() - t0);
}

struct Bench {
  testing::HttpClient& http;
  std::string id;
  std::string userData;
  int key = 0;

  std::string body(const std::string& policy, const std::string& name) {
    testing::HttpResponse profile = apiCall(http, "GET", "/profiles/" + id);
    const std::string sha = trimmed(testing::shellOutput("sha256sum '" + userData + "/Default/Cookies' | cut -c1-64"));
    char requestKey[33];
    std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
    return R"({"version":1,"profileId":")" + id + R"(","requestKey":")" + requestKey + R"(","expectedUpdatedAt":")" +
           textMember(profile.body, "updatedAt") + R"(","expectedBrowserVersion":")" +
           textMember(profile.body, "browserVersion") + R"(","expectedCookieSHA256":")" + sha +
           R"(","confirm":true,"source":{"format":"halvestra.cookies","version":2,"scope":"selected-json-file",)"
           R"("sourceFormat":"halvestra-json","partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[)"
           R"({"domain":"127.0.0.1","includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,)"
           R"("expiresUnix":)" + std::to_string(unixNow() + 30 * 86400) + R"(,"name":")" + name +
           R"(","value":"bench","sameSite":"Lax"}]},"conflictPolicy":")" + policy + "\"}";
  }
  // Submits and waits until the job has ended in the state (and, where given, the stage) wanted.
  void run(const std::string& text, const std::string& want, const std::string& wantStage = "") {
    testing::HttpResponse r = apiCall(http, "POST", "/cookie-json-v2-import-jobs", text);
    if (r.status != 202) throw std::runtime_error("the submission answered " + r.body);
    const std::string path = "/cookie-json-v2-import-jobs/" + textMember(r.body, "id");
    for (;;) {
      testing::HttpResponse job = apiCall(http, "GET", path);
      const std::string state = textMember(job.body, "state");
      if (state == want && (wantStage.empty() || textMember(job.body, "stage") == wantStage)) return;
      if (state != "queued" && state != "running" && state != want) throw std::runtime_error("the job ended " + job.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: cookie_import_v2_bench <halvestra-agent> [profile MiB]");
    const int megabytes = argc > 2 ? std::stoi(argv[2]) : 64;
    auto display = testing::XDisplay::start({});
    testing::CookiePages page;
    testing::TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    testing::HttpClient http(started.ready.port, started.ready.token);
    testing::HttpResponse created = apiCall(
        http, "POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + page.url() + "\"]}");
    if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
    Bench b{http, textMember(created.body, "id"), ""};
    b.userData = home.path() + "/Halvestra/profiles/" + b.id + "/user-data";
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + b.id + "/start"); r.status != 200) {
      throw std::runtime_error("the start answered " + r.body);
    }
    if (!page.waitImages(1)) throw std::runtime_error("the start page never arrived");
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + b.id + "/stop"); r.status != 200) {
      throw std::runtime_error("the stop answered " + r.body);
    }
    const auto used = std::stoll(trimmed(testing::shellOutput("du -sm '" + b.userData + "' | cut -f1")));
    if (used < megabytes) {
      shell("mkdir -p '" + b.userData + "/Default/bench-data' && cd '" + b.userData +
            "/Default/bench-data' && for i in $(seq 1 " + std::to_string(megabytes - used) +
            "); do head -c 1048576 /dev/urandom > f$i.bin; done");
    }

    // I0: each round a job with one new cookie, to its published end.
    int n = 0;
    testing::TempDir scratch;
    const std::string parent = fs::path(b.userData).parent_path().string();
    auto figure = [&] { return timed([&] { b.run(b.body("skip_existing", "c" + std::to_string(++n)), "succeeded", "commit_succeeded"); }); };
    auto anchor = [&] {
      return timed([&] {
        shell("tar -cf - -C '" + parent + "' user-data | openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench > /dev/null");
      });
    };
    auto [backup, tarEnc] = interleaved(figure, anchor);
    auto floorRun = [&] {
      return timed([&] {
        const std::string archive = scratch.path() + "/a.enc";
        const std::string out = scratch.path() + "/x";
        shell("tar -cf - -C '" + parent + "' user-data | openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench > '" +
              archive + "' && sync '" + archive + "'");
        for (int i = 0; i < 2; ++i) {
          shell("mkdir -p '" + out + "' && openssl enc -d -aes-256-ctr -pbkdf2 -pass pass:bench < '" + archive +
                "' | tar -xf - -C '" + out + "' && find '" + out + "' -type f -print0 | xargs -0 sha256sum > /dev/null" +
                " && rm -rf '" + out + "'");
        }
        for (int i = 0; i < 4; ++i) {
          shell("find '" + b.userData + "' -type f -print0 | xargs -0 sha256sum > /dev/null");
        }
        shell("rm -f '" + archive + "'");
      });
    };
    auto [backupAgain, floor] = interleaved(figure, floorRun);
    std::printf("I0 one-cookie job of a %d MiB profile: %.1f ms beside tar|openssl enc %.1f ms (%.2fx, goal <= 5x); "
                "%.1f ms beside the floor (archive, two proofs, four walks) %.1f ms (%.2fx)\n",
                megabytes, backup, tarEnc, backup / tarEnc, backupAgain, floor, backupAgain / floor);

    // I1: 200 ended jobs (each a no-op: every key already present), then the list.
    for (int i = 0; i < 200; ++i) b.run(b.body("skip_existing", "run"), "no_op");
    const std::string db = home.path() + "/Halvestra/metadata.sqlite";
    auto list = [&] {
      return timed([&] {
        testing::HttpResponse r = apiCall(http, "GET", "/cookie-json-v2-import-jobs?limit=200");
        if (r.status != 200) throw std::runtime_error("the list answered " + r.body);
      });
    };
    auto select = [&] {
      return timed([&] {
        shell("sqlite3 '" + db +
              "' \"SELECT id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,finished_at,"
              "request_fingerprint,plan_receipt,payload FROM cookie_import_jobs WHERE input_version=2 AND "
              "state='no_op' ORDER BY created_at DESC,id DESC LIMIT 200\" > /dev/null");
      });
    };
    auto [listed, selected] = interleaved(list, select);
    std::printf("I1 GET of 200 ended v2 jobs: %.1f ms; sqlite3 of the same rows %.1f ms (%.2fx, goal <= 50x)\n", listed,
                selected, listed / selected);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_import_v2_bench: %s\n", e.what());
    return 1;
  }
}
