// How the API holds the batch publication front: every operation answers a reply value with a
// confirmation step, which the route runs immediately before writing, and where needed a discard
// step, which the route runs when the reply is not written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

struct batchPublicationReply {
  json::Value value;
  // Answers whether the reply still holds; may replace the value with fresher content.
  std::function<bool(const Context& ctx, json::Value& value)> confirm;
  // Undoes what the operation left for a reply that is never written; may be empty.
  std::function<void()> discard;
};

class batchPublicationLocalService {
 public:
  virtual ~batchPublicationLocalService() = default;
  // Returns when the service and its agent are closed; later calls wait for the same end.
  virtual void close() = 0;
  // One request: the action of its route, the {id} path value (or empty) and the body.
  virtual Result<batchPublicationReply> perform(const Context& ctx, std::string_view action, const std::string& id,
                                                std::string_view body) = 0;
};

// 422 "cookie_batch_public_contract_invalid" with the front's own message: every refusal of the
// routes and the service, whatever its cause.
Error batchPublicContractError();

}  // namespace halvestra
