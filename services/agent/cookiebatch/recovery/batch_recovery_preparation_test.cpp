/*
 * Drives the recovery preparation over two Chromium profiles with real cookie stores, encrypted
 * snapshots and a sealed parent row, and checks what it proves, refuses and releases. SetUp builds
 * the profiles and measures them into a parent record; a test then edits the disk, the database,
 * the manager or that record and calls prepare. Work that needs a live preparation runs inside the
 * ready step, because the preparation is retired once that step returns. There insertAndStart adds
 * the recovery row that the dispatch and supersession tests build on. The member stored keeps the
 * parent last written, and some edits and undos start from it, so their order matters.
 */
#include "cookiebatch/recovery/batch_recovery_preparation.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "browsers/browser_trust.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/store/cookie_database.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "profiledata/profiledata_test_support.h"
#include "tests/support/batch_recovery_rows.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace testing::recoveryrows;

// Flattens an error to one comparable string. An apiError gives status, code and message joined by
// spaces, a StartupError its code alone, and anything else its plain message, so a comparison with
// refusal also fails when the error has the wrong kind.
std::string codeOf(const Error& e) {
  if (const apiError* a = findApiError(e)) return std::to_string(a->Status) + " " + a->Code + " " + a->Message;
  if (const StartupError* s = findStartupError(e)) return s->Code;
  return e.message();
}

// The form codeOf gives an apiError with status 422, so the status, the code and the message text
// are compared together. Changing the wording of the intent error means changing this string too.
const std::string refusal = "422 cookie_batch_recovery_intent_invalid 批量发布清理恢复意图无效；请保留原数据、备份与全部目标门禁";

// Drops and recreates the table, so it can run again over an existing store, as the published-tree
// test does to get a new digest. The value is pasted into the SQL text and must not contain a
// single quote. A failed ASSERT returns from this function, not from the test that called it.
void writeCookieStore(const std::string& userData, const std::string& value) {
  fs::create_directories(userData + "/Default");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((userData + "/Default/Cookies").c_str(), &db), SQLITE_OK);
  const std::string sql =
      "DROP TABLE IF EXISTS cookies;"
      "CREATE TABLE cookies(host_key TEXT,name TEXT,value TEXT,encrypted_value BLOB,is_persistent INTEGER,"
      "has_expires INTEGER,expires_utc INTEGER,top_frame_site_key TEXT);"
      "INSERT INTO cookies VALUES('.example.com','n','" + value + "',x'00',1,1,13500000000000000,'');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Two "chrome" profiles on Debian's Chromium, each backed up before a publication that failed
// with its first target published and not compensated; the parent row is the publication
// family's own record of what the candidate phase measured on them.
class BatchRecoveryPreparationTest : public ProfileDataTest {
 protected:
  static void SetUpTestSuite() {
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    ASSERT_TRUE(proven) << proven.error().message();
    // Kept behind static pointers because the suite proves the browser and hashes its executable
    // once for its tests. If an ASSERT here fails, the pointers not yet set stay null, which the
    // deletes in TearDownTestSuite accept.
    chromium = new Browser(*proven);
    auto held = holdBrowserExecutable(chromium->Path);
    ASSERT_TRUE(held);
    auto digest = currentCookieExecutableDigest(**held);
    ASSERT_TRUE(digest);
    executableSHA = new std::string(*digest);
  }
  static void TearDownTestSuite() {
    delete chromium;
    delete executableSHA;
  }

  void SetUp() override {
    ProfileDataTest::SetUp();
    installBatchCookieTaskFamily();
    installBatchCookiePublicationFamily();
    installBatchRecoveryFamily();
    service = std::make_unique<BatchRecoveryService>(*manager);
    for (int i = 0; i < 2; ++i) {
      Profile p = createProfile("chrome");
      setRuntime(p.id, "chrome", chromium->Version);
      ids.push_back(p.id);
      const std::string ud = userData(p.id);
      // The values differ, "original 0" and "original 1", so the two stores have different
      // contents and a mix-up of the targets would show in their cookie digests.
      writeCookieStore(ud, "original " + std::to_string(i));
      put(ud + "/Last Version", chromium->Version);
      put(ud + "/Default/Preferences", "{}");
    }
    // Has to come last: makeParent snapshots the profiles, reads their rows and hashes their
    // directories, so a file or runtime version written after it would no longer match the record.
    writeParent(makeParent());
  }
  void TearDown() override {
    installTargetTaskTest(TargetTaskLevel::publishedTargets, {});
    // The service was built on *manager, so it goes before the base class takes the fixture down.
    service.reset();
    ProfileDataTest::TearDown();
  }

