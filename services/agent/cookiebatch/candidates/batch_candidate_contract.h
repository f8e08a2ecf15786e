// The candidate contract: the request a batch publication's candidate phase runs under, the
// binding of everything the phase established once every target is backed up, and the sealed
// document that carries that binding for the rest of the phase's window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/sources/batch_candidate_records.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"

namespace halvestra {

inline constexpr std::string_view batchCandidateRequestFormat =
    "halvestra.cookie-batch-candidate-request";
inline constexpr std::string_view batchCandidateSnapshotSource = "before_cookie_batch_overwrite";

// The phase's request, formed in memory from the publication task's own.
struct batchCandidateRequestWire {
  std::string format;
  int64_t version = 0;
  std::string operationId, sourceSHA256, strategy, missingAttributes;
  bool confirmManagedCandidateReplace = false, confirmEncryptedBackup = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("operationId", operationId);
    f("sourceSHA256", sourceSHA256);
    f("strategy", strategy);
    f("missingAttributes", missingAttributes);
    f("confirmManagedCandidateReplace", confirmManagedCandidateReplace);
    f("confirmEncryptedBackup", confirmEncryptedBackup);
  }
  friend bool operator==(const batchCandidateRequestWire&,
                         const batchCandidateRequestWire&) = default;
};

// The constants, a 32-hex operation id, a 64-hex source digest and both confirmations true.
bool batchCandidateRequestValid(const batchCandidateRequestWire& r);

// One target as the phase bound it: the upload's target, the original directory, the executable
// and the backup, each with its digest.
struct batchCandidateTargetBinding {
  batchCookieTarget target;
  std::string configSHA256, browserProduct;
  int64_t dataFormatVersion = 0;
  std::string directory, executable, executableSHA256, treeSHA256, snapshotId, snapshotSource,
      manifestSHA256, archiveSHA256, backupTreeSHA256, backupCookieSHA256;

  template <class F>
  void fields(F&& f) {
    f("target", target);
    f("configSHA256", configSHA256);
    f("browserProduct", browserProduct);
    f("dataFormatVersion", dataFormatVersion);
    f("directory", directory);
    f("executable", executable);
    f("executableSHA256", executableSHA256);
    f("treeSHA256", treeSHA256);
    f("snapshotId", snapshotId);
    f("snapshotSource", snapshotSource);
    f("manifestSHA256", manifestSHA256);
    f("archiveSHA256", archiveSHA256);
    f("backupTreeSHA256", backupTreeSHA256);
    f("backupCookieSHA256", backupCookieSHA256);
  }
  friend bool operator==(const batchCandidateTargetBinding&,
                         const batchCandidateTargetBinding&) = default;
  void clear();
};

// The binding's members as the sealed document carries them; the container travels as base64.
struct batchCandidateBindingWire {
  std::string root;
  batchCandidateRequestWire request;
  std::string containerFormat, sourceName;
  std::vector<uint8_t> source;
  std::vector<batchCandidateTargetBinding> targets;

  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("request", request);
    f("containerFormat", containerFormat);
    f("sourceName", sourceName);
    f("source", source);
    f("targets", targets);
  }
  friend bool operator==(const batchCandidateBindingWire&,
                         const batchCandidateBindingWire&) = default;
  // Zeroes the source bytes and every target, then the whole record.
  void clear();
};

// The binding in memory; it has no times of its own (the contract carries the window).
// Its JSON form is "{}".
struct batchCandidateBinding : batchRedacting {
  batchCandidateBindingWire data;
  void clear() { data.clear(); }
};

// The binding's rules at now, the container parsed again; no at the first rule that fails.
bool batchCandidateBindingValid(const Context& ctx, int64_t nowUnix,
                                const batchCandidateBindingWire& b);

using batchCandidatePermit = batchPermit;

// Seals a copy of the binding for the manager, issued at issuedUnix and expiring 120 s later.
Result<std::unique_ptr<batchCandidatePermit>> sealBatchCandidateContract(
    const Context* ctx, RuntimeAuthority* manager, int64_t issuedUnix,
    const batchCandidateBindingWire& binding);

struct batchCandidateOpened : batchRedacting {
  batchCandidateBindingWire binding;
  int64_t expiresUnix = 0;
  ~batchCandidateOpened() { binding.clear(); }
};

// Opens the taken bytes at now against the expected binding; a refusal leaves the bytes as they
// were.
Result<batchCandidateOpened> openBatchCandidateContract(const Context& ctx,
                                                        std::span<const uint8_t> sealed,
                                                        std::string_view permitId, int64_t nowUnix,
                                                        const batchCandidateBindingWire& expected);

}  // namespace halvestra
