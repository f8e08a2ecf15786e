/*
 * Wraps an OpenSSL digest context that the constructor starts, update feeds and finishHex closes
 * into 64 upper-case characters, two for each of SHA-256's 32 bytes. Comparisons with the result
 * are therefore case-sensitive.
 */
#include "browsers/kernel_digest.h"

#include <openssl/evp.h>

#include <new>

namespace halvestra {

kernelSHA256::kernelSHA256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

kernelSHA256::~kernelSHA256() { EVP_MD_CTX_free(ctx_); }

void kernelSHA256::update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

namespace {
std::string upperHex(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits go first, so the byte 0xA7 becomes "A7".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}
}  // namespace

std::string kernelSHA256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  return upperHex(md, len);
}

}  // namespace halvestra
