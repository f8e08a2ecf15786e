/*
 * Checks how stored settings text becomes a threshold policy, first on plain strings, then on row
 * 1 of an in-memory database, and last within a migration. Outcomes are flattened to short
 * strings, so a table of cases can compare the kind of error, its code and its wording in one
 * step. The database tests build a fresh settings table for each case, which keeps a change made
 * in one case from reaching the next.
 */
#include "core/runtime_resource.h"

#include <gtest/gtest.h>

namespace halvestra {
namespace {

// The nonce form that passes: exactly 32 characters, all lowercase hexadecimal.
const std::string kNonce(32, 'f');

// Gives "ok", the status and code of an API error, or "plain:" with the message of another error,
// so a failure of the wrong kind shows up as a mismatch.
std::string parseOutcome(std::string_view text) {
  auto r = parseRuntimeResourceSettings(text);
  if (r) return "ok";
  const apiError* e = findApiError(r.error());
  return e ? std::to_string(e->Status) + " " + e->Code : "plain: " + r.error().message();
}

TEST(ParseRuntimeResourceSettings, AcceptsOnlyASoundPolicy) {
  const std::string invalid = "422 startup_resource_settings_invalid";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The last two rows sit on either side of the size limit: {"x":" takes 6 bytes and "} takes 2,
  // hence the 8 subtracted, which makes the texts exactly 16384 and 16385 bytes long.
  const Case cases[] = {
      {"nothing set", "{}", "ok"},
      {"largest thresholds", R"({"startupMinAvailableMemoryMiB":1048576,"startupMinAvailableDiskMiB":1048576,)"
                             R"("startupResourceRevision":")" + kNonce + "\"}", "ok"},
      {"nonce alone", R"({"startupResourceRevision":")" + kNonce + "\"}", "ok"},
      {"threshold too large", R"({"startupMinAvailableMemoryMiB":1048577,"startupResourceRevision":")" + kNonce + "\"}",
       invalid},
      {"threshold without nonce", R"({"startupMinAvailableDiskMiB":1})", invalid},
      {"nonce in capitals", R"({"startupResourceRevision":")" + std::string(32, 'F') + "\"}", invalid},
      {"nonce too short", R"({"startupResourceRevision":"abc"})", invalid},
      {"null threshold", R"({"startupMinAvailableMemoryMiB":null})", invalid},
      {"negative threshold", R"({"startupMinAvailableMemoryMiB":-1,"startupResourceRevision":")" + kNonce + "\"}",
       invalid},
      {"fraction", R"({"startupMinAvailableMemoryMiB":1.5,"startupResourceRevision":")" + kNonce + "\"}", invalid},
      {"exponent", R"({"startupMinAvailableMemoryMiB":1e3,"startupResourceRevision":")" + kNonce + "\"}", invalid},
      {"unknown member tolerated", R"({"somethingElse":[1,2],"defaultBrowser":"chrome"})", "ok"},
      {"repeated member", R"({"defaultBrowser":"edge","defaultBrowser":"chrome"})", invalid},
      {"wrong type of a settings member", R"({"defaultWindowWidth":"wide"})", invalid},
      {"lone surrogate", R"({"defaultLocale":"\ud800"})", invalid},
      {"not an object", "[]", invalid},
      {"trailing value", "{} {}", invalid},
      {"16384 bytes", "{\"x\":\"" + std::string(16384 - 8, 'a') + "\"}", "ok"},
      {"16385 bytes", "{\"x\":\"" + std::string(16385 - 8, 'a') + "\"}", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseOutcome(c.text), c.expected);
  }
}

TEST(ParseRuntimeResourceSettings, FillsTheReading) {
  auto r = parseRuntimeResourceSettings("{}");
  ASSERT_TRUE(r.has_value());
  // The SHA-256 of the two bytes {}, written out so that the hash is checked against a fixed
  // value.
  EXPECT_EQ(r->Revision, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(r->Raw, "{}");
  EXPECT_EQ(r->Config.defaultBrowser, "edge");

  // StartupMinAvailableDiskMiB and DefaultBrowser begin with a capital here, yet their values are
  // expected to arrive, so matching has to ignore that difference.
  std::string text = R"({"StartupMinAvailableDiskMiB":7,"startupResourceRevision":")" + kNonce +
                     R"(","DefaultBrowser":"chrome"})";
  auto s = parseRuntimeResourceSettings(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Policy.DiskMiB, 7u);
  EXPECT_EQ(s->Policy.MemoryMiB, 0u);
  EXPECT_EQ(s->Policy.Nonce, kNonce);
  EXPECT_EQ(s->Config.defaultBrowser, "chrome");
}