  // Hashes the JSON of the profile as it was read back from the store, so a change to an encoded
  // field, such as updatedAt, gives another digest.
  static std::string profileSHA(const Profile& p) {
    return batchCookieSourceSHA(std::string_view(json::write(json::toValue(p))));
  }
  std::string treeSHA(const std::string& dir) {
    auto tree = cookiePublicationTree(Context(), dir);
    EXPECT_TRUE(tree);
    return tree ? batchPublicationDigest(*tree) : "";
  }
  std::string cookieSHA(const std::string& dir) {
    auto c = inspectCookieClearFile(dir);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? c->preview.sha256 : "";
  }

  // The parent record over the targets as they are now, each backed up now.
  PubEnvelope makeParent() {
    // The snapshots come before the record because the record refers to them. The id is chosen
    // first, the snapshot is created under it, and both digests are then taken from the manifest
    // read back from disk.
    ParentSnapshot snaps[2];
    for (int i = 0; i < 2; ++i) {
      auto p = getProfile(*store, ids[i]);
      auto rv = profileRuntimeVersion(*store, ids[i]);
      EXPECT_TRUE(p && rv && *rv);
      snaps[i].id = newID();
      auto snap = createSnapshotWithID(Context(), root.path(), *p, *rv, "before_cookie_batch_overwrite", snaps[i].id);
      EXPECT_TRUE(snap) << (snap ? "" : snap.error().message());
      auto read = readSnapshotManifest(root.path(), ids[i], snaps[i].id);
      EXPECT_TRUE(read);
      snaps[i].archiveSHA = read->manifest.archiveSha256;
      snaps[i].manifestSHA = batchCandidateManifestSHA256(read->manifest);
    }
    PubEnvelope e = failedParent(root.path(), parentId, newID(), ids[0], ids[1], snaps);
    // failedParent supplies the shape of the record; this loop replaces its values with what is
    // measured now. The same target, tree digest and cookie digest go into the input, the binding,
    // the resource's original and its backup, so a value changed in one of these places has to be
    // changed in the others to keep the record consistent.
    for (int i = 0; i < 2; ++i) {
      auto p = getProfile(*store, ids[i]);
      auto rv = profileRuntimeVersion(*store, ids[i]);
      const std::string dir = userData(ids[i]), tree = treeSHA(dir), cookie = cookieSHA(dir);
      const batchCookieTarget t{p->number, p->id, p->updatedAt, chromium->Version, cookie};
      e.Input.Targets[i] = t;
      batchCookieBackupBinding& b = e.Bindings[i];
      b.profileSHA256 = profileSHA(*p);
      b.runtime = *rv;
      b.directory = dir;
      b.browser = *chromium;
      b.executableSHA256 = *executableSHA;
      b.treeSHA256 = tree;
      batchPublicationTargetBinding& r = e.Resources[i];
      r.Target = t;
      r.Original = {b.profileSHA256, "chrome", 1, dir, chromium->Path, *executableSHA, tree, cookie};
      r.Backup.TreeSHA256 = tree;
      r.Backup.CookieSHA256 = cookie;
    }
    // The candidate phase proved every target across a restart before anything was published.
    batchPublicationTaskFact& f = e.Metadata.Targets[1];
    f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
    e.Metadata.ProfileID = ids[0];
    return e;
  }

  // Validates the record, encodes it as JSON, seals that text and replaces the row. The plain
  // columns are copied from the same metadata as the sealed receipt, so the two agree. Deleting
  // first lets a test write the same parent id repeatedly.
  void writeParent(const PubEnvelope& p) {
    EXPECT_TRUE(batchPublicationTaskValid(p));
    const std::string text = json::write(json::toValue(p));
    auto sealed =
        secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    const auto& m = p.Metadata;
    exec("DELETE FROM cookie_batch_publication_jobs WHERE id=?", {m.ID});
    exec("INSERT INTO cookie_batch_publication_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
         "scope) VALUES(?,?,?,?,?,?,?,?)",
         {m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, *sealed, p.Scope});
    // Becomes the starting point of later edits. A test that needs the earlier record after
    // another write must copy it first, as the last test does with failed.
    stored = p;
  }

