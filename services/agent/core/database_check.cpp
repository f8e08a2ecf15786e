/*
 * Judges whether an existing SQLite database may be opened, without changing its contents.
 * inspectDatabase goes from the version mark through product id, schema, integrity and row
 * mappings to the migration record, and the first failure becomes a startup error with its own
 * code. The schema comparison reduces both the expected and the stored statements to a normal
 * form, so layout and letter case do not matter. InspectionProof wraps an inspection in a read
 * transaction and keeps the connection, so a later call can tell whether the result still holds.
 */
#include "core/database_check.h"

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "core/schema.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

namespace {

// Code points with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 for a byte that does not
// start a well-formed sequence (such a byte is kept as it is).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    out = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2; cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3; cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4; cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and its bytes are never read
  // past the end.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point each length may encode, indexed by length. It rejects overlong forms:
  // C0 AF decodes to 0x2F, below the 0x80 that two bytes need. Surrogates and values above
  // 0x10FFFF are refused as well.
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

std::string_view trimSpace(std::string_view text) {
  // Leading: skip whole white-space code points.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(text, start, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  // Trailing: find the end of the last code point that is not white space.
  std::size_t end = start;
  // Runs forward because sequences are decoded from their first byte; `end` moves only past
  // something that is not white space, so trailing space stays outside it.
  for (std::size_t i = start; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(text, i, cp);
    // A malformed byte counts as one visible character and is therefore kept.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!isUnicodeSpace(cp)) end = i;
  }
  return text.substr(start, end - start);
}

// Reads the first column of the first row. No row, an empty row or a value of another type is an
// error that names the statement, never a default of 0.
Result<std::int64_t> readPragmaInteger(schemaReader& db, std::string_view sql) {
  auto row = db.queryRow(sql);
  if (!row) return fail(row.error());
  if (!*row || (*row)->empty()) return fail(std::string(sql) + ": no row");
  const SqlValue& v = (**row)[0];
  if (!std::holds_alternative<std::int64_t>(v)) return fail(std::string(sql) + ": not an integer");
  return std::get<std::int64_t>(v);
}

// The bytes of a TEXT or BLOB value; any other value (NULL, a number) is not text.
std::optional<std::string> textValue(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
  return std::nullopt;
}

std::unexpected<Error> startupFailure(const char* code, const char* message) {
  return fail(StartupError{code, message});
}

}  // namespace

// Drops white space, lowers ASCII letters and removes "if not exists", so "CREATE TABLE IF NOT
// EXISTS a (id)" and "create table a(id)" both become "createtablea(id)". Malformed bytes and
// other characters are kept, so they still count in the comparison.
std::string normalizedSchema(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (!isUnicodeSpace(cp)) {
      if (n == 1) {
        char c = text[i];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      } else {
        out.append(text.substr(i, n));
      }
    }
    i += n;
  }
  // One left-to-right pass, as a plain replace-all does: removing an occurrence never joins
  // its neighbours into a new one that is removed as well.
  static constexpr std::string_view clause = "ifnotexists";
  std::string result;
  result.reserve(out.size());
  std::size_t start = 0;
  while (true) {
    auto pos = out.find(clause, start);
    if (pos == std::string::npos) break;
    result.append(out, start, pos - start);
    start = pos + clause.size();
  }
  result.append(out, start, std::string::npos);
  return result;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Takes `word` (any letter case) and at least one white space after it from the front of `text`.
bool takeWord(std::string_view& text, std::string_view word) {
  // Asks for at least one character beyond the word, which also keeps the read at text[at] below
  // in range.
  if (text.size() <= word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = text[i];
    // Only the text is raised to upper case, so callers must pass `word` in capitals.
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
  }
  std::size_t at = word.size();
  if (!isSpace(text[at])) return false;
  while (at < text.size() && isSpace(text[at])) ++at;
  // The text is shortened only after a full match. A failed call leaves it untouched, which lets
  // createdObjectName try UNIQUE and TABLE and go on with the next word.
  text.remove_prefix(at);
  return true;
}

// The object an expected statement creates: what "(?i)^CREATE\s+(?:UNIQUE\s+)?(TABLE|INDEX)\s+
// ([a-z_]+)" takes as its second group, read without a regular expression; every start reads
// each statement of the schema, and that expression costs more than the rest of the comparison.
std::optional<std::string_view> createdObjectName(std::string_view statement) {
  if (!takeWord(statement, "CREATE")) return std::nullopt;
  (void)takeWord(statement, "UNIQUE");
  if (!takeWord(statement, "TABLE") && !takeWord(statement, "INDEX")) return std::nullopt;
  std::size_t n = 0;
  while (n < statement.size()) {
    const char c = statement[n];
    // A digit ends the name just as a space or "(" does, so names in the expected schema have to
    // consist of letters and underscores.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) break;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return statement.substr(0, n);
}

}  // namespace

