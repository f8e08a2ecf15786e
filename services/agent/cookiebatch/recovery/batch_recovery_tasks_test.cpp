/*
 * Proves the rules by which an original-tree recovery task is validated, sealed, stored, moved
 * between states, reported and retired. The fixture builds a store with two profiles, a backup
 * snapshot of each and a failed parent publication, from which recovery envelopes are made. Most
 * tests walk a table of cases: empty the task table, shape an envelope, insert its sealed row
 * directly, call the code under test, then compare the row, the error text and the audit count
 * with those taken before. Inserting directly lets a test start from a state, or a damaged row,
 * that the normal calls would refuse to write.
 */
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_api.h"
#include "cookiebatch/recovery/batch_recovery_directory.h"
#include "cookiebatch/recovery/batch_recovery_history.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/audit.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "profiledata/snapshot.h"
#include "tests/support/batch_recovery_rows.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

using namespace testing::recoveryrows;

// The parentheses choose the count constructor: '1' repeated 32 times. Thirty-two characters is
// also the length of the task ids used in the directory queries below.
const std::string P1(32, '1'), P2(32, '2');

// Plain bytes of a text, with no sealing. The receipt test uses this to store readable JSON where
// a sealed blob is required.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// gtest builds a new instance for each test, so the directories, ids and snapshots below are not
// shared between tests. Cases inside one test do share them, which is why the loops delete their
// rows first.
class BatchRecoveryTasksTest : public StoreTest {
 protected:
  // The base class must run first, because the statements below need its store. A fatal assertion
  // here leaves SetUp early, and gtest then skips the test body, so tests may rely on snaps and
  // archivePath being filled.
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES"
         "('" + P1 + "','a',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL),"
         "('" + P2 + "','b',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    installBatchRecoveryFamily();
    // Both targets' backup snapshots, as the candidate phase took them.
    fs::create_directories(dataDir(P1) + "/Default");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the snapshots are taken below.
    std::ofstream(dataDir(P1) + "/Default/Cookies") << "original cookies";
    for (int i = 0; i < 2; ++i) {
      // Index 0 is P1 and index 1 is P2, the same order in which parent() names the two profiles.
      auto taken = snapshotFor(root.path(), i == 0 ? P1 : P2);
      ASSERT_TRUE(taken) << taken.error().message();
      snaps[i] = *taken;
    }
    // Only P1's snapshot is remembered by id and archive path. The start-up test damages that
    // archive to see which tasks depend on it.
    snapshotId = snaps[0].id;
    auto read = readSnapshotManifest(root.path(), P1, snapshotId);
    ASSERT_TRUE(read);
    archivePath = read->archivePath;
  }

  // The qualified name is needed: an unqualified dataDir would find this one-argument member first
  // and hide the helper.
  std::string dataDir(const std::string& p) { return testing::recoveryrows::dataDir(root.path(), p); }

  // Built from the fixture's fixed parentId and parentKey, so records from separate calls within
  // one test stand for the same publication.
  PubEnvelope parent() { return failedParent(root.path(), parentId, parentKey, P1, P2, snaps); }
  // Every call gives a new task id, so several recoveries of one publication can be stored side by
  // side, as the directory test does. The envelope carries the parent's record inside it.
  batchRecoveryTaskEnvelope recovery(const PubEnvelope& p) { return recoveryOf(root.path(), p); }
  // Binds to a parent record that exists only inside the envelope. Tests that read the parent's
  // row must store a PubEnvelope themselves and pass that one to recovery(p), so that the stored
  // and the bound bytes agree.
  batchRecoveryTaskEnvelope recovery() { return recovery(parent()); }

  // Seals any text without checking it, so a test can make a receipt whose seal is good but whose
  // content is wrong. A value-returning function cannot use ASSERT, so a failed seal is recorded
  // as a test failure and an empty blob is returned.
  static Blob receiptText(const std::string& text) {
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : Blob{};
  }
  // Writes the row without the validity check. By default the receipt is the sealed JSON of the
  // envelope and the columns repeat its metadata. A given receipt replaces only the blob, and a
  // non-empty state only the column, so either can be made to disagree with the rest.
  void insert(const batchRecoveryTaskEnvelope& e, std::optional<Blob> receipt = std::nullopt, std::string state = "") {
    Blob r = receipt ? *receipt : receiptText(json::write(json::toValue(e)));
    const auto& m = e.Metadata;
    exec("INSERT INTO cookie_batch_recovery_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
         "VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, state.empty() ? m.State : state, m.CreatedAt, m.UpdatedAt, r,
          std::string(batchRecoveryTaskScope)});
  }
  // The parent is sealed as it stands, so a test can store one that differs from the record a
  // recovery was bound to.
  void insertParent(const PubEnvelope& p) {
    const auto& m = p.Metadata;
    exec("INSERT INTO cookie_batch_publication_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
         "scope) VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt,
          receiptText(json::write(json::toValue(p))), p.Scope});
  }
  // Selects all the columns that insert() writes, the sealed receipt included. An equal row before
  // and after a call therefore shows that even the blob was not sealed again.
  Row storedRow(const std::string& id) {
    return row("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM "
               "cookie_batch_recovery_jobs WHERE id=?",
               {id});
  }
  // Turns an error into one comparable string. An API error gives status, code and message, such
  // as "404 not_found 记录不存在"; a start-up error gives its bare code; others give their message. A
  // test thus checks the kind of error as well as its code.
  static std::string codeOf(const Error& e) {
    if (const apiError* a = findApiError(e)) return std::to_string(a->Status) + " " + a->Code + " " + a->Message;
    if (const StartupError* s = findStartupError(e)) return s->Code;
    return e.message();
  }
  // Asks whether the profile is free of unfinished recoveries. A task id in except is left out of
  // the question, so that a task is not stopped by its own row.
  Result<void> guard(const std::string& profile, const std::string& except = "") {
    return store->withConnection([&](Database& db) { return ensureNoPendingRecoveryTx(db, profile, except); });
  }

  // Must stay above homeVar: members are initialised in order of declaration, and homeVar reads
  // this directory's path.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  // When XDG_CONFIG_HOME is set it takes the place of HOME's .config directory, so redirecting
  // HOME alone would not be enough.
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  // Fixed for the life of one fixture, which keeps the publication's identity the same however
  // often parent() is called.
  const std::string parentId = newID(), parentKey = newID();
  ParentSnapshot snaps[2];
  std::string snapshotId, archivePath;
};

// A bare code with no status: codeOf gives this shape only for errors that are not API errors. The
// projections report the same code as a 422 API error, which compares unequal to this string.
const std::string invalidCode = "cookie_batch_recovery_task_invalid";
// The full status, code and message, so a conflict raised by another kind of task with its own
// wording would not match.
const std::string conflict409 = "409 conflict 独立原树恢复受保护任务或未知部分事实尚未退休";

// One edit of a valid queued record and the verdict expected after it. The label is what
// identifies the case when an expectation fails.
struct Case {
  std::string label;
  std::function<void(batchRecoveryTaskEnvelope&)> edit;
  bool valid;
};

