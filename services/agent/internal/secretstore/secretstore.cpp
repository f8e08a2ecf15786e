/*
 * Seals a secret by putting a version byte before it, passing both through the platform's data
 * protection and prefixing a clear header. Opening undoes these steps in reverse, checking each
 * layer before it touches the next.
 */
#include "internal/secretstore/secretstore.h"

#include <algorithm>

#include "internal/platform/data_protection.h"

namespace halvestra::secretstore {
namespace {

constexpr const char* kInvalid = "invalid encrypted credential data";
constexpr const char* kSealFailed = "Windows credential encryption failed";

}  // namespace

Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> secret) {
  if (secret.size() > kMaxSecretSize) return fail(kInvalid);
  SecureBuffer plain(1 + secret.size());
  plain.data()[0] = kPlaintextVersion;
  std::copy(secret.begin(), secret.end(), plain.data() + 1);

  auto sealed = platform::protectData(plain.bytes());
  if (!sealed) return fail(kSealFailed);  // plain is wiped on the way out

  std::vector<uint8_t> out;
  out.reserve(kSealedHeader.size() + sealed->size());
  out.insert(out.end(), kSealedHeader.begin(), kSealedHeader.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  // The sealed bytes are already copied into out; this clears the platform's own buffer.
  secureWipe(sealed->data(), sealed->size());
  return out;
}

Result<SecureBuffer> Unprotect(std::span<const uint8_t> sealed) {
  // The size checks come first because std::equal reads 19 bytes of sealed. A header with nothing
  // after it is refused too.
  if (sealed.size() > kMaxSealedSize || sealed.size() <= kSealedHeader.size() ||
      !std::equal(kSealedHeader.begin(), kSealedHeader.end(), sealed.begin(),
                  [](char h, uint8_t b) { return static_cast<uint8_t>(h) == b; })) {
    return fail(kInvalid);
  }
  auto opened = platform::unprotectData(sealed.subspan(kSealedHeader.size()));
  if (!opened) return fail(kInvalid);
  // opened is a SecureBuffer: every return below wipes it.
  if (opened->empty() || opened->size() > kMaxSecretSize + 1 || opened->data()[0] != kPlaintextVersion) {
    return fail(kInvalid);
  }
  // Content of the version byte alone passes the checks and gives an empty secret.
  return SecureBuffer(opened->bytes().subspan(1));
}

}  // namespace halvestra::secretstore
