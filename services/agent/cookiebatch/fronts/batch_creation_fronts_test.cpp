// The capability protocol of both creation fronts against a real manager and store. The
// recovery and gate families are played by a small driver here (a preparation that binds two
// targets, task rows kept beside it, a gate worker on its own thread) through the hooks; the
// fronts' own state, limits, documents and tasks are what the tests look at, and the families
// behind the real hooks are met in the browser tests of the fronts.
#include "cookiebatch/fronts/batch_creation_fronts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cookiebatch/fronts/batch_creation_requests.h"
#include "cookiebatch/fronts/batch_creation_service.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/store_test_support.h"
#include "runtime/task_group.h"

namespace halvestra {
namespace {

// Answers a fixed copy of the binding; the one thing that changes after construction is the spent
// flag, which is atomic because the front may touch the preparation from more than one thread.
class driverPreparation : public batchFrontPreparation {
 public:
  driverPreparation(Context c, batchFrontPreparationBinding bound) : ctx(std::move(c)), b(std::move(bound)) {}
  int64_t createdUnix() const override { return b.createdUnix; }
  batchFrontPreparationBinding binding() const override { return b; }
  // Looks at the context passed in, not at the stored one, so the answer depends on whose context
  // the front checks with.
  Result<void> check(const Context& c) override {
    if (c.done()) return fail(Error("ended"));
    return {};
  }
  Result<void> validateOnce(const Context&) override {
    // The exchange reads and sets in one step, so of several concurrent callers exactly one sees
    // false and succeeds; the later ones get the error.
    if (spent.exchange(true)) return fail(Error("spent"));
    return {};
  }
  bool consumed() const override { return spent; }
  // A reference to the member, so it holds only while the preparation itself lives.
  const Context& context() const override { return ctx; }

  Context ctx;
  batchFrontPreparationBinding b;
  std::atomic<bool> spent{false};
};

// The families' stand-in: preparations, and task rows in memory.
struct driver {
  // The hooks take this around both row maps, because the gate workers write rows from their own
  // threads.
  std::mutex mu;
  std::map<std::string, batchFrontRecoveryRow> recoveryRows;
  std::map<std::string, batchFrontGateRow> gateRows;
  // Preparations now holding targets: raised in prepare after the context test, lowered before it
  // returns. The tests read it as 1 for a live capability and 0 once everything is released.
  std::atomic<int> preparing{0};
  // Counts inserts and state changes made through the hooks, so a test can show that a cancel
  // wrote nothing. The lease-ended branch of the gate worker does not count its write.
  std::atomic<int> rowWrites{0};
  std::atomic<int> gateCancels{0};
  // When set, a preparation holds its targets until its capability ends, never becoming ready.
  std::atomic<bool> holdUntilEnded{false};
  // Shared so that a test can install a fresh latch for each front while a helper thread keeps its
  // own reference to the one it waits on.
  std::shared_ptr<Latch> holding = std::make_shared<Latch>();
  // Whether both parent rows still hold the records the gate preparation bound.
  std::atomic<bool> parentsBound{true};
  // When set, a gate worker runs until its lease ends and then leaves its task cancelled.
  std::atomic<bool> workUntilLeaseEnds{false};
  Latch gateWorking;
  // One count for each gate worker thread; waiting on it means the workers have written their rows
  // and no longer use this driver.
  WaitGroup workers;
  Latch recoveryRan;

