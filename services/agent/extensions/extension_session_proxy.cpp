/*
 * Reads a profile's stored proxy row, condenses it into facts with a keyed tag, and ties a session
 * to exactly that row. A snapshot is read together with the profile, and is accepted only if its
 * credentials open and its settings are already normalized. The facts go to the client and come
 * back at the start, while the sealed bytes stay in the snapshot. A binding keeps one snapshot,
 * and loadProxy and validate both retake it from the store and compare. adapterReady must store
 * the adapter and the local proxy before validate can hold for a profile with a proxy.
 */
#include "extensions/extension_session_proxy.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "cookies/currentrun/controlled_live_run.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "extensions/extension_session_source.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/proxytunnel/server.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {

// Each failure in this namespace gives the same error, so a caller cannot tell a missing row from
// a changed one or from credentials that do not open.
std::unexpected<Error> refuse() { return fail(extensionSessionError()); }

// 36 ASCII characters and a zero byte: the domain of every configuration tag.
constexpr char kTagDomain[37] = "halvestra-extension-session-proxy-v1";

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The normalized copy of the settings must equal the settings.
bool normalizedUnchanged(const ProxyInput& in) {
  // normalize works on a copy, and the six settings are then compared. A stored value that
  // normalize would alter is refused, so a launch does not run with settings that differ from the
  // row.
  ProxyInput copy = in;
  if (!normalize(copy)) return false;
  return copy.name == in.name && copy.scheme == in.scheme && copy.host == in.host && copy.port == in.port &&
         copy.username == in.username && copy.password == in.password;
}

}  // namespace

void extensionProxySnapshot::clear() {
  // The wipe has to come first: clear() on a vector only drops the size and leaves the old bytes
  // in its buffer.
  if (!protectedBytes.empty()) secureWipe(protectedBytes.data(), protectedBytes.size());
  protectedBytes.clear();
}

// Sealed credentials are compared as stored, without opening them. Resealing the same password
// into different bytes therefore counts as a change.
bool extensionProxySnapshot::equal(const extensionProxySnapshot& o) const {
  const Proxy& a = value;
  const Proxy& b = o.value;
  return a.id == b.id && a.name == b.name && a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
         a.createdAt == b.createdAt && a.updatedAt == b.updatedAt && a.hasCredentials == b.hasCredentials &&
         nullCredentials == o.nullCredentials && protectedBytes == o.protectedBytes;
}

Result<RuntimeProxy> extensionProxySnapshot::runtimeValue() const {
  RuntimeProxy out;
  out.proxy = value;
  if (value.hasCredentials) {
    // The opened text must pass the strict check for its two names within 4096 bytes before it is
    // decoded. The decoded values then go to the result, and value itself keeps its empty username
    // and password.
    auto plain = secretstore::Unprotect(protectedBytes);
    if (!plain) return refuse();
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!cookieTaskV2JSONValid(text, 4096, {"username", "password"})) return refuse();
    if (!decodeProxyCredentials(std::span<const uint8_t>(plain->data(), plain->size()), out.username, out.password)) {
      return refuse();
    }
    // The check of the opened settings sees them only for as long as it runs.
    ProxyInput opened = value;
    opened.username.assign(reinterpret_cast<const char*>(out.username.data()), out.username.size());
    opened.password.assign(reinterpret_cast<const char*>(out.password.data()), out.password.size());
    // The verdict is stored first so that both plain copies are wiped on the refusing path too.
    const bool sound = normalizedUnchanged(opened);
    secureWipe(opened.username.data(), opened.username.size());
    secureWipe(opened.password.data(), opened.password.size());
    if (!sound) return refuse();
  } else if (!normalizedUnchanged(value)) {
    return refuse();
  }
  return out;
}

