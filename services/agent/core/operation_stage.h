// Stage reports of long steps (a launch, a kernel download) that run either for a journaled
// operation or for a direct request. The operation's worker attaches the operation id and the
// journal's writer to its token; a program that runs such a step on its own may attach a sink
// that sees every stage. Without either a report does nothing, so the same code serves all
// callers.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"

namespace halvestra {

// Writes one stage of the operation with the given id (the journal's statement).
using OperationStageWriter = std::function<void(const std::string& operationId, const std::string& stage)>;
using StageSink = std::function<void(const std::string& stage)>;

// The key under which a worker's token carries its operation.
extern const ContextKey operationContextKey;

// A child of parent that belongs to the operation; stages go to writer.
Context withOperation(const Context& parent, std::string operationId, OperationStageWriter writer);
// The operation id the token carries, or empty.
std::string operationIDFrom(const Context& ctx);
// A child of parent whose stage reports also go to sink.
Context withStageSink(const Context& parent, StageSink sink);

// Reports a stage for the token's operation and sink. A stage holding a carriage return or a
// line feed is dropped.
void operationStage(const Context& ctx, const std::string& stage);

}  // namespace halvestra