  // Turns the intent into a binding and then stays inside ready for the capability's whole life,
  // so the calling thread is occupied until the capability ends. Both fronts share it, which is
  // why members are looked up under either front's name.
  Result<void> prepare(Manager& m, const batchFrontPreparationCall& call) {
    auto parsed = json::parse(call.intent);
    if (!parsed) return fail(Error("intent"));
    batchFrontIntent in;
    const json::Value& v = *parsed;
    const json::Value* pub = v.find("publicationTaskId");
    // An intent without publicationTaskId is taken to name the publication in taskId;
    // recoveryTaskId stays empty unless the intent carries it.
    in.publicationTaskId = pub ? pub->asString() : v.find("taskId")->asString();
    if (const json::Value* r = v.find("recoveryTaskId")) in.recoveryTaskId = r->asString();
    in.operationId = v.find("operationId")->asString();
    in.action = v.find("action")->asString();
    in.confirmFirst = (v.find("confirmCleanup") ? v.find("confirmCleanup") : v.find("confirmResourceCleanup"))->asBool();
    in.confirmSecond =
        (v.find("confirmPerTargetRestore") ? v.find("confirmPerTargetRestore") : v.find("confirmPersistentGateResolution"))
            ->asBool();
    // Tested before the counter is raised, so an intent the capability does not recognise leaves
    // preparing unchanged.
    if (!call.contextValid(call.ctx, in)) return fail(Error("context"));
    batchFrontPreparationBinding b;
    b.wire = json::Value::object();
    b.wire.set("operation", in.operationId);
    b.root = m.root;
    b.intent = in;
    b.createdUnix = call.created;
    // The same 120-second window the receipt must show: a capability registered at second 1000
    // expires at 1120.
    b.expiresUnix = call.created + 120;
    // Two targets, which the receipt reports as targetCount 2 and the gate facts list as two
    // entries.
    b.current = {{1, std::string(32, '3')}, {2, std::string(32, '4')}};
    ++preparing;
    if (holdUntilEnded) {
      holding->trigger();
      // Blocks until the capability context ends, and the counter drops before the error is
      // returned, so a caller that sees the refusal also sees the release.
      call.ctx.wait();
      --preparing;
      return fail(Error("ended before it was ready"));
    }
    auto prep = std::make_shared<driverPreparation>(call.ctx, b);
    // Returns only when the capability has ended or was refused, so the decrement below marks the
    // release and not the moment of becoming ready.
    Result<void> ended = call.ready(prep);
    --preparing;
    return ended;
  }

  BatchRecoveryCreateHooks recovery() {
    BatchRecoveryCreateHooks h;
    h.prepareBatchCookieRecoveryChecked = [this](Manager& m, const batchFrontPreparationCall& c) { return prepare(m, c); };
    h.bindingValid = [](const Context&, int64_t, const batchFrontPreparationBinding&) { return true; };
    // Builds the queued row entirely from the preparation's binding and the two given ids, so the
    // stored operation, window and root are those that were bound.
    h.persistBatchRecoveryTaskLocked = [this](Manager&, batchFrontPreparation& p, std::string_view key,
                                              std::string_view id) -> Result<void> {
      std::lock_guard lock(mu);
      // Taken as a copy, since binding() returns by value.
      batchFrontPreparationBinding b = p.binding();
      batchFrontRecoveryRow r;
      r.id = std::string(id);
      r.requestKey = std::string(key);
      r.operationId = b.intent.operationId;
      r.scope = "internal_cookie_batch_original_recovery_task";
      r.state = "queued";
      r.createdAt = formatStamp(std::chrono::system_clock::from_time_t(b.createdUnix));
      r.expiresAt = formatStamp(std::chrono::system_clock::from_time_t(b.expiresUnix));
      r.root = b.root;
      r.bound = b.wire;
      recoveryRows[r.id] = r;
      ++rowWrites;
      return {};
    };
    h.registerBatchRecoveryTaskLocked = [](Manager&, const Context& parent, std::string_view)
        -> Result<std::pair<Context, std::function<void()>>> {
      // The run context is a child of the parent: ending the parent ends the run, and the returned
      // function ends the run alone.
      auto [ctx, cancel] = withCancel(parent);
      return std::pair<Context, std::function<void()>>(ctx, cancel);
    };
    h.cancelBatchRecoveryTaskLocked = [](Manager&, std::string_view) -> Result<void> { return {}; };
    // Stands for a recovery that stops short of completing. It leaves cleanup_pending, a state the
    // cancel hook does not write and after which a new recovery of the same publication may be
    // created.
    h.runBatchRecoveryTaskPrepared = [this](const Context&, Manager&, std::string_view id, batchFrontPreparation&) {
      {
        std::lock_guard lock(mu);
        recoveryRows[std::string(id)].state = "cleanup_pending";
        ++rowWrites;
      }
      // Fired after the lock's block has closed, so a test that waits on it finds the new state
      // already stored.
      recoveryRan.trigger();
    };
    h.getBatchRecoveryTask = [this](const Context&, Manager&, std::string_view id) -> Result<batchFrontRecoveryRow> {
      std::lock_guard lock(mu);
      auto it = recoveryRows.find(std::string(id));
      if (it == recoveryRows.end()) return fail(Error("no row"));
      // Hands out a copy made under the lock; later changes by a worker do not reach the caller's
      // row.
      return it->second;
    };
    h.cancelBatchRecoveryTaskRowLocked =
        [this](Manager&, std::string_view id,
               const std::function<Result<void>(const batchFrontRecoveryRow&)>& identity) -> Result<bool> {
      std::lock_guard lock(mu);
      batchFrontRecoveryRow& r = recoveryRows[std::string(id)];
      // Runs before the state is looked at, so a wrong proof is an error even on a row that has
      // nothing left to stop.
      if (auto same = identity(r); !same) return fail(same.error());
      // For example, a cleanup_pending row answers false and keeps rowWrites as it was, while a
      // queued one becomes cancelled and answers true.
      if (r.state != "queued" && r.state != "running") return false;
      r.state = r.state == "queued" ? "cancelled" : "cancelling";
      ++rowWrites;
      return true;
    };
    // Carries just the three members the tests read; the read time and the rest of the row are
    // left out.
    h.projectBatchRecoveryTaskFacts = [](std::string_view agent, int64_t, const batchFrontRecoveryRow& r)
        -> Result<json::Value> {
      json::Value v = json::Value::object();
      v.set("agentInstanceId", std::string(agent));
      v.set("taskId", r.id);
      v.set("state", r.state);
      return v;
    };
    return h;
  }

