/*
 * Turns the bytes of a create or cancel request into checked members and answers every refusal
 * with the same error. Both parsers go through decodeStrict, which tests the shape of the body
 * before decoding it, and then apply their own value checks and the cap on the canonical size. A
 * create ends in a heap object whose take hands the members out at most once, under its mutex. A
 * cancel is returned directly, after comparison with the request its task was bound to.
 */
#include "cookiebatch/sources/batch_publication_request.h"

#include "cookiebatch/sources/batch_publication_service.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/documents/cookie_records.h"
#include "core/strict_json.h"

namespace halvestra {

namespace {

constexpr size_t kRequestCap = 4096;

std::unexpected<Error> refuse() { return fail(batchPublicationAgentError()); }

void wipeRequest(batchPublicationPublicRequestWire& r) {
  for (std::string* s : {&r.format, &r.requestKey, &r.agentInstanceId, &r.sourceCapabilityId, &r.operationId,
                         &r.sourceSHA256, &r.strategy, &r.missingAttributes, &r.recoveryModel}) {
    wipeText(*s);
  }
  r = {};
}

// The canonical encoding fits the cap; the encoding itself is wiped.
template <class T>
bool encodesWithin(const T& value) {
  json::Value v = json::toValue(value);
  auto text = batchCanonicalText(v);
  wipeBatchJson(v);
  if (!text) return false;
  const bool fits = text->size() <= kRequestCap;
  secureWipe(text->data(), text->size());
  return fits;
}

template <class T>
Result<T> decodeStrict(std::string_view body, std::initializer_list<std::string_view> names) {
  if (!cookieTaskV2JSONValid(body, kRequestCap, names)) return refuse();
  auto parsed = json::parse(body);
  if (!parsed) return refuse();
  T out;
  auto decoded = json::decodeInto(*parsed, out);
  // The parsed tree holds a second copy of the members, so it is wiped whether or not decoding
  // worked.
  wipeBatchJson(*parsed);
  if (!decoded) return refuse();
  return out;
}

}  // namespace

Result<std::unique_ptr<batchPublicationPublicRequest>> parseBatchPublicationPublicRequest(std::string_view body) {
  auto decoded = decodeStrict<batchPublicationPublicRequestWire>(
      body, {"format", "version", "requestKey", "agentInstanceId", "sourceCapabilityId", "operationId", "sourceSHA256",
             "strategy", "missingAttributes", "recoveryModel", "confirmOriginalPublication", "confirmEncryptedBackup",
             "confirmPerTargetCompensation"});
  if (!decoded) return fail(decoded.error());
  if (!batchPublicationPublicRequestValid(*decoded) || !encodesWithin(*decoded)) {
    wipeRequest(*decoded);
    return refuse();
  }
  auto request = std::make_unique<batchPublicationPublicRequest>();
  request->wire = std::move(*decoded);
  // take compares self with its own address, so an object that did not get this assignment refuses
  // every take.
  request->self = request.get();
  return request;
}

Result<batchPublicationPublicRequestWire> batchPublicationPublicRequest::take(
    const Context& ctx, const batchPublicationPublicRequestWire& expected) {
  std::lock_guard lock(mu);
  if (self != this || consumed) return refuse();
  batchPublicationPublicRequestWire members = std::move(wire);
  // A moved-from string may still hold its old characters, so the wire is wiped as well as moved.
  wipeRequest(wire);
  consumed = true;
  if (ctx.done() || !batchPublicationPublicRequestValid(members) || !(members == expected)) {
    wipeRequest(members);
    return refuse();
  }
  return members;
}

Result<batchPublicationPublicCancelWire> parseBatchPublicationPublicCancel(std::string_view body,
                                                                          const batchPublicationPublicRequestWire& bound) {
  if (!batchPublicationPublicRequestValid(bound)) return refuse();
  auto decoded = decodeStrict<batchPublicationPublicCancelWire>(
      body, {"format", "version", "agentInstanceId", "sourceCapabilityId", "taskId", "requestKey"});
  if (!decoded) return fail(decoded.error());
  const batchPublicationPublicCancelWire& c = *decoded;
  // The task goes by its operation id: taskId must equal the bound operationId, and the other
  // three ids must match their namesakes.
  if (c.format != "halvestra.local-cookie-batch-publication-cancel-request" || c.version != 1 ||
      c.agentInstanceId != bound.agentInstanceId || c.sourceCapabilityId != bound.sourceCapabilityId ||
      c.taskId != bound.operationId || c.requestKey != bound.requestKey || !encodesWithin(c)) {
    return refuse();
  }
  return decoded;
}

}  // namespace halvestra
