/*
 * Exercises the life of a publication permit: sealing a binding, taking it once, and opening the
 * taken bytes against an expected binding. The fixture supplies one binding that satisfies the
 * rules and a clock ten seconds into its window, and the tests break one condition at a time.
 * Refusals are checked through a single helper, because the contract gives the same error whatever
 * the cause. A label therefore tells which case failed.
 */
#include "cookiebatch/sources/batch_publication_permit.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/ids.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

// Adds nothing but the inherited constructors, so a test can create authorities directly over the
// fixture's store.
struct TestAuthority : RuntimeAuthority {
  using RuntimeAuthority::RuntimeAuthority;
};

std::string hex(char c, size_t n) { return std::string(n, c); }

class BatchPublicationPermitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<TestAuthority>(*store, root.path());
    // Shares the store and root with manager, so a refusal of this one depends on which instance
    // asks, not on different data.
    other = std::make_unique<TestAuthority>(*store, root.path());
    // Reads the member at each call, so the code under test and the seconds passed explicitly
    // follow the same clock.
    setClockForTesting([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock)); });
    // A single cookie row that expires at 2000000000, well after the test clock. The container
    // yields one file with sequence 1, which the only target must match.
    const std::string text = "# Netscape HTTP Cookie File\nexample.com\tFALSE\t/\tFALSE\t2000000000\ta\tv\n";
    binding.root = root.path();
    binding.containerFormat = "txt";
    binding.sourceName = "1.txt";
    binding.source.assign(text.begin(), text.end());
    // The source digest is computed from the text above, so changing the text keeps the binding
    // valid, while changing binding.source afterwards does not.
    binding.request = {"halvestra.local-cookie-batch-publication-request",
                       hex('1', 32),
                       hex('2', 32),
                       hex('3', 32),
                       hex('4', 32),
                       batchCookieSourceSHA(text),
                       "replace_all_supported_records",
                       "preserve_matching_target_unrepresented_attributes",
                       "verified_per_target_compensation",
                       1,
                       true,
                       true,
                       true};
    batchPublicationPublicTarget t;
    t.target = {1, hex('a', 32), "2026-01-01T00:00:00Z", "120.0.6099.109", hex('c', 64)};
    // The directory must be the root, the profile id and the fixed suffix, letter for letter. The
    // last digest repeats the cookie digest of the target, since the two must be equal.
    t.original = {hex('d', 64), "chrome", 1, root.path() + "/profiles/" + hex('a', 32) + "/user-data",
                  "/usr/bin/chromium", hex('e', 64), hex('f', 64), hex('c', 64)};
    binding.targets = {t};
    binding.createdUnix = t0;
    binding.expiresUnix = t0 + 120;
  }
  Result<std::unique_ptr<batchPublicationPublicPermit>> seal(const Context& ctx = Context::background()) {
    return sealBatchPublicationPublicPermit(manager.get(), &ctx, clock, binding);
  }
  // A failed ASSERT leaves only this helper, not the calling test, so later cases still run. The
  // parameter is generic because seal, take and open return different result types.
  static void expectRefused(const auto& result, const std::string& label) {
    ASSERT_FALSE(result.has_value()) << label;
    const apiError* e = findApiError(result.error());
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->Status, 422) << label;
    EXPECT_EQ(e->Code, "cookie_batch_public_contract_invalid") << label;
    EXPECT_EQ(e->Message, "批量发布来源、归属或事实合同无效；未取得执行资格") << label;
  }

  // Declared before the variables below, whose initialisers read its path; HOME points at the
  // temporary directory before SetUp runs.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  static constexpr int64_t t0 = 1700000000;
  // Ten seconds into the window, which leaves room to test a moment before the issue that still
  // lies after the binding's creation.
  int64_t clock = t0 + 10;
  std::unique_ptr<TestAuthority> manager, other;
  batchPublicationPublicBinding binding;
};