  BatchGateCreateHooks gate() {
    BatchGateCreateHooks h;
    h.prepareBatchCookieRecoveryGatesChecked = [this](Manager& m, const batchFrontPreparationCall& c) {
      return prepare(m, c);
    };
    h.bindingValid = [](const Context&, int64_t, const batchFrontPreparationBinding&) { return true; };
    h.gateOwnerLocked = [](const Manager&) { return true; };
    h.parentRecordsBoundTx = [this](Database&, const Context&, const batchFrontPreparationBinding&) -> Result<void> {
      // Clearing parentsBound after a registration plays a parent row that changed between the
      // preparation and the create.
      if (!parentsBound) return fail(Error("a parent row changed"));
      return {};
    };
    h.insertBatchGateTaskTx = [this](Manager&, const Context&, std::string_view id, std::string_view key,
                                     const batchFrontPreparationBinding& b,
                                     const std::function<bool()>& beforeCommit) -> Result<void> {
      // Asked before the row is built or stored, so a late commit leaves neither a row nor a
      // counted write.
      if (!beforeCommit()) return fail(Error("late"));
      std::lock_guard lock(mu);
      batchFrontGateRow r;
      r.id = std::string(id);
      r.requestKey = std::string(key);
      // The row names the first target's profile; the index is valid because prepare binds two
      // targets.
      r.profileId = b.current[0].profileId;
      r.scope = "internal_cookie_batch_recovery_gate_task";
      r.state = "queued";
      r.createdAt = formatStamp(std::chrono::system_clock::from_time_t(b.createdUnix));
      r.updatedAt = now();
      r.expiresAt = formatStamp(std::chrono::system_clock::from_time_t(b.expiresUnix));
      r.binding = b.wire;
      gateRows[r.id] = r;
      ++rowWrites;
      return {};
    };
    h.scheduleBatchGateTaskLocked = [this](Manager&, std::string_view id, const Context& lease,
                                           std::shared_ptr<Latch> start,
                                           std::shared_ptr<Latch> released) -> Result<void> {
      // Added before the thread starts, so a wait on the group cannot slip past a worker that has
      // not yet run.
      workers.add(1);
      // The id is copied into a string because the view may not outlive this call, while the
      // worker does.
      auto started = startThread([this, id = std::string(id), lease, start, released] {
        // The worker touches no row until the front fires start, which leaves the front time to
        // finish its own bookkeeping first.
        start->wait();
        if (workUntilLeaseEnds) {
          gateWorking.trigger();
          // The mutex is not held during this wait, so the other hooks can still read rows while
          // the task is running.
          lease.wait();
          std::lock_guard lock(mu);
          gateRows[id].state = "cancelled";
        } else {
          std::lock_guard lock(mu);
          batchFrontGateRow& r = gateRows[id];
          r.state = "resolved";
          // The flags are set together with the state under one lock, so a query cannot read a
          // resolved row whose gates are still marked unresolved.
          r.intentRecorded = r.gatesResolved = r.resourcesRetired = true;
          r.finishedAt = r.updatedAt = now();
          ++rowWrites;
        }
        // Released fires first and the group count drops last: once workers.wait() returns, the
        // row is final and the front has been told of the release.
        released->trigger();
        workers.done();
      });
      // With no thread there is nobody to call done, so the count is taken back here; otherwise
      // the wait in TearDown would never end.
      if (!started) workers.done();
      return started;
    };
    h.cancelBatchGateTask = [this](Manager&, std::string_view) -> Result<void> {
      // Only counts. The row keeps its state, so what the tests see is whether the front passed
      // the cancel on.
      ++gateCancels;
      return {};
    };
    h.getBatchGateTask = [this](const Context&, Manager&, std::string_view id) -> Result<batchFrontGateRow> {
      std::lock_guard lock(mu);
      auto it = gateRows.find(std::string(id));
      if (it == gateRows.end()) return fail(Error("no row"));
      return it->second;
    };
    h.batchGateTaskValid = [](const batchFrontGateRow&) { return true; };
    return h;
  }
};

// Fixed 32-digit ids that differ from the letters the tests use for capabilities, keys and
// operations, so replacing a run of 32 letters in a body never hits them.
const std::string P(32, '1'), R(32, '2');

// A missing member and one that is not a string both give an empty string, so a comparison fails
// cleanly instead of dereferencing null.
std::string memberText(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string();
}

struct kindCase {
  const char* name;
  batchFrontKind kind;
};
// Tests that loop over this table run the same steps on both fronts within one fixture, so the
// second round starts with whatever the first left in the driver and manager.
const kindCase kKinds[] = {{"recovery", batchFrontKind::recovery}, {"gate", batchFrontKind::gate}};

class BatchCreationFrontTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    fronts = std::make_shared<BatchCreationFronts>(*manager);
    // The hooks are replaced before either service is created, so no request can reach the default
    // ones.
    fronts->recoveryHooks = families.recovery();
    fronts->gateHooks = families.gate();
    auto r = fronts->newBatchRecoveryCreateLocalService(Context());
    ASSERT_TRUE(r);
    auto g = fronts->newBatchGateCreateLocalService(Context());
    ASSERT_TRUE(g);
    // The order matters: service() takes index 0 for recovery and index 1 for gate.
    services = {*r, *g};
  }
  void TearDown() override {
    // Closing comes first so that capabilities and leases end; the wait then covers workers that
    // still use the driver. The services and fronts go before the manager, which the fronts were
    // built on.
    fronts->close();
    families.workers.wait();
    services.clear();
    fronts.reset();
    manager.reset();
  }