// Each case starts from a valid record and is meant to break, or just keep, one rule, so a refusal
// points to that rule. Sealing must give the same verdict as the check, which keeps an invalid
// record from being stored through it.
TEST_F(BatchRecoveryTasksTest, theRecordIsValidOnlyUnderEveryRule) {
  // Sets the whole sequence of facts that a finished restore leaves on a target: stage made,
  // intent recorded, both trees moved, commit marked, original verified and the parent's fact
  // written. The stage identity and tree digest go with the flags, because the cases below show
  // that flags without them are refused.
  auto restoreChain = [](batchRecoveryTaskFact& f) {
    f.StageCreationAttempted = f.StageCreated = true;
    f.StageIdentity = "0000fd01:00000000000a1b2c";
    f.StageTreeSHA256 = hex('5');
    f.RestoreIntentRecorded = f.RestorationAttempted = f.OriginalMoved = f.CandidateMoved = true;
    f.CommitMarkerConfirmed = f.RestorationCommitted = f.OriginalTreeVerified = f.PublicationFactRecorded = true;
  };
  // A completed recovery awaiting its gate, with target i's whole restore recorded.
  auto completedRestoring = [&](batchRecoveryTaskEnvelope& e, size_t i) {
    // settle comes first, as it sets the state and the fields that belong to it. Completed is then
    // recorded while the state is still cleanup_pending, not in a final state.
    settle(e, "cleanup_pending");
    e.Metadata.PreflightRecorded = e.Metadata.Completed = true;
    restoreChain(e.Metadata.Targets[i]);
  };
  // The time cases depend on the record's stamps. Created at 00:00:00, it must expire exactly 120
  // seconds later, so both 00:01:59 and 00:02:01 fail. A settled record is updated at 00:01:00, so
  // a finish at 00:01:00.000000001 is too late, which shows that times are compared to the
  // nanosecond.
  const Case cases[] = {
      {"queued as created", [](auto&) {}, true},
      {"no target", [](auto& e) { e.Metadata.Targets.clear(), e.Current.clear(); }, false},
      {"one current entry too few", [](auto& e) { e.Current.pop_back(); }, false},
      {"another format", [](auto& e) { e.Format += "x"; }, false},
      {"version 2 while cleanup is pending", [](auto& e) { settle(e, "cleanup_pending"), e.Version = 2; }, false},
      {"resolved in version 1", [](auto& e) { settle(e, "cleanup_pending"), e.Metadata.State = "resolved"; }, false},
      {"resolved without a resolution",
       [](auto& e) { settle(e, "cleanup_pending"), e.Metadata.State = "resolved", e.Version = 2; }, false},
      {"cleanup pending without a finish time", [](auto& e) { settle(e, "cleanup_pending"); }, true},
      {"cleanup pending under another code",
       [](auto& e) { settle(e, "cleanup_pending"), e.Metadata.ErrorCode = "x"; }, false},
      {"failed without a finish time", [](auto& e) { settle(e, "failed"), e.Metadata.FinishedAt.clear(); }, false},
      {"failed without an error code", [](auto& e) { settle(e, "failed"), e.Metadata.ErrorCode.clear(); }, false},
      {"failed with a cancel request", [](auto& e) { settle(e, "failed"), e.CancelRequested = true; }, true},
      {"cancelled without a cancel request", [](auto& e) { settle(e, "cancelled"), e.CancelRequested = false; }, false},
      {"queued with the preflight", [](auto& e) { e.Metadata.PreflightRecorded = true; }, false},
      {"queued with a stage attempted", [](auto& e) { e.Metadata.Targets[0].StageCreationAttempted = true; }, false},
      {"failed after a stage was attempted",
       [](auto& e) { settle(e, "failed"), e.Metadata.Targets[0].StageCreationAttempted = true; }, false},
      {"superseded after a stage was attempted",
       [](auto& e) {
         // Differs from the case above only in its error code. A plain failure claims that no
         // stage was attempted, while a superseded task may stop halfway with its work left on
         // record.
         settle(e, "failed"), e.Metadata.ErrorCode = batchRecoverySupersededCode;
         e.Metadata.Targets[0].StageCreationAttempted = true;
       },
       true},
      {"restore intent without the preflight",
       [](auto& e) {
         // Everything the intent needs is present except PreflightRecorded, which stays false.
         settle(e, "running");
         auto& f = e.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
         f.StageTreeSHA256 = hex('5');
       },
       false},
      {"restore intent without a stage tree",
       [](auto& e) {
         // Here the preflight is recorded and the stage has its identity; only the tree digest is
         // left empty.
         settle(e, "running");
         e.Metadata.PreflightRecorded = true;
         auto& f = e.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
       },
       false},
      {"original verified after an exchange that did not commit",
       [](auto& e) {
         // An attempted restore that was undone can still prove that the original is in place. So
         // OriginalTreeVerified is valid without the moved and committed flags.
         settle(e, "running");
         e.Metadata.PreflightRecorded = true;
         auto& f = e.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
         f.StageTreeSHA256 = hex('5');
         f.OriginalTreeVerified = true;
       },
       true},
      {"candidate moved without the original",
       [](auto& e) {
         // CandidateMoved depends on OriginalMoved, which is left false here. All the earlier
         // facts are present, so the order of the moves is what is refused.
         settle(e, "running");
         e.Metadata.PreflightRecorded = true;
         auto& f = e.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
         f.StageTreeSHA256 = hex('5');
         f.CandidateMoved = true;
       },
       false},
      {"completed with the published target restored",
       [&](auto& e) { completedRestoring(e, 0); },
       true},
      {"completed with the published target unrecorded",
       [&](auto& e) {
         // Starts from the accepted case and takes back one flag: completion needs the parent's
         // record to hold the result too, not just the disk.
         completedRestoring(e, 0);
         e.Metadata.Targets[0].PublicationFactRecorded = false;
       },
       false},
      {"completed with the published target still owing a cleanup",
       [&](auto& e) {
         // Completion and an outstanding cleanup on the published target exclude each other, even
         // when its restore is fully recorded. Target 0 is the published one; restoring only
         // target 1 does not count as completion either.
         completedRestoring(e, 0);
         e.Metadata.Targets[0].CleanupPending = true;
       },
       false},
      {"completed with only the unpublished target restored",
       [&](auto& e) { completedRestoring(e, 1); },
       false},
      {"finish time a nanosecond after the update",
       [](auto& e) { settle(e, "failed"), e.Metadata.FinishedAt = "2026-01-01T00:01:00.000000001Z"; }, false},
      {"expiry 119 seconds after creation", [](auto& e) { e.Metadata.ExpiresAt = "2026-01-01T00:01:59Z"; }, false},
      {"expiry 121 seconds after creation", [](auto& e) { e.Metadata.ExpiresAt = "2026-01-01T00:02:01Z"; }, false},
      {"updated before created", [](auto& e) { e.Metadata.UpdatedAt = "2025-12-31T23:59:59Z"; }, false},
      {"cleanup-only request", [](auto& e) { e.Request.Action = "cleanup_only", e.Request.ConfirmRestore = false; },
       false},
      {"operation other than the request's", [](auto& e) { e.Metadata.OperationID = newID(); }, false},
      {"parent other than the request's", [](auto& e) { e.Metadata.PublicationTaskID = newID(); }, false},
      {"parent record not canonical", [](auto& e) { e.PublicationRecord.push_back(' '); }, false},
      {"parent of another root", [](auto& e) { e.Root = "/elsewhere"; }, false},
      {"current tree other than the published one", [](auto& e) { e.Current[0].TreeSHA256 = hex('b'); }, false},
      {"current layout unknown", [](auto& e) { e.Current[1].Layout = "mixed"; }, false},
      {"fact of another profile", [](auto& e) { e.Metadata.Targets[1].ProfileID = P1; }, false},
      {"stage ids repeated",
       [](auto& e) { e.Metadata.Targets[1].PlannedStageID = e.Metadata.Targets[0].PlannedStageID; }, false},
      {"stage created without its identity",
       [](auto& e) {
         // The identity stays empty, so the record would claim a stage that could not be
         // recognised later.
         settle(e, "running");
         e.Metadata.Targets[0].StageCreationAttempted = e.Metadata.Targets[0].StageCreated = true;
       },
       false},
      {"stage identity in upper case",
       [](auto& e) {
         // The same digits in lower case are accepted elsewhere in this table. An identity has one
         // spelling, so it can be compared as text.
         settle(e, "running");
         auto& f = e.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = true;
         f.StageIdentity = "0000FD01:00000000000a1b2c";
       },
       false},
      {"write authority", [](auto& e) { e.Metadata.WriteAuthority = true; }, false},
  };
  for (const Case& c : cases) {
    // A new envelope for each case, so that one edit does not carry over into the next.
    auto e = recovery();
    c.edit(e);
    EXPECT_EQ(batchRecoveryTaskValid(e), c.valid) << c.label;
    // Checked beside the verdict itself, so that sealing cannot be looser or stricter than
    // batchRecoveryTaskValid.
    EXPECT_EQ(bool(sealBatchRecoveryTask(e)), c.valid) << c.label;
  }
}

// A stored task is read back only if its receipt is sealed, its JSON is byte for byte the
// canonical form and the columns repeat its metadata. Each damaged variant gives the same code, so
// the caller does not learn which check failed.
TEST_F(BatchRecoveryTasksTest, aRowOpensOnlyWhenItsReceiptAndColumnsAgree) {
  auto e = recovery();
  auto sealed = sealBatchRecoveryTask(e);
  ASSERT_TRUE(sealed);
  insert(e, *sealed);
  auto opened = getBatchRecoveryTask(*store, e.Metadata.ID);
  ASSERT_TRUE(opened) << codeOf(opened.error());
  EXPECT_EQ(json::write(json::toValue(opened->envelope)), json::write(json::toValue(e)));
  // Writing the opened task itself gives an empty object; the content is reachable only through
  // its envelope member. Passing the whole task to the JSON writer by mistake therefore reveals
  // nothing.
  EXPECT_EQ(json::write(json::toValue(*opened)), "{}");

  const std::string text = json::write(json::toValue(e));
  std::string reordered = text;
  // Moves the version in front of the format: {"Format":…,"Version":1,"Scope":… becomes
  // {"Version":1,"Format":…,"Scope":…. Members and values are unchanged, so only the order can be
  // the reason for refusal.
  reordered.replace(reordered.find("\"Format\""), 0, "\"Version\":1,");
  // The search includes "Scope" so that it finds the envelope's original version member and not
  // the copy just inserted. Only the version part is erased.
  reordered.erase(reordered.find(",\"Version\":1,\"Scope\""), std::string_view(",\"Version\":1").size());
  std::string tenth = text;
  // size() - 1 is the position of the closing brace, so the extra member lands inside the object
  // and the JSON stays well formed.
  tenth.insert(tenth.size() - 1, ",\"Extra\":1");
  // An empty state leaves the column equal to the record's own. Only the "state column differs"
  // case uses a good receipt, so there the disagreement alone must refuse the row.
  const struct {
    std::string label;
    Blob receipt;
    std::string state;
  } cases[] = {
      {"empty receipt", Blob{}, ""},
      {"a tenth member", receiptText(tenth), ""},
      {"members in another order", receiptText(reordered), ""},
      {"white space", receiptText(text + " "), ""},
      {"state column differs", *sealed, "running"},
      {"not sealed", bytesOf(text), ""},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    insert(e, c.receipt, c.state);
    auto r = getBatchRecoveryTask(*store, e.Metadata.ID);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(codeOf(r.error()), invalidCode) << c.label;
  }
  // The two readers treat an unknown id differently: the plain one says 404 not_found, while the
  // one taking a context gives the same invalid code as a damaged row.
  const std::string missing = newID();
  auto r = getBatchRecoveryTask(*store, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "404 not_found 记录不存在");
  r = getBatchRecoveryTaskContext(*store, Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), invalidCode);
}

