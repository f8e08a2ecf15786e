// The cookie documents family's figures, each beside its anchor in the same run, medians of five.
//   C0: the conflict preview route with 1,000 keys (half of them held) on a store Chromium wrote,
//       grown to 100,000 rows with sqlite3, beside sqlite3 reading the three key columns of every
//       row plus two sha256sum of the file (goal <= 2x).
//   C1: write and verify of 1,000 candidates of about 1 KiB through writeCookieNativeCandidates
//       and verifyCookieNativeCandidates, beside a driver that sends the same batches and one
//       Storage.getCookies over the same pipe (goal <= 1.2x).
//   C2: cookieNativeProtocolBatches of 1,000 cookies of 4 KiB (goal under 50 ms).
//
//   cookie_documents_bench <path of halvestra-agent> <path of halvestra-job> [chromium]
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "cookies/documents/cookie_devtools.h"
#include "internal/platform/job.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/http_client.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

// Runs C0 to completion against an agent process of its own, then takes C1 over one headless
// browser whose pipe serves every round, with a C2 sample after each C1 round. A figure and its
// anchor swap order from round to round, so neither one is always timed first. A failed step
// throws, and main prints the message and exits with 1. The goals are only printed beside the
// results: missing one leaves the exit code at 0.
constexpr int kRuns = 5;

std::vector<cookieNativeCandidate> candidates(size_t valueBytes, int run) {
  // Thirty days ahead of now, so the cookies are persistent and do not expire during the bench.
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      30 * 86400;
  std::vector<cookieNativeCandidate> out;
  // The run is part of the name, so no two rounds write the same key. With run 3, i = 27 gives
  // host bench0.example, name r3c27 and a value of valueBytes letters b.
  for (int i = 0; i < 1000; ++i) {
    // 50 on each of 20 sites: the browser keeps at most 180 cookies per site.
    out.push_back({{"bench" + std::to_string(i / 50) + ".example", false, "/", true, false, expires,
                    "r" + std::to_string(run) + "c" + std::to_string(i), std::string(valueBytes, 'a' + i % 26)},
                   "Lax",
                   true});
  }
  return out;
}

// The pipe as a session without closing it when the session ends.
class Borrowed final : public cookieStageBrowser {
 public:
  // Keeps only a reference: the pipe must outlive this object.
  explicit Borrowed(browserPipe& pipe) : pipe_(pipe) {}
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override {
    return pipe_.call(ctx, method, params, result);
  }
  // Leaves the pipe open, because the following rounds use the same browser; main closes it after
  // the last one.
  bool close() override { return false; }

 private:
  browserPipe& pipe_;
};

// The deadline counts from this call, so a context is made afresh for each request rather than
// shared by a whole round.
Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

double agentWriteVerify(browserPipe& pipe, int run) {
  auto list = candidates(1000, run);
  Borrowed session(pipe);
  // Only building the list stays outside the clock. Whatever the two calls do to prepare their
  // requests counts towards the agent's time, while the anchor prepares its own beforehand.
  auto begin = Clock::now();
  auto w = writeCookieNativeCandidates(within(std::chrono::seconds(120)), session, list);
  if (!w) throw std::runtime_error(w.error().message());
  // Takes what the write returned, so it can only follow a write that succeeded.
  auto v = verifyCookieNativeCandidates(within(std::chrono::seconds(120)), session, list, *w);
  if (!v) throw std::runtime_error(v.error().message());
  return millis(Clock::now() - begin);
}

