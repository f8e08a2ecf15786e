/*
 * Produces and verifies the receipt that ties a published cookie database to the backup recorded
 * in a task's credential slot. A receipt contains the whole backup envelope and a publication
 * binding, and the binding in turn carries the digest of that envelope. Sealing opens the slot,
 * builds the canonical text and decodes it again before protecting it. Opening decodes the receipt
 * on its own terms first and then compares it with the slot, which must already be in its backup
 * form.
 */
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "core/ids.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

constexpr std::string_view receiptMembers[] = {"format", "version", "inputVersion", "scope",
                                                                    "kind",   "backup",  "publication"};
constexpr std::string_view publicationMembers[] = {
    "publicationId", "cookieLocation", "cookieSHA256", "treeSHA256", "backupDigest", "createdAt"};

// The binding is tested before it is dereferenced, so a slot in the plain form compares as
// different. The envelope's fixed words are left out because the decoder has already pinned them.
bool sameBackup(const cookieTaskV2BackupCredential& backup, const cookieTaskV2StoredCredential& slot) {
  return slot.binding && backup.credential == slot.credential && backup.binding == *slot.binding;
}

// The slot opened and decoded in its backup form.
Result<cookieTaskV2StoredCredential> openBackupSlot(std::span<const uint8_t> sealedSlot,
                                                    const cookieTaskV2Identity& identity) {
  auto slot = openCookieTaskV2Secret(sealedSlot, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
  // Decoding also succeeds for a plain credential, so the binding has to be tested separately;
  // callers rely on this when they dereference it.
  if (!stored || !stored->binding) return fail(cookieTaskV2Error());
  return stored;
}

}  // namespace

bool cookieTaskV2PublicationBindingValid(const cookieTaskV2PublicationBinding& p, const cookieTaskV2Credential& c,
                                         const cookieTaskV2BackupBinding& b, const cookieTaskV2Identity& identity) {
  // The publication needs an id of its own: reusing the snapshot, job, profile or request id is
  // refused.
  if (!taskId(p.publicationId) || p.publicationId == b.snapshotId || p.publicationId == identity.jobId ||
      p.publicationId == identity.profileId || p.publicationId == identity.requestKey)
    return false;
  if (!lowerHex64(p.cookieSHA256) || !lowerHex64(p.treeSHA256)) return false;
  // A publication must change both the cookie file and the tree, so a hash equal to the one from
  // before is refused. Where the backup had no cookie file its hash is empty and cannot equal the
  // 64 digits required above.
  if (p.cookieSHA256 == b.targetCookieSHA256 || p.treeSHA256 == b.originalTreeSHA256) return false;
  // A profile that had no cookie database gets the current layout's place for a new one.
  const std::string_view expectedLocation =
      b.targetCookieLocation.empty() ? std::string_view("Default/Cookies") : std::string_view(b.targetCookieLocation);
  if (p.cookieLocation != expectedLocation) return false;
  if (!cookieTaskV2BackupTimestampValid(p.createdAt)) return false;
  const auto order = compareStamps(p.createdAt, b.createdAt);
  // Equal stamps pass: a backup of 10:00 accepts a publication of 10:00 but not one of 09:59.
  // Stamps that cannot be ordered are refused.
  if (!order || *order == std::strong_ordering::less) return false;
  // The digest is computed afresh from the credential and binding, which also validates both
  // against the identity. It comes last because it encodes and decodes the whole envelope.
  auto digest = cookieTaskV2BackupDigest(c, b, identity);
  return digest && *digest == p.backupDigest;
}

Result<cookieTaskV2CommitReceipt> decodeCookieTaskV2CommitReceipt(std::string_view text,
                                                                  const cookieTaskV2Identity& identity) {
  if (!cookieTaskV2IdentityValid(identity)) return fail(cookieTaskV2Error());
  if (!cookieTaskV2JSONValid(text, cookieTaskV2CommitLimit, receiptMembers)) return fail(cookieTaskV2Error());
  // The publication is pulled out and checked against its own member list, since receiptMembers
  // names only the outer members.
  SecureBuffer rawPublication = memberText(text, "publication");
  if (!cookieTaskV2JSONValid(rawPublication.view(), cookieTaskV2CommitLimit, publicationMembers))
    return fail(cookieTaskV2Error());
  SecureBuffer rawBackup = memberText(text, "backup");
  // The nested backup passes through the same decoder as a slot, so its rules are kept in one
  // place. That decoder accepts the plain form too, hence the test for a binding.
  auto slot = decodeCookieTaskV2StoredCredential(rawBackup.view(), identity);
  if (!slot || !slot->binding) return fail(cookieTaskV2Error());
  cookieTaskV2CommitReceipt receipt;
  if (!decodeStrict(text, cookieTaskV2CommitLimit, receiptMembers, receipt)) return fail(cookieTaskV2Error());
  // Only the canonical spelling is accepted, because cookieTaskV2CommitDigest hashes these bytes.
  // The nested texts were rewritten by memberText, so a different spelling inside them shows up
  // only here.
  if (encode(receipt).view() != text) return fail(cookieTaskV2Error());
  if (receipt.format != cookieTaskV2CommitFormat || receipt.version != 1 || receipt.inputVersion != 2 ||
      receipt.scope != cookieTaskV2ScopeWord(identity) || receipt.kind != cookieTaskV2CommitKind)
    return fail(cookieTaskV2Error());
  // From here on the checked copy in slot stands for the backup, so the copy that is returned in
  // the receipt must agree with it.
  if (!sameBackup(receipt.backup, *slot)) return fail(cookieTaskV2Error());
  if (!cookieTaskV2PublicationBindingValid(receipt.publication, slot->credential, *slot->binding, identity))
    return fail(cookieTaskV2Error());
  return receipt;
}

