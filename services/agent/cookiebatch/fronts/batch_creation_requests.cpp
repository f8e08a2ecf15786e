/*
 * Turns raw request bodies into checked records for the two creation fronts. A body passes through
 * decodeStrict, which works on a private copy and bounds both the input and its canonical
 * re-encoding, and then through the rules of its document kind. Create requests end in a
 * heap-allocated one-shot object whose take hands the record out under a lock and spends it;
 * cancel and retire requests are returned directly as records. A create parser or the retire
 * parser wipes its partly filled record before it reports a refusal.
 */
#include "cookiebatch/fronts/batch_creation_requests.h"

#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/strict_json.h"

namespace halvestra {

namespace {

// The bytes are overwritten before clear, because clear only resets the length and would leave the
// text in memory.
void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// The canonical encoding succeeds within the cap; the encoding itself is wiped.
template <class T>
bool encodesWithin(const T& value) {
  // The intermediate tree holds copies of the ids, so it is wiped before the result is looked at;
  // that way a failed encoding leaves none behind either.
  json::Value v = json::toValue(value);
  auto text = batchCanonicalText(v);
  wipeBatchJson(v);
  if (!text) return false;
  // A text of exactly batchFrontBodyCap bytes still fits.
  const bool fits = text->size() <= batchFrontBodyCap;
  secureWipe(text->data(), text->size());
  return fits;
}

// Strict check with the exact members, decode, re-encode within the cap. The body is read
// from a private copy that is wiped on every path.
template <class T>
bool decodeStrict(const Context* ctx, std::string_view body, std::initializer_list<std::string_view> names, T& out) {
  // A null context means the caller has none to observe. Empty and oversized bodies are turned
  // away before anything is copied.
  if ((ctx != nullptr && ctx->done()) || body.empty() || body.size() > batchFrontBodyCap) return false;
  SecureBuffer copy = SecureBuffer::fromText(body);
  if (!cookieTaskV2JSONValid(copy.view(), batchFrontBodyCap, names)) return false;
  auto parsed = json::parse(copy.view());
  if (!parsed) return false;
  auto decoded = json::decodeInto(*parsed, out);
  // Wiped before the decode result is examined, so a failed decode does not leave the tree behind.
  // On failure out may already hold some members, which is why the create and retire parsers clear
  // their record.
  wipeBatchJson(*parsed);
  if (!decoded || !encodesWithin(out)) return false;
  // The context is looked at again, so one that ended during parsing still refuses the body.
  return ctx == nullptr || !ctx->done();
}

}  // namespace

// Assigning a default record alone would drop the strings without overwriting them, so each is
// wiped first. A new string member has to be added to this list as well.
void batchRecoveryCreateWire::clear() {
  for (std::string* s : {&Format, &AgentID, &CapabilityID, &PublicationID, &RequestKey, &OperationID, &Action})
    wipeString(*s);
  *this = {};
}

// True for a default record and equally for one that clear has emptied.
bool batchRecoveryCreateWire::zero() const { return *this == batchRecoveryCreateWire{}; }

void batchGateCreateWire::clear() {
  for (std::string* s :
       {&Format, &AgentID, &CapabilityID, &PublicationID, &RecoveryID, &RequestKey, &OperationID, &Action})
    wipeString(*s);
  *this = {};
}

bool batchGateCreateWire::zero() const { return *this == batchGateCreateWire{}; }

// The publication id must differ from both the operation and the capability id, but the capability
// may equal the operation: both set to the same id pass here. Both confirmations must be true.
bool batchRecoveryCreateWireValid(const batchRecoveryCreateWire& w) {
  const batchFrontTexts& t = batchFrontTextsOf(batchFrontKind::recovery);
  return w.Format == t.createFormat && w.Version == 1 && isID(w.AgentID) && isID(w.CapabilityID) &&
         isID(w.PublicationID) && isID(w.RequestKey) && isID(w.OperationID) && w.OperationID != w.PublicationID &&
         w.CapabilityID != w.PublicationID && w.Action == t.action && w.ConfirmCleanup && w.ConfirmRestore;
}

// Stricter than the recovery rule: publication, recovery, capability and operation ids must be
// pairwise different, which takes the six comparisons below. The request key only has to be a
// well-formed id.
bool batchGateCreateWireValid(const batchGateCreateWire& w) {
  const batchFrontTexts& t = batchFrontTextsOf(batchFrontKind::gate);
  return w.Format == t.createFormat && w.Version == 1 && isID(w.AgentID) && isID(w.CapabilityID) &&
         isID(w.PublicationID) && isID(w.RecoveryID) && isID(w.RequestKey) && isID(w.OperationID) &&
         w.PublicationID != w.RecoveryID && w.OperationID != w.PublicationID && w.OperationID != w.RecoveryID &&
         w.CapabilityID != w.PublicationID && w.CapabilityID != w.RecoveryID && w.CapabilityID != w.OperationID &&
         w.Action == t.action && w.ConfirmResourceCleanup && w.ConfirmGateResolution;
}

// Only a request whose self points to its own address is honoured, so one that did not come from a
// parser (self is null) is refused. No flag records the take: the wire is cleared, and a second
// take then reads Version 0, which fails validation.
template <class Wire>
Result<Wire> batchCreateRequest<Wire>::take(const Context& ctx) {
  std::lock_guard lock(mu);
  if (self != this) return fail(batchFrontAuthorityError(Wire::kind));
  Wire out = wire;
  // Cleared before the context is checked, so a take with an ended context spends the request too.
  wire.clear();
  if (ctx.done() || !batchCreateWireValid(out)) {
    out.clear();
    return fail(batchFrontAuthorityError(Wire::kind));
  }
  return out;
}

// The body of take lives in this source file, so other sources link against these two
// instantiations; a further wire type needs its own line here.
template struct batchCreateRequest<batchRecoveryCreateWire>;
template struct batchCreateRequest<batchGateCreateWire>;

// The names listed must match those in the wire's fields, since the strict check compares the body
// with this list and the decoder reads by those names. Malformed JSON and a broken rule end in the
// same error.
Result<std::unique_ptr<batchRecoveryCreateRequest>> parseBatchRecoveryCreateRequest(const Context& ctx,
                                                                                    std::string_view body) {
  batchRecoveryCreateWire w;
  if (!decodeStrict(&ctx, body,
                    {"format", "version", "agentInstanceId", "recoveryCapabilityId", "publicationTaskId", "requestKey",
                     "operationId", "action", "confirmCleanup", "confirmPerTargetRestore"},
                    w) ||
      !batchRecoveryCreateWireValid(w)) {
    w.clear();
    return fail(batchFrontAuthorityError(batchFrontKind::recovery));
  }
  auto request = std::make_unique<batchRecoveryCreateRequest>();
  request->wire = std::move(w);
  // Set once the object is at its final heap address. Moving the unique_ptr to the caller does not
  // move the object, so the self check in take keeps holding.
  request->self = request.get();
  return request;
}

// Same path as the recovery parser, with the gate's member names, the recovery task id and the
// pairwise id rule.
Result<std::unique_ptr<batchGateCreateRequest>> parseBatchGateCreateRequest(const Context& ctx,
                                                                            std::string_view body) {
  batchGateCreateWire w;
  if (!decodeStrict(&ctx, body,
                    {"format", "version", "agentInstanceId", "gateCapabilityId", "publicationTaskId", "recoveryTaskId",
                     "requestKey", "operationId", "action", "confirmResourceCleanup",
                     "confirmPersistentGateResolution"},
                    w) ||
      !batchGateCreateWireValid(w)) {
    w.clear();
    return fail(batchFrontAuthorityError(batchFrontKind::gate));
  }
  auto request = std::make_unique<batchGateCreateRequest>();
  request->wire = std::move(w);
  request->self = request.get();
  return request;
}

// Beyond the strict decode only the format and version are checked; the ids are passed on as
// decoded, unlike those of the gate's cancel.
Result<batchRecoveryTaskCancelWire> parseBatchRecoveryTaskCancel(std::string_view body) {
  batchRecoveryTaskCancelWire w;
  if (!decodeStrict<batchRecoveryTaskCancelWire>(
          nullptr, body, {"format", "version", "agentInstanceId", "taskId", "operationId", "requestKey"}, w) ||
      w.format != batchFrontTextsOf(batchFrontKind::recovery).cancelFormat || w.version != 1) {
    return fail(batchFrontRequestError(batchFrontKind::recovery));
  }
  return w;
}

// Also requires well-formed ids and a task id different from the operation id, and observes the
// context before and after parsing.
Result<batchGateCreateCancelWire> parseBatchGateCreateCancel(const Context& ctx, std::string_view body) {
  batchGateCreateCancelWire w;
  if (!decodeStrict(&ctx, body, {"format", "version", "agentInstanceId", "gateTaskId", "requestKey", "operationId"},
                    w) ||
      w.Format != batchFrontTextsOf(batchFrontKind::gate).cancelFormat || w.Version != 1 || !isID(w.AgentID) ||
      !isID(w.TaskID) || !isID(w.RequestKey) || !isID(w.OperationID) || w.TaskID == w.OperationID) {
    return fail(batchFrontAuthorityError(batchFrontKind::gate));
  }
  return w;
}

Result<batchCreateRetireWire> parseBatchCreateRetire(batchFrontKind kind, std::string_view body) {
  batchCreateRetireWire w;
  // Must precede the decode: fields picks the name of the capability member from kind, and the
  // default is recovery, so a gate body would otherwise be read under the wrong key.
  w.kind = kind;
  const bool ok = decodeStrict<batchCreateRetireWire>(nullptr, body,
                                                      {"format", "version", "agentInstanceId",
                                                       batchFrontTextsOf(kind).capabilityKey, "requestKey",
                                                       "operationId"},
                                                      w) &&
                  w.format == batchFrontTextsOf(kind).retireFormat && w.version == 1 && isID(w.agentInstanceId) &&
                  isID(w.capabilityId) && isID(w.requestKey) && isID(w.operationId);
  if (!ok) {
    for (std::string* s : {&w.format, &w.agentInstanceId, &w.capabilityId, &w.requestKey, &w.operationId})
      wipeString(*s);
    return fail(batchFrontRequestError(kind));
  }
  return w;
}

}  // namespace halvestra