Result<std::optional<extensionProxySnapshot>> takeExtensionProxySnapshot(Manager& m, const Context& ctx,
                                                                         const Profile& given) {
  // Filled inside the transaction and handed out only if that succeeded. A separate flag records
  // that the profile has no proxy, because an untouched snapshot would not show it.
  extensionProxySnapshot snap;
  bool none = false;
  auto read = m.store.withConnection([&](Database& db) -> Result<void> {
    // One transaction covers both SELECTs, so the profile and its proxy row come from the same
    // state of the database and no edit can fall between them.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return refuse();
    auto profile = getProfileTx(db, given.id);
    // The creation time tells apart a profile made anew under the same id, and the digest catches
    // a configuration that differs although the timestamps agree.
    if (!profile || profile->deletedAt || profile->createdAt != given.createdAt ||
        profile->updatedAt != given.updatedAt || controlledLiveConfigDigest(*profile) != controlledLiveConfigDigest(given)) {
      return refuse();
    }
    if (profile->proxyId.empty()) {
      none = true;
      return tx->commit();
    }
    // The query returns the credentials column as stored (index 7) and its null test (index 8), so
    // that a NULL and an empty value stay distinct.
    const SqlValue args[] = {profile->proxyId};
    auto row = db.queryRow(
        "SELECT id,name,scheme,host,port,created_at,updated_at,credentials,credentials IS NULL FROM proxies WHERE id=?",
        args);
    if (!row || !*row) return refuse();
    const Row& r = **row;
    snap.value.id = textOf(r[0]);
    snap.value.name = textOf(r[1]);
    snap.value.scheme = textOf(r[2]);
    snap.value.host = textOf(r[3]);
    snap.value.port = intOf(r[4]);
    snap.value.createdAt = textOf(r[5]);
    snap.value.updatedAt = textOf(r[6]);
    snap.nullCredentials = intOf(r[8]) != 0;
    snap.value.hasCredentials = !snap.nullCredentials;
    // SQLite may hold the column as a blob or as text, and both give the same raw bytes. Any other
    // stored type leaves the bytes empty, which the check below refuses because the column was not
    // NULL.
    if (const Blob* b = std::get_if<Blob>(&r[7])) {
      snap.protectedBytes = *b;
    } else if (const std::string* s = std::get_if<std::string>(&r[7])) {
      snap.protectedBytes.assign(s->begin(), s->end());
    }
    // The null flag and the bytes must agree: a non-NULL column needs at least one byte and a NULL
    // one must have none. Sealed data may be up to 1 MiB (1048576 bytes).
    if (!stampTime(snap.value.createdAt) || !stampTime(snap.value.updatedAt) || !lowerHex(snap.value.id, 32) ||
        snap.value.id != profile->proxyId || snap.protectedBytes.size() > 1048576 ||
        (snap.value.hasCredentials && snap.protectedBytes.empty()) ||
        (snap.nullCredentials && !snap.protectedBytes.empty())) {
      return refuse();
    }
    // The credentials are opened once and the result dropped, so a row that could not be launched
    // already fails at the preview.
    if (!snap.runtimeValue()) return refuse();
    return tx->commit();
  });
  // The read itself does not look at the context, so a cancellation meanwhile is noticed here and
  // the sealed bytes are wiped before the refusal.
  if (!read || ctx.done()) {
    snap.clear();
    return refuse();
  }
  // A success holding an empty optional means the profile has no proxy. Callers must keep that
  // apart from a refusal.
  if (none) return std::optional<extensionProxySnapshot>();
  return std::optional<extensionProxySnapshot>(std::move(snap));
}

