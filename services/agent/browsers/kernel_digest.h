// Streaming SHA-256 for the kernel's files and archive, written as upper-case hexadecimal (the
// form the manifest and the pins use).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace halvestra {

class kernelSHA256 {
 public:
  kernelSHA256();
  ~kernelSHA256();
  kernelSHA256(const kernelSHA256&) = delete;
  kernelSHA256& operator=(const kernelSHA256&) = delete;
  void update(std::span<const uint8_t> data);
  // The digest of everything given so far; the hasher is spent afterwards.
  std::string finishHex();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace halvestra
