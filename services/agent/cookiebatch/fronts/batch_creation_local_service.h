// How the API holds the recovery and gate creation fronts: one operation answers a reply value
// with its revalidation; the reply is written by the front itself, under its own lock, after
// the revalidation has refreshed it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

struct batchCreationReply {
  json::Value value;
  // Answers whether the reply still holds, refreshing the value in place when it does.
  std::function<bool(const Context& ctx, json::Value& value)> revalidate;
};

// Sends one reply: its content type, status and the whole body in one write.
using batchCreationWrite = std::function<void(std::string_view contentType, int status, std::string body)>;

class batchCreationLocalService {
 public:
  virtual ~batchCreationLocalService() = default;
  // Ends the front; returns when every admitted operation has ended. Idempotent.
  virtual void close() = 0;
  // One operation of the front: the route's operation name, its {id} value (or empty) and the body.
  virtual Result<batchCreationReply> perform(const Context& ctx, std::string_view operation, const std::string& id,
                                             std::string_view body) = 0;
  // Writes a successful reply. Answers whether it was written; a refusal is the error when not.
  virtual std::pair<bool, std::optional<Error>> publish(const Context& ctx, const batchCreationWrite& write, int status,
                                                       batchCreationReply& reply) = 0;
};

using batchRecoveryCreateLocalService = batchCreationLocalService;
using batchGateCreateLocalService = batchCreationLocalService;

}  // namespace halvestra
