/*
 * Keeps profiles in SQLite: one row each, with the encoded ProfileInput in config_json and the
 * number, sort position and tags in tables of their own. Reads pass through scanProfileRow, which
 * tries a strict reader of the agent's own JSON first and falls back on the general parser. Saves
 * normalise the input, check its group and proxy, and then write within one transaction. Functions
 * ending in Tx work on the caller's connection and leave the commit to it. Changes to an existing
 * row derive the new updated_at from the stored one, read in the same transaction.
 */
#include "core/profiles.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/account_check.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "core/tag_relations.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace halvestra {
namespace {

constexpr std::string_view kSavedDetail = "环境配置已保存";
constexpr std::string_view kCloneDetail = "仅复制配置；Cookie、登录态及浏览器文件不复制";

// The names come from visiting a default record once, on the first call, so a member added to
// ProfileInput::fields is known here without a second list to maintain.
const std::vector<std::string>& configurationMemberNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    ProfileInput probe;
    probe.fields([&](std::string_view name, auto&, auto...) { out.emplace_back(name); });
    return out;
  }();
  return names;
}

// Ordinary decoding of a stored configuration: members the record does not declare are
// skipped rather than refused, as a configuration written by another version may carry them.
Result<void> decodeStoredConfiguration(json::Value& document, ProfileInput& out) {
  // A document that is not an object passes through unfiltered, and decodeInto decides about it.
  if (document.isObject()) {
    const auto& names = configurationMemberNames();
    auto& members = document.members();
    // The comparison ignores ASCII case, so a declared member in another spelling, such as "NAME"
    // for "name", is kept for decodeInto to judge instead of being dropped as unknown.
    std::erase_if(members, [&](const json::Value::Member& m) {
      return std::none_of(names.begin(), names.end(),
                          [&](const std::string& n) { return equalFoldAscii(n, m.first); });
    });
  }
  return json::decodeInto(document, out);
}

// The configuration as the agent itself writes it: compact canonical JSON, every member one the
// record declares, spelled exactly and given once, each of its own kind, and strings without
// escapes. Such a text decodes to the same record as the general reading and checking above, so
// it is read straight into the record, without a document in between. Anything else (white
// space, escapes, members of other versions or spellings, repeats, null, a number that is not a
// plain integer in range) is left to the general reading: false means "not read here", and the
// record must then be discarded.
class CanonicalConfigurationReader {
 public:
  // The reader keeps a view, so the text must outlive it. One reader serves one read, as the
  // position is not set back.
  explicit CanonicalConfigurationReader(std::string_view text) : s_(text) {}

  // Succeeds only when the closing brace is the last byte, so "{}" is read as a record of defaults
  // and "{} " is declined. On false, out may already hold some members.
  bool read(ProfileInput& out) {
    if (!take('{')) return false;
    if (take('}')) return i_ == s_.size();
    // One bit for each declared member, in the order in which fields visits them; the mask has
    // room for 32.
    uint32_t seen = 0;
    for (;;) {
      std::string_view key;
      if (!plainString(key) || !take(':')) return false;
      bool found = false;
      bool ok = false;
      uint32_t bit = 1;
      // fields visits every member, so the matching one is found by comparing names and later
      // visits do nothing. By then bit has been shifted once for each member passed: the third
      // member has bit 4.
      out.fields([&](std::string_view name, auto& field, auto...) {
        if (found) return;
        if (name != key) {
          bit <<= 1;
          return;
        }
        found = true;
        // A repeated member leaves ok false, so the text is declined and the general reading
        // decides about it.
        if ((seen & bit) == 0) ok = value(field);
      });
      if (!found || !ok) return false;
      seen |= bit;
      if (take('}')) return i_ == s_.size();
      if (!take(',')) return false;
    }
  }

