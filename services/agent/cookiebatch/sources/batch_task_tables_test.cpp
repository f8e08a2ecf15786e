/*
 * Tests the two tables that store batch cookie tasks, one for backups and one for candidates, from
 * opening a single row up to start-time recovery and database migration. Most tests build a valid
 * envelope, change one thing, seal it without the usual validity check and insert it, then see
 * what the reader, the guards, validation or recovery make of it. Both tables share a column list
 * and many rules, so the helpers are templates over the envelope type. The fixture needs its
 * profiles and the installed task family before a row goes in. The migration test uses no fixture
 * and builds its own database at an earlier schema version.
 */
#include "cookiebatch/sources/batch_task_tables.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/migration.h"
#include "core/migration_checks.h"
#include "core/schema.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "tests/support/stored_zip.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;

// P1 and P2 are the two targets the envelope builders put in. P3 exists in the database but is not
// among them, so it stands for a profile that a valid row must leave alone.
const std::string P1(32, '1'), P2(32, '2'), P3(32, '3');
// One Netscape cookie line needs seven fields separated by tabs: domain, subdomain flag, path,
// secure flag, expiry, name and value. The expiry 2000000000 falls in the year 2033.
constexpr std::string_view cookieText = "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n";

// A stored zip of 1.txt and 2.txt.
std::vector<uint8_t> twoFileZip() { return testing::numberedZip(2, std::string(cookieText)); }

// The cookie digest is made up rather than computed from the zip, so these rows rely on its form,
// 64 lowercase hexadecimal characters. The browser version is read again by bindingFor, which
// keeps target and binding in agreement.
batchCookieTarget target(int64_t sequence, const std::string& profile) {
  return {sequence, profile, "2024-01-01T00:00:00Z", "120.0.6099.109", std::string(64, 'c')};
}

// Fills what both envelope kinds have in common and leaves a running task on which nothing has
// been done: no bindings, no snapshot and no finish time. The tests reach other states by changing
// this result, so it has to stay valid by itself.
template <class Envelope>
void fillCommon(Envelope& e, const std::string& root, const std::string& id) {
  auto& in = e.Input;
  in.OperationID = id;
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  in.Source = twoFileZip();
  // The digest is taken from the bytes just stored, because the reader compares the two; the case
  // with 64 zeros shows the refusal.
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
  // Sequences 1 and 2 follow the order of 1.txt and 2.txt in the zip. A valid envelope keeps that
  // order, and the row's profile is the first target's.
  in.Targets = {target(1, P1), target(2, P2)};
  in.ConfirmBackup = true;
  e.Version = 1;
  e.Root = root;
  auto& m = e.Metadata;
  m.ID = id;
  m.RequestKey = newID();
  m.ProfileID = P1;
  m.State = "running";
  // The three times depend on each other. The update may not come before the creation, and the
  // expiry is exactly 120 seconds after the creation: 00:00:00 plus 120 seconds gives 00:02:00.
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.UpdatedAt = "2026-01-01T00:00:30Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  for (const auto& t : in.Targets) {
    // The two envelopes may use different fact types, so the type is taken from the vector being
    // filled.
    typename decltype(m.Targets)::value_type f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "not_attempted";
    // The snapshot id is planned before any snapshot exists. SnapshotID stays empty here, and the
    // tests that need a snapshot copy the planned id into it.
    f.PlannedSnapshotID = newID();
    m.Targets.push_back(f);
  }
}

// The default argument is evaluated on each call, so two envelopes built without an id do not
// share one.
batchBackupTaskEnvelope backupEnvelope(const std::string& root, const std::string& id = newID()) {
  batchBackupTaskEnvelope e;
  e.Format = "halvestra.cookie-batch-backup-task";
  e.Scope = "internal_cookie_batch_backup_task";
  e.Input.ConfirmOverwrite = true;
  fillCommon(e, root, id);
  return e;
}

// Strategy and MissingAttributes are compared as exact texts; shortening the strategy to "replace"
// already makes the envelope invalid. ConfirmCandidate comes on top of the ConfirmBackup that
// fillCommon sets for both kinds.
batchCandidateTaskEnvelope candidateEnvelope(const std::string& root, const std::string& id = newID()) {
  batchCandidateTaskEnvelope e;
  e.Format = "halvestra.cookie-batch-candidate-task";
  e.Scope = "internal_cookie_batch_candidate_task";
  e.Input.Strategy = "replace_all_supported_records";
  e.Input.MissingAttributes = "preserve_matching_target_unrepresented_attributes";
  e.Input.ConfirmCandidate = true;
  fillCommon(e, root, id);
  return e;
}

