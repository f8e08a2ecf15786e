// The client's create and cancel requests of the public batch front. A create is parsed into a
// one-shot request object that is consumed once against the request its source was bound to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

struct batchPublicationPublicRequest : batchRedacting {
  std::mutex mu;
  batchPublicationPublicRequest* self = nullptr;
  batchPublicationPublicRequestWire wire;
  bool consumed = false;

  // The members, once: the first take that finds the object unconsumed consumes it whatever
  // follows; it answers only when they equal the expected request.
  Result<batchPublicationPublicRequestWire> take(const Context& ctx, const batchPublicationPublicRequestWire& expected);
};

Result<std::unique_ptr<batchPublicationPublicRequest>> parseBatchPublicationPublicRequest(std::string_view body);

struct batchPublicationPublicCancelWire {
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId, sourceCapabilityId, taskId, requestKey;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("taskId", taskId);
    f("requestKey", requestKey);
  }
};

// A cancel request naming exactly the task the bound request created.
Result<batchPublicationPublicCancelWire> parseBatchPublicationPublicCancel(std::string_view body,
                                                                          const batchPublicationPublicRequestWire& bound);

}  // namespace halvestra
