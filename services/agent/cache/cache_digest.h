// The SHA-256 of an archive stream, taken on a worker thread while the caller goes on with the
// same bytes (encrypting them on the way out, decrypting them on the way in). The archive's
// bytes are ciphertext, so the staging copies hold nothing secret.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "profiledata/byte_stream.h"

namespace halvestra {

class BackgroundSha256 {
 public:
  BackgroundSha256();
  // Stops the worker and joins it, whether or not finish was called.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Whether the digest context and the worker exist.
  bool ready() const { return ctx_ != nullptr && worker_.joinable(); }
  // Copies the bytes into the staging slot; a full slot goes to the worker.
  void update(std::span<const uint8_t> bytes);
  // The digest of every byte given, once the worker has taken them all; spent after it.
  std::vector<uint8_t> finish();

 private:
  static constexpr size_t kSlotSize = size_t{1} << 20;
  static constexpr int kNone = -1;

  void handOver();
  void run();

  EVP_MD_CTX* ctx_;
  std::array<std::unique_ptr<uint8_t[]>, 2> slots_;
  int current_ = 0;
  size_t fill_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = kNone;  // a slot handed over and not yet taken
  size_t pendingSize_ = 0;
  int hashing_ = kNone;  // the slot the worker is digesting
  bool stop_ = false;
  std::thread worker_;
};

// Passes everything to the next sink and digests, in the background, what that sink took.
class BackgroundSha256Sink : public ByteSink {
 public:
  explicit BackgroundSha256Sink(ByteSink& next) : next_(next) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  std::vector<uint8_t> finish() { return digest_.finish(); }

 private:
  ByteSink& next_;
  BackgroundSha256 digest_;
};

// Hands on what it reads and digests, in the background, every byte.
class BackgroundSha256Source : public ByteSource {
 public:
  explicit BackgroundSha256Source(ByteSource& inner) : inner_(inner) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;
  std::vector<uint8_t> finish() { return digest_.finish(); }

 private:
  ByteSource& inner_;
  BackgroundSha256 digest_;
};

}  // namespace halvestra
