/*
 * Exercises the publication task table, the worker service that runs its tasks, and the sealed
 * contract a publication is bound by. Envelopes are built in stages, queued then running then
 * succeeded, and a case usually spoils one detail so that a refusal has one cause. Rows enter the
 * store either through createBatchPublicationTaskAt, which applies the creation rules and writes
 * an audit row, or through the fixture's insert, which bypasses both. From there tests read,
 * change, recover, arm or run the row and check its state, error code and audit trail. Methods
 * named Locked are called while manager->mu is held.
 */
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/publication/batch_publication_task_service.h"
#include "runtime/data_gate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <filesystem>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/profiles.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "tests/support/stored_zip.h"

namespace halvestra {
namespace {

// A stored zip of 1.txt .. n.txt, one cookie each.
std::vector<uint8_t> zipOf(int n, const std::string& expiry = "2000000000") {
  // One file is paired with one target, so n must equal the number of targets the source is used
  // with. The default expiry is in Unix seconds and lies in 2033; a test that moves the clock
  // further must pass a later one, or the cookies will have expired at its present time.
  return testing::numberedZip(n, "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t" + expiry + "\tn\tv\n");
}

// Has the shape of a SHA-256 digest in hex, 32 bytes as 64 characters, which is enough for the
// record rules. It matches no real tree or archive, so tests that compare against the disk replace
// it with a computed digest.
const std::string hex64(64, 'f');

// A Chromium-shaped cookie store with one row at Default/Cookies.
void writeCookieStore(const std::string& userData) {
  // SQLite creates a missing database file but not its parent directory, so the directory has to
  // exist before the open.
  std::filesystem::create_directories(userData + "/Default");
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper alone and the calling test carries on; that early
  // return is also why the helper must return void.
  ASSERT_EQ(sqlite3_open((userData + "/Default/Cookies").c_str(), &db), SQLITE_OK);
  const char* sql =
      "CREATE TABLE cookies(host_key TEXT,name TEXT,value TEXT,encrypted_value BLOB,is_persistent INTEGER,"
      "has_expires INTEGER,expires_utc INTEGER,top_frame_site_key TEXT);"
      "INSERT INTO cookies VALUES('.example.com','n','',x'00',1,1,13500000000000000,'');";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  // Closing releases the file before the tests hash the directory or take a snapshot of it. The
  // insert ran in autocommit mode, so the row is already committed here.
  sqlite3_close(db);
}

// Base of the fixtures below: it supplies profiles, record builders and raw row access. The
// builders stack, succeeded() starting from running() and running() from queued(), so a rule added
// to an early stage must be met there for the later stages to stay valid.
class BatchPublicationTaskTest : public ProfileDataTest {
 public:
  // Creates three profiles. Most records target the first two, which leaves the third as an
  // outsider for the guard checks and for the case where a target names the wrong profile. A
  // builder called with n above 3 would index past this list.
  void SetUp() override {
    ProfileDataTest::SetUp();
    installBatchCookieTaskFamily();
    installBatchCookiePublicationFamily();
    for (int i = 0; i < 3; ++i) profiles.push_back(createProfile("chrome"));
  }
  // Puts an empty test at the published-targets level, so that the guard registered by SetUp does
  // not stay in force after this fixture. The base teardown comes last because it owns what the
  // tests ran on.
  void TearDown() override {
    installTargetTaskTest(TargetTaskLevel::publishedTargets, {});
    ProfileDataTest::TearDown();
  }

  // Copies number, id and updatedAt from the profile as it stood at creation, so
  // createBatchPublicationTaskAt finds the target unchanged. The cookie digest is a run of c,
  // distinct from hex64, which shows up a mix-up between the two kinds of digest.
  batchCookieTarget target(size_t i) const {
    const Profile& p = profiles[i];
    return {p.number, p.id, p.updatedAt, "120.0.6099.109", std::string(64, 'c')};
  }
  // Each call draws a new OperationID, so two calls describe two different operations even for the
  // same targets. A test that repeats a request must therefore keep the returned value and pass it
  // again.
  batchPublicationTaskInputWire input(size_t n) const {
    batchPublicationTaskInputWire in;
    in.Strategy = std::string(batchPublicationStrategy);
    in.MissingAttributes = std::string(batchPublicationMissingAttributes);
    in.OperationID = newID();
    in.ContainerFormat = "zip";
    in.SourceName = "cookies.zip";
    in.Source = zipOf(static_cast<int>(n));
    // The digest is taken from the finished bytes. A test that replaces Source and expects the
    // input to stay valid has to compute it again.
    in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
    for (size_t i = 0; i < n; ++i) in.Targets.push_back(target(i));
    in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
    in.RecoveryModel = std::string(batchPublicationRecoveryModel);
    return in;
  }
  // A queued record of n targets as creation writes it, at a fixed time.
  batchPublicationTaskEnvelope queued(size_t n = 2) const {
    // The fixed times suit rules that compare the record with itself. A test that needs a window
    // open at the present moment creates its task through the store instead.
    batchPublicationTaskEnvelope e;
    e.Format = std::string(batchPublicationTable.format);
    e.Version = 1;
    e.Scope = std::string(batchPublicationTable.scope);
    e.Root = root.path();
    e.Input = input(n);
    auto& m = e.Metadata;
    // The task is identified by the operation it carries, so the row id and the input's
    // OperationID must agree. The request key is separate: it identifies the request when it is
    // repeated.
    m.ID = e.Input.OperationID;
    m.RequestKey = newID();
    m.ProfileID = e.Input.Targets[0].profileId;
    m.State = "queued";
    m.CreatedAt = "2026-01-01T00:00:00Z";
    m.UpdatedAt = "2026-01-01T00:00:01Z";
    // The window runs from CreatedAt, not from UpdatedAt: 00:00:00 plus 120 seconds is 00:02:00.
    // An expiry of 00:01:59.999999999 is already refused in the validity cases.
    m.ExpiresAt = "2026-01-01T00:02:00Z";
    // Facts are written in the order of the input's targets, so index i names the same target in
    // both lists. The snapshot id is planned before any work starts; recovery can then look for a
    // half-built snapshot of a task whose SnapshotID is still empty.
    for (const auto& t : e.Input.Targets) {
      batchPublicationTaskFact f;
      f.Sequence = t.sequence;
      f.ProfileID = t.profileId;
      f.State = "not_attempted";
      f.PlannedSnapshotID = newID();
      m.Targets.push_back(f);
    }
    return e;
  }
  // Builds a binding that agrees with its target: the directory is derived from the record's root
  // and the profile id, and the browser version appears in both the runtime and the browser. The
  // validity cases show that another directory or a path containing .. is refused.
  batchCookieBackupBinding bindingFor(const batchPublicationTaskEnvelope& e, const batchCookieTarget& t) const {
    batchCookieBackupBinding b;
    b.profileSHA256 = hex64;
    b.runtime = ProfileRuntimeVersion{"chrome", t.browserVersion, 1, "2024-01-01T00:00:00Z"};
    b.directory = e.Root + "/profiles/" + t.profileId + "/user-data";
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, t.browserVersion};
    b.executableSHA256 = b.treeSHA256 = hex64;
    return b;
  }
  // Running, every target backed up and copied.
  batchPublicationTaskEnvelope running(size_t n = 2) const {
    auto e = queued(n);
    e.Metadata.State = "running";
    for (size_t i = 0; i < n; ++i) {
      // Bindings follow target order, as the facts do. They are allowed here because the task is
      // running; the same list on a queued record makes it invalid.
      e.Bindings.push_back(bindingFor(e, e.Input.Targets[i]));
      auto& f = e.Metadata.Targets[i];
      // The snapshot must be the one planned at creation. Its two digests go with it, since a
      // verified fact without a manifest digest is refused.
      f.SnapshotID = f.PlannedSnapshotID;
      f.ManifestSHA256 = f.ArchiveSHA256 = hex64;
      f.CopyID = newID();
      f.Verified = true;
      f.State = "verified";
    }
    return e;
  }
  // Every target published.
  batchPublicationTaskEnvelope succeeded(size_t n = 2) const {
    auto e = running(n);
    for (size_t i = 0; i < n; ++i) {
      // From here the record gains what a finished publication needs: the replacement checks, the
      // publication itself and a discarded copy. PublicationAttempted obliges the record to carry
      // resources, which is why they are added in the same loop.
      auto& f = e.Metadata.Targets[i];
      f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
      f.CopyDiscarded = f.PublicationAttempted = f.PublicationCommitted = true;
      f.PublicationTreeSHA256 = hex64;
      const auto& t = e.Input.Targets[i];
      batchPublicationTargetBinding r;
      r.Target = t;
      r.Original = {hex64, "chrome", 1, e.Root + "/profiles/" + t.profileId + "/user-data",
                    "/usr/lib/chromium/chromium", hex64, hex64, t.cookieSHA256};
      // The backup repeats the fact's snapshot id and its two digests. Startup tests that take a
      // real snapshot have to update this entry as well, or fact and resource would disagree.
      r.Backup = {f.SnapshotID, std::string(batchPublicationBackupSource), hex64, hex64, hex64, t.cookieSHA256};
      // Both the id and the directory come from CopyID, so they change together: copy abc lies in
      // .restore-abc beside user-data. Records is 1 because each file from zipOf holds one cookie;
      // 2 is refused.
      r.Candidate = {f.CopyID, e.Root + "/profiles/" + t.profileId + "/.restore-" + f.CopyID, hex64, hex64, hex64, 1,
                     std::string(batchPublicationVerification)};
      e.Resources.push_back(r);
    }
    e.Metadata.State = "succeeded";
    // A settled state needs a finish time, and succeeded without one is refused. Reusing UpdatedAt
    // keeps the two times consistent.
    e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
    return e;
  }

