/*
 * Holds the table of sealed kinds and the steps of sealing, opening and taking that do not depend
 * on a binding's type. A seal passes the preconditions, is measured, written and protected, and
 * ends as a batchPermit that keeps only the sealed bytes, their id, the owner, the context and the
 * window. A take hands out a copy of those bytes and retires the permit under its mutex; opening
 * them starts with batchOpenPlaintext and later applies the time rule. Plain text and JSON trees
 * are wiped as soon as the next step no longer needs them.
 */
#include "cookiebatch/sources/batch_sealed.h"

#include <array>

#include "cookies/documents/cookie_records.h"
#include "cookies/staging/cookie_staging.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

// Only the addresses of these two serve as context keys; the equal values do not make them the
// same marker.
const char batchGateTaskContextKey = 0;
const char batchRecoveryTaskContextKey = 0;

// The sealed cap is the plain cap plus 65,536 bytes, as in each kind here with a sealed cap of its
// own. When sealing, batchSealLimit is the lower bound and decides; the plain cap is what an open
// applies.
const batchSealedKind batchCandidateContractKind{
    "halvestra.cookie-batch-candidate-permit", "internal_cookie_batch_managed_candidate", "permitId", 31457280,
    31522816, "cookie_batch_candidate_contract_invalid", "批量受管候选来源、策略或权限合同无效；未取得原环境写入资格",
    batchSealRules::Contract, batchTimeRule::Contract, true, false, true};
// The only kind with the two public members. Its expiry is the binding's, and a sealed cap of 0
// makes the open fall back on the secret store's bound.
const batchSealedKind batchPublicationPublicPermitKind{
    "halvestra.local-cookie-batch-publication-permit", "local_api_cookie_batch_publication", "permitId", 31457280, 0,
    "cookie_batch_public_contract_invalid", "批量发布来源、归属或事实合同无效；未取得执行资格", batchSealRules::Public,
    batchTimeRule::Publication, false, true, true};
// Seals and takes under the same rules as the candidate contract, but its expiry is copied from
// the binding instead of being issue time plus 120.
const batchSealedKind batchPublicationContractKind{
    "halvestra.cookie-batch-publication-permit", "internal_cookie_batch_original_publication", "permitId", 31457280,
    31522816, "cookie_batch_publication_contract_invalid", "批量发布与逐目标补偿合同无效；未取得原环境执行资格",
    batchSealRules::Contract, batchTimeRule::Publication, false, false, true};
// Has no retired flag: a second take fails because the first one cleared the owner.
const batchSealedKind batchRecoveryIntentKind{
    "halvestra.cookie-batch-recovery-intent", "internal_cookie_batch_recovery_intent", "intentId", 62914560,
    62980096, "cookie_batch_recovery_intent_invalid", "批量发布清理恢复意图无效；请保留原数据、备份与全部目标门禁",
    batchSealRules::Intent, batchTimeRule::Intent, false, false, false};
const batchSealedKind batchRecoveryGateIntentKind{
    "halvestra.cookie-batch-recovery-gate-intent", "internal_cookie_batch_recovery_gate_intent", "intentId",
    95158272, 95223808, "cookie_batch_recovery_gate_intent_invalid",
    "恢复门禁意图完整认证失败；父任务、恢复任务及全部目标持久门禁保持", batchSealRules::Intent, batchTimeRule::Intent,
    false, false, false};
const batchSealedKind batchRecoveryCreatePermitKind{
    "halvestra.local-cookie-batch-original-recovery-permit", "local_api_cookie_batch_original_recovery",
    "capabilityId", 62914560, 62980096, "cookie_batch_recovery_create_invalid",
    "批量原树恢复创建身份无效；原数据、备份与全部目标门禁保持", batchSealRules::Intent, batchTimeRule::Intent, false,
    false, false};
// The only kind under the GateCreate rules, so a seal without a gateOwner function in its options
// is refused.
const batchSealedKind batchGateCreatePermitKind{
    "halvestra.local-cookie-batch-recovery-gate-permit", "local_api_cookie_batch_recovery_gate_resolution",
    "capabilityId", 95289344, 95354880, "cookie_batch_recovery_gate_create_invalid",
    "门禁处置上层身份无效；完整历史、真实部分事实与全部目标门禁保持", batchSealRules::GateCreate,
    batchTimeRule::Intent, false, false, false};

