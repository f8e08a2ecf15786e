/*
 * Runs the tag catalogue against a real store and checks what the caller gets back as well as what
 * the database holds afterwards. Tests create tags through saveTag, attach them with the fixture's
 * addProfile, and pass a tag's updatedAt back as the version a later rename or deletion must
 * match. Refusals are checked by status and message, and often by an unchanged audit count, which
 * shows that the failed call recorded nothing. Several tests freeze the clock, so that a new
 * version can only come from stepping past the stored one and not from time passing.
 */
#include "core/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/desktop_template.h"
#include "core/tags_test_support.h"

namespace halvestra {
namespace {

using tagtest::StoreFixture;

// Messages are compared in full by expectApiError, so a change of wording in the service has to be
// made here too.
constexpr const char* kTagChanged = "标签已被修改，请刷新后重试";
constexpr const char* kPending = "请先完成或取消未结束的批量任务，再修改标签名称或删除标签";

// Adds shortcuts for the catalogue to the shared store fixture. A failed step inside a helper is
// recorded with EXPECT and the test goes on with an empty value, so later mismatches in the same
// test may only be consequences of the first one.
class TagsTest : public StoreFixture {
 protected:
  // The empty id selects the creating path of saveTag, which needs no version. On failure the
  // returned Tag has an empty id.
  Tag create(const std::string& name) {
    auto t = saveTag(*store, "", name, "");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tag{};
  }
  // Gives each listed tag as "name:count", so one comparison covers order, names and profile
  // counts together.
  std::vector<std::string> listedNames() {
    std::vector<std::string> out;
    auto list = listTags(*store);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const Tag& t : *list) out.push_back(t.name + ":" + std::to_string(t.profileCount));
    }
    return out;
  }
  // Reads the row directly and not through listTags, so it sees the version as stored, even for a
  // tag the list leaves out.
  std::string tagStamp(const std::string& id) { return text("SELECT updated_at FROM tags WHERE id=?", {id}); }
};

TEST_F(TagsTest, TagNameRule) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {" a ", true},
      {std::string(30, 'x'), true},
      {[] {
         // Thirty of these characters take 90 bytes in UTF-8, so the case passes only if the limit
         // counts characters and not bytes.
         std::string s;
         for (int i = 0; i < 30; ++i) s += "标";
         return s;
       }(),
       true},
      {"", false},
      {" \t ", false},
      {std::string(31, 'x'), false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
  };
  // The cases with a newline, a NUL and a lone 0xFF byte are short enough and fail for their
  // content alone. The NUL case is built with an explicit length of 3, because a string made from
  // the bare literal would end at "a".
  for (const auto& c : cases) {
    auto r = validateTagName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) expectApiError(r.error(), 400, "标签须为 1–30 字符");
  }
  EXPECT_EQ(*validateTagName(" a "), "a");
}

TEST_F(TagsTest, CreateTrimsAndRefusesTheNameOfAnActiveTag) {
  EXPECT_EQ(listedNames(), std::vector<std::string>{});
  Tag a = create(" a ");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.sortOrder, 1);
  EXPECT_EQ(a.createdAt, a.updatedAt);
  EXPECT_TRUE(isID(a.id));

  // Taken after the first creation, so the refused duplicate must leave it as it is and the
  // creation of "A" must raise it by exactly one.
  const int64_t before = auditCount();
  auto again = saveTag(*store, "", "a", "");
  ASSERT_FALSE(again);
  expectApiError(again.error(), 409, "标签名称已存在");
  EXPECT_EQ(auditCount(), before);

  // Names compare byte for byte: another letter case is another tag.
  Tag upper = create("A");
  EXPECT_NE(upper.id, a.id);
  // The refused duplicate used up no place in the order: "a" has 1 and the next tag gets 2.
  EXPECT_EQ(upper.sortOrder, 2);
  EXPECT_EQ(auditCount(), before + 1);
  EXPECT_EQ(text("SELECT action||'/'||entity_type||'/'||entity_id||'/'||detail FROM audit ORDER BY id DESC"),
            "create/tag/" + upper.id + "/标签目录已保存");
}

