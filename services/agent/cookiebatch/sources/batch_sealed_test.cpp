/*
 * Exercises the life of a sealed batch document: a binding is sealed into a one-time permit, the
 * permit is taken for its cipher bytes and identifier, and those are opened again against the
 * expected binding. The fixture supplies two managers over one store, a settable wall clock and
 * helpers that read or forge plaintext, so each test can vary one condition. Refusals are checked
 * as the same 422 error carrying the kind's own code and message. The last two tests need no
 * fixture and pin the canonical JSON length, text and digest.
 */
#include "cookiebatch/sources/batch_sealed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "cookies/staging/cookie_staging.h"
#include "core/store_test_support.h"
#include "internal/base/sync.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

// A kind of the family's shape that no real step uses, with a plain cap above the secret
// store's bound so that the bound itself is what a large document meets.
const batchSealedKind testKind{"halvestra.cookie-batch-test-permit",
                               "internal_cookie_batch_test",
                               "permitId",
                               2097152,
                               2097152 + 65536,
                               "cookie_batch_test_invalid",
                               "测试批量凭据无效",
                               batchSealRules::Contract,
                               batchTimeRule::Publication,
                               false,
                               false,
                               true};

// The plain content of the binding. The order of calls in fields is the order of members in the
// canonical text, so moving one breaks the exact string compared in the first test.
struct TestWire {
  std::string root;
  int64_t createdUnix = 0;
  int64_t expiresUnix = 0;
  std::vector<uint8_t> source;
  std::vector<std::string> targets;

  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
    // Bytes are written as base64: the fixture's 1, 2, 3, 0xff appear in the document as AQID/w==.
    f("source", source);
    f("targets", targets);
  }
  friend bool operator==(const TestWire&, const TestWire&) = default;
  void clear() {
    // Wiped before source.clear(), which only sets the size to zero and would leave the bytes in
    // the buffer.
    secureWipe(source.data(), source.size());
    source.clear();
    targets.clear();
  }
};

// The binding handed to the sealer and opener. Logging it gives an empty object, while wire()
// hands out the real content for the document.
struct TestBinding : batchRedacting {
  TestWire w;
  using Wire = TestWire;
  Wire wire() const { return w; }
  const std::string& bindingRoot() const { return w.root; }
  // The window is half open and exactly batchWindowSeconds long: with createdUnix t0 and
  // expiresUnix t0+120, a now of t0+119 is valid and t0+120 is not. The range checks on
  // createdUnix come first, so the sum is formed only for a start time within them.
  bool valid(const Context&, int64_t now) const {
    return w.createdUnix >= 1 && w.createdUnix <= batchLastBindingUnix && w.createdUnix <= now &&
           now < w.expiresUnix && w.expiresUnix == w.createdUnix + batchWindowSeconds;
  }
  int64_t createdUnix() const { return w.createdUnix; }
  int64_t expiresUnix() const { return w.expiresUnix; }
};

struct TestAuthority : RuntimeAuthority {
  using RuntimeAuthority::RuntimeAuthority;
};

