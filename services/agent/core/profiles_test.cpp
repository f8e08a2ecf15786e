/*
 * Runs the profile store functions against a test database: creation by request key, cloning,
 * updates, the recycle bin, regrouping, the older list and reads of stored configurations. The
 * tests call the functions declared in profiles.h and then look at the tables with plain SQL, so
 * that the stored state is checked as well as the returned record. The count of audit rows runs
 * through many of them: an accepted write adds one, and a refused write or a replay leaves the
 * count alone. A second fixture at the end covers attaching runtime versions to records that exist
 * only in memory.
 */
#include "core/profiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/store_test_support.h"
#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using testing::TempDir;

// Stamps order as times, not as texts.
bool later(const std::string& a, const std::string& b) {
  // Equal stamps give false, so a write that leaves the old stamp in place fails the checks built
  // on this.
  return compareStamps(a, b) == std::strong_ordering::greater;
}

// Adds to StoreTest a group made with SQL, a profile made through saveProfile, a direct look at
// the stored stamp, and one check for the API error's status and exact message.
class ProfilesTest : public StoreTest {
 protected:
  // The name is built from the id, so several groups in one test get different names.
  std::string addGroup() {
    const std::string id = newID();
    exec("INSERT INTO groups(id,name,color,created_at,updated_at) VALUES('" + id + "','g" + id +
         "','#4f6bff','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
    return id;
  }

  // Reads the column itself rather than going through getProfile. A failed query and a missing row
  // both give an empty string.
  std::string storedStamp(const std::string& id) {
    return store->withConnection([&](Database& db) {
      const SqlValue args[] = {id};
      auto row = db.queryRow("SELECT updated_at FROM profiles WHERE id=?", args);
      return row && *row ? std::get<std::string>((**row)[0]) : std::string();
    });
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // caller goes on with an empty Profile, whose id is empty.
  Profile create(const std::string& name, const std::string& groupId = "") {
    ProfileInput in;
    in.name = name;
    in.groupId = groupId;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }

  // A failed ASSERT here leaves only this helper, and the calling test runs on. It still has to be
  // an ASSERT, as the lines after it dereference the pointer.
  static void expectApiError(const Error& err, int status, const std::string& message) {
    const apiError* e = findApiError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Message, message);
  }
};

// The stored name is trimmed while the digest covers the name with its spaces, so the replay must
// send "  shop  " again to match.
TEST_F(ProfilesTest, ARequestKeyMakesCreationRepeatable) {
  const std::string key = newID();
  ProfileInput in;
  in.name = "  shop  ";
  in.tags = {"a"};

  auto first = createProfileWithKey(*store, key, in);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "shop");
  EXPECT_EQ(first->number, 1);
  auto again = createProfileWithKey(*store, key, in);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  // One profile, one number and one audit row after two calls show that the replay wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM profile_numbers"), 1);
  EXPECT_EQ(auditCount(), 1);

  // The digest is over the configuration as sent: trimming it, or leaving a list out where it
  // was empty, is another configuration.
  ProfileInput trimmed = in;
  trimmed.name = "shop";
  // Both variants would store the same profile as the first request. The first differs only in the
  // spaces round the name; the second sends the same input but marks startUrls as absent, which
  // the digest encodes as null instead of [].
  for (auto [variant, lists] : {std::pair{trimmed, ReceivedLists{}}, std::pair{in, ReceivedLists{false, true}}}) {
    auto other = createProfileWithKey(*store, key, variant, std::nullopt, lists);
    ASSERT_FALSE(other);
    expectApiError(other.error(), 409, "请求键已用于不同环境配置");
  }
  // The opposite direction: the key is first used with tags absent, then repeated with the default
  // lists, where the same empty tags count as sent.
  ProfileInput noTags;
  noTags.name = "x";
  const std::string key2 = newID();
  ASSERT_TRUE(createProfileWithKey(*store, key2, noTags, std::nullopt, ReceivedLists{true, false}));
  auto emptyTags = createProfileWithKey(*store, key2, noTags);
  ASSERT_FALSE(emptyTags);
  expectApiError(emptyTags.error(), 409, "请求键已用于不同环境配置");
  // One audit row for each of the two keys; the replay and the refusals added none.
  EXPECT_EQ(auditCount(), 2);
}

