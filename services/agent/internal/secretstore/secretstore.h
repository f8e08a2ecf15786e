// Sealing of user secrets (proxy credentials, platform passwords, authenticator secrets,
// sealed task documents) for the current user.
//
// A sealed value is the 19-byte tag "halvestra-dpapi-v1" plus a zero byte, followed by the
// data-protection output of the version byte 0x01 and the secret. Errors are plain errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::secretstore {

inline constexpr std::string_view kSealedHeader{"halvestra-dpapi-v1\0", 19};
inline constexpr size_t kMaxSecretSize = 1048576;        // 1 MiB
inline constexpr size_t kMaxSealedSize = 1114112;        // 1 MiB + 64 KiB
inline constexpr uint8_t kPlaintextVersion = 0x01;

// Seals a secret of at most 1 MiB (empty allowed).
Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> secret);

// Opens a sealed value; the secret comes back in a buffer of the caller's own.
Result<SecureBuffer> Unprotect(std::span<const uint8_t> sealed);

}  // namespace halvestra::secretstore
