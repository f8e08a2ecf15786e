// The create, cancel and retire documents of both fronts: each rule of a request, the
// one-shot take, and the reply encoder's cap.
#include "cookiebatch/fronts/batch_creation_requests.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cookiebatch/fronts/batch_creation_service.h"

namespace halvestra {
namespace {

// Ids in the accepted form, 32 lower-case characters, each different from the others so that a row
// can make one chosen pair equal.
const std::string A(32, 'a'), C(32, 'c'), P(32, '1'), R(32, '2'), K(32, 'e'), O(32, 'f');

// The extra text goes in right before the closing brace, so it has to begin with a comma, as in
// ,"x":1.
std::string recoveryBody(const std::string& cap = C, const std::string& op = O, const std::string& extra = "") {
  return R"({"format":"halvestra.local-cookie-batch-original-recovery-create-request","version":1,"agentInstanceId":")" +
         A + R"(","recoveryCapabilityId":")" + cap + R"(","publicationTaskId":")" + P + R"(","requestKey":")" + K +
         R"(","operationId":")" + op +
         R"(","action":"restore_original_per_target","confirmCleanup":true,"confirmPerTargetRestore":true)" + extra +
         "}";
}

// The four parameters are the ids that must be pairwise different; the agent id and request key
// stay fixed.
std::string gateBody(const std::string& cap = C, const std::string& pub = P, const std::string& rec = R,
                     const std::string& op = O) {
  return R"({"format":"halvestra.local-cookie-batch-recovery-gate-create-request","version":1,"agentInstanceId":")" +
         A + R"(","gateCapabilityId":")" + cap + R"(","publicationTaskId":")" + pub + R"(","recoveryTaskId":")" + rec +
         R"(","requestKey":")" + K + R"(","operationId":")" + op +
         R"(","action":"verify_original_and_resolve_task_gates","confirmResourceCleanup":true,)"
         R"("confirmPersistentGateResolution":true})";
}

// Inserts spaces after the opening brace, where JSON ignores them, so only the length changes and
// not the content. size must not be below the body's length, since the unsigned subtraction would
// wrap around.
std::string padded(const std::string& body, size_t size) {
  std::string out = body;
  out.insert(1, size - body.size(), ' ');
  return out;
}

// Each row sends one body through the parser. An accepted one is then taken twice, so the one-shot
// rule is checked on the same object; a refused one must carry the recovery create code whatever
// was wrong with it.
TEST(BatchRecoveryFrontRequests, createRequestRules) {
  const Context ctx;
  struct row {
    const char* name;
    std::string body;
    bool ok;
  };
  // 4096 is the body cap, so the two padded rows stand on either side of it with the same content.
  // The id rows do the same around 32 characters, with 31 and 33. The second row pins down that a
  // capability id equal to the operation id is accepted by the recovery record, which the gate's
  // record refuses.
  const std::vector<row> rows = {
      {"valid", recoveryBody(), true},
      {"capability equal to the operation passes the record", recoveryBody(O, O), true},
      {"exactly 4096 bytes", padded(recoveryBody(), 4096), true},
      {"4097 bytes", padded(recoveryBody(), 4097), false},
      {"empty", "", false},
      {"an extra member", recoveryBody(C, O, R"(,"x":1)"), false},
      {"a repeated member", recoveryBody(C, O, R"(,"version":1)"), false},
      {"trailing data", recoveryBody() + "{}", false},
      {"a null member", std::regex_replace(recoveryBody(), std::regex("\"version\":1"), "\"version\":null"), false},
      {"version 2", std::regex_replace(recoveryBody(), std::regex("\"version\":1"), "\"version\":2"), false},
      {"an upper-case id", recoveryBody(std::string(31, 'c') + "C"), false},
      {"an id of 31", recoveryBody(std::string(31, 'c')), false},
      {"an id of 33", recoveryBody(std::string(33, 'c')), false},
      {"operation equal to the publication", recoveryBody(C, P), false},
      {"capability equal to the publication", recoveryBody(P), false},
      {"a false confirmation",
       std::regex_replace(recoveryBody(), std::regex("\"confirmCleanup\":true"), "\"confirmCleanup\":false"), false},
      {"another action", std::regex_replace(recoveryBody(), std::regex("restore_original_per_target"), "x"), false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    auto parsed = parseBatchRecoveryCreateRequest(ctx, c.body);
    // This must stop the test on a mismatch, because the lines below read either the error or the
    // value according to the expected outcome.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(findApiError(parsed.error())->Code, "cookie_batch_recovery_create_invalid");
      continue;
    }
    auto taken = (*parsed)->take(ctx);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->RequestKey, K);
    // The context is still live here, so the refusal comes from the record having been handed out
    // already.
    EXPECT_FALSE((*parsed)->take(ctx)) << "a second take";
  }
}

// The first take fails because of the cancelled context. The second uses a live one and must fail
// too, which shows that the refused attempt had already emptied the request and that a caller
// cannot retry it.
TEST(BatchRecoveryFrontRequests, takeWithAnEndedContextStillSpendsTheRequest) {
  auto parsed = parseBatchRecoveryCreateRequest(Context(), recoveryBody());
  ASSERT_TRUE(parsed);
  auto [ended, cancel] = withCancel(Context());
  cancel();
  EXPECT_FALSE((*parsed)->take(ended));
  EXPECT_FALSE((*parsed)->take(Context()));
}

