// What the sealed task documents share inside this library: the canonical encoding into a
// buffer that wipes itself, the strict decoding of one document and the sealing of a text.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "cookies/documents/cookie_task_v2.h"
#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra::cookietaskv2 {

inline bool lowerHex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

inline bool taskId(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

inline bool knownPolicy(std::string_view p) { return p == "reject" || p == "skip_existing"; }

// The canonical JSON of a record, in a buffer that is wiped when released.
template <class T>
SecureBuffer encode(const T& record) {
  json::Value v = json::toValue(record);
  std::string text = json::write(v);
  wipeJson(v);
  SecureBuffer out = SecureBuffer::fromText(text);
  wipeText(text);
  return out;
}

// The strict check with the limit and the member names, then the decoding into T; false on any
// failure. The parsed tree is wiped.
template <class T>
bool decodeStrict(std::string_view text, size_t cap, std::span<const std::string_view> names, T& out) {
  if (!cookieTaskV2JSONValid(text, cap, names)) return false;
  auto parsed = json::parse(text);
  if (!parsed) return false;
  const bool ok = static_cast<bool>(json::decodeInto(*parsed, out));
  wipeJson(*parsed);
  return ok;
}

// The exact text of one member of a JSON object, re-encoded canonically; empty when absent.
inline SecureBuffer memberText(std::string_view text, std::string_view name) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return {};
  SecureBuffer out;
  if (const json::Value* m = parsed->find(name)) {
    std::string raw = json::write(*m);
    out = SecureBuffer::fromText(raw);
    wipeText(raw);
  }
  wipeJson(*parsed);
  return out;
}

inline Result<std::vector<uint8_t>> sealText(std::string_view plain, size_t sealedLimit) {
  auto sealed =
      secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  if (!sealed || sealed->empty() || sealed->size() > sealedLimit) {
    if (sealed) secureWipe(sealed->data(), sealed->size());
    return fail(cookieTaskV2Error());
  }
  return std::move(*sealed);
}

inline void wipeBlob(std::vector<uint8_t>& b) {
  if (!b.empty()) secureWipe(b.data(), b.size());
  b.clear();
}

// The identity of a task of job id J over an input, with the identity scope given.
inline cookieTaskV2Identity identityOf(std::string_view jobId, const cookieTaskV2Input& input, std::string_view scope) {
  return {std::string(jobId), input.profileId, input.requestKey, input.conflictPolicy,
          static_cast<int64_t>(input.source.cookies.size()), std::string(scope)};
}

}  // namespace halvestra::cookietaskv2