// Builds a binding that agrees with its envelope and target. The runtime and the browser both take
// the target's version, since a binding that names another version is refused.
template <class Envelope>
batchCookieBackupBinding bindingFor(const Envelope& e, const batchCookieTarget& t) {
  batchCookieBackupBinding b;
  b.profileSHA256 = std::string(64, 'a');
  b.runtime = ProfileRuntimeVersion{"chromium", t.browserVersion, 1, "2024-01-01T00:00:00Z"};
  // The directory has to lie under the envelope's own root, so it is derived from Root and not
  // written out.
  b.directory = e.Root + "/profiles/" + t.profileId + "/user-data";
  b.browser = Browser{"chromium", "Chromium", "/usr/lib/chromium/chromium", true, t.browserVersion};
  b.executableSHA256 = std::string(64, 'e');
  b.treeSHA256 = std::string(64, 'f');
  return b;
}

class BatchTaskTablesTest : public StoreTest {
 protected:
  // The base class goes first because exec needs its open store. The three profiles must exist
  // before a test stores a task row that names them.
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) VALUES"
         "('" + P1 + "','a',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL),"
         "('" + P2 + "','b',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL),"
         "('" + P3 + "','c',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
    installBatchCookieTaskFamily();
  }

  // The receipt sealed past the validity check, so that a test can store what the reader must refuse.
  template <class Envelope>
  Blob rawReceipt(const Envelope& e, std::string_view edit = {}) {
    std::string text = json::write(json::toValue(e));
    // The edit goes directly before the first Scope member. A single space there leaves the JSON
    // value as it was but changes the text, which is enough to make the receipt differ from its
    // canonical form.
    if (!edit.empty()) text.insert(text.find(",\"Scope\""), edit);
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  // Takes the columns from the envelope's metadata, so that row and receipt agree unless a test
  // asks otherwise. An empty state or scope means the usual value, and a missing receipt means one
  // sealed from the envelope. Passing one of them makes that column alone disagree.
  template <class Envelope>
  void insert(std::string_view table, const Envelope& e, std::optional<Blob> receipt = std::nullopt,
              std::string state = "", std::string scope = "") {
    // The values are bound by position and must follow the order of batchTaskColumns: id, request
    // key, profile, state, created, updated, receipt, scope.
    exec("INSERT INTO " + std::string(table) + "(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
         {e.Metadata.ID, e.Metadata.RequestKey, e.Metadata.ProfileID, state.empty() ? e.Metadata.State : state,
          e.Metadata.CreatedAt, e.Metadata.UpdatedAt, receipt ? *receipt : rawReceipt(e),
          scope.empty() ? std::string(table == "cookie_batch_backup_jobs" ? batchBackupTable.scope : batchCandidateTable.scope)
                        : scope});
  }
  // Joins status, code and message into one text, so that a single comparison covers all three. An
  // error that is no API error gives its plain message and cannot match by accident.
  static std::string codeOf(const Error& e) {
    const apiError* a = findApiError(e);
    return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : e.message();
  }
  // Asks the guard at the level of staged trees. `except` is the id of a task whose own row must
  // not count; left empty, it excepts none.
  Result<void> candidateGuard(const std::string& profile, const std::string& except = "") {
    return store->withConnection([&](Database& db) {
      return ensureNoPendingTargetTasksTx(db, profile, TargetTaskLevel::stagedTrees, {.task = except});
    });
  }

  // Members are built in the order they are declared, so the directory exists before HOME points
  // to it. They are all built before SetUp runs, and destroyed in reverse order.
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
};

// One change to a valid receipt, applied alike to a backup and a candidate envelope.
struct Broken {
  std::string label;
  // The same change is kept twice because a std::function has one fixed parameter type and the two
  // envelopes are separate types.
  std::function<void(batchBackupTaskEnvelope&)> backup;
  std::function<void(batchCandidateTaskEnvelope&)> candidate;
};
// Variadic because a change may hold several statements and braced lists, whose commas the
// preprocessor would otherwise take for argument separators. The generic lambdas capture nothing,
// so a change can use only `e` and names from namespace scope, such as P2.
#define BROKEN(label, ...) Broken{label, [](auto& e) { __VA_ARGS__; }, [](auto& e) { __VA_ARGS__; }}

