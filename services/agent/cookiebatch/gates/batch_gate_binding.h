// The gate intent request and the gate binding: the request that names a publication task, its
// recovery task and the gate operation; the exact stored bytes of both task records, one set of
// current facts per target and the 120-second window that tie the request to what was proven.
// Every record that carries a binding (the gate task record, the sealed intent) carries its wire
// twin, and every holder judges it with batchRecoveryGateBindingValid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr std::string_view batchRecoveryGateRequestFormat = "halvestra.cookie-batch-recovery-gate-intent-request";
inline constexpr std::string_view batchRecoveryGateAction = "verify_original_and_resolve_task_gates";
inline constexpr size_t batchRecoveryGateRequestCap = 4096;
inline constexpr size_t batchGatePublicationRecordCap = 31457280;
inline constexpr size_t batchGateRecoveryRecordCap = 63438848;
inline constexpr size_t batchGateRecoveryRecordWideCap = 105644032;

struct batchRecoveryGateRequestWire {
  std::string Format;
  int64_t Version = 0;
  std::string PublicationTaskID;
  std::string RecoveryTaskID;
  std::string OperationID;
  std::string Action;
  bool ConfirmResourceCleanup = false;
  bool ConfirmGateResolution = false;

  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("publicationTaskId", PublicationTaskID);
    f("recoveryTaskId", RecoveryTaskID);
    f("operationId", OperationID);
    f("action", Action);
    f("confirmResourceCleanup", ConfirmResourceCleanup);
    f("confirmPersistentGateResolution", ConfirmGateResolution);
  }
  friend bool operator==(const batchRecoveryGateRequestWire&, const batchRecoveryGateRequestWire&) = default;
};

// One target's current facts are the recovery family's gate entry (batchRecoveryGateCurrent): its
// current facts inline, then what the gate proved on disk and in the runtime tables.
bool sameGateCurrent(const batchRecoveryGateCurrent& a, const batchRecoveryGateCurrent& b);
// Zeroes every text of the entry, then empties it.
void wipeGateCurrent(batchRecoveryGateCurrent& c);

// The binding in the form the documents that carry it store.
struct batchRecoveryGateBindingWire {
  std::string Root;
  batchRecoveryGateRequestWire Request;
  std::vector<uint8_t> PublicationRecord;
  std::vector<uint8_t> RecoveryRecord;
  std::vector<batchRecoveryGateCurrent> Current;
  int64_t Created = 0;
  int64_t Expires = 0;

  template <class F>
  void fields(F&& f) {
    f("root", Root);
    f("request", Request);
    f("publicationRecord", PublicationRecord);
    f("recoveryRecord", RecoveryRecord);
    f("current", Current);
    f("createdUnix", Created);
    f("expiresUnix", Expires);
  }
  friend bool operator==(const batchRecoveryGateBindingWire& a, const batchRecoveryGateBindingWire& b);
  // Zeroes both records and every current entry, then empties every member.
  void clear();
};

// The one error of every intent and binding step: 422 "cookie_batch_recovery_gate_intent_invalid".
Error batchRecoveryGateIntentError();

bool batchRecoveryGateRequestValid(const batchRecoveryGateRequestWire& r);
// At most 4,096 bytes, exactly the eight members in any order, the request rules, and a
// re-encoding that fits the same cap; every failure is the intent error.
Result<batchRecoveryGateRequestWire> parseBatchRecoveryGateRequest(std::string_view raw);

// The binding's rules at the instant nowUnix (whole seconds): the request, the root, the window,
// both records' exact canonical bytes and validity, their identities, states and counts, the
// parent's progress since the recovery task recorded it, and every target's current facts
// against both records. A cancelled context fails it.
bool batchRecoveryGateBindingValid(const Context& ctx, int64_t nowUnix, const batchRecoveryGateBindingWire& b);

// Whether after can be a later state of before: two publication metadata objects of one task.
bool batchRecoveryGateParentMonotonic(const json::Value& before, const json::Value& after);

// Whether a recovery record's gate resolution fact continues the given parent publication record.
bool batchRecoveryGateResolutionValid(const json::Value& recovery, const json::Value& parent);

// The canonical bytes of a record read back as JSON; empty when they do not parse.
std::optional<json::Value> batchGateRecordJSON(std::span<const uint8_t> bytes);
// Whether a byte string is exactly the canonical text of the value it parses to.
bool batchGateCanonicalBytes(std::span<const uint8_t> bytes, const json::Value& v);

}  // namespace halvestra
