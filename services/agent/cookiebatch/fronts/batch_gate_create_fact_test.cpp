// The gate creation fact: projection from a gate task record and its binding, and the state
// table every fact must agree with before it is answered.
#include "cookiebatch/fronts/batch_gate_create_fact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

// Each id repeats a different character, because a task id equal to the publication, recovery,
// operation or capability id is refused.
const std::string A(32, 'a'), C(32, 'c'), P(32, '1'), R(32, '2'), K(32, 'e'), O(32, 'f'), T(32, '7');
const std::string kInvalid = "cookie_batch_recovery_gate_create_invalid";
// The same instant as the createdAt stamp in row(), 2023-11-14T22:13:20Z; the two must change
// together.
constexpr int64_t kCreated = 1700000000;

// A request, binding and row that agree with one another, so a test can break one thing and know
// what caused the refusal.
struct fixture {
  batchGateCreateWire request;
  batchFrontPreparationBinding gate;
  fixture() {
    request = {"halvestra.local-cookie-batch-recovery-gate-create-request",
               1,
               A,
               C,
               P,
               R,
               K,
               O,
               "verify_original_and_resolve_task_gates",
               true,
               true};
    // The projection only compares this object with the row's stored binding, so its content does
    // not matter as long as row() copies it.
    gate.wire = json::Value::object();
    gate.wire.set("stand", "in");
    gate.root = "/root";
    gate.intent = request.intent();
    gate.createdUnix = kCreated;
    gate.expiresUnix = kCreated + 120;
    gate.current = {{1, std::string(32, '3')}, {2, std::string(32, '4')}};
  }
  // The view refers to this fixture's members and must not outlive it. Its binding check accepts
  // everything, which leaves the refusals to the projection's own rules.
  batchGateCreateBindingView view() const {
    return {A, request, gate, [](const Context&, int64_t, const batchFrontPreparationBinding&) { return true; }};
  }
  batchFrontGateRow row(const std::string& state, bool ir, bool gr, bool rr, bool finished,
                        const std::string& error) const {
    batchFrontGateRow r;
    r.id = T;
    r.requestKey = K;
    r.profileId = gate.current[0].profileId;
    r.scope = "internal_cookie_batch_recovery_gate_task";
    r.state = state;
    r.createdAt = "2023-11-14T22:13:20Z";
    // The half second shows the rounding down: the fact must say kCreated + 10. The finish stamp
    // below lies at + 5, between creation and update as the order of times demands.
    r.updatedAt = "2023-11-14T22:13:30.5Z";
    r.expiresAt = "2023-11-14T22:15:20Z";
    r.finishedAt = finished ? "2023-11-14T22:13:25Z" : "";
    r.errorCode = error;
    r.intentRecorded = ir;
    r.gatesResolved = gr;
    r.resourcesRetired = rr;
    r.binding = gate.wire;
    return r;
  }
};

const auto valid = [](const batchFrontGateRow&) { return true; };