 private:
  // Moves forward only on a match, so a caller can try one character and then another at the same
  // place.
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string literal with no escape and no control character, its bytes well-formed UTF-8.
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      const unsigned char u = static_cast<unsigned char>(s_[i_]);
      if (u == '"') {
        // The result is a view into the text, without the quotes and without a copy.
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      // An escape would have to be decoded and could not be returned as a view, so the whole text
      // is left to the general reading.
      if (u == '\\' || u < 0x20) return false;
      if (u < 0x80) {
        ++i_;
        continue;
      }
      const size_t n = json::measureUtf8Sequence(s_, i_);
      if (n == 0) return false;
      // Steps over the whole sequence, so its continuation bytes are not examined as starts of
      // characters.
      i_ += n;
    }
    // The text ended before the closing quote.
    return false;
  }

  bool value(std::string& out) {
    std::string_view text;
    if (!plainString(text)) return false;
    out.assign(text);
    return true;
  }

  // The strings gather in a local list, so out changes only once the closing bracket is reached.
  // After a comma another string is required, so ["a",] is declined.
  bool value(std::vector<std::string>& out) {
    if (!take('[')) return false;
    std::vector<std::string> items;
    if (!take(']')) {
      for (;;) {
        std::string_view text;
        if (!plainString(text)) return false;
        items.emplace_back(text);
        if (take(']')) break;
        if (!take(',')) return false;
      }
    }
    out = std::move(items);
    return true;
  }

  // An optional minus sign and digits, without a leading zero before another digit, ending
  // where the member ends, within the range of the member.
  bool value(int64_t& out) {
    // For example, "-12" is read, "007" has a leading zero, "12.5" stops at the point, and
    // "9223372036854775808" is one above the largest int64_t; the last three are declined.
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    // Without this a fraction or an exponent would be cut off at its first foreign character. The
    // end of the text passes here, but read then finds neither a comma nor a brace.
    if (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // from_chars reports a number outside int64_t as an error instead of wrapping it round.
    const auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last;
  }

  // What follows the word is not looked at here: in "truex" the flag is read, and then read
  // declines the text because "x" is neither a comma nor a closing brace.
  bool value(notificationFlag& out) {
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = notificationFlag(true);
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = notificationFlag(false);
      return true;
    }
    return false;
  }

  // Chosen for a member type without an overload of its own. A text that carries such a member
  // always takes the general reading, so a new kind of member works at first and gains the direct
  // reading when an overload is added.
  template <class T>
  bool value(T&) {
    return false;
  }

  std::string_view s_;
  // The next unread byte. It never passes the end of the text, which keeps the substr calls within
  // range.
  size_t i_ = 0;
};

// The output is what CanonicalConfigurationReader expects. With another layout, such as added
// spaces, stored rows would still be read, but through the general path.
std::string encodeConfiguration(const ProfileInput& input) { return json::write(json::toValue(input)); }

// The copy of a name with " 副本" appended, kept within the 100-character name limit by
// shortening the source name to 96 characters.
std::string copyName(const std::string& source) {
  // The suffix is a space and two characters, so it counts as three towards the limit.
  constexpr std::string_view suffix = " 副本";
  std::string whole = source + std::string(suffix);
  size_t chars = 0;
  // Counts characters, not bytes. A byte that starts no valid sequence counts as one character,
  // which also keeps the loop moving.
  for (size_t i = 0; i < whole.size();) {
    size_t n = json::measureUtf8Sequence(whole, i);
    i += n ? n : 1;
    ++chars;
  }
  // A source of 97 characters gives exactly 100 and stays whole. One of 98 would give 101, so it
  // is cut to 96 and the copy has 99.
  if (chars <= 100) return whole;
  size_t end = 0;
  for (size_t kept = 0; kept < 96 && end < source.size(); ++kept) {
    size_t n = json::measureUtf8Sequence(source, end);
    // Advances by whole sequences, so the cut never splits a character.
    end += n ? n : 1;
  }
  return source.substr(0, end) + std::string(suffix);
}

// The record a creation answers: the configuration as stored and the new row's own values.
Profile newRecord(const ProfileInput& input, const std::string& id, int64_t number, int64_t sort,
                  const std::string& stamp) {
  Profile p;
  // Assigns only the ProfileInput part of the profile. Members not set in this function keep their
  // defaults.
  static_cast<ProfileInput&>(p) = input;
  p.id = id;
  p.number = number;
  p.customSort = sort;
  p.createdAt = stamp;
  p.updatedAt = stamp;
  return p;
}

