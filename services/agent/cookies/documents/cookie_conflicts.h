// Conflict keys of cookies across documents and a closed profile's cookie database: their rules,
// the presence of keys in the database (reading only the three key columns, never a value), and
// the plans of the two conflict policies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

struct cookieConflictRequest {
  std::vector<cookieConflictKey> keys;

  template <class F>
  void fields(F&& f) {
    f("keys", keys);
  }
};

// The preview's counts; targetSHA256 serves the plans and is never sent.
struct cookieConflictPreview {
  int64_t sourceCount = 0;
  int64_t sourceUniqueCount = 0;
  int64_t sourceDuplicateCount = 0;
  int64_t existingKeyCount = 0;
  int64_t candidateNewCount = 0;
  int64_t targetCookieCount = 0;
  bool targetExists = false;
  std::string targetSHA256;

  template <class F>
  void fields(F&& f) {
    f("sourceCount", sourceCount);
    f("sourceUniqueCount", sourceUniqueCount);
    f("sourceDuplicateCount", sourceDuplicateCount);
    f("existingKeyCount", existingKeyCount);
    f("candidateNewCount", candidateNewCount);
    f("targetCookieCount", targetCookieCount);
    f("targetExists", targetExists);
  }
};

// Normalized key (host lower-cased with the simple mapping) -> found in the database.
using cookieConflictPresence = std::unordered_map<cookieConflictKey, bool, cookieConflictKeyHash>;

struct cookieConflictPlan {
  int64_t sourceCount = 0;
  int64_t candidateCount = 0;
  int64_t skippedCount = 0;
  std::vector<cookieInputRecord> records;
  std::string targetSHA256;

  template <class F>
  void fields(F&& f) {
    f("sourceCount", sourceCount);
    f("candidateCount", candidateCount);
    f("skippedCount", skippedCount);
    f("records", records);
    f("targetSHA256", targetSHA256);
  }
};

// host 1 to 253 bytes (254 with a leading "."), path 1 to 4096 bytes and at most 1024 code
// points beginning with "/", name 1 to 1024 bytes and at most 256 code points, all UTF-8 without
// C0 or C1 controls. The key is judged as given, not normalized.
bool validConflictKey(std::string_view host, std::string_view path, std::string_view name);

// The normalized key: host lower-cased with the Unicode simple mapping, path and name as given.
cookieConflictKey normalizedConflictKey(const cookieConflictKey& key);

// 1 to 1000 valid keys into the key set (all flags false) and the three source counts.
Result<void> normalizeCookieConflictKeys(const std::vector<cookieConflictKey>& keys, cookieConflictPresence& set,
                                         cookieConflictPreview& preview);

// Which of the keys the user-data directory's cookie database at rest holds, within 15 seconds
// of ctx; the file must be the same before and after the reading. On success only, the receiver
// gets the key set with its flags.
Result<cookieConflictPreview> inspectCookieConflictsWithPresence(
    const Context& ctx, const std::string& userDataDir, const std::vector<cookieConflictKey>& keys,
    const std::function<void(cookieConflictPresence&)>& receiver = nullptr);

struct cookieConflictSelection {
  std::vector<int64_t> positions;  // ascending, of keys not present
  std::string targetSHA256;
};

// "reject" refuses any present key with 409 "cookie_rehearsal_conflict"; "skip_existing"
// selects the keys not present. Duplicate keys are refused before the database is opened.
Result<cookieConflictSelection> planCookieConflictSelection(const Context& ctx, const std::string& userDataDir,
                                                            const std::vector<cookieConflictKey>& keys,
                                                            std::string_view policy);
Result<cookieConflictPlan> planCookieConflictWrite(const Context& ctx, const std::string& userDataDir,
                                                   const std::vector<cookieInputRecord>& records,
                                                   std::string_view policy);

}  // namespace halvestra
