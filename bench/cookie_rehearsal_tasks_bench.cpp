// The persistent rehearsal tasks' figures, each beside its anchor in the same run, medians of
// three.
//   P0: a persistent rehearsal of 700 records of about 1 KiB through the route (submit until
//       "succeeded") on a profile of about 50 MiB made by a visible run, beside cp -a of its
//       user-data plus two headless sessions on the copy over the pipe, the first writing the
//       same batches and reading the store back, the second reading it again (goal <= 4x). The
//       anchor neither snapshots nor proves anything, so a floor that does the work the task
//       must do is measured too: the tree encrypted into an archive, the archive decrypted and
//       extracted into the copy, the same two sessions, and the live tree hashed before and after.
//   P1: the core's check on that profile (the permit opened again, the cookie database inspected,
//       the tree digest), beside find -type f -print0 | xargs -0 sha256sum over its files (goal
//       <= 1.5x).
//
//   cookie_rehearsal_tasks_bench <halvestra-agent> <halvestra-job> [profile MiB]
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "browsers/held_executable.h"
#include "cookies/rehearsal/persistent_rehearsal_batches.h"
#include "cookies/rehearsal/rehearsal_permits.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "internal/platform/job.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/http_client.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

// With the uncounted round, each interleaved run calls both sides four times. The route is
// measured against two anchors and so submits eight jobs in all.
constexpr int kRuns = 3;
constexpr int kRecords = 700;
const std::string kChromium = "/usr/lib/chromium/chromium";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives the elapsed milliseconds and drops what f returns. An exception passes straight through,
// so a failed round leaves no sample. Setup and cleanup that should not count belong outside the
// callable.
template <class F>
double timed(F f) {
  const auto t0 = Clock::now();
  f();
  return millis(Clock::now() - t0);
}

// Makes one uncounted call of each side, then lets them take turns at going first: the figure in
// rounds 0 and 2, the anchor in round 1. That spreads the benefit of a warm file cache over both.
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

// Time starts to run here, so this is called in the argument of the operation it limits: 60
// seconds for a pipe call, 120 for the tree digest.
Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// Failures become exceptions carrying the method's name, so the sessions below read as a plain
// sequence of steps and stop at the first one that fails.
void call(browserPipe& pipe, const std::string& method, const json::Value* params, json::Value* result = nullptr) {
  if (auto r = pipe.call(within(std::chrono::seconds(60)), method, params, result); !r) {
    throw std::runtime_error(method + ": " + r.error().message());
  }
}

// 700 host-only records of about 1 KiB; round r gets names of its own.
std::vector<nativePersistentCookie> records(int round) {
  std::vector<nativePersistentCookie> out;
  // 700 records over ten domains make 70 a site, which stays under that limit.
  for (int i = 0; i < kRecords; ++i) {
    nativePersistentCookie c;
    c.base.domain = "bench" + std::to_string(i % 10) + ".test";  // Chromium keeps at most 180 a site
    c.base.path = "/";
    c.base.secure = true;
    // Record 15 of round 2 is named r2c15. The index keeps names distinct within a round, the
    // round number keeps them distinct between rounds.
    c.base.name = "r" + std::to_string(round) + "c" + std::to_string(i);
    // The value takes 760 bytes, and the other fields bring the record towards 1 KiB. The letter
    // follows the index and wraps after 26, so records 1 and 27 are both filled with 'b'.
    c.base.value = std::string(760, static_cast<char>('a' + i % 26));
    c.base.expiresUnix = unixNow() + 30 * 86400;
    // Half a second past the whole-second expiry, so the fraction has to survive the trip. A half
    // is exact in binary, which means the sum is not rounded.
    c.expires = static_cast<double>(c.base.expiresUnix) + 0.5;
    // The document writes path, secure, priority, scheme and port as fixed text and does not read
    // them from the record. A change to these values has to be made in both places.
    c.priority = "Medium";
    c.scheme = "Secure";
    c.port = 443;
    out.push_back(std::move(c));
  }
  return out;
}

