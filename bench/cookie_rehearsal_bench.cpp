// The cookie rehearsal family's figures, each beside its anchor in the same run, medians of five.
//   R0: a rehearsal through the route (submit until "succeeded") on a Chromium profile of about
//       50 MB made by a visible run through the agent, beside cp -a of its user-data plus two
//       headless starts on the copy that write and then read the same cookies (goal <= 1.5x).
//   R1: inspectCookiePublication on a store of about 100,000 rows and its candidate with one
//       cookie Chromium added, beside two sqlite3 'SELECT * FROM cookies' | sha256sum (goal <= 3x).
//   R2: cookiePublicationTree of a 500 MB tree beside find -type f -print0 | xargs -0 sha256sum
//       (goal <= 1.2x).
//
//   cookie_rehearsal_bench <halvestra-agent> <halvestra-job> [profile MB] [tree MB]
// Smaller sizes than 50 and 500 MB make a quick run.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "browsers/held_executable.h"
#include "cookies/documents/native_cookie.h"
#include "cookies/staging/cookie_publication_guard.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/platform/job.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/http_client.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

// An odd number of rounds leaves a middle value, so no averaging of two is needed. The uncounted
// round in interleaved comes on top, which makes six calls of each side.
constexpr int kRuns = 5;
const std::string kChromium = "/usr/lib/chromium/chromium";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Works on its own copy of the string. Shell output such as "53\n" becomes "53", ready for
// std::stoll or for use inside a path or an SQL text.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Files of random bytes under dir/<name>, 1 MiB each, so that neither side can compress them.
void fill(const std::string& dir, int megabytes) {
  // The directory must exist before the shell enters it, and missing parents are made as well.
  // Names restart at f1.bin on each call, so a second fill of the same directory would overwrite
  // files instead of adding to it.
  fs::create_directories(dir);
  shell("cd '" + dir + "' && for i in $(seq 1 " + std::to_string(megabytes) +
        "); do head -c 1048576 /dev/urandom > f$i.bin; done");
}

// Both anchors and the guard's candidate drive Chromium headless over its pipe.
struct Headless {
  // Held for the life of the struct, so each start uses the executable opened once in the
  // constructor.
  std::shared_ptr<HeldExecutable> held;
  Headless() {
    auto h = holdExecutable(kChromium);
    if (!h) throw std::runtime_error(h.error().message());
    held = *h;
  }
  std::unique_ptr<browserPipe> start(const std::string& userData) {
    // The user-data directory must not be in use by another Chromium. Callers therefore close one
    // pipe and let it go before they start the next on the same directory.
    auto pipe = startOwnedBrowserPipe(*held, headlessBrowserArgs(userData, "chrome"));
    if (!pipe) throw std::runtime_error(pipe.error().message());
    return std::move(*pipe);
  }
};

// The deadline counts from this call, so callers make a new context right at the operation. One
// context shared by several calls would give the later ones only what is left of it.
Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// Wraps the records as {"cookies":[...]}, the parameter object of Storage.setCookies. The guard
// and the rehearsal's anchor both build their parameters here, from the same records their
// measured side gets.
json::Value setCookiesParams(const std::vector<cookieInputRecord>& records) {
  json::Value cookies = json::Value::array();
  for (const auto& r : records) cookies.push(json::toValue(protocolCookie(r)));
  json::Value params = json::Value::object();
  params.set("cookies", std::move(cookies));
  return params;
}

// Turns a failed protocol call into an exception that names the method, which ends the run. A null
// params is for methods without parameters, a null result for answers nobody reads.
void call(browserPipe& pipe, const std::string& method, const json::Value* params, json::Value* result = nullptr) {
  if (auto r = pipe.call(within(std::chrono::seconds(60)), method, params, result); !r) {
    throw std::runtime_error(method + ": " + r.error().message());
  }
}

