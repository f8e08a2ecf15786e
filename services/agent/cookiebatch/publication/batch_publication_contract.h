// The publication binding: the request of one operation, the uploaded container and, for every
// target, its original directory, its encrypted backup and its verified candidate copy, each by
// digest. A stored publication task records the binding's targets as its resources, and the
// task's validity applies the same rules to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <memory>
#include <span>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr std::string_view batchPublicationRequestFormat = "halvestra.cookie-batch-publication-request";
inline constexpr std::string_view batchPublicationStrategy = "replace_all_supported_records";
inline constexpr std::string_view batchPublicationMissingAttributes =
    "preserve_matching_target_unrepresented_attributes";
inline constexpr std::string_view batchPublicationRecoveryModel = "verified_per_target_compensation";
inline constexpr std::string_view batchPublicationBackupSource = "before_cookie_batch_overwrite";
inline constexpr std::string_view batchPublicationVerification = "immediate-and-independent-restart";

struct batchPublicationRequestWire {
  std::string Format;
  int64_t Version = 0;
  std::string OperationID, SourceSHA256, Strategy, MissingAttributes, RecoveryModel;
  bool ConfirmPublication = false, ConfirmBackup = false, ConfirmCompensation = false;

  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("operationId", OperationID);
    f("sourceSHA256", SourceSHA256);
    f("strategy", Strategy);
    f("missingAttributes", MissingAttributes);
    f("recoveryModel", RecoveryModel);
    f("confirmOriginalPublication", ConfirmPublication);
    f("confirmEncryptedBackup", ConfirmBackup);
    f("confirmPerTargetCompensation", ConfirmCompensation);
  }
  friend bool operator==(const batchPublicationRequestWire&, const batchPublicationRequestWire&) = default;
};

struct batchPublicationBackupBinding {
  std::string ID, Source, ManifestSHA256, ArchiveSHA256, TreeSHA256, CookieSHA256;

  template <class F>
  void fields(F&& f) {
    f("id", ID);
    f("source", Source);
    f("manifestSHA256", ManifestSHA256);
    f("archiveSHA256", ArchiveSHA256);
    f("treeSHA256", TreeSHA256);
    f("cookieSHA256", CookieSHA256);
  }
  friend bool operator==(const batchPublicationBackupBinding&, const batchPublicationBackupBinding&) = default;
};

struct batchPublicationCandidateBinding {
  std::string ID, Directory, TreeSHA256, CookieSHA256, ObservationSHA256;
  int64_t Records = 0;
  std::string Verification;

  template <class F>
  void fields(F&& f) {
    f("id", ID);
    f("directory", Directory);
    f("treeSHA256", TreeSHA256);
    f("cookieSHA256", CookieSHA256);
    f("observationSHA256", ObservationSHA256);
    f("records", Records);
    f("verification", Verification);
  }
  friend bool operator==(const batchPublicationCandidateBinding&, const batchPublicationCandidateBinding&) = default;
};

struct batchPublicationTargetBinding {
  batchCookieTarget Target;
  batchPublicationOriginalBinding Original;
  batchPublicationBackupBinding Backup;
  batchPublicationCandidateBinding Candidate;

  template <class F>
  void fields(F&& f) {
    f("target", Target);
    f("original", Original);
    f("backup", Backup);
    f("candidate", Candidate);
  }
  friend bool operator==(const batchPublicationTargetBinding&, const batchPublicationTargetBinding&) = default;
  void clear();
};

// The binding in the form it is written inside a sealed document.
struct batchPublicationBindingWire {
  std::string Root;
  batchPublicationRequestWire Request;
  std::string ContainerFormat, SourceName;
  std::vector<uint8_t> Source;
  std::vector<batchPublicationTargetBinding> Targets;
  int64_t Created = 0, Expires = 0;

  template <class F>
  void fields(F&& f) {
    f("root", Root);
    f("request", Request);
    f("containerFormat", ContainerFormat);
    f("sourceName", SourceName);
    f("source", Source);
    f("targets", Targets);
    f("createdUnix", Created);
    f("expiresUnix", Expires);
  }
  friend bool operator==(const batchPublicationBindingWire&, const batchPublicationBindingWire&) = default;
  // Zeroes the container and every target binding, then empties the record.
  void clear();
};

// The binding as the preparation holds it: written anywhere directly it is "{}".
class batchPublicationBinding : public batchRedacting {
 public:
  using Wire = batchPublicationBindingWire;
  batchPublicationBindingWire value;

  Wire wire() const { return value; }
  const std::string& bindingRoot() const { return value.Root; }
  bool valid(const Context& ctx, int64_t now) const;
  int64_t createdUnix() const { return value.Created; }
  int64_t expiresUnix() const { return value.Expires; }
  void clear() { value.clear(); }
};

// The single-use publication permit over a binding valid at now: sealed for the current user by
// the Manager whose root the binding names, never from inside a cookie import or rehearsal run.
Result<std::unique_ptr<batchPermit>> sealBatchPublicationContract(const Context& ctx, RuntimeAuthority& manager,
                                                                  int64_t now, const batchPublicationBinding& binding);
// Opens a taken permit against the binding the caller holds: every member, every byte equal.
Result<batchOpened<batchPublicationBindingWire>> openBatchPublicationContract(const Context& ctx,
                                                                             std::span<const uint8_t> sealed,
                                                                             std::string_view permitId, int64_t now,
                                                                             const batchPublicationBinding& expected);

// 422 "cookie_batch_publication_contract_invalid".
Error batchPublicationContractError();

bool batchPublicationRequestValid(const batchPublicationRequestWire& r);
// The binding rules at Unix time now.
bool batchPublicationBindingValid(const Context& ctx, int64_t now, const batchPublicationBindingWire& b);

}  // namespace halvestra