// A broken receipt must give the table's own 422 error, whichever rule it breaks. The backup and
// the candidate table go through the same list.
TEST_F(BatchTaskTablesTest, aRowOpensOnlyWhenEveryColumnAndRuleHolds) {
  const std::string root = this->root.path();
  // Each case is applied to a fresh valid envelope. Where one change would break a second rule
  // too, the case repairs that one: swapping the input targets also moves ProfileID and the facts,
  // so only the container's order is wrong. The wrong expiry, 00:02:01, is 121 seconds after
  // creation, one more than the rule allows.
  const Broken cases[] = {
      BROKEN("another format", e.Format += "x"),
      BROKEN("version 2", e.Version = 2),
      BROKEN("another scope", e.Scope += "x"),
      BROKEN("relative root", e.Root = "data"),
      BROKEN("root not in clean form", e.Root += "/./x"),
      BROKEN("id differs from the operation", e.Metadata.ID = newID()),
      BROKEN("request key not an id", e.Metadata.RequestKey = "K"),
      BROKEN("profile not the first target", e.Metadata.ProfileID = P2),
      BROKEN("write authority", e.Metadata.WriteAuthority = true),
      BROKEN("updated before created", e.Metadata.UpdatedAt = "2025-12-31T23:59:59Z"),
      BROKEN("expiry not 120 seconds", e.Metadata.ExpiresAt = "2026-01-01T00:02:01Z"),
      BROKEN("created not a time", e.Metadata.CreatedAt = "yesterday"),
      BROKEN("one fact too few", e.Metadata.Targets.pop_back()),
      BROKEN("fact of another profile", e.Metadata.Targets[1].ProfileID = P3),
      BROKEN("fact of another sequence", e.Metadata.Targets[0].Sequence = 3),
      BROKEN("planned snapshot not an id", e.Metadata.Targets[0].PlannedSnapshotID = "x"),
      BROKEN("unknown fact state", e.Metadata.Targets[0].State = "done"),
      BROKEN("snapshot without bindings",
             e.Metadata.Targets[0].SnapshotID = e.Metadata.Targets[0].PlannedSnapshotID;
             e.Metadata.Targets[0].State = "backed_up"),
      BROKEN("copy discarded without a copy", e.Metadata.Targets[0].CopyDiscarded = true),
      BROKEN("not attempted owing a cleanup", e.Metadata.Targets[0].CleanupPending = true),
      BROKEN("one binding for two targets", e.Bindings = {bindingFor(e, e.Input.Targets[0])}),
      BROKEN("binding runtime of another version",
             e.Bindings = {bindingFor(e, e.Input.Targets[0]), bindingFor(e, e.Input.Targets[1])};
             e.Bindings[1].runtime->browserVersion = "121.0.0.1"),
      BROKEN("binding browser unavailable",
             e.Bindings = {bindingFor(e, e.Input.Targets[0]), bindingFor(e, e.Input.Targets[1])};
             e.Bindings[0].browser.Available = false),
      BROKEN("running with a cancel request", e.CancelRequested = true),
      BROKEN("running with an error code", e.Metadata.ErrorCode = "x"),
      BROKEN("running with a finish time", e.Metadata.FinishedAt = e.Metadata.UpdatedAt),
      BROKEN("failed without an error code", e.Metadata.State = "failed";
             e.Metadata.FinishedAt = e.Metadata.UpdatedAt),
      BROKEN("failed finishing after its update", e.Metadata.State = "failed"; e.Metadata.ErrorCode = "x";
             e.Metadata.FinishedAt = "2026-01-01T00:00:31Z"),
      BROKEN("cancelling without a cancel request", e.Metadata.State = "cancelling"),
      BROKEN("cleanup pending without a cleanup", e.Metadata.State = "cleanup_pending"),
      BROKEN("succeeded with nothing done", e.Metadata.State = "succeeded";
             e.Metadata.FinishedAt = e.Metadata.UpdatedAt),
      BROKEN("targets out of the container's order", std::swap(e.Input.Targets[0], e.Input.Targets[1]);
             e.Metadata.ProfileID = P2; std::swap(e.Metadata.Targets[0], e.Metadata.Targets[1])),
      BROKEN("a repeated profile", e.Input.Targets[1].profileId = P1; e.Metadata.Targets[1].ProfileID = P1),
      BROKEN("source digest of other bytes", e.Input.SourceSHA256 = std::string(64, '0')),
      BROKEN("container name of another kind", e.Input.SourceName = "cookies.txt"),
      BROKEN("confirmation missing", e.Input.ConfirmBackup = false),
      BROKEN("cookie digest not hexadecimal", e.Input.Targets[0].cookieSHA256 = std::string(64, 'G')),
      BROKEN("browser version not a version", e.Input.Targets[1].browserVersion = "new";
             e.Bindings.clear()),
  };
  // Generic over the builder and the reader, so both tables take the same path. A failed ASSERT
  // returns from this lambda only, so the second table is still tested when the first one fails.
  auto run = [&](auto make, std::string_view table, auto scan) {
    auto good = make(root, newID());
    // The valid row opens; the reader gives it back whole.
    insert(table, good);
    // The broken rows below mean something only if the unchanged envelope opens, so this has to
    // succeed first.
    auto opened = scan(good.Metadata.ID);
    ASSERT_TRUE(opened) << table << ": " << codeOf(opened.error());
    EXPECT_EQ(json::write(json::toValue(opened->envelope)), json::write(json::toValue(good)));
    // The row object around the envelope writes as an empty JSON object, so writing out a row by
    // mistake gives nothing of the protected receipt.
    EXPECT_EQ(json::write(json::toValue(*opened)), "{}");
    const std::string error = table == "cookie_batch_backup_jobs"
                                  ? "422 cookie_batch_backup_task_invalid 批量备份受保护事实无效；请保留原数据与备份"
                                  : "422 cookie_batch_candidate_task_invalid 批量受管候选受保护事实无效；请保留原数据与备份";
    for (const Broken& c : cases) {
      // `make` arrives as a function pointer, which carries no default arguments, so the id is
      // passed here.
      auto bad = make(root, newID());
      // Only the branch for this envelope type is compiled. Without `if constexpr` both calls
      // would have to accept both types, and the build would fail.
      if constexpr (std::is_same_v<decltype(bad), batchBackupTaskEnvelope>) c.backup(bad);
      else c.candidate(bad);
      // Emptying the table first leaves the broken row as the only one, so neither the valid row
      // nor an earlier case can affect the result.
      exec("DELETE FROM " + std::string(table));
      insert(table, bad);
      auto r = scan(bad.Metadata.ID);
      ASSERT_FALSE(r) << table << ": " << c.label;
      EXPECT_EQ(codeOf(r.error()), error) << table << ": " << c.label;
    }
    // The columns must repeat the receipt, and the receipt must be the canonical text.
    Blob shortReceipt = rawReceipt(good);
    // One byte less than the sealed value, so the receipt can no longer be opened as a whole.
    shortReceipt.pop_back();
    // These rows all carry the valid envelope; the fault lies in how it is stored. In the first
    // the receipt still says running while the state column says failed.
    struct Column {
      std::string label;
      std::optional<Blob> receipt;
      std::string state, scope;
    } columns[] = {
        {"state column changed by hand", std::nullopt, "failed", ""},
        {"receipt with white space", rawReceipt(good, " "), "", ""},
        {"receipt cut short", shortReceipt, "", ""},
    };
    exec("DELETE FROM " + std::string(table));
    for (const Column& c : columns) {
      insert(table, good, c.receipt, c.state, c.scope);
      auto r = scan(good.Metadata.ID);
      ASSERT_FALSE(r) << table << ": " << c.label;
      EXPECT_EQ(codeOf(r.error()), error) << table << ": " << c.label;
      // The next pass inserts the same task id and request key again, so this row has to go first.
      exec("DELETE FROM " + std::string(table));
    }
    // The table is empty here. A missing task answers 404, which callers can tell from the 422 of
    // a stored but damaged one.
    EXPECT_EQ(findApiError(scan(newID()).error())->Status, 404);
  };
  run(backupEnvelope, "cookie_batch_backup_jobs", [&](const std::string& id) { return getBatchBackupTask(*store, id); });
  run(candidateEnvelope, "cookie_batch_candidate_jobs",
      [&](const std::string& id) { return getBatchCandidateTask(*store, id); });
}

