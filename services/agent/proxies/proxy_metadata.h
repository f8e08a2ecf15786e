// Local notes and ordered tags of stored proxies, kept beside the proxy record on this machine:
// their read, the optimistic audited change, the digest with which a schema migration proves
// that it left them untouched, and the search over a list of proxies the client shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

struct proxyMetadataTag {
  std::string id;
  std::string name;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
  }
};

struct proxyMetadata {
  std::string proxyId;
  std::string proxyCreatedAt;
  std::string notes;
  std::vector<proxyMetadataTag> tags;
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("proxyId", proxyId);
    f("proxyCreatedAt", proxyCreatedAt);
    f("notes", notes);
    f("tags", tags);
    f("updatedAt", updatedAt);
  }
};

struct proxyMetadataInput {
  std::string expectedProxyCreatedAt;
  std::string expectedUpdatedAt;
  std::string notes;
  std::vector<std::string> tagIds;

  template <class F>
  void fields(F&& f) {
    f("expectedProxyCreatedAt", expectedProxyCreatedAt);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("notes", notes);
    f("tagIds", tagIds);
  }
};

struct proxyMetadataMatchTarget {
  std::string proxyId;
  std::string proxyCreatedAt;

  template <class F>
  void fields(F&& f) {
    f("proxyId", proxyId);
    f("proxyCreatedAt", proxyCreatedAt);
  }
};

struct proxyMetadataMatchInput {
  std::vector<proxyMetadataMatchTarget> targets;
  std::string notesQuery;
  std::string tagId;

  template <class F>
  void fields(F&& f) {
    f("targets", targets);
    f("notesQuery", notesQuery);
    f("tagId", tagId);
  }
};

struct proxyMetadataMatchReference {
  std::string proxyId;
  std::string proxyCreatedAt;
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("proxyId", proxyId);
    f("proxyCreatedAt", proxyCreatedAt);
    f("updatedAt", updatedAt);
  }
};

struct proxyMetadataMatchResult {
  std::string checkedAt;
  int64_t checkedCount = 0;
  std::vector<proxyMetadataMatchReference> matches;

  template <class F>
  void fields(F&& f) {
    f("checkedAt", checkedAt);
    f("checkedCount", checkedCount);
    f("matches", matches);
  }
};

inline constexpr std::string_view proxyMetadataFormatMessage = "代理备注或标签格式无效；未保存";

// 400 "invalid_input" with the format message; 422 "proxy_metadata_invalid".
apiError proxyMetadataFormatInvalid();
apiError proxyMetadataInvalid();

// The notes rule: at most 8192 bytes of UTF-8, at most 2000 code points, each a line feed, a tab
// or at least U+0020 outside U+007F to U+009F.
bool proxyMetadataNotes(std::string_view text);

Result<void> validate(const proxyMetadataInput& in);
Result<void> validate(const proxyMetadataMatchInput& in);

// One proxy's record, read and checked inside the caller's transaction.
Result<proxyMetadata> readProxyMetadata(const Context& ctx, Database& tx, const std::string& proxyId);
Result<proxyMetadata> getProxyMetadata(Store& store, const Context& ctx, const std::string& proxyId);
Result<proxyMetadata> putProxyMetadata(Store& store, const Context& ctx, const std::string& proxyId,
                                       const proxyMetadataInput& in);

// The SHA-256 over every notes row and tag link, each checked.
Result<std::array<uint8_t, 32>> proxyMetadataDigest(const Context& ctx, Database& db);
// The migration guard: the digest inside the migration transaction and again right before its
// commit, both within 30 seconds.
Result<std::function<Result<void>()>> proxyMetadataMigrationGuard(const Context& ctx, Database& db);

// Which of the client's proxies match a notes piece and/or a tag, in the client's order.
Result<proxyMetadataMatchResult> matchProxyMetadata(Store& store, const Context& ctx,
                                                    const std::vector<proxyMetadataMatchTarget>& targets,
                                                    const std::string& notesQuery, const std::string& tagId);

}  // namespace halvestra
