/*
 * Exercises the gate intent from binding to opening over a store with one profile, then checks the
 * request parser and the rule for parent records on plain JSON text. The intent test stores both
 * parent rows, binds them, seals the binding, takes the sealed bytes and opens them at chosen
 * times. It then rewrites a parent row to show that the old bytes no longer open against a fresh
 * binding. The last two tests run tables of accepted and refused inputs.
 */
#include "cookiebatch/gates/batch_gate_intent.h"

#include <gtest/gtest.h>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "core/store_test_support.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

using namespace gatetest;

const std::string P1(32, '1');

class BatchGateIntentTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES('" + P1 +
         "','n',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    // Two managers over the same store and root differ only in identity, which lets the test show
    // that a handle belongs to the manager that sealed it.
    manager = std::make_unique<Manager>(*store, root());
    other = std::make_unique<Manager>(*store, root());
  }
  void TearDown() override {
    // Both managers were built on the store, so they go before the base fixture tears it down.
    other.reset();
    manager.reset();
    StoreTest::TearDown();
  }
  template <class Envelope>
  void writeParent(const std::string& table, const Envelope& record) {
    // Replaces the row with the same id, which is how the test rewrites a parent after binding it.
    exec("REPLACE INTO " + table +
             "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
         parentRow(record));
  }
  std::string raw(const GatePair& g) { return json::write(json::toValue(g.request())); }
  std::string root() { return this->StoreTest::root.path(); }
  std::unique_ptr<Manager> manager, other;
};

TEST_F(BatchGateIntentTest, theBindingIsReadFreshAndTheSealedIntentIsTakenOnceAndOpenedInItsWindow) {
  GatePair g = makePair(*store, root(), {P1});
  writeParent("cookie_batch_publication_jobs", g.publication);
  writeParent("cookie_batch_recovery_jobs", g.recoveryTask);
  const Context ctx = Context::background();
  auto bound = recoveryGateIntentBinding(ctx, *manager, raw(g), g.created, g.current);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->w, g.binding());
  EXPECT_EQ(json::write(json::toValue(*bound)), "{}");

  auto intent = sealBatchRecoveryGateIntent(ctx, *manager, batchUnixNow(), *bound);
  ASSERT_TRUE(intent) << intent.error().message();
  // Another manager's take leaves the handle to its owner.
  EXPECT_FALSE((*intent)->take(ctx, *other));
  auto taken = (*intent)->take(ctx, *manager);
  ASSERT_TRUE(taken);
  // The take above already used the handle, so even its owner gets nothing now; discarding a used
  // handle, twice over, must do no harm.
  EXPECT_FALSE((*intent)->take(ctx, *manager));
  batchPermit::discard(intent->get());
  batchPermit::discard(intent->get());

  const std::span<const uint8_t> cipher(taken->cipher.data(), taken->cipher.size());
  const int64_t now = batchUnixNow();
  EXPECT_TRUE(openBatchRecoveryGateIntent(ctx, cipher, taken->id, now, *bound));
  std::string wrongId = taken->id;
  wrongId[5] = wrongId[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(openBatchRecoveryGateIntent(ctx, cipher, wrongId, now, *bound));
  // The window includes its first second and excludes its end. With creation at 1000, 999 is
  // refused, 1119 opens and 1120 is refused. The time is an argument, so nothing here has to wait.
  EXPECT_FALSE(openBatchRecoveryGateIntent(ctx, cipher, taken->id, g.created - 1, *bound));
  EXPECT_FALSE(openBatchRecoveryGateIntent(ctx, cipher, taken->id, g.created + 120, *bound));
  EXPECT_TRUE(openBatchRecoveryGateIntent(ctx, cipher, taken->id, g.created + 119, *bound));

  // Any rewrite of a row after binding, even of its stamp, makes every later binding differ.
  g.recoveryTask.Metadata.UpdatedAt = stampAt(g.created - 1);
  writeParent("cookie_batch_recovery_jobs", g.recoveryTask);
  auto again = recoveryGateIntentBinding(ctx, *manager, raw(g), g.created, g.current);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->w == bound->w);
  // The time is one that opened before, so the refusal comes from the changed binding alone.
  EXPECT_FALSE(openBatchRecoveryGateIntent(ctx, cipher, taken->id, now, *again));

  // An intent past the secret store's bound is never sealed, though each row it binds fits one.
  GatePair longer = makePair(*store, root(), {P1}, 300000);
  writeParent("cookie_batch_publication_jobs", longer.publication);
  writeParent("cookie_batch_recovery_jobs", longer.recoveryTask);
  auto large = recoveryGateIntentBinding(ctx, *manager, raw(longer), longer.created, longer.current);
  // Binding does not apply the size limit; sealing does, and reports it with the same code as its
  // other refusals.
  ASSERT_TRUE(large);
  auto refused = sealBatchRecoveryGateIntent(ctx, *manager, batchUnixNow(), *large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(findApiError(refused.error())->Code, "cookie_batch_recovery_gate_intent_invalid");
}