// Inserts a new profile row with its number, sort position and tag relations.
Result<Profile> insertNewProfileTx(Database& tx, const ProfileInput& input, const std::string& id,
                                   const std::string& stamp) {
  // The order is that of the table's columns, because the INSERT names none: a change of the
  // table's columns must be matched here. The stamp stands twice, as created_at and updated_at,
  // and the closing NULL is deleted_at.
  const SqlValue args[] = {id,    input.name, nullableText(input.groupId), nullableText(input.proxyId),
                           encodeConfiguration(input), stamp, stamp};
  if (auto r = tx.execute("INSERT INTO profiles VALUES(?,?,?,?,?,?,?,NULL)", args); !r) {
    return fail(dbErr(r.error()));
  }
  // The following steps fill the side tables. A failure in one of them only returns, so the caller
  // must not commit after an error, or the profile would stay without its number, position or
  // tags.
  auto number = insertProfileNumberTx(tx, id);
  if (!number) return fail(number.error());
  auto sort = insertProfileSortTx(tx, id);
  if (!sort) return fail(sort.error());
  if (auto r = syncProfileTagsTx(tx, id, input.tags); !r) return fail(r.error());
  return newRecord(input, id, *number, *sort, stamp);
}

// The stored version stamp of a profile outside the recycle bin (404 when there is none).
Result<std::string> activeStampTx(Database& tx, const std::string& id, bool deleted) {
  // The flag chooses the side: true looks only in the recycle bin, false only outside it. A
  // profile on the other side is answered like one that does not exist.
  const SqlValue args[] = {id};
  auto row = requireRow(tx.queryRow(deleted ? "SELECT updated_at FROM profiles WHERE id=? AND deleted_at IS NOT NULL"
                                            : "SELECT updated_at FROM profiles WHERE id=? AND deleted_at IS NULL",
                                    args));
  if (!row) return fail(dbErr(row.error()));
  return textOf((*row)[0]);
}

}  // namespace

namespace {

// The columns of a profile row as scanProfileRow reads them: from a copied row, whose texts are
// moved out when the caller gives it up, or in place from the statement standing on the row.
template <class R>
struct RowColumns {
  // Refers to the caller's row, which must outlive this object and any view taken from config.
  R& row;
  size_t count() const { return row.size(); }
  // Gives a view and moves nothing, so the configuration stays readable while other columns are
  // moved out. A column that holds no text gives an empty view, which the canonical reader
  // declines.
  std::string_view config() const {
    const std::string* s = std::get_if<std::string>(&row[4]);
    return s ? std::string_view(*s) : std::string_view();
  }
  std::string text(size_t i) const {
    // A const row is copied from. A mutable one gives its string away, so each of its columns can
    // be read as text only once.
    if constexpr (std::is_const_v<R>) {
      return textOf(row[i]);
    } else {
      std::string* s = std::get_if<std::string>(&row[i]);
      return s ? std::move(*s) : std::string();
    }
  }
  bool isText(size_t i) const { return std::holds_alternative<std::string>(row[i]); }
  int64_t integer(size_t i) const { return intOf(row[i]); }
};

struct StatementColumns {
  const Statement& stmt;
  size_t count() const { return static_cast<size_t>(stmt.columnCount()); }
  // A view of the statement's current row; scanProfileRow has decoded it before it returns and the
  // statement can move on.
  std::string_view config() const { return stmt.storedText(4); }
  std::string text(size_t i) const { return std::string(stmt.storedText(static_cast<int>(i))); }
  bool isText(size_t i) const { return stmt.storedAsText(static_cast<int>(i)); }
  int64_t integer(size_t i) const { return stmt.storedInt64(static_cast<int>(i)); }
};

// Column positions are fixed by profileQuery and must change together with it. Column 1 is not
// read: the name comes from the configuration.
template <class C>
Result<Profile> scanProfileRow(const C& row) {
  if (row.count() != 12) return fail("profile row with " + std::to_string(row.count()) + " columns");
  const std::string_view config = row.config();
  Profile p;
  if (!CanonicalConfigurationReader(config).read(p)) {
    // The reader may have filled some members before it declined. Starting afresh keeps those
    // values from surviving where the general decoding sets nothing.
    p = Profile();
    // One reading of the stored text serves both the check of its notification member and the
    // decoding of the record.
    auto document = json::parse(config);
    // The error is taken from the validator, given the same text, so this relies on the validator
    // refusing whatever json::parse refuses.
    if (!document) return fail(validateWebNotificationsConfig(config, false).error());
    if (auto r = validateWebNotificationsDocument(*document, false); !r) return fail(r.error());
    if (auto r = decodeStoredConfiguration(*document, p); !r) return fail(r.error());
  }
  // Stands after both ways of reading, because the canonical reader checks the shape of a member
  // and not its meaning.
  if (!validPreferredWebLanguage(p.preferredWebLanguage)) return fail(bad("环境的网站首选语言配置无效"));
  p.id = row.text(0);
  // Group and proxy are taken from the columns, over whatever the configuration says. batchGroup
  // changes only the group_id column, so the value inside config_json can be out of date.
  p.groupId = row.text(2);
  p.proxyId = row.text(3);
  p.createdAt = row.text(5);
  p.updatedAt = row.text(6);
  if (row.isText(7)) p.deletedAt = row.text(7);
  p.customSort = row.integer(8);
  p.favorite = row.integer(9) != 0;
  p.number = row.integer(10);
  p.launchCount = row.integer(11);
  // The row says nothing of a running browser, so a scanned profile starts out as stopped with pid
  // 0.
  p.status = std::string(profileStatusStopped);
  p.pid = 0;
  return p;
}

}  // namespace