  // Seals the JSON without asking whether the record is valid, which sealBatchPublicationTask
  // would refuse to do. That is how damaged rows get into the table. The edit replaces the first
  // occurrence of from, and from must occur in the text, since replace throws std::out_of_range
  // when find returns npos.
  Blob rawReceipt(const batchPublicationTaskEnvelope& e, std::string_view from = {}, std::string_view to = {}) {
    std::string text = json::write(json::toValue(e));
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  // Writes the row directly, without the guard, the creation window or an audit entry, so audit
  // counts taken afterwards start from what the test itself does. The state column can be given a
  // value that differs from the sealed record, to test their agreement.
  void insert(const batchPublicationTaskEnvelope& e, std::optional<Blob> receipt = std::nullopt, std::string state = "") {
    exec("INSERT INTO cookie_batch_publication_jobs(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
         {e.Metadata.ID, e.Metadata.RequestKey, e.Metadata.ProfileID, state.empty() ? e.Metadata.State : state,
          e.Metadata.CreatedAt, e.Metadata.UpdatedAt, receipt ? *receipt : rawReceipt(e), e.Scope});
  }
  // Joins status, code and message into one string, so a single comparison pins all three. An
  // error that is not an apiError falls back to its plain message and so cannot pass for one by
  // accident.
  static std::string codeOf(const Error& e) {
    const apiError* a = findApiError(e);
    return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : e.message();
  }
  // Asks the guard chain rather than the publication test directly, so it also proves that the
  // level was installed. A task id in except lets that task's own rows pass.
  Result<void> guard(const std::string& profile, const std::string& except = "") {
    return store->withConnection([&](Database& db) {
      return ensureNoPendingTargetTasksTx(db, profile, TargetTaskLevel::publishedTargets, {.task = except});
    });
  }
  // Reports an unreadable row with its error code and hands back an empty envelope, so the test
  // goes on to its other checks. After such a failure, later mismatches in the same test follow
  // from the empty record.
  batchPublicationTaskEnvelope stored(const std::string& id) {
    auto t = getBatchPublicationTask(*store, id);
    EXPECT_TRUE(t) << (t ? "" : codeOf(t.error()));
    return t ? t->envelope : batchPublicationTaskEnvelope{};
  }

  std::vector<Profile> profiles;
  const std::string invalid =
      "422 cookie_batch_publication_task_invalid 批量原环境发布与逐目标补偿受保护事实无效；请保留原数据与备份";
};

TEST_F(BatchPublicationTaskTest, aRecordIsValidOnlyWhileEveryRuleHolds) {
  struct Case {
    std::string label;
    std::function<batchPublicationTaskEnvelope()> make;
    bool valid;
  };
  // Pairs a builder, passed as a member pointer, with one edit. Nothing is built until make() runs
  // inside the loop, so each case gets fresh ids and no edit leaks into the next case.
  auto edit = [this](auto base, auto change) {
    return [this, base, change] {
      auto e = (this->*base)(2);
      change(e);
      return e;
    };
  };
  using F = batchPublicationTaskEnvelope;
  // Invalid cases often have a valid neighbour that differs in one fact, such as compensation with
  // and without OriginalPreserved. When adding a rule, keep the other fields consistent, or a case
  // may be refused for a reason its label does not name.
  const Case cases[] = {
      {"queued as created", edit(&BatchPublicationTaskTest::queued, [](F&) {}), true},
      {"running, backed up", edit(&BatchPublicationTaskTest::running, [](F&) {}), true},
      {"succeeded with resources", edit(&BatchPublicationTaskTest::succeeded, [](F&) {}), true},
      {"expiry a nanosecond short",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Metadata.ExpiresAt = "2026-01-01T00:01:59.999999999Z"; }),
       false},
      {"queued with bindings",
       edit(&BatchPublicationTaskTest::queued, [this](F& e) {
         e.Bindings = {bindingFor(e, e.Input.Targets[0]), bindingFor(e, e.Input.Targets[1])};
       }),
       false},
      {"queued with a fact under way",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Metadata.Targets[1].State = "backing_up"; }), false},
      {"targets in descending order", edit(&BatchPublicationTaskTest::queued, [](F& e) {
         // Targets and facts are swapped together and the record's ProfileID follows the new first
         // target. The lists still match each other, so what remains wrong is the descending
         // order.
         std::swap(e.Input.Targets[0], e.Input.Targets[1]);
         std::swap(e.Metadata.Targets[0], e.Metadata.Targets[1]);
         e.Metadata.ProfileID = e.Input.Targets[0].profileId;
       }),
       false},
      {"a repeated target profile",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Input.Targets[1].profileId = e.Input.Targets[0].profileId; }),
       false},
      {"101 targets", edit(&BatchPublicationTaskTest::queued, [](F& e) {
         // The facts grow along with the targets so that the two counts still agree at 101.
         e.Input.Targets.resize(101, e.Input.Targets[0]);
         e.Metadata.Targets.resize(101, e.Metadata.Targets[0]);
       }),
       false},
      {"a source one byte over the cap",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Input.Source.resize(batchCookieContainerLimit + 1); }),
       false},
      {"a confirmation withheld",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Input.ConfirmCompensation = false; }), false},
      {"another recovery model",
       edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Input.RecoveryModel = "none"; }), false},
      {"write authority", edit(&BatchPublicationTaskTest::queued, [](F& e) { e.Metadata.WriteAuthority = true; }),
       false},
      {"a binding directory elsewhere",
       edit(&BatchPublicationTaskTest::running, [](F& e) { e.Bindings[1].directory = "/elsewhere/user-data"; }), false},
      {"a binding browser path not clean",
       edit(&BatchPublicationTaskTest::running, [](F& e) { e.Bindings[0].browser.Path = "/usr/lib/../bin/chromium"; }),
       false},
      {"verified without a manifest digest",
       edit(&BatchPublicationTaskTest::running, [](F& e) { e.Metadata.Targets[0].ManifestSHA256.clear(); }), false},
      {"publication attempted without resources", edit(&BatchPublicationTaskTest::running, [](F& e) {
         // The replacement checks and the tree digest are filled in because an attempt needs them.
         // That leaves the empty Resources list as the missing part.
         auto& f = e.Metadata.Targets[0];
         f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
         f.PublicationAttempted = true;
         f.PublicationTreeSHA256 = hex64;
       }),
       false},
      {"compensation verified without the original",
       edit(&BatchPublicationTaskTest::succeeded,
            [](F& e) {
              // A failed state must carry an error code, so one is set. The remaining gap is that
              // compensation counts as verified while OriginalPreserved is still false; the next
              // case sets it and is accepted.
              e.Metadata.State = "failed";
              e.Metadata.ErrorCode = "cookie_batch_publication_failed";
              e.Metadata.Targets[0].CompensationAttempted = e.Metadata.Targets[0].CompensationVerified = true;
            }),
       false},
      {"compensated and preserved, failed",
       edit(&BatchPublicationTaskTest::succeeded,
            [](F& e) {
              e.Metadata.State = "failed";
              e.Metadata.ErrorCode = "cookie_batch_publication_failed";
              auto& f = e.Metadata.Targets[0];
              f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = true;
            }),
       true},
      {"succeeded with a target compensated",
       edit(&BatchPublicationTaskTest::succeeded, [](F& e) { e.Metadata.Targets[1].CompensationAttempted = true; }),
       false},
      {"succeeded without a finish time",
       edit(&BatchPublicationTaskTest::succeeded, [](F& e) { e.Metadata.FinishedAt.clear(); }), false},
      {"a resource of another target",
       edit(&BatchPublicationTaskTest::succeeded, [](F& e) { std::swap(e.Resources[0], e.Resources[1]); }), false},
      {"a resource backup other than the snapshot",
       edit(&BatchPublicationTaskTest::succeeded, [](F& e) { e.Resources[1].Backup.ID = newID(); }), false},
      {"a resource candidate counting another record number",
       edit(&BatchPublicationTaskTest::succeeded, [](F& e) { e.Resources[0].Candidate.Records = 2; }), false},
      {"cleanup pending without a target awaiting it", edit(&BatchPublicationTaskTest::running, [](F& e) {
         // No target has CleanupPending set, so the state has nothing to wait for. The next case
         // sets the flag on one target of two, and that is enough to make the record valid.
         e.Metadata.State = "cleanup_pending";
         e.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
       }),
       false},
      {"cleanup pending with a copy still there", edit(&BatchPublicationTaskTest::running, [](F& e) {
         e.Metadata.State = "cleanup_pending";
         e.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
         e.Metadata.Targets[1].CleanupPending = true;
       }),
       true},
      {"failed with a copy not discarded", edit(&BatchPublicationTaskTest::running, [](F& e) {
         // running() gives each target a CopyID but leaves CopyDiscarded false. A failed task is
         // settled and releases its targets, so it may not end while copies are still recorded as
         // present; cleanup_pending is the state for that.
         e.Metadata.State = "failed";
         e.Metadata.ErrorCode = "batch_publication_interrupted";
         e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
       }),
       false},
      {"cancelled without a cancel request", edit(&BatchPublicationTaskTest::queued, [](F& e) {
         // CancelRequested stays false here. A cancelled end has to be backed by a recorded
         // request, even when the error code already says request_cancelled.
         e.Metadata.State = "cancelled";
         e.Metadata.ErrorCode = "request_cancelled";
         e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto e = c.make();
    EXPECT_EQ(batchPublicationTaskValid(e), c.valid);
    // Sealing applies the same rule as the validity check, so an invalid record never reaches a
    // receipt by this path.
    EXPECT_EQ(sealBatchPublicationTask(e).has_value(), c.valid);
  }
}

TEST_F(BatchPublicationTaskTest, aRowOpensOnlyWhenItsReceiptAndColumnsAgree) {
  struct Case {
    std::string label;
    std::string from, to;
    std::string stateColumn;
  };
  // The altered texts mean the same to a JSON reader, or nearly so, yet each is refused: a receipt
  // must match the canonical encoding byte for byte. Null in place of an empty list, a missing
  // list, one extra space or two swapped members is enough.
  const Case cases[] = {
      {"as sealed", "", "", ""},
      {"bindings written as null", "\"Bindings\":[]", "\"Bindings\":null", ""},
      {"resources written as null", "\"Resources\":[]", "\"Resources\":null", ""},
      {"resources left out", ",\"Resources\":[]", "", ""},
      {"white space after a member", "\"Version\":1", "\"Version\": 1", ""},
      {"another member order", "\"Version\":1,\"Scope\":\"internal_cookie_batch_publication_task\"",
       "\"Scope\":\"internal_cookie_batch_publication_task\",\"Version\":1", ""},
      {"a state column of its own", "", "", "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM cookie_batch_publication_jobs");
    auto e = queued();
    insert(e, rawReceipt(e, c.from, c.to), c.stateColumn);
    auto read = getBatchPublicationTask(*store, e.Metadata.ID);
    // A case is valid when neither the text nor the state column was altered. In the last case the
    // receipt itself is intact and says queued, while the column says running.
    const bool valid = c.from.empty() && c.stateColumn.empty();
    ASSERT_EQ(read.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(codeOf(read.error()), invalid);
      // The third profile is not a target of this two-target record. The guard still refuses it,
      // because a row that cannot be opened cannot prove whom it names.
      EXPECT_EQ(codeOf(guard(profiles[2].id).error()), invalid) << "one damaged active row refuses every guard";
    } else {
      EXPECT_EQ(read->envelope.Metadata.ID, e.Metadata.ID);
    }
  }
  // An id in capital letters is malformed and gives 422 before any row matters, whereas a
  // well-formed id without a row gives 404.
  EXPECT_EQ(codeOf(getBatchPublicationTask(*store, std::string(32, 'A')).error()), invalid);
  EXPECT_EQ(findApiError(getBatchPublicationTask(*store, newID()).error())->Status, 404);
}

TEST_F(BatchPublicationTaskTest, factsMoveOnlyForwardAndCopyIdsComeFromTheirDirectory) {
  batchPublicationTaskFact before;
  before.SnapshotID = newID();
  // These three flags start set to show the difference between them: CleanupPending and
  // OriginalPreserved describe the present and may be cleared again, while PublicationCommitted
  // records something that happened and may not.
  before.PublicationCommitted = before.CleanupPending = before.OriginalPreserved = true;
  struct Case {
    std::string label;
    std::function<void(batchPublicationTaskFact&)> change;
    bool forward;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"cleanup cleared", [](auto& f) { f.CleanupPending = false; }, true},
      {"original no longer preserved", [](auto& f) { f.OriginalPreserved = false; }, true},
      {"another snapshot", [](auto& f) { f.SnapshotID = newID(); }, false},
      {"publication no longer committed", [](auto& f) { f.PublicationCommitted = false; }, false},
      {"compensation begun", [](auto& f) { f.CompensationAttempted = true; }, true},
  };
  for (const Case& c : cases) {
    auto after = before;
    c.change(after);
    EXPECT_EQ(batchPublicationFactsMonotonic(before, after), c.forward) << c.label;
  }
  // The id is the last path component with a leading .restore- removed. With the prefix alone
  // nothing is left, so the result is empty; .restore without the dash does not match the prefix
  // and comes back whole, as does copy.
  const std::pair<std::string, std::string> ids[] = {
      {"/r/profiles/p/.restore-" + std::string(32, 'a'), std::string(32, 'a')},
      {"/r/profiles/p/.restore-", ""},
      {"/r/profiles/p/.restore", ".restore"},
      {"/r/profiles/p/copy", "copy"},
  };
  for (const auto& [path, id] : ids) EXPECT_EQ(batchPublicationTaskCopyID(path), id) << path;
}

