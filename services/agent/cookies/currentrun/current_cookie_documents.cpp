/*
 * Checks the JSON bodies of start, read and stop requests and turns the first two into records
 * that can be taken once. A run's exact facts become a binding, which is sealed together with an
 * expiry into an encrypted permit. Opening that permit later demands the same id, a current time
 * inside its window and a binding equal to the one the caller expects. Permits and request records
 * each guard their state with a mutex and empty themselves when taken. Parsing, sealing, opening
 * and taking a permit all fail with one and the same error, so a reply does not tell which rule
 * was broken.
 */
#include "cookies/currentrun/current_cookie_documents.h"

#include <chrono>
#include <filesystem>

#include "browsers/browser_trust.h"
#include "core/ids.h"
#include "cookies/documents/cookie_records.h"
#include "core/strict_json.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {


// Looking at single bytes is enough because every byte of a multi-byte UTF-8 character is 0x80 or
// above, so no part of one can be mistaken for a control character. Empty text passes; callers
// that need content check for that themselves.
bool noControlUtf8(std::string_view text) {
  if (!json::isValidUtf8(text)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Uppercase digits are refused, so a digest has one accepted spelling and bindings can be compared
// as plain text.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Strict check, typed decoding, the document's own rules, and a re-encoding that fits the limit.
template <class W>
Result<W> parseDocument(std::string_view body, std::initializer_list<std::string_view> members,
                        bool (*valid)(const W&)) {
  // The strict check comes first, so the size limit and the member list are enforced on the raw
  // text before anything is parsed or decoded.
  if (!cookieTaskV2JSONValid(body, currentCookieDocumentLimit, members)) return refuseCurrentCookie();
  auto value = json::parse(body);
  if (!value) return refuseCurrentCookie();
  W wire;
  if (auto decoded = json::decodeInto(*value, wire); !decoded) return refuseCurrentCookie();
  if (!valid(wire)) return refuseCurrentCookie();
  // The encoded form can differ in length from the body that was received, so the limit is applied
  // to it as well.
  std::string encoded = json::write(json::toValue(wire));
  const bool fits = encoded.size() <= currentCookieDocumentLimit;
  // Wiped before the result is looked at, so that the refused and the accepted path both leave no
  // encoded copy behind.
  wipeText(encoded);
  if (!fits) return refuseCurrentCookie();
  return wire;
}

bool stopValid(const currentCookieStopWire& w) {
  return w.format == currentCookieStopFormat && w.version == 1 && currentCookieIdentifier(w.agentInstanceId) &&
         currentCookieIdentifier(w.capabilityId) && currentCookieIdentifier(w.runId);
}

// The wire forms that exist only inside the sealed permit.
struct runBindingWire {
  // The fields list below drives both encoding and decoding. Opening a permit compares its text
  // with a fresh encoding, so renaming, adding or removing a member here makes permits sealed
  // earlier impossible to open.
  std::string profileId, updatedAt, browserId, browserVersion, runId, operationId, directory;
  int64_t pid = 0;
  uint64_t processHandle = 0, jobHandle = 0, readHandle = 0, writeHandle = 0;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("updatedAt", updatedAt);
    f("browserId", browserId);
    f("browserVersion", browserVersion);
    f("runId", runId);
    f("operationId", operationId);
    f("directory", directory);
    f("pid", pid);
    f("processHandle", processHandle);
    f("jobHandle", jobHandle);
    f("readHandle", readHandle);
    f("writeHandle", writeHandle);
  }
};

struct bindingWire {
  std::string agentInstanceId, capabilityId, configSHA256, browserExecutable, browserExecutableSHA256;
  int64_t dataFormatVersion = 0;
  std::string mode;
  runBindingWire runBinding;

  template <class F>
  void fields(F&& f) {
    f("agentInstanceId", agentInstanceId);
    f("capabilityId", capabilityId);
    f("configSHA256", configSHA256);
    f("browserExecutable", browserExecutable);
    f("browserExecutableSHA256", browserExecutableSHA256);
    f("dataFormatVersion", dataFormatVersion);
    f("mode", mode);
    f("runBinding", runBinding);
  }
};

struct envelopeWire {
  std::string format;
  int64_t version = 0;
  std::string scope;
  std::string permitId;
  int64_t issuedUnix = 0;
  int64_t expiresUnix = 0;
  bool confirmControlledStart = false;
  bool confirmReadOnly = false;
  bindingWire binding;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f("permitId", permitId);
    f("issuedUnix", issuedUnix);
    f("expiresUnix", expiresUnix);
    f("confirmControlledStart", confirmControlledStart);
    f("confirmReadOnly", confirmReadOnly);
    f("binding", binding);
  }
};