// An accepted change writes the row and exactly one audit entry; a refused one leaves both as they
// were. Apart from the cancel request, a change may touch only the metadata, and the state and the
// facts may only move forward.
TEST_F(BatchRecoveryTasksTest, aChangeWritesOnlyForwardMovesOfMetadata) {
  freezeClock();
  // from is the state the row is stored in, and change is what the callback then tries to do to
  // it.
  const struct {
    std::string label;
    std::string from;
    std::function<void(batchRecoveryTaskEnvelope&)> change;
    bool accepted;
  } cases[] = {
      {"a cancel request on a pending cleanup", "cleanup_pending", [](auto& e) { e.CancelRequested = true; }, true},
      {"a cancel request withdrawn", "cancelling", [](auto& e) { e.CancelRequested = false, e.Metadata.State = "running"; },
       false},
      {"queued to running", "queued", [](auto& e) { e.Metadata.State = "running"; }, true},
      {"queued to cleanup pending", "queued",
       [](auto& e) {
         // The error code that belongs to cleanup_pending is set as well, so the refusal is due to
         // the move from queued and not to an incomplete record.
         e.Metadata.State = "cleanup_pending";
         e.Metadata.ErrorCode = "cookie_batch_recovery_cleanup_pending";
       },
       false},
      {"cleanup pending to running", "cleanup_pending",
       [](auto& e) { e.Metadata.State = "running", e.Metadata.ErrorCode.clear(); }, false},
      {"a current entry edited", "running", [](auto& e) { e.Current[1].UpdatedAt = "2024-01-02T00:00:00Z"; }, false},
      {"the request edited", "running", [](auto& e) { e.Request.OperationID = newID(); }, false},
      {"a cleanup cleared", "cleanup_pending", [](auto& e) { e.Metadata.Targets[0].CleanupPending = false; }, true},
      {"a stage taken back", "running", [](auto& e) { e.Metadata.Targets[0].StageCreated = false, e.Metadata.Targets[0].StageIdentity.clear(); },
       false},
      {"the change's own refusal", "running", [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery();
    settle(e, c.from);
    // A queued record with an attempted stage is invalid, so only the later states get one. The
    // stage gives the "taken back" case a fact to withdraw.
    if (c.from != "queued") {
      auto& f = e.Metadata.Targets[0];
      f.StageCreationAttempted = f.StageCreated = true;
      f.StageIdentity = "0000fd01:00000000000a1b2c";
      // True only for cases that start in cleanup_pending, where clearing it must be accepted:
      // this is a flag that may go back to false, unlike the stage facts.
      f.CleanupPending = c.from == "cleanup_pending";
    }
    insert(e, *sealBatchRecoveryTask(e));
    // Taken after the insert, so the comparison covers only what changeBatchRecoveryTask does.
    const Row before = storedRow(e.Metadata.ID);
    const int64_t audits = auditCount();
    auto changed = changeBatchRecoveryTask(*store, e.Metadata.ID, "cookies_batch_original_recovery_test",
                                           [&](batchRecoveryTaskEnvelope& env) -> Result<void> {
                                             // Stands for a callback that refuses by itself. The
                                             // record is unchanged and valid, so the returned
                                             // error alone must prevent the write.
                                             if (c.label == "the change's own refusal")
                                               return fail(apiError{408, "request_cancelled", "x"});
                                             c.change(env);
                                             return {};
                                           });
    EXPECT_EQ(bool(changed), c.accepted) << c.label;
    if (c.accepted) {
      EXPECT_EQ(auditCount(), audits + 1) << c.label;
      EXPECT_NE(storedRow(e.Metadata.ID), before) << c.label;
      // The audit detail is one fixed text for every change, so the entry carries none of the
      // task's own data.
      EXPECT_EQ(text("SELECT detail FROM audit ORDER BY id DESC LIMIT 1"), std::string(batchRecoveryAuditDetail));
      ASSERT_TRUE(getBatchRecoveryTask(*store, e.Metadata.ID)) << c.label;
    } else {
      EXPECT_EQ(auditCount(), audits) << c.label;
      EXPECT_EQ(storedRow(e.Metadata.ID), before) << c.label;
      // The callback's own refusal is left out here, because its error is a 408 and not the
      // invalid code.
      if (c.label != "the change's own refusal") {
        EXPECT_EQ(codeOf(changed.error()), invalidCode) << c.label;
      }
    }
  }
}

// Checks the forward-only rule directly on pairs of metadata, without a store. Identities and
// reached facts must be kept, an empty stage identity may be filled once, and a pending cleanup
// may be cleared.
TEST_F(BatchRecoveryTasksTest, monotonicityKeepsIdentityAndFacts) {
  const auto base = recovery().Metadata;
  const struct {
    std::string label;
    // The first argument is the earlier metadata and the second the later. A case that sets a flag
    // only on the first therefore describes a fact being lost.
    std::function<void(batchRecoveryTaskMetadata&, batchRecoveryTaskMetadata&)> edit;
    bool holds;
  } cases[] = {
      {"a cleanup cleared",
       [](auto& a, auto& b) { a.Targets[0].CleanupPending = true, b.Targets[0].CleanupPending = false; }, true},
      {"a stage identity set once", [](auto&, auto& b) { b.Targets[0].StageIdentity = "0000fd01:00000000000a1b2c"; },
       true},
      {"a stage identity changed",
       [](auto& a, auto& b) {
         a.Targets[0].StageIdentity = "0000fd01:00000000000a1b2c";
         b.Targets[0].StageIdentity = "0000fd01:00000000000a1b2d";
       },
       false},
      {"a planned stage changed", [](auto&, auto& b) { b.Targets[0].PlannedStageID = newID(); }, false},
      {"a discarded stage back", [](auto& a, auto&) { a.Targets[1].StageDiscarded = true; }, false},
      {"completion withdrawn", [](auto& a, auto&) { a.Completed = true; }, false},
      {"another parent", [](auto&, auto& b) { b.PublicationTaskID = newID(); }, false},
      {"state and times free", [](auto&, auto& b) { b.State = "failed", b.UpdatedAt = "x", b.ErrorCode = "y"; }, true},
  };
  for (const auto& c : cases) {
    // Both sides start equal, so the edit is the only difference between them.
    auto a = base, b = base;
    c.edit(a, b);
    EXPECT_EQ(batchRecoveryTaskMonotonic(a, b), c.holds) << c.label;
  }
}

// While a recovery is unfinished, all its targets are closed to other work. The guard looks at the
// state column first, and opens a receipt only when that state is still active.
TEST_F(BatchRecoveryTasksTest, theGuardHoldsEveryTargetOfAnActiveTaskAndOpensOnlyActiveRows) {
  auto e = recovery();
  settle(e, "cleanup_pending");
  insert(e, *sealBatchRecoveryTask(e));
  // The row has a single profile_id column, yet both profiles must be refused. The second can only
  // be found among the targets inside the receipt.
  for (const std::string& p : {P1, P2}) {
    auto r = guard(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(codeOf(r.error()), conflict409);
    // The same question with the task's own id excepted must pass, or the recovery would block
    // itself.
    EXPECT_TRUE(guard(p, e.Metadata.ID)) << p;
    // The wider guard that other kinds of work use must include this one and hand on the same
    // conflict text.
    auto chained = store->withConnection(
        [&](Database& db) { return ensureNoPendingTargetTasksTx(db, p, TargetTaskLevel::publishedTargets); });
    ASSERT_FALSE(chained);
    EXPECT_EQ(codeOf(chained.error()), conflict409);
  }
  // A profile that is not among the targets stays free, as long as the active row can be opened.
  EXPECT_TRUE(guard(std::string(32, '3')));

  // A final row never refuses, and is not opened: its bytes were proved at start.
  exec("DELETE FROM cookie_batch_recovery_jobs");
  auto done = recovery();
  settle(done, "failed");
  insert(done, *sealBatchRecoveryTask(done));
  EXPECT_TRUE(guard(P1));
  // A receipt that cannot be opened, under a final state: the guard still passes, which shows that
  // it did not try to read it.
  exec("UPDATE cookie_batch_recovery_jobs SET receipt=x'00'");
  EXPECT_TRUE(guard(P1));
  // An active row that does not open refuses every profile.
  exec("UPDATE cookie_batch_recovery_jobs SET state='running'");
  // Its targets cannot be known any more, so even a profile that was not among them is refused.
  // The same bytes were ignored one step earlier; only the state column changed.
  auto damaged = guard(std::string(32, '3'));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(codeOf(damaged.error()), invalidCode);
}

// At start no worker is running, so an active task is settled from its record. A queued one has
// done no work and becomes cancelled; the others may have changed something on disk and end in
// cleanup_pending, without a finish time.
TEST_F(BatchRecoveryTasksTest, startUpSettlesEveryActiveTaskInPlace) {
  const struct {
    std::string from, to, code;
    bool finished;
  } cases[] = {
      {"queued", "cancelled", "request_cancelled", true},
      {"running", "cleanup_pending", "cookie_batch_recovery_cleanup_pending", false},
      {"cancelling", "cleanup_pending", "cookie_batch_recovery_cleanup_pending", false},
      {"cleanup_pending", "cleanup_pending", "cookie_batch_recovery_cleanup_pending", false},
      {"failed", "failed", "request_cancelled", true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery();
    settle(e, c.from);
    insert(e, *sealBatchRecoveryTask(e));
    // Filled before the tasks are recovered, while the rows still show the states they were left
    // in.
    recoveryTable held;
    ASSERT_TRUE(blockBatchRecoveryProfiles(*store, held)) << c.from;
    // An active task holds both of its targets, and a failed one holds none.
    EXPECT_EQ(held.size(), c.from == "failed" ? 0u : 2u) << c.from;
    if (!held.empty()) {
      // The hold comes from a task row and not from a running browser, so it carries no process
      // id.
      EXPECT_EQ(held.at(P2).pid, 0) << c.from;
    }
    const int64_t audits = auditCount();
    auto r = recoverBatchRecoveryTasks(*store, root.path());
    ASSERT_TRUE(r) << c.from << ": " << codeOf(r.error());
    auto t = getBatchRecoveryTask(*store, e.Metadata.ID);
    ASSERT_TRUE(t) << c.from;
    const auto& m = t->envelope.Metadata;
    EXPECT_EQ(m.State, c.to) << c.from;
    EXPECT_EQ(m.ErrorCode, c.code) << c.from;
    EXPECT_EQ(!m.FinishedAt.empty(), c.finished) << c.from;
    // A row already in cleanup_pending keeps its state but is still written and audited once, so
    // the start leaves a trace for every active task. A final row is not touched.
    EXPECT_EQ(auditCount(), audits + (c.from == "failed" ? 0 : 1)) << c.from;
    if (c.from != "failed") {
      EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_retired");
    }
  }
}

// Rebuilds the directories as they stand when a restore is cut off after both moves. The commit
// marker decides: without it the published tree goes back, with it the original stays. Either way,
// the task's own rollback directory and marker must be gone afterwards.
TEST_F(BatchRecoveryTasksTest, startUpDecidesACutExchangeOfTheTasksOwnStage) {
  const std::string credential = newID(), other = newID();
  const std::string parentDir = root.path() + "/profiles/" + P1;
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  // Directory iteration has no fixed order, so the names go through a set. The result is one
  // sorted string such as "a;b;", which makes an unexpected leftover visible in a single
  // comparison.
  auto tree = [](const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
  };
  const struct {
    std::string label;
    bool committed;
    std::string userData;  // what user-data holds afterwards
  } cases[] = {
      {"moved but not committed", false, "published"},
      {"committed", true, "original"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    // Clears what the previous case left on disk; deleting the task row alone would not.
    fs::remove_all(parentDir);
    auto e = recovery();
    settle(e, "running");
    // The rollback directory and the marker carry the planned stage id in their names. That is how
    // the start can tell this task's leftovers from those of another exchange.
    const std::string stage = e.Metadata.Targets[0].PlannedStageID;
    insert(e, *sealBatchRecoveryTask(e));
    // The restore moved the published tree aside and the stage (the original) into place.
    fs::create_directories(parentDir + "/.rollback-" + stage);
    write(parentDir + "/.rollback-" + stage + "/published", "p");
    fs::create_directories(dataDir(P1));
    write(dataDir(P1) + "/original", "o");
    // The only difference between the two cases. The trees are laid out the same way in both.
    if (c.committed) write(parentDir + "/.restore-committed-" + stage, credential + "\n");
    // Another exchange's leftover is not this task's to decide.
    write(parentDir + "/.restore-committed-" + other + ".pending", credential + "\n");
    ASSERT_TRUE(recoverBatchRecoveryTasks(*store, root.path())) << c.label;
    EXPECT_TRUE(fs::exists(dataDir(P1) + "/" + c.userData)) << c.label;
    // One entry exactly: the trees were swapped as a whole and not merged.
    EXPECT_EQ(tree(dataDir(P1)), c.userData + ";") << c.label;
    // The other exchange's file must survive. A dot sorts before a letter, so it comes first in
    // the list.
    EXPECT_EQ(tree(parentDir), ".restore-committed-" + other + ".pending;user-data;") << c.label;
    auto t = getBatchRecoveryTask(*store, e.Metadata.ID);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->envelope.Metadata.State, "cleanup_pending");
    // No fact is invented from the disk.
    EXPECT_FALSE(t->envelope.Metadata.Targets[0].RestorationCommitted);
  }
}

// Starting up opens every task row, whatever its state, but checks the backup archive only for
// tasks that may still need it.
TEST_F(BatchRecoveryTasksTest, startUpVerifiesParentArchivesOfActiveTasksOnly) {
  auto e = recovery();
  settle(e, "failed");
  insert(e, *sealBatchRecoveryTask(e));
  ASSERT_TRUE(validateBatchRecoveryTasks(*store, root.path()));
  {
    // Opening for reading and writing together does not truncate the file, so a single byte at
    // offset 40 is replaced and the length stays the same.
    std::fstream f(archivePath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x5a');
  }
  // A settled task's lost or damaged snapshot does not stop the start.
  EXPECT_TRUE(validateBatchRecoveryTasks(*store, root.path()));
  exec("DELETE FROM cookie_batch_recovery_jobs");
  // Bound to the same snapshot as before, whose archive is now damaged. Only the state of the task
  // differs from the case that passed.
  auto active = recovery();
  settle(active, "cleanup_pending");
  insert(active, *sealBatchRecoveryTask(active));
  auto r = validateBatchRecoveryTasks(*store, root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), invalidCode);
  const Row kept = storedRow(active.Metadata.ID);
  // Recovery repeats the refusal and must not settle the row: while the backup cannot be proved,
  // the task is kept exactly as it was.
  EXPECT_FALSE(recoverBatchRecoveryTasks(*store, root.path()));
  EXPECT_EQ(storedRow(active.Metadata.ID), kept);

  // A row that does not open fails the start in any state.
  exec("UPDATE cookie_batch_recovery_jobs SET state='failed', receipt=x'01'");
  // Stricter than the profile guard, which ignores the receipt of a final row. It can afford to,
  // because this check has already opened those rows at start.
  r = validateBatchRecoveryTasks(*store, root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), invalidCode);
}

// The facts sent out for a task carry states, codes and block flags, but no profile ids, paths,
// digests or stage ids. They are also refused when the read time, the agent id or the task itself
// is not valid.
TEST_F(BatchRecoveryTasksTest, theTaskFactsShowStatesAndNothingOfTheTargetsData) {
  const std::string agent = newID();
  // The read falls 40 seconds after the 00:01:00 stamp of a settled record, so it is later than
  // the last write.
  const int64_t read = 1767225700;  // 2026-01-01T00:01:40Z
  const struct {
    std::string state, code;
    bool blocked;
  } cases[] = {
      {"queued", "", true},
      {"cleanup_pending", "cookie_batch_recovery_cleanup_pending", true},
      {"cancelled", "cookie_batch_recovery_cancelled", true},
      {"failed", "cookie_batch_recovery_failed", true},
  };
  for (const auto& c : cases) {
    auto e = recovery();
    settle(e, c.state);
    if (c.state == "queued") e.Metadata.UpdatedAt = e.Metadata.CreatedAt;
    auto facts = projectBatchRecoveryTaskFacts(agent, read, e);
    ASSERT_TRUE(facts) << c.state;
    // The reported code follows from the state and not from the stored code: a failed record here
    // holds request_cancelled, yet the facts say cookie_batch_recovery_failed.
    EXPECT_EQ(facts->errorCode, c.code) << c.state;
    // The parent still holds its published, uncompensated target.
    EXPECT_EQ(facts->taskDataBlocked, c.blocked) << c.state;
    ASSERT_EQ(facts->targets.size(), 2u);
    // Index 1 is the target that was not published; it is blocked along with the published one.
    EXPECT_EQ(facts->targets[1].taskDataBlocked, c.blocked);
    const std::string text = json::write(json::toValue(*facts));
    for (const std::string& hidden : {P1, P2, root.path(), hex('a'), e.Metadata.Targets[0].PlannedStageID})
      EXPECT_EQ(text.find(hidden), std::string::npos) << c.state;
  }
  auto e = recovery();
  // One second before 1767225600, which is 2026-01-01T00:00:00Z, the record's creation time.
  EXPECT_FALSE(projectBatchRecoveryTaskFacts(agent, 1767225599, e)) << "read before the last write";
  EXPECT_FALSE(projectBatchRecoveryTaskFacts("A" + agent.substr(1), read, e)) << "agent id in upper case";
  // 121 seconds after creation, one more than the window allows. The record is invalid, so no
  // facts are made from it.
  e.Metadata.ExpiresAt = "2026-01-01T00:02:01Z";
  auto refused = projectBatchRecoveryTaskFacts(agent, read, e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()),
            "422 cookie_batch_recovery_task_invalid 本次原树恢复任务归属或完整受保护事实无效；全部目标门禁保持");
}

// The stored parent as the recovery's preflight leaves it: cleanup pending, every target marked.
void markCleanup(PubEnvelope& p) {
  p.Metadata.State = "cleanup_pending";
  p.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
  // A parent that is waiting for cleanup has no finish time; the history test below shows that
  // keeping one is refused.
  p.Metadata.FinishedAt.clear();
  // Later than the parent's own last write and earlier than the 00:01:00 stamp of a settled
  // recovery, so neither record's times run backwards.
  p.Metadata.UpdatedAt = "2026-01-01T00:00:30Z";
  for (auto& f : p.Metadata.Targets) f.CleanupPending = true;
}

// The parent's row may have changed since the recovery was bound to it. The history compares the
// stored record with the bound copy and accepts only differences that the recovery's own facts
// explain, or a cancel request made later.
TEST_F(BatchRecoveryTasksTest, theHistoryAcceptsOnlyTheParentMovesTheRecoveryMakes) {
  const int64_t read = 1767225700;
  const struct {
    std::string label;
    // The edit gets the recovery first and the stored parent second. The copy bound inside the
    // recovery was made before the edit, so changing the second argument makes the two differ.
    std::function<void(batchRecoveryTaskEnvelope&, PubEnvelope&)> edit;
    bool reports;
  } cases[] = {
      {"the parent as bound", [](auto&, auto&) {}, true},
      {"the preflight's cleanup mark",
       [](auto& r, auto& p) { settle(r, "running"), r.Metadata.PreflightRecorded = true, markCleanup(p); }, true},
      {"the cleanup mark keeping a finish time",
       [](auto& r, auto& p) {
         // The same as the accepted mark above, except for the finish time put back on the next
         // line.
         settle(r, "running"), r.Metadata.PreflightRecorded = true, markCleanup(p);
         p.Metadata.FinishedAt = "2026-01-01T00:00:30Z";
       },
       false},
      {"the cleanup mark without the preflight", [](auto& r, auto& p) { settle(r, "running"), markCleanup(p); },
       false},
      {"a cancel asked of the parent later", [](auto&, auto& p) { p.CancelRequested = true; }, true},
      {"a cancel of the parent withdrawn",
       [&](auto& r, auto& p) {
         // The stored parent stays without a cancel request, and the recovery is bound again to a
         // copy that has one. Read from bound to stored, the request has disappeared, which is not
         // a forward move.
         PubEnvelope bound = p;
         bound.CancelRequested = true;
         r = recovery(bound);
       },
       false},
      {"a restored target with its original digests",
       [](auto& r, auto& p) {
         settle(r, "running"), r.Metadata.PreflightRecorded = true, markCleanup(p);
         // The recovery records the attempt, but neither the commit nor PublicationFactRecorded.
         // The parent's verified compensation is accepted all the same, so the parent's row may be
         // one step ahead of the recovery's.
         auto& f = r.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
         f.StageTreeSHA256 = hex('5');
         auto& pf = p.Metadata.Targets[0];
         // A verified compensation must come with the digests of the original tree and cookies.
         // The case below changes only the cookie digest and is refused.
         pf.CompensationAttempted = pf.CompensationVerified = pf.OriginalPreserved = true;
         pf.CurrentTreeSHA256 = hex('f');
         pf.CurrentCookieSHA256 = hex('c');
       },
       true},
      {"a restored target with another cookie digest",
       [](auto& r, auto& p) {
         settle(r, "running"), r.Metadata.PreflightRecorded = true, markCleanup(p);
         auto& f = r.Metadata.Targets[0];
         f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
         f.StageIdentity = "0000fd01:00000000000a1b2c";
         f.StageTreeSHA256 = hex('5');
         auto& pf = p.Metadata.Targets[0];
         pf.CompensationAttempted = pf.CompensationVerified = pf.OriginalPreserved = true;
         pf.CurrentTreeSHA256 = hex('f');
         // The one value that differs from the accepted case.
         pf.CurrentCookieSHA256 = hex('0');
       },
       false},
      {"the parent's input changed", [](auto&, auto& p) { p.Input.SourceName = "2.txt"; }, false},
      {"the parent's updated stamp earlier", [](auto&, auto& p) { p.Metadata.UpdatedAt = "2025-12-31T23:50:30Z"; },
       false},
  };
  for (const auto& c : cases) {
    PubEnvelope stored = parent();
    auto r = recovery(stored);
    c.edit(r, stored);
    // The recovery must be valid by itself, so that a refusal can only come from comparing it with
    // the parent.
    ASSERT_TRUE(batchRecoveryTaskValid(r)) << c.label;
    const auto bytes = bytesOf(json::write(json::toValue(stored)));
    auto facts = projectBatchRecoveryHistory(read, r, bytes);
    EXPECT_EQ(bool(facts), c.reports) << c.label;
    if (!facts) {
      // 41 characters cover "422 " and the 37 of the code, which leaves the message out of the
      // comparison.
      EXPECT_EQ(codeOf(facts.error()).substr(0, 41), "422 cookie_batch_recovery_history_invalid") << c.label;
    }
  }
}

// The history gives times as Unix seconds, with 0 for a missing one, and a single general error
// code in place of the stored one. Paths, digests, request keys and stage ids stay out of it.
TEST_F(BatchRecoveryTasksTest, theHistoryShowsFlagsAndTimesOnly) {
  const struct {
    std::string state;
    int64_t finished;
    std::string code;
    bool blocked;
  } cases[] = {
      {"queued", 0, "", true},
      {"running", 0, "", true},
      {"failed", 1767225660, "cookie_batch_recovery_history_record_error", false},
      {"cleanup_pending", 0, "cookie_batch_recovery_history_record_error", true},
  };
  for (const auto& c : cases) {
    auto r = recovery();
    settle(r, c.state);
    // The bound bytes themselves serve as the stored parent, so the two agree and only the state
    // of the recovery varies.
    auto facts = projectBatchRecoveryHistory(1767225700, r, r.PublicationRecord);
    ASSERT_TRUE(facts) << c.state;
    EXPECT_EQ(facts->finishedUnix, c.finished) << c.state;
    EXPECT_EQ(facts->errorCode, c.code) << c.state;
    EXPECT_EQ(facts->taskDataBlocked, c.blocked) << c.state;
    EXPECT_FALSE(facts->gatesResolved);
    // Expected for every state, even when the recovery has failed and blocks nothing itself: the
    // parent still holds its published target.
    EXPECT_TRUE(facts->parentTaskDataBlocked);
    const std::string text = json::write(json::toValue(*facts));
    for (const std::string& hidden : {root.path(), hex('a'), r.Metadata.RequestKey, r.Metadata.Targets[0].PlannedStageID})
      EXPECT_EQ(text.find(hidden), std::string::npos) << c.state;
  }
  // A record written after the clock's present cannot be read.
  EXPECT_FALSE(projectBatchRecoveryHistory(1767225599, recovery(), recovery().PublicationRecord));
}

// The same history, read from the two stored rows. If the parent's row does not fit, the whole
// answer fails; once the exact content is back the answer returns, so the refusal is not
// remembered.
TEST_F(BatchRecoveryTasksTest, theHistoryReadsBothRowsAndFailsWhileTheParentRowDisagrees) {
  PubEnvelope p = parent();
  insertParent(p);
  auto r = recovery(p);
  settle(r, "cleanup_pending");
  insert(r, *sealBatchRecoveryTask(r));
  auto read = [&](const std::string& id) {
    return store->withConnection(
        [&](Database& db) { return inspectBatchRecoveryHistoryTx(Context::background(), db, id); });
  };
  auto facts = read(r.Metadata.ID);
  ASSERT_TRUE(facts) << codeOf(facts.error());
  EXPECT_EQ(facts->state, "cleanup_pending");
  ASSERT_EQ(facts->targets.size(), 2u);
  EXPECT_EQ(facts->targets[1].profileId, P2);
  auto reply = encodeBatchRecoveryHistoryHTTP(Context::background(), *store, r.Metadata.ID);
  ASSERT_TRUE(reply);
  // The encoder wraps the facts in a data member and ends the body with a line feed. Both ends are
  // checked because clients receive these exact bytes.
  EXPECT_TRUE(reply->starts_with("{\"data\":{\"format\":\"halvestra.cookie-batch-original-recovery-history\""));
  EXPECT_TRUE(reply->ends_with("}]}}\n"));
  // A well-formed id that is not stored, and one written in upper case; neither gives a history.
  for (const std::string& id : {newID(), std::string(32, 'A')}) EXPECT_FALSE(read(id)) << id;
  // The parent row rewritten by anything the recovery does not explain.
  const std::string name = p.Input.SourceName;
  p.Input.SourceName = "moved.zip";
  exec("DELETE FROM cookie_batch_publication_jobs");
  insertParent(p);
  auto moved = encodeBatchRecoveryHistoryHTTP(Context::background(), *store, r.Metadata.ID);
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()),
            "422 cookie_batch_recovery_history_invalid 原树恢复历史完整认证失败；原数据、备份与持久门禁保持");
  // The bytes back: the history comes back.
  p.Input.SourceName = name;
  exec("DELETE FROM cookie_batch_publication_jobs");
  insertParent(p);
  EXPECT_TRUE(read(r.Metadata.ID));
}

