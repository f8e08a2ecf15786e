/*
 * Runs the migration's data checks against an in-memory database and compares each outcome as one
 * string. A table of cases names the check, the source version, the stored values and the expected
 * text; databaseWith writes the values, the switch calls the chosen check and outcome flattens its
 * result. The cases cover the version limits, odd spellings, malformed configurations and the
 * order in which the combined run reports refusals. A second test exercises the comparison of
 * member names without a database.
 */
#include "core/migration_checks.h"

#include <gtest/gtest.h>

#include "core/schema.h"

namespace halvestra {
namespace {

// The profile row and its runtime record share this identifier, because the record refers to a row
// in profiles.
const std::string kProfile(32, 'a');
// Serves as both the identifier and the request key of the batch, and links the batch item to it.
const std::string kBatch(32, 'b');

// Gives success, a start-up refusal and an ordinary error three distinct texts. The "plain: "
// prefix keeps an ordinary database error from matching an expected refusal, so such a failure
// shows up as a mismatch.
std::string outcome(const Result<void>& r) {
  if (r) return "ok";
  const StartupError* e = findStartupError(r.error());
  return e ? e->Message : "plain: " + r.error().message();
}

// A current database with one row in each table the checks read; the row under test replaces
// the harmless one of its table.
struct Stored {
  // None of the default values holds a member or product that the checks refuse. A case therefore
  // edits just the field it is about, and a refusal can be traced to that edit.
  std::string profile = R"({"name":"p","browser":"edge"})";
  std::string templateConfig = R"({"name":"t","browser":"edge"})";
  std::string batchItem = R"({"name":"b","browser":"edge"})";
  std::string settings = R"({"defaultBrowser":"edge"})";
  // Stored as the browser product of the runtime record, which the kernel check refuses with a
  // message of its own.
  std::string runtimeProduct = "edge";
  // The profile's configuration stored as bytes rather than as text.
  bool profileAsBlob = false;
};

// Builds the rows parents first: the runtime record refers to the profile and the batch item to
// its batch. The schema is the current one whatever source version a case names, since the checks
// receive that version as an argument.
std::unique_ptr<Database> databaseWith(const Stored& s) {
  auto db = Database::open("file::memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE((*db)->exec(newDatabaseSchemaBatch()));
  // The blob holds the same bytes as the text, so the two forms differ only in SQLite's storage
  // class.
  const SqlValue profile[] = {kProfile, s.profileAsBlob ? SqlValue{Blob(s.profile.begin(), s.profile.end())}
                                                       : SqlValue{s.profile}};
  EXPECT_TRUE((*db)->execute("INSERT INTO profiles(id,name,config_json,created_at,updated_at) VALUES(?,'p',?,'t','t')",
                             profile));
  const SqlValue config[] = {s.templateConfig};
  // This insert has no column list, so it depends on the number and order of the table's columns
  // in the current schema. Group and proxy are NULL and need no parent rows.
  EXPECT_TRUE((*db)->execute("INSERT INTO desktop_create_template VALUES(1,0,NULL,NULL,?,'t')", config));
  EXPECT_TRUE((*db)->execute("INSERT INTO profile_batches VALUES(?,?,'h','queued','t','t',NULL)",
                             std::array<SqlValue, 2>{kBatch, kBatch}));
  const SqlValue item[] = {kBatch, s.batchItem};
  EXPECT_TRUE((*db)->execute(
      "INSERT INTO profile_batch_items(batch_id,source_line,input_json,state,updated_at) VALUES(?,1,?,'queued','t')",
      item));
  const SqlValue settings[] = {s.settings};
  EXPECT_TRUE((*db)->execute("INSERT INTO settings VALUES(1,?)", settings));
  const SqlValue runtime[] = {kProfile, s.runtimeProduct};
  EXPECT_TRUE((*db)->execute("INSERT INTO profile_runtime_versions VALUES(?,?,'1',1,'t')", runtime));
  // Moves the owning pointer out of the result; the in-memory database lives until the caller
  // drops it.
  return std::move(*db);
}

// The expected messages are spelled out here, so a changed wording in a check fails the cases that
// use it.
const std::string kKernel = "旧配置包含此前未定义的配套内核选择或无效记录；未采用该值或提交升级";
const std::string kKernelRun = "旧运行记录含未定义的配套内核产品，未提交升级";
const std::string kNotify = "旧环境、模板或批量配置含未定义的网站通知字段或无效配置，未提交升级或采用该字段";
const std::string kLanguage = "旧版配置包含未定义的网站语言字段，未提交升级或采用该字段";
// The language check reports a configuration that is no object with this separate text, while the
// kernel and notification checks use one text for both a refused member and a malformed
// configuration.
const std::string kNotObject = "原环境或模板配置无法完整认证，未提交升级";

// All: the three as the migration runs them, in one reading.
enum class Check { Kernel, Notifications, Language, All };

// The source is only the number handed to the check. It decides whether the check applies: 60 is
// the last source the kernel check reads, 59 the last for notifications and 58 the last for
// language.
struct Case {
  const char* name;
  Check check;
  int source;
  Stored stored;
  std::string expected;
};

// Takes a plain function pointer, which a lambda without captures converts to, and applies it to a
// fresh set of defaults.
Stored with(void (*edit)(Stored&)) {
  Stored s;
  edit(s);
  return s;
}

TEST(MigrationDataChecks, RefuseOnlyWhatTheSourceVersionCannotHold) {
  // The text over 1 MiB has 1048576 letters plus 8 characters of JSON around them, 1048584 bytes
  // in all, and is refused although it is a well-formed object.
  const Case cases[] = {
      {"kernel: exact chromium", Check::Kernel, 60, with([](Stored& s) { s.profile = R"({"browser":"chromium"})"; }), kKernel},
      {"kernel: escaped chromium", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"browser":"chrom\u0069um"})"; }), kKernel},
      {"kernel: value compared exactly", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"browser":"Chromium"})"; }), "ok"},
      {"kernel: a number is no selection", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"Browser":5})"; }), "ok"},
      {"kernel: a text over 1 MiB", Check::Kernel, 60,
       with([](Stored& s) { s.profile = "{\"x\":\"" + std::string(1048576, 'a') + "\"}"; }), kKernel},
      {"kernel: name in any case", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"BROWSER":"chromium"})"; }), kKernel},
      {"kernel: name folding to long s", Check::Kernel, 60,
       with([](Stored& s) { s.profile = "{\"brow\xC5\xBF" "er\":\"chromium\"}"; }), kKernel},
      {"kernel: nested member ignored", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"x":{"browser":"chromium"}})"; }), "ok"},
      {"kernel: not an object", Check::Kernel, 60, with([](Stored& s) { s.profile = "[]"; }), kKernel},
      {"kernel: trailing text", Check::Kernel, 60, with([](Stored& s) { s.templateConfig = "{} {}"; }), kKernel},
      {"kernel: empty text", Check::Kernel, 60, with([](Stored& s) { s.batchItem = ""; }), kKernel},
      {"kernel: template", Check::Kernel, 60,
       with([](Stored& s) { s.templateConfig = R"({"browser":"chromium"})"; }), kKernel},
      {"kernel: batch item", Check::Kernel, 60,
       with([](Stored& s) { s.batchItem = R"({"browser":"chromium"})"; }), kKernel},
      {"kernel: settings default", Check::Kernel, 60,
       with([](Stored& s) { s.settings = R"({"defaultBrowser":"chromium"})"; }), kKernel},
      {"kernel: settings browser member is not the default", Check::Kernel, 60,
       with([](Stored& s) { s.settings = R"({"browser":"chromium"})"; }), "ok"},
      {"kernel: runtime record", Check::Kernel, 60, with([](Stored& s) { s.runtimeProduct = "chromium"; }), kKernelRun},
      {"kernel: version 61 may choose it", Check::Kernel, 61,
       with([](Stored& s) { s.profile = R"({"browser":"chromium"})"; s.runtimeProduct = "chromium"; }), "ok"},
      {"kernel: new database skipped", Check::Kernel, 0, with([](Stored& s) { s.profile = "[]"; }), "ok"},
      {"kernel: bytes are read as their text", Check::Kernel, 60,
       with([](Stored& s) { s.profile = R"({"browser":"chromium"})"; s.profileAsBlob = true; }), kKernel},

      {"notifications: exact member", Check::Notifications, 59,
       with([](Stored& s) { s.profile = R"({"disableWebNotifications":true})"; }), kNotify},
      {"notifications: other spelling", Check::Notifications, 59,
       with([](Stored& s) { s.batchItem = R"({"DisableWebNotifications":false})"; }), kNotify},
      {"notifications: nested ignored", Check::Notifications, 59,
       with([](Stored& s) { s.templateConfig = R"({"x":{"disableWebNotifications":true}})"; }), "ok"},
      {"notifications: list", Check::Notifications, 59, with([](Stored& s) { s.batchItem = "[]"; }), kNotify},
      {"notifications: version 60 defines it", Check::Notifications, 60,
       with([](Stored& s) { s.profile = R"({"disableWebNotifications":true})"; }), "ok"},

      {"language: member", Check::Language, 58,
       with([](Stored& s) { s.templateConfig = R"({"PreferredWebLanguage":"en"})"; }), kLanguage},
      {"language: null configuration", Check::Language, 58, with([](Stored& s) { s.profile = "null"; }), kNotObject},
      {"language: batch items are not read", Check::Language, 58,
       with([](Stored& s) { s.batchItem = R"({"preferredWebLanguage":"en"})"; }), "ok"},
      {"language: version 59 defines it", Check::Language, 59,
       with([](Stored& s) { s.profile = R"({"preferredWebLanguage":"en"})"; }), "ok"},

      {"all: sound configurations", Check::All, 58, Stored{}, "ok"},
      {"all: a sound configuration stored as bytes", Check::All, 58, with([](Stored& s) { s.profileAsBlob = true; }),
       "ok"},
      {"all: bytes holding the language member", Check::All, 58,
       with([](Stored& s) { s.profile = R"({"preferredWebLanguage":"en"})"; s.profileAsBlob = true; }), kLanguage},
      {"all: the kernel check comes first, even from a later row", Check::All, 58,
       with([](Stored& s) {
         // The first row read may break two later checks, yet the settings row must decide the
         // outcome, because the kernel check ranks before them.
         s.profile = R"({"preferredWebLanguage":"en","disableWebNotifications":true})";
         s.settings = R"({"defaultBrowser":"chromium"})";
       }),
       kKernel},
      {"all: the kernel's runtime record before the other checks", Check::All, 58,
       with([](Stored& s) { s.profile = R"({"preferredWebLanguage":"en"})"; s.runtimeProduct = "chromium"; }),
       kKernelRun},
      {"all: notifications before language, even from a later row", Check::All, 58,
       with([](Stored& s) {
         // At source 58 both checks apply, and the profile alone would give the language message.
         // The batch item must still win, so the combined run cannot simply stop at the first
         // offending row.
         s.profile = R"({"preferredWebLanguage":"en"})";
         s.batchItem = R"({"disableWebNotifications":false})";
       }),
       kNotify},
      {"all: language last", Check::All, 58, with([](Stored& s) { s.templateConfig = R"({"PreferredWebLanguage":"en"})"; }),
       kLanguage},
      {"all: only the checks of the source version", Check::All, 59,
       with([](Stored& s) { s.profile = R"({"preferredWebLanguage":"en"})"; }), "ok"},
      {"all: a new database reads nothing", Check::All, 0, with([](Stored& s) { s.profile = "[]"; }), "ok"},
  };
  // Each case gets a new database, so no row carries over, and the trace adds the case's name to a
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = databaseWith(c.stored);
    Context ctx;
    Result<void> r;
    switch (c.check) {
      case Check::Kernel: r = validateBundledKernelMigration(ctx, *db, c.source); break;
      case Check::Notifications: r = validateWebNotificationsMigration(ctx, *db, c.source); break;
      case Check::Language: r = validatePreferredWebLanguageMigration(ctx, *db, c.source); break;
      case Check::All: r = runMigrationDataChecks(ctx, *db, c.source); break;
    }
    EXPECT_EQ(outcome(r), c.expected);
  }
}

TEST(MemberNameEqualFold, FoldsAsTheDecoderDoes) {
  EXPECT_TRUE(memberNameEqualFold("BrOwSeR", "browser"));
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
  // follows, and the "e" of "ey" is one.
  EXPECT_TRUE(memberNameEqualFold("\xE2\x84\xAA" "ey", "key"));  // Kelvin sign
  // A stored name that is a prefix of the wanted one, or that extends it, must not match.
  EXPECT_FALSE(memberNameEqualFold("browse", "browser"));
  EXPECT_FALSE(memberNameEqualFold("browsers", "browser"));
  // The byte FF cannot occur in UTF-8 and must not pass for the letter it replaces.
  EXPECT_FALSE(memberNameEqualFold("br\xFFwser", "browser"));
}

}  // namespace
}  // namespace halvestra
