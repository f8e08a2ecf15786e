/*
 * Exercises the writing of start-up resource thresholds against a store built by the shared
 * fixture. Each test reads the settings text straight from SQL, hashes it to get the revision, and
 * hands that to the write, so the expected revision does not come from the code under test. What
 * is then checked is the database itself: the stored text, the nonce in it and the number of audit
 * rows. A revision has to be taken after the last write, since any change of the text changes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/runtime_resource.h"
#include "core/settings_store.h"
#include "core/store_test_support.h"
#include "internal/base/codec.h"

namespace halvestra {
namespace {

class RuntimeResourceChangeTest : public StoreTest {
 protected:
  std::string stored() { return text("SELECT config_json FROM settings WHERE id=1"); }
  std::string revision() { return sha256Hex(stored()); }

  Result<runtimeResourcePreferences> put(uint64_t memory, uint64_t disk, const std::string& expected,
                                         const Context& ctx = Context::background()) {
    return putRuntimeResourcePreferences(*store, ctx, memory, disk, expected);
  }

  // A refusal leaves the settings and the audit log as they were.
  void expectRefused(const Result<runtimeResourcePreferences>& r, int status, const std::string& message) {
    // ASSERT macros return from this helper alone, so the calling test still runs on after a
    // failure here.
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Message, message);
  }
};

TEST_F(RuntimeResourceChangeTest, AChangeNeedsTheRevisionItReadAndMovesIt) {
  const std::string first = revision();
  // 1048576 is the maximum itself, so this also shows that the upper bound is inclusive.
  auto changed = put(512, 1048576, first);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->MinAvailableMemoryMiB, 512u);
  EXPECT_EQ(changed->MinAvailableDiskMiB, 1048576u);
  EXPECT_EQ(changed->Revision, revision());
  EXPECT_NE(changed->Revision, first);
  EXPECT_EQ(changed->Scope, "profile-runtime-starts");
  auto reading = parseRuntimeResourceSettings(stored());
  ASSERT_TRUE(reading);
  const std::string nonce = reading->Policy.Nonce;
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update' AND entity_type='runtime_resource_preferences' "
                  "AND entity_id='local' AND detail='启动资源阈值已明确更新'"),
            1);

  // The same values again: the old revision is stale, the new one renews the nonce.
  expectRefused(put(512, 1048576, first), 409, "启动资源策略或本机设置已变化，请明确读取后重新决定");
  auto again = put(512, 1048576, changed->Revision);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Revision, changed->Revision);
  EXPECT_NE(parseRuntimeResourceSettings(stored())->Policy.Nonce, nonce);
  // Two rows for two accepted writes; the refused one in between added none.
  EXPECT_EQ(auditCount(), 2);
}

TEST_F(RuntimeResourceChangeTest, RefusalsChangeNothing) {
  const std::string before = revision();
  Settings other;
  other.defaultBrowser = "chrome";
  // This write concerns another setting, but it changes the settings text, which is enough to make
  // the revision taken before it stale.
  ASSERT_TRUE(putSettings(*store, other));
  const std::string current = stored();
  const int64_t audits = auditCount();

  expectRefused(put(1, 1, before), 409, "启动资源策略或本机设置已变化，请明确读取后重新决定");
  expectRefused(put(1048577, 0, revision()), 400, "资源阈值或预期版本无效");
  expectRefused(put(0, 1048577, revision()), 400, "资源阈值或预期版本无效");
  // Dropping the first character leaves 63 of 64, so the revision is refused for its form and not
  // as a stale one.
  expectRefused(put(1, 1, revision().substr(1)), 400, "资源阈值或预期版本无效");
  std::string upper = revision();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expectRefused(put(1, 1, upper), 400, "资源阈值或预期版本无效");

  // A token that ended before the commit commits nothing.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto cancelled = put(1, 1, revision(), ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isContextError(cancelled.error()));

  EXPECT_EQ(stored(), current);
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(RuntimeResourceChangeTest, MembersTheRecordDoesNotKnowAreDropped) {
  // Written past the store, so the revision has to be computed afterwards, from this very text.
  exec("UPDATE settings SET config_json='{\"defaultBrowser\":\"chrome\",\"legacyMember\":[1,2]}' WHERE id=1");
  auto changed = put(0, 0, revision());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(stored().find("legacyMember"), std::string::npos);
  EXPECT_NE(stored().find("\"defaultBrowser\":\"chrome\""), std::string::npos);
  // Both thresholds 0 still carry a fresh nonce: the write itself is what moves the revision.
  EXPECT_EQ(parseRuntimeResourceSettings(stored())->Policy.Nonce.size(), 32u);
}

}  // namespace
}  // namespace halvestra
