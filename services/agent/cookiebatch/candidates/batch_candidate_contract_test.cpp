/*
 * Tests the candidate contract from its request rules up to the sealed document. The fixture
 * builds one valid binding of one cookie file and one target, and a manager whose clock the tests
 * set by hand. The rule tests copy a valid value, break one member and expect a refusal, while the
 * sealing tests take a permit and open its bytes inside, at and outside the window. Refusals of
 * sealed documents all go through one helper that expects the same status, code and message.
 */
#include "cookiebatch/candidates/batch_candidate_contract.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/staging/cookie_staging.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

struct TestAuthority : RuntimeAuthority {
  using RuntimeAuthority::RuntimeAuthority;
};

std::string hex(char c, size_t n) { return std::string(n, c); }

class BatchCandidateContractTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<TestAuthority>(*store, root.path());
    // Same store and same root as manager, so a refusal of this one can only rest on which manager
    // it is.
    other = std::make_unique<TestAuthority>(*store, root.path());
    // The function reads the clock member on each call, so a test moves time by assigning to it,
    // even after a permit is sealed.
    setClockForTesting(
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock)); });
    // The latest expiry a cookie may carry, so that every instant the binding allows is tried.
    const std::string text =
        "# Netscape HTTP Cookie File\nexample.com\tFALSE\t/\tFALSE\t253402300799\ta\tv\n";
    binding.root = root.path();
    binding.containerFormat = "txt";
    binding.sourceName = "1.txt";
    // The digest in the request below is taken over this same text; changing one without the other
    // makes the whole fixture invalid.
    binding.source.assign(text.begin(), text.end());
    binding.request = {std::string(batchCandidateRequestFormat),
                       1,
                       hex('4', 32),
                       batchCookieSourceSHA(text),
                       "replace_all_supported_records",
                       "preserve_matching_target_unrepresented_attributes",
                       true,
                       true};
    batchCandidateTargetBinding t;
    t.target = {1, hex('a', 32), "2026-01-01T00:00:00Z", "120.0.6099.109", hex('c', 64)};
    t.configSHA256 = hex('d', 64);
    t.browserProduct = "chrome";
    t.dataFormatVersion = 1;
    t.directory = root.path() + "/profiles/" + hex('a', 32) + "/user-data";
    t.executable = "/usr/lib/chromium/chromium";
    t.executableSHA256 = hex('e', 64);
    t.treeSHA256 = hex('f', 64);
    t.snapshotId = hex('5', 32);
    t.snapshotSource = std::string(batchCandidateSnapshotSource);
    t.manifestSHA256 = hex('6', 64);
    t.archiveSHA256 = hex('7', 64);
    // Copied from the original's digests, because the binding is valid only when the backup's tree
    // and cookie digests equal them.
    t.backupTreeSHA256 = t.treeSHA256;
    t.backupCookieSHA256 = t.target.cookieSHA256;
    binding.targets = {t};
  }
  // Issues at the fixed t0 and not at the clock member, so the window stays t0 to t0 + 120
  // wherever a test moves the clock.
  Result<std::unique_ptr<batchCandidatePermit>> seal(const Context& ctx = Context::background()) {
    return sealBatchCandidateContract(&ctx, manager.get(), t0, binding);
  }
  // Expects the one refusal that the contract gives for every cause. The label names the case in a
  // failure, and a failed ASSERT here leaves this helper only, so the calling test goes on.
  static void expectRefused(const auto& result, const std::string& label) {
    ASSERT_FALSE(result.has_value()) << label;
    const apiError* e = findApiError(result.error());
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->Status, 422) << label;
    EXPECT_EQ(e->Code, "cookie_batch_candidate_contract_invalid") << label;
    EXPECT_EQ(e->Message, "批量受管候选来源、策略或权限合同无效；未取得原环境写入资格") << label;
  }

  // Declared before the variables that use its path. Members are destroyed in reverse order, so
  // HOME stops pointing at the directory before the directory object goes.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  static constexpr int64_t t0 = 1700000000;
  int64_t clock = t0;
  std::unique_ptr<TestAuthority> manager, other;
  batchCandidateBindingWire binding;
};