std::chrono::system_clock::time_point atUnix(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

class BatchSealedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<TestAuthority>(*store, root.path());
    // Shares the store and root with manager, so when a take through it is refused, the cause is
    // the manager's identity and not a differing root.
    other = std::make_unique<TestAuthority>(*store, root.path());
    // Reads the member at each call, so a test moves time simply by assigning to clock.
    setClockForTesting([this] { return atUnix(clock.load()); });
    // The root must equal the managers' root or sealing is refused. The window opens at t0, and
    // clock starts ten seconds into it.
    binding.w = {root.path(), t0, t0 + 120, {1, 2, 3, 0xff}, {"a", "b"}};
  }

  // An issued value of 0 stands for the current clock, so this helper cannot seal with an issue
  // time of zero.
  Result<std::unique_ptr<batchPermit>> seal(const batchSealedKind& kind = testKind, int64_t issued = 0,
                                            const Context& ctx = Context::background()) {
    return sealBatchDocument(kind, &ctx, manager.get(), issued ? issued : clock.load(), binding);
  }
  // The plaintext a permit carries, read back past the engine.
  std::string plaintextOf(batchPermit& permit) {
    // This spends the permit, so the helper works once for each permit. The identifier is kept in
    // lastId because opening the document later needs it.
    auto taken = permit.take(Context::background(), *manager);
    EXPECT_TRUE(taken) << taken.error().text();
    auto plain = secretstore::Unprotect(taken->cipher.bytes());
    EXPECT_TRUE(plain);
    lastId = taken->id;
    return std::string(plain->view());
  }
  // Seals arbitrary text directly, without the sealer's checks, so that altered documents reach
  // openBatchDocument.
  std::vector<uint8_t> protect(std::string_view text) {
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  // Generic because seal, take and open return different result types. A failed ASSERT here leaves
  // only this helper, and the calling test runs on.
  void expectKindError(const auto& result, const batchSealedKind& kind, const std::string& label) {
    ASSERT_FALSE(result.has_value()) << label;
    const apiError* e = findApiError(result.error());
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->Status, 422) << label;
    EXPECT_EQ(e->Code, kind.code) << label;
    EXPECT_EQ(e->Message, kind.message) << label;
  }

  // Declared before homeVar, which reads its path during construction; reverse destruction then
  // ends the variable's override before the directory object goes.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  static constexpr int64_t t0 = 1700000000;
  std::atomic<int64_t> clock{t0 + 10};
  std::unique_ptr<TestAuthority> manager, other;
  TestBinding binding;
  std::string lastId;
};

TEST_F(BatchSealedTest, sealTakeAndOpenGiveTheBoundContentOnce) {
  auto permit = seal();
  ASSERT_TRUE(permit) << permit.error().text();
  EXPECT_EQ(json::write(json::toValue(**permit)), "{}");
  std::ostringstream log;
  log << **permit << binding;
  EXPECT_EQ(log.str(), "{}{}");

  // Another Manager's take leaves the permit to its own.
  expectKindError((*permit)->take(Context::background(), *other), testKind, "other manager");
  auto taken = (*permit)->take(Context::background(), *manager);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(isID(taken->id));
  expectKindError((*permit)->take(Context::background(), *manager), testKind, "second take");
  // Discarding a permit already taken, or null, must do no harm: the cipher now belongs to taken
  // and still opens below.
  batchPermit::discard(permit->get());
  batchPermit::discard(nullptr);

  // Only the take is one-time. Opening works from the bytes and identifier and leaves them usable,
  // so a second round gives the same result.
  for (int i = 0; i < 2; ++i) {
    auto opened = openBatchDocument(testKind, Context::background(), taken->cipher.bytes(), taken->id, clock.load(), binding);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->binding, binding.w);
    EXPECT_EQ(opened->expiresUnix, t0 + 120);
  }
  auto plain = secretstore::Unprotect(taken->cipher.bytes());
  ASSERT_TRUE(plain);
  // Pins the exact bytes, including member order and the lack of white space. The outer expiry is
  // the binding's end, t0+120, and not the issue time t0+10 plus a full window.
  EXPECT_EQ(plain->view(), "{\"format\":\"halvestra.cookie-batch-test-permit\",\"version\":1,\"scope\":\"internal_cookie_batch_test\","
                           "\"permitId\":\"" + taken->id + "\",\"issuedUnix\":" + std::to_string(t0 + 10) +
                           ",\"expiresUnix\":" + std::to_string(t0 + 120) + ",\"binding\":{\"root\":" +
                           json::quote(root.path()) + ",\"createdUnix\":" + std::to_string(t0) + ",\"expiresUnix\":" +
                           std::to_string(t0 + 120) + ",\"source\":\"AQID/w==\",\"targets\":[\"a\",\"b\"]}}");
}

