/*
 * Carries an operation id with its stage writer, and separately a stage sink, inside a Context,
 * and passes a reported stage to whichever of them the context holds.
 */
#include "core/operation_stage.h"

#include <utility>

namespace halvestra {

namespace {

struct OperationTag {
  std::string id;
  OperationStageWriter writer;
};

// Only the addresses matter, as context keys, so the two objects must stay distinct.
const char operationKeyObject = 0;
const char sinkKeyObject = 0;
const ContextKey sinkContextKey = &sinkKeyObject;

}  // namespace

const ContextKey operationContextKey = &operationKeyObject;

Context withOperation(const Context& parent, std::string operationId, OperationStageWriter writer) {
  return withValue(parent, operationContextKey, OperationTag{std::move(operationId), std::move(writer)});
}

std::string operationIDFrom(const Context& ctx) {
  const auto* tag = ctx.valueAs<OperationTag>(operationContextKey);
  return tag ? tag->id : std::string();
}

Context withStageSink(const Context& parent, StageSink sink) {
  return withValue(parent, sinkContextKey, std::move(sink));
}

void operationStage(const Context& ctx, const std::string& stage) {
  // A stage is a single line: text with a line break reaches neither receiver.
  if (stage.find_first_of("\r\n") != std::string::npos) return;
  if (const auto* sink = ctx.valueAs<StageSink>(sinkContextKey); sink && *sink) (*sink)(stage);
  if (const auto* tag = ctx.valueAs<OperationTag>(operationContextKey); tag && !tag->id.empty() && tag->writer) {
    tag->writer(tag->id, stage);
  }
}

}  // namespace halvestra
