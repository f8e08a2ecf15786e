/*
 * Seals a choice of cookie positions as a plan receipt with a matching credential, and later turns
 * the pair back into the chosen cookies. Sealing brings the input to canonical form, checks the
 * positions, encodes the receipt around a credential that has no plan digest yet, and only then
 * puts the receipt's digest into the credential. Opening checks the credential against the input,
 * then the receipt against the credential, and rebuilds the selection from the input. The receipt
 * holds positions and digests, no cookies, so opening needs the same input again.
 */
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

// Stands in the same order as the fields filled in protectCookieTaskV2PlanScope.
constexpr std::string_view planMembers[] = {
    "format", "version", "scope", "credential", "indices", "candidateCount", "skippedCount", "selectionDigest"};

// The records are wiped before clear, because clear destroys them and leaves nothing to reach.
void wipeRecords(std::vector<cookieInputV2Record>& records) {
  for (auto& r : records) r.record.wipe();
  records.clear();
}

// The digest covers the records' content and order. An empty selection has one too, taken over
// "[]".
std::string selectionDigestOf(const std::vector<cookieInputV2Record>& records) {
  SecureBuffer array = encode(records);
  return cookieTaskV2Digest(cookieTaskV2SelectionLabel, array.view());
}

}  // namespace

// Positions must rise strictly within 0 to n-1, which also excludes duplicates. With three
// cookies, {0, 2} passes under skip_existing, while {0, 0} fails at i = 1. Under "reject" only the
// full list {0, 1, 2} passes.
Result<std::vector<cookieInputV2Record>> selectCookieTaskV2Records(const std::optional<std::vector<int64_t>>& positions,
                                                                   const cookieTaskV2Input& input) {
  // An absent list is refused, but an empty one is a valid choice under skip_existing.
  if (!positions) return fail(cookieTaskV2Error());
  const auto& p = *positions;
  const int64_t n = static_cast<int64_t>(input.source.cookies.size());
  if (static_cast<int64_t>(p.size()) > n) return fail(cookieTaskV2Error());
  if (!knownPolicy(input.conflictPolicy)) return fail(cookieTaskV2Error());
  const bool reject = input.conflictPolicy == "reject";
  if (reject && static_cast<int64_t>(p.size()) != n) return fail(cookieTaskV2Error());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] < 0 || p[i] >= n || (i > 0 && p[i] <= p[i - 1])) return fail(cookieTaskV2Error());
    if (reject && p[i] != static_cast<int64_t>(i)) return fail(cookieTaskV2Error());
  }
  std::vector<cookieInputV2Record> out;
  out.reserve(p.size());
  for (int64_t i : p) out.push_back(input.source.cookies[static_cast<size_t>(i)]);
  return out;
}

Result<cookieTaskV2Sealed> protectCookieTaskV2PlanScope(std::string_view jobId, const std::vector<int64_t>& positions,
                                                        std::string_view scopeWord, const cookieTaskV2Input& input) {
  // Planning passes 0 as the reference time and opening passes the caller's, so a cookie can be
  // planned and still be refused later as expired.
  auto canonical = canonicalCookieTaskV2Input(0, input);
  if (!canonical) return fail(cookieTaskV2Error());
  if (scopeWord != cookieTaskV2InternalScope && scopeWord != cookieTaskV2LocalScope) return fail(cookieTaskV2Error());
  const std::string_view identityScope = scopeWord == cookieTaskV2InternalScope ? std::string_view() : scopeWord;
  if (!cookieTaskV2IdentityValid(identityOf(jobId, canonical->input, identityScope))) return fail(cookieTaskV2Error());
  auto selected = selectCookieTaskV2Records(positions, canonical->input);
  if (!selected) return fail(cookieTaskV2Error());
  const std::string selection = selectionDigestOf(*selected);
  wipeRecords(*selected);

  cookieTaskV2Credential credential = cookieTaskV2CredentialFor(jobId, canonical->bytes.view(), canonical->input);
  credential.scope = std::string(scopeWord);
  const int64_t n = static_cast<int64_t>(canonical->input.source.cookies.size());
  // The embedded credential is copied while its planDigest is empty, since a digest cannot cover a
  // text that contains it. Three cookies with positions {0, 2} give a count of 2 and 1 skipped.
  cookieTaskV2PlanReceipt plan{std::string(cookieTaskV2PlanFormat),
                               1,
                               std::string(scopeWord),
                               credential,
                               positions,
                               static_cast<int64_t>(positions.size()),
                               n - static_cast<int64_t>(positions.size()),
                               selection};
  SecureBuffer planText = encode(plan);
  if (planText.size() > cookieTaskV2PlanLimit) return fail(cookieTaskV2Error());
  credential.planDigest = cookieTaskV2Digest(cookieTaskV2PlanLabel, planText.view());
  SecureBuffer credentialText = encode(credential);

  cookieTaskV2Sealed out;
  auto sealedCredential = sealText(credentialText.view(), cookieTaskV2SealedCredentialLimit);
  if (!sealedCredential) return fail(cookieTaskV2Error());
  out.first = std::move(*sealedCredential);
  auto sealedPlan = sealText(planText.view(), cookieTaskV2SealedPlanLimit);
  if (!sealedPlan) {
    // The pair is handed out whole or not at all, so the half already sealed is wiped.
    wipeBlob(out.first);
    return fail(cookieTaskV2Error());
  }
  out.second = std::move(*sealedPlan);
  return out;
}

