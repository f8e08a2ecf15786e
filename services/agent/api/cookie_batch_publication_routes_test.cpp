/*
 * Exercises the publication history and directory routes through the router, against a store in a
 * temporary directory. The fixture builds task envelopes with queued and settled, seals and
 * inserts them as rows, and reduces error replies to comparable strings. The tests cover what a
 * history shows and refuses, how a record's state shapes its error class and block, the need for
 * backups on disk, paging, and the query grammar. The projection test calls its function directly
 * with a fixed read time, so its results do not depend on the clock.
 */
#include "api/cookie_batch_publication_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/router.h"
#include "api/writer_test_support.h"
#include "cookiebatch/publication/batch_publication_history.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/platform/env_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra::api {
namespace {

const std::string historyBase = "/local/v1/cookie-batch-publication-history/";
const std::string directoryBase = "/local/v1/cookie-batch-publication-directory";
const std::string hex64(64, 'f');

// The routes hold api by reference, so a test can close or reset a service midway and the next
// request meets the change.
class BatchPublicationHistoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to be open first, since both services are built on it. The profile row
    // inserted at the end is the one the task records name as their target.
    auto s = openStoreWithHooks(root.path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    api.store = store.get();
    api.batchHistory = std::make_shared<BatchPublicationHistoryService>(*store, root.path());
    api.publicationDirectory = std::make_shared<BatchPublicationDirectoryService>(*store, root.path());
    registerBatchPublicationHistoryRoutes(router, api);
    registerBatchPublicationDirectoryRoutes(router, api);
    exec("INSERT INTO profiles(id,name,group_id,proxy_id,config_json,created_at,updated_at,deleted_at) "
         "VALUES('" + profile + "','a',NULL,NULL,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL)");
  }