TEST_F(TagsTest, DeletedTagComesBackWithItsIdAtTheEndAndANewVersion) {
  freezeClock();
  Tag a = create("a");
  create("b");
  const std::string p = addProfile({"a", "b"});
  ASSERT_TRUE(deleteTag(*store, a.id, a.updatedAt));
  EXPECT_EQ(listedNames(), std::vector<std::string>{"b:1"});

  // Creating by name finds the deleted row again, so the id and creation time survive. The place
  // does not: "a" had 1 and "b" has 2, so the tag returns with 3.
  auto back = saveTag(*store, "", "a", "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, a.id);
  EXPECT_EQ(back->createdAt, a.createdAt);
  EXPECT_EQ(back->sortOrder, 3);
  EXPECT_NE(back->updatedAt, a.updatedAt);
  // Bringing the tag back does not restore its old relations. The profile lost "a" at the deletion
  // and keeps only "b", hence "a:0".
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"b:1", "a:0"}));
  EXPECT_EQ(profileTags(p), std::vector<std::string>{"b"});

  // A version read before the deletion never matches again, though the clock stood still.
  auto stale = saveTag(*store, a.id, "c", a.updatedAt);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kTagChanged);
}

// The name is trimmed before it is compared, so " a " counts as no change. The version stays, and
// other holders of it can still save, yet the request is audited.
TEST_F(TagsTest, RenameToItsOwnNameWritesOnlyTheAuditRow) {
  Tag a = create("a");
  const int64_t before = auditCount();
  auto same = saveTag(*store, a.id, " a ", a.updatedAt);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->updatedAt, a.updatedAt);
  EXPECT_EQ(tagStamp(a.id), a.updatedAt);
  EXPECT_EQ(auditCount(), before + 1);
}

TEST_F(TagsTest, RefusedRenamesAndDeletionsChangeNothing) {
  Tag a = create("a");
  Tag gone = create("gone");
  ASSERT_TRUE(deleteTag(*store, gone.id, gone.updatedAt));
  const std::string p = addProfile({"a"});
  const std::string profileVersion = profileStamp(p);

  // The deleted tag is addressed with the version it had while active and still answers 404, not
  // the 409 of a stale version. A malformed id or an empty version is a 400.
  const struct {
    std::string id, name, expected;
    int status;
    std::string message;
  } renames[] = {
      {a.id, "b", "2000-01-01T00:00:00Z", 409, kTagChanged},
      {a.id, "gone", a.updatedAt, 409, "名称已存在"},  // a deleted tag keeps its name
      {gone.id, "x", gone.updatedAt, 404, "记录不存在"},
      {newID(), "x", "2000-01-01T00:00:00Z", 404, "记录不存在"},
      {"ABC", "x", a.updatedAt, 400, "标签 ID 或版本无效"},
      {a.id, "x", "", 400, "标签 ID 或版本无效"},
      {a.id, "", a.updatedAt, 400, "标签须为 1–30 字符"},
  };
  // One snapshot covers both loops, so no refusal among the renames or the deletions may add an
  // audit row.
  const int64_t before = auditCount();
  for (const auto& c : renames) {
    auto r = saveTag(*store, c.id, c.name, c.expected);
    ASSERT_FALSE(r) << c.name;
    expectApiError(r.error(), c.status, c.message);
  }
  const struct {
    std::string id, expected;
    int status;
    std::string message;
  } deletions[] = {
      {a.id, "2000-01-01T00:00:00Z", 409, kTagChanged},
      {gone.id, gone.updatedAt, 404, "记录不存在"},
      {"ABC", a.updatedAt, 400, "标签 ID 或版本无效"},
      {a.id, "", 400, "标签 ID 或版本无效"},
  };
  for (const auto& c : deletions) {
    auto r = deleteTag(*store, c.id, c.expected);
    ASSERT_FALSE(r) << c.id;
    expectApiError(r.error(), c.status, c.message);
  }
  EXPECT_EQ(auditCount(), before);
  EXPECT_EQ(tagStamp(a.id), a.updatedAt);
  // A rename rewrites profiles, so the profile's version and list are checked as well: a refusal
  // after a partial rewrite would show up here.
  EXPECT_EQ(profileStamp(p), profileVersion);
  EXPECT_EQ(profileTags(p), std::vector<std::string>{"a"});
}

