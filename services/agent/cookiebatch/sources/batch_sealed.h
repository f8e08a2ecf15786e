// Sealed batch documents and the one-shot permit objects that carry them.
//
// A step that establishes what may be done writes it into a document bound to that content and
// to a 120-second window, sealed for the current user; the step that exercises the authority
// takes the permit once and opens the taken bytes under every check before it acts. The kinds
// differ only in data (the table below): format, scope, identifier member, caps, error, and the
// extra conditions of sealing and taking. Each kind has exactly one error, used for every
// refusal whatever the cause.
//
// A binding type B used with the engine provides:
//   typename B::Wire              the wire twin: a JSON record with fields(), ==, clear()
//   B::Wire wire() const          a private copy in wire form
//   const std::string& bindingRoot() const
//   bool valid(const Context&, int64_t nowUnix) const   the kind's binding check
//   int64_t createdUnix() const, int64_t expiresUnix() const   0 where the binding has no times
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime_authority.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "internal/base/codec.h"
#include "internal/base/context.h"
#include "internal/base/digest.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

// The secret store seals at most this much plaintext, whatever a kind's plain cap says.
inline constexpr size_t batchSealLimit = 1048576;
inline constexpr int64_t batchWindowSeconds = 120;
inline constexpr int64_t batchLastBindingUnix = 253402300679;  // 120 s before 9999-12-31T23:59:59Z

// Context markers of the batch workers of original-tree recovery and gate disposition; a gate
// creation permit is never sealed from inside such a worker.
extern const char batchGateTaskContextKey;
extern const char batchRecoveryTaskContextKey;

// The extra conditions of sealing, taking and retiring of a kind.
enum class batchSealRules {
  // A Manager, a context, no cookie task marker; take needs an unretired, unemptied permit.
  Contract,
  // A Manager and a live context; take is given the time, owner set and unretired.
  Public,
  // An open Manager, a context, no cookie task marker; checked again after sealing and at take.
  Intent,
  // As Intent, with the gate owner test and the gate and recovery task markers too.
  GateCreate,
};

// How an open judges the document's times against the opening time.
enum class batchTimeRule { Contract, Publication, Intent };

struct batchSealedKind {
  std::string_view format;
  std::string_view scope;
  std::string_view identifier;
  size_t plainCap;
  size_t sealedCap;  // 0: only the secret store's bound
  std::string_view code;
  std::string_view message;
  batchSealRules rules;
  batchTimeRule time;
  bool expiresAfterIssue;  // expiresUnix = issuedUnix + 120, else the binding's
  bool publicMembers;      // agentInstanceId and sourceCapabilityId after the identifier
  bool retires;            // the permit has a retired flag
};

extern const batchSealedKind batchCandidateContractKind;
extern const batchSealedKind batchPublicationPublicPermitKind;
extern const batchSealedKind batchPublicationContractKind;
extern const batchSealedKind batchRecoveryIntentKind;
extern const batchSealedKind batchRecoveryGateIntentKind;
extern const batchSealedKind batchRecoveryCreatePermitKind;
extern const batchSealedKind batchGateCreatePermitKind;
// Every kind of the family, in the order above.
std::span<const batchSealedKind* const> batchSealedKinds();

// The kind's single error: 422 with its code and message.
Error batchKindError(const batchSealedKind& kind);

// The length of the canonical text of the value, counted without building it; empty when the
// value cannot be written canonically (a text that is not UTF-8).
std::optional<size_t> batchCanonicalLength(const json::Value& v);
// The canonical text every seal and open of the family writes; empty when it cannot be written.
std::optional<std::string> batchCanonicalText(const json::Value& v);

// The lowercase hexadecimal SHA-256 of a value's canonical JSON (maps in key order), or the
// empty text when the value cannot be encoded.
template <class T>
std::string batchPublicationDigest(const T& value) {
  json::Value v = json::toValue(value);
  auto text = batchCanonicalText(v);
  if (!text) return "";
  auto d = sha256(*text);
  secureWipe(text->data(), text->size());
  return hexEncode(std::span<const uint8_t>(d));
}