TEST_F(BatchPublicationTaskTest, creationWritesOneQueuedRowAndRepeatsByRequestKey) {
  const std::string key = newID();
  auto in = input(2);
  const int64_t audits = auditCount();
  // A creation time of 0 means now, so the 120-second window is open while the test runs.
  auto first = createBatchPublicationTaskAt(*store, root.path(), key, 0, in);
  ASSERT_TRUE(first) << codeOf(first.error());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->metadata.State, "queued");
  EXPECT_EQ(first->metadata.ID, in.OperationID);
  EXPECT_EQ(auditCount(), audits + 1);
  EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_candidate_task_queued");
  auto e = stored(in.OperationID);
  ASSERT_EQ(e.Metadata.Targets.size(), 2u);
  // Each target needs a snapshot id of its own, since recovery finds a target's snapshot by that
  // id.
  EXPECT_NE(e.Metadata.Targets[0].PlannedSnapshotID, e.Metadata.Targets[1].PlannedSnapshotID);

  // The same request again, while the task is active and would refuse anything else.
  auto again = createBatchPublicationTaskAt(*store, root.path(), key, 0, in);
  ASSERT_TRUE(again) << codeOf(again.error());
  EXPECT_FALSE(again->created);
  // An unchanged UpdatedAt together with the unchanged audit count shows that the repeat was
  // answered from the stored row and wrote nothing.
  EXPECT_EQ(again->metadata.UpdatedAt, first->metadata.UpdatedAt);
  EXPECT_EQ(auditCount(), audits + 1);

  // The request key is bound to the complete input. Altering one target's timestamp under the same
  // key is a conflict and not a repeat, and the call below shows that the root belongs to the
  // binding too.
  auto changed = in;
  changed.Targets[1].updatedAt = "2020-01-01T00:00:00Z";
  EXPECT_EQ(codeOf(createBatchPublicationTaskAt(*store, root.path(), key, 0, changed).error()),
            "409 conflict 批量原环境发布与逐目标补偿请求键已绑定其他完整来源");
  EXPECT_EQ(codeOf(createBatchPublicationTaskAt(*store, root.path() + "/other", key, 0, in).error()),
            "409 conflict 批量原环境发布与逐目标补偿请求键已绑定其他完整来源");
  // Another operation on the same targets is held by the first.
  EXPECT_EQ(codeOf(createBatchPublicationTaskAt(*store, root.path(), newID(), 0, input(2)).error()),
            "409 conflict 批量原环境发布与逐目标补偿任务或真实清理尚未退休");
}