// Checks the rules for a candidate that has finished its work, which the running envelopes above
// do not reach.
TEST_F(BatchTaskTablesTest, candidateRulesGoFurther) {
  const std::string root = this->root.path();
  // Builds a succeeded candidate with both bindings and complete facts for both targets. It
  // returns a new envelope on each call, so no case sees the change of another.
  auto done = [&] {
    auto e = candidateEnvelope(root);
    e.Bindings = {bindingFor(e, e.Input.Targets[0]), bindingFor(e, e.Input.Targets[1])};
    e.Metadata.State = "succeeded";
    e.Metadata.FinishedAt = e.Metadata.UpdatedAt;
    for (auto& f : e.Metadata.Targets) {
      f.State = "verified";
      f.SnapshotID = f.PlannedSnapshotID;
      f.ArchiveSHA256 = std::string(64, 'a');
      f.ManifestSHA256 = std::string(64, 'b');
      // A discarded copy needs the id of the copy it speaks of, so CopyID is set together with
      // CopyDiscarded.
      f.CopyID = newID();
      f.Verified = f.CopyDiscarded = true;
      f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified = f.RestartVerified = true;
    }
    return e;
  };
  // Shows that the untouched envelope is valid, so that each refusal below comes from the one
  // change made to it.
  ASSERT_TRUE(batchCandidateTaskValid(done()));
  // The first two cases take back one step of a verified replacement, and the third drops a
  // snapshot digest. The next two give a directory outside the root and a browser path with a `..`
  // in it, which names the same place but is not in clean form.
  const std::function<void(batchCandidateTaskEnvelope&)> cases[] = {
      [](auto& e) { e.Metadata.Targets[1].RestartVerified = false; },
      [](auto& e) { e.Metadata.Targets[0].ReplacementStarted = false; },
      [](auto& e) { e.Metadata.Targets[0].ManifestSHA256.clear(); },
      [](auto& e) { e.Bindings[1].directory = "/elsewhere/profiles/" + P2 + "/user-data"; },
      [](auto& e) { e.Bindings[0].browser.Path = "/usr/lib/chromium/../chromium/chromium"; },
      [](auto& e) { e.Input.Strategy = "replace"; },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = done();
    cases[i](e);
    EXPECT_FALSE(batchCandidateTaskValid(e)) << i;
    // Sealing refuses the envelope as well, so an invalid one cannot be stored that way. This is
    // why the fixture has rawReceipt.
    EXPECT_FALSE(sealBatchCandidateTask(e)) << i;
  }
}