// What a take hands out: the identifier and a private copy of the sealed bytes.
struct batchTaken : batchRedacting {
  std::string id;
  SecureBuffer cipher;
};

// One sealed document in memory, taken at most once.
class batchPermit : public batchRedacting {
 public:
  batchPermit(const batchPermit&) = delete;
  batchPermit& operator=(const batchPermit&) = delete;
  ~batchPermit();

  const batchSealedKind& kind() const { return *kind_; }
  // The sealer's Manager alone takes the permit, once, before its window ends; a take by anyone
  // else leaves it as it was, every other take retires it. Kinds other than the public permit
  // read the wall clock themselves.
  Result<batchTaken> take(const Context& ctx, const RuntimeAuthority& manager);
  // The public permit's take, at the caller's time.
  Result<batchTaken> take(const RuntimeAuthority& manager, const Context& ctx, int64_t nowUnix);
  // After it the permit can no longer be taken; a missing permit is nothing to do.
  static void discard(batchPermit* permit);
  // Wipes the sealed bytes and clears what the kind's retirement clears; mu is held.
  void retireLocked();

 private:
  friend Result<std::unique_ptr<batchPermit>> batchSealEncoded(const batchSealedKind&, const Context&,
                                                               RuntimeAuthority&, json::Value,
                                                               const std::function<bool()>&);
  explicit batchPermit(const batchSealedKind& kind) : kind_(&kind), self_(this) {}
  Result<batchTaken> takeAt(const Context& ctx, const RuntimeAuthority& manager, int64_t nowUnix);

  const batchSealedKind* kind_;
  std::mutex mu_;
  const batchPermit* self_;
  RuntimeAuthority* owner_ = nullptr;
  std::optional<Context> ctx_;
  std::string id_;
  SecureBuffer cipher_;
  int64_t expires_ = 0;
  // The window again on the steady clock, so that a wall clock set back cannot reopen it.
  std::chrono::steady_clock::time_point deadline_{};
  bool retired_ = false;
};

// Extra members of a seal that only some kinds use.
struct batchSealOptions {
  // The creation permits carry the capability id of their bound request instead of a fresh id.
  std::string identifier;
  // The public permit's copies of the bound request's members.
  std::string agentInstanceId;
  std::string sourceCapabilityId;
  // The gate creation permit: whether the Manager is still its own open gate owner.
  std::function<bool()> gateOwner;
};

// The seal's steps that do not depend on the binding's type. Exposed for the engine's templates.
Result<void> batchSealPreconditions(const batchSealedKind& kind, const Context* ctx, RuntimeAuthority* manager,
                                    std::string_view bindingRoot, const batchSealOptions& opts);
// Measures the document first (nothing above the kind's plain cap or the secret store's bound
// reaches Protect), then writes, seals and makes the permit.
Result<std::unique_ptr<batchPermit>> batchSealEncoded(const batchSealedKind& kind, const Context& ctx,
                                                     RuntimeAuthority& manager, json::Value document,
                                                     const std::function<bool()>& gateOwner);
// The part of an open that reads no binding: the sealed length, Unprotect and the strict JSON
// check.
Result<SecureBuffer> batchOpenPlaintext(const batchSealedKind& kind, std::span<const uint8_t> sealed);
bool batchTimeRuleHolds(const batchSealedKind& kind, int64_t issued, int64_t expires, int64_t now,
                        int64_t boundCreated, int64_t boundExpires);
bool batchIdentifierForm(std::string_view id);
int64_t batchUnixNow();
// A fresh document identifier.
std::string newBatchIdentifier();

// The document as sealed: the kind's seven members (nine for the public permit).
template <class Wire>
struct batchSealedDocument {
  const batchSealedKind* kind = nullptr;
  std::string format;
  int64_t version = 0;
  std::string scope;
  std::string id;
  std::string agentInstanceId;
  std::string sourceCapabilityId;
  int64_t issuedUnix = 0;
  int64_t expiresUnix = 0;
  Wire binding;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("scope", scope);
    f(kind->identifier, id);
    if (kind->publicMembers) {
      f("agentInstanceId", agentInstanceId);
      f("sourceCapabilityId", sourceCapabilityId);
    }
    f("issuedUnix", issuedUnix);
    f("expiresUnix", expiresUnix);
    f("binding", binding);
  }
};