// The key is matched against the configuration sent at creation, not the profile's present one.
// The replay still sends "first" and is accepted, although the profile is now called "second" and
// lies in the recycle bin.
TEST_F(ProfilesTest, AReplayAnswersTheProfileInItsCurrentState) {
  const std::string key = newID();
  ProfileInput in;
  in.name = "first";
  auto created = createProfileWithKey(*store, key, in);
  ASSERT_TRUE(created);
  ProfileInput renamed = in;
  renamed.name = "second";
  ASSERT_TRUE(saveProfile(*store, created->id, renamed));
  ASSERT_TRUE(deleteProfile(*store, created->id));

  auto replay = createProfileWithKey(*store, key, in);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->name, "second");
  EXPECT_TRUE(replay->deletedAt.has_value());
}

TEST_F(ProfilesTest, ARefusedCreationLeavesTheKeyFree) {
  const std::string key = newID();
  ProfileInput in;
  in.name = "p";
  // A well-formed id with no group stored under it, so the reference check refuses the creation
  // and not the id's form.
  in.groupId = newID();
  auto refused = createProfileWithKey(*store, key, in);
  ASSERT_FALSE(refused);
  expectApiError(refused.error(), 400, "分组或代理不存在");
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), 0);
  EXPECT_EQ(auditCount(), 0);

  // The configuration now differs from the refused one. Had the refusal left the key recorded with
  // its digest, this call would be answered with 409.
  in.groupId = addGroup();
  auto created = createProfileWithKey(*store, key, in);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->groupId, in.groupId);
}

// A sealed key needs a valid request key beside it, and a replay that brings one must bring the
// same bytes.
TEST_F(ProfilesTest, AuthenticatorKeysBindToTheRequestKey) {
  ProfileInput in;
  in.name = "p";
  in.platform = " Shop ";
  in.platformUsername = "Ann";
  const Blob sealed = {1, 2, 3};

  auto noKey = createProfileWithKey(*store, "", in, sealed);
  ASSERT_FALSE(noKey);
  expectApiError(noKey.error(), 400, "批量验证器密钥需要请求键");
  auto badKey = createProfileWithKey(*store, "ABC", in);
  ASSERT_FALSE(badKey);
  expectApiError(badKey.error(), 400, "请求键无效");

  const std::string key = newID();
  auto created = createProfileWithKey(*store, key, in, sealed);
  ASSERT_TRUE(created) << created.error().message();
  // The account key is the platform, a NUL character and the user name, normalized: " Shop " and
  // "Ann" become "shop", NUL, "ann". char(0) builds the separator inside SQL.
  EXPECT_EQ(count("SELECT count(*) FROM profile_totp_secrets WHERE account_key='shop'||char(0)||'ann'"), 1);
  EXPECT_TRUE(createProfileWithKey(*store, key, in, sealed));
  // Other bytes under the same request key are a conflict; no secret at all is accepted.
  for (const auto& other : {std::optional<Blob>(Blob{9}), std::optional<Blob>()}) {
    auto r = createProfileWithKey(*store, key, in, other);
    if (!other) {
      EXPECT_TRUE(r);  // a replay without a key does not look at the secret
      continue;
    }
    ASSERT_FALSE(r);
    expectApiError(r.error(), 409, "请求键对应的验证器密钥不一致");
  }
}

// The suffix " 副本" takes three characters and the copy's name stays within 100. A name of 97 fits
// whole, 97 + 3 = 100; names of 98 and 100 are both cut to 96, which gives 99. The lengths count
// characters, not bytes: each 名 is three bytes in UTF-8.
TEST_F(ProfilesTest, CloneNamesAndNumbersTheCopy) {
  struct Case {
    size_t chars;
    size_t keptChars;
  } cases[] = {{10, 10}, {97, 97}, {98, 96}, {100, 96}};
  for (const Case& c : cases) {
    std::string name;
    for (size_t i = 0; i < c.chars; ++i) name += "名";
    const Profile source = create(name);
    auto copy = cloneProfileForOperation(*store, source.id, "");
    ASSERT_TRUE(copy) << copy.error().message();
    std::string expected;
    for (size_t i = 0; i < c.keptChars; ++i) expected += "名";
    EXPECT_EQ(copy->name, expected + " 副本") << c.chars;
    // The source was created just before, so the copy takes the very next number: 1 and 2 in the
    // first round, 3 and 4 in the second.
    EXPECT_EQ(copy->number, source.number + 1);
    EXPECT_NE(copy->id, source.id);
  }
}