// The initialisers are matched by position, and most neighbours are strings, so two swapped
// entries would still compile. The order must follow the wire structs' declarations and be
// mirrored in fromWire; if only one of the two changes, the reopened binding no longer equals the
// expected one and the permit is refused.
bindingWire toWire(const currentCookiePublicBinding& b) {
  const liveCookieReadBinding& r = b.run;
  return bindingWire{b.agentInstanceID,
                     b.capabilityID,
                     b.configSHA256,
                     b.executable,
                     b.executableSHA256,
                     b.dataFormatVersion,
                     b.mode,
                     runBindingWire{r.profileID, r.updatedAt, r.browserID, r.browserVersion, r.runID, r.operationID,
                                    r.directory, r.pid, r.process, r.job, r.read, r.write}};
}

currentCookiePublicBinding fromWire(const bindingWire& w) {
  const runBindingWire& r = w.runBinding;
  return currentCookiePublicBinding{w.agentInstanceId,
                                    w.capabilityId,
                                    w.configSHA256,
                                    w.browserExecutable,
                                    w.browserExecutableSHA256,
                                    w.dataFormatVersion,
                                    w.mode,
                                    liveCookieReadBinding{r.profileId, r.updatedAt, r.browserId, r.browserVersion,
                                                          r.runId, r.operationId, r.directory, r.pid, r.processHandle,
                                                          r.jobHandle, r.readHandle, r.writeHandle}};
}

}  // namespace

// The bytes are overwritten before clear(), which by itself only sets the size to zero and leaves
// the contents in the buffer. The capacity is kept; a caller that wants the memory released must
// shrink the vector.
void wipeBytes(std::vector<uint8_t>& b) {
  if (!b.empty()) secureWipe(b.data(), b.size());
  b.clear();
}

apiError currentCookieContractInvalid() {
  return apiError{422, "current_cookie_public_contract_invalid", "当前运行只读请求或权限无效，请重新明确确认"};
}
std::unexpected<Error> refuseCurrentCookie() { return fail(currentCookieContractInvalid()); }

bool currentCookieIdentifier(std::string_view text) { return isID(text); }

// The stamp is treated as opaque text of 1 to 64 bytes and is not parsed as a date. Later checks
// compare it for equality, so two spellings of the same moment count as different.
bool currentCookieUpdatedAtValid(std::string_view text) {
  return !text.empty() && text.size() <= 64 && noControlUtf8(text);
}

bool currentCookiePublicVersionValid(std::string_view expectedUpdatedAt, std::string_view browserVersion) {
  return currentCookieUpdatedAtValid(expectedUpdatedAt) && parseBrowserVersion(browserVersion).has_value();
}

// Accepts a path only in its one normal spelling, so that equal text can stand for the same path.
// The work is purely lexical: the disk is not consulted, and symbolic links are not resolved.
bool currentCookieCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() != '/' || !noControlUtf8(path)) return false;
  // Normalising keeps a trailing slash, so the slash is stripped before the comparison. "/a/"
  // becomes "/a" and "/a/../b" becomes "/b"; both differ from their input and are refused, while
  // "/" stays as it is and passes.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned == path;
}

// Both confirmations must be true; a request that leaves either of them false is refused like a
// malformed one.
bool currentCookiePublicStartValid(const currentCookiePublicStartWire& w) {
  return w.format == currentCookieStartFormat && w.version == 1 && w.mode == "configured" &&
         w.confirmControlledStart && w.confirmReadOnly && currentCookieIdentifier(w.profileId) &&
         currentCookiePublicVersionValid(w.expectedUpdatedAt, w.expectedBrowserVersion);
}

bool currentCookiePublicReadValid(const currentCookiePublicReadWire& w) {
  return w.format == currentCookieReadFormat && w.version == 1 && w.confirmReadOnly &&
         currentCookieIdentifier(w.agentInstanceId) && currentCookieIdentifier(w.capabilityId) &&
         currentCookieIdentifier(w.permitId) && currentCookieIdentifier(w.profileId) &&
         currentCookieIdentifier(w.runId) && currentCookieIdentifier(w.operationId) &&
         currentCookiePublicVersionValid(w.expectedUpdatedAt, w.expectedBrowserVersion);
}