// A guard looks at the targets inside the receipt, not only at the profile column, and counts only
// rows whose task is still active.
TEST_F(BatchTaskTablesTest, guardsHoldEveryTargetOfAnActiveRowOnly) {
  const std::string root = this->root.path();
  // With no task stored both guards pass, so the refusals below come from the inserted rows.
  EXPECT_TRUE(candidateGuard(P2));
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::targetBackup, *store, P2));

  auto running = candidateEnvelope(root);
  insert("cookie_batch_candidate_jobs", running);
  EXPECT_EQ(codeOf(candidateGuard(P2).error()), "409 conflict 批量受管候选任务或真实清理尚未退休")
      << "the second target is held although profile_id names the first";
  // A task has to get past its own active row, or it could not go on with its own targets.
  EXPECT_TRUE(candidateGuard(P2, running.Metadata.ID)) << "the excepted task passes";
  EXPECT_TRUE(candidateGuard(P3));
  // The running row would go on holding P1 and P2 and hide what the finished row does.
  exec("DELETE FROM cookie_batch_candidate_jobs");

  // A failed row needs both an error code and a finish time; without them it would be refused as
  // damaged and the guard would fail for another reason.
  auto finished = candidateEnvelope(root);
  finished.Metadata.State = "failed";
  finished.Metadata.ErrorCode = "batch_candidate_interrupted";
  finished.Metadata.FinishedAt = finished.Metadata.UpdatedAt;
  insert("cookie_batch_candidate_jobs", finished);
  EXPECT_TRUE(candidateGuard(P1)) << "a terminal row never blocks";

  auto backup = backupEnvelope(root);
  insert("cookie_batch_backup_jobs", backup);
  // The backup table is asked through the general check for pending work and answers with its own
  // message. P2 is the second target here too.
  EXPECT_EQ(codeOf(ensureNoPendingWork(PendingWork::targetBackup, *store, P2).error()),
            "409 conflict 批量备份实际清理待恢复；请保留原目录");
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::targetBackup, *store, P3));

  // A damaged active row blocks every profile with the table's error.
  auto damaged = candidateEnvelope(root);
  // P3 is not the first target, so the receipt breaks a rule while the row is still marked
  // running. Its targets cannot be relied on, so the guard answers with the 422 error and not with
  // the 409 of a held profile.
  damaged.Metadata.ProfileID = P3;
  insert("cookie_batch_candidate_jobs", damaged);
  EXPECT_EQ(findApiError(candidateGuard(P3).error())->Code, "cookie_batch_candidate_task_invalid");
}

