/*
 * Exercises saving, reading, matching and guarding proxy notes and tags against a real store. The
 * first fixture wraps read and save so that a save presents the stamps of an earlier read, and the
 * second adds matching with creation stamps looked up at call time. Tests make valid data through
 * these calls and then use plain SQL to cause states that the calls would refuse, such as a
 * malformed stamp. Refusals are mostly compared by status, code and exact message.
 */
#include "proxies/proxy_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tags.h"
#include "proxies/proxy_test_support.h"

namespace halvestra::proxytest {
namespace {

// ASSERT_NE returns from this helper only, which prevents the null dereference below, but the
// calling test goes on.
void expectApi(const Error& err, int status, const std::string& code, const std::string& message) {
  const apiError* e = findApiError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

// Repeats a whole byte sequence, which std::string(n, c) cannot do for multi-byte characters.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The seen argument of put supplies both expected stamps, so passing an older record is how a test
// plays a client with an outdated view.
class ProxyMetadata : public ProxyStoreTest {
 protected:
  std::string addTag(const std::string& name) {
    auto t = saveTag(*store, "", name, "");
    EXPECT_TRUE(t) << t.error().message();
    // EXPECT_TRUE does not stop the test, so a failed save yields an empty id instead of reading
    // an absent result.
    return t ? t->id : std::string();
  }
  Result<proxyMetadata> get(const std::string& id) { return getProxyMetadata(*store, Context::background(), id); }
  Result<proxyMetadata> put(const std::string& id, const proxyMetadata& seen, std::string notes,
                            std::vector<std::string> tags) {
    proxyMetadataInput in{seen.proxyCreatedAt, seen.updatedAt, std::move(notes), std::move(tags)};
    return putProxyMetadata(*store, Context::background(), id, in);
  }
};

TEST_F(ProxyMetadata, FirstSaveThenOptimisticChanges) {
  const std::string id = addProxy();
  auto empty = get(id);
  ASSERT_TRUE(empty) << empty.error().message();
  // Fixes the JSON field order as well as the form of a never saved record: empty strings and an
  // empty array, not null or left out fields.
  EXPECT_EQ(json::write(json::toValue(*empty)),
            R"({"proxyId":")" + id + R"(","proxyCreatedAt":")" + empty->proxyCreatedAt +
                R"(","notes":"","tags":[],"updatedAt":""})");
  const std::string a = addTag("a"), b = addTag("b");
  const int64_t audits = auditCount();
  // The tags go in as b, a, so the check of tags[0] proves that the given order is kept and not
  // sorted by name.
  auto saved = put(id, *empty, "line one\n\tline two", {b, a});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->notes, "line one\n\tline two");
  ASSERT_EQ(saved->tags.size(), 2u);
  EXPECT_EQ(saved->tags[0].name, "b");
  EXPECT_EQ(auditCount(), audits + 1);
  // The audit row may record that a save happened but must not repeat the notes.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%line one%'"), 0);

  // A change based on an older read, the first save repeated, or a renamed creation stamp.
  for (const proxyMetadata& stale : {*empty, proxyMetadata{id, "2001-01-01T00:00:00Z", "", {}, saved->updatedAt}}) {
    // The first record fails on its empty updatedAt, the second has the current updatedAt and
    // fails on the creation stamp alone, so each half of the comparison is tested.
    auto r = put(id, stale, "x", {});
    ASSERT_FALSE(r);
    expectApi(r.error(), 409, "conflict", "代理备注或标签已变化，请重新读取后编辑");
  }
  // With the clock standing still, a stamp taken from the clock alone would repeat; the second
  // save must still get a later one.
  freezeClock();
  auto next = put(id, *saved, "x", {});
  ASSERT_TRUE(next);
  auto later = put(id, *next, "y", {});
  ASSERT_TRUE(later);
  EXPECT_EQ(compareStamps(later->updatedAt, next->updatedAt), std::strong_ordering::greater);
  EXPECT_TRUE(later->tags.empty());

