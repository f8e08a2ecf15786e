// The sealed documents of a version 2 cookie task: its input and credential, the plan receipt,
// the pre-commit backup credential and the commit receipt. Pure functions over the sealing
// service: no files, no database, no clock (a reference time is passed in, 0 where only the form
// matters). Every failure is cookieTaskV2Error(); which rule failed is never told. Clear texts
// made on the way (openings, encodings, raw members) are wiped before they are released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_v2_document.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

inline constexpr size_t cookieTaskV2InputLimit = 786432;
inline constexpr size_t cookieTaskV2CredentialLimit = 4096;
inline constexpr size_t cookieTaskV2PlanLimit = 16384;
inline constexpr size_t cookieTaskV2CommitLimit = 8192;
inline constexpr size_t cookieTaskV2SealedInputLimit = 851968;
inline constexpr size_t cookieTaskV2SealedCredentialLimit = 69632;
inline constexpr size_t cookieTaskV2SealedPlanLimit = 81920;
inline constexpr size_t cookieTaskV2SealedCommitLimit = 73728;

// 422 "cookie_task_v2_invalid" "Cookie v2 任务输入或凭据无效，请保留原数据".
Error cookieTaskV2Error();

struct cookieTaskV2Input {
  int64_t version = 0;
  std::string profileId;
  std::string requestKey;
  std::string expectedUpdatedAt;
  std::string expectedBrowserVersion;
  std::string expectedCookieSHA256;
  bool confirm = false;
  cookieInputV2Document source;
  std::string conflictPolicy;

  template <class F>
  void fields(F&& f) {
    f("version", version);
    f("profileId", profileId);
    f("requestKey", requestKey);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("expectedBrowserVersion", expectedBrowserVersion);
    f("expectedCookieSHA256", expectedCookieSHA256);
    f("confirm", confirm);
    f("source", source);
    f("conflictPolicy", conflictPolicy);
  }
  cookieTaskV2Input() = default;
  cookieTaskV2Input(const cookieTaskV2Input&) = default;
  cookieTaskV2Input(cookieTaskV2Input&&) = default;
  cookieTaskV2Input& operator=(const cookieTaskV2Input&) = default;
  cookieTaskV2Input& operator=(cookieTaskV2Input&&) = default;
  ~cookieTaskV2Input() { wipe(); }
  // Overwrites the cookie texts with zeros and drops the records.
  void wipe();
};

struct cookieTaskV2Credential {
  std::string format;
  int64_t version = 0;
  std::string scope;
  std::string conflictPolicy;
  std::string inputDigest;
  std::string jobId;
  std::string profileId;
  std::string requestKey;
  int64_t sourceCount = 0;
  std::string planDigest;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("conflictPolicy", conflictPolicy);
    f("inputDigest", inputDigest);
    f("jobId", jobId);
    f("profileId", profileId);
    f("requestKey", requestKey);
    f("sourceCount", sourceCount);
    f("planDigest", planDigest);
  }
  friend bool operator==(const cookieTaskV2Credential&, const cookieTaskV2Credential&) = default;
};

// A task as its caller knows it from its own record; never serialized. scope is empty for the
// internal scope word and "local_api_v2" for the local API's.
struct cookieTaskV2Identity {
  std::string jobId;
  std::string profileId;
  std::string requestKey;
  std::string conflictPolicy;
  int64_t sourceCount = 0;
  std::string scope;
  friend bool operator==(const cookieTaskV2Identity&, const cookieTaskV2Identity&) = default;
};

struct cookieTaskV2PlanReceipt {
  std::string format;
  int64_t version = 0;
  std::string scope;
  cookieTaskV2Credential credential;
  std::vector<int64_t> indices;
  int64_t candidateCount = 0;
  int64_t skippedCount = 0;
  std::string selectionDigest;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("credential", credential);
    f("indices", indices);
    f("candidateCount", candidateCount);
    f("skippedCount", skippedCount);
    f("selectionDigest", selectionDigest);
  }
};

struct cookieTaskV2BackupBinding {
  std::string snapshotId;
  std::string manifestSHA256;
  std::string archiveSHA256;
  std::string originalTreeSHA256;
  std::string profileSHA256;
  std::string runtimeSHA256;
  std::string browserProduct;
  std::string browserVersion;
  std::string lastVersion;
  std::string expectedUpdatedAt;
  std::string targetCookieLocation;
  std::string targetCookieSHA256;
  std::string createdAt;
  std::string selectionDigest;
  int64_t dataFormatVersion = 0;
  int64_t candidateCount = 0;
  int64_t skippedCount = 0;

