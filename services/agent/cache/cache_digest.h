// SHA-256 digests taken on a worker thread while the caller goes on with the same bytes: the
// archive's digest beside its encryption or decryption, and the digests of the archive's files
// beside the tar stream. Bytes are staged in copies the worker digests in order; copies of file
// contents are wiped once digested.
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
  using Digest = std::array<uint8_t, 32>;

  // wipe: staged copies are overwritten with zeros once digested.
  explicit BackgroundSha256(bool wipe = false);
  // Stops the worker and joins it, whether or not finish was called.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Whether the digest context and the worker exist.
  bool ready() const { return ctx_ != nullptr && worker_.joinable(); }
  // Copies the bytes into the staging slot; a full slot goes to the worker.
  void update(std::span<const uint8_t> bytes);
  // Ends one digest at this point of the stream and starts the next (the slot goes on filling, so
  // that many small digests share one hand-over).
  void mark();
  // Waits until the worker has digested everything; the digest of the bytes after the last mark
  // (of the whole stream when there was none). Spent after it.
  std::vector<uint8_t> finish();
  // After finish: the digests ended by mark, in order.
  const std::vector<Digest>& marked() const { return marked_; }

 private:
  static constexpr size_t kSlotSize = size_t{256} << 10;
  static constexpr size_t kSlots = 4;

  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    std::vector<size_t> ends;  // offsets in the slot where a digest ends, ascending
  };

  void handOver();
  void run();

  const bool wipe_;
  EVP_MD_CTX* ctx_;
  std::array<Slot, kSlots> slots_;
  // The caller fills slots_[head_]; the worker digests the queued slots from tail_ on.
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t queued_ = 0;
  bool failed_ = false;
  std::vector<Digest> marked_;
  std::mutex mu_;
  std::condition_variable cv_;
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

// Passes everything to the next sink (none: takes it all) and adds what was taken to the digests.
class MarkedSha256Sink : public ByteSink {
 public:
  MarkedSha256Sink(BackgroundSha256& digests, ByteSink* next) : digests_(digests), next_(next) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override;

 private:
  BackgroundSha256& digests_;
  ByteSink* next_;
};

}  // namespace halvestra
