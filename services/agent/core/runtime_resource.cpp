#include "core/runtime_resource.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <utility>
#include <variant>

#include "core/migration_checks.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"

namespace halvestra {

namespace {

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
  ~WipedCopy() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  WipedCopy(const WipedCopy&) = delete;
  WipedCopy& operator=(const WipedCopy&) = delete;
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

std::optional<std::string> storedText(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<Blob>(&value)) return std::string(blob->begin(), blob->end());
  return std::nullopt;
}

}  // namespace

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
  if (!cookieImportLosslessJSON(work.view()) || !cookieImportUniqueJSON(work.view())) {
    return fail(invalidRuntimeResourceSettings());
  }
  auto document = json::parse(work.view());
  if (!document || !document->isObject()) return fail(invalidRuntimeResourceSettings());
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
  snapshot.Revision = sha256Hex(text);
  if (snapshot.Revision.empty()) return fail(invalidRuntimeResourceSettings());
  return snapshot;
}

Result<runtimeResourceSnapshot> runtimeResourceFromQuery(const Context& ctx, schemaReader& reader) {
  if (auto err = ctx.err()) return fail(*err);
  auto row = reader.queryRow(
      "SELECT CASE WHEN length(CAST(config_json AS BLOB)) BETWEEN 2 AND 16384 THEN config_json END "
      "FROM settings WHERE id=1");
  if (!row) return fail(row.error());
  if (!*row || (*row)->empty()) return fail("settings: no rows in result set");
  auto text = storedText((**row)[0]);
  if (!text) return fail(invalidRuntimeResourceSettings());
  return parseRuntimeResourceSettings(*text);
}

Result<std::function<Result<void>()>> prepareRuntimeResourceMigration(const Context& ctx,
                                                                      schemaReader& reader,
                                                                      int sourceVersion) {
  auto first = runtimeResourceFromQuery(ctx, reader);
  if (!first) {
    return fail(StartupError{"database_integrity_failed", "启动资源策略记录无效，未发布升级"});
  }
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

}  // namespace halvestra