double anchorWriteVerify(browserPipe& pipe, int run) {
  // The same parameters, built before the clock starts: the anchor only sends and reads.
  auto list = candidates(1000, run);
  std::vector<protocolCookieInput> inputs;
  for (const auto& c : list) {
    // protocolCookie sees only the record. SameSite sits beside it in the candidate and has to be
    // copied separately, or the anchor would send different cookies.
    inputs.push_back(protocolCookie(c.Record));
    inputs.back().sameSite = c.SameSite;
  }
  auto batches = cookieNativeProtocolBatches(inputs);
  if (!batches) throw std::runtime_error(batches.error().message());
  std::vector<json::Value> params;
  for (const auto& b : *batches) {
    // Each batch becomes the parameters of one request, an object whose "cookies" member is the
    // array.
    json::Value cookies = json::Value::array();
    for (const auto& p : b) cookies.push(json::toValue(p));
    json::Value object = json::Value::object();
    object.set("cookies", std::move(cookies));
    params.push_back(std::move(object));
  }
  auto begin = Clock::now();
  for (const auto& p : params) {
    if (auto r = pipe.call(within(std::chrono::seconds(120)), "Storage.setCookies", &p, nullptr); !r)
      throw std::runtime_error(r.error().message());
  }
  json::Value got;
  if (auto r = pipe.call(within(std::chrono::seconds(120)), "Storage.getCookies", nullptr, &got); !r)
    throw std::runtime_error(r.error().message());
  return millis(Clock::now() - begin);
}

// Command output ends in a newline, which would break both the comparison with "100000" and the
// column list pasted into SQL. Text that is empty or all blanks comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Medians of the preview route and of its anchor, interleaved.
std::pair<double, double> preview(const std::string& agentPath) {
  testing::TempDir home;
  testing::TempDir made;
  testing::writeChromiumCookieStore(made.path() + "/user-data", {.kinds = false, .hosts = 20, .perHost = 150});
  StartedAgent started = startAgent(agentPath, home.path());
  testing::HttpClient http(started.ready.port, started.ready.token);
  const std::string id = createProfile(http, "chrome");
  const std::string dir = home.path() + "/Halvestra/profiles/" + id + "/user-data/Default";
  std::filesystem::create_directories(dir);
  const std::string store = dir + "/Cookies";
  std::filesystem::copy_file(made.path() + "/user-data/Default/Cookies", store);
  // Grown to 100,000 rows: copies of Chromium's rows on hosts g<n>.<host>.
  const std::string columns =
      trimmed(testing::shellOutput("sqlite3 '" + store + "' \"SELECT group_concat(name, ',') FROM pragma_table_info('cookies')\""));
  std::string copied = columns;
  // 8 is the length of "host_key". Without such a column find returns npos and replace throws.
  copied.replace(copied.find("host_key"), 8, "'g' || n.i || '.' || host_key");
  // The 20 x 150 = 3,000 rows are copied 40 times, giving 123,000 with the originals. OFFSET 99999
  // picks the 100,000th rowid and everything above it goes. New rows get higher rowids, so the cut
  // removes copies and keeps the originals that the held keys refer to. The prefix, as in
  // g1.h0.test, keeps copies from sharing a key.
  shell("sqlite3 '" + store + "' \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO cookies (" + columns + ") SELECT " + copied + " FROM cookies, n; "
        "DELETE FROM cookies WHERE rowid > (SELECT rowid FROM cookies ORDER BY rowid LIMIT 1 OFFSET 99999);\"");
  const std::string rows = trimmed(testing::shellOutput("sqlite3 'file:" + store + "?immutable=1' 'SELECT count(*) FROM cookies'"));
  if (rows != "100000") throw std::runtime_error("the grown store has " + rows + " rows");
  std::string body = R"({"keys":[)";
  for (int i = 0; i < 1000; ++i) {
    // Odd i asks for a host that is not in the store, even i for one of its own: 7 gives
    // absent7.test, 42 gives h2.test with name c42. Host and name repeat together every 300 steps,
    // so the 500 even entries name 150 distinct keys.
    const std::string host = i % 2 ? "absent" + std::to_string(i) + ".test" : "h" + std::to_string(i % 20) + ".test";
    body += (i ? "," : "") + std::string(R"({"host":")") + host + R"(","path":"/","name":"c)" + std::to_string(i % 150) +
            "\"}";
  }
  body += "]}";
  const std::string anchor = "sqlite3 'file:" + store + "?mode=ro&immutable=1' 'SELECT host_key,name,path FROM cookies' "
                             "> /dev/null && sha256sum '" + store + "' > /dev/null && sha256sum '" + store + "' > /dev/null";
  const std::string path = "/profiles/" + id + "/cookies/conflict-preview";
  auto route = [&] {
    const auto t0 = Clock::now();
    testing::HttpResponse r = apiCall(http, "POST", path, body);
    // Taken before the status check, so a sample covers the request alone.
    const double t = millis(Clock::now() - t0);
    if (r.status != 200) throw std::runtime_error("the preview answered " + r.body.substr(0, 300));
    return t;
  };
  auto tool = [&] {
    const auto t0 = Clock::now();
    shell(anchor);
    return millis(Clock::now() - t0);
  };
  // One uncounted round of each, so that neither figure includes the first, cold read of the
  // store.
  route();
  tool();
  std::vector<double> agent, plain;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      agent.push_back(route());
      plain.push_back(tool());
    } else {
      plain.push_back(tool());
      agent.push_back(route());
    }
  }
  // The agent has to be gone before this returns: its home directory is deleted then, and C1's
  // timing comes next.
  started.process->sendSignal(SIGINT);
  (void)started.process->waitExit();
  return {median(agent), median(plain)};
}