TEST_F(BatchPublicationTaskTest, creationRefusesWhatChangedAndTimesOutsideItsWindow) {
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const std::string changed = "409 conflict 批量原环境发布与逐目标补偿实际目标已变化";
  struct Case {
    std::string label;
    std::function<void(batchPublicationTaskInputWire&, int64_t&)> setup;
    std::string code;
  };
  // Two kinds of refusal are told apart: a bad time or key is an invalid request with 422, and a
  // target that no longer matches the database is a conflict with 409. At 120 seconds old the
  // window has just closed, because the expiry then equals the present second. The future case
  // adds 2 seconds, so the time still lies ahead if the clock ticks once before the call.
  const Case cases[] = {
      {"created 120 seconds ago", [&](auto&, int64_t& at) { at = nowUnix - 120; }, invalid},
      {"created a second ahead", [&](auto&, int64_t& at) { at = nowUnix + 2; }, invalid},
      {"a target with an open run",
       [&](auto&, int64_t&) {
         exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES(?,1,?,'2026-01-01T00:00:00Z')",
              {profiles[1].id, newID()});
       },
       changed},
      {"a number now naming another profile",
       [&](auto& in, int64_t&) { in.Targets[1].profileId = profiles[2].id; }, changed},
      {"a target in the recycle bin",
       [&](auto&, int64_t&) {
         exec("UPDATE profiles SET deleted_at='2026-01-01T00:00:00Z' WHERE id=?", {profiles[0].id});
       },
       changed},
      {"a request key not an id", [&](auto&, int64_t&) {}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what an earlier case left in the database, namely its open run and its deleted mark.
    // Without this, later cases would be refused for the wrong reason.
    exec("DELETE FROM runs");
    exec("UPDATE profiles SET deleted_at=NULL");
    auto in = input(2);
    int64_t at = 0;
    c.setup(in, at);
    const std::string key = c.label == "a request key not an id" ? "K" : newID();
    const int64_t audits = auditCount();
    auto r = createBatchPublicationTaskAt(*store, root.path(), key, at, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    // A refusal leaves neither a task row nor an audit row behind, so the row count stays 0 and
    // the audit count does not move.
    EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_publication_jobs"), 0);
    EXPECT_EQ(auditCount(), audits);
  }
  // A creation time inside the window is the record's own.
  auto in = input(1);
  // Created 60 seconds ago, the task has 60 of its 120 seconds left. The stored CreatedAt must be
  // the given time and not the time of the insert.
  auto ok = createBatchPublicationTaskAt(*store, root.path(), newID(), nowUnix - 60, in);
  ASSERT_TRUE(ok) << codeOf(ok.error());
  EXPECT_EQ(batchPublicationUnixSeconds(ok->metadata.CreatedAt), nowUnix - 60);
}

TEST_F(BatchPublicationTaskTest, theWorstCaseNeverFallsBelowARealRecordAndBoundsWhatIsAccepted) {
  // Every stage the writers reach, and the longest the reconciliation and the gate leave.
  auto full = succeeded(3);
  // Fills the observation digests that succeeded() leaves empty, since reconciliation can add them
  // later. With the long error code and nine fractional digits in the times, this record is longer
  // than the other three.
  for (auto& f : full.Metadata.Targets) f.CurrentTreeSHA256 = f.CurrentCookieSHA256 = hex64;
  full.Metadata.State = "failed";
  full.Metadata.ErrorCode = "cookie_batch_publication_original_restored";
  full.Metadata.FinishedAt = full.Metadata.UpdatedAt = "2026-01-01T00:00:59.123456789Z";
  for (auto e : {queued(3), running(3), succeeded(3), full}) {
    json::Value v = json::toValue(e);
    auto real = batchCanonicalLength(v);
    auto worst = batchPublicationWorstCaseLength(root.path(), e.Input);
    ASSERT_TRUE(real && worst);
    // The estimate is an upper bound, so it may be generous but must never be shorter than a real
    // record. If it were, an accepted task could grow past the seal limit halfway through its work
    // and could no longer be written.
    EXPECT_GE(*worst, *real) << e.Metadata.State;
  }
  EXPECT_TRUE(batchPublicationInputSealable(root.path(), input(3)));
  // One target with a 200,000-byte file: its record seals, the records nesting it would not.
  auto large = input(1);
  large.Source.resize(200000, 'x');
  // Acceptance looks at the nested records and not just at the task's own. The gate record grows a
  // record by 20/3, so 300,000 bytes would become 2,000,000, and the recovery record by 4/3,
  // giving 400,000. The measure below shows that the task record alone still fits.
  EXPECT_FALSE(batchPublicationInputSealable(root.path(), large));
  auto measured = batchPublicationWorstCaseLength(root.path(), large);
  ASSERT_TRUE(measured);
  EXPECT_LT(*measured, batchSealLimit);
}

TEST_F(BatchPublicationTaskTest, aChangeMovesForwardOnceAndASettledTaskIsNotRewritten) {
  auto e = running();
  e.Metadata.Targets[0].CleanupPending = true;
  e.Metadata.State = "cleanup_pending";
  e.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
  insert(e);
  const int64_t audits = auditCount();
  struct Case {
    std::string label;
    std::function<void(batchPublicationTask&)> change;
    bool accepted;
  };
  // The cases share one row and run in this order. The first two are refused and leave it in
  // cleanup_pending, the third settles it as failed, and the fourth needs that settled row to show
  // that it cannot be rewritten.
  const Case cases[] = {
      {"a snapshot replaced", [](auto& t) { t.envelope.Metadata.Targets[0].SnapshotID = newID(); }, false},
      {"verification withdrawn", [](auto& t) {
         t.envelope.Metadata.Targets[1].Verified = false;
       },
       false},
      {"cleanup settled, failed", [](auto& t) {
         auto& m = t.envelope.Metadata;
         // The commas keep all three assignments inside the loop body, so they apply to each
         // target. CopyDiscarded has to be set along with the cleared flag, because a failed
         // record with a remaining copy is invalid.
         for (auto& f : m.Targets) f.CleanupPending = false, f.CopyDiscarded = true, f.State = "failed";
         m.State = "failed";
         m.ErrorCode = "batch_publication_interrupted";
         m.FinishedAt = now();
       },
       true},
      {"the settled task written again", [](auto& t) { t.envelope.CancelRequested = true; }, false},
  };
  int64_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Kept to prove that a refused change leaves the row's update time alone. Together with the
    // audit count, which rises by one per accepted change, this shows that row and audit move
    // together.
    const std::string before = text("SELECT updated_at FROM cookie_batch_publication_jobs");
    auto r = changeBatchPublicationTask(*store, e.Metadata.ID, "cookies_batch_publication_task_cancel",
                                        [&](batchPublicationTask& t) -> Result<void> {
                                          c.change(t);
                                          return {};
                                        });
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : codeOf(r.error()));
    if (!c.accepted) {
      EXPECT_EQ(codeOf(r.error()), invalid);
      EXPECT_EQ(text("SELECT updated_at FROM cookie_batch_publication_jobs"), before);
    } else {
      ++accepted;
      EXPECT_EQ(r->UpdatedAt, text("SELECT updated_at FROM cookie_batch_publication_jobs"));
    }
    EXPECT_EQ(auditCount(), audits + accepted);
  }
  EXPECT_EQ(text("SELECT state FROM cookie_batch_publication_jobs"), "failed");
}

TEST_F(BatchPublicationTaskTest, aStaleChangeTouchesNoRow) {
  auto e = running();
  insert(e);
  // The callback runs after the row was read and before it is written back. Changing updated_at on
  // the same connection makes the conditional update match no row, and the change must then report
  // an error instead of success without effect.
  auto r = store->withConnection([&](Database& db) {
    return changeBatchPublicationTaskOn(db, e.Metadata.ID, "cookies_batch_publication_task_fact",
                                        [&](batchPublicationTask&) -> Result<void> {
                                          // Another writer moves the row between the read and the update.
                                          return db.exec("UPDATE cookie_batch_publication_jobs SET updated_at='x'");
                                        });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), invalid);
}

TEST_F(BatchPublicationTaskTest, theGuardHoldsTheTargetsOfActiveTasksOnly) {
  auto active = running();
  insert(active);
  // The settled task names all three profiles and the running one just the first two. The third
  // profile is therefore covered by the settled task alone, which is what the check on it relies
  // on.
  auto done = succeeded(3);
  insert(done);
  const std::string held = "409 conflict 批量原环境发布与逐目标补偿任务或真实清理尚未退休";
  EXPECT_EQ(codeOf(guard(profiles[0].id).error()), held);
  EXPECT_EQ(codeOf(guard(profiles[1].id).error()), held);
  EXPECT_TRUE(guard(profiles[2].id)) << "a settled task holds nothing";
  EXPECT_TRUE(guard(profiles[0].id, active.Metadata.ID)) << "the excepted task passes";
  // The candidate level runs this one first.
  auto viaCandidate = store->withConnection(
      [&](Database& db) { return ensureNoPendingTargetTasksTx(db, profiles[1].id, TargetTaskLevel::stagedTrees); });
  EXPECT_EQ(codeOf(viaCandidate.error()), held);
}