// Medians of a figure and its anchor, interleaved so that neither always runs on a warmer cache;
// one round of each first, not counted.
template <class Figure, class Anchor>
std::pair<double, double> interleaved(Figure figure, Anchor anchor) {
  figure();
  anchor();
  std::vector<double> agent, plain;
  for (int i = 0; i < kRuns; ++i) {
    // Rounds 0, 2 and 4 begin with the figure, rounds 1 and 3 with the anchor. The push order
    // differs between the branches, but each sample still lands in its own vector.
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

// Makes a real profile through the agent, stops it, pads it to size, and only then times the two
// sides. The stop has to come first: a running browser could still write to the cookie store that
// is about to be copied and whose digest is sent along.
std::pair<double, double> rehearsal(const std::string& agentPath, int megabytes, Headless& headless) {
  auto display = testing::XDisplay::start({});
  testing::CookiePages page;
  testing::TempDir home;
  // Started after the display, the page and the home directory it depends on, and so destroyed
  // before them.
  StartedAgent started = startAgent(agentPath, home.path(), {{"DISPLAY", display->display()}});
  testing::HttpClient http(started.ready.port, started.ready.token);
  testing::HttpResponse created =
      apiCall(http, "POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + page.url() + "\"]}");
  if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
  const std::string id = textMember(created.body, "id");
  if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/start"); r.status != 200) {
    throw std::runtime_error("the start answered " + r.body);
  }
  // A 200 from the start does not show that the page was loaded. Stopping before this wait has
  // succeeded could leave a profile without what the visit writes.
  if (!page.waitImages(1)) throw std::runtime_error("the start page never arrived");
  if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/stop"); r.status != 200) {
    throw std::runtime_error("the stop answered " + r.body);
  }
  const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
  const auto used = std::stoll(trimmed(testing::shellOutput("du -sm '" + userData + "' | cut -f1")));
  // With 12 MiB in use and 50 asked for, 38 files of 1 MiB are added. A profile already at or
  // above the size stays as it is, so the size printed later is the one requested, not one
  // measured.
  if (used < megabytes) fill(userData + "/Default/bench-data", static_cast<int>(megabytes - used));

  testing::HttpResponse profile = apiCall(http, "GET", "/profiles/" + id);
  // Read once, after the stop, and sent unchanged in each round. That holds only as long as
  // neither updatedAt nor the cookie store of the live profile changes between rounds.
  testing::HttpResponse preview = apiCall(http, "GET", "/profiles/" + id + "/cookies/clear-preview");
  if (preview.status != 200) throw std::runtime_error("the preview answered " + preview.body);
  const std::string version = textMember(profile.body, "browserVersion");
  // Both expire in 30 * 86400 = 2,592,000 seconds, well after the run. The request body below
  // states cookieCount 2 and duplicateCount 0 as fixed text, so adding or repeating a record here
  // means changing that text too.
  const std::vector<cookieInputRecord> records = {
      {"bench.test", false, "/", true, false, unixNow() + 30 * 86400, "first", "one"},
      {"bench.test", true, "/", true, true, unixNow() + 30 * 86400, "second", "two"}};
  std::string cookies;
  for (const auto& r : records) cookies += (cookies.empty() ? "" : ",") + json::write(json::toValue(r));
  int key = 0;
  // Submits one job under a new request key and polls it to its end. The counter lives outside the
  // lambda, so the uncounted round uses key 1 and the counted ones 2 to 6, and no two submissions
  // share a key.
  auto route = [&] {
    // Room for 32 hexadecimal digits and the terminating zero: key 1 becomes 31 zeros followed by
    // a 1.
    char requestKey[33];
    std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
    const std::string body =
        R"({"profileId":")" + id + R"(","requestKey":")" + requestKey + R"(","expectedUpdatedAt":")" +
        textMember(profile.body, "updatedAt") + R"(","expectedBrowserVersion":")" + version +
        R"(","expectedCookieSHA256":")" + textMember(preview.body, "sha256") +
        R"(","confirm":true,"source":{"format":"halvestra.cookies","version":1,"scope":"selected-txt-file",)"
        R"("sourceFormat":"netscape","partitioned":false,"cookieCount":2,"duplicateCount":0,"cookies":[)" +
        cookies + "]}}";
    // The clock starts once the body is complete, so building the JSON is not charged to the
    // agent.
    const auto t0 = Clock::now();
    testing::HttpResponse r = apiCall(http, "POST", "/cookie-rehearsal-jobs", body);
    if (r.status != 202) throw std::runtime_error("the submission answered " + r.body);
    const std::string path = "/cookie-rehearsal-jobs/" + textMember(r.body, "id");
    for (;;) {
      testing::HttpResponse job = apiCall(http, "GET", path);
      const std::string state = textMember(job.body, "state");
      if (state == "succeeded") break;
      // Queued and running mean wait; a state that is neither these nor "succeeded" stops the
      // whole bench, since a failed job's time would be no figure. The 5 ms pause can add about
      // that much to the measured end.
      if (state != "queued" && state != "running") throw std::runtime_error("the rehearsal ended " + job.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return millis(Clock::now() - t0);
  };
  testing::TempDir scratch;
  const json::Value params = setCookiesParams(records);
  auto anchor = [&] {
    const std::string copy = scratch.path() + "/copy";
    const auto t0 = Clock::now();
    // The target must not exist yet: cp -a into an existing directory would place the tree at
    // copy/user-data, and the browser would then open the wrong level. The removal at the end of
    // each round ensures this.
    shell("cp -a '" + userData + "' '" + copy + "'");
    {
      auto pipe = headless.start(copy);
      // A first round trip, so the browser has answered once before the cookies are written.
      call(*pipe, "Browser.getVersion", nullptr);
      call(*pipe, "Storage.setCookies", &params);
      pipe->close();
    }
    {
      // The first browser is closed and its pipe gone by now, so this one has to load the cookies
      // from disk and not from memory. The answer is not compared with anything; only the time it
      // takes counts.
      auto pipe = headless.start(copy);
      json::Value got;
      call(*pipe, "Storage.getCookies", nullptr, &got);
      pipe->close();
    }
    // Taken before the copy is removed, so the cleanup is not charged to the anchor.
    const double ms = millis(Clock::now() - t0);
    fs::remove_all(copy);
    return ms;
  };
  auto figures = interleaved(route, anchor);
  // The agent works inside the temporary home, so it is asked to end and waited for before that
  // directory goes away on return.
  started.process->sendSignal(SIGINT);
  (void)started.process->waitExit();
  return figures;
}

// The original grown with sqlite3 to about 100,000 rows after Chromium added one cookie to the
// candidate, the same rows added to both (Chromium would evict far more than it keeps if it
// loaded a store that large).
std::tuple<double, double, std::string> guard(Headless& headless) {
  testing::TempDir made;
  const std::string original = made.path() + "/original";
  const std::string candidate = made.path() + "/candidate";
  // 20 hosts with 150 cookies each come to 3,000 rows, few enough for Chromium to load without
  // evicting them.
  testing::writeChromiumCookieStore(original, {.kinds = false, .hosts = 20, .perHost = 150});
  // Copied before Chromium runs, so the two stores start out equal and only the candidate is ever
  // opened by the browser.
  shell("cp -a '" + original + "' '" + candidate + "'");
  const std::vector<cookieInputRecord> records = {
      {"bench.test", false, "/", true, false, unixNow() + 30 * 86400, "added", "value"}};
  {
    // The block ends the browser before sqlite3 writes to the same database further down.
    auto pipe = headless.start(candidate);
    const json::Value params = setCookiesParams(records);
    call(*pipe, "Storage.setCookies", &params);
    pipe->close();
  }
  const std::string base = trimmed(testing::shellOutput("sqlite3 '" + original + "/Default/Cookies' 'SELECT count(*) FROM cookies'"));
  // For 3,000 rows this is 100000 / 3000 - 1 = 32 in whole numbers. The insert then adds 32 *
  // 3,000 = 96,000 rows, 99,000 in total. The lower bound of 1 keeps an empty store from dividing
  // by zero.
  const int copies = 100000 / std::max(1, std::stoi(base)) - 1;
  for (const std::string& side : {original, candidate}) {
    const std::string store = side + "/Default/Cookies";
    // The column list comes from the store itself, so the insert fits whatever schema it was made
    // with.
    const std::string columns = trimmed(testing::shellOutput(
        "sqlite3 '" + store + "' \"SELECT group_concat(name, ',') FROM pragma_table_info('cookies')\""));
    std::string copied = columns;
    // Copy 3 of a row for a.test gets the host g3.a.test, and its other columns stay the same.
    // Without new hosts the copies would collide with the table's unique index. The length 8 is
    // that of "host_key"; if the name were missing, replace would throw.
    copied.replace(copied.find("host_key"), 8, "'g' || n.i || '.' || host_key");
    // The row Chromium added exists only in the candidate. Leaving out its host gives both stores
    // the same new rows; otherwise the candidate would gain 32 more cookies that the records do
    // not explain.
    shell("sqlite3 '" + store + "' \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(copies) + ") INSERT INTO cookies (" + columns + ") SELECT " + copied +
          " FROM cookies, n WHERE host_key <> 'bench.test'\"");
  }
  // Counted in the original, so the candidate holds one row more than the number reported.
  const std::string rows = trimmed(testing::shellOutput("sqlite3 '" + original + "/Default/Cookies' 'SELECT count(*) FROM cookies'"));
  auto inspect = [&] {
    const auto t0 = Clock::now();
    auto proof = inspectCookiePublication(within(std::chrono::seconds(120)), original, candidate, records);
    const double ms = millis(Clock::now() - t0);
    // Checked after the clock has been read. A refusal ends the run, because the time of an
    // inspection that stopped early says nothing about a full one.
    if (!proof) throw std::runtime_error("the guard refused: " + proof.error().message());
    return ms;
  };
  const std::string anchorCommand = "sqlite3 '" + original + "/Default/Cookies' 'SELECT * FROM cookies' | sha256sum > /dev/null && "
                                    "sqlite3 '" + candidate + "/Default/Cookies' 'SELECT * FROM cookies' | sha256sum > /dev/null";
  auto anchor = [&] {
    const auto t0 = Clock::now();
    shell(anchorCommand);
    return millis(Clock::now() - t0);
  };
  auto [agent, plain] = interleaved(inspect, anchor);
  return {agent, plain, rows};
}

