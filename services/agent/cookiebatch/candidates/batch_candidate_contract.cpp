/*
 * Decides whether a candidate request and the binding built from it are acceptable, and seals and
 * opens the document that carries the binding. Validation works from the raw container: it checks
 * the source digest, parses the bytes again and pairs each parsed file with the target at the same
 * index. Sealing and opening both go through the shared batch document engine, which reaches these
 * rules through a small view of the binding. The clear methods wipe the text and source bytes
 * before they reset a record.
 */
#include "cookiebatch/candidates/batch_candidate_contract.h"

#include <set>

#include "browsers/browser_trust.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "cookies/documents/cookie_records.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Upper case is refused, so a digest or id has one spelling and plain string comparison is enough
// elsewhere.
bool lowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What the sealing engine needs of a binding.
struct candidateBindingView {
  using Wire = batchCandidateBindingWire;
  // The view borrows the binding, so it must not outlive the call it is built for.
  const batchCandidateBindingWire& b;

  Wire wire() const { return b; }
  const std::string& bindingRoot() const { return b.root; }
  bool valid(const Context& ctx, int64_t now) const {
    return batchCandidateBindingValid(ctx, now, b);
  }
  // Zero because the binding has no times of its own; the sealed document's window starts at the
  // issue time given to the seal call.
  int64_t createdUnix() const { return 0; }
  int64_t expiresUnix() const { return 0; }
};

}  // namespace

bool batchCandidateRequestValid(const batchCandidateRequestWire& r) {
  return r.format == batchCandidateRequestFormat && r.version == 1 && lowerHex(r.operationId, 32) &&
         lowerHex(r.sourceSHA256, 64) && r.strategy == "replace_all_supported_records" &&
         r.missingAttributes == "preserve_matching_target_unrepresented_attributes" &&
         r.confirmManagedCandidateReplace && r.confirmEncryptedBackup;
}

void batchCandidateTargetBinding::clear() {
  for (std::string* s : {&target.profileId, &target.updatedAt, &target.browserVersion,
                         &target.cookieSHA256, &configSHA256, &browserProduct, &directory,
                         &executable, &executableSHA256, &treeSHA256, &snapshotId, &snapshotSource,
                         &manifestSHA256, &archiveSHA256, &backupTreeSHA256, &backupCookieSHA256}) {
    // Wiped before the reset below, since assigning an empty value does not promise to overwrite
    // the old characters.
    wipeText(*s);
  }
  *this = {};
}

void batchCandidateBindingWire::clear() {
  if (!source.empty()) secureWipe(source.data(), source.size());
  for (batchCandidateTargetBinding& t : targets) t.clear();
  wipeText(root);
  wipeText(sourceName);
  wipeText(request.operationId);
  wipeText(request.sourceSHA256);
  *this = {};
}

bool batchCandidateBindingValid(const Context& ctx, int64_t now,
                                const batchCandidateBindingWire& b) {
  // The upper bound leaves room for the window: the tests accept 253402300679, whose 120 s window
  // ends at 253402300799, the last second of year 9999, and refuse one second more.
  if (ctx.done() || now < 1 || now > batchLastBindingUnix) return false;
  if (!currentCookieCleanAbsolutePath(b.root)) return false;
  if (!batchCandidateRequestValid(b.request)) return false;
  if (batchCookieSourceSHA(std::span<const uint8_t>(b.source)) != b.request.sourceSHA256)
    return false;
  auto parsed = parseBatchCookieContainer(ctx, b.containerFormat, b.sourceName,
                                          std::span<const uint8_t>(b.source), now);
  if (!parsed) return false;
  std::vector<batchCookieFile> files = std::move(*parsed);
  struct clearFiles {
    std::vector<batchCookieFile>& f;
    ~clearFiles() { clearBatchCookieFiles(f); }
  } cleared{files};
  // Equal counts are what make b.targets[i] in range in the loop below.
  if (files.empty() || files.size() != b.targets.size()) return false;
  std::set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    const batchCandidateTargetBinding& t = b.targets[i];
    if (t.directory != b.root + "/profiles/" + t.target.profileId + "/user-data") return false;
    if (!currentCookieCleanAbsolutePath(t.executable)) return false;
    // File i belongs to target i, so their sequences must agree, and a profile may appear once
    // only.
    if (files[i].sequence != t.target.sequence || !lowerHex(t.target.profileId, 32) ||
        seen.contains(t.target.profileId))
      return false;
    if (t.target.updatedAt.empty() || !parseBrowserVersion(t.target.browserVersion)) return false;
    if ((t.browserProduct != "chrome" && t.browserProduct != "edge") || t.dataFormatVersion != 1 ||
        !lowerHex(t.snapshotId, 32) || t.snapshotSource != batchCandidateSnapshotSource)
      return false;
    // These equalities also cover the format of both backup digests: the loop below checks only
    // the originals they equal.
    if (t.backupTreeSHA256 != t.treeSHA256 || t.backupCookieSHA256 != t.target.cookieSHA256)
      return false;
    for (const std::string* d : {&t.target.cookieSHA256, &t.configSHA256, &t.executableSHA256,
                                 &t.treeSHA256, &t.manifestSHA256, &t.archiveSHA256}) {
      if (!lowerHex(*d, 64)) return false;
    }
    seen.insert(t.target.profileId);
  }
  // Parsing and checking take time, so a context that ended meanwhile still turns the answer to
  // no.
  return !ctx.done();
}

Result<std::unique_ptr<batchCandidatePermit>> sealBatchCandidateContract(
    const Context* ctx, RuntimeAuthority* manager, int64_t issuedUnix,
    const batchCandidateBindingWire& binding) {
  return sealBatchDocument(batchCandidateContractKind, ctx, manager, issuedUnix,
                           candidateBindingView{binding});
}

Result<batchCandidateOpened> openBatchCandidateContract(const Context& ctx,
                                                        std::span<const uint8_t> sealed,
                                                        std::string_view permitId, int64_t nowUnix,
                                                        const batchCandidateBindingWire& expected) {
  auto opened = openBatchDocument(batchCandidateContractKind, ctx, sealed, permitId, nowUnix,
                                  candidateBindingView{expected});
  if (!opened) return fail(opened.error());
  batchCandidateOpened out;
  out.binding = std::move(opened->binding);
  out.expiresUnix = opened->expiresUnix;
  return out;
}

}  // namespace halvestra
