// The records the cookie routes at rest answer with, members in their wire order. None carries
// a cookie value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

struct cookiePageItem {
  std::string host;
  std::string name;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::string expiresAt;  // empty for a cookie without expiry; always written

  template <class F>
  void fields(F&& f) {
    f("host", host);
    f("name", name);
    f("path", path);
    f("secure", secure);
    f("httpOnly", httpOnly);
    f("expiresAt", expiresAt);
  }
};

struct cookiePage {
  std::vector<cookiePageItem> items;
  std::string nextCursor;  // the row id of the last item when more rows match, else empty
  int64_t pageSize = 0;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("nextCursor", nextCursor);
    f("pageSize", pageSize);
  }
};

struct cookieSchemaPreview {
  std::string location;
  int64_t cookieCount = 0;
  int64_t columnCount = 0;
  int64_t metaVersion = 0;
  bool hasMetaVersion = false;
  bool hasTopFrameSiteKey = false;
  bool hasCrossSiteAncestor = false;
  int64_t plaintextRows = 0;
  int64_t encryptedRows = 0;
  int64_t bothValueRows = 0;
  int64_t emptyValueRows = 0;

  template <class F>
  void fields(F&& f) {
    f("location", location);
    f("cookieCount", cookieCount);
    f("columnCount", columnCount);
    f("metaVersion", metaVersion);
    f("hasMetaVersion", hasMetaVersion);
    f("hasTopFrameSiteKey", hasTopFrameSiteKey);
    f("hasCrossSiteAncestor", hasCrossSiteAncestor);
    f("plaintextRows", plaintextRows);
    f("encryptedRows", encryptedRows);
    f("bothValueRows", bothValueRows);
    f("emptyValueRows", emptyValueRows);
  }
};

struct cookieClearRequest {
  std::string expectedSHA256;
  bool confirm = false;

  template <class F>
  void fields(F&& f) {
    f("expectedSHA256", expectedSHA256);
    f("confirm", confirm);
  }
};

struct cookieClearResult {
  int64_t cleared = 0;
  std::string backupName;

  template <class F>
  void fields(F&& f) {
    f("cleared", cleared);
    f("backupName", backupName);
  }
};

struct cookieBackupEntry {
  std::string location;
  std::string backupName;
  std::string modifiedAt;
  int64_t sizeBytes = 0;

  template <class F>
  void fields(F&& f) {
    f("location", location);
    f("backupName", backupName);
    f("modifiedAt", modifiedAt);
    f("sizeBytes", sizeBytes);
  }
};

struct cookieBackupList {
  std::vector<cookieBackupEntry> items;
  int64_t total = 0;
  bool truncated = false;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("total", total);
    f("truncated", truncated);
  }
};

// Two previews are equal only when all nine members are.
struct cookieRestorePreview {
  std::string location;
  std::string backupName;
  int64_t backupCount = 0;
  int64_t backupSizeBytes = 0;
  std::string backupSHA256;
  bool currentPresent = false;
  int64_t currentCount = 0;
  int64_t currentSizeBytes = 0;
  std::string currentSHA256;

  template <class F>
  void fields(F&& f) {
    f("location", location);
    f("backupName", backupName);
    f("backupCount", backupCount);
    f("backupSizeBytes", backupSizeBytes);
    f("backupSHA256", backupSHA256);
    f("currentPresent", currentPresent);
    f("currentCount", currentCount);
    f("currentSizeBytes", currentSizeBytes);
    f("currentSHA256", currentSHA256);
  }
  bool operator==(const cookieRestorePreview&) const = default;
};

struct cookieRestoreRequest {
  std::string location;
  std::string backupName;
  std::string backupSHA256;
  std::string currentSHA256;
  bool confirm = false;

  template <class F>
  void fields(F&& f) {
    f("location", location);
    f("backupName", backupName);
    f("backupSHA256", backupSHA256);
    f("currentSHA256", currentSHA256);
    f("confirm", confirm);
  }
};

struct cookieRestoreResult {
  int64_t restored = 0;
  std::string preRestoreBackupName;  // left out when no current database was set aside

  template <class F>
  void fields(F&& f) {
    f("restored", restored);
    f("preRestoreBackupName", preRestoreBackupName, json::omitEmpty);
  }
};

// The RFC 3339 form (whole seconds, the earlier second kept, zone Z) of a Chromium expiry in
// microseconds since 1601; empty for 0 or less; any instant after 9999-12-31T23:59:59Z is
// written as that second.
std::string cookieExpiresAt(int64_t expiresUtc);

// The page size, the trimmed filters and the cursor of a page request, checked in that order.
struct cookiePageQuery {
  int64_t pageSize = 0;
  std::string host;
  std::string name;
  int64_t cursor = 0;
};
Result<cookiePageQuery> checkCookiePageQuery(std::string_view cursor, int64_t pageSize, int64_t maxPageSize,
                                             std::string_view host, std::string_view name);

}  // namespace halvestra
