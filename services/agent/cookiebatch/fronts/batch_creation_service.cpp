// What both creation fronts' services share outside the frame: the marks of a capability
// context, the caller checks, the reply's encoding and the choice of front. The frame itself is
// batch_creation_frame.h; each front's own part is in batch_recovery_create_front.cpp and
// batch_gate_create_front.cpp.
#include "cookiebatch/fronts/batch_creation_service.h"

#include <initializer_list>

#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_staging.h"

namespace halvestra {

// The address is the mark, so the value 0 carries no meaning. A const at namespace scope is
// private to its file by default; extern lets other files name the same object and so the same
// address.
extern const char batchRecoveryCreatePreparationKey = 0;
extern const char batchGateCreatePreparationKey = 0;

namespace {

// Counts the whole reply, envelope and line feed included, which leaves 65526 bytes for the
// encoded value.
constexpr size_t kReplyCap = 65536;

// One mark is enough. A key stored with a null pointer counts as absent.
bool marked(const Context& ctx, std::initializer_list<ContextKey> keys) {
  for (ContextKey k : keys) {
    if (ctx.value(k) != nullptr) return true;
  }
  return false;
}

}  // namespace

// A context that has ended is refused before its marks are looked up. The marks keep work that
// already runs under one of them from starting a creation of its own.
bool batchRecoveryCreateCaller(const Context& ctx) {
  return !ctx.done() && !marked(ctx, {&cookieImportTaskKey, &cookieImportTaskPolicyKey, &cookieRehearsalTaskKey,
                                      &cookieRehearsalExpectationKey, &batchRecoveryTaskContextKey,
                                      &batchRecoveryCreatePreparationKey});
}

// Builds on the recovery check, so a mark added there closes the gate front too. The two marks
// named here close the gate front alone.
bool batchGateCreateCaller(const Context& ctx) {
  return batchRecoveryCreateCaller(ctx) && !marked(ctx, {&batchGateTaskContextKey, &batchGateCreatePreparationKey});
}

bool batchFrontCaller(batchFrontKind kind, const Context& ctx) {
  return kind == batchFrontKind::recovery ? batchRecoveryCreateCaller(ctx) : batchGateCreateCaller(ctx);
}

Result<std::string> encodeBatchCreationReply(batchFrontKind kind, const json::Value* reply) {
  if (reply == nullptr) return fail(batchFrontRequestError(kind));
  auto text = batchCanonicalText(*reply);
  if (!text) return fail(batchFrontRequestError(kind));
  std::string out;
  // The 10 bytes are 8 for the opening {"data": and 2 for the closing brace and line feed.
  // Reserving them up front keeps the string from growing, which would leave an unwiped copy of
  // the text in a freed buffer.
  out.reserve(text->size() + 10);
  out += "{\"data\":";
  out += *text;
  out += "}\n";
  // Wiped before the size check, so that the refusal below leaves no encoded bytes behind either.
  secureWipe(text->data(), text->size());
  if (out.size() > kReplyCap) {
    secureWipe(out.data(), out.size());
    return fail(batchFrontRequestError(kind));
  }
  return out;
}

Result<std::shared_ptr<batchCreationHTTPService>> newBatchCreationHTTPService(batchFrontKind kind,
                                                                            BatchCreationFronts& fronts,
                                                                            const Context& ctx) {
  return kind == batchFrontKind::recovery ? newBatchRecoveryCreateFront(fronts, ctx) : newBatchGateCreateFront(fronts, ctx);
}

}  // namespace halvestra