  const std::string gone = addTag("gone");
  auto tag = store->withConnection([&](Database& db) {
    return db.queryRow("SELECT updated_at FROM tags WHERE id=?", std::vector<SqlValue>{gone});
  });
  // deleteTag takes the tag's current stamp, hence the query for it above.
  ASSERT_TRUE(deleteTag(*store, gone, textOf((**tag)[0])));
  auto refused = put(id, *later, "z", {gone});
  ASSERT_FALSE(refused);
  expectApi(refused.error(), 409, "conflict", "所选标签已变化，请刷新标签后编辑");
  // The refused save must leave the previous notes in place.
  EXPECT_EQ(get(id)->notes, "y");
}

// Runs validate alone, so the ids need not exist in the store. The pairs at 2000 and 2001
// characters and at 20 and 21 tags sit on both sides of the limits.
TEST_F(ProxyMetadata, InputRules) {
  const std::string tag = newID();
  std::vector<std::string> twenty, twentyOne;
  // The first 20 ids go to twenty and the last one to twentyOne, which then gets the other 20 put
  // in front, making 21 distinct ids. A refusal is therefore due to the count, not to a repeated
  // id.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twentyOne).push_back(newID());
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());
  const std::string stamp = "2024-05-06T07:08:09.5Z";
  struct Case {
    const char* name;
    proxyMetadataInput in;
    bool ok;
  } cases[] = {
      {"2000 characters", {stamp, "", std::string(2000, 'n'), {}}, true},
      {"2000 four-byte characters", {stamp, "", repeat("\xF0\x9F\x98\x80", 2000), {}}, true},
      {"2001 characters", {stamp, "", std::string(2001, 'n'), {}}, false},
      {"carriage return", {stamp, "", "a\rb", {}}, false},
      {"U+007F", {stamp, "", "a\x7F", {}}, false},
      {"U+0085", {stamp, "", "a\xC2\x85", {}}, false},
      {"not UTF-8", {stamp, "", "\xFF", {}}, false},
      {"20 tags", {stamp, "", "", twenty}, true},
      {"21 tags", {stamp, "", "", twentyOne}, false},
      {"repeated tag", {stamp, "", "", {tag, tag}}, false},
      {"upper-case tag id", {stamp, "", "", {std::string(32, 'A')}}, false},
      {"numeric zero offset", {"2024-05-06T07:08:09.5+00:00", "", "", {}}, false},
      {"fraction ending in zero", {"2024-05-06T07:08:09.50Z", "", "", {}}, false},
      {"empty creation stamp", {"", "", "", {}}, false},
      {"before the first second", {"1970-01-01T00:00:00.5Z", "", "", {}}, false},
      {"expected version", {stamp, stamp, "", {}}, true},
  };
  for (const Case& c : cases) {
    auto r = validate(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) expectApi(r.error(), 400, "invalid_input", std::string(proxyMetadataFormatMessage));
  }
}