Result<Profile> scanProfile(const Row& row) { return scanProfileRow(RowColumns<const Row>{row}); }

// Inside the function the row is a named, mutable object, so RowColumns<Row> takes the moving
// branch and leaves the caller's texts spent.
Result<Profile> scanProfile(Row&& row) { return scanProfileRow(RowColumns<Row>{row}); }

Result<Profile> scanProfile(const Statement& row) { return scanProfileRow(StatementColumns{row}); }

// Finds profiles in the recycle bin too, so a caller that needs an active one must look at
// deletedAt, as cloneProfileForOperation does.
Result<Profile> getProfileTx(Database& tx, std::string_view id) {
  const SqlValue args[] = {std::string(id)};
  auto row = requireRow(tx.queryRow(std::string(profileQuery) + "id=?", args));
  if (!row) return fail(dbErr(row.error()));
  return scanProfile(*row);
}

Result<int64_t> insertProfileNumberTx(Database& tx, std::string_view profileId) {
  const SqlValue args[] = {std::string(profileId)};
  if (auto r = tx.execute("INSERT INTO profile_numbers(profile_id) VALUES(?)", args); !r) {
    return fail(dbErr(r.error()));
  }
  // The number is the row id of the insert just made, so no other insert may come between the two
  // on this connection.
  return tx.lastInsertRowId();
}

// Puts the profile after the highest position: an empty table gives 10, and a highest value of 30
// gives 40. Reading and inserting belong in one transaction, or two creations could arrive at the
// same position.
Result<int64_t> insertProfileSortTx(Database& tx, std::string_view profileId) {
  // MAX over the indexed sort_order is one index step, so creating many profiles stays linear.
  // Either statement's error goes back unchanged: the caller's transaction decides its mapping.
  auto row = requireRow(tx.queryRow("SELECT COALESCE(MAX(sort_order),0)+10 FROM profile_sort"));
  if (!row) return fail(row.error());
  const int64_t order = intOf((*row)[0]);
  const SqlValue args[] = {std::string(profileId), order};
  if (auto r = tx.execute("INSERT INTO profile_sort(profile_id,sort_order) VALUES(?,?)", args); !r) {
    return fail(r.error());
  }
  return order;
}

// Meant to run in the transaction that writes the row, so that the group and proxy found here
// still exist when the row refers to them.
Result<void> checkReferences(Database& tx, const ProfileInput& input) {
  const std::pair<const std::string*, const char*> refs[] = {
      {&input.groupId, "SELECT count(*) FROM groups WHERE id=?"},
      {&input.proxyId, "SELECT count(*) FROM proxies WHERE id=?"},
  };
  for (const auto& [id, sql] : refs) {
    // An empty id means no group or no proxy, which is valid and is stored as NULL.
    if (id->empty()) continue;
    const SqlValue args[] = {*id};
    auto row = requireRow(tx.queryRow(sql, args));
    if (!row) return fail(row.error());
    if (intOf((*row)[0]) == 0) return fail(bad("分组或代理不存在"));
  }
  return {};
}