TEST_F(BatchPublicationPermitTest, sealedBindingIsTakenOnceAndOpensToItself) {
  auto permit = seal();
  ASSERT_TRUE(permit) << permit.error().text();
  std::ostringstream log;
  log << **permit << binding;
  // Streaming the permit and the binding yields only braces, so a log line cannot reveal cookies
  // or paths. The JSON form of the binding is just as empty, which is why the permit embeds the
  // wire type instead.
  EXPECT_EQ(log.str(), "{}{}");
  EXPECT_EQ(json::write(json::toValue(binding)), "{}");

  // The wrong manager is refused before the permit is spent, as the successful take on the next
  // line shows.
  expectRefused((*permit)->take(*other, Context::background(), clock), "another manager");
  auto taken = (*permit)->take(*manager, Context::background(), clock);
  ASSERT_TRUE(taken) << taken.error().text();
  expectRefused((*permit)->take(*manager, Context::background(), clock), "second take");

  // Unprotects the bytes to look at the document itself. Its members have a fixed order and the
  // text is compared literally up to the start of the binding.
  auto plain = secretstore::Unprotect(taken->cipher.bytes());
  ASSERT_TRUE(plain);
  const std::string prefix = "{\"format\":\"halvestra.local-cookie-batch-publication-permit\",\"version\":1,"
                             "\"scope\":\"local_api_cookie_batch_publication\",\"permitId\":\"" + taken->id +
                             "\",\"agentInstanceId\":\"" + hex('2', 32) + "\",\"sourceCapabilityId\":\"" +
                             hex('3', 32) + "\",\"issuedUnix\":" + std::to_string(t0 + 10) +
                             ",\"expiresUnix\":" + std::to_string(t0 + 120) + ",\"binding\":{\"root\":";
  EXPECT_EQ(plain->view().substr(0, prefix.size()), prefix);

  // The open needs no live context and answers the binding at any second of the window.
  for (int64_t now : {t0 + 10, t0 + 119}) {
    // Covers the first and last usable seconds: the permit was issued at t0 + 10 and expires at t0
    // + 120, which is itself outside.
    auto opened = openBatchPublicationPublicPermit(taken->cipher.bytes(), taken->id, now, binding);
    ASSERT_TRUE(opened) << opened.error().text();
    // Compared through the wire form, which has a memberwise equality covering the container bytes
    // and the targets.
    EXPECT_EQ(batchPublicationPublicWire(opened->binding), batchPublicationPublicWire(binding));
    EXPECT_EQ(opened->expiresUnix, t0 + 120);
  }
}

TEST_F(BatchPublicationPermitTest, takeRefusesOutsideTheWindowOrTheSealersContext) {
  struct Case {
    const char* label;
    // Receives the cancel function of the sealing context, so a row can end that context after the
    // seal and before the take.
    std::function<Result<batchTaken>(batchPublicationPublicPermit&, const CancelFunc&)> take;
  };
  const Case cases[] = {
      {"at expiry", [&](auto& p, auto&) { return p.take(*manager, Context::background(), t0 + 120); }},
      {"sealer's context ended", [&](auto& p, auto& cancel) { cancel(); return p.take(*manager, Context::background(), clock); }},
      {"after discard", [&](auto& p, auto&) { batchPublicationPublicPermit::discard(&p); return p.take(*manager, Context::background(), clock); }},
  };
  for (const Case& c : cases) {
    // A new context and permit for each row, since a refused take or a cancelled context would
    // spoil the next one. The context is declared first and so outlives the permit sealed on it.
    auto [ctx, cancel] = withCancel(Context::background());
    auto permit = seal(ctx);
    ASSERT_TRUE(permit) << c.label << ": " << permit.error().text();
    expectRefused(c.take(**permit, cancel), c.label);
    // A refused take after the identity test retires the permit.
    expectRefused((*permit)->take(*manager, Context::background(), clock), c.label);
  }
}

