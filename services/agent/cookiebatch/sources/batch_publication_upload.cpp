/*
 * Reads one upload body into a batchPublicationSourceUpload, or refuses it with the contract
 * error. The raw text passes the strict JSON check first, then the parsed document is tested
 * member by member, and only after that is the container decoded, encoded again and hashed. The
 * text members are copied last, through pointers into the parsed document, so that document has to
 * stay unchanged until then. Refusals after parsing go through one lambda that wipes both the
 * document and the partly filled result.
 */
#include "cookiebatch/sources/batch_publication_upload.h"

#include <array>
#include <optional>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_publication_local_service.h"
#include "cookies/documents/cookie_records.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// The strict check gets only these names, so a member added here also needs its own type and value
// test in the parser below.
constexpr std::array<std::string_view, 12> kMembers = {
    "format",          "version",      "agentInstanceId", "requestKey",
    "operationId",     "containerFormat", "sourceName",    "sourceBase64",
    "sourceSHA256",    "confirmOriginalPublication", "confirmEncryptedBackup", "confirmPerTargetCompensation",
};

// Uppercase digits fail, so an id or digest has exactly one accepted spelling.
bool lowerHex(std::string_view text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Points into doc instead of copying, so the pointer is dead once doc is wiped or changed. Null
// stands for a missing member as well as for one of another type.
const std::string* textMember(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.find(name);
  return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

// Empty means missing or not a boolean, which keeps that case apart from an explicit false.
std::optional<bool> boolMember(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.find(name);
  if (v == nullptr || !v->isBool()) return std::nullopt;
  return v->asBool();
}

}  // namespace

// Runs from the destructor and on refusals, so it has to bear being run twice. The container's
// bytes are overwritten before clear(), which alone would leave them in memory.
void batchPublicationSourceUpload::wipe() {
  wipeText(agentInstanceId);
  wipeText(requestKey);
  wipeText(operationId);
  wipeText(containerFormat);
  wipeText(sourceName);
  wipeText(sourceSHA256);
  if (!container.empty()) secureWipe(container.data(), container.size());
  container.clear();
  confirmOriginalPublication = confirmEncryptedBackup = confirmPerTargetCompensation = false;
}

bool batchPublicationID(std::string_view text) { return lowerHex(text, 32); }

Result<batchPublicationSourceUpload> parseBatchPublicationSource(std::string_view body) {
  if (!cookieTaskV2JSONValid(body, kBatchPublicationSourceBodyCap, std::span<const std::string_view>(kMembers))) {
    return fail(batchPublicContractError());
  }
  auto parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return fail(batchPublicContractError());
  json::Value doc = std::move(*parsed);
  batchPublicationSourceUpload out;
  // The pointers taken from doc below are dead once this has run, so each use returns at once.
  auto refuse = [&]() -> Result<batchPublicationSourceUpload> {
    wipeJson(doc);
    out.wipe();
    return fail(batchPublicContractError());
  };

  const std::string* format = textMember(doc, "format");
  const json::Value* version = doc.find("version");
  const std::string* agentId = textMember(doc, "agentInstanceId");
  const std::string* requestKey = textMember(doc, "requestKey");
  const std::string* operationId = textMember(doc, "operationId");
  const std::string* containerFormat = textMember(doc, "containerFormat");
  const std::string* sourceName = textMember(doc, "sourceName");
  const std::string* base64 = textMember(doc, "sourceBase64");
  const std::string* digest = textMember(doc, "sourceSHA256");
  const auto c1 = boolMember(doc, "confirmOriginalPublication");
  const auto c2 = boolMember(doc, "confirmEncryptedBackup");
  const auto c3 = boolMember(doc, "confirmPerTargetCompensation");
  if (format == nullptr || *format != "halvestra.local-cookie-batch-publication-source-request") return refuse();
  // Compared as written, so 1.0 or 1e0 is refused although its value is one.
  if (version == nullptr || !version->isNumber() || version->numberText() != "1") return refuse();
  if (agentId == nullptr || !batchPublicationID(*agentId)) return refuse();
  if (requestKey == nullptr || !batchPublicationID(*requestKey)) return refuse();
  if (operationId == nullptr || !batchPublicationID(*operationId)) return refuse();
  if (containerFormat == nullptr || (*containerFormat != "txt" && *containerFormat != "zip")) return refuse();
  // The limit counts bytes, not characters: 34 three-byte characters make 102 and are refused.
  if (sourceName == nullptr || sourceName->empty() || sourceName->size() > 100) return refuse();
  if (base64 == nullptr || base64->empty() || base64->size() > kBatchPublicationSourceBase64Cap) return refuse();
  if (digest == nullptr || !lowerHex(*digest, 64)) return refuse();
  if (!c1 || !c2 || !c3 || !*c1 || !*c2 || !*c3) return refuse();

  // The document as the canonical encoder writes it must stay within the body's cap.
  {
    std::string canonical;
    json::writeTo(canonical, doc);
    const bool within = canonical.size() <= kBatchPublicationSourceBodyCap;
    wipeText(canonical);
    if (!within) return refuse();
  }

  // The decoder takes only the canonical form: the pad characters, no white space, zero spare
  // bits. Encoding the bytes again must give the same text all the same.
  auto decoded = base64Decode(*base64);
  if (!decoded) return refuse();
  out.container = std::move(*decoded);
  // The cap on the text is not enough by itself: 27,962,028 characters are 6,990,507 groups of
  // four, which can carry 20,971,521 bytes, one more than a container may have.
  if (out.container.empty() || out.container.size() > kBatchPublicationContainerCap) return refuse();
  {
    std::string again = base64Encode(std::span<const uint8_t>(out.container));
    const bool same = again == *base64;
    wipeText(again);
    if (!same) return refuse();
  }
  // The digest covers the decoded bytes, not the base64 text.
  if (batchCookieSourceSHA(std::span<const uint8_t>(out.container)) != *digest) return refuse();

  out.agentInstanceId = *agentId;
  out.requestKey = *requestKey;
  out.operationId = *operationId;
  out.containerFormat = *containerFormat;
  out.sourceName = *sourceName;
  out.sourceSHA256 = *digest;
  out.confirmOriginalPublication = out.confirmEncryptedBackup = out.confirmPerTargetCompensation = true;
  wipeJson(doc);
  return out;
}

}  // namespace halvestra