// The proxies start with different stamps, and deleting the shared tag b must give both the same
// new one, later than either. That makes open edits based on the earlier reads fail their version
// check.
TEST_F(ProxyMetadata, TagDeletionMovesEveryCarrierToOneLaterStamp) {
  const std::string p1 = addProxy("one"), p2 = addProxy("two");
  const std::string a = addTag("a"), b = addTag("b"), c = addTag("c");
  auto r1 = put(p1, *get(p1), "", {a, b, c});
  auto r2 = put(p2, *get(p2), "", {b});
  ASSERT_TRUE(r1 && r2);
  const std::string bVersion = text("SELECT updated_at FROM tags WHERE id=?", {b});
  ASSERT_TRUE(deleteTag(*store, b, bVersion));
  auto after1 = get(p1), after2 = get(p2);
  ASSERT_TRUE(after1 && after2);
  EXPECT_EQ(after1->updatedAt, after2->updatedAt);
  EXPECT_EQ(compareStamps(after1->updatedAt, r1->updatedAt), std::strong_ordering::greater);
  EXPECT_EQ(compareStamps(after2->updatedAt, r2->updatedAt), std::strong_ordering::greater);
  ASSERT_EQ(after1->tags.size(), 2u);
  EXPECT_EQ(after1->tags[1].id, c);
  // Tag c stays at ordinal 2 though it is now second in the list: deletion leaves a gap and does
  // not renumber.
  EXPECT_EQ(count("SELECT ordinal FROM proxy_tags WHERE proxy_id=? AND tag_id=?", {p1, c}), 2);
  EXPECT_TRUE(after2->tags.empty());

  // Deleting the proxy removes its notes and tags.
  exec("DELETE FROM proxies WHERE id=?", {p1});
  // The proxy was deleted with plain SQL, so its notes and links have to disappear without the
  // service's help.
  EXPECT_EQ(count("SELECT count(*) FROM proxy_tags WHERE proxy_id=?", {p1}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM proxy_metadata WHERE proxy_id=?", {p1}), 0);
}

// One malformed stamp must stop every path that relies on the record, and nothing may be lost on
// the way.
TEST_F(ProxyMetadata, DamagedRowsBlockReadsChangesDeletionsAndTheDigest) {
  const std::string id = addProxy();
  const std::string tag = addTag("t");
  auto saved = put(id, *get(id), "n", {tag});
  ASSERT_TRUE(saved);
  auto digest = [&] { return store->withConnection([](Database& db) { return proxyMetadataDigest(Context::background(), db); }); };
  auto clean = digest();
  // Shows that the digest works on the undamaged rows, so the later failure comes from the changed
  // stamp.
  ASSERT_TRUE(clean);
  // A fraction ending in zero is not an accepted stamp form, though it names a readable time.
  exec("UPDATE proxy_metadata SET updated_at='2024-01-01T00:00:00.10Z' WHERE proxy_id=?", {id});
  auto read = get(id);
  ASSERT_FALSE(read);
  expectApi(read.error(), 422, "proxy_metadata_invalid", "代理备注或标签记录不完整，请保留数据后核对");
  // Refused while reading the current record, before the stamps are even compared.
  EXPECT_FALSE(put(id, *saved, "m", {}));
  EXPECT_FALSE(deleteTag(*store, tag, text("SELECT updated_at FROM tags WHERE id=?", {tag})));
  EXPECT_FALSE(digest());
  // The tag link must survive the refused save and the refused deletion.
  EXPECT_EQ(count("SELECT count(*) FROM proxy_tags"), 1);
}

// Calls the returned check twice, before and after a change, to show that it passes on equal data
// and does not fail by itself.
TEST_F(ProxyMetadata, TheMigrationGuardSeesNotesChangeBetweenItsHalves) {
  const std::string id = addProxy();
  ASSERT_TRUE(put(id, *get(id), "n", {}));
  auto check = store->withConnection([](Database& db) { return proxyMetadataMigrationGuard(Context::background(), db); });
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE((*check)());
  // Changes the notes but not updated_at, so only a digest that covers the text can notice.
  exec("UPDATE proxy_metadata SET notes='m'");
  auto changed = (*check)();
  ASSERT_FALSE(changed);
  // A changed digest is reported as a StartupError, not as the API error used for client requests.
  const StartupError* e = findStartupError(changed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "代理备注或标签在迁移中变化，原数据保持");
}

class ProxyMetadataMatch : public ProxyMetadata {
 protected:
  Result<proxyMetadataMatchResult> match(const std::vector<std::string>& ids, const std::string& q,
                                         const std::string& tag) {
    std::vector<proxyMetadataMatchTarget> targets;
    // Reads the current creation stamp for each id, so targets built here are up to date; the
    // stale case calls matchProxyMetadata directly.
    for (const std::string& id : ids) targets.push_back({id, text("SELECT created_at FROM proxies WHERE id=?", {id})});
    return matchProxyMetadata(*store, Context::background(), targets, q, tag);
  }
  // Gives an empty list for a failed result too, so check the result itself before comparing.
  std::vector<std::string> matched(const Result<proxyMetadataMatchResult>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& m : r->matches) out.push_back(m.proxyId);
    }
    return out;
  }
};