// Four ids make six pairs, and each refused row makes exactly one pair equal while the others stay
// different. Dropping any one comparison from the validator therefore fails exactly one row.
TEST(BatchGateFrontRequests, createRequestIdentifiersArePairwiseDifferent) {
  const Context ctx;
  struct row {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::vector<row> rows = {
      {"valid", gateBody(), true},
      {"capability = publication", gateBody(P, P), false},
      {"capability = recovery", gateBody(R, P, R), false},
      {"capability = operation", gateBody(O, P, R, O), false},
      {"publication = recovery", gateBody(C, R, R), false},
      {"operation = publication", gateBody(C, P, R, P), false},
      {"operation = recovery", gateBody(C, P, R, R), false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    auto parsed = parseBatchGateCreateRequest(ctx, c.body);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      EXPECT_EQ(findApiError(parsed.error())->Code, "cookie_batch_recovery_gate_create_invalid");
    }
  }
}

// Covers the documents that are returned directly as records, without a one-shot object. Each
// refusal starts from a body that is accepted and changes one thing, so the accepted case vouches
// for the rest of the document.
TEST(BatchCreationFrontRequests, cancelAndRetireDocuments) {
  const std::string gateCancel =
      R"({"format":"halvestra.local-cookie-batch-recovery-gate-cancel-request","version":1,"agentInstanceId":")" + A +
      R"(","gateTaskId":")" + C + R"(","requestKey":")" + K + R"(","operationId":")" + O + "\"}";
  EXPECT_TRUE(parseBatchGateCreateCancel(Context(), gateCancel));
  // The run of 32 f characters occurs only as the operation id, so the replacement gives it the
  // value the task id already has.
  EXPECT_FALSE(parseBatchGateCreateCancel(Context(), std::regex_replace(gateCancel, std::regex(O), C)))
      << "task id equal to the operation id";
  const std::string recoveryCancel =
      R"({"format":"halvestra.local-cookie-batch-original-recovery-cancel-request","version":1,"agentInstanceId":")" +
      A + R"(","taskId":")" + C + R"(","operationId":")" + O + R"(","requestKey":")" + K + "\"}";
  EXPECT_TRUE(parseBatchRecoveryTaskCancel(recoveryCancel));
  // Only the end of the format text changes; the ids and member names remain as in the accepted
  // body.
  EXPECT_FALSE(parseBatchRecoveryTaskCancel(std::regex_replace(recoveryCancel, std::regex("cancel-request"), "x")));

  struct row {
    const char* name;
    batchFrontKind kind;
    std::string body;
    bool ok;
  };
  // The format and the name of the capability member are separate parameters, so a row can combine
  // one front's format with the other front's key.
  auto retire = [&](const std::string& format, const std::string& key, const std::string& extra = "") {
    return R"({"format":")" + format + R"(","version":1,"agentInstanceId":")" + A + R"(",")" + key + R"(":")" + C +
           R"(","requestKey":")" + K + R"(","operationId":")" + O + "\"" + extra + "}";
  };
  const std::string rf = "halvestra.local-cookie-batch-original-recovery-capability-retire-request";
  const std::string gf = "halvestra.local-cookie-batch-recovery-gate-capability-retire-request";
  // The crossed rows keep either the format or the key right for the kind being parsed, which
  // shows that each is checked on its own. The last row has valid content and fails by length
  // alone, one byte above the cap.
  const std::vector<row> rows = {
      {"recovery", batchFrontKind::recovery, retire(rf, "recoveryCapabilityId"), true},
      {"gate", batchFrontKind::gate, retire(gf, "gateCapabilityId"), true},
      {"the other front's format", batchFrontKind::gate, retire(rf, "gateCapabilityId"), false},
      {"the other front's key", batchFrontKind::recovery, retire(rf, "gateCapabilityId"), false},
      {"a seventh member", batchFrontKind::recovery, retire(rf, "recoveryCapabilityId", R"(,"x":true)"), false},
      {"4097 bytes", batchFrontKind::recovery, padded(retire(rf, "recoveryCapabilityId"), 4097), false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    auto parsed = parseBatchCreateRetire(c.kind, c.body);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      // The expected code is taken from the front's request error, so a retire refusal is told
      // apart by front but not by cause; the status is 422 for both.
      EXPECT_EQ(findApiError(parsed.error())->Code, findApiError(batchFrontRequestError(c.kind))->Code);
      EXPECT_EQ(findApiError(parsed.error())->Status, 422);
    }
  }
}

TEST(BatchCreationFrontRequests, replyEnvelopeIsCappedWithItsLineFeed) {
  // {"data":"…"}\n is 12 bytes around the text.
  for (auto [size, ok] : std::vector<std::pair<size_t, bool>>{{65536 - 12, true}, {65536 - 11, false}}) {
    // The letter x needs no escaping, so each character adds one byte: 65524 characters plus 12
    // give 65536 and fit, while 65525 give 65537 and are refused.
    json::Value v(std::string(size, 'x'));
    auto encoded = encodeBatchCreationReply(batchFrontKind::gate, &v);
    ASSERT_EQ(encoded.has_value(), ok) << size;
    if (ok) {
      // Exactly the cap, which shows that the trailing line feed is part of the counted size.
      EXPECT_EQ(encoded->size(), 65536u);
    }
  }
  // A missing value is refused rather than encoded as an empty or null reply.
  EXPECT_FALSE(encodeBatchCreationReply(batchFrontKind::recovery, nullptr));
}

}  // namespace
}  // namespace halvestra