  batchCreationLocalService& service(batchFrontKind k) { return *services[k == batchFrontKind::recovery ? 0 : 1]; }
  std::string agent(batchFrontKind k) { return fronts->front(k)->agentInstanceId(); }

  // A create request with the given capability, request key and operation id (hex digits).
  std::string request(batchFrontKind k, char cap, char key, char op, bool confirm = true) {
    // The two fronts differ in format name, capability member, action and confirmation names; the
    // gate's body also carries the recovery task id.
    const bool gate = k == batchFrontKind::gate;
    std::string body = std::string(R"({"format":")") +
                       (gate ? "halvestra.local-cookie-batch-recovery-gate-create-request"
                             : "halvestra.local-cookie-batch-original-recovery-create-request") +
                       R"(","version":1,"agentInstanceId":")" + agent(k) + R"(",")" +
                       (gate ? "gateCapabilityId" : "recoveryCapabilityId") + R"(":")" + std::string(32, cap) +
                       R"(","publicationTaskId":")" + P + "\",";
    if (gate) body += R"("recoveryTaskId":")" + R + "\",";
    // The first confirmation is fixed at true; confirm = false changes only the second one.
    body += R"("requestKey":")" + std::string(32, key) + R"(","operationId":")" + std::string(32, op) +
            R"(","action":")" + (gate ? "verify_original_and_resolve_task_gates" : "restore_original_per_target") +
            R"(",")" + (gate ? "confirmResourceCleanup" : "confirmCleanup") + R"(":true,")" +
            (gate ? "confirmPersistentGateResolution" : "confirmPerTargetRestore") + "\":" +
            (confirm ? "true" : "false") + "}";
    return body;
  }
  // The proof for ending a capability: the same capability, key and operation letters as its
  // registration, without task ids or confirmations.
  std::string retire(batchFrontKind k, char cap, char key, char op) {
    const bool gate = k == batchFrontKind::gate;
    return std::string(R"({"format":")") +
           (gate ? "halvestra.local-cookie-batch-recovery-gate-capability-retire-request"
                 : "halvestra.local-cookie-batch-original-recovery-capability-retire-request") +
           R"(","version":1,"agentInstanceId":")" + agent(k) + R"(",")" +
           (gate ? "gateCapabilityId" : "recoveryCapabilityId") + R"(":")" + std::string(32, cap) +
           R"(","requestKey":")" + std::string(32, key) + R"(","operationId":")" + std::string(32, op) + "\"}";
  }

  // One operation as the routes run it: perform, then publish; the written body, or the error.
  Result<std::string> run(batchFrontKind k, std::string_view op, const std::string& id, const std::string& body,
                          int status = 200) {
    // An error here returns at once, so publish is called only with a result that was actually
    // performed.
    auto performed = service(k).perform(Context(), op, id, body);
    if (!performed) return fail(performed.error());
    std::string out;
    // The writer keeps the bytes instead of sending them, which lets tests compare whole
    // documents.
    auto [written, refusal] = service(k).publish(
        Context(), [&](std::string_view, int, std::string bytes) { out = std::move(bytes); }, status, *performed);
    if (!written) return fail(refusal ? *refusal : Error("unwritten"));
    return out;
  }
  json::Value data(const Result<std::string>& r) {
    // A failed operation is recorded without stopping the test, and a null value is returned;
    // callers that dereference members should assert on it first.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return json::Value();
    auto v = json::parse(*r);
    return v && v->find("data") ? *v->find("data") : json::Value();
  }

  // Declared first and so destroyed last among these members, because the hooks held by the fronts
  // capture its address.
  driver families;
  std::unique_ptr<Manager> manager;
  std::shared_ptr<BatchCreationFronts> fronts;
  std::vector<std::shared_ptr<batchCreationLocalService>> services;
};