  // SQL without arguments goes to exec, with arguments to execute. A failed ASSERT leaves this
  // helper alone, not the calling test, which goes on with the failure recorded.
  void exec(const std::string& sql, std::vector<SqlValue> args = {}) {
    auto r = store->withConnection([&](Database& db) -> Result<void> {
      if (args.empty()) return db.exec(sql);
      auto n = db.execute(sql, args);
      if (!n) return fail(n.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // A queued one-target record created at the given second of 2026-01-01.
  batchPublicationTaskEnvelope queued(int second) const {
    const std::string text = "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n";
    batchPublicationTaskEnvelope e;
    e.Format = std::string(batchPublicationTable.format);
    e.Version = 1;
    e.Scope = std::string(batchPublicationTable.scope);
    e.Root = root.path();
    auto& in = e.Input;
    in.Strategy = std::string(batchPublicationStrategy);
    in.MissingAttributes = std::string(batchPublicationMissingAttributes);
    in.OperationID = newID();
    in.ContainerFormat = "txt";
    in.SourceName = "1.txt";
    in.Source.assign(text.begin(), text.end());
    in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
    // The time equals the times of the profile row from SetUp, and the sequence 1 and the profile
    // id are repeated in the target fact below.
    in.Targets = {{1, profile, "2024-01-01T00:00:00Z", "120.0.6099.109", std::string(64, 'c')}};
    in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
    in.RecoveryModel = std::string(batchPublicationRecoveryModel);
    auto& m = e.Metadata;
    m.ID = in.OperationID;
    m.RequestKey = newID();
    m.ProfileID = profile;
    m.State = "queued";
    // second fills a two-digit seconds field, so its range is 0 to 59. With 5 the record is
    // created at 00:00:05 and expires at 00:02:05, 120 seconds later.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02dZ", second);
    m.CreatedAt = m.UpdatedAt = stamp;
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:02:%02dZ", second);
    m.ExpiresAt = stamp;
    batchPublicationTaskFact f;
    f.Sequence = 1;
    f.ProfileID = profile;
    f.State = "not_attempted";
    f.PlannedSnapshotID = newID();
    m.Targets = {f};
    return e;
  }
  // The same record settled after a backup and a publication that was not compensated.
  batchPublicationTaskEnvelope settled(int second, const std::string& state) const {
    auto e = queued(second);
    auto& m = e.Metadata;
    auto& f = m.Targets[0];
    batchCookieBackupBinding b;
    b.profileSHA256 = b.executableSHA256 = b.treeSHA256 = hex64;
    b.runtime = ProfileRuntimeVersion{"chrome", "120.0.6099.109", 1, "2024-01-01T00:00:00Z"};
    b.directory = root.path() + "/profiles/" + profile + "/user-data";
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, "120.0.6099.109"};
    e.Bindings = {b};
    f.SnapshotID = f.PlannedSnapshotID;
    f.ManifestSHA256 = f.ArchiveSHA256 = f.PublicationTreeSHA256 = hex64;
    f.CopyID = newID();
    // The steps named here, up to PublicationCommitted, are flagged as done whatever state is
    // asked for, so tests can compare different states over the same facts.
    f.Verified = f.CopyDiscarded = f.ReplacementAttempted = f.ReplacementStarted = f.ReplacementVerified =
        f.RestartVerified = f.PublicationAttempted = f.PublicationCommitted = true;
    f.State = "verified";
    batchPublicationTargetBinding r;
    r.Target = e.Input.Targets[0];
    r.Original = {hex64, "chrome", 1, b.directory, "/usr/lib/chromium/chromium", hex64, hex64, std::string(64, 'c')};
    r.Backup = {f.SnapshotID, std::string(batchPublicationBackupSource), hex64, hex64, hex64, std::string(64, 'c')};
    // The candidate directory is named after the copy id, so CopyID must be set before this line.
    r.Candidate = {f.CopyID, root.path() + "/profiles/" + profile + "/.restore-" + f.CopyID, hex64, hex64, hex64, 1,
                   std::string(batchPublicationVerification)};
    e.Resources = {r};
    m.State = state;
    m.FinishedAt = m.UpdatedAt;
    // A succeeded record keeps an empty error code. These are the stored codes, which the
    // projection replaces by its own classes: request_cancelled comes out as
    // cookie_batch_publication_cancelled.
    if (state == "failed") m.ErrorCode = "cookie_batch_publication_original_restored";
    if (state == "cancelled") e.CancelRequested = true, m.ErrorCode = "request_cancelled";
    return e;
  }
  // Seals the envelope unless a receipt is given, then stores it beside columns that repeat its
  // metadata. The eight values must follow the order of batchTaskColumns, because the placeholders
  // bind by position.
  void insert(const batchPublicationTaskEnvelope& e, std::optional<Blob> receipt = std::nullopt) {
    if (!receipt) {
      auto sealed = sealBatchPublicationTask(e);
      ASSERT_TRUE(sealed) << "a test record must be valid";
      receipt = *sealed;
    }
    exec("INSERT INTO cookie_batch_publication_jobs(" + std::string(batchTaskColumns) + ") VALUES(?,?,?,?,?,?,?,?)",
         {e.Metadata.ID, e.Metadata.RequestKey, e.Metadata.ProfileID, e.Metadata.State, e.Metadata.CreatedAt,
          e.Metadata.UpdatedAt, *receipt, e.Scope});
  }

  struct Reply {
    int status = 0;
    std::string body;
    json::Value data, error;
  };
  // Goes through the router instead of calling a handler, so pattern matching is tested too. A
  // body that is not JSON, or has no data or error member, leaves those values at their default.
  Reply serve(const std::string& method, const std::string& target, std::vector<Header> headers = {},
              std::string body = {}) {
    Request req = testing::makeRequest(method, target, std::move(headers), std::move(body));
    testing::RecordingWriter w;
    router.serve(req, w);
    Reply r{w.status, w.body, {}, {}};
    if (auto v = json::parse(w.body)) {
      if (const json::Value* d = v->find("data")) r.data = *d;
      if (const json::Value* e = v->find("error")) r.error = *e;
    }
    return r;
  }
  // Joins status, code and message so that one comparison checks all three. A missing code or
  // message becomes an empty string, so a successful reply gives "200" and two spaces.
  static std::string errorOf(const Reply& r) {
    const json::Value* code = r.error.find("code");
    const json::Value* message = r.error.find("message");
    return std::to_string(r.status) + " " + (code ? code->asString() : "") + " " + (message ? message->asString() : "");
  }
  // Escapes just ':' and '+', with the uppercase hex digits the grammar demands: "08:00+08:00"
  // becomes "08%3A00%2B08%3A00".
  static std::string directoryQuery(const std::string& after, const std::string& id, int size) {
    std::string escaped;
    for (char c : after) escaped += c == ':' ? std::string("%3A") : c == '+' ? std::string("%2B") : std::string(1, c);
    return directoryBase + "?afterCreatedAt=" + escaped + "&afterTaskId=" + id + "&pageSize=" + std::to_string(size);
  }

  // Declaration order matters, as members are destroyed in reverse: router and api go before the
  // store, and the store goes before the environment is restored and the directories are removed.
  // homeVar also needs home to exist first.
  halvestra::testing::TempDir root;
  halvestra::testing::TempDir home;
  platform::testing::ScopedEnv homeVar{"HOME", home.path()};
  platform::testing::ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<Store> store;
  API api;
  Router router;
  const std::string profile = std::string(32, '1');
  const std::string historyInvalid =
      "422 cookie_batch_publication_history_invalid 批量发布历史完整认证失败；原数据、备份与持久门禁保持";
  const std::string directoryInvalid =
      "422 cookie_batch_publication_directory_invalid 历史目录完整认证失败；原数据、备份与持久门禁保持";
};

TEST_F(BatchPublicationHistoryRoutesTest, historyAnswersTheRecordsFactsAndRefusesEveryOtherRequestAlike) {
  auto e = queued(0);
  insert(e);
  const std::string id = e.Metadata.ID;
  auto ok = serve("GET", historyBase + id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.data.find("format")->asString(), "halvestra.cookie-batch-publication-history");
  EXPECT_EQ(ok.data.find("state")->asString(), "queued");
  EXPECT_EQ(ok.data.find("finishedUnix")->numberText(), "0");
  EXPECT_TRUE(ok.data.find("taskDataBlocked")->asBool());
  ASSERT_EQ(ok.data.find("targets")->items().size(), 1u);
  EXPECT_TRUE(ok.data.find("targets")->items()[0].find("backupPlanned")->asBool());
  // Nothing of the record beyond states, times and flags.
  for (const std::string& secret : {e.Metadata.RequestKey, e.Metadata.Targets[0].PlannedSnapshotID})
    EXPECT_EQ(ok.body.find(secret), std::string::npos);

  struct Case {
    std::string label, method, target;
    std::vector<Header> headers;
    std::string body, answer;
  };
  // Both variants spell the stored record's id differently: in uppercase, and with the first
  // character escaped, as in "%61" for 'a'. The refusal is thus for the spelling, as the record
  // itself exists.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string encoded = id;
  char escape[4];
  std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(id[0]));
  encoded.replace(0, 1, escape);
  // An unknown id expects the same text as a malformed request, so a client cannot tell the two
  // apart. HEAD expects the handler's own 405 message, so the GET pattern has to let HEAD through
  // to the handler.
  const Case cases[] = {
      {"an unknown id", "GET", historyBase + newID(), {}, "", historyInvalid},
      {"an uppercase id", "GET", historyBase + upper, {}, "", historyInvalid},
      {"a bare question mark", "GET", historyBase + id + "?", {}, "", historyInvalid},
      {"a query", "GET", historyBase + id + "?a=1", {}, "", historyInvalid},
      {"a percent-encoded id", "GET", historyBase + encoded, {}, "", historyInvalid},
      {"a one-byte body", "GET", historyBase + id, {}, "x", historyInvalid},
      {"a declared length", "GET", historyBase + id, {{"Content-Length", "1"}}, "", historyInvalid},
      {"HEAD", "HEAD", historyBase + id, {}, "", "405 method_not_allowed 历史只读接口仅接受GET"},
  };
  for (const Case& c : cases) {
    auto r = serve(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(errorOf(r), c.answer) << c.label;
  }
  // close leaves the pointer set, so the handler still asks the service and passes on its error;
  // reset clears the pointer, and the handler's own check answers 503.
  api.batchHistory->close();
  EXPECT_EQ(errorOf(serve("GET", historyBase + id)), historyInvalid) << "closed: 422, not 503";
  api.batchHistory.reset();
  EXPECT_EQ(errorOf(serve("GET", historyBase + id)),
            "503 cookie_batch_history_unavailable 本次历史只读服务尚未建立");
}

TEST_F(BatchPublicationHistoryRoutesTest, theProjectionDerivesItsErrorClassAndBlockFromStateAndFacts) {
  struct Case {
    std::string label;
    batchPublicationTaskEnvelope record;
    std::string errorCode;
    bool blocked;
  };
  auto pending = settled(0, "failed");
  pending.Metadata.State = "cleanup_pending";
  pending.Metadata.ErrorCode = "cookie_batch_publication_cleanup_pending";
  pending.Metadata.FinishedAt.clear();
  pending.Metadata.Targets[0].CleanupPending = true;
  // The first three records carry the same target flags, so those cannot explain why succeeded is
  // not blocked while cancelled and failed are. The failed record stores
  // cookie_batch_publication_original_restored, yet the projection is expected to give
  // cookie_batch_publication_failed.
  const Case cases[] = {
      {"succeeded, published", settled(0, "succeeded"), "", false},
      {"cancelled, the same facts", settled(0, "cancelled"), "cookie_batch_publication_cancelled", true},
      {"failed after a gate resolution", settled(0, "failed"), "cookie_batch_publication_failed", true},
      {"cleanup pending", pending, "cookie_batch_publication_cleanup_pending", true},
      {"queued", queued(0), "", true},
  };
  // This is 100 seconds after 2026-01-01T00:00:00Z, or 00:01:40: later than the created, updated
  // and finished times of these records, but before their expiry at 00:02:00.
  const int64_t read = 1767225700;  // after every stamp of the records
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto facts = projectBatchPublicationHistory(read, c.record);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->errorCode, c.errorCode);
    EXPECT_EQ(facts->taskDataBlocked, c.blocked);
    EXPECT_EQ(facts->targets[0].taskDataBlocked, c.blocked);
    EXPECT_EQ(facts->recordReadUnix, read);
  }
  // 1767225600 is the second in which the record was created and updated, so one second less puts
  // the update after the read.
  EXPECT_FALSE(projectBatchPublicationHistory(1767225600 - 1, queued(0))) << "updated after the read";
  // With its lifetime cut to 119 seconds the record is refused, whereas the unchanged queued(0)
  // passes in the table above with 120.
  auto short119 = queued(0);
  short119.Metadata.ExpiresAt = "2026-01-01T00:01:59Z";
  EXPECT_FALSE(projectBatchPublicationHistory(read, short119));
}

TEST_F(BatchPublicationHistoryRoutesTest, aSettledTaskReadsOnlyWhileItsBackupsAreAsRecorded) {
  // The settled record names a snapshot that is not on disk: its history is refused, while the
  // start-up, which no longer verifies settled archives, and the directory still read it.
  auto e = settled(0, "succeeded");
  insert(e);
  EXPECT_EQ(errorOf(serve("GET", historyBase + e.Metadata.ID)), historyInvalid);
  EXPECT_TRUE(validateBatchCookiePublicationArchives(*store, root.path()));
  EXPECT_EQ(serve("GET", directoryQuery("", "", 20)).status, 200);
}

TEST_F(BatchPublicationHistoryRoutesTest, theDirectoryPagesNewestFirstAndFailsAPageAsAWhole) {
  auto empty = serve("GET", directoryQuery("", "", 20));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(empty.data.find("items")->items().empty());
  EXPECT_FALSE(empty.data.find("hasMore")->asBool());
  EXPECT_EQ(empty.data.find("nextTaskId")->asString(), "");

  // The records get the creation seconds 1, 2 and 3, so tasks[2] is the newest. Page size 2 lists
  // tasks[2] and tasks[1], the cursor names tasks[1], and the second page holds tasks[0] alone.
  std::vector<batchPublicationTaskEnvelope> tasks;
  for (int s : {1, 2, 3}) {
    tasks.push_back(settled(s, "cancelled"));
    insert(tasks.back());
  }
  auto first = serve("GET", directoryQuery("", "", 2));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto& items = first.data.find("items")->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("taskId")->asString(), tasks[2].Metadata.ID);
  EXPECT_EQ(items[1].find("taskId")->asString(), tasks[1].Metadata.ID);
  EXPECT_TRUE(first.data.find("hasMore")->asBool());
  EXPECT_EQ(items[0].find("recordReadUnix")->numberText(), first.data.find("recordReadUnix")->numberText());
  const std::string nextAt = first.data.find("nextCreatedAt")->asString();
  const std::string nextId = first.data.find("nextTaskId")->asString();
  EXPECT_EQ(nextId, tasks[1].Metadata.ID);
  auto second = serve("GET", directoryQuery(nextAt, nextId, 2));
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(second.data.find("items")->items().size(), 1u);
  EXPECT_EQ(second.data.find("items")->items()[0].find("taskId")->asString(), tasks[0].Metadata.ID);
  EXPECT_FALSE(second.data.find("hasMore")->asBool());
  // A page exactly as large as the number of records must not announce another one.
  EXPECT_EQ(serve("GET", directoryQuery("", "", 3)).data.find("hasMore")->asBool(), false);