// Filled by hand: a new kind needs an entry here and a larger array size.
std::span<const batchSealedKind* const> batchSealedKinds() {
  static const std::array<const batchSealedKind*, 7> kinds{
      &batchCandidateContractKind,  &batchPublicationPublicPermitKind, &batchPublicationContractKind,
      &batchRecoveryIntentKind,     &batchRecoveryGateIntentKind,      &batchRecoveryCreatePermitKind,
      &batchGateCreatePermitKind};
  return kinds;
}

Error batchKindError(const batchSealedKind& kind) {
  return Error::fromApi(apiError{422, std::string(kind.code), std::string(kind.message)});
}

namespace {

// Bytes the canonical writer gives one text, quotes included; empty for a text that is not UTF-8.
std::optional<size_t> quotedLength(std::string_view s) {
  // Starts with the two quotes. The counts below have to match the canonical writer byte for byte,
  // since the caps are judged by them. The three characters a<" give 2 + 1 + 6 + 2 = 11.
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      const size_t k = json::measureUtf8Sequence(s, i);
      if (k == 0) return std::nullopt;
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are counted as six-byte escapes instead of their
      // three bytes; the mask 0xFE makes one comparison cover both.
      const bool lineBreak = k == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      n += lineBreak ? 6 : k;
      i += k;
      continue;
    }
    switch (u) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 2; break;
      case '<': case '>': case '&': n += 6; break;
      default: n += u < 0x20 ? 6 : 1;
    }
    ++i;
  }
  return n;
}

bool markedBy(const Context& ctx, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (ctx.value(key)) return true;
  }
  return false;
}

bool cookieTaskMarked(const Context& ctx) {
  return markedBy(ctx, {&cookieImportTaskKey, &cookieImportTaskPolicyKey, &cookieRehearsalTaskKey,
                        &cookieRehearsalExpectationKey});
}

// The answer can be out of date once the lock is released, so sealing asks again after Protect and
// a take asks once more.
bool managerOpen(const RuntimeAuthority& m) {
  std::lock_guard lock(m.mu);
  return !m.closing;
}

}  // namespace

// Adds up brackets, separators and contents recursively; one text that is not UTF-8 empties the
// whole result. For example, [1,true] is 2 + 1 + 1 + 4 = 8 and {"a":null} is 2 + 3 + 1 + 4 = 10.
std::optional<size_t> batchCanonicalLength(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return 4;
    case json::Kind::Bool: return v.asBool() ? 4 : 5;
    case json::Kind::Number: return v.numberText().size();
    case json::Kind::String: return quotedLength(v.asString());
    case json::Kind::Array: {
      size_t n = 2 + (v.items().empty() ? 0 : v.items().size() - 1);
      for (const json::Value& item : v.items()) {
        auto k = batchCanonicalLength(item);
        if (!k) return std::nullopt;
        n += *k;
      }
      return n;
    }
    case json::Kind::Object: {
      size_t n = 2 + (v.members().empty() ? 0 : v.members().size() - 1);
      for (const auto& [key, member] : v.members()) {
        auto k = quotedLength(key);
        auto m = batchCanonicalLength(member);
        if (!k || !m) return std::nullopt;
        n += *k + 1 + *m;
      }
      return n;
    }
  }
  return std::nullopt;
}

// The measured length also serves as the reservation, so the string need not grow while it is
// written and leave unwiped pieces of the text behind.
std::optional<std::string> batchCanonicalText(const json::Value& v) {
  auto n = batchCanonicalLength(v);
  if (!n) return std::nullopt;
  std::string out;
  out.reserve(*n);
  json::writeTo(out, v);
  return out;
}

void wipeBatchJson(json::Value& v) { wipeJson(v); }

bool batchIdentifierForm(std::string_view id) { return isID(id); }

std::string newBatchIdentifier() { return newID(); }