double batching() {
  std::vector<protocolCookieInput> inputs;
  // All on one host, beyond the browser's limit per site, which does not matter because these
  // cookies are never sent.
  for (int i = 0; i < 1000; ++i)
    inputs.push_back(protocolCookie(
        {"a.example", false, "/", true, false, 1900000000, "c" + std::to_string(i), std::string(4000, 'v')}));
  auto begin = Clock::now();
  auto batches = cookieNativeProtocolBatches(inputs);
  const double ms = millis(Clock::now() - begin);
  if (!batches) throw std::runtime_error(batches.error().message());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <halvestra-agent> <halvestra-job> [chromium]\n", argv[0]);
    return 2;
  }
  std::string chromium = argc == 4 ? argv[3] : "/usr/lib/chromium/chromium";
  try {
    auto [previewAgent, previewAnchor] = preview(argv[1]);
    std::printf("C0 conflict preview, 1,000 keys, 100,000 rows: agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 2.00)\n",
                previewAgent, previewAnchor, previewAgent / previewAnchor);
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::TempDir dir;
    auto held = holdExecutable(chromium);
    if (!held) throw std::runtime_error(held.error().message());
    auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(dir.path(), "chrome"));
    if (!pipe) throw std::runtime_error(pipe.error().message());
    // One round of each first, not counted.
    anchorWriteVerify(**pipe, 100);
    // The warm-up runs are 100 and 101, clear of the 0 to 9 used below, so no counted round
    // rewrites a warm-up cookie.
    agentWriteVerify(**pipe, 101);
    std::vector<double> agent, anchor, batches;
    for (int i = 0; i < kRuns; ++i) {
      // Anchors take the even run numbers and the agent the odd ones, whichever goes first: at i =
      // 3 the agent writes run 7, then the anchor run 6.
      if (i % 2 == 0) {
        anchor.push_back(anchorWriteVerify(**pipe, 2 * i));
        agent.push_back(agentWriteVerify(**pipe, 2 * i + 1));
      } else {
        agent.push_back(agentWriteVerify(**pipe, 2 * i + 1));
        anchor.push_back(anchorWriteVerify(**pipe, 2 * i));
      }
      batches.push_back(batching());
    }
    (*pipe)->close();
    browserPipeReapers().waitFor(std::chrono::seconds(10));
    const double x = median(agent), y = median(anchor);
    std::printf("C1 write and verify of 1,000 cookies:     agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 1.20)\n", x,
                y, x / y);
    std::printf("C2 batching 1,000 cookies of 4 KiB:       %.1f ms (goal < 50 ms)\n", median(batches));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_documents_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