// Adds real snapshots and the two startup steps to the record builders. validate() opens the rows
// and verifies the archives of active tasks, and recover() then settles what was left unfinished;
// tests call them in that order, as separate steps.
class BatchPublicationTaskStartupTest : public BatchPublicationTaskTest {
 protected:
  // A real pre-overwrite snapshot of target i under its planned id, recorded or not.
  void snapshot(batchPublicationTaskEnvelope& e, size_t i, bool record) {
    auto& f = e.Metadata.Targets[i];
    auto taken = createSnapshotWithID(Context::background(), root.path(), profiles[i],
                                      ProfileRuntimeVersion{"chrome", "120.0.6099.109", 1, "2024-01-01T00:00:00Z"},
                                      "before_cookie_batch_overwrite", f.PlannedSnapshotID);
    ASSERT_TRUE(taken) << codeOf(taken.error());
    if (!record) return;
    auto read = readSnapshotManifest(root.path(), f.ProfileID, f.PlannedSnapshotID);
    ASSERT_TRUE(read);
    // Recording copies what the disk now holds: the planned id becomes the actual one, and both
    // digests are read back from the manifest. The manifest digest is taken over its compact JSON,
    // so the file's own layout does not matter.
    f.SnapshotID = f.PlannedSnapshotID;
    f.ArchiveSHA256 = read->manifest.archiveSha256;
    std::string canonical = manifestCompactJSON(read->manifest);
    f.ManifestSHA256 = batchCookieSourceSHA(std::string_view(canonical));
  }
  Result<void> validate() { return validateBatchCookiePublicationArchives(*store, root.path()); }
  Result<void> recover() { return recoverBatchCookiePublicationTasks(*store, root.path()); }
};

