/*
 * Runs the settings functions against a real store in a temporary directory. Tests plant raw JSON
 * in row 1, call one of the edits, then compare the record, its stored text and the audit rows.
 * Refused edits are held to leaving both text and audit count unchanged, accepted ones to adding
 * one audit row each.
 */
#include "core/settings_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/store.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

// Spliced into the raw JSON literals below, where a nonzero threshold needs a revision beside it.
const std::string revision(32, 'b');

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openStoreWithHooks(root_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // Writes the text directly, past the strict parse and the audit, so that damaged records can be
  // planted. The count of 1 proves that the row exists.
  void setStored(const std::string& text) {
    auto r = store_->withConnection([&](Database& db) {
      const SqlValue args[] = {text};
      return db.execute("UPDATE settings SET config_json=? WHERE id=1", args);
    });
    ASSERT_TRUE(r && *r == 1);
  }

  // Returns the exact stored text, so a test can also see member order and omitted members. A
  // failed query or a missing row gives an empty string.
  std::string stored() {
    return store_->withConnection([](Database& db) {
      auto row = db.queryRow("SELECT config_json FROM settings WHERE id=1");
      return row && *row ? std::get<std::string>((**row)[0]) : std::string();
    });
  }

  // A failed query gives -1, which no real count can equal.
  int64_t auditCount() {
    return store_->withConnection([](Database& db) -> int64_t {
      auto row = db.queryRow("SELECT count(*) FROM audit");
      return row && *row ? std::get<int64_t>((**row)[0]) : -1;
    });
  }

  // When nothing can be read, the empty Audit makes the text comparisons fail instead of
  // dereferencing a missing row.
  Audit lastAudit() {
    auto rows = audits(*store_, 1);
    return rows && !rows->empty() ? rows->front() : Audit{};
  }

  // A stored record with every member away from its default.
  void storeBusyRecord() {
    setStored(R"({"startupMinAvailableMemoryMiB":2048,"startupMinAvailableDiskMiB":4096,)"
              R"("startupResourceRevision":")" + revision + R"(","defaultBrowser":"edge",)"
              R"("defaultLocale":"zh-CN","defaultWindowWidth":1280,"defaultWindowHeight":900,)"
              R"("batchOpenIntervalMs":500,"cacheCleanupMode":"before_each_launch",)"
              R"("cacheCleanupHttpCache":true,"cacheCleanupCodeCache":true,"cacheCleanupMediaCache":false})");
  }

  // Declared before store_, so the store is destroyed first and its files are closed before the
  // directory object goes.
  testing::TempDir root_;
  std::unique_ptr<Store> store_;
};

// Success gives an empty string and a plain error gets a prefix, so neither can match an expected
// API message.
std::string messageOf(const Result<void>& r) {
  if (r) return "";
  const apiError* e = findApiError(r.error());
  return e ? e->Message : "not an api error: " + r.error().message();
}

TEST_F(SettingsStoreTest, NewDatabaseReadsTheDefaultRecord) {
  auto s = settings(*store_);
  ASSERT_TRUE(s) << s.error().message();
  // Comparing the JSON text covers all members at once, including the start-up members that are
  // omitted while empty.
  EXPECT_EQ(json::write(json::toValue(*s)), json::write(json::toValue(Settings{})));
}

TEST_F(SettingsStoreTest, ReadingIsLenient) {
  // One record covers three tolerances: an undeclared member, a name in other letter case and an
  // empty cache mode.
  setStored(R"({"defaultBrowser":"chrome","futureMember":1,"DEFAULTLOCALE":"en-US","cacheCleanupMode":""})");
  auto s = settings(*store_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->defaultBrowser, "chrome");
  EXPECT_EQ(s->defaultLocale, "en-US");
  EXPECT_EQ(s->cacheCleanupMode, "disabled");
}