TEST_F(BatchPublicationPermitTest, sealRefusesEveryBrokenBindingRule) {
  using Edit = std::function<void(batchPublicationPublicBinding&)>;
  // Each edit aims at one rule. The future row moves creation to t0 + 11 against a clock at t0 +
  // 10 and shifts the expiry equally, so the length stays 120 and only the start is wrong.
  const std::pair<const char*, Edit> cases[] = {
      {"window not 120", [](auto& b) { b.expiresUnix += 1; }},
      {"created in the future", [](auto& b) { b.createdUnix = t0 + 11; b.expiresUnix = t0 + 131; }},
      {"root not clean", [](auto& b) { b.root += "/"; }},
      {"request key not hex", [](auto& b) { b.request.requestKey = hex('G', 32); }},
      {"source digest", [](auto& b) { b.source.back() = ' '; }},
      {"container unreadable", [](auto& b) { b.containerFormat = "zip"; }},
      {"target count", [](auto& b) { b.targets.push_back(b.targets[0]); }},
      {"sequence", [](auto& b) { b.targets[0].target.sequence = 2; }},
      {"browser version", [](auto& b) { b.targets[0].target.browserVersion = "120"; }},
      {"directory", [](auto& b) { b.targets[0].original.directory += "x"; }},
      {"executable relative", [](auto& b) { b.targets[0].original.executable = "chromium"; }},
      {"product", [](auto& b) { b.targets[0].original.browserProduct = "firefox"; }},
      {"cookie digests differ", [](auto& b) { b.targets[0].original.cookieSHA256 = hex('9', 64); }},
      {"tree digest short", [](auto& b) { b.targets[0].original.treeSHA256 = hex('f', 63); }},
  };
  // Proves that the unedited binding is valid; without this the refusals below could all come from
  // a broken fixture.
  EXPECT_TRUE(batchPublicationPublicBindingValid(Context::background(), clock, binding));
  const auto good = batchPublicationPublicWire(binding);
  for (const auto& [label, edit] : cases) {
    // Restores the good binding before each edit, so the effects of earlier rows do not add up.
    binding = batchPublicationPublicFromWire(good);
    edit(binding);
    expectRefused(seal(), label);
  }
  binding = batchPublicationPublicFromWire(good);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  expectRefused(seal(ctx), "ended context");
  // Only the root changes, so the target's directory no longer lies under it and the binding
  // contradicts itself.
  binding.root = root.path() + "/other";
  expectRefused(seal(), "another root");
}

TEST_F(BatchPublicationPermitTest, openRefusesAnotherBindingIdOrForgedDocument) {
  auto permit = seal();
  ASSERT_TRUE(permit) << permit.error().text();
  auto taken = (*permit)->take(*manager, Context::background(), clock);
  ASSERT_TRUE(taken);
  const auto good = batchPublicationPublicWire(binding);

  auto changed = batchPublicationPublicFromWire(good);
  // The replacement is still 64 lowercase hex characters and passes the binding's own rules, so
  // the refusal has to come from comparing it with the sealed binding.
  changed.targets[0].original.executableSHA256 = hex('0', 64);
  expectRefused(openBatchPublicationPublicPermit(taken->cipher.bytes(), taken->id, clock, changed), "other binding");
  expectRefused(openBatchPublicationPublicPermit(taken->cipher.bytes(), hex('5', 32), clock, binding), "other id");
  // The binding's window is already open at t0 + 9, but the permit was issued at t0 + 10 and does
  // not hold before that.
  expectRefused(openBatchPublicationPublicPermit(taken->cipher.bytes(), taken->id, t0 + 9, binding), "before issue");
  expectRefused(openBatchPublicationPublicPermit(taken->cipher.bytes(), taken->id, t0 + 120, binding), "after window");

  // A document sealed for this user whose public members name another source.
  batchSealedDocument<batchPublicationPublicBindingWire> doc;
  // The document is built by hand with valid members, so that one wrong value at a time can be
  // sealed and opened.
  doc.kind = &batchPublicationPublicPermitKind;
  doc.format = "halvestra.local-cookie-batch-publication-permit";
  doc.version = 1;
  doc.scope = "local_api_cookie_batch_publication";
  doc.id = hex('6', 32);
  doc.agentInstanceId = hex('2', 32);
  // Differs from the source id inside the embedded binding's request, which is otherwise the
  // expected one.
  doc.sourceCapabilityId = hex('7', 32);
  doc.issuedUnix = t0 + 10;
  doc.expiresUnix = t0 + 120;
  doc.binding = good;
  auto text = batchCanonicalText(json::toValue(doc));
  ASSERT_TRUE(text);
  // Protected for the same user, so unprotecting succeeds and the refusal must come from the
  // content of the document.
  auto forged = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  ASSERT_TRUE(forged);
  expectRefused(openBatchPublicationPublicPermit(*forged, doc.id, clock, binding), "forged source id");
  // Correcting this one member makes the same document open, which shows that the source id alone
  // caused the refusal above.
  doc.sourceCapabilityId = hex('3', 32);
  text = batchCanonicalText(json::toValue(doc));
  forged = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  ASSERT_TRUE(forged);
  EXPECT_TRUE(openBatchPublicationPublicPermit(*forged, doc.id, clock, binding).has_value());
}

}  // namespace
}  // namespace halvestra