TEST_F(BatchGateIntentTest, theGateRequestHasOneMeaning) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  // The last parameter is put in before the closing brace, so a case can add a member to an
  // otherwise valid request.
  auto request = [&](std::string_view pub, std::string_view rec, std::string_view op, bool cleanup, bool resolve,
                     std::string extra = "") {
    return R"({"format":"halvestra.cookie-batch-recovery-gate-intent-request","version":1,"publicationTaskId":")" +
           std::string(pub) + R"(","recoveryTaskId":")" + std::string(rec) + R"(","operationId":")" + std::string(op) +
           R"(","action":"verify_original_and_resolve_task_gates","confirmResourceCleanup":)" +
           (cleanup ? "true" : "false") + R"(,"confirmPersistentGateResolution":)" + (resolve ? "true" : "false") +
           extra + "}";
  };
  // Member order is free, but the set is exact, and a repeated member is refused even with the
  // same value. The recovery id may equal neither the publication id nor the operation id. The
  // overlong case adds 4096 spaces to a valid request, which JSON itself allows, so only the
  // length limit can refuse it.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"valid", request(a, b, c, true, true), true},
      {"members reordered",
       R"({"version":1,"operationId":")" + c + R"(","format":"halvestra.cookie-batch-recovery-gate-intent-request","publicationTaskId":")" +
           a + R"(","recoveryTaskId":")" + b +
           R"(","confirmPersistentGateResolution":true,"action":"verify_original_and_resolve_task_gates","confirmResourceCleanup":true})",
       true},
      {"operation equal to the recovery", request(a, b, b, true, true), false},
      {"publication equal to the recovery", request(a, a, c, true, true), false},
      {"cleanup not confirmed", request(a, b, c, false, true), false},
      {"resolution not confirmed", request(a, b, c, true, false), false},
      {"upper-case id", request(std::string(32, 'A'), b, c, true, true), false},
      {"extra member", request(a, b, c, true, true, R"(,"x":1)"), false},
      {"repeated member", request(a, b, c, true, true, R"(,"version":1)"), false},
      {"missing member", R"({"format":"halvestra.cookie-batch-recovery-gate-intent-request","version":1})", false},
      {"longer than 4096 bytes", request(a, b, c, true, true) + std::string(4096, ' '), false},
  };
  for (const auto& t : cases) EXPECT_EQ(parseBatchRecoveryGateRequest(t.text).has_value(), t.accepted) << t.name;
}


TEST(BatchGateParentRuleTest, aParentMovesOnOnlyForwardAndKeepsItsIdentity) {
  const std::string fact = R"({"Sequence":1,"ProfileID":"p","PlannedSnapshotID":"s","SnapshotID":"s","CopyID":"c",)"
                           R"("ManifestSHA256":"m","ArchiveSHA256":"a","PublicationTreeSHA256":"t","Verified":true,)"
                           R"("PublicationAttempted":true,"CompensationAttempted":false})";
  auto metadata = [&](const std::string& updated, const std::string& f) {
    return R"({"ID":"i","RequestKey":"k","ProfileID":"p","CreatedAt":"2026-01-01T00:00:00Z",)"
           R"("ExpiresAt":"2026-01-01T00:02:00Z","UpdatedAt":")" +
           updated + R"(","State":"cleanup_pending","Targets":[)" + f + "]}";
  };
  auto swapped = [](std::string text, const std::string& from, const std::string& to) {
    // The searched text must occur: find would otherwise return npos and replace would throw. Only
    // the first match changes, and searching with the opening quote keeps "SnapshotID" from
    // matching inside "PlannedSnapshotID".
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto replaced = [&](const std::string& from, const std::string& to) { return swapped(fact, from, to); };
  struct Case {
    std::string label, after;
    bool holds;
  };
  const std::string before = metadata("2026-01-01T00:00:10Z", fact);
  // An equal stamp holds, so the cases that take back a flag or change an id keep second 10 and
  // can fail only through that change. Second 9 against 10 is refused, and a flag may go from
  // false to true but not back.
  const std::vector<Case> cases = {
      {"the same metadata", before, true},
      {"a later stamp and a fact moved forward",
       metadata("2026-01-01T00:00:20Z", replaced(R"("CompensationAttempted":false)", R"("CompensationAttempted":true)")),
       true},
      {"an earlier stamp", metadata("2026-01-01T00:00:09Z", fact), false},
      {"a flag taken back", metadata("2026-01-01T00:00:10Z", replaced(R"("Verified":true)", R"("Verified":false)")),
       false},
      {"a recorded snapshot changed", metadata("2026-01-01T00:00:10Z", replaced(R"("SnapshotID":"s")", R"("SnapshotID":"x")")),
       false},
      {"another copy", metadata("2026-01-01T00:00:10Z", replaced(R"("CopyID":"c")", R"("CopyID":"d")")), false},
      {"another request key", swapped(before, R"("RequestKey":"k")", R"("RequestKey":"j")"), false},
  };
  auto b = json::parse(before);
  ASSERT_TRUE(b);
  for (const auto& c : cases) {
    auto a = json::parse(c.after);
    ASSERT_TRUE(a) << c.label;
    // The earlier metadata is the first argument. The rule is not symmetric: swapped, the forward
    // case would step from second 20 back to 10 and fail.
    EXPECT_EQ(batchRecoveryGateParentMonotonic(*b, *a), c.holds) << c.label;
  }
}

}  // namespace
}  // namespace halvestra