TEST_F(ProfilesTest, CloneCopiesTheConfigurationOnly) {
  const std::string group = addGroup();
  ProfileInput in;
  in.name = "src";
  in.groupId = group;
  in.tags = {"b", "a"};
  auto source = saveProfile(*store, "", in);
  ASSERT_TRUE(source);
  exec("INSERT INTO profile_favorites(profile_id,created_at) VALUES('" + source->id + "','x')");
  // The group goes away after the source was saved with it. The copy has to come out ungrouped,
  // since carrying the id over would name a group that is no longer stored.
  exec("DELETE FROM groups WHERE id='" + group + "'");

  const int64_t before = auditCount();
  auto copy = cloneProfileForOperation(*store, source->id, "");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(auditCount(), before + 1);
  auto read = getProfile(*store, copy->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->groupId, "");
  // The tags keep the order they were given in and are not sorted.
  EXPECT_EQ(read->tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(read->favorite);
  // Tags are also kept as rows of profile_tags, so the clone has to write them there besides the
  // configuration.
  EXPECT_EQ(count("SELECT count(*) FROM profile_tags WHERE profile_id='" + copy->id + "'"), 2);
}

// A source in the recycle bin is a 409 that asks for a restore, while an unknown id is a 404 even
// when it is not shaped like an id.
TEST_F(ProfilesTest, CloneRefusals) {
  const Profile deleted = create("gone");
  ASSERT_TRUE(deleteProfile(*store, deleted.id));
  const Profile source = create("src");
  const int64_t profiles = count("SELECT count(*) FROM profiles");
  const int64_t before = auditCount();

  auto inBin = cloneProfileForOperation(*store, deleted.id, "");
  ASSERT_FALSE(inBin);
  expectApiError(inBin.error(), 409, "请先恢复环境");
  auto unknown = cloneProfileForOperation(*store, "not-an-id", "");
  ASSERT_FALSE(unknown);
  expectApiError(unknown.error(), 404, "记录不存在");

  // A queued clone whose operation no longer runs keeps no copy.
  const std::string op = newID();
  exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) VALUES('" + op +
       "','" + newID() + "','clone','" + source.id + "','cancelled','cancelled','t','t')");
  auto stale = cloneProfileForOperation(*store, source.id, op);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 404, "记录不存在");
  // The copy and the update of the operation share one transaction, so the refusal takes the new
  // profile and its audit row back with it.
  EXPECT_EQ(count("SELECT count(*) FROM profiles"), profiles);
  EXPECT_EQ(auditCount(), before);

  // Only the state changes, so the earlier 404 came from the cancelled state and not from the rest
  // of the row.
  exec("UPDATE operations SET state='running' WHERE id='" + op + "'");
  auto done = cloneProfileForOperation(*store, source.id, op);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM operations WHERE state='succeeded' AND result_profile_id='" + done->id + "'"),
            1);
}

// With the clock frozen, creation and both updates fall on the same instant. Each update must
// still get a stamp later than the stored one, so the writer cannot simply take the current time.
TEST_F(ProfilesTest, UpdatesMoveTheVersionForwardOnAStoppedClock) {
  freezeClock();
  const Profile p = create("p");
  ProfileInput in;
  in.name = "q";
  auto first = saveProfile(*store, p.id, in);
  auto second = saveProfile(*store, p.id, in);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(later(first->updatedAt, p.updatedAt));
  EXPECT_TRUE(later(second->updatedAt, first->updatedAt));
  EXPECT_EQ(second->createdAt, p.createdAt);
  EXPECT_EQ(second->number, p.number);
  // The returned record carries the very stamp that was stored.
  EXPECT_EQ(storedStamp(p.id), second->updatedAt);

  ASSERT_TRUE(deleteProfile(*store, p.id));
  auto inBin = saveProfile(*store, p.id, in);
  ASSERT_FALSE(inBin);
  expectApiError(inBin.error(), 404, "记录不存在");
}

