/*
 * Checks the public facts projected from a publication task record and a binding, using fixtures
 * that start from a valid queued task. bindingFor builds the binding and queuedRecord derives a
 * matching record from it; a test then edits the record, projects it and asks whether the
 * resulting facts are valid for that same binding. Live answers about the original directories are
 * a separate input to the projection, so the tests either compute them first or pass none. The
 * last test covers the conversion of time texts that the ordering and window rules depend on.
 */
#include "cookiebatch/sources/batch_publication_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Expected times below are offsets from this second: an update one second later is 1800000001 and
// the end of the window is 1800000120.
constexpr int64_t kCreated = 1800000000;  // 2027-01-15T08:00:00Z
const std::string kProfileA(32, '1');
const std::string kProfileB(32, '2');

// Takes at most two directories, since there are only two profile ids to hand out. Sequences start
// at 3, so a projection that numbered targets from their index instead of copying the sequence
// would show 0 or 1 and fail.
batchPublicationPublicBinding bindingFor(const std::vector<std::string>& directories) {
  batchPublicationPublicBinding b;
  // Filled by position, with a different letter for each id so that a swapped field shows in the
  // expected JSON: a is the request key, b the agent instance, c the source capability, d the
  // operation and e the source digest.
  b.request = {"halvestra.local-cookie-batch-publication-request",
               std::string(32, 'a'),
               std::string(32, 'b'),
               std::string(32, 'c'),
               std::string(32, 'd'),
               std::string(64, 'e'),
               "replace_all_supported_records",
               "preserve_matching_target_unrepresented_attributes",
               "verified_per_target_compensation",
               1,
               true,
               true,
               true};
  b.createdUnix = kCreated;
  b.expiresUnix = kCreated + 120;
  const std::string ids[] = {kProfileA, kProfileB};
  for (size_t i = 0; i < directories.size(); ++i) {
    batchPublicationPublicTarget t;
    t.target.sequence = static_cast<int64_t>(i) + 3;
    t.target.profileId = ids[i];
    t.original.directory = directories[i];
    auto tree = cookiePublicationTree(Context::background(), directories[i]);
    // The digest is taken when the binding is built, so files a test wants in the original tree
    // must exist before this call. When the walk fails the digest keeps its default.
    if (tree) t.original.treeSHA256 = batchPublicationDigest(*tree);
    b.targets.push_back(std::move(t));
  }
  return b;
}

// A record as the publication task's reader hands it over: queued, untouched, with a current tree
// digest recorded so that no live walk is needed unless a case clears it.
batchPublicationTaskRecord queuedRecord(const batchPublicationPublicBinding& b) {
  batchPublicationTaskRecord r;
  // The task id and the operation id are the same value, which is why the expected JSON shows the
  // letter d under both taskId and operationId.
  r.id = b.request.operationId;
  r.requestKey = b.request.requestKey;
  r.state = "queued";
  // Creation and expiry carry the same quarter second. Read as whole seconds they become
  // 1800000000 and 1800000120, exactly 120 apart, so the fixture also shows that fractions do not
  // disturb the window rule.
  r.createdAt = "2027-01-15T08:00:00.25Z";
  r.updatedAt = "2027-01-15T08:00:01Z";
  r.expiresAt = "2027-01-15T08:02:00.25Z";
  r.inputTargets = b.targets.size();
  for (const batchPublicationPublicTarget& t : b.targets) {
    batchPublicationTaskTargetFact f;
    f.sequence = t.target.sequence;
    f.profileId = t.target.profileId;
    // Copies the digest from the binding, so the recorded state agrees with the original by
    // construction.
    f.currentTreeSHA256 = t.original.treeSHA256;
    f.originalPreserved = true;
    r.targets.push_back(f);
  }
  return r;
}

// Raises a target's progress through the chain, up to and including the given step.
void progress(batchPublicationTaskTargetFact& f, int upTo) {
  // The order here is the order the steps must happen in, and callers pass its indexes: 0 is
  // verified, 3 replacementVerified, 4 restartVerified, 5 publicationAttempted and 6
  // publicationCommitted. Inserting a step shifts the numbers at each call.
  bool* chain[] = {&f.verified,        &f.replacementAttempted, &f.replacementStarted,   &f.replacementVerified,
                   &f.restartVerified, &f.publicationAttempted, &f.publicationCommitted};
  // The snapshot and copy ids are set whatever the step, because even the first step of the chain
  // presupposes both.
  f.snapshotId = std::string(32, '9');
  f.copyId = std::string(32, '8');
  for (int i = 0; i <= upTo && i < 7; ++i) *chain[i] = true;
}

