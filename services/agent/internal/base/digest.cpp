// The direct digest functions are marked deprecated in OpenSSL 3 in favour of EVP; they remain
// the library's own implementations (the same assembly), without the provider machinery.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/base/digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <new>

namespace halvestra {

namespace {

template <class Ctx, size_t N>
Ctx* as(std::array<unsigned char, N>& state) {
  static_assert(sizeof(Ctx) <= N && alignof(Ctx) <= 8);
  return std::launder(reinterpret_cast<Ctx*>(state.data()));
}

}  // namespace

Sha256::Sha256() { SHA256_Init(as<SHA256_CTX>(state_)); }

void Sha256::update(std::span<const uint8_t> bytes) { SHA256_Update(as<SHA256_CTX>(state_), bytes.data(), bytes.size()); }

void Sha256::update(std::string_view bytes) { SHA256_Update(as<SHA256_CTX>(state_), bytes.data(), bytes.size()); }

std::array<uint8_t, Sha256::size> Sha256::final() {
  std::array<uint8_t, size> out{};
  SHA256_Final(out.data(), as<SHA256_CTX>(state_));
  return out;
}

Md5::Md5() { MD5_Init(as<MD5_CTX>(state_)); }

void Md5::update(std::span<const uint8_t> bytes) { MD5_Update(as<MD5_CTX>(state_), bytes.data(), bytes.size()); }

void Md5::update(std::string_view bytes) { MD5_Update(as<MD5_CTX>(state_), bytes.data(), bytes.size()); }

std::array<uint8_t, Md5::size> Md5::final() {
  std::array<uint8_t, size> out{};
  MD5_Final(out.data(), as<MD5_CTX>(state_));
  return out;
}

std::array<uint8_t, Sha256::size> sha256(std::string_view bytes) {
  Sha256 d;
  d.update(bytes);
  return d.final();
}

}  // namespace halvestra