TEST(BatchCandidateRequest, refusesEveryBrokenMember) {
  const batchCandidateRequestWire good{std::string(batchCandidateRequestFormat),
                                       1,
                                       hex('4', 32),
                                       hex('b', 64),
                                       "replace_all_supported_records",
                                       "preserve_matching_target_unrepresented_attributes",
                                       true,
                                       true};
  // The unbroken request must pass first; otherwise every case below would be refused for some
  // other reason and prove nothing.
  EXPECT_TRUE(batchCandidateRequestValid(good));
  using Edit = std::function<void(batchCandidateRequestWire&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"format", [](auto& r) { r.format = "halvestra.cookie-batch-publication-request"; }},
      {"version", [](auto& r) { r.version = 2; }},
      {"operation id upper case", [](auto& r) { r.operationId = hex('A', 32); }},
      {"operation id short", [](auto& r) { r.operationId.pop_back(); }},
      {"source digest upper case", [](auto& r) { r.sourceSHA256 = hex('B', 64); }},
      {"strategy", [](auto& r) { r.strategy = "replace_matching_records"; }},
      {"missing attributes", [](auto& r) { r.missingAttributes = "reset"; }},
      {"replace unconfirmed", [](auto& r) { r.confirmManagedCandidateReplace = false; }},
      {"backup unconfirmed", [](auto& r) { r.confirmEncryptedBackup = false; }},
  };
  for (const auto& [label, edit] : cases) {
    batchCandidateRequestWire r = good;
    edit(r);
    EXPECT_FALSE(batchCandidateRequestValid(r)) << label;
  }
}

TEST_F(BatchCandidateContractTest, bindingRulesAndTheirTimeBounds) {
  EXPECT_TRUE(batchCandidateBindingValid(Context::background(), t0, binding));
  // The last instant allowed: 253402300679 + 120 is 253402300799, which is also the expiry of the
  // fixture's cookie. One second later, below, the answer is no.
  EXPECT_TRUE(batchCandidateBindingValid(Context::background(), 253402300679, binding));
  EXPECT_FALSE(batchCandidateBindingValid(Context::background(), 0, binding));
  EXPECT_FALSE(batchCandidateBindingValid(Context::background(), 253402300680, binding));
  // An ended context makes an otherwise valid binding invalid.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(batchCandidateBindingValid(ended, t0, binding));

  using Edit = std::function<void(batchCandidateBindingWire&)>;
  // Each edit leaves the other members as they were. The source digest case, for instance, turns
  // only the final newline into a space, so the bytes no longer match the request's digest, and
  // the case with more targets than files has two targets against one parsed file.
  const std::pair<const char*, Edit> cases[] = {
      {"root relative", [](auto& b) { b.root = "data"; }},
      {"root not clean", [](auto& b) { b.root += "/."; }},
      {"request", [](auto& b) { b.request.confirmEncryptedBackup = false; }},
      {"source digest", [](auto& b) { b.source.back() = ' '; }},
      {"container unreadable", [](auto& b) { b.containerFormat = "zip"; }},
      {"more targets than files", [](auto& b) { b.targets.push_back(b.targets[0]); }},
      {"directory", [](auto& b) { b.targets[0].directory += "2"; }},
      {"executable not clean",
       [](auto& b) { b.targets[0].executable = "/usr/lib/../lib/chromium"; }},
      {"sequence", [](auto& b) { b.targets[0].target.sequence = 2; }},
      {"profile id", [](auto& b) { b.targets[0].target.profileId = hex('A', 32); }},
      {"updated at empty", [](auto& b) { b.targets[0].target.updatedAt.clear(); }},
      {"browser version", [](auto& b) { b.targets[0].target.browserVersion = "120.0"; }},
      {"product", [](auto& b) { b.targets[0].browserProduct = "chromium"; }},
      {"data format", [](auto& b) { b.targets[0].dataFormatVersion = 2; }},
      {"snapshot id", [](auto& b) { b.targets[0].snapshotId = hex('g', 32); }},
      {"snapshot source", [](auto& b) { b.targets[0].snapshotSource = "before_cookie_import"; }},
      {"backup tree differs", [](auto& b) { b.targets[0].backupTreeSHA256 = hex('9', 64); }},
      {"backup cookie differs", [](auto& b) { b.targets[0].backupCookieSHA256 = hex('9', 64); }},
      {"manifest digest", [](auto& b) { b.targets[0].manifestSHA256 = hex('F', 64); }},
      {"archive digest short", [](auto& b) { b.targets[0].archiveSHA256.pop_back(); }},
  };
  for (const auto& [label, edit] : cases) {
    // A fresh copy for each case, so that edits do not add up.
    batchCandidateBindingWire b = binding;
    edit(b);
    EXPECT_FALSE(batchCandidateBindingValid(Context::background(), t0, b)) << label;
  }
}