  // The final flag follows the action: true for restore_original_per_target and false for another
  // action. prepare relies on the default, so the cleanup-only case is made by editing a live
  // preparation instead.
  std::string request(const std::string& op, const std::string& action = "restore_original_per_target") {
    batchRecoveryRequestWire r{"halvestra.cookie-batch-recovery-intent-request", 1, parentId, op, action, true,
                               action == "restore_original_per_target"};
    return json::write(json::toValue(r));
  }

  Result<batchRecoveryPreparationResult> prepare(const std::string& op, const batchRecoveryReadyStep& ready = nullptr,
                                                 const Context& ctx = Context(),
                                                 const batchRecoveryCreation* creation = nullptr) {
    return service->prepareBatchCookieRecoveryChecked(ctx, request(op), ready, creation);
  }

  bool busy(const std::string& id) {
    std::lock_guard lock(manager->mu);
    return manager->dataBusyLocked(id);
  }
  void expectNothingHeld(const std::string& label) {
    // busy locks mu for itself, so this loop runs before the function takes the lock for the other
    // two checks. Together they cover the gate of both profiles, the registered tasks and the
    // service's filed preparations, which are the places a retirement has to clear.
    for (const auto& id : ids) EXPECT_FALSE(busy(id)) << label;
    std::lock_guard lock(manager->mu);
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u) << label;
    EXPECT_FALSE(service->preparationsFiledLocked()) << label;
  }
  std::string restoreParentDir(size_t i) { return root.path() + "/profiles/" + ids[i]; }

  // In a ready step: the queued row of the preparation, started as its worker starts it.
  Result<void> insertAndStart(batchRecoveryPreparation& p, std::string& taskId) {
    taskId = newID();
    {
      // The insert expects the manager's mu to be held, and the inner block gives the lock back
      // before the row is started. Passing supersedesTaskID lets the insert rewrite the earlier
      // recovery as superseded.
      std::lock_guard lock(manager->mu);
      auto inserted = insertBatchRecoveryTaskLocked(*manager, p.binding, newID(), taskId, p.supersedesTaskID);
      if (!inserted) return fail(inserted.error());
    }
    // The guards make an exception for the row named here. Without it, a later check or dispatch
    // on this preparation would meet its own row as if it were another recovery.
    p.recoveryTaskID = taskId;
    auto started = startBatchRecoveryTask(*store, taskId);
    if (!started) return fail(started.error());
    return {};
  }

  static inline Browser* chromium = nullptr;
  static inline std::string* executableSHA = nullptr;
  std::unique_ptr<BatchRecoveryService> service;
  std::vector<std::string> ids;
  const std::string parentId = newID();
  PubEnvelope stored;
};

