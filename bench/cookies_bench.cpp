// The cookie documents family's figures, each beside its anchor in the same run, medians of five.
//   C1: write and verify of 1,000 candidates of about 1 KiB through writeCookieNativeCandidates
//       and verifyCookieNativeCandidates, beside a driver that sends the same batches and one
//       Storage.getCookies over the same pipe (goal <= 1.2x).
//   C2: cookieNativeProtocolBatches of 1,000 cookies of 4 KiB (goal under 50 ms).
//
//   cookies_bench <path of halvestra-job> [chromium]
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "cookies/documents/cookie_devtools.h"
#include "internal/platform/job.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

constexpr int kRuns = 5;

std::vector<cookieNativeCandidate> candidates(size_t valueBytes, int run) {
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      30 * 86400;
  std::vector<cookieNativeCandidate> out;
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
  explicit Borrowed(browserPipe& pipe) : pipe_(pipe) {}
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override {
    return pipe_.call(ctx, method, params, result);
  }
  bool close() override { return false; }

 private:
  browserPipe& pipe_;
};

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

double agentWriteVerify(browserPipe& pipe, int run) {
  auto list = candidates(1000, run);
  Borrowed session(pipe);
  auto begin = Clock::now();
  auto w = writeCookieNativeCandidates(within(std::chrono::seconds(120)), session, list);
  if (!w) throw std::runtime_error(w.error().message());
  auto v = verifyCookieNativeCandidates(within(std::chrono::seconds(120)), session, list, *w);
  if (!v) throw std::runtime_error(v.error().message());
  return millis(Clock::now() - begin);
}

double anchorWriteVerify(browserPipe& pipe, int run) {
  // The same parameters, built before the clock starts: the anchor only sends and reads.
  auto list = candidates(1000, run);
  std::vector<protocolCookieInput> inputs;
  for (const auto& c : list) {
    inputs.push_back(protocolCookie(c.Record));
    inputs.back().sameSite = c.SameSite;
  }
  auto batches = cookieNativeProtocolBatches(inputs);
  if (!batches) throw std::runtime_error(batches.error().message());
  std::vector<json::Value> params;
  for (const auto& b : *batches) {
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

double batching() {
  std::vector<protocolCookieInput> inputs;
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
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <halvestra-job> [chromium]\n", argv[0]);
    return 2;
  }
  std::string chromium = argc == 3 ? argv[2] : "/usr/lib/chromium/chromium";
  platform::setJobHelperPath(argv[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    testing::TempDir dir;
    auto held = holdExecutable(chromium);
    if (!held) throw std::runtime_error(held.error().message());
    auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(dir.path(), "chrome"));
    if (!pipe) throw std::runtime_error(pipe.error().message());
    // One round of each first, not counted.
    anchorWriteVerify(**pipe, 100);
    agentWriteVerify(**pipe, 101);
    std::vector<double> agent, anchor, batches;
    for (int i = 0; i < kRuns; ++i) {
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
    std::fprintf(stderr, "cookies_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