  template <class F>
  void fields(F&& f) {
    f("snapshotId", snapshotId);
    f("manifestSHA256", manifestSHA256);
    f("archiveSHA256", archiveSHA256);
    f("originalTreeSHA256", originalTreeSHA256);
    f("profileSHA256", profileSHA256);
    f("runtimeSHA256", runtimeSHA256);
    f("browserProduct", browserProduct);
    f("browserVersion", browserVersion);
    f("lastVersion", lastVersion);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("targetCookieLocation", targetCookieLocation);
    f("targetCookieSHA256", targetCookieSHA256);
    f("createdAt", createdAt);
    f("selectionDigest", selectionDigest);
    f("dataFormatVersion", dataFormatVersion);
    f("candidateCount", candidateCount);
    f("skippedCount", skippedCount);
  }
  friend bool operator==(const cookieTaskV2BackupBinding&, const cookieTaskV2BackupBinding&) = default;
};

struct cookieTaskV2BackupCredential {
  std::string format;
  int64_t version = 0;
  int64_t inputVersion = 0;
  std::string scope;
  std::string kind;
  cookieTaskV2Credential credential;
  cookieTaskV2BackupBinding binding;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("inputVersion", inputVersion);
    f("scope", scope);
    f("kind", kind);
    f("credential", credential);
    f("binding", binding);
  }
};

struct cookieTaskV2PublicationBinding {
  std::string publicationId;
  std::string cookieLocation;
  std::string cookieSHA256;
  std::string treeSHA256;
  std::string backupDigest;
  std::string createdAt;

  template <class F>
  void fields(F&& f) {
    f("publicationId", publicationId);
    f("cookieLocation", cookieLocation);
    f("cookieSHA256", cookieSHA256);
    f("treeSHA256", treeSHA256);
    f("backupDigest", backupDigest);
    f("createdAt", createdAt);
  }
  friend bool operator==(const cookieTaskV2PublicationBinding&, const cookieTaskV2PublicationBinding&) = default;
};

struct cookieTaskV2CommitReceipt {
  std::string format;
  int64_t version = 0;
  int64_t inputVersion = 0;
  std::string scope;
  std::string kind;
  cookieTaskV2BackupCredential backup;
  cookieTaskV2PublicationBinding publication;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("inputVersion", inputVersion);
    f("scope", scope);
    f("kind", kind);
    f("backup", backup);
    f("publication", publication);
  }
};

// The credential slot decoded: the credential, and the binding when it holds the backup form.
struct cookieTaskV2StoredCredential {
  std::optional<cookieTaskV2BackupBinding> binding;
  cookieTaskV2Credential credential;
};

// Two sealed blobs that belong together.
struct cookieTaskV2Sealed {
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
};

// ---- Input and credential ----------------------------------------------------------------------
// SHA-256 of the label's bytes (its NUL included) and the data, lowercase hexadecimal.
std::string cookieTaskV2Digest(std::string_view label, std::string_view data);
// The scope word a document checked against the identity must carry.
std::string_view cookieTaskV2ScopeWord(const cookieTaskV2Identity& identity);
bool cookieTaskV2IdentityValid(const cookieTaskV2Identity& identity);

// Any member order and white space; the source is judged at the reference time (0 or more).
Result<cookieTaskV2Input> parseCookieTaskV2Input(std::string_view text, int64_t referenceTime);
struct cookieTaskV2Canonical {
  SecureBuffer bytes;
  cookieTaskV2Input input;
};
Result<cookieTaskV2Canonical> canonicalCookieTaskV2Input(int64_t referenceTime, const cookieTaskV2Input& input);
// Scope "internal_v2", empty planDigest; the caller sets the scope.
cookieTaskV2Credential cookieTaskV2CredentialFor(std::string_view jobId, std::string_view canonicalBytes,
                                                 const cookieTaskV2Input& input);
Result<cookieTaskV2Credential> decodeCookieTaskV2Credential(std::string_view text,
                                                            const cookieTaskV2Identity& identity);
// Non-empty and at most limit + 65,536 sealed bytes; the opened text non-empty and at most limit.
Result<SecureBuffer> openCookieTaskV2Secret(std::span<const uint8_t> sealed, size_t plainLimit);
// (sealed input, sealed credential).
Result<cookieTaskV2Sealed> protectCookieTaskV2InputScope(std::string_view jobId, std::string_view scopeWord,
                                                         const cookieTaskV2Input& input);
