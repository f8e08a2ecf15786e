/*
 * Turns a source's publication binding into a sealed permit and opens sealed bytes back into a
 * binding. The sealing engine sees the binding only through a small view, which supplies the wire
 * form, the root, the window and the validity check. Sealing and opening both go through that
 * view, so the same rules apply at either end. The wire form and the binding are converted field
 * by field, and the copies that carry the container are cleared after use.
 */
#include "cookiebatch/sources/batch_publication_permit.h"

#include <set>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "cookies/documents/cookie_records.h"
#include "core/data_root.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Exact length and lowercase only: a digest in capitals is refused, so equal digests are also
// equal as text.
bool lowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What the engine needs of a binding, over the source's own record.
struct publicBindingView {
  using Wire = batchPublicationPublicBindingWire;
  // Held by reference, so the binding must outlive the view; both callers build the view as a
  // temporary within the engine call.
  const batchPublicationPublicBinding& b;

  Wire wire() const { return batchPublicationPublicWire(b); }
  const std::string& bindingRoot() const { return b.root; }
  bool valid(const Context& ctx, int64_t now) const { return batchPublicationPublicBindingValid(ctx, now, b); }
  int64_t createdUnix() const { return b.createdUnix; }
  int64_t expiresUnix() const { return b.expiresUnix; }
};

}  // namespace

// Moves the members into a binding so that its own clear() does the clearing and the two types
// need no separate logic. The final reset also returns the moved-from members and the times to
// their defaults.
void batchPublicationPublicBindingWire::clear() {
  batchPublicationPublicBinding b;
  b.root = std::move(root);
  b.request = std::move(request);
  b.containerFormat = std::move(containerFormat);
  b.sourceName = std::move(sourceName);
  b.source = std::move(source);
  b.targets = std::move(targets);
  b.clear();
  *this = {};
}

batchPublicationPublicBindingWire batchPublicationPublicWire(const batchPublicationPublicBinding& b) {
  // Filled by position, so the order must follow the member declarations of the wire struct.
  return {b.root, b.request, b.containerFormat, b.sourceName, b.source, b.targets, b.createdUnix, b.expiresUnix};
}

// A member added to the binding must be added here, in the opposite conversion, in fields() and in
// clear(), or it is lost on the way through a permit.
batchPublicationPublicBinding batchPublicationPublicFromWire(const batchPublicationPublicBindingWire& w) {
  batchPublicationPublicBinding b;
  b.root = w.root;
  b.request = w.request;
  b.containerFormat = w.containerFormat;
  b.sourceName = w.sourceName;
  b.source = w.source;
  b.targets = w.targets;
  b.createdUnix = w.createdUnix;
  b.expiresUnix = w.expiresUnix;
  return b;
}

bool batchPublicationPublicBindingValid(const Context& ctx, int64_t now, const batchPublicationPublicBinding& b) {
  if (ctx.done()) return false;
  // The window is half open: created at 1700000000, a binding holds through 1700000119 and fails
  // at 1700000120. The upper limit on the creation time is tested before the window is added to
  // it, which keeps the sum in range.
  if (b.createdUnix < 1 || b.createdUnix > batchLastBindingUnix || b.createdUnix > now || now >= b.expiresUnix ||
      b.expiresUnix != b.createdUnix + batchWindowSeconds)
    return false;
  if (!currentCookieCleanAbsolutePath(b.root)) return false;
  if (!batchPublicationPublicRequestValid(b.request)) return false;
  // The digest is compared before parsing, so only the bytes the request names reach the container
  // parser.
  if (batchCookieSourceSHA(std::span<const uint8_t>(b.source)) != b.request.sourceSHA256) return false;
  auto parsed = parseBatchCookieContainer(ctx, b.containerFormat, b.sourceName, std::span<const uint8_t>(b.source), now);
  if (!parsed) return false;
  std::vector<batchCookieFile> files = std::move(*parsed);
  // Clears the parsed cookie files on each return below, including the refusals inside the loop.
  struct clearFiles {
    std::vector<batchCookieFile>& f;
    ~clearFiles() { clearBatchCookieFiles(f); }
  } cleared{files};
  // Files and targets are paired by index from here on, so the counts must agree before the loop
  // reads both.
  if (files.empty() || files.size() != b.targets.size()) return false;
  std::set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    const batchCookieTarget& t = b.targets[i].target;
    const batchPublicationOriginalBinding& o = b.targets[i].original;
    // The profile id is proven to be 32 hex characters before it is used in the path below, so it
    // cannot contain a separator. A repeated id would point two targets at one directory.
    if (files[i].sequence != t.sequence || !lowerHex(t.profileId, 32) || seen.contains(t.profileId)) return false;
    if (!currentCookiePublicVersionValid(t.updatedAt, t.browserVersion)) return false;
    if (o.directory != b.root + "/profiles/" + t.profileId + "/user-data") return false;
    if (!currentCookieCleanAbsolutePath(o.executable)) return false;
    if ((o.browserProduct != "chrome" && o.browserProduct != "edge") || o.dataFormatVersion != 1 ||
        o.cookieSHA256 != t.cookieSHA256)
      return false;
    for (const std::string* d : {&o.configSHA256, &o.executableSHA256, &o.treeSHA256, &o.cookieSHA256}) {
      if (!lowerHex(*d, 64)) return false;
    }
    seen.insert(t.profileId);
  }
  // Asked again at the end, so a context that ended during the parse gives a refusal.
  return !ctx.done();
}

Result<std::unique_ptr<batchPublicationPublicPermit>> sealBatchPublicationPublicPermit(
    RuntimeAuthority* manager, const Context* ctx, int64_t nowUnix, const batchPublicationPublicBinding& binding) {
  // The ids in the permit's public members come from the request inside the binding, which keeps
  // the two in agreement.
  batchSealOptions opts;
  opts.agentInstanceId = binding.request.agentInstanceId;
  opts.sourceCapabilityId = binding.request.sourceCapabilityId;
  return sealBatchDocument(batchPublicationPublicPermitKind, ctx, manager, nowUnix, publicBindingView{binding}, opts);
}

Result<batchPublicationPublicOpened> openBatchPublicationPublicPermit(std::span<const uint8_t> sealed,
                                                                     std::string_view permitId, int64_t nowUnix,
                                                                     const batchPublicationPublicBinding& expected) {
  // Uses the background context, so opening does not depend on whether the sealer's context is
  // still alive.
  auto opened = openBatchDocument(batchPublicationPublicPermitKind, Context::background(), sealed, permitId, nowUnix,
                                  publicBindingView{expected});
  if (!opened) return fail(opened.error());
  batchPublicationPublicOpened out;
  out.binding = batchPublicationPublicFromWire(opened->binding);
  out.expiresUnix = opened->expiresUnix;
  // The conversion above copied the contents, so the engine's wire copy still holds the container
  // and is cleared here.
  opened->binding.clear();
  return out;
}

}  // namespace halvestra