TEST_F(BatchSealedTest, takeEndsWithTheWindowOnEitherClock) {
  // The last second inside the window, since the end is exclusive: a take at t0+119 succeeds and
  // one at t0+120 is refused.
  clock = t0 + 119;
  auto early = seal();
  ASSERT_TRUE(early);
  EXPECT_TRUE((*early)->take(Context::background(), *manager).has_value());

  auto late = seal();
  ASSERT_TRUE(late);
  clock = t0 + 120;
  expectKindError((*late)->take(Context::background(), *manager), testKind, "at expiry");
  // Back inside the window, so this refusal shows that the failed take at t0+120 used up the
  // permit. A take by the wrong manager, in contrast, does not.
  clock = t0 + 100;
  expectKindError((*late)->take(Context::background(), *manager), testKind, "retired by the late take");

  // Sealed with its window already spent on the wall clock: setting the clock back does not
  // reopen it, because the steady-clock deadline has passed as well.
  clock = t0 + 120;
  // Sealing succeeds although the clock stands at the window's end, because the issue time passed
  // in, t0+100, still lies within it.
  auto spent = seal(testKind, t0 + 100);
  ASSERT_TRUE(spent);
  clock = t0 + 50;
  expectKindError((*spent)->take(Context::background(), *manager), testKind, "clock set back");

  // An ended sealer's or taker's context refuses too.
  clock = t0 + 10;
  // Despite its name, this context is live until cancel() runs. The permit is sealed before that,
  // so the refusal arises at the take.
  auto [ended, cancel] = withCancel(Context::background());
  auto bySealer = seal(testKind, 0, ended);
  ASSERT_TRUE(bySealer);
  cancel();
  expectKindError((*bySealer)->take(Context::background(), *manager), testKind, "sealer's context ended");
  auto byTaker = seal();
  ASSERT_TRUE(byTaker);
  expectKindError((*byTaker)->take(ended, *manager), testKind, "taker's context ended");
}

