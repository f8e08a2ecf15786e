/*
 * Turns a cookie import request into two sealed blobs, the input and a credential that vouches for
 * it, and opens them again. The request is parsed strictly, rewritten as canonical JSON and
 * hashed, and the hash goes into the credential beside the job, profile, request key, policy and
 * record count. Opening reverses this: the credential is matched with the expected identity, the
 * hash with the input's bytes, and the parsed input with the identity once more. The digest,
 * identity and secret-opening helpers here also serve the backup and receipt code.
 */
#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

constexpr std::string_view inputMembers[] = {
    "version", "profileId", "requestKey", "expectedUpdatedAt", "expectedBrowserVersion", "expectedCookieSHA256",
    "confirm", "source", "conflictPolicy"};
constexpr std::string_view credentialMembers[] = {
    "format", "version", "scope", "conflictPolicy", "inputDigest", "jobId", "profileId", "requestKey", "sourceCount",
    "planDigest"};

// Checks only that the stamp is printable text of 1 to 64 bytes; it is not parsed as a time here.
bool plainStampText(std::string_view t) {
  if (t.empty() || t.size() > 64 || !json::isValidUtf8(t)) return false;
  // The cast matters: where char is signed, the bytes of a non-ASCII character are negative and
  // would count as control characters.
  return std::none_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool emptyOrLowerHex64(std::string_view t) { return t.empty() || lowerHex64(t); }

// Wipes the cookie records read so far, so that an early return leaves no values behind in freed
// memory.
Result<cookieTaskV2Input> refuse(cookieTaskV2Input& partial) {
  partial.wipe();
  return fail(cookieTaskV2Error());
}

}  // namespace

// Failures in these documents all end in this one error, so a caller cannot tell from it which
// check refused.
Error cookieTaskV2Error() {
  return Error::fromApi(apiError{422, "cookie_task_v2_invalid", "Cookie v2 任务输入或凭据无效，请保留原数据"});
}

void cookieTaskV2Input::wipe() {
  // Each record is wiped before the vector is cleared, because clearing frees the strings without
  // overwriting them. The other fields of the input stay as they are.
  for (auto& r : source.cookies) r.record.wipe();
  source.cookies.clear();
}

std::string cookieTaskV2Digest(std::string_view label, std::string_view data) {
  Sha256 h;
  // Label and data are hashed back to back with nothing between them, so a label has to mark its
  // own end if labels can vary in length, as cookieImportBackupV2RawDigest does.
  h.update(label);
  h.update(data);
  auto raw = h.final();
  std::string out = hexEncode(std::span<const uint8_t>(raw));
  secureWipe(raw.data(), raw.size());
  return out;
}

std::string_view cookieTaskV2ScopeWord(const cookieTaskV2Identity& identity) {
  // An empty scope stands for the internal one. The result may point into the identity, which must
  // outlive it.
  return identity.scope.empty() ? cookieTaskV2InternalScope : std::string_view(identity.scope);
}

bool cookieTaskV2IdentityValid(const cookieTaskV2Identity& i) {
  return taskId(i.jobId) && taskId(i.profileId) && taskId(i.requestKey) && knownPolicy(i.conflictPolicy) &&
         i.sourceCount >= 1 && i.sourceCount <= static_cast<int64_t>(cookieDocumentRecordLimit) &&
         (i.scope.empty() || i.scope == cookieTaskV2LocalScope);
}

Result<cookieTaskV2Input> parseCookieTaskV2Input(std::string_view text, int64_t referenceTime) {
  cookieTaskV2Input input;
  if (referenceTime < 0) return refuse(input);
  if (!cookieTaskV2JSONValid(text, cookieTaskV2InputLimit, inputMembers)) return refuse(input);
  {
    SecureBuffer source = memberText(text, "source");
    if (source.empty()) return refuse(input);
    // The source is run through its own parser only for the verdict. The candidates it yields are
    // wiped at once, and the records kept are those that decodeStrict reads below.
    auto candidates = parseCookieNativeV2Source(source.view(), referenceTime);
    if (!candidates) return refuse(input);
    for (auto& c : *candidates) c.Record.wipe();
  }
  if (!decodeStrict(text, cookieTaskV2InputLimit, inputMembers, input)) return refuse(input);
  // A request without confirm set to true is refused. The expected cookie hash may be empty, but
  // if present it must be 64 lowercase hex digits.
  if (input.version != 1 || !taskId(input.profileId) || !taskId(input.requestKey) || !input.confirm ||
      !knownPolicy(input.conflictPolicy) || !plainStampText(input.expectedUpdatedAt) ||
      !emptyOrLowerHex64(input.expectedCookieSHA256))
    return refuse(input);
  if (!parseBrowserVersion(input.expectedBrowserVersion)) return refuse(input);
  // The text given was within the limit, but its canonical form can differ in length, and that
  // form is the one that gets sealed.
  if (encode(input).size() > cookieTaskV2InputLimit) return refuse(input);
  return input;
}