TEST_F(BatchPublicationTaskStartupTest, unfinishedTasksSettleFromWhatTheirTargetsShow) {
  // Recovery observes the current tree and cookies of targets that have a backup, so each profile
  // needs a readable cookie store.
  for (const Profile& p : profiles) writeCookieStore(userData(p.id));
  struct Case {
    std::string label;
    std::function<batchPublicationTaskEnvelope()> make;
    std::string state, code;
    bool cleanup;
    bool preserved = false;
  };
  const Case cases[] = {
      {"queued, nothing on disk", [&] { return queued(); }, "failed", "batch_publication_interrupted", false},
      {"queued, cancel requested",
       [&] {
         auto e = queued();
         // The cancelling state and the request flag are set together, and recovery turns them
         // into a cancelled end with code request_cancelled. Without them the same queued record
         // ends as failed and interrupted.
         e.Metadata.State = "cancelling";
         e.CancelRequested = true;
         return e;
       },
       "cancelled", "request_cancelled", false},
      {"a snapshot crashed half-built",
       [&] {
         auto e = queued();
         e.Metadata.State = "running";
         auto dir = snapshotDirectory(root.path(), e.Metadata.Targets[0].ProfileID, e.Metadata.Targets[0].PlannedSnapshotID);
         // A half-built snapshot lies beside the finished one's place: for a directory ending in
         // /X the last component is cut off and /.pending-X put there. The fact has no SnapshotID
         // yet, so recovery can find this directory through the planned id alone.
         const std::string pending = dir->substr(0, dir->rfind('/')) + "/.pending-" + e.Metadata.Targets[0].PlannedSnapshotID;
         std::filesystem::create_directories(pending);
         std::ofstream(pending + "/part") << "x";
         return e;
       },
       "failed", "batch_publication_interrupted", false},
      {"a copy still beside the data",
       [&] {
         auto e = running();
         for (size_t i = 0; i < 2; ++i) snapshot(e, i, true);
         // Just the second target still has its copy on disk, yet the case expects CleanupPending
         // on both. One remaining copy holds the whole task, so the first target is not released
         // early.
         std::filesystem::create_directories(root.path() + "/profiles/" + e.Metadata.Targets[1].ProfileID +
                                             "/.restore-" + e.Metadata.Targets[1].CopyID);
         return e;
       },
       "cleanup_pending", "cookie_batch_publication_cleanup_pending", true},
      {"copies gone, originals untouched",
       [&] {
         auto e = running();
         for (size_t i = 0; i < 2; ++i) {
           snapshot(e, i, true);
           // Bound as they stand: nothing was published to them, so they are preserved.
           auto tree = cookiePublicationTree(Context::background(), userData(e.Input.Targets[i].profileId));
           auto cookies = inspectCookieClearFile(userData(e.Input.Targets[i].profileId));
           EXPECT_TRUE(tree && cookies);
           // Recovery compares the present tree and cookies with these bound digests. With hex64
           // they would differ and OriginalPreserved would stay false, as it does in the case
           // before; computed from the disk they match, and the original counts as preserved.
           e.Bindings[i].treeSHA256 = batchPublicationDigest(*tree);
           e.Input.Targets[i].cookieSHA256 = cookies->preview.sha256;
         }
         return e;
       },
       "failed", "batch_publication_interrupted", false, true},
      {"a publication attempted, not compensated",
       [&] {
         auto e = succeeded();
         // succeeded() is used for its resources and publication facts, then put back to running.
         // A running task has not ended, so its finish time is cleared as well.
         e.Metadata.State = "running";
         e.Metadata.FinishedAt.clear();
         for (size_t i = 0; i < 2; ++i) snapshot(e, i, true);
         // snapshot() has just replaced the digests in the facts. The resources must repeat them,
         // otherwise the record would be refused as inconsistent before recovery could look at it.
         for (size_t i = 0; i < 2; ++i) {
           auto& r = e.Resources[i];
           r.Backup.ID = e.Metadata.Targets[i].SnapshotID;
           r.Backup.ManifestSHA256 = e.Metadata.Targets[i].ManifestSHA256;
           r.Backup.ArchiveSHA256 = e.Metadata.Targets[i].ArchiveSHA256;
         }
         // The second target was attempted but not committed. It still needs cleanup: an attempt
         // that was not compensated is enough to keep the targets held.
         e.Metadata.Targets[1].PublicationCommitted = false;
         return e;
       },
       "cleanup_pending", "cookie_batch_publication_cleanup_pending", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM cookie_batch_publication_jobs");
    auto e = c.make();
    insert(e);
    ASSERT_TRUE(validate());
    auto r = recover();
    ASSERT_TRUE(r) << codeOf(r.error());
    auto after = stored(e.Metadata.ID);
    EXPECT_EQ(after.Metadata.State, c.state);
    EXPECT_EQ(after.Metadata.ErrorCode, c.code);
    // cleanup_pending is the one outcome here that does not end the task, so it carries no finish
    // time; failed and cancelled do.
    EXPECT_EQ(after.Metadata.FinishedAt.empty(), c.state == "cleanup_pending");
    for (size_t i = 0; i < after.Metadata.Targets.size(); ++i) {
      const auto& f = after.Metadata.Targets[i];
      EXPECT_EQ(f.CleanupPending, c.cleanup);
      EXPECT_EQ(f.OriginalPreserved, c.preserved);
      // A target that was never started keeps not_attempted, so the record does not claim that
      // work on it failed. A target in another state ends as failed.
      EXPECT_EQ(f.State, e.Metadata.Targets[i].State == "not_attempted" ? "not_attempted" : "failed");
      // Every target whose backup exists is observed, touched or not.
      if (!f.SnapshotID.empty()) {
        EXPECT_FALSE(f.CurrentTreeSHA256.empty());
      }
    }
    EXPECT_EQ(text("SELECT action FROM audit ORDER BY id DESC LIMIT 1"), "cookies_batch_publication_task_recovered");
    EXPECT_TRUE(ensureNoPendingSnapshotBuild(root.path(), profiles[0].id)) << "no half-built snapshot is left";
    // The profiles are shared by all cases, so backups and everything beside user-data are
    // removed. A leftover .restore- directory would otherwise be there for the next case to find.
    std::filesystem::remove_all(root.path() + "/backups");
    for (const Profile& p : profiles) {
      for (const auto& entry : std::filesystem::directory_iterator(root.path() + "/profiles/" + p.id)) {
        if (entry.path().filename() != "user-data") std::filesystem::remove_all(entry.path());
      }
    }
  }
}

TEST_F(BatchPublicationTaskStartupTest, onlyTheArchivesOfActiveTasksStopAStart) {
  for (const Profile& p : profiles) writeCookieStore(userData(p.id));
  auto damage = [&](const batchPublicationTaskFact& f) {
    auto read = readSnapshotManifest(root.path(), f.ProfileID, f.SnapshotID);
    ASSERT_TRUE(read);
    // Changes one byte and keeps the file length, so a check of the size alone would miss it. XOR
    // with a nonzero value always gives a different byte, whatever was there. The seek between get
    // and put is required when a stream switches from reading to writing.
    std::fstream archive(read->archivePath, std::ios::in | std::ios::out | std::ios::binary);
    archive.seekg(40);
    const char kept = static_cast<char>(archive.get());
    archive.seekp(40);
    archive.put(static_cast<char>(kept ^ 0x5a));
  };
  // A settled task whose archive was damaged after it ended does not stop the start.
  auto settled = running();
  for (size_t i = 0; i < 2; ++i) snapshot(settled, i, true);
  // Brings the facts into a settled shape: a failed task must have its copies discarded.
  for (auto& f : settled.Metadata.Targets) f.CopyDiscarded = true, f.State = "failed";
  settled.Metadata.State = "failed";
  settled.Metadata.ErrorCode = "batch_publication_interrupted";
  settled.Metadata.FinishedAt = settled.Metadata.UpdatedAt;
  insert(settled);
  damage(settled.Metadata.Targets[0]);
  ASSERT_TRUE(validate());
  ASSERT_TRUE(recover());
  // An active task whose archive was damaged does.
  exec("DELETE FROM cookie_batch_publication_jobs");
  std::filesystem::remove_all(root.path() + "/backups");
  auto active = running();
  for (size_t i = 0; i < 2; ++i) snapshot(active, i, true);
  insert(active);
  // Passing once with the intact archive shows that the refusal further down comes from the
  // damage.
  ASSERT_TRUE(validate());
  damage(active.Metadata.Targets[1]);
  auto validated = validate();
  ASSERT_FALSE(validated);
  EXPECT_EQ(codeOf(validated.error()), invalid);
  // Recovery is called although validation failed, to show that it refuses by itself. The row must
  // stay running, because settling it would release targets whose backup no longer verifies.
  auto recovered = recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(codeOf(recovered.error()), invalid);
  EXPECT_EQ(text("SELECT state FROM cookie_batch_publication_jobs"), "running");
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Adds the service that arms and runs tasks. The usual order is created(), arm(), run with the
// armed context, then release(); tests leave out or repeat a step to check the refusals.
class BatchPublicationTaskWorkerTest : public BatchPublicationTaskTest {
 public:
  void SetUp() override {
    BatchPublicationTaskTest::SetUp();
    tasks = std::make_unique<BatchPublicationTaskService>(*manager);
  }
  void TearDown() override {
    // The service was built on the manager, so it has to go before the base teardown takes the
    // manager's surroundings apart.
    tasks.reset();
    BatchPublicationTaskTest::TearDown();
  }
  // A task created now through the store, queued.
  std::string created() {
    auto in = input(2);
    auto r = createBatchPublicationTaskAt(*store, root.path(), newID(), 0, in);
    EXPECT_TRUE(r) << (r ? "" : codeOf(r.error()));
    return in.OperationID;
  }
  // Registration requires manager->mu, and the lock ends with this call, so the later run and
  // release happen without it. The caller keeps the returned value: its ctx carries the task's
  // deadline, and release() ends the registration.
  Result<batchPublicationArmed> arm(const std::string& id, const Context& parent = Context::background()) {
    std::lock_guard lock(manager->mu);
    return tasks->registerBatchPublicationTaskLocked(parent, id);
  }
  std::string state(const std::string& id) {
    return text("SELECT state FROM cookie_batch_publication_jobs WHERE id=?", {id});
  }
  std::unique_ptr<BatchPublicationTaskService> tasks;
};

TEST_F(BatchPublicationTaskWorkerTest, aTaskIsArmedOnceInsideItsWindow) {
  const std::string id = created();
  auto armed = arm(id);
  ASSERT_TRUE(armed) << codeOf(armed.error());
  EXPECT_TRUE(armed->ctx.deadline().has_value());
  // The first registration is still held, so a second one is refused even though the row is queued
  // and inside its window.
  EXPECT_EQ(codeOf(arm(id).error()), invalid) << "armed at most once at a time";
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(tasks->registeredLocked(id));
  }
  armed->release();
  {
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(tasks->registeredLocked(id));
  }
  // Past its window a queued row is closed as cancelled.
  exec("DELETE FROM cookie_batch_publication_jobs");
  auto late = queued(1);
  late.Metadata.CreatedAt = "2020-01-01T00:00:00Z";
  late.Metadata.UpdatedAt = "2020-01-01T00:00:01Z";
  late.Metadata.ExpiresAt = "2020-01-01T00:02:00Z";
  // Sealed by the checking path, which shows that a record whose window closed long ago is still a
  // valid record. The refusal therefore comes from arming it, and arming also closes the row as
  // cancelled so that it does not hold its targets.
  insert(late, sealBatchPublicationTask(late).value());
  auto refused = arm(late.Metadata.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "408 request_cancelled 启动请求已取消，环境未继续启动");
  EXPECT_EQ(state(late.Metadata.ID), "cancelled");
}

TEST_F(BatchPublicationTaskWorkerTest, aWorkerWithoutItsPhasesFailsTheTaskAndTouchesNoTarget) {
  const std::string id = created();
  auto armed = arm(id);
  ASSERT_TRUE(armed);
  // A context without the task's deadline is refused, nothing written.
  const std::string before = text("SELECT updated_at FROM cookie_batch_publication_jobs WHERE id=?", {id});
  // The background context has no deadline, so work under it would not stop at the end of the
  // task's window. The call is refused before the row is marked as started, and the unchanged
  // update time confirms it.
  EXPECT_EQ(codeOf(tasks->runBatchPublicationTaskFromSource(Context::background(), id).error()), invalid);
  EXPECT_EQ(text("SELECT updated_at FROM cookie_batch_publication_jobs WHERE id=?", {id}), before);
  // No phases were set in this test, so the run has nothing to carry out. It marks the task
  // started, gets a contract error and settles the row as failed, which frees its targets again.
  auto run = tasks->runBatchPublicationTaskFromSource(armed->ctx, id);
  ASSERT_FALSE(run);
  EXPECT_EQ(findApiError(run.error())->Code, "cookie_batch_publication_contract_invalid");
  armed->release();
  auto e = stored(id);
  EXPECT_EQ(e.Metadata.State, "failed");
  EXPECT_EQ(e.Metadata.ErrorCode, "cookie_batch_publication_failed");
  EXPECT_FALSE(e.Metadata.FinishedAt.empty());
  EXPECT_TRUE(guard(profiles[0].id)) << "a failed task holds nothing";
  // The inner query orders by id before the names are joined, so the text shows the sequence of
  // events. One entry each for queued, started and finished also shows that the refused call above
  // left no audit row.
  EXPECT_EQ(text("SELECT group_concat(action) FROM (SELECT action FROM audit WHERE entity_id=? ORDER BY id)", {id}),
            "cookies_batch_candidate_task_queued,cookies_batch_publication_task_started,"
            "cookies_batch_publication_task_finished");
}

TEST_F(BatchPublicationTaskWorkerTest, aCancelEndsARunningTaskAndLeavesASettledOneUnwritten) {
  const std::string id = created();
  auto armed = arm(id);
  ASSERT_TRUE(armed);
  std::optional<std::string> strictAfterCancel, relaxedAfterCancel;
  // The phases cancel their own task midway. The row they receive was read before the start and
  // still says queued, while the stored row is already running; the cancel therefore gives
  // cancelling and leaves the final state to the run.
  tasks->setPhases([&](const Context& ctx, const batchPublicationTask& row, const auto& check, const auto&) {
    EXPECT_EQ(row.envelope.Metadata.State, "queued");
    EXPECT_TRUE(check(true));
    auto cancelled = tasks->cancelBatchPublicationTask(id);
    EXPECT_TRUE(cancelled && cancelled->State == "cancelling");
    EXPECT_TRUE(ctx.done()) << "the cancel ends the task context";
    // The strict check refuses once a cancel is recorded and stops new work. The relaxed one still
    // passes, because undoing work that has already touched a target must remain possible after a
    // cancel.
    auto strict = check(true);
    strictAfterCancel = strict ? "passed" : codeOf(strict.error());
    auto relaxed = check(false);
    relaxedAfterCancel = relaxed ? "passed" : codeOf(relaxed.error());
    return BatchPublicationTaskService::phaseOutcome{false, batchPublicationCancelRefusal()};
  });
  (void)tasks->runBatchPublicationTaskFromSource(armed->ctx, id);
  armed->release();
  EXPECT_EQ(strictAfterCancel, "408 request_cancelled 启动请求已取消，环境未继续启动");
  EXPECT_EQ(relaxedAfterCancel, "passed") << "compensation still passes";
  auto e = stored(id);
  EXPECT_EQ(e.Metadata.State, "cancelled");
  EXPECT_EQ(e.Metadata.ErrorCode, "request_cancelled");
  // A cancel of the settled task answers its facts and writes nothing.
  const int64_t audits = auditCount();
  auto again = tasks->cancelBatchPublicationTask(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UpdatedAt, e.Metadata.UpdatedAt);
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(BatchPublicationTaskWorkerTest, aQueuedTaskCancelledOrStartedWhileClosingEndsCancelled) {
  const std::string queuedId = created();
  // No worker has started, so there is nobody to finish the task later. The cancel writes the
  // final state and the finish time at once, unlike the cancel of a running task.
  auto cancelled = tasks->cancelBatchPublicationTask(queuedId);
  ASSERT_TRUE(cancelled) << codeOf(cancelled.error());
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_FALSE(cancelled->FinishedAt.empty());

  exec("DELETE FROM cookie_batch_publication_jobs");
  const std::string id = created();
  auto armed = arm(id);
  ASSERT_TRUE(armed);
  {
    std::lock_guard lock(manager->mu);
    // Simulates a manager that begins to shut down between arming and running. The flag is written
    // under the lock like the manager's other shared state, and reset below before the teardown.
    manager->closing = true;
  }
  auto run = tasks->runBatchPublicationTaskFromSource(armed->ctx, id);
  {
    std::lock_guard lock(manager->mu);
    manager->closing = false;
  }
  armed->release();
  // Closing is not reported as an error of the run: the call succeeds and returns metadata that
  // already says cancelled.
  ASSERT_TRUE(run) << codeOf(run.error());
  EXPECT_EQ(run->State, "cancelled");
  EXPECT_EQ(state(id), "cancelled");
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Adds a complete contract binding, built from the same input as the tasks so that request, source
// and targets agree. Cases then change one part of it.
class BatchPublicationContractTest : public BatchPublicationTaskTest {
 public:
  // A binding of two targets whose window opened at created.
  batchPublicationBinding binding(int64_t created) const {
    batchPublicationBinding b;
    auto& w = b.value;
    auto in = input(2);
    w.Root = root.path();
    w.Request = {std::string(batchPublicationRequestFormat), 1, in.OperationID, in.SourceSHA256,
                 in.Strategy, in.MissingAttributes, in.RecoveryModel, true, true, true};
    w.ContainerFormat = in.ContainerFormat;
    w.SourceName = in.SourceName;
    w.Source = in.Source;
    for (const auto& t : in.Targets) {
      batchPublicationTargetBinding r;
      r.Target = t;
      const std::string base = root.path() + "/profiles/" + t.profileId;
      r.Original = {hex64, "chrome", 1, base + "/user-data", "/usr/lib/chromium/chromium", hex64, hex64, t.cookieSHA256};
      r.Backup = {newID(), std::string(batchPublicationBackupSource), hex64, hex64, hex64, t.cookieSHA256};
      const std::string copy = newID();
      r.Candidate = {copy, base + "/.restore-" + copy, hex64, hex64, hex64, 1, std::string(batchPublicationVerification)};
      w.Targets.push_back(r);
    }
    w.Created = created;
    // The window is exactly 120 seconds, as for the task record; 119 and 121 are both refused
    // below.
    w.Expires = created + 120;
    return b;
  }
  static int64_t unixNow() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(BatchPublicationContractTest, aBindingHoldsOnlyInsideItsWindowAndWithDistinctTargets) {
  // Opens the window ten seconds ago, so about 110 seconds remain and a slow run does not let it
  // expire.
  const int64_t t = unixNow() - 10;
  struct Case {
    std::string label;
    std::function<void(batchPublicationBindingWire&, int64_t&)> change;
    bool valid;
  };
  // The time cases probe the edges. The last permitted expiry is 253402300799, the final second of
  // the year 9999, so the latest creation is 120 less, 253402300679; one second later is refused.
  // The expiry itself lies outside the window, so now must be smaller than it.
  const Case cases[] = {
      {"as bound", [](auto&, int64_t&) {}, true},
      {"created 0", [](auto& w, int64_t& now) { w.Created = 0, w.Expires = 120, now = 60; }, false},
      {"created at the last second",
       [](auto& w, int64_t& now) {
         // Cookies of the container must outlive the binding's present time.
         w.Source = zipOf(2, "253402300799");
         w.Request.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(w.Source));
         w.Created = 253402300679, w.Expires = 253402300799, now = 253402300700;
       },
       true},
      {"created a second later",
       [](auto& w, int64_t& now) { w.Created = 253402300680, w.Expires = 253402300800, now = 253402300700; }, false},
      {"now at the expiry", [](auto& w, int64_t& now) { now = w.Expires; }, false},
      {"expiry 119 s after", [](auto& w, int64_t&) { w.Expires = w.Created + 119; }, false},
      {"expiry 121 s after", [](auto& w, int64_t&) { w.Expires = w.Created + 121; }, false},
      {"root with a trailing separator", [](auto& w, int64_t&) { w.Root += "/"; }, false},
      {"root with a dot", [](auto& w, int64_t&) { w.Root += "/."; }, false},
      {"two targets of one profile",
       [](auto& w, int64_t&) { w.Targets[1].Target.profileId = w.Targets[0].Target.profileId; }, false},
      {"two targets of one backup", [](auto& w, int64_t&) { w.Targets[1].Backup.ID = w.Targets[0].Backup.ID; }, false},
      {"two targets of one candidate", [](auto& w, int64_t&) {
         // The directory is rebuilt from the new id so that the two still agree. What is left to
         // refuse is the id shared by two candidates.
         w.Targets[1].Candidate.ID = w.Targets[0].Candidate.ID;
         w.Targets[1].Candidate.Directory = w.Root + "/profiles/" + w.Targets[1].Target.profileId + "/.restore-" +
                                            w.Targets[1].Candidate.ID;
       },
       false},
      {"a candidate named as the other target's backup", [](auto& w, int64_t&) {
         // Ids are compared among backups, among candidates and within one target. A candidate
         // that shares its id with the backup of another target is accepted; the next case shows
         // that sharing it with its own backup is not.
         w.Targets[1].Candidate.ID = w.Targets[0].Backup.ID;
         w.Targets[1].Candidate.Directory = w.Root + "/profiles/" + w.Targets[1].Target.profileId + "/.restore-" +
                                            w.Targets[1].Candidate.ID;
       },
       true},
      {"a candidate named as its own backup", [](auto& w, int64_t&) {
         w.Targets[1].Candidate.ID = w.Targets[1].Backup.ID;
         w.Targets[1].Candidate.Directory = w.Root + "/profiles/" + w.Targets[1].Target.profileId + "/.restore-" +
                                            w.Targets[1].Candidate.ID;
       },
       false},
      {"one target fewer than files", [](auto& w, int64_t&) { w.Targets.pop_back(); }, false},
      {"a record count other than the file's", [](auto& w, int64_t&) { w.Targets[0].Candidate.Records = 2; }, false},
  };
  for (const Case& c : cases) {
    auto b = binding(t);
    int64_t now = unixNow();
    c.change(b.value, now);
    EXPECT_EQ(batchPublicationBindingValid(Context::background(), now, b.value), c.valid) << c.label;
  }
  // The binding holds the uploaded source and the target paths, so its general encoding gives
  // nothing away: it writes an empty object.
  EXPECT_EQ(json::write(json::toValue(binding(t))), "{}");
}

TEST_F(BatchPublicationContractTest, aPermitIsTakenOnceByItsManagerAndOpensOnlyAgainstItsBinding) {
  auto b = binding(unixNow() - 5);
  auto permit = sealBatchPublicationContract(Context::background(), *manager, unixNow(), b);
  ASSERT_TRUE(permit) << codeOf(permit.error());
  Manager other(*store, root.path());
  // The second manager has the same store and root and is still refused, so the permit belongs to
  // one manager object. The refused attempt does not use the permit up, as the owner's take that
  // follows shows.
  EXPECT_FALSE((*permit)->take(Context::background(), other)) << "another manager";
  auto taken = (*permit)->take(Context::background(), *manager);
  ASSERT_TRUE(taken) << "the owner can still take it";
  EXPECT_FALSE((*permit)->take(Context::background(), *manager)) << "once";
  // The span only points into taken's buffer, so taken has to live as long as the span is used
  // below.
  const std::span<const uint8_t> sealed(taken->cipher.data(), taken->cipher.size());
  auto opened = openBatchPublicationContract(Context::background(), sealed, taken->id, unixNow(), b);
  ASSERT_TRUE(opened) << codeOf(opened.error());
  EXPECT_EQ(opened->expiresUnix, b.value.Expires);
  EXPECT_TRUE(opened->binding == b.value);
  auto changed = b;
  // Changes one digest of one target and leaves the rest alone. Opening compares the whole sealed
  // binding with the expected one, so even this is refused.
  changed.value.Targets[1].Candidate.ObservationSHA256 = std::string(64, 'e');
  EXPECT_FALSE(openBatchPublicationContract(Context::background(), sealed, taken->id, unixNow(), changed));
  EXPECT_FALSE(openBatchPublicationContract(Context::background(), sealed, newID(), unixNow(), b));
  EXPECT_FALSE(openBatchPublicationContract(Context::background(), {}, taken->id, unixNow(), b));
  const std::vector<uint8_t> oversized(31522817, 1);
  EXPECT_FALSE(openBatchPublicationContract(Context::background(), oversized, taken->id, unixNow(), b));
  // Sealed by a manager of another root: refused.
  Manager elsewhere(*store, root.path() + "/other");
  EXPECT_FALSE(sealBatchPublicationContract(Context::background(), elsewhere, unixNow(), b));
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

TEST_F(BatchPublicationTaskStartupTest, aTaskARecoveryCoversIsLeftToIt) {
  auto e = queued();
  e.Metadata.State = "running";
  insert(e);
  // The recovery row shares just the profile with the publication task; its own ids are new and
  // its receipt is a single byte. While it is active, recovery of publication tasks succeeds but
  // leaves the covered row untouched, so two procedures do not settle the same target.
  exec("INSERT INTO cookie_batch_recovery_jobs(" + std::string(batchTaskColumns) +
           ") VALUES(?,?,?,'cleanup_pending','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',x'01',"
           "'internal_cookie_batch_original_recovery_task')",
       {newID(), newID(), profiles[0].id});
  const std::string before = text("SELECT updated_at FROM cookie_batch_publication_jobs");
  ASSERT_TRUE(recover());
  EXPECT_EQ(text("SELECT state FROM cookie_batch_publication_jobs"), "running");
  EXPECT_EQ(text("SELECT updated_at FROM cookie_batch_publication_jobs"), before);
}

TEST_F(BatchPublicationTaskWorkerTest, theDataGateReservesATargetOnlyForAnArmedTask) {
  const std::string id = created();
  // The reservation is made for a named task and needs manager->mu. It succeeds while that task is
  // armed and fails before arming and after release, although the row in the store is the same
  // each time.
  auto reserve = [&] {
    std::lock_guard lock(manager->mu);
    return manager->reserveSnapshotDataForCandidateTaskLocked(profiles[0].id, id);
  };
  EXPECT_FALSE(reserve()) << "not armed";
  auto armed = arm(id);
  ASSERT_TRUE(armed);
  auto held = reserve();
  ASSERT_TRUE(held) << codeOf(held.error()) << ": its own active row passes the guard chain";
  // The data reservation is given back before the registration it depended on.
  held->release();
  armed->release();
  EXPECT_FALSE(reserve()) << "released";
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

TEST_F(BatchPublicationTaskWorkerTest, theSealingMeasureBoundsExecutablesByWhatThisManagerTrusts) {
  // A target can be bound to a trusted browser only, so the bound must cover the longest of their
  // paths. One that was too small would let in a task whose record might later not seal.
  for (const Browser& b : manager->browsers) EXPECT_GE(tasks->executableBound(), b.Path.size());
  EXPECT_GE(tasks->executableBound(), root.path().size() + 9 + 255 + 7);
  // The measure works on the input alone, so the profile ids need not exist in the store. That
  // allows up to a hundred targets although the fixture has three profiles. The source is rebuilt
  // with n files to keep one file per target.
  auto many = [&](int n) {
    batchPublicationTaskInputWire in = input(1);
    in.Source = zipOf(n);
    in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
    in.Targets.clear();
    for (int i = 1; i <= n; ++i) in.Targets.push_back({i, newID(), "2024-01-01T00:00:00Z", "120.0.6099.109", hex64});
    return in;
  };
  // Counts upwards until the first size that no longer seals, so fits ends as the last size that
  // did; if 41 were refused, it would be 40. The limit of 100 ends the loop even when nothing is
  // refused, and the check below would then fail.
  int fits = 0;
  while (fits < 100 && batchPublicationInputSealable(root.path(), many(fits + 1), tasks->executableBound())) ++fits;
  EXPECT_GE(fits, 30) << "thirty small targets seal, nested";
  EXPECT_LT(fits, 100) << "a hundred do not";
  std::printf("targets of one small file each that seal, nested: %d\n", fits);
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

TEST_F(BatchPublicationTaskWorkerTest, candidateReportsMoveTheFactsAndAnUnwritableEndKeepsTheTargetsBusy) {
  const std::string id = created();
  auto armed = arm(id);
  ASSERT_TRUE(armed);
  // Gives the first profile's user data a file, so the snapshot taken in the phases has something
  // to hold.
  put(userData(profiles[0].id) + "/Default/Preferences", "{}");
  std::vector<std::string> steps;
  // Results are collected as text and compared as one list after the run. A difference then shows
  // the whole sequence, which matters because each report depends on the facts left by the one
  // before.
  auto note = [&](const std::string& label, const Result<void>& r) {
    steps.push_back(label + ": " + (r ? std::string("ok") : codeOf(r.error())));
  };
  tasks->setPhases([&](const Context&, const batchPublicationTask& row, const auto&, const auto&) {
    const auto& in = row.envelope.Input;
    std::vector<batchCookieBackupBinding> bindings;
    for (const auto& t : in.Targets) bindings.push_back(bindingFor(row.envelope, t));
    auto bound = tasks->recordBound(id, bindings);
    note("bound", bound ? Result<void>{} : Result<void>(fail(bound.error())));
    // Bindings are recorded once per task. The same list a second time is refused, so what the
    // backups were bound to cannot be replaced while work is under way.
    auto again = tasks->recordBound(id, bindings);
    note("bound again", again ? Result<void>{} : Result<void>(fail(again.error())));
    const std::string planned = row.envelope.Metadata.Targets[0].PlannedSnapshotID;
    note("before_snapshot", tasks->recordCandidateFact(id, "before_snapshot", 0, "", {}));
    note("after_snapshot, another id", tasks->recordCandidateFact(id, "after_snapshot", 0, "", {newID()}));
    // The snapshot has to exist before it is reported, under exactly the planned id; a different
    // id was refused just above. The report then adds the archive digest that the end of this test
    // looks for.
    auto taken = createSnapshotWithID(Context::background(), root.path(), profiles[0],
                                      ProfileRuntimeVersion{"chrome", "120.0.6099.109", 1, "2024-01-01T00:00:00Z"},
                                      "before_cookie_batch_overwrite", planned);
    EXPECT_TRUE(taken);
    note("after_snapshot", tasks->recordCandidateFact(id, "after_snapshot", 0, "", {planned}));
    const int64_t audits = auditCount();
    // Index -1 reports on the batch as a whole and changes no target's fact, so it is accepted
    // without a write. Index 2 is refused because two targets have the indices 0 and 1.
    note("index -1", tasks->recordCandidateFact(id, "all_planned", -1, "", {}));
    EXPECT_EQ(auditCount(), audits) << "nothing written";
    note("index out of range", tasks->recordCandidateFact(id, "target_planned", 2, "", {}));
    const std::string copy = newID();
    note("after_copy_created",
         tasks->recordCandidateFact(id, "after_copy_created", 0, root.path() + "/profiles/p/.restore-" + copy, {}));
    EXPECT_EQ(stored(id).Metadata.Targets[0].CopyID, copy);
    (void)tasks->cancelBatchPublicationTask(id);
    // After a cancel no new target may be started, so the report for the second one gets the
    // cancel refusal and the phases end with the same error.
    note("before_snapshot after a cancel", tasks->recordCandidateFact(id, "before_snapshot", 1, "", {}));
    return BatchPublicationTaskService::phaseOutcome{false, batchPublicationCancelRefusal()};
  });
  auto run = tasks->runBatchPublicationTaskFromSource(armed->ctx, id);
  armed->release();
  const std::vector<std::string> expected = {
      "bound: ok",
      "bound again: " + invalid,
      "before_snapshot: ok",
      "after_snapshot, another id: " + invalid,
      "after_snapshot: ok",
      "index -1: ok",
      "index out of range: " + invalid,
      "after_copy_created: ok",
      "before_snapshot after a cancel: 408 request_cancelled 启动请求已取消，环境未继续启动",
  };
  EXPECT_EQ(steps, expected);
  auto e = stored(id);
  // The refused and the ignored reports left no trace: the first target stands where the last
  // accepted report put it.
  EXPECT_EQ(e.Metadata.Targets[0].State, "copy_created");
  EXPECT_FALSE(e.Metadata.Targets[0].ArchiveSHA256.empty());
  // A copy that was never discarded cannot be written as a settled end: the row stays as it
  // was and the targets stay busy until the next start settles it.
  ASSERT_FALSE(run);
  EXPECT_EQ(codeOf(run.error()),
            "500 cookie_batch_publication_task_pending 最终受保护发布事实未提交；全部目标门禁及真实归档保持");
  // The run wanted to end the task as cancelled, but the recorded copy was never discarded and
  // such a record is invalid. The row therefore keeps the cancelling state written by the cancel.
  EXPECT_EQ(e.Metadata.State, "cancelling");
  // The armed registration was released above, yet both targets are still busy. The hold comes
  // from the end that could not be written, and it covers the second target too, although no work
  // on it was ever accepted.
  std::lock_guard lock(manager->mu);
  EXPECT_TRUE(manager->dataBusyLocked(profiles[0].id));
  EXPECT_TRUE(manager->dataBusyLocked(profiles[1].id));
}

}  // namespace
}  // namespace halvestra
