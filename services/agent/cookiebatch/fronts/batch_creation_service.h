// The HTTP service of one creation front (batchRecoveryCreateHTTPService or
// batchGateCreateHTTPService): admission of operations, their dispatch to the front's authority,
// and the reply path. The twins differ only in kind; the authority and its capabilities are
// in the implementation, one template for both.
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

// The success envelope {"data":…} and a line feed, at most 65536 bytes; refusals are the
// front's request error, with any encoded bytes zeroed first.
Result<std::string> encodeBatchCreationReply(batchFrontKind kind, const json::Value* reply);

}  // namespace halvestra