TEST_F(SettingsStoreTest, PutSettingsChangesOnlyTheFourDefaults) {
  storeBusyRecord();
  Settings given;
  given.defaultBrowser = "chrome";
  given.defaultLocale = "en-US";
  given.defaultWindowWidth = 1600;
  given.defaultWindowHeight = 1000;
  given.cacheCleanupMode.clear();  // as the route builds it: only the four members set
  const int64_t before = auditCount();
  ASSERT_TRUE(putSettings(*store_, given));
  EXPECT_EQ(auditCount(), before + 1);
  const Audit a = lastAudit();
  // Joined so that one comparison checks all four audit fields and a failure prints them together.
  EXPECT_EQ(a.action + "|" + a.entityType + "|" + a.entityId + "|" + a.detail,
            "update|settings|local|默认设置已更新");

  auto s = settings(*store_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->defaultBrowser, "chrome");
  EXPECT_EQ(s->defaultLocale, "en-US");
  EXPECT_EQ(s->defaultWindowWidth, 1600);
  EXPECT_EQ(s->defaultWindowHeight, 1000);
  // given holds 0 for both thresholds and the interval, and an empty revision, so these values can
  // only come from the stored record.
  EXPECT_EQ(s->startupMinAvailableMemoryMiB, 2048u);
  EXPECT_EQ(s->startupMinAvailableDiskMiB, 4096u);
  EXPECT_EQ(s->startupResourceRevision, revision);
  EXPECT_EQ(s->batchOpenIntervalMs, 500);
  EXPECT_EQ(s->cacheCleanupMode, "before_each_launch");
  EXPECT_TRUE(s->cacheCleanupHttpCache && s->cacheCleanupCodeCache && !s->cacheCleanupMediaCache);
}

TEST_F(SettingsStoreTest, RefusedEditsWriteNothing) {
  storeBusyRecord();
  const std::string text = stored();
  const int64_t before = auditCount();
  Settings chromium;
  chromium.defaultBrowser = "chromium";
  EXPECT_EQ(messageOf(putSettings(*store_, chromium)),
            "默认浏览器须为 Chrome 或 Edge；本地原型内核须在环境或模板中明确选择");
  Settings small;
  small.defaultWindowWidth = 639;
  EXPECT_EQ(messageOf(putSettings(*store_, small)), "窗口尺寸超出支持范围");
  // 50 and 150 are no multiples of 100; 10100 and -100 are, but lie outside the range.
  for (int64_t ms : {50, 150, 10100, -100}) {
    EXPECT_EQ(messageOf(putBatchOpenInterval(*store_, ms)),
              "批量打开间隔须为 0–10000 毫秒且为 100 毫秒的整数倍")
        << ms;
  }
  EXPECT_EQ(auditCount(), before);
  EXPECT_EQ(stored(), text);
}

TEST_F(SettingsStoreTest, BatchIntervalBounds) {
  // Both ends and the smallest step. The first pass stores 0 over the seeded 0, so an edit that
  // changes nothing still adds an audit row.
  for (int64_t ms : {0, 10000, 100}) {
    const int64_t before = auditCount();
    ASSERT_TRUE(putBatchOpenInterval(*store_, ms)) << ms;
    EXPECT_EQ(settings(*store_)->batchOpenIntervalMs, ms);
    EXPECT_EQ(auditCount(), before + 1);
    EXPECT_EQ(lastAudit().entityType, "batch_open_preferences");
    EXPECT_EQ(lastAudit().detail, "批量打开间隔已更新");
  }
}

TEST_F(SettingsStoreTest, ResetKeepsIntervalCachePolicyAndThresholds) {
  // Leaves out the disk threshold and two cache flags, and has an empty cache mode, to show how
  // each is written back.
  setStored(R"({"startupMinAvailableMemoryMiB":2048,"startupResourceRevision":")" + revision +
            R"(","defaultBrowser":"chrome","defaultLocale":"en-US","defaultWindowWidth":1600,)"
            R"("defaultWindowHeight":1000,"batchOpenIntervalMs":500,"cacheCleanupMode":"",)"
            R"("cacheCleanupMediaCache":true})");
  ASSERT_TRUE(resetDefaultSettings(*store_));
  EXPECT_EQ(lastAudit().action + "|" + lastAudit().detail, "reset|本机基础默认设置已恢复");
  // The disk threshold is 0 and stays omitted, the absent cache flags appear as false, and the
  // empty mode has become "disabled".
  EXPECT_EQ(stored(),
            R"({"startupMinAvailableMemoryMiB":2048,"startupResourceRevision":")" + revision +
                R"(","defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
                R"("defaultWindowHeight":900,"batchOpenIntervalMs":500,"cacheCleanupMode":"disabled",)"
                R"("cacheCleanupHttpCache":false,"cacheCleanupCodeCache":false,"cacheCleanupMediaCache":true})");
}

