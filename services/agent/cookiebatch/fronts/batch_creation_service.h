// The HTTP service of one creation front (batchRecoveryCreateHTTPService or
// batchGateCreateHTTPService): admission of operations, their dispatch to the front's authority,
// and the reply path. Both share one frame (batch_creation_frame.h) around each front's own
// part, in its file.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cookiebatch/fronts/batch_creation_local_service.h"
#include "cookiebatch/fronts/batch_creation_texts.h"
#include "internal/base/sync.h"

namespace halvestra {

class BatchCreationFronts;

class batchCreationHTTPService : public batchCreationLocalService {
 public:
  ~batchCreationHTTPService() override = default;
  virtual batchFrontKind kind() const = 0;
  // The authority's id, empty once it closed.
  virtual std::string agentInstanceId() const = 0;
  // How many registrations the authority has admitted this run.
  virtual size_t registrations() const = 0;
};

Result<std::shared_ptr<batchCreationHTTPService>> newBatchCreationHTTPService(batchFrontKind kind,
                                                                            BatchCreationFronts& fronts,
                                                                            const Context& ctx);
// Each front's service, built and started on ctx (batch_recovery_create_front.cpp,
// batch_gate_create_front.cpp).
Result<std::shared_ptr<batchCreationHTTPService>> newBatchRecoveryCreateFront(BatchCreationFronts& fronts,
                                                                              const Context& ctx);
Result<std::shared_ptr<batchCreationHTTPService>> newBatchGateCreateFront(BatchCreationFronts& fronts,
                                                                          const Context& ctx);

// The success envelope {"data":…} and a line feed, at most 65536 bytes; refusals are the
// front's request error, with any encoded bytes zeroed first.
Result<std::string> encodeBatchCreationReply(batchFrontKind kind, const json::Value* reply);

}  // namespace halvestra