// One row of the consistency table: edit turns a fresh valid queued record into the situation
// named, workerRetired is handed to the projection, and valid is the verdict expected for the
// projected facts.
struct recordCase {
  const char* name;
  std::function<void(batchPublicationTaskRecord&)> edit;
  bool workerRetired;
  bool valid;
};

// Gives a record the parts a finished task shares, leaving target progress to the caller. The
// finish is at 08:01:00 and the update half a second later, so both read as 1800000060 and the
// finish does not come after the update.
void finished(batchPublicationTaskRecord& r, const char* state, const char* code) {
  r.state = state;
  r.errorCode = code;
  r.bindings = r.inputTargets;
  r.finishedAt = "2027-01-15T08:01:00Z";
  r.updatedAt = "2027-01-15T08:01:00.5Z";
}

// Compares the text literally, so member order and names are part of the contract, not only the
// values.
TEST(BatchPublicationFacts, projectsAQueuedTaskWithoutValuesPathsOrDigests) {
  const auto b = bindingFor({"/nonexistent/a", "/nonexistent/b"});
  const auto record = queuedRecord(b);
  const auto facts = batchPublicationProjectFacts(record, b, false, batchPublicationLiveOriginals(Context::background(), record, b));
  ASSERT_TRUE(batchPublicationPublicFactsValid(facts, b));
  const std::string target = R"({"sequence":3,"profileId":")" + kProfileA +
                             R"(","backupPlanned":false,"backupCreated":false,"backupAuthenticated":false,)"
                             R"("candidateCreated":false,"replacementAttempted":false,"replacementConfirmed":false,)"
                             R"("replacementVerified":false,"restartVerified":false,"publicationAttempted":false,)"
                             R"("publicationConfirmed":false,"compensationAttempted":false,"compensationVerified":false,)"
                             R"("originalPreserved":true,"cleanupPending":false})";
  const std::string text = json::write(json::toValue(facts));
  // The head is compared in full up to the targets member, so an added, missing or reordered
  // member there fails the test. The fractional creation time appears as 1800000000.
  EXPECT_EQ(text.substr(0, text.find(R"(,"targets")")),
            R"({"format":"halvestra.local-cookie-batch-publication-facts","version":1,)"
            R"("scope":"local_api_cookie_batch_publication","agentInstanceId":")" + std::string(32, 'b') +
                R"(","sourceCapabilityId":")" + std::string(32, 'c') + R"(","taskId":")" + std::string(32, 'd') +
                R"(","requestKey":")" + std::string(32, 'a') + R"(","operationId":")" + std::string(32, 'd') +
                R"(","state":"queued","createdUnix":1800000000,"updatedUnix":1800000001,)"
                R"("expiresUnix":1800000120,"finishedUnix":0,"errorCode":"","writeAuthority":false,)"
                R"("cleanupPending":false)");
  // Only the first target is matched as a whole object; its sequence is 3 because bindingFor
  // starts there.
  EXPECT_NE(text.find(target), std::string::npos) << text;
  // The directories and the source digest are present in the binding, so their absence here shows
  // that the projection leaves them out.
  EXPECT_EQ(text.find("/nonexistent"), std::string::npos);
  EXPECT_EQ(text.find(std::string(64, 'e')), std::string::npos);
}

TEST(BatchPublicationFacts, originalPreservedIsWalkedLiveOnlyWhereTheRecordHasNoAnswer) {
  halvestra::testing::TempDir home;
  const std::string a = home.path() + "/a", bdir = home.path() + "/b";
  std::filesystem::create_directories(a + "/Default");
  std::filesystem::create_directories(bdir);
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // binding takes its digest of the tree.
  std::ofstream(a + "/Default/Preferences") << "{}";
  const auto b = bindingFor({a, bdir});
  auto record = queuedRecord(b);
  // An empty current digest means the record has no answer, which forces a live walk for both
  // targets.
  for (auto& f : record.targets) f.currentTreeSHA256.clear();

  auto live = batchPublicationLiveOriginals(Context::background(), record, b);
  ASSERT_EQ(live.size(), 2u);
  // The answers follow the order of the targets: true means the walked tree still matches the
  // binding's digest, false that it differs, and no value that no walk was made.
  EXPECT_EQ(live[0], std::optional<bool>(true));
  EXPECT_TRUE(batchPublicationPublicFactsValid(batchPublicationProjectFacts(record, b, false, live), b));

  // A file of the first target's tree changes while the task is queued: the next projection is
  // refused, since a queued task must leave every original as it was.
  std::ofstream(a + "/Default/Preferences") << "{\"changed\":true}";
  live = batchPublicationLiveOriginals(Context::background(), record, b);
  EXPECT_EQ(live[0], std::optional<bool>(false));
  // The second directory was not touched and still answers true, so a change in one tree does not
  // spill over to another target.
  EXPECT_EQ(live[1], std::optional<bool>(true));
  EXPECT_FALSE(batchPublicationPublicFactsValid(batchPublicationProjectFacts(record, b, false, live), b));

  // A recorded answer is taken as it stands, without a walk.
  record.targets[0].currentTreeSHA256 = "recorded";
  live = batchPublicationLiveOriginals(Context::background(), record, b);
  // The text is not the real digest and the first tree has in fact changed, yet no walk takes
  // place. The projection falls back to the record's own originalPreserved, which the fixture set
  // to true, so the facts are valid again.
  EXPECT_FALSE(live[0].has_value());
  EXPECT_TRUE(batchPublicationPublicFactsValid(batchPublicationProjectFacts(record, b, false, live), b));
}