TEST_F(TagsTest, RenameAndDeleteKeepProfileListsAndRelationRowsInStep) {
  freezeClock();
  Tag a = create("A");
  Tag b = create("B");
  Tag c = create("C");
  const std::string p = addProfile({"A", "B", "C"});
  const std::string binned = addProfile({"C"}, true);
  // Collects the profile's version after each step for the pairwise comparison at the end.
  std::vector<std::string> seen{profileStamp(p)};

  ASSERT_TRUE(deleteTag(*store, a.id, a.updatedAt));
  EXPECT_EQ(profileTags(p), (std::vector<std::string>{"B", "C"}));
  // Ordinals close up after a deletion: B moves from 1 to 0 and C from 2 to 1, matching the
  // positions in the profile's own list.
  EXPECT_EQ(relations(p), (std::vector<std::string>{"B@0", "C@1"}));
  seen.push_back(profileStamp(p));

  // The version of C read at its creation still matches, so deleting A did not move the versions
  // of other tags.
  auto d = saveTag(*store, c.id, "D", c.updatedAt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->sortOrder, 3);
  EXPECT_EQ(d->createdAt, c.createdAt);
  EXPECT_EQ(profileTags(p), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(relations(p), (std::vector<std::string>{"B@0", "D@1"}));
  // The recycle bin is renamed too.
  EXPECT_EQ(profileTags(binned), std::vector<std::string>{"D"});
  // The binned profile was last written before the rename, so the stamp of the renamed tag lies
  // after its version and is taken over unchanged.
  EXPECT_EQ(profileStamp(binned), d->updatedAt);
  seen.push_back(profileStamp(p));

  ASSERT_TRUE(deleteTag(*store, b.id, b.updatedAt));
  EXPECT_EQ(profileTags(p), std::vector<std::string>{"D"});
  EXPECT_EQ(relations(p), std::vector<std::string>{"D@0"});
  seen.push_back(profileStamp(p));

  // With the clock standing still every change still gave the profile a version of its own.
  for (size_t i = 1; i < seen.size(); ++i) {
    // Compares every pair and not just neighbours, so a version that returned to an earlier value
    // would be caught too.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
  }
  // Two profiles carry D, but the binned one is not counted.
  EXPECT_EQ(listedNames(), std::vector<std::string>{"D:1"});
}

TEST_F(TagsTest, RenameNeverMovesAProfileVersionBack) {
  freezeClock();
  Tag a = create("a");
  const std::string p = addProfile({"a"});
  // The profile changed several times since the tag did.
  const std::string ahead = nextRevisionStamp(nextRevisionStamp(nextRevisionStamp(a.updatedAt)));
  exec("UPDATE profiles SET updated_at=? WHERE id=?", {ahead, p});

  auto renamed = saveTag(*store, a.id, "b", a.updatedAt);
  ASSERT_TRUE(renamed) << renamed.error().message();
  // The profile is already three steps past the tag's old version, so the stamp of the rename does
  // not lie after it. The profile must step on from its own version, since taking the tag's stamp
  // would set it back.
  EXPECT_EQ(profileStamp(p), nextRevisionStamp(ahead));
}

TEST_F(TagsTest, UnfinishedBatchesBlockRenameAndDeleteOnly) {
  Tag a = create("a");
  Tag b = create("b");
  // The change table has an extra patch_json column, so the same flag switches both the column and
  // its value to keep the two lists in line. The table name is joined into the text because SQL
  // parameters can stand only for values.
  auto addBatch = [&](const std::string& table, const std::string& state) {
    const bool change = table == "profile_change_batches";
    exec("INSERT INTO " + table + "(id,request_key,request_hash," + (change ? "patch_json," : "") +
             "state,created_at,updated_at) VALUES(?,?,'h'," + (change ? "'{}'," : "") + "?,'t','t')",
         {newID(), newID(), state});
  };
  const struct {
    std::string table, state;
  } unfinished[] = {
      {"profile_batches", "queued"},
      {"profile_batches", "running"},
      {"profile_batches", "interrupted"},
      {"profile_change_batches", "queued"},
      {"profile_change_batches", "running"},
      {"profile_change_batches", "interrupted"},
  };
  for (const auto& c : unfinished) {
    // Each state is tried with a single batch row that is deleted afterwards, so a refusal can be
    // put down to that table and state alone.
    addBatch(c.table, c.state);
    const int64_t before = auditCount();
    auto rename = saveTag(*store, a.id, "renamed", a.updatedAt);
    ASSERT_FALSE(rename) << c.table << " " << c.state;
    expectApiError(rename.error(), 409, kPending);
    auto removal = deleteTag(*store, b.id, b.updatedAt);
    ASSERT_FALSE(removal) << c.table << " " << c.state;
    expectApiError(removal.error(), 409, kPending);
    EXPECT_EQ(auditCount(), before);
    exec("DELETE FROM " + c.table);
  }

  // Creating and reordering leave existing names as they are, so an interrupted batch must not
  // stop them.
  addBatch("profile_batches", "interrupted");
  Tag fresh = create("fresh");
  EXPECT_TRUE(reorderTags(*store, {fresh.id, b.id, a.id}));
  exec("DELETE FROM profile_batches");

  // Finished batches stay in both tables while the rename and the deletion run, so the block has
  // to depend on the state and not on the presence of rows.
  for (const char* state : {"succeeded", "partial", "cancelled"}) {
    addBatch("profile_batches", state);
    addBatch("profile_change_batches", state);
  }
  // The versions are read afresh because the reorder above has moved them; a.updatedAt would now
  // be refused as stale.
  auto rename = saveTag(*store, a.id, "renamed", tagStamp(a.id));
  EXPECT_TRUE(rename) << rename.error().message();
  auto removal = deleteTag(*store, b.id, tagStamp(b.id));
  EXPECT_TRUE(removal) << removal.error().message();
}

TEST_F(TagsTest, ReorderNeedsExactlyTheActiveTags) {
  freezeClock();
  Tag a = create("a");
  Tag b = create("b");
  Tag c = create("c");
  Tag gone = create("gone");
  ASSERT_TRUE(deleteTag(*store, gone.id, gone.updatedAt));

  // The list of 10001 equal ids is both too long and full of duplicates, and the expected message
  // shows that length is judged first. Two of the three active tags give a 409 as a changed list.
  // With the deleted id there are three ids, as many as active tags, and the answer is 404.
  const struct {
    std::vector<std::string> ids;
    int status;
    std::string message;
  } refusals[] = {
      {{}, 400, "标签顺序无效"},
      {std::vector<std::string>(10001, a.id), 400, "标签顺序无效"},
      {{a.id, b.id, a.id}, 400, "标签顺序包含无效或重复 ID"},
      {{a.id, b.id, "C"}, 400, "标签顺序包含无效或重复 ID"},
      {{a.id, b.id}, 409, "标签列表已变化，请刷新后重试"},
      {{a.id, b.id, gone.id}, 404, "记录不存在"},
  };
  const int64_t before = auditCount();
  for (const auto& r : refusals) {
    auto result = reorderTags(*store, r.ids);
    ASSERT_FALSE(result) << r.message;
    expectApiError(result.error(), r.status, r.message);
  }
  EXPECT_EQ(auditCount(), before);
  EXPECT_EQ(tagStamp(a.id), a.updatedAt);

  ASSERT_TRUE(reorderTags(*store, {c.id, a.id, b.id}));
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"c:0", "a:0", "b:0"}));
  EXPECT_NE(tagStamp(a.id), a.updatedAt);
  EXPECT_EQ(auditCount(), before + 1);
  // The entity id after the last slash is empty, since a reorder concerns the whole catalogue and
  // not one tag.
  EXPECT_EQ(text("SELECT action||'/'||entity_type||'/'||entity_id FROM audit ORDER BY id DESC"), "reorder/tag/");
  // The stale version of a reordered tag no longer renames it.
  auto stale = saveTag(*store, a.id, "x", a.updatedAt);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kTagChanged);
}