TEST_F(BatchCreationFrontTest, registrationReceiptInspectionAndOneLiveCapability) {
  for (const kindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    json::Value receipt = data(run(k.kind, "register", "", request(k.kind, 'c', 'e', 'f'), 201));
    ASSERT_TRUE(receipt.isObject());
    // The front picks the second itself, so the test takes it from the receipt and checks the
    // expiry relative to it.
    const int64_t created = *receipt.find("createdUnix")->asInt64();
    EXPECT_EQ(*receipt.find("expiresUnix")->asInt64(), created + 120);
    EXPECT_EQ(*receipt.find("targetCount")->asInt64(), 2);
    EXPECT_TRUE(receipt.find("resourcesAuthenticated")->asBool());
    EXPECT_FALSE(receipt.find("writeAuthority")->asBool());
    EXPECT_FALSE(receipt.find("executionAuthority")->asBool());
    // Checks position as well as name: the capability id must be the second member of the
    // document.
    EXPECT_EQ(receipt.members()[1].first, k.kind == batchFrontKind::gate ? "gateCapabilityId" : "recoveryCapabilityId");
    EXPECT_EQ(data(run(k.kind, "inspect", std::string(32, 'c'), "")), receipt);
    // One live capability per front, whatever the identifiers.
    EXPECT_FALSE(run(k.kind, "register", "", request(k.kind, 'a', 'b', 'd'), 201));
    // Still 1, so the second registration was refused before it prepared anything, even with three
    // fresh identifiers.
    EXPECT_EQ(families.preparing.load(), 1);
    // Retire: the document, the same checked second again, and the capability is gone.
    json::Value doc = data(run(k.kind, "retire", std::string(32, 'c'), retire(k.kind, 'c', 'e', 'f')));
    EXPECT_TRUE(doc.find("capabilityRetired")->asBool());
    EXPECT_TRUE(doc.find("resourcesRetired")->asBool());
    EXPECT_EQ(data(run(k.kind, "retire", std::string(32, 'c'), retire(k.kind, 'c', 'e', 'f'))), doc);
    EXPECT_EQ(families.preparing.load(), 0) << "the preparation was released";
    EXPECT_FALSE(run(k.kind, "inspect", std::string(32, 'c'), ""));
    EXPECT_FALSE(run(k.kind, "retire", std::string(32, 'c'), retire(k.kind, 'c', 'e', 'a')))
        << "another operation id than registered";
  }
}

