// Text codecs for bytes: hexadecimal, base64 and base32.
//
// Decoders are strict: they accept exactly the text their encoder writes (hexadecimal also in
// upper case) and nothing else, so that one byte string has one text form and a damaged text
// is noticed rather than repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra {

// Lowercase hexadecimal, two digits per byte, high half first.
std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// An even number of hexadecimal digits in either case; anything else is empty.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

// Standard base64 (RFC 4648 section 4: "A-Za-z0-9+/") padded with "=" to a multiple of four.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Refuses a length that is not a multiple of four, characters outside the alphabet (line
// breaks included), "=" anywhere but the last one or two places, and unused low bits of the
// last character that are not zero.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// Base32 (RFC 4648 section 6: "A-Z2-7") in upper case, padded with "=" to a multiple of eight.
std::string base32Encode(std::span<const uint8_t> bytes);
std::string base32Encode(std::string_view bytes);
// The encoder's form only: upper-case letters, padding required and of a length a real block
// can have, unused low bits zero.
std::optional<std::vector<uint8_t>> base32Decode(std::string_view text);

}  // namespace halvestra