  // A damaged record just beyond the page fails the page it would not have been listed on.
  exec("UPDATE cookie_batch_publication_jobs SET state='failed' WHERE id=?", {tasks[0].Metadata.ID});
  // Just the state column was changed; the sealed receipt still says cancelled. tasks[0] is the
  // oldest and would come third, so the failure shows that the read looks past a page of two.
  EXPECT_EQ(errorOf(serve("GET", directoryQuery("", "", 2))), directoryInvalid);
}

TEST_F(BatchPublicationHistoryRoutesTest, theDirectoryQueryGrammarAcceptsOneCanonicalForm) {
  const std::string id = newID();
  const std::string base = directoryBase + "?";
  // The entries vary the query in its names, escaping, page size or cursor. Sizes 0 and 21 lie
  // just outside the range whose ends, 1 and 20, are accepted below, and a cursor needs both time
  // and id or neither.
  const std::pair<std::string, std::string> refused[] = {
      {"no query", directoryBase},
      {"a bare question mark", base},
      {"names in another order", base + "pageSize=20&afterCreatedAt=&afterTaskId="},
      {"a fourth name", base + "afterCreatedAt=&afterTaskId=&pageSize=20&x=1"},
      {"a repeated name", base + "afterCreatedAt=&afterTaskId=&pageSize=20&pageSize=20"},
      {"a name without an equals sign", base + "afterCreatedAt&afterTaskId=&pageSize=20"},
      {"a semicolon", base + "afterCreatedAt=;afterTaskId=&pageSize=20"},
      {"page size 020", base + "afterCreatedAt=&afterTaskId=&pageSize=020"},
      {"page size +5", base + "afterCreatedAt=&afterTaskId=&pageSize=%2B5"},
      {"page size 0", base + "afterCreatedAt=&afterTaskId=&pageSize=0"},
      {"page size 21", base + "afterCreatedAt=&afterTaskId=&pageSize=21"},
      {"lowercase escapes", base + "afterCreatedAt=2026-01-01T00%3a00%3a00Z&afterTaskId=" + id + "&pageSize=2"},
      {"colons not escaped", base + "afterCreatedAt=2026-01-01T00:00:00Z&afterTaskId=" + id + "&pageSize=2"},
      {"only the time", base + "afterCreatedAt=2026-01-01T00%3A00%3A00Z&afterTaskId=&pageSize=2"},
      {"only the id", base + "afterCreatedAt=&afterTaskId=" + id + "&pageSize=2"},
      {"a lowercase t", directoryQuery("2026-01-01t00:00:00Z", id, 2)},
      {"a lowercase z", directoryQuery("2026-01-01T00:00:00z", id, 2)},
      {"an offset hour of 24", directoryQuery("2026-01-01T00:00:00+24:00", id, 2)},
      {"at the epoch", directoryQuery("1970-01-01T00:00:00Z", id, 2)},
      {"past the last binding second", directoryQuery("9999-12-31T23:58:00Z", id, 2)},
      {"an id of another form", directoryQuery("2026-01-01T00:00:00Z", std::string(32, 'A'), 2)},
  };
  for (const auto& [label, target] : refused) EXPECT_EQ(errorOf(serve("GET", target)), directoryInvalid) << label;
  // The offset cursor means 00:00:00.5 UTC. 120 seconds after 23:57:59 is 23:59:59, the last
  // second of the year 9999, while the refused 23:58:00 would run past it. The test inserts no
  // record, so a 200 speaks for the query alone.
  const std::pair<std::string, std::string> accepted[] = {
      {"the first page", base + "afterCreatedAt=&afterTaskId=&pageSize=20"},
      {"a cursor with an offset", directoryQuery("2026-01-01T08:00:00.5+08:00", id, 1)},
      {"the last binding second", directoryQuery("9999-12-31T23:57:59Z", id, 20)},
  };
  for (const auto& [label, target] : accepted) EXPECT_EQ(serve("GET", target).status, 200) << label;
  EXPECT_EQ(errorOf(serve("GET", directoryQuery("", "", 20), {}, "x")), directoryInvalid);
  EXPECT_EQ(errorOf(serve("HEAD", directoryQuery("", "", 20))), "405 method_not_allowed 历史目录仅接受GET");
  api.publicationDirectory->close();
  EXPECT_EQ(errorOf(serve("GET", directoryQuery("", "", 20))), directoryInvalid);
}

}  // namespace
}  // namespace halvestra::api