Result<Profile> getProfile(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) { return getProfileTx(db, id); });
}

Result<std::vector<Profile>> listProfiles(Store& store, bool deleted, const std::string& q,
                                          const std::string& groupId) {
  std::string sql(profileQuery);
  sql += deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL";
  std::vector<SqlValue> args;
  if (!q.empty()) {
    // instr searches for the plain text, so "%" and "_" have no special meaning as they would with
    // LIKE. SQLite's built-in lower folds only ASCII letters. The search covers the whole JSON
    // text, member names included.
    sql += " AND (instr(lower(name),lower(?))>0 OR instr(lower(config_json),lower(?))>0)";
    args.emplace_back(q);
    args.emplace_back(q);
  }
  // "ungrouped" is a reserved word that selects profiles without a group; an empty groupId sets no
  // group condition.
  if (groupId == "ungrouped") {
    sql += " AND group_id IS NULL";
  } else if (!groupId.empty()) {
    sql += " AND group_id=?";
    args.emplace_back(groupId);
  }
  // One row more than the 10000 allowed is asked for, so an excess shows without a count: 10000
  // rows are answered, 10001 are an error. The id settles the order of profiles created at the
  // same time.
  sql += " ORDER BY created_at DESC,id DESC LIMIT 10001";
  return store.withConnection([&](Database& db) -> Result<std::vector<Profile>> {
    auto rows = db.query(sql, args);
    if (!rows) return fail(rows.error());
    if (rows->size() > 10000) return fail(bad("环境数量超过旧版列表上限，请使用 /profiles/page 分页接口"));
    std::vector<Profile> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      auto p = scanProfile(row);
      // One row that cannot be read fails the whole list, so a caller never gets a list with
      // profiles silently left out.
      if (!p) return fail(p.error());
      out.push_back(std::move(*p));
    }
    return out;
  });
}

// An empty id creates a profile, any other id updates an active one. The input is taken by value
// because normalize changes it, and what is answered is the normalised form that was stored.
Result<Profile> saveProfile(Store& store, const std::string& givenId, ProfileInput input) {
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());
  if (auto r = normalize(input, *defaults); !r) return fail(r.error());
  const bool create = givenId.empty();
  const std::string id = create ? newID() : givenId;
  const std::string stamp = now();
  // Filled inside the transaction but returned only after mutate reports success.
  Profile saved;
  auto r = mutate(store, create ? "create" : "update", "profile", id, kSavedDetail,
                  [&](Database& tx) -> Result<void> {
                    if (auto c = checkReferences(tx, input); !c) return c;
                    if (create) {
                      auto p = insertNewProfileTx(tx, input, id, stamp);
                      if (!p) return fail(p.error());
                      saved = std::move(*p);
                      return {};
                    }
                    const SqlValue key[] = {id};
                    // Reads what the update leaves alone, for the answer: column 0 is the creation
                    // time, 1 the stored stamp, 2 the sort position and 3 the number. A missing
                    // side row counts as 0.
                    auto row = requireRow(tx.queryRow(
                        "SELECT created_at,updated_at,"
                        "COALESCE((SELECT sort_order FROM profile_sort WHERE profile_id=profiles.id),0),"
                        "COALESCE((SELECT number FROM profile_numbers WHERE profile_id=profiles.id),0) "
                        "FROM profiles WHERE id=? AND deleted_at IS NULL",
                        key));
                    if (!row) return fail(row.error());
                    // Built from the stored stamp, so that the revision moves past it; the stamp
                    // taken above serves only a creation.
                    const std::string updatedAt = nextRevisionStamp(textOf((*row)[1]));
                    const SqlValue args[] = {input.name, nullableText(input.groupId),
                                             nullableText(input.proxyId), encodeConfiguration(input),
                                             updatedAt, id};
                    if (auto u = affected(tx.execute("UPDATE profiles SET name=?,group_id=?,proxy_id=?,"
                                                     "config_json=?,updated_at=? WHERE id=? AND "
                                                     "deleted_at IS NULL",
                                                     args));
                        !u) {
                      return u;
                    }
                    if (auto t = syncProfileTagsTx(tx, id, input.tags); !t) return t;
                    saved = newRecord(input, id, intOf((*row)[3]), intOf((*row)[2]),
                                      textOf((*row)[0]));
                    // newRecord has put the creation time into both time members, so the update
                    // time is set afterwards.
                    saved.updatedAt = updatedAt;
                    return {};
                  });
  if (!r) return fail(r.error());
  return saved;
}