Result<cookieTaskV2Canonical> canonicalCookieTaskV2Input(int64_t referenceTime, const cookieTaskV2Input& input) {
  const size_t n = input.source.cookies.size();
  if (n < 1 || n > cookieDocumentRecordLimit) return fail(cookieTaskV2Error());
  // Text is checked before encoding, so that what the writer does with broken UTF-8 never reaches
  // the bytes that are hashed.
  for (std::string_view t : {std::string_view(input.profileId), std::string_view(input.requestKey),
                             std::string_view(input.expectedUpdatedAt), std::string_view(input.expectedBrowserVersion),
                             std::string_view(input.expectedCookieSHA256), std::string_view(input.conflictPolicy),
                             std::string_view(input.source.format), std::string_view(input.source.scope),
                             std::string_view(input.source.sourceFormat)}) {
    if (!json::isValidUtf8(t)) return fail(cookieTaskV2Error());
  }
  for (const auto& r : input.source.cookies) {
    for (std::string_view t : {std::string_view(r.record.domain), std::string_view(r.record.path),
                               std::string_view(r.record.name), std::string_view(r.record.value),
                               std::string_view(r.sameSite)}) {
      if (!json::isValidUtf8(t)) return fail(cookieTaskV2Error());
    }
  }
  cookieTaskV2Canonical out;
  out.bytes = encode(input);
  // The bytes are parsed back and the parsed copy is returned, so bytes and input are sure to
  // agree. The caller's own input is neither changed nor wiped.
  auto parsed = parseCookieTaskV2Input(out.bytes.view(), referenceTime);
  if (!parsed) return fail(cookieTaskV2Error());  // out.bytes wipes itself
  out.input = std::move(*parsed);
  return out;
}

// Expects the canonical bytes and the input they came from; nothing is checked here. The scope
// starts as the internal word, which protectCookieTaskV2InputScope then overwrites.
cookieTaskV2Credential cookieTaskV2CredentialFor(std::string_view jobId, std::string_view canonicalBytes,
                                                 const cookieTaskV2Input& input) {
  cookieTaskV2Credential c;
  c.format = std::string(cookieTaskV2CredentialFormat);
  c.version = 1;
  c.scope = std::string(cookieTaskV2InternalScope);
  c.conflictPolicy = input.conflictPolicy;
  c.inputDigest = cookieTaskV2Digest(cookieTaskV2InputLabel, canonicalBytes);
  c.jobId = std::string(jobId);
  c.profileId = input.profileId;
  c.requestKey = input.requestKey;
  c.sourceCount = static_cast<int64_t>(input.source.cookies.size());
  // The plan digest starts empty and has to be filled in before the slot can take its backup form.
  c.planDigest.clear();
  return c;
}

Result<cookieTaskV2Credential> decodeCookieTaskV2Credential(std::string_view text,
                                                            const cookieTaskV2Identity& identity) {
  if (!cookieTaskV2IdentityValid(identity)) return fail(cookieTaskV2Error());
  cookieTaskV2Credential c;
  if (!decodeStrict(text, cookieTaskV2CredentialLimit, credentialMembers, c)) return fail(cookieTaskV2Error());
  // A text that decodes but is not spelled canonically is refused. This also makes the backup form
  // fail here, since its extra members would not be written back.
  if (encode(c).view() != text) return fail(cookieTaskV2Error());
  if (c.format != cookieTaskV2CredentialFormat || c.version != 1) return fail(cookieTaskV2Error());
  if (c.scope != cookieTaskV2ScopeWord(identity)) return fail(cookieTaskV2Error());
  // Every field that the identity knows must match it, so a credential of another job or profile
  // is refused even if it is well formed.
  if (c.jobId != identity.jobId || c.profileId != identity.profileId || c.requestKey != identity.requestKey ||
      c.conflictPolicy != identity.conflictPolicy || c.sourceCount != identity.sourceCount)
    return fail(cookieTaskV2Error());
  if (!lowerHex64(c.inputDigest) || !emptyOrLowerHex64(c.planDigest)) return fail(cookieTaskV2Error());
  return c;
}