// Joins the JSON by hand without escaping. This works because records() puts nothing but letters,
// digits and dots into the domains, names and values; other characters would need json::write.
std::string document(const std::vector<nativePersistentCookie>& rs) {
  std::string cookies;
  for (const auto& c : rs) {
    cookies += (cookies.empty() ? "" : ",");
    // The expiry goes through json::write as a number, since std::to_string would print six
    // decimals for the double.
    cookies += R"({"domain":")" + c.base.domain + R"(","includeSubdomains":false,"path":"/","secure":true,)"
               R"("httpOnly":false,"expires":)" + json::write(json::Value(c.expires)) + R"(,"name":")" + c.base.name +
               R"(","value":")" + c.base.value +
               R"(","sameSite":"Lax","priority":"Medium","sourceScheme":"Secure","sourcePort":443,)"
               R"("partitionKey":{"partitioned":false,"topLevelSite":"","hasCrossSiteAncestor":false}})";
  }
  // The count follows the list, so a list of another length needs no change here. The fixed
  // duplicateCount of 0 relies on the names being distinct within a round.
  return R"({"format":"halvestra.persistent-cookies","version":1,"scope":"selected-json-file",)"
         R"("sourceFormat":"halvestra-persistent-json","partitioned":false,"cookieCount":)" +
         std::to_string(rs.size()) + R"(,"duplicateCount":0,"cookies":[)" + cookies + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <halvestra-agent> <halvestra-job> [profile MiB]\n", argv[0]);
    return 2;
  }
  const int megabytes = argc > 3 ? std::atoi(argv[3]) : 50;
  try {
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Stays in scope until the end of the run, as the sessions start their browsers from it again
    // and again. Failing here reports a missing Chromium before the agent is started.
    auto held = holdExecutable(kChromium);
    if (!held) throw std::runtime_error(held.error().message());
    auto display = testing::XDisplay::start({});
    testing::CookiePages page;
    testing::TempDir home;
    // The in-process permit of P1 is sealed under this run's own key.
    ::setenv("HOME", home.path().c_str(), 1);
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    testing::HttpClient http(started.ready.port, started.ready.token);
    testing::HttpResponse created = apiCall(
        http, "POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + page.url() + "\"]}");
    if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
    const std::string id = textMember(created.body, "id");
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/start"); r.status != 200) {
      throw std::runtime_error("the start answered " + r.body);
    }
    // The stop must not overtake the page: only after this wait has the visible run got as far as
    // loading it.
    if (!page.waitImages(1)) throw std::runtime_error("the start page never arrived");
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/stop"); r.status != 200) {
      throw std::runtime_error("the stop answered " + r.body);
    }
    const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
    // The floor archives from here, so the archive's top entry is user-data and not a long
    // absolute path.
    const std::string parent = fs::path(userData).parent_path().string();
    const auto used = std::stoll(trimmed(testing::shellOutput("du -sm '" + userData + "' | cut -f1")));
    // Only the shortfall is written: 20 MiB in use and 50 asked for gives 30 files. They hold
    // random bytes, which neither side can compress.
    if (used < megabytes) {
      shell("mkdir -p '" + userData + "/Default/bench-data' && cd '" + userData +
            "/Default/bench-data' && for i in $(seq 1 " + std::to_string(megabytes - used) +
            "); do head -c 1048576 /dev/urandom > f$i.bin; done");
    }
    testing::HttpResponse profile = apiCall(http, "GET", "/profiles/" + id);
    // Taken after the browser has stopped. The digest is used twice: each submission sends it as
    // the expected state, and P1 compares the database with it after the rehearsals have run.
    testing::HttpResponse preview = apiCall(http, "GET", "/profiles/" + id + "/cookies/clear-preview");
    if (preview.status != 200) throw std::runtime_error("the preview answered " + preview.body);
    const std::string updatedAt = textMember(profile.body, "updatedAt");
    const std::string version = textMember(profile.body, "browserVersion");
    const std::string sha = textMember(preview.body, "sha256");

    // P0.
    int round = 0, key = 0;
    auto route = [&] {
      // The round number is raised first, so the route starts at 1. Round 0 is left to the
      // anchor's batches and to the permit of P1. The document of roughly 700 KiB is built before
      // the clock starts.
      const std::string doc = document(records(++round));
      char requestKey[33];
      // Raised on each submission and printed as 32 hexadecimal digits, so the eight jobs carry
      // the keys 1 to 8 and none repeats an earlier one.
      std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
      const std::string body = R"({"profileId":")" + id + R"(","requestKey":")" + requestKey +
                               R"(","expectedUpdatedAt":")" + updatedAt + R"(","expectedBrowserVersion":")" + version +
                               R"(","expectedCookieSHA256":")" + sha + R"(","confirm":true,"source":)" + doc + "}";
      return timed([&] {
        testing::HttpResponse r = apiCall(http, "POST", "/cookie-persistent-rehearsal-jobs", body);
        if (r.status != 202) throw std::runtime_error("the submission answered " + r.body);
        const std::string path = "/cookie-persistent-rehearsal-jobs/" + textMember(r.body, "id");
        for (;;) {
          testing::HttpResponse job = apiCall(http, "GET", path);
          const std::string state = textMember(job.body, "state");
          if (state == "succeeded") break;
          // Any ending other than "succeeded" is thrown with the job's full answer, as it is the
          // only trace of the cause the bench prints.
          if (state != "queued" && state != "running") throw std::runtime_error("the rehearsal ended " + job.body);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    };
    testing::TempDir scratch;
    // Split once, outside the measured part, so the anchor pays for sending the batches but not
    // for preparing them. Using the same names each time does no harm, because each session pair
    // gets a fresh copy of the profile.
    auto batches = persistentRehearsalBatches(records(0));
    if (!batches) throw std::runtime_error("the batches were refused");
    // The browser work shared by the anchor and the floor. The two blocks matter: the first
    // browser must be closed and its pipe gone before the second opens the same directory, and
    // only then does the second read show what reached the disk.
    auto sessions = [&](const std::string& copy) {
      {
        auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
        if (!pipe) throw std::runtime_error(pipe.error().message());
        call(**pipe, "Browser.getVersion", nullptr);
        json::Value existing;
        // Read before anything is written. Neither this answer nor the later ones are examined;
        // they are fetched for the time they cost.
        call(**pipe, "Storage.getCookies", nullptr, &existing);
        // One Storage.setCookies call for each batch, in order. The parameters are built anew each
        // time because the batches are kept for the next round, while the list is moved away.
        for (const auto& batch : *batches) {
          json::Value params = json::Value::object();
          json::Value list = json::Value::array();
          for (const json::Value& p : batch) list.push(p);
          params.set("cookies", std::move(list));
          call(**pipe, "Storage.setCookies", &params);
        }
        json::Value got;
        call(**pipe, "Storage.getCookies", nullptr, &got);
        (*pipe)->close();
      }
      {
        auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
        if (!pipe) throw std::runtime_error(pipe.error().message());
        call(**pipe, "Browser.getVersion", nullptr);
        json::Value got;
        call(**pipe, "Storage.getCookies", nullptr, &got);
        (*pipe)->close();
      }
    };
    auto anchor = [&] {
      const std::string copy = scratch.path() + "/copy";
      const double ms = timed([&] {
        // Creates the copy directory itself, so the profile's files lie directly in it. If it were
        // left over from an earlier round, cp would nest the tree one level deeper.
        shell("cp -a '" + userData + "' '" + copy + "'");
        sessions(copy);
      });
      // Outside the timed part, so deleting the copy does not count towards the anchor.
      fs::remove_all(copy);
      return ms;
    };
    auto [rehearsed, copied] = interleaved(route, anchor);
    auto floorRun = [&] {
      const std::string archive = scratch.path() + "/a.enc";
      const std::string copy = scratch.path() + "/copy";
      const double ms = timed([&] {
        const std::string hash = "find '" + userData + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
        shell(hash);
        // The sync makes the archive reach the disk within the measured time. Without it the write
        // could be left in the page cache and look cheaper than it is.
        shell("tar -cf - -C '" + parent + "' user-data | openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench > '" +
              archive + "' && sync '" + archive + "'");
        shell("mkdir -p '" + copy + "' && openssl enc -d -aes-256-ctr -pbkdf2 -pass pass:bench < '" + archive +
              "' | tar -xf - -C '" + copy + "'");
        // One level deeper than in the anchor, since the archive unpacks to a user-data directory
        // inside the copy.
        sessions(copy + "/user-data");
        // The same walk as at the start, on the live tree and not on the copy. The hashes are
        // thrown away; the two walks stand for the cost of proving that the profile did not
        // change.
        shell(hash);
        // Clears both paths for the next round, here as part of the measured time.
        shell("rm -rf '" + copy + "' '" + archive + "'");
      });
      return ms;
    };
    // The route is timed again and not reused from the first comparison, so each ratio sets side
    // by side runs that took turns under the same conditions.
    auto [rehearsedAgain, floor] = interleaved(route, floorRun);
    std::printf("P0 persistent rehearsal, %d records, %d MiB profile: agent %.1f ms   anchor %.1f ms   ratio %.2f "
                "(goal <= 4.00); agent %.1f ms   floor (archive, extract, sessions, two walks) %.1f ms   ratio %.2f\n",
                kRecords, megabytes, rehearsed, copied, rehearsed / copied, rehearsedAgain, floor,
                rehearsedAgain / floor);

    // P1.
    persistentRehearsalInput input;
    // The same expectations the route sends as JSON, set directly for a permit made in this
    // process.
    input.profileID = id;
    input.updatedAt = updatedAt;
    input.browserVersion = version;
    input.cookieSHA256 = sha;
    input.confirm = true;
    input.records = records(0);
    auto permit = sealPersistentRehearsalInput(input);
    if (!permit) throw std::runtime_error("the permit was refused: " + permit.error().message());
    // Sealing and taking happen once and are not timed. Each call of the check then opens the same
    // sealed data under the same operation and profile.
    auto taken = (*permit)->take();
    if (!taken) throw std::runtime_error("the permit was not taken");
    auto check = [&] {
      return timed([&] {
        auto opened = openPersistentRehearsalPermit(taken->sealed, taken->operationId, id, unixNow());
        if (!opened) throw std::runtime_error("the permit did not open");
        // Only the opening is needed here, so the opened contents are wiped before the longer file
        // work begins.
        opened->wipe();
        auto inspected = inspectCookieClearFile(userData);
        // Confirms that the rehearsals left the live cookie database as it was at the preview. A
        // difference ends the run, because the digest would then belong to another state.
        if (!inspected || inspected->preview.sha256 != sha) throw std::runtime_error("the cookie database changed");
        auto tree = cookiePublicationTree(within(std::chrono::seconds(120)), userData);
        if (!tree) throw std::runtime_error(tree.error().message());
      });
    };
    // Reads the files of the same tree the digest covers, without opening a permit or a database.
    auto summed = [&] { return timed([&] { shell("find '" + userData + "' -type f -print0 | xargs -0 sha256sum > /dev/null"); }); };
    auto [checked, hashed] = interleaved(check, summed);
    std::printf("P1 the core's check, %d MiB profile: agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 1.50)\n",
                megabytes, checked, hashed, checked / hashed);
    // Comes after P1, which still reads the profile in the agent's home. The agent must be gone
    // before that temporary directory is removed at the end of the block.
    started.process->sendSignal(SIGINT);
    (void)started.process->waitExit();
    browserPipeReapers().waitFor(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_rehearsal_tasks_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