// Passing no text leaves the table empty, which is how the missing row is produced. The database
// lives in memory and ends with the returned object.
std::unique_ptr<Database> settingsDatabase(std::optional<std::string> text) {
  auto db = Database::open("file::memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE((*db)->exec("CREATE TABLE settings(id INTEGER PRIMARY KEY CHECK(id=1),config_json TEXT NOT NULL)"));
  if (text) {
    const SqlValue args[] = {*text};
    EXPECT_TRUE((*db)->execute("INSERT INTO settings VALUES(1,?)", args));
  }
  return std::move(*db);
}

TEST(RuntimeResourceFromQuery, ReadsRowOne) {
  Context ctx;
  auto missing = settingsDatabase(std::nullopt);
  auto none = runtimeResourceFromQuery(ctx, *missing);
  ASSERT_FALSE(none.has_value());
  // A missing row is not reported as damaged settings, so no API error may be found in it.
  EXPECT_EQ(findApiError(none.error()), nullptr);

  auto tooShort = settingsDatabase("1");
  auto shortRead = runtimeResourceFromQuery(ctx, *tooShort);
  ASSERT_FALSE(shortRead.has_value());
  ASSERT_NE(findApiError(shortRead.error()), nullptr);
  EXPECT_EQ(findApiError(shortRead.error())->Code, "startup_resource_settings_invalid");

  auto sound = settingsDatabase(R"({"defaultBrowser":"edge"})");
  auto read = runtimeResourceFromQuery(ctx, *sound);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Raw, R"({"defaultBrowser":"edge"})");
}

std::string startupOutcome(const Error& err) {
  const StartupError* e = findStartupError(err);
  return e ? e->Code + " " + e->Message : "plain: " + err.message();
}

TEST(PrepareRuntimeResourceMigration, RefusesThresholdsOlderThanTheirVersion) {
  const std::string withNonce = R"({"startupResourceRevision":")" + kNonce + "\"}";
  const std::string otherSpelling = R"({"StartupResourceRevision":")" + kNonce + "\"}";
  const std::string undefined = "database_integrity_failed 旧版本存在未定义的启动资源字段，未发布升级";
  struct Case {
    std::string text;
    int source;
    std::string expected;
  };
  // Versions 57 and 58 mark the border: threshold members are refused up to 57 and accepted from
  // 58. Source 0 lies below the checked range of 1..57 and passes too. The last row fails for
  // another reason, a threshold without a nonce, and so gets the other message.
  const Case cases[] = {
      {withNonce, 57, undefined},
      {otherSpelling, 57, undefined},
      {withNonce, 58, "ok"},
      {withNonce, 0, "ok"},
      {"{}", 1, "ok"},
      {R"({"startupMinAvailableMemoryMiB":5})", 62, "database_integrity_failed 启动资源策略记录无效，未发布升级"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " from " + std::to_string(c.source));
    auto db = settingsDatabase(c.text);
    auto r = prepareRuntimeResourceMigration(Context(), *db, c.source);
    EXPECT_EQ(r ? "ok" : startupOutcome(r.error()), c.expected);
  }
}

TEST(PrepareRuntimeResourceMigration, RecheckRequiresTheSameText) {
  struct Case {
    const char* change;
    std::string expected;
  };
  // { } means the same JSON as {} but is refused, because the re-check compares the text and not
  // its meaning. An empty change stands for no statement at all.
  const Case cases[] = {
      {"", "ok"},
      {"UPDATE settings SET config_json='{ }'", "database_migration_failed 启动资源设置在升级期间变化，未提交升级"},
      {"DELETE FROM settings", "database_migration_failed 启动资源设置复核失败，未提交升级"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    auto db = settingsDatabase("{}");
    auto recheck = prepareRuntimeResourceMigration(Context(), *db, 40);
    ASSERT_TRUE(recheck.has_value());
    if (*c.change) {
      ASSERT_TRUE(db->exec(c.change));
    }
    auto r = (*recheck)();
    EXPECT_EQ(r ? "ok" : startupOutcome(r.error()), c.expected);
  }
}

}  // namespace
}  // namespace halvestra