Result<SecureBuffer> openCookieTaskV2Secret(std::span<const uint8_t> sealed, size_t plainLimit) {
  // A cheap bound before the blob is unprotected: sealed data may exceed the plain limit by up to
  // 65536 bytes. The exact limit is applied to the plain text afterwards.
  if (sealed.empty() || sealed.size() > plainLimit + 65536) return fail(cookieTaskV2Error());
  auto plain = secretstore::Unprotect(sealed);
  if (!plain) return fail(cookieTaskV2Error());
  if (plain->empty() || plain->size() > plainLimit) return fail(cookieTaskV2Error());  // wiped on release
  return std::move(*plain);
}

Result<cookieTaskV2Sealed> protectCookieTaskV2InputScope(std::string_view jobId, std::string_view scopeWord,
                                                         const cookieTaskV2Input& input) {
  // A reference time of 0 is the lowest the parser accepts; the opener passes the caller's own
  // time instead.
  auto canonical = canonicalCookieTaskV2Input(0, input);
  if (!canonical) return fail(cookieTaskV2Error());
  if (scopeWord != cookieTaskV2InternalScope && scopeWord != cookieTaskV2LocalScope) return fail(cookieTaskV2Error());
  // The credential stores the written word while an identity expects an empty string for the
  // internal scope, so the word is translated before the check.
  const std::string_view identityScope = scopeWord == cookieTaskV2InternalScope ? std::string_view() : scopeWord;
  if (!cookieTaskV2IdentityValid(identityOf(jobId, canonical->input, identityScope))) return fail(cookieTaskV2Error());
  cookieTaskV2Credential c = cookieTaskV2CredentialFor(jobId, canonical->bytes.view(), canonical->input);
  c.scope = std::string(scopeWord);
  SecureBuffer credential = encode(c);
  cookieTaskV2Sealed out;
  auto sealedInput = sealText(canonical->bytes.view(), cookieTaskV2SealedInputLimit);
  if (!sealedInput) return fail(cookieTaskV2Error());
  out.first = std::move(*sealedInput);
  auto sealedCredential = sealText(credential.view(), cookieTaskV2SealedCredentialLimit);
  if (!sealedCredential) {
    // The pair is returned whole or not at all, so the input already sealed is wiped when the
    // credential cannot be.
    wipeBlob(out.first);
    return fail(cookieTaskV2Error());
  }
  out.second = std::move(*sealedCredential);
  return out;
}

Result<cookieTaskV2Input> unprotectCookieTaskV2Input(std::span<const uint8_t> sealedInput,
                                                     std::span<const uint8_t> sealedCredential,
                                                     int64_t referenceTime, const cookieTaskV2Identity& identity) {
  if (!cookieTaskV2IdentityValid(identity)) return fail(cookieTaskV2Error());
  auto bytes = openCookieTaskV2Secret(sealedInput, cookieTaskV2InputLimit);
  if (!bytes) return fail(cookieTaskV2Error());
  auto slot = openCookieTaskV2Secret(sealedCredential, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  // Either form of the slot is accepted, so the input can still be opened after a backup has been
  // bound to it.
  auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
  if (!stored) return fail(cookieTaskV2Error());
  // Ties the two blobs together: an input sealed for another request fails here, before any of its
  // cookies are parsed.
  if (stored->credential.inputDigest != cookieTaskV2Digest(cookieTaskV2InputLabel, bytes->view()))
    return fail(cookieTaskV2Error());
  auto input = parseCookieTaskV2Input(bytes->view(), referenceTime);
  if (!input) return fail(cookieTaskV2Error());
  // The identity is derived again from the input itself, so a record count of 4 against an
  // expected 5 is refused. The second test demands canonical bytes. By now the input holds cookie
  // values, hence refuse instead of a bare error.
  if (identityOf(identity.jobId, *input, identity.scope) != identity || encode(*input).view() != bytes->view())
    return refuse(*input);
  return input;
}

}  // namespace halvestra