// The list is sent in an order other than that of creation, and the case without conditions
// expects the same order back. The last case meets neither the notes nor the tag condition on the
// same proxy, which shows that both are required together.
TEST_F(ProxyMetadataMatch, NotesAndTagConditions) {
  const std::string plain = addProxy("plain"), noted = addProxy("noted"), tagged = addProxy("tagged");
  const std::string tag = addTag("t");
  ASSERT_TRUE(put(noted, *get(noted), "Hello\nWorld", {}));
  ASSERT_TRUE(put(tagged, *get(tagged), "", {tag}));
  struct Case {
    const char* name;
    std::string query;
    std::string tag;
    std::vector<std::string> want;
  } cases[] = {
      {"everything", "", "", {tagged, plain, noted}},
      {"across a line feed", "o\nW", "", {noted}},
      {"letter case counts", "hello", "", {}},
      {"by tag", "", tag, {tagged}},
      {"tag and notes", "Hello", tag, {}},
  };
  for (const Case& c : cases) {
    auto r = match({tagged, plain, noted}, c.query, c.tag);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(matched(r), c.want) << c.name;
    EXPECT_EQ(r->checkedCount, 3);
  }
  auto all = match({plain}, "", "");
  ASSERT_TRUE(all);
  // A proxy whose notes were never saved still matches, with an empty version.
  EXPECT_EQ(all->matches[0].updatedAt, "");

  // A stale list, an unknown or deleted tag, a damaged link.
  auto stale = matchProxyMetadata(*store, Context::background(), {{plain, "2001-01-01T00:00:00Z"}}, "", "");
  ASSERT_FALSE(stale);
  expectApi(stale.error(), 409, "conflict", "代理列表已变化，请刷新完整列表后重新检索");
  auto unknownTag = match({plain}, "", newID());
  ASSERT_FALSE(unknownTag);
  expectApi(unknownTag.error(), 409, "conflict", "标签目录已变化，请刷新后重新检索");
  // Marks the tag deleted by SQL and leaves its link behind, a state that counts as damage.
  exec("UPDATE tags SET deleted_at=updated_at WHERE id=?", {tag});
  auto damaged = match({plain}, "", "");
  ASSERT_TRUE(damaged);  // the damaged link belongs to a proxy outside the list
  // The same link now belongs to a listed proxy and blocks the search, even though no tag
  // condition is given.
  auto blocked = match({tagged}, "", "");
  ASSERT_FALSE(blocked);
  expectApi(blocked.error(), 422, "proxy_metadata_invalid", "代理备注或标签记录不完整，请保留数据后核对");
}

TEST_F(ProxyMetadataMatch, InputBounds) {
  std::vector<proxyMetadataMatchTarget> hundred, hundredOne;
  // Gives 100 targets and one more, joined below into 101 distinct ones, so that only the count
  // can cause the refusal.
  for (int i = 0; i < 101; ++i) (i < 100 ? hundred : hundredOne).push_back({newID(), "2024-01-01T00:00:00Z"});
  hundredOne.insert(hundredOne.begin(), hundred.begin(), hundred.end());
  const proxyMetadataMatchTarget one{newID(), "2024-01-01T00:00:00Z"};
  struct Case {
    const char* name;
    proxyMetadataMatchInput in;
    bool ok;
  } cases[] = {
      {"100 targets", {hundred, "", ""}, true},
      {"101 targets", {hundredOne, "", ""}, false},
      {"no target", {{}, "", ""}, false},
      {"same proxy twice", {{one, one}, "", ""}, false},
      {"100 characters", {{one}, std::string(100, 'q'), ""}, true},
      {"101 characters", {{one}, std::string(101, 'q'), ""}, false},
      {"zero offset stamp", {{{newID(), "2024-01-01T00:00:00+00:00"}}, "", ""}, false},
      {"malformed tag id", {{one}, "", "x"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(validate(c.in)), c.ok) << c.name;
}

}  // namespace
}  // namespace halvestra::proxytest
