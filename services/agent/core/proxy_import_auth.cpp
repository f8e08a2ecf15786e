#include "core/proxy_import_auth.h"

#include <cstdint>
#include <string_view>

#include "core/migration_checks.h"
#include "internal/base/codec.h"

namespace halvestra {
namespace {

const apiError proxyImportRecordInvalid{422, "proxy_import_record_invalid",
                                        "代理批次保护记录未能完整认证；请保留数据，不要重试写入"};

}  // namespace

Result<std::string> authenticateProxyImports(const Context& ctx, schemaReader& db) {
  if (auto& family = migrationFamilies().authenticateProxyImports) return family(ctx, db);
  if (ctx.done()) return fail(proxyImportRecordInvalid);
  auto rows = db.query(
      "SELECT id,request_key,created_at,total,protected_record FROM proxy_imports "
      "ORDER BY created_at DESC,id DESC LIMIT 1001");
  if (!rows) return fail(rows.error());
  // A stored record can only be proved by opening its sealed receipt, which is the proxy
  // import family's work; without it no record is taken on trust.
  if (!rows->empty()) return fail(proxyImportRecordInvalid);
  if (ctx.done()) return fail(proxyImportRecordInvalid);
  constexpr std::string_view noRows = "[]";
  return sha256Hex(noRows);
}

}  // namespace halvestra
