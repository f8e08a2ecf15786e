/*
 * Builds, checks and hashes the second form of a task's credential slot, in which the credential
 * is wrapped together with a binding that records the backup made for it. Sealing starts from a
 * sealed plain credential, opens it, writes one canonical JSON text and decodes that text again
 * before it is sealed. Reading goes through a decoder that accepts either form and tells them
 * apart by whether a binding is present. Both directions share the same binding check, so a text
 * that could not be read back is not sealed.
 */
#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "core/ids.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

// The same list is repeated inside canonicalCookieTaskV2CommitReceipt, so a change to the
// envelope's members has to be made in both places.
constexpr std::string_view backupMembers[] = {"format", "version",    "inputVersion", "scope",
                                                                   "kind",   "credential", "binding"};
constexpr std::string_view bindingMembers[] = {
    "snapshotId",        "manifestSHA256",       "archiveSHA256",      "originalTreeSHA256", "profileSHA256",
    "runtimeSHA256",     "browserProduct",       "browserVersion",     "lastVersion",        "expectedUpdatedAt",
    "targetCookieLocation", "targetCookieSHA256", "createdAt",         "selectionDigest",    "dataFormatVersion",
    "candidateCount",    "skippedCount"};

// The initializer is positional: 1 fills version and 2 fills inputVersion, the values the decoder
// below insists on.
cookieTaskV2BackupCredential backupOf(const cookieTaskV2Credential& c, const cookieTaskV2BackupBinding& b,
                                      const cookieTaskV2Identity& identity) {
  return {std::string(cookieTaskV2BackupFormat), 1, 2, std::string(cookieTaskV2ScopeWord(identity)),
          std::string(cookieTaskV2BackupKind), c, b};
}

}  // namespace

// Comparing the stamp with itself is only a way to learn whether it can be read as a stamp at all;
// the length bound comes first so that long text is never parsed.
bool cookieTaskV2BackupTimestampValid(std::string_view text) {
  return !text.empty() && text.size() <= 64 && compareStamps(text, text).has_value();
}

bool cookieTaskV2BackupBindingValid(const cookieTaskV2BackupBinding& b, const cookieTaskV2Identity& identity) {
  // The identity goes first because its sourceCount, once known to lie within the record limit,
  // bounds the counts below.
  if (!cookieTaskV2IdentityValid(identity)) return false;
  if (!taskId(b.snapshotId)) return false;
  if (!cookieTaskV2BackupTimestampValid(b.createdAt) || !cookieTaskV2BackupTimestampValid(b.expectedUpdatedAt))
    return false;
  if ((b.browserProduct != "chrome" && b.browserProduct != "edge") || b.lastVersion != b.browserVersion) return false;
  if (b.dataFormatVersion != 1) return false;
  const int64_t n = identity.sourceCount;
  // Candidates and skipped records must add up to the whole source, with at least one candidate.
  // With n = 5, 3 and 2 pass, while 3 and 1, or 0 and 5, fail. Each count is held to 0..n before
  // the addition, so the sum cannot overflow.
  if (b.candidateCount < 1 || b.candidateCount > n || b.skippedCount < 0 || b.skippedCount > n ||
      b.candidateCount + b.skippedCount != n)
    return false;
  // Under "reject" nothing may be skipped: a source of 5 needs 5 candidates and 0 skipped. Only
  // "skip_existing" allows a split.
  if (identity.conflictPolicy == "reject" && (b.candidateCount != n || b.skippedCount != 0)) return false;
  if (!parseBrowserVersion(b.browserVersion)) return false;
  for (const std::string* d : {&b.manifestSHA256, &b.archiveSHA256, &b.originalTreeSHA256, &b.profileSHA256,
                               &b.runtimeSHA256, &b.selectionDigest}) {
    if (!lowerHex64(*d)) return false;
  }
  // Location and hash go together: an empty location demands an empty hash, and either of the two
  // accepted paths demands a full one.
  if (b.targetCookieLocation.empty()) {
    if (!b.targetCookieSHA256.empty()) return false;
  } else if (b.targetCookieLocation == "Default/Cookies" || b.targetCookieLocation == "Default/Network/Cookies") {
    if (!lowerHex64(b.targetCookieSHA256)) return false;
  } else {
    return false;
  }
  for (const std::string* t :
       {&b.snapshotId, &b.manifestSHA256, &b.archiveSHA256, &b.originalTreeSHA256, &b.profileSHA256, &b.runtimeSHA256,
        &b.browserProduct, &b.browserVersion, &b.lastVersion, &b.expectedUpdatedAt, &b.targetCookieLocation,
        &b.targetCookieSHA256, &b.createdAt, &b.selectionDigest}) {
    if (!json::isValidUtf8(*t)) return false;
  }
  return true;
}

