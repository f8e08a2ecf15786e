/*
 * Reads, checks and replaces the startup memory and disk thresholds kept inside the one settings
 * row's JSON text. Each reading goes through runtimeResourceFromQuery into
 * parseRuntimeResourceSettings, whose snapshot carries the decoded settings, the exact stored text
 * and the SHA-256 of that text as its revision. The migration path takes such a snapshot, then
 * hands back a function that reads again and demands identical bytes. The update path reads inside
 * a transaction, compares the caller's revision, writes new text through the same parser and
 * commits it together with an audit row.
 */
#include "core/runtime_resource.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <utility>
#include <variant>

#include "core/audit.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"

namespace halvestra {

namespace {

// Used for two tests: the parser refuses a null under these exact names, and the migration check
// refuses the names in any folded spelling.
constexpr std::string_view thresholdMembers[] = {
    "startupMinAvailableMemoryMiB", "startupMinAvailableDiskMiB", "startupResourceRevision"};

bool isLowerHexID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The working copy of a stored text is wiped however the parse ends.
class WipedCopy {
 public:
  explicit WipedCopy(std::string_view text) : bytes_(text) {}
  explicit WipedCopy(std::string&& text) : bytes_(std::move(text)) {}
  ~WipedCopy() {
    // OPENSSL_cleanse is not optimised away, as a plain memset just before destruction could be.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  WipedCopy(const WipedCopy&) = delete;
  WipedCopy& operator=(const WipedCopy&) = delete;
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// Accepts a value held as text or as blob. NULL and numbers give nullopt, which the caller turns
// into the invalid-settings error.
std::optional<std::string> storedText(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<Blob>(&value)) return std::string(blob->begin(), blob->end());
  return std::nullopt;
}

}  // namespace

// Both thresholds at zero with no nonce is the state before any choice was made. Anything else
// needs a nonce: 0 and 0 with a 32-digit one is valid, 512 and 0 with an empty one is not.
bool runtimeResourcePolicy::valid() const {
  if (MemoryMiB > maxRuntimeResourceMiB || DiskMiB > maxRuntimeResourceMiB) return false;
  if (MemoryMiB == 0 && DiskMiB == 0 && Nonce.empty()) return true;
  return isLowerHexID(Nonce);
}

apiError invalidRuntimeResourceSettings() {
  return apiError{422, "startup_resource_settings_invalid",
                  "启动资源策略记录无效，请保留原数据核对；未自动修复"};
}

Result<runtimeResourceSnapshot> parseRuntimeResourceSettings(std::string_view text) {
  if (text.size() > 16384) return fail(invalidRuntimeResourceSettings());
  WipedCopy work(text);
  // These two checks take the raw text, so they run before json::parse and nothing is decoded from
  // a text they refuse.
  if (!cookieImportLosslessJSON(work.view()) || !cookieImportUniqueJSON(work.view())) {
    return fail(invalidRuntimeResourceSettings());
  }
  auto document = json::parse(work.view());
  if (!document || !document->isObject()) return fail(invalidRuntimeResourceSettings());
  // An explicit null is refused here, while a member that is simply absent passes this loop.
  for (const auto& [name, value] : document->members()) {
    for (std::string_view member : thresholdMembers) {
      if (name == member && value.isNull()) return fail(invalidRuntimeResourceSettings());
    }
  }
  auto settings = decodeSettings(*document);
  if (!settings) return fail(invalidRuntimeResourceSettings());

  runtimeResourceSnapshot snapshot;
  snapshot.Policy.MemoryMiB = settings->startupMinAvailableMemoryMiB;
  snapshot.Policy.DiskMiB = settings->startupMinAvailableDiskMiB;
  snapshot.Policy.Nonce = settings->startupResourceRevision;
  if (!snapshot.Policy.valid()) return fail(invalidRuntimeResourceSettings());
  snapshot.Config = std::move(*settings);
  snapshot.Raw = std::string(text);
  // Hashes the bytes as given, not a rewritten form, so a change of spacing or of any unrelated
  // setting also gives a new revision.
  snapshot.Revision = sha256Hex(text);
  if (snapshot.Revision.empty()) return fail(invalidRuntimeResourceSettings());
  return snapshot;
}

Result<runtimeResourceSnapshot> runtimeResourceFromQuery(const Context& ctx, schemaReader& reader) {
  if (auto err = ctx.err()) return fail(*err);
  // The cast makes length count bytes; on text it would count characters. A text outside 2 to
  // 16384 bytes comes back as NULL, so an oversized one is never handed over, and it fails as
  // invalid rather than as a missing row.
  auto row = reader.queryRow(
      "SELECT CASE WHEN length(CAST(config_json AS BLOB)) BETWEEN 2 AND 16384 THEN config_json END "
      "FROM settings WHERE id=1");
  if (!row) return fail(row.error());
  if (!*row || (*row)->empty()) return fail("settings: no rows in result set");
  auto text = storedText((**row)[0]);
  if (!text) return fail(invalidRuntimeResourceSettings());
  return parseRuntimeResourceSettings(*text);
}

// The returned function holds reader by reference, so reader must outlive it; the context and the
// first text are held as copies. Call it after the migration's work and before its commit.
Result<std::function<Result<void>()>> prepareRuntimeResourceMigration(const Context& ctx,
                                                                      schemaReader& reader,
                                                                      int sourceVersion) {
  auto first = runtimeResourceFromQuery(ctx, reader);
  if (!first) {
    return fail(StartupError{"database_integrity_failed", "启动资源策略记录无效，未发布升级"});
  }
  // Source versions 1 to 57 must not carry these members at all; for other versions the parse
  // above is enough.
  if (sourceVersion >= 1 && sourceVersion <= 57) {
    // The parse proved the text one JSON object. Any spelling that the record's decoding would
    // take for a threshold member counts, not only the exact one.
    auto document = json::parse(first->Raw);
    if (!document) {
      return fail(StartupError{"database_integrity_failed", "启动资源策略记录无效，未发布升级"});
    }
    for (const auto& member : document->members()) {
      for (std::string_view name : thresholdMembers) {
        if (memberNameEqualFold(member.first, name)) {
          return fail(StartupError{"database_integrity_failed",
                                   "旧版本存在未定义的启动资源字段，未发布升级"});
        }
      }
    }
  }
  std::function<Result<void>()> recheck = [ctx, &reader, raw = first->Raw]() -> Result<void> {
    auto again = runtimeResourceFromQuery(ctx, reader);
    if (!again) {
      return fail(StartupError{"database_migration_failed", "启动资源设置复核失败，未提交升级"});
    }
    if (again->Raw != raw) {
      return fail(StartupError{"database_migration_failed", "启动资源设置在升级期间变化，未提交升级"});
    }
    return {};
  };
  return recheck;
}

// CheckedAt is the time of this conversion. Revision is the hash of the whole text, not the
// policy's nonce.
runtimeResourcePreferences runtimeResourcePreferencesOf(const runtimeResourceSnapshot& reading) {
  runtimeResourcePreferences p;
  p.MinAvailableMemoryMiB = reading.Policy.MemoryMiB;
  p.MinAvailableDiskMiB = reading.Policy.DiskMiB;
  p.Revision = reading.Revision;
  p.CheckedAt = now();
  return p;
}

Result<runtimeResourcePreferences> putRuntimeResourcePreferences(Store& store, const Context& ctx,
                                                                 std::uint64_t memoryMiB,
                                                                 std::uint64_t diskMiB,
                                                                 const std::string& expectedRevision) {
  // The shape of a SHA-256 in lowercase hex. A malformed revision is refused as bad input before
  // the store is touched, not reported as a conflict.
  const bool revisionForm = expectedRevision.size() == 64 &&
                            expectedRevision.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (memoryMiB > maxRuntimeResourceMiB || diskMiB > maxRuntimeResourceMiB || !revisionForm) {
    return fail(bad("资源阈值或预期版本无效"));
  }
  const apiError changed = conflict("启动资源策略或本机设置已变化，请明确读取后重新决定");
  return store.withConnection([&](Database& db) -> Result<runtimeResourcePreferences> {
    if (auto err = ctx.err()) return fail(*err);
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto reading = runtimeResourceFromQuery(ctx, db);
    if (!reading) return fail(reading.error());
    if (reading->Revision != expectedRevision) return fail(changed);

    // Starts from the full decoded settings so that the other settings are carried into the new
    // text.
    Settings next = reading->Config;
    next.startupMinAvailableMemoryMiB = memoryMiB;
    next.startupMinAvailableDiskMiB = diskMiB;
    // A fresh nonce makes the text, and so its revision, change even when both thresholds stay the
    // same.
    next.startupResourceRevision = newID();
    WipedCopy text(json::write(json::toValue(next)));
    // Reading the new text back by the stored-row rules keeps a text that later reads would refuse
    // out of the table, and yields the revision to return.
    auto parsed = parseRuntimeResourceSettings(text.view());
    if (!parsed) return fail(parsed.error());

    SqlValue args[] = {std::string(text.view()), reading->Raw};
    // The old text in the WHERE clause makes this a compare-and-swap: if the row no longer holds
    // what was read, no row is updated and the caller gets the conflict.
    auto updated = db.execute("UPDATE settings SET config_json=? WHERE id=1 AND config_json=?", args);
    // Both arguments hold the whole settings text, so they are wiped before the result is looked
    // at and the error returns below cannot skip it. Both must stay strings for std::get.
    for (SqlValue& arg : args) {
      std::string& bytes = std::get<std::string>(arg);
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    if (!updated) return fail(updated.error());
    if (*updated != 1) return fail(changed);
    const SqlValue auditArgs[] = {now()};
    // Written in the same transaction, so a failed audit insert returns before the commit.
    if (auto r = db.execute("INSERT INTO audit(action,entity_type,entity_id,created_at,detail) "
                            "VALUES('update','runtime_resource_preferences','local',?,'启动资源阈值已明确更新')",
                            auditArgs);
        !r) {
      return fail(r.error());
    }
    // A request that gave up (its client gone, its deadline passed, the agent closing) commits
    // nothing.
    if (auto err = ctx.err()) return fail(*err);
    if (auto r = tx->commit(); !r) return fail(r.error());
    // Built from the new text, so its Revision is the one to pass as expectedRevision next time.
    return runtimeResourcePreferencesOf(*parsed);
  });
}

}  // namespace halvestra