// Covers the input as given. A list that was not received is replaced by an empty JSON value, so
// leaving out tags and sending an empty list of tags give different digests, and a replay has to
// match in this too.
std::string profileRequestDigest(const ProfileInput& input, ReceivedLists lists) {
  json::Value v = json::toValue(input);
  if (!lists.startUrls) v.set("startUrls", json::Value());
  if (!lists.tags) v.set("tags", json::Value());
  return sha256Hex(json::write(v));
}

// Makes a creation repeatable: the first call with a key stores the profile and binds the key to
// it, and a later call with the same key and content answers that profile instead of making
// another. The same key with other content is a conflict.
Result<Profile> createProfileWithKey(Store& store, const std::string& requestKey,
                                     const ProfileInput& input,
                                     const std::optional<Blob>& authenticatorKey, ReceivedLists lists) {
  if (requestKey.empty()) {
    if (authenticatorKey) return fail(bad("批量验证器密钥需要请求键"));
    return saveProfile(store, "", input);
  }
  if (!isID(requestKey)) return fail(bad("请求键无效"));
  // Taken before normalize, whose result depends on the settings. A replay therefore still matches
  // after the defaults have changed.
  const std::string digest = profileRequestDigest(input, lists);
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());

  return store.withConnection([&](Database& db) -> Result<Profile> {
    // A plain BEGIN is deferred in SQLite: no write lock is taken before the first write, so a
    // replay gets by with reading.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue keyArgs[] = {requestKey};
    // The look-up shares its transaction with the insert of the key further down, so no other
    // creation can bind the key unnoticed in between.
    auto bound = db.queryRow("SELECT request_hash,profile_id FROM profile_create_requests WHERE request_key=?",
                             keyArgs);
    if (!bound) return fail(bound.error());
    if (*bound) {
      // A replay writes nothing; the transaction rolls back when it goes out of scope.
      const Row& found = **bound;
      if (textOf(found[0]) != digest) return fail(conflict("请求键已用于不同环境配置"));
      const std::string profileId = textOf(found[1]);
      if (authenticatorKey) {
        const SqlValue idArgs[] = {profileId};
        auto stored = db.queryRow("SELECT wrapped_key FROM profile_totp_secrets WHERE profile_id=?", idArgs);
        if (!stored) return fail(stored.error());
        // A missing row and a value that is not a blob both give a null pointer, which is answered
        // as a conflict like a differing key.
        const Blob* bytes = *stored ? std::get_if<Blob>(&(**stored)[0]) : nullptr;
        if (!bytes || *bytes != *authenticatorKey) return fail(conflict("请求键对应的验证器密钥不一致"));
      }
      // Answers the profile as it is now, including any changes made since the first request.
      return getProfileTx(db, profileId);
    }

    ProfileInput normalized = input;
    if (auto r = normalize(normalized, *defaults); !r) return fail(r.error());
    if (auto r = checkReferences(db, normalized); !r) return fail(r.error());
    const std::string stamp = now();
    const std::string id = newID();
    auto created = insertNewProfileTx(db, normalized, id, stamp);
    if (!created) return fail(created.error());
    if (authenticatorKey) {
      // The account key is computed from the normalised platform and user name, the same values
      // that the profile row has just stored.
      const SqlValue args[] = {id, *authenticatorKey, stamp,
                               accountKey(normalized.platform, normalized.platformUsername)};
      auto r = db.execute(
          "INSERT INTO profile_totp_secrets(profile_id,wrapped_key,updated_at,account_key) VALUES(?,?,?,?)", args);
      if (!r) return fail(dbErr(r.error()));
    }
    if (auto r = auditTx(db, "create", "profile", id, kSavedDetail); !r) return fail(r.error());
    // The key is bound in the same commit as the profile, its secret and its audit entry. If any
    // step fails nothing is kept, and the same key can be used again.
    const SqlValue reqArgs[] = {requestKey, digest, id, stamp};
    if (auto r = db.execute(
            "INSERT INTO profile_create_requests(request_key,request_hash,profile_id,created_at) VALUES(?,?,?,?)",
            reqArgs);
        !r) {
      return fail(dbErr(r.error()));
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return std::move(*created);
  });
}

