// The create permits of both fronts: sealed from a capability's create binding, taken once by
// their manager, and opened only when every byte still matches the binding it was sealed from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookiebatch/fronts/batch_creation_binding.h"
#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookies/staging/cookie_staging.h"
#include "core/store_test_support.h"
#include "internal/secretstore/secretstore.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// The ids are pairwise different, so a value placed in the wrong field shows up as a mismatch
// instead of passing by chance.
const std::string A(32, 'a'), C(32, 'c'), P(32, '1'), R(32, '2'), K(32, 'e'), O(32, 'f');

template <class W>
W requestFor();

// The initializer is positional and follows the member order of the wire: agent A, capability C,
// publication P, request key K, operation O. Reordering the string members there would still
// compile and would silently swap the ids here.
template <>
batchRecoveryCreateWire requestFor<batchRecoveryCreateWire>() {
  return {"halvestra.local-cookie-batch-original-recovery-create-request", 1, A, C, P, K, O,
          "restore_original_per_target", true, true};
}

// The gate wire has one id more than the recovery wire, so R stands between the publication id and
// the request key.
template <>
batchGateCreateWire requestFor<batchGateCreateWire>() {
  return {"halvestra.local-cookie-batch-recovery-gate-create-request",
          1, A, C, P, R, K, O, "verify_original_and_resolve_task_gates", true, true};
}

// Both results are objects that outlive the call, so handing out a reference is fine, and the
// tests can read the format, scope and code from the same kind they seal with.
template <class W>
const batchSealedKind& kindOf() {
  return W::kind == batchFrontKind::recovery ? batchRecoveryCreatePermitKind : batchGateCreatePermitKind;
}

// Builds a binding whose lifetime is created to created + 120 seconds. The intent is derived from
// the request, so the two agree, and familyValid answers true throughout, which leaves time, data
// root, size and content as the things a test varies. wireBytes is the length of the record
// member: 8 gives "rrrrrrrr", while 1048576 makes a document that is too large to seal.
template <class W>
batchCreateBinding<W> bindingFor(const std::string& root, int64_t created, size_t wireBytes = 8) {
  batchCreateBinding<W> b;
  b.Request = requestFor<W>();
  b.AgentID = b.Request.AgentID;
  b.Prep.wire = json::Value::object();
  b.Prep.wire.set("record", std::string(wireBytes, 'r'));
  b.Prep.root = root;
  b.Prep.intent = b.Request.intent();
  b.Prep.createdUnix = created;
  b.Prep.expiresUnix = created + 120;
  b.Prep.current = {{1, std::string(32, '3')}};
  b.familyValid = [](const Context&, int64_t, const batchFrontPreparationBinding&) { return true; };
  return b;
}

