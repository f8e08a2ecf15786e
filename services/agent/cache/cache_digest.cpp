/*
 * Computes SHA-256 on a worker thread over bytes staged in a ring of slots. update copies the
 * caller's bytes into the head slot, mark notes where a digest ends, and handOver passes the slot
 * to run, which digests slots in hand-over order. The queue count decides which side owns a slot,
 * so its contents need no lock. The sinks and the source feed update with what passed through
 * them, and finish must come before marked is read.
 */
#include "cache/cache_digest.h"

#include <cstring>
#include <system_error>

#include "internal/base/secure_buffer.h"

namespace halvestra {

BackgroundSha256::BackgroundSha256(bool wipe) : wipe_(wipe), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (!ctx_) return;
  // Staging slots are always written before they are digested: no need to clear them.
  for (Slot& slot : slots_) slot.bytes = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize);
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No worker: ready() stays false and the streams report the digest unavailable.
  }
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Whatever was staged and never digested goes too.
  if (wipe_) {
    for (Slot& slot : slots_) {
      if (slot.bytes) secureWipe(slot.bytes.get(), kSlotSize);
    }
  }
  EVP_MD_CTX_free(ctx_);
}

void BackgroundSha256::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Everything handed over is digested before a stop is honoured; a stop only comes from the
    // destructor, after which nobody reads a digest.
    cv_.wait(lock, [&] { return stop_ || queued_ > 0; });
    if (queued_ == 0) return;
    Slot& slot = slots_[tail_];
    lock.unlock();
    bool ok = true;
    std::vector<Digest> ended;
    size_t at = 0;
    // With ends {3, 3, 10} and size 12 this yields digests of bytes 0-2, of nothing and of bytes
    // 3-9; the last two bytes stay in ctx_ for a later slot or finish to complete.
    for (const size_t end : slot.ends) {
      Digest digest{};
      unsigned int len = 0;
      ok = ok && EVP_DigestUpdate(ctx_, slot.bytes.get() + at, end - at) == 1 &&
           EVP_DigestFinal_ex(ctx_, digest.data(), &len) == 1 && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
      ended.push_back(digest);
      at = end;
    }
    ok = ok && EVP_DigestUpdate(ctx_, slot.bytes.get() + at, slot.size - at) == 1;
    // The slot is still counted in queued_, so the caller cannot be filling it while it is
    // cleared.
    if (wipe_) secureWipe(slot.bytes.get(), slot.size);
    lock.lock();
    if (!ok) failed_ = true;
    marked_.insert(marked_.end(), ended.begin(), ended.end());
    tail_ = (tail_ + 1) % kSlots;
    --queued_;
    cv_.notify_all();
  }
}

void BackgroundSha256::handOver() {
  {
    std::unique_lock lock(mu_);
    ++queued_;
    head_ = (head_ + 1) % kSlots;
    cv_.notify_all();
    // The slot filled next must not be one the worker still has to digest.
    cv_.wait(lock, [&] { return queued_ < kSlots; });
  }
  slots_[head_].size = 0;
  slots_[head_].ends.clear();
}

void BackgroundSha256::update(std::span<const uint8_t> bytes) {
  if (!ready()) return;
  while (!bytes.empty()) {
    Slot& slot = slots_[head_];
    const size_t n = std::min(kSlotSize - slot.size, bytes.size());
    std::memcpy(slot.bytes.get() + slot.size, bytes.data(), n);
    slot.size += n;
    bytes = bytes.subspan(n);
    // A full slot leaves at once, so the head slot has room on each pass: 600 KiB into an empty
    // slot is copied as 256, 256 and 88 KiB.
    if (slot.size == kSlotSize) handOver();
  }
}

void BackgroundSha256::mark() {
  if (ready()) slots_[head_].ends.push_back(slots_[head_].size);
}

std::vector<uint8_t> BackgroundSha256::finish() {
  std::vector<uint8_t> out(32);
  if (!ready()) return out;
  // A mark made just after a hand-over leaves size 0 and ends {0}; that slot must still go, or its
  // digest would be missing from marked_.
  if (slots_[head_].size > 0 || !slots_[head_].ends.empty()) handOver();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_ == 0; });
  }
  unsigned int len = 0;
  // With the queue empty the worker no longer touches ctx_ or failed_, so both are read here
  // without the lock. A failure gives 32 zero bytes.
  if (failed_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) std::fill(out.begin(), out.end(), 0);
  return out;
}

Result<size_t> BackgroundSha256Sink::write(std::span<const uint8_t> bytes) {
  if (!digest_.ready()) return fail("digest unavailable");
  auto taken = next_.write(bytes);
  if (!taken) return fail(taken.error());
  digest_.update(bytes.first(std::min(*taken, bytes.size())));
  return taken;
}

Result<size_t> BackgroundSha256Source::read(std::span<uint8_t> buffer) {
  if (!digest_.ready()) return fail("digest unavailable");
  auto n = inner_.read(buffer);
  if (!n) return n;
  digest_.update(buffer.first(std::min(*n, buffer.size())));
  return n;
}

Result<size_t> MarkedSha256Sink::write(std::span<const uint8_t> bytes) {
  if (!digests_.ready()) return fail("digest unavailable");
  size_t n = bytes.size();
  if (next_) {
    auto taken = next_->write(bytes);
    if (!taken) return fail(taken.error());
    n = std::min(*taken, bytes.size());
  }
  digests_.update(bytes.first(n));
  return n;
}

}  // namespace halvestra