TEST_F(SettingsStoreTest, DamagedRecordBlocksEveryEditButStillReads) {
  // Each text is well-formed JSON that the strict parse refuses: a repeated name, a null, a
  // threshold without its revision and a wrong type.
  const std::string damaged[] = {
      R"({"defaultBrowser":"edge","defaultBrowser":"chrome"})",
      R"({"startupMinAvailableMemoryMiB":null})",
      R"({"startupMinAvailableDiskMiB":5})",  // a threshold without its revision
      R"({"defaultWindowWidth":"wide"})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    setStored(text);
    const int64_t before = auditCount();
    CacheCleanupPreferences p;
    p.mode = "disabled";
    // The edits run one after another as the array is filled. The cache edit returns another
    // Result type, so a lambda reduces it to Result<void>.
    const Result<void> edits[] = {
        putSettings(*store_, Settings{}), resetDefaultSettings(*store_), putBatchOpenInterval(*store_, 100),
        [&]() -> Result<void> {
          auto r = putCacheCleanupPreferences(*store_, p);
          if (!r) return fail(r.error());
          return {};
        }()};
    for (const auto& r : edits) {
      ASSERT_FALSE(r);
      const apiError* e = findApiError(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, 422);
      EXPECT_EQ(e->Code, "startup_resource_settings_invalid");
    }
    EXPECT_EQ(auditCount(), before);
    EXPECT_EQ(stored(), text);
  }
  // The lenient reader accepts the repeated name, and the later value wins.
  setStored(damaged[0]);
  auto s = settings(*store_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->defaultBrowser, "chrome");
}

TEST_F(SettingsStoreTest, CachePolicyMediaFlagWhenLeftOut) {
  setStored(R"({"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
            R"("defaultWindowHeight":900,"cacheCleanupMode":"before_each_launch","cacheCleanupMediaCache":true})");
  const std::string text = stored();
  const int64_t before = auditCount();

  // Chooses the HTTP cache with media left out. The stored media flag of true is merged in first,
  // so the pair is refused although the request never named media.
  CacheCleanupPreferences http{"before_each_launch", true, false, false, false};
  auto refused = putCacheCleanupPreferences(*store_, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(findApiError(refused.error())->Message,
            "Media Cache 必须单独选择，不能与 HTTP Cache 或 Code Cache 合并");
  EXPECT_EQ(auditCount(), before);
  EXPECT_EQ(stored(), text);

  // Left out and nothing else chosen: the stored media flag stays and is reported.
  CacheCleanupPreferences keep{"", false, false, false, false};
  auto kept = putCacheCleanupPreferences(*store_, keep);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(json::write(json::toValue(*kept)),
            R"({"mode":"disabled","httpCache":false,"codeCache":false,"mediaCache":true})");
  EXPECT_TRUE(kept->mediaCacheGiven);

  http.mediaCacheGiven = true;  // given as false: clears it
  auto accepted = putCacheCleanupPreferences(*store_, http);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_FALSE(accepted->mediaCache);
  auto s = settings(*store_);
  EXPECT_EQ(s->cacheCleanupMode, "before_each_launch");
  EXPECT_TRUE(s->cacheCleanupHttpCache);
  EXPECT_FALSE(s->cacheCleanupMediaCache);
  // The two accepted edits account for both rows; the refused one added none.
  EXPECT_EQ(auditCount(), before + 2);
  EXPECT_EQ(lastAudit().entityType + "|" + lastAudit().detail, "cache_cleanup_preferences|自动缓存清理策略已更新");
}

}  // namespace
}  // namespace halvestra