TEST_F(BatchSealedTest, sealRefusesBeforeProtect) {
  // The canonical document at exactly the secret store's bound seals; one byte more is the
  // kind's error, not a failure of the store.
  auto probe = seal();
  ASSERT_TRUE(probe);
  const size_t base = plaintextOf(**probe).size();
  // The base length already counts "a" and "b", and each added x is one byte in the JSON, so the
  // document comes to base + (batchSealLimit - base), the limit itself.
  binding.w.targets = {"a", "b" + std::string(batchSealLimit - base, 'x')};
  auto atLimit = seal();
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(plaintextOf(**atLimit).size(), batchSealLimit);
  binding.w.targets[1] += "x";
  expectKindError(seal(), testKind, "one byte past the bound");

  // Back to a short document; otherwise the refusals below could all come from its length.
  binding.w.targets = {"a"};
  TestBinding wrongRoot = binding;
  wrongRoot.w.root += "/other";
  Context bg;
  expectKindError(sealBatchDocument(testKind, &bg, manager.get(), clock.load(), wrongRoot), testKind, "other root");
  expectKindError(sealBatchDocument(testKind, nullptr, manager.get(), clock.load(), binding), testKind, "no context");
  expectKindError(sealBatchDocument(testKind, &bg, nullptr, clock.load(), binding), testKind, "no manager");
  expectKindError(seal(testKind, t0 - 1), testKind, "issued before the binding");
  TestBinding notUtf8 = binding;
  // The byte 0xff cannot occur in UTF-8, so this target has no faithful JSON text.
  notUtf8.w.targets = {"\xff"};
  expectKindError(sealBatchDocument(testKind, &bg, manager.get(), clock.load(), notUtf8), testKind, "not UTF-8");

  // The cookie task markers refuse the contracts but not the public permit.
  Context marked = withValue(Context::background(), &cookieRehearsalTaskKey, std::string("job"));
  expectKindError(seal(batchCandidateContractKind, 0, marked), batchCandidateContractKind, "marked candidate");
  EXPECT_TRUE(seal(batchPublicationPublicPermitKind, 0, marked).has_value());
  // An intent needs an open Manager.
  {
    // Kept to the end because the manager stays closing for the rest of the test. The inner scope
    // releases the mutex before seal runs.
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  expectKindError(seal(batchRecoveryIntentKind), batchRecoveryIntentKind, "closing manager");
}

TEST_F(BatchSealedTest, openRefusesAnyOtherDocument) {
  auto permit = seal();
  ASSERT_TRUE(permit);
  const std::string good = plaintextOf(**permit);
  const std::string id = lastId;
  // Changes the first match in a fresh copy of the good text. As expiresUnix occurs both outside
  // and inside the binding, the expiry case includes the following "binding" member to name the
  // outer one. A pattern that is not found fails the expectation, and string::replace then throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string issued = std::to_string(t0 + 10);
  struct Case {
    std::string label;
    std::string plaintext;
  } cases[] = {
      {"an extra space", replace(",\"scope\"", ", \"scope\"")},
      {"members in another order", replace("\"version\":1,\"scope\":\"internal_cookie_batch_test\"",
                                           "\"scope\":\"internal_cookie_batch_test\",\"version\":1")},
      {"version 2", replace("\"version\":1", "\"version\":2")},
      {"another format", replace("test-permit", "test-permis")},
      {"another scope", replace("internal_cookie_batch_test", "internal_cookie_batch_tess")},
      {"a member in another case", replace("\"issuedUnix\"", "\"IssuedUnix\"")},
      {"an escape the writer does not use", replace("\"targets\":[\"a\"", "\"targets\":[\"\\u0061\"")},
      {"a binding member in another case", replace("\"targets\"", "\"Targets\"")},
      {"a differing binding", replace("\"targets\":[\"a\",\"b\"]", "\"targets\":[\"a\",\"c\"]")},
      {"a missing binding member", replace(",\"targets\":[\"a\",\"b\"]", "")},
      {"an eighth member", replace(",\"binding\"", ",\"extra\":1,\"binding\"")},
      {"issued before the binding", replace("\"issuedUnix\":" + issued, "\"issuedUnix\":" + std::to_string(t0 - 1))},
      {"issued after now", replace("\"issuedUnix\":" + issued, "\"issuedUnix\":" + std::to_string(t0 + 11))},
      {"another expiry", replace("\"expiresUnix\":" + std::to_string(t0 + 120) + ",\"binding\"",
                                 "\"expiresUnix\":" + std::to_string(t0 + 119) + ",\"binding\"")},
      {"another identifier", replace(id, newID())},
      {"trailing white space", good + " "},
  };
  for (const Case& c : cases) {
    auto opened = openBatchDocument(testKind, Context::background(), protect(c.plaintext), id, clock.load(), binding);
    expectKindError(opened, testKind, c.label);
  }
  const std::vector<uint8_t> sealed = protect(good);
  // The control case: the unaltered text, sealed by the same helper, opens, so the refusals above
  // come from the alterations.
  ASSERT_TRUE(openBatchDocument(testKind, Context::background(), sealed, id, clock.load(), binding));
  TestBinding otherBinding = binding;
  otherBinding.w.source.push_back(0);
  auto [ended, cancel] = withCancel(Context::background());
  // Must precede the array below, whose calls run while it is being initialised.
  cancel();
  // The document is good in all but the last entry, which passes no bytes; elsewhere one other
  // argument is wrong. The time is an argument too, so t0+120 ends the window without moving
  // clock.
  struct Call {
    std::string label;
    Result<batchOpened<TestWire>> result;
  } calls[] = {
      {"expected binding differs", openBatchDocument(testKind, Context::background(), sealed, id, clock.load(), otherBinding)},
      {"identifier not of the form", openBatchDocument(testKind, Context::background(), sealed, "ABC", clock.load(), binding)},
      {"at the window's end", openBatchDocument(testKind, Context::background(), sealed, id, t0 + 120, binding)},
      {"context ended", openBatchDocument(testKind, ended, sealed, id, clock.load(), binding)},
      {"empty sealed bytes", openBatchDocument(testKind, Context::background(), {}, id, clock.load(), binding)},
  };
  for (const Call& c : calls) expectKindError(c.result, testKind, c.label);
  // One byte past the sealed cap is refused before anything is unsealed.
  std::vector<uint8_t> oversized(batchCandidateContractKind.sealedCap + 1, 0);
  std::copy(sealed.begin(), sealed.end(), oversized.begin());
  // Fixes the candidate kind's sealed cap at 31522816, so a change to that constant shows up here.
  EXPECT_EQ(oversized.size(), 31522817u);
  expectKindError(openBatchDocument(batchCandidateContractKind, Context::background(), oversized, id, clock.load(), binding),
                  batchCandidateContractKind, "sealed cap plus one");
}

TEST_F(BatchSealedTest, exactlyOneOfTwoThreadsTakesThePermit) {
  // Repeated because one round may miss a bad interleaving.
  for (int round = 0; round < 50; ++round) {
    auto permit = seal();
    ASSERT_TRUE(permit);
    std::atomic<int> wins{0};
    // Holds both threads until they are released together, so that their takes are likely to
    // overlap.
    Latch go;
    auto run = [&] {
      go.wait();
      if ((*permit)->take(Context::background(), *manager)) ++wins;
    };
    std::thread a(run), b(run);
    go.trigger();
    a.join();
    b.join();
    // Two wins would mean the content was handed out twice, and none would mean the threads had
    // spoiled each other's take.
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST(BatchCanonical, lengthMatchesTheWriterWithoutWriting) {
  json::Value nested = json::Value::object();
  // Mixes characters whose written form can differ in length from their bytes in memory, such as a
  // newline, which JSON must escape, with é, which takes two bytes in UTF-8.
  nested.members().emplace_back("a<b", json::Value("x&y\u2028\u2029\n\t\x01\"\\é"));
  json::Value list = json::Value::array();
  list.items().push_back(json::Value(true));
  list.items().push_back(json::Value());
  list.items().push_back(json::Value(static_cast<long long>(-12)));
  list.items().push_back(json::Value::object());
  list.items().push_back(json::Value::array());
  nested.members().emplace_back("list", list);
  // One code point in four UTF-8 bytes, followed by a plain character, so a miscount of the
  // sequence also upsets what comes after it.
  nested.members().emplace_back("emoji", json::Value("\xF0\x9F\x98\x80>"));
  for (const json::Value& v : {nested, list, json::Value(""), json::Value(false)}) {
    auto n = batchCanonicalLength(v);
    ASSERT_TRUE(n);
    // The measure must match the writer exactly: the task row sealer checks it against its limits
    // and reserves its buffer from it before writing anything.
    EXPECT_EQ(*n, json::write(v).size()) << json::write(v);
    EXPECT_EQ(*batchCanonicalText(v), json::write(v));
  }
  // 0xc3 opens a two-byte sequence that never gets its second byte.
  EXPECT_FALSE(batchCanonicalLength(json::Value("\xc3")));
  json::Value badKey = json::Value::object();
  // Here the invalid byte sits in a member name, not in a value.
  badKey.members().emplace_back("\xff", json::Value(1.5));
  EXPECT_FALSE(batchCanonicalText(badKey));
}

TEST(BatchCanonical, publicationDigestIsTheSHAOfTheCanonicalText) {
  // Inserted as b then a, but std::map iterates in key order, so the digested text begins with
  // "a".
  std::map<std::string, int64_t> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(batchPublicationDigest(m), hexEncode(std::span<const uint8_t>(sha256("{\"a\":1,\"b\":2}"))));
  // Text that is not UTF-8 yields an empty digest instead of an error, so a caller has to test for
  // the empty string.
  EXPECT_EQ(batchPublicationDigest(std::string("\xff")), "");
}

}  // namespace
}  // namespace halvestra