TEST(BatchPublicationFacts, consistencyRulesOverEveryStateAndTheWorkerGoneFlag) {
  // The directories play no part in this test, because the projection below gets no live answers
  // and relies on the record's originalPreserved.
  const auto b = bindingFor({"/nonexistent/a", "/nonexistent/b"});
  auto allPublished = [](batchPublicationTaskRecord& r) {
    for (auto& f : r.targets) progress(f, 6);
  };
  // Brings each target to an attempted but uncommitted publication and then marks it compensated.
  // originalPreserved stays true from the fixture, as a verified compensation requires.
  auto compensated = [](batchPublicationTaskRecord& r) {
    for (auto& f : r.targets) {
      progress(f, 5);
      f.compensationAttempted = f.compensationVerified = true;
    }
  };
  // Most refused rows differ from an accepted one in a single respect, so that the named rule is
  // what decides. The edits run on a fresh record each time and may assume the queued defaults.
  const std::vector<recordCase> cases = {
      {"queued", [](auto&) {}, false, true},
      {"queued with the worker gone", [](auto&) {}, true, false},
      {"queued with a finish time", [](auto& r) { r.finishedAt = "2027-01-15T08:00:01Z"; }, false, false},
      {"queued with an error code", [](auto& r) { r.errorCode = "cookie_batch_publication_failed"; }, false, false},
      {"queued with bindings", [](auto& r) { r.bindings = 2; }, false, false},
      {"queued with a changed original", [](auto& r) { r.targets[1].originalPreserved = false; }, false, false},
      {"running with progress",
       [](auto& r) {
         r.state = "running";
         r.bindings = 2;
         // Only the first target has moved, up to replacementVerified, while the second has not
         // started; targets may advance at different speeds before publication.
         progress(r.targets[0], 3);
       },
       false, true},
      {"running with the worker gone",
       [](auto& r) {
         r.state = "running";
         r.bindings = 2;
       },
       true, true},
      {"running with a gap in the chain",
       [](auto& r) {
         r.state = "running";
         r.bindings = 2;
         progress(r.targets[0], 3);
         // Clears index 2 while index 3 stays set, so a later step claims success without the one
         // before it.
         r.targets[0].replacementStarted = false;
       },
       false, false},
      {"running, a candidate without a plan", [](auto& r) {
         r.state = "running";
         // bindings is left as the queued fixture has it, so the target has a snapshot, a copy and
         // a verified candidate although no binding was recorded for it.
         progress(r.targets[0], 0);
       },
       false, false},
      {"cancelling with the worker gone", [](auto& r) { r.state = "cancelling"; }, true, true},
      {"succeeded", [&](auto& r) { finished(r, "succeeded", ""); allPublished(r); }, false, true},
      {"succeeded with the worker gone", [&](auto& r) { finished(r, "succeeded", ""); allPublished(r); }, true, true},
      {"succeeded without a finish time",
       [&](auto& r) {
         finished(r, "succeeded", "");
         allPublished(r);
         r.finishedAt = "";
       },
       false, false},
      {"succeeded finished after its update",
       [&](auto& r) {
         finished(r, "succeeded", "");
         allPublished(r);
         // The finish becomes 1800000061 against an update at 1800000060; one whole second is
         // enough to break the order.
         r.finishedAt = "2027-01-15T08:01:01Z";
       },
       false, false},
      {"succeeded with one target unpublished",
       [&](auto& r) {
         finished(r, "succeeded", "");
         allPublished(r);
         // The second target stops at an attempted publication, and success needs the commit on
         // both.
         r.targets[1].publicationCommitted = false;
       },
       false, false},
      {"failed, compensated", [&](auto& r) { finished(r, "failed", "cookie_batch_publication_failed"); compensated(r); },
       false, true},
      {"failed with another code",
       [&](auto& r) { finished(r, "failed", "cookie_batch_publication_original_restored"); compensated(r); }, false,
       false},
      {"failed, a publication not compensated",
       [&](auto& r) {
         finished(r, "failed", "cookie_batch_publication_failed");
         compensated(r);
         // The first target attempted publication but its compensation is unproven, so a plain
         // failure would hide an unsettled target.
         r.targets[0].compensationVerified = false;
       },
       false, false},
      {"failed, compensation verified without the original",
       [&](auto& r) {
         finished(r, "failed", "cookie_batch_publication_failed");
         compensated(r);
         r.targets[0].originalPreserved = false;
       },
       false, false},
      {"cancelled while queued, shown under its public code",
       [](auto& r) {
         r.state = "cancelled";
         r.errorCode = "request_cancelled";
         // The finish equals the fixture's update time, 1800000001, which shows that the order
         // rule accepts equal seconds.
         r.finishedAt = "2027-01-15T08:00:01Z";
       },
       false, true},
      {"cancelled without an error code",
       [](auto& r) {
         r.state = "cancelled";
         r.errorCode = "";
         r.finishedAt = "2027-01-15T08:00:01Z";
       },
       false, false},
      {"cleanup pending with a pending target",
       [](auto& r) {
         r.state = "cleanup_pending";
         r.errorCode = "cookie_batch_publication_cleanup_pending";
         r.bindings = 2;
         progress(r.targets[0], 4);
         // One pending target is enough for this state; the second has made no progress and is not
         // pending.
         r.targets[0].cleanupPending = true;
       },
       false, true},
      {"cleanup pending with nothing pending",
       [](auto& r) {
         r.state = "cleanup_pending";
         r.errorCode = "cookie_batch_publication_cleanup_pending";
       },
       false, false},
      {"a target pending in a running task without the worker gone",
       [](auto& r) {
         r.state = "running";
         r.bindings = 2;
         r.targets[0].cleanupPending = true;
       },
       false, false},
      {"publication begun before every target was proven",
       [](auto& r) {
         r.state = "running";
         r.bindings = 2;
         progress(r.targets[0], 5);
         // The first target has attempted publication while this one stops at replacementVerified,
         // one step short of restartVerified.
         progress(r.targets[1], 3);
       },
       false, false},
      {"an unknown state", [](auto& r) { r.state = "paused"; }, false, false},
      {"updated before created", [](auto& r) { r.updatedAt = "2027-01-15T07:59:59Z"; }, false, false},
      {"an expiry not 120 seconds on", [](auto& r) { r.expiresAt = "2027-01-15T08:02:01Z"; }, false, false},
      {"another task id", [](auto& r) { r.id = std::string(32, 'f'); }, false, false},
      {"sequences out of order", [](auto& r) { std::swap(r.targets[0], r.targets[1]); }, false, false},
      {"a shared profile id", [](auto& r) { r.targets[1].profileId = kProfileA; }, false, false},
      {"one target fewer", [](auto& r) { r.targets.pop_back(); }, false, false},
  };
  for (const recordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = queuedRecord(b);
    c.edit(record);
    // No live answers are passed, so the verdict depends only on the edited record, the binding
    // and the worker flag.
    const auto facts = batchPublicationProjectFacts(record, b, c.workerRetired, {});
    EXPECT_EQ(batchPublicationPublicFactsValid(facts, b), c.valid);
    // A retired worker leaves unfinished work to clean up, so the projection raises the pending
    // flag on the task and on its targets even though the record sets neither. A succeeded task
    // has nothing left over and is exempt.
    if (c.workerRetired && c.valid && facts.state != "succeeded") {
      EXPECT_TRUE(facts.cleanupPending);
      for (const auto& t : facts.targets) EXPECT_TRUE(t.cleanupPending);
    }
  }
}

TEST(BatchPublicationFacts, timesAreWholeUnixSecondsOfRFC3339Texts) {
  // Fractions are cut off, not rounded, and offsets are applied: 10:00 at +02:00 and 07:30 at
  // -00:30 are both 08:00 UTC. A text that does not parse gives 0, as do 29 February in a common
  // year, a missing zone and a point without digits. An empty finish time therefore shows as 0
  // too.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1970-01-01T00:00:01Z", 1},
      {"2027-01-15T08:00:00.999999999Z", 1800000000},
      {"2027-01-15T10:00:00+02:00", 1800000000},
      {"2027-01-15T07:30:00-00:30", 1800000000},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", 0},
      {"2027-01-15T08:00:00", 0},
      {"2027-01-15 08:00:00Z", 0},
      {"2027-01-15T08:00:00.Z", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(batchPublicationUnixSeconds(text), want) << text;
  }
}

}  // namespace
}  // namespace halvestra
