// Proxy import: batches of 1 to 50 rows, previewed without storing anything, and imported
// repeat-safely under the client's request key. An import writes its proxies, one audit row per
// proxy, a sealed receipt and the batch's audit row in one transaction, or nothing. The receipt
// (sealed for the current user) lists what was created and binds it to the SHA-256 of the
// normalized input; it is authenticated again whenever it is read, at every database open and
// around every schema migration, and it is never changed or deleted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

struct proxyImportRow {
  int64_t sourceLine = 0;
  ProxyInput proxy;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("proxy", proxy);
  }
};

struct proxyImportRequest {
  std::string requestKey;
  std::vector<proxyImportRow> rows;

  template <class F>
  void fields(F&& f) {
    f("requestKey", requestKey);
    f("rows", rows);
  }
};

struct proxyImportPreviewRow {
  int64_t sourceLine = 0;
  bool valid = false;
  std::string name;
  std::string scheme;
  std::string host;
  int64_t port = 0;
  bool hasCredentials = false;
  std::string error;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("valid", valid);
    f("name", name);
    f("scheme", scheme);
    f("host", host);
    f("port", port);
    f("hasCredentials", hasCredentials);
    f("error", error);
  }
};

struct proxyImportPreview {
  int64_t total = 0;
  int64_t valid = 0;
  int64_t invalid = 0;
  std::vector<proxyImportPreviewRow> rows;

  template <class F>
  void fields(F&& f) {
    f("total", total);
    f("valid", valid);
    f("invalid", invalid);
    f("rows", rows);
  }
};

struct proxyImportItem {
  int64_t sourceLine = 0;
  std::string name;
  std::string scheme;
  std::string host;
  int64_t port = 0;
  std::string proxyId;
  bool hasCredentials = false;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("name", name);
    f("scheme", scheme);
    f("host", host);
    f("port", port);
    f("proxyId", proxyId);
    f("hasCredentials", hasCredentials);
  }
};

struct proxyImportFacts {
  std::string id;
  std::string requestKey;
  std::string state;
  std::string createdAt;
  int64_t total = 0;
  std::vector<proxyImportItem> items;
  std::string scope;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("state", state);
    f("createdAt", createdAt);
    f("total", total);
    f("items", items);
    f("scope", scope);
  }
};

struct proxyImportSummary {
  std::string id;
  std::string requestKey;
  std::string createdAt;
  int64_t total = 0;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("createdAt", createdAt);
    f("total", total);
  }
};

struct proxyImportHistoryList {
  std::vector<proxyImportSummary> items;
  int64_t limit = 20;
  bool hasMore = false;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("limit", limit);
    f("hasMore", hasMore);
  }
};

struct proxyImportReceipt {
  int64_t version = 1;
  std::string inputSha256;
  proxyImportFacts facts;

  template <class F>
  void fields(F&& f) {
    f("version", version);
    f("inputSha256", inputSha256);
    f("facts", facts);
  }
};

inline constexpr std::string_view proxyImportBatchMessage =
    "代理批次须为完整规范字段、1–50行和有效请求键；凭据不能为空半组";
inline constexpr std::string_view proxyImportRecordMessage =
    "代理批次保护记录未能完整认证；请保留数据，不要重试写入";

// 400 "invalid_input" with the batch message.
apiError proxyImportBatchInvalid();
// 422 "proxy_import_record_invalid".
apiError proxyImportRecordInvalid();

// The normalized copy of the rows, or the batch 400. The caller's rows are untouched.
Result<std::vector<proxyImportRow>> normalizeProxyImport(std::string_view requestKey,
                                                         const std::vector<proxyImportRow>& rows);

// Each row checked and normalized; nothing stored.
Result<proxyImportPreview> previewProxyImport(std::string_view requestKey,
                                              const std::vector<proxyImportRow>& rows);

// The repeat-safe import.
Result<proxyImportFacts> importProxies(Store& store, const Context& ctx, const std::string& requestKey,
                                       const std::vector<proxyImportRow>& rows);

// Opens and checks one stored receipt against its row.
Result<proxyImportReceipt> authenticateProxyImport(std::string_view id, std::string_view requestKey,
                                                   std::string_view createdAt, int64_t total,
                                                   std::span<const uint8_t> sealed);

// The authenticated receipt of a key; noRowError() unchanged when there is none.
Result<proxyImportReceipt> proxyImportLookup(const Context& ctx, Database& db, const std::string& requestKey);

// The newest 20 receipts by the instant of createdAt, then id, both descending.
Result<proxyImportHistoryList> proxyImportHistory(Store& store, const Context& ctx);

// Every stored receipt authenticated (at most 1000); the SHA-256 over their stored rows.
Result<std::array<uint8_t, 32>> authenticateStoredProxyImports(const Context& ctx, Database& db);

// The migration guard: authenticates every receipt inside the migration transaction and again
// right before its commit; the digests must agree.
Result<std::function<Result<void>()>> proxyImportMigrationGuard(const Context& ctx, Database& db);

}  // namespace halvestra