Result<cookieTaskV2StoredCredential> decodeCookieTaskV2StoredCredential(std::string_view text,
                                                                        const cookieTaskV2Identity& identity) {
  // The plain form is tried first and a failure here is not yet an error. A success returns no
  // binding, so a caller that needs the backup form must test for it.
  if (auto plain = decodeCookieTaskV2Credential(text, identity)) return cookieTaskV2StoredCredential{std::nullopt, *plain};
  if (!cookieTaskV2IdentityValid(identity)) return fail(cookieTaskV2Error());
  if (!cookieTaskV2JSONValid(text, cookieTaskV2CredentialLimit, backupMembers)) return fail(cookieTaskV2Error());
  SecureBuffer rawBinding = memberText(text, "binding");
  if (!cookieTaskV2JSONValid(rawBinding.view(), cookieTaskV2CredentialLimit, bindingMembers))
    return fail(cookieTaskV2Error());
  SecureBuffer rawCredential = memberText(text, "credential");
  auto credential = decodeCookieTaskV2Credential(rawCredential.view(), identity);
  // A plain credential may still lack its plan digest, but one wrapped with a backup may not.
  if (!credential || credential->planDigest.empty()) return fail(cookieTaskV2Error());
  cookieTaskV2BackupCredential backup;
  if (!decodeStrict(text, cookieTaskV2CredentialLimit, backupMembers, backup)) return fail(cookieTaskV2Error());
  // Writing the decoded record again must give the same bytes. A text with one extra space decodes
  // to equal values yet is refused, which leaves a single spelling for the digest. This also
  // covers the nested members, since memberText has already rewritten those.
  if (encode(backup).view() != text) return fail(cookieTaskV2Error());
  if (backup.format != cookieTaskV2BackupFormat || backup.version != 1 || backup.inputVersion != 2 ||
      backup.scope != cookieTaskV2ScopeWord(identity) || backup.kind != cookieTaskV2BackupKind)
    return fail(cookieTaskV2Error());
  // The credential decoded as part of the envelope has not itself been held against the identity,
  // so it must equal the one that was.
  if (backup.credential != *credential || !cookieTaskV2BackupBindingValid(backup.binding, identity))
    return fail(cookieTaskV2Error());
  return cookieTaskV2StoredCredential{backup.binding, backup.credential};
}

Result<SecureBuffer> canonicalCookieTaskV2BackupCredential(const cookieTaskV2Credential& credential,
                                                           const cookieTaskV2BackupBinding& binding,
                                                           const cookieTaskV2Identity& identity) {
  if (!cookieTaskV2BackupBindingValid(binding, identity) || credential.planDigest.empty())
    return fail(cookieTaskV2Error());
  // The caller's struct is encoded and decoded only to run the decoder's checks on it, including
  // the match with the identity.
  if (!decodeCookieTaskV2Credential(encode(credential).view(), identity)) return fail(cookieTaskV2Error());
  SecureBuffer text = encode(backupOf(credential, binding, identity));
  if (text.size() > cookieTaskV2CredentialLimit) return fail(cookieTaskV2Error());
  // The finished text must read back as the backup form; success without a binding would mean it
  // was taken for a plain credential.
  auto back = decodeCookieTaskV2StoredCredential(text.view(), identity);
  if (!back || !back->binding) return fail(cookieTaskV2Error());
  return text;
}

Result<std::vector<uint8_t>> protectCookieTaskV2BackupCredential(std::span<const uint8_t> sealedSlot,
                                                                 const cookieTaskV2BackupBinding& binding,
                                                                 const cookieTaskV2Identity& identity) {
  auto slot = openCookieTaskV2Secret(sealedSlot, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  // This decoder takes the plain form only, so a slot that already holds a binding is refused and
  // cannot be wrapped twice.
  auto credential = decodeCookieTaskV2Credential(slot->view(), identity);
  if (!credential) return fail(cookieTaskV2Error());
  auto text = canonicalCookieTaskV2BackupCredential(*credential, binding, identity);
  if (!text) return fail(cookieTaskV2Error());
  return sealText(text->view(), cookieTaskV2SealedCredentialLimit);
}

Result<std::string> cookieTaskV2BackupDigest(const cookieTaskV2Credential& credential,
                                             const cookieTaskV2BackupBinding& binding,
                                             const cookieTaskV2Identity& identity) {
  auto text = canonicalCookieTaskV2BackupCredential(credential, binding, identity);
  if (!text) return fail(cookieTaskV2Error());
  return cookieTaskV2Digest(cookieTaskV2BackupLabel, text->view());
}

std::string cookieImportBackupV2RawDigest(std::string_view kind, std::string_view bytes) {
  std::string label(cookieTaskV2KindPrefix);
  label.append(kind);
  // The zero byte ends the kind. Without it, kind "a" with bytes "bc" and kind "ab" with bytes "c"
  // would hash the same input; a kind must therefore hold no zero byte itself.
  label.push_back('\0');
  return cookieTaskV2Digest(label, bytes);
}

Result<std::string> cookieImportBackupV2Digest(std::string_view kind, const json::Value& value) {
  std::string text = json::write(value);
  if (!json::isValidUtf8(text)) {
    // The text is an ordinary string that does not wipe itself, so both ways out of the function
    // have to do it.
    wipeText(text);
    return fail(cookieTaskV2Error());
  }
  std::string digest = cookieImportBackupV2RawDigest(kind, text);
  wipeText(text);
  return digest;
}

}  // namespace halvestra