TEST_F(BatchCreationFrontTest, registrationRefusals) {
  for (const kindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    struct row {
      const char* name;
      std::string body;
    };
    const std::string self = agent(k.kind);
    std::string capIsAgent = request(k.kind, 'c', 'e', 'f');
    // Only the capability id is a run of 32 c's here, so the replacement leaves the key and
    // operation id alone.
    capIsAgent.replace(capIsAgent.find(std::string(32, 'c')), 32, self);
    const std::vector<row> rows = {
        {"a false confirmation", request(k.kind, 'c', 'e', 'f', false)},
        {"the capability id is the instance id", capIsAgent},
        {"the capability id is the operation id", request(k.kind, 'c', 'e', 'c')},
    };
    for (const row& c : rows) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(run(k.kind, "register", "", c.body, 201));
    }
    // Each of these bodies is refused before a preparation starts.
    EXPECT_EQ(families.preparing.load(), 0);
  }
}

TEST_F(BatchCreationFrontTest, eightRegistrationsPerRunThenRefusedWithEverythingReleased) {
  for (const kindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    const char hex[] = "0123456789";
    for (int i = 0; i < 8; ++i) {
      const char cap = 'a', key = 'b', op = 'd';
      std::string body = request(k.kind, cap, key, op);
      // Fresh identifiers each time: the last digit of each id varies.
      for (const char from : {cap, key, op}) {
        const size_t at = body.find(std::string(32, from));
        // Only the 32nd digit changes: for i = 3 the capability id becomes 31 a's followed by 3,
        // and the key and operation id change the same way.
        body[at + 31] = hex[i];
      }
      auto registered = run(k.kind, "register", "", body, 201);
      ASSERT_TRUE(registered) << i;
      std::string id(32, cap);
      id[31] = hex[i];
      std::string ret = retire(k.kind, cap, key, op);
      for (const char from : {cap, key, op}) ret[ret.find(std::string(32, from)) + 31] = hex[i];
      // Retiring frees the single live slot, so the next round can register; it does not give back
      // the count checked after the loop.
      ASSERT_TRUE(run(k.kind, "retire", id, ret));
    }
    EXPECT_EQ(fronts->front(k.kind)->registrations(), 8u);
    // No capability is live at this point and the identifiers are new, so the run's limit is the
    // only thing left to refuse this ninth attempt.
    EXPECT_FALSE(run(k.kind, "register", "", request(k.kind, 'c', 'e', 'f'), 201));
    EXPECT_EQ(families.preparing.load(), 0);
    // taskRegisteredLocked expects the manager's mu to be held by its caller.
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->taskRegisteredLocked(std::string(32, 'c')));
  }
}

TEST_F(BatchCreationFrontTest, aCallerLeavingDuringThePreparationTakesTheCapabilityWithIt) {
  families.holdUntilEnded = true;
  for (const kindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto [caller, leave] = withCancel(Context());
    // A new latch for each front: the one from the first round has already fired and would let the
    // caller leave too early.
    families.holding = std::make_shared<Latch>();
    // perform blocks this thread while the preparation holds its targets, so the caller's context
    // has to be ended from another one.
    std::thread leaving([held = families.holding, leave = leave] {
      held->wait();
      leave();
    });
    // Calls perform directly because run() would use a fresh context that nobody ends.
    EXPECT_FALSE(service(k.kind).perform(caller, "register", "", request(k.kind, 'c', 'e', 'f')));
    leaving.join();
    EXPECT_EQ(families.preparing.load(), 0) << "every reservation released before the refusal";
    EXPECT_EQ(fronts->front(k.kind)->registrations(), 1u) << "the attempt counts";
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->taskRegisteredLocked(std::string(32, 'c')));
  }
}