TEST_F(BatchCandidateContractTest, sealedContractOpensOnlyInsideItsWindow) {
  auto permit = seal();
  ASSERT_TRUE(permit) << permit.error().text();
  std::ostringstream log;
  batchCandidateBinding redacted;
  log << **permit << redacted;
  EXPECT_EQ(log.str(), "{}{}");
  EXPECT_EQ(json::write(json::toValue(redacted)), "{}");

  // The refused take by another manager must not use the permit up: the take by the right manager
  // comes next and has to succeed, and only then is a further one refused.
  expectRefused((*permit)->take(Context::background(), *other), "another manager");
  auto taken = (*permit)->take(Context::background(), *manager);
  ASSERT_TRUE(taken) << taken.error().text();
  expectRefused((*permit)->take(Context::background(), *manager), "second take");

  // The window includes its first second and excludes its last: t0 and t0 + 119 open, while t0 - 1
  // and t0 + 120, tried further down, do not.
  for (int64_t now : {t0, t0 + 119}) {
    auto opened = openBatchCandidateContract(Context::background(), taken->cipher.bytes(),
                                             taken->id, now, binding);
    ASSERT_TRUE(opened) << now << ": " << opened.error().text();
    EXPECT_EQ(opened->binding, binding);
    EXPECT_EQ(opened->expiresUnix, t0 + 120);
  }
  // A copy of the sealed bytes, compared after the refusals to show that a failed open leaves them
  // as they were.
  const std::string before(taken->cipher.view());
  for (int64_t now : {t0 - 1, t0 + 120}) {
    expectRefused(openBatchCandidateContract(Context::background(), taken->cipher.bytes(),
                                             taken->id, now, binding),
                  "at " + std::to_string(now - t0));
  }
  EXPECT_EQ(before, taken->cipher.view());

  batchCandidateBindingWire changed = binding;
  // Still 64 lower-case hex digits, so the changed binding keeps its own rules and is refused only
  // because it differs from the sealed one.
  changed.targets[0].archiveSHA256 = hex('8', 64);
  expectRefused(openBatchCandidateContract(Context::background(), taken->cipher.bytes(), taken->id,
                                           t0, changed),
                "other binding");
  expectRefused(openBatchCandidateContract(Context::background(), taken->cipher.bytes(),
                                           hex('0', 32), t0, binding),
                "other permit id");
  // Neither the length nor the content of this buffer is that of a sealed contract, and it must
  // end in the ordinary refusal.
  std::vector<uint8_t> oversized(31522817, 1);
  expectRefused(
      openBatchCandidateContract(Context::background(), oversized, taken->id, t0, binding),
      "oversized");
}

TEST_F(BatchCandidateContractTest, sealAndTakeRefusals) {
  // Sealing looks at the context too: one that carries the cookie import marker is refused even
  // though the binding and the manager are right.
  const Context marked =
      withValue(Context::background(), &cookieImportTaskKey, std::string(hex('1', 32)));
  expectRefused(seal(marked), "cookie import marker");
  std::string otherCase = root.path();
  // Walks back to the last letter of the path and flips its case. A root ending in "ab12" becomes
  // "aB12", so the two roots differ by one character's case, and roots are shown to be compared
  // exactly.
  for (auto it = otherCase.rbegin(); it != otherCase.rend(); ++it) {
    if (std::isalpha(static_cast<unsigned char>(*it))) {
      *it = std::isupper(static_cast<unsigned char>(*it)) ? std::tolower(*it) : std::toupper(*it);
      break;
    }
  }
  TestAuthority upper(*store, otherCase);
  const Context bg;
  auto wrongRoot = sealBatchCandidateContract(&bg, &upper, t0, binding);
  expectRefused(wrongRoot, "manager of another root");

  auto permit = seal();
  ASSERT_TRUE(permit);
  // Discarding ends a permit that was never taken, so the take that follows is refused although
  // the clock is still inside the window.
  batchCandidatePermit::discard(permit->get());
  expectRefused((*permit)->take(Context::background(), *manager), "after discard");

  auto late = seal();
  ASSERT_TRUE(late);
  // Moved only after sealing. The permit was issued at t0, so t0 + 120 is the first second at
  // which it can no longer be taken.
  clock = t0 + 120;
  expectRefused((*late)->take(Context::background(), *manager), "at expiry");
}

}  // namespace
}  // namespace halvestra