Result<cookieTaskV2PlanReceipt> decodeCookieTaskV2Plan(std::string_view text, const cookieTaskV2Identity& identity) {
  cookieTaskV2PlanReceipt plan;
  if (!decodeStrict(text, cookieTaskV2PlanLimit, planMembers, plan)) return fail(cookieTaskV2Error());
  // The credential is decoded again from its own text, so that its decoder's form and identity
  // checks apply to the nested member too.
  SecureBuffer raw = memberText(text, "credential");
  auto credential = decodeCookieTaskV2Credential(raw.view(), identity);
  if (!credential || !credential->planDigest.empty()) return fail(cookieTaskV2Error());
  // Only the exact text that encode writes is accepted; other spacing or member order fails here.
  if (encode(plan).view() != text) return fail(cookieTaskV2Error());
  if (plan.format != cookieTaskV2PlanFormat || plan.version != 1) return fail(cookieTaskV2Error());
  if (plan.scope != cookieTaskV2ScopeWord(identity)) return fail(cookieTaskV2Error());
  if (plan.credential != *credential) return fail(cookieTaskV2Error());
  if (!lowerHex64(plan.selectionDigest)) return fail(cookieTaskV2Error());
  if (plan.candidateCount < 0 || plan.candidateCount > identity.sourceCount ||
      plan.candidateCount != static_cast<int64_t>(plan.indices.size()) ||
      plan.skippedCount != identity.sourceCount - plan.candidateCount)
    return fail(cookieTaskV2Error());
  return plan;
}

Result<std::vector<cookieNativeCandidate>> unprotectCookieTaskV2Plan(std::span<const uint8_t> sealedCredential,
                                                                     std::span<const uint8_t> sealedPlan,
                                                                     int64_t referenceTime,
                                                                     const cookieTaskV2Input& input,
                                                                     const cookieTaskV2Identity& identity) {
  if (!cookieTaskV2IdentityValid(identity)) return fail(cookieTaskV2Error());
  auto canonical = canonicalCookieTaskV2Input(referenceTime, input);
  if (!canonical) return fail(cookieTaskV2Error());
  // Ties the caller's identity to this input: profile, request key, policy and cookie count must
  // all agree.
  if (identityOf(identity.jobId, canonical->input, identity.scope) != identity) return fail(cookieTaskV2Error());
  auto slot = openCookieTaskV2Secret(sealedCredential, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
  // A credential from task creation has an empty planDigest and opens no plan.
  if (!stored || stored->credential.planDigest.empty()) return fail(cookieTaskV2Error());
  if (stored->credential.inputDigest != cookieTaskV2Digest(cookieTaskV2InputLabel, canonical->bytes.view()))
    return fail(cookieTaskV2Error());
  auto planText = openCookieTaskV2Secret(sealedPlan, cookieTaskV2PlanLimit);
  if (!planText) return fail(cookieTaskV2Error());
  if (stored->credential.planDigest != cookieTaskV2Digest(cookieTaskV2PlanLabel, planText->view()))
    return fail(cookieTaskV2Error());
  auto plan = decodeCookieTaskV2Plan(planText->view(), identity);
  if (!plan) return fail(cookieTaskV2Error());
  cookieTaskV2Credential unplanned = stored->credential;
  unplanned.planDigest.clear();
  if (plan->credential != unplanned) return fail(cookieTaskV2Error());
  auto selected = selectCookieTaskV2Records(plan->indices, canonical->input);
  if (!selected) return fail(cookieTaskV2Error());
  // The positions say only where the cookies stood; this digest shows that the same cookies still
  // stand there.
  if (selectionDigestOf(*selected) != plan->selectionDigest) {
    wipeRecords(*selected);
    return fail(cookieTaskV2Error());
  }
  std::vector<cookieNativeCandidate> out;
  out.reserve(selected->size());
  for (auto& r : *selected) out.push_back({r.record, r.sameSite, true});
  wipeRecords(*selected);
  return out;
}

}  // namespace halvestra