TEST_F(TagsTest, ListCountsProfilesOutsideTheRecycleBin) {
  create("a");
  create("b");
  addProfile({"a", "b"});
  addProfile({"a"});
  addProfile({"a"}, true);
  // "a" is on three profiles, one of them in the recycle bin, and so counts 2.
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"a:2", "b:1"}));
}

// addProfile stores names through syncProfileTagsTx, which brings back deleted tags and creates
// unknown ones. Unlike saveTag, this path returns a deleted tag to its former place.
TEST_F(TagsTest, EnsureBringsBackADeletedTagAtItsOldPlace) {
  Tag a = create("a");
  create("b");
  Tag c = create("c");
  ASSERT_TRUE(deleteTag(*store, c.id, c.updatedAt));
  ASSERT_TRUE(deleteTag(*store, a.id, a.updatedAt));
  // B, A: the order of the list, not of the catalogue; "new" goes past the deleted "c".
  const std::string p = addProfile({"b", "a", "new"});
  EXPECT_EQ(relations(p), (std::vector<std::string>{"b@0", "a@1", "new@2"}));
  EXPECT_EQ(count("SELECT sort_order FROM tags WHERE name='a'"), 1);
  // The deleted "c" still holds place 3, so the next free one is 4.
  EXPECT_EQ(count("SELECT sort_order FROM tags WHERE name='new'"), 4);
  EXPECT_EQ(text("SELECT id FROM tags WHERE name='a' AND deleted_at IS NULL"), a.id);
}