// Zero counts as absent for the process, the job and both pipe descriptors, so a pipe end numbered
// 0 is refused. The read and write ends must also be two different descriptors.
bool liveCookieReadBindingValid(const liveCookieReadBinding& b) {
  return currentCookieIdentifier(b.profileID) && currentCookieIdentifier(b.runID) &&
         currentCookieIdentifier(b.operationID) && currentCookieUpdatedAtValid(b.updatedAt) &&
         (b.browserID == "chrome" || b.browserID == "edge") && b.pid > 0 && b.process != 0 && b.job != 0 &&
         b.read != 0 && b.write != 0 && b.read != b.write && currentCookieCleanAbsolutePath(b.directory) &&
         parseBrowserVersion(b.browserVersion).has_value();
}

// Used on both sides of a permit: before sealing, on the binding to be sealed, and before opening,
// on the binding the caller expects.
bool currentCookiePublicBindingValid(const currentCookiePublicBinding& b) {
  return currentCookieIdentifier(b.agentInstanceID) && currentCookieIdentifier(b.capabilityID) &&
         lowerHex64(b.configSHA256) && lowerHex64(b.executableSHA256) && b.dataFormatVersion == 1 &&
         b.mode == "configured" && currentCookieCleanAbsolutePath(b.executable) && liveCookieReadBindingValid(b.run);
}

// ---- Request records ---------------------------------------------------------------------------

std::pair<currentCookiePublicStartWire, bool> currentCookiePublicStartRequest::take() {
  std::lock_guard lock(mu_);
  if (consumed_) return {currentCookiePublicStartWire{}, false};
  // Judged before the move below, which leaves the stored strings without dependable contents. The
  // wire is handed back even when it is invalid, so the caller must look at the flag; a second
  // call gets an empty wire and false.
  const bool valid = currentCookiePublicStartValid(wire_);
  currentCookiePublicStartWire out = std::move(wire_);
  wire_ = {};
  consumed_ = true;
  return {std::move(out), valid};
}

bool currentCookiePublicReadRequest::take(std::string_view permitId, const currentCookiePublicBinding& binding) {
  std::lock_guard lock(mu_);
  if (consumed_) return false;
  // Consumed before anything is compared: a read request that does not match the permit or the
  // binding is spent too, and cannot be tried again against another one.
  consumed_ = true;
  currentCookiePublicReadWire w = std::move(wire_);
  wire_ = {};
  const liveCookieReadBinding& run = binding.run;
  return currentCookiePublicReadValid(w) && currentCookiePublicBindingValid(binding) && w.permitId == permitId &&
         w.agentInstanceId == binding.agentInstanceID && w.capabilityId == binding.capabilityID &&
         w.profileId == run.profileID && w.runId == run.runID && w.operationId == run.operationID &&
         w.expectedUpdatedAt == run.updatedAt && w.expectedBrowserVersion == run.browserVersion;
}

// Returns a copy and leaves the request usable. After take() the copy is empty and the flag is
// true.
std::pair<currentCookiePublicReadWire, bool> currentCookiePublicReadRequest::peek() {
  std::lock_guard lock(mu_);
  return {wire_, consumed_};
}

Result<std::unique_ptr<currentCookiePublicStartRequest>> parseCurrentCookiePublicStartRequest(std::string_view body) {
  auto wire = parseDocument<currentCookiePublicStartWire>(
      body,
      {"format", "version", "profileId", "expectedUpdatedAt", "expectedBrowserVersion", "mode",
       "confirmControlledStart", "confirmReadOnly"},
      currentCookiePublicStartValid);
  if (!wire) return fail(wire.error());
  return std::make_unique<currentCookiePublicStartRequest>(std::move(*wire));
}

Result<std::unique_ptr<currentCookiePublicReadRequest>> parseCurrentCookiePublicReadRequest(std::string_view body) {
  auto wire = parseDocument<currentCookiePublicReadWire>(
      body,
      {"format", "version", "agentInstanceId", "capabilityId", "permitId", "profileId", "runId", "expectedUpdatedAt",
       "expectedBrowserVersion", "operationId", "confirmReadOnly"},
      currentCookiePublicReadValid);
  if (!wire) return fail(wire.error());
  return std::make_unique<currentCookiePublicReadRequest>(std::move(*wire));
}