// A cancel of a queued task ends it at once, while a running one only moves to cancelling and its
// worker finishes it later. In the other states the call succeeds with the state unchanged, and
// writes neither the row nor an audit entry.
TEST_F(BatchRecoveryTasksTest, aCancelWritesOnlyWhereItStopsWork) {
  Manager manager(*store, root.path());
  BatchRecoveryService service(manager);
  const struct {
    std::string from, to;
    bool written;
  } cases[] = {
      {"queued", "cancelled", true},         {"running", "cancelling", true},
      {"cancelling", "cancelling", false},   {"cleanup_pending", "cleanup_pending", false},
      {"failed", "failed", false},           {"cancelled", "cancelled", false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery();
    settle(e, c.from);
    insert(e, *sealBatchRecoveryTask(e));
    const Row before = storedRow(e.Metadata.ID);
    const int64_t audits = auditCount();
    Result<batchRecoveryTaskMetadata> r;
    {
      // The method expects its caller to hold manager.mu. The block releases it before the results
      // are checked.
      std::lock_guard lock(manager.mu);
      r = service.cancelBatchRecoveryTaskLocked(e.Metadata.ID);
    }
    ASSERT_TRUE(r) << c.from << ": " << codeOf(r.error());
    EXPECT_EQ(r->State, c.to) << c.from;
    EXPECT_EQ(auditCount(), audits + (c.written ? 1 : 0)) << c.from;
    if (c.written) {
      EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_cancel");
    } else {
      EXPECT_EQ(storedRow(e.Metadata.ID), before) << c.from;
    }
  }
}

// Registering a task gives it a context that lives as long as its window, and this works only once
// per task. If the window has already passed, the registration cancels the task instead of
// starting it.
TEST_F(BatchRecoveryTasksTest, armingGivesAQueuedTaskItsWindowOnce) {
  Manager manager(*store, root.path());
  BatchRecoveryService service(manager);
  auto e = recovery();
  // Five seconds ago, which leaves about 115 of the 120 seconds. The default record has fixed
  // stamps whose window would already be over.
  const auto created = currentTime() - std::chrono::seconds(5);
  e.Metadata.CreatedAt = e.Metadata.UpdatedAt = formatStamp(created);
  e.Metadata.ExpiresAt = formatStamp(created + std::chrono::seconds(120));
  insert(e, *sealBatchRecoveryTask(e));
  // Held to the end of the test, since both the registering and the cancelling method need it.
  std::lock_guard lock(manager.mu);
  auto armed = service.registerBatchRecoveryTaskLocked(Context::background(), e.Metadata.ID);
  ASSERT_TRUE(armed) << codeOf(armed.error());
  EXPECT_FALSE(armed->ctx.done());
  auto again = service.registerBatchRecoveryTaskLocked(Context::background(), e.Metadata.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), invalidCode);
  // A cancel ends the armed context.
  ASSERT_TRUE(service.cancelBatchRecoveryTaskLocked(e.Metadata.ID));
  EXPECT_TRUE(armed->ctx.done());
  // finish() is called with the mutex released. It has to be locked again afterwards, both for the
  // calls below and because the guard unlocks it when the test ends.
  manager.mu.unlock();
  armed->finish();
  manager.mu.lock();

  // A task armed after its window cancels itself.
  exec("DELETE FROM cookie_batch_recovery_jobs");
  // Keeps the default stamps, so its window closed at 2026-01-01T00:02:00Z.
  auto late = recovery();
  insert(late, *sealBatchRecoveryTask(late));
  auto expired = service.registerBatchRecoveryTaskLocked(Context::background(), late.Metadata.ID);
  ASSERT_FALSE(expired);
  EXPECT_EQ(codeOf(expired.error()), "408 request_cancelled 启动请求已取消，环境未继续启动");
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs"), "cancelled");
  // The action tells an expired window apart from a cancel someone asked for; the state is
  // cancelled in both cases.
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_expired");
}