Result<SecureBuffer> canonicalCookieTaskV2CommitReceipt(const cookieTaskV2Credential& credential,
                                                        const cookieTaskV2BackupBinding& binding,
                                                        const cookieTaskV2PublicationBinding& publication,
                                                        const cookieTaskV2Identity& identity) {
  auto backupText = canonicalCookieTaskV2BackupCredential(credential, binding, identity);
  if (!backupText) return fail(cookieTaskV2Error());
  cookieTaskV2BackupCredential backup;
  constexpr std::string_view backupMembers[] = {"format", "version",    "inputVersion", "scope",
                                               "kind",   "credential", "binding"};
  // The envelope is filled by decoding its canonical text, not by setting its fields here, so its
  // fixed words come from the one place that writes them.
  if (!decodeStrict(backupText->view(), cookieTaskV2CredentialLimit, backupMembers, backup))
    return fail(cookieTaskV2Error());
  cookieTaskV2CommitReceipt receipt{std::string(cookieTaskV2CommitFormat),
                                    1,
                                    2,
                                    std::string(cookieTaskV2ScopeWord(identity)),
                                    std::string(cookieTaskV2CommitKind),
                                    backup,
                                    publication};
  SecureBuffer text = encode(receipt);
  // The publication has not been checked up to this point. Decoding the finished text applies its
  // rules, the size limit and the identity match in one go; on failure the buffer wipes itself.
  if (!decodeCookieTaskV2CommitReceipt(text.view(), identity)) return fail(cookieTaskV2Error());
  return text;
}

Result<std::vector<uint8_t>> protectCookieTaskV2CommitReceipt(std::span<const uint8_t> sealedSlot,
                                                              const cookieTaskV2PublicationBinding& publication,
                                                              const cookieTaskV2Identity& identity) {
  // The slot must have been rewritten by protectCookieTaskV2BackupCredential before this call; a
  // plain slot fails here.
  auto slot = openBackupSlot(sealedSlot, identity);
  if (!slot) return fail(cookieTaskV2Error());
  auto text = canonicalCookieTaskV2CommitReceipt(slot->credential, *slot->binding, publication, identity);
  if (!text) return fail(cookieTaskV2Error());
  return sealText(text->view(), cookieTaskV2SealedCommitLimit);
}

Result<cookieTaskV2CommitReceipt> unprotectCookieTaskV2CommitReceipt(std::span<const uint8_t> sealedReceipt,
                                                                     std::span<const uint8_t> sealedSlot,
                                                                     const cookieTaskV2Identity& identity) {
  auto text = openCookieTaskV2Secret(sealedReceipt, cookieTaskV2CommitLimit);
  if (!text) return fail(cookieTaskV2Error());
  auto receipt = decodeCookieTaskV2CommitReceipt(text->view(), identity);
  if (!receipt) return fail(cookieTaskV2Error());
  auto slot = openBackupSlot(sealedSlot, identity);
  // A receipt can be sound in itself and still belong to another backup of the same task.
  // Comparing it with the slot handed in rules that out.
  if (!slot || !sameBackup(receipt->backup, *slot)) return fail(cookieTaskV2Error());
  return receipt;
}

Result<std::string> cookieTaskV2CommitDigest(const cookieTaskV2CommitReceipt& receipt,
                                             const cookieTaskV2Identity& identity) {
  SecureBuffer text = encode(receipt);
  // The struct may have been built or altered by the caller, so it must pass the full decoding
  // before its text is hashed.
  if (!decodeCookieTaskV2CommitReceipt(text.view(), identity)) return fail(cookieTaskV2Error());
  return cookieTaskV2Digest(cookieTaskV2PreparedLabel, text.view());
}

}  // namespace halvestra