// The assertions about a live preparation sit in the ready step, where it is still filed and holds
// both targets. Once prepare returns, the same targets must be free again, which expectNothingHeld
// confirms.
TEST_F(BatchRecoveryPreparationTest, aPreparationProvesEveryTargetAndHoldsItOnlyUntilItsReadyStepReturns) {
  const std::string op = newID();
  bool ran = false;
  auto out = prepare(op, [&](batchRecoveryPreparation& p) -> Result<void> {
    ran = true;
    EXPECT_TRUE(p.registered());
    for (const auto& id : ids) EXPECT_TRUE(busy(id));
    EXPECT_TRUE(p.restoreDispatchScope());
    // A second preparation of the same operation is refused while this one is filed.
    auto again = prepare(op);
    EXPECT_FALSE(again);
    EXPECT_TRUE(p.registered());
    // One byte of the parent row moved, then back.
    const std::string updated = text("SELECT updated_at FROM cookie_batch_publication_jobs WHERE id=?", {parentId});
    exec("UPDATE cookie_batch_publication_jobs SET updated_at='2030-01-01T00:00:00Z' WHERE id=?", {parentId});
    EXPECT_FALSE(p.check());
    exec("UPDATE cookie_batch_publication_jobs SET updated_at=? WHERE id=?", {updated, parentId});
    // A failed check leaves no lasting mark: with the old text back in the row, the same
    // preparation passes again, because the proofs are repeated against the present database and
    // disk.
    auto checked = p.check();
    EXPECT_TRUE(checked) << (checked ? "" : codeOf(checked.error()));
    // A file added to a target's tree is seen by the next check.
    put(userData(ids[1]) + "/Default/extra", "x");
    EXPECT_FALSE(p.check());
    fs::remove(userData(ids[1]) + "/Default/extra");
    return {};
  });
  ASSERT_TRUE(out) << codeOf(out.error());
  EXPECT_TRUE(ran);
  EXPECT_EQ(out->operationId, op);
  EXPECT_TRUE(out->prepared);
  EXPECT_FALSE(out->writeAuthority || out->executionAuthority);
  ASSERT_EQ(out->targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& t = out->targets[i];
    EXPECT_EQ(t.profileId, ids[i]);
    // Both targets read "original" although the parent records the first as published. The layout
    // follows the tree found on disk, and the fixture never changed that tree after measuring it.
    EXPECT_EQ(t.layout, "original");
    EXPECT_TRUE(t.archiveAuthenticated && t.originalTreeMatches);
    EXPECT_FALSE(t.knownCopyPresent);
  }
  // rfind with position 0 is a starts-with test: it gives 0 when the text begins with the key and
  // npos otherwise. It pins the order in which fields() lists the members.
  EXPECT_EQ(json::write(json::toValue(out->targets[0])).rfind("{\"sequenceCandidate\":", 0), 0u);
  expectNothingHeld("after the ready step");
  // The preparation wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_batch_recovery_jobs"), 0);
}