// A page has one accepted spelling. All three keys must appear once and in order, with escapes in
// upper case and a size from 1 to 20 without sign or leading zero. The two cursor fields are
// either both empty or both set. So %3A passes while %3a and a bare colon fail, and an offset of
// +08:00 passes while +24:00 does not.
TEST(BatchRecoveryDirectoryQueryTest, onlyTheCanonicalQueryIsAccepted) {
  const std::string path = "/local/v1/cookie-batch-original-recovery-directory";
  const std::string id(32, 'a');
  const struct {
    std::string query;
    bool accepted;
  } cases[] = {
      {"afterCreatedAt=&afterTaskId=&pageSize=20", true},
      {"afterCreatedAt=&afterTaskId=&pageSize=1", true},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=" + id + "&pageSize=5", true},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00.5%2B08%3A00&afterTaskId=" + id + "&pageSize=5", true},
      {"pageSize=20&afterCreatedAt=&afterTaskId=", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=20&x=1", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=20&pageSize=20", false},
      {"afterCreatedAt&afterTaskId=&pageSize=20", false},
      {"afterCreatedAt=;afterTaskId=&pageSize=20", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=020", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=%2B5", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=0", false},
      {"afterCreatedAt=&afterTaskId=&pageSize=21", false},
      {"afterCreatedAt=2026-01-01T00%3a00%3a00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00:00:00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01t00%3A00%3A00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00%2B24%3A00&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=1970-01-01T00%3A00%3A00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=9999-12-31T23%3A58%3A00Z&afterTaskId=" + id + "&pageSize=5", false},
      {"afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=" + std::string(32, 'A') + "&pageSize=5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto q = parseBatchRecoveryDirectoryQuery(path, path, c.query, true);
    EXPECT_EQ(bool(q), c.accepted) << c.query;
    if (!q) {
      EXPECT_EQ(findApiError(q.error())->Code, "cookie_batch_recovery_directory_invalid") << c.query;
    }
  }
  // An empty query is refused with either value of the last argument.
  EXPECT_FALSE(parseBatchRecoveryDirectoryQuery(path, path, "", false));
  // %79 is the escape for "y", so this path would match once decoded. The comparison is made on
  // the spelling as sent.
  EXPECT_FALSE(parseBatchRecoveryDirectoryQuery(path, "/local/v1/cookie-batch-original-recovery-director%79",
                                                "afterCreatedAt=&afterTaskId=&pageSize=20", true));
}

// Pages run from the newest creation time to the oldest, and the last item of a page is the cursor
// for the next. A single recovery that cannot be proved against its parent fails the whole page;
// it is not left out silently.
TEST_F(BatchRecoveryTasksTest, theDirectoryPagesNewestFirstAndFailsWholeOnADamagedParent) {
  PubEnvelope p = parent();
  insertParent(p);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = recovery(p);
    settle(r, "failed");
    // Creation and expiry move together, so each record keeps its exact window of 120 seconds
    // while the three get distinct, ordered times.
    r.Metadata.CreatedAt = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
    r.Metadata.ExpiresAt = "2026-01-01T00:02:0" + std::to_string(i) + "Z";
    insert(r, *sealBatchRecoveryTask(r));
    ids.push_back(r.Metadata.ID);
  }
  auto page = [&](int64_t size, std::string after = "", std::string afterId = "") {
    return encodeBatchRecoveryDirectoryHTTP(Context::background(), *store, {size, after, afterId});
  };
  // The request is JSON in two raw literals that the compiler joins. An empty cursor means the
  // first page.
  auto first = inspectBatchRecoveryDirectory(
      *store, Context::background(),
      R"({"format":"halvestra.cookie-batch-original-recovery-directory-request","version":1,"pageSize":2,)"
      R"("afterCreatedAt":"","afterTaskId":""})");
  ASSERT_TRUE(first) << codeOf(first.error());
  ASSERT_EQ(first->items.size(), 2u);
  // The last one made is the newest, so it comes first: ids[2], then ids[1], with ids[0] left for
  // the next page.
  EXPECT_EQ(first->items[0].recoveryTaskId, ids[2]);
  EXPECT_EQ(first->items[1].recoveryTaskId, ids[1]);
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(first->nextCreatedAt, "2026-01-01T00:00:01Z");
  EXPECT_EQ(first->nextTaskId, ids[1]);
  // The items share the read time of the page, so they describe one moment.
  for (const auto& item : first->items) EXPECT_EQ(item.recordReadUnix, first->recordReadUnix);
  auto second = page(2, first->nextCreatedAt, first->nextTaskId);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(ids[0]), std::string::npos);
  // With nothing left the cursor is empty, so the last page cannot be mistaken for one with a
  // successor.
  EXPECT_NE(second->find("\"hasMore\":false,\"nextCreatedAt\":\"\",\"nextTaskId\":\"\""), std::string::npos);
  ASSERT_TRUE(page(3));

  // A parent row that disagrees fails every page that lists its recoveries; its bytes back, the
  // pages come back.
  const std::string name = p.Input.SourceName;
  p.Input.SourceName = "moved.zip";
  exec("DELETE FROM cookie_batch_publication_jobs");
  insertParent(p);
  // All three recoveries share this parent, so even a page of one item must fail.
  for (int64_t size : {1, 2, 3}) {
    auto r = page(size);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(codeOf(r.error()),
              "422 cookie_batch_recovery_directory_invalid 原树恢复历史目录完整认证失败；原数据、备份与持久门禁保持");
  }
  p.Input.SourceName = name;
  exec("DELETE FROM cookie_batch_publication_jobs");
  insertParent(p);
  EXPECT_TRUE(page(1));
}