// Two managers share one store and one root path, so a refusal by the second cannot come from a
// different data root; it comes from being another manager object. The templates run once for each
// front's wire type.
class BatchCreationPermitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    other = std::make_unique<Manager>(*store, root.path());
  }
  // The identifier is C, the same id the request carries as its capability id and the one the
  // tests pass when opening. A fresh object is returned for each seal.
  batchSealOptions options() {
    batchSealOptions o;
    o.identifier = C;
    o.gateOwner = [] { return true; };
    return o;
  }

  // Runs one permit through its whole life, then the refusals. The order of the takes matters: the
  // other manager asks first, because once the right manager has taken the permit a later refusal
  // would prove nothing about who asked.
  template <class W>
  void sealTakeAndOpen() {
    const int64_t now = batchUnixNow();
    const Context ctx;
    auto b = bindingFor<W>(manager->root, now - 10);
    // The seal time lies between the binding's creation at now - 10 and the present, and the
    // permit runs until now + 110, so time is no reason for a refusal in this part.
    auto permit = sealBatchDocument(kindOf<W>(), &ctx, manager.get(), now - 5, b, options());
    ASSERT_TRUE(permit) << permit.error().message();
    EXPECT_FALSE((*permit)->take(ctx, *other)) << "another manager";
    auto taken = (*permit)->take(ctx, *manager);
    ASSERT_TRUE(taken) << "the permit another manager asked for stayed intact";
    EXPECT_FALSE((*permit)->take(ctx, *manager)) << "a second take";
    // The opener gets the bytes and the id that the take handed out, and the binding b again,
    // against which the opened document is compared.
    auto opened = openBatchDocument(kindOf<W>(), ctx, taken->cipher.bytes(), taken->id, now, b, C);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(json::toValue(b), json::Value::object()) << "a binding writes {}";

    // A permit taken at its expiry second is refused and wiped.
    auto late = bindingFor<W>(manager->root, now - 120);
    // Created at now - 120, this binding expires exactly at now. Sealing as of now - 1 still
    // succeeds, one second before the end, but take is passed no time and runs when the clock has
    // already reached the expiry.
    auto expiring = sealBatchDocument(kindOf<W>(), &ctx, manager.get(), now - 1, late, options());
    ASSERT_TRUE(expiring);
    EXPECT_FALSE((*expiring)->take(ctx, *manager));
    EXPECT_FALSE((*expiring)->take(ctx, *manager));

    // A document above the secret store's bound cannot be sealed.
    EXPECT_FALSE(sealBatchDocument(kindOf<W>(), &ctx, manager.get(), now - 5,
                                   bindingFor<W>(manager->root, now - 10, 1048576), options()));
    // Nor one bound to another data root.
    EXPECT_FALSE(sealBatchDocument(kindOf<W>(), &ctx, manager.get(), now - 5, bindingFor<W>("/elsewhere", now - 10),
                                   options()));
  }

  // Writes permit documents by hand and protects them directly with the secret store, bypassing
  // sealBatchDocument, so the refusals come from the checks made on opening. The first row is an
  // unaltered document that must open; it shows that the layout built here is the real one and
  // that the other rows fail because of their change.
  template <class W>
  void tamperedDocumentsAreRefused() {
    const int64_t now = batchUnixNow();
    const int64_t created = now - 10;
    const auto b = bindingFor<W>(manager->root, created);
    const batchSealedKind& kind = kindOf<W>();
    auto document = [&](int64_t issued, int64_t expires, const std::string& id) {
      json::Value d = json::Value::object();
      d.set("format", std::string(kind.format));
      d.set("version", 1);
      d.set("scope", std::string(kind.scope));
      d.set("capabilityId", id);
      d.set("issuedUnix", static_cast<long long>(issued));
      d.set("expiresUnix", static_cast<long long>(expires));
      // The binding is written through its wire, because the binding object itself serializes to
      // an empty object.
      d.set("binding", json::toValue(b.wire()));
      return d;
    };
    struct row {
      const char* name;
      json::Value doc;
      std::string id;
      bool ok;
    };
    // The added member sits one level down, inside the binding, while the outer document keeps its
    // exact members.
    json::Value extra = document(now - 5, created + 120, C);
    for (auto& [k, v] : extra.members()) {
      if (k == "binding") v.set("extra", 1);
    }
    // Turns the record "rrrrrrrr" into "rrrrrrrs", equal in length and different in its last byte.
    // The bound record is looked for under either front's name; if neither were present, the
    // document would stay unaltered, open, and fail this row.
    json::Value otherByte = document(now - 5, created + 120, C);
    for (auto& [k, v] : otherByte.members()) {
      if (k != "binding") continue;
      for (auto& [bk, bv] : v.members()) {
        if (bk == "recovery" || bk == "gate") bv.set("record", std::string(7, 'r') + "s");
      }
    }
    // Valid times here are an issue between created (now - 10) and now, with an expiry of exactly
    // created + 120. The time rows miss by a single second: created - 1, now + 1 and created +
    // 119. In the capability row the document and the id passed along agree on K, but the binding
    // and the expected id still say C.
    const std::vector<row> rows = {
        {"as sealed", document(now - 5, created + 120, C), C, true},
        {"issued before the binding's creation", document(created - 1, created + 120, C), C, false},
        {"issued after now", document(now + 1, created + 120, C), C, false},
        {"another expiry", document(now - 5, created + 119, C), C, false},
        {"another capability id", document(now - 5, created + 120, K), K, false},
        {"a member more inside the binding", extra, C, false},
        {"one byte of the bound record", otherByte, C, false},
    };
    for (const row& c : rows) {
      SCOPED_TRACE(c.name);
      const std::string text = json::write(c.doc);
      auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                                  text.size()));
      ASSERT_TRUE(sealed);
      // The time is the one captured at the start, so a slow run cannot let the row issued at now
      // + 1 become valid.
      auto opened = openBatchDocument(kind, Context(), *sealed, c.id, now, b, C);
      EXPECT_EQ(opened.has_value(), c.ok);
      if (!opened) {
        // Whatever was altered, the refusal carries the same code of the kind, so the cause cannot
        // be told from it.
        EXPECT_EQ(findApiError(opened.error())->Code, kind.code);
      }
    }
  }

  std::unique_ptr<Manager> manager;
  std::unique_ptr<Manager> other;
};

TEST_F(BatchCreationPermitTest, recoveryPermitSealTakeAndOpen) { sealTakeAndOpen<batchRecoveryCreateWire>(); }
TEST_F(BatchCreationPermitTest, gatePermitSealTakeAndOpen) { sealTakeAndOpen<batchGateCreateWire>(); }
TEST_F(BatchCreationPermitTest, recoveryPermitTamperList) { tamperedDocumentsAreRefused<batchRecoveryCreateWire>(); }
TEST_F(BatchCreationPermitTest, gatePermitTamperList) { tamperedDocumentsAreRefused<batchGateCreateWire>(); }

// The two fronts differ on purpose in the table: a recovery create is refused under the import,
// rehearsal and recovery marks but admitted under the gate marks, while a gate create is refused
// under each mark listed.
TEST(BatchCreationFrontCaller, marksOfWorkInsideATaskOrCapabilityAreRefused) {
  struct row {
    const char* name;
    ContextKey key;
    bool recovery, gate;
  };
  const std::vector<row> rows = {
      {"no mark", nullptr, true, true},
      {"cookie import task", &cookieImportTaskKey, false, false},
      {"cookie import policy", &cookieImportTaskPolicyKey, false, false},
      {"cookie rehearsal task", &cookieRehearsalTaskKey, false, false},
      {"cookie rehearsal expectation", &cookieRehearsalExpectationKey, false, false},
      {"recovery task", &batchRecoveryTaskContextKey, false, false},
      {"recovery capability", &batchRecoveryCreatePreparationKey, false, false},
      {"gate task", &batchGateTaskContextKey, true, false},
      {"gate capability", &batchGateCreatePreparationKey, true, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // The value stored is a plain int, not what real work would store, so these refusals depend on
    // the key being present.
    const Context ctx = c.key ? withValue(Context(), c.key, std::any(1)) : Context();
    EXPECT_EQ(batchRecoveryCreateCaller(ctx), c.recovery);
    EXPECT_EQ(batchGateCreateCaller(ctx), c.gate);
  }
  // This context bears no mark and would be admitted by the first row's rule; being cancelled is
  // what refuses it.
  auto [ended, cancel] = withCancel(Context());
  cancel();
  EXPECT_FALSE(batchRecoveryCreateCaller(ended));
  EXPECT_FALSE(batchGateCreateCaller(ended));
}

}  // namespace
}  // namespace halvestra
