#include "internal/base/codec.h"

#include <array>

#include "internal/base/digest.h"

namespace halvestra {

namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table of an alphabet: the digit value of each byte, or -1.
template <size_t N>
constexpr std::array<int8_t, 256> reverseTable(const char (&alphabet)[N]) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i + 1 < N; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kBase64Values = reverseTable(kBase64);
constexpr auto kBase32Values = reverseTable(kBase32);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a padded text of fixed-size blocks: `charsPerBlock` digits of `bits` bits each.
// `validData` says which counts of data digits a final block may hold. Every rule of strict
// decoding is here: whole blocks, padding only at the end of the last block, no unused bits.
std::optional<std::vector<uint8_t>> decodeBlocks(std::string_view text, size_t charsPerBlock, unsigned bits,
                                                 const std::array<int8_t, 256>& values,
                                                 bool (*validData)(size_t)) {
  if (text.size() % charsPerBlock != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding >= charsPerBlock) return std::nullopt;
  size_t dataChars = text.size() - padding;
  if (padding > 0 && !validData(charsPerBlock - padding)) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(dataChars * bits / 8);
  uint32_t acc = 0;
  unsigned held = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    int v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" before the padding
    acc = (acc << bits) | static_cast<uint32_t>(v);
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(acc >> held));
      acc &= (1u << held) - 1;
    }
  }
  // Bits left over from the last digit carry no data; a non-zero remainder is a second
  // spelling of the same bytes.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) { return hexEncode(asBytes(bytes)); }

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  // A final block holds 2 or 3 data digits before its padding.
  return decodeBlocks(text, 4, 6, kBase64Values, [](size_t n) { return n == 2 || n == 3; });
}

std::string base32Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? bytes[i + k] : 0);
    // 1 to 5 bytes need 2, 4, 5, 7 or 8 digits.
    static constexpr size_t kDigits[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      out += k < kDigits[n] ? kBase32[(v >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

std::string base32Encode(std::string_view bytes) { return base32Encode(asBytes(bytes)); }

std::optional<std::vector<uint8_t>> base32Decode(std::string_view text) {
  return decodeBlocks(text, 8, 5, kBase32Values, [](size_t n) { return n == 2 || n == 4 || n == 5 || n == 7; });
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hexEncode(std::span<const uint8_t>(digest));
}

}  // namespace halvestra