// Before a publication is created, its later recovery record must be known to fit. The estimate
// therefore has to be at least as long as a real record in every state, including one with stage
// facts filled in.
TEST_F(BatchRecoveryTasksTest, theWorstCaseIsNeverBelowARealRecord) {
  const PubEnvelope p = parent();
  const std::string record = json::write(json::toValue(p));
  const size_t worst = batchRecoveryTaskWorstCaseLength(root.path(), p.Input.Targets, record.size(),
                                                        std::string("/usr/lib/chromium/chromium").size());
  for (std::string state : std::initializer_list<std::string>{"queued", "running", "cancelling", "cleanup_pending", "failed", "cancelled"}) {
    auto e = recovery(p);
    settle(e, state);
    if (state == "cleanup_pending") {
      // The longest practical case here: these fields are empty in the other records and add their
      // text to the JSON.
      e.Metadata.PreflightRecorded = true;
      auto& f = e.Metadata.Targets[0];
      f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
      f.StageIdentity = "0000fd01:00000000000a1b2c";
      f.StageTreeSHA256 = hex('5');
    }
    ASSERT_TRUE(batchRecoveryTaskValid(e)) << state;
    EXPECT_GE(worst, json::write(json::toValue(e)).size()) << state;
  }
  // A record that cannot seal is one its publication must not be created for.
  EXPECT_GT(batchRecoveryTaskWorstCaseLength(root.path(), p.Input.Targets, 800000, 26), 1048576u);
}