// Builds a map of expected objects and crosses off each stored one. A stored object without a
// match, or with different text, fails at once; whatever is left in the map at the end is missing
// from the database.
Result<void> validateSchema(schemaReader& db, int version) {
  const std::string text = expectedSchema(version);
  std::map<std::string, std::string, std::less<>> expected;
  std::size_t start = 0;
  // The equality covers text ending in ";": the last piece is empty and skipped, and start then
  // moves to size + 1 and ends the loop.
  while (start <= text.size()) {
    // Splits at every semicolon, so no statement of the expected schema may contain one inside.
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string_view statement = trimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (statement.empty()) continue;
    const auto name = createdObjectName(statement);
    if (!name) return fail("invalid expected schema object");
    expected[std::string(*name)] = normalizedSchema(statement);
  }

  auto stmt = db.prepare(
      "SELECT name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    const std::string name = stmt->columnText(0);
    const std::string stored = normalizedSchema(stmt->columnText(1));
    auto it = expected.find(name);
    if (it == expected.end()) return fail("unrecognized schema object");
    bool same = stored == it->second;
    if (!same && version == 1 && name == "proxies") {
      // A version-1 database may predate the credentials column.
      std::string withoutCredentials = it->second;
      // Searches the normalized text, which is why the column appears without a space.
      auto pos = withoutCredentials.find(",credentialsblob");
      if (pos != std::string::npos) {
        withoutCredentials.erase(pos, std::string_view(",credentialsblob").size());
        same = stored == withoutCredentials;
      }
    }
    if (!same) return fail("unrecognized schema object");
    // Erasing serves the final check for missing objects.
    expected.erase(it);
  }
  if (!expected.empty()) return fail("missing schema object");
  return {};
}

Result<void> checkDatabaseIntegrity(schemaReader& db) {
  {
    auto stmt = db.prepare("PRAGMA integrity_check");
    if (!stmt) return fail(stmt.error());
    // SQLite reports a sound database as the single row "ok" and otherwise lists problems. Exactly
    // one row with that text passes; a second row settles the failure without reading the rest.
    int rows = 0;
    bool ok = false;
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (++rows > 1) return fail("database integrity check failed");
      const SqlValue v = stmt->columnValue(0);
      const auto text = textValue(v);
      ok = text && *text == "ok";
    }
    if (rows != 1 || !ok) return fail("database integrity check failed");
  }
  {
    auto stmt = db.prepare("PRAGMA foreign_key_check");
    if (!stmt) return fail(stmt.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    // Each row stands for one violation, so the first is enough.
    if (*more) return fail("database foreign key check failed");
  }
  return {};
}

// Allows SQLite to map up to 268435456 bytes (256 MiB) of the file into memory.
void mapReadsForInspection(Database& db) {
  // Only a matter of speed: a handle that keeps reading through its cache sees the same pages.
  (void)db.exec("PRAGMA mmap_size=268435456");
}

Result<int> inspectDatabase(schemaReader& db) { return inspectDatabase(db, IntegrityPasses::run); }