// Returns the plain wire rather than a single-use record, so nothing here prevents the same stop
// from being applied twice.
Result<currentCookieStopWire> parseCurrentCookieStop(std::string_view body) {
  return parseDocument<currentCookieStopWire>(body, {"format", "version", "agentInstanceId", "capabilityId", "runId"},
                                              stopValid);
}

// ---- Permit ------------------------------------------------------------------------------------

std::string currentCookiePermitEnvelopeText(std::string_view permitId, int64_t issuedUnix, int64_t expiresUnix,
                                            const currentCookiePublicBinding& b) {
  // Positional like toWire. Both confirmations are written as constant true, so the caller has to
  // have checked them first, as the sealing function does. The result is the permit's plain text,
  // which the caller must wipe.
  envelopeWire e{std::string(currentCookiePermitFormat),
                 1,
                 std::string(currentCookiePermitScope),
                 std::string(permitId),
                 issuedUnix,
                 expiresUnix,
                 true,
                 true,
                 toWire(b)};
  return json::write(json::toValue(e));
}

Result<std::unique_ptr<currentCookiePublicPermit>> sealCurrentCookiePublicBindingAt(
    bool confirmControlledStart, bool confirmReadOnly, const currentCookiePublicBinding& b, int64_t issuedUnix) {
  // Refused before an id is drawn or any plain text exists, so this path has nothing to clean up.
  if (!confirmControlledStart || !confirmReadOnly || !currentCookiePublicBindingValid(b)) return refuseCurrentCookie();
  const std::string id = newID();
  std::string plain = currentCookiePermitEnvelopeText(id, issuedUnix, issuedUnix + currentCookiePermitSeconds, b);
  if (plain.size() > currentCookieDocumentLimit) {
    wipeText(plain);
    return refuseCurrentCookie();
  }
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  // Wiped before the outcome of the encryption is examined, so the plain text is gone on failure
  // as well.
  wipeText(plain);
  if (!sealed) return refuseCurrentCookie();
  // The same limit is applied when a permit is opened; a larger one could be issued but not used.
  if (sealed->size() > currentCookieSealedLimit) {
    wipeBytes(*sealed);
    return refuseCurrentCookie();
  }
  return std::make_unique<currentCookiePublicPermit>(id, b, std::move(*sealed));
}

Result<std::unique_ptr<currentCookiePublicPermit>> sealCurrentCookiePublicBinding(bool confirmControlledStart,
                                                                                  bool confirmReadOnly,
                                                                                  const currentCookiePublicBinding& b) {
  return sealCurrentCookiePublicBindingAt(confirmControlledStart, confirmReadOnly, b, currentCookieUnixSeconds());
}

// Checks run from the outside in: the arguments, decryption, the strict JSON form, the exact
// encoding, the envelope's own claims, and last the binding. The caller supplies the time, and the
// binding must be built from its present view of the run, because the sealed one is only compared
// with it.
Result<openedCurrentCookiePermit> openCurrentCookiePublicBinding(std::span<const uint8_t> sealed,
                                                                 std::string_view permitId, int64_t nowUnix,
                                                                 const currentCookiePublicBinding& expected) {
  if (!currentCookieIdentifier(permitId) || !currentCookiePublicBindingValid(expected) || nowUnix <= 0 ||
      sealed.empty() || sealed.size() > currentCookieSealedLimit) {
    return refuseCurrentCookie();
  }
  auto plain = secretstore::Unprotect(sealed);
  if (!plain) return refuseCurrentCookie();
  // A view into the decrypted buffer, valid only while plain lives; nothing returned from here may
  // refer to it.
  const std::string_view text = plain->view();
  if (!cookieTaskV2JSONValid(text, currentCookieDocumentLimit,
                             {"format", "version", "scope", "permitId", "issuedUnix", "expiresUnix",
                              "confirmControlledStart", "confirmReadOnly", "binding"})) {
    return refuseCurrentCookie();
  }
  auto value = json::parse(text);
  if (!value) return refuseCurrentCookie();
  envelopeWire e;
  if (!json::decodeInto(*value, e)) return refuseCurrentCookie();
  // Encoding the decoded envelope again must reproduce the text byte for byte. Whatever decoding
  // dropped or changed, including inside the nested binding, shows up here as a difference.
  std::string again = json::write(json::toValue(e));
  const bool exact = again == text;
  wipeText(again);
  if (!exact) return refuseCurrentCookie();
  // The window includes its start and excludes its end. With an issue time of 1000 and a lifetime
  // of S seconds, times 1000 to 999 + S pass and 1000 + S is refused. A clock set back to 999 is
  // refused too, and so is an envelope whose span is not exactly the fixed lifetime.
  if (e.format != currentCookiePermitFormat || e.version != 1 || e.scope != currentCookiePermitScope ||
      e.permitId != permitId || !e.confirmControlledStart || !e.confirmReadOnly || e.issuedUnix <= 0 ||
      nowUnix < e.issuedUnix || e.expiresUnix - e.issuedUnix != currentCookiePermitSeconds ||
      nowUnix >= e.expiresUnix) {
    return refuseCurrentCookie();
  }
  currentCookiePublicBinding opened = fromWire(e.binding);
  if (!(opened == expected)) return refuseCurrentCookie();
  return openedCurrentCookiePermit{e.expiresUnix, std::move(opened)};
}