TEST_F(BatchCreationFrontTest, recoveryCreateRepeatCancelAndRetireAfterTheTask) {
  const batchFrontKind k = batchFrontKind::recovery;
  ASSERT_TRUE(run(k, "register", "", request(k, 'c', 'e', 'f'), 201));
  json::Value facts = data(run(k, "create", "", request(k, 'c', 'e', 'f'), 202));
  const std::string task = memberText(facts, "taskId");
  ASSERT_TRUE(isID(task));
  // The worker may move the row meanwhile, so the task is compared by its id.
  EXPECT_EQ(memberText(data(run(k, "create", "", request(k, 'c', 'e', 'f'), 202)), "taskId"), task)
      << "an identical create answers the same task";
  EXPECT_FALSE(run(k, "create", "", request(k, 'c', 'e', 'f', false), 202)) << "the same key, other content";
  EXPECT_FALSE(run(k, "create", "", request(k, 'a', 'e', 'f'), 202)) << "the same key, another capability";
  EXPECT_EQ(families.recoveryRows.size(), 1u);
  EXPECT_FALSE(run(k, "retire", std::string(32, 'c'), retire(k, 'c', 'e', 'f'))) << "a task was created from it";
  // The worker ends the task in cleanup_pending; a cancel then only answers the facts.
  families.recoveryRan.wait();
  EXPECT_EQ(memberText(data(run(k, "query", task, "")), "state"), "cleanup_pending");
  // Taken after the run has made its last write, so any difference later could come only from the
  // cancel.
  const int writes = families.rowWrites.load();
  const std::string cancel =
      R"({"format":"halvestra.local-cookie-batch-original-recovery-cancel-request","version":1,"agentInstanceId":")" +
      agent(k) + R"(","taskId":")" + task + R"(","operationId":")" + std::string(32, 'f') + R"(","requestKey":")" +
      std::string(32, 'e') + "\"}";
  std::string other = cancel;
  // The operation id is the only run of 32 f's in the body, so the key and task stay correct and
  // just the one proof is wrong.
  other.replace(other.find(std::string(32, 'f')), 32, std::string(32, 'a'));
  EXPECT_FALSE(run(k, "cancel", task, other)) << "another operation id";
  auto cancelled = run(k, "cancel", task, cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(families.rowWrites.load(), writes);
  // A recovery that ended without completing leaves the publication open to a new one, with
  // fresh identifiers, in the same run.
  ASSERT_TRUE(run(k, "register", "", request(k, 'a', 'b', 'd'), 201));
  json::Value second = data(run(k, "create", "", request(k, 'a', 'b', 'd'), 202));
  EXPECT_NE(memberText(second, "taskId"), task);
  EXPECT_EQ(families.recoveryRows.size(), 2u);
}