int64_t batchUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Runs before the binding is validated, because that step dereferences the context. The binding
// root is compared last, for every kind.
Result<void> batchSealPreconditions(const batchSealedKind& kind, const Context* ctx, RuntimeAuthority* m,
                                    std::string_view bindingRoot, const batchSealOptions& opts) {
  const Error refused = batchKindError(kind);
  if (!m || !ctx) return fail(refused);
  switch (kind.rules) {
    case batchSealRules::Contract:
      if (cookieTaskMarked(*ctx)) return fail(refused);
      break;
    case batchSealRules::Public:
      if (ctx->done()) return fail(refused);
      break;
    case batchSealRules::Intent:
      if (!managerOpen(*m) || cookieTaskMarked(*ctx)) return fail(refused);
      break;
    case batchSealRules::GateCreate:
      // The emptiness test has to precede the call, since calling an empty std::function throws.
      if (!managerOpen(*m) || !opts.gateOwner || !opts.gateOwner() || cookieTaskMarked(*ctx) ||
          markedBy(*ctx, {&batchGateTaskContextKey, &batchRecoveryTaskContextKey}))
        return fail(refused);
      break;
  }
  if (bindingRoot != m->root) return fail(refused);
  return {};
}

Result<std::unique_ptr<batchPermit>> batchSealEncoded(const batchSealedKind& kind, const Context& ctx,
                                                     RuntimeAuthority& m, json::Value document,
                                                     const std::function<bool()>& gateOwner) {
  const Error refused = batchKindError(kind);
  // Measured before anything is written: a document the secret store could not take is the
  // kind's refusal here, never a failure deep inside Protect.
  auto length = batchCanonicalLength(document);
  // Both bounds apply: a candidate document of 2,000,000 bytes is under its plain cap of
  // 31,457,280 but over the store's 1,048,576, so it is refused.
  if (!length || *length > kind.plainCap || *length > batchSealLimit) {
    wipeJson(document);
    return fail(refused);
  }
  std::string text;
  text.reserve(*length);
  json::writeTo(text, document);
  const json::Value* idMember = document.find(kind.identifier);
  const json::Value* expiresMember = document.find("expiresUnix");
  // Copied now because both member pointers lead into the document that is wiped next.
  std::string id = idMember ? idMember->asString() : "";
  const int64_t expires = expiresMember ? expiresMember->asInt64().value_or(0) : 0;
  wipeJson(document);
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Wiped before the result is looked at, so a failed Protect leaves no plain text either.
  secureWipe(text.data(), text.size());
  if (!sealed) return fail(refused);
  SecureBuffer cipher{std::span<const uint8_t>(*sealed)};
  secureWipe(sealed->data(), sealed->size());
  // The manager may have closed or the context ended while Protect ran. The Contract and Public
  // rules ask for no second check.
  const bool checked = kind.rules == batchSealRules::Intent ? !ctx.done() && managerOpen(m)
                       : kind.rules == batchSealRules::GateCreate
                           ? !ctx.done() && managerOpen(m) && gateOwner && gateOwner()
                           : true;
  if (!checked) return fail(refused);
  // The constructor is private and open to this friend, which std::make_unique is not.
  std::unique_ptr<batchPermit> permit(new batchPermit(kind));
  permit->owner_ = &m;
  permit->ctx_ = ctx;
  permit->id_ = std::move(id);
  permit->cipher_ = std::move(cipher);
  permit->expires_ = expires;
  // Turns what is left of the wall-clock window into a steady deadline: expiry 1120 at time 1003
  // leaves 117 seconds. A window already over is clamped to zero, so the take refuses.
  permit->deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(0, expires - batchUnixNow()));
  return permit;
}

Result<SecureBuffer> batchOpenPlaintext(const batchSealedKind& kind, std::span<const uint8_t> sealed) {
  const Error refused = batchKindError(kind);
  const size_t sealedCap = kind.sealedCap ? kind.sealedCap : secretstore::kMaxSealedSize;
  if (sealed.empty() || sealed.size() > sealedCap) return fail(refused);
  auto plain = secretstore::Unprotect(sealed);
  if (!plain) return fail(refused);
  std::string_view text = plain->view();
  const bool publicMembers = kind.publicMembers;
  // Room for the largest set: four names here, two public ones and three at the end. The other
  // kinds fill seven, and only the first n are passed on.
  std::array<std::string_view, 9> names{"format", "version", "scope", kind.identifier};
  size_t n = 4;
  if (publicMembers) {
    names[n++] = "agentInstanceId";
    names[n++] = "sourceCapabilityId";
  }
  names[n++] = "issuedUnix";
  names[n++] = "expiresUnix";
  names[n++] = "binding";
  if (!cookieTaskV2JSONValid(text, kind.plainCap, std::span<const std::string_view>(names.data(), n)))
    return fail(refused);
  return plain;
}