template <class Wire>
struct batchOpened : batchRedacting {
  Wire binding;
  int64_t expiresUnix = 0;
};

void wipeBatchJson(json::Value& v);

template <class Binding>
Result<std::unique_ptr<batchPermit>> sealBatchDocument(const batchSealedKind& kind, const Context* ctx,
                                                       RuntimeAuthority* manager, int64_t issuedUnix,
                                                       const Binding& binding, const batchSealOptions& opts = {}) {
  if (auto pre = batchSealPreconditions(kind, ctx, manager, binding.bindingRoot(), opts); !pre) return fail(pre.error());
  if (!binding.valid(*ctx, issuedUnix)) return fail(batchKindError(kind));
  batchSealedDocument<typename Binding::Wire> doc;
  doc.kind = &kind;
  doc.binding = binding.wire();
  doc.format = std::string(kind.format);
  doc.version = 1;
  doc.scope = std::string(kind.scope);
  doc.id = opts.identifier.empty() ? newBatchIdentifier() : opts.identifier;
  doc.agentInstanceId = opts.agentInstanceId;
  doc.sourceCapabilityId = opts.sourceCapabilityId;
  doc.issuedUnix = issuedUnix;
  doc.expiresUnix = kind.expiresAfterIssue ? issuedUnix + batchWindowSeconds : binding.expiresUnix();
  json::Value v = json::toValue(doc);
  doc.binding.clear();
  return batchSealEncoded(kind, *ctx, *manager, std::move(v), opts.gateOwner);
}

template <class Binding>
Result<batchOpened<typename Binding::Wire>> openBatchDocument(const batchSealedKind& kind, const Context& ctx,
                                                              std::span<const uint8_t> sealed, std::string_view id,
                                                              int64_t nowUnix, const Binding& expected,
                                                              std::string_view expectedIdentifier = {}) {
  using Wire = typename Binding::Wire;
  const Error refused = batchKindError(kind);
  if (!batchIdentifierForm(id) || (!expectedIdentifier.empty() && id != expectedIdentifier) ||
      !expected.valid(ctx, nowUnix))
    return fail(refused);
  auto plain = batchOpenPlaintext(kind, sealed);
  if (!plain) return fail(refused);
  auto parsed = json::parse(plain->view());
  if (!parsed) return fail(refused);
  batchSealedDocument<Wire> doc;
  doc.kind = &kind;
  auto decoded = json::decodeInto(*parsed, doc);
  wipeBatchJson(*parsed);
  auto refuse = [&]() -> Result<batchOpened<Wire>> {
    doc.binding.clear();
    return fail(refused);
  };
  if (!decoded) return refuse();
  // Written without measuring first: a text the writer had to alter cannot equal the plaintext.
  json::Value again = json::toValue(doc);
  std::string text;
  text.reserve(plain->size());
  json::writeTo(text, again);
  wipeBatchJson(again);
  const bool same = text == plain->view();
  secureWipe(text.data(), text.size());
  if (!same) return refuse();
  if (doc.format != kind.format || doc.version != 1 || doc.scope != kind.scope || doc.id != id) return refuse();
  if constexpr (requires { doc.binding.request.agentInstanceId; }) {
    if (kind.publicMembers && (doc.agentInstanceId != doc.binding.request.agentInstanceId ||
                               doc.sourceCapabilityId != doc.binding.request.sourceCapabilityId))
      return refuse();
  }
  if (!batchTimeRuleHolds(kind, doc.issuedUnix, doc.expiresUnix, nowUnix, expected.createdUnix(),
                          expected.expiresUnix()))
    return refuse();
  Wire want = expected.wire();
  const bool equal = doc.binding == want;
  want.clear();
  if (!equal || ctx.done()) return refuse();
  batchOpened<Wire> out;
  out.binding = std::move(doc.binding);
  out.expiresUnix = doc.expiresUnix;
  return out;
}

}  // namespace halvestra