TEST_F(BatchCreationFrontTest, gateCreateResolvesAndLaterCancelsOnlyAnswer) {
  const batchFrontKind k = batchFrontKind::gate;
  ASSERT_TRUE(run(k, "register", "", request(k, 'c', 'e', 'f'), 201));
  // Counted before the create, so the check is on the one row it adds and not on a total.
  const int64_t audits = count("SELECT COUNT(*) FROM audit WHERE action='cookies_batch_recovery_gate_source_authorized'");
  json::Value fact = data(run(k, "create", "", request(k, 'c', 'e', 'f'), 202));
  const std::string task = memberText(fact, "gateTaskId");
  ASSERT_TRUE(isID(task));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='cookies_batch_recovery_gate_source_authorized'"),
            audits + 1);
  // The create may answer while the task is still queued; after this wait the worker has stored
  // the resolved state.
  families.workers.wait();
  json::Value resolved = data(run(k, "query", task, ""));
  EXPECT_EQ(memberText(resolved, "state"), "resolved");
  EXPECT_FALSE(resolved.find("cleanupPending")->asBool());
  EXPECT_TRUE(resolved.find("gatesResolved")->asBool());
  EXPECT_EQ(resolved.find("targets")->items().size(), 2u);
  EXPECT_FALSE(run(k, "retire", std::string(32, 'c'), retire(k, 'c', 'e', 'f'))) << "a dispatch was attempted";
  const std::string cancel =
      R"({"format":"halvestra.local-cookie-batch-recovery-gate-cancel-request","version":1,"agentInstanceId":")" +
      agent(k) + R"(","gateTaskId":")" + task + R"(","requestKey":")" + std::string(32, 'e') +
      R"(","operationId":")" + std::string(32, 'f') + "\"}";
  std::string otherFront = cancel;
  // Everything but the instance id stays right, which shows that each front accepts only its own.
  otherFront.replace(otherFront.find(agent(k)), 32, agent(batchFrontKind::recovery));
  EXPECT_FALSE(run(k, "cancel", task, otherFront)) << "the other front's instance id";
  EXPECT_TRUE(run(k, "cancel", task, cancel));
  EXPECT_EQ(families.gateCancels.load(), 0) << "a resolved task's cancel is not passed on";
  // A repeat after the task has ended still answers the same task id and starts no second one.
  EXPECT_EQ(data(run(k, "create", "", request(k, 'c', 'e', 'f'), 202)).find("gateTaskId")->asString(), task);
  EXPECT_FALSE(run(k, "create", "", request(k, 'a', 'e', 'f'), 202)) << "the same key, another capability";
  EXPECT_EQ(families.gateRows.size(), 1u);
  // A further gate for the same recovery registers with fresh identifiers; whether it may
  // proceed is its preparation's to decide.
  EXPECT_TRUE(run(k, "register", "", request(k, 'a', 'b', 'd'), 201));
}

TEST_F(BatchCreationFrontTest, gateAuthorizationAgainstChangedParentsLeavesNoAuditRowAndEndsTheCapability) {
  const batchFrontKind k = batchFrontKind::gate;
  ASSERT_TRUE(run(k, "register", "", request(k, 'c', 'e', 'f'), 201));
  // Cleared after the registration, so the preparation succeeds and the failure falls in the
  // create's authorization step.
  families.parentsBound = false;
  EXPECT_FALSE(run(k, "create", "", request(k, 'c', 'e', 'f'), 202));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='cookies_batch_recovery_gate_source_authorized'"), 0);
  EXPECT_TRUE(families.gateRows.empty());
  EXPECT_EQ(families.preparing.load(), 0) << "the capability ended and released its preparation";
  EXPECT_FALSE(run(k, "inspect", std::string(32, 'c'), ""));
  // The ended capability can still be retired with its proof: no dispatch was attempted.
  EXPECT_TRUE(run(k, "retire", std::string(32, 'c'), retire(k, 'c', 'e', 'f')));
}

TEST_F(BatchCreationFrontTest, aGateTaskWhoseLeaseEndsAtTheShutdownHasItsCancelPassedOnOnce) {
  const batchFrontKind k = batchFrontKind::gate;
  // Set before the create, because the worker reads it as soon as start fires.
  families.workUntilLeaseEnds = true;
  ASSERT_TRUE(run(k, "register", "", request(k, 'c', 'e', 'f'), 201));
  ASSERT_TRUE(run(k, "create", "", request(k, 'c', 'e', 'f'), 202));
  // Makes sure the worker is past start and about to wait on its lease, so the shutdown meets a
  // running task.
  families.gateWorking.wait();
  manager->shutdown();
  // Returns only if the shutdown ended the lease, since the worker has no other way out of its
  // wait.
  families.workers.wait();
  EXPECT_EQ(families.gateCancels.load(), 1);
}

TEST_F(BatchCreationFrontTest, closedFrontRefusesEveryOperation) {
  for (const kindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string id = agent(k.kind);
    // Shows that the service answers before the close, so the refusals below come from the close.
    // In the second round it also shows that closing one front leaves the other open.
    ASSERT_TRUE(run(k.kind, "instance", "", ""));
    service(k.kind).close();
    // A second close must be harmless, as TearDown closes the fronts once more.
    service(k.kind).close();
    EXPECT_FALSE(run(k.kind, "instance", "", ""));
    EXPECT_FALSE(run(k.kind, "register", "", request(k.kind, 'c', 'e', 'f'), 201));
  }
}

}  // namespace
}  // namespace halvestra
