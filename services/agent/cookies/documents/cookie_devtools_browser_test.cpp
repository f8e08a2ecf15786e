// Candidates written through Debian's Chromium over the DevTools pipe, the browser closed and
// started again on the same directory, and the proof read back from the second session.
#include "cookies/documents/cookie_devtools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "browsers/browser_pipe.h"
#include "browsers/trusted_pipe.h"
#include "internal/platform/job.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

cookieNativeCandidate candidate(std::string domain, bool sub, std::string path, bool secure, bool httpOnly,
                                std::string name, std::string value, std::string sameSite, bool v2, int64_t expires) {
  return {{std::move(domain), sub, std::move(path), secure, httpOnly, expires, std::move(name), std::move(value)},
          std::move(sameSite), v2};
}

// Records each "Storage.setCookies" batch as sent (its names in order and its size) and passes
// every call on to the real browser.
class RecordingBrowser final : public cookieStageBrowser {
 public:
  explicit RecordingBrowser(cookieStageBrowser& inner) : inner_(inner) {}
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override {
    if (method == "Storage.setCookies" && params) {
      sizes.push_back(json::write(*params).size());
      std::vector<std::string> batch;
      for (const json::Value& c : params->find("cookies")->items()) batch.push_back(c.find("name")->asString());
      names.push_back(std::move(batch));
    }
    return inner_.call(ctx, method, params, result);
  }
  bool close() override { return inner_.close(); }
  std::vector<size_t> sizes;
  std::vector<std::vector<std::string>> names;

 private:
  cookieStageBrowser& inner_;
};

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// One directory, two browser sessions: every test's candidates are written in the first and
// proven in the second.
class ChromiumCookieWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::setJobHelperPath(testing::jobHelperProgram());
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    ASSERT_TRUE(proven) << proven.error().message();
    chromium = new Browser(*proven);
    dir = new testing::TempDir();
    const int64_t now = unixNow();
    const int64_t month = now + 30 * 86400;

    // Cookie JSON v2: host-only secure, domain cookies and every SameSite, one with the last
    // expiry a record may have.
    v2 = new std::vector<cookieNativeCandidate>{
        candidate("secure.example", false, "/", true, true, "hostOnly", "h1", "unspecified", true, month),
        candidate(".Domain.Example", true, "/d", false, false, "lax", "l v=1", "Lax", true, month),
        candidate("domain.example", true, "/", true, false, "strict", "s", "Strict", true, month),
        candidate("none.example", false, "/", true, false, "none", "n", "None", true, month),
        candidate("far.example", false, "/", true, false, "far", "f", "Lax", true, 253402300799),
    };
    // Cookie JSON v1: no SameSite at all.
    v1 = new std::vector<cookieNativeCandidate>{
        candidate("plain.example", false, "/a", false, true, "v1host", "p", "", false, month),
        candidate("plain.example", true, "/", false, false, "v1domain", "q", "", false, month),
    };
    // 1000 cookies of about 1 KiB, 50 on each of 20 sites (the browser keeps at most 180 per site).
    bulk = new std::vector<cookieNativeCandidate>;
    for (int i = 0; i < 1000; ++i) {
      const std::string site = "bulk" + std::to_string(i / 50) + ".example";
      bulk->push_back(candidate(site, false, "/", true, false, "b" + std::to_string(i),
                                std::string(1000, static_cast<char>('a' + i % 26)), "Lax", true, month));
    }

    auto first = start();
    ASSERT_TRUE(first);
    auto w2 = writeCookieNativeCandidates(within(60s), *first, *v2);
    ASSERT_TRUE(w2) << w2.error().message();
    v2Window = *w2;
    auto w1 = writeCookieNativeCandidates(within(60s), *first, *v1);
    ASSERT_TRUE(w1) << w1.error().message();
    v1Window = *w1;
    recorded = new RecordingBrowser(*first);
    auto wb = writeCookieNativeCandidates(within(120s), *recorded, *bulk);
    ASSERT_TRUE(wb) << wb.error().message();
    bulkWindow = *wb;
    EXPECT_FALSE(first->close()) << "the first session had to be terminated";
    first.reset();
    second = start().release();
  }

  static void TearDownTestSuite() {
    if (second) {
      second->close();
      delete second;
    }
    delete recorded;
    delete v1;
    delete v2;
    delete bulk;
    delete dir;
    delete chromium;
  }

  static std::unique_ptr<cookieStageBrowser> start() {
    auto pipe = startBrowserPipe(within(60s), dir->path(), *chromium);
    EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error().message());
    if (!pipe) return nullptr;
    return cookieStageBrowserOf(std::move(*pipe));
  }

  static inline Browser* chromium = nullptr;
  static inline testing::TempDir* dir = nullptr;
  static inline std::vector<cookieNativeCandidate>* v1 = nullptr;
  static inline std::vector<cookieNativeCandidate>* v2 = nullptr;
  static inline std::vector<cookieNativeCandidate>* bulk = nullptr;
  static inline cookieNativeWriteWindow v1Window, v2Window, bulkWindow;
  static inline RecordingBrowser* recorded = nullptr;
  static inline cookieStageBrowser* second = nullptr;
};