std::pair<double, double> tree(int megabytes) {
  testing::TempDir dir;
  // A profile-like spread: many small files beside large ones.
  fill(dir.path() + "/Default/Cache", megabytes / 2);
  fill(dir.path() + "/Default/IndexedDB/a", megabytes / 4);
  // The remainder, so the three parts add up in spite of whole-number division: 500 gives 250, 125
  // and 125, and 10 gives 5, 2 and 3.
  fill(dir.path() + "/Default/Service Worker", megabytes - megabytes / 2 - megabytes / 4);
  // Files of a few bytes each, which cost opening and walking much more than hashing.
  shell("cd '" + dir.path() + "' && mkdir -p Default/Small && for i in $(seq 1 2000); do echo $i > Default/Small/s$i; done");
  auto digest = [&] {
    const auto t0 = Clock::now();
    auto t = cookiePublicationTree(within(std::chrono::seconds(300)), dir.path());
    const double ms = millis(Clock::now() - t0);
    if (!t) throw std::runtime_error(t.error().message());
    return ms;
  };
  // Names end in a zero byte here because "Service Worker" contains a space, at which xargs would
  // otherwise split the path.
  const std::string anchorCommand = "cd '" + dir.path() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  auto anchor = [&] {
    const auto t0 = Clock::now();
    shell(anchorCommand);
    return millis(Clock::now() - t0);
  };
  return interleaved(digest, anchor);
}

}  // namespace

