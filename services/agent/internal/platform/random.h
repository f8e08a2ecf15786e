// The system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace halvestra::platform {

// Fills the bytes from the kernel's generator; false when it cannot (every byte is then
// unspecified). On Linux this is getrandom(2), which blocks only until the generator has been
// seeded once after boot. Unlike the crypto library's generator it needs no set-up, so the
// identifiers made at start-up cost nothing beyond the call.
bool fillRandom(std::span<uint8_t> bytes);

}  // namespace halvestra::platform