TEST_F(BatchRecoveryPreparationTest, everyRefusalIsTheIntentErrorAndReleasesWhatWasReserved) {
  // Declared outside the table because the reservation must outlive the edit that takes it. It
  // stays held while prepare runs, and the undo drops it.
  std::optional<DataReservation> heldElsewhere;
  const std::string pending = root.path() + "/backups/snapshots/";
  struct Case {
    const char* label;
    std::function<void()> edit, undo;
    // Both are optional. A null ctx means a plain Context and a null creation means none is
    // passed, which is why the last two cases give nullptr for ctx before they reach creation.
    std::function<Context()> ctx = nullptr;
    std::function<batchRecoveryCreation()> creation = nullptr;
  };
  const Case cases[] = {
      {"the second target held by another data task",
       [&] {
         auto r = manager->reserveSnapshotData(ids[1]);
         ASSERT_TRUE(r);
         heldElsewhere.emplace(std::move(*r));
       },
       [&] { heldElsewhere.reset(); }},
      {"a start-up hold on a target",
       [&] {
         std::lock_guard lock(manager->mu);
         // A hold with pid 0 is admitted when it belongs to a target of a recovery being
         // superseded. There is no earlier recovery here, so the same kind of hold refuses the
         // preparation.
         ManagerTesting::holdForRecoveryLocked(*manager, ids[1], 0);
       },
       [&] {
         std::lock_guard lock(manager->mu);
         ManagerTesting::releaseRecoveryLocked(*manager, ids[1]);
       }},
      {"a profile changed since the publication",
       [&] { exec("UPDATE profiles SET updated_at='2030-01-01T00:00:00Z' WHERE id=?", {ids[1]}); },
       [&] { exec("UPDATE profiles SET updated_at=? WHERE id=?", {stored.Input.Targets[1].updatedAt, ids[1]}); }},
      {"a tree that is neither the original nor the published one",
       [&] { put(userData(ids[1]) + "/Default/extra", "x"); },
       [&] { fs::remove(userData(ids[1]) + "/Default/extra"); }},
      {"a rollback entry beside the data", [&] { fs::create_directories(restoreParentDir(1) + "/.rollback-x"); },
       [&] { fs::remove(restoreParentDir(1) + "/.rollback-x"); }},
      {"a restore entry the publication did not record",
       [&] { fs::create_directories(restoreParentDir(0) + "/.restore-" + newID()); },
       [&] {
         for (const auto& e : fs::directory_iterator(restoreParentDir(0)))
           if (e.path().filename().string().starts_with(".restore-")) fs::remove(e.path());
       }},
      {"an unfinished snapshot", [&] { fs::create_directories(pending + ids[1] + "/.pending-x"); },
       [&] { fs::remove(pending + ids[1] + "/.pending-x"); }},
      {"a backup archive with one byte changed",
       [&] {
         // Flips the lowest bit of the byte at offset 40, so the archive keeps its size but not
         // its content. Reading moves the stream on, hence the second seek before the write. The
         // undo repeats the flip and gets the byte back: 0x41 becomes 0x40, then 0x41 again. The
         // archive must be longer than 40 bytes for this to change it.
         std::fstream f(pending + ids[1] + "/" + stored.Metadata.Targets[1].SnapshotID + "/archive.enc",
                        std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(40);
         char c = 0;
         f.read(&c, 1);
         f.seekp(40);
         c ^= 1;
         f.write(&c, 1);
       },
       [&] {
         std::fstream f(pending + ids[1] + "/" + stored.Metadata.Targets[1].SnapshotID + "/archive.enc",
                        std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(40);
         char c = 0;
         f.read(&c, 1);
         f.seekp(40);
         c ^= 1;
         f.write(&c, 1);
       }},
      {"a parent whose published target was put back",
       [&] {
         PubEnvelope p = stored;
         auto& f = p.Metadata.Targets[0];
         f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = true;
         writeParent(p);
       },
       [&] {
         // The edit's writeParent has already put the compensated record into stored, so the undo
         // starts from that and clears the three flags instead of going back to an untouched copy.
         PubEnvelope p = stored;
         auto& f = p.Metadata.Targets[0];
         f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = false;
         writeParent(p);
       }},
      {"a manager that is closing", [&] { manager->closing = true; }, [&] { manager->closing = false; }},
      {"a cookie import task's context", [] {}, [] {},
       [] { return withValue(Context(), &cookieImportTaskKey, newID()); }},
      {"a window that closed", [] {}, [] {}, nullptr,
       [] {
         // The window ends at created + 120. With created at now - 121 the deadline is now - 1,
         // already past. The context test answers true, so the refusal has to come from the
         // window.
         return batchRecoveryCreation{batchUnixNow() - 121,
                                      [](const Context&, const batchRecoveryRequestWire&) { return true; }};
       }},
      {"a capability that does not know the context", [] {}, [] {}, nullptr,
       [] {
         // The reverse of the case before: the window has just opened, and the capability's own
         // test is what refuses.
         return batchRecoveryCreation{batchUnixNow(),
                                      [](const Context&, const batchRecoveryRequestWire&) { return false; }};
       }},
  };
  for (const Case& c : cases) {
    c.edit();
    bool ran = false;
    const Context ctx = c.ctx ? c.ctx() : Context();
    // Holds the value for as long as prepare uses the pointer to it.
    std::optional<batchRecoveryCreation> creation;
    if (c.creation) creation = c.creation();
    auto out = prepare(
        newID(), [&](batchRecoveryPreparation&) -> Result<void> {
          ran = true;
          return {};
        },
        ctx, creation ? &*creation : nullptr);
    // Undone before the assertions, because a failing ASSERT leaves the test at once and because
    // the first case's own reservation would make busy report its target as still held. The next
    // case also needs the unedited state.
    c.undo();
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(codeOf(out.error()), refusal) << c.label;
    EXPECT_FALSE(ran) << c.label;
    expectNothingHeld(c.label);
  }
  // A refusing ready step is the same refusal, after it held everything.
  auto failing = prepare(newID(), [&](batchRecoveryPreparation&) -> Result<void> { return fail(requestCancelled()); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(codeOf(failing.error()), refusal);
  expectNothingHeld("a refusing ready step");
  // With every edit undone the same preparation passes.
  auto out = prepare(newID());
  ASSERT_TRUE(out) << codeOf(out.error());
}

TEST_F(BatchRecoveryPreparationTest, aRecordedCandidateCopyIsProvedWhenItIsThere) {
  PubEnvelope p = makeParent();
  // A copy that was never removed leaves the publication awaiting clean-up.
  batchPublicationTaskFact& f = p.Metadata.Targets[1];
  f.CopyDiscarded = false;
  f.CleanupPending = true;
  p.Metadata.State = "cleanup_pending";
  p.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
  // The state, the error code and the empty finish time change together: a publication awaiting
  // clean-up has not finished. The last test makes the same three changes.
  p.Metadata.FinishedAt.clear();
  // The copy made below is a recursive copy of this data directory, so recording the directory's
  // present tree digest as the candidate's is what lets that copy be proved.
  p.Resources[1].Candidate.TreeSHA256 = treeSHA(userData(ids[1]));
  writeParent(p);
  const std::string copy = restoreParentDir(1) + "/.restore-" + f.CopyID;
  // Tells three outcomes apart: nullopt when the preparation is refused, false when no copy is
  // there, and true when the copy is there and proved. A copy with an extra file must give
  // nullopt, not false.
  auto knownCopy = [&]() -> std::optional<bool> {
    auto out = prepare(newID());
    if (!out) return std::nullopt;
    return out->targets[1].knownCopyPresent;
  };
  EXPECT_EQ(knownCopy(), std::optional<bool>(false));
  fs::copy(userData(ids[1]), copy, fs::copy_options::recursive);
  EXPECT_EQ(knownCopy(), std::optional<bool>(true));
  put(copy + "/Default/extra", "x");
  EXPECT_EQ(knownCopy(), std::nullopt);
  expectNothingHeld("after the copies");
}

TEST_F(BatchRecoveryPreparationTest, aTargetHoldingThePublishedTreeIsPreparedAsPublished) {
  PubEnvelope p = makeParent();
  // The store changes after makeParent, so the backup and the original digests still describe the
  // old tree. Only the publication tree digest and the candidate's cookie digest are then taken
  // from the new one.
  writeCookieStore(userData(ids[0]), "published");
  p.Metadata.Targets[0].PublicationTreeSHA256 = treeSHA(userData(ids[0]));
  p.Resources[0].Candidate.CookieSHA256 = cookieSHA(userData(ids[0]));
  writeParent(p);
  auto out = prepare(newID());
  ASSERT_TRUE(out) << codeOf(out.error());
  EXPECT_EQ(out->targets[0].layout, "published");
  EXPECT_FALSE(out->targets[0].originalTreeMatches);
  EXPECT_EQ(out->targets[1].layout, "original");
}

TEST_F(BatchRecoveryPreparationTest, theDispatchRecordsThePreflightOnBothRowsAndHandsThePreparationOverOnce) {
  std::string taskId;
  bool dispatched = false;
  auto out = prepare(newID(), [&](batchRecoveryPreparation& p) -> Result<void> {
    // The scope's refusals: each edit of the preparation alone, put back after.
    struct Case {
      const char* label;
      std::function<void(batchRecoveryPreparation&, PubEnvelope&)> edit;
    };
    const Case cases[] = {
        {"cleanup only", [](auto& q, auto&) { q.request.Action = "cleanup_only", q.request.ConfirmRestore = false; }},
        {"restore unconfirmed", [](auto& q, auto&) { q.request.ConfirmRestore = false; }},
        {"a layout of neither kind", [](auto& q, auto&) { q.binding.Current[1].Layout = "mixed"; }},
        {"every target compensated",
         [](auto&, PubEnvelope& r) { r.Metadata.Targets[0].CompensationVerified = true; }},
        {"a target without its restart verified",
         [](auto&, PubEnvelope& r) { r.Metadata.Targets[1].RestartVerified = false; }},
        {"a snapshot other than planned", [](auto&, PubEnvelope& r) { r.Metadata.Targets[1].SnapshotID = newID(); }},
        {"one resource too few", [](auto&, PubEnvelope& r) { r.Resources.pop_back(); }},
    };
    for (const Case& c : cases) {
      // The scope check has no side effect, so saving the three members that an edit can reach is
      // enough to undo it. The parent is decoded afresh for each case, which keeps one case's
      // change to the record out of the next.
      const batchRecoveryRequestWire request = p.request;
      const std::vector<batchRecoveryCurrent> current = p.binding.Current;
      const std::vector<uint8_t> record = p.binding.Record;
      auto parent = readBatchRecoveryParent(p.binding.Record, batchRecoveryIntentError());
      EXPECT_TRUE(parent);
      c.edit(p, parent->record);
      const std::string text = json::write(json::toValue(parent->record));
      p.binding.Record.assign(text.begin(), text.end());
      EXPECT_FALSE(p.restoreDispatchScope()) << c.label;
      p.request = request;
      p.binding.Current = current;
      p.binding.Record = record;
    }
    EXPECT_TRUE(p.restoreDispatchScope());
    // The dispatch records the preflight on the recovery row as well as on the parent, so that row
    // has to exist first. The audit rows are counted after this, so those of the insert and the
    // start do not enter the sum.
    if (auto r = insertAndStart(p, taskId); !r) return r;
    const int64_t audits = auditCount();
    // A parent row that moved since the preparation read it: nothing is written.
    const std::string updated = text("SELECT updated_at FROM cookie_batch_publication_jobs WHERE id=?", {parentId});
    exec("UPDATE cookie_batch_publication_jobs SET updated_at='2030-01-01T00:00:00Z' WHERE id=?", {parentId});
    auto moved = p.registerOriginalRecoveryDispatch();
    EXPECT_TRUE(moved.error && !moved.handoff && !moved.preflightRecorded);
    EXPECT_EQ(auditCount(), audits);
    exec("UPDATE cookie_batch_publication_jobs SET updated_at=? WHERE id=?", {updated, parentId});
    auto d = p.registerOriginalRecoveryDispatch();
    // The streamed part is evaluated when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(d.error) << codeOf(*d.error);
    EXPECT_TRUE(d.preflightRecorded);
    if (!d.handoff) return fail("no hand-off");
    dispatched = true;
    EXPECT_EQ(d.handoff->p, &p);
    // By now binding.Record is the record the preflight wrote, not the one the preparation first
    // read, and the handoff carries an equal copy of it.
    EXPECT_EQ(d.handoff->record, p.binding.Record);
    EXPECT_FALSE(d.handoff->consumed);
    // Both rows and their audit rows, next to each other.
    EXPECT_EQ(auditCount(), audits + 2);
    // The inner query runs from the newest row back, so the recovery's audit row, named first, was
    // written after the parent's.
    EXPECT_EQ(text("SELECT group_concat(action) FROM (SELECT action FROM audit ORDER BY id DESC LIMIT 2)"),
              "cookies_batch_original_recovery_preflight,cookies_batch_original_restore_preflight");
    EXPECT_EQ(text("SELECT state FROM cookie_batch_publication_jobs WHERE id=?", {parentId}), "cleanup_pending");
    for (const auto& f : p.facts) EXPECT_TRUE(f.CleanupPending);
    auto checked = p.check();
    EXPECT_TRUE(checked) << (checked ? "" : codeOf(checked.error()));
    // The re-sealed intent holds only while the row is the record the preflight wrote.
    const std::string marked = text("SELECT updated_at FROM cookie_batch_publication_jobs WHERE id=?", {parentId});
    exec("UPDATE cookie_batch_publication_jobs SET updated_at='2030-01-01T00:00:00Z' WHERE id=?", {parentId});
    EXPECT_FALSE(p.refreshCleanupBinding());
    exec("UPDATE cookie_batch_publication_jobs SET updated_at=? WHERE id=?", {marked, parentId});
    EXPECT_TRUE(p.refreshCleanupBinding());
    // A second registration finds the preflight recorded and writes nothing.
    auto again = p.registerOriginalRecoveryDispatch();
    EXPECT_TRUE(again.error && !again.handoff && !again.preflightRecorded);
    EXPECT_EQ(auditCount(), audits + 2);
    // discard wipes the handoff but does not free it. The unique_ptr still owns the object, so its
    // members can be read below.
    batchOriginalRecoveryDispatch::discard(d.handoff.get());
    EXPECT_TRUE(d.handoff->consumed);
    EXPECT_TRUE(d.handoff->record.empty());
    EXPECT_EQ(d.handoff->p, nullptr);
    return {};
  });
  ASSERT_TRUE(out) << codeOf(out.error());
  EXPECT_TRUE(dispatched);
  // The preparation is retired by now, but the row it inserted remains. The id was captured
  // outside the step so that the stored metadata can be read here.
  auto task = getBatchRecoveryTask(*store, taskId);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->envelope.Metadata.PreflightRecorded);
  expectNothingHeld("after the dispatch");
}

TEST_F(BatchRecoveryPreparationTest, aRecoveryThatStoppedWithoutCompletingIsSupersededByTheNext) {
  // The first recovery stops after its start; start-up holds its targets and left its stage.
  std::string firstId;
  // The step starts the row and returns without completing it. The preparation is then retired
  // while its row stays behind, which is the stopped recovery that the second preparation finds.
  auto first = prepare(newID(), [&](batchRecoveryPreparation& p) { return insertAndStart(p, firstId); });
  ASSERT_TRUE(first) << codeOf(first.error());
  auto firstTask = getBatchRecoveryTask(*store, firstId);
  ASSERT_TRUE(firstTask);
  const std::string stage = firstTask->envelope.Metadata.Targets[0].PlannedStageID;
  // The stage id was planned for target 0 and is placed beside that target's data, so the second
  // preparation can accept it as a leftover of the task it supersedes.
  fs::create_directories(restoreParentDir(0) + "/.restore-" + stage);
  {
    std::lock_guard lock(manager->mu);
    // These pid-0 holds would refuse a preparation on their own. They are let through here because
    // the targets belong to the superseded recovery.
    for (const auto& id : ids) ManagerTesting::holdForRecoveryLocked(*manager, id, 0);
  }

  std::string secondId;
  auto second = prepare(newID(), [&](batchRecoveryPreparation& p) -> Result<void> {
    EXPECT_EQ(p.supersedesTaskID, firstId);
    return insertAndStart(p, secondId);
  });
  ASSERT_TRUE(second) << codeOf(second.error());
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id=?", {firstId}), "failed");
  auto superseded = getBatchRecoveryTask(*store, firstId);
  ASSERT_TRUE(superseded);
  EXPECT_EQ(superseded->envelope.Metadata.ErrorCode, "cookie_batch_recovery_superseded");
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id=?", {secondId}), "running");

  // A stage of the superseded task beside a target it did not plan it for is refused.
  fs::create_directories(restoreParentDir(1) + "/.restore-" + stage);
  EXPECT_FALSE(prepare(newID()));
  fs::remove(restoreParentDir(1) + "/.restore-" + stage);
  expectNothingHeld("after the supersession");
}

TEST_F(BatchRecoveryPreparationTest, nothingLeftToRestoreIsPreparedOnlyInThePlaceOfTheRecoveryThatPutItBack) {
  // writeParent overwrites stored, so both versions of the parent are kept here and can be written
  // in turn.
  const PubEnvelope failed = stored;
  PubEnvelope restored = stored;
  restored.Metadata.State = "cleanup_pending";
  restored.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
  restored.Metadata.FinishedAt.clear();
  for (auto& f : restored.Metadata.Targets) f.CleanupPending = true;
  auto& f = restored.Metadata.Targets[0];
  f.CompensationAttempted = f.CompensationVerified = f.OriginalPreserved = true;

  writeParent(restored);
  auto alone = prepare(newID());
  ASSERT_FALSE(alone);
  EXPECT_EQ(codeOf(alone.error()), refusal);

  // A recovery that stopped after putting the target back, without completing.
  writeParent(failed);
  std::string firstId;
  // This recovery has to be prepared over the failed parent, since the restored one has just been
  // refused on its own. Writing the restored record afterwards imitates a recovery that put the
  // target back and then stopped.
  ASSERT_TRUE(prepare(newID(), [&](batchRecoveryPreparation& p) { return insertAndStart(p, firstId); }));
  writeParent(restored);
  std::string secondId;
  auto second = prepare(newID(), [&](batchRecoveryPreparation& p) -> Result<void> {
    EXPECT_EQ(p.supersedesTaskID, firstId);
    // The dispatch test's compensated record is refused by this same check. Here it passes because
    // the preparation takes the place of an earlier recovery, which leaves it the completion to do
    // even with no target to put back.
    EXPECT_TRUE(p.restoreDispatchScope());
    return insertAndStart(p, secondId);
  });
  ASSERT_TRUE(second) << codeOf(second.error());
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id=?", {firstId}), "failed");
  EXPECT_EQ(text("SELECT state FROM cookie_batch_recovery_jobs WHERE id=?", {secondId}), "running");
}

}  // namespace
}  // namespace halvestra
