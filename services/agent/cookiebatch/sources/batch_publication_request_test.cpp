/*
 * Checks the parsers for create, cancel and retire requests, and the single use of a parsed
 * create. Each parser test builds one good body from a wire struct, shows that it is accepted,
 * then changes one detail at a time and expects a refusal. The helpers give every id its own
 * repeated digit, so a text replacement reaches exactly the member a case is about.
 */
#include "cookiebatch/sources/batch_publication_request.h"
#include "cookiebatch/sources/batch_publication_retire.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"

namespace halvestra {
namespace {

std::string hex(char c, size_t n) { return std::string(n, c); }

// The initialiser follows the declaration order of the struct, with the strings first and the
// version and three confirmations last. The digits 1 to 5 stand for requestKey, agentInstanceId,
// sourceCapabilityId, operationId and sourceSHA256, and the cases below rely on that.
batchPublicationPublicRequestWire bound() {
  return {"halvestra.local-cookie-batch-publication-request",
          hex('1', 32),
          hex('2', 32),
          hex('3', 32),
          hex('4', 32),
          hex('5', 64),
          "replace_all_supported_records",
          "preserve_matching_target_unrepresented_attributes",
          "verified_per_target_compensation",
          1,
          true,
          true,
          true};
}

std::string bodyOf(const auto& wire) { return json::write(json::toValue(wire)); }

// Changes the first occurrence only, and fails the test if there is none. Otherwise a case could
// hand over the unchanged good body and test nothing.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A failed ASSERT returns from this helper alone, so a loop over cases still goes on to the next
// label.
void expectRefused(const auto& result, const std::string& label) {
  ASSERT_FALSE(result.has_value()) << label;
  const apiError* e = findApiError(result.error());
  ASSERT_NE(e, nullptr) << label;
  EXPECT_EQ(e->Status, 422) << label;
  EXPECT_EQ(e->Code, "cookie_batch_public_contract_invalid") << label;
  // The retire parser refuses with the same status and code, so the message is what tells the two
  // errors apart.
  EXPECT_EQ(e->Message, "批量发布来源、归属或事实合同无效；未取得执行资格") << label;
}

TEST(BatchPublicationRequest, parsesOnlyTheExactThirteenMembers) {
  const std::string good = bodyOf(bound());
  ASSERT_TRUE(parseBatchPublicationPublicRequest(good)) << good;
  // The last case removes the closing brace, pads with 4097 minus size spaces and puts the brace
  // back: (size - 1) + (4097 - size) + 1 = 4097 bytes, one over the cap, with the members
  // unchanged.
  const std::pair<const char*, std::string> cases[] = {
      {"version 2", replaced(good, R"("version":1)", R"("version":2)")},
      {"upper-case key", replaced(good, hex('1', 32), "A" + hex('1', 31))},
      {"short operation", replaced(good, hex('4', 32), hex('4', 31))},
      {"digest of 65", replaced(good, hex('5', 64), hex('5', 65))},
      {"false confirmation", replaced(good, R"("confirmEncryptedBackup":true)", R"("confirmEncryptedBackup":false)")},
      {"other strategy", replaced(good, "replace_all_supported_records", "merge")},
      {"extra member", replaced(good, "{", R"({"x":1,)")},
      {"missing member", replaced(good, R"(,"confirmPerTargetCompensation":true)", "")},
      {"null member", replaced(good, R"("strategy":"replace_all_supported_records")", R"("strategy":null)")},
      {"duplicate member", replaced(good, "{", R"({"version":1,)")},
      {"over 4096 bytes", good.substr(0, good.size() - 1) + std::string(4097 - good.size(), ' ') + "}"},
  };
  for (const auto& [label, body] : cases) expectRefused(parseBatchPublicationPublicRequest(body), label);
}

TEST(BatchPublicationRequest, isConsumedByItsFirstTakeWhateverTheOutcome) {
  auto differing = bound();
  differing.requestKey = hex('9', 32);
  auto request = parseBatchPublicationPublicRequest(bodyOf(bound()));
  ASSERT_TRUE(request);
  expectRefused((*request)->take(Context::background(), differing), "differs from the bound request");
  // This take would match, so its refusal shows that the failed one before it used the request up.
  expectRefused((*request)->take(Context::background(), bound()), "already consumed");

  request = parseBatchPublicationPublicRequest(bodyOf(bound()));
  ASSERT_TRUE(request);
  // Writing the request object as JSON shows none of its members.
  EXPECT_EQ(json::write(json::toValue(**request)), "{}");
  // Only the other thread writes taken, and it is read after join, so the counter needs no lock.
  // Either thread may win; the sum must be 1.
  int taken = 0;
  std::thread other([&] { taken += (*request)->take(Context::background(), bound()).has_value(); });
  const bool mine = (*request)->take(Context::background(), bound()).has_value();
  other.join();
  EXPECT_EQ(taken + mine, 1);
}

TEST(BatchPublicationRequest, cancelNamesExactlyTheBoundTask) {
  // The ids are in the order agent, source, task, request key, so the digits 2, 3, 4, 1 match
  // bound(), with its operationId as the task.
  const batchPublicationPublicCancelWire want{"halvestra.local-cookie-batch-publication-cancel-request", 1,
                                              hex('2', 32), hex('3', 32), hex('4', 32), hex('1', 32)};
  const std::string good = bodyOf(want);
  auto parsed = parseBatchPublicationPublicCancel(good, bound());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->taskId, hex('4', 32));
  // In the format case, dropping "cancel-" turns the name into the one a create request carries.
  const std::pair<const char*, std::string> cases[] = {
      {"another task", replaced(good, hex('4', 32), hex('6', 32))},
      {"another agent", replaced(good, hex('2', 32), hex('6', 32))},
      {"another request key", replaced(good, hex('1', 32), hex('6', 32))},
      {"other format", replaced(good, "cancel-request", "request")},
      {"extra member", replaced(good, "{", R"({"state":"cancelled",)")},
  };
  for (const auto& [label, body] : cases) expectRefused(parseBatchPublicationPublicCancel(body, bound()), label);
  // The cancel body is still good here, so the refusal comes from the bound request alone.
  auto invalid = bound();
  invalid.confirmEncryptedBackup = false;
  expectRefused(parseBatchPublicationPublicCancel(good, invalid), "bound request invalid");
}

TEST(BatchPublicationRetire, parsesOnlyTheSixMembersWithTheirForms) {
  const batchPublicationRetireWire want{std::string(batchPublicationRetireFormat), 1, hex('2', 32), hex('3', 32),
                                        hex('1', 32), hex('4', 32)};
  const std::string good = bodyOf(want);
  auto parsed = parseBatchPublicationRetire(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, want);
  const std::pair<const char*, std::string> cases[] = {
      {"version 2", replaced(good, R"("version":1)", R"("version":2)")},
      {"upper-case id", replaced(good, hex('3', 32), "A" + hex('3', 31))},
      {"id of 33", replaced(good, hex('4', 32), hex('4', 33))},
      {"null member", replaced(good, "\"" + hex('1', 32) + "\"", "null")},
      {"extra member", replaced(good, "{", R"({"reason":"x",)")},
      {"other format", replaced(good, "retire-request", "retirement")},
  };
  // expectRefused does not fit here, because it expects the message of the create and cancel
  // parsers.
  for (const auto& [label, body] : cases) {
    auto refused = parseBatchPublicationRetire(body);
    ASSERT_FALSE(refused) << label;
    const apiError* e = findApiError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "完整批量来源、请求或本次归属无效；未知回执不得自动重放") << label;
  }
}

}  // namespace
}  // namespace halvestra