std::optional<extensionSessionProxyFacts> extensionProxyFacts(const std::array<uint8_t, 32>& key,
                                                              const std::optional<extensionProxySnapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  const Proxy& p = snapshot->value;
  // The JSON is built by hand because its bytes are the input of the HMAC: member order and
  // spacing must be the same for each snapshot, or equal records would get different tags.
  std::string text = "{\"Record\":{\"name\":";
  json::appendQuoted(text, p.name);
  text += ",\"scheme\":";
  json::appendQuoted(text, p.scheme);
  text += ",\"host\":";
  json::appendQuoted(text, p.host);
  text += ",\"port\":" + std::to_string(p.port) + ",\"id\":";
  json::appendQuoted(text, p.id);
  text += ",\"createdAt\":";
  json::appendQuoted(text, p.createdAt);
  text += ",\"updatedAt\":";
  json::appendQuoted(text, p.updatedAt);
  text += std::string(",\"hasCredentials\":") + (p.hasCredentials ? "true" : "false") + "},\"Credentials\":";
  if (snapshot->nullCredentials) {
    text += "null";
  } else {
    text += "\"" + base64Encode(std::span<const uint8_t>(snapshot->protectedBytes)) + "\"";
  }
  text += std::string(",\"Null\":") + (snapshot->nullCredentials ? "true" : "false") + "}";

  // sizeof counts the zero byte, so all 37 bytes precede the JSON and the domain ends at a fixed
  // place.
  std::string message(kTagDomain, sizeof kTagDomain);
  message += text;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  // Both strings hold the sealed credentials in base64, so they are wiped as soon as the tag
  // exists.
  secureWipe(text.data(), text.size());
  secureWipe(message.data(), message.size());
  extensionSessionProxyFacts facts;
  facts.proxyId = p.id;
  facts.scheme = p.scheme;
  facts.hasCredentials = p.hasCredentials;
  facts.updatedAt = p.updatedAt;
  // The SHA-256 result of 32 bytes becomes 64 hex characters, the length extensionContextDecode
  // demands of an echoed tag.
  facts.configurationTag = hexEncode(std::span<const uint8_t>(mac, len));
  return facts;
}

bool sameExtensionProxyFacts(const std::optional<extensionSessionProxyFacts>& a,
                             const std::optional<extensionSessionProxyFacts>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->proxyId != b->proxyId || a->scheme != b->scheme || a->hasCredentials != b->hasCredentials ||
      a->updatedAt != b->updatedAt || a->configurationTag.size() != b->configurationTag.size()) {
    return false;
  }
  // Differences are gathered over the whole tag instead of stopping at the first: 'a' against 'a'
  // adds 0, 'a' against 'b' adds 3, and one nonzero bit makes the result false. The sizes were
  // compared above, so the index stays within both tags.
  unsigned char diff = 0;
  for (size_t i = 0; i < a->configurationTag.size(); ++i) {
    diff |= static_cast<unsigned char>(a->configurationTag[i] ^ b->configurationTag[i]);
  }
  return diff == 0;
}

bool extensionContextUniqueJSON(std::string_view body) {
  json::TokenReader r(body);
  struct level {
    bool object;
    std::set<std::string> names;
  };
  std::vector<level> open;
  // True only where the next string is a member name. It tells names from string values, as in
  // {"a":"a"}, where the second "a" must not count as a repeat.
  bool expectName = false;
  std::string lastName;
  for (;;) {
    auto t = r.next();
    if (!t) return false;
    if (t->kind == json::TokenKind::End) return open.empty();
    if (!open.empty() && open.back().object && expectName && t->kind == json::TokenKind::String) {
      if (!open.back().names.insert(t->text).second) return false;
      lastName = t->text;
      expectName = false;
      continue;
    }
    if (t->kind == json::TokenKind::EndObject || t->kind == json::TokenKind::EndArray) {
      open.pop_back();
      expectName = !open.empty() && open.back().object;
      continue;
    }
    // lastName alone is not enough: the depth must be exactly one, so {"proxy":null} passes while
    // {"x":{"proxy":null}} is refused.
    if (t->kind == json::TokenKind::Null && !(open.size() == 1 && open.back().object && lastName == "proxy")) {
      return false;
    }
    // A value's level is the number of containers around it; the top-level value is level 0.
    if (open.size() > 16) return false;
    if (t->kind == json::TokenKind::BeginObject || t->kind == json::TokenKind::BeginArray) {
      open.push_back({t->kind == json::TokenKind::BeginObject, {}});
      expectName = open.back().object;
      continue;
    }
    expectName = !open.empty() && open.back().object;
  }
}

