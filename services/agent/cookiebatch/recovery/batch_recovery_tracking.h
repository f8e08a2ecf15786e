// The tracking of a running recovery task: the one writer through which its worker records every
// intermediate fact of the restore into the task's row, each change admitted only while the stored
// record is the one it last wrote and the task is armed in the recovery service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;
class BatchRecoveryService;
class batchRecoveryRestore;
struct batchOriginalRecoveryFact;

// The writer through which a running recovery task records its restore's facts. One per running
// worker; usable only while it is its own self and its task is armed.
class batchRecoveryTaskTracking : public batchRedacting {
 public:
  batchRecoveryTaskTracking() = default;
  batchRecoveryTaskTracking(const batchRecoveryTaskTracking&) = delete;
  batchRecoveryTaskTracking& operator=(const batchRecoveryTaskTracking&) = delete;

  const batchRecoveryTaskTracking* self = nullptr;
  Manager* m = nullptr;
  // The service whose armed tasks make the tracking valid.
  BatchRecoveryService* svc = nullptr;
  std::string id;
  int64_t created = 0;
  // The record as last written through this object.
  batchRecoveryTaskEnvelope envelope;

  bool valid(const Context& ctx) const;
  // One change of the row, admitted only while the stored record is the tracked one (or that
  // record with a cancel of the running task).
  Result<void> change(std::string_view action, const std::function<Result<void>(batchRecoveryTaskEnvelope&)>& f);
  // A named step of the restore's exchange; a negative index writes nothing. The execution and
  // the detail are not consulted.
  Result<void> point(const batchRecoveryRestore* execution, std::string_view name, int64_t i,
                     std::string_view detail);
  // The stage directory of target i was created; with digest, also the digest of original, the
  // tree of the target's snapshot archive.
  Result<void> stage(const cookiePublicationDigest& original, size_t i, const std::string& path, bool digest);
  Result<void> planStage(size_t i);
  Result<void> discarded(size_t i);
  // With intent, the restore intent; else the outcome of target i as the execution found it.
  Result<void> fact(const batchOriginalRecoveryFact& out, size_t i, bool intent);
};

}  // namespace halvestra