TEST_F(TagsTest, DeletionRemovesTheTagFromProxiesAndMovesTheirNotesVersion) {
  Tag a = create("a");
  const std::string proxy = newID();
  exec("INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at) VALUES(?,'x','http','h',1,'t','t')",
       {proxy});
  exec("INSERT INTO proxy_metadata(proxy_id,notes,updated_at) VALUES(?,'',?)", {proxy, "2024-01-01T00:00:00.5Z"});
  exec("INSERT INTO proxy_tags(proxy_id,tag_id,ordinal) VALUES(?,?,0)", {proxy, a.id});

  // A notes version not written the way the agent writes stamps stops the deletion.
  exec("UPDATE proxy_metadata SET updated_at='2024-01-01T00:00:00.50Z'");
  const int64_t before = auditCount();
  // The deletion is all or nothing: one unreadable notes version refuses it, and the relation row
  // and audit count stay as they were.
  auto refused = deleteTag(*store, a.id, a.updatedAt);
  ASSERT_FALSE(refused);
  expectApiError(refused.error(), 422, "代理备注或标签记录不完整，请保留数据后核对");
  EXPECT_EQ(auditCount(), before);
  EXPECT_EQ(count("SELECT count(*) FROM proxy_tags"), 1);

  // This is the same instant without the trailing zero, so only the way it is written decided the
  // refusal.
  exec("UPDATE proxy_metadata SET updated_at='2024-01-01T00:00:00.5Z'");
  ASSERT_TRUE(deleteTag(*store, a.id, a.updatedAt));
  EXPECT_EQ(count("SELECT count(*) FROM proxy_tags"), 0);
  EXPECT_NE(text("SELECT updated_at FROM proxy_metadata"), "2024-01-01T00:00:00.5Z");
  EXPECT_EQ(text("SELECT action||'/'||entity_id||'/'||detail FROM audit ORDER BY id DESC"),
            "delete/" + a.id + "/标签已停用并解除环境关联");
}

TEST_F(TagsTest, CatalogueChangesReachTheDesktopTemplate) {
  freezeClock();
  Tag x = create("x");
  Tag y = create("y");
  DesktopCreateTemplate t;
  t.browser = "edge";
  t.locale = "zh-CN";
  t.windowWidth = 1280;
  t.windowHeight = 900;
  t.tags = {"x", "y"};
  // This first save carries no version, as no template is stored yet.
  auto saved = putDesktopCreateTemplate(*store, t);
  ASSERT_TRUE(saved) << saved.error().message();

  ASSERT_TRUE(saveTag(*store, x.id, "z", x.updatedAt));
  auto read = getDesktopCreateTemplate(*store);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->tags, (std::vector<std::string>{"z", "y"}));
  EXPECT_NE(read->updatedAt, saved->updatedAt);

  // The version read before the rename is stale; the one read after it saves.
  auto stale = putDesktopCreateTemplate(*store, *saved);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, "模板已被其他窗口修改，请重新加载");
  auto again = putDesktopCreateTemplate(*store, *read);
  ASSERT_TRUE(again) << again.error().message();

  // The version of y from its creation still holds: neither the rename of x nor the template saves
  // moved it.
  ASSERT_TRUE(deleteTag(*store, y.id, y.updatedAt));
  auto afterDelete = getDesktopCreateTemplate(*store);
  ASSERT_TRUE(afterDelete);
  EXPECT_EQ(afterDelete->tags, std::vector<std::string>{"z"});
  EXPECT_NE(afterDelete->updatedAt, again->updatedAt);
  // The version written by the deletion is one a client can read and save with again.
  EXPECT_TRUE(putDesktopCreateTemplate(*store, *afterDelete));
}

}  // namespace
}  // namespace halvestra