void extensionProxyBinding::clear() {
  // The snapshot stays present with its bytes emptied. If the record had credentials, a later
  // validate finds a difference and fails.
  if (snapshot) snapshot->clear();
}

runtimeProxyHooks extensionProxyBinding::integration() {
  // Both hooks capture this binding by plain pointer, so it must outlive them.
  runtimeProxyHooks hooks;
  hooks.loadProxy = [this](const Context& ctx, const std::string& proxyId) -> Result<RuntimeProxy> {
    if (!snapshot || snapshot->value.id != proxyId) return refuse();
    if (manager == nullptr) return refuse();
    auto fresh = takeExtensionProxySnapshot(*manager, ctx, profile);
    // The first test is for a successful read and the second for a proxy being there at all. The
    // fresh copy is wiped before the outcome is acted on.
    const bool same = fresh && *fresh && (*fresh)->equal(*snapshot);
    if (fresh && *fresh) (*fresh)->clear();
    if (!same) return refuse();
    return snapshot->runtimeValue();
  };
  hooks.adapterReady = [this](const Context& ctx, const std::shared_ptr<proxytunnel::Server>& adapter,
                              const std::optional<Proxy>& browserProxy) -> Result<void> {
    // Stored before the check because validate reads both members.
    bridge = adapter;
    local = browserProxy;
    if (!validate(ctx)) return refuse();
    return {};
  };
  return hooks;
}

bool extensionProxyBinding::validate(const Context& ctx) {
  if (service == nullptr || manager == nullptr || ctx.done()) return false;
  auto fresh = takeExtensionProxySnapshot(*manager, ctx, profile);
  if (!fresh) return false;
  // Equal records give equal facts and tags under any one key.
  const bool sameFacts = snapshot ? (*fresh && (*fresh)->equal(*snapshot)) : !*fresh;
  if (*fresh) (*fresh)->clear();
  if (!sameFacts) return false;
  if (snapshot) {
    return bridge && bridge->Active() && local && local->scheme == "http" && local->host == "127.0.0.1" &&
           local->username.empty() && local->password.empty() &&
           bridge->URL() == "http://127.0.0.1:" + std::to_string(local->port);
  }
  // Without a proxy, an adapter or a local record is itself a mismatch.
  return !bridge && !local;
}

bool extensionProxyLocalMatches(extensionProxyBinding& binding, const std::optional<Proxy>& proxy) {
  // Compares memory only and does not read the store again, which validate does. Without a
  // snapshot, neither a proxy nor an adapter may be present.
  if (!binding.snapshot) return !proxy && !binding.bridge;
  if (!proxy || !binding.local || !binding.bridge) return false;
  const Proxy& a = *proxy;
  const Proxy& b = *binding.local;
  if (a.id != b.id || a.name != b.name || a.scheme != b.scheme || a.host != b.host || a.port != b.port ||
      a.username != b.username || a.password != b.password || a.createdAt != b.createdAt ||
      a.updatedAt != b.updatedAt || a.hasCredentials != b.hasCredentials) {
    return false;
  }
  return a.scheme == "http" && a.host == "127.0.0.1" && a.username.empty() && binding.bridge->Active() &&
         binding.bridge->URL() == "http://127.0.0.1:" + std::to_string(a.port);
}

std::vector<std::string> extensionProxyArgs(const std::string& userDataDir, const std::optional<Proxy>& proxy,
                                            const Profile& profile) {
  return configuredLiveBrowserArgs(userDataDir, profile, proxy ? &*proxy : nullptr);
}

}  // namespace halvestra