TEST(BatchGateFrontFacts, stateTable) {
  const fixture fx;
  // Differs from the public code on purpose, so the test sees that the stored one is replaced.
  const std::string stored = "cookie_batch_recovery_gate_task_invalid";
  struct row {
    const char* state;
    bool ir, gr, rr, finished;
    std::string error;
    // Whether a fact is answered at all; cleanup is compared only when it is.
    bool ok;
    bool cleanup;
  };
  // Most refused rows differ from an accepted one in a single flag or in the error code, so each
  // pins one column of the state table. The last has a state the table does not know.
  const std::vector<row> rows = {
      {"queued", false, false, false, false, "", true, true},
      {"queued", true, false, false, false, "", false, true},
      {"running", true, false, false, false, "", true, true},
      {"cancelling", false, false, false, false, "", true, true},
      {"cleanup_pending", true, false, true, false, stored, true, true},
      {"cleanup_pending", true, false, true, false, "", false, true},
      {"resolved", true, true, true, true, "", true, false},
      {"resolved", true, true, false, true, "", false, false},
      {"failed", false, false, true, true, stored, true, false},
      {"failed with its intent recorded", true, false, true, true, stored, true, false},
      {"failed", false, false, true, true, "", false, false},
      {"cancelled", false, false, true, true, "x", true, false},
      {"cancelled", false, false, true, false, "x", false, false},
      {"paused", false, false, false, false, "", false, false},
  };
  for (const row& c : rows) {
    // Cuts the label at its first space: "failed with its intent recorded" gives the state
    // "failed". Without a space find returns npos, and the whole label is the state.
    const std::string state = std::string(c.state).substr(0, std::string(c.state).find(' '));
    SCOPED_TRACE(c.state);
    auto fact = projectBatchGateCreateFact(kCreated + 60, fx.row(state, c.ir, c.gr, c.rr, c.finished, c.error),
                                           fx.view(), valid);
    // An assertion rather than an expectation, because the lines below read the fact or the error
    // according to this outcome.
    ASSERT_EQ(fact.has_value(), c.ok);
    if (!fact) {
      EXPECT_EQ(findApiError(fact.error())->Code, kInvalid);
      continue;
    }
    EXPECT_EQ(fact->CleanupPending, c.cleanup);
    EXPECT_EQ(fact->ErrorCode, c.error.empty() ? "" : kInvalid);
    EXPECT_EQ(fact->Updated, kCreated + 10) << "whole seconds of the stamp";
    ASSERT_EQ(fact->Targets.size(), 2u);
    for (const auto& t : fact->Targets) {
      EXPECT_EQ(t.RecordedOriginalTreeVerified, fact->GatesResolved);
      EXPECT_EQ(t.CleanupPending, fact->CleanupPending);
    }
  }
}

TEST(BatchGateFrontFacts, projectionRefusesWhatDisagreesWithTheBinding) {
  struct row {
    const char* name;
    // May edit the fixture, the finished row or the read time, whichever the case needs.
    std::function<void(fixture&, batchFrontGateRow&, int64_t&)> change;
  };
  // Each case starts from a queued row that stateTable accepts. The early read is 5 s after
  // creation while the update is at 10 s, and the late expiry comes 121 s after creation instead
  // of 120.
  const std::vector<row> rows = {
      {"a read before the update", [](fixture&, batchFrontGateRow&, int64_t& read) { read = kCreated + 5; }},
      {"another request key", [](fixture&, batchFrontGateRow& r, int64_t&) { r.requestKey = C; }},
      {"another stored binding", [](fixture&, batchFrontGateRow& r, int64_t&) { r.binding.set("x", 1); }},
      {"an expiry not 120 s on", [](fixture&, batchFrontGateRow& r, int64_t&) { r.expiresAt = "2023-11-14T22:15:21Z"; }},
      {"a created stamp that does not parse", [](fixture&, batchFrontGateRow& r, int64_t&) { r.createdAt = "x"; }},
      {"a repeated profile", [](fixture& f, batchFrontGateRow&, int64_t&) { f.gate.current[1].profileId = f.gate.current[0].profileId; }},
      {"targets out of order", [](fixture& f, batchFrontGateRow&, int64_t&) { f.gate.current[1].sequence = 1; }},
      {"more than 100 targets",
       [](fixture& f, batchFrontGateRow&, int64_t&) {
         f.gate.current.clear();
         for (int i = 1; i <= 101; ++i) {
           // Pads to 32 characters, as in 100001 followed by 26 letters. The ids stay distinct and
           // the sequences rise from 1 to 101, so only the count is wrong.
           std::string id = std::to_string(100000 + i);
           f.gate.current.push_back({i, id + std::string(32 - id.size(), 'b')});
         }
       }},
      {"a task id equal to the operation", [](fixture&, batchFrontGateRow& r, int64_t&) { r.id = O; }},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    fixture fx;
    batchFrontGateRow r = fx.row("queued", false, false, false, false, "");
    int64_t read = kCreated + 60;
    // Runs after the row was built. The target cases change the binding's list but not its wire
    // object, so the stored binding still matches and the target checks are what refuses.
    c.change(fx, r, read);
    EXPECT_FALSE(projectBatchGateCreateFact(read, r, fx.view(), valid));
  }
  fixture fx;
  // The row and binding are the accepted ones; only the family's check says no, and that alone
  // must be enough.
  EXPECT_FALSE(projectBatchGateCreateFact(kCreated + 60, fx.row("queued", false, false, false, false, ""), fx.view(),
                                          [](const batchFrontGateRow&) { return false; }))
      << "a record the gate family refuses";
}

}  // namespace
}  // namespace halvestra