int main(int argc, char** argv) {
  // Both program paths are required, the sizes are optional. A usage error returns 2, a failure
  // during the run 1.
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <halvestra-agent> <halvestra-job> [profile MB] [tree MB]\n", argv[0]);
    return 2;
  }
  const int profileMB = argc > 3 ? std::atoi(argv[3]) : 50;
  const int treeMB = argc > 4 ? std::atoi(argv[4]) : 500;
  try {
    // Set before the first browser is started from this process. As a subreaper the process also
    // inherits orphaned descendants, which would otherwise go to init.
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Headless headless;
    // Each result is printed before the next measurement begins, so a later failure does not lose
    // the earlier figures.
    auto [rehearsed, copied] = rehearsal(argv[1], profileMB, headless);
    std::printf("R0 rehearsal, %d MB profile:             agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 1.50)\n",
                profileMB, rehearsed, copied, rehearsed / copied);
    auto [inspected, read, rows] = guard(headless);
    std::printf("R1 publication guard, %s rows:       agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 3.00)\n",
                rows.c_str(), inspected, read, inspected / read);
    auto [digested, summed] = tree(treeMB);
    std::printf("R2 tree digest, %d MB:                  agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 1.20)\n",
                treeMB, digested, summed, digested / summed);
    // Allows up to ten seconds for the browsers' processes to be reaped before this one ends.
    browserPipeReapers().waitFor(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_rehearsal_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