// Deleting and restoring must also move the stamp forward on a frozen clock. Repeating either one
// is a 404 that adds no audit row.
TEST_F(ProfilesTest, RecycleBinRoundTrip) {
  freezeClock();
  const Profile p = create("p");
  const int64_t before = auditCount();

  std::string last = storedStamp(p.id);
  ASSERT_TRUE(deleteProfile(*store, p.id));
  EXPECT_TRUE(later(storedStamp(p.id), last));
  last = storedStamp(p.id);
  auto again = deleteProfile(*store, p.id);
  ASSERT_FALSE(again);
  expectApiError(again.error(), 404, "记录不存在");
  EXPECT_EQ(auditCount(), before + 1);

  ASSERT_TRUE(restoreProfile(*store, p.id));
  EXPECT_TRUE(later(storedStamp(p.id), last));
  EXPECT_EQ(auditCount(), before + 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='restore' AND entity_id='" + p.id + "'"), 1);
  auto active = restoreProfile(*store, p.id);
  ASSERT_FALSE(active);
  expectApiError(active.error(), 404, "记录不存在");
  EXPECT_EQ(auditCount(), before + 2);
}

// Each case breaks one rule. The 501 ids are well formed and distinct, so only their number is
// wrong, and the last case has a valid group id that is not stored.
TEST_F(ProfilesTest, RegroupingBounds) {
  const Profile p = create("p");
  std::vector<std::string> tooMany;
  for (int i = 0; i < 501; ++i) tooMany.push_back(newID());
  struct Case {
    std::vector<std::string> ids;
    std::string group;
    std::string message;
  } cases[] = {
      {{}, "", "批量操作数量须为 1–500"},
      {tooMany, "", "批量操作数量须为 1–500"},
      {{p.id}, "G", "分组 ID 无效"},
      {{p.id, p.id}, "", "环境 ID 无效或重复"},
      {{"x"}, "", "环境 ID 无效或重复"},
      {{p.id}, newID(), "分组或代理不存在"},
  };
  for (const Case& c : cases) {
    auto r = batchGroup(*store, c.ids, c.group);
    ASSERT_FALSE(r) << c.message;
    expectApiError(r.error(), 400, c.message);
  }
  // The single row comes from creating the profile.
  EXPECT_EQ(auditCount(), 1);
}

TEST_F(ProfilesTest, RegroupingIsAllOrNothing) {
  freezeClock();
  const std::string group = addGroup();
  const Profile a = create("a"), b = create("b"), c = create("c");
  // The deleted profile goes last in the list below, after two that could be moved. The count of
  // zero grouped rows then shows that the whole batch was undone.
  ASSERT_TRUE(deleteProfile(*store, c.id));
  const int64_t before = auditCount();

  auto r = batchGroup(*store, {a.id, b.id, c.id}, group);
  ASSERT_FALSE(r);
  expectApiError(r.error(), 404, "记录不存在");
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE group_id IS NOT NULL"), 0);
  EXPECT_EQ(auditCount(), before);

  const std::string stampA = storedStamp(a.id);
  ASSERT_TRUE(batchGroup(*store, {a.id, b.id}, group));
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE group_id='" + group + "'"), 2);
  EXPECT_TRUE(later(storedStamp(a.id), stampA));
  // A batch leaves one audit row for all its profiles, under the fixed entity id 'batch' and with
  // their number in the detail.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_group' AND entity_id='batch' AND "
                  "detail='调整 2 个环境分组'"),
            1);
  ASSERT_TRUE(batchGroup(*store, {a.id}, ""));
  auto read = getProfile(*store, a.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->groupId, "");
}

TEST_F(ProfilesTest, OlderListFiltersAndSearches) {
  const std::string group = addGroup();
  const Profile a = create("Alpha", group);
  const Profile b = create("beta");
  const Profile gone = create("gamma");
  ASSERT_TRUE(deleteProfile(*store, gone.id));

  // Collects the ids in list order, so the comparisons below check the order as well as the
  // selection.
  auto ids = [&](bool deleted, const std::string& q, const std::string& g) {
    std::vector<std::string> out;
    auto list = listProfiles(*store, deleted, q, g);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const Profile& p : *list) out.push_back(p.id);
    }
    return out;
  };
  EXPECT_EQ(ids(false, "", ""), (std::vector<std::string>{b.id, a.id}));
  EXPECT_EQ(ids(true, "", ""), (std::vector<std::string>{gone.id}));
  // The search ignores case: "ALP" finds "Alpha".
  EXPECT_EQ(ids(false, "ALP", ""), (std::vector<std::string>{a.id}));
  // This is a member name of the stored JSON, not a value. The search runs over the
  // configuration's text, so both active profiles match.
  EXPECT_EQ(ids(false, "platformUsername", ""), (std::vector<std::string>{b.id, a.id}));
  EXPECT_EQ(ids(false, "", "ungrouped"), (std::vector<std::string>{b.id}));
  EXPECT_EQ(ids(false, "", group), (std::vector<std::string>{a.id}));
}

