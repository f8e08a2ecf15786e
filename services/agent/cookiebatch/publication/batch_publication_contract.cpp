/*
 * Decides whether a publication binding may be sealed or used, and wipes one that is no longer
 * needed. The check works from the outside in: time window, root and request first, then the
 * container's digest, then the parsed container matched position by position against the targets.
 * Each target's original, backup and candidate are tied together by equal digests and by paths
 * built from the root. Sealing and opening hand the binding to the shared sealed-document
 * functions under one common kind.
 */
#include "cookiebatch/publication/batch_publication_contract.h"

#include <set>

#include "browsers/browser_trust.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/cookie_records.h"
#include "core/ids.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Takes pointers because an initializer list of strings would hold copies, and wiping those would
// leave the originals in memory.
void wipeAll(std::initializer_list<std::string*> texts) {
  for (std::string* s : texts) wipeText(*s);
}

}  // namespace

void batchPublicationTargetBinding::clear() {
  wipeAll({&Target.profileId, &Target.updatedAt, &Target.browserVersion, &Target.cookieSHA256});
  Target.sequence = 0;
  auto& o = Original;
  wipeAll({&o.configSHA256, &o.browserProduct, &o.directory, &o.executable, &o.executableSHA256, &o.treeSHA256,
           &o.cookieSHA256});
  o.dataFormatVersion = 0;
  auto& k = Backup;
  wipeAll({&k.ID, &k.Source, &k.ManifestSHA256, &k.ArchiveSHA256, &k.TreeSHA256, &k.CookieSHA256});
  auto& c = Candidate;
  wipeAll({&c.ID, &c.Directory, &c.TreeSHA256, &c.CookieSHA256, &c.ObservationSHA256, &c.Verification});
  c.Records = 0;
}

// The order matters: vector clear() only drops the elements, so the bytes and the target texts are
// wiped while they are still reachable. The closing assignment resets the remaining members to
// their defaults.
void batchPublicationBindingWire::clear() {
  if (!Source.empty()) secureWipe(Source.data(), Source.size());
  Source.clear();
  for (batchPublicationTargetBinding& t : Targets) t.clear();
  Targets.clear();
  *this = batchPublicationBindingWire{};
}

Error batchPublicationContractError() {
  return Error::fromApi(apiError{422, "cookie_batch_publication_contract_invalid",
                                 "批量发布与逐目标补偿合同无效；未取得原环境执行资格"});
}

// The strategy, attribute and recovery texts admit one value each, and all three confirmations
// must be true. A missing confirmation stays false by default and refuses the request.
bool batchPublicationRequestValid(const batchPublicationRequestWire& r) {
  return r.Format == batchPublicationRequestFormat && r.Version == 1 && isID(r.OperationID) &&
         lowerHex(r.SourceSHA256, 64) && r.Strategy == batchPublicationStrategy &&
         r.MissingAttributes == batchPublicationMissingAttributes && r.RecoveryModel == batchPublicationRecoveryModel &&
         r.ConfirmPublication && r.ConfirmBackup && r.ConfirmCompensation;
}

bool batchPublicationBindingValid(const Context& ctx, int64_t now, const batchPublicationBindingWire& b) {
  if (ctx.err()) return false;
  // The window is half open: a binding is valid at Created itself and no longer valid at Expires.
  // Created is range-checked before the window length is added to it.
  if (b.Created < 1 || b.Created > batchLastBindingUnix || b.Created > now || now >= b.Expires ||
      b.Expires != b.Created + batchWindowSeconds)
    return false;
  if (!cleanAbsolutePath(b.Root) || !batchPublicationRequestValid(b.Request)) return false;
  // Ties the bytes to the digest named in the request before anything parses them.
  if (batchCookieSourceSHA(std::span<const uint8_t>(b.Source)) != b.Request.SourceSHA256) return false;
  auto files = parseBatchCookieContainer(ctx, b.ContainerFormat, b.SourceName, b.Source, now);
  if (!files) return false;
  // One target per parsed file; the equal counts also keep the index i within both lists below.
  bool ok = !files->empty() && files->size() == b.Targets.size();
  std::set<std::string> profiles, backups, candidates;
  for (size_t i = 0; ok && i < b.Targets.size(); ++i) {
    const batchPublicationTargetBinding& t = b.Targets[i];
    const auto& o = t.Original;
    const auto& k = t.Backup;
    const auto& c = t.Candidate;
    // With root /r and profile p, the original must be /r/profiles/p/user-data and the candidate
    // /r/profiles/p/.restore- followed by its ID.
    const std::string base = b.Root + "/profiles/" + t.Target.profileId;
    ok = (*files)[i].sequence == t.Target.sequence && isID(t.Target.profileId) && !profiles.contains(t.Target.profileId) &&
         !t.Target.updatedAt.empty() && parseBrowserVersion(t.Target.browserVersion).has_value() &&
         o.directory == base + "/user-data" && cleanAbsolutePath(o.executable) &&
         (o.browserProduct == "chrome" || o.browserProduct == "edge") && o.dataFormatVersion == 1 &&
         o.cookieSHA256 == t.Target.cookieSHA256 && isID(k.ID) && !backups.contains(k.ID) &&
         k.Source == batchPublicationBackupSource && k.TreeSHA256 == o.treeSHA256 && k.CookieSHA256 == o.cookieSHA256 &&
         isID(c.ID) && !candidates.contains(c.ID) && c.ID != k.ID && c.Directory == base + "/.restore-" + c.ID &&
         c.Records == static_cast<int64_t>((*files)[i].records.size()) && c.Verification == batchPublicationVerification;
    // The target's cookie digest and the backup's tree and cookie digests are absent here because
    // the equalities above already tie them to digests in this list.
    for (const std::string* d : {&o.configSHA256, &o.executableSHA256, &o.treeSHA256, &o.cookieSHA256,
                                 &k.ManifestSHA256, &k.ArchiveSHA256, &c.TreeSHA256, &c.CookieSHA256,
                                 &c.ObservationSHA256}) {
      ok = ok && lowerHex(*d, 64);
    }
    // Inserted only after the checks, or each target would be found as its own duplicate.
    profiles.insert(t.Target.profileId);
    backups.insert(k.ID);
    candidates.insert(c.ID);
  }
  // The loop ends through ok instead of returning, so the parsed cookies are cleared for a
  // rejected binding too.
  clearBatchCookieFiles(*files);
  return ok && !ctx.err();
}

bool batchPublicationBinding::valid(const Context& ctx, int64_t now) const {
  return batchPublicationBindingValid(ctx, now, value);
}

Result<std::unique_ptr<batchPermit>> sealBatchPublicationContract(const Context& ctx, RuntimeAuthority& manager,
                                                                  int64_t now, const batchPublicationBinding& binding) {
  return sealBatchDocument(batchPublicationContractKind, &ctx, &manager, now, binding);
}

Result<batchOpened<batchPublicationBindingWire>> openBatchPublicationContract(const Context& ctx,
                                                                             std::span<const uint8_t> sealed,
                                                                             std::string_view permitId, int64_t now,
                                                                             const batchPublicationBinding& expected) {
  return openBatchDocument(batchPublicationContractKind, ctx, sealed, permitId, now, expected);
}

}  // namespace halvestra