Result<int> inspectDatabase(schemaReader& db, IntegrityPasses passes) {
  auto version = readPragmaInteger(db, "PRAGMA user_version");
  if (!version) return startupFailure("database_integrity_failed", "数据库无法读取或已损坏，请保留原文件");
  if (*version > currentSchemaVersion) {
    return startupFailure("database_newer_version", "此数据由较新版本创建，请使用兼容的新版本打开");
  }
  // SQLite gives a file without a version mark the value 0, so such a file is refused here.
  if (*version <= 0) {
    return startupFailure("database_unrecognized", "现有数据库没有受支持的版本标记，已停止修改");
  }
  // The value now lies between 1 and currentSchemaVersion, so the conversion loses nothing.
  const int v = static_cast<int>(*version);

  auto appID = readPragmaInteger(db, "PRAGMA application_id");
  if (!appID) return startupFailure("database_integrity_failed", "无法读取数据库产品标识");
  // Version 1 is expected to have the id 0, SQLite's value when none was set.
  const std::int64_t wantID = v == 1 ? 0 : applicationID;
  if (*appID != wantID) {
    return startupFailure("database_unrecognized", "数据库产品标识不匹配，已停止修改");
  }

  if (!validateSchema(db, v)) {
    return startupFailure("database_unrecognized", "数据库结构与已知版本不匹配，已停止修改");
  }
  if (passes == IntegrityPasses::run && !checkDatabaseIntegrity(db)) {
    return startupFailure("database_integrity_failed", "数据库完整性检查失败，请保留原文件并使用有效备份");
  }

  // Checks the mapping in both directions: profiles without a number, and numbers without a
  // profile. Both EXISTS results must be 0, and a failed query counts as incomplete.
  if (v >= 28) {
    auto row = db.queryRow(
        "SELECT EXISTS(SELECT 1 FROM profiles p LEFT JOIN profile_numbers n ON "
        "n.profile_id=p.id WHERE n.profile_id IS NULL),EXISTS(SELECT 1 FROM profile_numbers n "
        "LEFT JOIN profiles p ON p.id=n.profile_id WHERE p.id IS NULL)");
    bool complete = row && *row && (*row)->size() == 2 &&
                    (**row)[0] == SqlValue{std::int64_t{0}} &&
                    (**row)[1] == SqlValue{std::int64_t{0}};
    if (!complete) {
      return startupFailure("database_integrity_failed", "环境序号映射不完整，请保留原文件并使用有效备份");
    }
  }

  // Version 1 needs no migration record, so the rest does not apply.
  if (v == 1) return v;

  const SqlValue arg{std::int64_t{v}};
  auto row = db.queryRow("SELECT from_version,applied_at,backup_id FROM migration_history WHERE version=?",
                         std::span<const SqlValue>(&arg, 1));
  bool plausible = false;
  if (row && *row && (*row)->size() == 3) {
    const Row& r = **row;
    const auto* from = std::get_if<std::int64_t>(&r[0]);
    const auto appliedAt = textValue(r[1]);
    const auto backupID = textValue(r[2]);
    // The origin must be an earlier version, and a backup id may be empty only when it is 0. For
    // version 5, origin 3 needs a backup id, origin 0 does not, and origin 5 is refused.
    plausible = from != nullptr && appliedAt && backupID && *from >= 0 &&
                *from <= v - 1 && !appliedAt->empty() && (*from == 0 || !backupID->empty());
  }
  if (!plausible) {
    return startupFailure("database_integrity_failed", "数据库迁移记录不完整，已停止修改");
  }
  return v;
}

std::optional<InspectionProof::FileStamp> InspectionProof::stamp(const std::string& path) {
  auto st = platform::followedEntryStatus(path);
  if (!st) return std::nullopt;
  return FileStamp{st->device, st->inode, st->size, st->ctime, st->ctimeNsec};
}

// Takes over the connection and returns the inspection's answer in any case. The proof is an
// extra: it stays empty when the inspection fails or when the file cannot be shown to have stood
// still, and its absence does not mean a bad database.
Result<int> InspectionProof::inspect(std::unique_ptr<Database> db, const std::string& path,
                                     std::optional<FileStamp> before, std::optional<InspectionProof>& proof) {
  proof.reset();
  mapReadsForInspection(*db);
  // One read transaction holds the whole inspection to one state of the file, the state whose
  // data version is read at its end.
  auto tx = Transaction::begin(*db, "BEGIN");
  auto version = inspectDatabase(*db);
  if (!version || !tx || !before) return version;
  auto dataVersion = readPragmaInteger(*db, "PRAGMA data_version");
  // Compared with the stamp the caller took earlier, this shows that the path still names the same
  // file, with the same size and change time.
  const auto inside = stamp(path);
  if (!tx->commit() || !dataVersion || !inside || *inside != *before) return version;
  // The connection goes into the proof because SQLite's data_version can only be compared with
  // earlier values from the same connection.
  proof.emplace(InspectionProof(std::move(db), path, *before, *dataVersion));
  return version;
}

// Needs both signs. The stamp notices a replaced or rewritten file; data_version notices commits
// by other connections, which in WAL mode may not have reached the main file. Any failure to read
// either one counts as changed.
bool InspectionProof::unchanged() const {
  if (!db_) return false;
  const auto now = stamp(path_);
  if (!now || *now != stamp_) return false;
  auto dataVersion = readPragmaInteger(*db_, "PRAGMA data_version");
  return dataVersion && *dataVersion == dataVersion_;
}

}  // namespace halvestra