TEST_F(ProfilesTest, OlderListRefusesMoreThanTenThousand) {
  // Rows written directly: the list reads them like any other.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
       "INSERT INTO profiles SELECT printf('%032x',i),'p',NULL,NULL,'{\"name\":\"p\"}','2024-01-01T00:00:00Z',"
       "'2024-01-01T00:00:00Z',NULL FROM n");
  // Exactly 10,000 is still answered; the profile created next makes 10,001 and the whole list is
  // refused rather than cut short.
  auto all = listProfiles(*store, false, "", "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 10000u);
  create("one more");
  auto over = listProfiles(*store, false, "", "");
  ASSERT_FALSE(over);
  expectApiError(over.error(), 400, "环境数量超过旧版列表上限，请使用 /profiles/page 分页接口");
}

// The notification member must be spelled exactly: the capital D alone makes the read fail,
// whereas "NAME" is taken as name in the test that follows.
TEST_F(ProfilesTest, DamagedStoredConfigurationsFailTheRead) {
  const Profile p = create("p");
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {R"({"name":"p","DisableWebNotifications":true})", "网站通知字段无法完整认证，未采用该配置"},
      {R"({"name":"p","preferredWebLanguage":"x_y"})", "环境的网站首选语言配置无效"},
  };
  for (const Case& c : cases) {
    // Written with SQL, so the damaged text reaches the table without passing through saveProfile.
    store->withConnection([&](Database& db) {
      const SqlValue args[] = {c.config, p.id};
      return db.execute("UPDATE profiles SET config_json=? WHERE id=?", args);
    });
    auto one = getProfile(*store, p.id);
    ASSERT_FALSE(one);
    expectApiError(one.error(), 400, c.message);
    // One damaged row fails the whole list; it is not skipped.
    auto list = listProfiles(*store, false, "", "");
    ASSERT_FALSE(list);
    expectApiError(list.error(), 400, c.message);
  }
}

// Stored configurations as the agent writes them and as other versions or hands may have left
// them: each reads to the same record, or fails, whether the row is copied out first or read
// in place from the statement. (Text that is not JSON at all cannot be stored: the expression
// indexes over the configuration refuse it.)
TEST_F(ProfilesTest, StoredConfigurationsReadTheSameWhicheverWayTheRowIsRead) {
  const Profile p = create("p");
  const std::string everyMember =
      R"({"name":"中文 <&>","platform":"tk","platformUsername":"u@x","groupId":"","proxyId":"","browser":"edge",)"
      R"("startUrls":["https://a.example/?q=1","b"],"locale":"zh-CN","preferredWebLanguage":"en-US",)"
      R"("disableWebNotifications":true,"windowWidth":1280,"windowHeight":-900,"notes":"n","tags":["t1","t2"]})";
  ProfileInput full;
  full.name = "中文 <&>";
  full.platform = "tk";
  full.platformUsername = "u@x";
  full.browser = "edge";
  full.startUrls = {"https://a.example/?q=1", "b"};
  full.locale = "zh-CN";
  full.preferredWebLanguage = "en-US";
  full.disableWebNotifications = true;
  full.windowWidth = 1280;
  full.windowHeight = -900;
  full.notes = "n";
  full.tags = {"t1", "t2"};
  // An input that differs from the defaults in its name and window width only.
  auto named = [](std::string name, int64_t width = 0) {
    ProfileInput in;
    in.name = std::move(name);
    in.windowWidth = width;
    return in;
  };
  // Of a repeated name the last one wins, but a repeated disableWebNotifications fails. Unknown
  // members are ignored and a null name reads as empty. Numbers must be written as integers within
  // int64_t: -0 reads as 0 and 9223372036854775807 is accepted, while 1.0, 1e3 and
  // 9223372036854775808 fail.
  struct Case {
    std::string config;
    std::optional<ProfileInput> want;  // none: the read fails
  } cases[] = {
      {everyMember, full},
      {"{}", ProfileInput{}},
      {R"({"name":"a","name":"b"})", named("b")},
      {R"({"NAME":"x"})", named("x")},
      {R"({"name":"a\u0041\"b\/"})", named("aA\"b/")},
      {"{ \"name\" : \"w\" }  ", named("w")},
      {R"({"name":"p","future":{"x":[1,null]}})", named("p")},
      {R"({"name":null,"windowWidth":5})", named("", 5)},
      {R"({"groupId":"00000000000000000000000000000001","proxyId":"x"})", ProfileInput{}},
      {R"({"windowWidth":-0})", named("", 0)},
      {R"({"windowWidth":9223372036854775807})", named("", INT64_MAX)},
      {R"({"disableWebNotifications":false})", ProfileInput{}},
      {R"({"windowWidth":1.0})", std::nullopt},
      {R"({"windowWidth":1e3})", std::nullopt},
      {R"({"windowWidth":9223372036854775808})", std::nullopt},
      {R"({"windowWidth":"1"})", std::nullopt},
      {R"({"tags":["a",1]})", std::nullopt},
      {R"({"tags":"a"})", std::nullopt},
      {R"({"disableWebNotifications":"true"})", std::nullopt},
      {R"({"disableWebNotifications":true,"disableWebNotifications":true})", std::nullopt},
      {"{\"name\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    exec("UPDATE profiles SET config_json=? WHERE id=?", {c.config, p.id});
    std::vector<Result<Profile>> reads;
    // reads[0] comes from getProfile and reads[1] from the statement itself; the checks below rely
    // on both being there.
    reads.push_back(getProfile(*store, p.id));
    store->withConnection([&](Database& db) {
      const SqlValue args[] = {p.id};
      return db.forEachRow(std::string(profileQuery) + "profiles.id=?", args, [&](const Statement& row) {
        reads.push_back(scanProfile(row));
        // Answers success even when the scan failed, so the failure is kept in reads for
        // comparison and does not end the query as an error.
        return Result<void>();
      });
    });
    ASSERT_EQ(reads.size(), 2u);
    for (const Result<Profile>& read : reads) {
      if (!c.want) {
        EXPECT_FALSE(read);
        continue;
      }
      ASSERT_TRUE(read) << read.error().message();
      ProfileInput want = *c.want;
      // The columns win over the configuration's group and proxy.
      want.groupId = "";
      want.proxyId = "";
      // The cast narrows the record to its ProfileInput part, and comparing the written JSON
      // covers the configuration's members in one step.
      EXPECT_EQ(json::write(json::toValue(static_cast<const ProfileInput&>(*read))), json::write(json::toValue(want)));
      EXPECT_EQ(read->id, p.id);
      EXPECT_EQ(read->createdAt, p.createdAt);
      EXPECT_FALSE(read->deletedAt);
      EXPECT_EQ(read->number, p.number);
      EXPECT_EQ(read->customSort, p.customSort);
    }
    // Both ways of reading must fail with the same message. The condition keeps error() from being
    // called on a read that succeeded.
    if (!c.want && !reads[0] && !reads[1]) EXPECT_EQ(reads[0].error().message(), reads[1].error().message());
  }
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Needs none of the profile helpers, as its records are built in memory and not stored.
class RuntimeVersionListTest : public StoreTest {};