// Covers the three active states that recovery can close when no residue is left, and checks that
// a second recovery leaves the closed row as it is.
TEST_F(BatchTaskTablesTest, recoveryClosesEveryActiveStateOnce) {
  const std::string root = this->root.path();
  // `cancel` goes with the state, since a cancelling row must carry a cancel request and a running
  // one must not. A requested cancellation ends as cancelled; interrupted work without one ends as
  // failed.
  struct Case {
    std::string state;
    bool cancel;
    std::string wantState, wantCode;
  } cases[] = {
      {"queued", false, "failed", "batch_backup_interrupted"},
      {"running", false, "failed", "batch_backup_interrupted"},
      {"cancelling", true, "cancelled", "request_cancelled"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM cookie_batch_backup_jobs");
    auto e = backupEnvelope(root);
    e.Metadata.State = c.state;
    e.CancelRequested = c.cancel;
    insert("cookie_batch_backup_jobs", e);
    const int64_t audits = auditCount();
    // A clock set back before the row's last change still closes it.
    setClockForTesting([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    ASSERT_TRUE(recoverBatchCookieBackupTasks(*store, root)) << c.state;
    setClockForTesting({});
    auto after = getBatchBackupTask(*store, e.Metadata.ID);
    ASSERT_TRUE(after) << codeOf(after.error());
    EXPECT_EQ(after->envelope.Metadata.State, c.wantState);
    EXPECT_EQ(after->envelope.Metadata.ErrorCode, c.wantCode);
    // The test clock stood at 1700000000, in November 2023, while the row was last changed on
    // 2026-01-01 at 00:00:30. Recovery keeps that later time for both the update and the finish,
    // so the row's times never run backwards.
    EXPECT_EQ(after->envelope.Metadata.UpdatedAt, e.Metadata.UpdatedAt);
    EXPECT_EQ(after->envelope.Metadata.FinishedAt, e.Metadata.UpdatedAt);
    // Closing one row writes one audit entry, and the next line shows which action it names.
    EXPECT_EQ(auditCount(), audits + 1);
    EXPECT_EQ(text("SELECT action FROM audit ORDER BY rowid DESC LIMIT 1"), "cookies_batch_backup_task_recovered");
    // A terminal row is never changed again.
    const Blob receipt = std::get<Blob>(row("SELECT receipt FROM cookie_batch_backup_jobs")[0]);
    ASSERT_TRUE(recoverBatchCookieBackupTasks(*store, root));
    // Comparing the stored bytes, not just the state, would also show a receipt that was sealed
    // again with the same content.
    EXPECT_EQ(std::get<Blob>(row("SELECT receipt FROM cookie_batch_backup_jobs")[0]), receipt);
    EXPECT_TRUE(ensureNoPendingWork(PendingWork::targetBackup, *store, P2));
  }
}

// Files left behind by a task keep its row active, so that its targets stay held until the
// leftovers are gone. Recovery still reports success, and one such task does not stop the start.
TEST_F(BatchTaskTablesTest, residueLeavesTheRowActiveAndTheStartGoingOn) {
  const std::string root = this->root.path();
  auto e = candidateEnvelope(root);
  insert("cookie_batch_candidate_jobs", e);
  // The leftover is put under the second target, so recovery has to look beyond the profile named
  // in the row.
  auto base = snapshotBase(root, P2);
  ASSERT_TRUE(base);
  // A leftover staging directory in the snapshot base is what recovery must notice; it is empty,
  // so its presence alone counts.
  std::filesystem::create_directories(*base + "/.pending-x");
  const Blob receipt = std::get<Blob>(row("SELECT receipt FROM cookie_batch_candidate_jobs")[0]);
  ASSERT_TRUE(recoverBatchCookieCandidateTasks(*store, root));
  EXPECT_EQ(std::get<Blob>(row("SELECT receipt FROM cookie_batch_candidate_jobs")[0]), receipt);
  EXPECT_EQ(text("SELECT state FROM cookie_batch_candidate_jobs"), "running");
  // The row is still active, so the guard holds the first target too, although the residue belongs
  // to the second.
  EXPECT_FALSE(candidateGuard(P1));

  // Once the directory is gone the same call closes the row and the guard lets go. Nothing else
  // changed between the two recoveries.
  std::filesystem::remove_all(*base + "/.pending-x");
  ASSERT_TRUE(recoverBatchCookieCandidateTasks(*store, root));
  EXPECT_EQ(text("SELECT state FROM cookie_batch_candidate_jobs"), "failed");
  EXPECT_TRUE(candidateGuard(P1));
}

// changeOn writes only if the row is still as it was read. If it is not, the change must leave
// neither a new row nor an audit entry.
TEST_F(BatchTaskTablesTest, aLostConditionalUpdateChangesNothing) {
  const std::string root = this->root.path();
  auto e = backupEnvelope(root);
  insert("cookie_batch_backup_jobs", e);
  const int64_t audits = auditCount();
  auto r = store->withConnection([&](Database& db) {
    // The callback runs after the row was read and before it is written back, which makes it the
    // place to play the other writer.
    return batchBackupRows().changeOn(db, e.Metadata.ID, "x", [&](batchBackupTaskEnvelope&) -> Result<void> {
      // Someone else moved the row on between the read and the update.
      auto moved = db.execute("UPDATE cookie_batch_backup_jobs SET updated_at='2026-01-01T00:00:31Z'");
      if (!moved) return fail(moved.error());
      // The callback reports success, so the refusal can only come from the conditional update
      // itself.
      return {};
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "cookie_batch_backup_task_invalid");
  EXPECT_EQ(auditCount(), audits);
  // The time is the original one again, not the 00:00:31 written by the callback. The refusal
  // undid that update too, because it was made on the same connection within the same change.
  EXPECT_EQ(text("SELECT updated_at FROM cookie_batch_backup_jobs"), e.Metadata.UpdatedAt);
}

// Validation looks for the snapshots of active rows on disk. For terminal rows an intact receipt
// is enough, since their snapshots may have been removed since.
TEST_F(BatchTaskTablesTest, validationVerifiesActiveRowsAndOpensTheRest) {
  const std::string root = this->root.path();
  // A terminal row whose snapshot is long gone only has to open.
  auto old = backupEnvelope(root);
  // Facts that name a snapshot need bindings for all targets, or the receipt would be refused
  // before the question of the archive comes up.
  old.Bindings = {bindingFor(old, old.Input.Targets[0]), bindingFor(old, old.Input.Targets[1])};
  old.Metadata.State = "failed";
  old.Metadata.ErrorCode = "batch_backup_interrupted";
  old.Metadata.FinishedAt = old.Metadata.UpdatedAt;
  for (auto& f : old.Metadata.Targets) {
    f.SnapshotID = f.PlannedSnapshotID;
    f.State = "failed";
  }
  insert("cookie_batch_backup_jobs", old);
  EXPECT_TRUE(validateBatchCookieBackupArchives(*store, root));

  // An active row naming a snapshot that is not there fails the start.
  auto active = old;
  // The operation id and the metadata id must stay equal, so both take the new value in one
  // statement. The request key is renewed as well, because the old row is still in the table.
  active.Input.OperationID = active.Metadata.ID = newID();
  active.Metadata.RequestKey = newID();
  active.Metadata.State = "running";
  // A running task may have neither an error code nor a finish time, so both are taken out of the
  // copied terminal row.
  active.Metadata.ErrorCode.clear();
  active.Metadata.FinishedAt.clear();
  insert("cookie_batch_backup_jobs", active);
  auto r = validateBatchCookieBackupArchives(*store, root);
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "cookie_batch_backup_task_invalid");
  // Recovery refuses as well and does not close a row whose named snapshot cannot be found.
  EXPECT_FALSE(recoverBatchCookieBackupTasks(*store, root));
}

// Validation can record the rows it has proved, and recovery in the same start can rely on that
// record. The record must stop counting as soon as a stored column differs.
TEST_F(BatchTaskTablesTest, aRowProvedAtStartIsOpenedAgainOnceAnyByteChanges) {
  const std::string root = this->root.path();
  auto done = backupEnvelope(root);
  done.Metadata.State = "failed";
  done.Metadata.ErrorCode = "batch_backup_interrupted";
  done.Metadata.FinishedAt = done.Metadata.UpdatedAt;
  insert("cookie_batch_backup_jobs", done);
  // Keeps the row with its sealed bytes, so that it can be compared with the record and put back
  // later exactly as it was.
  const Row stored = row("SELECT " + std::string(batchTaskColumns) + " FROM cookie_batch_backup_jobs");
  batchProvenRows proven;
  ASSERT_TRUE(validateBatchCookieBackupArchives(*store, root, &proven));
  EXPECT_TRUE(proven.holds(stored));
  // Recovery takes the record that validation has just filled, so the two calls have to come in
  // this order.
  EXPECT_TRUE(recoverBatchCookieBackupTasks(*store, root, &proven));

  // Changed outside the agent after the proof: the recovery of the same start refuses it.
  auto otherId = backupEnvelope(root);
  otherId.Metadata = done.Metadata;
  otherId.Metadata.RequestKey = newID();
  const Blob otherReceipt = rawReceipt(otherId);
  // The changes touch the receipt, the request key and the state in turn. Each has to be noticed
  // by itself, even if the other columns still match the proof.
  struct Change {
    std::string label, sql;
    std::vector<SqlValue> args;
  } changes[] = {
      {"receipt", "UPDATE cookie_batch_backup_jobs SET receipt=x'0102'", {}},
      {"another valid receipt", "UPDATE cookie_batch_backup_jobs SET receipt=?", {otherReceipt}},
      {"request key", "UPDATE cookie_batch_backup_jobs SET request_key=?", {newID()}},
      {"state", "UPDATE cookie_batch_backup_jobs SET state='succeeded'", {}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    exec(c.sql, c.args);
    auto r = recoverBatchCookieBackupTasks(*store, root, &proven);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "422 cookie_batch_backup_task_invalid 批量备份受保护事实无效；请保留原数据与备份");
    // Putting the kept bytes back makes the earlier proof hold again. It also gives the next
    // change the same starting point.
    exec("DELETE FROM cookie_batch_backup_jobs");
    exec("INSERT INTO cookie_batch_backup_jobs(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)", stored);
    EXPECT_TRUE(recoverBatchCookieBackupTasks(*store, root, &proven));
  }
  // A new pass starts its record afresh.
  exec("DELETE FROM cookie_batch_backup_jobs");
  ASSERT_TRUE(validateBatchCookieBackupArchives(*store, root, &proven));
  // The second pass ran over an empty table and dropped what the first had recorded, so a proof
  // cannot outlive the row it was made for.
  EXPECT_FALSE(proven.holds(stored));
}

// A database as an agent of `version` left it, with the three profiles the rows name.
std::unique_ptr<Database> databaseAt(const std::string& path, int version) {
  auto db = openDatabase(path, "rwc");
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->exec("PRAGMA foreign_keys=ON"));
  // The schema comes from the statements for exactly this version, so the task tables that version
  // knows are there and the later ones are not.
  for (const std::string& sql : schemaStatements(version)) EXPECT_TRUE((*db)->exec(sql)) << sql;
  // The migration reads the version from user_version, so the database must carry the stamp that
  // matches its tables.
  EXPECT_TRUE((*db)->exec("PRAGMA application_id=" + std::to_string(applicationID) +
                          "; PRAGMA user_version=" + std::to_string(version)));
  EXPECT_TRUE((*db)->execute("INSERT INTO migration_history(version,from_version,applied_at,backup_id) VALUES(?,0,?,'')",
                             std::vector<SqlValue>{int64_t{version}, std::string("2024-01-01T00:00:00Z")}));
  EXPECT_TRUE((*db)->execute("INSERT INTO settings(id,config_json) VALUES(1,?)",
                             std::vector<SqlValue>{defaultSettingsJSON()}));
  int64_t number = 0;
  // The profiles receive the numbers 1, 2 and 3 in this order, so each profile row has its
  // matching number row.
  for (const std::string& id : {P1, P2, P3}) {
    EXPECT_TRUE((*db)->execute("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,"
                               "deleted_at) VALUES(?,'p',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)",
                               std::vector<SqlValue>{id}));
    EXPECT_TRUE((*db)->execute("INSERT INTO profile_numbers(number,profile_id) VALUES(?,?)",
                               std::vector<SqlValue>{++number, id}));
  }
  // The Result owns the pointer, and a unique_ptr cannot be copied, so it is moved out.
  return std::move(*db);
}

// Before changing anything a migration opens the stored task receipts. One that does not hold
// stops it at the old version.
TEST(BatchTaskMigrations, laterStepsAuthenticateEveryStoredRow) {
  platform::testing::TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  // The migration families are shared by the whole process. A destructor puts the defaults back
  // even when a failed ASSERT leaves the test early.
  struct Restore {
    ~Restore() { migrationFamilies() = defaultMigrationFamilies(); }
  } restore;
  // For the batch tables, Damaged is a receipt that opens but breaks a rule. OtherSealedValue is
  // sealed correctly but holds something other than a receipt, so being able to unseal a value
  // must not count as proof.
  enum class Row { None, Valid, Damaged, OtherSealedValue };
  struct Case {
    int version;
    std::string table;
    Row row;
    std::string expected;
  } cases[] = {
      {48, "", Row::None, "ok"},
      {48, "cookie_json_rehearsal_jobs", Row::Damaged, "database_migration_failed 迁移前受保护任务认证失败；原数据保持"},
      {49, "cookie_batch_backup_jobs", Row::Valid, "ok"},
      {49, "cookie_batch_backup_jobs", Row::Damaged, "database_migration_failed 迁移前全部批量备份凭据认证失败；原数据保持"},
      {49, "cookie_batch_backup_jobs", Row::OtherSealedValue,
       "database_migration_failed 迁移前全部批量备份凭据认证失败；原数据保持"},
      {50, "cookie_batch_candidate_jobs", Row::Valid, "ok"},
      {50, "cookie_batch_candidate_jobs", Row::Damaged,
       "database_migration_failed 迁移前全部批量备份凭据认证失败；原数据保持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.table);
    testing::TempDir dir;
    const std::string path = dir.join("metadata.sqlite");
    auto db = databaseAt(path, c.version);
    installBatchCookieTaskFamily();
    if (c.row != Row::None) {
      std::string scope = "internal_cookie_rehearsal_v2";
      // A single byte that was never sealed. It serves the JSON rehearsal table as its damaged
      // receipt; the batch tables replace it below.
      Blob receipt{1};
      std::string id = newID(), key = newID();
      // Seals without the validity check, as the fixture's rawReceipt does, so that a broken
      // envelope can be stored.
      auto sealOf = [](const auto& e) {
        std::string text = json::write(json::toValue(e));
        return *secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      };
      if (c.table == "cookie_batch_backup_jobs") {
        auto e = backupEnvelope(dir.path(), id);
        // The key column must repeat the key in the receipt. Otherwise the valid row would be
        // refused too, and the damaged one for the wrong reason.
        key = e.Metadata.RequestKey;
        if (c.row == Row::Damaged) e.Metadata.WriteAuthority = true;
        receipt = sealOf(e);
        scope = "internal_cookie_batch_backup_task";
      } else if (c.table == "cookie_batch_candidate_jobs") {
        auto e = candidateEnvelope(dir.path(), id);
        key = e.Metadata.RequestKey;
        if (c.row == Row::Damaged) e.Input.ConfirmCandidate = false;
        receipt = sealOf(e);
        scope = "internal_cookie_batch_candidate_task";
      }
      if (c.row == Row::OtherSealedValue) {
        const std::string secret = "proxy-password";
        receipt = *secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
      }
      // The state and both times repeat what fillCommon puts in the receipt, so a valid row agrees
      // with its receipt in all columns.
      ASSERT_TRUE(db->execute("INSERT INTO " + c.table + "(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
                              std::vector<SqlValue>{id, key, P1, std::string("running"), std::string("2026-01-01T00:00:00Z"),
                                                    std::string("2026-01-01T00:00:30Z"), receipt, scope}));
    }
    // The hook returns a fixed id in place of making a backup, so the outcome depends only on the
    // check of the stored rows.
    auto r = migrateDatabase(*db, path, dir.path(), c.version,
                             MigrationHooks{.createBackup = [](const std::string&, const std::string&, int, int)
                                                -> Result<std::string> { return std::string(32, '0'); }});
    const StartupError* e = r ? nullptr : findStartupError(r.error());
    // A refusal is compared by code and message. An error that is no startup error gets the prefix
    // "plain: " and so cannot match an expected text.
    EXPECT_EQ(r ? "ok" : e ? e->Code + " " + e->Message : "plain: " + r.error().message(), c.expected);
    auto version = db->queryRow("PRAGMA user_version");
    ASSERT_TRUE(version && *version);
    // Success brings the database to version 63. After a refusal user_version still holds the
    // number it started with, so no part of the step took effect.
    EXPECT_EQ(std::get<int64_t>((**version)[0]), c.expected == "ok" ? 63 : c.version);
  }
}

}  // namespace
}  // namespace halvestra