Result<cookieTaskV2Input> unprotectCookieTaskV2Input(std::span<const uint8_t> sealedInput,
                                                     std::span<const uint8_t> sealedCredential,
                                                     int64_t referenceTime, const cookieTaskV2Identity& identity);

// ---- Plan receipt ------------------------------------------------------------------------------
// The records at the positions, in their order; nullopt positions are "absent".
Result<std::vector<cookieInputV2Record>> selectCookieTaskV2Records(const std::optional<std::vector<int64_t>>& positions,
                                                                   const cookieTaskV2Input& input);
// (sealed credential with its plan digest, sealed plan receipt).
Result<cookieTaskV2Sealed> protectCookieTaskV2PlanScope(std::string_view jobId, const std::vector<int64_t>& positions,
                                                        std::string_view scopeWord, const cookieTaskV2Input& input);
Result<cookieTaskV2PlanReceipt> decodeCookieTaskV2Plan(std::string_view text, const cookieTaskV2Identity& identity);
Result<std::vector<cookieNativeCandidate>> unprotectCookieTaskV2Plan(std::span<const uint8_t> sealedCredential,
                                                                     std::span<const uint8_t> sealedPlan,
                                                                     int64_t referenceTime,
                                                                     const cookieTaskV2Input& input,
                                                                     const cookieTaskV2Identity& identity);

// ---- Pre-commit backup credential --------------------------------------------------------------
// 1 to 64 bytes of RFC 3339 date and time ("Z" or a numeric offset, fraction optional).
bool cookieTaskV2BackupTimestampValid(std::string_view text);
bool cookieTaskV2BackupBindingValid(const cookieTaskV2BackupBinding& binding, const cookieTaskV2Identity& identity);
Result<cookieTaskV2StoredCredential> decodeCookieTaskV2StoredCredential(std::string_view text,
                                                                        const cookieTaskV2Identity& identity);
Result<SecureBuffer> canonicalCookieTaskV2BackupCredential(const cookieTaskV2Credential& credential,
                                                           const cookieTaskV2BackupBinding& binding,
                                                           const cookieTaskV2Identity& identity);
// The slot must still hold the plain credential.
Result<std::vector<uint8_t>> protectCookieTaskV2BackupCredential(std::span<const uint8_t> sealedSlot,
                                                                 const cookieTaskV2BackupBinding& binding,
                                                                 const cookieTaskV2Identity& identity);
Result<std::string> cookieTaskV2BackupDigest(const cookieTaskV2Credential& credential,
                                             const cookieTaskV2BackupBinding& binding,
                                             const cookieTaskV2Identity& identity);
// The digest of a value of a named kind, over its canonical JSON.
Result<std::string> cookieImportBackupV2Digest(std::string_view kind, const json::Value& value);
template <class T>
Result<std::string> cookieImportBackupV2Digest(std::string_view kind, const T& value) {
  return cookieImportBackupV2Digest(kind, json::toValue(value));
}
// The same label over bytes as they are (the "manifest" kind hashes the stored file).
std::string cookieImportBackupV2RawDigest(std::string_view kind, std::string_view bytes);

// ---- Commit receipt ----------------------------------------------------------------------------
bool cookieTaskV2PublicationBindingValid(const cookieTaskV2PublicationBinding& publication,
                                         const cookieTaskV2Credential& credential,
                                         const cookieTaskV2BackupBinding& binding,
                                         const cookieTaskV2Identity& identity);
Result<cookieTaskV2CommitReceipt> decodeCookieTaskV2CommitReceipt(std::string_view text,
                                                                  const cookieTaskV2Identity& identity);
Result<SecureBuffer> canonicalCookieTaskV2CommitReceipt(const cookieTaskV2Credential& credential,
                                                        const cookieTaskV2BackupBinding& binding,
                                                        const cookieTaskV2PublicationBinding& publication,
                                                        const cookieTaskV2Identity& identity);
Result<std::vector<uint8_t>> protectCookieTaskV2CommitReceipt(std::span<const uint8_t> sealedSlot,
                                                              const cookieTaskV2PublicationBinding& publication,
                                                              const cookieTaskV2Identity& identity);
Result<cookieTaskV2CommitReceipt> unprotectCookieTaskV2CommitReceipt(std::span<const uint8_t> sealedReceipt,
                                                                     std::span<const uint8_t> sealedSlot,
                                                                     const cookieTaskV2Identity& identity);
Result<std::string> cookieTaskV2CommitDigest(const cookieTaskV2CommitReceipt& receipt,
                                             const cookieTaskV2Identity& identity);

}  // namespace halvestra