Result<Profile> cloneProfileForOperation(Store& store, const std::string& sourceId,
                                         const std::string& operationId) {
  return store.withConnection([&](Database& db) -> Result<Profile> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // Gathers the steps of the copy so that their errors all pass through dbErr at one place
    // below.
    auto copy = [&]() -> Result<Profile> {
      auto source = getProfileTx(db, sourceId);
      if (!source) return fail(source.error());
      if (source->deletedAt) return fail(conflict("请先恢复环境"));
      // The configuration as stored, not normalised again; only the name changes.
      ProfileInput config = *source;
      // config holds only the ProfileInput part of the source, so the id, number, sort position
      // and times are made anew for the copy.
      config.name = copyName(source->name);
      // The source may refer to a group or proxy that has since been removed; the copy is then
      // refused.
      if (auto r = checkReferences(db, config); !r) return fail(r.error());
      const std::string stamp = now();
      const std::string id = newID();
      auto created = insertNewProfileTx(db, config, id, stamp);
      if (!created) return fail(created.error());
      if (auto r = auditTx(db, "clone", "profile", id, kCloneDetail); !r) return fail(r.error());
      return created;
    }();
    if (!copy) return fail(dbErr(copy.error()));
    // The operation is marked as succeeded in the commit that stores the copy, so neither is kept
    // without the other. An empty id means that no operation is tracked.
    if (!operationId.empty()) {
      const std::string stamp = now();
      const SqlValue args[] = {stamp, stamp, copy->id, operationId};
      auto r = affected(db.execute("UPDATE operations SET state='succeeded',stage='succeeded',updated_at=?,"
                                   "finished_at=?,result_profile_id=? WHERE id=? AND state='running'",
                                   args));
      if (!r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return std::move(*copy);
  });
}

// Moves all the profiles or none: one id that is missing or in the recycle bin undoes the whole
// batch. An empty groupId takes the profiles out of their group.
Result<void> batchGroup(Store& store, const std::vector<std::string>& ids, const std::string& groupId) {
  if (ids.empty() || ids.size() > 500) return fail(bad("批量操作数量须为 1–500"));
  if (!groupId.empty() && !isID(groupId)) return fail(bad("分组 ID 无效"));
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    // insert reports false for an id already seen. Refusing repeats keeps the count in the detail
    // text equal to the number of profiles moved.
    if (!isID(id) || !seen.insert(id).second) return fail(bad("环境 ID 无效或重复"));
  }
  const std::string detail = "调整 " + std::to_string(ids.size()) + " 个环境分组";
  return mutate(store, "batch_group", "profile", "batch", detail, [&](Database& tx) -> Result<void> {
    // Only the group is filled in, so checkReferences skips the empty proxy id and tests the group
    // alone.
    ProfileInput target;
    target.groupId = groupId;
    if (auto r = checkReferences(tx, target); !r) return r;
    for (const std::string& id : ids) {
      // The move is a change of the record, so its version stamp moves past the stored one.
      auto stored = activeStampTx(tx, id, false);
      if (!stored) return fail(stored.error());
      const SqlValue args[] = {nullableText(groupId), nextRevisionStamp(*stored), id};
      if (auto r = affected(tx.execute("UPDATE profiles SET group_id=?,updated_at=? WHERE id=? AND deleted_at IS NULL",
                                       args));
          !r) {
        return r;
      }
    }
    return {};
  });
}

// Only marks the row with a deletion time; the row and its side tables stay, which is what lets
// restoreProfile bring it back. A profile already in the recycle bin is not found, so its deletion
// time is not overwritten.
Result<void> deleteProfile(Store& store, const std::string& id) {
  return mutate(store, "delete", "profile", id, "环境移入回收站，浏览器数据保留", [&](Database& tx) -> Result<void> {
    auto stored = activeStampTx(tx, id, false);
    if (!stored) return fail(stored.error());
    const SqlValue args[] = {now(), nextRevisionStamp(*stored), id};
    return affected(tx.execute("UPDATE profiles SET deleted_at=?,updated_at=? WHERE id=? AND deleted_at IS NULL", args));
  });
}

