/*
 * Parses a request to retire a source, accepting it only when its format, version and four ids
 * have the exact form. The raw body passes the strict member check before it is parsed, and the
 * decoded members must also fit 4096 bytes in canonical form. Each refusal carries the same
 * contract error.
 */
#include "cookiebatch/sources/batch_publication_retire.h"

#include "cookiebatch/sources/batch_publication_local_service.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/documents/cookie_records.h"
#include "core/strict_json.h"

namespace halvestra {

namespace {

bool lowerHexID(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<batchPublicationRetireWire> parseBatchPublicationRetire(std::string_view body) {
  if (!cookieTaskV2JSONValid(body, 4096, {"format", "version", "agentInstanceId", "sourceCapabilityId", "requestKey",
                                          "operationId"})) {
    return fail(batchPublicContractError());
  }
  auto parsed = json::parse(body);
  if (!parsed) return fail(batchPublicContractError());
  batchPublicationRetireWire w;
  auto decoded = json::decodeInto(*parsed, w);
  wipeBatchJson(*parsed);
  bool ok = decoded && w.format == batchPublicationRetireFormat && w.version == 1 && lowerHexID(w.agentInstanceId) &&
            lowerHexID(w.sourceCapabilityId) && lowerHexID(w.requestKey) && lowerHexID(w.operationId);
  if (ok) {
    json::Value v = json::toValue(w);
    auto text = batchCanonicalText(v);
    ok = text && text->size() <= 4096;
    // The canonical text repeats every id, so it is wiped even when it is too long.
    if (text) secureWipe(text->data(), text->size());
  }
  if (!ok) {
    // This also covers whatever a failed decode left behind in the members.
    for (std::string* s : {&w.format, &w.agentInstanceId, &w.sourceCapabilityId, &w.requestKey, &w.operationId}) {
      wipeText(*s);
    }
    return fail(batchPublicContractError());
  }
  return w;
}

}  // namespace halvestra