// Contract ignores the bound times: issued 1000 and expiring 1120, it holds at 1119 and fails at
// 1120. Publication takes the binding's expiry and also ends there. Intent has no upper limit on
// now, so a document with matching times still opens after its expiry; the take is what enforces
// the window.
bool batchTimeRuleHolds(const batchSealedKind& kind, int64_t issued, int64_t expires, int64_t now,
                        int64_t boundCreated, int64_t boundExpires) {
  switch (kind.time) {
    case batchTimeRule::Contract:
      return issued > 0 && issued <= now && expires - issued == batchWindowSeconds && now < expires;
    case batchTimeRule::Publication:
      return boundCreated <= issued && issued <= now && issued < expires && expires == boundExpires && now < expires;
    case batchTimeRule::Intent:
      return boundCreated <= issued && issued <= now && expires == boundExpires;
  }
  return false;
}

// A permit that was never taken still has its sealed bytes wiped here.
batchPermit::~batchPermit() {
  std::lock_guard lock(mu_);
  retireLocked();
}

// Clearing the owner is what blocks a later take for every kind, as no manager's address is null.
// May run again on a retired permit, as the destructor does after a take.
void batchPermit::retireLocked() {
  cipher_.wipe();
  owner_ = nullptr;
  ctx_.reset();
  secureWipe(id_.data(), id_.size());
  id_.clear();
  expires_ = 0;
  deadline_ = {};
  if (kind_->rules == batchSealRules::Public) self_ = nullptr;
  if (kind_->retires) retired_ = true;
}

// Locks mu_ itself, so it must not be called with that mutex held.
void batchPermit::discard(batchPermit* permit) {
  if (!permit) return;
  std::lock_guard lock(permit->mu_);
  if (permit->kind_->rules == batchSealRules::Public || permit->self_ == permit) permit->retireLocked();
}

Result<batchTaken> batchPermit::take(const Context& ctx, const RuntimeAuthority& manager) {
  return takeAt(ctx, manager, batchUnixNow());
}

Result<batchTaken> batchPermit::take(const RuntimeAuthority& manager, const Context& ctx, int64_t nowUnix) {
  return takeAt(ctx, manager, nowUnix);
}

Result<batchTaken> batchPermit::takeAt(const Context& ctx, const RuntimeAuthority& manager, int64_t nowUnix) {
  const Error refused = batchKindError(*kind_);
  std::lock_guard lock(mu_);
  // Comes before the guard below, so a take by another manager leaves the permit usable for its
  // owner.
  if (self_ != this || owner_ != &manager) return fail(refused);
  if (kind_->rules == batchSealRules::Public && retired_) return fail(refused);
  // From here on every return retires the permit, success included. Declared after the lock, the
  // guard is destroyed first, so retireLocked still runs with mu_ held.
  struct Retire {
    batchPermit& p;
    ~Retire() { p.retireLocked(); }
  } retire{*this};
  bool extra = true;
  switch (kind_->rules) {
    case batchSealRules::Contract: extra = !retired_ && !cipher_.empty(); break;
    case batchSealRules::Public: break;
    case batchSealRules::Intent:
    // managerOpen locks the manager's mu while mu_ is held, so the lock order is permit first,
    // then manager.
    case batchSealRules::GateCreate: extra = !cipher_.empty() && managerOpen(*owner_); break;
  }
  // Both the taker's context and the one kept from sealing must be live, and both clocks must be
  // inside the window. At the expiry second itself the take is refused.
  if (!extra || ctx.done() || !ctx_ || ctx_->done() || nowUnix >= expires_ ||
      std::chrono::steady_clock::now() >= deadline_)
    return fail(refused);
  batchTaken out;
  out.id = id_;
  // Has to be a copy, because the guard wipes cipher_ on the way out.
  out.cipher = SecureBuffer(cipher_.bytes());
  return out;
}

}  // namespace halvestra