Result<void> restoreProfile(Store& store, const std::string& id) {
  return mutate(store, "restore", "profile", id, "环境已恢复", [&](Database& tx) -> Result<void> {
    // Looks only inside the recycle bin, so restoring an active profile fails and leaves its stamp
    // alone.
    auto stored = activeStampTx(tx, id, true);
    if (!stored) return fail(stored.error());
    const SqlValue args[] = {nextRevisionStamp(*stored), id};
    return affected(
        tx.execute("UPDATE profiles SET deleted_at=NULL,updated_at=? WHERE id=? AND deleted_at IS NOT NULL", args));
  });
}

namespace {

// Reads four columns in a row starting at first, so the query must select them in this order and
// the row must have at least first + 4 columns.
ProfileRuntimeVersion scanRuntimeVersion(const Row& row, size_t first) {
  ProfileRuntimeVersion v;
  v.browserProduct = textOf(row[first]);
  v.browserVersion = textOf(row[first + 1]);
  v.dataFormatVersion = intOf(row[first + 2]);
  v.lastUsedAt = textOf(row[first + 3]);
  return v;
}

}  // namespace

Result<std::optional<ProfileRuntimeVersion>> profileRuntimeVersion(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<std::optional<ProfileRuntimeVersion>> {
    const SqlValue args[] = {id};
    auto row = db.queryRow(
        "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
        "WHERE profile_id=?",
        args);
    if (!row) return fail(row.error());
    // No recorded version is a valid answer, an empty optional, and is kept apart from a failed
    // read.
    if (!*row) return std::optional<ProfileRuntimeVersion>();
    return std::optional<ProfileRuntimeVersion>(scanRuntimeVersion(**row, 0));
  });
}

Result<void> attachRuntimeVersionsTx(Database& db, std::vector<Profile>& profiles) {
  if (profiles.empty()) return {};
  // The keys are views of the profiles' own ids, so the vector and its ids must stay unchanged
  // while the index is in use. Ids are expected to be distinct, as emplace keeps the first
  // position for a repeated one.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(profiles.size());
  for (size_t i = 0; i < profiles.size(); ++i) index.emplace(profiles[i].id, i);
  // Rows are collected first and set only once every group has been read, so a failed read
  // leaves every profile as it was.
  std::vector<std::optional<ProfileRuntimeVersion>> found(profiles.size());
  // Bounds the values bound in one statement, which SQLite limits: 1200 profiles are read in
  // groups of 500, 500 and 200.
  constexpr size_t batch = 500;
  for (size_t start = 0; start < profiles.size(); start += batch) {
    const size_t end = std::min(profiles.size(), start + batch);
    std::string sql =
        "SELECT profile_id,browser_product,browser_version,data_format_version,last_used_at FROM "
        "profile_runtime_versions WHERE profile_id IN (";
    std::vector<SqlValue> args;
    args.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      args.emplace_back(profiles[i].id);
    }
    sql += ")";
    auto read = db.forEachRow(sql, args, [&](const Statement& row) -> Result<void> {
      // Rows arrive in no set order, so each finds its profile by id.
      auto it = index.find(row.storedText(0));
      if (it == index.end()) return {};
      ProfileRuntimeVersion& v = found[it->second].emplace();
      v.browserProduct = row.storedText(1);
      v.browserVersion = row.storedText(2);
      v.dataFormatVersion = row.storedInt64(3);
      v.lastUsedAt = row.storedText(4);
      return {};
    });
    if (!read) return fail(read.error());
  }
  // Replaces the member in every profile, so one without a recorded version ends up empty even if
  // it held a value before.
  for (size_t i = 0; i < profiles.size(); ++i) profiles[i].runtimeVersion = std::move(found[i]);
  return {};
}

Result<void> attachRuntimeVersions(Store& store, std::vector<Profile>& profiles) {
  // An empty list is answered here, before a connection is asked for.
  if (profiles.empty()) return {};
  return store.withConnection([&](Database& db) { return attachRuntimeVersionsTx(db, profiles); });
}

}  // namespace halvestra