TEST_F(ChromiumCookieWrite, EveryKindComesBackAfterTheRestart) {
  ASSERT_TRUE(second);
  auto r = verifyCookieNativeCandidates(within(60s), *second, *v2, v2Window);
  EXPECT_TRUE(r) << r.error().message();
  auto r1 = verifyCookieNativeCandidates(within(60s), *second, *v1, v1Window);
  EXPECT_TRUE(r1) << r1.error().message();
}

TEST_F(ChromiumCookieWrite, TheLastExpiryIsProvenWithinTheWritesWindowOnly) {
  ASSERT_TRUE(second);
  // The browser kept "far" 400 days after its write; without the window that is a mismatch.
  std::vector<cookieNativeCandidate> far = {v2->back()};
  EXPECT_TRUE(verifyCookieNativeCandidates(within(60s), *second, far, v2Window));
  const cookieNativeWriteWindow later{v2Window.tw1 + 5, v2Window.tw1 + 6};
  auto r = verifyCookieNativeCandidates(within(60s), *second, far, later);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cookie 重启后的值或属性与输入不一致");
}

TEST_F(ChromiumCookieWrite, ThousandCookiesGoInGreedyBatchesInOrder) {
  ASSERT_TRUE(second);
  ASSERT_TRUE(recorded);
  ASSERT_GT(recorded->sizes.size(), 1u);
  std::vector<std::string> order;
  for (size_t b = 0; b < recorded->sizes.size(); ++b) {
    EXPECT_LE(recorded->sizes[b], cookieProtocolBatchLimit);
    order.insert(order.end(), recorded->names[b].begin(), recorded->names[b].end());
    // Greedy: the next batch's first cookie did not fit this one (each cookie is over 1 KiB).
    if (b + 1 < recorded->sizes.size()) EXPECT_GT(recorded->sizes[b] + 1000, cookieProtocolBatchLimit);
  }
  ASSERT_EQ(order.size(), bulk->size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], (*bulk)[i].Record.name);
  auto r = verifyCookieNativeCandidates(within(60s), *second, *bulk, bulkWindow);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ChromiumCookieWrite, ACookieNeverWrittenOrChangedFailsTheProof) {
  ASSERT_TRUE(second);
  auto missing = *v2;
  missing[0].Record.name = "neverWritten";
  auto changed = *v1;
  changed[1].Record.value = "other";
  auto otherSameSite = *v2;
  otherSameSite[2].SameSite = "Lax";
  for (const auto* list : {&missing, &changed, &otherSameSite}) {
    auto r = verifyCookieNativeCandidates(within(60s), *second, *list, v2Window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cookie 重启后的值或属性与输入不一致");
  }
}

// Last: the browser's refusal ends the session's pipe.
TEST_F(ChromiumCookieWrite, ZValueTheBrowserRefusesFailsTheWrite) {
  ASSERT_TRUE(second);
  const std::vector<cookieNativeCandidate> refused = {
      candidate("refused.example", false, "/", true, false, "semi", "a;b", "Lax", true, unixNow() + 86400)};
  auto w = writeCookieNativeCandidates(within(60s), *second, refused);
  ASSERT_FALSE(w);
  EXPECT_EQ(findApiError(w.error()), nullptr);
}

}  // namespace
}  // namespace halvestra
