// SHA-256 and MD5 fed in pieces.
//
// These run OpenSSL's digest functions directly instead of through its EVP interface. The first
// EVP call builds the library's whole algorithm machinery (the configuration, the default
// provider, the name map of every algorithm it offers, the random generator) and keeps it, with
// the code it touched, for the rest of the process. The start-up checks only hash rows and files,
// so they leave all of that to the first request that really needs it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvestra {

class Sha256 {
 public:
  static constexpr size_t size = 32;
  Sha256();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is then spent.
  std::array<uint8_t, size> final();

 private:
  // SHA256_CTX, kept opaque so that the deprecated header stays in one file.
  alignas(8) std::array<unsigned char, 112> state_;
};

class Md5 {
 public:
  static constexpr size_t size = 16;
  Md5();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  std::array<uint8_t, size> final();

 private:
  // MD5_CTX.
  alignas(8) std::array<unsigned char, 92> state_;
};

std::array<uint8_t, Sha256::size> sha256(std::string_view bytes);

}  // namespace halvestra