// An identity is made of device and inode, so it follows the directory and not its name. Files,
// symbolic links and missing paths give no identity.
TEST_F(BatchRecoveryTasksTest, aDirectoryIdentityNamesTheDirectoryItself) {
  const std::string dir = dataDir(P1);
  auto id = recoveryDirectoryIdentity(dir);
  ASSERT_TRUE(id);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  char want[32];
  // The device is cut to 32 bits to fit eight digits. Device 0xfd01 and inode 0xa1b2c give
  // "0000fd01:00000000000a1b2c". That is 25 characters and the terminator, which fits the buffer
  // of 32.
  std::snprintf(want, sizeof want, "%08x:%016llx", unsigned(st.st_dev & 0xffffffffu),
                static_cast<unsigned long long>(st.st_ino));
  EXPECT_EQ(*id, want);
  const std::string link = root.path() + "/link";
  // The link points at the directory accepted above, so its refusal shows that links are not
  // followed.
  fs::create_directory_symlink(dir, link);
  for (const std::string& p : {dir + "/Default/Cookies", link, root.path() + "/missing"}) {
    auto r = recoveryDirectoryIdentity(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(codeOf(r.error()), invalidCode) << p;
  }
}

// A new recovery may take over from one that began and did not complete. A queued task has nothing
// to take over, a final one is closed, and a recovery of another publication is out of reach.
TEST_F(BatchRecoveryTasksTest, aLaterRecoveryOfTheSamePublicationSupersedesOnlyAnUnfinishedOne) {
  PubEnvelope p = parent();
  insertParent(p);
  const struct {
    std::string from;
    bool completed, otherParent, superseded;
  } cases[] = {
      {"running", false, false, true},         {"cancelling", false, false, true},
      {"cleanup_pending", false, false, true}, {"queued", false, false, false},
      {"failed", false, false, false},         {"cancelled", false, false, false},
      {"cleanup_pending", true, false, false}, {"running", false, true, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.from + (c.completed ? " completed" : "") + (c.otherParent ? " other parent" : "");
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery(p);
    settle(e, c.from);
    if (c.from != "queued" && c.from != "failed" && c.from != "cancelled") {
      // Work started on the first target: a stage made and its restore intent recorded.
      e.Metadata.PreflightRecorded = true;
      auto& f = e.Metadata.Targets[0];
      f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = f.RestorationAttempted = true;
      f.StageIdentity = "0000fd01:00000000000a1b2c";
      f.StageTreeSHA256 = hex('5');
    }
    batchRecoveryTaskMetadata listed = e.Metadata;
    // Completion is set only on this copy. A full record with it would be invalid at this stage of
    // the work, so it could not be sealed and stored.
    listed.Completed = c.completed;
    // The metadata check does not look at the parent, so the "other parent" case passes here and
    // is refused only by the transaction below.
    EXPECT_EQ(batchRecoveryTaskSupersedable(listed), c.superseded || c.otherParent) << label;
    if (c.completed) continue;  // such a record cannot exist without every restore proven
    ASSERT_TRUE(batchRecoveryTaskValid(e)) << label;
    insert(e, *sealBatchRecoveryTask(e));
    const Row before = storedRow(e.Metadata.ID);
    const int64_t audits = auditCount();
    auto r = store->withConnection([&](Database& db) {
      // A fresh id stands for a different publication, while the row still names the real one.
      return supersedeBatchRecoveryTaskTx(db, e.Metadata.ID, c.otherParent ? newID() : p.Metadata.ID);
    });
    ASSERT_EQ(bool(r), c.superseded) << label;
    if (!c.superseded) {
      EXPECT_EQ(storedRow(e.Metadata.ID), before) << label;
      EXPECT_EQ(auditCount(), audits) << label;
      continue;
    }
    EXPECT_EQ(auditCount(), audits + 1) << label;
    EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"),
              "cookies_batch_original_recovery_superseded");
    auto t = getBatchRecoveryTask(*store, e.Metadata.ID);
    ASSERT_TRUE(t) << label;
    EXPECT_EQ(t->envelope.Metadata.State, "failed") << label;
    EXPECT_EQ(t->envelope.Metadata.ErrorCode, batchRecoverySupersededCode) << label;
    // The facts of the interrupted work stay on the record after it is closed, so what may be left
    // on disk is still known.
    EXPECT_TRUE(t->envelope.Metadata.Targets[0].RestoreIntentRecorded) << label;
    // Its history reads "failed" and holds no task data, whatever its successor later does to
    // the parent row.
    auto facts = store->withConnection(
        [&](Database& db) { return inspectBatchRecoveryHistoryTx(Context::background(), db, e.Metadata.ID); });
    ASSERT_TRUE(facts) << label << ": " << codeOf(facts.error());
    EXPECT_EQ(facts->state, "failed") << label;
    EXPECT_FALSE(facts->taskDataBlocked) << label;
    // A superseded task is final: it is never superseded again.
    EXPECT_FALSE(store->withConnection(
        [&](Database& db) { return supersedeBatchRecoveryTaskTx(db, e.Metadata.ID, p.Metadata.ID); }))
        << label;
  }
}

// The preflight marks the parent as needing cleanup and records that in the recovery. If only one
// row were written, the history would find a mark it cannot explain or a preflight without its
// mark, so both change together or neither does.
TEST_F(BatchRecoveryTasksTest, thePreflightRewritesBothRowsInOneTransactionOrNeither) {
  Manager manager(*store, root.path());
  PubEnvelope p = parent();
  const std::string parentSelect =
      "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM cookie_batch_publication_jobs";
  const struct {
    std::string label, state;
    bool preflighted, parentOk, written;
  } cases[] = {
      {"running", "running", false, true, true},
      {"the parent row moved since it was bound", "running", false, false, false},
      {"already preflighted", "running", true, true, false},
      {"queued", "queued", false, true, false},
      {"cancelling", "cancelling", false, true, false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    exec("DELETE FROM cookie_batch_publication_jobs");
    PubEnvelope stored = p;
    // Only the stored row is changed. The recovery below is bound to p, so the two no longer
    // agree.
    if (!c.parentOk) stored.Input.SourceName = "moved.zip";
    insertParent(stored);
    auto e = recovery(p);
    settle(e, c.state);
    e.Metadata.PreflightRecorded = c.preflighted;
    insert(e, *sealBatchRecoveryTask(e));
    const Row recoveryBefore = storedRow(e.Metadata.ID), parentBefore = row(parentSelect);
    const int64_t audits = auditCount();
    auto r = recordBatchRecoveryPreflight(manager, e.Metadata.ID);
    ASSERT_EQ(bool(r), c.written) << c.label;
    if (!c.written) {
      EXPECT_EQ(storedRow(e.Metadata.ID), recoveryBefore) << c.label;
      EXPECT_EQ(row(parentSelect), parentBefore) << c.label;
      EXPECT_EQ(auditCount(), audits) << c.label;
      continue;
    }
    EXPECT_TRUE(r->PreflightRecorded);
    EXPECT_NE(row(parentSelect), parentBefore);
    // The parent now reads as the preflight leaves it, under its own family's rules.
    auto marked = getBatchPublicationTask(*store, p.Metadata.ID);
    ASSERT_TRUE(marked) << c.label;
    // The expected parent is the old one plus the cleanup mark, with the update time taken from
    // the row because it depends on the clock. Comparing the whole JSON shows that nothing else
    // was changed.
    PubEnvelope expected = p;
    markCleanup(expected);
    expected.Metadata.UpdatedAt = marked->envelope.Metadata.UpdatedAt;
    EXPECT_EQ(json::write(json::toValue(marked->envelope)), json::write(json::toValue(expected))) << c.label;
    marked->clear();
    EXPECT_EQ(auditCount(), audits + 2);
    // The two audit rows are next to each other, the parent's first.
    EXPECT_EQ(text("SELECT group_concat(action, ' ') || ' ' || (max(id) - min(id)) FROM (SELECT * FROM (SELECT "
                   "id,action FROM audit ORDER BY id DESC LIMIT 2) ORDER BY id)"),
              "cookies_batch_original_restore_preflight cookies_batch_original_recovery_preflight 1");
  }
}

// A task is created only if the parent's row still equals the bound record and no unfinished
// recovery holds the targets, unless that one is named to be superseded. Superseding and creating
// succeed together or leave no trace.
TEST_F(BatchRecoveryTasksTest, anInsertQueuesTheBoundRecoveryOrWritesNothing) {
  Manager manager(*store, root.path());
  PubEnvelope p = parent();
  const struct {
    std::string label;
    // The supersede flag passes on the id of this earlier task. Naming a queued one is refused as
    // invalid, while an unnamed active one gives the conflict.
    std::string earlier;  // the state of an earlier recovery of the same publication, if any
    bool supersede, parentMoved, inserted;
    std::string error;
  } cases[] = {
      {"no earlier task", "", false, false, true, ""},
      {"the parent row moved", "", false, true, false, invalidCode},
      {"an earlier running task", "running", false, false, false, conflict409},
      {"an earlier running task superseded", "running", true, false, true, ""},
      {"an earlier cleanup_pending task superseded", "cleanup_pending", true, false, true, ""},
      {"an earlier queued task is not superseded", "queued", true, false, false, invalidCode},
      {"an earlier failed task", "failed", false, false, true, ""},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    exec("DELETE FROM cookie_batch_publication_jobs");
    PubEnvelope stored = p;
    if (c.parentMoved) stored.Input.SourceName = "2.txt";
    insertParent(stored);
    // Made in every case but stored only when the case has an earlier state.
    batchRecoveryTaskEnvelope earlier = recovery(p);
    if (!c.earlier.empty()) {
      settle(earlier, c.earlier);
      insert(earlier, *sealBatchRecoveryTask(earlier));
    }
    const batchRecoveryTaskEnvelope bound = recovery(p);
    batchRecoveryBinding b;
    b.Root = bound.Root;
    b.Request = bound.Request;
    b.Record = bound.PublicationRecord;
    b.Current = bound.Current;
    // The binding counts in whole seconds, so the stamp is converted, and the expiry must be
    // exactly 120 later to make a valid record.
    b.Created = std::chrono::system_clock::to_time_t(*stampTime(bound.Metadata.CreatedAt));
    b.Expires = b.Created + 120;
    const int64_t audits = auditCount(), rows = count("SELECT count(*) FROM cookie_batch_recovery_jobs");
    const std::string id = newID();
    Result<batchRecoveryTaskMetadata> r;
    {
      std::lock_guard lock(manager.mu);
      // An empty last argument means that there is nothing to supersede.
      r = insertBatchRecoveryTaskLocked(manager, b, newID(), id, c.supersede ? earlier.Metadata.ID : "");
    }
    // Done before the assertions, so that a failing one does not skip it.
    b.clear();
    ASSERT_EQ(bool(r), c.inserted) << c.label;
    if (!c.inserted) {
      EXPECT_EQ(codeOf(r.error()), c.error) << c.label;
      EXPECT_EQ(auditCount(), audits) << c.label;
      EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_jobs"), rows) << c.label;
      continue;
    }
    auto t = getBatchRecoveryTask(*store, id);
    ASSERT_TRUE(t) << c.label;
    EXPECT_EQ(t->envelope.Metadata.State, "queued") << c.label;
    EXPECT_EQ(t->envelope.Metadata.Targets.size(), 2u) << c.label;
    EXPECT_NE(t->envelope.Metadata.Targets[0].PlannedStageID, t->envelope.Metadata.Targets[1].PlannedStageID);
    EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_created");
    // Two entries when a task is superseded, one for closing it and one for the creation, which is
    // the newest.
    EXPECT_EQ(auditCount(), audits + (c.supersede ? 2 : 1)) << c.label;
    if (c.supersede) {
      auto before = getBatchRecoveryTask(*store, earlier.Metadata.ID);
      ASSERT_TRUE(before) << c.label;
      EXPECT_EQ(before->envelope.Metadata.ErrorCode, batchRecoverySupersededCode) << c.label;
    }
    // The new task holds its targets.
    EXPECT_EQ(codeOf(guard(P2).error()), conflict409) << c.label;
  }
}

// Only the move from queued to running starts work. A task that is already running or was
// cancelled is refused with its row unchanged, so a second start cannot run the same recovery
// twice.
TEST_F(BatchRecoveryTasksTest, theWorkerStartsOnlyAQueuedTask) {
  // Copied into a std::string so that the comparison with "queued" below compares text and not
  // pointers.
  for (const std::string from : {"queued", "running", "cancelling", "cancelled"}) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery();
    settle(e, from);
    insert(e, *sealBatchRecoveryTask(e));
    const Row before = storedRow(e.Metadata.ID);
    auto r = startBatchRecoveryTask(*store, e.Metadata.ID);
    ASSERT_EQ(bool(r), from == "queued") << from;
    if (r) {
      EXPECT_EQ(r->State, "running");
      EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_started");
    } else {
      EXPECT_EQ(storedRow(e.Metadata.ID), before) << from;
    }
  }
}

// When a worker ends, its result is merged into the row and the state follows from what was done.
// Any preflight or attempted stage leads to cleanup_pending, even if a cancel was asked. Otherwise
// a cancel or an ended context gives cancelled, and the rest is failed.
TEST_F(BatchRecoveryTasksTest, theFinishSettlesTheOutcomeIntoTheRow) {
  const struct {
    std::string label, from;
    bool stageAttempted, preflight, contextEnded, handoff, otherRecord;
    std::string state, code;
  } cases[] = {
      {"nothing done", "running", false, false, false, false, false, "failed", "cookie_batch_recovery_task_invalid"},
      {"the context ended", "running", false, false, true, false, false, "cancelled", "request_cancelled"},
      {"cancel asked", "cancelling", false, false, false, false, false, "cancelled", "request_cancelled"},
      {"preflight recorded", "running", false, true, false, false, false, "cleanup_pending",
       "cookie_batch_recovery_cleanup_pending"},
      {"a stage attempted", "cancelling", true, false, true, true, false, "cleanup_pending",
       "cookie_batch_recovery_cleanup_pending"},
      {"the stored record is not the one started", "running", false, false, false, true, true, "", ""},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cookie_batch_recovery_jobs");
    auto e = recovery();
    settle(e, c.from);
    if (c.stageAttempted) {
      e.Metadata.PreflightRecorded = true;
      // The stored facts stop at the recorded intent. The attempt itself is known only to the
      // result, so the finish has to add it.
      auto& f = e.Metadata.Targets[0];
      f.StageCreationAttempted = f.StageCreated = f.RestoreIntentRecorded = true;
      f.StageIdentity = "0000fd01:00000000000a1b2c";
      f.StageTreeSHA256 = hex('5');
    }
    insert(e, *sealBatchRecoveryTask(e));
    const Row before = storedRow(e.Metadata.ID);
    batchOriginalRecoveryResult result;
    result.OperationID = e.Metadata.OperationID;
    result.PreflightRecorded = c.preflight || c.stageAttempted;
    // One entry per target in the task's order, with no outcome yet, so that the result matches
    // the stored task.
    for (const auto& f : e.Metadata.Targets) result.Targets.push_back({f.Sequence, f.ProfileID});
    // The parent took an unverified outcome (the exchange was undone): a record fact only beside a
    // verified original.
    if (c.stageAttempted)
      result.Targets[0].RestorationAttempted = result.Targets[0].StageCleanupPending = result.Targets[0].FactRecorded =
          true;
    batchRecoveryTaskEnvelope started = e;
    // The row keeps the original request while the worker claims another, so the result must not
    // be written to it.
    if (c.otherRecord) started.Request.OperationID = newID();
    auto r = finishBatchRecoveryTask(*store, started, result, c.handoff, c.contextEnded);
    if (c.state.empty()) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(storedRow(e.Metadata.ID), before) << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << codeOf(r.error());
    EXPECT_EQ(r->State, c.state) << c.label;
    EXPECT_EQ(r->ErrorCode, c.code) << c.label;
    // This holds for cleanup_pending too: a worker that ended sets a finish time, whereas a task
    // settled at start has none.
    EXPECT_FALSE(r->FinishedAt.empty()) << c.label;
    EXPECT_FALSE(r->Completed) << c.label;
    EXPECT_EQ(r->Targets[0].RestorationAttempted, c.stageAttempted) << c.label;
    EXPECT_EQ(r->Targets[0].CleanupPending, c.stageAttempted) << c.label;
    // The result claims the fact, but the original was not verified, so the row must not take it
    // over.
    EXPECT_FALSE(r->Targets[0].PublicationFactRecorded) << c.label;
    EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_original_recovery_finished");
  }
}

}  // namespace
}  // namespace halvestra