TEST_F(RuntimeVersionListTest, EveryProfileGetsItsRowOrNoneAndAFailedReadChangesNothing) {
  std::vector<Profile> profiles(1001);
  for (size_t i = 0; i < profiles.size(); ++i) {
    char id[33];
    // 32 zero-padded hexadecimal digits and the terminator fill the 33 bytes; index 1000 ends in
    // 3e8.
    std::snprintf(id, sizeof id, "%032zx", i);
    profiles[i].id = id;
    // Every record starts with an old value, so the check on profiles[0] shows that a missing row
    // clears the field and does not just leave it.
    profiles[i].runtimeVersion = ProfileRuntimeVersion{"stale", "1.0.0.1", 1, "t"};
  }
  // No profiles row exists for these ids, so the insert below would break the foreign key if it
  // were enforced.
  exec("PRAGMA foreign_keys=OFF");
  // Only the last of the 1001 profiles gets a row, so a read that stopped early would miss it.
  exec("INSERT INTO profile_runtime_versions VALUES(?,'chrome','121.0.1.1',1,'t')", {profiles[1000].id});
  ASSERT_TRUE(attachRuntimeVersions(*store, profiles));
  EXPECT_FALSE(profiles[0].runtimeVersion);
  ASSERT_TRUE(profiles[1000].runtimeVersion);
  EXPECT_EQ(profiles[1000].runtimeVersion->browserVersion, "121.0.1.1");

  for (Profile& p : profiles) p.runtimeVersion = ProfileRuntimeVersion{"stale", "1.0.0.1", 1, "t"};
  // With the table renamed the query fails. The records must then still hold the old values
  // refilled above, so no field may be cleared or set before the reading has succeeded.
  exec("ALTER TABLE profile_runtime_versions RENAME TO gone");
  EXPECT_FALSE(attachRuntimeVersions(*store, profiles));
  for (const Profile& p : profiles) ASSERT_EQ(p.runtimeVersion->browserProduct, "stale");
}

}  // namespace
}  // namespace halvestra
