// The documents the client sends to the creation fronts: the create request of each front (the
// same document registers a capability and later creates the task), the cancel requests and
// the retire requests. A create request is parsed into a one-shot request object that its one
// reader takes. Every refusal is the kind's single error and names no cause.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cookiebatch/fronts/batch_creation_hooks.h"
#include "cookiebatch/fronts/batch_creation_texts.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr size_t batchFrontBodyCap = 4096;

struct batchRecoveryCreateWire {
  std::string Format;
  int64_t Version = 0;
  std::string AgentID, CapabilityID, PublicationID, RequestKey, OperationID, Action;
  bool ConfirmCleanup = false, ConfirmRestore = false;

  static constexpr batchFrontKind kind = batchFrontKind::recovery;
  batchFrontIntent intent() const { return {PublicationID, "", OperationID, Action, ConfirmCleanup, ConfirmRestore}; }
  void clear();
  bool zero() const;
  friend bool operator==(const batchRecoveryCreateWire&, const batchRecoveryCreateWire&) = default;
  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("agentInstanceId", AgentID);
    f("recoveryCapabilityId", CapabilityID);
    f("publicationTaskId", PublicationID);
    f("requestKey", RequestKey);
    f("operationId", OperationID);
    f("action", Action);
    f("confirmCleanup", ConfirmCleanup);
    f("confirmPerTargetRestore", ConfirmRestore);
  }
};

struct batchGateCreateWire {
  std::string Format;
  int64_t Version = 0;
  std::string AgentID, CapabilityID, PublicationID, RecoveryID, RequestKey, OperationID, Action;
  bool ConfirmResourceCleanup = false, ConfirmGateResolution = false;

  static constexpr batchFrontKind kind = batchFrontKind::gate;
  batchFrontIntent intent() const {
    return {PublicationID, RecoveryID, OperationID, Action, ConfirmResourceCleanup, ConfirmGateResolution};
  }
  void clear();
  bool zero() const;
  friend bool operator==(const batchGateCreateWire&, const batchGateCreateWire&) = default;
  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("agentInstanceId", AgentID);
    f("gateCapabilityId", CapabilityID);
    f("publicationTaskId", PublicationID);
    f("recoveryTaskId", RecoveryID);
    f("requestKey", RequestKey);
    f("operationId", OperationID);
    f("action", Action);
    f("confirmResourceCleanup", ConfirmResourceCleanup);
    f("confirmPersistentGateResolution", ConfirmGateResolution);
  }
};

bool batchRecoveryCreateWireValid(const batchRecoveryCreateWire& w);
bool batchGateCreateWireValid(const batchGateCreateWire& w);
inline bool batchCreateWireValid(const batchRecoveryCreateWire& w) { return batchRecoveryCreateWireValid(w); }
inline bool batchCreateWireValid(const batchGateCreateWire& w) { return batchGateCreateWireValid(w); }

// The parsed request between its parser and its one take.
template <class Wire>
struct batchCreateRequest {
  std::mutex mu;
  batchCreateRequest* self = nullptr;
  Wire wire;
  // The record once; a second take, or a take with an ended context, is refused.
  Result<Wire> take(const Context& ctx);
};
using batchRecoveryCreateRequest = batchCreateRequest<batchRecoveryCreateWire>;
using batchGateCreateRequest = batchCreateRequest<batchGateCreateWire>;

Result<std::unique_ptr<batchRecoveryCreateRequest>> parseBatchRecoveryCreateRequest(const Context& ctx,
                                                                                    std::string_view body);
Result<std::unique_ptr<batchGateCreateRequest>> parseBatchGateCreateRequest(const Context& ctx,
                                                                            std::string_view body);

struct batchRecoveryTaskCancelWire {
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId, taskId, operationId, requestKey;
  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("taskId", taskId);
    f("operationId", operationId);
    f("requestKey", requestKey);
  }
};

struct batchGateCreateCancelWire {
  std::string Format;
  int64_t Version = 0;
  std::string AgentID, TaskID, RequestKey, OperationID;
  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("agentInstanceId", AgentID);
    f("gateTaskId", TaskID);
    f("requestKey", RequestKey);
    f("operationId", OperationID);
  }
};

// The recovery front's cancel request; refusals are the front's request error.
Result<batchRecoveryTaskCancelWire> parseBatchRecoveryTaskCancel(std::string_view body);
// The gate front's; refusals are the gate authority's error.
Result<batchGateCreateCancelWire> parseBatchGateCreateCancel(const Context& ctx, std::string_view body);

// The retire request of either front (the capability id under the front's own key).
struct batchCreateRetireWire {
  batchFrontKind kind = batchFrontKind::recovery;
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId, capabilityId, requestKey, operationId;
  friend bool operator==(const batchCreateRetireWire&, const batchCreateRetireWire&) = default;
  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f(batchFrontTextsOf(kind).capabilityKey, capabilityId);
    f("requestKey", requestKey);
    f("operationId", operationId);
  }
};
using batchRecoveryCreateRetireWire = batchCreateRetireWire;
using batchGateCreateRetireWire = batchCreateRetireWire;

// Refusals are the front's request error.
Result<batchCreateRetireWire> parseBatchCreateRetire(batchFrontKind kind, std::string_view body);

}  // namespace halvestra