// The caller holds mu_. The cipher is wiped before its memory is given up, as the released buffer
// could no longer be reached. Calling this again on a retired permit does no harm.
void currentCookiePublicPermit::retireLocked() {
  wipeBytes(cipher_);
  cipher_.shrink_to_fit();
  id_.clear();
  binding_ = {};
  consumed_ = true;
}

Result<currentCookiePublicPermit::taken> currentCookiePublicPermit::take(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Starts as a refusal and is replaced only when the permit is unused and the context still live.
  // The contents must be picked up before retireLocked empties them. Retirement follows in either
  // case, so a take with a cancelled context also spends the permit.
  Result<taken> out = refuseCurrentCookie();
  if (!consumed_ && !cipher_.empty() && !ctx.done()) out = taken{id_, cipher_, binding_};
  retireLocked();
  return out;
}

void currentCookiePublicPermit::discard() {
  std::lock_guard lock(mu_);
  retireLocked();
}

// Empty once the permit has been taken or discarded.
std::string currentCookiePublicPermit::id() {
  std::lock_guard lock(mu_);
  return id_;
}

// Hands out a copy of the sealed bytes without spending the permit, and only to a caller that
// already knows its id and its exact binding.
std::optional<std::vector<uint8_t>> currentCookiePublicPermit::inspect(std::string_view id,
                                                                       const currentCookiePublicBinding& binding) {
  std::lock_guard lock(mu_);
  if (consumed_ || cipher_.empty() || id_ != id || !(binding_ == binding)) return std::nullopt;
  return cipher_;
}

// ---- Replies -----------------------------------------------------------------------------------

json::Value currentCookiePublicPreview::toJson() const {
  json::Value v = json::Value::object();
  v.set("agentInstanceId", agentInstanceId);
  v.set("capabilityId", capabilityId);
  v.set("format", format);
  v.set("version", version);
  v.set("source", source);
  v.set("profileId", profileId);
  v.set("runId", runId);
  v.set("operationId", operationId);
  v.set("profileUpdatedAt", profileUpdatedAt);
  v.set("browserId", browserId);
  v.set("browserVersion", browserVersion);
  v.set("checkedAtUnixMilli", checkedAtUnixMilli);
  v.set("readAvailable", readAvailable);
  // The permit members appear in receipts only; in other formats they are left out rather than
  // sent empty.
  if (format == currentCookieReceiptFormat) {
    v.set("permitId", permitId);
    v.set("permitExpiresUnix", permitExpiresUnix);
  }
  return v;
}

// Copies only the identifying facts. The process id, descriptors, directory, executable path and
// digests of the binding stay out of the reply, and the members not set here keep their defaults.
currentCookiePublicPreview currentCookieSourcePreview(const currentCookiePublicBinding& b, int64_t checkedAtUnixMilli) {
  currentCookiePublicPreview p;
  p.agentInstanceId = b.agentInstanceID;
  p.capabilityId = b.capabilityID;
  p.format = std::string(currentCookiePreviewFormat);
  p.profileId = b.run.profileID;
  p.runId = b.run.runID;
  p.operationId = b.run.operationID;
  p.profileUpdatedAt = b.run.updatedAt;
  p.browserId = b.run.browserID;
  p.browserVersion = b.run.browserVersion;
  p.checkedAtUnixMilli = checkedAtUnixMilli;
  return p;
}

// Wall-clock time, so adjusting the system clock shifts a permit's window. Fractions are cut off:
// a permit sealed at 1000.9 is stamped 1000 and therefore ends 0.9 seconds short of its full
// lifetime.
int64_t currentCookieUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t currentCookieUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halvestra
